// The checked part of a log that a verification of one repository (and tag) reads, with the
// checkpoint it is checked against: live, what the copy finds for them after a sync (a copy found
// damaged on the way is set aside and read again); from a bundle file, streamed and checked as a
// whole replay checks it, keeping only the entries the verification engine can read.
#pragma once

#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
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
  // The cosigned checkpoint and its tally under the trusted cosigners, when they were asked for.
  std::optional<CosignedFinding> cosigned;
};

// The cosigners a run trusts and how many of them must have cosigned; none: no cosigner check.
struct CosignerRule {
  std::span<const std::string> trusted;
  size_t quorum = 0;
};

// Live: pins or checks the log key (the pin line on notes), then onCopy. Not read and refused as
// syncCopy's.
// With cosigners: the newest cosigned checkpoint the log serves within the copy is read and
// checked against the copy (liveCosigned), and kept in the copy when it passes.
Reached<Part> livePart(ApiClient& api, State& st, std::ostream& notes, std::string_view repo, std::string_view tag,
                       const CosignerRule& cosigners = {});

// From a bundle file. Not read: the file cannot be read, "this file is not a VELMO bundle" (an
// exit error of status 2), a log key that differs from the pin (status 1). Refused: the
// checkpoint's note, the replay ("the entries do not match the signed checkpoint: ..."), or a
// history that contradicts what this computer checked or its copy. With cosigners: the bundle's
// cosigned checkpoint is checked against the bundle's own entries; a bundle without one (or with
// one that cannot be read) gives a finding, not a failure.
Reached<Part> bundlePart(const std::string& path, State& st, std::ostream& notes, std::string_view repo,
                         const mirror::LockWait& waiting, const CosignerRule& cosigners = {});

}  // namespace velmo::logclient
