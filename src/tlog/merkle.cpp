// Leaf and node hashing, roots and inclusion proofs over a list of leaf hashes.
//
// Roots and proofs follow the Merkle tree hash of RFC 6962 (with this log's leaf hash, which binds
// the entry's index). Both recurse on the split point, so a root over n leaves costs n - 1 node
// hashes and a proof about as many; the depth is the number of bits of n.
#include <array>

#include "tlog/tlog.h"

namespace velmo::tlog {

Hash leafHash(uint64_t index, std::string_view kind, std::string_view body) {
  std::array<uint8_t, 9> head{};
  head[0] = 0x00;
  for (int b = 0; b < 8; ++b) head[1 + b] = static_cast<uint8_t>(index >> (56 - 8 * b));
  crypto::Sha256Ctx h;
  h.update(std::span<const uint8_t>(head));
  h.update(kind);
  h.update(std::string_view("\n"));
  h.update(body);
  return h.final();
}

Hash nodeHash(const Hash& left, const Hash& right) {
  std::array<uint8_t, 65> buf;
  buf[0] = 0x01;
  std::copy(left.begin(), left.end(), buf.begin() + 1);
  std::copy(right.begin(), right.end(), buf.begin() + 33);
  return crypto::Sha256(std::span<const uint8_t>(buf));
}

uint64_t split(uint64_t n) {
  uint64_t k = 1;
  while (k < n - k) k <<= 1;  // 2k < n, written so that it cannot overflow
  return k;
}

Hash tree(std::span<const Hash> leaves) {
  if (leaves.size() == 1) return leaves[0];
  const uint64_t k = split(leaves.size());
  return nodeHash(tree(leaves.first(k)), tree(leaves.subspan(k)));
}

namespace {

void proveInto(std::span<const Hash> leaves, uint64_t i, Proof& out) {
  if (leaves.size() < 2) return;
  const uint64_t k = split(leaves.size());
  if (i < k) {
    proveInto(leaves.first(k), i, out);
    out.push_back(Step{tree(leaves.subspan(k)), false});
  } else {
    proveInto(leaves.subspan(k), i - k, out);
    out.push_back(Step{tree(leaves.first(k)), true});
  }
}

}  // namespace

Proof prove(std::span<const Hash> leaves, uint64_t i) {
  Proof out;
  if (i >= leaves.size()) return out;  // callers check the range; nothing to prove outside it
  proveInto(leaves, i, out);
  return out;
}

Hash Apply(const Proof& proof, const Hash& leaf) {
  Hash h = leaf;
  for (const Step& s : proof) h = s.SiblingOnLeft ? nodeHash(s.Sibling, h) : nodeHash(h, s.Sibling);
  return h;
}

void RootBuilder::add(const Hash& leaf) {
  Hash h = leaf;
  // Each trailing one bit of the old size is a subtree of the same size as the new one: join.
  for (uint64_t n = size_; n & 1; n >>= 1) {
    h = nodeHash(stack_.back(), h);
    stack_.pop_back();
  }
  stack_.push_back(h);
  ++size_;
}

Hash RootBuilder::root() const {
  if (stack_.empty()) return Hash{};
  Hash h = stack_.back();
  for (size_t i = stack_.size() - 1; i-- > 0;) h = nodeHash(stack_[i], h);
  return h;
}

Result<std::pair<Proof, Hash>> Log::ProofAt(uint64_t index, uint64_t size) const {
  if (size < 1 || size > Leaves.size() || index >= size) return Err("index out of range");
  std::span<const Hash> prefix(Leaves.data(), size);
  return std::pair<Proof, Hash>{prove(prefix, index), Leaves[index]};
}

Result<Hash> Log::PrefixRoot(uint64_t size) const {
  if (size < 1 || size > Leaves.size()) return Err("tree size");
  return tree(std::span<const Hash>(Leaves.data(), size));
}

Anchor Log::AnchorOf(const Checkpoint& c) const { return Anchor{c.TreeSize, c.Root, c.NoteHash, c.Slot}; }

}  // namespace velmo::tlog
