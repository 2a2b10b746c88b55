#include "server/http/parser.h"

#include <algorithm>

#include "base/text.h"

namespace velmo::server::http {
namespace {

constexpr size_t kChunkLine = 1024;  // a chunk size line with its extensions

bool IsTchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return IsTchar(static_cast<unsigned char>(c)); });
}

// Field values: visible characters, blanks and bytes of other encodings; no controls.
bool IsFieldText(std::string_view s) {
  for (unsigned char c : s)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls fn with each trimmed element of a comma-separated list, empty ones included.
template <class Fn>
void ForEachElement(std::string_view list, Fn fn) {
  for (;;) {
    size_t comma = list.find(',');
    fn(Trim(list.substr(0, comma)));
    if (comma == std::string_view::npos) return;
    list.remove_prefix(comma + 1);
  }
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsRegNameChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("-._~%!$&'()*+,;=").find(c) != std::string_view::npos;
}

// host [":" port] of a URI authority without user information: a name or IPv4 address of
// unreserved, sub-delims and percent-encoded characters, or an IP literal in brackets.
bool IsAuthority(std::string_view a) {
  std::string_view host = a, port;
  if (!a.empty() && a.front() == '[') {
    size_t close = a.find(']');
    if (close == std::string_view::npos || close < 2) return false;
    for (char c : a.substr(1, close - 1))
      if (HexValue(c) < 0 && c != ':' && c != '.' && c != 'v' && c != 'V') return false;
    host = a.substr(0, close + 1);
    port = a.substr(close + 1);
    if (!port.empty() && port.front() != ':') return false;
  } else if (size_t colon = a.find(':'); colon != std::string_view::npos) {
    host = a.substr(0, colon);
    port = a.substr(colon);
    if (host.empty() || !std::all_of(host.begin(), host.end(), IsRegNameChar)) return false;
  } else if (host.empty() || !std::all_of(host.begin(), host.end(), IsRegNameChar)) {
    return false;
  }
  if (!port.empty()) {
    port.remove_prefix(1);
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
  }
  return true;
}

// An absolute-form target: the scheme must be http or https and the authority carry no user
// information. Gives the authority and what follows it (the path and query, possibly empty).
std::optional<std::pair<std::string_view, std::string_view>> SplitAbsolute(std::string_view target) {
  size_t sep = target.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  const std::string scheme = Lower(target.substr(0, sep));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view rest = target.substr(sep + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (authority.empty() || !IsAuthority(authority) || tail.find('#') != std::string_view::npos) return std::nullopt;
  return std::make_pair(authority, tail);
}

}  // namespace

const std::string* Request::Field(std::string_view lowerName) const {
  for (const auto& [name, value] : fields)
    if (name == lowerName) return &value;
  return nullptr;
}

bool Parser::InBody() const {
  switch (state_) {
    case State::kLength:
    case State::kChunkSize:
    case State::kChunkData:
    case State::kChunkEnd:
    case State::kTrailer:
      return true;
    default:
      return false;
  }
}

void Parser::Reset() {
  state_ = State::kStart;
  req_ = Request{};
  // A large head or line is not kept for the rest of the connection's life.
  if (head_.capacity() > 4096) std::string().swap(head_);
  head_.clear();
  if (line_.capacity() > 4096) std::string().swap(line_);
  line_.clear();
  remaining_ = bodyRead_ = wireBody_ = 0;
  headCount_ = lineLen_ = 0;
  prevCR_ = sawLine_ = discard_ = false;
  status_ = 0;
  message_.clear();
}

Parser::Step Parser::Fail(int status, std::string message) {
  state_ = State::kFail;
  status_ = status;
  message_ = std::move(message);
  return Step::kFail;
}

Parser::Step Parser::Feed(std::string_view& in) {
  switch (state_) {
    case State::kStart:
    case State::kHead:
      return ReadHead(in);
    case State::kLength:
      return ReadLength(in);
    case State::kChunkSize:
    case State::kChunkData:
    case State::kChunkEnd:
    case State::kTrailer:
      return ReadChunked(in);
    case State::kDone:
      return Step::kDone;
    case State::kFail:
      return Step::kFail;
  }
  return Step::kFail;
}

// The head, byte by byte: lines end in CRLF and nothing else; blank lines before the request line
// are skipped (and counted); an empty line ends the head.
Parser::Step Parser::ReadHead(std::string_view& in) {
  state_ = State::kHead;
  size_t i = 0;
  while (i < in.size()) {
    const char ch = in[i++];
    if (++headCount_ > limits_.headBytes) {
      in.remove_prefix(i);
      return Fail(431, "the request line and header fields are limited to " + std::to_string(limits_.headBytes) +
                           " bytes");
    }
    if (prevCR_) {
      prevCR_ = false;
      if (ch != '\n') return Fail(400, "malformed request: a carriage return without a line feed");
      if (lineLen_ > 0) {
        head_.push_back('\n');
        sawLine_ = true;
        lineLen_ = 0;
        continue;
      }
      if (!sawLine_) {  // a blank line before the request line
        head_.clear();
        continue;
      }
      in.remove_prefix(i);
      head_.pop_back();  // the final CR: head_ now ends with the last field's CRLF
      return ParseHead();
    }
    if (ch == '\r') {
      prevCR_ = true;
      head_.push_back(ch);
      continue;
    }
    if (ch == '\n') return Fail(400, "malformed request: a line feed without a carriage return");
    if (ch == '\0') return Fail(400, "malformed request: a NUL byte in the head");
    head_.push_back(ch);
    ++lineLen_;
  }
  in.remove_prefix(i);
  return Step::kMore;
}

Parser::Step Parser::ParseHead() {
  std::string_view rest(head_);
  size_t end = rest.find("\r\n");
  std::string_view line = rest.substr(0, end);
  rest.remove_prefix(end + 2);

  // Request line: method SP target SP version, single spaces.
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
    return Fail(400, "malformed request: the request line");
  std::string_view method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1),
                   version = line.substr(sp2 + 1);
  if (!IsToken(method)) return Fail(400, "malformed request: the method");
  if (version.size() == 8 && version.substr(0, 5) == "HTTP/" && version[6] == '.' && version[5] >= '0' &&
      version[5] <= '9' && version[7] >= '0' && version[7] <= '9') {
    if (version != "HTTP/1.1" && version != "HTTP/1.0") return Fail(505, "only HTTP/1.0 and HTTP/1.1 are served");
  } else {
    return Fail(400, "malformed request: the HTTP version");
  }
  req_.minor = version[7] - '0';
  if (target.size() > limits_.targetBytes) return Fail(414, "the request target is too long");
  if (target.empty() || !std::all_of(target.begin(), target.end(), [](char c) { return c > ' ' && c < 0x7f; }))
    return Fail(400, "malformed request: the request target");
  if (target.front() != '/') {
    // The absolute form ("http://host/path?query"), which proxies send and every server must
    // take: the request is routed on its path and query, as if sent in the origin form.
    auto parts = SplitAbsolute(target);
    if (!parts) return Fail(400, "malformed request: the request target");
    req_.authority = std::string(parts->first);
    req_.target = parts->second.empty() || parts->second.front() == '?' ? "/" + std::string(parts->second)
                                                                         : std::string(parts->second);
  } else {
    req_.target = std::string(target);
  }
  req_.method = std::string(method);

  // Header fields: name ":" OWS value OWS; a line that starts with a blank (obs-fold) is refused.
  while (!rest.empty()) {
    end = rest.find("\r\n");
    line = rest.substr(0, end);
    rest.remove_prefix(end + 2);
    if (line.front() == ' ' || line.front() == '\t') return Fail(400, "malformed request: a folded header field");
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon)))
      return Fail(400, "malformed request: a header field name");
    std::string_view value = Trim(line.substr(colon + 1));
    if (!IsFieldText(value)) return Fail(400, "malformed request: a header field value");
    if (req_.fields.size() >= limits_.fields)
      return Fail(431, "a request is limited to " + std::to_string(limits_.fields) + " header fields");
    req_.fields.emplace_back(Lower(line.substr(0, colon)), std::string(value));
  }
  // Host names the server asked: exactly one in HTTP/1.1, at most one in HTTP/1.0, and a valid
  // authority. Two readers could take two of them differently, and a request without one is not
  // HTTP/1.1.
  const std::string* host = nullptr;
  for (const auto& [name, value] : req_.fields) {
    if (name != "host") continue;
    if (host) return Fail(400, "malformed request: more than one Host header field");
    host = &value;
  }
  if (!host && req_.minor == 1) return Fail(400, "malformed request: an HTTP/1.1 request without a Host header field");
  if (host && !host->empty() && !IsAuthority(*host)) return Fail(400, "malformed request: the Host header field");
  return ParseFraming();
}

