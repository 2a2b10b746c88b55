// The log's answers that the cosigner reads when it pulls: the log key, the newest checkpoint
// and a consistency proof. They come from outside and are read strictly; what they say is
// trusted only after the cosigner's own checks (the key's id, the note's signatures, the proof).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "cosign/cosignature.h"
#include "json/json.h"
#include "keys/keys.h"
#include "tlog/tlog.h"

namespace velmo::cosigner {

// The log key answer ({"key_id", "ed25519", "mldsa65", ...}): the public key made of its two
// public keys, whose id must be keyID: "the log at <url> has key <id>, not <keyID>".
Result<keys::PublicKey> ReadLogKey(const json::Value& answer, std::string_view url, std::string_view keyID);

// The checkpoint answer: its note (at most cosign::kMaxNoteSize bytes) and the size it states.
struct Pulled {
  uint64_t size = 0;
  std::string note;
};
Result<Pulled> ReadCheckpoint(const json::Value& answer);

// The consistency answer for the sizes asked: from and to must be those, and the proof at most
// cosign::kMaxProofHashes hashes of 64 hex digits.
Result<tlog::ConsistencyProof> ReadConsistency(const json::Value& answer, uint64_t from, uint64_t to);

// The log's newest cosigned checkpoint ({"checkpoint": {...}, "cosignatures": ["cosignature/v1
// ...", ...], ...}): the checkpoint as ReadCheckpoint reads it, and the lines that decode (others
// are skipped: judging other cosigners' lines is not this reader's job). At most 256 lines.
struct Cosigned {
  Pulled checkpoint;
  std::vector<cosign::Cosignature> sigs;
};
Result<Cosigned> ReadCosigned(const json::Value& answer);

}  // namespace velmo::cosigner
