// ML-DSA-65 over Z_q[X]/(X^256 + 1), q = 8380417.
//
// Representation: a polynomial is 256 int32 coefficients. Products use Montgomery arithmetic
// with R = 2^32; the NTT tables hold zeta * R mod q so that a Montgomery product with them is an
// ordinary product. Vectors that are multiplied more than once (A, s1, s2, t0, and t1 * 2^d on
// the public side) are kept in NTT form inside the keys.
//
// Secret data never chooses a branch or a memory address, except for how many SHAKE bytes the
// rejection samplers consume and the signing loop's decision to start over. Those decisions, and
// the public key and signature once made, are marked public for the constant-time check
// (base/ct.h). Temporaries that hold secrets are wiped before they go out of scope.
#include "crypto/mldsa65.h"

#include <sodium.h>

#include <cstring>

#include <atomic>

#include "base/ct.h"
#include "crypto/keccak.h"
#include "crypto/mldsa65_internal.h"

namespace velmo::crypto::mldsa65 {

namespace internal {
namespace {
std::atomic<bool> forcePortable{false};
}  // namespace

bool UseAvx2() {
#if VELMO_MLDSA65_AVX2
  return keccak::HaveAvx2() && !forcePortable.load(std::memory_order_relaxed);
#else
  return false;
#endif
}
void ForcePortable(bool force) { forcePortable.store(force, std::memory_order_relaxed); }

}  // namespace internal

namespace {

using keccak::Shake128;
using keccak::Shake256;
using namespace internal;

constexpr size_t kCTildeSize = 48;  // lambda / 4 with lambda = 192

// Byte sizes of one packed polynomial.
constexpr size_t kT1PolySize = 320;  // 10 bits a coefficient
constexpr size_t kEtaPolySize = 128; // 4 bits
constexpr size_t kT0PolySize = 416;  // 13 bits
constexpr size_t kZPolySize = 640;   // 20 bits
constexpr size_t kW1PolySize = 128;  // 4 bits

static_assert(32 + kK * kT1PolySize == kPublicKeySize);
static_assert(32 + 32 + 64 + (kL + kK) * kEtaPolySize + kK * kT0PolySize == kPrivateKeySize);
static_assert(kCTildeSize + kL * kZPolySize + kOmega + kK == kSignatureSize);

// --- Modular arithmetic -----------------------------------------------------------------------

// a * R^-1 mod q, in (-q, q), for |a| < q * 2^31.
inline int32_t MontReduce(int64_t a) {
  const int32_t t = static_cast<int32_t>(static_cast<uint32_t>(a) * kQInv);
  return static_cast<int32_t>((a - static_cast<int64_t>(t) * kQ) >> 32);
}

inline int32_t MontMul(int32_t a, int32_t b) {
  return MontReduce(static_cast<int64_t>(a) * b);
}

// For |a| < 2q: the representative in [0, q).
inline int32_t Freeze(int32_t a) {
  a += (a >> 31) & kQ;
  a -= kQ;
  a += (a >> 31) & kQ;
  return a;
}

// For |a| < q: the representative in (-(q-1)/2, (q-1)/2].
inline int32_t Center(int32_t a) {
  a += (a >> 31) & kQ;
  a -= (((kQ - 1) / 2 - a) >> 31) & kQ;
  return a;
}

inline int32_t Abs(int32_t a) {
  const int32_t m = a >> 31;
  return (a ^ m) - m;
}

// 1 when |a| >= bound, else 0, without a branch.
inline uint32_t AtLeast(int32_t a, int32_t bound) {
  return static_cast<uint32_t>(bound - 1 - Abs(a)) >> 31;
}

// All ones when a == b (both below 2^31), else zero.
inline int32_t EqualMask(uint32_t a, uint32_t b) {
  return -static_cast<int32_t>((((a ^ b) - 1u) >> 31) & 1u);
}

// --- Polynomials and the NTT ------------------------------------------------------------------

struct Poly {
  int32_t c[kN];
};
using VecL = std::array<Poly, kL>;
using VecK = std::array<Poly, kK>;
using Matrix = std::array<VecL, kK>;

template <class T>
void Wipe(T& v) {
  sodium_memzero(&v, sizeof(v));
}

// In-place forward NTT. Inputs below q in absolute value give outputs below 9q.
void NttPortable(Poly& p) {
  int32_t* a = p.c;
  int m = 0;
  for (int len = 128; len >= 1; len >>= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const int32_t zeta = kZetas[++m];
      for (int j = start; j < start + len; ++j) {
        const int32_t t = MontMul(zeta, a[j + len]);
        a[j + len] = a[j] - t;
        a[j] = a[j] + t;
      }
    }
  }
}

// In-place inverse NTT of a Montgomery product: gives the ordinary result, below q in absolute
// value. Inputs must be below q in absolute value (sums then stay below 256q < 2^31).
void InvNttPortable(Poly& p) {
  int32_t* a = p.c;
  int m = kN;
  for (int len = 1; len < kN / 2; len <<= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const int32_t zeta = kZetas[--m];
      for (int j = start; j < start + len; ++j) {
        const int32_t t = a[j];
        a[j] = t + a[j + len];
        a[j + len] = MontMul(zeta, a[j + len] - t);
      }
    }
  }
  // The last layer (zeta index 1) folds in the final scaling.
  for (int j = 0; j < kN / 2; ++j) {
    const int32_t t = a[j];
    a[j] = MontMul(kInvNttScale, t + a[j + kN / 2]);
    a[j + kN / 2] = MontMul(kInvNttLastZeta, a[j + kN / 2] - t);
  }
}

