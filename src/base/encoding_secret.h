// Encodings of secret bytes (seeds, decrypted key material): standard base64 with padding and
// hexadecimal as in base/encoding.h, computed without table lookups and without branches on the
// bytes or the symbols, so that neither the time taken nor the memory touched depends on them.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace velmo {

// Base64Encode's text.
std::string Base64EncodeSecret(std::span<const uint8_t> data);
// Base64Decode's bytes and messages, read in one pass over the whole text before a failure is
// reported. Line breaks in the text are layout: where they stand is not hidden.
Result<Bytes> Base64DecodeSecret(std::string_view text);

}  // namespace velmo
