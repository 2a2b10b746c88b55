// velmo-cosigner as its users run it: the built program on a loopback port, watching a real
// velmo-logd. Checkpoints are pushed as the log would push them, signed with the log's own key
// (read from its key file), which also lets a test play a log that forks.
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "cosign/cosignature.h"
#include "cosign/fixture.h"
#include "cosign/request.h"
#include "docs/docs.h"
#include "harness.h"
#include "json/json.h"
#include "keys/keys.h"

namespace {

using velmo::cosign::testing::SignNote;
using velmo::cosign::testing::TestLog;
namespace cosign = velmo::cosign;
namespace keys = velmo::keys;
namespace json = velmo::json;

constexpr const char* kPassphrase = "cosigner passphrase";

std::string Bin() { return std::string(VELMO_BIN_DIR) + "/src/cosigner/velmo-cosigner"; }

e2e::Env CosignerEnv() {
  return e2e::Env{{"PATH", "/usr/bin:/bin"}, {"VELMO_COSIGNER_PASSPHRASE", kPassphrase}};
}

// velmo-cosigner started on a free port; stopped (SIGTERM) with the value.
struct Cosigner {
  std::unique_ptr<e2e::Daemon> d;
  std::string url, keyID;
  Cosigner(const std::string& dir, const std::vector<std::string>& logs, const std::string& interval = "0",
           const std::string& logName = "cosigner.log") {
    std::vector<std::string> argv{Bin(), "--db", dir + "/cosigner.db", "--key", dir + "/keys/cosigner.key",
                                  "--listen", "127.0.0.1:0", "--interval", interval, "--quiet"};
    for (const std::string& l : logs) {
      argv.push_back("--log");
      argv.push_back(l);
    }
    std::string addr;
    d = e2e::Daemon::start(argv, CosignerEnv(), dir + "/" + logName, "velmo-cosigner listening on ", addr);
    url = "http://" + addr;
    const std::string log = e2e::readFile(dir + "/" + logName);
    const size_t at = log.find("velmo-cosigner key ");
    if (at != std::string::npos) keyID = log.substr(at + 19, 34);
  }
};

json::Value Json(const std::string& body) {
  auto v = json::Parse(body);
  if (!v) throw std::runtime_error("not JSON: " + body);
  return *v;
}

std::string Str(const json::Value& v, const char* name) {
  std::string s;
  (void)json::Get(v, name, s);
  return s;
}

uint64_t Num(const json::Value& v, const char* name) {
  uint64_t n = 0;
  (void)json::Get(v, name, n);
  return n;
}

e2e::Answer Push(const std::string& url, const std::string& logID, uint64_t oldSize,
                 const velmo::tlog::ConsistencyProof& proof, const std::string& note) {
  cosign::AddRequest r{logID, oldSize, proof, note};
  return e2e::http("POST", url + "/add-checkpoint", cosign::WriteAddRequest(r), {"Content-Type: application/json"});
}

// The held entry of /logs for a log.
json::Value HeldOf(const std::string& url, const std::string& logID) {
  const json::Value v = Json(e2e::http("GET", url + "/logs").body);
  for (const json::Value& l : v.find("logs")->items)
    if (Str(l, "log_key_id") == logID) return l;
  throw std::runtime_error("log not listed");
}

// A real log and the key it signs with, so that tests can sign checkpoints of it.
struct World {
  e2e::TempDir dir;
  e2e::LogServer log{dir.path()};
  keys::Key logKey = keys::ReadEncrypted(dir / "log.key", "log server passphrase").value();
  TestLog tree;
  World() { tree.key = logKey; }
  std::string Flag() const { return log.url() + "=" + logKey.ID(); }
};

TEST(CosignerProgram, PushesAreCosignedOrRefusedByCode) {
  World w;
  Cosigner c(w.dir.path(), {w.Flag()});
  const std::string id = w.logKey.ID();

  // The key record served at /key is the key the start printed, and checks.
  auto rec = cosign::ParseKeyRecord(e2e::http("GET", c.url + "/key").body);
  ASSERT_TRUE(rec) << rec.error().msg;
  EXPECT_EQ(rec->Key.id, c.keyID);
  EXPECT_EQ(rec->Name, "velmo-cosigner");

  // The first checkpoint is cosigned: the line verifies under /key over the note's signed text.
  auto first = Push(c.url, id, 0, {}, w.tree.Note(5));
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string line = Str(Json(first.body), "cosignature");
  EXPECT_EQ(line.find('\n'), std::string::npos);
  auto sig = cosign::Decode(line);
  ASSERT_TRUE(sig) << sig.error().msg;
  EXPECT_TRUE(cosign::VerifyCosignature(*sig, rec->Key, id, cosign::CheckpointText(w.tree.Note(5)).value()));

  const keys::Key stranger = velmo::cosign::testing::FixedKey(9, "stranger");
  struct Case {
    const char* name;
    std::string body;
    long status;
    std::string code;
    int64_t size;  // the "size" member, -1: none
  } cases[] = {
      {"a log not watched", cosign::WriteAddRequest({stranger.ID(), 0, {}, SignNote(stranger, 5, w.tree.Root(5))}),
       404, "unknown_log", -1},
      {"a note of another key", cosign::WriteAddRequest({id, 5, w.tree.Proof(5, 9), SignNote(stranger, 9, w.tree.Root(9))}),
       400, "bad_signature", -1},
      {"a smaller size", cosign::WriteAddRequest({id, 5, {}, w.tree.Note(3)}), 409, "smaller_size", 5},
      {"an old size not held", cosign::WriteAddRequest({id, 2, w.tree.Proof(2, 9), w.tree.Note(9)}), 409, "old_size", 5},
      {"a proof from another size", cosign::WriteAddRequest({id, 5, w.tree.Proof(4, 9), w.tree.Note(9)}), 400,
       "bad_proof", -1},
      {"a fork that grows", cosign::WriteAddRequest({id, 5, w.tree.Proof(5, 9), w.tree.ForkNote(9, 1)}), 400,
       "bad_proof", -1},
      {"an unreadable body", "{\"log_key_id\": 3}", 400, "bad_request", -1},
      {"a body over 64 KiB", std::string(70000, ' '), 413, "too_large", -1},
      {"a second root for the size held", cosign::WriteAddRequest({id, 5, {}, w.tree.ForkNote(5, 2)}), 409, "conflict",
       -1},
  };
  for (const Case& k : cases) {
    const e2e::Answer a =
        e2e::http("POST", c.url + "/add-checkpoint", k.body, {"Content-Type: application/json"});
    EXPECT_EQ(a.status, k.status) << k.name << ": " << a.body;
    const json::Value v = Json(a.body);
    EXPECT_EQ(Str(v, "code"), k.code) << k.name;
    EXPECT_FALSE(Str(v, "error").empty()) << k.name;
    if (k.size >= 0)
      EXPECT_EQ(Num(v, "size"), static_cast<uint64_t>(k.size)) << k.name;
    else
      EXPECT_EQ(v.find("size"), nullptr) << k.name;
  }
  // What is held did not move, and the cosigner still grows with a good proof.
  EXPECT_EQ(Num(HeldOf(c.url, id), "size"), 5u);
  const e2e::Answer grown = Push(c.url, id, 5, w.tree.Proof(5, 9), w.tree.Note(9));
  ASSERT_EQ(grown.status, 200) << grown.body;

  // The conflict is evidence: /healthz says so, /logs counts it, the metrics too, the log line
  // names both roots; and all of it survives a restart.
  auto check = [&](const std::string& url, const char* when) {
    const e2e::Answer h = e2e::http("GET", url + "/healthz");
    EXPECT_EQ(h.status, 503) << when << ": " << h.body;
    EXPECT_EQ(Str(Json(h.body), "status"), "conflict") << when;
    const json::Value logs = Json(e2e::http("GET", url + "/logs").body);
    EXPECT_EQ(Num(logs, "conflicts"), 1u) << when;
    const json::Value held = HeldOf(url, id);
    EXPECT_EQ(Num(held, "size"), 9u) << when;
    EXPECT_EQ(Str(held, "root"), velmo::HexEncode(w.tree.Root(9))) << when;
    EXPECT_EQ(Str(held, "note"), w.tree.Note(9)) << when;
    EXPECT_EQ(Str(held, "url"), w.log.url()) << when;
    EXPECT_GT(Num(held, "updated"), 0u) << when;
  };
  check(c.url, "running");
  const std::string metrics = e2e::http("GET", c.url + "/metrics").body;
  EXPECT_NE(metrics.find("velmo_cosigner_cosigned_total{log=\"" + id + "\"} 2"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("velmo_cosigner_conflicts_total{log=\"" + id + "\"} 1"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("velmo_cosigner_refused_total{code=\"old_size\",log=\"" + id + "\"} 1"), std::string::npos)
      << metrics;
  EXPECT_NE(metrics.find("velmo_cosigner_refused_total{code=\"unknown_log\",log=\"unknown\"} 1"), std::string::npos)
      << metrics;
  EXPECT_NE(metrics.find("velmo_cosigner_held_size{log=\"" + id + "\"} 9"), std::string::npos) << metrics;
  const std::string logged = e2e::readFile(w.dir / "cosigner.log");
  EXPECT_NE(logged.find("CONFLICT in log " + id), std::string::npos) << logged;
  EXPECT_NE(logged.find(velmo::HexEncode(w.tree.Root(5))), std::string::npos) << logged;

  c.d->stop();
  Cosigner again(w.dir.path(), {w.Flag()}, "0", "cosigner2.log");
  EXPECT_EQ(again.keyID, c.keyID);
  check(again.url, "restarted");
}

// A log that never pushes is cosigned all the same: the cosigner pulls its checkpoint and a
// consistency proof from the one it holds.
TEST(CosignerProgram, PullsALogThatNeverPushes) {
  World w;
  const keys::Key root = keys::Generate("root", "root").value();
  const keys::Key signing = keys::Generate("signing", "ci").value();
  auto submit = [&](const std::string& envelope) {
    const e2e::Answer a =
        e2e::http("POST", w.log.url() + "/api/v1/entries", envelope, {"Content-Type: application/json"});
    ASSERT_EQ(a.status, 200) << a.body;
  };
  submit(velmo::docs::Register(root, signing).value());
  auto tags = [&](int from, int to) {
    for (int i = from; i < to; ++i)
      submit(velmo::docs::Tag(signing, "registry.example/app", "v" + std::to_string(i),
                              "sha256:" + std::string(64, "0123456789abcdef"[i % 16]), 1, "", int64_t{1767225600} + i)
                 .value()
                 .envelope);
  };
  tags(0, 3);
  Cosigner c(w.dir.path(), {w.Flag()}, "1s");
  const std::string id = w.logKey.ID();
  // Waits (bounded generously) until the cosigner holds the log's newest checkpoint.
  auto caughtUp = [&] {
    const uint64_t want = w.log.treeSize();
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < limit) {
      if (Num(HeldOf(c.url, id), "size") == want) return want;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return uint64_t{0};
  };
  ASSERT_EQ(caughtUp(), 4u) << e2e::readFile(w.dir / "cosigner.log");
  tags(3, 10);  // grows: the next pull needs a consistency proof from 4
  ASSERT_EQ(caughtUp(), 11u) << e2e::readFile(w.dir / "cosigner.log");
  const json::Value cp = Json(e2e::http("GET", w.log.url() + "/api/v1/checkpoint").body);
  EXPECT_EQ(Str(HeldOf(c.url, id), "note"), Str(cp, "note"));
  EXPECT_EQ(e2e::http("GET", c.url + "/healthz").status, 200);
}

// Start-up refusals: a log whose key has another id than the one given, no passphrase, and the
// key file made owner-only and used again on the next start.
TEST(CosignerProgram, StartChecksTheLogKeyAndKeepsItsOwnKey) {
  World w;
  const keys::Key other = velmo::cosign::testing::FixedKey(7, "other");
  const std::string dir = w.dir.path();
  const std::vector<std::string> base{Bin(), "--db", dir + "/c.db", "--key", dir + "/keys/c.key", "--listen",
                                      "127.0.0.1:0"};

  auto wrong = base;
  wrong.insert(wrong.end(), {"--log", w.log.url() + "=" + other.ID()});
  const e2e::Outcome refused = e2e::runProgram(wrong, CosignerEnv());
  EXPECT_EQ(refused.status, 1) << refused.err;
  EXPECT_NE(refused.err.find("has key " + w.logKey.ID() + ", not " + other.ID()), std::string::npos) << refused.err;

  auto good = base;
  good.insert(good.end(), {"--log", w.Flag()});
  e2e::Env noPass = CosignerEnv();
  noPass.erase("VELMO_COSIGNER_PASSPHRASE");
  const e2e::Outcome missing = e2e::runProgram(good, noPass);
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("set VELMO_COSIGNER_PASSPHRASE"), std::string::npos) << missing.err;

  std::string first, second;
  {
    Cosigner c(dir, {w.Flag()});
    first = c.keyID;
  }
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/keys/cosigner.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir + "/keys").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir + "/cosigner.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  {
    Cosigner c(dir, {w.Flag()}, "0", "cosigner2.log");
    second = c.keyID;
  }
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(first, second);
  EXPECT_EQ(e2e::readFile(dir + "/cosigner.log").find(kPassphrase), std::string::npos);

