// The holder of a repository with claims, on small logs made in memory with real keys: which
// claims are proven, and that the newest proven claim holds the repository.
#include <gtest/gtest.h>

#include "cli/verifycmd.h"
#include "dsse/dsse.h"
#include "keys/keys.h"
#include "statement/claim.h"
#include "statement/statement.h"
#include "records.h"
#include "verify/claims.h"

namespace velmo::cli {
namespace {

using records::canonical;
using records::logOf;

const std::string kRepo = "localhost:5000/acme/app";
const std::string kArtifact = "sha256:" + std::string(64, 'c');

// Three roots that compete for one repository. Only A has a signing key, because only A publishes
// tags here; B and C appear through claims alone.
struct Keys {
  keys::Key rootA, signA, rootB, rootC;
  static const Keys& Get() {
    static const Keys k{*keys::Generate("root", "a"), *keys::Generate("signing", "a"), *keys::Generate("root", "b"),
                        *keys::Generate("root", "c")};
    return k;
  }
};

// Leaves the index, slot and time at their defaults. A test that passes entries on without logOf
// has to set the index itself where it matters.
tlog::Entry entry(std::string kind, std::string body) {
  tlog::Entry e;
  e.Kind = std::move(kind);
  e.Body = std::move(body);
  return e;
}

// Carries only the two ids, with no public keys and no signatures. That is enough for the tests of
// the holder, which link a tag's key id to a root through this record.
tlog::Entry reg(const keys::Key& root, const keys::Key& signing) {
  statement::Register r;
  r.RootID = root.ID();
  r.KeyID = signing.ID();
  return entry("register", dsse::New(statement::kRegisterPayload, canonical(r), {}).Marshal());
}
tlog::Entry tag(const keys::Key& signing) {
  statement::Tag t;
  t.Repo = kRepo;
  t.TagName = "1.0";
  t.Digest = "sha256:" + std::string(64, 'a');
  t.Seq = 1;
  t.KeyID = signing.ID();
  return entry("tag", dsse::New(statement::kTagPayload, canonical(t), {}).Marshal());
}

std::string nonceOf(char c) { return std::string(32, c); }

// The nonce goes into both the challenge and the tag name, and a proven claim needs the two to
// agree. With '1' the tag is velmo-claim- followed by 32 ones. Tests change single fields of the
// result to break one rule at a time.
statement::Claim claimRecord(const keys::Key& root, char nonce, std::string repo = kRepo) {
  const keys::PublicKey p = root.Public();
  statement::Claim c;
  c.Repo = std::move(repo);
  c.Challenge = "c1.1900000000." + nonceOf(nonce) + "." + std::string(64, 'e');
  c.TagName = "velmo-claim-" + nonceOf(nonce);
  c.Artifact = kArtifact;
  c.RootID = root.ID();
  c.RootEd25519 = keys::B64(p.ed);
  c.RootMLDSA65 = keys::B64(p.mlEncoding);
  c.IssuedAt = "2026-12-17T10:00:00Z";
  return c;
}
// A claim statement signed by signer (its own root, unless a test says otherwise).
tlog::Entry claimBy(const keys::Key& signer, const statement::Claim& c) {
  // Signed for real, unlike the register, tag and witness entries here, because a claim's
  // signature is checked against the root keys it carries.
  return entry("claim", *signer.Envelope(statement::kClaimPayload, canonical(c)));
}
tlog::Entry claim(const keys::Key& root, char nonce, std::string repo = kRepo) {
  return claimBy(root, claimRecord(root, nonce, std::move(repo)));
}
// The log's witness record of what the registry served under a claim's tag.
tlog::Entry witness(char nonce, std::string digest = kArtifact, std::string repo = kRepo) {
  // The defaults match what claimRecord puts in a claim with the same nonce. Changing the digest,
  // the repository or the nonce breaks that match.
  statement::Witness w;
  w.Repo = std::move(repo);
  w.TagName = "velmo-claim-" + nonceOf(nonce);
  w.Digest = std::move(digest);
  w.ObservedAt = "2026-12-17T10:00:01Z";
  return entry("witness", dsse::New(statement::kWitnessPayload, canonical(w), {}).Marshal());
}

// Without a proven claim the repository belongs to the root of its first publisher. A proven claim
// takes it over, and the newest such claim wins. Each broken case fails one condition, so the
// holder falls back to A.
TEST(HolderWithClaims, NewestProvenClaimHolds) {
  const Keys& k = Keys::Get();
  const std::string a = k.rootA.ID(), b = k.rootB.ID(), c = k.rootC.ID();
  statement::Claim wrongRoot = claimRecord(k.rootB, '1');
  wrongRoot.RootID = c;  // the keys are B's, the id C's
  statement::Claim wrongTag = claimRecord(k.rootB, '1');
  // The challenge still has nonce 1. The case below pairs this claim with a witness record for
  // nonce 2, so that the record agrees with the tag and only the challenge is at odds.
  wrongTag.TagName = "velmo-claim-" + nonceOf('2');
  statement::Claim wrongType = claimRecord(k.rootB, '1');
  wrongType.Type = statement::kTagType;
  struct Case {
    const char* what;
    std::vector<tlog::Entry> entries;
    std::string holder;
    int64_t claimIndex;  // of the newest proven claim; -1: none
  };
  // These entries take indexes 0 and 1. A claim added by with is therefore at 2 and its witness
  // record at 3, and a second claim comes at 4, which are the claim indexes expected below.
  const std::vector<tlog::Entry> first = {reg(k.rootA, k.signA), tag(k.signA)};
  auto with = [&](std::vector<tlog::Entry> more) {
    std::vector<tlog::Entry> all = first;
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  // The witness record must come directly after its claim: a single tag entry between them already
  // undoes the proof. The last case shows that a former holder gets the repository back with a new
  // claim of its own.
  const Case cases[] = {
      {"no claim: the first publisher", first, a, -1},
      {"a proven claim takes the repository over", with({claim(k.rootB, '1'), witness('1')}), b, 2},
      {"a claim may come before any statement", {claim(k.rootB, '1'), witness('1')}, b, 0},
      {"without the witness record after it", with({claim(k.rootB, '1')}), a, -1},
      {"with another entry between claim and witness record", with({claim(k.rootB, '1'), tag(k.signA), witness('1')}),
       a, -1},
      {"the witness record saw another digest",
       with({claim(k.rootB, '1'), witness('1', "sha256:" + std::string(64, 'd'))}), a, -1},
      {"the witness record is of another tag", with({claim(k.rootB, '1'), witness('2')}), a, -1},
      {"signed by another root than the keys it carries",
       with({claimBy(k.rootA, claimRecord(k.rootB, '1')), witness('1')}), a, -1},
      {"a root id that its keys do not make", with({claimBy(k.rootB, wrongRoot), witness('1')}), a, -1},
      {"a tag its challenge does not name", with({claimBy(k.rootB, wrongTag), witness('2')}), a, -1},
      {"not of the claim type", with({claimBy(k.rootB, wrongType), witness('1')}), a, -1},
      {"a claim of another repository", with({claim(k.rootB, '1', kRepo + "2"), witness('1', kArtifact, kRepo + "2")}),
       a, -1},
      {"the newest proven claim wins",
       with({claim(k.rootB, '1'), witness('1'), claim(k.rootC, '2'), witness('2')}), c, 4},
      {"a newer claim that is not proven changes nothing",
       with({claim(k.rootB, '1'), witness('1'), claim(k.rootC, '2')}), b, 2},
      {"the earlier holder can claim back", with({claim(k.rootB, '1'), witness('1'), claim(k.rootA, '3'), witness('3')}),
       a, 4},
  };
  for (const Case& tc : cases) {
    // Adds the description of the case to a failure message, since all cases share the same
    // checks.
    SCOPED_TRACE(tc.what);
    const tlog::Log log = logOf(tc.entries);
    const verify::LogSource src(log);
    // The holder and the newest claim are asked for separately and must agree: where a claim is
    // proven, its root is the holder.
    EXPECT_EQ(holderOf(src, kRepo), tc.holder);
    auto held = verify::NewestClaim(src, kRepo);
    if (tc.claimIndex < 0) {
      EXPECT_FALSE(held.has_value());
    } else {
      ASSERT_TRUE(held.has_value());
      EXPECT_EQ(held->Index, static_cast<uint64_t>(tc.claimIndex));
      EXPECT_EQ(held->RootID, tc.holder);
    }
  }
}

// A claim's payload that is valid JSON but not canonical is not a claim the log could have taken.
TEST(HolderWithClaims, NonCanonicalClaimIsNotProven) {
  const Keys& k = Keys::Get();
  const std::string bytes = canonical(claimRecord(k.rootB, '1'));
  // The loose bytes are what gets signed, so the signature fits them and the refusal can come only
  // from the form.
  const tlog::Entry loose = entry("claim", *k.rootB.Envelope(statement::kClaimPayload, "{ " + bytes.substr(1)));
  const tlog::Entry wit = witness('1');
  tlog::Entry next = wit;
  // These entries do not go through logOf, so the record's place right after the claim is set by
  // hand.
  next.Index = 1;
  auto proven = verify::ProvenClaim(loose, &next);
  ASSERT_FALSE(proven);
  EXPECT_EQ(proven.error().msg, "statement is not canonical");
  // The same claim in canonical form is proven by the same witness record.
  const tlog::Entry good = claim(k.rootB, '1');
  ASSERT_TRUE(verify::ProvenClaim(good, &next)) << verify::ProvenClaim(good, &next).error().msg;
  // With no entry after it, a claim at the end of the log is not proven, however good its own
  // content is.
  EXPECT_FALSE(verify::ProvenClaim(good, nullptr));
}

}  // namespace
}  // namespace velmo::cli
