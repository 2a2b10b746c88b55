#include "crypto/ed25519.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <random>

#include "base/encoding.h"
#include "crypto/ed25519_internal.h"

namespace velmo::crypto::ed25519 {
namespace {

Bytes hex(std::string_view s) { return HexDecode(s).value(); }

struct Vector {
  const char* name;
  const char* seed;
  const char* pub;
  const char* msg;
  const char* sig;
};

// The first three vectors of RFC 8032, section 7.1.
const Vector kVectors[] = {
    {"empty message", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"one byte", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"two bytes", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Ed25519, RfcVectors) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.name);
    auto kp = FromSeed(hex(v.seed));
    ASSERT_TRUE(kp) << kp.error().msg;
    EXPECT_EQ(HexEncode(kp->pub), v.pub);
    // The private form is the seed followed by the public key.
    EXPECT_EQ(HexEncode(kp->priv), std::string(v.seed) + v.pub);
    const Bytes msg = hex(v.msg);
    auto sig = Sign(kp->priv, msg);
    ASSERT_TRUE(sig);
    EXPECT_EQ(HexEncode(*sig), v.sig);
    EXPECT_TRUE(Verify(kp->pub, msg, hex(v.sig)));
  }
}

TEST(Ed25519, SeedMustBe32Bytes) {
  for (size_t n : {0, 31, 33, 64}) {
    auto kp = FromSeed(Bytes(n, 1));
    ASSERT_FALSE(kp) << n;
    EXPECT_EQ(kp.error().msg, "ed25519 seed must be 32 bytes");
  }
}

TEST(Ed25519, VerifyRefusesDamage) {
  const Vector& v = kVectors[2];
  const Bytes pub = hex(v.pub), msg = hex(v.msg), sig = hex(v.sig);
  ASSERT_TRUE(Verify(pub, msg, sig));

  struct Case {
    const char* name;
    Bytes pub, msg, sig;
  };
  auto flip = [](Bytes b, size_t i) {
    b[i] ^= 0x01;
    return b;
  };
  Bytes longSig = sig;
  longSig.push_back(0);
  const Case cases[] = {
      {"signature first byte", pub, msg, flip(sig, 0)},
      {"signature last byte", pub, msg, flip(sig, 63)},
      {"message", pub, flip(msg, 1), sig},
      {"public key", flip(pub, 5), msg, sig},
      {"short signature", pub, msg, Bytes(sig.begin(), sig.end() - 1)},
      {"long signature", pub, msg, longSig},
      {"empty signature", pub, msg, {}},
      {"short public key", Bytes(pub.begin(), pub.end() - 1), msg, sig},
  };
  for (const Case& c : cases) EXPECT_FALSE(Verify(c.pub, c.msg, c.sig)) << c.name;
}

// --- The prepared-key verifier against libsodium's ---------------------------------------------

using Point32 = std::array<uint8_t, 32>;

// Verifies with both and fails the test when they disagree; gives libsodium's verdict.
bool Both(std::span<const uint8_t> pub, std::span<const uint8_t> msg, std::span<const uint8_t> sig) {
  const bool sodium = Verify(pub, msg, sig);
  const bool prepared = Verify(*Prepare(pub), msg, sig);
  EXPECT_EQ(prepared, sodium) << "pub " << HexEncode(pub) << " sig " << HexEncode(sig) << " msg "
                              << HexEncode(msg);
  return sodium;
}

Point32 Scalar(uint64_t v) {
  Point32 s{};
  std::memcpy(s.data(), &v, sizeof v);
  return s;
}

const Point32 kIdentity = Scalar(1);  // the encoding of (0, 1)

Point32 Times(const Point32& k, const Point32& p) {
  Point32 out{};
  EXPECT_TRUE(internal::PointMul(k.data(), p.data(), out.data()));
  return out;
}

Point32 Plus(const Point32& p, const Point32& q) {
  Point32 out{};
  EXPECT_TRUE(internal::PointAdd(p.data(), q.data(), out.data()));
  return out;
}

Point32 Base(const Point32& k) {
  Point32 out{};
  internal::BaseMul(k.data(), out.data());
  return out;
}

// L, the order of B.
Point32 OrderL() {
  return {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
          0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
}

// A point of order 8: the small-order part [L]P of random points P until one has order 8.
Point32 OrderEight(std::mt19937_64& rng) {
  for (;;) {
    Point32 y{};
    for (auto& b : y) b = static_cast<uint8_t>(rng());
    y[31] &= 0x7F;
    Point32 p{};
    if (!internal::PointMul(Scalar(1).data(), y.data(), p.data())) continue;  // not on the curve
    const Point32 t = Times(OrderL(), p);
    if (Times(Scalar(4), t) != kIdentity) return t;
  }
}

Point32 RandomScalar() {
  Point32 s{};
  crypto_core_ed25519_scalar_random(s.data());
  return s;
}

// h = SHA-512(R || A || M) mod L.
Point32 Challenge(const Point32& r, const Point32& a, std::span<const uint8_t> msg) {
  uint8_t digest[64];
  crypto_hash_sha512_state st;
  crypto_hash_sha512_init(&st);
  crypto_hash_sha512_update(&st, r.data(), 32);
  crypto_hash_sha512_update(&st, a.data(), 32);
  crypto_hash_sha512_update(&st, msg.data(), msg.size());
  crypto_hash_sha512_final(&st, digest);
  Point32 h{};
  crypto_core_ed25519_scalar_reduce(h.data(), digest);
  return h;
}

TEST(Ed25519Prepared, InternalArithmeticIsTheCurve) {
  // [L]B is the identity, and B's multiples match libsodium's.
  EXPECT_EQ(Base(OrderL()), kIdentity);
  for (int i = 0; i < 20; ++i) {
    const Point32 k = RandomScalar();
    Point32 want{};
    ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(want.data(), k.data()), 0);
    EXPECT_EQ(Base(k), want);
    const Point32 k2 = RandomScalar();
    Point32 sum{};
    ASSERT_EQ(crypto_core_ed25519_add(sum.data(), Base(k).data(), Base(k2).data()), 0);
    EXPECT_EQ(Plus(Base(k), Base(k2)), sum);
  }
}

