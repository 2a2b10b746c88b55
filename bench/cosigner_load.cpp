// add-checkpoint/s of one velmo-cosigner over HTTP: the built program, watching --logs logs (a
// small in-process server answers their log keys), each log pushing its checkpoints one after
// another from its own client, as a log does. Prints checkpoints cosigned a second and the
// latency of one push.
//
//   build/release/bench_cosigner_load [--logs 16] [--checkpoints 200] [--cosigner PATH]
//
// (VELMO_BENCH=ON builds it; --checkpoints is per log.)
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "base/config.h"
#include "base/encoding.h"
#include "cosign/request.h"
#include "crypto/random.h"
#include "json/json.h"
#include "keys/keys.h"
#include "logd/logd.h"
#include "tlog/tlog.h"

// Measures a separate cosigner process from outside. The notes, proofs and request bodies are
// built before the clock starts, so the timed part holds the HTTP exchange and the cosigner's own
// work. The key server's port goes into the child's arguments, the child's port is read back from
// its error output, and then one thread per log posts that log's bodies in order. The logs are
// complete before any thread starts and are read without a lock afterwards. At the end the child
// is reaped before the key server stops and the folder is removed.
extern char** environ;

namespace {

using namespace velmo;
using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "cosigner_load: %s\n", what.c_str());
  std::exit(1);
}

// Both signatures cover the text up to and including its empty line; the signature lines are
// appended afterwards and are not signed. The name on them is the one main generates the log keys
// with.
std::string SignNote(const keys::Key& key, uint64_t size, const tlog::Hash& root) {
  std::string text = std::string(config::kOrigin) + "\nsize " + std::to_string(size) + "\nroot " + HexEncode(root) +
                     "\ntime 1767225600\n\n";
  const keys::Signatures s = key.Sign(text).value();
  const std::string dash = "\xE2\x80\x94 velmo.log ";
  return text + dash + Base64Encode(s.ed) + "\n" + dash + Base64Encode(s.ml) + "\n";
}

// bodies[i] takes the log from size i to size i + 1, so the bodies have to be sent in order.
struct BenchLog {
  keys::Key key;
  std::vector<std::string> bodies;  // the add-checkpoint request of each size from 1
};

}  // namespace

