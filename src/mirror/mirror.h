// The client's local copy of one log (one per log key), on SQLite: every entry replayed on this
// computer and the last checkpoint they were checked against. A run downloads only the entries
// past the copy's size, and a log whose history no longer extends the copy is caught.
//
// The store only keeps what its caller checked; the checks themselves (note signatures, replay,
// roots) are the caller's. Writes are one transaction each, so a failed or interrupted run leaves
// the copy at its last good checkpoint.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "logd/logd.h"
#include "tlog/tlog.h"

namespace velmo::mirror {

// A failure of the copy itself (unreadable, malformed, of another log or format): the caller
// moves it aside and starts again. Errors with this code in Error::apiCode.
inline constexpr const char* kDamaged = "mirror_damaged";

// Told that a run waits for another run's lock on a copy, with the holder's pid (0: unknown).
using LockWait = std::function<void(long pid)>;

class Mirror {
 public:
  // Opens the copy in dir (made 0700 when missing; the database file is 0600) for the log key
  // keyID, creating an empty one on first use. Holds an exclusive lock on the folder until the
  // Mirror is destroyed: other runs on the same home wait (waiting, when set, is called once
  // after a second of it, with the pid the holder wrote into the lock file, 0 when unknown). A
  // damaged copy fails with kDamaged.
  static Result<Mirror> Open(const std::string& dir, const std::string& keyID, const LockWait& waiting = {});
  Mirror(Mirror&&) noexcept;
  Mirror& operator=(Mirror&&) = delete;
  Mirror(const Mirror&) = delete;
  ~Mirror();

  // Every stored entry in index order, and the checkpoint they were checked against (none when
  // the copy is empty). Unreadable rows fail with kDamaged.
  struct Contents {
    std::vector<tlog::Entry> entries;
    std::optional<logd::CheckpointView> checkpoint;
  };
  Result<Contents> Load();

  // The stored tip: entries stored, the slot of the last one, and the checkpoint.
  struct Tip {
    uint64_t size = 0;
    uint64_t lastSlot = 0;
    std::optional<logd::CheckpointView> checkpoint;
  };
  Result<Tip> ReadTip();

  // Extending the copy, in one transaction: Begin, Add the entries numbered on from the stored
  // size (their leaf hashes, the tree's new inner nodes and the lookup rows are written with
  // them), and Finish with the checkpoint they were checked against; or Abandon, which leaves the
  // copy as it was. Roots and proofs see what was added before Finish.
  Status Begin();
  Status Add(std::span<const tlog::Entry> fresh);
  Status Finish(const logd::CheckpointView& cp);
  void Abandon();

  // A first sync that resumes. An empty copy is filled through a staging area beside it
  // (staging.db in the copy's folder, 0600, under the same lock): Stage opens it, and until
  // Finish every Begin, Add, Abandon, RootAt and ProofAt works on it instead of the copy. What
  // Add stages is committed every 5% of target entries or every 5 seconds, whichever comes
  // first, and by Abandon, so that a run that ends or is killed midway loses at most that much.
  // Nothing staged is readable as part of the copy: Finish, once the caller has checked the
  // checkpoint against the staged tree (which covers every staged entry), makes the staging
  // area the copy in one rename.
  //
  // A staging area left by an earlier run is kept only when it passes its own check: it belongs
  // to this log key, holds entries 0 to n-1 with rising slots and no more than target of them,
  // every entry hashes to its stored leaf, every stored node of the tree is the hash of its two
  // children, and its lookup rows match their digests. O(staged bytes) read and hashed, nothing
  // downloaded. Any other staging area is removed and an empty one takes its place; `discarded`
  // then says why. Fails unless the copy is empty and nothing is staged yet in this run.
  struct Staged {
    uint64_t size = 0;      // entries staged: the download resumes at this index
    uint64_t lastSlot = 0;  // the slot of the last of them
    std::string discarded;  // why an earlier staging area was thrown away; empty when none was
  };
  Result<Staged> Stage(uint64_t target);
  // Throws the staging area away (what this run staged too) and goes back to the empty copy; the
  // caller may Stage again. Without an open staging area, removes a staging file left beside the
  // copy, if any.
  Status DropStage();
  bool Staging() const { return parked_ != nullptr; }

  // The root of the first size entries and the inclusion proof of one of them, from the stored
  // hashes: O(log size) reads, nothing hashed but the path. "tree size" / "index out of range".
  Result<tlog::Hash> RootAt(uint64_t size);
  Result<tlog::Proof> ProofAt(uint64_t index, uint64_t size);

