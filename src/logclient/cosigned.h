// Cosigned checkpoints: the log's answer that carries a checkpoint with the cosignatures of the
// independent servers that checked it, and the client's check of such an answer under a rule's
// trusted cosigners.
//
// The answer (GET /api/v1/cosignatures[?size=N]), also kept in bundles as their "cosigned"
// member:
//   {"checkpoint": <the checkpoint record, as the log's checkpoint answer gives it>,
//    "cosigners": [{"key_id", "name", "ed25519", "mldsa65"}, ...],
//    "cosignatures": ["cosignature/v1 k_... <time> <b64> <b64>", ...]}
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "cosign/cosignature.h"
#include "json/json.h"
#include "keys/keys.h"
#include "logd/logd.h"
#include "mirror/mirror.h"
#include "tlog/tlog.h"

namespace velmo::logclient {

// At most this many cosigner records and cosignature lines are read from one answer: far more
// than any rule lists, and few enough that a hostile answer cannot make a run check thousands of
// ML-DSA signatures.
inline constexpr size_t kMaxCosigners = 64;

struct CosignaturesView {
  logd::CheckpointView Checkpoint;
  std::vector<json::Value> Cosigners;     // key records, as given (checked when counted)
  std::vector<std::string> Cosignatures;  // one line each
};
json::Value ToJson(const CosignaturesView& v);
// Reads the answer leniently (unknown members ignored): the decoder's messages, and
// "cosignatures: more than 64 cosigners" or "... cosignature lines" past the cap.
Status FromJson(const json::Value& v, CosignaturesView& out);

// The outcome of checking one cosigned checkpoint.
struct CosignedCheck {
  tlog::Checkpoint Cp;  // the cosigned checkpoint, its note checked under the log key
  cosign::Tally Tally;  // who of the trusted cosigners cosigned it, and the quorum
  std::vector<std::string> Problems;  // lines that could not be read, records that failed
};

// The root of the tree of the given size as this computer knows it (its copy, or a bundle's
// replayed entries); an error when it does not hold that size.
using RootAt = std::function<Result<tlog::Hash>(uint64_t size)>;

// Checks a cosigned checkpoint: its note must verify under logKey and match its fields
// ("cosigned checkpoint signature does not verify under the pinned log key", "cosigned
// checkpoint fields do not match its signed note"), its root must be the root this computer
// holds for its size ("cosigned checkpoint <n> has root <hex>, this computer's copy has <hex>";
// a size it does not hold: "cosigned checkpoint <n> is beyond the <m> entries checked here"),
// then cosign::Count tallies the trusted cosigners' valid cosignatures. Lines that cannot be
// decoded and records that fail their own check are left out of the tally (named in Problems).
// With no trusted cosigners only the checkpoint is checked and the tally stays empty.
Result<CosignedCheck> checkCosigned(const CosignaturesView& v, const keys::PublicKey& logKey, uint64_t held,
                                    const RootAt& rootAt, std::span<const std::string> trusted, size_t quorum);

}  // namespace velmo::logclient

namespace velmo::logclient {

// What a run found of the log's cosigned checkpoints, for a rule that lists cosigners.
struct CosignedFinding {
  std::optional<CosignedCheck> check;    // the cosigned checkpoint counted, when one was read
  std::string problem;                   // why none was counted (when check is empty)
  std::optional<CosignaturesView> view;  // the answer counted, as read
};

// Reads and checks the newest cosigned checkpoint the log serves within the held entries: the
// newest one, or, when that is beyond them, the newest of exactly the held size. Never fails:
// a log without cosignatures, an unreachable answer or one that fails its check is a problem.
CosignedFinding liveCosigned(const std::function<Result<CosignaturesView>(std::optional<uint64_t>)>& fetch,
                             const keys::PublicKey& logKey, uint64_t held, const RootAt& rootAt,
                             std::span<const std::string> trusted, size_t quorum);

// Keeps a checked answer in the copy unless the copy holds a newer one; a failure to write is
// let go (the next run fetches the answer again).
void keepCosigned(mirror::Mirror& copy, const CosignaturesView& v);

// The answer the copy keeps, when it still checks against the copy (note and root; the
// cosignatures are left to whoever counts them); nothing otherwise.
std::optional<CosignaturesView> keptCosigned(mirror::Mirror& copy, const keys::PublicKey& logKey, uint64_t held);

}  // namespace velmo::logclient
