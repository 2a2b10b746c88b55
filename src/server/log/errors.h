// The log's own error codes (beside the HTTP server's in server/http/errors.h): the answers to
// submissions and reads that clients act on.
#pragma once

#include "server/http/errors.h"

namespace velmo::server {

namespace code {
inline constexpr const char* kEmpty = "empty";                    // 404: no entries yet
inline constexpr const char* kRegistered = "registered";          // 409: key already registered
inline constexpr const char* kAlreadyRevoked = "already_revoked"; // 409: key already revoked
inline constexpr const char* kUnknownKey = "unknown_key";         // 404: key not registered
inline constexpr const char* kBadEnvelope = "bad_envelope";       // 400: body is not an envelope
inline constexpr const char* kUnsupported = "unsupported_type";   // 400: payload type not accepted
inline constexpr const char* kNotCanonical = "not_canonical";     // 400: payload not canonical JSON
inline constexpr const char* kBadStatement = "bad_statement";     // 400: statement fields wrong
inline constexpr const char* kBadKey = "bad_key";                 // 400: public keys do not decode or match their ids
inline constexpr const char* kBadSignature = "bad_signature";     // 400: signatures do not verify
inline constexpr const char* kUnregistered = "unregistered";      // 403: signing key not registered
inline constexpr const char* kRevoked = "revoked";                // 403: signing key revoked
inline constexpr const char* kNotHolder = "not_holder";           // 403: repository held by another root
inline constexpr const char* kNotAuthorized = "not_authorized";   // 403: revocation by a foreign key
inline constexpr const char* kChain = "chain";                    // 409: tag statement breaks its chain
// Claims of repositories by proof of push.
inline constexpr const char* kClaimsOff = "claims_off";                   // 503: the log reads no registries
inline constexpr const char* kRegistryNotAllowed = "registry_not_allowed"; // 403: a registry the log does not read
inline constexpr const char* kChallengeInvalid = "challenge_invalid";     // 403: not this log's challenge for it
inline constexpr const char* kChallengeExpired = "challenge_expired";     // 410: too late
inline constexpr const char* kChallengeUsed = "challenge_used";           // 409: a claim holds it already
inline constexpr const char* kRegistryUnreadable = "registry_unreadable"; // 502: the registry could not be read
inline constexpr const char* kArtifactDiffers = "artifact_differs";       // 409: the registry serves another artifact
inline constexpr const char* kBusy = "busy";                              // 503: too many claims being checked
}  // namespace code

}  // namespace velmo::server
