// The plugin's verdicts with a stand-in for velmo that answers as told (a verdict, a hang, too
// much output): which requests are judged, what is kept, failing closed and open, and the
// plugin server's request heads.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "../e2e/harness.h"
#include "docker/judge.h"
#include "docker/pluginserver.h"

namespace velmo::docker {
namespace {

// A velmo that logs each run to runs.log and answers by the reference's tag: pass, deny, broken
// (status 2, no verdict), hang, flood.
std::string fakeVelmo(const e2e::TempDir& dir) {
  const std::string path = dir / "velmo";
  e2e::writeFile(path,
                 "#!/bin/sh\n"
                 "echo \"$*\" >> " + dir / "runs.log" + "\n"
                 "case \"$2\" in\n"
                 "  *:pass|*@sha256:*) echo '{\"exit_status\":0,\"verdict\":\"PASS\",\"findings\":[]}'; exit 0;;\n"
                 "  *:deny) echo '{\"exit_status\":1,\"verdict\":\"DENY\",\"findings\":[\"tag points at a different digest\"]}'; exit 1;;\n"
                 "  *:broken) echo '{\"exit_status\":2,\"findings\":[],\"error\":\"the log did not answer\"}'; exit 2;;\n"
                 "  *:hang) exec sleep 300;;\n"
                 "  *:flood) exec yes;;\n"
                 "esac\n"
                 "exit 3\n",
                 0755);
  return path;
}

size_t runs(const e2e::TempDir& dir) {
  if (!e2e::exists(dir / "runs.log")) return 0;
  const std::string s = e2e::readFile(dir / "runs.log");
  return static_cast<size_t>(std::count(s.begin(), s.end(), '\n'));
}

ImageRequest pull(std::string ref) { return {ImageUse::Pull, std::move(ref)}; }
ImageRequest create(std::string ref) { return {ImageUse::Create, std::move(ref)}; }

TEST(Judge, Verdicts) {
  e2e::TempDir dir;
  const std::string policy = dir / "policy.yaml";
  e2e::writeFile(policy, "rules:\n  - match: reg.example/acme/*\n    roots: [k_root_x]\n");
  JudgeOptions o;
  o.policyPath = policy;
  o.velmo = fakeVelmo(dir);
  // Long enough for a shell to start on a loaded machine; the hanging run sleeps far longer.
  o.timeout = std::chrono::seconds(8);
  o.ttl = std::chrono::milliseconds(0);
  const std::string see = " --policy " + policy + ")";
  const struct {
    const char* name;
    ImageRequest req;
    bool others, failOpen;
    bool allow;
    std::string msg;  // the denial's message, or its start when it ends in "*"
    std::string ran;  // the velmo run, "" for none
  } cases[] = {
      {"nothing to judge", {ImageUse::None, ""}, true, false, true, "", ""},
      {"pass", pull("reg.example/acme/app:pass"), true, false, true, "", "verify reg.example/acme/app:pass --policy " +
       policy + " --output json"},
      {"deny", create("reg.example/acme/app:deny"), true, false, false,
       "reg.example/acme/app:deny did not pass velmo verification: tag points at a different digest (run: velmo verify "
       "reg.example/acme/app:deny" + see, "verify reg.example/acme/app:deny"},
      {"digest reference", pull("reg.example/acme/app@sha256:" + std::string(64, 'a')), true, false, true, "",
       "verify reg.example/acme/app@sha256:"},
      {"create without tag is :latest", create("reg.example/acme/app"), true, false, false,
       "reg.example/acme/app:latest could not be verified (velmo ended with status 3)*", "verify reg.example/acme/app:latest"},
      {"no verdict fails closed", pull("reg.example/acme/app:broken"), true, false, false,
       "reg.example/acme/app:broken could not be verified (the log did not answer), and velmo-docker-authz fails "
       "closed (run: velmo verify reg.example/acme/app:broken" + see, "verify reg.example/acme/app:broken"},
      {"no verdict, fail open", pull("reg.example/acme/app:broken"), true, true, true, "", "verify"},
      {"a DENY stays a DENY when failing open", pull("reg.example/acme/app:deny"), true, true, false,
       "reg.example/acme/app:deny did not pass*", "verify"},
      {"hang is cut at the limit", pull("reg.example/acme/app:hang"), true, false, false,
       "reg.example/acme/app:hang could not be verified (no verdict within 8s)*", "verify"},
      {"flood is cut at the cap", pull("reg.example/acme/app:flood"), true, false, false,
       "reg.example/acme/app:flood could not be verified (velmo's output is too large)*", "verify"},
      {"pull of every tag", pull("reg.example/acme/app"), true, false, false,
       "pulling every tag of reg.example/acme/app cannot be verified: pull one tag (docker velmo pull "
       "reg.example/acme/app:<tag>)", ""},
      {"other repository allowed", pull("reg.example/other/app:1"), true, false, true, "", ""},
      {"other repository denied", pull("reg.example/other/app:1"), false, false, false,
       "reg.example/other/app: no rule in " + policy + " matches it, and velmo-docker-authz denies those (--others deny)",
       ""},
      {"image id is an other", create("sha256:" + std::string(64, 'b')), false, false, false,
       "image id sha256:" + std::string(64, 'b') + ": an id names no repository*", ""},
      {"short id is an other", create("0123abcd"), true, false, true, "", ""},
      {"import into an enforced repository", {ImageUse::Import, "reg.example/acme/app:1"}, true, false, false,
       "reg.example/acme/app is verified by velmo, and an imported image cannot be*", ""},
      {"import without a name", {ImageUse::Import, ""}, true, false, true, "", ""},
      {"unreadable reference", pull("Reg.Example/ACME/app:1"), true, false, false,
       "\"Reg.Example/ACME/app:1\" is not an image reference velmo can read*", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JudgeOptions oc = o;
    oc.othersAllowed = c.others;
    oc.failOpen = c.failOpen;
    Judge j(oc);
    const size_t before = runs(dir);
    const Verdict v = j.judge(c.req);
    EXPECT_EQ(v.allow, c.allow) << v.msg;
    if (c.msg.ends_with("*")) {
      EXPECT_TRUE(v.msg.starts_with(c.msg.substr(0, c.msg.size() - 1))) << v.msg;
    } else {
      EXPECT_EQ(v.msg, c.msg);
    }
    EXPECT_EQ(runs(dir), before + (c.ran.empty() ? 0 : 1));
    if (!c.ran.empty()) {
      const std::string log = e2e::readFile(dir / "runs.log");
      EXPECT_NE(log.rfind(c.ran), std::string::npos) << log;
    }
  }
}

TEST(Judge, KeepsVerdictsButNotFailures) {
  e2e::TempDir dir;
  const std::string policy = dir / "policy.yaml";
  e2e::writeFile(policy, "rules:\n  - match: reg.example/acme/*\n    roots: [k_root_x]\n");
  JudgeOptions o;
  o.policyPath = policy;
  o.velmo = fakeVelmo(dir);
  o.ttl = std::chrono::minutes(5);
  Judge j(o);
  for (int i = 0; i < 3; i++) {
    EXPECT_TRUE(j.judge(pull("reg.example/acme/app:pass")).allow);
    EXPECT_FALSE(j.judge(create("reg.example/acme/app:deny")).allow);
    EXPECT_FALSE(j.judge(pull("reg.example/acme/app:broken")).allow);
  }
  // One run each for PASS and DENY; every request that got no verdict ran again.
  EXPECT_EQ(runs(dir), 2u + 3u);
  // A policy that no longer loads denies, kept verdicts or not.
  ::unlink(policy.c_str());
  const Verdict v = j.judge(pull("reg.example/acme/app:pass"));
  EXPECT_FALSE(v.allow);
  EXPECT_TRUE(v.msg.starts_with("reg.example/acme/app:pass could not be judged (policy " + policy + ": ")) << v.msg;
}

TEST(PluginServer, RequestHeads) {
  const struct {
    const char* name;
    std::string head;
    int status;  // 0: accepted
    size_t length;
  } cases[] = {
      {"plain", "POST /AuthZPlugin.AuthZReq HTTP/1.1\r\nHost: plugin\r\nContent-Length: 12", 0, 12},
      {"no body", "POST /Plugin.Activate HTTP/1.1\r\nHost: plugin", 0, 0},
      {"same length twice", "POST / HTTP/1.1\r\nContent-Length: 3\r\ncontent-length: 3", 0, 3},
      {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4", 400, 0},
      {"length not a number", "POST / HTTP/1.1\r\nContent-Length: 3x", 400, 0},
      {"negative length", "POST / HTTP/1.1\r\nContent-Length: -1", 400, 0},
      {"too large", "POST / HTTP/1.1\r\nContent-Length: 8388609", 413, 0},
      {"chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked", 411, 0},
      {"bad request line", "POST /\r\n", 400, 0},
      {"not http", "POST / SPDY/3", 400, 0},
      {"header without colon", "POST / HTTP/1.1\r\nHost plugin", 400, 0},
  };
  for (const auto& c : cases) {
    auto h = ParseRequestHead(c.head, kMaxAuthZBody);
    if (c.status == 0) {
      ASSERT_TRUE(h) << c.name << ": " << h.error().msg;
      EXPECT_EQ(h->contentLength, c.length) << c.name;
    } else {
      ASSERT_FALSE(h) << c.name;
      EXPECT_EQ(h.error().httpStatus, c.status) << c.name;
    }
  }
}

TEST(PluginServer, ListensOnlyWhereNoOtherFileIs) {
  e2e::TempDir dir;
  e2e::writeFile(dir / "file", "keep me");
  auto refused = ListenUnix(dir / "file");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().msg, "listen on " + dir / "file" + ": a file that is not a socket is in the way");
  EXPECT_EQ(e2e::readFile(dir / "file"), "keep me");
  auto fd = ListenUnix(dir / "s.sock");
  ASSERT_TRUE(fd) << fd.error().msg;
  struct stat st {};
  ASSERT_EQ(::stat((dir / "s.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::close(*fd);
  // A socket left by an earlier run is replaced.
  auto again = ListenUnix(dir / "s.sock");
  ASSERT_TRUE(again) << again.error().msg;
  ::close(*again);
}

// One slow call does not hold up the next: the handler of the first call waits until a second is
// inside too (the wait's limit is far beyond what two calls take on a loaded machine).
TEST(PluginServer, AnswersCallsAtTheSameTime) {
  e2e::TempDir dir;
  auto fd = ListenUnix(dir / "s.sock");
  ASSERT_TRUE(fd) << fd.error().msg;
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  std::atomic<bool> stop{false};
  std::thread server([&] {
    Serve(*fd, [&](const RequestHead&, const std::string&) -> Reply {
      std::unique_lock lock(mu);
      ++inside;
      cv.notify_all();
      const bool both = cv.wait_for(lock, std::chrono::seconds(60), [&] { return inside >= 2; });
      return {200, both ? "both" : "alone"};
    }, stop);
  });
  auto call = [&] {
    const int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string path = dir / "s.sock";
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    std::string got;
    if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      const std::string req = "POST /AuthZPlugin.AuthZReq HTTP/1.1\r\nHost: plugin\r\nContent-Length: 0\r\n\r\n";
      if (::write(c, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
        char buf[4096];
        for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
      }
    }
    ::close(c);
    return got;
  };
  std::string first, second;
  std::thread a([&] { first = call(); });
  std::thread b([&] { second = call(); });
  a.join();
  b.join();
  stop = true;
  server.join();
  ::close(*fd);
  EXPECT_TRUE(first.ends_with("both")) << first;
  EXPECT_TRUE(second.ends_with("both")) << second;
}

}  // namespace
}  // namespace velmo::docker
