#include "server/store/pg_store.h"

#include <libpq-fe.h>
#include <sqlite3.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <deque>
#include <iostream>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/text.h"
#include "server/http/errors.h"
#include "server/store/compact.h"
#include "server/store/sqlite_store.h"

namespace velmo::server {
namespace {

constexpr const char* kSchemaVersion = "1";
// The advisory lock every write transaction takes: the one writer of the log, across servers.
constexpr int64_t kWriterLock = 0x76656c6d6f6c6f67;  // "velmolog"
constexpr Oid kInt8 = 20, kBytea = 17, kInt8Array = 1016, kByteaArray = 1001;
constexpr const char* kSizeQuery = "SELECT COALESCE(MAX(idx) + 1, 0)::bigint FROM entries";
constexpr const char* kLeavesQuery = "SELECT idx, leaf FROM entries WHERE idx >= $1 ORDER BY idx LIMIT $2";
constexpr const char* kLatestQuery =
    "SELECT tree_size, root, note, note_hash, time, slot FROM checkpoints ORDER BY id DESC LIMIT 1";
constexpr const char* kKeyQuery =
    "SELECT key_id, root_id, ed25519, mldsa65, root_ed25519, root_mldsa65, register_idx, revoked_idx, revoked_slot, "
    "reason FROM keys WHERE key_id = $1";
constexpr const char* kHolderQuery = "SELECT root_id FROM repos WHERE repo = $1";
constexpr const char* kHeadQuery =
    "SELECT seq, hash FROM statements WHERE repo = $1 AND tag = $2 AND kind = 'tag'::bytea "
    "ORDER BY seq DESC, idx DESC LIMIT 1";
// The same lookups for many at once, each over an array of what is wanted.
constexpr const char* kKeysQuery =
    "SELECT key_id, root_id, ed25519, mldsa65, root_ed25519, root_mldsa65, register_idx, revoked_idx, revoked_slot, "
    "reason FROM keys WHERE key_id = ANY($1::bytea[])";
constexpr const char* kHoldersQuery = "SELECT repo, root_id FROM repos WHERE repo = ANY($1::bytea[])";
// The head of each (repo, tag) pair by its position in the arrays, from 1; none for a tag without
// statements.
constexpr const char* kHeadsQuery =
    "SELECT w.n, h.seq, h.hash FROM unnest($1::bytea[], $2::bytea[]) WITH ORDINALITY AS w(repo, tag, n) "
    "CROSS JOIN LATERAL (SELECT seq, hash FROM statements WHERE repo = w.repo AND tag = w.tag AND kind = 'tag'::bytea "
    "ORDER BY seq DESC, idx DESC LIMIT 1) AS h";
// Leaf hashes read ahead with the writer lock: what a writer that fell behind by that much reads.
constexpr uint64_t kLeavesAhead = 65536;

// Strings are kept as bytea, so that they compare and sort byte by byte whatever the database's
// collation, and any byte a lookup is given is a value, never an encoding error.
constexpr const char* kSchema[] = {
    "CREATE TABLE IF NOT EXISTS meta(name BYTEA PRIMARY KEY, value BYTEA NOT NULL)",
    "CREATE TABLE IF NOT EXISTS entries("
    " idx BIGINT PRIMARY KEY, kind BYTEA NOT NULL, body BYTEA NOT NULL,"
    " slot BIGINT NOT NULL, time BIGINT NOT NULL, leaf BYTEA NOT NULL)",
    "CREATE TABLE IF NOT EXISTS checkpoints("
    " id BIGSERIAL PRIMARY KEY, tree_size BIGINT NOT NULL, root BYTEA NOT NULL, note BYTEA NOT NULL,"
    " note_hash BYTEA NOT NULL, time BIGINT NOT NULL, slot BIGINT NOT NULL)",
    "CREATE INDEX IF NOT EXISTS checkpoints_by_size ON checkpoints(tree_size, id)",
    "CREATE TABLE IF NOT EXISTS statements("
    " idx BIGINT PRIMARY KEY REFERENCES entries(idx), kind BYTEA NOT NULL, repo BYTEA NOT NULL,"
    " tag BYTEA NOT NULL, seq BIGINT NOT NULL, digest BYTEA NOT NULL, key_id BYTEA NOT NULL,"
    " root_id BYTEA NOT NULL, hash BYTEA NOT NULL)",
    "CREATE INDEX IF NOT EXISTS statements_by_tag ON statements(repo, tag, seq)",
    "CREATE INDEX IF NOT EXISTS statements_by_digest ON statements(repo, digest)",
    "CREATE INDEX IF NOT EXISTS statements_by_key ON statements(key_id, idx)",
    "CREATE TABLE IF NOT EXISTS keys("
    " key_id BYTEA PRIMARY KEY, root_id BYTEA NOT NULL, ed25519 BYTEA NOT NULL, mldsa65 BYTEA NOT NULL,"
    " root_ed25519 BYTEA NOT NULL, root_mldsa65 BYTEA NOT NULL,"
    " register_idx BIGINT NOT NULL REFERENCES entries(idx), revoked_idx BIGINT REFERENCES entries(idx),"
    " revoked_slot BIGINT NOT NULL DEFAULT 0, reason BYTEA NOT NULL DEFAULT ''::bytea)",
    "CREATE TABLE IF NOT EXISTS repos("
    " repo BYTEA PRIMARY KEY, root_id BYTEA NOT NULL, first_idx BIGINT NOT NULL REFERENCES entries(idx))",
    "CREATE TABLE IF NOT EXISTS witnesses("
    " idx BIGINT PRIMARY KEY REFERENCES entries(idx), repo BYTEA NOT NULL, tag BYTEA NOT NULL,"
    " digest BYTEA NOT NULL, prev_digest BYTEA NOT NULL, observed_at BYTEA NOT NULL)",
    "CREATE INDEX IF NOT EXISTS witnesses_by_tag ON witnesses(repo, tag, idx)",
    // Proven claims of repositories: each challenge serves one claim only.
    "CREATE TABLE IF NOT EXISTS claims("
    " idx BIGINT PRIMARY KEY REFERENCES entries(idx), repo BYTEA NOT NULL, root_id BYTEA NOT NULL,"
    " challenge BYTEA NOT NULL UNIQUE, artifact BYTEA NOT NULL)",
    "CREATE INDEX IF NOT EXISTS claims_by_repo ON claims(repo, idx)",
    // Cosignatures of checkpoints, one per tree size and cosigner, with the checkpoint they sign.
    "CREATE TABLE IF NOT EXISTS cosignatures("
    " tree_size BIGINT NOT NULL, key_id BYTEA NOT NULL, root BYTEA NOT NULL, note BYTEA NOT NULL,"
    " note_hash BYTEA NOT NULL, time BIGINT NOT NULL, slot BIGINT NOT NULL, line BYTEA NOT NULL,"
    " kept BIGINT NOT NULL, PRIMARY KEY(tree_size, key_id))",
};

// Indexes and limits beyond bigint's range read as "nothing there".
int64_t Clamp(uint64_t v) { return v > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v); }

class Column;

// The parameters of one statement, all in binary form: int8 as 8 bytes big-endian, the rest bytea.
class Args {
 public:
  Args() = default;
  // Moves keep the buffers where they are; a copy would point into the original's.
  Args(Args&&) = default;
  Args& operator=(Args&&) = default;
  Args(const Args&) = delete;
  Args& operator=(const Args&) = delete;
  Args& i(int64_t v) {
    std::string b(8, '\0');
    for (int k = 0; k < 8; ++k) b[static_cast<size_t>(k)] = static_cast<char>(static_cast<uint64_t>(v) >> (56 - 8 * k));
    return add(std::move(b), kInt8);
  }
  Args& u(uint64_t v) { return i(Clamp(v)); }
  Args& b(std::string_view v) { return add(std::string(v), kBytea); }
  Args& b(std::span<const uint8_t> v) {
    return add(std::string(reinterpret_cast<const char*>(v.data()), v.size()), kBytea);
  }
  // A one-dimensional array without nulls, in binary form.
  Args& array(const Column& c);
  Args& null() {
    vals_.push_back(nullptr);
    lens_.push_back(0);
    fmts_.push_back(1);
    types_.push_back(kInt8);
    return *this;
  }
  int n() const { return static_cast<int>(vals_.size()); }
  const Oid* types() const { return types_.data(); }
  const char* const* vals() const { return vals_.data(); }
  const int* lens() const { return lens_.data(); }
  const int* fmts() const { return fmts_.data(); }

