// Witness records with the real programs: a velmo-logd of its own that reads the shared registry
// after each accepted tag statement, and consumers whose policy requires the log's witness.
#include <gtest/gtest.h>

#include <regex>

#include "base/encoding.h"
#include "harness.h"
#include "json/json.h"
#include "world.h"

namespace e2e {
namespace {

using velmo::json::Value;

const Value& at(const Value& obj, const std::string& name) {
  for (const auto& [k, m] : obj.members)
    if (k == name) return m;
  throw std::runtime_error("no member " + name);
}

std::string queryEscape(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

Value lookup(const LogServer& log, const std::string& ref) {
  const Answer a = http("GET", log.url() + "/api/v1/lookup?ref=" + queryEscape(ref));
  EXPECT_EQ(a.status, 200) << a.body;
  return parse(a.body);
}

// Every entry of the log, in order.
std::vector<Value> entries(const LogServer& log) {
  std::vector<Value> out;
  for (;;) {
    const Answer a = http("GET", log.url() + "/api/v1/entries?start=" + std::to_string(out.size()));
    const Value page = parse(a.body);
    const Value& list = at(page, "entries");
    if (list.items.empty()) return out;
    out.insert(out.end(), list.items.begin(), list.items.end());
  }
}

// The payload of a logged envelope, as its bytes.
std::string payloadOf(const Value& entry) {
  auto body = velmo::Base64Decode(at(entry, "body").text);
  if (!body) throw std::runtime_error("body");
  const Value env = parse(std::string(velmo::AsText(*body)));
  EXPECT_EQ(at(env, "payloadType").text, "application/vnd.velmo.witness.v1+json");
  auto payload = velmo::Base64Decode(at(env, "payload").text);
  if (!payload) throw std::runtime_error("payload");
  return std::string(velmo::AsText(*payload));
}

const std::regex kRFC3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");

TEST(Witness, RecordsWhatTheRegistryServedAndConsumersCanRequireIt) {
  World& w = world();
  TempDir dir;
  LogServer log(dir.path(), {"--witness", "--witness-allow", "127.0.0.1"});
  User pub(log.url());
  makeKey(pub, "acme");
  const std::string repo = repoOf(w.registry->host());
  const std::string path = repo.substr(repo.find('/') + 1);

  const std::string first = w.registry->push(path, "1.0", "first");
  ok(pub, {"sign", repo + ":1.0", "--name", "acme"});
  std::vector<Value> all = entries(log);
  ASSERT_EQ(all.size(), 3u) << "register, tag, witness";
  EXPECT_EQ(at(all[1], "kind").text, "tag");
  EXPECT_EQ(at(all[2], "kind").text, "witness");
  const std::string firstPayload = payloadOf(all[2]);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(firstPayload, m, std::regex(R"re("observed_at":"([^"]*)")re")));
  const std::string observed = m[1];
  EXPECT_TRUE(std::regex_match(observed, kRFC3339)) << observed;
  EXPECT_EQ(firstPayload, "{\"digest\":\"" + first + "\",\"observed_at\":\"" + observed +
                              "\",\"prev_digest\":\"\",\"repo\":\"" + repo +
                              "\",\"tag\":\"1.0\",\"type\":\"velmo.witness/v1\"}");

  Value v = lookup(log, repo + ":1.0");
  ASSERT_EQ(at(v, "witness").items.size(), 1u);
  EXPECT_EQ(at(at(v, "witness").items[0], "index").text, "2");
  EXPECT_EQ(at(at(v, "witness").items[0], "digest").text, first);
  EXPECT_EQ(at(at(v, "witness").items[0], "prev_digest").text, "");
  EXPECT_EQ(at(at(v, "registry"), "read").boolean, true);
  EXPECT_EQ(at(at(v, "registry"), "digest").text, first);

  // The tag moves and is signed again: the new record names the digest seen before.
  const std::string second = w.registry->push(path, "1.0", "second");
  ok(pub, {"sign", repo + ":1.0", "--name", "acme"});
  all = entries(log);
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(at(all[4], "kind").text, "witness");
  EXPECT_NE(payloadOf(all[4]).find("\"digest\":\"" + second + "\",\"observed_at\""), std::string::npos);
  EXPECT_NE(payloadOf(all[4]).find("\"prev_digest\":\"" + first + "\""), std::string::npos);
  v = lookup(log, repo + ":1.0");
  ASSERT_EQ(at(v, "witness").items.size(), 2u);
  EXPECT_EQ(at(at(v, "witness").items[0], "digest").text, second) << "latest first";
  EXPECT_EQ(at(at(v, "witness").items[0], "prev_digest").text, first);
  EXPECT_EQ(at(at(v, "registry"), "digest").text, second);

  // A consumer whose policy requires the log's witness.
  User consumer(log.url());
  TempDir files;
  writeFile(files / "witness.yaml", "rules:\n  - match: " + repo + "\n    require: witness\n");
  Outcome r = ok(consumer, {"verify", repo + ":1.0", "--policy", files / "witness.yaml"});
  ASSERT_FALSE(r.lines().empty());
  EXPECT_EQ(r.lines().back().rfind("PASS", 0), 0u) << r.out;

  r = consumer.velmo({"verify", repo + ":1.0", "--digest", first, "--policy", files / "witness.yaml"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("FAIL witness saw a different digest\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.lines().back(), "DENY  policy " + repo + " on_fail: deny") << r.out;

  // The server's metrics count what it did: the program feeds them from its committer, its
  // witness and its database files.
  const Answer metrics = http("GET", log.url() + "/metrics");
  ASSERT_EQ(metrics.status, 200);
  for (const std::string line : {"velmo_witness_readings_total{result=\"ok\"} 2", "velmo_witness_readings_total{result=\"failed\"} 0",
                                 "velmo_submissions_accepted_total{dry_run=\"false\"} 3", "velmo_tree_size 5",
                                 "velmo_commit_group_entries_sum 5"})
    EXPECT_NE(metrics.body.find("\n" + line + "\n"), std::string::npos) << line << "\n" << metrics.body;
  EXPECT_TRUE(std::regex_search(metrics.body, std::regex("\nvelmo_store_bytes [1-9][0-9]*\n"))) << metrics.body;

  // A statement for a digest the registry does not serve: the log's witness records where the tag
  // really points, and the publisher's monitor of the repository calls that record "moved". Earlier
  // records agreed with the publisher's statements they followed: theirs.
  const std::string elsewhere = "sha256:" + std::string(64, 'c');
  ok(pub, {"sign", repo + ":1.0", "--name", "acme", "--digest", elsewhere});
  all = entries(log);
  ASSERT_EQ(all.size(), 7u);
  ASSERT_EQ(at(all[6], "kind").text, "witness");
  const Outcome mon = pub.velmo({"monitor", "--name", "acme", "--repo", repo, "--since", "0"});
  EXPECT_EQ(mon.status, 1) << mon.out << mon.err;
  std::vector<std::string> witnessWords;
  for (const std::string& line : mon.lines())
    if (line.find("  witness  ") != std::string::npos) witnessWords.push_back(line.substr(0, line.find(' ')));
  EXPECT_EQ(witnessWords, (std::vector<std::string>{"ours", "ours", "moved"})) << mon.out;
  EXPECT_NE(mon.out.find("moved   entry 6  "), std::string::npos) << mon.out;
}

TEST(Witness, UnreadableRegistryLeavesNoRecordAndOneLogLine) {
  World& w = world();
  DeadPort dead;
  struct Case {
    std::string name, allow, registry, why;
  } cases[] = {
      {"host not on the allow-list", "registry.invalid", w.registry->host(), "this registry host is not read by the log"},
      {"registry down", "127.0.0.1", "127.0.0.1:" + std::to_string(dead.port()), "Head \"http://127.0.0.1:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    LogServer log(dir.path(), {"--witness", "--witness-allow", c.allow});
    User pub(log.url());
    makeKey(pub, "acme");
    const std::string repo = c.registry + "/acme/unread";
    ok(pub, {"sign", repo + ":1.0", "--name", "acme", "--digest", "sha256:" + std::string(64, 'c')});
    const std::vector<Value> all = entries(log);
    ASSERT_EQ(all.size(), 2u) << "register and tag, no witness";

    const std::string text = readFile(dir / "logd.log");
    const std::string prefix = "velmo-logd: witness: \"" + repo + ":1.0\": no record: ";
    size_t p = text.find(prefix);
    ASSERT_NE(p, std::string::npos) << text;
    EXPECT_EQ(text.find(prefix, p + 1), std::string::npos) << "one line: " << text;
    EXPECT_NE(text.find(c.why, p), std::string::npos) << text;

    const Value v = lookup(log, repo + ":1.0");
    EXPECT_TRUE(at(v, "witness").items.empty());
    EXPECT_EQ(at(at(v, "registry"), "read").boolean, false);
    EXPECT_EQ(at(at(v, "registry"), "note").text.rfind("the log could not read the registry: ", 0), 0u);
  }
}

TEST(Witness, LogsWithoutWitnessRecordsSayTheyDoNotReadRegistries) {
  World& w = world();
  const Value v = lookup(*w.log, w.registry->host() + "/acme/none:1.0");
  EXPECT_TRUE(at(v, "witness").items.empty());
  EXPECT_EQ(at(at(v, "registry"), "read").boolean, false);
  EXPECT_EQ(at(at(v, "registry"), "note").text, "this log does not read registries; the client compares digests itself");
}

}  // namespace
}  // namespace e2e
