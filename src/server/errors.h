// The log server's error answers: an HTTP status, a machine-readable code and a message, carried
// in velmo::Error so that they pass through Result like any other failure.
#pragma once

#include <string>

#include "base/result.h"

namespace velmo::server {

// Codes that clients act on, and the others this server gives.
namespace code {
inline constexpr const char* kEmpty = "empty";                    // 404: no entries yet
inline constexpr const char* kRegistered = "registered";          // 409: key already registered
inline constexpr const char* kAlreadyRevoked = "already_revoked"; // 409: key already revoked
inline constexpr const char* kUnknownKey = "unknown_key";         // 404: key not registered
inline constexpr const char* kNotFound = "not_found";             // 404: no such path
inline constexpr const char* kBadRequest = "bad_request";         // 400: bad query or path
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
inline constexpr const char* kTooLarge = "too_large";             // 413: body over the limit
inline constexpr const char* kRateLimited = "rate_limited";       // 429: too many submissions; Retry-After says when
inline constexpr const char* kInternal = "internal";              // 500: the server failed
inline constexpr const char* kUnavailable = "unavailable";        // 503: store failed or shutting down
}  // namespace code

inline Error ApiError(int status, std::string apiCode, std::string msg) {
  Error e;
  e.msg = std::move(msg);
  e.httpStatus = status;
  e.apiCode = std::move(apiCode);
  return e;
}

inline Unexpected ApiErr(int status, std::string apiCode, std::string msg) {
  return Fail(ApiError(status, std::move(apiCode), std::move(msg)));
}

}  // namespace velmo::server