  auto badPass = CosignerEnv();
  badPass["VELMO_COSIGNER_PASSPHRASE"] = "not the passphrase";
  std::vector<std::string> again{Bin(), "--db", dir + "/cosigner.db", "--key", dir + "/keys/cosigner.key",
                                 "--listen", "127.0.0.1:0", "--log", w.Flag()};
  const e2e::Outcome wrongPass = e2e::runProgram(again, badPass);
  EXPECT_EQ(wrongPass.status, 1) << wrongPass.err;

  // SIGTERM and SIGINT end it cleanly, with status 0.
  for (int sig : {SIGTERM, SIGINT}) {
    e2e::Running r(again, CosignerEnv(), dir);
    for (auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         r.errSoFar().find("listening on") == std::string::npos && std::chrono::steady_clock::now() < limit;)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ::kill(r.pid(), sig);
    const e2e::Outcome o = r.wait();
    EXPECT_EQ(o.status, 0) << sig << ": " << o.err;
    EXPECT_NE(o.err.find("velmo-cosigner: stopped"), std::string::npos) << o.err;
  }
}

// kill -9 while checkpoints are being pushed: after the restart, no size that was ever cosigned
// can be cosigned with another root, since each was recorded before its cosignature was made.
TEST(CosignerProgram, KillDuringAddNeverCosignsTwoRoots) {
  World w;
  TestLog& tree = w.tree;
  const std::string id = w.logKey.ID();
  for (uint64_t n = 1; n < 64; ++n) tree.Note(n);  // signed up front: the clients share them
  auto c = std::make_unique<Cosigner>(w.dir.path(), std::vector<std::string>{w.Flag()});

  std::atomic<uint64_t> maxCosigned{0};
  std::atomic<int> successes{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t)
    clients.emplace_back([&, t] {
      uint64_t held = 0;
      for (uint64_t n = 1 + static_cast<uint64_t>(t); n < 64 && !stop; n += 1) {
        try {
          const e2e::Answer a = Push(c->url, id, held, tree.Proof(held, n), tree.Note(n));
          if (a.status == 200) {
            held = n;
            ++successes;
            uint64_t m = maxCosigned;
            while (n > m && !maxCosigned.compare_exchange_weak(m, n)) {
            }
          } else if (a.status == 409) {
            const uint64_t s = Num(Json(a.body), "size");
            if (s > n) n = s;  // behind another client: go on from what is held
            held = s;
          }
        } catch (const std::exception&) {
          return;  // the cosigner is gone
        }
      }
    });
  // Killed once some were cosigned, with the clients still pushing.
  while (successes < 8) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ::kill(c->d->pid(), SIGKILL);
  stop = true;
  for (auto& t : clients) t.join();
  c->d->stop();  // reaps the killed process
  c.reset();

  Cosigner again(w.dir.path(), {w.Flag()}, "0", "cosigner2.log");
  const uint64_t held = Num(HeldOf(again.url, id), "size");
  EXPECT_GE(held, maxCosigned.load());
  // Every size up to the one held is refused with another root.
  for (uint64_t n = 1; n <= held; ++n) {
    const e2e::Answer a = Push(again.url, id, held, {}, tree.ForkNote(n, 3));
    EXPECT_EQ(a.status, 409) << n << ": " << a.body;
  }
  EXPECT_EQ(Str(Json(Push(again.url, id, held, {}, tree.ForkNote(held, 5)).body), "code"), "conflict");
}

