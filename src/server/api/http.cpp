#include "server/api/http.h"

#include <algorithm>
#include <exception>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/config.h"
#include "base/encoding.h"
#include "base/text.h"
#include "crypto/sha256.h"
#include "json/json.h"
#include "logd/logd.h"
#include "server/http/parser.h"
#include "server/log/errors.h"
#include "server/log/proofs.h"
#include "server/log/views.h"
#include "server/web/webpage.h"
#include "statement/statement.h"

namespace velmo::server {
namespace {

using http::Answer;

Answer Reply(int status, std::string body) {
  return Answer{status, std::make_shared<const std::string>(std::move(body)), {}};
}

Answer ReplyError(int status, const std::string& apiCode, const std::string& msg,
                  std::optional<int64_t> index = std::nullopt) {
  logd::ErrorBody b;
  b.Code = apiCode;
  b.Error = msg;
  b.Index = index;
  Answer a = Reply(status, json::Write(logd::ToJson(b)));
  a.code = apiCode;
  return a;
}

Answer ReplyFailure(const Error& e) {
  if (const Error* api = FindApi(e)) {
    std::optional<int64_t> index;
    if (api->apiHasIndex) index = api->apiIndex;
    Answer a = ReplyError(api->httpStatus, api->apiCode, api->msg, index);
    a.retryAfter = api->retryAfter;
    return a;
  }
  // Store and other inner failures: the detail goes to the server's log, not to the client.
  std::cerr << "velmo-logd: " << e.msg << "\n";
  return ReplyError(500, code::kInternal, "internal error");
}

using Params = std::vector<std::pair<std::string, std::string>>;

// The strong validator of a full entry page: its bytes follow from the log, the page's place and
// this server's release, so the tag is made of those.
std::string PageTag(const std::string& keyID, uint64_t start) {
  const std::string id = std::string(config::kVersion) + "\n" + keyID + "\n" + std::to_string(start);
  return "\"" + HexEncode(crypto::Sha256(id)).substr(0, 32) + "\"";
}

// The strong validator of a proof against a fixed tree size, which never changes either.
std::string ProofTag(const std::string& keyID, uint64_t index, uint64_t size) {
  const std::string id = std::string(config::kVersion) + "\n" + keyID + "\nproof " + std::to_string(index) + " " +
                         std::to_string(size);
  return "\"" + HexEncode(crypto::Sha256(id)).substr(0, 32) + "\"";
}

// The strong validator of a consistency proof between two fixed tree sizes.
std::string ConsistencyTag(const std::string& keyID, uint64_t from, uint64_t to) {
  const std::string id = std::string(config::kVersion) + "\n" + keyID + "\nconsistency " + std::to_string(from) + " " +
                         std::to_string(to);
  return "\"" + HexEncode(crypto::Sha256(id)).substr(0, 32) + "\"";
}

// If-None-Match: "*" or a list of tags, weak ones compared by their opaque part.
bool Matches(std::string_view header, const std::string& etag) {
  while (!header.empty()) {
    size_t comma = header.find(',');
    std::string_view t = header.substr(0, comma);
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    if (t.starts_with("W/")) t.remove_prefix(2);
    if (t == "*" || t == etag) return true;
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return false;
}

// The single value of a query parameter; an error when it is given more than once.
Result<std::optional<std::string>> Param(const Params& params, const char* name) {
  std::optional<std::string> value;
  for (const auto& [k, v] : params) {
    if (k != name) continue;
    if (value) return ApiErr(400, code::kBadRequest, std::string(name) + " is given more than once");
    value = v;
  }
  return value;
}

Result<uint64_t> NumberParam(const Params& params, const char* name, uint64_t dflt) {
  VASSIGN(auto text, Param(params, name));
  if (!text) return dflt;
  uint64_t n = 0;
  if (!ParseUint64(*text, n)) return ApiErr(400, code::kBadRequest, std::string(name) + " must be a whole number");
  return n;
}

enum class LogRoute { kNone, kLogKey, kCheckpoint, kEntries, kLookup, kKey, kKeyStatements, kProof, kConsistency, kCosignatures, kHealth, kReady, kMetrics, kWeb, kChallenge, kClaims };

bool ClaimRoute(LogRoute r) { return r == LogRoute::kChallenge || r == LogRoute::kClaims; }

// The route's name in the metrics.
const char* RouteName(LogRoute r, bool submit) {
  switch (r) {
    case LogRoute::kLogKey: return "log-key";
    case LogRoute::kCheckpoint: return "checkpoint";
    case LogRoute::kEntries: return submit ? "submit" : "entries";
    case LogRoute::kLookup: return "lookup";
    case LogRoute::kKey: return "keys";
    case LogRoute::kKeyStatements: return "key-statements";
    case LogRoute::kProof: return "proof";
    case LogRoute::kConsistency: return "consistency";
    case LogRoute::kCosignatures: return "cosignatures";
    case LogRoute::kHealth: return "healthz";
    case LogRoute::kReady: return "readyz";
    case LogRoute::kMetrics: return "metrics";
    case LogRoute::kWeb: return "web";
    case LogRoute::kChallenge: return "claims-challenge";
    case LogRoute::kClaims: return "claims";
    case LogRoute::kNone: break;
  }
  return "other";
}

// The route of a decoded path; keyID receives the id of a keys/ path (also of its statements),
// or the path of a file of the web page.
LogRoute RouteOf(std::string_view path, std::string& keyID) {
  if (path == "/metrics") return LogRoute::kMetrics;
  if (FindWebFile(path)) {
    keyID = std::string(path);
    return LogRoute::kWeb;
  }
  if (path == "/api/v1/log-key") return LogRoute::kLogKey;
  if (path == "/api/v1/checkpoint") return LogRoute::kCheckpoint;
  if (path == "/api/v1/entries") return LogRoute::kEntries;
  if (path == "/api/v1/lookup") return LogRoute::kLookup;
  if (path == "/api/v1/proof") return LogRoute::kProof;
  if (path == "/api/v1/consistency") return LogRoute::kConsistency;
  if (path == "/api/v1/cosignatures") return LogRoute::kCosignatures;
  if (path == "/api/v1/claims/challenge") return LogRoute::kChallenge;
  if (path == "/api/v1/claims") return LogRoute::kClaims;
  if (path == "/healthz") return LogRoute::kHealth;
  if (path == "/readyz") return LogRoute::kReady;
  constexpr std::string_view keys = "/api/v1/keys/";
  if (path.substr(0, keys.size()) == keys) {
    std::string_view id = path.substr(keys.size());
    constexpr std::string_view statements = "/statements";
    const bool ofStatements = id.ends_with(statements);
    if (ofStatements) id.remove_suffix(statements.size());
    bool ok = !id.empty() && id.size() <= 64;
    for (char c : id)
      ok = ok && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_');
    if (ok) {
      keyID = std::string(id);
      return ofStatements ? LogRoute::kKeyStatements : LogRoute::kKey;
    }
  }
  return LogRoute::kNone;
}

// The log's routes, answered from the sequencer and its store.
class LogRoutes final : public http::Service {
 public:
  LogRoutes(Sequencer& s, const HttpOptions& o)
      : seq(s), opts(o), pages(opts.pageCacheBytes),
        metrics(opts.metrics ? opts.metrics : std::make_shared<Metrics>()),
        claims(opts.claims ? opts.claims : std::make_shared<Claims>(s, nullptr)) {}

  int Route(std::string_view path, std::string& param) const override {
    return static_cast<int>(RouteOf(path, param));
  }

  std::string Allow(int route) const override {
    if (ClaimRoute(static_cast<LogRoute>(route))) return "POST";
    return static_cast<LogRoute>(route) == LogRoute::kEntries ? "GET, HEAD, POST" : "GET, HEAD";
  }

  // Entries take a submission, the claim routes their requests.
  bool TakesPost(int route) const override {
    const LogRoute r = static_cast<LogRoute>(route);
    return r == LogRoute::kEntries || ClaimRoute(r);
  }

  // Pages, lookups and a key's statements can be large; they wait while answers pile up.
  bool LargeAnswer(int route) const override {
    const LogRoute r = static_cast<LogRoute>(route);
    return r == LogRoute::kEntries || r == LogRoute::kLookup || r == LogRoute::kKeyStatements;
  }

  // The log key, the web page and (from a store of this server alone) the latest checkpoint are
  // in memory.
  bool Immediate(int route) const override {
    const LogRoute r = static_cast<LogRoute>(route);
    return r == LogRoute::kLogKey || (r == LogRoute::kCheckpoint && !seq.store().Shared()) || r == LogRoute::kWeb;
  }

  Answer Refusal(int status, const char* apiCode, std::string msg) const override {
    return ReplyError(status, apiCode, msg);
  }

  void Answered(int route, bool post, double seconds) override {
    metrics->Request(RouteName(static_cast<LogRoute>(route), post), seconds);
  }

  // A submission refused by the server (wrong media type, too large, malformed, late) is counted
  // under its code like one the sequencer refuses.
  void Refused(int route, bool post, const Answer& a) override {
    if (!post) return;
    const std::string c = a.code.empty() ? code::kBadRequest : a.code;
    if (ClaimRoute(static_cast<LogRoute>(route))) metrics->Claim(c);
    else metrics->Submission(false, c);
  }

  void ConnectionOpened() override { metrics->ConnectionOpened(); }
  void ConnectionClosed() override { metrics->ConnectionClosed(); }

  // --- Handlers (worker threads; log-key, checkpoint and the web page also on the I/O thread) ---

  // The log key never changes: its answer is made once.
  Answer LogKey() {
    std::call_once(logKeyOnce, [this] { logKeyBody = std::make_shared<const std::string>(json::Write(logd::ToJson(seq.LogKey()))); });
    return Answer{200, logKeyBody, {}};
  }

  Answer Checkpoint() {
    auto cp = seq.Newest();
    if (!cp) return ReplyFailure(cp.error());
    if (!*cp) return ReplyError(404, code::kEmpty, "the log has no entries yet");
    return Reply(200, json::Write(logd::ToJson(seq.ViewOf(**cp))));
  }

  Answer Entries(const Params& q, const std::string& ifNoneMatch) {
    auto start = NumberParam(q, "start", 0);
    if (!start) return ReplyFailure(start.error());
    auto limit = NumberParam(q, "limit", kPageLimit);
    if (!limit) return ReplyFailure(limit.error());
    if (*limit == 0) return ReplyError(400, code::kBadRequest, "limit must be 1 or more");
    if (*limit > kPageLimit) *limit = kPageLimit;
    const bool whole = *limit == kPageLimit && *start % kPageLimit == 0;
    std::shared_ptr<const std::string> page = whole ? pages.Get(*start) : nullptr;
    if (!page) {
      auto view = seq.store().Read();
      if (!view) return ReplyFailure(view.error());
      auto size = (*view)->Size();
      if (!size) return ReplyFailure(size.error());
      // Clients that ask for the same page at once, or while it is still being sent to others,
      // share one buffer: a crowd of them costs one page of memory, not one each.
      auto shared = sharedPages.Get(*start, *limit, *size, [&]() -> Result<SharedPages::Page> {
        uint64_t count = 0;
        VASSIGN(std::string text, EntriesPage(**view, *start, *limit, &count));
        return SharedPages::Page{std::make_shared<const std::string>(std::move(text)), count};
      });
      if (!shared) return ReplyFailure(shared.error());
      page = std::move(shared->text);
      if (whole && shared->count == kPageLimit) pages.Put(*start, page);
      if (shared->count != kPageLimit) return Answer{200, std::move(page), {}};
    }
    // A full page below the newest checkpoint never changes: caches may keep it.
    std::string etag;
    // Checkpoints only grow, so the one in memory settles it without asking a shared store,
    // unless the page lies beyond it.
    auto cp = seq.Seen();
    if (!cp || *start + kPageLimit > cp->TreeSize) cp = seq.Latest();
    if (cp && *start + kPageLimit <= cp->TreeSize) {
      etag = PageTag(seq.LogKey().KeyID, *start);
      if (Matches(ifNoneMatch, etag)) return Answer{304, nullptr, {}, "application/json", nullptr, etag};
    }
    // Sent from the page itself, without another copy of its megabytes.
    return Answer{200, std::move(page), {}, "application/json", nullptr, etag};
  }

  Answer Submit(const Params& q, std::string body, const std::string& remote) {
    auto dry = Param(q, "dry_run");
    if (!dry) return ReplyFailure(dry.error());
    bool dryRun = false;
    if (*dry) {
      const std::string& v = **dry;
      if (v == "1" || v == "true") dryRun = true;
      else if (v != "0" && v != "false") return ReplyError(400, code::kBadRequest, "dry_run must be 1 or 0");
    }
    auto a = seq.Submit(std::move(body), dryRun, remote);
    if (!a) {
      const Error* api = FindApi(a.error());
      metrics->Submission(dryRun, api ? api->apiCode : code::kInternal);
      return ReplyFailure(a.error());
    }
    metrics->Submission(dryRun, "");
    return Reply(200, logd::WriteAccepted(*a));
  }

  Answer Challenge(const std::string& body) {
    if (body.size() > logd::kMaxChallengeRequest)
      return ReplyError(413, code::kTooLarge,
                        "a challenge request is limited to " + std::to_string(logd::kMaxChallengeRequest) + " bytes");
    auto v = claims->Challenge(body);
    if (!v) return ReplyFailure(v.error());
    return Reply(200, json::Write(logd::ToJson(*v)));
  }

  // The registry is read here, on this worker thread, never on the I/O thread.
  Answer Claim(std::string body, const std::string& remote) {
    auto a = claims->Claim(std::move(body), remote);
    if (!a) return ReplyFailure(a.error());
    return Reply(200, logd::WriteAccepted(*a));
  }

  // A claim route read with GET or HEAD.
  static Answer PostOnly() {
    Answer a = ReplyError(405, code::kBadRequest, "this path takes POST");
    a.allow = "POST";
    return a;
  }

  Answer Lookup(const Params& q) {
    auto ref = Param(q, "ref");
    if (!ref) return ReplyFailure(ref.error());
    auto view = seq.store().Read();
    if (!view) return ReplyFailure(view.error());
    auto v = server::Lookup(**view, seq, ref->value_or(""));
    if (!v) return ReplyFailure(v.error());
    return Reply(200, json::Write(logd::ToJson(*v)));
  }

  Answer Key(const std::string& id) {
    auto view = seq.store().Read();
    if (!view) return ReplyFailure(view.error());
    auto s = KeyStatusOf(**view, id);
    if (!s) return ReplyFailure(s.error());
    return Reply(200, json::Write(logd::ToJson(*s)));
  }

  Answer KeyStatements(const std::string& id, const Params& q) {
    auto limit = NumberParam(q, "limit", kLookupStatements);
    if (!limit) return ReplyFailure(limit.error());
    if (*limit == 0) return ReplyError(400, code::kBadRequest, "limit must be 1 or more");
    *limit = std::min(*limit, kLookupStatements);
    auto view = seq.store().Read();
    if (!view) return ReplyFailure(view.error());
    auto v = KeyStatementsOf(**view, id, *limit);
    if (!v) return ReplyFailure(v.error());
    return Reply(200, json::Write(logd::ToJson(*v)));
  }

  // The inclusion proof of an entry in the tree of the newest checkpoint, or of an older size.
  Answer Proof(const Params& q, const std::string& ifNoneMatch) {
    auto given = Param(q, "index");
    if (!given) return ReplyFailure(given.error());
    if (!*given) return ReplyError(400, code::kBadRequest, "index is required");
    auto index = NumberParam(q, "index", 0);
    if (!index) return ReplyFailure(index.error());
    auto fixed = Param(q, "size");
    if (!fixed) return ReplyFailure(fixed.error());
    auto size = NumberParam(q, "size", 0);
    if (!size) return ReplyFailure(size.error());
    auto cp = seq.Newest();
    if (!cp) return ReplyFailure(cp.error());
    if (!*cp) return ReplyError(404, code::kEmpty, "the log has no entries yet");
    const uint64_t newest = (*cp)->TreeSize;
    const uint64_t n = *fixed ? *size : newest;
    if (n == 0 || n > newest)
      return ReplyError(400, code::kBadRequest,
                        "size must be from 1 to the newest checkpoint's size, " + std::to_string(newest));
    if (*index >= n)
      return ReplyError(404, code::kNotFound,
                        "entry " + std::to_string(*index) + " is not in the tree of " + std::to_string(n) + " entries");
    // A proof against a size given by the client never changes: caches may keep it.
    std::string etag;
    if (*fixed) {
      etag = ProofTag(seq.LogKey().KeyID, *index, n);
      if (Matches(ifNoneMatch, etag)) return Answer{304, nullptr, {}, "application/json", nullptr, etag};
    }
    auto view = seq.store().Read();
    if (!view) return ReplyFailure(view.error());
    auto p = proofs.Prove(**view, *index, n);
    if (!p) return ReplyFailure(p.error());
    if (n == newest) {
      // The path must lead to the signed root; anything else is damage to report, not to serve.
      if (tlog::Apply(p->path, p->leaf) != (*cp)->Root)
        return ReplyFailure(Error{"the proof of entry " + std::to_string(*index) +
                                  " does not lead to the root of checkpoint " + std::to_string(n)});
    }
    logd::InclusionView v;
    v.Index = p->index;
    v.TreeSize = p->treeSize;
    v.LeafHash = HexEncode(p->leaf);
    for (const tlog::Step& step : p->path) v.AuditPath.push_back(HexEncode(step.Sibling));
    Answer a = Reply(200, json::Write(logd::ToJson(v)));
    a.etag = std::move(etag);
    return a;
  }

  // The consistency proof from the tree of from entries to the tree of the newest checkpoint, or
  // of an older size given as to.
  Answer Consistency(const Params& q, const std::string& ifNoneMatch) {
    auto given = Param(q, "from");
    if (!given) return ReplyFailure(given.error());
    if (!*given) return ReplyError(400, code::kBadRequest, "from is required");
    auto from = NumberParam(q, "from", 0);
    if (!from) return ReplyFailure(from.error());
    auto fixed = Param(q, "to");
    if (!fixed) return ReplyFailure(fixed.error());
    auto to = NumberParam(q, "to", 0);
    if (!to) return ReplyFailure(to.error());
    auto cp = seq.Newest();
    if (!cp) return ReplyFailure(cp.error());
    if (!*cp) return ReplyError(404, code::kEmpty, "the log has no entries yet");
    const uint64_t newest = (*cp)->TreeSize;
    const uint64_t n = *fixed ? *to : newest;
    if (n == 0 || n > newest)
      return ReplyError(400, code::kBadRequest,
                        "to must be from 1 to the newest checkpoint's size, " + std::to_string(newest));
    if (*from > n)
      return ReplyError(400, code::kBadRequest,
                        "from must be at most " + std::to_string(n) + ", the size of the tree the proof leads to");
    // A proof between sizes given by the client never changes: caches may keep it.
    std::string etag;
    if (*fixed) {
      etag = ConsistencyTag(seq.LogKey().KeyID, *from, n);
      if (Matches(ifNoneMatch, etag)) return Answer{304, nullptr, {}, "application/json", nullptr, etag};
    }
    auto view = seq.store().Read();
    if (!view) return ReplyFailure(view.error());
    auto p = proofs.Consistency(**view, *from, n);
    if (!p) return ReplyFailure(p.error());
    if (n == newest && *from > 0) {
      // The proof must lead to the signed root; anything else is damage to report, not to serve.
      auto old = proofs.Root(**view, *from);
      if (!old) return ReplyFailure(old.error());
      if (!tlog::VerifyConsistency(*from, n, *old, (*cp)->Root, *p))
        return ReplyFailure(Error{"the consistency proof from " + std::to_string(*from) +
                                  " entries does not lead to the root of checkpoint " + std::to_string(n)});
    }
    logd::ConsistencyView v;
    v.From = *from;
    v.To = n;
    for (const tlog::Hash& h : *p) v.Proof.push_back(HexEncode(h));
    Answer a = Reply(200, json::Write(logd::ToJson(v)));
    a.etag = std::move(etag);
    return a;
  }

  // A cosigned checkpoint: of the largest cosigned size, or of the size asked. Of the notes of
  // that size cosigned by the log's cosigners, the one with the most cosignatures (the newest
  // among equals), with those cosignatures in the order the cosigners were given.
  Answer Cosignatures(const Params& q) {
    auto given = Param(q, "size");
    if (!given) return ReplyFailure(given.error());
    std::optional<uint64_t> size;
    if (*given) {
      uint64_t n = 0;
      if (!ParseUint64(**given, n) || n == 0) return ReplyError(400, code::kBadRequest, "size must be a whole number from 1");
      size = n;
    }
    const std::string none = size ? "no cosigned checkpoint of size " + std::to_string(*size) : "no cosigned checkpoint";
    if (!opts.cosigners) return ReplyError(404, code::kNotFound, none);
    const std::vector<logd::CosignerRecord> records = opts.cosigners();
    auto view = seq.store().Read();
    if (!view) return ReplyFailure(view.error());
    auto rows = (*view)->Cosignatures(size);
    if (!rows) return ReplyFailure(rows.error());
    // Per note: its rows of the cosigners given, and when the newest was kept.
    struct Note {
      std::vector<const CosignatureRow*> rows;
      int64_t kept = 0;
    };
    std::map<std::string, Note> notes;
    for (const CosignatureRow& r : *rows) {
      const bool ours = std::any_of(records.begin(), records.end(), [&](const logd::CosignerRecord& c) { return c.KeyID == r.keyID; });
      if (!ours) continue;
      Note& n = notes[r.checkpoint.Note];
      n.rows.push_back(&r);
      n.kept = std::max(n.kept, r.kept);
    }
    const Note* best = nullptr;
    for (const auto& [text, n] : notes)
      if (!best || n.rows.size() > best->rows.size() || (n.rows.size() == best->rows.size() && n.kept > best->kept))
        best = &n;
    if (!best) return ReplyError(404, code::kNotFound, none);
    logd::CosignaturesView v;
    v.Checkpoint = seq.ViewOf(best->rows.front()->checkpoint);
    v.Cosigners = records;
    for (const logd::CosignerRecord& c : records)
      for (const CosignatureRow* r : best->rows)
        if (r->keyID == c.KeyID) v.Cosignatures.push_back(r->line);
    return Reply(200, json::Write(logd::ToJson(v)));
  }

  // For load balancers and service managers: 200 while the store answers, holds no damage and
  // the newest checkpoint is younger than the limit; else 503 with the reason.
  Answer Health() {
    auto view = seq.store().Read();
    if (!view) return ReplyError(503, code::kUnavailable, "the store does not answer: " + view.error().msg);
    if (auto damage = seq.Damage()) return ReplyError(503, code::kUnavailable, "the store is damaged: " + damage->what);
    json::Value ok = json::Value::Object().add("status", json::Value::String("ok"));
    if (auto cp = seq.Latest()) {
      const int64_t age = std::max<int64_t>(0, seq.Now() - cp->Time);
      if (opts.healthMaxAgeSeconds > 0 && age > opts.healthMaxAgeSeconds)
        return ReplyError(503, code::kUnavailable,
                          "the newest checkpoint is " + std::to_string(age) + " s old (limit " +
                              std::to_string(opts.healthMaxAgeSeconds) + " s)");
      ok.add("tree_size", json::Value::Uint(cp->TreeSize));
      ok.add("checkpoint_age_seconds", json::Value::Uint(static_cast<uint64_t>(age)));
    } else {
      ok.add("tree_size", json::Value::Uint(0));
    }
    return Reply(200, json::Write(ok));
  }

  // For load balancers: 200 only while submissions can be accepted; else 503 with every reason.
  Answer Ready() {
    auto reasons = seq.readiness().Check();
    if (!reasons.empty()) return ReplyError(503, code::kUnavailable, Describe(reasons));
    return Reply(200, R"({"status":"ready"})");
  }

  Answer MetricsPage() {
    Answer a = Reply(200, metrics->Page(seq));
    a.type = "text/plain; version=0.0.4; charset=utf-8";
    return a;
  }

  // A file of the web page, from memory.
  static Answer Web(const std::string& path) {
    const WebFile* f = FindWebFile(path);
    if (!f) return ReplyError(404, code::kNotFound, "no such path");
    Answer a{200, WebBody(*f), {}, f->type, kWebHeaders};
    return a;
  }

  Answer Handle(http::Call& call) override {
    try {
      Params q = http::ParseQuery(call.query);
      switch (static_cast<LogRoute>(call.route)) {
        case LogRoute::kLogKey: return LogKey();
        case LogRoute::kCheckpoint: return Checkpoint();
        case LogRoute::kEntries: return call.post ? Submit(q, std::move(call.body), call.remote) : Entries(q, call.ifNoneMatch);
        case LogRoute::kLookup: return Lookup(q);
        case LogRoute::kKey: return Key(call.param);
        case LogRoute::kKeyStatements: return KeyStatements(call.param, q);
        case LogRoute::kProof: return Proof(q, call.ifNoneMatch);
        case LogRoute::kConsistency: return Consistency(q, call.ifNoneMatch);
        case LogRoute::kCosignatures: return Cosignatures(q);
        case LogRoute::kHealth: return Health();
        case LogRoute::kReady: return Ready();
        case LogRoute::kMetrics: return MetricsPage();
        case LogRoute::kWeb: return Web(call.param);
        case LogRoute::kChallenge: return call.post ? Challenge(call.body) : PostOnly();
        case LogRoute::kClaims: return call.post ? Claim(std::move(call.body), call.remote) : PostOnly();
        case LogRoute::kNone: break;
      }
      return ReplyError(404, code::kNotFound, "no such path");
    } catch (const std::exception& e) {
      std::cerr << "velmo-logd: " << e.what() << "\n";
    } catch (...) {
      std::cerr << "velmo-logd: unknown exception\n";
    }
    return ReplyError(500, code::kInternal, "internal error");
  }

 private:
  Sequencer& seq;
  const HttpOptions& opts;
  PageCache pages;
  SharedPages sharedPages;
  ProofMaker proofs;
  std::once_flag logKeyOnce;
  std::shared_ptr<const std::string> logKeyBody;
  std::shared_ptr<Metrics> metrics;
  std::shared_ptr<Claims> claims;
};

// The server's own options from the log's.
http::ServerOptions ServerOptionsOf(Sequencer& seq, const HttpOptions& o) {
  http::ServerOptions so = o;
  so.bodyBytes = kMaxSubmission;
  // Each line of the request log begins with the log's time.
  if (o.logLine)
    so.logLine = [&seq, line = o.logLine](const std::string& text) {
      line(statement::FormatTime(seq.Now()) + " " + text);
    };
  return so;
}

}  // namespace

struct HttpServer::Impl {
  HttpOptions opts;
  LogRoutes routes;
  http::Server server;

  Impl(Sequencer& seq, HttpOptions o)
      : opts(std::move(o)), routes(seq, opts), server(routes, ServerOptionsOf(seq, opts)) {}
};

HttpServer::HttpServer(Sequencer& seq, HttpOptions opts) : impl_(std::make_unique<Impl>(seq, std::move(opts))) {}

HttpServer::~HttpServer() { Stop(); }

Result<int> HttpServer::Bind(const std::string& host, int port) { return impl_->server.Bind(host, port); }

Status HttpServer::Serve() { return impl_->server.Serve(); }

void HttpServer::Stop() { impl_->server.Stop(); }

}  // namespace velmo::server
