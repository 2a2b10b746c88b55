// JSON forms of the log server's wire records: written in field order, read leniently.
#include "logd/logd.h"

#include <array>

#include "base/encoding.h"

namespace velmo::logd {
namespace {

using json::Value;

// --- writing ---------------------------------------------------------------------------------

Value Str(const std::string& s) { return Value::String(s); }
// Unsigned and signed numbers keep separate helpers because an int64 passed to U would wrap: -1
// would arrive as 18446744073709551615.
Value U(uint64_t n) { return Value::Uint(n); }
Value I(int64_t n) { return Value::Int(n); }
Value B(bool b) { return Value::Bool(b); }
// A body is raw bytes that happen to sit in a std::string, so it goes through Raw and not Str;
// GetRaw reads the same member back as base64.
Value Raw(const std::string& bytes) {
  return Value::Bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// Keeps the order of items, and an empty vector gives an empty array, not null. Callers wrap
// ToJson in a lambda because it is an overload set, from which F could not be deduced.
template <class T, class F>
Value List(const std::vector<T>& items, F each) {
  Value a = Value::Array();
  for (const T& x : items) a.push(each(x));
  return a;
}

Value ToJson(const TagBrief& t) {
  return Value::Object().add("tag", Str(t.Tag)).add("seq", I(t.Seq)).add("digest", Str(t.Digest));
}

Value ToJson(const SigSizes& s) { return Value::Object().add("ed25519", I(s.Ed25519)).add("mldsa65", I(s.MLDSA65)); }

Value ToJson(const ProofHash& h) { return Value::Object().add("hash", Str(h.Hash)).add("left", B(h.Left)); }

Value ToJson(const ProofView& p) {
  return Value::Object()
      .add("tree_size", U(p.TreeSize))
      .add("leaf", Str(p.Leaf))
      .add("root", Str(p.Root))
      .add("hashes", List(p.Hashes, [](const ProofHash& h) { return ToJson(h); }))
      .add("ok", B(p.OK));
}

Value ToJson(const Check& c) {
  return Value::Object().add("name", Str(c.Name)).add("state", Str(c.State)).add("word", Str(c.Word));
}

// The chain of add calls is broken at each conditional member so that the member, when present,
// still lands in its place in the field order. The proof is handled differently from those: it is
// written in any case, as null when there is none.
Value ToJson(const StatementView& s) {
  Value o = Value::Object();
  o.add("index", U(s.Index)).add("kind", Str(s.Kind)).add("repo", Str(s.Repo));
  if (!s.Tag.empty()) o.add("tag", Str(s.Tag));
  // A Seq of 0 counts as not set, so a reader cannot tell a written 0 from a missing number.
  if (s.Seq != 0) o.add("seq", I(s.Seq));
  o.add("digest", Str(s.Digest));
  if (!s.Prev.empty()) o.add("prev", Str(s.Prev));
  o.add("issued_at", Str(s.IssuedAt))
      .add("key_id", Str(s.KeyID))
      .add("root_id", Str(s.RootID))
      .add("logged_at", Str(s.LoggedAt))
      .add("slot", U(s.Slot))
      .add("canonical", Str(s.Canonical))
      .add("canonical_len", I(s.CanonicalLen))
      .add("hash", Str(s.Hash))
      .add("sig_sizes", ToJson(s.Sizes))
      .add("proof", s.Proof ? ToJson(*s.Proof) : Value::Null())
      .add("checks", List(s.Checks, [](const Check& c) { return ToJson(c); }))
      .add("ok", B(s.OK))
      .add("errors", List(s.Errors, [](const std::string& e) { return Str(e); }))
      .add("word", Str(s.Word));
  if (!s.Pull.empty()) o.add("pull", Str(s.Pull));
  return o;
}

Value ToJson(const KeyBrief& k) {
  Value o = Value::Object();
  o.add("id", Str(k.ID)).add("root_id", Str(k.RootID)).add("state", Str(k.State));
  // Tests the optional and not the number, so entry 0 is written as 0 and stays distinct from
  // null. The slot below has no such marker: there 0 itself means that nothing is written.
  o.add("revoked_entry", k.RevokedEntry ? I(*k.RevokedEntry) : Value::Null());
  if (k.RevokedSlot != 0) o.add("revoked_slot", U(k.RevokedSlot));
  if (!k.Reason.empty()) o.add("reason", Str(k.Reason));
  return o;
}

Value ToJson(const WitnessView& w) {
  return Value::Object()
      .add("index", U(w.Index))
      .add("digest", Str(w.Digest))
      .add("prev_digest", Str(w.PrevDigest))
      .add("observed_at", Str(w.ObservedAt));
}

Value ToJson(const Registry& r) {
  Value o = Value::Object();
  // Only digest and at are left out when empty; read and note are written in any case.
  o.add("read", B(r.Read));
  if (!r.Digest.empty()) o.add("digest", Str(r.Digest));
  o.add("note", Str(r.Note));
  if (!r.At.empty()) o.add("at", Str(r.At));
  return o;
}

// --- reading ---------------------------------------------------------------------------------

const char* kindName(const Value& v) {
  switch (v.kind) {
    case json::Kind::Null: return "null";
    case json::Kind::Bool: return "bool";
    case json::Kind::Number: return "number";
    case json::Kind::String: return "string";
    case json::Kind::Array: return "array";
    case json::Kind::Object: return "object";
  }
  // Reached only when kind holds a value outside the cases above. Leaving out a default label lets
  // compilers warn when a Kind is added and not handled here.
  return "value";
}

// The error for a member of the wrong JSON kind. A string where the record "proof" belongs gives:
// json: cannot unmarshal string into field "proof" of type object.
Unexpected mismatch(std::string_view name, const Value& v, std::string_view want) {
  return Err("json: cannot unmarshal " + std::string(kindName(v)) + " into field \"" + std::string(name) + "\" of type " +
             std::string(want));
}

// These must stand before GetRecord, GetOptional and GetList. The templates call FromJson on a
// type known only at instantiation, and argument-dependent lookup then searches velmo::logd but
// not this unnamed namespace. A nested record whose reader lives in here needs its own line in
// this list.
Status FromJson(const Value& v, TagBrief& t);
Status FromJson(const Value& v, SigSizes& s);
Status FromJson(const Value& v, ProofHash& h);
Status FromJson(const Value& v, ProofView& p);
Status FromJson(const Value& v, Check& c);
Status FromJson(const Value& v, StatementView& s);
Status FromJson(const Value& v, KeyBrief& k);
Status FromJson(const Value& v, WitnessView& w);
Status FromJson(const Value& v, Registry& r);

// Decodes plain, well-formed standard base64 straight into out; false for anything else (line
// breaks, bad characters, bad padding), which the shared decoder then handles with its messages.
// Entry bodies are most of a log's bytes, so they are decoded once, without an extra copy.
bool decodeBase64(std::string_view s, std::string& out) {
  // Built once, on the first call. Characters outside the alphabet map to -1, and '=' is one of
  // them, so padding anywhere but at the end is caught as a bad character. The index is cast to
  // uint8_t because a plain char above 127 may be negative.
  static const auto table = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
    return t;
  }();
  // Turns away unpadded text before anything is allocated. It also means that a non-empty s has at
  // least four characters, which the look at s.size() - 2 below relies on.
  if (s.size() % 4 != 0) return false;
  size_t pad = 0;
  // "Zg==" gives pad 2 and "Zm8=" gives pad 1.
  if (!s.empty() && s.back() == '=') pad = s[s.size() - 2] == '=' ? 2 : 1;
  // Sized for the unpadded case, three bytes for every four characters; the resize at the end cuts
  // off what padding did not fill. Decoding into buf keeps out untouched on failure.
  std::string buf(s.size() / 4 * 3, '\0');
  const auto* in = reinterpret_cast<const uint8_t*>(s.data());
  // Length of the part made of complete groups. A padded last group is left for the block after
  // the loop: "Zm9vZg==" has 8 characters, so full is 4.
  const size_t full = s.empty() ? 0 : s.size() - 4 * (pad > 0);
  size_t o = 0;
  for (size_t i = 0; i < full; i += 4) {
    const int a = table[in[i]], b = table[in[i + 1]], c = table[in[i + 2]], d = table[in[i + 3]];
    // Valid values are 0 to 63 and a bad one is -1, so the combined value is negative exactly when
    // at least one of the four is bad. One test does for the group.
    if ((a | b | c | d) < 0) return false;
    // Packs four 6-bit values into 24 bits. "Zm9v" maps to 25, 38, 61 and 47, which make 0x666F6F,
    // and the three stores below write its bytes from the top: "foo".
    const uint32_t v = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | uint32_t(d);
    buf[o++] = static_cast<char>(v >> 16);
    buf[o++] = static_cast<char>(v >> 8);
    buf[o++] = static_cast<char>(v);
  }
  // The padded group gives one byte for pad 2 and two for pad 1. With pad 2 the third character is
  // '=' and would look up as -1, so c is set to 0 instead. "Zg==" maps to 25 and 32, giving
  // 0x660000 and the single byte "f". "Z===" fails, because its second character is itself '='.
  if (pad) {
    const size_t i = full;
    const int a = table[in[i]], b = table[in[i + 1]], c = pad == 1 ? table[in[i + 2]] : 0;
    if ((a | b | c) < 0) return false;
    const uint32_t v = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6);
    buf[o++] = static_cast<char>(v >> 16);
    if (pad == 1) buf[o++] = static_cast<char>(v >> 8);
  }
  buf.resize(o);
  out = std::move(buf);
  return true;
}

// Raw bytes from a base64 member.
Status GetRaw(const Value& obj, std::string_view name, std::string& out) {
  const Value* v = obj.find(name);
  // Absent and null both leave out as it was, so a caller that reuses a record keeps the earlier
  // bytes.
  if (!v || v->isNull()) return {};
  // A false from decodeBase64 is not yet an error: out is still unchanged, and json::Get below
  // decides whether the text is accepted and words the failure.
  if (v->isString() && decodeBase64(v->text, out)) return {};
  velmo::Bytes b;
  VTRY(json::Get(obj, name, b));
  out.assign(b.begin(), b.end());
  return {};
}

// A nested record: absent or null leaves it unchanged.
template <class T>
Status GetRecord(const Value& obj, std::string_view name, T& out) {
  const Value* v = obj.find(name);
  if (!v || v->isNull()) return {};
  if (!v->isObject()) return mismatch(name, *v, "object");
  // Reads straight into the caller's record, without a temporary, so an error in a later member
  // can leave earlier ones already overwritten. GetOptional and GetList behave differently: they
  // replace out only after a complete read.
  return FromJson(*v, out);
}

// A record or null: null clears it, absent leaves it unchanged.
template <class T>
Status GetOptional(const Value& obj, std::string_view name, std::optional<T>& out) {
  const Value* v = obj.find(name);
  if (!v) return {};
  if (v->isNull()) {
    out.reset();
    return {};
  }
  if (!v->isObject()) return mismatch(name, *v, "object");
  // Starts from an empty record, so nothing of an earlier value in out is merged into the new one,
  // and a failed read leaves out alone.
  T rec{};
  VTRY(FromJson(*v, rec));
  out = std::move(rec);
  return {};
}

// A list of records: null empties it, absent leaves it unchanged.
template <class T>
Status GetList(const Value& obj, std::string_view name, std::vector<T>& out) {
  const Value* v = obj.find(name);
  if (!v) return {};
  if (v->isNull()) {
    out.clear();
    return {};
  }
  if (!v->isArray()) return mismatch(name, *v, "array");
  // Collected apart from out, so one bad item leaves the caller's list as it was. A successful
  // read replaces the list and does not append to it.
  std::vector<T> items;
  items.reserve(v->items.size());
  for (const Value& item : v->items) {
    // A null item is passed on to FromJson and not refused here. The error names the list and not
    // the position: a string inside "tags" is reported as a string in field "tags" of type object.
    if (!item.isObject() && !item.isNull()) return mismatch(name, item, "object");
    T rec{};
    VTRY(FromJson(item, rec));
    items.push_back(std::move(rec));
  }
  out = std::move(items);
  return {};
}

// A signed integer or null.
Status GetOptionalInt(const Value& obj, std::string_view name, std::optional<int64_t>& out) {
  const Value* v = obj.find(name);
  if (!v) return {};
  if (v->isNull()) {
    out.reset();
    return {};
  }
  // Read into a local first, so a number that fails to parse does not disturb out.
  int64_t n = 0;
  VTRY(json::Get(obj, name, n));
  out = n;
  return {};
}

// As in the other readers here, members are fetched by name, so their order in the input does not
// matter. The first failure ends the read, and the members after it keep the values they had.
Status FromJson(const Value& v, TagBrief& t) {
  VTRY(json::CheckObject(v));
  VTRY(json::Get(v, "tag", t.Tag));
  VTRY(json::Get(v, "seq", t.Seq));
  return json::Get(v, "digest", t.Digest);
}

Status FromJson(const Value& v, SigSizes& s) {
  VTRY(json::CheckObject(v));
  VTRY(json::Get(v, "ed25519", s.Ed25519));
  return json::Get(v, "mldsa65", s.MLDSA65);
}

Status FromJson(const Value& v, ProofHash& h) {
  VTRY(json::CheckObject(v));
  VTRY(json::Get(v, "hash", h.Hash));
  return json::Get(v, "left", h.Left);
}

Status FromJson(const Value& v, ProofView& p) {
  VTRY(json::CheckObject(v));
  VTRY(json::Get(v, "tree_size", p.TreeSize));
  VTRY(json::Get(v, "leaf", p.Leaf));
  VTRY(json::Get(v, "root", p.Root));
  VTRY(GetList(v, "hashes", p.Hashes));
  return json::Get(v, "ok", p.OK);
}

Status FromJson(const Value& v, Check& c) {
  VTRY(json::CheckObject(v));
  VTRY(json::Get(v, "name", c.Name));
  VTRY(json::Get(v, "state", c.State));
  return json::Get(v, "word", c.Word);
}

Status FromJson(const Value& v, StatementView& s) {
  VTRY(json::CheckObject(v));
  VTRY(json::Get(v, "index", s.Index));
  VTRY(json::Get(v, "kind", s.Kind));
  VTRY(json::Get(v, "repo", s.Repo));
  VTRY(json::Get(v, "tag", s.Tag));
  VTRY(json::Get(v, "seq", s.Seq));
  VTRY(json::Get(v, "digest", s.Digest));
  VTRY(json::Get(v, "prev", s.Prev));
  VTRY(json::Get(v, "issued_at", s.IssuedAt));
  VTRY(json::Get(v, "key_id", s.KeyID));
  VTRY(json::Get(v, "root_id", s.RootID));
  VTRY(json::Get(v, "logged_at", s.LoggedAt));
  VTRY(json::Get(v, "slot", s.Slot));
  VTRY(json::Get(v, "canonical", s.Canonical));
  VTRY(json::Get(v, "canonical_len", s.CanonicalLen));
  VTRY(json::Get(v, "hash", s.Hash));
  // The sizes are a plain record, so null changes nothing here, while null for the proof on the
  // next line clears it.
  VTRY(GetRecord(v, "sig_sizes", s.Sizes));
  VTRY(GetOptional(v, "proof", s.Proof));
  VTRY(GetList(v, "checks", s.Checks));
  VTRY(json::Get(v, "ok", s.OK));
  // A list of strings goes through json::Get, since GetList refuses items that are neither objects
  // nor null.
  VTRY(json::Get(v, "errors", s.Errors));
  VTRY(json::Get(v, "word", s.Word));
  return json::Get(v, "pull", s.Pull);
}

Status FromJson(const Value& v, KeyBrief& k) {
  VTRY(json::CheckObject(v));
  VTRY(json::Get(v, "id", k.ID));
  VTRY(json::Get(v, "root_id", k.RootID));
  VTRY(json::Get(v, "state", k.State));
  // Read as an optional because entry 0 is a real position; a plain integer could not tell it from
  // a key with no revoking entry.
  VTRY(GetOptionalInt(v, "revoked_entry", k.RevokedEntry));
  VTRY(json::Get(v, "revoked_slot", k.RevokedSlot));
  return json::Get(v, "reason", k.Reason);
}

Status FromJson(const Value& v, WitnessView& w) {
  VTRY(json::CheckObject(v));
  VTRY(json::Get(v, "index", w.Index));
  VTRY(json::Get(v, "digest", w.Digest));
  VTRY(json::Get(v, "prev_digest", w.PrevDigest));
  return json::Get(v, "observed_at", w.ObservedAt);
}

Status FromJson(const Value& v, Registry& r) {
  VTRY(json::CheckObject(v));
  VTRY(json::Get(v, "read", r.Read));
  VTRY(json::Get(v, "digest", r.Digest));
  VTRY(json::Get(v, "note", r.Note));
  return json::Get(v, "at", r.At);
}

}  // namespace

