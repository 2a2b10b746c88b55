// Claims of repositories by proof of push, on the log's side: the two routes, their refusals, the
// claim and its witness record appended together, the holder it makes, and the check of the
// claims table against the entries. The registry here is a small in-process one that serves
// manifests from memory and can be told to hold its answers or to misbehave; the path through a
// real registry with a login is in the end-to-end tests.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "base/encoding.h"
#include "crypto/sha256.h"
#include "dsse/dsse.h"
#include "fixture.h"
#include "logd_process.h"
#include "json/json.h"
#include "logd/logd.h"
#include "server/store/sqlite_store.h"
#include "statement/claim.h"
#include "statement/statement.h"

namespace velmo::server::testing {
namespace {

// A registry that serves manifests put into it (GET and HEAD of /v2/<name>/manifests/<tag>).
class FakeRegistry {
 public:
  FakeRegistry() {
    srv_.Get(R"(/v2/(.+)/manifests/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::unique_lock<std::mutex> lock(mu_);
        ++arrived_;
        cv_.notify_all();
        cv_.wait_for(lock, std::chrono::seconds(30), [&] { return !holding_; });
      }
      std::lock_guard<std::mutex> lock(mu_);
      auto it = manifests_.find(std::string(req.matches[1]) + ":" + std::string(req.matches[2]));
      if (it == manifests_.end()) {
        res.status = 404;
        res.set_content(R"({"errors":[{"code":"MANIFEST_UNKNOWN"}]})", "application/json");
        return;
      }
      res.set_header("Docker-Content-Digest", named_.empty() ? statement::Hash(it->second) : named_);
      res.set_content(it->second, statement::kOciManifestType);
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    // Connections wait in the bound socket's queue until the thread listens.
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
  }
  ~FakeRegistry() {
    Release();
    srv_.stop();
    thread_.join();
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  void Put(const std::string& name, const std::string& tag, const std::string& manifest) {
    std::lock_guard<std::mutex> lock(mu_);
    manifests_[name + ":" + tag] = manifest;
  }
  // Answers with a digest header that names another digest than the bytes'.
  void NameDigest(std::string d) {
    std::lock_guard<std::mutex> lock(mu_);
    named_ = std::move(d);
  }
  // Holds every answer until Release; WaitArrived waits until n requests came in.
  void Hold() {
    std::lock_guard<std::mutex> lock(mu_);
    holding_ = true;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    holding_ = false;
    cv_.notify_all();
  }
  bool WaitArrived(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return arrived_ >= n; });
  }

 private:
  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::string> manifests_;
  std::string named_;
  bool holding_ = false;
  int arrived_ = 0;
};

// One answer of the log: status, and the JSON body.
struct Reply {
  int status = 0;
  json::Value body;
  std::string code() const { return Text("code"); }
  std::string error() const { return Text("error"); }
  std::string Text(const char* name) const {
    const json::Value* m = body.find(name);
    return m && m->isString() ? m->text : std::string();
  }
};

Reply Post(const std::string& url, const std::string& path, const std::string& body) {
  httplib::Client http(url);
  http.set_read_timeout(60, 0);
  auto res = http.Post(path, body, "application/json");
  Reply r;
  if (!res) {
    ADD_FAILURE() << "no answer from " << url << path;
    return r;
  }
  r.status = res->status;
  auto v = json::Parse(res->body);
  if (v) r.body = std::move(*v);
  return r;
}

std::string ChallengeBody(const std::string& repo, const std::string& root) {
  return json::Write(logd::ToJson(logd::ChallengeRequest{repo, root}));
}

// A claim statement signed by signer (the root itself unless given), carrying root's keys.
std::string ClaimEnv(const keys::Key& root, const std::string& repo, const std::string& tag,
                     const std::string& challenge, const std::string& artifact, const keys::Key* signer = nullptr) {
  statement::Claim c;
  c.Repo = repo;
  c.TagName = tag;
  c.Challenge = challenge;
  c.Artifact = artifact;
  c.RootID = root.ID();
  const keys::PublicKey pub = root.Public();
  c.RootEd25519 = keys::B64(pub.ed);
  c.RootMLDSA65 = keys::B64(pub.mlEncoding);
  c.IssuedAt = "2026-12-17T22:00:00Z";
  auto enc = statement::Encode(c);
  EXPECT_TRUE(enc) << enc.error().msg;
  auto env = (signer ? *signer : root).Envelope(statement::kClaimPayload, enc->bytes);
  EXPECT_TRUE(env) << env.error().msg;
  return env ? *env : std::string();
}

// A log that reads the fake registry, with a clock the test can move.
struct ClaimWorld {
  explicit ClaimWorld(StoreKind kind = StoreKind::kSQLite, size_t reads = 4)
      : server([&] {
          Server::Config cfg;
          cfg.db = NewDb(kind);
          cfg.clock = [this] { return now.load(); };
          cfg.witnessAllow = {"127.0.0.1"};
          cfg.claimReads = reads;
          cfg.scanSeconds = 0;
          return cfg;
        }()),
        repo(registry.host() + "/team/app") {}

