// Snapshots of the log (live or from a bundle file), the pinned log key, and the check of a
// snapshot against its signed checkpoint.
#pragma once

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "cli/cli.h"
#include "cli/home.h"
#include "keys/keys.h"
#include "logd/logd.h"
#include "mirror/mirror.h"
#include "tlog/tlog.h"
#include "verify/verify.h"

namespace velmo::cli {

class ApiClient;

inline constexpr std::string_view kBundleFormat = "velmo.bundle/v1";

// A whole log at one checkpoint; written to a file it is a bundle.
struct Snapshot {
  std::string Format;  // "velmo.bundle/v1"
  std::string Ref;     // omitted when empty
  std::string Server;  // the log's base address
  logd::LogKey LogKey;
  logd::CheckpointView Checkpoint;
  std::vector<logd::EntryView> Entries;
};

// One line of compact JSON and a line feed: format, ref (when set), server, log_key, checkpoint,
// entries, with entry bodies as base64.
std::string SnapshotJson(const Snapshot& s);
// The same, written piece by piece (no second copy of the whole log); the stream's failure.
Status WriteSnapshot(std::ostream& out, const Snapshot& s);
// Reads a snapshot leniently (unknown members ignored, names matched without regard to case);
// gives the decoder's message on failure. Entry bodies are decoded one entry at a time, so the
// whole log is never held twice. Text laid out as WriteSnapshot writes it is read by a faster
// scanner that gives the same results; anything else goes to ReadSnapshotPlain.
Result<Snapshot> ReadSnapshot(std::string_view text);
// The same reading without the faster scanner: what ReadSnapshot must agree with.
Result<Snapshot> ReadSnapshotPlain(std::string_view text);

inline constexpr size_t kReadChunk = 256 << 10;
// Reads a bundle file as ReadSnapshot reads its text, but piece by piece (chunk bytes per read):
// a bundle laid out as written is never held whole in memory. The outer failure is the file's
// (readFile's message); the inner result is ReadSnapshot's for the file's text.
Result<Result<Snapshot>> ReadSnapshotFile(const std::string& path, size_t chunk = kReadChunk);

// Receives a bundle's entries one by one as they are read. start comes first, with the members
// before the entries; it may come again, should the reading start over, and then everything
// handed over before is to be forgotten.
class EntrySink {
 public:
  virtual ~EntrySink() = default;
  virtual void start(const Snapshot& head) = 0;
  virtual void entry(logd::EntryView& e) = 0;
};
// Reads a bundle file as ReadSnapshotFile does, handing the entries to sink instead of keeping
// them: a bundle laid out as written is never held in memory. The snapshot it gives has no
// entries. (A file of another layout is read whole first.)
Result<Result<Snapshot>> ReadSnapshotFile(const std::string& path, EntrySink& sink, size_t chunk = kReadChunk);

// Entry bodies, most of a log's bytes, are allocated one by one as they are decoded, and on some
// systems the first touch of each fresh 4 KiB page of heap costs more than decoding into it.
// While a HeapReserve lives, glibc's heap has been grown once to about `bytes` (when that is
// 64 MiB or more) and marked for huge pages where the kernel allows, so that the bodies fill it in
// order; the allocator's settings return to their defaults when it ends. Elsewhere it does
// nothing.
class HeapReserve {
 public:
  explicit HeapReserve(size_t bytes);
  ~HeapReserve();
  HeapReserve(const HeapReserve&) = delete;
  HeapReserve& operator=(const HeapReserve&) = delete;

