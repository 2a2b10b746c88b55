#include "cli/cli.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "logclient/api.h"
#include "logclient/home.h"

namespace velmo::cli {
namespace {

// The state file belongs to the log client; these tests read and write it as the commands do.
using namespace velmo::logclient;

struct Outcome {
  int status;
  std::string out, err;
};

Outcome runArgs(const Args& args) {
  std::ostringstream out, err;
  const int st = mainStatus(args, out, err);
  return {st, out.str(), err.str()};
}

TEST(Dispatcher, UsageAndVersion) {
  const Outcome plain = runArgs({});
  EXPECT_EQ(plain.status, 0);
  EXPECT_TRUE(plain.out.starts_with("velmo signs image tags, logs them in public, and verifies them.\n\n"));
  EXPECT_TRUE(plain.out.ends_with("Not available yet: Solana anchoring.\n"));
  // Every command the program has is listed.
  for (const char* cmd : {"key init", "key register", "key list", "key revoke", "sign", "verify", "bundle", "log",
                          "monitor", "claim", "completion bash", "version"})
    EXPECT_NE(plain.out.find(std::string("\n  velmo ") + cmd), std::string::npos) << cmd;
  EXPECT_NE(plain.out.find("  velmo key list                                     the keys on this computer"),
            std::string::npos);
  for (const Args& a : {Args{"help"}, Args{"-h"}, Args{"--help"}, Args{"help", "me", "more"}}) {
    const Outcome r = runArgs(a);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, plain.out);
    EXPECT_EQ(r.err, "");
  }
  for (const Args& a : {Args{"version"}, Args{"--version"}, Args{"version", "x"}}) {
    const Outcome r = runArgs(a);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "velmo pre-release\n");
  }
}

TEST(Dispatcher, Refusals) {
  struct Case {
    Args args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"key"}, "velmo: key needs init, register, list or revoke\n"},
      {{"key", "rotate"}, "velmo: unknown key command \"rotate\"\n"},
      {{"Sign"}, "velmo: unknown command \"Sign\" (velmo help lists them)\n"},
      {{"claim"}, "velmo: velmo claim <registry/repository> --name <key name>\n"},
      {{"claim", "r.example/app:1.0", "--name", "acme"}, "velmo: claim a repository, like r.example/app (without a tag or digest)\n"},
  };
  for (const auto& c : cases) {
    const Outcome r = runArgs(c.args);
    EXPECT_EQ(r.status, 2) << c.args[0];
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST(Flags, PositionalsAnywhereAndMessages) {
  std::string name;
  bool yes = false;
  auto make = [&] {
    auto fs = std::make_unique<FlagSet>("sign");
    fs->String("name", &name, "", "signing key name");
    fs->Bool("yes", &yes, false, "do not ask");
    return fs;
  };
  {
    auto fs = make();
    auto a = parse(*fs, {"img:1", "--name", "acme"});
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, Args{"img:1"});
    EXPECT_EQ(name, "acme");
  }
  {
    auto fs = make();
    auto a = parse(*fs, {"-name=x", "a", "-yes", "b", "--", "-x", "-", "c"});
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, (Args{"a", "b", "-x", "-", "c"}));
    EXPECT_EQ(name, "x");
    EXPECT_TRUE(yes);
  }
  struct Case {
    Args args;
    std::string msg;
  };
  for (const Case& c : std::vector<Case>{
           {{"-x"}, "flag provided but not defined: -x"},
           {{"--name"}, "flag needs an argument: -name"},
           {{"-yes=maybe"}, "invalid boolean value \"maybe\" for -yes: parse error"},
           {{"---name"}, "bad flag syntax: ---name"},
           {{"-=x"}, "bad flag syntax: -=x"},
           {{"-h"}, "flag: help requested"},
           {{"a", "--help"}, "flag: help requested"},
       }) {
    auto fs = make();
    auto r = parse(*fs, c.args);
    ASSERT_FALSE(r) << c.msg;
    EXPECT_EQ(r.error().msg, c.msg);
    EXPECT_EQ(r.error().exitCode, 2);
  }
}

TEST(Output, CommaAndShortForms) {
  EXPECT_EQ(comma(uint64_t{0}), "0");
  EXPECT_EQ(comma(uint64_t{100}), "100");
  EXPECT_EQ(comma(uint64_t{999}), "999");
  EXPECT_EQ(comma(uint64_t{1000}), "1,000");
  EXPECT_EQ(comma(uint64_t{100000}), "100,000");
  EXPECT_EQ(comma(uint64_t{1234567}), "1,234,567");
  EXPECT_EQ(comma(UINT64_MAX), "18,446,744,073,709,551,615");
  const std::string d = "sha256:" + std::string(60, 'a') + "1234";
  EXPECT_EQ(shortDigest(d), "sha256:aaaa...1234");
  EXPECT_EQ(shortDigest("sha256:short"), "sha256:short");
  EXPECT_EQ(shortID("k_root_abcdefghijklmnop"), "k_root_abcd...");
  EXPECT_EQ(shortID("k_abcdefgh"), "k_abcd...");
  EXPECT_EQ(shortID("k_abcd"), "k_abcd");
}

