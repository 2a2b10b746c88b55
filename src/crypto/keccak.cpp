#include "crypto/keccak.h"

#include <sodium.h>

// The vector and BMI code paths are x86-64 only; other processors get the generic code.
#if defined(__x86_64__)
#define VELMO_KECCAK_X86 1
#include <immintrin.h>
#else
#define VELMO_KECCAK_X86 0
#endif

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

namespace velmo::crypto::keccak {
namespace {

// The step constants are derived at compile time from their definitions rather than typed in.

// rc(t): the output bit of the degree-8 LFSR with taps x^8 + x^6 + x^5 + x^4 + 1.
constexpr int RoundConstantBit(int t) {
  if (t % 255 == 0) return 1;
  unsigned r = 1;  // bit i holds R[i]
  for (int i = 1; i <= t % 255; ++i) {
    r <<= 1;                      // R = 0 || R
    if (r & 0x100) r ^= 0x171;    // R[0], R[4], R[5], R[6] ^= R[8]; truncate to 8 bits
  }
  return r & 1;
}

constexpr std::array<uint64_t, 24> MakeRoundConstants() {
  std::array<uint64_t, 24> rc{};
  for (int round = 0; round < 24; ++round)
    for (int j = 0; j <= 6; ++j)
      if (RoundConstantBit(j + 7 * round)) rc[round] |= uint64_t{1} << ((1 << j) - 1);
  return rc;
}

// Rotation offset of each lane (the rho step).
constexpr std::array<int, 25> MakeRhoOffsets() {
  std::array<int, 25> r{};
  int x = 1, y = 0;
  for (int t = 0; t < 24; ++t) {
    r[x + 5 * y] = ((t + 1) * (t + 2) / 2) % 64;
    int nx = y, ny = (2 * x + 3 * y) % 5;
    x = nx;
    y = ny;
  }
  return r;
}

// Where the pi step moves lane (x, y): to (y, 2x + 3y).
constexpr std::array<int, 25> MakePiDestinations() {
  std::array<int, 25> d{};
  for (int x = 0; x < 5; ++x)
    for (int y = 0; y < 5; ++y) d[x + 5 * y] = y + 5 * ((2 * x + 3 * y) % 5);
  return d;
}

constexpr auto kRoundConstants = MakeRoundConstants();
constexpr auto kRho = MakeRhoOffsets();
constexpr auto kPi = MakePiDestinations();

// The lane that pi moves to position i.
constexpr std::array<int, 25> MakePiSources() {
  std::array<int, 25> src{};
  for (int i = 0; i < 25; ++i) src[kPi[i]] = i;
  return src;
}
constexpr auto kPiSource = MakePiSources();

static_assert(kRoundConstants[0] == 1 && kRoundConstants[1] == 0x8082);
static_assert(kRho[1] == 1 && kRho[2] == 62 && kRho[24] == 14);

constexpr bool kLittleEndian = std::endian::native == std::endian::little;

void XorBytes(std::array<uint64_t, 25>& s, size_t offset, const uint8_t* in, size_t n) {
  if constexpr (kLittleEndian) {
    // A byte view of the lanes is their little-endian encoding here.
    auto* bytes = reinterpret_cast<unsigned char*>(s.data());
    for (size_t i = 0; i < n; ++i) bytes[offset + i] ^= in[i];
  } else {
    for (size_t i = 0; i < n; ++i)
      s[(offset + i) / 8] ^= uint64_t{in[i]} << (8 * ((offset + i) % 8));
  }
}

void ReadBytes(const std::array<uint64_t, 25>& s, size_t offset, uint8_t* out, size_t n) {
  if constexpr (kLittleEndian) {
    std::memcpy(out, reinterpret_cast<const unsigned char*>(s.data()) + offset, n);
  } else {
    for (size_t i = 0; i < n; ++i)
      out[i] = static_cast<uint8_t>(s[(offset + i) / 8] >> (8 * ((offset + i) % 8)));
  }
}

}  // namespace

namespace {

// The permutation's body, compiled twice: once for any x86-64 and once with BMI1/BMI2, whose
// three-operand rotate (rorx) and and-not (andn) save a move or a NOT on almost every step.
// One round from a into e: theta, then for each row of the output its five lanes after rho and
// pi, and chi on that row straight away, so that only one row is live at a time.
__attribute__((always_inline)) inline void Round(const uint64_t* a, uint64_t* e, uint64_t rc) {
  uint64_t c[5], d[5];
#pragma GCC unroll 5
  for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
#pragma GCC unroll 5
  for (int x = 0; x < 5; ++x) d[x] = c[(x + 4) % 5] ^ std::rotl(c[(x + 1) % 5], 1);
#pragma GCC unroll 5
  for (int y = 0; y < 5; ++y) {
    uint64_t row[5];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) {
      const int src = kPiSource[x + 5 * y];
      row[x] = std::rotl(a[src] ^ d[src % 5], kRho[src]);
    }
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) e[x + 5 * y] = row[x] ^ (~row[(x + 1) % 5] & row[(x + 2) % 5]);
  }
  e[0] ^= rc;
}

