// The prepared-key Ed25519 verifier against libsodium's: any input that one accepts and the other
// refuses aborts. The first input byte picks the mode:
//   0: the rest is a public key (32 bytes), a signature (64 bytes) and the message.
//   1: the rest is XORed into a valid signature of a fixed message under a fixed key, to explore
//      near-valid signatures (a second encoding of S, a changed R).
//   2: the rest is XORed into the fixed key, with the fixed signature and message: keys of small
//      order, non-canonical encodings, points off the curve.
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "base/encoding.h"
#include "crypto/ed25519.h"

namespace {

using namespace velmo::crypto::ed25519;

struct Fixture {
  KeyPair kp;
  std::string_view msg = "fuzzing message";
  Signature sig{};

  Fixture() {
    std::array<uint8_t, kSeedSize> seed{};
    for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(0x20 + i);
    kp = *FromSeed(seed);
    sig = *Sign(kp.priv, velmo::AsBytes(msg));
  }
};

bool Same(std::span<const uint8_t> pub, std::span<const uint8_t> msg, std::span<const uint8_t> sig) {
  const bool sodium = Verify(pub, msg, sig);
  if (Verify(*Prepare(pub), msg, sig) != sodium) std::abort();
  return sodium;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Fixture f;
  if (size == 0) return 0;
  const std::span<const uint8_t> in(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      if (in.size() < 96) return 0;
      (void)Same(in.first(32), in.subspan(96), in.subspan(32, 64));
      break;
    }
    case 1: {
      Signature sig = f.sig;
      for (size_t i = 0; i < std::min(in.size(), sig.size()); ++i) sig[i] ^= in[i];
      (void)Same(f.kp.pub, velmo::AsBytes(f.msg), sig);
      break;
    }
    case 2: {
      std::array<uint8_t, kPublicKeySize> pub = f.kp.pub;
      for (size_t i = 0; i < std::min(in.size(), pub.size()); ++i) pub[i] ^= in[i];
      (void)Same(pub, velmo::AsBytes(f.msg), f.sig);
      break;
    }
  }
  return 0;
}
