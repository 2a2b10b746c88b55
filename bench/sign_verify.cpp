// Figures for `velmo sign` against a velmo-logd holding a large log, and for `velmo verify
// --bundle` on a bundle of that log. Prints figures; not a Google Benchmark program (it has its
// own main), because what it measures are whole runs of the built programs.
//
//   bench_sign_verify [--entries N] [--runs N] [--dir PATH] [--repos N]
//
// 1. A key pair is made with `velmo key init`. A log store of N entries of real size is written
//    straight into a SQLite file with the log server's own store code: entry 0 registers the key,
//    a chain of five tag statements for bench.example/target:1.0 is spread over the log (the last
//    near its end), and every other entry is a real tag envelope for one of 64 (--repos) other
//    repositories. One checkpoint, signed by the log key, covers it all.
// 2. The real velmo-logd serves that store. `velmo sign` runs --runs times (a new statement each
//    time; the log grows by one entry per run): wall time and peak memory. In this process the
//    same download (log key, checkpoint, every entry) and replay are timed on their own.
// 3. `velmo bundle` writes the log to a file. `velmo verify --bundle` on it and `openssl dgst
//    -sha256` over it run --runs times each: wall time (best of the runs) and peak memory
//    (maximum resident set, as /usr/bin/time -v reports it). In this process the steps of the
//    verification are timed one by one on the same file.
//
// With --dir the files stay there (bundle.velmo, verify.args with the verify command's arguments).
#include <spawn.h>
#include <sys/stat.h>
#include <time.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/config.h"
#include "base/encoding.h"
#include "cli/verifycmd.h"
#include "crypto/sha256.h"
#include "docs/docs.h"
#include "fill_store.h"
#include "keys/keys.h"
#include "logclient/api.h"
#include "logclient/bundle.h"
#include "logclient/check.h"
#include "logclient/home.h"
#include "logclient/pin.h"
#include "server/log/sequencer.h"
#include "server/store/compact.h"
#include "server/store/sqlite_store.h"
#include "statement/statement.h"
#include "tlog/tlog.h"
#include "verify/verify.h"

using namespace velmo;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kPass = "bench passphrase";
const std::string kTarget = "bench.example/target";

[[noreturn]] void Die(const std::string& msg) {
  std::fprintf(stderr, "bench_sign_verify: %s\n", msg.c_str());
  std::exit(1);
}
template <class T>
T Must(Result<T> r, const std::string& what) {
  if (!r) Die(what + ": " + r.error().msg);
  return std::move(*r);
}
void Must(Status r, const std::string& what) {
  if (!r) Die(what + ": " + r.error().msg);
}
double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// One finished run of a program.
struct Proc {
  int status = -1;
  double seconds = 0;
  double cpu = 0;  // user and system seconds
  long maxRssKiB = 0;
  std::string out;
};

// Runs a program with the environment given, standard output to outPath (or /dev/null) and
// standard error to errPath; waits for it and reads its resource use.
Proc Spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
           const std::string& outPath = "/dev/null", const std::string& errPath = "/dev/null") {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Through /usr/bin/time: a child started by posix_spawn shares this process's memory until it
  // runs the program, and the kernel counts that in the child's own peak.
  const std::string timeOut = outPath == "/dev/null" ? std::string("/tmp/velmo-bench-time.") + std::to_string(getpid())
                                                     : outPath + ".time";
  std::vector<std::string> a{"/usr/bin/time", "-f", "%M %U %S", "-o", timeOut}, e;
  a.insert(a.end(), argv.begin(), argv.end());
  for (const auto& [k, v] : env) e.push_back(k + "=" + v);
  std::vector<char*> av, ev;
  for (auto& s : a) av.push_back(s.data());
  for (auto& s : e) ev.push_back(s.data());
  av.push_back(nullptr);
  ev.push_back(nullptr);
  pid_t pid = -1;
  const auto t0 = Clock::now();
  if (posix_spawn(&pid, a[0].c_str(), &fa, nullptr, av.data(), ev.data()) != 0) Die("cannot start " + a[0]);
  posix_spawn_file_actions_destroy(&fa);
  int ws = 0;
  if (waitpid(pid, &ws, 0) != pid) Die("waitpid");
  Proc p;
  p.seconds = Seconds(Clock::now() - t0);
  p.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  // The last line /usr/bin/time wrote holds the peak in KiB and the CPU seconds (a line before it
  // tells of a failure).
  const std::string t = Must(logclient::readFile(timeOut), "read " + timeOut);
  const size_t nl = t.find_last_of('\n', t.size() >= 2 ? t.size() - 2 : 0);
  double user = 0, sys = 0;
  std::sscanf(t.c_str() + (nl == std::string::npos || nl + 1 >= t.size() ? 0 : nl + 1), "%ld %lf %lf", &p.maxRssKiB,
              &user, &sys);
  p.cpu = user + sys;
  std::remove(timeOut.c_str());
  return p;
}

