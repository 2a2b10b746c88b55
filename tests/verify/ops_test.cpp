// The engine's shared operations and the quick look at envelopes.
#include "canon/canon.h"
#include "fixture.h"
#include "verify/quick.h"

namespace velmo::verify::testing {
namespace {

using Strings = std::vector<std::string>;

// Tags lie at indexes 0, 2 and 3, with a register at 1 and a revoke at 4. The log is put together
// by hand, without signatures or checkpoints, because ofKind is tested on kind and position alone.
tlog::Log FiveEntries() {
  tlog::Log log;
  const char* kinds[] = {"tag", "register", "tag", "tag", "revoke"};
  for (uint64_t i = 0; i < 5; i++) log.Entries.push_back(tlog::Entry{i, kinds[i], "{}", 10 + i, 0});
  return log;
}

TEST(EngineOps, OfKindStopsAtTheSizeAndComparesExactly) {
  const tlog::Log log = FiveEntries();
  std::vector<uint64_t> got;
  // The size is an exclusive bound: 3 admits indexes 0 to 2, so the tag at index 3 is left out and
  // two remain. A size beyond the end, such as 99 below, just covers the whole log.
  for (const tlog::Entry* e : ofKind(LogSource(log), "tag", 3)) got.push_back(e->Index);
  EXPECT_EQ(got, (std::vector<uint64_t>{0, 2}));
  EXPECT_EQ(ofKind(LogSource(log), "tag", 5).size(), 3u);
  EXPECT_TRUE(ofKind(LogSource(log), "Tag", 5).empty());
  EXPECT_TRUE(ofKind(LogSource(log), "tag", 0).empty());
  EXPECT_EQ(ofKind(LogSource(log), "revoke", 99).size(), 1u);
}

TEST(EngineOps, AllowedComparesExactly) {
  // An empty list allows nobody, not even the empty id. The later cases show that neither letter
  // case nor a trailing space is forgiven.
  EXPECT_FALSE(allowed({}, ""));
  EXPECT_FALSE(allowed({}, "k_root_a"));
  EXPECT_TRUE(allowed({"k_root_a", "k_root_b"}, "k_root_b"));
  EXPECT_FALSE(allowed({"k_root_a"}, "K_ROOT_A"));
  EXPECT_FALSE(allowed({"k_root_a"}, "k_root_a "));
}

TEST(EngineOps, AnchoredNeedsAllFourFields) {
  tlog::Log log;
  tlog::Checkpoint a, b;
  a.TreeSize = 3;
  a.Root[0] = 1;
  a.NoteHash[0] = 2;
  a.Slot = 7;
  // b is copied once a is filled in, so the two differ only in the note hash. An anchor for b must
  // therefore pass over a, which agrees in size, root and slot.
  b = a;
  b.NoteHash[0] = 3;
  log.Checkpoints = {a, b};
  tlog::Anchor want{b.TreeSize, b.Root, b.NoteHash, b.Slot};
  // Compares addresses: anchored gives a pointer to the log's own checkpoint and not to a copy.
  EXPECT_EQ(anchored(LogSource(log), want), &log.Checkpoints[1]);

  tlog::Anchor noteOnly = want;
  // 9 is the note hash of neither checkpoint (they have 2 and 3), so agreement in the other three
  // fields is not enough.
  noteOnly.NoteHash[0] = 9;
  EXPECT_EQ(anchored(LogSource(log), noteOnly), nullptr);
  tlog::Anchor slot = want;
  slot.Slot = 8;
  EXPECT_EQ(anchored(LogSource(log), slot), nullptr);
  log.Checkpoints.push_back(b);  // a duplicate: the first one wins
  // The push may have moved the vector's elements, so the expected address is taken again here.
  // The duplicate sits at index 2.
  EXPECT_EQ(anchored(LogSource(log), want), &log.Checkpoints[1]);
}

// The recorder picks the list from its word: exactly "warn" fills Warnings, and the other words
// tried, the empty one included, fill Errors. A misspelt setting thus fails instead of passing
// with a warning. The messages keep their order, and the other list stays empty.
TEST(EngineOps, RecorderWarnsOnlyUnderLowerCaseWarn) {
  for (const char* word : {"warn", "Warn", "WARN", "deny", "", "ignore"}) {
    Result r;
    const Recorder fail(r, word);
    fail("one");
    fail("two");
    fail("three");
    const Strings all{"one", "two", "three"};
    const bool warn = std::string(word) == "warn";
    EXPECT_EQ(r.Warnings, warn ? all : Strings{}) << word;
    EXPECT_EQ(r.Errors, warn ? Strings{} : all) << word;
  }
}

TEST(EngineOps, ParseTagErrors) {
  const Keys& k = Keys::Get();
  const std::string canonical = Canon(TagRecord(k.signing, "1.0", D('1'), 1, ""));
  auto good = parseTag(Signed(k.signing, statement::kTagPayload, canonical));
  ASSERT_TRUE(good) << good.error().msg;
  EXPECT_EQ(good->payload, canonical);
  EXPECT_EQ(good->tag.Seq, 1);
  EXPECT_EQ(good->tag.KeyID, k.signing.ID());

  // Wraps a payload without signatures, which is enough here because the errors under test concern
  // the form of the envelope and the statement.
  auto envelope = [](std::string payload) {
    return dsse::New(statement::kTagPayload, payload, {}).Marshal();
  };
  // Encoded canonically further down, so it gets past the check for canonical form and is refused
  // for its type alone.
  statement::Tag other = TagRecord(k.signing, "1.0", D('1'), 1, "");
  other.Type = "velmo.digest/v1";
  // Each body is paired with the message expected for it. An empty message means that the body
  // must be refused but the wording is left open.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {envelope(Loosen(canonical)), "statement is not canonical"},
      {envelope(Canon(other)), "not a tag statement"},
      {envelope("{\"seq\":1}"), "not a tag statement"},
      {"{\"payloadType\":\"x\"}", "incomplete envelope"},
      {"{\"payload\":\"@@@@\",\"payloadType\":\"x\"}", "illegal base64 data at input byte 0"},
      {envelope("{\"seq\":\"1\",\"type\":\"velmo.tag/v1\"}"), ""},  // the JSON reader's own error
  };
  for (const auto& [body, want] : cases) {
    auto p = parseTag(body);
    ASSERT_FALSE(p) << body;
    if (!want.empty()) {
      EXPECT_EQ(p.error().msg, want);
    }
  }
}

TEST(EngineOps, IncludedErrors) {
  LogBuilder b;
  b.Register(b.k.root, b.k.signing);
  b.Tag(b.k.signing, "1.0", D('1'), 1);
  b.Tag(b.k.signing, "1.0", D('2'), 2);
  // Covers the first two of three entries. As a checkpoint now exists, Restore adds none, and the
  // entry at index 2 stays outside the tree.
  b.Checkpoint(2);
  const tlog::Log log = b.Restore();
  const tlog::Checkpoint& cp = log.Checkpoints[0];
  EXPECT_TRUE(included(LogSource(log), log.Entries[1], cp));
  auto beyond = included(LogSource(log), log.Entries[2], cp);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().msg, "statement is not in the anchored tree");

