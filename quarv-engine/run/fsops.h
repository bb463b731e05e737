#pragma once
// File-system steps used by the run store, returning SysErrors that keep the
// failing call's errno.

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "quarv-engine/errors/errors.h"

namespace lumetra::run::fsops {

// The run store belongs to the user who runs the daemon alone: its folders
// and files carry no rights for group and others, whatever the umask.
constexpr mode_t kPrivateDirMode = 0700;
constexpr mode_t kPrivateFileMode = 0600;

// `name` inside `dir`, for a clean absolute `dir` and a name without
// separators or dot components: the path JoinPath gives, without cleaning
// it again (a listing builds several such paths per run).
std::string Child(std::string_view dir, std::string_view name);

// Removes the path and everything below it; a missing path is success.
Error RemoveAll(const std::string& path);

// lstat/stat; the SysError carries the errno (ENOENT for a missing path).
Error Lstat(const std::string& path, struct stat* st);
Error Stat(const std::string& path, struct stat* st);

struct DirEntry {
  std::string name;
  bool is_dir = false;   // a real directory (a symbolic link is not one)
  bool is_file = false;  // a regular file
};

// The entries of a directory sorted by name, without "." and "..". On a
// failure part-way the entries read so far come back with the error.
Error ReadDir(const std::string& path, std::vector<DirEntry>* out);

// Takes the rights of group and others off `root` and everything below it
// that belongs to this process's user, as a store made before its folders
// were private has them. Links below `root` are never followed (`root` may
// be one, to a directory of this user), and entries of other
// users, links and special files are left as they are. The walk goes on past
// an entry it cannot open or change; the first such failure is returned.
// `root` itself is changed last, so that an interrupted walk is done again
// at the next call.
Error MakeTreePrivate(const std::string& root);

}  // namespace lumetra::run::fsops
