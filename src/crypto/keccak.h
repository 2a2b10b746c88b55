// Keccak-f[1600] and the SHAKE128/SHAKE256 extendable-output functions (FIPS 202), with an
// incremental interface: absorb any number of pieces, then squeeze any number of pieces.
//
// ML-DSA samples its matrix, secret vectors and challenge by rejection from a SHAKE stream
// whose length is not known in advance, so it needs to squeeze a little at a time. OpenSSL 3.0's
// EVP interface only offers a one-shot XOF finalisation (incremental squeezing arrived in 3.3),
// and its per-call overhead would dominate the many short hashes ML-DSA makes; hence our own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace velmo::crypto::keccak {

// The Keccak-f[1600] permutation on 25 lanes; lane (x, y) is state[x + 5 * y].
void Permute(std::array<uint64_t, 25>& state);

inline constexpr size_t kShake128Rate = 168;
inline constexpr size_t kShake256Rate = 136;

// A SHAKE sponge. Absorb the whole input first; the first squeeze pads and finalises it, after
// which only squeezing is allowed (a later absorb is ignored). The state is wiped on
// destruction, since it may hold secret input.
class Xof {
 public:
  // rate is kShake128Rate or kShake256Rate.
  explicit Xof(size_t rate);
  ~Xof();
  Xof(const Xof&) = default;
  Xof& operator=(const Xof&) = default;

  void absorb(std::span<const uint8_t> data);
  void absorb(uint8_t byte) { absorb(std::span<const uint8_t>(&byte, 1)); }
  void squeeze(std::span<uint8_t> out);
  // Back to an empty input, same rate.
  void reset();
  size_t rate() const { return rate_; }

 private:
  void finish();

  std::array<uint64_t, 25> state_{};
  size_t rate_;
  size_t pos_ = 0;  // bytes absorbed into, or squeezed from, the current block
  bool squeezing_ = false;
};

// --- Four sponges in lock step ---------------------------------------------------------------
//
// ML-DSA draws many independent streams (the matrix, the secret vectors, the mask), so four of
// them can share one pass of the permutation on 256-bit vectors. The lanes of the four states
// are interleaved: lane i of state k is s[i][k].

// Whether this processor runs the AVX2 code (checked once).
bool HaveAvx2();

struct alignas(32) State4x {
  uint64_t s[25][4];
};

// What a four-way permutation leaves in its stack frame. kClear overwrites the copies of the
// states that the vector code keeps there; kLeave does not, for public states, and for loops of
// permutations inside an operation that clears the stack below its own frame when it ends (ML-DSA's
// key generation and signing do), where clearing after each permutation would add about a fifth
// to its cost.
enum class Frame { kClear, kLeave };

// Keccak-f[1600] on each of the four states; AVX2 (with AVX-512VL's instructions on the same
// 256-bit vectors where present) when present, else four scalar permutations.
void Permute4x(State4x& st, Frame frame = Frame::kClear);
// The same without AVX2, for checking.
void Permute4xPortable(State4x& st);
// For checking each variant: Permute4x with the given code; false (and st untouched) when this
// processor cannot run it.
enum class Permute4xCode { kPortable, kAvx2, kAvx512Vl };
bool Permute4xWith(Permute4xCode code, State4x& st);

// Keeps the four-way permutation on AVX2 even where AVX-512VL is present (true), or gives the
// choice back to the processor check (false): for measuring and testing the AVX2-only code on
// a processor that has both. Not for use while another thread hashes.
void LimitToAvx2(bool limit);

// Starts four SHAKE sponges on inputs of the same length len < rate, and pads them.
void Xof4xAbsorbOnce(State4x& st, size_t rate, const uint8_t* const in[4], size_t len);
// Squeezes nblocks whole blocks of rate bytes into each of out[0..3]. The first call after
// Xof4xAbsorbOnce gives the start of each stream. frame applies to the stack left at the end.
void Xof4xSqueezeBlocks(State4x& st, size_t rate, uint8_t* const out[4], size_t nblocks,
                        Frame frame = Frame::kClear);
// Wipes the four states.
void Wipe4x(State4x& st);

class Shake128 : public Xof {
 public:
  Shake128() : Xof(kShake128Rate) {}
  // One-shot SHAKE128 of in, giving out.size() bytes.
  static void Hash(std::span<const uint8_t> in, std::span<uint8_t> out);
};

class Shake256 : public Xof {
 public:
  Shake256() : Xof(kShake256Rate) {}
  // One-shot SHAKE256 of in, giving out.size() bytes.
  static void Hash(std::span<const uint8_t> in, std::span<uint8_t> out);
};

}  // namespace velmo::crypto::keccak
