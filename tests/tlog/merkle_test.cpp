#include <gtest/gtest.h>

#include "base/encoding.h"
#include "testdata.h"
#include "tlog/tlog.h"

namespace velmo::tlog {
namespace {

std::string Hex(const Hash& h) { return HexEncode(h); }

// The vectors of merkle.json: entries with their leaves, every prefix root, chosen proofs.
struct MerkleVectors : ::testing::Test {
  json::Value v;
  std::vector<Hash> leaves;
  void SetUp() override {
    v = testdata::Load("merkle.json");
    for (const json::Value& e : v.find("entries")->items) {
      const uint64_t index = json::AsUint(*e.find("index"), "index").value();
      leaves.push_back(leafHash(index, e.find("kind")->text, e.find("body")->text));
    }
  }
};

TEST_F(MerkleVectors, LeafHashes) {
  const auto& entries = v.find("entries")->items;
  ASSERT_EQ(entries.size(), 17u);
  for (size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(Hex(leaves[i]), entries[i].find("leaf")->text) << i;
}

TEST_F(MerkleVectors, EveryPrefixRoot) {
  for (const json::Value& r : v.find("roots")->items) {
    const uint64_t size = json::AsUint(*r.find("size"), "size").value();
    EXPECT_EQ(Hex(tree(std::span<const Hash>(leaves).first(size))), r.find("root")->text) << size;
  }
}

TEST_F(MerkleVectors, ProofsMatchAndLeadToTheRoot) {
  for (const json::Value& p : v.find("proofs")->items) {
    const uint64_t index = json::AsUint(*p.find("index"), "index").value();
    const uint64_t size = json::AsUint(*p.find("size"), "size").value();
    SCOPED_TRACE("index " + std::to_string(index) + " size " + std::to_string(size));
    const std::span<const Hash> prefix = std::span<const Hash>(leaves).first(size);
    const Proof proof = prove(prefix, index);
    const auto& want = p.find("proof")->items;
    ASSERT_EQ(proof.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(Hex(proof[i].Sibling), want[i].find("sibling")->text);
      EXPECT_EQ(proof[i].SiblingOnLeft, want[i].find("sibling_on_left")->boolean);
    }
    EXPECT_EQ(Apply(proof, leaves[index]), tree(prefix));
  }
}

TEST(Merkle, LeafHashBindsTheIndex) {
  const std::string body = "{\"payload\":\"x\"}";
  std::string material(9, '\0');
  material += "tag\n" + body;
  EXPECT_EQ(leafHash(0, "tag", body), crypto::Sha256(material));
  EXPECT_NE(leafHash(1, "tag", body), leafHash(0, "tag", body));
  // The index is big-endian: index 1 sets the last of the eight bytes.
  material[8] = 1;
  EXPECT_EQ(leafHash(1, "tag", body), crypto::Sha256(material));
}

TEST(Merkle, NodeHash) {
  const Hash l = crypto::Sha256(std::string_view("l")), r = crypto::Sha256(std::string_view("r"));
  std::string buf(1, '\x01');
  buf.append(reinterpret_cast<const char*>(l.data()), 32).append(reinterpret_cast<const char*>(r.data()), 32);
  EXPECT_EQ(nodeHash(l, r), crypto::Sha256(buf));
}

TEST(Merkle, SplitPoint) {
  const std::pair<uint64_t, uint64_t> cases[] = {{2, 1},  {3, 2},  {4, 2},   {5, 4},
                                                 {8, 4},  {9, 8},  {16, 8},  {17, 16},
                                                 {(1ull << 63) + 1, 1ull << 63}, {~0ull, 1ull << 63}};
  for (auto [n, k] : cases) EXPECT_EQ(split(n), k) << n;
}

std::vector<Hash> someLeaves(size_t n) {
  std::vector<Hash> out;
  for (size_t i = 0; i < n; ++i) out.push_back(leafHash(i, "tag", "body " + std::to_string(i)));
  return out;
}

TEST(Merkle, SmallTrees) {
  const auto L = someLeaves(5);
  // One leaf: the root is the leaf; its proof is empty and leads back to it.
  EXPECT_EQ(tree(std::span<const Hash>(L).first(1)), L[0]);
  EXPECT_TRUE(prove(std::span<const Hash>(L).first(1), 0).empty());
  EXPECT_EQ(Apply({}, L[0]), L[0]);

  // Two leaves.
  EXPECT_EQ(tree(std::span<const Hash>(L).first(2)), nodeHash(L[0], L[1]));
  const Proof p2 = prove(std::span<const Hash>(L).first(2), 1);
  ASSERT_EQ(p2.size(), 1u);
  EXPECT_EQ(p2[0].Sibling, L[0]);
  EXPECT_TRUE(p2[0].SiblingOnLeft);

  // Three leaves.
  const auto three = std::span<const Hash>(L).first(3);
  EXPECT_EQ(tree(three), nodeHash(nodeHash(L[0], L[1]), L[2]));
  const Proof p30 = prove(three, 0);
  ASSERT_EQ(p30.size(), 2u);
  EXPECT_EQ(p30[0].Sibling, L[1]);
  EXPECT_FALSE(p30[0].SiblingOnLeft);
  EXPECT_EQ(p30[1].Sibling, L[2]);
  EXPECT_FALSE(p30[1].SiblingOnLeft);
  const Proof p32 = prove(three, 2);
  ASSERT_EQ(p32.size(), 1u);
  EXPECT_EQ(p32[0].Sibling, nodeHash(L[0], L[1]));
  EXPECT_TRUE(p32[0].SiblingOnLeft);

  // Five leaves.
  const Proof p54 = prove(L, 4);
  ASSERT_EQ(p54.size(), 1u);
  EXPECT_EQ(p54[0].Sibling, tree(std::span<const Hash>(L).first(4)));
  EXPECT_TRUE(p54[0].SiblingOnLeft);
  const Proof p50 = prove(L, 0);
  ASSERT_EQ(p50.size(), 3u);
  EXPECT_EQ(p50[2].Sibling, L[4]);
  EXPECT_FALSE(p50[2].SiblingOnLeft);
}

TEST(Merkle, EveryProofOfEverySizeUpTo40) {
  const auto L = someLeaves(40);
  for (size_t n = 1; n <= L.size(); ++n) {
    const auto prefix = std::span<const Hash>(L).first(n);
    const Hash root = tree(prefix);
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(Apply(prove(prefix, i), L[i]), root) << i << " of " << n;
  }
}

TEST(Merkle, RootBuilderGivesEveryPrefixRoot) {
  const auto L = someLeaves(70);
  RootBuilder b;
  for (size_t n = 1; n <= L.size(); ++n) {
    b.add(L[n - 1]);
    ASSERT_EQ(b.size(), n);
    ASSERT_EQ(b.root(), tree(std::span<const Hash>(L).first(n))) << n;
  }
}

TEST(Merkle, LogProofAtAndPrefixRoot) {
  Log log;
  log.Leaves = someLeaves(7);
  struct Case {
    uint64_t index, size;
  };
  for (Case c : {Case{0, 0}, Case{0, 8}, Case{3, 3}, Case{7, 7}}) {
    auto r = log.ProofAt(c.index, c.size);
    ASSERT_FALSE(r) << c.index << "/" << c.size;
    EXPECT_EQ(r.error().msg, "index out of range");
  }
  for (uint64_t size : {0ull, 8ull}) {
    auto r = log.PrefixRoot(size);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg, "tree size");
  }
  auto p = log.ProofAt(2, 5);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->second, log.Leaves[2]);
  EXPECT_EQ(Apply(p->first, p->second), log.PrefixRoot(5).value());
  // A proof made for one size does not lead to the root of another.
  EXPECT_NE(Apply(p->first, p->second), log.PrefixRoot(7).value());
  EXPECT_EQ(log.PrefixRoot(7).value(), tree(log.Leaves));
}

}  // namespace
}  // namespace velmo::tlog
