// The cosigner's memory: for each log it watches, the newest checkpoint it has checked, and the
// evidence of every conflict it was shown. A SQLite file (0600, in a 0700 folder), written
// durably (a synchronous commit) before any cosignature is made, so that no answer ever depends
// on a record that a crash could lose.
//
// The rule it keeps: for one log it never cosigns two different roots for one size. Sizes held
// only grow; a checkpoint of the size held is cosigned again only when its root is the one held;
// a checkpoint larger than the one held is cosigned only with a consistency proof from it. A
// second root for a held size is refused and kept (both notes) as evidence.
//
// Safe from several threads. Adds from several threads share commits: each add reads, checks and
// writes inside the open transaction under the lock, and the last add that has written commits
// for all of them (one sync for the group); no add is cosigned before the commit that holds its
// record returns. Several processes may share the file: each transaction is IMMEDIATE, so what is
// held cannot change between its reading and its writing.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "cosign/cosignature.h"
#include "keys/keys.h"
#include "tlog/tlog.h"

struct sqlite3;

namespace velmo::cosign {

// Codes of AddCheckpoint's refusals, in the error's apiCode member; a caller answers by them.
inline constexpr std::string_view kUnknownLog = "unknown_log";
inline constexpr std::string_view kBadSignature = "bad_signature";
inline constexpr std::string_view kSmallerSize = "smaller_size";  // apiIndex: the size held
inline constexpr std::string_view kConflict = "conflict";
inline constexpr std::string_view kOldSize = "old_size";  // apiIndex: the size held
inline constexpr std::string_view kBadProof = "bad_proof";

// The newest checkpoint checked for one log. Size 0 and an empty note: nothing checked yet.
struct Held {
  std::string LogKeyID;
  uint64_t Size = 0;
  tlog::Hash Root{};
  std::string Note;
  int64_t Updated = 0;  // unix seconds of the last change
};

// Two signed notes of one log with the same size and different roots.
struct Conflict {
  std::string LogKeyID;
  uint64_t Size = 0;
  std::string HeldNote, OtherNote;
  int64_t Seen = 0;  // unix seconds
};

struct CosignerOptions {
  // Unix seconds, for the cosignature's time and the records; the system clock when empty.
  std::function<int64_t()> clock;
  // Called after a new checkpoint is committed and before it is cosigned (tests stop here).
  std::function<void()> afterRecord;
  // At most this many conflicts are kept per log: the first ones are the evidence.
  size_t maxConflictsPerLog = 100;
};

class Cosigner {
 public:
  // Opens (or makes) the store at path with key, the cosigner's hybrid key of role "signing".
  // The folder is made 0700 when missing; the file is 0600.
  static Result<std::unique_ptr<Cosigner>> Open(const std::string& path, keys::Key key, CosignerOptions opts = {});
  ~Cosigner();
  Cosigner(const Cosigner&) = delete;
  Cosigner& operator=(const Cosigner&) = delete;

  // Watches the log whose key this is (role "signing"): a log seen before has its held note
  // checked again under the key ("the record of log %s is damaged: ..."); a new one starts at
  // size 0.
  Status Watch(const keys::PublicKey& logKey);
  // The public key of a log watched before (kept by Watch), so that a log that cannot be
  // reached at start is watched all the same; nothing when it was never watched. The key is
  // checked against logKeyID, which names its two public keys.
  Result<std::optional<keys::PublicKey>> KnownKey(std::string_view logKeyID);
  // Writes and commits a row of its own, so that a health check learns whether the store can
  // still be written durably.
  Status Probe();

  // A log's new checkpoint: checks it and, when it extends what is held, records it durably and
  // cosigns it. In order, refusals (with their codes):
  //   unknown_log    "unknown log %s"
  //   bad_signature  "checkpoint: <the note's problem>"
  //   smaller_size   "checkpoint size %d is smaller than the size %d held" (apiIndex: the size held)
  //   conflict       "checkpoint size %d has root %s; the root held for that size is %s" (both
  //                  notes kept)
  //   old_size       "old size %d is not the size held, %d" (apiIndex: the size held)
  //   bad_proof      "<VerifyConsistency's message>"
  // A checkpoint equal to the one held is cosigned again (with an empty proof from its own size),
  // so a caller that lost an answer may ask again. Store failures come back without a code.
  Result<Cosignature> AddCheckpoint(std::string_view logKeyID, uint64_t oldSize, std::span<const tlog::Hash> proof,
                                    std::string_view note);

  // What is held for each log watched, in key id order.
  Result<std::vector<Held>> Logs();
  // Every conflict kept, oldest first.
  Result<std::vector<Conflict>> Conflicts();

  const keys::Key& Key() const { return key_; }
  // The cosigner's public key record (ParseKeyRecord reads it).
  std::string KeyRecord(std::string_view name) const;

 private:
  class Db;
  struct Log {
    keys::PublicKey key;
    Held held;           // as last read and checked, or as written in the open transaction
    uint64_t batch = 0;  // the transaction that wrote held (0: read from a committed file)
  };
  Cosigner(keys::Key key, CosignerOptions opts);
  int64_t Now() const;
  // Reads the held row of a log and checks it against its note when it differs from what was
  // checked last. Called with mu_ held.
  Result<Held> ReadHeld(Log& log);
  // Waits until nobody commits and no transaction is open (for readers outside the adds).
  void Quiet(std::unique_lock<std::mutex>& lock);
  // Opens the shared transaction unless it is open; gives its number.
  Result<uint64_t> Join();
  // Commits the open transaction for everyone in it, with mu_ released during the sync.
  void CommitGroup(std::unique_lock<std::mutex>& lock);
  // Waits until transaction b is committed or has failed; its failure when it failed.
  Status AwaitCommit(std::unique_lock<std::mutex>& lock, uint64_t b);

  keys::Key key_;
  CosignerOptions opts_;
  std::unique_ptr<Db> db_;
  std::mutex mu_;  // the connection (except during a commit), logs_ and the group state below
  std::condition_variable cv_;
  std::map<std::string, Log, std::less<>> logs_;
  bool open_ = false;        // a transaction is open
  bool committing_ = false;  // it is being committed, with mu_ released
  uint64_t batch_ = 0;       // the number of the newest transaction opened
  uint64_t committed_ = 0;   // every transaction up to this number is done
  size_t waiting_ = 0;       // adds that will still read and write in the open transaction
  std::map<uint64_t, Error> failures_;  // transactions whose commit failed (the newest few)
};

}  // namespace velmo::cosign
