// The bundle reader's fast scanner against the general reader: every text, whole or read from a
// file in small pieces, must give the same snapshot or the same message.
#include <gtest/gtest.h>

#include <random>

#include "base/encoding.h"
#include "base/text.h"
#include "json/json.h"
#include "logclient/bundle.h"
#include "logclient/check.h"
#include "logclient/part.h"
#include "logclient/pin.h"
#include "logclient/sync.h"
#include "temp_home.h"

namespace velmo::logclient {
namespace {

using testing::TempHome;
using testing::writeAll;

// Sets the bundle, entry page and base64 readers against more general ones, whose result is taken
// as the expected value. A small snapshot is written as JSON, then cut or edited, and each text
// goes through expectSame, which turns both sides' results into strings and compares them. Entry
// pages are compared in a lambda of their own, the base64 decoders over generated texts. Agreement
// alone would also hold if both sides refused everything, so a few checks against fixed values
// stand beside the comparisons.
Snapshot sample() {
  Snapshot s;
  s.Format = std::string(kBundleFormat);
  s.Ref = "registry.example/app:1.0";
  s.Server = "http://127.0.0.1:7400";
  s.LogKey = {"velmo.log/v1", "k_abc", "velmo.log", "ZWQ=", "bWw="};
  s.Checkpoint.TreeSize = 4;
  s.Checkpoint.Root = std::string(64, 'a');
  s.Checkpoint.Note = "velmo.log/v1\n4\nroot\n\n\xE2\x80\x94 velmo.log sig\n";
  s.Checkpoint.NoteHash = std::string(64, 'b');
  s.Checkpoint.Unix = 1700000000;
  s.Checkpoint.Slot = 9;
  // Bodies of 0 to 3 bytes past a whole group: every padding form.
  const char* bodies[] = {"", "x", "xy", "xyz\x00\xff<&>\"\\"};
  // The edits further down count on entry 1 being written with index 1, slot 2, time 1700000001
  // and body eA==, the base64 of x.
  for (uint64_t i = 0; i < 4; ++i) {
    logd::EntryView e;
    e.Index = i;
    e.Kind = i == 0 ? "register" : "tag";
    e.Slot = i + 1;
    e.Time = 1700000000 + static_cast<int64_t>(i);
    // The length is given because body 3 holds a zero byte, at which a plain C string would end
    // after xyz. Its 11 bytes are the ten written characters and the literal's closing zero.
    e.Body = std::string(bodies[i], i == 3 ? 11 : i);
    s.Entries.push_back(e);
  }
  return s;
}

// Gathers streamed entries for comparison with a whole read. The reader may start over, so start
// drops what was gathered before; otherwise entries of the abandoned attempt would appear twice.
struct Collect final : EntrySink {
  std::vector<logd::EntryView> entries;
  int starts = 0;
  void start(const Snapshot& head) override {
    EXPECT_TRUE(head.Entries.empty());
    entries.clear();
    ++starts;
  }
  void entry(logd::EntryView& e) override { entries.push_back(e); }
};

// Folds a result into one string, so a single comparison covers success against failure, the
// content and the message.
std::string outcome(const Result<Snapshot>& r) { return r ? "ok " + SnapshotJson(*r) : "error " + r.error().msg; }
std::string outcome(const Reached<Snapshot>& r) {
  return r.passed() ? "ok " + SnapshotJson(*r) : "error " + r.error().msg;
}

// The general reader's outcome for text; the fast reader, whole and from a file read in pieces of
// several sizes, must give the same.
void expectSame(const TempHome& home, const std::string& text) {
  const std::string want = outcome(ReadSnapshotPlain(text));
  EXPECT_EQ(outcome(ReadSnapshot(text)), want);
  const std::string path = home.path("b.velmo");
  writeAll(path, text);
  // Pieces of one byte put a boundary at every place in the text, so names, numbers, escapes and
  // multi-byte characters all get split.
  for (size_t chunk : {size_t{1}, size_t{17}, size_t{100}, kReadChunk}) {
    auto r = ReadSnapshotFile(path, chunk);
    // A file that can't be read is a failed test, not an outcome to compare. The assertion leaves
    // expectSame but not the test that called it.
    ASSERT_TRUE(r.reached()) << r.error().msg;
    EXPECT_EQ(outcome(r), want) << "read in pieces of " << chunk;
    // Handed over entry by entry: the same entries, whatever was handed over before a restart.
    Collect sink;
    auto streamed = ReadSnapshotFile(path, sink, chunk);
    ASSERT_TRUE(streamed.reached()) << streamed.error().msg;
    // The streamed snapshot carries no entries, so the gathered ones are put in before comparing.
    // After a failure the sink is ignored.
    if (streamed.passed()) {
      EXPECT_TRUE(streamed->Entries.empty());
      streamed->Entries = std::move(sink.entries);
      EXPECT_EQ(sink.starts > 0, true);
    }
    EXPECT_EQ(outcome(streamed), want) << "streamed in pieces of " << chunk;
  }
}

// Changes the first match alone: "kind":"tag" hits entry 1, because entry 0 is a register entry. A
// pattern that isn't found fails the test, since the unchanged text would otherwise pass for a
// tested edit.
std::string replaceOnce(std::string s, std::string_view from, std::string_view to) {
  const size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

struct BundleRead : ::testing::Test {
  TempHome home;
  const std::string good = SnapshotJson(sample());
};

// Beyond agreeing with the general reader, the result has to write back to the very same bytes,
// and the body with a zero byte must come through whole.
TEST_F(BundleRead, AsWrittenReadsBack) {
  auto r = ReadSnapshot(good);
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(SnapshotJson(*r), good);
  ASSERT_EQ(r->Entries.size(), 4u);
  EXPECT_EQ(r->Entries[3].Body, std::string("xyz\x00\xff<&>\"\\", 11));
  EXPECT_EQ(r->Entries[0].Kind, "register");
  expectSame(home, good);

  Snapshot empty = sample();
  empty.Entries.clear();
  expectSame(home, SnapshotJson(empty));
}

TEST_F(BundleRead, CutAnywhere) {
  // Prefixes run from the empty text to the text short of its last byte. Each is read ten times:
  // by the general reader, by the fast one, and from the file at four sizes, both whole and
  // streamed.
  for (size_t n = 0; n < good.size(); ++n) {
    SCOPED_TRACE(n);
    expectSame(home, good.substr(0, n));
  }
}

TEST_F(BundleRead, ChangedTexts) {
  const std::string entry1 = "{\"index\":1,\"kind\":\"tag\",\"slot\":2,\"time\":1700000001,\"body\":\"eA==\"}";
  // Several edits search for this exact text, so a change in how the writer orders or spaces
  // members stops the test here.
  ASSERT_NE(good.find(entry1), std::string::npos);
  // Each pair is applied alone to a fresh copy of the good text. No expected result is listed,
  // since the general reader decides it. The large numbers sit on the limits: 18446744073709551615
  // is the largest unsigned 64-bit value and 9223372036854775807 the largest signed one, each
  // followed by the value one higher.
  const std::pair<std::string, std::string> edits[] = {
      // base64 faults at several places, and line breaks the decoder skips
      {"\"eA==\"", "\"*A==\""},
      {"\"eA==\"", "\"e*==\""},
      {"\"eA==\"", "\"eA=*\""},
      {"\"eA==\"", "\"eA=\""},
      {"\"eA==\"", "\"eA\""},
      {"\"eA==\"", "\"eA==eA==\""},
      {"\"eA==\"", "\"e\\nA==\""},
      {"\"eA==\"", "\"eA==\\r\\n\""},
      {"\"eA==\"", "\"e\\/A==\""},
      {"\"eA==\"", "\"\\u0065A==\""},
      {"\"eA==\"", "\"eB==\""},  // bits past the last byte
      {"\"eA==\"", "null"},
      {"\"eA==\"", "5"},
      // blanks where the writer puts none
      {entry1, " \n\t" + entry1 + "\r\n "},
      {"{\"index\":1,", "{ \"index\" : 1 ,"},
      {",\"body\":\"eA==\"}", ",\"body\":\"eA==\" }"},
      {"]}\n", "] }"},
      {"]}\n", "]}\n\n  \t"},
      {"{\"format\"", "  \n{ \"format\""},
      // members: repeated, other case, other order, missing, unknown
      {"{\"index\":1,", "{\"index\":7,\"index\":1,"},
      {"{\"index\":1,", "{\"Index\":1,"},
      {",\"body\":\"eA==\"}", ",\"BODY\":\"eA==\"}"},
      {",\"body\":\"eA==\"}", ",\"body\":\"eA==\",\"body\":\"eQ==\"}"},
      {"{\"index\":1,\"kind\":\"tag\",", "{\"kind\":\"tag\",\"index\":1,"},
      {",\"slot\":2", ""},
      {",\"slot\":2", ",\"slot\":2,\"extra\":[1,{\"a\":null}]"},
      {"\"entries\":[", "\"Entries\":["},
      {"\"entries\":[", "\"entries\":null,\"entries\":["},
      {"\"entries\":[", "\"entries\":[],\"entries\":["},
      {"]}\n", "],\"server\":\"other\"}"},
      {"]}\n", "],\"entries\":[]}"},
      {"\"format\":", "\"format\":\"x\",\"FORMAT\":"},
      {"\"server\":", "\"server\":5,\"server\":"},
      {"\"log_key\":{", "\"log_key\":{\"key_id\":null,"},
      // escapes and bytes outside ASCII in strings
      {"\"kind\":\"tag\"", "\"kind\":\"t\\u0061g\""},
      {"\"kind\":\"tag\"", "\"kind\":\"t\\\"g\""},
      {"\"kind\":\"tag\"", "\"kind\":\"t\xC3\xA9g\""},
      {"\"kind\":\"tag\"", "\"kind\":\"t\xFFg\""},
      {"\"kind\":\"tag\"", "\"kind\":\"t\x01g\""},
      {"\"kind\":\"tag\"", "\"kind\":\"\""},
      {"\"kind\":\"tag\"", "\"kind\":null"},
      // numbers the writer does not write
      {"\"index\":1,", "\"index\":01,"},
      {"\"index\":1,", "\"index\":1.0,"},
      {"\"index\":1,", "\"index\":1e0,"},
      {"\"index\":1,", "\"index\":-1,"},
      {"\"index\":1,", "\"index\":18446744073709551615,"},
      {"\"index\":1,", "\"index\":18446744073709551616,"},
      {"\"time\":1700000001", "\"time\":9223372036854775807"},
      {"\"time\":1700000001", "\"time\":9223372036854775808"},
      {"\"time\":1700000001", "\"time\":-5"},
      {"\"time\":1700000001", "\"time\":0"},
      {"\"slot\":2", "\"slot\":\"2\""},
      // the array and what follows it
      {entry1, "null"},
      {entry1, "[]"},
      {entry1 + ",", ""},
      {entry1 + ",", entry1 + ",,"},
      {entry1 + ",", entry1 + " "},
      {"]}\n", "]"},
      {"]}\n", "]}}"},
      {"]}\n", "]} x"},
      {"]}\n", "]}{}"},
      {"]}\n", ",]}"},
  };
  for (const auto& [from, to] : edits) {
    SCOPED_TRACE(from + " -> " + to);
    expectSame(home, replaceOnce(good, from, to));
  }
}

// An entry page as the log writes it, and changed: ReadEntryPage against parsing and
// logd::FromJson.
TEST(EntryPage, SameAsParsed) {
  std::string page = "{\"entries\":[";
  const Snapshot s = sample();
  for (size_t i = 0; i < s.Entries.size(); ++i)
    page += (i ? "," : "") + json::Write(logd::ToJson(s.Entries[i]));
  page += "]}";
  // Hides the outcome functions above. Its return and its assertion leave the lambda alone, so the
  // remaining texts still run.
  auto outcome = [](std::string_view text) {
    std::vector<logd::EntryView> got, want;
    const Status fast = ReadEntryPage(text, got);
    auto v = json::Parse(text);
    // A parse failure becomes the general side's failure, so syntax errors and wrong members are
    // compared by message in the same way.
    const Status slow = v ? logd::FromJson(*v, want) : Status(Fail(v.error()));
    EXPECT_EQ(fast.has_value(), slow.has_value()) << text;
    // If just one side failed, the check above has reported it and there is no pair of messages or
    // entry lists to compare.
    if (!fast || !slow) {
      if (!fast && !slow) {
        EXPECT_EQ(fast.error().msg, slow.error().msg) << text;
      }
      return;
    }
    ASSERT_EQ(got.size(), want.size()) << text;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(json::Write(logd::ToJson(got[i])), json::Write(logd::ToJson(want[i]))) << text;
    }
  };
  std::vector<logd::EntryView> got;
  // The untouched page must be accepted and give four entries, which agreement between the two
  // readers wouldn't show.
  ASSERT_TRUE(ReadEntryPage(page, got));
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[3].Body, s.Entries[3].Body);
  for (size_t n = 0; n <= page.size(); ++n) outcome(page.substr(0, n));
  const std::pair<std::string, std::string> edits[] = {
      {"{\"entries\":[", " {\"entries\": ["},
      {"{\"entries\":[", "{\"Entries\":["},
      {"{\"entries\":[", "{\"entries\":null,\"entries\":["},
      {"{\"entries\":[", "{\"other\":1,\"entries\":["},
      {"]}", "],\"entries\":[]}"},
      {"]}", "]}\n"},
      {"]}", "]} x"},
      {"\"eA==\"", "\"eA\""},
      {"\"eA==\"", "\"e\\nA==\""},
      {"\"kind\":\"tag\"", "\"kind\":\"t\\u0061g\""},
      {"\"index\":1,", "\"index\":1.5,"},
  };
  for (const auto& [from, to] : edits) outcome(replaceOnce(page, from, to));
  outcome("{\"entries\":[]}");
  outcome("{}");
  outcome("null");
  outcome("[]");
}

TEST_F(BundleRead, FilesThatCannotBeRead) {
  auto missing = ReadSnapshotFile(home.path("missing.velmo"));
  // reached() is false when the file itself couldn't be read, which keeps that apart from a file
  // that was read and held a bad bundle.
  ASSERT_FALSE(missing.reached());
  EXPECT_EQ(missing.error().msg, "open " + home.path("missing.velmo") + ": No such file or directory");
  auto dir = ReadSnapshotFile(home.path(""));
  ASSERT_FALSE(dir.reached());
  EXPECT_NE(dir.error().msg.find("Is a directory"), std::string::npos) << dir.error().msg;
}

TEST(Base64DecodePlain, AgreesWithBase64Decode) {
  // Short texts over a few symbols (good, padding, bad, line break) in every arrangement up to
  // length 6, and longer random ones: where the plain decoder takes a text, both give the same
  // bytes; where the general decoder refuses it, the plain one does too.
  const std::string symbols = "AQz+/=*\n";
  std::vector<std::string> texts{""};
  // The range from..to holds the texts of the previous length, and each is extended by each of the
  // eight symbols. The end is taken before the loop because texts grows inside it. Length 1 adds 8
  // texts, length 2 adds 64, and with the empty one there are 299,593 after length 6.
  for (size_t len = 1, from = 0; len <= 6; ++len) {
    const size_t to = texts.size();
    for (size_t i = from; i < to; ++i)
      for (char c : symbols) texts.push_back(texts[i] + c);
    from = to;
  }
  // The fixed seed gives the same texts on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) {
    std::string b(rng() % 400, '\0');
    for (char& c : b) c = static_cast<char>(rng());
    std::string t = Base64Encode(AsBytes(b));
    // The explicit length keeps the zero byte in the set of ten; without it the view would end
    // before that byte.
    const std::string_view odd("*\n=-_ \x80\xff{\0", 10);
    // One text in three gets a character swapped. The empty check avoids a remainder by zero, as b
    // may have length 0.
    if (i % 3 == 1 && !t.empty()) t[rng() % t.size()] = odd[rng() % odd.size()];
    texts.push_back(t);
  }
  size_t plain = 0;
  for (const std::string& t : texts) {
    // The old content shows that a successful decode replaces out and doesn't append to it.
    std::string out = "old";
    const bool ok = Base64DecodePlain(t, out);
    auto want = Base64Decode(t);
    // A refusal by the plain decoder proves nothing, since it may turn down texts the general one
    // takes, as the line break further down shows.
    if (!ok) continue;
    ++plain;
    ASSERT_TRUE(want) << Quote(t);
    EXPECT_EQ(out, AsText(*want)) << Quote(t);
  }
  EXPECT_GT(plain, 1000u);  // the plain decoder did take the usual texts

