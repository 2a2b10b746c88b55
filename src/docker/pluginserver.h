// A small HTTP/1.1 server on a Unix socket for the Docker daemon's plugin calls.
//
// One connection at a time, one request per connection ("Connection: close"): the daemon opens a
// new connection for each call, and waits in the listen queue while an earlier call is answered.
// Sizes are fixed (head 64 KiB, body kMaxAuthZBody) and each connection has 5 s to send its
// request, so no client can hold the server or its memory.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace velmo::docker {

inline constexpr size_t kMaxRequestHead = 64 * 1024;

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

// Answers connections on fd until stop becomes true (a signal that interrupts accept sets it).
void Serve(int fd, const Handler& handler, const std::atomic<bool>& stop);

}  // namespace velmo::docker