  // One flipped bit in the root. Entry 0 is within the tree size, so the refusal has to come from
  // the proof and not from the check of the index.
  tlog::Checkpoint wrong = cp;
  wrong.Root[0] ^= 1;
  auto proof = included(LogSource(log), log.Entries[0], wrong);
  ASSERT_FALSE(proof);
  EXPECT_EQ(proof.error().msg, "inclusion proof");
}

// The log has the registration at index 0 and the revocation at index 1, so the size passed in
// decides which of them can be seen: 0 shows neither, 1 only the registration, 2 both.
TEST(EngineOps, PublisherAndRevokedLookBelowTheSizeOnly) {
  LogBuilder b;
  b.Register(b.k.root, b.k.signing);
  b.Revoke(b.k.signing, b.k.signing.ID());
  const tlog::Log log = b.Restore();
  auto pub = publisher(LogSource(log), b.k.signing.ID(), 2);
  ASSERT_TRUE(pub) << pub.error().msg;
  EXPECT_EQ(pub->RootID, b.k.root.ID());
  EXPECT_EQ(pub->Signing.id, b.k.signing.ID());
  EXPECT_EQ(publisher(LogSource(log), b.k.signing.ID(), 0).error().msg, "signing key is not registered");
  EXPECT_EQ(publisher(LogSource(log), "", 2).error().msg, "signing key is not registered");

  // The builder gives the revoke entry slot 103. The key counts as revoked at 103 and 104 but not
  // at 102, so the bound includes the slot of the revocation itself. With size 1 the entry is out
  // of view and the same slot gives false.
  const uint64_t revokeSlot = log.Entries[1].Slot;
  EXPECT_TRUE(revoked(LogSource(log), b.k.signing.ID(), revokeSlot, 2));
  EXPECT_TRUE(revoked(LogSource(log), b.k.signing.ID(), revokeSlot + 1, 2));
  EXPECT_FALSE(revoked(LogSource(log), b.k.signing.ID(), revokeSlot - 1, 2));
  EXPECT_FALSE(revoked(LogSource(log), b.k.signing.ID(), revokeSlot, 1));
  EXPECT_FALSE(revoked(LogSource(log), b.k.signing2.ID(), revokeSlot, 2));
}

