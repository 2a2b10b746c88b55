#include "json/json.h"

#include <cstdio>
#include <cstring>

#include "base/encoding.h"
#include "base/text.h"

namespace velmo::json {
namespace {

const char* kindName(Kind k) {
  switch (k) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  return "value";
}

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  Result<Value> value(int depth) {
    skipSpace();
    if (pos_ >= s_.size()) return fail("unexpected end of JSON input");
    const char c = s_[pos_];
    switch (c) {
      case '{': return object(depth + 1);
      case '[': return array(depth + 1);
      case '"': {
        Value v;
        v.kind = Kind::String;
        VTRY(string(v.text));
        return v;
      }
      case 't': return literal("true", Value::Bool(true));
      case 'f': return literal("false", Value::Bool(false));
      case 'n': return literal("null", Value{});
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        return unexpected();
    }
  }

  void skipSpace() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      pos_++;
    }
  }
  size_t pos() const { return pos_; }

 private:
  Unexpected fail(const std::string& what) { return Err(what); }
  Unexpected unexpected() {
    if (pos_ >= s_.size()) return Err("unexpected end of JSON input");
    return Err("invalid character " + charText(s_[pos_]) + " at offset " + std::to_string(pos_));
  }
  static std::string charText(char c) {
    if (c == '\'') return "'\\''";
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
      char buf[12];
      std::snprintf(buf, sizeof buf, "'\\x%02x'", static_cast<unsigned char>(c));
      return buf;
    }
    return std::string("'") + c + "'";
  }

  Result<Value> literal(std::string_view word, Value v) {
    if (s_.substr(pos_, word.size()) != word) {
      // Point at the first byte that differs.
      size_t k = 0;
      while (pos_ + k < s_.size() && k < word.size() && s_[pos_ + k] == word[k]) k++;
      pos_ += k;
      return unexpected();
    }
    pos_ += word.size();
    return v;
  }

  Result<Value> number() {
    const size_t start = pos_;
    if (s_[pos_] == '-') pos_++;
    if (pos_ >= s_.size()) return unexpected();
    if (s_[pos_] == '0') {
      pos_++;
    } else if (s_[pos_] >= '1' && s_[pos_] <= '9') {
      while (pos_ < s_.size() && isDigit(s_[pos_])) pos_++;
    } else {
      return unexpected();
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      pos_++;
      if (pos_ >= s_.size() || !isDigit(s_[pos_])) return unexpected();
      while (pos_ < s_.size() && isDigit(s_[pos_])) pos_++;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      pos_++;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) pos_++;
      if (pos_ >= s_.size() || !isDigit(s_[pos_])) return unexpected();
      while (pos_ < s_.size() && isDigit(s_[pos_])) pos_++;
    }
    return Value::Number(std::string(s_.substr(start, pos_ - start)));
  }
  static bool isDigit(char c) { return c >= '0' && c <= '9'; }

  int hex4(size_t at) const {
    if (at + 4 > s_.size()) return -1;
    int v = 0;
    for (size_t k = 0; k < 4; k++) {
      const char c = s_[at + k];
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return -1;
      v = v * 16 + d;
    }
    return v;
  }

  Status string(std::string& out) {
    pos_++;  // opening quote
    // Fast path: copy runs of plain bytes.
    while (true) {
      size_t run = pos_;
      // Eight bytes at a time while none can end the run: a word is passed over when it holds no
      // quote, backslash, control or non-ASCII byte (a false alarm only sends it to the loop below).
      constexpr uint64_t kOnes = 0x0101010101010101u, kHighs = 0x8080808080808080u;
      while (run + 8 <= s_.size()) {
        uint64_t w;
        std::memcpy(&w, s_.data() + run, 8);
        const uint64_t q = w ^ (kOnes * '"'), b = w ^ (kOnes * '\\');
        if ((((q - kOnes) & ~q) | ((b - kOnes) & ~b) | (w - kOnes * 0x20) | w) & kHighs) break;
        run += 8;
      }
      while (run < s_.size()) {
        const auto c = static_cast<uint8_t>(s_[run]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        run++;
      }
      out.append(s_.substr(pos_, run - pos_));
      pos_ = run;
      if (pos_ >= s_.size()) return Err("unexpected end of JSON input");
      const auto c = static_cast<uint8_t>(s_[pos_]);
      if (c == '"') {
        pos_++;
        return {};
      }
      if (c < 0x20) return Err("invalid character " + charText(static_cast<char>(c)) + " in string literal");
      if (c >= 0x80) {
        uint32_t cp;
        const size_t n = DecodeRune(s_, pos_, cp);
        if (n == 0) {
          out += "\xEF\xBF\xBD";
          pos_++;
        } else {
          out.append(s_.substr(pos_, n));
          pos_ += n;
        }
        continue;
      }
      // Escape.
      pos_++;
      if (pos_ >= s_.size()) return Err("unexpected end of JSON input");
      const char e = s_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          int v = hex4(pos_);
          if (v < 0) return Err("invalid character in \\u hexadecimal character escape");
          pos_ += 4;
          uint32_t cp = static_cast<uint32_t>(v);
          if (cp >= 0xD800 && cp < 0xDC00) {
            // A high surrogate must be followed by an escaped low surrogate.
            if (pos_ + 6 <= s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
              const int lo = hex4(pos_ + 2);
              if (lo >= 0xDC00 && lo < 0xE000) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(lo) - 0xDC00);
                pos_ += 6;
              } else {
                cp = 0xFFFD;
              }
            } else {
              cp = 0xFFFD;
            }
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            cp = 0xFFFD;
          }
          AppendRune(out, cp);
          break;
        }
        default:
          pos_--;
          return Err("invalid character " + charText(e) + " in string escape code");
      }
    }
  }

  Result<Value> array(int depth) {
    if (depth > kMaxDepth) return Err("exceeded max depth");
    pos_++;
    Value v = Value::Array();
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      pos_++;
      return v;
    }
    while (true) {
      VASSIGN(Value item, value(depth));
      v.items.push_back(std::move(item));
      skipSpace();
      if (pos_ >= s_.size()) return Err("unexpected end of JSON input");
      if (s_[pos_] == ',') {
        pos_++;
        continue;
      }
      if (s_[pos_] == ']') {
        pos_++;
        return v;
      }
      return unexpected();
    }
  }

  Result<Value> object(int depth) {
    if (depth > kMaxDepth) return Err("exceeded max depth");
    pos_++;
    Value v = Value::Object();
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      pos_++;
      return v;
    }
    while (true) {
      skipSpace();
      if (pos_ >= s_.size()) return Err("unexpected end of JSON input");
      if (s_[pos_] != '"') return unexpected();
      std::string key;
      VTRY(string(key));
      skipSpace();
      if (pos_ >= s_.size()) return Err("unexpected end of JSON input");
      if (s_[pos_] != ':') return unexpected();
      pos_++;
      VASSIGN(Value item, value(depth));
      v.members.emplace_back(std::move(key), std::move(item));
      skipSpace();
      if (pos_ >= s_.size()) return Err("unexpected end of JSON input");
      if (s_[pos_] == ',') {
        pos_++;
        continue;
      }
      if (s_[pos_] == '}') {
        pos_++;
        return v;
      }
      return unexpected();
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
};

