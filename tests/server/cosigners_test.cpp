// velmo-logd's cosigners: the pusher against small in-process cosigners (cpp-httplib, backed by
// the real cosigner store, so that refusals and cosignatures are real), the cosignatures route,
// the start check against the cosigners' memory, and the --cosigner flag.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "cosign/cosignature.h"
#include "cosign/request.h"
#include "cosign/store.h"
#include "base/encoding.h"
#include "json/json.h"
#include "server/daemon/daemon.h"
#include "server/log/cosigners.h"
#include "server/store/pg_store.h"
#include "server/store/sqlite_store.h"
#include "fixture.h"

namespace velmo::server::testing {
namespace {

using namespace std::chrono_literals;

const std::string kRepo = "registry.example.com/team/app";

// A cosigner as the contract describes its routes, on the real cosigner store.
class FakeCosigner {
 public:
  // How it misbehaves, when asked to.
  enum class Mode { kHonest, kOtherKey, kBadSignature, kHang };

  FakeCosigner(const TempDir& dir, const std::string& name, const keys::PublicKey& logKey) : name_(name) {
    auto key = keys::Generate("signing", name);
    if (!key) std::abort();
    auto other = keys::Generate("signing", name + "-other");
    if (!other) std::abort();
    other_.emplace(std::move(*other));
    auto c = cosign::Cosigner::Open(dir / (name + ".db"), std::move(*key));
    if (!c) std::abort();
    store_ = std::move(*c);
    if (!store_->Watch(logKey)) std::abort();
    server_.Get("/key", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(store_->KeyRecord(name_), "application/json");
    });
    server_.Get("/logs", [this](const httplib::Request&, httplib::Response& res) {
      auto logs = store_->Logs();
      json::Value list = json::Value::Array();
      for (const cosign::Held& h : *logs) {
        json::Value o = json::Value::Object();
        o.add("log_key_id", json::Value::String(h.LogKeyID));
        o.add("url", json::Value::String(""));
        o.add("size", json::Value::Uint(claimHeld ? claimHeld.load() : hideHeld ? 0 : h.Size));
        o.add("root", json::Value::String(h.Size ? HexEncode(h.Root) : ""));
        o.add("note", json::Value::String(h.Note));
        o.add("updated", json::Value::Int(h.Updated));
        list.push(std::move(o));
      }
      res.set_content(json::Write(json::Value::Object().add("logs", std::move(list)).add("conflicts", json::Value::Uint(0))),
                      "application/json");
    });
    server_.Post("/add-checkpoint", [this](const httplib::Request& req, httplib::Response& res) { Add(req, res); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~FakeCosigner() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    server_.stop();
    thread_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string id() const { return store_->Key().ID(); }
  cosign::Cosigner& store() { return *store_; }
  std::string Target() const { return url() + "=" + id(); }

  std::atomic<Mode> mode{Mode::kHonest};
  std::atomic<bool> hideHeld{false};  // /logs says size 0 whatever is held
  std::atomic<uint64_t> claimHeld{0};  // when set, /logs says this size beside the note held
  std::atomic<int> cosigned{0}, oldSize{0};

 private:
  static void Refuse(httplib::Response& res, int status, const std::string& code, const std::string& msg,
                     std::optional<uint64_t> size = std::nullopt) {
    json::Value o = json::Value::Object().add("code", json::Value::String(code)).add("error", json::Value::String(msg));
    if (size) o.add("size", json::Value::Uint(*size));
    res.status = status;
    res.set_content(json::Write(o), "application/json");
  }

  void Add(const httplib::Request& req, httplib::Response& res) {
    if (mode == Mode::kHang) {
      // Holds the request until the test ends: a cosigner that accepts and never answers.
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return released_; });
      return Refuse(res, 503, "unavailable", "stopping");
    }
    auto r = cosign::ParseAddRequest(req.body);
    if (!r) return Refuse(res, 400, "bad_request", r.error().msg);
    auto c = store_->AddCheckpoint(r->LogKeyID, r->OldSize, r->Proof, r->Note);
    if (!c) {
      // The store's refusals carry their code (and the size held) without an HTTP status.
      const Error* api = &c.error();
      if (api->apiCode.empty()) return Refuse(res, 500, "internal", c.error().msg);
      std::string code = api->apiCode;
      std::replace(code.begin(), code.end(), '-', '_');
      std::optional<uint64_t> held;
      if (api->apiHasIndex) held = static_cast<uint64_t>(api->apiIndex);
      if (code == "old_size") ++oldSize;
      const int status = code == "unknown_log" ? 404 : code == "smaller_size" || code == "conflict" || code == "old_size" ? 409 : 400;
      return Refuse(res, status, code, api->msg, held);
    }
    cosign::Cosignature sig = *c;
    if (mode == Mode::kOtherKey) {
      auto text = cosign::CheckpointText(r->Note);
      sig = *cosign::Cosign(*other_, r->LogKeyID, c->Time, *text);
    } else if (mode == Mode::kBadSignature) {
      sig.ML[100] ^= 1;
    }
    ++cosigned;
    std::string line = cosign::Encode(sig);
    line.pop_back();
    res.set_content(json::Write(json::Value::Object().add("cosignature", json::Value::String(line))), "application/json");
  }

