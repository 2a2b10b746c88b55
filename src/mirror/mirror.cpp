#include "mirror/mirror.h"

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/files.h"
#include "crypto/sha256.h"
#include "dsse/dsse.h"
#include "json/json.h"
#include "statement/statement.h"
#include "tlog/path.h"
#include "verify/quick.h"

namespace velmo::mirror {
namespace {

constexpr const char* kFormat = "velmo.mirror/v4";
// The formats before lookup rows carried digests (v2) and before claims had rows (v3): their
// entries are kept and their rows made again.
constexpr const char* kFormatV2 = "velmo.mirror/v2";
constexpr const char* kFormatV3 = "velmo.mirror/v3";
constexpr const char* kFile = "log.db";

Error damaged(std::string msg) {
  Error e;
  e.msg = std::move(msg);
  e.apiCode = kDamaged;
  return e;
}

std::string sysError(const std::string& op, const std::string& path, int err) {
  return op + " " + path + ": " + std::strerror(err);
}

uint64_t fileBytes(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// A prepared statement, finalised when it goes out of scope.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &s_, nullptr); }
  ~Stmt() { sqlite3_finalize(s_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  bool ok() const { return rc_ == SQLITE_OK && s_; }
  sqlite3_stmt* get() const { return s_; }

 private:
  sqlite3_stmt* s_ = nullptr;
  int rc_ = SQLITE_ERROR;
};

std::string columnText(sqlite3_stmt* s, int i) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_blob(s, i));
  return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(s, i))) : std::string();
}

uint64_t nodeID(unsigned level, uint64_t pos) { return (static_cast<uint64_t>(level) << 56) | pos; }

// One lookup row: an entry is found by (a, kind, b); c is a key id the statement names.
struct Row {
  const char* kind;
  std::string a, b, c;
};

// Lookup rows are kept in groups by their first column. Each group's digest is the XOR of the
// SHA-256 of its rows and their count; the table's digest is the XOR of all rows' and the count
// of all rows. A row changed, added or removed changes its group's digest, which is checked
// whenever the group is read; a group removed with its rows changes the table's, which the
// copy's own check compares.
struct Sum {
  uint64_t n = 0;
  crypto::Hash x{};
  void add(const crypto::Hash& h) {
    ++n;
    for (size_t i = 0; i < x.size(); ++i) x[i] ^= h[i];
  }
  void add(const Sum& o) {
    n += o.n;
    for (size_t i = 0; i < x.size(); ++i) x[i] ^= o.x[i];
  }
  bool operator==(const Sum&) const = default;
};

void putLen(std::string& buf, std::string_view v) {
  const uint64_t n = v.size();
  for (int i = 0; i < 8; ++i) buf.push_back(static_cast<char>(n >> (8 * i)));
  buf.append(v);
}

crypto::Hash rowHash(std::string_view a, std::string_view kind, std::string_view b, std::string_view c, uint64_t idx) {
  std::string buf = "velmo lookup row\n";
  putLen(buf, a);
  putLen(buf, kind);
  putLen(buf, b);
  putLen(buf, c);
  for (int i = 0; i < 8; ++i) buf.push_back(static_cast<char>(idx >> (8 * i)));
  return crypto::Sha256(buf);
}

// The "repo" and "key_id" members of a tag or digest statement, as the holder rule reads them.
std::optional<std::pair<std::string, std::string>> authorOf(std::string_view payload) {
  auto v = json::Parse(payload);
  if (!v || !json::CheckObject(*v)) return std::nullopt;
  std::string repo, keyID;
  if (!json::Get(*v, "repo", repo) || !json::Get(*v, "key_id", keyID)) return std::nullopt;
  return std::pair<std::string, std::string>{std::move(repo), std::move(keyID)};
}

// The lookup rows of an entry. Every reader of a statement decodes its envelope and payload with
// the same functions before it compares a member, so an entry whose members do not decode here
// can never be the one a reader wants: rows of the decoded members find every entry a search
// can want (and the reader still checks each in full, so a row too many costs only a read).
std::vector<Row> rowsOf(const tlog::Entry& e) {
  using namespace statement;
  std::vector<Row> rows;
  const std::string_view k = e.Kind;
  if (k != kKindTag && k != kKindDigest && k != kKindRegister && k != kKindRevoke && k != kKindWitness &&
      k != kKindClaim)
    return rows;
  // The payload as the envelope holds it, found by the quick look where it can tell (no escapes,
  // one payload member, plain base64), which spares reading the signatures' JSON; else read in
  // full. An envelope that the quick look finds a payload in but that does not read in full gets
  // rows of a statement no reader will accept: harmless.
  std::string quick;
  std::optional<Bytes> raw;
  std::string_view p;
  const verify::Peek peek = verify::peekPayload(e.Body);
  if (peek.kind == verify::Peek::Invalid) return rows;
  if (peek.kind == verify::Peek::Payload && verify::decodePlainBase64(peek.token, quick)) {
    p = quick;
  } else {
    auto env = dsse::Parse(e.Body);
    if (!env) return rows;
    auto bytes = env->PayloadBytes();
    if (!bytes) return rows;
    raw = std::move(*bytes);
    p = AsText(*raw);
  }
  // A statement that decodes names its repository and key in the members the holder rule reads;
  // one that does not may still name them.
  auto author = [&](std::string repo, std::string keyID) {
    rows.push_back({"author", std::move(repo), "", std::move(keyID)});
  };
  if (k == kKindTag) {
    if (auto t = DecodeTag(p)) {
      rows.push_back({kKindTag, t->Repo, t->TagName, t->KeyID});
      author(t->Repo, t->KeyID);
    } else if (auto a = authorOf(p)) {
      author(std::move(a->first), std::move(a->second));
    }
  } else if (k == kKindDigest) {
    if (auto d = DecodeDigest(p)) {
      rows.push_back({kKindDigest, d->Repo, d->Digest, d->KeyID});
      author(d->Repo, d->KeyID);
    } else if (auto a = authorOf(p)) {
      author(std::move(a->first), std::move(a->second));
    }
  } else if (k == kKindRegister) {
    if (auto r = DecodeRegister(p)) rows.push_back({kKindRegister, r->KeyID, "", ""});
  } else if (k == kKindRevoke) {
    if (auto r = DecodeRevoke(p)) rows.push_back({kKindRevoke, r->KeyID, "", ""});
  } else if (k == kKindClaim) {
    if (auto c = DecodeClaim(p)) rows.push_back({kKindClaim, c->Repo, c->TagName, ""});
  } else if (auto w = DecodeWitness(p)) {
    rows.push_back({kKindWitness, w->Repo, w->TagName, ""});
  }
  return rows;
}