  std::atomic<int64_t> now{1797550000};
  FakeRegistry registry;
  Server server;
  std::string repo;

  logd::ChallengeView Challenge(const keys::Key& root, const std::string& forRepo = {}) {
    Reply r = Post(server.url(), "/api/v1/claims/challenge", ChallengeBody(forRepo.empty() ? repo : forRepo, root.ID()));
    EXPECT_EQ(r.status, 200) << r.error();
    logd::ChallengeView v;
    EXPECT_TRUE(logd::FromJson(r.body, v));
    return v;
  }
  // Asks for a challenge, pushes the artifact, and gives the claim's envelope.
  std::string Prepared(const keys::Key& root, std::string* tag = nullptr) {
    logd::ChallengeView c = Challenge(root);
    auto a = statement::BuildClaimArtifact(repo, root.ID(), c.Challenge);
    EXPECT_TRUE(a);
    registry.Put("team/app", c.Tag, a->manifest);
    if (tag) *tag = c.Tag;
    return ClaimEnv(root, repo, c.Tag, c.Challenge, a->manifestDigest);
  }
  Reply Claim(const std::string& env) { return Post(server.url(), "/api/v1/claims", env); }
  std::optional<std::string> Holder() {
    auto v = server.store().Read();
    EXPECT_TRUE(v);
    auto h = (*v)->Holder(repo);
    EXPECT_TRUE(h);
    return *h;
  }
};

class LogdClaims : public ::testing::TestWithParam<StoreKind> {};

// The whole path on both stores: a squatter publishes first; the owner claims; the claim and its
// witness record are entries N and N+1; the owner holds the repository and the squatter is refused;
// a later claim by the squatter takes it back; the check of the side tables agrees throughout.
TEST_P(LogdClaims, ClaimTakesTheRepositoryOver) {
  ClaimWorld w(GetParam());
  auto api = w.server.client();
  RegisterAll(api, Alice());
  RegisterAll(api, Bob());
  const TagSigned squat = TagEnv(Bob().signing[0], w.repo, "1.0", DigestOf(1), 1, "");
  auto first = api.submit(squat.envelope, false);
  ASSERT_TRUE(first) << first.error().msg;
  EXPECT_EQ(w.Holder(), Bob().root.ID()) << "the first publisher holds the repository";

  std::string tag;
  const std::string env = w.Prepared(Alice().root, &tag);
  Reply r = w.Claim(env);
  ASSERT_EQ(r.status, 200) << r.error();
  logd::Accepted a;
  ASSERT_TRUE(logd::FromJson(r.body, a));
  EXPECT_EQ(a.Kind, "claim");
  EXPECT_EQ(a.Body, env) << "the envelope is logged exactly as submitted";
  EXPECT_EQ(a.KeyID, Alice().root.ID());
  EXPECT_EQ(a.RootID, Alice().root.ID());
  EXPECT_EQ(a.Checkpoint.TreeSize, a.Index + 2) << "the claim's checkpoint covers its witness record";

  auto entries = api.entries(a.Index + 2);
  ASSERT_TRUE(entries) << entries.error().msg;
  ASSERT_EQ(entries->size(), a.Index + 2);
  const logd::EntryView& wit = (*entries)[a.Index + 1];
  EXPECT_EQ(wit.Kind, "witness");
  auto wenv = dsse::Parse(wit.Body);
  ASSERT_TRUE(wenv);
  EXPECT_EQ(wenv->payloadType, statement::kWitnessPayload);
  ASSERT_TRUE(keys::VerifyEnvelope(*wenv, LogKey().Public())) << "signed by the log key";
  auto payload = wenv->PayloadBytes();
  ASSERT_TRUE(payload);
  auto wrec = statement::DecodeWitness(std::string(AsText(*payload)));
  ASSERT_TRUE(wrec);
  auto artifact = statement::DecodeClaim(std::string(AsText(*dsse::Parse(env)->PayloadBytes())));
  ASSERT_TRUE(artifact);
  EXPECT_EQ(wrec->Repo, w.repo);
  EXPECT_EQ(wrec->TagName, tag);
  EXPECT_EQ(wrec->Digest, artifact->Artifact);
  EXPECT_EQ(wrec->PrevDigest, "");

  EXPECT_EQ(w.Holder(), Alice().root.ID());
  auto look = api.lookup(w.repo + ":1.0");
  ASSERT_TRUE(look) << look.error().msg;
  EXPECT_EQ(look->Holder, Alice().root.ID());
  EXPECT_EQ(look->Claim, "claimed by root " + Alice().root.ID() + " at entry " + std::to_string(a.Index));

  // The squatter's next statement is refused, with the existing code and message; the owner signs.
  auto refused = api.submit(TagEnv(Bob().signing[0], w.repo, "1.0", DigestOf(2), 2, squat.hash).envelope, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().apiCode, "not_holder");
  EXPECT_EQ(refused.error().msg, "repository " + w.repo + " is held by root " + Alice().root.ID() +
                                     "; statements from other roots are refused");
  auto owner = api.submit(TagEnv(Alice().signing[0], w.repo, "2.0", DigestOf(3), 1, "").envelope, false);
  ASSERT_TRUE(owner) << owner.error().msg;
  auto digest = api.submit(DigestEnv(Bob().signing[0], w.repo, DigestOf(4)), false);
  ASSERT_FALSE(digest);
  EXPECT_EQ(digest.error().apiCode, "not_holder");

  // A later claim by another root takes the repository over.
  Reply back = w.Claim(w.Prepared(Bob().root));
  ASSERT_EQ(back.status, 200) << back.error();
  EXPECT_EQ(w.Holder(), Bob().root.ID());
  auto bobs = api.submit(TagEnv(Bob().signing[0], w.repo, "3.0", DigestOf(5), 1, "").envelope, false);
  EXPECT_TRUE(bobs) << bobs.error().msg;

  ASSERT_TRUE(w.server.seq().Scan());
  EXPECT_FALSE(w.server.seq().Damage()) << w.server.seq().Damage()->what;
}

// Two claims with one challenge at once: exactly one lands, the other hears which entry holds it.
TEST_P(LogdClaims, OneChallengeMakesOneClaim) {
  ClaimWorld w(GetParam());
  const std::string env = w.Prepared(Alice().root);
  w.registry.Hold();  // both readings wait at the registry, so that both pass the first check
  auto one = std::async(std::launch::async, [&] { return w.Claim(env); });
  auto two = std::async(std::launch::async, [&] { return w.Claim(env); });
  ASSERT_TRUE(w.registry.WaitArrived(2));
  w.registry.Release();
  Reply a = one.get(), b = two.get();
  const Reply& won = a.status == 200 ? a : b;
  const Reply& lost = a.status == 200 ? b : a;
  ASSERT_EQ(won.status, 200) << a.error() << " / " << b.error();
  logd::Accepted acc;
  ASSERT_TRUE(logd::FromJson(won.body, acc));
  EXPECT_EQ(lost.status, 409);
  EXPECT_EQ(lost.code(), "challenge_used");
  EXPECT_EQ(lost.error(), "the challenge was used by the claim at entry " + std::to_string(acc.Index));
  const json::Value* index = lost.body.find("index");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->text, std::to_string(acc.Index));
  auto size = w.server.client().checkpoint();
  ASSERT_TRUE(size);
  EXPECT_EQ(size->TreeSize, acc.Index + 2) << "one claim and one witness record";
}

