#include "cli/keyinfo.h"

#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "base/encoding.h"
#include "base/text.h"
#include "cli/cli.h"
#include "crypto/random.h"
#include "dsse/dsse.h"
#include "json/json.h"
#include "logclient/home.h"
#include "statement/statement.h"

namespace velmo::cli {

bool validKeyName(std::string_view name) {
  if (name.empty() || name.size() > 41) return false;
  auto lowerOrDigit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lowerOrDigit(name[0])) return false;
  for (char c : name.substr(1))
    if (!lowerOrDigit(c) && c != '-') return false;
  return true;
}

std::string rootKeyFile(std::string_view name) { return std::string(name) + ".root.key"; }
std::string signingKeyFile(std::string_view name) { return std::string(name) + ".key"; }
std::string infoFile(std::string_view name) { return std::string(name) + ".json"; }
std::string revokeFile(std::string_view name) { return std::string(name) + ".velmo-revoke.json"; }

std::string joinPath(std::string_view dir, std::string_view file) {
  std::string p(dir);
  if (!p.empty() && p.back() != '/') p += '/';
  p += file;
  return p;
}

std::string infoJson(const keyInfo& info) {
  return json::WriteIndent(json::Value::Object()
                               .add("name", json::Value::String(info.Name))
                               .add("key_id", json::Value::String(info.KeyID))
                               .add("root_id", json::Value::String(info.RootID))
                               .add("root_name", json::Value::String(info.RootName)));
}

Result<keyInfo> decodeInfo(std::string_view text) {
  VASSIGN(json::Value v, json::Parse(text));
  VTRY(json::CheckObject(v));
  keyInfo info;
  if (v.isNull()) return info;
  VTRY(json::Get(v, "name", info.Name));
  VTRY(json::Get(v, "key_id", info.KeyID));
  VTRY(json::Get(v, "root_id", info.RootID));
  VTRY(json::Get(v, "root_name", info.RootName));
  return info;
}

Result<InfoAt> readInfo(std::string_view name) {
  if (!validKeyName(name)) return fail("--name is lowercase letters, digits and dashes");
  VASSIGN(std::string dir, logclient::keyDir());
  auto text = logclient::readFile(joinPath(dir, infoFile(name)));
  if (!text) {
    const std::string n(name);
    return fail("no key named " + Quote(n) + " on this computer (velmo key init --name " + n + " makes one)");
  }
  VASSIGN(keyInfo info, decodeInfo(*text));
  return InfoAt{std::move(info), std::move(dir)};
}

std::optional<std::string> revokedKeyID(std::string_view file) {
  auto env = dsse::Parse(file);
  if (!env || env->payloadType != statement::kRevokePayload) return std::nullopt;
  auto payload = env->PayloadBytes();
  if (!payload) return std::nullopt;
  auto rec = statement::DecodeRevoke(AsText(*payload));
  if (!rec) return std::nullopt;
  return rec->KeyID;
}

// --- secrets ---------------------------------------------------------------------------------

Secret::Secret(std::string_view s) : s_(s) {}

Secret::Secret(Secret&& o) noexcept : s_(o.s_) { crypto::Wipe(o.s_); }

Secret& Secret::operator=(Secret&& o) noexcept {
  if (this != &o) {
    crypto::Wipe(s_);
    s_ = o.s_;
    crypto::Wipe(o.s_);
  }
  return *this;
}

Secret::~Secret() { crypto::Wipe(s_); }

// Builds a Secret byte by byte without leaving copies behind when its buffer grows.
class SecretReader {
 public:
  SecretReader() { s_.s_.reserve(128); }
  void add(char c) {
    std::string& s = s_.s_;
    if (s.size() == s.capacity()) {
      std::string bigger;
      bigger.reserve(s.capacity() * 2);
      bigger.assign(s);
      crypto::Wipe(s);
      s.swap(bigger);  // `bigger` now holds the wiped old buffer
    }
    s.push_back(c);
  }
  bool empty() const { return s_.s_.empty(); }
  Secret take() { return std::move(s_); }

 private:
  Secret s_;
};

