// Claims of a repository by proof of push: the log's challenge, the tag it names, and the small
// OCI artifact a claimant pushes under that tag.
//
// A challenge is made by the log for one repository and one root key and is valid until its
// expiry: "c1.<expiry, seconds since 1970>.<nonce, 32 lowercase hex>.<mac, 64 lowercase hex>".
// The mac binds the repository, the root id, the expiry and the nonce under a secret of the log's
// (see ChallengeMacInput); only the log can check it. The claimant pushes the artifact under the
// tag "velmo-claim-<nonce>" and signs a claim statement naming the artifact's manifest digest.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace velmo::statement {

inline constexpr const char* kClaimTagPrefix = "velmo-claim-";
inline constexpr int64_t kChallengeSeconds = 300;  // how long a challenge stays valid

// The artifact's types: the manifest's artifactType, and its one layer's media type.
inline constexpr const char* kClaimArtifactType = "application/vnd.velmo.claim.v1";
inline constexpr const char* kClaimLayerType = "application/vnd.velmo.claim.v1+json";
inline constexpr const char* kOciManifestType = "application/vnd.oci.image.manifest.v1+json";
inline constexpr const char* kOciEmptyType = "application/vnd.oci.empty.v1+json";
// The manifest's annotations that name what the artifact claims.
inline constexpr const char* kAnnotationRepo = "dev.velmo.claim.repo";
inline constexpr const char* kAnnotationRoot = "dev.velmo.claim.root_id";
inline constexpr const char* kAnnotationChallenge = "dev.velmo.claim.challenge";

struct Challenge {
  int64_t Expires = 0;
  std::string Nonce;  // 32 lowercase hex digits
  std::string Mac;    // 64 lowercase hex digits
};

// "challenge: not of the form c1.<expiry>.<nonce>.<mac>" for anything else.
Result<Challenge> ParseChallenge(std::string_view text);
std::string FormatChallenge(const Challenge& c);
// The bytes the log's mac covers: "velmo claim challenge\n" repo "\n" root "\n" expiry "\n" nonce.
std::string ChallengeMacInput(std::string_view repo, std::string_view rootID, int64_t expires, std::string_view nonce);
// The tag the artifact is pushed under: "velmo-claim-" + nonce.
std::string ClaimTag(const Challenge& c);

// The artifact for a claim. Blobs and manifest are given with their digests
// ("sha256:" + 64 lowercase hex) so that a client can push them as they are.
struct ClaimArtifact {
  std::string config, configDigest;      // the empty JSON object "{}"
  std::string layer, layerDigest;        // canonical JSON {"challenge","repo","root_id"}
  std::string manifest, manifestDigest;  // the OCI image manifest
};
Result<ClaimArtifact> BuildClaimArtifact(std::string_view repo, std::string_view rootID, std::string_view challenge);

// Checks a manifest a registry served under a claim's tag: an OCI image manifest (at most 64 KiB)
// whose annotations name this repository, root and challenge. Refusals:
//   "the artifact is not an OCI image manifest"
//   "the artifact names repository %s, not %s" (and likewise "root", "challenge"; "(none)" when missing)
Status CheckClaimArtifact(std::string_view manifest, std::string_view repo, std::string_view rootID,
                          std::string_view challenge);

}  // namespace velmo::statement
