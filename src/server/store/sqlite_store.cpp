/*
 * Keeps the log, its signed checkpoints and the tables derived from entries in one SQLite
 * database, and the newest checkpoint note a second time in a small file beside it. Opening takes
 * an exclusive file lock, switches the database to write-ahead logging, and creates or checks the
 * schema in one transaction. Reads run on pooled connections, each inside its own transaction,
 * while writes share a single writer connection; cosignatures have a third connection of their
 * own. Both the read views and the write transaction answer queries through the same class, so a
 * writer sees its own uncommitted rows. An appended entry and its side effects become visible
 * together at commit, or vanish when the transaction is dropped.
 */
#include "server/store/sqlite_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "base/encoding.h"
#include "base/files.h"
#include "base/text.h"
#include "crypto/sha256.h"

namespace velmo::server {
namespace {

// Open refuses a database whose stored version differs from this text. CREATE TABLE IF NOT EXISTS
// leaves an existing table as it is, so a changed column in kSchema reaches new databases only;
// such a change needs a new version here.
constexpr const char* kSchemaVersion = "1";

// The whole schema. Every statement is idempotent, so opening an existing store runs it again.
constexpr const char* kSchema[] = {
    "CREATE TABLE IF NOT EXISTS meta("
    " name TEXT PRIMARY KEY,"
    " value TEXT NOT NULL) WITHOUT ROWID",
    // The log itself: one row per entry, in index order, with its leaf hash.
    "CREATE TABLE IF NOT EXISTS entries("
    " idx INTEGER PRIMARY KEY,"
    " kind TEXT NOT NULL,"
    " body BLOB NOT NULL,"
    " slot INTEGER NOT NULL,"
    " time INTEGER NOT NULL,"
    " leaf BLOB NOT NULL)",
    // Signed tree heads, in the order they were made.
    "CREATE TABLE IF NOT EXISTS checkpoints("
    " id INTEGER PRIMARY KEY,"
    " tree_size INTEGER NOT NULL,"
    " root BLOB NOT NULL,"
    " note TEXT NOT NULL,"
    " note_hash BLOB NOT NULL,"
    " time INTEGER NOT NULL,"
    " slot INTEGER NOT NULL)",
    "CREATE INDEX IF NOT EXISTS checkpoints_by_size ON checkpoints(tree_size, id)",
    // Tag and digest statements, for lookups and the tag chain rule.
    "CREATE TABLE IF NOT EXISTS statements("
    " idx INTEGER PRIMARY KEY REFERENCES entries(idx),"
    " kind TEXT NOT NULL,"
    " repo TEXT NOT NULL,"
    " tag TEXT NOT NULL,"
    " seq INTEGER NOT NULL,"
    " digest TEXT NOT NULL,"
    " key_id TEXT NOT NULL,"
    " root_id TEXT NOT NULL,"
    " hash TEXT NOT NULL)",
    "CREATE INDEX IF NOT EXISTS statements_by_tag ON statements(repo, tag, seq)",
    "CREATE INDEX IF NOT EXISTS statements_by_digest ON statements(repo, digest)",
    "CREATE INDEX IF NOT EXISTS statements_by_key ON statements(key_id, idx)",
    // Registered signing keys with their public keys and their root's, and revocations.
    "CREATE TABLE IF NOT EXISTS keys("
    " key_id TEXT PRIMARY KEY,"
    " root_id TEXT NOT NULL,"
    " ed25519 BLOB NOT NULL,"
    " mldsa65 BLOB NOT NULL,"
    " root_ed25519 BLOB NOT NULL,"
    " root_mldsa65 BLOB NOT NULL,"
    " register_idx INTEGER NOT NULL REFERENCES entries(idx),"
    " revoked_idx INTEGER REFERENCES entries(idx),"
    " revoked_slot INTEGER NOT NULL DEFAULT 0,"
    " reason TEXT NOT NULL DEFAULT '') WITHOUT ROWID",
    // The root that first published for each repository holds it.
    "CREATE TABLE IF NOT EXISTS repos("
    " repo TEXT PRIMARY KEY,"
    " root_id TEXT NOT NULL,"
    " first_idx INTEGER NOT NULL REFERENCES entries(idx)) WITHOUT ROWID",
    // What the log saw registries serve for tags (witness records).
    "CREATE TABLE IF NOT EXISTS witnesses("
    " idx INTEGER PRIMARY KEY REFERENCES entries(idx),"
    " repo TEXT NOT NULL,"
    " tag TEXT NOT NULL,"
    " digest TEXT NOT NULL,"
    " prev_digest TEXT NOT NULL,"
    " observed_at TEXT NOT NULL)",
    "CREATE INDEX IF NOT EXISTS witnesses_by_tag ON witnesses(repo, tag, idx)",
    // Proven claims of repositories: each challenge serves one claim only.
    "CREATE TABLE IF NOT EXISTS claims("
    " idx INTEGER PRIMARY KEY REFERENCES entries(idx),"
    " repo TEXT NOT NULL,"
    " root_id TEXT NOT NULL,"
    " challenge TEXT NOT NULL UNIQUE,"
    " artifact TEXT NOT NULL)",
    "CREATE INDEX IF NOT EXISTS claims_by_repo ON claims(repo, idx)",
    // Cosignatures of checkpoints, one per tree size and cosigner, with the checkpoint they sign
    // (its row in checkpoints may be pruned).
    "CREATE TABLE IF NOT EXISTS cosignatures("
    " tree_size INTEGER NOT NULL,"
    " key_id TEXT NOT NULL,"
    " root BLOB NOT NULL,"
    " note TEXT NOT NULL,"
    " note_hash BLOB NOT NULL,"
    " time INTEGER NOT NULL,"
    " slot INTEGER NOT NULL,"
    " line TEXT NOT NULL,"
    " kept INTEGER NOT NULL,"
    " PRIMARY KEY(tree_size, key_id)) WITHOUT ROWID",
};

// sqlite3_errmsg describes the latest call on the connection, so this must run before anything
// else uses it. A null db is allowed because a failed open may leave no handle at all, and then
// the message ends after what.
Unexpected DbErr(sqlite3* db, std::string_view what) {
  std::string msg = "store: " + std::string(what);
  if (db) msg += ": " + std::string(sqlite3_errmsg(db));
  return Err(msg);
}

// One database connection with its cache of prepared statements. Used by one thread at a time.
class Conn {
 public:
  // Statements are finalized first, since sqlite3_close_v2 keeps a connection alive for as long as
  // it has unfinalized statements. After a failed open the map is empty and db_ may be null, which
  // the close accepts.
  ~Conn() {
    for (auto& [sql, st] : stmts_) sqlite3_finalize(st);
    sqlite3_close_v2(db_);
  }

  // The object exists before the database is opened, so on any early return its destructor closes
  // whatever handle was made.
  static Result<std::unique_ptr<Conn>> Open(const std::string& path, bool readOnly) {
    auto c = std::unique_ptr<Conn>(new Conn());
    // Readers open read-write (a read-only connection cannot always map the WAL index) and are
    // then confined to reading by query_only.
    int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE | SQLITE_OPEN_READWRITE;
    // A reader goes without the create flag, so a missing database file is an error for it and not
    // the start of a new, empty database.
    if (!readOnly) flags |= SQLITE_OPEN_CREATE;
    if (sqlite3_open_v2(path.c_str(), &c->db_, flags, nullptr) != SQLITE_OK) {
      // The message is copied into e while the handle is still open; c closes it on return.
      auto e = DbErr(c->db_, "open " + path);
      return e;
    }
    sqlite3_extended_result_codes(c->db_, 1);
    // A statement that meets another connection's lock retries for up to 10,000 ms before it fails
    // as busy. The writer and the cosignature connection both write to this database, so they do
    // meet.
    sqlite3_busy_timeout(c->db_, 10000);
    // Settings that are per connection. The journal mode is set once by the writer.
    VTRY(c->Exec("PRAGMA synchronous=FULL"));
    // SQLite parses REFERENCES but does not enforce it unless this is set on the connection. With
    // it on, a row that names an entry index can go in only after that entry, which fixes the
    // order of inserts in Append.
    VTRY(c->Exec("PRAGMA foreign_keys=ON"));
    if (readOnly) VTRY(c->Exec("PRAGMA query_only=ON"));
    return c;
  }

