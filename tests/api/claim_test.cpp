// Claims through the command line: `velmo claim` against a scripted log and a real registry
// (docker-registry on loopback, open or behind an htpasswd login), and what verify, bundles and
// the monitor make of a log that holds claims.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "../oci/registry.h"
#include "base/encoding.h"
#include "canon/canon.h"
#include "cli/cli.h"
#include "copy_sync.h"
#include "crypto/sha256.h"
#include "dsse/dsse.h"
#include "fake_log.h"
#include "keys/keys.h"
#include "logclient/home.h"
#include "statement/claim.h"
#include "statement/statement.h"
#include "temp_home.h"

namespace velmo::cli {
namespace {

using logclient::copytest::LogKeyPair;
using testing::ScriptedServer;
using testing::SignedLog;
using testing::TempHome;
using testutil::EnvVar;
using testutil::Registry;

// Runs whole commands through mainStatus and judges them by exit status, output and what reached
// the log. ClaimWorld supplies the home, the scripted server, the environment and the keys, and
// two fixtures build on it. ClaimCommand scripts the log's answers and checks the claim that the
// command sends, while ClaimedLog builds a signed history itself and checks how verify, bundle and
// monitor read it. There a test fills entries first and then calls serve, because the checkpoint
// covers the entries present at that moment.
constexpr const char* kPassphrase = "claim test passphrase";
// Well-formed digests with no content behind them: the first two are tagged in the built logs, the
// third is the artifact their claims name.
const std::string kDigest1 = "sha256:" + std::string(64, 'a');
const std::string kDigest2 = "sha256:" + std::string(64, 'b');
const std::string kArtifact = "sha256:" + std::string(64, 'c');

// Unix time in whole seconds. Statements are dated relative to it, so they are recent on whatever
// day the tests run.
int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

struct Outcome {
  int status;
  std::string out, err;
};

// A home with two key names made by key init: the squatter (who signs first) and the owner.
struct ClaimWorld : ::testing::Test {
  TempHome home;
  ScriptedServer server;
  testutil::TempDir docker;
  EnvVar pass{"VELMO_PASSPHRASE", kPassphrase};
  // Members are built in the order declared, so docker must stand above this line, which reads its
  // path. Pointing DOCKER_CONFIG there keeps the logins of whoever runs the tests out of them.
  EnvVar dockerConfig{"DOCKER_CONFIG", docker.path()};

  // VELMO_SERVER is set again on each call, replacing an earlier value, so the commands need no
  // server option.
  Outcome run(const Args& args) {
    ::setenv("VELMO_SERVER", server.base().c_str(), 1);
    std::ostringstream out, err;
    const int status = mainStatus(args, out, err);
    return Outcome{status, out.str(), err.str()};
  }

  // The root signs registrations and claims; the signing key, registered under it, signs tags.
  struct Named {
    keys::Key root, signing;
  };
  // Makes the keys on the first call for a name and reads the same files on later ones, so a name
  // keeps its key IDs within one home.
  Named keysOf(const std::string& name) {
    if (!std::filesystem::exists(home.path("keys/" + name + ".json"))) {
      const Outcome r = run({"key", "init", "--name", name});
      EXPECT_EQ(r.status, 0) << r.err;
    }
    const std::string dir = *logclient::keyDir();
    return Named{*keys::ReadEncrypted(dir + "/" + name + ".root.key", kPassphrase),
                 *keys::ReadEncrypted(dir + "/" + name + ".key", kPassphrase)};
  }
  std::string pinLine() const {
    return "..  log key    pinned " + SignedLog::logKeyOf(LogKeyPair()).KeyID + " on first use (" + server.base() + ")\n";
  }
};

// --- velmo claim ---------------------------------------------------------------------------------

// What the scripted log does with a claim.
struct LogScript {
  // The defaults describe a log that agrees to everything, so a case names just what differs. A
  // refusal body is sent when its status isn't 200.
  int challengeStatus = 200;
  json::Value challengeRefusal;
  std::string answerRepo;  // answer for this repository instead of the one asked for
  int claimStatus = 200;
  json::Value claimRefusal;
};

struct ClaimCommand : ClaimWorld {
  std::string submitted;  // the envelope the log received
  std::string served;     // what the registry served under the claim's tag when the log got it
  const SignedLog log = SignedLog::Make(LogKeyPair(), 1);

