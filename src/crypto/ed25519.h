// Ed25519 (RFC 8032) from libsodium: key pairs from a 32-byte seed, plain signing and
// verification (no pre-hashing, no context). Keys that verify many signatures can be prepared
// once (Prepare) for a verification of our own that is about twice as fast and accepts exactly
// what libsodium's does.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "base/result.h"

namespace velmo::crypto::ed25519 {

inline constexpr size_t kSeedSize = 32;
inline constexpr size_t kPublicKeySize = 32;
inline constexpr size_t kPrivateKeySize = 64;  // seed followed by the public key
inline constexpr size_t kSignatureSize = 64;

using Signature = std::array<uint8_t, kSignatureSize>;

// A key pair. The private form is wiped when the pair is destroyed.
struct KeyPair {
  std::array<uint8_t, kPrivateKeySize> priv{};  // seed || public key
  std::array<uint8_t, kPublicKeySize> pub{};

  KeyPair() = default;
  KeyPair(const KeyPair&) = default;
  KeyPair& operator=(const KeyPair&) = default;
  ~KeyPair();
};

// The key pair of a seed. Fails with "ed25519 seed must be 32 bytes" for any other length.
Result<KeyPair> FromSeed(std::span<const uint8_t> seed);

// The 64-byte signature of msg under the private form (seed || public key).
Result<Signature> Sign(std::span<const uint8_t, kPrivateKeySize> priv, std::span<const uint8_t> msg);

// True when sig is a valid signature of msg under pub. False for a public key that is not
// 32 bytes or a signature that is not 64 bytes.
bool Verify(std::span<const uint8_t> pub, std::span<const uint8_t> msg, std::span<const uint8_t> sig);

// A public key decoded once, with tables of multiples of it (about 5 KB). Immutable, so one may
// be shared by threads.
class VerifyKey;

// The prepared form of pub. A key that Verify refuses for every signature (not 32 bytes, not the
// canonical encoding of a curve point, or a point of small order) gives a form that refuses
// every signature too. Costs about one verification.
std::shared_ptr<const VerifyKey> Prepare(std::span<const uint8_t> pub);

// Whether key was prepared from pub.
bool IsFormOf(const VerifyKey& key, std::span<const uint8_t> pub);

// Verify(pub, msg, sig) for the key that key was prepared from.
bool Verify(const VerifyKey& key, std::span<const uint8_t> msg, std::span<const uint8_t> sig);

}  // namespace velmo::crypto::ed25519
