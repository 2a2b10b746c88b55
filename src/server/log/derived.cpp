/*
 * Replays log entries into keys, repository holders and rows held in memory, then walks these
 * alongside a store's tables to find the first mismatch. Entries must arrive in index order: a
 * statement needs its key registered earlier, a claim is settled by the very next entry, and the
 * row comparison relies on sorted indexes. CompareRows empties the statement, witness and claim
 * rows gathered since its last run, while keys and repositories stay, so CompareTables can be
 * repeated.
 */
#include "server/log/derived.h"

#include "base/encoding.h"
#include "crypto/sha256.h"
#include "dsse/dsse.h"
#include "keys/keys.h"
#include "statement/statement.h"

namespace velmo::server {
namespace {

std::string At(uint64_t index) { return "entry " + std::to_string(index); }

// The statement inside an entry's envelope, as the payload's bytes.
Result<std::string> PayloadOf(std::string_view body) {
  VASSIGN(dsse::Envelope env, dsse::Parse(body));
  VASSIGN(Bytes payload, env.PayloadBytes());
  return std::string(AsText(payload));
}

// FirstDifference picks the overload by row type. A field left out here would go uncompared, so a
// new column needs its own term.
bool SameRow(const StatementRow& a, const StatementRow& b) {
  return a.index == b.index && a.kind == b.kind && a.repo == b.repo && a.tag == b.tag && a.seq == b.seq &&
         a.digest == b.digest && a.keyID == b.keyID && a.rootID == b.rootID && a.hash == b.hash;
}

bool SameRow(const ClaimRow& a, const ClaimRow& b) {
  return a.index == b.index && a.repo == b.repo && a.rootID == b.rootID && a.challenge == b.challenge &&
         a.artifact == b.artifact;
}

bool SameRow(const WitnessRow& a, const WitnessRow& b) {
  return a.index == b.index && a.repo == b.repo && a.tag == b.tag && a.digest == b.digest &&
         a.prevDigest == b.prevDigest && a.observedAt == b.observedAt;
}

// The first difference between the rows the entries give and those stored, in index order.
template <class Row>
std::optional<std::string> FirstDifference(const std::vector<Row>& want, const std::vector<Row>& have,
                                           const char* table) {
  // Both lists are sorted by index and walked together, so one pass finds missing, surplus and
  // changed rows. With want 3, 5 and have 3, 4, 5, the 3s match, then stored 4 is below wanted 5
  // and is reported as a row the entry does not make.
  size_t i = 0, j = 0;
  while (i < want.size() || j < have.size()) {
    if (j == have.size() || (i < want.size() && want[i].index < have[j].index))
      return At(want[i].index) + " has no row in the " + table + " table";
    if (i == want.size() || have[j].index < want[i].index)
      return "the " + std::string(table) + " table holds a row for " + At(have[j].index) +
             ", which the entry does not make";
    if (!SameRow(want[i], have[j])) return "the " + std::string(table) + " row of " + At(want[i].index) + " differs from the entry";
    ++i, ++j;
  }
  return std::nullopt;
}

}  // namespace

// The length before each key keeps the boundaries in the hash: ab, c gives 2:ab1:c while a, bc
// gives 1:a2:bc. Add and CompareTables must pass the four keys in the same order, or equal keys
// would not match.
tlog::Hash Derived::HashOf(const Bytes& ed, const Bytes& ml, const Bytes& rootEd, const Bytes& rootMl) {
  std::string all;
  for (const Bytes* b : {&ed, &ml, &rootEd, &rootMl}) {
    all += std::to_string(b->size()) + ":";
    all.append(reinterpret_cast<const char*>(b->data()), b->size());
  }
  return crypto::Sha256(all);
}

// A claim entry that counts: its envelope verifies under the root keys its statement carries,
// whose id is the statement's root_id.
Result<ClaimRow> ProvableClaim(uint64_t index, std::string_view body, std::string_view payload, std::string& tag) {
  VASSIGN(dsse::Envelope env, dsse::Parse(body));
  if (env.payloadType != statement::kClaimPayload) return Err("not a claim payload");
  VASSIGN(statement::Claim c, statement::DecodeClaim(payload));
  if (c.Type != statement::kClaimType) return Err("not a claim statement");
  VASSIGN(Bytes ed, keys::B64Dec(c.RootEd25519));
  VASSIGN(Bytes ml, keys::B64Dec(c.RootMLDSA65));
  VASSIGN(keys::PublicKey root, keys::ParsePublic("root", c.RootID, ed, ml));
  VTRY(keys::VerifyEnvelope(env, root));
  tag = c.TagName;
  return ClaimRow{index, c.Repo, c.RootID, c.Challenge, c.Artifact};
}

std::optional<std::string> Derived::Add(uint64_t index, std::string_view kind, std::string_view body, uint64_t slot) {
  ++size_;
  // A claim waits for the entry right after it: a witness record of what it claims proves it.
  std::optional<ClaimRow> claim = std::move(pending_);
  // Moving from an optional leaves it engaged, so without the reset the spent claim would still
  // look pending and CompareRows would stop short of it.
  pending_.reset();
  auto payload = PayloadOf(body);
  if (!payload) return At(index) + " holds no readable statement: " + payload.error().msg;
  const std::string& p = *payload;
  if (kind == statement::kKindClaim) {
    std::string tag;
    auto c = ProvableClaim(index, body, p, tag);
    if (c) {
      pending_ = std::move(*c);
      pendingTag_ = std::move(tag);
    }
    return std::nullopt;  // a claim that cannot count holds nothing, and no row
  }
  if (kind == statement::kKindRegister) {
    auto r = statement::DecodeRegister(p);
    if (!r) return At(index) + ": " + r.error().msg;
    auto ed = keys::B64Dec(r->Ed25519), ml = keys::B64Dec(r->MLDSA65);
    auto red = keys::B64Dec(r->RootEd25519), rml = keys::B64Dec(r->RootMLDSA65);
    if (!ed || !ml || !red || !rml) return At(index) + ": a public key does not decode";
    if (keys_.contains(r->KeyID)) return At(index) + " registers key " + r->KeyID + " a second time";
    Key k;
    k.rootID = r->RootID;
    k.publicKeys = HashOf(*ed, *ml, *red, *rml);
    k.registerIndex = index;
    keys_.emplace(r->KeyID, std::move(k));
    return std::nullopt;
  }
  if (kind == statement::kKindRevoke) {
    auto r = statement::DecodeRevoke(p);
    if (!r) return At(index) + ": " + r.error().msg;
    auto it = keys_.find(r->KeyID);
    // revokedIndex doubles as the revoked flag, so a second revocation is reported and the first
    // one's index, slot and reason stay.
    if (it == keys_.end() || it->second.revokedIndex)
      return At(index) + " revokes key " + r->KeyID + ", which is not registered or already revoked";
    it->second.revokedIndex = index;
    it->second.revokedSlot = slot;
    it->second.reason = r->Reason;
    return std::nullopt;
  }
  if (kind == statement::kKindWitness) {
    auto w = statement::DecodeWitness(p);
    if (!w) return At(index) + ": " + w.error().msg;
    witnesses_.push_back({index, w->Repo, w->TagName, w->Digest, w->PrevDigest, w->ObservedAt});
    // Repository, tag and artifact must all match, and the entries must be adjacent: a claim at 9
    // is proven only by a witness record at 10. Any other entry at 10 has already taken the claim
    // out of pending_, so it is dropped.
    if (claim && claim->index + 1 == index && w->Repo == claim->repo && w->TagName == pendingTag_ &&
        w->Digest == claim->artifact) {
      // A proven claim replaces an existing holder, and the holder is dated from the claim's
      // index, not the witness record's. The claim is moved away last, after its fields have been
      // read.
      Repo& r = repos_[claim->repo];
      r.rootID = claim->rootID;
      r.firstIndex = claim->index;
      claims_.push_back(std::move(*claim));
    }
    return std::nullopt;
  }
  StatementRow row;
  row.index = index;
  row.kind = std::string(kind);
  if (kind == statement::kKindTag) {
    auto t = statement::DecodeTag(p);
    if (!t) return At(index) + ": " + t.error().msg;
    row.repo = t->Repo;
    row.tag = t->TagName;
    row.seq = t->Seq;
    row.digest = t->Digest;
    row.keyID = t->KeyID;
  } else if (kind == statement::kKindDigest) {
    auto d = statement::DecodeDigest(p);
    if (!d) return At(index) + ": " + d.error().msg;
    row.repo = d->Repo;
    row.digest = d->Digest;
    row.keyID = d->KeyID;
  } else {
    return At(index) + " is of an unknown kind";
  }
  auto key = keys_.find(row.keyID);
  if (key == keys_.end()) return At(index) + " is signed by key " + row.keyID + ", which no earlier entry registers";
  row.rootID = key->second.rootID;
  row.hash = statement::Hash(p);
  // Only the first statement sets the holder. A tag under root A at entry 5 gives {A, 5}, a
  // statement at 7 changes nothing, and a claim by root B at 9, proven at 10, makes it {B, 9}.
  repos_.try_emplace(row.repo, Repo{row.rootID, index});
  statements_.push_back(std::move(row));
  return std::nullopt;
}

// The caller must pass the size at the previous call as from, because the lists hold only rows
// added since then. Claims use claimsFrom_ instead, as their range can lag one entry behind.
Result<std::optional<std::string>> Derived::CompareRows(View& view, uint64_t from) {
  VASSIGN(auto stored, view.StatementsIn(from, size_));
  auto diff = FirstDifference(statements_, stored, "statements");
  if (!diff) {
    VASSIGN(auto witnesses, view.WitnessesIn(from, size_));
    diff = FirstDifference(witnesses_, witnesses, "witnesses");
  }
  // A claim fed last may still be proven by the next entry: its row is compared then.
  const uint64_t claimsTo = pending_ ? pending_->index : size_;
  if (!diff) {
    VASSIGN(auto claims, view.ClaimsIn(claimsFrom_, claimsTo));
    diff = FirstDifference(claims_, claims, "claims");
  }
  // A failed read returns before this point, so the rows survive for another attempt; a mismatch
  // does reach it and drops them.
  statements_.clear();
  witnesses_.clear();
  claims_.clear();
  // With ten entries fed and a claim pending at 9, claims are compared below 9 and this becomes 9,
  // so the next call covers that claim once entry 10 has settled it.
  claimsFrom_ = claimsTo;
  return diff;
}

Result<std::optional<std::string>> Derived::CompareTables(View& view) const {
  std::optional<std::string> diff;
  // Rows are listed in key order, as the maps hold them: each stored row is matched by walking the
  // map alongside, and an entry's row that the walk steps over is missing.
  auto key = keys_.begin();
  VTRY(view.ScanKeys([&](const KeyRecord& k) {
    for (; key != keys_.end() && key->first < k.keyID; ++key)
      if (key->second.registerIndex < size_) {
        diff = "key " + key->first + ", registered at entry " + std::to_string(key->second.registerIndex) +
               ", has no row in the keys table";
        return false;
      }
    const bool known = key != keys_.end() && key->first == k.keyID;
    if (!known) {
      if (k.registerIndex >= size_) return true;  // registered by an entry not fed yet
      diff = "the keys table holds key " + k.keyID + ", which no entry registers";
      return false;
    }
    const Key& want = (key++)->second;
    // A revocation by an entry not fed yet is not known here.
    std::optional<uint64_t> revoked = k.revokedIndex && *k.revokedIndex < size_ ? k.revokedIndex : std::nullopt;
    // With 100 entries fed, a stored revocation at 120 was turned into none above and equals a key
    // not revoked so far. Slot and reason are then skipped, since they belong to that later entry.
    const bool same = k.rootID == want.rootID && k.registerIndex == want.registerIndex && revoked == want.revokedIndex &&
                      (!revoked || (k.revokedSlot == want.revokedSlot && k.reason == want.reason)) &&
                      HashOf(k.ed25519, k.mldsa65, k.rootEd25519, k.rootMLDSA65) == want.publicKeys;
    if (!same)
      diff = "the keys row of key " + k.keyID + " differs from entry " + std::to_string(want.registerIndex) +
             (want.revokedIndex ? " and its revocation at entry " + std::to_string(*want.revokedIndex) : "");
    return same;
  }));
  // This must come before the leftover test: a scan stopped by a mismatch leaves key short of the
  // end, and a missing row would be reported instead.
  if (diff) return diff;
  if (key != keys_.end())
    return std::optional<std::string>("key " + key->first + ", registered at entry " +
                                      std::to_string(key->second.registerIndex) + ", has no row in the keys table");

  auto repo = repos_.begin();
  VTRY(view.ScanRepos([&](const RepoRow& r) {
    if (repo != repos_.end() && repo->first < r.repo) {
      diff = "repository " + repo->first + ", first published at entry " + std::to_string(repo->second.firstIndex) +
             ", has no row in the repos table";
      return false;
    }
    const bool known = repo != repos_.end() && repo->first == r.repo;
    if (!known) {
      if (r.firstIndex >= size_) return true;  // first published by an entry not fed yet
      diff = "the repos table names a holder of " + r.repo + ", which no entry gives";
      return false;
    }
    const Repo& want = (repo++)->second;
    // Tested after the iterator has moved on, otherwise the repository would be left over and
    // reported as missing. The stored row already names a later holder, so there is nothing to
    // compare it with.
    if (r.firstIndex >= size_) return true;  // taken over by a claim not fed yet
    const bool same = r.rootID == want.rootID && r.firstIndex == want.firstIndex;
    if (!same)
      diff = "the repos row of " + r.repo + " differs from the entries, which give it to root " + want.rootID +
             " at entry " + std::to_string(want.firstIndex);
    return same;
  }));
  if (diff) return diff;
  if (repo != repos_.end())
    return std::optional<std::string>("repository " + repo->first + ", first published at entry " +
                                      std::to_string(repo->second.firstIndex) + ", has no row in the repos table");
  return diff;
}

}  // namespace velmo::server
