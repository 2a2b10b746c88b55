// Fuzzes the consistency proof checker, which reads proofs from outside. The first byte picks
// the mode. Odd: a real proof over a small tree (sizes from the next two bytes), with the rest
// of the input XORed over its hashes: it must be accepted exactly when nothing was changed.
// Even: sizes, roots and proof hashes straight from the input, which must not crash or hang.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tlog/tlog.h"

namespace {

using velmo::tlog::Hash;

uint64_t Read64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

const std::vector<Hash>& Leaves() {
  static const std::vector<Hash> leaves = [] {
    std::vector<Hash> l;
    for (int i = 0; i < 300; ++i) l.push_back(velmo::tlog::leafHash(i, "tag", std::to_string(i)));
    return l;
  }();
  return leaves;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  if (data[0] & 1) {
    const uint64_t n = 1 + (data[1] | (data[2] & 1) << 8) % Leaves().size();
    const uint64_t m = size > 3 ? data[3] % (n + 1) : n;
    const std::span<const Hash> leaves = std::span<const Hash>(Leaves()).first(n);
    auto proof = velmo::tlog::proveConsistency(leaves, m);
    if (!proof || proof->size() != velmo::tlog::consistencyLength(m, n)) std::abort();
    bool changed = false;
    for (size_t i = 4; i < size; ++i) {
      const size_t at = i - 4;
      if (at / 32 >= proof->size()) break;
      (*proof)[at / 32][at % 32] ^= data[i];
      changed |= data[i] != 0;
    }
    const Hash oldRoot = m == 0 ? Hash{} : velmo::tlog::tree(leaves.first(m));
    const bool ok = velmo::tlog::VerifyConsistency(m, n, oldRoot, velmo::tlog::tree(leaves), *proof).has_value();
    if (ok == changed) std::abort();
    return 0;
  }
  if (size < 1 + 16 + 64) return 0;
  const uint64_t m = Read64(data + 1), n = Read64(data + 9);
  Hash oldRoot, newRoot;
  std::memcpy(oldRoot.data(), data + 17, 32);
  std::memcpy(newRoot.data(), data + 49, 32);
  std::vector<Hash> proof((size - 81) / 32);
  for (size_t i = 0; i < proof.size(); ++i) std::memcpy(proof[i].data(), data + 81 + 32 * i, 32);
  (void)velmo::tlog::VerifyConsistency(m, n, oldRoot, newRoot, proof);
  return 0;
}
