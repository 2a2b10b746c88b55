// The built velmo-logd program: start-up rules, a clean stop, a crash in the middle of a stream
// of submissions, a crash followed by a lost or damaged journal, and damage found while serving.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "base/encoding.h"
#include "fixture.h"
#include "logd_process.h"
#include "server/store/sqlite_store.h"
#include "tlog/tlog.h"

namespace velmo::server::testing {
namespace {

std::vector<std::string> Args(const TempDir& dir) {
  return {"--listen", "127.0.0.1:0", "--db", dir / "log.db", "--key", dir / "log.key"};
}

TEST(LogdProgram, HelpTellsTheFlagsAndTheEnvironment) {
  TempDir dir;
  Process p({"--help"}, dir / "err");
  EXPECT_EQ(p.Wait(), 0);
  for (const char* word : {"--listen", "--db", "--key", "--refresh", "--threads", "--quiet", "VELMO_LOGD_PASSPHRASE",
                           "listening on"})
    EXPECT_NE(p.Out().find(word), std::string::npos) << word;
  Process bad({"--bogus"}, dir / "err2");
  EXPECT_EQ(bad.Wait(), 2);
  EXPECT_NE(bad.Err().find("unknown flag"), std::string::npos);
}

TEST(LogdProgram, RefusesToStartWithoutAPassphrase) {
  TempDir dir;
  Process p(Args(dir), dir / "err", "");
  EXPECT_EQ(p.Wait(), 2);
  EXPECT_NE(p.Err().find("VELMO_LOGD_PASSPHRASE"), std::string::npos) << p.Err();
  struct stat st {};
  EXPECT_NE(stat((dir / "log.key").c_str(), &st), 0) << "no key may be made without a passphrase";
}

TEST(LogdProgram, MakesItsKeyOnceAndStopsCleanly) {
  TempDir dir;
  std::string keyID;
  {
    Process p(Args(dir), dir / "err1");
    std::string addr = p.Address();
    ASSERT_FALSE(addr.empty()) << p.Err();
    {
      logclient::ApiClient api("http://" + addr, 20000);
      auto k = api.logKey();
      ASSERT_TRUE(k) << k.error().msg;
      keyID = k->KeyID;
      RegisterAll(api, Bob());
    }  // an idle kept-alive connection would hold the stop up for its keep-alive time
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0);
    const std::string err = p.Err();
    EXPECT_NE(err.find("made a new log key " + keyID), std::string::npos) << err;
    EXPECT_NE(err.find("stopped"), std::string::npos) << err;
    EXPECT_NE(err.find("POST /api/v1/entries 200"), std::string::npos) << err;  // the request log
    EXPECT_EQ(err.find(kPass), std::string::npos) << "the passphrase must never be logged";
  }
  {
    Process p(Args(dir), dir / "err2");
    std::string addr = p.Address();
    ASSERT_FALSE(addr.empty()) << p.Err();
    {
      logclient::ApiClient api("http://" + addr, 20000);
      auto k = api.logKey();
      ASSERT_TRUE(k);
      EXPECT_EQ(k->KeyID, keyID);
      auto cp = api.checkpoint();
      ASSERT_TRUE(cp);
      EXPECT_EQ(cp->TreeSize, 1u);
    }
    p.Signal(SIGINT);
    EXPECT_EQ(p.Wait(), 0);
  }
  // The same files with a wrong passphrase: the key cannot be read and nothing is served.
  Process wrong(Args(dir), dir / "err3", "wrong");
  EXPECT_EQ(wrong.Address(), "");
  EXPECT_EQ(wrong.Wait(), 1);
  EXPECT_NE(wrong.Err().find("wrong password or damaged key file"), std::string::npos) << wrong.Err();
}

namespace fs = std::filesystem;

// Starts the program over dir, registers Bob's key and logs n digest statements one after the
// other, each acknowledged; then stops it with sig (SIGTERM: cleanly; SIGKILL: a crash).
void RunAndSubmit(const TempDir& dir, const std::string& errName, int n, int first, int sig,
                  std::vector<std::string> extra = {}) {
  std::vector<std::string> args = Args(dir);
  args.insert(args.end(), extra.begin(), extra.end());
  Process p(args, dir / errName);
  std::string addr = p.Address();
  ASSERT_FALSE(addr.empty()) << p.Err();
  {
    logclient::ApiClient api("http://" + addr, 20000);
    RegisterAll(api, Bob());
    for (int i = first; i < first + n; ++i) {
      auto a = api.submit(DigestEnv(Bob().signing[0], "r.example/files", DigestOf(i)), false);
      ASSERT_TRUE(a) << a.error().msg;
    }
  }
  p.Signal(sig);
  EXPECT_EQ(p.Wait(), sig == SIGKILL ? -SIGKILL : 0) << p.Err();
}

// Copies the files of one log (key, database, journal, record) into another directory.
void CopyLog(const TempDir& from, const TempDir& to) {
  for (const char* name : {"log.key", "log.db", "log.db-wal", "log.db.checkpoint"})
    if (fs::exists(from / name)) fs::copy_file(from / name, to / name, fs::copy_options::overwrite_existing);
}

// With the key file present, the log's database must be there and hold the log: a deleted, emptied
// or wrongly named database would otherwise start a second log under the same key.
TEST(LogdProgram, AKeyWithoutItsLogIsRefused) {
  TempDir base;
  RunAndSubmit(base, "err", 1, 0, SIGTERM);
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> change;
    std::string db;  // the --db file, in the case's directory
    std::vector<std::string> message;
  } cases[] = {
      {"the database deleted", [](const TempDir& d) { fs::remove(d / "log.db"); }, "log.db",
       {"exists, but the database ", "log.db does not exist"}},
      {"the database emptied", [](const TempDir& d) { fs::resize_file(d / "log.db", 0); }, "log.db",
       {"exists, but the database ", "log.db is empty (0 bytes)"}},
      {"--db naming another file", [](const TempDir&) {}, "lgo.db",
       {"exists, but the database ", "lgo.db does not exist", "give the right --db"}},
      {"a database that holds no log",
       [](const TempDir& d) {
         fs::remove(d / "log.db");
         ASSERT_TRUE(OpenSQLite(d / "log.db"));
       },
       "log.db", {"exists, but the database ", "log.db holds no log"}},
      {"only the record left",
       [](const TempDir& d) {
         fs::remove(d / "log.db");
         fs::remove(d / "log.key");
       },
       "log.db", {"the checkpoint record ", "log.db.checkpoint shows that a log was kept in", "does not exist",
                  "move the record away"}},
      {"only the record left, beside a database without a log",
       [](const TempDir& d) {
         fs::remove(d / "log.db");
         fs::remove(d / "log.key");
         ASSERT_TRUE(OpenSQLite(d / "log.db"));
       },
       "log.db", {"the checkpoint record ", "log.db.checkpoint shows that a log was kept in", "holds no log"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    CopyLog(base, dir);
    c.change(dir);
    const bool hadDB = fs::exists(dir / c.db);
    const bool hadKey = fs::exists(dir / "log.key");
    Process p({"--listen", "127.0.0.1:0", "--db", dir / c.db, "--key", dir / "log.key"}, dir / "err");
    EXPECT_EQ(p.Wait(), 1);
    const std::string err = p.Err();
    for (const std::string& m : c.message) EXPECT_NE(err.find(m), std::string::npos) << err;
    if (hadKey) {
      EXPECT_NE(err.find("log.key exists"), std::string::npos) << err;
    }
    EXPECT_NE(err.find("restore the database"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << "one line: " << err;
    EXPECT_EQ(err.find("listening"), std::string::npos);
    EXPECT_EQ(fs::exists(dir / c.db), hadDB) << "nothing is made for a refused start";
    EXPECT_EQ(fs::exists(dir / "log.key"), hadKey);
  }
}

// kill -9, then the journal is lost or damaged (as after a crash of the machine on a disk that
// did not keep it): the database alone holds fewer entries than the log acknowledged, and the
// program refuses to start, saying how many are missing, instead of numbering new entries anew.
TEST(LogdProgram, AJournalThatLostAcknowledgedEntriesIsRefused) {
  TempDir base;
  RunAndSubmit(base, "err1", 2, 0, SIGTERM);  // 3 entries in the database file itself
  RunAndSubmit(base, "err2", 20, 100, SIGKILL);  // 20 more, all acknowledged, in the journal
  ASSERT_TRUE(fs::exists(base / "log.db-wal"));
  const uintmax_t walSize = fs::file_size(base / "log.db-wal");
  ASSERT_GT(walSize, 0u);
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> damage;
    int missing;  // 0: some, depending on where the damage falls
  } cases[] = {
      {"the journal deleted", [](const TempDir& d) { fs::remove(d / "log.db-wal"); }, 20},
      {"the journal cut in half", [&](const TempDir& d) { fs::resize_file(d / "log.db-wal", walSize / 2); }, 0},
      {"one bit flipped in the journal",
       [&](const TempDir& d) {
         std::fstream f(d / "log.db-wal", std::ios::in | std::ios::out | std::ios::binary);
         f.seekg(static_cast<std::streamoff>(walSize / 2));
         char ch = 0;
         f.get(ch);
         f.seekp(static_cast<std::streamoff>(walSize / 2));
         f.put(static_cast<char>(ch ^ 0x10));
       },
       0},
  };
  {
    // Untouched, the crashed log starts with all 23 entries.
    TempDir dir;
    CopyLog(base, dir);
    Process p(Args(dir), dir / "err");
    ASSERT_FALSE(p.Address().empty()) << p.Err();
    EXPECT_NE(p.Err().find("log of 23 entries"), std::string::npos) << p.Err();
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    CopyLog(base, dir);
    c.damage(dir);
    Process p(Args(dir), dir / "err");
    EXPECT_EQ(p.Wait(), 1);
    const std::string err = p.Err();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(err, m, std::regex("(\\d+) acknowledged entr(y is|ies are) missing"))) << err;
    const int missing = std::stoi(m[1]);
    if (c.missing) {
      EXPECT_EQ(missing, c.missing) << err;
    }
    EXPECT_GT(missing, 0);
    EXPECT_LE(missing, 20);
    EXPECT_NE(err.find("shows a signed log of 23 entries, but the database holds " + std::to_string(23 - missing)),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("listening"), std::string::npos);
  }
}

// Flips one bit of a stored body behind the running program's back.

TEST(LogdProgram, ThePeriodicCheckFindsDamageWhileServing) {
  TempDir dir;
  std::vector<std::string> args = Args(dir);
  args.insert(args.end(), {"--scan-interval", "1"});
  Process p(args, dir / "err");
  std::string addr = p.Address();
  ASSERT_FALSE(addr.empty()) << p.Err();
  {
    logclient::ApiClient api("http://" + addr, 20000);
    RegisterAll(api, Bob());
    const std::string body = DigestEnv(Bob().signing[0], "r.example/scan", DigestOf(1));
    ASSERT_TRUE(api.submit(body, false));
    FlipBodyBit(dir / "log.db", 0);
    // The program, not a timer, decides; this only bounds a hang.
    Result<logd::Accepted> trial = api.submit(body, true);
    for (int i = 0; i < 3000 && trial; ++i) {
      usleep(10000);
      trial = api.submit(DigestEnv(Bob().signing[0], "r.example/scan", DigestOf(2)), true);
    }
    ASSERT_FALSE(trial) << "the damage was never found";
    EXPECT_EQ(trial.error().httpStatus, 503);
    EXPECT_EQ(trial.error().apiCode, "unavailable");
    auto cp = api.checkpoint();
    ASSERT_TRUE(cp) << "the log is still served: " << cp.error().msg;
    EXPECT_EQ(cp->TreeSize, 2u);
  }
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_NE(p.Err().find("velmo-logd: the store is damaged: entry 0 does not match its leaf hash"), std::string::npos)
      << p.Err();
}

// The snapshot of a log as velmo checks it; fails the test when it does not check.
std::vector<logd::EntryView> CheckedEntries(logclient::ApiClient& api, logd::CheckpointView& cpOut) {
  auto key = api.logKey();
  EXPECT_TRUE(key);
  auto pub = keys::ParsePublic("signing", key->KeyID, *keys::B64Dec(key->Ed25519), *keys::B64Dec(key->MLDSA65));
  EXPECT_TRUE(pub);
  auto cp = api.checkpoint();
  EXPECT_TRUE(cp) << cp.error().msg;
  if (!cp || !pub) return {};
  cpOut = *cp;
  auto head = tlog::VerifyNote(cp->Note, *pub);
  EXPECT_TRUE(head) << head.error().msg;
  auto entries = api.entries(cp->TreeSize);
  EXPECT_TRUE(entries);
  std::vector<tlog::Entry> list;
  for (const auto& e : *entries) list.push_back({e.Index, e.Kind, e.Body, e.Slot, e.Time});
  tlog::Checkpoint c;
  c.TreeSize = cp->TreeSize;
  auto root = tlog::decodeHex(cp->Root);
  auto nh = tlog::decodeHex(cp->NoteHash);
  std::copy(root->begin(), root->end(), c.Root.begin());
  std::copy(nh->begin(), nh->end(), c.NoteHash.begin());
  c.Note = cp->Note;
  c.Time = cp->Unix;
  c.Slot = cp->Slot;
  auto log = tlog::Restore(list, {c});
  EXPECT_TRUE(log) << log.error().msg;
  return *entries;
}

// kill -9 while several clients submit: after a restart the whole log replays against its signed
// checkpoint, every acknowledged entry is in it, and nothing else is (no half-written entry, no
// entry beyond the checkpoint). With many clients the groups follow each other closely, so that the
// kill falls while one group's record is synced and the next group is committed beside it: an
// answer sent before its record was durable would name an entry or a checkpoint the restarted
// log does not have.
TEST(LogdProgram, CrashInTheMiddleOfAStreamLosesNothingAcknowledged) {
  struct Case {
    const char* name;
    int clients, each, killAfter;
  } cases[] = {
      {"4 clients", 4, 10, 12},
      {"16 clients, groups in flight", 16, 12, 120},  // within the default per-root burst
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir dir;
    const keys::Key& k = Alice().signing[0];
    std::vector<std::vector<std::string>> work(tc.clients);
    std::set<std::string> submitted;
    for (int c = 0; c < tc.clients; ++c)
      for (int i = 0; i < tc.each; ++i) {
        work[c].push_back(
            TagEnv(k, "r.example/crash", "c" + std::to_string(c) + "-" + std::to_string(i), DigestOf(i), 1, "")
                .envelope);
        submitted.insert(work[c].back());
      }

    std::mutex mu;
    std::condition_variable cv;
    std::map<uint64_t, std::string> acked;  // index -> body
    uint64_t answeredSize = 0;              // the largest checkpoint an answer named
    {
      Process p(Args(dir), dir / "err1");
      std::string addr = p.Address();
      ASSERT_FALSE(addr.empty()) << p.Err();
      const std::string url = "http://" + addr;
      logclient::ApiClient api(url, 20000);
      const std::string reg = RegisterEnv(Alice().root, k);
      ASSERT_TRUE(api.submit(reg, false));
      submitted.insert(reg);

      std::vector<std::thread> clients;
      for (int c = 0; c < tc.clients; ++c)
        clients.emplace_back([&, c] {
          logclient::ApiClient mine(url, 20000);
          for (const std::string& body : work[c]) {
            auto a = mine.submit(body, false);
            if (!a) return;  // the server is gone
            std::lock_guard<std::mutex> lock(mu);
            acked[a->Index] = a->Body;
            answeredSize = std::max(answeredSize, a->Checkpoint.TreeSize);
            cv.notify_all();
          }
        });
      {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return acked.size() >= static_cast<size_t>(tc.killAfter); });
      }
      p.Signal(SIGKILL);
      EXPECT_EQ(p.Wait(), -SIGKILL);
      for (auto& t : clients) t.join();
    }
    ASSERT_GE(acked.size(), static_cast<size_t>(tc.killAfter));

    Process p(Args(dir), dir / "err2");
    std::string addr = p.Address();
    ASSERT_FALSE(addr.empty()) << p.Err();
    logclient::ApiClient api("http://" + addr, 20000);
    logd::CheckpointView cp;
    std::vector<logd::EntryView> entries = CheckedEntries(api, cp);
    ASSERT_EQ(entries.size(), cp.TreeSize);
    EXPECT_GE(cp.TreeSize, answeredSize) << "an answer named a checkpoint the log lost";
    auto beyond = api.get("/api/v1/entries?start=" + std::to_string(cp.TreeSize));
    ASSERT_TRUE(beyond);
    EXPECT_TRUE(beyond->find("entries")->items.empty()) << "entries beyond the signed checkpoint";
    for (const auto& [index, body] : acked) {
      ASSERT_LT(index, entries.size());
      EXPECT_EQ(entries[index].Body, body) << "acknowledged entry " << index;
    }
    for (const auto& e : entries)
      EXPECT_EQ(submitted.count(e.Body), 1u) << "entry " << e.Index << " was never submitted";
    // The log takes submissions again, numbered after what survived.
    auto next = api.submit(DigestEnv(k, "r.example/crash", DigestOf(1)), false);
    ASSERT_TRUE(next) << next.error().msg;
    EXPECT_EQ(next->Index, cp.TreeSize);
  }
}