  std::string out;
  ASSERT_TRUE(Base64DecodePlain("aGVsbG8gd29ybGQ=", out));
  EXPECT_EQ(out, "hello world");
  EXPECT_FALSE(Base64DecodePlain("aGVsbG8g\nd29ybGQ=", out));
  EXPECT_EQ(AsText(Base64Decode("aGVsbG8g\nd29ybGQ=").value()), "hello world");
}

TEST(Base64Decode, MessagesUnchanged) {
  // Offsets count skipped line breaks too: in QUJD\nQU*D the star is at 7, after four letters, the
  // break and two more. A text that ends too early reports its length, as QQQ does with 3.
  const std::pair<const char*, const char*> cases[] = {
      {"***=", "illegal base64 data at input byte 0"},     {"QQ=", "illegal base64 data at input byte 3"},
      {"QQ==QQ==", "illegal base64 data at input byte 4"}, {"Q===", "illegal base64 data at input byte 1"},
      {"QQQ", "illegal base64 data at input byte 3"},      {"QQ=*", "illegal base64 data at input byte 3"},
      {"QUJD\nQU*D", "illegal base64 data at input byte 7"},
  };
  for (const auto& [text, msg] : cases) {
    auto r = Base64Decode(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().msg, msg) << text;
  }
}

}  // namespace
}  // namespace velmo::logclient
