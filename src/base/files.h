// Directories with owner-only permissions.
#pragma once

#include <string>

#include "base/result.h"

namespace velmo {

// Makes path and every missing parent with mode 0700. A path that exists as a directory is left
// as it is; one that exists as anything else fails with "mkdir <path>: not a directory".
Status MkdirAll(const std::string& path);

}  // namespace velmo
