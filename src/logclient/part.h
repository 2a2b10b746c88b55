// The checked part of a log that a verification of one repository (and tag) reads, with the
// checkpoint it is checked against: live, what the copy finds for them after a sync (a copy found
// damaged on the way is set aside and read again); from a bundle file, streamed and checked as a
// whole replay checks it, keeping only the entries the verification engine can read.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "keys/keys.h"
#include "logclient/api.h"
#include "logclient/bundle.h"
#include "logclient/home.h"
#include "logclient/reached.h"
#include "mirror/mirror.h"
#include "tlog/tlog.h"
#include "verify/verify.h"

namespace velmo::logclient {

struct Part {
  Snapshot snap;  // the log key, the checkpoint record, the server; never the entries
  keys::PublicKey pub;
  std::unique_ptr<verify::Source> source;
  tlog::Checkpoint cp;
};

// Live: pins or checks the log key (the pin line on notes), then onCopy. Not read and refused as
// syncCopy's.
Reached<Part> livePart(ApiClient& api, State& st, std::ostream& notes, std::string_view repo, std::string_view tag);

// From a bundle file. Not read: the file cannot be read, "this file is not a VELMO bundle" (an
// exit error of status 2), a log key that differs from the pin (status 1). Refused: the
// checkpoint's note, the replay ("the entries do not match the signed checkpoint: ..."), or a
// history that contradicts what this computer checked or its copy.
Reached<Part> bundlePart(const std::string& path, State& st, std::ostream& notes, std::string_view repo,
                         const mirror::LockWait& waiting);

}  // namespace velmo::logclient
