// Whole runs of the engine over logs built with real keys and signed statements; each run is
// repeated over the part of the log that a local copy of it hands out, which must judge alike.
#include <stdlib.h>

#include <filesystem>
#include <functional>

#include "fixture.h"
#include "mirror/mirror.h"

namespace velmo::verify::testing {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// What a scenario expects of the Result. Scenarios fill it by position, as in {{}, {}, D('1'), 1,
// "signing", true, true}, so a field put in the middle would shift the values after it; a new one
// belongs at the end.
struct Want {
  // Compared whole and in order. An empty list also means that the result must be OK, which Check
  // derives from it, so warnings alone do not fail a run.
  Strings errors;
  Strings warnings;
  std::string digest;
  // Stays 0 for digest statements and witness records, and when no statement is chosen.
  int64_t seq = 0;
  std::string key;  // "signing", "signing2" or empty
  bool found = false;
  // Only whether a pull line is due; Check builds its text from the repository and the digest of
  // the result.
  bool pull = false;
};

// One row of the tables below, filled by position: a row that needs a tag or an anchor but no
// tweak must pass nullptr for the tweak.
struct Scenario {
  const char* name;
  // Runs twice, once for the whole log and once for the copy, each time on a new builder. It must
  // give the same log both times, so it should keep no state between calls.
  std::function<void(LogBuilder&)> build;
  Want want;
  std::function<void(Input&, const Keys&)> tweak = nullptr;  // after the defaults are set
  // Passed to the engine as it is; the digest scenarios set it to "" since their statements are
  // looked up by digest.
  std::string tag = "1.0";
  int anchor = -1;  // which checkpoint to anchor on; -1 the last
};

// Defaults of a run: the last checkpoint, its own time as now, the log key, a rule trusting
// root, no seen number, no expected digest.
Result RunScenario(const Scenario& s) {
  // The log is built anew for each run, so no scenario sees the entries of another.
  LogBuilder b;
  s.build(b);
  const tlog::Log log = b.Restore();
  const Keys& k = Keys::Get();
  Input in;
  in.Log = &log;
  in.LogKey = k.log.Public();
  // Needs at least one checkpoint: with none, size() - 1 would wrap around and at() would throw,
  // as it does for an anchor past the end of the list.
  const tlog::Checkpoint& cp = log.Checkpoints.at(s.anchor < 0 ? log.Checkpoints.size() - 1 : s.anchor);
  in.Anchor = log.AnchorOf(cp);
  // The checkpoint is zero seconds old unless the tweak moves the clock, so age shows up only in
  // the scenarios that ask for it.
  in.Now = std::chrono::system_clock::time_point(std::chrono::seconds(cp.Time));
  in.Rule.Match = kRepo;
  // Only root is trusted. A key registered under root2 therefore gives "root key is not in the
  // policy", which some scenarios use to show which statement was picked.
  in.Rule.Roots = {k.root.ID()};
  // Must come after the defaults, as it overrides them.
  if (s.tweak) s.tweak(in, k);
  return Tag(kRepo, s.tag, in);
}

// A key id with its last character changed.
std::string OffByOne(std::string id) {
  // The id must not be empty. An 'A' turns into 'B' and anything else into 'A', so the result
  // differs from the input and keeps its length.
  id.back() = id.back() == 'A' ? 'B' : 'A';
  return id;
}

// Turns the short key names of Want into real ids, which are known only once the keys exist. Any
// name not listed gives the empty id, the same as "no key", so a misspelt name shows up as a
// mismatch only where a key is reported.
std::string KeyID(const std::string& name) {
  const Keys& k = Keys::Get();
  if (name == "signing") return k.signing.ID();
  if (name == "signing2") return k.signing2.ID();
  if (name == "off") return OffByOne(k.signing.ID());
  return "";
}

// The same run reading only what a local copy of the log finds for the repository and tag, as
// a live verify does. Nothing when a copy could not hold this log: the run anchors on an older
// checkpoint, the checkpoint leaves entries out, or its root does not match the entries.
std::optional<Result> RunOnCopy(const Scenario& s) {
  LogBuilder b;
  s.build(b);
  const tlog::Log log = b.Restore();
  const Keys& k = Keys::Get();
  // With two checkpoints, anchor 0 stops here (0 + 1 is not 2), while anchor 1 goes on, as it is
  // the last one just as -1 is.
  if (s.anchor >= 0 && static_cast<size_t>(s.anchor) + 1 != log.Checkpoints.size()) return std::nullopt;
  const tlog::Checkpoint& cp = log.Checkpoints.back();
  // The size is compared first, so the root is asked for only when the checkpoint covers the whole
  // log. The scenario with checkpoints of size 3 and then 2 ends here: it anchors on the last, but
  // 2 is not the 3 entries of the log.
  if (cp.TreeSize != log.Entries.size() || *log.PrefixRoot(cp.TreeSize) != cp.Root) return std::nullopt;

  // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/velmo-copy-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  // Removes the directory on each way out of the function, the early return below included. It is
  // declared before the copy, and locals are destroyed in reverse order, so the copy is closed
  // before its files go.
  struct Cleanup {
    std::string dir;
    ~Cleanup() { std::filesystem::remove_all(dir); }
  } cleanup{dir};
  // EXPECT and not ASSERT from here on: the ASSERT macros return without a value, which does not
  // compile in a function that returns one.
  auto copy = mirror::Mirror::Open(dir + "/copy", "k");
  EXPECT_TRUE(copy) << copy.error().msg;
  const logd::CheckpointView view = ViewOf(cp);
  // Added in two batches, as two syncs would.
  const size_t half = log.Entries.size() / 2;
  // The halves may be uneven or empty: 3 entries are added as 1 and 2, and a single entry as an
  // empty batch and then itself. Both batches finish under the same view, that of the full
  // checkpoint.
  EXPECT_TRUE(copy->Begin());
  EXPECT_TRUE(copy->Add(std::span(log.Entries).first(half)));
  EXPECT_TRUE(copy->Finish(view));
  EXPECT_TRUE(copy->Begin());
  EXPECT_TRUE(copy->Add(std::span(log.Entries).subspan(half)));
  EXPECT_TRUE(copy->Finish(view));
  auto found = copy->About(kRepo, s.tag);
  EXPECT_TRUE(found) << found.error().msg;
  // The EXPECT above records the failure but does not stop, and the lines below would read a value
  // that is not there.
  if (!found) return std::nullopt;
  // Takes the entries and proofs over from the lookup. The input only points at it, so it has to
  // live until Tag has returned.
  const PartSource part(std::move(found->entries), std::move(found->proofs), cp);

  // The same defaults as in RunScenario, to be kept in step with it: a difference here would look
  // like the copy judging differently.
  Input in;
  // Set for now so that the tweak gets the same input as in the whole run, and so that a tweak
  // that clears it can be noticed below.
  in.Log = &log;
  in.LogKey = k.log.Public();
  in.Anchor = log.AnchorOf(cp);
  in.Now = std::chrono::system_clock::time_point(std::chrono::seconds(cp.Time));
  in.Rule.Match = kRepo;
  in.Rule.Roots = {k.root.ID()};
  if (s.tweak) s.tweak(in, k);
  // The scenario without a log is about the input itself, and a run that reads from a part would
  // not show it.
  if (!in.Log) return std::nullopt;
  // Taken away so that the engine can reach the entries only through the part; otherwise the
  // comparison would prove nothing about the copy.
  in.Log = nullptr;
  in.From = &part;
  return Tag(kRepo, s.tag, in);
}

// Runs a scenario both ways. The copy's result is compared with the whole log's and not with the
// wanted one, so a failure marked "from the copy" means that the two sources disagree, while an
// unmarked one means that the engine judged otherwise than the table says. Scenarios a copy cannot
// hold get the second part only.
void Check(const Scenario& s) {
  SCOPED_TRACE(s.name);
  const Result r = RunScenario(s);
  if (auto c = RunOnCopy(s)) {
    EXPECT_EQ(c->Errors, r.Errors) << "from the copy";
    EXPECT_EQ(c->Warnings, r.Warnings) << "from the copy";
    // The remaining fields are compared in one go; a field added to Result has to be added on both
    // sides here to be covered.
    EXPECT_EQ(std::tie(c->OK, c->Digest, c->Seq, c->KeyID, c->Found, c->Pull),
              std::tie(r.OK, r.Digest, r.Seq, r.KeyID, r.Found, r.Pull))
        << "from the copy";
  }
  EXPECT_EQ(r.Errors, s.want.errors);
  EXPECT_EQ(r.Warnings, s.want.warnings);
  // Findings turned into warnings leave the result OK.
  EXPECT_EQ(r.OK, s.want.errors.empty());
  EXPECT_EQ(r.Digest, s.want.digest);
  EXPECT_EQ(r.Seq, s.want.seq);
  EXPECT_EQ(r.KeyID, KeyID(s.want.key));
  EXPECT_EQ(r.Found, s.want.found);
  // Uses the digest of the result, which was checked above. Without a pull line the string must be
  // empty.
  EXPECT_EQ(r.Pull, s.want.pull ? "docker pull " + std::string(kRepo) + "@" + r.Digest : "");
}

// Sets the digest the caller expects. RunScenario leaves it unset, and a tag run without it
// compares no digests.
void Expect(Input& in, const std::string& digest) { in.Digest = digest; }

// --- Tag statements --------------------------------------------------------------------------

TEST(EngineTag, Scenarios) {
  // In these logs Tag takes key, tag, digest, seq and prev, and returns the hash that the next
  // statement names as its prev. Each row is built so that picking the wrong statement would
  // change the digest, the seq or the errors.
  const std::vector<Scenario> cases = {
      {"one registered statement passes",
       [](LogBuilder& b) {
         // The root registers the signing key, then seq 1 with no prev opens the chain; this is
         // the smallest log that passes a tag run.
         b.Register(b.k.root, b.k.signing);
         b.Tag(b.k.signing, "1.0", D('1'), 1);
       },
       {{}, {}, D('1'), 1, "signing", true, true},
       [](Input& in, const Keys&) { Expect(in, D('1')); }},
      {"of seq 1, 2, 2 the first seq 2 is checked",
       [](LogBuilder& b) {
         // The highest seq wins, and among equals the one logged first: D('3') has the same seq
         // and the same valid prev as D('2') but does not replace it.
         b.Register(b.k.root, b.k.signing);
         const std::string h1 = b.Tag(b.k.signing, "1.0", D('1'), 1);
         b.Tag(b.k.signing, "1.0", D('2'), 2, h1);
         b.Tag(b.k.signing, "1.0", D('3'), 2, h1);
       },
       {{}, {}, D('2'), 2, "signing", true, true}},
      {"statements of other tags and repositories do not count",
       [](LogBuilder& b) {
         b.Register(b.k.root, b.k.signing);
         const std::string h1 = b.Tag(b.k.signing, "1.0", D('1'), 1);
         b.Tag(b.k.signing, "1.0", D('2'), 2, h1);
         // The decoys have higher numbers (3 and 9) and names that only begin like the right ones
         // or are cut short. Matching by prefix would pick one of them in place of seq 2.
         b.Tag(b.k.signing, "1.0.1", D('3'), 3, "x");
         b.TagRaw(b.k.signing, Canon(TagRecord(b.k.signing, "1.0", D('4'), 9, "", "localhost:5000/acme/app2")));
         b.TagRaw(b.k.signing, Canon(TagRecord(b.k.signing, "1.0", D('5'), 9, "", "localhost:5000/acme")));
       },
       {{}, {}, D('2'), 2, "signing", true, true}},
      {"the previous statement beyond the anchored size",
       [](LogBuilder& b) {
         // The first checkpoint covers entries 0 to 2: the registration, seq 1 and seq 3. Seq 2 is
         // entry 3, so from that anchor the chain of seq 3 has a hole although the full log has
         // none.
         b.Register(b.k.root, b.k.signing);
         const std::string h1 = b.Tag(b.k.signing, "1.0", D('1'), 1);
         // Encoded before it is logged, since seq 3 has to name its hash first.
         const std::string s2 = Canon(TagRecord(b.k.signing, "1.0", D('2'), 2, h1));
         b.Tag(b.k.signing, "1.0", D('3'), 3, statement::Hash(s2));
         b.Checkpoint(3);
         b.TagRaw(b.k.signing, s2);
         b.Checkpoint();
       },
       {{"sequence skips a statement"}, {}, D('3'), 3, "signing", true, false},
       nullptr, "1.0", 0},
      {"the later of two seq 1 statements is the one compared",
       [](LogBuilder& b) {
         // The chosen statement is the first of its seq, but the previous one is the last of its
         // seq. Seq 2 names the hash of D('1') and is compared with that of D('2'), so it fails.
         b.Register(b.k.root, b.k.signing);
         const std::string first = b.Tag(b.k.signing, "1.0", D('1'), 1);
         b.Tag(b.k.signing, "1.0", D('2'), 1);
         b.Tag(b.k.signing, "1.0", D('3'), 2, first);
       },
       {{"previous statement hash does not match"}, {}, D('3'), 2, "signing", true, false}},
      {"seq 1 with an empty prev passes beside another seq 1",
       [](LogBuilder& b) {
         // The second seq 1 neither replaces the first nor counts as its predecessor: a seq of 1
         // is judged by its empty prev alone.
         b.Register(b.k.root, b.k.signing);
         b.Tag(b.k.signing, "1.0", D('1'), 1);
         b.Tag(b.k.signing, "1.0", D('2'), 1);
       },
       {{}, {}, D('1'), 1, "signing", true, true}},
      {"seq 1 naming a previous statement",
       [](LogBuilder& b) {
         b.Register(b.k.root, b.k.signing);
         // D('0') serves as a prev that is merely not empty; whether it matches anything makes no
         // difference at seq 1.
         b.Tag(b.k.signing, "1.0", D('1'), 1, D('0'));
       },
       {{"first statement must not name a previous one"}, {}, D('1'), 1, "signing", true, false}},
      {"a gap in the chain",
       [](LogBuilder& b) {
         // Seq 3 names a real statement, the hash of seq 1, but a predecessor has to be numbered
         // exactly one less, and there is no seq 2.
         b.Register(b.k.root, b.k.signing);
         const std::string h1 = b.Tag(b.k.signing, "1.0", D('1'), 1);
         b.Tag(b.k.signing, "1.0", D('3'), 3, h1);
       },
       {{"sequence skips a statement"}, {}, D('3'), 3, "signing", true, false}},
      {"rollback: seen 5, newest 4",
       [](LogBuilder& b) {
         // The chain from 1 to 4 is whole, so the only finding is that the remembered number 5 is
         // above 4.
         b.Register(b.k.root, b.k.signing);
         std::string h = b.Tag(b.k.signing, "1.0", D('1'), 1);
         h = b.Tag(b.k.signing, "1.0", D('2'), 2, h);
         h = b.Tag(b.k.signing, "1.0", D('3'), 3, h);
         b.Tag(b.k.signing, "1.0", D('4'), 4, h);
       },
       {{"this computer has seen a newer statement"}, {}, D('4'), 4, "signing", true, false},
       [](Input& in, const Keys&) { in.Seen = 5; }},
      {"seen equal to the newest passes",
       [](LogBuilder& b) {
         // Only a remembered number above the newest counts as a rollback; 2 against 2 passes, as
         // happens when the same tag is verified again.
         b.Register(b.k.root, b.k.signing);
         std::string h = b.Tag(b.k.signing, "1.0", D('1'), 1);
         b.Tag(b.k.signing, "1.0", D('2'), 2, h);
       },
       {{}, {}, D('2'), 2, "signing", true, true},
       [](Input& in, const Keys&) { in.Seen = 2; }},
      {"the tag points at another digest",
       [](LogBuilder& b) {
         // The finding does not empty the result: it still reports the digest that the log holds,
         // D('1'), and not the expected one.
         b.Register(b.k.root, b.k.signing);
         b.Tag(b.k.signing, "1.0", D('1'), 1);
       },
       {{"tag points at a different digest"}, {}, D('1'), 1, "signing", true, false},
       [](Input& in, const Keys&) { Expect(in, D('2')); }},
      {"a newest statement that is not canonical is passed over",
       [](LogBuilder& b) {
         // Loosen spoils the canonical form before signing. The statement is then no candidate at
         // all, so seq 1 is chosen and passes without an error or a warning.
         b.Register(b.k.root, b.k.signing);
         const std::string h1 = b.Tag(b.k.signing, "1.0", D('1'), 1);
         b.TagRaw(b.k.signing, Loosen(Canon(TagRecord(b.k.signing, "1.0", D('2'), 2, h1))));
       },
       {{}, {}, D('1'), 1, "signing", true, true}},
      {"a previous statement that is not canonical does not count",
       [](LogBuilder& b) {
         b.Register(b.k.root, b.k.signing);
         // The hash is taken over the loosened bytes, so it would match if the statement counted.
         // The finding is therefore a skipped number and not a wrong hash.
         const std::string loose = Loosen(Canon(TagRecord(b.k.signing, "1.0", D('1'), 1, "")));
         b.TagRaw(b.k.signing, loose);
         b.Tag(b.k.signing, "1.0", D('2'), 2, statement::Hash(loose));
       },
       {{"sequence skips a statement"}, {}, D('2'), 2, "signing", true, false}},
      {"a statement of another type is passed over",
       [](LogBuilder& b) {
         b.Register(b.k.root, b.k.signing);
         b.Tag(b.k.signing, "1.0", D('1'), 1);
         // Canonical, signed and with a higher seq; the type alone keeps it from being chosen.
         statement::Tag t = TagRecord(b.k.signing, "1.0", D('2'), 2, "");
         t.Type = "velmo.tag/v2";
         b.TagRaw(b.k.signing, Canon(t));
       },
       {{}, {}, D('1'), 1, "signing", true, true}},
      {"root not in the policy; revocation and chain still run",
       [](LogBuilder& b) {
         // Three findings at once, in the order publisher, revocation, chain: an untrusted root
         // does not end the run. The key revokes itself at entry 1, before its statement at entry
         // 2, and there is no seq 1.
         b.Register(b.k.root, b.k.signing);
         b.Revoke(b.k.signing, b.k.signing.ID());
         b.Tag(b.k.signing, "1.0", D('2'), 2, D('0'));
       },
       {{"root key is not in the policy", "key was revoked before this statement", "sequence skips a statement"},
        {}, D('2'), 2, "signing", true, false},
       [](Input& in, const Keys& k) { in.Rule.Roots = {k.root2.ID()}; }},
      {"no roots at all",
       [](LogBuilder& b) {
         // An empty list of roots trusts nobody; it does not switch the check off.
         b.Register(b.k.root, b.k.signing);
         b.Tag(b.k.signing, "1.0", D('1'), 1);
       },
       {{"root key is not in the policy"}, {}, D('1'), 1, "signing", true, false},
       [](Input& in, const Keys&) { in.Rule.Roots = {}; }},
      {"the signing key is not registered",
       [](LogBuilder& b) {
         // The registered key is signing2, while the statement is by signing. The lookup goes by
         // the key id that the statement names.
         b.Register(b.k.root, b.k.signing2);
         b.Tag(b.k.signing, "1.0", D('1'), 1);
       },
       {{"signing key is not registered"}, {}, D('1'), 1, "signing", true, false}},
      {"the registration lies beyond the anchored size",
       [](LogBuilder& b) {
         // The registration is entry 1 and the anchored checkpoint has size 1, so only the
         // statement at entry 0 is in view.
         b.Tag(b.k.signing, "1.0", D('1'), 1);
         b.Checkpoint(1);
         b.Register(b.k.root, b.k.signing);
         b.Checkpoint();
       },
       {{"signing key is not registered"}, {}, D('1'), 1, "signing", true, false},
       nullptr, "1.0", 0},
      {"statements beyond the anchored size are invisible",
       [](LogBuilder& b) {
         // The only checkpoint covers entries 0 and 1. Seq 2 is added after it, and although it is
         // valid and newer, seq 1 stays the answer.
         b.Register(b.k.root, b.k.signing);
         const std::string h1 = b.Tag(b.k.signing, "1.0", D('1'), 1);
         b.Checkpoint();
         b.Tag(b.k.signing, "1.0", D('2'), 2, h1);
       },
       {{}, {}, D('1'), 1, "signing", true, true}},
      {"a negative seq is never chosen",
       [](LogBuilder& b) {
         // As the only statement for the tag it leaves no candidate, so the run ends as if the tag
         // had never been logged.
         b.Register(b.k.root, b.k.signing);
         b.Tag(b.k.signing, "1.0", D('1'), -1);
       },
       {{"no tag statement in the anchored log"}, {}, "", 0, "", false, false}},
      {"seq 0 is chosen and has no chain",
       [](LogBuilder& b) {
         // 0 is the lowest seq that can be chosen. It is not the 1 that may start a chain, and the
         // statement at -3 is no predecessor for it.
         b.Register(b.k.root, b.k.signing);
         b.Tag(b.k.signing, "1.0", D('1'), -3);
         b.Tag(b.k.signing, "1.0", D('2'), 0);
       },
       {{"sequence skips a statement"}, {}, D('2'), 0, "signing", true, false}},
      {"no statement for the tag",
       [](LogBuilder& b) {
         b.Register(b.k.root, b.k.signing);
         b.Tag(b.k.signing, "2.0", D('1'), 1);
       },
       {{"no tag statement in the anchored log"}, {}, "", 0, "", false, false}},
      {"signed by another key than the one it names",
       [](LogBuilder& b) {
         // The envelope is signed by signing2 but the statement inside names signing. The
         // signature is checked against the key named, which is also the one reported.
         b.Register(b.k.root, b.k.signing);
         b.TagRaw(b.k.signing2, Canon(TagRecord(b.k.signing, "1.0", D('1'), 1, "")));
       },
       {{"signature"}, {}, D('1'), 1, "signing", true, false}},
      {"an envelope whose signatures were swapped for another statement's",
       [](LogBuilder& b) {
         // Both envelopes are signed by the right key, but over different statements (tags 1.0 and
         // 0.9). A valid signature by the key is not enough; it must cover this payload.
         b.Register(b.k.root, b.k.signing);
         const std::string good = Signed(b.k.signing, statement::kTagPayload, Canon(TagRecord(b.k.signing, "1.0", D('1'), 1, "")));
         const std::string other = Signed(b.k.signing, statement::kTagPayload, Canon(TagRecord(b.k.signing, "0.9", D('1'), 1, "")));
         dsse::Envelope e = must(dsse::Parse(good));
         e.signatures = must(dsse::Parse(other)).signatures;
         b.Add("tag", e.Marshal());
       },
       {{"signature"}, {}, D('1'), 1, "signing", true, false}},
      {"first registration with a forged delegation decides",
       [](LogBuilder& b) {
         // The first record names root but is signed by root2. The good registration after it does
         // not repair this, as the first one for a key id is the one used.
         b.RegisterRaw(b.k.root2, must(statement::Encode(RegisterRecord(b.k.root, b.k.signing))).bytes);
         b.Register(b.k.root, b.k.signing);
         b.Tag(b.k.signing, "1.0", D('1'), 1);
       },
       {{"delegation signature"}, {}, D('1'), 1, "signing", true, false}},
      {"a registration whose key id does not match its keys",
       [](LogBuilder& b) {
         // The changed id goes into the statement too; otherwise the lookup would not find this
         // registration and the finding would be "signing key is not registered".
         statement::Register g = RegisterRecord(b.k.root, b.k.signing);
         g.KeyID = OffByOne(g.KeyID);
         b.RegisterRaw(b.k.root, must(statement::Encode(g)).bytes);
         statement::Tag t = TagRecord(b.k.signing, "1.0", D('1'), 1, "");
         t.KeyID = g.KeyID;
         b.TagRaw(b.k.signing, Canon(t));
       },
       {{"key id mismatch"}, {}, D('1'), 1, "off", true, false}},
      {"a registration that is not canonical is passed over",
       [](LogBuilder& b) {
         // Passed over like a loosened tag statement, so the key counts as unregistered and no
         // complaint is made about the registration itself.
         b.RegisterRaw(b.k.root, Loosen(must(statement::Encode(RegisterRecord(b.k.root, b.k.signing))).bytes));
         b.Tag(b.k.signing, "1.0", D('1'), 1);
       },
       {{"signing key is not registered"}, {}, D('1'), 1, "signing", true, false}},
      {"a registration with an empty root id",
       [](LogBuilder& b) {
         // The registration is found and used, but an empty id is not among the trusted roots;
         // that is the only finding.
         statement::Register g = RegisterRecord(b.k.root, b.k.signing);
         g.RootID = "";
         b.RegisterRaw(b.k.root, must(statement::Encode(g)).bytes);
         b.Tag(b.k.signing, "1.0", D('1'), 1);
       },
       {{"root key is not in the policy"}, {}, D('1'), 1, "signing", true, false}},
      {"a registration of another type is passed over",
       [](LogBuilder& b) {
         statement::Register g = RegisterRecord(b.k.root, b.k.signing);
         g.Type = "velmo.register/v0";
         b.RegisterRaw(b.k.root, must(statement::Encode(g)).bytes);
         b.Tag(b.k.signing, "1.0", D('1'), 1);
       },
       {{"signing key is not registered"}, {}, D('1'), 1, "signing", true, false}},
      {"revoked by the root before the statement",
       [](LogBuilder& b) {
         // A root may revoke a key it registered, besides the key itself. The revocation is entry
         // 1 and the statement entry 2.
         b.Register(b.k.root, b.k.signing);
         b.Revoke(b.k.root, b.k.signing.ID());
         b.Tag(b.k.signing, "1.0", D('1'), 1);
       },
       {{"key was revoked before this statement"}, {}, D('1'), 1, "signing", true, false}},
      {"revoked after the statement",
       [](LogBuilder& b) {
         // Position in the log decides: the statement is entry 1 and the revocation entry 2, so
         // the statement keeps its standing.
         b.Register(b.k.root, b.k.signing);
         b.Tag(b.k.signing, "1.0", D('1'), 1);
         b.Revoke(b.k.signing, b.k.signing.ID());
       },
       {{}, {}, D('1'), 1, "signing", true, true}},
      {"a revocation of another key",
       [](LogBuilder& b) {
         b.Register(b.k.root, b.k.signing);
         b.Revoke(b.k.signing2, b.k.signing2.ID());
         b.Tag(b.k.signing, "1.0", D('1'), 1);
       },
       {{}, {}, D('1'), 1, "signing", true, true}},
      {"a revocation that is not canonical still counts",
       [](LogBuilder& b) {
         b.Register(b.k.root, b.k.signing);
         // The spaces make this form not canonical. Unlike tag statements and registrations it is
         // still honoured: passing over a revocation would let a revoked key go on signing.
         b.RevokeRaw(b.k.signing, "{\"type\": \"velmo.revoke/v1\", \"key_id\": \"" + b.k.signing.ID() + "\"}");
         b.Tag(b.k.signing, "1.0", D('1'), 1);
       },
       {{"key was revoked before this statement"}, {}, D('1'), 1, "signing", true, false}},
      {"a revocation written with escapes still counts",
       [](LogBuilder& b) {
         b.Register(b.k.root, b.k.signing);
         std::string id = b.k.signing.ID();
         // Replaces one character of the id by its JSON escape. The id matches only after
         // decoding, so a search for the plain text would miss this revocation; the type below
         // hides its slash the same way.
         id.replace(1, 1, "\\u005f");  // the "_" of "k_"
         b.RevokeRaw(b.k.signing, "{\"key_id\":\"" + id + "\",\"type\":\"velmo.revoke\\/v1\"}");
         b.Tag(b.k.signing, "1.0", D('1'), 1);
       },
       {{"key was revoked before this statement"}, {}, D('1'), 1, "signing", true, false}},
      {"a revocation of another type does not count",
       [](LogBuilder& b) {
         b.Register(b.k.root, b.k.signing);
         // The blank at the end of the type is enough: types are compared exactly.
         b.RevokeRaw(b.k.signing, "{\"key_id\":\"" + b.k.signing.ID() + "\",\"type\":\"velmo.revoke/v1 \"}");
         b.Tag(b.k.signing, "1.0", D('1'), 1);
       },
       {{}, {}, D('1'), 1, "signing", true, true}},
      {"an envelope with escapes and another member case is still read",
       [](LogBuilder& b) {
         b.Register(b.k.root, b.k.signing);
         const std::string h1 = b.Tag(b.k.signing, "1.0", D('1'), 1);
         std::string env = Signed(b.k.signing, statement::kTagPayload, Canon(TagRecord(b.k.signing, "1.0", D('2'), 2, h1)));
         // The 12 characters replaced are "payload":"e with its quotes, the e being the first
         // letter of the Base64 text. Member name, spacing and that letter change, yet the decoded
         // payload is the same and the signature still holds. If the envelope were written
         // differently, find would miss and replace would throw.
         env.replace(env.find("\"payload\":\"e"), 12, "\"PayLoad\" : \"\\u0065");
         b.Add("tag", env);
       },
       {{}, {}, D('2'), 2, "signing", true, true}},
      {"an envelope whose payload member is repeated takes the later",
       [](LogBuilder& b) {
         b.Register(b.k.root, b.k.signing);
         const std::string h1 = b.Tag(b.k.signing, "1.0", D('1'), 1);
         const std::string env = Signed(b.k.signing, statement::kTagPayload, Canon(TagRecord(b.k.signing, "1.0", D('2'), 2, h1)));
         const std::string decoy = Base64Encode(AsBytes(Canon(TagRecord(b.k.signing, "1.0", D('3'), 3, h1))));
         // Puts the decoy first and drops the opening brace of the real envelope. The decoy has
         // seq 3, so taking the earlier member would show as another digest and seq.
         b.Add("tag", "{\"payload\":\"" + decoy + "\"," + env.substr(1));
       },
       {{}, {}, D('2'), 2, "signing", true, true}},
      {"an unreadable envelope is passed over",
       [](LogBuilder& b) {
         b.Register(b.k.root, b.k.signing);
         const std::string h1 = b.Tag(b.k.signing, "1.0", D('1'), 1);
         const std::string env = Signed(b.k.signing, statement::kTagPayload, Canon(TagRecord(b.k.signing, "1.0", D('2'), 2, h1)));
         // Two ways to be unreadable: text after the closing brace, and a second signatures member
         // of the wrong kind. Both carry a valid seq 2 that must not be chosen.
         b.Add("tag", env + "}");
         b.Add("tag", env.substr(0, env.size() - 1) + ",\"signatures\":{}}");
       },
       {{}, {}, D('1'), 1, "signing", true, true}},
  };
  // The checks do not abort, so one failing scenario does not keep the later ones from running.
  for (const Scenario& s : cases) Check(s);
}

// --- Digest statements and witness records ---------------------------------------------------

void Require(Input& in, const char* what) { in.Rule.Require = what; }

// Digest statements are found by repository and expected digest, and the last one logged is used,
// where a tag run takes the highest seq. They have no chain, hence seq 0 throughout.
TEST(EngineDigest, Scenarios) {
  const std::vector<Scenario> cases = {
      {"a registered digest statement passes",
       [](LogBuilder& b) {
         b.Register(b.k.root, b.k.signing);
         b.Digest(b.k.signing, D('1'));
       },
       {{}, {}, D('1'), 0, "signing", true, true},
       [](Input& in, const Keys&) { Require(in, "digest"); Expect(in, D('1')); },
       ""},
      {"the later of two statements for the digest is checked",
       [](LogBuilder& b) {
         // The error proves which statement was picked: signing2 is registered under root2, which
         // the rule does not trust, while the earlier statement by signing would pass. The last
         // two lines are for another digest and another repository and must not displace it.
         b.Register(b.k.root, b.k.signing);
         b.Register(b.k.root2, b.k.signing2);
         b.Digest(b.k.signing, D('1'));
         b.Digest(b.k.signing2, D('1'));
         b.Digest(b.k.signing, D('2'));
         b.Digest(b.k.signing, D('1'), "localhost:5000/acme/other");
       },
       {{"root key is not in the policy"}, {}, D('1'), 0, "signing2", true, false},
       [](Input& in, const Keys&) { Require(in, "digest"); Expect(in, D('1')); },
       ""},
      {"a statement for another digest is no candidate",
       [](LogBuilder& b) {
         b.Register(b.k.root, b.k.signing);
         b.Digest(b.k.signing, D('2'));
       },
       {{"no digest statement in the anchored log"}, {}, "", 0, "", false, false},
       [](Input& in, const Keys&) { Require(in, "digest"); Expect(in, D('1')); },
       ""},
      {"no expected digest finds nothing",
       [](LogBuilder& b) {
         // Without an expected digest there is nothing to look up; the engine does not fall back
         // on any statement of the repository.
         b.Register(b.k.root, b.k.signing);
         b.Digest(b.k.signing, D('1'));
       },
       {{"no digest statement in the anchored log"}, {}, "", 0, "", false, false},
       [](Input& in, const Keys&) { Require(in, "digest"); },
       ""},
      {"a digest statement that is not canonical is passed over",
       [](LogBuilder& b) {
         b.Register(b.k.root, b.k.signing);
         b.Digest(b.k.signing, D('1'));
         // Made by signing2, which is not registered here. Were the loosened statement chosen,
         // being the later, the run would report that key and fail.
         statement::DigestDoc d{statement::kDigestType, kRepo, D('1'), statement::FormatTime(kTime), b.k.signing2.ID()};
         b.DigestRaw(b.k.signing2, Loosen(must(statement::Encode(d)).bytes));
       },
       {{}, {}, D('1'), 0, "signing", true, true},
       [](Input& in, const Keys&) { Require(in, "digest"); Expect(in, D('1')); },
       ""},
      {"publisher, revocation and inclusion all run",
       [](LogBuilder& b) {
         // With no registration in the log, the revocation is still looked for, so both findings
         // appear, publisher first.
         b.Revoke(b.k.signing, b.k.signing.ID());
         b.Digest(b.k.signing, D('1'));
       },
       {{"signing key is not registered", "key was revoked before this statement"}, {}, D('1'), 0, "signing", true, false},
       [](Input& in, const Keys&) { Require(in, "digest"); Expect(in, D('1')); },
       ""},
      {"a digest statement signed by another key",
       [](LogBuilder& b) {
         b.Register(b.k.root, b.k.signing);
         // Names signing but is signed by signing2, as in the tag scenario of the same kind: the
         // signature is held against the key named.
         statement::DigestDoc d{statement::kDigestType, kRepo, D('1'), statement::FormatTime(kTime), b.k.signing.ID()};
         b.DigestRaw(b.k.signing2, must(statement::Encode(d)).bytes);
       },
       {{"signature"}, {}, D('1'), 0, "signing", true, false},
       [](Input& in, const Keys&) { Require(in, "digest"); Expect(in, D('1')); },
       ""},
  };
  for (const Scenario& s : cases) Check(s);
}

// A witness record is no statement by a publisher: the result has no key, found stays false and
// there is no pull line, even when the run passes.
TEST(EngineWitness, Scenarios) {
  const std::vector<Scenario> cases = {
      {"the later witness record saw another digest",
       [](LogBuilder& b) {
         // The last record for the tag counts, D('2'), and it differs from the expected D('1').
         // The record after it has the expected digest but belongs to tag 2.0.
         b.Witness("1.0", D('1'));
         b.Witness("1.0", D('2'));
         b.Witness("2.0", D('1'));
       },
       {{"witness saw a different digest"}, {}, D('2'), 0, "", false, false},
       [](Input& in, const Keys&) { Require(in, "witness"); Expect(in, D('1')); }},
      {"a later record with an empty digest hides an earlier one",
       [](LogBuilder& b) {
         // The later record replaces the earlier one first, and only then is its empty digest
         // taken as no record. D('1') is not brought back, even though it is the one expected.
         b.Witness("1.0", D('1'));
         b.Witness("1.0", "");
       },
       {{"no witness record in the anchored log"}, {}, "", 0, "", false, false},
       [](Input& in, const Keys&) { Require(in, "witness"); Expect(in, D('1')); }},
      {"no expected digest passes and tells what was seen, without a pull line",
       [](LogBuilder& b) { b.Witness("1.0", D('1')); },
       {{}, {}, D('1'), 0, "", false, false},
       [](Input& in, const Keys&) { Require(in, "witness"); }},
      {"records need neither canonical form, nor type, nor plain spelling",
       [](LogBuilder& b) {
         // Expecting D('2') shows that the odd record is the one read: had its type, escaped
         // slashes or capital TAG ruled it out, this plain one with D('1') would have been used
         // and the digests would differ.
         b.Witness("1.0", D('1'));
         b.WitnessRaw("{ \"type\": \"anything\", \"repo\": \"localhost:5000\\/acme\\/app\", \"TAG\": \"1.0\", \"digest\": \"" +
                      D('2') + "\" }");
       },
       {{}, {}, D('2'), 0, "", false, false},
       [](Input& in, const Keys&) { Require(in, "witness"); Expect(in, D('2')); }},
      {"records beyond the anchored size do not count",
       [](LogBuilder& b) {
         // The checkpoint has size 1, so the second record, entry 1, is out of view and the
         // expected D('1') still matches.
         b.Witness("1.0", D('1'));
         b.Checkpoint();
         b.Witness("1.0", D('2'));
       },
       {{}, {}, D('1'), 0, "", false, false},
       [](Input& in, const Keys&) { Require(in, "witness"); Expect(in, D('1')); },
       "1.0", 0},
      {"no record for the tag",
       [](LogBuilder& b) { b.Witness("2.0", D('1')); },
       {{"no witness record in the anchored log"}, {}, "", 0, "", false, false},
       [](Input& in, const Keys&) { Require(in, "witness"); }},
  };
  for (const Scenario& s : cases) Check(s);
}

// --- The run ---------------------------------------------------------------------------------

void Chain(LogBuilder& b) {
  // A log that passes by itself, so that in the scenarios using it the findings come from the
  // tweak alone. Its signature fits Scenario::build and it is passed there directly.
  b.Register(b.k.root, b.k.signing);
  b.Tag(b.k.signing, "1.0", D('1'), 1);
}

// These scenarios vary the anchor, clock, keys and rule. An anchor that fits no checkpoint or a
// missing log ends the run with an empty result, while a bad note or an old checkpoint is reported
// beside the statement checks. Age is compared exactly but printed in whole seconds: 15m0.9s fails
// and reads 15m0s, exactly 15m passes. With a limit of -1h even an age of 0s is too old.
TEST(EngineRun, Scenarios) {
  const std::vector<Scenario> cases = {
      {"anchored on the smaller of two checkpoints",
       [](LogBuilder& b) {
         // The anchored checkpoint has size 2 and leaves out entry 2, the seq 2 added next. Its
         // prev is made up, so using the larger checkpoint would give another digest and a failed
         // chain.
         Chain(b);
         b.Tag(b.k.signing, "1.0", D('2'), 2, "whatever");
         b.Checkpoint(3);
         b.Checkpoint(2);
       },
       {{}, {}, D('1'), 1, "signing", true, true},
       nullptr, "1.0", 1},
      {"an anchor that differs in the note hash only",
       Chain,
       {{"checkpoint does not match the Solana account"}, {}, "", 0, "", false, false},
       [](Input& in, const Keys&) { in.Anchor.NoteHash[0] ^= 1; }},
      {"an anchor that differs in the slot only",
       Chain,
       {{"checkpoint does not match the Solana account"}, {}, "", 0, "", false, false},
       [](Input& in, const Keys&) { in.Anchor.Slot++; }},
      {"15m0.9s old under the default limit",
       Chain,
       {{"checkpoint is 15m0s old"}, {}, D('1'), 1, "signing", true, false},
       [](Input& in, const Keys&) { in.Now += 15min + 900ms; }},
      {"exactly 15m old",
       Chain,
       {{}, {}, D('1'), 1, "signing", true, true},
       [](Input& in, const Keys&) { in.Now += 15min; }},
      {"a zero limit means 15 minutes",
       Chain,
       {{"checkpoint is 1h0m5s old"}, {}, D('1'), 1, "signing", true, false},
       [](Input& in, const Keys&) { in.Now += 1h + 5s; in.Rule.MaxCheckpointAge = 0ns; }},
      {"a longer limit from the rule",
       Chain,
       {{}, {}, D('1'), 1, "signing", true, true},
       [](Input& in, const Keys&) { in.Now += 59min; in.Rule.MaxCheckpointAge = 1h; }},
      {"a negative limit fails every checkpoint",
       Chain,
       {{"checkpoint is 0s old"}, {}, D('1'), 1, "signing", true, false},
       [](Input& in, const Keys&) { in.Rule.MaxCheckpointAge = -1h; }},
      {"a checkpoint from the future is not old",
       Chain,
       {{}, {}, D('1'), 1, "signing", true, true},
       [](Input& in, const Keys&) { in.Now -= 24h; }},
      {"a note that fails its check; the statement check still runs",
       Chain,
       {{"checkpoint signature", "tag points at a different digest"}, {}, D('1'), 1, "signing", true, false},
       [](Input& in, const Keys& k) { in.LogKey = k.otherLog.Public(); Expect(in, D('2')); }},
      {"under warn every finding warns and the pull line is set",
       Chain,
       {{}, {"checkpoint signature", "checkpoint is 20m0s old", "tag points at a different digest"}, D('1'), 1,
        "signing", true, true},
       [](Input& in, const Keys& k) {
         // Three independent findings, to show that warn moves the whole list from errors to
         // warnings in its order and still gives the pull line.
         in.LogKey = k.otherLog.Public();
         in.Now += 20min;
         Expect(in, D('2'));
         in.Rule.OnFail = "warn";
       }},
      {"Warn with a capital W denies",
       Chain,
       {{"checkpoint signature"}, {}, D('1'), 1, "signing", true, false},
       [](Input& in, const Keys& k) { in.LogKey = k.otherLog.Public(); in.Rule.OnFail = "Warn"; }},
      {"under warn without a statement there is no pull line",
       [](LogBuilder& b) { b.Register(b.k.root, b.k.signing); },
       {{}, {"no tag statement in the anchored log"}, "", 0, "", false, false},
       [](Input& in, const Keys&) { in.Rule.OnFail = "warn"; }},
      {"Require Digest with a capital D runs the tag check",
       Chain,
       {{}, {}, D('1'), 1, "signing", true, true},
       [](Input& in, const Keys&) { Require(in, "Digest"); }},
      {"an unknown Require word runs the tag check",
       Chain,
       {{}, {}, D('1'), 1, "signing", true, true},
       [](Input& in, const Keys&) { Require(in, "signature"); }},
      {"no log",
       Chain,
       {{"no log"}, {}, "", 0, "", false, false},
       [](Input& in, const Keys&) { in.Log = nullptr; }},
  };
  for (const Scenario& s : cases) Check(s);
}

// A rule that lists three cosigners, and what the caller read of the cosigned checkpoint.
void Cosigners(Input& in, size_t quorum, bool read, uint64_t size, size_t count) {
  // Only the length of this list matters here, as the caller passes in the count of cosignatures:
  // a quorum of 0 means all three.
  in.Rule.Cosigners = {"k_a", "k_b", "k_c"};
  in.Rule.CosignerQuorum = quorum;
  // The message is filled in only when nothing was read.
  in.Cosigners = Cosigned{read, size, count, read ? "" : "the log serves no cosigned checkpoint"};
}

// Two separate conditions: enough cosignatures, and a cosigned size that covers the checked
// statement. Entry 1 needs a size of at least 2; at size 1 it fails even with all three
// cosignatures.
TEST(EngineCosigners, Scenarios) {
  // Chain logs the register statement at entry 0 and the tag statement at entry 1.
  const Want pass{{}, {}, D('1'), 1, "signing", true, true};
  const std::vector<Scenario> cases = {
      {"quorum met", Chain, pass, [](Input& in, const Keys&) { Cosigners(in, 2, true, 2, 2); }},
      {"every cosigner by default", Chain, pass, [](Input& in, const Keys&) { Cosigners(in, 0, true, 2, 3); }},
      {"one short of the quorum", Chain,
       {{"checkpoint has 1 of 2 required cosignatures"}, {}, D('1'), 1, "signing", true, false},
       [](Input& in, const Keys&) { Cosigners(in, 2, true, 2, 1); }},
      {"the default quorum is every cosigner listed", Chain,
       {{"checkpoint has 2 of 3 required cosignatures"}, {}, D('1'), 1, "signing", true, false},
       [](Input& in, const Keys&) { Cosigners(in, 0, true, 2, 2); }},
      {"no cosigned checkpoint read", Chain,
       {{"checkpoint has 0 of 2 required cosignatures"}, {}, D('1'), 1, "signing", true, false},
       [](Input& in, const Keys&) { Cosigners(in, 2, false, 0, 0); }},
      {"under warn a missing quorum warns", Chain,
       {{}, {"checkpoint has 1 of 2 required cosignatures"}, D('1'), 1, "signing", true, true},
       [](Input& in, const Keys&) {
         // One cosignature of two, with the size in order, so the quorum is the only finding there
         // is to turn into a warning.
         Cosigners(in, 2, true, 2, 1);
         in.Rule.OnFail = "warn";
       }},
      {"a statement logged after the newest cosigned checkpoint", Chain,
       {{"entry 1 was logged after the newest cosigned checkpoint (size 1)"}, {}, D('1'), 1, "signing", true, false},
       [](Input& in, const Keys&) { Cosigners(in, 2, true, 1, 3); }},
      {"a statement just inside the cosigned checkpoint", Chain, pass,
       [](Input& in, const Keys&) { Cosigners(in, 2, true, 2, 2); }},
      {"a rule without cosigners ignores what was read", Chain, pass,
       [](Input& in, const Keys&) { in.Cosigners = Cosigned{false, 0, 0, "nothing"}; }},
  };
  for (const Scenario& s : cases) Check(s);
}

// A run must judge the note of the checkpoint it is anchored on. If it took the note of another
// one of the same size, the first anchor would pass or the second would fail.
TEST(EngineRun, ChecksTheAnchoredCheckpointsNoteNotAnother) {
  // Two checkpoints of the same size: one signed by the log key, one by another key.
  LogBuilder b;
  Chain(b);
  b.Checkpoint(0, kTime, &b.k.otherLog);
  // One second later than the first, so that the two differ in time as well as in signing key.
  b.Checkpoint(0, kTime + 1);
  const tlog::Log log = b.Restore();
  Input in;
  in.Log = &log;
  in.LogKey = b.k.log.Public();
  // The checkpoints are 1 and 0 seconds old at this time, so age adds no finding to either run.
  in.Now = std::chrono::system_clock::time_point(std::chrono::seconds(kTime + 1));
  in.Rule.Roots = {b.k.root.ID()};
  in.Anchor = log.AnchorOf(log.Checkpoints[0]);
  EXPECT_EQ(Tag(kRepo, "1.0", in).Errors, Strings{"checkpoint signature"});
  // Only the anchor changes between the two runs; log, key, clock and rule are the same.
  in.Anchor = log.AnchorOf(log.Checkpoints[1]);
  EXPECT_TRUE(Tag(kRepo, "1.0", in).OK);
}

// Check builds the wanted pull line from kRepo and the digest of the result. Here it is written
// out in full, so that the exact text a user would run is pinned down as well.
TEST(EngineRun, PullLineNamesRepositoryAndDigest) {
  LogBuilder b;
  Chain(b);
  const tlog::Log log = b.Restore();
  Input in;
  in.Log = &log;
  in.LogKey = b.k.log.Public();
  in.Anchor = log.AnchorOf(log.Checkpoints.back());
  // Equal to the checkpoint's time if that is the builder's default, and any gap has to stay
  // within the 15 minutes for the run to pass.
  in.Now = std::chrono::system_clock::time_point(std::chrono::seconds(kTime));
  in.Rule.Roots = {b.k.root.ID()};
  const Result r = Tag("localhost:5000/acme/app", "1.0", in);
  EXPECT_EQ(r.Pull, "docker pull localhost:5000/acme/app@sha256:1111111111111111111111111111111111111111111111111111111111111111");
}

}  // namespace
}  // namespace velmo::verify::testing
