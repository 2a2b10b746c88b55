// Ed25519 verification with a prepared public key (RFC 8032, sections 5.1.3 to 5.1.7).
//
// It accepts exactly what libsodium's crypto_sign_ed25519_verify_detached accepts: S must be
// below L; the key must be a canonical encoding of a curve point that is not of small order; R
// must not be of small order; and the encoding of [S]B - [h]A, with h = SHA-512(R || A || M)
// reduced mod L, must equal R's 32 bytes (no cofactor). Everything here is public (keys,
// signatures, messages), so the code runs in variable time and indexes tables by scalar digits.
//
// Speed: the key is decoded once, and both scalars are split into four 64-bit parts, each
// multiplying its own base (2^(64k) B, and 2^(64k) A from the key's tables), so that one
// verification takes 64 doublings instead of 253 and no square root.
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "crypto/ed25519.h"
#include "crypto/ed25519_internal.h"
#include "crypto/random.h"

namespace velmo::crypto::ed25519 {
namespace {

// --- The field GF(2^255 - 19), five limbs of 51 bits -----------------------------------------

using u128 = unsigned __int128;
constexpr uint64_t kMask = (uint64_t{1} << 51) - 1;

struct Fe {
  uint64_t v[5];
};

constexpr Fe kZero{{0, 0, 0, 0, 0}};
constexpr Fe kOne{{1, 0, 0, 0, 0}};

inline void Carry(Fe& r) {
  uint64_t c;
  c = r.v[0] >> 51, r.v[0] &= kMask, r.v[1] += c;
  c = r.v[1] >> 51, r.v[1] &= kMask, r.v[2] += c;
  c = r.v[2] >> 51, r.v[2] &= kMask, r.v[3] += c;
  c = r.v[3] >> 51, r.v[3] &= kMask, r.v[4] += c;
  c = r.v[4] >> 51, r.v[4] &= kMask, r.v[0] += 19 * c;
}

inline Fe Add(const Fe& a, const Fe& b) {
  Fe r;
  for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] + b.v[i];
  Carry(r);
  return r;
}

// a - b + 4p: every limb stays positive for inputs of at most 52 bits a limb.
inline Fe Sub(const Fe& a, const Fe& b) {
  Fe r;
  r.v[0] = a.v[0] + 4 * (kMask - 18) - b.v[0];
  for (int i = 1; i < 5; ++i) r.v[i] = a.v[i] + 4 * kMask - b.v[i];
  Carry(r);
  return r;
}

inline Fe Neg(const Fe& a) { return Sub(kZero, a); }

inline Fe Reduce(const u128 t[5]) {
  Fe r;
  u128 c = t[0] >> 51;
  r.v[0] = static_cast<uint64_t>(t[0]) & kMask;
  u128 x = t[1] + c;
  r.v[1] = static_cast<uint64_t>(x) & kMask, c = x >> 51;
  x = t[2] + c;
  r.v[2] = static_cast<uint64_t>(x) & kMask, c = x >> 51;
  x = t[3] + c;
  r.v[3] = static_cast<uint64_t>(x) & kMask, c = x >> 51;
  x = t[4] + c;
  r.v[4] = static_cast<uint64_t>(x) & kMask, c = x >> 51;
  r.v[0] += static_cast<uint64_t>(c) * 19;
  r.v[1] += r.v[0] >> 51;
  r.v[0] &= kMask;
  return r;
}

// 2^255 = 19: the limbs above the fifth come back multiplied by 19.
inline Fe Mul(const Fe& a, const Fe& b) {
  const uint64_t b1 = 19 * b.v[1], b2 = 19 * b.v[2], b3 = 19 * b.v[3], b4 = 19 * b.v[4];
  u128 t[5];
  t[0] = u128(a.v[0]) * b.v[0] + u128(a.v[1]) * b4 + u128(a.v[2]) * b3 + u128(a.v[3]) * b2 + u128(a.v[4]) * b1;
  t[1] = u128(a.v[0]) * b.v[1] + u128(a.v[1]) * b.v[0] + u128(a.v[2]) * b4 + u128(a.v[3]) * b3 + u128(a.v[4]) * b2;
  t[2] = u128(a.v[0]) * b.v[2] + u128(a.v[1]) * b.v[1] + u128(a.v[2]) * b.v[0] + u128(a.v[3]) * b4 +
         u128(a.v[4]) * b3;
  t[3] = u128(a.v[0]) * b.v[3] + u128(a.v[1]) * b.v[2] + u128(a.v[2]) * b.v[1] + u128(a.v[3]) * b.v[0] +
         u128(a.v[4]) * b4;
  t[4] = u128(a.v[0]) * b.v[4] + u128(a.v[1]) * b.v[3] + u128(a.v[2]) * b.v[2] + u128(a.v[3]) * b.v[1] +
         u128(a.v[4]) * b.v[0];
  return Reduce(t);
}

inline Fe Sq(const Fe& a) {
  const uint64_t a0 = a.v[0], a1 = a.v[1], a2 = a.v[2], a3 = a.v[3], a4 = a.v[4];
  const uint64_t d0 = 2 * a0, d1 = 2 * a1, d2 = 2 * a2;
  const uint64_t a3_19 = 19 * a3, a4_19 = 19 * a4;
  u128 t[5];
  t[0] = u128(a0) * a0 + u128(d1) * a4_19 + u128(d2) * a3_19;
  t[1] = u128(d0) * a1 + u128(d2) * a4_19 + u128(a3) * a3_19;
  t[2] = u128(d0) * a2 + u128(a1) * a1 + u128(2 * a3) * a4_19;
  t[3] = u128(d0) * a3 + u128(d1) * a2 + u128(a4) * a4_19;
  t[4] = u128(d0) * a4 + u128(d1) * a3 + u128(a2) * a2;
  return Reduce(t);
}

inline Fe SqN(Fe a, int n) {
  while (n-- > 0) a = Sq(a);
  return a;
}

// The canonical 32 bytes (value below p), little-endian.
void ToBytes(uint8_t out[32], Fe a) {
  Carry(a);
  Carry(a);  // now every limb is below 2^51 and the value below 2^255
  // Subtract p when the value is at least p, that is when value + 19 reaches 2^255.
  uint64_t q = (a.v[0] + 19) >> 51;
  q = (a.v[1] + q) >> 51;
  q = (a.v[2] + q) >> 51;
  q = (a.v[3] + q) >> 51;
  q = (a.v[4] + q) >> 51;
  a.v[0] += 19 * q;
  uint64_t c;
  c = a.v[0] >> 51, a.v[0] &= kMask, a.v[1] += c;
  c = a.v[1] >> 51, a.v[1] &= kMask, a.v[2] += c;
  c = a.v[2] >> 51, a.v[2] &= kMask, a.v[3] += c;
  c = a.v[3] >> 51, a.v[3] &= kMask, a.v[4] += c;
  a.v[4] &= kMask;  // drops the 2^255 of value + 19 - p
  const uint64_t w0 = a.v[0] | (a.v[1] << 51);
  const uint64_t w1 = (a.v[1] >> 13) | (a.v[2] << 38);
  const uint64_t w2 = (a.v[2] >> 26) | (a.v[3] << 25);
  const uint64_t w3 = (a.v[3] >> 39) | (a.v[4] << 12);
  std::memcpy(out, &w0, 8);
  std::memcpy(out + 8, &w1, 8);
  std::memcpy(out + 16, &w2, 8);
  std::memcpy(out + 24, &w3, 8);
}

// The low 255 bits of s (the top bit is dropped); the value may be p or more.
Fe FromBytes(const uint8_t s[32]) {
  auto load = [&](int at) {
    uint64_t w;
    std::memcpy(&w, s + at, 8);
    return w;
  };
  Fe r;
  r.v[0] = load(0) & kMask;
  r.v[1] = (load(6) >> 3) & kMask;
  r.v[2] = (load(12) >> 6) & kMask;
  r.v[3] = (load(19) >> 1) & kMask;
  r.v[4] = (load(24) >> 12) & kMask;
  return r;
}

bool IsZero(const Fe& a) {
  uint8_t b[32];
  ToBytes(b, a);
  uint8_t acc = 0;
  for (uint8_t x : b) acc |= x;
  return acc == 0;
}

bool IsOdd(const Fe& a) {
  uint8_t b[32];
  ToBytes(b, a);
  return b[0] & 1;
}

// z^(2^250 - 1), with z^11 on the side: the common part of the two exponentiations below.
Fe Pow2250(const Fe& z, Fe& z11) {
  const Fe z2 = Sq(z);
  const Fe z9 = Mul(SqN(z2, 2), z);
  z11 = Mul(z9, z2);
  const Fe e5 = Mul(Sq(z11), z9);          // 2^5 - 1
  const Fe e10 = Mul(SqN(e5, 5), e5);      // 2^10 - 1
  const Fe e20 = Mul(SqN(e10, 10), e10);   // 2^20 - 1
  const Fe e40 = Mul(SqN(e20, 20), e20);   // 2^40 - 1
  const Fe e50 = Mul(SqN(e40, 10), e10);   // 2^50 - 1
  const Fe e100 = Mul(SqN(e50, 50), e50);  // 2^100 - 1
  const Fe e200 = Mul(SqN(e100, 100), e100);
  return Mul(SqN(e200, 50), e50);  // 2^250 - 1
}

// z^(p - 2) = 1/z (0 for 0).
Fe Invert(const Fe& z) {
  Fe z11;
  const Fe e250 = Pow2250(z, z11);
  return Mul(SqN(e250, 5), z11);  // 2^255 - 32 + 11 = p - 2
}

// z^((p - 5) / 8) = z^(2^252 - 3).
Fe Pow22523(const Fe& z) {
  Fe z11;
  const Fe e250 = Pow2250(z, z11);
  return Mul(SqN(e250, 2), z);
}

// --- Points: extended coordinates (X : Y : Z : T), x = X/Z, y = Y/Z, xy = T/Z ---------------

struct Point {
  Fe X, Y, Z, T;
};

// A point ready to be added: Y + X, Y - X, 2Z, 2dT.
struct Cached {
  Fe YpX, YmX, Z2, T2d;
};

struct Curve {
  Fe d, d2, sqrtm1;
  Point base;
  Cached baseTable[4][8];  // odd multiples 1, 3, ..., 15 of 2^(64k) B
  Curve();
};

constexpr Point kIdentity{kZero, kOne, kOne, kZero};

Cached ToCached(const Curve& cv, const Point& p) {
  return {Add(p.Y, p.X), Sub(p.Y, p.X), Add(p.Z, p.Z), Mul(p.T, cv.d2)};
}

Cached Negate(const Cached& c) { return {c.YmX, c.YpX, c.Z2, Neg(c.T2d)}; }

Point Add(const Point& p, const Cached& q) {
  const Fe a = Mul(Sub(p.Y, p.X), q.YmX);
  const Fe b = Mul(Add(p.Y, p.X), q.YpX);
  const Fe c = Mul(p.T, q.T2d);
  const Fe d = Mul(p.Z, q.Z2);
  const Fe e = Sub(b, a), f = Sub(d, c), g = Add(d, c), h = Add(b, a);
  return {Mul(e, f), Mul(g, h), Mul(f, g), Mul(e, h)};
}

// withT: whether T is computed (an addition follows; another doubling does not read it).
Point Double(const Point& p, bool withT = true) {
  const Fe a = Sq(p.X), b = Sq(p.Y);
  const Fe zz = Sq(p.Z);
  const Fe c = Add(zz, zz);
  const Fe h = Add(a, b);
  const Fe e = Sub(h, Sq(Add(p.X, p.Y)));
  const Fe g = Sub(a, b);
  const Fe f = Add(c, g);
  Point r{Mul(e, f), Mul(g, h), Mul(f, g), kZero};
  if (withT) r.T = Mul(e, h);
  return r;
}

void Encode(uint8_t out[32], const Point& p) {
  const Fe zi = Invert(p.Z);
  const Fe x = Mul(p.X, zi), y = Mul(p.Y, zi);
  ToBytes(out, y);
  out[31] |= static_cast<uint8_t>(IsOdd(x) << 7);
}

// RFC 8032, 5.1.3. False for a y of p or more, a y with no x on the curve, or x = 0 with the
// sign bit set.
bool Decode(const Curve& cv, const uint8_t s[32], Point& p) {
  const Fe y = FromBytes(s);
  uint8_t canon[32], low[32];
  ToBytes(canon, y);
  std::memcpy(low, s, 32);
  low[31] &= 0x7F;
  if (std::memcmp(canon, low, 32) != 0) return false;
  const bool sign = s[31] >> 7;
  const Fe yy = Sq(y);
  const Fe u = Sub(yy, kOne);
  const Fe v = Add(Mul(cv.d, yy), kOne);
  const Fe v3 = Mul(Sq(v), v);
  Fe x = Mul(Mul(u, v3), Pow22523(Mul(u, Mul(Sq(v3), v))));  // u v^3 (u v^7)^((p-5)/8)
  const Fe vxx = Mul(v, Sq(x));
  if (!IsZero(Sub(vxx, u))) {
    if (!IsZero(Add(vxx, u))) return false;
    x = Mul(x, cv.sqrtm1);
  }
  if (IsZero(x) && sign) return false;
  if (IsOdd(x) != sign) x = Neg(x);
  p = {x, y, kOne, Mul(x, y)};
  return true;
}

bool IsIdentity(const Point& p) { return IsZero(p.X) && IsZero(Sub(p.Y, p.Z)); }

bool SmallOrder(const Point& p) { return IsIdentity(Double(Double(Double(p, false), false), false)); }

// table[k][i] = (2i + 1) 2^(64k) P.
void MakeTable(const Curve& cv, Point p, Cached table[4][8]) {
  for (int k = 0; k < 4; ++k) {
    if (k > 0)
      for (int i = 0; i < 64; ++i) p = Double(p, i == 63);
    const Cached twice = ToCached(cv, Double(p));
    Point m = p;
    table[k][0] = ToCached(cv, m);
    for (int i = 1; i < 8; ++i) {
      m = Add(m, twice);
      table[k][i] = ToCached(cv, m);
    }
  }
}

Curve::Curve() {
  // d = -121665 / 121666; sqrt(-1) = 2^((p - 1) / 4) = 2^(2^253 - 5) = (2^(2^250 - 1))^8 * 2^3.
  d = Neg(Mul(Fe{{121665, 0, 0, 0, 0}}, Invert(Fe{{121666, 0, 0, 0, 0}})));
  d2 = Add(d, d);
  Fe unused;
  sqrtm1 = Mul(SqN(Pow2250(Fe{{2, 0, 0, 0, 0}}, unused), 3), Fe{{8, 0, 0, 0, 0}});
  // B: y = 4/5 and x even.
  uint8_t enc[32];
  ToBytes(enc, Mul(Fe{{4, 0, 0, 0, 0}}, Invert(Fe{{5, 0, 0, 0, 0}})));
  if (!Decode(*this, enc, base)) std::abort();
  MakeTable(*this, base, baseTable);
}

const Curve& TheCurve() {
  static const Curve curve;
  return curve;
}

// --- Scalars ---------------------------------------------------------------------------------

// L = 2^252 + 27742317777372353535851937790883648493, little-endian.
constexpr uint8_t kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                            0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                            0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};

