// Inclusion proofs from kept subtree hashes, against proofs made from every leaf by the tree code
// the client uses, over a store of more blocks than one (so that kept levels, the leaf's own block
// and an unfinished last block all take part).
#include <gtest/gtest.h>

#include <set>

#include "fixture.h"
#include "server/log/proofs.h"
#include "server/store/sqlite_store.h"
#include "tlog/tlog.h"

namespace velmo::server::testing {
namespace {

// 37 whole blocks (32 + 4 + 1: kept subtrees on several levels) and part of another.
constexpr uint64_t kEntries = 37 * ProofMaker::kBlock + 5;

class ProofMakerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = OpenSQLite(dir_ / "log.db");
    ASSERT_TRUE(store) << store.error().msg;
    store_ = std::move(*store);
    auto txn = store_->Write();
    ASSERT_TRUE(txn) << txn.error().msg;
    for (uint64_t i = 0; i < kEntries; ++i) {
      tlog::Entry e{i, "tag", "body of entry " + std::to_string(i), i + 1, 1767225600};
      leaves_.push_back(tlog::leafHash(e.Index, e.Kind, e.Body));
      ASSERT_TRUE((*txn)->Append(e, leaves_.back(), SideEffects{}));
    }
    ASSERT_TRUE((*txn)->Commit());
  }

  std::unique_ptr<View> view() {
    auto v = store_->Read();
    EXPECT_TRUE(v) << v.error().msg;
    return v ? std::move(*v) : nullptr;
  }

  // What tlog makes of the first size leaves.
  tlog::Proof Expected(uint64_t index, uint64_t size) const {
    return tlog::prove(std::span<const tlog::Hash>(leaves_.data(), size), index);
  }

  TempDir dir_;
  std::unique_ptr<Store> store_;
  std::vector<tlog::Hash> leaves_;
};

void ExpectSameProof(const InclusionProof& got, const tlog::Proof& want) {
  ASSERT_EQ(got.path.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got.path[i].Sibling, want[i].Sibling) << "step " << i;
    EXPECT_EQ(got.path[i].SiblingOnLeft, want[i].SiblingOnLeft) << "step " << i;
  }
}

TEST_F(ProofMakerTest, EveryProofMatchesTheTreeOfAllLeaves) {
  const uint64_t B = ProofMaker::kBlock;
  // Sizes around block and power-of-two edges, odd sizes, a single leaf, the whole log.
  const std::vector<uint64_t> sizes = {1, 2, 3, 7, B - 1, B, B + 1, 2 * B - 1, 2 * B, 2 * B + 1, 3 * B, 3 * B + 5,
                                       4 * B, 4 * B + 1, 5 * B, 32 * B, 32 * B + 1, 36 * B + 3, kEntries - 1,
                                       kEntries};
  ProofMaker maker;
  auto v = view();
  for (uint64_t size : sizes) {
    // First, last, middle, both sides of every block edge below the size.
    std::set<uint64_t> indexes = {0, size - 1, size / 2};
    for (uint64_t edge = B; edge < size; edge += B) indexes.insert({edge - 1, edge});
    for (uint64_t index : indexes) {
      SCOPED_TRACE("index " + std::to_string(index) + " of " + std::to_string(size));
      auto p = maker.Prove(*v, index, size);
      ASSERT_TRUE(p) << p.error().msg;
      EXPECT_EQ(p->index, index);
      EXPECT_EQ(p->treeSize, size);
      EXPECT_EQ(p->leaf, leaves_[index]);
      ExpectSameProof(*p, Expected(index, size));
      EXPECT_EQ(tlog::Apply(p->path, p->leaf), tlog::tree(std::span<const tlog::Hash>(leaves_.data(), size)));
    }
    auto root = maker.Root(*v, size);
    ASSERT_TRUE(root) << root.error().msg;
    EXPECT_EQ(*root, tlog::tree(std::span<const tlog::Hash>(leaves_.data(), size)));
  }
}

// Kept hashes grow with the tree asked about, and proofs of a smaller tree still use them.
TEST_F(ProofMakerTest, KeptLevelsGrowWithTheTreeAndServeSmallerOnes) {
  ProofMaker maker;
  auto v = view();
  ASSERT_TRUE(maker.Prove(*v, 3, ProofMaker::kBlock - 1));
  EXPECT_EQ(maker.blocks(), 0u) << "nothing is kept below one whole block";
  ASSERT_TRUE(maker.Prove(*v, 3, 3 * ProofMaker::kBlock + 1));
  EXPECT_EQ(maker.blocks(), 3u);
  ASSERT_TRUE(maker.Prove(*v, kEntries - 1, kEntries));
  EXPECT_EQ(maker.blocks(), 37u);
  auto small = maker.Prove(*v, kEntries / 2, kEntries / 2 + 1);
  ASSERT_TRUE(small);
  ExpectSameProof(*small, Expected(kEntries / 2, kEntries / 2 + 1));
}

TEST_F(ProofMakerTest, OutOfRangeAndMissingLeaves) {
  ProofMaker maker;
  auto v = view();
  struct Case {
    uint64_t index, size;
  } bad[] = {{0, 0}, {5, 5}, {6, 5}, {kEntries, kEntries}};
  for (const Case& c : bad) EXPECT_FALSE(maker.Prove(*v, c.index, c.size)) << c.index << " of " << c.size;
  // A tree larger than the store: the store's leaves are missing, and nothing wrong is kept.
  auto beyond = maker.Prove(*v, 0, kEntries + 2 * ProofMaker::kBlock);
  ASSERT_FALSE(beyond);
  EXPECT_NE(beyond.error().msg.find("missing"), std::string::npos) << beyond.error().msg;
  auto fine = maker.Prove(*v, kEntries / 3, kEntries);
  ASSERT_TRUE(fine) << fine.error().msg;
  ExpectSameProof(*fine, Expected(kEntries / 3, kEntries));
}

}  // namespace
}  // namespace velmo::server::testing
