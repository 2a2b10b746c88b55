#include "statement/statement.h"

#include "base/encoding.h"
#include "canon/canon.h"
#include "crypto/sha256.h"

namespace velmo::statement {
namespace {

json::Value str(const std::string& s) { return json::Value::String(s); }

// Reads a payload as one JSON object (or null) for the lenient field readers.
Result<json::Value> readObject(std::string_view text) {
  VASSIGN(json::Value v, json::Parse(text));
  VTRY(json::CheckObject(v));
  return v;
}

}  // namespace

// --- Writing ---------------------------------------------------------------------------------

json::Value ToJson(const Register& r) {
  json::Value v = json::Value::Object();
  v.add("type", str(r.Type))
      .add("root_id", str(r.RootID))
      .add("root_ed25519", str(r.RootEd25519))
      .add("root_mldsa65", str(r.RootMLDSA65))
      .add("key_id", str(r.KeyID))
      .add("ed25519", str(r.Ed25519))
      .add("mldsa65", str(r.MLDSA65));
  return v;
}

json::Value ToJson(const Tag& r) {
  json::Value v = json::Value::Object();
  v.add("type", str(r.Type))
      .add("repo", str(r.Repo))
      .add("tag", str(r.TagName))
      .add("digest", str(r.Digest))
      .add("seq", json::Value::Int(r.Seq))
      .add("prev", str(r.Prev))
      .add("issued_at", str(r.IssuedAt))
      .add("key_id", str(r.KeyID));
  return v;
}

json::Value ToJson(const DigestDoc& r) {
  json::Value v = json::Value::Object();
  v.add("type", str(r.Type))
      .add("repo", str(r.Repo))
      .add("digest", str(r.Digest))
      .add("issued_at", str(r.IssuedAt))
      .add("key_id", str(r.KeyID));
  return v;
}

json::Value ToJson(const Revoke& r) {
  json::Value v = json::Value::Object();
  v.add("type", str(r.Type)).add("key_id", str(r.KeyID)).add("reason", str(r.Reason));
  return v;
}

json::Value ToJson(const Witness& r) {
  json::Value v = json::Value::Object();
  v.add("type", str(r.Type))
      .add("repo", str(r.Repo))
      .add("tag", str(r.TagName))
      .add("digest", str(r.Digest))
      .add("prev_digest", str(r.PrevDigest))
      .add("observed_at", str(r.ObservedAt));
  return v;
}

json::Value ToJson(const Claim& r) {
  json::Value v = json::Value::Object();
  v.add("type", str(r.Type))
      .add("repo", str(r.Repo))
      .add("tag", str(r.TagName))
      .add("challenge", str(r.Challenge))
      .add("artifact", str(r.Artifact))
      .add("root_id", str(r.RootID))
      .add("root_ed25519", str(r.RootEd25519))
      .add("root_mldsa65", str(r.RootMLDSA65))
      .add("issued_at", str(r.IssuedAt));
  return v;
}

// --- Reading ---------------------------------------------------------------------------------
// A record read from a payload starts empty: a missing "type" stays empty rather than taking
// the record's own type, so a check of the type sees what the payload really said.

Result<Register> DecodeRegister(std::string_view text) {
  VASSIGN(json::Value v, readObject(text));
  Register r;
  r.Type.clear();
  VTRY(json::Get(v, "type", r.Type));
  VTRY(json::Get(v, "root_id", r.RootID));
  VTRY(json::Get(v, "root_ed25519", r.RootEd25519));
  VTRY(json::Get(v, "root_mldsa65", r.RootMLDSA65));
  VTRY(json::Get(v, "key_id", r.KeyID));
  VTRY(json::Get(v, "ed25519", r.Ed25519));
  VTRY(json::Get(v, "mldsa65", r.MLDSA65));
  return r;
}

Result<Tag> DecodeTag(std::string_view text) {
  VASSIGN(json::Value v, readObject(text));
  Tag r;
  r.Type.clear();
  VTRY(json::Get(v, "type", r.Type));
  VTRY(json::Get(v, "repo", r.Repo));
  VTRY(json::Get(v, "tag", r.TagName));
  VTRY(json::Get(v, "digest", r.Digest));
  VTRY(json::Get(v, "seq", r.Seq));
  VTRY(json::Get(v, "prev", r.Prev));
  VTRY(json::Get(v, "issued_at", r.IssuedAt));
  VTRY(json::Get(v, "key_id", r.KeyID));
  return r;
}

Result<DigestDoc> DecodeDigest(std::string_view text) {
  VASSIGN(json::Value v, readObject(text));
  DigestDoc r;
  r.Type.clear();
  VTRY(json::Get(v, "type", r.Type));
  VTRY(json::Get(v, "repo", r.Repo));
  VTRY(json::Get(v, "digest", r.Digest));
  VTRY(json::Get(v, "issued_at", r.IssuedAt));
  VTRY(json::Get(v, "key_id", r.KeyID));
  return r;
}

Result<Revoke> DecodeRevoke(std::string_view text) {
  VASSIGN(json::Value v, readObject(text));
  Revoke r;
  r.Type.clear();
  VTRY(json::Get(v, "type", r.Type));
  VTRY(json::Get(v, "key_id", r.KeyID));
  VTRY(json::Get(v, "reason", r.Reason));
  return r;
}

Result<Witness> DecodeWitness(std::string_view text) {
  VASSIGN(json::Value v, readObject(text));
  Witness r;
  r.Type.clear();
  VTRY(json::Get(v, "type", r.Type));
  VTRY(json::Get(v, "repo", r.Repo));
  VTRY(json::Get(v, "tag", r.TagName));
  VTRY(json::Get(v, "digest", r.Digest));
  VTRY(json::Get(v, "prev_digest", r.PrevDigest));
  VTRY(json::Get(v, "observed_at", r.ObservedAt));
  return r;
}

Result<Claim> DecodeClaim(std::string_view text) {
  VASSIGN(json::Value v, readObject(text));
  Claim r;
  r.Type.clear();
  VTRY(json::Get(v, "type", r.Type));
  VTRY(json::Get(v, "repo", r.Repo));
  VTRY(json::Get(v, "tag", r.TagName));
  VTRY(json::Get(v, "challenge", r.Challenge));
  VTRY(json::Get(v, "artifact", r.Artifact));
  VTRY(json::Get(v, "root_id", r.RootID));
  VTRY(json::Get(v, "root_ed25519", r.RootEd25519));
  VTRY(json::Get(v, "root_mldsa65", r.RootMLDSA65));
  VTRY(json::Get(v, "issued_at", r.IssuedAt));
  return r;
}

// --- Canonical bytes and hash ----------------------------------------------------------------

template <class Record>
Result<Encoded> Encode(const Record& r) {
  VASSIGN(std::string bytes, canon::Bytes(ToJson(r)));
  Encoded e;
  e.hash = Hash(bytes);
  e.bytes = std::move(bytes);
  return e;
}

template Result<Encoded> Encode<Register>(const Register&);
template Result<Encoded> Encode<Tag>(const Tag&);
template Result<Encoded> Encode<DigestDoc>(const DigestDoc&);
template Result<Encoded> Encode<Revoke>(const Revoke&);
template Result<Encoded> Encode<Witness>(const Witness&);
template Result<Encoded> Encode<Claim>(const Claim&);

std::string Hash(std::string_view canonicalBytes) {
  const crypto::Hash h = crypto::Sha256(canonicalBytes);
  return "sha256:" + HexEncode(h);
}

// --- Time ------------------------------------------------------------------------------------

namespace {

// Proleptic Gregorian date of a day count since 1970-01-01 (days_from_civil, inverted).
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) y++;
}

void appendPadded(std::string& out, int64_t n, int width) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  if (n < 0) out.push_back('-');
  for (int i = static_cast<int>(digits.size()); i < width; i++) out.push_back('0');
  out += digits;
}

}  // namespace

std::string FormatTime(int64_t unixSeconds) {
  // Floor division, so that times before 1970 fall into the right day.
  int64_t days = unixSeconds / 86400;
  int64_t secs = unixSeconds % 86400;
  if (secs < 0) {
    secs += 86400;
    days--;
  }
  int64_t year = 0;
  unsigned month = 0, day = 0;
  civilFromDays(days, year, month, day);
  std::string out;
  appendPadded(out, year, 4);
  out.push_back('-');
  appendPadded(out, month, 2);
  out.push_back('-');
  appendPadded(out, day, 2);
  out.push_back('T');
  appendPadded(out, secs / 3600, 2);
  out.push_back(':');
  appendPadded(out, secs / 60 % 60, 2);
  out.push_back(':');
  appendPadded(out, secs % 60, 2);
  out.push_back('Z');
  return out;
}

}  // namespace velmo::statement
