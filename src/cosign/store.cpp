// The cosigner's SQLite store. One connection, used under the cosigner's lock; every change is an
// IMMEDIATE transaction committed with synchronous=FULL before anything is signed.
#include "cosign/store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>

#include "base/encoding.h"
#include "base/files.h"

namespace velmo::cosign {
namespace {

// Builds a refusal that a caller can tell apart by its code. withHeld marks apiIndex as
// meaningful, since 0 is a real answer: old size 5 for a log with nothing held gives apiIndex 0
// with apiHasIndex true.
Unexpected Refuse(std::string_view code, std::string msg, uint64_t held = 0, bool withHeld = false) {
  Error e;
  e.msg = std::move(msg);
  e.apiCode = std::string(code);
  e.apiHasIndex = withHeld;
  e.apiIndex = static_cast<int64_t>(held);
  return Unexpected(std::move(e));
}

}  // namespace

// Wraps the one connection and takes no lock of its own: after Open, its callers hold mu_ or,
// during a commit, have set committing_. Its write methods begin no transaction, so a write joins
// the one open on the connection or, with none open, commits by itself.
class Cosigner::Db {
 public:
  ~Db() { sqlite3_close_v2(h_); }

  Status Open(const std::string& path) {
    path_ = path;
    const std::filesystem::path dir = std::filesystem::path(path).parent_path();
    if (!dir.empty()) VTRY(MkdirAll(dir.string()));
    if (::access(path.c_str(), F_OK) != 0) {
      // Made with owner-only permissions before SQLite opens it; its journal files follow them.
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) return Err("cannot create the cosigner store " + path + ": " + std::strerror(errno));
      ::close(fd);
    }
    // SQLITE_OPEN_CREATE is not needed: the file exists by now, and SQLite takes an empty file as
    // a new database.
    if (sqlite3_open_v2(path.c_str(), &h_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK)
      return Fail(Failure("open"));
    sqlite3_busy_timeout(h_, 60000);
    ::chmod(path.c_str(), 0600);
    // A write-ahead log with full sync: a commit is on the disk when it returns.
    VTRY(Exec("PRAGMA journal_mode=WAL"));
    VTRY(Exec("PRAGMA synchronous=FULL"));
    VTRY(Exec(
        "CREATE TABLE IF NOT EXISTS logs (log_key_id TEXT PRIMARY KEY, size INTEGER NOT NULL,"
        " root BLOB NOT NULL, note TEXT NOT NULL, updated INTEGER NOT NULL);"
        "CREATE TABLE IF NOT EXISTS conflicts (id INTEGER PRIMARY KEY, log_key_id TEXT NOT NULL,"
        " size INTEGER NOT NULL, held_note TEXT NOT NULL, other_note TEXT NOT NULL, seen INTEGER NOT NULL,"
        " UNIQUE (log_key_id, size, other_note));"
        "CREATE TABLE IF NOT EXISTS log_keys (log_key_id TEXT PRIMARY KEY, ed25519 BLOB NOT NULL,"
        " mldsa65 BLOB NOT NULL);"
        "CREATE TABLE IF NOT EXISTS probe (id INTEGER PRIMARY KEY, at INTEGER NOT NULL)"));
    return {};
  }

  // Call it right after the failing call: sqlite3_errmsg describes the connection's latest one,
  // and a further statement would replace the text.
  Error Failure(const std::string& what) const {
    Error e;
    e.msg = "the cosigner store " + path_ + ": " + what + ": " + (h_ ? sqlite3_errmsg(h_) : "cannot open");
    return e;
  }

  Status Exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(h_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      sqlite3_free(err);
      return Fail(Failure(sql));
    }
    return {};
  }

