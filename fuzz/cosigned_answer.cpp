// Fuzzes the reader of the log's cosigned-checkpoint answer (also a bundle's "cosigned" member):
// it must not crash, must hold to its caps, and an answer that reads must write and read back to
// the same text.
#include <cstdlib>
#include <string_view>

#include "json/json.h"
#include "logclient/cosigned.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = velmo::json::Parse(text);
  if (!v) return 0;
  velmo::logclient::CosignaturesView c;
  if (!velmo::logclient::FromJson(*v, c)) return 0;
  if (c.Cosigners.size() > velmo::logclient::kMaxCosigners || c.Cosignatures.size() > velmo::logclient::kMaxCosigners)
    std::abort();
  const std::string once = velmo::json::Write(velmo::logclient::ToJson(c));
  auto again = velmo::json::Parse(once);
  if (!again) std::abort();
  velmo::logclient::CosignaturesView back;
  if (!velmo::logclient::FromJson(*again, back)) std::abort();
  if (velmo::json::Write(velmo::logclient::ToJson(back)) != once) std::abort();
  return 0;
}
