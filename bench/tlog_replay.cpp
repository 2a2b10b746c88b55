// Replay and bundle figures.
//
// BM_BundleReadAndRebuild: writes a bundle of 100,000 entries of about 7 KB (a validly signed
// checkpoint over all of them), then, in a child process, reads it with ReadSnapshotFile and checks
// it with rebuild; reports the wall time and the child's peak resident memory as a multiple of
// the file's size (the aim is at most 2).
// BM_Sha256Only / BM_Restore: the same number of entries hashed with SHA-256 alone, and
// replayed; BM_Restore reports its time as a multiple of SHA-256 alone (the aim is at most 1.3).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

#include "base/config.h"
#include "base/encoding.h"
#include "cli/cli.h"
#include "logclient/bundle.h"
#include "logclient/check.h"
#include "logclient/pin.h"
#include "tlog/tlog.h"

namespace {

using namespace velmo;

constexpr size_t kEntries = 100000;
constexpr size_t kBodySize = 7000;

// Entry i's body: printable bytes, as an envelope's JSON and base64 text would be.
std::string bodyOf(size_t i) {
  std::mt19937_64 rng(i);
  std::string b(kBodySize, ' ');
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < b.size(); i += 10) {
    uint64_t r = rng();
    for (size_t j = i; j < i + 10 && j < b.size(); ++j, r >>= 6) b[j] = kAlphabet[r & 63];
  }
  return b;
}

const char* kindOf(size_t i) { return i % 10 == 0 ? "register" : "tag"; }

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// --- the bundle file -------------------------------------------------------------------------

struct BundleFile {
  std::string path;
  size_t size = 0;
};

std::string signNote(const keys::Key& k, const std::string& text) {
  const keys::Signatures s = k.Sign(text).value();
  return text + "\xE2\x80\x94 velmo-log " + Base64Encode(s.ed) + "\n\xE2\x80\x94 velmo-log " + Base64Encode(s.ml) + "\n";
}

// Written entry by entry, so that this process never holds the whole log.
const BundleFile& bundleFile() {
  static const BundleFile f = [] {
    BundleFile out;
    out.path = "/tmp/velmo-bench-" + std::to_string(::getpid()) + ".velmo";
    const keys::Key key = keys::Generate("signing", "velmo-log").value();
    const keys::PublicKey pub = key.Public();

    std::vector<tlog::Hash> leaves;
    leaves.reserve(kEntries);
    for (size_t i = 0; i < kEntries; ++i) leaves.push_back(tlog::leafHash(i, kindOf(i), bodyOf(i)));
    const tlog::Hash root = tlog::tree(leaves);

    logclient::Snapshot head;
    head.Format = "velmo.bundle/v1";
    head.Ref = "localhost:5000/acme/app:1.0";
    head.Server = "https://log.example";
    head.LogKey = logd::LogKey{config::kOrigin, pub.id, "velmo-log", Base64Encode(pub.ed), Base64Encode(pub.mlEncoding)};
    auto& cp = head.Checkpoint;
    cp.TreeSize = kEntries;
    cp.Root = HexEncode(root);
    cp.Note = signNote(key, std::string(config::kOrigin) + "\nsize " + std::to_string(kEntries) + "\nroot " + cp.Root +
                                "\ntime 1765870100\n");
    cp.NoteHash = HexEncode(crypto::Sha256(cp.Note));
    cp.Time = "2025-12-16T07:28:20Z";
    cp.Unix = 1765870100;
    cp.Slot = 2 * kEntries + 1;

    // The head and tail come from the writer itself; the entries are written between them.
    const std::string empty = logclient::SnapshotJson(head);
    const size_t cut = empty.rfind("[]") + 1;
    std::ofstream file(out.path, std::ios::binary | std::ios::trunc);
    file << empty.substr(0, cut);
    for (size_t i = 0; i < kEntries; ++i) {
      logclient::Snapshot one;
      one.Entries.push_back(logd::EntryView{i, kindOf(i), 2 * i + 1, 1765870000, bodyOf(i)});
      const std::string text = logclient::SnapshotJson(one);
      const size_t open = text.find("\"entries\":[") + 11;
      if (i) file << ',';
      file << text.substr(open, text.size() - open - 3);  // without "]}\n"
    }
    file << empty.substr(cut);
    file.close();
    out.size = static_cast<size_t>(std::ifstream(out.path, std::ios::binary | std::ios::ate).tellg());
    return out;
  }();
  return f;
}

struct ChildFigures {
  double wall = 0;
  long maxrssKB = 0;
  long startKB = 0;
  bool ok = false;
};

