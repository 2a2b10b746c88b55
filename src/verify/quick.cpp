#include "verify/quick.h"

#include <cstring>

#include "base/encoding.h"
#include "base/text.h"
#include "canon/canon.h"
#include "json/json.h"

namespace velmo::verify {
namespace {

bool jsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && jsonSpace(s[i])) i++;
  return i;
}

bool contains(std::string_view hay, std::string_view needle) {
  if (needle.empty()) return true;
  return memmem(hay.data(), hay.size(), needle.data(), needle.size()) != nullptr;
}

}  // namespace

Peek peekPayload(std::string_view body) {
  if (body.find('\\') != std::string_view::npos) return {};
  // Without escapes, quote characters pair up into strings; a string followed by ":" is a
  // member name. Count the names that read as "payload" and have a string value.
  int count = 0;
  std::string_view token;
  size_t i = 0;
  while (true) {
    const size_t open = body.find('"', i);
    if (open == std::string_view::npos) break;
    const size_t close = body.find('"', open + 1);
    if (close == std::string_view::npos) break;  // not JSON; a full read will say so
    const std::string_view name = body.substr(open + 1, close - open - 1);
    i = skipSpace(body, close + 1);
    if (i >= body.size() || body[i] != ':') continue;
    i++;
    if (name.size() != 7 || !EqualFold(name, "payload")) continue;
    i = skipSpace(body, i);
    if (i >= body.size() || body[i] != '"') continue;
    const size_t end = body.find('"', i + 1);
    if (end == std::string_view::npos) break;
    token = body.substr(i + 1, end - i - 1);
    count++;
    i = end + 1;
  }
  if (count == 0) return {Peek::Invalid, {}};
  if (count > 1) return {};
  return {Peek::Payload, token};
}

// The shared plain decoder: the same rules, with vector code for long texts.
bool decodePlainBase64(std::string_view text, std::string& out) { return Base64DecodePlain(text, out); }

Needle::Needle(std::string_view value, bool canonical) : canonical_(canonical) {
  if (!canonical) {
    // Without escapes a JSON string is its own text, except that bytes which are not UTF-8 read
    // as U+FFFD; a value holding U+FFFD could come from those.
    always_ = value.find("\xEF\xBF\xBD") != std::string_view::npos;
    spelled_ = "\"" + std::string(value) + "\"";
    return;
  }
  auto q = canon::Write(json::Value::String(std::string(value)));
  if (!q) {
    always_ = true;
    return;
  }
  spelled_ = ":" + *q;  // a member value in canonical JSON follows its name's ":" directly
}

bool Needle::in(std::string_view payload) const {
  if (always_) return true;
  if (!canonical_ && payload.find('\\') != std::string_view::npos) return true;
  return contains(payload, spelled_);
}

Quick quickLook(std::string_view body, const std::vector<Needle>& needles, std::string& payload) {
  const Peek p = peekPayload(body);
  if (p.kind == Peek::Invalid) return Quick::Skip;
  if (p.kind == Peek::Unsure || !decodePlainBase64(p.token, payload)) return Quick::Full;
  for (const Needle& n : needles)
    if (!n.in(payload)) return Quick::Skip;
  return Quick::Decoded;
}

namespace {

struct Member {
  std::string_view name, value;
  bool text;  // a string; else an integer
};

// A string at s[i] ('"' expected) of printable ASCII without escapes; i moves past it.
bool plainString(std::string_view s, size_t& i, std::string_view& out) {
  if (i >= s.size() || s[i] != '"') return false;
  const size_t start = ++i;
  for (; i < s.size() && s[i] != '"'; i++) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c >= 0x7F || c == '\\') return false;
  }
  if (i >= s.size()) return false;
  out = s.substr(start, i - start);
  i++;
  return true;
}

// An integer of the JSON grammar at s[i] that fits 64 bits; i moves past it.
bool plainInteger(std::string_view s, size_t& i, std::string_view& out) {
  const size_t start = i;
  if (i < s.size() && s[i] == '-') i++;
  const size_t digits = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++;
  if (i == digits || i - digits > 18) return false;  // 18 digits always fit
  if (s[digits] == '0' && i - digits > 1) return false;
  out = s.substr(start, i - start);
  return true;
}

// The members of one flat object written without white space, in document order.
bool flatObject(std::string_view s, std::vector<Member>& out) {
  out.clear();
  size_t i = 0;
  if (s.size() < 2 || s[i++] != '{') return false;
  if (s[i] == '}') return i + 1 == s.size();
  while (true) {
    Member m;
    if (!plainString(s, i, m.name) || i >= s.size() || s[i++] != ':') return false;
    if (i < s.size() && s[i] == '"') {
      m.text = true;
      if (!plainString(s, i, m.value)) return false;
    } else {
      m.text = false;
      if (!plainInteger(s, i, m.value)) return false;
    }
    out.push_back(m);
    if (i >= s.size()) return false;
    const char c = s[i++];
    if (c == '}') return i == s.size();
    if (c != ',') return false;
  }
}

// The value of the last member whose name matches, as json::Value::find picks it.
const Member* lastNamed(const std::vector<Member>& ms, std::string_view name) {
  for (auto it = ms.rbegin(); it != ms.rend(); ++it)
    if (EqualFold(it->name, name)) return &*it;
  return nullptr;
}

}  // namespace

bool quickTag(std::string_view payload, statement::Tag& out) {
  thread_local std::vector<Member> ms;
  if (!flatObject(payload, ms)) return false;
  statement::Tag t;
  t.Type.clear();
  const std::pair<const char*, std::string*> texts[] = {
      {"type", &t.Type},     {"repo", &t.Repo}, {"tag", &t.TagName},          {"digest", &t.Digest},
      {"prev", &t.Prev},     {"issued_at", &t.IssuedAt}, {"key_id", &t.KeyID},
  };
  for (const auto& [name, field] : texts) {
    const Member* m = lastNamed(ms, name);
    if (!m) continue;
    if (!m->text) return false;  // DecodeTag refuses it; let it say so
    field->assign(m->value);
  }
  if (const Member* m = lastNamed(ms, "seq")) {
    if (m->text || !ParseInt64(m->value, t.Seq)) return false;
  }
  out = std::move(t);
  return true;
}

Look quickLook(std::string_view body, const std::vector<Needle>& needles) {
  Look look;
  switch (quickLook(body, needles, look.payload)) {
    case Quick::Skip:
      return Look{false, false, {}};
    case Quick::Full:
      return Look{};
    case Quick::Decoded:
      look.decoded = true;
      return look;
  }
  return Look{};
}

}  // namespace velmo::verify