// --- the public records ----------------------------------------------------------------------

Value ToJson(const LogKey& k) {
  return Value::Object()
      .add("origin", Str(k.Origin))
      .add("key_id", Str(k.KeyID))
      .add("note_name", Str(k.NoteName))
      .add("ed25519", Str(k.Ed25519))
      .add("mldsa65", Str(k.MLDSA65));
}

// The time appears twice, as text in "time" and as a number in "unix". WriteAccepted spells out
// these same members by hand, so a change here has to be made there too.
Value ToJson(const CheckpointView& c) {
  return Value::Object()
      .add("tree_size", U(c.TreeSize))
      .add("root", Str(c.Root))
      .add("note", Str(c.Note))
      .add("note_hash", Str(c.NoteHash))
      .add("time", Str(c.Time))
      .add("unix", I(c.Unix))
      .add("slot", U(c.Slot))
      .add("age_seconds", I(c.AgeSeconds))
      .add("anchored", B(c.Anchored));
}

// Here "time" is a number, while Accepted carries its "time" as text; the two records are not
// interchangeable although they share most of their members.
Value ToJson(const EntryView& e) {
  return Value::Object()
      .add("index", U(e.Index))
      .add("kind", Str(e.Kind))
      .add("slot", U(e.Slot))
      .add("time", I(e.Time))
      .add("body", Raw(e.Body));
}