  sqlite3* db() const { return db_; }

  // Runs a statement without parameters or results (pragmas, schema, transaction control).
  Status Exec(const char* sql) {
    // sqlite3_exec allocates the message itself, so it is copied into a string and then given back
    // with sqlite3_free.
    char* msg = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
      std::string text = msg ? msg : "error";
      sqlite3_free(msg);
      return Err("store: " + text);
    }
    return {};
  }

  // Runs a cached statement without parameters or results: the transaction control of every read
  // and write, which sqlite3_exec would parse again each time.
  Status Step(const char* sql) {
    VASSIGN(sqlite3_stmt * st, Prepare(sql));
    int rc = sqlite3_step(st);
    if (rc == SQLITE_DONE || rc == SQLITE_ROW) {
      sqlite3_reset(st);
      return {};
    }
    // The text is taken before the reset, because the reset is itself a call on this connection
    // and may change what errmsg returns.
    std::string text = sqlite3_errmsg(db_);
    sqlite3_reset(st);
    return Err("store: " + text);
  }

  // The cached prepared statement for sql, reset and with its bindings cleared.
  Result<sqlite3_stmt*> Prepare(const char* sql) {
    // The map is keyed by the text of the SQL, not by the pointer, so equal texts from different
    // callers share one statement. Asking for a statement that is still being stepped resets it
    // under its first user; two live queries on one connection must therefore have different SQL.
    auto it = stmts_.find(sql);
    if (it != stmts_.end()) {
      sqlite3_reset(it->second);
      sqlite3_clear_bindings(it->second);
      return it->second;
    }
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK)
      return DbErr(db_, "prepare");
    // The map owns the statement from here until the Conn is destroyed. Callers only reset it and
    // never finalize it.
    stmts_.emplace(sql, st);
    return st;
  }

 private:
  Conn() = default;
  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*> stmts_;
};

// A bound, running statement: binds parameters in order, steps rows, resets on destruction so
// that the connection's read transaction is not held open by a half-read statement.
class Query {
 public:
  // Takes a statement fresh from Prepare, with no bindings left from its last use. The Conn must
  // outlive the Query, as both the statement and the error texts belong to it.
  Query(Conn& c, sqlite3_stmt* st) : c_(c), st_(st) {}
  ~Query() { sqlite3_reset(st_); }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  // Parameters are numbered from 1 and each bind call takes the next number, so the calls must
  // follow the order ?1, ?2, ?3 of the SQL. A number used several times in the SQL is bound once.
  Query& bind(int64_t v) {
    if (sqlite3_bind_int64(st_, ++n_, v) != SQLITE_OK) bad_ = true;
    return *this;
  }
  Query& bindText(std::string_view v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's string may go
    // away before the statement is stepped.
    if (sqlite3_bind_text64(st_, ++n_, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
      bad_ = true;
    return *this;
  }
  Query& bindBlob(std::span<const uint8_t> v) {
    // A zero-length blob must still bind as a blob, not as NULL.
    static const uint8_t kEmpty = 0;
    const void* p = v.empty() ? &kEmpty : v.data();
    if (sqlite3_bind_blob64(st_, ++n_, p, v.size(), SQLITE_TRANSIENT) != SQLITE_OK) bad_ = true;
    return *this;
  }
  Query& bindNull() {
    if (sqlite3_bind_null(st_, ++n_) != SQLITE_OK) bad_ = true;
    return *this;
  }

  // true with a row, false when done.
  Result<bool> step() {
    // A failed bind is remembered and reported here, which is what lets the bind calls be chained
    // without a check after each. Without this test the statement would run with NULL in place of
    // the missing value.
    if (bad_) return DbErr(c_.db(), "bind");
    int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return DbErr(c_.db(), "step");
  }
  // One step completes an INSERT, UPDATE or DELETE that returns no rows, which is what this is
  // for. On a SELECT it would fetch the first row and drop it.
  Status run() {
    VASSIGN(bool row, step());
    (void)row;
    return {};
  }

  int64_t i64(int col) const { return sqlite3_column_int64(st_, col); }
  uint64_t u64(int col) const { return static_cast<uint64_t>(sqlite3_column_int64(st_, col)); }
  // Needed wherever NULL and 0 differ, since the integer getters give 0 for NULL. Entry index 0 is
  // a real entry, so a revoked_idx read without this check would make an unrevoked key look
  // revoked by entry 0.
  bool isNull(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }
  std::string text(int col) const {
    // The text is fetched before its length: the first call may convert the value, and the byte
    // count then belongs to the converted text. The explicit length also keeps any zero bytes
    // inside the value.
    const unsigned char* p = sqlite3_column_text(st_, col);
    int n = sqlite3_column_bytes(st_, col);
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
  }
  Bytes blob(int col) const {
    const void* p = sqlite3_column_blob(st_, col);
    int n = sqlite3_column_bytes(st_, col);
    if (!p || n <= 0) return {};
    auto b = static_cast<const uint8_t*>(p);
    return Bytes(b, b + n);
  }
  // Views into the row, valid until the next step or reset.
  std::string_view textView(int col) const {
    const unsigned char* p = sqlite3_column_text(st_, col);
    int n = sqlite3_column_bytes(st_, col);
    return p ? std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(n)) : std::string_view();
  }
  std::string_view blobView(int col) const {
    const void* p = sqlite3_column_blob(st_, col);
    int n = sqlite3_column_bytes(st_, col);
    return p && n > 0 ? std::string_view(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string_view();
  }
  std::string blobText(int col) const {
    const void* p = sqlite3_column_blob(st_, col);
    int n = sqlite3_column_bytes(st_, col);
    if (!p || n <= 0) return {};
    return std::string(static_cast<const char*>(p), static_cast<size_t>(n));
  }
  Result<tlog::Hash> hash(int col) const {
    const void* p = sqlite3_column_blob(st_, col);
    int n = sqlite3_column_bytes(st_, col);
    tlog::Hash h{};
    // A stored value of another length is reported as an error instead of being cut or padded, so
    // a damaged row cannot pass for a different hash.
    if (!p || n != static_cast<int>(h.size())) return Err("store: a stored hash is not 32 bytes");
    std::memcpy(h.data(), p, h.size());
    return h;
  }

 private:
  Conn& c_;
  sqlite3_stmt* st_;
  int n_ = 0;
  bool bad_ = false;
};

// The caller declares holder, which owns the Query; the returned pointer is valid only while
// holder lives. When holder leaves its scope, on an early return too, the statement is reset.
Result<Query*> Make(Conn& c, const char* sql, std::unique_ptr<Query>& holder) {
  VASSIGN(sqlite3_stmt * st, c.Prepare(sql));
  holder = std::make_unique<Query>(c, st);
  return holder.get();
}

// SQLite integers are signed; indexes and limits beyond its range read as "nothing there".
int64_t Clamp(uint64_t v) { return v > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v); }

// RowOf reads these nine columns by position, 0 to 8. A column added, removed or moved here must
// change there as well, or the fields are filled from the wrong columns.
constexpr const char* kStatementCols = "idx, kind, repo, tag, seq, digest, key_id, root_id, hash";

StatementRow RowOf(const Query& q) {
  StatementRow r;
  r.index = q.u64(0);
  r.kind = q.text(1);
  r.repo = q.text(2);
  r.tag = q.text(3);
  r.seq = q.i64(4);
  r.digest = q.text(5);
  r.keyID = q.text(6);
  r.rootID = q.text(7);
  r.hash = q.text(8);
  return r;
}

class SQLiteStore;

// Reads shared by views and the write transaction, on one connection.
class ConnView {
 public:
  explicit ConnView(Conn& c) : c_(c) {}

  // The size is one more than the highest index: entries 0 to 4 give 5, and an empty table gives 0
  // through COALESCE. This equals the number of entries only while indexes start at 0 and have no
  // gaps.
  Result<uint64_t> Size() {
    std::unique_ptr<Query> h;
    VASSIGN(Query * q, Make(c_, "SELECT COALESCE(MAX(idx) + 1, 0) FROM entries", h));
    VASSIGN(bool row, q->step());
    return row ? q->u64(0) : 0;
  }

