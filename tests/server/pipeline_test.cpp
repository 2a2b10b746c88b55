// The commit pipeline of the log server: while the checkpoint record of one group is synced, the
// next group is already checked and committed, but no caller is answered, and no checkpoint is
// shown, before a record that covers its entry is durable.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "fixture.h"
#include "server/store/sqlite_store.h"

namespace velmo::server::testing {
namespace {

using namespace std::chrono_literals;

// The SQLite store with a gate before its checkpoint record: the test holds the writer of the
// record at the gate, sees what the server does meanwhile, and lets it write (or fail) the record.
class GatedRecord : public Store {
 public:
  explicit GatedRecord(std::unique_ptr<Store> inner) : inner_(std::move(inner)) {}

  Result<std::unique_ptr<View>> Read() override { return inner_->Read(); }
  Result<std::unique_ptr<Txn>> Write() override { return inner_->Write(); }
  Result<std::unique_ptr<Txn>> WriteAfter(uint64_t seen) override { return inner_->WriteAfter(seen); }
  Result<std::optional<std::string>> ReadRecord() override { return inner_->ReadRecord(); }
  std::string RecordName() const override { return inner_->RecordName(); }

  Status KeepRecord(std::string_view note) override {
    std::unique_lock<std::mutex> lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    --waiting_;
    if (fail_) return Err("cannot sync the checkpoint record: test");
    return inner_->KeepRecord(note);
  }

  void Hold() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = false;
  }
  void Release(bool fail) {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    fail_ = fail;
    cv_.notify_all();
  }
  // Waits until the writer of the record stands at the gate.
  void AwaitWriter() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return waiting_ > 0; });
  }

 private:
  std::unique_ptr<Store> inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true, fail_ = false;
  int waiting_ = 0;
};

struct Pipeline {
  TempDir dir;
  std::unique_ptr<GatedRecord> store;
  std::unique_ptr<Sequencer> seq;

  Pipeline() {
    auto inner = OpenSQLite(dir / "log.db");
    EXPECT_TRUE(inner) << inner.error().msg;
    store = std::make_unique<GatedRecord>(std::move(*inner));
    SequencerOptions so;
    so.refreshSeconds = 0;
    so.scanSeconds = 0;
    auto s = Sequencer::Open(*store, LogKey(), so);
    EXPECT_TRUE(s) << s.error().msg;
    seq = std::move(*s);
    for (const keys::Key& k : Alice().signing) {
      auto a = seq->Submit(RegisterEnv(Alice().root, k), false);
      EXPECT_TRUE(a) << a.error().msg;
    }
  }
  ~Pipeline() {
    store->Release(false);
    seq.reset();
  }

  std::future<Result<logd::Accepted>> SubmitLater(std::string body) {
    return std::async(std::launch::async, [this, body = std::move(body)] { return seq->Submit(body, false); });
  }
  static std::string Digest(int n) { return DigestEnv(Alice().signing[0], "registry.example/team/app", DigestOf(n)); }
  // Committed entries, as a fresh reader of the store sees them.
  uint64_t Committed() {
    auto v = store->Read();
    EXPECT_TRUE(v);
    auto n = (*v)->Size();
    EXPECT_TRUE(n);
    return n ? *n : 0;
  }
  // Waits until the store holds n entries (the committer does not wait for the record).
  void AwaitCommitted(uint64_t n) {
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
      if (Committed() >= n) return;
      std::this_thread::sleep_for(5ms);
    }
    FAIL() << "the store never held " << n << " entries while the record was held";
  }
};

// Two groups: the first waits for its record while the second is committed beside it. Neither is
// answered, nor its checkpoint shown, until the record is written; then both are, and the record
// holds the newest checkpoint.
TEST(LogdPipeline, NoAnswerBeforeItsRecordAndTheNextGroupCommitsMeanwhile) {
  Pipeline p;
  const auto before = p.seq->Latest();
  ASSERT_TRUE(before);
  const uint64_t size = before->TreeSize;

  p.store->Hold();
  auto first = p.SubmitLater(Pipeline::Digest(1));
  p.store->AwaitWriter();
  EXPECT_EQ(p.Committed(), size + 1);
  auto second = p.SubmitLater(Pipeline::Digest(2));
  p.AwaitCommitted(size + 2);
  EXPECT_EQ(first.wait_for(50ms), std::future_status::timeout) << "answered before its record";
  EXPECT_EQ(second.wait_for(0ms), std::future_status::timeout) << "answered before its record";
  EXPECT_EQ(p.seq->Latest()->TreeSize, size) << "a checkpoint shown before its record";

  p.store->Release(false);
  auto a = first.get(), b = second.get();
  ASSERT_TRUE(a) << a.error().msg;
  ASSERT_TRUE(b) << b.error().msg;
  EXPECT_EQ(a->Index, size);
  EXPECT_EQ(b->Index, size + 1);
  EXPECT_GT(a->Checkpoint.TreeSize, a->Index);
  EXPECT_GT(b->Checkpoint.TreeSize, b->Index);
  EXPECT_EQ(p.seq->Latest()->TreeSize, size + 2);
  auto record = p.store->ReadRecord();
  ASSERT_TRUE(record && *record);
  EXPECT_EQ(**record, p.seq->Latest()->Note) << "one record, of the newest checkpoint, for both groups";
}

// A record that cannot be written refuses every group that waited for it, with the answer of an
// unwritable record; the entries stay in the log, and the next record covers them.
TEST(LogdPipeline, ARecordThatFailsRefusesEveryGroupWaitingForIt) {
  Pipeline p;
  const uint64_t size = p.seq->Latest()->TreeSize;
  const std::string one = Pipeline::Digest(1);
  p.store->Hold();
  auto first = p.SubmitLater(one);
  p.store->AwaitWriter();
  auto second = p.SubmitLater(Pipeline::Digest(2));
  p.AwaitCommitted(size + 2);
  p.store->Release(true);
  for (auto* f : {&first, &second}) {
    auto r = f->get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().httpStatus, 503);
    EXPECT_EQ(r.error().msg, "the log cannot confirm submissions right now: its checkpoint record cannot be written");
  }
  EXPECT_EQ(p.seq->Latest()->TreeSize, size);
  EXPECT_TRUE(p.seq->readiness().IsSet("writes"));

  p.store->Release(false);
  auto next = p.SubmitLater(Pipeline::Digest(3)).get();
  ASSERT_TRUE(next) << next.error().msg;
  EXPECT_EQ(next->Index, size + 2);
  EXPECT_EQ(next->Checkpoint.TreeSize, size + 3);
  EXPECT_FALSE(p.seq->readiness().IsSet("writes"));
  // A copy of an entry that was committed but refused is answered with it once it is covered.
  auto copy = p.SubmitLater(one).get();
  ASSERT_TRUE(copy) << copy.error().msg;
  EXPECT_EQ(copy->Index, size);
}

}  // namespace
}  // namespace velmo::server::testing
