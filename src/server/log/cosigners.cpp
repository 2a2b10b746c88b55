/*
 * Gets each new checkpoint of the log cosigned by the configured cosigners and stores the
 * cosignatures. Start asks every cosigner for its key and the size it holds, then gives each a
 * thread in Run, which takes the newest checkpoint, sends it with Push, and after a success tells
 * Cosigned. Published records a checkpoint and wakes the threads; they also look by themselves at
 * the poll interval. mu_ guards what the threads share: the waiting sizes in pending_, the stop
 * flag, the wake counter and each peer's key and record. A failing cosigner slows down only its
 * own thread.
 */
#include "server/log/cosigners.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

#include "base/encoding.h"
#include "base/text.h"
#include "cosign/request.h"
#include "json/json.h"
#include "server/log/errors.h"

namespace velmo::server {
namespace {

// The largest answer read from a cosigner: a key record is 3 KB, what it holds of each log a
// note of about 5 KB.
constexpr size_t kMaxAnswer = 1u << 20;
// Pushes answered with old_size in a row before the cosigner is left to a pause: a cosigner whose
// size moves under every push is not asked in a tight loop.
constexpr int kMaxRedirects = 3;

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};

// Start calls this before it makes a handle or a thread. libcurl's global setup must come first
// and must not run twice at once, which call_once ensures.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Reply {
  long status = 0;
  std::string body;
};

// libcurl calls this for each piece of the body as it arrives. The size is tested before the
// append, so the body held never grows past kMaxAnswer.
size_t OnData(char* p, size_t size, size_t n, void* user) {
  auto* out = static_cast<std::string*>(user);
  const size_t len = size * n;
  if (out->size() + len > kMaxAnswer) return 0;  // ends the exchange with an error
  out->append(p, len);
  return len;
}

// One exchange with a cosigner: GET, or POST of a JSON body. Redirects are not followed.
Result<Reply> Exchange(CURL* h, const std::string& url, const std::string* body, std::chrono::milliseconds timeout) {
  // The handle is used again for every exchange with a peer. The reset drops the options of the
  // last one, so that a GET after a POST is not sent as a POST, while open connections are kept
  // for reuse.
  curl_easy_reset(h);
  Reply r;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Accept: application/json");
  if (body) headers = curl_slist_append(headers, "Content-Type: application/json");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for its timeouts, which is needed when several threads run
  // transfers.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_USERAGENT, "velmo-logd");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnData);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  if (body) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // The size is given explicitly because libcurl would otherwise measure the body as a C string.
    // POSTFIELDS does not copy, so the caller's body must live until the perform returns.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
  }
  const CURLcode rc = curl_easy_perform(h);
  // The handle outlives this call and libcurl keeps only a pointer to the list, so the list is
  // detached before it is freed.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) {
    if (rc == CURLE_WRITE_ERROR && r.body.size() + 1 > 0)
      return Err("the answer is larger than " + std::to_string(kMaxAnswer) + " bytes");
    return Err(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
  }
  // An HTTP error status is still a successful exchange here; callers must look at status
  // themselves.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  return r;
}

// The code and text of an error answer, the code with dashes read as underscores.
void ErrorOf(const Reply& r, std::string& code, std::string& text, std::optional<uint64_t>& size) {
  // These defaults stand when the body is not a JSON object or lacks a usable field: a bare 503
  // gives "status_503" and "answered 503". size is left untouched unless the answer has a valid
  // one.
  code = "status_" + std::to_string(r.status);
  text = "answered " + std::to_string(r.status);
  auto v = json::Parse(r.body);
  if (!v || !v->isObject()) return;
  if (const json::Value* c = v->find("code"); c && c->isString() && !c->text.empty() && c->text.size() <= 64) {
    // With the dashes replaced, "old-size" and "old_size" both match the comparison in Push.
    code = c->text;
    std::replace(code.begin(), code.end(), '-', '_');
  }
  if (const json::Value* e = v->find("error"); e && e->isString()) text = e->text.substr(0, 512);
  if (const json::Value* s = v->find("size"); s && s->isNumber())
    if (auto n = json::AsUint(*s, "size")) size = *n;
}


}  // namespace

