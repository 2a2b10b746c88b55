/*
 * Sends blobs, a manifest or a manifest deletion to one registry repository over libcurl. Push and
 * Delete check their arguments, build a Writer and call allowed() before the first request,
 * because send() does not check the host itself. Requests then go through send(), which handles a
 * login and leaves the exchange to once(), where onHeader and onBody fill a Reply. The
 * Authorization value and the deadline live in the Writer, so one login and one time budget serve
 * the whole push. HTTP statuses come back as replies for the caller to judge; failed exchanges
 * come back as errors.
 */
#include "oci/push.h"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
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

// The reader's message when a registry wants a login it was not given.
constexpr std::string_view kWantsCreds = "the registry wants credentials for this repository";

// curl_global_init has to finish before other libcurl work starts; call_once also makes concurrent
// first callers wait for it.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// OPENSSL_cleanse is used because a compiler may drop a plain overwrite of memory that is not read
// again. It must run before clear(), which sets the size to 0.
void wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

using detail::EasyFree;
using detail::ListFree;
using detail::URLFree;
using detail::urlPart;

// scheme "://" lower-case host ":" effective port, or empty for a URL that does not parse.
std::string originOf(CURLU* u) {
  const std::string host = urlPart(u, CURLUPART_HOST);
  if (host.empty()) return {};
  return Lower(urlPart(u, CURLUPART_SCHEME)) + "://" + Lower(host) + ":" + urlPart(u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
}

// Replaces control characters so that a text from the network can be shown on a terminal.
std::string printable(std::string_view s, size_t max) {
  // Cuts first and then replaces byte for byte, so the result never exceeds max bytes. Bytes from
  // 0x80 up pass unchanged.
  std::string out(s.substr(0, max));
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return out;
}

// What one exchange gathers: the callbacks fill the text, headers and body while curl runs, and
// once() sets status afterwards.
struct Reply {
  long status = 0;
  std::string statusText;  // "405 Method Not Allowed"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // at most kMaxErrorBody bytes
  // Counts over all answers of the exchange; a new status line clears the headers but not this
  // sum.
  size_t headerBytes = 0;
  bool tooLarge = false;

  // Names compare without regard to case and the first match wins. An absent header and an empty
  // one both give an empty string.
  std::string header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (EqualFold(k, name)) return v;
    return {};
  }
};

// curl calls this for each header line, status and blank lines included. Returning anything but
// len aborts the transfer.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<Reply*>(user);
  const size_t len = size * n;
  r->headerBytes += len;
  if (r->headerBytes > kMaxHeaderBytes) {
    // The flag lets once() name the real cause, as curl itself only reports a failed write.
    r->tooLarge = true;
    return 0;
  }
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new answer (an informational one may come first): forget the previous one's headers.
    r->headers.clear();
    // "HTTP/1.1 405 Method Not Allowed" leaves "405 Method Not Allowed"; a line without a space
    // leaves an empty text, which once() replaces by the number.
    const size_t sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : TrimSpace(line.substr(sp + 1));
    r->statusText = printable(rest, 100);
    return len;
  }
  const size_t colon = line.find(':');
  // Skips the blank line that ends the headers, lines without a colon and folded continuation
  // lines.
  if (colon == std::string_view::npos || line.empty() || line.front() == ' ' || line.front() == '\t') return len;
  r->headers.emplace_back(std::string(line.substr(0, colon)), std::string(TrimSpace(line.substr(colon + 1))));
  return len;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<Reply*>(user);
  const size_t len = size * n;
  // With 60000 bytes kept and 10000 arriving, room is 5536 and the other 4464 are dropped. The
  // inner min keeps the unsigned subtraction from wrapping.
  const size_t room = kMaxErrorBody - std::min(kMaxErrorBody, r->body.size());
  r->body.append(data, std::min(len, room));
  return len;  // the rest is read and dropped, so the connection ends cleanly
}

// body is only a view: its bytes must stay alive until send() returns, which may transmit them
// twice.
struct Request {
  const char* method = "HEAD";
  std::string url;
  std::string contentType;  // sent when not empty
  std::string_view body;    // sent with PUT and POST
};

