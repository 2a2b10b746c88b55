// Claims of a repository by proof of push, as every client judges them.
//
// A claim entry N is proven when its kind is "claim"; its envelope's payload type and its
// statement's type are the claim's and the statement is canonical; its tag is the one its
// challenge names; the envelope verifies (both signatures) under the root keys the statement
// carries, whose id is its root_id; and entry N+1 is a witness entry whose repo, tag and digest are
// the claim's repo, tag and artifact: the log's own reading of what the registry served.
// The holder of a repository is the root of its newest proven claim; without one, the first
// publisher.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "statement/statement.h"
#include "tlog/tlog.h"
#include "verify/verify.h"

namespace velmo::verify {

// The claim statement of a proven claim; next is the entry after it (null when there is none).
// Otherwise why it is not proven: the envelope reader's, decoders' and key checks' messages,
// "not a claim statement", "statement is not canonical", "claim tag does not match its challenge",
// "claim signature", "no witness record after the claim", "the witness record after the claim
// saw something else".
velmo::Result<statement::Claim> ProvenClaim(const tlog::Entry& claim, const tlog::Entry* next);

// The newest (highest index) proven claim of repo among the log's entries.
struct HeldBy {
  std::string RootID;
  uint64_t Index = 0;
};
std::optional<HeldBy> NewestClaim(const Source& log, std::string_view repo);

}  // namespace velmo::verify