// out = a o b (Montgomery), for |a|, |b| < 9q.
void PointwiseMul(Poly& out, const Poly& a, const Poly& b) {
#if VELMO_MLDSA65_AVX2
  if (UseAvx2()) return avx2::PointwiseMul(out.c, a.c, b.c);
#endif
  for (int j = 0; j < kN; ++j) out.c[j] = MontMul(a.c[j], b.c[j]);
}

void Ntt(Poly& p) {
#if VELMO_MLDSA65_AVX2
  if (UseAvx2()) return avx2::Ntt(p.c);
#endif
  NttPortable(p);
}

void InvNtt(Poly& p) {
#if VELMO_MLDSA65_AVX2
  if (UseAvx2()) return avx2::InvNtt(p.c);
#endif
  InvNttPortable(p);
}

// out[i] = sum_j A[i][j] o v[j], one Montgomery reduction per coefficient. A's entries are in
// [0, q) and v's below 9q, so the sum stays far below q * 2^31.
void MatVec(VecK& out, const Matrix& a, const VecL& v) {
#if VELMO_MLDSA65_AVX2
  if (UseAvx2()) {
    const int32_t* vp[kL];
    for (int j = 0; j < kL; ++j) vp[j] = v[j].c;
    for (int i = 0; i < kK; ++i) {
      const int32_t* ap[kL];
      for (int j = 0; j < kL; ++j) ap[j] = a[i][j].c;
      avx2::MatVecRow(out[i].c, ap, vp, nullptr, nullptr);
    }
    return;
  }
#endif
  for (int i = 0; i < kK; ++i) {
    for (int n = 0; n < kN; ++n) {
      int64_t acc = 0;
      for (int j = 0; j < kL; ++j) acc += static_cast<int64_t>(a[i][j].c[n]) * v[j].c[n];
      out[i].c[n] = MontReduce(acc);
    }
  }
}

// --- Rounding ---------------------------------------------------------------------------------

// r in [0, q) -> (r1, r0) with r = r1 * 2^d + r0 and -2^(d-1) < r0 <= 2^(d-1).
inline void Power2Round(int32_t r, int32_t& r1, int32_t& r0) {
  r1 = (r + (1 << (kD - 1)) - 1) >> kD;
  r0 = r - (r1 << kD);
}

// r in [0, q) -> (r1, r0) with r = r1 * 2 * gamma2 + r0 (mod q), -gamma2 < r0 <= gamma2, except
// that the top interval, where r - r0 = q - 1, maps to r1 = 0 and r0 - 1.
inline void Decompose(int32_t r, int32_t& r1, int32_t& r0) {
  const uint32_t n = static_cast<uint32_t>(r + kGamma2 - 1);
  const uint32_t t = static_cast<uint32_t>((uint64_t{n} * kDivMagic) >> 48);
  r0 = r - static_cast<int32_t>(t) * 2 * kGamma2;
  const int32_t wrap = EqualMask(t, (kQ - 1) / (2 * kGamma2));
  r1 = static_cast<int32_t>(t) & ~wrap;
  r0 -= wrap & 1;
}

inline int32_t HighBits(int32_t r) {
  int32_t r1, r0;
  Decompose(r, r1, r0);
  return r1;
}

// The corrected high bits of r given hint bit h (public data only).
inline int32_t UseHint(int32_t r, bool h) {
  int32_t r1, r0;
  Decompose(r, r1, r0);
  if (!h) return r1;
  return r0 > 0 ? (r1 + 1) & 15 : (r1 - 1) & 15;
}

// --- Sampling ---------------------------------------------------------------------------------

// An NTT-domain polynomial drawn uniformly from SHAKE128(rho || s || r).
void RejNttPoly(Poly& a, std::span<const uint8_t, 32> rho, uint8_t s, uint8_t r) {
  Shake128 g;
  g.absorb(rho);
  g.absorb(s);
  g.absorb(r);
  // Five blocks usually suffice (280 candidates for 256 slots); a block is 56 whole candidates.
  uint8_t buf[5 * keccak::kShake128Rate];
  g.squeeze(buf);
  size_t pos = 0, len = sizeof(buf);
  int j = 0;
  while (j < kN) {
    if (pos == len) {
      g.squeeze(std::span<uint8_t>(buf, keccak::kShake128Rate));
      pos = 0;
      len = keccak::kShake128Rate;
    }
    const int32_t v = buf[pos] | (buf[pos + 1] << 8) | ((buf[pos + 2] & 0x7F) << 16);
    pos += 3;
    if (v < kQ) a.c[j++] = v;
  }
}

