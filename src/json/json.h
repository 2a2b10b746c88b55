// JSON values, one reader and one writer.
//
// Reading: RFC 8259 JSON into a generic Value. Numbers keep their literal text. Strings are
// unescaped; bytes that are not valid UTF-8 become U+FFFD. Objects keep every member in document
// order, duplicates included; lookups (find, Get) take the last member whose name matches
// exactly or without regard to ASCII letter case, so a repeated member takes its later value.
// Nesting deeper than kMaxDepth is refused.
//
// Writing: compact or indented by two blanks, members in the order the Value holds them, with
// "<", ">", "&", U+2028 and U+2029 escaped as \u003c, \u003e, \u0026, \u2028, \u2029.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace velmo::json {

inline constexpr int kMaxDepth = 1000;

enum class Kind { Null, Bool, Number, String, Array, Object };

struct Value {
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;                                    // string contents or number literal
  bool plain = false;  // text needs no escapes when written (base64 made by Bytes)
  std::vector<Value> items;                            // array elements
  std::vector<std::pair<std::string, Value>> members;  // object members, document order

  // Declared here and defaulted in the implementation, so that the recursive member types are
  // complete where they are instantiated (clang needs this for constexpr vector members).
  Value();
  ~Value();
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;

  static Value Null() { return Value{}; }
  static Value Bool(bool b);
  static Value Number(std::string literal);
  static Value Int(int64_t n);
  static Value Uint(uint64_t n);
  static Value String(std::string s);
  static Value Bytes(std::span<const uint8_t> b);  // standard base64 with padding
  static Value Array();
  static Value Object();

  bool isNull() const { return kind == Kind::Null; }
  bool isObject() const { return kind == Kind::Object; }
  bool isArray() const { return kind == Kind::Array; }
  bool isString() const { return kind == Kind::String; }
  bool isNumber() const { return kind == Kind::Number; }

  // Appends a member to an object (field order is insertion order); returns *this.
  Value& add(std::string key, Value v);
  // Appends an element to an array; returns *this.
  Value& push(Value v);
  // The last member whose name equals `name` exactly or without regard to ASCII case; or null.
  const Value* find(std::string_view name) const;
};

// Reads exactly one JSON value; white space may surround it; anything else after it fails.
Result<Value> Parse(std::string_view text);
// Reads the first JSON value after optional white space; `end` receives the offset just after
// it. Fails on empty input or malformed JSON.
Result<Value> ParseFirst(std::string_view text, size_t& end);

// Compact text of a value.
std::string Write(const Value& v);
// Indented by two blanks per level, "key": value with one blank after the colon, empty
// objects and arrays as {} and [], no line end after the last brace.
std::string WriteIndent(const Value& v);
// Appends s as a quoted JSON string with the escapes above (invalid UTF-8 written as \ufffd).
void AppendQuoted(std::string& out, std::string_view s);

// --- Reading records leniently ---------------------------------------------------------------
// Each Get looks the member up with find(). An absent member or a null leaves `out` unchanged
// and succeeds; a member of the wrong type fails with a decoder message naming the member.

// Succeeds for an object or null; fails with a decoder message for anything else.
Status CheckObject(const Value& v);
Status Get(const Value& obj, std::string_view name, std::string& out);
Status Get(const Value& obj, std::string_view name, uint64_t& out);
Status Get(const Value& obj, std::string_view name, int64_t& out);
Status Get(const Value& obj, std::string_view name, int& out);
Status Get(const Value& obj, std::string_view name, bool& out);
Status Get(const Value& obj, std::string_view name, velmo::Bytes& out);  // from base64 text
Status Get(const Value& obj, std::string_view name, std::vector<std::string>& out);

// Number conversions of a Number value's literal (strict integers, no fraction or exponent).
Result<uint64_t> AsUint(const Value& v, std::string_view what);
Result<int64_t> AsInt(const Value& v, std::string_view what);

}  // namespace velmo::json