INSTANTIATE_TEST_SUITE_P(Stores, LogdClaims, ::testing::Values(StoreKind::kSQLite, StoreKind::kPostgres), StoreName);

TEST(LogdClaimRefusals, ChallengeRequests) {
  ClaimWorld w;
  const std::string root = Alice().root.ID();
  struct Case {
    std::string name, body;
    int status;
    std::string code, error;
  } cases[] = {
      {"not json", "{", 400, "bad_request", ""},
      {"not an object", "[]", 400, "bad_request", "the request is not a JSON object"},
      {"no repo", R"({"root_id":")" + root + "\"}", 400, "bad_request", "the request needs \"repo\" as a string"},
      {"root not a string", R"({"repo":")" + w.repo + R"(","root_id":7})", 400, "bad_request",
       "the request needs \"root_id\" as a string"},
      {"repo with a tag", ChallengeBody(w.repo + ":1.0", root), 400, "bad_request", ""},
      {"repo not normalised", ChallengeBody("127.0.0.1:1/Team/App", root), 400, "bad_request", ""},
      {"signing key id", ChallengeBody(w.repo, Alice().signing[0].ID()), 400, "bad_request", ""},
      {"registry not read", ChallengeBody("registry.example/team/app", root), 403, "registry_not_allowed",
       "this log does not read registry registry.example (velmo-logd --witness-allow)"},
      {"too large", "{\"repo\":\"" + std::string(70000, 'a') + "\"}", 413, "too_large", ""},
  };
  for (const Case& c : cases) {
    Reply r = Post(w.server.url(), "/api/v1/claims/challenge", c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.code(), c.code) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
  }

  logd::ChallengeView v = w.Challenge(Alice().root);
  EXPECT_EQ(v.Repo, w.repo);
  EXPECT_EQ(v.RootID, root);
  auto ch = statement::ParseChallenge(v.Challenge);
  ASSERT_TRUE(ch) << v.Challenge;
  EXPECT_EQ(ch->Expires, w.now.load() + statement::kChallengeSeconds);
  EXPECT_EQ(v.Tag, statement::ClaimTag(*ch));
  EXPECT_EQ(v.ExpiresAt, statement::FormatTime(ch->Expires));
  EXPECT_NE(w.Challenge(Alice().root).Challenge, v.Challenge) << "a fresh nonce each time";
}