 private:
  Args& add(std::string v, Oid type) {
    bufs_.push_back(std::move(v));
    const std::string& s = bufs_.back();
    vals_.push_back(s.data());
    lens_.push_back(static_cast<int>(s.size()));
    fmts_.push_back(1);
    types_.push_back(type);
    return *this;
  }
  std::deque<std::string> bufs_;  // stable addresses
  std::vector<const char*> vals_;
  std::vector<int> lens_, fmts_;
  std::vector<Oid> types_;
};

// The values of one array parameter (int8[] or bytea[]), built element by element in the
// database's binary array form, so that one statement looks up what a whole group needs.
class Column {
 public:
  explicit Column(Oid elem) : elem_(elem) {}
  Column& i(int64_t v) {
    put32(8);
    for (int k = 0; k < 8; ++k) data_.push_back(static_cast<char>(static_cast<uint64_t>(v) >> (56 - 8 * k)));
    ++n_;
    return *this;
  }
  Column& u(uint64_t v) { return i(Clamp(v)); }
  Column& b(std::string_view v) {
    put32(static_cast<uint32_t>(v.size()));
    data_.append(v);
    ++n_;
    return *this;
  }
  Column& b(std::span<const uint8_t> v) {
    return b(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
  }
  size_t size() const { return n_; }
  Oid type() const { return elem_ == kInt8 ? kInt8Array : kByteaArray; }
  // The whole array: dimensions, no nulls, element type, length and lower bound 1, then the
  // elements.
  std::string Encode() const {
    std::string out;
    out.reserve(20 + data_.size());
    auto put = [&](uint32_t v) {
      for (int k = 3; k >= 0; --k) out.push_back(static_cast<char>(v >> (8 * k)));
    };
    put(1);
    put(0);
    put(elem_);
    put(static_cast<uint32_t>(n_));
    put(1);
    out += data_;
    return out;
  }

 private:
  void put32(uint32_t v) {
    for (int k = 3; k >= 0; --k) data_.push_back(static_cast<char>(v >> (8 * k)));
  }
  Oid elem_;
  size_t n_ = 0;
  std::string data_;
};

Args& Args::array(const Column& c) { return add(c.Encode(), c.type()); }

// One result, in binary form.
class Res {
 public:
  explicit Res(PGresult* r) : r_(r) {}
  Res(Res&& o) noexcept : r_(std::exchange(o.r_, nullptr)) {}
  Res& operator=(Res&&) = delete;
  ~Res() {
    if (r_) PQclear(r_);
  }
  int rows() const { return PQntuples(r_); }
  bool isNull(int row, int col) const { return PQgetisnull(r_, row, col) != 0; }
  std::string_view view(int row, int col) const {
    return std::string_view(PQgetvalue(r_, row, col), static_cast<size_t>(PQgetlength(r_, row, col)));
  }
  std::string text(int row, int col) const { return std::string(view(row, col)); }
  Bytes blob(int row, int col) const {
    std::string_view v = view(row, col);
    return Bytes(v.begin(), v.end());
  }
  int64_t i64(int row, int col) const {
    std::string_view v = view(row, col);
    uint64_t x = 0;
    for (size_t k = 0; k < v.size() && k < 8; ++k) x = (x << 8) | static_cast<uint8_t>(v[k]);
    return static_cast<int64_t>(x);
  }
  uint64_t u64(int row, int col) const { return static_cast<uint64_t>(i64(row, col)); }
  Result<tlog::Hash> hash(int row, int col) const {
    std::string_view v = view(row, col);
    tlog::Hash h{};
    if (v.size() != h.size()) return Err("store: a stored hash is not 32 bytes");
    std::memcpy(h.data(), v.data(), h.size());
    return h;
  }
  const char* affected() const { return PQcmdTuples(r_); }
  PGresult* raw() const { return r_; }

 private:
  PGresult* r_;
};

// One connection; used by one thread at a time.
class Conn {
 public:
  ~Conn() {
    if (c_) PQfinish(c_);
  }
  static Result<std::unique_ptr<Conn>> Open(const std::string& url) {
    auto c = std::unique_ptr<Conn>(new Conn());
    c->c_ = PQconnectdb(url.c_str());
    if (!c->c_) return Err("store: out of memory connecting to the database");
    if (PQstatus(c->c_) != CONNECTION_OK) return c->Unavailable("cannot connect to " + RedactURL(url));
    // The server's notices ("relation already exists, skipping") are not for the log.
    PQsetNoticeProcessor(c->c_, [](void*, const char*) {}, nullptr);
    return c;
  }
  bool ok() const { return !broken_ && PQstatus(c_) == CONNECTION_OK; }

  // A statement whose rows are not needed.
  Status Run(const char* sql, const Args& a = Args()) {
    VASSIGN(Res r, Exec(sql, a));
    (void)r;
    return {};
  }

  Result<Res> Exec(const char* sql, const Args& a = Args()) {
    if (broken_) return Unavailable("the connection failed");
    VASSIGN(std::string name, Prepare(sql, a));
    if (!deferred_.empty()) {
      const Query q{name, sql, &a};
      VASSIGN(auto rs, Pipeline(std::span<const Query>(&q, 1)));
      return std::move(rs.back());
    }
    Res r(name.empty() ? PQexecParams(c_, sql, a.n(), a.types(), a.vals(), a.lens(), a.fmts(), 1)
                       : PQexecPrepared(c_, name.c_str(), a.n(), a.vals(), a.lens(), a.fmts(), 1));
    ExecStatusType st = PQresultStatus(r.raw());
    if (st == PGRES_TUPLES_OK || st == PGRES_COMMAND_OK) return r;
    return Failed(r);
  }

  // A read whose rows are handed to fn one by one as they arrive, so that the caller works on the
  // first rows while the database still sends the rest; after fn gives false the remaining rows
  // are read and dropped.
  Status Stream(const char* sql, const Args& a, const std::function<bool(const Res&, int)>& fn) {
    if (broken_) return Unavailable("the connection failed");
    if (!deferred_.empty()) VTRY(Pipeline({}));
    VASSIGN(std::string name, Prepare(sql, a));
    const int sent = name.empty() ? PQsendQueryParams(c_, sql, a.n(), a.types(), a.vals(), a.lens(), a.fmts(), 1)
                                  : PQsendQueryPrepared(c_, name.c_str(), a.n(), a.vals(), a.lens(), a.fmts(), 1);
    if (sent != 1) {
      broken_ = true;
      return Unavailable("sending a statement failed");
    }
    (void)PQsetSingleRowMode(c_);  // when refused, the rows come in one result, which works alike
    bool more = true;
    std::optional<Unexpected> failure;
    while (PGresult* raw = PQgetResult(c_)) {
      Res r(raw);
      const ExecStatusType st = PQresultStatus(raw);
      if (st == PGRES_SINGLE_TUPLE || st == PGRES_TUPLES_OK) {
        for (int i = 0; more && !failure && i < r.rows(); ++i) more = fn(r, i);
      } else if (!failure) {
        failure = Failed(r);
      }
    }
    if (failure) return *failure;
    return {};
  }

  // Several reads in one round trip, after the queued statements; their results in order.
  Result<std::vector<Res>> ExecAll(const std::vector<std::pair<const char*, Args>>& reads) {
    if (broken_) return Unavailable("the connection failed");
    std::vector<Query> qs;
    qs.reserve(reads.size());
    for (const auto& [sql, a] : reads) {
      VASSIGN(std::string name, Prepare(sql, a));
      qs.push_back(Query{std::move(name), sql, &a});
    }
    return Pipeline(qs);
  }

  // Drops the queued statements (the transaction is being rolled back).
  void Discard() { deferred_.clear(); }

  // Whether a statement is queued to go out with the next one.
  bool Queued() const { return !deferred_.empty(); }

  // Sends sql (transaction control without rows, such as the COMMIT of a read-only transaction)
  // without waiting for its answer, which Settle reads before the connection is used again.
  bool Detach(const char* sql) {
    if (broken_ || detached_ || !deferred_.empty()) return false;
    if (PQenterPipelineMode(c_) != 1 || PQsendQueryParams(c_, sql, 0, nullptr, nullptr, nullptr, nullptr, 1) != 1 ||
        PQpipelineSync(c_) != 1 || PQflush(c_) != 0) {
      broken_ = true;
      return false;
    }
    detached_ = true;
    return true;
  }

