// Without a daemon: the daemon address the Docker CLI would use, the socket of an address, the
// pull's progress stream and the image description.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>

#include "../e2e/harness.h"
#include "base/encoding.h"
#include "crypto/sha256.h"
#include "docker/engine.h"
#include "docker/host.h"

namespace velmo::docker {
namespace {

TEST(Host, SplitsTheCliFlagsFromThePluginsWords) {
  // Flags before the plugin's name belong to docker, and everything after it is left to the
  // plugin, even a later -H x. To find the name, the splitter has to know which flags take a
  // value: -D and --tls take none, while -l does, or else debug would be taken for the command.
  const struct {
    const char* name;
    std::vector<std::string> argv;
    std::string host, context, config;
    std::vector<std::string> words;
  } cases[] = {
      {"plain", {"velmo", "pull", "a:1"}, "", "", "", {"pull", "a:1"}},
      {"-H value", {"-H", "unix:///x.sock", "velmo", "pull"}, "unix:///x.sock", "", "", {"pull"}},
      {"--host=value", {"--host=unix:///y", "velmo"}, "unix:///y", "", "", {}},
      {"-Hvalue", {"-Hunix:///z", "velmo", "pull"}, "unix:///z", "", "", {"pull"}},
      {"context and config", {"--config", "/c", "-c", "ctx", "-D", "--tls", "velmo", "verify"}, "", "ctx", "/c",
       {"verify"}},
      // A flag's value that happens to be the plugin's name is a value, not the name.
      {"value named velmo", {"--context", "velmo", "velmo", "pull"}, "", "velmo", "", {"pull"}},
      {"log level", {"-l", "debug", "velmo", "pull", "-H", "x"}, "", "", "", {"pull", "-H", "x"}},
  };
  for (const auto& c : cases) {
    auto a = SplitPluginArgs(c.argv, "velmo");
    ASSERT_TRUE(a) << c.name << ": " << a.error().msg;
    EXPECT_EQ(a->Host, c.host) << c.name;
    EXPECT_EQ(a->Context, c.context) << c.name;
    EXPECT_EQ(a->Config, c.config) << c.name;
    EXPECT_EQ(a->Words, c.words) << c.name;
  }
  // A flag at the end without its value, arguments without the plugin's name, and a host given
  // together with a context are each refused with a text of their own.
  EXPECT_EQ(SplitPluginArgs({"-H"}, "velmo").error().msg, "docker flag -H needs a value");
  EXPECT_EQ(SplitPluginArgs({"pull"}, "velmo").error().msg, "no \"velmo\" command in the arguments");
  EXPECT_EQ(SplitPluginArgs({"-H", "unix:///a", "--context", "b", "velmo"}, "velmo").error().msg,
            "conflicting options: either specify --host or --context, not both");
}

// The daemon address in the order the CLI picks it, with contexts written as the CLI writes them.
TEST(Host, PicksTheDaemonAsTheCliDoes) {
  e2e::TempDir dir;
  const std::string cfg = dir / "cfg";
  ::mkdir(cfg.c_str(), 0700);
  // The CLI's context store names each folder by the hex SHA-256 of the context's name, so the
  // path is computed the same way here. The results of mkdir are ignored because the second call
  // finds the shared parents already there.
  auto context = [&](const std::string& name, const std::string& host) {
    const std::string d = cfg + "/contexts/meta/" + HexEncode(crypto::Sha256(std::string_view(name)));
    ::mkdir((cfg + "/contexts").c_str(), 0700);
    ::mkdir((cfg + "/contexts/meta").c_str(), 0700);
    ::mkdir(d.c_str(), 0700);
    e2e::writeFile(d + "/meta.json", R"({"Name":")" + name + R"(","Metadata":{},"Endpoints":{"docker":{"Host":")" +
                                         host + R"(","SkipTLSVerify":false}}})");
  };
  context("ctxa", "unix:///a.sock");
  context("ctxb", "unix:///b.sock");
  // ctxb is made the current context, so a result of a.sock can only come from naming ctxa.
  e2e::writeFile(cfg + "/config.json", R"({"auths":{},"currentContext":"ctxb"})");

  // Together the rows give the order: -H, then --context, DOCKER_HOST, DOCKER_CONTEXT and at last
  // currentContext from the configuration. Most rows also set a lower-ranked source that would
  // give another address. The name default has no folder in the store and leads to DOCKER_HOST.
  // With nothing set the address is empty, which SocketOf turns into the standard socket.
  const struct {
    const char* name;
    // Filled by position: host, context, configuration folder, words.
    PluginArgs a;
    std::map<std::string, std::string> env;
    std::string want;
  } cases[] = {
      {"-H first", {"unix:///h", "", cfg, {}}, {{"DOCKER_HOST", "unix:///e"}}, "unix:///h"},
      {"--context over DOCKER_HOST", {"", "ctxa", cfg, {}}, {{"DOCKER_HOST", "unix:///e"}}, "unix:///a.sock"},
      {"DOCKER_HOST over DOCKER_CONTEXT", {"", "", cfg, {}},
       {{"DOCKER_HOST", "unix:///e"}, {"DOCKER_CONTEXT", "ctxa"}}, "unix:///e"},
      {"DOCKER_CONTEXT over the current one", {"", "", cfg, {}}, {{"DOCKER_CONTEXT", "ctxa"}}, "unix:///a.sock"},
      {"current context", {"", "", cfg, {}}, {}, "unix:///b.sock"},
      {"config from DOCKER_CONFIG", {"", "", "", {}}, {{"DOCKER_CONFIG", cfg}}, "unix:///b.sock"},
      {"default context", {"", "default", cfg, {}}, {{"DOCKER_HOST", "unix:///e"}}, "unix:///e"},
      {"nothing set", {"", "", dir / "none", {}}, {}, ""},
  };
  for (const auto& c : cases) {
    // Stands in for the process environment, so the cases neither depend on the real one nor
    // change it. A variable that is not set reads as empty.
    auto env = [&](const std::string& n) {
      auto it = c.env.find(n);
      return it == c.env.end() ? std::string() : it->second;
    };
    auto h = DaemonHost(c.a, env);
    ASSERT_TRUE(h) << c.name << ": " << h.error().msg;
    EXPECT_EQ(*h, c.want) << c.name;
  }
  auto none = [](const std::string&) { return std::string(); };
  // A context that was asked for by name and is not in the store must be an error. Falling back to
  // the current one, ctxb, would talk to a daemon the user did not choose.
  auto missing = DaemonHost(PluginArgs{"", "gone", cfg, {}}, none);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().msg.starts_with("context \"gone\": cannot read ")) << missing.error().msg;
}

