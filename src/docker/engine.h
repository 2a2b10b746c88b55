// A client of the Docker Engine API over the daemon's Unix socket: enough to check the daemon is
// there, pull an image by digest, tag it and read it back.
//
// Every call is one blocking HTTP request through libcurl. Answers are read with fixed caps, and a
// pull's progress stream line by line, so a daemon (or whatever listens on the socket) cannot make
// this process hold more than a few MiB.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace velmo::docker {

inline constexpr std::string_view kDefaultSocket = "/var/run/docker.sock";
// The largest answer read in full (inspect, errors), and the longest line of a pull's progress.
inline constexpr size_t kMaxAnswer = 4 * 1024 * 1024;
inline constexpr size_t kMaxProgressLine = 1024 * 1024;

// The socket path of a daemon address: "unix:///run/x.sock" gives "/run/x.sock"; an empty address
// gives kDefaultSocket. Errors: "the Docker daemon address %q is not a unix:// socket (tcp, ssh
// and npipe addresses are not supported)" and "the Docker daemon address %q names no socket".
Result<std::string> SocketOf(std::string_view host);

// Reads the JSON-lines stream that POST /images/create answers with. Each line is one JSON object;
// a line with "errorDetail" (or "error") ends the pull in failure, and its message is the error.
// A line longer than kMaxProgressLine, or one that is not JSON, is an error too.
class ProgressReader {
 public:
  // Takes the next piece of the stream; the first error found stays the reader's error.
  Status feed(std::string_view chunk);
  // Ends the stream: a last line without a line end is read, then the first error is given.
  Status finish();
  // The "status" text of the last line that had one (e.g. "Digest: sha256:...").
  const std::string& lastStatus() const { return lastStatus_; }

 private:
  Status line(std::string_view l);
  std::string partial_;
  std::string lastStatus_;
  bool failed_ = false;
  Error error_;
};

// What inspect says about a local image.
struct Image {
  std::string Id;                        // "sha256:..." of the image's configuration
  std::vector<std::string> RepoTags;     // "repo:tag"
  std::vector<std::string> RepoDigests;  // "repo@sha256:..."
};
// Reads the answer of GET /images/{name}/json.
Result<Image> ParseImage(std::string_view body);

// The daemon's error answer {"message": ...} as text; the body itself (cut to 200 bytes) when it
// is not one.
std::string ErrorMessage(std::string_view body);

// The Engine API through one Unix socket.
class Engine {
 public:
  explicit Engine(std::string socketPath);
  const std::string& socket() const { return socket_; }

  // GET /_ping. Error: "cannot reach the Docker daemon at unix://%s: %s".
  Status Ping();
  // POST /images/create?fromImage=<repo>@<digest>. registryAuth, when not empty, is the
  // X-Registry-Auth header (base64url JSON). Errors: the daemon's error answer or the first error
  // of the progress stream, as "docker: %s".
  Status Pull(std::string_view repo, std::string_view digest, std::string_view registryAuth = "");
  // POST /images/{source}/tag?repo=<repo>&tag=<tag>.
  Status Tag(std::string_view source, std::string_view repo, std::string_view tag);
  // GET /images/{name}/json. A missing image is an error whose httpStatus is 404.
  Result<Image> Inspect(std::string_view name);

 private:
  struct Answer {
    long status = 0;
    std::string body;
  };
  // One request; a progress reader, when given, takes the body of a 2xx answer as it comes.
  Result<Answer> call(const std::string& method, const std::string& path, const std::vector<std::string>& headers,
                      long timeoutSeconds, ProgressReader* progress);
  std::string socket_;
};

// "a%2Fb" for "a/b": every byte but letters, digits and "-._~" percent-encoded.
std::string QueryEscape(std::string_view s);

}  // namespace velmo::docker