  // One prepared statement, finalized when it goes out of scope.
  class Stmt {
   public:
    Stmt(Db& db, const char* sql) : db_(db) { ok_ = sqlite3_prepare_v2(db.h_, sql, -1, &s_, nullptr) == SQLITE_OK; }
    ~Stmt() { sqlite3_finalize(s_); }
    // Each bind call fills the next placeholder, counted from 1 as SQLite does, so the order of
    // the chained calls must be that of the question marks. SQLITE_TRANSIENT makes SQLite copy the
    // bytes, so the argument need not outlive the call.
    Stmt& Text(std::string_view t) {
      sqlite3_bind_text(s_, ++n_, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
      return *this;
    }
    Stmt& Blob(std::span<const uint8_t> b) {
      sqlite3_bind_blob(s_, ++n_, b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
      return *this;
    }
    Stmt& Int(int64_t v) {
      sqlite3_bind_int64(s_, ++n_, v);
      return *this;
    }
    // True with a row, false when done.
    Result<bool> Step() {
      if (!ok_) return Fail(db_.Failure("prepare"));
      const int rc = sqlite3_step(s_);
      if (rc == SQLITE_ROW) return true;
      if (rc == SQLITE_DONE) return false;
      return Fail(db_.Failure("step"));
    }
    Status Run() {
      VASSIGN(bool row, Step());
      (void)row;
      return {};
    }
    int64_t ColInt(int i) { return sqlite3_column_int64(s_, i); }
    std::string ColText(int i) {
      // The text is fetched before its length is asked, because fetching may convert the value. A
      // NULL column gives an empty string.
      const unsigned char* t = sqlite3_column_text(s_, i);
      return t ? std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(s_, i)))
               : std::string();
    }
    velmo::Bytes ColBlob(int i) {
      const auto* b = static_cast<const uint8_t*>(sqlite3_column_blob(s_, i));
      return b ? velmo::Bytes(b, b + sqlite3_column_bytes(s_, i)) : velmo::Bytes();
    }

   private:
    Db& db_;
    sqlite3_stmt* s_ = nullptr;
    bool ok_ = false;
    int n_ = 0;
  };

  // The held row of a log, or nothing when the log has none.
  Result<std::optional<Held>> Read(std::string_view logKeyID) {
    Stmt q(*this, "SELECT size, root, note, updated FROM logs WHERE log_key_id = ?");
    q.Text(logKeyID);
    VASSIGN(bool row, q.Step());
    if (!row) return std::optional<Held>();
    Held h;
    h.LogKeyID = std::string(logKeyID);
    const int64_t size = q.ColInt(0);
    const velmo::Bytes root = q.ColBlob(1);
    // Both are checked before use: a negative size would turn into a huge unsigned one, and a root
    // of another length would not fit the copy into h.Root.
    if (size < 0 || root.size() != h.Root.size())
      return Err("the record of log " + h.LogKeyID + " is damaged: its size or root");
    h.Size = static_cast<uint64_t>(size);
    std::copy(root.begin(), root.end(), h.Root.begin());
    h.Note = q.ColText(2);
    h.Updated = q.ColInt(3);
    return std::optional<Held>(std::move(h));
  }

  Status Write(const Held& h) {
    Stmt q(*this,
           "INSERT INTO logs (log_key_id, size, root, note, updated) VALUES (?, ?, ?, ?, ?)"
           " ON CONFLICT (log_key_id) DO UPDATE SET size = excluded.size, root = excluded.root,"
           " note = excluded.note, updated = excluded.updated");
    return q.Text(h.LogKeyID).Int(static_cast<int64_t>(h.Size)).Blob(h.Root).Text(h.Note).Int(h.Updated).Run();
  }

  // Counting and inserting belong in one IMMEDIATE transaction, or two processes could both pass
  // the count. With a limit of 100, the insert runs while 0 to 99 rows are kept; from 100 on
  // nothing is added, and the result is still success, so the caller refuses the checkpoint either
  // way.
  Status Keep(const Conflict& c, size_t maxPerLog) {
    Stmt n(*this, "SELECT count(*) FROM conflicts WHERE log_key_id = ?");
    n.Text(c.LogKeyID);
    VASSIGN(bool row, n.Step());
    if (row && static_cast<uint64_t>(n.ColInt(0)) >= maxPerLog) return {};
    // The table's UNIQUE clause with OR IGNORE keeps one row when the same note is shown again for
    // the same size, so repeats do not use up the limit.
    Stmt q(*this,
           "INSERT OR IGNORE INTO conflicts (log_key_id, size, held_note, other_note, seen) VALUES (?, ?, ?, ?, ?)");
    return q.Text(c.LogKeyID).Int(static_cast<int64_t>(c.Size)).Text(c.HeldNote).Text(c.OtherNote).Int(c.Seen).Run();
  }

  // The first row kept for an id stays: watching the log again changes nothing.
  Status KeepKey(const keys::PublicKey& k) {
    Stmt q(*this, "INSERT OR IGNORE INTO log_keys (log_key_id, ed25519, mldsa65) VALUES (?, ?, ?)");
    return q.Text(k.id).Blob(k.ed).Blob(k.mlEncoding).Run();
  }

