#include "docker/authz.h"

#include "base/encoding.h"
#include "base/text.h"
#include "json/json.h"

namespace velmo::docker {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isVersionSegment(std::string_view s) {
  if (s.size() < 2 || s[0] != 'v') return false;
  for (char c : s.substr(1))
    if (!(c >= '0' && c <= '9') && c != '.') return false;
  return true;
}

// The path's segments as the daemon's router sees them: decoded, without empty and "." segments,
// without a leading API version. False when the path cannot be decoded.
bool routeOf(std::string_view path, std::vector<std::string>& segs) {
  std::string decoded;
  if (!Unescape(path, false, decoded)) return false;
  size_t from = 0;
  while (from <= decoded.size()) {
    size_t end = decoded.find('/', from);
    if (end == std::string::npos) end = decoded.size();
    std::string seg = decoded.substr(from, end - from);
    if (seg == "..") {
      if (!segs.empty()) segs.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segs.push_back(std::move(seg));
    }
    from = end + 1;
  }
  if (!segs.empty() && isVersionSegment(segs.front())) segs.erase(segs.begin());
  return true;
}

// The first value of `key` in a query, as Go's url.Values.Get gives it; false when the query
// cannot be read (the daemon refuses such a request anyway).
bool queryValue(std::string_view query, std::string_view key, std::string& out, bool& found) {
  found = false;
  size_t from = 0;
  while (from <= query.size()) {
    size_t end = query.find('&', from);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view pair = query.substr(from, end - from);
    from = end + 1;
    if (pair.empty()) continue;
    if (pair.find(';') != std::string_view::npos) return false;
    const size_t eq = pair.find('=');
    std::string k, v;
    if (!Unescape(pair.substr(0, eq), true, k)) return false;
    if (eq != std::string_view::npos && !Unescape(pair.substr(eq + 1), true, v)) return false;
    if (!found && k == key) {
      out = std::move(v);
      found = true;
    }
  }
  return true;
}

// The header's value, its name matched without regard to case; empty when absent.
std::string header(const AuthZRequest& req, std::string_view name) {
  for (const auto& [k, v] : req.RequestHeaders)
    if (EqualFold(k, name)) return v;
  return "";
}

// "repo" of "repo", "repo:tag", "repo@sha256:..." and "repo:tag@sha256:...".
std::string_view nameOnly(std::string_view ref) {
  ref = ref.substr(0, ref.find('@'));
  const size_t slash = ref.rfind('/');
  const size_t colon = ref.rfind(':');
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash)) ref = ref.substr(0, colon);
  return ref;
}

// The reference the daemon pulls for fromImage and tag: a digest in tag replaces the reference's
// tag and digest, a tag replaces its tag; no tag leaves fromImage as it is.
std::string pullReference(const std::string& image, const std::string& tag) {
  if (tag.empty()) return image;
  if (tag.starts_with("sha256:")) return std::string(nameOnly(image)) + "@" + tag;
  std::string out = std::string(nameOnly(image)) + ":" + tag;
  if (const size_t at = image.find('@'); at != std::string::npos) out += image.substr(at);
  return out;
}

}  // namespace

bool Unescape(std::string_view in, bool query, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); i++) {
    const char c = in[i];
    if (c == '%') {
      if (i + 2 >= in.size()) return false;
      const int hi = hexValue(in[i + 1]), lo = hexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && query) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return true;
}

