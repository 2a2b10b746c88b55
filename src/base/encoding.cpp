#include "base/encoding.h"
#include "base/encoding_secret.h"

#include <string.h>

#include <array>
#include <cstring>
#include <vector>

#include "base/ct.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace velmo {
namespace {

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int b64val(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// --- Arithmetic on byte values, for secret text --------------------------------------------------
// Each returns all ones or zero, computed without branches. Arguments are below 256, so a
// difference is negative exactly when its top bit is set.

inline uint32_t ctIn(uint32_t c, uint32_t lo, uint32_t hi) { return (((c - lo) | (hi - c)) >> 31) - 1u; }
inline uint32_t ctEq(uint32_t c, uint32_t x) { return ctIn(c, x, x); }
inline uint32_t ctSelect(uint32_t mask, uint32_t yes, uint32_t no) { return (yes & mask) | (no & ~mask); }
inline uint64_t ctSelect64(uint32_t mask, uint64_t yes, uint64_t no) {
  const uint64_t wide = uint64_t{0} - (mask & 1u);
  return (yes & wide) | (no & ~wide);
}

// The six-bit value of a base64 symbol; valid is all ones for a symbol of the alphabet.
inline uint32_t symbolValue(uint32_t c, uint32_t& valid) {
  const uint32_t upper = ctIn(c, 'A', 'Z'), lower = ctIn(c, 'a', 'z'), digit = ctIn(c, '0', '9');
  const uint32_t plus = ctEq(c, '+'), slash = ctEq(c, '/');
  valid = upper | lower | digit | plus | slash;
  return ((c - 'A') & upper) | ((c - 'a' + 26) & lower) | ((c - '0' + 52) & digit) | (62u & plus) | (63u & slash);
}

// The base64 symbol of a six-bit value: 'A' plus the value, moved past each gap of the alphabet
// that the value lies beyond.
inline char symbolChar(uint32_t v) {
  const auto x = static_cast<int32_t>(v);
  int32_t d = 'A';
  d += ((25 - x) >> 8) & 6;    // 'a' - 26 - 'A'
  d -= ((51 - x) >> 8) & 75;   // from 'a' - 26 to '0' - 52
  d -= ((61 - x) >> 8) & 15;   // to '+' - 62
  d += ((62 - x) >> 8) & 3;    // to '/' - 63
  return static_cast<char>(x + d);
}

// The hexadecimal digit of a four-bit value.
inline char hexChar(uint32_t v) {
  const auto x = static_cast<int32_t>(v);
  return static_cast<char>(x + '0' + (((9 - x) >> 8) & ('a' - '0' - 10)));
}

Unexpected illegal(size_t at) { return Err("illegal base64 data at input byte " + std::to_string(at)); }

// For the plain decoder: each symbol's six bits already shifted to their place in a group of four
// (table k for the k-th symbol), and bit 31 set for bytes outside the alphabet, so that one test
// of a group's OR finds any bad symbol in it.
constexpr uint32_t kBad = 0x80000000u;
using DecodeTables = std::array<std::array<uint32_t, 256>, 4>;
constexpr DecodeTables makeDecodeTables() {
  DecodeTables t{};
  for (auto& row : t) row.fill(kBad);
  for (uint32_t i = 0; i < 64; i++) {
    const auto c = static_cast<uint8_t>(kB64[i]);
    t[0][c] = i << 18;
    t[1][c] = i << 12;
    t[2][c] = i << 6;
    t[3][c] = i;
  }
  return t;
}
constexpr DecodeTables kDec = makeDecodeTables();

inline uint32_t group(const uint8_t* in) {
  return kDec[0][in[0]] | kDec[1][in[1]] | kDec[2][in[2]] | kDec[3][in[3]];
}

#if defined(__x86_64__)
// Eight groups (32 symbols, 24 bytes) per step with AVX2, for as many whole groups as there are
// sets of eight; the count done. Any byte outside the alphabet sets bad and stops it.
//
// A byte's class follows from its two nibbles: each high nibble has one class bit (0x10 for
// rows that hold no symbol at all), and each low nibble lists the classes in which it is not a
// symbol, so a byte lies outside the alphabet exactly when the two meet. The six-bit value is
// the byte plus an offset chosen by its high nibble, with '/' moved down to row 1 to part it
// from '+'.
__attribute__((target("avx2"))) size_t decodeWide(const uint8_t* in, size_t groups, uint8_t* out, bool& bad) {
  //                                   0     1     2     3     4     5     6     7     8     9     A     B     C     D     E     F
  const __m256i lowBits = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A,
                                           0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i highBits = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,
                                            0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  // Offsets: row 1 '/', row 2 '+', row 3 digits, rows 4-5 upper case, rows 6-7 lower case.
  const __m256i offsets = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                           0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i slash = _mm256_set1_epi8('/');
  // Byte pairs to 12-bit values, then pairs of those to 24-bit values in each 32-bit lane.
  const __m256i pairs = _mm256_set1_epi32(0x01400140);
  const __m256i quads = _mm256_set1_epi32(0x00011000);
  // The three bytes of each 32-bit lane in writing order, then the two 12-byte halves together.
  const __m256i order = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                                         2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i halves = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
  size_t g = 0;
  for (; g + 8 <= groups; g += 8, in += 32, out += 24) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
    const __m256i high = _mm256_and_si256(_mm256_srli_epi32(x, 4), nibble);
    const __m256i low = _mm256_and_si256(x, nibble);
    if (!_mm256_testz_si256(_mm256_shuffle_epi8(lowBits, low), _mm256_shuffle_epi8(highBits, high))) {
      bad = true;
      return g;
    }
    const __m256i row = _mm256_add_epi8(high, _mm256_cmpeq_epi8(x, slash));
    const __m256i v = _mm256_add_epi8(x, _mm256_shuffle_epi8(offsets, row));
    const __m256i joined = _mm256_madd_epi16(_mm256_maddubs_epi16(v, pairs), quads);
    const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(joined, order), halves);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(packed));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), _mm256_extracti128_si256(packed, 1));
  }
  return g;
}

