/*
 * Checks a cosignature from making to counting: the bytes a cosigner signs, the text line that
 * carries the signatures, verification against one key, the JSON record of a cosigner's key, and
 * the tally that decides whether a quorum is met. Three fixed keys are shared by the whole suite,
 * while every test gets its own log of eight leaves and works mainly on that log's checkpoint of
 * size 5. Refusals are laid out as tables, and most error messages are compared whole, so
 * rewording one in the library breaks a case here.
 */
#include "cosign/cosignature.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "fixture.h"

namespace velmo::cosign {
namespace {

using testing::FixedKey;
using testing::TestLog;

struct Cosignatures : ::testing::Test {
  // Empty until SetUpTestSuite has run, so they may be dereferenced only inside a test.
  // FixedKey(11, ...) puts 11 in the first ed25519 seed byte and 111 in the first ml-dsa-65 one,
  // which gives the same keys on every run.
  static inline std::optional<keys::Key> a, b, c;
  static void SetUpTestSuite() {
    a = FixedKey(11, "cosigner-a");
    b = FixedKey(12, "cosigner-b");
    c = FixedKey(13, "cosigner-c");
  }
  // Must stay ahead of text and logID, whose initialisers read it and run in declaration order.
  // Eight leaves cover the sizes 5 and 6 used below; Root takes the first size leaves, so a size
  // above 8 would reach past them.
  TestLog log{8};
  std::string text = CheckpointText(log.Note(5)).value();
  std::string logID = log.key.ID();
};

TEST_F(Cosignatures, SignedMessageBytes) {
  // The log id and the time stand inside the signed bytes, ahead of the checkpoint text. That is
  // why the "other time" and "other log" cases of VerifyRefusals fail on the signature itself.
  EXPECT_EQ(SignedMessage("k_abc", 1700000123, "velmo.log/v1\nsize 5\n\n"),
            "velmo-cosignature/v1\nlog k_abc\ntime 1700000123\nvelmo.log/v1\nsize 5\n\n");
  // The checkpoint's signed text ends at its blank line, where the log's signature lines start.
  EXPECT_EQ(text.substr(text.size() - 2), "\n\n");
  // These three bytes are the UTF-8 dash that SignNote puts at the start of each signature line,
  // so their absence shows that no such line was left in the text.
  EXPECT_EQ(text.find("\xE2\x80\x94"), std::string::npos);
}

TEST_F(Cosignatures, EncodeDecodeVerify) {
  const Cosignature cs = Cosign(*a, logID, 1700000123, text).value();
  const std::string line = Encode(cs);
  // rfind from position 0 can match only at the start, which makes this a prefix test. The
  // signatures that follow are left out because signing is randomised.
  EXPECT_EQ(line.rfind("cosignature/v1 " + a->ID() + " 1700000123 ", 0), 0u) << line;
  EXPECT_EQ(line.back(), '\n');
  const Cosignature back = Decode(line).value();
  EXPECT_EQ(back.KeyID, cs.KeyID);
  EXPECT_EQ(back.Time, cs.Time);
  EXPECT_EQ(back.Ed, cs.Ed);
  EXPECT_EQ(back.ML, cs.ML);
  // Encoding the decoded value must give back the same bytes, so nothing in the line is lost or
  // normalised on the way.
  EXPECT_EQ(Encode(back), line);
  EXPECT_TRUE(Decode(line.substr(0, line.size() - 1)));  // the final line feed is optional
  auto ok = VerifyCosignature(back, a->Public(), logID, text);
  EXPECT_TRUE(ok) << ok.error().msg;
}

TEST_F(Cosignatures, VerifyRefusals) {
  const Cosignature good = Cosign(*a, logID, 1700000123, text).value();
  // Each edited case starts from a copy of the valid cosignature and changes one thing, so the
  // refusal can be traced to that change.
  auto edit = [&](auto f) {
    Cosignature c = good;
    f(c);
    return c;
  };
  const std::string otherText = CheckpointText(log.Note(6)).value();
  struct Case {
    std::string name;
    Cosignature sig;
    keys::PublicKey key;
    std::string logID, text, want;
  } cases[] = {
      {"another cosigner's key", good, b->Public(), logID, text, "cosignature of key " + a->ID() + ", not " + b->ID()},
      {"signed by another key under this id", edit([&](Cosignature& c) {
         // Both of b's signatures move over while KeyID stays a's, so the key id check passes and
         // the signatures must be what fails. Both are wrong for a's key, and the message names
         // ed25519, the first of the two to be reported.
         Cosignature o = Cosign(*b, logID, 1700000123, text).value();
         c.Ed = o.Ed;
         c.ML = o.ML;
       }),
       a->Public(), logID, text, "cosignature: ed25519"},
      {"other time", edit([](Cosignature& c) { c.Time += 1; }), a->Public(), logID, text, "cosignature: ed25519"},
      {"other log", good, a->Public(), b->ID(), text, "cosignature: ed25519"},
      {"other checkpoint", good, a->Public(), logID, otherText, "cosignature: ed25519"},
      {"ed25519 changed", edit([](Cosignature& c) { c.Ed[10] ^= 1; }), a->Public(), logID, text, "cosignature: ed25519"},
      {"ml-dsa-65 changed", edit([](Cosignature& c) { c.ML[100] ^= 1; }), a->Public(), logID, text,
       "cosignature: ml-dsa-65"},
      {"ml-dsa-65 of another message", edit([&](Cosignature& c) { c.ML = Cosign(*a, logID, 1, text).value().ML; }),
       a->Public(), logID, text, "cosignature: ml-dsa-65"},
      {"ml-dsa-65 missing", edit([](Cosignature& c) { c.ML.clear(); }), a->Public(), logID, text,
       "cosignature: both signatures are required"},
      {"ed25519 missing", edit([](Cosignature& c) { c.Ed.clear(); }), a->Public(), logID, text,
       "cosignature: both signatures are required"},
      {"negative time", edit([](Cosignature& c) { c.Time = -1; }), a->Public(), logID, text,
       "cosignature: time must not be negative"},
  };
  for (const Case& tc : cases) {
    auto r = VerifyCosignature(tc.sig, tc.key, tc.logID, tc.text);
    ASSERT_FALSE(r) << tc.name;
    EXPECT_EQ(r.error().msg, tc.want) << tc.name;
  }
  // Signing refuses a negative time too, so such a cosignature cannot be made in the first place;
  // here the message has no "cosignature: " in front.
  EXPECT_EQ(Cosign(*a, logID, -5, text).error().msg, "time must not be negative");
}

TEST_F(Cosignatures, DecodeRefusesMalformedLines) {
  const Cosignature cs = Cosign(*a, logID, 42, text).value();
  const std::string ed = Base64Encode(cs.Ed), ml = Base64Encode(cs.ML), id = a->ID();
  // Joins the fields unchecked, so a case can smuggle blanks in through a field: the time " 42"
  // puts two blanks in a row, and the line then splits into six fields instead of five.
  auto line = [&](std::string tag, std::string kid, std::string time, std::string e, std::string m) {
    return tag + " " + kid + " " + time + " " + e + " " + m + "\n";
  };
  // Several cases are built to pass every check but one. "k_root_" with 27 characters is 34 long,
  // the same as "k_" with 32, so length alone cannot refuse it. 88 stars have the length of 64
  // bytes in padded base64 but not its alphabet. "AAAA" is valid base64 and adds three bytes, 3312
  // instead of 3309. In "two lines" one line feed may end the line; the second stays on the last
  // field and spoils it.
  struct Case {
    std::string name, line, want;
  } cases[] = {
      {"empty", "", "cosignature line: want 5 fields separated by single blanks"},
      {"four fields", "cosignature/v1 " + id + " 42 " + ed + "\n", "cosignature line: want 5 fields separated by single blanks"},
      {"six fields", line("cosignature/v1", id, "42", ed, ml + " x"), "cosignature line: want 5 fields separated by single blanks"},
      {"two blanks", line("cosignature/v1", id, " 42", ed, ml), "cosignature line: want 5 fields separated by single blanks"},
      {"two lines", line("cosignature/v1", id, "42", ed, ml) + "\n", "cosignature line: the ml-dsa-65 signature is not 3309 bytes of base64"},
      {"carriage return", line("cosignature/v1", id, "42", ed, ml + "\r"), "cosignature line: the ml-dsa-65 signature is not 3309 bytes of base64"},
      {"other tag", line("cosignature/v2", id, "42", ed, ml), "cosignature line: does not start with cosignature/v1"},
      {"root key id", line("cosignature/v1", "k_root_" + id.substr(2, 27), "42", ed, ml), "cosignature line: key id \"k_root_" + id.substr(2, 27) + "\""},
      {"upper-case key id", line("cosignature/v1", "k_" + std::string(32, 'A'), "42", ed, ml), "cosignature line: key id \"k_" + std::string(32, 'A') + "\""},
      {"short key id", line("cosignature/v1", id.substr(0, 33), "42", ed, ml), "cosignature line: key id \"" + id.substr(0, 33) + "\""},
      {"leading zero", line("cosignature/v1", id, "042", ed, ml), "cosignature line: time \"042\""},
      {"negative time", line("cosignature/v1", id, "-1", ed, ml), "cosignature line: time \"-1\""},
      {"plus sign", line("cosignature/v1", id, "+1", ed, ml), "cosignature line: time \"+1\""},
      {"time past int64", line("cosignature/v1", id, "9223372036854775808", ed, ml), "cosignature line: time \"9223372036854775808\""},
      {"ed25519 short", line("cosignature/v1", id, "42", Base64Encode(std::span(cs.Ed).first(63)), ml), "cosignature line: the ed25519 signature is not 64 bytes of base64"},
      {"ed25519 not base64", line("cosignature/v1", id, "42", std::string(88, '*'), ml), "cosignature line: the ed25519 signature is not 64 bytes of base64"},
      {"ml-dsa-65 long", line("cosignature/v1", id, "42", ed, Base64Encode(cs.ML) + "AAAA"), "cosignature line: the ml-dsa-65 signature is not 3309 bytes of base64"},
      {"too long", std::string(kMaxLineSize + 1, 'a'), "cosignature line: longer than 8192 bytes"},
  };
  for (const Case& tc : cases) {
    auto r = Decode(tc.line);
    ASSERT_FALSE(r) << tc.name;
    EXPECT_EQ(r.error().msg, tc.want) << tc.name;
  }
  // The smallest and largest times are accepted: a lone 0 is no leading zero, and
  // 9223372036854775807 is the top of int64. The signatures were made for time 42, so these lines
  // also show that Decode checks form only and leaves the signatures to VerifyCosignature.
  EXPECT_TRUE(Decode(line("cosignature/v1", id, "0", ed, ml)));
  EXPECT_TRUE(Decode(line("cosignature/v1", id, "9223372036854775807", ed, ml)));
}

TEST_F(Cosignatures, KeyRecords) {
  const std::string record = WriteKeyRecord(a->Public(), "cosigner-a");
  EXPECT_EQ(record.rfind("{\"key_id\":\"" + a->ID() + "\",\"name\":\"cosigner-a\",\"ed25519\":\"", 0), 0u);
  const CosignerKey k = ParseKeyRecord(record).value();
  EXPECT_EQ(k.Key.id, a->ID());
  EXPECT_EQ(k.Name, "cosigner-a");
  EXPECT_EQ(k.Key.mlEncoding, a->Public().mlEncoding);

  const keys::PublicKey pa = a->Public(), pb = b->Public();
  // Pastes the values into the JSON without escaping, which is enough for ids and base64 since
  // neither holds quotes or backslashes.
  auto rec = [](std::string id, std::string ed, std::string ml) {
    return "{\"key_id\":\"" + id + "\",\"name\":\"x\",\"ed25519\":\"" + ed + "\",\"mldsa65\":\"" + ml + "\"}";
  };
  const std::string edA = Base64Encode(pa.ed), mlA = Base64Encode(pa.mlEncoding), edB = Base64Encode(pb.ed);
  // The id has to fit the key material: changing either the id or the ed25519 key alone gives the
  // same mismatch. An empty field is reported as missing.
  struct Case {
    std::string name, json, want;
  } cases[] = {
      {"id of another key", rec(b->ID(), edA, mlA), "cosigner key: key id mismatch"},
      {"ed25519 of another key", rec(a->ID(), edB, mlA), "cosigner key: key id mismatch"},
      {"root key id", rec("k_root_" + a->ID().substr(2), edA, mlA), "cosigner key: key id mismatch"},
      {"no key id", rec("", edA, mlA), "cosigner key: missing key_id"},
      {"no ml-dsa-65 key", rec(a->ID(), edA, ""), "cosigner key: missing mldsa65"},
      {"short ed25519 key", rec(a->ID(), Base64Encode(std::span(pa.ed).first(31)), mlA), "cosigner key: ed25519 public key"},
      {"not base64", rec(a->ID(), "!!!!", mlA), "cosigner key: ed25519: illegal base64 data at input byte 0"},
      {"an array", "[]", "cosigner key: not a JSON object"},
  };
  for (const Case& tc : cases) {
    auto r = ParseKeyRecord(tc.json);
    ASSERT_FALSE(r) << tc.name;
    EXPECT_EQ(r.error().msg, tc.want) << tc.name;
  }
  EXPECT_FALSE(ParseKeyRecord("{\"key_id\": 5}"));
  EXPECT_FALSE(ParseKeyRecord("not json"));
}

TEST_F(Cosignatures, QuorumCounting) {
  const std::vector<CosignerKey> keys = {{a->Public(), "a"}, {b->Public(), "b"}, {c->Public(), "c"}};
  const std::vector<std::string> trusted = {a->ID(), b->ID(), c->ID()};
  const Cosignature sa = Cosign(*a, logID, 1, text).value(), sb = Cosign(*b, logID, 2, text).value(),
                    sc = Cosign(*c, logID, 3, text).value();
  // Made by a and then relabelled, so the tally looks up c's key and the signatures fail against
  // it.
  Cosignature forged = Cosign(*a, logID, 3, text).value();
  forged.KeyID = c->ID();  // a's signature under c's name
  // A genuine cosignature by b, but of size 6, so it must not count for the size 5 text.
  const Cosignature otherCheckpoint = Cosign(*b, logID, 2, CheckpointText(log.Note(6)).value()).value();
  const keys::Key outsider = FixedKey(14, "outsider");
  const Cosignature so = Cosign(outsider, logID, 4, text).value();
  // Verifying sb needs b's key, and this record carries b's id over a's ed25519 key. The tally has
  // to report it and not count b.
  CosignerKey badRecord{b->Public(), "b"};
  badRecord.Key.ed = a->Public().ed;  // a record built by hand whose id does not fit its keys

  // Cosigned is compared in order, problems only by number. A repeated cosignature or trusted id
  // counts once and is no problem, and an untrusted signer is skipped silently; a trusted signer
  // whose signature or key record fails adds one problem.
  struct Case {
    std::string name;
    std::vector<Cosignature> sigs;
    std::vector<CosignerKey> keys;
    std::vector<std::string> trusted;
    size_t quorum;
    std::vector<std::string> cosigned;
    size_t problems;
    bool met;
  } cases[] = {
      {"all three", {sa, sb, sc}, keys, trusted, 2, {a->ID(), b->ID(), c->ID()}, 0, true},
      {"one missing", {sa, sc}, keys, trusted, 2, {a->ID(), c->ID()}, 0, true},
      {"two missing", {sb}, keys, trusted, 2, {b->ID()}, 0, false},
      {"none", {}, keys, trusted, 1, {}, 0, false},
      {"a forged one", {sa, forged}, keys, trusted, 2, {a->ID()}, 1, false},
      {"a forged one beside a good one", {forged, sc}, keys, trusted, 1, {c->ID()}, 1, true},
      {"another checkpoint's", {sa, otherCheckpoint}, keys, trusted, 2, {a->ID()}, 1, false},
      {"the same cosigner twice", {sa, sa}, keys, trusted, 2, {a->ID()}, 0, false},
      {"a trusted id twice", {sa}, keys, {a->ID(), a->ID(), b->ID()}, 2, {a->ID()}, 0, false},
      {"an outsider is ignored", {so, sa}, keys, {a->ID(), b->ID()}, 2, {a->ID()}, 0, false},
      {"no key record", {sa, sb}, {keys[0]}, {a->ID(), b->ID()}, 2, {a->ID()}, 1, false},
      {"a record whose id does not fit", {sa, sb}, {keys[0], badRecord}, {a->ID(), b->ID()}, 2, {a->ID()}, 1, false},
  };
  for (const Case& tc : cases) {
    // A quorum that is not reached is still a successful result, with Met() false. Errors are kept
    // for quorums that make no sense, as below.
    auto t = Count(logID, text, tc.sigs, tc.keys, tc.trusted, tc.quorum);
    ASSERT_TRUE(t) << tc.name << ": " << t.error().msg;
    EXPECT_EQ(t->Cosigned, tc.cosigned) << tc.name;
    EXPECT_EQ(t->Problems.size(), tc.problems) << tc.name;
    EXPECT_EQ(t->Met(), tc.met) << tc.name;
  }
  EXPECT_EQ(Count(logID, text, {}, keys, trusted, 4).error().msg, "quorum 4 is more than the 3 cosigners trusted");
  // The limit is the number of different ids: a listed twice is one cosigner, so a quorum of 2
  // could never be met.
  EXPECT_EQ(Count(logID, text, {}, keys, std::vector<std::string>{a->ID(), a->ID()}, 2).error().msg,
            "quorum 2 is more than the 1 cosigners trusted");
  EXPECT_EQ(Count(logID, text, {}, keys, trusted, 0).error().msg, "quorum must be at least 1");
}

}  // namespace
}  // namespace velmo::cosign
