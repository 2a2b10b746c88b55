// The submission limits on their own: token buckets on a clock the test moves, the bound on
// their tables, what an address counts as, and the disk floor.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "server/log/limits.h"

namespace velmo::server::testing {
namespace {

using Clock = TokenBuckets::Clock;
using std::chrono::milliseconds;

// One step of a bucket's life: at t ms, a Take gives nothing (allowed) or the seconds to wait.
struct Step {
  int64_t ms;
  std::optional<int64_t> wait;
};

TEST(TokenBuckets, TakeRefillAndWait) {
  struct Case {
    const char* name;
    double rate, burst;
    std::vector<Step> steps;
  } cases[] = {
      {"a full bucket gives its burst at once, then says when the next token is there",
       2, 3, {{0, {}}, {0, {}}, {0, {}}, {0, 1}, {0, 1}}},
      {"half a second at 2 a second refills one token", 2, 1, {{0, {}}, {0, 1}, {500, {}}, {500, 1}}},
      {"refill stops at the burst", 10, 2, {{0, {}}, {0, {}}, {60000, {}}, {60000, {}}, {60000, 1}}},
      {"a slow rate gives the whole seconds to wait, rounded up", 0.25, 1, {{0, {}}, {0, 4}, {1000, 3}, {2000, 2}, {4000, {}}}},
      {"a refused take costs nothing", 1, 1, {{0, {}}, {0, 1}, {0, 1}, {0, 1}, {1000, {}}}},
      {"a burst below one still lets one through", 1, 0, {{0, {}}, {0, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TokenBuckets b(c.rate, c.burst, 16);
    const Clock::time_point t0 = Clock::now();
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      EXPECT_EQ(b.Take("k", t0 + milliseconds(c.steps[i].ms)), c.steps[i].wait);
    }
  }
}

TEST(TokenBuckets, RateZeroNeverRefusesAndKeepsNothing) {
  TokenBuckets b(0, 1, 16);
  const Clock::time_point t0 = Clock::now();
  for (int i = 0; i < 100; ++i) EXPECT_EQ(b.Take("k" + std::to_string(i), t0), std::nullopt);
  EXPECT_EQ(b.size(), 0u);
}

TEST(TokenBuckets, KeysHaveBucketsOfTheirOwn) {
  TokenBuckets b(1, 1, 16);
  const Clock::time_point t0 = Clock::now();
  EXPECT_EQ(b.Take("a", t0), std::nullopt);
  EXPECT_EQ(b.Take("a", t0), 1);
  EXPECT_EQ(b.Take("b", t0), std::nullopt);
}

// An attacker with many addresses must not grow the table without bound; the key evicted is the
// one used least recently, so an active client keeps its (empty) bucket.
TEST(TokenBuckets, TheTableIsBoundedAndDropsTheLeastRecentlyUsed) {
  TokenBuckets b(0.001, 1, 4);
  const Clock::time_point t0 = Clock::now();
  EXPECT_EQ(b.Take("busy", t0), std::nullopt);
  for (int i = 0; i < 1000; ++i) {
    EXPECT_EQ(b.Take("attacker" + std::to_string(i), t0), std::nullopt);
    EXPECT_LE(b.size(), 4u);
    // The busy client comes back often enough to stay in the table, with its bucket still empty.
    if (i % 2 == 0) {
      EXPECT_TRUE(b.Take("busy", t0).has_value()) << i;
    }
  }
  EXPECT_EQ(b.size(), 4u);
}

TEST(AddressKey, CountsIPv6ByItsSlash64) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"192.0.2.1", "192.0.2.1", true},
      {"192.0.2.1", "192.0.2.2", false},
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff::9", true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"::ffff:192.0.2.1", "192.0.2.1", true},
      {"not an address", "not an address", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(AddressKey(c.a) == AddressKey(c.b), c.same);
  }
}

TEST(Limits, RefusalsAre429WithRetryAfterOr503ForTheDisk) {
  LimitOptions o;
  o.addressRate = 1;
  o.addressBurst = 1;
  o.rootRate = 0.5;
  o.rootBurst = 1;
  Limits l(o);
  const Clock::time_point t0 = Clock::now();
  ASSERT_TRUE(l.Address("192.0.2.1", t0));
  auto a = l.Address("192.0.2.1", t0);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().httpStatus, 429);
  EXPECT_EQ(a.error().apiCode, "rate_limited");
  EXPECT_EQ(a.error().retryAfter, 1);
  EXPECT_EQ(a.error().msg, "too many submissions from this address; try again in 1 s");
  EXPECT_TRUE(l.Address("", t0)) << "a submission of the server itself has no address to limit";

  ASSERT_TRUE(l.Root("k_root_x", t0));
  auto r = l.Root("k_root_x", t0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().retryAfter, 2);
  EXPECT_EQ(r.error().msg, "too many submissions under root k_root_x; try again in 2 s");

  EXPECT_TRUE(l.Disk());
  EXPECT_EQ(l.DiskReason(), std::nullopt);

  LimitOptions full;
  full.diskPath = "/";
  full.minFreeDiskBytes = uint64_t{1} << 62;  // more than any disk has free
  Limits f(full);
  auto d = f.Disk();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().httpStatus, 503);
  EXPECT_EQ(d.error().apiCode, "unavailable");
  ASSERT_TRUE(f.DiskReason().has_value());
  EXPECT_NE(f.DiskReason()->find("below its floor of"), std::string::npos) << *f.DiskReason();

  LimitOptions room;
  room.diskPath = "/";
  room.minFreeDiskBytes = 1;
  EXPECT_TRUE(Limits(room).Disk());
}

}  // namespace
}  // namespace velmo::server::testing