  // Calls fn for entries in index order until limit is reached, the rows end or fn returns false.
  // The kind and body handed to fn point into the current row and must be copied if kept. fn must
  // not call ScanEntries, Entries or EntryAt on the same view: they use the same cached statement
  // and would restart this scan.
  Status ScanEntries(uint64_t start, uint64_t limit, const std::function<bool(const EntryRef&)>& fn) {
    // A start beyond the signed range is answered here with nothing. Clamp would otherwise turn it
    // into INT64_MAX, which is a different index from the one asked for.
    if (limit == 0 || start > static_cast<uint64_t>(INT64_MAX)) return {};
    std::unique_ptr<Query> h;
    VASSIGN(Query * q, Make(c_, "SELECT idx, kind, body, slot, time FROM entries WHERE idx >= ?1 ORDER BY idx LIMIT ?2", h));
    // Clamp matters for a limit such as UINT64_MAX: a plain cast would give -1, which SQLite takes
    // as no limit at all, while Clamp gives INT64_MAX.
    q->bind(Clamp(start)).bind(Clamp(limit));
    for (;;) {
      VASSIGN(bool row, q->step());
      if (!row) break;
      EntryRef e;
      e.index = q->u64(0);
      e.kind = q->textView(1);
      e.body = q->blobView(2);
      e.slot = q->u64(3);
      e.time = q->i64(4);
      if (!fn(e)) break;
    }
    return {};
  }

  Result<std::vector<tlog::Entry>> Entries(uint64_t start, uint64_t limit) {
    std::vector<tlog::Entry> out;
    VTRY(ScanEntries(start, limit, [&](const EntryRef& e) {
      // The strings are built here because the views in e are only good until the scan moves to
      // the next row.
      out.push_back({e.index, std::string(e.kind), std::string(e.body), e.slot, e.time});
      return true;
    }));
    return out;
  }

  // Returns an unbroken run of leaf hashes beginning exactly at start. With rows 5, 6 and 8,
  // Leaves(5, 10) gives the two hashes of 5 and 6, and Leaves(7, 10) gives none. Callers must
  // compare the length of the result with what they asked for.
  Result<std::vector<tlog::Hash>> Leaves(uint64_t start, uint64_t limit) {
    std::vector<tlog::Hash> out;
    if (limit == 0 || start > static_cast<uint64_t>(INT64_MAX)) return out;
    std::unique_ptr<Query> h;
    VASSIGN(Query * q, Make(c_, "SELECT idx, leaf FROM entries WHERE idx >= ?1 ORDER BY idx LIMIT ?2", h));
    q->bind(Clamp(start)).bind(Clamp(limit));
    for (uint64_t want = start;; ++want) {
      VASSIGN(bool row, q->step());
      if (!row) break;
      if (q->u64(0) != want) break;  // a gap: the caller finds the entry missing
      VASSIGN(tlog::Hash leaf, q->hash(1));
      out.push_back(leaf);
    }
    return out;
  }

  // Newest means the highest id, so the one added last, and not the greatest tree size; several
  // checkpoints may cover the same size. A stored hash of the wrong length makes the read fail,
  // while an empty table gives an empty optional.
  Result<std::optional<tlog::Checkpoint>> LatestCheckpoint() {
    std::unique_ptr<Query> h;
    VASSIGN(Query * q, Make(c_,
                            "SELECT tree_size, root, note, note_hash, time, slot FROM checkpoints "
                            "ORDER BY id DESC LIMIT 1",
                            h));
    VASSIGN(bool row, q->step());
    if (!row) return std::optional<tlog::Checkpoint>();
    tlog::Checkpoint cp;
    cp.TreeSize = q->u64(0);
    VASSIGN(cp.Root, q->hash(1));
    cp.Note = q->text(2);
    VASSIGN(cp.NoteHash, q->hash(3));
    cp.Time = q->i64(4);
    cp.Slot = q->u64(5);
    return std::optional<tlog::Checkpoint>(std::move(cp));
  }

  Result<std::optional<KeyRecord>> Key(std::string_view keyID) {
    std::unique_ptr<Query> h;
    VASSIGN(Query * q, Make(c_,
                            "SELECT key_id, root_id, ed25519, mldsa65, root_ed25519, root_mldsa65, register_idx, "
                            "revoked_idx, revoked_slot, reason FROM keys WHERE key_id = ?1",
                            h));
    q->bindText(keyID);
    VASSIGN(bool row, q->step());
    if (!row) return std::optional<KeyRecord>();
    KeyRecord k;
    k.keyID = q->text(0);
    k.rootID = q->text(1);
    k.ed25519 = q->blob(2);
    k.mldsa65 = q->blob(3);
    k.rootEd25519 = q->blob(4);
    k.rootMLDSA65 = q->blob(5);
    k.registerIndex = q->u64(6);
    // revokedIndex stays unset for a key that has not been revoked. revokedSlot alone cannot show
    // that, because its column holds 0 by default.
    if (!q->isNull(7)) k.revokedIndex = q->u64(7);
    k.revokedSlot = q->u64(8);
    k.reason = q->text(9);
    return std::optional<KeyRecord>(std::move(k));
  }

  Result<std::optional<std::string>> Holder(std::string_view repo) {
    std::unique_ptr<Query> h;
    VASSIGN(Query * q, Make(c_, "SELECT root_id FROM repos WHERE repo = ?1", h));
    q->bindText(repo);
    VASSIGN(bool row, q->step());
    if (!row) return std::optional<std::string>();
    return std::optional<std::string>(q->text(0));
  }

  // The current end of a tag's chain: among its 'tag' statements the one with the highest seq, and
  // on equal seq the one logged later. If seq 3 stands at entries 10 and 14, the hash of entry 14
  // is returned.
  Result<std::optional<TagHead>> Head(std::string_view repo, std::string_view tag) {
    std::unique_ptr<Query> h;
    VASSIGN(Query * q, Make(c_,
                            "SELECT seq, hash FROM statements WHERE repo = ?1 AND tag = ?2 AND kind = 'tag' "
                            "ORDER BY seq DESC, idx DESC LIMIT 1",
                            h));
    q->bindText(repo).bindText(tag);
    VASSIGN(bool row, q->step());
    if (!row) return std::optional<TagHead>();
    TagHead t;
    t.seq = q->i64(0);
    t.hash = q->text(1);
    return std::optional<TagHead>(std::move(t));
  }

  // Reads the statement to its end and copies each row. The query must select kStatementCols in
  // that order and be fully bound.
  Result<std::vector<StatementRow>> Rows(Query& q) {
    std::vector<StatementRow> out;
    for (;;) {
      VASSIGN(bool row, q.step());
      if (!row) break;
      out.push_back(RowOf(q));
    }
    return out;
  }

  Result<std::vector<StatementRow>> TagStatements(std::string_view repo, std::string_view tag, uint64_t limit) {
    static const std::string sql = std::string("SELECT ") + kStatementCols +
                                   " FROM statements WHERE repo = ?1 AND tag = ?2 AND kind = 'tag' "
                                   "ORDER BY seq DESC, idx DESC LIMIT ?3";
    std::unique_ptr<Query> h;
    VASSIGN(Query * q, Make(c_, sql.c_str(), h));
    q->bindText(repo).bindText(tag).bind(Clamp(limit));
    return Rows(*q);
  }

  // Unlike TagStatements this has no filter on kind, so it finds the tag statements that name the
  // digest as well as the digest statements themselves, newest entry first.
  Result<std::vector<StatementRow>> DigestStatements(std::string_view repo, std::string_view digest, uint64_t limit) {
    static const std::string sql = std::string("SELECT ") + kStatementCols +
                                   " FROM statements WHERE repo = ?1 AND digest = ?2 ORDER BY idx DESC LIMIT ?3";
    std::unique_ptr<Query> h;
    VASSIGN(Query * q, Make(c_, sql.c_str(), h));
    q->bindText(repo).bindText(digest).bind(Clamp(limit));
    return Rows(*q);
  }

  Result<std::vector<StatementRow>> RepoStatements(std::string_view repo, uint64_t limit) {
    static const std::string sql = std::string("SELECT ") + kStatementCols +
                                   " FROM statements WHERE repo = ?1 ORDER BY idx DESC LIMIT ?2";
    std::unique_ptr<Query> h;
    VASSIGN(Query * q, Make(c_, sql.c_str(), h));
    q->bindText(repo).bind(Clamp(limit));
    return Rows(*q);
  }

