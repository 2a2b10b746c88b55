// The compact range of a Merkle tree: the roots of the perfect subtrees that make up its leaves,
// largest first. Appending a leaf costs O(log n) node hashes, and the root of the whole tree is
// the right-to-left fold of the stack, which equals the root of the recursive tree definition.
#pragma once

#include <cstdint>
#include <vector>

#include "tlog/tlog.h"

namespace velmo::server {

class CompactRange {
 public:
  uint64_t size() const { return size_; }
  void Append(const tlog::Hash& leaf);
  // The root of the tree over every leaf appended; the caller asks only when size() >= 1.
  tlog::Hash Root() const;

 private:
  struct Node {
    tlog::Hash hash;
    uint64_t leaves;
  };
  std::vector<Node> stack_;
  uint64_t size_ = 0;
};

}  // namespace velmo::server
