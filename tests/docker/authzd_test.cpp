// velmo-docker-authz in front of a real dockerd: docker pull and docker create of a signed tag
// are allowed; of an unsigned and a moved tag denied with the plugin's message; and with the log
// stopped, denied (the plugin fails closed).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "dockerd.h"

namespace {

using e2e::Outcome;

// Everything is set up while the log still runs: keys, images and signatures first, then the
// policy, the plugin and the daemon. The cases then run in table order against that one daemon,
// and the log is stopped only near the end.
TEST(DockerAuthz, EnforcesVerificationOnPullAndCreate) {
  if (const std::string why = dockertest::cannotRunDockerd(); !why.empty()) GTEST_SKIP() << why;
  e2e::TempDir dir;
  for (const char* d : {"log", "registry", "dockerd", "authz"}) ::mkdir((dir / d).c_str(), 0700);
  // Held by pointer so that the log can be destroyed in the middle of the test while the registry,
  // the plugin and the daemon go on running.
  auto log = std::make_unique<e2e::LogServer>(dir / "log");
  e2e::Registry registry(dir / "registry");
  e2e::User u(log->url());
  auto velmo = [&](const std::vector<std::string>& args) {
    Outcome r = u.velmo(args);
    EXPECT_EQ(r.status, 0) << args[0] << "\n" << r.out << r.err;
  };
  velmo({"key", "init", "--name", "acme"});
  velmo({"key", "register", "--name", "acme"});
  const std::string host = registry.host();
  const std::string repo = host + "/acme/app";
  dockertest::pushImage(host, "acme/app", "signed", "signed");
  velmo({"sign", repo + ":signed", "--name", "acme"});
  dockertest::pushImage(host, "acme/app", "unsigned", "unsigned");
  // The tag is signed while it points at the image with seed moved-1 and is then pushed again with
  // moved-2. The seed is part of the layer and the config, so the second push has another manifest
  // digest, one that was not signed.
  dockertest::pushImage(host, "acme/app", "moved", "moved-1");
  velmo({"sign", repo + ":moved", "--name", "acme"});
  dockertest::pushImage(host, "acme/app", "moved", "moved-2");
  // Another repository of the same registry, which no rule names.
  dockertest::pushImage(host, "other/tool", "1", "other");

  const std::string policy = dir / "authz/velmo-policy.yaml";
  // The pattern covers acme/app but not other/tool, which is why the pull of other/tool is
  // expected to pass although nothing signed it.
  e2e::writeFile(policy, "rules:\n  - match: " + host + "/acme/*\n    roots: [" + u.rootID("acme") + "]\n");

  // The daemon finds plugins by name in /run/docker/plugins; a name of this run's own keeps
  // parallel runs apart.
  const std::string name = "velmo-test-" + std::to_string(::getpid());
  ::mkdir("/run/docker", 0700);
  ::mkdir("/run/docker/plugins", 0700);
  // The file's name without .sock is the plugin name that the daemon is given below, so the two
  // must be built from the same string.
  const std::string socket = "/run/docker/plugins/" + name + ".sock";
  std::string after;
  // The last two cases repeat requests that passed earlier. The cache lifetime of 0s is there so
  // that they are judged anew and not answered from the earlier PASS.
  auto plugin = e2e::Daemon::start(
      {std::string(VELMO_BIN_DIR) + "/src/docker/velmo-docker-authz", "--socket", socket, "--policy", policy,
       "--velmo", std::string(VELMO_BIN_DIR) + "/src/cli/velmo", "--cache-ttl", "0s", "--timeout", "20s"},
      u.env, dir / "authz/authz.log", "velmo-docker-authz listening on ", after);
  // Started after the plugin, whose socket is then in place, and, being declared later, destroyed
  // before it.
  dockertest::Dockerd daemon(dir / "dockerd", {"--authorization-plugin=" + name});

  auto docker = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv{dockertest::kDockerCli, "-H", daemon.host()};
    argv.insert(argv.end(), args.begin(), args.end());
    return e2e::runProgram(argv, u.env, u.dir());
  };
  // The start and the end of the expected message are checked apart, since the reason between them
  // varies. For the unsigned tag the first line reads: this prefix, the reference, "did not pass
  // velmo verification: ", some reason, then the command to run with this policy.
  const std::string denied = "Error response from daemon: authorization denied by plugin " + name + ": ";
  const std::string see = " --policy " + policy + ")";
  const struct {
    const char* name;
    std::vector<std::string> args;
    // The effect lasts: the final case has false here and still runs without a log, because the
    // case before it stopped it. New cases that need the log belong above that one.
    bool stopLog;      // stop the log before this case
    std::string err;   // "" when allowed; else what the denial's message starts with
    std::string ends;  // and ends with
  } cases[] = {
      {"pull signed", {"pull", repo + ":signed"}, false, "", ""},
      {"create signed", {"create", repo + ":signed"}, false, "", ""},
      {"pull of a repository no rule names", {"pull", host + "/other/tool:1"}, false, "", ""},
      {"pull unsigned", {"pull", repo + ":unsigned"}, false,
       denied + repo + ":unsigned did not pass velmo verification: ", "(run: velmo verify " + repo + ":unsigned" + see},
      {"create unsigned", {"create", repo + ":unsigned"}, false,
       denied + repo + ":unsigned did not pass velmo verification: ", "(run: velmo verify " + repo + ":unsigned" + see},
      {"pull moved", {"pull", repo + ":moved"}, false, denied + repo + ":moved did not pass velmo verification: ",
       "(run: velmo verify " + repo + ":moved" + see},
      {"create moved", {"create", repo + ":moved"}, false, denied + repo + ":moved did not pass velmo verification: ",
       "(run: velmo verify " + repo + ":moved" + see},
      {"pull every tag", {"pull", "--all-tags", repo}, false,
       denied + "pulling every tag of " + repo + " cannot be verified", ""},
      {"pull signed, log stopped", {"pull", repo + ":signed"}, true, denied + repo + ":signed could not be verified (",
       "fails closed (run: velmo verify " + repo + ":signed" + see},
      {"create signed, log stopped", {"create", repo + ":signed"}, false,
       denied + repo + ":signed could not be verified (", "fails closed (run: velmo verify " + repo + ":signed" + see},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Destroys the server, so from here on the plugin has no log to ask.
    if (c.stopLog) log.reset();
    const Outcome r = docker(c.args);
    if (c.err.empty()) {
      EXPECT_EQ(r.status, 0) << r.out << r.err << "\nplugin:\n" << e2e::readFile(dir / "authz/authz.log");
      continue;
    }
    EXPECT_NE(r.status, 0) << r.out;
    // rfind with position 0 can match only at the very start, so this is a prefix test that does
    // not scan the whole text.
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    // Only the first line is held against the expected ending, so further lines from the CLI do
    // not matter. Without a newline, find gives npos and substr takes the whole text.
    std::string first = r.err.substr(0, r.err.find('\n'));
    if (!c.ends.empty()) {
      EXPECT_TRUE(first.ends_with(c.ends)) << first;
    }
  }
  // The plugin said what it decided, one line each.
  const std::string pluginLog = e2e::readFile(dir / "authz/authz.log");
  EXPECT_NE(pluginLog.find("allow " + repo + ":signed: PASS"), std::string::npos) << pluginLog;
  EXPECT_NE(pluginLog.find("deny " + repo + ":unsigned did not pass"), std::string::npos) << pluginLog;
}

}  // namespace
