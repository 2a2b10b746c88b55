// A small log builder for the engine's tests: real keys, real signed statements, checkpoint
// notes signed by a log key, replayed with tlog::Restore.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/config.h"
#include "base/encoding.h"
#include "crypto/sha256.h"
#include "docs/docs.h"
#include "keys/keys.h"
#include "logd/logd.h"
#include "statement/statement.h"
#include "tlog/tlog.h"
#include "verify/engine.h"
#include "verify/verify.h"

namespace velmo::verify::testing {

inline constexpr const char* kRepo = "localhost:5000/acme/app";
inline constexpr int64_t kTime = 1767225600;  // 2026-01-01T00:00:00Z

inline std::string D(char c) { return "sha256:" + std::string(64, c); }

// Unwraps a result or ends the test program. It reports the error through ADD_FAILURE because the
// ASSERT macros work only in functions that return void, and it aborts because on failure there is
// no T to return.
template <class T>
T must(velmo::Result<T> r) {
  if (!r) {
    ADD_FAILURE() << "unexpected error: " << r.error().msg;
    std::abort();
  }
  return std::move(*r);
}

// The keys of every test, made once per test program.
struct Keys {
  keys::Key root, root2, signing, signing2, log, otherLog;
  // The function-local static is built on the first call and then shared. The braces fill the
  // members in the order they are declared, so a new key has to be added at the same place in both
  // lists.
  static const Keys& Get() {
    static const Keys k{must(keys::Generate("root", "root")),       must(keys::Generate("root", "root2")),
                        must(keys::Generate("signing", "signing")), must(keys::Generate("signing", "signing2")),
                        must(keys::Generate("signing", "log")),     must(keys::Generate("signing", "other-log"))};
    return k;
  }
};

// Signing is the slow part of building a log; the same statement signed by the same key is
// signed once per program.
inline std::string Signed(const keys::Key& k, std::string_view payloadType, std::string_view payload) {
  // The memo key holds the key id, the payload type and the payload, since the envelope depends on
  // all three. Leaving one out would hand back an envelope made for other input.
  static std::map<std::string, std::string> memo;
  std::string key = k.ID() + "\n" + std::string(payloadType) + "\n" + std::string(payload);
  auto it = memo.find(key);
  if (it != memo.end()) return it->second;
  std::string env = must(k.Envelope(payloadType, payload));
  memo.emplace(std::move(key), env);
  return env;
}

// The counterpart of Signed for bare text, used for checkpoint notes: it gives the signatures
// themselves and no envelope. Checkpoints with the same size, root and time have the same text and
// so share one signing.
inline keys::Signatures SignText(const keys::Key& k, const std::string& text) {
  static std::map<std::string, keys::Signatures> memo;
  const std::string key = k.ID() + "\n" + text;
  auto it = memo.find(key);
  if (it != memo.end()) return it->second;
  keys::Signatures s = must(k.Sign(text));
  memo.emplace(key, s);
  return s;
}

// A payload that is valid JSON but not canonical.
inline std::string Loosen(std::string canonical) { return "{ " + canonical.substr(1); }

inline std::string Canon(const statement::Tag& t) { return must(statement::Encode(t)).bytes; }

// Makes an unsigned tag record. The issue time is fixed, so equal arguments give equal bytes:
// Signed can then answer from its memo, and a test can build the same record twice and get the
// same hash. An empty prev is for a first statement.
inline statement::Tag TagRecord(const keys::Key& k, std::string tag, std::string digest, int64_t seq,
                                std::string prev, std::string repo = kRepo) {
  statement::Tag t;
  t.Repo = std::move(repo);
  t.TagName = std::move(tag);
  t.Digest = std::move(digest);
  t.Seq = seq;
  t.Prev = std::move(prev);
  t.IssuedAt = statement::FormatTime(kTime);
  t.KeyID = k.ID();
  return t;
}

// Holds the ids and both public keys of the root and of the signing key, so a reader of the log
// needs no other source for them. The record itself is unsigned; LogBuilder::Register has the root
// sign it.
inline statement::Register RegisterRecord(const keys::Key& root, const keys::Key& signing) {
  const keys::PublicKey r = root.Public(), s = signing.Public();
  statement::Register g;
  g.RootID = root.ID();
  g.RootEd25519 = keys::B64(r.ed);
  g.RootMLDSA65 = keys::B64(r.mlEncoding);
  g.KeyID = signing.ID();
  g.Ed25519 = keys::B64(s.ed);
  g.MLDSA65 = keys::B64(s.mlEncoding);
  return g;
}

// A checkpoint as the log's API and a local copy of the log write it.
inline logd::CheckpointView ViewOf(const tlog::Checkpoint& cp) {
  logd::CheckpointView v;
  v.TreeSize = cp.TreeSize;
  v.Root = HexEncode(cp.Root);
  v.Note = cp.Note;
  v.NoteHash = HexEncode(cp.NoteHash);
  v.Unix = cp.Time;
  v.Slot = cp.Slot;
  return v;
}

// Collects entries and checkpoints in order and turns them into a log with Restore. Both draw
// their slots from one counter, so a later addition has a higher slot: two entries get 100 and
// 103, a checkpoint after them 106, and the next entry 107.
class LogBuilder {
 public:
  // The shared keys, for tests to reach as b.k. In Tag and Digest the parameter k hides this
  // member, so k there is the key the caller passed.
  const Keys& k = Keys::Get();

  uint64_t Add(std::string kind, std::string body) {
    tlog::Entry e;
    // Taken before the push, so it equals the entry's place in the vector. The leaf hash covers
    // it, which means entries must not be reordered afterwards without setting it again.
    e.Index = entries.size();
    e.Kind = std::move(kind);
    e.Body = std::move(body);
    e.Slot = slot_;
    slot_ += 3;
    e.Time = kTime;
    entries.push_back(std::move(e));
    return entries.size() - 1;
  }

