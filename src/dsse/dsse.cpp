#include "dsse/dsse.h"

#include "base/encoding.h"
#include "json/json.h"

namespace velmo::dsse {

Result<velmo::Bytes> Signature::SigBytes() const {
  if (keyid.empty() || sig.empty() || alg.empty()) return Err("incomplete signature");
  return Base64Decode(sig);
}

std::string Envelope::Marshal() const {
  json::Value sigs = json::Value::Array();
  for (const Signature& s : signatures)
    sigs.push(json::Value::Object()
                  .add("keyid", json::Value::String(s.keyid))
                  .add("sig", json::Value::String(s.sig))
                  .add("alg", json::Value::String(s.alg)));
  json::Value v = json::Value::Object();
  v.add("payload", json::Value::String(payload))
      .add("payloadType", json::Value::String(payloadType))
      .add("signatures", std::move(sigs));
  return json::Write(v);
}

Result<velmo::Bytes> Envelope::PayloadBytes() const { return Base64Decode(payload); }

Result<std::string> Envelope::PAEBytes() const {
  VASSIGN(velmo::Bytes body, PayloadBytes());
  return PAE(payloadType, AsText(body));
}

const Signature* Envelope::ByAlg(std::string_view alg) const {
  for (const Signature& s : signatures)
    if (s.alg == alg) return &s;
  return nullptr;
}

Envelope New(std::string_view payloadType, std::string_view statement, std::vector<Signature> sigs) {
  Envelope e;
  e.payload = Base64Encode(AsBytes(statement));
  e.payloadType = std::string(payloadType);
  e.signatures = std::move(sigs);
  return e;
}

std::string PAE(std::string_view payloadType, std::string_view statement) {
  std::string out = "DSSEv1 ";
  out += std::to_string(payloadType.size());
  out.push_back(' ');
  out.append(payloadType);
  out.push_back(' ');
  out += std::to_string(statement.size());
  out.push_back(' ');
  out.append(statement);
  return out;
}

Result<Envelope> Parse(std::string_view data) {
  VASSIGN(json::Value v, json::Parse(data));
  return FromValue(v);
}

Result<Envelope> FromValue(const json::Value& v) {
  VTRY(json::CheckObject(v));
  Envelope e;
  VTRY(json::Get(v, "payload", e.payload));
  VTRY(json::Get(v, "payloadType", e.payloadType));
  if (const json::Value* sigs = v.find("signatures"); sigs && !sigs->isNull()) {
    if (!sigs->isArray()) return Err("json: cannot unmarshal " + std::string(sigs->isObject() ? "object" : "value") +
                                     " into field \"signatures\" of type []dsse.Signature");
    for (const json::Value& s : sigs->items) {
      VTRY(json::CheckObject(s));
      Signature sig;
      VTRY(json::Get(s, "keyid", sig.keyid));
      VTRY(json::Get(s, "sig", sig.sig));
      VTRY(json::Get(s, "alg", sig.alg));
      e.signatures.push_back(std::move(sig));
    }
  }
  if (e.payloadType.empty() || e.payload.empty()) return Err("incomplete envelope");
  return e;
}

}  // namespace velmo::dsse
