#include "logclient/home.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <utility>

#include "base/files.h"
#include "json/json.h"
#include "mirror/mirror.h"

namespace velmo::logclient {
namespace {

std::string sysError(const std::string& op, const std::string& path, int err) {
  return op + " " + path + ": " + std::strerror(err);
}

Result<State> decodeState(const json::Value& v) {
  VTRY(json::CheckObject(v));
  State st;
  const json::Value* logs = v.find("logs");
  if (logs && !logs->isNull() && !logs->isObject())
    return Err("json: cannot unmarshal into field \"logs\" of type map");
  static const decltype(v.members) kNoLogs;
  for (const auto& [addr, lv] : logs && logs->isObject() ? logs->members : kNoLogs) {
    LogState ls;
    if (!lv.isNull()) {
      VTRY(json::CheckObject(lv));
      if (const json::Value* k = lv.find("log_key"); k && !k->isNull()) VTRY(logd::FromJson(*k, ls.LogKey));
      if (const json::Value* seen = lv.find("seen"); seen && !seen->isNull()) {
        if (!seen->isObject()) return Err("json: cannot unmarshal into field \"seen\" of type map");
        ls.hasSeen = true;
        for (const auto& [tag, n] : seen->members) {
          VASSIGN(uint64_t num, json::AsUint(n, "seen"));
          ls.Seen[tag] = num;
        }
      }
      if (const json::Value* mon = lv.find("monitor"); mon && !mon->isNull()) {
        VASSIGN(uint64_t next, json::AsUint(*mon, "monitor"));
        ls.Monitor = next;
      }
    }
    st.Logs[addr] = std::move(ls);  // a repeated address takes its later value
  }
  if (const json::Value* checked = v.find("checked"); checked && !checked->isNull()) {
    if (!checked->isObject()) return Err("json: cannot unmarshal into field \"checked\" of type map");
    for (const auto& [keyID, cv] : checked->members) {
      VTRY(json::CheckObject(cv));
      CheckedTip tip;
      const json::Value* size = cv.find("tree_size");
      if (!size) return Err("json: \"checked\" of " + keyID + " has no tree_size");
      VASSIGN(tip.TreeSize, json::AsUint(*size, "tree_size"));
      VTRY(json::Get(cv, "root", tip.Root));
      VTRY(json::Get(cv, "note_hash", tip.NoteHash));
      st.Checked[keyID] = std::move(tip);
    }
  }
  return st;
}

json::Value encodeState(const State& st) {
  json::Value logs = json::Value::Object();
  for (const auto& [addr, ls] : st.Logs) {
    json::Value key = json::Value::Object()
                          .add("origin", json::Value::String(ls.LogKey.Origin))
                          .add("key_id", json::Value::String(ls.LogKey.KeyID))
                          .add("note_name", json::Value::String(ls.LogKey.NoteName))
                          .add("ed25519", json::Value::String(ls.LogKey.Ed25519))
                          .add("mldsa65", json::Value::String(ls.LogKey.MLDSA65));
    json::Value seen = json::Value::Object();
    for (const auto& [tag, n] : ls.Seen) seen.add(tag, json::Value::Uint(n));
    if (!ls.hasSeen && ls.Seen.empty()) seen = json::Value::Null();
    json::Value one = json::Value::Object().add("log_key", std::move(key)).add("seen", std::move(seen));
    if (ls.Monitor) one.add("monitor", json::Value::Uint(*ls.Monitor));
    logs.add(addr, std::move(one));
  }
  json::Value out = json::Value::Object().add("logs", std::move(logs));
  if (!st.Checked.empty()) {
    json::Value checked = json::Value::Object();
    for (const auto& [keyID, tip] : st.Checked)
      checked.add(keyID, json::Value::Object()
                             .add("tree_size", json::Value::Uint(tip.TreeSize))
                             .add("root", json::Value::String(tip.Root))
                             .add("note_hash", json::Value::String(tip.NoteHash)));
    out.add("checked", std::move(checked));
  }
  return out;
}

}  // namespace

Status mkdirAll(const std::string& path) { return MkdirAll(path); }

Status writeFile0600(const std::string& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Err(sysError("open", path, errno));
  ::fchmod(fd, 0600);
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return Err(sysError("write", path, e));
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int e = errno;
    ::close(fd);
    return Err(sysError("sync", path, e));
  }
  if (::close(fd) != 0) return Err(sysError("close", path, errno));
  return {};
}

Result<std::string> readFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(sysError("open", path, errno));
  std::string data;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return Err(sysError("read", path, e));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

Result<std::string> home() {
  if (const char* h = std::getenv("VELMO_HOME"); h && *h) return std::string(h);
  const char* user = std::getenv("HOME");
  if (!user || !*user) return Err("$HOME is not defined");
  std::string base = user;
  if (base.back() != '/') base += "/";
  return base + ".velmo";
}

Result<std::string> keyDir() {
  VASSIGN(std::string h, home());
  std::string dir = h + "/keys";
  VTRY(mkdirAll(dir));
  return dir;
}

Result<std::string> statePath() {
  VASSIGN(std::string h, home());
  VTRY(mkdirAll(h));
  return h + "/state";
}

namespace {

// The state file's record, read from path; an empty state when the file does not exist.
Result<State> readState(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return State{};
    return Err(sysError("open", path, errno));
  }
  ::close(fd);
  VASSIGN(std::string data, readFile(path));
  auto v = json::Parse(data);
  if (!v) return Err(path + " is damaged: " + v.error().msg);
  auto st = decodeState(*v);
  if (!st) return Err(path + " is damaged: " + st.error().msg);
  return std::move(*st);
}

