#pragma once

#include <sys/types.h>
// File tests.

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "quarv-engine/errors/errors.h"

namespace lumetra::util {

// Whether the path exists (symbolic links followed). A missing path is false
// without error; any other failure (e.g. a parent that cannot be searched)
// is false with the error.
Result<bool> PathExists(const std::string& path);

// Creates `dir` and its missing parents with `mode` (the umask applies);
// folders that exist are left as they are. Fails when a path element is not
// a folder.
Error MkdirAll(const std::string& dir, mode_t mode);

// The size reported by a status query (symbolic links followed).
Result<int64_t> FileSize(const std::string& path);

struct OwnershipCheck {
  std::string owner_id;    // the file owner's numeric id
  std::string current_id;  // the current user's numeric id
  Error err;               // set when they differ
};

// Compares the owner in a status record with the current user. Without a
// status record: "unable to retrieve Unix file stats" and empty ids.
OwnershipCheck IsFileOwnedByCurrUser(const struct stat* info);

// True when the error, or any error it wraps, is ENOSPC or EDQUOT.
bool IsLowDiskSpace(const Error& err);

}  // namespace lumetra::util
