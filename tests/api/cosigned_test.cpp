// The client's check of cosigned checkpoints: the tally under a rule's trusted cosigners, the
// checkpoint's note and root against this computer's tree, the step back to the copy's size,
// and the bundle member that carries a cosigned checkpoint offline.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cosign/cosignature.h"
#include "fake_log.h"
#include "logclient/bundle.h"
#include "logclient/cosigned.h"
#include "logclient/part.h"
#include "temp_home.h"

namespace velmo::logclient {
namespace {

using testing::SignedLog;
using Strings = std::vector<std::string>;

keys::Key Seeded(uint8_t seed, const char* role, const char* name) {
  uint8_t ed[32] = {seed}, ml[32] = {static_cast<uint8_t>(seed + 100)};
  return keys::FromSeeds(role, name, ed, ml).value();
}

// One log of 10 entries, its checkpoint of 8 entries, and four cosigners: a, b and c trusted,
// x not.
struct World {
  keys::Key logKey = Seeded(1, "signing", "velmo-log");
  keys::Key other = Seeded(2, "signing", "velmo-log");
  SignedLog log = SignedLog::Make(logKey, 10);
  keys::Key a = Seeded(11, "signing", "a"), b = Seeded(12, "signing", "b"), c = Seeded(13, "signing", "c"),
            x = Seeded(14, "signing", "x");
  logd::CheckpointView cp8;
  World() {
    SignedLog l = log;
    l.sign(8);
    cp8 = l.cp;
  }
  std::string Line(const keys::Key& k, const logd::CheckpointView& cp, std::string_view logID = "") const {
    const std::string text = cosign::CheckpointText(cp.Note).value();
    const std::string id = logID.empty() ? logKey.Public().id : std::string(logID);
    std::string line = cosign::Encode(cosign::Cosign(k, id, 1765870200, text).value());
    line.pop_back();
    return line;
  }
  json::Value Record(const keys::Key& k) const { return json::Parse(cosign::WriteKeyRecord(k.Public(), k.Public().id)).value(); }
  Strings Trusted() const { return {a.Public().id, b.Public().id, c.Public().id}; }
  RootAt Roots() const {
    return [this](uint64_t n) -> Result<tlog::Hash> { return log.rootOf(n); };
  }
  CosignaturesView View(std::vector<const keys::Key*> signers) const {
    CosignaturesView v;
    v.Checkpoint = cp8;
    for (const keys::Key* k : {&a, &b, &c, &x}) v.Cosigners.push_back(Record(*k));
    for (const keys::Key* k : signers) v.Cosignatures.push_back(Line(*k, cp8));
    return v;
  }
};

const World& W() {
  static const World w;
  return w;
}

TEST(Cosigned, Tally) {
  const World& w = W();
  const std::string aID = w.a.Public().id, bID = w.b.Public().id, cID = w.c.Public().id;
  struct Case {
    const char* name;
    std::function<CosignaturesView()> view;
    size_t quorum;
    Strings cosigned;
    bool met;
    size_t problems;
  };
  const std::vector<Case> cases = {
      {"all three", [&] { return w.View({&w.a, &w.b, &w.c}); }, 2, {aID, bID, cID}, true, 0},
      {"quorum met by two", [&] { return w.View({&w.c, &w.a}); }, 2, {aID, cID}, true, 0},
      {"one of two required", [&] { return w.View({&w.a}); }, 2, {aID}, false, 0},
      {"an untrusted cosigner is ignored", [&] { return w.View({&w.a, &w.x}); }, 2, {aID}, false, 0},
      {"the same cosigner twice counts once", [&] { return w.View({&w.a, &w.a}); }, 2, {aID}, false, 0},
      {"a forged cosignature is not counted",
       [&] {
         CosignaturesView v = w.View({&w.a, &w.b});
         // b's line with a's ML-DSA signature: well formed, but not b's.
         std::string& line = v.Cosignatures[1];
         const std::string aLine = v.Cosignatures[0];
         line = line.substr(0, line.rfind(' ')) + aLine.substr(aLine.rfind(' '));
         return v;
       },
       2, {aID}, false, 1},
      {"a cosignature of another log's checkpoint is not counted",
       [&] {
         CosignaturesView v = w.View({&w.a});
         v.Cosignatures.push_back(w.Line(w.b, w.cp8, w.other.Public().id));
         return v;
       },
       2, {aID}, false, 1},
      {"a record whose id is not its keys' is left out",
       [&] {
         CosignaturesView v = w.View({&w.a, &w.b});
         v.Cosigners[1] = json::Parse(cosign::WriteKeyRecord(w.a.Public(), "b")).value();
         for (auto& [k, val] : v.Cosigners[1].members)
           if (k == "key_id") val = json::Value::String(w.b.Public().id);
         return v;
       },
       2, {aID}, false, 2},  // the record, and b's cosignature without a record to check it
      {"a line that cannot be read is left out",
       [&] {
         CosignaturesView v = w.View({&w.a, &w.b});
         v.Cosignatures.push_back("cosignature/v1 nonsense");
         return v;
       },
       2, {aID, bID}, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Strings trusted = w.Trusted();
    auto got = checkCosigned(c.view(), w.logKey.Public(), 10, w.Roots(), trusted, c.quorum);
    ASSERT_TRUE(got) << got.error().msg;
    EXPECT_EQ(got->Cp.TreeSize, 8u);
    EXPECT_EQ(got->Tally.Cosigned, c.cosigned);
    EXPECT_EQ(got->Tally.Met(), c.met);
    EXPECT_EQ(got->Problems.size(), c.problems);
  }
}

TEST(Cosigned, CheckpointRefusals) {
  const World& w = W();
  const Strings trusted = w.Trusted();
  struct Case {
    const char* name;
    std::function<void(CosignaturesView&, keys::PublicKey&, uint64_t&, RootAt&)> tweak;
    std::string want;  // the start of the refusal
  };
  const std::vector<Case> cases = {
      {"a note under another key",
       [&](CosignaturesView&, keys::PublicKey& k, uint64_t&, RootAt&) { k = w.other.Public(); },
       "cosigned checkpoint signature does not verify under the pinned log key"},
      {"fields that are not the note's",
       [&](CosignaturesView& v, keys::PublicKey&, uint64_t&, RootAt&) { v.Checkpoint.TreeSize = 7; },
       "cosigned checkpoint fields do not match its signed note"},
      // A split view: the log showed the cosigners a tree this computer's copy does not hold.
      {"a root that differs from the copy's",
       [&](CosignaturesView&, keys::PublicKey&, uint64_t&, RootAt& roots) {
         roots = [&](uint64_t n) -> Result<tlog::Hash> {
           tlog::Hash h = w.log.rootOf(n);
           h[0] ^= 1;
           return h;
         };
       },
       "cosigned checkpoint 8 has root " + HexEncode(w.log.rootOf(8)) + ", this computer's copy has "},
      {"beyond the entries checked",
       [&](CosignaturesView&, keys::PublicKey&, uint64_t& held, RootAt&) { held = 7; },
       "cosigned checkpoint 8 is beyond the 7 entries checked here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CosignaturesView v = w.View({&w.a, &w.b, &w.c});
    keys::PublicKey key = w.logKey.Public();
    uint64_t held = 10;
    RootAt roots = w.Roots();
    c.tweak(v, key, held, roots);
    auto got = checkCosigned(v, key, held, roots, trusted, 2);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().msg.substr(0, c.want.size()), c.want);
  }
}

TEST(Cosigned, LiveStepsBackToTheCopysSize) {
  const World& w = W();
  const Strings trusted = w.Trusted();
  // The log's newest cosigned checkpoint (8) is beyond a copy of 6 entries: the run asks for the
  // one of size 6 and counts that.
  SignedLog l6 = w.log;
  l6.sign(6);
  std::vector<std::optional<uint64_t>> asked;
  auto fetch = [&](std::optional<uint64_t> n) -> Result<CosignaturesView> {
    asked.push_back(n);
    if (!n) return w.View({&w.a, &w.b});
    if (*n != 6) return Err("not found");
    CosignaturesView v;
    v.Checkpoint = l6.cp;
    v.Cosigners = {w.Record(w.a), w.Record(w.b)};
    v.Cosignatures = {w.Line(w.a, l6.cp), w.Line(w.b, l6.cp)};
    return v;
  };
  CosignedFinding f = liveCosigned(fetch, w.logKey.Public(), 6, w.Roots(), trusted, 2);
  ASSERT_TRUE(f.check) << f.problem;
  EXPECT_EQ(f.check->Cp.TreeSize, 6u);
  EXPECT_TRUE(f.check->Tally.Met());
  EXPECT_EQ(asked, (std::vector<std::optional<uint64_t>>{std::nullopt, 6}));

  // A log without cosignatures: a problem, not a failure of the run.
  auto none = [](std::optional<uint64_t>) -> Result<CosignaturesView> {
    Error e{"no cosigned checkpoint"};
    e.httpStatus = 404;
    e.apiCode = "not_found";
    return Fail(std::move(e));
  };
  f = liveCosigned(none, w.logKey.Public(), 6, w.Roots(), trusted, 2);
  EXPECT_FALSE(f.check);
  EXPECT_EQ(f.problem, "the log serves no cosigned checkpoint within the 6 entries checked here");
}

// A bundle carries the cosigned checkpoint in its "cosigned" member; every reader reads it alike,
// and a bundle without it, or with one that cannot be read, is still read whole.
TEST(Cosigned, BundleMember) {
  const World& w = W();
  Snapshot s{std::string(kBundleFormat), "r", "http://127.0.0.1:1", w.log.logKey, w.log.cp, w.log.entries};
  s.Cosigned = w.View({&w.a, &w.b});
  const std::string text = SnapshotJson(s);
  const std::string dir = std::filesystem::temp_directory_path() / ("velmo-cosigned-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto readAll = [&](const std::string& t) {
    std::vector<Snapshot> out;
    out.push_back(ReadSnapshot(t).value());
    out.push_back(ReadSnapshotPlain(t).value());
    const std::string path = dir + "/b.json";
    std::ofstream(path, std::ios::binary) << t;
    out.push_back(std::move(*ReadSnapshotFile(path, 64)));
    struct Sink final : EntrySink {
      size_t n = 0;
      void start(const Snapshot&) override { n = 0; }
      void entry(logd::EntryView&) override { ++n; }
    } sink;
    Reached<Snapshot> streamed = ReadSnapshotFile(path, sink, 64);
    EXPECT_EQ(sink.n, w.log.entries.size());
    out.push_back(std::move(*streamed));
    return out;
  };
  for (const Snapshot& got : readAll(text)) {
    ASSERT_TRUE(got.Cosigned);
    EXPECT_EQ(json::Write(ToJson(*got.Cosigned)), json::Write(ToJson(*s.Cosigned)));
    EXPECT_EQ(got.CosignedFault, "");
  }
  // Read back, it counts as it did before it was written.
  const Strings trusted = w.Trusted();
  auto counted = checkCosigned(*ReadSnapshot(text)->Cosigned, w.logKey.Public(), 10, w.Roots(), trusted, 2);
  ASSERT_TRUE(counted) << counted.error().msg;
  EXPECT_TRUE(counted->Tally.Met());

  // Removed: no member, no fault; the entries are all there.
  Snapshot bare = s;
  bare.Cosigned.reset();
  for (const Snapshot& got : readAll(SnapshotJson(bare))) {
    EXPECT_FALSE(got.Cosigned);
    EXPECT_EQ(got.CosignedFault, "");
  }
  // Damaged: no member, and the reason why.
  std::string damaged = text;
  const size_t at = damaged.find("\"cosignatures\":[");
  damaged.replace(at, 16, "\"cosignatures\":[7,");
  for (const Snapshot& got : readAll(damaged)) {
    EXPECT_FALSE(got.Cosigned);
    EXPECT_EQ(got.CosignedFault.rfind("the bundle's cosigned checkpoint cannot be read: ", 0), 0u) << got.CosignedFault;
  }
  std::filesystem::remove_all(dir);
}

// verify --bundle under a rule with cosigners: the bundle's cosigned checkpoint is counted against
// the bundle's own entries; a bundle without it, or with one of another history, reads whole and
// gives a problem (the engine's "no quorum" finding), never a failure.
TEST(Cosigned, BundlePartUnderACosignerRule) {
  const World& w = W();
  testing::TempHome home;
  const Strings trusted = w.Trusted();
  const CosignerRule rule{trusted, 2};
  struct Case {
    const char* name;
    std::function<void(Snapshot&)> tweak;
    bool counted;
    std::string problem;
  };
  const std::vector<Case> cases = {
      {"quorum", [&](Snapshot& s) { s.Cosigned = w.View({&w.a, &w.b}); }, true, ""},
      {"the member removed", [](Snapshot&) {}, false, "the bundle holds no cosigned checkpoint"},
      {"a cosigned checkpoint of another history",
       [&](Snapshot& s) {
         SignedLog fork = w.log;
         fork.entries[2].Body = "another history";
         fork.sign(8);
         s.Cosigned = w.View({&w.a, &w.b});
         s.Cosigned->Checkpoint = fork.cp;
       },
       false, "cosigned checkpoint 8 has root "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Snapshot s{std::string(kBundleFormat), "r", "http://127.0.0.1:1", w.log.logKey, w.log.cp, w.log.entries};
    c.tweak(s);
    const std::string path = home.path("b.velmo");
    std::ofstream(path, std::ios::binary) << SnapshotJson(s);
    State st;
    std::ostringstream notes;
    Reached<Part> part = bundlePart(path, st, notes, "localhost:5000/acme/app", {}, rule);
    ASSERT_TRUE(part.passed()) << part.error().msg;
    ASSERT_TRUE(part->cosigned);
    EXPECT_EQ(part->cosigned->check.has_value(), c.counted);
    if (c.counted) {
      EXPECT_TRUE(part->cosigned->check->Tally.Met());
    }
    EXPECT_EQ(part->cosigned->problem.substr(0, c.problem.size()), c.problem);
    // Without cosigners in the rule nothing is looked at.
    Reached<Part> plain = bundlePart(path, st, notes, "localhost:5000/acme/app", {});
    ASSERT_TRUE(plain.passed());
    EXPECT_FALSE(plain->cosigned);
  }
}

}  // namespace
}  // namespace velmo::logclient