// A statement with sequence n needs the one with n - 1 for the same tag below the given size, and
// must name its hash. Sequence 1 must name none. The record under test need not be in the log.
TEST(EngineOps, PrevChainOnItsOwn) {
  LogBuilder b;
  const std::string h1 = b.Tag(b.k.signing, "1.0", D('1'), 1);
  b.Tag(b.k.signing, "1.0", D('2'), 2, h1);
  const tlog::Log log = b.Restore();
  EXPECT_TRUE(prevChain(LogSource(log), 2, TagRecord(b.k.signing, "1.0", D('3'), 2, h1)));
  EXPECT_TRUE(prevChain(LogSource(log), 2, TagRecord(b.k.signing, "1.0", D('3'), 1, "")));
  EXPECT_EQ(prevChain(LogSource(log), 2, TagRecord(b.k.signing, "1.0", D('3'), 1, h1)).error().msg,
            "first statement must not name a previous one");
  // Size 1 shows only sequence 1, so sequence 3 lacks its predecessor. In the next check the tag
  // 2.0 has no statements, and those of 1.0 do not count for it.
  EXPECT_EQ(prevChain(LogSource(log), 1, TagRecord(b.k.signing, "1.0", D('3'), 3, h1)).error().msg, "sequence skips a statement");
  EXPECT_EQ(prevChain(LogSource(log), 2, TagRecord(b.k.signing, "2.0", D('3'), 2, h1)).error().msg, "sequence skips a statement");
  EXPECT_EQ(prevChain(LogSource(log), 2, TagRecord(b.k.signing, "1.0", D('3'), 2, D('0'))).error().msg,
            "previous statement hash does not match");
  // The lowest 64-bit value, from which 1 cannot be subtracted without overflow. It has to end in
  // an ordinary error.
  EXPECT_EQ(prevChain(LogSource(log), 2, TagRecord(b.k.signing, "1.0", D('3'), INT64_MIN, "")).error().msg,
            "sequence skips a statement");
}

// --- The quick look --------------------------------------------------------------------------

TEST(QuickLook, PeeksAtThePayloadMember) {
  struct Case {
    std::string body;
    Peek::Kind kind;
    std::string token;
  };
  // Payload means that one usable string was found, with the name matched in any letter case.
  // Unsure covers bodies a quick scan cannot settle: two string members of that name, a nested
  // one, or escapes. Invalid means there is no complete string payload at all. A number under the
  // name is passed over, so 1 followed by "b" gives "b".
  const std::vector<Case> cases = {
      {"{\"payload\":\"abcd\",\"payloadType\":\"t\"}", Peek::Payload, "abcd"},
      {"{ \"payloadType\" : \"t\" , \"PAYLOAD\" :\n\"abcd\" }", Peek::Payload, "abcd"},
      {"{\"signatures\":[{\"sig\":\"payload\"}],\"payload\":\"x\"}", Peek::Payload, "x"},
      {"{\"payload\":\"a\",\"payload\":\"b\"}", Peek::Unsure, ""},
      {"{\"payload\":\"a\",\"x\":{\"payload\":\"b\"}}", Peek::Unsure, ""},
      {"{\"payload\":\"a\\u0062\"}", Peek::Unsure, ""},
      {"{\"x\":\"\\\"payload\\\":\\\"a\\\"\"}", Peek::Unsure, ""},
      {"{\"payload\":1,\"payload\":\"b\"}", Peek::Payload, "b"},
      {"{\"payload\":null}", Peek::Invalid, ""},
      {"{\"payloadType\":\"t\"}", Peek::Invalid, ""},
      {"", Peek::Invalid, ""},
      {"{\"payload\":\"unterminated", Peek::Invalid, ""},
  };
  for (const Case& c : cases) {
    const Peek p = peekPayload(c.body);
    EXPECT_EQ(p.kind, c.kind) << c.body;
    // The token has a meaning only for Payload, so it is not compared for the other kinds.
    if (c.kind == Peek::Payload) {
      EXPECT_EQ(p.token, c.token) << c.body;
    }
  }
}