// An entry from a row of "SELECT idx, kind, slot, time, body".
void entryOf(sqlite3_stmt* s, tlog::Entry& e) {
  e.Index = static_cast<uint64_t>(sqlite3_column_int64(s, 0));
  e.Kind = columnText(s, 1);
  e.Slot = static_cast<uint64_t>(sqlite3_column_int64(s, 2));
  e.Time = sqlite3_column_int64(s, 3);
  e.Body = columnText(s, 4);
}

void bindText(sqlite3_stmt* s, int i, std::string_view v) {
  sqlite3_bind_blob(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}

}  // namespace

struct Mirror::Db {
  sqlite3* h = nullptr;
  sqlite3_stmt* nodeRead = nullptr;  // kept prepared: a proof reads dozens of nodes
  std::string path;
  ~Db() {
    sqlite3_finalize(nodeRead);
    sqlite3_close_v2(h);
  }

  // Opens the database file at p (made 0600 when missing) with the copy's settings and tables.
  Status open(const std::string& p) {
    path = p;
    if (::access(path.c_str(), F_OK) != 0) {
      // Made with owner-only permissions before SQLite opens it.
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) return Err(sysError("create", path, errno));
      ::close(fd);
    }
    if (sqlite3_open_v2(path.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return Fail(fail("open"));
    sqlite3_busy_timeout(h, 60000);
    // The lock on the folder already keeps every other run out, so a write-ahead log would buy
    // no concurrency; it would cost a second copy of everything a sync writes, and lookups in an
    // ever longer log while a first sync of a large log runs. A rollback journal holds only the
    // pages that existed before the transaction: a sync appends.
    VTRY(exec("PRAGMA journal_mode=DELETE"));
    VTRY(exec("PRAGMA synchronous=FULL"));
    VTRY(exec(
        "CREATE TABLE IF NOT EXISTS meta (k TEXT PRIMARY KEY, v BLOB NOT NULL);"
        "CREATE TABLE IF NOT EXISTS entries (idx INTEGER PRIMARY KEY, kind TEXT NOT NULL, slot INTEGER NOT NULL,"
        " time INTEGER NOT NULL, body BLOB NOT NULL);"
        // The tree's hashes: leaves at level 0 and the root of every complete subtree above them,
        // keyed by level << 56 | position within the level.
        "CREATE TABLE IF NOT EXISTS nodes (id INTEGER PRIMARY KEY, hash BLOB NOT NULL);"
        // What verification looks entries up by (see rowsOf).
        "CREATE TABLE IF NOT EXISTS lookup (a BLOB NOT NULL, kind TEXT NOT NULL, b BLOB NOT NULL, c BLOB NOT NULL,"
        " idx INTEGER NOT NULL);"
        "CREATE INDEX IF NOT EXISTS lookup_by ON lookup (a, kind, b);"
        // The digest of each group of lookup rows (see Sum).
        "CREATE TABLE IF NOT EXISTS lookup_sum (a BLOB PRIMARY KEY, v BLOB NOT NULL)"));
    ::chmod(path.c_str(), 0600);
    return {};
  }
  Error fail(const std::string& what) const {
    const int code = sqlite3_errcode(h);
    std::string msg = "the log copy in " + path + ": " + what + ": " + (h ? sqlite3_errmsg(h) : "cannot open");
    // Damage of the file itself; anything else (a full disk, permissions) is an ordinary failure.
    if (code == SQLITE_CORRUPT || code == SQLITE_NOTADB || code == SQLITE_FORMAT) return damaged(std::move(msg));
    Error e;
    e.msg = std::move(msg);
    return e;
  }
  Status exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(h, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      sqlite3_free(err);
      return Fail(fail(sql));
    }
    return {};
  }
  Result<std::optional<std::string>> meta(const char* key) {
    Stmt s(h, "SELECT v FROM meta WHERE k = ?");
    if (!s.ok()) return Fail(fail("read"));
    sqlite3_bind_text(s.get(), 1, key, -1, SQLITE_STATIC);
    const int rc = sqlite3_step(s.get());
    if (rc == SQLITE_ROW) return std::optional<std::string>(columnText(s.get(), 0));
    if (rc == SQLITE_DONE) return std::optional<std::string>();
    return Fail(fail("read"));
  }
  Status setMeta(const char* key, const std::string& value) {
    Stmt s(h, "INSERT OR REPLACE INTO meta (k, v) VALUES (?, ?)");
    if (!s.ok()) return Fail(fail("write"));
    sqlite3_bind_text(s.get(), 1, key, -1, SQLITE_STATIC);
    sqlite3_bind_blob(s.get(), 2, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(s.get()) != SQLITE_DONE) return Fail(fail("write"));
    return {};
  }
  // A digest from its stored form: 8 bytes of count, little-endian, then the 32-byte XOR.
  static std::optional<Sum> sumOf(std::string_view v) {
    Sum s;
    if (v.size() != 8 + s.x.size()) return std::nullopt;
    for (int i = 0; i < 8; ++i) s.n |= static_cast<uint64_t>(static_cast<uint8_t>(v[static_cast<size_t>(i)])) << (8 * i);
    std::memcpy(s.x.data(), v.data() + 8, s.x.size());
    return s;
  }
  static std::string textOf(const Sum& s) {
    std::string v;
    for (int i = 0; i < 8; ++i) v.push_back(static_cast<char>(s.n >> (8 * i)));
    v.append(reinterpret_cast<const char*>(s.x.data()), s.x.size());
    return v;
  }
  // The stored digest of group a (an empty one when the group has none), or of the whole
  // table when a is nothing.
  Result<Sum> sum(std::optional<std::string_view> a) {
    std::optional<std::string> text;
    if (a) {
      Stmt s(h, "SELECT v FROM lookup_sum WHERE a = ?");
      if (!s.ok()) return Fail(fail("read"));
      sqlite3_bind_blob(s.get(), 1, a->data(), static_cast<int>(a->size()), SQLITE_TRANSIENT);
      const int rc = sqlite3_step(s.get());
      if (rc == SQLITE_ROW) text = columnText(s.get(), 0);
      else if (rc != SQLITE_DONE) return Fail(fail("read"));
    } else {
      VASSIGN(text, meta("lookup_sum"));
    }
    if (!text) return Sum{};
    auto got = sumOf(*text);
    if (!got) return Fail(damaged("the log copy in " + path + " holds an unreadable digest of its lookup rows"));
    return *got;
  }
  Status setSum(std::optional<std::string_view> a, const Sum& v) {
    if (!a) return setMeta("lookup_sum", textOf(v));
    Stmt s(h, "INSERT OR REPLACE INTO lookup_sum (a, v) VALUES (?, ?)");
    if (!s.ok()) return Fail(fail("write"));
    sqlite3_bind_blob(s.get(), 1, a->data(), static_cast<int>(a->size()), SQLITE_TRANSIENT);
    const std::string t = textOf(v);
    sqlite3_bind_blob(s.get(), 2, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(s.get()) != SQLITE_DONE) return Fail(fail("write"));
    return {};
  }
  // Writes the rows of the entries given and adds them to the digests.
  Status addRows(std::span<const tlog::Entry> fresh) {
    Stmt row(h, "INSERT INTO lookup (a, kind, b, c, idx) VALUES (?, ?, ?, ?, ?)");
    if (!row.ok()) return Fail(fail("write"));
    std::map<std::string, Sum, std::less<>> groups;
    Sum all;
    for (const tlog::Entry& e : fresh) {
      for (const Row& r : rowsOf(e)) {
        sqlite3_reset(row.get());
        bindText(row.get(), 1, r.a);
        sqlite3_bind_text(row.get(), 2, r.kind, -1, SQLITE_STATIC);
        bindText(row.get(), 3, r.b);
        bindText(row.get(), 4, r.c);
        sqlite3_bind_int64(row.get(), 5, static_cast<sqlite3_int64>(e.Index));
        if (sqlite3_step(row.get()) != SQLITE_DONE) return Fail(fail("write"));
        const crypto::Hash rh = rowHash(r.a, r.kind, r.b, r.c, e.Index);
        groups[r.a].add(rh);
        all.add(rh);
      }
    }
    if (all.n == 0) return {};
    // One read and one write per group touched, through statements prepared once.
    Stmt get(h, "SELECT v FROM lookup_sum WHERE a = ?");
    Stmt put(h, "INSERT OR REPLACE INTO lookup_sum (a, v) VALUES (?, ?)");
    if (!get.ok() || !put.ok()) return Fail(fail("write"));
    for (const auto& [a, add] : groups) {
      sqlite3_reset(get.get());
      bindText(get.get(), 1, a);
      Sum have;
      const int rc = sqlite3_step(get.get());
      if (rc == SQLITE_ROW) {
        auto stored = sumOf(columnText(get.get(), 0));
        if (!stored) return Fail(damaged("the log copy in " + path + " holds an unreadable digest of its lookup rows"));
        have = *stored;
      } else if (rc != SQLITE_DONE) {
        return Fail(fail("read"));
      }
      have.add(add);
      const std::string t = textOf(have);
      sqlite3_reset(put.get());
      bindText(put.get(), 1, a);
      sqlite3_bind_blob(put.get(), 2, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(put.get()) != SQLITE_DONE) return Fail(fail("write"));
    }
    VASSIGN(Sum total, sum(std::nullopt));
    total.add(all);
    return setSum(std::nullopt, total);
  }
  Result<uint64_t> count() {
    Stmt s(h, "SELECT COALESCE(MAX(idx) + 1, 0) FROM entries");
    if (!s.ok() || sqlite3_step(s.get()) != SQLITE_ROW) return Fail(fail("read"));
    return static_cast<uint64_t>(sqlite3_column_int64(s.get(), 0));
  }
};

