// The sequencer and its store: the compact range, restarts, the binding of a store to its key,
// damage found at start, checkpoint refresh, and the parsers of the server's own inputs.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <sstream>

#include "base/encoding.h"
#include "crypto/sha256.h"
#include "fixture.h"
#include "json/json.h"
#include "logd/logd.h"
#include "server/daemon/daemon.h"
#include "server/log/views.h"
#include "server/store/compact.h"
#include "server/store/sqlite_store.h"
#include "tlog/tlog.h"

namespace velmo::server::testing {
namespace {

const std::string kRepo = "registry.example/team/app";

// Seventy sizes pass the power-of-two edges up to 64, where subtrees merge, and the uneven sizes
// between them. Root is asked for after each append to the same range, so computing it must leave
// the range fit to grow further.
TEST(LogdCompactRange, RootEqualsTheTreeOfEverySize) {
  CompactRange r;
  std::vector<tlog::Hash> leaves;
  for (uint64_t n = 1; n <= 70; ++n) {
    leaves.push_back(tlog::leafHash(n - 1, "tag", "body " + std::to_string(n)));
    r.Append(leaves.back());
    ASSERT_EQ(r.size(), n);
    ASSERT_EQ(r.Root(), tlog::tree(leaves)) << "size " << n;
  }
}

// Adds a registration and a few digest statements; gives the checkpoint after them.
logd::CheckpointView Fill(logclient::ApiClient& api, int digests) {
  // Alice's two signing keys take entries 0 and 1, so the tree ends with digests + 2 entries:
  // Fill(api, 3) gives size 5.
  RegisterAll(api, Alice());
  // EXPECT and not ASSERT, because a gtest ASSERT returns without a value and this function gives
  // one. On failure the caller gets an empty view and its own checks go on.
  for (int i = 0; i < digests; ++i) EXPECT_TRUE(api.submit(DigestEnv(Alice().signing[0], kRepo, DigestOf(i)), false));
  auto cp = api.checkpoint();
  EXPECT_TRUE(cp) << cp.error().msg;
  return cp ? *cp : logd::CheckpointView{};
}

TEST(LogdRestart, TheLogContinuesWhereItStopped) {
  TempDir dir;
  logd::CheckpointView before;
  {
    // The server lives in an inner scope so that it has let go of the store before the second one
    // opens the same directory; a store that is still held refuses another opener.
    Server s(Server::Config{dir.path()});
    auto api = s.client();
    before = Fill(api, 3);
  }
  Server s(Server::Config{dir.path()});
  auto api = s.client();
  auto cp = api.checkpoint();
  ASSERT_TRUE(cp);
  // The whole note is compared, signature included: starting again serves the stored checkpoint
  // and signs no new one.
  EXPECT_EQ(cp->Note, before.Note);
  EXPECT_EQ(cp->TreeSize, 5u);
  auto next = api.submit(DigestEnv(Alice().signing[0], kRepo, DigestOf(99)), false);
  ASSERT_TRUE(next) << next.error().msg;
  // Entries 0 to 4 exist, so the next index is 5. Slots run one ahead of indexes here, which makes
  // it slot 6.
  EXPECT_EQ(next->Index, 5u);
  EXPECT_EQ(next->Slot, 6u);
  // The root after the restart covers the old entries and the new one.
  auto entries = api.entries(6);
  ASSERT_TRUE(entries);
  std::vector<tlog::Hash> leaves;
  for (const auto& e : *entries) leaves.push_back(tlog::leafHash(e.Index, e.Kind, e.Body));
  // The tree is rebuilt from the bodies the server hands out, so this fails if the restarted
  // sequencer resumed from wrong subtree hashes or serves entries other than those it signed.
  EXPECT_EQ(next->Checkpoint.Root, HexEncode(tlog::tree(leaves)));
  // Registrations and tag heads survive too.
  auto again = api.submit(RegisterEnv(Alice().root, Alice().signing[0]), true);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().apiCode, "registered");
}

TEST(LogdRestart, AStoreServesOnlyTheKeyItWasMadeWith) {
  TempDir dir;
  {
    Server s(Server::Config{dir.path()});
    auto api = s.client();
    Fill(api, 1);
  }
  // Opening the store needs no key and succeeds. The comparison with the bound key is made in
  // Sequencer::Open, which must refuse the freshly generated one.
  auto store = OpenSQLite(dir / "log.db");
  ASSERT_TRUE(store) << store.error().msg;
  auto other = keys::Generate("signing", "other");
  ASSERT_TRUE(other);
  auto seq = Sequencer::Open(**store, *other, {});
  ASSERT_FALSE(seq);
  // The message names the key the store belongs to, not the one offered, so that an operator can
  // tell which key file to look for.
  EXPECT_NE(seq.error().msg.find("was made with log key " + LogKey().ID()), std::string::npos) << seq.error().msg;
}

TEST(LogdRestart, OneStoreOneServer) {
  TempDir dir;
  auto first = OpenSQLite(dir / "log.db");
  ASSERT_TRUE(first) << first.error().msg;
  // The first handle is still alive here, so the hold on the store must also work between two
  // openers in one process, whatever the wording of the message.
  auto second = OpenSQLite(dir / "log.db");
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().msg.find("another process is using the log store"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat((dir / "log.db").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Changes the store behind the server's back with SQL, as damage or a careless hand would.
void Tamper(const std::string& db, const char* sql) {
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  char* msg = nullptr;
  // SQLite leaves msg null on success, hence the fallback before streaming it; sqlite3_free takes
  // null as well.
  EXPECT_EQ(sqlite3_exec(h, sql, nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "");
  sqlite3_free(msg);
  sqlite3_close(h);
}

TEST(LogdRestart, DamageIsFoundBeforeServing) {
  struct Case {
    const char* name;
    const char* sql;
    const char* message;
  } cases[] = {
      {"a leaf changed", "UPDATE entries SET leaf = zeroblob(32) WHERE idx = 1", "do not match its latest checkpoint"},
      {"an entry lost", "DELETE FROM entries WHERE idx = 2", "missing"},
      {"the checkpoints lost", "DELETE FROM checkpoints", "no checkpoint"},
      {"a note edited", "UPDATE checkpoints SET note = replace(note, 'size', 'Size')", "does not verify"},
      {"another schema", "UPDATE meta SET value = '9' WHERE name = 'schema'", "schema version 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    {
      Server s(Server::Config{dir.path()});
      auto api = s.client();
      // Two registrations and two digest statements make entries 0 to 3, so the cases that touch
      // idx 1 and idx 2 hit a registration and a statement inside the tree, not its end.
      Fill(api, 2);
    }
    Tamper(dir / "log.db", c.sql);
    auto store = OpenSQLite(dir / "log.db");
    std::string msg;
    // Damage may be refused as the store is opened or later as the sequencer checks it against the
    // log key. Either will do, as long as it comes before serving and gives the expected reason.
    if (!store) {
      msg = store.error().msg;
    } else {
      auto seq = Sequencer::Open(**store, LogKey(), {});
      ASSERT_FALSE(seq);
      msg = seq.error().msg;
    }
    EXPECT_NE(msg.find(c.message), std::string::npos) << msg;
  }
}

TEST(LogdRefresh, AnUnchangedLogGetsFreshCheckpoints) {
  // The test moves this clock by hand. It is atomic because the server may read it from its own
  // threads, and it is declared before the server, whose callback refers to it.
  std::atomic<int64_t> now{1800000000};
  Server s(Server::Config{"", 300, [&] { return now.load(); }});
  // Held by pointer so that the client can be destroyed before the server shuts down; the
  // reference api must not be used after that reset.
  auto client = std::make_unique<logclient::ApiClient>(s.client());
  logclient::ApiClient& api = *client;
  ASSERT_TRUE(s.seq().Refresh());  // an empty log has nothing to sign
  ASSERT_FALSE(api.checkpoint());
  const logd::CheckpointView first = Fill(api, 1);
  EXPECT_EQ(first.Unix, now.load());

  // One second short of the 300 second interval: Refresh succeeds but signs nothing, so the note
  // stays the same and its age reads 299.
  now += 299;
  ASSERT_TRUE(s.seq().Refresh());
  auto same = api.checkpoint();
  ASSERT_TRUE(same);
  EXPECT_EQ(same->Note, first.Note);
  EXPECT_EQ(same->AgeSeconds, 299);

  // Each step is a full interval, so each Refresh signs again. The clock ends 299 + 3 * 300 = 1199
  // seconds after the first checkpoint.
  for (int i = 1; i <= 3; ++i) {
    now += 300;
    ASSERT_TRUE(s.seq().Refresh());
  }
  auto fresh = api.checkpoint();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->TreeSize, first.TreeSize);
  EXPECT_EQ(fresh->Root, first.Root);
  EXPECT_EQ(fresh->Unix, now.load());
  EXPECT_EQ(fresh->AgeSeconds, 0);
  // Size and root are unchanged, so the newer time is what sets the two notes apart.
  EXPECT_NE(fresh->Note, first.Note);
  auto head = tlog::VerifyNote(fresh->Note, LogKey().Public());
  ASSERT_TRUE(head) << head.error().msg;
  EXPECT_EQ(head->size, first.TreeSize);

  // The table keeps the first checkpoint of a size and the newest, not every refresh.
  client.reset();  // an idle kept-alive connection would hold the shutdown up
  s.Shutdown();
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open((s.dir() + "/log.db").c_str(), &h), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(h, "SELECT COUNT(*) FROM checkpoints WHERE tree_size = ?1", -1, &st, nullptr), SQLITE_OK);
  sqlite3_bind_int64(st, 1, static_cast<int64_t>(first.TreeSize));
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  // Four checkpoints were signed at this size, the first and three refreshes. Two rows remain
  // because a refresh replaces the previous refresh and leaves the first in place.
  EXPECT_EQ(sqlite3_column_int64(st, 0), 2);
  sqlite3_finalize(st);
  sqlite3_close(h);
}

TEST(LogdKeyFile, MadeOnceThenReadBack) {
  TempDir dir;
  auto store = OpenSQLite(dir / "log.db");
  ASSERT_TRUE(store);
  std::ostringstream err;
  auto made = LoadOrCreateKey(dir / "log.key", "pass phrase", **store, err);
  ASSERT_TRUE(made) << made.error().msg;
  EXPECT_NE(err.str().find("made a new log key " + made->ID()), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat((dir / "log.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(made->Role(), "signing");

  // The second call finds the file and must return the same key; making another would give a
  // different ID.
  auto read = LoadOrCreateKey(dir / "log.key", "pass phrase", **store, err);
  ASSERT_TRUE(read) << read.error().msg;
  EXPECT_EQ(read->ID(), made->ID());
  // A wrong pass phrase is an error. Falling back to a new key here would overwrite the one the
  // log is signed with.
  auto wrong = LoadOrCreateKey(dir / "log.key", "another", **store, err);
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().msg.find("wrong password or damaged key file"), std::string::npos);

  // Once the store is bound to the key, losing the file is an error, not a reason for a new key.
  auto seq = Sequencer::Open(**store, *made, {});
  // Opening the sequencer is what binds the store to this key, and the last part of the test
  // depends on it.
  ASSERT_TRUE(seq) << seq.error().msg;
  seq->reset();
  ASSERT_EQ(std::remove((dir / "log.key").c_str()), 0);
  // With the file gone, the ID in the message can come from the store alone. The same call on the
  // unbound store above made a new key.
  auto lost = LoadOrCreateKey(dir / "log.key", "pass phrase", **store, err);
  ASSERT_FALSE(lost);
  EXPECT_NE(lost.error().msg.find("is missing; this log was made with log key " + made->ID()), std::string::npos);
}

TEST(LogdParsers, CommandLine) {
  auto d = ParseArgs({});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->listen, "127.0.0.1:7400");
  EXPECT_EQ(d->db, "velmo-log.db");
  EXPECT_EQ(d->key, "log.key");
  EXPECT_EQ(d->scanSeconds, 86400);
  // Mixes the accepted spellings: a value as the next argument, a value after an equals sign, a
  // single dash, and a flag without a value. Zero is allowed for the refresh and scan intervals,
  // but not for threads, as the bad cases below show.
  auto o = ParseArgs({"--listen", "0.0.0.0:80", "--db=/x/y.db", "-key", "k", "--quiet", "--refresh", "0",
                      "--threads=4", "--note-name", "log.example", "--scan-interval", "0"});
  ASSERT_TRUE(o) << o.error().msg;
  EXPECT_EQ(o->listen, "0.0.0.0:80");
  EXPECT_EQ(o->db, "/x/y.db");
  EXPECT_EQ(o->key, "k");
  EXPECT_TRUE(o->quiet);
  EXPECT_EQ(o->refreshSeconds, 0);
  EXPECT_EQ(o->threads, 4u);
  EXPECT_EQ(o->noteName, "log.example");
  EXPECT_EQ(o->scanSeconds, 0);
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {"--nope"}, {"stray"}, {"--db"}, {"--threads", "0"}, {"--threads", "x"}, {"--refresh", "-1"},
           {"--quiet=maybe"}, {"--db="}, {"--scan-interval", "7776001"}, {"--scan-interval", "-5"}}) {
    // The trace shows the first argument alone, so the two --threads cases look alike in a
    // failure. The scan interval 7776001 is one second more than 90 days.
    SCOPED_TRACE(bad[0]);
    EXPECT_FALSE(ParseArgs(bad));
  }
  EXPECT_NE(Usage().find("VELMO_LOGD_PASSPHRASE"), std::string::npos);
}

TEST(LogdParsers, ListenAddress) {
  struct Case {
    const char* in;
    const char* host;
    int port;
  } good[] = {{"127.0.0.1:7400", "127.0.0.1", 7400}, {"localhost:0", "localhost", 0}, {"[::1]:8080", "::1", 8080}};
  // Brackets around an IPv6 host are stripped from the result, and port 0 is accepted, which lets
  // the system choose a free port.
  for (const Case& c : good) {
    auto r = ParseListen(c.in);
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(r->first, c.host);
    EXPECT_EQ(r->second, c.port);
  }
  // An IPv6 address without brackets is refused since its last colon could belong to the address.
  // 65536 is one above the highest port, and 8x must not be read as 8.
  for (const char* bad : {"", "7400", ":7400", "host:", "host:65536", "host:-1", "::1:80", "[::1]80", "h:8x"})
    EXPECT_FALSE(ParseListen(bad)) << bad;
}

TEST(LogdParsers, LookupReferences) {
  const std::string d = "sha256:" + std::string(64, 'a');
  struct Case {
    std::string in, repo, tag, digest;
  } good[] = {
      {"registry:5000/team/app:1.0", "registry:5000/team/app", "1.0", ""},
      {"registry:5000/team/app", "registry:5000/team/app", "", ""},
      {"r.example/app@" + d, "r.example/app", "", d},
      {"r.example/app:v2@" + d, "r.example/app", "v2", d},
  };
  // A colon before the last slash belongs to the registry's port: registry:5000/team/app has no
  // tag, while the :1.0 after the last slash is one. A tag and a digest may stand together.
  for (const Case& c : good) {
    auto r = ParseLookupRef(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().msg;
    EXPECT_EQ(r->repo, c.repo);
    EXPECT_EQ(r->tag, c.tag);
    EXPECT_EQ(r->digest, c.digest);
  }
}

// Pages straight from a store filled without the sequencer (no signatures needed to page).
TEST(LogdPages, CompletePagesAreWrittenAsTheRecordsAndKept) {
  TempDir dir;
  auto store = OpenSQLite(dir / "log.db");
  ASSERT_TRUE(store);
  {
    auto txn = (*store)->Write();
    ASSERT_TRUE(txn);
    // Five entries more than a page give one complete page and a short tail.
    for (uint64_t i = 0; i < kPageLimit + 5; ++i) {
      // Markup characters, a control character and a NUL test the JSON escaping. The NUL is pushed
      // on separately because a string built from a literal would stop at it.
      std::string body = "body <" + std::to_string(i) + "> &\x01";
      body.push_back('\0');
      tlog::Entry e{i, i % 2 ? "tag" : "register", body, i + 1, static_cast<int64_t>(1700000000 + i)};
      ASSERT_TRUE((*txn)->Append(e, tlog::leafHash(i, e.Kind, e.Body), {}));
    }
    ASSERT_TRUE((*txn)->Commit());
  }
  auto view = (*store)->Read();
  ASSERT_TRUE(view);
  uint64_t count = 0;
  auto full = EntriesPage(**view, 0, kPageLimit, &count);
  ASSERT_TRUE(full);
  EXPECT_EQ(count, kPageLimit);
  auto tail = EntriesPage(**view, kPageLimit, kPageLimit, &count);
  ASSERT_TRUE(tail);
  EXPECT_EQ(count, 5u);
  auto entries = (*view)->Entries(kPageLimit, kPageLimit);
  ASSERT_TRUE(entries);
  json::Value expect = json::Value::Array();
  for (const auto& e : *entries) expect.push(logd::ToJson(logd::EntryView{e.Index, e.Kind, e.Slot, e.Time, e.Body}));
  // The page must equal, byte for byte, what the generic JSON writer makes of the same records, so
  // a page writer of its own may not differ even in escaping or field order.
  EXPECT_EQ(*tail, json::Write(json::Value::Object().add("entries", expect)));
  auto parsed = json::Parse(*full);
  ASSERT_TRUE(parsed);
  std::vector<logd::EntryView> page;
  ASSERT_TRUE(logd::FromJson(*parsed, page));
  ASSERT_EQ(page.size(), kPageLimit);
  EXPECT_EQ(page[7].Body, std::string("body <7> &\x01") + '\0');

  // The budget holds exactly two pages of this size. The same string put under two starts is
  // charged twice, and a page that no longer fits is turned away without evicting those already
  // kept.
  PageCache cache(2 * full->size());
  auto p0 = std::make_shared<const std::string>(*full);
  cache.Put(0, p0);
  cache.Put(5, p0);  // not the start of a page
  cache.Put(2 * kPageLimit, p0);
  cache.Put(3 * kPageLimit, p0);  // over the budget
  EXPECT_EQ(cache.Get(0), p0);
  EXPECT_EQ(cache.Get(5), nullptr);
  EXPECT_NE(cache.Get(2 * kPageLimit), nullptr);
  EXPECT_EQ(cache.Get(3 * kPageLimit), nullptr);
  EXPECT_EQ(cache.used(), 2 * full->size());
}

// HTTP details that the client never exercises, on a raw connection.
TEST(LogdHttp, AnswersAreWholeUncompressedAndJSON) {
  Server s;
  auto api = s.client();
  Fill(api, 1);
  std::string host = s.url().substr(7);
  httplib::Client c(host.substr(0, host.find(':')), std::stoi(host.substr(host.find(':') + 1)));

  auto whole = c.Get("/api/v1/entries");
  ASSERT_TRUE(whole);
  // httplib can answer ranges and compress by itself; overlapping ranges and an encoding offer
  // must still bring the full, plain body with status 200, not 206.
  auto ranged = c.Get("/api/v1/entries", {{"Range", "bytes=0-10,0-10,0-10"}, {"Accept-Encoding", "gzip, br"}});
  ASSERT_TRUE(ranged);
  EXPECT_EQ(ranged->status, 200);
  EXPECT_EQ(ranged->body, whole->body);
  EXPECT_FALSE(ranged->has_header("Content-Encoding"));
  EXPECT_EQ(ranged->get_header_value("Content-Type"), "application/json");

  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* code;
  } cases[] = {
      {"GET", "/nothing", 404, "not_found"},
      {"GET", "/api/v1/keys/", 404, "not_found"},
      {"GET", "/api/v1/keys/a/b", 404, "not_found"},
      {"PUT", "/api/v1/entries", 405, "bad_request"},
      {"DELETE", "/api/v1/log-key", 405, "bad_request"},
  };
  // An unknown path, or a key path with an empty or two-part id, gives 404; a known path with the
  // wrong method gives 405. Both carry a JSON body with a code.
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.method) + " " + k.path);
    httplib::Request req;
    req.method = k.method;
    req.path = k.path;
    auto res = c.send(req);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, k.status);
    auto v = json::Parse(res->body);
    ASSERT_TRUE(v) << res->body;
    std::string got;
    ASSERT_TRUE(json::Get(*v, "code", got));
    EXPECT_EQ(got, k.code);
  }
  // Ten bytes over 1 MiB. The refusal must still come in the API's JSON form with its own code,
  // not as a bare 413.
  auto huge = c.Post("/api/v1/entries", std::string((1 << 20) + 10, 'x'), "application/json");
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->status, 413);
  EXPECT_NE(huge->body.find("\"too_large\""), std::string::npos) << huge->body;
}

}  // namespace
}  // namespace velmo::server::testing
