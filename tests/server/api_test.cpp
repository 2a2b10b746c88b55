// The log server's contract, through the project's own client against a real server on loopback.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <set>
#include <thread>

#include "base/encoding.h"
#include "canon/canon.h"
#include "crypto/sha256.h"
#include "dsse/dsse.h"
#include "fixture.h"
#include "json/json.h"
#include "statement/statement.h"
#include "tlog/tlog.h"

namespace velmo::server::testing {
namespace {

const std::string kRepo = "registry.example:5000/team/app";

// The client's whole view of the log, checked the way velmo checks it: note signatures under the
// reported key, then a replay of every entry against the checkpoint.
struct Snapshot {
  logd::CheckpointView cp;
  std::vector<logd::EntryView> entries;
  tlog::Log log;
  tlog::Checkpoint checkpoint;
};

Snapshot TakeSnapshot(logclient::ApiClient& api) {
  Snapshot s;
  auto key = api.logKey();
  EXPECT_TRUE(key) << key.error().msg;
  auto ed = keys::B64Dec(key->Ed25519);
  auto ml = keys::B64Dec(key->MLDSA65);
  EXPECT_TRUE(ed && ml);
  auto pub = keys::ParsePublic("signing", key->KeyID, *ed, *ml);
  EXPECT_TRUE(pub) << pub.error().msg;
  auto cp = api.checkpoint();
  EXPECT_TRUE(cp) << cp.error().msg;
  if (!cp || !pub) return s;
  s.cp = *cp;
  auto head = tlog::VerifyNote(cp->Note, *pub);
  EXPECT_TRUE(head) << head.error().msg;
  EXPECT_EQ(head->size, cp->TreeSize);
  EXPECT_EQ(HexEncode(head->root), cp->Root);
  auto entries = api.entries(cp->TreeSize);
  EXPECT_TRUE(entries) << entries.error().msg;
  s.entries = *entries;
  std::vector<tlog::Entry> list;
  for (const auto& e : s.entries) list.push_back({e.Index, e.Kind, e.Body, e.Slot, e.Time});
  tlog::Checkpoint c;
  c.TreeSize = cp->TreeSize;
  auto root = tlog::decodeHex(cp->Root);
  auto nh = tlog::decodeHex(cp->NoteHash);
  EXPECT_TRUE(root && root->size() == 32 && nh && nh->size() == 32);
  std::copy(root->begin(), root->end(), c.Root.begin());
  std::copy(nh->begin(), nh->end(), c.NoteHash.begin());
  c.Note = cp->Note;
  c.Time = cp->Unix;
  c.Slot = cp->Slot;
  s.checkpoint = c;
  auto log = tlog::Restore(list, {c});
  EXPECT_TRUE(log) << log.error().msg;
  if (log) s.log = std::move(*log);
  return s;
}

// An api error with the status and code, or a test failure.
template <class T>
void ExpectRefused(const Result<T>& r, int status, const std::string& code) {
  ASSERT_FALSE(r) << "accepted, expected " << status << " " << code;
  const Error* api = FindApi(r.error());
  ASSERT_NE(api, nullptr) << r.error().msg;
  EXPECT_EQ(api->httpStatus, status) << api->msg;
  EXPECT_EQ(api->apiCode, code) << api->msg;
  EXPECT_FALSE(api->msg.empty());
}

// The contract suite: each test runs against every store.
struct LogdApi : ::testing::TestWithParam<StoreKind> {
  Server server{Server::Config{"", 0, {}, NewDb(GetParam())}};
  logclient::ApiClient api = server.client();
};

TEST_P(LogdApi, LogKeyParsesAsTheLogsSigningKey) {
  auto k = api.logKey();
  ASSERT_TRUE(k) << k.error().msg;
  EXPECT_EQ(k->Origin, "velmo.log/v1");
  EXPECT_EQ(k->KeyID, LogKey().ID());
  EXPECT_EQ(k->NoteName, "velmo.log");
  auto ed = keys::B64Dec(k->Ed25519);
  auto ml = keys::B64Dec(k->MLDSA65);
  ASSERT_TRUE(ed && ml);
  EXPECT_TRUE(keys::ParsePublic("signing", k->KeyID, *ed, *ml));
}

TEST_P(LogdApi, EmptyLog) {
  ExpectRefused(api.checkpoint(), 404, "empty");
  auto page = api.get("/api/v1/entries?start=0&limit=1000");
  ASSERT_TRUE(page) << page.error().msg;
  EXPECT_EQ(json::Write(*page), R"({"entries":[]})");
  auto none = api.entries(0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto l = api.lookup(kRepo + ":1.0");
  ASSERT_TRUE(l) << l.error().msg;
  EXPECT_EQ(l->State, "unsigned");
  EXPECT_FALSE(l->Message.empty());
  EXPECT_TRUE(l->Statements.empty());
  EXPECT_FALSE(l->Checkpoint);
  ExpectRefused(api.keyStatus(Alice().signing[0].ID()), 404, "unknown_key");
  ExpectRefused(api.get("/api/v1/proof?index=0"), 404, "empty");
  ExpectRefused(api.get("/api/v1/consistency?from=0"), 404, "empty");
  ExpectRefused(api.get("/api/v1/keys/" + Alice().signing[0].ID() + "/statements"), 404, "unknown_key");
}

// The whole publishing path: register, sign a tag, and prove inclusion on this side, as the sign
// command does right after its submission.
TEST_P(LogdApi, AcceptedEntriesAreInTheSignedTreeAtOnce) {
  const Publisher& a = Alice();
  auto reg = api.submit(RegisterEnv(a.root, a.signing[0]), false);
  ASSERT_TRUE(reg) << reg.error().msg;
  EXPECT_EQ(reg->Index, 0u);
  EXPECT_EQ(reg->Kind, "register");
  EXPECT_EQ(reg->KeyID, a.root.ID());
  EXPECT_EQ(reg->RootID, a.root.ID());
  EXPECT_FALSE(reg->DryRun);
  EXPECT_EQ(reg->Checkpoint.TreeSize, 1u);

  TagSigned t = TagEnv(a.signing[0], kRepo, "1.0", DigestOf(1), 1, "");
  auto tag = api.submit(t.envelope, false);
  ASSERT_TRUE(tag) << tag.error().msg;
  EXPECT_EQ(tag->Index, 1u);
  EXPECT_EQ(tag->Kind, "tag");
  EXPECT_EQ(tag->Body, t.envelope);
  EXPECT_EQ(tag->KeyID, a.signing[0].ID());
  EXPECT_EQ(tag->RootID, a.root.ID());
  EXPECT_GT(tag->Slot, reg->Slot);
  EXPECT_EQ(tag->Checkpoint.TreeSize, 2u);

  Snapshot s = TakeSnapshot(api);
  ASSERT_EQ(s.entries.size(), 2u);
  EXPECT_EQ(s.cp.TreeSize, 2u);
  EXPECT_EQ(s.entries[1].Body, tag->Body);
  auto proof = s.log.ProofAt(tag->Index, s.cp.TreeSize);
  ASSERT_TRUE(proof);
  EXPECT_EQ(tlog::Apply(proof->first, proof->second), s.checkpoint.Root);
  EXPECT_EQ(s.cp.NoteHash, HexEncode(crypto::Sha256(s.cp.Note)));
  EXPECT_FALSE(s.cp.Anchored);

  // The note is the log's own: origin, size, root, time and an empty line, then two signature lines.
  const std::string head = "velmo.log/v1\nsize 2\nroot " + s.cp.Root + "\ntime " + std::to_string(s.cp.Unix) + "\n\n";
  EXPECT_EQ(s.cp.Note.substr(0, head.size()), head);
  EXPECT_EQ(s.cp.Note.substr(head.size(), 4 + 10), "\xE2\x80\x94 velmo.log ");
}

TEST_P(LogdApi, DryRunChecksEverythingAndStoresNothing) {
  const Publisher& a = Alice();
  const std::string reg = RegisterEnv(a.root, a.signing[0]);
  auto trial = api.submit(reg, true);
  ASSERT_TRUE(trial) << trial.error().msg;
  EXPECT_TRUE(trial->DryRun);
  EXPECT_EQ(trial->Index, 0u);
  ExpectRefused(api.checkpoint(), 404, "empty");

  ASSERT_TRUE(api.submit(reg, false));
  auto before = api.checkpoint();
  ASSERT_TRUE(before);
  // A dry run of a tag is judged against the log as it stands, then forgotten.
  TagSigned t = TagEnv(a.signing[0], kRepo, "1.0", DigestOf(1), 1, "");
  auto t1 = api.submit(t.envelope, true);
  ASSERT_TRUE(t1) << t1.error().msg;
  EXPECT_TRUE(t1->DryRun);
  EXPECT_EQ(t1->Index, 1u);
  EXPECT_EQ(t1->Checkpoint.TreeSize, 1u);
  ExpectRefused(api.submit(TagEnv(a.signing[0], kRepo, "1.0", DigestOf(1), 2, t.hash).envelope, true), 409, "chain");
  ExpectRefused(api.submit(reg, true), 409, "registered");
  auto after = api.checkpoint();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->TreeSize, before->TreeSize);
  EXPECT_EQ(after->Root, before->Root);
  auto l = api.lookup(kRepo + ":1.0");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->State, "unsigned");
  // Any other dry_run value is refused rather than taken as a real submission.
  ExpectRefused(api.post("/api/v1/entries?dry_run=maybe", t.envelope), 400, "bad_request");
  ExpectRefused(api.post("/api/v1/entries?dry_run=1&dry_run=0", t.envelope), 400, "bad_request");
}

TEST_P(LogdApi, RegisterTwiceAnswersRegisteredWithTheFirstEntry) {
  const Publisher& a = Alice();
  ASSERT_TRUE(api.submit(RegisterEnv(a.root, a.signing[0]), false));
  auto again = api.submit(RegisterEnv(a.root, a.signing[0]), false);
  ExpectRefused(again, 409, "registered");
  EXPECT_EQ(again.error().msg, "key already registered");
  EXPECT_TRUE(again.error().apiHasIndex);
  EXPECT_EQ(again.error().apiIndex, 0);
  // Another root cannot take over a registered key either.
  ExpectRefused(api.submit(RegisterEnv(Bob().root, a.signing[0]), false), 409, "registered");
}

// A statement signed for real but built by hand, so that one member can be wrong.
std::string Hand(const keys::Key& k, const char* payloadType, const std::string& statement) {
  auto e = k.Envelope(payloadType, statement);
  EXPECT_TRUE(e) << e.error().msg;
  return e ? *e : std::string();
}

std::string PayloadOf(const std::string& envelope) {
  auto env = dsse::Parse(envelope);
  auto p = env->PayloadBytes();
  return std::string(AsText(*p));
}

TEST_P(LogdApi, RefusedSubmissions) {
  const Publisher& a = Alice();
  const keys::Key& sk = a.signing[0];
  ASSERT_TRUE(api.submit(RegisterEnv(a.root, sk), false));

  statement::Tag good;
  good.Repo = kRepo;
  good.TagName = "2.0";
  good.Digest = DigestOf(2);
  good.Seq = 1;
  good.IssuedAt = "2026-01-01T00:00:00Z";
  good.KeyID = sk.ID();
  auto encode = [](const statement::Tag& t) { return statement::Encode(t)->bytes; };
  statement::Tag upper = good;
  upper.Digest = "sha256:" + std::string(64, 'A');
  statement::Tag wrongType = good;
  wrongType.Type = "velmo.digest/v1";
  statement::Tag noRepo = good;
  noRepo.Repo = "";
  statement::Tag zeroSeq = good;
  zeroSeq.Seq = 0;
  std::string extra = canon::Bytes(statement::ToJson(good).add("extra", json::Value::String("x"))).value();
  std::string spaced = encode(good);
  spaced.insert(1, " ");
  // Not canonical and wrong besides: refused as not canonical, whatever else is wrong with it.
  std::string spacedExtra = extra;
  spacedExtra.insert(1, " ");
  std::string spacedSeq0 = encode(zeroSeq);
  spacedSeq0.insert(spacedSeq0.size() - 1, " ");
  std::string spacedRevoke = PayloadOf(RevokeEnv(a.root, sk.ID()));
  spacedRevoke.insert(1, "\n");

  // A register statement whose key id does not belong to its keys.
  statement::Register badReg;
  {
    auto pubR = a.root.Public();
    auto pubS = sk.Public();
    badReg.RootID = a.root.ID();
    badReg.RootEd25519 = keys::B64(pubR.ed);
    badReg.RootMLDSA65 = keys::B64(pubR.mlEncoding);
    badReg.KeyID = Bob().signing[0].ID();
    badReg.Ed25519 = keys::B64(pubS.ed);
    badReg.MLDSA65 = keys::B64(pubS.mlEncoding);
  }
  std::string tampered = TagEnv(sk, kRepo, "3.0", DigestOf(3), 1, "").envelope;
  {
    auto env = dsse::Parse(tampered);
    auto sig = keys::B64Dec(env->signatures[1].sig);
    (*sig)[100] ^= 1;
    env->signatures[1].sig = keys::B64(*sig);
    tampered = env->Marshal();
  }

  struct Case {
    const char* name;
    std::string body;
    int status;
    const char* code;
  } cases[] = {
      {"not json", "hello", 400, "bad_envelope"},
      {"empty body", "", 400, "bad_envelope"},
      {"json null", "null", 400, "bad_envelope"},
      {"no payload", R"({"payloadType":"application/vnd.velmo.tag.v1+json"})", 400, "bad_envelope"},
      {"payload not base64", R"({"payload":"!!!","payloadType":"application/vnd.velmo.tag.v1+json"})", 400,
       "bad_envelope"},
      {"witness from outside", Hand(sk, statement::kWitnessPayload, R"({"type":"velmo.witness/v1"})"), 400,
       "unsupported_type"},
      {"unknown payload type", Hand(sk, "text/plain", "{}"), 400, "unsupported_type"},
      {"not canonical", Hand(sk, statement::kTagPayload, spaced), 400, "not_canonical"},
      {"not canonical, with a member the type lacks", Hand(sk, statement::kTagPayload, spacedExtra), 400,
       "not_canonical"},
      {"not canonical, seq 0", Hand(sk, statement::kTagPayload, spacedSeq0), 400, "not_canonical"},
      {"not canonical revoke", Hand(a.root, statement::kRevokePayload, spacedRevoke), 400, "not_canonical"},
      {"not json at all", Hand(sk, statement::kTagPayload, "tag"), 400, "not_canonical"},
      {"a tag statement as a digest statement", Hand(sk, statement::kDigestPayload, encode(good)), 400,
       "bad_statement"},
      {"type member of another kind", Hand(sk, statement::kTagPayload, encode(wrongType)), 400, "bad_statement"},
      {"member the type lacks", Hand(sk, statement::kTagPayload, extra), 400, "bad_statement"},
      {"digest in upper case", Hand(sk, statement::kTagPayload, encode(upper)), 400, "bad_statement"},
      {"empty repo", Hand(sk, statement::kTagPayload, encode(noRepo)), 400, "bad_statement"},
      {"seq 0", Hand(sk, statement::kTagPayload, encode(zeroSeq)), 400, "bad_statement"},
      {"tampered ml-dsa signature", tampered, 400, "bad_signature"},
      {"signed by a key that is not registered",
       TagEnv(Bob().signing[0], kRepo, "2.0", DigestOf(2), 1, "").envelope, 403, "unregistered"},
      {"register with a key id of other keys",
       Hand(a.root, statement::kRegisterPayload, statement::Encode(badReg)->bytes), 400, "bad_key"},
      {"register signed by the signing key", Hand(sk, statement::kRegisterPayload, PayloadOf(RegisterEnv(a.root, a.signing[1]))),
       400, "bad_signature"},
      {"over a mebibyte", std::string((1 << 20) + 1, ' '), 413, "too_large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool dry : {true, false}) ExpectRefused(api.submit(c.body, dry), c.status, c.code);
  }
  // Nothing of it reached the log, and the server still works.
  auto cp = api.checkpoint();
  ASSERT_TRUE(cp);
  EXPECT_EQ(cp->TreeSize, 1u);
  ASSERT_TRUE(api.submit(Hand(sk, statement::kTagPayload, encode(good)), false));
}

TEST_P(LogdApi, FirstRootToPublishHoldsTheRepository) {
  RegisterAll(api, Alice());
  RegisterAll(api, Bob());
  const keys::Key& alice = Alice().signing[0];
  const keys::Key& alice2 = Alice().signing[1];
  const keys::Key& bob = Bob().signing[0];
  ASSERT_TRUE(api.submit(DigestEnv(alice, kRepo, DigestOf(1)), false));
  ExpectRefused(api.submit(TagEnv(bob, kRepo, "1.0", DigestOf(1), 1, "").envelope, false), 403, "not_holder");
  ExpectRefused(api.submit(DigestEnv(bob, kRepo, DigestOf(9)), true), 403, "not_holder");
  // Another key under the same root may publish; the other root keeps its own repositories.
  ASSERT_TRUE(api.submit(TagEnv(alice2, kRepo, "1.0", DigestOf(1), 1, "").envelope, false));
  ASSERT_TRUE(api.submit(TagEnv(bob, kRepo + "-fork", "1.0", DigestOf(1), 1, "").envelope, false));
  auto l = api.lookup(kRepo + ":1.0");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->Holder, Alice().root.ID());
}

TEST_P(LogdApi, TagStatementsMustContinueTheirChain) {
  RegisterAll(api, Alice());
  const keys::Key& k = Alice().signing[0];
  TagSigned s1 = TagEnv(k, kRepo, "1.0", DigestOf(1), 1, "");
  ExpectRefused(api.submit(TagEnv(k, kRepo, "1.0", DigestOf(1), 1, s1.hash).envelope, false), 409, "chain");
  ExpectRefused(api.submit(TagEnv(k, kRepo, "1.0", DigestOf(1), 2, s1.hash).envelope, false), 409, "chain");
  auto first = api.submit(s1.envelope, false);
  ASSERT_TRUE(first);
  // The same envelope again is not logged twice: the answer is the entry that holds it.
  auto again = api.submit(s1.envelope, false);
  ASSERT_TRUE(again) << again.error().msg;
  EXPECT_EQ(again->Index, first->Index);
  ExpectRefused(api.submit(TagEnv(k, kRepo, "1.0", DigestOf(2), 1, "").envelope, false), 409, "chain");
  ExpectRefused(api.submit(TagEnv(k, kRepo, "1.0", DigestOf(2), 3, s1.hash).envelope, false), 409, "chain");
  ExpectRefused(api.submit(TagEnv(k, kRepo, "1.0", DigestOf(2), 2, "sha256:" + std::string(64, '0')).envelope, false),
                409, "chain");
  TagSigned s2 = TagEnv(k, kRepo, "1.0", DigestOf(2), 2, s1.hash);
  ASSERT_TRUE(api.submit(s2.envelope, false));
  TagSigned s3 = TagEnv(Alice().signing[1], kRepo, "1.0", DigestOf(3), 3, s2.hash);  // another key of the root
  ASSERT_TRUE(api.submit(s3.envelope, false));
  // Another tag of the repository has its own chain.
  ASSERT_TRUE(api.submit(TagEnv(k, kRepo, "2.0", DigestOf(1), 1, "").envelope, false));

  // The lookup lists the tag's statements latest first, which is what sign chains to.
  auto l = api.lookup(kRepo + ":1.0");
  ASSERT_TRUE(l) << l.error().msg;
  EXPECT_EQ(l->State, "ok");
  EXPECT_EQ(l->Repo, kRepo);
  EXPECT_EQ(l->Tag, "1.0");
  ASSERT_EQ(l->Statements.size(), 3u);
  EXPECT_EQ(l->Statements[0].Seq, 3);
  EXPECT_EQ(l->Statements[0].Hash, s3.hash);
  EXPECT_EQ(l->Statements[0].Prev, s2.hash);
  EXPECT_EQ(l->Statements[0].Digest, DigestOf(3));
  EXPECT_EQ(l->Statements[0].KeyID, Alice().signing[1].ID());
  EXPECT_EQ(l->Statements[0].RootID, Alice().root.ID());
  EXPECT_EQ(l->Statements[0].Sizes.Ed25519, 64);
  EXPECT_EQ(l->Statements[0].Sizes.MLDSA65, 3309);
  EXPECT_EQ(statement::Hash(l->Statements[0].Canonical), s3.hash);
  EXPECT_EQ(l->Statements[0].CanonicalLen, static_cast<int64_t>(l->Statements[0].Canonical.size()));
  EXPECT_EQ(l->Statements[0].IssuedAt, "2026-01-01T00:00:00Z");
  EXPECT_TRUE(l->Statements[0].OK);
  EXPECT_FALSE(l->Statements[0].Checks.empty());
  EXPECT_EQ(l->Statements[1].Seq, 2);
  EXPECT_EQ(l->Statements[2].Seq, 1);
  EXPECT_TRUE(l->Statements[2].Prev.empty());
  ASSERT_TRUE(l->Key);
  EXPECT_EQ(l->Key->ID, Alice().signing[1].ID());
  EXPECT_EQ(l->Key->State, "active");
  EXPECT_EQ(l->Holder, Alice().root.ID());
  ASSERT_EQ(l->Tags.size(), 2u);
  EXPECT_EQ(l->Tags[0].Tag, "1.0");
  EXPECT_EQ(l->Tags[0].Seq, 3);
  EXPECT_EQ(l->Tags[1].Tag, "2.0");
  EXPECT_TRUE(l->Witness.empty());
  EXPECT_FALSE(l->Reg.Read);
  ASSERT_TRUE(l->Checkpoint);
  EXPECT_EQ(l->Checkpoint->TreeSize, 6u);
}

TEST_P(LogdApi, Revocation) {
  RegisterAll(api, Alice());
  RegisterAll(api, Bob());
  const keys::Key& k0 = Alice().signing[0];
  const keys::Key& k1 = Alice().signing[1];
  ASSERT_TRUE(api.submit(TagEnv(k0, kRepo, "1.0", DigestOf(1), 1, "").envelope, false));

  // Neither another root nor another key may withdraw a key; an unknown key cannot be revoked.
  ExpectRefused(api.submit(RevokeEnv(Bob().root, k0.ID()), true), 403, "not_authorized");
  ExpectRefused(api.submit(RevokeEnv(k1, k0.ID()), false), 403, "not_authorized");
  ExpectRefused(api.submit(RevokeEnv(Alice().root, "k_" + std::string(32, 'a')), true), 404, "unknown_key");
  ExpectRefused(api.submit(RevokeEnv(Alice().root, Alice().root.ID()), true), 404, "unknown_key");

  // The key itself (a pre-signed revocation) and its root both may.
  const std::string self = RevokeEnv(k0, k0.ID());
  ASSERT_TRUE(api.submit(self, true));
  auto r = api.submit(self, false);
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(r->Kind, "revoke");
  EXPECT_EQ(r->KeyID, k0.ID());
  auto again = api.submit(self, true);
  ExpectRefused(again, 409, "already_revoked");
  EXPECT_EQ(again.error().msg, "key already revoked");
  EXPECT_EQ(again.error().apiIndex, static_cast<int64_t>(r->Index));
  ExpectRefused(api.submit(RevokeEnv(Alice().root, k0.ID(), "superseded"), false), 409, "already_revoked");
  auto byRoot = api.submit(RevokeEnv(Alice().root, k1.ID(), "superseded"), false);
  ASSERT_TRUE(byRoot) << byRoot.error().msg;
  EXPECT_EQ(byRoot->KeyID, Alice().root.ID());

  auto st = api.keyStatus(k0.ID());
  ASSERT_TRUE(st) << st.error().msg;
  EXPECT_EQ(st->State, "revoked");
  ASSERT_TRUE(st->RevokedIndex);
  EXPECT_EQ(*st->RevokedIndex, r->Index);
  auto active = api.keyStatus(Bob().signing[0].ID());
  ASSERT_TRUE(active);
  EXPECT_EQ(active->State, "active");
  EXPECT_FALSE(active->RevokedIndex);
  ExpectRefused(api.keyStatus("k_" + std::string(32, 'b')), 404, "unknown_key");
  ExpectRefused(api.keyStatus("not a key"), 404, "not_found");

  // A revoked key signs nothing more; its earlier statements stay listed with the revocation.
  ExpectRefused(api.submit(TagEnv(k0, kRepo, "2.0", DigestOf(1), 1, "").envelope, false), 403, "revoked");
  auto l = api.lookup(kRepo + ":1.0");
  ASSERT_TRUE(l);
  ASSERT_TRUE(l->Key);
  EXPECT_EQ(l->Key->State, "revoked");
  ASSERT_TRUE(l->Key->RevokedEntry);
  EXPECT_EQ(*l->Key->RevokedEntry, static_cast<int64_t>(r->Index));
  EXPECT_EQ(l->Key->Reason, "key-compromise");
}

TEST_P(LogdApi, LookupByDigestAndSQLLookingTexts) {
  RegisterAll(api, Alice());
  const keys::Key& k = Alice().signing[0];
  const std::string evilRepo = "r.example/x');DROP/**/TABLE/**/entries;--";
  const std::string evilTag = "1.0\"'%_*";
  ASSERT_TRUE(api.submit(TagEnv(k, evilRepo, evilTag, DigestOf(5), 1, "").envelope, false));
  ASSERT_TRUE(api.submit(DigestEnv(k, evilRepo, DigestOf(6)), false));
  ASSERT_TRUE(api.submit(TagEnv(k, "r.example/other", "1.0", DigestOf(5), 1, "").envelope, false));

  auto byTag = api.lookup(evilRepo + ":" + evilTag);
  ASSERT_TRUE(byTag) << byTag.error().msg;
  ASSERT_EQ(byTag->Statements.size(), 1u);
  EXPECT_EQ(byTag->Statements[0].Repo, evilRepo);
  EXPECT_EQ(byTag->Statements[0].Tag, evilTag);
  auto byDigest = api.lookup(evilRepo + "@" + DigestOf(6));
  ASSERT_TRUE(byDigest);
  ASSERT_EQ(byDigest->Statements.size(), 1u);
  EXPECT_EQ(byDigest->Statements[0].Kind, "digest");
  EXPECT_EQ(byDigest->Digest, DigestOf(6));
  // LIKE-style wildcards match nothing but themselves.
  auto wild = api.lookup("r.example/%:1.0");
  ASSERT_TRUE(wild);
  EXPECT_EQ(wild->State, "unsigned");
  auto repoOnly = api.lookup(evilRepo);
  ASSERT_TRUE(repoOnly);
  EXPECT_EQ(repoOnly->Statements.size(), 2u);
  // The log itself is intact.
  Snapshot s = TakeSnapshot(api);
  EXPECT_EQ(s.entries.size(), 5u);

  for (const char* bad : {"", ":1.0", "repo:", "repo@sha256:abc", "re po:1", "repo\n:1"}) {
    SCOPED_TRACE(bad);
    ExpectRefused(api.lookup(bad), 400, "bad_request");
  }
  ExpectRefused(api.get("/api/v1/lookup"), 400, "bad_request");
  ExpectRefused(api.lookup(std::string(2000, 'a')), 400, "bad_request");
}

TEST_P(LogdApi, EntryPages) {
  RegisterAll(api, Alice());
  const keys::Key& k = Alice().signing[0];
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(api.submit(DigestEnv(k, kRepo, DigestOf(i)), false));
  auto page = [&](const std::string& q) { return api.get("/api/v1/entries" + q); };
  auto count = [](const json::Value& v) { return v.find("entries")->items.size(); };

  auto all = page("");
  ASSERT_TRUE(all);
  EXPECT_EQ(count(*all), 7u);
  auto two = page("?start=3&limit=2");
  ASSERT_TRUE(two);
  ASSERT_EQ(count(*two), 2u);
  uint64_t idx = 0;
  ASSERT_TRUE(json::Get(two->find("entries")->items[0], "index", idx));
  EXPECT_EQ(idx, 3u);
  for (const char* q : {"?start=7", "?start=18446744073709551615", "?start=9223372036854775808&limit=1000"}) {
    SCOPED_TRACE(q);
    auto p = page(q);
    ASSERT_TRUE(p) << p.error().msg;
    EXPECT_EQ(count(*p), 0u);
  }
  auto big = page("?start=0&limit=18446744073709551615");
  ASSERT_TRUE(big);
  EXPECT_EQ(count(*big), 7u);
  for (const char* q : {"?start=-1", "?start=abc", "?start=1.5", "?limit=0", "?limit=-5", "?start=",
                        "?start=99999999999999999999", "?start=1&start=2", "?start=%00"}) {
    SCOPED_TRACE(q);
    ExpectRefused(page(q), 400, "bad_request");
  }
  // The page matches what the wire records make of the entries.
  auto entries = api.entries(7);
  ASSERT_TRUE(entries);
  json::Value expect = json::Value::Array();
  for (const auto& e : *entries) expect.push(logd::ToJson(e));
  EXPECT_EQ(json::Write(*all->find("entries")), json::Write(expect));
  // A page that is not complete is never kept: a later entry shows on the next read.
  ASSERT_TRUE(api.submit(DigestEnv(k, kRepo, DigestOf(100)), false));
  auto more = page("");
  ASSERT_TRUE(more);
  EXPECT_EQ(count(*more), 8u);
}

// An answer that names its sizes (fixed) is kept by caches for good under a strong tag of its
// own (another such answer, other, has another), and a request that sends the tag back gets 304;
// the same answer for "the newest" (latest) is never kept.
void ExpectKeptForGood(httplib::Client& http, const std::string& fixed, const std::string& other,
                       const std::string& latest) {
  SCOPED_TRACE(fixed);
  auto got = http.Get(fixed);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->get_header_value("Cache-Control"), "public, max-age=31536000, immutable");
  const std::string etag = got->get_header_value("ETag");
  ASSERT_GT(etag.size(), 2u);
  EXPECT_NE(http.Get(other)->get_header_value("ETag"), etag);
  auto again = http.Get(fixed, {{"If-None-Match", etag}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 304);
  auto newest = http.Get(latest);
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->get_header_value("Cache-Control"), "no-store");
  EXPECT_FALSE(newest->has_header("ETag"));
}

