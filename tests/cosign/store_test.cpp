/*
 * Exercises the cosigner's memory on a real SQLite file: which checkpoints it records and cosigns,
 * which it refuses and with what code, and what it still knows after a reopen, a damaged record, a
 * kill or a race. The rule behind nearly all of it is that one log never gets two roots cosigned
 * for one size. A test opens a Cosigner, calls Watch for each log key, and then sends checkpoints
 * through AddCheckpoint with the size it believes is held; Logs and Conflicts show what was
 * stored.
 */
#include "cosign/store.h"

#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/encoding.h"
#include "fixture.h"

namespace velmo::cosign {
namespace {

using testing::FixedKey;
using testing::SignNote;
using testing::TempDir;
using testing::TestLog;

// Member order matters: path is built from dir. A Cosigner local to a test body is closed before
// the fixture goes, so the folder is removed only after the database is shut.
struct Store : ::testing::Test {
  TempDir dir;
  std::string path = dir.path() + "/state/cosigner.db";
  TestLog log;
  keys::Key cosignerKey = FixedKey(21, "velmo-cosigner");
  int64_t now = 1700000500;

  // Opens the store at path and watches the fixture's log, since a log that is not watched is
  // answered with unknown_log. Gives null if opening fails, whereas a failed Watch is only
  // recorded as a test failure.
  std::unique_ptr<Cosigner> Open(CosignerOptions opts = {}) {
    // Reads the field at every call, so a test moves the cosigner's time by changing now. The
    // lambda holds this, so the Cosigner must not outlive the fixture.
    if (!opts.clock) opts.clock = [this] { return now; };
    auto c = Cosigner::Open(path, cosignerKey, std::move(opts));
    EXPECT_TRUE(c) << (c ? "" : c.error().msg);
    if (!c) return nullptr;
    auto w = (*c)->Watch(log.key.Public());
    EXPECT_TRUE(w) << (w ? "" : w.error().msg);
    return std::move(*c);
  }
  const std::string& ForkNote(uint64_t size, uint8_t salt) const { return log.ForkNote(size, salt); }
};

// Each step of a log's life as a cosigner sees it, in order, with what the cosigner answers.
TEST_F(Store, AddCheckpointSteps) {
  auto c = Open();
  const keys::Key stranger = FixedKey(2, "velmo-log");
  // Changes the size after signing, so the text no longer matches its signatures. The 6 is the
  // length of "size 9".
  std::string edited = log.Note(9);
  edited.replace(edited.find("size 9"), 6, "size 8");
  tlog::ConsistencyProof badProof = log.Proof(5, 9);
  badProof[0][3] ^= 1;
  // Repeats what ForkNote(5, 2) does to the root, so that the conflict message can be spelled out
  // below.
  tlog::Hash forkRoot5 = log.Root(5);
  forkRoot5[0] ^= 2;
  // The steps share one cosigner, so each starts from the heldAfter of the one before, and adding
  // or moving a step can change the answers that follow. A fork is named a conflict only at the
  // size held; a fork that grows fails on its proof instead.
  struct Step {
    std::string name;
    std::string logID;
    uint64_t oldSize;
    tlog::ConsistencyProof proof;
    std::string note;
    std::string code;  // empty: cosigned
    std::string msg;
    uint64_t heldAfter;
  } steps[] = {
      {"unknown log", stranger.ID(), 0, {}, log.Note(5), "unknown_log", "unknown log " + stranger.ID(), 0},
      {"first checkpoint, with a proof", log.key.ID(), 0, log.Proof(3, 5), log.Note(5), "bad_proof",
       "consistency: the proof has 4 hashes, want 0", 0},
      {"first checkpoint", log.key.ID(), 0, {}, log.Note(5), "", "", 5},
      {"the same again", log.key.ID(), 5, {}, log.Note(5), "", "", 5},
      {"old size not held", log.key.ID(), 0, log.Proof(0, 9), log.Note(9), "old_size", "old size 0 is not the size held, 5", 5},
      {"old size above held", log.key.ID(), 7, log.Proof(7, 9), log.Note(9), "old_size", "old size 7 is not the size held, 5", 5},
      {"a changed proof", log.key.ID(), 5, badProof, log.Note(9), "bad_proof",
       "consistency: the proof does not lead to the old root", 5},
      {"a proof from another size", log.key.ID(), 5, log.Proof(4, 9), log.Note(9), "bad_proof",
       "consistency: the proof has 2 hashes, want 5", 5},
      {"a fork that grows", log.key.ID(), 5, log.Proof(5, 9), ForkNote(9, 1), "bad_proof",
       "consistency: the proof does not lead to the new root", 5},
      {"a smaller size", log.key.ID(), 5, {}, log.Note(3), "smaller_size", "checkpoint size 3 is smaller than the size 5 held", 5},
      {"another key's note", log.key.ID(), 5, log.Proof(5, 9), SignNote(stranger, 9, log.Root(9)), "bad_signature",
       "checkpoint: ed25519", 5},
      {"an edited note", log.key.ID(), 5, log.Proof(5, 8), edited, "bad_signature", "checkpoint: ed25519", 5},
      {"not a note", log.key.ID(), 5, {}, "size 9\n", "bad_signature", "checkpoint: checkpoint has no signature", 5},
      {"a second root for size 5", log.key.ID(), 5, {}, ForkNote(5, 2), "conflict",
       "checkpoint size 5 has root " + HexEncode(forkRoot5) + "; the root held for that size is " +
           HexEncode(log.Root(5)),
       5},
      {"grows", log.key.ID(), 5, log.Proof(5, 9), log.Note(9), "", "", 9},
      {"grows to a power of two", log.key.ID(), 9, log.Proof(9, 16), log.Note(16), "", "", 16},
      {"grows by one", log.key.ID(), 16, log.Proof(16, 17), log.Note(17), "", "", 17},
  };
  for (const Step& s : steps) {
    auto r = c->AddCheckpoint(s.logID, s.oldSize, s.proof, s.note);
    if (s.code.empty()) {
      ASSERT_TRUE(r) << s.name << ": " << r.error().msg;
      EXPECT_EQ(r->KeyID, cosignerKey.ID()) << s.name;
      EXPECT_EQ(r->Time, now) << s.name;
      // Checks the answer against the text of the very note that was sent, not just that some
      // cosignature came back.
      auto ok = VerifyCosignature(*r, cosignerKey.Public(), log.key.ID(), CheckpointText(s.note).value());
      EXPECT_TRUE(ok) << s.name;
    } else {
      ASSERT_FALSE(r) << s.name;
      EXPECT_EQ(r.error().apiCode, s.code) << s.name;
      EXPECT_EQ(r.error().msg, s.msg) << s.name;
    }
    // Looked up after refusals as well, because a refused checkpoint must leave the held size
    // alone. A watched log with nothing recorded is listed with size 0.
    const std::vector<Held> held = c->Logs().value();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].Size, s.heldAfter) << s.name;
    // A new time for each step means that "the same again" must be signed afresh: an earlier
    // cosignature handed out again would carry the old time.
    ++now;
  }
  // The held size travels with the old_size refusal, so that a log can retry from it.
  auto r = c->AddCheckpoint(log.key.ID(), 3, {}, log.Note(20));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().apiHasIndex);
  EXPECT_EQ(r.error().apiIndex, 17);

  // The conflict was kept with both notes.
  const std::vector<Conflict> conflicts = c->Conflicts().value();
  // Only the second root for size 5 is kept; the growing fork, refused for its proof, leaves no
  // entry.
  ASSERT_EQ(conflicts.size(), 1u);
  EXPECT_EQ(conflicts[0].Size, 5u);
  EXPECT_EQ(conflicts[0].HeldNote, log.Note(5));
  EXPECT_EQ(conflicts[0].OtherNote, ForkNote(5, 2));
}