  std::string name_;
  std::optional<keys::Key> other_;
  std::unique_ptr<cosign::Cosigner> store_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

// A log in this process with its pusher and HTTP server, as velmo-logd wires them.
class CosignedLog {
 public:
  CosignedLog(const std::string& db, const TempDir& dir, std::vector<CosignerTarget> targets,
              std::chrono::milliseconds timeout = 5000ms) {
    auto store = db.empty() ? OpenSQLite(dir / "log.db") : OpenPostgres(db);
    if (!store) std::abort();
    store_ = std::move(*store);
    SequencerOptions so;
    so.refreshSeconds = 0;
    so.scanSeconds = 0;
    so.onPublish = [this](const tlog::Checkpoint& cp) {
      std::lock_guard<std::mutex> lock(hookMu_);
      if (pusher_) pusher_->Published(cp);
    };
    auto seq = Sequencer::Open(*store_, LogKey(), so);
    if (!seq) std::abort();
    seq_ = std::move(*seq);
    CosignersOptions co;
    co.cosigners = std::move(targets);
    co.timeout = timeout;
    co.minBackoff = 100ms;
    co.maxBackoff = 500ms;
    co.poll = 200ms;
    co.logLine = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(linesMu_);
      lines_ += line + "\n";
    };
    auto c = Cosigners::Start(*seq_, std::move(co));
    if (!c) {
      startError = c.error().msg;
      return;
    }
    {
      std::lock_guard<std::mutex> lock(hookMu_);
      pusher_ = std::move(*c);
    }
    HttpOptions ho;
    ho.threads = 4;
    ho.cosigners = [this] { return pusher_->Records(); };
    http_ = std::make_unique<HttpServer>(*seq_, ho);
    port_ = *http_->Bind("127.0.0.1", 0);
    thread_ = std::thread([this] { (void)http_->Serve(); });
  }
  ~CosignedLog() {
    if (http_) http_->Stop();
    if (thread_.joinable()) thread_.join();
    // The pusher's threads log while they stop: no lock of this object is held meanwhile.
    if (pusher_) pusher_->Stop();
    seq_->Stop();
    std::lock_guard<std::mutex> lock(hookMu_);
    pusher_.reset();
  }

  Sequencer& seq() { return *seq_; }
  Store& store() { return *store_; }
  std::string Lines() {
    std::lock_guard<std::mutex> lock(linesMu_);
    return lines_;
  }
  // GET /api/v1/cosignatures[?size=N]: the status and body.
  std::pair<int, std::string> Get(const std::string& query = "") {
    httplib::Client c("127.0.0.1", port_);
    auto r = c.Get("/api/v1/cosignatures" + query);
    if (!r) return {0, ""};
    return {r->status, r->body};
  }
  // Appends n entries (a key registration first, on a new log).
  void Add(int n) {
    const Publisher& a = Alice();
    if (Size() == 0) {
      ASSERT_TRUE(seq_->Submit(RegisterEnv(a.root, a.signing[0]), false)) << "register";
      --n;
    }
    // Digests never used before in this program, so that each is a new entry.
    static std::atomic<int> next{1};
    for (int i = 0; i < n; ++i) {
      auto r = seq_->Submit(DigestEnv(a.signing[0], kRepo, DigestOf(next++)), false);
      ASSERT_TRUE(r) << r.error().msg;
    }
  }
  uint64_t Size() { return seq_->Latest() ? seq_->Latest()->TreeSize : 0; }

  std::string startError;

