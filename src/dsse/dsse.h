// Signed envelopes (DSSE v1 with an "alg" member per signature) and their PAE.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "json/json.h"

namespace velmo::dsse {

struct Signature {
  std::string keyid;
  std::string sig;  // standard base64
  std::string alg;  // "ed25519" or "ml-dsa-65"

  // The decoded signature; "incomplete signature" when any member is empty.
  Result<velmo::Bytes> SigBytes() const;
};

struct Envelope {
  std::string payload;      // standard base64 of the statement bytes
  std::string payloadType;
  std::vector<Signature> signatures;

  // Compact JSON: payload, payloadType, signatures (keyid, sig, alg), no line end.
  std::string Marshal() const;
  Result<velmo::Bytes> PayloadBytes() const;
  Result<std::string> PAEBytes() const;
  // The first signature whose alg equals the text exactly, or nothing.
  const Signature* ByAlg(std::string_view alg) const;
};

Envelope New(std::string_view payloadType, std::string_view statement, std::vector<Signature> sigs);
// "DSSEv1 <len(type)> <type> <len(body)> <body>"
std::string PAE(std::string_view payloadType, std::string_view statement);
// Reads an envelope leniently; "incomplete envelope" when payloadType or payload is empty.
Result<Envelope> Parse(std::string_view data);
// The same, from JSON already read (a caller that also checks the envelope's members).
Result<Envelope> FromValue(const json::Value& v);

}  // namespace velmo::dsse
