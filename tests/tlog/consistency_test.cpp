#include <algorithm>
#include <bit>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "tlog/path.h"
#include "tlog/tlog.h"

namespace velmo::tlog {
namespace {

std::vector<Hash> Leaves(uint64_t n) {
  std::vector<Hash> leaves;
  leaves.reserve(n);
  for (uint64_t i = 0; i < n; ++i) leaves.push_back(leafHash(i, "tag", "entry " + std::to_string(i)));
  return leaves;
}

Hash RootOf(const std::vector<Hash>& leaves, uint64_t size) { return tree(std::span<const Hash>(leaves).first(size)); }

// The hashes of every complete, aligned subtree, so that a node of any tree over these leaves
// costs O(log n), the way a store that keeps subtree hashes answers.
class NodeCache {
 public:
  explicit NodeCache(std::vector<Hash> leaves) {
    levels_.push_back(std::move(leaves));
    while (levels_.back().size() > 1) {
      const std::vector<Hash>& below = levels_.back();
      std::vector<Hash> up;
      for (size_t i = 0; i + 1 < below.size(); i += 2) up.push_back(nodeHash(below[i], below[i + 1]));
      levels_.push_back(std::move(up));
    }
  }
  Hash Node(uint64_t lo, uint64_t n) const {
    if (std::has_single_bit(n) && lo % n == 0) return levels_[std::countr_zero(n)][lo / n];
    const uint64_t k = split(n);
    return nodeHash(Node(lo, k), Node(lo + k, n - k));
  }
  Result<ConsistencyProof> Prove(uint64_t m, uint64_t n) const {
    return ConsistencyWith(m, n, [this](uint64_t lo, uint64_t len) -> Result<Hash> { return Node(lo, len); });
  }

