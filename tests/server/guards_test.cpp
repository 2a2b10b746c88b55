// What keeps an operator's mistake or an abusive client from harming the log: the server's own
// state file (a database put back from an older backup, or with its newest entries deleted, is
// refused rather than served as a shorter or forked log), the rates per address and per root, the
// disk floor, and a copy of a logged envelope answered with the entry that holds it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <httplib.h>
#include <libpq-fe.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "fixture.h"
#include "json/json.h"
#include "logd_process.h"
#include "server/log/statefile.h"
#include "server/store/pg_store.h"
#include "tlog/tlog.h"

namespace velmo::server::testing {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> Args(const TempDir& dir, std::vector<std::string> extra = {}) {
  std::vector<std::string> a{"--listen", "127.0.0.1:0", "--db", dir / "log.db", "--key", dir / "log.key", "--quiet"};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

// Starts the program over dir and logs digest statements first..first+n-1 under Bob's key
// (registering it first), then stops it cleanly.
void RunAndSubmit(const TempDir& dir, int first, int n) {
  Process p(Args(dir), dir / ("err-" + std::to_string(first)));
  const std::string addr = p.Address();
  ASSERT_FALSE(addr.empty()) << p.Err();
  {
    logclient::ApiClient api("http://" + addr, 20000);
    RegisterAll(api, Bob());
    for (int i = first; i < first + n; ++i) {
      auto a = api.submit(DigestEnv(Bob().signing[0], "r.example/state", DigestOf(i)), false);
      ASSERT_TRUE(a) << a.error().msg;
    }
  }
  p.Stop();
}

const char* kLogFiles[] = {"log.key", "log.db", "log.db-wal", "log.db.checkpoint", "log.key.state"};

void CopyFiles(const TempDir& from, const TempDir& to, std::vector<std::string> names) {
  for (const std::string& name : names) {
    fs::remove(to / name);
    if (fs::exists(from / name)) fs::copy_file(from / name, to / name);
  }
}

// The tree size in a state file, its signature checked under the log key served at url.
uint64_t StateSize(const std::string& path, const keys::PublicKey& logKey) {
  auto note = ParseStateFile(ReadAll(path));
  EXPECT_TRUE(note) << note.error().msg;
  if (!note) return 0;
  auto head = tlog::VerifyNote(*note, logKey);
  EXPECT_TRUE(head) << head.error().msg;
  return head ? head->size : 0;
}

keys::PublicKey LogKeyOf(const std::string& url) {
  logclient::ApiClient api(url, 20000);
  auto k = api.logKey();
  EXPECT_TRUE(k);
  auto pub = keys::ParsePublic("signing", k->KeyID, *keys::B64Dec(k->Ed25519), *keys::B64Dec(k->MLDSA65));
  EXPECT_TRUE(pub);
  return *pub;
}

// A log of 1 + 2 entries is backed up (database and its checkpoint record, stopped cleanly), then
// grows to 5. Each case puts some of the files back and starts the program.
TEST(LogdState, ARolledBackOrForkedDatabaseIsRefusedAtStart) {
  TempDir base;
  RunAndSubmit(base, 0, 2);
  // The first start made the state file beside the key, owner-only, at the log's size.
  ASSERT_TRUE(fs::exists(base / "log.key.state"));
  struct stat st {};
  ASSERT_EQ(stat((base / "log.key.state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  TempDir backup;
  CopyFiles(base, backup, {"log.db", "log.db-wal", "log.db.checkpoint", "log.key.state"});
  RunAndSubmit(base, 2, 2);

  // A fork: the backup served again with the state file moved away, and two other entries logged
  // at the numbers 3 and 4.
  TempDir fork;
  CopyFiles(base, fork, {"log.key"});
  CopyFiles(backup, fork, {"log.db", "log.db-wal", "log.db.checkpoint"});
  RunAndSubmit(fork, 100, 2);

  // A state file of another log (the in-process test log, with a key of its own).
  std::string otherState;
  {
    Server other;
    logclient::ApiClient api = other.client();
    RegisterAll(api, Bob());
    otherState = StateFileText(api.checkpoint()->Note);
  }

  struct Case {
    const char* name;
    std::function<void(const TempDir&)> change;
    std::vector<std::string> message;  // empty: starts
  } cases[] = {
      {"the database and its checkpoint record put back from the backup",
       [&](const TempDir& d) { CopyFiles(backup, d, {"log.db", "log.db-wal", "log.db.checkpoint"}); },
       {"2 acknowledged entries are missing: the state file ", "log.key.state shows a signed log of 5 entries, "
        "but the database holds 3 entries", "restore the database from a backup that holds them"}},
      {"the backup put back without its checkpoint record",
       [&](const TempDir& d) {
         CopyFiles(backup, d, {"log.db", "log.db-wal", "log.db.checkpoint"});
         fs::remove(d / "log.db.checkpoint");
       },
       {"2 acknowledged entries are missing", "shows a signed log of 5 entries"}},
      {"a forked database under the state file",
       [&](const TempDir& d) { CopyFiles(fork, d, {"log.db", "log.db-wal", "log.db.checkpoint"}); },
       {"the database's entries differ from the log in the state file ", "at size 5", "fork"}},
      {"the state file damaged",
       [](const TempDir& d) {
         std::string text = ReadAll(d / "log.key.state");
         text[text.size() / 2] ^= 1;
         std::ofstream(d / "log.key.state", std::ios::binary | std::ios::trunc) << text;
       },
       {"the state file ", "log.key.state is damaged: its note does not match its hash"}},
      {"a state file of another log",
       [&](const TempDir& d) { std::ofstream(d / "log.key.state", std::ios::binary | std::ios::trunc) << otherState; },
       {"log.key.state does not hold a checkpoint of this log"}},
      {"the state file without its key file",
       [](const TempDir& d) { fs::remove(d / "log.key"); },
       {"the state file ", "shows that a log was kept with the key file ", "move the state file away"}},
      {"no state file yet: made from the store's newest checkpoint", [](const TempDir& d) { fs::remove(d / "log.key.state"); },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    CopyFiles(base, dir, {std::begin(kLogFiles), std::end(kLogFiles)});
    c.change(dir);
    const bool hadKey = fs::exists(dir / "log.key");
    Process p(Args(dir), dir / "err");
    const std::string addr = p.Address();
    if (c.message.empty()) {
      ASSERT_FALSE(addr.empty()) << p.Err();
      EXPECT_EQ(StateSize(dir / "log.key.state", LogKeyOf("http://" + addr)), 5u);
      p.Stop();
      continue;
    }
    EXPECT_EQ(addr, "");
    EXPECT_EQ(p.Wait(), 1);
    const std::string err = p.Err();
    for (const std::string& m : c.message) EXPECT_NE(err.find(m), std::string::npos) << m << "\nin: " << err;
    EXPECT_EQ(fs::exists(dir / "log.key"), hadKey) << "no key is made for a refused start";
  }
}

// A PostgreSQL store whose newest entries are deleted (as restoring an older backup does) under
// a running server: it stops taking submissions and says why; started again, it is refused with
// the count of entries missing.
TEST(LogdState, APostgresStoreWithItsNewestEntriesDeleted) {
  TempDir dir;
  const std::string db = PgCluster::Shared().NewDatabase();
  const std::string state = dir / "log.state";
  Server::Config cfg;
  cfg.db = db;
  cfg.statePath = state;
  // The background check would find the deleted rows too, as damage, if it ran after the delete;
  // this case is about the write path's own check.
  cfg.scanSeconds = 0;
  auto s = std::make_unique<Server>(cfg);
  logclient::ApiClient api = s->client();
  RegisterAll(api, Bob());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(api.submit(DigestEnv(Bob().signing[0], "r.example/pg", DigestOf(i)), false));
  ASSERT_TRUE(s->seq().SyncState());
  EXPECT_EQ(StateSize(state, LogKey().Public()), 6u);
  EXPECT_EQ(s->seq().Refusal(), std::nullopt);

  PGconn* c = PQconnectdb(db.c_str());
  ASSERT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
  for (const char* sql : {"DELETE FROM statements WHERE idx >= 3", "DELETE FROM entries WHERE idx >= 3",
                          "DELETE FROM checkpoints WHERE tree_size > 3"}) {
    PGresult* r = PQexec(c, sql);
    EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << sql << ": " << PQresultErrorMessage(r);
    PQclear(r);
  }
  PQfinish(c);

  // The next write finds the store behind; from then on every submission is refused, and the
  // reason is there for readiness.
  for (int i = 10; i < 12; ++i) {
    auto r = api.submit(DigestEnv(Bob().signing[0], "r.example/pg", DigestOf(i)), false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().httpStatus, 503);
    EXPECT_EQ(r.error().apiCode, "unavailable");
    EXPECT_NE(r.error().msg.find("behind what this server has seen"), std::string::npos) << r.error().msg;
  }
  auto why = s->seq().Refusal();
  ASSERT_TRUE(why.has_value());
  EXPECT_EQ(*why, "the store holds 3 entries, fewer than the 6 entries this server has seen committed");
  EXPECT_EQ(StateSize(state, LogKey().Public()), 6u) << "the record never goes back";
  s.reset();

  auto store = OpenPostgres(db);
  ASSERT_TRUE(store) << store.error().msg;
  SequencerOptions so;
  so.statePath = state;
  so.scanSeconds = 0;
  auto seq = Sequencer::Open(**store, LogKey(), so);
  ASSERT_FALSE(seq);
  EXPECT_NE(seq.error().msg.find("3 acknowledged entries are missing: the state file " + state +
                                 " shows a signed log of 6 entries, but the database holds 3 entries"),
            std::string::npos)
      << seq.error().msg;
}

// --- Limits ---

// One raw POST of a submission, for the status, the Retry-After header and the error body.
struct Raw {
  int status = 0;
  std::string retryAfter, code, error;
};

Raw Post(const std::string& addr, const std::string& body, bool dryRun = false) {
  const size_t colon = addr.rfind(':');
  httplib::Client cl(addr.substr(0, colon), std::stoi(addr.substr(colon + 1)));
  auto r = cl.Post(dryRun ? "/api/v1/entries?dry_run=1" : "/api/v1/entries", body, "application/json");
  Raw out;
  if (!r) {
    ADD_FAILURE() << "no answer";
    return out;
  }
  out.status = r->status;
  out.retryAfter = r->get_header_value("Retry-After");
  if (r->status != 200) {
    auto v = json::Parse(r->body);
    if (v && v->isObject()) {
      if (const json::Value* m = v->find("code")) out.code = m->text;
      if (const json::Value* m = v->find("error")) out.error = m->text;
    }
  }
  return out;
}

// Small limits given by flags; each step is one submission and the answer it must get.
TEST(LogdLimits, RatesPerAddressAndRootAndTheDiskFloor) {
  TempDir base;
  RunAndSubmit(base, 0, 0);  // the key, and Bob registered
  const keys::Key& bob = Bob().signing[0];
  const keys::Key& alice = Alice().signing[0];
  const std::string aliceRegister = RegisterEnv(Alice().root, alice);
  const std::string logged = DigestEnv(bob, "r.example/limits", DigestOf(1));
  struct Step {
    std::string body;
    bool dryRun;
    int status;
    std::string code, words;
    int64_t retryAfter;  // the longest wait the answer may give (it shrinks as time passes); 0: none
  };
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    std::vector<Step> steps;
  } cases[] = {
      {"per address: the burst, then 429 with the wait, for any body and for trial runs",
       {"--address-rate", "0.001", "--address-burst", "3", "--root-rate", "0"},
       {{logged, false, 200, "", "", 0},
        {"not an envelope", false, 400, "bad_envelope", "", 0},
        {DigestEnv(bob, "r.example/limits", DigestOf(2)), true, 200, "", "", 0},
        {DigestEnv(bob, "r.example/limits", DigestOf(3)), false, 429, "rate_limited",
         "too many submissions from this address; try again in ", 1000},
        {"not an envelope", true, 429, "rate_limited", "", 1000}}},
      {"per root: its burst, then 429; other roots and copies of logged envelopes go on",
       {"--root-rate", "0.01", "--root-burst", "2", "--address-rate", "0"},
       {{logged, false, 200, "", "", 0},
        {DigestEnv(bob, "r.example/limits", DigestOf(2)), false, 200, "", "", 0},
        {DigestEnv(bob, "r.example/limits", DigestOf(3)), false, 429, "rate_limited",
         "too many submissions under root " + Bob().root.ID() + "; try again in ", 100},
        {logged, false, 200, "", "", 0},
        {DigestEnv(bob, "r.example/limits", DigestOf(4)), true, 200, "", "", 0},
        {aliceRegister, false, 200, "", "", 0},
        {DigestEnv(alice, "r.example/alice", DigestOf(1)), false, 200, "", "", 0}}},
      {"per root: a copy of a logged envelope gives back what it took",
       {"--root-rate", "0.01", "--root-burst", "2", "--address-rate", "0"},
       {{logged, false, 200, "", "", 0},
        {logged, false, 200, "", "", 0},
        {logged, false, 200, "", "", 0},
        {logged, false, 200, "", "", 0},
        {DigestEnv(bob, "r.example/limits", DigestOf(2)), false, 200, "", "", 0},
        {DigestEnv(bob, "r.example/limits", DigestOf(3)), false, 429, "rate_limited",
         "too many submissions under root " + Bob().root.ID() + "; try again in ", 100}}},
      {"the disk floor above the free space: 503 before anything is written",
       {"--min-free-disk", "1099511627776"},
       {{logged, false, 503, "unavailable", "below its floor of", 0},
        {logged, true, 503, "unavailable", "submissions are refused until space is freed", 0}}},
      {"limits off", {"--address-rate", "0", "--root-rate", "0", "--min-free-disk", "0"},
       {{logged, false, 200, "", "", 0},
        {DigestEnv(bob, "r.example/limits", DigestOf(2)), false, 200, "", "", 0},
        {DigestEnv(bob, "r.example/limits", DigestOf(3)), false, 200, "", "", 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    CopyFiles(base, dir, {std::begin(kLogFiles), std::end(kLogFiles)});
    Process p(Args(dir, c.flags), dir / "err");
    const std::string addr = p.Address();
    ASSERT_FALSE(addr.empty()) << p.Err();
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i + 1));
      Raw r = Post(addr, s.body, s.dryRun);
      EXPECT_EQ(r.status, s.status) << r.error;
      EXPECT_EQ(r.code, s.code);
      if (!s.words.empty()) {
        EXPECT_NE(r.error.find(s.words), std::string::npos) << r.error;
      }
      if (s.retryAfter == 0) {
        EXPECT_EQ(r.retryAfter, "");
      } else {
        const int64_t wait = std::atoll(r.retryAfter.c_str());
        EXPECT_LE(wait, s.retryAfter) << r.retryAfter;
        EXPECT_GT(wait, s.retryAfter - 60) << r.retryAfter;
        EXPECT_NE(r.error.find("try again in " + r.retryAfter + " s"), std::string::npos) << r.error;
      }
    }
    // Reads are never limited.
    logclient::ApiClient api("http://" + addr, 20000);
    EXPECT_TRUE(api.logKey());
    p.Stop();
  }
}

// --- The same envelope again ---

TEST(LogdCopies, ALoggedEnvelopeIsAnsweredWithItsEntry) {
  Server s;
  logclient::ApiClient api = s.client();
  RegisterAll(api, Alice());
  const keys::Key& k = Alice().signing[0];
  const std::string digest = DigestEnv(k, "r.example/copies", DigestOf(1));
  const TagSigned tag = TagEnv(k, "r.example/copies", "1.0", DigestOf(1), 1, "");
  for (const std::string* body : {&digest, &tag.envelope}) {
    auto first = api.submit(*body, false);
    ASSERT_TRUE(first) << first.error().msg;
    // Something else is logged in between, so that the checkpoint moves on.
    ASSERT_TRUE(api.submit(DigestEnv(k, "r.example/copies", DigestOf(100 + static_cast<int>(first->Index))), false));
    for (bool dryRun : {false, true}) {
      SCOPED_TRACE(dryRun ? "trial" : "real");
      auto again = api.submit(*body, dryRun);
      ASSERT_TRUE(again) << again.error().msg;
      EXPECT_EQ(again->Index, first->Index);
      EXPECT_EQ(again->Kind, first->Kind);
      EXPECT_EQ(again->Slot, first->Slot);
      EXPECT_EQ(again->Time, first->Time);
      EXPECT_EQ(again->Body, first->Body);
      EXPECT_EQ(again->KeyID, first->KeyID);
      EXPECT_EQ(again->RootID, first->RootID);
      EXPECT_EQ(again->DryRun, dryRun);
      // The checkpoint is the newest, which covers the entry.
      EXPECT_EQ(again->Checkpoint.TreeSize, first->Checkpoint.TreeSize + 1);
    }
  }
  // The same statement signed anew is another envelope: a digest statement is logged again, a tag
  // statement breaks its chain.
  auto resigned = api.submit(DigestEnv(k, "r.example/copies", DigestOf(1)), false);
  ASSERT_TRUE(resigned);
  auto size = api.checkpoint()->TreeSize;
  EXPECT_EQ(resigned->Index, size - 1);
  auto retag = api.submit(TagEnv(k, "r.example/copies", "1.0", DigestOf(1), 1, "").envelope, false);
  ASSERT_FALSE(retag);
  EXPECT_EQ(retag.error().apiCode, "chain");
  // A register or revoke statement sent again keeps its own refusal.
  auto reg = api.submit(RegisterEnv(Alice().root, k), false);
  ASSERT_FALSE(reg);
  EXPECT_EQ(reg.error().apiCode, "registered");
}

// Copies sent at the same time, before any of them is logged, end up as one entry.
TEST(LogdCopies, CopiesSentTogetherMakeOneEntry) {
  Server s;
  logclient::ApiClient api = s.client();
  RegisterAll(api, Alice());
  const std::string digest = DigestEnv(Alice().signing[0], "r.example/together", DigestOf(7));
  const uint64_t before = api.checkpoint()->TreeSize;
  constexpr int kCopies = 8;
  std::vector<Result<logd::Accepted>> answers(kCopies, Err("not answered"));
  std::vector<std::thread> senders;
  for (int i = 0; i < kCopies; ++i)
    senders.emplace_back([&, i] { answers[static_cast<size_t>(i)] = s.client().submit(digest, false); });
  for (auto& t : senders) t.join();
  for (const auto& a : answers) {
    ASSERT_TRUE(a) << a.error().msg;
    EXPECT_EQ(a->Index, before);
  }
  EXPECT_EQ(api.checkpoint()->TreeSize, before + 1);
}

}  // namespace
}  // namespace velmo::server::testing
