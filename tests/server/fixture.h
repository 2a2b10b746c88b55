// Shared pieces of the log server tests: temporary directories, the keys of a few publishers, a
// real server in this process on a kernel-chosen loopback port, and the project's own client.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "keys/keys.h"
#include "logclient/api.h"
#include "server/api/http.h"
#include "server/log/claims.h"
#include "server/log/witness.h"
#include "server/log/sequencer.h"
#include "server/store/store.h"
#include "server/web/metrics.h"

namespace velmo::server::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A throwaway PostgreSQL cluster (tests/server/pgcluster.sh): a Unix socket in its folder.
class PgCluster {
 public:
  // The test program's cluster: the one the test runner started for the server tests (its folder
  // in VELMO_TEST_PG_DIR), else one started at first use and stopped when the program ends.
  static PgCluster& Shared();
  // A cluster of this test's own (for tests that stop and start it); stopped and removed when
  // destroyed, or by a watchdog when the test program dies first.
  PgCluster();
  ~PgCluster();
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  // A new, empty database; its URL.
  std::string NewDatabase();
  // Stops the server (fast shutdown: connections are cut) and starts it again, data kept.
  void Pause();
  void Resume();
  const std::string& dir() const { return dir_; }

 private:
  PgCluster(std::string dir, bool owned);
  std::string dir_;
  bool owned_ = false;
};

// The stores the contract suite runs against.
enum class StoreKind { kSQLite, kPostgres };
std::string StoreName(const ::testing::TestParamInfo<StoreKind>& info);
inline void PrintTo(StoreKind kind, std::ostream* os) { *os << (kind == StoreKind::kSQLite ? "SQLite" : "Postgres"); }
// The --db of a new store of a kind: empty for SQLite (the server's own folder), else the URL of a
// new database in the shared cluster.
std::string NewDb(StoreKind kind);

// A publisher: a root key and the signing keys it registers. Made once per test program.
struct Publisher {
  keys::Key root;
  std::vector<keys::Key> signing;
};
const Publisher& Alice();    // root with two signing keys
const Publisher& Bob();      // another root with one signing key
const keys::Key& LogKey();   // the log's own key for in-process servers

// A log server on loopback, in this process, over a store in its own directory.
class Server {
 public:
  struct Config {
    std::string dir;  // empty: a new temporary directory
    int64_t refreshSeconds = 0;
    std::function<int64_t()> clock;
    std::string db;  // a postgres:// URL; empty: SQLite in dir
    // When given, fed as velmo-logd feeds it: requests, commit groups and the store's size.
    std::shared_ptr<Metrics> metrics;
    // The server's state file (none when empty) and its submission limits (off unless set).
    std::string statePath;
    LimitOptions limits;
    // The background check of the stored entries (0: off), as velmo-logd's --scan-interval.
    int64_t scanSeconds = 86400;
    // Registry hosts the log reads (witness records and claims); none: it reads no registry, and
    // the claim routes answer "claims_off". Registry readings for claims at once.
    std::set<std::string> witnessAllow;
    size_t claimReads = 4;
  };
  Server() : Server(Config{}) {}
  explicit Server(Config cfg);
  ~Server();

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  logclient::ApiClient client() const { return logclient::ApiClient(url(), 20000); }
  Sequencer& seq() { return *seq_; }
  Store& store() { return *store_; }
  const std::string& dir() const { return dir_; }
  // Stops serving and closes the store (the directory stays).
  void Shutdown();

 private:
  std::unique_ptr<TempDir> tmp_;
  std::string dir_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<Sequencer> seq_;
  std::unique_ptr<Witness> witness_;
  std::unique_ptr<HttpServer> http_;
  std::thread thread_;
  int port_ = 0;
};

// Envelopes of the statements, signed for real (the test fails on a builder error).
std::string RegisterEnv(const keys::Key& root, const keys::Key& signing);
struct TagSigned {
  std::string envelope, hash;
};
TagSigned TagEnv(const keys::Key& signing, const std::string& repo, const std::string& tag, const std::string& digest,
                 int64_t seq, const std::string& prev);
std::string DigestEnv(const keys::Key& signing, const std::string& repo, const std::string& digest);
std::string RevokeEnv(const keys::Key& signer, const std::string& keyID, const std::string& reason = "key-compromise");

// Flips one bit in the middle of a stored entry's body (where its signatures are), behind the
// store's back; waits for a server that holds the database.
void FlipBodyBit(const std::string& db, uint64_t index);

// "sha256:" + 64 hex digits made from n.
std::string DigestOf(int n);

// Registers every signing key of a publisher (ignoring "registered").
void RegisterAll(logclient::ApiClient& api, const Publisher& p);

}  // namespace velmo::server::testing
