// The log server client on libcurl: one exchange per call, answers read whole up to a cap.
#include "logclient/api.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>

#include "base/config.h"
#include "base/text.h"
#include "logclient/bundle.h"

namespace velmo::logclient {
namespace {

void initCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The answer body, collected up to the cap; the rest is not read.
struct Answer {
  std::string body;
  size_t cap = 0;
  bool cut = false;
  CURL* handle = nullptr;  // asked for the announced length when the body starts
};

// Room for need bytes in the body without ever holding more than the cap: the announced length
// exactly, else powers of two, so that growing holds at most one and a half times the cap for a
// moment and the cap once grown.
void makeRoom(Answer& a, size_t need) {
  if (need <= a.body.capacity()) return;
  size_t room = std::max<size_t>(a.body.capacity(), 64u << 10);
  while (room < need) room *= 2;
  a.body.reserve(std::min(room, a.cap));
}

size_t onData(char* data, size_t size, size_t count, void* user) {
  auto* a = static_cast<Answer*>(user);
  const size_t len = size * count;
  if (a->body.empty() && a->handle) {
    curl_off_t announced = -1;
    if (curl_easy_getinfo(a->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK && announced >= 0) {
      if (static_cast<uint64_t>(announced) > a->cap) {
        a->cut = true;  // refused before a byte of it is kept
        return 0;
      }
      if (static_cast<size_t>(announced) > a->body.capacity()) a->body.reserve(static_cast<size_t>(announced));
    }
  }
  const size_t room = a->cap - a->body.size();
  if (len > room) {
    a->cut = true;
    return 0;  // stops the transfer: nothing past the cap is read
  }
  makeRoom(*a, a->body.size() + len);
  a->body.append(data, len);
  return len;
}

// "256 MiB" for whole mebibytes, else the bytes.
std::string capText(size_t cap) {
  if (cap >= (1u << 20) && cap % (1u << 20) == 0) return std::to_string(cap >> 20) + " MiB";
  return std::to_string(cap) + " bytes";
}

// True when the text can stand in a URL as it is: no blanks, control characters or bytes
// outside ASCII, and curl's own parser accepts it.
bool validURL(const std::string& url) {
  for (unsigned char c : url)
    if (c <= 0x20 || c >= 0x7f) return false;
  CURLU* u = curl_url();
  if (!u) return false;
  const bool ok = curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  curl_url_cleanup(u);
  return ok;
}

struct Headers {
  curl_slist* list = nullptr;
  ~Headers() { curl_slist_free_all(list); }
  void add(const char* h) { list = curl_slist_append(list, h); }
};

// The log's error answer: its status, and "code", "error" and "index" when the body has them.
Error apiError(long status, const std::string& body) {
  Error e;
  e.httpStatus = static_cast<int>(status);
  if (auto v = json::Parse(body); v && v->isObject()) {
    // Each member on its own: a member of the wrong type leaves only that field empty.
    (void)json::Get(*v, "code", e.apiCode);
    (void)json::Get(*v, "error", e.msg);
    int64_t index = 0;
    const json::Value* m = v->find("index");
    if (m && !m->isNull() && json::Get(*v, "index", index)) {
      e.apiHasIndex = true;
      e.apiIndex = index;
    }
  }
  if (e.msg.empty()) e.msg = "the log answered " + std::to_string(status);
  return e;
}


template <class T>
Result<T> decode(Result<json::Value> v) {
  if (!v) return Fail(std::move(v).error());
  T rec{};
  VTRY(logd::FromJson(*v, rec));
  return rec;
}


using Clock = std::chrono::steady_clock;

// The client's connection and settings, for one exchange.
struct Link {
  std::shared_ptr<void>& curl;
  const std::string& base;
  long stallMs;
  size_t maxAnswer;                       // the cap of this answer
  std::optional<Clock::time_point> due;   // the whole answer by then (small answers)
  long deadlineMs = 0;                    // what due was set from
  const std::function<bool()>* cancelled = nullptr;
};

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* cancelled = static_cast<const std::function<bool()>*>(user);
  return (*cancelled)() ? 1 : 0;
}

// A small answer that missed its deadline.
Unexpected late(const Link& link) {
  const std::string within = link.deadlineMs % 1000 == 0 ? std::to_string(link.deadlineMs / 1000) + " s"
                                                         : std::to_string(link.deadlineMs) + " ms";
  return Err("the log at " + link.base + " did not answer: no complete answer within " + within);
}

constexpr int kMaxRedirects = 10;
// An answer slower than this, over a whole stall window, counts as stalled.
constexpr long kFloorBytesPerSecond = 1024;

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// "scheme://host:port" of an absolute URL, with the scheme's default port filled in; empty when
// the URL cannot be read.
std::string originOf(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return {};
  std::string out;
  char *scheme = nullptr, *host = nullptr, *port = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
    out = Lower(scheme) + "://" + Lower(host) + ":" + port;
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(u);
  return out;
}

// The log's address rule, applied to every redirect: https anywhere, plain http only to the
// origin the request came from (a log on this computer redirecting within itself). Anything
// else would let a redirect move the log's answers onto an unprotected connection.
bool redirectAllowed(const std::string& from, const std::string& to) {
  const std::string target = originOf(to);
  if (target.starts_with("https://")) return true;
  return target.starts_with("http://") && target == originOf(from);
}

// One request and its answer, without following redirects. Gives curl's code and the status.
CURLcode perform(CURL* h, const Link& link, const std::string& url, const std::string_view* body, Answer& answer,
                 char* errbuf, long& status, std::string& redirect) {
  curl_easy_reset(h);  // keeps the connection cache
  answer.body.clear();
  answer.cap = link.maxAnswer;
  answer.cut = false;
  answer.handle = h;
  errbuf[0] = 0;
  Headers headers;
  headers.add("Accept:");  // curl's default "Accept: */*" is not sent
  headers.add("Expect:");  // nor "Expect: 100-continue" on large bodies
  const std::string agent = std::string("velmo/") + config::kVersion;

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // No limit on a whole exchange: a large page over a slow link takes what it takes. Connecting
  // and the start of the answer get the stall window; after that, only a stall ends a transfer:
  // less than the floor rate for a whole window (nothing at all included).
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, link.stallMs);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, kFloorBytesPerSecond);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, std::max(1L, (link.stallMs + 999) / 1000));
  if (link.due) {
    // Rounded up, so that curl's limit never ends before the deadline itself.
    const long left = static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(*link.due - Clock::now()).count());
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, std::max(1L, left));
  }
  if (link.cancelled && *link.cancelled) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, link.cancelled);
  }
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are followed by hand, under the rule
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
  if (body) {
    headers.add("Content-Type: application/json");
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);

  const CURLcode rc = curl_easy_perform(h);
  status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  redirect.clear();
  char* target = nullptr;
  if (isRedirect(status) && curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &target) == CURLE_OK && target)
    redirect = target;
  // Detach everything that points into this frame before it ends.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_USERAGENT, nullptr);
  answer.handle = nullptr;
  return rc;
}