  Result<std::vector<StatementRow>> KeyStatements(std::string_view keyID, uint64_t limit) {
    static const std::string sql = std::string("SELECT ") + kStatementCols +
                                   " FROM statements WHERE key_id = ?1 ORDER BY idx DESC LIMIT ?2";
    std::unique_ptr<Query> h;
    VASSIGN(Query * q, Make(c_, sql.c_str(), h));
    q->bindText(keyID).bind(Clamp(limit));
    return Rows(*q);
  }

  // Gives one row per tag, its current head. The inner query picks the head by the same order as
  // Head, highest seq and then highest idx, so the two must be changed together. If tag a has seq
  // 1 and 2 and tag b has seq 1, the result is a at 2 and b at 1. The limit counts tags, in order
  // of name.
  Result<std::vector<StatementRow>> Tags(std::string_view repo, uint64_t limit) {
    static const std::string sql =
        std::string("SELECT ") + kStatementCols +
        " FROM statements AS s WHERE s.repo = ?1 AND s.kind = 'tag' AND s.idx = ("
        "SELECT t.idx FROM statements AS t WHERE t.repo = s.repo AND t.tag = s.tag AND t.kind = 'tag' "
        "ORDER BY t.seq DESC, t.idx DESC LIMIT 1) ORDER BY s.tag LIMIT ?2";
    std::unique_ptr<Query> h;
    VASSIGN(Query * q, Make(c_, sql.c_str(), h));
    q->bindText(repo).bind(Clamp(limit));
    return Rows(*q);
  }

  Result<std::vector<WitnessRow>> Witnesses(std::string_view repo, std::string_view tag, uint64_t limit) {
    std::unique_ptr<Query> h;
    VASSIGN(Query * q, Make(c_,
                            "SELECT idx, repo, tag, digest, prev_digest, observed_at FROM witnesses "
                            "WHERE repo = ?1 AND tag = ?2 ORDER BY idx DESC LIMIT ?3",
                            h));
    q->bindText(repo).bindText(tag).bind(Clamp(limit));
    std::vector<WitnessRow> out;
    for (;;) {
      VASSIGN(bool row, q->step());
      if (!row) break;
      WitnessRow w;
      w.index = q->u64(0);
      w.repo = q->text(1);
      w.tag = q->text(2);
      w.digest = q->text(3);
      w.prevDigest = q->text(4);
      w.observedAt = q->text(5);
      out.push_back(std::move(w));
    }
    return out;
  }

  Result<std::optional<tlog::Entry>> EntryAt(uint64_t index) {
    VASSIGN(auto list, Entries(index, 1));
    // Entries looks for the first index at or above the one asked for, so a missing entry would
    // yield its successor. With rows 6 and 9, asking for 7 fetches 9, and this comparison turns
    // that into an empty result.
    if (list.empty() || list[0].Index != index) return std::optional<tlog::Entry>();
    return std::optional<tlog::Entry>(std::move(list[0]));
  }

  // An absent name gives an empty optional and a stored empty value gives an empty string, so
  // callers can tell them apart. Open relies on this to recognise a database that has no schema
  // version yet.
  Result<std::optional<std::string>> Meta(std::string_view name) {
    std::unique_ptr<Query> h;
    VASSIGN(Query * q, Make(c_, "SELECT value FROM meta WHERE name = ?1", h));
    q->bindText(name);
    VASSIGN(bool row, q->step());
    if (!row) return std::optional<std::string>();
    return std::optional<std::string>(q->text(0));
  }

  // The range is half open: StatementsIn(10, 20) covers entries 10 to 19, so adjoining ranges
  // neither overlap nor leave a gap. There is no limit on rows, and an index without a statement
  // is simply absent from the result.
  Result<std::vector<StatementRow>> StatementsIn(uint64_t start, uint64_t end) {
    static const std::string sql =
        std::string("SELECT ") + kStatementCols + " FROM statements WHERE idx >= ?1 AND idx < ?2 ORDER BY idx";
    std::unique_ptr<Query> h;
    VASSIGN(Query * q, Make(c_, sql.c_str(), h));
    q->bind(Clamp(start)).bind(Clamp(end));
    return Rows(*q);
  }

  Result<std::vector<WitnessRow>> WitnessesIn(uint64_t start, uint64_t end) {
    std::unique_ptr<Query> h;
    VASSIGN(Query * q, Make(c_,
                            "SELECT idx, repo, tag, digest, prev_digest, observed_at FROM witnesses "
                            "WHERE idx >= ?1 AND idx < ?2 ORDER BY idx",
                            h));
    q->bind(Clamp(start)).bind(Clamp(end));
    return WitnessRows(*q);
  }

  // Fills ClaimRow by position, so every query passed in must select idx, repo, root_id, challenge
  // and artifact in this order, which must also be the order of the struct's fields.
  static Result<std::vector<ClaimRow>> ClaimRows(Query& q) {
    std::vector<ClaimRow> out;
    for (;;) {
      VASSIGN(bool row, q.step());
      if (!row) break;
      out.push_back({q.u64(0), q.text(1), q.text(2), q.text(3), q.text(4)});
    }
    return out;
  }

  static std::optional<ClaimRow> First(std::vector<ClaimRow> rows) {
    if (rows.empty()) return std::nullopt;
    return std::move(rows[0]);
  }

  // The challenge column is UNIQUE, so there is at most one row and no ORDER BY is needed.
  Result<std::optional<ClaimRow>> ClaimOf(std::string_view challenge) {
    std::unique_ptr<Query> h;
    VASSIGN(Query * q, Make(c_, "SELECT idx, repo, root_id, challenge, artifact FROM claims WHERE challenge = ?1", h));
    q->bindText(challenge);
    VASSIGN(auto rows, ClaimRows(*q));
    return First(std::move(rows));
  }

  // The claim with the highest entry index. Append gives the repository to the root of each claim
  // it adds, so this is the claim behind the latest such change of holder.
  Result<std::optional<ClaimRow>> NewestClaim(std::string_view repo) {
    std::unique_ptr<Query> h;
    VASSIGN(Query * q, Make(c_,
                            "SELECT idx, repo, root_id, challenge, artifact FROM claims WHERE repo = ?1 "
                            "ORDER BY idx DESC LIMIT 1",
                            h));
    q->bindText(repo);
    VASSIGN(auto rows, ClaimRows(*q));
    return First(std::move(rows));
  }

  Result<std::vector<ClaimRow>> ClaimsIn(uint64_t start, uint64_t end) {
    std::unique_ptr<Query> h;
    VASSIGN(Query * q, Make(c_,
                            "SELECT idx, repo, root_id, challenge, artifact FROM claims "
                            "WHERE idx >= ?1 AND idx < ?2 ORDER BY idx",
                            h));
    q->bind(Clamp(start)).bind(Clamp(end));
    return ClaimRows(*q);
  }

  // Walks the keys in key_id order, stopping early when fn returns false; leaving the function
  // resets the statement. Inside fn, another ScanKeys on the same view would restart this one, as
  // both use the same cached statement.
  Status ScanKeys(const std::function<bool(const KeyRecord&)>& fn) {
    std::unique_ptr<Query> h;
    VASSIGN(Query * q, Make(c_,
                            "SELECT key_id, root_id, ed25519, mldsa65, root_ed25519, root_mldsa65, register_idx, "
                            "revoked_idx, revoked_slot, reason FROM keys ORDER BY key_id",
                            h));
    for (;;) {
      VASSIGN(bool row, q->step());
      if (!row) return {};
      if (!fn(KeyOf(*q))) return {};
    }
  }

  Status ScanRepos(const std::function<bool(const RepoRow&)>& fn) {
    std::unique_ptr<Query> h;
    VASSIGN(Query * q, Make(c_, "SELECT repo, root_id, first_idx FROM repos ORDER BY repo", h));
    for (;;) {
      VASSIGN(bool row, q->step());
      if (!row) return {};
      if (!fn(RepoRow{q->text(0), q->text(1), q->u64(2)})) return {};
    }
  }

  static KeyRecord KeyOf(const Query& q) {
    KeyRecord k;
    k.keyID = q.text(0);
    k.rootID = q.text(1);
    k.ed25519 = q.blob(2);
    k.mldsa65 = q.blob(3);
    k.rootEd25519 = q.blob(4);
    k.rootMLDSA65 = q.blob(5);
    k.registerIndex = q.u64(6);
    if (!q.isNull(7)) k.revokedIndex = q.u64(7);
    k.revokedSlot = q.u64(8);
    k.reason = q.text(9);
    return k;
  }

