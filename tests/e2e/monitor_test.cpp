// velmo monitor with the real programs: what the log says about a user's keys and repositories,
// run by run, as lines and as JSON, and kept running with --follow until SIGTERM.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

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
    followed = me.velmo({"monitor", "--repo", "localhost:1/acme/followed", "--follow", "--interval", "1s"});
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

}  // namespace
}  // namespace e2e