// Turns "DELETE" into "Delete" for error messages. The method must not be empty, as substr(1)
// would throw.
std::string opName(const char* method) {
  std::string op = method;
  return op.substr(0, 1) + Lower(op.substr(1));
}

// One repository's writer: the base URL, the deadline and the Authorization value once the
// registry asked for one.
class Writer {
 public:
  // The client and the reference are held by reference, so both must outlive the Writer; the HTTP
  // settings are copied.
  Writer(const Client& c, Deadline deadline, const ref::Ref& r)
      : c_(c), settings_(c.HTTP ? *c.HTTP : HTTPClient{}), deadline_(deadline), r_(r) {
    host_ = Endpoint(r.Registry);
    base_ = (c.PlainHTTP.count(host_) ? "http://" : "https://") + host_ + "/v2/" + r.Repository;
  }
  ~Writer() { wipe(auth_); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  const std::string& base() const { return base_; }

  // Strips a port before asking the filter. In "[::1]:5000" no bracket follows the last colon, so
  // "[::1]" remains; in "[::1]" one does, so the colon belongs to the address and nothing is cut.
  Status allowed() const {
    if (!c_.Allow) return {};
    std::string_view h = host_;
    if (size_t i = h.rfind(':'); i != std::string_view::npos && h.find(']', i) == std::string_view::npos)
      h = h.substr(0, i);
    if (!c_.Allow(Lower(h))) return Err("this registry host is not read by the log");
    return {};
  }

  // Sends the request; on a first 401, authenticates for pull and push and sends it once more.
  // A 401 or 403 after that is a refusal, or the missing login when there are no credentials.
  Result<Reply> send(const Request& req) {
    VASSIGN(Reply rep, once(req));
    // Because auth_ must still be empty, a Writer logs in at most once. A later 401 is not
    // retried.
    if (rep.status == 401 && auth_.empty()) {
      // Without credentials an anonymous token may still allow the push (an open registry
      // behind a token server); a registry that wants a login gets none.
      auto a = Authorization(c_, deadline_, rep.header("WWW-Authenticate"), r_, "pull,push");
      if (!a) {
        // Compares the message text, so kWantsCreds must stay identical to what Authorization
        // returns. Other failures, such as a token server error, pass through unchanged.
        if (!haveCreds() && a.error().msg == kWantsCreds) return noCreds();
        return Fail(std::move(a).error());
      }
      auth_ = std::move(*a);
      VASSIGN(rep, once(req));
    }
    if ((rep.status == 401 || rep.status == 403) && !haveCreds()) return noCreds();
    return rep;
  }

  Unexpected refused(const Reply& rep) const {
    const std::string text = registryErrorText(rep.body);
    return Err("the registry refused the push to " + r_.Repo() + ": " + rep.statusText + (text.empty() ? "" : ": " + text));
  }

  // An address the registry handed out (absolute or relative to the registry), kept only when it
  // is on the registry's own origin.
  Result<std::string> onRegistry(const std::string& location) const {
    globalInit();
    std::unique_ptr<CURLU, URLFree> u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, base_.c_str(), 0) != CURLUE_OK)
      return Err("the registry sent an upload address on another host (" + printable(location, 200) + ")");
    const std::string want = originOf(u.get());
    if (location.empty() || curl_url_set(u.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK ||
        originOf(u.get()) != want)
      return Err("the registry sent an upload address on another host (" + printable(location, 200) + ")");
    return urlPart(u.get(), CURLUPART_URL);
  }

 private:
  // Asks the credential callback at most once per Writer and keeps only whether it found
  // something; the values themselves are wiped at once.
  bool haveCreds() {
    if (!credsKnown_) {
      std::string user, secret;
      credsFound_ = c_.Creds && c_.Creds(r_.Registry, user, secret);
      wipe(user);
      wipe(secret);
      credsKnown_ = true;
    }
    return credsFound_;
  }
  Unexpected noCreds() const {
    return Err("no registry credentials for " + r_.Registry + " (docker login " + r_.Registry + ")");
  }

