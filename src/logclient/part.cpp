#include "logclient/part.h"

#include <algorithm>
#include <ostream>
#include <span>
#include <utility>

#include "base/encoding.h"
#include "crypto/sha256.h"
#include "logclient/check.h"
#include "logclient/pin.h"
#include "logclient/sync.h"
#include "statement/statement.h"
#include "verify/quick.h"

namespace velmo::logclient {
namespace {

// A checked bundle of a log that this computer also keeps a copy of must tell the same history:
// one of the two trees must be a prefix of the other. Refused: the finding.
Reached<void> agreesWithCopy(const verify::Source& bundle, const tlog::Checkpoint& theirs, const keys::PublicKey& pub,
                              const mirror::LockWait& waiting) {
  // First what this computer checked, which outlives its copy: a bundle at least that large must
  // hold it as its prefix. A smaller one is an older state of the log and is judged against the
  // copy, when there is one.
  VASSIGN(std::optional<CheckedTip> rec, checkedTip(pub.id));
  if (rec && rec->TreeSize > 0 && theirs.TreeSize >= rec->TreeSize) {
    auto prefix = bundle.PrefixRoot(rec->TreeSize);
    auto want = tlog::decodeHex(rec->Root);
    if (!prefix || !want || !std::equal(prefix->begin(), prefix->end(), want->begin(), want->end()))
      return Reached<void>::Refused(Err("the bundle's history contradicts what this computer checked: the bundle signs " +
                        std::to_string(theirs.TreeSize) + " entries with root " + HexEncode(theirs.Root) +
                        ", this computer checked " + std::to_string(rec->TreeSize) + " entries with root " +
                        rec->Root));
  }
  VASSIGN(std::string h, home());
  VASSIGN(std::string dir, mirror::DirFor(h, pub.id));
  VASSIGN(auto summary, mirror::Peek(dir, waiting));
  if (!summary || !summary->checkpoint) return {};
  const logd::CheckpointView& mine = *summary->checkpoint;
  VASSIGN(tlog::Checkpoint copyCp, cpOf(mine));
  bool same = false;
  if (theirs.TreeSize >= copyCp.TreeSize) {
    auto prefix = bundle.PrefixRoot(copyCp.TreeSize);
    same = prefix && *prefix == copyCp.Root;
  } else {
    VASSIGN(mirror::Mirror copy, mirror::Mirror::Open(dir, pub.id, waiting));
    auto prefix = copy.RootAt(theirs.TreeSize);
    same = prefix && *prefix == theirs.Root;
  }
  if (same) return {};
  return Reached<void>::Refused(Err("the bundle's history contradicts this computer's copy of the log: the bundle signs " +
                    std::to_string(theirs.TreeSize) + " entries with root " + HexEncode(theirs.Root) +
                    ", this computer checked " + std::to_string(copyCp.TreeSize) + " entries with root " + mine.Root));
}

// What a verification of one repository reads out of a bundle, gathered while the file streams
// by: every entry is checked as a replay checks it and hashed, and only the entries the engine
// can read are kept (the repository's statements, claims and witness records, as a quick look at each
// envelope tells, and every register and revoke entry, whose keys are known only later), with
// the leaf hashes for proofs and roots.
class BundleSink final : public EntrySink {
 public:
  explicit BundleSink(std::string_view repo) : needles_{verify::Needle(repo, false)} {}

  void start(const Snapshot&) override {
    kept.clear();
    leaves.clear();
    firstFault.clear();
    lastSlot_ = 0;
  }
  void entry(logd::EntryView& e) override {
    const uint64_t i = leaves.size();
    if (firstFault.empty()) {
      if (e.Index != i) firstFault = "entry " + std::to_string(i) + " is numbered " + std::to_string(e.Index);
      else if (i > 0 && lastSlot_ >= e.Slot) firstFault = "entry " + std::to_string(i) + " slot does not rise";
    }
    lastSlot_ = e.Slot;
    leaves.push_back(tlog::leafHash(e.Index, e.Kind, e.Body));
    const std::string_view k = e.Kind;
    bool keep = k == statement::kKindRegister || k == statement::kKindRevoke;
    if (!keep && (k == statement::kKindTag || k == statement::kKindDigest || k == statement::kKindWitness ||
                  k == statement::kKindClaim))
      keep = verify::quickLook(e.Body, needles_, scratch_) != verify::Quick::Skip;
    if (keep) kept.push_back(tlog::Entry{e.Index, std::move(e.Kind), std::move(e.Body), e.Slot, e.Time});
  }

  std::vector<tlog::Entry> kept;
  std::vector<tlog::Hash> leaves;
  std::string firstFault;  // the first entry that a replay refuses, if any

