// Runs that share one home and one log: a slow log holds up only the run that talks to it, and a
// run that waits for another's lock on the local copy says whom it waits for.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "fake_log.h"
#include "harness.h"
#include "world.h"

namespace e2e {
namespace {

const std::string kDigest = "sha256:" + std::string(64, 'c');
const std::string kWaiting = "waiting for another velmo run on this computer";

// Waits (without a time limit of its own: the suite's timeout ends a hung test) until done().
template <class F>
void until(F done) {
  while (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// A log that drips its checkpoint at 2 KB/s keeps its own run busy, but that run holds nothing:
// a run on the same home against the honest address goes through at once, without waiting.
TEST(Waiting, ASlowLogHoldsUpOnlyItsOwnRun) {
  TempDir dir;
  LogServer log(dir.path());
  User me(log.url());
  makeKey(me, "acme");
  const std::string ref = "localhost:1/acme/slow:1.0";
  ok(me, {"sign", ref, "--name", "acme", "--digest", kDigest});
  ok(me, {"verify", ref, "--digest", kDigest});  // the copy exists

  FakeLog drip(log.url(), Misbehaviour::DripsCheckpoint);
  User slowUser(drip.url());
  slowUser.env["VELMO_HOME"] = me.home();
  auto slow = slowUser.start({"verify", ref, "--digest", kDigest});
  until([&] { return drip.stalled(); });

  const Outcome r = me.velmo({"verify", ref, "--digest", kDigest});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err.find(kWaiting), std::string::npos) << r.err;
  EXPECT_TRUE(r.lines().back().starts_with("PASS")) << r.out;
  const Outcome s = me.velmo({"log"});
  EXPECT_EQ(s.status, 0) << s.err;
  EXPECT_EQ(s.err.find(kWaiting), std::string::npos) << s.err;
}

// A run that holds the copy's lock while a log stalls its entry pages: another verify on the
// same home says that it waits and for which run, and goes on once that run is gone.
TEST(Waiting, ARunWaitingForTheCopySaysForWhom) {
  TempDir dir;
  LogServer log(dir.path());
  User me(log.url());
  makeKey(me, "acme");
  const std::string ref = "localhost:1/acme/waited:1.0";
  ok(me, {"sign", ref, "--name", "acme", "--digest", kDigest});
  ok(me, {"sign", "localhost:1/acme/waited:2.0", "--name", "acme", "--digest", kDigest});
  ASSERT_GE(log.treeSize(), 3u);  // the third page request is held

  User reader(log.url());
  FakeLog stall(log.url(), Misbehaviour::StallsEntries);
  User holderUser(stall.url());
  holderUser.env["VELMO_HOME"] = reader.home();
  auto holder = holderUser.start({"verify", ref, "--digest", kDigest});
  until([&] { return stall.stalled(); });  // the holder is inside its sync, under the lock

  auto waiter = reader.start({"verify", ref, "--digest", kDigest});
  const std::string want = kWaiting + " (pid " + std::to_string(holder->pid()) + ")\n";
  until([&] { return waiter->errSoFar().find(want) != std::string::npos; });
  ::kill(holder->pid(), SIGKILL);
  holder->wait();

  const Outcome r = waiter->wait();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, want);
  EXPECT_TRUE(r.lines().back().starts_with("PASS")) << r.out;
}

}  // namespace
}  // namespace e2e