// Two servers on one PostgreSQL database under a stream of submissions to both; one is killed:
// the other keeps accepting, and every submission either acknowledged is in the one log. Then the
// database is stopped and started under the same stream: the survivor answers 503 meanwhile,
// accepts again within seconds, and still nothing acknowledged is missing.
TEST(LogdProgram, KillingOneOfTwoServersOnPostgresLosesNothingAcknowledged) {
  TempDir dir;
  PgCluster cluster;  // its own, since it is stopped and started
  const std::string db = cluster.NewDatabase();
  const std::vector<std::string> args{"--listen", "127.0.0.1:0", "--db", db, "--key", dir / "log.key", "--quiet"};
  Process a(args, dir / "errA");
  const std::string addrA = a.Address();
  ASSERT_FALSE(addrA.empty()) << a.Err();
  Process b(args, dir / "errB");  // the same key file, made by the first
  const std::string addrB = b.Address();
  ASSERT_FALSE(addrB.empty()) << b.Err();
  const std::string urlA = "http://" + addrA, urlB = "http://" + addrB;
  const keys::Key& k = Alice().signing[0];
  {
    logclient::ApiClient api(urlA, 20000);
    ASSERT_TRUE(api.submit(RegisterEnv(Alice().root, k), false));
  }
  constexpr int kClients = 4, kKillAfter = 16;
  std::mutex mu;
  std::condition_variable cv;
  std::map<uint64_t, std::string> acked;
  std::atomic<bool> stop{false}, databaseAway{false};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&, c] {
      logclient::ApiClient mine(c % 2 ? urlB : urlA, 20000);
      for (int i = 0; !stop; ++i) {
        auto r = mine.submit(DigestEnv(k, "r.example/kill", DigestOf(c * 100000 + i)), false);
        if (!r) {
          if (c % 2 == 0) return;  // the killed server
          const Error* e = FindApi(r.error());
          if (databaseAway && e && e->httpStatus == 503 && e->apiCode == "unavailable") {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
          }
          ADD_FAILURE() << "the surviving server refused: " << r.error().msg;
          return;
        }
        std::lock_guard<std::mutex> lock(mu);
        acked[r->Index] = r->Body;
        cv.notify_all();
      }
    });
  auto acceptedMore = [&](size_t more) {
    std::unique_lock<std::mutex> lock(mu);
    const size_t from = acked.size();
    return cv.wait_for(lock, std::chrono::seconds(15), [&] { return acked.size() >= from + more; });
  };
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return acked.size() >= kKillAfter; });
  }
  a.Signal(SIGKILL);
  EXPECT_EQ(a.Wait(), -SIGKILL);
  EXPECT_TRUE(acceptedMore(10)) << "the survivor stopped accepting after the other was killed";

  // The database goes away and comes back under the stream.
  databaseAway = true;
  cluster.Pause();
  cluster.Resume();
  EXPECT_TRUE(acceptedMore(10)) << "the survivor does not accept again after the database came back";
  stop = true;
  for (auto& t : clients) t.join();

  logclient::ApiClient api(urlB, 20000);
  logd::CheckpointView cp;
  std::vector<logd::EntryView> entries = CheckedEntries(api, cp);
  ASSERT_EQ(entries.size(), cp.TreeSize);
  for (const auto& [index, body] : acked) {
    ASSERT_LT(index, entries.size());
    EXPECT_EQ(entries[index].Body, body) << "acknowledged entry " << index;
  }
}

