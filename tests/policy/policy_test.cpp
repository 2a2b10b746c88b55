#include "policy/policy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace velmo::policy {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// --- Parse -----------------------------------------------------------------------------------

TEST(PolicyParse, WorkedExample) {
  const char* text =
      "version: 1\n"
      "rules:\n"
      "  - match: localhost:5000/acme/*\n"
      "    roots: [k_root_aaaa, k_root_bbbb]\n"
      "    max_checkpoint_age: 1h\n"
      "  - match: *\n"
      "    require: witness\n"
      "    on_fail: warn\n";
  auto f = Parse(text);
  ASSERT_TRUE(f) << f.error().msg;
  EXPECT_EQ(f->Version, 1);
  ASSERT_EQ(f->Rules.size(), 2u);
  const Rule& a = f->Rules[0];
  EXPECT_EQ(a.Match, "localhost:5000/acme/*");
  EXPECT_EQ(a.Roots, (Strings{"k_root_aaaa", "k_root_bbbb"}));
  EXPECT_EQ(a.Require, "tag");
  EXPECT_EQ(a.MaxCheckpointAge, 1h);
  EXPECT_EQ(a.OnFail, "deny");
  const Rule& b = f->Rules[1];
  EXPECT_EQ(b.Match, "*");
  EXPECT_TRUE(b.Roots.empty());
  EXPECT_EQ(b.Require, "witness");
  EXPECT_EQ(b.MaxCheckpointAge, 15min);
  EXPECT_EQ(b.OnFail, "warn");

  EXPECT_EQ(f->Match("localhost:5000/acme/app")->Match, "localhost:5000/acme/*");
  EXPECT_EQ(f->Match("docker.io/library/nginx")->Match, "*");
}

// One case per line grammar rule: the text, then what the file must hold.
struct ParseCase {
  const char* name;
  std::string text;
  int64_t version;
  std::vector<Rule> rules;  // only Match, Roots, Require, MaxCheckpointAge, OnFail compared
};

Rule R(std::string match, Strings roots = {}, std::string require = "tag",
       std::chrono::nanoseconds age = 15min, std::string onFail = "deny") {
  return Rule{std::move(match), std::move(roots), std::move(require), age, std::move(onFail)};
}

TEST(PolicyParse, Grammar) {
  const std::vector<ParseCase> cases = {
      {"empty file", "", 1, {}},
      {"comments only", "# a policy\n   # indented comment\n\n", 1, {}},
      {"version zero becomes one", "version: 0\n", 1, {}},
      {"version with sign and trailing text", "version: -2 beta\n", -2, {}},
      {"plus sign", "version: +7\n", 7, {}},
      {"unreadable version keeps the value", "version: 4\nversion: four\n", 4, {}},
      {"version out of range is ignored", "version: 99999999999999999999\n", 1, {}},
      {"version inside a rule does not end it",
       "- match: a\nversion: 3\nroots: [k]\n",
       3,
       {R("a", {"k"})}},
      {"star rule with empty roots", "- match: *\n  roots: []\n", 1, {R("*")}},
      {"quoted value keeps its inner colon",
       "- match: \"localhost:5000/acme/app\"\n",
       1,
       {R("localhost:5000/acme/app")}},
      {"single quotes and stray quotes", "- match: '\"a'\"'\n", 1, {R("a")}},
      {"rule without match", "- require: digest\n", 1, {R("", {}, "digest")}},
      {"on_fail in capitals is kept", "- match: a\n  on_fail: WARN\n", 1, {R("a", {}, "tag", 15min, "WARN")}},
      {"zero age", "- match: a\n  max_checkpoint_age: 0\n", 1, {R("a", {}, "tag", 0ns)}},
      {"key in another case is ignored", "- match: a\n  Roots: [k]\n  MATCH: b\n", 1, {R("a")}},
      {"unknown keys are ignored", "- match: a\n  colour: blue\n", 1, {R("a")}},
      {"repeated key replaces", "- match: a\n  match: b\n", 1, {R("b")}},
      {"lines before the first rule are ignored", "rules:\nanything at all\n- match: a\n", 1, {R("a")}},
      {"a dash alone opens nothing", "-\nmatch: a\n", 1, {}},
      {"dash and blank alone open nothing", "- \n  match: a\n", 1, {}},
      {"dash and several blanks", "-   match: a\n", 1, {R("a")}},
      {"dash and tab is not a rule opener", "-\tmatch: a\n", 1, {}},
      {"hash inside a value is part of it", "- match: a # not a comment\n", 1, {R("a # not a comment")}},
      {"crlf line ends", "version: 2\r\n- match: a\r\n  roots: [k1, k2]\r\n", 2, {R("a", {"k1", "k2"})}},
      {"last line without line feed", "- match: a", 1, {R("a")}},
      {"unicode white space is trimmed", "\xC2\xA0- match: a\xE3\x80\x80\n", 1, {R("a")}},
      {"two rules", "- match: a\n- match: b\n  require: witness\n", 1, {R("a"), R("b", {}, "witness")}},
      {"empty value", "- match:\n", 1, {R("")}},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = Parse(c.text);
    if (c.version == 0) {
      EXPECT_FALSE(f);
      continue;
    }
    ASSERT_TRUE(f) << f.error().msg;
    EXPECT_EQ(f->Version, c.version);
    ASSERT_EQ(f->Rules.size(), c.rules.size());
    for (size_t i = 0; i < c.rules.size(); i++) {
      const Rule& got = f->Rules[i];
      const Rule& want = c.rules[i];
      EXPECT_EQ(got.Match, want.Match);
      EXPECT_EQ(got.Roots, want.Roots);
      EXPECT_EQ(got.Require, want.Require);
      EXPECT_EQ(got.MaxCheckpointAge, want.MaxCheckpointAge);
      EXPECT_EQ(got.OnFail, want.OnFail);
    }
  }
}