namespace {

// The pid a lock holder wrote into the lock file, when that process still runs; else 0.
long holderOf(int fd) {
  char buf[32] = {0};
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return 0;
  char* end = nullptr;
  const long pid = std::strtol(buf, &end, 10);
  if (pid <= 0 || end == buf) return 0;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return 0;
  return pid;
}

// Takes the lock (LOCK_EX or LOCK_SH) on fd. When another run holds it for more than a second,
// waiting hears of it once, and the wait goes on without a limit: that run ends by itself.
bool takeLock(int fd, int how, const LockWait& waiting) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (::flock(fd, how | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return false;
    if (std::chrono::steady_clock::now() - start >= std::chrono::seconds(1)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (waiting) waiting(holderOf(fd));
  while (::flock(fd, how) != 0)
    if (errno != EINTR) return false;
  return true;
}

}  // namespace

bool LockFile(int fd, int how, const LockWait& waiting) {
  if (!takeLock(fd, how, waiting)) return false;
  if (how == LOCK_EX) {
    // The holder's pid, for the message of a run that waits for it; without it, only that
    // message lacks the pid.
    const std::string pid = std::to_string(::getpid()) + "\n";
    const bool noted = ::ftruncate(fd, 0) == 0 && ::pwrite(fd, pid.data(), pid.size(), 0) > 0;
    (void)noted;
  }
  return true;
}

Result<std::string> DirFor(const std::string& home, const std::string& keyID) {
  if (keyID.empty() || keyID.size() > 128) return Err("log key id " + keyID + " cannot name a folder");
  for (char ch : keyID)
    if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_'))
      return Err("log key id " + keyID + " cannot name a folder");
  return home + "/mirror/" + keyID;
}

Result<Mirror> Mirror::Open(const std::string& dir, const std::string& keyID, const LockWait& waiting) {
  VTRY(MkdirAll(dir));
  Mirror m;
  m.dir_ = dir;
  const std::string lockPath = dir + "/lock";
  m.lockFd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (m.lockFd_ < 0) return Err(sysError("open", lockPath, errno));
  if (!LockFile(m.lockFd_, LOCK_EX, waiting)) return Err(sysError("lock", lockPath, errno));

  m.db_ = new Db;
  m.keyID_ = keyID;
  VTRY(m.db_->open(dir + "/" + kFile));
  VASSIGN(auto format, m.db_->meta("format"));
  VASSIGN(auto key, m.db_->meta("log_key_id"));
  if (!format) {
    VASSIGN(uint64_t n, m.db_->count());
    if (n != 0 || key) return Fail(damaged("the log copy in " + m.db_->path + " has no format mark"));
    VTRY(m.db_->exec("BEGIN IMMEDIATE"));
    VTRY(m.db_->setMeta("format", kFormat));
    VTRY(m.db_->setMeta("log_key_id", keyID));
    VTRY(m.db_->exec("COMMIT"));
  } else if ((*format == kFormatV2 || *format == kFormatV3) && key && *key == keyID) {
    VTRY(m.remakeRows_());
  } else if (*format != kFormat) {
    return Fail(damaged("the log copy in " + m.db_->path + " is of another format (" + *format + ")"));
  } else if (!key || *key != keyID) {
    return Fail(damaged("the log copy in " + m.db_->path + " belongs to another log key"));
  }
  return m;
}

Mirror::Mirror(Mirror&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)),
      parked_(std::exchange(o.parked_, nullptr)),
      commitEvery_(o.commitEvery_),
      sinceCommit_(o.sinceCommit_),
      lastCommitMs_(o.lastCommitMs_),
      addFailed_(o.addFailed_),
      keyID_(std::move(o.keyID_)),
      groups_(std::move(o.groups_)),
      lockFd_(std::exchange(o.lockFd_, -1)),
      dir_(std::move(o.dir_)) {}

Mirror::~Mirror() {
  delete db_;
  delete parked_;
  if (lockFd_ >= 0) ::close(lockFd_);  // releases the lock
}

Result<std::optional<logd::CheckpointView>> Mirror::checkpoint_() {
  VASSIGN(auto cpText, db_->meta("checkpoint"));
  if (!cpText) return std::optional<logd::CheckpointView>();
  auto v = json::Parse(*cpText);
  logd::CheckpointView cp;
  if (!v || !logd::FromJson(*v, cp))
    return Fail(damaged("the log copy in " + db_->path + " holds an unreadable checkpoint"));
  return std::optional<logd::CheckpointView>(std::move(cp));
}

Status Mirror::KeepCosigned(const std::string& answer) { return db_->setMeta("cosigned", answer); }

Result<std::optional<std::string>> Mirror::Cosigned() { return db_->meta("cosigned"); }

Result<Mirror::Contents> Mirror::Load() {
  Contents out;
  VASSIGN(out.checkpoint, checkpoint_());
  Stmt s(db_->h, "SELECT idx, kind, slot, time, body FROM entries ORDER BY idx");
  if (!s.ok()) return Fail(db_->fail("read"));
  int rc;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
    entryOf(s.get(), out.entries.emplace_back());
  }
  if (rc != SQLITE_DONE) return Fail(db_->fail("read"));
  if (!out.checkpoint && !out.entries.empty())
    return Fail(damaged("the log copy in " + db_->path + " holds entries but no checkpoint"));
  return out;
}