// How the body is framed and whether the connection stays open, from the fields.
Parser::Step Parser::ParseFraming() {
  std::optional<uint64_t> length;
  bool te = false, close = false, keepAlive = false;
  std::vector<std::string> codings;
  for (const auto& [name, value] : req_.fields) {
    if (name == "content-length") {
      bool bad = false;
      ForEachElement(value, [&](std::string_view v) {
        uint64_t n = 0;
        if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
          bad = true;
          return;
        }
        if (!ParseUint64(v, n)) n = UINT64_MAX;  // too many digits: far over any limit
        if (length && *length != n) bad = true;
        length = n;
      });
      if (bad) return Fail(400, "malformed request: Content-Length values that are missing, malformed or differ");
    } else if (name == "transfer-encoding") {
      te = true;
      ForEachElement(value, [&](std::string_view v) { codings.push_back(Lower(v)); });
    } else if (name == "connection") {
      ForEachElement(value, [&](std::string_view v) {
        std::string t = Lower(v);
        if (t == "close") close = true;
        if (t == "keep-alive") keepAlive = true;
      });
    } else if (name == "expect") {
      if (Lower(value) != "100-continue") return Fail(417, "only the expectation 100-continue is supported");
      req_.expectContinue = true;
    }
  }
  req_.keepAlive = !close && (req_.minor == 1 || keepAlive);
  if (te) {
    if (req_.minor == 0) return Fail(400, "malformed request: Transfer-Encoding in an HTTP/1.0 request");
    if (length) return Fail(400, "malformed request: both Content-Length and Transfer-Encoding");
    for (const std::string& c : codings)
      if (c.empty()) return Fail(400, "malformed request: an empty transfer coding");
    if (codings.size() != 1 || codings[0] != "chunked")
      return Fail(501, "transfer coding " + Quote(codings.back()) + " is not supported; send the body as it is");
    req_.chunked = true;
    state_ = State::kChunkSize;
    return Step::kHead;
  }
  req_.contentLength = length.value_or(0);
  if (req_.contentLength > limits_.bodyBytes)
    return Fail(413, "a request body is limited to " + std::to_string(limits_.bodyBytes) + " bytes");
  remaining_ = req_.contentLength;
  state_ = State::kLength;
  return Step::kHead;
}

