// velmo-docker-authz: a Docker authorization plugin. The daemon asks it before every API request;
// pulls and container creations of images in repositories that the policy file's rules match are
// allowed only when `velmo verify` passes, everything else is allowed.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <iostream>
#include <string>
#include <vector>

#include "base/config.h"
#include "cli/cli.h"
#include "docker/authz.h"
#include "docker/judge.h"
#include "docker/pluginserver.h"
#include "policy/policy.h"

// POSIX leaves this declaration to the program; run copies the null-terminated list for velmo's
// runs.
extern char** environ;

namespace {

using namespace velmo;

// Set by the signal handler and read by Serve, which looks at it between its waits of up to 500
// ms.
std::atomic<bool> stopping{false};
// A signal handler may do very little beyond setting a flag; closing the socket and removing its
// path wait until Serve returns.
void onSignal(int) { stopping.store(true); }

constexpr const char* kUsage =
    "velmo-docker-authz: a Docker authorization plugin that lets the daemon pull and create only images\n"
    "that pass velmo verify.\n"
    "\n"
    "  velmo-docker-authz [--socket /run/docker/plugins/velmo.sock] [--policy /etc/velmo/velmo-policy.yaml]\n"
    "                     [--others allow|deny] [--fail-open] [--timeout 10s] [--cache-ttl 60s]\n"
    "                     [--velmo /usr/bin/velmo] [--home DIR] [--server URL]\n"
    "\n"
    "Enable it in /etc/docker/daemon.json: {\"authorization-plugins\": [\"velmo\"]}\n";

// The velmo program beside this one, else /usr/bin/velmo.
std::string defaultVelmo() {
  char buf[PATH_MAX];
  // readlink adds no closing null, so the string is built from the returned length. For
  // /opt/bin/velmo-docker-authz the path tried is /opt/bin/velmo; rfind + 1 keeps the slash.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) {
    std::string self(buf, static_cast<size_t>(n));
    const std::string beside = self.substr(0, self.rfind('/') + 1) + "velmo";
    if (::access(beside.c_str(), X_OK) == 0) return beside;
  }
  return "/usr/bin/velmo";
}

// Zero passes here because a cache-ttl of 0s means nothing is kept; run refuses it for the
// timeout. The cast cuts toward zero, so a length under one millisecond would also end as 0.
Result<std::chrono::milliseconds> duration(const std::string& flag, const std::string& text) {
  auto d = policy::ParseDuration(text);
  if (!d || d->count() < 0) return cli::fail("--" + flag + ": not a duration: " + text);
  return std::chrono::duration_cast<std::chrono::milliseconds>(*d);
}

// The flags and the policy are checked before ListenUnix is called, so a start that fails on them
// leaves a socket already at that path untouched.
Status run(const std::vector<std::string>& args) {
  std::string socket, policyPath, others, timeout, ttl, velmoPath, home, server;
  bool failOpen = false, help = false, version = false;
  cli::FlagSet fs("velmo-docker-authz");
  fs.String("socket", &socket, "/run/docker/plugins/velmo.sock", "the plugin's socket");
  fs.String("policy", &policyPath, "/etc/velmo/velmo-policy.yaml", "the policy file; its rules say which repositories are enforced");
  fs.String("others", &others, "allow", "allow or deny images of repositories no rule matches, and image ids");
  fs.Bool("fail-open", &failOpen, false, "allow when velmo gives no verdict (default: deny)");
  fs.String("timeout", &timeout, "10s", "time limit of one verification");
  fs.String("cache-ttl", &ttl, "60s", "how long a PASS or DENY is kept (0s: not kept)");
  fs.String("velmo", &velmoPath, "", "the velmo program (default: beside this one, else /usr/bin/velmo)");
  fs.String("home", &home, "", "VELMO_HOME of the verifications");
  fs.String("server", &server, "", "VELMO_SERVER of the verifications");
  fs.Bool("help", &help, false, "this text");
  fs.Bool("version", &version, false, "the version");
  VASSIGN(cli::Args pos, cli::parse(fs, args));
  // Answered before the values are checked, so --help works beside a wrong --others.
  if (help) {
    std::cout << kUsage;
    return {};
  }
  if (version) {
    std::cout << "velmo-docker-authz " << config::kVersion << "\n";
    return {};
  }
  if (!pos.empty()) return cli::fail("unexpected argument " + pos[0]);
  if (others != "allow" && others != "deny") return cli::fail("--others takes allow or deny");

  docker::JudgeOptions o;
  o.policyPath = policyPath;
  o.velmo = velmoPath.empty() ? defaultVelmo() : velmoPath;
  o.othersAllowed = others == "allow";
  o.failOpen = failOpen;
  VASSIGN(o.timeout, duration("timeout", timeout));
  VASSIGN(o.ttl, duration("cache-ttl", ttl));
  if (o.timeout.count() <= 0) return cli::fail("--timeout must be more than 0s");
  // A policy that does not load is found now, not at the first pull.
  if (auto f = policy::Load(policyPath); !f) return cli::fail("policy " + policyPath + ": " + f.error().msg);
  // Set before environ is copied, since the copy in o.env is what the runs see; without the flags,
  // inherited values stay.
  if (!home.empty()) ::setenv("VELMO_HOME", home.c_str(), 1);
  if (!server.empty()) ::setenv("VELMO_SERVER", server.c_str(), 1);
  for (char** e = environ; *e; ++e) o.env.emplace_back(*e);
  docker::Judge judge(std::move(o));

  // The handlers are in place before the socket exists, so from then on SIGTERM and SIGINT lead to
  // Serve returning and the socket file being removed.
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  VASSIGN(int fd, docker::ListenUnix(socket));
  std::cerr << "velmo-docker-authz listening on " << socket << " (policy " << policyPath << ", others "
            << others << ", " << (failOpen ? "fails open" : "fails closed") << ")" << std::endl;
  if (failOpen)
    std::cerr << "velmo-docker-authz: --fail-open: images that cannot be verified are allowed" << std::endl;

  // The handler runs on several threads at once and borrows judge by reference; that holds because
  // Serve returns only after its last call has ended.
  docker::Serve(
      fd,
      [&](const docker::RequestHead& head, const std::string& body) -> docker::Reply {
        if (head.method != "POST") return {405, docker::Answer(false, "", "POST only")};
        if (head.target == "/Plugin.Activate") return {200, docker::ActivateAnswer()};
        // The daemon also asks about its responses; those pass unread, since the decision fell on
        // the request.
        if (head.target == "/AuthZPlugin.AuthZRes") return {200, docker::Answer(true)};
        if (head.target != "/AuthZPlugin.AuthZReq") return {404, docker::Answer(false, "", "no such call")};
        const docker::Verdict v = judge.judgeBody(body);
        // One write per line: calls are answered on several threads.
        if (!v.reason.empty()) std::cerr << (std::string(v.allow ? "allow " : "deny ") + v.reason + "\n") << std::flush;
        // A denial is a 200 as well: the body carries the decision, while 405 and 404 mark calls
        // the plugin does not take.
        return {200, docker::Answer(v.allow, v.msg)};
      },
      stopping);
  ::close(fd);
  ::unlink(socket.c_str());
  std::cerr << "velmo-docker-authz stopped" << std::endl;
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  Status s = run(args);
  std::cout.flush();
  if (s) return 0;
  // FindExit gives null when the error holds no exit code; the plain message and status 2 are used
  // then.
  const Error* x = FindExit(s.error());
  std::cerr << "velmo-docker-authz: " << (x ? x->msg : s.error().msg) << "\n";
  return x ? x->exitCode : 2;
}
