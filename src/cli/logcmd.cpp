// The log and bundle commands: show the log and its pinned key; export the whole checked log.
#include <algorithm>
#include <cstdio>
#include <optional>

#include "cli/cli.h"
#include "cosign/cosignature.h"
#include "crypto/sha256.h"
#include "logclient/api.h"
#include "logclient/check.h"
#include "logclient/home.h"
#include "logclient/pin.h"
#include "logclient/sync.h"
#include "mirror/mirror.h"
#include "ref/ref.h"
#include "tlog/tlog.h"

namespace velmo::cli {

namespace {

std::string sizeText(uint64_t bytes) {
  char buf[32];
  if (bytes < 1024 * 1024) std::snprintf(buf, sizeof buf, "%.1f KiB", static_cast<double>(bytes) / 1024.0);
  else if (bytes < (1ull << 30)) std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
  else std::snprintf(buf, sizeof buf, "%.2f GiB", static_cast<double>(bytes) / (1 << 30));
  return buf;
}

// This computer's copy of the log, once there is one: its size, its bytes on disk and the
// checkpoint it was last checked against. Checked as it is (note, tree, lookup rows), not synced.
// Nothing when there is no copy yet (or it cannot be read, which a line on the error stream says).
std::optional<mirror::Summary> copyOf(Cli& c, logclient::ApiClient& api, const keys::PublicKey& pub) {
  auto h = logclient::home();
  if (!h) return std::nullopt;
  auto dir = mirror::DirFor(*h, pub.id);
  if (!dir) return std::nullopt;
  auto summary = logclient::peekChecked(*dir, pub, api.waiting);
  if (!summary) {
    c.err << "mirror      " << *dir << " cannot be read: " << summary.error().msg << "\n";
    return std::nullopt;
  }
  if (!*summary || !(*summary)->checkpoint) return std::nullopt;  // no copy yet: nothing to add
  return std::move(**summary);
}

void mirrorLine(Cli& c, const mirror::Summary& m) {
  c.field("mirror", json::Value::Object()
                        .add("entries", json::Value::Uint(m.size))
                        .add("bytes", json::Value::Uint(m.bytes))
                        .add("checkpoint_size", json::Value::Uint(m.checkpoint->TreeSize))
                        .add("root", json::Value::String(m.checkpoint->Root)));
  // On the error stream, like the other notes of this computer's own state: the output stream
  // keeps the log's lines alone.
  c.err << "mirror      " << comma(m.size) << " entries, " << sizeText(m.bytes) << " on disk, checked against checkpoint "
        << comma(m.checkpoint->TreeSize) << " (" << m.checkpoint->Time << ", root " << m.checkpoint->Root.substr(0, 16)
        << "...)\n";
}

// Whether the checkpoint record is the log's own: its note signed by the pinned key, naming the
// record's size and root, and hashing to its note hash. Empty when it is; else why not.
std::string signatureProblem(const logd::CheckpointView& v, const keys::PublicKey& pub) {
  auto cp = logclient::cpOf(v);
  if (!cp) return "the checkpoint record is malformed (" + cp.error().msg + ")";
  auto head = tlog::VerifyNote(cp->Note, pub);
  if (!head) return "the checkpoint's signature does not verify under the pinned log key";
  if (head->size != cp->TreeSize || head->root != cp->Root) return "the checkpoint's fields do not match its signed note";
  if (crypto::Sha256(cp->Note) != cp->NoteHash) return "the checkpoint's note hash does not match its note";
  return {};
}

// The newest cosigned checkpoint the log serves and its cosigners, each with whether its
// cosignature of that checkpoint verifies. Nothing at all when the log serves none (a log
// without cosigners prints as it always did).
void cosignedLines(Cli& c, logclient::ApiClient& api, const keys::PublicKey& pub) {
  auto got = api.cosignatures();
  if (!got) {
    const Error* apiErr = FindApi(got.error());
    if (!apiErr || apiErr->httpStatus != 404) c.warn("the log's cosignatures could not be read: " + got.error().msg);
    return;
  }
  const logd::CheckpointView& v = got->Checkpoint;
  const std::string problem = signatureProblem(v, pub);
  std::vector<cosign::CosignerKey> records;
  std::vector<std::string> ids;
  for (const json::Value& rec : got->Cosigners)
    if (auto k = cosign::ParseKeyRecord(json::Write(rec))) {
      ids.push_back(k->Key.id);
      records.push_back(std::move(*k));
    }
  std::vector<cosign::Cosignature> sigs;
  for (const std::string& line : got->Cosignatures)
    if (auto d = cosign::Decode(line)) sigs.push_back(std::move(*d));
  std::vector<std::string> valid;
  if (problem.empty() && !ids.empty())
    if (auto text = cosign::CheckpointText(v.Note))
      if (auto tally = cosign::Count(pub.id, *text, sigs, records, ids, 1)) valid = std::move(tally->Cosigned);

  c.line("cosigned    checkpoint " + comma(v.TreeSize) + ", " + std::to_string(valid.size()) + " of " +
         std::to_string(records.size()) + " cosigners");
  json::Value list = json::Value::Array();
  for (const cosign::CosignerKey& k : records) {
    const bool ok = std::find(valid.begin(), valid.end(), k.Key.id) != valid.end();
    c.line("cosigner    " + k.Key.id + " " + k.Name + (ok ? "  cosigned" : "  not cosigned"));
    list.push(json::Value::Object()
                  .add("key_id", json::Value::String(k.Key.id))
                  .add("name", json::Value::String(k.Name))
                  .add("cosigned", json::Value::Bool(ok)));
  }
  c.field("cosigned", json::Value::Object()
                          .add("tree_size", json::Value::Uint(v.TreeSize))
                          .add("root", json::Value::String(v.Root))
                          .add("cosigners", std::move(list)));
  if (!problem.empty()) c.warn("cosigned checkpoint: " + problem + ": its cosignatures are not counted");
}

}  // namespace

// The lines show the checkpoint as the server reports it. Beside them this computer checks what
// it can without downloading entries: the note's signature under the pinned key, and the
// reported tree against the copy's checked checkpoint. The JSON report says which figures were
// checked and which are only the server's claim; contradictions are warnings.
Status logInfo(Cli& c, const Args&) {
  VASSIGN(logclient::ApiClient * api, c.client());
  VASSIGN(logclient::State st, logclient::loadState());
  VASSIGN(logd::LogKey key, api->logKey());
  VASSIGN(keys::PublicKey pub, logclient::pinned(st, api->base(), key, c.out));

  auto cp = api->checkpoint();
  if (!cp) {
    const Error* apiErr = FindApi(cp.error());
    if (!apiErr || apiErr->httpStatus != 404) return Fail(std::move(cp).error());
    c.field("server", api->base());
    c.field("log_key", key.KeyID);
    c.field("tree_size", uint64_t{0});
    c.line("log       " + api->base());
    c.line("log key   " + key.KeyID);
    c.line("entries   0 (no checkpoint yet)");
    return {};
  }
  c.field("server", api->base());
  c.field("log_key", key.KeyID);
  c.field("tree_size", cp->TreeSize);
  c.field("root", cp->Root);
  c.field("checkpoint_time", cp->Time);
  c.field("checkpoint_age_seconds", static_cast<uint64_t>(std::max<int64_t>(0, cp->AgeSeconds)));
  c.line("log         " + api->base());
  c.line("log key     " + key.KeyID + " (pinned)");
  c.line("tree size   " + comma(cp->TreeSize));
  c.line("root        " + cp->Root);
  c.line("checkpoint  " + cp->Time + " (" + std::to_string(cp->AgeSeconds) + "s ago)");
  c.line("anchor      not anchored: Solana program not deployed");

  const std::string problem = signatureProblem(*cp, pub);
  json::Value checked = json::Value::Array(), claimed = json::Value::Array();
  checked.push(json::Value::String("log_key"));  // compared with the pin above
  for (const char* f : {"tree_size", "root"}) (problem.empty() ? checked : claimed).push(json::Value::String(f));
  // The display time and age are never part of what the log signs.
  for (const char* f : {"checkpoint_time", "checkpoint_age_seconds"}) claimed.push(json::Value::String(f));
  c.field("checkpoint_signature", problem.empty() ? std::string("valid") : std::string("invalid"));
  c.field("checked", std::move(checked));
  c.field("claimed", std::move(claimed));
  if (!problem.empty()) c.warn(problem + ": the tree size and root shown are the server's claim, not checked");
  cosignedLines(c, *api, pub);

  const auto copy = copyOf(c, *api, pub);
  if (!copy) return {};
  mirrorLine(c, *copy);
  const logd::CheckpointView& mine = *copy->checkpoint;
  if (cp->TreeSize < mine.TreeSize)
    c.warn("the log claims " + comma(cp->TreeSize) + " entries, fewer than the " + comma(mine.TreeSize) +
           " this computer checked (root " + mine.Root + ")");
  else if (cp->TreeSize == mine.TreeSize && cp->Root != mine.Root)
    c.warn("the log claims root " + cp->Root + " for " + comma(cp->TreeSize) + " entries; this computer checked root " +
           mine.Root + " for them");
  return {};
}

Status bundle(Cli& c, const Args& args) {
  FlagSet fs("bundle");
  VASSIGN(Args pos, parse(fs, args));
  if (pos.size() != 1) return fail("velmo bundle <image:tag> > image.velmo");
  auto r = ref::Parse(pos[0]);
  if (!r) return fail(r.error().msg);

  VASSIGN(logclient::State st, logclient::loadState());
  VASSIGN(logclient::ApiClient * api, c.client());
  // The pin line goes to the error stream: the output stream is the bundle file.
  logclient::Reached<void> written = logclient::writeBundle(*api, st, c.err, r->String(), c.out);
  if (!written.reached()) return Fail(std::move(written).error());
  if (!written.passed()) return ExitErr(1, written.error().msg);
  return {};
}

}  // namespace velmo::cli
