// Directories with owner-only permissions, and files replaced durably.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace velmo {

// Makes path and every missing parent with mode 0700. A path that exists as a directory is left
// as it is; one that exists as anything else fails with "mkdir <path>: not a directory".
Status MkdirAll(const std::string& path);

// Puts bytes in place at path through tmp: written with mode 0600, synced, closed and renamed
// over path, so that a reader sees the old file or the new one whole. The directory is not
// synced: the caller syncs it (it usually keeps it open). noun names the file in the messages
// ("cannot write the <noun> <tmp>: ...", "cannot put the <noun> in place at <path>: ..."); tmp is
// removed on failure.
// Reads path (not through a symbolic link) until its end or until more than limit bytes are read;
// nothing when it does not exist. noun names the file in the message ("cannot read the <noun>
// <path>: ...").
Result<std::optional<std::string>> ReadFileUpTo(const std::string& path, size_t limit, std::string_view noun);

Status ReplaceFile(const std::string& path, const std::string& tmp, std::string_view bytes, std::string_view noun);

}  // namespace velmo