  // The handlers run after this returns, so the script is copied into them, while reg has to
  // outlive the requests. With a null reg the claim is recorded but no tag is looked up.
  void serve(const LogScript& script, const Registry* reg) {
    log.serve(server);
    server.on("/api/v1/claims/challenge", [script](const httplib::Request& q, httplib::Response& r) {
      if (script.challengeStatus != 200) return testing::replyJson(r, script.challengeRefusal, script.challengeStatus);
      auto v = json::Parse(q.body);
      std::string repo, root;
      ASSERT_TRUE(v && json::Get(*v, "repo", repo) && json::Get(*v, "root_id", root));
      // The 32 sevens fix the tag name the command must push, so Outcomes can spell it out in
      // advance.
      statement::Challenge c{now() + statement::kChallengeSeconds, std::string(32, '7'), std::string(64, 'f')};
      testing::replyJson(r, json::Value::Object()
                                .add("repo", json::Value::String(script.answerRepo.empty() ? repo : script.answerRepo))
                                .add("root_id", json::Value::String(root))
                                .add("challenge", json::Value::String(statement::FormatChallenge(c)))
                                .add("tag", json::Value::String(statement::ClaimTag(c)))
                                .add("expires_at", json::Value::String(statement::FormatTime(c.Expires))));
    });
    server.on("/api/v1/claims", [this, script, reg](const httplib::Request& q, httplib::Response& r) {
      // Recorded before the refusal below, so a claim the log turns down still counts as
      // submitted.
      submitted = q.body;
      // As the log would, read the tag at the registry before answering.
      if (reg) {
        auto st = statement::DecodeClaim(AsText(*dsse::Parse(q.body)->PayloadBytes()));
        ref::Ref t{reg->host(), "team/app", st ? st->TagName : "", ""};
        // A failed lookup leaves its message in served, which then can't equal the claim's digest
        // and shows up in that check's failure.
        auto d = reg->client(true).Resolve(std::chrono::steady_clock::now() + std::chrono::seconds(10), t);
        served = d ? *d : d.error().msg;
      }
      if (script.claimStatus != 200) return testing::replyJson(r, script.claimRefusal, script.claimStatus);
      logd::Accepted acc;
      // Four digits, so that the report's grouping shows: entry 1,234.
      acc.Index = 1234;
      acc.Kind = "claim";
      acc.Body = q.body;
      testing::replyJson(r, logd::ToJson(acc));
    });
  }
  // Writes the config file in Docker's format: the auth value is the base64 of user:password,
  // filed under the registry's host.
  void login(const Registry& reg) {
    testutil::writeFile(docker / "config.json",
                        "{\"auths\":{\"" + reg.host() + "\":{\"auth\":\"" +
                            Base64Encode(AsBytes(std::string(testutil::kUser) + ":" + testutil::kPass)) + "\"}}}");
  }
};

TEST_F(ClaimCommand, Outcomes) {
  // Going by the cases below, the first flag asks for a login and the second lets tags be deleted.
  // So the claim tag can be removed from one registry and has to stay in the other.
  Registry open(false, true), locked(true, false);
  ASSERT_TRUE(open.ready() && locked.ready()) << open.log() << locked.log();
  const Named owner = keysOf("owner");
  const std::string tag = "velmo-claim-" + std::string(32, '7');
  const json::Value expired = logd::ToJson(logd::ErrorBody{"challenge_expired", "the challenge expired at 2026-12-17T10:00:00Z; ask for a new one", {}});
  const json::Value off = logd::ToJson(logd::ErrorBody{
      "claims_off", "this log does not read registries (velmo-logd --witness), so it cannot check a claim", {}});
  // The entries of lines are prefixes, because a time or digest may follow, but their number must
  // match exactly. err is compared whole.
  struct Case {
    const char* what;
    const Registry* reg;
    bool login;
    LogScript script;
    int status;
    std::vector<std::string> lines;  // after the pin line, each with the repository filled in
    std::string err;
    bool submits;
  };
  // The status tells who stopped the run: 1 when the log refused, 2 when the command gave up
  // itself, over missing credentials or a challenge for another repository. A tag that the
  // registry keeps doesn't spoil the claim, so that case ends with 0.
  const Case cases[] = {
      {"claimed, and the tag removed", &open, false, {}, 0,
       {"challenge  " + tag + " for REPO, valid until ", "pushed     REPO:" + tag + " as sha256:",
        "claimed    REPO for root " + shortID(owner.root.ID()) + " at entry 1,234, push proven", "removed    REPO:" + tag},
       "", true},
      {"claimed with the login; the registry keeps the tag", &locked, true, {}, 0,
       {"challenge  ", "pushed     ", "claimed    ",
        "kept       REPO:" + tag + ": the registry does not delete tags (405 Method Not Allowed"},
       "", true},
      {"no login for a registry that wants one", &locked, false, {}, 2, {"challenge  "},
       "velmo: no registry credentials for HOST (docker login HOST)\n", false},
      {"the log refuses the claim: the tag is removed all the same", &open, false,
       {.claimStatus = 410, .claimRefusal = expired}, 1, {"challenge  ", "pushed     ", "removed    REPO:" + tag},
       "velmo: the challenge expired at 2026-12-17T10:00:00Z; ask for a new one (challenge_expired)\n", true},
      {"the log gives no challenge", &open, false, {.challengeStatus = 503, .challengeRefusal = off}, 1, {},
       "velmo: this log does not read registries (velmo-logd --witness), so it cannot check a claim (claims_off)\n",
       false},
      {"a challenge for another repository", &open, false, {.answerRepo = "r.example/other"}, 2, {},
       "velmo: the log's challenge answer is for another repository or root\n", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    const std::string repo = tc.reg->host() + "/team/app";
    auto fill = [&](std::string s) {
      // The search goes on after the inserted text, so a replacement that held the word itself
      // wouldn't be expanded again.
      for (auto [word, by] : {std::pair<std::string, std::string>{"REPO", repo}, {"HOST", tc.reg->host()}})
        for (size_t at = s.find(word); at != std::string::npos; at = s.find(word, at + by.size())) s.replace(at, word.size(), by);
      return s;
    };
    // A login written for one case must not reach the next, which may have to fail for want of
    // one.
    std::filesystem::remove(docker / "config.json");
    if (tc.login) login(*tc.reg);
    submitted.clear();
    served.clear();
    serve(tc.script, tc.reg);
    const Outcome r = run({"claim", repo, "--name", "owner"});
    EXPECT_EQ(r.status, tc.status) << r.err;
    EXPECT_EQ(r.err, fill(tc.err));
    std::vector<std::string> got;
    std::istringstream lines(r.out);
    // The log key line is left out because the cases share one home, where an earlier case may
    // already have pinned the key.
    for (std::string l; std::getline(lines, l);)
      if (!l.starts_with("..  log key")) got.push_back(l);
    ASSERT_EQ(got.size(), tc.lines.size()) << r.out;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i].starts_with(fill(tc.lines[i]))) << got[i];
    EXPECT_EQ(!submitted.empty(), tc.submits);
    if (submitted.empty()) continue;

    // The claim the log got: the root's statement naming what the registry served under the tag.
    auto env = dsse::Parse(submitted);
    ASSERT_TRUE(env);
    EXPECT_EQ(env->payloadType, statement::kClaimPayload);
    // A claim is signed by the root, not by the signing key that signs tags.
    EXPECT_TRUE(keys::VerifyEnvelope(*env, owner.root.Public()));
    const std::string payload(AsText(*env->PayloadBytes()));
    EXPECT_TRUE(canon::Equal(payload));
    auto claim = statement::DecodeClaim(payload);
    ASSERT_TRUE(claim);
    EXPECT_EQ(claim->Repo, repo);
    EXPECT_EQ(claim->TagName, tag);
    EXPECT_EQ(claim->RootID, owner.root.ID());
    // served was read while the tag was still up, so equality ties the claim to what was really
    // pushed, even if the tag is gone by now.
    EXPECT_EQ(claim->Artifact, served);
    EXPECT_NE(r.out.find("as " + claim->Artifact + "\n"), std::string::npos);
    const std::string challenge = claim->Challenge;
    // Building the artifact again from the repository, root ID and challenge gives the same
    // digest, so it can be recomputed from the claim's own fields.
    auto artifact = statement::BuildClaimArtifact(repo, owner.root.ID(), challenge);
    EXPECT_EQ(artifact->manifestDigest, claim->Artifact);
  }
}

// --- verify, bundles and the monitor with claims -------------------------------------------------

struct Logged {
  // An entry before it has an index: its place in the vector becomes the index when serve runs.
  // body is the signed envelope.
  std::string kind, body;
};

// A squatter registers and signs first; the owner registers and claims; then the owner signs.
struct ClaimedLog : ClaimWorld {
  const std::string repo = "localhost:5000/acme/app";
  // The base class is built first, so run already has its home and passphrase when these
  // initialisers create the keys.
  Named squatter = keysOf("squatter"), owner = keysOf("owner");
  std::vector<Logged> entries;
  std::string firstTagHash;