Result<Mirror::Tip> Mirror::ReadTip() {
  Tip t;
  VASSIGN(t.checkpoint, checkpoint_());
  Stmt s(db_->h, "SELECT idx, slot FROM entries ORDER BY idx DESC LIMIT 1");
  if (!s.ok()) return Fail(db_->fail("read"));
  const int rc = sqlite3_step(s.get());
  if (rc == SQLITE_ROW) {
    t.size = static_cast<uint64_t>(sqlite3_column_int64(s.get(), 0)) + 1;
    t.lastSlot = static_cast<uint64_t>(sqlite3_column_int64(s.get(), 1));
  } else if (rc != SQLITE_DONE) {
    return Fail(db_->fail("read"));
  }
  if (!t.checkpoint && t.size != 0)
    return Fail(damaged("the log copy in " + db_->path + " holds entries but no checkpoint"));
  return t;
}

namespace {

constexpr const char* kStageFile = "staging.db";
constexpr int64_t kStageCommitMs = 5000;

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Removes a database file and its journal; a file that is not there is no failure.
Status removeDb(const std::string& path) {
  for (const std::string& p : {path + "-journal", path})
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) return Err(sysError("remove", p, errno));
  return {};
}

}  // namespace

Status Mirror::Begin() {
  addFailed_ = false;
  sinceCommit_ = 0;
  lastCommitMs_ = nowMs();
  return db_->exec("BEGIN IMMEDIATE");
}

void Mirror::Abandon() {
  // What was staged stays for the next run to resume from: it is used only once checked. Not
  // after an Add that failed midway, which may have written an entry without its lookup rows.
  if (Staging() && !addFailed_ && sqlite3_get_autocommit(db_->h) == 0 && db_->exec("COMMIT")) return;
  (void)db_->exec("ROLLBACK");
}

Status Mirror::DropStage() {
  if (!Staging()) {
    // A staging area left beside a copy that was committed since is of no use.
    const std::string path = dir_ + "/" + kStageFile;
    if (::access(path.c_str(), F_OK) != 0) return {};
    return removeDb(path);
  }
  if (sqlite3_get_autocommit(db_->h) == 0) (void)db_->exec("ROLLBACK");
  const std::string path = db_->path;
  delete db_;
  db_ = std::exchange(parked_, nullptr);
  groups_.clear();
  return removeDb(path);
}

