// What a submission must pass before the log accepts it.
//
// Prepare runs every check that depends only on the submission and on keys that never change once
// registered: the envelope (its own members only, none repeated, in it and in each signature), the
// payload type, the canonical statement, the key ids and both signatures. Check runs the checks that depend on the log's current state (registration,
// revocation, the repository's holder, the tag chain) against a view of the store, and gives what
// an append must write besides the entry. The sequencer runs Check again inside the write
// transaction, so that concurrent submissions are judged in log order.
//
// Every refusal is an api error (status, code, message); other errors are failures of the store.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "keys/keys.h"
#include "server/store/store.h"

namespace velmo::server {

inline constexpr size_t kMaxSubmission = 1 << 20;  // bytes of one envelope

// At most N values by name, under a lock of their own; the oldest goes first.
template <class V, size_t N>
class Kept {
 public:
  std::optional<V> Find(std::string_view name) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = kept_.find(name);
    if (it == kept_.end()) return std::nullopt;
    return it->second;
  }
  void Keep(std::string name, V value) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!kept_.emplace(name, std::move(value)).second) return;
    order_.push_back(std::move(name));
    if (order_.size() > N) {
      kept_.erase(order_.front());
      order_.pop_front();
    }
  }
  void Forget(std::string_view name) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = kept_.find(name);
    if (it == kept_.end()) return;
    kept_.erase(it);
    order_.erase(std::find(order_.begin(), order_.end(), name));
  }

 private:
  std::mutex mu_;
  std::map<std::string, V, std::less<>> kept_;
  std::deque<std::string> order_;
};

// A signing key found registered and unrevoked in one log's store, and its root.
struct KnownKey {
  keys::PublicKey pub;
  std::string rootID;
};
// Such keys by key id, so that Prepare can check a statement's signatures without reading its
// key. A key id is a hash of the role and both public keys (checked when the key is parsed), so a
// kept key is the key of its id for good, and the root that registered it in this log does not
// change either. Whether it is still registered and unrevoked is not kept: Check reads that from
// the store, inside the write for every append, compares the stored key's bytes and root with the
// kept ones, and forgets a key it finds revoked, unregistered or changed, as it does a key whose
// revocation it checks, so that the key's later statements are judged by Prepare from the store
// again.
using KnownKeys = Kept<std::shared_ptr<const KnownKey>, 64>;

struct Candidate {
  std::string kind;  // log entry kind
  std::string body;  // the envelope exactly as submitted
  std::string keyID;   // the key that signed it
  std::string rootID;  // that key's root (the root itself for a root's signature)

  // register
  KeyRecord newKey;
  // tag and digest
  StatementRow row;
  std::string prev;
  // The key its signatures were checked with, which Check compares with the stored key.
  std::shared_ptr<const KnownKey> signer;
  // revoke
  std::string revokeKeyID, reason;
  // witness (written by the log itself): row holds repo, tag and digest; the time it was read
  std::string observedAt;
  // claim: what the statement claims (row.repo, row.tag: the challenge's tag), the claim row,
  // and the digest the log read at the registry (row.digest) for the witness record that follows
  ClaimRow claim;
};

// Which route a submission came by: claims have a route of their own, since the log must read
// the registry before it takes one.
enum class Route { kEntries, kClaims };

// keep: the log's known keys, which Prepare consults and fills and Check corrects; none when null
// (every key is read from the store).
Result<Candidate> Prepare(std::string body, View& view, Route route = Route::kEntries, KnownKeys* keep = nullptr);
Result<SideEffects> Check(const Candidate& c, View& view, KnownKeys* keep = nullptr);
// The entry that already holds this very envelope, byte for byte, if the log has one: a tag or
// digest statement sent again (a retry after a lost answer, or a replay) is answered with it
// instead of being logged twice. Register and revoke statements are not looked for: a second
// register or revoke is refused with its own code ("registered", "already_revoked"). The search
// reads the statements of the same tag from the same seq on, or of the same repository and digest,
// newest first, at most kLoggedWindow of them; each hit is confirmed against the entry's bytes.
inline constexpr uint64_t kLoggedWindow = 1000;
Result<std::optional<tlog::Entry>> FindLogged(const Candidate& c, View& view);

// The lookups Check makes for each of the candidates, to be read ahead in one go.
GroupReads ReadsOf(const std::vector<const Candidate*>& group);

// "sha256:" followed by 64 lowercase hexadecimal digits.
bool ValidDigest(std::string_view d);

}  // namespace velmo::server
