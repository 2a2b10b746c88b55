/*
 * Turns a tag into a manifest digest or the manifest's bytes by asking its registry over HTTP with
 * libcurl. Resolve and ReadManifest build the address with tagURL and send a first request without
 * credentials; on a 401, authorize reads the challenge, obtains a Basic or Bearer value and the
 * request is repeated once with it. Those requests go through one Sender, so they share a
 * deadline, and each redirect is checked before it is followed. The curl callbacks fill a Hop,
 * whose Answer then travels back up to digestOf or the caller. Failures come back as error results
 * with a readable message.
 */
#include "oci/oci.h"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/text.h"
#include "crypto/sha256.h"
#include "oci/curl.h"
#include "json/json.h"

namespace velmo::oci {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kDigestHeader = "Docker-Content-Digest";
// Shared by digestOf, authorize and bearer, so a missing login reads the same whether the registry
// or its token server refused.
constexpr const char* kWantsCreds = "the registry wants credentials for this repository";
// Returned before a request goes out, by tagURL for the registry host and by bearer for the token
// host.
constexpr const char* kNotRead = "this registry host is not read by the log";

// --- Small helpers -----------------------------------------------------------------------------

void globalInit() {
  // The global setup must happen before other curl use and must not race; call_once makes
  // concurrent first callers wait until it has finished. Later calls cost next to nothing, so
  // splitURL and send both call this at their start.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Overwrites a text that held a secret and empties it.
void wipe(std::string& s) {
  // OPENSSL_cleanse is used because a plain memset just before the text is dropped may be
  // optimised away. It has to run before clear(), which sets the size to zero and would leave
  // nothing to overwrite.
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

// Wipes the texts it watches when the scope ends, on every path.
class Wiper {
 public:
  // Stores pointers, not copies, so declare a Wiper after the strings it watches: locals are
  // destroyed in reverse order, and the strings must still exist when the destructor runs. A
  // return value built from a watched string is finished before the wipe.
  Wiper(std::initializer_list<std::string*> watched) : watched_(watched) {}
  ~Wiper() {
    for (auto* s : watched_) wipe(*s);
  }
  Wiper(const Wiper&) = delete;
  Wiper& operator=(const Wiper&) = delete;

 private:
  std::vector<std::string*> watched_;
};

using detail::EasyFree;
using detail::ListFree;
using detail::URLFree;
using detail::urlPart;

// What the checks need of an absolute URL.
struct URLInfo {
  std::string scheme;    // lower case
  std::string host;      // host, and ":" and the port when the URL names one
  std::string origin;    // scheme "://" lower-case host ":" effective port
};

std::optional<URLInfo> splitURL(const std::string& url) {
  globalInit();
  std::unique_ptr<CURLU, URLFree> u(curl_url());
  // Unknown schemes are let through here, so that callers can judge the scheme themselves and
  // refuse it with their own message.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  URLInfo info;
  info.scheme = Lower(urlPart(u.get(), CURLUPART_SCHEME));
  std::string hostname = urlPart(u.get(), CURLUPART_HOST);
  if (hostname.empty()) return std::nullopt;
  std::string port = urlPart(u.get(), CURLUPART_PORT);
  // The port is kept only when it was written, because this text is what gets looked up in
  // PlainHTTP.
  info.host = port.empty() ? hostname : hostname + ":" + port;
  // With the default port filled in and the host in lower case, two spellings of the same server
  // compare equal; send relies on this to decide who receives the Authorization value.
  info.origin = info.scheme + "://" + Lower(hostname) + ":" +
                urlPart(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  return info;
}

bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Escapes a text for one path segment: letters, digits, "-_.~" and "$&+=:@" stay.
std::string pathEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    // A plain char may be negative, and shifting it would give an index outside kHex.
    auto c = static_cast<unsigned char>(ch);
    if (alnum(ch) || std::string_view("-_.~$&+=:@").find(ch) != std::string_view::npos) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Returns -1 for a character that is not a hex digit, which queryUnescape takes as a malformed
// escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reverses QueryEscape; false on a malformed "%" escape.
bool queryUnescape(std::string_view s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      // Both digits must lie inside the text: "%4" has size 2, so 0 + 2 >= 2 fails it, while "%41"
      // passes and gives "A".
      if (i + 2 >= s.size()) return false;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return true;
}

using Query = std::map<std::string, std::vector<std::string>>;

// Reads a raw query text into its keys and values. Pairs that hold ";" or a malformed escape
// are left out.
Query parseQuery(std::string_view raw) {
  // A repeated key collects its values in order, "a=1&a=2" giving a: {"1", "2"}. A pair without
  // "=" is kept with an empty value, and empty pairs, as in "a=1&&b=2", are skipped.
  Query q;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::string key, value;
    if (!queryUnescape(pair.substr(0, eq), key)) continue;
    if (eq != std::string_view::npos && !queryUnescape(pair.substr(eq + 1), value)) continue;
    q[key].push_back(value);
  }
  return q;
}

// The query text with its keys in sorted order.
std::string encodeQuery(const Query& q) {
  std::string out;
  for (const auto& [key, values] : q) {
    for (const auto& v : values) {
      if (!out.empty()) out.push_back('&');
      out += QueryEscape(key) + "=" + QueryEscape(v);
    }
  }
  return out;
}

// Fills in the phrase when a status line carries none, as with HTTP/2. An unlisted code gives an
// empty text, and the status is then shown as the bare number.
const char* reasonPhrase(long code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

// Other 3xx answers, such as 300 and 304, are not followed; send hands them back as final answers.
bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A header value must not be able to end the header or start another one.
bool validHeaderValue(std::string_view v) {
  for (char ch : v) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

// --- One HTTP exchange ------------------------------------------------------------------------

struct Answer {
  long status = 0;
  std::string statusText;  // "404 Not Found"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // read only from a 200 answer, and only up to the request's limit

  // The first value of a header, or empty.
  std::string header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (EqualFold(k, name)) return v;
    return {};
  }
};

struct Request {
  const char* method = "HEAD";  // "HEAD" or "GET"
  std::string url;
  std::string authorization;    // the Authorization value; empty: none
  bool manifestAccept = true;   // send the manifest Accept header; false: no Accept at all
  // With 0, the body of even a 200 answer is left unread.
  size_t bodyLimit = 0;         // bytes of a 200 answer's body to read
};

// The state of one hop while curl runs it.
struct Hop {
  Answer ans;
  size_t limit = 0;
  size_t headerBytes = 0;
  bool headersDone = false;  // the header block of a final answer has ended
  bool stopped = false;      // reading ended on purpose
  bool tooLarge = false;     // the header block passed its limit
};

// Called by curl once per header line, the status line and the closing empty line included.
// Returning len continues the transfer; returning 0 makes curl abort it.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const size_t len = size * n;
  // This count is not reset when a new status line arrives, so informational answers and the final
  // one share a single limit within a hop.
  hop->headerBytes += len;
  if (hop->headerBytes > kMaxHeaderBytes) {
    hop->tooLarge = true;
    return 0;
  }
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new answer begins (informational answers come before the final one).
    hop->ans = Answer{};
    hop->headersDone = false;
    size_t sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    // At most three digits are read. "HTTP/1.1 404 Not Found" gives code 404 and reason "Not
    // Found"; "HTTP/2 404" has no reason, so reasonPhrase supplies it and both end as "404 Not
    // Found".
    size_t digits = 0;
    long code = 0;
    while (digits < rest.size() && digits < 3 && rest[digits] >= '0' && rest[digits] <= '9')
      code = code * 10 + (rest[digits++] - '0');
    hop->ans.status = code;
    std::string reason(TrimSpace(rest.substr(digits)));
    // The reason phrase ends up in messages shown on a terminal: no control characters.
    for (char& c : reason)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    if (reason.empty()) reason = reasonPhrase(code);
    hop->ans.statusText = reason.empty() ? std::to_string(code) : std::to_string(code) + " " + reason;
    return len;
  }
  if (line.empty()) {
    // The empty line after a 1xx answer does not count, since the real answer is still to come.
    if (hop->ans.status >= 200) hop->headersDone = true;
    return len;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // A folded continuation of the previous header.
    if (!hop->ans.headers.empty()) {
      auto& v = hop->ans.headers.back().second;
      v += " ";
      v += TrimSpace(line);
    }
    return len;
  }
  size_t colon = line.find(':');
  // A line without a colon is no header; it is skipped and the transfer goes on.
  if (colon == std::string_view::npos) return len;
  hop->ans.headers.emplace_back(std::string(line.substr(0, colon)),
                                std::string(TrimSpace(line.substr(colon + 1))));
  return len;
}

// Returning 0 makes curl end with a write error; stopped tells hop() that this was intended.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const size_t len = size * n;
  if (hop->ans.status != 200 || hop->limit == 0) {
    hop->stopped = true;  // the body is not wanted: close it unread
    return 0;
  }
  // The body never grows past the limit, so this cannot wrap. With a limit of 10, 8 bytes held and
  // 5 arriving, room is 2: two bytes are added and reading stops. A chunk that fits exactly is
  // accepted, and the next one finds room 0.
  const size_t room = hop->limit - hop->ans.body.size();
  if (len > room) {
    hop->ans.body.append(data, room);
    hop->stopped = true;  // the limit is reached: read no further
    return 0;
  }
  hop->ans.body.append(data, len);
  return len;
}

// Turns "HEAD" into "Head" for messages. The method must not be empty, as substr(1) would throw.
std::string opName(const char* method) {
  std::string op = method;
  return op.substr(0, 1) + Lower(op.substr(1));
}

// An error of the HTTP exchange, in the form `Head "https://host/path": reason`.
Unexpected transportError(const char* method, const std::string& url, const std::string& reason) {
  return Err(opName(method) + " " + Quote(url) + ": " + reason);
}

// Without an Allow callback every host passes. Otherwise Allow sees the name in lower case and
// without its port: "reg.example:5000" is asked as "reg.example", "[::1]:5000" as "[::1]". In a
// bare "[::1]" the last colon has a "]" after it, so nothing is cut.
bool allowedHost(const Client& c, std::string_view host) {
  if (!c.Allow) return true;
  size_t i = host.rfind(':');
  if (i != std::string_view::npos && i > 0 && host.find(']', i) == std::string_view::npos)
    host = host.substr(0, i);
  return c.Allow(Lower(host));
}

// The host must match its PlainHTTP entry exactly, port included if the entry has one.
std::string schemeOf(const Client& c, const std::string& host) {
  return c.PlainHTTP.count(host) ? "http" : "https";
}

// Sends requests for one resolution: each follows its redirects by hand under the guard, within
// the per-request limit and the resolution's deadline.
class Sender {
 public:
  Sender(const Client& c, Deadline deadline)
      : c_(c), settings_(c.HTTP ? *c.HTTP : HTTPClient{}), deadline_(deadline) {}