namespace {

void writeErr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// The terminal settings to put back if a signal ends the process while echo is off.
struct termios gSaved;
volatile sig_atomic_t gEchoOff = 0;
constexpr int kEndSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

extern "C" void restoreAndReraise(int sig) {
  if (gEchoOff) ::tcsetattr(STDIN_FILENO, TCSANOW, &gSaved);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

// Turns echo off on the terminal of standard input for its lifetime, and back on afterwards,
// also when a signal ends the process meanwhile.
class EchoOff {
 public:
  Status start() {
    if (::tcgetattr(STDIN_FILENO, &gSaved) != 0) return Err(std::string("read passphrase: ") + std::strerror(errno));
    struct termios quiet = gSaved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    quiet.c_lflag |= ICANON | ISIG;
    struct sigaction sa {};
    sa.sa_handler = restoreAndReraise;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < std::size(kEndSignals); i++) ::sigaction(kEndSignals[i], &sa, &old_[i]);
    gEchoOff = 1;
    active_ = true;
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) != 0) return Err(std::string("read passphrase: ") + std::strerror(errno));
    return {};
  }
  ~EchoOff() {
    if (!active_) return;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &gSaved);
    gEchoOff = 0;
    for (size_t i = 0; i < std::size(kEndSignals); i++) ::sigaction(kEndSignals[i], &old_[i], nullptr);
  }

 private:
  bool active_ = false;
  struct sigaction old_[std::size(kEndSignals)] {};
};

// Writes the prompt and reads one line from the terminal without echo, then writes a newline.
Result<Secret> readHidden(std::string_view prompt) {
  SecretReader r;
  {
    EchoOff quiet;
    // Echo goes off before the prompt appears, so nothing typed after the prompt is shown.
    VTRY(quiet.start());
    writeErr(prompt);
    bool gotLineEnd = false;
    while (true) {
      char ch = 0;
      const ssize_t n = ::read(STDIN_FILENO, &ch, 1);
      if (n < 0) {
        if (errno == EINTR) continue;
        const int e = errno;
        writeErr("\n");
        return Err(std::string("read passphrase: ") + std::strerror(e));
      }
      if (n == 0) break;
      if (ch == '\n') {
        gotLineEnd = true;
        break;
      }
      r.add(ch);
      crypto::Wipe(&ch, 1);
    }
    if (!gotLineEnd && r.empty()) {
      writeErr("\n");
      return Err("EOF");
    }
  }
  writeErr("\n");
  return r.take();
}

}  // namespace

Result<Secret> passphrase(std::string_view prompt, bool confirm) {
  if (const char* env = std::getenv("VELMO_PASSPHRASE"); env && *env) return Secret(env);
  if (!::isatty(STDIN_FILENO)) return fail("set VELMO_PASSPHRASE, or run this in a terminal so it can ask");
  VASSIGN(Secret first, readHidden(std::string(prompt) + ": "));
  if (first.size() < 8) return fail("use a passphrase of 8 characters or more");
  if (!confirm) return first;
  VASSIGN(Secret again, readHidden("Again: "));
  if (first.view() != again.view()) return fail("the two passphrases differ");
  return first;
}

bool confirmYes(std::string_view question) {
  if (!::isatty(STDIN_FILENO)) return false;
  writeErr(std::string(question) + " Type yes to go on: ");
  // Reads up to the line end one byte at a time, so nothing after it is taken from the input.
  // An answer longer than the buffer is not "yes" whatever it holds.
  std::string answer;
  bool tooLong = false;
  while (true) {
    char ch = 0;
    const ssize_t n = ::read(STDIN_FILENO, &ch, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || ch == '\n') break;
    if (answer.size() < 1024) answer.push_back(ch);
    else tooLong = true;
  }
  return !tooLong && TrimSpace(answer) == "yes";
}

// --- opening a pair --------------------------------------------------------------------------

Result<Pair> loadPair(std::string_view name) {
  VASSIGN(InfoAt at, readInfo(name));
  VASSIGN(Secret pass, passphrase("Passphrase for " + std::string(name), false));
  auto signing = keys::ReadEncrypted(joinPath(at.dir, signingKeyFile(name)), pass.view());
  if (!signing) return fail(signing.error().msg);
  std::optional<keys::Key> root;
  // The record names the root key's file; a name outside the pattern names no file of ours.
  if (validKeyName(at.info.RootName)) {
    auto r = keys::ReadEncrypted(joinPath(at.dir, rootKeyFile(at.info.RootName)), pass.view());
    if (r) root.emplace(std::move(*r));
  }
  return Pair{std::move(at.info), std::move(at.dir), std::move(*signing), std::move(root)};
}

}  // namespace velmo::cli
