// The run: anchoring, the checkpoint's signature and age, the statement check, the verdict.
#include "verify/verify.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "policy/policy.h"
#include "verify/engine.h"

namespace velmo::verify {
namespace {

// Now minus the checkpoint's time, held to the range of a nanosecond count.
std::chrono::nanoseconds ageOf(std::chrono::system_clock::time_point now, int64_t unixSeconds) {
  const __int128 nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const __int128 age = nowNs - static_cast<__int128>(unixSeconds) * 1000000000;
  constexpr int64_t lo = std::numeric_limits<int64_t>::min(), hi = std::numeric_limits<int64_t>::max();
  if (age < lo) return std::chrono::nanoseconds(lo);
  if (age > hi) return std::chrono::nanoseconds(hi);
  return std::chrono::nanoseconds(static_cast<int64_t>(age));
}

// A count with thousands separated by commas, as the report prints sizes.
std::string withCommas(uint64_t n) {
  std::string digits = std::to_string(n), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

// The cosigner quorum of the rule, and whether the checked statement lies within the newest
// cosigned checkpoint: a statement beyond it is one that no cosigner has yet seen in the log.
void cosigners(const Result& r, const Recorder& fail, const Input& in) {
  if (in.Rule.Cosigners.empty()) return;
  const Cosigned& c = in.Cosigners;
  const size_t need = in.Rule.Quorum();
  const size_t have = c.Read ? c.Count : 0;
  if (have < need)
    fail("checkpoint has " + std::to_string(have) + " of " + std::to_string(need) + " required cosignatures");
  if (c.Read && r.Entry >= 0 && static_cast<uint64_t>(r.Entry) >= c.Size)
    fail("entry " + withCommas(static_cast<uint64_t>(r.Entry)) +
         " was logged after the newest cosigned checkpoint (size " + withCommas(c.Size) + ")");
}

}  // namespace

std::vector<const tlog::Entry*> ofKind(const Source& log, std::string_view kind, uint64_t size) {
  std::vector<const tlog::Entry*> out;
  for (const tlog::Entry& e : log.Entries())
    if (e.Kind == kind && e.Index < size) out.push_back(&e);
  return out;
}

PartSource::PartSource(std::vector<tlog::Entry> entries, std::vector<tlog::Proof> proofs, tlog::Checkpoint cp)
    : entries_(std::move(entries)), proofs_(std::move(proofs)), cp_(std::move(cp)) {}

velmo::Result<std::pair<tlog::Proof, tlog::Hash>> PartSource::ProofAt(uint64_t index, uint64_t size) const {
  if (size != cp_.TreeSize || index >= size) return Err("index out of range");
  auto it = std::lower_bound(entries_.begin(), entries_.end(), index,
                             [](const tlog::Entry& e, uint64_t i) { return e.Index < i; });
  if (it == entries_.end() || it->Index != index) return Err("index out of range");
  const size_t at = static_cast<size_t>(it - entries_.begin());
  if (at >= proofs_.size()) return Err("index out of range");
  return std::pair<tlog::Proof, tlog::Hash>{proofs_[at], tlog::leafHash(it->Index, it->Kind, it->Body)};
}

velmo::Result<tlog::Hash> PartSource::PrefixRoot(uint64_t size) const {
  if (size != cp_.TreeSize) return Err("tree size");
  return cp_.Root;
}

bool allowed(const std::vector<std::string>& roots, std::string_view id) {
  for (const std::string& r : roots)
    if (r == id) return true;
  return false;
}

const tlog::Checkpoint* anchored(const Source& log, const tlog::Anchor& a) {
  for (const tlog::Checkpoint& c : log.Checkpoints())
    if (c.NoteHash == a.NoteHash && c.TreeSize == a.TreeSize && c.Root == a.Root && c.Slot == a.Slot) return &c;
  return nullptr;
}

void done(Result& r, std::string_view repo) {
  r.OK = r.Errors.empty();
  if (r.OK && !r.Digest.empty() && r.Found) r.Pull = "docker pull " + std::string(repo) + "@" + r.Digest;
}

Result Tag(std::string_view repo, std::string_view tag, const Input& in) {
  Result r;
  const Recorder fail(r, in.Rule.OnFail);
  std::optional<LogSource> whole;
  const Source* src = in.From;
  if (!src && in.Log) src = &whole.emplace(*in.Log);
  if (!src) {
    fail("no log");
    done(r, repo);
    return r;
  }
  const Source& log = *src;
  const tlog::Checkpoint* cp = anchored(log, in.Anchor);
  if (!cp) {
    fail("checkpoint does not match the Solana account");
    done(r, repo);
    return r;
  }
  if (!tlog::VerifyNote(cp->Note, in.LogKey)) fail("checkpoint signature");

  const std::chrono::nanoseconds age = ageOf(in.Now, cp->Time);
  const std::chrono::nanoseconds limit =
      in.Rule.MaxCheckpointAge.count() == 0 ? policy::kDefaultMaxCheckpointAge : in.Rule.MaxCheckpointAge;
  if (age > limit) fail("checkpoint is " + policy::FormatDuration(age) + " old");

  if (in.Rule.Require == "digest") {
    digestDoc(r, log, fail, repo, in, *cp);
  } else if (in.Rule.Require == "witness") {
    witness(r, log, fail, repo, tag, in, *cp);
  } else {
    tagDoc(r, log, fail, repo, tag, in, *cp);
  }
  cosigners(r, fail, in);
  done(r, repo);
  return r;
}

}  // namespace velmo::verify