// Two rounds per step, through a second state, so that no copy back is needed.
__attribute__((always_inline)) inline void PermuteBody(uint64_t* a) {
  uint64_t e[25];
  for (int round = 0; round < 24; round += 2) {
    Round(a, e, kRoundConstants[round]);
    Round(e, a, kRoundConstants[round + 1]);
  }
  sodium_memzero(e, sizeof(e));
}

void PermuteGeneric(uint64_t* a) { PermuteBody(a); }

#if VELMO_KECCAK_X86
__attribute__((target("bmi,bmi2"))) void PermuteBmi2(uint64_t* a) { PermuteBody(a); }

bool HaveBmi2() {
  static const bool have = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
  }();
  return have;
}
#endif

}  // namespace

void Permute(std::array<uint64_t, 25>& a) {
#if VELMO_KECCAK_X86
  if (HaveBmi2()) return PermuteBmi2(a.data());
#endif
  PermuteGeneric(a.data());
}

Xof::Xof(size_t rate) : rate_(rate) {}

Xof::~Xof() { sodium_memzero(state_.data(), sizeof(state_)); }

void Xof::reset() {
  sodium_memzero(state_.data(), sizeof(state_));
  pos_ = 0;
  squeezing_ = false;
}

void Xof::absorb(std::span<const uint8_t> data) {
  if (squeezing_) return;
  const uint8_t* p = data.data();
  size_t n = data.size();
  while (n > 0) {
    size_t take = std::min(n, rate_ - pos_);
    XorBytes(state_, pos_, p, take);
    pos_ += take;
    p += take;
    n -= take;
    if (pos_ == rate_) {
      Permute(state_);
      pos_ = 0;
    }
  }
}

// SHAKE's padding: the suffix bits 1111 then pad10*1.
void Xof::finish() {
  const uint8_t first = 0x1F, last = 0x80;
  XorBytes(state_, pos_, &first, 1);
  XorBytes(state_, rate_ - 1, &last, 1);
  Permute(state_);
  pos_ = 0;
  squeezing_ = true;
}

void Xof::squeeze(std::span<uint8_t> out) {
  if (!squeezing_) finish();
  uint8_t* p = out.data();
  size_t n = out.size();
  while (n > 0) {
    if (pos_ == rate_) {
      Permute(state_);
      pos_ = 0;
    }
    size_t take = std::min(n, rate_ - pos_);
    ReadBytes(state_, pos_, p, take);
    pos_ += take;
    p += take;
    n -= take;
  }
}

// --- Four sponges in lock step ---------------------------------------------------------------

bool HaveAvx2() {
#if VELMO_KECCAK_X86
  static const bool have = [] {
    __builtin_cpu_init();
    // The vector code also counts bits with popcnt, which every AVX2 processor has.
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
  }();
  return have;
#else
  return false;
#endif
}

