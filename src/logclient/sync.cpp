#include "logclient/sync.h"

#include <algorithm>
#include <ostream>
#include <utility>

#include "base/encoding.h"
#include "crypto/sha256.h"
#include "logclient/check.h"
#include "logclient/cosigned.h"
#include "logclient/pin.h"

namespace velmo::logclient {
namespace {

// The copy's own check on opening, without rereading its entries: its size is its checkpoint's,
// and the stored tree reaches the checkpoint's root. Entries are hashed again when they are read.
// The reason it fails, or empty.
Result<std::string> selfCheck(mirror::Mirror& m, const std::string& dir) {
  auto tip = m.ReadTip();
  if (!tip) {
    if (tip.error().apiCode != mirror::kDamaged) return Fail(std::move(tip).error());
    return tip.error().msg;
  }
  if (!tip->checkpoint) return std::string();
  auto cp = cpOf(*tip->checkpoint);
  if (!cp) return "the log copy in " + dir + " holds an unreadable checkpoint";
  const std::string mismatch = "the log copy in " + dir + " no longer matches its checkpoint: ";
  if (cp->TreeSize != tip->size)
    return mismatch + "checkpoint for " + std::to_string(cp->TreeSize) + " entries, log has " + std::to_string(tip->size);
  auto root = m.RootAt(cp->TreeSize);
  if (!root) {
    if (root.error().apiCode != mirror::kDamaged) return Fail(std::move(root).error());
    return root.error().msg;
  }
  if (*root != cp->Root)
    return mismatch + "checkpoint at size " + std::to_string(cp->TreeSize) + " does not match the entries";
  if (auto rows = m.CheckRows(); !rows) {
    if (rows.error().apiCode != mirror::kDamaged) return Fail(std::move(rows).error());
    return rows.error().msg;
  }
  return std::string();
}

}  // namespace

Result<std::optional<mirror::Summary>> peekChecked(const std::string& dir, const keys::PublicKey& pub,
                                                  const mirror::LockWait& waiting) {
  VASSIGN(std::optional<mirror::Summary> summary, mirror::Peek(dir, waiting));
  if (!summary || !summary->checkpoint) return summary;
  Snapshot s;
  s.Checkpoint = *summary->checkpoint;
  if (auto cp = checkedCheckpoint(s, pub); !cp) return Err("the log copy in " + dir + ": " + cp.error().msg);
  VASSIGN(mirror::Mirror copy, mirror::Mirror::Open(dir, pub.id, waiting));
  VASSIGN(std::string why, selfCheck(copy, dir));
  if (!why.empty()) return Err(why);
  return summary;
}

Status setAside(const std::string& dir, const std::string& why, std::ostream& notes) {
  VASSIGN(std::string aside, mirror::MoveAside(dir));
  notes << "..  mirror     " << why << "; moved to " << aside << ", read again from the log\n";
  return {};
}

namespace {

// Opens the copy for the log key; a damaged one is moved aside, with one line on notes, and an
// empty copy takes its place.
Result<mirror::Mirror> openCopy(const std::string& dir, std::string_view keyID, std::ostream& notes,
                                const mirror::LockWait& waiting = {}) {
  for (int attempt = 0;; ++attempt) {
    std::string why;
    {
      auto m = mirror::Mirror::Open(dir, std::string(keyID), waiting);
      if (m) {
        VASSIGN(why, selfCheck(*m, dir));
        if (why.empty()) return std::move(*m);
      } else {
        if (m.error().apiCode != mirror::kDamaged) return Fail(std::move(m).error());
        why = m.error().msg;
      }
    }  // the damaged copy is closed and unlocked here
    if (attempt > 0) return Err(why);
    VTRY(setAside(dir, why, notes));
  }
}

// Keeps the log's conflicting checkpoint beside the copy and says what no longer fits.
Error forkError(const std::string& dir, const logd::CheckpointView& theirs, const logd::CheckpointView& mine) {
  const std::string path = dir + "/conflict-" + std::to_string(theirs.TreeSize) + "-" + std::to_string(theirs.Unix) +
                           ".json";
  std::string kept = " (the log's checkpoint is kept in " + path + ")";
  if (!writeFile0600(path, json::Write(logd::ToJson(theirs)) + "\n")) kept = "";
  return Error{"the log's history no longer extends what this computer checked: the log signs " +
               std::to_string(theirs.TreeSize) + " entries with root " + theirs.Root + ", this computer checked " +
               std::to_string(mine.TreeSize) + " entries with root " + mine.Root + kept};
}

CheckedTip tipOf(const logd::CheckpointView& v) { return CheckedTip{v.TreeSize, v.Root, v.NoteHash}; }

// Whether the log's signed checkpoint cp, with the entries the copy now holds (its open
// transaction included), extends the checkpoint this computer checked before (rec): cp is no
// smaller, and the copy's tree at rec's size has rec's root. Refused: the fork, with
// the log's checkpoint kept beside the copy.
Reached<void> extendsRecord(mirror::Mirror& copy, const tlog::Checkpoint& cp, const logd::CheckpointView& theirs,
                             const std::optional<CheckedTip>& rec) {
  if (!rec || rec->TreeSize == 0) return {};
  logd::CheckpointView mine;
  mine.TreeSize = rec->TreeSize;
  mine.Root = rec->Root;
  if (cp.TreeSize < rec->TreeSize) return Reached<void>::Refused(forkError(copy.Dir(), theirs, mine));
  VASSIGN(tlog::Hash at, copy.RootAt(rec->TreeSize));
  auto want = tlog::decodeHex(rec->Root);
  if (!want || !std::equal(at.begin(), at.end(), want->begin(), want->end()))
    return Reached<void>::Refused(forkError(copy.Dir(), theirs, mine));
  return {};
}

// Raises this computer's record of the log to the checkpoint just checked, when it is newer.
Status raiseRecord(const std::string& keyID, const logd::CheckpointView& cp, const std::optional<CheckedTip>& rec) {
  if (rec && rec->TreeSize >= cp.TreeSize) return {};
  return recordChecked(keyID, tipOf(cp));
}

// The signed checkpoint a copy was last checked against, kept as a file beside its database: a
// copy set aside keeps it as evidence even when the database itself is unreadable.
void keepEvidence(const std::string& dir, const logd::CheckpointView& cp) {
  (void)writeFile0600(dir + "/checkpoint.json", json::Write(logd::ToJson(cp)) + "\n");
}

// After new entries failed to reach the log's signed root on top of the copy: reads the log's
// whole tree again to tell a fork (the log's own entries reach its signed root, yet their prefix
// is not what this computer checked) from entries that do not match the checkpoint (the log's
// entries do not reach its own signed root). Refused: which of the two.
Reached<void> forkOrBadEntries(ApiClient& api, const std::string& dir, const tlog::Checkpoint& cp,
                                const logd::CheckpointView& theirs, const logd::CheckpointView& mine,
                                const tlog::Hash& mineRoot) {
  tlog::RootBuilder tree;
  bool prefixDiffers = false;
  VTRY(api.eachPage(cp.TreeSize, 0, [&](std::vector<logd::EntryView>& page) -> Status {
    for (const logd::EntryView& e : page) {
      tree.add(tlog::leafHash(e.Index, e.Kind, e.Body));
      if (tree.size() == mine.TreeSize && tree.root() != mineRoot) prefixDiffers = true;
    }
    return {};
  }));
  if (tree.size() == cp.TreeSize && tree.root() == cp.Root && prefixDiffers)
    return Reached<void>::Refused(forkError(dir, theirs, mine));
  return Reached<void>::Refused(Err("the entries do not match the signed checkpoint: checkpoint at size " +
                    std::to_string(cp.TreeSize) + " does not match the entries"));
}

}  // namespace

Reached<Synced> syncCopy(ApiClient& api, const keys::PublicKey& pub, Snapshot& s, std::ostream& notes,
                                const logd::LogKey* known) {
  VASSIGN(std::string h, home());
  VASSIGN(std::string dir, mirror::DirFor(h, pub.id));

  // The log's answers and the note's check come before the copy's lock: a slow log holds up
  // this run alone, never another run on the same home.
  s.Format = std::string(kBundleFormat);
  s.Server = api.base();
  if (known) {
    s.LogKey = *known;
  } else {
    VASSIGN(s.LogKey, api.logKey());
  }
  VASSIGN(s.Checkpoint, api.checkpoint());
  auto cp = checkedCheckpoint(s, pub);
  if (!cp) return Reached<Synced>::Refused(std::move(cp).error());

  VASSIGN(mirror::Mirror copy, openCopy(dir, pub.id, notes, api.waiting));
  VASSIGN(mirror::Mirror::Tip stored, copy.ReadTip());
  // What this computer checked before, read under the copy's lock: a run that held it may just
  // have raised it.
  VASSIGN(std::optional<CheckedTip> rec, checkedTip(pub.id));
  const uint64_t have = stored.size;
  if (stored.checkpoint && cp->TreeSize < have) {
    // Another run may have brought the copy past this checkpoint while this one waited for the
    // lock: the log is asked once more before its smaller tree counts against it.
    VASSIGN(s.Checkpoint, api.checkpoint());
    cp = checkedCheckpoint(s, pub);
    if (!cp) return Reached<Synced>::Refused(std::move(cp).error());
  }
  if (stored.checkpoint && cp->TreeSize < have) return Reached<Synced>::Refused(forkError(dir, s.Checkpoint, *stored.checkpoint));
  const bool same = stored.checkpoint && cp->TreeSize == have && stored.checkpoint->Note == s.Checkpoint.Note;
  if (same) {
    // The copy may be older than what this computer checked (restored from a backup): it must
    // still extend the record.
    Reached<void> extends = extendsRecord(copy, *cp, s.Checkpoint, rec);
    if (!extends.passed()) return Reached<Synced>::FailureOf(std::move(extends));
    VTRY(raiseRecord(pub.id, s.Checkpoint, rec));
    return Synced{std::move(copy), std::move(*cp)};
  }
  // The new entries are checked as a whole replay checks them and added page by page inside one
  // transaction, committed only when the stored tree with them reaches the signed root. A page
  // that fails the replay stops the adding, not the download: a download that fails later is
  // reported first, as it would be had the whole log been read before it was replayed.
  auto replayFail = [](std::string msg) {
    return Reached<Synced>::Refused(Error{"the entries do not match the signed checkpoint: " + std::move(msg)});
  };
  // An empty copy is filled through its staging area, where an interrupted first sync left what
  // it had downloaded: the download resumes after it, and the root over the staged and the new
  // entries must still reach the signed root before any of them is used. Entries staged from
  // another history (a fork, a damaged file) cannot reach it: they are thrown away and the log
  // read again from its start, once, so that they cost time and never the verdict.
  const bool first = !stored.checkpoint;
  if (!first) VTRY(copy.DropStage());
  struct Rollback {
    mirror::Mirror& copy;
    bool armed = true;
    ~Rollback() {
      if (armed) copy.Abandon();
    }
  };
  for (int round = 0;; ++round) {
    uint64_t from = have, lastSlot = stored.lastSlot;
    if (first && cp->TreeSize > 0) {
      VASSIGN(mirror::Mirror::Staged staged, copy.Stage(cp->TreeSize));
      if (!staged.discarded.empty()) notes << "..  mirror     " << staged.discarded << "; read again from the log\n";
      from = staged.size;
      lastSlot = staged.lastSlot;
    }
    // Whether a failure below may be the staged entries' rather than the log's.
    const bool resumed = first && from > 0 && round == 0;
    VTRY(copy.Begin());
    Rollback rollback{copy};
    std::string badReplay;
    uint64_t next = from;
    std::vector<tlog::Entry> added;
    VTRY(api.eachPage(cp->TreeSize, from, [&](std::vector<logd::EntryView>& page) -> Status {
      if (!badReplay.empty()) return {};
      added.clear();
      for (logd::EntryView& e : page) {
        const uint64_t i = next++;
        if (e.Index != i) {
          badReplay = "entry " + std::to_string(i) + " is numbered " + std::to_string(e.Index);
          return {};
        }
        if (i > 0 && lastSlot >= e.Slot) {
          badReplay = "entry " + std::to_string(i) + " slot does not rise";
          return {};
        }
        lastSlot = e.Slot;
        added.push_back(tlog::Entry{e.Index, std::move(e.Kind), std::move(e.Body), e.Slot, e.Time});
      }
      return copy.Add(added);
    }));
    std::optional<tlog::Hash> grown;
    if (badReplay.empty() && cp->TreeSize != 0 && cp->TreeSize <= next) {  // next: the entries stored and added
      VASSIGN(grown, copy.RootAt(cp->TreeSize));
    }
    if (resumed && (!grown || *grown != cp->Root)) {
      rollback.armed = false;
      VTRY(copy.DropStage());
      notes << "..  mirror     the entries kept from an interrupted sync do not match the log's signed checkpoint;"
               " read again from the log\n";
      continue;
    }
    // Entries that miss the checkpoint are of no use to a later run either.
    auto refuse = [&](std::string msg) -> Reached<Synced> {
      if (first) {
        rollback.armed = false;
        VTRY(copy.DropStage());
      }
      return replayFail(std::move(msg));
    };
    if (!badReplay.empty()) return refuse(badReplay);
    if (!grown)
      return refuse("checkpoint for " + std::to_string(cp->TreeSize) + " entries, log has " + std::to_string(next));
    if (*grown != cp->Root) {
      // New entries that miss the signed root are not by themselves a fork: only a signed
      // checkpoint whose own entries cannot extend the checked copy is one.
      if (!stored.checkpoint || have == 0)
        return refuse("checkpoint at size " + std::to_string(cp->TreeSize) + " does not match the entries");
      rollback.armed = false;
      copy.Abandon();
      VASSIGN(tlog::Hash mineRoot, copy.RootAt(have));
      Reached<void> told = forkOrBadEntries(api, dir, *cp, s.Checkpoint, *stored.checkpoint, mineRoot);
      return Reached<Synced>::FailureOf(std::move(told));
    }
    rollback.armed = false;
    break;
  }
  Rollback rollback{copy};  // the transaction of the last round is still open
  if (crypto::Sha256(cp->Note) != cp->NoteHash) return replayFail("checkpoint note hash");
  // A new copy, or one read again after it was set aside, must extend what this computer had
  // already checked; and the record is raised before the copy is, so that nothing is ever used
  // that the record does not cover.
  Reached<void> extends = extendsRecord(copy, *cp, s.Checkpoint, rec);
  if (!extends.reached()) return Fail(std::move(extends).error());
  if (!extends.passed()) {
    // A history that forks from what this computer checked: none of it is kept, staged or not.
    if (first) {
      rollback.armed = false;
      VTRY(copy.DropStage());
    }
    return Reached<Synced>::Refused(std::move(extends).error());
  }
  VTRY(raiseRecord(pub.id, s.Checkpoint, rec));
  rollback.armed = false;
  VTRY(copy.Finish(s.Checkpoint));
  keepEvidence(dir, s.Checkpoint);
  return Synced{std::move(copy), std::move(*cp)};
}

Reached<std::optional<LoggedEntry>> readEntry(ApiClient& api, const keys::PublicKey& pub, Snapshot& s,
                                              std::ostream& notes, uint64_t index) {
  return onCopy(api, pub, s, notes, nullptr, [&](Synced& synced) -> Result<std::optional<LoggedEntry>> {
    if (index >= synced.cp.TreeSize) return std::optional<LoggedEntry>();
    VASSIGN(auto read, synced.copy.Read(index));
    return std::optional<LoggedEntry>(LoggedEntry{std::move(read.first), std::move(read.second), synced.cp});
  });
}

Reached<void> writeBundle(ApiClient& api, State& st, std::ostream& notes, const std::string& ref, std::ostream& out) {
  VASSIGN(logd::LogKey k, api.logKey());
  VASSIGN(keys::PublicKey pub, pinned(st, api.base(), k, notes));
  Snapshot snap;
  // The copy is checked whole before the first byte is written: a copy that fails is set aside
  // and read again from the log, as verify does. It is then written as it is read, and hashed
  // on the way once more; the copy stays locked between the two readings.
  Reached<bool> written = onCopy(api, pub, snap, notes, &k, [&](Synced& synced) -> Result<bool> {
    VTRY(synced.copy.ScanChecked(0, [](const tlog::Entry&) -> Status { return {}; }));
    snap.Ref = ref;
    // The newest cosigned checkpoint within the copy goes with it: the log's, checked against
    // the copy (and kept), or else the one the copy kept from an earlier run.
    mirror::Mirror& copy = synced.copy;
    CosignedFinding f = liveCosigned([&](std::optional<uint64_t> n) { return api.cosignatures(n); }, pub,
                                     synced.cp.TreeSize, [&](uint64_t n) { return copy.RootAt(n); }, {}, 0);
    if (f.view) {
      keepCosigned(copy, *f.view);
      snap.Cosigned = std::move(f.view);
    } else {
      snap.Cosigned = keptCosigned(copy, pub, synced.cp.TreeSize);
    }
    out << BundleHead(snap);
    tlog::RootBuilder tree;
    std::string piece;
    auto scanned = synced.copy.Scan(0, synced.cp.TreeSize, [&](const tlog::Entry& e) -> Status {
      piece.clear();
      if (tree.size()) piece.push_back(',');
      if (e.Index != tree.size())
        return Err("the log copy in " + synced.copy.Dir() + " lacks entry " + std::to_string(tree.size()));
      tree.add(tlog::leafHash(e.Index, e.Kind, e.Body));
      AppendBundleEntry(piece, logd::EntryView{e.Index, e.Kind, e.Slot, e.Time, e.Body});
      out << piece;
      if (!out) return Err("the bundle could not be written");
      return {};
    });
    if (!scanned) {
      Error e = std::move(scanned).error();
      e.apiCode.clear();  // bytes are out: not to be read again and written twice
      return Fail(std::move(e));
    }
    // Changed while it was locked: no retry can take back what was written, and the bundle is
    // left without its end, so that no reader takes it for a whole one.
    if (tree.size() != synced.cp.TreeSize || tree.root() != synced.cp.Root)
      return Err("the bundle could not be written: the log copy in " + synced.copy.Dir() +
                 " changed while it was written");
    return true;
  });
  if (!written.passed()) return Reached<void>::FailureOf(std::move(written));
  out << kBundleTail;
  out.flush();
  if (!out) return Err("the bundle could not be written");
  return {};
}

}  // namespace velmo::logclient
