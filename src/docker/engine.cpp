#include "docker/engine.h"

#include <curl/curl.h>

#include <mutex>

#include "base/text.h"
#include "json/json.h"

namespace velmo::docker {
namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Where a request's body goes: into a capped text, or through a progress reader.
struct Sink {
  std::string* body = nullptr;
  ProgressReader* progress = nullptr;
  long status = 0;
  CURL* h = nullptr;
  bool tooLarge = false;
};

size_t onBody(char* p, size_t size, size_t n, void* ud) {
  auto* s = static_cast<Sink*>(ud);
  const size_t len = size * n;
  if (s->status == 0) curl_easy_getinfo(s->h, CURLINFO_RESPONSE_CODE, &s->status);
  if (s->progress && s->status >= 200 && s->status < 300) {
    // The reader keeps its first error; the stream is read on, so the daemon is not cut off
    // in the middle of its answer.
    (void)s->progress->feed(std::string_view(p, len));
    return len;
  }
  if (s->body->size() + len > kMaxAnswer) {
    s->tooLarge = true;
    return 0;  // ends the transfer
  }
  s->body->append(p, len);
  return len;
}

// A name inside a request path: "/" ":" "@" stay, every other byte but letters, digits and
// "-._~" is percent-encoded, so no name can add a query or another path.
std::string pathEscape(std::string_view s) {
  std::string out;
  size_t from = 0;
  for (size_t i = 0; i <= s.size(); i++) {
    if (i == s.size() || s[i] == '/' || s[i] == ':' || s[i] == '@') {
      out += QueryEscape(s.substr(from, i - from));
      if (i < s.size()) out += s[i];
      from = i + 1;
    }
  }
  return out;
}

}  // namespace

Result<std::string> SocketOf(std::string_view host) {
  if (host.empty()) return std::string(kDefaultSocket);
  constexpr std::string_view kUnix = "unix://";
  if (!host.starts_with(kUnix))
    return Err("the Docker daemon address " + Quote(host) +
               " is not a unix:// socket (tcp, ssh and npipe addresses are not supported)");
  std::string path(host.substr(kUnix.size()));
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos)
    return Err("the Docker daemon address " + Quote(host) + " names no socket");
  return path;
}

// --- progress stream ---------------------------------------------------------------------------

Status ProgressReader::feed(std::string_view chunk) {
  while (!chunk.empty()) {
    const size_t nl = chunk.find('\n');
    const std::string_view piece = chunk.substr(0, nl);
    if (!failed_ && partial_.size() + piece.size() > kMaxProgressLine) {
      failed_ = true;
      error_ = Err("docker: a line of the pull's progress is longer than " + std::to_string(kMaxProgressLine) +
                   " bytes").error();
    }
    if (!failed_) partial_.append(piece);
    if (nl == std::string_view::npos) break;
    if (!failed_) {
      if (Status s = line(partial_); !s) {
        failed_ = true;
        error_ = std::move(s).error();
      }
    }
    partial_.clear();
    chunk.remove_prefix(nl + 1);
  }
  if (failed_) return Fail(error_);
  return {};
}

Status ProgressReader::finish() {
  if (!failed_ && !partial_.empty()) {
    if (Status s = line(partial_); !s) {
      failed_ = true;
      error_ = std::move(s).error();
    }
    partial_.clear();
  }
  if (failed_) return Fail(error_);
  return {};
}

Status ProgressReader::line(std::string_view l) {
  l = TrimSpace(l);
  if (l.empty()) return {};
  auto v = json::Parse(l);
  if (!v || !v->isObject()) return Err("docker: the pull's progress is not JSON lines");
  std::string message;
  if (const json::Value* d = v->find("errorDetail"); d && d->isObject()) {
    if (const json::Value* m = d->find("message"); m && m->isString()) message = m->text;
  }
  if (message.empty())
    if (const json::Value* e = v->find("error"); e && e->isString()) message = e->text;
  if (message.empty() && (v->find("errorDetail") || v->find("error"))) message = "the pull failed";
  if (!message.empty()) return Err("docker: " + message);
  if (const json::Value* s = v->find("status"); s && s->isString()) lastStatus_ = s->text;
  return {};
}