int main(int argc, char** argv) {
  int logs = 16, checkpoints = 200;
  std::string bin = (std::filesystem::canonical("/proc/self/exe").parent_path() / "src/cosigner/velmo-cosigner").string();
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) Die(a + " needs a value");
      return argv[++i];
    };
    if (a == "--logs") logs = std::atoi(next().c_str());
    else if (a == "--checkpoints") checkpoints = std::atoi(next().c_str());
    else if (a == "--cosigner") bin = next();
    else Die("usage: bench_cosigner_load [--logs N] [--checkpoints N] [--cosigner PATH]");
  }
  // atoi gives 0 for text that is not a number, which ends here too. At least one checkpoint also
  // means at least one latency sample, which pct and all.back() need.
  if (logs < 1 || checkpoints < 1) Die("--logs and --checkpoints must be at least 1");
  if (!crypto::SodiumInit()) Die("libsodium");

  std::printf("== velmo-cosigner add-checkpoint over HTTP: %d logs, %d checkpoints each, one client per log\n", logs,
              checkpoints);
  auto t0 = Clock::now();
  std::vector<BenchLog> ls;
  for (int l = 0; l < logs; ++l) {
    BenchLog b{keys::Generate("signing", "velmo.log").value(), {}};
    std::vector<tlog::Hash> leaves;
    for (int i = 0; i < checkpoints; ++i)
      leaves.push_back(tlog::leafHash(static_cast<uint64_t>(i), "tag", "log " + std::to_string(l) + " entry " + std::to_string(i)));
    for (int n = 1; n <= checkpoints; ++n) {
      // A view of the first n leaves, without a copy. For n = 3 the request holds old size 2, the
      // proof from 2 to 3 and a note over leaves 0 to 2; for n = 1 the old size is 0.
      auto prefix = std::span<const tlog::Hash>(leaves).first(static_cast<size_t>(n));
      cosign::AddRequest r;
      r.LogKeyID = b.key.ID();
      r.OldSize = static_cast<uint64_t>(n - 1);
      r.Proof = tlog::proveConsistency(prefix, r.OldSize).value();
      r.Note = SignNote(b.key, static_cast<uint64_t>(n), tlog::tree(prefix));
      b.bodies.push_back(cosign::WriteAddRequest(r));
    }
    ls.push_back(std::move(b));
  }
  std::printf("   (notes signed in %.1f s)\n", std::chrono::duration<double>(Clock::now() - t0).count());

  // The logs' keys, at /log<i>/api/v1/log-key.
  httplib::Server keysServer;
  keysServer.Get(R"(/log(\d+)/api/v1/log-key)", [&](const httplib::Request& req, httplib::Response& res) {
    const size_t i = static_cast<size_t>(std::stoul(req.matches[1]));
    if (i >= ls.size()) {
      res.status = 404;
      return;
    }
    const keys::PublicKey pub = ls[i].key.Public();
    logd::LogKey k{config::kOrigin, pub.id, "velmo.log", keys::B64(pub.ed), keys::B64(pub.mlEncoding)};
    res.set_content(json::Write(logd::ToJson(k)), "application/json");
  });
  // Binding comes before the thread starts because the port has to be known when the child's --log
  // arguments are written.
  const int keysPort = keysServer.bind_to_any_port("127.0.0.1");
  std::thread keysThread([&] { keysServer.listen_after_bind(); });

  char tmpl[] = "/tmp/velmo-cosigner-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) Die("mkdtemp");
  const std::string dir = tmpl;
  std::vector<std::string> args{bin, "--db", dir + "/c.db", "--key", dir + "/c.key", "--listen", "127.0.0.1:0",
                                "--interval", "0", "--quiet"};
  for (int l = 0; l < logs; ++l) {
    args.push_back("--log");
    args.push_back("http://127.0.0.1:" + std::to_string(keysPort) + "/log" + std::to_string(l) + "=" +
                   ls[static_cast<size_t>(l)].key.ID());
  }
  // cargv points into the strings of args, so args must stay unchanged from here until the spawn.
  // The list ends with a null pointer, as posix_spawn requires.
  std::vector<char*> cargv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::string pass = "VELMO_COSIGNER_PASSPHRASE=bench", path = "PATH=/usr/bin:/bin";
  char* envp[] = {pass.data(), path.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, (dir + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  if (posix_spawn(&pid, bin.c_str(), &fa, nullptr, cargv.data(), envp) != 0) Die("cannot start " + bin);
  int port = 0;
  // Reads the whole file again every 10 ms, at most 6000 times, so the child has about a minute to
  // come up.
  for (int tries = 0; tries < 6000 && port == 0; ++tries) {
    std::ifstream in(dir + "/err");
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    const std::string marker = "velmo-cosigner listening on 127.0.0.1:";
    if (size_t at = text.find(marker); at != std::string::npos) port = std::atoi(text.c_str() + at + marker.size());
    if (port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (port == 0) Die("velmo-cosigner did not start");

  std::vector<std::vector<double>> lat(static_cast<size_t>(logs));
  std::atomic<int> failed{0};
  auto start = Clock::now();
  std::vector<std::thread> clients;
  for (int l = 0; l < logs; ++l)
    clients.emplace_back([&, l] {
      httplib::Client c("127.0.0.1", port);
      c.set_keep_alive(true);
      c.set_tcp_nodelay(true);
      for (const std::string& body : ls[static_cast<size_t>(l)].bodies) {
        auto t = Clock::now();
        auto r = c.Post("/add-checkpoint", body, "application/json");
        lat[static_cast<size_t>(l)].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
        // A push with no HTTP answer counts as failed, like any status but 200. The loop goes on,
        // and the latency of the failed push stays in the figures.
        if (!r || r->status != 200) ++failed;
      }
    });
  for (auto& t : clients) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  // Nearest rank in the sorted samples: with 3200 of them p50 is index 1600, and p99 is 3167.01 +
  // 0.5, cut to 3167.
  auto pct = [&](double p) { return all[std::min(all.size() - 1, static_cast<size_t>(p / 100 * static_cast<double>(all.size() - 1) + 0.5))]; };
  const int total = logs * checkpoints;
  std::printf("   %d add-checkpoint requests in %.2f s: %.0f cosigned/s, %d failed\n", total, secs,
              static_cast<double>(total - failed) / secs, failed.load());
  std::printf("   latency of one push: p50 %.2f ms, p99 %.2f ms, max %.2f ms\n", pct(50), pct(99), all.back());

  ::kill(pid, SIGTERM);
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  // stop makes listen_after_bind return; without it join would not end.
  keysServer.stop();
  keysThread.join();
  std::filesystem::remove_all(dir);
  return failed == 0 ? 0 : 1;
}