TEST(QuickLook, DecodesPlainBase64Only) {
  // Lengths 0 to 4 go through each padding form: "a" needs two signs, "ab" one and "abc" none. The
  // start value "junk" shows that the output is replaced, even by an empty result.
  for (const std::string plain : {"", "a", "ab", "abc", "abcd", "{\"k\":\"\xE2\x80\xA8\"}"}) {
    std::string out = "junk";
    ASSERT_TRUE(decodePlainBase64(Base64Encode(AsBytes(plain)), out)) << plain;
    EXPECT_EQ(out, plain);
  }
  std::string out;
  // Wrong length, misplaced padding, and line breaks or spaces: the quick decoder refuses all of
  // these instead of trying to repair them.
  for (const char* odd : {"abc", "ab=c", "a===", "====", "ab\ncd", "ab c", "abc=d===", "YWJj\r\n"})
    EXPECT_FALSE(decodePlainBase64(odd, out)) << odd;
  // Y is 24 and R is 17, in bits 011000 and 010001. The first eight bits, 01100001, make "a"; the
  // last four, 0001, are dropped. The usual form is YQ==, with zeros there.
  ASSERT_TRUE(decodePlainBase64("YR==", out));  // unused bits are ignored, as the envelope decoder does
  EXPECT_EQ(out, "a");
}

// A canonical needle is found wherever the member lies, and nowhere else.
TEST(QuickLook, CanonicalNeedle) {
  for (const std::string value : {"1", "1.0", "latest", "localhost:5000/acme/app", "a\"b", "\xE2\x80\xA8"}) {
    const Needle n(value, true);
    // Writes the value as the only member of an object. Dropping the first character, the opening
    // brace, lets the member be placed behind another one: for "1" the first search runs over
    // {"a":"x","k":"1"}.
    const std::string member = must(canon::Write(json::Value::Object().add("k", json::Value::String(value))));
    EXPECT_TRUE(n.in("{\"a\":\"x\"," + member.substr(1))) << value;
    EXPECT_TRUE(n.in(member)) << value;
    EXPECT_FALSE(n.in("{\"a\":\"zz\"}")) << value;
    // A longer value that merely begins with the needle must not match, as "1x" for "1".
    EXPECT_FALSE(n.in("{\"a\":\"" + value + "x\"}")) << value;
  }
  EXPECT_TRUE(Needle("", true).in("{\"a\":\"\"}"));
}

// For payloads of any form, so a hit means only that the value may be there. The second payload
// spells its slashes as escapes and must still count, while a plain value that differs is ruled
// out.
TEST(QuickLook, LiteralNeedleGivesWayToEscapes) {
  const Needle n("localhost:5000/acme/app", false);
  EXPECT_TRUE(n.in("{\"repo\" : \"localhost:5000/acme/app\"}"));
  EXPECT_TRUE(n.in("{\"repo\":\"localhost:5000\\/acme\\/app\"}"));
  EXPECT_FALSE(n.in("{\"repo\":\"localhost:5000/acme/app2\"}"));
  // The needle is U+FFFD, the replacement character, and the payload holds the invalid byte FF. A
  // reader that replaces bad bytes would turn one into the other, so this must count as a possible
  // match.
  EXPECT_TRUE(Needle("\xEF\xBF\xBD", false).in("{\"repo\":\"\xFF\"}"));
}

