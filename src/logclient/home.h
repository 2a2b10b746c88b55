// The home directory and the local state file.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "base/result.h"
#include "logd/logd.h"

namespace velmo::logclient {

struct LogState {
  logd::LogKey LogKey;
  std::map<std::string, uint64_t> Seen;
  bool hasSeen = false;  // false when "seen" was absent or null in the file
  // "monitor": the entry index the next `velmo monitor` run starts at; written only once set.
  std::optional<uint64_t> Monitor;
};

// The newest checkpoint of one log that this computer checked, kept outside the log's local copy
// so that losing or damaging the copy does not lose it: every later copy, sync and bundle of the
// log must extend it. Hashes are lowercase hexadecimal, as the log writes them.
struct CheckedTip {
  uint64_t TreeSize = 0;
  std::string Root;
  std::string NoteHash;
};

struct State {
  std::map<std::string, LogState> Logs;
  // "checked": per log key id, the newest checkpoint checked on this computer. Keyed by the log
  // key, not the address: one log reached under two addresses has one history.
  std::map<std::string, CheckedTip> Checked;
  // Writes this state into the state file under an exclusive lock (a "state.lock" file beside
  // it): the file is read again, this state is applied to what it holds now (logs added, pins
  // never replaced, seen numbers only raised), and the result replaces it through a temporary
  // file of a unique name and a rename. This record then holds the merged state. A key pinned
  // meanwhile by another run that differs from this one's fails as a changed key (status 1).
  // A checked checkpoint is kept when it is larger than the one the file holds. Temporary files
  // left by runs that died while saving are removed.
  Status save();
};

// The newest checkpoint checked on this computer for the log key keyID, read from the state
// file; nothing when none was recorded.
Result<std::optional<CheckedTip>> checkedTip(const std::string& keyID);
// Raises the record for keyID to tip (kept when the file holds a larger one), under the state
// file's lock.
Status recordChecked(const std::string& keyID, const CheckedTip& tip);

// Told once when a save of the state file has waited more than a second for another run's lock
// on it ("state.lock"), with that run's pid (0 when unknown). One for the process; unset by
// default.
void setStateWaiting(std::function<void(long pid)> waiting);

// VELMO_HOME when set and not empty, else the user's home directory joined with ".velmo".
Result<std::string> home();
// The "keys" directory in the home, created (0700, with parents) when missing.
Result<std::string> keyDir();
// The "state" file's path, after creating the home directory when missing.
Result<std::string> statePath();
// The state file's record; an empty state when the file does not exist.
Result<State> loadState();

// Files and directories with owner-only permissions.
Status mkdirAll(const std::string& path);  // 0700
Status writeFile0600(const std::string& path, std::string_view data);
Result<std::string> readFile(const std::string& path);

}  // namespace velmo::logclient