TEST(PolicyParse, Errors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"- match: a\nroots\n", "policy line \"roots\""},
      {"- match: a\n-\n", "policy line \"-\""},
      // A YAML block list: the dash opens a rule and the id has no colon.
      {"- match: a\n  roots:\n    - k_root_abc\n", "policy line \"k_root_abc\""},
      {"- k\tid\n", "policy line \"k\\tid\""},
      {"- match: a\n  max_checkpoint_age: 15\n", "time: missing unit in duration \"15\""},
      {"- match: a\n  max_checkpoint_age: 5 minutes\n", "time: unknown unit \" minutes\" in duration \"5 minutes\""},
      {"- match: a\n  max_checkpoint_age: soon\n", "time: invalid duration \"soon\""},
      {"- match: a\n  max_checkpoint_age: ''\n", "time: invalid duration \"\""},
      // The first problem in file order is the one reported.
      {"- a\n- match: b\n  max_checkpoint_age: x\n", "policy line \"a\""},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto f = Parse(text);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().msg, want);
  }
}

TEST(PolicyParse, Cosigners) {
  struct Case {
    std::string text;
    Strings cosigners;
    size_t quorum;  // Rule::Quorum()
  };
  const std::vector<Case> cases = {
      // No cosigners: the rule is as before and asks for no cosignatures.
      {"- match: a\n  roots: [k_r]\n", {}, 0},
      // The quorum defaults to every cosigner listed.
      {"- match: a\n  cosigners: [k_a, k_b, k_c]\n", {"k_a", "k_b", "k_c"}, 3},
      {"- match: a\n  cosigners: [k_a, k_b, k_c]\n  cosigner_quorum: 2\n", {"k_a", "k_b", "k_c"}, 2},
      // Either order, quoted values.
      {"- match: a\n  cosigner_quorum: '1'\n  cosigners: \"k_a\", 'k_b'\n", {"k_a", "k_b"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto f = Parse(c.text);
    ASSERT_TRUE(f) << f.error().msg;
    ASSERT_EQ(f->Rules.size(), 1u);
    EXPECT_EQ(f->Rules[0].Cosigners, c.cosigners);
    EXPECT_EQ(f->Rules[0].Quorum(), c.quorum);
  }
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"- match: a\n  cosigners: [k_a]\n  cosigner_quorum: two\n", "cosigner_quorum \"two\" is not a number"},
      {"- match: a\n  cosigners: [k_a]\n  cosigner_quorum: -1\n", "cosigner_quorum \"-1\" is not a number"},
      {"- match: a\n  cosigners: [k_a]\n  cosigner_quorum: \n", "cosigner_quorum \"\" is not a number"},
      {"- match: a\n  cosigners: [k_a]\n  cosigner_quorum: 0\n", "cosigner_quorum must be at least 1"},
      {"- match: a\n  cosigners: [k_a, k_b]\n  cosigner_quorum: 3\n", "cosigner_quorum 3 is more than the 2 cosigners listed"},
      // A quorum without cosigners could never be met: refused rather than read as no check.
      {"- match: a\n  cosigner_quorum: 1\n- match: b\n", "cosigner_quorum 1 is more than the 0 cosigners listed"},
  };
  for (const auto& [text, want] : bad) {
    SCOPED_TRACE(text);
    auto f = Parse(text);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().msg, want);
  }
}

