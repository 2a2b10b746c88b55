// The audit path of a leaf, built from whatever keeps the roots of the tree's subtrees.
#pragma once

#include <algorithm>
#include <cstdint>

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

}  // namespace velmo::tlog
