/*
 * Turns the log's parsed JSON answers into the cosigner's own types, or into an error that says
 * which answer was wrong. Each reader first checks the answer's shape, then the limits and the
 * values the caller expects. The readers share no state, and ReadCosigned passes its inner
 * checkpoint to ReadCheckpoint. Signatures and proofs are not verified here, so a result is still
 * only the log's claim.
 */
#include "cosigner/answers.h"

#include "base/encoding.h"
#include "cosign/request.h"
#include "logd/logd.h"

namespace velmo::cosigner {

Result<keys::PublicKey> ReadLogKey(const json::Value& answer, std::string_view url, std::string_view keyID) {
  logd::LogKey k;
  if (auto s = logd::FromJson(answer, k); !s) return Err("the log key answer of " + std::string(url) + ": " + s.error().msg);
  auto ed = keys::B64Dec(k.Ed25519);
  auto ml = keys::B64Dec(k.MLDSA65);
  if (!ed || !ml) return Err("the log key answer of " + std::string(url) + ": bad base64");
  auto key = keys::ParsePublic("signing", "", *ed, *ml);
  if (!key) return Err("the log key answer of " + std::string(url) + ": " + key.error().msg);
  // The id is computed from the keys; the answer's own key_id member is not trusted.
  if (key->id != keyID)
    return Err("the log at " + std::string(url) + " has key " + key->id + ", not " + std::string(keyID));
  return std::move(*key);
}

Result<Pulled> ReadCheckpoint(const json::Value& answer) {
  logd::CheckpointView v;
  if (auto s = logd::FromJson(answer, v); !s) return Err("the checkpoint answer: " + s.error().msg);
  if (v.Note.empty()) return Err("the checkpoint answer has no note");
  if (v.Note.size() > cosign::kMaxNoteSize)
    return Err("the checkpoint answer's note is larger than " + std::to_string(cosign::kMaxNoteSize) + " bytes");
  // The size is passed on as the answer states it and is not compared with the note here.
  return Pulled{v.TreeSize, std::move(v.Note)};
}

Result<tlog::ConsistencyProof> ReadConsistency(const json::Value& answer, uint64_t from, uint64_t to) {
  logd::ConsistencyView v;
  if (auto s = logd::FromJson(answer, v); !s) return Err("the consistency answer: " + s.error().msg);
  if (v.From != from || v.To != to)
    return Err("the consistency answer is from " + std::to_string(v.From) + " to " + std::to_string(v.To) +
               ", not from " + std::to_string(from) + " to " + std::to_string(to));
  // The same limit as ParseAddRequest's, so a proof accepted here is not too long for an add
  // request.
  if (v.Proof.size() > cosign::kMaxProofHashes) return Err("the consistency answer has too many hashes");
  tlog::ConsistencyProof proof;
  for (const std::string& h : v.Proof) {
    // The length is tested first, so that an overlong string is never decoded.
    auto b = h.size() == 64 ? HexDecode(h) : Result<velmo::Bytes>(Err("length"));
    if (!b || b->size() != 32) return Err("the consistency answer has a bad hash");
    tlog::Hash x{};
    std::copy(b->begin(), b->end(), x.begin());
    proof.push_back(x);
  }
  return proof;
}

Result<Cosigned> ReadCosigned(const json::Value& answer) {
  if (answer.kind != json::Kind::Object) return Err("the cosignatures answer is not an object");
  const json::Value* cp = nullptr;
  const json::Value* lines = nullptr;
  for (const auto& [name, v] : answer.members) {
    // Were a name to come twice, the later member would be used.
    if (name == "checkpoint") cp = &v;
    if (name == "cosignatures") lines = &v;
  }
  if (!cp || !lines || lines->kind != json::Kind::Array) return Err("the cosignatures answer lacks its members");
  // Counts the raw lines, including those the loop skips, so it bounds the decoding work: 256
  // pass, 257 fail the whole answer.
  if (lines->items.size() > 256) return Err("the cosignatures answer has too many lines");
  Cosigned out;
  VASSIGN(out.checkpoint, ReadCheckpoint(*cp));
  for (const json::Value& l : lines->items) {
    if (l.kind != json::Kind::String) continue;
    if (auto c = cosign::Decode(l.text)) out.sigs.push_back(std::move(*c));
  }
  return out;
}

}  // namespace velmo::cosigner
