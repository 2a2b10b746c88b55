// Hybrid keys: one Ed25519 key and one ML-DSA-65 key that always act together.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "crypto/ed25519.h"
#include "crypto/mldsa65.h"
#include "dsse/dsse.h"

namespace velmo::keys {

inline constexpr size_t kEdPublicSize = 32;
inline constexpr size_t kEdSignatureSize = 64;

// The public half of a hybrid key. Immutable.
struct PublicKey {
  std::string id;    // "k_root_" or "k_" + 32 base32 characters
  std::string role;  // "root" or "signing"
  std::array<uint8_t, 32> ed{};
  std::shared_ptr<const crypto::mldsa65::PublicKey> ml;
  velmo::Bytes mlEncoding;  // 1952 bytes
  // ed prepared for many verifications (crypto::ed25519::Prepare), set by holders that keep the
  // key for many signatures; Verify uses it only while it is the form of ed.
  std::shared_ptr<const crypto::ed25519::VerifyKey> edPrepared;
};

struct Signatures {
  velmo::Bytes ed;  // 64 bytes
  velmo::Bytes ml;  // 3309 bytes
};

// The private hybrid key. Made once by Generate or FromSeeds and never changed; its seeds are
// wiped when the last copy is destroyed.
class Key {
 public:
  const std::string& Role() const;
  const std::string& Name() const;
  const std::string& ID() const;
  std::array<uint8_t, 32> EdSeed() const;  // a copy; the caller wipes it
  std::array<uint8_t, 32> MLSeed() const;  // a copy; the caller wipes it
  PublicKey Public() const;
  Result<Signatures> Sign(std::string_view message) const;
  // The compact JSON bytes of an envelope over the statement, signed with both algorithms.
  Result<std::string> Envelope(std::string_view payloadType, std::string_view statement) const;

  struct State;  // defined in the implementation
  explicit Key(std::shared_ptr<const State> s) : s_(std::move(s)) {}

 private:
  std::shared_ptr<const State> s_;
};

// A new key of role "root" or "signing" from fresh random seeds; "role %q" for any other role.
Result<Key> Generate(std::string_view role, std::string_view name);
// Rebuilds a key from its two 32-byte seeds; "ed25519 seed" when the Ed25519 seed is not 32 bytes.
Result<Key> FromSeeds(std::string_view role, std::string_view name, std::span<const uint8_t> edSeed,
                      std::span<const uint8_t> mlSeed);
// The key id for a role and the two public keys.
std::string ID(std::string_view role, std::span<const uint8_t> edPub, std::span<const uint8_t> mlPub);

// Both signatures over message: "both signatures are required", "ed25519", "ml-dsa-65".
Status Verify(std::string_view message, std::span<const uint8_t> edSig, std::span<const uint8_t> mlSig,
              const PublicKey& pub);
// A public key from its encodings: "ed25519 public key", the ML-DSA-65 parser's error,
// "key id mismatch" (when expectedID is not empty and differs).
Result<PublicKey> ParsePublic(std::string_view role, std::string_view expectedID, std::span<const uint8_t> ed,
                              std::span<const uint8_t> ml);
// "missing ed25519 signature", "missing ml-dsa-65 signature", "signature key id", decoding
// errors, then Verify's messages.
Status VerifyEnvelope(const dsse::Envelope& env, const PublicKey& pub);

std::string B64(std::span<const uint8_t> data);
Result<velmo::Bytes> B64Dec(std::string_view text);

// Encrypted key files (magic VELMOKEY, scrypt, XChaCha20-Poly1305).
Status WriteEncrypted(const std::string& path, const Key& key, std::string_view passphrase);
Result<Key> ReadEncrypted(const std::string& path, std::string_view passphrase);

}  // namespace velmo::keys
