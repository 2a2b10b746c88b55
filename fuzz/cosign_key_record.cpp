// Fuzzes the cosigner's public key record: a record that is read writes back to one that reads
// to the same key.
#include <cstdlib>
#include <string_view>

#include "cosign/cosignature.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto k = velmo::cosign::ParseKeyRecord(text);
  if (!k) return 0;
  auto again = velmo::cosign::ParseKeyRecord(velmo::cosign::WriteKeyRecord(k->Key, k->Name));
  if (!again || again->Key.id != k->Key.id || again->Key.mlEncoding != k->Key.mlEncoding) std::abort();
  return 0;
}
