/*
 * Provides what the server tests run on: keys shared by the whole program, temporary folders, a
 * PostgreSQL cluster and a log server put together in this process. The server is built from the
 * bottom up, store, sequencer, optional witness, claims and HTTP, and is taken down from the top.
 * A failure while setting these up aborts the program, while an envelope that cannot be built only
 * fails the running test. The envelope builders sign with the keys they are handed, and their
 * output is what tests submit through the client. One helper bypasses the server and damages an
 * entry directly in the SQLite file.
 */
#include "fixture.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>
#include <stdlib.h>

#include <cstdio>
#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "base/encoding.h"
#include "crypto/sha256.h"
#include "docs/docs.h"
#include "server/store/pg_store.h"
#include "server/store/sqlite_store.h"
#include "statement/statement.h"

namespace velmo::server::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "velmo-logd-test.XXXXXX").string();
  // mkdtemp writes the chosen name over the X characters in place, so it needs the string's own
  // writable buffer.
  if (!mkdtemp(tmpl.data())) std::abort();
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

namespace {

keys::Key MustGenerate(const char* role, const char* name) {
  auto k = keys::Generate(role, name);
  if (!k) {
    std::fprintf(stderr, "key generation failed: %s\n", k.error().msg.c_str());
    std::abort();
  }
  return std::move(*k);
}

}  // namespace

const Publisher& Alice() {
  static const Publisher p{MustGenerate("root", "alice"),
                           {MustGenerate("signing", "alice-ci"), MustGenerate("signing", "alice-laptop")}};
  return p;
}

const Publisher& Bob() {
  static const Publisher p{MustGenerate("root", "bob"), {MustGenerate("signing", "bob-ci")}};
  return p;
}

// One key serves all in-process servers, so a store written by one Server can be opened again
// later under the same log key.
const keys::Key& LogKey() {
  static const keys::Key k = MustGenerate("signing", "log");
  return k;
}

Server::Server(Config cfg) {
  // A folder made here belongs to tmp_ and goes when the Server is destroyed, not at Shutdown, so
  // its files can be read in between. A folder given by the caller is left in place.
  if (cfg.dir.empty()) {
    tmp_ = std::make_unique<TempDir>();
    dir_ = tmp_->path();
  } else {
    dir_ = cfg.dir;
  }
  auto store = cfg.db.empty() ? OpenSQLite(dir_ + "/log.db") : OpenPostgres(cfg.db);
  if (!store) {
    ADD_FAILURE() << store.error().msg;
    std::abort();
  }
  store_ = std::move(*store);
  SequencerOptions so;
  so.refreshSeconds = cfg.refreshSeconds;
  so.clock = cfg.clock;
  so.statePath = cfg.statePath;
  so.limits = cfg.limits;
  so.scanSeconds = cfg.scanSeconds;
  if (cfg.metrics) {
    so.onCommit = [m = cfg.metrics](size_t n) { m->CommitGroup(n); };
    // SQLite may keep data in the -wal and -shm files beside the database, so all three are
    // counted. The PostgreSQL callback holds a plain pointer to the store and may be called only
    // until Shutdown releases it.
    if (cfg.db.empty())
      cfg.metrics->storeBytes = [db = dir_ + "/log.db"] { return FilesBytes({db, db + "-wal", db + "-shm"}); };
    else
      cfg.metrics->storeBytes = [s = store_.get()] { return s->Bytes(); };
  }
  auto seq = Sequencer::Open(*store_, LogKey(), so);
  if (!seq) {
    ADD_FAILURE() << seq.error().msg;
    std::abort();
  }
  seq_ = std::move(*seq);
  HttpOptions ho;
  ho.threads = 8;
  ho.metrics = cfg.metrics;
  if (!cfg.witnessAllow.empty()) {
    WitnessOptions wo;
    wo.allow = cfg.witnessAllow;
    wo.timeout = std::chrono::seconds(20);
    auto w = Witness::Attach(*seq_, wo);
    if (!w) {
      ADD_FAILURE() << w.error().msg;
      std::abort();
    }
    witness_ = std::move(*w);
  }
  {
    ClaimsOptions co;
    co.maxReads = cfg.claimReads;
    if (cfg.metrics) co.onResult = [m = cfg.metrics](std::string_view r) { m->Claim(r); };
    // Without allowed registry hosts witness_ is still null here, and Claims is handed that null
    // pointer.
    ho.claims = std::make_shared<Claims>(*seq_, witness_.get(), co);
  }
  http_ = std::make_unique<HttpServer>(*seq_, ho);
  // Binding happens before the serving thread starts, so port_ is set and url() is usable once the
  // constructor returns.
  auto port = http_->Bind("127.0.0.1", 0);
  if (!port) {
    ADD_FAILURE() << port.error().msg;
    std::abort();
  }
  port_ = *port;
  thread_ = std::thread([this] { (void)http_->Serve(); });
}

Server::~Server() { Shutdown(); }

// Stop makes Serve return and the join waits for it, so no request is running when the parts below
// are released, users before what they use. A second call finds null pointers and no joinable
// thread, so the destructor may follow an explicit Shutdown.
void Server::Shutdown() {
  if (http_) http_->Stop();
  if (thread_.joinable()) thread_.join();
  http_.reset();
  witness_.reset();
  seq_.reset();
  store_.reset();
}

