// The vector (AVX2) code and the portable code must agree on every output, so both run here on
// the same random inputs. On a processor without AVX2 both calls take the portable path and the
// comparisons are trivially equal.
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <vector>

#include "base/encoding.h"
#include "crypto/keccak.h"
#include "crypto/mldsa65.h"
#include "crypto/mldsa65_internal.h"
#include "crypto/sha256.h"
#include "dsse/dsse.h"
#include "../keys/testdata.h"

namespace velmo::crypto {
namespace {

// Every vector variant this processor can run (and the one Permute4x picks, clearing its frame
// or not, and with AVX-512VL set aside) against four scalar permutations.
TEST(Keccak4x, PermutationMatchesScalar) {
  std::mt19937_64 rng(11);
  for (int round = 0; round < 20; ++round) {
    keccak::State4x start;
    for (auto& lane : start.s)
      for (auto& v : lane) v = rng();
    keccak::State4x want = start;
    keccak::Permute4xPortable(want);
    keccak::State4x chosen = start;
    keccak::Permute4x(chosen);
    keccak::State4x leaving = start;
    keccak::Permute4x(leaving, keccak::Frame::kLeave);
    keccak::State4x limited = start;
    keccak::LimitToAvx2(true);
    keccak::Permute4x(limited);
    keccak::LimitToAvx2(false);
    std::vector<std::pair<const char*, keccak::State4x>> got = {
        {"chosen", chosen}, {"chosen, frame left", leaving}, {"chosen, avx2 only", limited}};
    for (auto [name, code] : {std::pair{"avx2", keccak::Permute4xCode::kAvx2},
                              std::pair{"avx512vl", keccak::Permute4xCode::kAvx512Vl}}) {
      keccak::State4x st = start;
      if (keccak::Permute4xWith(code, st)) got.emplace_back(name, st);
    }
    for (const auto& [name, st] : got)
      for (int i = 0; i < 25; ++i)
        for (int k = 0; k < 4; ++k)
          ASSERT_EQ(st.s[i][k], want.s[i][k]) << name << " lane " << i << " state " << k;
  }
}

// Four streams squeezed together equal the one-shot hash of each input, for both rates and
// input lengths up to one byte short of a block.
TEST(Keccak4x, StreamsMatchOneShot) {
  std::mt19937 rng(12);
  for (size_t rate : {keccak::kShake128Rate, keccak::kShake256Rate}) {
    for (size_t len : {size_t{0}, size_t{34}, size_t{66}, rate - 1}) {
      std::array<Bytes, 4> in;
      const uint8_t* inPtr[4];
      std::array<Bytes, 4> out;
      uint8_t* outPtr[4];
      for (int k = 0; k < 4; ++k) {
        in[k].resize(len);
        for (auto& b : in[k]) b = static_cast<uint8_t>(rng());
        inPtr[k] = in[k].data();
        out[k].resize(3 * rate);
        outPtr[k] = out[k].data();
      }
      keccak::State4x st;
      keccak::Xof4xAbsorbOnce(st, rate, inPtr, len);
      keccak::Xof4xSqueezeBlocks(st, rate, outPtr, 1);
      uint8_t* rest[4];
      for (int k = 0; k < 4; ++k) rest[k] = outPtr[k] + rate;
      keccak::Xof4xSqueezeBlocks(st, rate, rest, 2);
      for (int k = 0; k < 4; ++k) {
        Bytes want(3 * rate);
        if (rate == keccak::kShake128Rate)
          keccak::Shake128::Hash(in[k], want);
        else
          keccak::Shake256::Hash(in[k], want);
        EXPECT_EQ(HexEncode(out[k]), HexEncode(want)) << "rate " << rate << " len " << len << " stream " << k;
      }
    }
  }
}

// --- ML-DSA-65 on both paths ------------------------------------------------------------------

using namespace mldsa65;

// Runs f with the portable path forced (or not), and gives its result.
template <class F>
auto OnPath(bool portable, F f) {
  internal::ForcePortable(portable);
  auto r = f();
  internal::ForcePortable(false);
  return r;
}

Bytes RandomBytes(std::mt19937_64& rng, size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// Verification on both paths, of a parsed key from each path and of the keys that key
// generation gave on each path (which hold their own copy of the public key's NTT form); all
// must agree.
void ExpectSameVerdict(std::span<const uint8_t> pkEnc, std::span<const uint8_t> msg,
                       std::span<const uint8_t> sig, bool want, const std::string& what,
                       std::vector<std::shared_ptr<const PublicKey>> made = {}) {
  auto pkFast = OnPath(false, [&] { return ParsePublicKey(pkEnc); });
  auto pkPortable = OnPath(true, [&] { return ParsePublicKey(pkEnc); });
  ASSERT_TRUE(pkFast.has_value() && pkPortable.has_value());
  made.push_back(*pkFast);
  made.push_back(*pkPortable);
  for (bool portable : {false, true})
    for (size_t i = 0; i < made.size(); ++i)
      EXPECT_EQ(OnPath(portable, [&] { return Verify(*made[i], msg, sig); }), want)
          << what << (portable ? " portable" : " native") << " key " << i;
}

// Random seeds, messages and rnd values through key generation, signing and verification on
// both paths, every output compared byte for byte; then tampered signatures and messages, and z
// coefficients just inside and just outside the bound.
TEST(MlDsa65Paths, RandomInputsAgree) {
  std::mt19937_64 rng(21);
  for (int round = 0; round < 200; ++round) {
    const Bytes seed = RandomBytes(rng, kSeedSize);
    const Bytes msg = RandomBytes(rng, rng() % 300);
    Bytes rnd = RandomBytes(rng, 32);
    if (round % 4 == 0) rnd.assign(32, 0);
    const std::span<const uint8_t, 32> rndSpan(rnd.data(), 32);

    auto fast = OnPath(false, [&] { return KeyGen(seed); });
    auto portable = OnPath(true, [&] { return KeyGen(seed); });
    ASSERT_TRUE(fast.has_value() && portable.has_value());
    ASSERT_EQ(HexEncode(fast->pubEncoding), HexEncode(portable->pubEncoding)) << round;
    ASSERT_EQ(PrivateKeyEncoding(*fast->priv), PrivateKeyEncoding(*portable->priv)) << round;

    auto sigFast = OnPath(false, [&] { return SignWithRnd(*fast->priv, msg, rndSpan); });
    auto sigPortable = OnPath(true, [&] { return SignWithRnd(*portable->priv, msg, rndSpan); });
    // Keys made on one path sign the same on the other.
    auto sigCross = OnPath(true, [&] { return SignWithRnd(*fast->priv, msg, rndSpan); });
    ASSERT_TRUE(sigFast.has_value() && sigPortable.has_value() && sigCross.has_value());
    ASSERT_EQ(HexEncode(*sigFast), HexEncode(*sigPortable)) << round;
    ASSERT_EQ(*sigFast, *sigCross) << round;

    const std::span<const uint8_t> pk(fast->pubEncoding);
    const std::vector<std::shared_ptr<const PublicKey>> made = {fast->pub, portable->pub};
    ExpectSameVerdict(pk, msg, *sigFast, true, "valid " + std::to_string(round), made);

    // One flipped bit in the challenge, in z, in the hint positions or counts.
    Bytes bad = *sigFast;
    const size_t regions[][2] = {{0, 48}, {48, 48 + 3200}, {3248, 3248 + 55}, {3303, 3309}};
    const auto& reg = regions[round % 4];
    bad[reg[0] + rng() % (reg[1] - reg[0])] ^= static_cast<uint8_t>(1u << (rng() % 8));
    const bool stillValid = bad == *sigFast;  // never, but keep the verdict honest
    ExpectSameVerdict(pk, msg, bad, stillValid, "tampered " + std::to_string(round), made);

    Bytes otherMsg = msg;
    otherMsg.push_back(static_cast<uint8_t>(round));
    ExpectSameVerdict(pk, otherMsg, *sigFast, false, "other message " + std::to_string(round), made);
  }
}

TEST(MlDsa65Paths, ZBoundAgree) {
  std::mt19937_64 rng(22);
  const Bytes seed = RandomBytes(rng, kSeedSize);
  const Bytes msg = RandomBytes(rng, 40);
  auto kp = OnPath(false, [&] { return KeyGen(seed); });
  auto kpPortable = OnPath(true, [&] { return KeyGen(seed); });
  ASSERT_TRUE(kp.has_value() && kpPortable.has_value());
  auto sig = SignWithRnd(*kp->priv, msg, std::array<uint8_t, 32>{});
  ASSERT_TRUE(sig.has_value());
  // z is stored as gamma1 - z in 20 bits; codes 196 and 2^20 - 196 are the first refused on
  // either side, 197 and 2^20 - 197 decode inside the bound (and then fail the challenge).
  for (uint32_t code : {196u, 197u, (1u << 20) - 196, (1u << 20) - 197, 0u, (1u << 20) - 1}) {
    for (size_t coeff : {size_t{0}, size_t{1}, size_t{7}, size_t{255}, size_t{4 * 256 + 9}}) {
      Bytes bad = *sig;
      // Coefficient n of z occupies bits 20n .. 20n + 19 after the 48-byte challenge.
      const size_t bit = 48 * 8 + 20 * coeff;
      for (int b = 0; b < 20; ++b) {
        const size_t at = (bit + b) / 8, sh = (bit + b) % 8;
        bad[at] = static_cast<uint8_t>((bad[at] & ~(1u << sh)) | (((code >> b) & 1u) << sh));
      }
      ExpectSameVerdict(kp->pubEncoding, msg, bad, bad == *sig,
                        "z code " + std::to_string(code) + " at " + std::to_string(coeff),
                        {kp->pub, kpPortable->pub});
    }
  }
}

// The shared hybrid-key data on both paths: each ML-DSA-65 key from its seed, and each
// envelope's ML-DSA-65 signature over its PAE (and not over a changed PAE).
TEST(MlDsa65Paths, HybridVectors) {
  const auto& data = keys::testing::HybridData();
  ASSERT_FALSE(data.keys.empty());
  ASSERT_FALSE(data.statements.empty());
  for (bool portable : {false, true}) {
    const char* path = portable ? "portable" : "native";
    internal::ForcePortable(portable);
    for (const auto& k : data.keys) {
      auto seed = Base64Decode(k.mlSeed);
      ASSERT_TRUE(seed.has_value()) << k.keyID;
      auto kp = KeyGen(*seed);
      ASSERT_TRUE(kp.has_value());
      EXPECT_EQ(HexEncode(Sha256(kp->pubEncoding)), k.mldsa65Sha256) << path << " " << k.keyID;
    }
    for (const auto& st : data.statements) {
      const auto* signer = data.keyByID(st.signer);
      ASSERT_NE(signer, nullptr) << st.signer;
      auto env = dsse::Parse(st.envelope);
      ASSERT_TRUE(env.has_value()) << st.kind;
      const dsse::Signature* sig = env->ByAlg("ml-dsa-65");
      ASSERT_NE(sig, nullptr) << st.kind;
      auto sigBytes = sig->SigBytes();
      auto pae = env->PAEBytes();
      ASSERT_TRUE(sigBytes.has_value() && pae.has_value()) << st.kind;
      auto kp = KeyGen(*Base64Decode(signer->mlSeed));
      ASSERT_TRUE(kp.has_value());
      auto pk = ParsePublicKey(kp->pubEncoding);
      ASSERT_TRUE(pk.has_value());
      EXPECT_TRUE(Verify(**pk, AsBytes(*pae), *sigBytes)) << path << " " << st.kind << " " << st.hash;
      std::string changed = *pae;
      changed.back() ^= 1;
      EXPECT_FALSE(Verify(**pk, AsBytes(changed), *sigBytes)) << path << " " << st.kind;
    }
  }
  internal::ForcePortable(false);
}

}  // namespace
}  // namespace velmo::crypto
