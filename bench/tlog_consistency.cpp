// Consistency proofs over a tree of 1,000,000 leaves.
//
// BM_ConsistencyProveFromLeaves: proveConsistency over the plain list of leaf hashes; every leaf
//   is hashed into the nodes the proof names (O(n)).
// BM_ConsistencyProveFromKeptSubtrees: ConsistencyWith over the hashes of the complete aligned
//   subtrees, kept in memory the way the log server keeps them for inclusion proofs (O(log^2 n)).
// BM_ConsistencyCheck: VerifyConsistency of such a proof (no I/O).
// Run: cmake -DVELMO_BENCH=ON ... && ninja bench_tlog_consistency && build/release/bench_tlog_consistency
#include <benchmark/benchmark.h>

#include <bit>
#include <random>
#include <vector>

#include "tlog/path.h"
#include "tlog/tlog.h"

namespace {

using namespace velmo;
using tlog::Hash;

constexpr uint64_t kLeaves = 1'000'000;

struct Tree {
  std::vector<std::vector<Hash>> levels;  // levels[j][i]: the hash of leaves [i << j, (i + 1) << j)
  Tree() {
    std::vector<Hash> leaves;
    leaves.reserve(kLeaves);
    for (uint64_t i = 0; i < kLeaves; ++i) leaves.push_back(tlog::leafHash(i, "tag", "entry " + std::to_string(i)));
    levels.push_back(std::move(leaves));
    while (levels.back().size() > 1) {
      const std::vector<Hash>& below = levels.back();
      std::vector<Hash> up;
      for (size_t i = 0; i + 1 < below.size(); i += 2) up.push_back(tlog::nodeHash(below[i], below[i + 1]));
      levels.push_back(std::move(up));
    }
  }
  Hash Node(uint64_t lo, uint64_t n) const {
    if (std::has_single_bit(n) && lo % n == 0) return levels[std::countr_zero(n)][lo / n];
    const uint64_t k = tlog::split(n);
    return tlog::nodeHash(Node(lo, k), Node(lo + k, n - k));
  }
  tlog::ConsistencyProof Prove(uint64_t m, uint64_t n) const {
    return tlog::ConsistencyWith(m, n, [this](uint64_t lo, uint64_t len) -> Result<Hash> { return Node(lo, len); })
        .value();
  }
};

const Tree& TheTree() {
  static const Tree t;
  return t;
}

uint64_t OldSize(std::mt19937_64& rng) { return 1 + rng() % (kLeaves - 1); }

void BM_ConsistencyProveFromLeaves(benchmark::State& state) {
  const Tree& t = TheTree();
  std::mt19937_64 rng(1);
  for (auto _ : state) {
    auto p = tlog::proveConsistency(t.levels[0], OldSize(rng));
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_ConsistencyProveFromLeaves)->Unit(benchmark::kMillisecond);

void BM_ConsistencyProveFromKeptSubtrees(benchmark::State& state) {
  const Tree& t = TheTree();
  std::mt19937_64 rng(2);
  for (auto _ : state) {
    auto p = t.Prove(OldSize(rng), kLeaves);
    benchmark::DoNotOptimize(p);
  }
}
BENCHMARK(BM_ConsistencyProveFromKeptSubtrees)->Unit(benchmark::kMicrosecond);

void BM_ConsistencyCheck(benchmark::State& state) {
  const Tree& t = TheTree();
  std::mt19937_64 rng(3);
  struct Case {
    uint64_t m;
    Hash oldRoot;
    tlog::ConsistencyProof proof;
  };
  std::vector<Case> cases;
  for (int i = 0; i < 64; ++i) {
    const uint64_t m = OldSize(rng);
    cases.push_back({m, t.Node(0, m), t.Prove(m, kLeaves)});
  }
  const Hash newRoot = t.Node(0, kLeaves);
  size_t i = 0;
  for (auto _ : state) {
    const Case& c = cases[i++ % cases.size()];
    if (!tlog::VerifyConsistency(c.m, kLeaves, c.oldRoot, newRoot, c.proof)) state.SkipWithError("refused");
  }
}
BENCHMARK(BM_ConsistencyCheck)->Unit(benchmark::kMicrosecond);

}  // namespace
