/*
 * Checks the JSON body of an add-checkpoint request: writing one and reading it back, then
 * refusing bodies with wrong types, bad hashes or too much data. Only the form is judged here;
 * whether the proof and note hold is decided later by the cosigner.
 */
#include "cosign/request.h"

#include <gtest/gtest.h>

#include "base/encoding.h"

namespace velmo::cosign {
namespace {

TEST(AddRequest, RoundTrip) {
  AddRequest r;
  r.LogKeyID = "k_" + std::string(32, 'a');
  r.OldSize = 1234;
  // Two hashes that differ only in the last byte, so a swapped order or a dropped final byte shows
  // up when the proofs are compared.
  r.Proof = {tlog::Hash{}, tlog::Hash{}};
  r.Proof[1][31] = 0xfe;
  r.Note = "velmo.log/v1\nsize 2000\n\n\xE2\x80\x94 velmo-log AAAA\n";
  const std::string body = WriteAddRequest(r);
  EXPECT_EQ(body.rfind("{\"log_key_id\":\"" + r.LogKeyID + "\",\"old_size\":1234,\"proof\":[\"" + std::string(64, '0'), 0), 0u);
  const AddRequest back = ParseAddRequest(body).value();
  EXPECT_EQ(back.LogKeyID, r.LogKeyID);
  EXPECT_EQ(back.OldSize, r.OldSize);
  EXPECT_EQ(back.Proof, r.Proof);
  EXPECT_EQ(back.Note, r.Note);
}

TEST(AddRequest, Refusals) {
  const std::string h = "\"" + std::string(64, 'a') + "\"";
  // Takes each value as raw JSON, quotes included, so a case can put a number, null or object
  // where another type belongs.
  auto body = [](std::string id, std::string old, std::string proof, std::string note) {
    return "{\"log_key_id\":" + id + ",\"old_size\":" + old + ",\"proof\":" + proof + ",\"note\":" + note + "}";
  };
  std::string many = "[";
  // Runs one past the limit, giving 129 hashes. With quotes and commas they take 8644 bytes, well
  // under the 65536 allowed for a body, so the hash count is what refuses them.
  for (size_t i = 0; i <= kMaxProofHashes; ++i) many += (i ? "," : "") + h;
  many += "]";
  // An empty want means that only the common message prefix is checked. The too large old size is
  // 2^64, one more than uint64 holds.
  struct Case {
    std::string name, body, want;
  } cases[] = {
      {"not JSON", "{", ""},
      {"an array", "[]", "add-checkpoint request: not a JSON object"},
      {"no log key id", body("\"\"", "1", "[]", "\"n\""), "add-checkpoint request: log_key_id must be a non-empty string"},
      {"old size text", body("\"k\"", "\"1\"", "[]", "\"n\""), "add-checkpoint request: old_size must be a number"},
      {"old size negative", body("\"k\"", "-1", "[]", "\"n\""), ""},
      {"old size fraction", body("\"k\"", "1.5", "[]", "\"n\""), ""},
      {"old size too large", body("\"k\"", "18446744073709551616", "[]", "\"n\""), ""},
      {"proof not a list", body("\"k\"", "1", "{}", "\"n\""), "add-checkpoint request: proof must be an array"},
      {"short hash", body("\"k\"", "1", "[\"abcd\"]", "\"n\""), "add-checkpoint request: each proof hash must be 64 hex digits"},
      {"hash not hex", body("\"k\"", "1", "[\"" + std::string(64, 'g') + "\"]", "\"n\""),
       "add-checkpoint request: each proof hash must be 64 hex digits"},
      {"hash a number", body("\"k\"", "1", "[5]", "\"n\""), "add-checkpoint request: each proof hash must be 64 hex digits"},
      {"too many hashes", body("\"k\"", "1", many, "\"n\""), "add-checkpoint request: proof has more than 128 hashes"},
      {"no note", body("\"k\"", "1", "[]", "null"), "add-checkpoint request: note must be a non-empty string"},
      {"long note", body("\"k\"", "1", "[]", "\"" + std::string(kMaxNoteSize + 1, 'n') + "\""),
       "add-checkpoint request: note is longer than 16384 bytes"},
      {"long body", std::string(kMaxRequestSize + 1, ' '), "add-checkpoint request: longer than 65536 bytes"},
  };
  for (const Case& tc : cases) {
    auto r = ParseAddRequest(tc.body);
    ASSERT_FALSE(r) << tc.name;
    EXPECT_EQ(r.error().msg.rfind("add-checkpoint request: ", 0), 0u) << tc.name;
    if (!tc.want.empty()) {
      EXPECT_EQ(r.error().msg, tc.want) << tc.name;
    }
  }
  // An old size of 0 with a hash in the proof parses, though AddCheckpoint refuses a proof for a
  // first checkpoint.
  EXPECT_TRUE(ParseAddRequest(body("\"k\"", "0", "[" + h + "]", "\"n\"")));
}

}  // namespace
}  // namespace velmo::cosign