TEST(Host, SocketOfAnAddress) {
  EXPECT_EQ(*SocketOf(""), "/var/run/docker.sock");
  EXPECT_EQ(*SocketOf("unix:///run/user/1000/docker.sock"), "/run/user/1000/docker.sock");
  EXPECT_EQ(SocketOf("tcp://127.0.0.1:2375").error().msg,
            "the Docker daemon address \"tcp://127.0.0.1:2375\" is not a unix:// socket (tcp, ssh and npipe "
            "addresses are not supported)");
  EXPECT_TRUE(SocketOf("ssh://me@host").error().msg.starts_with("the Docker daemon address \"ssh://me@host\" is not"));
  EXPECT_EQ(SocketOf("unix://").error().msg, "the Docker daemon address \"unix://\" names no socket");
  EXPECT_EQ(SocketOf("unix://relative.sock").error().msg,
            "the Docker daemon address \"unix://relative.sock\" names no socket");
}

TEST(Progress, ReportsTheStreamsFirstError) {
  // The daemon can report a failed pull inside a stream that began as a success, so the lines
  // decide and not the HTTP status.
  const struct {
    const char* name;
    // The pieces are cut without regard to lines: one row splits a member name in two, and another
    // ends without a newline, so its error must still be found at the end. In the last row the
    // first piece is exactly kMaxProgressLine bytes long and the next x makes the line one byte
    // too long.
    std::vector<std::string> chunks;
    std::string error;  // "" for success
  } cases[] = {
      {"success", {R"({"status":"Pulling from acme/app","id":"1"})" "\n", R"({"status":"Digest: sha256:ab"})" "\n"}, ""},
      {"error detail", {R"({"status":"x"})" "\n" R"({"errorDetail":{"message":"manifest unknown"},"error":"manifest unknown"})" "\n"},
       "docker: manifest unknown"},
      {"error only", {R"({"error":"toomanyrequests"})"}, "docker: toomanyrequests"},
      {"error without text", {R"({"errorDetail":{}})" "\n"}, "docker: the pull failed"},
      {"line split across chunks", {R"({"errorDetail":{"mess)", R"(age":"denied"}})", "\n"}, "docker: denied"},
      {"first error stays", {R"({"error":"one"})" "\n" R"({"error":"two"})" "\n"}, "docker: one"},
      {"blank lines", {"\n\r\n", R"({"status":"ok"})" "\r\n"}, ""},
      {"not json", {"<html>\n"}, "docker: the pull's progress is not JSON lines"},
      {"line too long", {std::string(kMaxProgressLine, 'x'), "x\n"},
       "docker: a line of the pull's progress is longer than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    ProgressReader p;
    // The result of feed is dropped on purpose. An error found in any piece must still be reported
    // by finish, even when more pieces follow it.
    for (const std::string& chunk : c.chunks) (void)p.feed(chunk);
    Status s = p.finish();
    if (c.error.empty()) {
      EXPECT_TRUE(s) << c.name << ": " << s.error().msg;
    } else {
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error().msg, c.error) << c.name;
    }
  }
  ProgressReader p;
  // The second line has no newline, so its status is read only after finish, and it must replace
  // the Digest line before it.
  ASSERT_TRUE(p.feed(R"({"status":"Digest: sha256:ab"})" "\n" R"({"status":"Status: Downloaded"})"));
  ASSERT_TRUE(p.finish());
  EXPECT_EQ(p.lastStatus(), "Status: Downloaded");
}