namespace {

const std::string kClusterScript = std::string(VELMO_SOURCE_DIR) + "/tests/server/pgcluster.sh";

// The folder is put between single quotes for the shell, so its name must not contain one.
void Script(const std::string& cmd, const std::string& dir) {
  const std::string line = kClusterScript + " " + cmd + " '" + dir + "'";
  if (std::system(line.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", line.c_str());
    std::abort();
  }
}

}  // namespace

PgCluster& PgCluster::Shared() {
  // The lambda runs once, at first use. The runner's cluster is wrapped in an object that is never
  // deleted, while a cluster started here is a static whose destructor stops it at exit.
  static PgCluster* shared = [] {
    const char* dir = std::getenv("VELMO_TEST_PG_DIR");
    if (dir && *dir) return new PgCluster(dir, false);
    static PgCluster own;
    return &own;
  }();
  return *shared;
}

PgCluster::PgCluster() : owned_(true) {
  std::string tmpl = "/tmp/velmo-pg.XXXXXX";
  if (!mkdtemp(tmpl.data())) std::abort();
  dir_ = tmpl;
  // Should this program die without its destructors, the watchdog stops the cluster.
  const std::string watch = "setsid sh -c 'while kill -0 " + std::to_string(getpid()) +
                            " 2>/dev/null; do sleep 1; done; " + kClusterScript + " stop " + dir_ +
                            "' </dev/null >/dev/null 2>&1 &";
  if (std::system(watch.c_str()) != 0) std::abort();
  Script("start", dir_);
}

PgCluster::PgCluster(std::string dir, bool owned) : dir_(std::move(dir)), owned_(owned) {}

PgCluster::~PgCluster() {
  if (owned_) Script("stop", dir_);
}

void PgCluster::Pause() { Script("pause", dir_); }
void PgCluster::Resume() { Script("resume", dir_); }

std::string PgCluster::NewDatabase() {
  static std::atomic<int> n{0};
  // The process id keeps apart test programs that share a cluster, and the counter keeps apart
  // calls within one: process 4711 gets t4711_0, then t4711_1.
  const std::string name = "t" + std::to_string(getpid()) + "_" + std::to_string(n++);
  const std::string admin = "postgresql://postgres@/postgres?host=" + dir_;
  PGconn* c = PQconnectdb(admin.c_str());
  bool ok = PQstatus(c) == CONNECTION_OK;
  if (ok) {
    // The name is made of digits here, never of outside input.
    PGresult* r = PQexec(c, ("CREATE DATABASE " + name).c_str());
    ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    if (!ok) std::fprintf(stderr, "CREATE DATABASE: %s\n", PQresultErrorMessage(r));
    PQclear(r);
  } else {
    std::fprintf(stderr, "connecting to the test cluster: %s\n", PQerrorMessage(c));
  }
  // libpq hands back a connection object even when connecting failed, so it is released on both
  // paths before the abort.
  PQfinish(c);
  if (!ok) std::abort();
  return "postgresql://postgres@/" + name + "?host=" + dir_;
}

std::string StoreName(const ::testing::TestParamInfo<StoreKind>& info) {
  return info.param == StoreKind::kSQLite ? "SQLite" : "Postgres";
}

std::string NewDb(StoreKind kind) { return kind == StoreKind::kSQLite ? std::string() : PgCluster::Shared().NewDatabase(); }

std::string RegisterEnv(const keys::Key& root, const keys::Key& signing) {
  auto e = docs::Register(root, signing);
  EXPECT_TRUE(e) << e.error().msg;
  return e ? *e : std::string();
}

TagSigned TagEnv(const keys::Key& signing, const std::string& repo, const std::string& tag, const std::string& digest,
                 int64_t seq, const std::string& prev) {
  auto s = docs::Tag(signing, repo, tag, digest, seq, prev, int64_t{1767225600});
  EXPECT_TRUE(s) << s.error().msg;
  if (!s) return {};
  // The hash covers the statement and not the envelope, so it does not depend on the signatures.
  return {s->envelope, statement::Hash(s->statement)};
}

std::string DigestEnv(const keys::Key& signing, const std::string& repo, const std::string& digest) {
  auto e = docs::Digest(signing, repo, digest, int64_t{1767225600});
  EXPECT_TRUE(e) << e.error().msg;
  return e ? *e : std::string();
}

std::string RevokeEnv(const keys::Key& signer, const std::string& keyID, const std::string& reason) {
  auto e = docs::Revoke(signer, keyID, reason);
  EXPECT_TRUE(e) << e.error().msg;
  return e ? *e : std::string();
}

std::string DigestOf(int n) { return "sha256:" + HexEncode(crypto::Sha256(std::to_string(n))); }

// A key that is already registered is accepted, so this can run again on a log that holds earlier
// entries.
void RegisterAll(logclient::ApiClient& api, const Publisher& p) {
  for (const keys::Key& k : p.signing) {
    auto a = api.submit(RegisterEnv(p.root, k), false);
    if (!a) {
      EXPECT_EQ(a.error().apiCode, "registered") << a.error().msg;
    }
  }
}

void FlipBodyBit(const std::string& db, uint64_t index) {
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  sqlite3_busy_timeout(h, 10000);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(h, "SELECT body FROM entries WHERE idx = ?1", -1, &st, nullptr), SQLITE_OK);
  sqlite3_bind_int64(st, 1, static_cast<int64_t>(index));
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  // The blob belongs to the statement and is gone after finalize, so it is copied first.
  std::string body(static_cast<const char*>(sqlite3_column_blob(st, 0)), sqlite3_column_bytes(st, 0));
  sqlite3_finalize(st);
  // The length stays the same and one byte changes by one bit, for example A (0x41) to E (0x45).
  body[body.size() / 2] ^= 0x04;
  ASSERT_EQ(sqlite3_prepare_v2(h, "UPDATE entries SET body = ?1 WHERE idx = ?2", -1, &st, nullptr), SQLITE_OK);
  sqlite3_bind_blob(st, 1, body.data(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(st, 2, static_cast<int64_t>(index));
  ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
  sqlite3_finalize(st);
  sqlite3_close(h);
}

}  // namespace velmo::server::testing
