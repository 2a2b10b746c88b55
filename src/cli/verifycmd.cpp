// The verify command: chooses the roots to trust, replays a copy of the log (live or from a
// bundle), works out the digest the tag should point at, runs the verification engine once and
// prints its report and verdict. After a PASS it raises the tag's accepted number in the state
// file, so a later run refuses a rollback to an older statement.
#include "cli/verifycmd.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>

#include "base/encoding.h"
#include "canon/canon.h"
#include "cli/creds.h"
#include "cli/verified.h"
#include "json/json.h"
#include "logclient/api.h"
#include "logclient/home.h"
#include "logclient/part.h"
#include "policy/policy.h"
#include "statement/statement.h"
#include "verify/claims.h"
#include "verify/quick.h"

namespace velmo::cli {
namespace {

// The work falls into three stages that share one rule, one loaded log part and the state file.
// First the run's rule is settled; if nobody named a root, the root that holds the repository in
// the log is put into it. Then a single engine input is filled from the log part, its checkpoint,
// the expected digest and the accepted number, and the engine alone decides the verdict. The
// report lines are drawn afterwards from the engine's findings, partly by searching their text for
// words, so they never change the verdict. The state file is written only once the engine has
// passed the run.
constexpr std::string_view kDefaultPolicyFile = "velmo-policy.yaml";

// True for anything stat can reach, a directory as well as a file.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The rule used without a policy file or --root: deny on every finding, roots from the log.
policy::Rule defaultRule(std::string match) {
  // The caller supplies Match, which is also the name shown in the DENY line. Roots stays empty
  // here: rule() fills it from --root, or verify() from the holder in the log.
  policy::Rule r;
  r.Match = std::move(match);
  r.Require = "tag";
  r.MaxCheckpointAge = policy::kDefaultMaxCheckpointAge;
  r.OnFail = "deny";
  return r;
}

// The "repo" and "key_id" members of a tag or digest statement.
struct Author {
  std::string repo, keyID;
};
Result<Author> authorOf(std::string_view payload) {
  // Reads just the two members that tag and digest statements share, so one reader serves both
  // kinds. A payload that is not a JSON object, or whose members cannot be read, gives an error,
  // and holderOf then passes over the entry.
  VASSIGN(json::Value v, json::Parse(payload));
  VTRY(json::CheckObject(v));
  Author a;
  VTRY(json::Get(v, "repo", a.repo));
  VTRY(json::Get(v, "key_id", a.keyID));
  return a;
}

std::string mark(bool finding) { return finding ? "!!" : "ok"; }

// The part of the log a verification of r reads: from the bundle file when one is named, else
// live through this computer's copy.
logclient::Reached<logclient::Part> readPart(Cli& c, const std::string& bundlePath, logclient::State& st,
                                             const ref::Ref& r, const policy::Rule& rule) {
  // The cosigners and quorum go to both readers, so a bundle and a live log are held to the same
  // cosigner rule.
  const logclient::CosignerRule cosigners{rule.Cosigners, rule.Quorum()};
  if (!bundlePath.empty()) return logclient::bundlePart(bundlePath, st, c.out, r.Repo(), c.waiting(), cosigners);
  // The client is asked for only after the bundle case has returned, so a bundle run cannot fail
  // for want of one.
  VASSIGN(logclient::ApiClient * api, c.client());
  return logclient::livePart(*api, st, c.out, r.Repo(), r.Tag, cosigners);
}

// What the engine is told of the cosigned checkpoint the run read.
verify::Cosigned cosignedInput(const std::optional<logclient::CosignedFinding>& f) {
  verify::Cosigned out;
  // No finding leaves the default value, with no problem text. A finding without a check carries
  // its reason in Problem and leaves Read false.
  if (!f) return out;
  if (!f->check) {
    out.Problem = f->problem;
    return out;
  }
  // Read says that a cosigned checkpoint was checked, not that the quorum was met: with a quorum
  // of 3 and two valid cosigners this gives Read true and Count 2. Weighing the count is left to
  // the engine.
  out.Read = true;
  out.Size = f->check->Cp.TreeSize;
  out.Count = f->check->Tally.Cosigned.size();
  return out;
}

}  // namespace

Result<RunRule> rule(const ref::Ref& r, const std::string& policyPath, const std::string& root) {
  if (!root.empty()) {
    RunRule rr{defaultRule(r.Repo()), true};
    // The named root is the only one trusted for this run. No policy file is opened on this path,
    // so a broken one cannot stop it.
    rr.rule.Roots = {root};
    return rr;
  }
  std::string path = policyPath;
  // Only the default file is tested for existence. A path given with --policy goes straight to
  // Load, so a mistyped name ends in a policy error instead of a quiet fall back to the default
  // rule.
  if (path.empty() && exists(std::string(kDefaultPolicyFile))) path = kDefaultPolicyFile;
  if (path.empty()) return RunRule{defaultRule("(none)"), false};

  auto file = policy::Load(path);
  if (!file) return fail("policy " + path + ": " + file.error().msg);
  auto found = file->Match(r.Repo());
  if (!found) return ExitErr(1, "FAIL no rule in " + path + " matches " + r.Repo());
  // A rule that requires "witness" is the one kind let through without roots, which is why later
  // code tests Roots for empty before it takes the front.
  if (found->Roots.empty() && found->Require != "witness")
    return ExitErr(1, "FAIL the rule for " + r.Repo() + " names no roots, so nothing passes");
  return RunRule{std::move(*found), true};
}

Unexpected notInLog(Cli& c, const ref::Ref& r, std::string_view reason) {
  c.line("FAIL no statement for " + r.Repo() + " in the log (" + std::string(reason) + ")");
  c.line("DENY  nothing is signed for " + r.Repo());
  return ExitErr(1, "");
}

bool has(std::string_view word, const verify::Result& res) {
  for (const auto* list : {&res.Errors, &res.Warnings})
    for (const std::string& s : *list)
      if (s.find(word) != std::string::npos) return true;
  return false;
}

bool hasSignatureFinding(const verify::Result& res) {
  // "cosignature" contains "signature", so a plain word search would blame the statement's
  // signatures for a cosigner finding. A hit counts unless the two characters before it are "co":
  // in "cosignature" the hit is at 2 and is passed over, while "signature" at 0 counts. The search
  // goes on after a skipped hit, as one finding may hold both words.
  for (const auto* list : {&res.Errors, &res.Warnings})
    for (const std::string& s : *list)
      for (size_t at = s.find("signature"); at != std::string::npos; at = s.find("signature", at + 1))
        if (at < 2 || s.compare(at - 2, 2, "co") != 0) return true;
  return false;
}

Result<std::pair<dsse::Envelope, std::string>> openBody(std::string_view body) {
  VASSIGN(dsse::Envelope env, dsse::Parse(body));
  VASSIGN(Bytes payload, env.PayloadBytes());
  std::string text(AsText(payload));
  // Canonical form is checked on the decoded payload, before anyone reads members out of it. The
  // text is returned so that callers need not decode it a second time.
  VTRY(canon::Equal(text));
  return std::pair<dsse::Envelope, std::string>{std::move(env), std::move(text)};
}

std::string holderOf(const verify::Source& log, std::string_view repo) {
  // A proven claim settles the matter at once; the walk below is only for repositories without
  // one.
  if (auto held = verify::NewestClaim(log, repo)) return held->RootID;
  std::map<std::string, std::string, std::less<>> rootOf;  // signing key id -> root id
  // Most statements of a large log are about other repositories; a quick look at the envelope
  // passes over those without decoding them.
  const std::vector<verify::Needle> wanted{verify::Needle(repo, true)};
  std::string scratch;
  for (const tlog::Entry& e : log.Entries()) {
    const bool isRegister = e.Kind == statement::kKindRegister;
    // Register entries are exempt from the quick look, because the map needs the root of each
    // signing key, whichever repository the key later signs for.
    if (!isRegister && e.Kind != statement::kKindTag && e.Kind != statement::kKindDigest) continue;
    if (!isRegister && verify::quickLook(e.Body, wanted, scratch) == verify::Quick::Skip) continue;
    auto opened = openBody(e.Body);
    if (!opened) continue;
    const std::string& payload = opened->second;
    if (isRegister) {
      // Log order matters. With a tag by key K at entry 3, K's register entry at 5 and another tag
      // by K at 7, the tag at 3 finds no root and is passed over, and the one at 7 gives the
      // answer. A later register entry for the same key replaces its root for the statements that
      // follow.
      if (auto reg = statement::DecodeRegister(payload)) rootOf[reg->KeyID] = reg->RootID;
      continue;
    }
    auto a = authorOf(payload);
    if (!a || a->repo != repo) continue;
    if (auto it = rootOf.find(a->keyID); it != rootOf.end()) return it->second;
  }
  return "";
}

int64_t revokedAt(const verify::Source& log, std::string_view keyID) {
  for (const tlog::Entry& e : log.Entries()) {
    if (e.Kind != statement::kKindRevoke) continue;
    auto opened = openBody(e.Body);
    // An entry that does not open or decode is passed over, so one malformed body does not end the
    // search.
    if (!opened) continue;
    auto rev = statement::DecodeRevoke(opened->second);
    // The log index is returned, not the position in the loop. It is signed so that -1 can mean
    // "not revoked", since 0 is a possible index.
    if (rev && rev->KeyID == keyID) return static_cast<int64_t>(e.Index);
  }
  return -1;
}

Status verify(Cli& c, const Args& args) {
  std::string policyPath, root, digestFlag, bundlePath;
  FlagSet fs("verify");
  fs.String("policy", &policyPath, "", "policy file (default ./velmo-policy.yaml when present)");
  fs.String("root", &root, "", "trust this root key for the run instead of a policy file");
  fs.String("digest", &digestFlag, "", "the digest the tag points at, instead of reading the registry");
  fs.String("bundle", &bundlePath, "", "verify offline from a bundle");
  VASSIGN(Args pos, parse(fs, args));
  if (pos.size() != 1) return fail("velmo verify <image:tag>");
  auto parsed = ref::Parse(pos[0]);
  if (!parsed) return fail(parsed.error().msg);
  const ref::Ref& r = *parsed;
  const std::string repo = r.Repo();
  if (r.Tag.empty() && r.Digest.empty()) return fail("verify a tag, like " + repo + ":1.0.0");
  c.line("$ velmo verify " + r.String());
  c.field("ref", r.String());

  VASSIGN(RunRule rr, rule(r, policyPath, root));
  VASSIGN(logclient::State st, logclient::loadState());

  logclient::Reached<logclient::Part> loaded = readPart(c, bundlePath, st, r, rr.rule);
  // Two kinds of failure are kept apart. A log that could not be reached is an error without a
  // verdict, except that an empty log means nothing is signed and so denies. A log that was
  // reached but failed its checks denies below.
  if (!loaded.reached()) {
    const Error* a = FindApi(loaded.error());
    if (a && a->apiCode == "empty") return notInLog(c, r, "the log has no entries yet");
    return Fail(std::move(loaded).error());
  }
  if (!loaded.passed()) {
    c.line("FAIL " + loaded.error().msg);
    c.line("DENY  the log copy cannot be trusted");
    return ExitErr(1, "");
  }
  logclient::Snapshot& snap = loaded->snap;
  // The source, the checkpoint and the snapshot are references into loaded, which must therefore
  // outlive the engine call and the report.
  const verify::Source& log = *loaded->source;
  const tlog::Checkpoint& cp = loaded->cp;

  // Only the default rule gets its root from the log. Roots named by the user or a policy are
  // never replaced by the holder.
  if (!rr.explicitRoots) {
    const std::string holder = holderOf(log, repo);
    if (holder.empty()) return notInLog(c, r, "checked against checkpoint " + comma(cp.TreeSize));
    rr.rule.Roots = {holder};
    c.line("..  policy     no policy file: trusting " + shortID(holder) + ", the root that holds " + repo + " in the log");
  }

  std::string expected = r.Digest;
  // A digest in the reference comes first, then --digest, then the registry. The registry is asked
  // only when both are empty, so an offline run of a tag needs --digest as well as --bundle.
  if (expected.empty()) expected = digestFlag;
  if (expected.empty()) {
    auto d = resolve(r);
    if (!d) return ExitErr(1, "FAIL registry: " + d.error().msg + " (pass --digest to check a digest you know)");
    expected = std::move(*d);
  }

  const std::string seenKey = repo + ":" + r.Tag;
  auto logState = st.Logs.find(snap.Server);
  // The iterator is used again after a PASS to store the new number, so nothing in between may
  // erase this log's entry from st.Logs. Without a tag or a known log there is no number to
  // compare or raise, and seen stays 0.
  const bool tracked = !r.Tag.empty() && logState != st.Logs.end();
  uint64_t seen = 0;
  if (tracked) {
    if (auto it = logState->second.Seen.find(seenKey); it != logState->second.Seen.end()) seen = it->second;
  }
  // A reference without a tag has no tag statement to look for, so the run asks for a digest
  // statement whatever the rule said.
  if (r.Tag.empty()) rr.rule.Require = "digest";

  verify::Input in;
  in.From = &log;
  in.LogKey = loaded->pub;
  // The anchor is built from the log's own checkpoint, which is why the report says "not anchored"
  // further down.
  in.Anchor = tlog::Anchor{cp.TreeSize, cp.Root, cp.NoteHash, cp.Slot};
  // The clock is read once, so the engine and the reported age use the same moment.
  in.Now = std::chrono::system_clock::now();
  in.Rule = rr.rule;
  in.Seen = seen;
  in.Digest = expected;
  in.Cosigners = cosignedInput(loaded->cosigned);
  const verify::Result res = verify::Tag(repo, r.Tag, in);
  const auto age = in.Now - std::chrono::system_clock::time_point(std::chrono::seconds(cp.Time));
  c.field("expected_digest", expected);
  if (!res.Digest.empty()) c.field("digest", res.Digest);
  if (res.Seq > 0) c.field("statement", static_cast<uint64_t>(res.Seq));
  if (!res.KeyID.empty()) c.field("key_id", res.KeyID);
  if (!rr.rule.Roots.empty()) c.field("root", rr.rule.Roots.front());
  c.field("checkpoint_size", cp.TreeSize);
  // A checkpoint time ahead of this computer's clock gives a negative age. At -5 seconds the field
  // shows 0; without the lower bound, the cast to unsigned would turn it into a huge number.
  c.field("checkpoint_age_seconds",
          static_cast<uint64_t>(std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(age).count())));
  if (!res.Pull.empty()) c.field("pull", res.Pull);
  if (!rr.rule.Cosigners.empty()) {
    c.field("cosigner_quorum", static_cast<uint64_t>(rr.rule.Quorum()));
    c.field("cosignatures", static_cast<uint64_t>(in.Cosigners.Count));
    if (in.Cosigners.Read) c.field("cosigned_checkpoint_size", in.Cosigners.Size);
  }

