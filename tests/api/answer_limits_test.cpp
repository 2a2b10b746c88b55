// The log client's limits on answers: the size cap of small records and of pages, named in the
// message when reached, and the overall deadline of a small answer that a log drips.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fake_log.h"
#include "logclient/api.h"

namespace velmo::logclient {
namespace {

using testing::ScriptedServer;

// An answer of `bytes` bytes: a valid record first, then blanks. Announced with its length, or
// sent in chunks without one.
ScriptedServer::Handler padded(const std::string& record, size_t bytes, bool announced) {
  return [=](const httplib::Request&, httplib::Response& r) {
    std::string body = record;
    body.resize(std::max(bytes, record.size()), ' ');
    if (announced) {
      r.set_content(body, "application/json");
      return;
    }
    auto shared = std::make_shared<std::string>(std::move(body));
    r.set_chunked_content_provider("application/json", [shared](size_t offset, httplib::DataSink& sink) {
      if (offset >= shared->size()) {
        sink.done();
        return true;
      }
      const size_t n = std::min<size_t>(64 << 10, shared->size() - offset);
      return sink.write(shared->data() + offset, n);
    });
  };
}

TEST(AnswerLimits, AnswersOverTheirCapNameIt) {
  const std::string keyRecord = R"({"origin":"o","key_id":"k"})";
  const std::string page = R"({"entries":[]})";
  struct Case {
    const char* name;
    std::string path;
    size_t bytes;
    bool announced;
    size_t maxAnswer;  // the client's page cap
    std::string want;  // empty: the answer is read
  };
  const Case cases[] = {
      {"small record at its cap", "/api/v1/log-key", kMaxSmallAnswer, true, kMaxAnswer, ""},
      {"small record over its cap, announced", "/api/v1/log-key", kMaxSmallAnswer + 1, true, kMaxAnswer,
       "the log's answer to /api/v1/log-key is larger than the 8 MiB limit"},
      {"small record over its cap, chunked", "/api/v1/log-key", kMaxSmallAnswer + 100000, false, kMaxAnswer,
       "the log's answer to /api/v1/log-key is larger than the 8 MiB limit"},
      {"small record under a lower page cap", "/api/v1/log-key", 5000, true, 1000,
       "the log's answer to /api/v1/log-key is larger than the 1000 bytes limit"},
      {"page over the small cap is read", "/api/v1/entries", kMaxSmallAnswer + 100000, false, kMaxAnswer, ""},
      {"page over its cap, chunked", "/api/v1/entries", (3u << 20) + 1, false, 3u << 20,
       "the log's answer to /api/v1/entries?start=0&limit=1000 is larger than the 3 MiB limit"},
      {"page over its cap, announced", "/api/v1/entries", (3u << 20) + 1, true, 3u << 20,
       "the log's answer to /api/v1/entries?start=0&limit=1000 is larger than the 3 MiB limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer s;
    const bool isPage = c.path == "/api/v1/entries";
    s.on(c.path, padded(isPage ? page : keyRecord, c.bytes, c.announced));
    ApiClient api(s.base(), 5000, c.maxAnswer);
    Status got;
    if (isPage) {
      auto e = api.entries(1);
      if (!e) got = Fail(e.error());
    } else {
      auto k = api.logKey();
      if (!k) got = Fail(k.error());
    }
    // A page read whole is empty, which ends the download with too few entries.
    const std::string want = c.want.empty() && isPage ? "the log sent 0 entries for a tree of 1" : c.want;
    if (want.empty()) {
      EXPECT_TRUE(got) << got.error().msg;
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().msg, want);
    }
  }
}

// A log that drips its checkpoint faster than the stall floor (as one at 2 KB/s would, for hours):
// the answer never stalls, and only the overall deadline ends it. Pages have no such deadline.
TEST(AnswerLimits, DrippedSmallAnswersEndAtTheDeadline) {
  auto drip = [](const std::string& record, int pieces, int pauseMs) {
    return [=](const httplib::Request&, httplib::Response& r) {
      r.set_chunked_content_provider("application/json", [=](size_t, httplib::DataSink& sink) {
        if (!sink.write(record.data(), record.size())) return false;
        const std::string blanks(2000, ' ');  // 10 KB/s at 200 ms a piece: far above the stall floor
        for (int i = 0; i < pieces; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
          if (!sink.write(blanks.data(), blanks.size())) return false;
        }
        sink.done();
        return true;
      });
    };
  };
  ScriptedServer s;
  s.on("/api/v1/checkpoint", drip(R"({"tree_size":1})", 1000, 200));
  s.on("/api/v1/entries", drip(R"({"entries":[]})", 12, 200));
  // A stall window much longer than the deadline, so that only the deadline can end the answer,
  // however slowly this machine runs the server.
  ApiClient api(s.base(), 10000, kMaxAnswer, 1500);
  auto cp = api.checkpoint();
  ASSERT_FALSE(cp);
  EXPECT_EQ(cp.error().msg, "the log at " + s.base() + " did not answer: no complete answer within 1500 ms");

  // 2.4 s for a page, well past the small answers' deadline: read whole.
  auto page = api.entries(1);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().msg, "the log sent 0 entries for a tree of 1");
}

}  // namespace
}  // namespace velmo::logclient