long residentKB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// Reads and checks the bundle in a child process, whose peak memory is then its own.
ChildFigures readInChild(const std::string& path) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ChildFigures f;
    f.startKB = residentKB();
    const auto t0 = std::chrono::steady_clock::now();
    {
      std::ostringstream notes;
      logclient::State st;
      auto loaded = logclient::ReadSnapshotFile(path);
      auto key = loaded.passed() ? logclient::bundleKey(*loaded, st, notes) : Result<keys::PublicKey>(Err(""));
      if (key) {
        auto checked = logclient::rebuild(std::move(*loaded), *key);
        f.ok = checked.has_value() && checked->first.Entries.size() == kEntries;
        if (!checked) std::fprintf(stderr, "rebuild: %s\n", checked.error().msg.c_str());
      } else {
        std::fprintf(stderr, "read: %s\n", (loaded.passed() ? key.error() : loaded.error()).msg.c_str());
      }
    }
    f.wall = seconds(std::chrono::steady_clock::now() - t0);
    struct rusage ru {};
    ::getrusage(RUSAGE_SELF, &ru);
    f.maxrssKB = ru.ru_maxrss;
    (void)!::write(fds[1], &f, sizeof f);
    ::_exit(0);
  }
  ::close(fds[1]);
  ChildFigures f;
  if (::read(fds[0], &f, sizeof f) != static_cast<ssize_t>(sizeof f)) f = {};
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return f;
}

void BM_BundleReadAndRebuild(benchmark::State& state) {
  const BundleFile& file = bundleFile();
  ChildFigures last;
  for (auto _ : state) {
    last = readInChild(file.path);
    if (!last.ok) state.SkipWithError("the bundle did not check");
    state.SetIterationTime(last.wall);
  }
  const double fileMB = static_cast<double>(file.size) / (1 << 20);
  state.counters["file_MB"] = fileMB;
  state.counters["peak_MB"] = static_cast<double>(last.maxrssKB) / 1024;
  state.counters["peak_over_file"] = static_cast<double>(last.maxrssKB) * 1024 / static_cast<double>(file.size);
  state.counters["start_MB"] = static_cast<double>(last.startKB) / 1024;
  state.counters["entries_per_s"] = static_cast<double>(kEntries) / last.wall;
  std::remove(file.path.c_str());
}
BENCHMARK(BM_BundleReadAndRebuild)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// --- replay ----------------------------------------------------------------------------------

struct ReplayData {
  std::vector<tlog::Entry> entries;
  tlog::Checkpoint cp;
};

ReplayData& replayData() {
  static ReplayData d = [] {
    ReplayData r;
    r.entries.reserve(kEntries);
    std::vector<tlog::Hash> leaves;
    for (size_t i = 0; i < kEntries; ++i) {
      r.entries.push_back(tlog::Entry{i, kindOf(i), bodyOf(i), 2 * i + 1, 0});
      leaves.push_back(tlog::leafHash(i, r.entries[i].Kind, r.entries[i].Body));
    }
    r.cp.TreeSize = kEntries;
    r.cp.Root = tlog::tree(leaves);
    r.cp.Note = "note";
    r.cp.NoteHash = crypto::Sha256(r.cp.Note);
    return r;
  }();
  return d;
}

double sha256Pass(const std::vector<tlog::Entry>& entries) {
  const auto t0 = std::chrono::steady_clock::now();
  for (const tlog::Entry& e : entries) benchmark::DoNotOptimize(crypto::Sha256(e.Body));
  return seconds(std::chrono::steady_clock::now() - t0);
}

void BM_Sha256Only(benchmark::State& state) {
  ReplayData& d = replayData();
  for (auto _ : state) state.SetIterationTime(sha256Pass(d.entries));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEntries));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kEntries * kBodySize));
}
BENCHMARK(BM_Sha256Only)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_Restore(benchmark::State& state) {
  ReplayData& d = replayData();
  double replay = 0, sha = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto log = tlog::Restore(std::move(d.entries), {d.cp});
    const double t = seconds(std::chrono::steady_clock::now() - t0);
    if (!log) {
      state.SkipWithError(log.error().msg.c_str());
      break;
    }
    d.entries = std::move(log->Entries);  // back for the next pass
    state.SetIterationTime(t);
    replay += t;
    sha += sha256Pass(d.entries);  // the same bytes, right after, for the ratio
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEntries));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kEntries * kBodySize));
  state.counters["ratio_to_sha256"] = sha > 0 ? replay / sha : 0;
}
BENCHMARK(BM_Restore)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
