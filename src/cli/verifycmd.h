// The verify command's own operations: the rule for a run, the holder of a repository in the
// log, revocations, and the report's word tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "cli/cli.h"
#include "dsse/dsse.h"
#include "policy/policy.h"
#include "ref/ref.h"
#include "tlog/tlog.h"
#include "verify/verify.h"

namespace velmo::cli {

// The rule of one run. explicitRoots is true when the roots were named by --root or a policy
// file, false for the default rule (whose root the log's holder then becomes).
struct RunRule {
  policy::Rule rule;
  bool explicitRoots = false;
};

// --root wins over every policy file; else --policy, or ./velmo-policy.yaml when it exists; else
// the default rule. Errors: "policy %s: %v" (status 2), "FAIL no rule in %s matches %s" and
// "FAIL the rule for %s names no roots, so nothing passes" (status 1).
Result<RunRule> rule(const ref::Ref& r, const std::string& policyPath, const std::string& root);

// Prints "FAIL no statement for %s in the log (%s)" and "DENY  nothing is signed for %s"; gives
// an exit error of status 1 without a message.
Unexpected notInLog(Cli& c, const ref::Ref& r, std::string_view reason);

// True when any error, then any warning, of the result contains word (case-sensitively).
bool has(std::string_view word, const verify::Result& res);

// The root that holds repo in the log: the root of its newest proven claim (see verify/claims.h);
// without one, the root of the earliest tag or digest statement for repo whose signing key an
// earlier register entry names. Empty when there is none. The signatures of tag, digest and
// register statements are not checked here, and every entry counts, whatever checkpoint a run
// anchors on.
std::string holderOf(const verify::Source& log, std::string_view repo);

// The index of the first revoke entry naming keyID, or -1.
int64_t revokedAt(const verify::Source& log, std::string_view keyID);

// An entry's envelope and its payload, which must be canonical JSON; the first error otherwise.
Result<std::pair<dsse::Envelope, std::string>> openBody(std::string_view body);

}  // namespace velmo::cli
