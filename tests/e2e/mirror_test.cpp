// This computer's copy of the log with the real programs: verify after new entries, two runs on
// one home at once, and a log whose history is replaced by an older copy of its database, which
// a user who saw the newer history catches and a new user cannot tell.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "fake_log.h"
#include "harness.h"
#include "world.h"

namespace e2e {
namespace {

const std::string kDigestA = "sha256:" + std::string(64, 'a');
const std::string kDigestB = "sha256:" + std::string(64, 'b');
const std::string kDigestC = "sha256:" + std::string(64, 'c');

// Copies every file of the database (the file, its journal and whatever lies beside it under
// its name) to another name.
void copyDatabase(const std::string& dir, const std::string& from, const std::string& to) {
  DIR* d = ::opendir(dir.c_str());
  ASSERT_NE(d, nullptr);
  while (const dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n.rfind(from, 0) == 0) writeFile(dir + "/" + to + n.substr(from.size()), readFile(dir + "/" + n), 0600);
  }
  ::closedir(d);
}

// The listen flags of a log that is stopped and started again at the same address: a free port
// below the range the kernel hands out for port 0 and for outgoing connections, so that no other
// test's server or client takes it while the log is down.
std::vector<std::string> fixedListen() {
  std::random_device rd;
  for (int tries = 0; tries < 200; ++tries) {
    const int port = 20000 + static_cast<int>(rd() % 12000);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool free = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (free) return {"--listen", "127.0.0.1:" + std::to_string(port)};
  }
  return {"--listen", "127.0.0.1:0"};
}

std::string lastLine(const Outcome& r) {
  const auto lines = r.lines();
  return lines.empty() ? "" : lines.back();
}

TEST(Mirror, OneHistoryPerComputer) {
  TempDir dir;
  const std::vector<std::string> samePort = fixedListen();
  auto log = std::make_unique<LogServer>(dir.path(), samePort);
  const std::string url = log->url();
  const std::string repo = "localhost:1/acme/mirror";

  User publisher(url);
  makeKey(publisher, "acme");
  ok(publisher, {"sign", repo + ":1.0", "--name", "acme", "--digest", kDigestA});
  log.reset();
  copyDatabase(dir.path(), "log.db", "early.db");  // the log as it was after the first statement
  log = std::make_unique<LogServer>(dir.path(), samePort);
  ok(publisher, {"sign", repo + ":1.0", "--name", "acme", "--digest", kDigestB});
  ok(publisher, {"sign", repo + ":2.0", "--name", "acme", "--digest", kDigestB});
  const uint64_t newer = log->treeSize();

  // Two runs on one home at once: both pass and both numbers are kept.
  User consumer(url);
  ok(consumer, {"log"});
  Outcome one, two;
  std::thread a([&] { one = consumer.velmo({"verify", repo + ":1.0", "--digest", kDigestB}); });
  std::thread b([&] { two = consumer.velmo({"verify", repo + ":2.0", "--digest", kDigestB}); });
  a.join();
  b.join();
  EXPECT_EQ(one.status, 0) << one.out << one.err;
  EXPECT_EQ(two.status, 0) << two.out << two.err;
  const std::string state = readFile(consumer.statePath());
  EXPECT_NE(state.find("\"" + repo + ":1.0\": 2"), std::string::npos) << state;
  EXPECT_NE(state.find("\"" + repo + ":2.0\": 1"), std::string::npos) << state;
  const Outcome shown = ok(consumer, {"log"});
  EXPECT_EQ(shown.err.rfind("mirror      " + grouped(newer) + " entries, ", 0), 0u) << shown.err;

  // The older database served at the same address: smaller than what the consumer checked. The
  // server's own state file would refuse it, so the old log runs without it, as a log that hides
  // its rollback would.
  log.reset();
  log = std::make_unique<LogServer>(dir.path(), std::vector<std::string>{samePort[0], samePort[1], "--db",
                                                                          dir / "early.db", "--state",
                                                                          dir / "early.state"});
  const uint64_t older = log->treeSize();
  ASSERT_LT(older, newer);
  const std::string refused = "FAIL the log's history no longer extends what this computer checked: the log signs ";
  Outcome r = consumer.velmo({"verify", repo + ":1.0", "--digest", kDigestB});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  ASSERT_GE(r.lines().size(), 2u) << r.out;
  EXPECT_EQ(r.lines()[r.lines().size() - 2].rfind(refused + std::to_string(older) + " entries", 0), 0u) << r.out;
  EXPECT_EQ(lastLine(r), "DENY  the log copy cannot be trusted");

  // Another publisher with the same keys grows the older history past the newer one's size.
  User other(url);
  copyKeys(publisher, other);
  for (int i = 0; log->treeSize() <= newer; ++i)
    ok(other, {"sign", repo + ":x" + std::to_string(i), "--name", "acme", "--digest", kDigestC});
  r = consumer.velmo({"verify", repo + ":1.0", "--digest", kDigestB});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.lines()[r.lines().size() - 2].rfind(refused + std::to_string(log->treeSize()) + " entries", 0), 0u)
      << r.out;
  EXPECT_NE(r.out.find("this computer checked " + std::to_string(newer) + " entries"), std::string::npos) << r.out;

