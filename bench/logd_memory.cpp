// Memory of a real velmo-logd process under clients that never read their answers or never finish
// their bodies. Prints figures; it is not a Google Benchmark program (it has its own main).
//
//   bench_logd_memory --logd PATH [--entries N] [--scenario answers|bodies|both] [--dir PATH]
//                     [--seconds N] [-- extra velmo-logd flags]
//
// A log of --entries tag statements (about 6 KB each) is written straight into an SQLite store
// under a new log key; velmo-logd (the program at --logd) is started on it on a free loopback port,
// and its resident memory (VmRSS of /proc/PID/status) is read before, during (the highest of
// samples every 100 ms for --seconds) and 3 s after each scenario, as MB above idle:
//
//   answers: 512 connections from 8 addresses (127.0.0.2 to 127.0.0.9), each sending 50 pipelined
//            GET /api/v1/entries?start=1&limit=1000 and never reading; meanwhile a fresh client
//            fetches the log key and that page, and its wait is printed.
//   bodies:  1,000 connections from 16 addresses, each sending 1,023 KiB of an announced 1 MiB
//            POST /api/v1/entries and then nothing; twice (the second round after the first is
//            closed), as a client that reconnects would.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fill_store.h"
#include "keys/keys.h"
#include "server/store/sqlite_store.h"

using namespace velmo;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void Die(const std::string& msg) {
  std::fprintf(stderr, "bench_logd_memory: %s\n", msg.c_str());
  std::exit(1);
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Resident memory of a process in MB, from /proc.
double RssMB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  return 0;
}