bool BelowL(const uint8_t s[32]) {
  for (int i = 31; i >= 0; --i) {
    if (s[i] < kL[i]) return true;
    if (s[i] > kL[i]) return false;
  }
  return false;  // equal
}

// Width-5 NAF of a 64-bit number: digits odd in [-15, 15] or 0, at most one non-zero digit in
// any five in a row; 65 digits (the top one can carry). Gives the highest non-zero position + 1.
int Naf(uint64_t word, int8_t digits[65]) {
  std::memset(digits, 0, 65);
  u128 k = word;
  int i = 0, top = 0;
  while (k != 0) {
    if (k & 1) {
      int d = static_cast<int>(k & 31);
      if (d >= 16) d -= 32;
      digits[i] = static_cast<int8_t>(d);
      k -= static_cast<u128>(static_cast<__int128>(d));
      top = i + 1;
    }
    k >>= 1;
    ++i;
  }
  return top;
}

// sum of [s_t] P_t over the eight tracks (the four parts of each scalar), Straus' method.
Point MultiMul(const uint64_t words[8], const Cached* const tables[8]) {
  int8_t digits[8][65];
  int top = 0;
  for (int t = 0; t < 8; ++t) top = std::max(top, Naf(words[t], digits[t]));
  Point r = kIdentity;
  for (int i = top - 1; i >= 0; --i) {
    bool adds = false;
    for (int t = 0; t < 8; ++t) adds |= digits[t][i] != 0;
    if (i != top - 1) r = Double(r, adds);
    for (int t = 0; t < 8; ++t) {
      const int d = digits[t][i];
      if (d > 0) r = Add(r, tables[t][d / 2]);
      else if (d < 0) r = Add(r, Negate(tables[t][-d / 2]));
    }
  }
  return r;
}