void Parser::TakeBody(std::string_view& in, uint64_t n) {
  // A body of announced length is kept in one allocation of its size, not grown by doubling.
  if (!discard_ && !req_.chunked && req_.body.capacity() < req_.contentLength) req_.body.reserve(req_.contentLength);
  if (!discard_) req_.body.append(in.substr(0, n));
  in.remove_prefix(n);
  bodyRead_ += n;
  wireBody_ += n;
  remaining_ -= n;
}

Parser::Step Parser::ReadLength(std::string_view& in) {
  TakeBody(in, std::min<uint64_t>(remaining_, in.size()));
  if (remaining_ > 0) return Step::kMore;
  state_ = State::kDone;
  return Step::kDone;
}

// A CRLF-ended line into line_ (without its end). kDone once complete, kMore when the input ran
// out, kFail (with status and message set) for a bare CR or LF, a control byte, or a line over
// limit bytes.
Parser::Step Parser::ReadLine(std::string_view& in, size_t limit, int overStatus) {
  size_t i = 0;
  while (i < in.size()) {
    const char ch = in[i++];
    ++wireBody_;
    if (prevCR_) {
      prevCR_ = false;
      in.remove_prefix(i);
      if (ch != '\n') return Fail(400, "malformed request: a carriage return without a line feed");
      return Step::kDone;
    }
    if (ch == '\r') {
      prevCR_ = true;
      continue;
    }
    if (ch == '\n') return Fail(400, "malformed request: a line feed without a carriage return");
    if ((static_cast<unsigned char>(ch) < 0x20 && ch != '\t') || ch == 0x7f)
      return Fail(400, "malformed request: a control byte in chunked framing");
    if (line_.size() >= limit) {
      return overStatus == 431 ? Fail(431, "the request line, header fields and trailers are limited to " +
                                               std::to_string(limits_.headBytes) + " bytes")
                               : Fail(400, "malformed request: a chunk line");
    }
    line_.push_back(ch);
  }
  in.remove_prefix(i);
  return Step::kMore;
}

