// The sequencer: the one writer of the log. It numbers accepted submissions, keeps the tree's
// compact range, signs checkpoints with the log key, and commits each group of submissions
// together with a checkpoint that covers them before any of them is answered.
//
// Submissions are checked in the calling thread as far as they can be without the log's state
// (envelope, statement, signatures); then they queue for the committer thread, which takes every
// waiting submission as one group, checks each against the log as it stands (including the
// group's earlier members), appends those that pass, signs one checkpoint over the new tree,
// and commits the group in one durable transaction. The store's checkpoint record is then made
// durable too, and only then is the checkpoint published and each caller given its own answer.
//
// The record and the answers are the publisher thread's: while it syncs the record of one group,
// the committer already checks, appends and commits the next, so that the two syncs of a group
// (the store's commit, then the record) overlap with those of its neighbours instead of adding
// up. The publisher takes every committed group waiting for it at once and writes one record, of
// the newest checkpoint, for all of them. A record is never written before the commit of the
// checkpoint it holds, and no answer or published checkpoint goes before its record. A store
// shared with other servers has no record; its groups are published by the committer itself.
//
// The stored entries are checked against their leaf hashes: the newest at start (a mismatch
// refuses the start), and all of them by a background scan at start and then periodically. The
// scan also rebuilds from the entries what the side tables (keys, repository holders, statements,
// witness records) must hold and compares; between scans the entries that arrive are checked the
// same way. Damage found (a changed or missing entry, a side table that differs) makes the
// sequencer refuse every submission; reads are still served.
//
// Besides the store's own checkpoint record, the server keeps a state file of its own (see
// statefile.h) with the newest checkpoint it has signed or adopted. It is written at start before
// anything is served, then by a thread of its own after commit groups: off the path of the
// answers, so that its syncs do not slow submissions down, at most once per group and per 50 ms, and always
// with the newest checkpoint (older ones that it has not reached yet are skipped). It is at most
// one write behind the log; a clean stop writes the newest. A store that does not reach it is
// refused at start, and a shared store found smaller than it while serving stops submissions.
//
// Readiness (see readiness.h) says whether submissions can be accepted now: not while damage is
// known, while the last write to the store failed (a write is tried again every few seconds until
// one succeeds), while the store holds fewer entries than this server has seen, while the disk is
// below its floor or the state file cannot be written, or while stopping.
#pragma once

#include <array>
#include <atomic>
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
#include "server/log/derived.h"
#include "server/log/limits.h"
#include "server/log/readiness.h"
#include "server/log/rules.h"
#include "server/log/statefile.h"
#include "server/store/compact.h"
#include "server/store/store.h"
#include "tlog/tlog.h"

namespace velmo::server {

struct SequencerOptions {
  std::string noteName = "velmo.log";  // the name on the note's signature lines
  int64_t refreshSeconds = 300;        // re-sign an unchanged tree this often (0: never)
  size_t maxBatch = 512;               // submissions per commit group
  std::function<int64_t()> clock;      // seconds since 1970; the system clock when empty
  int64_t scanSeconds = 86400;         // check every stored entry in the background at start and
                                       // then this often (0: no background check)
  int64_t checkNewSeconds = 10;        // check the entries that arrived since the last check this
                                       // often, with the scan's thread (0: only full scans)
  int64_t retrySeconds = 2;            // after a failed write, try a write this often until one
                                       // succeeds, so that readiness comes back without traffic
  // Called by the committer with the number of entries of each group once it is durable.
  std::function<void(size_t entries)> onCommit;
  // Called by the publisher with each checkpoint it publishes, after its record is durable and
  // before its callers are answered; must return at once (the cosigners' pusher only wakes up).
  std::function<void(const tlog::Checkpoint&)> onPublish;
  // The server's state file (statefile.h); none when empty.
  std::string statePath;
  // Limits on submissions (limits.h): rates per client address and per root, and the disk floor.
  // Each is off unless set.
  LimitOptions limits;
};

// Entries checked against their leaf hashes at start, the newest first.
inline constexpr uint64_t kStartCheck = 1000;

// Damage found in the store behind the server's back.
struct StoreDamage {
  std::optional<uint64_t> index;  // the damaged entry, when one entry is to blame
  std::string what;               // what was found, for the log and the health answer
};

class Sequencer {
 public:
  // Checks the store against the key and rebuilds the compact range from the stored leaves.
  // Fails when the store was made with another log key, its entries do not match its latest
  // checkpoint, its tree is smaller than the store's checkpoint record or the state file, or does
  // not reach the root of either at its size (acknowledged entries lost, or a fork), the record or
  // the state file is damaged or of another log, or one of the newest kStartCheck entries does not
  // match its leaf hash. Writes the record and the state file when they are missing or older than
  // the store's latest checkpoint. Starts the committer thread, and the background check when
  // opts.scanSeconds > 0.
  static Result<std::unique_ptr<Sequencer>> Open(Store& store, keys::Key key, SequencerOptions opts);
  ~Sequencer();

