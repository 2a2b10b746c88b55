#include "cli/cli.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <cstring>
#include <sstream>
#include <ostream>

#include "base/config.h"
#include "logclient/api.h"
#include "logclient/home.h"

namespace velmo::cli {

namespace {

// Said once when this run has waited a second for another run's lock on the same home.
void waitingLine(std::ostream& err, long pid) {
  err << "waiting for another velmo run on this computer";
  if (pid > 0) err << " (pid " << pid << ")";
  err << "\n" << std::flush;
}

}  // namespace

Cli::Cli(std::ostream& o, std::ostream& e) : out(o), err(e) {
  logclient::setStateWaiting([this](long pid) { waitingLine(err, pid); });
}
Cli::~Cli() { logclient::setStateWaiting({}); }

void Cli::line(std::string_view text) {
  out << text << '\n';
}

void Cli::field(const std::string& name, json::Value v) {
  if (!jsonOutput) return;
  for (auto& [k, have] : fields.members)
    if (k == name) {
      have = std::move(v);
      return;
    }
  fields.add(name, std::move(v));
}
void Cli::warn(const std::string& text) {
  if (jsonOutput) warnings.push_back(text);
  else err << "WARN " << text << "\n";
}
void Cli::field(const std::string& name, std::string v) { field(name, json::Value::String(std::move(v))); }
void Cli::field(const std::string& name, uint64_t v) { field(name, json::Value::Uint(v)); }

namespace {

// True when the address is an https address, or a plain http address on this computer.
bool acceptedServer(std::string_view a) {
  if (a.starts_with("https://")) return true;
  for (std::string_view local : {"http://127.0.0.1", "http://localhost"}) {
    if (!a.starts_with(local)) continue;
    // The loopback host must end there: "http://localhost.example.com" is not this computer.
    const std::string_view rest = a.substr(local.size());
    if (rest.empty() || rest[0] == ':' || rest[0] == '/') return true;
  }
  return false;
}

std::string mib(uint64_t bytes) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
  return buf;
}

// One line on a terminal while the log downloads for more than a second: entries and bytes done,
// the total from the checkpoint and the rate, redrawn in place at most ten times a second and
// erased when the download ends.
std::function<void(uint64_t, uint64_t, uint64_t)> progressLine(std::ostream& err) {
  using Clock = std::chrono::steady_clock;
  struct Shown {
    Clock::time_point start{}, last{};
    bool visible = false;
  };
  auto shown = std::make_shared<Shown>();
  return [&err, shown](uint64_t done, uint64_t total, uint64_t bytes) {
    const auto now = Clock::now();
    if (bytes == 0 && done < total) {
      shown->start = now;
      return;
    }
    if (done >= total) {
      if (shown->visible) err << "\r\033[K" << std::flush;
      shown->visible = false;
      return;
    }
    if (now - shown->start < std::chrono::seconds(1) || now - shown->last < std::chrono::milliseconds(100)) return;
    shown->last = now;
    const double secs = std::chrono::duration<double>(now - shown->start).count();
    err << "\r\033[Kreading the log: " << Comma(done) << " of " << Comma(total) << " entries, " << mib(bytes) << ", "
        << mib(static_cast<uint64_t>(static_cast<double>(bytes) / secs)) << "/s" << std::flush;
    shown->visible = true;
  };
}

}  // namespace

Result<logclient::ApiClient*> Cli::client() {
  if (api_) return api_.get();
  const char* env = std::getenv("VELMO_SERVER");
  std::string base = env ? env : "";
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) base = config::kDefaultServer;
  if (base.empty()) return ExitErr(2, "set VELMO_SERVER to the log's address, like https://<site>");
  if (!acceptedServer(base)) return ExitErr(2, "VELMO_SERVER must be an https:// address");
  api_ = std::make_unique<logclient::ApiClient>(base);
  if (::isatty(STDERR_FILENO) == 1 && &err == &std::cerr) api_->progress = progressLine(err);
  api_->waiting = [this](long pid) { waitingLine(err, pid); };
  return api_.get();
}

std::function<void(long pid)> Cli::waiting() {
  return [this](long pid) { waitingLine(err, pid); };
}

Unexpected fail(std::string msg) { return ExitErr(2, std::move(msg)); }

std::string comma(uint64_t n) { return Comma(n); }
std::string comma(int64_t n) { return Comma(n); }

std::string shortDigest(std::string_view s) {
  if (s.size() == 71) return std::string(s.substr(0, 11)) + "..." + std::string(s.substr(67));
  return std::string(s);
}