  // Reads the answer to a detached statement; false when it failed or the connection is lost
  // (also one that the server closed meanwhile: the pool then drops it instead of handing out a
  // connection whose first statement fails).
  bool Settle() {
    if (broken_) return false;
    if (detached_) {
      detached_ = false;
      bool good = false;
      if (PGresult* r = PQgetResult(c_)) {
        good = PQresultStatus(r) == PGRES_COMMAND_OK;
        PQclear(r);
        while (PGresult* extra = PQgetResult(c_)) PQclear(extra);  // up to the statement's end
      }
      PGresult* sync = PQgetResult(c_);
      good = good && sync && PQresultStatus(sync) == PGRES_PIPELINE_SYNC;
      if (sync) PQclear(sync);
      if (!good || PQexitPipelineMode(c_) != 1) {
        broken_ = true;
        return false;
      }
    }
    return PQconsumeInput(c_) == 1 && PQstatus(c_) == CONNECTION_OK && !PQisBusy(c_);
  }

  // A statement whose only result is success or failure, queued: it goes out with the next
  // statement that is not queued, in one round trip and in order, and a failure shows there.
  Status Defer(const char* sql, Args&& a) {
    if (broken_) return Unavailable("the connection failed");
    VASSIGN(std::string name, Prepare(sql, a));
    deferred_.push_back(Deferred{std::move(name), sql, std::move(a)});
    // Bounded, so that what is sent before any result is read stays small.
    if (deferred_.size() >= kMaxDeferred) VTRY(Pipeline({}));
    return {};
  }

 private:
  struct Deferred {
    std::string name;  // prepared statement, or empty: sql is sent as it is
    const char* sql;
    Args args;
  };
  struct Query {
    std::string name;
    const char* sql;
    const Args* args;
  };
  static constexpr size_t kMaxDeferred = 64;

  // The name of sql's prepared statement, preparing it on first use; empty for statements that
  // are not prepared (transaction control).
  Result<std::string> Prepare(const char* sql, const Args& a) {
    const std::string_view verb(sql, std::min<size_t>(6, std::strlen(sql)));
    if (verb != "SELECT" && verb != "INSERT" && verb != "UPDATE" && verb != "DELETE" && verb != "WITH e")
      return std::string();
    // Queries are prepared once per connection: the server plans each only once.
    auto it = prepared_.find(sql);
    if (it == prepared_.end()) {
      const std::string name = "q" + std::to_string(prepared_.size());
      Res made(PQprepare(c_, name.c_str(), sql, a.n(), a.types()));
      if (PQresultStatus(made.raw()) != PGRES_COMMAND_OK) return Failed(made);
      it = prepared_.emplace(sql, name).first;
    }
    return it->second;
  }

  // Sends the queued statements and then the queries in one round trip, and reads every result in
  // order. Gives the queries' results, or the first failure.
  Result<std::vector<Res>> Pipeline(std::span<const Query> queries) {
    std::deque<Deferred> queued = std::move(deferred_);
    deferred_.clear();
    auto lost = [&](const char* what) {
      broken_ = true;
      return Unavailable(what);
    };
    if (PQenterPipelineMode(c_) != 1) return lost("the connection cannot pipeline statements");
    auto send = [&](const std::string& nm, const char* text, const Args& args) {
      return (nm.empty() ? PQsendQueryParams(c_, text, args.n(), args.types(), args.vals(), args.lens(), args.fmts(), 1)
                         : PQsendQueryPrepared(c_, nm.c_str(), args.n(), args.vals(), args.lens(), args.fmts(), 1)) == 1;
    };
    for (const Deferred& d : queued)
      if (!send(d.name, d.sql, d.args)) return lost("sending a statement failed");
    for (const Query& q : queries)
      if (!send(q.name, q.sql, *q.args)) return lost("sending a statement failed");
    if (PQpipelineSync(c_) != 1) return lost("sending a statement failed");
    const size_t sent = queued.size() + queries.size();
    std::optional<Unexpected> failure;
    std::vector<Res> out;
    out.reserve(queries.size());
    for (size_t i = 0; i < sent; ++i) {
      PGresult* raw = PQgetResult(c_);
      if (!raw) return lost("the connection failed");
      Res r(raw);
      // Each statement's results end with a null.
      for (int k = 0; k < 4; ++k) {
        PGresult* extra = PQgetResult(c_);
        if (!extra) break;
        PQclear(extra);
      }
      ExecStatusType st = PQresultStatus(r.raw());
      if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK && !failure) failure = Failed(r);
      if (i >= queued.size()) out.push_back(std::move(r));
    }
    PGresult* sync = PQgetResult(c_);
    const bool synced = sync && PQresultStatus(sync) == PGRES_PIPELINE_SYNC;
    if (sync) PQclear(sync);
    if (!synced || PQexitPipelineMode(c_) != 1) return lost("the connection failed");
    if (failure) return *failure;
    return out;
  }

  Unexpected Failed(const Res& r) {
    const char* state = PQresultErrorField(r.raw(), PG_DIAG_SQLSTATE);
    std::string detail = PQresultErrorMessage(r.raw());
    if (detail.empty()) detail = PQerrorMessage(c_);
    // Lost connections and a server shutting down or starting: the database is away, for now.
    if (!ok() || (state && (std::strncmp(state, "08", 2) == 0 || std::strncmp(state, "57P", 3) == 0)))
      return Unavailable(Trim(detail));
    return Err("store: " + Trim(detail));
  }

  Conn() = default;
  static std::string Trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    for (char& ch : s)
      if (ch == '\n') ch = ' ';
    return s;
  }
  // A 503 for clients; the detail (which never holds the password) goes to the server's log.
  Unexpected Unavailable(const std::string& what) {
    std::string detail = what;
    if (c_) detail += ": " + Trim(PQerrorMessage(c_));
    // One line a second at most: every request fails alike while the database is away.
    static std::atomic<int64_t> lastLine{0};
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::steady_clock::now().time_since_epoch()).count();
    if (int64_t last = lastLine.load(); now != last && lastLine.compare_exchange_strong(last, now))
      std::cerr << "velmo-logd: the database is unavailable: " << detail << "\n" << std::flush;
    Error e = ApiError(503, code::kUnavailable, "the log's database is unavailable; try again shortly");
    Error cause;
    cause.msg = detail;
    e.cause = std::make_shared<const Error>(std::move(cause));
    return Fail(std::move(e));
  }
  PGconn* c_ = nullptr;
  bool broken_ = false;  // a pipeline failed half way: the connection is not used again
  bool detached_ = false;  // a detached statement's answer is still to be read
  std::unordered_map<std::string, std::string> prepared_;  // statement name by text
  std::deque<Deferred> deferred_;
};

constexpr const char* kStatementCols = "idx, kind, repo, tag, seq, digest, key_id, root_id, hash";

StatementRow RowOf(const Res& r, int i) {
  StatementRow s;
  s.index = r.u64(i, 0);
  s.kind = r.text(i, 1);
  s.repo = r.text(i, 2);
  s.tag = r.text(i, 3);
  s.seq = r.i64(i, 4);
  s.digest = r.text(i, 5);
  s.keyID = r.text(i, 6);
  s.rootID = r.text(i, 7);
  s.hash = r.text(i, 8);
  return s;
}

std::vector<StatementRow> Rows(const Res& r) {
  std::vector<StatementRow> out;
  for (int i = 0; i < r.rows(); ++i) out.push_back(RowOf(r, i));
  return out;
}

// The reads, on one connection inside its transaction.
class PgView : public Txn {
 public:
  explicit PgView(Conn& c) : c_(c) {}

  Result<uint64_t> Size() override {
    VASSIGN(Res r, c_.Exec(kSizeQuery));
    return r.rows() ? r.u64(0, 0) : 0;
  }

  Status ScanEntries(uint64_t start, uint64_t limit, const std::function<bool(const EntryRef&)>& fn) override {
    if (limit == 0 || start > static_cast<uint64_t>(INT64_MAX)) return {};
    return c_.Stream("SELECT idx, kind, body, slot, time FROM entries WHERE idx >= $1 ORDER BY idx LIMIT $2",
                     Args().u(start).u(limit), [&](const Res& r, int i) {
                       EntryRef e;
                       e.index = r.u64(i, 0);
                       e.kind = r.view(i, 1);
                       e.body = r.view(i, 2);
                       e.slot = r.u64(i, 3);
                       e.time = r.i64(i, 4);
                       return fn(e);
                     });
  }

  Result<std::vector<tlog::Entry>> Entries(uint64_t start, uint64_t limit) override {
    std::vector<tlog::Entry> out;
    VTRY(ScanEntries(start, limit, [&](const EntryRef& e) {
      out.push_back({e.index, std::string(e.kind), std::string(e.body), e.slot, e.time});
      return true;
    }));
    return out;
  }

  Result<std::vector<tlog::Hash>> Leaves(uint64_t start, uint64_t limit) override {
    if (limit == 0 || start > static_cast<uint64_t>(INT64_MAX)) return std::vector<tlog::Hash>();
    VASSIGN(Res r, c_.Exec(kLeavesQuery, Args().u(start).u(limit)));
    return LeavesOf(r, start);
  }

