// Cosignatures: the signed message, the one-line encoding, key records and quorum counting.
#include "cosign/cosignature.h"

#include <algorithm>

#include "base/encoding.h"
#include "base/text.h"
#include "crypto/ed25519.h"
#include "crypto/mldsa65.h"
#include "json/json.h"
#include "tlog/tlog.h"

namespace velmo::cosign {
namespace {


// Decimal digits without sign or leading zeros, within int64_t.
bool TimeSyntax(std::string_view s, int64_t& out) {
  // Each time has exactly one accepted spelling: "0" passes, "00" and "07" do not. The largest
  // int64_t has 19 digits, so longer text is refused at once, while a 19-digit number above the
  // range is left for ParseInt64 to refuse.
  if (s.empty() || s.size() > 19 || (s.size() > 1 && s[0] == '0')) return false;
  if (!std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  return ParseInt64(s, out);
}

Result<velmo::Bytes> Signature(std::string_view text, size_t want, std::string_view what) {
  std::string raw;
  // The size is checked on the decoded bytes, so Decode never hands on a signature of another
  // length. The parameter what only names the algorithm in the message.
  if (!Base64DecodePlain(text, raw) || raw.size() != want)
    return Err("cosignature line: the " + std::string(what) + " signature is not " + std::to_string(want) +
               " bytes of base64");
  return velmo::Bytes(raw.begin(), raw.end());
}

}  // namespace

std::string SignedMessage(std::string_view logKeyID, int64_t time, std::string_view checkpointText) {
  // Signer and verifier both build the message here, so changing a single byte would make existing
  // cosignatures fail. The log key id and the time are part of what is signed, so a cosignature
  // cannot be moved to another log or given another time. The checkpoint text comes last and is
  // added unchanged, without a line feed of its own.
  std::string m(kMessageHeader);
  m.append("log ").append(logKeyID).append("\n");
  m.append("time ").append(std::to_string(time)).append("\n");
  m.append(checkpointText);
  return m;
}

Result<std::string> CheckpointText(std::string_view note) {
  VASSIGN(tlog::NoteParts parts, tlog::splitNote(note));
  return std::move(parts.signedText);
}

Result<Cosignature> Cosign(const keys::Key& key, std::string_view logKeyID, int64_t time,
                           std::string_view checkpointText) {
  // Refused before signing, because VerifyCosignature turns down a negative time and such a
  // cosignature could never count.
  if (time < 0) return Err("time must not be negative");
  VASSIGN(keys::Signatures s, key.Sign(SignedMessage(logKeyID, time, checkpointText)));
  return Cosignature{key.ID(), time, std::move(s.ed), std::move(s.ml)};
}

Status VerifyCosignature(const Cosignature& c, const keys::PublicKey& cosigner, std::string_view logKeyID,
                         std::string_view checkpointText) {
  // This compares the two ids only. It does not show that the cosigner's id belongs to its key
  // bytes; Count recomputes the id for that before it calls here.
  if (c.KeyID != cosigner.id) return Err("cosignature of key " + c.KeyID + ", not " + cosigner.id);
  if (c.Time < 0) return Err("cosignature: time must not be negative");
  // The message is rebuilt from the time in c and from the caller's log id and checkpoint text, so
  // a difference in any of the three makes the signatures fail.
  auto ok = keys::Verify(SignedMessage(logKeyID, c.Time, checkpointText), c.Ed, c.ML, cosigner);
  if (!ok) return Err("cosignature: " + ok.error().msg);
  return {};
}

std::string Encode(const Cosignature& c) {
  // The field order must match the indexes Decode uses. Nothing is checked here: a value with a
  // bad key id or time is written as it stands, and Decode refuses it.
  std::string line(kLineTag);
  line.append(" ").append(c.KeyID);
  line.append(" ").append(std::to_string(c.Time));
  line.append(" ").append(Base64Encode(c.Ed));
  line.append(" ").append(Base64Encode(c.ML));
  line.append("\n");
  return line;
}

Result<Cosignature> Decode(std::string_view line) {
  // The limit is tested before any splitting or decoding, so oversized input costs little. The
  // final line feed counts towards it.
  if (line.size() > kMaxLineSize) return Err("cosignature line: longer than " + std::to_string(kMaxLineSize) + " bytes");
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  std::vector<std::string_view> f;
  // Blanks are not merged: two in a row produce an empty field, so a line with one doubled blank
  // has six fields and is refused. An empty line still gives one field. The loop stops at the
  // sixth field, which is enough to know that the count is wrong.
  for (size_t from = 0;;) {
    const size_t at = line.find(' ', from);
    f.push_back(line.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) break;
    from = at + 1;
    if (f.size() > 5) break;
  }
  if (f.size() != 5) return Err("cosignature line: want 5 fields separated by single blanks");
  if (f[0] != kLineTag) return Err("cosignature line: does not start with " + std::string(kLineTag));
  if (!IsKeyID(f[1])) return Err("cosignature line: key id " + Quote(f[1]));
  Cosignature c;
  c.KeyID = std::string(f[1]);
  if (!TimeSyntax(f[2], c.Time)) return Err("cosignature line: time " + Quote(f[2]));
  VASSIGN(c.Ed, Signature(f[3], crypto::ed25519::kSignatureSize, "ed25519"));
  VASSIGN(c.ML, Signature(f[4], crypto::mldsa65::kSignatureSize, "ml-dsa-65"));
  return c;
}

std::string WriteKeyRecord(const keys::PublicKey& key, std::string_view name) {
  return json::Write(json::Value::Object()
                         .add("key_id", json::Value::String(key.id))
                         .add("name", json::Value::String(std::string(name)))
                         .add("ed25519", json::Value::String(Base64Encode(key.ed)))
                         .add("mldsa65", json::Value::String(Base64Encode(key.mlEncoding))));
}

Result<CosignerKey> ParseKeyRecord(std::string_view text) {
  // Hides the general fail inside this function, so that each refusal carries the same prefix.
  auto fail = [](const std::string& why) { return Err("cosigner key: " + why); };
  auto v = json::Parse(text);
  if (!v) return fail(v.error().msg);
  if (!v->isObject()) return fail("not a JSON object");
  std::string id, name, ed, ml;
  const std::pair<const char*, std::string*> members[] = {{"key_id", &id}, {"name", &name}, {"ed25519", &ed}, {"mldsa65", &ml}};
  for (auto [member, out] : members) {
    if (auto r = json::Get(*v, member, *out); !r) return fail(r.error().msg);
    // An empty string is refused as missing just like an absent member. Only the name may be
    // empty, as it plays no part in checking signatures.
    if (out->empty() && std::string_view(member) != "name") return fail("missing " + std::string(member));
  }
  auto edRaw = Base64Decode(ed);
  if (!edRaw) return fail("ed25519: " + edRaw.error().msg);
  auto mlRaw = Base64Decode(ml);
  if (!mlRaw) return fail("mldsa65: " + mlRaw.error().msg);
  auto pub = keys::ParsePublic("signing", id, *edRaw, *mlRaw);
  if (!pub) return fail(pub.error().msg);
  return CosignerKey{std::move(*pub), std::move(name)};
}

Result<Tally> Count(std::string_view logKeyID, std::string_view checkpointText, std::span<const Cosignature> sigs,
                    std::span<const CosignerKey> records, std::span<const std::string> trusted, size_t quorum) {
  // Repeats are dropped before the quorum is compared, so naming a cosigner twice cannot help to
  // reach it: trusted A, A, B with quorum 3 is refused, as only two are distinct.
  std::vector<std::string> ids;
  for (const std::string& t : trusted)
    if (std::find(ids.begin(), ids.end(), t) == ids.end()) ids.push_back(t);
  if (quorum == 0) return Err("quorum must be at least 1");
  if (quorum > ids.size())
    return Err("quorum " + std::to_string(quorum) + " is more than the " + std::to_string(ids.size()) +
               " cosigners trusted");
  Tally t;
  t.Quorum = quorum;
  // The outer loop runs over trusted ids, so each adds at most one to the count however many
  // cosignatures it has, and cosignatures of other keys are never looked at.
  for (const std::string& id : ids) {
    auto key = std::find_if(records.begin(), records.end(), [&](const CosignerKey& k) { return k.Key.id == id; });
    bool valid = false;
    for (const Cosignature& c : sigs) {
      if (c.KeyID != id) continue;
      // Reported only when there is a cosignature by this key. A trusted cosigner that has not
      // signed leaves no problem line, with or without a record.
      if (key == records.end()) {
        t.Problems.push_back("cosigner " + id + ": no public key");
        // Further cosignatures by the same key would fail for the same reason, so one line is
        // enough.
        break;
      }
      // The record's id is checked again here: a caller may have built it by hand.
      if (keys::ID("signing", key->Key.ed, key->Key.mlEncoding) != id) {
        t.Problems.push_back("cosigner " + id + ": key id mismatch");
        break;
      }
      auto ok = VerifyCosignature(c, key->Key, logKeyID, checkpointText);
      if (ok) {
        valid = true;
        break;
      }
      // The search goes on after a failure, so a bad cosignature does not hide a good one by the
      // same key. The key then counts, and the problem line stays.
      t.Problems.push_back("cosigner " + id + ": " + ok.error().msg);
    }
    if (valid) t.Cosigned.push_back(id);
  }
  // Too few valid cosigners is not an error here: the tally is returned as it is, and the caller
  // asks Met().
  return t;
}

bool IsKeyID(std::string_view id) {
  // 34 is the two characters of the prefix plus 32 of base32. The size is tested first, so
  // skipping two characters below stays within the text.
  if (id.size() != 34 || id.substr(0, 2) != "k_") return false;
  return std::all_of(id.begin() + 2, id.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'); });
}

}  // namespace velmo::cosign