Result<Mirror::Staged> Mirror::Stage(uint64_t target) {
  if (Staging()) return Err("the log copy in " + db_->path + " is already staging a sync");
  VASSIGN(Tip tip, ReadTip());
  if (tip.size != 0 || tip.checkpoint) return Err("the log copy in " + db_->path + " is not empty");
  const std::string path = dir_ + "/" + kStageFile;
  Staged out;
  if (::access(path.c_str(), F_OK) == 0) {
    auto* stage = new Db;
    parked_ = std::exchange(db_, stage);
    std::string why;
    if (auto opened = stage->open(path); !opened) {
      why = opened.error().msg;
    } else {
      auto checked = checkStage_(target, out);
      if (checked) why = std::move(*checked);
      else if (checked.error().apiCode == kDamaged) why = checked.error().msg;
      else return Fail(std::move(checked).error());
    }
    if (!why.empty()) {
      out = Staged{};
      delete std::exchange(db_, std::exchange(parked_, nullptr));
      VTRY(removeDb(path));
      out.discarded = std::move(why);
    }
  }
  if (!Staging()) {
    VTRY(removeDb(path));  // a journal without its file is no one's to roll back
    auto* stage = new Db;
    parked_ = std::exchange(db_, stage);
    if (auto opened = stage->open(path); !opened) {
      delete std::exchange(db_, std::exchange(parked_, nullptr));
      return Fail(std::move(opened).error());
    }
    VTRY(db_->exec("BEGIN IMMEDIATE"));
    auto marked = [&]() -> Status {
      VTRY(db_->setMeta("format", kFormat));
      VTRY(db_->setMeta("log_key_id", keyID_));
      return db_->exec("COMMIT");
    }();
    if (!marked) {
      (void)db_->exec("ROLLBACK");
      delete std::exchange(db_, std::exchange(parked_, nullptr));
      return Fail(std::move(marked).error());
    }
  }
  commitEvery_ = std::max<uint64_t>(1, target / 20);
  groups_.clear();
  return out;
}

// The staging area's own check (see Stage): the reason it cannot be kept, or empty. Stored tree
// nodes are compared level by level, in order, with the nodes made again from the entries, so
// that the whole check reads each table once.
Result<std::string> Mirror::checkStage_(uint64_t target, Staged& out) {
  const std::string where = "the entries kept from an interrupted sync in " + db_->path;
  VASSIGN(auto format, db_->meta("format"));
  VASSIGN(auto key, db_->meta("log_key_id"));
  if (!format || *format != kFormat) return where + " are of another format";
  if (!key || *key != keyID_) return where + " belong to another log key";
  VASSIGN(uint64_t n, db_->count());
  if (n > target)
    return where + " are more (" + std::to_string(n) + ") than the log's checkpoint covers (" +
           std::to_string(target) + ")";

  // One cursor per level of the tree, each reading that level's stored nodes in order.
  std::vector<std::unique_ptr<Stmt>> levels;
  uint64_t nodesMade = 0;
  std::string fault;
  bool unread = false;
  auto expect = [&](unsigned level, uint64_t pos, const tlog::Hash& h) {
    ++nodesMade;
    if (!fault.empty()) return;
    while (levels.size() <= level) {
      auto st = std::make_unique<Stmt>(db_->h, "SELECT id, hash FROM nodes WHERE id >= ? AND id < ? ORDER BY id");
      if (!st->ok()) {
        unread = true;
        fault = "read";
        return;
      }
      const uint64_t l = levels.size();
      sqlite3_bind_int64(st->get(), 1, static_cast<sqlite3_int64>(nodeID(static_cast<unsigned>(l), 0)));
      sqlite3_bind_int64(st->get(), 2, static_cast<sqlite3_int64>(nodeID(static_cast<unsigned>(l + 1), 0)));
      levels.push_back(std::move(st));
    }
    sqlite3_stmt* st = levels[level]->get();
    if (sqlite3_step(st) != SQLITE_ROW || static_cast<uint64_t>(sqlite3_column_int64(st, 0)) != nodeID(level, pos) ||
        sqlite3_column_bytes(st, 1) != static_cast<int>(h.size()) ||
        std::memcmp(sqlite3_column_blob(st, 1), h.data(), h.size()) != 0)
      fault = where + " do not match their stored tree at level " + std::to_string(level) + ", node " +
              std::to_string(pos);
  };
  std::vector<tlog::Hash> last;  // the newest node made at each level
  uint64_t i = 0, lastSlot = 0;
  VTRY(Scan(0, n, [&](const tlog::Entry& e) -> Status {
    if (!fault.empty()) return {};
    if (e.Index != i) {
      fault = where + " lack entry " + std::to_string(i);
      return {};
    }
    if (i > 0 && lastSlot >= e.Slot) {
      fault = where + ": entry " + std::to_string(i) + " slot does not rise";
      return {};
    }
    lastSlot = e.Slot;
    tlog::Hash h = tlog::leafHash(e.Index, e.Kind, e.Body);
    expect(0, i, h);
    const uint64_t end = i + 1;
    unsigned level = 1;
    for (; level < 56 && (end & ((uint64_t{1} << level) - 1)) == 0; ++level) {
      if (last.size() < level) last.resize(level);
      const tlog::Hash left = last[level - 1];
      last[level - 1] = h;
      h = tlog::nodeHash(left, h);
      expect(level, (end >> level) - 1, h);
    }
    if (last.size() < level) last.resize(level);
    last[level - 1] = h;
    ++i;
    return {};
  }));
  if (unread) return Fail(db_->fail("read"));
  if (!fault.empty()) return fault;
  if (i != n) return where + " lack entry " + std::to_string(i);
  {
    Stmt s(db_->h, "SELECT COUNT(*) FROM nodes");
    if (!s.ok() || sqlite3_step(s.get()) != SQLITE_ROW) return Fail(db_->fail("read"));
    if (static_cast<uint64_t>(sqlite3_column_int64(s.get(), 0)) != nodesMade)
      return where + " hold tree nodes that none of them makes";
  }
  if (auto rows = CheckRows(); !rows) {
    if (rows.error().apiCode != kDamaged) return Fail(std::move(rows).error());
    return where + ": " + rows.error().msg;
  }
  // A checkpoint is written only as the area becomes the copy; one left by a run that ended
  // just before that is of no use to this one, which checks its own.
  VTRY(db_->exec("DELETE FROM meta WHERE k = 'checkpoint'"));
  out.size = n;
  out.lastSlot = lastSlot;
  return std::string();
}