std::string shortID(std::string_view s) {
  if (s.size() <= 6) return std::string(s);
  if (s.starts_with("k_root_")) return std::string(s.substr(0, 11)) + "...";
  return std::string(s.substr(0, 6)) + "...";
}

// --- flags -----------------------------------------------------------------------------------

void FlagSet::String(const std::string& name, std::string* target, std::string def, std::string usage) {
  *target = std::move(def);
  Flag f;
  f.s = target;
  f.usage = std::move(usage);
  flags_[name] = f;
}

void FlagSet::Bool(const std::string& name, bool* target, bool def, std::string usage) {
  *target = def;
  Flag f;
  f.isBool = true;
  f.b = target;
  f.usage = std::move(usage);
  flags_[name] = f;
}

namespace {
bool parseBool(std::string_view v, bool& out) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (v == t) return out = true, true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (v == f) return out = false, true;
  return false;
}
}  // namespace

Result<Args> FlagSet::parseFlags(const Args& args) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {
        i++;
        break;  // "--" ends the flags
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    i++;
    bool hasValue = false;
    std::string value;
    if (const size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h") return fail("flag: help requested");
      return fail("flag provided but not defined: -" + name);
    }
    Flag& f = it->second;
    if (f.isBool) {
      if (hasValue) {
        bool b = false;
        if (!parseBool(value, b)) return fail("invalid boolean value " + Quote(value) + " for -" + name + ": parse error");
        *f.b = b;
      } else {
        *f.b = true;
      }
      continue;
    }
    if (!hasValue && i < args.size()) {
      value = args[i++];
      hasValue = true;
    }
    if (!hasValue) return fail("flag needs an argument: -" + name);
    *f.s = value;
  }
  return Args(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
}

Result<Args> parse(FlagSet& fs, const Args& args) {
  Args positional;
  Args rest = args;
  while (true) {
    VASSIGN(Args after, fs.parseFlags(rest));
    if (after.empty()) return positional;
    positional.push_back(after[0]);
    rest.assign(after.begin() + 1, after.end());
  }
}

// --- dispatcher ------------------------------------------------------------------------------

namespace {

std::string usageText() {
  auto described = [](std::string cmd, const char* what) {
    cmd.resize(53, ' ');
    return cmd + what + "\n";
  };
  std::string u;
  u += "velmo signs image tags, logs them in public, and verifies them.\n";
  u += "\n";
  u += described("  velmo key init --name acme-release [--root acme]",
                 "make a root and a signing key, and a pre-signed revocation file");
  u += described("  velmo key register --name acme-release", "log the root and the delegation");
  u += described("  velmo key list", "the keys on this computer and their state in the log");
  u += "  velmo key revoke <key id> --name <key name> [--reason key-compromise]\n";
  u += "  velmo key revoke --file <name>.velmo-revoke.json\n";
  u += "  velmo sign <image:tag> --name acme-release [--digest sha256:...]\n";
  u += "  velmo sign --digest-only <image@sha256:...> --name acme-release\n";
  u += "  velmo verify <image:tag> [--policy velmo-policy.yaml] [--root k_root_...] [--digest sha256:...]\n";
  u += "  velmo verify --bundle <file> <image:tag>\n";
  u += "  velmo bundle <image:tag> > image.velmo\n";
  u += "  velmo claim <registry/repository> --name acme-release\n";
  u += described("  velmo log", "the latest checkpoint and the pinned log key");
  u += "  velmo monitor --name acme-release [--repo registry/path[*]] [--since N] [--follow [--interval 60s]]\n";
  u += described("  velmo completion bash", "a bash completion script: source <(velmo completion bash)");
  u += "  velmo version\n";
  u += "\n";
  u += "Environment: VELMO_SERVER (log address), VELMO_HOME (default ~/.velmo), VELMO_PASSPHRASE.\n";
  u += "Not available yet: Solana anchoring.\n";
  return u;
}

}  // namespace

namespace {

// Takes "--output json" (or -output, or =json) out of the arguments; fails for other values.
Result<bool> takeOutputFlag(Args& args) {
  bool json = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string value;
    size_t used = 0;
    for (const char* f : {"--output", "-output"}) {
      if (args[i] == f && i + 1 < args.size()) value = args[i + 1], used = 2;
      else if (args[i].starts_with(std::string(f) + "=")) value = args[i].substr(std::strlen(f) + 1), used = 1;
      if (used) break;
    }
    if (args[i] == "--") break;
    if (!used) continue;
    if (value != "json") return fail("--output takes json");
    json = true;
    args.erase(args.begin() + static_cast<std::ptrdiff_t>(i), args.begin() + static_cast<std::ptrdiff_t>(i + used));
    --i;
  }
  return json;
}