// The portable matrix sampling; the AVX2 path samples the matrix four streams at a time inside
// avx2::KeyGenSample and avx2::ExpandAWithHash.
void ExpandA(Matrix& a, std::span<const uint8_t, 32> rho) {
  for (int r = 0; r < kK; ++r)
    for (int s = 0; s < kL; ++s) RejNttPoly(a[r][s], rho, static_cast<uint8_t>(s), static_cast<uint8_t>(r));
}

}  // namespace

uint32_t internal::RejBoundedFill(int32_t* tmp, uint32_t j, const uint8_t* buf, size_t len) {
  for (size_t pos = 0; j < kN && pos < len; ++pos) {
    const uint32_t z0 = buf[pos] & 15, z1 = buf[pos] >> 4;
    // Whether a nibble is taken is the sampler's rejection decision, which may show.
    tmp[j] = kEta - static_cast<int32_t>(z0);
    j += ct::Public(((8u - z0) >> 31) ^ 1u);
    tmp[j] = kEta - static_cast<int32_t>(z1);
    j += ct::Public(((8u - z1) >> 31) ^ 1u) & ((j - kN) >> 31);
  }
  return j;
}

namespace {

// A polynomial with coefficients in [-eta, eta] from SHAKE256(rho' || IntegerToBytes(index, 2)).
// Nibbles 0..8 give eta - nibble; the rest are rejected. Acceptance is computed without a branch
// and an extra slot absorbs the writes of rejected nibbles.
void RejBoundedPoly(Poly& a, std::span<const uint8_t, 64> rhoPrime, uint16_t index) {
  Shake256 h;
  h.absorb(rhoPrime);
  h.absorb(static_cast<uint8_t>(index & 0xFF));
  h.absorb(static_cast<uint8_t>(index >> 8));
  uint8_t buf[2 * keccak::kShake256Rate];
  int32_t tmp[kN + 1];
  h.squeeze(buf);
  uint32_t j = RejBoundedFill(tmp, 0, buf, sizeof(buf));
  while (j < kN) {
    h.squeeze(std::span<uint8_t>(buf, keccak::kShake256Rate));
    j = RejBoundedFill(tmp, j, buf, keccak::kShake256Rate);
  }
  std::memcpy(a.c, tmp, sizeof(a.c));
  sodium_memzero(tmp, sizeof(tmp));
  sodium_memzero(buf, sizeof(buf));
}

// The portable secret sampling (the AVX2 path's is inside avx2::KeyGenSample).
void ExpandS(VecL& s1, VecK& s2, std::span<const uint8_t, 64> rhoPrime) {
  for (int r = 0; r < kL; ++r) RejBoundedPoly(s1[r], rhoPrime, static_cast<uint16_t>(r));
  for (int r = 0; r < kK; ++r) RejBoundedPoly(s2[r], rhoPrime, static_cast<uint16_t>(r + kL));
}

void SimpleBitUnpack(const uint8_t* in, int bits, Poly& p);

// y with coefficients in (-gamma1, gamma1] from SHAKE256(rho'' || IntegerToBytes(kappa + r, 2)).
void ExpandMask(VecL& y, std::span<const uint8_t, 64> rhoPrime, uint16_t kappa) {
#if VELMO_MLDSA65_AVX2
  if (UseAvx2()) {
    for (int first = 0; first < kL; first += 4) {
      int32_t* out[4];
      uint16_t index[4];
      for (int k = 0; k < 4; ++k) {
        const int r = first + k;
        index[k] = static_cast<uint16_t>(kappa + r);
        out[k] = r < kL ? y[r].c : nullptr;
      }
      avx2::ExpandMask4(out, rhoPrime.data(), index);
    }
    return;
  }
#endif
  uint8_t buf[kZPolySize];
  for (int r = 0; r < kL; ++r) {
    const uint16_t n = static_cast<uint16_t>(kappa + r);
    Shake256 h;
    h.absorb(rhoPrime);
    h.absorb(static_cast<uint8_t>(n & 0xFF));
    h.absorb(static_cast<uint8_t>(n >> 8));
    h.squeeze(buf);
    SimpleBitUnpack(buf, 20, y[r]);
    for (int j = 0; j < kN; ++j) y[r].c[j] = kGamma1 - y[r].c[j];
  }
  sodium_memzero(buf, sizeof(buf));
}

// The challenge: tau coefficients of +-1, placed by a Fisher-Yates shuffle driven by
// SHAKE256(c~). Index rejection may branch (the standard's own loop), but the swap touches every
// earlier slot so that the chosen positions do not show in the memory access pattern.
void SampleInBall(Poly& c, std::span<const uint8_t, kCTildeSize> cTilde) {
  Shake256 h;
  h.absorb(cTilde);
  uint8_t buf[keccak::kShake256Rate];
  h.squeeze(buf);
  uint64_t signs = 0;
  for (int i = 0; i < 8; ++i) signs |= uint64_t{buf[i]} << (8 * i);
  size_t pos = 8;
  std::memset(c.c, 0, sizeof(c.c));
  for (int i = kN - kTau; i < kN; ++i) {
    uint32_t j;
    do {
      if (pos == sizeof(buf)) {
        h.squeeze(buf);
        pos = 0;
      }
      j = buf[pos++];
    } while (ct::Public(j > static_cast<uint32_t>(i)));
    const int32_t sign = 1 - 2 * static_cast<int32_t>(signs & 1);
    signs >>= 1;
#if VELMO_MLDSA65_AVX2
    if (UseAvx2()) {
      avx2::BallSwap(c.c, i, j, sign);
      continue;
    }
#endif
    int32_t cj = 0;
    for (int m = 0; m <= i; ++m) cj |= c.c[m] & EqualMask(static_cast<uint32_t>(m), j);
    c.c[i] = cj;
    for (int m = 0; m <= i; ++m) c.c[m] ^= (c.c[m] ^ sign) & EqualMask(static_cast<uint32_t>(m), j);
  }
  sodium_memzero(buf, sizeof(buf));
}

// --- Bit packing ------------------------------------------------------------------------------

// Writes the low `bits` bits of each coefficient, least significant bit first; 32 * bits bytes.
void SimpleBitPack(const Poly& p, int bits, uint8_t* out) {
  uint64_t acc = 0;
  int have = 0;
  for (int j = 0; j < kN; ++j) {
    acc |= static_cast<uint64_t>(static_cast<uint32_t>(p.c[j])) << have;
    have += bits;
    while (have >= 8) {
      *out++ = static_cast<uint8_t>(acc);
      acc >>= 8;
      have -= 8;
    }
  }
}

// Packs b - p[j] for coefficients in [b - 2^bits + 1, b].
void BitPack(const Poly& p, int32_t b, int bits, uint8_t* out) {
  Poly t;
  for (int j = 0; j < kN; ++j) t.c[j] = b - p.c[j];
  SimpleBitPack(t, bits, out);
  Wipe(t);
}

void SimpleBitUnpack(const uint8_t* in, int bits, Poly& p) {
  const uint64_t mask = (uint64_t{1} << bits) - 1;
  uint64_t acc = 0;
  int have = 0;
  for (int j = 0; j < kN; ++j) {
    while (have < bits) {
      acc |= uint64_t{*in++} << have;
      have += 8;
    }
    p.c[j] = static_cast<int32_t>(acc & mask);
    acc >>= bits;
    have -= bits;
  }
}

void W1Encode(const VecK& w1, uint8_t* out) {
  for (int i = 0; i < kK; ++i) SimpleBitPack(w1[i], 4, out + i * kW1PolySize);
}

// Hint positions, then the running count after each polynomial.
void HintBitPack(const VecK& h, uint8_t* out) {
  std::memset(out, 0, kOmega + kK);
  int index = 0;
  for (int i = 0; i < kK; ++i) {
    for (int j = 0; j < kN; ++j)
      if (h[i].c[j] != 0) out[index++] = static_cast<uint8_t>(j);
    out[kOmega + i] = static_cast<uint8_t>(index);
  }
}

// Decodes a hint, refusing any encoding but the one HintBitPack writes: counts that never
// decrease and stay within omega, positions strictly increasing inside each polynomial, and
// zero bytes after the last position.
bool HintBitUnpack(const uint8_t* in, VecK& h) {
  for (auto& p : h) std::memset(p.c, 0, sizeof(p.c));
  int index = 0;
  for (int i = 0; i < kK; ++i) {
    const int end = in[kOmega + i];
    if (end < index || end > kOmega) return false;
    const int first = index;
    while (index < end) {
      if (index > first && in[index - 1] >= in[index]) return false;
      h[i].c[in[index]] = 1;
      ++index;
    }
  }
  for (int i = index; i < kOmega; ++i)
    if (in[i] != 0) return false;
  return true;
}

// --- Hashing helpers --------------------------------------------------------------------------

// mu = H(tr || M', 64) with M' = 0 || |ctx| = 0 || M.
void MessageRepresentative(std::span<const uint8_t, 64> tr, std::span<const uint8_t> msg,
                           uint8_t mu[64]) {
  Shake256 h;
  h.absorb(tr);
  h.absorb(uint8_t{0});
  h.absorb(uint8_t{0});
  h.absorb(msg);
  h.squeeze(std::span<uint8_t>(mu, 64));
}

// c~ = H(mu || w1Encode(w1), lambda / 4).
void Commitment(const uint8_t mu[64], const VecK& w1, uint8_t cTilde[kCTildeSize]) {
  uint8_t packed[kK * kW1PolySize];
  W1Encode(w1, packed);
  Shake256 h;
  h.absorb(std::span<const uint8_t>(mu, 64));
  h.absorb(packed);
  h.squeeze(std::span<uint8_t>(cTilde, kCTildeSize));
  sodium_memzero(packed, sizeof(packed));
}

}  // namespace