TEST_F(Store, MemorySurvivesReopening) {
  {
    // The inner block closes this cosigner before the next one opens, so everything checked
    // afterwards has to come from the file.
    auto c = Open();
    ASSERT_TRUE(c->AddCheckpoint(log.key.ID(), 0, {}, log.Note(7)));
    ASSERT_TRUE(c->AddCheckpoint(log.key.ID(), 7, log.Proof(7, 12), log.Note(12)));
  }
  auto c = Open();
  const std::vector<Held> held = c->Logs().value();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].Size, 12u);
  EXPECT_EQ(held[0].Root, log.Root(12));
  EXPECT_EQ(held[0].Note, log.Note(12));
  EXPECT_EQ(c->AddCheckpoint(log.key.ID(), 12, {}, ForkNote(12, 4)).error().apiCode, kConflict);
  // Both things are wrong here, the old size 0 and the checkpoint size 3 below the 12 held; the
  // smaller size is what gets reported.
  EXPECT_EQ(c->AddCheckpoint(log.key.ID(), 0, {}, log.Note(3)).error().apiCode, kSmallerSize);
  EXPECT_TRUE(c->AddCheckpoint(log.key.ID(), 12, log.Proof(12, 13), log.Note(13)));
  // Files of the memory are the owner's alone.
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() + "/state").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // SQLite keeps this file only in WAL mode, so its absence is no failure. If it is there, group
  // and others must have no access, since it can hold the same records as the database.
  if (::stat((path + "-wal").c_str(), &st) == 0) {
    EXPECT_EQ(st.st_mode & 0077, 0u);
  }
}

