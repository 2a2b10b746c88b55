// The verify command's own operations on small logs made in memory: the holder of a repository,
// revocations, the word tests of the report, the rule of a run and the envelope reader.
#include "cli/verifycmd.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/encoding.h"
#include "cli/cli.h"
#include "dsse/dsse.h"
#include "statement/statement.h"
#include "records.h"

namespace velmo::cli {
namespace {

using records::canonical;
using records::logOf;

// The repository the cases ask about, without a tag. Near misses are built from it: with a "2"
// appended, and the shorter localhost:5000/acme. A lookup that compared only prefixes would
// wrongly accept one of them.
const std::string kRepo = "localhost:5000/acme/app";

// An entry of the given kind whose envelope carries the payload bytes as they are (unsigned: none
// of these operations checks signatures).
tlog::Entry entry(std::string kind, std::string_view payload, std::string_view type = "application/vnd.velmo.x+json") {
  // Index and Slot are left alone here because logOf overwrites both, so an entry's place in the
  // vector is its place in the log.
  tlog::Entry e;
  e.Kind = std::move(kind);
  e.Body = dsse::New(type, payload, {}).Marshal();
  return e;
}

// The same statement written with a blank after the opening brace: valid JSON, not canonical.
std::string loose(const std::string& canonicalBytes) { return "{ " + canonicalBytes.substr(1); }

// Binds key to root from this entry on. The HolderOf cases depend on whether it stands before or
// after the statement that uses the key.
tlog::Entry reg(const std::string& key, const std::string& root) {
  statement::Register r;
  r.KeyID = key;
  r.RootID = root;
  return entry("register", canonical(r));
}
// Returns the bytes rather than an entry, so that a case can loosen them or file them under
// another kind.
std::string tagPayload(const std::string& repo, const std::string& key) {
  statement::Tag t;
  t.Repo = repo;
  t.TagName = "1.0";
  // 64 hex digits are the 32 bytes of a SHA-256 value.
  t.Digest = "sha256:" + std::string(64, 'a');
  t.Seq = 1;
  t.KeyID = key;
  return canonical(t);
}
tlog::Entry tag(const std::string& repo, const std::string& key) { return entry("tag", tagPayload(repo, key)); }
// Carries the same digest as tagPayload, so the two statements differ in kind and shape, not in
// what they point at.
tlog::Entry digest(const std::string& repo, const std::string& key) {
  statement::DigestDoc d;
  d.Repo = repo;
  d.Digest = "sha256:" + std::string(64, 'a');
  d.KeyID = key;
  return entry("digest", canonical(d));
}
// The type can be replaced so that RevokedAt can show that a revocation counts even with a foreign
// type.
std::string revokePayload(const std::string& key, const std::string& type = statement::kRevokeType) {
  statement::Revoke r;
  r.Type = type;
  r.KeyID = key;
  r.Reason = "key-compromise";
  return canonical(r);
}

// Position matters twice: a statement counts only if its key was registered at a lower index, and
// the first one that counts decides. With k_b's tag at 0, k_a registered at 1, k_b at 2 and k_a's
// digest at 3, the registration at 2 does not reach back to 0, so entry 3 gives k_root_a.
TEST(HolderOf, EarliestStatementWhoseKeyWasRegisteredBefore) {
  struct Case {
    const char* what;
    std::vector<tlog::Entry> entries;
    // The root expected from holderOf; empty means that nobody holds the repository.
    std::string holder;
  };
  const Case cases[] = {
      {"registered, then a tag statement", {reg("k_a", "k_root_a"), tag(kRepo, "k_a")}, "k_root_a"},
      {"the registration comes after the statement", {tag(kRepo, "k_a"), reg("k_a", "k_root_a")}, ""},
      {"an unregistered key's statement is passed over; a digest statement counts",
       {tag(kRepo, "k_b"), reg("k_a", "k_root_a"), reg("k_b", "k_root_b"), digest(kRepo, "k_a")}, "k_root_a"},
      {"the earliest statement decides", {reg("k_a", "k_root_a"), reg("k_b", "k_root_b"), tag(kRepo, "k_b"),
                                          tag(kRepo, "k_a")},
       "k_root_b"},
      {"a later registration of the key replaces the earlier",
       {reg("k_a", "k_root_a"), reg("k_a", "k_root_z"), tag(kRepo, "k_a")}, "k_root_z"},
      {"another repository", {reg("k_a", "k_root_a"), tag(kRepo + "2", "k_a"), tag("localhost:5000/acme", "k_a")}, ""},
      {"a statement that is not canonical is not there",
       {reg("k_a", "k_root_a"), entry("tag", loose(tagPayload(kRepo, "k_a")))}, ""},
      {"a registration that is not canonical is not there",
       {entry("register", loose(canonical(statement::Register{.RootID = "k_root_a", .KeyID = "k_a"}))),
        tag(kRepo, "k_a")},
       ""},
      {"kinds other than tag and digest do not hold", {reg("k_a", "k_root_a"), entry("witness", tagPayload(kRepo, "k_a")),
                                                       entry("Tag", tagPayload(kRepo, "k_a"))},
       ""},
      {"a body that is not an envelope is skipped",
       {reg("k_a", "k_root_a"), tlog::Entry{0, "tag", "not json", 0, 0}, tag(kRepo, "k_a")}, "k_root_a"},
      {"a repo member that is not text is skipped",
       {reg("k_a", "k_root_a"), entry("tag", R"({"key_id":"k_a","repo":5})"), digest(kRepo, "k_a")}, "k_root_a"},
      {"an empty log", {}, ""},
  };
  for (const Case& c : cases) {
    // Expectations do not stop the loop, so the trace tells which case a failure belongs to.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(holderOf(verify::LogSource(logOf(c.entries)), kRepo), c.holder);
  }
}

// The result is the index logOf gave the entry. For a tag at 0 and revocations at 1 and 2 it is 1;
// a loosened revocation at 0 is passed over in the same way, which again gives 1.
TEST(RevokedAt, FirstRevocationOfTheKey) {
  struct Case {
    const char* what;
    std::vector<tlog::Entry> entries;
    // Signed, because 0 is a real position and -1 stands for no revocation.
    int64_t index;
  };
  const Case cases[] = {
      {"none", {reg("k_a", "k_root_a"), tag(kRepo, "k_a")}, -1},
      {"the first of two", {tag(kRepo, "k_a"), entry("revoke", revokePayload("k_a")), entry("revoke", revokePayload("k_a"))},
       1},
      {"another key's revocation", {entry("revoke", revokePayload("k_b"))}, -1},
      {"not canonical: passed over", {entry("revoke", loose(revokePayload("k_a"))), entry("revoke", revokePayload("k_a"))},
       1},
      {"the type is not examined", {entry("revoke", revokePayload("k_a", "something else"))}, 0},
      {"only entries of kind revoke", {entry("tag", revokePayload("k_a")), entry("Revoke", revokePayload("k_a"))}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(revokedAt(verify::LogSource(logOf(c.entries)), "k_a"), c.index);
  }
}

// The word is looked for as a substring in both lists: "digest" is found in the error, while
// "revoked" is found only in the warning.
TEST(Has, ErrorsThenWarningsCaseSensitively) {
  verify::Result r;
  r.Errors = {"tag points at a different digest"};
  r.Warnings = {"key was revoked before this statement"};
  EXPECT_TRUE(has("digest", r));
  EXPECT_TRUE(has("different digest", r));
  EXPECT_TRUE(has("revoked", r));
  EXPECT_FALSE(has("Digest", r));
  EXPECT_FALSE(has("signature", r));
  // "anchored root does not match the tree" names neither inclusion word.
  r.Errors = {"anchored root does not match the tree"};
  EXPECT_FALSE(has("inclusion", r) || has("not in the anchored tree", r));
  EXPECT_FALSE(has("x", verify::Result{}));
}

TEST(OpenBody, EnvelopeAndCanonicalPayload) {
  const std::string payload = revokePayload("k_a");
  auto ok = openBody(dsse::New(statement::kRevokePayload, payload, {}).Marshal());
  // Fatal, since the lines below dereference the result.
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->first.payloadType, statement::kRevokePayload);
  EXPECT_EQ(ok->second, payload);

  // Valid JSON, but an array where an envelope is an object.
  EXPECT_FALSE(openBody("[]").has_value());
  // The envelope has its members, but "!!" is not base64, so no payload can be decoded.
  EXPECT_FALSE(openBody(R"({"payloadType":"x","payload":"!!"})").has_value());
  EXPECT_FALSE(openBody(dsse::New("x", loose(payload), {}).Marshal()).has_value());
  // The blank follows the closing brace here, so bytes after the value count against canonical
  // form as much as bytes inside it.
  EXPECT_FALSE(openBody(dsse::New("x", "{\"a\":1} ", {}).Marshal()).has_value());
}

// The report goes to the output stream and the error carries only the exit status. Its empty
// message matters: the refusal has already been written in full.
TEST(NotInLog, TwoLinesAndAQuietRefusal) {
  std::ostringstream out, err;
  Cli c(out, err);
  auto r = ref::Parse("localhost:5000/acme/app:1.0");
  ASSERT_TRUE(r.has_value());
  const Error e = notInLog(c, *r, "the log has no entries yet").error();
  // The reference was parsed with the tag 1.0, but both lines name the repository alone.
  EXPECT_EQ(out.str(),
            "FAIL no statement for localhost:5000/acme/app in the log (the log has no entries yet)\n"
            "DENY  nothing is signed for localhost:5000/acme/app\n");
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(e.exitCode, 1);
  EXPECT_EQ(e.msg, "");
}

// The rule of a run, with policy files in a temporary current directory.
class Rule : public ::testing::Test {
 protected:
  // mkdtemp writes the final name into tmpl, so that must be a writable array. The old directory
  // is saved before chdir, because TearDown needs it to get back.
  void SetUp() override {
    char tmpl[] = "/tmp/velmo-rule-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    old_ = cwd;
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
  }
  // Leaves the directory before deleting it; otherwise the process would stand in a removed
  // directory and the getcwd of the next SetUp would fail.
  void TearDown() override {
    EXPECT_EQ(::chdir(old_.c_str()), 0);
    EXPECT_EQ(std::system(("rm -rf " + dir_).c_str()), 0);
  }
  // The temporary stream closes at the end of the statement, so the file is complete before rule
  // reads it. Writing a name again replaces the old text.
  void write(const std::string& name, const std::string& text) { std::ofstream(dir_ + "/" + name) << text; }
  ref::Ref ref_ = *ref::Parse("localhost:5000/acme/app:1.0");
  std::string dir_, old_;
};

// The steps build on each other: the default is checked while no velmo-policy.yaml exists, then a
// broken one is written, and at the end a good one replaces it.
TEST_F(Rule, ChoosesTheRoots) {
  write("team.yaml", "rules:\n  - match: localhost:5000/acme/*\n    roots: [k_root_team]\n    on_fail: warn\n");
  write("witness.yaml", "rules:\n  - match: '*'\n    require: witness\n");

  // No file: the default rule, not explicit.
  auto r = rule(ref_, "", "");
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->explicitRoots);
  EXPECT_EQ(r->rule.Match, "(none)");
  EXPECT_TRUE(r->rule.Roots.empty());
  EXPECT_EQ(r->rule.Require, "tag");
  EXPECT_EQ(r->rule.OnFail, "deny");
  EXPECT_EQ(r->rule.MaxCheckpointAge, std::chrono::minutes(15));

