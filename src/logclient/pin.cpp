/*
 * Settles which public key a live log or a bundle is checked under. Both paths look up the server
 * address in the state's pins and compare the two encoded keys as text, leaving the key id out.
 * Without a pin, a live log's key is saved first, while a bundle's is used with the state
 * untouched.
 */
#include "logclient/pin.h"

#include <ostream>
#include <utility>

#include "base/encoding.h"

namespace velmo::logclient {

Result<keys::PublicKey> pubOf(const logd::LogKey& k) {
  VASSIGN(Bytes ed, Base64Decode(k.Ed25519));
  VASSIGN(Bytes ml, Base64Decode(k.MLDSA65));
  return keys::ParsePublic("signing", k.KeyID, ed, ml);
}

Result<keys::PublicKey> pinned(State& st, const std::string& base, const logd::LogKey& k, std::ostream& notes) {
  auto it = st.Logs.find(base);
  if (it != st.Logs.end()) {
    const logd::LogKey& p = it->second.LogKey;
    if (p.Ed25519 != k.Ed25519 || p.MLDSA65 != k.MLDSA65)
      return ExitErr(1, "the log key changed: pinned " + p.KeyID + ", the log now shows " + k.KeyID);
  } else {
    LogState ls;
    ls.LogKey = k;
    ls.hasSeen = true;
    it = st.Logs.emplace(base, std::move(ls)).first;
    if (auto saved = st.save(); !saved) {
      st.Logs.erase(it);  // not pinned on disk, so not pinned in memory either
      return Fail(std::move(saved).error());
    }
    // The iterator from before the save may no longer point into the map, so the entry is looked
    // up again.
    it = st.Logs.find(base);  // the save re-read the file into st
    notes << "..  log key    pinned " << k.KeyID << " on first use (" << base << ")\n";
  }
  // The same key material: the log's current texts replace the pinned ones in memory.
  it->second.hasSeen = true;
  // This follows the save, so a changed key id reaches the file only with a later one.
  it->second.LogKey = k;
  return pubOf(k);
}

Result<keys::PublicKey> bundleKey(const Snapshot& s, State& st, std::ostream& notes) {
  logd::LogKey key = s.LogKey;
  if (auto it = st.Logs.find(s.Server); it != st.Logs.end()) {
    const logd::LogKey& p = it->second.LogKey;
    if (p.Ed25519 != s.LogKey.Ed25519 || p.MLDSA65 != s.LogKey.MLDSA65)
      return ExitErr(1, "the bundle's log key differs from the key pinned for " + s.Server);
    // The key material is equal here, so this matters for the key id: the pinned one is parsed,
    // not the bundle's.
    key = p;
  } else {
    notes << "..  log key    " << s.LogKey.KeyID << " taken from the bundle (not pinned on this computer)\n";
  }
  return pubOf(key);
}

}  // namespace velmo::logclient
