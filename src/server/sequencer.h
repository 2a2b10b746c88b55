// The sequencer: the one writer of the log. It numbers accepted submissions, keeps the tree's
// compact range, signs checkpoints with the log key, and commits each group of submissions
// together with a checkpoint that covers them before any of them is answered.
//
// Submissions are checked in the calling thread as far as they can be without the log's state
// (envelope, statement, signatures); then they queue for the committer thread, which takes every
// waiting submission as one group, checks each against the log as it stands (including the
// group's earlier members), appends those that pass, signs one checkpoint over the new tree,
// and commits the group in one durable transaction. Each caller then gets its own answer.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "keys/keys.h"
#include "logd/logd.h"
#include "server/compact.h"
#include "server/rules.h"
#include "server/store.h"
#include "tlog/tlog.h"

namespace velmo::server {

struct SequencerOptions {
  std::string noteName = "velmo.log";  // the name on the note's signature lines
  int64_t refreshSeconds = 300;        // re-sign an unchanged tree this often (0: never)
  size_t maxBatch = 512;               // submissions per commit group
  std::function<int64_t()> clock;      // seconds since 1970; the system clock when empty
};

class Sequencer {
 public:
  // Checks the store against the key and rebuilds the compact range from the stored leaves.
  // Fails when the store was made with another log key, or its entries do not match its latest
  // checkpoint. Starts the committer thread.
  static Result<std::unique_ptr<Sequencer>> Open(Store& store, keys::Key key, SequencerOptions opts);
  ~Sequencer();

  Store& store() { return store_; }
  int64_t Now() const;
  const logd::LogKey& LogKey() const { return logKey_; }
  const keys::PublicKey& PublicKey() const { return pub_; }

  // The latest checkpoint, if the log has one.
  std::optional<tlog::Checkpoint> Latest() const;
  logd::CheckpointView ViewOf(const tlog::Checkpoint& cp) const;

  // Checks and, unless dryRun, appends one envelope. Gives the acceptance answer once the entry
  // and a checkpoint covering it are durable; api errors for refusals.
  Result<logd::Accepted> Submit(std::string body, bool dryRun);

  // Appends a witness record, signed by the log key: the registry served digest for repo:tag at
  // observedAt (seconds since 1970). Its prev_digest is the digest of the tag's previous witness
  // record as the log stands when it is appended.
  Result<logd::Accepted> AppendWitness(const std::string& repo, const std::string& tag, const std::string& digest,
                                       int64_t observedAt);

  // Called in the submitting thread after each accepted tag statement (not after trial runs),
  // before the submission is answered. Set before serving.
  void SetTagHook(std::function<void(const std::string& repo, const std::string& tag)> hook) {
    tagHook_ = std::move(hook);
  }
  bool Witnessing() const { return static_cast<bool>(tagHook_); }

  // What the registry showed the last time the log read it for a tag, for lookups.
  void NoteRegistry(const std::string& repo, const std::string& tag, logd::Registry seen);
  std::optional<logd::Registry> RegistryOf(const std::string& repo, const std::string& tag) const;

  // Signs a fresh checkpoint of the unchanged tree when the latest is older than the refresh
  // interval (the committer calls this on its own; tests may call it directly).
  Status Refresh();

  // Lets queued submissions finish, then stops the committer. Later submissions are refused.
  void Stop();

 private:
  struct Pending {
    Candidate cand;
    std::promise<Result<logd::Accepted>> done;
  };

  Sequencer(Store& store, keys::Key key, SequencerOptions opts);
  Result<logd::Accepted> Enqueue(Candidate cand);
  // Gives a witness candidate its prev_digest, payload and signed envelope.
  Result<SideEffects> MakeWitness(Candidate& cand, View& view) const;
  Status Load();
  Result<tlog::Checkpoint> Sign(uint64_t size, const tlog::Hash& root, int64_t time) const;
  void Run();
  void CommitGroup(std::deque<std::unique_ptr<Pending>> group);

  Store& store_;
  keys::Key key_;
  keys::PublicKey pub_;
  SequencerOptions opts_;
  logd::LogKey logKey_;

  // Held by the one writer (the committer, Refresh, Load).
  std::mutex writeMu_;
  CompactRange range_;
  bool broken_ = false;  // the store failed in a way that needs a restart

  // The queue and the latest checkpoint, shared with request threads.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<Pending>> queue_;
  bool stopping_ = false;
  std::optional<tlog::Checkpoint> latest_;
  std::thread committer_;

  std::function<void(const std::string&, const std::string&)> tagHook_;
  mutable std::mutex regMu_;
  std::map<std::string, logd::Registry> registry_;  // by repo ":" tag
};

// The signed text of a checkpoint note for a tree (origin, size, root, time, empty line).
std::string NoteText(uint64_t size, const tlog::Hash& root, int64_t time);

}  // namespace velmo::server
