// velmo-cosigner: flags, the key file, the routes, the pull loop and the serving loop.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include "base/encoding.h"
#include "base/flags.h"
#include "base/files.h"
#include "base/text.h"
#include "cosign/cosignature.h"
#include "cosign/request.h"
#include "cosign/store.h"
#include "cosigner/answers.h"
#include "cosigner/cosigner.h"
#include "crypto/random.h"
#include "json/json.h"
#include "logclient/api.h"
#include "policy/policy.h"
#include "server/http/errors.h"
#include "server/http/parser.h"
#include "server/http/server.h"

namespace velmo::cosigner {
namespace {

namespace pm = prometheus;
using server::http::Answer;

// Serves a cosigner's HTTP routes while a background thread pulls checkpoints from the watched
// logs. Pushed and pulled checkpoints meet in State::Add, which hands them to the store and
// records the outcome in the metrics, the health state and the log. Run sets everything up in a
// fixed order: stop signals are blocked before the threads exist, and each log's key is checked
// before serving begins. State is shared by the request handlers and the pull thread, so its
// changing fields sit behind one mutex, which is not held during store calls.
bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// The cosigner's key: read from its encrypted file, or made and written there on first start.
Result<keys::Key> LoadOrCreateKey(const std::string& path, std::string_view passphrase, const std::string& name,
                                  std::ostream& err) {
  // An existing file is only read, so a wrong passphrase ends in an error and does not replace the
  // key.
  if (Exists(path)) {
    auto key = keys::ReadEncrypted(path, passphrase);
    if (!key) return Err("reading the cosigner key " + path + ": " + key.error().msg);
    // The file format can hold keys of other roles, so the role is checked before the key is used
    // to cosign.
    if (key->Role() != "signing")
      return Err("the key in " + path + " is a " + key->Role() + " key, not a signing key");
    return std::move(*key);
  }
  // A bare file name such as "cosigner.key" has an empty parent path, and then there is no
  // directory to make.
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (!dir.empty()) VTRY(MkdirAll(dir.string()));
  VASSIGN(keys::Key key, keys::Generate("signing", name));
  // The key is handed back only once it has been written; otherwise the cosigner could sign with a
  // key that the next start would not find.
  if (auto w = keys::WriteEncrypted(path, key, passphrase); !w)
    return Err("writing the new cosigner key to " + path + ": " + w.error().msg);
  ::chmod(path.c_str(), 0600);
  err << "velmo-cosigner: made a new key in " << path << "\n";
  return key;
}

// The body is held through a shared pointer to a constant string, so one body can serve many
// answers, as keyBody does for /key.
Answer Reply(int status, std::string body) {
  return Answer{status, std::make_shared<const std::string>(std::move(body)), {}};
}

// The usual error body, {"code", "error"}, with "size" when given.
Answer ReplyError(int status, const std::string& apiCode, const std::string& msg,
                  std::optional<uint64_t> size = std::nullopt) {
  json::Value v = json::Value::Object();
  v.add("code", json::Value::String(apiCode));
  v.add("error", json::Value::String(msg));
  // Tests whether a size was given, not its value: a held size of 0 is still written out.
  if (size) v.add("size", json::Value::Uint(*size));
  Answer a = Reply(status, json::Write(v));
  // The code is kept beside the body as well, so that Routes::Refused can count it without parsing
  // JSON.
  a.code = apiCode;
  return a;
}

// Lines on standard error, one writer at a time.
class Log {
 public:
  // Keeps only a reference, so the stream must outlive this object and the threads that write
  // through it.
  explicit Log(std::ostream& err) : err_(err) {}
  // Control characters (a log's error text may hold line ends) are shown as '?', so that what a
  // log answers cannot forge lines of this one.
  void Line(std::string text) {
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there,
    // compare below 0x20 and be turned into '?'.
    for (char& c : text)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    // Taken after the text is cleaned, so the lock covers only the write and the flush.
    std::lock_guard<std::mutex> lock(mu_);
    err_ << text << "\n" << std::flush;
  }

 private:
  std::ostream& err_;
  std::mutex mu_;
};

// The cosigner's metrics. Labels name only the logs watched (a request for any other log counts
// under "unknown"), so that outside input cannot grow them.
class Metrics {
 public:
  // Add gives back the counter already made for the same labels, so repeated calls raise one
  // series.
  void Cosigned(const std::string& log) { cosigned_.Add({{"log", log}}).Increment(); }
  void Refused(const std::string& log, const std::string& code) {
    refused_.Add({{"log", log}, {"code", code}}).Increment();
  }
  void Conflict(const std::string& log) { conflicts_.Add({{"log", log}}).Increment(); }
  // Gauges hold doubles, so sizes are exact up to 2^53 and rounded beyond that.
  void Held(const std::string& log, uint64_t size) { held_.Add({{"log", log}}).Set(static_cast<double>(size)); }
  std::string Page() {
    std::ostringstream out;
    pm::TextSerializer().Serialize(out, registry_.Collect());
    return out.str();
  }

