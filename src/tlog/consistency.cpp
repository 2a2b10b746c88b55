// Consistency proofs: proving that one tree is a prefix of a larger one, and checking such a proof.
//
// Proving walks the larger tree from its root down to the node where the smaller tree ends
// (path.h); checking climbs back up from that node, rebuilding both roots at once, so it costs
// one or two node hashes per proof hash and reads nothing but its arguments.
#include <bit>
#include <string>

#include "tlog/path.h"
#include "tlog/tlog.h"

namespace velmo::tlog {

size_t consistencyLength(uint64_t oldSize, uint64_t newSize) {
  if (oldSize == 0 || oldSize >= newSize) return 0;
  size_t count = 0;
  uint64_t m = oldSize, n = newSize;
  bool leftEdge = true;
  while (m != n) {
    const uint64_t k = split(n);
    ++count;
    if (m <= k) {
      n = k;
    } else {
      m -= k;
      n -= k;
      leftEdge = false;
    }
  }
  return count + (leftEdge ? 0 : 1);
}

Result<ConsistencyProof> proveConsistency(std::span<const Hash> leaves, uint64_t oldSize) {
  return ConsistencyWith(oldSize, leaves.size(),
                         [&leaves](uint64_t lo, uint64_t n) -> Result<Hash> { return tree(leaves.subspan(lo, n)); });
}

Result<ConsistencyProof> Log::ConsistencyAt(uint64_t oldSize, uint64_t newSize) const {
  if (oldSize > newSize || newSize > Leaves.size()) return Err("tree size");
  return proveConsistency(std::span<const Hash>(Leaves.data(), newSize), oldSize);
}

Status VerifyConsistency(uint64_t oldSize, uint64_t newSize, const Hash& oldRoot, const Hash& newRoot,
                         std::span<const Hash> proof) {
  if (oldSize > newSize)
    return Err("consistency: old size " + std::to_string(oldSize) + " is larger than new size " +
               std::to_string(newSize));
  // The length is fixed by the two sizes; checking it first bounds the work below.
  const size_t want = consistencyLength(oldSize, newSize);
  if (proof.size() != want)
    return Err("consistency: the proof has " + std::to_string(proof.size()) + " hashes, want " +
               std::to_string(want));
  if (oldSize == 0) return {};
  if (oldSize == newSize) {
    if (oldRoot != newRoot)
      return Err("consistency: the trees of equal size " + std::to_string(oldSize) + " have different roots");
    return {};
  }

  // When the old tree is a whole node on the left edge, the proof leaves it out: it is the old root.
  size_t next = 0;
  Hash fr{}, sr{};
  if (std::has_single_bit(oldSize)) {
    fr = sr = oldRoot;
  } else {
    fr = sr = proof[next++];
  }
  // fn and sn: the index of the last leaf of each tree, shifted up level by level.
  uint64_t fn = oldSize - 1, sn = newSize - 1;
  // Climb past the levels where the node holding the old tree's end is a right child of a node
  // that the old tree fills whole.
  while (fn & 1) {
    fn >>= 1;
    sn >>= 1;
  }
  for (; next < proof.size(); ++next) {
    const Hash& c = proof[next];
    if (sn == 0) return Err("consistency: the proof does not lead to the new root");
    if ((fn & 1) || fn == sn) {
      // c is a left sibling, in both trees.
      fr = nodeHash(c, fr);
      sr = nodeHash(c, sr);
      if (!(fn & 1)) {
        while (fn != 0 && !(fn & 1)) {
          fn >>= 1;
          sn >>= 1;
        }
      }
    } else {
      // c is a right sibling, in the new tree only.
      sr = nodeHash(sr, c);
    }
    fn >>= 1;
    sn >>= 1;
  }
  if (fr != oldRoot) return Err("consistency: the proof does not lead to the old root");
  if (sr != newRoot || sn != 0) return Err("consistency: the proof does not lead to the new root");
  return {};
}

}  // namespace velmo::tlog