TEST(Engine, ReadsImagesAndErrorAnswers) {
  auto img = ParseImage(R"({"Id":"sha256:aa","RepoTags":["a:1"],"RepoDigests":["a@sha256:bb"],"Size":5})");
  ASSERT_TRUE(img) << img.error().msg;
  EXPECT_EQ(img->Id, "sha256:aa");
  EXPECT_EQ(img->RepoTags, std::vector<std::string>{"a:1"});
  EXPECT_EQ(img->RepoDigests, std::vector<std::string>{"a@sha256:bb"});
  // An image without an Id is refused, and so is one whose RepoTags is a text and not a list.
  EXPECT_FALSE(ParseImage(R"({"RepoTags":[]})"));
  EXPECT_FALSE(ParseImage(R"({"Id":"x","RepoTags":"a"})"));
  // The message member is taken when the answer is JSON. Other text is used as it is with the
  // blanks around it trimmed, and an empty answer gets a text of its own.
  EXPECT_EQ(ErrorMessage(R"({"message":"No such image: a:1"})"), "No such image: a:1");
  EXPECT_EQ(ErrorMessage("  page not found\n"), "page not found");
  EXPECT_EQ(ErrorMessage(""), "no answer");
  // Slash, colon and at sign all have to be escaped, while digits, letters and dots stay as they
  // are.
  EXPECT_EQ(QueryEscape("127.0.0.1:5000/a@sha256:0f"), "127.0.0.1%3A5000%2Fa%40sha256%3A0f");
}

TEST(Engine, NoDaemonIsAClearError) {
  e2e::TempDir dir;
  // The folder is new and nothing listens at this path. Creating the Engine reports nothing; the
  // failure is expected from Ping, with the address in its text.
  Engine e(dir / "none.sock");
  Status s = e.Ping();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().msg.starts_with("cannot reach the Docker daemon at unix://" + dir / "none.sock" + ": "))
      << s.error().msg;
}

}  // namespace
}  // namespace velmo::docker