 private:
  std::vector<verify::Needle> needles_;
  std::string scratch_;
  uint64_t lastSlot_ = 0;
};

// Those entries as the engine reads them: proofs and roots from the leaf hashes, on demand.
class BundlePart final : public verify::Source {
 public:
  BundlePart(std::vector<tlog::Entry> kept, std::vector<tlog::Hash> leaves, tlog::Checkpoint cp)
      : kept_(std::move(kept)), leaves_(std::move(leaves)), cp_(std::move(cp)) {}
  std::span<const tlog::Entry> Entries() const override { return kept_; }
  std::span<const tlog::Checkpoint> Checkpoints() const override { return {&cp_, 1}; }
  velmo::Result<std::pair<tlog::Proof, tlog::Hash>> ProofAt(uint64_t index, uint64_t size) const override {
    if (size < 1 || size > leaves_.size() || index >= size) return Err("index out of range");
    return std::pair<tlog::Proof, tlog::Hash>{tlog::prove(std::span(leaves_).first(size), index), leaves_[index]};
  }
  velmo::Result<tlog::Hash> PrefixRoot(uint64_t size) const override {
    if (size < 1 || size > leaves_.size()) return Err("tree size");
    return tlog::tree(std::span(leaves_).first(size));
  }

 private:
  std::vector<tlog::Entry> kept_;
  std::vector<tlog::Hash> leaves_;
  tlog::Checkpoint cp_;
};

}  // namespace

Reached<Part> bundlePart(const std::string& path, State& st, std::ostream& notes, std::string_view repo,
                         const mirror::LockWait& waiting, const CosignerRule& cosigners) {
  Part out;
  BundleSink sink(repo);
  {
    Reached<Snapshot> read = ReadSnapshotFile(path, sink);
    if (!read.reached()) return Fail(std::move(read).error());
    if (!read.passed() || read->Format != kBundleFormat) return ExitErr(2, "this file is not a VELMO bundle");
    out.snap = std::move(*read);
  }
  VASSIGN(out.pub, bundleKey(out.snap, st, notes));
  auto cp = checkedCheckpoint(out.snap, out.pub);
  if (!cp) return Reached<Part>::Refused(std::move(cp).error());
  auto fault = [](std::string msg) {
    return Reached<Part>::Refused(Error{"the entries do not match the signed checkpoint: " + msg});
  };
  if (!sink.firstFault.empty()) return fault(sink.firstFault);
  const uint64_t n = sink.leaves.size();
  if (cp->TreeSize == 0 || cp->TreeSize > n)
    return fault("checkpoint for " + std::to_string(cp->TreeSize) + " entries, log has " + std::to_string(n));
  if (tlog::tree(std::span(sink.leaves).first(cp->TreeSize)) != cp->Root)
    return fault("checkpoint at size " + std::to_string(cp->TreeSize) + " does not match the entries");
  if (crypto::Sha256(cp->Note) != cp->NoteHash) return fault("checkpoint note hash");
  auto part = std::make_unique<BundlePart>(std::move(sink.kept), std::move(sink.leaves), *cp);
  Reached<void> agrees = agreesWithCopy(*part, *cp, out.pub, waiting);
  if (!agrees.passed()) return Reached<Part>::FailureOf(std::move(agrees));
  if (!cosigners.trusted.empty()) {
    CosignedFinding& f = out.cosigned.emplace();
    if (!out.snap.Cosigned) {
      f.problem = out.snap.CosignedFault.empty() ? "the bundle holds no cosigned checkpoint" : out.snap.CosignedFault;
    } else {
      const BundlePart& tree = *part;
      auto checked = checkCosigned(*out.snap.Cosigned, out.pub, cp->TreeSize,
                                   [&](uint64_t n) { return tree.PrefixRoot(n); }, cosigners.trusted, cosigners.quorum);
      if (checked) {
        f.check = std::move(*checked);
        f.view = out.snap.Cosigned;
      } else {
        f.problem = checked.error().msg;
      }
    }
  }
  out.source = std::move(part);
  out.cp = std::move(*cp);
  return out;
}

Reached<Part> livePart(ApiClient& api, State& st, std::ostream& notes, std::string_view repo, std::string_view tag,
                       const CosignerRule& cosigners) {
  Part out;
  VASSIGN(logd::LogKey k, api.logKey());
  VASSIGN(out.pub, pinned(st, api.base(), k, notes));
  Reached<bool> found = onCopy(api, out.pub, out.snap, notes, &k, [&](Synced& synced) -> Result<bool> {
    VASSIGN(mirror::Mirror::Found about, synced.copy.About(repo, tag));
    out.source = std::make_unique<verify::PartSource>(std::move(about.entries), std::move(about.proofs), synced.cp);
    out.cp = synced.cp;
    if (!cosigners.trusted.empty()) {
      mirror::Mirror& copy = synced.copy;
      out.cosigned = liveCosigned([&](std::optional<uint64_t> n) { return api.cosignatures(n); }, out.pub,
                                  synced.cp.TreeSize, [&](uint64_t n) { return copy.RootAt(n); }, cosigners.trusted,
                                  cosigners.quorum);
      if (out.cosigned->view) keepCosigned(copy, *out.cosigned->view);
    }
    return true;
  });
  if (!found.passed()) return Reached<Part>::FailureOf(std::move(found));
  return out;
}

}  // namespace velmo::logclient