  Result<std::optional<tlog::Checkpoint>> LatestCheckpoint() override {
    VASSIGN(Res r, c_.Exec(kLatestQuery));
    return CheckpointOf(r);
  }

  static Result<std::vector<tlog::Hash>> LeavesOf(const Res& r, uint64_t start) {
    std::vector<tlog::Hash> out;
    out.reserve(static_cast<size_t>(r.rows()));
    for (int i = 0; i < r.rows(); ++i) {
      if (r.u64(i, 0) != start + static_cast<uint64_t>(i)) break;  // a gap: the caller finds the entry missing
      VASSIGN(tlog::Hash leaf, r.hash(i, 1));
      out.push_back(leaf);
    }
    return out;
  }

  static Result<std::optional<tlog::Checkpoint>> CheckpointOf(const Res& r) {
    if (!r.rows()) return std::optional<tlog::Checkpoint>();
    tlog::Checkpoint cp;
    cp.TreeSize = r.u64(0, 0);
    VASSIGN(cp.Root, r.hash(0, 1));
    cp.Note = r.text(0, 2);
    VASSIGN(cp.NoteHash, r.hash(0, 3));
    cp.Time = r.i64(0, 4);
    cp.Slot = r.u64(0, 5);
    return std::optional<tlog::Checkpoint>(std::move(cp));
  }

  Result<std::optional<KeyRecord>> Key(std::string_view keyID) override {
    VASSIGN(Res r, c_.Exec(kKeyQuery, Args().b(keyID)));
    return KeyOf(r);
  }

  Result<std::optional<std::string>> Holder(std::string_view repo) override {
    VASSIGN(Res r, c_.Exec(kHolderQuery, Args().b(repo)));
    return HolderOf(r);
  }

  Result<std::optional<TagHead>> Head(std::string_view repo, std::string_view tag) override {
    VASSIGN(Res r, c_.Exec(kHeadQuery, Args().b(repo).b(tag)));
    return HeadOf(r);
  }

  static std::optional<std::string> HolderOf(const Res& r) {
    if (!r.rows()) return std::nullopt;
    return r.text(0, 0);
  }

  static std::optional<TagHead> HeadOf(const Res& r) {
    if (!r.rows()) return std::nullopt;
    return TagHead{r.i64(0, 0), r.text(0, 1)};
  }

  static std::optional<KeyRecord> KeyOf(const Res& r) {
    if (!r.rows()) return std::nullopt;
    return KeyAt(r, 0);
  }

  static std::optional<KeyRecord> KeyAt(const Res& r, int i) {
    KeyRecord k;
    k.keyID = r.text(i, 0);
    k.rootID = r.text(i, 1);
    k.ed25519 = r.blob(i, 2);
    k.mldsa65 = r.blob(i, 3);
    k.rootEd25519 = r.blob(i, 4);
    k.rootMLDSA65 = r.blob(i, 5);
    k.registerIndex = r.u64(i, 6);
    if (!r.isNull(i, 7)) k.revokedIndex = r.u64(i, 7);
    k.revokedSlot = r.u64(i, 8);
    k.reason = r.text(i, 9);
    return k;
  }

  Result<std::vector<StatementRow>> TagStatements(std::string_view repo, std::string_view tag,
                                                  uint64_t limit) override {
    static const std::string sql = std::string("SELECT ") + kStatementCols +
                                   " FROM statements WHERE repo = $1 AND tag = $2 AND kind = 'tag'::bytea "
                                   "ORDER BY seq DESC, idx DESC LIMIT $3";
    VASSIGN(Res r, c_.Exec(sql.c_str(), Args().b(repo).b(tag).u(limit)));
    return Rows(r);
  }

  Result<std::vector<StatementRow>> DigestStatements(std::string_view repo, std::string_view digest,
                                                     uint64_t limit) override {
    static const std::string sql = std::string("SELECT ") + kStatementCols +
                                   " FROM statements WHERE repo = $1 AND digest = $2 ORDER BY idx DESC LIMIT $3";
    VASSIGN(Res r, c_.Exec(sql.c_str(), Args().b(repo).b(digest).u(limit)));
    return Rows(r);
  }

  Result<std::vector<StatementRow>> RepoStatements(std::string_view repo, uint64_t limit) override {
    static const std::string sql =
        std::string("SELECT ") + kStatementCols + " FROM statements WHERE repo = $1 ORDER BY idx DESC LIMIT $2";
    VASSIGN(Res r, c_.Exec(sql.c_str(), Args().b(repo).u(limit)));
    return Rows(r);
  }

  Result<std::vector<StatementRow>> KeyStatements(std::string_view keyID, uint64_t limit) override {
    static const std::string sql =
        std::string("SELECT ") + kStatementCols + " FROM statements WHERE key_id = $1 ORDER BY idx DESC LIMIT $2";
    VASSIGN(Res r, c_.Exec(sql.c_str(), Args().b(keyID).u(limit)));
    return Rows(r);
  }

  Result<std::vector<StatementRow>> Tags(std::string_view repo, uint64_t limit) override {
    static const std::string sql =
        std::string("SELECT ") + kStatementCols +
        " FROM statements AS s WHERE s.repo = $1 AND s.kind = 'tag'::bytea AND s.idx = ("
        "SELECT t.idx FROM statements AS t WHERE t.repo = s.repo AND t.tag = s.tag AND t.kind = 'tag'::bytea "
        "ORDER BY t.seq DESC, t.idx DESC LIMIT 1) ORDER BY s.tag LIMIT $2";
    VASSIGN(Res r, c_.Exec(sql.c_str(), Args().b(repo).u(limit)));
    return Rows(r);
  }

  Result<std::vector<WitnessRow>> Witnesses(std::string_view repo, std::string_view tag, uint64_t limit) override {
    VASSIGN(Res r, c_.Exec("SELECT idx, repo, tag, digest, prev_digest, observed_at FROM witnesses "
                           "WHERE repo = $1 AND tag = $2 ORDER BY idx DESC LIMIT $3",
                           Args().b(repo).b(tag).u(limit)));
    std::vector<WitnessRow> out;
    for (int i = 0; i < r.rows(); ++i)
      out.push_back({r.u64(i, 0), r.text(i, 1), r.text(i, 2), r.text(i, 3), r.text(i, 4), r.text(i, 5)});
    return out;
  }

  Result<std::optional<tlog::Entry>> EntryAt(uint64_t index) override {
    VASSIGN(auto list, Entries(index, 1));
    if (list.empty() || list[0].Index != index) return std::optional<tlog::Entry>();
    return std::optional<tlog::Entry>(std::move(list[0]));
  }

  Result<std::optional<std::string>> Meta(std::string_view name) override {
    VASSIGN(Res r, c_.Exec("SELECT value FROM meta WHERE name = $1", Args().b(name)));
    if (!r.rows()) return std::optional<std::string>();
    return std::optional<std::string>(r.text(0, 0));
  }

  Result<std::vector<StatementRow>> StatementsIn(uint64_t start, uint64_t end) override {
    static const std::string sql =
        std::string("SELECT ") + kStatementCols + " FROM statements WHERE idx >= $1 AND idx < $2 ORDER BY idx";
    VASSIGN(Res r, c_.Exec(sql.c_str(), Args().u(start).u(end)));
    return Rows(r);
  }

  Result<std::vector<CosignatureRow>> Cosignatures(std::optional<uint64_t> treeSize) override {
    constexpr const char* kSQL =
        "SELECT tree_size, key_id, root, note, note_hash, time, slot, line, kept FROM cosignatures "
        "WHERE tree_size = COALESCE($1, (SELECT MAX(tree_size) FROM cosignatures)) ORDER BY kept, key_id";
    Args a;
    if (treeSize) a.u(*treeSize);
    else a.null();
    VASSIGN(Res r, c_.Exec(kSQL, a));
    std::vector<CosignatureRow> out;
    for (int i = 0; i < r.rows(); ++i) {
      CosignatureRow row;
      row.checkpoint.TreeSize = r.u64(i, 0);
      row.keyID = r.text(i, 1);
      VASSIGN(row.checkpoint.Root, r.hash(i, 2));
      row.checkpoint.Note = r.text(i, 3);
      VASSIGN(row.checkpoint.NoteHash, r.hash(i, 4));
      row.checkpoint.Time = r.i64(i, 5);
      row.checkpoint.Slot = r.u64(i, 6);
      row.line = r.text(i, 7);
      row.kept = r.i64(i, 8);
      out.push_back(std::move(row));
    }
    return out;
  }

