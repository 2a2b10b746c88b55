// The plugin server's request heads: no crash on any input, and an accepted head never promises
// a body larger than the cap.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "docker/authz.h"
#include "docker/pluginserver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmo::docker;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto h = ParseRequestHead(text, kMaxAuthZBody);
  if (h && h->contentLength > kMaxAuthZBody) std::abort();
  if (!h && h.error().httpStatus < 400) std::abort();
  return 0;
}