TEST(Ed25519Prepared, RfcVectors) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.name);
    EXPECT_TRUE(Verify(*Prepare(hex(v.pub)), hex(v.msg), hex(v.sig)));
  }
}

TEST(Ed25519Prepared, AgreesOnRandomSignaturesAndDamage) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 200; ++i) {
    Bytes seed(32);
    for (auto& b : seed) b = static_cast<uint8_t>(rng());
    const KeyPair kp = *FromSeed(seed);
    Bytes msg(rng() % 300);
    for (auto& b : msg) b = static_cast<uint8_t>(rng());
    const Signature made = *Sign(kp.priv, msg);
    const Bytes sig(made.begin(), made.end());
    auto key = Prepare(kp.pub);
    EXPECT_TRUE(Verify(*key, msg, sig));
    EXPECT_TRUE(Both(kp.pub, msg, sig));
    // One flipped bit anywhere: in the signature, the message or the key.
    Bytes bad = sig;
    bad[rng() % 64] ^= static_cast<uint8_t>(1 << (rng() % 8));
    EXPECT_FALSE(Both(kp.pub, msg, bad));
    if (!msg.empty()) {
      Bytes m = msg;
      m[rng() % m.size()] ^= 0x10;
      EXPECT_FALSE(Verify(*key, m, sig));
    }
    Bytes pub(kp.pub.begin(), kp.pub.end());
    pub[rng() % 32] ^= static_cast<uint8_t>(1 << (rng() % 8));
    EXPECT_FALSE(Both(pub, msg, sig));
    // S + L: the same point, a second encoding of the scalar.
    Bytes high = sig;
    unsigned carry = 0;
    const Point32 l = OrderL();
    for (int j = 0; j < 32; ++j) {
      carry += high[32 + j] + l[j];
      high[32 + j] = static_cast<uint8_t>(carry);
      carry >>= 8;
    }
    if (carry == 0) {
      EXPECT_FALSE(Both(kp.pub, msg, high));
    }
  }
  // Wrong sizes.
  const Vector& v = kVectors[1];
  EXPECT_FALSE(Verify(*Prepare(hex(v.pub)), hex(v.msg), Bytes(63)));
  EXPECT_FALSE(Verify(*Prepare(Bytes(31)), hex(v.msg), hex(v.sig)));
}

TEST(Ed25519Prepared, RefusesWhatLibsodiumRefusesInKeys) {
  std::mt19937_64 rng(11);
  const Vector& v = kVectors[1];
  const Bytes msg = hex(v.msg), sig = hex(v.sig);
  std::vector<Point32> keys;
  // Every small-order point, with both sign bits.
  const Point32 t = OrderEight(rng);
  for (uint64_t j = 0; j < 8; ++j) {
    Point32 p = Times(Scalar(j), t);
    keys.push_back(p);
    p[31] ^= 0x80;
    keys.push_back(p);
  }
  // y of p and more (non-canonical), with both sign bits.
  for (int extra = 0; extra < 19; ++extra) {
    Point32 y{};
    y.fill(0xFF);
    y[31] = 0x7F;
    y[0] = static_cast<uint8_t>(0xED + extra);
    keys.push_back(y);
    y[31] = 0xFF;
    keys.push_back(y);
  }
  for (const Point32& k : keys) EXPECT_FALSE(Both(k, msg, sig));
}

TEST(Ed25519Prepared, AgreesOnKeysAndCommitmentsWithASmallOrderPart) {
  // A = [a]B + T and R = [r]B + [j]T, T of order 8, S = r + h a: then [S]B - [h]A = [r]B - [h]T,
  // which equals R when j = -h mod 8. libsodium's cofactorless check accepts those, unless R is
  // of small order (r = 0). Both verifiers must give the same verdict on all of them.
  std::mt19937_64 rng(13);
  const Point32 t = OrderEight(rng);
  for (int i = 0; i < 96; ++i) {
    const Point32 a = RandomScalar();
    const Point32 pub = Plus(Base(a), t);
    const uint64_t j = static_cast<uint64_t>(i % 8);
    const bool smallR = i % 3 == 0;
    const Point32 r = smallR ? Scalar(0) : RandomScalar();
    const Point32 rPoint = smallR ? Times(Scalar(j), t) : Plus(Base(r), Times(Scalar(j), t));
    // Messages until the equation holds half the time; the others stay as they fall.
    const bool wantHold = i % 2 == 0;
    Bytes msg(8);
    Point32 h{};
    for (uint64_t m = 0;; ++m) {
      std::memcpy(msg.data(), &m, 8);
      h = Challenge(rPoint, pub, msg);
      if (((h[0] + j) % 8 == 0) == wantHold) break;
    }
    Point32 s{}, ha{};
    crypto_core_ed25519_scalar_mul(ha.data(), h.data(), a.data());
    crypto_core_ed25519_scalar_add(s.data(), r.data(), ha.data());
    Bytes sig(rPoint.begin(), rPoint.end());
    sig.insert(sig.end(), s.begin(), s.end());
    EXPECT_EQ(Both(pub, msg, sig), wantHold && !smallR) << i;
  }
}

}  // namespace
}  // namespace velmo::crypto::ed25519