// One exchange: the answer's body (into answer.body, which keeps its room from earlier
// exchanges) when its status is below 300. Redirects are followed, each checked first.
Status transfer(const Link& link, std::string_view path, const std::string_view* body, Answer& answer) {
  const std::string& base = link.base;
  std::string url = base + std::string(path);
  if (!validURL(url)) return ExitErr(2, "the log address " + Quote(base) + " is not a valid URL");

  initCurl();
  if (!link.curl) {
    CURL* h = curl_easy_init();
    if (!h) return Err("the log at " + base + " did not answer: cannot start an HTTP client");
    link.curl = std::shared_ptr<void>(h, [](void* p) { curl_easy_cleanup(static_cast<CURL*>(p)); });
  }
  CURL* h = static_cast<CURL*>(link.curl.get());

  char errbuf[CURL_ERROR_SIZE] = {0};
  long status = 0;
  std::string redirect;
  for (int hops = 0;; ++hops) {
    const CURLcode rc = perform(h, link, url, body, answer, errbuf, status, redirect);
    if (answer.cut && status < 300) {
      answer.body = std::string();  // nothing of a refused answer is kept
      return Err("the log's answer to " + std::string(path) + " is larger than the " + capText(link.maxAnswer) +
                 " limit");
    }
    if (rc == CURLE_ABORTED_BY_CALLBACK) return Err("the log at " + base + " did not answer: interrupted");
    if (rc == CURLE_OPERATION_TIMEDOUT && link.due && Clock::now() + std::chrono::milliseconds(10) >= *link.due) {
      return late(link);
    }
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && answer.cut)) {
      const std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
      // Headers arrived but the body broke off: a reading failure, not a missing answer.
      if (status > 0 && (rc == CURLE_PARTIAL_FILE || rc == CURLE_RECV_ERROR)) return Err(why);
      return Err("the log at " + base + " did not answer: " + why);
    }
    if (redirect.empty()) break;
    if (link.due && Clock::now() >= *link.due) {
      return late(link);
    }
    if (hops == kMaxRedirects)
      return Err("the log at " + base + " did not answer: more than " + std::to_string(kMaxRedirects) +
                 " redirects");
    if (!redirectAllowed(url, redirect)) {
      const std::string target = originOf(redirect);
      return Err("the log at " + base + " did not answer: redirect to " + (target.empty() ? redirect : target) +
                 " refused");
    }
    // As browsers and curl do: after 301, 302 and 303 a POST becomes a GET; 307 and 308 repeat it.
    if (body && (status == 301 || status == 302 || status == 303)) body = nullptr;
    url = redirect;
  }
  if (status >= 300) return Fail(apiError(status, answer.body));
  return {};
}

}  // namespace


