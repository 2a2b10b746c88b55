// A pull's progress stream and the daemon's image description: no crash on any input, and the
// verdict on a stream does not depend on how it is cut into pieces.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "docker/engine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmo::docker;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ProgressReader whole;
  (void)whole.feed(text);
  auto a = whole.finish();
  ProgressReader pieces;
  const size_t step = size > 0 ? 1 + data[0] % 7 : 1;
  for (size_t i = 0; i < size; i += step) (void)pieces.feed(text.substr(i, step));
  auto b = pieces.finish();
  if (a.has_value() != b.has_value()) std::abort();
  if (!a && a.error().msg != b.error().msg) std::abort();
  (void)ParseImage(text);
  (void)ErrorMessage(text);
  return 0;
}
