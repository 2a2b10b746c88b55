#include "verify/claims.h"

#include <algorithm>

#include "base/encoding.h"
#include "base/text.h"
#include "canon/canon.h"
#include "dsse/dsse.h"
#include "keys/keys.h"
#include "statement/claim.h"
#include "verify/quick.h"

namespace velmo::verify {
namespace {

// The statement of an envelope of the given payload type, read in full; canonical when asked.
velmo::Result<std::pair<dsse::Envelope, std::string>> open(std::string_view body, std::string_view payloadType,
                                                            bool canonical) {
  VASSIGN(dsse::Envelope env, dsse::Parse(body));
  if (env.payloadType != payloadType) return Err("payload type " + Quote(env.payloadType));
  VASSIGN(velmo::Bytes raw, env.PayloadBytes());
  std::string payload(AsText(raw));
  if (canonical && !canon::Equal(payload)) return Err("statement is not canonical");
  return std::pair<dsse::Envelope, std::string>{std::move(env), std::move(payload)};
}

}  // namespace

velmo::Result<statement::Claim> ProvenClaim(const tlog::Entry& e, const tlog::Entry* next) {
  if (e.Kind != statement::kKindClaim) return Err("not a claim statement");
  VASSIGN(auto opened, open(e.Body, statement::kClaimPayload, true));
  VASSIGN(statement::Claim c, statement::DecodeClaim(opened.second));
  if (c.Type != statement::kClaimType) return Err("not a claim statement");
  auto challenge = statement::ParseChallenge(c.Challenge);
  if (!challenge || statement::ClaimTag(*challenge) != c.TagName) return Err("claim tag does not match its challenge");
  VASSIGN(velmo::Bytes ed, keys::B64Dec(c.RootEd25519));
  VASSIGN(velmo::Bytes ml, keys::B64Dec(c.RootMLDSA65));
  VASSIGN(keys::PublicKey root, keys::ParsePublic("root", c.RootID, ed, ml));
  if (!keys::VerifyEnvelope(opened.first, root)) return Err("claim signature");

  if (!next || next->Index != e.Index + 1 || next->Kind != statement::kKindWitness)
    return Err("no witness record after the claim");
  auto seen = open(next->Body, statement::kWitnessPayload, false);
  if (!seen) return Err("no witness record after the claim");
  auto w = statement::DecodeWitness(seen->second);
  if (!w || w->Type != statement::kWitnessType) return Err("no witness record after the claim");
  if (w->Repo != c.Repo || w->TagName != c.TagName || w->Digest != c.Artifact)
    return Err("the witness record after the claim saw something else");
  return c;
}

std::optional<HeldBy> NewestClaim(const Source& log, std::string_view repo) {
  const std::span<const tlog::Entry> entries = log.Entries();
  const std::vector<Needle> wanted{Needle(repo, true)};
  std::string scratch;
  for (size_t i = entries.size(); i-- > 0;) {
    const tlog::Entry& e = entries[i];
    if (e.Kind != statement::kKindClaim) continue;
    if (quickLook(e.Body, wanted, scratch) == Quick::Skip) continue;
    const tlog::Entry* next = i + 1 < entries.size() ? &entries[i + 1] : nullptr;
    auto c = ProvenClaim(e, next);
    if (c && c->Repo == repo) return HeldBy{c->RootID, e.Index};
  }
  return std::nullopt;
}

}  // namespace velmo::verify
