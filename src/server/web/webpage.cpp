#include "server/web/webpage.h"

#include <mutex>
#include <vector>

namespace velmo::server {

const WebFile* FindWebFile(std::string_view path) {
  if (path == "/") path = "/index.html";
  for (size_t i = 0; i < kWebFileCount; ++i)
    if (path == kWebFiles[i].path) return &kWebFiles[i];
  return nullptr;
}

std::shared_ptr<const std::string> WebBody(const WebFile& file) {
  static std::once_flag once;
  static std::vector<std::shared_ptr<const std::string>> bodies;
  std::call_once(once, [] {
    for (size_t i = 0; i < kWebFileCount; ++i)
      bodies.push_back(std::make_shared<const std::string>(kWebFiles[i].body));
  });
  return bodies[static_cast<size_t>(&file - kWebFiles)];
}

}  // namespace velmo::server
