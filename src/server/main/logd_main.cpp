// velmo-logd: the velmo transparency log server.
#include <iostream>
#include <string>
#include <vector>

#include "base/config.h"
#include "server/daemon/daemon.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto opts = velmo::server::ParseArgs(args);
  if (!opts) {
    std::cerr << "velmo-logd: " << opts.error().msg << "\n";
    return 2;
  }
  if (opts->help) {
    std::cout << velmo::server::Usage();
    return 0;
  }
  if (opts->version) {
    std::cout << "velmo-logd " << velmo::config::kVersion << "\n";
    return 0;
  }
  return velmo::server::Run(*opts, std::cerr);
}