void writeValue(std::string& out, const Value& v, int indent, int level) {
  auto newline = [&](int lvl) {
    out.push_back('\n');
    out.append(static_cast<size_t>(lvl * indent), ' ');
  };
  switch (v.kind) {
    case Kind::Null: out += "null"; break;
    case Kind::Bool: out += v.boolean ? "true" : "false"; break;
    case Kind::Number: out += v.text; break;
    case Kind::String:
      if (v.plain) {
        out.push_back('"');
        out += v.text;
        out.push_back('"');
      } else {
        AppendQuoted(out, v.text);
      }
      break;
    case Kind::Array:
      if (v.items.empty()) {
        out += "[]";
        break;
      }
      out.push_back('[');
      for (size_t i = 0; i < v.items.size(); i++) {
        if (i) out.push_back(',');
        if (indent) newline(level + 1);
        writeValue(out, v.items[i], indent, level + 1);
      }
      if (indent) newline(level);
      out.push_back(']');
      break;
    case Kind::Object:
      if (v.members.empty()) {
        out += "{}";
        break;
      }
      out.push_back('{');
      for (size_t i = 0; i < v.members.size(); i++) {
        if (i) out.push_back(',');
        if (indent) newline(level + 1);
        AppendQuoted(out, v.members[i].first);
        out.push_back(':');
        if (indent) out.push_back(' ');
        writeValue(out, v.members[i].second, indent, level + 1);
      }
      if (indent) newline(level);
      out.push_back('}');
      break;
  }
}