void Words(const uint8_t s[32], uint64_t out[4]) {
  for (int k = 0; k < 4; ++k) std::memcpy(&out[k], s + 8 * k, 8);
}

}  // namespace

// --- Prepared keys ---------------------------------------------------------------------------

class VerifyKey {
 public:
  bool valid = false;
  uint8_t encoding[32] = {};
  Cached negTable[4][8];  // odd multiples of 2^(64k) (-A)
};

std::shared_ptr<const VerifyKey> Prepare(std::span<const uint8_t> pub) {
  auto key = std::make_shared<VerifyKey>();
  if (pub.size() != kPublicKeySize) return key;
  std::memcpy(key->encoding, pub.data(), 32);
  const Curve& cv = TheCurve();
  Point a;
  if (!Decode(cv, key->encoding, a) || SmallOrder(a)) return key;
  const Point negA{Neg(a.X), a.Y, a.Z, Neg(a.T)};
  MakeTable(cv, negA, key->negTable);
  key->valid = true;
  return key;
}

bool IsFormOf(const VerifyKey& key, std::span<const uint8_t> pub) {
  return pub.size() == kPublicKeySize && std::memcmp(key.encoding, pub.data(), kPublicKeySize) == 0;
}

bool Verify(const VerifyKey& key, std::span<const uint8_t> msg, std::span<const uint8_t> sig) {
  if (!key.valid || sig.size() != kSignatureSize) return false;
  const uint8_t* r = sig.data();
  const uint8_t* s = sig.data() + 32;
  if (!BelowL(s)) return false;
  if (!SodiumInit()) return false;
  // h = SHA-512(R || A || M) mod L.
  uint8_t digest[64], h[32];
  crypto_hash_sha512_state st;
  crypto_hash_sha512_init(&st);
  crypto_hash_sha512_update(&st, r, 32);
  crypto_hash_sha512_update(&st, key.encoding, 32);
  if (!msg.empty()) crypto_hash_sha512_update(&st, msg.data(), msg.size());
  crypto_hash_sha512_final(&st, digest);
  crypto_core_ed25519_scalar_reduce(h, digest);

  // [S]B + [h](-A)
  const Curve& cv = TheCurve();
  uint64_t words[8];
  Words(s, words);
  Words(h, words + 4);
  const Cached* tables[8];
  for (int k = 0; k < 4; ++k) {
    tables[k] = cv.baseTable[k];
    tables[4 + k] = key.negTable[k];
  }
  const Point check = MultiMul(words, tables);
  uint8_t enc[32];
  Encode(enc, check);
  if (std::memcmp(enc, r, 32) != 0) return false;
  return !SmallOrder(check);
}