 private:
  // Must stay declared before the families: members are initialised in declaration order, and each
  // family below registers itself here.
  pm::Registry registry_;
  pm::Family<pm::Counter>& cosigned_ =
      pm::BuildCounter().Name("velmo_cosigner_cosigned_total").Help("Checkpoints cosigned, by log").Register(registry_);
  pm::Family<pm::Counter>& refused_ = pm::BuildCounter()
                                          .Name("velmo_cosigner_refused_total")
                                          .Help("Checkpoints refused, by log and error code")
                                          .Register(registry_);
  pm::Family<pm::Counter>& conflicts_ = pm::BuildCounter()
                                            .Name("velmo_cosigner_conflicts_total")
                                            .Help("Second roots shown for a size already held, by log")
                                            .Register(registry_);
  pm::Family<pm::Gauge>& held_ =
      pm::BuildGauge().Name("velmo_cosigner_held_size").Help("The size of the checkpoint held, by log").Register(registry_);
};

// What the routes and the pull loop share.
struct State {
  // The store, options and log are borrowed and must outlive this object. The addresses are filled
  // in once here, keyed by log key id.
  State(cosign::Cosigner& c, const Options& o, Log& l) : cos(c), opts(o), log(l) {
    for (const LogFlag& f : opts.logs) urls[f.keyID] = f.url;
  }
  cosign::Cosigner& cos;
  const Options& opts;
  Log& log;
  Metrics metrics;
  std::map<std::string, std::string> urls;  // log key id -> address, as configured

  // Guards the four fields below it. It is not recursive, so Watched and Label must not be called
  // while it is held.
  std::mutex mu;
  // Filled by Run before the other threads start, and later by Puller::TryWatch when a missing key
  // is at last fetched.
  std::set<std::string> watched;  // logs whose key is known
  uint64_t conflicts = 0;         // kept in the store (read at start, counted since)
  std::string storeFailure;       // the last failure to write the store; empty once it writes
  // When Health last tried a write; it spaces those tries out.
  std::chrono::steady_clock::time_point probed{};

  bool Watched(const std::string& id) {
    std::lock_guard<std::mutex> lock(mu);
    return watched.contains(id);
  }
  // The metrics label of a log named by a request.
  std::string Label(const std::string& id) { return Watched(id) ? id : "unknown"; }

  // One checkpoint for cosigning, from a push or a pull: the cosignature, or the refusal as the
  // store gives it. Counts, logs conflicts and store failures.
  Result<cosign::Cosignature> Add(const std::string& id, uint64_t oldSize, std::span<const tlog::Hash> proof,
                                  std::string_view note, std::string_view via) {
    // Called without holding mu, so a slow store does not block health checks or Watched.
    auto c = cos.AddCheckpoint(id, oldSize, proof, note);
    // Worked out before any lock is taken below, because Label locks mu itself.
    const std::string label = Label(id);
    if (c) {
      metrics.Cosigned(label);
      std::lock_guard<std::mutex> lock(mu);
      // A cosignature shows that the store can be written again, so /healthz recovers without
      // waiting for a probe.
      storeFailure.clear();
      return c;
    }
    const Error& e = c.error();
    // An empty apiCode marks a failure of the store rather than a refusal of the checkpoint. It is
    // not counted as refused, and it makes /healthz answer 503.
    if (e.apiCode.empty()) {
      log.Line("velmo-cosigner: the store cannot be written: " + e.msg);
      std::lock_guard<std::mutex> lock(mu);
      storeFailure = e.msg;
      return c;
    }
    metrics.Refused(label, e.apiCode);
    if (e.apiCode == cosign::kConflict) {
      // A conflict is counted twice on purpose of the two metrics: once among the refusals under
      // its code, and once in the conflicts counter.
      metrics.Conflict(label);
      {
        std::lock_guard<std::mutex> lock(mu);
        ++conflicts;
      }
      // Written after the block above has released mu, so other threads do not wait for output
      // while this line is flushed.
      log.Line("velmo-cosigner: CONFLICT in log " + id + " (" + urls[id] + ", " + std::string(via) + "): " + e.msg +
               "; both notes are kept");
    }
    return c;
  }
};

// Route numbers cross the server interface as plain ints: Route produces them, and Handle, Allow
// and the others receive them back.
enum Route { kNone, kKey, kAdd, kLogs, kHealth, kMetrics };

// Connects the HTTP server to State. Route picks a number from the path alone, and Handle does the
// work for it; the methods in between tell the server how each route behaves.
class Routes final : public server::http::Service {
 public:
  // The key record is built once here, since neither the key nor the name changes while the
  // process runs.
  explicit Routes(State& s) : st(s), keyBody(std::make_shared<const std::string>(s.cos.KeyRecord(s.opts.name))) {}

