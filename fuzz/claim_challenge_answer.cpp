// The reader of the log's challenge answer: no crash on any input, and an answer it accepts is
// consistent (its tag and expiry are the ones its challenge names).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/json.h"
#include "logclient/claim.h"
#include "statement/statement.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = velmo::json::Parse(text);
  if (!v) return 0;
  auto a = velmo::logclient::ReadChallengeAnswer(*v, "127.0.0.1:5000/team/app", "k_root_abc");
  if (!a) return 0;
  if (a->Tag != velmo::statement::ClaimTag(a->Parsed)) std::abort();
  if (a->ExpiresAt != velmo::statement::FormatTime(a->Parsed.Expires)) std::abort();
  if (velmo::statement::FormatChallenge(a->Parsed) != a->Challenge) std::abort();
  return 0;
}