  // The entries a verification of repo (and tag, when not empty) below the stored checkpoint can
  // read: the repository's tag, digest and witness statements, its claims each with the entry
  // after it, and the register and revoke entries of every key those statements name; in index
  // order. Each is hashed again and proven
  // against the stored checkpoint's root, so a changed byte fails with kDamaged.
  struct Found {
    std::vector<tlog::Entry> entries;
    std::vector<tlog::Proof> proofs;  // one per entry, under the stored checkpoint's size
  };
  Result<Found> About(std::string_view repo, std::string_view tag);
  // The tag statements for repo:tag below index before, as their lookup rows find them, each
  // checked as About's are; in index order.
  Result<std::vector<tlog::Entry>> TagStatements(std::string_view repo, std::string_view tag, uint64_t before);
  // One entry below the stored checkpoint, checked the same way, with its proof.
  Result<std::pair<tlog::Entry, tlog::Proof>> Read(uint64_t index);
  // Hands the stored entries [from, to) to fn in index order, one at a time, as they are read;
  // stops at fn's first failure and gives it. Not checked here: the caller hashes what it reads.
  Status Scan(uint64_t from, uint64_t to, const std::function<Status(const tlog::Entry&)>& fn);
  // The same for the entries from `from` up to the stored checkpoint's size, each hashed as it is
  // read; once all are read, their hashes with the stored tree below `from` must reach the
  // checkpoint's root, else kDamaged. fn sees entries before that verdict: its caller acts on
  // them only when this succeeds. O(entries read) hashes; 32 bytes kept per entry read.
  Status ScanChecked(uint64_t from, const std::function<Status(const tlog::Entry&)>& fn);
  // The copy's own check of its lookup rows, without reading them: the digests of every group of
  // rows must add up to the one kept for the whole table, so that no group is lost or changed
  // with its digest. kDamaged when not. O(groups). The rows of each group are checked against
  // its digest whenever they are read (About, TagStatements).
  Status CheckRows();

  // The newest cosigned checkpoint checked on this computer, as the log's answer (JSON text),
  // kept beside the copy so that a bundle can carry it. One is kept: each replaces the one
  // before. Whoever reads it checks it again (its note, its root against the copy, its
  // cosignatures) before relying on it.
  Status KeepCosigned(const std::string& answer);
  Result<std::optional<std::string>> Cosigned();

  const std::string& Dir() const { return dir_; }

  struct Db;  // the open database, inside mirror.cpp

 private:
  Mirror() = default;
  Result<std::optional<logd::CheckpointView>> checkpoint_();
  // The stored checkpoint's size and root, for checking entries as they are read; nothing when
  // the copy is empty.
  struct Checked {
    uint64_t size = 0;
    Bytes root;
  };
  Result<std::optional<Checked>> checkedTip_();
  Result<tlog::Hash> node_(uint64_t id);
  Result<tlog::Hash> range_(uint64_t lo, uint64_t n);
  Result<std::pair<tlog::Entry, tlog::Proof>> checked_(uint64_t idx, uint64_t size, std::span<const uint8_t> root);
  // The rows of one lookup group (every row whose first column is a), checked against the
  // group's digest: (kind, b, c, idx) each. kDamaged when a row was changed, added or removed.
  struct LookupRow {
    std::string kind, b, c;
    uint64_t idx = 0;
  };
  Result<std::vector<LookupRow>> group_(std::string_view a);
  Status remakeRows_();
  Result<tlog::Hash> mixed_(uint64_t lo, uint64_t n, uint64_t from, std::span<const tlog::Hash> leaves);
  Status adopt_();
  Result<std::string> checkStage_(uint64_t target, Staged& out);
  Db* db_ = nullptr;
  // While a staging area is open: the copy's own database (db_ is the staging area's).
  Db* parked_ = nullptr;
  uint64_t commitEvery_ = 0;    // entries staged between commits, at most
  uint64_t sinceCommit_ = 0;    // entries staged since the last commit
  int64_t lastCommitMs_ = 0;    // steady clock of the last commit
  bool addFailed_ = false;      // an Add of the open transaction stopped midway
  std::string keyID_;
  // Groups of lookup rows already read and checked by this run; forgotten when rows are added.
  std::map<std::string, std::vector<LookupRow>, std::less<>> groups_;
  int lockFd_ = -1;
  std::string dir_;
};

// Takes the lock how (LOCK_EX or LOCK_SH) on the open lock file fd, as Open does for a copy:
// when another run holds it for more than a second, waiting hears of it once, with the pid that
// run wrote into the file (0 when unknown or no longer running), and the wait goes on. An
// exclusive holder writes its own pid into the file. False when the lock cannot be taken (errno).
bool LockFile(int fd, int how, const LockWait& waiting);

// The folder of a log key's copy under the home: <home>/mirror/<key id>. Fails for a key id
// that could name another path.
Result<std::string> DirFor(const std::string& home, const std::string& keyID);
// Moves a damaged copy's folder aside (never deleted): <dir>.damaged-<unix time>; gives that path.
Result<std::string> MoveAside(const std::string& dir);
// Reads a copy for display, once no run is writing it: size, bytes and checkpoint; nothing when
// none exists.
struct Summary {
  uint64_t size = 0;
  uint64_t bytes = 0;
  std::optional<logd::CheckpointView> checkpoint;
};
Result<std::optional<Summary>> Peek(const std::string& dir, const LockWait& waiting = {});

}  // namespace velmo::mirror
