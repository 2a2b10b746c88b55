// GET /readyz and the damage checks behind it: submissions can be accepted, or 503 with the
// reasons, on each store; writes that fail and come back; rows deleted or changed behind the
// server's back, found by the background check that rebuilds the side tables from the entries.
#include <gtest/gtest.h>
#include <httplib.h>
#include <libpq-fe.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <filesystem>
#include <functional>

#include "fixture.h"
#include "server/log/errors.h"
#include "server/log/readiness.h"

namespace velmo::server::testing {
namespace {

const std::string kRepo = "registry.example/team/app";

TEST(Readiness, ConditionsAndProbes) {
  Readiness r;
  EXPECT_TRUE(r.Check().empty());
  bool full = false;
  r.Register("disk", [&]() -> std::optional<std::string> {
    if (full) return "the disk is full";
    return std::nullopt;
  });
  r.Declare("writes");
  EXPECT_EQ(r.Names(), (std::vector<std::string>{"disk", "writes"}));
  EXPECT_TRUE(r.Check().empty()) << "a declared condition does not hold until set";
  r.Set("writes", "writes fail");
  full = true;
  auto reasons = r.Check();
  ASSERT_EQ(reasons.size(), 2u);
  EXPECT_EQ(reasons[0].name, "writes");
  EXPECT_EQ(reasons[1].name, "disk");
  EXPECT_EQ(Describe(reasons), "writes fail; the disk is full");
  r.Clear("writes");
  full = false;
  EXPECT_TRUE(r.Check().empty());
  EXPECT_FALSE(r.IsSet("writes"));
}

// Runs SQL on a store behind its server's back: the SQLite file in dir, or the PostgreSQL database.
void Tamper(const std::string& dir, const std::string& db, const std::string& sql) {
  if (db.empty()) {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open((dir + "/log.db").c_str(), &h), SQLITE_OK);
    sqlite3_busy_timeout(h, 10000);
    char* msg = nullptr;
    EXPECT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "") << ": " << sql;
    sqlite3_free(msg);
    sqlite3_close(h);
    return;
  }
  PGconn* c = PQconnectdb(db.c_str());
  ASSERT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
  PGresult* r = PQexec(c, sql.c_str());
  EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQresultErrorMessage(r) << ": " << sql;
  PQclear(r);
  PQfinish(c);
}

// A text value in the store's own form: SQLite keeps text, PostgreSQL bytea.
std::string Text(const std::string& db, const std::string& v) { return "'" + v + "'" + (db.empty() ? "" : "::bytea"); }

// The answer of /readyz: "ready", or the status and message of the refusal.
std::string Readyz(logclient::ApiClient& api) {
  auto r = api.get("/readyz");
  if (r) return json::Write(*r);
  const Error* e = FindApi(r.error());
  if (!e) return "no answer: " + r.error().msg;
  return std::to_string(e->httpStatus) + " " + e->apiCode + ": " + e->msg;
}

// Entries 0, 1: Alice's keys; 2: a digest statement (Alice's root claims kRepo); 3, 4: the tag
// chain 1.0 #1, #2; 5: a digest statement of another repository.
void FillLog(logclient::ApiClient& api) {
  RegisterAll(api, Alice());
  ASSERT_TRUE(api.submit(DigestEnv(Alice().signing[0], kRepo, DigestOf(1)), false));
  auto t1 = TagEnv(Alice().signing[0], kRepo, "1.0", DigestOf(2), 1, "");
  ASSERT_TRUE(api.submit(t1.envelope, false));
  ASSERT_TRUE(api.submit(TagEnv(Alice().signing[1], kRepo, "1.0", DigestOf(3), 2, t1.hash).envelope, false));
  ASSERT_TRUE(api.submit(DigestEnv(Alice().signing[0], "registry.example/other", DigestOf(4)), false));
}

struct LogdReady : ::testing::TestWithParam<StoreKind> {
  std::string db = NewDb(GetParam());
  Server server{Server::Config{"", 0, {}, db}};
  logclient::ApiClient api = server.client();

  void Fill() { FillLog(api); }
  void Sql(const std::string& sql) { Tamper(server.dir(), db, sql); }
};

TEST_P(LogdReady, ReadyWhileSubmissionsCanBeAccepted) {
  EXPECT_EQ(Readyz(api), R"({"status":"ready"})") << "an empty log accepts submissions";
  Fill();
  EXPECT_EQ(Readyz(api), R"({"status":"ready"})");
  ASSERT_TRUE(server.seq().Scan());
  ASSERT_TRUE(server.seq().CheckNew());
  EXPECT_FALSE(server.seq().Damage()) << server.seq().Damage()->what;
  EXPECT_EQ(api.post("/readyz", "{}").error().httpStatus, 405);
}