  // Returns the first answer that is not a followable redirect, whatever its status; an error
  // means that the exchange itself failed or a redirect was refused. Judging the status is left to
  // the callers.
  Result<Answer> send(const Request& req) {
    globalInit();
    if (!validHeaderValue(c_.UserAgent))
      return transportError(req.method, req.url, "invalid header field value for \"User-Agent\"");
    if (!validHeaderValue(req.authorization))
      return transportError(req.method, req.url, "invalid header field value for \"Authorization\"");
    const auto start = Clock::now();
    // The time limit is fixed once for the whole redirect chain, so extra hops do not extend it.
    // The earlier of the two limits wins: with 5 s left to the deadline and a Timeout of 30 s, all
    // hops share 5 s and running out is reported as "context deadline exceeded".
    const auto own = start + settings_.Timeout;
    const bool deadlineFirst = deadline_ <= own;
    const auto until = deadlineFirst ? deadline_ : own;
    auto first = splitURL(req.url);
    const std::string origin = first ? first->origin : std::string();

    std::string url = req.url;
    for (int made = 0;;) {
      // The Authorization value goes only to the host it was made for.
      auto here = splitURL(url);
      // Decided anew for each hop against the first URL. A change of scheme, host or port
      // withholds the value, and a hop back to the first origin sends it again.
      const bool withAuth = !req.authorization.empty() && here && here->origin == origin;
      std::string redirect;
      VASSIGN(Answer ans, hop(req, url, withAuth, until, deadlineFirst, redirect));
      made++;
      if (!isRedirect(ans.status)) return ans;
      std::string location = ans.header("Location");
      // A redirect status without a Location leads nowhere, so the answer is returned as it is and
      // the caller reports its status.
      if (location.empty()) return ans;
      if (redirect.empty())
        return transportError(req.method, url, "failed to parse Location header " + Quote(location));
      // Runs before the next hop, so a refused target receives no request.
      VTRY(guard(req.method, redirect, made));
      url = redirect;
    }
  }