// --- Keys -------------------------------------------------------------------------------------

struct PublicKey {
  uint8_t rho[32];
  uint8_t tr[64];
  Matrix aHat;
  VecK t1Hat;  // NTT(t1 * 2^d)
};

struct PrivateKey {
  std::array<uint8_t, kPrivateKeySize> encoding;
  uint8_t rho[32];
  uint8_t key[32];
  uint8_t tr[64];
  // The public key made with it, whose matrix (some 30 KB) signing uses too.
  std::shared_ptr<const PublicKey> pub;
  VecL s1Hat;
  VecK s2Hat;
  VecK t0Hat;

  PrivateKey() = default;
  PrivateKey(const PrivateKey&) = delete;
  PrivateKey& operator=(const PrivateKey&) = delete;
  ~PrivateKey() {
    Wipe(encoding);
    Wipe(key);
    Wipe(s1Hat);
    Wipe(s2Hat);
    Wipe(t0Hat);
  }
};

namespace {

// On leaving KeyGen or signing, clears the stack below the caller's frame, where the kernels'
// frames were: the compiler may have spilled vector registers holding secret coefficients
// there, and those slots cannot be named from C++.
struct StackBurner {
  ~StackBurner() { BurnStack(); }
};

// What KeyGen derives from the seed outside the keys: the seed's expansion (wiped when it goes)
// and t1, which is public. s1, s2 and t0 are made in place in the private key, first as
// coefficients (packed into its encoding from there) and then transformed.
struct KeyGenScratch {
  uint8_t expanded[128];  // rho || rho' || K
  VecK t1;
  ~KeyGenScratch() { Wipe(expanded); }
};

// Offsets of the vectors in the private key encoding rho || K || tr || s1 || s2 || t0.
constexpr size_t kSkS1 = 128;
constexpr size_t kSkS2 = kSkS1 + kL * kEtaPolySize;
constexpr size_t kSkT0 = kSkS2 + kK * kEtaPolySize;

// t1Hat = NTT(t1 * 2^d).
void FinishPublicKeyT1(PublicKey& pk, const VecK& t1) {
  for (int i = 0; i < kK; ++i) {
#if VELMO_MLDSA65_AVX2
    if (UseAvx2())
      avx2::ShiftLeftD(pk.t1Hat[i].c, t1[i].c);
    else
#endif
      for (int j = 0; j < kN; ++j) pk.t1Hat[i].c[j] = t1[i].c[j] << kD;
    Ntt(pk.t1Hat[i]);
  }
}

// tr = H(pk, 64) and t1Hat.
void FinishPublicKey(PublicKey& pk, std::span<const uint8_t, kPublicKeySize> encoding,
                     const VecK& t1) {
  Shake256::Hash(encoding, pk.tr);
  FinishPublicKeyT1(pk, t1);
}

#if VELMO_MLDSA65_AVX2
// Row i of t = NTT^-1(A o NTT(s1)) + s2, its Power2Round, and t1's row in the public key, for
// the four-lane key generation; the first row also packs s1 and transforms it in place. t is
// made in t0's place and rounded there. A o NTT(s1) is kept in pk.t1Hat, from which
// NttT1FromParts later makes NTT(t1 * 2^d) without another transform.
struct KeyGenRows {
  PrivateKey& sk;
  PublicKey& pk;
  KeyGenScratch& s;
  uint8_t* pubEncoding;

