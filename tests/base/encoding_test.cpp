#include "base/encoding.h"
#include "base/encoding_secret.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace velmo {
namespace {

// What a decoder gives, as one comparable text: the bytes in hex, or the message.
template <typename Decode>
std::string outcome(Decode decode, std::string_view text) {
  auto r = decode(text);
  return r ? "ok " + HexEncode(*r) : "error " + r.error().msg;
}

TEST(Base64Secret, DecodesAndFailsExactlyAsThePublicDecoder) {
  const std::vector<std::string> cases = {
      "", "QQ==", "QUI=", "QUJD", "QUJDRA==", "+/+/", "////", "AAAA",   // valid
      "QQ=", "QQ", "Q", "QUJDR", "QUJDRA=", "QUJDRA",                   // padding missing
      "=", "==", "===", "====", "Q===", "QU=A", "QUI=QUJD", "QQ==QQ==",  // padding misplaced
      "QQ=x", "QQ==x", "QUI==", "QUI=\n=",                              // after the padding
      "QU*D", "QUJ-", "\x80QUJ", "QUJD\x00", "QUJ\"",                   // outside the alphabet
      "QU\nJD", "QUJD\r\n", "\nQQ==", "QQ\n==", "QQ=\n=", "Q\r\nUI=",   // line breaks
      "QQ=\n", "QQ\n=", "\n", "\r\n\r\n", "QU\nJ", "QUI=\n\nx",
      std::string("QUJD") + std::string(4000, 'A'),
  };
  for (const std::string& c : cases)
    EXPECT_EQ(outcome(Base64DecodeSecret, c), outcome(Base64Decode, c)) << "text " << testing::PrintToString(c);
}

// Every text of up to six symbols over a small alphabet that holds each kind of symbol: the
// rules of groups, padding and line breaks leave no case untried at these lengths.
TEST(Base64Secret, AgreesWithThePublicDecoderOnEveryShortText) {
  const std::string symbols = "Az9+/=\n*";
  std::string text;
  size_t tried = 0;
  for (size_t len = 0; len <= 6; len++) {
    std::vector<size_t> digit(len, 0);
    for (;;) {
      text.resize(len);
      for (size_t i = 0; i < len; i++) text[i] = symbols[digit[i]];
      ASSERT_EQ(outcome(Base64DecodeSecret, text), outcome(Base64Decode, text)) << testing::PrintToString(text);
      tried++;
      size_t k = 0;
      while (k < len && ++digit[k] == symbols.size()) digit[k++] = 0;
      if (k == len) break;
    }
  }
  EXPECT_GT(tried, 200000u);
}

TEST(Base64Secret, EncodesAsThePublicEncoder) {
  std::vector<uint8_t> data;
  for (unsigned a = 0; a < 256; a++)
    for (unsigned b = 0; b < 256; b++) {
      const uint8_t two[2] = {static_cast<uint8_t>(a), static_cast<uint8_t>(b)};
      ASSERT_EQ(Base64EncodeSecret(two), Base64Encode(two));
      ASSERT_EQ(Base64EncodeSecret(std::span(two, 1)), Base64Encode(std::span(two, 1)));
    }
  std::mt19937 rng(7);
  for (size_t len = 0; len < 200; len++) {
    data.resize(len);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    const std::string text = Base64EncodeSecret(data);
    ASSERT_EQ(text, Base64Encode(data));
    auto back = Base64DecodeSecret(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, data);
  }
}

// The plain decoder takes long texts 32 symbols at a time with vector code: every byte value at
// every place of such a block is a symbol or a refusal exactly as the one-symbol-at-a-time
// decoder says, and the bytes agree.
TEST(Base64Plain, EveryByteAtEveryPlaceOfAWideBlock) {
  const std::string base = Base64Encode(std::vector<uint8_t>(60, 0x5a));  // 80 symbols
  std::string out;
  for (size_t at = 0; at < 64; at++)
    for (unsigned c = 0; c < 256; c++) {
      std::string text = base;
      text[at] = static_cast<char>(c);
      auto want = Base64DecodeSecret(text);
      const bool symbol = c != '\n' && c != '\r' && want.has_value();
      ASSERT_EQ(Base64DecodePlain(text, out), symbol) << "byte " << c << " at " << at;
      if (symbol) {
        ASSERT_EQ(out, std::string(want->begin(), want->end())) << "byte " << c << " at " << at;
      }
    }
  std::mt19937 rng(11);
  for (size_t len = 0; len < 300; len++) {
    std::vector<uint8_t> data(len);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    ASSERT_TRUE(Base64DecodePlain(Base64Encode(data), out));
    ASSERT_EQ(out, std::string(data.begin(), data.end()));
  }
}

TEST(Hex, EveryByteBothWaysAndEveryBadDigit) {
  std::vector<uint8_t> all(256);
  for (size_t i = 0; i < 256; i++) all[i] = static_cast<uint8_t>(i);
  const std::string hex = HexEncode(all);
  EXPECT_EQ(hex.substr(0, 8), "00010203");
  EXPECT_EQ(hex.substr(2 * 0x9a, 6), "9a9b9c");
  EXPECT_EQ(hex.substr(hex.size() - 4), "feff");
  auto back = HexDecode(hex);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, all);
  auto upper = HexDecode("00AbCdEF9f");
  ASSERT_TRUE(upper);
  EXPECT_EQ(HexEncode(*upper), "00abcdef9f");
  // Every byte that is not a digit fails, in either place of a pair; so does an odd length.
  for (unsigned c = 0; c < 256; c++) {
    const char ch = static_cast<char>(c);
    const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    for (const std::string& t : {std::string{ch, '0'}, std::string{'0', ch}, "00" + std::string{ch, 'a'}}) {
      auto r = HexDecode(t);
      EXPECT_EQ(r.has_value(), digit) << c;
      if (!r) {
        EXPECT_EQ(r.error().msg, "hex");
      }
    }
  }
  EXPECT_FALSE(HexDecode("abc"));
}

}  // namespace
}  // namespace velmo
