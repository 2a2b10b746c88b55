// This computer's copy of a log (one per log key, under the home's "mirror" folder), brought up
// to the log's newest checkpoint and checked on the way: the sync every live command reads
// through, with its fork and shrink checks, the evidence it keeps, and a damaged copy set aside.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "base/result.h"
#include "keys/keys.h"
#include "logclient/api.h"
#include "logclient/bundle.h"
#include "logclient/home.h"
#include "logclient/reached.h"
#include "logd/logd.h"
#include "mirror/mirror.h"
#include "tlog/tlog.h"

namespace velmo::logclient {

// Brings the copy up to the log's newest checkpoint and leaves it open (and locked) for the
// caller, with the checkpoint it now matches. The checkpoint's note is checked under pub before
// anything else is downloaded; only entries past the copy's size are fetched; they are replayed
// on top of the copy and stored in one transaction only when the stored tree with them reaches
// the signed root. s receives the log key, the checkpoint record, the server and the format.
//
// Not read: the log's answers failed (no answer, an api error such as "empty", too few
// entries), or the copy could not be opened. Refused, with rebuild's messages: the checkpoint or
// the entries failed their check; or the log's history no longer extends what this computer
// checked (a smaller tree, or a root the stored entries cannot reach): "the log's history no
// longer extends what this computer checked: ..." naming both sizes and roots and the file that
// keeps the log's conflicting checkpoint.
//
// A copy that fails its own checks on opening is moved aside, one line on notes says so, and the
// log is read again from its start. A first sync goes through the copy's staging area
// (mirror::Mirror::Stage) and resumes what an interrupted one kept there; staged entries that
// cannot reach the signed root are thrown away, with one line on notes, and the log is read
// again from its start in the same run. known: the log key record this run already fetched (and
// pinned), so it is not asked for again.
struct Synced {
  mirror::Mirror copy;
  tlog::Checkpoint cp;
};
Reached<Synced> syncCopy(ApiClient& api, const keys::PublicKey& pub, Snapshot& s, std::ostream& notes,
                         const logd::LogKey* known = nullptr);

// Runs fn on the copy after a sync and gives its value. A copy that fn finds damaged (an error
// whose apiCode is mirror::kDamaged) is set aside (one line on notes) and the sync runs once
// more from an empty copy. fn's other failures are errors of the run, as syncCopy's are.
template <class Fn>
auto onCopy(ApiClient& api, const keys::PublicKey& pub, Snapshot& s, std::ostream& notes, const logd::LogKey* known,
            Fn fn) -> Reached<typename std::invoke_result_t<Fn, Synced&>::value_type>;

// The copy's figures for display (mirror::Peek), given only when the copy passes its own check:
// its checkpoint's note verifies under pub, its stored tree reaches that checkpoint's root and its
// lookup rows match their digests. A copy that fails says why; it is not set aside here.
Result<std::optional<mirror::Summary>> peekChecked(const std::string& dir, const keys::PublicKey& pub,
                                                  const mirror::LockWait& waiting = {});

// Moves a damaged copy's folder aside, with the line "..  mirror     <why>; moved to <path>, read
// again from the log" on notes.
Status setAside(const std::string& dir, const std::string& why, std::ostream& notes);

// The entry at index of the log's newest checkpoint and its proof under it, read from the copy
// after a sync (and checked against the copy's tree); nothing when index lies beyond the
// checkpoint.
struct LoggedEntry {
  tlog::Entry entry;
  tlog::Proof proof;
  tlog::Checkpoint cp;
};
Reached<std::optional<LoggedEntry>> readEntry(ApiClient& api, const keys::PublicKey& pub, Snapshot& s,
                                              std::ostream& notes, uint64_t index);

// Pins or checks the log key (the pin line on notes), syncs the copy and writes the log as a
// bundle to out straight from it, ref naming the image, in the layout WriteSnapshot writes.
// Refused: syncCopy's failed checks, or a copy found changed on the way.
Reached<void> writeBundle(ApiClient& api, State& st, std::ostream& notes, const std::string& ref, std::ostream& out);

template <class Fn>
auto onCopy(ApiClient& api, const keys::PublicKey& pub, Snapshot& s, std::ostream& notes, const logd::LogKey* known,
            Fn fn) -> Reached<typename std::invoke_result_t<Fn, Synced&>::value_type> {
  using T = typename std::invoke_result_t<Fn, Synced&>::value_type;
  for (int attempt = 0;; ++attempt) {
    std::string why, dir;
    {
      Reached<Synced> synced = syncCopy(api, pub, s, notes, known);
      if (!synced.passed()) return Reached<T>::FailureOf(std::move(synced));
      auto got = fn(*synced);
      if (got) {
        if constexpr (std::is_void_v<T>) return Reached<T>();
        else return Reached<T>(std::move(*got));
      }
      if (got.error().apiCode != mirror::kDamaged) return Fail(std::move(got).error());
      why = got.error().msg;
      dir = synced->copy.Dir();
    }  // the copy is closed and unlocked here
    if (attempt > 0) return Err(why);
    VTRY(setAside(dir, why, notes));
  }
}

}  // namespace velmo::logclient
