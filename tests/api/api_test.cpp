#include "logclient/api.h"

#include <gtest/gtest.h>

#include "fake_log.h"

namespace velmo::logclient {
namespace {

using testing::replyJson;
using testing::ScriptedServer;

struct Client : ::testing::Test {
  ScriptedServer server;
  ApiClient api{server.base(), 5000};
};

json::Value entryPage(size_t start, size_t count) {
  json::Value list = json::Value::Array();
  for (size_t i = start; i < start + count; ++i)
    list.push(logd::ToJson(logd::EntryView{i, "tag", i + 1, 0, "body " + std::to_string(i)}));
  return json::Value::Object().add("entries", std::move(list));
}

// Serves a log of total entries in pages of at most pageSize.
void servePages(ScriptedServer& s, size_t total, size_t pageSize) {
  s.on("/api/v1/entries", [=](const httplib::Request& q, httplib::Response& r) {
    const size_t start = std::stoull(q.get_param_value("start"));
    const size_t n = start >= total ? 0 : std::min(pageSize, total - start);
    replyJson(r, entryPage(start, n));
  });
}

TEST_F(Client, HeadersOfGetAndPost) {
  server.on("/api/v1/log-key", [](const httplib::Request&, httplib::Response& r) {
    replyJson(r, logd::ToJson(logd::LogKey{"o", "k", "n", "e", "m"}));
  });
  server.on("/api/v1/entries", [](const httplib::Request&, httplib::Response& r) {
    replyJson(r, logd::ToJson(logd::Accepted{}));
  });
  auto k = api.logKey();
  ASSERT_TRUE(k) << k.error().msg;
  EXPECT_EQ(k->KeyID, "k");
  const std::string big(2 << 20, 'x');  // large enough for curl to ask "Expect: 100-continue"
  ASSERT_TRUE(api.submit(big, false));

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  const std::string agent = std::string("velmo/") + config::kVersion;
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/api/v1/log-key");
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].target, "/api/v1/entries");
  EXPECT_EQ(seen[1].body, big);
  for (const auto& s : seen) {
    SCOPED_TRACE(s.method);
    EXPECT_EQ(httplib::detail::get_header_value(s.headers, "User-Agent", 0, ""), agent);
    for (const auto& [name, value] : s.headers) {
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT")
        continue;  // the server's own notes, not sent by the client
      const std::string n = Lower(name);
      EXPECT_TRUE(n == "host" || n == "user-agent" || n == "content-length" || n == "content-type")
          << "unexpected header " << name << ": " << value;
    }
    EXPECT_EQ(s.headers.count("Content-Type"), s.method == "POST" ? 1u : 0u);
  }
  EXPECT_EQ(std::string(httplib::detail::get_header_value(seen[1].headers, "Content-Type", 0, "")),
            "application/json");
}

TEST_F(Client, ErrorAnswers) {
  server.on("/api/v1/checkpoint", [](const httplib::Request&, httplib::Response& r) { r.status = 404; });
  server.on("/api/v1/entries", [](const httplib::Request&, httplib::Response& r) {
    r.status = 409;
    r.set_content(R"({"code":"registered","error":"key already registered","index":7})", "application/json");
  });
  server.on("/api/v1/lookup", [](const httplib::Request&, httplib::Response& r) {
    r.status = 500;
    r.set_content("<html>oops</html>", "text/html");
  });
  server.on("/api/v1/keys/k_x", [](const httplib::Request&, httplib::Response& r) {
    r.status = 503;
    r.set_content(R"({"code":5,"error":"busy"})", "application/json");
  });

  struct Case {
    const char* name;
    Error err;
    int status;
    std::string msg, code;
  };
  const Case cases[] = {
      {"404 with an empty body", api.checkpoint().error(), 404, "the log answered 404", ""},
      {"error body", api.submit("{}", false).error(), 409, "key already registered", "registered"},
      {"body that is not JSON", api.lookup("x").error(), 500, "the log answered 500", ""},
      {"member of the wrong type", api.keyStatus("k_x").error(), 503, "busy", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Error* a = FindApi(c.err);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->httpStatus, c.status);
    EXPECT_EQ(a->msg, c.msg);
    EXPECT_EQ(a->apiCode, c.code);
    EXPECT_FALSE(c.err.isExit());
  }
  EXPECT_TRUE(FindApi(cases[1].err)->apiHasIndex);
  EXPECT_EQ(FindApi(cases[1].err)->apiIndex, 7);
}