  uint64_t Register(const keys::Key& root, const keys::Key& signing) {
    return Add("register", Signed(root, statement::kRegisterPayload, must(statement::Encode(RegisterRecord(root, signing))).bytes));
  }
  // A register statement of any content, signed by signer.
  uint64_t RegisterRaw(const keys::Key& signer, std::string payload) {
    return Add("register", Signed(signer, statement::kRegisterPayload, payload));
  }

  // Adds a tag statement for kRepo and gives its statement hash.
  std::string Tag(const keys::Key& k, std::string tag, std::string digest, int64_t seq, std::string prev = "") {
    // The bytes are kept because the hash is taken over the payload and not over the signed
    // envelope. The caller can pass the returned hash as prev of the next statement.
    const std::string bytes = Canon(TagRecord(k, std::move(tag), std::move(digest), seq, std::move(prev)));
    Add("tag", Signed(k, statement::kTagPayload, bytes));
    return statement::Hash(bytes);
  }
  // Adds a tag statement of any payload, signed by signer, and gives the payload's hash.
  std::string TagRaw(const keys::Key& signer, std::string payload) {
    Add("tag", Signed(signer, statement::kTagPayload, payload));
    return statement::Hash(payload);
  }

  uint64_t Digest(const keys::Key& k, std::string digest, std::string repo = kRepo) {
    statement::DigestDoc d;
    d.Repo = std::move(repo);
    d.Digest = std::move(digest);
    d.IssuedAt = statement::FormatTime(kTime);
    d.KeyID = k.ID();
    return Add("digest", Signed(k, statement::kDigestPayload, must(statement::Encode(d)).bytes));
  }
  uint64_t DigestRaw(const keys::Key& signer, std::string payload) {
    return Add("digest", Signed(signer, statement::kDigestPayload, payload));
  }

  // The signer and the revoked key are separate arguments, so a test can have a key revoke itself
  // or let another key try it.
  uint64_t Revoke(const keys::Key& signer, std::string keyID) {
    statement::Revoke r;
    r.KeyID = std::move(keyID);
    r.Reason = "key-compromise";
    return Add("revoke", Signed(signer, statement::kRevokePayload, must(statement::Encode(r)).bytes));
  }
  uint64_t RevokeRaw(const keys::Key& signer, std::string payload) {
    return Add("revoke", Signed(signer, statement::kRevokePayload, payload));
  }

  uint64_t Witness(std::string tag, std::string digest, std::string repo = kRepo) {
    statement::Witness w;
    w.Repo = std::move(repo);
    w.TagName = std::move(tag);
    w.Digest = std::move(digest);
    w.ObservedAt = statement::FormatTime(kTime);
    return WitnessRaw(must(statement::Encode(w)).bytes);
  }
  uint64_t WitnessRaw(std::string payload) {
    // Witness records are signed with the log's own key, the same one that signs checkpoints by
    // default.
    return Add("witness", Signed(k.log, statement::kWitnessPayload, payload));
  }

  // A checkpoint over the first size entries (all when size is 0), signed by signer.
  const tlog::Checkpoint& Checkpoint(uint64_t size = 0, int64_t time = kTime, const keys::Key* signer = nullptr) {
    // Zero means all entries, so an empty tree can be had only while no entry has been added. A
    // size above the number of entries is not allowed: the loop below reads entries[i] without a
    // check.
    if (size == 0) size = entries.size();
    std::vector<tlog::Hash> leaves;
    for (uint64_t i = 0; i < size; i++)
      leaves.push_back(tlog::leafHash(entries[i].Index, entries[i].Kind, entries[i].Body));
    tlog::Checkpoint c;
    c.TreeSize = size;
    c.Root = tlog::tree(leaves);
    c.Time = time;
    c.Slot = slot_++;
    // The signatures cover exactly this text, including the blank line at its end. The slot is not
    // part of it, so two checkpoints of equal size and time differ in slot but carry the same
    // signed text.
    const std::string text = std::string(config::kOrigin) + "\nsize " + std::to_string(size) + "\nroot " +
                             HexEncode(c.Root) + "\ntime " + std::to_string(time) + "\n\n";
    const keys::Signatures s = SignText(signer ? *signer : k.log, text);
    // One line for each signature, Ed25519 first. The escaped bytes are the UTF-8 form of the em
    // dash that opens a signature line.
    c.Note = text + "\xE2\x80\x94 velmo-log " + Base64Encode(s.ed) + "\n\xE2\x80\x94 velmo-log " +
             Base64Encode(s.ml) + "\n";
    // Covers the text and the signature lines, so it can be computed only once the note is
    // complete.
    c.NoteHash = crypto::Sha256(c.Note);
    checkpoints.push_back(c);
    // The reference points into the vector, so it may dangle after the next call that adds a
    // checkpoint. Copy it to keep it longer.
    return checkpoints.back();
  }

  tlog::Log Restore() {
    // Adds a checkpoint over everything only when the test made none. A test that called
    // Checkpoint(2) keeps its later entries outside the tree. The added checkpoint stays in the
    // builder, so entries added after a first Restore are not covered by a second one.
    if (checkpoints.empty() && !entries.empty()) Checkpoint();
    return must(tlog::Restore(entries, checkpoints));
  }

  std::vector<tlog::Entry> entries;
  std::vector<tlog::Checkpoint> checkpoints;

 private:
  uint64_t slot_ = 100;
};

}  // namespace velmo::verify::testing