class Env : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("velmo-cli-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    ::setenv("VELMO_HOME", (dir_ / "home" / "nested").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("VELMO_HOME");
    ::unsetenv("VELMO_SERVER");
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
};

TEST_F(Env, ServerAddressRules) {
  struct Case {
    const char* value;
    const char* base;  // null: refused with msg
    const char* msg;
  };
  for (const Case& c : std::vector<Case>{
           {"https://log.example.org///", "https://log.example.org", nullptr},
           {"http://127.0.0.1:7400/", "http://127.0.0.1:7400", nullptr},
           {"http://localhost:7400", "http://localhost:7400", nullptr},
           {"http://localhost", "http://localhost", nullptr},
           {"http://example.org", nullptr, "VELMO_SERVER must be an https:// address"},
           {"http://localhost.example.org", nullptr, "VELMO_SERVER must be an https:// address"},
           {"ftp://x", nullptr, "VELMO_SERVER must be an https:// address"},
           {"", nullptr, "set VELMO_SERVER to the log's address, like https://<site>"},
           {"///", nullptr, "set VELMO_SERVER to the log's address, like https://<site>"},
       }) {
    ::setenv("VELMO_SERVER", c.value, 1);
    std::ostringstream o, e;
    Cli cli(o, e);
    auto r = cli.client();
    if (c.base) {
      ASSERT_TRUE(r) << c.value;
      EXPECT_EQ((*r)->base(), c.base);
      EXPECT_EQ(*cli.client(), *r);  // built once
    } else {
      ASSERT_FALSE(r) << c.value;
      EXPECT_EQ(r.error().msg, c.msg);
      EXPECT_EQ(r.error().exitCode, 2);
    }
  }
}

TEST_F(Env, StateFileLifecycle) {
  auto st = loadState();
  ASSERT_TRUE(st) << st.error().msg;
  EXPECT_TRUE(st->Logs.empty());
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "home" / "nested"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "home" / "nested" / "state"));
  struct stat sb {};
  ASSERT_EQ(::stat((dir_ / "home" / "nested").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0700u);

  LogState b;
  b.LogKey = {"velmo.log/v1", "k_b", "velmo.log", "ED", "ML"};
  b.hasSeen = true;
  b.Seen["docker.io/library/a:1"] = 7;
  LogState a;
  a.hasSeen = true;
  st->Logs["https://b.example"] = b;
  st->Logs["https://a.example"] = a;
  ASSERT_TRUE(st->save());
  const std::string path = (dir_ / "home" / "nested" / "state").string();
  auto text = readFile(path);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\n  \"logs\": {\n    \"https://a.example\": {\n      \"log_key\": {\n        \"origin\": \"\",\n"
            "        \"key_id\": \"\",\n        \"note_name\": \"\",\n        \"ed25519\": \"\",\n"
            "        \"mldsa65\": \"\"\n      },\n      \"seen\": {}\n    },\n    \"https://b.example\": {\n"
            "      \"log_key\": {\n        \"origin\": \"velmo.log/v1\",\n        \"key_id\": \"k_b\",\n"
            "        \"note_name\": \"velmo.log\",\n        \"ed25519\": \"ED\",\n        \"mldsa65\": \"ML\"\n"
            "      },\n      \"seen\": {\n        \"docker.io/library/a:1\": 7\n      }\n    }\n  }\n}");
  ASSERT_EQ(::stat(path.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  auto back = loadState();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Logs.at("https://b.example").Seen.at("docker.io/library/a:1"), 7u);
  EXPECT_EQ(back->Logs.at("https://b.example").LogKey.KeyID, "k_b");
}

