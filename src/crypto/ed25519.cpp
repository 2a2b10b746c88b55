#include "crypto/ed25519.h"

#include <sodium.h>

#include "base/ct.h"
#include "crypto/random.h"

namespace velmo::crypto::ed25519 {

static_assert(crypto_sign_ed25519_SEEDBYTES == kSeedSize);
static_assert(crypto_sign_ed25519_PUBLICKEYBYTES == kPublicKeySize);
static_assert(crypto_sign_ed25519_SECRETKEYBYTES == kPrivateKeySize);
static_assert(crypto_sign_ed25519_BYTES == kSignatureSize);

KeyPair::~KeyPair() { Wipe(priv); }

Result<KeyPair> FromSeed(std::span<const uint8_t> seed) {
  if (seed.size() != kSeedSize) return Err("ed25519 seed must be 32 bytes");
  VTRY(SodiumInit());
  KeyPair kp;
  if (crypto_sign_ed25519_seed_keypair(kp.pub.data(), kp.priv.data(), seed.data()) != 0)
    return Err("ed25519 key generation failed");
  // The public key, also the second half of the private form, is public (base/ct.h).
  ct::Public(kp.pub.data(), kp.pub.size());
  ct::Public(kp.priv.data() + kSeedSize, kPublicKeySize);
  return kp;
}

Result<Signature> Sign(std::span<const uint8_t, kPrivateKeySize> priv, std::span<const uint8_t> msg) {
  VTRY(SodiumInit());
  Signature sig{};
  // libsodium reads the message pointer even for an empty message; give it a valid one.
  static const uint8_t kEmpty = 0;
  const uint8_t* m = msg.empty() ? &kEmpty : msg.data();
  if (crypto_sign_ed25519_detached(sig.data(), nullptr, m, msg.size(), priv.data()) != 0)
    return Err("ed25519 signing failed");
  ct::Public(sig.data(), sig.size());
  return sig;
}

bool Verify(std::span<const uint8_t> pub, std::span<const uint8_t> msg, std::span<const uint8_t> sig) {
  if (pub.size() != kPublicKeySize || sig.size() != kSignatureSize) return false;
  if (!SodiumInit()) return false;
  static const uint8_t kEmpty = 0;
  const uint8_t* m = msg.empty() ? &kEmpty : msg.data();
  return crypto_sign_ed25519_verify_detached(sig.data(), m, msg.size(), pub.data()) == 0;
}

}  // namespace velmo::crypto::ed25519
