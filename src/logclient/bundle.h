// The bundle file: a whole log at one checkpoint as one line of JSON. Writing it whole or piece
// by piece, reading it whole, and reading it as a stream of entries that is never held whole.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "logclient/cosigned.h"
#include "logclient/reached.h"
#include "logd/logd.h"

namespace velmo::logclient {

inline constexpr std::string_view kBundleFormat = "velmo.bundle/v1";

// A whole log at one checkpoint; written to a file it is a bundle.
struct Snapshot {
  std::string Format;  // "velmo.bundle/v1"
  std::string Ref;     // omitted when empty
  std::string Server;  // the log's base address
  logd::LogKey LogKey;
  logd::CheckpointView Checkpoint;
  std::vector<logd::EntryView> Entries;
  // The newest cosigned checkpoint within the bundle's tree, with its cosigners' key records and
  // cosignatures ("cosigned"; omitted when there is none). A member that cannot be read leaves
  // this empty and says why in CosignedFault: it is checked only under a rule that lists
  // cosigners, and a bundle stays readable without it.
  std::optional<CosignaturesView> Cosigned;
  std::string CosignedFault;
};

// One line of compact JSON and a line feed: format, ref (when set), server, log_key, checkpoint,
// cosigned (when set), entries, with entry bodies as base64.
std::string SnapshotJson(const Snapshot& s);
// The same, written piece by piece (no second copy of the whole log); the stream's failure.
Status WriteSnapshot(std::ostream& out, const Snapshot& s);
// The pieces WriteSnapshot writes, for writers that take the entries from elsewhere: everything
// before the first entry, one entry (without the comma that separates it from the one before),
// and what follows the last one.
std::string BundleHead(const Snapshot& s);
void AppendBundleEntry(std::string& out, const logd::EntryView& e);
inline constexpr std::string_view kBundleTail = "]}\n";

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
// (readFile's message); the verdict is ReadSnapshot's for the file's text.
Reached<Snapshot> ReadSnapshotFile(const std::string& path, size_t chunk = kReadChunk);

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
Reached<Snapshot> ReadSnapshotFile(const std::string& path, EntrySink& sink, size_t chunk = kReadChunk);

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

}  // namespace velmo::logclient