TEST(PolicyParse, LineLengthLimit) {
  const std::string longest(65535, 'x');  // with its line feed, exactly 64 KiB
  auto ok = Parse("# " + longest.substr(2) + "\n- match: a\n");
  ASSERT_TRUE(ok) << ok.error().msg;
  EXPECT_EQ(ok->Rules.size(), 1u);
  EXPECT_TRUE(Parse("- match: " + std::string(65535 - 9, 'a')));  // last line, no line feed

  for (const std::string& text : {std::string(65536, '#') + "\n", "#" + longest + "\r\n",
                                  "- match: a\n" + std::string(65536, 'a'), "x\n" + std::string(100000, ' ')}) {
    auto f = Parse(text);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().msg, "bufio.Scanner: token too long");
  }
}

// --- Matching and lists ----------------------------------------------------------------------

TEST(PolicyMatch, Patterns) {
  struct Case {
    const char* pattern;
    const char* repo;
    bool want;
  };
  const Case cases[] = {
      {"*", "localhost:5000/acme/app", true},
      {"*", "", true},
      {"localhost:5000/acme/*", "localhost:5000/acme/app", true},
      {"localhost:5000/acme/*", "localhost:5000/acme/tools/cli", true},
      {"localhost:5000/acme/*", "localhost:5000/acme", false},
      {"localhost:5000/acme/*", "localhost:5000/acme/", true},
      {"localhost:5000/acme/app", "localhost:5000/acme/app", true},
      {"localhost:5000/acme/app", "localhost:5000/acme/app2", false},
      {"localhost:5000/acme/app", "localhost:5000/ACME/app", false},
      {"*/app", "x/app", false},  // only a final star is special
      {"*/app", "*/app", true},
      {"a**", "a*b", true},
      {"", "", true},
      {"", "a", false},
  };
  for (const Case& c : cases) EXPECT_EQ(match(c.pattern, c.repo), c.want) << c.pattern << " vs " << c.repo;
}

TEST(PolicyMatch, FirstMatchingRuleWins) {
  auto f = Parse("- match: a/*\n  roots: [first]\n- match: a/b\n  roots: [second]\n- require: digest\n");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Match("a/b")->Roots, Strings{"first"});
  EXPECT_FALSE(f->Match("c"));  // the rule without match matches nothing
}

TEST(PolicyMatch, RuleWithoutMatchMatchesOnlyEmptyText) {
  auto f = Parse("- require: digest\n");
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->Match("localhost:5000/acme/app"));
  ASSERT_TRUE(f->Match(""));
}

