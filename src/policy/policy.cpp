/*
 * Reads a line-based policy text into a File of rules and finds the rule for a repository. Load
 * reads the whole file and hands it to Parse, which splits it into lines; parseLine fills one open
 * rule at a time. A new "- " line or the end of the text passes the open rule to closeRule, which
 * checks it and appends it to the File, so rules keep their order. An error in one line fails the
 * whole parse. The duration functions convert between text and nanoseconds and stand on their own.
 */
#include "policy/policy.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include "base/text.h"

namespace velmo::policy {
namespace {

// The line reader keeps at most this many bytes of one line, its line feed included.
constexpr size_t kMaxLine = 64 * 1024;

// The UTF-8 forms of the white space characters outside ASCII.
constexpr std::string_view kWideSpaces[] = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

bool asciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Length of the white space character that s starts with (front) or ends with (back), or 0.
size_t spaceAtFront(std::string_view s) {
  if (s.empty()) return 0;
  if (asciiSpace(s.front())) return 1;
  // The entries are whole UTF-8 sequences, so the length returned removes a complete character,
  // such as 3 bytes for E3 80 80.
  for (std::string_view w : kWideSpaces)
    if (s.starts_with(w)) return w.size();
  return 0;
}
size_t spaceAtBack(std::string_view s) {
  if (s.empty()) return 0;
  if (asciiSpace(s.back())) return 1;
  // Each entry begins with a lead byte, so in valid UTF-8 a match at the end cannot cut into
  // another character.
  for (std::string_view w : kWideSpaces)
    if (s.ends_with(w)) return w.size();
  return 0;
}

// Removes Unicode white space at both ends.
std::string_view trimSpace(std::string_view s) {
  while (size_t n = spaceAtFront(s)) s.remove_prefix(n);
  while (size_t n = spaceAtBack(s)) s.remove_suffix(n);
  return s;
}

// Removes every leading and trailing character that is in cut.
std::string_view trimChars(std::string_view s, std::string_view cut) {
  while (!s.empty() && cut.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && cut.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// Quotes need not pair up: any run of either kind goes from both ends. White space inside the
// quotes stays.
std::string_view unquote(std::string_view s) { return trimChars(trimSpace(s), "\"'"); }

// The version number at the start of text: an optional sign and decimal digits that fit a
// signed 64-bit integer. Anything after the digits is ignored.
bool leadingVersion(std::string_view text, int64_t& out) {
  size_t i = 0;
  bool neg = false;
  // The sign is consumed whether it is plus or minus; only a minus sets neg.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
  const size_t digits = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') i++;
  if (i == digits) return false;
  uint64_t mag = 0;
  if (!ParseUint64(text.substr(digits, i - digits), mag)) return false;
  // The negative range reaches one further: 2^63 is allowed after a minus, 2^63 - 1 otherwise.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (mag > limit) return false;
  // Negating in unsigned arithmetic avoids signed overflow for -2^63. For "-5", 0 - 5 wraps to
  // 2^64 - 5, which converts to -5.
  out = neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
  return true;
}

// Declared early because parseLine closes the previous rule when a new one starts.
Status closeRule(Rule& r, File& f);

// Handles one line of the file, already split off; `open` is the rule being filled.
Status parseLine(std::string_view raw, File& f, std::optional<Rule>& open) {
  std::string_view line = trimSpace(raw);
  if (line.empty() || line.front() == '#') return {};
  // Recognised at any indentation, even within a rule. A number that cannot be read leaves the
  // version as it was.
  if (line.starts_with("version:")) {
    int64_t v = 0;
    if (leadingVersion(trimSpace(line.substr(8)), v)) f.Version = v;
    return {};
  }
  if (line.starts_with("- ")) {
    // The previous rule is complete only now, so its checks run here, before it is replaced.
    if (open) VTRY(closeRule(*open, f));
    open = Rule{};
    line = trimSpace(line.substr(2));
    if (line.empty()) return {};
  }
  // Lines before the first rule, such as a "rules:" heading, are skipped without a check.
  if (!open) return {};
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return Err("policy line " + Quote(line));
  // Splits at the first colon only, so a value such as "host:5000/app" keeps its own. Unknown keys
  // fall through the chain below and are ignored; a repeated key overwrites the earlier value.
  const std::string_view key = trimSpace(line.substr(0, colon));
  const std::string_view value = unquote(line.substr(colon + 1));
  Rule& r = *open;
  if (key == "match") {
    r.Match = std::string(value);
  } else if (key == "roots") {
    r.Roots = parseList(value);
  } else if (key == "require") {
    r.Require = std::string(value);
  } else if (key == "on_fail") {
    r.OnFail = std::string(value);
  } else if (key == "max_checkpoint_age") {
    VASSIGN(r.MaxCheckpointAge, ParseDuration(value));
  } else if (key == "cosigners") {
    r.Cosigners = parseList(value);
  } else if (key == "cosigner_quorum") {
    uint64_t q = 0;
    // The 32-bit bound keeps the later conversion to size_t lossless on 32-bit platforms too.
    if (!ParseUint64(value, q) || q > std::numeric_limits<uint32_t>::max())
      return Err("cosigner_quorum " + Quote(value) + " is not a number");
    if (q == 0) return Err("cosigner_quorum must be at least 1");
    r.CosignerQuorum = static_cast<size_t>(q);
  }
  return {};
}

// A rule's quorum must be one its cosigners can reach; checked once the whole rule is read, as
// the two keys may come in either order.
Status closeRule(Rule& r, File& f) {
  if (r.CosignerQuorum > r.Cosigners.size())
    return Err("cosigner_quorum " + std::to_string(r.CosignerQuorum) + " is more than the " +
               std::to_string(r.Cosigners.size()) + " cosigners listed");
  // Leaves r moved-from; the caller must replace or drop it afterwards.
  f.Rules.push_back(std::move(r));
  return {};
}

// --- Durations -------------------------------------------------------------------------------

constexpr uint64_t kBig = uint64_t{1} << 63;

Unexpected invalidDuration(std::string_view orig) { return Err("time: invalid duration " + Quote(orig)); }

// Nanoseconds per unit. 0 marks an unknown unit, which the caller must reject before dividing by
// it.
uint64_t unitOf(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;  // us, µs (micro sign), μs (mu)
  if (u == "ms") return 1000 * 1000;
  if (u == "s") return 1000 * 1000 * 1000;
  if (u == "m") return 60ull * 1000 * 1000 * 1000;
  if (u == "h") return 3600ull * 1000 * 1000 * 1000;
  return 0;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// --- Files -----------------------------------------------------------------------------------

std::optional<Rule> File::Match(std::string_view repo) const {
  // The first match in file order wins, so a narrow pattern must stand before a broader one. The
  // caller gets a copy of the rule.
  for (const Rule& r : Rules)
    if (match(r.Match, repo)) return r;
  return std::nullopt;
}

Result<File> Load(const std::string& path) {
  // Builds "open <path>: no such file or directory" style messages, with the first letter of the
  // system's text in lower case. It reads errno, so it must run right after the failing call.
  auto sysErr = [&](const char* op) {
    std::string msg = std::strerror(errno);
    if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z') msg[0] = static_cast<char>(msg[0] - 'A' + 'a');
    return Err(std::string(op) + " " + path + ": " + msg);
  };
  FILE* fp = std::fopen(path.c_str(), "rb");
  if (!fp) return sysErr("open");
  std::string text;
  char buf[1 << 14];
  while (true) {
    const size_t n = std::fread(buf, 1, sizeof buf, fp);
    text.append(buf, n);
    // A short read means either the end of the file or an error; ferror tells them apart.
    if (n < sizeof buf) {
      if (std::ferror(fp)) {
        // The message is made before fclose, which may change errno.
        auto e = sysErr("read");
        std::fclose(fp);
        return e;
      }
      break;
    }
  }
  std::fclose(fp);
  return Parse(text);
}

// Starts from version 0 as a mark for "not given" and turns it into 1 at the end, so an explicit
// "version: 0" also reads as 1.
Result<File> Parse(std::string_view text) {
  File f;
  f.Version = 0;
  std::optional<Rule> open;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Measured before a carriage return is removed and without the line feed: 65535 bytes pass,
    // 65536 do not.
    if (line.size() >= kMaxLine) return Err("bufio.Scanner: token too long");
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    VTRY(parseLine(line, f, open));
  }
  // No further "- " line follows the last rule, so it is closed here.
  if (open) VTRY(closeRule(*open, f));
  if (f.Version == 0) f.Version = 1;
  return f;
}

bool match(std::string_view pattern, std::string_view repo) {
  if (!pattern.empty() && pattern.back() == '*') return repo.starts_with(pattern.substr(0, pattern.size() - 1));
  return repo == pattern;
}

// Brackets are optional and empty items are dropped: both "[a, 'b',]" and "a,b" give a and b. A
// comma inside quotes still separates.
std::vector<std::string> parseList(std::string_view value) {
  std::vector<std::string> out;
  std::string_view inner = trimChars(value, "[]");
  if (trimSpace(inner).empty()) return out;
  while (true) {
    const size_t comma = inner.find(',');
    const std::string_view item = unquote(inner.substr(0, comma));
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    inner.remove_prefix(comma + 1);
  }
  return out;
}

// Adds up number and unit pairs: "1h30m" gives 3600 s + 1800 s = 5400 s, in nanoseconds. The sum
// is kept unsigned and may reach 2^63, one more than a positive result can hold; the sign is
// applied last.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number that needs no unit; "+0" and "-0" pass here too.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalidDuration(orig);
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalidDuration(orig);
    // The whole part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); i++) {
      // Testing before the multiplication keeps it from wrapping; the test after it catches the
      // last digit, as in 9223372036854775809.
      if (v > kBig / 10) return invalidDuration(orig);
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kBig) return invalidDuration(orig);
    }
    const bool pre = i > 0;
    s.remove_prefix(i);
    // The fraction: digits beyond what 63 bits hold are read and ignored.
    uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && isDigit(s[j]); j++) {
        // Goes on consuming digits after the limit without changing frac or scale, so that the
        // unit is still found behind them.
        if (overflow) continue;
        if (frac > (kBig - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t y = frac * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kBig) {
          overflow = true;
          continue;
        }
        frac = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // One side of the point is enough: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return invalidDuration(orig);
    // The unit.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !isDigit(s[u])) u++;
    if (u == 0) return Err("time: missing unit in duration " + Quote(orig));
    const std::string_view unitText = s.substr(0, u);
    s.remove_prefix(u);
    const uint64_t unit = unitOf(unitText);
    if (unit == 0) return Err("time: unknown unit " + Quote(unitText) + " in duration " + Quote(orig));
    // Dividing the limit avoids an overflowing product: for hours it allows at most 2562047.
    if (v > kBig / unit) return invalidDuration(orig);
    v *= unit;
    if (frac > 0) {
      // For "1.5h", frac is 5 and scale 10, so half of 3600 s is added. The sum stays far below
      // 2^64, so the check after it is reliable.
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit) / scale));
      if (v > kBig) return invalidDuration(orig);
    }
    // total never exceeds kBig, so this subtraction cannot wrap.
    if (v > kBig - total) return invalidDuration(orig);
    total += v;
  }
  // Must come before the upper check: -2^63 ns is representable, +2^63 ns is not.
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(0 - total));
  if (total > kBig - 1) return invalidDuration(orig);
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

// Drops fractions of a second and leaves out leading zero units only: 3600 s gives "1h0m0s", 90 s
// "1m30s" and -0.5 s "0s".
std::string FormatDuration(std::chrono::nanoseconds d) {
  const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();  // towards zero
  if (secs == 0) return "0s";
  const bool neg = secs < 0;
  // The unsigned negation also holds for the smallest int64_t, whose positive counterpart does not
  // fit the signed type.
  const uint64_t u = neg ? 0 - static_cast<uint64_t>(secs) : static_cast<uint64_t>(secs);
  const uint64_t h = u / 3600, m = u / 60 % 60, s = u % 60;
  std::string out = neg ? "-" : "";
  if (h > 0) out += std::to_string(h) + "h";
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  out += std::to_string(s) + "s";
  return out;
}

}  // namespace velmo::policy