bool haveAvx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

// Decodes plain base64 (see Base64DecodePlain) into out, which has room for len / 4 * 3 bytes;
// n receives the count written. The bytes are those of the general decoder below: bits of a
// final symbol beyond the last whole byte are dropped, as there.
bool decodePlain(std::string_view s, uint8_t* out, size_t& n) {
  const size_t len = s.size();
  if (len % 4 != 0) return false;
  if (len == 0) {
    n = 0;
    return true;
  }
  const auto* in = reinterpret_cast<const uint8_t*>(s.data());
  const size_t pad = in[len - 1] != '=' ? 0 : in[len - 2] != '=' ? 1 : 2;
  const size_t whole = (len - (pad ? 4 : 0)) / 4;  // groups without padding
  uint8_t* o = out;
  size_t g = 0;
#if defined(__x86_64__)
  if (whole >= 8 && haveAvx2()) {
    bool bad = false;
    g = decodeWide(in, whole, o, bad);
    if (bad) return false;
    in += 4 * g;
    o += 3 * g;
  }
#endif
  // Two groups per step, stored as one 8-byte write of which 6 bytes count; at least one group
  // of three bytes follows, so the two extra bytes stay inside out.
  for (; g + 2 < whole + (pad ? 1 : 0); g += 2, in += 8, o += 6) {
    const uint32_t a = group(in), b = group(in + 4);
    if ((a | b) & kBad) return false;
    const uint64_t v = ((uint64_t{a} << 24) | b) << 16;
    const uint64_t be = __builtin_bswap64(v);
    std::memcpy(o, &be, 8);
  }
  for (; g < whole; g++, in += 4, o += 3) {
    const uint32_t a = group(in);
    if (a & kBad) return false;
    o[0] = static_cast<uint8_t>(a >> 16);
    o[1] = static_cast<uint8_t>(a >> 8);
    o[2] = static_cast<uint8_t>(a);
  }
  if (pad) {
    uint32_t a = kDec[0][in[0]] | kDec[1][in[1]];
    if (pad == 1) a |= kDec[2][in[2]];
    if (a & kBad) return false;
    *o++ = static_cast<uint8_t>(a >> 16);
    if (pad == 1) *o++ = static_cast<uint8_t>(a >> 8);
  }
  n = static_cast<size_t>(o - out);
  return true;
}

}  // namespace

std::string Base64Encode(std::span<const uint8_t> d) {
  std::string out;
  out.resize((d.size() + 2) / 3 * 4);
  size_t o = 0, i = 0;
  for (; i + 3 <= d.size(); i += 3) {
    const uint32_t v = (uint32_t{d[i]} << 16) | (uint32_t{d[i + 1]} << 8) | d[i + 2];
    out[o++] = kB64[(v >> 18) & 63];
    out[o++] = kB64[(v >> 12) & 63];
    out[o++] = kB64[(v >> 6) & 63];
    out[o++] = kB64[v & 63];
  }
  const size_t rest = d.size() - i;
  if (rest == 1) {
    const uint32_t v = uint32_t{d[i]} << 16;
    out[o++] = kB64[(v >> 18) & 63];
    out[o++] = kB64[(v >> 12) & 63];
    out[o++] = '=';
    out[o++] = '=';
  } else if (rest == 2) {
    const uint32_t v = (uint32_t{d[i]} << 16) | (uint32_t{d[i + 1]} << 8);
    out[o++] = kB64[(v >> 18) & 63];
    out[o++] = kB64[(v >> 12) & 63];
    out[o++] = kB64[(v >> 6) & 63];
    out[o++] = '=';
  }
  return out;
}