  // Paths are compared whole, so "/key/" is not "/key" and ends as a 404 in Handle.
  int Route(std::string_view path, std::string&) const override {
    if (path == "/key") return kKey;
    if (path == "/add-checkpoint") return kAdd;
    if (path == "/logs") return kLogs;
    if (path == "/healthz") return kHealth;
    if (path == "/metrics") return kMetrics;
    return kNone;
  }
  std::string Allow(int route) const override { return route == kAdd ? "POST" : "GET, HEAD"; }
  bool TakesPost(int route) const override { return route == kAdd; }
  bool LargeAnswer(int) const override { return false; }
  // Only /key qualifies: its body is ready in memory, while the other routes may use the store,
  // take locks or build their answer.
  bool Immediate(int route) const override { return route == kKey; }
  Answer Refusal(int status, const char* apiCode, std::string msg) const override {
    return ReplyError(status, apiCode, msg);
  }
  void Answered(int, bool, double) override {}
  // Counts a POST turned away outside Add. No log id is passed here, so the label is "unknown",
  // and an empty code is counted as a bad request.
  void Refused(int, bool post, const Answer& a) override {
    if (post) st.metrics.Refused("unknown", a.code.empty() ? server::code::kBadRequest : a.code);
  }
  void ConnectionOpened() override {}
  void ConnectionClosed() override {}

  // Exceptions stop here. Their text goes to the log, and the client gets only the general 500 at
  // the end.
  Answer Handle(server::http::Call& call) override {
    try {
      switch (call.route) {
        case kKey: return Answer{200, keyBody, {}};
        case kAdd:
          // Route looks only at the path, so a GET or HEAD of /add-checkpoint can arrive here and
          // must be refused with the method that is allowed.
          if (!call.post) {
            Answer a = ReplyError(405, "method_not_allowed", "add-checkpoint takes POST");
            a.allow = "POST";
            return a;
          }
          return Add(call.body);
        case kLogs: return Logs();
        case kHealth: return Health();
        case kMetrics: return MetricsPage();
        default: break;
      }
      return ReplyError(404, server::code::kNotFound, "no such path");
    } catch (const std::exception& e) {
      st.log.Line(std::string("velmo-cosigner: ") + e.what());
    } catch (...) {
      st.log.Line("velmo-cosigner: unknown exception");
    }
    return ReplyError(500, server::code::kInternal, "internal error");
  }

 private:
  // Parses the body, passes it to State::Add and turns the result into an HTTP status. The store's
  // error code chooses the status, except for the empty code, which means the store failed.
  Answer Add(const std::string& body) {
    auto r = cosign::ParseAddRequest(body);
    if (!r) {
      // Counted here because a body that does not parse never reaches State::Add, where the other
      // refusals are counted.
      st.metrics.Refused("unknown", server::code::kBadRequest);
      return ReplyError(400, server::code::kBadRequest, r.error().msg);
    }
    auto c = st.Add(r->LogKeyID, r->OldSize, r->Proof, r->Note, "pushed");
    if (c) {
      std::string line = cosign::Encode(*c);
      // The encoded line's final line end is dropped, so the JSON string holds the line alone.
      if (!line.empty() && line.back() == '\n') line.pop_back();
      return Reply(200, json::Write(json::Value::Object().add("cosignature", json::Value::String(std::move(line)))));
    }
    const Error& e = c.error();
    const std::string& code = e.apiCode;
    // Comes before the other codes are compared. The store's own message stays in the log, and the
    // client gets a general one.
    if (code.empty()) return ReplyError(503, server::code::kUnavailable, "the cosigner's store cannot be written");
    std::optional<uint64_t> held;
    // The error carries the size held in its index field. Without one, "size" is left out rather
    // than sent as 0.
    if (e.apiHasIndex) held = static_cast<uint64_t>(e.apiIndex);
    if (code == cosign::kUnknownLog) return ReplyError(404, code, e.msg);
    // These three clash with what the store already holds, hence 409; the size lets a log build
    // its next proof from the right place.
    if (code == cosign::kSmallerSize || code == cosign::kOldSize || code == cosign::kConflict)
      return ReplyError(409, code, e.msg, held);
    return ReplyError(400, code, e.msg);  // bad_signature, bad_proof
  }

