// The reader of a registry's error answer: no crash on any input, and the text it gives is short
// and free of control characters, so it can be shown on a terminal.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "oci/push.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string got = velmo::oci::registryErrorText(text);
  if (got.size() > 200) std::abort();
  for (char c : got)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) std::abort();
  return 0;
}
