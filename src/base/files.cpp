#include "base/files.h"

#include <sys/stat.h>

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

}  // namespace velmo
