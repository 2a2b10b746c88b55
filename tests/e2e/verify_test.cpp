// The consumer's path with the real programs: verify live against the log and the registry, from
// bundle files without either, under policy files and --root, after the tag moved, after a
// revocation and after a rollback.
#include <gtest/gtest.h>

#include <functional>

#include "base/encoding.h"
#include "harness.h"
#include "json/json.h"
#include "world.h"

namespace e2e {
namespace {

using Lines = std::vector<std::string>;
using velmo::json::Value;

// Well-formed digests that no test pushes to the registry. A test that signs or verifies them by
// tag has to pass the digest itself, because the registry could not supply it.
const std::string kDigestA = "sha256:" + std::string(64, 'a');
const std::string kDigestB = "sha256:" + std::string(64, 'b');
// A made-up root that no publisher in these tests holds, so a policy naming only this root cannot
// be met by their keys.
const std::string kOtherRoot = "k_root_" + std::string(32, 'q');

// Returns a pointer into obj, so a write through it edits the JSON tree in place. It stays valid
// only while obj lives and its member list is not changed. The first member with the name wins,
// and a missing name gives null.
Value* member(Value& obj, const std::string& name) {
  for (auto& [k, m] : obj.members)
    if (k == name) return &m;
  return nullptr;
}

// The seen number of a tag in the user's state file for the log; -1 when there is none.
int64_t seenOf(const User& u, const std::string& server, const std::string& key) {
  // A user who has never pinned a log may have no state file at all, which counts as nothing seen.
  if (!exists(u.statePath())) return -1;
  Value st = parse(readFile(u.statePath()));
  Value* logs = member(st, "logs");
  // Each step passes a null on, so a missing log, a missing seen map and a missing tag all end in
  // -1 instead of a crash. The pointers lead into st, which has to outlive them.
  Value* log = logs ? member(*logs, server) : nullptr;
  Value* seen = log ? member(*log, "seen") : nullptr;
  Value* n = seen ? member(*seen, key) : nullptr;
  return n ? std::stoll(n->text) : -1;
}

// A publisher with a registered key "acme" and the report lines that describe its key.
struct Publisher {
  User user;
  // Making the key also adds entries to the log at server. Tests therefore read the tree size
  // after building a Publisher, and NothingSigned builds one just to fill the log.
  explicit Publisher(const std::string& server) : user(server) { makeKey(user, "acme"); }
  std::string kid() const { return user.keyID("acme"); }
  std::string root() const { return user.rootID("acme"); }
  // Without a digest the tag is looked up in the registry, so it must have been pushed before.
  // With one, the registry is not asked, and the repository may even sit on a dead port.
  void sign(const std::string& ref, const std::string& digest = "") const {
    std::vector<std::string> args{"sign", ref, "--name", "acme"};
    if (!digest.empty()) args.insert(args.end(), {"--digest", digest});
    ok(user, args);
  }
  // The command prints the bundle on stdout, and this stores it in file. The copy is frozen at
  // this moment: statements signed later are not in it. Returns file so that the call can be used
  // in place.
  std::string bundle(const std::string& ref, const std::string& file) const {
    const Outcome r = ok(user, {"bundle", ref});
    writeFile(file, r.out);
    return file;
  }
};

// This line appears only when neither a policy file nor --root says whom to trust.
std::string policyLine(const Publisher& p, const std::string& repo) {
  return "..  policy     no policy file: trusting " + shortK(p.root()) + ", the root that holds " + repo + " in the log";
}
// The root printed is the one the policy names, not necessarily the one that holds the key. An
// empty root means the publisher's own. Pass "!!" as the mark when the policy does not accept the
// key.
std::string keyLine(const Publisher& p, const std::string& state = "active", const std::string& root = "",
                    const char* mark = "ok") {
  return std::string(mark) + "  key        " + shortK(p.kid()) + " " + state + ", root " +
         shortK(root.empty() ? p.root() : root) + ", push not proven";
}
// The size is that of the checkpoint checked: the current tree for a live log, the tree at
// bundling time for a bundle.
std::string inclusionLine(uint64_t size) {
  return "ok  inclusion  checkpoint " + grouped(size) + ", checked on this machine";
}
const std::string kSignaturesOK = "ok  signatures ed25519 ok  ml-dsa-65 ok";

// Compares report lines, letting the anchor line have any age.
void expectReport(const Outcome& r, const Lines& want) {
  Lines got = r.lines();
  // A fatal check, because the loop below indexes got by the positions of want. It leaves only
  // this helper; the calling test goes on.
  ASSERT_EQ(got.size(), want.size()) << r.out << r.err;
  for (size_t i = 0; i < want.size(); i++) {
    if (want[i] == "<anchor>")
      EXPECT_TRUE(isAnchorLine(got[i])) << got[i];
    else
      EXPECT_EQ(got[i], want[i]);
  }
}

// Runs the full live path twice: the first run pins the log key and stores the seen number, the
// second has to give the same report without the pin line.
TEST(Verify, PassRaisesTheSeenNumber) {
  World& w = world();
  Publisher pub(w.log->url());
  const std::string repo = repoOf(w.registry->host());
  const std::string path = repo.substr(repo.find('/') + 1);
  w.registry->push(path, "1.0", "first");
  pub.sign(repo + ":1.0");
  // Pushing again moves the tag to a new digest, so signing it once more logs statement #2, and
  // that is the one the report must show.
  const std::string second = w.registry->push(path, "1.0", "second");
  pub.sign(repo + ":1.0");

  User consumer(w.log->url());
  // The tree size is read once for both runs, which works because verifying adds no entries to the
  // log.
  const Lines report = {policyLine(pub, repo),
                        "ok  tag        1.0 -> " + shortD(second) + "   statement #2",
                        kSignaturesOK,
                        keyLine(pub),
                        inclusionLine(w.log->treeSize()),
                        "<anchor>",
                        "PASS -> docker pull " + repo + "@" + second};
  Outcome r = ok(consumer, {"verify", repo + ":1.0"});
  EXPECT_EQ(r.err, "");
  Lines want{"$ velmo verify " + repo + ":1.0", "..  log key    pinned " + w.log->keyID() + " on first use (" + w.log->url() + ")"};
  want.insert(want.end(), report.begin(), report.end());
  expectReport(r, want);
  EXPECT_EQ(seenOf(consumer, w.log->url(), repo + ":1.0"), 2);

  // The second run knows the log: no pin line.
  r = ok(consumer, {"verify", repo + ":1.0"});
  // Index 1 is the pin line, right after the echoed command. The rest of the report must not
  // change.
  want.erase(want.begin() + 1);
  expectReport(r, want);
}

TEST(Verify, TagMovedInTheRegistry) {
  World& w = world();
  Publisher pub(w.log->url());
  const std::string repo = repoOf(w.registry->host());
  const std::string path = repo.substr(repo.find('/') + 1);
  const std::string signedDigest = w.registry->push(path, "1.0", "signed");
  pub.sign(repo + ":1.0");
  // Pushed after signing, so the log still names signedDigest while the registry answers with
  // moved. The report has to show both.
  const std::string moved = w.registry->push(path, "1.0", "moved");

  User consumer(w.log->url());
  ok(consumer, {"log"});  // pins the log key first, so the report starts at the policy line
  const Outcome r = consumer.velmo({"verify", repo + ":1.0"});
  // The empty text means nothing on stderr: a denied check is reported on stdout with exit status
  // 1.
  expectRefusal(r, 1, "");
  expectReport(r, {"$ velmo verify " + repo + ":1.0", policyLine(pub, repo),
                   "!!  tag        1.0 -> " + shortD(signedDigest) + "   statement #1",
                   "!!  registry   1.0 -> " + shortD(moved) + " now", kSignaturesOK, keyLine(pub),
                   inclusionLine(w.log->treeSize()), "<anchor>", "FAIL tag points at a different digest",
                   "DENY  policy (none) on_fail: deny"});
  EXPECT_EQ(seenOf(consumer, w.log->url(), repo + ":1.0"), -1) << "a DENY records nothing";
}

// A key revoked after its statement was logged: the statement still passes, and the key line
// tells of the revocation.
TEST(Verify, KeyRevokedAfterTheStatement) {
  World& w = world();
  Publisher pub(w.log->url());
  const std::string repo = repoOf(w.registry->host());
  pub.sign(repo + ":1.0", kDigestA);
  // Must be read before the revocation. Entries count from 0, so the tree size is the number the
  // next entry gets: with 5 entries, numbered 0 to 4, the revocation becomes entry 5.
  const uint64_t revokedAt = w.log->treeSize();
  ok(pub.user, {"key", "revoke", pub.kid(), "--name", "acme", "--yes"});

  User consumer(w.log->url());
  ok(consumer, {"log"});
  const Outcome r = ok(consumer, {"verify", repo + ":1.0", "--digest", kDigestA});
  expectReport(r, {"$ velmo verify " + repo + ":1.0", policyLine(pub, repo),
                   "ok  tag        1.0 -> " + shortD(kDigestA) + "   statement #1", kSignaturesOK,
                   keyLine(pub, "revoked at entry " + grouped(revokedAt)), inclusionLine(w.log->treeSize()), "<anchor>",
                   "PASS -> docker pull " + repo + "@" + kDigestA});
}

TEST(Verify, PoliciesAndRoots) {
  World& w = world();
  Publisher pub(w.log->url());
  const std::string repo = repoOf(w.registry->host());
  pub.sign(repo + ":1.0", kDigestA);
  // Matches the repository by wildcard, while other policies below name it in full, so both kinds
  // of match are covered.
  const std::string pattern = w.registry->host() + "/acme/*";

  User consumer(w.log->url());
  ok(consumer, {"log"});
  TempDir files;
  // Writes a policy into the temporary directory and returns its path, so files has to outlive the
  // commands that read it.
  auto policy = [&](const std::string& name, const std::string& body) {
    writeFile(files / name, body);
    return files / name;
  };
  // The policy files differ in form on purpose: with and without a version line, quoted and plain
  // patterns, and roots given as a list or as a single value.
  const std::string good = policy("good.yaml", "version: 1\nrules:\n  - match: " + pattern + "\n    roots: [" +
                                                   pub.root() + "]\n");
  // The publisher's root comes second. One matching root is enough to pass, though the key line
  // still shows the first.
  const std::string stranger = policy("stranger.yaml", "rules:\n  - match: " + pattern + "\n    roots: [\"" +
                                                           kOtherRoot + "\", " + pub.root() + "]\n");
  const std::string warn = policy("warn.yaml", "rules:\n  - match: \"" + pattern + "\"\n    roots: " + kOtherRoot +
                                                   "\n    on_fail: warn\n");
  // The file the command reads by itself when no --policy is given.
  TempDir cwd;
  writeFile(cwd / "velmo-policy.yaml", "rules:\n  - match: " + repo + "\n    roots: [" + pub.root() + "]\n");

  const std::string head = "$ velmo verify " + repo + ":1.0";
  const std::string tagLine = "ok  tag        1.0 -> " + shortD(kDigestA) + "   statement #1";
  const std::string pass = "PASS -> docker pull " + repo + "@" + kDigestA;
  const uint64_t size = w.log->treeSize();
  // The directory in cwd is where the command runs, which decides whether it finds a
  // velmo-policy.yaml. The flags are added after the common arguments.
  struct Case {
    const char* what;
    std::vector<std::string> flags;
    std::string cwd;
    int status;
    Lines report;
  };
  // No report here has a policy line, since each case names its trust by file or by --root. A
  // warning policy keeps status 0 and still prints PASS after the WARN line. The last case runs
  // where velmo-policy.yaml would accept the publisher, which shows that --root overrides that
  // file; its DENY line then names the repository instead of a pattern.
  const Case cases[] = {
      {"policy file that trusts the root", {"--policy", good}, "", 0,
       {head, tagLine, kSignaturesOK, keyLine(pub), inclusionLine(size), "<anchor>", pass}},
      {"./velmo-policy.yaml", {}, cwd.path(), 0,
       {head, tagLine, kSignaturesOK, keyLine(pub), inclusionLine(size), "<anchor>", pass}},
      {"the key line names the rule's first root", {"--policy", stranger}, "", 0,
       {head, tagLine, kSignaturesOK, keyLine(pub, "active", kOtherRoot), inclusionLine(size), "<anchor>", pass}},
      {"a policy that warns", {"--policy", warn}, "", 0,
       {head, tagLine, kSignaturesOK, keyLine(pub, "active", kOtherRoot, "!!"), inclusionLine(size), "<anchor>",
        "WARN root key is not in the policy", pass}},
      {"--root of the publisher; --policy is not opened", {"--root", pub.root(), "--policy", files / "missing.yaml"}, "",
       0, {head, tagLine, kSignaturesOK, keyLine(pub), inclusionLine(size), "<anchor>", pass}},
      {"--root of a stranger", {"--root", kOtherRoot}, cwd.path(), 1,
       {head, tagLine, kSignaturesOK, keyLine(pub, "active", kOtherRoot, "!!"), inclusionLine(size), "<anchor>",
        "FAIL root key is not in the policy", "DENY  policy " + repo + " on_fail: deny"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args{"verify", repo + ":1.0", "--digest", kDigestA};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const Outcome r = consumer.velmo(args, c.cwd);
    // Used for passing cases too: with status 0 and an empty text it checks the exit status and
    // that stderr is empty.
    expectRefusal(r, c.status, "");
    expectReport(r, c.report);
  }
  // Has no on_fail, so the default, deny, applies. The DENY line names the rule by its pattern.
  const std::string denying = policy("deny.yaml", "rules:\n  - match: " + pattern + "\n    roots: [" + kOtherRoot + "]\n");
  Outcome r = consumer.velmo({"verify", repo + ":1.0", "--digest", kDigestA, "--policy", denying});
  expectRefusal(r, 1, "");
  EXPECT_EQ(r.lines().back(), "DENY  policy " + pattern + " on_fail: deny");

  // Policy files that end the command before the log is read.
  const std::string noMatch = policy("nomatch.yaml", "rules:\n  - match: elsewhere/*\n    roots: [" + pub.root() + "]\n");
  const std::string noRoots = policy("noroots.yaml", "rules:\n  - match: " + pattern + "\n");
  const std::string broken = policy("broken.yaml", "rules:\n  - match: " + pattern + "\n    oops\n");
  struct Refusal {
    std::string file;
    int status;
    std::string err;
  };
  // Status 1 means the policy was read and lets nothing pass, status 2 that it could not be
  // parsed.
  const Refusal refusals[] = {
      {noMatch, 1, "FAIL no rule in " + noMatch + " matches " + repo},
      {noRoots, 1, "FAIL the rule for " + repo + " names no roots, so nothing passes"},
      {broken, 2, "policy " + broken + ": policy line \"oops\""},
  };
  for (const Refusal& f : refusals) {
    SCOPED_TRACE(f.file);
    // No --digest is needed although the tag was never pushed, because the command stops before it
    // asks the registry.
    r = consumer.velmo({"verify", repo + ":1.0", "--policy", f.file});
    expectRefusal(r, f.status, "velmo: " + f.err + "\n");
    EXPECT_EQ(r.out, head + "\n");
  }
  // Only the start of the message is compared, up to the path. The same missing file did no harm
  // above, where --root was given.
  r = consumer.velmo({"verify", repo + ":1.0", "--policy", files / "missing.yaml"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.err.starts_with("velmo: policy " + files / "missing.yaml" + ": ")) << r.err;
}

// With a bundle and a digest, neither the log nor the registry is needed.
TEST(Verify, OfflineFromABundle) {
  World& w = world();
  // Nothing answers on these ports, so a command that tried to reach the log or the registry would
  // fail and show it.
  DeadPort deadRegistry, deadLog;
  Publisher pub(w.log->url());
  const std::string repo = "127.0.0.1:" + std::to_string(deadRegistry.port()) + "/acme/offline";
  pub.sign(repo + ":1.0", kDigestA);
  TempDir files;
  const std::string file = pub.bundle(repo + ":1.0", files / "app.velmo");
  // Equals the size in the bundle's checkpoint only because nothing is logged between bundling and
  // this line.
  const uint64_t size = w.log->treeSize();

  User offline("http://127.0.0.1:" + std::to_string(deadLog.port()));
  const std::string head = "$ velmo verify " + repo + ":1.0";
  const std::string fromBundle = "..  log key    " + w.log->keyID() + " taken from the bundle (not pinned on this computer)";
  // Leaves out the echoed command, which differs from run to run; with() puts it in front.
  const Lines passing{fromBundle, policyLine(pub, repo), "ok  tag        1.0 -> " + shortD(kDigestA) + "   statement #1",
                      kSignaturesOK, keyLine(pub), inclusionLine(size), "<anchor>",
                      "PASS -> docker pull " + repo + "@" + kDigestA};
  auto with = [](std::string first, const Lines& rest) {
    Lines l{std::move(first)};
    l.insert(l.end(), rest.begin(), rest.end());
    return l;
  };

  Outcome r = ok(offline, {"verify", "--bundle", file, repo + ":1.0", "--digest", kDigestA});
  expectReport(r, with(head, passing));
  // The digest in the reference serves as well, and wins over --digest.
  r = ok(offline, {"verify", "--bundle", file, repo + ":1.0@" + kDigestA, "--digest", kDigestB});
  expectReport(r, with("$ velmo verify " + repo + ":1.0@" + kDigestA, passing));
  EXPECT_FALSE(exists(offline.statePath())) << "a bundle never pins and an unpinned log records nothing";

  // Without a digest the registry is still asked, and cannot be reached.
  r = offline.velmo({"verify", "--bundle", file, repo + ":1.0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("velmo: FAIL registry: ")) << r.err;
  EXPECT_TRUE(r.err.ends_with(" (pass --digest to check a digest you know)\n")) << r.err;
  EXPECT_EQ(r.lines(), (Lines{head, fromBundle, policyLine(pub, repo)}));

  // A state file that pins the log but has no seen map (written by hand) gets one after a PASS.
  const Value logKey = parse(http("GET", w.log->url() + "/api/v1/log-key").body);
  writeFile(offline.statePath(), "{\"logs\":{\"" + w.log->url() + "\":{\"log_key\":" + velmo::json::Write(logKey) + "}}}",
            0600);
  r = ok(offline, {"verify", "--bundle", file, repo + ":1.0", "--digest", kDigestA});
  Lines pinnedReport = with(head, passing);
  // Drops the "taken from the bundle" line at index 1, which is not printed once the key is
  // pinned.
  pinnedReport.erase(pinnedReport.begin() + 1);
  expectReport(r, pinnedReport);
  EXPECT_EQ(seenOf(offline, w.log->url(), repo + ":1.0"), 1);
}

// A newer statement passed on this computer; an older copy of the log is refused, or only
// warned about under a policy that warns.
TEST(Verify, RollbackToAnOlderBundle) {
  World& w = world();
  Publisher pub(w.log->url());
  const std::string repo = repoOf(w.registry->host());
  pub.sign(repo + ":1.0", kDigestA);
  TempDir files;
  // The bundle and oldSize must be taken between the two signings, so that this copy ends with
  // statement #1 and knows nothing of #2.
  const std::string old = pub.bundle(repo + ":1.0", files / "old.velmo");
  const uint64_t oldSize = w.log->treeSize();
  pub.sign(repo + ":1.0", kDigestB);

  User consumer(w.log->url());
  ok(consumer, {"verify", repo + ":1.0", "--digest", kDigestB});
  // The rest of the test depends on this number. Without a stored 2, the old bundle would simply
  // pass.
  ASSERT_EQ(seenOf(consumer, w.log->url(), repo + ":1.0"), 2);

  const std::string head = "$ velmo verify " + repo + ":1.0";
  // Every line is fine here, because the old bundle is genuine and kDigestA matches its statement
  // #1. Only the stored number, 2 against 1, reveals the rollback.
  const Lines common{"ok  tag        1.0 -> " + shortD(kDigestA) + "   statement #1", kSignaturesOK, keyLine(pub),
                     inclusionLine(oldSize), "<anchor>"};
  Outcome r = consumer.velmo({"verify", "--bundle", old, repo + ":1.0", "--digest", kDigestA});
  expectRefusal(r, 1, "");
  Lines want{head, policyLine(pub, repo)};
  want.insert(want.end(), common.begin(), common.end());
  want.insert(want.end(), {"FAIL this computer has seen a newer statement", "DENY  policy (none) on_fail: deny"});
  expectReport(r, want);

  // Trusts the right root, so the rollback is the only thing left to warn about.
  writeFile(files / "warn.yaml", "rules:\n  - match: " + repo + "\n    roots: [" + pub.root() + "]\n    on_fail: warn\n");
  r = ok(consumer, {"verify", "--bundle", old, repo + ":1.0", "--digest", kDigestA, "--policy", files / "warn.yaml"});
  want = {head};
  want.insert(want.end(), common.begin(), common.end());
  want.insert(want.end(), {"WARN this computer has seen a newer statement", "PASS -> docker pull " + repo + "@" + kDigestA});
  expectReport(r, want);
  EXPECT_EQ(seenOf(consumer, w.log->url(), repo + ":1.0"), 2) << "the seen number never goes down";
}

TEST(Verify, NothingSigned) {
  World& w = world();
  const std::string repo = repoOf(w.registry->host());
  // The log must hold something, but nothing for this repository, whatever ran before.
  Publisher other(w.log->url());
  User consumer(w.log->url());
  ok(consumer, {"log"});
  Outcome r = consumer.velmo({"verify", repo + ":1.0", "--digest", kDigestA});
  expectRefusal(r, 1, "");
  EXPECT_EQ(r.lines(), (Lines{"$ velmo verify " + repo + ":1.0",
                              "FAIL no statement for " + repo + " in the log (checked against checkpoint " +
                                  grouped(w.log->treeSize()) + ")",
                              "DENY  nothing is signed for " + repo}));

  // A log without entries.
  TempDir dir;
  // Declared after dir, so it is destroyed first and its directory outlives it.
  LogServer empty(dir.path());
  // Uses a fresh user because the pin line is part of what is checked: the key is pinned even
  // though the log has no entries.
  User early(empty.url());
  r = early.velmo({"verify", repo + ":1.0", "--digest", kDigestA});
  expectRefusal(r, 1, "");
  EXPECT_EQ(r.lines(), (Lines{"$ velmo verify " + repo + ":1.0",
                              "..  log key    pinned " + empty.keyID() + " on first use (" + empty.url() + ")",
                              "FAIL no statement for " + repo + " in the log (the log has no entries yet)",
                              "DENY  nothing is signed for " + repo}));
}

TEST(Verify, DigestReferences) {
  World& w = world();
  Publisher pub(w.log->url());
  const std::string repo = repoOf(w.registry->host());
  // Logs a statement about the digest alone, with no tag, so there is no statement number to
  // remember.
  ok(pub.user, {"sign", "--digest-only", repo + "@" + kDigestA, "--name", "acme"});

  User consumer(w.log->url());
  ok(consumer, {"log"});
  const std::string before = readFile(consumer.statePath());
  // A witness rule does not apply to a digest reference: the digest check runs.
  TempDir files;
  writeFile(files / "witness.yaml", "rules:\n  - match: " + repo + "\n    require: witness\n    roots: [" + pub.root() + "]\n");
  Outcome r = ok(consumer, {"verify", repo + "@" + kDigestA, "--policy", files / "witness.yaml"});
  expectReport(r, {"$ velmo verify " + repo + "@" + kDigestA, kSignaturesOK, keyLine(pub),
                   inclusionLine(w.log->treeSize()), "<anchor>", "PASS -> docker pull " + repo + "@" + kDigestA});
  // The state gains the record of the checkpoint checked, but no seen number for a digest.
  EXPECT_EQ(readFile(consumer.statePath()).find(repo), std::string::npos) << "no seen number for a digest";
  EXPECT_EQ(before.find(repo), std::string::npos);

  // kDigestB was never signed. With no statement to check, the report goes from the anchor line
  // straight to the verdict, without signature, key or inclusion lines.
  r = consumer.velmo({"verify", repo + "@" + kDigestB});
  expectRefusal(r, 1, "");
  expectReport(r, {"$ velmo verify " + repo + "@" + kDigestB, policyLine(pub, repo), "<anchor>",
                   "FAIL no digest statement in the anchored log", "DENY  policy (none) on_fail: deny"});
}

TEST(Verify, CopiesThatCannotBeTrusted) {
  World& w = world();
  Publisher pub(w.log->url());
  const std::string repo = repoOf(w.registry->host());
  pub.sign(repo + ":1.0", kDigestA);
  TempDir files;
  const std::string good = readFile(pub.bundle(repo + ":1.0", files / "good.velmo"));
  const uint64_t size = w.log->treeSize();

  // Parses the good bundle afresh each time, so every damaged file differs from it in one place
  // only.
  auto edited = [&](const std::string& name, const std::function<void(Value&)>& edit) {
    Value b = parse(good);
    edit(b);
    writeFile(files / name, velmo::json::Write(b) + "\n");
    return files / name;
  };
  // The new body is still valid Base64, so the bundle can be read and the failure comes from
  // comparing the entries with the checkpoint.
  const std::string body = edited("body.velmo", [](Value& b) {
    Value& first = member(b, "entries")->items[0];
    *member(first, "body") = Value::String(velmo::Base64Encode(velmo::AsBytes("{\"payload\":\"e30=\"}")));
  });
  const std::string note = edited("note.velmo", [](Value& b) {
    std::string& text = member(*member(b, "checkpoint"), "note")->text;
    // Skips the six characters of the newline, "size" and the space, and lands on the first digit.
    // That digit goes up by one, or from 9 to 8, so 12 becomes 22 and 93 becomes 83. The note
    // keeps its form and length, but its signature no longer fits.
    const size_t at = text.find("\nsize ") + 6;
    text[at] = text[at] == '9' ? '8' : static_cast<char>(text[at] + 1);
  });
  const std::string format = edited("format.velmo", [](Value& b) { *member(b, "format") = Value::String("velmo.bundle/v2"); });
  // 43 characters and the padding sign make 44, the Base64 length of a 32-byte Ed25519 key, so the
  // key has the right form and is merely a different one.
  const std::string otherKey = edited("key.velmo", [](Value& b) {
    *member(*member(b, "log_key"), "ed25519") = Value::String(std::string(43, 'A') + "=");
  });
  writeFile(files / "text.velmo", "not json\n");

  User consumer(w.log->url());
  // Pins the real key first. The note and key cases both need a pin to be compared with.
  ok(consumer, {"log"});
  const std::string head = "$ velmo verify " + repo + ":1.0";
  struct Case {
    std::string file;
    int status;
    std::string err;
    Lines out;
  };
  // Copies that fail a check end with status 1, files that are not a bundle with status 2. Errors
  // on stderr leave only the echoed command on stdout.
  const Case cases[] = {
      {body, 1, "",
       {head, "FAIL the entries do not match the signed checkpoint: checkpoint at size " + std::to_string(size) +
                  " does not match the entries",
        "DENY  the log copy cannot be trusted"}},
      {note, 1, "",
       {head, "FAIL checkpoint signature does not verify under the pinned log key", "DENY  the log copy cannot be trusted"}},
      {format, 2, "velmo: this file is not a VELMO bundle\n", {head}},
      {files / "text.velmo", 2, "velmo: this file is not a VELMO bundle\n", {head}},
      {otherKey, 1, "velmo: the bundle's log key differs from the key pinned for " + w.log->url() + "\n", {head}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const Outcome r = consumer.velmo({"verify", "--bundle", c.file, repo + ":1.0", "--digest", kDigestA});
    expectRefusal(r, c.status, c.err);
    EXPECT_EQ(r.lines(), c.out);
  }

  // A live log whose key differs from the pin.
  std::string state = readFile(consumer.statePath());
  const std::string id = w.log->keyID();
  // Changes the id and the key text in the user's own state file, so the pin no longer agrees with
  // the running log and the message has an old id to show.
  state.replace(state.find(id), id.size(), "k_pinnedbefore");
  // Steps over the 12 characters of the search text to the first character of the key. The next
  // line replaces 43 characters and leaves the padding sign. This relies on the state file being
  // written with a space after the colon.
  const size_t ed = state.find("\"ed25519\": \"") + 12;
  state.replace(ed, 43, std::string(43, 'A'));
  writeFile(consumer.statePath(), state, 0600);
  const Outcome r = consumer.velmo({"verify", repo + ":1.0", "--digest", kDigestA});
  expectRefusal(r, 1, "velmo: the log key changed: pinned k_pinnedbefore, the log now shows " + id + "\n");
  EXPECT_EQ(r.lines(), (Lines{head}));
}

TEST(Verify, Arguments) {
  World& w = world();
  User consumer(w.log->url());
  const std::string repo = repoOf(w.registry->host());
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Covers too few and too many references, an unknown flag, a flag without its value, an
  // uppercase name, and a reference with neither tag nor digest.
  const Case cases[] = {
      {{"verify"}, "velmo verify <image:tag>"},
      {{"verify", repo + ":1", repo + ":2"}, "velmo verify <image:tag>"},
      {{"verify", "--bogus", repo + ":1"}, "flag provided but not defined: -bogus"},
      {{"verify", repo + ":1", "--digest"}, "flag needs an argument: -digest"},
      {{"verify", "Acme/App:1"}, "repository names are lowercase"},
      {{"verify", repo}, "verify a tag, like " + repo + ":1.0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    const Outcome r = consumer.velmo(c.args);
    expectRefusal(r, 2, "velmo: " + c.err + "\n");
    // Argument errors come before the command is echoed, unlike policy errors, which leave that
    // line on stdout.
    EXPECT_EQ(r.out, "");
  }
  // The log key would have been pinned on first contact, so a missing state file shows that no
  // case got as far as the log.
  EXPECT_FALSE(exists(consumer.statePath()));
}

}  // namespace
}  // namespace e2e