  Store& store() { return store_; }
  int64_t Now() const;
  const logd::LogKey& LogKey() const { return logKey_; }
  const keys::PublicKey& PublicKey() const { return pub_; }

  // The latest checkpoint, if the log has one. From a shared store it is read from the store
  // (the last one seen when the store does not answer).
  std::optional<tlog::Checkpoint> Latest() const;
  // The newest checkpoint this server has signed or read, from memory: a shared store may hold a
  // newer one, never an older one.
  std::optional<tlog::Checkpoint> Seen() const;
  // The same as Latest, failing when a shared store does not answer.
  Result<std::optional<tlog::Checkpoint>> Newest() const;
  logd::CheckpointView ViewOf(const tlog::Checkpoint& cp) const;

  // Checks and, unless dryRun, appends one envelope. Gives the acceptance answer once the entry
  // and a checkpoint covering it are durable; api errors for refusals. client is the submitting
  // address as the server shows it, for the per-address limit (empty: not limited). A tag or
  // digest statement whose envelope the log already holds byte for byte is not logged again: the
  // answer is the existing entry's (its index, kind, slot, time, body and keys) with the newest
  // checkpoint.
  Result<logd::Accepted> Submit(std::string body, bool dryRun, std::string_view client = {});

  // Why submissions are refused at the moment for a reason of this server's own, for readiness:
  // the disk below its floor, or a shared store found smaller than what this server has seen (or
  // with other entries at that size: a fork). Nothing while neither holds. Damage is Damage().
  std::optional<std::string> Refusal() const;

  // Waits until the state file holds the newest checkpoint handed to it; fails with the reason
  // when it cannot be written. For tests and a clean stop.
  Status SyncState();

  // Appends a witness record, signed by the log key: the registry served digest for repo:tag at
  // observedAt (seconds since 1970). Its prev_digest is the digest of the tag's previous witness
  // record as the log stands when it is appended.
  Result<logd::Accepted> AppendWitness(const std::string& repo, const std::string& tag, const std::string& digest,
                                       int64_t observedAt);

  // The log's mac of a claim challenge: HMAC-SHA256 over input (statement::ChallengeMacInput)
  // under a key derived from the log key's seeds, so that every server of the log makes and
  // checks the same challenges, across restarts, and nobody else can. 64 lowercase hex digits.
  std::string ChallengeMac(std::string_view input) const;
  // Whether macHex (a client's text) is that mac; compared in constant time.
  bool ChallengeMacMatches(std::string_view input, std::string_view macHex) const;

  // What the log read at a registry for a claim's tag: the manifest's bytes and digest, and when.
  struct Served {
    std::string manifest, digest;
    int64_t at = 0;
  };
  using ClaimReader = std::function<Result<Served>(const std::string& repo, const std::string& tag)>;
  // Checks and appends a claim: the envelope and statement as Submit does, then the challenge
  // (this log's mac for the claim's repository and root, the claim's tag named from it, not
  // expired, not used by a logged claim), then reads the tag through read (whose failures are
  // the answer as they come) and checks that the registry serves the claimed artifact. Appends
  // the claim (entry N) and a witness record of what was read (entry N+1) in one commit; the
  // answer is entry N's. The per-address and per-root limits apply as for Submit.
  Result<logd::Accepted> SubmitClaim(std::string body, std::string_view client, const ClaimReader& read);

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
  // interval, or of the whole tree when committed entries are not yet covered by a published
  // checkpoint (their record could not be written); the committer calls this on its own, tests
  // may call it directly.
  Status Refresh();

