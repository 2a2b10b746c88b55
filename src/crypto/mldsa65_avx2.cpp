// The AVX2 kernels of ML-DSA-65: eight 32-bit coefficients per vector.
//
// Every kernel performs the same integer operations as its portable counterpart, lane by lane,
// so the results are identical and not merely congruent: a Montgomery product here computes the
// same t = a * b * q^-1 mod 2^32 and the same high half of a * b - t * q.
//
// Only the functions marked VELMO_AVX2 use AVX2 instructions; the rest of the program is built
// for any x86-64, and these are reached only after the processor check. On other processors
// only BurnStack at the end is compiled.
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "base/ct.h"
#include "crypto/keccak.h"
#include "crypto/mldsa65.h"
#include "crypto/mldsa65_internal.h"

#if VELMO_MLDSA65_AVX2
#include <immintrin.h>
#endif

namespace velmo::crypto::mldsa65::internal {

#if VELMO_MLDSA65_AVX2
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

// a * z * R^-1 in each lane, as MontMul does it. t = a * z * q^-1 mod 2^32 is taken from the
// low half of a 32 x 32 -> 64-bit product (vpmuldq reads only the low half of each 64-bit lane),
// not from vpmullo: that instruction is two micro-ops with twice the latency on most cores, and
// it would leave t in all eight lanes, needing a move of its odd lanes besides.
VELMO_AVX2_INLINE __m256i MontMul(__m256i a, __m256i z, __m256i zq) {
  const __m256i q = _mm256_set1_epi32(kQ);
  const __m256i ao = Odd(a);
  const __m256i te = _mm256_mul_epi32(_mm256_mul_epi32(a, zq), q);
  const __m256i to = _mm256_mul_epi32(_mm256_mul_epi32(ao, Odd(zq)), q);
  const __m256i pe = _mm256_mul_epi32(a, z);
  const __m256i po = _mm256_mul_epi32(ao, Odd(z));
  const __m256i re = _mm256_sub_epi64(pe, te);
  const __m256i ro = _mm256_sub_epi64(po, to);
  return _mm256_blend_epi32(_mm256_srli_epi64(re, 32), ro, 0xAA);
}

VELMO_AVX2_INLINE __m256i MontMul(__m256i a, const Twiddle& w) {
  return MontMul(a, LoadA(w.z), LoadA(w.zq));
}

// MontMul by a twiddle whose eight lanes are equal (a Broadcast one), whose odd lanes then need
// no move.
VELMO_AVX2_INLINE __m256i MontMulB(__m256i a, const Twiddle& w) {
  const __m256i q = _mm256_set1_epi32(kQ);
  const __m256i z = LoadA(w.z), zq = LoadA(w.zq);
  const __m256i ao = Odd(a);
  const __m256i te = _mm256_mul_epi32(_mm256_mul_epi32(a, zq), q);
  const __m256i to = _mm256_mul_epi32(_mm256_mul_epi32(ao, zq), q);
  const __m256i pe = _mm256_mul_epi32(a, z);
  const __m256i po = _mm256_mul_epi32(ao, z);
  const __m256i re = _mm256_sub_epi64(pe, te);
  const __m256i ro = _mm256_sub_epi64(po, to);
  return _mm256_blend_epi32(_mm256_srli_epi64(re, 32), ro, 0xAA);
}

// a * b * R^-1 for two variable vectors: the products first, then t from their low halves.
VELMO_AVX2_INLINE __m256i MontMulVar(__m256i a, __m256i b) {
  const __m256i q = _mm256_set1_epi32(kQ);
  const __m256i qinv = _mm256_set1_epi32(static_cast<int32_t>(kQInv));
  const __m256i pe = _mm256_mul_epi32(a, b);
  const __m256i po = _mm256_mul_epi32(Odd(a), Odd(b));
  const __m256i re = _mm256_sub_epi64(pe, _mm256_mul_epi32(_mm256_mul_epu32(pe, qinv), q));
  const __m256i ro = _mm256_sub_epi64(po, _mm256_mul_epi32(_mm256_mul_epu32(po, qinv), q));
  return _mm256_blend_epi32(_mm256_srli_epi64(re, 32), ro, 0xAA);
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

// The two butterflies with a Broadcast twiddle.
VELMO_AVX2_INLINE void FwdB(__m256i& a, __m256i& b, const Twiddle& w) {
  const __m256i t = MontMulB(b, w);
  b = _mm256_sub_epi32(a, t);
  a = _mm256_add_epi32(a, t);
}
VELMO_AVX2_INLINE void InvB(__m256i& a, __m256i& b, const Twiddle& w) {
  const __m256i t = a;
  a = _mm256_add_epi32(t, b);
  b = MontMulB(_mm256_sub_epi32(b, t), w);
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

// The layers run in two passes over memory. The first takes the three outer layers (len 128,
// 64, 32) on eight vectors 32 coefficients apart; the second takes the other five on each group
// of 64 coefficients, the innermost three after a transpose. Each butterfly is the portable
// one, with the same twiddle, so the result is identical.
VELMO_AVX2 void Ntt(int32_t* a) {
  const Twiddle* z = kOuter.z;
  for (int j = 0; j < 32; j += 8) {
    __m256i r[8];
    for (int k = 0; k < 8; ++k) r[k] = Load(a + j + 32 * k);
    for (int k = 0; k < 4; ++k) FwdB(r[k], r[k + 4], z[1]);
    FwdB(r[0], r[2], z[2]);
    FwdB(r[1], r[3], z[2]);
    FwdB(r[4], r[6], z[3]);
    FwdB(r[5], r[7], z[3]);
    for (int p = 0; p < 4; ++p) FwdB(r[2 * p], r[2 * p + 1], z[4 + p]);
    for (int k = 0; k < 8; ++k) Store(a + j + 32 * k, r[k]);
  }
  for (int g = 0; g < 4; ++g) {
    __m256i r[8];
    for (int i = 0; i < 8; ++i) r[i] = Load(a + 64 * g + 8 * i);
    FwdB(r[0], r[2], z[8 + 2 * g]);
    FwdB(r[1], r[3], z[8 + 2 * g]);
    FwdB(r[4], r[6], z[9 + 2 * g]);
    FwdB(r[5], r[7], z[9 + 2 * g]);
    for (int p = 0; p < 4; ++p) FwdB(r[2 * p], r[2 * p + 1], z[16 + 4 * g + p]);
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

// The portable order reversed: groups of 64 first (len 1 .. 16), then the outer three layers,
// the last with the final scaling.
VELMO_AVX2 void InvNtt(int32_t* a) {
  const Twiddle* z = kOuter.z;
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
    for (int p = 0; p < 4; ++p) InvB(r[2 * p], r[2 * p + 1], z[31 - 4 * g - p]);
    InvB(r[0], r[2], z[15 - 2 * g]);
    InvB(r[1], r[3], z[15 - 2 * g]);
    InvB(r[4], r[6], z[14 - 2 * g]);
    InvB(r[5], r[7], z[14 - 2 * g]);
    for (int i = 0; i < 8; ++i) Store(a + 64 * g + 8 * i, r[i]);
  }
  for (int j = 0; j < 32; j += 8) {
    __m256i r[8];
    for (int k = 0; k < 8; ++k) r[k] = Load(a + j + 32 * k);
    for (int p = 0; p < 4; ++p) InvB(r[2 * p], r[2 * p + 1], z[7 - p]);
    InvB(r[0], r[2], z[3]);
    InvB(r[1], r[3], z[3]);
    InvB(r[4], r[6], z[2]);
    InvB(r[5], r[7], z[2]);
    for (int k = 0; k < 4; ++k) {
      const __m256i t = r[k], u = r[k + 4];
      r[k] = MontMulB(_mm256_add_epi32(t, u), kInvScale);
      r[k + 4] = MontMulB(_mm256_sub_epi32(u, t), kInvLast);
    }
    for (int k = 0; k < 8; ++k) Store(a + j + 32 * k, r[k]);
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
// new count. Only for public streams (the matrix's, from rho): the accepted pattern picks a
// table entry.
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

VELMO_AVX2 void ExpandAWithHash(int32_t* const a[kK * kL], const uint8_t rho[32],
                                const uint8_t* msg, size_t len, uint8_t* out, size_t outLen) {
  // Each lane runs one job at a time: the hash first on the last lane, the matrix entries in
  // order on the others; a lane whose job ends takes the next entry.
  constexpr int kEntries = kK * kL;
  constexpr int kHashJob = -1, kIdle = -2;
  keccak::State4x st;
  std::memset(&st, 0, sizeof(st));
  int job[4];
  uint32_t filled[4] = {0, 0, 0, 0};
  // The hash absorbs len / rate whole blocks, then one padded block with the rest.
  const size_t hashBlocks = len / kRate256 + 1;
  size_t hashBlock = 0;
  int next = 0;
  alignas(32) uint8_t block[kRate128 + kSlack] = {};

  // XORs bytes [0, n) of block into lane k's first n bytes (n a multiple of 8, within rate).
  auto xorLane = [&](int k, const uint8_t* bytes, size_t n) {
    for (size_t i = 0; i < n / 8; ++i) {
      uint64_t v;
      std::memcpy(&v, bytes + 8 * i, 8);
      st.s[i][k] ^= v;
    }
  };
  // Block number hashBlock of the message into the hash lane.
  auto absorbHash = [&](int k) {
    const size_t from = hashBlock * kRate256;
    const size_t take = std::min(len - from, kRate256);
    std::memset(block, 0, kRate256);
    if (take != 0) std::memcpy(block, msg + from, take);
    if (hashBlock + 1 == hashBlocks) {
      block[take] ^= 0x1F;
      block[kRate256 - 1] ^= 0x80;
    }
    xorLane(k, block, kRate256);
  };
  auto startEntry = [&](int k) {
    if (next == kEntries) {
      job[k] = kIdle;
      return;
    }
    job[k] = next++;
    filled[k] = 0;
    for (int i = 0; i < 25; ++i) st.s[i][k] = 0;
    std::memset(block, 0, kRate128);
    std::memcpy(block, rho, 32);
    block[32] = static_cast<uint8_t>(job[k] % kL);
    block[33] = static_cast<uint8_t>(job[k] / kL);
    block[34] = 0x1F;
    block[kRate128 - 1] ^= 0x80;
    xorLane(k, block, kRate128);
  };

  for (int k = 0; k < 3; ++k) startEntry(k);
  job[3] = kHashJob;
  absorbHash(3);
  while (job[0] != kIdle || job[1] != kIdle || job[2] != kIdle || job[3] != kIdle) {
    keccak::Permute4x(st, keccak::Frame::kLeave);  // public states
    for (int k = 0; k < 4; ++k) {
      if (job[k] == kIdle) continue;
      if (job[k] == kHashJob) {
        if (hashBlock + 1 == hashBlocks) {
          for (size_t i = 0; i < outLen; ++i)
            out[i] = static_cast<uint8_t>(st.s[i / 8][k] >> (8 * (i % 8)));
          startEntry(k);
        } else {
          ++hashBlock;
          absorbHash(k);
        }
        continue;
      }
      for (size_t i = 0; i < kRate128 / 8; ++i) std::memcpy(block + 8 * i, &st.s[i][k], 8);
      filled[k] = RejUniform(a[job[k]], filled[k], block, kRate128);
      if (filled[k] == kN) startEntry(k);
    }
  }
}

VELMO_AVX2 void KeyGenSample(int32_t* const a[kK * kL], const uint8_t rho[32],
                             int32_t* const s[kL + kK], const uint8_t rhoPrime[64],
                             const uint8_t* pk, uint8_t tr[64],
                             void (*rowReady)(void* ctx, int row), void* ctx) {
  constexpr int kSecrets = kL + kK, kEntries = kK * kL;
  constexpr size_t kPkSize = kPublicKeySize;
  constexpr size_t kHashBlocks = kPkSize / kRate256 + 1;  // the last one padded
  enum Kind { kIdle, kSecret, kEntry, kHash };
  struct Lane {
    Kind kind = kIdle;
    int index = 0;
    uint32_t filled = 0;
  };
  Lane lane[4];
  keccak::State4x st;
  // Each lane's output block after a permutation (the first rate bytes of its state).
  alignas(32) uint8_t buf[4][kRate128 + kSlack] = {};
  uint8_t* bufPtr[4] = {buf[0], buf[1], buf[2], buf[3]};
  int32_t tmp[4][kN + 8];  // each secret lane's samples, eight slots of slack
  int nextSecret = 0, nextEntry = 0, secretsDone = 0, rowsDone = 0;
  uint8_t entryDone[kEntries] = {};
  // The hash: the next block to absorb, and its state while it holds no lane.
  size_t hashBlock = 0;
  bool hashInLane = false, hashDone = false;
  std::array<uint64_t, 25> hashState{};
  size_t written = 32;  // bytes of pk written so far

  auto hashReady = [&] { return std::min(kPkSize, (hashBlock + 1) * kRate256) <= written; };
  // Lane word i of hash block hashBlock, padding included.
  auto hashWord = [&](size_t i) {
    const size_t from = hashBlock * kRate256 + 8 * i;
    uint64_t v = 0;
    if (from + 8 <= kPkSize) {
      std::memcpy(&v, pk + from, 8);
    } else {
      for (size_t b = 0; b < 8; ++b) {
        const size_t at = from + b;
        uint8_t byte = at < kPkSize ? pk[at] : 0;
        if (at == kPkSize) byte = 0x1F;
        v |= uint64_t{byte} << (8 * b);
      }
    }
    if (hashBlock + 1 == kHashBlocks && i == kRate256 / 8 - 1) v ^= uint64_t{0x80} << 56;
    return v;
  };
  // A fresh sponge in lane k with the one-block input in[0..len) padded at the given rate.
  auto startSponge = [&](int k, const uint8_t* in, size_t len, size_t rate) {
    const size_t whole = len / 8, tail = len % 8;
    for (size_t i = 0; i < whole; ++i) std::memcpy(&st.s[i][k], in + 8 * i, 8);
    uint64_t v = uint64_t{0x1F} << (8 * tail);
    for (size_t b = 0; b < tail; ++b) v |= uint64_t{in[8 * whole + b]} << (8 * b);
    st.s[whole][k] = v;
    for (size_t i = whole + 1; i < 25; ++i) st.s[i][k] = 0;
    st.s[rate / 8 - 1][k] ^= uint64_t{0x80} << 56;
  };
  auto start = [&](int k) {
    Lane& l = lane[k];
    l.filled = 0;
    if (!hashDone && !hashInLane && hashReady()) {
      for (size_t i = 0; i < 25; ++i)
        st.s[i][k] = hashState[i] ^ (i < kRate256 / 8 ? hashWord(i) : 0);
      l.kind = kHash;
      hashInLane = true;
    } else if (nextSecret < kSecrets) {
      uint8_t in[66];
      std::memcpy(in, rhoPrime, 64);
      in[64] = static_cast<uint8_t>(nextSecret);
      in[65] = 0;
      startSponge(k, in, sizeof(in), kRate256);
      sodium_memzero(in, sizeof(in));
      l.kind = kSecret;
      l.index = nextSecret++;
    } else if (nextEntry < kEntries) {
      uint8_t in[34];
      std::memcpy(in, rho, 32);
      in[32] = static_cast<uint8_t>(nextEntry % kL);
      in[33] = static_cast<uint8_t>(nextEntry / kL);
      startSponge(k, in, sizeof(in), kRate128);
      l.kind = kEntry;
      l.index = nextEntry++;
    } else {
      l.kind = kIdle;
    }
  };

  for (int k = 0; k < 4; ++k) start(k);
  for (;;) {
    bool others = false;
    for (const Lane& l : lane) others |= l.kind == kSecret || l.kind == kEntry;
    if (!others) break;  // what is left of the hash is cheaper on the scalar permutation
    // The permutation, and each lane's first 168 bytes (a SHAKE256 lane uses 136 of them).
    // KeyGen clears the stack when it ends (BurnStack).
    keccak::Xof4xSqueezeBlocks(st, kRate128, bufPtr, 1, keccak::Frame::kLeave);
    bool freed[4] = {};
    for (int k = 0; k < 4; ++k) {
      Lane& l = lane[k];
      if (l.kind == kSecret) {
        l.filled = RejEta(tmp[k], l.filled, buf[k], kRate256);
        if (l.filled < kN) continue;
        // A vector copy: for 1 KB the compiler's memcpy is a rep movs with a slow start.
        for (int c = 0; c < kN; c += 8) Store(s[l.index] + c, Load(tmp[k] + c));
        ++secretsDone;
        freed[k] = true;
      } else if (l.kind == kEntry) {
        l.filled = RejUniform(a[l.index], l.filled, buf[k], kRate128);
        if (l.filled < kN) continue;
        entryDone[l.index] = 1;
        freed[k] = true;
      } else if (l.kind == kHash) {
        if (hashBlock + 1 == kHashBlocks) {
          for (size_t i = 0; i < 64; ++i) tr[i] = static_cast<uint8_t>(st.s[i / 8][k] >> (8 * (i % 8)));
          hashDone = true;
          hashInLane = false;
          freed[k] = true;
          continue;
        }
        ++hashBlock;
        if (hashReady()) {
          for (size_t i = 0; i < kRate256 / 8; ++i) st.s[i][k] ^= hashWord(i);
          continue;
        }
        for (size_t i = 0; i < 25; ++i) hashState[i] = st.s[i][k];
        hashInLane = false;
        freed[k] = true;
      }
    }
    while (rowsDone < kK && secretsDone == kSecrets) {
      bool complete = true;
      for (int e = rowsDone * kL; e < (rowsDone + 1) * kL; ++e) complete &= entryDone[e] != 0;
      if (!complete) break;
      rowReady(ctx, rowsDone++);
      written = 32 + 320 * static_cast<size_t>(rowsDone);
    }
    for (int k = 0; k < 4; ++k)
      if (freed[k]) start(k);
  }
  // Every row is written by now; the hash's remaining blocks run on their own, from the state
  // with block hashBlock absorbed.
  if (hashInLane) {
    for (int k = 0; k < 4; ++k)
      if (lane[k].kind == kHash)
        for (size_t i = 0; i < 25; ++i) hashState[i] = st.s[i][k];
  } else if (!hashDone) {
    for (size_t i = 0; i < kRate256 / 8; ++i) hashState[i] ^= hashWord(i);
  }
  if (!hashDone) {
    for (;;) {
      keccak::Permute(hashState);
      if (hashBlock + 1 == kHashBlocks) break;
      ++hashBlock;
      for (size_t i = 0; i < kRate256 / 8; ++i) hashState[i] ^= hashWord(i);
    }
    for (size_t i = 0; i < 64; ++i) tr[i] = static_cast<uint8_t>(hashState[i / 8] >> (8 * (i % 8)));
  }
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
  // Signing clears the stack when it ends (BurnStack).
  keccak::Xof4xSqueezeBlocks(st, kRate256, bufPtr, 5, keccak::Frame::kLeave);
  const __m256i g1 = _mm256_set1_epi32(kGamma1);
  for (int k = 0; k < 4; ++k) {
    if (out[k] == nullptr) continue;
    for (int n = 0; n < kN; n += 8) Store(out[k] + n, _mm256_sub_epi32(g1, Unpack20(buf[k] + n / 8 * 20)));
  }
  sodium_memzero(in, sizeof(in));
  sodium_memzero(buf, sizeof(buf));
  keccak::Wipe4x(st);
}

// --- Rounding, hints and norms -----------------------------------------------------------------

}  // namespace avx2

namespace {

VELMO_AVX2_INLINE __m256i Set1(int32_t v) { return _mm256_set1_epi32(v); }

// For |a| < 2q: the representative in [0, q).
VELMO_AVX2_INLINE __m256i Freeze(__m256i a) {
  const __m256i q = Set1(kQ);
  a = _mm256_add_epi32(a, _mm256_and_si256(_mm256_srai_epi32(a, 31), q));
  a = _mm256_sub_epi32(a, q);
  return _mm256_add_epi32(a, _mm256_and_si256(_mm256_srai_epi32(a, 31), q));
}

// For |a| < q: the representative in (-(q-1)/2, (q-1)/2].
VELMO_AVX2_INLINE __m256i Center(__m256i a) {
  const __m256i q = Set1(kQ);
  a = _mm256_add_epi32(a, _mm256_and_si256(_mm256_srai_epi32(a, 31), q));
  const __m256i over = _mm256_srai_epi32(_mm256_sub_epi32(Set1((kQ - 1) / 2), a), 31);
  return _mm256_sub_epi32(a, _mm256_and_si256(over, q));
}

// All ones in lanes where |a| >= bound.
VELMO_AVX2_INLINE __m256i AtLeast(__m256i a, int32_t bound) {
  return _mm256_cmpgt_epi32(_mm256_abs_epi32(a), Set1(bound - 1));
}

// Decompose of r in [0, q), exactly as the scalar one: t = floor((r + gamma2 - 1) / (2 gamma2))
// by the 64-bit multiply and shift, then the wrap of the top interval.
VELMO_AVX2_INLINE void Decompose(__m256i r, __m256i& r1, __m256i& r0) {
  const __m256i magic = _mm256_set1_epi64x(static_cast<long long>(kDivMagic));
  const __m256i n = _mm256_add_epi32(r, Set1(kGamma2 - 1));
  const __m256i te = _mm256_srli_epi64(_mm256_mul_epu32(n, magic), 48);
  const __m256i to = _mm256_srli_epi64(_mm256_mul_epu32(Odd(n), magic), 48);
  const __m256i t = _mm256_blend_epi32(te, _mm256_slli_epi64(to, 32), 0xAA);
  r0 = _mm256_sub_epi32(r, _mm256_mullo_epi32(t, Set1(2 * kGamma2)));
  const __m256i wrap = _mm256_cmpeq_epi32(t, Set1((kQ - 1) / (2 * kGamma2)));
  r1 = _mm256_andnot_si256(wrap, t);
  r0 = _mm256_add_epi32(r0, wrap);  // minus one where it wraps
}

VELMO_AVX2_INLINE __m256i HighBits(__m256i r) {
  __m256i r1, r0;
  Decompose(r, r1, r0);
  return r1;
}

VELMO_AVX2_INLINE uint32_t AnySet(__m256i m) {
  return _mm256_testz_si256(m, m) ? 0u : 1u;
}

}  // namespace

namespace avx2 {

VELMO_AVX2 void BallSwap(int32_t* c, int i, uint32_t j, int32_t sign) {
  const __m256i jv = Set1(static_cast<int32_t>(j));
  const __m256i step = Set1(8);
  const int end = (i + 8) & ~7;  // the vectors up to and including slot i
  __m256i idx = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  __m256i acc = _mm256_setzero_si256();
  for (int m = 0; m < end; m += 8, idx = _mm256_add_epi32(idx, step))
    acc = _mm256_or_si256(acc, _mm256_and_si256(Load(c + m), _mm256_cmpeq_epi32(idx, jv)));
  __m128i x = _mm_or_si128(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
  x = _mm_or_si128(x, _mm_shuffle_epi32(x, 0x4E));
  x = _mm_or_si128(x, _mm_shuffle_epi32(x, 0xB1));
  c[i] = _mm_cvtsi128_si32(x);
  const __m256i sv = Set1(sign);
  idx = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  for (int m = 0; m < end; m += 8, idx = _mm256_add_epi32(idx, step))
    Store(c + m, _mm256_blendv_epi8(Load(c + m), sv, _mm256_cmpeq_epi32(idx, jv)));
}

VELMO_AVX2 void FreezeHighBits(int32_t* w, int32_t* w1) {
  for (int n = 0; n < kN; n += 8) {
    const __m256i v = Freeze(Load(w + n));
    Store(w + n, v);
    Store(w1 + n, HighBits(v));
  }
}

VELMO_AVX2 uint32_t AddCenterCheck(int32_t* z, const int32_t* y, const int32_t* prod) {
  __m256i bad = _mm256_setzero_si256();
  for (int n = 0; n < kN; n += 8) {
    const __m256i v = _mm256_add_epi32(Load(y + n), Center(Load(prod + n)));
    Store(z + n, v);
    bad = _mm256_or_si256(bad, AtLeast(v, kGamma1 - kBeta));
  }
  return AnySet(bad);
}

VELMO_AVX2 uint32_t SubLowCheck(int32_t* out, const int32_t* w, const int32_t* prod) {
  __m256i bad = _mm256_setzero_si256();
  for (int n = 0; n < kN; n += 8) {
    const __m256i v = Freeze(_mm256_sub_epi32(Load(w + n), Load(prod + n)));
    __m256i r1, r0;
    Decompose(v, r1, r0);
    Store(out + n, v);
    bad = _mm256_or_si256(bad, AtLeast(r0, kGamma2 - kBeta));
  }
  return AnySet(bad);
}

VELMO_AVX2 uint32_t MakeHint(int32_t* h, const int32_t* v, const int32_t* ct0, int32_t* ones) {
  __m256i bad = _mm256_setzero_si256();
  __m256i count = _mm256_setzero_si256();
  const __m256i fifteen = Set1(15);
  for (int n = 0; n < kN; n += 8) {
    const __m256i c = Center(Load(ct0 + n));
    bad = _mm256_or_si256(bad, AtLeast(c, kGamma2));
    const __m256i x = Load(v + n);
    const __m256i diff = _mm256_xor_si256(HighBits(Freeze(_mm256_add_epi32(x, c))), HighBits(x));
    const __m256i bit = _mm256_srli_epi32(_mm256_add_epi32(diff, fifteen), 4);
    Store(h + n, bit);
    count = _mm256_add_epi32(count, bit);
  }
  __m128i x = _mm_add_epi32(_mm256_castsi256_si128(count), _mm256_extracti128_si256(count, 1));
  x = _mm_add_epi32(x, _mm_shuffle_epi32(x, 0x4E));
  x = _mm_add_epi32(x, _mm_shuffle_epi32(x, 0xB1));
  *ones += _mm_cvtsi128_si32(x);
  return AnySet(bad);
}

VELMO_AVX2 void UseHint(int32_t* w, const int32_t* h) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i one = Set1(1);
  for (int n = 0; n < kN; n += 8) {
    __m256i r1, r0;
    Decompose(Freeze(Load(w + n)), r1, r0);
    // +1 where r0 > 0, else -1; applied only where the hint is set.
    const __m256i up = _mm256_cmpgt_epi32(r0, zero);
    const __m256i delta = _mm256_or_si256(_mm256_and_si256(up, one), _mm256_andnot_si256(up, Set1(-1)));
    const __m256i hint = _mm256_cmpgt_epi32(Load(h + n), zero);
    const __m256i moved = _mm256_and_si256(_mm256_add_epi32(r1, delta), Set1(15));
    Store(w + n, _mm256_blendv_epi8(r1, moved, hint));
  }
}

VELMO_AVX2 bool UnpackZ(int32_t* z, const uint8_t* in) {
  const __m256i g1 = Set1(kGamma1);
  __m256i bad = _mm256_setzero_si256();
  for (int n = 0; n < kN; n += 8) {
    const __m256i v = _mm256_sub_epi32(g1, Unpack20(in + n / 8 * 20));
    Store(z + n, v);
    bad = _mm256_or_si256(bad, AtLeast(v, kGamma1 - kBeta));
  }
  return !AnySet(bad);
}

VELMO_AVX2 void Power2Round(int32_t* t, const int32_t* s2, int32_t* t1, int32_t* t0) {
  const __m256i half = Set1((1 << (kD - 1)) - 1);
  for (int n = 0; n < kN; n += 8) {
    const __m256i r = Freeze(_mm256_add_epi32(Load(t + n), Load(s2 + n)));
    const __m256i r1 = _mm256_srai_epi32(_mm256_add_epi32(r, half), kD);
    Store(t + n, r);
    Store(t1 + n, r1);
    Store(t0 + n, _mm256_sub_epi32(r, _mm256_slli_epi32(r1, kD)));
  }
}

VELMO_AVX2 void ShiftLeftD(int32_t* out, const int32_t* in) {
  for (int n = 0; n < kN; n += 8) Store(out + n, _mm256_slli_epi32(Load(in + n), kD));
}

VELMO_AVX2 void NttT1FromParts(int32_t* out, const int32_t* m, const int32_t* b, const int32_t* c) {
  // MontMul by R^2 mod q gives m * R; by R mod q, the difference itself reduced below q.
  static constexpr Twiddle kR2 = Broadcast(static_cast<int32_t>(kRModQ * kRModQ % kQ));
  static constexpr Twiddle kR1 = Broadcast(static_cast<int32_t>(kRModQ));
  for (int n = 0; n < kN; n += 8) {
    const __m256i x = MontMulB(Load(m + n), kR2);
    const __m256i y = MontMulB(_mm256_sub_epi32(Load(b + n), Load(c + n)), kR1);
    // In [0, q): a function of the public t1 alone, whatever the secret parts were.
    Store(out + n, Freeze(_mm256_add_epi32(x, y)));
  }
}

// Packs (b - p[j]) (or p[j] when subtract is false) in Bits bits each, eight fields (Bits
// bytes) at a time. The vector joins each even field with the next odd one in its 64-bit lane;
// up to 16 bits it also joins the two lanes of each 128-bit half, so that two 64-bit words hold
// the eight fields, which one 128-bit shift lays side by side. Wider fields join the four lanes'
// words in two 128-bit halves, each a whole number of bytes. No branch or address depends on
// the values.
// The low 8 * n bytes of w to out, 4 <= n <= 16: written from registers, as a 32-bit word or as
// two overlapping 64-bit words, so that no load has to wait for a store.
template <int N>
VELMO_AVX2_INLINE void StoreBytes(uint8_t* out, unsigned __int128 w) {
  static_assert(N == 4 || (N >= 8 && N <= 16));
  if constexpr (N == 4) {
    const uint32_t v = static_cast<uint32_t>(w);
    std::memcpy(out, &v, 4);
  } else {
    const uint64_t lo = static_cast<uint64_t>(w);
    const uint64_t hi = static_cast<uint64_t>(w >> (8 * (N - 8)));
    std::memcpy(out, &lo, 8);
    std::memcpy(out + N - 8, &hi, 8);
  }
}

template <int Bits, bool Subtract>
VELMO_AVX2 void PackT(const int32_t* p, int32_t b, uint8_t* out) {
  static_assert(Bits <= 16 || (Bits % 2 == 0 && Bits <= 32));
  const __m256i mask = Set1(static_cast<int32_t>((1u << Bits) - 1));
  const __m256i low32 = _mm256_set1_epi64x(0xFFFFFFFF);
  const __m256i bv = Set1(b);
  for (int n = 0; n < kN; n += 8, out += Bits) {
    __m256i v = Load(p + n);
    if constexpr (Subtract) v = _mm256_sub_epi32(bv, v);
    v = _mm256_and_si256(v, mask);
    v = _mm256_or_si256(_mm256_and_si256(v, low32), _mm256_slli_epi64(_mm256_srli_epi64(v, 32), Bits));
    if constexpr (Bits <= 16) {
      v = _mm256_or_si256(v, _mm256_slli_epi64(_mm256_bsrli_epi128(v, 8), 2 * Bits));
      const uint64_t lo = static_cast<uint64_t>(_mm256_extract_epi64(v, 0));
      const uint64_t hi = static_cast<uint64_t>(_mm256_extract_epi64(v, 2));
      const unsigned __int128 w = lo | (static_cast<unsigned __int128>(hi) << (4 * Bits));
      StoreBytes<Bits>(out, w);
    } else {
      const auto half = [](uint64_t x, uint64_t y) {
        return x | (static_cast<unsigned __int128>(y) << (2 * Bits));
      };
      const unsigned __int128 w0 = half(static_cast<uint64_t>(_mm256_extract_epi64(v, 0)),
                                        static_cast<uint64_t>(_mm256_extract_epi64(v, 1)));
      const unsigned __int128 w1 = half(static_cast<uint64_t>(_mm256_extract_epi64(v, 2)),
                                        static_cast<uint64_t>(_mm256_extract_epi64(v, 3)));
      StoreBytes<Bits / 2>(out, w0);
      StoreBytes<Bits / 2>(out + Bits / 2, w1);
    }
  }
}

VELMO_AVX2 void Pack(const int32_t* p, int32_t b, bool subtract, int bits, uint8_t* out) {
  if (!subtract && bits == 10) return PackT<10, false>(p, b, out);
  if (subtract && bits == 4) return PackT<4, true>(p, b, out);
  if (subtract && bits == 13) return PackT<13, true>(p, b, out);
  if (subtract && bits == 20) return PackT<20, true>(p, b, out);
  __builtin_trap();  // no other widths are used
}

// The nibble sampler, eight nibbles (four bytes) at a time while at least eight slots remain,
// then the scalar one. The accept pattern of eight nibbles picks a table row; which nibbles
// are rejected says nothing about the accepted ones (independent uniform nibbles), which is
// why this lookup is tolerable inside the rejection loop. The patterns of the whole buffer are
// found first and declared public together (one mark instead of one per step; patterns past
// the last nibble taken belong to stream bytes that are thrown away).
VELMO_AVX2_INLINE __m256i Nibbles8(const uint8_t* p) {
  const __m128i dup = _mm_setr_epi8(0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7);
  const __m256i shift = _mm256_setr_epi32(0, 4, 0, 4, 0, 4, 0, 4);
  int32_t word;
  std::memcpy(&word, p, 4);
  const __m128i bytes = _mm_shuffle_epi8(_mm_cvtsi32_si128(word), dup);
  return _mm256_and_si256(_mm256_srlv_epi32(_mm256_cvtepu8_epi32(bytes), shift), Set1(15));
}

VELMO_AVX2 uint32_t RejEta(int32_t* tmp, uint32_t j, const uint8_t* buf, size_t len) {
  const __m256i nine = Set1(9), eta = Set1(kEta);
  constexpr size_t kMaxSteps = kRate128 / 4;
  const size_t steps = std::min(len / 4, kMaxSteps);
  uint8_t pattern[kMaxSteps];
  for (size_t k = 0; k < steps; ++k) {
    const __m256i ok = _mm256_cmpgt_epi32(nine, Nibbles8(buf + 4 * k));
    pattern[k] = static_cast<uint8_t>(_mm256_movemask_ps(_mm256_castsi256_ps(ok)));
  }
  ct::Public(pattern, steps);
  size_t pos = 0;
  for (size_t k = 0; k < steps && j + 8 <= kN; ++k, pos += 4) {
    const unsigned m = pattern[k];
    const __m256i idx = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(kCompact[m])));
    Store(tmp + j, _mm256_permutevar8x32_epi32(_mm256_sub_epi32(eta, Nibbles8(buf + pos)), idx));
    j += static_cast<uint32_t>(__builtin_popcount(m));
  }
  return RejBoundedFill(tmp, j, buf + pos, len - pos);
}

}  // namespace avx2
#endif  // VELMO_MLDSA65_AVX2

__attribute__((noinline)) void BurnStack() {
  uint8_t area[16384];
  sodium_memzero(area, sizeof(area));
  asm volatile("" : : "r"(area) : "memory");
}

}  // namespace velmo::crypto::mldsa65::internal
