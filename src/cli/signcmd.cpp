// The sign command: signs a tag (chained to the tag's previous statement) or a bare digest,
// submits it to the log, then downloads and replays the whole log and proves the new entry's
// inclusion on this computer.
#include <chrono>
#include <limits>
#include <string>

#include "cli/cli.h"
#include "cli/creds.h"
#include "cli/keyinfo.h"
#include "docs/docs.h"
#include "logclient/api.h"
#include "logclient/home.h"
#include "logclient/pin.h"
#include "logclient/sync.h"
#include "ref/ref.h"
#include "tlog/tlog.h"

namespace velmo::cli {
namespace {

// The log's own message of an error answer: its "error" member, which the client replaces by
// "the log answered %d" when the member is empty.
std::string apiMessage(const Error& e) {
  if (e.msg == "the log answered " + std::to_string(e.httpStatus)) return "";
  return e.msg;
}

// The statement to sign in tag mode: its digest, and its place in the tag's chain.
struct TagPlan {
  std::string digest;
  int64_t seq = 1;
  std::string prev;
};

// Works out the digest (given, or read from the registry) and asks the log for the tag's latest
// statement to chain to.
Result<TagPlan> planTag(Cli& c, logclient::ApiClient& api, const ref::Ref& r, const std::string& digestFlag) {
  TagPlan p;
  p.digest = digestFlag.empty() ? r.Digest : digestFlag;
  if (!p.digest.empty()) {
    if (!ref::ValidDigest(p.digest)) return fail("--digest must be sha256: and 64 lowercase hex characters");
    c.line("ok  digest     " + shortDigest(p.digest) + "   (given)");
  } else {
    auto d = resolve(r);
    if (!d)
      return fail("reading " + r.Repo() + ":" + r.Tag + " from the registry: " + d.error().msg +
                  " (pass --digest sha256:... to sign a known digest)");
    p.digest = std::move(*d);
    c.line("ok  digest     " + shortDigest(p.digest) + "   (resolved from tag " + r.Tag + ")");
  }

  VASSIGN(logd::LookupView found, api.lookup(r.Repo() + ":" + r.Tag));
  // The log lists a tag's statements latest first.
  if (found.State == "ok" && !found.Statements.empty()) {
    const int64_t latest = found.Statements.front().Seq;
    if (latest == std::numeric_limits<int64_t>::max())
      return Err("the log's latest statement for " + r.Repo() + ":" + r.Tag + " has the highest number there is");
    p.seq = latest + 1;
    p.prev = found.Statements.front().Hash;
  }
  return p;
}

// After the log accepted the statement: the log, synced under the key pinned before the
// submission, must hold the accepted body at the accepted index inside the signed tree.
Status proveLogged(Cli& c, logclient::ApiClient& api, const keys::PublicKey& pinnedKey, const logd::Accepted& acc) {
  logclient::Snapshot snap;
  auto read = logclient::readEntry(api, pinnedKey, snap, c.out, acc.Index);
  if (!read.reached()) return Err("logged, but the inclusion check could not read the log: " + read.error().msg);
  if (!read.passed()) return ExitErr(1, "logged, but " + read.error().msg);

  const std::string notInTree = "entry " + std::to_string(acc.Index) + " is not in the tree the log signed";
  if (!*read) return ExitErr(1, notInTree);
  const logclient::LoggedEntry& logged = **read;
  const tlog::Checkpoint& cp = logged.cp;
  if (logged.entry.Body != acc.Body) return ExitErr(1, notInTree);
  const tlog::Entry& e = logged.entry;
  if (tlog::Apply(logged.proof, tlog::leafHash(e.Index, e.Kind, e.Body)) != cp.Root)
    return ExitErr(1, "inclusion proof does not reach the signed root");
  c.field("checkpoint_size", cp.TreeSize);
  c.line("ok  inclusion  entry " + comma(acc.Index) + " in checkpoint " + comma(cp.TreeSize) +
         " (checked on this machine)");
  return {};
}

}  // namespace

Status sign(Cli& c, const Args& args) {
  std::string name, digestFlag;
  bool digestOnly = false;
  FlagSet fs("sign");
  fs.String("name", &name, "", "signing key name");
  fs.String("key", &name, "", "same as --name");
  fs.String("digest", &digestFlag, "", "sign this digest instead of reading the tag from the registry");
  fs.Bool("digest-only", &digestOnly, false, "sign image@sha256:... with no tag");
  VASSIGN(Args pos, parse(fs, args));
  if (pos.size() != 1) return fail("velmo sign <image:tag> --name <key name>");
  auto parsed = ref::Parse(pos[0]);
  if (!parsed) return fail(parsed.error().msg);
  const ref::Ref& r = *parsed;

  VASSIGN(Pair pair, loadPair(name));
  VASSIGN(logclient::ApiClient * api, c.client());
  VASSIGN(logclient::State st, logclient::loadState());
  VASSIGN(logd::LogKey logKey, api->logKey());
  // Kept for the inclusion check: the copy downloaded after submitting must verify under the key
  // this run trusted before it sent anything.
  VASSIGN(keys::PublicKey pinnedKey, logclient::pinned(st, api->base(), logKey, c.out));
  const auto now = std::chrono::system_clock::now();

  std::string envelope;
  if (digestOnly) {
    if (r.Digest.empty()) return fail("--digest-only needs image@sha256:...");
    c.line("$ velmo sign --digest-only " + r.String());
    VASSIGN(envelope, docs::Digest(pair.signing, r.Repo(), r.Digest, now));
    c.line("ok  digest     " + shortDigest(r.Digest));
    c.field("digest", r.Digest);
  } else {
    if (r.Tag.empty()) return fail("sign a tag, like " + r.Repo() + ":1.0.0 (or use --digest-only)");
    c.line("$ velmo sign " + r.Repo() + ":" + r.Tag);
    VASSIGN(TagPlan plan, planTag(c, *api, r, digestFlag));
    VASSIGN(docs::Signed s, docs::Tag(pair.signing, r.Repo(), r.Tag, plan.digest, plan.seq, plan.prev, now));
    envelope = std::move(s.envelope);
    c.field("digest", plan.digest);
    c.field("statement", static_cast<uint64_t>(plan.seq));
    if (plan.seq == 1)
      c.line("ok  statement  #1  first for this tag");
    else
      c.line("ok  statement  #" + std::to_string(plan.seq) + "  prev #" + std::to_string(plan.seq - 1));
  }

  c.line("ok  signed     ed25519 ok  ml-dsa-65 ok   key " + shortID(pair.info.KeyID) + " (root " +
         shortID(pair.info.RootID) + ")");
  auto acc = api->submit(envelope, false);
  if (!acc) {
    if (const Error* a = FindApi(acc.error())) return ExitErr(1, "the log refused it: " + apiMessage(*a));
    return Fail(std::move(acc).error());
  }
  c.line("ok  logged     entry " + comma(acc->Index));
  c.field("ref", r.String());
  c.field("key_id", pair.info.KeyID);
  c.field("root", pair.info.RootID);
  c.field("entry", acc->Index);

  VTRY(proveLogged(c, *api, pinnedKey, *acc));
  c.line("..  anchoring  not anchored: the Solana program is not deployed yet");
  return {};
}

}  // namespace velmo::cli