TEST_F(Store, SeveralLogsAreKeptApart) {
  TestLog other;
  // Same name and same leaves as the fixture's log, so both have equal roots and only the key
  // tells them apart. The key is replaced before the first Note call, because notes are cached
  // once signed.
  other.key = FixedKey(3, "velmo-log");
  auto c = Open();
  ASSERT_TRUE(c->Watch(other.key.Public()));
  ASSERT_TRUE(c->AddCheckpoint(log.key.ID(), 0, {}, log.Note(10)));
  // The other log's note, sent as this log's, is refused; under its own id it starts from 0.
  EXPECT_EQ(c->AddCheckpoint(log.key.ID(), 10, {}, other.Note(10)).error().apiCode, kBadSignature);
  EXPECT_TRUE(c->AddCheckpoint(other.key.ID(), 0, {}, other.Note(4)));
  const std::vector<Held> held = c->Logs().value();
  ASSERT_EQ(held.size(), 2u);
  // Picks the expected size by key id, so the order in which Logs lists them does not matter.
  for (const Held& h : held) EXPECT_EQ(h.Size, h.LogKeyID == log.key.ID() ? 10u : 4u);
}

// A record changed behind the cosigner's back (a damaged file, a hand edit) is not trusted.
TEST_F(Store, DamagedRecordIsRefused) {
  {
    auto c = Open();
    ASSERT_TRUE(c->AddCheckpoint(log.key.ID(), 0, {}, log.Note(6)));
  }
  // The last case moves size and note to 7 together, so the two agree and only the log's signature
  // gives the edit away. The others leave the note and the columns at odds, or the note empty.
  struct Case {
    std::string name, sql, want;
  } cases[] = {
      {"root changed", "UPDATE logs SET root = zeroblob(32)", "its note says another size or root"},
      {"size lowered", "UPDATE logs SET size = 2", "its note says another size or root"},
      {"note of another size", "UPDATE logs SET note = '" + log.Note(2) + "'", "its note says another size or root"},
      {"note removed", "UPDATE logs SET note = ''", "size 6 without a note"},
      {"note edited", "UPDATE logs SET note = replace(note, 'size 6', 'size 7'), size = 7", "ed25519"},
  };
  for (const Case& tc : cases) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // Outside a transaction, SAVEPOINT starts one and releasing it commits. The change must be
    // committed before the cosigner opens the file through its own connection, or it would still
    // see the good record.
    ASSERT_EQ(sqlite3_exec(db, "SAVEPOINT s", nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, tc.sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << tc.name;
    ASSERT_EQ(sqlite3_exec(db, "RELEASE s", nullptr, nullptr, nullptr), SQLITE_OK);
    // Called directly because the fixture's Open expects Watch to succeed. Opening works even with
    // a damaged record; the refusal comes from Watch, which reads the record of that log.
    auto c = Cosigner::Open(path, cosignerKey).value();
    auto w = c->Watch(log.key.Public());
    ASSERT_FALSE(w) << tc.name;
    EXPECT_EQ(w.error().msg, "the record of log " + log.key.ID() + " is damaged: " + tc.want) << tc.name;
    // Put the good record back for the next case.
    const std::string restore = "UPDATE logs SET size = 6, root = x'" + HexEncode(log.Root(6)) + "', note = '" +
                                log.Note(6) + "'";
    ASSERT_EQ(sqlite3_exec(db, restore.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
}

TEST_F(Store, ConflictsAreKeptOnceAndWithinALimit) {
  CosignerOptions opts;
  opts.maxConflictsPerLog = 2;
  auto c = Open(std::move(opts));
  ASSERT_TRUE(c->AddCheckpoint(log.key.ID(), 0, {}, log.Note(8)));
  // Each of the five is refused as a conflict, but only salts 1 and 2 are stored: the second 1 is
  // a repeat, and 3 and 4 come after the limit of 2 is reached. ForkNote caches its notes, so the
  // repeat has the same bytes although signing is randomised.
  for (uint8_t salt : {1, 1, 2, 3, 4}) EXPECT_EQ(c->AddCheckpoint(log.key.ID(), 8, {}, ForkNote(8, salt)).error().apiCode, kConflict);
  const std::vector<Conflict> kept = c->Conflicts().value();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].OtherNote, ForkNote(8, 1));
  EXPECT_EQ(kept[1].OtherNote, ForkNote(8, 2));
  // The held checkpoint is untouched and still cosigned.
  EXPECT_TRUE(c->AddCheckpoint(log.key.ID(), 8, {}, log.Note(8)));
}

// A cosigner killed with SIGKILL after recording a checkpoint and before answering: on restart
// it holds that checkpoint, cosigns it again when asked, and refuses any other root for its size.
TEST_F(Store, KilledBetweenRecordingAndAnsweringNeverCosignsTwoRoots) {
  {
    auto c = Open();
    ASSERT_TRUE(c->AddCheckpoint(log.key.ID(), 0, {}, log.Note(5)));
  }
  // The first cosigner is already closed here, as an SQLite connection must not be carried across
  // a fork. Parent and child each open their own.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    CosignerOptions opts;
    // SIGKILL cannot be caught and runs no destructors, so whatever survives is what had already
    // reached the database when the hook was called.
    opts.afterRecord = [] { ::raise(SIGKILL); };
    auto c = Cosigner::Open(path, cosignerKey, std::move(opts));
    // The child leaves through _exit: returning from the test would run the fixture's destructors
    // and delete the folder the parent still needs. Codes 3 and 4 tell a failed setup from a
    // refused checkpoint.
    if (!c || !(*c)->Watch(log.key.Public())) ::_exit(3);
    auto r = (*c)->AddCheckpoint(log.key.ID(), 5, log.Proof(5, 11), log.Note(11));
    ::_exit(r ? 0 : 4);  // not reached when the record was made
  }
  int status = 0;
  // Waits for the child to be gone, and its file locks with it, before the parent opens the store.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGKILL);

  auto c = Open();
  EXPECT_EQ(c->Logs().value()[0].Size, 11u);
  // The log never got its answer: it asks again from what it assumed, and is told the size held.
  auto again = c->AddCheckpoint(log.key.ID(), 5, log.Proof(5, 11), log.Note(11));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().apiCode, kOldSize);
  // The way back for the log: it reads 11 from the refusal and then asks from 11 with an empty
  // proof, which is cosigned.
  EXPECT_EQ(again.error().apiIndex, 11);
  EXPECT_TRUE(c->AddCheckpoint(log.key.ID(), 11, {}, log.Note(11)));
  // A fork of size 11, or one that grows from 5 another way, is refused.
  EXPECT_EQ(c->AddCheckpoint(log.key.ID(), 11, {}, ForkNote(11, 9)).error().apiCode, kConflict);
  // The old size 5 is out of date as well, yet the other root is reported first, so a fork is not
  // hidden behind a retry.
  EXPECT_EQ(c->AddCheckpoint(log.key.ID(), 5, log.Proof(5, 11), ForkNote(11, 9)).error().apiCode, kConflict);
  // The same fork note was sent twice and is stored once.
  ASSERT_EQ(c->Conflicts().value().size(), 1u);
}