// The proof route against proofs made on this side from the replayed log, for every entry of
// every tree size up to the newest (first, last and middle entries, a single leaf, odd sizes).
TEST_P(LogdApi, InclusionProofs) {
  RegisterAll(api, Alice());
  const keys::Key& k = Alice().signing[0];
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(api.submit(DigestEnv(k, kRepo, DigestOf(i)), false));
  Snapshot s = TakeSnapshot(api);
  const uint64_t newest = s.cp.TreeSize;
  ASSERT_EQ(newest, 7u);

  // The answer's leaf and path, checked with the tree code the client verifies with.
  auto check = [&](const json::Value& v, uint64_t index, uint64_t size) {
    SCOPED_TRACE("index " + std::to_string(index) + " of " + std::to_string(size));
    uint64_t gotIndex = 0, gotSize = 0;
    std::string leaf;
    ASSERT_TRUE(json::Get(v, "index", gotIndex) && json::Get(v, "tree_size", gotSize) && json::Get(v, "leaf_hash", leaf));
    EXPECT_EQ(gotIndex, index);
    EXPECT_EQ(gotSize, size);
    EXPECT_EQ(leaf, HexEncode(s.log.Leaves[index]));
    auto want = s.log.ProofAt(index, size);
    ASSERT_TRUE(want) << want.error().msg;
    std::vector<std::string> path;
    ASSERT_TRUE(json::Get(v, "audit_path", path));
    ASSERT_EQ(path.size(), want->first.size());
    tlog::Proof proof = want->first;
    for (size_t i = 0; i < proof.size(); ++i) {
      EXPECT_EQ(path[i], HexEncode(proof[i].Sibling)) << "step " << i;
      auto bytes = tlog::decodeHex(path[i]);
      ASSERT_TRUE(bytes && bytes->size() == 32);
      std::copy(bytes->begin(), bytes->end(), proof[i].Sibling.begin());  // the server's hash, the client's side
    }
    EXPECT_EQ(tlog::Apply(proof, s.log.Leaves[index]), *s.log.PrefixRoot(size));
    if (size == newest) {
      EXPECT_EQ(HexEncode(tlog::Apply(proof, s.log.Leaves[index])), s.cp.Root);
    }
  };
  for (uint64_t size = 1; size <= newest; ++size)
    for (uint64_t index = 0; index < size; ++index) {
      auto v = api.get("/api/v1/proof?index=" + std::to_string(index) + "&size=" + std::to_string(size));
      ASSERT_TRUE(v) << v.error().msg;
      check(*v, index, size);
    }
  // Without a size: the newest checkpoint's tree.
  for (uint64_t index : {uint64_t{0}, uint64_t{3}, newest - 1}) {
    auto v = api.get("/api/v1/proof?index=" + std::to_string(index));
    ASSERT_TRUE(v) << v.error().msg;
    check(*v, index, newest);
  }

  struct Bad {
    const char* query;
    int status;
    const char* code;
  } bad[] = {
      {"", 400, "bad_request"},
      {"?size=3", 400, "bad_request"},
      {"?index=", 400, "bad_request"},
      {"?index=abc", 400, "bad_request"},
      {"?index=-1", 400, "bad_request"},
      {"?index=1.5", 400, "bad_request"},
      {"?index=1&index=2", 400, "bad_request"},
      {"?index=99999999999999999999", 400, "bad_request"},
      {"?index=0&size=0", 400, "bad_request"},
      {"?index=0&size=8", 400, "bad_request"},  // past the newest checkpoint
      {"?index=0&size=x", 400, "bad_request"},
      {"?index=0&size=3&size=3", 400, "bad_request"},
      {"?index=7", 404, "not_found"},
      {"?index=3&size=3", 404, "not_found"},
      {"?index=18446744073709551615", 404, "not_found"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.query);
    ExpectRefused(api.get(std::string("/api/v1/proof") + b.query), b.status, b.code);
  }

  // A proof against a size that the client names never changes; one against "the newest" does.
  httplib::Client http(server.url());
  ExpectKeptForGood(http, "/api/v1/proof?index=2&size=5", "/api/v1/proof?index=3&size=5", "/api/v1/proof?index=2");
  EXPECT_TRUE(http.Get("/api/v1/proof?index=2&size=5",
                       {{"If-None-Match", http.Get("/api/v1/proof?index=2&size=5")->get_header_value("ETag")}})
                  ->body.empty());
  EXPECT_EQ(http.Get("/api/v1/proof?index=2", {{"If-None-Match", "*"}})->status, 200);
  // A refusal is never cached.
  EXPECT_EQ(http.Get("/api/v1/proof?index=9&size=5")->get_header_value("Cache-Control"), "no-store");
}