// An SQLite log copied into PostgreSQL serves on as the same log; the copy goes only into an empty
// database, and a password is never taken from the command line nor shown.
TEST(LogdProgram, CopyFromSQLiteIntoPostgres) {
  TempDir dir;
  const keys::Key& k = Alice().signing[0];
  std::string sqliteRoot;
  uint64_t size = 0;
  {
    Server s(Server::Config{dir.path()});
    logclient::ApiClient api = s.client();
    RegisterAll(api, Alice());
    std::string prev;
    for (int i = 1; i <= 3; ++i) {
      TagSigned t = TagEnv(k, "r.example/moved", "v1", DigestOf(i), i, prev);
      ASSERT_TRUE(api.submit(t.envelope, false));
      prev = t.hash;
    }
    auto cp = api.checkpoint();
    ASSERT_TRUE(cp);
    sqliteRoot = cp->Root;
    size = cp->TreeSize;
  }
  const std::string db = PgCluster::Shared().NewDatabase();
  {
    Process p({"--copy-from", dir / "log.db", "--db", db}, dir / "copy1");
    EXPECT_EQ(p.Wait(), 0) << p.Err();
    EXPECT_NE(p.Err().find("the copy replays to the newest checkpoint, size " + std::to_string(size)),
              std::string::npos)
        << p.Err();
  }
  {
    Server s(Server::Config{"", 0, {}, db});
    logclient::ApiClient api = s.client();
    auto cp = api.checkpoint();
    ASSERT_TRUE(cp) << cp.error().msg;
    EXPECT_EQ(cp->Root, sqliteRoot);
    // The chain continues where it stood, and lookups find what was copied.
    auto chain = api.submit(TagEnv(k, "r.example/moved", "v1", DigestOf(9), 2, "").envelope, false);
    ASSERT_FALSE(chain);
    auto next = api.submit(DigestEnv(k, "r.example/moved", DigestOf(4)), false);
    ASSERT_TRUE(next) << next.error().msg;
    EXPECT_EQ(next->Index, size);
  }
  {
    Process p({"--copy-from", dir / "log.db", "--db", db}, dir / "copy2");
    EXPECT_EQ(p.Wait(), 1);
    EXPECT_NE(p.Err().find("is not empty"), std::string::npos) << p.Err();
  }
  for (const char* url : {"postgresql://velmo:s3cr3t-pw@/velmo?host=/nonexistent",
                                 "postgres:///velmo?host=/nonexistent&password=s3cr3t-pw"}) {
    Process p({"--listen", "127.0.0.1:0", "--db", url, "--key", dir / "other.key"}, dir / "pw");
    EXPECT_EQ(p.Wait(), 1);
    EXPECT_EQ(p.Err().find("s3cr3t-pw"), std::string::npos) << p.Err();
    EXPECT_NE(p.Err().find("PGPASSWORD"), std::string::npos) << p.Err();
  }
}

}  // namespace
}  // namespace velmo::server::testing