// Has to agree with WriteAccepted, which produces the same members in the same order without
// building a Value.
Value ToJson(const Accepted& a) {
  Value o = Value::Object();
  o.add("index", U(a.Index))
      .add("kind", Str(a.Kind))
      .add("slot", U(a.Slot))
      .add("time", Str(a.Time))
      .add("body", Raw(a.Body))
      .add("key_id", Str(a.KeyID))
      .add("root_id", Str(a.RootID));
  if (a.DryRun) o.add("dry_run", B(true));
  o.add("checkpoint", ToJson(a.Checkpoint));
  return o;
}

// Appends the JSON text directly into one string, so the body is encoded straight from the record
// and no tree of values is built. The price is that commas, colons and braces are part of the
// literals below: a new member must bring its own leading comma, and must be added to ToJson for
// Accepted or CheckpointView as well.
std::string WriteAccepted(const Accepted& a) {
  const CheckpointView& c = a.Checkpoint;
  std::string out;
  // The first term is the padded base64 length: a body of 4 bytes gives (4 + 2) / 3 * 4 = 8
  // characters. The constant leaves room for member names, punctuation and numbers. It is only an
  // estimate, since escapes can make the text longer, and the string then simply grows.
  out.reserve((a.Body.size() + 2) / 3 * 4 + c.Note.size() + a.Kind.size() + a.Time.size() + a.KeyID.size() +
              a.RootID.size() + c.Root.size() + c.NoteHash.size() + c.Time.size() + 320);
  // The parameter is auto so that signed and unsigned values each pick their own std::to_string
  // overload without a conversion.
  auto number = [&](const char* member, auto n) {
    out += member;
    out += std::to_string(n);
  };
  // AppendQuoted supplies the quotes as well as the escapes, so the member literals passed here
  // end at the colon.
  auto text = [&](const char* member, const std::string& s) {
    out += member;
    json::AppendQuoted(out, s);
  };
  number("{\"index\":", a.Index);
  text(",\"kind\":", a.Kind);
  number(",\"slot\":", a.Slot);
  text(",\"time\":", a.Time);
  // Base64 needs no escapes.
  out += ",\"body\":\"";
  out += Base64Encode(AsBytes(a.Body));
  out += '"';
  text(",\"key_id\":", a.KeyID);
  text(",\"root_id\":", a.RootID);
  // Written only when true, matching ToJson; a missing member stands for false.
  if (a.DryRun) out += ",\"dry_run\":true";
  // Opens the nested checkpoint object. Everything from here on belongs to it, until the first of
  // the two closing braces in the last literal.
  number(",\"checkpoint\":{\"tree_size\":", c.TreeSize);
  text(",\"root\":", c.Root);
  text(",\"note\":", c.Note);
  text(",\"note_hash\":", c.NoteHash);
  text(",\"time\":", c.Time);
  number(",\"unix\":", c.Unix);
  number(",\"slot\":", c.Slot);
  number(",\"age_seconds\":", c.AgeSeconds);
  out += c.Anchored ? ",\"anchored\":true}}" : ",\"anchored\":false}}";
  return out;
}