// The consistency route against proofs made on this side from the replayed log, between every
// pair of sizes of a log that spans kept subtrees (blocks of 16 entries and larger), each checked
// with the code a cosigner or client checks it with.
TEST_P(LogdApi, ConsistencyProofs) {
  RegisterAll(api, Alice());
  const keys::Key& k = Alice().signing[0];
  for (int i = 0; i < 38; ++i) ASSERT_TRUE(api.submit(DigestEnv(k, kRepo, DigestOf(i)), false));
  Snapshot s = TakeSnapshot(api);
  const uint64_t newest = s.cp.TreeSize;
  ASSERT_EQ(newest, 40u);

  auto check = [&](const json::Value& v, uint64_t from, uint64_t to) {
    SCOPED_TRACE(std::to_string(from) + " to " + std::to_string(to));
    logd::ConsistencyView got;
    ASSERT_TRUE(logd::FromJson(v, got));
    EXPECT_EQ(got.From, from);
    EXPECT_EQ(got.To, to);
    auto want = s.log.ConsistencyAt(from, to);
    ASSERT_TRUE(want) << want.error().msg;
    ASSERT_EQ(got.Proof.size(), want->size());
    tlog::ConsistencyProof proof;
    for (size_t i = 0; i < got.Proof.size(); ++i) {
      EXPECT_EQ(got.Proof[i], HexEncode((*want)[i])) << "hash " << i;
      auto bytes = tlog::decodeHex(got.Proof[i]);
      ASSERT_TRUE(bytes && bytes->size() == 32);
      tlog::Hash h{};
      std::copy(bytes->begin(), bytes->end(), h.begin());
      proof.push_back(h);
    }
    if (from > 0) {
      EXPECT_TRUE(tlog::VerifyConsistency(from, to, *s.log.PrefixRoot(from), *s.log.PrefixRoot(to), proof));
    }
  };
  for (uint64_t to = 1; to <= newest; ++to)
    for (uint64_t from = 0; from <= to; ++from) {
      auto v = api.get("/api/v1/consistency?from=" + std::to_string(from) + "&to=" + std::to_string(to));
      ASSERT_TRUE(v) << v.error().msg;
      check(*v, from, to);
    }
  // Without to: the newest checkpoint's tree.
  for (uint64_t from : {uint64_t{0}, uint64_t{1}, uint64_t{16}, uint64_t{33}, newest}) {
    auto v = api.get("/api/v1/consistency?from=" + std::to_string(from));
    ASSERT_TRUE(v) << v.error().msg;
    check(*v, from, newest);
  }

  struct Bad {
    const char* query;
    int status;
    const char* code;
  } bad[] = {
      {"", 400, "bad_request"},
      {"?to=3", 400, "bad_request"},
      {"?from=", 400, "bad_request"},
      {"?from=abc", 400, "bad_request"},
      {"?from=-1", 400, "bad_request"},
      {"?from=1&from=2", 400, "bad_request"},
      {"?from=99999999999999999999", 400, "bad_request"},
      {"?from=0&to=0", 400, "bad_request"},
      {"?from=1&to=41", 400, "bad_request"},  // past the newest checkpoint
      {"?from=1&to=x", 400, "bad_request"},
      {"?from=5&to=4", 400, "bad_request"},
      {"?from=41", 400, "bad_request"},
      {"?from=1&to=3&to=3", 400, "bad_request"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.query);
    ExpectRefused(api.get(std::string("/api/v1/consistency") + b.query), b.status, b.code);
  }

  // A proof between sizes that the client names never changes; one to "the newest" does.
  httplib::Client http(server.url());
  ExpectKeptForGood(http, "/api/v1/consistency?from=3&to=20", "/api/v1/consistency?from=3&to=21",
                    "/api/v1/consistency?from=3");
  EXPECT_EQ(http.Get("/api/v1/consistency?from=9&to=5")->get_header_value("Cache-Control"), "no-store");
}