  static void Row(void* ctx, int i) {
    auto& self = *static_cast<KeyGenRows*>(ctx);
    PrivateKey& sk = self.sk;
    KeyGenScratch& s = self.s;
    if (i == 0) {
      for (int j = 0; j < kL; ++j) {
        avx2::Pack(sk.s1Hat[j].c, kEta, true, 4, sk.encoding.data() + kSkS1 + j * kEtaPolySize);
        avx2::Ntt(sk.s1Hat[j].c);
      }
    }
    const int32_t* ap[kL];
    const int32_t* vp[kL];
    for (int j = 0; j < kL; ++j) {
      ap[j] = self.pk.aHat[i][j].c;
      vp[j] = sk.s1Hat[j].c;
    }
    int32_t* t = sk.t0Hat[i].c;
    avx2::MatVecRow(t, ap, vp, nullptr, nullptr);
    self.pk.t1Hat[i] = sk.t0Hat[i];
    avx2::InvNtt(t);
    avx2::Power2Round(t, sk.s2Hat[i].c, s.t1[i].c, t);
    avx2::Pack(s.t1[i].c, 0, false, 10, self.pubEncoding + 32 + i * kT1PolySize);
  }
};
#endif

}  // namespace

Result<KeyPair> KeyGen(std::span<const uint8_t> seed) {
  if (seed.size() != kSeedSize) return Err("ml-dsa-65 seed must be 32 bytes");
  // Every member is written below; zero-filling some 90 KB first would only cost time.
  auto sk = std::make_shared_for_overwrite<PrivateKey>();
  auto pk = std::make_shared_for_overwrite<PublicKey>();
  KeyPair kp;
  StackBurner burner;
  KeyGenScratch s;

  // (rho, rho', K) = H(xi || k || l, 128)
  Shake256 h;
  h.absorb(seed);
  h.absorb(static_cast<uint8_t>(kK));
  h.absorb(static_cast<uint8_t>(kL));
  h.squeeze(s.expanded);
  std::span<const uint8_t, 32> rho(s.expanded, 32);
  std::span<const uint8_t, 64> rhoPrime(s.expanded + 32, 64);
  ct::Public(rho.data(), rho.size());  // part of the public key
  std::memcpy(sk->rho, s.expanded, 32);
  std::memcpy(sk->key, s.expanded + 96, 32);
  std::memcpy(pk->rho, s.expanded, 32);

  [[maybe_unused]] const bool avx2 = UseAvx2();
  std::memcpy(kp.pubEncoding.data(), rho.data(), 32);
  uint8_t* const skOut = sk->encoding.data();
#if VELMO_MLDSA65_AVX2
  if (avx2) {
    // The sampling, the rows of t as they complete, and tr = H(pk) in one four-lane pass.
    int32_t* entries[kK * kL];
    for (int i = 0; i < kK * kL; ++i) entries[i] = pk->aHat[i / kL][i % kL].c;
    int32_t* secrets[kL + kK];
    for (int i = 0; i < kL; ++i) secrets[i] = sk->s1Hat[i].c;
    for (int i = 0; i < kK; ++i) secrets[kL + i] = sk->s2Hat[i].c;
    KeyGenRows rows{*sk, *pk, s, kp.pubEncoding.data()};
    avx2::KeyGenSample(entries, rho.data(), secrets, rhoPrime.data(), kp.pubEncoding.data(), pk->tr,
                       &KeyGenRows::Row, &rows);
    // s2 and t0 are still coefficients: pack them, then transform them in place.
    for (int i = 0; i < kK; ++i) {
      avx2::Pack(sk->s2Hat[i].c, kEta, true, 4, skOut + kSkS2 + i * kEtaPolySize);
      avx2::Pack(sk->t0Hat[i].c, 1 << (kD - 1), true, 13, skOut + kSkT0 + i * kT0PolySize);
      avx2::Ntt(sk->s2Hat[i].c);
      avx2::Ntt(sk->t0Hat[i].c);
      avx2::NttT1FromParts(pk->t1Hat[i].c, pk->t1Hat[i].c, sk->s2Hat[i].c, sk->t0Hat[i].c);
    }
  } else
#endif
  {
    ExpandA(pk->aHat, rho);
    ExpandS(sk->s1Hat, sk->s2Hat, rhoPrime);
    for (int i = 0; i < kL; ++i) BitPack(sk->s1Hat[i], kEta, 4, skOut + kSkS1 + i * kEtaPolySize);
    for (int i = 0; i < kK; ++i) BitPack(sk->s2Hat[i], kEta, 4, skOut + kSkS2 + i * kEtaPolySize);

    // t = NTT^-1(A o NTT(s1)) + s2, made in t0's place and rounded there.
    for (auto& p : sk->s1Hat) Ntt(p);
    VecK& t = sk->t0Hat;
    MatVec(t, pk->aHat, sk->s1Hat);
    for (int i = 0; i < kK; ++i) {
      InvNtt(t[i]);
      for (int j = 0; j < kN; ++j) t[i].c[j] = Freeze(t[i].c[j] + sk->s2Hat[i].c[j]);
      for (int j = 0; j < kN; ++j) Power2Round(t[i].c[j], s.t1[i].c[j], t[i].c[j]);
    }

    // pk = rho || SimpleBitPack(t1, 10 bits)
    for (int i = 0; i < kK; ++i)
      SimpleBitPack(s.t1[i], 10, kp.pubEncoding.data() + 32 + i * kT1PolySize);
    FinishPublicKey(*pk, kp.pubEncoding, s.t1);
    for (int i = 0; i < kK; ++i) {
      BitPack(sk->t0Hat[i], 1 << (kD - 1), 13, skOut + kSkT0 + i * kT0PolySize);
      Ntt(sk->s2Hat[i]);
      Ntt(sk->t0Hat[i]);
    }
  }
  std::memcpy(sk->tr, pk->tr, 64);
  // sk = rho || K || tr || s1 || s2 || t0, the vectors written above.
  std::memcpy(skOut, sk->rho, 32);
  std::memcpy(skOut + 32, sk->key, 32);
  std::memcpy(skOut + 64, sk->tr, 64);

  // t1, and all that is computed from it and rho, is the public key.
  ct::Public(pk.get(), sizeof(PublicKey));
  ct::Public(kp.pubEncoding.data(), kp.pubEncoding.size());
  sk->pub = pk;
  kp.priv = std::move(sk);
  kp.pub = std::move(pk);
  return kp;
}