 private:
  // The redirect guard: at most kMaxRequests requests in one chain, hosts that Allow accepts,
  // https unless the target host is one of PlainHTTP.
  Status guard(const char* method, const std::string& target, int made) {
    auto info = splitURL(target);
    std::string host = info ? info->host : std::string();
    // made counts the requests already sent in this chain, so the guard refuses as soon as
    // following would exceed kMaxRequests.
    if (!info || made >= kMaxRequests || !allowedHost(c_, host) ||
        !(info->scheme == "https" || c_.PlainHTTP.count(host)))
      return transportError(method, target, "redirect to " + host + " refused");
    return {};
  }

  // Makes one request on a fresh curl handle. On success redirect holds the absolute address curl
  // worked out from the Location header, or stays empty if there is none.
  Result<Answer> hop(const Request& req, const std::string& url, bool withAuth,
                     Clock::time_point until, bool deadlineFirst, std::string& redirect) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    // Must come before the timeout is set, since curl takes a timeout of 0 as no limit at all.
    // Less than a millisecond rounds down to 0 and counts as expired.
    if (left.count() <= 0)
      return transportError(req.method, url, deadlineFirst ? "context deadline exceeded" : "request timed out");

    std::unique_ptr<CURL, EasyFree> h(curl_easy_init());
    if (!h) return transportError(req.method, url, "cannot start the HTTP client");
    std::unique_ptr<curl_slist, ListFree> headers;
    auto add = [&](const std::string& line) {
      curl_slist* l = curl_slist_append(headers.get(), line.c_str());
      if (l) {
        (void)headers.release();
        headers.reset(l);
      }
      return l != nullptr;
    };
    std::string authLine;
    Wiper wipeAuth{&authLine};
    // "Accept:" with nothing after the colon tells curl to leave out the Accept header it would
    // add by itself.
    bool ok = add(req.manifestAccept ? "Accept: " + AcceptHeader() : std::string("Accept:"));
    if (!c_.UserAgent.empty()) ok = ok && add("User-Agent: " + c_.UserAgent);
    if (withAuth) {
      authLine = "Authorization: " + req.authorization;
      ok = ok && add(authLine);
    }
    if (!ok) return transportError(req.method, url, "out of memory");