  Result<std::optional<std::pair<velmo::Bytes, velmo::Bytes>>> Key(std::string_view logKeyID) {
    Stmt q(*this, "SELECT ed25519, mldsa65 FROM log_keys WHERE log_key_id = ?");
    q.Text(logKeyID);
    VASSIGN(bool row, q.Step());
    if (!row) return std::optional<std::pair<velmo::Bytes, velmo::Bytes>>();
    return std::optional<std::pair<velmo::Bytes, velmo::Bytes>>(std::pair{q.ColBlob(0), q.ColBlob(1)});
  }

  // Rewrites the one row with id 1, so that repeated probes do not make the table grow.
  Status Probe(int64_t now) {
    Stmt q(*this, "INSERT INTO probe (id, at) VALUES (1, ?) ON CONFLICT (id) DO UPDATE SET at = excluded.at");
    return q.Int(now).Run();
  }

  Result<std::vector<Conflict>> Conflicts() {
    Stmt q(*this, "SELECT log_key_id, size, held_note, other_note, seen FROM conflicts ORDER BY id");
    std::vector<Conflict> out;
    for (;;) {
      VASSIGN(bool row, q.Step());
      if (!row) return out;
      out.push_back(Conflict{q.ColText(0), static_cast<uint64_t>(q.ColInt(1)), q.ColText(2), q.ColText(3), q.ColInt(4)});
    }
  }

 private:
  sqlite3* h_ = nullptr;
  std::string path_;
};

Cosigner::Cosigner(keys::Key key, CosignerOptions opts) : key_(std::move(key)), opts_(std::move(opts)) {}
Cosigner::~Cosigner() = default;

Result<std::unique_ptr<Cosigner>> Cosigner::Open(const std::string& path, keys::Key key, CosignerOptions opts) {
  if (key.Role() != "signing") return Err("the cosigner key must be a signing key, not " + key.Role());
  // The constructor is private, so std::make_unique cannot be used here.
  auto c = std::unique_ptr<Cosigner>(new Cosigner(std::move(key), std::move(opts)));
  c->db_ = std::make_unique<Db>();
  VTRY(c->db_->Open(path));
  return c;
}

