// The audit path of a leaf, built from whatever keeps the roots of the tree's subtrees.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "tlog/tlog.h"

namespace velmo::tlog {

// The path of leaf `index` in the tree of `size` leaves (index < size), from the leaf's level
// upward. Walks from the root down, splitting as the tree does; node(lo, n) gives the root of
// leaves [lo, lo + n), a subtree of that tree, as a Result<Hash>.
template <class NodeFn>
Result<Proof> PathWith(uint64_t index, uint64_t size, NodeFn&& node) {
  Proof proof;
  uint64_t lo = 0, n = size;
  while (n > 1) {
    const uint64_t k = split(n);
    if (index < lo + k) {
      VASSIGN(Hash sib, node(lo + k, n - k));
      proof.push_back(Step{sib, false});
      n = k;
    } else {
      VASSIGN(Hash sib, node(lo, k));
      proof.push_back(Step{sib, true});
      lo += k;
      n -= k;
    }
  }
  std::reverse(proof.begin(), proof.end());
  return proof;
}

// The consistency proof from the tree of oldSize leaves to the tree of newSize leaves
// (oldSize <= newSize), as proveConsistency gives it. node(lo, n) is asked only for nodes of the
// tree of newSize leaves, at most 2 * 64 times. Walks from the root down: while the old tree is
// not a whole node, the sibling of the side that holds its end is kept; the node it ends on is
// added first unless it lies on the tree's left edge (where the old root itself is that node).
template <class NodeFn>
Result<ConsistencyProof> ConsistencyWith(uint64_t oldSize, uint64_t newSize, NodeFn&& node) {
  if (oldSize > newSize)
    return Err("consistency: old size " + std::to_string(oldSize) + " is larger than new size " +
               std::to_string(newSize));
  ConsistencyProof proof;
  if (oldSize == 0 || oldSize == newSize) return proof;
  std::vector<Hash> siblings;  // from the root down
  uint64_t lo = 0, m = oldSize, n = newSize;
  bool leftEdge = true;
  while (m != n) {
    const uint64_t k = split(n);
    if (m <= k) {
      VASSIGN(Hash sib, node(lo + k, n - k));
      siblings.push_back(sib);
      n = k;
    } else {
      VASSIGN(Hash sib, node(lo, k));
      siblings.push_back(sib);
      lo += k;
      m -= k;
      n -= k;
      leftEdge = false;
    }
  }
  if (!leftEdge) {
    VASSIGN(Hash end, node(lo, m));
    proof.push_back(end);
  }
  proof.insert(proof.end(), siblings.rbegin(), siblings.rend());
  return proof;
}

}  // namespace velmo::tlog
