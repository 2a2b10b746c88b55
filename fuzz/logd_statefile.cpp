// Fuzzes the reader of velmo-logd's state file: the bytes of the file as the server reads them at
// start. A file that parses must write back to the same bytes.
#include <cstdlib>
#include <string_view>

#include "server/log/statefile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto note = velmo::server::ParseStateFile(bytes);
  if (note && velmo::server::StateFileText(*note) != bytes) std::abort();
  return 0;
}