// An exclusive lock on the state, held from the re-reading of the file to its replacement, so
// that runs sharing one home apply their changes one after the other. The lock file stays: it
// holds nothing, and removing it would let two runs lock two different files.
std::function<void(long pid)>& stateWaiting() {
  static std::function<void(long pid)> hook;
  return hook;
}

class StateLock {
 public:
  // Waits as a run waits for the copy's lock, with the same line after a second.
  static Result<StateLock> take(const std::string& statePath) {
    const std::string path = statePath + ".lock";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return Err(sysError("open", path, errno));
    if (!mirror::LockFile(fd, LOCK_EX, stateWaiting())) {
      const int e = errno;
      ::close(fd);
      return Err(sysError("lock", path, e));
    }
    return StateLock(fd);
  }
  StateLock(StateLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;
  StateLock& operator=(StateLock&&) = delete;
  ~StateLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }

 private:
  explicit StateLock(int fd) : fd_(fd) {}
  int fd_;
};

// This run's state applied to what the file holds now: logs it lacks are added, pins are never
// replaced, and every seen number is the higher of the two. A different key pinned meanwhile by
// another run for the same log is refused as a changed key.
Status mergeInto(State& now, const State& mine) {
  for (const auto& [addr, ls] : mine.Logs) {
    auto it = now.Logs.find(addr);
    if (it == now.Logs.end()) {
      now.Logs.emplace(addr, ls);
      continue;
    }
    LogState& cur = it->second;
    const bool pinnedThere = !cur.LogKey.Ed25519.empty() || !cur.LogKey.MLDSA65.empty();
    if (pinnedThere && (cur.LogKey.Ed25519 != ls.LogKey.Ed25519 || cur.LogKey.MLDSA65 != ls.LogKey.MLDSA65))
      return ExitErr(1, "the log key changed: pinned " + cur.LogKey.KeyID + ", the log now shows " + ls.LogKey.KeyID);
    cur.LogKey = ls.LogKey;
    cur.hasSeen = cur.hasSeen || ls.hasSeen;
    for (const auto& [tag, n] : ls.Seen) {
      uint64_t& have = cur.Seen[tag];
      if (n > have) have = n;
    }
    if (ls.Monitor && (!cur.Monitor || *ls.Monitor > *cur.Monitor)) cur.Monitor = ls.Monitor;
  }
  // The larger checked checkpoint stands; at one size the one recorded first does.
  for (const auto& [keyID, tip] : mine.Checked) {
    auto it = now.Checked.find(keyID);
    if (it == now.Checked.end() || tip.TreeSize > it->second.TreeSize) now.Checked[keyID] = tip;
  }
  return {};
}

// Temporary files are named <path>.tmp.<pid>.<random>. Under the state lock no other run is
// between writing one and renaming it, so one that remains is a leftover of a run that died
// there; a file whose run still lives (pid reuse, or a run that does not lock) is left alone.
void removeLeftovers(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  const std::string prefix = (slash == std::string::npos ? path : path.substr(slash + 1)) + ".tmp.";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.rfind(prefix, 0) != 0) continue;
    const std::string rest = name.substr(prefix.size());
    const size_t dot = rest.find('.');
    if (dot != std::string::npos && dot > 0 && dot <= 9 &&
        rest.find_first_not_of("0123456789") == dot) {
      const pid_t pid = static_cast<pid_t>(std::stol(rest.substr(0, dot)));
      if (pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM)) continue;  // that run lives
    }
    // Older runs named them <path>.tmp.<random>, without a pid: under the lock they are dead too.
    ::unlinkat(::dirfd(d), name.c_str(), 0);
  }
  ::closedir(d);
}

// Writes data to a new file of a unique name beside path and renames it over path.
Status replaceFile(const std::string& path, std::string_view data) {
  std::string tmp = path + ".tmp." + std::to_string(::getpid()) + ".XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // made with mode 0600
  if (fd < 0) return Err(sysError("create", path + ".tmp", errno));
  ::close(fd);
  auto written = writeFile0600(tmp, data);
  if (written && ::rename(tmp.c_str(), path.c_str()) != 0) written = Err(sysError("rename", tmp, errno));
  if (!written) {
    ::unlink(tmp.c_str());
    return written;
  }
  // The rename itself reaches the disk with the directory.
  const std::string dir = path.substr(0, path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/'));
  if (const int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace

Result<std::optional<CheckedTip>> checkedTip(const std::string& keyID) {
  VASSIGN(State st, loadState());
  auto it = st.Checked.find(keyID);
  if (it == st.Checked.end()) return std::optional<CheckedTip>();
  return std::optional<CheckedTip>(it->second);
}

Status recordChecked(const std::string& keyID, const CheckedTip& tip) {
  State mine;
  mine.Checked[keyID] = tip;
  return mine.save();
}

void setStateWaiting(std::function<void(long pid)> waiting) { stateWaiting() = std::move(waiting); }

Result<State> loadState() {
  VASSIGN(std::string path, statePath());
  return readState(path);
}

Status State::save() {
  VASSIGN(std::string path, statePath());
  VASSIGN(StateLock lock, StateLock::take(path));
  VASSIGN(State now, readState(path));  // a damaged file is left as it is
  VTRY(mergeInto(now, *this));
  removeLeftovers(path);
  VTRY(replaceFile(path, json::WriteIndent(encodeState(now))));
  *this = std::move(now);
  return {};
}

}  // namespace velmo::logclient
