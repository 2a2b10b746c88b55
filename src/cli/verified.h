// The outcome of a passing verify run, for programs that act on what passed: docker-velmo pulls
// the verified digest, so that the tag cannot move between the check and the pull.
#pragma once

#include <functional>
#include <string>

#include "ref/ref.h"

namespace velmo::cli {

// Called by the verify command at the very end of a run that printed PASS and kept its promise
// to the state file: with the reference as the run read it and the digest its statement names
// (the digest the tag was checked against). Empty by default; a program sets it before it runs
// verify and clears it after. Never called for DENY or for a run that ends in an error.
inline std::function<void(const ref::Ref& r, const std::string& digest)>& onVerified() {
  static std::function<void(const ref::Ref&, const std::string&)> hook;
  return hook;
}

}  // namespace velmo::cli
