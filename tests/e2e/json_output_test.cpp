// --output json with the real programs: one JSON object per run whose lines are the lines the
// same command prints without it, and whose fields say what those lines say.
#include <gtest/gtest.h>

#include "harness.h"
#include "json/json.h"
#include "world.h"

namespace e2e {
namespace {

using velmo::json::Value;

// The prefix and 64 hex digits give a well-formed digest. The test signs the first and uses the
// second only as a digest that does not match.
const std::string kDigestA = "sha256:" + std::string(64, 'a');
const std::string kDigestB = "sha256:" + std::string(64, 'b');

// A failure here is recorded without ending the test, and the caller gets an empty object, so its
// own field checks go on and fail by themselves.
Value parsed(const Outcome& r) {
  auto v = velmo::json::Parse(r.out);
  EXPECT_TRUE(v) << r.out;
  // The first newline has to be the last byte, so an object spread over several lines or text
  // printed after it fails.
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line";
  return v ? *v : Value::Object();
}

// The result of the lookup is dropped, so nothing is reported here: a field that could not be read
// has to show in the caller's comparison.
std::string text(const Value& v, const std::string& name) {
  std::string s;
  (void)velmo::json::Get(v, name, s);
  return s;
}
uint64_t number(const Value& v, const std::string& name) {
  uint64_t n = 0;
  (void)velmo::json::Get(v, name, n);
  return n;
}
// A missing field gives an empty list, the same as an empty array.
std::vector<std::string> list(const Value& v, const std::string& name) {
  std::vector<std::string> out;
  if (const Value* a = v.find(name))
    for (const Value& e : a->items) out.push_back(e.text);
  return out;
}

// The lines with the anchor's age, which moves between two runs, taken out.
std::vector<std::string> steady(std::vector<std::string> lines) {
  // The remaining lines keep their order, so comparing two runs still checks the sequence as well
  // as the wording.
  std::erase_if(lines, [](const std::string& l) { return isAnchorLine(l) || l.starts_with("checkpoint  "); });
  return lines;
}

TEST(JsonOutput, SameRunsAsObjects) {
  TempDir dir;
  LogServer log(dir.path());
  // The test starts no registry: sign and verify are told the digest with --digest.
  const std::string repo = "localhost:1/acme/json";
  User me(log.url());
  makeKey(me, "acme");

  // sign
  Outcome r = me.velmo({"sign", repo + ":1.0", "--name", "acme", "--digest", kDigestA, "--output", "json"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  Value v = parsed(r);
  EXPECT_EQ(text(v, "command"), "sign");
  EXPECT_EQ(number(v, "exit_status"), 0u);
  EXPECT_EQ(text(v, "digest"), kDigestA);
  EXPECT_EQ(number(v, "statement"), 1u);
  EXPECT_EQ(text(v, "key_id"), me.keyID("acme"));
  EXPECT_EQ(text(v, "root"), me.rootID("acme"));
  EXPECT_EQ(number(v, "checkpoint_size"), log.treeSize());
  const auto signLines = list(v, "lines");
  ASSERT_FALSE(signLines.empty());
  EXPECT_EQ(signLines.front(), "$ velmo sign " + repo + ":1.0");
  // The number comes from the object's own field and is grouped as in the text, so entry 1234
  // would need the line to end in "1,234".
  EXPECT_NE(std::find(signLines.begin(), signLines.end(), "ok  logged     entry " + grouped(number(v, "entry"))),
            signLines.end());

  // verify: a PASS and a DENY, each beside the same run's lines
  for (const std::string& digest : {kDigestA, kDigestB}) {
    SCOPED_TRACE(digest);
    const Outcome plain = me.velmo({"verify", repo + ":1.0", "--digest", digest});
    // The flag is written with an equals sign here and as two arguments elsewhere, so both
    // spellings are covered.
    r = me.velmo({"verify", repo + ":1.0", "--digest", digest, "--output=json"});
    EXPECT_EQ(r.status, plain.status);
    EXPECT_EQ(r.err, plain.err);
    v = parsed(r);
    EXPECT_EQ(steady(list(v, "lines")), steady(plain.lines()));
    EXPECT_EQ(text(v, "verdict"), digest == kDigestA ? "PASS" : "DENY");
    // This stays the signed digest on both passes. On the second, digest is kDigestA,
    // expected_digest is kDigestB, and the difference gives DENY with one finding.
    EXPECT_EQ(text(v, "digest"), kDigestA);
    EXPECT_EQ(text(v, "expected_digest"), digest);
    EXPECT_EQ(number(v, "statement"), 1u);
    EXPECT_EQ(text(v, "key_state"), "active");
    EXPECT_EQ(number(v, "checkpoint_size"), log.treeSize());
    EXPECT_EQ(list(v, "findings"), digest == kDigestA ? std::vector<std::string>{}
                                                      : std::vector<std::string>{"tag points at a different digest"});
  }

  // key list and log
  r = me.velmo({"key", "list", "--output", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  v = parsed(r);
  const Value* keys = v.find("keys");
  // makeKey ran once, so one key is expected. Stopping here keeps the lines below from reading
  // through a null pointer or past the end.
  ASSERT_TRUE(keys && keys->items.size() == 1) << r.out;
  EXPECT_EQ(text(keys->items[0], "name"), "acme");
  EXPECT_EQ(text(keys->items[0], "state"), "active");
  // These lines are compared whole, without steady.
  EXPECT_EQ(list(v, "lines"), me.velmo({"key", "list"}).lines());

  r = me.velmo({"log", "--output", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  v = parsed(r);
  EXPECT_EQ(text(v, "log_key"), log.keyID());
  EXPECT_EQ(number(v, "tree_size"), log.treeSize());
  EXPECT_EQ(steady(list(v, "lines")), steady(me.velmo({"log"}).lines()));

  // A usage failure: the message on standard error as always, and in the object.
  r = me.velmo({"verify", "--output", "yaml", repo + ":1.0"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "velmo: --output takes json\n");
  // The format is valid this time and the image is missing, so the failure itself has to arrive as
  // a one-line object.
  r = me.velmo({"verify", "--output", "json"});
  EXPECT_EQ(r.status, 2);
  v = parsed(r);
  EXPECT_EQ(text(v, "error"), "velmo verify <image:tag>");
}

}  // namespace
}  // namespace e2e
