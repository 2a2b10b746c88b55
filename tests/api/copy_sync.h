// What the tests of the local copy share: the log's key, one sync through the copy as the
// commands run it, the copy's folder, and the first line a waiting child run writes.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "keys/keys.h"
#include "logclient/api.h"
#include "logclient/bundle.h"
#include "logclient/check.h"
#include "logclient/part.h"
#include "logclient/pin.h"
#include "logclient/sync.h"
#include "temp_home.h"

namespace velmo::logclient::copytest {

inline const keys::Key& LogKeyPair() {
  static const keys::Key k = keys::Generate("signing", "velmo-log").value();
  return k;
}

// The whole log as a sync left it in the copy, read back as bundle and monitor read it.
struct Copied {
  std::vector<tlog::Entry> entries;
  tlog::Checkpoint cp;
};

// One sync through the copy, as the commands run it, then the copy read whole: every entry
// hashed again and the tree checked against the checkpoint (a copy found changed on disk is set
// aside and read again from the log, as for the commands).
struct Sync {
  std::ostringstream notes;
  Snapshot snap;
  Reached<Copied> run(const std::string& base) {
    ApiClient api(base);
    notes.str("");
    snap = Snapshot{};
    return onCopy(api, LogKeyPair().Public(), snap, notes, nullptr, [](Synced& synced) -> Result<Copied> {
      Copied out{{}, synced.cp};
      VTRY(synced.copy.ScanChecked(0, [&](const tlog::Entry& e) -> Status {
        out.entries.push_back(e);
        return {};
      }));
      return out;
    });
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

}  // namespace velmo::logclient::copytest