Bytes PrivateKeyEncoding(const PrivateKey& sk) {
  return Bytes(sk.encoding.begin(), sk.encoding.end());
}

Result<std::shared_ptr<const PublicKey>> ParsePublicKey(std::span<const uint8_t> encoding) {
  if (encoding.size() != kPublicKeySize) return Err("ml-dsa-65 public key must be 1952 bytes");
  auto pk = std::make_shared_for_overwrite<PublicKey>();  // every member is written below
  std::memcpy(pk->rho, encoding.data(), 32);
  VecK t1;
  for (int i = 0; i < kK; ++i) SimpleBitUnpack(encoding.data() + 32 + i * kT1PolySize, 10, t1[i]);
#if VELMO_MLDSA65_AVX2
  if (UseAvx2()) {
    // tr = H(pk) rides along in a spare lane of the matrix's four-way sampling.
    int32_t* entries[kK * kL];
    for (int i = 0; i < kK * kL; ++i) entries[i] = pk->aHat[i / kL][i % kL].c;
    avx2::ExpandAWithHash(entries, pk->rho, encoding.data(), encoding.size(), pk->tr, sizeof(pk->tr));
    FinishPublicKeyT1(*pk, t1);
    return std::shared_ptr<const PublicKey>(std::move(pk));
  }
#endif
  FinishPublicKey(*pk, encoding.first<kPublicKeySize>(), t1);
  ExpandA(pk->aHat, std::span<const uint8_t, 32>(pk->rho, 32));
  return std::shared_ptr<const PublicKey>(std::move(pk));
}