  Result<std::vector<WitnessRow>> WitnessesIn(uint64_t start, uint64_t end) override {
    VASSIGN(Res r, c_.Exec("SELECT idx, repo, tag, digest, prev_digest, observed_at FROM witnesses "
                           "WHERE idx >= $1 AND idx < $2 ORDER BY idx",
                           Args().u(start).u(end)));
    std::vector<WitnessRow> out;
    for (int i = 0; i < r.rows(); ++i)
      out.push_back({r.u64(i, 0), r.text(i, 1), r.text(i, 2), r.text(i, 3), r.text(i, 4), r.text(i, 5)});
    return out;
  }

  static std::vector<ClaimRow> ClaimRows(const Res& r) {
    std::vector<ClaimRow> out;
    for (int i = 0; i < r.rows(); ++i)
      out.push_back({r.u64(i, 0), r.text(i, 1), r.text(i, 2), r.text(i, 3), r.text(i, 4)});
    return out;
  }

  static std::optional<ClaimRow> FirstClaim(const Res& r) {
    auto rows = ClaimRows(r);
    if (rows.empty()) return std::nullopt;
    return std::move(rows[0]);
  }

  Result<std::optional<ClaimRow>> ClaimOf(std::string_view challenge) override {
    VASSIGN(Res r, c_.Exec("SELECT idx, repo, root_id, challenge, artifact FROM claims WHERE challenge = $1",
                           Args().b(challenge)));
    return FirstClaim(r);
  }

  Result<std::optional<ClaimRow>> NewestClaim(std::string_view repo) override {
    VASSIGN(Res r, c_.Exec("SELECT idx, repo, root_id, challenge, artifact FROM claims WHERE repo = $1 "
                           "ORDER BY idx DESC LIMIT 1",
                           Args().b(repo)));
    return FirstClaim(r);
  }

  Result<std::vector<ClaimRow>> ClaimsIn(uint64_t start, uint64_t end) override {
    VASSIGN(Res r, c_.Exec("SELECT idx, repo, root_id, challenge, artifact FROM claims "
                           "WHERE idx >= $1 AND idx < $2 ORDER BY idx",
                           Args().u(start).u(end)));
    return ClaimRows(r);
  }

  Status ScanKeys(const std::function<bool(const KeyRecord&)>& fn) override {
    return c_.Stream("SELECT key_id, root_id, ed25519, mldsa65, root_ed25519, root_mldsa65, register_idx, revoked_idx, "
                     "revoked_slot, reason FROM keys ORDER BY key_id",
                     Args(), [&](const Res& r, int i) { return fn(*KeyAt(r, i)); });
  }

  Status ScanRepos(const std::function<bool(const RepoRow&)>& fn) override {
    return c_.Stream("SELECT repo, root_id, first_idx FROM repos ORDER BY repo", Args(), [&](const Res& r, int i) {
      return fn(RepoRow{r.text(i, 0), r.text(i, 1), r.u64(i, 2)});
    });
  }

  // The writes; only the write transaction is handed out as a Txn. Inserts are queued on the
  // connection and go out with the next statement that reads (or the commit), so that a group's
  // writes cost no round trips of their own while the writer lock is held.
  Status Append(const tlog::Entry& e, const tlog::Hash& leaf, const SideEffects& side) override {
    if (side.statement) {
      // The entry and its statement row in one statement: one round trip fewer while the writer
      // lock is held.
      const StatementRow& s = *side.statement;
      VTRY(c_.Defer("WITH e AS (INSERT INTO entries(idx, kind, body, slot, time, leaf) "
                    "VALUES($1, $2, $3, $4, $5, $6)) "
                    "INSERT INTO statements(idx, kind, repo, tag, seq, digest, key_id, root_id, hash) "
                    "VALUES($1, $7, $8, $9, $10, $11, $12, $13, $14)",
                    std::move(Args().u(e.Index).b(e.Kind).b(e.Body).u(e.Slot).i(e.Time).b(leaf).b(s.kind).b(
                        s.repo).b(s.tag).i(s.seq).b(s.digest).b(s.keyID).b(s.rootID).b(s.hash))));
    } else {
      VTRY(c_.Defer("INSERT INTO entries(idx, kind, body, slot, time, leaf) VALUES($1, $2, $3, $4, $5, $6)",
                    std::move(Args().u(e.Index).b(e.Kind).b(e.Body).u(e.Slot).i(e.Time).b(leaf))));
    }
    if (side.newKey) {
      const KeyRecord& k = *side.newKey;
      VTRY(c_.Defer("INSERT INTO keys(key_id, root_id, ed25519, mldsa65, root_ed25519, root_mldsa65, register_idx) "
                    "VALUES($1, $2, $3, $4, $5, $6, $7)",
                    std::move(Args().b(k.keyID).b(k.rootID).b(k.ed25519).b(k.mldsa65).b(k.rootEd25519).b(
                        k.rootMLDSA65).u(e.Index))));
    }
    if (!side.revokeKeyID.empty()) {
      VASSIGN(Res r, c_.Exec("UPDATE keys SET revoked_idx = $1, revoked_slot = $2, reason = $3 "
                             "WHERE key_id = $4 AND revoked_idx IS NULL",
                             Args().u(e.Index).u(e.Slot).b(side.revokeReason).b(side.revokeKeyID)));
      if (std::string_view(r.affected()) != "1") return Err("store: the revoked key is not registered or already revoked");
    }
    if (!side.claimRepo.empty())
      VTRY(c_.Defer("INSERT INTO repos(repo, root_id, first_idx) VALUES($1, $2, $3) ON CONFLICT(repo) DO NOTHING",
                    std::move(Args().b(side.claimRepo).b(side.claimRoot).u(e.Index))));
    if (side.claim) {
      const ClaimRow& c = *side.claim;
      VTRY(c_.Defer("INSERT INTO claims(idx, repo, root_id, challenge, artifact) VALUES($1, $2, $3, $4, $5)",
                    std::move(Args().u(e.Index).b(c.repo).b(c.rootID).b(c.challenge).b(c.artifact))));
      // The newest proven claim holds the repository, whoever held it before.
      VTRY(c_.Defer("INSERT INTO repos(repo, root_id, first_idx) VALUES($1, $2, $3) "
                    "ON CONFLICT(repo) DO UPDATE SET root_id = excluded.root_id, first_idx = excluded.first_idx",
                    std::move(Args().b(c.repo).b(c.rootID).u(e.Index))));
    }
    if (side.witness) {
      const WitnessRow& w = *side.witness;
      VTRY(c_.Defer("INSERT INTO witnesses(idx, repo, tag, digest, prev_digest, observed_at) "
                    "VALUES($1, $2, $3, $4, $5, $6)",
                    std::move(Args().u(e.Index).b(w.repo).b(w.tag).b(w.digest).b(w.prevDigest).b(w.observedAt))));
    }
    return {};
  }

  Status AddCheckpoint(const tlog::Checkpoint& cp) override {
    return c_.Defer("INSERT INTO checkpoints(tree_size, root, note, note_hash, time, slot) "
                    "VALUES($1, $2, $3, $4, $5, $6)",
                    std::move(Args().u(cp.TreeSize).b(cp.Root).b(cp.Note).b(cp.NoteHash).i(cp.Time).u(cp.Slot)));
  }

  Status PruneCheckpoints(uint64_t treeSize) override {
    return c_.Run("DELETE FROM checkpoints WHERE tree_size = $1 "
                   "AND id > (SELECT MIN(id) FROM checkpoints WHERE tree_size = $1) "
                   "AND id < (SELECT MAX(id) FROM checkpoints WHERE tree_size = $1)",
                   Args().u(treeSize));
  }

  Status SetMeta(std::string_view name, std::string_view value) override {
    return c_.Run("INSERT INTO meta(name, value) VALUES($1, $2) ON CONFLICT(name) DO UPDATE SET value = excluded.value",
                   Args().b(name).b(value));
  }

  Status Commit() override { return Err("store: a read view cannot commit"); }

 protected:
  Conn& c_;
};

class PgStore;

// A read snapshot: a read-only repeatable-read transaction on a pooled connection.
class PgRead : public PgView {
 public:
  PgRead(PgStore& store, std::unique_ptr<Conn> c) : PgView(*c), store_(store), own_(std::move(c)) {}
  ~PgRead() override;

 private:
  PgStore& store_;
  std::unique_ptr<Conn> own_;
};