// The statements a key signed, latest first, with the key's state beside them.
TEST_P(LogdApi, StatementsOfAKey) {
  RegisterAll(api, Alice());
  RegisterAll(api, Bob());
  const keys::Key& k0 = Alice().signing[0];
  const keys::Key& k1 = Alice().signing[1];
  const keys::Key& idle = Bob().signing[0];
  TagSigned first = TagEnv(k0, kRepo, "1.0", DigestOf(1), 1, "");
  ASSERT_TRUE(api.submit(first.envelope, false));                                    // 3
  ASSERT_TRUE(api.submit(TagEnv(k1, kRepo, "2.0", DigestOf(2), 1, "").envelope, false));  // 4
  ASSERT_TRUE(api.submit(DigestEnv(k0, kRepo, DigestOf(3)), false));                  // 5
  ASSERT_TRUE(api.submit(TagEnv(k0, kRepo, "1.0", DigestOf(4), 2, first.hash).envelope, false));  // 6
  ASSERT_TRUE(api.submit(RevokeEnv(Alice().root, k0.ID()), false));                   // 7

  auto of = [&](const keys::Key& k, const std::string& query = "") {
    return api.get("/api/v1/keys/" + k.ID() + "/statements" + query);
  };
  // index, kind, tag, digest of each listed statement, in the order listed.
  auto listed = [](const json::Value& v) {
    std::vector<std::string> out;
    for (const json::Value& st : v.find("statements")->items) {
      uint64_t index = 0;
      std::string kind, repo, tag, digest;
      EXPECT_TRUE(json::Get(st, "index", index) && json::Get(st, "kind", kind) && json::Get(st, "repo", repo) &&
                  json::Get(st, "digest", digest));
      (void)json::Get(st, "tag", tag);
      EXPECT_EQ(repo, kRepo);
      out.push_back(std::to_string(index) + " " + kind + " " + tag + " " + digest);
    }
    return out;
  };
  struct Case {
    const char* name;
    const keys::Key* key;
    std::string query;
    std::vector<std::string> want;
    std::string state;
  } cases[] = {
      {"all of a key, latest first", &k0, "",
       {"6 tag 1.0 " + DigestOf(4), "5 digest  " + DigestOf(3), "3 tag 1.0 " + DigestOf(1)}, "revoked"},
      {"a limit keeps the newest", &k0, "?limit=2", {"6 tag 1.0 " + DigestOf(4), "5 digest  " + DigestOf(3)}, "revoked"},
      {"a limit above the most is the most", &k0, "?limit=100000", {"6 tag 1.0 " + DigestOf(4), "5 digest  " + DigestOf(3),
                                                                    "3 tag 1.0 " + DigestOf(1)}, "revoked"},
      {"another key of the same root", &k1, "", {"4 tag 2.0 " + DigestOf(2)}, "active"},
      {"a key that signed nothing", &idle, "", {}, "active"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = of(*c.key, c.query);
    ASSERT_TRUE(v) << v.error().msg;
    EXPECT_EQ(listed(*v), c.want);
    const json::Value* key = v->find("key");
    ASSERT_NE(key, nullptr);
    std::string id, state;
    ASSERT_TRUE(json::Get(*key, "id", id) && json::Get(*key, "state", state));
    EXPECT_EQ(id, c.key->ID());
    EXPECT_EQ(state, c.state);
  }
  for (const char* q : {"?limit=0", "?limit=-1", "?limit=x", "?limit=1&limit=2"}) {
    SCOPED_TRACE(q);
    ExpectRefused(of(k0, q), 400, "bad_request");
  }
  ExpectRefused(api.get("/api/v1/keys/" + Alice().root.ID() + "/statements"), 404, "unknown_key");
  ExpectRefused(api.get("/api/v1/keys/k_nothing/statements"), 404, "unknown_key");
  ExpectRefused(api.get("/api/v1/keys//statements"), 404, "not_found");
  ExpectRefused(api.get("/api/v1/keys/" + k0.ID() + "/statements/more"), 404, "not_found");
  // The key's own answer is as it was.
  auto status = api.keyStatus(k0.ID());
  ASSERT_TRUE(status) << status.error().msg;
  EXPECT_EQ(status->State, "revoked");
}

// Statements signed by an independent implementation of the formats are accepted as they stand.
TEST_P(LogdApi, StatementsOfAnIndependentWriter) {
  std::ifstream f(std::string(VELMO_TESTDATA) + "/hybrid.json");
  std::stringstream text;
  text << f.rdbuf();
  auto data = json::Parse(text.str());
  ASSERT_TRUE(data) << data.error().msg;
  const json::Value* statements = data->find("statements");
  ASSERT_TRUE(statements && statements->isArray());
  std::vector<std::string> hashes;
  for (const json::Value& s : statements->items) {
    std::string kind, envelope, hash, signer;
    ASSERT_TRUE(json::Get(s, "kind", kind) && json::Get(s, "envelope", envelope) && json::Get(s, "hash", hash) &&
                json::Get(s, "signer", signer));
    SCOPED_TRACE(kind + " " + hash);
    auto a = api.submit(envelope, false);
    ASSERT_TRUE(a) << a.error().msg;
    EXPECT_EQ(a->Kind, kind);
    EXPECT_EQ(a->KeyID, signer);
    EXPECT_EQ(a->Body, envelope);
    if (kind == "tag") hashes.push_back(hash);
  }
  ASSERT_EQ(hashes.size(), 2u);
  Snapshot s = TakeSnapshot(api);
  ASSERT_EQ(s.entries.size(), 4u);
  auto tag = statement::DecodeTag(PayloadOf(s.entries[2].Body));
  ASSERT_TRUE(tag);
  auto look = api.lookup(tag->Repo + ":" + tag->TagName);
  ASSERT_TRUE(look) << look.error().msg;
  ASSERT_EQ(look->Statements.size(), 2u);
  EXPECT_EQ(look->Statements[0].Hash, hashes[1]);
  EXPECT_EQ(look->Statements[0].Prev, hashes[0]);
  ASSERT_TRUE(look->Key);
  EXPECT_EQ(look->Key->State, "revoked");
}

TEST_P(LogdApi, ConcurrentSubmissionsAreNumberedOnceEach) {
  RegisterAll(api, Alice());
  const keys::Key& k = Alice().signing[0];
  constexpr int kThreads = 6, kEach = 4;
  std::vector<std::vector<TagSigned>> work(kThreads);
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i) work[t].push_back(TagEnv(k, kRepo, "t" + std::to_string(t) + "-" + std::to_string(i),
                                                             DigestOf(i), 1, ""));
  std::vector<std::vector<logd::Accepted>> got(kThreads);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      logclient::ApiClient c = server.client();
      for (const TagSigned& s : work[t]) {
        auto a = c.submit(s.envelope, false);
        if (!a) {
          failures++;
          continue;
        }
        got[t].push_back(*a);
      }
    });
  for (auto& th : threads) th.join();
  ASSERT_EQ(failures.load(), 0);
  Snapshot s = TakeSnapshot(api);
  ASSERT_EQ(s.entries.size(), 2u + kThreads * kEach);
  std::set<uint64_t> seen;
  for (int t = 0; t < kThreads; ++t)
    for (const logd::Accepted& a : got[t]) {
      EXPECT_TRUE(seen.insert(a.Index).second);
      ASSERT_LT(a.Index, s.entries.size());
      EXPECT_EQ(s.entries[a.Index].Body, a.Body);
      EXPECT_GT(a.Checkpoint.TreeSize, a.Index);  // each answer's checkpoint covers it
    }
}