// --- Signing ----------------------------------------------------------------------------------

namespace {

// The signing loop's working state; all of it depends on the private key or rho''.
struct SignScratch {
  uint8_t mu[64];
  uint8_t rhoPrime[64];  // rho'' of the standard
  uint8_t cTilde[kCTildeSize];
  VecL y, yHat, z;
  VecK w, w1, wMinusCs2, ct0, h;
  Poly c, prod;
  ~SignScratch() { sodium_memzero(this, sizeof(*this)); }
};

}  // namespace

Result<Bytes> SignWithRnd(const PrivateKey& sk, std::span<const uint8_t> msg,
                          std::span<const uint8_t, 32> rnd) {
  StackBurner burner;
  auto sp = std::make_unique_for_overwrite<SignScratch>();  // written before it is read
  SignScratch& s = *sp;
  MessageRepresentative(std::span<const uint8_t, 64>(sk.tr, 64), msg, s.mu);
  {
    Shake256 h;
    h.absorb(std::span<const uint8_t>(sk.key, 32));
    h.absorb(rnd);
    h.absorb(s.mu);
    h.squeeze(s.rhoPrime);
  }

  // kappa travels as two bytes; the loop ends long before it could wrap (each round succeeds
  // with probability about 1/5).
  for (uint32_t kappa = 0; kappa + kL <= 0xFFFF; kappa += kL) {
    ExpandMask(s.y, s.rhoPrime, static_cast<uint16_t>(kappa));

    // w = NTT^-1(A o NTT(y)), w1 = HighBits(w)
    s.yHat = s.y;
    for (auto& p : s.yHat) Ntt(p);
    MatVec(s.w, sk.pub->aHat, s.yHat);
#if VELMO_MLDSA65_AVX2
    const bool avx2 = UseAvx2();
#endif
    for (int i = 0; i < kK; ++i) {
      InvNtt(s.w[i]);
#if VELMO_MLDSA65_AVX2
      if (avx2) {
        avx2::FreezeHighBits(s.w[i].c, s.w1[i].c);
        continue;
      }
#endif
      for (int j = 0; j < kN; ++j) {
        s.w[i].c[j] = Freeze(s.w[i].c[j]);
        s.w1[i].c[j] = HighBits(s.w[i].c[j]);
      }
    }

    Commitment(s.mu, s.w1, s.cTilde);
    SampleInBall(s.c, s.cTilde);
    Ntt(s.c);

    // z = y + c*s1 and r0 = LowBits(w - c*s2), both checked before anything else is computed.
    uint32_t reject = 0;
    for (int i = 0; i < kL; ++i) {
      PointwiseMul(s.prod, s.c, sk.s1Hat[i]);
      InvNtt(s.prod);
#if VELMO_MLDSA65_AVX2
      if (avx2) {
        reject |= avx2::AddCenterCheck(s.z[i].c, s.y[i].c, s.prod.c);
        continue;
      }
#endif
      for (int j = 0; j < kN; ++j) {
        s.z[i].c[j] = s.y[i].c[j] + Center(s.prod.c[j]);
        reject |= AtLeast(s.z[i].c[j], kGamma1 - kBeta);
      }
    }
    for (int i = 0; i < kK; ++i) {
      PointwiseMul(s.prod, s.c, sk.s2Hat[i]);
      InvNtt(s.prod);
#if VELMO_MLDSA65_AVX2
      if (avx2) {
        reject |= avx2::SubLowCheck(s.wMinusCs2[i].c, s.w[i].c, s.prod.c);
        continue;
      }
#endif
      for (int j = 0; j < kN; ++j) {
        const int32_t v = Freeze(s.w[i].c[j] - s.prod.c[j]);
        int32_t r1, r0;
        Decompose(v, r1, r0);
        s.wMinusCs2[i].c[j] = v;
        reject |= AtLeast(r0, kGamma2 - kBeta);
      }
    }
    if (ct::Public(reject)) continue;

    // h = MakeHint(-c*t0, w - c*s2 + c*t0): whether adding c*t0 moves the high bits.
    int32_t ones = 0;
    for (int i = 0; i < kK; ++i) {
      PointwiseMul(s.ct0[i], s.c, sk.t0Hat[i]);
      InvNtt(s.ct0[i]);
#if VELMO_MLDSA65_AVX2
      if (avx2) {
        reject |= avx2::MakeHint(s.h[i].c, s.wMinusCs2[i].c, s.ct0[i].c, &ones);
        continue;
      }
#endif
      for (int j = 0; j < kN; ++j) {
        const int32_t ct0 = Center(s.ct0[i].c[j]);
        reject |= AtLeast(ct0, kGamma2);
        const int32_t v = s.wMinusCs2[i].c[j];
        const uint32_t diff = static_cast<uint32_t>(HighBits(Freeze(v + ct0)) ^ HighBits(v));
        s.h[i].c[j] = static_cast<int32_t>((diff + 15u) >> 4);
        ones += s.h[i].c[j];
      }
    }
    if (ct::Public(reject | static_cast<uint32_t>(ones > kOmega))) continue;
    // Accepted: c~, z and h are the signature.
    ct::Public(s.cTilde, sizeof(s.cTilde));
    ct::Public(&s.z, sizeof(s.z));
    ct::Public(&s.h, sizeof(s.h));

    // sigma = c~ || BitPack(z, gamma1 - 1, gamma1) || HintBitPack(h)
    Bytes sig(kSignatureSize);
    uint8_t* out = sig.data();
    std::memcpy(out, s.cTilde, kCTildeSize);
    out += kCTildeSize;
    for (int i = 0; i < kL; ++i, out += kZPolySize) {
#if VELMO_MLDSA65_AVX2
      if (avx2)
        avx2::Pack(s.z[i].c, kGamma1, true, 20, out);
      else
#endif
        BitPack(s.z[i], kGamma1, 20, out);
    }
    HintBitPack(s.h, out);
    return sig;
  }
  return Err("ml-dsa-65 signing did not finish");
}

