// velmo-cosigner: an independent witness that cosigns the checkpoints of velmo logs.
#include <iostream>
#include <string>
#include <vector>

#include "base/config.h"
#include "cosigner/cosigner.h"

// Parses the arguments and passes them to Run, whose result becomes the exit status. Bad arguments
// give 2; help and version print to standard output and give 0, with help winning if both are set.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto opts = velmo::cosigner::ParseArgs(args);
  if (!opts) {
    std::cerr << "velmo-cosigner: " << opts.error().msg << "\n";
    return 2;
  }
  if (opts->help) {
    std::cout << velmo::cosigner::Usage();
    return 0;
  }
  if (opts->version) {
    std::cout << "velmo-cosigner " << velmo::config::kVersion << "\n";
    return 0;
  }
  return velmo::cosigner::Run(*opts, std::cerr);
}
