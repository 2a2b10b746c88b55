// The body of an add-checkpoint request, as a log sends it to a cosigner: JSON
//   {"log_key_id": "<the log key's id>", "old_size": <the size the log assumes the cosigner
//    holds>, "proof": ["<64 hex digits>", ...], "note": "<the new checkpoint's note>"}
// with the consistency proof from old_size to the note's size, deepest hash first.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "tlog/tlog.h"

namespace velmo::cosign {

inline constexpr size_t kMaxRequestSize = 64 * 1024;
inline constexpr size_t kMaxNoteSize = 16 * 1024;
inline constexpr size_t kMaxProofHashes = 128;  // a consistency proof within 2^64 leaves is shorter

struct AddRequest {
  std::string LogKeyID;
  uint64_t OldSize = 0;
  tlog::ConsistencyProof Proof;
  std::string Note;
};

std::string WriteAddRequest(const AddRequest& r);
// Reads a body: every member present and of its type, within the limits above. Refusals start
// "add-checkpoint request: ".
Result<AddRequest> ParseAddRequest(std::string_view body);

}  // namespace velmo::cosign