  // Without a tree size NULL is bound, and COALESCE falls back to the largest size that has a
  // cosignature. With rows for sizes 100 and 250, no argument gives those of 250 and an argument
  // of 100 gives those of 100. On an empty table the comparison is with NULL, which matches
  // nothing, so the list is empty.
  Result<std::vector<CosignatureRow>> Cosignatures(std::optional<uint64_t> treeSize) {
    std::vector<CosignatureRow> out;
    std::unique_ptr<Query> h;
    VASSIGN(Query * q, Make(c_,
                            "SELECT tree_size, key_id, root, note, note_hash, time, slot, line, kept FROM cosignatures "
                            "WHERE tree_size = COALESCE(?1, (SELECT MAX(tree_size) FROM cosignatures)) "
                            "ORDER BY kept, key_id",
                            h));
    if (treeSize) q->bind(Clamp(*treeSize));
    else q->bindNull();
    for (;;) {
      VASSIGN(bool row, q->step());
      if (!row) break;
      CosignatureRow r;
      r.checkpoint.TreeSize = q->u64(0);
      r.keyID = q->text(1);
      VASSIGN(r.checkpoint.Root, q->hash(2));
      r.checkpoint.Note = q->text(3);
      VASSIGN(r.checkpoint.NoteHash, q->hash(4));
      r.checkpoint.Time = q->i64(5);
      r.checkpoint.Slot = q->u64(6);
      r.line = q->text(7);
      r.kept = q->i64(8);
      out.push_back(std::move(r));
    }
    return out;
  }

  static Result<std::vector<WitnessRow>> WitnessRows(Query& q) {
    std::vector<WitnessRow> out;
    for (;;) {
      VASSIGN(bool row, q.step());
      if (!row) break;
      out.push_back({q.u64(0), q.text(1), q.text(2), q.text(3), q.text(4), q.text(5)});
    }
    return out;
  }

 protected:
  // Held by reference: the view or transaction that contains this object must keep the connection
  // alive for as long.
  Conn& c_;
};

// Forwards the View interface to a ConnView.
#define VELMO_VIEW_READS(impl)                                                                              \
  Result<uint64_t> Size() override { return impl.Size(); }                                                  \
  Result<std::vector<tlog::Entry>> Entries(uint64_t s, uint64_t l) override { return impl.Entries(s, l); } \
  Status ScanEntries(uint64_t s, uint64_t l, const std::function<bool(const EntryRef&)>& fn) override {      \
    return impl.ScanEntries(s, l, fn);                                                                      \
  }                                                                                                         \
  Result<std::vector<tlog::Hash>> Leaves(uint64_t s, uint64_t l) override { return impl.Leaves(s, l); }    \
  Result<std::optional<tlog::Checkpoint>> LatestCheckpoint() override { return impl.LatestCheckpoint(); }  \
  Result<std::optional<KeyRecord>> Key(std::string_view k) override { return impl.Key(k); }                \
  Result<std::optional<std::string>> Holder(std::string_view r) override { return impl.Holder(r); }        \
  Result<std::optional<TagHead>> Head(std::string_view r, std::string_view t) override {                    \
    return impl.Head(r, t);                                                                                 \
  }                                                                                                         \
  Result<std::vector<StatementRow>> TagStatements(std::string_view r, std::string_view t, uint64_t l)       \
      override {                                                                                            \
    return impl.TagStatements(r, t, l);                                                                     \
  }                                                                                                         \
  Result<std::vector<StatementRow>> DigestStatements(std::string_view r, std::string_view d, uint64_t l)    \
      override {                                                                                            \
    return impl.DigestStatements(r, d, l);                                                                  \
  }                                                                                                         \
  Result<std::vector<StatementRow>> RepoStatements(std::string_view r, uint64_t l) override {              \
    return impl.RepoStatements(r, l);                                                                       \
  }                                                                                                         \
  Result<std::vector<StatementRow>> KeyStatements(std::string_view k, uint64_t l) override {                \
    return impl.KeyStatements(k, l);                                                                        \
  }                                                                                                         \
  Result<std::vector<StatementRow>> Tags(std::string_view r, uint64_t l) override { return impl.Tags(r, l); } \
  Result<std::vector<WitnessRow>> Witnesses(std::string_view r, std::string_view t, uint64_t l) override {  \
    return impl.Witnesses(r, t, l);                                                                         \
  }                                                                                                         \
  Result<std::optional<tlog::Entry>> EntryAt(uint64_t i) override { return impl.EntryAt(i); }             \
  Result<std::optional<std::string>> Meta(std::string_view n) override { return impl.Meta(n); }             \
  Result<std::vector<StatementRow>> StatementsIn(uint64_t s, uint64_t e) override {                        \
    return impl.StatementsIn(s, e);                                                                         \
  }                                                                                                         \
  Result<std::vector<WitnessRow>> WitnessesIn(uint64_t s, uint64_t e) override {                            \
    return impl.WitnessesIn(s, e);                                                                          \
  }                                                                                                         \
  Result<std::optional<ClaimRow>> ClaimOf(std::string_view c) override { return impl.ClaimOf(c); }         \
  Result<std::optional<ClaimRow>> NewestClaim(std::string_view r) override { return impl.NewestClaim(r); } \
  Result<std::vector<ClaimRow>> ClaimsIn(uint64_t s, uint64_t e) override { return impl.ClaimsIn(s, e); }  \
  Status ScanKeys(const std::function<bool(const KeyRecord&)>& fn) override { return impl.ScanKeys(fn); }   \
  Status ScanRepos(const std::function<bool(const RepoRow&)>& fn) override { return impl.ScanRepos(fn); }   \
  Result<std::vector<CosignatureRow>> Cosignatures(std::optional<uint64_t> n) override {                    \
    return impl.Cosignatures(n);                                                                            \
  }

// The checkpoint record file: two slots of kSlot bytes, written in turn, so that a write torn by
// a crash spoils only the slot being written and the other still holds the previous record. A
// slot is one header line, "velmo-logd checkpoint record <seq> <length> <sha256 of the note>",
// then the note; the rest of the slot is left as it was. The whole slot with the highest seq is
// the record. The file is made whole, with the first note in both slots, through a temporary file
// renamed into place; later records overwrite a slot in place and are synced with fdatasync, so
// that the file's blocks and size never change and a record costs one data sync.
constexpr size_t kSlot = 32 * 1024;
// The space at the end belongs to the marker, so the sequence number starts directly behind it.
constexpr std::string_view kSlotMagic = "velmo-logd checkpoint record ";

struct Slot {
  uint64_t seq = 0;
  std::string note;
};

// For seq 3 and a note of 120 bytes the header line ends in "3 120", a space and 64 hex digits,
// and the 120 bytes follow the newline. The result can exceed kSlot; KeepRecord checks that before
// anything is written.
std::string SlotText(uint64_t seq, std::string_view note) {
  std::string t(kSlotMagic);
  t += std::to_string(seq) + " " + std::to_string(note.size()) + " " + HexEncode(crypto::Sha256(note)) + "\n";
  t.append(note);
  return t;
}

// The slot if it is whole: a header that parses and a note of that length and hash.
std::optional<Slot> ParseSlot(std::string_view b) {
  if (b.substr(0, kSlotMagic.size()) != kSlotMagic) return std::nullopt;
  size_t eol = b.find('\n');
  // The longest header SlotText can make has 135 bytes before the newline: 29 for the marker, 20
  // for each of two numbers, 64 for the hash and 2 spaces. A newline found beyond 200 therefore
  // belongs to something else.
  if (eol == std::string_view::npos || eol > 200) return std::nullopt;
  std::string_view head = b.substr(kSlotMagic.size(), eol - kSlotMagic.size());
  size_t sp1 = head.find(' ');
  // If the first space is missing, sp2 takes over its npos, so the single test below covers both
  // separators.
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : head.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return std::nullopt;
  Slot slot;
  uint64_t len = 0;
  if (!ParseUint64(head.substr(0, sp1), slot.seq) || !ParseUint64(head.substr(sp1 + 1, sp2 - sp1 - 1), len))
    return std::nullopt;
  // eol lies inside b, so the subtraction cannot wrap, whereas adding a huge len to eol could.
  // Without this check substr would quietly return a shorter note.
  if (len > b.size() - eol - 1) return std::nullopt;
  std::string_view note = b.substr(eol + 1, len);
  // This catches a torn write, where a new header stands in front of a note that is still partly
  // the old one. Such a slot counts as not whole, and the other slot decides.
  if (head.substr(sp2 + 1) != HexEncode(crypto::Sha256(note))) return std::nullopt;
  slot.note = std::string(note);
  return slot;
}

// The record file as read: its newest whole slot, and which slot that is.
struct RecordFile {
  bool exists = false;
  bool fullSize = false;  // exactly two slots long
  std::optional<Slot> newest;
  // Meaningful only when newest is set; otherwise it is just the initial 0.
  int newestIndex = 0;
};

Result<RecordFile> ReadRecordFile(const std::string& path) {
  RecordFile r;
  VASSIGN(std::optional<std::string> read, ReadFileUpTo(path, 2 * kSlot, "checkpoint record"));
  if (!read) return r;
  r.exists = true;
  const std::string& bytes = *read;
  r.fullSize = bytes.size() == 2 * kSlot;
  for (int i = 0; i < 2; ++i) {
    // Copes with a file that was cut short. At 32,768 bytes or fewer the loop ends before slot 1;
    // at 40,000 bytes slot 1 is examined with the 7,232 bytes that are there, and still counts if
    // its header and note fit in them.
    if (bytes.size() <= i * kSlot) break;
    auto slot = ParseSlot(std::string_view(bytes).substr(i * kSlot, kSlot));
    // The higher sequence number wins whichever slot it is in: 7 in slot 0 and 8 in slot 1 gives
    // slot 1. Equal numbers leave slot 0 in place.
    if (slot && (!r.newest || slot->seq > r.newest->seq)) {
      r.newest = std::move(slot);
      r.newestIndex = i;
    }
  }
  return r;
}

// mu_ guards the reader pool and cosignMu_ the cosignature connection. The writer connection and
// the record state have no lock here, so callers must run one write transaction and one KeepRecord
// at a time. Views and transactions refer back to the store or its writer connection and must be
// destroyed before it.
class SQLiteStore : public Store {
 public:
  ~SQLiteStore() override {
    readers_.clear();
    writer_.reset();
    if (lockFd_ >= 0) close(lockFd_);
    if (dirFd_ >= 0) close(dirFd_);
    if (recordFd_ >= 0) close(recordFd_);
  }