std::string ReadAll(const std::string& path) { return Must(logclient::readFile(path), "read " + path); }

struct Best {
  double seconds = 1e300, cpu = 1e300;
  long maxRssKiB = 0;
  void add(const Proc& p) {
    seconds = std::min(seconds, p.seconds);
    cpu = std::min(cpu, p.cpu);
    maxRssKiB = std::max(maxRssKiB, p.maxRssKiB);
  }
};

// Wall and CPU time of a step in this process. On a shared machine the CPU time is the figure
// that means something; the wall time also counts waiting for a processor.
double CpuNow() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
struct Step {
  Clock::time_point wall0 = Clock::now();
  double cpu0 = CpuNow();
  double wall = 0, cpu = 0;
  void stop() {
    wall = Seconds(Clock::now() - wall0);
    cpu = CpuNow() - cpu0;
  }
};

// CPU seconds a process has used so far (user and system), from /proc.
double ProcessCpu(pid_t pid) {
  const std::string stat = Must(logclient::readFile("/proc/" + std::to_string(pid) + "/stat"), "proc stat");
  const size_t close = stat.rfind(')');
  unsigned long utime = 0, stime = 0;
  // Fields after the command name: state is field 3; utime and stime are fields 14 and 15.
  std::sscanf(stat.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime);
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The store: entry 0 registers the key, five chained statements for kTarget:1.0, and tag
// envelopes of `repos` other repositories everywhere else; one checkpoint over all of it.
struct Filled {
  std::string lastDigest;
};
Filled FillStore(const std::string& db, uint64_t n, const keys::Key& logKey, const keys::Key& root,
                 const keys::Key& signing, int64_t now, int repos) {
  auto store = Must(server::OpenSQLite(db), "open store");
  std::vector<std::string> pool;
  for (int i = 0; i < repos; ++i) {
    const std::string digest = "sha256:" + HexEncode(crypto::Sha256("image " + std::to_string(i)));
    pool.push_back(
        Must(docs::Tag(signing, "bench.example/app" + std::to_string(i), "1.0", digest, 1, "", now), "sign").envelope);
  }

  // The target's chain, placed at n/5, 2n/5, ... and the last at n-1.
  std::map<uint64_t, std::pair<std::string, server::StatementRow>> chain;
  Filled f;
  std::string prev;
  for (int64_t seq = 1; seq <= 5; ++seq) {
    const uint64_t at = seq == 5 ? n - 1 : static_cast<uint64_t>(seq) * n / 5;
    f.lastDigest = "sha256:" + HexEncode(crypto::Sha256("target " + std::to_string(seq)));
    auto s = Must(docs::Tag(signing, kTarget, "1.0", f.lastDigest, seq, prev, now), "sign target");
    server::StatementRow row{at, "tag", kTarget, "1.0", seq, f.lastDigest, signing.ID(), root.ID(),
                             statement::Hash(s.statement)};
    prev = row.hash;
    chain[at] = {s.envelope, row};
  }

  const keys::PublicKey sp = signing.Public(), rp = root.Public();
  server::KeyRecord rec;
  rec.keyID = signing.ID();
  rec.rootID = root.ID();
  rec.ed25519.assign(sp.ed.begin(), sp.ed.end());
  rec.mldsa65 = sp.mlEncoding;
  rec.rootEd25519.assign(rp.ed.begin(), rp.ed.end());
  rec.rootMLDSA65 = rp.mlEncoding;
  const std::string registerBody = Must(docs::Register(root, signing), "register");

  server::CompactRange range;
  const uint64_t chunk = 10000;
  for (uint64_t done = 0; done < n;) {
    auto txn = Must(store->Write(), "write");
    if (done == 0) {
      // Bound to the log key, as velmo-logd binds a store it makes.
      Must(txn->SetMeta("log_key_id", logKey.ID()), "bind");
      Must(txn->SetMeta("origin", config::kOrigin), "bind");
    }
    for (uint64_t i = 0; i < chunk && done < n; ++i, ++done) {
      server::SideEffects side;
      tlog::Entry e{done, "tag", pool[done % pool.size()], done + 1, now};
      if (done == 0) {
        e.Kind = "register";
        e.Body = registerBody;
        side.newKey = rec;
      } else if (auto it = chain.find(done); it != chain.end()) {
        e.Body = it->second.first;
        side.statement = it->second.second;
        if (it->second.second.seq == 1) {
          side.claimRepo = kTarget;
          side.claimRoot = root.ID();
        }
      }
      const tlog::Hash leaf = tlog::leafHash(e.Index, e.Kind, e.Body);
      Must(txn->Append(e, leaf, side), "append");
      range.Append(leaf);
    }
    if (done == n)
      Must(txn->AddCheckpoint(Must(bench::SignedCheckpoint(logKey, n, range.Root(), now), "sign checkpoint")),
           "checkpoint");
    Must(txn->Commit(), "commit");
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t entries = 100000;
  int runs = 3;
  std::string dir;
  int repos = 64;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto val = [&]() -> std::string {
      if (i + 1 >= argc) Die("flag " + a + " needs a value");
      return argv[++i];
    };
    if (a == "--entries") entries = std::stoull(val());
    else if (a == "--runs") runs = std::stoi(val());
    else if (a == "--dir") dir = val();
    else if (a == "--repos") repos = std::stoi(val());
    else Die("unknown flag " + a);
  }
  if (entries < 10) Die("--entries must be 10 or more");
  if (repos < 1 || repos > 10000) Die("--repos must be between 1 and 10000");
  const bool keep = !dir.empty();
  if (!keep) {
    std::string t = (std::filesystem::temp_directory_path() / "velmo-sign-verify.XXXXXX").string();
    if (!mkdtemp(t.data())) Die("mkdtemp");
    dir = t;
  }
  std::filesystem::create_directories(dir);
  const std::string bin = std::filesystem::canonical("/proc/self/exe").parent_path().string();
  const std::string velmo = bin + "/src/cli/velmo", logd = bin + "/src/server/velmo-logd";

  // 1. Keys and the store.
  std::map<std::string, std::string> env{{"PATH", "/usr/bin:/bin"}, {"HOME", dir}, {"VELMO_HOME", dir + "/home"},
                                         {"VELMO_PASSPHRASE", kPass}, {"DOCKER_CONFIG", dir + "/docker"}};
  if (Spawn({velmo, "key", "init", "--name", "bench"}, env).status != 0) Die("velmo key init");
  const keys::Key root = Must(keys::ReadEncrypted(dir + "/home/keys/bench.root.key", kPass), "root key");
  const keys::Key signing = Must(keys::ReadEncrypted(dir + "/home/keys/bench.key", kPass), "signing key");
  const keys::Key logKey = Must(keys::Generate("signing", "velmo-logd"), "log key");
  Must(keys::WriteEncrypted(dir + "/log.key", logKey, kPass), "write log key");
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  auto t0 = Clock::now();
  std::filesystem::remove(dir + "/log.db");
  const Filled filled = FillStore(dir + "/log.db", entries, logKey, root, signing, now, repos);
  std::printf("store: %llu entries written in %.1f s\n", static_cast<unsigned long long>(entries),
              Seconds(Clock::now() - t0));

  // 2. The log server and the sign command.
  std::map<std::string, std::string> logdEnv{{"PATH", "/usr/bin:/bin"}, {"VELMO_LOGD_PASSPHRASE", kPass}};
  const std::string logdErr = dir + "/logd.err";
  std::vector<std::string> logdArgv{logd, "--listen", "127.0.0.1:0", "--db", dir + "/log.db", "--key", dir + "/log.key",
                                    "--quiet", "--refresh", "0"};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, logdErr.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> av;
  for (auto& s : logdArgv) av.push_back(s.data());
  av.push_back(nullptr);
  std::string passEnv = "VELMO_LOGD_PASSPHRASE=" + kPass;
  char* ev[] = {passEnv.data(), nullptr};
  pid_t logdPid = -1;
  if (posix_spawn(&logdPid, logd.c_str(), &fa, nullptr, av.data(), ev) != 0) Die("cannot start velmo-logd");
  posix_spawn_file_actions_destroy(&fa);
  std::string url;
  for (int tries = 0; tries < 6000 && url.empty(); ++tries) {
    const std::string log = ReadAll(logdErr);
    const std::string ready = "velmo-logd listening on ";
    if (const size_t at = log.find(ready); at != std::string::npos && log.find('\n', at) != std::string::npos)
      url = "http://" + log.substr(at + ready.size(), log.find('\n', at) - at - ready.size());
    else
      usleep(10000);
  }
  if (url.empty()) Die("velmo-logd did not start:\n" + ReadAll(logdErr));
  env["VELMO_SERVER"] = url;

  Best sign;
  for (int r = 0; r < runs; ++r) {
    const Proc p = Spawn({velmo, "sign", kTarget + ":sign", "--name", "bench", "--digest", filled.lastDigest}, env,
                         dir + "/sign.out", dir + "/sign.err");
    if (p.status != 0) Die("velmo sign:\n" + ReadAll(dir + "/sign.out") + ReadAll(dir + "/sign.err"));
    sign.add(p);
  }
  // The same download and replay in this process.
  logclient::ApiClient api(url, 600000);
  const double serverCpu0 = ProcessCpu(logdPid);
  const keys::PublicKey logPub = Must(logclient::pubOf(Must(api.logKey(), "log key")), "log key");
  Step download;
  logclient::Snapshot live;
  live.LogKey = Must(api.logKey(), "log key");
  live.Checkpoint = Must(api.checkpoint(), "checkpoint");
  (void)Must(logclient::checkedCheckpoint(live, logPub), "checkpoint");
  live.Entries = Must(api.entries(live.Checkpoint.TreeSize), "download");
  download.stop();
  const double serverCpu = ProcessCpu(logdPid) - serverCpu0;
  Step replay;
  auto replayed = Must(logclient::rebuild(std::move(live), logPub), "replay");
  replay.stop();
  const uint64_t liveSize = replayed.second.TreeSize;
  replayed = {};

  // 3. The bundle and the verify command.
  const std::string bundle = dir + "/bundle.velmo";
  t0 = Clock::now();
  const Proc b = Spawn({velmo, "bundle", kTarget + ":1.0"}, env, bundle, dir + "/bundle.err");
  if (b.status != 0) Die("velmo bundle:\n" + ReadAll(dir + "/bundle.err"));
  const double bundleSeconds = Seconds(Clock::now() - t0);
  kill(logdPid, SIGTERM);
  waitpid(logdPid, nullptr, 0);

  struct stat st {};
  stat(bundle.c_str(), &st);
  const double fileMB = static_cast<double>(st.st_size) / 1e6;
  std::map<std::string, std::string> offline = env;
  offline["VELMO_HOME"] = dir + "/consumer";
  offline["VELMO_SERVER"] = "http://127.0.0.1:9";  // never asked: the bundle and --digest suffice
  const std::vector<std::string> verifyArgs{"verify", "--bundle", bundle, kTarget + ":1.0", "--digest", filled.lastDigest};
  if (keep) {
    std::string line;
    for (size_t i = 0; i < verifyArgs.size(); ++i) line += (i > 0 ? " " : "") + verifyArgs[i];
    FILE* f = std::fopen((dir + "/verify.args").c_str(), "w");
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
  std::vector<std::string> verifyArgv{velmo};
  verifyArgv.insert(verifyArgv.end(), verifyArgs.begin(), verifyArgs.end());

  Spawn({"/usr/bin/openssl", "dgst", "-sha256", bundle}, env);  // the file in the page cache for both
  Best verify, openssl;
  for (int r = 0; r < runs; ++r) {
    const Proc v = Spawn(verifyArgv, offline, dir + "/verify.out", dir + "/verify.err");
    if (v.status != 0) Die("velmo verify:\n" + ReadAll(dir + "/verify.out") + ReadAll(dir + "/verify.err"));
    verify.add(v);
    openssl.add(Spawn({"/usr/bin/openssl", "dgst", "-sha256", bundle}, env));
  }
  const std::string report = ReadAll(dir + "/verify.out");

  // The verification's steps, one by one, in this process.
  Step tRead;
  std::string text = ReadAll(bundle);
  tRead.stop();
  Step tSha;
  const crypto::Hash fileHash = crypto::Sha256(text);
  tSha.stop();
  (void)fileHash;
  text = std::string();
  // The command reads the file piece by piece, decoding as it goes: reading and decoding are
  // one step.
  Step tParse;
  auto read = logclient::ReadSnapshotFile(bundle);
  if (!read.passed()) Die((read.reached() ? "decode bundle: " : "read bundle: ") + read.error().msg);
  logclient::Snapshot snap = std::move(*read);
  tParse.stop();
  const keys::PublicKey bundleKey = Must(logclient::pubOf(snap.LogKey), "bundle key");
  Step tRebuild;
  auto checked = Must(logclient::rebuild(std::move(snap), bundleKey), "rebuild");
  tRebuild.stop();
  const tlog::Log& log = checked.first;
  Step tHolder;
  const std::string holder = cli::holderOf(verify::LogSource(log), kTarget);
  tHolder.stop();
  verify::Input in;
  in.Log = &log;
  in.LogKey = bundleKey;
  in.Anchor = log.AnchorOf(checked.second);
  in.Now = std::chrono::system_clock::now();
  in.Rule.Roots = {holder};
  in.Digest = filled.lastDigest;
  Step tEngine;
  const verify::Result res = verify::Tag(kTarget, "1.0", in);
  tEngine.stop();
  Step tRevoked;
  (void)cli::revokedAt(verify::LogSource(log), res.KeyID);
  tRevoked.stop();

  std::printf("\n== velmo sign against velmo-logd holding %llu entries (best of %d runs)\n",
              static_cast<unsigned long long>(liveSize), runs);
  std::printf("   velmo sign           wall %7.2f s   cpu %6.2f s   peak memory %7.1f MB\n", sign.seconds, sign.cpu,
              sign.maxRssKiB / 1024.0);
  std::printf("   the same download in this process: wall %.2f s, cpu %.2f s here and %.2f s in velmo-logd\n",
              download.wall, download.cpu, serverCpu);
  std::printf("   the same replay in this process:   wall %.2f s, cpu %.2f s\n", replay.wall, replay.cpu);
  std::printf("   download and replay: %.0f%% of the sign run's wall time, %.0f%% of its cpu time\n",
              100.0 * (download.wall + replay.wall) / sign.seconds, 100.0 * (download.cpu + replay.cpu) / sign.cpu);
  std::printf("   velmo bundle         wall %7.2f s\n", bundleSeconds);
  std::printf("\n== velmo verify --bundle on %.1f MB (%llu entries; best of %d runs)\n", fileMB,
              static_cast<unsigned long long>(liveSize), runs);
  std::printf("   openssl dgst -sha256   wall %7.2f s   cpu %6.2f s   peak memory %7.1f MB\n", openssl.seconds,
              openssl.cpu, openssl.maxRssKiB / 1024.0);
  std::printf("   velmo verify --bundle  wall %7.2f s   cpu %6.2f s   peak memory %7.1f MB\n", verify.seconds,
              verify.cpu, verify.maxRssKiB / 1024.0);
  std::printf("   time: wall %.2f x openssl, cpu %.2f x openssl\n", verify.seconds / openssl.seconds,
              verify.cpu / openssl.cpu);
  std::printf("   peak memory = %.2f x the file size\n", verify.maxRssKiB * 1024.0 / static_cast<double>(st.st_size));
  std::printf("   steps, in this process (wall / cpu):\n");
  auto row = [](const char* name, const Step& s, const char* note = "") {
    std::printf("     %-22s %7.2f s / %6.2f s %s\n", name, s.wall, s.cpu, note);
  };
  row("(read the file whole)", tRead, "for comparison");
  row("(SHA-256 of it)", tSha, "for comparison");
  row("read + decode", tParse);
  row("note + replay", tRebuild);
  row("holder", tHolder);
  row("engine (Tag)", tEngine, res.OK ? "PASS" : "DENY");
  row("revocations", tRevoked);
  std::printf("   report of the last run:\n");
  for (size_t at = 0; at < report.size();) {
    const size_t end = report.find('\n', at);
    std::printf("     %s\n", report.substr(at, end - at).c_str());
    if (end == std::string::npos) break;
    at = end + 1;
  }
  if (!keep) std::filesystem::remove_all(dir);
  return 0;
}