  static std::string signedBy(const keys::Key& k, const char* type, const std::string& payload) {
    return *k.Envelope(type, payload);
  }
  template <class R>
  static std::string bytesOf(const R& r) {
    return statement::Encode(r)->bytes;
  }
  // The root signs its own public key together with the signing key's, which puts the signing key
  // under that root.
  void reg(const Named& n) {
    const keys::PublicKey r = n.root.Public(), s = n.signing.Public();
    statement::Register g;
    g.RootID = n.root.ID();
    g.RootEd25519 = keys::B64(r.ed);
    g.RootMLDSA65 = keys::B64(r.mlEncoding);
    g.KeyID = n.signing.ID();
    g.Ed25519 = keys::B64(s.ed);
    g.MLDSA65 = keys::B64(s.mlEncoding);
    entries.push_back({"register", signedBy(n.root, statement::kRegisterPayload, bytesOf(g))});
  }
  std::string tag(const Named& n, const std::string& digest, int64_t seq, const std::string& prev) {
    statement::Tag t{statement::kTagType, repo, "1.0", digest, seq, prev, statement::FormatTime(now() - 60), n.signing.ID()};
    // The same bytes are signed and hashed. The returned hash is of the statement, not of its
    // envelope, and goes into the next tag's prev.
    const std::string bytes = bytesOf(t);
    entries.push_back({"tag", signedBy(n.signing, statement::kTagPayload, bytes)});
    return statement::Hash(bytes);
  }
  // Adds two entries, or one if withWitness is false, which shifts the index of what follows.
  // Different nonce characters give different tag names in the same log.
  void claim(const Named& n, char nonce, bool withWitness = true) {
    const keys::PublicKey p = n.root.Public();
    statement::Claim c;
    c.Repo = repo;
    // Joined by hand from c1, the expiry, the repeated nonce and a last field of 64 characters.
    // With now() at 1000 and nonce 1, the expiry is 1200 and both this and the tag name carry 32
    // ones.
    c.Challenge = "c1." + std::to_string(now() + 200) + "." + std::string(32, nonce) + "." + std::string(64, 'e');
    c.TagName = "velmo-claim-" + std::string(32, nonce);
    c.Artifact = kArtifact;
    c.RootID = n.root.ID();
    c.RootEd25519 = keys::B64(p.ed);
    c.RootMLDSA65 = keys::B64(p.mlEncoding);
    c.IssuedAt = statement::FormatTime(now() - 30);
    entries.push_back({"claim", signedBy(n.root, statement::kClaimPayload, bytesOf(c))});
    if (!withWitness) return;
    // Signed with the log's key, not the claimant's. It names the same repository, tag and
    // artifact as the claim and is dated one second after it.
    statement::Witness w{statement::kWitnessType, repo, c.TagName, kArtifact, "", statement::FormatTime(now() - 29)};
    entries.push_back({"witness", signedBy(LogKeyPair(), statement::kWitnessPayload, bytesOf(w))});
  }