  static Result<std::unique_ptr<Store>> Open(const std::string& path) {
    auto s = std::unique_ptr<SQLiteStore>(new SQLiteStore());
    s->path_ = path;
    // Create the file ourselves so that it (and the journal files SQLite derives from it) is
    // readable by the owner only.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return Err("cannot open " + path + ": " + std::strerror(errno));
    // LOCK_NB makes a second process fail at once instead of waiting for the first to end. The
    // lock lasts as long as the descriptor stays open, so lockFd_ is kept for the life of the
    // store.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      // errno is saved because close may overwrite it before it is examined.
      int err = errno;
      close(fd);
      if (err == EWOULDBLOCK) return Err("another process is using the log store " + path);
      return Err("cannot lock " + path + ": " + std::strerror(err));
    }
    s->lockFd_ = fd;
    s->record_ = CheckpointRecordPath(path);
    // The directory is synced after each rename of the record, so that the new name is durable.
    const std::string dir = DirOf(path);
    s->dirFd_ = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (s->dirFd_ < 0) return Err("cannot open the directory " + dir + ": " + std::strerror(errno));
    // A whole record file is written in place from its older slot on; any other (none yet, cut
    // short, no whole slot) is made anew at the next record. Reading it for the start checks is
    // ReadRecord's part.
    if (auto file = ReadRecordFile(s->record_); file && file->fullSize && file->newest) {
      // If this open fails, recordFd_ stays -1 and the next KeepRecord makes the whole file anew.
      // O_NOFOLLOW refuses a symbolic link in place of the record.
      s->recordFd_ = open(s->record_.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
      // The slot that does not hold the newest record is the one to overwrite. With seq 8 newest
      // in slot 1, the next write goes to slot 0 as seq 9, and slot 1 survives if that write is
      // torn.
      s->nextSlot_ = 1 - file->newestIndex;
      s->nextSeq_ = file->newest->seq + 1;
    }
    VASSIGN(s->writer_, Conn::Open(path, false));
    VTRY(s->writer_->Exec("PRAGMA journal_mode=WAL"));
    {
      // journal_mode answers with the mode in force; a file system without shared memory
      // support leaves it unchanged.
      std::unique_ptr<Query> h;
      VASSIGN(Query * q, Make(*s->writer_, "PRAGMA journal_mode", h));
      VASSIGN(bool row, q->step());
      if (!row || q->text(0) != "wal") return Err("store: " + path + " cannot use write-ahead logging");
    }
    // Schema, version check and version row share one transaction. The CREATE statements run
    // before the version is known, so on a mismatch the rollback is what leaves a database of
    // another version as it was.
    VTRY(s->writer_->Exec("BEGIN IMMEDIATE"));
    for (const char* sql : kSchema) {
      auto r = s->writer_->Exec(sql);
      if (!r) {
        (void)s->writer_->Exec("ROLLBACK");
        return Fail(r.error());
      }
    }
    ConnView v(*s->writer_);
    auto version = v.Meta("schema");
    if (!version) {
      (void)s->writer_->Exec("ROLLBACK");
      return Fail(version.error());
    }
    // No version row means the database is new to this code, so the version is recorded in the
    // same transaction that created the tables. A crash cannot leave tables without their version.
    if (!version->has_value()) {
      std::unique_ptr<Query> h;
      auto q = Make(*s->writer_, "INSERT INTO meta(name, value) VALUES('schema', ?1)", h);
      if (!q || !(*q)->bindText(kSchemaVersion).run()) {
        (void)s->writer_->Exec("ROLLBACK");
        return Err("store: cannot record the schema version");
      }
    } else if (**version != kSchemaVersion) {
      (void)s->writer_->Exec("ROLLBACK");
      return Err("store: " + path + " has schema version " + **version + ", this server reads version " +
                 kSchemaVersion);
    }
    VTRY(s->writer_->Exec("COMMIT"));
    return std::unique_ptr<Store>(std::move(s));
  }

  Result<std::unique_ptr<View>> Read() override;
  Result<std::unique_ptr<Txn>> Write() override;

  // Takes back a connection with no open transaction. When the pool already holds kMaxIdleReaders,
  // c is not stored and closes on return; this bounds the idle connections, not the number of
  // views open at once.
  void Release(std::unique_ptr<Conn> c) {
    std::lock_guard<std::mutex> lock(mu_);
    if (readers_.size() < kMaxIdleReaders) readers_.push_back(std::move(c));
  }

  Result<std::unique_ptr<Conn>> Acquire() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!readers_.empty()) {
        auto c = std::move(readers_.back());
        readers_.pop_back();
        return c;
      }
    }
    // The mutex has been released by now, so the slow work of opening a database file does not
    // hold up threads that return or take pooled connections.
    return Conn::Open(path_, true);
  }

  Conn& writer() { return *writer_; }

  Status KeepRecord(std::string_view note) override;
  Result<std::optional<std::string>> ReadRecord() override;
  std::string RecordName() const override { return record_; }
  Status KeepCosignature(const CosignatureRow& row) override;

 private:
  static constexpr size_t kMaxIdleReaders = 64;
  SQLiteStore() = default;
  Status MakeRecord(std::string_view note);

  // "log.db" gives ".", "/log.db" gives "/", and "/data/log.db" gives "/data". The first two are
  // separate cases because cutting at the slash would leave an empty name.
  static std::string DirOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
  }

  std::string path_;
  std::string record_;
  int lockFd_ = -1;
  int dirFd_ = -1;
  int recordFd_ = -1;  // the record file, once it is whole
  // The slot, 0 or 1, that the next record overwrites. It must be the one that does not hold the
  // newest whole record, and it changes only after a record has been synced.
  int nextSlot_ = 0;
  // Must be higher than both numbers in the file, as readers choose the slot with the higher one.
  uint64_t nextSeq_ = 1;
  std::unique_ptr<Conn> writer_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Conn>> readers_;
  // The connection that keeps cosignatures, beside the writer's; made at first use.
  std::mutex cosignMu_;
  std::unique_ptr<Conn> cosigner_;
};

