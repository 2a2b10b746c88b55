// Fuzzes the constant-time base64 of secret text against the ordinary decoder and encoder: for
// any text both give the same bytes or the same message, the plain decoder agrees wherever it
// takes the text, and any bytes encode to the same text both ways.
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/encoding_secret.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto secret = velmo::Base64DecodeSecret(text);
  auto plain = velmo::Base64Decode(text);
  if (secret.has_value() != plain.has_value()) std::abort();
  if (secret && *secret != *plain) std::abort();
  if (!secret && secret.error().msg != plain.error().msg) std::abort();
  std::string out;
  if (velmo::Base64DecodePlain(text, out) && (!plain || out != std::string(plain->begin(), plain->end())))
    std::abort();
  const std::span<const uint8_t> bytes(data, size);
  if (velmo::Base64EncodeSecret(bytes) != velmo::Base64Encode(bytes)) std::abort();
  return 0;
}
