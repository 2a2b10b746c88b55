// The client's side of the log's claim routes: asking for a challenge and submitting a claim.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "json/json.h"
#include "logclient/api.h"
#include "logd/logd.h"
#include "statement/claim.h"

namespace velmo::logclient {

inline constexpr const char* kChallengePath = "/api/v1/claims/challenge";
inline constexpr const char* kClaimsPath = "/api/v1/claims";

// The log's answer to a challenge request.
struct ChallengeAnswer {
  std::string Repo, RootID;
  std::string Challenge;  // "c1.<expiry>.<nonce>.<mac>"
  std::string Tag;        // "velmo-claim-<nonce>"
  std::string ExpiresAt;  // RFC 3339, UTC, whole seconds
  statement::Challenge Parsed;
};

// Reads the answer to a challenge request for repo and rootID. It must be an object whose
// "repo", "root_id", "challenge", "tag" and "expires_at" are strings; repo and root_id must be
// the ones asked for, the challenge well formed, the tag the one the challenge names and
// expires_at its expiry. Else "the log's challenge answer <what is wrong>".
Result<ChallengeAnswer> ReadChallengeAnswer(const json::Value& v, std::string_view repo, std::string_view rootID);

// POSTs {"repo","root_id"} to the challenge route and reads the answer. The log's refusals come
// back as api errors (Error::apiCode, the log's text).
Result<ChallengeAnswer> AskChallenge(ApiClient& api, std::string_view repo, std::string_view rootID);

// POSTs a claim envelope to the claims route; the log's acceptance answer.
Result<logd::Accepted> SubmitClaim(ApiClient& api, std::string_view envelope);

}  // namespace velmo::logclient