// Holds one connection from the pool for its whole life. SQLite fixes the state a plain BEGIN sees
// at the first read after it, and from then on all reads of the view agree, whatever the writer
// commits meanwhile.
class SQLiteView : public View {
 public:
  // v_ is built from *c_, so c_ must stay declared before v_: members are initialised in the order
  // of their declaration.
  SQLiteView(SQLiteStore& store, std::unique_ptr<Conn> c) : store_(store), c_(std::move(c)), v_(*c_) {}
  // A connection returns to the pool only when its COMMIT succeeded. Otherwise c_ is closed with
  // the view, so the next reader cannot inherit an open transaction.
  ~SQLiteView() override {
    // Ending the read transaction lets the writer's checkpoints reclaim the journal.
    if (c_->Step("COMMIT")) store_.Release(std::move(c_));
  }
  VELMO_VIEW_READS(v_)

 private:
  SQLiteStore& store_;
  std::unique_ptr<Conn> c_;
  ConnView v_;
};

// Made by Write, which has already begun the transaction. It reads through the writer's connection
// and so sees rows it has appended but not committed. Destroying it without Commit rolls
// everything back.
class SQLiteTxn : public Txn {
 public:
  explicit SQLiteTxn(Conn& c) : c_(c), v_(c) {}
  ~SQLiteTxn() override {
    if (!done_) (void)c_.Step("ROLLBACK");
  }
  VELMO_VIEW_READS(v_)

