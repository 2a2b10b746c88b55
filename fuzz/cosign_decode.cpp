// Fuzzes the one-line cosignature encoding: whatever Decode accepts encodes to a line that
// decodes to the same cosignature.
#include <cstdlib>
#include <string_view>

#include "cosign/cosignature.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto c = velmo::cosign::Decode(line);
  if (!c) return 0;
  auto again = velmo::cosign::Decode(velmo::cosign::Encode(*c));
  if (!again || again->KeyID != c->KeyID || again->Time != c->Time || again->Ed != c->Ed || again->ML != c->ML)
    std::abort();
  return 0;
}