    Hop state;
    state.limit = req.bodyLimit;
    char errbuf[CURL_ERROR_SIZE] = {0};
    CURL* e = h.get();
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // curl must not follow redirects itself, or the targets would bypass guard and the per-hop
    // choice about Authorization.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps curl from using signals for its timeouts, which is unsuitable in a program with
    // several threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &state);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &state);
    if (!settings_.CAFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, settings_.CAFile.c_str());
    if (std::string_view(req.method) == "HEAD")
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    else
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);

    CURLcode rc = curl_easy_perform(e);
    if (state.tooLarge) return transportError(req.method, url, "response headers too large");
    // A write error counts as success only when onBody asked for it.
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && state.stopped)) {
      // A failure after a complete header block only matters when the body was wanted.
      const bool bodyWanted = state.limit > 0 && state.ans.status == 200;
      // Once the headers are complete, a HEAD or an unwanted body has already delivered what is
      // needed, so a connection that breaks afterwards is ignored. A wanted 200 body must arrive
      // whole or up to its limit, as a partial one would give a wrong hash.
      if (!state.headersDone || bodyWanted) {
        std::string reason;
        if (rc == CURLE_OPERATION_TIMEDOUT && deadlineFirst)
          reason = "context deadline exceeded";
        else
          reason = errbuf[0] ? errbuf : curl_easy_strerror(rc);
        return transportError(req.method, url, reason);
      }
    }
    long code = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
    if (code != 0) state.ans.status = code;
    if (state.ans.statusText.empty()) state.ans.statusText = std::to_string(state.ans.status);
    char* target = nullptr;
    if (curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &target) == CURLE_OK && target) redirect = target;
    return std::move(state.ans);
  }

  // Held by reference, so the Client must outlive the Sender; the HTTP settings are copied, with
  // defaults when the Client has none.
  const Client& c_;
  HTTPClient settings_;
  Deadline deadline_;
};

