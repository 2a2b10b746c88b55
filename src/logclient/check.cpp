/*
 * Turns a snapshot's plain records into a tlog::Log that agrees with a checkpoint signed by the
 * log. The checkpoint's hex fields are decoded first, then its note is verified and compared with
 * them, and only then are the entries replayed. Both rebuild forms take this path and differ only
 * in whether the entries are copied or moved.
 */
#include "logclient/check.h"

#include <algorithm>
#include <utility>

#include "crypto/sha256.h"

namespace velmo::logclient {
namespace {

// Bad hex and a wrong length give the same error, whose whole text is what.
Result<tlog::Hash> hash32(std::string_view hex, const char* what) {
  auto b = tlog::decodeHex(hex);
  tlog::Hash h{};
  if (!b || b->size() != h.size()) return Err(what);
  std::copy(b->begin(), b->end(), h.begin());
  return h;
}

Result<std::pair<tlog::Log, tlog::Checkpoint>> replay(std::vector<tlog::Entry> entries, const tlog::Checkpoint& cp) {
  auto log = tlog::Restore(std::move(entries), {cp});
  if (!log) {
    Error inner = std::move(log).error();
    return Fail(Wrap("the entries do not match the signed checkpoint: " + inner.msg, inner));
  }
  return std::pair<tlog::Log, tlog::Checkpoint>{std::move(*log), cp};
}

}  // namespace

Result<tlog::Checkpoint> checkedCheckpoint(const Snapshot& s, const keys::PublicKey& pub) {
  VASSIGN(tlog::Checkpoint cp, cpOf(s.Checkpoint));
  auto head = tlog::VerifyNote(cp.Note, pub);
  if (!head) return Err("checkpoint signature does not verify under the pinned log key");
  // The record's own size and root carry no signature; equality with the verified note is what
  // ties them to the log key.
  if (head->size != cp.TreeSize || head->root != cp.Root) return Err("checkpoint fields do not match its signed note");
  return cp;
}

Result<tlog::Checkpoint> cpOf(const logd::CheckpointView& v) {
  tlog::Checkpoint cp;
  cp.TreeSize = v.TreeSize;
  VASSIGN(cp.Root, hash32(v.Root, "checkpoint root"));
  cp.Note = v.Note;
  VASSIGN(cp.NoteHash, hash32(v.NoteHash, "checkpoint note hash"));
  cp.Time = v.Unix;
  cp.Slot = v.Slot;
  return cp;
}

Result<std::pair<tlog::Log, tlog::Checkpoint>> rebuild(const Snapshot& s, const keys::PublicKey& pub) {
  VASSIGN(tlog::Checkpoint cp, checkedCheckpoint(s, pub));
  std::vector<tlog::Entry> entries;
  entries.reserve(s.Entries.size());
  for (const logd::EntryView& e : s.Entries) entries.push_back(tlog::Entry{e.Index, e.Kind, e.Body, e.Slot, e.Time});
  return replay(std::move(entries), cp);
}

// A snapshot whose checkpoint fails keeps its entries, since moving starts after that check; once
// replay runs they are gone, even if it fails.
Result<std::pair<tlog::Log, tlog::Checkpoint>> rebuild(Snapshot&& s, const keys::PublicKey& pub) {
  VASSIGN(tlog::Checkpoint cp, checkedCheckpoint(s, pub));
  std::vector<tlog::Entry> entries;
  entries.reserve(s.Entries.size());
  for (logd::EntryView& e : s.Entries)
    entries.push_back(tlog::Entry{e.Index, std::move(e.Kind), std::move(e.Body), e.Slot, e.Time});
  s.Entries.clear();
  s.Entries.shrink_to_fit();
  return replay(std::move(entries), cp);
}

}  // namespace velmo::logclient
