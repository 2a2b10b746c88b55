// The add-checkpoint request body: written compactly, read strictly within fixed limits.
#include "cosign/request.h"

#include "base/encoding.h"
#include "json/json.h"

namespace velmo::cosign {

// No limit is checked here: a request beyond them is still written, and ParseAddRequest then
// refuses it.
std::string WriteAddRequest(const AddRequest& r) {
  json::Value proof = json::Value::Array();
  for (const tlog::Hash& h : r.Proof) proof.push(json::Value::String(HexEncode(h)));
  return json::Write(json::Value::Object()
                         .add("log_key_id", json::Value::String(r.LogKeyID))
                         .add("old_size", json::Value::Uint(r.OldSize))
                         .add("proof", std::move(proof))
                         .add("note", json::Value::String(r.Note)));
}

// The first check that fails gives the message. The body's length comes before the parsing, so an
// oversized one is never parsed. Members other than the four are not looked up.
Result<AddRequest> ParseAddRequest(std::string_view body) {
  auto fail = [](const std::string& why) { return Err("add-checkpoint request: " + why); };
  if (body.size() > kMaxRequestSize) return fail("longer than " + std::to_string(kMaxRequestSize) + " bytes");
  auto v = json::Parse(body);
  if (!v) return fail(v.error().msg);
  if (!v->isObject()) return fail("not a JSON object");
  AddRequest r;
  const json::Value* id = v->find("log_key_id");
  const json::Value* old = v->find("old_size");
  const json::Value* proof = v->find("proof");
  const json::Value* note = v->find("note");
  if (!id || !id->isString() || id->text.empty()) return fail("log_key_id must be a non-empty string");
  if (!old || !old->isNumber()) return fail("old_size must be a number");
  if (!proof || !proof->isArray()) return fail("proof must be an array");
  if (!note || !note->isString() || note->text.empty()) return fail("note must be a non-empty string");
  r.LogKeyID = id->text;
  auto n = json::AsUint(*old, "old_size");
  if (!n) return fail(n.error().msg);
  r.OldSize = *n;
  // Counted before the loop, so that no hash of an overlong proof is decoded: 128 hashes pass, 129
  // do not.
  if (proof->items.size() > kMaxProofHashes)
    return fail("proof has more than " + std::to_string(kMaxProofHashes) + " hashes");
  for (const json::Value& h : proof->items) {
    auto raw = h.isString() ? HexDecode(h.text) : Result<velmo::Bytes>(Err("hex"));
    // The length check also guards the copy below: hash has a fixed size, and a longer raw would
    // be written past its end.
    if (!raw || raw->size() != tlog::Hash{}.size()) return fail("each proof hash must be 64 hex digits");
    tlog::Hash hash{};
    std::copy(raw->begin(), raw->end(), hash.begin());
    r.Proof.push_back(hash);
  }
  // The body's own limit does not cover this: 128 hashes take 8192 digits, which leaves room in
  // 65536 bytes for a note well over 16384.
  if (note->text.size() > kMaxNoteSize) return fail("note is longer than " + std::to_string(kMaxNoteSize) + " bytes");
  r.Note = note->text;
  return r;
}

}  // namespace velmo::cosign