  // --root wins over --policy and over ./velmo-policy.yaml, and opens neither.
  write("velmo-policy.yaml", "this is not a policy\n  - x\n");
  // missing.yaml is never created and velmo-policy.yaml does not parse, so opening either would
  // make this call fail.
  r = rule(ref_, "missing.yaml", "k_root_cli");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->explicitRoots);
  EXPECT_EQ(r->rule.Match, "localhost:5000/acme/app");
  EXPECT_EQ(r->rule.Roots, std::vector<std::string>{"k_root_cli"});
  EXPECT_EQ(r->rule.OnFail, "deny");

  // The broken velmo-policy.yaml is still in place, so success shows that the named file is read
  // instead of it.
  r = rule(ref_, "team.yaml", "");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->explicitRoots);
  // Match keeps the pattern as written in the file, whereas the rule made from --root carries the
  // repository itself.
  EXPECT_EQ(r->rule.Match, "localhost:5000/acme/*");
  EXPECT_EQ(r->rule.Roots, std::vector<std::string>{"k_root_team"});
  EXPECT_EQ(r->rule.OnFail, "warn");

  // A witness rule may name no roots.
  r = rule(ref_, "witness.yaml", "");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->rule.Require, "witness");

  // The file in the current directory is read when no --policy is given.
  write("velmo-policy.yaml", "rules:\n  - match: localhost:5000/acme/app\n    roots: k_root_here\n");
  r = rule(ref_, "", "");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->explicitRoots);
  // The file gives roots as a bare word, not a list; it becomes a list of one.
  EXPECT_EQ(r->rule.Roots, std::vector<std::string>{"k_root_here"});
}

