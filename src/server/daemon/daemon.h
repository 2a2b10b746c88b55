// velmo-logd as a program: its command line, the log key file, and the serving loop that ends
// cleanly on SIGTERM or SIGINT.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <set>
#include <string>
#include <vector>

#include "base/result.h"
#include "keys/keys.h"
#include "server/log/cosigners.h"
#include "server/log/limits.h"
#include "server/store/store.h"

namespace velmo::server {

inline constexpr const char* kPassphraseEnv = "VELMO_LOGD_PASSPHRASE";

struct Options {
  std::string listen = "127.0.0.1:7400";
  std::string db = "velmo-log.db";  // an SQLite path, or a postgres:// or postgresql:// URL
  std::string copyFrom;              // copy this SQLite log into the --db PostgreSQL database, then exit
  std::string key = "log.key";
  std::string noteName = "velmo.log";
  int64_t refreshSeconds = 300;
  int64_t scanSeconds = 86400;  // the background check of the stored entries (0: off)
  uint64_t threads = 32;
  uint64_t connectionsPerAddress = 64;  // open connections of one client address (0: no limit)
  uint64_t pageCacheMiB = 256;
  // Memory against clients that send or read slowly or not at all (see HttpOptions).
  uint64_t bodyMemoryMiB = 128;    // submission bodies being read or served, in all
  uint64_t answerMemoryMiB = 128;  // answers not yet taken by their clients, in all
  uint64_t minReadRate = 1024;     // bytes/s a client must take its answers at, over 30 s (0: any)
  bool quiet = false;
  // Witness records (off unless --witness).
  bool witness = false;
  std::set<std::string> witnessAllow;
  std::string witnessAuth, witnessCA;
  uint64_t witnessTimeoutSeconds = 10;
  // The server's own record of its newest checkpoint (empty: the key file's path + ".state"), and
  // the limits on submissions (see server/log/statefile.h and server/log/limits.h).
  std::string state;
  double addressRate = kDefaultAddressRate, addressBurst = kDefaultAddressBurst;
  double rootRate = kDefaultRootRate, rootBurst = kDefaultRootBurst;
  uint64_t minFreeDiskMiB = kDefaultMinFreeDiskMiB;
  // The cosigners each new checkpoint is pushed to (--cosigner URL=KEYID, repeatable).
  std::vector<CosignerTarget> cosigners;
  bool help = false;
  bool version = false;
};

// The usage text printed by --help.
std::string Usage();

// Reads the arguments after the program name: "--flag value", "--flag=value" (one dash also
// serves). Fails with a message for an unknown flag or a bad value.
Result<Options> ParseArgs(const std::vector<std::string>& args);

// The log key: read from its encrypted file, or, when the file does not exist and the store has
// never been bound to a key, made and written there (owner-only). Says on err which it did.
Result<keys::Key> LoadOrCreateKey(const std::string& path, std::string_view passphrase, Store& store,
                                  std::ostream& err);

// The state file of a run: --state, or beside the key file.
std::string StatePath(const Options& opts);

// Runs the server until SIGTERM or SIGINT; gives the process's exit status.
int Run(const Options& opts, std::ostream& err);

}  // namespace velmo::server
