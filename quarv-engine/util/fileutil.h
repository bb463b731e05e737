#pragma once

#include <sys/types.h>
// File tests.

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <string>

#include "quarv-engine/errors/errors.h"
#include "quarv-engine/util/copy.h"

namespace lumetra::util {

// Whether the path exists (symbolic links followed). A missing path is false
// without error; any other failure (e.g. a parent that cannot be searched)
// is false with the error.
Result<bool> PathExists(const std::string& path);

// Creates `dir` and its missing parents with `mode` (the umask applies);
// folders that exist are left as they are. Fails when a path element is not
// a folder. The walk is MakeUserFolders' (util/atomicfile.h): a link another
// user controls is refused, and what root makes in another user's folder is
// that user's.
Error MkdirAll(const std::string& dir, mode_t mode);

// A file system in which files are opened for reading: the host's, or one
// that stands for another place (a target, a test's).
class OpenFS {
 public:
  virtual ~OpenFS() = default;
  // Opens `path` for reading; destroying the reader closes the file.
  virtual Result<std::unique_ptr<Reader>> Open(const std::string& path) const = 0;
};

// The host's file system.
const OpenFS& HostOpenFS();

// Whether `path` can be opened for reading through `fs`; the file is closed
// again at once. Any failure gives false.
bool IsFileAccessible(const OpenFS& fs, const std::string& path);

// Reads a whole file of at most `limit` bytes with plain reads, for files
// that can vanish or fail while being read (those under /proc of a process
// that ends meanwhile); it never throws. The file is found as a user's file
// is (no link another user controls is followed, nor a link at its name),
// and root reads no second name of a file in another user's folder; the
// host's OpenFS opens files the same way. Fails with the read's error, or
// with "<path> is larger than <limit> bytes".
Result<std::string> ReadSmallFile(const std::string& path, size_t limit = 16 << 20);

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
