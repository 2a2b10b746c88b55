// docker velmo pull through Debian's docker command against a real dockerd, a real velmo-logd and
// a real registry on loopback: a signed tag is pulled by its verified digest and tagged; an
// unsigned tag and a moved tag pull nothing and end with status 1; the lines are velmo verify's.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dockerd.h"
#include "json/json.h"

namespace {

using e2e::Outcome;

std::vector<std::string> withoutAnchor(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& l : lines)
    if (!l.starts_with("..  anchor ")) out.push_back(l);
  return out;
}

size_t imageCount(const std::string& socket) {
  auto v = velmo::json::Parse(dockertest::engineGet(socket, "/images/json").body);
  return v && v->isArray() ? v->items.size() : static_cast<size_t>(-1);
}

std::string imageId(const std::string& socket, const std::string& name) {
  const e2e::Answer a = dockertest::engineGet(socket, "/images/" + name + "/json");
  if (a.status != 200) return "";
  auto v = velmo::json::Parse(a.body);
  std::string id;
  if (v) (void)velmo::json::Get(*v, "Id", id);
  return id;
}

std::string shortD(const std::string& d) { return d.substr(0, 11) + "..." + d.substr(67); }

TEST(DockerVelmoPull, PullsOnlyWhatPasses) {
  if (const std::string why = dockertest::cannotRunDockerd(); !why.empty()) GTEST_SKIP() << why;
  e2e::TempDir dir;
  for (const char* d : {"log", "registry", "dockerd"}) ::mkdir((dir / d).c_str(), 0700);
  e2e::LogServer log(dir / "log");
  e2e::Registry registry(dir / "registry");
  dockertest::Dockerd daemon(dir / "dockerd");

  e2e::User u(log.url());
  // The docker command finds the plugin in its configuration folder.
  ::mkdir((u.dir() + "/docker/cli-plugins").c_str(), 0700);
  ASSERT_EQ(::symlink((std::string(VELMO_BIN_DIR) + "/src/docker/docker-velmo").c_str(),
                      (u.dir() + "/docker/cli-plugins/docker-velmo").c_str()),
            0);
  auto velmo = [&](const std::vector<std::string>& args) {
    Outcome r = u.velmo(args);
    EXPECT_EQ(r.status, 0) << args[0] << "\n" << r.out << r.err;
    return r;
  };
  velmo({"key", "init", "--name", "acme"});
  velmo({"key", "register", "--name", "acme"});

  const std::string host = registry.host();
  const std::string repo = host + "/acme/app";
  const std::string signedDigest = dockertest::pushImage(host, "acme/app", "signed", "signed");
  velmo({"sign", repo + ":signed", "--name", "acme"});
  const std::string unsignedDigest = dockertest::pushImage(host, "acme/app", "unsigned", "unsigned");
  const std::string movedSigned = dockertest::pushImage(host, "acme/app", "moved", "moved-1");
  velmo({"sign", repo + ":moved", "--name", "acme"});
  const std::string movedNow = dockertest::pushImage(host, "acme/app", "moved", "moved-2");

  // The plugin's metadata is good enough for the docker command to list it.
  Outcome help = e2e::runProgram({dockertest::kDockerCli, "--help"}, u.env, u.dir());
  EXPECT_NE(help.out.find("velmo*"), std::string::npos) << help.out << help.err;
  EXPECT_NE(help.out.find("Verify image tags in the velmo log; pull only what passes"), std::string::npos);

  const std::string none = dir / "none.sock";
  const struct {
    const char* name;
    std::string tag;
    bool byFlag;         // -H on the docker command, else DOCKER_HOST
    std::string socket;  // the daemon's address
    int status;
    std::vector<std::string> absent;  // names the daemon must not hold afterwards
  } cases[] = {
      {"unsigned", "unsigned", true, daemon.socket(), 1,
       {repo + ":unsigned", repo + "@" + unsignedDigest}},
      {"moved", "moved", false, daemon.socket(), 1,
       {repo + ":moved", repo + "@" + movedSigned, repo + "@" + movedNow}},
      {"daemon unreachable", "signed", true, none, 2, {}},
      {"signed", "signed", false, daemon.socket(), 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = imageCount(daemon.socket());
    e2e::Env env = u.env;
    std::vector<std::string> argv{dockertest::kDockerCli};
    if (c.byFlag) argv.insert(argv.end(), {"-H", "unix://" + c.socket});
    else env["DOCKER_HOST"] = "unix://" + c.socket;
    argv.insert(argv.end(), {"velmo", "pull", repo + ":" + c.tag});
    const Outcome r = e2e::runProgram(argv, env, u.dir());
    ASSERT_EQ(r.status, c.status) << r.out << r.err;
    for (const std::string& name : c.absent) EXPECT_EQ(imageId(daemon.socket(), name), "") << name;

    if (c.socket == none) {
      // Found before the log is read: nothing printed, one error line.
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err.rfind("velmo: cannot reach the Docker daemon at unix://" + none + ": ", 0), 0u) << r.err;
      continue;
    }
    // The lines and status are velmo verify's own; a pull adds two lines after PASS.
    const Outcome v = u.velmo({"verify", repo + ":" + c.tag});
    EXPECT_EQ(v.status, c.status == 0 ? 0 : 1) << v.out << v.err;
    std::vector<std::string> want = withoutAnchor(v.lines());
    if (c.status == 0) {
      want.push_back("ok  pulled     " + repo + "@" + signedDigest);
      want.push_back("ok  tagged     " + repo + ":signed -> " + shortD(signedDigest));
      const std::string byDigest = imageId(daemon.socket(), repo + "@" + signedDigest);
      EXPECT_NE(byDigest, "");
      EXPECT_EQ(imageId(daemon.socket(), repo + ":signed"), byDigest);
      EXPECT_EQ(imageCount(daemon.socket()), before + 1);
    } else {
      EXPECT_EQ(want.back().rfind("DENY ", 0), 0u) << want.back();
      EXPECT_EQ(imageCount(daemon.socket()), before);
    }
    EXPECT_EQ(withoutAnchor(r.lines()), want) << r.err;
  }
}

