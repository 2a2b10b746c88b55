// Fuzzes the verification engine over a log of arbitrary entries, anchored on a checkpoint over
// all of them. Input: one byte of run settings, then entries separated by a zero byte, each a
// kind byte and the body.
//
// Besides "no crash", it checks the shortcuts against the plain reading: the quick look never
// passes over a tag statement that reads and matches, its payload is the envelope's, quickTag
// agrees with DecodeTag, and the statement the engine checks is the one a plain search chooses.
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/config.h"
#include "crypto/sha256.h"
#include "keys/keys.h"
#include "statement/statement.h"
#include "tlog/tlog.h"
#include "verify/engine.h"
#include "verify/quick.h"
#include "verify/verify.h"

namespace {

using namespace velmo;

constexpr std::string_view kRepo = "a/b";
constexpr std::string_view kTag = "1";
constexpr size_t kMaxEntries = 64;

const keys::PublicKey& LogKey() {
  static const keys::PublicKey k = [] {
    const uint8_t ed[32] = {1}, ml[32] = {2};
    auto key = keys::FromSeeds("signing", "log", ed, ml);
    if (!key) std::abort();
    return key->Public();
  }();
  return k;
}

// The plain search of the tag check: read every statement in full, keep the newest.
const tlog::Entry* plainNewest(const tlog::Log& log, uint64_t size) {
  const tlog::Entry* best = nullptr;
  int64_t bestSeq = -1;
  for (const tlog::Entry* e : verify::ofKind(verify::LogSource(log), statement::kKindTag, size)) {
    auto p = verify::parseTag(e->Body);
    if (!p || p->tag.Repo != kRepo || p->tag.TagName != kTag) continue;
    if (p->tag.Seq > bestSeq) {
      bestSeq = p->tag.Seq;
      best = e;
    }
  }
  return best;
}

void checkShortcuts(const tlog::Entry& e) {
  const std::vector<verify::Needle> needles{verify::Needle(kRepo, true), verify::Needle(kTag, true)};
  std::string payload;
  const verify::Quick q = verify::quickLook(e.Body, needles, payload);
  auto full = verify::parseTag(e.Body);
  const bool matches = full && full->tag.Repo == kRepo && full->tag.TagName == kTag;
  if (q == verify::Quick::Skip && matches) std::abort();
  if (q == verify::Quick::Decoded && full && payload != full->payload) std::abort();
  if (q == verify::Quick::Decoded) {
    statement::Tag quick;
    if (verify::quickTag(payload, quick)) {
      auto slow = statement::DecodeTag(payload);
      if (!slow || slow->Type != quick.Type || slow->Repo != quick.Repo || slow->TagName != quick.TagName ||
          slow->Digest != quick.Digest || slow->Seq != quick.Seq || slow->Prev != quick.Prev ||
          slow->IssuedAt != quick.IssuedAt || slow->KeyID != quick.KeyID)
        std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const uint8_t settings = data[0];
  static const char* kKinds[] = {"tag", "register", "digest", "revoke", "witness", "other"};

  std::vector<tlog::Entry> entries;
  std::string_view rest = in.substr(1);
  while (!rest.empty() && entries.size() < kMaxEntries) {
    const size_t cut = rest.find('\0');
    const std::string_view chunk = rest.substr(0, cut);
    rest.remove_prefix(cut == std::string_view::npos ? rest.size() : cut + 1);
    if (chunk.empty()) continue;
    tlog::Entry e;
    e.Index = entries.size();
    e.Kind = kKinds[static_cast<uint8_t>(chunk[0]) % 6];
    e.Body = std::string(chunk.substr(1));
    e.Slot = 10 + 2 * entries.size();
    entries.push_back(std::move(e));
  }
  if (entries.empty()) return 0;

  // One checkpoint over every entry, with a note whose signatures are not the log key's.
  std::vector<tlog::Hash> leaves;
  for (const tlog::Entry& e : entries) leaves.push_back(tlog::leafHash(e.Index, e.Kind, e.Body));
  tlog::Checkpoint cp;
  cp.TreeSize = entries.size();
  cp.Root = tlog::tree(leaves);
  cp.Time = 1767225600;
  cp.Slot = 1000;
  cp.Note = std::string(config::kOrigin) + "\nsize " + std::to_string(cp.TreeSize) + "\nroot 00\ntime 0\n\n" +
            "\xE2\x80\x94 log AAAA\n\xE2\x80\x94 log AAAA\n";
  cp.NoteHash = crypto::Sha256(cp.Note);
  auto log = tlog::Restore(entries, {cp});
  if (!log) std::abort();  // built to replay

  for (const tlog::Entry& e : log->Entries)
    if (e.Kind == statement::kKindTag) checkShortcuts(e);

  verify::Input input;
  input.Log = &*log;
  input.LogKey = LogKey();
  input.Anchor = log->AnchorOf(log->Checkpoints[0]);
  input.Now = std::chrono::system_clock::time_point(std::chrono::seconds(cp.Time + (settings & 7) * 300));
  const char* kRequire[] = {"tag", "digest", "witness", "tag"};
  input.Rule.Require = kRequire[(settings >> 3) & 3];
  input.Rule.OnFail = (settings & 0x20) ? "warn" : "deny";
  input.Rule.Roots = {"k_root_fuzz"};
  input.Seen = (settings & 0x40) ? 2 : 0;
  if (settings & 0x80) input.Digest = "sha256:" + std::string(64, '0');
  const verify::Result r = verify::Tag(kRepo, kTag, input);

  if (r.OK != r.Errors.empty()) std::abort();
  if (!r.Pull.empty() && (!r.OK || !r.Found || r.Digest.empty())) std::abort();
  if (input.Rule.Require == "tag") {
    const tlog::Entry* want = plainNewest(*log, cp.TreeSize);
    if (r.Found != (want != nullptr)) std::abort();
    if (want) {
      auto p = verify::parseTag(want->Body);
      if (!p || r.Seq != p->tag.Seq || r.Digest != p->tag.Digest || r.KeyID != p->tag.KeyID) std::abort();
    }
  }
  return 0;
}
