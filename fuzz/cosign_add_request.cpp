// Fuzzes the add-checkpoint request body: a body that is read writes back to one that reads the
// same.
#include <cstdlib>
#include <string_view>

#include "cosign/request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto r = velmo::cosign::ParseAddRequest(body);
  if (!r) return 0;
  auto again = velmo::cosign::ParseAddRequest(velmo::cosign::WriteAddRequest(*r));
  if (!again || again->LogKeyID != r->LogKeyID || again->OldSize != r->OldSize || again->Proof != r->Proof ||
      again->Note != r->Note)
    std::abort();
  return 0;
}
