// The AVX2 kernels of ML-DSA-65: eight 32-bit coefficients per vector.
//
// Every kernel performs the same integer operations as its portable counterpart, lane by lane,
// so the results are identical and not merely congruent: a Montgomery product here computes the
// same t = a * b * q^-1 mod 2^32 and the same high half of a * b - t * q.
//
// Only the functions marked VELMO_AVX2 use AVX2 instructions; the rest of the program is built
// for any x86-64, and these are reached only after the processor check.
#include <immintrin.h>
#include <sodium.h>

#include <array>
#include <cstring>

#include "crypto/keccak.h"
#include "crypto/mldsa65_internal.h"

namespace velmo::crypto::mldsa65::internal {

namespace {

#define VELMO_AVX2 __attribute__((target("avx2,popcnt")))
#define VELMO_AVX2_INLINE __attribute__((target("avx2,popcnt"), always_inline)) inline

// --- Tables -----------------------------------------------------------------------------------

struct alignas(32) Vec8 {
  int32_t v[8];
};

// A twiddle vector and its companion z * q^-1 mod 2^32, which gives a Montgomery product's t
// with a single low multiplication.
struct Twiddle {
  Vec8 z, zq;
};

constexpr Twiddle MakeTwiddle(const int32_t (&z)[8]) {
  Twiddle t{};
  for (int i = 0; i < 8; ++i) {
    t.z.v[i] = z[i];
    t.zq.v[i] = static_cast<int32_t>(static_cast<uint32_t>(z[i]) * kQInv);
  }
  return t;
}

constexpr Twiddle Broadcast(int32_t z) {
  int32_t v[8] = {z, z, z, z, z, z, z, z};
  return MakeTwiddle(v);
}

// The three innermost layers work on a transposed group of 64 coefficients: vector c holds
// coefficient c of each of eight consecutive blocks of eight. Lane i of a twiddle vector below
// belongs to block 8 * g + i.
struct InnerTwiddles {
  Twiddle len4[4];        // [g]
  Twiddle len2[4][2];     // [g][pair set: coefficients 0-3, 4-7]
  Twiddle len1[4][4];     // [g][pair: (0,1), (2,3), (4,5), (6,7)]
};

constexpr InnerTwiddles MakeForwardInner() {
  InnerTwiddles t{};
  for (int g = 0; g < 4; ++g) {
    int32_t v[8];
    for (int i = 0; i < 8; ++i) v[i] = kZetas[32 + 8 * g + i];
    t.len4[g] = MakeTwiddle(v);
    for (int p = 0; p < 2; ++p) {
      for (int i = 0; i < 8; ++i) v[i] = kZetas[64 + 2 * (8 * g + i) + p];
      t.len2[g][p] = MakeTwiddle(v);
    }
    for (int p = 0; p < 4; ++p) {
      for (int i = 0; i < 8; ++i) v[i] = kZetas[128 + 4 * (8 * g + i) + p];
      t.len1[g][p] = MakeTwiddle(v);
    }
  }
  return t;
}

constexpr InnerTwiddles MakeInverseInner() {
  InnerTwiddles t{};
  for (int g = 0; g < 4; ++g) {
    int32_t v[8];
    for (int i = 0; i < 8; ++i) v[i] = kZetas[63 - (8 * g + i)];
    t.len4[g] = MakeTwiddle(v);
    for (int p = 0; p < 2; ++p) {
      for (int i = 0; i < 8; ++i) v[i] = kZetas[127 - 2 * (8 * g + i) - p];
      t.len2[g][p] = MakeTwiddle(v);
    }
    for (int p = 0; p < 4; ++p) {
      for (int i = 0; i < 8; ++i) v[i] = kZetas[255 - 4 * (8 * g + i) - p];
      t.len1[g][p] = MakeTwiddle(v);
    }
  }
  return t;
}

// Broadcast twiddles of the outer layers, in the order the portable loops take them.
struct OuterTwiddles {
  Twiddle z[32];
};

constexpr OuterTwiddles MakeOuter() {
  OuterTwiddles t{};
  for (int m = 0; m < 32; ++m) t.z[m] = Broadcast(kZetas[m]);
  return t;
}

constexpr InnerTwiddles kFwdInner = MakeForwardInner();
constexpr InnerTwiddles kInvInner = MakeInverseInner();
constexpr OuterTwiddles kOuter = MakeOuter();
constexpr Twiddle kInvScale = Broadcast(kInvNttScale);
constexpr Twiddle kInvLast = Broadcast(kInvNttLastZeta);

// --- Arithmetic -------------------------------------------------------------------------------

VELMO_AVX2_INLINE __m256i Load(const int32_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
VELMO_AVX2_INLINE void Store(int32_t* p, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}
VELMO_AVX2_INLINE __m256i LoadA(const Vec8& v) {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(v.v));
}

// The odd lanes moved down to the even ones (for the 32 x 32 -> 64-bit multiplies).
VELMO_AVX2_INLINE __m256i Odd(__m256i a) {
  return _mm256_castps_si256(_mm256_movehdup_ps(_mm256_castsi256_ps(a)));
}

// a * z * R^-1 in each lane, as MontMul does it.
VELMO_AVX2_INLINE __m256i MontMul(__m256i a, __m256i z, __m256i zq) {
  const __m256i q = _mm256_set1_epi32(kQ);
  const __m256i t = _mm256_mullo_epi32(a, zq);
  const __m256i pe = _mm256_mul_epi32(a, z);
  const __m256i po = _mm256_mul_epi32(Odd(a), Odd(z));
  const __m256i te = _mm256_mul_epi32(t, q);
  const __m256i to = _mm256_mul_epi32(Odd(t), q);
  const __m256i re = _mm256_sub_epi64(pe, te);
  const __m256i ro = _mm256_sub_epi64(po, to);
  return _mm256_blend_epi32(_mm256_srli_epi64(re, 32), ro, 0xAA);
}

VELMO_AVX2_INLINE __m256i MontMul(__m256i a, const Twiddle& w) {
  return MontMul(a, LoadA(w.z), LoadA(w.zq));
}

// a * b * R^-1 for two variable vectors.
VELMO_AVX2_INLINE __m256i MontMulVar(__m256i a, __m256i b) {
  const __m256i qinv = _mm256_set1_epi32(static_cast<int32_t>(kQInv));
  return MontMul(a, b, _mm256_mullo_epi32(b, qinv));
}

// The forward butterfly: (a, b) -> (a + zb, a - zb).
VELMO_AVX2_INLINE void Fwd(__m256i& a, __m256i& b, const Twiddle& w) {
  const __m256i t = MontMul(b, w);
  b = _mm256_sub_epi32(a, t);
  a = _mm256_add_epi32(a, t);
}

// The inverse butterfly: (a, b) -> (a + b, z(b - a)).
VELMO_AVX2_INLINE void Inv(__m256i& a, __m256i& b, const Twiddle& w) {
  const __m256i t = a;
  a = _mm256_add_epi32(t, b);
  b = MontMul(_mm256_sub_epi32(b, t), w);
}

// 8 x 8 transpose of 32-bit elements; its own inverse.
VELMO_AVX2_INLINE void Transpose(__m256i r[8]) {
  const __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]);
  const __m256i t1 = _mm256_unpackhi_epi32(r[0], r[1]);
  const __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]);
  const __m256i t3 = _mm256_unpackhi_epi32(r[2], r[3]);
  const __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]);
  const __m256i t5 = _mm256_unpackhi_epi32(r[4], r[5]);
  const __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]);
  const __m256i t7 = _mm256_unpackhi_epi32(r[6], r[7]);
  const __m256i u0 = _mm256_unpacklo_epi64(t0, t2);
  const __m256i u1 = _mm256_unpackhi_epi64(t0, t2);
  const __m256i u2 = _mm256_unpacklo_epi64(t1, t3);
  const __m256i u3 = _mm256_unpackhi_epi64(t1, t3);
  const __m256i u4 = _mm256_unpacklo_epi64(t4, t6);
  const __m256i u5 = _mm256_unpackhi_epi64(t4, t6);
  const __m256i u6 = _mm256_unpacklo_epi64(t5, t7);
  const __m256i u7 = _mm256_unpackhi_epi64(t5, t7);
  r[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
  r[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
  r[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
  r[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
  r[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
  r[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
  r[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
  r[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

}  // namespace

// --- NTT --------------------------------------------------------------------------------------

namespace avx2 {

VELMO_AVX2 void Ntt(int32_t* a) {
  // Layers with len = 128 .. 8: butterflies between whole vectors, one twiddle per block.
  int m = 0;
  for (int len = 128; len >= 8; len >>= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const Twiddle& w = kOuter.z[++m];
      for (int j = start; j < start + len; j += 8) {
        __m256i x = Load(a + j), y = Load(a + j + len);
        Fwd(x, y, w);
        Store(a + j, x);
        Store(a + j + len, y);
      }
    }
  }
  // Layers with len = 4, 2, 1 on transposed groups of 64.
  for (int g = 0; g < 4; ++g) {
    __m256i r[8];
    for (int i = 0; i < 8; ++i) r[i] = Load(a + 64 * g + 8 * i);
    Transpose(r);
    for (int c = 0; c < 4; ++c) Fwd(r[c], r[c + 4], kFwdInner.len4[g]);
    Fwd(r[0], r[2], kFwdInner.len2[g][0]);
    Fwd(r[1], r[3], kFwdInner.len2[g][0]);
    Fwd(r[4], r[6], kFwdInner.len2[g][1]);
    Fwd(r[5], r[7], kFwdInner.len2[g][1]);
    for (int p = 0; p < 4; ++p) Fwd(r[2 * p], r[2 * p + 1], kFwdInner.len1[g][p]);
    Transpose(r);
    for (int i = 0; i < 8; ++i) Store(a + 64 * g + 8 * i, r[i]);
  }
}

VELMO_AVX2 void InvNtt(int32_t* a) {
  for (int g = 0; g < 4; ++g) {
    __m256i r[8];
    for (int i = 0; i < 8; ++i) r[i] = Load(a + 64 * g + 8 * i);
    Transpose(r);
    for (int p = 0; p < 4; ++p) Inv(r[2 * p], r[2 * p + 1], kInvInner.len1[g][p]);
    Inv(r[0], r[2], kInvInner.len2[g][0]);
    Inv(r[1], r[3], kInvInner.len2[g][0]);
    Inv(r[4], r[6], kInvInner.len2[g][1]);
    Inv(r[5], r[7], kInvInner.len2[g][1]);
    for (int c = 0; c < 4; ++c) Inv(r[c], r[c + 4], kInvInner.len4[g]);
    Transpose(r);
    for (int i = 0; i < 8; ++i) Store(a + 64 * g + 8 * i, r[i]);
  }
  int m = 32;
  for (int len = 8; len < kN / 2; len <<= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const Twiddle& w = kOuter.z[--m];
      for (int j = start; j < start + len; j += 8) {
        __m256i x = Load(a + j), y = Load(a + j + len);
        Inv(x, y, w);
        Store(a + j, x);
        Store(a + j + len, y);
      }
    }
  }
  for (int j = 0; j < kN / 2; j += 8) {
    const __m256i t = Load(a + j), u = Load(a + j + kN / 2);
    Store(a + j, MontMul(_mm256_add_epi32(t, u), kInvScale));
    Store(a + j + kN / 2, MontMul(_mm256_sub_epi32(u, t), kInvLast));
  }
}

VELMO_AVX2 void PointwiseMul(int32_t* out, const int32_t* a, const int32_t* b) {
  for (int j = 0; j < kN; j += 8) Store(out + j, MontMulVar(Load(a + j), Load(b + j)));
}

VELMO_AVX2 void MatVecRow(int32_t* out, const int32_t* const a[kL], const int32_t* const v[kL],
                          const int32_t* c, const int32_t* t) {
  const __m256i q = _mm256_set1_epi32(kQ);
  const __m256i qinv = _mm256_set1_epi32(static_cast<int32_t>(kQInv));
  for (int n = 0; n < kN; n += 8) {
    __m256i even = _mm256_setzero_si256(), odd = _mm256_setzero_si256();
    if (c != nullptr) {
      const __m256i x = Load(c + n), y = Load(t + n);
      even = _mm256_sub_epi64(even, _mm256_mul_epi32(x, y));
      odd = _mm256_sub_epi64(odd, _mm256_mul_epi32(Odd(x), Odd(y)));
    }
    for (int j = 0; j < kL; ++j) {
      const __m256i x = Load(a[j] + n), y = Load(v[j] + n);
      even = _mm256_add_epi64(even, _mm256_mul_epi32(x, y));
      odd = _mm256_add_epi64(odd, _mm256_mul_epi32(Odd(x), Odd(y)));
    }
    // MontReduce of each 64-bit sum: t from its low half, then the high half of sum - t * q.
    const __m256i te = _mm256_mul_epu32(even, qinv);
    const __m256i to = _mm256_mul_epu32(odd, qinv);
    const __m256i re = _mm256_sub_epi64(even, _mm256_mul_epi32(te, q));
    const __m256i ro = _mm256_sub_epi64(odd, _mm256_mul_epi32(to, q));
    Store(out + n, _mm256_blend_epi32(_mm256_srli_epi64(re, 32), ro, 0xAA));
  }
}

}  // namespace avx2

// --- Sampling ---------------------------------------------------------------------------------

namespace {

// For each 8-bit mask, the positions of its set bits in increasing order, one per byte: the
// permutation that packs the accepted lanes to the front.
constexpr std::array<uint64_t, 256> MakeCompactTable() {
  std::array<uint64_t, 256> t{};
  for (int m = 0; m < 256; ++m) {
    int n = 0;
    for (int i = 0; i < 8; ++i)
      if (m & (1 << i)) t[m] |= uint64_t(i) << (8 * n++);
  }
  return t;
}
constexpr std::array<uint64_t, 256> kCompact = MakeCompactTable();

constexpr size_t kRate128 = keccak::kShake128Rate;
constexpr size_t kRate256 = keccak::kShake256Rate;
// Slack after each squeeze buffer for the 32-byte loads that read past the last candidate.
constexpr size_t kSlack = 32;

// Appends to out[j..kN) the 23-bit candidates of buf[0..len) below q, in stream order; gives the
// new count. Only for public streams: the accepted pattern picks a table entry.
VELMO_AVX2 uint32_t RejUniform(int32_t* out, uint32_t j, const uint8_t* buf, size_t len) {
  const __m256i pick = _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1,
                                        4, 5, 6, -1, 7, 8, 9, -1, 10, 11, 12, -1, 13, 14, 15, -1);
  const __m256i mask23 = _mm256_set1_epi32(0x7FFFFF);
  const __m256i q = _mm256_set1_epi32(kQ);
  size_t pos = 0;
  while (j + 8 <= kN && pos + 24 <= len) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(buf + pos));
    v = _mm256_permute4x64_epi64(v, 0x94);  // qwords 0, 1, 1, 2: bytes 0-15 and 8-23
    v = _mm256_and_si256(_mm256_shuffle_epi8(v, pick), mask23);
    const __m256i ok = _mm256_cmpgt_epi32(q, v);
    const unsigned m = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(ok)));
    const __m256i idx = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(kCompact[m])));
    Store(out + j, _mm256_permutevar8x32_epi32(v, idx));
    j += static_cast<uint32_t>(__builtin_popcount(m));
    pos += 24;
  }
  while (j < kN && pos + 3 <= len) {
    const int32_t v = buf[pos] | (buf[pos + 1] << 8) | ((buf[pos + 2] & 0x7F) << 16);
    pos += 3;
    if (v < kQ) out[j++] = v;
  }
  return j;
}

