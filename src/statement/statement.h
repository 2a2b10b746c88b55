// The statement records that keys sign and the log records, their canonical bytes and hash.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "json/json.h"

namespace velmo::statement {

inline constexpr const char* kRegisterType = "velmo.register/v1";
inline constexpr const char* kTagType = "velmo.tag/v1";
inline constexpr const char* kDigestType = "velmo.digest/v1";
inline constexpr const char* kRevokeType = "velmo.revoke/v1";
inline constexpr const char* kWitnessType = "velmo.witness/v1";
inline constexpr const char* kClaimType = "velmo.claim/v1";

inline constexpr const char* kRegisterPayload = "application/vnd.velmo.register.v1+json";
inline constexpr const char* kTagPayload = "application/vnd.velmo.tag.v1+json";
inline constexpr const char* kDigestPayload = "application/vnd.velmo.digest.v1+json";
inline constexpr const char* kRevokePayload = "application/vnd.velmo.revoke.v1+json";
inline constexpr const char* kWitnessPayload = "application/vnd.velmo.witness.v1+json";
inline constexpr const char* kClaimPayload = "application/vnd.velmo.claim.v1+json";

inline constexpr const char* kKindRegister = "register";
inline constexpr const char* kKindTag = "tag";
inline constexpr const char* kKindDigest = "digest";
inline constexpr const char* kKindRevoke = "revoke";
inline constexpr const char* kKindWitness = "witness";
inline constexpr const char* kKindClaim = "claim";

struct Register {
  std::string Type = kRegisterType, RootID, RootEd25519, RootMLDSA65, KeyID, Ed25519, MLDSA65;
};
struct Tag {
  std::string Type = kTagType, Repo, TagName, Digest;
  int64_t Seq = 0;
  std::string Prev, IssuedAt, KeyID;
};
struct DigestDoc {
  std::string Type = kDigestType, Repo, Digest, IssuedAt, KeyID;
};
struct Revoke {
  std::string Type = kRevokeType, KeyID, Reason;
};
struct Witness {
  std::string Type = kWitnessType, Repo, TagName, Digest, PrevDigest, ObservedAt;
};
// A root's claim of a repository: it pushed Artifact under TagName (named from the log's
// Challenge) to Repo. Signed by the root itself, whose public keys it carries.
struct Claim {
  std::string Type = kClaimType, Repo, TagName, Challenge, Artifact, RootID, RootEd25519, RootMLDSA65, IssuedAt;
};

// The JSON value of each record, members in the order of the record's table.
json::Value ToJson(const Register& r);
json::Value ToJson(const Tag& r);
json::Value ToJson(const DigestDoc& r);
json::Value ToJson(const Revoke& r);
json::Value ToJson(const Witness& r);
json::Value ToJson(const Claim& r);

// Lenient decoding of a payload into a record (JSON reader errors pass through).
Result<Register> DecodeRegister(std::string_view json);
Result<Tag> DecodeTag(std::string_view json);
Result<DigestDoc> DecodeDigest(std::string_view json);
Result<Revoke> DecodeRevoke(std::string_view json);
Result<Witness> DecodeWitness(std::string_view json);
Result<Claim> DecodeClaim(std::string_view json);

struct Encoded {
  std::string bytes;  // canonical bytes
  std::string hash;   // "sha256:" + 64 lowercase hex digits
};
template <class Record>
Result<Encoded> Encode(const Record& r);

// "sha256:" + hex SHA-256 of bytes already in canonical form.
std::string Hash(std::string_view canonicalBytes);

// RFC 3339 in UTC with whole seconds and "Z", from seconds since 1970.
std::string FormatTime(int64_t unixSeconds);

}  // namespace velmo::statement
