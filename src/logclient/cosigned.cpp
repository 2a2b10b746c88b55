/*
 * Converts cosigned checkpoints to and from JSON, checks them against the entries held here, and
 * keeps the newest in the mirror copy. checkCosigned is the centre: liveCosigned runs it on a
 * fetched answer with the rule's cosigners, and keptCosigned runs it on the stored one with none.
 * Failures of the checkpoint end the check, while an unreadable line or record is only noted as a
 * problem.
 */
#include "logclient/cosigned.h"

#include <utility>

#include "base/encoding.h"
#include "logclient/check.h"

namespace velmo::logclient {

json::Value ToJson(const CosignaturesView& v) {
  json::Value cosigners = json::Value::Array();
  for (const json::Value& r : v.Cosigners) cosigners.push(r);
  json::Value lines = json::Value::Array();
  for (const std::string& l : v.Cosignatures) lines.push(json::Value::String(l));
  json::Value o = json::Value::Object();
  o.add("checkpoint", logd::ToJson(v.Checkpoint));
  o.add("cosigners", std::move(cosigners));
  o.add("cosignatures", std::move(lines));
  return o;
}

// The answer is built in r and assigned at the end, so out keeps its old value on failure. A
// missing or null checkpoint is no error here and leaves a default one, which checkCosigned judges
// later.
Status FromJson(const json::Value& v, CosignaturesView& out) {
  VTRY(json::CheckObject(v));
  CosignaturesView r;
  if (const json::Value* cp = v.find("checkpoint"); cp && !cp->isNull()) {
    if (!cp->isObject()) return Err("json: cannot unmarshal into field \"checkpoint\" of type CheckpointView");
    VTRY(logd::FromJson(*cp, r.Checkpoint));
  }
  if (const json::Value* list = v.find("cosigners"); list && !list->isNull()) {
    if (!list->isArray()) return Err("json: cannot unmarshal into field \"cosigners\" of type []CosignerKey");
    // Exactly 64 records pass and 65 are refused, before any is copied.
    if (list->items.size() > kMaxCosigners) return Err("cosignatures: more than 64 cosigners");
    for (const json::Value& rec : list->items) {
      if (!rec.isObject()) return Err("json: cannot unmarshal into field \"cosigners\" of type CosignerKey");
      r.Cosigners.push_back(rec);
    }
  }
  VTRY(json::Get(v, "cosignatures", r.Cosignatures));
  if (r.Cosignatures.size() > kMaxCosigners) return Err("cosignatures: more than 64 cosignature lines");
  out = std::move(r);
  return {};
}

// The steps run from the signed note to the local root and then to the cosignatures, so no
// cosignature is decoded or counted for a checkpoint this computer does not hold.
Result<CosignedCheck> checkCosigned(const CosignaturesView& v, const keys::PublicKey& logKey, uint64_t held,
                                    const RootAt& rootAt, std::span<const std::string> trusted, size_t quorum) {
  CosignedCheck out;
  VASSIGN(out.Cp, cpOf(v.Checkpoint));
  auto head = tlog::VerifyNote(out.Cp.Note, logKey);
  if (!head) return Err("cosigned checkpoint signature does not verify under the pinned log key");
  if (head->size != out.Cp.TreeSize || head->root != out.Cp.Root)
    return Err("cosigned checkpoint fields do not match its signed note");
  const uint64_t n = out.Cp.TreeSize;
  // With held at 100, size 100 goes on and 101 is refused. Size 0 is refused with the same
  // message, and rootAt is asked only for sizes from 1 to held.
  if (n == 0 || n > held)
    return Err("cosigned checkpoint " + std::to_string(n) + " is beyond the " + std::to_string(held) +
               " entries checked here");
  VASSIGN(tlog::Hash mine, rootAt(n));
  if (mine != out.Cp.Root)
    return Err("cosigned checkpoint " + std::to_string(n) + " has root " + HexEncode(out.Cp.Root) +
               ", this computer's copy has " + HexEncode(mine));
  // This is the text the cosignatures are counted over. It is taken before the early return below,
  // so a note that yields none fails even without trusted cosigners.
  VASSIGN(std::string text, cosign::CheckpointText(out.Cp.Note));

  // Without trusted cosigners only the checkpoint is checked (a bundle writer keeps it whole).
  if (trusted.empty()) return out;
  std::vector<cosign::Cosignature> sigs;
  for (const std::string& line : v.Cosignatures) {
    auto c = cosign::Decode(line);
    if (!c) {
      out.Problems.push_back(c.error().msg);
      continue;
    }
    sigs.push_back(std::move(*c));
  }
  std::vector<cosign::CosignerKey> records;
  for (const json::Value& rec : v.Cosigners) {
    // ParseKeyRecord takes text, so the parsed value is written out as JSON again.
    auto k = cosign::ParseKeyRecord(json::Write(rec));
    if (!k) {
      out.Problems.push_back(k.error().msg);
      continue;
    }
    records.push_back(std::move(*k));
  }
  VASSIGN(out.Tally, cosign::Count(logKey.id, text, sigs, records, trusted, quorum));
  // The tally's problems are moved behind the decoding ones, so callers find them all in
  // out.Problems.
  for (std::string& p : out.Tally.Problems) out.Problems.push_back(std::move(p));
  out.Tally.Problems.clear();
  return out;
}

CosignedFinding liveCosigned(const std::function<Result<CosignaturesView>(std::optional<uint64_t>)>& fetch,
                             const keys::PublicKey& logKey, uint64_t held, const RootAt& rootAt,
                             std::span<const std::string> trusted, size_t quorum) {
  CosignedFinding f;
  // With held at 100 and a newest checkpoint of 120, a second fetch asks for 100. Its result
  // replaces the first, so its error is the one reported.
  auto got = fetch(std::nullopt);
  // A newer checkpoint than the copy holds was cosigned after this run's sync: the newest one
  // of the copy's own size is what this run can check.
  if (got && got->Checkpoint.TreeSize > held) got = fetch(held);
  if (!got) {
    const Error& e = got.error();
    if (e.httpStatus == 404)
      f.problem = "the log serves no cosigned checkpoint within the " + std::to_string(held) + " entries checked here";
    else
      f.problem = "the log's cosignatures could not be read: " + e.msg;
    return f;
  }
  // The held limit is applied again here, so a second answer that is still too large ends as a
  // problem.
  auto checked = checkCosigned(*got, logKey, held, rootAt, trusted, quorum);
  if (!checked) {
    f.problem = checked.error().msg;
    return f;
  }
  f.check = std::move(*checked);
  f.view = std::move(*got);
  return f;
}

// With size 60 kept, an answer of 50 is dropped, while another of 60 is written over it. A kept
// record that cannot be parsed does not block the write.
void keepCosigned(mirror::Mirror& copy, const CosignaturesView& v) {
  // The copy keeps the newest one: an older answer (a log that stepped back) replaces nothing.
  if (auto kept = copy.Cosigned(); kept && *kept) {
    CosignaturesView old;
    auto parsed = json::Parse(**kept);
    if (parsed && FromJson(*parsed, old) && old.Checkpoint.TreeSize > v.Checkpoint.TreeSize) return;
  }
  // Losing it costs only a bundle's cosignatures, which the next run fetches again.
  (void)copy.KeepCosigned(json::Write(ToJson(v)));
}

// The stored text is checked anew on each call, against the copy's present roots and held. A
// failure at any step gives nothing rather than an error.
std::optional<CosignaturesView> keptCosigned(mirror::Mirror& copy, const keys::PublicKey& logKey, uint64_t held) {
  auto kept = copy.Cosigned();
  if (!kept || !*kept) return std::nullopt;
  auto parsed = json::Parse(**kept);
  CosignaturesView v;
  if (!parsed || !FromJson(*parsed, v)) return std::nullopt;
  // The empty trusted list makes checkCosigned return before it reads cosignatures, so the quorum
  // of 0 is never used.
  if (!checkCosigned(v, logKey, held, [&](uint64_t n) { return copy.RootAt(n); }, {}, 0)) return std::nullopt;
  return v;
}

}  // namespace velmo::logclient
