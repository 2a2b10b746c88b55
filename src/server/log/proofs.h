// Inclusion proofs for GET /api/v1/proof and consistency proofs for GET /api/v1/consistency, made
// from the store's leaf hashes.
//
// In an append-only log the hash of a complete subtree never changes once its last leaf is in.
// The maker keeps the hashes of the complete subtrees of kBlock leaves and larger in memory,
// adding those of new blocks as the log grows. A proof then reads the leaves of at most two
// blocks from the store (the leaf's own and the tree's unfinished last one) and takes one kept
// hash per level above them: O(kBlock + log n) work per request, whatever the log's size.
// Blocks are small because reading a leaf hash costs a row of the store (entries are kilobytes):
// the rows read dominate a request. The memory kept is about 64 bytes per block, 4 bytes per entry.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <vector>

#include "base/result.h"
#include "server/store/store.h"
#include "tlog/tlog.h"

namespace velmo::server {

struct InclusionProof {
  uint64_t index = 0, treeSize = 0;
  tlog::Hash leaf{};
  tlog::Proof path;  // siblings from the leaf's level upward, as tlog::prove gives them
};

class ProofMaker {
 public:
  static constexpr unsigned kBlockBits = 4;
  static constexpr uint64_t kBlock = uint64_t{1} << kBlockBits;

  // The proof of leaf index in the tree of the first size leaves (index < size), read through
  // view, which must hold at least size entries. Safe from any thread; the views of all calls
  // must be of the same log.
  Result<InclusionProof> Prove(View& view, uint64_t index, uint64_t size);
  // The consistency proof from the tree of the first from leaves to the tree of the first to
  // leaves (from <= to), as tlog::proveConsistency gives it, read through view, which must hold
  // at least to entries. Safe from any thread.
  Result<tlog::ConsistencyProof> Consistency(View& view, uint64_t from, uint64_t to);
  // The root of the tree of the first size leaves (size >= 1).
  Result<tlog::Hash> Root(View& view, uint64_t size);
  // Complete blocks whose subtree hashes are kept.
  uint64_t blocks() const;

 private:
  class Reader;
  // Keeps the subtree hashes of the complete blocks below size.
  Status Grow(View& view, uint64_t size);

  mutable std::shared_mutex mu_;
  // levels_[j][i]: the hash of leaves [i << (kBlockBits + j), (i + 1) << (kBlockBits + j)).
  std::vector<std::vector<tlog::Hash>> levels_;
};

}  // namespace velmo::server
