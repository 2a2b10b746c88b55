#include "json/json.h"

#include "base/encoding.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace velmo::json {
namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(JsonSuite, AcceptsEveryYAndRefusesEveryN) {
  const std::filesystem::path dir = std::string(VELMO_TESTDATA) + "/json-suite/test_parsing";
  int ys = 0, ns = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    const std::string text = slurp(e.path());
    if (name.starts_with("y_")) {
      EXPECT_TRUE(Parse(text).has_value()) << name << ": " << Parse(text).error().msg;
      ys++;
    } else if (name.starts_with("n_")) {
      EXPECT_FALSE(Parse(text).has_value()) << name;
      ns++;
    } else {
      (void)Parse(text);  // either answer is fine; it must not crash
    }
  }
  EXPECT_GT(ys, 90);
  EXPECT_GT(ns, 180);
}

TEST(JsonReader, DeepNestingIsAnErrorNotACrash) {
  const std::string deep(100000, '[');
  auto r = Parse(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "exceeded max depth");
  std::string ok;
  for (int i = 0; i < kMaxDepth; i++) ok += "[";
  for (int i = 0; i < kMaxDepth; i++) ok += "]";
  EXPECT_TRUE(Parse(ok).has_value());
}

TEST(JsonReader, InvalidUtf8InStringsBecomesReplacementCharacter) {
  auto v = Parse("\"a\xff" "b\xe2\x82\"");
  ASSERT_TRUE(v) << v.error().msg;
  EXPECT_EQ(v->text, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD");
  auto lone = Parse("\"\\ud800x\"");
  ASSERT_TRUE(lone);
  EXPECT_EQ(lone->text, "\xEF\xBF\xBDx");
  auto pair = Parse("\"\\ud83d\\ude00\"");
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->text, "\xF0\x9F\x98\x80");
}

// Plain runs are read several bytes at a time: every byte that ends a run must be seen wherever
// it falls in a long string.
TEST(JsonReader, EveryByteThatEndsAPlainRunIsSeenAtEveryOffset) {
  struct Case {
    std::string spelled, read;  // in the JSON text; in the string read (empty: refused)
  };
  const std::vector<Case> cases{
      {"\\\"", "\""}, {"\\\\", "\\"}, {"\\n", "\n"}, {"\\u0041", "A"},
      {"\xC3\xA9", "\xC3\xA9"}, {"\xFF", "\xEF\xBF\xBD"}, {"\x80", "\xEF\xBF\xBD"}, {"\x7F", "\x7F"}, {" ", " "}, {"\x01", ""},
      {"\x1F", ""}, {"\t", ""},
  };
  for (const Case& c : cases) {
    for (size_t at = 0; at <= 24; ++at) {
      const std::string before(at, 'a'), after(24 - at, 'b');
      auto v = Parse("\"" + before + c.spelled + after + "\"");
      if (c.read.empty()) {
        EXPECT_FALSE(v) << "byte " << int(static_cast<unsigned char>(c.spelled[0])) << " at " << at;
        continue;
      }
      ASSERT_TRUE(v) << v.error().msg << " at " << at;
      EXPECT_EQ(v->text, before + c.read + after) << "at " << at;
    }
  }
  // A string cut short in the middle of a word is refused, not read past its end.
  EXPECT_FALSE(Parse("\"" + std::string(21, 'a')));
}

TEST(JsonReader, NumbersKeepTheirLiteralText) {
  auto v = Parse("[1.50, -0, 1E+3, 123456789012345678901234567890]");
  ASSERT_TRUE(v);
  ASSERT_EQ(v->items.size(), 4u);
  EXPECT_EQ(v->items[0].text, "1.50");
  EXPECT_EQ(v->items[1].text, "-0");
  EXPECT_EQ(v->items[2].text, "1E+3");
  EXPECT_EQ(v->items[3].text, "123456789012345678901234567890");
}

TEST(JsonReader, TrailingTextIsRefusedButParseFirstStops) {
  EXPECT_FALSE(Parse("{} {}"));
  EXPECT_TRUE(Parse(" {} \n"));
  size_t end = 0;
  auto v = ParseFirst("  {\"a\":1} {}", end);
  ASSERT_TRUE(v);
  EXPECT_EQ(end, 9u);
  EXPECT_FALSE(ParseFirst("", end));
  EXPECT_FALSE(ParseFirst("   ", end));
}

TEST(JsonRecords, LenientMemberLookup) {
  // Exact or case-insensitive names; the later of repeated members wins; unknown members ignored.
  auto v = Parse(R"({"Name":"a","extra":[1,2],"NAME":"b","n":5,"flag":true,"b":"AQID","list":["x",null]})");
  ASSERT_TRUE(v);
  std::string name;
  ASSERT_TRUE(Get(*v, "name", name));
  EXPECT_EQ(name, "b");
  uint64_t n = 0;
  ASSERT_TRUE(Get(*v, "n", n));
  EXPECT_EQ(n, 5u);
  bool flag = false;
  ASSERT_TRUE(Get(*v, "flag", flag));
  EXPECT_TRUE(flag);
  velmo::Bytes b;
  ASSERT_TRUE(Get(*v, "b", b));
  EXPECT_EQ(b, (velmo::Bytes{1, 2, 3}));
  std::vector<std::string> list;
  ASSERT_TRUE(Get(*v, "list", list));
  EXPECT_EQ(list, (std::vector<std::string>{"x", ""}));
  std::string missing = "keep";
  ASSERT_TRUE(Get(*v, "absent", missing));
  EXPECT_EQ(missing, "keep");
}