namespace internal {
namespace {

void Mul256(const Curve& cv, const uint8_t k[32], const Point& p, Point& out) {
  const Cached c = ToCached(cv, p);
  Point r = kIdentity;
  for (int i = 255; i >= 0; --i) {
    r = Double(r);
    if ((k[i / 8] >> (i % 8)) & 1) r = Add(r, c);
  }
  out = r;
}

}  // namespace

bool PointAdd(const uint8_t p[32], const uint8_t q[32], uint8_t out[32]) {
  const Curve& cv = TheCurve();
  Point a, b;
  if (!Decode(cv, p, a) || !Decode(cv, q, b)) return false;
  Encode(out, Add(a, ToCached(cv, b)));
  return true;
}

bool PointMul(const uint8_t k[32], const uint8_t p[32], uint8_t out[32]) {
  const Curve& cv = TheCurve();
  Point a, r;
  if (!Decode(cv, p, a)) return false;
  Mul256(cv, k, a, r);
  Encode(out, r);
  return true;
}

void BaseMul(const uint8_t k[32], uint8_t out[32]) {
  const Curve& cv = TheCurve();
  Point r;
  Mul256(cv, k, cv.base, r);
  Encode(out, r);
}

}  // namespace internal
}  // namespace velmo::crypto::ed25519
