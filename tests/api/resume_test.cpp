// A first sync that ends midway keeps what it downloaded in the copy's staging area, and the next
// sync resumes after it; staged entries are used only once the signed root over them and the
// rest is reached, and a staging area that fails its own check, or holds another history, is
// thrown away and the log read again from its start in the same run.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <sstream>

#include "copy_sync.h"
#include "fake_log.h"
#include "logclient/api.h"
#include "logclient/bundle.h"
#include "logclient/check.h"
#include "logclient/home.h"
#include "logclient/part.h"
#include "logclient/pin.h"
#include "logclient/sync.h"
#include "mirror/mirror.h"
#include "temp_home.h"

namespace velmo::logclient {
namespace {

using testing::ScriptedServer;
using testing::SignedLog;
using testing::TempHome;
using testing::writeAll;

using copytest::copyDir;
using copytest::LogKeyPair;
using copytest::Sync;

constexpr size_t kEntries = 500;
constexpr size_t kPage = 5;

std::vector<uint64_t> entryStarts(ScriptedServer& s) {
  std::vector<uint64_t> out;
  for (const auto& q : s.requests())
    if (q.target.starts_with("/api/v1/entries?start="))
      out.push_back(std::stoull(q.target.substr(std::string("/api/v1/entries?start=").size())));
  return out;
}

// Entries the pages asked for from these starts hold, in a log of size entries.
uint64_t entriesAsked(const std::vector<uint64_t>& starts, uint64_t size) {
  uint64_t n = 0;
  for (uint64_t s : starts) n += std::min<uint64_t>(kPage, size - std::min(size, s));
  return n;
}

// Serves log, with entry pages of kPage entries; from page `failFrom` on (counted from 0), every
// entry page fails with 500, as a log does that goes away in the middle of a download.
void serveFailing(ScriptedServer& server, const SignedLog& log, size_t failFrom) {
  log.serve(server, kPage);
  auto pages = std::make_shared<std::atomic<size_t>>(0);
  const SignedLog copy = log;
  server.on("/api/v1/entries", [copy, pages, failFrom](const httplib::Request& q, httplib::Response& r) {
    if ((*pages)++ >= failFrom) {
      r.status = 500;
      return;
    }
    const size_t start = std::stoull(q.get_param_value("start"));
    json::Value list = json::Value::Array();
    for (size_t i = start; i < copy.entries.size() && i < start + kPage; ++i) list.push(logd::ToJson(copy.entries[i]));
    testing::replyJson(r, json::Value::Object().add("entries", std::move(list)));
  });
}

std::string stagePath(const TempHome& home) { return copyDir(home) + "/staging.db"; }

// Runs a first sync against log that fails at page failFrom: what it downloaded stays staged.
void interrupted(const SignedLog& log, size_t failFrom) {
  ScriptedServer server;
  serveFailing(server, log, failFrom);
  Sync sync;
  auto r = sync.run(server.base());
  ASSERT_FALSE(r.reached()) << "the sync should have failed";
}

void sql(const std::string& db, const std::string& text) {
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(h, text.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(h);
}

// Interrupted at several points, a first sync downloads again nothing of what it had: the next
// run asks for pages from where the first one stopped, even when the log has grown meanwhile, and
// ends with the whole checked log; the staging area is gone and the record raised.
TEST(Resume, AnInterruptedFirstSyncResumesWhereItStopped) {
  const SignedLog whole = SignedLog::Make(LogKeyPair(), kEntries);
  SignedLog earlier = whole;
  earlier.sign(300);
  struct Case {
    const char* name;
    const SignedLog* first;  // the log as the interrupted run saw it
    size_t failFrom;         // pages it got
  };
  const Case cases[] = {
      {"at 10%", &whole, 10},
      {"at 50%", &whole, 50},
      {"at 90%", &whole, 90},
      {"at the last page", &whole, 99},
      {"the log grew since", &earlier, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    interrupted(*c.first, c.failFrom);
    struct stat st {};
    ASSERT_EQ(::stat(stagePath(home).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Nothing staged is the copy yet.
    auto before = mirror::Peek(copyDir(home));
    ASSERT_TRUE(before);
    EXPECT_EQ(before->has_value() ? (*before)->size : 0u, 0u);

    ScriptedServer server;
    whole.serve(server, kPage);
    Sync sync;
    auto r = sync.run(server.base());
    ASSERT_TRUE(r.passed()) << r.error().msg;
    EXPECT_EQ(r->entries.size(), kEntries);
    EXPECT_EQ(HexEncode(r->cp.Root), whole.cp.Root);
    EXPECT_EQ(sync.notes.str(), "");
    const std::vector<uint64_t> starts = entryStarts(server);
    ASSERT_FALSE(starts.empty());
    EXPECT_EQ(starts.front(), c.failFrom * kPage);
    EXPECT_EQ(entriesAsked(starts, kEntries), kEntries - c.failFrom * kPage);
    EXPECT_FALSE(std::filesystem::exists(stagePath(home)));
    auto rec = checkedTip(LogKeyPair().Public().id);
    ASSERT_TRUE(rec && rec->has_value());
    EXPECT_EQ((*rec)->TreeSize, kEntries);
    // The next sync finds the copy whole and asks for nothing.
    auto again = sync.run(server.base());
    ASSERT_TRUE(again.passed());
    EXPECT_EQ(entryStarts(server).size(), starts.size());
  }
}

// A staging area that fails its own check, belongs to another log key or holds more than the
// checkpoint covers is thrown away with one line, and the run reads the log from its start and
// passes.
TEST(Resume, AStagingAreaThatFailsItsCheckIsThrownAway) {
  const SignedLog whole = SignedLog::Make(LogKeyPair(), kEntries);
  SignedLog smaller = whole;
  smaller.sign(100);
  const std::string inner = std::to_string(uint64_t{1} << 56);
  struct Case {
    const char* name;
    std::function<void(const std::string& db)> change;
    const SignedLog* next;
    const char* why;
  };
  const Case cases[] = {
      {"an entry's body changed", [](const std::string& db) { sql(db, "UPDATE entries SET body = body || ' ' WHERE idx = 7"); },
       &whole, "do not match their stored tree at level 0, node 7"},
      {"a leaf hash changed",
       [](const std::string& db) { sql(db, "UPDATE nodes SET hash = zeroblob(32) WHERE id = 9"); }, &whole,
       "do not match their stored tree at level 0, node 9"},
      {"an inner node changed",
       [&](const std::string& db) { sql(db, "UPDATE nodes SET hash = zeroblob(32) WHERE id = " + inner); }, &whole,
       "do not match their stored tree at level 1, node 0"},
      {"a node too many",
       [](const std::string& db) { sql(db, "INSERT INTO nodes (id, hash) VALUES (123456, zeroblob(32))"); }, &whole,
       "hold tree nodes that none of them makes"},
      {"an entry missing", [](const std::string& db) { sql(db, "DELETE FROM entries WHERE idx = 20"); }, &whole,
       "lack entry 20"},
      {"a slot that falls", [](const std::string& db) { sql(db, "UPDATE entries SET slot = 0 WHERE idx = 30"); }, &whole,
       "entry 30 slot does not rise"},
      {"another log key", [](const std::string& db) { sql(db, "UPDATE meta SET v = 'k_other' WHERE k = 'log_key_id'"); },
       &whole, "belong to another log key"},
      {"not a database", [](const std::string& db) { writeAll(db, std::string(8192, 'x')); }, &whole,
       "file is not a database"},
      {"more than the checkpoint covers", [](const std::string&) {}, &smaller,
       "are more (250) than the log's checkpoint covers (100)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    interrupted(whole, 50);
    c.change(stagePath(home));
    ScriptedServer server;
    c.next->serve(server, kPage);
    Sync sync;
    auto r = sync.run(server.base());
    ASSERT_TRUE(r.passed()) << r.error().msg;
    EXPECT_EQ(r->entries.size(), c.next->cp.TreeSize);
    EXPECT_EQ(HexEncode(r->cp.Root), c.next->cp.Root);
    const std::string line = sync.notes.str();
    EXPECT_TRUE(line.starts_with("..  mirror     ")) << line;
    EXPECT_NE(line.find(c.why), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with("; read again from the log\n")) << line;
    const std::vector<uint64_t> starts = entryStarts(server);
    ASSERT_FALSE(starts.empty());
    EXPECT_EQ(starts.front(), 0u);
    EXPECT_EQ(entriesAsked(starts, c.next->cp.TreeSize), c.next->cp.TreeSize);
    EXPECT_FALSE(std::filesystem::exists(stagePath(home)));
  }
}

// Entries staged from a fork (the same log key, another history) never become the copy: against
// the honest log they miss its signed root, so they are thrown away and the log read again from
// its start in the same run, which passes; against a fork of what this computer checked, nothing
// is kept.
TEST(Resume, StagedEntriesOfAForkAreNeverAdopted) {
  const SignedLog honest = SignedLog::Make(LogKeyPair(), kEntries);
  SignedLog fork = honest;
  for (size_t i = 100; i < kEntries; ++i) fork.entries[i].Body = "{\"fork\":" + std::to_string(i) + "}";
  fork.sign(kEntries);
  {
    TempHome home;
    interrupted(fork, 60);  // 300 entries staged, 200 of them the fork's own
    ScriptedServer server;
    honest.serve(server, kPage);
    Sync sync;
    auto r = sync.run(server.base());
    ASSERT_TRUE(r.passed()) << r.error().msg;
    EXPECT_EQ(HexEncode(r->cp.Root), honest.cp.Root);
    EXPECT_EQ(r->entries[200].Body, honest.entries[200].Body);
    EXPECT_EQ(sync.notes.str(),
              "..  mirror     the entries kept from an interrupted sync do not match the log's signed checkpoint; read "
              "again from the log\n");
    const std::vector<uint64_t> starts = entryStarts(server);
    ASSERT_GT(starts.size(), 2u);
    EXPECT_EQ(starts.front(), 300u);
    EXPECT_EQ(entriesAsked(starts, kEntries), 200u + kEntries);
    EXPECT_FALSE(std::filesystem::exists(stagePath(home)));
  }
  {
    // What this computer checked is the honest log's first 150 entries; the fork's entries,
    // staged by a first sync after the copy was lost, reach the fork's own signed root but do
    // not extend the record: refused, and nothing of them is kept.
    TempHome home;
    SignedLog checked = honest;
    checked.sign(150);
    {
      ScriptedServer server;
      checked.serve(server, kPage);
      Sync sync;
      ASSERT_TRUE(sync.run(server.base()).passed());
    }
    std::filesystem::remove_all(copyDir(home));
    interrupted(fork, 60);
    ScriptedServer server;
    fork.serve(server, kPage);
    Sync sync;
    auto r = sync.run(server.base());
    ASSERT_TRUE(r.reached()) << r.error().msg;
    ASSERT_FALSE(r.passed());
    EXPECT_TRUE(r.error().msg.starts_with("the log's history no longer extends what this computer checked"))
        << r.error().msg;
    EXPECT_FALSE(std::filesystem::exists(stagePath(home)));
    auto summary = mirror::Peek(copyDir(home));
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->has_value() ? (*summary)->size : 0u, 0u);
  }
}

// Entries that do not match the signed checkpoint are reported as a whole replay reports them,
// also when the sync resumed: the staged part is read again once, and the log's own fault is
// what the run says.
TEST(Resume, ALogWhoseEntriesMissItsCheckpointIsReportedAsBefore) {
  SignedLog bad = SignedLog::Make(LogKeyPair(), kEntries);
  bad.entries[400].Body += " ";  // signed over the good body
  TempHome home;
  interrupted(bad, 50);
  ScriptedServer server;
  bad.serve(server, kPage);
  Sync sync;
  auto r = sync.run(server.base());
  ASSERT_TRUE(r.reached()) << r.error().msg;
  ASSERT_FALSE(r.passed());
  EXPECT_EQ(r.error().msg, "the entries do not match the signed checkpoint: checkpoint at size 500 does not match the entries");
  EXPECT_EQ(entryStarts(server).front(), 250u);
  EXPECT_FALSE(std::filesystem::exists(stagePath(home)));
  auto summary = mirror::Peek(copyDir(home));
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->has_value() ? (*summary)->size : 0u, 0u);
}

}  // namespace
}  // namespace velmo::logclient
