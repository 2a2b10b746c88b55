// Byte encodings: standard base64 with padding (RFC 4648 section 4), base32 without padding,
// lowercase hexadecimal.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace velmo {

std::string Base64Encode(std::span<const uint8_t> data);
// Decodes standard base64 with padding. Line feeds and carriage returns are skipped. A failure
// reads "illegal base64 data at input byte N".
Result<Bytes> Base64Decode(std::string_view text);
// Decodes plain base64 (length a multiple of four, alphabet symbols only, '=' only as the last one
// or two) into out, replacing what it held; false, with out unspecified, for anything else (line
// breaks, bad symbols or padding), which Base64Decode then reads or refuses with its message.
// Where it succeeds, out holds exactly the bytes Base64Decode gives.
bool Base64DecodePlain(std::string_view text, std::string& out);

// RFC 4648 base32, standard alphabet, upper case, no padding.
std::string Base32Encode(std::span<const uint8_t> data);

std::string HexEncode(std::span<const uint8_t> data);
// Decodes hexadecimal of either letter case; fails with "hex" on odd length or a bad digit.
Result<Bytes> HexDecode(std::string_view text);

inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view AsText(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace velmo