// --- The resolution steps ---------------------------------------------------------------------

Result<std::string> digestOf(const Answer& a) {
  switch (a.status) {
    case 200: {
      std::string d = a.header(kDigestHeader);
      if (ref::ValidDigest(d)) return d;
      return Err("the registry answered digest " + Quote(d) + ", not sha256");
    }
    case 401:
    case 403:
      return Err(kWantsCreds);
    case 404:
      return Err("tag not found in the registry");
    default:
      return Err("the registry answered " + a.statusText);
  }
}

// The way out when a 200 to HEAD names no digest: the manifest is fetched and its bytes are hashed
// here, since the digest of a manifest is the SHA-256 of its exact bytes.
Result<std::string> getDigest(Sender& s, const std::string& url, const std::string& authorization) {
  Request req{"GET", url, authorization, true, kMaxManifest};
  VASSIGN(Answer a, s.send(req));
  if (a.status != 200) return digestOf(a);
  auto h = crypto::Sha256(a.body);
  return "sha256:" + HexEncode(h);
}

std::string basicValue(const std::string& user, const std::string& secret) {
  std::string pair = user + ":" + secret;
  Wiper w{&pair};
  return "Basic " + Base64Encode(AsBytes(pair));
}

// Trades the challenge for a token at the realm the registry named. Scheme and host of that realm
// are checked before the credentials are used, because the registry chooses the address. Without
// credentials the request is still made, as registries commonly hand out anonymous tokens for
// public repositories.
Result<std::string> bearer(const Client& c, Sender& s, const Challenge& ch, const ref::Ref& r,
                           bool found, const std::string& user, const std::string& secret, std::string_view actions) {
  auto param = [&](const char* name) {
    auto it = ch.Params.find(name);
    return it == ch.Params.end() ? std::string() : it->second;
  };
  std::string realm = param("realm");
  std::unique_ptr<CURLU, URLFree> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, realm.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return Err("the registry sent no token realm");
  auto info = splitURL(realm);
  if (!info || info->host.empty()) return Err("the registry sent no token realm");
  if (info->scheme != "https" && !c.PlainHTTP.count(info->host)) return Err("token realm is not https");
  if (!allowedHost(c, info->host)) return Err(kNotRead);

  // Parameters already in the realm are kept, but service and scope replace any of the same name.
  // A realm ending in "?x=1" therefore yields the keys scope, service and x, in that order.
  Query q = parseQuery(urlPart(u.get(), CURLUPART_QUERY));
  if (std::string service = param("service"); !service.empty()) q["service"] = {service};
  q["scope"] = {"repository:" + r.Repository + ":" + std::string(actions)};
  // The URL without query and fragment, then the query as encoded here (the URL functions of
  // the HTTP library would rewrite its escapes).
  if (curl_url_set(u.get(), CURLUPART_QUERY, nullptr, 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0) != CURLUE_OK)
    return Err("the registry sent no token realm");
  std::string url = urlPart(u.get(), CURLUPART_URL);
  if (url.empty()) return Err("the registry sent no token realm");
  url += "?" + encodeQuery(q);

  Request req{"GET", url, found ? basicValue(user, secret) : std::string(), false, kMaxToken};
  Wiper w{&req.authorization};
  VASSIGN(Answer a, s.send(req));
  Wiper wipeBody{&a.body};
  if (a.status == 401 || a.status == 403) return Err(kWantsCreds);
  if (a.status != 200) return Err("token server answered " + a.statusText);

  size_t end = 0;
  auto v = json::ParseFirst(a.body, end);
  if (!v) return Err("token: " + v.error().msg);
  std::string token, access;
  Wiper wipeTokens{&token, &access};
  {
    // The parsed answer holds the token too.
    struct WipeMembers {
      json::Value& v;
      ~WipeMembers() {
        // Covers the text of the direct members, which is where the two token fields are read
        // from. The block ends before the token is used, and the early error returns inside it
        // trigger the wipe too.
        for (auto& m : v.members) wipe(m.second.text);
      }
    } wipeMembers{*v};
    if (auto st = json::CheckObject(*v); !st) return Err("token: " + st.error().msg);
    if (auto st = json::Get(*v, "token", token); !st) return Err("token: " + st.error().msg);
    if (auto st = json::Get(*v, "access_token", access); !st) return Err("token: " + st.error().msg);
  }
  // "token" wins when both fields are filled; "access_token" is the OAuth 2.0 name for the same
  // thing.
  const std::string& t = token.empty() ? access : token;
  if (t.empty()) return Err("the token server sent no token");
  return "Bearer " + t;
}

