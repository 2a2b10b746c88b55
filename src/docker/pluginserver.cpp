/*
 * Answers HTTP calls on a unix socket, one request per connection. ListenUnix makes the socket;
 * Serve accepts connections and gives each its own thread, where handleOne reads head and body,
 * has ParseRequestHead check the head, and sends back the handler's reply. The handler may
 * therefore run on several threads at once. Those threads use Serve's own counter, mutex and
 * condition variable, so Serve must not return before the count is back at zero.
 */
#include "docker/pluginserver.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "docker/authz.h"
#include "json/json.h"

namespace velmo::docker {
namespace {

// One limit for reading head and body together; the handler's time is not counted, as a
// verification may well take longer.
constexpr int kRequestSeconds = 5;

Unexpected httpErr(int status, std::string msg) {
  Error e;
  e.msg = std::move(msg);
  e.httpStatus = status;
  return Unexpected(std::move(e));
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 431: return "Request Header Fields Too Large";
    default: return "Error";
  }
}

// send may take only part of the data, so the loop drops what went out and goes on. MSG_NOSIGNAL
// turns a closed peer into an error instead of SIGPIPE.
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void reply(int fd, const Reply& r) {
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) +
                    "\r\nContent-Type: application/vnd.docker.plugins.v1+json\r\nContent-Length: " +
                    std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n";
  out += r.body;
  (void)sendAll(fd, out);
}

// Reads from fd into buf until it holds `want` bytes or the deadline passes.
bool readUntil(int fd, std::string& buf, size_t want, std::chrono::steady_clock::time_point deadline,
               const std::function<bool()>& done) {
  char tmp[16384];
  // done is asked before the size, so a blank line that ends exactly at the limit is still found.
  // A timeout, an error or a closed peer gives false.
  while (!done()) {
    if (buf.size() >= want) return true;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    const size_t room = std::min(sizeof tmp, want - buf.size());
    const ssize_t got = ::recv(fd, tmp, room, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buf.append(tmp, static_cast<size_t>(got));
  }
  return true;
}

void handleOne(int fd, const Handler& handler) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kRequestSeconds);
  std::string buf;
  size_t headEnd = std::string::npos;
  // The head: read until the blank line, at most kMaxRequestHead bytes.
  (void)readUntil(fd, buf, kMaxRequestHead, deadline, [&] {
    headEnd = buf.find("\r\n\r\n");
    return headEnd != std::string::npos;
  });
  if (headEnd == std::string::npos) {
    // A head that is merely late or cut off gets no answer; the connection just closes.
    if (buf.size() >= kMaxRequestHead) reply(fd, {431, R"({"Err":"request head too large"})"});
    return;
  }
  auto head = ParseRequestHead(std::string_view(buf).substr(0, headEnd), kMaxAuthZBody);
  if (!head) {
    std::string body = R"({"Err":)";
    json::AppendQuoted(body, head.error().msg);
    body += "}";
    reply(fd, {head.error().httpStatus, body});
    return;
  }
  // Reading the head may have brought in the start of the body, so those bytes are carried over;
  // what exceeds Content-Length is cut off.
  std::string body = buf.substr(headEnd + 4);
  if (body.size() > head->contentLength) body.resize(head->contentLength);
  if (!readUntil(fd, body, head->contentLength, deadline, [] { return false; })) return;
  reply(fd, handler(*head, body));
}

}  // namespace

Result<RequestHead> ParseRequestHead(std::string_view head, size_t maxBody) {
  RequestHead h;
  size_t lineEnd = head.find("\r\n");
  const std::string_view first = head.substr(0, lineEnd);
  const size_t sp1 = first.find(' ');
  // Guarded because npos + 1 wraps to 0 and would search from the start. In "POST /Plugin.Activate
  // HTTP/1.1" the spaces are at 4 and 21, so the target is the 16 characters from 5.
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : first.find(' ', sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos || sp1 == 0 || sp2 == sp1 + 1 ||
      !first.substr(sp2 + 1).starts_with("HTTP/1."))
    return httpErr(400, "malformed request line");
  h.method = std::string(first.substr(0, sp1));
  h.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
  bool haveLength = false;
  while (lineEnd != std::string_view::npos) {
    const size_t from = lineEnd + 2;
    lineEnd = head.find("\r\n", from);
    // The head arrives without its blank line, so the last header has no line end and runs to the
    // end of head.
    const std::string_view line = head.substr(from, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - from);
    if (line.empty()) continue;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return httpErr(400, "malformed header");
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = TrimSpace(line.substr(colon + 1));
    if (EqualFold(name, "Transfer-Encoding")) return httpErr(411, "send the body with a Content-Length");
    if (EqualFold(name, "Content-Length")) {
      uint64_t n = 0;
      if (!ParseUint64(value, n)) return httpErr(400, "malformed Content-Length");
      // Repeating the same length is accepted; 12 followed by 13 is not, since the end of the body
      // would be unclear.
      if (haveLength && n != h.contentLength) return httpErr(400, "two different Content-Length headers");
      if (n > maxBody) return httpErr(413, "body larger than " + std::to_string(maxBody) + " bytes");
      h.contentLength = static_cast<size_t>(n);
      haveLength = true;
    }
  }
  return h;
}

Result<int> ListenUnix(const std::string& path) {
  sockaddr_un a{};
  // The path must be shorter than sun_path to leave room for the closing null, which a{} has
  // already put there.
  if (path.empty() || path.size() >= sizeof a.sun_path) return Err("listen on " + path + ": path too long");
  struct stat st {};
  // bind fails on a path that exists, so a socket there is removed. lstat looks at a symbolic link
  // itself, which therefore counts as in the way.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return Err("listen on " + path + ": a file that is not a socket is in the way");
    ::unlink(path.c_str());
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Err("listen on " + path + ": " + std::strerror(errno));
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size());
  // bind creates the file with 0777 less this mask, which gives 0600. The mask belongs to the
  // whole process, so it is put back right after.
  const mode_t old = ::umask(0177);
  const int b = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::umask(old);
  if (b != 0 || ::listen(fd, 128) != 0) {
    // Saved before close, which may change errno.
    const std::string why = std::strerror(errno);
    ::close(fd);
    return Err("listen on " + path + ": " + why);
  }
  return fd;
}

void Serve(int fd, const Handler& handler, const std::atomic<bool>& stop, size_t maxCalls) {
  std::mutex mu;
  std::condition_variable freed;
  size_t calls = 0;
  if (maxCalls == 0) maxCalls = 1;
  while (!stop.load()) {
    {
      // A new call is taken only when one of the kMaxCalls places is free.
      std::unique_lock lock(mu);
      // The time limit lets the loop look at stop even while every place is taken.
      freed.wait_for(lock, std::chrono::milliseconds(500), [&] { return calls < maxCalls; });
      if (calls >= maxCalls) continue;
    }
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, 500);
    if (n <= 0) continue;
    const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    {
      std::lock_guard lock(mu);
      ++calls;
    }
    std::thread([&, c] {
      handleOne(c, handler);
      ::close(c);
      // Held through notify_all: Serve could otherwise see zero, return and destroy freed while it
      // is still in use.
      std::lock_guard lock(mu);
      --calls;
      freed.notify_all();
    }).detach();
  }
  std::unique_lock lock(mu);
  freed.wait(lock, [&] { return calls == 0; });
}

}  // namespace velmo::docker
