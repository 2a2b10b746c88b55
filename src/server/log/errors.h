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
}  // namespace code

}  // namespace velmo::server