// Picks the scheme from the challenge and returns a complete Authorization value. Basic cannot
// work without credentials and fails at once, while bearer may go on without them. A 401 without a
// challenge has an empty scheme and ends in the last error.
Result<std::string> authorize(const Client& c, Sender& s, std::string_view header, const ref::Ref& r,
                              std::string_view actions = "pull") {
  Challenge ch = parseChallenge(header);
  std::string user, secret;
  Wiper w{&user, &secret};
  bool found = c.Creds ? c.Creds(r.Registry, user, secret) : false;
  if (EqualFold(ch.Scheme, "basic")) {
    if (!found) return Err(kWantsCreds);
    return basicValue(user, secret);
  }
  if (EqualFold(ch.Scheme, "bearer")) return bearer(c, s, ch, r, found, user, secret, actions);
  return Err("the registry asked for " + Quote(ch.Scheme) + " authentication");
}

}  // namespace

const std::string& AcceptHeader() {
  static const std::string accept =
      "application/vnd.oci.image.index.v1+json, "
      "application/vnd.oci.image.manifest.v1+json, "
      "application/vnd.docker.distribution.manifest.list.v2+json, "
      "application/vnd.docker.distribution.manifest.v2+json";
  return accept;
}

// Only the Hub's name differs from the host that serves its API; other registries are contacted
// under their own name.
std::string Endpoint(std::string_view registry) {
  if (registry == ref::kHubName) return std::string(ref::kHubAPIHost);
  return std::string(registry);
}

Challenge parseChallenge(std::string_view header) {
  Challenge ch;
  std::string_view h = TrimSpace(header);
  size_t sp = h.find(' ');
  ch.Scheme = std::string(h.substr(0, sp));
  if (sp == std::string_view::npos) return ch;
  std::string_view rest = h.substr(sp + 1);
  while (!rest.empty()) {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == ',')) rest.remove_prefix(1);
    size_t eq = rest.find('=');
    if (eq == std::string_view::npos) break;
    std::string name = Lower(TrimSpace(rest.substr(0, eq)));
    rest.remove_prefix(eq + 1);
    if (!rest.empty() && rest.front() == '"') {
      // A quoted value runs to its closing quote, so commas inside it, as in
      // scope="repository:a:pull,push", do not split it. With no closing quote the rest of the
      // header becomes the value.
      size_t close = rest.find('"', 1);
      if (close == std::string_view::npos) {
        ch.Params[name] = std::string(rest.substr(1));
        break;
      }
      ch.Params[name] = std::string(rest.substr(1, close - 1));
      rest.remove_prefix(close + 1);
    } else {
      size_t comma = rest.find(',');
      ch.Params[name] = std::string(TrimSpace(rest.substr(0, comma)));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  return ch;
}