Parser::Step Parser::ReadChunked(std::string_view& in) {
  for (;;) {
    switch (state_) {
      case State::kChunkSize: {
        Step s = ReadLine(in, kChunkLine, 400);
        if (s != Step::kDone) return s;
        // Framing may add at most as many bytes as the body itself may have.
        if (wireBody_ > 2 * limits_.bodyBytes + limits_.headBytes)
          return Fail(413, "a request body is limited to " + std::to_string(limits_.bodyBytes) + " bytes");
        // 1*HEXDIG, then optional blanks and ";" extensions, which are ignored.
        std::string_view l(line_);
        uint64_t size = 0;
        size_t digits = 0;
        while (digits < l.size() && HexValue(l[digits]) >= 0) {
          size = size * 16 + static_cast<uint64_t>(HexValue(l[digits]));
          if (size > limits_.bodyBytes)
            return Fail(413, "a request body is limited to " + std::to_string(limits_.bodyBytes) + " bytes");
          ++digits;
        }
        std::string_view ext = Trim(l.substr(digits));
        if (digits == 0 || (!ext.empty() && ext.front() != ';'))
          return Fail(400, "malformed request: a chunk size");
        if (size > limits_.bodyBytes - bodyRead_)
          return Fail(413, "a request body is limited to " + std::to_string(limits_.bodyBytes) + " bytes");
        line_.clear();
        remaining_ = size;
        state_ = size == 0 ? State::kTrailer : State::kChunkData;
        break;
      }
      case State::kChunkData:
        TakeBody(in, std::min<uint64_t>(remaining_, in.size()));
        if (remaining_ > 0) return Step::kMore;
        state_ = State::kChunkEnd;
        break;
      case State::kChunkEnd: {
        Step s = ReadLine(in, 0, 400);
        if (s != Step::kDone) return s;
        state_ = State::kChunkSize;
        break;
      }
      case State::kTrailer: {
        // Trailer fields count against the head's limit and are dropped. The room is fixed at the
        // start of each line, so that the verdict does not depend on how the bytes arrive.
        if (line_.empty() && !prevCR_) lineRoom_ = limits_.headBytes > headCount_ ? limits_.headBytes - headCount_ : 0;
        size_t before = wireBody_;
        Step s = ReadLine(in, lineRoom_, 431);
        headCount_ += wireBody_ - before;
        if (s != Step::kDone) return s;
        if (line_.empty()) {
          state_ = State::kDone;
          return Step::kDone;
        }
        size_t colon = line_.find(':');
        if (colon == std::string::npos || !IsToken(std::string_view(line_).substr(0, colon)))
          return Fail(400, "malformed request: a trailer field");
        line_.clear();
        break;
      }
      default:
        return Feed(in);
    }
  }
}

std::string PercentDecode(std::string_view s, bool plusAsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else if (plusAsSpace && s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  for (;;) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    if (!part.empty()) {
      size_t eq = part.find('=');
      std::string key = PercentDecode(part.substr(0, eq), true);
      std::string value = eq == std::string_view::npos ? std::string() : PercentDecode(part.substr(eq + 1), true);
      if (!key.empty()) out.emplace_back(std::move(key), std::move(value));
    }
    if (amp == std::string_view::npos) return out;
    query.remove_prefix(amp + 1);
  }
}

std::string MediaType(std::string_view contentType) {
  return Lower(Trim(contentType.substr(0, contentType.find(';'))));
}

}  // namespace velmo::server::http