// Two ways of saying "nothing" are used here: empty text members are left out, while key and
// checkpoint are written as null. The lists are written even when empty, so they appear as empty
// arrays.
Value ToJson(const LookupView& l) {
  Value o = Value::Object();
  o.add("ref", Str(l.Ref)).add("repo", Str(l.Repo));
  if (!l.Tag.empty()) o.add("tag", Str(l.Tag));
  if (!l.Digest.empty()) o.add("digest", Str(l.Digest));
  o.add("state", Str(l.State));
  if (!l.Message.empty()) o.add("message", Str(l.Message));
  if (!l.Holder.empty()) o.add("holder", Str(l.Holder));
  if (!l.Claim.empty()) o.add("claim", Str(l.Claim));
  o.add("tags", List(l.Tags, [](const TagBrief& t) { return ToJson(t); }))
      .add("statements", List(l.Statements, [](const StatementView& s) { return ToJson(s); }))
      .add("key", l.Key ? ToJson(*l.Key) : Value::Null())
      .add("witness", List(l.Witness, [](const WitnessView& w) { return ToJson(w); }))
      .add("registry", ToJson(l.Reg))
      .add("checkpoint", l.Checkpoint ? ToJson(*l.Checkpoint) : Value::Null());
  return o;
}

Value ToJson(const KeyStatus& k) {
  // An index of 7 gives "revoked":{"index":7}, and no index gives "revoked":null. The test is on
  // the optional, so a revocation at index 0 is still written as an object.
  Value revoked = Value::Null();
  if (k.RevokedIndex) revoked = Value::Object().add("index", U(*k.RevokedIndex));
  return Value::Object().add("state", Str(k.State)).add("revoked", std::move(revoked));
}