Result<Bytes> Sign(const PrivateKey& sk, std::span<const uint8_t> msg) {
  static const int sodiumReady = sodium_init();
  if (sodiumReady < 0) return Err("ml-dsa-65: random source unavailable");
  std::array<uint8_t, 32> rnd;
  randombytes_buf(rnd.data(), rnd.size());
  auto sig = SignWithRnd(sk, msg, rnd);
  sodium_memzero(rnd.data(), rnd.size());
  return sig;
}

// --- Verification -----------------------------------------------------------------------------

bool Verify(const PublicKey& pk, std::span<const uint8_t> msg, std::span<const uint8_t> sig) {
  if (sig.size() != kSignatureSize) return false;
  struct State {
    VecL z;
    VecK h, w;
    Poly c;
  };
  auto st = std::make_unique_for_overwrite<State>();  // written before it is read
  State& s = *st;

  // (c~, z, h) = sigDecode(sigma); the bound on z is checked first since it is cheap.
  const uint8_t* cTilde = sig.data();
  const uint8_t* in = sig.data() + kCTildeSize;
#if VELMO_MLDSA65_AVX2
  const bool avx2 = UseAvx2();
#endif
  for (int i = 0; i < kL; ++i, in += kZPolySize) {
    // The vector decoder reads 6 bytes past the polynomial, which the hint bytes cover.
#if VELMO_MLDSA65_AVX2
    if (avx2) {
      if (!avx2::UnpackZ(s.z[i].c, in)) return false;
      continue;
    }
#endif
    SimpleBitUnpack(in, 20, s.z[i]);
    for (int j = 0; j < kN; ++j) {
      s.z[i].c[j] = kGamma1 - s.z[i].c[j];
      if (Abs(s.z[i].c[j]) >= kGamma1 - kBeta) return false;
    }
  }
  if (!HintBitUnpack(in, s.h)) return false;

  uint8_t mu[64];
  MessageRepresentative(std::span<const uint8_t, 64>(pk.tr, 64), msg, mu);
  SampleInBall(s.c, std::span<const uint8_t, kCTildeSize>(cTilde, kCTildeSize));
  Ntt(s.c);
  for (auto& p : s.z) Ntt(p);

  // w'Approx = NTT^-1(A o NTT(z) - NTT(c) o NTT(t1 * 2^d)), one reduction per coefficient.
  for (int i = 0; i < kK; ++i) {
#if VELMO_MLDSA65_AVX2
    if (avx2) {
      const int32_t* ap[kL];
      const int32_t* zp[kL];
      for (int j = 0; j < kL; ++j) {
        ap[j] = pk.aHat[i][j].c;
        zp[j] = s.z[j].c;
      }
      avx2::MatVecRow(s.w[i].c, ap, zp, s.c.c, pk.t1Hat[i].c);
    } else
#endif
    {
      for (int n = 0; n < kN; ++n) {
        int64_t acc = -static_cast<int64_t>(s.c.c[n]) * pk.t1Hat[i].c[n];
        for (int j = 0; j < kL; ++j) acc += static_cast<int64_t>(pk.aHat[i][j].c[n]) * s.z[j].c[n];
        s.w[i].c[n] = MontReduce(acc);
      }
    }
    InvNtt(s.w[i]);
#if VELMO_MLDSA65_AVX2
    if (avx2)
      avx2::UseHint(s.w[i].c, s.h[i].c);
    else
#endif
      for (int n = 0; n < kN; ++n) s.w[i].c[n] = UseHint(Freeze(s.w[i].c[n]), s.h[i].c[n] != 0);
  }

  uint8_t cTilde2[kCTildeSize];
  Commitment(mu, s.w, cTilde2);
  return sodium_memcmp(cTilde, cTilde2, kCTildeSize) == 0;
}

}  // namespace velmo::crypto::mldsa65
