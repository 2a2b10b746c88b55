// The log and bundle commands, run through the dispatcher against a scripted log.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/cli.h"
#include "cosign/cosignature.h"
#include "fake_log.h"
#include "json/json.h"
#include "logclient/bundle.h"
#include "logclient/cosigned.h"
#include "logclient/part.h"
#include "temp_home.h"

namespace velmo::cli {
namespace {

using logclient::Snapshot;

using testing::ScriptedServer;
using testing::SignedLog;
using testing::TempHome;

const keys::Key& LogKey() {
  static const keys::Key k = keys::Generate("signing", "velmo-log").value();
  return k;
}

struct Commands : ::testing::Test {
  TempHome home;
  ScriptedServer server;
  SignedLog log = SignedLog::Make(LogKey(), 4);

  struct Run {
    int status;
    std::string out, err;
  };
  Run run(const Args& args) {
    ::setenv("VELMO_SERVER", server.base().c_str(), 1);
    std::ostringstream out, err;
    const int status = mainStatus(args, out, err);
    return Run{status, out.str(), err.str()};
  }
  std::string pinLine() const {
    return "..  log key    pinned " + log.logKey.KeyID + " on first use (" + server.base() + ")\n";
  }
};

TEST_F(Commands, LogWithoutCheckpoint) {
  log.serve(server, 1000, false);
  const Run r = run({"log"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, pinLine() + "log       " + server.base() + "\nlog key   " + log.logKey.KeyID +
                       "\nentries   0 (no checkpoint yet)\n");
}

TEST_F(Commands, LogPinsOnceAndShowsTheCheckpoint) {
  log.cp.TreeSize = 1234567;  // shown as reported: the command downloads no entries
  log.serve(server);
  const std::string six = "log         " + server.base() + "\nlog key     " + log.logKey.KeyID +
                          " (pinned)\ntree size   1,234,567\nroot        " + log.cp.Root +
                          "\ncheckpoint  2025-12-16T07:28:20Z (42s ago)\n"
                          "anchor      not anchored: Solana program not deployed\n";
  Run r = run({"log"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, pinLine() + six);
  r = run({"log", "extra", "--words"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, six);
  for (const auto& q : server.requests()) EXPECT_EQ(q.target.find("/api/v1/entries"), std::string::npos);
}

// Once a command has made this computer's copy of the log, the log command shows it too, on the
// error stream.
TEST_F(Commands, LogShowsTheCopyOnceThereIsOne) {
  log.serve(server);
  ASSERT_EQ(run({"bundle", "localhost:5000/acme/app:1"}).status, 0);
  const Run r = run({"log"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string& last = r.err;
  EXPECT_TRUE(last.starts_with("mirror      4 entries, ")) << last;
  EXPECT_TRUE(last.ends_with(" on disk, checked against checkpoint 4 (2025-12-16T07:28:20Z, root " +
                             log.cp.Root.substr(0, 16) + "...)\n"))
      << last;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 6);  // the log's six lines, as before
}

// The log command shows the server's checkpoint as it reports it; its JSON report says which of
// the figures this computer checked (the note's signature under the pinned key) and which are the
// server's word alone, and warns when they contradict the copy's checked checkpoint.
TEST_F(Commands, LogSaysWhatItCheckedAndWarnsOfContradictions) {
  const std::vector<std::string> allClaims{"tree_size", "root", "checkpoint_time", "checkpoint_age_seconds"};
  const std::vector<std::string> displayOnly{"checkpoint_time", "checkpoint_age_seconds"};
  SignedLog fork = SignedLog::Make(LogKey(), 4);
  fork.entries[3].Body = "{\"payload\":\"another history\"}";
  fork.sign(4);
  SignedLog shorter = log;
  shorter.sign(2);
  SignedLog tampered = log;
  tampered.cp.TreeSize = UINT64_MAX;
  struct Case {
    const char* name;
    const SignedLog* shown;
    bool withCopy;  // a copy at the honest log's 4 entries exists
    std::string signature;
    std::vector<std::string> claimed, warnings;
  };
  const Case cases[] = {
      {"honest, no copy", &log, false, "valid", displayOnly, {}},
      {"honest, with copy", &log, true, "valid", displayOnly, {}},
      {"tampered size", &tampered, true, "invalid", allClaims,
       {"the checkpoint's fields do not match its signed note: the tree size and root shown are the server's claim, "
        "not checked"}},
      {"signed, but shorter than the copy", &shorter, true, "valid", displayOnly,
       {"the log claims 2 entries, fewer than the 4 this computer checked (root " + log.cp.Root + ")"}},
      {"signed, another root at the copy's size", &fork, true, "valid", displayOnly,
       {"the log claims root " + fork.cp.Root + " for 4 entries; this computer checked root " + log.cp.Root +
        " for them"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome fresh;
    log.serve(server);
    if (c.withCopy) {
      ASSERT_EQ(run({"bundle", "localhost:5000/acme/app:1"}).status, 0);
    }
    c.shown->serve(server);

    Run r = run({"log", "--output", "json"});
    EXPECT_EQ(r.status, 0) << r.err;
    auto v = json::Parse(r.out);
    ASSERT_TRUE(v) << r.out;
    std::string signature;
    EXPECT_TRUE(json::Get(*v, "checkpoint_signature", signature));
    EXPECT_EQ(signature, c.signature);
    auto texts = [&](const char* name) {
      std::vector<std::string> out;
      if (const json::Value* list = v->find(name))
        for (const json::Value& item : list->items) out.push_back(item.text);
      return out;
    };
    EXPECT_EQ(texts("claimed"), c.claimed);
    std::vector<std::string> checked{"log_key"};
    if (c.signature == "valid") checked.insert(checked.end(), {"tree_size", "root"});
    EXPECT_EQ(texts("checked"), checked);
    EXPECT_EQ(texts("warnings"), c.warnings);
    uint64_t size = 0;
    EXPECT_TRUE(json::Get(*v, "tree_size", size));
    EXPECT_EQ(size, c.shown->cp.TreeSize);  // the server's figure, as the lines show it

    // In lines: the six lines as ever; the warnings on the error stream.
    r = run({"log"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 6);
    EXPECT_NE(r.out.find("tree size   " + comma(c.shown->cp.TreeSize) + "\n"), std::string::npos);
    for (const std::string& w : c.warnings) EXPECT_NE(r.err.find("WARN " + w + "\n"), std::string::npos) << r.err;
    if (c.warnings.empty()) {
      EXPECT_EQ(r.err.find("WARN"), std::string::npos) << r.err;
    }
  }
}

TEST_F(Commands, LogFailures) {
  log.serve(server);
  ASSERT_EQ(run({"log"}).status, 0);

  // The log now shows another key.
  SignedLog other = SignedLog::Make(keys::Generate("signing", "velmo-log").value(), 1);
  other.serve(server);
  Run r = run({"log"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "velmo: the log key changed: pinned " + log.logKey.KeyID + ", the log now shows " +
                       other.logKey.KeyID + "\n");

  // An error answer other than 404 for the checkpoint.
  log.serve(server);
  server.on("/api/v1/checkpoint", [](const httplib::Request&, httplib::Response& r) { r.status = 500; });
  r = run({"log"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "velmo: the log answered 500\n");
}

TEST_F(Commands, BundleWritesTheCheckedLog) {
  log.serve(server, 3);
  struct Case {
    std::string ref, want;
  };
  const std::string digest = "sha256:" + std::string(64, 'b');
  const Case cases[] = {
      {"app:1.0", "docker.io/library/app:1.0"},
      {"Localhost:5000/acme/app:1.0@" + digest, "localhost:5000/acme/app:1.0@" + digest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    const Run r = run({"bundle", c.ref});
    ASSERT_EQ(r.status, 0) << r.err;
    const Snapshot want{"velmo.bundle/v1", c.want, server.base(), log.logKey, log.cp, log.entries};
    EXPECT_EQ(r.out, SnapshotJson(want));
    // The pin line goes to the error stream, so that the output is the bundle alone.
    EXPECT_EQ(r.err, &c == &cases[0] ? pinLine() : "");
  }
}

TEST_F(Commands, BundleReadsBackAndChecksUnderThePin) {
  log.serve(server);
  const Run r = run({"bundle", "localhost:5000/acme/app:1.0"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string path = home.path("app.velmo");
  testing::writeAll(path, r.out);
  // Read back as verify --bundle reads it.
  logclient::State st = logclient::loadState().value();
  std::ostringstream notes;
  auto part = logclient::bundlePart(path, st, notes, "localhost:5000/acme/app", {});
  ASSERT_TRUE(part.passed()) << part.error().msg;
  EXPECT_EQ(notes.str(), "");  // the key is pinned for that server: no line
  EXPECT_EQ(part->snap.Ref, "localhost:5000/acme/app:1.0");
  EXPECT_EQ(part->cp.TreeSize, 4u);
}

TEST_F(Commands, BundleFailures) {
  log.serve(server);
  struct Case {
    const char* name;
    Args args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {"no reference", {"bundle"}, 2, "velmo: velmo bundle <image:tag> > image.velmo\n"},
      {"two references", {"bundle", "a:1", "b:1"}, 2, "velmo: velmo bundle <image:tag> > image.velmo\n"},
      {"unknown flag", {"bundle", "-x", "a:1"}, 2, "velmo: flag provided but not defined: -x\n"},
      {"bad reference", {"bundle", "Team/App:1"}, 2, "velmo: repository names are lowercase\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Run r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_FALSE(home.hasState());  // nothing reached the log
}

TEST_F(Commands, BundleOfALogThatDoesNotCheck) {
  SignedLog tampered = log;
  tampered.entries[2].Body += " ";
  tampered.serve(server);
  Run r = run({"bundle", "app:1.0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, pinLine() + "velmo: the entries do not match the signed checkpoint: checkpoint at size 4 does not match the "
                   "entries\n");

  log.serve(server, 1000, false);
  r = run({"bundle", "app:1.0"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "velmo: the log has no checkpoint yet\n");
}

}  // namespace
}  // namespace velmo::cli

namespace velmo::cli {
namespace {

keys::Key Cosigner(uint8_t seed, const char* name) {
  uint8_t ed[32] = {seed}, ml[32] = {static_cast<uint8_t>(seed + 100)};
  return keys::FromSeeds("signing", name, ed, ml).value();
}

// The log serves a cosigned checkpoint of 3 entries: a and b cosigned it, c's line is forged.
void ServeCosigned(ScriptedServer& server, const SignedLog& log) {
  SignedLog l3 = log;
  l3.sign(3);
  const std::string text = cosign::CheckpointText(l3.cp.Note).value();
  logclient::CosignaturesView v;
  v.Checkpoint = l3.cp;
  for (uint8_t i = 0; i < 3; ++i) {
    const keys::Key k = Cosigner(static_cast<uint8_t>(21 + i), i == 0 ? "a" : i == 1 ? "b" : "c");
    v.Cosigners.push_back(json::Parse(cosign::WriteKeyRecord(k.Public(), i == 0 ? "a" : i == 1 ? "b" : "c")).value());
    std::string line = cosign::Encode(cosign::Cosign(k, log.logKey.KeyID, 1765870200, text + (i == 2 ? "x" : "")).value());
    line.pop_back();
    v.Cosignatures.push_back(line);
  }
  server.on("/api/v1/cosignatures", [v](const httplib::Request&, httplib::Response& r) {
    testing::replyJson(r, logclient::ToJson(v));
  });
}

TEST_F(Commands, LogShowsTheCosignedCheckpoint) {
  log.serve(server);
  ServeCosigned(server, log);
  const Run r = run({"log"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string tail = r.out.substr(r.out.find("anchor      "));
  EXPECT_EQ(tail,
            "anchor      not anchored: Solana program not deployed\n"
            "cosigned    checkpoint 3, 2 of 3 cosigners\n"
            "cosigner    " + Cosigner(21, "a").Public().id + " a  cosigned\n"
            "cosigner    " + Cosigner(22, "b").Public().id + " b  cosigned\n"
            "cosigner    " + Cosigner(23, "c").Public().id + " c  not cosigned\n");
}

// velmo bundle carries the cosigned checkpoint, checked against the copy; the copy keeps it, so
// a later bundle made while the log does not serve it still carries it.
TEST_F(Commands, BundleCarriesTheCosignedCheckpoint) {
  log.serve(server);
  ServeCosigned(server, log);
  Run r = run({"bundle", "localhost:5000/acme/app:1"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto read = logclient::ReadSnapshot(r.out);
  ASSERT_TRUE(read) << read.error().msg;
  ASSERT_TRUE(read->Cosigned);
  EXPECT_EQ(read->Cosigned->Checkpoint.TreeSize, 3u);
  EXPECT_EQ(read->Cosigned->Cosignatures.size(), 3u);

  server.on("/api/v1/cosignatures", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  r = run({"bundle", "localhost:5000/acme/app:1"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto again = logclient::ReadSnapshot(r.out);
  ASSERT_TRUE(again && again->Cosigned);
  EXPECT_EQ(again->Cosigned->Checkpoint.TreeSize, 3u);
}

// A cosigned checkpoint whose root is not the copy's (the log showed its cosigners another
// history) is not written into a bundle.
TEST_F(Commands, BundleLeavesOutACosignedCheckpointOfAnotherHistory) {
  log.serve(server);
  SignedLog fork = log;
  fork.entries[1].Body = "another history";
  ServeCosigned(server, fork);
  const Run r = run({"bundle", "localhost:5000/acme/app:1"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto read = logclient::ReadSnapshot(r.out);
  ASSERT_TRUE(read) << read.error().msg;
  EXPECT_FALSE(read->Cosigned);
}

}  // namespace
}  // namespace velmo::cli

namespace velmo::cli {
namespace {

// velmo monitor reports a checkpoint that the cosigners have not cosigned after
// --cosigned-within; a log without cosigners is reported as before.
TEST_F(Commands, MonitorReportsCheckpointsNotCosigned) {
  std::filesystem::create_directories(home.path("keys"));
  std::ofstream(home.path("keys/me.json")) << R"({"name":"me","key_id":"k_me","root_id":"k_root_me"})";
  log.serve(server);
  Run r = run({"monitor", "--name", "me"});
  EXPECT_EQ(r.out.find("cosign"), std::string::npos) << r.out;

  // The cosigned checkpoint (3) is behind the log's (4), signed long ago.
  ServeCosigned(server, log);
  r = run({"monitor", "--name", "me", "--since", "0"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("!!  cosigners  checkpoint 4 is not cosigned after "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("; the newest cosigned checkpoint is 3\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(", uncosigned 1; checkpoint 4"), std::string::npos) << r.out;

  // Within the limit: nothing to report yet.
  r = run({"monitor", "--name", "me", "--since", "0", "--cosigned-within", "100000h"});
  EXPECT_EQ(r.out.find("!!  cosigners"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(", uncosigned 0; checkpoint 4"), std::string::npos) << r.out;

  EXPECT_EQ(run({"monitor", "--name", "me", "--cosigned-within", "soon"}).status, 2);
}

}  // namespace
}  // namespace velmo::cli
