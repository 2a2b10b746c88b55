// The log key this computer trusts: pinned on first contact with a log, checked on every later one.
#pragma once

#include <iosfwd>
#include <string>

#include "base/result.h"
#include "keys/keys.h"
#include "logclient/bundle.h"
#include "logclient/home.h"
#include "logd/logd.h"

namespace velmo::logclient {

// The public key of a log key record: "ed25519 public key", the ML-DSA-65 parser's message,
// "key id mismatch", or a base64 decoding failure.
Result<keys::PublicKey> pubOf(const logd::LogKey& k);

// Pins the log key on first contact (saving the state file and writing the line
// "..  log key    pinned <key id> on first use (<base>)" to notes) or checks it against the pin
// (an exit error of status 1 when either public key changed); gives the key to trust.
Result<keys::PublicKey> pinned(State& st, const std::string& base, const logd::LogKey& k, std::ostream& notes);

// The key a bundle is checked under: the key pinned for its server, which must be the bundle's
// own (else an exit error of status 1), or else the bundle's own, with a line on notes saying so.
Result<keys::PublicKey> bundleKey(const Snapshot& s, State& st, std::ostream& notes);

}  // namespace velmo::logclient