TEST(LogdClaimRefusals, LogWithoutRegistryReads) {
  Server server;  // no --witness
  Reply c = Post(server.url(), "/api/v1/claims/challenge", ChallengeBody("127.0.0.1:5000/team/app", Alice().root.ID()));
  EXPECT_EQ(c.status, 503);
  EXPECT_EQ(c.code(), "claims_off");
  EXPECT_EQ(c.error(), "this log does not read registries (velmo-logd --witness), so it cannot check a claim");
  Reply s = Post(server.url(), "/api/v1/claims", "{}");
  EXPECT_EQ(s.status, 503);
  EXPECT_EQ(s.code(), "claims_off");
}

// Every refusal of a claim, each from a fresh challenge unless the case is about the challenge.
TEST(LogdClaimRefusals, Claims) {
  ClaimWorld w;
  auto api = w.server.client();
  RegisterAll(api, Alice());
  const keys::Key& root = Alice().root;

  // A claimed artifact pushed, with its challenge: the pieces the cases change.
  struct Pushed {
    logd::ChallengeView c;
    statement::ClaimArtifact a;
  };
  auto push = [&](const keys::Key& k) {
    Pushed p;
    p.c = w.Challenge(k);
    p.a = *statement::BuildClaimArtifact(w.repo, k.ID(), p.c.Challenge);
    w.registry.Put("team/app", p.c.Tag, p.a.manifest);
    return p;
  };
  auto expect = [&](const std::string& name, const Reply& r, int status, const std::string& code,
                    const std::string& error) {
    EXPECT_EQ(r.status, status) << name << ": " << r.error();
    EXPECT_EQ(r.code(), code) << name;
    if (!error.empty()) {
      EXPECT_EQ(r.error(), error) << name;
    }
  };
  const std::string invalid =
      "the challenge was not made by this log for " + w.repo + " and root " + root.ID();

  expect("not an envelope", w.Claim("{\"payload\":1}"), 400, "bad_envelope", "");
  expect("a tag statement", w.Claim(TagEnv(Alice().signing[0], w.repo, "1.0", DigestOf(1), 1, "").envelope), 400,
         "unsupported_type", "");
  {
    Pushed p = push(root);
    const std::string env = ClaimEnv(root, w.repo, p.c.Tag, p.c.Challenge, p.a.manifestDigest);
    auto viaEntries = api.submit(env, false);
    ASSERT_FALSE(viaEntries);
    EXPECT_EQ(viaEntries.error().apiCode, "unsupported_type");
    EXPECT_EQ(viaEntries.error().msg, "claim statements are submitted to /api/v1/claims");
    expect("signed by another root", w.Claim(ClaimEnv(root, w.repo, p.c.Tag, p.c.Challenge, p.a.manifestDigest,
                                                       &Bob().root)),
           400, "bad_signature", "");
  }
  {
    Pushed p = push(root);
    statement::Challenge ch = *statement::ParseChallenge(p.c.Challenge);
    ch.Mac[0] = ch.Mac[0] == 'a' ? 'b' : 'a';
    expect("mac changed", w.Claim(ClaimEnv(root, w.repo, p.c.Tag, statement::FormatChallenge(ch), p.a.manifestDigest)),
           403, "challenge_invalid", invalid);
    statement::Challenge later = *statement::ParseChallenge(p.c.Challenge);
    later.Expires += 3600;
    expect("expiry moved", w.Claim(ClaimEnv(root, w.repo, p.c.Tag, statement::FormatChallenge(later),
                                            p.a.manifestDigest)),
           403, "challenge_invalid", invalid);
    expect("another tag", w.Claim(ClaimEnv(root, w.repo, "velmo-claim-other", p.c.Challenge, p.a.manifestDigest)), 403,
           "challenge_invalid", invalid);
    expect("not a challenge", w.Claim(ClaimEnv(root, w.repo, p.c.Tag, "c2.1.2.3", p.a.manifestDigest)), 403,
           "challenge_invalid", invalid);
    // Made for Bob's root: Alice cannot use it.
    logd::ChallengeView bobs = w.Challenge(Bob().root);
    expect("another root's challenge", w.Claim(ClaimEnv(root, w.repo, bobs.Tag, bobs.Challenge, p.a.manifestDigest)),
           403, "challenge_invalid", invalid);
    // Made for another repository of the same registry.
    logd::ChallengeView other = w.Challenge(root, w.registry.host() + "/team/other");
    expect("another repository's challenge",
           w.Claim(ClaimEnv(root, w.repo, other.Tag, other.Challenge, p.a.manifestDigest)), 403, "challenge_invalid",
           invalid);
  }
  {
    Pushed p = push(root);
    const std::string env = ClaimEnv(root, w.repo, p.c.Tag, p.c.Challenge, p.a.manifestDigest);
    w.now += statement::kChallengeSeconds;
    Reply onTime = w.Claim(env);
    EXPECT_EQ(onTime.status, 200) << "valid up to and including its expiry second: " << onTime.error();
    logd::Accepted first;
    ASSERT_TRUE(logd::FromJson(onTime.body, first));
    expect("used", w.Claim(env), 409, "challenge_used",
           "the challenge was used by the claim at entry " + std::to_string(first.Index));
    Pushed q = push(root);
    w.now += statement::kChallengeSeconds + 1;
    expect("expired", w.Claim(ClaimEnv(root, w.repo, q.c.Tag, q.c.Challenge, q.a.manifestDigest)), 410,
           "challenge_expired",
           "the challenge expired at " + q.c.ExpiresAt + "; ask for a new one");
    // Expiry is told before use: a used challenge sent late hears that it expired.
    expect("used and expired", w.Claim(env), 410, "challenge_expired", "");
  }
  {
    logd::ChallengeView c = w.Challenge(root);
    auto a = statement::BuildClaimArtifact(w.repo, root.ID(), c.Challenge);
    expect("not pushed", w.Claim(ClaimEnv(root, w.repo, c.Tag, c.Challenge, a->manifestDigest)), 502,
           "registry_unreadable",
           "the log could not read " + w.repo + ":" + c.Tag + " at its registry: tag not found in the registry");
    // The registry serves another artifact under the tag than the one claimed.
    auto other = statement::BuildClaimArtifact(w.repo, root.ID(), c.Challenge + "x");
    w.registry.Put("team/app", c.Tag, other->manifest);
    expect("replaced", w.Claim(ClaimEnv(root, w.repo, c.Tag, c.Challenge, a->manifestDigest)), 409, "artifact_differs",
           "the registry serves " + w.repo + ":" + c.Tag + " as " + other->manifestDigest + ", not the claimed " +
               a->manifestDigest);
    // The claimed digest is what the registry serves, but the artifact names another challenge.
    expect("artifact of another challenge",
           w.Claim(ClaimEnv(root, w.repo, c.Tag, c.Challenge, other->manifestDigest)), 409, "artifact_differs",
           "the artifact names challenge " + c.Challenge + "x, not " + c.Challenge);
    // A registry whose digest header names other bytes than it sends.
    w.registry.Put("team/app", c.Tag, a->manifest);
    w.registry.NameDigest(DigestOf(9));
    expect("lying registry", w.Claim(ClaimEnv(root, w.repo, c.Tag, c.Challenge, a->manifestDigest)), 502,
           "registry_unreadable",
           "the log could not read " + w.repo + ":" + c.Tag + " at its registry: the registry names the manifest " +
               DigestOf(9) + ", but its bytes hash to " + a->manifestDigest);
    w.registry.NameDigest("");
  }
  {
    // A claim for a repository its challenge was not made for (here one on a registry the log
    // does not read, for which it makes no challenge at all).
    const std::string far = "registry.example/team/app";
    logd::ChallengeView c = w.Challenge(root);  // a real challenge, for w.repo
    Reply r = w.Claim(ClaimEnv(root, far, c.Tag, c.Challenge, DigestOf(1)));
    expect("far registry", r, 403, "challenge_invalid",
           "the challenge was not made by this log for " + far + " and root " + root.ID());
  }
}

