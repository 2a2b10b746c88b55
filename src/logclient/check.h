// The checks a log read from outside must pass before anything in it is used: the checkpoint's
// note under the log key and against its fields, and a replay of entries against the checkpoint.
#pragma once

#include <utility>

#include "base/result.h"
#include "keys/keys.h"
#include "logclient/bundle.h"
#include "logd/logd.h"
#include "tlog/tlog.h"

namespace velmo::logclient {

// The checkpoint record in tlog form: "checkpoint root", "checkpoint note hash".
Result<tlog::Checkpoint> cpOf(const logd::CheckpointView& v);

// The snapshot's checkpoint, once its note verifies under pub ("checkpoint signature does not
// verify under the pinned log key") and its size and root are the note's ("checkpoint fields do
// not match its signed note"). The entries are not looked at.
Result<tlog::Checkpoint> checkedCheckpoint(const Snapshot& s, const keys::PublicKey& pub);

// Checks a whole snapshot under the log's public key: the note's signatures, the note against the
// checkpoint's fields, and a replay of every entry against the checkpoint.
Result<std::pair<tlog::Log, tlog::Checkpoint>> rebuild(const Snapshot& s, const keys::PublicKey& pub);
// The same, moving the entries into the log instead of copying them; s keeps its other members
// and is left without entries.
Result<std::pair<tlog::Log, tlog::Checkpoint>> rebuild(Snapshot&& s, const keys::PublicKey& pub);

}  // namespace velmo::logclient
