// The log server's store: entries, checkpoints and the side tables that lookups and the
// submission rules read. An abstract interface, so that another database can take SQLite's place.
//
// Readers take a View, a consistent snapshot of the store that any number of threads may hold at
// once. The one writer takes a Txn, a View that also sees its own uncommitted writes; nothing it
// writes is visible to others, or durable, before Commit succeeds. A Txn destroyed without a
// successful Commit is rolled back.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "tlog/tlog.h"

namespace velmo::server {

// A registered signing key and, when it is revoked, its revocation.
struct KeyRecord {
  std::string keyID, rootID;
  Bytes ed25519, mldsa65;          // the signing key's public keys
  Bytes rootEd25519, rootMLDSA65;  // the registering root's public keys
  uint64_t registerIndex = 0;
  std::optional<uint64_t> revokedIndex;
  uint64_t revokedSlot = 0;
  std::string reason;
};

// The latest statement of a tag chain.
struct TagHead {
  int64_t seq = 0;
  std::string hash;  // statement hash
};

// One logged tag or digest statement as the side table keeps it.
struct StatementRow {
  uint64_t index = 0;
  std::string kind, repo, tag;
  int64_t seq = 0;
  std::string digest, keyID, rootID, hash;
};

// One witness record: what the log saw the registry serve for a tag.
struct WitnessRow {
  uint64_t index = 0;
  std::string repo, tag, digest, prevDigest, observedAt;
};

// A repository and the root that holds it: the root of its first statement, at first_idx.
struct RepoRow {
  std::string repo, rootID;
  uint64_t firstIndex = 0;
};

// A proven claim of a repository: the claim entry at index, whose witness record (at index + 1)
// shows the registry serving the claimed artifact under the challenge's tag. The claim's root
// holds the repository from then on.
struct ClaimRow {
  uint64_t index = 0;
  std::string repo, rootID, challenge, artifact;
};

// What an append writes besides the entry itself.
struct SideEffects {
  std::optional<StatementRow> statement;  // tag and digest statements
  std::optional<KeyRecord> newKey;        // register
  std::string revokeKeyID;                // revoke: the key that is withdrawn
  std::string revokeReason;
  std::string claimRepo, claimRoot;       // the first statement for a repository claims it
  std::optional<WitnessRow> witness;      // witness records
  // A claim: its row, and the repository's holder replaced by the claim's root at its index.
  std::optional<ClaimRow> claim;
};

// A cosigner's cosignature of one checkpoint: the checkpoint (its note with what the store keeps
// of it), the cosigner's key id and the cosignature line, without its final line feed. One row
// per tree size and cosigner: a newer cosignature of that size replaces the older one.
struct CosignatureRow {
  tlog::Checkpoint checkpoint;
  std::string keyID;
  std::string line;
  int64_t kept = 0;  // when the row was written (milliseconds since 1970), to tell newer from older
};

// One entry as the store holds it; the views are valid only during the callback that gets it.
struct EntryRef {
  uint64_t index = 0;
  std::string_view kind, body;
  uint64_t slot = 0;
  int64_t time = 0;
};

class View {
 public:
  virtual ~View() = default;

  // Number of entries.
  virtual Result<uint64_t> Size() = 0;
  // Up to limit entries from start, in index order.
  virtual Result<std::vector<tlog::Entry>> Entries(uint64_t start, uint64_t limit) = 0;
  // The same entries handed one by one to fn without copying them (the page-serving path), until
  // fn gives false.
  virtual Status ScanEntries(uint64_t start, uint64_t limit, const std::function<bool(const EntryRef&)>& fn) = 0;
  // The leaf hashes of entries [start, start+limit), stopping before the first entry that is
  // missing: fewer than limit means the log ends there or has a gap.
  virtual Result<std::vector<tlog::Hash>> Leaves(uint64_t start, uint64_t limit) = 0;
  virtual Result<std::optional<tlog::Checkpoint>> LatestCheckpoint() = 0;

  virtual Result<std::optional<KeyRecord>> Key(std::string_view keyID) = 0;
  // The root id that holds a repository, if any statement for it was logged.
  virtual Result<std::optional<std::string>> Holder(std::string_view repo) = 0;
  virtual Result<std::optional<TagHead>> Head(std::string_view repo, std::string_view tag) = 0;

  // A tag's statements, highest seq first.
  virtual Result<std::vector<StatementRow>> TagStatements(std::string_view repo, std::string_view tag,
                                                          uint64_t limit) = 0;
  // Tag and digest statements naming a digest in a repository, latest first.
  virtual Result<std::vector<StatementRow>> DigestStatements(std::string_view repo, std::string_view digest,
                                                             uint64_t limit) = 0;
  // Every statement of a repository, latest first.
  virtual Result<std::vector<StatementRow>> RepoStatements(std::string_view repo, uint64_t limit) = 0;
  // The statements signed by a key, latest first.
  virtual Result<std::vector<StatementRow>> KeyStatements(std::string_view keyID, uint64_t limit) = 0;
  // The latest statement of each tag of a repository, by tag name.
  virtual Result<std::vector<StatementRow>> Tags(std::string_view repo, uint64_t limit) = 0;
  // A tag's witness records, latest first.
  virtual Result<std::vector<WitnessRow>> Witnesses(std::string_view repo, std::string_view tag, uint64_t limit) = 0;
  // One entry, if it exists.
  virtual Result<std::optional<tlog::Entry>> EntryAt(uint64_t index) = 0;
  // The claim that used a challenge, if any.
  virtual Result<std::optional<ClaimRow>> ClaimOf(std::string_view challenge) {
    (void)challenge;
    return Err("store: claims are not kept");
  }
  // The newest (highest index) claim of a repository, if any.
  virtual Result<std::optional<ClaimRow>> NewestClaim(std::string_view repo) {
    (void)repo;
    return Err("store: claims are not kept");
  }