  Status Append(const tlog::Entry& e, const tlog::Hash& leaf, const SideEffects& side) override {
    {
      std::unique_ptr<Query> h;
      // The entry goes in first, because the rows below refer to its index through foreign keys
      // that are checked as each statement ends. An index already in use fails on the primary key.
      // If any later step fails, the rows before it are still pending, so the caller must drop the
      // transaction and not commit it.
      VASSIGN(Query * q, Make(c_, "INSERT INTO entries(idx, kind, body, slot, time, leaf) VALUES(?1, ?2, ?3, ?4, ?5, ?6)", h));
      VTRY(q->bind(Clamp(e.Index)).bindText(e.Kind).bindBlob(AsBytes(e.Body)).bind(Clamp(e.Slot)).bind(e.Time)
               .bindBlob(leaf)
               .run());
    }
    if (side.statement) {
      const StatementRow& s = *side.statement;
      std::unique_ptr<Query> h;
      VASSIGN(Query * q, Make(c_,
                              "INSERT INTO statements(idx, kind, repo, tag, seq, digest, key_id, root_id, hash) "
                              "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                              h));
      // The index is taken from the entry and not from the row's own index field, so the two
      // tables cannot disagree. The other side effects do the same.
      VTRY(q->bind(Clamp(e.Index)).bindText(s.kind).bindText(s.repo).bindText(s.tag).bind(s.seq).bindText(s.digest)
               .bindText(s.keyID)
               .bindText(s.rootID)
               .bindText(s.hash)
               .run());
    }
    if (side.newKey) {
      const KeyRecord& k = *side.newKey;
      std::unique_ptr<Query> h;
      // The revocation columns are left out: revoked_idx starts as NULL and the other two at their
      // defaults. A key_id that is already registered fails on the primary key.
      VASSIGN(Query * q, Make(c_,
                              "INSERT INTO keys(key_id, root_id, ed25519, mldsa65, root_ed25519, root_mldsa65, "
                              "register_idx) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                              h));
      VTRY(q->bindText(k.keyID).bindText(k.rootID).bindBlob(k.ed25519).bindBlob(k.mldsa65).bindBlob(k.rootEd25519)
               .bindBlob(k.rootMLDSA65)
               .bind(Clamp(e.Index))
               .run());
    }
    if (!side.revokeKeyID.empty()) {
      std::unique_ptr<Query> h;
      VASSIGN(Query * q, Make(c_,
                              "UPDATE keys SET revoked_idx = ?1, revoked_slot = ?2, reason = ?3 "
                              "WHERE key_id = ?4 AND revoked_idx IS NULL",
                              h));
      VTRY(q->bind(Clamp(e.Index)).bind(Clamp(e.Slot)).bindText(side.revokeReason).bindText(side.revokeKeyID).run());
      // sqlite3_changes counts the rows of the latest finished change, so it must follow the
      // UPDATE directly. The UPDATE skips keys already revoked, which preserves the first
      // revocation; a count of 0 then means an unknown or already revoked key, and the append
      // fails.
      if (sqlite3_changes(c_.db()) != 1) return Err("store: the revoked key is not registered or already revoked");
    }
    if (!side.claimRepo.empty()) {
      std::unique_ptr<Query> h;
      // Records the holder only if the repository has none. For a repository that is already held,
      // even by another root, the row stays as it is and the append still succeeds.
      VASSIGN(Query * q, Make(c_,
                              "INSERT INTO repos(repo, root_id, first_idx) VALUES(?1, ?2, ?3) "
                              "ON CONFLICT(repo) DO NOTHING",
                              h));
      VTRY(q->bindText(side.claimRepo).bindText(side.claimRoot).bind(Clamp(e.Index)).run());
    }
    if (side.claim) {
      const ClaimRow& c = *side.claim;
      {
        std::unique_ptr<Query> h;
        // A challenge used before breaks the UNIQUE rule here, so the append fails before the
        // holder in repos is touched.
        VASSIGN(Query * q, Make(c_,
                                "INSERT INTO claims(idx, repo, root_id, challenge, artifact) VALUES(?1, ?2, ?3, ?4, ?5)",
                                h));
        VTRY(q->bind(Clamp(e.Index)).bindText(c.repo).bindText(c.rootID).bindText(c.challenge).bindText(c.artifact)
                 .run());
      }
      // The newest proven claim holds the repository, whoever held it before.
      std::unique_ptr<Query> h;
      // In contrast to the insert for claimRepo, a conflict here replaces the holder. If root A
      // has held the repository since entry 3 and root B proves a claim at entry 40, the row
      // becomes B with first_idx 40.
      VASSIGN(Query * q, Make(c_,
                              "INSERT INTO repos(repo, root_id, first_idx) VALUES(?1, ?2, ?3) "
                              "ON CONFLICT(repo) DO UPDATE SET root_id = excluded.root_id, first_idx = excluded.first_idx",
                              h));
      VTRY(q->bindText(c.repo).bindText(c.rootID).bind(Clamp(e.Index)).run());
    }
    if (side.witness) {
      const WitnessRow& w = *side.witness;
      std::unique_ptr<Query> h;
      VASSIGN(Query * q, Make(c_,
                              "INSERT INTO witnesses(idx, repo, tag, digest, prev_digest, observed_at) "
                              "VALUES(?1, ?2, ?3, ?4, ?5, ?6)",
                              h));
      VTRY(q->bind(Clamp(e.Index)).bindText(w.repo).bindText(w.tag).bindText(w.digest).bindText(w.prevDigest)
               .bindText(w.observedAt)
               .run());
    }
    return {};
  }

  Status AddCheckpoint(const tlog::Checkpoint& cp) override {
    std::unique_ptr<Query> h;
    // The id is left out, so SQLite assigns one more than the highest in the table. That makes id
    // the order of creation, on which LatestCheckpoint and PruneCheckpoints both rely.
    VASSIGN(Query * q, Make(c_,
                            "INSERT INTO checkpoints(tree_size, root, note, note_hash, time, slot) "
                            "VALUES(?1, ?2, ?3, ?4, ?5, ?6)",
                            h));
    return q->bind(Clamp(cp.TreeSize)).bindBlob(cp.Root).bindText(cp.Note).bindBlob(cp.NoteHash).bind(cp.Time)
        .bind(Clamp(cp.Slot))
        .run();
  }

  // Keeps the first and the last checkpoint of this tree size and deletes those between: of ids 4,
  // 5, 6 and 9, it removes 5 and 6. One or two rows are left alone. As the last one always stays,
  // pruning cannot change the result of LatestCheckpoint.
  Status PruneCheckpoints(uint64_t treeSize) override {
    std::unique_ptr<Query> h;
    VASSIGN(Query * q, Make(c_,
                            "DELETE FROM checkpoints WHERE tree_size = ?1 "
                            "AND id > (SELECT MIN(id) FROM checkpoints WHERE tree_size = ?1) "
                            "AND id < (SELECT MAX(id) FROM checkpoints WHERE tree_size = ?1)",
                            h));
    return q->bind(Clamp(treeSize)).run();
  }

  // Replaces any earlier value of the name. The name "schema" is taken by the version that Open
  // checks; storing another value under it would make the next Open refuse the database.
  Status SetMeta(std::string_view name, std::string_view value) override {
    std::unique_ptr<Query> h;
    VASSIGN(Query * q, Make(c_,
                            "INSERT INTO meta(name, value) VALUES(?1, ?2) "
                            "ON CONFLICT(name) DO UPDATE SET value = excluded.value",
                            h));
    return q->bindText(name).bindText(value).run();
  }

  Status Commit() override {
    // Set before the attempt, so the destructor does not send a ROLLBACK of its own whatever the
    // outcome. The object must not be used for further writes after this.
    done_ = true;
    auto r = c_.Step("COMMIT");
    if (!r) {
      // A failed COMMIT may leave the transaction open; roll it back so nothing of it remains.
      if (!sqlite3_get_autocommit(c_.db())) (void)c_.Step("ROLLBACK");
      return r;
    }
    return {};
  }

 private:
  Conn& c_;
  ConnView v_;
  bool done_ = false;
};

// The record file made whole: both slots in a temporary file, synced, renamed over the record,
// and the directory synced, so that a crash leaves either the old file or the new one.
Status SQLiteStore::MakeRecord(std::string_view note) {
  if (recordFd_ >= 0) {
    close(recordFd_);
    recordFd_ = -1;
  }
  // The file gets its full 65,536 bytes at once, with zeros behind each note. This is the size
  // Open requires before it will write slots in place.
  std::string bytes(2 * kSlot, '\0');
  std::string first = SlotText(1, note), second = SlotText(2, note);
  bytes.replace(0, first.size(), first);
  bytes.replace(kSlot, second.size(), second);
  VTRY(ReplaceFile(record_, record_ + ".tmp", bytes, "checkpoint record"));
  if (fsync(dirFd_) != 0) return Err("cannot sync the directory of " + record_ + ": " + std::strerror(errno));
  // Opened only after the rename, since a descriptor of the earlier file would go on writing to
  // the one that was replaced. If this fails, recordFd_ is -1 and the next record starts over from
  // a new file.
  recordFd_ = open(record_.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (recordFd_ < 0) return Err("cannot open the checkpoint record " + record_ + ": " + std::strerror(errno));
  // Both slots hold the same note, as seq 1 and seq 2. Slot 1 is thus the newest, and the next
  // record goes to slot 0 with seq 3.
  nextSlot_ = 0;
  nextSeq_ = 3;
  return {};
}

Status SQLiteStore::KeepRecord(std::string_view note) {
  const std::string text = SlotText(nextSeq_, note);
  // Checked before any write, because a longer text would run from slot 0 into slot 1 or past the
  // end of the file. It covers MakeRecord too: its numbers 1 and 2 have one digit, so its texts
  // are no longer than this one.
  if (text.size() > kSlot) return Err("the checkpoint note is too long for the checkpoint record");
  if (recordFd_ < 0) return MakeRecord(note);
  size_t done = 0;
  // Slot 0 starts at byte 0 and slot 1 at byte 32,768.
  const off_t at = static_cast<off_t>(nextSlot_) * static_cast<off_t>(kSlot);
  // pwrite may write fewer bytes than asked, so the loop goes on from where it stopped. An
  // interrupted call wrote nothing and is repeated; a result of 0 counts as a failure, which also
  // keeps the loop from running forever.
  while (done < text.size()) {
    ssize_t n = pwrite(recordFd_, text.data() + done, text.size() - done, at + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Err("cannot write the checkpoint record " + record_ + ": " + std::strerror(errno));
    done += static_cast<size_t>(n);
  }
  // Until this succeeds the slot may be spoilt; the other one still holds the previous record, and
  // the next attempt writes this slot again.
  if (fdatasync(recordFd_) != 0) return Err("cannot sync the checkpoint record " + record_ + ": " + std::strerror(errno));
  // Slot and number move on only after the sync. Following a new file the writes go to slot 0 as
  // 3, slot 1 as 4, slot 0 as 5, and so on.
  nextSlot_ = 1 - nextSlot_;
  ++nextSeq_;
  return {};
}

// Runs outside any write transaction, so the row is committed when the statement ends. SQLite
// allows one writer at a time, so while a Txn is open this waits, for at most the busy timeout. A
// thread that holds a Txn itself must not call it, as it would wait for its own lock and then
// fail.
Status SQLiteStore::KeepCosignature(const CosignatureRow& row) {
  std::lock_guard<std::mutex> lock(cosignMu_);
  if (!cosigner_) {
    VASSIGN(cosigner_, Conn::Open(path_, false));
  }
  const tlog::Checkpoint& cp = row.checkpoint;
  std::unique_ptr<Query> h;
  // A second cosignature by the same key for the same tree size replaces the first, checkpoint and
  // all. h is declared after lock, so the statement is reset before another thread can use the
  // connection.
  VASSIGN(Query * q, Make(*cosigner_,
                          "INSERT INTO cosignatures(tree_size, key_id, root, note, note_hash, time, slot, line, kept) "
                          "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
                          "ON CONFLICT(tree_size, key_id) DO UPDATE SET root = excluded.root, note = excluded.note, "
                          "note_hash = excluded.note_hash, time = excluded.time, slot = excluded.slot, "
                          "line = excluded.line, kept = excluded.kept",
                          h));
  return q->bind(Clamp(cp.TreeSize)).bindText(row.keyID).bindBlob(cp.Root).bindText(cp.Note).bindBlob(cp.NoteHash)
      .bind(cp.Time)
      .bind(Clamp(cp.Slot))
      .bindText(row.line)
      .bind(row.kept)
      .run();
}

// Reads the file anew by its path and does not use the descriptor or the counters kept for
// writing.
Result<std::optional<std::string>> SQLiteStore::ReadRecord() { return ReadCheckpointRecord(path_); }

Result<std::unique_ptr<View>> SQLiteStore::Read() {
  VASSIGN(auto c, Acquire());
  // A plain BEGIN takes no lock yet, so opening a view does not wait for the writer. If it fails,
  // the connection is closed and not returned to the pool.
  VTRY(c->Step("BEGIN"));
  return std::unique_ptr<View>(new SQLiteView(*this, std::move(c)));
}

Result<std::unique_ptr<Txn>> SQLiteStore::Write() {
  // IMMEDIATE takes the write lock now. A busy database is reported here and not halfway through
  // the appends, and what the transaction reads cannot be overtaken by another writer before it
  // writes. A second call while a Txn is still open fails, as SQLite does not nest transactions.
  VTRY(writer_->Step("BEGIN IMMEDIATE"));
  return std::unique_ptr<Txn>(new SQLiteTxn(*writer_));
}

}  // namespace

Result<std::unique_ptr<Store>> OpenSQLite(const std::string& path) { return SQLiteStore::Open(path); }

// "/data/log.db" gives "/data/log.db.checkpoint". The record must stay in the database's own
// directory, because that is the directory MakeRecord syncs after the rename.
std::string CheckpointRecordPath(const std::string& path) { return path + ".checkpoint"; }

// Takes the path of the database, not of the record, and needs no open store. No file gives an
// empty optional, a file without a whole slot is an error, and otherwise the newest whole note is
// returned. One whole slot is enough, even in a file that was cut short.
Result<std::optional<std::string>> ReadCheckpointRecord(const std::string& path) {
  const std::string record = CheckpointRecordPath(path);
  VASSIGN(RecordFile file, ReadRecordFile(record));
  if (!file.exists) return std::optional<std::string>();
  if (!file.newest)
    return Err("the checkpoint record " + record +
               " is damaged: neither of its two copies is whole. Restore it from a backup; if the database is "
               "known to hold every entry the log acknowledged, remove the record and it is written anew");
  return std::optional<std::string>(std::move(file.newest->note));
}

}  // namespace velmo::server