// A log that cannot be reached at start does not stop the cosigner: pushes for it are
// unknown_log until its key is fetched in the background; once fetched, the key is kept, so that
// a later start watches the log even while it is down.
TEST(CosignerProgram, LogDownAtStartIsWatchedOnceItAnswers) {
  e2e::TempDir dir;
  auto log = std::make_unique<e2e::LogServer>(dir.path());
  const keys::Key logKey = keys::ReadEncrypted(dir / "log.key", "log server passphrase").value();
  TestLog tree;
  tree.key = logKey;
  const std::string id = logKey.ID();
  log.reset();

  // A free port, closed again at once: a socket kept open would pass to the programs started.
  const std::string url = "http://127.0.0.1:" + std::to_string(e2e::DeadPort().port());
  auto c = std::make_unique<Cosigner>(dir.path(), std::vector<std::string>{url + "=" + id}, "0");
  const e2e::Answer early = Push(c->url, id, 0, {}, tree.Note(4));
  EXPECT_EQ(early.status, 404) << early.body;
  EXPECT_EQ(Str(Json(early.body), "code"), "unknown_log");
  EXPECT_EQ(Num(HeldOf(c->url, id), "size"), 0u);
  EXPECT_EQ(Str(HeldOf(c->url, id), "note"), "");
  EXPECT_EQ(e2e::http("GET", c->url + "/healthz").status, 200);

  log = std::make_unique<e2e::LogServer>(dir.path(), std::vector<std::string>{"--listen", url.substr(7)});
  // Waits (bounded generously) for the background retry to fetch the key.
  e2e::Answer a;
  for (auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       std::chrono::steady_clock::now() < limit; std::this_thread::sleep_for(std::chrono::milliseconds(200))) {
    a = Push(c->url, id, 0, {}, tree.Note(4));
    if (a.status != 404) break;
  }
  ASSERT_EQ(a.status, 200) << a.body << e2e::readFile(dir / "cosigner.log");

  // Down again, and the cosigner restarted: watched with the key it kept.
  log.reset();
  c.reset();
  Cosigner again(dir.path(), {url + "=" + id}, "0", "cosigner2.log");
  const e2e::Answer later = Push(again.url, id, 4, tree.Proof(4, 7), tree.Note(7));
  EXPECT_EQ(later.status, 200) << later.body;
  EXPECT_NE(e2e::readFile(dir / "cosigner2.log").find("watching it with the key kept from an earlier start"),
            std::string::npos);
}

