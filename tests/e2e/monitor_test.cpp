// velmo monitor with the real programs: what the log says about a user's keys and repositories,
// run by run, as lines and as JSON, and kept running with --follow until SIGTERM.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "fake_log.h"
#include "harness.h"
#include "json/json.h"
#include "world.h"

namespace e2e {
namespace {

const std::string kDigestA = "sha256:" + std::string(64, 'a');
const std::string kDigestB = "sha256:" + std::string(64, 'b');

// The pid of a running velmo whose arguments include marker.
pid_t findRun(const std::string& marker) {
  DIR* d = ::opendir("/proc");
  if (!d) return -1;
  pid_t found = -1;
  while (const dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f("/proc/" + n + "/cmdline");
    std::string cmd((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (cmd.find("monitor") != std::string::npos && cmd.find(marker) != std::string::npos &&
        cmd.find("velmo") != std::string::npos)
      found = std::stoi(n);
  }
  ::closedir(d);
  return found;
}

template <class F>
void until(F done) {
  while (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

std::vector<std::string> withWord(const Outcome& r, const std::string& word) {
  std::vector<std::string> out;
  for (const std::string& l : r.lines())
    if (l.rfind(word + " ", 0) == 0) out.push_back(l);
  return out;
}

TEST(Monitor, WhatTheLogSaysAboutMyKeysAndRepositories) {
  TempDir dir;
  LogServer log(dir.path());
  const std::string repo = "localhost:1/acme/monitored";
  User me(log.url());
  makeKey(me, "acme");
  User thief(log.url());
  makeKey(thief, "other");
  ok(me, {"sign", repo + ":1.0", "--name", "acme", "--digest", kDigestA});
  // Another root claims a repository under my prefix first.
  ok(thief, {"sign", "localhost:1/acme/claimed:2.0", "--name", "other", "--digest", kDigestB});
  ok(thief, {"sign", "localhost:1/elsewhere/app:1", "--name", "other", "--digest", kDigestB});

  // The first run reads the whole log: my register and tag are mine, the other root's tag under my
  // prefix is not.
  Outcome r = me.velmo({"monitor", "--name", "acme", "--repo", "localhost:1/acme/*"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(withWord(r, "ours").size(), 2u) << r.out;
  ASSERT_EQ(withWord(r, "foreign").size(), 1u) << r.out;
  EXPECT_NE(withWord(r, "foreign")[0].find("localhost:1/acme/claimed:2.0"), std::string::npos);
  EXPECT_NE(withWord(r, "foreign")[0].find(thief.keyID("other")), std::string::npos);
  EXPECT_EQ(r.lines().back(), "..  monitor    " + grouped(log.treeSize()) +
                                  " entries read; ours 2, foreign 1, revoked 0, moved 0, fork 0; checkpoint " +
                                  grouped(log.treeSize()));

  // The next run reports only what is new: nothing.
  r = me.velmo({"monitor", "--name", "acme"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.lines().size(), 1u) << r.out;

  // A revocation of my key, as JSON lines; --since reads from an index again.
  ok(me, {"key", "revoke", me.keyID("acme"), "--name", "acme", "--yes"});
  r = me.velmo({"monitor", "--name", "acme", "--since", "0", "--output", "json"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  std::map<std::string, int> words;
  for (const std::string& l : r.lines()) {
    auto v = velmo::json::Parse(l);
    ASSERT_TRUE(v) << l;
    std::string word;
    if (velmo::json::Get(*v, "finding", word)) words[word]++;
  }
  EXPECT_EQ(words["ours"], 2);
  EXPECT_EQ(words["revoked"], 1);
  EXPECT_NE(r.lines().back().find("\"summary\":true"), std::string::npos) << r.out;

  // --follow picks up an entry made while it runs, and SIGTERM ends it.
  Outcome followed;
  std::thread run([&] {
    followed = me.velmo({"monitor", "--name", "acme", "--repo", "localhost:1/acme/followed", "--follow", "--interval", "1s"});
  });
  pid_t pid = -1;
  for (int i = 0; i < 100 && pid < 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pid = findRun("localhost:1/acme/followed");
  }
  ASSERT_GT(pid, 0);
  User other(log.url());
  copyKeys(thief, other);
  ok(other, {"sign", "localhost:1/acme/followed:1", "--name", "other", "--digest", kDigestA});
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  ::kill(pid, SIGTERM);
  run.join();
  EXPECT_EQ(followed.status, 1) << followed.out << followed.err;
  ASSERT_EQ(withWord(followed, "foreign").size(), 1u) << followed.out;
  EXPECT_NE(withWord(followed, "foreign")[0].find("localhost:1/acme/followed:1"), std::string::npos);

  // Usage.
  r = me.velmo({"monitor"});
  EXPECT_EQ(r.status, 2);
}

// A witness record that agrees with the tag's newest statement is labelled as that statement is:
// ours for the watcher's own tag, foreign for a tag another root signed under the watched prefix.
TEST(Monitor, WitnessRecordsFollowTheirStatement) {
  World& w = world();
  TempDir dir;
  LogServer log(dir.path(), {"--witness", "--witness-allow", "127.0.0.1"});
  User me(log.url());
  makeKey(me, "acme");
  User other(log.url());
  makeKey(other, "other");
  const std::string repo = repoOf(w.registry->host());
  const std::string path = repo.substr(repo.find('/') + 1);
  w.registry->push(path, "1.0", "mine");
  w.registry->push(path + "-theirs", "1.0", "theirs");
  ok(me, {"sign", repo + ":1.0", "--name", "acme"});
  ok(other, {"sign", repo + "-theirs:1.0", "--name", "other"});

  const Outcome r = me.velmo({"monitor", "--name", "acme", "--repo", repo + "*"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  auto witnesses = [&](const std::string& word) {
    std::vector<std::string> out;
    for (const std::string& l : withWord(r, word))
      if (l.find("  witness  ") != std::string::npos) out.push_back(l);
    return out;
  };
  ASSERT_EQ(witnesses("ours").size(), 1u) << r.out;
  EXPECT_NE(witnesses("ours")[0].find(repo + ":1.0"), std::string::npos) << r.out;
  ASSERT_EQ(witnesses("foreign").size(), 1u) << r.out;
  EXPECT_NE(witnesses("foreign")[0].find(repo + "-theirs:1.0"), std::string::npos) << r.out;
  EXPECT_TRUE(witnesses("moved").empty()) << r.out;
}

// Refusals: each ends with status 2 and its message, and with --output json also with one JSON
// object on standard output that says so. None of them moves the monitor's place.
TEST(Monitor, RefusalsAnswerInTheirFormat) {
  TempDir dir;
  LogServer log(dir.path());
  User me(log.url());
  makeKey(me, "acme");
  const uint64_t size = log.treeSize();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {"repository without a key name", {"--repo", "localhost:1/acme/*"},
       "monitor --repo needs --name <key name>: the keys of that record are the ones whose statements are yours"},
      {"--since past the log's end", {"--name", "acme", "--since", std::to_string(size + 1)},
       "--since " + std::to_string(size + 1) + " is beyond the log's " + grouped(size) + " entries"},
      {"unknown key name", {"--name", "nosuch"}, ""},
      {"bad flag", {"--name", "acme", "--bogus"}, "flag provided but not defined: -bogus"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"monitor"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome r = me.velmo(args);
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, "velmo: " + c.err + "\n");
    }
    EXPECT_EQ(r.out.find('{'), std::string::npos) << r.out;

    args.insert(args.end(), {"--output", "json"});
    r = me.velmo(args);
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    ASSERT_FALSE(r.lines().empty());
    auto v = velmo::json::Parse(r.lines().back());
    ASSERT_TRUE(v) << r.out;
    std::string command, error;
    uint64_t status = 0;
    EXPECT_TRUE(velmo::json::Get(*v, "command", command) && command == "monitor") << r.out;
    EXPECT_TRUE(velmo::json::Get(*v, "exit_status", status) && status == 2) << r.out;
    EXPECT_TRUE(velmo::json::Get(*v, "error", error)) << r.out;
    EXPECT_EQ("velmo: " + error + "\n", r.err);
  }
  // Nothing was saved past the log: the first run that reads it starts at entry 0.
  const Outcome r = me.velmo({"monitor", "--name", "acme"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.lines().back(), "..  monitor    " + grouped(size) + " entries read; ours " + grouped(size) +
                                  ", foreign 0, revoked 0, moved 0, fork 0; checkpoint " + grouped(size));
}

// --follow through a log whose entry pages fail after a submission: each failed round prints a
// line and the next interval tries again; SIGTERM ends the run, which says the log was unread.
TEST(Monitor, FollowKeepsTryingALogThatFails) {
  TempDir dir;
  LogServer log(dir.path());
  User me(log.url());
  makeKey(me, "acme");
  FakeLog flaky(log.url(), Misbehaviour::EntriesFail);
  User watcher(flaky.url());
  copyKeys(me, watcher);
  auto run = watcher.start({"monitor", "--name", "acme", "--follow", "--interval", "1s"});
  until([&] { return run->outSoFar().find("ours ") != std::string::npos; });  // the first round read the log

  User signer(flaky.url());
  copyKeys(me, signer);
  (void)signer.velmo({"sign", "localhost:1/acme/flaky:1", "--name", "acme", "--digest", kDigestA});
  const std::string failed = "!!  monitor    the log could not be read: disk on fire; trying again in 1s";
  auto count = [&] {
    const std::string out = run->outSoFar();
    size_t n = 0;
    for (size_t at = out.find(failed); at != std::string::npos; at = out.find(failed, at + 1)) ++n;
    return n;
  };
  until([&] { return count() >= 2; });
  ::kill(run->pid(), SIGTERM);
  const Outcome r = run->wait();
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_EQ(r.err, "velmo: monitor stopped while the log could not be read: disk on fire\n");
  EXPECT_TRUE(r.lines().back().ends_with(" syncs failed")) << r.out;
}

// With --output json, the pin of the log key on a first run is a JSON line like every other.
TEST(Monitor, TheFirstPinIsAJsonLine) {
  TempDir dir;
  LogServer log(dir.path());
  User me(log.url());
  makeKey(me, "acme");
  User watcher(log.url());
  copyKeys(me, watcher);
  const Outcome r = watcher.velmo({"monitor", "--name", "acme", "--output", "json"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_FALSE(r.lines().empty()) << r.err;
  for (const std::string& l : r.lines()) EXPECT_TRUE(velmo::json::Parse(l)) << l;
  EXPECT_EQ(r.lines().front(),
            "{\"log_key_pinned\":true,\"key_id\":\"" + log.keyID() + "\",\"server\":\"" + log.url() + "\"}");
}

}  // namespace
}  // namespace e2e
