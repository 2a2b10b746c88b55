/*
 * Answers the two claim routes: one hands out a challenge that can be checked later without being
 * kept, the other takes a signed claim and proves it by reading the registry. Challenge wraps
 * MakeChallenge, which refuses bad input before it draws a nonce and has the sequencer compute the
 * mac. Claim passes the body to the sequencer together with a callback to Read, so the registry is
 * read from inside SubmitClaim. The state shared between calls is the reading_ counter, which
 * bounds those readings. Both routes report their outcome once through Count.
 */
#include "server/log/claims.h"

#include "base/encoding.h"
#include "base/text.h"
#include "crypto/random.h"
#include "oci/oci.h"
#include "ref/ref.h"
#include "server/log/errors.h"
#include "statement/claim.h"
#include "statement/statement.h"

namespace velmo::server {
namespace {

constexpr const char* kClaimsOffMsg =
    "this log does not read registries (velmo-logd --witness), so it cannot check a claim";

Unexpected BadRequest(std::string msg) { return ApiErr(400, code::kBadRequest, std::move(msg)); }

// The registry host of a repository as --witness-allow names hosts: lower case, without port.
std::string HostOf(const ref::Ref& r) {
  // The port is cut only when no ']' follows the last colon: "[::1]:5000" becomes "[::1]", while a
  // bare "[::1]" keeps its colons.
  std::string host = oci::Endpoint(r.Registry);
  const size_t colon = host.rfind(':');
  if (colon != std::string::npos && host.find(']', colon) == std::string::npos) host.resize(colon);
  return Lower(host);
}

}  // namespace

bool IsRootID(std::string_view text) {
  constexpr std::string_view prefix = "k_root_";
  // The prefix has 7 characters, so only texts of 39 pass. The length is compared first, and the
  // loop below then sees exactly 32 characters.
  if (text.size() != prefix.size() + 32 || !text.starts_with(prefix)) return false;
  for (char c : text.substr(prefix.size()))
    if (!((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'))) return false;
  return true;
}

Claims::Claims(Sequencer& seq, Witness* witness, ClaimsOptions opts)
    : seq_(seq), witness_(witness), opts_(std::move(opts)) {}

// A null e means success and reports the label ok. An error reports its API code, or plain "error"
// when it carries none.
void Claims::Count(const Error* e, const char* ok) {
  if (!opts_.onResult) return;
  if (!e) return opts_.onResult(ok);
  const Error* api = FindApi(*e);
  opts_.onResult(api ? std::string_view(api->apiCode) : std::string_view("error"));
}

Result<logd::ChallengeView> Claims::Challenge(std::string_view body) {
  auto r = MakeChallenge(body);
  Count(r ? nullptr : &r.error(), "challenge");
  return r;
}

Result<logd::ChallengeView> Claims::MakeChallenge(std::string_view body) {
  // The form of the request is checked before the witness, so a malformed one gets 400 even where
  // claims are off.
  auto req = logd::ParseChallengeRequest(body);
  if (!req) return BadRequest(req.error().msg);
  auto r = ref::Parse(req->Repo);
  if (!r || r->Repo() != req->Repo || !r->Tag.empty() || !r->Digest.empty())
    return BadRequest("repo must name a registry repository without tag or digest, as statements name it "
                      "(such as registry.example.com/team/app), not " + Quote(req->Repo));
  if (!IsRootID(req->RootID))
    return BadRequest("root_id must be a root key id (k_root_ and 32 base32 characters), not " + Quote(req->RootID));
  if (!witness_) return ApiErr(503, code::kClaimsOff, kClaimsOffMsg);
  const std::string host = HostOf(*r);
  if (!witness_->Reads(host))
    return ApiErr(403, code::kRegistryNotAllowed,
                  "this log does not read registry " + host + " (velmo-logd --witness-allow)");

  statement::Challenge c;
  c.Expires = seq_.Now() + statement::kChallengeSeconds;
  Bytes nonce(16);
  VTRY(crypto::RandomBytes(nonce));
  c.Nonce = HexEncode(nonce);
  // The mac covers the expiry and the nonce, so both must be set before this line, and the text
  // and tag formatted below need the finished mac.
  c.Mac = seq_.ChallengeMac(statement::ChallengeMacInput(req->Repo, req->RootID, c.Expires, c.Nonce));
  logd::ChallengeView v;
  v.Repo = req->Repo;
  v.RootID = req->RootID;
  v.Challenge = statement::FormatChallenge(c);
  v.Tag = statement::ClaimTag(c);
  v.ExpiresAt = statement::FormatTime(c.Expires);
  return v;
}

Result<logd::Accepted> Claims::Claim(std::string body, std::string_view client) {
  // The callback uses witness_ without a test of its own, which holds because it is built only on
  // the branch where witness_ is set.
  Result<logd::Accepted> r = witness_ ? seq_.SubmitClaim(std::move(body), client,
                                                         [this](const std::string& repo, const std::string& tag) {
                                                           return Read(repo, tag);
                                                         })
                                      : Result<logd::Accepted>(ApiErr(503, code::kClaimsOff, kClaimsOffMsg));
  Count(r ? nullptr : &r.error(), "accepted");
  return r;
}

Result<Sequencer::Served> Claims::Read(const std::string& repo, const std::string& tag) {
  // A slot of the global bound, or busy at once: a reading may take the whole witness time limit.
  if (reading_.fetch_add(1) >= opts_.maxReads) {
    // fetch_add gives the count before the addition: with maxReads 4, callers that see 0 to 3 go
    // on, and one that sees 4 gives its slot back here. A maxReads of 0 refuses every reading.
    reading_.fetch_sub(1);
    return ApiErr(503, code::kBusy, "too many claims are being checked; try again shortly");
  }
  // Gives the slot back on every way out from here on. A path that missed it would lower the bound
  // for as long as the server runs.
  struct Release {
    std::atomic<size_t>& n;
    ~Release() { n.fetch_sub(1); }
  } release{reading_};
  auto served = witness_->ReadManifest(repo, tag);
  if (!served)
    return ApiErr(502, code::kRegistryUnreadable,
                  "the log could not read " + repo + ":" + tag + " at its registry: " + served.error().msg);
  return served;
}

}  // namespace velmo::server