Result<AuthZRequest> ParseAuthZRequest(std::string_view body) {
  if (body.size() > kMaxAuthZBody) return Err("authz: body larger than " + std::to_string(kMaxAuthZBody) + " bytes");
  auto parsed = json::Parse(body);
  if (!parsed) return Err("authz: " + parsed.error().msg);
  const json::Value& v = *parsed;
  if (!v.isObject()) return Err("authz: the body is not a JSON object");
  AuthZRequest r;
  auto get = [&](std::string_view name, std::string& out) -> Status {
    if (Status s = json::Get(v, name, out); !s) return Err("authz: " + s.error().msg);
    return {};
  };
  VTRY(get("User", r.User));
  VTRY(get("UserAuthNMethod", r.UserAuthNMethod));
  VTRY(get("RequestMethod", r.RequestMethod));
  VTRY(get("RequestUri", r.RequestURI));
  if (r.RequestURI.size() > kMaxRequestURI)
    return Err("authz: RequestUri longer than " + std::to_string(kMaxRequestURI) + " bytes");
  if (const json::Value* b = v.find("RequestBody"); b && !b->isNull()) {
    if (!b->isString()) return Err("authz: RequestBody is not base64 text");
    auto bytes = Base64Decode(b->text);
    if (!bytes) return Err("authz: RequestBody is not base64 text");
    r.RequestBody.assign(bytes->begin(), bytes->end());
  }
  if (const json::Value* h = v.find("RequestHeaders"); h && !h->isNull()) {
    if (!h->isObject()) return Err("authz: RequestHeaders is not an object");
    for (const auto& [k, hv] : h->members) {
      if (!hv.isString()) return Err("authz: the header " + Quote(k) + " is not text");
      r.RequestHeaders.emplace_back(k, hv.text);
    }
  }
  if (const json::Value* s = v.find("ResponseStatusCode"); s && !s->isNull()) {
    auto n = json::AsInt(*s, "ResponseStatusCode");
    if (!n) return Err("authz: " + n.error().msg);
    r.ResponseStatusCode = *n;
  }
  return r;
}

Result<ImageRequest> ImageOf(const AuthZRequest& req) {
  ImageRequest out;
  if (!EqualFold(req.RequestMethod, "POST")) return out;
  const std::string_view uri = req.RequestURI;
  const size_t q = uri.find('?');
  const std::string_view path = uri.substr(0, q);
  const std::string_view query = q == std::string_view::npos ? std::string_view() : uri.substr(q + 1);
  std::vector<std::string> segs;
  if (!routeOf(path, segs)) return Err("authz: the request's path cannot be read");
  if (segs.size() != 2 || segs[1] != "create") return out;

  if (segs[0] == "images") {
    // A form body would override the query, and the daemon does not show form bodies to plugins.
    const std::string type = Lower(header(req, "Content-Type"));
    if (type.find("application/x-www-form-urlencoded") != std::string::npos)
      return Err("authz: a pull whose parameters come in a form body");
    std::string fromImage, fromSrc, repo, tag;
    bool hasImage = false, hasSrc = false, hasRepo = false, hasTag = false;
    if (!queryValue(query, "fromImage", fromImage, hasImage) || !queryValue(query, "fromSrc", fromSrc, hasSrc) ||
        !queryValue(query, "repo", repo, hasRepo) || !queryValue(query, "tag", tag, hasTag))
      return Err("authz: the request's query cannot be read");
    if (!fromImage.empty()) {
      out.Use = ImageUse::Pull;
      out.Reference = pullReference(fromImage, tag);
      return out;
    }
    if (hasSrc) {
      out.Use = ImageUse::Import;
      out.Reference = repo.empty() ? "" : pullReference(repo, tag);
      return out;
    }
    return Err("authz: a pull without fromImage");
  }
  if (segs[0] == "containers") {
    if (req.RequestBody.empty()) return Err("authz: a container's creation without a readable JSON body");
    auto v = json::Parse(req.RequestBody);
    if (!v || !v->isObject()) return Err("authz: a container's creation without a readable JSON body");
    std::string image;
    if (!json::Get(*v, "Image", image)) return Err("authz: a container's creation without a readable JSON body");
    out.Use = ImageUse::Create;
    out.Reference = std::move(image);
    return out;
  }
  return out;
}

std::string Answer(bool allow, std::string_view msg, std::string_view err) {
  json::Value v = json::Value::Object();
  v.add("Allow", json::Value::Bool(allow));
  if (!msg.empty()) v.add("Msg", json::Value::String(std::string(msg)));
  if (!err.empty()) v.add("Err", json::Value::String(std::string(err)));
  return json::Write(v);
}

std::string ActivateAnswer() { return R"({"Implements":["authz"]})"; }

}  // namespace velmo::docker