 private:
  std::unique_ptr<Store> store_;
  std::unique_ptr<Sequencer> seq_;
  std::mutex hookMu_, linesMu_;
  std::unique_ptr<Cosigners> pusher_;
  std::string lines_;
  std::unique_ptr<HttpServer> http_;
  std::thread thread_;
  int port_ = 0;
};

// Waits (polling, up to a minute) until pred holds.
template <class F>
bool Eventually(F pred) {
  for (int i = 0; i < 600; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return pred();
}

// The cosigners served for the log's newest cosigned checkpoint, read as a client reads them.
logd::CosignaturesView Served(CosignedLog& log, const std::string& query = "") {
  auto [status, body] = log.Get(query);
  EXPECT_EQ(status, 200) << body;
  logd::CosignaturesView v;
  auto j = json::Parse(body);
  EXPECT_TRUE(j && logd::FromJson(*j, v)) << body;
  return v;
}

// Counts the served cosignatures that verify under the served key records, as a client would.
size_t Valid(const logd::CosignaturesView& v) {
  std::vector<cosign::CosignerKey> records;
  std::vector<std::string> trusted;
  for (const logd::CosignerRecord& r : v.Cosigners) {
    auto k = cosign::ParseKeyRecord(json::Write(logd::ToJson(r)));
    EXPECT_TRUE(k) << (k ? "" : k.error().msg);
    if (!k) continue;
    records.push_back(*k);
    trusted.push_back(k->Key.id);
  }
  std::vector<cosign::Cosignature> sigs;
  for (const std::string& line : v.Cosignatures) {
    auto c = cosign::Decode(line);
    EXPECT_TRUE(c) << line;
    if (c) sigs.push_back(*c);
  }
  auto text = cosign::CheckpointText(v.Checkpoint.Note);
  if (!text || trusted.empty()) return 0;
  auto t = cosign::Count(LogKey().ID(), *text, sigs, records, trusted, 1);
  EXPECT_TRUE(t);
  return t ? t->Cosigned.size() : 0;
}

class CosignersTest : public ::testing::TestWithParam<StoreKind> {};

// Three cosigners: every checkpoint reaches all three, the cosignatures are kept in the store and
// served with the checkpoint exactly as GET /api/v1/checkpoint gives it, for the newest size and
// for a size asked; a size nobody cosigned is 404.
TEST_P(CosignersTest, CosignaturesArriveAndAreServed) {
  TempDir dir;
  FakeCosigner a(dir, "a", LogKey().Public()), b(dir, "b", LogKey().Public()), c(dir, "c", LogKey().Public());
  auto targets = std::vector<CosignerTarget>{*ParseCosignerTarget(a.Target()), *ParseCosignerTarget(b.Target()),
                                            *ParseCosignerTarget(c.Target())};
  CosignedLog log(NewDb(GetParam()), dir, targets);
  ASSERT_EQ(log.startError, "");
  EXPECT_EQ(log.Get().first, 404);  // nothing cosigned yet
  log.Add(3);
  const uint64_t first = log.Size();
  ASSERT_TRUE(Eventually([&] { return log.Get().first == 200 && Served(log).Cosignatures.size() == 3; }));
  log.Add(4);
  const uint64_t second = log.Size();
  ASSERT_TRUE(Eventually([&] {
    if (log.Get().first != 200) return false;
    auto v = Served(log);
    return v.Checkpoint.TreeSize == second && v.Cosignatures.size() == 3;
  }));
  logd::CosignaturesView v = Served(log);
  EXPECT_EQ(Valid(v), 3u);
  ASSERT_EQ(v.Cosigners.size(), 3u);
  EXPECT_EQ(v.Cosigners[0].KeyID, a.id());
  EXPECT_EQ(v.Cosigners[2].Name, "c");
  // The checkpoint as the checkpoint route gives it (its age aside, which moves).
  auto cp = log.seq().Latest();
  ASSERT_TRUE(cp);
  logd::CheckpointView want = log.seq().ViewOf(*cp);
  EXPECT_EQ(v.Checkpoint.Note, want.Note);
  EXPECT_EQ(v.Checkpoint.Root, want.Root);
  EXPECT_EQ(v.Checkpoint.NoteHash, want.NoteHash);
  EXPECT_EQ(v.Checkpoint.Time, want.Time);
  EXPECT_EQ(v.Checkpoint.Slot, want.Slot);
  // Each cosigner holds what the log showed it.
  for (FakeCosigner* f : {&a, &b, &c}) {
    auto held = f->store().Logs();
    ASSERT_TRUE(held && held->size() == 1);
    EXPECT_EQ((*held)[0].Size, second);
  }
  // The older size is still served when asked for, if anything cosigned it (the pusher may have
  // skipped it for the newer one); a size never cosigned is 404; a bad size is 400.
  if (auto [status, body] = log.Get("?size=" + std::to_string(first)); status == 200) {
    auto older = Served(log, "?size=" + std::to_string(first));
    EXPECT_EQ(older.Checkpoint.TreeSize, first);
    EXPECT_GE(Valid(older), 1u);
  } else {
    EXPECT_EQ(status, 404) << body;
  }
  EXPECT_EQ(Served(log, "?size=" + std::to_string(second)).Checkpoint.TreeSize, second);
  auto [missing, why] = log.Get("?size=" + std::to_string(second + 100));
  EXPECT_EQ(missing, 404);
  EXPECT_NE(why.find("no cosigned checkpoint of size " + std::to_string(second + 100)), std::string::npos) << why;
  for (const char* bad : {"?size=x", "?size=0", "?size=-1", "?size=1&size=2"}) EXPECT_EQ(log.Get(bad).first, 400) << bad;
  // Kept in the store: one row per size and cosigner.
  auto view = log.store().Read();
  ASSERT_TRUE(view);
  auto rows = (*view)->Cosignatures(second);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Stores, CosignersTest, ::testing::Values(StoreKind::kSQLite, StoreKind::kPostgres), StoreName);

// A cosigner that hangs and one that cannot be reached at all: every submission is still
// accepted, and the healthy cosigner's cosignatures still arrive (each cosigner has its own
// thread, so none waits for another).
TEST(Cosigners, CosignerDownNeitherFailsNorHoldsSubmissions) {
  TempDir dir;
  FakeCosigner good(dir, "good", LogKey().Public()), hung(dir, "hung", LogKey().Public());
  hung.mode = FakeCosigner::Mode::kHang;
  std::string gone;
  {
    // A port that was just free: nothing listens there.
    httplib::Server s;
    const int port = s.bind_to_any_port("127.0.0.1");
    gone = "http://127.0.0.1:" + std::to_string(port) + "=k_" + std::string(32, 'a');
  }
  CosignedLog log("", dir,
                  {*ParseCosignerTarget(good.Target()), *ParseCosignerTarget(hung.Target()), *ParseCosignerTarget(gone)},
                  2000ms);
  ASSERT_EQ(log.startError, "");
  EXPECT_NE(log.Lines().find("cannot be asked now"), std::string::npos) << log.Lines();
  log.Add(20);
  EXPECT_EQ(log.Size(), 20u);
  ASSERT_TRUE(Eventually([&] { return log.Get().first == 200 && Served(log).Checkpoint.TreeSize == 20; }));
  logd::CosignaturesView v = Served(log);
  ASSERT_EQ(v.Cosignatures.size(), 1u);
  EXPECT_EQ(Valid(v), 1u);
  // The unreachable cosigner's key is not known, so it is not listed.
  EXPECT_EQ(v.Cosigners.size(), 2u);
}

// A cosigner that holds more than the log believes (it pulled a newer checkpoint itself) answers
// old_size with the size it holds; the log pushes again from there at once, with the proof from
// that size.
TEST(Cosigners, OldSizeIsRetriedFromTheSizeHeld) {
  TempDir dir;
  FakeCosigner f(dir, "f", LogKey().Public());
  f.hideHeld = true;
  // A first log run, without the pusher, brings the cosigner to size 4 by hand.
  {
    CosignedLog log("", dir, {});
    log.Add(4);
    auto cp = log.seq().Latest();
    ASSERT_TRUE(cp);
    ASSERT_TRUE(f.store().AddCheckpoint(LogKey().ID(), 0, {}, cp->Note));
  }
  CosignedLog log("", dir, {*ParseCosignerTarget(f.Target())});
  ASSERT_EQ(log.startError, "");
  log.Add(3);
  ASSERT_TRUE(Eventually([&] { return log.Get().first == 200 && Served(log).Checkpoint.TreeSize == log.Size(); }))
      << log.Lines();
  EXPECT_GE(f.oldSize.load(), 1);
  EXPECT_EQ(Valid(Served(log)), 1u);
  auto held = f.store().Logs();
  ASSERT_TRUE(held);
  EXPECT_EQ((*held)[0].Size, log.Size());
}

// A cosignature that does not verify under the cosigner's key is not kept: one made with another
// key, and one whose ML-DSA-65 signature is damaged.
TEST(Cosigners, BadCosignaturesAreNotKept) {
  for (auto mode : {FakeCosigner::Mode::kOtherKey, FakeCosigner::Mode::kBadSignature}) {
    TempDir dir;
    FakeCosigner bad(dir, "bad", LogKey().Public()), good(dir, "good", LogKey().Public());
    bad.mode = mode;
    CosignedLog log("", dir, {*ParseCosignerTarget(bad.Target()), *ParseCosignerTarget(good.Target())});
    ASSERT_EQ(log.startError, "");
    log.Add(5);
    ASSERT_TRUE(Eventually([&] { return bad.cosigned.load() >= 2 && log.Get().first == 200; })) << log.Lines();
    logd::CosignaturesView v = Served(log);
    ASSERT_EQ(v.Cosignatures.size(), 1u);
    EXPECT_NE(v.Cosignatures[0].find(good.id()), std::string::npos);
    auto view = log.store().Read();
    ASSERT_TRUE(view);
    auto rows = (*view)->Cosignatures(std::nullopt);
    ASSERT_TRUE(rows);
    for (const CosignatureRow& r : *rows) EXPECT_EQ(r.keyID, good.id());
    EXPECT_NE(log.Lines().find("cosignature"), std::string::npos) << log.Lines();
  }
}

// A store put back from an old backup: a cosigner holds a larger checkpoint of this log, and the
// start is refused with how many entries are missing. A cosigner with another key than the one
// given refuses the start as well.
TEST(Cosigners, StartRefusedWhenACosignerHoldsMore) {
  TempDir dir, other;
  FakeCosigner f(dir, "f", LogKey().Public());
  {
    CosignedLog newer("", other, {});
    newer.Add(7);
    auto cp = newer.seq().Latest();
    ASSERT_TRUE(cp);
    ASSERT_TRUE(f.store().AddCheckpoint(LogKey().ID(), 0, {}, cp->Note));
  }
  {
    CosignedLog old("", dir, {});
    old.Add(3);
  }
  {
    CosignedLog log("", dir, {*ParseCosignerTarget(f.Target())});
    EXPECT_EQ(log.startError, "cosigner " + f.url() +
                                  " holds checkpoint 7 of this log but the store has 3 entries: 4 entries are missing "
                                  "(restored from an old backup?)");
  }
  {
    // A cosigner that only says it holds more, without the log's signed note of that size, is
    // no evidence: the log starts (and says so).
    f.claimHeld = 99;
    CosignedLog log("", dir, {*ParseCosignerTarget(f.Target())});
    EXPECT_EQ(log.startError, "");
    f.claimHeld = 0;
  }
  CosignedLog wrong("", dir, {*ParseCosignerTarget(f.url() + "=k_" + std::string(32, 'b'))});
  EXPECT_NE(wrong.startError.find("has key " + f.id() + ", not k_bbbb"), std::string::npos) << wrong.startError;
}

// No cosigner: the route answers 404 and nothing else changes.
TEST(Cosigners, WithoutCosignersTheRouteIs404) {
  Server s;
  httplib::Client c(s.url());
  auto r = c.Get("/api/v1/cosignatures");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_NE(r->body.find("\"not_found\""), std::string::npos) << r->body;
  EXPECT_NE(r->body.find("no cosigned checkpoint"), std::string::npos) << r->body;
}

// The flag: URL=KEYID, repeatable, each cosigner once.
TEST(Cosigners, Flag) {
  const std::string id = "k_" + std::string(32, 'a');
  auto ok = ParseArgs({"--cosigner", "http://127.0.0.1:7500/=" + id, "--cosigner=https://c.example/x=k_" + std::string(32, 'b')});
  ASSERT_TRUE(ok) << ok.error().msg;
  ASSERT_EQ(ok->cosigners.size(), 2u);
  EXPECT_EQ(ok->cosigners[0].url, "http://127.0.0.1:7500");
  EXPECT_EQ(ok->cosigners[0].keyID, id);
  EXPECT_EQ(ok->cosigners[1].url, "https://c.example/x");
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {{"--cosigner", "http://127.0.0.1:7500"}, "needs URL=KEYID"},
      {{"--cosigner", "ftp://h=" + id}, "must begin with http:// or https://"},
      {{"--cosigner", "http://=" + id}, "needs a host"},
      {{"--cosigner", "http://h?x=1=" + id}, "no query"},
      {{"--cosigner", "http://h=k_short"}, "is not a key id"},
      {{"--cosigner", "http://h=" + id, "--cosigner", "http://g=" + id}, "is given twice"},
      {{"--cosigner"}, "needs a value"},
  };
  for (const Case& c : cases) {
    auto r = ParseArgs(c.args);
    ASSERT_FALSE(r) << c.args[0];
    EXPECT_NE(r.error().msg.find(c.want), std::string::npos) << r.error().msg;
  }
}

}  // namespace
}  // namespace velmo::server::testing
