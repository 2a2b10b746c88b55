// velmo-cosigner as a program: its command line, its key file, the HTTP routes on which logs push
// new checkpoints, and the pull loop that fetches them itself.
//
//   GET  /key             the cosigner's public key record {"key_id","name","ed25519","mldsa65"}
//   POST /add-checkpoint  a log's new checkpoint (cosign::AddRequest); 200 {"cosignature": line}
//   GET  /logs            what is held for each log watched, and the count of conflicts kept
//   GET  /healthz         200 {"status":"ok"}; 503 once a conflict is kept or the store cannot
//                         be written
//   GET  /metrics         Prometheus text format
//
// Refusals are {"code": ..., "error": ...}; old_size and smaller_size add "size", the size held.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "base/result.h"

namespace velmo::cosigner {

inline constexpr const char* kPassphraseEnv = "VELMO_COSIGNER_PASSPHRASE";

// A log the cosigner watches: its address and the id of its key.
struct LogFlag {
  std::string url;
  std::string keyID;
};

struct Options {
  std::string listen = "127.0.0.1:7500";
  std::string db;
  std::string key;
  std::vector<LogFlag> logs;
  int64_t intervalSeconds = 30;  // 0: no pulling
  std::string name = "velmo-cosigner";
  bool quiet = false;
  bool help = false;
  bool version = false;
};

std::string Usage();

// Reads the arguments after the program name: "--flag value" or "--flag=value".
Result<Options> ParseArgs(const std::vector<std::string>& args);

// Splits "URL=KEYID": an http or https URL (no trailing slash kept) and a signing key id.
Result<LogFlag> ParseLogFlag(std::string_view text);

// Runs the cosigner until SIGTERM or SIGINT; gives the process's exit status.
int Run(const Options& opts, std::ostream& err);

}  // namespace velmo::cosigner