TEST(JsonRecords, WrongTypesAndBadNumbersFail) {
  auto v = Parse(R"({"s":1,"u":-1,"f":1.5,"big":18446744073709551616,"b":"x","bytes":"!!"})");
  ASSERT_TRUE(v);
  std::string s;
  EXPECT_FALSE(Get(*v, "s", s));
  uint64_t u = 0;
  EXPECT_FALSE(Get(*v, "u", u));
  EXPECT_FALSE(Get(*v, "f", u));
  EXPECT_FALSE(Get(*v, "big", u));
  bool b = false;
  EXPECT_FALSE(Get(*v, "b", b));
  velmo::Bytes bytes;
  auto r = Get(*v, "bytes", bytes);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "illegal base64 data at input byte 0");
  int64_t i = 0;
  auto neg = Parse(R"({"i":-9223372036854775808})");
  ASSERT_TRUE(Get(*neg, "i", i));
  EXPECT_EQ(i, INT64_MIN);
  EXPECT_FALSE(CheckObject(*Parse("[]")));
  EXPECT_TRUE(CheckObject(*Parse("null")));
}

TEST(JsonWriter, EscapesAndLayout) {
  Value v = Value::Object()
                .add("b", Value::String("<a&b>\u2028\u2029\n\t\x01\"\\/é"))
                .add("a", Value::Array().push(Value::Uint(1)).push(Value::Bool(false)).push(Value::Null()))
                .add("e", Value::Object())
                .add("bad", Value::String("x\xff"));
  EXPECT_EQ(Write(v),
            R"({"b":"\u003ca\u0026b\u003e\u2028\u2029\n\t\u0001\"\\/é","a":[1,false,null],"e":{},"bad":"x\ufffd"})");
  Value nested = Value::Object().add("x", Value::Object().add("y", Value::Int(-2))).add("z", Value::Array());
  EXPECT_EQ(WriteIndent(nested), "{\n  \"x\": {\n    \"y\": -2\n  },\n  \"z\": []\n}");
}

// The quoting of one byte alone: its escape, or the byte itself.
std::string QuotedByte(uint8_t b) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (b) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '<': return "\\u003c";
    case '>': return "\\u003e";
    case '&': return "\\u0026";
  }
  if (b < 0x20) return std::string("\\u00") + kHex[b >> 4] + kHex[b & 15];
  if (b >= 0x80) return "\\ufffd";  // a lone byte of a multi-byte sequence is not UTF-8
  return std::string(1, static_cast<char>(b));
}

// Plain text is copied a word at a time: every byte that needs care is found at every place of the
// words around it, and so are the line and paragraph separators, which span words.
TEST(JsonWriter, EveryByteAtEveryPlaceOfTheWords) {
  constexpr size_t kLen = 27;
  for (int b = 0; b < 256; ++b)
    for (size_t at = 0; at < kLen; ++at) {
      std::string text(kLen, 'a');
      text[at] = static_cast<char>(b);
      std::string got;
      AppendQuoted(got, text);
      const std::string want = "\"" + std::string(at, 'a') + QuotedByte(static_cast<uint8_t>(b)) +
                               std::string(kLen - at - 1, 'a') + "\"";
      ASSERT_EQ(got, want) << "byte " << b << " at " << at;
    }
  for (const auto& [sep, esc] : {std::pair{"\u2028", "\\u2028"}, std::pair{"\u2029", "\\u2029"},
                                 std::pair{"\u00e9", "\u00e9"}, std::pair{"\U0001F600", "\U0001F600"}})
    for (size_t at = 0; at < kLen; ++at) {
      const std::string text = std::string(at, 'x') + sep + std::string(kLen - at, 'y');
      std::string got;
      AppendQuoted(got, text);
      ASSERT_EQ(got, "\"" + std::string(at, 'x') + esc + std::string(kLen - at, 'y') + "\"") << sep << " at " << at;
    }
}

// Bytes are written without the escape scan: the text must still be what quoting would give,
// for every byte value and every length's padding.
TEST(JsonWriter, BytesAreWrittenAsTheirQuotedBase64) {
  velmo::Bytes data;
  for (int b = 0; b < 256; ++b) data.push_back(static_cast<uint8_t>(b));
  for (size_t n : {0, 1, 2, 3, 4, 5, 255, 256}) {
    const std::span<const uint8_t> part(data.data(), n);
    Value o = Value::Object();
    o.add("b", Value::Bytes(part));
    std::string quoted;
    AppendQuoted(quoted, Base64Encode(part));
    EXPECT_EQ(Write(o), "{\"b\":" + quoted + "}") << n;
    auto back = Parse(Write(o));
    ASSERT_TRUE(back) << n;
    velmo::Bytes got;
    ASSERT_TRUE(Get(*back, "b", got));
    EXPECT_EQ(got, velmo::Bytes(part.begin(), part.end())) << n;
  }
}

TEST(JsonWriter, RoundTrip) {
  const std::string text = R"({"a":[1,2,{"b":"c"}],"d":"\u003c","n":-12})";
  auto v = Parse(text);
  ASSERT_TRUE(v);
  EXPECT_EQ(Write(*v), text);
}

}  // namespace
}  // namespace velmo::json
