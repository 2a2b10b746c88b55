// Registry writer: pushes blobs and a manifest under a tag, and deletes a manifest by digest.
//
// It speaks the least of the registry HTTP interface that a small artifact needs: a HEAD of each
// blob (present blobs are not sent again), a monolithic upload (POST, then one PUT with the
// whole blob), a PUT of the manifest and a DELETE of a manifest by digest. Authentication is the
// reader's (oci::Authorization), asked for "pull,push" the first time the registry answers 401.
// Nothing follows redirects; an upload address the registry hands out must stay on the
// registry's own scheme, host and port, so that the Authorization header never leaves it.
// Plain http only for the hosts in the client's PlainHTTP set, as for reading.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "oci/oci.h"
#include "ref/ref.h"

namespace velmo::oci {

inline constexpr size_t kMaxErrorBody = 64 * 1024;  // bytes of an error answer read for its text

struct Blob {
  std::string digest;     // "sha256:" and 64 lowercase hex digits of data
  std::string_view data;
};

// Pushes the blobs to r's repository (tag and digest of r are ignored), then the manifest under
// tag with its media type; gives the manifest's digest (the SHA-256 of its bytes, which the
// registry's Docker-Content-Digest must repeat when it sends one). Messages:
//   "no registry credentials for HOST (docker login HOST)": the registry asks for a login and
//     the Docker set-up holds none for HOST (r.Registry);
//   "the registry refused the push to REPO: <status>[: <the registry's error text>]";
//   "the registry answered digest D for the manifest, not D2";
//   "the registry sent an upload address on another host (URL)";
//   the reader's messages for host checks and authentication, and `<Method> "<url>": <reason>`
//   when an exchange itself fails.
Result<std::string> Push(const Client& c, Deadline deadline, const ref::Ref& r, std::span<const Blob> blobs,
                         std::string_view tag, std::string_view mediaType, std::string_view manifest);

// Deletes the manifest with this digest from r's repository (and so every tag that names it).
// Fails with why the registry kept it: "<status>[: <the registry's error text>]" (a registry that
// does not delete answers "405 Method Not Allowed: ..."), or the same messages as Push for
// credentials and exchanges.
Status Delete(const Client& c, Deadline deadline, const ref::Ref& r, std::string_view digest);

// The registry's error text of an answer body ({"errors":[{"code","message"}]}): the first
// error's message (else its code), control characters replaced, at most 200 bytes; empty when
// the body holds none. Exposed for tests and fuzzing.
std::string registryErrorText(std::string_view body);

}  // namespace velmo::oci