ApiClient::ApiClient(std::string base, long stallMs, size_t maxAnswer, long deadlineMs)
    : base_(std::move(base)), stallMs_(stallMs), maxAnswer_(maxAnswer), deadlineMs_(deadlineMs) {}

Result<json::Value> ApiClient::exchange(std::string_view path, const std::string_view* body, bool small) {
  Answer answer;
  Link link{curl_, base_, stallMs_, maxAnswer_, std::nullopt, 0, &cancelled};
  if (small) {
    link.maxAnswer = std::min(maxAnswer_, kMaxSmallAnswer);
    link.due = Clock::now() + std::chrono::milliseconds(deadlineMs_);
    link.deadlineMs = deadlineMs_;
  }
  VTRY(transfer(link, path, body, answer));
  return json::Parse(answer.body);
}

Result<json::Value> ApiClient::get(std::string_view path) { return exchange(path, nullptr); }

Result<json::Value> ApiClient::post(std::string_view path, std::string_view body) { return exchange(path, &body); }

Result<logd::LogKey> ApiClient::logKey() { return decode<logd::LogKey>(get("/api/v1/log-key")); }

Result<logd::CheckpointView> ApiClient::checkpoint() {
  return decode<logd::CheckpointView>(get("/api/v1/checkpoint"));
}

Result<std::vector<logd::EntryView>> ApiClient::entries(uint64_t n) { return entries(n, 0); }

Status ApiClient::eachPage(uint64_t n, uint64_t from,
                           const std::function<Status(std::vector<logd::EntryView>&)>& fn) {
  if (from >= n) return {};
  n -= from;  // counted from here on as entries past from
  Answer answer;  // one buffer for every page
  uint64_t got = 0, bytes = 0;
  // The progress report starts now and ends with the download, however it ends.
  if (progress) progress(from, from + n, 0);
  struct Done {
    const std::function<void(uint64_t, uint64_t, uint64_t)>& report;
    uint64_t total;
    const uint64_t& bytes;
    ~Done() {
      if (report) report(total, total, bytes);
    }
  } done{progress, from + n, bytes};
  std::vector<logd::EntryView> page;
  while (got < n) {
    const std::string path = "/api/v1/entries?start=" + std::to_string(from + got) + "&limit=1000";
    VTRY(transfer(Link{curl_, base_, stallMs_, maxAnswer_, std::nullopt, 0, &cancelled}, path, nullptr, answer));
    page.clear();
    VTRY(ReadEntryPage(answer.body, page));
    if (page.empty()) break;
    // Entries past the tree's size are dropped as they arrive, not handed on.
    if (page.size() > n - got) page.resize(n - got);
    got += page.size();
    bytes += answer.body.size();
    VTRY(fn(page));
    if (progress) progress(from + got, from + n, bytes);
  }
  if (got < n)
    return Err("the log sent " + std::to_string(from + got) + " entries for a tree of " + std::to_string(from + n));
  return {};
}

Result<std::vector<logd::EntryView>> ApiClient::entries(uint64_t n, uint64_t from) {
  std::vector<logd::EntryView> all;
  if (from >= n) return all;
  all.reserve(std::min<uint64_t>(n - from, 1 << 20));  // room for up to a million at once
  std::optional<HeapReserve> heap;
  VTRY(eachPage(n, from, [&](std::vector<logd::EntryView>& page) -> Status {
    if (!heap) {
      // The first page tells how large the bodies run: heap for the rest of the tree at that
      // rate, up to 16 GiB.
      size_t bytes = 0;
      for (const auto& e : page) bytes += e.Body.size() + 32;
      const double rest = static_cast<double>(n - from - std::min<uint64_t>(n - from, page.size()));
      heap.emplace(static_cast<size_t>(std::min(rest * static_cast<double>(bytes) / page.size(), 16.0 * (1ull << 30))));
    }
    for (auto& e : page) all.push_back(std::move(e));
    return {};
  }));
  return all;
}

Result<logd::Accepted> ApiClient::submit(std::string_view body, bool dryRun) {
  return decode<logd::Accepted>(post(dryRun ? "/api/v1/entries?dry_run=1" : "/api/v1/entries", body));
}

Result<logd::LookupView> ApiClient::lookup(std::string_view ref) {
  return decode<logd::LookupView>(get("/api/v1/lookup?ref=" + QueryEscape(ref)));
}

Result<logd::KeyStatus> ApiClient::keyStatus(std::string_view keyID) {
  // Key ids are letters, digits and "_", which escaping leaves as they are; anything else is
  // escaped so that an id cannot reach another path.
  return decode<logd::KeyStatus>(get("/api/v1/keys/" + PathEscape(keyID)));
}

Result<CosignaturesView> ApiClient::cosignatures(std::optional<uint64_t> size) {
  std::string path = "/api/v1/cosignatures";
  if (size) path += "?size=" + std::to_string(*size);
  VASSIGN(json::Value v, get(path));
  CosignaturesView out;
  VTRY(FromJson(v, out));
  return out;
}

}  // namespace velmo::logclient
