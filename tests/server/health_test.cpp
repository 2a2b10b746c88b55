// GET /healthz: healthy while the newest checkpoint is young, 503 with the reason once it is not.
#include <gtest/gtest.h>

#include <atomic>

#include "fixture.h"

namespace velmo::server::testing {
namespace {

TEST(Health, FollowsTheNewestCheckpointsAge) {
  std::atomic<int64_t> now{1765870000};
  Server s(Server::Config{"", 0, [&now] { return now.load(); }});
  auto api = s.client();

  auto empty = api.get("/healthz");
  ASSERT_TRUE(empty) << empty.error().msg;
  EXPECT_EQ(json::Write(*empty), R"({"status":"ok","tree_size":0})");

  RegisterAll(api, Alice());
  now += 600;
  auto young = api.get("/healthz");
  ASSERT_TRUE(young) << young.error().msg;
  EXPECT_EQ(json::Write(*young), R"({"status":"ok","tree_size":2,"checkpoint_age_seconds":600})");

  now += 1;
  auto old = api.get("/healthz");
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().httpStatus, 503);
  EXPECT_EQ(old.error().apiCode, "unavailable");
  EXPECT_EQ(old.error().msg, "the newest checkpoint is 601 s old (limit 600 s)");

  // Another method on the path is refused as on every other path.
  EXPECT_EQ(api.post("/healthz", "{}").error().httpStatus, 405);
}

}  // namespace
}  // namespace velmo::server::testing
