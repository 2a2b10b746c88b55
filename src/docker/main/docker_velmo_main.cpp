// docker-velmo, the Docker CLI plugin behind `docker velmo`.
//
// `docker velmo verify ...` is velmo's verify command as it is. `docker velmo pull <image:tag>`
// runs that same verify command (same policy file, home, local copy, lines and exit statuses) and,
// only on PASS, has the daemon the CLI talks to pull the image by the digest that passed, then
// tags it <image:tag>. Pulling by digest means the tag cannot move between the check and the pull.
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "base/config.h"
#include "base/encoding.h"
#include "cli/cli.h"
#include "cli/creds.h"
#include "cli/verified.h"
#include "docker/engine.h"
#include "docker/host.h"
#include "json/json.h"
#include "ref/ref.h"

namespace {

using namespace velmo;

constexpr std::string_view kPluginName = "velmo";

std::string metadata() {
  json::Value v = json::Value::Object();
  v.add("SchemaVersion", json::Value::String("0.1.0"));
  v.add("Vendor", json::Value::String("velmo developers"));
  v.add("Version", json::Value::String(config::kVersion));
  v.add("ShortDescription", json::Value::String("Verify image tags in the velmo log; pull only what passes"));
  return json::WriteIndent(v) + "\n";
}

std::string usage() {
  return "Usage:  docker velmo COMMAND\n"
         "\n"
         "  docker velmo pull <image:tag> [--policy velmo-policy.yaml] [--root k_root_...] [--digest sha256:...]\n"
         "      verify the tag exactly as velmo verify does; only on PASS pull the image by the verified\n"
         "      digest from the Docker daemon and tag it <image:tag>. DENY pulls nothing.\n"
         "  docker velmo verify <image:tag> ...\n"
         "      velmo verify, as it is (velmo help lists its flags)\n"
         "\n"
         "The daemon is the one the docker command talks to: -H, --context, DOCKER_HOST, DOCKER_CONTEXT or\n"
         "the current context (unix:// sockets only). Environment: VELMO_SERVER, VELMO_HOME, as for velmo.\n";
}

// An exit error's message (when any) on standard error, as velmo prints it; the exit status.
int finish(const Status& s) {
  std::cout.flush();
  if (s) return 0;
  const Error& e = s.error();
  if (const Error* x = FindExit(e)) {
    if (!x->msg.empty()) std::cerr << "velmo: " << x->msg << "\n";
    return x->exitCode;
  }
  std::cerr << "velmo: " << e.msg << "\n";
  return 2;
}

bool asksForJson(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (a == "--") break;
    if (a == "--output" || a == "-output" || a.starts_with("--output=") || a.starts_with("-output=")) return true;
  }
  return false;
}

// The X-Registry-Auth header for the registry: the user's Docker credentials for it, as the
// daemon reads them (base64url of a JSON object). Empty when there are none.
std::string registryAuth(const std::string& registry) {
  std::string user, secret;
  if (!cli::dockerCreds(registry, user, secret)) return "";
  json::Value v = json::Value::Object();
  v.add("username", json::Value::String(user));
  v.add("password", json::Value::String(secret));
  v.add("serveraddress", json::Value::String(registry));
  std::string text = json::Write(v);
  std::string out = Base64Encode(AsBytes(text));
  for (char& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  std::fill(text.begin(), text.end(), '\0');
  std::fill(secret.begin(), secret.end(), '\0');
  for (auto& m : v.members) std::fill(m.second.text.begin(), m.second.text.end(), '\0');
  return out;
}

Status pull(docker::Engine& engine, const std::vector<std::string>& args) {
  if (asksForJson(args)) return cli::fail("docker velmo pull does not take --output; use docker velmo verify --output json");
  // A daemon that cannot be reached is found before the log is read and the state file raised.
  VTRY(engine.Ping());

  struct Passed {
    ref::Ref r;
    std::string digest;
  };
  std::optional<Passed> passed;
  cli::onVerified() = [&](const ref::Ref& r, const std::string& digest) { passed = Passed{r, digest}; };
  std::vector<std::string> verifyArgs{"verify"};
  verifyArgs.insert(verifyArgs.end(), args.begin(), args.end());
  Status verified = cli::run(verifyArgs, std::cout, std::cerr);
  cli::onVerified() = nullptr;
  VTRY(verified);
  if (!passed || !ref::ValidDigest(passed->digest)) return Err("verify passed without a digest to pull");

  const std::string repo = passed->r.Repo();
  const std::string byDigest = repo + "@" + passed->digest;
  std::string auth = registryAuth(passed->r.Registry);
  Status pulled = engine.Pull(repo, passed->digest, auth);
  std::fill(auth.begin(), auth.end(), '\0');
  if (!pulled) return Fail(Wrap("pull " + byDigest + ": " + pulled.error().msg, pulled.error()));
  // The daemon checks the bytes it pulls against the digest; reading the image back by that
  // digest shows that it now holds it.
  auto img = engine.Inspect(byDigest);
  if (!img) return Fail(Wrap("pull " + byDigest + ": " + img.error().msg, img.error()));
  std::cout << "ok  pulled     " << byDigest << "\n";
  if (!passed->r.Tag.empty()) {
    if (Status t = engine.Tag(byDigest, repo, passed->r.Tag); !t)
      return Fail(Wrap("tag " + repo + ":" + passed->r.Tag + ": " + t.error().msg, t.error()));
    std::cout << "ok  tagged     " << repo << ":" << passed->r.Tag << " -> " << cli::shortDigest(passed->digest)
              << "\n";
  }
  return {};
}

int run(const std::vector<std::string>& argv) {
  if (!argv.empty() && argv[0] == "docker-cli-plugin-metadata") {
    std::cout << metadata();
    return 0;
  }
  auto split = docker::SplitPluginArgs(argv, kPluginName);
  if (!split) return finish(cli::fail(split.error().msg));
  const std::vector<std::string>& words = split->Words;
  if (words.empty() || words[0] == "help" || words[0] == "--help" || words[0] == "-h") {
    std::cout << usage();
    return 0;
  }
  const std::string& cmd = words[0];
  const std::vector<std::string> rest(words.begin() + 1, words.end());
  // The CLI's --config folder is where velmo reads registry credentials too.
  if (!split->Config.empty()) ::setenv("DOCKER_CONFIG", split->Config.c_str(), 1);
  if (cmd == "verify") {
    std::vector<std::string> verifyArgs{"verify"};
    verifyArgs.insert(verifyArgs.end(), rest.begin(), rest.end());
    return cli::mainStatus(verifyArgs, std::cout, std::cerr);
  }
  if (cmd == "pull") {
    auto host = docker::DaemonHost(*split, docker::ProcessEnv());
    if (!host) return finish(cli::fail(host.error().msg));
    auto socket = docker::SocketOf(*host);
    if (!socket) return finish(cli::fail(socket.error().msg));
    docker::Engine engine(*socket);
    return finish(pull(engine, rest));
  }
  return finish(cli::fail("unknown command " + Quote(cmd) + " (docker velmo help lists them)"));
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const int status = run(args);
  std::cout.flush();
  return status;
}
