// What the log server does about storage that lost or changed what it had acknowledged: the
// checkpoint record beside the database, and the checks of stored entries against their leaves
// (the newest at start, all of them in the background).
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/encoding.h"
#include "crypto/sha256.h"
#include "fixture.h"
#include "server/log/errors.h"
#include "server/store/sqlite_store.h"
#include "tlog/tlog.h"

namespace velmo::server::testing {
namespace {

namespace fs = std::filesystem;

const std::string kRepo = "registry.example/team/app";

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

// The note the record beside the database holds, or the reason it cannot be read.
std::string Recorded(const std::string& db) {
  auto r = ReadCheckpointRecord(db);
  if (!r) return "error: " + r.error().msg;
  return r->value_or("none");
}

// Flips one byte of a file in place.
void FlipByte(const std::string& path, size_t at) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(static_cast<std::streamoff>(at));
  char ch = 0;
  f.get(ch);
  f.seekp(static_cast<std::streamoff>(at));
  f.put(static_cast<char>(ch ^ 0x01));
}

// Registers Alice's keys and logs n digest statements; gives the checkpoint after them.
logd::CheckpointView Fill(Server& s, int n, int first = 0) {
  auto api = s.client();
  RegisterAll(api, Alice());
  for (int i = first; i < first + n; ++i)
    EXPECT_TRUE(api.submit(DigestEnv(Alice().signing[0], kRepo, DigestOf(i)), false));
  auto cp = api.checkpoint();
  EXPECT_TRUE(cp) << cp.error().msg;
  return cp ? *cp : logd::CheckpointView{};
}

// The message of a refused start over the store in dir, or "" when the log opens.
std::string OpenError(const std::string& dir) {
  auto store = OpenSQLite(dir + "/log.db");
  if (!store) return store.error().msg;
  auto seq = Sequencer::Open(**store, LogKey(), {});
  return seq ? std::string() : seq.error().msg;
}

// Copies the database (closed, so without a journal) aside or back.
void CopyDB(const std::string& from, const std::string& to) {
  fs::remove(to + "-wal");
  fs::remove(to + "-shm");
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

// Changes the store behind the server's back, as damage or a careless hand would.
void Tamper(const std::string& db, const char* sql) {
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  char* msg = nullptr;
  EXPECT_EQ(sqlite3_exec(h, sql, nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "");
  sqlite3_free(msg);
  sqlite3_close(h);
}


TEST(LogdRecord, TheNewestCheckpointIsKeptBesideTheDatabase) {
  TempDir dir;
  const std::string record = CheckpointRecordPath(dir / "log.db");
  EXPECT_EQ(record, dir / "log.db.checkpoint");
  logd::CheckpointView cp;
  {
    Server s(Server::Config{dir.path()});
    EXPECT_FALSE(fs::exists(record)) << "an empty log has no checkpoint to record";
    cp = Fill(s, 2);
    EXPECT_EQ(Recorded(dir / "log.db"), cp.Note) << "the record is the checkpoint every answer carried";
  }
  struct stat st {};
  ASSERT_EQ(stat(record.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(record + ".tmp"));

  // An ordinary restart, then one with the record gone (a store from before records): both
  // serve, and the missing record is written again.
  EXPECT_EQ(OpenError(dir.path()), "");
  fs::remove(record);
  EXPECT_EQ(OpenError(dir.path()), "");
  EXPECT_EQ(Recorded(dir / "log.db"), cp.Note);
  Server s(Server::Config{dir.path()});
  auto api = s.client();
  auto next = api.submit(DigestEnv(Alice().signing[0], kRepo, DigestOf(50)), false);
  ASSERT_TRUE(next) << next.error().msg;
  EXPECT_EQ(next->Index, cp.TreeSize);
  EXPECT_EQ(Recorded(dir / "log.db"), next->Checkpoint.Note);
  for (int i = 0; i < 3; ++i) {  // records written in place, in turn
    auto more = api.submit(DigestEnv(Alice().signing[0], kRepo, DigestOf(60 + i)), false);
    ASSERT_TRUE(more) << more.error().msg;
    EXPECT_EQ(Recorded(dir / "log.db"), more->Checkpoint.Note);
  }
  EXPECT_EQ(fs::file_size(record), 2u * 32 * 1024);
}

// When the record cannot be written (here a directory stands where the temporary file of the
// first record goes), the group is committed but neither acknowledged nor shown in the
// checkpoint; once the record can be written, the next answer covers it.
TEST(LogdRecord, AnUnwritableRecordLeavesSubmissionsUnacknowledged) {
  Server s;
  const std::string record = CheckpointRecordPath(s.dir() + "/log.db");
  ASSERT_TRUE(fs::create_directory(record + ".tmp"));
  auto api = s.client();
  auto refused = api.submit(RegisterEnv(Alice().root, Alice().signing[0]), false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().httpStatus, 503);
  EXPECT_EQ(refused.error().msg, "the log cannot confirm submissions right now: its checkpoint record cannot be written");
  auto shown = api.checkpoint();
  ASSERT_FALSE(shown) << "an unrecorded checkpoint is never shown";
  EXPECT_EQ(shown.error().apiCode, "empty");
  EXPECT_EQ(Recorded(s.dir() + "/log.db"), "none");

  fs::remove(record + ".tmp");
  auto next = api.submit(RegisterEnv(Alice().root, Alice().signing[1]), false);
  ASSERT_TRUE(next) << next.error().msg;
  EXPECT_EQ(next->Index, 1u) << "the unacknowledged entry stays in the log";
  EXPECT_EQ(next->Checkpoint.TreeSize, 2u);
  EXPECT_EQ(Recorded(s.dir() + "/log.db"), next->Checkpoint.Note);
}

// A database that lost entries it acknowledged (a damaged or deleted journal looks the same as an
// older copy put back), or holds other entries, is refused, and so is a record that is not one.
TEST(LogdRecord, ADatabaseBehindItsRecordIsRefused) {
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> damage;
    std::vector<std::string> message;
  } cases[] = {
      {"an older copy of the database",
       [](const std::string& d) { CopyDB(d + "/old.db", d + "/log.db"); },
       {"3 acknowledged entries are missing", "shows a signed log of 7 entries, but the database holds 4 entries",
        "restore the database from a backup"}},
      {"a new database",
       [](const std::string& d) {
         fs::remove(d + "/log.db");
         fs::remove(d + "/log.db-wal");
       },
       {"7 acknowledged entries are missing", "holds 0 entries"}},
      {"another log of the same size",
       [](const std::string& d) { CopyDB(d + "/other.db", d + "/log.db"); },
       {"do not reach the root of the checkpoint record", "at size 7"}},
      {"both copies in the record spoilt",
       [](const std::string& d) {
         FlipByte(d + "/log.db.checkpoint", 3000);
         FlipByte(d + "/log.db.checkpoint", 32 * 1024 + 3000);
       },
       {"the checkpoint record", "is damaged: neither of its two copies is whole", "remove the record"}},
      {"an empty record file",
       [](const std::string& d) { WriteFile(d + "/log.db.checkpoint", ""); },
       {"is damaged: neither of its two copies is whole"}},
      {"a whole record of another log",
       [](const std::string& d) {
         std::string note = *ReadCheckpointRecord(d + "/log.db").value();
         note.replace(note.find("size 7"), 6, "size 9");
         auto store = OpenSQLite(d + "/log.db");
         ASSERT_TRUE(store);
         ASSERT_TRUE((*store)->KeepRecord(note));
       },
       {"the checkpoint record", "is damaged or belongs to another log", "remove the record"}},
      // A write torn by a crash spoils one copy; the other still holds the previous record.
      {"the first copy spoilt", [](const std::string& d) { FlipByte(d + "/log.db.checkpoint", 3000); }, {}},
      {"the second copy spoilt", [](const std::string& d) { FlipByte(d + "/log.db.checkpoint", 32 * 1024 + 3000); },
       {}},
  };
  // One history for every case: old.db holds 4 entries, log.db 7, other.db 7 others.
  TempDir base;
  {
    TempDir otherDir;
    {
      Server o(Server::Config{otherDir.path()});
      Fill(o, 5, 100);
    }
    CopyDB(otherDir / "log.db", base / "other.db");
  }
  {
    Server s(Server::Config{base.path()});
    Fill(s, 2);
  }
  CopyDB(base / "log.db", base / "old.db");
  {
    Server s(Server::Config{base.path()});
    EXPECT_EQ(Fill(s, 3, 10).TreeSize, 7u);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::copy(base.path(), dir.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    ASSERT_EQ(OpenError(dir.path()), "") << "before the damage";
    c.damage(dir.path());
    const std::string msg = OpenError(dir.path());
    if (c.message.empty()) {
      EXPECT_EQ(msg, "");
    }
    for (const std::string& m : c.message) EXPECT_NE(msg.find(m), std::string::npos) << msg;
  }
}

TEST(LogdBodies, ADamagedEntryIsFoundAtStart) {
  struct Case {
    const char* name;
    std::function<void(const std::string& db)> damage;
    const char* message;
  } cases[] = {
      {"a flipped bit in a body", [](const std::string& db) { FlipBodyBit(db, 3); },
       "entry 3 does not match its leaf hash"},
      {"another kind", [](const std::string& db) { Tamper(db, "UPDATE entries SET kind = 'tag' WHERE idx = 2"); },
       "entry 2 does not match its leaf hash"},
      {"a body swapped with another's",
       [](const std::string& db) {
         Tamper(db, "UPDATE entries SET body = (SELECT body FROM entries WHERE idx = 3) WHERE idx = 4");
       },
       "entry 4 does not match its leaf hash"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    {
      Server s(Server::Config{dir.path()});
      Fill(s, 3);
    }
    c.damage(dir / "log.db");
    EXPECT_NE(OpenError(dir.path()).find(c.message), std::string::npos) << OpenError(dir.path());
  }
}

// Damage behind a running server's back: the background check finds it, submissions are refused
// with 503 from then on, and the log is still served.
TEST(LogdBodies, TheBackgroundCheckStopsSubmissionsOnDamage) {
  Server s;
  const logd::CheckpointView cp = Fill(s, 3);
  ASSERT_TRUE(s.seq().Scan());
  EXPECT_FALSE(s.seq().Damage()) << "an intact store";

  FlipBodyBit(s.dir() + "/log.db", 1);
  ASSERT_TRUE(s.seq().Scan());
  auto damage = s.seq().Damage();
  ASSERT_TRUE(damage);
  ASSERT_TRUE(damage->index);
  EXPECT_EQ(*damage->index, 1u);
  EXPECT_EQ(damage->what, "entry 1 does not match its leaf hash");

  auto api = s.client();
  for (bool dryRun : {false, true}) {
    SCOPED_TRACE(dryRun ? "trial run" : "submission");
    auto refused = api.submit(DigestEnv(Alice().signing[0], kRepo, DigestOf(77)), dryRun);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().httpStatus, 503);
    EXPECT_EQ(refused.error().apiCode, "unavailable");
    EXPECT_NE(refused.error().msg.find("store is damaged (entry 1 does not match its leaf hash)"), std::string::npos)
        << refused.error().msg;
  }
  auto witness = s.seq().AppendWitness(kRepo, "1.0", DigestOf(1), 1767225600);
  ASSERT_FALSE(witness);
  EXPECT_EQ(witness.error().httpStatus, 503);

  auto now = api.checkpoint();
  ASSERT_TRUE(now) << now.error().msg;
  EXPECT_EQ(now->Note, cp.Note);
  auto entries = api.entries(cp.TreeSize);
  ASSERT_TRUE(entries) << entries.error().msg;
  EXPECT_EQ(entries->size(), cp.TreeSize);
}

// A store of more entries than the start checks, made without the sequencer: a damaged old entry
// passes the start, and the background check that begins at start finds it.
TEST(LogdBodies, OldEntriesAreCheckedInTheBackground) {
  TempDir dir;
  const uint64_t n = kStartCheck + 200;
  {
    auto store = OpenSQLite(dir / "log.db");
    ASSERT_TRUE(store) << store.error().msg;
    auto txn = (*store)->Write();
    ASSERT_TRUE(txn);
    std::vector<tlog::Hash> leaves;
    for (uint64_t i = 0; i < n; ++i) {
      tlog::Entry e{i, "digest", "body of entry " + std::to_string(i), i + 1, 1767225600};
      leaves.push_back(tlog::leafHash(i, e.Kind, e.Body));
      ASSERT_TRUE((*txn)->Append(e, leaves.back(), {}));
    }
    tlog::Checkpoint cp;
    cp.TreeSize = n;
    cp.Root = tlog::tree(leaves);
    cp.Time = 1767225600;
    cp.Slot = n;
    std::string text = NoteText(n, cp.Root, cp.Time);
    auto sigs = LogKey().Sign(text);
    ASSERT_TRUE(sigs);
    cp.Note = text + "\xE2\x80\x94 velmo.log " + keys::B64(sigs->ed) + "\n" + "\xE2\x80\x94 velmo.log " +
              keys::B64(sigs->ml) + "\n";
    cp.NoteHash = crypto::Sha256(cp.Note);
    ASSERT_TRUE((*txn)->AddCheckpoint(cp));
    ASSERT_TRUE((*txn)->SetMeta("log_key_id", LogKey().ID()));
    ASSERT_TRUE((*txn)->Commit());
  }
  ASSERT_EQ(OpenError(dir.path()), "");
  FlipBodyBit(dir / "log.db", n - kStartCheck);
  EXPECT_NE(OpenError(dir.path()).find("entry " + std::to_string(n - kStartCheck) + " does not match"),
            std::string::npos);
  FlipBodyBit(dir / "log.db", n - kStartCheck);  // back as it was
  FlipBodyBit(dir / "log.db", 17);

  auto store = OpenSQLite(dir / "log.db");
  ASSERT_TRUE(store);
  SequencerOptions so;
  so.scanSeconds = 3600;
  auto seq = Sequencer::Open(**store, LogKey(), so);
  ASSERT_TRUE(seq) << "entry 17 is older than the start checks: " << seq.error().msg;
  // The program, not a timer, decides; this only bounds a hang.
  for (int i = 0; i < 30000 && !(*seq)->Damage(); ++i) usleep(1000);
  auto damage = (*seq)->Damage();
  ASSERT_TRUE(damage) << "the background check did not find the damage";
  EXPECT_EQ(damage->index, std::optional<uint64_t>(17));
  auto refused = (*seq)->Submit(DigestEnv(Alice().signing[0], kRepo, DigestOf(1)), false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().httpStatus, 503);

  // A body changed together with its leaf hash, while the server runs: every entry matches its
  // leaf, but the leaves no longer reach the signed root.
  (*seq)->Stop();
  seq->reset();
  store->reset();
  FlipBodyBit(dir / "log.db", 17);
  store = OpenSQLite(dir / "log.db");
  ASSERT_TRUE(store);
  so.scanSeconds = 0;
  seq = Sequencer::Open(**store, LogKey(), so);
  ASSERT_TRUE(seq) << seq.error().msg;
  {
    const tlog::Hash leaf = tlog::leafHash(5, "digest", "changed");
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "log.db").c_str(), &h), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(h, "UPDATE entries SET body = 'changed', leaf = ?1 WHERE idx = 5", -1, &st, nullptr),
              SQLITE_OK);
    sqlite3_bind_blob(st, 1, leaf.data(), static_cast<int>(leaf.size()), SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
    sqlite3_close(h);
  }
  ASSERT_TRUE((*seq)->Scan());
  damage = (*seq)->Damage();
  ASSERT_TRUE(damage);
  EXPECT_FALSE(damage->index);
  EXPECT_EQ(damage->what, "the stored leaf hashes do not reach the root of the signed checkpoint of size " +
                              std::to_string(n));
}

// The server checks a statement's signatures with a key it has seen registered without reading
// the key again; whether the key is still registered, unrevoked and of its root is read from the
// store inside the write. A key row changed behind the server's back is judged as the store has it,
// for submissions and for trial runs.
TEST(LogdKeys, AKeySeenBeforeIsJudgedAsTheStoreHasItNow) {
  const keys::Key& k = Alice().signing[0];
  struct Case {
    const char* name;
    std::string sql;
    int status;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"revoked", "UPDATE keys SET revoked_idx = 1, revoked_slot = 2 WHERE key_id = '" + k.ID() + "'", 403, "revoked"},
      {"given another root", "UPDATE keys SET root_id = '" + Bob().root.ID() + "' WHERE key_id = '" + k.ID() + "'", 503,
       "unavailable"},
  };
  for (const Case& c : cases)
    for (bool dryRun : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (dryRun ? ", trial run" : ", submission"));
      Server s(Server::Config{"", 0, {}, "", {}, "", {}, 0});  // no background check: it would find the change
      const logd::CheckpointView before = Fill(s, 1);
      Tamper(s.dir() + "/log.db", c.sql.c_str());
      auto api = s.client();
      // The first answer comes from the check against the store; the second from reading the key,
      // which the first made the server forget.
      for (int attempt = 0; attempt < 2; ++attempt) {
        auto r = api.submit(DigestEnv(k, kRepo, DigestOf(50)), dryRun);
        ASSERT_FALSE(r) << "accepted";
        if (attempt == 0 || c.status == 403) {
          EXPECT_EQ(r.error().httpStatus, c.status) << r.error().msg;
          EXPECT_EQ(r.error().apiCode, c.code) << r.error().msg;
        } else {
          // Read afresh, the key is of Bob's root, which does not hold the repository.
          EXPECT_EQ(r.error().apiCode, "not_holder") << r.error().msg;
        }
      }
      auto now = api.checkpoint();
      ASSERT_TRUE(now) << now.error().msg;
      EXPECT_EQ(now->TreeSize, before.TreeSize);
    }
}

}  // namespace
}  // namespace velmo::server::testing
