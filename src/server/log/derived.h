// What the side tables (keys and their revocations, repository holders, statements, witness
// records, proven claims) must hold, rebuilt from the entries alone, and the comparison with what a store holds.
//
// The side tables answer the submission rules (is the key registered, who holds the repository,
// which statement heads a tag) and the lookups; they are written with each entry but can be
// changed behind the server's back. Entries are fed in index order; each one's rows are derived as
// the writer derived them when it appended it. Memory: a few hundred bytes per key and per
// repository (public keys are kept as a hash); statement and witness rows are held only for the
// entries fed since the last comparison of them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "server/store/store.h"
#include "tlog/tlog.h"

namespace velmo::server {

class Derived {
 public:
  // Takes the next entry. Gives what is wrong when its statement cannot be read or contradicts
  // the entries before it (a revocation of an unknown key, a statement of an unregistered key).
  std::optional<std::string> Add(uint64_t index, std::string_view kind, std::string_view body, uint64_t slot);

  // Entries fed so far.
  uint64_t size() const { return size_; }

  // Compares the statement, witness and claim rows of entries [from, size()) with the store's, and
  // drops them from memory. Gives what differs first, or nothing. A claim entry fed last, whose
  // witness record is not fed yet, is compared with the next batch.
  Result<std::optional<std::string>> CompareRows(View& view, uint64_t from);
  // Compares the whole keys and repos tables with what the entries fed so far say; rows the store
  // made for later entries are left out, as are revocations at later entries.
  Result<std::optional<std::string>> CompareTables(View& view) const;

 private:
  struct Key {
    std::string rootID;
    tlog::Hash publicKeys{};  // SHA-256 over the four public keys, each with its length
    uint64_t registerIndex = 0;
    std::optional<uint64_t> revokedIndex;
    uint64_t revokedSlot = 0;
    std::string reason;
  };
  struct Repo {
    std::string rootID;
    uint64_t firstIndex = 0;
  };
  static tlog::Hash HashOf(const Bytes& ed, const Bytes& ml, const Bytes& rootEd, const Bytes& rootMl);

  uint64_t size_ = 0;
  std::map<std::string, Key, std::less<>> keys_;
  std::map<std::string, Repo, std::less<>> repos_;
  std::vector<StatementRow> statements_;  // of the entries not yet compared
  std::vector<WitnessRow> witnesses_;
  // Claims: a claim entry is proven by the witness record right after it (same repository, the
  // claim's tag, the claimed artifact); then its root holds the repository.
  std::optional<ClaimRow> pending_;  // the claim entry just fed, with the tag it was pushed under
  std::string pendingTag_;
  std::vector<ClaimRow> claims_;     // proven claims of the entries not yet compared
  uint64_t claimsFrom_ = 0;          // claim rows below this index were compared
};

}  // namespace velmo::server