// Follows the usual strict-padding decoder: groups of four symbols, '=' only at the end of the
// last group, nothing after the padding; CR and LF are ignored anywhere.
bool Base64DecodePlain(std::string_view text, std::string& out) {
  bool ok = true;
  out.resize_and_overwrite(text.size() / 4 * 3, [&](char* p, size_t) {
    size_t n = 0;
    ok = decodePlain(text, reinterpret_cast<uint8_t*>(p), n);
    return ok ? n : 0;
  });
  return ok;
}

Result<Bytes> Base64Decode(std::string_view s) {
  Bytes out;
  // Plain text, the usual case, in one pass; anything else through the general loop below, which
  // skips line breaks and tells where the text goes wrong.
  out.resize(s.size() / 4 * 3);
  if (size_t n = 0; decodePlain(s, out.data(), n)) {
    out.resize(n);
    return out;
  }
  out.clear();
  out.reserve(s.size() / 4 * 3 + 3);
  size_t i = 0;
  const size_t n = s.size();
  auto next = [&](size_t& pos) -> int {
    while (pos < n && (s[pos] == '\n' || s[pos] == '\r')) pos++;
    return pos < n ? 1 : 0;
  };
  while (true) {
    uint32_t vals[4];
    size_t got = 0;
    size_t pos = i;
    while (got < 4) {
      if (!next(pos)) break;
      const char c = s[pos];
      if (c == '=') {
        // Padding: valid only as the 3rd or 4th symbol of a group.
        if (got < 2) return illegal(pos);
        if (got == 2) {
          size_t p2 = pos + 1;
          if (!next(p2)) return illegal(s.size());
          if (s[p2] != '=') return illegal(p2);
          pos = p2;
        }
        pos++;
        size_t p3 = pos;
        if (next(p3)) return illegal(p3);
        // Emit what the group holds.
        if (got == 2) {
          out.push_back(static_cast<uint8_t>((vals[0] << 2) | (vals[1] >> 4)));
        } else {
          out.push_back(static_cast<uint8_t>((vals[0] << 2) | (vals[1] >> 4)));
          out.push_back(static_cast<uint8_t>((vals[1] << 4) | (vals[2] >> 2)));
        }
        return out;
      }
      const int v = b64val(c);
      if (v < 0) return illegal(pos);
      vals[got++] = static_cast<uint32_t>(v);
      pos++;
    }
    if (got == 0) return out;
    if (got < 4) {
      // Missing padding at the end of input.
      return illegal(pos);
    }
    out.push_back(static_cast<uint8_t>((vals[0] << 2) | (vals[1] >> 4)));
    out.push_back(static_cast<uint8_t>((vals[1] << 4) | (vals[2] >> 2)));
    out.push_back(static_cast<uint8_t>((vals[2] << 6) | vals[3]));
    i = pos;
  }
}

