// Registry client: resolves a tag to the manifest digest that a registry serves for it.
//
// It speaks the least of the registry HTTP interface that this needs: a HEAD request for the
// manifest, token (bearer) or basic authentication when the registry asks for it, and a GET of
// the manifest only when the answer carries no digest header. It never reads blobs or writes.
// Every request follows redirects by hand, so that each hop is checked: at most three redirects,
// https only (unless the host is in PlainHTTP), hosts the Allow filter accepts, and the
// Authorization header only ever goes to the host it was made for.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/result.h"
#include "ref/ref.h"

namespace velmo::oci {

// The cancellation context of a resolution: no request runs past this point in time.
using Deadline = std::chrono::steady_clock::time_point;

inline constexpr std::chrono::milliseconds kDefaultTimeout{15000};
inline constexpr size_t kMaxManifest = 4 * 1024 * 1024;  // manifest bytes hashed at most
inline constexpr size_t kMaxToken = 1024 * 1024;         // token answer bytes read at most
inline constexpr size_t kMaxHeaderBytes = 256 * 1024;    // response header bytes per answer
inline constexpr int kMaxRequests = 4;                   // requests per redirect chain

// Settings of the HTTP client used for every request.
struct HTTPClient {
  // Limit of one request, its redirects and the reading of its body included.
  std::chrono::milliseconds Timeout = kDefaultTimeout;
  // PEM file of certificate authorities to trust instead of the system's; empty: the system's.
  std::string CAFile;
};

// Gives the credentials kept for a registry name; false when there are none.
using Creds = std::function<bool(const std::string& registry, std::string& user, std::string& secret)>;
// Says whether a host (lower case, without port) may be contacted.
using Allow = std::function<bool(const std::string& host)>;

struct Client {
  std::optional<HTTPClient> HTTP;   // absent: the default settings above
  oci::Creds Creds;                 // absent: always anonymous
  std::string UserAgent;            // sent when not empty
  oci::Allow Allow;                 // absent: every host may be contacted
  std::set<std::string> PlainHTTP;  // host or host:port reached over plain http

  // The digest ("sha256:" and 64 lowercase hex digits) that the tag of r points at. Messages:
  //   "no tag to resolve", "this registry host is not read by the log",
  //   "the registry answered digest %q, not sha256",
  //   "the registry wants credentials for this repository", "tag not found in the registry",
  //   "the registry answered %s", "the registry sent no token realm", "token realm is not https",
  //   "token: %v", "the token server sent no token", "token server answered %s",
  //   "the registry asked for %q authentication".
  // Failures of the HTTP exchange itself read `<Method> "<url>": <reason>`, the reason being for
  // instance "redirect to <host> refused" or "context deadline exceeded".
  Result<std::string> Resolve(Deadline deadline, const ref::Ref& r) const;

  // The manifest the tag of r points at: its bytes (at most kMaxManifest) and their digest
  // ("sha256:" and 64 lowercase hex digits), read with one GET (and the same authentication as
  // Resolve). Resolve's messages, and "the manifest is larger than 4 MiB", "the registry names
  // the manifest %s, but its bytes hash to %s".
  struct Manifest {
    std::string bytes, digest;
  };
  Result<Manifest> ReadManifest(Deadline deadline, const ref::Ref& r) const;
};

// The host to contact for a registry name: Docker Hub's short name maps to its registry API
// host; every other name maps to itself.
std::string Endpoint(std::string_view registry);

// The Authorization value for r's repository after a 401 answer with this WWW-Authenticate
// header, as Resolve makes it (basic, or a bearer token asked for the scope
// "repository:<path>:<actions>", e.g. "pull,push"); Resolve's messages.
Result<std::string> Authorization(const Client& c, Deadline deadline, std::string_view wwwAuthenticate,
                                  const ref::Ref& r, std::string_view actions);

// The Accept header of manifest requests.
const std::string& AcceptHeader();

// A parsed WWW-Authenticate header: the first challenge's scheme as sent and its parameters
// (names lower-cased; a later parameter replaces an earlier one).
struct Challenge {
  std::string Scheme;
  std::map<std::string, std::string> Params;
};
// Exposed for tests and fuzzing.
Challenge parseChallenge(std::string_view header);

}  // namespace velmo::oci
