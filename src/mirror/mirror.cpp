#include "mirror/mirror.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

#include "base/files.h"
#include "json/json.h"

namespace velmo::mirror {
namespace {

constexpr const char* kFormat = "velmo.mirror/v1";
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

}  // namespace

struct Mirror::Db {
  sqlite3* h = nullptr;
  std::string path;
  ~Db() { sqlite3_close_v2(h); }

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
  Result<uint64_t> count() {
    Stmt s(h, "SELECT COALESCE(MAX(idx) + 1, 0) FROM entries");
    if (!s.ok() || sqlite3_step(s.get()) != SQLITE_ROW) return Fail(fail("read"));
    return static_cast<uint64_t>(sqlite3_column_int64(s.get(), 0));
  }
};

Result<std::string> DirFor(const std::string& home, const std::string& keyID) {
  if (keyID.empty() || keyID.size() > 128) return Err("log key id " + keyID + " cannot name a folder");
  for (char ch : keyID)
    if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_'))
      return Err("log key id " + keyID + " cannot name a folder");
  return home + "/mirror/" + keyID;
}

Result<Mirror> Mirror::Open(const std::string& dir, const std::string& keyID) {
  VTRY(MkdirAll(dir));
  Mirror m;
  m.dir_ = dir;
  const std::string lockPath = dir + "/lock";
  m.lockFd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (m.lockFd_ < 0) return Err(sysError("open", lockPath, errno));
  while (::flock(m.lockFd_, LOCK_EX) != 0) {
    if (errno != EINTR) return Err(sysError("lock", lockPath, errno));
  }

  m.db_ = new Db;
  m.db_->path = dir + "/" + kFile;
  const bool fresh = ::access(m.db_->path.c_str(), F_OK) != 0;
  if (fresh) {
    // Made with owner-only permissions before SQLite opens it.
    const int fd = ::open(m.db_->path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return Err(sysError("create", m.db_->path, errno));
    ::close(fd);
  }
  if (sqlite3_open_v2(m.db_->path.c_str(), &m.db_->h, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
    return Fail(m.db_->fail("open"));
  sqlite3_busy_timeout(m.db_->h, 60000);
  VTRY(m.db_->exec("PRAGMA journal_mode=WAL"));
  VTRY(m.db_->exec("PRAGMA synchronous=FULL"));
  VTRY(m.db_->exec(
      "CREATE TABLE IF NOT EXISTS meta (k TEXT PRIMARY KEY, v BLOB NOT NULL);"
      "CREATE TABLE IF NOT EXISTS entries (idx INTEGER PRIMARY KEY, kind TEXT NOT NULL, slot INTEGER NOT NULL,"
      " time INTEGER NOT NULL, body BLOB NOT NULL)"));
  VASSIGN(auto format, m.db_->meta("format"));
  VASSIGN(auto key, m.db_->meta("log_key_id"));
  if (!format) {
    VASSIGN(uint64_t n, m.db_->count());
    if (n != 0 || key) return Fail(damaged("the log copy in " + m.db_->path + " has no format mark"));
    VTRY(m.db_->exec("BEGIN IMMEDIATE"));
    VTRY(m.db_->setMeta("format", kFormat));
    VTRY(m.db_->setMeta("log_key_id", keyID));
    VTRY(m.db_->exec("COMMIT"));
  } else if (*format != kFormat) {
    return Fail(damaged("the log copy in " + m.db_->path + " is of another format (" + *format + ")"));
  } else if (!key || *key != keyID) {
    return Fail(damaged("the log copy in " + m.db_->path + " belongs to another log key"));
  }
  ::chmod(m.db_->path.c_str(), 0600);
  return m;
}

Mirror::Mirror(Mirror&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)), lockFd_(std::exchange(o.lockFd_, -1)), dir_(std::move(o.dir_)) {}

Mirror::~Mirror() {
  delete db_;
  if (lockFd_ >= 0) ::close(lockFd_);  // releases the lock
}

Result<Mirror::Contents> Mirror::Load() {
  Contents out;
  VASSIGN(auto cpText, db_->meta("checkpoint"));
  if (cpText) {
    auto v = json::Parse(*cpText);
    logd::CheckpointView cp;
    if (!v || !logd::FromJson(*v, cp))
      return Fail(damaged("the log copy in " + db_->path + " holds an unreadable checkpoint"));
    out.checkpoint = std::move(cp);
  }
  Stmt s(db_->h, "SELECT idx, kind, slot, time, body FROM entries ORDER BY idx");
  if (!s.ok()) return Fail(db_->fail("read"));
  int rc;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
    tlog::Entry e;
    e.Index = static_cast<uint64_t>(sqlite3_column_int64(s.get(), 0));
    e.Kind = columnText(s.get(), 1);
    e.Slot = static_cast<uint64_t>(sqlite3_column_int64(s.get(), 2));
    e.Time = sqlite3_column_int64(s.get(), 3);
    e.Body = columnText(s.get(), 4);
    out.entries.push_back(std::move(e));
  }
  if (rc != SQLITE_DONE) return Fail(db_->fail("read"));
  if (!out.checkpoint && !out.entries.empty())
    return Fail(damaged("the log copy in " + db_->path + " holds entries but no checkpoint"));
  return out;
}

Status Mirror::Commit(std::span<const tlog::Entry> fresh, const logd::CheckpointView& cp) {
  VTRY(db_->exec("BEGIN IMMEDIATE"));
  auto body = [&]() -> Status {
    Stmt ins(db_->h, "INSERT INTO entries (idx, kind, slot, time, body) VALUES (?, ?, ?, ?, ?)");
    if (!ins.ok()) return Fail(db_->fail("write"));
    for (const tlog::Entry& e : fresh) {
      sqlite3_reset(ins.get());
      sqlite3_bind_int64(ins.get(), 1, static_cast<sqlite3_int64>(e.Index));
      sqlite3_bind_text(ins.get(), 2, e.Kind.data(), static_cast<int>(e.Kind.size()), SQLITE_STATIC);
      sqlite3_bind_int64(ins.get(), 3, static_cast<sqlite3_int64>(e.Slot));
      sqlite3_bind_int64(ins.get(), 4, e.Time);
      sqlite3_bind_blob(ins.get(), 5, e.Body.data(), static_cast<int>(e.Body.size()), SQLITE_STATIC);
      if (sqlite3_step(ins.get()) != SQLITE_DONE) return Fail(db_->fail("write"));
    }
    return db_->setMeta("checkpoint", json::Write(logd::ToJson(cp)));
  };
  if (auto s = body(); !s) {
    (void)db_->exec("ROLLBACK");
    return s;
  }
  return db_->exec("COMMIT");
}

uint64_t Mirror::Size() {
  auto n = db_->count();
  return n ? *n : 0;
}

uint64_t Mirror::Bytes() const { return fileBytes(db_->path) + fileBytes(db_->path + "-wal"); }

Result<std::string> MoveAside(const std::string& dir) {
  std::string to = dir + ".damaged-" + std::to_string(static_cast<long long>(std::time(nullptr)));
  for (int i = 1; ::access(to.c_str(), F_OK) == 0; ++i)
    to = dir + ".damaged-" + std::to_string(static_cast<long long>(std::time(nullptr))) + "-" + std::to_string(i);
  if (::rename(dir.c_str(), to.c_str()) != 0) return Err(sysError("rename", dir, errno));
  return to;
}

Result<std::optional<Summary>> Peek(const std::string& dir) {
  const std::string path = dir + "/" + kFile;
  if (::access(path.c_str(), F_OK) != 0) return std::optional<Summary>();
  Mirror::Db db;
  db.path = path;
  if (sqlite3_open_v2(path.c_str(), &db.h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return Fail(db.fail("open"));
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