// Makes the staging area, committed with its checkpoint, the copy: one rename over the empty
// copy's file, then the folder's entry made durable, and the copy opened again.
Status Mirror::adopt_() {
  const std::string stage = db_->path, copy = parked_->path;
  delete db_;
  db_ = nullptr;
  delete std::exchange(parked_, nullptr);
  // The empty copy was last closed with nothing to roll back: no journal of it may be taken
  // for one of the file that replaces it.
  if (::unlink((copy + "-journal").c_str()) != 0 && errno != ENOENT) return Err(sysError("remove", copy, errno));
  if (::rename(stage.c_str(), copy.c_str()) != 0) return Err(sysError("rename", stage, errno));
  if (const int d = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
    (void)::fsync(d);
    ::close(d);
  }
  db_ = new Db;
  groups_.clear();
  return db_->open(copy);
}

Status Mirror::Add(std::span<const tlog::Entry> fresh) {
  addFailed_ = true;  // until every row of every entry is written
  Stmt ins(db_->h, "INSERT INTO entries (idx, kind, slot, time, body) VALUES (?, ?, ?, ?, ?)");
  Stmt node(db_->h, "INSERT OR REPLACE INTO nodes (id, hash) VALUES (?, ?)");
  if (!ins.ok() || !node.ok()) return Fail(db_->fail("write"));
  auto putNode = [&](uint64_t id, const tlog::Hash& h) -> Status {
    sqlite3_reset(node.get());
    sqlite3_bind_int64(node.get(), 1, static_cast<sqlite3_int64>(id));
    sqlite3_bind_blob(node.get(), 2, h.data(), static_cast<int>(h.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(node.get()) != SQLITE_DONE) return Fail(db_->fail("write"));
    return {};
  };
  for (const tlog::Entry& e : fresh) {
    sqlite3_reset(ins.get());
    sqlite3_bind_int64(ins.get(), 1, static_cast<sqlite3_int64>(e.Index));
    sqlite3_bind_text(ins.get(), 2, e.Kind.data(), static_cast<int>(e.Kind.size()), SQLITE_STATIC);
    sqlite3_bind_int64(ins.get(), 3, static_cast<sqlite3_int64>(e.Slot));
    sqlite3_bind_int64(ins.get(), 4, e.Time);
    sqlite3_bind_blob(ins.get(), 5, e.Body.data(), static_cast<int>(e.Body.size()), SQLITE_STATIC);
    if (sqlite3_step(ins.get()) != SQLITE_DONE) return Fail(db_->fail("write"));

    // The leaf, then the root of each complete subtree that this leaf closes.
    tlog::Hash h = tlog::leafHash(e.Index, e.Kind, e.Body);
    VTRY(putNode(nodeID(0, e.Index), h));
    const uint64_t end = e.Index + 1;
    for (unsigned level = 1; level < 56 && (end & ((uint64_t{1} << level) - 1)) == 0; ++level) {
      VASSIGN(tlog::Hash left, node_(nodeID(level - 1, (end >> (level - 1)) - 2)));
      h = tlog::nodeHash(left, h);
      VTRY(putNode(nodeID(level, (end >> level) - 1), h));
    }
  }
  groups_.clear();
  VTRY(db_->addRows(fresh));
  addFailed_ = false;
  if (!Staging()) return {};
  // Staged entries are committed every few percent of the target or every few seconds.
  sinceCommit_ += fresh.size();
  if (sinceCommit_ < commitEvery_ && nowMs() - lastCommitMs_ < kStageCommitMs) return {};
  VTRY(db_->exec("COMMIT"));
  return Begin();
}

// A copy of the format before row digests: its rows are made again from its entries (which are
// hashed and proven whenever they are read), with their digests, in one transaction.
Status Mirror::remakeRows_() {
  VTRY(db_->exec("BEGIN IMMEDIATE"));
  struct Rollback {
    Db* db;
    bool armed = true;
    ~Rollback() {
      if (armed) (void)db->exec("ROLLBACK");
    }
  } rollback{db_};
  VTRY(db_->exec("DELETE FROM lookup; DELETE FROM lookup_sum; DELETE FROM meta WHERE k = 'lookup_sum'"));
  std::vector<tlog::Entry> batch;
  auto flush = [&]() -> Status {
    VTRY(db_->addRows(batch));
    batch.clear();
    return {};
  };
  VASSIGN(uint64_t n, db_->count());
  VTRY(Scan(0, n, [&](const tlog::Entry& e) -> Status {
    batch.push_back(e);
    if (batch.size() >= 1000) return flush();
    return {};
  }));
  VTRY(flush());
  VTRY(db_->setMeta("format", kFormat));
  rollback.armed = false;
  return db_->exec("COMMIT");
}

Status Mirror::Finish(const logd::CheckpointView& cp) {
  if (auto s = db_->setMeta("checkpoint", json::Write(logd::ToJson(cp))); !s) {
    Abandon();
    return s;
  }
  VTRY(db_->exec("COMMIT"));
  if (!Staging()) return {};
  return adopt_();
}

Result<tlog::Hash> Mirror::node_(uint64_t id) {
  if (!db_->nodeRead && sqlite3_prepare_v2(db_->h, "SELECT hash FROM nodes WHERE id = ?", -1, &db_->nodeRead, nullptr) != SQLITE_OK)
    return Fail(db_->fail("read"));
  sqlite3_stmt* s = db_->nodeRead;
  sqlite3_reset(s);
  sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(id));
  const int rc = sqlite3_step(s);
  if (rc == SQLITE_ROW) {
    tlog::Hash h{};
    if (sqlite3_column_bytes(s, 0) == static_cast<int>(h.size())) {
      std::memcpy(h.data(), sqlite3_column_blob(s, 0), h.size());
      sqlite3_reset(s);
      return h;
    }
  } else if (rc != SQLITE_DONE) {
    return Fail(db_->fail("read"));
  }
  sqlite3_reset(s);
  return Fail(damaged("the log copy in " + db_->path + " lacks a hash of its tree"));
}

