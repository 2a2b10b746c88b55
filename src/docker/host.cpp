#include "docker/host.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/encoding.h"
#include "base/text.h"
#include "crypto/sha256.h"
#include "json/json.h"

namespace velmo::docker {
namespace {

// The CLI's global flags that take a value, by every name they go by.
bool takesValue(std::string_view name) {
  for (std::string_view n : {"H", "host", "c", "context", "config", "l", "log-level", "tlscacert", "tlscert", "tlskey"})
    if (name == n) return true;
  return false;
}

void assign(PluginArgs& a, std::string_view name, std::string value) {
  if (name == "H" || name == "host") a.Host = std::move(value);
  else if (name == "c" || name == "context") a.Context = std::move(value);
  else if (name == "config") a.Config = std::move(value);
}

Result<std::string> readSmall(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Err("cannot read " + path);
  std::string data;
  char buf[65536];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    data.append(buf, static_cast<size_t>(in.gcount()));
    if (data.size() > kMaxConfigFile) return Err(path + " is larger than " + std::to_string(kMaxConfigFile) + " bytes");
  }
  return data;
}

Result<std::string> contextHost(const std::string& configDir, const std::string& name) {
  const std::string path =
      configDir + "/contexts/meta/" + HexEncode(crypto::Sha256(std::string_view(name))) + "/meta.json";
  auto text = readSmall(path);
  if (!text) return Err("context " + Quote(name) + ": " + text.error().msg);
  auto v = json::Parse(*text);
  if (!v || !v->isObject()) return Err("context " + Quote(name) + ": " + path + " is not JSON");
  const json::Value* ep = v->find("Endpoints");
  const json::Value* d = ep && ep->isObject() ? ep->find("docker") : nullptr;
  const json::Value* h = d && d->isObject() ? d->find("Host") : nullptr;
  if (!h || !h->isString() || h->text.empty()) return Err("context " + Quote(name) + ": no Docker endpoint");
  return h->text;
}

}  // namespace

Result<PluginArgs> SplitPluginArgs(const std::vector<std::string>& argv, std::string_view name) {
  PluginArgs a;
  bool hostSet = false, contextSet = false;
  for (size_t i = 0; i < argv.size(); i++) {
    const std::string& w = argv[i];
    if (w == name) {
      a.Words.assign(argv.begin() + static_cast<std::ptrdiff_t>(i + 1), argv.end());
      if (hostSet && contextSet) return Err("conflicting options: either specify --host or --context, not both");
      return a;
    }
    if (w.size() < 2 || w[0] != '-') continue;  // not a flag: the CLI would not have started us
    std::string_view f = w;
    const bool longForm = f.starts_with("--");
    f.remove_prefix(longForm ? 2 : 1);
    std::string_view flag = f, value;
    bool hasValue = false;
    if (const size_t eq = f.find('='); eq != std::string_view::npos) {
      flag = f.substr(0, eq);
      value = f.substr(eq + 1);
      hasValue = true;
    } else if (!longForm && f.size() > 1 && takesValue(f.substr(0, 1))) {
      flag = f.substr(0, 1);  // -Hunix:///x
      value = f.substr(1);
      hasValue = true;
    }
    if (!takesValue(flag)) continue;  // a boolean flag such as -D or --tls
    std::string v(value);
    if (!hasValue) {
      if (i + 1 >= argv.size()) return Err("docker flag " + w + " needs a value");
      v = argv[++i];
    }
    if (flag == "H" || flag == "host") hostSet = true;
    if (flag == "c" || flag == "context") contextSet = true;
    assign(a, flag, std::move(v));
  }
  return Err("no " + Quote(name) + " command in the arguments");
}

Getenv ProcessEnv() {
  return [](const std::string& n) {
    const char* v = std::getenv(n.c_str());
    return std::string(v ? v : "");
  };
}

std::string ConfigDir(const PluginArgs& a, const Getenv& env) {
  if (!a.Config.empty()) return a.Config;
  if (std::string d = env("DOCKER_CONFIG"); !d.empty()) return d;
  return env("HOME") + "/.docker";
}

Result<std::string> DaemonHost(const PluginArgs& a, const Getenv& env) {
  if (!a.Host.empty()) return a.Host;
  std::string context = a.Context;
  if (context.empty()) {
    if (std::string h = env("DOCKER_HOST"); !h.empty()) return h;
    context = env("DOCKER_CONTEXT");
  }
  const std::string dir = ConfigDir(a, env);
  if (context.empty()) {
    if (auto text = readSmall(dir + "/config.json")) {
      if (auto v = json::Parse(*text); v && v->isObject())
        if (const json::Value* c = v->find("currentContext"); c && c->isString()) context = c->text;
    }
  }
  if (context.empty() || context == "default") return env("DOCKER_HOST");
  return contextHost(dir, context);
}

}  // namespace velmo::docker