std::string Base32Encode(std::span<const uint8_t> d) {
  static constexpr char kB32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  uint64_t buf = 0;
  int bits = 0;
  for (uint8_t b : d) {
    buf = (buf << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out.push_back(kB32[(buf >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  if (bits > 0) out.push_back(kB32[(buf << (5 - bits)) & 31]);
  return out;
}

// Hexadecimal is computed without tables or branches on the digits, so it serves secret bytes too.
std::string HexEncode(std::span<const uint8_t> d) {
  std::string out(d.size() * 2, '0');
  for (size_t i = 0; i < d.size(); i++) {
    out[2 * i] = hexChar(d[i] >> 4);
    out[2 * i + 1] = hexChar(d[i] & 15u);
  }
  return out;
}

Result<Bytes> HexDecode(std::string_view s) {
  if (s.size() % 2 != 0) return Err("hex");
  Bytes out(s.size() / 2);
  uint32_t bad = 0;
  for (size_t i = 0; i < s.size(); i++) {
    const uint32_t c = static_cast<uint8_t>(s[i]);
    const uint32_t digit = ctIn(c, '0', '9'), lower = ctIn(c, 'a', 'f'), upper = ctIn(c, 'A', 'F');
    const uint32_t v = ((c - '0') & digit) | ((c - 'a' + 10) & lower) | ((c - 'A' + 10) & upper);
    bad |= ~(digit | lower | upper);
    out[i / 2] = static_cast<uint8_t>(out[i / 2] | (v << (4 * (~i & 1))));
  }
  if (ct::Public(bad)) return Err("hex");
  return out;
}

std::string Base64EncodeSecret(std::span<const uint8_t> d) {
  std::string out((d.size() + 2) / 3 * 4, '=');
  size_t o = 0, i = 0;
  for (; i + 3 <= d.size(); i += 3, o += 4) {
    const uint32_t v = (uint32_t{d[i]} << 16) | (uint32_t{d[i + 1]} << 8) | d[i + 2];
    out[o] = symbolChar(v >> 18);
    out[o + 1] = symbolChar((v >> 12) & 63);
    out[o + 2] = symbolChar((v >> 6) & 63);
    out[o + 3] = symbolChar(v & 63);
  }
  const size_t rest = d.size() - i;  // the length is public
  if (rest > 0) {
    const uint32_t v = (uint32_t{d[i]} << 16) | (rest == 2 ? uint32_t{d[i + 1]} << 8 : 0);
    out[o] = symbolChar(v >> 18);
    out[o + 1] = symbolChar((v >> 12) & 63);
    if (rest == 2) out[o + 2] = symbolChar((v >> 6) & 63);
  }
  return out;
}

// One pass over every symbol, in the order of Base64Decode's rules: a group of four symbols, '='
// only as the third and fourth or as the fourth of the last group, nothing after it. Each rule
// gives a mask; the first failure's place and the padding are kept by selection, never by a
// branch, and only the outcome (failed or not, the length, the place of a failure) is made
// public at the end.
Result<Bytes> Base64DecodeSecret(std::string_view text) {
  const size_t n = text.size();
  // Line breaks are skipped, as Base64Decode does; where they stand is layout, not secret.
  std::string stripped;
  std::vector<size_t> place;  // place in text of each symbol kept, when there are line breaks
  bool breaks = false;
  for (size_t i = 0; i < n; i++) {
    const uint32_t c = static_cast<uint8_t>(text[i]);
    if (ct::Public(ctEq(c, '\n') | ctEq(c, '\r'))) breaks = true;
  }
  if (breaks) {
    stripped.reserve(n);
    place.reserve(n);
    for (size_t i = 0; i < n; i++) {
      const uint32_t c = static_cast<uint8_t>(text[i]);
      if (ct::Public(ctEq(c, '\n') | ctEq(c, '\r'))) continue;
      stripped.push_back(text[i]);
      place.push_back(i);
    }
  }
  const std::string_view s = breaks ? std::string_view(stripped) : text;
  const size_t m = s.size();
  const auto at = [&](size_t j) { return j >= m ? n : breaks ? place[j] : j; };  // j is public

  Bytes out(m / 4 * 3);
  uint32_t done = 0, failed = 0, pads = 0, acc = 0;
  uint64_t errAt = 0;
  for (size_t i = 0; i < m; i++) {
    const uint32_t c = static_cast<uint8_t>(s[i]);
    uint32_t valid;
    const uint32_t v = symbolValue(c, valid);
    const uint32_t pad = ctEq(c, '=');
    const uint32_t nextPad = i + 1 < m ? ctEq(static_cast<uint8_t>(s[i + 1]), '=') : 0;
    const uint32_t bad = ~valid & ~pad;
    const uint64_t here = at(i);
    uint32_t fail = bad | pad, end = 0, endPads = 0;
    uint64_t where = here;
    switch (i & 3) {  // the place in the group is public
      case 2:
        if (i + 1 >= m) {
          where = ctSelect64(bad, here, n);  // "=" where "==" should end the text
        } else if (i + 2 < m) {
          // A second '=' must follow, and then nothing.
          where = ctSelect64(bad, here, ctSelect64(nextPad, at(i + 2), at(i + 1)));
        } else {
          fail = bad | (pad & ~nextPad);
          where = ctSelect64(bad, here, at(i + 1));
          end = pad & nextPad;
          endPads = 2;
        }
        break;
      case 3:
        if (i + 1 < m) {
          where = ctSelect64(bad, here, at(i + 1));  // something after the padding
        } else {
          fail = bad;
          end = pad;
          endPads = 1;
        }
        break;
      default: break;  // '=' as the first or second symbol of a group
    }
    const uint32_t live = ~done;
    errAt = ctSelect64(live & fail, where, errAt);
    failed |= live & fail;
    pads = ctSelect(live & end, endPads, pads);
    done |= live & (fail | end);
    acc = (acc << 6) | (v & valid);
    if ((i & 3) == 3) {
      uint8_t* o = out.data() + i / 4 * 3;
      o[0] = static_cast<uint8_t>(acc >> 16);
      o[1] = static_cast<uint8_t>(acc >> 8);
      o[2] = static_cast<uint8_t>(acc);
    }
  }
  if (m % 4 != 0) {  // the last group lacks its padding
    errAt = ctSelect64(~done, n, errAt);
    failed |= ~done;
  }
  if (!stripped.empty()) explicit_bzero(stripped.data(), stripped.size());
  if (ct::Public(failed)) {
    if (!out.empty()) explicit_bzero(out.data(), out.size());
    return illegal(ct::Public(errAt));
  }
  out.resize(m / 4 * 3 - ct::Public(pads));
  return out;
}

}  // namespace velmo