// The root over entries [lo, lo + n): a stored node when the range is a complete, aligned
// subtree, else split as the tree is.
Result<tlog::Hash> Mirror::range_(uint64_t lo, uint64_t n) {
  if ((n & (n - 1)) == 0) return node_(nodeID(static_cast<unsigned>(std::countr_zero(n)), lo / n));
  const uint64_t k = tlog::split(n);
  VASSIGN(tlog::Hash left, range_(lo, k));
  VASSIGN(tlog::Hash right, range_(lo + k, n - k));
  return tlog::nodeHash(left, right);
}

Result<tlog::Hash> Mirror::RootAt(uint64_t size) {
  VASSIGN(uint64_t have, db_->count());
  if (size < 1 || size > have) return Err("tree size");
  return range_(0, size);
}

Result<tlog::Proof> Mirror::ProofAt(uint64_t index, uint64_t size) {
  VASSIGN(uint64_t have, db_->count());
  if (size < 1 || size > have || index >= size) return Err("index out of range");
  return tlog::PathWith(index, size, [this](uint64_t lo, uint64_t n) { return range_(lo, n); });
}

// Entry idx read back, hashed and proven against root through the stored tree of size entries.
Result<std::pair<tlog::Entry, tlog::Proof>> Mirror::checked_(uint64_t idx, uint64_t size, std::span<const uint8_t> root) {
  Stmt s(db_->h, "SELECT idx, kind, slot, time, body FROM entries WHERE idx = ?");
  if (!s.ok()) return Fail(db_->fail("read"));
  sqlite3_bind_int64(s.get(), 1, static_cast<sqlite3_int64>(idx));
  const int rc = sqlite3_step(s.get());
  if (rc != SQLITE_ROW) {
    if (rc == SQLITE_DONE) return Fail(damaged("the log copy in " + db_->path + " lacks entry " + std::to_string(idx)));
    return Fail(db_->fail("read"));
  }
  tlog::Entry e;
  entryOf(s.get(), e);
  VASSIGN(tlog::Proof proof, ProofAt(idx, size));
  const tlog::Hash got = tlog::Apply(proof, tlog::leafHash(e.Index, e.Kind, e.Body));
  if (e.Index != idx || !std::equal(got.begin(), got.end(), root.begin(), root.end()))
    return Fail(damaged("the log copy in " + db_->path + " no longer matches its checkpoint at entry " +
                        std::to_string(idx)));
  return std::pair<tlog::Entry, tlog::Proof>{std::move(e), std::move(proof)};
}

Result<std::optional<Mirror::Checked>> Mirror::checkedTip_() {
  VASSIGN(Tip tip, ReadTip());
  if (!tip.checkpoint || tip.size == 0) return std::optional<Checked>();
  auto root = tlog::decodeHex(tip.checkpoint->Root);
  if (!root || root->size() != 32) return Fail(damaged("the log copy in " + db_->path + " holds an unreadable checkpoint"));
  return std::optional<Checked>(Checked{tip.checkpoint->TreeSize, std::move(*root)});
}

Result<std::pair<tlog::Entry, tlog::Proof>> Mirror::Read(uint64_t index) {
  VASSIGN(auto tip, checkedTip_());
  if (!tip || index >= tip->size) return Err("index out of range");
  return checked_(index, tip->size, tip->root);
}

Status Mirror::Scan(uint64_t from, uint64_t to, const std::function<Status(const tlog::Entry&)>& fn) {
  Stmt s(db_->h, "SELECT idx, kind, slot, time, body FROM entries WHERE idx >= ? AND idx < ? ORDER BY idx");
  if (!s.ok()) return Fail(db_->fail("read"));
  sqlite3_bind_int64(s.get(), 1, static_cast<sqlite3_int64>(from));
  sqlite3_bind_int64(s.get(), 2, static_cast<sqlite3_int64>(to));
  tlog::Entry e;
  int rc;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
    entryOf(s.get(), e);
    VTRY(fn(e));
  }
  if (rc != SQLITE_DONE) return Fail(db_->fail("read"));
  return {};
}

Result<std::vector<Mirror::LookupRow>> Mirror::group_(std::string_view a) {
  if (auto it = groups_.find(a); it != groups_.end()) return it->second;
  std::vector<LookupRow> rows;
  Sum got;
  {
    Stmt s(db_->h, "SELECT kind, b, c, idx FROM lookup WHERE a = ?");
    if (!s.ok()) return Fail(db_->fail("read"));
    bindText(s.get(), 1, a);
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
      LookupRow r{columnText(s.get(), 0), columnText(s.get(), 1), columnText(s.get(), 2),
                  static_cast<uint64_t>(sqlite3_column_int64(s.get(), 3))};
      got.add(rowHash(a, r.kind, r.b, r.c, r.idx));
      rows.push_back(std::move(r));
    }
    if (rc != SQLITE_DONE) return Fail(db_->fail("read"));
  }
  VASSIGN(Sum want, db_->sum(a));
  if (!(got == want))
    return Fail(damaged("the log copy in " + db_->path + " holds lookup rows that do not match their digest"));
  std::sort(rows.begin(), rows.end(), [](const LookupRow& x, const LookupRow& y) { return x.idx < y.idx; });
  groups_.emplace(std::string(a), rows);
  return rows;
}

Status Mirror::CheckRows() {
  Sum groups;
  {
    Stmt s(db_->h, "SELECT v FROM lookup_sum");
    if (!s.ok()) return Fail(db_->fail("read"));
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
      auto one = Db::sumOf(columnText(s.get(), 0));
      if (!one) return Fail(damaged("the log copy in " + db_->path + " holds an unreadable digest of its lookup rows"));
      groups.add(*one);
    }
    if (rc != SQLITE_DONE) return Fail(db_->fail("read"));
  }
  VASSIGN(Sum total, db_->sum(std::nullopt));
  if (!(groups == total))
    return Fail(damaged("the log copy in " + db_->path + " holds lookup rows that do not match their digest"));
  return {};
}