TEST_F(Client, AnswersThatDoNotDecode) {
  server.on("/api/v1/checkpoint", [](const httplib::Request&, httplib::Response& r) { r.status = 204; });
  server.on("/api/v1/log-key", [](const httplib::Request&, httplib::Response& r) {
    r.set_content("[1,2]", "application/json");
  });
  server.on("/api/v1/lookup", [](const httplib::Request&, httplib::Response& r) {
    r.set_content(R"({"state":"ok"} trailing)", "application/json");
  });
  auto cp = api.checkpoint();
  ASSERT_FALSE(cp);
  EXPECT_EQ(cp.error().msg, "unexpected end of JSON input");
  EXPECT_EQ(FindApi(cp.error()), nullptr);
  EXPECT_EQ(api.logKey().error().msg, "json: cannot unmarshal array into an object");
  EXPECT_EQ(api.lookup("x").error().msg, "invalid character 't' after top-level value");
}

TEST_F(Client, EntriesInPages) {
  struct Case {
    size_t total, pageSize, asked;
    std::vector<std::string> targets;
  };
  const auto page = [](size_t start) { return "/api/v1/entries?start=" + std::to_string(start) + "&limit=1000"; };
  const Case cases[] = {
      {2500, 1000, 2500, {page(0), page(1000), page(2000)}},
      {2500, 400, 2500, {page(0), page(400), page(800), page(1200), page(1600), page(2000), page(2400)}},
      {2500, 1000, 1500, {page(0), page(1000)}},  // more than the tree size: the rest is dropped
      {2500, 1000, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.total) + " in pages of " + std::to_string(c.pageSize));
    ScriptedServer s;
    servePages(s, c.total, c.pageSize);
    ApiClient client(s.base());
    auto got = client.entries(c.asked);
    ASSERT_TRUE(got) << got.error().msg;
    ASSERT_EQ(got->size(), c.asked);
    for (size_t i = 0; i < got->size(); ++i) ASSERT_EQ((*got)[i].Index, i);
    if (c.asked) {
      EXPECT_EQ(got->back().Body, "body " + std::to_string(c.asked - 1));
    }
    std::vector<std::string> targets;
    for (const auto& r : s.requests()) targets.push_back(r.target);
    EXPECT_EQ(targets, c.targets);
  }
}

TEST_F(Client, TooFewEntries) {
  servePages(server, 800, 400);  // the third page is empty
  auto got = api.entries(1000);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().msg, "the log sent 800 entries for a tree of 1000");
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(Client, LookupDryRunAndKeyStatusPaths) {
  server.on("/api/v1/lookup", [](const httplib::Request& q, httplib::Response& r) {
    replyJson(r, json::Value::Object()
                     .add("ref", json::Value::String(q.get_param_value("ref")))
                     .add("state", json::Value::String("ok")));
  });
  server.on("/api/v1/entries", [](const httplib::Request& q, httplib::Response& r) {
    logd::Accepted a;
    a.Index = 9;
    a.DryRun = q.has_param("dry_run");
    replyJson(r, logd::ToJson(a));
  });
  server.on("/api/v1/keys/k_abc", [](const httplib::Request&, httplib::Response& r) {
    r.set_content(R"({"state":"revoked","revoked":{"index":3}})", "application/json");
  });

  auto l = api.lookup("registry:5000/team/app:1.0 x+y");
  ASSERT_TRUE(l) << l.error().msg;
  EXPECT_EQ(l->Ref, "registry:5000/team/app:1.0 x+y");
  EXPECT_EQ(l->State, "ok");
  auto trial = api.submit("{\"payload\":\"\"}", true);
  ASSERT_TRUE(trial) << trial.error().msg;
  EXPECT_TRUE(trial->DryRun);
  EXPECT_EQ(trial->Index, 9u);
  auto real = api.submit("{}", false);
  ASSERT_TRUE(real);
  EXPECT_FALSE(real->DryRun);
  auto ks = api.keyStatus("k_abc");
  ASSERT_TRUE(ks) << ks.error().msg;
  EXPECT_EQ(ks->State, "revoked");
  EXPECT_EQ(ks->RevokedIndex, std::optional<uint64_t>(3));
  // An id that is not a key id cannot reach another path.
  EXPECT_EQ(api.keyStatus("../checkpoint").error().httpStatus, 404);

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].target, "/api/v1/lookup?ref=registry%3A5000%2Fteam%2Fapp%3A1.0+x%2By");
  EXPECT_EQ(seen[1].target, "/api/v1/entries?dry_run=1");
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].body, "{\"payload\":\"\"}");
  EXPECT_EQ(seen[2].target, "/api/v1/entries");
  EXPECT_EQ(seen[3].target, "/api/v1/keys/k_abc");
  EXPECT_EQ(seen[4].target, "/api/v1/keys/..%2Fcheckpoint");
}