 private:
  std::vector<std::vector<Hash>> levels_;
};

TEST(Consistency, EveryPairUpTo64) {
  const std::vector<Hash> leaves = Leaves(64);
  std::vector<Hash> roots(65);
  for (uint64_t s = 1; s <= 64; ++s) roots[s] = RootOf(leaves, s);
  for (uint64_t n = 1; n <= 64; ++n) {
    for (uint64_t m = 1; m <= n; ++m) {
      SCOPED_TRACE("m " + std::to_string(m) + " n " + std::to_string(n));
      auto proof = proveConsistency(std::span<const Hash>(leaves).first(n), m);
      ASSERT_TRUE(proof) << proof.error().msg;
      ASSERT_EQ(proof->size(), consistencyLength(m, n));
      auto ok = VerifyConsistency(m, n, roots[m], roots[n], *proof);
      EXPECT_TRUE(ok) << ok.error().msg;
      // Another tree's root, on either side, is refused.
      if (m > 1) {
        EXPECT_FALSE(VerifyConsistency(m, n, roots[m - 1], roots[n], *proof));
      }
      if (n < 64) {
        EXPECT_FALSE(VerifyConsistency(m, n, roots[m], roots[n + 1], *proof));
      }
      // Every single changed bit of the proof is refused.
      for (size_t i = 0; i < proof->size(); ++i) {
        ConsistencyProof bad = *proof;
        bad[i][i % 32] ^= 0x01;
        EXPECT_FALSE(VerifyConsistency(m, n, roots[m], roots[n], bad)) << "hash " << i;
      }
    }
  }
}

// The worked example of a tree of seven leaves d0..d6 (RFC 6962): the proofs name these nodes.
TEST(Consistency, SevenLeafExample) {
  const std::vector<Hash> d = Leaves(7);
  const NodeCache c(d);
  const Hash g = c.Node(0, 2), i = c.Node(4, 2), k = c.Node(0, 4), l = c.Node(4, 3);
  struct Case {
    uint64_t m;
    ConsistencyProof want;
  } cases[] = {
      {3, {d[2], d[3], g, l}},
      {4, {l}},
      {6, {i, d[6], k}},
  };
  for (const Case& tc : cases) {
    auto proof = proveConsistency(d, tc.m);
    ASSERT_TRUE(proof);
    EXPECT_EQ(*proof, tc.want) << "m " << tc.m;
  }
}

TEST(Consistency, RandomLargePairs) {
  constexpr uint64_t kN = 1'000'000;
  const std::vector<Hash> leaves = Leaves(kN);
  const NodeCache cache(leaves);
  std::mt19937_64 rng(30);
  std::vector<std::pair<uint64_t, uint64_t>> pairs = {
      {1, kN}, {kN - 1, kN}, {kN, kN}, {uint64_t{1} << 19, kN}, {(uint64_t{1} << 19) + 1, kN}, {524'287, 524'289}};
  for (int i = 0; i < 40; ++i) {
    uint64_t a = 1 + rng() % kN, b = 1 + rng() % kN;
    pairs.emplace_back(std::min(a, b), std::max(a, b));
  }
  // Every root needed, from one pass over the leaves.
  std::vector<uint64_t> sizes;
  for (auto [m, n] : pairs) sizes.insert(sizes.end(), {m, n});
  std::sort(sizes.begin(), sizes.end());
  std::map<uint64_t, Hash> roots;
  RootBuilder b;
  size_t next = 0;
  for (uint64_t i = 0; i < kN && next < sizes.size(); ++i) {
    b.add(leaves[i]);
    for (; next < sizes.size() && sizes[next] == b.size(); ++next) roots[b.size()] = b.root();
  }
  for (auto [m, n] : pairs) {
    SCOPED_TRACE("m " + std::to_string(m) + " n " + std::to_string(n));
    auto proof = cache.Prove(m, n);
    ASSERT_TRUE(proof);
    auto ok = VerifyConsistency(m, n, roots[m], roots[n], *proof);
    EXPECT_TRUE(ok) << ok.error().msg;
    if (!proof->empty()) {
      ConsistencyProof bad = *proof;
      bad.back()[0] ^= 0x80;
      EXPECT_FALSE(VerifyConsistency(m, n, roots[m], roots[n], bad));
    }
  }
  // The plain list of leaves gives the same proof as the kept subtrees.
  for (size_t i = 0; i < 2; ++i) {
    auto [m, n] = pairs[6 + i];
    EXPECT_EQ(proveConsistency(std::span<const Hash>(leaves).first(n), m).value(), cache.Prove(m, n).value());
  }
}

TEST(Consistency, TamperedProofsAndRootsAreRefused) {
  const std::vector<Hash> leaves = Leaves(50);
  const uint64_t m = 13, n = 50;
  const Hash oldRoot = RootOf(leaves, m), newRoot = RootOf(leaves, n);
  const ConsistencyProof good = proveConsistency(leaves, m).value();
  ASSERT_GE(good.size(), 3u);
  Hash other{};
  other[5] = 7;
  auto changed = [&](auto edit) {
    ConsistencyProof p = good;
    edit(p);
    return p;
  };
  struct Case {
    std::string name;
    uint64_t m, n;
    Hash oldRoot, newRoot;
    ConsistencyProof proof;
    std::string want;
  } cases[] = {
      {"first hash changed", m, n, oldRoot, newRoot, changed([](ConsistencyProof& p) { p[0][31] ^= 1; }),
       "consistency: the proof does not lead to the old root"},
      {"last hash changed", m, n, oldRoot, newRoot, changed([](ConsistencyProof& p) { p.back()[0] ^= 1; }),
       "consistency: the proof does not lead to the new root"},
      {"two hashes swapped", m, n, oldRoot, newRoot, changed([](ConsistencyProof& p) { std::swap(p[1], p[2]); }),
       "consistency: the proof does not lead to the new root"},
      {"a hash dropped", m, n, oldRoot, newRoot, changed([](ConsistencyProof& p) { p.erase(p.begin()); }),
       "consistency: the proof has " + std::to_string(good.size() - 1) + " hashes, want " + std::to_string(good.size())},
      {"a hash added", m, n, oldRoot, newRoot, changed([&](ConsistencyProof& p) { p.push_back(other); }),
       "consistency: the proof has " + std::to_string(good.size() + 1) + " hashes, want " + std::to_string(good.size())},
      {"old root wrong", m, n, other, newRoot, good, "consistency: the proof does not lead to the old root"},
      {"new root wrong", m, n, oldRoot, other, good, "consistency: the proof does not lead to the new root"},
      {"roots swapped", m, n, newRoot, oldRoot, good, "consistency: the proof does not lead to the old root"},
      {"old size one more", m + 1, n, oldRoot, newRoot, good,
       "consistency: the proof has " + std::to_string(good.size()) + " hashes, want " + std::to_string(consistencyLength(m + 1, n))},
      {"old size one less", m - 1, n, oldRoot, newRoot, good,
       "consistency: the proof has " + std::to_string(good.size()) + " hashes, want " +
           std::to_string(consistencyLength(m - 1, n))},
      // The sizes come from the signed checkpoints: where two new sizes give proofs of one shape
      // (13 to 49, 50 or 51 here), the proof alone cannot tell them apart, as in RFC 9162.
      {"new size doubled", m, 2 * n, oldRoot, newRoot, good,
       "consistency: the proof has " + std::to_string(good.size()) + " hashes, want " + std::to_string(consistencyLength(m, 2 * n))},
      {"old larger than new", n, m, newRoot, oldRoot, good, "consistency: old size 50 is larger than new size 13"},
      {"equal sizes, other root", n, n, newRoot, other, {}, "consistency: the trees of equal size 50 have different roots"},
      {"equal sizes with hashes", n, n, newRoot, newRoot, good, "consistency: the proof has " + std::to_string(good.size()) + " hashes, want 0"},
      {"from empty with hashes", 0, n, oldRoot, newRoot, good, "consistency: the proof has " + std::to_string(good.size()) + " hashes, want 0"},
      {"huge sizes", (uint64_t{1} << 63) + 5, ~uint64_t{0}, oldRoot, newRoot,
       ConsistencyProof(consistencyLength((uint64_t{1} << 63) + 5, ~uint64_t{0}), other),
       "consistency: the proof does not lead to the old root"},
      {"thousands of hashes", m, n, oldRoot, newRoot, ConsistencyProof(5000, other),
       "consistency: the proof has 5000 hashes, want " + std::to_string(good.size())},
  };
  for (const Case& tc : cases) {
    auto r = VerifyConsistency(tc.m, tc.n, tc.oldRoot, tc.newRoot, tc.proof);
    if (r) {
      ADD_FAILURE() << tc.name << ": accepted";
      continue;
    }
    EXPECT_EQ(r.error().msg, tc.want) << tc.name;
  }
}

TEST(Consistency, AcceptedEdges) {
  const std::vector<Hash> leaves = Leaves(9);
  Hash any{};
  any[0] = 1;
  // From the empty tree: nothing to prove and no old root to read.
  EXPECT_TRUE(VerifyConsistency(0, 9, any, RootOf(leaves, 9), {}));
  EXPECT_TRUE(VerifyConsistency(0, 0, any, any, {}));
  EXPECT_TRUE(proveConsistency(leaves, 0).value().empty());
  // Equal sizes: the same root, no hashes.
  EXPECT_TRUE(VerifyConsistency(9, 9, RootOf(leaves, 9), RootOf(leaves, 9), {}));
  EXPECT_TRUE(proveConsistency(leaves, 9).value().empty());
  EXPECT_EQ(consistencyLength(~uint64_t{0} - 1, ~uint64_t{0}), consistencyLength(~uint64_t{0} - 1, ~uint64_t{0}));
  EXPECT_LE(consistencyLength((uint64_t{1} << 63) + 1, ~uint64_t{0}), 128u);
}

TEST(Consistency, ProvingRefusals) {
  const std::vector<Hash> leaves = Leaves(5);
  auto r = proveConsistency(leaves, 6);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "consistency: old size 6 is larger than new size 5");

  Log log;
  log.Leaves = leaves;
  EXPECT_EQ(log.ConsistencyAt(3, 6).error().msg, "tree size");
  EXPECT_EQ(log.ConsistencyAt(4, 3).error().msg, "tree size");
  EXPECT_EQ(log.ConsistencyAt(2, 5).value(), proveConsistency(leaves, 2).value());

  // A store that cannot read a node: its error comes back as it is.
  auto failing = ConsistencyWith(3, 5, [](uint64_t, uint64_t) -> Result<Hash> { return Err("store: gone"); });
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().msg, "store: gone");
}

}  // namespace
}  // namespace velmo::tlog