#if VELMO_KECCAK_X86
// The four-way permutation, compiled twice from keccak4x_rounds.inc: for AVX2, and for AVX2
// with AVX-512VL, whose 32 vector registers, one-instruction rotations and three-input logic
// (vpternlogq) take about half the instructions on the same 256-bit vectors.

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
namespace avx2_4x {

// Rotation of each 64-bit lane; rotations by whole bytes are a byte shuffle.
template <int N>
inline __attribute__((always_inline)) __m256i Rotl(__m256i x) {
  if constexpr (N == 0) {
    return x;
  } else if constexpr (N == 8) {
    const __m256i m = _mm256_setr_epi8(7, 0, 1, 2, 3, 4, 5, 6, 15, 8, 9, 10, 11, 12, 13, 14,
                                       7, 0, 1, 2, 3, 4, 5, 6, 15, 8, 9, 10, 11, 12, 13, 14);
    return _mm256_shuffle_epi8(x, m);
  } else if constexpr (N == 56) {
    const __m256i m = _mm256_setr_epi8(1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8,
                                       1, 2, 3, 4, 5, 6, 7, 0, 9, 10, 11, 12, 13, 14, 15, 8);
    return _mm256_shuffle_epi8(x, m);
  } else {
    return _mm256_or_si256(_mm256_slli_epi64(x, N), _mm256_srli_epi64(x, 64 - N));
  }
}
inline __attribute__((always_inline)) __m256i Xor3(__m256i a, __m256i b, __m256i c) {
  return _mm256_xor_si256(_mm256_xor_si256(a, b), c);
}
inline __attribute__((always_inline)) __m256i Chi(__m256i a, __m256i b, __m256i c) {
  return _mm256_xor_si256(a, _mm256_andnot_si256(b, c));
}

#include "crypto/keccak4x_rounds.inc"

}  // namespace avx2_4x
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,avx512f,avx512vl"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,avx512f,avx512vl")
#endif
namespace avx512vl_4x {

template <int N>
inline __attribute__((always_inline)) __m256i Rotl(__m256i x) {
  if constexpr (N == 0)
    return x;
  else
    return _mm256_rol_epi64(x, N);
}
// vpternlogq's immediate is the truth table, indexed by (a << 2) | (b << 1) | c.
inline __attribute__((always_inline)) __m256i Xor3(__m256i a, __m256i b, __m256i c) {
  return _mm256_ternarylogic_epi64(a, b, c, 0x96);
}
inline __attribute__((always_inline)) __m256i Chi(__m256i a, __m256i b, __m256i c) {
  return _mm256_ternarylogic_epi64(a, b, c, 0xD2);
}

#include "crypto/keccak4x_rounds.inc"

}  // namespace avx512vl_4x
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

namespace {

std::atomic<bool> limitToAvx2{false};

bool HaveAvx512Vl() {
  static const bool have = [] {
    __builtin_cpu_init();
    return HaveAvx2() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
  }();
  return have;
}

// AVX-512VL's rounds, unless the AVX2 ones are asked for.
bool UseAvx512Vl() { return HaveAvx512Vl() && !limitToAvx2.load(std::memory_order_relaxed); }

#define VELMO_AVX2 __attribute__((target("avx2")))

}  // namespace
#endif  // VELMO_KECCAK_X86

void Permute4xPortable(State4x& st) {
  for (int k = 0; k < 4; ++k) {
    std::array<uint64_t, 25> one;
    for (int i = 0; i < 25; ++i) one[i] = st.s[i][k];
    Permute(one);
    for (int i = 0; i < 25; ++i) st.s[i][k] = one[i];
    sodium_memzero(one.data(), sizeof(one));
  }
}

void LimitToAvx2([[maybe_unused]] bool limit) {
#if VELMO_KECCAK_X86
  limitToAvx2.store(limit, std::memory_order_relaxed);
#endif
}

void Permute4x(State4x& st, Frame frame) {
#if VELMO_KECCAK_X86
  const bool clear = frame == Frame::kClear;
  if (UseAvx512Vl())
    return clear ? avx512vl_4x::Permute4x<true>(st) : avx512vl_4x::Permute4x<false>(st);
  if (HaveAvx2()) return clear ? avx2_4x::Permute4x<true>(st) : avx2_4x::Permute4x<false>(st);
#endif
  Permute4xPortable(st);
}

bool Permute4xWith(Permute4xCode code, State4x& st) {
  switch (code) {
    case Permute4xCode::kPortable:
      Permute4xPortable(st);
      return true;
#if VELMO_KECCAK_X86
    case Permute4xCode::kAvx2:
      if (!HaveAvx2()) return false;
      avx2_4x::Permute4x<true>(st);
      return true;
    case Permute4xCode::kAvx512Vl:
      if (!HaveAvx512Vl()) return false;
      avx512vl_4x::Permute4x<true>(st);
      return true;
#endif
    default:
      return false;
  }
}