 private:
  bool active_ = false;
};

// Reads the log's page of entries, {"entries":[...]}, as logd::FromJson reads the parsed text:
// the same entries or the same message. The layout the log writes is read by the bundle
// reader's scanner, without a parse tree.
Status ReadEntryPage(std::string_view text, std::vector<logd::EntryView>& page);

// The public key of a log key record: "ed25519 public key", the ML-DSA-65 parser's message,
// "key id mismatch", or a base64 decoding failure.
Result<keys::PublicKey> pubOf(const logd::LogKey& k);

// Pins the log key on first contact (saving the state file and printing the pin line) or
// checks it against the pin (status 1 when either public key changed); gives the key to trust.
Result<keys::PublicKey> pinned(Cli& c, State& st, const std::string& base, const logd::LogKey& k);
// The same, with the pin line written to notes.
Result<keys::PublicKey> pinned(State& st, const std::string& base, const logd::LogKey& k, std::ostream& notes);

// The log key, the checkpoint and every entry of its tree, live from the log. The checkpoint's
// note is checked under pub before any entry is asked for, so that only the holder of the log
// key can make this download anything, and never more than the signed size. A checkpoint that
// fails the check gives a snapshot without entries: rebuild then refuses it with its usual
// message.
Result<Snapshot> snapshot(ApiClient& api, const keys::PublicKey& pub);

// A live snapshot (empty bundlePath; pins or checks the log key) or one read from a bundle file,
// with the public key to check it under.
Result<std::pair<Snapshot, keys::PublicKey>> loadSnapshot(Cli& c, const std::string& bundlePath, State& st);
// The same, with the pin and bundle-key lines written to notes instead of the output stream
// (the bundle command's output stream carries the bundle itself).
Result<std::pair<Snapshot, keys::PublicKey>> loadSnapshot(Cli& c, const std::string& bundlePath, State& st,
                                                          std::ostream& notes);

using Replayed = std::pair<tlog::Log, tlog::Checkpoint>;

// Brings this computer's copy of the log (one per log key, under the home's "mirror" folder) up
// to the log's newest checkpoint and gives the whole checked log. The checkpoint's note is
// checked under pub before anything else is downloaded; only entries past the copy's size are
// fetched; the copy and its new checkpoint are replayed together and stored in one transaction
// only when they match. s receives the log key, the checkpoint record, the server and the format.
//
// The outer result fails as the log's answers fail (no answer, an api error such as "empty", too
// few entries); the inner one carries a failed check, with rebuild's messages, or, when the log's
// history no longer extends the copy (a smaller tree, or a root the stored entries cannot reach),
// "the log's history no longer extends what this computer checked: ..." naming both sizes and
// roots and the file that keeps the log's conflicting checkpoint. A damaged copy is moved aside,
// one line on notes says so, and the log is read again from its start. A first sync goes
// through the copy's staging area (mirror::Mirror::Stage) and resumes what an interrupted one
// kept there; staged entries that cannot reach the signed root are thrown away, with one line on
// notes, and the log is read again from its start in the same run.
// known: the log key record this run already fetched (and pinned), so it is not asked for again.
// The same sync, leaving the copy open (and locked) instead of reading the whole log out of it:
// the engine reads only what it needs from it. A copy that fails its own checks on opening is
// moved aside as above; one found damaged later is the caller's to set aside (setAside).
struct Synced {
  mirror::Mirror copy;
  tlog::Checkpoint cp;
};
Result<Result<Synced>> syncCopy(ApiClient& api, const keys::PublicKey& pub, Snapshot& s, std::ostream& notes,
                                const logd::LogKey* known = nullptr);
// Runs fn on the copy after a sync. A copy that fn finds damaged is set aside (one line on
// notes) and the sync runs once more from an empty copy. The outer result fails as syncCopy's
// does, or with fn's other failures; the inner one carries syncCopy's failed check.
template <class Fn>
auto onCopy(ApiClient& api, const keys::PublicKey& pub, Snapshot& s, std::ostream& notes, const logd::LogKey* known,
            Fn fn) -> Result<Result<typename std::invoke_result_t<Fn, Synced&>::value_type>>;

// The copy's figures for display (mirror::Peek), given only when the copy passes its own check:
// its checkpoint's note verifies under pub, its stored tree reaches that checkpoint's root and its
// lookup rows match their digests. A copy that fails says why; it is not set aside here.
Result<std::optional<mirror::Summary>> peekChecked(const std::string& dir, const keys::PublicKey& pub,
                                                  const mirror::LockWait& waiting = {});

// Moves a damaged copy's folder aside, with the line "..  mirror     <why>; moved to <path>, read
// again from the log" on notes.
Status setAside(const std::string& dir, const std::string& why, std::ostream& notes);

Result<Result<Replayed>> syncLive(ApiClient& api, const keys::PublicKey& pub, Snapshot& s, std::ostream& notes,
                                  const logd::LogKey* known = nullptr);

// A checked log for a command: live through the copy (the log key pinned or checked first) or
// from a bundle file. snap holds everything but the entries, which are in the replay.
struct CheckedLog {
  Snapshot snap;
  keys::PublicKey pub;
  Result<Replayed> replay;  // a failed check: its message
};
Result<CheckedLog> loadChecked(Cli& c, const std::string& bundlePath, State& st, std::ostream& notes);

// The checked part of the log that a verification of repo (and tag) reads, with the checkpoint
// it is checked against: live, the entries the copy finds for them after a sync (a copy found
// damaged on the way is set aside and read again); from a bundle file, the whole log.
struct CheckedPart {
  Snapshot snap;
  keys::PublicKey pub;
  struct Part {
    std::unique_ptr<verify::Source> source;
    tlog::Checkpoint cp;
  };
  Result<Part> part;  // a failed check: its message
};
Result<CheckedPart> loadPart(Cli& c, const std::string& bundlePath, State& st, std::ostream& notes,
                             std::string_view repo, std::string_view tag);

// The entry at index of the log's newest checkpoint and its proof under it, read from the copy
// after a sync (and checked against the copy's tree); nothing when index lies beyond the
// checkpoint. Outer and inner results as syncCopy's.
struct LoggedEntry {
  tlog::Entry entry;
  tlog::Proof proof;
  tlog::Checkpoint cp;
};
Result<Result<std::optional<LoggedEntry>>> readEntry(ApiClient& api, const keys::PublicKey& pub, Snapshot& s,
                                                    std::ostream& notes, uint64_t index);

// Pins or checks the log key (the pin line on notes), syncs the copy and writes the log as a
// bundle to out straight from it, ref naming the image, in the layout WriteSnapshot writes. The
// inner status is a failed check (syncCopy's, or a copy found changed on the way).
Result<Status> bundleLive(Cli& c, State& st, std::ostream& notes, const std::string& ref, std::ostream& out);

// The checkpoint record in tlog form: "checkpoint root", "checkpoint note hash".
Result<tlog::Checkpoint> cpOf(const logd::CheckpointView& v);

// Checks the snapshot under the log's public key: the note's signatures, the note against the
// checkpoint's fields, and a replay of every entry against the checkpoint.
Result<std::pair<tlog::Log, tlog::Checkpoint>> rebuild(const Snapshot& s, const keys::PublicKey& pub);
// The same, moving the entries into the log instead of copying them; s keeps its other members
// and is left without entries.
Result<std::pair<tlog::Log, tlog::Checkpoint>> rebuild(Snapshot&& s, const keys::PublicKey& pub);

template <class Fn>
auto onCopy(ApiClient& api, const keys::PublicKey& pub, Snapshot& s, std::ostream& notes, const logd::LogKey* known,
            Fn fn) -> Result<Result<typename std::invoke_result_t<Fn, Synced&>::value_type>> {
  using T = typename std::invoke_result_t<Fn, Synced&>::value_type;
  for (int attempt = 0;; ++attempt) {
    std::string why, dir;
    {
      VASSIGN(Result<Synced> synced, syncCopy(api, pub, s, notes, known));
      if (!synced) return Result<T>(Fail(std::move(synced).error()));
      auto got = fn(*synced);
      if (got) return Result<T>(std::move(*got));
      if (got.error().apiCode != mirror::kDamaged) return Fail(std::move(got).error());
      why = got.error().msg;
      dir = synced->copy.Dir();
    }  // the copy is closed and unlocked here
    if (attempt > 0) return Err(why);
    VTRY(setAside(dir, why, notes));
  }
}

}  // namespace velmo::cli