  // The store's named settings (such as the id of the log key it was made with).
  virtual Result<std::optional<std::string>> Meta(std::string_view name) = 0;

  // The side tables as they are stored, for the check that rebuilds them from the entries.
  // The statement and witness rows of entries [start, end), in index order.
  virtual Result<std::vector<StatementRow>> StatementsIn(uint64_t start, uint64_t end) {
    (void)start, (void)end;
    return Err("store: the side tables cannot be listed");
  }
  virtual Result<std::vector<WitnessRow>> WitnessesIn(uint64_t start, uint64_t end) {
    (void)start, (void)end;
    return Err("store: the side tables cannot be listed");
  }
  // The claim rows of entries [start, end), in index order.
  virtual Result<std::vector<ClaimRow>> ClaimsIn(uint64_t start, uint64_t end) {
    (void)start, (void)end;
    return Err("store: the side tables cannot be listed");
  }
  // Every key and every repository holder, handed to fn one by one until it gives false.
  virtual Status ScanKeys(const std::function<bool(const KeyRecord&)>& fn) {
    (void)fn;
    return Err("store: the side tables cannot be listed");
  }
  virtual Status ScanRepos(const std::function<bool(const RepoRow&)>& fn) {
    (void)fn;
    return Err("store: the side tables cannot be listed");
  }

  // The cosignatures kept for one tree size, or, without one, for the largest size that has any;
  // oldest kept first.
  virtual Result<std::vector<CosignatureRow>> Cosignatures(std::optional<uint64_t> treeSize) {
    (void)treeSize;
    return Err("store: cosignatures are not kept");
  }
};

// What a write transaction is about to look up for a group of submissions, so that a store on a
// database can read it all in one round trip.
struct GroupReads {
  std::vector<std::string> keys, repos;                    // Key(id), Holder(repo)
  std::vector<std::pair<std::string, std::string>> heads;  // Head(repo, tag)
};

class Txn : public View {
 public:
  // Reads ahead the lookups that reads names; later lookups of those come from what was read.
  // A store without a round trip to save does nothing.
  virtual Status Prefetch(const GroupReads& reads) {
    (void)reads;
    return {};
  }
  // Appends one entry with its leaf hash and side effects. The entry's index must equal Size().
  virtual Status Append(const tlog::Entry& entry, const tlog::Hash& leaf, const SideEffects& side) = 0;
  virtual Status AddCheckpoint(const tlog::Checkpoint& cp) = 0;
  // Removes older checkpoints of the same tree size than the first and the newest (so periodic
  // re-signing of an unchanged tree does not grow the table without bound).
  virtual Status PruneCheckpoints(uint64_t treeSize) = 0;
  virtual Status SetMeta(std::string_view name, std::string_view value) = 0;
  // Makes every write durable; after a failure nothing of the transaction remains.
  virtual Status Commit() = 0;
};

class Store {
 public:
  virtual ~Store() = default;
  // A consistent read snapshot; thread-safe.
  virtual Result<std::unique_ptr<View>> Read() = 0;
  // The write transaction. Only one may be open at a time; the caller serialises writers.
  virtual Result<std::unique_ptr<Txn>> Write() = 0;
  // The same, for a writer that knows the first `seen` entries: a store shared with other servers
  // may read the leaf hashes past them and the newest checkpoint along with taking the lock.
  virtual Result<std::unique_ptr<Txn>> WriteAfter(uint64_t seen) {
    (void)seen;
    return Write();
  }
  // Bytes the store takes, when it can tell: nothing when unknown or the database does not answer.
  // Called from any thread.
  virtual std::optional<uint64_t> Bytes() { return std::nullopt; }

  // Whether other servers may write to the same store: then the writer re-reads the tree's state
  // inside each write transaction, and the newest checkpoint is read from the store, not memory.
  virtual bool Shared() const { return false; }

  // The checkpoint record: the note of the newest signed checkpoint the writer has answered with,
  // kept outside the database, so that a database that lost committed transactions (a damaged or
  // deleted journal, an old copy put back) is found at start instead of serving a shorter log.
  // The writer calls KeepRecord after each commit that adds a checkpoint and before anyone is told
  // of it; when it succeeds the record is durable. A store without such a record (the default)
  // keeps nothing and reads nothing.
  virtual Status KeepRecord(std::string_view note) {
    (void)note;
    return {};
  }
  // The record's text, or nothing when there is none; fails when it cannot be read.
  virtual Result<std::optional<std::string>> ReadRecord() { return std::optional<std::string>(); }
  // Where the record is kept, for messages; empty without a record.
  virtual std::string RecordName() const { return {}; }

  // Keeps a cosignature durably, replacing the one of the same tree size and cosigner. Called
  // from any thread, beside the writer's transactions (on a connection of its own).
  virtual Status KeepCosignature(const CosignatureRow& row) {
    (void)row;
    return Err("store: cosignatures are not kept");
  }
};

}  // namespace velmo::server
