// The client against logs that misbehave on purpose: unsigned claims of huge trees, redirects
// off the log's own address, and answers that drip or stall.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>

#include "fake_log.h"
#include "logclient/api.h"
#include "logclient/bundle.h"
#include "logclient/sync.h"
#include "temp_home.h"

namespace velmo::logclient {
namespace {

using testing::replyJson;
using testing::ScriptedServer;
using testing::SignedLog;
using testing::TempHome;

const keys::Key& LogKeyPair() {
  static const keys::Key k = keys::Generate("signing", "velmo-log").value();
  return k;
}
const keys::Key& OtherKeyPair() {
  static const keys::Key k = keys::Generate("signing", "velmo-log").value();
  return k;
}

size_t entryRequests(ScriptedServer& s) {
  size_t n = 0;
  for (const auto& q : s.requests()) n += q.target.starts_with("/api/v1/entries");
  return n;
}

// Only a checkpoint whose note the pinned key signed, and whose size and root agree with the
// note, leads to entry downloads, and never past the signed size.
TEST(HostileLog, NothingIsDownloadedBeforeTheNoteIsChecked) {
  struct Case {
    const char* name;
    std::function<void(SignedLog&)> spoil;
    const char* rebuildMsg;  // null: the snapshot is good
    size_t entries;
  };
  const std::vector<Case> cases = {
      {"signed by another key, a huge tree claimed",
       [](SignedLog& l) {
         const std::string note = l.cp.Note;
         l.cp.TreeSize = 1ull << 40;
         l.cp.Note = SignedLog::signNote(OtherKeyPair(), note.substr(0, note.find("\xE2\x80\x94")));
       },
       "checkpoint signature does not verify under the pinned log key", 0},
      {"a record size beyond the signed note", [](SignedLog& l) { l.cp.TreeSize = 1ull << 40; },
       "checkpoint fields do not match its signed note", 0},
      {"a record root other than the note's", [](SignedLog& l) { l.cp.Root = std::string(64, 'a'); },
       "checkpoint fields do not match its signed note", 0},
      {"a note that is not a note", [](SignedLog& l) { l.cp.Note = "size 99999999\n"; },
       "checkpoint signature does not verify under the pinned log key", 0},
      {"pages past the signed size", [](SignedLog& l) { l.sign(5); }, nullptr, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    ScriptedServer server;
    SignedLog log = SignedLog::Make(LogKeyPair(), 12);
    c.spoil(log);
    log.serve(server);
    ApiClient api(server.base());
    Snapshot snap;
    std::ostringstream notes;
    auto synced = syncCopy(api, LogKeyPair().Public(), snap, notes);
    EXPECT_EQ(entryRequests(server), c.entries ? 1u : 0u);
    if (c.rebuildMsg) {
      ASSERT_TRUE(synced.reached()) << synced.error().msg;
      ASSERT_FALSE(synced.passed());
      EXPECT_EQ(synced.error().msg, c.rebuildMsg);
    } else {
      ASSERT_TRUE(synced.passed()) << synced.error().msg;
      EXPECT_EQ(synced->cp.TreeSize, c.entries);
      EXPECT_EQ(synced->copy.ReadTip().value().size, c.entries);
    }
  }
}

// Redirects of the log: https anywhere, plain http only within the log's own origin.
TEST(HostileLog, RedirectsKeepToTheLogsAddressRule) {
  ScriptedServer other;
  other.on("/api/v1/log-key", [](const httplib::Request&, httplib::Response& r) {
    replyJson(r, logd::ToJson(SignedLog::logKeyOf(LogKeyPair())));
  });
  ScriptedServer log;
  const std::string port = log.base().substr(log.base().rfind(':') + 1);
  struct Case {
    std::string location;
    std::string refused;  // empty: not refused by the rule
  };
  const std::vector<Case> cases = {
      {other.base() + "/api/v1/log-key", other.base()},
      {"http://localhost:" + port + "/key", "http://localhost:" + port},
      {"/key", ""},
      {log.base() + "/key", ""},
      {"https://127.0.0.1:1/key", ""},
  };
  log.on("/key", [](const httplib::Request&, httplib::Response& r) {
    replyJson(r, logd::ToJson(SignedLog::logKeyOf(LogKeyPair())));
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    log.on("/api/v1/log-key", [loc = c.location](const httplib::Request&, httplib::Response& r) {
      r.status = 302;
      r.set_header("Location", loc);
    });
    auto k = ApiClient(log.base(), 2000).logKey();
    if (!c.refused.empty()) {
      ASSERT_FALSE(k);
      EXPECT_EQ(k.error().msg, "the log at " + log.base() + " did not answer: redirect to " + c.refused + " refused");
    } else if (c.location.starts_with("https://")) {
      ASSERT_FALSE(k);  // followed, and nothing listens there
      EXPECT_EQ(k.error().msg.find("redirect to"), std::string::npos) << k.error().msg;
    } else {
      ASSERT_TRUE(k) << k.error().msg;
      EXPECT_EQ(k->KeyID, LogKeyPair().Public().id);
    }
  }
  EXPECT_TRUE(other.requests().empty());

  // A loop ends after ten redirects.
  log.on("/api/v1/checkpoint", [](const httplib::Request&, httplib::Response& r) {
    r.status = 307;
    r.set_header("Location", "/api/v1/checkpoint");
  });
  auto loop = ApiClient(log.base(), 2000).checkpoint();
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().msg, "the log at " + log.base() + " did not answer: more than 10 redirects");
}

// An answer is read for as long as it keeps coming; one that stalls ends.
TEST(HostileLog, SlowAnswersAreReadAndStalledOnesEnd) {
  const std::string record = json::Write(logd::ToJson(SignedLog::logKeyOf(LogKeyPair())));
  // Pieces of text sent with a pause before each; the record comes first, blanks follow.
  auto drip = [record](size_t pieces, size_t pieceBytes, int pauseMs) {
    return [=](const httplib::Request&, httplib::Response& r) {
      r.set_chunked_content_provider("application/json", [=](size_t, httplib::DataSink& sink) {
        sink.write(record.data(), record.size());
        const std::string blanks(pieceBytes, ' ');
        for (size_t i = 0; i < pieces; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
          if (!sink.write(blanks.data(), blanks.size())) return false;
        }
        sink.done();
        return true;
      });
    };
  };
  ScriptedServer s;
  // 2.4 s in all at about 8 KB/s: longer than the 1 s window, never stalled.
  s.on("/api/v1/log-key", drip(12, 1600, 200));
  const auto t0 = std::chrono::steady_clock::now();
  auto k = ApiClient(s.base(), 1000).logKey();
  ASSERT_TRUE(k) << k.error().msg;
  EXPECT_GT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));

  // A byte every 200 ms is below the floor: the transfer ends within a few windows.
  s.on("/api/v1/checkpoint", drip(100, 1, 200));
  auto cp = ApiClient(s.base(), 1000).checkpoint();
  ASSERT_FALSE(cp);
  EXPECT_TRUE(cp.error().msg.starts_with("the log at " + s.base() + " did not answer: ")) << cp.error().msg;
}

}  // namespace
}  // namespace velmo::logclient