TEST_F(Env, StateFileVariants) {
  ASSERT_TRUE(statePath());
  const std::string path = (dir_ / "home" / "nested" / "state").string();
  struct Case {
    std::string text;
    bool ok;
    size_t logs;
  };
  for (const Case& c : std::vector<Case>{
           {"{}", true, 0},
           {R"({"logs":null})", true, 0},
           {R"({"logs":{"https://x":{"log_key":{"KEY_ID":"k"},"seen":null}},"extra":[1]})", true, 1},
           {"not json", false, 0},
           {R"({"logs":{"https://x":{"seen":{"a":-1}}}})", false, 0},
       }) {
    ASSERT_TRUE(writeFile0600(path, c.text));
    auto st = loadState();
    if (c.ok) {
      ASSERT_TRUE(st) << c.text << ": " << st.error().msg;
      EXPECT_EQ(st->Logs.size(), c.logs);
    } else {
      ASSERT_FALSE(st) << c.text;
      EXPECT_TRUE(st.error().msg.starts_with(path + " is damaged: ")) << st.error().msg;
      // The damaged file is left as it was.
      EXPECT_EQ(*readFile(path), c.text);
    }
  }
  // Unknown members are dropped at the next save; a "seen" that was null stays null.
  ASSERT_TRUE(writeFile0600(path, R"({"logs":{"https://x":{"log_key":{"key_id":"k"},"seen":null}},"extra":1})"));
  auto st = loadState();
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->save());
  auto text = readFile(path);
  EXPECT_EQ(text->find("extra"), std::string::npos);
  EXPECT_NE(text->find("\"seen\": null"), std::string::npos);
}


// Runs that share one home save their changes one after the other: each save re-reads the file
// under the lock and adds to it, so no run's number is lost and the file always reads back.
TEST_F(Env, ConcurrentSavesKeepEveryChange) {
  const std::string log = "https://log.example";
  {
    State st;
    st.Logs[log].LogKey = {"velmo.log/v1", "k_log", "velmo.log", "ED", "ML"};
    st.Logs[log].hasSeen = true;
    ASSERT_TRUE(st.save());
  }
  constexpr int kRuns = 3, kSaves = 40;
  std::vector<pid_t> kids;
  for (int r = 0; r < kRuns; ++r) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int bad = 0;
      for (int i = 1; i <= kSaves; ++i) {
        auto st = loadState();
        if (!st) {
          bad = 1;
          break;
        }
        st->Logs[log].Seen["r/app:run" + std::to_string(r)] = static_cast<uint64_t>(i);
        // A lower number for a tag every run raises: the highest one stays.
        st->Logs[log].Seen["r/app:shared"] = static_cast<uint64_t>(kSaves * r + i);
        if (!st->save()) bad = 1;
      }
      ::_exit(bad);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto st = loadState();
  ASSERT_TRUE(st) << st.error().msg;
  const LogState& ls = st->Logs.at(log);
  for (int r = 0; r < kRuns; ++r) EXPECT_EQ(ls.Seen.at("r/app:run" + std::to_string(r)), uint64_t{kSaves}) << r;
  EXPECT_EQ(ls.Seen.at("r/app:shared"), uint64_t{kSaves * kRuns});
  EXPECT_EQ(ls.LogKey.KeyID, "k_log");
  // Nothing but the state and its lock file is left behind.
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_ / "home" / "nested")) {
    ++files;
    EXPECT_TRUE(e.path().filename() == "state" || e.path().filename() == "state.lock") << e.path();
  }
  EXPECT_EQ(files, 2u);
  struct stat sb {};
  ASSERT_EQ(::stat((dir_ / "home" / "nested" / "state.lock").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
}

// A save never replaces what another run pinned meanwhile, and never lowers a number.
TEST_F(Env, SaveAppliesThisRunsChangeToTheFileAsItIsNow) {
  const std::string log = "https://log.example";
  auto mine = loadState();  // read before the other run saved
  ASSERT_TRUE(mine);
  {
    State other;
    other.Logs[log].LogKey = {"velmo.log/v1", "k_other", "velmo.log", "ED2", "ML2"};
    other.Logs[log].hasSeen = true;
    other.Logs[log].Seen["r/app:1"] = 9;
    other.Logs["https://second.example"].hasSeen = true;
    ASSERT_TRUE(other.save());
  }
  // The same key material: this run's lower number leaves the 9, its new tag is added.
  State same = *mine;
  same.Logs[log].LogKey = {"velmo.log/v1", "k_other", "velmo.log", "ED2", "ML2"};
  same.Logs[log].Seen["r/app:1"] = 4;
  same.Logs[log].Seen["r/app:2"] = 1;
  ASSERT_TRUE(same.save());
  EXPECT_EQ(same.Logs.at(log).Seen.at("r/app:1"), 9u);  // the record now holds the merged state
  EXPECT_EQ(same.Logs.count("https://second.example"), 1u);

  // Another key pinned meanwhile: refused as a changed key, and the file keeps the first pin.
  State changed = *mine;
  changed.Logs[log].LogKey = {"velmo.log/v1", "k_mine", "velmo.log", "ED1", "ML1"};
  auto r = changed.save();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().exitCode, 1);
  EXPECT_EQ(r.error().msg, "the log key changed: pinned k_other, the log now shows k_mine");
  auto back = loadState();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Logs.at(log).LogKey.KeyID, "k_other");
  EXPECT_EQ(back->Logs.at(log).Seen.at("r/app:1"), 9u);
  EXPECT_EQ(back->Logs.at(log).Seen.at("r/app:2"), 1u);

  // A file damaged since this run read it is left alone.
  const std::string path = (dir_ / "home" / "nested" / "state").string();
  ASSERT_TRUE(writeFile0600(path, "{} -"));
  auto damaged = same.save();
  ASSERT_FALSE(damaged);
  EXPECT_TRUE(damaged.error().msg.starts_with(path + " is damaged: ")) << damaged.error().msg;
  EXPECT_EQ(*readFile(path), "{} -");
}

}  // namespace
}  // namespace velmo::cli
