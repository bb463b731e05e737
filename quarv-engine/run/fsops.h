#pragma once
// File-system steps used by the run store, returning SysErrors that keep the
// failing call's errno.

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "quarv-engine/errors/errors.h"
#include "quarv-engine/util/atomicfile.h"
#include "quarv-engine/util/jsonfile.h"

namespace lumetra::run::fsops {

// The run store belongs to the user who runs the daemon alone: its folders
// and files carry no rights for group and others, whatever the umask.
constexpr mode_t kPrivateDirMode = 0700;
constexpr mode_t kPrivateFileMode = 0600;

// `name` inside `dir`, for a clean absolute `dir` and a name without
// separators or dot components: the path JoinPath gives, without cleaning
// it again (a listing builds several such paths per run).
std::string Child(std::string_view dir, std::string_view name);

// The store's folders and files are made the way util::MakeUserFolders
// makes a user's folders: walking from the root, following no link another
// user controls, and, when root makes one in a folder of another user (under
// sudo, a store in the invoking user's home), giving it to that user, whose
// own commands go on using the store.

// Replaces the file `path` with `data` as util::WriteFileAtomic does, in
// the folder found by that walk; a new file there is given to the folder's
// owner as above.
Error WriteFile(const std::string& path, std::string_view data, mode_t mode);

// WriteFile of `value` encoded as JSON.
template <typename T>
Error WriteJSONFile(const std::string& path, const T& value, mode_t mode) {
  auto data = util::EncodeJSON(value);
  if (!data.ok()) return data.error();
  return WriteFile(path, *data, mode);
}

// The whole file `path` of the store, read as util::ReadUserFile reads a
// user's file: no link another user controls is followed, and anything but
// a regular file is refused. A missing file is a SysError of ENOENT.
Result<std::string> ReadFile(const std::string& path);

// ReadFile decoded as JSON; a zero-byte file gives a zero value.
template <typename T>
Result<T> ReadJSONFile(const std::string& path) {
  auto data = ReadFile(path);
  if (!data.ok()) return data.error();
  if (data->empty()) return T{};
  return util::DecodeJSON<T>(*data);
}

// Removes the path and everything below it; a missing path is success. The
// folder holding it is found as util::OpenUserFolder finds one; the entry
// and everything below it are removed through descriptors, following no
// link (a link at the path is removed itself).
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
// failure part-way the entries read so far come back with the error. The
// directory is found as util::OpenUserFolder finds one.
Error ReadDir(const std::string& path, std::vector<DirEntry>* out);
// ReadDir of the folder open at `dirfd` (`shown` names it in errors).
Error ReadDirAt(int dirfd, const std::string& shown, std::vector<DirEntry>* out);

// "failed to list runs from <dir>" for a runs directory ReadDir could not
// read; a refusal (a link another user controls, not a folder) is kept as
// its cause, a failed call is not.
Error ListFailure(const std::string& dir, const Error& cause);

// Takes the rights of group and others off `root` and everything below it
// that belongs to the owner of `root`, as a store made before its folders
// were private has them. `root` is found as util::OpenUserFolder finds a
// folder (no link another user controls is followed); links below it are
// never followed, and entries of other users, links, special files and
// files with more than one name are left as they are. The walk goes on past
// an entry it cannot open or change; the first such failure is returned.
// `root` itself is changed last, so that an interrupted walk is done again
// at the next call.
Error MakeTreePrivate(const std::string& root);

// MakeTreePrivate of the folder open as `fd`; `shown` names it in errors.
Error MakeTreePrivateAt(int fd, const std::string& shown);

// Gives the folder `root` and everything below it that belongs to this
// process's user to `owner`, keeping each one's mode, through descriptors
// and never following a link (`root` itself included). For a tree only
// this process could write while it was made (an import unpacked in a
// private folder), handed over before it takes its place. The walk goes on
// past an entry it cannot change; the first failure is returned.
Error GiveTreeTo(const std::string& root, const util::FileOwner& owner);

// GiveTreeTo of the entry open as `fd` (a file, or a folder and everything
// below it); `shown` names it in errors.
Error GiveTreeToAt(int fd, const std::string& shown, const util::FileOwner& owner);

}  // namespace lumetra::run::fsops
