// Claims by proof of push with the real programs: a registry that requires a login, a velmo-logd
// that reads it with a login of its own, a squatter who signs first, and the repository's owner who
// proves a push and takes the repository back.
#include <gtest/gtest.h>

#include <regex>

#include "base/encoding.h"
#include "harness.h"
#include "json/json.h"
#include "keys/keys.h"
#include "statement/claim.h"
#include "statement/statement.h"
#include "world.h"

namespace e2e {
namespace {

using velmo::json::Value;

std::string member(const Value& obj, const std::string& name) {
  const Value* m = obj.find(name);
  return m ? m->text : "";
}

std::vector<Value> entries(const LogServer& log) {
  std::vector<Value> out;
  for (;;) {
    const Answer a = http("GET", log.url() + "/api/v1/entries?start=" + std::to_string(out.size()));
    const Value page = parse(a.body);
    const Value* list = page.find("entries");
    if (!list || list->items.empty()) return out;
    out.insert(out.end(), list->items.begin(), list->items.end());
  }
}

std::string payloadOf(const Value& entry) {
  auto body = velmo::Base64Decode(member(entry, "body"));
  if (!body) throw std::runtime_error("body");
  const Value env = parse(std::string(velmo::AsText(*body)));
  auto payload = velmo::Base64Decode(member(env, "payload"));
  if (!payload) throw std::runtime_error("payload");
  return std::string(velmo::AsText(*payload));
}

const Login kOwner{"owner", "owner's registry password"};
const Login kReader{"logreader", "the log's registry password"};

// A login-protected registry, and a velmo-logd that reads it with its own login.
struct Scene {
  TempDir regDir, logDir;
  Registry registry{regDir.path(), {kOwner, kReader}, /*deletes=*/true};
  std::unique_ptr<LogServer> log;
  std::string repo;  // HOST/acme/app
  Scene() {
    writeFile(logDir / "registry-auth.json", dockerConfig(registry.host(), kReader), 0600);
    log = std::make_unique<LogServer>(logDir.path(), std::vector<std::string>{"--witness", "--witness-allow", "127.0.0.1",
                                                                               "--witness-auth", logDir / "registry-auth.json"});
    repo = registry.host() + "/acme/app";
  }
  void login(const User& u, const Login& l) const { writeFile(u.dir() + "/docker/config.json", dockerConfig(registry.host(), l), 0600); }
};

// One claim made by hand, step by step, with a root key of the test's own.
struct HandClaim {
  velmo::keys::Key root = velmo::keys::Generate("root", "hand").value();
  std::string challenge, tag;