namespace {

inline uint64_t Load64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

inline void Store64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

void Xof4xAbsorbOnce(State4x& st, size_t rate, const uint8_t* const in[4], size_t len) {
  std::memset(&st, 0, sizeof(st));
  // Whole lanes of input, then the lane with the input's tail and the first padding byte; the
  // lanes after it stay zero but for the last one's closing bit.
  const size_t whole = len / 8, tail = len % 8;
  for (int k = 0; k < 4; ++k) {
    for (size_t i = 0; i < whole; ++i) st.s[i][k] = Load64(in[k] + 8 * i);
    uint64_t v = uint64_t{0x1F} << (8 * tail);
    for (size_t b = 0; b < tail; ++b) v |= uint64_t{in[k][8 * whole + b]} << (8 * b);
    st.s[whole][k] = v;
    st.s[rate / 8 - 1][k] ^= uint64_t{0x80} << 56;
  }
}

#if VELMO_KECCAK_X86
namespace {

// The first rate bytes of each state to out[k] + offset: four lanes of the four states at a
// time, transposed so that each state's lanes are contiguous.
VELMO_AVX2 void Extract4xAvx2(const State4x& st, size_t rate, uint8_t* const out[4], size_t offset) {
  const size_t lanes = rate / 8;
  size_t i = 0;
  for (; i + 4 <= lanes; i += 4) {
    const __m256i l0 = _mm256_load_si256(reinterpret_cast<const __m256i*>(st.s[i]));
    const __m256i l1 = _mm256_load_si256(reinterpret_cast<const __m256i*>(st.s[i + 1]));
    const __m256i l2 = _mm256_load_si256(reinterpret_cast<const __m256i*>(st.s[i + 2]));
    const __m256i l3 = _mm256_load_si256(reinterpret_cast<const __m256i*>(st.s[i + 3]));
    const __m256i t0 = _mm256_unpacklo_epi64(l0, l1), t1 = _mm256_unpackhi_epi64(l0, l1);
    const __m256i t2 = _mm256_unpacklo_epi64(l2, l3), t3 = _mm256_unpackhi_epi64(l2, l3);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[0] + offset + 8 * i), _mm256_permute2x128_si256(t0, t2, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[1] + offset + 8 * i), _mm256_permute2x128_si256(t1, t3, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[2] + offset + 8 * i), _mm256_permute2x128_si256(t0, t2, 0x31));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[3] + offset + 8 * i), _mm256_permute2x128_si256(t1, t3, 0x31));
  }
  for (; i < lanes; ++i)
    for (int k = 0; k < 4; ++k) std::memcpy(out[k] + offset + 8 * i, &st.s[i][k], 8);
}

}  // namespace
#endif  // VELMO_KECCAK_X86

void Xof4xSqueezeBlocks(State4x& st, size_t rate, uint8_t* const out[4], size_t nblocks,
                        Frame frame) {
  for (size_t n = 0; n < nblocks; ++n) {
    // Each permutation's frame is where the previous one's was: clearing the last one's is enough.
    Permute4x(st, n + 1 == nblocks ? frame : Frame::kLeave);
#if VELMO_KECCAK_X86
    if (kLittleEndian && HaveAvx2()) {
      Extract4xAvx2(st, rate, out, n * rate);
      continue;
    }
#endif
    for (int k = 0; k < 4; ++k)
      for (size_t i = 0; i < rate / 8; ++i) Store64(out[k] + n * rate + 8 * i, st.s[i][k]);
  }
}

void Wipe4x(State4x& st) { sodium_memzero(&st, sizeof(st)); }

void Shake128::Hash(std::span<const uint8_t> in, std::span<uint8_t> out) {
  Shake128 x;
  x.absorb(in);
  x.squeeze(out);
}

void Shake256::Hash(std::span<const uint8_t> in, std::span<uint8_t> out) {
  Shake256 x;
  x.absorb(in);
  x.squeeze(out);
}

}  // namespace velmo::crypto::keccak
