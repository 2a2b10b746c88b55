#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmo {

Status MkdirAll(const std::string& path) {
  if (path.empty()) return {};
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Err("mkdir " + path + ": not a directory");
  }
  const size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) VTRY(MkdirAll(path.substr(0, slash)));
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    return Err("mkdir " + path + ": " + std::strerror(errno));
  return {};
}

Result<std::optional<std::string>> ReadFileUpTo(const std::string& path, size_t limit, std::string_view noun) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Err("cannot read the " + std::string(noun) + " " + path + ": " + std::strerror(errno));
  }
  std::string bytes;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Err("cannot read the " + std::string(noun) + " " + path + ": " + std::strerror(err));
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
    if (bytes.size() > limit) break;
  }
  ::close(fd);
  return std::optional<std::string>(std::move(bytes));
}

Status ReplaceFile(const std::string& path, const std::string& tmp, std::string_view bytes, std::string_view noun) {
  const std::string name(noun);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Err("cannot write the " + name + " " + tmp + ": " + std::strerror(errno));
  auto fail = [&](const char* what, int err) {
    if (fd >= 0) ::close(fd);
    (void)::unlink(tmp.c_str());
    return Err(std::string("cannot ") + what + " the " + name + " " + tmp + ": " + std::strerror(err));
  };
  // The file may have been left by an earlier run with other permissions.
  if (::fchmod(fd, 0600) != 0) return fail("protect", errno);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("write", n < 0 ? errno : EIO);
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync", errno);
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail("write", errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    (void)::unlink(tmp.c_str());
    return Err("cannot put the " + name + " in place at " + path + ": " + std::strerror(err));
  }
  return {};
}

}  // namespace velmo