// velmo verify under docker velmo verify: the same run, lines and status.
TEST(DockerVelmoPull, VerifyIsVelmoVerify) {
  e2e::TempDir dir;
  ::mkdir((dir / "log").c_str(), 0700);
  e2e::LogServer log(dir / "log");
  // Two users alike, so that both pin the log key on first use at the same run.
  e2e::User viaPluginUser(log.url()), viaVelmoUser(log.url());
  const std::string plugin = std::string(VELMO_BIN_DIR) + "/src/docker/docker-velmo";
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"verify"}, {"verify", "Not A Ref"}, {"verify", "127.0.0.1:1/acme/app:1", "--digest", "sha256:00"}}) {
    std::vector<std::string> viaPlugin{plugin, "velmo"}, viaVelmo{std::string(VELMO_BIN_DIR) + "/src/cli/velmo"};
    viaPlugin.insert(viaPlugin.end(), args.begin(), args.end());
    viaVelmo.insert(viaVelmo.end(), args.begin(), args.end());
    const Outcome a = e2e::runProgram(viaPlugin, viaPluginUser.env, viaPluginUser.dir());
    const Outcome b = e2e::runProgram(viaVelmo, viaVelmoUser.env, viaVelmoUser.dir());
    EXPECT_EQ(a.status, b.status) << args.size();
    EXPECT_EQ(a.out, b.out);
    EXPECT_EQ(a.err, b.err);
  }
}

TEST(DockerVelmoPull, MetadataAndUsage) {
  const std::string plugin = std::string(VELMO_BIN_DIR) + "/src/docker/docker-velmo";
  const Outcome m = e2e::runProgram({plugin, "docker-cli-plugin-metadata"}, {}, "");
  ASSERT_EQ(m.status, 0);
  auto v = velmo::json::Parse(m.out);
  ASSERT_TRUE(v) << m.out;
  std::string schema, vendor;
  ASSERT_TRUE(velmo::json::Get(*v, "SchemaVersion", schema));
  ASSERT_TRUE(velmo::json::Get(*v, "Vendor", vendor));
  EXPECT_EQ(schema, "0.1.0");
  EXPECT_FALSE(vendor.empty());

  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"velmo"}, 0, ""},
      {{"velmo", "help"}, 0, ""},
      {{"velmo", "push", "a:1"}, 2, "velmo: unknown command \"push\" (docker velmo help lists them)\n"},
      {{"-H", "tcp://127.0.0.1:2375", "velmo", "pull", "a:1"}, 2,
       "velmo: the Docker daemon address \"tcp://127.0.0.1:2375\" is not a unix:// socket (tcp, ssh and npipe "
       "addresses are not supported)\n"},
      {{"-H", "unix:///x", "--context", "c", "velmo", "pull", "a:1"}, 2,
       "velmo: conflicting options: either specify --host or --context, not both\n"},
      {{"velmo", "pull", "a:1", "--output", "json"}, 2,
       "velmo: docker velmo pull does not take --output; use docker velmo verify --output json\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{plugin};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const Outcome r = e2e::runProgram(argv, {{"PATH", "/usr/bin:/bin"}, {"HOME", "/nonexistent"}}, "");
    EXPECT_EQ(r.status, c.status) << c.args.back();
    EXPECT_EQ(r.err, c.err) << c.args.back();
    if (c.status == 0) {
      EXPECT_TRUE(r.out.starts_with("Usage:  docker velmo COMMAND\n")) << r.out;
    }
  }
}

}  // namespace