// The write transaction on the writer connection, holding the writer lock until it ends.
class PgWrite : public PgView {
 public:
  // What was read along with taking the lock: the number of entries, and for a writer that knew
  // the first `seen`, the leaf hashes from there and the newest checkpoint.
  struct Ahead {
    uint64_t size = 0;
    std::optional<uint64_t> seen;
    std::vector<tlog::Hash> leaves;
    std::optional<tlog::Checkpoint> latest;
  };
  PgWrite(Conn& c, Ahead ahead) : PgView(c), size_(ahead.size), ahead_(std::move(ahead)) {}
  ~PgWrite() override {
    if (!done_) {
      c_.Discard();
      (void)c_.Exec("ROLLBACK");
    }
  }

  // Nobody else appends while the lock is held: the size is counted here instead of asked.
  Result<uint64_t> Size() override { return size_; }

  Result<std::vector<tlog::Hash>> Leaves(uint64_t start, uint64_t limit) override {
    if (ahead_.seen && start >= *ahead_.seen && limit > 0) {
      const uint64_t from = start - *ahead_.seen;
      // Served from what was read ahead when it holds the whole range, or everything up to the
      // end of the log (the read ahead stopped at the log's end, not at its limit).
      const bool whole = ahead_.leaves.size() < kLeavesAhead;
      if (from <= ahead_.leaves.size() && (from + limit <= ahead_.leaves.size() || whole)) {
        const uint64_t n = std::min<uint64_t>(limit, ahead_.leaves.size() - from);
        return std::vector<tlog::Hash>(ahead_.leaves.begin() + static_cast<ptrdiff_t>(from),
                                       ahead_.leaves.begin() + static_cast<ptrdiff_t>(from + n));
      }
    }
    return PgView::Leaves(start, limit);
  }

  Result<std::optional<tlog::Checkpoint>> LatestCheckpoint() override {
    if (ahead_.seen) return ahead_.latest;
    return PgView::LatestCheckpoint();
  }

  // Keys, repository holders and tag heads change only through this transaction while it holds
  // the writer lock, so within it each is read from the database once (a group's submissions
  // mostly name the same key), ahead for the whole group where the writer says what it will ask,
  // and kept up to date by Append.
  Status Prefetch(const GroupReads& want) override {
    // Each lookup not known yet, once, and each kind in one statement over an array of what is
    // wanted: a group of hundreds of submissions costs three statements in one round trip while
    // the writer lock is held.
    std::vector<std::string> keys, repos;
    std::vector<std::pair<std::string, std::string>> heads;
    Column keyCol(kBytea), repoCol(kBytea), headRepos(kBytea), headTags(kBytea);
    for (const std::string& k : want.keys)
      if (!keys_.contains(k)) {
        keys_.emplace(k, std::nullopt);  // found below, or none
        keys.push_back(k);
        keyCol.b(k);
      }
    for (const std::string& r : want.repos)
      if (!holders_.contains(r)) {
        holders_.emplace(r, std::nullopt);
        repos.push_back(r);
        repoCol.b(r);
      }
    for (const auto& h : want.heads)
      if (!heads_.contains(h)) {
        heads_.emplace(h, std::nullopt);
        heads.push_back(h);
        headRepos.b(h.first);
        headTags.b(h.second);
      }
    std::vector<std::pair<const char*, Args>> qs;
    if (!keys.empty()) qs.emplace_back(kKeysQuery, std::move(Args().array(keyCol)));
    if (!repos.empty()) qs.emplace_back(kHoldersQuery, std::move(Args().array(repoCol)));
    if (!heads.empty()) qs.emplace_back(kHeadsQuery, std::move(Args().array(headRepos).array(headTags)));
    if (qs.empty()) return {};
    auto rs = c_.ExecAll(qs);
    if (!rs) {
      // Nothing read: what was marked as read is forgotten again.
      for (const std::string& k : keys) keys_.erase(k);
      for (const std::string& r : repos) holders_.erase(r);
      for (const auto& h : heads) heads_.erase(h);
      return Fail(rs.error());
    }
    size_t q = 0;
    if (!keys.empty()) {
      const Res& r = (*rs)[q++];
      for (int i = 0; i < r.rows(); ++i) {
        auto it = keys_.find(r.text(i, 0));
        if (it != keys_.end()) it->second = KeyAt(r, i);
      }
    }
    if (!repos.empty()) {
      const Res& r = (*rs)[q++];
      for (int i = 0; i < r.rows(); ++i) {
        auto it = holders_.find(r.text(i, 0));
        if (it != holders_.end()) it->second = r.text(i, 1);
      }
    }
    if (!heads.empty()) {
      const Res& r = (*rs)[q++];
      for (int i = 0; i < r.rows(); ++i) {
        const uint64_t n = r.u64(i, 0);  // the position in the array, from 1
        if (n == 0 || n > heads.size()) return Err("store: a tag head read for a tag that was not asked");
        heads_[heads[n - 1]] = TagHead{r.i64(i, 1), r.text(i, 2)};
      }
    }
    return {};
  }

  Result<std::optional<KeyRecord>> Key(std::string_view keyID) override {
    auto it = keys_.find(std::string(keyID));
    if (it != keys_.end()) return it->second;
    VASSIGN(auto k, PgView::Key(keyID));
    keys_.emplace(std::string(keyID), k);
    return k;
  }
  Result<std::optional<std::string>> Holder(std::string_view repo) override {
    auto it = holders_.find(std::string(repo));
    if (it != holders_.end()) return it->second;
    VASSIGN(auto h, PgView::Holder(repo));
    holders_.emplace(std::string(repo), h);
    return h;
  }
  Result<std::optional<TagHead>> Head(std::string_view repo, std::string_view tag) override {
    auto it = heads_.find({std::string(repo), std::string(tag)});
    if (it != heads_.end()) return it->second;
    VASSIGN(auto h, PgView::Head(repo, tag));
    heads_.emplace(std::make_pair(std::string(repo), std::string(tag)), h);
    return h;
  }

  // The lookups the transaction keeps are brought up to date as the database will answer them
  // once the entry's rows are written, so that later submissions of the group need no read.
  Status Append(const tlog::Entry& e, const tlog::Hash& leaf, const SideEffects& side) override {
    size_ = std::max(size_, e.Index + 1);
    if (side.newKey) {
      // As the row is inserted: not revoked.
      KeyRecord k = *side.newKey;
      k.registerIndex = e.Index;
      k.revokedIndex.reset();
      k.revokedSlot = 0;
      k.reason.clear();
      keys_[k.keyID] = std::move(k);
    }
    if (!side.revokeKeyID.empty()) {
      auto it = keys_.find(side.revokeKeyID);
      if (it != keys_.end() && it->second) {
        it->second->revokedIndex = e.Index;
        it->second->revokedSlot = e.Slot;
        it->second->reason = side.revokeReason;
      } else {
        keys_.erase(side.revokeKeyID);
      }
    }
    if (!side.claimRepo.empty()) {
      // The first claim holds: a repository that has a holder keeps it.
      auto it = holders_.find(side.claimRepo);
      if (it != holders_.end() && !it->second) it->second = side.claimRoot;
    }
    if (side.claim) holders_[side.claim->repo] = side.claim->rootID;  // a claim takes the repository over
    if (side.statement && side.statement->kind == "tag") {
      // The head query's order: the highest seq, then the highest index, which this entry has.
      const StatementRow& st = *side.statement;
      auto it = heads_.find({st.repo, st.tag});
      if (it != heads_.end() && (!it->second || st.seq >= it->second->seq))
        it->second = TagHead{st.seq, st.hash};
      else if (it != heads_.end())
        heads_.erase(it);
    }
    return PgView::Append(e, leaf, side);
  }
  Status AddCheckpoint(const tlog::Checkpoint& cp) override {
    if (ahead_.seen) ahead_.latest = cp;  // the newest row from now on
    return PgView::AddCheckpoint(cp);
  }
  Status PruneCheckpoints(uint64_t treeSize) override {
    ahead_.seen.reset();  // read the newest again afterwards
    return PgView::PruneCheckpoints(treeSize);
  }
  Status Commit() override {
    done_ = true;
    auto r = c_.Exec("COMMIT");
    if (!r) {
      (void)c_.Exec("ROLLBACK");
      return Fail(r.error());
    }
    return {};
  }

 private:
  struct PairHash {
    size_t operator()(const std::pair<std::string, std::string>& p) const {
      return std::hash<std::string>()(p.first) * 31 + std::hash<std::string>()(p.second);
    }
  };
  bool done_ = false;
  uint64_t size_;
  Ahead ahead_;
  std::unordered_map<std::string, std::optional<KeyRecord>> keys_;
  std::unordered_map<std::string, std::optional<std::string>> holders_;
  std::unordered_map<std::pair<std::string, std::string>, std::optional<TagHead>, PairHash> heads_;
};