int64_t Cosigner::Now() const {
  if (opts_.clock) return opts_.clock();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string Cosigner::KeyRecord(std::string_view name) const { return WriteKeyRecord(key_.Public(), name); }

// Reads the row from the file on each call, since another process may have changed it; the cached
// copy only saves checking the note's signatures again. A missing row resets the cache to size 0
// and batch 0.
Result<Held> Cosigner::ReadHeld(Log& log) {
  VASSIGN(std::optional<Held> row, db_->Read(log.key.id));
  if (!row) {
    Held empty;
    empty.LogKeyID = log.key.id;
    log.held = empty;
    log.batch = 0;
    return empty;
  }
  const Held& cached = log.held;
  // log.batch is left as it is here: when an add of the open transaction wrote this row,
  // AddCheckpoint still learns from it which commit to wait for.
  if (row->Size == cached.Size && row->Root == cached.Root && row->Note == cached.Note) return std::move(*row);
  // Changed since it was last checked (another process, a failed commit, or a first read): the
  // note must be the log's, and must say the size and root beside it.
  const std::string damaged = "the record of log " + log.key.id + " is damaged: ";
  if (row->Note.empty()) {
    if (row->Size != 0) return Err(damaged + "size " + std::to_string(row->Size) + " without a note");
  } else {
    auto head = tlog::VerifyNote(row->Note, log.key);
    if (!head) return Err(damaged + head.error().msg);
    if (head->size != row->Size || head->root != row->Root) return Err(damaged + "its note says another size or root");
  }
  // Cached only after the checks above, so a damaged row is checked, and refused, again on the
  // next read.
  log.held = *row;
  log.batch = 0;
  return std::move(*row);
}

// Needed by whatever is not an add. On the shared connection it would otherwise see rows not yet
// committed, and its own writes would fall into the adds' transaction and be lost if that failed.
void Cosigner::Quiet(std::unique_lock<std::mutex>& lock) {
  cv_.wait(lock, [this] { return !committing_ && !open_; });
}

// If BEGIN fails, open_ stays false and the number does not move, so the next add tries afresh.
// Numbers start at 1, which leaves 0 free to mean no transaction.
Result<uint64_t> Cosigner::Join() {
  if (!open_) {
    VTRY(db_->Exec("BEGIN IMMEDIATE"));
    open_ = true;
    ++batch_;
  }
  return batch_;
}

// While mu_ is released, committing_ keeps the others off the connection: adds and Quiet both wait
// for it to clear. New adds can meanwhile queue up for the next transaction. batch_ cannot move
// either, as Join is reached only when nobody commits.
void Cosigner::CommitGroup(std::unique_lock<std::mutex>& lock) {
  const uint64_t b = batch_;
  committing_ = true;
  lock.unlock();
  Status s = db_->Exec("COMMIT");
  // A failed COMMIT can leave the transaction open, and the next BEGIN would then fail. The
  // rollback's own result is ignored, since SQLite may already have rolled back.
  if (!s) (void)db_->Exec("ROLLBACK");
  lock.lock();
  committing_ = false;
  open_ = false;
  // Moved on after a failure too, or the waiters would never wake; AwaitCommit tells the two
  // outcomes apart by failures_.
  committed_ = b;
  if (!s) {
    // Nothing of this transaction was kept: what it wrote is read again from the file.
    for (auto& [id, log] : logs_)
      if (log.batch == b) log.held.Size = ~uint64_t{0};
    failures_[b] = s.error();
    while (failures_.size() > 64) failures_.erase(failures_.begin());
  }
  // Adds awaiting this commit, adds queued for the next transaction and Quiet's callers share cv_,
  // so all are woken and each tests its own condition.
  cv_.notify_all();
}

// Returns at once for the add that ran CommitGroup itself, and for a number committed long ago.
Status Cosigner::AwaitCommit(std::unique_lock<std::mutex>& lock, uint64_t b) {
  cv_.wait(lock, [&] { return committed_ >= b; });
  if (auto it = failures_.find(b); it != failures_.end()) return Fail(it->second);
  return {};
}

Status Cosigner::Watch(const keys::PublicKey& logKey) {
  if (logKey.role != "signing") return Err("a log key is a signing key, not " + logKey.role);
  std::unique_lock<std::mutex> lock(mu_);
  Quiet(lock);
  Log log{logKey, Held{}, 0};
  log.held.LogKeyID = logKey.id;
  log.held.Size = ~uint64_t{0};  // nothing checked yet: the first read is checked
  // The kept note is checked before the key is stored and the log entered in logs_, so a damaged
  // record leaves the log unwatched by this call.
  VTRY(ReadHeld(log));
  VTRY(db_->KeepKey(logKey));
  logs_[logKey.id] = std::move(log);
  return {};
}

Result<std::optional<keys::PublicKey>> Cosigner::KnownKey(std::string_view logKeyID) {
  std::unique_lock<std::mutex> lock(mu_);
  Quiet(lock);
  VASSIGN(auto row, db_->Key(logKeyID));
  if (!row) return std::optional<keys::PublicKey>();
  auto key = keys::ParsePublic("signing", logKeyID, row->first, row->second);
  if (!key) return Err("the kept key of log " + std::string(logKeyID) + " is damaged: " + key.error().msg);
  return std::optional<keys::PublicKey>(std::move(*key));
}

// Uses a full transaction of its own, so success means that a commit went through. Both failure
// paths roll back, or the transaction left open would make the next BEGIN fail.
Status Cosigner::Probe() {
  std::unique_lock<std::mutex> lock(mu_);
  Quiet(lock);
  VTRY(db_->Exec("BEGIN IMMEDIATE"));
  if (auto w = db_->Probe(Now()); !w) {
    (void)db_->Exec("ROLLBACK");
    return w;
  }
  if (auto c = db_->Exec("COMMIT"); !c) {
    (void)db_->Exec("ROLLBACK");
    return c;
  }
  return {};
}

Result<Cosignature> Cosigner::AddCheckpoint(std::string_view logKeyID, uint64_t oldSize,
                                            std::span<const tlog::Hash> proof, std::string_view note) {
  keys::PublicKey logKey;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = logs_.find(logKeyID);
    if (it == logs_.end()) return Refuse(kUnknownLog, "unknown log " + std::string(logKeyID));
    // Copied, because the lock is dropped during the signature check and Watch may replace the
    // entry meanwhile.
    logKey = it->second.key;
  }
  // The signatures are checked before anything is read or locked: they cost the most.
  auto head = tlog::VerifyNote(note, logKey);
  if (!head) return Refuse(kBadSignature, "checkpoint: " + head.error().msg);
  VASSIGN(std::string text, CheckpointText(note));

  std::unique_lock<std::mutex> lock(mu_);
  // Counted before waiting, so that adds arriving during a commit form one group. With two queued,
  // the first leaves the count at 1 and waits; the second brings it to 0 and commits for both.
  ++waiting_;
  cv_.wait(lock, [this] { return !committing_; });
  // One step in the shared transaction: read what is held, check, write. It gives the refusal,
  // or the transaction whose commit the answer waits for (0: none) and whether it recorded.
  uint64_t waitFor = 0;
  bool recorded = false;
  auto step = [&]() -> Status {
    VASSIGN(const uint64_t b, Join());
    Log& log = logs_.find(logKeyID)->second;
    VASSIGN(Held held, ReadHeld(log));
    // Decided by the note, not the size: a size of 0 alone would not tell a held checkpoint of
    // size 0 from nothing held.
    const bool holds = !held.Note.empty();
    // The order of the checks decides the code. With size 10 held, a checkpoint of size 8 is
    // smaller_size; size 10 with another root is a conflict whatever oldSize says; size 15 with
    // old size 7 is old_size; size 15 with old size 10 goes on to the proof.
    if (holds && head->size < held.Size)
      return Refuse(kSmallerSize, "checkpoint size " + std::to_string(head->size) + " is smaller than the size " +
                                      std::to_string(held.Size) + " held",
                    held.Size, true);
    if (holds && head->size == held.Size && head->root != held.Root) {
      VTRY(db_->Keep(Conflict{log.key.id, head->size, held.Note, std::string(note), Now()}, opts_.maxConflictsPerLog));
      waitFor = b;  // the evidence is on the disk before the refusal is answered
      return Refuse(kConflict, "checkpoint size " + std::to_string(head->size) + " has root " + HexEncode(head->root) +
                                   "; the root held for that size is " + HexEncode(held.Root));
    }
    if (oldSize != held.Size)
      return Refuse(kOldSize,
                    "old size " + std::to_string(oldSize) + " is not the size held, " + std::to_string(held.Size),
                    held.Size, true);
    if (auto ok = tlog::VerifyConsistency(held.Size, head->size, held.Root, head->root, proof); !ok)
      return Refuse(kBadProof, ok.error().msg);
    if (holds && head->size == held.Size) {
      // Held already: cosigned again once the record is durable (it may be another add's, in
      // this very transaction).
      waitFor = log.batch;
      return {};
    }
    Held next{log.key.id, head->size, head->root, std::string(note), Now()};
    VTRY(db_->Write(next));
    // The cache runs ahead of the disk from here until the commit. The batch number set with it
    // lets CommitGroup find and invalidate this entry if the commit fails.
    log.held = std::move(next);
    log.batch = b;
    waitFor = b;
    recorded = true;
    return {};
  };
  Status result = step();
  // Reached however step ended, since its returns only leave the lambda. A return from
  // AddCheckpoint itself between the increment and here would keep the count above 0, and the
  // group would never commit.
  --waiting_;
  // The last add of the group commits for all; the others wait for it.
  if (open_ && waiting_ == 0) CommitGroup(lock);
  // A conflict waits here too; if its commit fails, the store's error is answered in place of the
  // refusal.
  if (waitFor > 0) {
    if (auto c = AwaitCommit(lock, waitFor); !c) return Fail(Wrap("recording the checkpoint", std::move(c).error()));
  }
  // The callback and the signing run without the lock, so they do not hold up other adds.
  lock.unlock();
  if (!result) return Fail(std::move(result).error());
  if (recorded && opts_.afterRecord) opts_.afterRecord();
  // Recorded (or held already) and durable: only now is it cosigned.
  return Cosign(key_, logKey.id, Now(), text);
}

Result<std::vector<Held>> Cosigner::Logs() {
  std::unique_lock<std::mutex> lock(mu_);
  Quiet(lock);
  std::vector<Held> out;
  for (auto& [id, log] : logs_) {
    // One damaged record fails the whole list, rather than being left out of it.
    VASSIGN(Held h, ReadHeld(log));
    out.push_back(std::move(h));
  }
  return out;
}

Result<std::vector<Conflict>> Cosigner::Conflicts() {
  std::unique_lock<std::mutex> lock(mu_);
  Quiet(lock);
  return db_->Conflicts();
}

}  // namespace velmo::cosign