// quickTag reads what DecodeTag reads, or leaves the payload to it.
TEST(QuickLook, QuickTagAgreesWithDecodeTag) {
  const Keys& k = Keys::Get();
  const std::string canonical = Canon(TagRecord(k.signing, "1.0", D('1'), 7, D('0')));
  struct Case {
    std::string payload;
    bool quick;  // quickTag reads it
  };
  // False does not mean that the payload is bad, only that quickTag leaves it to DecodeTag: an
  // escaped slash or a nested object is valid JSON and still gives false. Where a name is repeated
  // the later value counts, so "1" followed by 2 is read, but 2 followed by "1" is not.
  const std::vector<Case> cases = {
      {canonical, true},
      {"{}", true},
      {"{\"seq\":-5,\"SEQ\":9,\"Tag\":\"a\",\"tag\":\"b\",\"x\":1}", true},
      {"{\"seq\":\"1\",\"seq\":2}", true},
      {"{\"seq\":2,\"seq\":\"1\"}", false},  // DecodeTag refuses the later one
      {"{\"repo\":5}", false},
      {"{\"seq\":1.0}", false},
      {"{\"seq\":01}", false},
      {"{\"seq\":99999999999999999999}", false},
      {"{\"seq\":null}", false},
      {"{\"x\":{\"seq\":3}}", false},
      {"{ \"seq\":1}", false},
      {"{\"seq\":1}x", false},
      {"{\"repo\":\"a\\/b\"}", false},
      {"{\"repo\":\"caf\xC3\xA9\"}", false},
      {"[]", false},
      {"", false},
  };
  for (const Case& c : cases) {
    // Made anew for each case, so that fields from an earlier payload cannot hide a difference
    // from DecodeTag.
    statement::Tag quick;
    const bool read = quickTag(c.payload, quick);
    EXPECT_EQ(read, c.quick) << c.payload;
    if (!read) continue;
    auto slow = statement::DecodeTag(c.payload);
    ASSERT_TRUE(slow) << c.payload;
    EXPECT_EQ(quick.Type, slow->Type);
    EXPECT_EQ(quick.Repo, slow->Repo);
    EXPECT_EQ(quick.TagName, slow->TagName);
    EXPECT_EQ(quick.Digest, slow->Digest);
    EXPECT_EQ(quick.Seq, slow->Seq);
    EXPECT_EQ(quick.Prev, slow->Prev);
    EXPECT_EQ(quick.IssuedAt, slow->IssuedAt);
    EXPECT_EQ(quick.KeyID, slow->KeyID);
  }
}

TEST(QuickLook, SkipsOnlyWhatCannotMatch) {
  const Keys& k = Keys::Get();
  const std::vector<Needle> needles{Needle(kRepo, true), Needle("1.0", true)};
  const std::string canonical = Canon(TagRecord(k.signing, "1.0", D('1'), 1, ""));
  const std::string mine = Signed(k.signing, statement::kTagPayload, canonical);
  // Has the same repository but tag 1.1, so one of the two needles is found and the other is not.
  // One missing needle is enough to skip.
  const std::string other = Signed(k.signing, statement::kTagPayload, Canon(TagRecord(k.signing, "1.1", D('1'), 1, "")));
  std::string payload;
  EXPECT_EQ(quickLook(mine, needles, payload), Quick::Decoded);
  EXPECT_EQ(payload, canonical);
  EXPECT_EQ(quickLook(other, needles, payload), Quick::Skip);
  EXPECT_EQ(quickLook("{\"payloadType\":\"x\"}", {}, payload), Quick::Skip);
  // An escape in the token and, below, characters outside the base64 alphabet both give Full: the
  // quick look cannot read them and must not skip them, even with no needles to look for.
  EXPECT_EQ(quickLook("{\"payload\":\"ab\\ncd\"}", {}, payload), Quick::Full);
  EXPECT_EQ(quickLook("{\"payload\":\"%%%%\"}", {}, payload), Quick::Full);

  // The record form gives the same answers.
  const Look look = quickLook(mine, needles);
  // The two flags stand for the three answers: Decoded is maybe and decoded, Skip is not maybe,
  // and Full is maybe without decoded.
  EXPECT_TRUE(look.maybe && look.decoded);
  EXPECT_EQ(look.payload, canonical);
  EXPECT_FALSE(quickLook(other, needles).maybe);
  EXPECT_TRUE(quickLook("{\"payload\":\"ab\\ncd\"}", {}).maybe);
  EXPECT_FALSE(quickLook("{\"payload\":\"ab\\ncd\"}", {}).decoded);
}

}  // namespace
}  // namespace velmo::verify::testing
