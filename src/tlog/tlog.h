// The transparency log: leaf and node hashing, roots and inclusion proofs, checkpoint notes,
// and replay of a log from its entries.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "crypto/sha256.h"
#include "keys/keys.h"

namespace velmo::tlog {

using Hash = crypto::Hash;

struct Step {
  Hash Sibling{};
  bool SiblingOnLeft = false;
};
using Proof = std::vector<Step>;

// SHA-256(0x00 || index as 8 bytes big-endian || kind || 0x0A || body).
Hash leafHash(uint64_t index, std::string_view kind, std::string_view body);
// SHA-256(0x01 || left || right).
Hash nodeHash(const Hash& left, const Hash& right);
// The largest power of two strictly below n (n >= 2).
uint64_t split(uint64_t n);
// The root over a non-empty list of leaf hashes.
Hash tree(std::span<const Hash> leaves);
// The inclusion proof of leaf i, from the leaf's level upward.
Proof prove(std::span<const Hash> leaves, uint64_t i);
// The root a proof leads to from a leaf hash.
Hash Apply(const Proof& proof, const Hash& leaf);

// A consistency proof: the subtree hashes that show the tree of the first oldSize leaves to be a
// prefix of the tree of newSize leaves, deepest first (RFC 6962's PROOF(m, D[n])). Empty when
// oldSize is 0 or equals newSize.
using ConsistencyProof = std::vector<Hash>;
// The number of hashes in the consistency proof from oldSize to newSize (oldSize <= newSize);
// at most 2 * 64. O(log newSize), no hashing.
size_t consistencyLength(uint64_t oldSize, uint64_t newSize);
// The consistency proof from the first oldSize leaves to all of them: "consistency: old size %d
// is larger than new size %d" when oldSize > leaves.size(). Hashes every leaf once: O(n).
Result<ConsistencyProof> proveConsistency(std::span<const Hash> leaves, uint64_t oldSize);
// Checks, without I/O, that the tree of oldSize leaves with root oldRoot is a prefix of the tree
// of newSize leaves with root newRoot (RFC 9162's verification of consistency). The old root is
// not read when oldSize is 0 (every tree extends the empty one). The sizes must come from signed
// checkpoints: proofs for some neighbouring sizes have one shape, so a proof does not fix them.
// Refusals:
//   "consistency: old size %d is larger than new size %d"
//   "consistency: the proof has %d hashes, want %d"
//   "consistency: the trees of equal size %d have different roots"
//   "consistency: the proof does not lead to the old root"
//   "consistency: the proof does not lead to the new root"
Status VerifyConsistency(uint64_t oldSize, uint64_t newSize, const Hash& oldRoot, const Hash& newRoot,
                         std::span<const Hash> proof);

// The root over leaves handed in one at a time, in O(log n) memory: complete subtrees are kept
// and joined as they fill.
class RootBuilder {
 public:
  void add(const Hash& leaf);
  uint64_t size() const { return size_; }
  // The root over every leaf added (size() >= 1).
  Hash root() const;

 private:
  std::vector<Hash> stack_;  // complete subtrees, largest first; sizes follow size_'s bits
  uint64_t size_ = 0;
};

struct Entry {
  uint64_t Index = 0;
  std::string Kind;
  std::string Body;  // the logged envelope, byte for byte
  uint64_t Slot = 0;
  int64_t Time = 0;
};

struct Checkpoint {
  uint64_t TreeSize = 0;
  Hash Root{};
  std::string Note;
  Hash NoteHash{};
  int64_t Time = 0;
  uint64_t Slot = 0;
};

struct Anchor {
  uint64_t TreeSize = 0;
  Hash Root{};
  Hash NoteHash{};
  uint64_t Slot = 0;
};

struct Log {
  std::vector<Entry> Entries;
  std::vector<Checkpoint> Checkpoints;
  uint64_t NextSlot = 1;
  std::vector<Hash> Leaves;

  // "index out of range" unless 1 <= size <= leaves and index < size.
  Result<std::pair<Proof, Hash>> ProofAt(uint64_t index, uint64_t size) const;
  // "tree size" unless 1 <= size <= leaves.
  Result<Hash> PrefixRoot(uint64_t size) const;
  // The consistency proof from oldSize to newSize: "tree size" unless oldSize <= newSize <= leaves.
  Result<ConsistencyProof> ConsistencyAt(uint64_t oldSize, uint64_t newSize) const;
  Anchor AnchorOf(const Checkpoint& c) const;
};

// Replays entries and checks each checkpoint against them (messages: "entry %d is numbered %d",
// "entry %d slot does not rise", "checkpoint for %d entries, log has %d",
// "checkpoint at size %d does not match the entries", "checkpoint note hash").
Result<Log> Restore(std::vector<Entry> entries, std::vector<Checkpoint> checkpoints);

// Checkpoint notes.
struct NoteParts {
  std::string signedText;
  velmo::Bytes ed;
  velmo::Bytes ml;
};
Result<NoteParts> splitNote(std::string_view note);
Result<velmo::Bytes> sigOf(std::string_view line);
Result<velmo::Bytes> decodeHex(std::string_view text);
struct NoteHead {
  uint64_t size = 0;
  Hash root{};
};
// Checks both signatures under the log key, then reads origin, size, root and time.
Result<NoteHead> VerifyNote(std::string_view note, const keys::PublicKey& logKey);

}  // namespace velmo::tlog