// The 20-bit fields of 8 coefficients from 20 bytes at p (26 bytes readable).
VELMO_AVX2_INLINE __m256i Unpack20(const uint8_t* p) {
  const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 10));
  const __m256i pick = _mm256_setr_epi8(0, 1, 2, -1, 2, 3, 4, -1, 5, 6, 7, -1, 7, 8, 9, -1,
                                        0, 1, 2, -1, 2, 3, 4, -1, 5, 6, 7, -1, 7, 8, 9, -1);
  const __m256i shift = _mm256_setr_epi32(0, 4, 0, 4, 0, 4, 0, 4);
  __m256i v = _mm256_shuffle_epi8(_mm256_set_m128i(hi, lo), pick);
  v = _mm256_srlv_epi32(v, shift);
  return _mm256_and_si256(v, _mm256_set1_epi32(0xFFFFF));
}

}  // namespace

namespace avx2 {

VELMO_AVX2 void RejNttPoly4(int32_t* const out[4], const uint8_t rho[32], const uint8_t idx[4][2]) {
  uint8_t in[4][34];
  const uint8_t* inPtr[4];
  alignas(32) uint8_t buf[4][5 * kRate128 + kSlack];
  uint8_t* bufPtr[4];
  for (int k = 0; k < 4; ++k) {
    std::memcpy(in[k], rho, 32);
    in[k][32] = idx[k][0];
    in[k][33] = idx[k][1];
    inPtr[k] = in[k];
    bufPtr[k] = buf[k];
  }
  keccak::State4x st;
  keccak::Xof4xAbsorbOnce(st, kRate128, inPtr, 34);
  // Five blocks usually suffice (280 candidates for 256 slots).
  keccak::Xof4xSqueezeBlocks(st, kRate128, bufPtr, 5);
  uint32_t j[4];
  for (int k = 0; k < 4; ++k) j[k] = RejUniform(out[k], 0, buf[k], 5 * kRate128);
  while (j[0] < kN || j[1] < kN || j[2] < kN || j[3] < kN) {
    keccak::Xof4xSqueezeBlocks(st, kRate128, bufPtr, 1);
    for (int k = 0; k < 4; ++k) j[k] = RejUniform(out[k], j[k], buf[k], kRate128);
  }
}

VELMO_AVX2 void RejBoundedPoly4(int32_t* const out[4], const uint8_t rhoPrime[64],
                                const uint16_t index[4]) {
  uint8_t in[4][66];
  const uint8_t* inPtr[4];
  uint8_t buf[4][2 * kRate256];
  uint8_t* bufPtr[4];
  int32_t tmp[4][kN + 1];
  for (int k = 0; k < 4; ++k) {
    std::memcpy(in[k], rhoPrime, 64);
    in[k][64] = static_cast<uint8_t>(index[k] & 0xFF);
    in[k][65] = static_cast<uint8_t>(index[k] >> 8);
    inPtr[k] = in[k];
    bufPtr[k] = buf[k];
  }
  keccak::State4x st;
  keccak::Xof4xAbsorbOnce(st, kRate256, inPtr, 66);
  keccak::Xof4xSqueezeBlocks(st, kRate256, bufPtr, 2);
  uint32_t j[4];
  for (int k = 0; k < 4; ++k) j[k] = RejBoundedFill(tmp[k], 0, buf[k], 2 * kRate256);
  while (j[0] < kN || j[1] < kN || j[2] < kN || j[3] < kN) {
    keccak::Xof4xSqueezeBlocks(st, kRate256, bufPtr, 1);
    for (int k = 0; k < 4; ++k) j[k] = RejBoundedFill(tmp[k], j[k], buf[k], kRate256);
  }
  for (int k = 0; k < 4; ++k)
    if (out[k] != nullptr) std::memcpy(out[k], tmp[k], kN * sizeof(int32_t));
  sodium_memzero(in, sizeof(in));
  sodium_memzero(buf, sizeof(buf));
  sodium_memzero(tmp, sizeof(tmp));
  keccak::Wipe4x(st);
}

VELMO_AVX2 void ExpandMask4(int32_t* const out[4], const uint8_t rhoPrime[64],
                            const uint16_t index[4]) {
  uint8_t in[4][66];
  const uint8_t* inPtr[4];
  alignas(32) uint8_t buf[4][5 * kRate256];  // 680 bytes: 640 used, the rest covers the loads
  uint8_t* bufPtr[4];
  for (int k = 0; k < 4; ++k) {
    std::memcpy(in[k], rhoPrime, 64);
    in[k][64] = static_cast<uint8_t>(index[k] & 0xFF);
    in[k][65] = static_cast<uint8_t>(index[k] >> 8);
    inPtr[k] = in[k];
    bufPtr[k] = buf[k];
  }
  keccak::State4x st;
  keccak::Xof4xAbsorbOnce(st, kRate256, inPtr, 66);
  keccak::Xof4xSqueezeBlocks(st, kRate256, bufPtr, 5);
  const __m256i g1 = _mm256_set1_epi32(kGamma1);
  for (int k = 0; k < 4; ++k) {
    if (out[k] == nullptr) continue;
    for (int n = 0; n < kN; n += 8) Store(out[k] + n, _mm256_sub_epi32(g1, Unpack20(buf[k] + n / 8 * 20)));
  }
  sodium_memzero(in, sizeof(in));
  sodium_memzero(buf, sizeof(buf));
  keccak::Wipe4x(st);
}

}  // namespace avx2
}  // namespace velmo::crypto::mldsa65::internal