  Answer ask(const LogServer& log, const std::string& repo) {
    const Answer a = http("POST", log.url() + "/api/v1/claims/challenge",
                          "{\"repo\":\"" + repo + "\",\"root_id\":\"" + root.ID() + "\"}", {"Content-Type: application/json"});
    if (a.status == 200) {
      const Value v = parse(a.body);
      challenge = member(v, "challenge");
      tag = member(v, "tag");
    }
    return a;
  }
  Answer submit(const LogServer& log, const std::string& repo, const std::string& artifact) const {
    velmo::statement::Claim c;
    c.Repo = repo;
    c.TagName = tag;
    c.Challenge = challenge;
    c.Artifact = artifact;
    c.RootID = root.ID();
    const velmo::keys::PublicKey pub = root.Public();
    c.RootEd25519 = velmo::keys::B64(pub.ed);
    c.RootMLDSA65 = velmo::keys::B64(pub.mlEncoding);
    c.IssuedAt = velmo::statement::FormatTime(std::time(nullptr));
    const std::string env = root.Envelope(velmo::statement::kClaimPayload, velmo::statement::Encode(c).value().bytes).value();
    return http("POST", log.url() + "/api/v1/claims", env, {"Content-Type: application/json"});
  }
};

std::string pushArtifact(Registry& reg, const std::string& repo, const std::string& rootID, const std::string& challenge,
                         const std::string& tag) {
  const auto a = velmo::statement::BuildClaimArtifact(repo, rootID, challenge).value();
  return reg.pushRaw("acme/app", {a.config, a.layer}, a.manifest, velmo::statement::kOciManifestType, tag);
}

TEST(Claim, TheOwnerProvesAPushAndTakesTheRepositoryBackFromASquatter) {
  Scene s;
  const std::string image = s.registry.push("acme/app", "1.0", "one");

  // A squatter, who cannot even read the registry, signs first and holds the repository.
  User squatter(s.log->url());
  makeKey(squatter, "squat");
  ok(squatter, {"sign", s.repo + ":1.0", "--name", "squat", "--digest", image});
  User consumer(s.log->url());
  Outcome r = ok(consumer, {"verify", s.repo + ":1.0", "--digest", image});
  EXPECT_NE(r.out.find("..  policy     no policy file: trusting " + shortK(squatter.rootID("squat")) + ", the root that holds " +
                       s.repo + " in the log\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(", push not proven\n"), std::string::npos) << r.out;

  // The owner claims it with their registry login.
  User owner(s.log->url());
  makeKey(owner, "acme");
  s.login(owner, kOwner);
  const size_t before = entries(*s.log).size();
  r = ok(owner, {"claim", s.repo, "--name", "acme"});
  const std::vector<Value> all = entries(*s.log);
  ASSERT_EQ(all.size(), before + 2) << "the claim and the log's reading of its tag";
  const Value& claim = all[before];
  const Value& reading = all[before + 1];
  EXPECT_EQ(member(claim, "kind"), "claim");
  EXPECT_EQ(member(reading, "kind"), "witness");
  const Value stmt = parse(payloadOf(claim));
  const std::string tag = member(stmt, "tag"), artifact = member(stmt, "artifact");
  EXPECT_TRUE(std::regex_match(tag, std::regex("velmo-claim-[0-9a-f]{32}"))) << tag;
  EXPECT_EQ(member(stmt, "repo"), s.repo);
  EXPECT_EQ(member(stmt, "root_id"), owner.rootID("acme"));
  const Value seen = parse(payloadOf(reading));
  EXPECT_EQ(member(seen, "repo"), s.repo);
  EXPECT_EQ(member(seen, "tag"), tag);
  EXPECT_EQ(member(seen, "digest"), artifact);

  const std::string index = grouped(before);
  const std::vector<std::string> lines = r.lines();
  ASSERT_EQ(lines.size(), 4u) << r.out;
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("challenge  " + tag + " for " + std::regex_replace(s.repo, std::regex("\\."), "\\.") +
                                                    ", valid until \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ")))
      << lines[0];
  EXPECT_EQ(lines[1], "pushed     " + s.repo + ":" + tag + " as " + artifact);
  EXPECT_EQ(lines[2], "claimed    " + s.repo + " for root " + shortK(owner.rootID("acme")) + " at entry " + index + ", push proven");
  EXPECT_EQ(lines[3], "removed    " + s.repo + ":" + tag);
  EXPECT_EQ(s.registry.manifestStatus("acme/app", tag), 404) << "the challenge tag is gone";
  EXPECT_EQ(s.registry.manifestStatus("acme/app", "1.0"), 200) << "nothing else is";

  // The same claim sent again is refused: its challenge is spent.
  const Answer again = http("POST", s.log->url() + "/api/v1/claims",
                            std::string(velmo::AsText(velmo::Base64Decode(member(claim, "body")).value())),
                            {"Content-Type: application/json"});
  EXPECT_EQ(again.status, 409) << again.body;
  EXPECT_EQ(member(parse(again.body), "code"), "challenge_used") << again.body;

  // The owner signs; a consumer without a policy now trusts the owner, whose push is proven.
  ok(owner, {"sign", s.repo + ":1.0", "--name", "acme"});
  r = ok(consumer, {"verify", s.repo + ":1.0", "--digest", image});
  EXPECT_NE(r.out.find("..  policy     no policy file: trusting " + shortK(owner.rootID("acme")) + ", the root that holds " +
                       s.repo + " in the log\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(", root " + shortK(owner.rootID("acme")) + ", push proven at entry " + index + "\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.lines().back().rfind("PASS", 0), 0u) << r.out;

  // The same verdict offline, from a bundle.
  const Outcome b = ok(consumer, {"bundle", s.repo + ":1.0"});
  writeFile(consumer.dir() + "/app.velmo", b.out);
  User offline("http://127.0.0.1:1");
  r = ok(offline, {"verify", "--bundle", consumer.dir() + "/app.velmo", s.repo + ":1.0", "--digest", image});
  EXPECT_NE(r.out.find(", push proven at entry " + index + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("trusting " + shortK(owner.rootID("acme"))), std::string::npos) << r.out;

  // The squatter's next statement is refused by the log.
  r = squatter.velmo({"sign", s.repo + ":1.0", "--name", "squat", "--digest", image});
  expectRefusal(r, 1,
                "velmo: the log refused it: repository " + s.repo + " is held by root " + owner.rootID("acme") +
                    "; statements from other roots are refused\n");

  // The squatter's monitor reports the claim as foreign.
  r = squatter.velmo({"monitor", "--name", "squat", "--repo", s.repo, "--since", "0"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  bool foreignClaim = false;
  for (const std::string& line : r.lines())
    if (line.rfind("foreign ", 0) == 0 && line.find("claim") != std::string::npos && line.find(index) != std::string::npos)
      foreignClaim = true;
  EXPECT_TRUE(foreignClaim) << r.out;
}

TEST(Claim, ClaimsWithoutAPushOrAMatchingArtifactAreRefused) {
  Scene s;
  s.registry.push("acme/app", "1.0", "one");

  // Through velmo: no login, or a wrong one, fails at the push and logs nothing.
  struct Case {
    std::string name;
    std::optional<Login> login;
    std::string err;  // the start of standard error
  } cases[] = {
      {"no credentials", std::nullopt,
       "velmo: no registry credentials for " + s.registry.host() + " (docker login " + s.registry.host() + ")\n"},
      {"wrong password", Login{"owner", "not the password"}, "velmo: the registry refused the push to " + s.repo + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    User u(s.log->url());
    makeKey(u, "acme");
    if (c.login) s.login(u, *c.login);
    const size_t before = entries(*s.log).size();
    const Outcome r = u.velmo({"claim", s.repo, "--name", "acme"});
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    EXPECT_EQ(entries(*s.log).size(), before);
  }

  // By hand, against the log's routes: each way a claim can fail to prove its push.
  struct Hand {
    std::string name;
    std::function<std::string(HandClaim&)> prepare;  // pushes what it pushes, gives the claimed digest
    long status;
    std::string code, error;  // error empty: not compared
  };
  std::string replacedWith, claimed;
  const Hand hands[] = {
      {"nothing pushed", [&](HandClaim&) { return "sha256:" + std::string(64, 'a'); }, 502, "registry_unreadable", ""},
      {"artifact replaced before the log read it",
       [&](HandClaim& h) {
         claimed = pushArtifact(s.registry, s.repo, h.root.ID(), h.challenge, h.tag);
         replacedWith = s.registry.push("acme/app", h.tag, "replacement");
         return claimed;
       },
       409, "artifact_differs", ""},
      {"artifact of another root",
       [&](HandClaim& h) { return pushArtifact(s.registry, s.repo, "k_root_" + std::string(32, 'a'), h.challenge, h.tag); }, 409,
       "artifact_differs", ""},
  };
  for (const Hand& c : hands) {
    SCOPED_TRACE(c.name);
    HandClaim h;
    ASSERT_EQ(h.ask(*s.log, s.repo).status, 200);
    const size_t before = entries(*s.log).size();
    const std::string digest = c.prepare(h);
    const Answer a = h.submit(*s.log, s.repo, digest);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(member(parse(a.body), "code"), c.code) << a.body;
    EXPECT_EQ(entries(*s.log).size(), before);
    if (c.code == "artifact_differs" && !replacedWith.empty()) {
      EXPECT_EQ(member(parse(a.body), "error"), "the registry serves " + s.repo + ":" + h.tag + " as " + replacedWith +
                                                    ", not the claimed " + claimed);
      replacedWith.clear();
    }
  }

  // A challenge made for another repository, or for another root, does not serve this one.
  HandClaim other;
  ASSERT_EQ(other.ask(*s.log, s.registry.host() + "/acme/other").status, 200);
  const std::string digest = pushArtifact(s.registry, s.repo, other.root.ID(), other.challenge, other.tag);
  Answer a = other.submit(*s.log, s.repo, digest);
  EXPECT_EQ(a.status, 403) << a.body;
  EXPECT_EQ(member(parse(a.body), "code"), "challenge_invalid");

  // Challenges only for registries the log reads.
  HandClaim elsewhere;
  a = elsewhere.ask(*s.log, "registry.invalid/acme/app");
  EXPECT_EQ(a.status, 403) << a.body;
  EXPECT_EQ(member(parse(a.body), "code"), "registry_not_allowed");
}

TEST(Claim, ALogThatDoesNotReadRegistriesTakesNoClaims) {
  World& w = world();
  const Answer a = http("POST", w.log->url() + "/api/v1/claims/challenge",
                        "{\"repo\":\"" + w.registry->host() + "/acme/app\",\"root_id\":\"k_root_" + std::string(32, 'a') + "\"}",
                        {"Content-Type: application/json"});
  EXPECT_EQ(a.status, 503) << a.body;
  EXPECT_EQ(member(parse(a.body), "code"), "claims_off");
}

}  // namespace
}  // namespace e2e