// The JSON report of a run: its command and exit status, every line it wrote, the verdict,
// FAIL and WARN lines, the fields the command recorded, and the failure message when it failed.
std::string jsonReport(const std::string& command, const std::string& text, const Cli& c, const Status& s) {
  json::Value lines = json::Value::Array(), findings = json::Value::Array(), warnings = json::Value::Array();
  std::string verdict;
  size_t from = 0;
  while (from < text.size()) {
    size_t end = text.find('\n', from);
    if (end == std::string::npos) end = text.size();
    const std::string l = text.substr(from, end - from);
    from = end + 1;
    lines.push(json::Value::String(l));
    if (l.starts_with("FAIL ")) findings.push(json::Value::String(l.substr(5)));
    if (l.starts_with("WARN ")) warnings.push(json::Value::String(l.substr(5)));
    if (l == "PASS" || l.starts_with("PASS ")) verdict = "PASS";
    if (l.starts_with("DENY ")) verdict = "DENY";
  }
  for (const std::string& w : c.warnings) warnings.push(json::Value::String(w));
  int status = 0;
  std::string error;
  if (!s) {
    const Error* x = FindExit(s.error());
    status = x ? x->exitCode : 2;
    error = x ? x->msg : s.error().msg;
    if (error.starts_with("FAIL ")) findings.push(json::Value::String(error.substr(5)));
  }
  json::Value out = json::Value::Object();
  out.add("command", json::Value::String(command));
  out.add("exit_status", json::Value::Uint(static_cast<uint64_t>(status)));
  if (!verdict.empty()) out.add("verdict", json::Value::String(verdict));
  out.add("findings", std::move(findings));
  out.add("warnings", std::move(warnings));
  for (const auto& [k, v] : c.fields.members) out.add(k, v);
  if (!error.empty()) out.add("error", json::Value::String(error));
  out.add("lines", std::move(lines));
  return json::Write(out) + "\n";
}

// Runs a command that can report as JSON: with --output json its standard output is gathered and
// replaced by the report; without it, nothing changes.
Status reported(Cli& c, const std::string& command, Args args, Status (*cmd)(Cli&, const Args&)) {
  VASSIGN(bool json, takeOutputFlag(args));
  if (!json) return cmd(c, args);
  c.jsonOutput = true;
  std::ostringstream gathered;
  std::streambuf* real = c.out.rdbuf(gathered.rdbuf());
  Status s = cmd(c, args);
  c.out.rdbuf(real);
  c.out << jsonReport(command, gathered.str(), c, s);
  return s;
}

}  // namespace

Status run(const Args& args, std::ostream& out, std::ostream& err) {
  if (args.empty() || args[0] == "-h" || args[0] == "--help" || args[0] == "help") {
    out << usageText();
    return {};
  }
  Cli c(out, err);
  const std::string& cmd = args[0];
  const Args rest(args.begin() + 1, args.end());
  if (cmd == "key") {
    if (rest.empty()) return fail("key needs init, register, list or revoke");
    const std::string& sub = rest[0];
    const Args subArgs(rest.begin() + 1, rest.end());
    if (sub == "init") return keyInit(c, subArgs);
    if (sub == "register") return keyRegister(c, subArgs);
    if (sub == "list") return reported(c, "key list", subArgs, keyList);
    if (sub == "revoke") return keyRevoke(c, subArgs);
    return fail("unknown key command " + Quote(sub));
  }
  if (cmd == "sign") return reported(c, "sign", rest, sign);
  if (cmd == "verify") return reported(c, "verify", rest, verify);
  if (cmd == "bundle") return bundle(c, rest);
  if (cmd == "log") return reported(c, "log", rest, logInfo);
  if (cmd == "monitor") return monitor(c, rest);
  if (cmd == "completion") return completion(c, rest);
  if (cmd == "version" || cmd == "--version") {
    out << "velmo " << config::kVersion << "\n";
    return {};
  }
  if (cmd == "claim") return claim(c, rest);
  return fail("unknown command " + Quote(cmd) + " (velmo help lists them)");
}

int mainStatus(const Args& args, std::ostream& out, std::ostream& err) {
  Status s = run(args, out, err);
  out.flush();
  if (s) return 0;
  const Error& e = s.error();
  if (const Error* x = FindExit(e)) {
    if (!x->msg.empty()) err << "velmo: " << x->msg << "\n";
    return x->exitCode;
  }
  err << "velmo: " << e.msg << "\n";
  return 2;
}

}  // namespace velmo::cli
