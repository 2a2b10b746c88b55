// Internals of ML-DSA-65 shared by the portable code (mldsa65.cpp) and the AVX2 code
// (mldsa65_avx2.cpp): the ring's constants, the NTT tables, and the choice of code path.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace velmo::crypto::mldsa65::internal {

inline constexpr int kN = 256;
inline constexpr int32_t kQ = 8380417;
inline constexpr int kD = 13;
inline constexpr int kK = 6;
inline constexpr int kL = 5;
inline constexpr int32_t kEta = 4;
inline constexpr int kTau = 49;
inline constexpr int32_t kBeta = kTau * kEta;  // 196
inline constexpr int32_t kGamma1 = 1 << 19;
inline constexpr int32_t kGamma2 = (kQ - 1) / 32;
inline constexpr int kOmega = 55;

constexpr uint32_t PowMod(uint64_t base, uint64_t exp) {
  uint64_t r = 1;
  base %= kQ;
  while (exp) {
    if (exp & 1) r = r * base % kQ;
    base = base * base % kQ;
    exp >>= 1;
  }
  return static_cast<uint32_t>(r);
}

// q^-1 mod 2^32 by Newton's iteration (each step doubles the correct low bits).
constexpr uint32_t InverseModR(uint32_t a) {
  uint32_t x = a;
  for (int i = 0; i < 5; ++i) x *= 2u - a * x;
  return x;
}

inline constexpr uint32_t kQInv = InverseModR(kQ);
static_assert(kQInv * static_cast<uint32_t>(kQ) == 1u);
inline constexpr uint64_t kRModQ = (uint64_t{1} << 32) % kQ;
// Scales the inverse NTT's result by 1/256 and removes the R^-1 left by a Montgomery product.
inline constexpr int32_t kInvNttScale =
    static_cast<int32_t>(uint64_t{PowMod(256, kQ - 2)} * (kRModQ * kRModQ % kQ) % kQ);

constexpr int BitRev8(int m) {
  int r = 0;
  for (int i = 0; i < 8; ++i) r |= ((m >> i) & 1) << (7 - i);
  return r;
}

// zeta^BitRev8(m) * R mod q for the 512th root of unity zeta = 1753.
constexpr std::array<int32_t, kN> MakeZetas() {
  std::array<int32_t, kN> z{};
  for (int m = 0; m < kN; ++m)
    z[m] = static_cast<int32_t>(uint64_t{PowMod(1753, BitRev8(m))} * kRModQ % kQ);
  return z;
}
inline constexpr std::array<int32_t, kN> kZetas = MakeZetas();
// kInvNttScale * zeta_1 * R^-1: the last inverse layer's twiddle times the final scaling.
inline constexpr int32_t kInvNttLastZeta = static_cast<int32_t>(
    uint64_t{kInvNttScale} * kZetas[1] % kQ * PowMod(kRModQ, kQ - 2) % kQ);

// floor(n / (2 * gamma2)) for 0 <= n < 2^24 as a multiply and shift: with M = ceil(2^48 / a)
// the error n * (M - 2^48 / a) / 2^48 < 2^-24 is smaller than 1/a, so the floor is exact.
inline constexpr uint64_t kDivMagic = ((uint64_t{1} << 48) + 2 * kGamma2 - 1) / (2 * kGamma2);

// --- Code paths -------------------------------------------------------------------------------

// The AVX2 code is built only for x86-64 (its intrinsics include 64-bit-only ones); elsewhere
// only the portable path is compiled and UseAvx2() is always false.
#if defined(__x86_64__)
#define VELMO_MLDSA65_AVX2 1
#else
#define VELMO_MLDSA65_AVX2 0
#endif

// True when the AVX2 code runs: the processor has AVX2 and the portable path is not forced.
bool UseAvx2();
// Forces the portable code (true) or gives the choice back to the processor check (false), so
// that tests, benchmarks and fuzzers can run both paths in one process. Not for use while
// another thread is inside ML-DSA.
void ForcePortable(bool force);

