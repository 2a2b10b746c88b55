// An event-driven HTTP/1.1 server that answers with the routes of a Service. It knows nothing of
// what it serves: the Service names the routes of paths, answers requests, and is told what the
// server does (requests answered or refused, connections opened and closed).
//
// One I/O thread owns every connection (non-blocking sockets, epoll): it reads, parses requests
// with hard limits as the bytes arrive (see parser.h), and writes answers. Complete requests run
// on a pool of worker threads, one request per connection at a time, so that a slow client holds
// a little memory and no thread; routes the Service calls immediate are answered on the I/O
// thread at once. Pipelined requests are answered in order, and a connection is not read further
// while an answer of it waits to be taken. A request must arrive whole within requestSeconds of
// its first byte; an idle connection is closed after keepAliveSeconds; connections are limited in
// all and per client address. Memory has budgets in all: bodies being read, answers not yet taken
// (an answer shared by many clients is one buffer), and a client that takes its answer slower
// than a floor is cut off. A request refused before its end is answered, then the connection is
// shut for writing and what the client still sends is read and dropped for a while (a lingering
// close), so that the refusal is not lost to a reset.
//
// A path without a route gets 404 "not_found"; a route asked with a method it does not take gets
// 405 with an Allow header. GET and HEAD are taken by every route, POST by the routes that say so;
// a POST body must be application/json (415 otherwise).
#pragma once

#include <signal.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace velmo::server::http {

// An answer: its status, its body (shared, so that a cached one goes out without a copy), and for
// 405 the methods the path takes. type is the body's media type; headers are further header lines
// (each ending in CRLF), sent after X-Content-Type-Options.
struct Answer {
  int status = 200;
  std::shared_ptr<const std::string> body;
  std::string allow;
  const char* type = "application/json";
  const char* headers = nullptr;
  std::string etag;  // set: the answer never changes, and caches may keep it for good
  std::string code;  // an error answer's code
  int64_t retryAfter = 0;  // > 0: sent as Retry-After (seconds)
};

// A complete request, as the Service answers it.
struct Call {
  int route = 0;      // as Service::Route named it
  bool post = false;  // a POST to a route that takes it; body holds what was sent
  std::string param;  // what Service::Route took from the path
  std::string query;  // the target's query, still percent-encoded
  std::string body;
  std::string remote;       // the client's address
  std::string ifNoneMatch;  // the If-None-Match field, if any
};

// The routes a Server answers with. Every method may be called from the I/O thread and from any
// worker thread at once.
class Service {
 public:
  virtual ~Service() = default;

  // The route of a decoded path, a number of the Service's own; 0 for none. param receives what
  // the route takes from the path.
  virtual int Route(std::string_view path, std::string& param) const = 0;
  // The methods a route takes, as the Allow header lists them.
  virtual std::string Allow(int route) const = 0;
  // Whether a route takes POST requests (with a body).
  virtual bool TakesPost(int route) const = 0;
  // Whether a read of the route may have a large answer: such reads get 503 while the answers
  // not yet taken by their clients are over their budget.
  virtual bool LargeAnswer(int route) const = 0;
  // Whether a read of the route is answered on the I/O thread at once (from memory, quickly).
  virtual bool Immediate(int route) const = 0;

  // The answer to a complete request; it must not throw.
  virtual Answer Handle(Call& call) = 0;
  // An error answer made by the server itself, with a code of server/http/errors.h.
  virtual Answer Refusal(int status, const char* code, std::string msg) const = 0;

  // A request answered, by Handle or refused by the server, with the time from its first byte;
  // told before the answer is sent. route is 0 when the request never named one.
  virtual void Answered(int route, bool post, double seconds) = 0;
  // A request refused by the server itself (before or without Handle); told before Answered.
  virtual void Refused(int route, bool post, const Answer& answer) = 0;
  virtual void ConnectionOpened() = 0;
  virtual void ConnectionClosed() = 0;
};

struct ServerOptions {
  size_t threads = 32;             // requests served at once (worker threads)
  int readTimeoutSeconds = 10;     // a request in progress that sends nothing for this long is closed
  int writeTimeoutSeconds = 30;    // an answer that makes no progress for this long is dropped
  int requestSeconds = 30;         // a whole request, from its first byte to its last
  int keepAliveSeconds = 5;        // an idle connection between requests
  size_t keepAliveRequests = 100;  // requests on one connection
  size_t maxConnections = 10000;   // open connections in all (also bounded by the open-file limit)
  size_t connectionsPerAddress = 64;  // open connections of one client address, an IPv6 /64 (0: no limit)
  size_t headBytes = 64u << 10;    // request line and header fields of one request
  size_t bodyBytes = 1u << 20;     // the body of one request
  size_t bodyBudgetBytes = 128u << 20;    // POST bodies being read or served, in all; beyond it a
                                          // POST gets 503 before its body is read
  size_t answerBudgetBytes = 128u << 20;  // answers queued and not yet taken, each buffer once;
                                          // beyond it reads of large answers get 503
  size_t headBudgetBytes = 64u << 20;     // heads being read and pipelined requests waiting, in all;
                                          // beyond it a head over 16 KiB gets 503
  size_t slowReadBytesPerSecond = 1024;   // a client that takes its answers slower than this,
  int slowReadSeconds = 30;               // measured over this long, is cut off (0: never)
  // Receives one line per request, "<client> <method> <target> <status> <bytes> <duration>" (no
  // time stamp, no line end); nothing is logged when empty.
  std::function<void(const std::string&)> logLine;
};

class Server {
 public:
  // service must outlive the server.
  Server(Service& service, ServerOptions opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds host and port (0: a free port chosen by the kernel); gives the bound port.
  Result<int> Bind(const std::string& host, int port);
  // Serves until Stop is called. Returns once no request is being served.
  Status Serve();
  // Safe from any thread, also before Serve has started.
  void Stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmo::server::http

namespace velmo::server {

// For a server program's main thread, before it starts others: blocks SIGTERM and SIGINT (one
// thread waits for them with sigwait on the set given back; the threads started later inherit the
// mask), and ignores SIGPIPE (a peer that went away is an error of the write) and SIGXFSZ (a file
// size limit is a full disk to a store: a failed write, not the end of the process).
sigset_t BlockStopSignals();

// Splits "host:port" or "[v6 host]:port"; the port must be 0 to 65535.
Result<std::pair<std::string, int>> ParseListen(std::string_view address);

}  // namespace velmo::server