// At most claimReads registry readings at once; more are refused at once with "busy".
TEST(LogdClaimRefusals, BoundedRegistryReadings) {
  ClaimWorld w(StoreKind::kSQLite, 1);
  const std::string first = w.Prepared(Alice().root), second = w.Prepared(Bob().root);
  w.registry.Hold();
  auto held = std::async(std::launch::async, [&] { return w.Claim(first); });
  ASSERT_TRUE(w.registry.WaitArrived(1));
  Reply busy = w.Claim(second);
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.code(), "busy");
  EXPECT_EQ(busy.error(), "too many claims are being checked; try again shortly");
  w.registry.Release();
  EXPECT_EQ(held.get().status, 200);
  EXPECT_EQ(w.Claim(second).status, 200) << "a slot is free again";
}

// Every answer of the claim routes is counted under a fixed set of results.
TEST(LogdClaimMetrics, AnswersAreCountedByResult) {
  FakeRegistry registry;
  auto metrics = std::make_shared<Metrics>();
  Server::Config cfg;
  cfg.witnessAllow = {"127.0.0.1"};
  cfg.metrics = metrics;
  cfg.scanSeconds = 0;
  Server server(cfg);
  const std::string repo = registry.host() + "/team/app";
  const std::string page0 = metrics->Page(server.seq());
  for (const char* r : kClaimResults)
    EXPECT_NE(page0.find("velmo_logd_claims_total{result=\"" + std::string(r) + "\"} 0"), std::string::npos) << r;
  Reply c = Post(server.url(), "/api/v1/claims/challenge", ChallengeBody(repo, Alice().root.ID()));
  ASSERT_EQ(c.status, 200);
  logd::ChallengeView v;
  ASSERT_TRUE(logd::FromJson(c.body, v));
  auto a = statement::BuildClaimArtifact(repo, Alice().root.ID(), v.Challenge);
  EXPECT_EQ(Post(server.url(), "/api/v1/claims", ClaimEnv(Alice().root, repo, v.Tag, v.Challenge, a->manifestDigest)).status,
            502);  // not pushed
  registry.Put("team/app", v.Tag, a->manifest);
  EXPECT_EQ(Post(server.url(), "/api/v1/claims", ClaimEnv(Alice().root, repo, v.Tag, v.Challenge, a->manifestDigest)).status,
            200);
  EXPECT_EQ(Post(server.url(), "/api/v1/claims", "{}").status, 400);
  EXPECT_EQ(Post(server.url(), "/api/v1/claims/challenge", "[]").status, 400);
  const std::string page = metrics->Page(server.seq());
  for (const char* line : {"velmo_logd_claims_total{result=\"challenge\"} 1", "velmo_logd_claims_total{result=\"accepted\"} 1",
                           "velmo_logd_claims_total{result=\"registry_unreadable\"} 1",
                           "velmo_logd_claims_total{result=\"bad_request\"} 1",
                           "velmo_logd_claims_total{result=\"refused\"} 1"})
    EXPECT_NE(page.find(line), std::string::npos) << line << "\n" << page;
}