#if VELMO_MLDSA65_AVX2
// The AVX2 kernels, on polynomials of kN int32 coefficients. Each gives exactly what its
// portable counterpart in mldsa65.cpp gives; call only when UseAvx2().
namespace avx2 {

void Ntt(int32_t* a);
void InvNtt(int32_t* a);
void PointwiseMul(int32_t* out, const int32_t* a, const int32_t* b);
// out = sum_j a[j] o v[j] (j < kL) with one Montgomery reduction; when c and t are given,
// c o t is subtracted inside the same sum.
void MatVecRow(int32_t* out, const int32_t* const a[kL], const int32_t* const v[kL],
               const int32_t* c, const int32_t* t);

// The whole matrix (entry r * kL + s from SHAKE128(rho || s || r)) and, in a spare lane at the
// same time, SHAKE256(msg) giving outLen <= 136 bytes. Only for public inputs.
void ExpandAWithHash(int32_t* const a[kK * kL], const uint8_t rho[32], const uint8_t* msg,
                     size_t len, uint8_t* out, size_t outLen);
// Key generation's sampling on the four lanes: the secret polynomials s[r] (r < kL + kK) from
// SHAKE256(rhoPrime || r) first, then the matrix entries a[r * kL + s] in order. Once the
// secrets and row i of the matrix are complete, rowReady(ctx, i) is called (for i = 0, 1, ...
// in order); when it returns, pk[0 .. 32 + 320 * (i + 1)) must be written. tr = H(pk, 64) of
// the kPublicKeySize bytes at pk runs in whichever lane is free once its next block is written.
void KeyGenSample(int32_t* const a[kK * kL], const uint8_t rho[32], int32_t* const s[kL + kK],
                  const uint8_t rhoPrime[64], const uint8_t* pk, uint8_t tr[64],
                  void (*rowReady)(void* ctx, int row), void* ctx);
// Four mask polynomials from SHAKE256(rho'' || index); out[k] == nullptr skips a slot.
void ExpandMask4(int32_t* const out[4], const uint8_t rhoPrime[64], const uint16_t index[4]);

void BallSwap(int32_t* c, int i, uint32_t j, int32_t sign);
// w = Freeze(w), w1 = HighBits(w).
void FreezeHighBits(int32_t* w, int32_t* w1);
// z = y + Center(prod); 1 when some |z| >= gamma1 - beta.
uint32_t AddCenterCheck(int32_t* z, const int32_t* y, const int32_t* prod);
// out = Freeze(w - prod); 1 when some |LowBits(out)| >= gamma2 - beta.
uint32_t SubLowCheck(int32_t* out, const int32_t* w, const int32_t* prod);
// h = MakeHint(-ct0, v + ct0) after centring ct0; adds the hints to *ones; 1 when some
// |ct0| >= gamma2.
uint32_t MakeHint(int32_t* h, const int32_t* v, const int32_t* ct0, int32_t* ones);
// w = UseHint(Freeze(w), h).
void UseHint(int32_t* w, const int32_t* h);
// z = gamma1 - the 20-bit fields of in[0..640); false when some |z| >= gamma1 - beta. Reads up
// to 6 bytes past the 640.
bool UnpackZ(int32_t* z, const uint8_t* in);
// t = Freeze(t + s2), then (t1, t0) = Power2Round(t).
void Power2Round(int32_t* t, const int32_t* s2, int32_t* t1, int32_t* t0);
// out = in * 2^d.
void ShiftLeftD(int32_t* out, const int32_t* in);
// out = m * R + (b - c) mod q, in [0, q): m a Montgomery-reduced sum (below q), b and c NTT
// outputs (below 9q). With m = MatVecRow(A, NTT(s1)), b = NTT(s2) and c = NTT(t0) this is
// NTT(t1 * 2^d) mod q, since t1 * 2^d + t0 = A s1 + s2 mod q.
void NttT1FromParts(int32_t* out, const int32_t* m, const int32_t* b, const int32_t* c);
// Writes 32 * bits bytes: the low `bits` bits of b - p[j] (subtract) or of p[j], in order.
void Pack(const int32_t* p, int32_t b, bool subtract, int bits, uint8_t* out);
// RejBoundedFill's result, eight nibbles at a time; tmp needs kN + 8 slots.
uint32_t RejEta(int32_t* tmp, uint32_t j, const uint8_t* buf, size_t len);

}  // namespace avx2
#endif  // VELMO_MLDSA65_AVX2

// Zeroes the next 16 KB of stack below the caller's frame (the frames of the calls it made).
void BurnStack();

// The portable branch-free nibble sampler, shared by both paths: consumes buf[0..len) and
// fills tmp[j..kN) as far as it goes (tmp has kN + 1 slots); gives the new j.
uint32_t RejBoundedFill(int32_t* tmp, uint32_t j, const uint8_t* buf, size_t len);

}  // namespace velmo::crypto::mldsa65::internal
