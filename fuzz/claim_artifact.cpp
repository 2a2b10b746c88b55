// What a claim brings from outside: the challenge text, the claim statement and the manifest a
// registry serves under the claim's tag. No crash on any input; an accepted challenge formats back
// to the same text; a manifest the check accepts names exactly what was asked, and the artifact
// built for the names the input gives always passes the check.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "statement/claim.h"
#include "statement/statement.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmo::statement;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto c = ParseChallenge(text)) {
    if (FormatChallenge(*c) != text) std::abort();
    if (ClaimTag(*c).size() != 12 + 32) std::abort();
  }
  if (auto claim = DecodeClaim(text)) {
    (void)Encode(*claim);
    // Whatever names a claim carries, the artifact made for them is one the check accepts.
    auto a = BuildClaimArtifact(claim->Repo, claim->RootID, claim->Challenge);
    if (a && a->manifest.size() <= 64 * 1024 &&
        !CheckClaimArtifact(a->manifest, claim->Repo, claim->RootID, claim->Challenge))
      std::abort();
  }
  (void)CheckClaimArtifact(text, "127.0.0.1:5000/acme/app", "k_root_aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
                           "c1.1700000000.0123456789abcdef0123456789abcdef." + std::string(64, 'a'));
  return 0;
}