// The challenges' mac key follows from the log key alone: a challenge made before a restart (or by
// another server of the same log) is taken after it; another log key makes other macs.
TEST(LogdClaimKeys, MacKeyFollowsTheLogKey) {
  ClaimWorld w;
  const std::string env = w.Prepared(Alice().root);
  const std::string input = statement::ChallengeMacInput(w.repo, Alice().root.ID(), 1, "00");
  const std::string mac = w.server.seq().ChallengeMac(input);
  EXPECT_EQ(mac.size(), 64u);
  const std::string dir = w.server.dir();
  w.server.Shutdown();
  Server::Config cfg;
  cfg.dir = dir;
  cfg.clock = [&] { return w.now.load(); };
  cfg.witnessAllow = {"127.0.0.1"};
  cfg.scanSeconds = 0;
  Server again(cfg);
  EXPECT_EQ(again.seq().ChallengeMac(input), mac);
  EXPECT_EQ(Post(again.url(), "/api/v1/claims", env).status, 200);

  TempDir other;
  auto store = OpenSQLite(other / "log.db");
  ASSERT_TRUE(store);
  SequencerOptions so;
  so.scanSeconds = 0;
  auto seq = Sequencer::Open(**store, Alice().signing[0], so);
  ASSERT_TRUE(seq) << seq.error().msg;
  EXPECT_NE((*seq)->ChallengeMac(input), mac);
}