TEST(ClientTransport, NoAnswer) {
  ScriptedServer s;
  s.on("/api/v1/log-key", [&s](const httplib::Request&, httplib::Response& r) {
    s.hang();
    r.status = 500;
  });
  ApiClient slow(s.base(), 300);
  auto k = slow.logKey();
  ASSERT_FALSE(k);
  const std::string prefix = "the log at " + s.base() + " did not answer: ";
  EXPECT_EQ(k.error().msg.substr(0, prefix.size()), prefix) << k.error().msg;
  EXPECT_GT(k.error().msg.size(), prefix.size());

  // Nothing listens on a port that was just closed.
  std::string closed;
  {
    ScriptedServer gone;
    closed = gone.base();
  }
  auto r = ApiClient(closed, 2000).checkpoint();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg.rfind("the log at " + closed + " did not answer: ", 0), 0u) << r.error().msg;
}

TEST(ClientTransport, AnswersAreCutAtTheCap) {
  ScriptedServer s;
  // A complete record, then blanks, then text that would make the answer invalid if read.
  const std::string body = R"({"origin":"o","key_id":"k"})" + std::string(5000, ' ') + "x";
  s.on("/api/v1/log-key", [&](const httplib::Request&, httplib::Response& r) { r.set_content(body, "application/json"); });
  s.on("/api/v1/checkpoint", [](const httplib::Request&, httplib::Response& r) {
    r.set_content(R"({"tree_size":)" + std::string(5000, '1') + "}", "application/json");
  });

  auto whole = ApiClient(s.base()).logKey();
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().msg, "invalid character 'x' after top-level value");

  // Past the cap nothing is read, not even a record that would be complete: the message names it.
  ApiClient capped(s.base(), 5000, 1000);
  auto cut = capped.logKey();
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().msg, "the log's answer to /api/v1/log-key is larger than the 1000 bytes limit");
  auto cutRecord = capped.checkpoint();
  ASSERT_FALSE(cutRecord);
  EXPECT_EQ(cutRecord.error().msg, "the log's answer to /api/v1/checkpoint is larger than the 1000 bytes limit");
}

TEST(ClientTransport, AddressesThatAreNotURLs) {
  for (std::string base : {"http://127.0.0.1:1/a b", "http://127.0.0.1:1/\x01", "https://bad host", "https://[::1"}) {
    SCOPED_TRACE(base);
    auto r = ApiClient(base, 1000).logKey();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().exitCode, 2);
    EXPECT_EQ(r.error().msg, "the log address " + Quote(base) + " is not a valid URL");
  }
}

TEST(QueryEscape, Bytes) {
  EXPECT_EQ(QueryEscape("registry:5000/team/app:1.0"), "registry%3A5000%2Fteam%2Fapp%3A1.0");
  EXPECT_EQ(QueryEscape("a b+c~d-e_f.g"), "a+b%2Bc~d-e_f.g");
  EXPECT_EQ(QueryEscape("\xff\n@?&="), "%FF%0A%40%3F%26%3D");
  EXPECT_EQ(PathEscape("a b/c"), "a%20b%2Fc");
}

}  // namespace
}  // namespace velmo::logclient