// Splits at the last '=', so an address may itself contain one. Trailing slashes are removed
// because paths such as "/key" are appended to the url later, and a '?' or '#' is refused because
// it would turn such a path into part of a query or fragment.
Result<CosignerTarget> ParseCosignerTarget(std::string_view text) {
  const size_t eq = text.rfind('=');
  if (eq == std::string_view::npos)
    return Err("--cosigner needs URL=KEYID (the cosigner's address and its key id), not " + Quote(text));
  CosignerTarget t;
  t.url = std::string(text.substr(0, eq));
  t.keyID = std::string(text.substr(eq + 1));
  if (!t.url.starts_with("http://") && !t.url.starts_with("https://"))
    return Err("--cosigner " + Quote(text) + ": the address must begin with http:// or https://");
  while (t.url.size() > 8 && t.url.back() == '/') t.url.pop_back();
  const std::string_view rest = std::string_view(t.url).substr(t.url.find("://") + 3);
  if (rest.empty() || rest.front() == '/' || t.url.find_first_of("?# \t\r\n") != std::string::npos)
    return Err("--cosigner " + Quote(text) + ": the address needs a host and no query");
  if (!cosign::IsKeyID(t.keyID))
    return Err("--cosigner " + Quote(text) + ": " + Quote(t.keyID) + " is not a key id (k_ and 32 base32 letters)");
  return t;
}

// The state of one cosigner. Start fills it before the thread exists; afterwards the thread in Run
// changes it, taking mu_ for the fields that other threads read.
struct Cosigners::Peer {
  CosignerTarget target;
  std::thread thread;
  // Under mu_ (Records reads them from other threads).
  std::optional<cosign::CosignerKey> key;
  logd::CosignerRecord record;
  // The thread's own.
  uint64_t held = 0;        // the size the cosigner holds, as last heard
  bool heldProven = false;  // and it showed this log's signed note of that size
  std::string doneNote;     // the note it cosigned last
  // Other peers' threads read this in Cosigned, so it is used under mu_. It starts at 0 with each
  // process and stays there until the first cosignature.
  uint64_t cosignedSize = 0;
  bool failing = false;     // the last exchange failed (a line was logged)
  std::string lastProblem;  // what that line said
  // Zero means no failure is being waited out, and Run then uses its normal wait.
  std::chrono::milliseconds backoff{0};
};

Cosigners::Cosigners(Sequencer& seq, CosignersOptions opts) : seq_(seq), opts_(std::move(opts)) {}

// The threads hold plain pointers to this object and its peers, so they must be joined before
// either goes away.
Cosigners::~Cosigners() { Stop(); }

void Cosigners::Log(const std::string& line) const {
  if (opts_.logLine) opts_.logLine("velmo-logd: " + line);
}

