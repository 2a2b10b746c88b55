// A small HTTP/1.1 server on a Unix socket for the Docker daemon's plugin calls.
//
// One request per connection ("Connection: close"): the daemon opens a new connection for each
// call. Calls are answered at the same time, each on a thread of its own, up to kMaxCalls at once
// (the next waits in the listen queue), so that one slow verification does not hold up the
// daemon's other calls. Sizes are fixed (head 64 KiB, body kMaxAuthZBody) and each connection has
// 5 s to send its request, so no client can hold the server or more than kMaxCalls times that
// memory.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace velmo::docker {

inline constexpr size_t kMaxRequestHead = 64 * 1024;
inline constexpr size_t kMaxCalls = 16;

struct RequestHead {
  std::string method;
  std::string target;
  size_t contentLength = 0;
};

// Reads a request line and headers (the text before the blank line). Errors, each with the HTTP
// status to answer (httpStatus): a malformed request line or header (400), a body sent chunked
// (411), a Content-Length that is not a number or is given twice with different values (400), or
// one larger than maxBody (413).
Result<RequestHead> ParseRequestHead(std::string_view head, size_t maxBody);

// What a handler gives back: status and JSON body.
struct Reply {
  int status = 200;
  std::string body;
};
using Handler = std::function<Reply(const RequestHead& head, const std::string& body)>;

// Listens on path (a socket left there by an earlier run is replaced; any other file is not),
// readable and writable by the owner only. Error: "listen on %s: %s".
Result<int> ListenUnix(const std::string& path);

// Answers connections on fd until stop becomes true (a signal that interrupts accept sets it),
// at most maxCalls at once; handler is called from several threads. Returns once the calls
// under way have been answered.
void Serve(int fd, const Handler& handler, const std::atomic<bool>& stop, size_t maxCalls = kMaxCalls);

}  // namespace velmo::docker