class PgStore : public Store {
 public:
  static Result<std::unique_ptr<Store>> Open(const std::string& url) {
    auto s = std::unique_ptr<PgStore>(new PgStore());
    s->url_ = url;
    VASSIGN(s->writer_, Conn::Open(url));
    Conn& w = *s->writer_;
    VTRY(w.Exec("BEGIN ISOLATION LEVEL READ COMMITTED"));
    // Servers starting together make the tables one after the other.
    VTRY(w.Exec("SELECT pg_advisory_xact_lock($1)", Args().i(kWriterLock)));
    VASSIGN(Res fresh, w.Exec("SELECT to_regclass('entries') IS NULL"));
    for (const char* sql : kSchema) VTRY(w.Exec(sql));
    // Entry bodies are mostly base64 signatures, which hardly compress: they are stored out of
    // line as they are, so that writing one costs no compression attempt and the rows that lookups
    // and leaf reads go through stay small. Set once, on the new table (it locks the whole table).
    // A key row (two ML-DSA-65 public keys, 4 KB) and a checkpoint row (a note of 4.6 KB) are read
    // whole on every submission and every group: they stay in their table's page as they are
    // rather than cost a compression attempt when written and a read of the TOAST table each time
    // they are read. Rows longer than a page still go out of line.
    if (fresh.rows() == 1 && fresh.view(0, 0) == std::string_view("\x01", 1)) {
      VTRY(w.Exec("ALTER TABLE entries ALTER COLUMN body SET STORAGE EXTERNAL"));
      VTRY(w.Exec("ALTER TABLE keys SET (toast_tuple_target = 8160)"));
      VTRY(w.Exec("ALTER TABLE checkpoints SET (toast_tuple_target = 8160)"));
    }
    VASSIGN(Res v, w.Exec("SELECT value FROM meta WHERE name = $1", Args().b("schema")));
    if (!v.rows()) {
      VTRY(w.Exec("INSERT INTO meta(name, value) VALUES($1, $2)", Args().b("schema").b(kSchemaVersion)));
    } else if (v.view(0, 0) != kSchemaVersion) {
      std::string have = v.text(0, 0);
      (void)w.Exec("ROLLBACK");
      return Err("store: the database " + RedactURL(url) + " has schema version " + Quote(have) +
                 ", this server reads version " + kSchemaVersion + "; use the server release that made it");
    }
    VTRY(w.Exec("COMMIT"));
    return std::unique_ptr<Store>(std::move(s));
  }

  bool Shared() const override { return true; }

  // The database's size, as PostgreSQL counts it; a scrape waits for it 2 s at most.
  std::optional<uint64_t> Bytes() override {
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto c = Acquire();
      if (!c) return std::nullopt;
      Status ok = (*c)->Run("BEGIN READ ONLY");
      if (ok) ok = (*c)->Run("SET LOCAL statement_timeout = 2000");
      std::optional<uint64_t> bytes;
      if (ok) {
        auto r = (*c)->Exec("SELECT pg_database_size(current_database())");
        if (r && r->rows() == 1 && !r->isNull(0, 0)) bytes = r->u64(0, 0);
      }
      if ((*c)->Run("COMMIT") && bytes) {
        Release(std::move(*c));
        return bytes;
      }
      if ((*c)->ok()) return std::nullopt;
      // A pooled connection that lost its server (a restart): the pool is emptied, tried once more.
      std::lock_guard<std::mutex> lock(mu_);
      readers_.clear();
    }
    return std::nullopt;
  }

  Result<std::unique_ptr<View>> Read() override {
    VASSIGN(auto c, Acquire());
    // The begin goes out with the view's first statement: one round trip fewer per view.
    VTRY(c->Defer("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", Args()));
    return std::unique_ptr<View>(new PgRead(*this, std::move(c)));
  }

  Result<std::unique_ptr<Txn>> Write() override { return Begin(std::nullopt); }
  Result<std::unique_ptr<Txn>> WriteAfter(uint64_t seen) override { return Begin(seen); }

  void Release(std::unique_ptr<Conn> c) {
    std::lock_guard<std::mutex> lock(mu_);
    if (c->ok() && readers_.size() < kMaxIdleReaders) readers_.push_back(std::move(c));
  }

  // One statement on a pooled connection, committed on its own.
  Status KeepCosignature(const CosignatureRow& row) override {
    const tlog::Checkpoint& cp = row.checkpoint;
    VASSIGN(auto c, Acquire());
    Status done = c->Run(
        "INSERT INTO cosignatures(tree_size, key_id, root, note, note_hash, time, slot, line, kept) "
        "VALUES($1, $2, $3, $4, $5, $6, $7, $8, $9) "
        "ON CONFLICT (tree_size, key_id) DO UPDATE SET root = excluded.root, note = excluded.note, "
        "note_hash = excluded.note_hash, time = excluded.time, slot = excluded.slot, line = excluded.line, "
        "kept = excluded.kept",
        Args().u(cp.TreeSize).b(row.keyID).b(cp.Root).b(cp.Note).b(cp.NoteHash).i(cp.Time).u(cp.Slot).b(row.line).i(
            row.kept));
    if (done) Release(std::move(c));
    return done;
  }

 private:
  // Idle reader connections kept: at least as many as requests are served at once by default, so
  // that a busy server does not connect (a new database process each time) for every request.
  static constexpr size_t kMaxIdleReaders = 64;
  PgStore() = default;

  Result<std::unique_ptr<Txn>> Begin(std::optional<uint64_t> seen) {
    for (int attempt = 0;; ++attempt) {
      if (!writer_ || !writer_->ok()) {
        writer_.reset();
        VASSIGN(writer_, Conn::Open(url_));
      }
      // Read committed, whatever the database's default: each statement after the lock sees what
      // the previous writer committed (a snapshot taken before the lock was granted would not).
      // The begin, the lock and the first reads in one round trip.
      Status begun = writer_->Defer("BEGIN ISOLATION LEVEL READ COMMITTED", Args());
      if (begun) begun = writer_->Defer("SELECT pg_advisory_xact_lock($1)", std::move(Args().i(kWriterLock)));
      std::vector<std::pair<const char*, Args>> reads;
      reads.emplace_back(kSizeQuery, Args());
      if (seen) {
        reads.emplace_back(kLatestQuery, Args());
        reads.emplace_back(kLeavesQuery, std::move(Args().u(*seen).u(kLeavesAhead)));
      }
      Result<std::vector<Res>> got = begun ? writer_->ExecAll(reads) : Result<std::vector<Res>>(Fail(begun.error()));
      if (got) {
        PgWrite::Ahead ahead;
        ahead.size = (*got)[0].rows() ? (*got)[0].u64(0, 0) : 0;
        Status read = {};
        if (seen) {
          auto latest = PgView::CheckpointOf((*got)[1]);
          auto leaves = latest ? PgView::LeavesOf((*got)[2], *seen) : Result<std::vector<tlog::Hash>>();
          if (latest && leaves) {
            ahead.latest = std::move(*latest);
            ahead.leaves = std::move(*leaves);
            ahead.seen = seen;
          } else {
            read = Fail(latest ? leaves.error() : latest.error());
          }
        }
        // The transaction (and with it the lock) ends with the object that holds it.
        auto txn = std::unique_ptr<Txn>(new PgWrite(*writer_, std::move(ahead)));
        if (!read) return Fail(read.error());
        return txn;
      }
      begun = Fail(got.error());
      if (writer_->ok()) {
        writer_->Discard();
        (void)writer_->Exec("ROLLBACK");
        return Fail(begun.error());
      }
      if (attempt > 0) return Fail(begun.error());
    }
  }
  // A pooled connection whose last view has ended, or a new one. A pooled connection that lost
  // its server (a restart) is dropped, and so are the others then.
  Result<std::unique_ptr<Conn>> Acquire() {
    for (;;) {
      std::unique_ptr<Conn> c;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (readers_.empty()) break;
        c = std::move(readers_.back());
        readers_.pop_back();
      }
      if (c->Settle()) return c;
      std::lock_guard<std::mutex> lock(mu_);
      readers_.clear();
    }
    return Conn::Open(url_);
  }

  std::string url_;
  std::unique_ptr<Conn> writer_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Conn>> readers_;
};

PgRead::~PgRead() {
  // A view that never read has not begun; else its end is sent without waiting for the answer,
  // which the pool reads before the connection serves again.
  if (own_->Queued()) {
    own_->Discard();
    store_.Release(std::move(own_));
  } else if (own_->Detach("COMMIT")) {
    store_.Release(std::move(own_));
  }
}

}  // namespace

bool IsPostgresURL(std::string_view db) { return db.starts_with("postgres://") || db.starts_with("postgresql://"); }