Value ToJson(const KeyStatementsView& k) {
  return Value::Object()
      .add("key", ToJson(k.Key))
      .add("statements", List(k.Statements, [](const StatementView& s) { return ToJson(s); }));
}

// The order of audit_path is part of the proof: hashing the same nodes in another order gives a
// different root. List writes them as they stand in the vector.
Value ToJson(const InclusionView& p) {
  return Value::Object()
      .add("index", U(p.Index))
      .add("tree_size", U(p.TreeSize))
      .add("leaf_hash", Str(p.LeafHash))
      .add("audit_path", List(p.AuditPath, [](const std::string& h) { return Str(h); }));
}

Value ToJson(const ConsistencyView& c) {
  return Value::Object()
      .add("from", U(c.From))
      .add("to", U(c.To))
      .add("proof", List(c.Proof, [](const std::string& h) { return Str(h); }));
}

// The index is written as null when the error concerns no entry, so that it cannot be mistaken for
// entry 0; GetOptionalInt turns it back into an empty optional.
Value ToJson(const ErrorBody& e) {
  return Value::Object()
      .add("code", Str(e.Code))
      .add("error", Str(e.Error))
      .add("index", e.Index ? I(*e.Index) : Value::Null());
}

Value ToJson(const CosignerRecord& c) {
  return Value::Object()
      .add("key_id", Str(c.KeyID))
      .add("name", Str(c.Name))
      .add("ed25519", Str(c.Ed25519))
      .add("mldsa65", Str(c.MLDSA65));
}