std::string typeError(const Value& v, std::string_view name, std::string_view type) {
  return "json: cannot unmarshal " + std::string(kindName(v.kind)) + " into field \"" + std::string(name) +
         "\" of type " + std::string(type);
}

}  // namespace

Value::Value() = default;
Value::~Value() = default;
Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;

Value Value::Bool(bool b) {
  Value v;
  v.kind = Kind::Bool;
  v.boolean = b;
  return v;
}
Value Value::Number(std::string literal) {
  Value v;
  v.kind = Kind::Number;
  v.text = std::move(literal);
  return v;
}
Value Value::Int(int64_t n) { return Number(std::to_string(n)); }
Value Value::Uint(uint64_t n) { return Number(std::to_string(n)); }
Value Value::String(std::string s) {
  Value v;
  v.kind = Kind::String;
  v.text = std::move(s);
  return v;
}
Value Value::Bytes(std::span<const uint8_t> b) {
  Value v = String(Base64Encode(b));
  v.plain = true;
  return v;
}
Value Value::Array() {
  Value v;
  v.kind = Kind::Array;
  return v;
}
Value Value::Object() {
  Value v;
  v.kind = Kind::Object;
  return v;
}

Value& Value::add(std::string key, Value v) {
  members.emplace_back(std::move(key), std::move(v));
  return *this;
}
Value& Value::push(Value v) {
  items.push_back(std::move(v));
  return *this;
}

const Value* Value::find(std::string_view name) const {
  if (kind != Kind::Object) return nullptr;
  for (auto it = members.rbegin(); it != members.rend(); ++it)
    if (it->first == name || EqualFold(it->first, name)) return &it->second;
  return nullptr;
}

Result<Value> ParseFirst(std::string_view text, size_t& end) {
  Reader r(text);
  VASSIGN(Value v, r.value(0));
  end = r.pos();
  return v;
}

Result<Value> Parse(std::string_view text) {
  Reader r(text);
  VASSIGN(Value v, r.value(0));
  r.skipSpace();
  if (r.pos() != text.size()) {
    const auto c = static_cast<unsigned char>(text[r.pos()]);
    char buf[16];
    if (c < 0x20 || c >= 0x7F)
      std::snprintf(buf, sizeof buf, "'\\x%02x'", c);
    else
      std::snprintf(buf, sizeof buf, "'%c'", c);
    return Err(std::string("invalid character ") + buf + " after top-level value");
  }
  return v;
}

namespace {

// Whether any of the eight bytes of w must be escaped or looked at as UTF-8: a control byte, a
// byte of 0x80 or more, or one of " \\ < > &. Exact for "any" (the tests for a byte below a
// bound and for a zero byte never miss one and never flag a word without one).
bool WordNeedsCare(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  auto zero = [&](uint64_t v) { return (v - kOnes) & ~v; };
  const uint64_t below = (w - kOnes * 0x20) & ~w;
  const uint64_t special = zero(w ^ (kOnes * '"')) | zero(w ^ (kOnes * '\\')) | zero(w ^ (kOnes * '<')) |
                           zero(w ^ (kOnes * '>')) | zero(w ^ (kOnes * '&'));
  return ((below | special | w) & kHigh) != 0;
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<uint8_t>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
      size_t run = i + 1;
      // Plain text a word at a time, then the word that holds the next byte to look at byte by byte.
      while (run + 8 <= s.size()) {
        uint64_t w;
        std::memcpy(&w, s.data() + run, 8);
        if (WordNeedsCare(w)) break;
        run += 8;
      }
      while (run < s.size()) {
        const auto d = static_cast<uint8_t>(s[run]);
        if (d < 0x20 || d >= 0x80 || d == '"' || d == '\\' || d == '<' || d == '>' || d == '&') break;
        run++;
      }
      out.append(s.substr(i, run - i));
      i = run;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
      }
      i++;
      continue;
    }
    uint32_t cp;
    const size_t n = DecodeRune(s, i, cp);
    if (n == 0) {
      out += "\\ufffd";
      i++;
    } else if (cp == 0x2028) {
      out += "\\u2028";
      i += n;
    } else if (cp == 0x2029) {
      out += "\\u2029";
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out.push_back('"');
}