int64_t Cosigners::NowMs() const {
  if (opts_.clockMs) return opts_.clockMs();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Learns a cosigner's key and what it holds of this log, with two GETs. A wrong key is reported as
// an API error, which Start takes as fatal; an unreachable cosigner gives a plain error and is
// tried again from Run.
Status Cosigners::Introduce(Peer& p, void* curl) {
  CURL* h = static_cast<CURL*>(curl);
  VASSIGN(Reply k, Exchange(h, p.target.url + "/key", nullptr, opts_.timeout));
  if (k.status != 200) return Err("GET /key answered " + std::to_string(k.status));
  VASSIGN(cosign::CosignerKey key, cosign::ParseKeyRecord(k.body));
  if (key.Key.id != p.target.keyID)
    return ApiErr(409, "key_mismatch",
                  "cosigner " + p.target.url + " has key " + key.Key.id + ", not " + p.target.keyID +
                      " as --cosigner says");
  VASSIGN(Reply l, Exchange(h, p.target.url + "/logs", nullptr, opts_.timeout));
  if (l.status != 200) return Err("GET /logs answered " + std::to_string(l.status));
  VASSIGN(json::Value v, json::Parse(l.body));
  const json::Value* logs = v.isObject() ? v.find("logs") : nullptr;
  if (!logs || !logs->isArray()) return Err("GET /logs: no \"logs\" array");
  // Stays 0 when the cosigner does not list this log, which Push treats as a first checkpoint that
  // needs no proof.
  uint64_t held = 0;
  std::string note;
  for (const json::Value& log : logs->items) {
    if (!log.isObject()) continue;
    std::string id;
    if (!json::Get(log, "log_key_id", id) || id != seq_.LogKey().KeyID) continue;
    VTRY(json::Get(log, "size", held));
    if (!json::Get(log, "note", note)) note.clear();
  }
  // The peer is changed only from here on, after both answers were parsed, so a failed attempt
  // leaves it as it was.
  p.held = held;
  // A size is only a number anyone can write; what the cosigner holds is evidence against this
  // store only with the note this log's key signed for that size.
  auto head = held > 0 ? tlog::VerifyNote(note, seq_.PublicKey()) : Result<tlog::NoteHead>(Err("none"));
  p.heldProven = head && head->size == held;
  // Key and record are set under one lock: Records takes a present key as the sign that the record
  // is filled.
  std::lock_guard<std::mutex> lock(mu_);
  p.key = key;
  p.record.KeyID = key.Key.id;
  p.record.Name = key.Name;
  p.record.Ed25519 = Base64Encode(key.Key.ed);
  p.record.MLDSA65 = Base64Encode(key.Key.mlEncoding);
  return {};
}

// Introduces every cosigner in turn before any thread runs. It fails when one shows a wrong key or
// proves that it holds more entries than the store; one that merely cannot be asked is kept and
// left to its thread.
Result<std::unique_ptr<Cosigners>> Cosigners::Start(Sequencer& seq, CosignersOptions opts) {
  GlobalInit();
  auto c = std::unique_ptr<Cosigners>(new Cosigners(seq, std::move(opts)));
  VASSIGN(auto newest, seq.Newest());
  const uint64_t n = newest ? newest->TreeSize : 0;
  std::unique_ptr<CURL, CurlDeleter> h(curl_easy_init());
  if (!h) return Err("cannot start libcurl");
  for (const CosignerTarget& t : c->opts_.cosigners) {
    auto p = std::make_unique<Peer>();
    p->target = t;
    if (auto s = c->Introduce(*p, h.get()); !s) {
      if (FindApi(s.error())) return Fail(s.error());
      c->Log("cosigner " + t.url + " cannot be asked now (" + s.error().msg + "); it is asked again later");
      p->failing = true;
      // Run compares new failures with this text, so the same problem is not logged a second time
      // when the thread tries again.
      p->lastProblem = s.error().msg;
    } else if (p->held > n && !p->heldProven) {
      c->Log("cosigner " + t.url + " says it holds checkpoint " + std::to_string(p->held) +
             " of this log, more than the store's " + std::to_string(n) +
             " entries, but shows no note of that size signed by the log key; not taken as evidence");
    } else if (p->held > n) {
      return Err("cosigner " + t.url + " holds checkpoint " + std::to_string(p->held) +
                 " of this log but the store has " + std::to_string(n) + " entries: " +
                 std::to_string(p->held - n) + " entries are missing (restored from an old backup?)");
    }
    c->peers_.push_back(std::move(p));
  }
  // Comes before the threads start: it raises wakes_ to 1 while each thread begins with 0, so the
  // first push does not wait for the poll interval.
  if (newest) c->Published(*newest);
  // Threads start only once peers_ is complete, because Cosigned walks the whole list and nothing
  // may be added to it from then on.
  for (auto& p : c->peers_) {
    Peer* peer = p.get();
    peer->thread = std::thread([cs = c.get(), peer] { cs->Run(*peer); });
  }
  return c;
}

// May be called again, since threads already joined are skipped. It can block while an exchange in
// progress ends or times out.
void Cosigners::Stop() {
  {
    // The flag is set under the lock so that a thread between testing it and going to sleep cannot
    // miss the wake. The lock is released before joining, as the threads need it to finish.
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& p : peers_)
    if (p->thread.joinable()) p->thread.join();
}

void Cosigners::Published(const tlog::Checkpoint& cp) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (cp.Note != seenNote_) {
      seenNote_ = cp.Note;
      // Sizes in pending_ strictly increase, which lets Cosigned stop at the first one not
      // reached. A new note for the same size adds no entry.
      if (pending_.empty() || pending_.back().first < cp.TreeSize) {
        pending_.emplace_back(cp.TreeSize, std::chrono::steady_clock::now());
        // A bounded record: the oldest are dropped when cosigners lag very far behind.
        if (pending_.size() > 4096) pending_.pop_front();
      }
    }
    // A counter rather than a flag: each thread compares it with the value it saw last, so one
    // thread waking does not use up the signal for the others.
    ++wakes_;
  }
  cv_.notify_all();
}