Value ToJson(const CosignaturesView& c) {
  return Value::Object()
      .add("checkpoint", ToJson(c.Checkpoint))
      .add("cosigners", List(c.Cosigners, [](const CosignerRecord& r) { return ToJson(r); }))
      .add("cosignatures", List(c.Cosignatures, [](const std::string& l) { return Str(l); }));
}

Status FromJson(const Value& v, LogKey& k) {
  VTRY(json::CheckObject(v));
  VTRY(json::Get(v, "origin", k.Origin));
  VTRY(json::Get(v, "key_id", k.KeyID));
  VTRY(json::Get(v, "note_name", k.NoteName));
  VTRY(json::Get(v, "ed25519", k.Ed25519));
  return json::Get(v, "mldsa65", k.MLDSA65);
}

Status FromJson(const Value& v, CheckpointView& c) {
  VTRY(json::CheckObject(v));
  VTRY(json::Get(v, "tree_size", c.TreeSize));
  VTRY(json::Get(v, "root", c.Root));
  VTRY(json::Get(v, "note", c.Note));
  VTRY(json::Get(v, "note_hash", c.NoteHash));
  VTRY(json::Get(v, "time", c.Time));
  VTRY(json::Get(v, "unix", c.Unix));
  VTRY(json::Get(v, "slot", c.Slot));
  VTRY(json::Get(v, "age_seconds", c.AgeSeconds));
  return json::Get(v, "anchored", c.Anchored);
}

