#include "server/log/statefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/encoding.h"
#include "base/files.h"
#include "crypto/sha256.h"

namespace velmo::server {
namespace {

constexpr std::string_view kMagic = "velmo-logd state 1 ";

std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

std::string StateFileText(std::string_view note) {
  std::string t(kMagic);
  t += std::to_string(note.size()) + " " + HexEncode(crypto::Sha256(note)) + "\n";
  t.append(note);
  return t;
}

Result<std::string> ParseStateFile(std::string_view b) {
  if (b.size() > kMaxStateFile) return Err("it is longer than " + std::to_string(kMaxStateFile) + " bytes");
  if (b.substr(0, kMagic.size()) != kMagic) return Err("it does not begin with \"velmo-logd state 1\"");
  const size_t eol = b.find('\n');
  if (eol == std::string_view::npos) return Err("its first line has no end");
  std::string_view note = b.substr(eol + 1);
  // Only the exact form this server writes is taken, so that what is read is what was written.
  if (StateFileText(note) == b) return std::string(note);
  std::string_view head = b.substr(kMagic.size(), eol - kMagic.size());
  if (head.substr(0, head.find(' ')) != std::to_string(note.size()))
    return Err("its note is cut short, has bytes after it, or its first line is damaged");
  return Err("its note does not match its hash");
}

Result<std::unique_ptr<StateFile>> StateFile::Open(const std::string& path) {
  if (path.empty()) return Err("the state file needs a path");
  auto s = std::unique_ptr<StateFile>(new StateFile());
  s->path_ = path;
  // One temporary name per process, so that two servers given the same path never write into
  // each other's half-made file.
  s->tmp_ = path + ".tmp-" + std::to_string(getpid());
  const std::string dir = DirOf(path);
  s->dirFd_ = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (s->dirFd_ < 0) return Err("cannot open the directory " + dir + " of the state file: " + std::strerror(errno));
  return s;
}

StateFile::~StateFile() {
  if (dirFd_ >= 0) close(dirFd_);
}

Result<std::optional<std::string>> StateFile::Read() const {
  // More than the largest state file is refused by the parser; no need to read on.
  VASSIGN(std::optional<std::string> read, ReadFileUpTo(path_, kMaxStateFile, "state file"));
  if (!read) return std::optional<std::string>();
  const std::string& bytes = *read;
  auto note = ParseStateFile(bytes);
  if (!note) return Err("the state file " + path_ + " is damaged: " + note.error().msg);
  return std::optional<std::string>(std::move(*note));
}

Status StateFile::Keep(std::string_view note) {
  VTRY(ReplaceFile(path_, tmp_, StateFileText(note), "state file"));
  if (fsync(dirFd_) != 0) return Err("cannot sync the directory of the state file " + path_ + ": " + std::strerror(errno));
  return {};
}

}  // namespace velmo::server