// Reads the newest checkpoint and records it as Published would, in case a thread finds it by
// polling first. A later Published with the same note then adds no second entry, and the waiting
// time counts from the first sighting.
std::optional<tlog::Checkpoint> Cosigners::Newest() {
  auto cp = seq_.Latest();
  if (cp) {
    std::lock_guard<std::mutex> lock(mu_);
    if (cp->Note != seenNote_ && (pending_.empty() || pending_.back().first < cp->TreeSize)) {
      pending_.emplace_back(cp->TreeSize, std::chrono::steady_clock::now());
      if (pending_.size() > 4096) pending_.pop_front();
    }
    if (cp->Note != seenNote_) seenNote_ = cp->Note;
  }
  return cp;
}

// Cosigners whose key is not known yet are left out, so the list may be shorter than the
// configured one.
std::vector<logd::CosignerRecord> Cosigners::Records() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<logd::CosignerRecord> out;
  for (const auto& p : peers_)
    if (p->key) out.push_back(p->record);
  return out;
}

// Notes that a peer has cosigned up to size and reports how long each checkpoint took to be
// covered by all peers. With peers at 120 and 100 and sizes 90, 100 and 120 pending, 90 and 100
// are reported and 120 stays. A peer still at 0 holds everything back.
void Cosigners::Cosigned(Peer& p, uint64_t size) {
  std::vector<double> reached;
  {
    std::lock_guard<std::mutex> lock(mu_);
    p.cosignedSize = std::max(p.cosignedSize, size);
    uint64_t all = UINT64_MAX;
    for (const auto& q : peers_) all = std::min(all, q->cosignedSize);
    const auto now = std::chrono::steady_clock::now();
    while (!pending_.empty() && pending_.front().first <= all) {
      reached.push_back(std::chrono::duration<double>(now - pending_.front().second).count());
      pending_.pop_front();
    }
  }
  // The callbacks run after mu_ is released, so one that calls back into this object does not
  // deadlock.
  if (opts_.onQuorum)
    for (double s : reached) opts_.onQuorum(s);
}

// Sends one checkpoint and keeps the cosignature. Gives false when it is stored, true when the
// cosigner named another old size and the push should be repeated, and an error otherwise. The
// peer must have been introduced, since its key is read without a test.
Result<bool> Cosigners::Push(Peer& p, void* curl, const tlog::Checkpoint& cp) {
  const std::string& logID = seq_.LogKey().KeyID;
  cosign::AddRequest req;
  req.LogKeyID = logID;
  req.OldSize = p.held;
  req.Note = cp.Note;
  // A consistency proof is needed only to grow from a size already held. For a first checkpoint,
  // or a new note of the same size, the proof stays empty.
  if (p.held > 0 && p.held < cp.TreeSize) {
    VASSIGN(auto view, seq_.store().Read());
    VASSIGN(req.Proof, proofs_.Consistency(*view, p.held, cp.TreeSize));
  } else if (p.held > cp.TreeSize) {
    // The cosigner holds a larger checkpoint of this log than this server has published: it was
    // shown entries this store no longer has. Nothing can be pushed until the log reaches it.
    return ApiErr(409, "smaller_size",
                  "cosigner " + p.target.url + " holds checkpoint " + std::to_string(p.held) +
                      " of this log, larger than the newest, " + std::to_string(cp.TreeSize));
  }
  const std::string body = cosign::WriteAddRequest(req);
  VASSIGN(Reply r, Exchange(static_cast<CURL*>(curl), p.target.url + "/add-checkpoint", &body, opts_.timeout));
  if (r.status != 200) {
    std::string code, text;
    std::optional<uint64_t> size;
    ErrorOf(r, code, text, size);
    if (code == "old_size" && size) {
      p.held = *size;
      return true;
    }
    // Remembering a larger size lets the next call stop at the check above without an exchange,
    // until the log has caught up.
    if (code == "smaller_size" && size) p.held = *size;
    return ApiErr(static_cast<int>(r.status), code, text);
  }
  auto v = json::Parse(r.body);
  const json::Value* line = v && v->isObject() ? v->find("cosignature") : nullptr;
  if (!line || !line->isString()) return ApiErr(502, "invalid", "the answer holds no cosignature");
  auto c = cosign::Decode(line->text);
  if (!c) return ApiErr(502, "invalid", c.error().msg);
  // The text to verify comes from the checkpoint that was sent, not from the answer, so a
  // cosignature over anything else fails here.
  VASSIGN(std::string text, cosign::CheckpointText(cp.Note));
  cosign::CosignerKey key;
  {
    std::lock_guard<std::mutex> lock(mu_);
    key = *p.key;
  }
  if (auto ok = cosign::VerifyCosignature(*c, key.Key, logID, text); !ok) return ApiErr(502, "invalid", ok.error().msg);
  CosignatureRow row;
  row.checkpoint = cp;
  row.keyID = c->KeyID;
  row.line = cosign::Encode(*c);
  if (!row.line.empty() && row.line.back() == '\n') row.line.pop_back();
  row.kept = NowMs();
  // Stored before held and doneNote change: if the store fails, Run does not take the note as done
  // and pushes again after its pause.
  if (auto kept = seq_.store().KeepCosignature(row); !kept)
    return ApiErr(500, "store", "keeping the cosignature: " + kept.error().msg);
  p.held = cp.TreeSize;
  p.doneNote = cp.Note;
  return false;
}