  Answer Logs() {
    auto held = st.cos.Logs();
    if (!held) {
      st.log.Line("velmo-cosigner: reading the store: " + held.error().msg);
      return ReplyError(503, server::code::kUnavailable, "the cosigner's store cannot be read");
    }
    auto conflicts = st.cos.Conflicts();
    if (!conflicts) {
      st.log.Line("velmo-cosigner: reading the store: " + conflicts.error().msg);
      return ReplyError(503, server::code::kUnavailable, "the cosigner's store cannot be read");
    }
    // The pointers lead into the vector in held, which must stay unchanged until the loop below is
    // done.
    std::map<std::string, const cosign::Held*> byID;
    for (const cosign::Held& h : *held) byID[h.LogKeyID] = &h;
    json::Value logs = json::Value::Array();
    // Goes by the command line, not the store: a configured log with nothing held is still listed,
    // and a stored log no longer configured is not.
    for (const LogFlag& f : st.opts.logs) {
      const cosign::Held* h = byID.contains(f.keyID) ? byID[f.keyID] : nullptr;
      // The store may have an entry for a log without a checkpoint, so an empty note also means
      // that nothing is held; size and time are then shown as 0.
      const bool holds = h && !h->Note.empty();
      json::Value v = json::Value::Object();
      v.add("log_key_id", json::Value::String(f.keyID));
      v.add("url", json::Value::String(f.url));
      v.add("size", json::Value::Uint(holds ? h->Size : 0));
      v.add("root", json::Value::String(holds ? HexEncode(h->Root) : ""));
      v.add("note", json::Value::String(holds ? h->Note : ""));
      v.add("updated", json::Value::Int(holds ? h->Updated : 0));
      logs.push(std::move(v));
    }
    json::Value out = json::Value::Object();
    out.add("logs", std::move(logs));
    out.add("conflicts", json::Value::Uint(conflicts->size()));
    return Reply(200, json::Write(out));
  }

  // 503 while a conflict is kept (evidence that must not go unnoticed) or while the store cannot
  // be written; the store is tried with a write of its own at most every few seconds.
  Answer Health() {
    uint64_t conflicts = 0;
    std::string failure;
    bool probe = false;
    {
      std::lock_guard<std::mutex> lock(st.mu);
      conflicts = st.conflicts;
      const auto now = std::chrono::steady_clock::now();
      if (now - st.probed >= std::chrono::seconds(5)) {
        // Set before the lock is released, so of several requests arriving together only one
        // probes. After a probe at second 0, a request at second 3 uses the stored result, and one
        // at second 5 probes again.
        st.probed = now;
        probe = true;
      }
      failure = st.storeFailure;
    }
    if (probe) {
      // The write runs without the lock, which is taken again only to store the result. A good
      // probe clears an earlier failure.
      Status p = st.cos.Probe();
      std::lock_guard<std::mutex> lock(st.mu);
      st.storeFailure = p ? std::string() : p.error().msg;
      failure = st.storeFailure;
    }
    // A conflict is reported ahead of a store failure. The count does not go down while the
    // process runs, so this answer stays until it ends.
    if (conflicts > 0) {
      json::Value v = json::Value::Object();
      v.add("status", json::Value::String("conflict"));
      v.add("code", json::Value::String("conflict"));
      v.add("error", json::Value::String("a log showed two roots for one size: " + std::to_string(conflicts) +
                                         " conflict(s) kept as evidence (see /logs)"));
      v.add("conflicts", json::Value::Uint(conflicts));
      Answer a = Reply(503, json::Write(v));
      a.code = "conflict";
      return a;
    }
    if (!failure.empty()) {
      json::Value v = json::Value::Object();
      v.add("status", json::Value::String("unavailable"));
      v.add("code", json::Value::String(server::code::kUnavailable));
      v.add("error", json::Value::String("the store cannot be written: " + failure));
      Answer a = Reply(503, json::Write(v));
      a.code = server::code::kUnavailable;
      return a;
    }
    return Reply(200, R"({"status":"ok"})");
  }

  Answer MetricsPage() {
    // The gauges are refreshed from the store at each scrape. If the store cannot be read, they
    // keep their last values and the page is still served.
    if (auto held = st.cos.Logs())
      for (const cosign::Held& h : *held) st.metrics.Held(h.LogKeyID, h.Size);
    Answer a = Reply(200, st.metrics.Page());
    a.type = "text/plain; version=0.0.4; charset=utf-8";
    return a;
  }

  State& st;
  std::shared_ptr<const std::string> keyBody;
};

// A log's key as fetched: the key, or why the log did not answer (tried again later), or why its
// answer is wrong (a key of another id, a malformed answer).
struct Fetched {
  // FetchKey fills one of these three. Run stops the start on wrong but not on unreachable, while
  // TryWatch retries after either.
  std::optional<keys::PublicKey> key;
  std::string unreachable, wrong;
};

// The pull thread passes a cancel check so that Stop need not wait for a slow log; Run passes none
// at start.
Fetched FetchKey(const LogFlag& f, std::function<bool()> cancelled = {}) {
  logclient::ApiClient api(f.url, 10000, logclient::kMaxSmallAnswer, 30000);
  api.cancelled = std::move(cancelled);
  Fetched out;
  auto v = api.get("/api/v1/log-key");
  // Every error from the request itself counts as unreachable. Only an answer that arrives and
  // fails ReadLogKey counts as wrong.
  if (!v) {
    out.unreachable = v.error().msg;
    return out;
  }
  auto key = ReadLogKey(*v, f.url, f.keyID);
  if (!key)
    out.wrong = key.error().msg;
  else
    out.key = std::move(*key);
  return out;
}

// The pull loop: one thread that fetches the keys of logs not yet watched, and every interval
// each log's newest checkpoint and the consistency proof from the one held.
class Puller {
 public:
  // Does not start the thread, so Run can return early on an error with nothing to join.
  Puller(State& s) : st(s) {}