  // Checks every entry up to the latest checkpoint against its leaf hash, and the leaf hashes
  // against the checkpoint's root, reading in small batches, each under a read view of its own.
  // Damage found is kept (see Damage) and logged once; from then on submissions are refused with
  // 503. Fails only when the store cannot be read. The background thread calls this; tests may
  // call it directly.
  Status Scan();
  // The damage found, if any. Once found it stays until the server is restarted.
  std::optional<StoreDamage> Damage() const;
  // Checks the entries added since the last check (or scan) up to the latest checkpoint the same
  // way as Scan, extending what the scan rebuilt. Does nothing before the first full scan. The
  // background thread calls this every checkNewSeconds; tests may call it directly.
  Status CheckNew();

  // Whether submissions can be accepted now; other parts may register further reasons.
  Readiness& readiness() { return readiness_; }
  const Readiness& readiness() const { return readiness_; }

  // A small write to the store (a fixed meta row of a few KiB, rewritten), to learn whether writes
  // succeed again after one failed. The committer calls it while the "writes" reason is set;
  // tests may call it directly.
  Status TryWrite();

  // Lets queued submissions finish, then stops the committer and the background check. Later
  // submissions are refused.
  void Stop();

 private:
  struct Pending {
    Candidate cand;
    std::promise<Result<logd::Accepted>> done;
    bool* copy = nullptr;  // set, before the answer, when the log already holds the statement
  };
  // A submission's answer, waiting for its checkpoint.
  struct Answered {
    Pending* p;
    logd::Accepted a;
  };
  // A committed group on its way to the publisher.
  struct Committed {
    std::deque<std::unique_ptr<Pending>> group;  // owns the callers' promises
    std::optional<tlog::Checkpoint> cp;          // the group's checkpoint; none for copies only
    uint64_t failures = 0;                       // writeFailures_ when the group was committed
    std::vector<Answered> accepted;              // new entries, covered by cp
    std::vector<Answered> logged;                // copies of logged envelopes
  };

  Sequencer(Store& store, keys::Key key, SequencerOptions opts);
  Status Admit(std::string_view client);
  // Hands cand to the committer and waits for its answer; *copy (when given) is set when the log
  // already held the statement.
  Result<logd::Accepted> Enqueue(Candidate cand, bool* copy = nullptr);
  // The answer for a tag or digest statement that the log already holds under a published
  // checkpoint, if it does.
  Result<std::optional<logd::Accepted>> AnsweredCopy(const Candidate& cand, View& view);
  // Gives a witness candidate its prev_digest, payload and signed envelope.
  Result<SideEffects> MakeWitness(Candidate& cand, View& view) const;
  bool ChallengeMacRaw(std::string_view input, std::array<uint8_t, 32>& out) const;
  // Appends the witness record that proves a claim just appended (its registry reading), at the
  // next index. The caller holds writeMu_ inside CommitGroup.
  Status AppendClaimWitness(const Candidate& claim, int64_t now, Txn& txn);
  Status Load();
  // Inside a write transaction on a shared store: takes the entries other servers appended into
  // the compact range and gives the store's newest checkpoint. The caller holds writeMu_.
  Result<std::optional<tlog::Checkpoint>> Resync(View& txn);
  Result<tlog::Checkpoint> Sign(uint64_t size, const tlog::Hash& root, int64_t time) const;
  void Run();
  // Appends and commits one group. The caller holds writeMu_; opened, when given, is the write
  // transaction the caller already began.
  void CommitGroup(std::deque<std::unique_ptr<Pending>> group,
                   std::optional<Result<std::unique_ptr<Txn>>> opened = std::nullopt);
  // Compares entries [start, start+count) with their stored leaf hashes, appending the leaves to
  // range when given; gives the first damage found.
  static Result<std::optional<StoreDamage>> CheckEntries(View& view, uint64_t start, uint64_t count,
                                                         CompactRange* range);
  void MarkDamaged(StoreDamage d);
  // A shared store went back below what this server has seen, or forked from it: submissions are
  // refused until a restart, which checks the store against the state file.
  void MarkBehind(std::string what);
  // Hands cp to the state file's writer (before it runs: writes it at once) unless the file
  // holds it already or it is on its way. The caller holds writeMu_, or is the publisher (which
  // every other caller drains first), so that checkpoints are handed over in order.
  Status KeepState(const tlog::Checkpoint& cp);
  void StateLoop();
  // Hands a committed group to the publisher (a shared store: publishes it at once). The caller
  // holds writeMu_.
  void Hand(Committed c);
  // Makes the newest checkpoint of the groups durable in the record and the state file, publishes
  // it and answers every caller of the groups, in order.
  void Publish(std::deque<Committed> groups);
  void PublishLoop();
  // Waits until the publisher has answered every group handed to it, so that the caller may write
  // the record itself. The caller holds writeMu_.
  void DrainPublisher();
  void ScanLoop();
  // Readiness after a write: a failure sets the "writes" reason, a success clears it.
  void WriteFailed(const Error& e);
  void WriteSucceeded() { readiness_.Clear("writes"); }
  // The same for the record of a group committed when failures was writeFailures_: a write that
  // failed after that commit (a later group's) keeps its reason.
  void RecordSucceeded(uint64_t failures);
  Status RefreshOnce();
  // Reads entries [from, to) under short views: bodies against leaves, no gaps, each entry's side
  // rows against derived (which the entries extend); leaves go to range when given. Gives the
  // first damage found; stops early, finding nothing, when the check is stopped.
  // The first difference in the side tables goes to tables, and the range is checked on.
  Result<std::optional<StoreDamage>> CheckRange(uint64_t from, uint64_t to, Derived& derived, CompactRange* range,
                                                std::optional<StoreDamage>& tables);
  // CheckRange from `from` up to cp's size, into derived and range, then range against cp's root.
  // The damage found: the entries' first, then the tree's, then the side tables' rows.
  Result<std::optional<StoreDamage>> CheckUpTo(const tlog::Checkpoint& cp, uint64_t from, Derived& derived,
                                               CompactRange& range);
  void RegisterProbes();