namespace {

// Where the password of a URL is: in the user part ("user:secret@") or a "password=" parameter.
bool HasPassword(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return false;
  std::string_view rest = url.substr(scheme + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?"));
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos && authority.substr(0, at).find(':') != std::string_view::npos) return true;
  size_t q = rest.find('?');
  if (q == std::string_view::npos) return false;
  std::string_view query = rest.substr(q + 1);
  while (!query.empty()) {
    std::string_view kv = query.substr(0, query.find('&'));
    if (kv.starts_with("password=")) return true;
    query.remove_prefix(std::min(query.size(), kv.size() + 1));
  }
  return false;
}

}  // namespace

std::string RedactURL(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, scheme + 3));
  std::string_view rest = url.substr(scheme + 3);
  size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view user = authority.substr(0, at);
    out += user.substr(0, user.find(':'));
    out += authority.substr(at);
  } else {
    out += authority;
  }
  size_t q = tail.find('?');
  out += tail.substr(0, q);
  if (q != std::string_view::npos) {
    std::string_view query = tail.substr(q + 1);
    std::string kept;
    while (!query.empty()) {
      std::string_view kv = query.substr(0, query.find('&'));
      if (!kv.starts_with("password=")) kept += (kept.empty() ? "" : "&") + std::string(kv);
      query.remove_prefix(std::min(query.size(), kv.size() + 1));
    }
    if (!kept.empty()) out += "?" + kept;
  }
  return out;
}

namespace {

// The tables of a log, their columns, in the order a copy fills them (entries before the tables
// that refer to them).
struct Table {
  const char* name;
  const char* cols;
  const char* order;
};
constexpr Table kTables[] = {
    {"meta", "name, value", "name"},
    {"entries", "idx, kind, body, slot, time, leaf", "idx"},
    {"checkpoints", "id, tree_size, root, note, note_hash, time, slot", "id"},
    {"statements", "idx, kind, repo, tag, seq, digest, key_id, root_id, hash", "idx"},
    {"keys", "key_id, root_id, ed25519, mldsa65, root_ed25519, root_mldsa65, register_idx, revoked_idx, revoked_slot, reason",
     "key_id"},
    {"repos", "repo, root_id, first_idx", "repo"},
    {"witnesses", "idx, repo, tag, digest, prev_digest, observed_at", "idx"},
    {"claims", "idx, repo, root_id, challenge, artifact", "idx"},
};

class SqliteReader {
 public:
  ~SqliteReader() {
    if (db_) sqlite3_close_v2(db_);
  }
  Status Open(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK)
      return Err("cannot open " + path + ": " + sqlite3_errmsg(db_));
    sqlite3_busy_timeout(db_, 10000);
    return Exec("BEGIN");
  }
  Status Exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return Err(std::string("store: ") + sqlite3_errmsg(db_));
    return {};
  }
  // Each row of sql, as parameters for the same columns in PostgreSQL.
  Status Rows(const std::string& sql, const std::function<Status(const Args&)>& fn) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
      return Err(std::string("store: ") + sqlite3_errmsg(db_));
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> guard(st, sqlite3_finalize);
    for (;;) {
      int rc = sqlite3_step(st);
      if (rc == SQLITE_DONE) return {};
      if (rc != SQLITE_ROW) return Err(std::string("store: ") + sqlite3_errmsg(db_));
      Args a;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        switch (sqlite3_column_type(st, i)) {
          case SQLITE_NULL: a.null(); break;
          case SQLITE_INTEGER: a.i(sqlite3_column_int64(st, i)); break;
          default: {
            const void* p = sqlite3_column_blob(st, i);
            int n = sqlite3_column_bytes(st, i);
            a.b(std::string_view(p ? static_cast<const char*>(p) : "", static_cast<size_t>(n)));
          }
        }
      }
      VTRY(fn(a));
    }
  }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace

Result<std::string> CopySQLiteToPostgres(const std::string& sqlitePath, const std::string& url) {
  if (!IsPostgresURL(url)) return Err("--copy-from copies into PostgreSQL: give --db postgres://...");
  {
    struct stat st {};
    if (stat(sqlitePath.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
      return Err("there is no SQLite log at " + sqlitePath);
  }
  // Opening the source as a store takes its lock (no server may append while it is copied) and
  // checks its schema.
  VASSIGN(auto source, OpenSQLite(sqlitePath));
  std::optional<tlog::Checkpoint> newest;
  {
    VASSIGN(auto view, source->Read());
    VASSIGN(newest, view->LatestCheckpoint());
    VASSIGN(auto bound, view->Meta("log_key_id"));
    if (!bound || !newest) return Err("the SQLite database " + sqlitePath + " holds no signed log");
  }
  VASSIGN(auto target, OpenPostgres(url));
  target.reset();
  VASSIGN(auto conn, Conn::Open(url));
  VTRY(conn->Exec("BEGIN ISOLATION LEVEL READ COMMITTED"));
  VTRY(conn->Exec("SELECT pg_advisory_xact_lock($1)", Args().i(kWriterLock)));
  {
    VASSIGN(Res r, conn->Exec("SELECT (SELECT COUNT(*) FROM entries) + (SELECT COUNT(*) FROM checkpoints) + "
                              "(SELECT COUNT(*) FROM meta WHERE name <> 'schema'::bytea)"));
    if (r.i64(0, 0) != 0) return Err("the database " + RedactURL(url) + " is not empty: copy only into a new database");
  }
  SqliteReader in;
  VTRY(in.Open(sqlitePath));
  uint64_t rows = 0;
  for (const Table& t : kTables) {
    std::string select = std::string("SELECT ") + t.cols + " FROM " + t.name;
    if (std::string_view(t.name) == "meta") select += " WHERE name <> 'schema'";
    select += std::string(" ORDER BY ") + t.order;
    std::string insert = std::string("INSERT INTO ") + t.name + "(" + t.cols + ") VALUES(";
    int n = 1;
    for (const char* c = t.cols; *c; ++c)
      if (*c == ',') ++n;
    for (int i = 1; i <= n; ++i) insert += (i > 1 ? ", $" : "$") + std::to_string(i);
    insert += ")";
    VTRY(in.Rows(select, [&](const Args& a) -> Status {
      ++rows;
      return conn->Run(insert.c_str(), a);
    }));
  }
  VTRY(conn->Exec("SELECT setval(pg_get_serial_sequence('checkpoints', 'id'), (SELECT COALESCE(MAX(id), 0) + 1 FROM "
                  "checkpoints), false)"));
  VTRY(conn->Exec("COMMIT"));
  source.reset();

  // The copy as a server will read it: every body against its leaf hash, the leaves to the root
  // of the newest checkpoint, which must be the source's.
  VASSIGN(auto copy, OpenPostgres(url));
  VASSIGN(auto view, copy->Read());
  VASSIGN(auto cp, view->LatestCheckpoint());
  if (!cp || cp->Note != newest->Note)
    return Err("the copy's newest checkpoint differs from the source's; the database " + RedactURL(url) +
               " holds a bad copy: empty it before trying again");
  CompactRange range;
  std::optional<std::string> bad;
  while (range.size() < cp->TreeSize && !bad) {
    const uint64_t start = range.size();
    VASSIGN(auto leaves, view->Leaves(start, std::min<uint64_t>(4096, cp->TreeSize - start)));
    if (leaves.empty()) {
      bad = "entry " + std::to_string(start) + " is missing";
      break;
    }
    uint64_t want = start;
    VTRY(view->ScanEntries(start, leaves.size(), [&](const EntryRef& e) {
      if (e.index != want || tlog::leafHash(e.index, e.kind, e.body) != leaves[want - start]) {
        bad = "entry " + std::to_string(want) + " does not match its leaf hash";
        return false;
      }
      ++want;
      return true;
    }));
    for (const tlog::Hash& l : leaves) range.Append(l);
  }
  if (!bad && range.Root() != cp->Root) bad = "the entries do not reach the checkpoint's root";
  if (bad)
    return Err("the copy does not replay to the newest checkpoint (" + *bad + "); the database " + RedactURL(url) +
               " holds a bad copy: empty it before trying again");
  return "copied " + std::to_string(rows) + " rows from " + sqlitePath + " to " + RedactURL(url) + "; the copy replays to the newest checkpoint, size " +
         std::to_string(cp->TreeSize);
}

Result<std::unique_ptr<Store>> OpenPostgres(const std::string& url) {
  if (!IsPostgresURL(url)) return Err("store: " + Quote(url) + " is not a postgres:// URL");
  if (HasPassword(url))
    return Err("the database URL " + RedactURL(url) +
               " holds a password, which would show in the process list: leave it out and give it in PGPASSWORD, "
               "~/.pgpass or a service file");
  return PgStore::Open(url);
}

}  // namespace velmo::server