Status FromJson(const Value& v, EntryView& e) {
  VTRY(json::CheckObject(v));
  VTRY(json::Get(v, "index", e.Index));
  VTRY(json::Get(v, "kind", e.Kind));
  VTRY(json::Get(v, "slot", e.Slot));
  VTRY(json::Get(v, "time", e.Time));
  // GetRaw and not json::Get, because the body is held as a std::string: json::Get into a string
  // would have no reason to treat the text as base64.
  return GetRaw(v, "body", e.Body);
}

Status FromJson(const Value& v, Accepted& a) {
  VTRY(json::CheckObject(v));
  VTRY(json::Get(v, "index", a.Index));
  VTRY(json::Get(v, "kind", a.Kind));
  VTRY(json::Get(v, "slot", a.Slot));
  VTRY(json::Get(v, "time", a.Time));
  VTRY(GetRaw(v, "body", a.Body));
  VTRY(json::Get(v, "key_id", a.KeyID));
  VTRY(json::Get(v, "root_id", a.RootID));
  // The writers leave this member out when it is false, so their output has nothing to clear a
  // true left over from an earlier read. Pass a fresh record.
  VTRY(json::Get(v, "dry_run", a.DryRun));
  return GetRecord(v, "checkpoint", a.Checkpoint);
}

Status FromJson(const Value& v, LookupView& l) {
  VTRY(json::CheckObject(v));
  VTRY(json::Get(v, "ref", l.Ref));
  VTRY(json::Get(v, "repo", l.Repo));
  VTRY(json::Get(v, "tag", l.Tag));
  VTRY(json::Get(v, "digest", l.Digest));
  VTRY(json::Get(v, "state", l.State));
  VTRY(json::Get(v, "message", l.Message));
  VTRY(json::Get(v, "holder", l.Holder));
  VTRY(json::Get(v, "claim", l.Claim));
  VTRY(GetList(v, "tags", l.Tags));
  VTRY(GetList(v, "statements", l.Statements));
  VTRY(GetOptional(v, "key", l.Key));
  VTRY(GetList(v, "witness", l.Witness));
  // The registry is a plain record, so null leaves it as it was; null for key or checkpoint resets
  // those optionals.
  VTRY(GetRecord(v, "registry", l.Reg));
  return GetOptional(v, "checkpoint", l.Checkpoint);
}

Status FromJson(const Value& v, ConsistencyView& c) {
  VTRY(json::CheckObject(v));
  VTRY(json::Get(v, "from", c.From));
  VTRY(json::Get(v, "to", c.To));
  // The proof is a list of hash strings, which is why it is not read with GetList.
  return json::Get(v, "proof", c.Proof);
}

Status FromJson(const Value& v, CosignerRecord& c) {
  VTRY(json::CheckObject(v));
  VTRY(json::Get(v, "key_id", c.KeyID));
  VTRY(json::Get(v, "name", c.Name));
  VTRY(json::Get(v, "ed25519", c.Ed25519));
  return json::Get(v, "mldsa65", c.MLDSA65);
}

