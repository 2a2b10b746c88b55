#include "server/store/compact.h"

namespace velmo::server {

void CompactRange::Append(const tlog::Hash& leaf) {
  stack_.push_back({leaf, 1});
  // Two neighbours of equal size form one perfect subtree of twice the size.
  while (stack_.size() >= 2 && stack_[stack_.size() - 2].leaves == stack_.back().leaves) {
    Node right = stack_.back();
    stack_.pop_back();
    Node& left = stack_.back();
    left.hash = tlog::nodeHash(left.hash, right.hash);
    left.leaves += right.leaves;
  }
  ++size_;
}

tlog::Hash CompactRange::Root() const {
  if (stack_.empty()) return tlog::Hash{};
  tlog::Hash h = stack_.back().hash;
  for (size_t i = stack_.size() - 1; i-- > 0;) h = tlog::nodeHash(stack_[i].hash, h);
  return h;
}

}  // namespace velmo::server
