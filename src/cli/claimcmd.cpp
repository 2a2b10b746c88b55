// The claim command: proves to the log that the holder of a root key can push to a repository,
// so that the log counts that root as the repository's holder from then on.
//
// The log hands out a challenge bound to the repository and the root; the command pushes a small
// artifact naming both under the challenge's tag with the user's registry login, signs a claim
// statement with the root key and submits it. The log reads the tag itself before it logs the
// claim with what the registry served. The tag is deleted afterwards where the registry allows it.
#include <chrono>
#include <string>

#include "cli/cli.h"
#include "cli/creds.h"
#include "cli/keyinfo.h"
#include "docs/docs.h"
#include "keys/keys.h"
#include "logclient/api.h"
#include "logclient/claim.h"
#include "logclient/home.h"
#include "logclient/pin.h"
#include "oci/push.h"
#include "ref/ref.h"
#include "statement/claim.h"
#include "statement/statement.h"

namespace velmo::cli {
namespace {

constexpr std::chrono::seconds kRegistryDeadline{60};
constexpr const char* kUsage = "velmo claim <registry/repository> --name <key name>";

// The log's refusal as the command reports it: its text and, when it gave one, its code; exit 1.
// Anything else (no answer, a malformed one) stays a failure of status 2.
Unexpected logRefusal(Error e) {
  if (const Error* a = FindApi(e)) return ExitErr(1, a->msg + (a->apiCode.empty() ? "" : " (" + a->apiCode + ")"));
  return Fail(std::move(e));
}

// Removes the challenge tag (by the artifact's digest) and says whether the registry let it go.
void removeTag(Cli& c, const oci::Client& reg, const ref::Ref& r, const std::string& tag, const std::string& digest) {
  auto del = oci::Delete(reg, std::chrono::steady_clock::now() + kRegistryDeadline, r, digest);
  if (del)
    c.line("removed    " + r.Repo() + ":" + tag);
  else
    c.line("kept       " + r.Repo() + ":" + tag + ": the registry does not delete tags (" + del.error().msg + ")");
}

// The claim statement for the challenge and the pushed artifact, signed by the root key.
Result<std::string> signedClaim(const keys::Key& root, const ref::Ref& r, const logclient::ChallengeAnswer& ch,
                                const std::string& artifact) {
  const keys::PublicKey pub = root.Public();
  statement::Claim claim;
  claim.Repo = r.Repo();
  claim.TagName = ch.Tag;
  claim.Challenge = ch.Challenge;
  claim.Artifact = artifact;
  claim.RootID = root.ID();
  claim.RootEd25519 = keys::B64(pub.ed);
  claim.RootMLDSA65 = keys::B64(pub.mlEncoding);
  claim.IssuedAt = statement::FormatTime(docs::UnixSeconds(std::chrono::system_clock::now()));
  VASSIGN(statement::Encoded enc, statement::Encode(claim));
  return root.Envelope(statement::kClaimPayload, enc.bytes);
}

}  // namespace

Status claim(Cli& c, const Args& args) {
  std::string name;
  FlagSet fs("claim");
  fs.String("name", &name, "", "key name whose root key claims the repository");
  fs.String("key", &name, "", "same as --name");
  VASSIGN(Args pos, parse(fs, args));
  if (pos.size() != 1) return fail(kUsage);
  auto parsed = ref::Parse(pos[0]);
  if (!parsed) return fail(parsed.error().msg);
  const ref::Ref r{parsed->Registry, parsed->Repository, "", ""};
  if (!parsed->Tag.empty() || !parsed->Digest.empty())
    return fail("claim a repository, like " + r.Repo() + " (without a tag or digest)");
  if (name.empty()) return fail(kUsage);

  VASSIGN(Pair pair, loadPair(name));
  if (!pair.root)
    return fail("the root key " + pair.info.RootName +
                ".root.key is not readable with this passphrase; claiming needs the root key");
  const keys::Key& root = *pair.root;
  VASSIGN(logclient::ApiClient * api, c.client());
  VASSIGN(logclient::State st, logclient::loadState());
  VASSIGN(logd::LogKey lk, api->logKey());
  // Nothing is sent to a log whose key does not match the pin.
  VTRY(logclient::pinned(st, api->base(), lk, c.out));

  auto ch = logclient::AskChallenge(*api, r.Repo(), root.ID());
  if (!ch) return logRefusal(std::move(ch).error());
  c.line("challenge  " + ch->Tag + " for " + r.Repo() + ", valid until " + ch->ExpiresAt);

  VASSIGN(statement::ClaimArtifact art, statement::BuildClaimArtifact(r.Repo(), root.ID(), ch->Challenge));
  const oci::Client reg = registryClient(r);
  const oci::Blob blobs[] = {{art.configDigest, art.config}, {art.layerDigest, art.layer}};
  auto pushed = oci::Push(reg, std::chrono::steady_clock::now() + kRegistryDeadline, r, blobs, ch->Tag,
                          statement::kOciManifestType, art.manifest);
  if (!pushed) return fail(pushed.error().msg);
  c.line("pushed     " + r.Repo() + ":" + ch->Tag + " as " + *pushed);

  auto envelope = signedClaim(root, r, *ch, *pushed);
  if (!envelope) {
    removeTag(c, reg, r, ch->Tag, *pushed);
    return fail(envelope.error().msg);
  }
  auto accepted = logclient::SubmitClaim(*api, *envelope);
  if (!accepted) {
    // The artifact is of no use once the log has refused the claim.
    removeTag(c, reg, r, ch->Tag, *pushed);
    return logRefusal(std::move(accepted).error());
  }
  c.line("claimed    " + r.Repo() + " for root " + shortID(root.ID()) + " at entry " + comma(accepted->Index) +
         ", push proven");
  removeTag(c, reg, r, ch->Tag, *pushed);
  return {};
}

}  // namespace velmo::cli