Result<std::vector<tlog::Entry>> Mirror::TagStatements(std::string_view repo, std::string_view tag, uint64_t before) {
  VASSIGN(std::vector<LookupRow> rows, group_(repo));
  std::vector<tlog::Entry> out;
  VASSIGN(auto tip, checkedTip_());
  for (const LookupRow& r : rows) {
    if (r.kind != statement::kKindTag || r.b != tag || r.idx >= before) continue;
    if (!tip || r.idx >= tip->size) return Err("index out of range");
    VASSIGN(auto read, checked_(r.idx, tip->size, tip->root));
    out.push_back(std::move(read.first));
  }
  return out;
}

Result<Mirror::Found> Mirror::About(std::string_view repo, std::string_view tag) {
  VASSIGN(auto tip, checkedTip_());
  Found out;
  if (!tip) return out;
  const uint64_t size = tip->size;

  std::set<uint64_t> wanted;
  std::set<std::string> keyIDs;
  {
    VASSIGN(std::vector<LookupRow> rows, group_(repo));
    for (const LookupRow& r : rows) {
      const std::string_view kind = r.kind;
      if (kind == statement::kKindClaim) {
        // A claim counts only with the log's witness record right after it.
        wanted.insert(r.idx);
        wanted.insert(r.idx + 1);
        continue;
      }
      if (kind != statement::kKindTag && kind != statement::kKindDigest && kind != statement::kKindWitness &&
          kind != "author")
        continue;
      // Tag statements and witness records of other tags are of no interest; digest statements
      // of any digest are, since the digest to check is known only later.
      if ((kind == statement::kKindTag || kind == statement::kKindWitness) && r.b != tag) continue;
      wanted.insert(r.idx);
      if (!r.c.empty()) keyIDs.insert(r.c);
    }
  }
  for (const std::string& k : keyIDs) {
    VASSIGN(std::vector<LookupRow> rows, group_(k));
    for (const LookupRow& r : rows)
      if (r.kind == statement::kKindRegister || r.kind == statement::kKindRevoke) wanted.insert(r.idx);
  }

  for (uint64_t idx : wanted) {
    if (idx >= size) continue;
    VASSIGN(auto read, checked_(idx, size, tip->root));
    out.entries.push_back(std::move(read.first));
    out.proofs.push_back(std::move(read.second));
  }
  return out;
}

// The root over [lo, lo + n) with the leaves from `from` on taken from leaves (hashed by the
// caller from what it read) and everything before from the stored tree.
Result<tlog::Hash> Mirror::mixed_(uint64_t lo, uint64_t n, uint64_t from, std::span<const tlog::Hash> leaves) {
  if (lo + n <= from) return range_(lo, n);
  if (lo >= from) return tlog::tree(leaves.subspan(lo - from, n));
  const uint64_t k = tlog::split(n);
  VASSIGN(tlog::Hash left, mixed_(lo, k, from, leaves));
  VASSIGN(tlog::Hash right, mixed_(lo + k, n - k, from, leaves));
  return tlog::nodeHash(left, right);
}

Status Mirror::ScanChecked(uint64_t from, const std::function<Status(const tlog::Entry&)>& fn) {
  VASSIGN(auto tip, checkedTip_());
  if (!tip || from >= tip->size) return {};
  std::vector<tlog::Hash> leaves;
  leaves.reserve(static_cast<size_t>(std::min<uint64_t>(tip->size - from, uint64_t{1} << 20)));
  VTRY(Scan(from, tip->size, [&](const tlog::Entry& e) -> Status {
    if (e.Index != from + leaves.size())
      return Fail(damaged("the log copy in " + db_->path + " lacks entry " + std::to_string(from + leaves.size())));
    leaves.push_back(tlog::leafHash(e.Index, e.Kind, e.Body));
    return fn(e);
  }));
  if (from + leaves.size() != tip->size)
    return Fail(damaged("the log copy in " + db_->path + " lacks entry " + std::to_string(from + leaves.size())));
  VASSIGN(tlog::Hash root, mixed_(0, tip->size, from, leaves));
  if (!std::equal(root.begin(), root.end(), tip->root.begin(), tip->root.end()))
    return Fail(damaged("the log copy in " + db_->path + " no longer matches its checkpoint"));
  return {};
}

Result<std::string> MoveAside(const std::string& dir) {
  std::string to = dir + ".damaged-" + std::to_string(static_cast<long long>(std::time(nullptr)));
  for (int i = 1; ::access(to.c_str(), F_OK) == 0; ++i)
    to = dir + ".damaged-" + std::to_string(static_cast<long long>(std::time(nullptr))) + "-" + std::to_string(i);
  if (::rename(dir.c_str(), to.c_str()) != 0) return Err(sysError("rename", dir, errno));
  return to;
}

Result<std::optional<Summary>> Peek(const std::string& dir, const LockWait& waiting) {
  const std::string path = dir + "/" + kFile;
  if (::access(path.c_str(), F_OK) != 0) return std::optional<Summary>();
  // Waits, as Open does, for a run that is writing the copy.
  const std::string lockPath = dir + "/lock";
  const int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CLOEXEC);
  if (lockFd >= 0) (void)takeLock(lockFd, LOCK_SH, waiting);
  struct Unlock {
    int fd;
    ~Unlock() {
      if (fd >= 0) ::close(fd);
    }
  } unlock{lockFd};
  Mirror::Db db;
  db.path = path;
  // Read-write, not read-only: a sync killed midway leaves a journal that the first reader
  // must roll back before it can read.
  if (sqlite3_open_v2(path.c_str(), &db.h, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return Fail(db.fail("open"));
  sqlite3_busy_timeout(db.h, 60000);
  Summary s;
  VASSIGN(s.size, db.count());
  s.bytes = fileBytes(path) + fileBytes(path + "-wal");
  VASSIGN(auto cpText, db.meta("checkpoint"));
  if (cpText) {
    logd::CheckpointView cp;
    auto v = json::Parse(*cpText);
    if (v && logd::FromJson(*v, cp)) s.checkpoint = std::move(cp);
  }
  return std::optional<Summary>(std::move(s));
}

}  // namespace velmo::mirror
