// The local copy of a log as the engine reads it: roots and proofs from its stored tree equal
// those of the whole tree at every size, and an entry changed on disk is caught when it is read.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fixture.h"
#include "mirror/mirror.h"

namespace velmo::verify::testing {
namespace {

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/velmo-copy-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

TEST(LogCopy, StoredTreeGivesTheWholeTreesRootsAndProofs) {
  TempDir dir;
  auto copy = mirror::Mirror::Open(dir.path + "/c", "k");
  ASSERT_TRUE(copy) << copy.error().msg;
  std::vector<tlog::Entry> all;
  std::vector<tlog::Hash> leaves;
  // Batches of uneven sizes, so that complete subtrees close inside and across batches.
  for (size_t batch : {1, 2, 5, 1, 13, 8, 3, 31}) {
    std::vector<tlog::Entry> fresh;
    for (size_t j = 0; j < batch; ++j) {
      const uint64_t i = all.size() + fresh.size();
      fresh.push_back(tlog::Entry{i, "tag", "body " + std::to_string(i), 10 + i, 0});
      leaves.push_back(tlog::leafHash(i, "tag", fresh.back().Body));
    }
    ASSERT_TRUE(copy->Begin());
    ASSERT_TRUE(copy->Add(fresh));
    tlog::Checkpoint cp;
    cp.TreeSize = leaves.size();
    ASSERT_TRUE(copy->Finish(ViewOf(cp)));
    all.insert(all.end(), fresh.begin(), fresh.end());
    for (uint64_t size = 1; size <= leaves.size(); ++size) {
      const std::span<const tlog::Hash> prefix(leaves.data(), size);
      ASSERT_EQ(copy->RootAt(size).value(), tlog::tree(prefix)) << size;
      for (uint64_t i = 0; i < size; ++i) {
        const tlog::Proof want = tlog::prove(prefix, i), got = copy->ProofAt(i, size).value();
        ASSERT_EQ(got.size(), want.size()) << i << " of " << size;
        for (size_t s = 0; s < want.size(); ++s) {
          EXPECT_EQ(got[s].Sibling, want[s].Sibling);
          EXPECT_EQ(got[s].SiblingOnLeft, want[s].SiblingOnLeft);
        }
      }
    }
  }
  const uint64_t n = leaves.size();
  EXPECT_EQ(copy->RootAt(0).error().msg, "tree size");
  EXPECT_EQ(copy->RootAt(n + 1).error().msg, "tree size");
  EXPECT_EQ(copy->ProofAt(n, n).error().msg, "index out of range");

  // What Abandon drops is gone: the tree ends where it did.
  ASSERT_TRUE(copy->Begin());
  ASSERT_TRUE(copy->Add(std::vector<tlog::Entry>{tlog::Entry{n, "tag", "dropped", 10 + n, 0}}));
  EXPECT_TRUE(copy->RootAt(n + 1));
  copy->Abandon();
  EXPECT_EQ(copy->ReadTip().value().size, n);
  EXPECT_EQ(copy->RootAt(n + 1).error().msg, "tree size");
}

TEST(LogCopy, AnEntryChangedOnDiskIsCaughtWhenRead) {
  LogBuilder b;
  b.Register(b.k.root, b.k.signing);
  b.Tag(b.k.signing, "1.0", D('1'), 1);
  b.Tag(b.k.signing, "2.0", D('2'), 1);
  const tlog::Checkpoint& cp = b.Checkpoint();
  TempDir dir;
  const std::string db = dir.path + "/c/log.db";
  {
    auto copy = mirror::Mirror::Open(dir.path + "/c", "k");
    ASSERT_TRUE(copy);
    ASSERT_TRUE(copy->Begin());
    ASSERT_TRUE(copy->Add(b.entries));
    ASSERT_TRUE(copy->Finish(ViewOf(cp)));
    auto found = copy->About(kRepo, "1.0");
    ASSERT_TRUE(found) << found.error().msg;
    std::vector<uint64_t> got;
    for (const tlog::Entry& e : found->entries) got.push_back(e.Index);
    EXPECT_EQ(got, (std::vector<uint64_t>{0, 1, 2}));  // the register, and both tags as authors
  }
  // One byte of the second tag statement's signature, in the database file itself.
  std::string bytes;
  {
    std::ifstream in(db, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    bytes = ss.str();
  }
  const std::string sig = b.entries[1].Body.substr(b.entries[1].Body.rfind("\"sig\":\"") + 7, 16);
  const size_t at = bytes.find(sig);
  ASSERT_NE(at, std::string::npos);
  bytes[at] = bytes[at] == 'A' ? 'B' : 'A';
  std::ofstream(db, std::ios::binary | std::ios::trunc) << bytes;

  auto copy = mirror::Mirror::Open(dir.path + "/c", "k");
  ASSERT_TRUE(copy);
  EXPECT_TRUE(copy->About("localhost:5000/other/app", "1.0"));  // nothing of it is read
  auto found = copy->About(kRepo, "1.0");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().apiCode, mirror::kDamaged);
  EXPECT_EQ(found.error().msg, "the log copy in " + db + " no longer matches its checkpoint at entry 1");
}

}  // namespace
}  // namespace velmo::verify::testing