  // The publisher, who saw the newer history too, finds out when signing.
  r = publisher.velmo({"sign", repo + ":3.0", "--name", "acme", "--digest", kDigestC});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("velmo: logged, but the log's history no longer extends what this computer checked", 0), 0u)
      << r.err;

  // A new user has only this history and cannot tell.
  User fresh(url);
  ok(fresh, {"verify", repo + ":1.0", "--digest", kDigestA});
}

// A sync killed with SIGKILL in the middle of adding entries leaves the copy at its last good
// checkpoint: `velmo log` reads it (rolling the unfinished transaction back) and the next verify
// extends it without setting anything aside.
TEST(Mirror, ASyncKilledMidwayLeavesTheLastGoodCopy) {
  TempDir dir;
  LogServer log(dir.path());
  const std::string repo = "localhost:1/acme/killed";
  User publisher(log.url());
  makeKey(publisher, "acme");
  ok(publisher, {"sign", repo + ":1.0", "--name", "acme", "--digest", kDigestA});
  User consumer(log.url());
  ok(consumer, {"verify", repo + ":1.0", "--digest", kDigestA});
  const uint64_t checked = log.treeSize();
  for (const char* tag : {"2.0", "3.0", "4.0", "5.0"})
    ok(publisher, {"sign", repo + ":" + tag, "--name", "acme", "--digest", kDigestB});

  // The same log through a proxy that hands out one entry per page and then holds the third
  // request: the run is inside its transaction, with two pages added.
  FakeLog slow(log.url(), Misbehaviour::StallsEntries);
  const Env env = consumer.env;
  consumer.env["VELMO_SERVER"] = slow.url();
  auto run = consumer.start({"verify", repo + ":5.0", "--digest", kDigestB});
  consumer.env = env;
  const std::string journal = consumer.home() + "/mirror/" + log.keyID() + "/log.db-journal";
  for (int i = 0; i < 3000 && !(slow.stalled() && exists(journal)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(slow.stalled());
  ASSERT_TRUE(exists(journal)) << "the run had not begun writing the copy";
  ::kill(run->pid(), SIGKILL);
  EXPECT_EQ(run->wait().status, 128 + SIGKILL);

  const Outcome shown = ok(consumer, {"log"});
  EXPECT_EQ(shown.err.rfind("mirror      " + grouped(checked) + " entries, ", 0), 0u) << shown.err;
  const Outcome r = consumer.velmo({"verify", repo + ":5.0", "--digest", kDigestB});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("mirror"), std::string::npos) << r.out;
  const Outcome after = ok(consumer, {"log"});
  EXPECT_EQ(after.err.rfind("mirror      " + grouped(log.treeSize()) + " entries, ", 0), 0u) << after.err;
}

// A first sync killed with SIGKILL keeps what it had staged: the pages it had been given are in
// the copy's staging area (0600), the copy itself is still empty, and the next verify passes
// from there and leaves no staging area behind.
TEST(Mirror, AFirstSyncKilledMidwayResumes) {
  TempDir dir;
  LogServer log(dir.path());
  const std::string repo = "localhost:1/acme/resumed";
  User publisher(log.url());
  makeKey(publisher, "acme");
  for (const char* tag : {"1.0", "2.0", "3.0", "4.0"})
    ok(publisher, {"sign", repo + ":" + tag, "--name", "acme", "--digest", kDigestA});

  // The log through a proxy that hands out one entry per page and then holds the third request.
  User consumer(log.url());
  FakeLog slow(log.url(), Misbehaviour::StallsEntries);
  const Env env = consumer.env;
  consumer.env["VELMO_SERVER"] = slow.url();
  auto run = consumer.start({"verify", repo + ":4.0", "--digest", kDigestA});
  consumer.env = env;
  for (int i = 0; i < 3000 && !slow.stalled(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(slow.stalled());
  ::kill(run->pid(), SIGKILL);
  EXPECT_EQ(run->wait().status, 128 + SIGKILL);

  const std::string folder = consumer.home() + "/mirror/" + log.keyID();
  struct stat st {};
  ASSERT_EQ(::stat((folder + "/staging.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open((folder + "/staging.db").c_str(), &h), SQLITE_OK);
  sqlite3_stmt* q = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(h, "SELECT COUNT(*) FROM entries", -1, &q, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int64(q, 0), 2);  // both pages it was given, each committed
  sqlite3_finalize(q);
  sqlite3_close(h);
  const Outcome shown = ok(consumer, {"log"});
  EXPECT_EQ(shown.err.find("mirror      " + grouped(log.treeSize()) + " entries"), std::string::npos) << shown.err;

  const Outcome r = consumer.velmo({"verify", repo + ":4.0", "--digest", kDigestA});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("mirror"), std::string::npos) << r.out;
  EXPECT_FALSE(exists(folder + "/staging.db"));
  const Outcome after = ok(consumer, {"log"});
  EXPECT_EQ(after.err.rfind("mirror      " + grouped(log.treeSize()) + " entries, ", 0), 0u) << after.err;
}

// A copy changed on disk is caught by the verify that reads the changed entry: set aside, read
// again from the log, and the run goes on to its verdict.
TEST(Mirror, AChangedCopyIsSetAsideAndReadAgain) {
  TempDir dir;
  LogServer log(dir.path());
  const std::string repo = "localhost:1/acme/damaged";
  User publisher(log.url());
  makeKey(publisher, "acme");
  ok(publisher, {"sign", repo + ":1.0", "--name", "acme", "--digest", kDigestA});
  User consumer(log.url());
  ok(consumer, {"verify", repo + ":1.0", "--digest", kDigestA});

  std::string db;
  DIR* d = ::opendir((consumer.home() + "/mirror").c_str());
  ASSERT_NE(d, nullptr);
  while (const dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') db = consumer.home() + "/mirror/" + e->d_name + "/log.db";
  ::closedir(d);
  std::string bytes = readFile(db);
  const size_t at = bytes.find("vnd.velmo.tag.v1");  // inside the tag statement's envelope
  ASSERT_NE(at, std::string::npos);
  bytes[at] = 'V';
  writeFile(db, bytes, 0600);

  const Outcome r = consumer.velmo({"verify", repo + ":1.0", "--digest", kDigestA});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const std::string line = "..  mirror     the log copy in " + db + " no longer matches its checkpoint at entry ";
  EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(", read again from the log\n"), std::string::npos) << r.out;
  EXPECT_EQ(lastLine(r).rfind("PASS", 0), 0u) << r.out;
  ok(consumer, {"verify", repo + ":1.0", "--digest", kDigestA});
}

// The one folder of a copy under a home.
std::string copyFolder(const User& u) {
  std::string dir;
  DIR* d = ::opendir((u.home() + "/mirror").c_str());
  if (!d) return "";
  while (const dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n[0] != '.' && n.find(".damaged-") == std::string::npos) dir = u.home() + "/mirror/" + n;
  }
  ::closedir(d);
  return dir;
}

// Runs one SQL text on a copy's database, as someone editing the file would.
void editCopy(const std::string& db, const std::string& sql) {
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  EXPECT_GT(sqlite3_changes(h), 0) << sql;
  sqlite3_close(h);
}

// Verify against log A; then the copy is lost (cut or deleted) and the home pointed at a fork F
// of A (another velmo-logd on a copy of A's database taken before this computer's last check,
// same key file, grown another way): F is refused, and so is a bundle of it; back on A the
// verification passes.
TEST(Mirror, AForkIsRefusedAfterTheCopyIsLost) {
  TempDir dirA, dirF;
  const std::vector<std::string> samePort = fixedListen();
  auto logA = std::make_unique<LogServer>(dirA.path(), samePort);
  const std::string url = logA->url();
  const std::string repo = "localhost:1/acme/forked";
  User publisher(url);
  makeKey(publisher, "acme");
  ok(publisher, {"sign", repo + ":1.0", "--name", "acme", "--digest", kDigestA});
  logA.reset();
  copyDatabase(dirA.path(), "log.db", "fork-copy.db");
  for (const std::string n : {"log.db", "log.key"}) {
    const std::string from = n == "log.db" ? dirA / "fork-copy.db" : dirA / n;
    writeFile(dirF / n, readFile(from), 0600);
  }
  logA = std::make_unique<LogServer>(dirA.path(), samePort);
  ok(publisher, {"sign", repo + ":1.0", "--name", "acme", "--digest", kDigestB});

  User consumer(url);
  ok(consumer, {"verify", repo + ":1.0", "--digest", kDigestB});

  LogServer logF(dirF.path());
  ASSERT_EQ(logF.keyID(), logA->keyID());
  User other(logF.url());
  copyKeys(publisher, other);
  for (int i = 0; logF.treeSize() <= logA->treeSize(); ++i)
    ok(other, {"sign", repo + ":1.0", "--name", "acme", "--digest", i % 2 ? kDigestA : kDigestC});
  const Outcome bundled = ok(other, {"bundle", repo + ":1.0"});
  writeFile(consumer.dir() + "/fork.velmo", bundled.out, 0600);

  struct Loss {
    const char* name;
    std::function<void(const std::string& folder)> lose;
  };
  const Loss losses[] = {
      {"database cut to 1,000 bytes", [](const std::string& f) { std::filesystem::resize_file(f + "/log.db", 1000); }},
      {"copy deleted", [](const std::string& f) { std::filesystem::remove_all(f); }},
  };
  for (const Loss& loss : losses) {
    SCOPED_TRACE(loss.name);
    const std::string folder = copyFolder(consumer);
    ASSERT_FALSE(folder.empty());
    loss.lose(folder);

    Outcome r = consumer.velmo({"verify", repo + ":1.0", "--digest", kDigestC, "--bundle", consumer.dir() + "/fork.velmo"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("FAIL the bundle's history contradicts what this computer checked: the bundle signs "),
              std::string::npos)
        << r.out;

    const Env home = consumer.env;
    consumer.env["VELMO_SERVER"] = logF.url();
    r = consumer.velmo({"verify", repo + ":1.0", "--digest", kDigestC});
    consumer.env = home;
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("FAIL the log's history no longer extends what this computer checked: the log signs " +
                         std::to_string(logF.treeSize()) + " entries"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(lastLine(r), "DENY  the log copy cannot be trusted");

    r = consumer.velmo({"verify", repo + ":1.0", "--digest", kDigestB});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(lastLine(r).rfind("PASS", 0), 0u) << r.out;
  }
}

// The copy's lookup rows are as trustworthy as its entries: a row changed, removed or added is
// found, the copy is set aside and read again, and the verdict is the one the log gives.
TEST(Mirror, ChangedLookupRowsAreFound) {
  TempDir dir;
  LogServer log(dir.path());
  const std::string repo = "localhost:1/acme/rows";
  User publisher(log.url());
  makeKey(publisher, "acme");
  ok(publisher, {"sign", repo + ":1.0", "--name", "acme", "--digest", kDigestA});
  const std::string kid = publisher.keyID("acme");
  ok(publisher, {"key", "revoke", kid, "--name", "acme", "--yes"});

  struct Case {
    const char* name;
    std::string sql;
    bool whole;  // a group's digest changed too: the copy's own check finds it before any lookup
  };
  const Case cases[] = {
      {"revoke row's key id changed", "UPDATE lookup SET a = 'k_x' || substr(a, 4) WHERE kind = 'revoke'", false},
      {"revoke row deleted", "DELETE FROM lookup WHERE kind = 'revoke'", false},
      {"revoke row deleted with its group's digest",
       "DELETE FROM lookup_sum WHERE a IN (SELECT a FROM lookup WHERE kind = 'revoke');"
       "DELETE FROM lookup WHERE kind = 'revoke'",
       true},
      {"tag row deleted", "DELETE FROM lookup WHERE kind = 'tag'", false},
      {"tag row added",
       "INSERT INTO lookup (a, kind, b, c, idx) SELECT a, kind, b, c, 0 FROM lookup WHERE kind = 'tag'", false},
  };
  User consumer(log.url());
  const Outcome first = consumer.velmo({"verify", repo + ":1.0", "--digest", kDigestA});
  ASSERT_NE(first.out.find("revoked at entry"), std::string::npos) << first.out;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = copyFolder(consumer);
    editCopy(folder + "/log.db", c.sql);
    if (c.whole) {  // `velmo log` shows no figures of a copy that fails its own check
      const Outcome shown = ok(consumer, {"log"});
      EXPECT_NE(shown.err.find("mirror      " + folder + " cannot be read: the log copy in " + folder +
                               "/log.db holds lookup rows that do not match their digest"),
                std::string::npos)
          << shown.err;
    }
    const Outcome r = consumer.velmo({"verify", repo + ":1.0", "--digest", kDigestA});
    EXPECT_NE(r.out.find("..  mirror     the log copy in " + folder +
                         "/log.db holds lookup rows that do not match their digest; moved to "),
              std::string::npos)
        << r.out;
    // The same report as before the change, after the line that says the copy was read again.
    EXPECT_NE(r.out.find("revoked at entry"), std::string::npos) << r.out;
    EXPECT_EQ(r.status, first.status) << r.out << r.err;
    EXPECT_EQ(lastLine(r), lastLine(first));
  }
}

// monitor reads the copy's entries as verify does: a changed entry is found, the copy set aside
// and read again, and the findings are those of the log.
TEST(Mirror, MonitorReadsOnlyCheckedEntries) {
  TempDir dir;
  LogServer log(dir.path());
  const std::string repo = "localhost:1/acme/watched";
  User me(log.url());
  makeKey(me, "acme");
  ok(me, {"sign", repo + ":1.0", "--name", "acme", "--digest", kDigestA});
  const Outcome first = ok(me, {"monitor", "--name", "acme", "--repo", "localhost:1/acme/*"});
  const std::string db = copyFolder(me) + "/log.db";
  std::string bytes = readFile(db);
  const size_t at = bytes.find("vnd.velmo.tag.v1");
  ASSERT_NE(at, std::string::npos);
  bytes[at] = 'V';
  writeFile(db, bytes, 0600);
  const Outcome again = me.velmo({"monitor", "--name", "acme", "--repo", "localhost:1/acme/*", "--since", "0"});
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(lastLine(again), lastLine(first));
  EXPECT_EQ(again.out.find("fork"), again.out.rfind("fork 0"));
  bool aside = false;
  for (const auto& e : std::filesystem::directory_iterator(me.home() + "/mirror"))
    aside = aside || e.path().filename().string().find(".damaged-") != std::string::npos;
  EXPECT_TRUE(aside);
}

// A PASS whose statement number cannot be saved says so and ends as a failed save ends.
TEST(Mirror, APassWhoseNumberCannotBeSaved) {
  TempDir dir;
  LogServer log(dir.path());
  const std::string repo = "localhost:1/acme/unsaved";
  User publisher(log.url());
  makeKey(publisher, "acme");
  ok(publisher, {"sign", repo + ":1.0", "--name", "acme", "--digest", kDigestA});
  ok(publisher, {"sign", repo + ":2.0", "--name", "acme", "--digest", kDigestA});
  User consumer(log.url());
  ok(consumer, {"verify", repo + ":1.0", "--digest", kDigestA});
  // The state file's lock cannot be opened: every save fails, also for root.
  const std::string lock = consumer.statePath() + ".lock";
  ::unlink(lock.c_str());
  ASSERT_EQ(::mkdir(lock.c_str(), 0700), 0);
  const Outcome r = consumer.velmo({"verify", repo + ":2.0", "--digest", kDigestA});
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_EQ(lastLine(r).rfind("PASS", 0), 0u) << r.out;
  EXPECT_EQ(r.err.rfind("velmo: the state file could not be saved, so this computer does not yet refuse statements of " +
                            repo + ":2.0 below #1: ",
                        0),
            0u)
      << r.err;
}

}  // namespace
}  // namespace e2e
