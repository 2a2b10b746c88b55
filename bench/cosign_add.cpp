// add-checkpoint of the cosigner library: logs whose checkpoints are one entry apart, each with its
// consistency proof, in a SQLite store in a temporary folder. Each one checks the note's two
// signatures, the proof, commits the record durably (synchronous), then cosigns with both keys.
// items_per_second is add-checkpoint/s.
//
// BM_AddCheckpoint: the whole path, as the cosigner program runs it; with one thread (one log
//   pushing) and with eight (eight logs pushing at once, whose adds share commits).
// BM_CheckAndCosignOnly: the signatures alone (note check and cosignature), no store: what the
//   disk adds is the difference.
// Run: cmake -DVELMO_BENCH=ON ... && ninja bench_cosign_add && build/release/bench_cosign_add
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/config.h"
#include "base/encoding.h"
#include "cosign/store.h"
#include "keys/keys.h"
#include "tlog/tlog.h"

namespace {

using namespace velmo;

constexpr uint64_t kCheckpoints = 1500;  // per log
constexpr int kLogs = 8;

struct Log {
  keys::Key key = keys::Generate("signing", "velmo-log").value();
  std::vector<tlog::Hash> leaves;
  std::vector<std::string> notes;              // notes[s]: the checkpoint of size s
  std::vector<tlog::ConsistencyProof> proofs;  // proofs[s]: from s - 1 to s
  Log() {
    tlog::RootBuilder b;
    notes.emplace_back();
    proofs.emplace_back();
    for (uint64_t s = 1; s <= kCheckpoints; ++s) {
      leaves.push_back(tlog::leafHash(s - 1, "tag", "entry " + std::to_string(s)));
      b.add(leaves.back());
      const std::string text = std::string(config::kOrigin) + "\nsize " + std::to_string(s) + "\nroot " +
                               HexEncode(b.root()) + "\ntime 1700000000\n\n";
      const keys::Signatures sig = key.Sign(text).value();
      notes.push_back(text + "\xE2\x80\x94 velmo-log " + Base64Encode(sig.ed) + "\n\xE2\x80\x94 velmo-log " +
                      Base64Encode(sig.ml) + "\n");
      proofs.push_back(tlog::proveConsistency(leaves, s - 1).value());
    }
  }
};

const std::vector<Log>& TheLogs() {
  static const std::vector<Log> logs(kLogs);
  return logs;
}

// One cosigner for all threads of a run, made by thread 0 before the threads start together.
std::unique_ptr<cosign::Cosigner> shared;
std::string sharedDir;

void Setup() {
  char tmpl[] = "/tmp/velmo-bench-cosign-XXXXXX";
  if (!::mkdtemp(tmpl)) std::abort();
  sharedDir = tmpl;
  shared = cosign::Cosigner::Open(sharedDir + "/cosigner.db", keys::Generate("signing", "velmo-cosigner").value())
               .value();
  for (const Log& l : TheLogs())
    if (!shared->Watch(l.key.Public())) std::abort();
}

void Teardown() {
  shared.reset();
  std::filesystem::remove_all(sharedDir);
}

// Each thread pushes the checkpoints of its own log, one entry apart, as a log server would.
void BM_AddCheckpoint(benchmark::State& state) {
  const Log& log = TheLogs()[static_cast<size_t>(state.thread_index())];
  if (state.thread_index() == 0) Setup();
  uint64_t size = 0;
  for (auto _ : state) {
    if (size == kCheckpoints) {
      state.SkipWithError("out of prepared checkpoints");
      break;
    }
    ++size;
    auto r = shared->AddCheckpoint(log.key.ID(), size - 1, log.proofs[size], log.notes[size]);
    if (!r) {
      state.SkipWithError(r.error().msg.c_str());
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(size));
  if (state.thread_index() == 0) Teardown();
}
// One log at a time: every add waits for its own sync.
BENCHMARK(BM_AddCheckpoint)->Iterations(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);
// Eight logs pushing at once: adds share syncs.
BENCHMARK(BM_AddCheckpoint)->Threads(kLogs)->Iterations(1000)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_CheckAndCosignOnly(benchmark::State& state) {
  const Log& log = TheLogs()[0];
  const keys::Key cosigner = keys::Generate("signing", "velmo-cosigner").value();
  const keys::PublicKey pub = log.key.Public();
  uint64_t size = 0;
  for (auto _ : state) {
    size = size % kCheckpoints + 1;
    auto head = tlog::VerifyNote(log.notes[size], pub);
    auto text = cosign::CheckpointText(log.notes[size]);
    if (!head || !text) std::abort();
    auto sig = cosign::Cosign(cosigner, log.key.ID(), 1700000001, *text);
    benchmark::DoNotOptimize(sig);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CheckAndCosignOnly)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