// The loop of one peer's thread: wait, introduce the cosigner if its key is unknown, take the
// newest checkpoint, push it. Each failure goes through fail, which sets the pause that the next
// round begins with.
void Cosigners::Run(Peer& p) {
  std::unique_ptr<CURL, CurlDeleter> h(curl_easy_init());
  uint64_t lastWake = 0;
  int redirects = 0;
  std::string& lastProblem = p.lastProblem;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (p.backoff.count() > 0) {
        // After a failure: a pause that only stopping cuts short.
        cv_.wait_for(lock, p.backoff, [&] { return stop_; });
      } else if (redirects == 0) {
        // Skipped while redirects is above 0, so that a push answered with old_size is repeated at
        // once.
        cv_.wait_for(lock, opts_.poll, [&] { return stop_ || wakes_ != lastWake; });
      }
      if (stop_) return;
      // Taken before the newest checkpoint is read, so one published during the push makes the
      // next wait return immediately.
      lastWake = wakes_;
    }
    auto fail = [&](const Error& e) {
      const Error* api = FindApi(e);
      const std::string code = api ? api->apiCode : "unreachable";
      if (opts_.onPush) opts_.onPush(p.target.keyID, code);
      // One line when a cosigner starts failing or fails differently, not one per retry.
      if (e.msg != lastProblem) Log("cosigner " + p.target.url + ": " + e.msg);
      lastProblem = e.msg;
      p.failing = true;
      // The first failure doubles 0 and is raised to minBackoff; with limits of 1 and 60 seconds
      // the pauses run 1, 2, 4 and so on up to 60. minBackoff must not exceed maxBackoff, as
      // std::clamp requires.
      p.backoff = std::clamp(p.backoff * 2, opts_.minBackoff, opts_.maxBackoff);
      redirects = 0;
    };
    if (!h) {
      fail(Error{"cannot start libcurl"});
      continue;
    }
    bool known;
    {
      std::lock_guard<std::mutex> lock(mu_);
      known = p.key.has_value();
    }
    if (!known) {
      if (auto s = Introduce(p, h.get()); !s) {
        fail(s.error());
        continue;
      }
      const uint64_t n = seq_.Seen() ? seq_.Seen()->TreeSize : 0;
      if (p.held > n)
        Log("cosigner " + p.target.url + " holds checkpoint " + std::to_string(p.held) + " of this log but the store has " +
            std::to_string(n) + " entries: " + std::to_string(p.held - n) +
            " entries are missing (restored from an old backup?)");
    }
    auto cp = Newest();
    // Compares notes and not sizes, so a checkpoint signed anew at the same size is pushed too.
    if (!cp || cp->Note == p.doneNote) {
      // With nothing left to push, the pause is cleared; otherwise the next wait would ignore
      // newly published checkpoints.
      p.backoff = std::chrono::milliseconds(0);
      redirects = 0;
      continue;
    }
    auto again = Push(p, h.get(), *cp);
    if (!again) {
      fail(again.error());
      continue;
    }
    // The first three such answers in a row are each followed by an immediate push; the fourth
    // counts as a failure and brings the pause.
    if (*again) {
      // old_size: the size the cosigner holds is known now; asked again at once, a few times.
      if (++redirects > kMaxRedirects) fail(Error{"the size held keeps changing (old_size)"});
      continue;
    }
    if (p.failing) Log("cosigner " + p.target.url + " cosigns again (checkpoint " + std::to_string(cp->TreeSize) + ")");
    p.failing = false;
    lastProblem.clear();
    p.backoff = std::chrono::milliseconds(0);
    redirects = 0;
    // An empty code reports success to the callback, where fail passes the error's code.
    if (opts_.onPush) opts_.onPush(p.target.keyID, "");
    Cosigned(p, cp->TreeSize);
  }
}

}  // namespace velmo::server
