#include "server/log/witness.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/config.h"
#include "base/encoding.h"
#include "base/text.h"
#include "crypto/random.h"
#include "json/json.h"
#include "ref/ref.h"
#include "statement/statement.h"

namespace velmo::server {
namespace {

constexpr size_t kMaxCredentialsFile = 1 << 20;

Result<std::string> ReadSmallFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err("reading " + path + ": " + std::strerror(errno));
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      close(fd);
      crypto::Wipe(data);
      return Err("reading " + path + ": " + std::strerror(e));
    }
    if (n == 0) break;
    if (data.size() + static_cast<size_t>(n) > kMaxCredentialsFile) {
      close(fd);
      crypto::Wipe(data);
      crypto::Wipe(buf, sizeof buf);
      return Err("reading " + path + ": the file is larger than 1 MiB");
    }
    data.append(buf, static_cast<size_t>(n));
  }
  crypto::Wipe(buf, sizeof buf);
  close(fd);
  return data;
}

// The parsed configuration holds the secrets as well: wiped before it goes.
void WipeValue(json::Value& v) {
  crypto::Wipe(v.text);
  for (auto& item : v.items) WipeValue(item);
  for (auto& [name, member] : v.members) WipeValue(member);
}

}  // namespace

Logins::~Logins() {
  for (auto& [name, login] : logins_) {
    crypto::Wipe(login.first);
    crypto::Wipe(login.second);
  }
}

Result<Logins> Logins::Read(const std::string& path) {
  VASSIGN(std::string text, ReadSmallFile(path));
  auto v = json::Parse(text);
  crypto::Wipe(text);
  if (!v) return Err("reading " + path + ": " + v.error().msg);
  Logins out;
  const json::Value* auths = v->isObject() ? v->find("auths") : nullptr;
  if (!auths || !auths->isObject()) {
    WipeValue(*v);
    return Err("reading " + path + ": no \"auths\" object");
  }
  for (const auto& [name, entry] : auths->members) {
    const json::Value* a = entry.isObject() ? entry.find("auth") : nullptr;
    if (!a || !a->isString()) continue;
    auto raw = Base64Decode(a->text);
    if (!raw) continue;
    std::string pair(AsText(*raw));
    crypto::Wipe(*raw);
    size_t colon = pair.find(':');
    if (colon == std::string::npos || colon == 0) {
      crypto::Wipe(pair);
      continue;
    }
    auto& slot = out.logins_[Lower(name)];
    crypto::Wipe(slot.first);
    crypto::Wipe(slot.second);
    slot.first = pair.substr(0, colon);
    slot.second = pair.substr(colon + 1);
    crypto::Wipe(pair);
  }
  WipeValue(*v);
  return out;
}

bool Logins::Find(const std::string& registry, std::string& user, std::string& secret) const {
  auto it = logins_.find(registry);
  if (it == logins_.end() && registry == ref::kHubName) {
    for (std::string_view key : {ref::kHubLegacyKey, ref::kHubIndexHost, ref::kHubAPIHost}) {
      it = logins_.find(std::string(key));
      if (it != logins_.end()) break;
    }
  }
  if (it == logins_.end()) return false;
  user = it->second.first;
  secret = it->second.second;
  return true;
}

Result<std::set<std::string>> ParseAllowList(std::string_view list) {
  std::set<std::string> out;
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    std::string host = Lower(TrimSpace(list.substr(start, comma - start)));
    start = comma + 1;
    if (host.empty()) continue;
    if (host.find(':') != std::string::npos || !ref::MatchHost(host))
      return Err("registry host " + Quote(host) + " is not a host name (give hosts without ports)");
    out.insert(host);
  }
  return out;
}

Result<std::unique_ptr<Witness>> Witness::Attach(Sequencer& seq, WitnessOptions opts) {
  if (opts.allow.empty()) return Err("witness records need at least one registry host the log may read");
  auto w = std::unique_ptr<Witness>(new Witness(seq, std::move(opts)));
  if (!w->opts_.credentials.empty()) {
    VASSIGN(w->logins_, Logins::Read(w->opts_.credentials));
  }
  oci::HTTPClient http;
  http.Timeout = w->opts_.timeout;
  http.CAFile = w->opts_.caFile;
  w->client_.HTTP = http;
  w->client_.UserAgent = std::string("velmo-logd/") + config::kVersion;
  const std::set<std::string>* allow = &w->opts_.allow;
  w->client_.Allow = [allow](const std::string& host) { return allow->count(host) > 0; };
  const Logins* logins = &w->logins_;
  w->client_.Creds = [logins](const std::string& registry, std::string& user, std::string& secret) {
    return logins->Find(registry, user, secret);
  };
  Witness* self = w.get();
  seq.SetTagHook([self](const std::string& repo, const std::string& tag) { self->Observe(repo, tag); });
  return w;
}

void Witness::Failed(const std::string& repo, const std::string& tag, const std::string& why) {
  logd::Registry r;
  r.Read = false;
  r.Note = "the log could not read the registry: " + why;
  r.At = statement::FormatTime(seq_.Now());
  seq_.NoteRegistry(repo, tag, std::move(r));
  if (opts_.onReading) opts_.onReading(false);
  if (opts_.logLine) opts_.logLine("velmo-logd: witness: " + Quote(repo + ":" + tag) + ": no record: " + why);
}

void Witness::Observe(const std::string& repo, const std::string& tag) {
  // Statements carry the repository as references normalise it; anything else is not read.
  auto r = ref::Parse(repo + ":" + tag);
  if (!r || r->Repo() != repo || r->Tag != tag || !r->Digest.empty())
    return Failed(repo, tag, "the statement does not name a normalised registry repository and tag");
  oci::Client c = client_;
  if (r->Registry.starts_with("localhost:") || r->Registry.starts_with("127.0.0.1:")) c.PlainHTTP.insert(r->Registry);
  int64_t observedAt = seq_.Now();
  auto digest = c.Resolve(std::chrono::steady_clock::now() + opts_.timeout, *r);
  if (!digest) return Failed(repo, tag, digest.error().msg);
  auto appended = seq_.AppendWitness(repo, tag, *digest, observedAt);
  if (!appended) return Failed(repo, tag, "appending the record: " + appended.error().msg);
  logd::Registry seen;
  seen.Read = true;
  seen.Digest = *digest;
  seen.Note = "what the registry served when the log last read it (entry " + std::to_string(appended->Index) + ")";
  seen.At = statement::FormatTime(observedAt);
  seq_.NoteRegistry(repo, tag, std::move(seen));
  if (opts_.onReading) opts_.onReading(true);
}

Result<Sequencer::Served> Witness::ReadManifest(const std::string& repo, const std::string& tag) {
  auto r = ref::Parse(repo + ":" + tag);
  if (!r || r->Repo() != repo || r->Tag != tag || !r->Digest.empty())
    return Err("the claim does not name a normalised registry repository and tag");
  oci::Client c = client_;
  if (r->Registry.starts_with("localhost:") || r->Registry.starts_with("127.0.0.1:")) c.PlainHTTP.insert(r->Registry);
  Sequencer::Served served;
  served.at = seq_.Now();
  VASSIGN(auto m, c.ReadManifest(std::chrono::steady_clock::now() + opts_.timeout, *r));
  served.manifest = std::move(m.bytes);
  served.digest = std::move(m.digest);
  return served;
}

}  // namespace velmo::server