// A full page below the newest checkpoint never changes: it carries a strong tag and may be kept
// for good; everything else says no-store.
TEST_P(LogdApi, FullPagesBelowTheCheckpointAreCacheable) {
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t)
    writers.emplace_back([&, t] {
      for (int i = t; i < 1001; i += 8)
        if (!server.seq().AppendWitness("r.example/cache", "t" + std::to_string(t), DigestOf(i), 1767225600))
          failures++;
    });
  for (auto& w : writers) w.join();
  ASSERT_EQ(failures.load(), 0);
  httplib::Client http(server.url());
  auto full = http.Get("/api/v1/entries?start=0");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->status, 200);
  EXPECT_EQ(full->get_header_value("Cache-Control"), "public, max-age=31536000, immutable");
  const std::string etag = full->get_header_value("ETag");
  ASSERT_GT(etag.size(), 2u);
  EXPECT_EQ(etag.front(), '"');
  EXPECT_EQ(http.Get("/api/v1/entries?start=0&limit=1000")->get_header_value("ETag"), etag);
  for (const std::string& inm : {etag, "\"other\", " + etag, "W/" + etag, std::string("*")}) {
    auto again = http.Get("/api/v1/entries?start=0", {{"If-None-Match", inm}});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 304) << inm;
    EXPECT_TRUE(again->body.empty());
    EXPECT_EQ(again->get_header_value("ETag"), etag);
  }
  EXPECT_EQ(http.Get("/api/v1/entries?start=0", {{"If-None-Match", "\"other\""}})->status, 200);
  for (const char* other : {"/api/v1/entries?start=1000", "/api/v1/entries?start=0&limit=10", "/api/v1/checkpoint"}) {
    auto r = http.Get(other);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << other;
    EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store") << other;
    EXPECT_FALSE(r->has_header("ETag")) << other;
    EXPECT_EQ(http.Get(other, {{"If-None-Match", "*"}})->status, 200) << other;
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, LogdApi, ::testing::Values(StoreKind::kSQLite, StoreKind::kPostgres), StoreName);

}  // namespace
}  // namespace velmo::server::testing
