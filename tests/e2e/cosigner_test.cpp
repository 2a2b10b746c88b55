// Cosigners with the real programs: velmo-logd pushing each checkpoint to three velmo-cosigner
// processes, consumers whose policy asks for a quorum of their cosignatures, a fork of the log
// shown to a computer that never saw the log, a cosigner killed mid-stream, and a log restored
// from an old backup.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "harness.h"
#include "json/json.h"
#include "world.h"

namespace e2e {
namespace {

using velmo::json::Value;

const Value* find(const Value& obj, const std::string& name) {
  for (const auto& [k, m] : obj.members)
    if (k == name) return &m;
  return nullptr;
}

const Value& at(const Value& obj, const std::string& name) {
  if (const Value* v = find(obj, name)) return *v;
  throw std::runtime_error("no member " + name);
}

uint64_t number(const Value& v) { return std::stoull(v.text); }

const std::string kDigestA = "sha256:" + std::string(64, 'a');
const std::string kDigestB = "sha256:" + std::string(64, 'b');

// Waits until the log serves cosignatures of a checkpoint of at least size entries, count of
// them at least; gives the tree size of that checkpoint.
uint64_t waitCosigned(const LogServer& log, uint64_t size, size_t count) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::string last;
  while (std::chrono::steady_clock::now() < limit) {
    const Answer a = http("GET", log.url() + "/api/v1/cosignatures");
    last = std::to_string(a.status) + " " + a.body;
    if (a.status == 200) {
      const Value v = parse(a.body);
      const uint64_t n = number(at(at(v, "checkpoint"), "tree_size"));
      if (n >= size && at(v, "cosignatures").items.size() >= count) return n;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ADD_FAILURE() << "no " << count << " cosignatures of size " << size << ": " << last;
  return 0;
}

// What a cosigner holds for the log whose key id this is (size 0 when nothing).
uint64_t heldSize(const CosignerServer& c, const std::string& logKeyID) {
  const Answer a = http("GET", c.url() + "/logs");
  EXPECT_EQ(a.status, 200) << a.body;
  const Value v = parse(a.body);
  for (const Value& l : at(v, "logs").items)
    if (at(l, "log_key_id").text == logKeyID) return number(at(l, "size"));
  return 0;
}

// One log and three cosigners that watch it. The log is first started alone (so that its key
// exists for the cosigners to fetch), then again on the same address, pushing to them.
struct Cosigned {
  TempDir dir;
  std::unique_ptr<LogServer> log;
  std::string keyID;
  std::vector<std::unique_ptr<CosignerServer>> cosigners;
  std::vector<std::string> flags;  // --cosigner URL=KEYID for each

  explicit Cosigned(size_t n = 3) {
    ::mkdir((dir / "log").c_str(), 0700);
    log = std::make_unique<LogServer>(dir / "log");
    keyID = log->keyID();
    for (size_t i = 0; i < n; ++i) {
      const std::string d = dir / ("c" + std::to_string(i));
      ::mkdir(d.c_str(), 0700);
      cosigners.push_back(std::make_unique<CosignerServer>(d, std::vector<std::string>{log->url() + "=" + keyID}));
      flags.insert(flags.end(), {"--cosigner", cosigners.back()->url() + "=" + cosigners.back()->keyID()});
    }
    restart();
  }
  void restart() {
    const std::string listen = log->listen();
    log.reset();
    log = std::make_unique<LogServer>(dir / "log", flags, listen);
  }
  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    for (const auto& c : cosigners) out.push_back(c->keyID());
    return out;
  }
};

// A rule for repo that trusts root and asks for quorum of the cosigners ids (0: all of them).
std::string policy(const std::string& repo, const std::string& root, const std::vector<std::string>& ids, int quorum,
                   const std::string& onFail = "deny") {
  std::string list;
  for (const std::string& id : ids) list += (list.empty() ? "" : ", ") + id;
  std::string text = "rules:\n  - match: " + repo + "\n    roots: [" + root + "]\n    cosigners: [" + list + "]\n";
  if (quorum > 0) text += "    cosigner_quorum: " + std::to_string(quorum) + "\n";
  text += "    on_fail: " + onFail + "\n";
  return text;
}

std::string jsonText(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

bool hasLine(const Outcome& r, const std::string& line) {
  for (const std::string& l : r.lines())
    if (l == line) return true;
  return false;
}

std::string cosignersLine(size_t got, size_t listed, uint64_t size) {
  return "ok  cosigners  " + std::to_string(got) + " of " + std::to_string(listed) + " cosigned checkpoint " +
         grouped(size);
}

TEST(Cosigners, QuorumOfTwoOfThreeHoldsWithOneCosignerDown) {
  Cosigned s;
  User pub(s.log->url());
  makeKey(pub, "acme");
  const std::string repo = "registry.example/acme/quorum";
  ok(pub, {"sign", repo + ":1.0", "--name", "acme", "--digest", kDigestA});
  const uint64_t n1 = waitCosigned(*s.log, s.log->treeSize(), 3);

  User consumer(s.log->url());
  TempDir files;
  writeFile(files / "two.yaml", policy(repo, pub.rootID("acme"), s.ids(), 2));
  writeFile(files / "all.yaml", policy(repo, pub.rootID("acme"), s.ids(), 0));
  Outcome r = ok(consumer, {"verify", repo + ":1.0", "--digest", kDigestA, "--policy", files / "two.yaml"});
  EXPECT_TRUE(hasLine(r, cosignersLine(3, 3, n1))) << r.out;
  EXPECT_EQ(r.lines().back().rfind("PASS", 0), 0u) << r.out;

  // One cosigner stops: two of three still cosign the next checkpoint.
  s.cosigners[2]->stop();
  ok(pub, {"sign", repo + ":1.1", "--name", "acme", "--digest", kDigestB});
  const uint64_t n2 = waitCosigned(*s.log, s.log->treeSize(), 2);
  ASSERT_GT(n2, n1);
  r = ok(consumer, {"verify", repo + ":1.1", "--digest", kDigestB, "--policy", files / "two.yaml"});
  EXPECT_TRUE(hasLine(r, cosignersLine(2, 3, n2))) << r.out;

  // A rule that needs all three: the statement is newer than the last checkpoint all three
  // cosigned, so it is denied; with on_fail warn it passes with a warning.
  r = consumer.velmo({"verify", repo + ":1.1", "--digest", kDigestB, "--policy", files / "all.yaml"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.lines().back(), "DENY  policy " + repo + " on_fail: deny") << r.out;
  EXPECT_TRUE(hasLine(r, "ok  signatures ed25519 ok  ml-dsa-65 ok")) << "a cosigner finding is no signature failure\n"
                                                                      << r.out;
  writeFile(files / "warn.yaml", policy(repo, pub.rootID("acme"), s.ids(), 0, "warn"));
  r = consumer.velmo({"verify", repo + ":1.1", "--digest", kDigestB, "--policy", files / "warn.yaml"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;

  // Cosigners the consumer does not trust count for nothing.
  writeFile(files / "other.yaml", policy(repo, pub.rootID("acme"), {"k_" + std::string(32, 'a')}, 1));
  r = consumer.velmo({"verify", repo + ":1.0", "--digest", kDigestA, "--policy", files / "other.yaml"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("checkpoint has 0 of 1 required cosignatures"), std::string::npos) << r.out;

  // A bundle carries the cosigned checkpoint, so the rule holds offline; one whose cosignatures
  // were taken out is denied under the same rule.
  const Outcome bundled = ok(pub, {"bundle", repo + ":1.1"});
  writeFile(files / "whole.json", bundled.out);
  Value stripped = parse(bundled.out);
  const size_t before = stripped.members.size();
  std::erase_if(stripped.members, [](const auto& m) { return m.first == "cosigned"; });
  ASSERT_EQ(stripped.members.size() + 1, before) << "the bundle has a cosigned member";
  writeFile(files / "stripped.json", velmo::json::Write(stripped) + "\n");
  DeadPort dead;  // the offline computer's log address answers nothing
  User offline("http://127.0.0.1:" + std::to_string(dead.port()));
  r = ok(offline, {"verify", "--bundle", files / "whole.json", repo + ":1.1", "--digest", kDigestB, "--policy",
                   files / "two.yaml"});
  EXPECT_TRUE(hasLine(r, cosignersLine(2, 3, n2))) << r.out;
  r = offline.velmo({"verify", "--bundle", files / "stripped.json", repo + ":1.1", "--digest", kDigestB, "--policy",
                     files / "two.yaml"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.lines().back(), "DENY  policy " + repo + " on_fail: deny") << r.out;
  EXPECT_NE(r.out.find("checkpoint has 0 of 2 required cosignatures"), std::string::npos) << r.out;

  // The log serves each cosigner's key record with the cosignatures.
  const Value v = parse(http("GET", s.log->url() + "/api/v1/cosignatures").body);
  ASSERT_EQ(at(v, "cosigners").items.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(at(at(v, "cosigners").items[i], "key_id").text, s.cosigners[i]->keyID());
}

TEST(Cosigners, AForkIsRefusedByTheCosignersAndDeniedToANewcomer) {
  Cosigned s;
  User pub(s.log->url());
  makeKey(pub, "acme");
  const std::string repo = "registry.example/acme/fork";
  ok(pub, {"sign", repo + ":1.0", "--name", "acme", "--digest", kDigestA});
  const uint64_t base = waitCosigned(*s.log, s.log->treeSize(), 3);

  // A copy of the stopped log's database, its key and its record: the fork starts from here.
  s.log->stop();
  TempDir forkDir;
  for (const std::string f : {"log.db", "log.db-wal", "log.db-shm", "log.db.checkpoint", "log.key", "log.key.state"})
    if (exists(s.dir / ("log/" + f))) writeFile(forkDir / f, readFile(s.dir / ("log/" + f)), 0600);
  s.restart();

  // The real log grows while cosigner 0 is killed in the middle of its pushes and restarted.
  std::thread signer([&] {
    for (int i = 0; i < 6; ++i)
      ok(pub, {"sign", repo + ":2." + std::to_string(i), "--name", "acme", "--digest", kDigestA});
  });
  struct Join {
    std::thread& t;
    ~Join() {
      if (t.joinable()) t.join();
    }
  } join{signer};
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (heldSize(*s.cosigners[0], s.keyID) <= base && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  s.cosigners[0]->kill9();
  s.cosigners[0]->restart();
  signer.join();
  const uint64_t grown = waitCosigned(*s.log, s.log->treeSize(), 3);
  ASSERT_GT(grown, base);
  for (const auto& c : s.cosigners) EXPECT_EQ(heldSize(*c, s.keyID), grown);

  // The fork: the same key, the copied database, growing another way. Told of the cosigners it
  // does not start, since they hold more of the log than it has; an attacker leaves them out.
  const Outcome refused = LogServer::refusedStart(forkDir.path(), s.flags);
  EXPECT_GT(refused.status, 0) << refused.err;
  EXPECT_NE(refused.err.find(std::to_string(grown - base) + " entries are missing"), std::string::npos) << refused.err;
  LogServer fork(forkDir.path());
  User forker(fork.url());
  copyKeys(pub, forker);
  for (int i = 0; i < 6; ++i)
    ok(forker, {"sign", repo + ":2." + std::to_string(i), "--name", "acme", "--digest", kDigestB});
  ASSERT_EQ(fork.treeSize(), grown);

  // The fork's checkpoint, shown to every cosigner, is refused; each keeps it as evidence and
  // turns its health red, and holds the real log's checkpoint still.
  const std::string note = at(parse(http("GET", fork.url() + "/api/v1/checkpoint").body), "note").text;
  const std::string body = "{\"log_key_id\":" + jsonText(s.keyID) + ",\"old_size\":" + std::to_string(grown) +
                           ",\"proof\":[],\"note\":" + jsonText(note) + "}";
  for (const auto& c : s.cosigners) {
    const Answer a = http("POST", c->url() + "/add-checkpoint", body, {"Content-Type: application/json"});
    EXPECT_EQ(a.status, 409) << a.body;
    EXPECT_EQ(at(parse(a.body), "code").text, "conflict") << a.body;
    EXPECT_EQ(http("GET", c->url() + "/healthz").status, 503);
    EXPECT_EQ(heldSize(*c, s.keyID), grown);
  }

  // A computer that never saw the log is shown the fork: no quorum covers the fork's statement.
  TempDir files;
  writeFile(files / "two.yaml", policy(repo, pub.rootID("acme"), s.ids(), 2));
  User newcomer(fork.url());
  Outcome r = newcomer.velmo({"verify", repo + ":2.0", "--digest", kDigestB, "--policy", files / "two.yaml"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.lines().back(), "DENY  policy " + repo + " on_fail: deny") << r.out;
  // The same computer, shown the real log, passes.
  User other(s.log->url());
  r = ok(other, {"verify", repo + ":2.0", "--digest", kDigestA, "--policy", files / "two.yaml"});
  EXPECT_TRUE(hasLine(r, cosignersLine(3, 3, grown))) << r.out;
}

TEST(Cosigners, ALogRestoredFromAnOldBackupIsRefusedByItsCosignersMemory) {
  Cosigned s(1);
  User pub(s.log->url());
  makeKey(pub, "acme");
  const std::string repo = "registry.example/acme/backup";
  ok(pub, {"sign", repo + ":1.0", "--name", "acme", "--digest", kDigestA});
  const uint64_t old = waitCosigned(*s.log, s.log->treeSize(), 1);

  // The backup: database and record together, so the server's own record cannot tell.
  s.log->stop();
  TempDir backup;
  const std::vector<std::string> files{"log.db", "log.db-wal", "log.db-shm", "log.db.checkpoint", "log.key.state"};
  for (const std::string& f : files)
    if (exists(s.dir / ("log/" + f))) writeFile(backup / f, readFile(s.dir / ("log/" + f)), 0600);
  s.restart();
  ok(pub, {"sign", repo + ":1.1", "--name", "acme", "--digest", kDigestB});
  ok(pub, {"sign", repo + ":1.2", "--name", "acme", "--digest", kDigestB});
  const uint64_t now = waitCosigned(*s.log, s.log->treeSize(), 1);
  ASSERT_GT(now, old);
  const std::string listen = s.log->listen();
  s.log->stop();
  for (const std::string& f : files) {
    ::unlink((s.dir / ("log/" + f)).c_str());
    if (exists(backup / f)) writeFile(s.dir / ("log/" + f), readFile(backup / f), 0600);
  }

  const Outcome r = LogServer::refusedStart(s.dir / "log", s.flags, listen);
  EXPECT_GT(r.status, 0) << r.err;
  EXPECT_NE(r.err.find(std::to_string(now - old) + " entries are missing"), std::string::npos) << r.err;
}

TEST(Cosigners, ACosignerRestoredFromAnOldBackupIsStoppedByTheLogsMemory) {
  Cosigned s(1);
  User pub(s.log->url());
  makeKey(pub, "acme");
  const std::string repo = "registry.example/acme/cosigner-backup";
  ok(pub, {"sign", repo + ":1.0", "--name", "acme", "--digest", kDigestA});
  const uint64_t old = waitCosigned(*s.log, s.log->treeSize(), 1);

  CosignerServer& c = *s.cosigners[0];
  const std::string cdir = s.dir / "c0";
  const std::vector<std::string> files{"cosigner.db", "cosigner.db-wal", "cosigner.db-shm"};
  c.stop();
  TempDir backup;
  for (const std::string& f : files)
    if (exists(cdir + "/" + f)) writeFile(backup / f, readFile(cdir + "/" + f), 0600);
  c.restart();
  ok(pub, {"sign", repo + ":1.1", "--name", "acme", "--digest", kDigestB});
  const uint64_t now = waitCosigned(*s.log, s.log->treeSize(), 1);
  ASSERT_GT(now, old);
  c.stop();
  for (const std::string& f : files) {
    ::unlink((cdir + "/" + f).c_str());
    if (exists(backup / f)) writeFile(cdir + "/" + f, readFile(backup / f), 0600);
  }
  // Started on the old copy, it would cosign on from the smaller size: the log's copy of its
  // cosignature of the larger one stops it.
  try {
    c.restart();
    ADD_FAILURE() << "the cosigner started on an old copy of its store";
  } catch (const std::runtime_error& e) {
    const std::string why = e.what();
    EXPECT_NE(why.find("holds this cosigner's cosignature of its checkpoint " + std::to_string(now) +
                       ", but the store holds only checkpoint " + std::to_string(old)),
              std::string::npos)
        << why;
  }
}

}  // namespace
}  // namespace e2e