// A socket from 127.0.0.<from> to the server; -1 when it cannot connect.
int Connect(int port, int from) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in src{};
  src.sin_family = AF_INET;
  src.sin_addr.s_addr = htonl((127u << 24) | static_cast<uint32_t>(from));
  if (from > 1 && bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
    close(fd);
    return -1;
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

bool SendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// One whole answer of a request on a new connection.
struct Fetched {
  int status = 0;      // 0: none
  double first = 0;    // ms to the first byte of the answer
  double total = 0;    // ms to its last
};

Fetched Fetch(int port, const std::string& target) {
  auto t0 = Clock::now();
  int fd = Connect(port, 1);
  if (fd < 0) return {};
  Fetched f;
  SendAll(fd, "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string got;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 30000) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    if (got.empty()) f.first = Ms(Clock::now() - t0);
    got.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  f.status = got.size() > 12 ? std::atoi(got.substr(9, 3).c_str()) : 0;
  f.total = Ms(Clock::now() - t0);
  return f;
}

// The highest RSS over a while, sampled every 100 ms.
double PeakOver(pid_t pid, int seconds) {
  double peak = 0;
  auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    peak = std::max(peak, RssMB(pid));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return peak;
}

void CloseAll(std::vector<int>& fds) {
  for (int fd : fds) close(fd);
  fds.clear();
}

void Answers(pid_t pid, int port, int seconds) {
  const double idle = RssMB(pid);
  std::string pipeline;
  for (int i = 0; i < 50; ++i) pipeline += "GET /api/v1/entries?start=1&limit=1000 HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<int> fds;
  auto t0 = Clock::now();
  for (int i = 0; i < 512; ++i) {
    int fd = Connect(port, 2 + i % 8);
    if (fd < 0 || !SendAll(fd, pipeline)) Die("connection " + std::to_string(i) + " failed");
    fds.push_back(fd);
  }
  const double opened = Ms(Clock::now() - t0);
  auto key = Fetch(port, "/api/v1/log-key");
  auto page = Fetch(port, "/api/v1/entries?start=1&limit=1000");
  const double peak = PeakOver(pid, seconds);
  auto late = Fetch(port, "/api/v1/entries?start=1&limit=1000");
  CloseAll(fds);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const double after = RssMB(pid);
  std::printf("answers: 512 connections x 50 pipelined pages, never read (sent in %.0f ms)\n", opened);
  std::printf("  RSS idle %.1f MB; during %+.1f MB (peak over %d s); 3 s after closing %+.1f MB\n", idle, peak - idle,
              seconds, after - idle);
  std::printf("  fresh client meanwhile: log-key %d in %.1f ms; page %d, first byte in %.1f ms, whole in %.1f ms\n",
              key.status, key.total, page.status, page.first, page.total);
  std::printf("  the same page after %d s: %d, first byte in %.1f ms, whole in %.1f ms\n", seconds, late.status,
              late.first, late.total);
}

void Bodies(pid_t pid, int port, int seconds) {
  const double idle = RssMB(pid);
  const std::string head =
      "POST /api/v1/entries HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 1048576\r\n\r\n";
  const std::string part = head + std::string(1023u << 10, '{');
  double peaks[2] = {0, 0}, afters[2] = {0, 0};
  for (int round = 0; round < 2; ++round) {
    std::vector<int> fds;
    auto t0 = Clock::now();
    int failed = 0;
    for (int i = 0; i < 1000; ++i) {
      int fd = Connect(port, 2 + i % 16);
      if (fd < 0) {
        ++failed;
        continue;
      }
      if (!SendAll(fd, part)) ++failed;
      fds.push_back(fd);
    }
    const double sent = Ms(Clock::now() - t0);
    peaks[round] = PeakOver(pid, seconds);
    auto key = Fetch(port, "/api/v1/log-key");
    CloseAll(fds);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    afters[round] = RssMB(pid);
    std::printf("bodies round %d: 1000 connections x 1023 KiB of 1 MiB (sent in %.0f ms, %d cut off early)\n",
                round + 1, sent, failed);
    std::printf("  RSS idle %.1f MB; during %+.1f MB (peak over %d s); 3 s after closing %+.1f MB; log-key %d in %.1f ms\n",
                idle, peaks[round] - idle, seconds, afters[round] - idle, key.status, key.total);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string logd, dir, scenario = "both";
  uint64_t entries = 1100;
  int seconds = 8;
  std::vector<std::string> extra;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) Die(a + " needs a value");
      return argv[++i];
    };
    if (a == "--logd") logd = next();
    else if (a == "--entries") entries = std::strtoull(next().c_str(), nullptr, 10);
    else if (a == "--scenario") scenario = next();
    else if (a == "--dir") dir = next();
    else if (a == "--seconds") seconds = std::atoi(next().c_str());
    else if (a == "--") {
      for (++i; i < argc; ++i) extra.push_back(argv[i]);
    } else Die("unknown flag " + a);
  }
  if (logd.empty()) Die("--logd PATH of the velmo-logd program is required");
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  signal(SIGPIPE, SIG_IGN);

  bool own = dir.empty();
  if (own) {
    char tmpl[] = "/tmp/velmo-memory-XXXXXX";
    if (!mkdtemp(tmpl)) Die("cannot make a temporary directory");
    dir = tmpl;
  }
  const std::string db = dir + "/log.db", keyPath = dir + "/log.key", pass = "bench passphrase";
  {
    auto logKey = keys::Generate("signing", "velmo-logd");
    auto signing = keys::Generate("signing", "bench");
    if (!logKey || !signing) Die("cannot make keys");
    if (auto w = keys::WriteEncrypted(keyPath, *logKey, pass); !w) Die(w.error().msg);
    auto store = server::OpenSQLite(db);
    if (!store) Die(store.error().msg);
    if (auto f = bench::FillStore(**store, entries, *logKey, *signing); !f) Die(f.error().msg);
    // Opened once in this process, so that the database is bound to the key as velmo-logd binds it.
    server::SequencerOptions so;
    so.refreshSeconds = 0;
    so.scanSeconds = 0;
    if (auto seq = server::Sequencer::Open(**store, *logKey, so); !seq) Die(seq.error().msg);
  }

  int errPipe[2];
  if (pipe(errPipe) != 0) Die("pipe");
  pid_t pid = fork();
  if (pid == 0) {
    dup2(errPipe[1], 2);
    close(errPipe[0]);
    setenv("VELMO_LOGD_PASSPHRASE", pass.c_str(), 1);
    std::vector<std::string> args = {logd, "--listen", "127.0.0.1:0", "--db", db, "--key", keyPath, "--quiet",
                                     "--refresh", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> av;
    for (auto& s : args) av.push_back(s.data());
    av.push_back(nullptr);
    execv(logd.c_str(), av.data());
    _exit(127);
  }
  close(errPipe[1]);
  // The port, from "velmo-logd listening on HOST:PORT".
  std::string text;
  int port = 0;
  char buf[4096];
  while (port == 0) {
    ssize_t n = read(errPipe[0], buf, sizeof buf);
    if (n <= 0) Die("velmo-logd did not start: " + text);
    text.append(buf, static_cast<size_t>(n));
    size_t at = text.find("listening on ");
    if (at != std::string::npos) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) continue;
      std::string addr = text.substr(at + 13, end - at - 13);
      port = std::atoi(addr.substr(addr.rfind(':') + 1).c_str());
    }
  }
  // The rest of its log is drained so that it never blocks on a full pipe.
  std::thread drain([fd = errPipe[0]] {
    char b[4096];
    while (read(fd, b, sizeof b) > 0) {
    }
  });
  // Let its start-up checks settle before idle is read.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::printf("velmo-logd pid %d on port %d, %llu entries\n", pid, port, static_cast<unsigned long long>(entries));
  if (scenario == "answers" || scenario == "both") Answers(pid, port, seconds);
  if (scenario == "bodies" || scenario == "both") Bodies(pid, port, seconds);
  kill(pid, SIGTERM);
  int st = 0;
  waitpid(pid, &st, 0);
  drain.join();
  if (own) std::filesystem::remove_all(dir);
  return 0;
}
