/*
 * Checks how a log's key gets pinned, how a log is written as a single-file bundle and read back,
 * and how a bundle's entries are proved against their signed checkpoint. Control runs from
 * loadState and pinned, which settle the key, through ReadSnapshot or ReadSnapshotFile, which only
 * parse, to rebuild, which verifies under the key it is handed; bundlePart does all of this for
 * one file. The fixture tests share a temporary home and a State that must be loaded before it is
 * pinned into. Results tell apart a run that never got to a verdict (not reached) from one whose
 * check failed (reached, not passed).
 */
#include "logclient/bundle.h"
#include "logclient/check.h"
#include "logclient/part.h"
#include "logclient/pin.h"
#include "logclient/sync.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "fake_log.h"
#include "logclient/api.h"
#include "temp_home.h"

namespace velmo::logclient {
namespace {

using testing::readAll;
using testing::ScriptedServer;
using testing::SignedLog;
using testing::TempHome;
using testing::writeAll;

// One log key for the whole suite (and a second one where a key must change).
struct Keys {
  // Both keys are generated with the same purpose and name, so they differ in key material alone,
  // and a refusal between them cannot come from the texts.
  keys::Key log = keys::Generate("signing", "velmo-log").value();
  keys::Key other = keys::Generate("signing", "velmo-log").value();
};
// The static is built on the first call and kept, so a test that signs with K().log and later
// takes K().log.Public() gets two halves of one key. Generating on each call would make every
// signature check fail.
const Keys& K() {
  static const Keys k;
  return k;
}

// GoogleTest builds a new fixture for each TEST_F, so no pin carries over between tests. Within a
// test, out accumulates, which is why it is cleared before a later exact comparison.
struct Snapshots : ::testing::Test {
  TempHome home;
  std::ostringstream out;  // the lines a command would print
  const std::string base = "https://log.example";
};

// The first pin must both print its line and write the state file; loading the state alone creates
// no file.
TEST_F(Snapshots, PinOnFirstContactOnly) {
  const logd::LogKey k = SignedLog::logKeyOf(K().log);
  State st = loadState().value();
  ASSERT_FALSE(home.hasState());
  auto pub = pinned(st, base, k, out);
  ASSERT_TRUE(pub) << pub.error().msg;
  EXPECT_EQ(pub->id, k.KeyID);
  EXPECT_EQ(out.str(), "..  log key    pinned " + k.KeyID + " on first use (" + base + ")\n");
  ASSERT_TRUE(home.hasState());
  const std::string file = readAll(home.state());
  EXPECT_NE(file.find("\"seen\": {}"), std::string::npos) << file;
  EXPECT_NE(file.find(k.MLDSA65), std::string::npos);

  // A later run with the same key prints nothing and leaves the file alone.
  const ino_t inode = home.stateInode();
  // Loaded anew from disk, so the second call is compared with what was saved and not with what st
  // still holds in memory.
  State again = loadState().value();
  out.str("");
  ASSERT_TRUE(pinned(again, base, k, out));
  EXPECT_EQ(out.str(), "");
  // Equal text alone would not show that nothing was written: a save that puts a new file in place
  // with the same bytes changes the inode.
  EXPECT_EQ(home.stateInode(), inode);
  EXPECT_EQ(readAll(home.state()), file);
}

// What is pinned is the key material. A log may change its origin and note name under the same
// keys: the call passes and the loaded state takes the new texts, but the saved file stays as it
// was.
TEST_F(Snapshots, SameKeyMaterialWithNewTexts) {
  const logd::LogKey k = SignedLog::logKeyOf(K().log);
  State st = loadState().value();
  ASSERT_TRUE(pinned(st, base, k, out));
  const std::string file = readAll(home.state());

  logd::LogKey renamed = k;
  renamed.Origin = "renamed.log/v1";
  renamed.NoteName = "new-name";
  State again = loadState().value();
  ASSERT_TRUE(pinned(again, base, renamed, out));
  EXPECT_EQ(again.Logs[base].LogKey.Origin, "renamed.log/v1");
  EXPECT_EQ(again.Logs[base].LogKey.NoteName, "new-name");
  EXPECT_EQ(readAll(home.state()), file);  // changed in memory only

  // A key id that no longer matches the keys is caught by the key check, after the pin.
  renamed.KeyID = "k_aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  auto bad = pinned(again, base, renamed, out);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().msg, "key id mismatch");
}

// Either half of the key pair is enough for a refusal: pass 0 swaps in the other Ed25519 key and
// keeps the ML-DSA-65 one, pass 1 does the reverse.
TEST_F(Snapshots, ChangedKeyIsRefused) {
  const logd::LogKey k = SignedLog::logKeyOf(K().log);
  State st = loadState().value();
  ASSERT_TRUE(pinned(st, base, k, out));
  const logd::LogKey other = SignedLog::logKeyOf(K().other);
  for (int which = 0; which < 2; ++which) {
    logd::LogKey changed = k;
    // The foreign id is set so that the message can name both ids. It is not what triggers this
    // refusal: a changed id over unchanged keys ends in "key id mismatch" instead.
    changed.KeyID = other.KeyID;
    (which == 0 ? changed.Ed25519 : changed.MLDSA65) = which == 0 ? other.Ed25519 : other.MLDSA65;
    auto r = pinned(st, base, changed, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().exitCode, 1);
    EXPECT_EQ(r.error().msg, "the log key changed: pinned " + k.KeyID + ", the log now shows " + other.KeyID);
  }
  // Another address is another log.
  ASSERT_TRUE(pinned(st, base + ":8443", other, out));
}

// The pin is written before the id is checked against the keys, so the state file exists although
// the call returns an error.
TEST_F(Snapshots, FirstPinOnAKeyWithAWrongIdIsSavedThenRefused) {
  logd::LogKey k = SignedLog::logKeyOf(K().log);
  k.KeyID = "k_aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  State st = loadState().value();
  auto r = pinned(st, base, k, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "key id mismatch");
  EXPECT_TRUE(home.hasState());
}

TEST_F(Snapshots, PinThatCannotBeSaved) {
  State st = loadState().value();
  // A regular file stands where a parent directory would be needed, so no home can be created
  // beneath it, whatever rights the user running the test has.
  writeAll(home.path("file"), "x");
  ::setenv("VELMO_HOME", home.path("file/home").c_str(), 1);
  auto r = pinned(st, base, SignedLog::logKeyOf(K().log), out);
  ASSERT_FALSE(r);
  // A failed save is a plain error without an exit code of its own, unlike a changed key, which
  // carries exit code 1.
  EXPECT_FALSE(r.error().isExit());
  // Memory must agree with the disk: a pin that was not saved is not left in the state, and no
  // line claims that it was made.
  EXPECT_TRUE(st.Logs.empty());
  EXPECT_EQ(out.str(), "");
}

TEST_F(Snapshots, LiveBundleChecksAndReadsBack) {
  ScriptedServer server;
  const SignedLog log = SignedLog::Make(K().log, 7);
  // Seven entries in pages of three take three requests (3, 3 and 1), so the bundle has to join
  // pages and cope with a short last one.
  log.serve(server, 3);

  State st = loadState().value();
  ApiClient api(server.base());
  std::ostringstream written;
  auto live = writeBundle(api, st, out, "", written);
  ASSERT_TRUE(live.passed()) << live.error().msg;
  EXPECT_EQ(out.str(), "..  log key    pinned " + log.logKey.KeyID + " on first use (" + server.base() + ")\n");
  auto read = ReadSnapshot(written.str());
  ASSERT_TRUE(read) << read.error().msg;
  Snapshot& s = *read;
  EXPECT_EQ(s.Format, "velmo.bundle/v1");
  EXPECT_EQ(s.Server, server.base());
  EXPECT_EQ(s.Ref, "");
  EXPECT_EQ(s.Entries.size(), 7u);
  // rebuild returns a pair: the log with its entries first, the verified checkpoint second. The
  // snapshot is passed without a move here because s is changed and written again below.
  auto checked = rebuild(s, K().log.Public());
  ASSERT_TRUE(checked) << checked.error().msg;
  EXPECT_EQ(checked->second.TreeSize, 7u);
  EXPECT_EQ(HexEncode(checked->second.Root), log.cp.Root);
  EXPECT_EQ(checked->first.Entries.size(), 7u);
  EXPECT_EQ(checked->first.Entries[3].Body, log.entries[3].Body);

  // Written as a bundle and read back: the same snapshot, checked under the pinned key, no line.
  s.Ref = "localhost:5000/acme/app:1.0";
  // The rebuild further down still passes with this text, because the time that goes into the
  // checkpoint is the numeric Unix field and not this string.
  s.Checkpoint.Time = "<&>";  // display text, escaped when written
  const std::string text = SnapshotJson(s);
  // The first newline is also the last byte, so the whole bundle is one line with a newline at its
  // end.
  EXPECT_EQ(text.find('\n'), text.size() - 1);
  EXPECT_EQ(text.find("<"), std::string::npos);
  EXPECT_NE(text.find("\"time\":\"\\u003c\\u0026\\u003e\""), std::string::npos) << text;
  writeAll(home.path("app.velmo"), text);
  out.str("");
  auto back = ReadSnapshotFile(home.path("app.velmo"));
  ASSERT_TRUE(back.passed()) << back.error().msg;
  auto key = bundleKey(*back, st, out);
  ASSERT_TRUE(key) << key.error().msg;
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(SnapshotJson(*back), text);
  std::ostringstream streamed;
  // The streaming writer and the string writer must agree byte for byte.
  ASSERT_TRUE(WriteSnapshot(streamed, *back));
  EXPECT_EQ(streamed.str(), text);
  // The snapshot is moved from here, so back must not be read after this line; bundlePart below
  // opens the file again.
  auto again = rebuild(std::move(*back), *key);
  ASSERT_TRUE(again) << again.error().msg;
  EXPECT_EQ(again->first.Entries[6].Body, log.entries[6].Body);
  auto part = bundlePart(home.path("app.velmo"), st, out, "localhost:5000/acme/app", {});
  ASSERT_TRUE(part.passed()) << part.error().msg;
  EXPECT_EQ(part->cp.TreeSize, 7u);
  EXPECT_EQ(out.str(), "");
}

TEST_F(Snapshots, BundleKeysAgainstThePins) {
  const SignedLog log = SignedLog::Make(K().log, 2);
  Snapshot s{"velmo.bundle/v1", "", "http://127.0.0.1:7400", log.logKey, log.cp, log.entries};
  writeAll(home.path("b.velmo"), SnapshotJson(s));

  // Not pinned here: taken from the bundle, and nothing is pinned.
  State st = loadState().value();
  auto unpinned = bundlePart(home.path("b.velmo"), st, out, "registry.example/app", {});
  ASSERT_TRUE(unpinned.passed()) << unpinned.error().msg;
  EXPECT_EQ(out.str(), "..  log key    " + log.logKey.KeyID + " taken from the bundle (not pinned on this computer)\n");
  EXPECT_FALSE(home.hasState());
  EXPECT_TRUE(st.Logs.empty());

  // Pinned with other key material for that server: refused.
  ASSERT_TRUE(pinned(st, s.Server, SignedLog::logKeyOf(K().other), out));
  // The same file passed a moment ago. Only the pin added to st for the bundle's server has
  // changed, so a pinned key takes precedence over the one the bundle carries.
  auto refused = bundlePart(home.path("b.velmo"), st, out, "registry.example/app", {});
  ASSERT_FALSE(refused.reached());
  EXPECT_EQ(refused.error().exitCode, 1);
  EXPECT_EQ(refused.error().msg, "the bundle's log key differs from the key pinned for http://127.0.0.1:7400");
}

TEST_F(Snapshots, FilesThatAreNotBundles) {
  // Besides text that is no JSON, the list has valid JSON of the wrong shape, another format
  // version, a second value after the object and an object that is never closed. All of them end
  // in one message and exit code 2.
  const std::string texts[] = {"", "not json", "[]", "null", "{\"format\":\"velmo.bundle/v2\"}",
                               "{\"format\":\"velmo.bundle/v1\",\"entries\":{}}",
                               "{\"format\":\"velmo.bundle/v1\"} {}", "{\"format\":\"velmo.bundle/v1\""};
  State st = loadState().value();
  for (const std::string& t : texts) {
    SCOPED_TRACE(t);
    writeAll(home.path("x.velmo"), t);
    auto r = bundlePart(home.path("x.velmo"), st, out, "registry.example/app", {});
    ASSERT_FALSE(r.reached());
    EXPECT_EQ(r.error().exitCode, 2);
    EXPECT_EQ(r.error().msg, "this file is not a VELMO bundle");
  }
  // A file that cannot be opened is a different failure: no exit code is set, and the message
  // names the path so that the user can see which file is meant.
  auto missing = bundlePart(home.path("missing.velmo"), st, out, "registry.example/app", {});
  ASSERT_FALSE(missing.reached());
  EXPECT_FALSE(missing.error().isExit());
  EXPECT_NE(missing.error().msg.find("missing.velmo"), std::string::npos) << missing.error().msg;
}

// Parsing forgives much and leaves judging the format to its callers: field names match in any
// case, unknown fields are skipped with all they contain, and null leaves a field or an element at
// its default.
TEST(ReadSnapshot, Leniently) {
  auto s = ReadSnapshot(
      " {\"FORMAT\":\"velmo.bundle/v1\", \"extra\": [1, {\"entries\": 5}], \"entries\": [{\"index\":9}],\n"
      "  \"Entries\" : [ {\"index\":0,\"body\":\"aGk=\"} , null ], \"log_key\": {\"key_id\": \"k\"},"
      "  \"checkpoint\": null, \"server\": \"s\" }\n");
  ASSERT_TRUE(s) << s.error().msg;
  EXPECT_EQ(s->Format, "velmo.bundle/v1");
  EXPECT_EQ(s->Server, "s");
  EXPECT_EQ(s->LogKey.KeyID, "k");
  // Two and not three: the later "Entries" list replaces the earlier "entries" one, so the entry
  // with index 9 is gone. The null element still counts, as an empty entry.
  ASSERT_EQ(s->Entries.size(), 2u);
  EXPECT_EQ(s->Entries[0].Body, "hi");
  EXPECT_EQ(s->Entries[1].Index, 0u);
  EXPECT_TRUE(ReadSnapshot("{\"entries\":null}")->Entries.empty());
  EXPECT_TRUE(ReadSnapshot("{}"));

  struct Case {
    std::string text, err;
  };
  // Each text breaks one rule, and the message must name the first offence. In the third, the list
  // is closed but the object is not, so the input ends too early; in the fourth, a second element
  // follows without a comma.
  const Case cases[] = {
      {"{\"entries\":[{\"body\":\"***\"}]}", "illegal base64 data at input byte 0"},
      {"{\"entries\":[1]}", "json: cannot unmarshal number into field \"entries\" of type EntryView"},
      {"{\"entries\":[{}] ", "unexpected end of JSON input"},
      {"{\"entries\":[{} {}]}", "invalid character '{' after array element"},
      {"{\"log_key\":[]}", "json: cannot unmarshal array into field \"log_key\" of type LogKey"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{,}", "invalid character ',' looking for beginning of object key string"},
  };
  for (const Case& c : cases) {
    auto r = ReadSnapshot(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().msg, c.err) << c.text;
  }
}

TEST(Rebuild, Failures) {
  const SignedLog good = SignedLog::Make(K().log, 5);
  const keys::PublicKey pub = K().log.Public();
  struct Case {
    const char* name;
    std::function<void(SignedLog&)> change;
    std::string err;
  };
  // A well-formed root, first byte 1 and the rest zero, that the five entries do not hash to.
  const auto otherRoot = [] {
    tlog::Hash h{};
    h[0] = 1;
    return h;
  }();
  // Only failures found while comparing entries and checkpoint carry this prefix. A note hash that
  // decodes but differs gets it, while one that is not hex fails earlier, with the bare text
  // "checkpoint note hash".
  const std::string mismatch = "the entries do not match the signed checkpoint: ";
  const Case cases[] = {
      {"good", [](SignedLog&) {}, ""},
      {"note names another root", [&](SignedLog& l) { l.sign(5, otherRoot); },
       "checkpoint fields do not match its signed note"},
      {"tree size differs from the note", [](SignedLog& l) { l.cp.TreeSize = 4; },
       "checkpoint fields do not match its signed note"},
      {"body changed", [](SignedLog& l) { l.entries[1].Body += " "; },
       mismatch + "checkpoint at size 5 does not match the entries"},
      {"entries renumbered", [](SignedLog& l) { l.entries[2].Index = 3; }, mismatch + "entry 2 is numbered 3"},
      {"an entry missing", [](SignedLog& l) { l.entries.pop_back(); }, mismatch + "checkpoint for 5 entries, log has 4"},
      {"note edited by one byte",
       [](SignedLog& l) {
         // The offset 5 skips "time " and lands on the first digit, turning a leading 1 into 2.
         // The note hash is then computed again, so that the signature is what fails and not the
         // hash comparison.
         l.cp.Note[l.cp.Note.find("time 1") + 5] = '2';
         l.cp.NoteHash = HexEncode(crypto::Sha256(l.cp.Note));
       },
       "checkpoint signature does not verify under the pinned log key"},
      {"note of another key", [](SignedLog& l) { l.key = K().other, l.sign(5); },
       "checkpoint signature does not verify under the pinned log key"},
      {"note hash of other text", [](SignedLog& l) { l.cp.NoteHash = HexEncode(crypto::Sha256(std::string("x"))); },
       mismatch + "checkpoint note hash"},
      {"root not hex", [](SignedLog& l) { l.cp.Root = std::string(64, 'z'); }, "checkpoint root"},
      {"root of 31 bytes", [](SignedLog& l) { l.cp.Root.resize(62); }, "checkpoint root"},
      {"note hash not hex", [](SignedLog& l) { l.cp.NoteHash = "nope"; }, "checkpoint note hash"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case changes its own copy, so good stays intact for the next one.
    SignedLog l = good;
    c.change(l);
    // The fields are filled by position: format, ref, server, log key, checkpoint, entries. The
    // key to verify under goes to rebuild separately, as pub.
    const Snapshot s{"velmo.bundle/v1", "", "s", l.logKey, l.cp, l.entries};
    auto r = rebuild(s, pub);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().msg;
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg, c.err);
    EXPECT_FALSE(r.error().isExit());
  }
}

// Time is taken from the numeric Unix field, and hex is accepted in upper case too, giving the
// same root bytes.
TEST(Rebuild, CheckpointConversion) {
  const SignedLog l = SignedLog::Make(K().log, 3);
  const tlog::Checkpoint cp = cpOf(l.cp).value();
  EXPECT_EQ(cp.TreeSize, 3u);
  EXPECT_EQ(HexEncode(cp.Root), l.cp.Root);
  EXPECT_EQ(cp.Note, l.cp.Note);
  EXPECT_EQ(HexEncode(cp.NoteHash), l.cp.NoteHash);
  EXPECT_EQ(cp.Time, l.cp.Unix);
  EXPECT_EQ(cp.Slot, l.cp.Slot);
  logd::CheckpointView upper = l.cp;
  for (char& ch : upper.Root) ch = static_cast<char>(std::toupper(ch));
  EXPECT_EQ(cpOf(upper).value().Root, cp.Root);
}

// Bundles from an independent writer, with the outcomes their README gives: read whole and
// written back, and checked as verify --bundle checks them.
TEST(Rebuild, SharedBundles) {
  TempHome home;
  std::ostringstream out;
  // Empty, and it stays so: bundlePart pins nothing, which is why the "taken from the bundle" line
  // is expected again for each file.
  State st;
  struct Case {
    const char* file;
    std::string err;
  };
  const Case cases[] = {
      {"valid.velmo", ""},
      {"changed-body.velmo", "the entries do not match the signed checkpoint: checkpoint at size 3 does not match the entries"},
      {"edited-note.velmo", "checkpoint signature does not verify under the pinned log key"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.file);
    const std::string path = std::string(VELMO_TESTDATA) + "/bundles/" + k.file;
    auto whole = ReadSnapshotFile(path);
    ASSERT_TRUE(whole.passed()) << whole.error().msg;
    EXPECT_EQ(whole->Ref, "localhost:5000/acme/app:1.0");
    EXPECT_EQ(whole->Entries.size(), 3u);
    // Written back by this program, the bundle is the same bytes.
    EXPECT_EQ(SnapshotJson(*whole), readAll(path));
    out.str("");
    auto r = bundlePart(path, st, out, "localhost:5000/acme/app", {});
    EXPECT_EQ(out.str(), "..  log key    k_sgn3dp4yuhirg47mahhmmsyqkildkdlt taken from the bundle (not pinned on this "
                         "computer)\n");
    // Also true for the two bad bundles: they are readable and their key is accepted, so the
    // outcome is a failed check and not an unusable file.
    ASSERT_TRUE(r.reached()) << r.error().msg;
    if (k.err.empty()) {
      ASSERT_TRUE(r.passed()) << r.error().msg;
      EXPECT_EQ(r->cp.TreeSize, 3u);
      EXPECT_EQ(HexEncode(r->cp.Root), "b83fcf677211135cfa42389df442bae35842fb07f1c6a710651fb07d3eb717f2");
    } else {
      ASSERT_FALSE(r.passed());
      EXPECT_EQ(r.error().msg, k.err);
    }
  }
  EXPECT_FALSE(home.hasState());
}

}  // namespace
}  // namespace velmo::logclient
