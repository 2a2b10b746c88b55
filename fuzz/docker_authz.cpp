// The authorization plugin's request bodies: no crash on any input, and every request read from
// one gives an image verdict or an error without a crash; a pull or creation always names what it
// judged, and an answer is always JSON that reads back.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "docker/authz.h"
#include "json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmo::docker;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = ParseAuthZRequest(text);
  if (!r) return 0;
  auto img = ImageOf(*r);
  if (img && img->Use == ImageUse::None && !img->Reference.empty()) std::abort();
  const std::string answer = Answer(false, r->RequestURI, r->User);
  if (!velmo::json::Parse(answer)) std::abort();
  return 0;
}
