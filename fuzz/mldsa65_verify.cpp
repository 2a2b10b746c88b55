// Verification of arbitrary signatures and messages under a fixed ML-DSA-65 key, and decoding of
// arbitrary public-key bytes. Every verification runs on the processor's own path (AVX2 where
// present) and on the portable one, and any disagreement aborts. The first input byte picks the
// mode:
//   0: the rest is a public-key encoding; if it decodes, the fixed signature is checked under it.
//   1: the rest is a signature (its first 3309 bytes) followed by the message.
//   2: the rest is XORed into a valid signature of the fixed message, to explore near-valid
//      encodings; a changed signature that still verifies means a second encoding was accepted.
//   3: the rest is a key seed (its first 32 bytes, zero-padded) followed by a message; keys and
//      a deterministic signature are made on both paths and must be identical.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "base/encoding.h"
#include "crypto/mldsa65.h"
#include "crypto/mldsa65_internal.h"

namespace {

using namespace velmo::crypto::mldsa65;

struct Fixture {
  KeyPair kp;
  std::string_view msg = "fuzzing message";
  velmo::Bytes sig;

  Fixture() {
    std::array<uint8_t, kSeedSize> seed{};
    for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(0x40 + i);
    kp = *KeyGen(seed);
    sig = *SignWithRnd(*kp.priv, velmo::AsBytes(msg), std::array<uint8_t, 32>{});
  }
};

// Runs f on the portable path and on the native one; aborts unless both give the same.
template <class F>
auto BothPaths(F f) {
  internal::ForcePortable(true);
  auto portable = f();
  internal::ForcePortable(false);
  auto native = f();
  if (!(portable == native)) std::abort();
  return native;
}

bool VerifyBoth(const PublicKey& pk, std::span<const uint8_t> msg, std::span<const uint8_t> sig) {
  return BothPaths([&] { return Verify(pk, msg, sig); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Fixture f;
  if (size == 0) return 0;
  const std::span<const uint8_t> in(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      // Keys decoded on either path must verify alike on both.
      internal::ForcePortable(true);
      auto pkPortable = ParsePublicKey(in);
      internal::ForcePortable(false);
      auto pk = ParsePublicKey(in);
      if (pk.has_value() != pkPortable.has_value()) abort();
      if (pk.has_value()) {
        const bool same = std::equal(in.begin(), in.end(), f.kp.pubEncoding.begin(), f.kp.pubEncoding.end());
        if (VerifyBoth(**pk, velmo::AsBytes(f.msg), f.sig) != same) abort();
        if (VerifyBoth(**pkPortable, velmo::AsBytes(f.msg), f.sig) != same) abort();
      }
      break;
    }
    case 1: {
      const size_t n = std::min(in.size(), kSignatureSize);
      (void)VerifyBoth(*f.kp.pub, in.subspan(n), in.first(n));
      break;
    }
    case 2: {
      velmo::Bytes sig = f.sig;
      const size_t n = std::min(in.size(), sig.size());
      for (size_t i = 0; i < n; ++i) sig[i] ^= in[i];
      if (VerifyBoth(*f.kp.pub, velmo::AsBytes(f.msg), sig) && sig != f.sig) abort();
      break;
    }
    case 3: {
      std::array<uint8_t, kSeedSize> seed{};
      const size_t n = std::min(in.size(), seed.size());
      std::copy_n(in.begin(), n, seed.begin());
      const std::span<const uint8_t> msg = in.subspan(n);
      const KeyPair kp = *KeyGen(seed);
      BothPaths([&] { return KeyGen(seed)->pubEncoding; });
      BothPaths([&] { return PrivateKeyEncoding(*KeyGen(seed)->priv); });
      const velmo::Bytes sig =
          BothPaths([&] { return *SignWithRnd(*kp.priv, msg, std::array<uint8_t, 32>{}); });
      if (!VerifyBoth(*kp.pub, msg, sig)) abort();
      break;
    }
  }
  return 0;
}