TEST(PolicyList, Forms) {
  const std::vector<std::pair<std::string, Strings>> cases = {
      {"[a, b]", {"a", "b"}},
      {"a,b", {"a", "b"}},
      {"['a', \"b\"]", {"a", "b"}},
      {"[ \"a\" ,'b' ]", {"a", "b"}},
      {"[[a]]", {"a"}},
      {"]a, b[", {"a", "b"}},
      {"a,,b,", {"a", "b"}},
      {"[]", {}},
      {"[ ]", {}},
      {"", {}},
      {"  ", {}},
      {"['']", {}},
      {"[a b]", {"a b"}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(parseList(in), want) << in;
}

// --- Durations -------------------------------------------------------------------------------

TEST(PolicyDuration, Reads) {
  const std::vector<std::pair<std::string, std::chrono::nanoseconds>> cases = {
      {"90s", 90s},
      {"15m", 15min},
      {"1h30m", 90min},
      {"0.5h", 30min},
      {"1.5h", 90min},
      {"-1h", -1h},
      {"+2m", 2min},
      {"300ms", 300ms},
      {"1us", 1us},
      {"1\xC2\xB5s", 1us},
      {"1\xCE\xBCs", 1us},
      {"7ns", 7ns},
      {"0", 0ns},
      {"-0", 0ns},
      {"0s", 0ns},
      {".5s", 500ms},
      {"1.s", 1s},
      {"1h0m5s", 3605s},
      {"15m0.9s", 900900ms},
      {"1.0000000000000000000001s", 1s},
      {"9223372036854775807ns", std::chrono::nanoseconds(INT64_MAX)},
      {"-9223372036854775808ns", std::chrono::nanoseconds(INT64_MIN)},
  };
  for (const auto& [in, want] : cases) {
    auto d = ParseDuration(in);
    ASSERT_TRUE(d) << in << ": " << d.error().msg;
    EXPECT_EQ(d->count(), want.count()) << in;
  }
}

TEST(PolicyDuration, Refuses) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"15", "time: missing unit in duration \"15\""},
      {"1h5", "time: missing unit in duration \"1h5\""},
      {"1x", "time: unknown unit \"x\" in duration \"1x\""},
      {"1H", "time: unknown unit \"H\" in duration \"1H\""},
      {"h", "time: invalid duration \"h\""},
      {".", "time: invalid duration \".\""},
      {".s", "time: invalid duration \".s\""},
      {"1h-5m", "time: unknown unit \"h-\" in duration \"1h-5m\""},
      {" 1h", "time: invalid duration \" 1h\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"2562048h", "time: invalid duration \"2562048h\""},
      {"99999999999999999999s", "time: invalid duration \"99999999999999999999s\""},
      {"2000000h2000000h", "time: invalid duration \"2000000h2000000h\""},
  };
  for (const auto& [in, want] : cases) {
    auto d = ParseDuration(in);
    ASSERT_FALSE(d) << in;
    EXPECT_EQ(d.error().msg, want);
  }
}

TEST(PolicyDuration, Writes) {
  const std::vector<std::pair<std::chrono::nanoseconds, std::string>> cases = {
      {0ns, "0s"},         {900ms, "0s"},           {59s, "59s"},          {59999ms, "59s"},
      {60s, "1m0s"},       {16min, "16m0s"},        {900900ms, "15m0s"},   {3605s, "1h0m5s"},
      {100h, "100h0m0s"},  {-65s, "-1m5s"},         {-1500ms, "-1s"},
      {std::chrono::nanoseconds(INT64_MAX), "2562047h47m16s"},
      {std::chrono::nanoseconds(INT64_MIN), "-2562047h47m16s"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(FormatDuration(in), want) << in.count();
}

// --- Load ------------------------------------------------------------------------------------

class PolicyLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velmo-policy-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(PolicyLoad, ReadsAFile) {
  const std::string path = dir_ + "/velmo-policy.yaml";
  std::ofstream(path) << "version: 2\n- match: localhost:5000/*\n  roots: [k_root_x]\n";
  auto f = Load(path);
  ASSERT_TRUE(f) << f.error().msg;
  EXPECT_EQ(f->Version, 2);
  ASSERT_EQ(f->Rules.size(), 1u);
  EXPECT_EQ(f->Rules[0].Roots, Strings{"k_root_x"});
}

TEST_F(PolicyLoad, GivesReadErrorsAndParseErrors) {
  auto missing = Load(dir_ + "/absent.yaml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().msg, "open " + dir_ + "/absent.yaml: no such file or directory");

  auto directory = Load(dir_);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().msg, "read " + dir_ + ": is a directory");

  const std::string bad = dir_ + "/bad.yaml";
  std::ofstream(bad) << "- match: a\n  nonsense\n";
  auto f = Load(bad);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().msg, "policy line \"nonsense\"");
}

}  // namespace
}  // namespace velmo::policy