// Lets a caller answer a challenge it received itself, for the actions it names. The Sender made
// here carries that caller's deadline to the token request.
Result<std::string> Authorization(const Client& c, Deadline deadline, std::string_view wwwAuthenticate,
                                  const ref::Ref& r, std::string_view actions) {
  Sender s(c, deadline);
  return authorize(c, s, wwwAuthenticate, r, actions);
}

namespace {

// The manifest address of a reference's tag, at a host the client may read.
Result<std::string> tagURL(const Client& c, const ref::Ref& r) {
  if (r.Tag.empty()) return Err("no tag to resolve");
  const std::string host = Endpoint(r.Registry);
  if (!allowedHost(c, host)) return Err(kNotRead);
  return schemeOf(c, host) + "://" + host + "/v2/" + r.Repository + "/manifests/" + pathEscape(r.Tag);
}

}  // namespace

// Uses HEAD because the digest normally comes in a header and no body is needed. A second 401 is
// not retried: digestOf turns it into the message about credentials.
Result<std::string> Client::Resolve(Deadline deadline, const ref::Ref& r) const {
  VASSIGN(std::string url, tagURL(*this, r));

  Sender s(*this, deadline);
  VASSIGN(Answer first, s.send(Request{"HEAD", url, "", true, 0}));
  if (first.status == 401) {
    std::string auth;
    Wiper w{&auth};
    {
      auto a = authorize(*this, s, first.header("WWW-Authenticate"), r);
      if (!a) return Fail(std::move(a).error());
      auth = std::move(*a);
    }
    VASSIGN(Answer second, s.send(Request{"HEAD", url, auth, true, 0}));
    // Only a missing header leads to the GET, with the value just obtained. A header that is
    // present but not a valid digest is reported as an error instead.
    if (second.status == 200 && second.header(kDigestHeader).empty()) return getDigest(s, url, auth);
    return digestOf(second);
  }
  if (first.status == 200 && first.header(kDigestHeader).empty()) return getDigest(s, url, "");
  return digestOf(first);
}

// Returns bytes and digest from the same answer, so a tag that moves between two requests cannot
// pair one manifest with the digest of another.
Result<Client::Manifest> Client::ReadManifest(Deadline deadline, const ref::Ref& r) const {
  VASSIGN(std::string url, tagURL(*this, r));
  // One byte over the limit is read, to tell a manifest at the limit from a longer one.
  Sender s(*this, deadline);
  VASSIGN(Answer a, s.send(Request{"GET", url, "", true, kMaxManifest + 1}));
  if (a.status == 401) {
    std::string auth;
    Wiper w{&auth};
    {
      auto got = authorize(*this, s, a.header("WWW-Authenticate"), r);
      if (!got) return Fail(std::move(got).error());
      auth = std::move(*got);
    }
    VASSIGN(a, s.send(Request{"GET", url, auth, true, kMaxManifest + 1}));
  }
  if (a.status != 200) {
    VTRY(digestOf(a));  // the failure for the status
    return Err("the registry answered " + a.statusText);
  }
  // A body of exactly kMaxManifest bytes passes; one more byte means the manifest is longer and
  // was cut short, so its hash would be meaningless.
  if (a.body.size() > kMaxManifest) return Err("the manifest is larger than 4 MiB");
  Manifest m;
  m.digest = "sha256:" + HexEncode(crypto::Sha256(a.body));
  // The digest is the one of the bytes read; a registry that names another one is not believed.
  const std::string named = a.header(kDigestHeader);
  if (!named.empty() && named != m.digest)
    return Err("the registry names the manifest " + named + ", but its bytes hash to " + m.digest);
  // Moved last, because the hash above needs the body still in place.
  m.bytes = std::move(a.body);
  return m;
}

}  // namespace velmo::oci
