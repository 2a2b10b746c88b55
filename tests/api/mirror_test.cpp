// The local copy of a log against a scripted log: the first sync says what a whole replay says,
// later syncs fetch only what is new, a history that no longer extends the copy is refused and
// kept as evidence, and a damaged copy is moved aside and read again.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <sstream>

#include "cli/cli.h"
#include "copy_sync.h"
#include "fake_log.h"
#include "logclient/api.h"
#include "logclient/bundle.h"
#include "logclient/check.h"
#include "logclient/home.h"
#include "logclient/part.h"
#include "logclient/pin.h"
#include "logclient/sync.h"
#include "mirror/mirror.h"
#include "temp_home.h"

namespace velmo::logclient {
namespace {

using cli::Cli;

using testing::readAll;
using testing::ScriptedServer;
using testing::SignedLog;
using testing::TempHome;
using testing::writeAll;

using copytest::copyDir;
using copytest::LogKeyPair;
using copytest::Sync;

std::vector<uint64_t> entryStarts(ScriptedServer& s) {
  std::vector<uint64_t> out;
  for (const auto& q : s.requests())
    if (q.target.starts_with("/api/v1/entries?start="))
      out.push_back(std::stoull(q.target.substr(std::string("/api/v1/entries?start=").size())));
  return out;
}


// The outcome of downloading the whole log at once and replaying it against its checkpoint, the
// plain reading that a sync through the copy must agree with: empty when it passes.
std::string wholeReplay(const std::string& base) {
  ApiClient api(base);
  Snapshot s;
  auto key = api.logKey();
  if (!key) return "not read: " + key.error().msg;
  s.LogKey = *key;
  auto cp = api.checkpoint();
  if (!cp) return "not read: " + cp.error().msg;
  s.Checkpoint = *cp;
  if (checkedCheckpoint(s, LogKeyPair().Public())) {
    auto entries = api.entries(s.Checkpoint.TreeSize);
    if (!entries) return "not read: " + entries.error().msg;
    s.Entries = std::move(*entries);
  }
  if (auto r = rebuild(s, LogKeyPair().Public()); !r) return "refused: " + r.error().msg;
  return "";
}

// On an empty copy, every failure reads as the whole download and replay report it.
TEST(Mirror, FirstSyncSaysWhatAWholeReplaySays) {
  const SignedLog good = SignedLog::Make(LogKeyPair(), 5);
  struct Case {
    const char* name;
    std::function<void(SignedLog&)> change;
  };
  const Case cases[] = {
      {"good", [](SignedLog&) {}},
      {"body changed", [](SignedLog& l) { l.entries[1].Body += " "; }},
      {"entries renumbered", [](SignedLog& l) { l.entries[2].Index = 3; }},
      {"slots fall", [](SignedLog& l) { l.entries[3].Slot = 1; }},
      {"an entry missing", [](SignedLog& l) { l.entries.pop_back(); }},
      {"note hash of other text", [](SignedLog& l) { l.cp.NoteHash = HexEncode(crypto::Sha256(std::string("x"))); }},
      {"root not hex", [](SignedLog& l) { l.cp.Root = std::string(64, 'z'); }},
      {"tree size differs from the note", [](SignedLog& l) { l.cp.TreeSize = 4; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignedLog l = good;
    c.change(l);
    ScriptedServer server;
    l.serve(server, 2);
    const std::string want = wholeReplay(server.base());
    TempHome home;
    Sync sync;
    auto got = sync.run(server.base());
    std::string have;
    if (!got.reached()) have = "not read: " + got.error().msg;
    else if (!got.passed()) have = "refused: " + got.error().msg;
    EXPECT_EQ(have, want);
    // Only a good log is stored.
    auto summary = mirror::Peek(copyDir(home));
    ASSERT_TRUE(summary);
    // A checkpoint that fails its check ends the run before the copy is opened: no copy at all.
    EXPECT_EQ(summary->has_value() ? (*summary)->size : 0u, want.empty() ? 5u : 0u);
  }
}

TEST(Mirror, LaterSyncsFetchOnlyWhatIsNew) {
  TempHome home;
  ScriptedServer server;
  SignedLog l = SignedLog::Make(LogKeyPair(), 12);
  l.sign(7);
  l.serve(server, 3);
  Sync sync;
  auto first = sync.run(server.base());
  ASSERT_TRUE(first.passed());
  EXPECT_EQ(first->cp.TreeSize, 7u);
  EXPECT_EQ(first->entries.size(), 7u);
  EXPECT_EQ(entryStarts(server), (std::vector<uint64_t>{0, 3, 6}));
  EXPECT_EQ(sync.notes.str(), "");

  // Five more entries: only they are asked for, and the whole log comes back.
  l.sign(12);
  l.serve(server, 3);
  auto second = sync.run(server.base());
  ASSERT_TRUE(second.passed()) << second.error().msg;
  EXPECT_EQ(second->entries.size(), 12u);
  EXPECT_EQ(second->entries[11].Body, l.entries[11].Body);
  EXPECT_EQ(HexEncode(second->cp.Root), l.cp.Root);
  EXPECT_EQ(entryStarts(server), (std::vector<uint64_t>{0, 3, 6, 7, 10}));

  // Nothing new: the checkpoint alone.
  const size_t before = server.requests().size();
  auto third = sync.run(server.base());
  ASSERT_TRUE(third.passed());
  EXPECT_EQ(server.requests().size(), before + 2);  // the log key and the checkpoint
  EXPECT_EQ(entryStarts(server).size(), 5u);

  struct stat st {};
  ASSERT_EQ(::stat((copyDir(home) + "/log.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(copyDir(home).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A smaller tree, or a root that the stored entries cannot reach, is refused; the copy stays as
// it was and the log's checkpoint is kept beside it.
TEST(Mirror, AHistoryThatNoLongerExtendsTheCopyIsRefused) {
  TempHome home;
  const SignedLog good = SignedLog::Make(LogKeyPair(), 9);
  SignedLog at7 = good;
  at7.sign(7);
  const std::string root7 = at7.cp.Root;
  struct Case {
    const char* name;
    std::function<void(SignedLog&)> change;
    uint64_t size;
  };
  const Case cases[] = {
      {"the log shrank", [](SignedLog& l) { l.sign(5); }, 5},
      {"an old entry rewritten, then grown", [](SignedLog& l) { l.entries[2].Body = "{}", l.sign(9); }, 9},
      {"an old entry rewritten, same size", [](SignedLog& l) { l.entries[6].Body = "{}", l.sign(7); }, 7},
  };
  {
    ScriptedServer server;
    at7.serve(server);
    Sync sync;
    auto r = sync.run(server.base());
    ASSERT_TRUE(r.passed());
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignedLog l = good;
    c.change(l);
    ScriptedServer server;
    l.serve(server);
    Sync sync;
    auto r = sync.run(server.base());
    ASSERT_TRUE(r.reached()) << r.error().msg;
    ASSERT_FALSE(r.passed());
    const std::string evidence = copyDir(home) + "/conflict-" + std::to_string(c.size) + "-1765870100.json";
    EXPECT_EQ(r.error().msg, "the log's history no longer extends what this computer checked: the log signs " +
                                  std::to_string(c.size) + " entries with root " + l.cp.Root +
                                  ", this computer checked 7 entries with root " + root7 +
                                  " (the log's checkpoint is kept in " + evidence + ")");
    EXPECT_NE(readAll(evidence).find(l.cp.Root), std::string::npos);
    auto summary = mirror::Peek(copyDir(home));
    ASSERT_TRUE(summary && summary->has_value());
    EXPECT_EQ((*summary)->size, 7u);
    EXPECT_EQ((*summary)->checkpoint->Root, root7);
  }
  // The history the copy holds still syncs.
  ScriptedServer server;
  good.serve(server);
  Sync sync;
  auto r = sync.run(server.base());
  ASSERT_TRUE(r.passed());
  EXPECT_EQ(r->cp.TreeSize, 9u);
}

// A copy that fails its own checks is moved aside, never deleted, and read again from the log.
TEST(Mirror, ADamagedCopyIsMovedAsideAndReadAgain) {
  const SignedLog log = SignedLog::Make(LogKeyPair(), 6);
  struct Case {
    const char* name;
    std::function<void(const std::string& db)> damage;
    const char* why;
  };
  const Case cases[] = {
      {"a changed byte in a body",
       [](const std::string& db) {
         std::string bytes = readAll(db);
         const size_t at = bytes.find("entry 3 <&>");
         ASSERT_NE(at, std::string::npos);
         bytes[at + 6] = '4';
         writeAll(db, bytes);
       },
       "/log.db no longer matches its checkpoint"},
      {"a truncated file", [](const std::string& db) { std::filesystem::resize_file(db, 100); }, ""},
      {"not a database", [](const std::string& db) { writeAll(db, std::string(8192, 'x')); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    ScriptedServer server;
    log.serve(server);
    Sync sync;
    ASSERT_TRUE(sync.run(server.base()).passed());
    const std::string db = copyDir(home) + "/log.db";
    c.damage(db);
    auto r = sync.run(server.base());
    ASSERT_TRUE(r.reached()) << r.error().msg;
    ASSERT_TRUE(r.passed()) << r.error().msg;
    EXPECT_EQ(r->entries.size(), 6u);
    const std::string line = sync.notes.str();
    EXPECT_TRUE(line.starts_with("..  mirror     the log copy in " + copyDir(home))) << line;
    EXPECT_NE(line.find(c.why), std::string::npos) << line;
    EXPECT_NE(line.find("; moved to " + copyDir(home) + ".damaged-"), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with(", read again from the log\n")) << line;
    size_t aside = 0;
    for (const auto& e : std::filesystem::directory_iterator(home.path("mirror")))
      aside += e.path().filename().string().find(".damaged-") != std::string::npos;
    EXPECT_EQ(aside, 1u);
    EXPECT_EQ(entryStarts(server), (std::vector<uint64_t>{0, 0}));
  }
}

// A bundle of a log this computer keeps a copy of must tell the same history, whether it is
// shorter or longer than the copy.
TEST(Mirror, BundlesAreCheckedAgainstTheCopy) {
  TempHome home;
  const SignedLog good = SignedLog::Make(LogKeyPair(), 9);
  SignedLog rewritten = good;
  rewritten.entries[1].Body = "{}";
  {
    SignedLog at7 = good;
    at7.sign(7);
    ScriptedServer server;
    at7.serve(server);
    Sync sync;
    ASSERT_TRUE(sync.run(server.base()).passed());
  }
  struct Case {
    const SignedLog* log;
    size_t size;
    bool agrees;
  };
  const Case cases[] = {{&good, 5, true}, {&good, 7, true}, {&good, 9, true},
                        {&rewritten, 5, false}, {&rewritten, 9, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.agrees ? " agrees" : " contradicts"));
    SignedLog l = *c.log;
    l.sign(c.size);
    l.entries.resize(c.size);
    writeAll(home.path("b.velmo"), SnapshotJson(Snapshot{"velmo.bundle/v1", "", "https://log.example", l.logKey,
                                                         l.cp, l.entries}));
    State st = loadState().value();
    std::ostringstream notes;
    auto checked = bundlePart(home.path("b.velmo"), st, notes, "registry.example/app", {});
    ASSERT_TRUE(checked.reached()) << checked.error().msg;
    if (c.agrees) {
      EXPECT_TRUE(checked.passed()) << checked.error().msg;
      continue;
    }
    ASSERT_FALSE(checked.passed());
    // At or past what this computer checked, the record outside the copy judges first.
    const std::string whom = c.size >= 7 ? "what this computer checked" : "this computer's copy of the log";
    EXPECT_EQ(checked.error().msg,
              "the bundle's history contradicts " + whom + ": the bundle signs " +
                  std::to_string(c.size) + " entries with root " + l.cp.Root + ", this computer checked 7 entries with root " +
                  [&] {
                    SignedLog at7 = good;
                    at7.sign(7);
                    return at7.cp.Root;
                  }());
  }
}

// A bundle written from the copy is the bundle of the whole log, byte for byte; a copy changed on
// disk gives no bundle and is set aside.
TEST(Mirror, BundlesAreWrittenFromTheCopy) {
  TempHome home;
  ScriptedServer server;
  const SignedLog l = SignedLog::Make(LogKeyPair(), 9);
  l.serve(server, 4);
  const std::string ref = "localhost:1/acme/app:1.0";
  auto write = [&](std::string& bytes, std::string& notes) -> Reached<void> {
    std::ostringstream out, side;
    ApiClient api(server.base());
    State st = loadState().value();
    auto r = writeBundle(api, st, side, ref, out);
    bytes = out.str();
    notes = side.str();
    return r;
  };
  std::string bytes, notes;
  for (int run = 0; run < 2; ++run) {  // the first run fills the copy, the second reads it
    auto r = write(bytes, notes);
    ASSERT_TRUE(r.passed()) << r.error().msg;
    EXPECT_EQ(bytes, SnapshotJson(Snapshot{"velmo.bundle/v1", ref, server.base(), l.logKey, l.cp, l.entries}));
  }
  EXPECT_EQ(entryStarts(server), (std::vector<uint64_t>{0, 4, 8}));

  const std::string db = copyDir(home) + "/log.db";
  std::string file = readAll(db);
  const size_t at = file.find("entry 7 <&>");
  ASSERT_NE(at, std::string::npos);
  file[at + 6] = '8';
  writeAll(db, file);
  // The changed copy is found before anything is written, set aside and read again from the log:
  // the bundle is whole.
  auto r = write(bytes, notes);
  ASSERT_TRUE(r.passed()) << r.error().msg;
  EXPECT_EQ(bytes, SnapshotJson(Snapshot{"velmo.bundle/v1", ref, server.base(), l.logKey, l.cp, l.entries}));
  EXPECT_TRUE(notes.starts_with("..  mirror     the log copy in " + copyDir(home) + "/log.db no longer matches its checkpoint; moved to " +
                                copyDir(home) + ".damaged-"))
      << notes;
  EXPECT_EQ(entryStarts(server), (std::vector<uint64_t>{0, 4, 8, 0, 4, 8}));
}

// What this computer checked is kept outside the copy: a copy deleted or damaged, then a log
// that signs another history (or a shorter one) is refused as a fork, and the checked history
// is taken again. The copy set aside keeps its signed checkpoint.
TEST(Mirror, WhatThisComputerCheckedOutlivesTheCopy) {
  const SignedLog good = SignedLog::Make(LogKeyPair(), 9);
  SignedLog at7 = good;
  at7.sign(7);
  SignedLog fork = good;
  fork.entries[2].Body = "{}";
  fork.sign(9);
  SignedLog shorter = good;
  shorter.sign(5);
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> lose;
    bool setAside;
  };
  const Case cases[] = {
      {"copy deleted", [](const std::string& dir) { std::filesystem::remove_all(dir); }, false},
      {"database cut to 1000 bytes",
       [](const std::string& dir) { std::filesystem::resize_file(dir + "/log.db", 1000); }, true},
      {"database removed", [](const std::string& dir) { std::filesystem::remove(dir + "/log.db"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    {
      ScriptedServer server;
      at7.serve(server);
      Sync sync;
      ASSERT_TRUE(sync.run(server.base()).passed());
    }
    EXPECT_NE(readAll(home.state()).find("\"tree_size\": 7"), std::string::npos) << readAll(home.state());
    c.lose(copyDir(home));
    for (const SignedLog* other : {&fork, &shorter}) {
      ScriptedServer server;
      other->serve(server);
      Sync sync;
      auto r = sync.run(server.base());
      ASSERT_TRUE(r.reached()) << r.error().msg;
      ASSERT_FALSE(r.passed());
      EXPECT_TRUE(r.error().msg.starts_with("the log's history no longer extends what this computer checked: the log signs " +
                                             std::to_string(other->cp.TreeSize) + " entries with root " + other->cp.Root +
                                             ", this computer checked 7 entries with root " + at7.cp.Root))
          << r.error().msg;
      // Nothing of the other history is kept as this computer's copy.
      auto summary = mirror::Peek(copyDir(home));
      ASSERT_TRUE(summary) << summary.error().msg;
      EXPECT_EQ(summary->has_value() ? (*summary)->size : 0u, 0u);
    }
    size_t aside = 0;
    for (const auto& e : std::filesystem::directory_iterator(home.path("mirror"))) {
      if (e.path().filename().string().find(".damaged-") == std::string::npos) continue;
      ++aside;
      EXPECT_NE(readAll(e.path().string() + "/checkpoint.json").find(at7.cp.Root), std::string::npos);
    }
    EXPECT_EQ(aside, c.setAside ? 1u : 0u);
    // The history this computer checked passes again, and its record grows with it.
    ScriptedServer server;
    good.serve(server);
    Sync sync;
    auto r = sync.run(server.base());
    ASSERT_TRUE(r.passed()) << r.error().msg;
    EXPECT_EQ(r->cp.TreeSize, 9u);
    EXPECT_NE(readAll(home.state()).find("\"tree_size\": 9"), std::string::npos);
  }
}

// A copy of an older format (before lookup rows carried digests, before claims had rows) is
// kept: its rows are made again from its entries on opening, and nothing is set aside or
// downloaded again.
TEST(Mirror, ACopyOfAnOlderFormatIsKept) {
  const char* const older[] = {
      "UPDATE meta SET v = 'velmo.mirror/v2' WHERE k = 'format'; DROP TABLE lookup_sum;"
      "DELETE FROM meta WHERE k = 'lookup_sum'",
      "UPDATE meta SET v = 'velmo.mirror/v3' WHERE k = 'format'",
  };
  for (const char* sql : older) {
    SCOPED_TRACE(sql);
    TempHome home;
    const SignedLog l = SignedLog::Make(LogKeyPair(), 6);
    ScriptedServer server;
    l.serve(server);
    Sync sync;
    ASSERT_TRUE(sync.run(server.base()).passed());
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open((copyDir(home) + "/log.db").c_str(), &h), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(h, sql, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(h);
    auto r = sync.run(server.base());
    ASSERT_TRUE(r.passed()) << r.error().msg;
    EXPECT_EQ(sync.notes.str(), "");
    EXPECT_EQ(entryStarts(server), (std::vector<uint64_t>{0}));
    EXPECT_NE(readAll(copyDir(home) + "/log.db").find("velmo.mirror/v4"), std::string::npos);
  }
}

// New entries that do not reach a checkpoint are not a fork: the log's own entries do not make
// its signed root. No conflict file, and the copy stays as it was.
TEST(Mirror, NewEntriesThatMissTheCheckpointAreNotAFork) {
  TempHome home;
  SignedLog at7 = SignedLog::Make(LogKeyPair(), 9);
  at7.sign(7);
  {
    ScriptedServer server;
    at7.serve(server);
    Sync sync;
    ASSERT_TRUE(sync.run(server.base()).passed());
  }
  SignedLog bad = SignedLog::Make(LogKeyPair(), 9);
  bad.entries[8].Body = "{\"payload\":\"changed after signing\"}";
  ScriptedServer server;
  bad.serve(server);
  Sync sync;
  auto r = sync.run(server.base());
  ASSERT_TRUE(r.reached()) << r.error().msg;
  ASSERT_FALSE(r.passed());
  EXPECT_EQ(r.error().msg, "the entries do not match the signed checkpoint: checkpoint at size 9 does not match the entries");
  for (const auto& e : std::filesystem::directory_iterator(copyDir(home)))
    EXPECT_FALSE(e.path().filename().string().starts_with("conflict-")) << e.path();
  auto summary = mirror::Peek(copyDir(home));
  ASSERT_TRUE(summary && summary->has_value());
  EXPECT_EQ((*summary)->size, 7u);
}

// A verification from a bundle reads this computer's copy too, and waits for another run that
// holds it with the same line as every other command.
TEST(Mirror, ABundleWaitsForTheCopyWithAWord) {
  TempHome home;
  const SignedLog log = SignedLog::Make(LogKeyPair(), 6);
  Snapshot bundle;
  {
    ScriptedServer server;
    log.serve(server);
    Sync sync;
    ASSERT_TRUE(sync.run(server.base()).passed());
    bundle = Snapshot{std::string(kBundleFormat), "", server.base(), log.logKey, log.cp, log.entries};
  }
  const std::string file = home.path("log.bundle");
  writeAll(file, SnapshotJson(bundle));
  // This process holds the copy's lock, its pid in the lock file, as a running sync would.
  const int lock = ::open((copyDir(home) + "/lock").c_str(), O_RDWR);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  const std::string pid = std::to_string(::getpid());
  ASSERT_EQ(::ftruncate(lock, 0), 0);
  ASSERT_EQ(::pwrite(lock, (pid + "\n").data(), pid.size() + 1, 0), static_cast<ssize_t>(pid.size() + 1));
  int err[2];
  ASSERT_EQ(::pipe(err), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Another run on the same home, its standard error the pipe.
    ::close(lock);
    ::close(err[0]);
    ::dup2(err[1], STDERR_FILENO);
    std::ostringstream out, notes;
    Cli c(out, std::cerr);
    State st;
    auto part = bundlePart(file, st, notes, "registry.example/app", c.waiting());
    ::_exit(part.passed() ? 0 : 1);
  }
  ::close(err[1]);
  const std::string said = copytest::firstLine(err[0]);
  EXPECT_EQ(said, "waiting for another velmo run on this computer (pid " + pid + ")\n");
  ::close(lock);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(err[0]);
}

}  // namespace
}  // namespace velmo::logclient