  Unexpected transport(const Request& req, const std::string& reason) const {
    return Err(opName(req.method) + " " + Quote(req.url) + ": " + reason);
  }

  // Performs a single exchange on a fresh handle, without login or retry. Any HTTP status is a
  // success here; only a failed exchange gives an error.
  Result<Reply> once(const Request& req) {
    globalInit();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
    // A remainder under one millisecond truncates to 0, which curl would take as no limit at all,
    // so it counts as expired.
    if (left.count() <= 0) return transport(req, "context deadline exceeded");
    // Remembers which limit is the tighter one for the timeout message. With 5 s left and a 15 s
    // Timeout, curl gets 5000 ms and a timeout is reported as the deadline.
    const bool deadlineFirst = left <= settings_.Timeout;
    const long limitMs = static_cast<long>(std::min(left, settings_.Timeout).count());

    std::unique_ptr<CURL, EasyFree> h(curl_easy_init());
    if (!h) return transport(req, "cannot start the HTTP client");
    std::unique_ptr<curl_slist, ListFree> headers;
    // curl_slist_append returns null on failure and leaves the old list intact, so ownership moves
    // only on success. Releasing before the reset matters: the returned head is usually the same
    // pointer, and reset would free it.
    auto add = [&](const std::string& line) {
      curl_slist* l = curl_slist_append(headers.get(), line.c_str());
      if (l) {
        (void)headers.release();
        headers.reset(l);
      }
      return l != nullptr;
    };
    std::string authLine;
    // Wipes the composed header line on every return below, early errors included.
    struct WipeLine {
      std::string& s;
      ~WipeLine() { wipe(s); }
    } wipeLine{authLine};
    // A header name without a value removes curl's own "Expect: 100-continue", which could delay
    // an upload while curl waits for the interim answer.
    bool ok = add("Expect:");
    if (!c_.UserAgent.empty()) ok = ok && add("User-Agent: " + printable(c_.UserAgent, 200));
    if (!req.contentType.empty()) ok = ok && add("Content-Type: " + req.contentType);
    if (!auth_.empty()) {
      // A line break inside the value would end the header early. The request fails here, since a
      // value with replaced characters would no longer be the credential.
      for (char ch : auth_)
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F)
          return transport(req, "invalid header field value for \"Authorization\"");
      authLine = "Authorization: " + auth_;
      ok = ok && add(authLine);
    }
    if (!ok) return transport(req, "out of memory");

    Reply rep;
    char errbuf[CURL_ERROR_SIZE] = {0};
    CURL* e = h.get();
    curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect comes back as an ordinary 3xx reply, which the callers treat like any other
    // unexpected status.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    // curl does not copy this list, nor the error buffer or the reply it is pointed at, so they
    // must live until the transfer ends.
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, limitMs);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &rep);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &rep);
    if (!settings_.CAFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, settings_.CAFile.c_str());
    const std::string_view method = req.method;
    if (method == "HEAD") {
      // Without this curl would wait for a body that a HEAD answer does not carry.
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (method == "PUT" || method == "POST") {
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
      // The size is explicit because the body may contain zero bytes and need not be terminated.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      // Setting post fields selects POST; this replaces the method word, so a PUT sends its body
      // the same way.
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method);
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method);
    }
    const CURLcode rc = curl_easy_perform(e);
    // Checked before rc, because the aborted transfer also sets a curl error with a less useful
    // text.
    if (rep.tooLarge) return transport(req, "response headers too large");
    if (rc != CURLE_OK) {
      if (rc == CURLE_OPERATION_TIMEDOUT) return transport(req, deadlineFirst ? "context deadline exceeded" : "request timed out");
      return transport(req, errbuf[0] ? errbuf : curl_easy_strerror(rc));
    }
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &rep.status);
    // Falls back to the bare number when the status line held no text or one that does not begin
    // with the final code.
    if (rep.statusText.empty() || !rep.statusText.starts_with(std::to_string(rep.status)))
      rep.statusText = std::to_string(rep.status);
    return rep;
  }

  const Client& c_;
  HTTPClient settings_;
  Deadline deadline_;
  const ref::Ref& r_;
  std::string host_, base_;
  // Empty until a login succeeds; from then on it goes with each request.
  std::string auth_;
  bool credsKnown_ = false, credsFound_ = false;
};