// The claims table and the holder it makes are checked against the entries like every side table.
TEST(LogdClaimTables, DamageIsFound) {
  struct Case {
    std::string name, sql, want;
  };
  const std::vector<Case> cases = {
      {"claim row changed", "UPDATE claims SET root_id = 'k_root_aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa'",
       "the claims row of entry"},
      {"claim row removed", "DELETE FROM claims", "has no row in the claims table"},
      {"claim row made up", "INSERT INTO claims(idx, repo, root_id, challenge, artifact) SELECT 0, 'r', 'k', 'c', 'a'",
       "the claims table holds a row for entry 0, which the entry does not make"},
      {"holder given back", "UPDATE repos SET root_id = (SELECT root_id FROM statements ORDER BY idx LIMIT 1), "
                            "first_idx = (SELECT MIN(idx) FROM statements)",
       "the repos row of"},
  };
  for (const Case& c : cases) {
    ClaimWorld w;
    auto api = w.server.client();
    RegisterAll(api, Bob());
    ASSERT_TRUE(api.submit(TagEnv(Bob().signing[0], w.repo, "1.0", DigestOf(1), 1, "").envelope, false));
    ASSERT_EQ(w.Claim(w.Prepared(Alice().root)).status, 200) << c.name;
    ASSERT_TRUE(w.server.seq().Scan());
    ASSERT_FALSE(w.server.seq().Damage()) << c.name << ": " << w.server.seq().Damage()->what;

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((w.server.dir() + "/log.db").c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 10000);
    char* msg = nullptr;
    ASSERT_EQ(sqlite3_exec(db, c.sql.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << c.name << ": " << (msg ? msg : "");
    ASSERT_EQ(sqlite3_changes(db), 1) << c.name;
    sqlite3_close(db);

    ASSERT_TRUE(w.server.seq().Scan());
    auto d = w.server.seq().Damage();
    ASSERT_TRUE(d) << c.name;
    EXPECT_NE(d->what.find(c.want), std::string::npos) << c.name << ": " << d->what;
    auto refused = api.submit(TagEnv(Bob().signing[0], w.repo, "9.0", DigestOf(9), 1, "").envelope, false);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().httpStatus, 503) << c.name;
  }
}

// A real registry (Debian's docker-registry) on a loopback port, anonymous, in a folder of its own.
class RealRegistry {
 public:
  static constexpr const char* kBinary = "/usr/bin/docker-registry";
  // With user and password: the registry asks for that login (htpasswd) for every request.
  explicit RealRegistry(const std::string& user = {}, const std::string& password = {})
      : user_(user), password_(password) {
    port_ = FreePort();
    std::string auth;
    if (!user.empty()) {
      const std::string cmd = "htpasswd -Bbn '" + user + "' '" + password + "' > '" + (dir_ / "htpasswd") + "'";
      if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "htpasswd failed";
      auth = "auth:\n  htpasswd:\n    realm: velmo-claims-test\n    path: " + (dir_ / "htpasswd") + "\n";
    }
    std::ofstream(dir_ / "config.yml") << "version: 0.1\n"
                                          "log:\n  level: error\n"
                                          "storage:\n  filesystem:\n    rootdirectory: " + dir_.path() + "/data\n"
                                          "http:\n  addr: 127.0.0.1:" + std::to_string(port_) + "\n"
                                          "  secret: claims-test-secret\n" + auth;
    pid_ = fork();
    if (pid_ == 0) {
      const std::string log = dir_ / "registry.log";
      // Its access log (on standard output) and its own log go to a file of its folder.
      if (!std::freopen(log.c_str(), "w", stdout) || dup2(fileno(stdout), fileno(stderr)) < 0) _exit(126);
      const std::string config = dir_ / "config.yml";
      execl(kBinary, kBinary, "serve", config.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // Ready once it answers the API's base path.
    httplib::Client c(url());
    for (int i = 0; i < 600; ++i) {
      if (auto r = c.Get("/v2/"); r && (r->status == 200 || r->status == 401)) return;
      usleep(50000);
    }
    ADD_FAILURE() << "docker-registry did not start on port " << port_;
  }
  ~RealRegistry() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string url() const { return "http://" + host(); }

  // Pushes the claim's artifact (its two blobs, then the manifest) under tag; true when stored.
  bool Push(const std::string& name, const std::string& tag, const statement::ClaimArtifact& a) {
    httplib::Client c(url());
    if (!user_.empty()) c.set_basic_auth(user_, password_);
    for (const auto& [blob, digest] : {std::pair{a.config, a.configDigest}, std::pair{a.layer, a.layerDigest}}) {
      auto start = c.Post("/v2/" + name + "/blobs/uploads/", "", "application/octet-stream");
      if (!start || start->status != 202) return false;
      std::string loc = start->get_header_value("Location");
      if (loc.starts_with("http")) loc = loc.substr(loc.find('/', loc.find("//") + 2));
      loc += (loc.find('?') == std::string::npos ? "?" : "&") + std::string("digest=") + digest;
      auto put = c.Put(loc, blob, "application/octet-stream");
      if (!put || put->status != 201) return false;
    }
    auto m = c.Put("/v2/" + name + "/manifests/" + tag, a.manifest, statement::kOciManifestType);
    if (!m || m->status != 201) ADD_FAILURE() << "manifest put: " << (m ? m->status : 0) << " " << (m ? m->body : "");
    return m && m->status == 201;
  }

 private:
  static int FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
  }
  TempDir dir_;
  std::string user_, password_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// The happy path against a real registry: the artifact pushed as a client pushes it, read back by
// the log with the manifest Accept header it sends, and the claim logged.
TEST(LogdClaimsRealRegistry, ClaimReadAtADockerRegistry) {
  if (access(RealRegistry::kBinary, X_OK) != 0) GTEST_SKIP() << "no " << RealRegistry::kBinary;
  RealRegistry registry;
  Server::Config cfg;
  cfg.witnessAllow = {"127.0.0.1"};
  cfg.scanSeconds = 0;
  Server server(cfg);
  const std::string repo = registry.host() + "/team/app";
  Reply c = Post(server.url(), "/api/v1/claims/challenge", ChallengeBody(repo, Alice().root.ID()));
  ASSERT_EQ(c.status, 200) << c.error();
  logd::ChallengeView v;
  ASSERT_TRUE(logd::FromJson(c.body, v));
  auto a = statement::BuildClaimArtifact(repo, Alice().root.ID(), v.Challenge);
  ASSERT_TRUE(a);
  ASSERT_TRUE(registry.Push("team/app", v.Tag, *a));
  Reply r = Post(server.url(), "/api/v1/claims", ClaimEnv(Alice().root, repo, v.Tag, v.Challenge, a->manifestDigest));
  ASSERT_EQ(r.status, 200) << r.error();
  auto look = server.client().lookup(repo);
  ASSERT_TRUE(look) << look.error().msg;
  EXPECT_EQ(look->Holder, Alice().root.ID());
}

// The program as operators run it: --witness with --witness-allow and a --witness-auth login for a
// registry that asks for one serves both claim routes; without the login the claim is refused at
// the reading, and a log without --witness answers claims_off.
TEST(LogdProgramClaims, WitnessFlagsServeBothRoutes) {
  if (access(RealRegistry::kBinary, X_OK) != 0) GTEST_SKIP() << "no " << RealRegistry::kBinary;
  RealRegistry registry("pusher", "push secret");
  TempDir dir;
  const std::string auth = dir / "auth.json";
  std::ofstream(auth) << "{\"auths\":{\"" << registry.host() << "\":{\"auth\":\""
                      << Base64Encode(AsBytes(std::string("pusher:push secret"))) << "\"}}}";
  chmod(auth.c_str(), 0600);
  const std::string repo = registry.host() + "/team/app";
  auto claim = [&](const std::string& url) {
    Reply c = Post(url, "/api/v1/claims/challenge", ChallengeBody(repo, Alice().root.ID()));
    EXPECT_EQ(c.status, 200) << c.error();
    logd::ChallengeView v;
    EXPECT_TRUE(logd::FromJson(c.body, v));
    auto a = statement::BuildClaimArtifact(repo, Alice().root.ID(), v.Challenge);
    EXPECT_TRUE(registry.Push("team/app", v.Tag, *a));
    return Post(url, "/api/v1/claims", ClaimEnv(Alice().root, repo, v.Tag, v.Challenge, a->manifestDigest));
  };
  {
    Process logd({"--listen", "127.0.0.1:0", "--db", dir / "log.db", "--key", dir / "log.key", "--quiet", "--witness",
                  "--witness-allow", "127.0.0.1", "--witness-auth", auth},
                 dir / "err");
    const std::string addr = logd.Address();
    ASSERT_FALSE(addr.empty()) << logd.Err();
    Reply r = claim("http://" + addr);
    EXPECT_EQ(r.status, 200) << r.error();
    logd.Stop();
  }
  {
    // The same log without the login: the registry cannot be read.
    Process logd({"--listen", "127.0.0.1:0", "--db", dir / "log.db", "--key", dir / "log.key", "--quiet", "--witness",
                  "--witness-allow", "127.0.0.1"},
                 dir / "err2");
    const std::string addr = logd.Address();
    ASSERT_FALSE(addr.empty()) << logd.Err();
    Reply r = claim("http://" + addr);
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.code(), "registry_unreadable");
    EXPECT_NE(r.error().find("the registry wants credentials for this repository"), std::string::npos) << r.error();
    logd.Stop();
  }
  {
    Process logd({"--listen", "127.0.0.1:0", "--db", dir / "log.db", "--key", dir / "log.key", "--quiet"}, dir / "err3");
    const std::string addr = logd.Address();
    ASSERT_FALSE(addr.empty()) << logd.Err();
    Reply c = Post("http://" + addr, "/api/v1/claims/challenge", ChallengeBody(repo, Alice().root.ID()));
    EXPECT_EQ(c.status, 503);
    EXPECT_EQ(c.code(), "claims_off");
    logd.Stop();
  }
}

}  // namespace
}  // namespace velmo::server::testing