// --- answers -----------------------------------------------------------------------------------

Result<Image> ParseImage(std::string_view body) {
  VASSIGN(json::Value v, json::Parse(body));
  if (!v.isObject()) return Err("docker: the image's description is not a JSON object");
  Image img;
  VTRY(json::Get(v, "Id", img.Id));
  VTRY(json::Get(v, "RepoTags", img.RepoTags));
  VTRY(json::Get(v, "RepoDigests", img.RepoDigests));
  if (img.Id.empty()) return Err("docker: the image's description has no Id");
  return img;
}

std::string ErrorMessage(std::string_view body) {
  if (auto v = json::Parse(body); v && v->isObject())
    if (const json::Value* m = v->find("message"); m && m->isString() && !m->text.empty()) return m->text;
  std::string t(TrimSpace(body.substr(0, 200)));
  return t.empty() ? "no answer" : t;
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// --- the client --------------------------------------------------------------------------------

Engine::Engine(std::string socketPath) : socket_(std::move(socketPath)) {}

Result<Engine::Answer> Engine::call(const std::string& method, const std::string& path,
                                    const std::vector<std::string>& headers, long timeoutSeconds,
                                    ProgressReader* progress) {
  globalInit();
  CURL* h = curl_easy_init();
  if (!h) return Err("docker: cannot start an HTTP client");
  Answer a;
  Sink sink{&a.body, progress, 0, h, false};
  curl_slist* list = nullptr;
  for (const std::string& x : headers) list = curl_slist_append(list, x.c_str());
  // The host name is a placeholder: the request goes through the socket.
  const std::string url = "http://docker" + path;
  curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, socket_.c_str());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method == "POST") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, 0L);
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 10L);
  if (timeoutSeconds > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT, timeoutSeconds);
  // A pull may run long, but not silently: the daemon writes progress while it works.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 300L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  const CURLcode rc = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &a.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(h);
  if (sink.tooLarge) return Err("docker: the daemon's answer is larger than " + std::to_string(kMaxAnswer) + " bytes");
  if (rc != CURLE_OK) {
    if (a.status == 0)
      return Err("cannot reach the Docker daemon at unix://" + socket_ + ": " + curl_easy_strerror(rc));
    return Err("docker: " + std::string(curl_easy_strerror(rc)));
  }
  return a;
}

Status Engine::Ping() {
  VASSIGN(Answer a, call("GET", "/_ping", {}, 10, nullptr));
  if (a.status != 200) return Err("docker: " + ErrorMessage(a.body));
  return {};
}

Status Engine::Pull(std::string_view repo, std::string_view digest, std::string_view registryAuth) {
  std::vector<std::string> headers;
  if (!registryAuth.empty()) headers.push_back("X-Registry-Auth: " + std::string(registryAuth));
  ProgressReader progress;
  const std::string path = "/images/create?fromImage=" + QueryEscape(std::string(repo) + "@" + std::string(digest));
  auto a = call("POST", path, headers, 0, &progress);
  // The header may carry a secret; the copies in this function go with it.
  for (std::string& hdr : headers) std::fill(hdr.begin(), hdr.end(), '\0');
  if (!a) return Fail(std::move(a).error());
  if (a->status < 200 || a->status >= 300) {
    return Err("docker: " + ErrorMessage(a->body));
  }
  return progress.finish();
}

Status Engine::Tag(std::string_view source, std::string_view repo, std::string_view tag) {
  const std::string path = "/images/" + pathEscape(source) + "/tag?repo=" + QueryEscape(repo) + "&tag=" + QueryEscape(tag);
  VASSIGN(Answer a, call("POST", path, {}, 60, nullptr));
  if (a.status < 200 || a.status >= 300) return Err("docker: " + ErrorMessage(a.body));
  return {};
}

Result<Image> Engine::Inspect(std::string_view name) {
  VASSIGN(Answer a, call("GET", "/images/" + pathEscape(name) + "/json", {}, 60, nullptr));
  if (a.status != 200) {
    Error e = Err("docker: " + ErrorMessage(a.body)).error();
    e.httpStatus = static_cast<int>(a.status);
    return Fail(std::move(e));
  }
  return ParseImage(a.body);
}

}  // namespace velmo::docker
