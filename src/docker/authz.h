// Docker's authorization plugin protocol: the bodies the daemon posts to /AuthZPlugin.AuthZReq
// and /AuthZPlugin.AuthZRes, the answers it expects, and which requests bring in or start an
// image.
//
// The daemon asks before it acts on each API request (AuthZReq) and again before it answers
// (AuthZRes). Only two kinds of request concern verification: a pull (POST /images/create with
// fromImage) and a container's creation (POST /containers/create, whose JSON body names the
// image). `docker run` makes both. Everything else is allowed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace velmo::docker {

// The largest request body read. The daemon sends a request body only when it is JSON and under
// 1 MiB, base64-encoded, and the AuthZRes body carries the answer's body as well.
inline constexpr size_t kMaxAuthZBody = 8 * 1024 * 1024;
// The largest RequestUri looked at.
inline constexpr size_t kMaxRequestURI = 64 * 1024;

struct AuthZRequest {
  std::string User;
  std::string UserAuthNMethod;
  std::string RequestMethod;
  std::string RequestURI;   // the member "RequestUri": path and query as the client sent them
  std::string RequestBody;  // decoded from base64; empty when the daemon sent none
  std::vector<std::pair<std::string, std::string>> RequestHeaders;
  int64_t ResponseStatusCode = 0;  // AuthZRes only
};

// Reads an AuthZReq or AuthZRes body. Member names are matched without regard to letter case, as
// the daemon's own decoder does. Errors: "authz: body larger than %d bytes", "authz: %s" for
// malformed JSON or members of the wrong type, "authz: RequestUri longer than %d bytes".
Result<AuthZRequest> ParseAuthZRequest(std::string_view body);

// What a request does with an image.
enum class ImageUse {
  None,    // nothing that verification judges
  Pull,    // POST /images/create?fromImage=...: the daemon fetches an image from a registry
  Import,  // POST /images/create?fromSrc=...: bytes from the client or a URL become a named image
  Create,  // POST /containers/create: a container is made from an image
};

struct ImageRequest {
  ImageUse Use = ImageUse::None;
  // The reference as the request names it: "repo", "repo:tag" or "repo@sha256:..." (not yet
  // parsed or normalised). For an import, the repository and tag it is stored under (may be empty).
  std::string Reference;
};

// Finds the image that a request brings in or starts. The path is compared after its query is cut
// off, percent-escapes are decoded, empty and "." segments are dropped and an API version prefix
// ("/v1.41") is removed, so that every spelling the daemon routes to the same handler is caught.
// Errors (the request must then be denied): "authz: a container's creation without a readable
// JSON body", "authz: the request's query cannot be read", "authz: a pull without fromImage".
Result<ImageRequest> ImageOf(const AuthZRequest& req);

// The answer to AuthZReq / AuthZRes: {"Allow":...,"Msg":...,"Err":...} (Msg and Err left out
// when empty). The daemon shows Msg to the client on a denial; Err means the plugin failed.
std::string Answer(bool allow, std::string_view msg = "", std::string_view err = "");
// The answer to /Plugin.Activate.
std::string ActivateAnswer();

// Percent-decoding of a query value ("+" is a blank) or of a path ("+" stays). False on a bad
// escape.
bool Unescape(std::string_view in, bool query, std::string& out);

}  // namespace velmo::docker
