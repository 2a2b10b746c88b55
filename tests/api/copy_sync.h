// What the tests of the local copy share: the log's key, one sync through the copy as the
// commands run it, the copy's folder, and the first line a waiting child run writes.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include "cli/api.h"
#include "cli/snapshot.h"
#include "keys/keys.h"
#include "temp_home.h"

namespace velmo::cli::copytest {

inline const keys::Key& LogKeyPair() {
  static const keys::Key k = keys::Generate("signing", "velmo-log").value();
  return k;
}

// One sync through the copy, as the commands run it.
struct Sync {
  std::ostringstream notes;
  Snapshot snap;
  Result<Result<Replayed>> run(const std::string& base) {
    ApiClient api(base);
    notes.str("");
    snap = Snapshot{};
    return syncLive(api, LogKeyPair().Public(), snap, notes);
  }
};

inline std::string copyDir(const testing::TempHome& home) {
  return home.path("mirror/" + LogKeyPair().Public().id);
}

// Reads fd up to the end of its first line. A run that waits without a word would hold the
// caller until its lock goes: each read waits a minute at most.
inline std::string firstLine(int fd) {
  std::string said;
  char buf[256];
  while (said.find('\n') == std::string::npos) {
    pollfd pf{fd, POLLIN, 0};
    if (::poll(&pf, 1, 60000) != 1) break;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    said.append(buf, static_cast<size_t>(n));
  }
  return said;
}

}  // namespace velmo::cli::copytest