// Status 1 stands for a policy that was read but lets nothing pass, status 2 for one that could
// not be read or parsed.
TEST_F(Rule, Refusals) {
  write("other.yaml", "rules:\n  - match: elsewhere/*\n    roots: [k_root_x]\n");
  // Unlike the witness rule in ChoosesTheRoots, a digest rule without roots is refused.
  write("bare.yaml", "rules:\n  - match: localhost:5000/*\n    require: digest\n");
  write("bad.yaml", "rules:\n  - match: x\n    oops\n");
  struct Case {
    std::string path;
    int status;
    std::string msg;
  };
  const Case cases[] = {
      {"other.yaml", 1, "FAIL no rule in other.yaml matches localhost:5000/acme/app"},
      {"bare.yaml", 1, "FAIL the rule for localhost:5000/acme/app names no roots, so nothing passes"},
      {"bad.yaml", 2, "policy bad.yaml: policy line \"oops\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = rule(ref_, c.path, "");
    // Fatal, because error() may be read only when there is no value; a failure here ends the
    // whole test, not just this case.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().exitCode, c.status);
    EXPECT_EQ(r.error().msg, c.msg);
  }
  // A velmo-policy.yaml that is a directory exists, so it is the path, and reading it fails.
  ASSERT_EQ(::mkdir((dir_ + "/velmo-policy.yaml").c_str(), 0700), 0);
  auto r = rule(ref_, "", "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().exitCode, 2);
  // Only the prefix is compared; the wording of the read failure after it is left open and printed
  // if the check fails.
  EXPECT_TRUE(r.error().msg.starts_with("policy velmo-policy.yaml: ")) << r.error().msg;
}

}  // namespace
}  // namespace velmo::cli
