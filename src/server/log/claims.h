// Claims of repositories by proof of push: the log's two routes behind the HTTP layer.
//
// A root asks for a challenge for (repository, root id); the log answers with one it can check
// later without keeping anything (its mac binds repository, root, expiry and nonce, see
// statement/claim.h and Sequencer::ChallengeMac). The root pushes a small artifact under the tag
// named from the challenge and sends a claim statement; the log reads that tag at the registry
// itself, through the witness's client (only hosts of --witness-allow, with --witness-auth
// logins, --witness-ca, the witness time limit), checks what it serves, and logs the claim with a
// witness record of what it read (Sequencer::SubmitClaim).
//
// Registry readings for claims are bounded for the whole server: at most maxReads at once, more
// are refused with 503 "busy" at once instead of waiting. Each answer is counted in the metrics.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "logd/logd.h"
#include "server/log/sequencer.h"
#include "server/log/witness.h"

namespace velmo::server {

struct ClaimsOptions {
  size_t maxReads = 4;                                 // registry readings for claims at once
  std::function<void(std::string_view result)> onResult;  // one per answer: see Metrics::Claim
};

class Claims {
 public:
  // witness is the log's registry reader; none when the log reads no registries (no --witness),
  // and then every claim route answers 503 "claims_off". Both must outlive this.
  Claims(Sequencer& seq, Witness* witness, ClaimsOptions opts = {});

  // POST /api/v1/claims/challenge. Refusals: 400 "bad_request", 503 "claims_off",
  // 403 "registry_not_allowed".
  Result<logd::ChallengeView> Challenge(std::string_view body);
  // POST /api/v1/claims: see Sequencer::SubmitClaim. Besides its refusals: 503 "claims_off",
  // 503 "busy", 502 "registry_unreadable".
  Result<logd::Accepted> Claim(std::string body, std::string_view client);

 private:
  Result<logd::ChallengeView> MakeChallenge(std::string_view body);
  Result<Sequencer::Served> Read(const std::string& repo, const std::string& tag);
  void Count(const Error* e, const char* ok);

  Sequencer& seq_;
  Witness* witness_;
  ClaimsOptions opts_;
  std::atomic<size_t> reading_{0};
};

// Whether text is a root key id: "k_root_" and 32 lowercase base32 characters.
bool IsRootID(std::string_view text);

}  // namespace velmo::server
