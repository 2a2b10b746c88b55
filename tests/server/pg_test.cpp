// The log on PostgreSQL: two servers on one database, and a database that goes away and comes back.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "base/encoding.h"
#include "fixture.h"
#include "keys/keys.h"
#include "server/store/compact.h"
#include "server/store/pg_store.h"
#include "tlog/tlog.h"

namespace velmo::server::testing {
namespace {

// Every checkpoint answered must be a checkpoint of the one log: its root is the root of the
// final log's first TreeSize entries.
void ExpectOneLog(const std::vector<logd::EntryView>& entries, const std::vector<logd::CheckpointView>& seen) {
  std::map<uint64_t, std::string> rootAt;
  CompactRange range;
  for (const auto& e : entries) {
    ASSERT_EQ(e.Index, range.size());
    range.Append(tlog::leafHash(e.Index, e.Kind, e.Body));
    rootAt[range.size()] = HexEncode(range.Root());
  }
  for (const auto& cp : seen) {
    ASSERT_TRUE(rootAt.count(cp.TreeSize)) << "a checkpoint of size " << cp.TreeSize << " beyond the log";
    EXPECT_EQ(cp.Root, rootAt[cp.TreeSize]) << "two trees of size " << cp.TreeSize;
  }
}

// Two servers on one new database, with a client of each, Alice's keys registered through a.
struct TwoServers {
  std::string db = PgCluster::Shared().NewDatabase();
  Server a{Server::Config{"", 0, {}, db}};
  Server b{Server::Config{"", 0, {}, db}};
  logclient::ApiClient apiA = a.client(), apiB = b.client();
  TwoServers() { RegisterAll(apiA, Alice()); }
};

// Runs one statement on the database at url.
void Exec(const std::string& url, const std::string& sql) {
  PGconn* c = PQconnectdb(url.c_str());
  ASSERT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
  PGresult* r = PQexec(c, sql.c_str());
  EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQresultErrorMessage(r);
  PQclear(r);
  PQfinish(c);
}

TEST(LogdPostgres, TwoServersOnOneDatabaseKeepOneLog) {
  const std::string db = PgCluster::Shared().NewDatabase();
  // Even where the database's transactions default to one snapshot for all their statements, the
  // writer sees what the other server committed while it waited for the lock.
  const std::string name = db.substr(db.find("@/") + 2, db.find('?') - db.find("@/") - 2);
  Exec(db, "ALTER DATABASE " + name + " SET default_transaction_isolation = 'repeatable read'");
  Server a(Server::Config{"", 0, {}, db});
  Server b(Server::Config{"", 0, {}, db});
  logclient::ApiClient apiA = a.client(), apiB = b.client();
  RegisterAll(apiA, Alice());
  const keys::Key& k = Alice().signing[0];
  // Each tag is claimed at seq 1 through both servers at once, with different digests: one chain
  // per tag means exactly one of the two is taken.
  constexpr int kTags = 12, kClientsPerServer = 3;
  std::vector<std::vector<std::pair<bool, TagSigned>>> work(2 * kClientsPerServer);
  for (int t = 0; t < kTags; ++t)
    for (int side = 0; side < 2; ++side)
      work[static_cast<size_t>((t % kClientsPerServer) * 2 + side)].push_back(
          {side == 0, TagEnv(k, "r.example/two", "t" + std::to_string(t), DigestOf(t * 2 + side), 1, "")});

  std::mutex mu;
  std::vector<logd::Accepted> accepted;
  std::map<std::string, int> takenPerTag;
  std::atomic<int> otherFailures{0};
  std::vector<std::thread> clients;
  for (auto& list : work)
    clients.emplace_back([&, &list = list] {
      logclient::ApiClient ca = a.client(), cb = b.client();
      for (auto& [onA, s] : list) {
        auto r = (onA ? ca : cb).submit(s.envelope, false);
        std::lock_guard<std::mutex> lock(mu);
        if (r) {
          accepted.push_back(*r);
        } else if (const Error* e = FindApi(r.error()); !e || e->apiCode != "chain") {
          otherFailures++;
          ADD_FAILURE() << r.error().msg;
        }
      }
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(otherFailures.load(), 0);
  ASSERT_EQ(accepted.size(), static_cast<size_t>(kTags));

  // Both servers serve the same, whole log.
  auto cpA = apiA.checkpoint(), cpB = apiB.checkpoint();
  ASSERT_TRUE(cpA && cpB);
  EXPECT_EQ(cpA->TreeSize, 2u + kTags);
  EXPECT_EQ(cpA->Root, cpB->Root);
  auto entries = apiB.entries(cpB->TreeSize);
  ASSERT_TRUE(entries) << entries.error().msg;
  std::set<uint64_t> indexes;
  std::vector<logd::CheckpointView> seen{*cpA, *cpB};
  for (const auto& acc : accepted) {
    EXPECT_TRUE(indexes.insert(acc.Index).second) << "index " << acc.Index << " given twice";
    ASSERT_LT(acc.Index, entries->size());
    EXPECT_EQ((*entries)[acc.Index].Body, acc.Body);
    EXPECT_GT(acc.Checkpoint.TreeSize, acc.Index);
    seen.push_back(acc.Checkpoint);
  }
  ExpectOneLog(*entries, seen);
  // Lookups on either server see the other's writes.
  auto look = apiA.get("/api/v1/lookup?ref=r.example/two:t3");
  ASSERT_TRUE(look) << look.error().msg;
}

// A server checks the signatures of a key it has seen registered without reading the key again;
// a revocation logged through the other server still stops the key's statements on this one, as
// submissions and as trial runs.
TEST(LogdPostgres, AKeyRevokedThroughTheOtherServerIsRefusedByThisOne) {
  TwoServers two;
  logclient::ApiClient &apiA = two.apiA, &apiB = two.apiB;
  const keys::Key& k = Alice().signing[0];
  ASSERT_TRUE(apiA.submit(DigestEnv(k, "r.example/rev", DigestOf(1)), false));
  auto revoked = apiB.submit(RevokeEnv(Alice().root, k.ID()), false);
  ASSERT_TRUE(revoked) << revoked.error().msg;
  for (bool dryRun : {false, true, false}) {
    auto r = apiA.submit(DigestEnv(k, "r.example/rev", DigestOf(2)), dryRun);
    ASSERT_FALSE(r) << "accepted";
    EXPECT_EQ(r.error().httpStatus, 403);
    EXPECT_EQ(r.error().apiCode, "revoked");
    EXPECT_EQ(r.error().msg, "signing key was revoked at entry " + std::to_string(revoked->Index)) << r.error().msg;
  }
  auto cp = apiA.checkpoint();
  ASSERT_TRUE(cp) << cp.error().msg;
  EXPECT_EQ(cp->TreeSize, revoked->Index + 1);
}

// Many clients on two servers race in rounds: for every tag, a statement through each server
// that both continue the tag's chain from the same head, and a copy of one of them through the
// other server; and a digest statement sent to both at once. Each round's group reads its tags'
// heads together, so a head handed to the wrong tag, or one read before the other server's commit,
// shows as a second statement for one seq, a refused continuation or a copy logged twice.
TEST(LogdPostgres, TwoServersUnderManyClientsKeepOneChainPerTag) {
  TwoServers two;
  Server &a = two.a, &b = two.b;
  logclient::ApiClient &apiA = two.apiA, &apiB = two.apiB;
  const keys::Key& k = Alice().signing[0];
  constexpr int kTags = 12, kRounds = 4;
  std::vector<std::string> heads(kTags);  // each tag's accepted statement of the last round
  std::vector<logd::CheckpointView> seen;
  std::map<uint64_t, std::string> acked;  // index -> body, over all rounds
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    struct Send {
      bool onA;
      std::string body;
      int tag;   // -1: the digest statement
      int rival; // which of the tag's two statements, or 2 for the copy of rival 0
    };
    std::vector<Send> sends;
    std::vector<std::array<TagSigned, 2>> rivals(kTags);
    for (int t = 0; t < kTags; ++t) {
      for (int r = 0; r < 2; ++r)
        rivals[static_cast<size_t>(t)][static_cast<size_t>(r)] =
            TagEnv(k, "r.example/race", "t" + std::to_string(t), DigestOf(round * 1000 + t * 2 + r), round,
                   heads[static_cast<size_t>(t)]);
      sends.push_back({true, rivals[static_cast<size_t>(t)][0].envelope, t, 0});
      sends.push_back({false, rivals[static_cast<size_t>(t)][1].envelope, t, 1});
      sends.push_back({false, rivals[static_cast<size_t>(t)][0].envelope, t, 2});
    }
    const std::string digest = DigestEnv(k, "r.example/race", DigestOf(round));
    sends.push_back({true, digest, -1, 0});
    sends.push_back({false, digest, -1, 0});

    std::vector<Result<logd::Accepted>> answers(sends.size(), Err("not answered"));
    std::vector<std::thread> clients;
    for (size_t i = 0; i < sends.size(); ++i)
      clients.emplace_back([&, i] { answers[i] = (sends[i].onA ? a : b).client().submit(sends[i].body, false); });
    for (auto& t : clients) t.join();

    std::optional<uint64_t> digestIndex;
    for (int t = 0; t < kTags; ++t) {
      SCOPED_TRACE("tag t" + std::to_string(t));
      const auto& first = answers[static_cast<size_t>(t) * 3];
      const auto& second = answers[static_cast<size_t>(t) * 3 + 1];
      const auto& copy = answers[static_cast<size_t>(t) * 3 + 2];
      for (const auto* r : {&first, &second, &copy})
        if (!*r) {
          const Error* e = FindApi(r->error());
          ASSERT_TRUE(e && e->apiCode == "chain") << r->error().msg;
        }
      ASSERT_NE(static_cast<bool>(first), static_cast<bool>(second)) << "one seq, not one statement";
      const int won = first ? 0 : 1;
      // The copy shares the first statement's fate, and its entry.
      ASSERT_EQ(static_cast<bool>(copy), won == 0);
      if (copy) {
        EXPECT_EQ(copy->Index, first->Index) << "a copy logged twice";
      }
      heads[static_cast<size_t>(t)] = rivals[static_cast<size_t>(t)][static_cast<size_t>(won)].hash;
    }
    for (size_t i = 0; i < answers.size(); ++i) {
      if (!answers[i]) continue;
      seen.push_back(answers[i]->Checkpoint);
      if (sends[i].tag < 0) {
        if (digestIndex) {
          EXPECT_EQ(*digestIndex, answers[i]->Index) << "a copy logged twice";
        }
        digestIndex = answers[i]->Index;
      }
      auto [it, fresh] = acked.emplace(answers[i]->Index, answers[i]->Body);
      EXPECT_TRUE(fresh || it->second == answers[i]->Body) << "index " << answers[i]->Index << " given twice";
    }
    ASSERT_TRUE(digestIndex) << answers.back().error().msg;
  }

  // One log on both servers, holding every acknowledged entry at its index, one per tag and seq.
  auto cpA = apiA.checkpoint(), cpB = apiB.checkpoint();
  ASSERT_TRUE(cpA && cpB);
  EXPECT_EQ(cpA->Root, cpB->Root);
  seen.push_back(*cpA);
  const uint64_t registered = Alice().signing.size();
  EXPECT_EQ(cpA->TreeSize, registered + static_cast<uint64_t>(kRounds) * (kTags + 1));
  auto entries = apiB.entries(cpA->TreeSize);
  ASSERT_TRUE(entries) << entries.error().msg;
  ASSERT_EQ(entries->size(), cpA->TreeSize);
  for (const auto& [index, body] : acked) EXPECT_EQ((*entries)[index].Body, body) << "acknowledged entry " << index;
  ExpectOneLog(*entries, seen);
  for (int t = 0; t < kTags; ++t) {
    auto look = apiA.get("/api/v1/lookup?ref=r.example/race:t" + std::to_string(t));
    ASSERT_TRUE(look) << look.error().msg;
  }
}

// Read views share a pool of connections, whose transactions end without waiting: a view sees
// the log as it stood at its first read, and a view that failed, stopped a scan early or never
// read leaves its connection fit for the next view, which sees every commit made before it.
TEST(LogdPostgres, ReadViewsOnPooledConnectionsSeeOneSnapshotEach) {
  const std::string db = PgCluster::Shared().NewDatabase();
  uint64_t size = 0;
  {
    Server s(Server::Config{"", 0, {}, db});
    logclient::ApiClient api = s.client();
    RegisterAll(api, Alice());
    auto cp = api.checkpoint();
    ASSERT_TRUE(cp) << cp.error().msg;
    size = cp->TreeSize;
  }
  const std::string name = db.substr(db.find("@/") + 2, db.find('?') - db.find("@/") - 2);
  Exec(db, "ALTER DATABASE " + name + " SET lock_timeout = '200ms'");
  auto store = OpenPostgres(db);
  ASSERT_TRUE(store) << store.error().msg;
  auto entries = [&] {
    auto v = (*store)->Read();
    EXPECT_TRUE(v) << v.error().msg;
    auto n = (*v)->Size();
    EXPECT_TRUE(n) << n.error().msg;
    return n ? *n : 0;
  };
  // A meta row written through the write transaction is the commit the views must see or not.
  auto commitMeta = [&](const std::string& value) {
    auto w = (*store)->Write();
    ASSERT_TRUE(w) << w.error().msg;
    ASSERT_TRUE((*w)->SetMeta("pool_test", value));
    ASSERT_TRUE((*w)->Commit());
  };
  auto metaOf = [](View& v) {
    auto m = v.Meta("pool_test");
    EXPECT_TRUE(m) << m.error().msg;
    return m && *m ? **m : std::string();
  };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    commitMeta("before " + std::to_string(round));
    {
      {
        auto early = (*store)->Read();
        ASSERT_TRUE(early) << early.error().msg;
        EXPECT_EQ(metaOf(**early), "before " + std::to_string(round));
        commitMeta("after " + std::to_string(round));
        EXPECT_EQ(metaOf(**early), "before " + std::to_string(round)) << "a view saw a later commit";
      }
      auto unused = (*store)->Read();  // never reads
      ASSERT_TRUE(unused) << unused.error().msg;
      auto stopped = (*store)->Read();
      ASSERT_TRUE(stopped) << stopped.error().msg;
      auto scan = (*stopped)->ScanEntries(0, 100, [](const EntryRef&) { return false; });
      ASSERT_TRUE(scan) << scan.error().msg;
      // A read the database refuses: the table is locked by another session for longer than the
      // database lets a statement wait for a lock.
      PGconn* locker = PQconnectdb(db.c_str());
      ASSERT_EQ(PQstatus(locker), CONNECTION_OK) << PQerrorMessage(locker);
      PQclear(PQexec(locker, "BEGIN"));
      PGresult* locked = PQexec(locker, "LOCK TABLE meta IN ACCESS EXCLUSIVE MODE");
      EXPECT_EQ(PQresultStatus(locked), PGRES_COMMAND_OK) << PQresultErrorMessage(locked);
      PQclear(locked);
      auto failing = (*store)->Read();
      ASSERT_TRUE(failing) << failing.error().msg;
      EXPECT_FALSE((*failing)->Meta("pool_test")) << "a read through a lock it cannot get";
      PQclear(PQexec(locker, "COMMIT"));
      PQfinish(locker);
    }
    // Every view after those: the connections they left behind serve it, with the newest commit.
    std::vector<std::thread> readers;
    std::atomic<int> stale{0};
    for (int r = 0; r < 8; ++r)
      readers.emplace_back([&] {
        auto v = (*store)->Read();
        if (!v || metaOf(**v) != "after " + std::to_string(round)) stale++;
      });
    for (auto& t : readers) t.join();
    EXPECT_EQ(stale.load(), 0);
    EXPECT_EQ(entries(), size);
  }
}

// Entries are handed over as the database sends them: a reader that stops early leaves the
// connection ready for its next read, on the same view.
TEST(LogdPostgres, AScanThatStopsEarlyLeavesTheViewUsable) {
  const std::string db = PgCluster::Shared().NewDatabase();
  {
    Server s(Server::Config{"", 0, {}, db});
    logclient::ApiClient api = s.client();
    RegisterAll(api, Alice());
    for (int i = 0; i < 4; ++i)
      ASSERT_TRUE(api.submit(DigestEnv(Alice().signing[0], "r.example/scan", DigestOf(i)), false));
  }
  auto store = OpenPostgres(db);
  ASSERT_TRUE(store) << store.error().msg;
  auto view = (*store)->Read();
  ASSERT_TRUE(view) << view.error().msg;
  for (int round = 0; round < 3; ++round) {
    std::vector<uint64_t> seen;
    auto stopped = (*view)->ScanEntries(1, 100, [&](const EntryRef& e) {
      seen.push_back(e.index);
      return seen.size() < 2;
    });
    ASSERT_TRUE(stopped) << stopped.error().msg;
    EXPECT_EQ(seen, (std::vector<uint64_t>{1, 2}));
  }
  auto all = (*view)->Entries(0, 100);
  ASSERT_TRUE(all) << all.error().msg;
  ASSERT_EQ(all->size(), 6u);
  auto leaves = (*view)->Leaves(0, 6);
  ASSERT_TRUE(leaves) << leaves.error().msg;
  for (size_t i = 0; i < all->size(); ++i) {
    EXPECT_EQ((*all)[i].Index, i);
    EXPECT_EQ((*leaves)[i], tlog::leafHash((*all)[i].Index, (*all)[i].Kind, (*all)[i].Body));
  }
}

// Submissions that one group takes together see each other's effects, although the writer reads
// ahead what the whole group needs before it checks the first: a tag's next statement, a second
// one for the same seq, a key registered twice, a statement by a key revoked earlier in the group
// and one for a repository another root claimed earlier in the group.
TEST(LogdPostgres, OneGroupSeesItsOwnEarlierSubmissions) {
  const std::string db = PgCluster::Shared().NewDatabase();
  Server s(Server::Config{"", 0, {}, db});
  logclient::ApiClient api = s.client();
  RegisterAll(api, Alice());
  RegisterAll(api, Bob());
  const keys::Key& k = Alice().signing[0];
  const keys::Key& doomed = Alice().signing[1];
  auto fresh = keys::Generate("signing", "bob-laptop");
  ASSERT_TRUE(fresh) << fresh.error().msg;
  auto before = api.checkpoint();
  ASSERT_TRUE(before) << before.error().msg;

  // The writer lock is held here, so that the server's writer waits for it and every submission
  // below joins one group, in the order sent.
  PGconn* holder = PQconnectdb(db.c_str());
  ASSERT_EQ(PQstatus(holder), CONNECTION_OK) << PQerrorMessage(holder);
  PGresult* locked = PQexec(holder, "SELECT pg_advisory_lock(x'76656c6d6f6c6f67'::bigint)");
  ASSERT_EQ(PQresultStatus(locked), PGRES_TUPLES_OK) << PQresultErrorMessage(locked);
  PQclear(locked);

  const TagSigned first = TagEnv(k, "r.example/group", "v1", DigestOf(1), 1, "");
  const TagSigned second = TagEnv(k, "r.example/group", "v1", DigestOf(2), 2, first.hash);
  const TagSigned rival = TagEnv(k, "r.example/group", "v1", DigestOf(3), 2, first.hash);
  struct Case {
    std::string what, body, code;  // code: the refusal's, or empty when accepted
  };
  const std::vector<Case> cases = {
      {"a tag's first statement", first.envelope, ""},
      {"its next statement", second.envelope, ""},
      {"a second statement #2", rival.envelope, "chain"},
      {"a new key", RegisterEnv(Bob().root, *fresh), ""},
      {"the same key again", RegisterEnv(Bob().root, *fresh), "registered"},
      {"a revocation", RevokeEnv(Alice().root, doomed.ID()), ""},
      {"a statement by the revoked key", DigestEnv(doomed, "r.example/other", DigestOf(4)), "revoked"},
      {"a repository's first statement", DigestEnv(Bob().signing[0], "r.example/bobs", DigestOf(5)), ""},
      {"another root in that repository", DigestEnv(k, "r.example/bobs", DigestOf(6)), "not_holder"},
  };
  std::vector<Result<logd::Accepted>> answers(cases.size(), Err("not answered"));
  std::vector<std::thread> senders;
  for (size_t i = 0; i < cases.size(); ++i) {
    senders.emplace_back([&, i] { answers[i] = s.client().submit(cases[i].body, false); });
    // Queued before the next is sent: each waits only for its signature check and a read.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  PQclear(PQexec(holder, "SELECT pg_advisory_unlock_all()"));
  for (auto& t : senders) t.join();
  PQfinish(holder);

  std::set<uint64_t> sizes;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    if (cases[i].code.empty()) {
      ASSERT_TRUE(answers[i]) << answers[i].error().msg;
      sizes.insert(answers[i]->Checkpoint.TreeSize);
    } else {
      ASSERT_FALSE(answers[i]) << "accepted at " << answers[i]->Index;
      const Error* e = FindApi(answers[i].error());
      ASSERT_NE(e, nullptr) << answers[i].error().msg;
      EXPECT_EQ(e->apiCode, cases[i].code) << answers[i].error().msg;
    }
  }
  // One group: one checkpoint for all that were accepted.
  EXPECT_EQ(sizes, std::set<uint64_t>{before->TreeSize + 5});
  auto entries = api.entries(before->TreeSize + 5);
  ASSERT_TRUE(entries) << entries.error().msg;
  ExpectOneLog(*entries, {*before});
}

// The database stops in the middle of a stream of submissions and starts again: meanwhile the
// server answers 503 with a JSON error, afterwards it takes submissions again on its own, and
// every submission it acknowledged is in the log.
// A write that the database refuses fails its group, and only that: nothing of it is acknowledged
// or kept, and the next submission is appended after the last committed entry.
TEST(LogdPostgres, AWriteTheDatabaseRefusesFailsItsGroupOnly) {
  const std::string db = PgCluster::Shared().NewDatabase();
  Server s(Server::Config{"", 0, {}, db});
  logclient::ApiClient api = s.client();
  RegisterAll(api, Alice());
  const keys::Key& k = Alice().signing[0];
  // The database refuses the statements of one repository, as a constraint an operator added or
  // a full disk would.
  Exec(db,
       "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
       "IF NEW.repo = 'r.example/refused'::bytea THEN RAISE EXCEPTION 'refused here'; END IF; RETURN NEW; END $$");
  Exec(db, "CREATE TRIGGER refuse BEFORE INSERT ON statements FOR EACH ROW EXECUTE FUNCTION refuse()");
  auto before = api.checkpoint();
  ASSERT_TRUE(before) << before.error().msg;

  auto refused = api.submit(DigestEnv(k, "r.example/refused", DigestOf(1)), false);
  ASSERT_FALSE(refused) << "acknowledged although the database refused it";
  const Error* e = FindApi(refused.error());
  ASSERT_NE(e, nullptr) << refused.error().msg;
  EXPECT_EQ(e->httpStatus, 503);

  auto next = api.submit(DigestEnv(k, "r.example/kept", DigestOf(2)), false);
  ASSERT_TRUE(next) << next.error().msg;
  EXPECT_EQ(next->Index, before->TreeSize);
  auto cp = api.checkpoint();
  ASSERT_TRUE(cp) << cp.error().msg;
  EXPECT_EQ(cp->TreeSize, before->TreeSize + 1);
  auto entries = api.entries(cp->TreeSize);
  ASSERT_TRUE(entries) << entries.error().msg;
  ASSERT_EQ(entries->size(), cp->TreeSize);
  ExpectOneLog(*entries, {*before, *cp});
}

TEST(LogdPostgres, ADatabaseThatGoesAwayGives503AndComesBack) {
  PgCluster cluster;
  Server s(Server::Config{"", 0, {}, cluster.NewDatabase()});
  logclient::ApiClient api = s.client();
  RegisterAll(api, Alice());
  const keys::Key& k = Alice().signing[0];

  std::mutex mu;
  std::map<uint64_t, std::string> acked;
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0}, refused503{0};
  std::thread client([&] {
    logclient::ApiClient c = s.client();
    for (int i = 0; !stop; ++i) {
      auto r = c.submit(DigestEnv(k, "r.example/outage", DigestOf(i)), false);
      sent++;
      if (r) {
        std::lock_guard<std::mutex> lock(mu);
        acked[r->Index] = r->Body;
      } else if (const Error* e = FindApi(r.error()); e && e->httpStatus == 503 && e->apiCode == "unavailable") {
        refused503++;
      } else {
        ADD_FAILURE() << r.error().msg;
      }
    }
  });
  auto waitSent = [&](int n) {
    for (int start = sent; sent < start + n;) std::this_thread::yield();
  };
  waitSent(5);
  cluster.Pause();
  waitSent(3);
  // Reads are refused alike.
  auto cp = api.checkpoint();
  ASSERT_FALSE(cp);
  const Error* e = FindApi(cp.error());
  ASSERT_NE(e, nullptr) << cp.error().msg;
  EXPECT_EQ(e->httpStatus, 503);
  EXPECT_EQ(e->apiCode, "unavailable");
  cluster.Resume();
  size_t before;
  {
    std::lock_guard<std::mutex> lock(mu);
    before = acked.size();
  }
  // Accepting again: the server reconnects by itself.
  for (int i = 0; i < 20000; ++i) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (acked.size() >= before + 5) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stop = true;
  client.join();
  EXPECT_GT(refused503.load(), 0);
  ASSERT_GE(acked.size(), before + 5) << "no submission accepted after the database came back";

  auto now = api.checkpoint();
  ASSERT_TRUE(now) << now.error().msg;
  auto entries = api.entries(now->TreeSize);
  ASSERT_TRUE(entries) << entries.error().msg;
  for (const auto& [index, body] : acked) {
    ASSERT_LT(index, entries->size());
    EXPECT_EQ((*entries)[index].Body, body) << "acknowledged entry " << index;
  }
  ExpectOneLog(*entries, {*now});
}

}  // namespace
}  // namespace velmo::server::testing