// A store that can no longer be written (here: a file size limit, as a full disk would) turns
// the pushes into 503 and /healthz into 503, rather than a healthy cosigner that cosigns nothing.
TEST(CosignerProgram, HealthFailsWhileTheStoreCannotBeWritten) {
  World w;
  const std::string id = w.logKey.ID();
  const std::string dir = w.dir.path();
  // ulimit -f counts blocks of 512 bytes: enough to start, too little for many checkpoints.
  const std::string cmd = "ulimit -f 256; exec " + Bin() + " --db " + dir + "/cosigner.db --key " + dir +
                          "/cosigner.key --listen 127.0.0.1:0 --interval 0 --quiet --log " + w.Flag();
  std::string addr;
  auto d = e2e::Daemon::start({"/bin/sh", "-c", cmd}, CosignerEnv(), dir + "/cosigner.log",
                              "velmo-cosigner listening on ", addr);
  const std::string url = "http://" + addr;
  EXPECT_EQ(e2e::http("GET", url + "/healthz").status, 200);
  uint64_t held = 0;
  e2e::Answer a;
  for (uint64_t n = 1; n < 64; ++n) {
    a = Push(url, id, held, w.tree.Proof(held, n), w.tree.Note(n));
    if (a.status != 200) break;
    held = n;
  }
  ASSERT_EQ(a.status, 503) << a.body;
  EXPECT_EQ(Str(Json(a.body), "code"), "unavailable");
  const e2e::Answer h = e2e::http("GET", url + "/healthz");
  EXPECT_EQ(h.status, 503) << h.body;
  EXPECT_EQ(Str(Json(h.body), "status"), "unavailable") << h.body;
}

}  // namespace