  // Serves the entries with a fresh checkpoint over all of them.
  void serve() {
    SignedLog l{LogKeyPair(), SignedLog::logKeyOf(LogKeyPair()), {}, {}};
    const int64_t t = now() - 10;
    for (size_t i = 0; i < entries.size(); ++i)
      l.entries.push_back(logd::EntryView{i, entries[i].kind, 100 + 2 * i, t, entries[i].body});
    // This comes first because the note below quotes the root from the checkpoint. The note is
    // then replaced by one with a recent time, and its hash, time and age are set to match, so the
    // fields agree with the signed text.
    l.sign(entries.size());
    const std::string text = std::string(config::kOrigin) + "\nsize " + std::to_string(entries.size()) + "\nroot " +
                             l.cp.Root + "\ntime " + std::to_string(t) + "\n";
    l.cp.Note = SignedLog::signNote(LogKeyPair(), text);
    l.cp.NoteHash = HexEncode(crypto::Sha256(l.cp.Note));
    l.cp.Unix = t;
    l.cp.Time = statement::FormatTime(t);
    l.cp.AgeSeconds = 10;
    l.serve(server);
  }

  // The report lines a verification prints about whom it trusts and the key.
  static std::vector<std::string> trustLines(const std::string& out) {
    std::vector<std::string> got;
    std::istringstream lines(out);
    // The key filter wants two blanks on both sides, which keeps out the log key line, where a
    // single blank stands before key. PASS lines are cut to the bare word, so what follows isn't
    // compared.
    for (std::string l; std::getline(lines, l);)
      if (l.starts_with("..  policy") || l.find("  key  ") != std::string::npos || l == "PASS" || l.starts_with("PASS ") ||
          l.starts_with("DENY"))
        got.push_back(l.starts_with("PASS") ? "PASS" : l);
    return got;
  }
  std::string policyLine(const Named& n) const {
    return "..  policy     no policy file: trusting " + shortID(n.root.ID()) + ", the root that holds " + repo + " in the log";
  }
  // For a key that belongs to the trusted root. The case where it doesn't spells out its own line,
  // which starts with !! in place of ok.
  std::string keyLine(const Named& n, const std::string& push) const {
    return "ok  key        " + shortID(n.signing.ID()) + " active, root " + shortID(n.root.ID()) + ", " + push;
  }
};

TEST_F(ClaimedLog, VerifyTrustsTheNewestProvenClaimLiveAndFromABundle) {
  struct Case {
    const char* what;
    std::function<void(ClaimedLog&)> build;
    std::string digest;
    std::vector<std::string> want;  // built by the case from the two names
  };
  // Fills entries 0 to 2: the squatter's registration and tag, then the owner's registration. A
  // claim added next is entry 3, its witness record 4 and a second claim 5. The expected lines
  // quote the claim's index, not the witness record's.
  auto squatterFirst = [](ClaimedLog& w) {
    w.reg(w.squatter);
    w.firstTagHash = w.tag(w.squatter, kDigest1, 1, "");
    w.reg(w.owner);
  };
  // Without a witness record the squatter's root stays trusted although the owner signed the
  // newest tag, so the owner's key gets the !! line and no PASS. In the last case both claims are
  // proven, and the one at entry 5 beats the one at 3.
  const std::vector<Case> cases = {
      {"no claim: the first publisher, push not proven", [&](ClaimedLog& w) { squatterFirst(w); }, kDigest1,
       {policyLine(squatter), keyLine(squatter, "push not proven"), "PASS"}},
      {"the owner's proven claim: push proven at its entry",
       [&](ClaimedLog& w) {
         squatterFirst(w);
         w.claim(w.owner, '1');
         w.tag(w.owner, kDigest2, 2, w.firstTagHash);
       },
       kDigest2, {policyLine(owner), keyLine(owner, "push proven at entry 3"), "PASS"}},
      {"a claim without the log's witness record proves nothing",
       [&](ClaimedLog& w) {
         squatterFirst(w);
         w.claim(w.owner, '1', false);
         w.tag(w.owner, kDigest2, 2, w.firstTagHash);
       },
       kDigest2, {policyLine(squatter), "!!  key        " + shortID(owner.signing.ID()) + " active, root " +
                      shortID(squatter.root.ID()) + ", push not proven"}},
      {"the newest proven claim wins",
       [&](ClaimedLog& w) {
         squatterFirst(w);
         w.claim(w.owner, '1');
         w.claim(w.squatter, '2');
         w.tag(w.squatter, kDigest2, 2, w.firstTagHash);
       },
       kDigest2, {policyLine(squatter), keyLine(squatter, "push proven at entry 5"), "PASS"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    entries.clear();
    tc.build(*this);
    // A fresh copy of the log for each case: the same home would see another history.
    std::filesystem::remove_all(home.path("mirror"));
    std::filesystem::remove(home.state());
    serve();
    Outcome live = run({"verify", repo + ":1.0", "--digest", tc.digest});
    std::vector<std::string> want = tc.want;
    // A case that lists just two lines is expected to fail, and its denial is added here; the
    // others end with their own PASS.
    if (want.size() == 2) want.push_back("DENY  policy (none) on_fail: deny");
    EXPECT_EQ(trustLines(live.out), want) << live.out << live.err;

    // The bundle of the same log keeps the claims and their witness records: offline, the same
    // root is trusted and the same key line printed.
    const Outcome b = run({"bundle", repo + ":1.0"});
    ASSERT_EQ(b.status, 0) << b.err;
    testutil::writeFile(home.path("app.velmo"), b.out);
    Outcome offline = run({"verify", "--bundle", home.path("app.velmo"), repo + ":1.0", "--digest", tc.digest});
    EXPECT_EQ(trustLines(offline.out), want) << offline.out << offline.err;
  }
}

TEST_F(ClaimedLog, MonitorReportsAnotherRootsClaimAsForeign) {
  // The log becomes 0 squatter's registration, 1 squatter's tag, 2 owner's registration, 3 claim,
  // 4 witness record, 5 owner's tag.
  reg(squatter);
  firstTagHash = tag(squatter, kDigest1, 1, "");
  reg(owner);
  claim(owner, '1');
  tag(owner, kDigest2, 2, firstTagHash);
  serve();
  const std::string claimTag = repo + ":velmo-claim-" + std::string(32, '1');

  // The squatter watches only their own keys: the repository they signed for is watched for claims.
  Outcome r = run({"monitor", "--name", "squatter"});
  // A foreign finding goes with status 1. Entries 0 and 1 count as ours and the claim at 3 as
  // foreign; the owner's tag at 5 isn't counted, though it is for the same repository.
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.out.find("foreign entry 3  "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  claim  " + claimTag + "  " + shortDigest(kArtifact) + "  " + owner.root.ID()), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("ours 2, foreign 1, revoked 0, moved 0, fork 0"), std::string::npos) << r.out;

  // The owner's own claim is theirs, and the witness record that proves it is no finding of its own.
  r = run({"monitor", "--name", "owner", "--repo", repo, "--since", "2"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("ours    entry 3  "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("entry 4  "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("ours 3, foreign 0, revoked 0, moved 0, fork 0"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace velmo::cli