  void Start() {
    thread_ = std::thread([this] { Loop(); });
  }
  void Stop() {
    {
      // The flag is set under mu_, so Loop cannot test it and then miss the wake-up before it
      // begins to wait.
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    // Not joinable if Start was never called, and then there is nothing to wait for.
    if (thread_.joinable()) thread_.join();
  }

  // Watches the log if its key can be fetched; says why not otherwise (logged once per reason).
  void TryWatch(const LogFlag& f) {
    Fetched got = FetchKey(f, [this] { return Stopping(); });
    if (!got.key) {
      Note(f, got.wrong.empty() ? "cannot fetch the log key yet (retrying): " + got.unreachable
                                : got.wrong + " (retrying)");
      return;
    }
    // The store must accept the key before the log enters watched, because Pull runs only for logs
    // found there.
    if (auto w = st.cos.Watch(*got.key); !w) {
      Note(f, w.error().msg);
      return;
    }
    std::lock_guard<std::mutex> lock(st.mu);
    st.watched.insert(f.keyID);
  }

  // One pull of a log watched.
  void Pull(const LogFlag& f) {
    logclient::ApiClient api(f.url, 10000, logclient::kMaxSmallAnswer, 30000);
    api.cancelled = [this] { return Stopping(); };
    auto answer = api.get("/api/v1/checkpoint");
    if (!answer) {
      // A log without a checkpoint yet is a normal state, so it is not logged.
      if (answer.error().apiCode == "empty") return;  // nothing to cosign yet
      Note(f, "pulling the checkpoint: " + answer.error().msg);
      return;
    }
    auto cp = ReadCheckpoint(*answer);
    if (!cp) {
      Note(f, cp.error().msg);
      return;
    }
    auto held = st.cos.Logs();
    if (!held) {
      Note(f, "reading the store: " + held.error().msg);
      return;
    }
    cosign::Held h;
    // Finds what is held for this log. With no entry, h stays as constructed and the checkpoint is
    // treated as the first.
    for (const cosign::Held& x : *held)
      if (x.LogKeyID == f.keyID) h = x;
    if (cp->note == h.Note) return;  // held already
    tlog::ConsistencyProof proof;
    // A proof is fetched only for growth from a size above 0. Held 100 and offered 120 asks for
    // from=100&to=120; held 0, or offered 100 or 90, sends an empty proof and leaves the verdict
    // to the store.
    if (cp->size > h.Size && h.Size > 0) {
      auto p = api.get("/api/v1/consistency?from=" + std::to_string(h.Size) + "&to=" + std::to_string(cp->size));
      if (!p) {
        Note(f, "pulling the consistency proof: " + p.error().msg);
        return;
      }
      auto read = ReadConsistency(*p, h.Size, cp->size);
      if (!read) {
        Note(f, read.error().msg);
        return;
      }
      proof = std::move(*read);
    }
    // The old size is the one read above. A push may have moved the store on since then, and the
    // store then refuses with kOldSize.
    auto c = st.Add(f.keyID, h.Size, proof, cp->note, "pulled");
    // That refusal is passed over, as the next pull reads the store afresh, and State::Add has
    // already logged a conflict. Success forgets the last line, so the same trouble is logged
    // again if it comes back.
    if (!c && c.error().apiCode != cosign::kConflict && c.error().apiCode != cosign::kOldSize)
      Note(f, "checkpoint " + std::to_string(cp->size) + " refused: " + c.error().msg);
    else if (c)
      last_.erase(f.keyID);
  }

 private:
  // A line about a log, unless the same line was the last one about it.
  void Note(const LogFlag& f, const std::string& msg) {
    // Needs no lock: only the pull thread gets here, through TryWatch and Pull.
    std::string& last = last_[f.keyID];
    if (last == msg) return;
    last = msg;
    st.log.Line("velmo-cosigner: log " + f.keyID + " (" + f.url + "): " + msg);
  }

  // Each round first tries the logs without a key, then pulls if the interval has passed, then
  // sleeps until the next of these is due or Stop wakes it.
  void Loop() {
    const auto retry = std::chrono::seconds(5);
    // Due at once, so the first pull does not wait a whole interval.
    auto nextPull = std::chrono::steady_clock::now();
    for (;;) {
      bool waiting = false;
      for (const LogFlag& f : st.opts.logs) {
        if (Stopping()) return;
        if (!st.Watched(f.keyID)) TryWatch(f);
        // Asked again after TryWatch, so a log that has just been accepted no longer calls for a
        // retry.
        waiting = waiting || !st.Watched(f.keyID);
      }
      if (st.opts.intervalSeconds > 0 && std::chrono::steady_clock::now() >= nextPull) {
        for (const LogFlag& f : st.opts.logs) {
          if (Stopping()) return;
          if (st.Watched(f.keyID)) Pull(f);
        }
        // Counted from the end of the round, so slow logs cannot pile rounds up: with 30 s and a
        // round of 10 s, rounds start 40 s apart.
        nextPull = std::chrono::steady_clock::now() + std::chrono::seconds(st.opts.intervalSeconds);
      }
      auto until = std::chrono::steady_clock::time_point::max();
      if (st.opts.intervalSeconds > 0) until = nextPull;
      // With an interval of 30 s and one key missing, the loop wakes after about 5 s to retry it,
      // but pulls only once nextPull is reached. With interval 0 and no key missing, until stays
      // at the maximum.
      if (waiting) until = std::min(until, std::chrono::steady_clock::now() + retry);
      std::unique_lock<std::mutex> lock(mu_);
      // The maximum means no deadline. It gets a plain wait because wait_until may overflow when
      // it converts so large a time.
      if (until == std::chrono::steady_clock::time_point::max())
        cv_.wait(lock, [this] { return stop_; });
      else
        cv_.wait_until(lock, until, [this] { return stop_; });
      if (stop_) return;
    }
  }

  bool Stopping() {
    std::lock_guard<std::mutex> lock(mu_);
    return stop_;
  }

  State& st;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::map<std::string, std::string> last_;  // the last line logged about each log
};

}  // namespace

std::string Usage() {
  return "velmo-cosigner is an independent witness of velmo logs. For each log it watches it keeps\n"
         "the newest checkpoint it has checked, and cosigns a new checkpoint only when a consistency\n"
         "proof shows that it extends that one; it never cosigns two roots for one size. A second\n"
         "root for a size it holds is kept as evidence, logged, and turns /healthz to 503.\n"
         "\n"
         "Usage: velmo-cosigner --db PATH --key PATH --log URL=KEYID [--log URL=KEYID ...] [flags]\n"
         "\n"
         "Flags:\n"
         "  --db PATH            the cosigner's SQLite store, made on first start (required)\n"
         "  --key PATH           the cosigner's encrypted key file (required). On first start, with\n"
         "                       no such file, a new hybrid key is made and written there (0600);\n"
         "                       its id is printed as \"velmo-cosigner key <key id>\" at every start.\n"
         "  --log URL=KEYID      a log to watch: its address and the id of its key (required; may\n"
         "                       be repeated). The key is fetched from URL/api/v1/log-key and must\n"
         "                       have that id, or the cosigner does not start. A log that cannot be\n"
         "                       reached is tried again in the background.\n"
         "  --listen HOST:PORT   address to serve on (default 127.0.0.1:7500); port 0 picks a free\n"
         "                       port. The address in use is printed as \"velmo-cosigner listening on\n"
         "                       HOST:PORT\".\n"
         "  --interval DURATION  fetch each log's newest checkpoint and a consistency proof this\n"
         "                       often and cosign what checks (default 30s; 0 turns pulling off,\n"
         "                       leaving the logs to push)\n"
         "  --name NAME          the name in the key record served at /key (default velmo-cosigner)\n"
         "  --quiet              do not log requests\n"
         "  --help               print this text\n"
         "  --version            print the version\n"
         "\n"
         "Routes: GET /key, POST /add-checkpoint, GET /logs, GET /healthz, GET /metrics.\n"
         "\n"
         "Environment:\n"
         "  VELMO_COSIGNER_PASSPHRASE  passphrase of the key file (required; there is no default)\n"
         "\n"
         "SIGTERM or SIGINT stops the cosigner after the requests under way are answered.\n";
}

Result<LogFlag> ParseLogFlag(std::string_view text) {
  // Splits at the last '=', since an address may hold one in its query while a key id has none.
  const size_t eq = text.rfind('=');
  if (eq == std::string_view::npos) return Err("flag --log needs URL=KEYID, not " + Quote(text));
  LogFlag f{std::string(text.substr(0, eq)), std::string(text.substr(eq + 1))};
  if (!f.url.starts_with("http://") && !f.url.starts_with("https://"))
    return Err("flag --log needs an http:// or https:// address, not " + Quote(f.url));
  while (f.url.size() > 8 && f.url.back() == '/') f.url.pop_back();
  const bool ok = cosign::IsKeyID(f.keyID);
  if (!ok) return Err("flag --log needs the id of a log key (k_ and 32 letters) after =, not " + Quote(f.keyID));
  return f;
}

// Checks each value as it is read, and the required flags only after the last argument.
Result<Options> ParseArgs(const std::vector<std::string>& args) {
  Options o;
  FlagReader flags(args);
  for (;;) {
    VASSIGN(bool more, flags.Next());
    if (!more) break;
    const std::string& name = flags.Name();
    auto boolean = [&](bool& flag) { return flags.Boolean(flag); };
    auto text = [&] { return flags.Text(); };
    if (name == "help" || name == "h") {
      VTRY(boolean(o.help));
    } else if (name == "version") {
      VTRY(boolean(o.version));
    } else if (name == "quiet") {
      VTRY(boolean(o.quiet));
    } else if (name == "listen") {
      VASSIGN(o.listen, text());
    } else if (name == "db") {
      VASSIGN(o.db, text());
    } else if (name == "key") {
      VASSIGN(o.key, text());
    } else if (name == "name") {
      VASSIGN(o.name, text());
      if (o.name.empty() || o.name.size() > 100) return Err("flag --name needs 1 to 100 characters");
    } else if (name == "log") {
      VASSIGN(std::string t, text());
      VASSIGN(LogFlag f, ParseLogFlag(t));
      // The address map in State and the pull loop's last lines are keyed by key id, so two logs
      // with one id would overwrite each other.
      for (const LogFlag& g : o.logs)
        if (g.keyID == f.keyID) return Err("flag --log names log key " + f.keyID + " twice");
      o.logs.push_back(std::move(f));
    } else if (name == "interval") {
      VASSIGN(std::string t, text());
      auto d = policy::ParseDuration(t);
      if (!d) return Err("flag --interval: " + d.error().msg);
      // The cast drops fractions: 1.5 s is kept as 1. Half a second would become 0 and turn
      // pulling off, so a positive duration under one second is refused.
      const auto s = std::chrono::duration_cast<std::chrono::seconds>(*d).count();
      if (d->count() < 0 || (d->count() > 0 && s < 1) || s > 86400)
        return Err("flag --interval must be 0 or from 1s to 24h, not " + Quote(t));
      o.intervalSeconds = s;
    } else {
      return Err("unknown flag " + Quote(flags.Word()) + " (see --help)");
    }
  }
  // Help and version work without the required flags, though a malformed argument has already been
  // refused above.
  if (o.help || o.version) return o;
  if (o.db.empty()) return Err("flag --db is required (the cosigner's store)");
  if (o.key.empty()) return Err("flag --key is required (the cosigner's key file)");
  if (o.logs.empty()) return Err("at least one --log URL=KEYID is required");
  return o;
}

// The log keeps the cosignatures it was given: one of this cosigner's on a checkpoint larger than
// its store holds for that log means the store lost checkpoints it had cosigned (an old copy put
// back, a damaged file). Cosigning on from the smaller size could sign a second root for a size
// already cosigned, so the start stops. A log that does not answer, or shows nothing of ours, is
// no evidence either way.
static Status CheckMemory(const LogFlag& f, cosign::Cosigner& cos) {
  logclient::ApiClient api(f.url, 10000, logclient::kMaxSmallAnswer, 30000);
  auto answer = api.get("/api/v1/cosignatures");
  if (!answer) return {};
  auto got = ReadCosigned(*answer);
  if (!got) return {};
  auto text = cosign::CheckpointText(got->checkpoint.note);
  if (!text) return {};
  const keys::PublicKey self = cos.Key().Public();
  bool ours = false;
  // The id alone proves nothing, as anyone can write it; the signature must also verify over this
  // log's id and checkpoint text.
  for (const cosign::Cosignature& c : got->sigs)
    ours = ours || (c.KeyID == self.id && cosign::VerifyCosignature(c, self, f.keyID, *text).has_value());
  if (!ours) return {};
  VASSIGN(std::vector<cosign::Held> held, cos.Logs());
  // Stays 0 if the store has no entry, so an emptied store is caught too.
  uint64_t size = 0;
  for (const cosign::Held& h : held)
    if (h.LogKeyID == f.keyID) size = h.Size;
  // With the log's checkpoint at 50, a store at 50 or 80 passes, and one at 30 stops the start.
  if (got->checkpoint.size <= size) return {};
  return Err("the log at " + f.url + " holds this cosigner's cosignature of its checkpoint " +
             std::to_string(got->checkpoint.size) + ", but the store holds only checkpoint " +
             std::to_string(size) + " of that log: the store lost checkpoints it had cosigned (restored from "
             "an old backup, or damaged); put back a copy that holds them");
}

// Gives 2 for a bad listen address or missing passphrase, 1 for failures after that, and 0 after a
// clean stop.
int Run(const Options& opts, std::ostream& err) {
  auto listen = server::ParseListen(opts.listen);
  if (!listen) {
    err << "velmo-cosigner: " << listen.error().msg << "\n";
    return 2;
  }
  std::string passphrase = crypto::TakeEnvSecret(kPassphraseEnv);
  if (passphrase.empty()) {
    err << "velmo-cosigner: set " << kPassphraseEnv << " to the passphrase of the key file\n";
    return 2;
  }
  if (auto s = crypto::SodiumInit(); !s) {
    crypto::Wipe(passphrase);
    err << "velmo-cosigner: " << s.error().msg << "\n";
    return 1;
  }
  // Done before any thread is started here, since new threads inherit the mask and sigwait below
  // needs the signals blocked. One that arrives during the start stays pending until then.
  const sigset_t sigs = server::BlockStopSignals();

  auto key = LoadOrCreateKey(opts.key, passphrase, opts.name, err);
  // Wiped before the result is looked at, so both outcomes are covered.
  crypto::Wipe(passphrase);
  if (!key) {
    err << "velmo-cosigner: " << key.error().msg << "\n";
    return 1;
  }
  // Copied now because the key is moved into the store on the next line.
  const std::string keyID = key->ID();
  auto cos = cosign::Cosigner::Open(opts.db, std::move(*key));
  if (!cos) {
    err << "velmo-cosigner: " << cos.error().msg << "\n";
    return 1;
  }
  Log log(err);
  State st(**cos, opts, log);
  if (auto kept = (*cos)->Conflicts()) {
    st.conflicts = kept->size();
  } else {
    err << "velmo-cosigner: " << kept.error().msg << "\n";
    return 1;
  }
  if (st.conflicts > 0)
    err << "velmo-cosigner: the store keeps " << st.conflicts << " conflict(s) as evidence (see /logs)\n";

  // Each log: its key fetched and checked now; a log that cannot be reached is watched with the
  // key kept from an earlier start, or tried again in the background. A log that answers with
  // another key stops the start.
  Puller puller(st);
  for (const LogFlag& f : opts.logs) {
    Fetched got = FetchKey(f);
    if (!got.wrong.empty()) {
      err << "velmo-cosigner: " << got.wrong << "\n";
      return 1;
    }
    // Noted before a stored key may fill got.key. CheckMemory asks the log itself, so it is worth
    // running only if the log has just answered.
    const bool live = got.key.has_value();
    if (!got.key) {
      auto known = (*cos)->KnownKey(f.keyID);
      if (!known) {
        err << "velmo-cosigner: " << known.error().msg << "\n";
        return 1;
      }
      // Two levels: known failing means the store could not be read, while an empty value inside
      // it means no key was kept. The log then stays out of watched, and the pull loop retries it.
      if (!*known) {
        err << "velmo-cosigner: log " << f.keyID << " (" << f.url << "): cannot fetch the log key yet (retrying): "
            << got.unreachable << "\n";
        continue;
      }
      err << "velmo-cosigner: log " << f.keyID << " (" << f.url
          << "): cannot fetch the log key; watching it with the key kept from an earlier start: " << got.unreachable
          << "\n";
      got.key = std::move(**known);
    }
    if (auto w = (*cos)->Watch(*got.key); !w) {
      err << "velmo-cosigner: " << w.error().msg << "\n";
      return 1;
    }
    if (live) {
      if (auto m = CheckMemory(f, **cos); !m) {
        err << "velmo-cosigner: " << m.error().msg << "\n";
        return 1;
      }
    }
    // No lock is needed yet, as neither the pull thread nor the server thread is running.
    st.watched.insert(f.keyID);
  }

  Routes routes(st);
  server::http::ServerOptions so;
  so.threads = 16;
  so.bodyBytes = cosign::kMaxRequestSize;
  // 16u << 20 is 16,777,216 bytes, or 16 MiB, for request bodies and the same again for answers.
  so.bodyBudgetBytes = 16u << 20;
  so.answerBudgetBytes = 16u << 20;
  if (!opts.quiet) so.logLine = [&log](const std::string& line) { log.Line(line); };
  server::http::Server http(routes, so);
  auto port = http.Bind(listen->first, listen->second);
  if (!port) {
    err << "velmo-cosigner: " << port.error().msg << "\n";
    return 1;
  }
  // An IPv6 address needs brackets before the port: "::1" with port 7500 is printed as
  // "[::1]:7500".
  const std::string host =
      listen->first.find(':') != std::string::npos ? "[" + listen->first + "]" : listen->first;
  log.Line("velmo-cosigner key " + keyID);
  // Prints the port that Bind gave back, which differs from the one asked for when that was 0.
  log.Line("velmo-cosigner listening on " + host + ":" + std::to_string(*port));

  puller.Start();
  Status served;
  std::atomic<bool> stopping{false};
  std::thread server([&] {
    served = http.Serve();
    // If serving ends by itself, the main thread is still in sigwait, and this signal wakes it.
    // After a requested stop the flag is already set and no signal is sent.
    if (!stopping) kill(getpid(), SIGTERM);
  });
  int sig = 0;
  sigwait(&sigs, &sig);
  // Must be set before http.Stop, or the server thread would take the stop for a failure and
  // signal again.
  stopping = true;
  log.Line(std::string("velmo-cosigner: ") + (sig == SIGTERM ? "SIGTERM" : "SIGINT") + ", stopping");
  http.Stop();
  // After the join, served can be read without a lock, as its only writer has ended.
  server.join();
  puller.Stop();
  if (!served) {
    log.Line("velmo-cosigner: " + served.error().msg);
    return 1;
  }
  log.Line("velmo-cosigner: stopped");
  return 0;
}

}  // namespace velmo::cosigner
