// Inclusion proofs of velmo-logd on a log of 100,000 entries (real signed envelopes as bodies, one
// signed checkpoint), in a SQLite store in a temporary folder.
//
// BM_ProofKept: one proof with the subtree hashes already kept (every request after the first):
//   the leaves of the entry's block and of the last block read from the store, a few hundred hashes.
// BM_ProofFirstRequest: the first proof of a server, which keeps the hashes of every whole block.
// BM_ProofFromEveryLeaf: what a proof costs without kept hashes: every leaf hash read from the
//   store and the tree hashed from them.
// BM_ProofRoute: GET /api/v1/proof?index=N against a server in this process over loopback, with
//   the project's client (JSON parsed), the kept hashes warm.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "crypto/sha256.h"
#include "docs/docs.h"
#include "fill_store.h"
#include "keys/keys.h"
#include "logclient/api.h"
#include "server/api/http.h"
#include "server/log/proofs.h"
#include "server/log/sequencer.h"
#include "server/store/compact.h"
#include "server/store/sqlite_store.h"
#include "tlog/tlog.h"

namespace {

using namespace velmo;

constexpr uint64_t kEntries = 100000;

template <class T>
T Must(Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "bench_logd_proof: %s: %s\n", what, r.error().msg.c_str());
    std::exit(1);
  }
  return std::move(*r);
}
void Must(Status r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "bench_logd_proof: %s: %s\n", what, r.error().msg.c_str());
    std::exit(1);
  }
}

// The store of the benchmark log, made once per run.
struct Log {
  std::string dir, db;
  keys::Key logKey = Must(keys::Generate("signing", "log"), "key");
  std::unique_ptr<server::Store> store;

  Log() {
    char tmpl[] = "/tmp/velmo-bench-proof-XXXXXX";
    if (!mkdtemp(tmpl)) {
      std::perror("bench_logd_proof: temporary folder");
      std::exit(1);
    }
    dir = tmpl;
    db = dir + "/log.db";
    keys::Key signing = Must(keys::Generate("signing", "bench"), "key");
    store = Must(server::OpenSQLite(db), "open store");
    Must(bench::FillStore(*store, kEntries, logKey, signing), "fill store");
  }
  ~Log() {
    store.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Log& TheLog() {
  static Log log;
  return log;
}

void BM_ProofKept(benchmark::State& state) {
  Log& log = TheLog();
  server::ProofMaker maker;
  auto view = Must(log.store->Read(), "read");
  Must(maker.Prove(*view, 0, kEntries), "first proof");
  std::mt19937_64 rng(1);
  for (auto _ : state) {
    auto p = maker.Prove(*view, rng() % kEntries, kEntries);
    if (!p) state.SkipWithError(p.error().msg.c_str());
    benchmark::DoNotOptimize(p);
  }
  state.counters["kept_bytes"] = static_cast<double>(maker.blocks() * 2 * sizeof(tlog::Hash));
}
BENCHMARK(BM_ProofKept)->Unit(benchmark::kMicrosecond);

void BM_ProofFirstRequest(benchmark::State& state) {
  Log& log = TheLog();
  auto view = Must(log.store->Read(), "read");
  for (auto _ : state) {
    server::ProofMaker maker;
    auto p = maker.Prove(*view, kEntries / 2, kEntries);
    if (!p) state.SkipWithError(p.error().msg.c_str());
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_ProofFirstRequest)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ProofFromEveryLeaf(benchmark::State& state) {
  Log& log = TheLog();
  auto view = Must(log.store->Read(), "read");
  std::mt19937_64 rng(1);
  for (auto _ : state) {
    auto leaves = Must(view->Leaves(0, kEntries), "leaves");
    auto p = tlog::prove(leaves, rng() % kEntries);
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_ProofFromEveryLeaf)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ProofRoute(benchmark::State& state) {
  Log& log = TheLog();
  server::SequencerOptions so;
  so.refreshSeconds = 0;
  so.scanSeconds = 0;
  auto seq = Must(server::Sequencer::Open(*log.store, log.logKey, so), "open log");
  server::HttpOptions ho;
  ho.threads = 2;
  server::HttpServer http(*seq, ho);
  const int port = Must(http.Bind("127.0.0.1", 0), "bind");
  std::thread serving([&] { (void)http.Serve(); });
  logclient::ApiClient api("http://127.0.0.1:" + std::to_string(port), 20000);
  Must(api.get("/api/v1/proof?index=0"), "first proof");
  std::mt19937_64 rng(1);
  for (auto _ : state) {
    auto v = api.get("/api/v1/proof?index=" + std::to_string(rng() % kEntries));
    if (!v) state.SkipWithError(v.error().msg.c_str());
    benchmark::DoNotOptimize(v);
  }
  http.Stop();
  serving.join();
  seq->Stop();
}
BENCHMARK(BM_ProofRoute)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