// Adds from many threads share commits; each is still answered only for what it recorded, and
// two forks that race from one held checkpoint never both get cosigned.
TEST_F(Store, ConcurrentAddsShareCommitsAndNeverCosignTwoRoots) {
  constexpr int kLogs = 4, kAdds = 12, kRounds = 6;
  std::vector<TestLog> logs;
  for (int i = 0; i < kLogs; ++i) {
    logs.emplace_back(kAdds + 1);
    logs.back().key = FixedKey(static_cast<uint8_t>(40 + i), "velmo-log");
    // Note fills a cache without a lock, so every note is made while there is still one thread;
    // later calls only look them up.
    for (int s = 1; s <= kAdds; ++s) (void)logs.back().Note(s);  // signed before the race
  }
  auto c = Open();
  for (const TestLog& l : logs) ASSERT_TRUE(c->Watch(l.key.Public()));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < kLogs; ++i)
    threads.emplace_back([&, i] {
      const TestLog& l = logs[i];
      // Each thread has a log to itself, so s - 1 is the size held when its turn comes. The first
      // add goes from 0 to 1.
      for (uint64_t s = 1; s <= kAdds; ++s) {
        auto r = c->AddCheckpoint(l.key.ID(), s - 1, l.Proof(s - 1, s), l.Note(s));
        // Checked against this log's id and this size's text, so an answer mixed up with another
        // add in the same commit would fail.
        if (!r || !VerifyCosignature(*r, cosignerKey.Public(), l.key.ID(), CheckpointText(l.Note(s)).value()))
          ++failures;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  const std::vector<Held> held = c->Logs().value();
  // The fixture's own log is watched by Open but never added to, hence the 0.
  for (const Held& h : held) EXPECT_EQ(h.Size, h.LogKeyID == log.key.ID() ? 0u : uint64_t{kAdds});

  // Two histories that share their first 5 entries and differ after them.
  TestLog fork(10);
  // Leaves 0 to 4 stay equal, so both trees have the same root at size 5 and each proof from 5 to
  // 10 is valid by itself. With the key shared too, only the cosigner's memory can turn one away.
  for (uint64_t i = 5; i < 10; ++i) fork.leaves[i] = tlog::leafHash(i, "tag", "fork " + std::to_string(i));
  fork.key = log.key;
  for (int round = 0; round < kRounds; ++round) {
    // A new store for each round, so that size 5 is held again and the race can go either way.
    TempDir other;
    auto r = Cosigner::Open(other.path() + "/c.db", cosignerKey);
    ASSERT_TRUE(r);
    auto& cs = *r;
    ASSERT_TRUE(cs->Watch(log.key.Public()));
    ASSERT_TRUE(cs->AddCheckpoint(log.key.ID(), 0, {}, log.Note(5)));
    // Copied before the threads start, as the calls may fill the caches.
    const std::string a = log.Note(10), b = fork.Note(10);
    const tlog::ConsistencyProof pa = log.Proof(5, 10), pb = fork.Proof(5, 10);
    std::atomic<int> cosigned{0}, conflicts{0};
    std::thread ta([&] {
      auto x = cs->AddCheckpoint(log.key.ID(), 5, pa, a);
      // Any other refusal is counted nowhere, so the two totals below would fall short and show
      // it.
      x ? ++cosigned : (x.error().apiCode == kConflict ? ++conflicts : 0);
    });
    std::thread tb([&] {
      auto x = cs->AddCheckpoint(log.key.ID(), 5, pb, b);
      x ? ++cosigned : (x.error().apiCode == kConflict ? ++conflicts : 0);
    });
    ta.join();
    tb.join();
    EXPECT_EQ(cosigned.load(), 1) << "round " << round;
    // The loser finds size 10 already held with another root. Its old size 5 is stale by then, but
    // the conflict takes precedence.
    EXPECT_EQ(conflicts.load(), 1) << "round " << round;
    EXPECT_EQ(cs->Conflicts().value().size(), 1u);
  }
}

TEST_F(Store, OpenRefusals) {
  const keys::Key root = keys::Generate("root", "r").value();
  // The kind of key is checked on both sides: the one the cosigner signs with and the one a log is
  // watched under.
  EXPECT_EQ(Cosigner::Open(path, root).error().msg, "the cosigner key must be a signing key, not root");
  auto c = Cosigner::Open(path, cosignerKey).value();
  EXPECT_EQ(c->Watch(root.Public()).error().msg, "a log key is a signing key, not root");
  // A file that is not a database.
  TempDir other;
  const std::string junk = other.path() + "/junk.db";
  FILE* f = ::fopen(junk.c_str(), "w");
  ASSERT_NE(f, nullptr);
  ::fputs("this is not a database, not even a little bit, and it is long enough to look like one", f);
  ::fclose(f);
  auto bad = Cosigner::Open(junk, cosignerKey);
  ASSERT_FALSE(bad);
  // Only the part naming the store is compared; the reason given after it is left open.
  EXPECT_NE(bad.error().msg.find("the cosigner store " + junk), std::string::npos) << bad.error().msg;
}

TEST_F(Store, KeyRecordReadsBack) {
  auto c = Open();
  // ParseKeyRecord refuses an id that does not fit its keys, so reading the record back also
  // proves that the cosigner wrote a consistent one.
  const CosignerKey k = ParseKeyRecord(c->KeyRecord("velmo-cosigner")).value();
  EXPECT_EQ(k.Key.id, cosignerKey.ID());
  EXPECT_EQ(k.Name, "velmo-cosigner");
}

}  // namespace
}  // namespace velmo::cosign