  Store& store_;
  keys::Key key_;
  keys::PublicKey pub_;
  SequencerOptions opts_;
  logd::LogKey logKey_;

  // Held by the one writer (the committer, Refresh, Load).
  std::mutex writeMu_;
  CompactRange range_;
  // The newest checkpoint committed by this server, published or on its way to the publisher.
  std::optional<tlog::Checkpoint> committed_;
  std::atomic<bool> broken_{false};  // the store failed in a way that needs a restart
  std::mutex failMu_;
  uint64_t writeFailures_ = 0;  // failed writes so far, under failMu_

  // The queue and the latest checkpoint, shared with request threads.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<Pending>> queue_;
  bool stopping_ = false;
  std::optional<tlog::Checkpoint> latest_;
  std::optional<StoreDamage> damage_;
  std::optional<std::string> behind_;
  std::thread committer_;

  // The background check; its own lock and signal, so that it never takes the committer's wake-up.
  std::mutex scanMu_;
  std::condition_variable scanCv_;
  std::atomic<bool> scanStop_{false};
  std::thread scanner_;
  // What the entries checked so far say the side tables hold; held by Scan and CheckNew.
  std::mutex checkMu_;
  std::optional<Derived> derived_;
  CompactRange checkedRange_;  // the leaves of the entries checked by the last scan or CheckNew

  Readiness readiness_;

  std::unique_ptr<StateFile> state_;
  // The state file's writer and what it has to do, under stateMu_.
  mutable std::mutex stateMu_;
  std::condition_variable stateCv_;
  std::string stateWant_;  // the newest note handed over
  std::string stateNote_;  // the note the file holds (read at start, or written since)
  std::optional<std::string> stateError_;  // why the last write failed
  bool stateStop_ = false;
  std::thread stateWriter_;

  // The publisher and the committed groups waiting for it, under pubMu_.
  std::mutex pubMu_;
  std::condition_variable pubCv_;
  std::deque<Committed> toPublish_;
  bool publishing_ = false;  // the publisher holds groups taken from toPublish_
  bool pubStop_ = false;
  std::thread publisher_;
  Limits limits_;
  // Signing keys seen registered, so that a statement is checked without a read of its key.
  KnownKeys known_;

  std::array<uint8_t, 32> claimKey_{};  // the challenges' mac key (see ChallengeMac); wiped at the end

  std::function<void(const std::string&, const std::string&)> tagHook_;
  mutable std::mutex regMu_;
  std::map<std::string, logd::Registry> registry_;  // by repo ":" tag
};

// The signed text of a checkpoint note for a tree (origin, size, root, time, empty line).
std::string NoteText(uint64_t size, const tlog::Hash& root, int64_t time);

}  // namespace velmo::server