std::string Write(const Value& v) {
  std::string out;
  writeValue(out, v, 0, 0);
  return out;
}

std::string WriteIndent(const Value& v) {
  std::string out;
  writeValue(out, v, 2, 0);
  return out;
}

Status CheckObject(const Value& v) {
  if (v.kind == Kind::Object || v.kind == Kind::Null) return {};
  return Err("json: cannot unmarshal " + std::string(kindName(v.kind)) + " into an object");
}

Result<uint64_t> AsUint(const Value& v, std::string_view what) {
  uint64_t n = 0;
  if (v.kind != Kind::Number) return Err(typeError(v, what, "uint64"));
  if (!ParseUint64(v.text, n))
    return Err("json: cannot unmarshal number " + v.text + " into field \"" + std::string(what) + "\" of type uint64");
  return n;
}

Result<int64_t> AsInt(const Value& v, std::string_view what) {
  int64_t n = 0;
  if (v.kind != Kind::Number) return Err(typeError(v, what, "int64"));
  if (!ParseInt64(v.text, n) || v.text[0] == '+')
    return Err("json: cannot unmarshal number " + v.text + " into field \"" + std::string(what) + "\" of type int64");
  return n;
}

Status Get(const Value& obj, std::string_view name, std::string& out) {
  const Value* m = obj.find(name);
  if (!m || m->isNull()) return {};
  if (m->kind != Kind::String) return Err(typeError(*m, name, "string"));
  out = m->text;
  return {};
}

Status Get(const Value& obj, std::string_view name, uint64_t& out) {
  const Value* m = obj.find(name);
  if (!m || m->isNull()) return {};
  VASSIGN(out, AsUint(*m, name));
  return {};
}

Status Get(const Value& obj, std::string_view name, int64_t& out) {
  const Value* m = obj.find(name);
  if (!m || m->isNull()) return {};
  VASSIGN(out, AsInt(*m, name));
  return {};
}

Status Get(const Value& obj, std::string_view name, int& out) {
  const Value* m = obj.find(name);
  if (!m || m->isNull()) return {};
  VASSIGN(int64_t n, AsInt(*m, name));
  if (n < INT32_MIN || n > INT32_MAX)
    return Err("json: cannot unmarshal number " + m->text + " into field \"" + std::string(name) + "\" of type int");
  out = static_cast<int>(n);
  return {};
}

Status Get(const Value& obj, std::string_view name, bool& out) {
  const Value* m = obj.find(name);
  if (!m || m->isNull()) return {};
  if (m->kind != Kind::Bool) return Err(typeError(*m, name, "bool"));
  out = m->boolean;
  return {};
}

Status Get(const Value& obj, std::string_view name, velmo::Bytes& out) {
  const Value* m = obj.find(name);
  if (!m || m->isNull()) return {};
  if (m->kind != Kind::String) return Err(typeError(*m, name, "[]byte"));
  VASSIGN(out, Base64Decode(m->text));
  return {};
}

Status Get(const Value& obj, std::string_view name, std::vector<std::string>& out) {
  const Value* m = obj.find(name);
  if (!m) return {};
  if (m->isNull()) {
    out.clear();
    return {};
  }
  if (m->kind != Kind::Array) return Err(typeError(*m, name, "[]string"));
  std::vector<std::string> list;
  list.reserve(m->items.size());
  for (const Value& it : m->items) {
    if (it.isNull()) {
      list.emplace_back();
      continue;
    }
    if (it.kind != Kind::String) return Err(typeError(it, name, "string"));
    list.push_back(it.text);
  }
  out = std::move(list);
  return {};
}

}  // namespace velmo::json