Status FromJson(const Value& v, CosignaturesView& c) {
  VTRY(json::CheckObject(v));
  VTRY(GetRecord(v, "checkpoint", c.Checkpoint));
  VTRY(GetList(v, "cosigners", c.Cosigners));
  return json::Get(v, "cosignatures", c.Cosignatures);
}

Status FromJson(const Value& v, KeyStatus& k) {
  VTRY(json::CheckObject(v));
  VTRY(json::Get(v, "state", k.State));
  // Undoes the nesting that ToJson adds. A missing "revoked", or an object without "index", leaves
  // RevokedIndex as it was; null at either level clears it; {"index":7} sets it to 7.
  const Value* r = v.find("revoked");
  if (!r) return {};
  if (r->isNull()) {
    k.RevokedIndex.reset();
    return {};
  }
  if (!r->isObject()) return mismatch("revoked", *r, "object");
  const Value* idx = r->find("index");
  if (!idx) return {};
  if (idx->isNull()) {
    k.RevokedIndex.reset();
    return {};
  }
  // The optional is assigned only after the number has parsed, so an index of the wrong kind
  // returns an error and keeps the old value.
  uint64_t n = 0;
  VTRY(json::Get(*r, "index", n));
  k.RevokedIndex = n;
  return {};
}

Status FromJson(const Value& v, ErrorBody& e) {
  VTRY(json::CheckObject(v));
  VTRY(json::Get(v, "code", e.Code));
  VTRY(json::Get(v, "error", e.Error));
  return GetOptionalInt(v, "index", e.Index);
}

// Reads a page of the form {"entries":[...]}. On success the list replaces what page held, so a
// caller that gathers several pages has to append them itself.
Status FromJson(const Value& v, std::vector<EntryView>& page) {
  VTRY(json::CheckObject(v));
  // A document that is null as a whole leaves page unchanged, whereas {"entries":null} empties it.
  if (v.isNull()) return {};
  return GetList(v, "entries", page);
}

Value ToJson(const ChallengeRequest& r) {
  return Value::Object().add("repo", Str(r.Repo)).add("root_id", Str(r.RootID));
}

Value ToJson(const ChallengeView& c) {
  return Value::Object()
      .add("repo", Str(c.Repo))
      .add("root_id", Str(c.RootID))
      .add("challenge", Str(c.Challenge))
      .add("tag", Str(c.Tag))
      .add("expires_at", Str(c.ExpiresAt));
}

Status FromJson(const Value& v, ChallengeView& c) {
  VTRY(json::CheckObject(v));
  VTRY(json::Get(v, "repo", c.Repo));
  VTRY(json::Get(v, "root_id", c.RootID));
  VTRY(json::Get(v, "challenge", c.Challenge));
  VTRY(json::Get(v, "tag", c.Tag));
  return json::Get(v, "expires_at", c.ExpiresAt);
}

// Stricter than the readers above: both members must be present and be strings, and null is
// refused as well. An empty string passes, so checking the contents is left to the caller.
Result<ChallengeRequest> ParseChallengeRequest(std::string_view body) {
  // Checked before parsing, so an oversized body costs no parsing work; a body of exactly the
  // limit is accepted. The size in the message is fixed text and has to be changed together with
  // the constant.
  if (body.size() > kMaxChallengeRequest) return Err("the request is larger than 64 KiB");
  auto v = json::Parse(body);
  if (!v) return Err("the request is not JSON: " + v.error().msg);
  if (!v->isObject()) return Err("the request is not a JSON object");
  ChallengeRequest r;
  // Only the first pair spells out its type; the second is converted to it. Each pair carries a
  // pointer into r, so the loop fills the request in place.
  for (auto [name, out] : {std::pair<const char*, std::string*>{"repo", &r.Repo}, {"root_id", &r.RootID}}) {
    const Value* m = v->find(name);
    // The first bad member in list order is the one reported: {"repo":"a"} passes the first round
    // and then fails with the message that the request needs "root_id" as a string.
    if (!m || !m->isString()) return Err(std::string("the request needs \"") + name + "\" as a string");
    *out = m->text;
  }
  return r;
}

}  // namespace velmo::logd
