// Proofs walk the tree from the root down to the leaf, taking the sibling at each split (RFC
// 6962's PATH); each sibling is a complete subtree or the tree's right edge. Complete subtrees of
// a block or more come from the kept levels; the right edge is joined from them and the last
// block; anything smaller is hashed from the leaves of its block, read once per request.
#include "server/log/proofs.h"

#include <algorithm>
#include <bit>
#include <deque>
#include <mutex>
#include <span>
#include <utility>

#include "tlog/path.h"

namespace velmo::server {

// One request's reads: the kept levels (under the maker's shared lock) and the blocks of leaves
// read from the store so far.
class ProofMaker::Reader {
 public:
  Reader(View& view, const std::vector<std::vector<tlog::Hash>>& levels, uint64_t size)
      : view_(view), levels_(levels), size_(size) {}

  // The hash of leaves [lo, hi), a range that the tree of size_ leaves has as a node.
  Result<tlog::Hash> Node(uint64_t lo, uint64_t hi) {
    const uint64_t n = hi - lo;
    if (n >= kBlock && std::has_single_bit(n)) {
      const unsigned bits = static_cast<unsigned>(std::countr_zero(n));
      const size_t level = bits - kBlockBits;
      const uint64_t i = lo >> bits;
      if (lo % n != 0 || level >= levels_.size() || i >= levels_[level].size())
        return Err("proof: the subtree of entries " + std::to_string(lo) + " to " + std::to_string(hi - 1) +
                   " is not kept");
      return levels_[level][i];
    }
    if (n > kBlock) {
      const uint64_t k = tlog::split(n);
      VASSIGN(tlog::Hash left, Node(lo, lo + k));
      VASSIGN(tlog::Hash right, Node(lo + k, hi));
      return tlog::nodeHash(left, right);
    }
    const uint64_t start = lo & ~(kBlock - 1);
    if (n == 0 || hi > start + kBlock) return Err("proof: entries " + std::to_string(lo) + " to " +
                                                  std::to_string(hi - 1) + " are not a node of one block");
    VASSIGN(const std::vector<tlog::Hash>* block, Block(start));
    return tlog::tree(std::span<const tlog::Hash>(*block).subspan(lo - start, n));
  }

  Result<tlog::Hash> Leaf(uint64_t index) {
    const uint64_t start = index & ~(kBlock - 1);
    VASSIGN(const std::vector<tlog::Hash>* block, Block(start));
    return (*block)[index - start];
  }

 private:
  // The leaves of the block from start that lie below size_.
  Result<const std::vector<tlog::Hash>*> Block(uint64_t start) {
    for (const auto& [at, leaves] : blocks_)
      if (at == start) return &leaves;
    const uint64_t n = std::min(kBlock, size_ - start);
    VASSIGN(std::vector<tlog::Hash> leaves, view_.Leaves(start, n));
    if (leaves.size() != n)
      return Err("store: the leaf hashes of entries " + std::to_string(start) + " to " +
                 std::to_string(start + n - 1) + " are missing");
    blocks_.emplace_back(start, std::move(leaves));
    return &blocks_.back().second;
  }

  View& view_;
  const std::vector<std::vector<tlog::Hash>>& levels_;
  uint64_t size_;
  // The leaf's block and the tree's last one; a deque, so that what Block gave stays valid.
  std::deque<std::pair<uint64_t, std::vector<tlog::Hash>>> blocks_;
};

Result<InclusionProof> ProofMaker::Prove(View& view, uint64_t index, uint64_t size) {
  if (size == 0 || index >= size) return Err("index out of range");
  VTRY(Grow(view, size));
  std::shared_lock lock(mu_);
  Reader r(view, levels_, size);
  InclusionProof p;
  p.index = index;
  p.treeSize = size;
  VASSIGN(p.path, tlog::PathWith(index, size, [&r](uint64_t lo, uint64_t n) { return r.Node(lo, lo + n); }));
  VASSIGN(p.leaf, r.Leaf(index));
  return p;
}

Result<tlog::ConsistencyProof> ProofMaker::Consistency(View& view, uint64_t from, uint64_t to) {
  if (from > to) return Err("consistency: old size " + std::to_string(from) + " is larger than new size " + std::to_string(to));
  if (from == 0 || from == to) return tlog::ConsistencyProof{};
  VTRY(Grow(view, to));
  std::shared_lock lock(mu_);
  Reader r(view, levels_, to);
  return tlog::ConsistencyWith(from, to, [&r](uint64_t lo, uint64_t n) { return r.Node(lo, lo + n); });
}

Result<tlog::Hash> ProofMaker::Root(View& view, uint64_t size) {
  if (size == 0) return Err("tree size");
  VTRY(Grow(view, size));
  std::shared_lock lock(mu_);
  Reader r(view, levels_, size);
  return r.Node(0, size);
}

uint64_t ProofMaker::blocks() const {
  std::shared_lock lock(mu_);
  return levels_.empty() ? 0 : levels_[0].size();
}

Status ProofMaker::Grow(View& view, uint64_t size) {
  const uint64_t want = size >> kBlockBits;
  {
    std::shared_lock lock(mu_);
    if (want == 0 || (!levels_.empty() && levels_[0].size() >= want)) return {};
  }
  std::unique_lock lock(mu_);
  uint64_t have = levels_.empty() ? 0 : levels_[0].size();
  constexpr uint64_t kBlocksPerRead = 16384 >> kBlockBits;  // 16,384 leaf hashes (512 KB) per read
  while (have < want) {
    const uint64_t n = std::min(kBlocksPerRead, want - have);
    VASSIGN(std::vector<tlog::Hash> leaves, view.Leaves(have << kBlockBits, n << kBlockBits));
    if (leaves.size() != n << kBlockBits)
      return Err("store: leaf hashes from entry " + std::to_string(have << kBlockBits) + " are missing");
    for (uint64_t b = 0; b < n; ++b) {
      // A new block, then every subtree it completes, joined upward level by level.
      tlog::Hash h = tlog::tree(std::span<const tlog::Hash>(leaves).subspan(b << kBlockBits, kBlock));
      for (size_t j = 0;; ++j) {
        if (j == levels_.size()) levels_.emplace_back();
        std::vector<tlog::Hash>& level = levels_[j];
        level.push_back(h);
        if (level.size() % 2 != 0) break;
        h = tlog::nodeHash(level[level.size() - 2], level[level.size() - 1]);
      }
    }
    have += n;
  }
  return {};
}

}  // namespace velmo::server
