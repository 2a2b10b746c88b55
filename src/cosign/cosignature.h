// Cosignatures: a cosigner's hybrid signature over a log's checkpoint, saying "at this time I had
// checked that this checkpoint extends every checkpoint of this log I had checked before".
//
// The signed message (exact bytes; README.md, "Cosignature format"):
//   "velmo-cosignature/v1\n"
//   "log " <the log key's id> "\n"
//   "time " <unix seconds, decimal> "\n"
//   <the checkpoint's signed text: the note up to its first signature line, as the log key signs it>
// Every cosignature carries an Ed25519 and an ML-DSA-65 signature over that message, made with
// one hybrid key of role "signing"; both must verify. On the wire and in storage one cosignature
// is one line:
//   "cosignature/v1 " <cosigner key id> " " <time> " " <base64 Ed25519> " " <base64 ML-DSA-65> "\n"
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "keys/keys.h"

namespace velmo::cosign {

inline constexpr std::string_view kMessageHeader = "velmo-cosignature/v1\n";
inline constexpr std::string_view kLineTag = "cosignature/v1";
// The longest line Decode reads: the tag, a key id, a time and both signatures in base64.
inline constexpr size_t kMaxLineSize = 8192;

struct Cosignature {
  std::string KeyID;  // the cosigner's key id
  int64_t Time = 0;   // unix seconds, >= 0
  velmo::Bytes Ed;    // 64 bytes
  velmo::Bytes ML;    // 3309 bytes
};

// Whether id has the form of a key id of role "signing": "k_" and 32 letters of lower-case base32.
bool IsKeyID(std::string_view id);

// The bytes a cosignature signs (above).
std::string SignedMessage(std::string_view logKeyID, int64_t time, std::string_view checkpointText);
// The checkpoint's signed text (what the log key signs) out of a whole note; splitNote's errors.
Result<std::string> CheckpointText(std::string_view note);

// Cosigns with key: "time must not be negative", or the signer's error.
Result<Cosignature> Cosign(const keys::Key& key, std::string_view logKeyID, int64_t time,
                           std::string_view checkpointText);
// Checks both signatures of c under cosigner, whose id must be c's key id ("cosignature of key %s,
// not %s"); then keys::Verify's messages ("ed25519", "ml-dsa-65"), prefixed "cosignature: ".
Status VerifyCosignature(const Cosignature& c, const keys::PublicKey& cosigner, std::string_view logKeyID,
                         std::string_view checkpointText);

// The one-line encoding (above), ending in a line feed.
std::string Encode(const Cosignature& c);
// Reads exactly one such line (its final line feed optional): fields separated by single blanks,
// a key id of "k_" and 32 base32 letters, a decimal time without sign or leading zeros, and
// signatures of exactly 64 and 3309 bytes. Refusals start "cosignature line: ".
Result<Cosignature> Decode(std::string_view line);

// A cosigner's public key record, as JSON: {"key_id", "name", "ed25519", "mldsa65"}, the two
// public keys in standard base64.
struct CosignerKey {
  keys::PublicKey Key;  // role "signing"; Key.id is the record's key id
  std::string Name;
};
std::string WriteKeyRecord(const keys::PublicKey& key, std::string_view name);
// Reads a record and checks its key id against its two public keys. Refusals start
// "cosigner key: " ("... key id mismatch", "... missing key_id", decoder and key errors).
Result<CosignerKey> ParseKeyRecord(std::string_view json);

// The count of a checkpoint's cosignatures from the cosigners a client trusts.
struct Tally {
  std::vector<std::string> Cosigned;  // trusted key ids with a valid cosignature, in trusted order
  std::vector<std::string> Problems;  // one line per cosignature of a trusted key that failed
  size_t Quorum = 0;
  bool Met() const { return Cosigned.size() >= Quorum; }
};
// Counts the trusted cosigners (each at most once) with a valid cosignature of the checkpoint:
// the cosignature's key record must be among records, its id checked against its public keys
// (ParseKeyRecord does), and both signatures must verify. Cosignatures of keys that are not
// trusted are ignored. Refusals: "quorum %d is more than the %d cosigners trusted", "quorum must
// be at least 1".
Result<Tally> Count(std::string_view logKeyID, std::string_view checkpointText, std::span<const Cosignature> sigs,
                    std::span<const CosignerKey> records, std::span<const std::string> trusted, size_t quorum);

}  // namespace velmo::cosign
