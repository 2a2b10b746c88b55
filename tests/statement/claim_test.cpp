#include "statement/claim.h"

#include <gtest/gtest.h>

#include "statement/statement.h"

namespace velmo::statement {
namespace {

const std::string kChallenge = "c1.1700000000.0123456789abcdef0123456789abcdef." + std::string(64, 'a');

TEST(ClaimChallenge, ParsesOnlyItsOwnForm) {
  auto c = ParseChallenge(kChallenge);
  ASSERT_TRUE(c) << c.error().msg;
  EXPECT_EQ(c->Expires, 1700000000);
  EXPECT_EQ(ClaimTag(*c), "velmo-claim-0123456789abcdef0123456789abcdef");
  EXPECT_EQ(FormatChallenge(*c), kChallenge);
  for (std::string bad : {std::string(""), "c2" + kChallenge.substr(2), "c1.01700000000" + kChallenge.substr(13),
                          "c1.-1" + kChallenge.substr(13), kChallenge + "0", kChallenge.substr(0, kChallenge.size() - 1),
                          "c1.1700000000.0123456789ABCDEF0123456789abcdef." + std::string(64, 'a'),
                          "c1.1700000000.0123456789abcdef0123456789abcdef." + std::string(64, 'g'),
                          "c1..0123456789abcdef0123456789abcdef." + std::string(64, 'a')})
    EXPECT_FALSE(ParseChallenge(bad)) << bad;
}

TEST(ClaimArtifact, BuildsWhatTheCheckAccepts) {
  auto a = BuildClaimArtifact("reg.example/app", "k_root", kChallenge);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->manifestDigest, Hash(a->manifest));
  EXPECT_EQ(a->configDigest, "sha256:44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
  EXPECT_NE(a->manifest.find(a->layerDigest), std::string::npos);
  EXPECT_TRUE(CheckClaimArtifact(a->manifest, "reg.example/app", "k_root", kChallenge));

  struct Case {
    std::string repo, root, challenge, want;
  } cases[] = {
      {"reg.example/other", "k_root", kChallenge, "the artifact names repository reg.example/app, not reg.example/other"},
      {"reg.example/app", "k_other", kChallenge, "the artifact names root k_root, not k_other"},
      {"reg.example/app", "k_root", "c1.x", "the artifact names challenge " + kChallenge + ", not c1.x"},
  };
  for (const auto& c : cases) {
    auto s = CheckClaimArtifact(a->manifest, c.repo, c.root, c.challenge);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().msg, c.want);
  }
  for (std::string bad : {std::string("{}"), std::string("[1]"), std::string("not json"),
                          std::string(R"({"schemaVersion":2,"mediaType":"application/vnd.docker.distribution.manifest.v2+json"})")}) {
    auto s = CheckClaimArtifact(bad, "reg.example/app", "k_root", kChallenge);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().msg, "the artifact is not an OCI image manifest");
  }
  auto s = CheckClaimArtifact(R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json"})",
                              "reg.example/app", "k_root", kChallenge);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().msg, "the artifact names repository (none), not reg.example/app");
}

TEST(ClaimStatement, RoundTrips) {
  Claim c;
  c.Repo = "reg.example/app";
  c.TagName = "velmo-claim-0123456789abcdef0123456789abcdef";
  c.Challenge = kChallenge;
  c.Artifact = "sha256:" + std::string(64, 'b');
  c.RootID = "k_root";
  c.RootEd25519 = "ed";
  c.RootMLDSA65 = "ml";
  c.IssuedAt = "2026-12-17T00:00:00Z";
  auto e = Encode(c);
  ASSERT_TRUE(e);
  auto d = DecodeClaim(e->bytes);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Type, kClaimType);
  EXPECT_EQ(d->Challenge, c.Challenge);
  EXPECT_EQ(d->Artifact, c.Artifact);
  EXPECT_EQ(d->RootMLDSA65, "ml");
}

}  // namespace
}  // namespace velmo::statement
