// A large log written straight into a store, for the benchmarks that need one quickly.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "crypto/sha256.h"
#include "docs/docs.h"
#include "keys/keys.h"
#include "server/log/sequencer.h"
#include "server/store/compact.h"
#include "server/store/store.h"
#include "tlog/tlog.h"

namespace velmo::bench {

// The checkpoint of a tree of n leaves with that root, signed by logKey as velmo-logd signs one.
inline Result<tlog::Checkpoint> SignedCheckpoint(const keys::Key& logKey, uint64_t n, const tlog::Hash& root,
                                                 int64_t time) {
  tlog::Checkpoint cp;
  cp.TreeSize = n;
  cp.Root = root;
  cp.Time = time;
  cp.Slot = n;
  const std::string text = server::NoteText(n, cp.Root, cp.Time);
  VASSIGN(keys::Signatures sigs, logKey.Sign(text));
  cp.Note = text + "\xE2\x80\x94 velmo.log " + keys::B64(sigs.ed) + "\n\xE2\x80\x94 velmo.log " + keys::B64(sigs.ml) + "\n";
  cp.NoteHash = crypto::Sha256(cp.Note);
  return cp;
}

// n tag statements (64 real envelopes signed by `signing`, in turn) and one checkpoint signed by
// logKey over all of them, in transactions of 10,000 entries.
inline Status FillStore(server::Store& store, uint64_t n, const keys::Key& logKey, const keys::Key& signing) {
  constexpr int64_t kTime = 1767225600;
  std::vector<std::string> pool;
  for (int i = 0; i < 64; ++i) {
    VASSIGN(auto doc, docs::Tag(signing, "bench.example/app", "p" + std::to_string(i), "sha256:" + std::string(64, 'a'),
                                1, "", kTime));
    pool.push_back(std::move(doc.envelope));
  }
  server::CompactRange range;
  for (uint64_t done = 0; done < n;) {
    VASSIGN(auto txn, store.Write());
    for (uint64_t i = 0; i < 10000 && done < n; ++i, ++done) {
      tlog::Entry e{done, "tag", pool[done % pool.size()], done + 1, kTime};
      const tlog::Hash leaf = tlog::leafHash(e.Index, e.Kind, e.Body);
      VTRY(txn->Append(e, leaf, {}));
      range.Append(leaf);
    }
    if (done == n) {
      VASSIGN(tlog::Checkpoint cp, SignedCheckpoint(logKey, n, range.Root(), kTime));
      VTRY(txn->AddCheckpoint(cp));
    }
    VTRY(txn->Commit());
  }
  return {};
}

}  // namespace velmo::bench
