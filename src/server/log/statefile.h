// The server's own record of the newest checkpoint it has signed or adopted from its store: one
// small file (--state), kept apart from the database so that it is not put back when the database
// is restored from an older backup. At start the store must reach it: a store that holds fewer
// entries than the record, or other entries at the record's size, would give new entries numbers
// that clients have already seen with other contents (a fork), and is refused.
//
// The file is one header line, "velmo-logd state 1 <length> <sha256 of the note>", then the
// signed note of the checkpoint. It is replaced whole: written to a temporary file beside it
// (owner-only), synced, renamed over the old one, and the directory synced, so that a crash leaves
// either the old record or the new one, never a mixture.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace velmo::server {

// The longest file the reader accepts; a note is about 7 KB.
inline constexpr size_t kMaxStateFile = 64 * 1024;

// The note held by the bytes of a state file; fails with a short reason when they are not a whole
// state file. The note's signatures are the caller's to check.
Result<std::string> ParseStateFile(std::string_view bytes);

// The bytes of a state file holding note.
std::string StateFileText(std::string_view note);

class StateFile {
 public:
  // Binds the record to path; opens its directory, which must exist. Nothing is read or written.
  static Result<std::unique_ptr<StateFile>> Open(const std::string& path);
  ~StateFile();
  StateFile(const StateFile&) = delete;
  StateFile& operator=(const StateFile&) = delete;

  // The note in the file; nothing when there is no file. Fails when the file cannot be read or is
  // not a whole state file.
  Result<std::optional<std::string>> Read() const;
  // Replaces the record with note; durable once it succeeds. One caller at a time.
  Status Keep(std::string_view note);
  const std::string& path() const { return path_; }

 private:
  StateFile() = default;
  std::string path_, tmp_;
  int dirFd_ = -1;
};

}  // namespace velmo::server