// Ensures the registry holds the blob: HEAD, then POST for an upload address, then one PUT that
// must answer 201.
Status pushBlob(Writer& w, const Blob& b) {
  // Any answer but 200 means "send it": the upload reports what is really wrong.
  VASSIGN(Reply head, w.send(Request{"HEAD", w.base() + "/blobs/" + b.digest, "", {}}));
  if (head.status == 200) return {};
  VASSIGN(Reply start, w.send(Request{"POST", w.base() + "/blobs/uploads/", "", {}}));
  if (start.status != 202) return w.refused(start);
  VASSIGN(std::string url, w.onRegistry(start.header("Location")));
  // The address may already carry a query: "/up/7?s=1" continues with "&digest=", "/up/7" with
  // "?digest=".
  url += (url.find('?') == std::string::npos ? "?" : "&");
  url += "digest=" + QueryEscape(b.digest);
  VASSIGN(Reply put, w.send(Request{"PUT", url, "application/octet-stream", b.data}));
  if (put.status != 201) return w.refused(put);
  return {};
}

}  // namespace

// Any body of another shape, including one that is not JSON, gives an empty text, so callers fall
// back to the status alone.
std::string registryErrorText(std::string_view body) {
  auto v = json::Parse(body);
  if (!v || v->kind != json::Kind::Object) return {};
  const json::Value* errors = v->find("errors");
  if (!errors || errors->kind != json::Kind::Array || errors->items.empty()) return {};
  const json::Value& first = errors->items.front();
  if (first.kind != json::Kind::Object) return {};
  for (const char* name : {"message", "code"}) {
    const json::Value* m = first.find(name);
    if (m && m->kind == json::Kind::String && !m->text.empty()) return printable(m->text, 200);
  }
  return {};
}

// The manifest goes last because a registry may reject one that names blobs it does not hold. The
// first failure ends the push; blobs already uploaded stay there.
Result<std::string> Push(const Client& c, Deadline deadline, const ref::Ref& r, std::span<const Blob> blobs,
                         std::string_view tag, std::string_view mediaType, std::string_view manifest) {
  if (!ref::MatchTag(tag)) return Err("tag " + Quote(tag) + " is not a valid tag");
  Writer w(c, deadline, r);
  VTRY(w.allowed());
  for (const Blob& b : blobs) VTRY(pushBlob(w, b));
  VASSIGN(Reply put, w.send(Request{"PUT", w.base() + "/manifests/" + std::string(tag), std::string(mediaType), manifest}));
  if (put.status != 201) return w.refused(put);
  const std::string digest = "sha256:" + HexEncode(crypto::Sha256(manifest));
  const std::string told = put.header("Docker-Content-Digest");
  // The header is optional, so only a digest that is present and different is an error.
  if (!told.empty() && told != digest)
    return Err("the registry answered digest " + printable(told, 100) + " for the manifest, not " + digest);
  return digest;
}

Status Delete(const Client& c, Deadline deadline, const ref::Ref& r, std::string_view digest) {
  if (!ref::ValidDigest(digest)) return Err("digest must be sha256: and 64 lowercase hex characters");
  Writer w(c, deadline, r);
  VTRY(w.allowed());
  VASSIGN(Reply del, w.send(Request{"DELETE", w.base() + "/manifests/" + std::string(digest), "", {}}));
  // Registries differ in the success status they send for a deletion, so three are accepted.
  if (del.status == 202 || del.status == 200 || del.status == 204) return {};
  const std::string text = registryErrorText(del.body);
  return Err(del.statusText + (text.empty() ? "" : ": " + text));
}

}  // namespace velmo::oci
