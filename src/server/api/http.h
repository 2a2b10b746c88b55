// The log server's HTTP JSON interface under /api/v1/.
//
//   GET  /api/v1/log-key                 the log's public key (LogKey)
//   GET  /api/v1/checkpoint              the latest checkpoint (CheckpointView); 404 "empty" before the first entry
//   GET  /api/v1/entries?start=&limit=   a page of entries, at most 1000
//   POST /api/v1/entries[?dry_run=1]     submit an envelope (Accepted); the body is JSON
//   GET  /api/v1/lookup?ref=             statements for registry/repository:tag or @digest (LookupView)
//   GET  /api/v1/keys/<key id>           a signing key's state (KeyStatus); 404 for an unknown key
//   GET  /api/v1/keys/<key id>/statements   the statements a key signed
//   GET  /api/v1/proof?index=[&size=]    an inclusion proof (InclusionView)
//   GET  /api/v1/consistency?from=[&to=] a consistency proof (ConsistencyView)
//   POST /api/v1/claims/challenge        a challenge for claiming a repository (ChallengeView); the body
//                                        is a ChallengeRequest (see server/log/claims.h)
//   POST /api/v1/claims                  a claim's envelope, checked at the registry (Accepted)
//   GET  /api/v1/cosignatures[?size=]    a cosigned checkpoint with its cosigners and cosignatures
//                                        (CosignaturesView); 404 without one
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
#include <vector>

#include "base/result.h"
#include "server/http/server.h"
#include "server/log/claims.h"
#include "server/log/sequencer.h"
#include "server/web/metrics.h"

namespace velmo::server {

// The HTTP server's own settings (connections, timeouts, memory budgets; see http::ServerOptions),
// and the log's. bodyBytes is the log's largest submission, whatever is set here; logLine
// receives each request's line (no line end) after the log's time.
struct HttpOptions : http::ServerOptions {
  size_t pageCacheBytes = 256u << 20;  // complete entry pages kept in memory (0: none)
  int64_t healthMaxAgeSeconds = 600;   // /healthz fails once the newest checkpoint is older (0: never)
  // Where the server counts what it does; a metrics object of its own when empty.
  std::shared_ptr<Metrics> metrics;
  // The key records of the log's cosigners (--cosigner) whose keys are known; unset without
  // cosigners, and then GET /api/v1/cosignatures answers 404.
  std::function<std::vector<logd::CosignerRecord>()> cosigners;
  // The claim routes; unset: they answer 503 "claims_off", as for a log without --witness.
  std::shared_ptr<Claims> claims;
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