  if (!r.Tag.empty() && res.Seq > 0) {
    // The marks depend on the wording of the engine's findings. When a finding is reworded there,
    // the words searched for here must follow, or the line shows "ok" beside a failure.
    c.line(mark(has("digest", res)) + "  tag        " + r.Tag + " -> " + shortDigest(res.Digest) + "   statement #" +
           std::to_string(res.Seq));
    if (has("different digest", res)) c.line("!!  registry   " + r.Tag + " -> " + shortDigest(expected) + " now");
  }
  if (!res.KeyID.empty()) {
    // The statement's own signatures; the cosigner findings speak of "cosignatures".
    const bool badSig = hasSignatureFinding(res);
    // One flag covers both algorithms, so the two words always agree; the findings printed below
    // give the detail.
    const std::string word = badSig ? "fail" : "ok";
    c.line(mark(badSig) + "  signatures ed25519 " + word + "  ml-dsa-65 " + word);
    const int64_t revokedIndex = revokedAt(log, res.KeyID);
    const std::string keyState =
        revokedIndex < 0 ? "active" : "revoked at entry " + comma(static_cast<uint64_t>(revokedIndex));
    c.field("key_state", keyState);
    const std::string firstRoot = rr.rule.Roots.empty() ? "-" : shortID(rr.rule.Roots.front());
    // Push is proven when the repository's newest proven claim is by the rule's first root.
    std::string push = "push not proven";
    if (auto held = verify::NewestClaim(log, repo); held && !rr.rule.Roots.empty() && held->RootID == rr.rule.Roots.front()) {
      push = "push proven at entry " + comma(held->Index);
      c.field("push_proven_entry", held->Index);
    }
    c.line(mark(has("revoked", res) || has("root key", res) || has("registered", res)) + "  key        " +
           shortID(res.KeyID) + " " + keyState + ", root " + firstRoot + ", " + push);
    c.line(mark(has("inclusion", res) || has("not in the anchored tree", res)) + "  inclusion  checkpoint " +
           comma(cp.TreeSize) + ", checked on this machine");
  }
  if (!rr.rule.Cosigners.empty()) {
    const verify::Cosigned& co = in.Cosigners;
    if (co.Read)
      c.line(mark(has("cosignatures", res) || has("cosigned checkpoint", res)) + "  cosigners  " +
             std::to_string(co.Count) + " of " + std::to_string(rr.rule.Cosigners.size()) +
             " cosigned checkpoint " + comma(co.Size));
    else
      c.line("!!  cosigners  " + co.Problem);
    // These lines are printed even when enough cosigners are valid, so a failing cosignature stays
    // visible on a run that passes.
    if (loaded->cosigned && loaded->cosigned->check)
      for (const std::string& p : loaded->cosigned->check->Problems) c.line("..  cosigners  " + p);
  }
  c.line("..  anchor     not anchored (Solana program not deployed); log checkpoint signed " +
         policy::FormatDuration(age) + " ago");
  for (const std::string& w : res.Warnings) c.line("WARN " + w);

