/*
 * Asks the log for a challenge and posts claim envelopes, turning the JSON answers into typed
 * values. A challenge answer is accepted only when it repeats the request's repo and root and when
 * its tag and expiry equal those derived from the challenge itself. Submitting only decodes the
 * acceptance.
 */
#include "logclient/claim.h"

#include "statement/statement.h"

namespace velmo::logclient {
namespace {

// A missing member and one that is not a string give the same message, and out is then left
// untouched.
Status stringMember(const json::Value& v, const char* name, std::string& out) {
  const json::Value* m = v.find(name);
  if (!m || !m->isString()) return Err(std::string("the log's challenge answer has no \"") + name + "\" text");
  out = m->text;
  return {};
}

}  // namespace

Result<ChallengeAnswer> ReadChallengeAnswer(const json::Value& v, std::string_view repo, std::string_view rootID) {
  if (!v.isObject()) return Err("the log's challenge answer is not a JSON object");
  ChallengeAnswer a;
  VTRY(stringMember(v, "repo", a.Repo));
  VTRY(stringMember(v, "root_id", a.RootID));
  VTRY(stringMember(v, "challenge", a.Challenge));
  VTRY(stringMember(v, "tag", a.Tag));
  VTRY(stringMember(v, "expires_at", a.ExpiresAt));
  if (a.Repo != repo || a.RootID != rootID)
    return Err("the log's challenge answer is for another repository or root");
  auto parsed = statement::ParseChallenge(a.Challenge);
  if (!parsed) return Err("the log's challenge answer holds a malformed challenge");
  a.Parsed = std::move(*parsed);
  // Both checks below need Parsed filled in, as they compute the expected text from it.
  if (a.Tag != statement::ClaimTag(a.Parsed)) return Err("the log's challenge answer names a tag its challenge does not");
  // The comparison is of text, so the same instant spelled another way is refused.
  if (a.ExpiresAt != statement::FormatTime(a.Parsed.Expires))
    return Err("the log's challenge answer names an expiry its challenge does not");
  return a;
}

Result<ChallengeAnswer> AskChallenge(ApiClient& api, std::string_view repo, std::string_view rootID) {
  json::Value req = json::Value::Object();
  req.add("repo", json::Value::String(std::string(repo))).add("root_id", json::Value::String(std::string(rootID)));
  VASSIGN(json::Value v, api.post(kChallengePath, json::Write(req)));
  return ReadChallengeAnswer(v, repo, rootID);
}

Result<logd::Accepted> SubmitClaim(ApiClient& api, std::string_view envelope) {
  VASSIGN(json::Value v, api.post(kClaimsPath, envelope));
  logd::Accepted acc;
  VTRY(logd::FromJson(v, acc));
  return acc;
}

}  // namespace velmo::logclient
