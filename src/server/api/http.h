// The log server's HTTP JSON interface under /api/v1/.
//
//   GET  /api/v1/log-key                 the log's public key (LogKey)
//   GET  /api/v1/checkpoint              the latest checkpoint (CheckpointView); 404 "empty" before the first entry
//   GET  /api/v1/entries?start=&limit=   a page of entries, at most 1000
//   POST /api/v1/entries[?dry_run=1]     submit an envelope (Accepted); the body is JSON
//   GET  /api/v1/lookup?ref=             statements for registry/repository:tag or @digest (LookupView)
//   GET  /api/v1/keys/<key id>           a signing key's state (KeyStatus); 404 for an unknown key
//   GET  /healthz                        200 {"status":"ok",...} while the store answers, holds no
//                                        damage and the newest checkpoint is young; else 503
//   GET  /readyz                         200 {"status":"ready"} while submissions can be accepted;
//                                        else 503 with the reasons (see server/log/readiness.h)
//   GET  /metrics                        the server's metrics, Prometheus text format (see server/web/metrics.h)
//   GET  /, /app.js, /style.css          the read-only web page (see server/web/webpage.h)
//
// Errors are {"code": ..., "error": ..., "index": ...} with a fitting status; a known path asked
// with another method gets 405 and an Allow header.
//
// The log's routes on the HTTP server of server/http/server.h, which reads the requests, keeps
// the connections and their budgets, and refuses what it must before a route answers. Requests
// that read the store run on its worker threads; the log key, the latest checkpoint and the web
// page are answered from memory at once. A page of entries asked by many clients is one shared
// buffer.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "server/http/server.h"
#include "server/log/sequencer.h"
#include "server/web/metrics.h"

namespace velmo::server {

struct HttpOptions {
  size_t threads = 32;         // requests served at once (worker threads)
  int readTimeoutSeconds = 10;     // a request in progress that sends nothing for this long is closed
  int writeTimeoutSeconds = 30;    // an answer that makes no progress for this long is dropped
  int requestSeconds = 30;         // a whole request, from its first byte to its last
  int keepAliveSeconds = 5;        // an idle connection between requests
  size_t keepAliveRequests = 100;  // requests on one connection
  size_t maxConnections = 10000;   // open connections in all (also bounded by the open-file limit)
  size_t connectionsPerAddress = 64;  // open connections of one client address, an IPv6 /64 (0: no limit)
  size_t headBytes = 64u << 10;    // request line and header fields of one request
  size_t pageCacheBytes = 256u << 20;  // complete entry pages kept in memory (0: none)
  // Memory bounds against clients that send or take slowly, or not at all:
  size_t bodyBudgetBytes = 128u << 20;    // submission bodies being read or served, in all; beyond
                                          // it a submission gets 503 before its body is read
  size_t answerBudgetBytes = 128u << 20;  // answers queued and not yet taken by their clients, each
                                          // buffer once; beyond it reads of pages, lookups and
                                          // statements get 503
  size_t headBudgetBytes = 64u << 20;     // heads being read and pipelined requests waiting, in all;
                                          // beyond it a head over 16 KiB gets 503
  size_t slowReadBytesPerSecond = 1024;   // a client that takes its answers slower than this,
  int slowReadSeconds = 30;               // measured over this long, is cut off (0: never)
  int64_t healthMaxAgeSeconds = 600;   // /healthz fails once the newest checkpoint is older (0: never)
  // Where the server counts what it does; a metrics object of its own when empty.
  std::shared_ptr<Metrics> metrics;
  // Receives one line per request (no line end); nothing is logged when empty.
  std::function<void(const std::string&)> logLine;
};

class HttpServer {
 public:
  HttpServer(Sequencer& seq, HttpOptions opts);
  ~HttpServer();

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

}  // namespace velmo::server
