// Error answers of a JSON interface over HTTP: a status, a machine-readable code and a message,
// carried in velmo::Error so that they pass through Result like any other failure. The codes here
// are the ones the HTTP server gives itself; an interface adds its own in the same namespace.
#pragma once

#include <string>

#include "base/result.h"

namespace velmo::server {

// Codes of failures that any interface may give.
namespace code {
inline constexpr const char* kNotFound = "not_found";             // 404: no such path
inline constexpr const char* kBadRequest = "bad_request";         // 400: bad query or path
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