// A missing entry row is damage: found by the check, submissions stop, both probes say so.
TEST_P(LogdReady, AMissingEntryRowIsDamage) {
  Fill();
  ASSERT_TRUE(server.seq().Scan());
  Sql("DELETE FROM statements WHERE idx = 3; DELETE FROM entries WHERE idx = 3");
  ASSERT_TRUE(server.seq().Scan()) << "a gap is damage, not a failure to read";
  auto damage = server.seq().Damage();
  ASSERT_TRUE(damage);
  EXPECT_EQ(damage->index, std::optional<uint64_t>(3));
  EXPECT_EQ(damage->what, "entry 3 is missing");
  EXPECT_EQ(Readyz(api), "503 unavailable: the store is damaged: entry 3 is missing");
  auto health = api.get("/healthz");
  ASSERT_FALSE(health);
  EXPECT_EQ(health.error().msg, "the store is damaged: entry 3 is missing");
  auto refused = api.submit(DigestEnv(Alice().signing[0], kRepo, DigestOf(9)), false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(FindApi(refused.error())->httpStatus, 503);
  EXPECT_EQ(refused.error().msg,
            "the log's store is damaged (entry 3 is missing); submissions are refused until it is repaired");
}

// The newest entry's row missing: the check of new entries finds it without a full scan.
TEST_P(LogdReady, TheCheckOfNewEntriesFindsAGapAtTheEnd) {
  Fill();
  ASSERT_TRUE(server.seq().Scan());
  ASSERT_TRUE(api.submit(DigestEnv(Alice().signing[0], kRepo, DigestOf(7)), false));
  ASSERT_TRUE(api.submit(DigestEnv(Alice().signing[0], kRepo, DigestOf(8)), false));
  Sql("DELETE FROM statements WHERE idx = 6; DELETE FROM entries WHERE idx = 6");
  ASSERT_TRUE(server.seq().CheckNew());
  auto damage = server.seq().Damage();
  ASSERT_TRUE(damage);
  EXPECT_EQ(damage->what, "entry 6 is missing");
}

// Side tables changed behind the server's back: every one is rebuilt from the entries and compared.
TEST_P(LogdReady, SideTablesThatDifferFromTheEntriesAreDamage) {
  const std::string alice = Alice().root.ID(), bob = Bob().root.ID();
  const std::string ci = Alice().signing[0].ID(), laptop = Alice().signing[1].ID();
  struct Case {
    std::string name, sql, what;
    bool full = false;  // found only by a full scan (a row of an entry checked before)
  };
  const std::vector<Case> cases = {
      {"a repository given to another root", "UPDATE repos SET root_id = " + Text(db, bob) + " WHERE repo = " + Text(db, kRepo),
       "the repos row of " + kRepo + " differs from the entries, which give it to root " + alice + " at entry 2"},
      {"a repository's holder removed", "DELETE FROM repos WHERE repo = " + Text(db, kRepo),
       "repository " + kRepo + ", first published at entry 2, has no row in the repos table"},
      {"a holder no entry gives", "INSERT INTO repos(repo, root_id, first_idx) VALUES(" + Text(db, "r.example/x") + ", " + Text(db, bob) + ", 1)",
       "the repos table names a holder of r.example/x, which no entry gives"},
      {"a key revoked", "UPDATE keys SET revoked_idx = 4, revoked_slot = 5 WHERE key_id = " + Text(db, ci),
       "the keys row of key " + ci + " differs from entry 0"},
      {"a key given another root", "UPDATE keys SET root_id = " + Text(db, bob) + " WHERE key_id = " + Text(db, laptop),
       "the keys row of key " + laptop + " differs from entry 1"},
      {"a key removed", "DELETE FROM keys WHERE key_id = " + Text(db, laptop),
       "key " + laptop + ", registered at entry 1, has no row in the keys table"},
      {"a tag head moved back", "UPDATE statements SET seq = 1 WHERE idx = 4", "the statements row of entry 4 differs from the entry", true},
      {"a statement row removed", "DELETE FROM statements WHERE idx = 5", "entry 5 has no row in the statements table", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case on a log of its own.
    const std::string caseDb = NewDb(GetParam());
    Server s(Server::Config{"", 0, {}, caseDb});
    logclient::ApiClient a = s.client();
    FillLog(a);
    ASSERT_TRUE(s.seq().Scan());
    ASSERT_FALSE(s.seq().Damage());
    Tamper(s.dir(), caseDb, c.sql);
    // The tables of keys and holders are compared at every check of new entries; the rows of each
    // entry once as it arrives, and again at every full scan.
    ASSERT_TRUE(s.seq().CheckNew());
    if (c.full) {
      EXPECT_FALSE(s.seq().Damage());
      ASSERT_TRUE(s.seq().Scan());
    }
    auto damage = s.seq().Damage();
    ASSERT_TRUE(damage) << "not found";
    EXPECT_EQ(damage->what, c.what);
    EXPECT_EQ(Readyz(a), "503 unavailable: the store is damaged: " + c.what);
    auto refused = a.submit(DigestEnv(Alice().signing[0], kRepo, DigestOf(9)), false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(FindApi(refused.error())->httpStatus, 503);
  }
}

// The rows of a new entry are checked as it arrives.
TEST_P(LogdReady, TheRowsOfNewEntriesAreCheckedAsTheyArrive) {
  Fill();
  ASSERT_TRUE(server.seq().Scan());
  ASSERT_TRUE(api.submit(DigestEnv(Alice().signing[0], kRepo, DigestOf(7)), false));
  Sql("UPDATE statements SET digest = " + Text(db, DigestOf(8)) + " WHERE idx = 6");
  ASSERT_TRUE(server.seq().CheckNew());
  auto damage = server.seq().Damage();
  ASSERT_TRUE(damage);
  EXPECT_EQ(damage->what, "the statements row of entry 6 differs from the entry");
}

// Rows deleted from the end, as an older copy put back under a running server: not ready, and
// submissions refused, until the store holds what this server has seen again.
TEST_P(LogdReady, AStoreSmallerThanSeenIsNotReady) {
  Fill();
  Sql("DELETE FROM checkpoints WHERE tree_size > 3; DELETE FROM statements WHERE idx >= 3; DELETE FROM repos WHERE "
      "first_idx >= 3; DELETE FROM entries WHERE idx >= 3");
  EXPECT_EQ(Readyz(api), "503 unavailable: the store holds 3 entries, fewer than the 6 entries this server has seen signed");
  auto refused = api.submit(DigestEnv(Alice().signing[0], kRepo, DigestOf(9)), false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(FindApi(refused.error())->httpStatus, 503);
}

// A stored key is read for every submission (inside the write when its key was seen before), and
// what was parsed of it before is used only for the same bytes: a key row changed after its key
// signed is judged by what it holds now. The refusal is the submission's alone: the store still
// takes writes, and readiness stays.
TEST_P(LogdReady, AStoredKeyChangedAfterUseIsJudgedAgain) {
  Fill();
  const std::string ci = Alice().signing[0].ID(), laptop = Alice().signing[1].ID();
  ASSERT_TRUE(api.submit(DigestEnv(Alice().signing[0], kRepo, DigestOf(7)), false));
  // The ML-DSA-65 key of one signing key swapped for another's: the row no longer makes its id.
  Sql("UPDATE keys SET mldsa65 = (SELECT mldsa65 FROM keys WHERE key_id = " + Text(db, laptop) +
      ") WHERE key_id = " + Text(db, ci));
  // The first is judged inside the write, the next as its key is read afresh; the same for trial runs.
  for (bool dryRun : {false, false, true}) {
    auto refused = api.submit(DigestEnv(Alice().signing[0], kRepo, DigestOf(8)), dryRun);
    ASSERT_FALSE(refused) << "accepted with a key parsed from the row as it was";
    ASSERT_TRUE(FindApi(refused.error())) << refused.error().msg;
    EXPECT_EQ(FindApi(refused.error())->httpStatus, 500) << refused.error().msg;
  }
  EXPECT_EQ(Readyz(api), R"({"status":"ready"})");
  EXPECT_TRUE(api.submit(DigestEnv(Alice().signing[1], kRepo, DigestOf(9)), false));
}

INSTANTIATE_TEST_SUITE_P(Stores, LogdReady, ::testing::Values(StoreKind::kSQLite, StoreKind::kPostgres), StoreName);

// A full disk, as a file size limit makes it (no privileges needed): the commit fails, readiness
// and the metrics say so while /healthz still serves reads, and the next write that succeeds
// brings readiness back.
TEST(LogdReadyWrites, AFullDiskFlipsReadinessAndASuccessFlipsItBack) {
  auto metrics = std::make_shared<Metrics>();
  Server s(Server::Config{"", 0, {}, "", metrics});
  auto api = s.client();
  RegisterAll(api, Alice());
  ASSERT_TRUE(api.submit(DigestEnv(Alice().signing[0], kRepo, DigestOf(1)), false));
  auto page = [&] {
    httplib::Client http(s.url());
    auto res = http.Get("/metrics");
    return res ? res->body : std::string("no answer");
  };

  const std::string wal = s.dir() + "/log.db-wal";
  ASSERT_TRUE(std::filesystem::exists(wal));
  struct rlimit before {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  auto oldSignal = signal(SIGXFSZ, SIG_IGN);
  struct rlimit full = before;
  full.rlim_cur = std::filesystem::file_size(wal);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &full), 0);
  auto refused = api.submit(DigestEnv(Alice().signing[0], kRepo, DigestOf(2)), false);
  const std::string ready = Readyz(api);
  auto tried = s.seq().TryWrite();
  const std::string stillFull = Readyz(api);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &before), 0);
  signal(SIGXFSZ, oldSignal);

  ASSERT_FALSE(refused) << "accepted on a full disk";
  EXPECT_EQ(FindApi(refused.error())->httpStatus, 503);
  EXPECT_EQ(ready.rfind("503 unavailable: writes to the store fail: store: ", 0), 0u) << ready;
  EXPECT_FALSE(tried) << "a write check on a full disk succeeded";
  EXPECT_EQ(stillFull.rfind("503 unavailable: writes to the store fail: ", 0), 0u) << stillFull;
  auto health = api.get("/healthz");
  EXPECT_TRUE(health) << "reads are still served: " << health.error().msg;
  const std::string down = page();
  EXPECT_NE(down.find("\nvelmo_ready 0\n"), std::string::npos) << down;
  EXPECT_NE(down.find("velmo_not_ready{reason=\"writes\"} 1"), std::string::npos);
  EXPECT_NE(down.find("velmo_not_ready{reason=\"damage\"} 0"), std::string::npos);

  ASSERT_TRUE(s.seq().TryWrite());
  EXPECT_EQ(Readyz(api), R"({"status":"ready"})");
  EXPECT_NE(page().find("\nvelmo_ready 1\n"), std::string::npos);
  auto accepted = api.submit(DigestEnv(Alice().signing[0], kRepo, DigestOf(3)), false);
  ASSERT_TRUE(accepted) << accepted.error().msg;
}

// A PostgreSQL database made read-only: writes fail with the database's reason until it is
// writable again.
TEST(LogdReadyWrites, AReadOnlyPostgresDatabase) {
  const std::string db = PgCluster::Shared().NewDatabase();
  Server s(Server::Config{"", 0, {}, db});
  auto api = s.client();
  RegisterAll(api, Alice());
  const std::string name = db.substr(db.find("@/") + 2, db.find('?') - db.find("@/") - 2);
  const std::string admin = "postgresql://postgres@/postgres?host=" + PgCluster::Shared().dir();
  auto readOnly = [&](bool on) {
    Tamper("", admin, "ALTER DATABASE " + name + (on ? " SET default_transaction_read_only = on" : " RESET default_transaction_read_only"));
    // Sessions take the setting when they begin: the server's are cut and made anew.
    PGconn* c = PQconnectdb(admin.c_str());
    PQclear(PQexec(c, ("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + name + "'").c_str()));
    PQfinish(c);
  };
  readOnly(true);
  auto refused = api.submit(DigestEnv(Alice().signing[0], kRepo, DigestOf(1)), false);
  if (!refused) {
    // The first attempt may meet the connection that was cut; the next one meets the setting.
    refused = api.submit(DigestEnv(Alice().signing[0], kRepo, DigestOf(1)), false);
  }
  ASSERT_FALSE(refused);
  EXPECT_EQ(FindApi(refused.error())->httpStatus, 503);
  EXPECT_FALSE(s.seq().TryWrite());
  EXPECT_EQ(Readyz(api), "503 unavailable: writes to the store fail: store: ERROR:  cannot execute INSERT in a read-only transaction");
  readOnly(false);
  auto back = s.seq().TryWrite();
  if (!back) back = s.seq().TryWrite();  // past the connection that was cut
  ASSERT_TRUE(back) << back.error().msg;
  EXPECT_EQ(Readyz(api), R"({"status":"ready"})");
}

}  // namespace
}  // namespace velmo::server::testing