  if (!res.OK) {
    for (const std::string& e : res.Errors) c.line("FAIL " + e);
    c.line("DENY  policy " + rr.rule.Match + " on_fail: " + rr.rule.OnFail);
    // The message is empty because the reasons and the verdict have already been printed; only the
    // exit status is left to pass on.
    return ExitErr(1, "");
  }
  Status saved;
  if (tracked && res.Seq > 0) {
    logclient::LogState& ls = logState->second;
    // A pinned log whose entry carries no seen map (a state file written by hand) gets one now.
    ls.hasSeen = true;
    uint64_t& stored = ls.Seen[seenKey];
    // The stored number only rises. With 5 stored and statement 7 passing, 7 is stored and saved;
    // a second run on 7 writes nothing. A tag seen for the first time starts from the 0 that the
    // map lookup creates.
    if (stored < static_cast<uint64_t>(res.Seq)) {
      stored = static_cast<uint64_t>(res.Seq);
      saved = st.save();
    }
  }
  c.line(res.Pull.empty() ? "PASS" : "PASS -> " + res.Pull);
  // The verdict stands, but the promise that comes with it (never to accept a lower statement
  // number for this tag again) could not be kept: the run ends as a failed save ends.
  if (!saved)
    return Err("the state file could not be saved, so this computer does not yet refuse statements of " + seenKey +
               " below #" + std::to_string(res.Seq) + ": " + saved.error().msg);
  // The hook is tested first because calling an empty std::function throws. It comes after the
  // check on the save, so a program acts only on a run whose number was kept.
  if (onVerified()) onVerified()(r, res.Digest);
  return {};
}

}  // namespace velmo::cli
