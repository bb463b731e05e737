#pragma once
// Replacing files that other processes read. The new content is written to a
// temporary file in the destination's directory, flushed to the device and
// renamed over the destination in one step, so a reader sees the old or the
// new content, never a mixture.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quarv-engine/errors/errors.h"
#include "quarv-engine/util/fd/fd.h"

namespace lumetra::util {

// Writes `data` to `path` atomically. The file ends with exactly `mode`
// whatever the umask. The temporary file is named
// ".<base name>.<pid>-<random digits>.tmp" beside `path` (see
// util/fd/rename.h, the step every writer shares); the temporary files that
// writers of the same file killed mid-write left there (their process id in
// the name says they no longer run) are removed first. On any failure the
// old file is left as it was and no temporary file remains; the failing
// step's error (a SysError) is returned.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// The refusal of a symbolic link another user controls, met on the way to a
// file or folder: it names the link and its owner, and a caller that can say
// more about what it was looking for finds it in the error's tree
// (errors::As<ForeignLinkError>).
class ForeignLinkError final : public ErrorValue {
 public:
  ForeignLinkError(std::string link, uid_t owner, std::string text)
      : link_(std::move(link)), owner_(owner), text_(std::move(text)) {}
  std::string Text() const override { return text_; }
  // The link as the refusal shows it, and the user it belongs to.
  const std::string& Link() const { return link_; }
  uid_t Owner() const { return owner_; }

 private:
  std::string link_;
  uid_t owner_;
  std::string text_;
};

// Files that belong to the user or to another program (an AI client's
// settings, the user's own configuration), which this program edits in
// place of their owner. Unlike WriteFileAtomic these follow a symbolic link
// at the path to the file it names, and take nothing but a regular file: a
// FIFO or a device is refused before anything is read from it.

// The user and group files and folders made for another user are given to.
struct FileOwner {
  uid_t uid = 0;
  gid_t gid = 0;
};

// What ReadUserFile found. `exists` is false when nothing is at the path.
struct UserFileContent {
  bool exists = false;
  std::string data;
  mode_t mode = 0;  // the permission bits of the file read
};

// Which file a read found: its device and inode, size and time of last
// change; all zero for no file. Two reads of a file that nobody changed in
// between find the same version.
struct UserFileVersion {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  bool operator==(const UserFileVersion&) const = default;
};

// What Write returns when the file is no longer the one Read found: another
// program wrote it in between. Read again, make the change again, write.
const Error& ErrUserFileChanged();

// A user's file found once: the folder that really holds it, open, and its
// name there, so that reading it and replacing it later act on the same
// folder whatever is renamed or linked meanwhile.
//
// Links are resolved as the kernel would, each against the folder it really
// lies in (a relative link in a linked folder names a file beside the
// link's target, never beside the link's own path text), but only links of
// this process's user or of root, in a folder no one else may write: a link
// another user controls is refused with an error naming it and that user.
class UserFile {
 public:
  // Finds the file `path` names. With `make_folders` missing folders on the
  // way are made with that mode; root gives a folder it makes in another
  // user's folder to that user. Without it a missing folder means no file:
  // Read finds none and Write fails. A link naming nothing is refused.
  static Result<UserFile> Open(const std::string& path, const std::optional<mode_t>& make_folders = std::nullopt);

  // The file's whole content (`exists` false when there is none). A FIFO, a
  // device, a directory, a socket, a link put there since Open, or a file
  // over `limit` bytes is refused.
  Result<UserFileContent> Read(size_t limit = size_t{256} << 20) const;

  // Replaces the file atomically (see WriteUserFileAtomic) in the folder
  // found by Open. After a Read, a file that is no longer the version read
  // (looked at just before the rename) is left as it is and the write fails
  // with ErrUserFileChanged; the version written then counts as read.
  Error Write(std::string_view data, mode_t mode) const;

  // Holds, within this process, every read and write of the file this one
  // really is (however it is named: two links to one file share it) until
  // the guard goes, so that two changes of one file are made one after the
  // other and neither is lost.
  std::unique_lock<std::mutex> LockInProcess() const;

  // Opens (creating it with `mode`) the regular file named as this one with
  // `suffix` appended, in the same folder and never through a link, for
  // reading (or as `access` says: O_WRONLY | O_APPEND for a log): a lock
  // file kept beside the file. Root gives a file it makes in another user's
  // folder to that user.
  Result<UniqueFd> OpenBeside(const std::string& suffix, mode_t mode, int access = O_RDONLY) const;

  // The folder holding the file (an O_PATH descriptor, for *at calls on
  // files kept beside it; -1 when a folder on the way is missing) and the
  // file's name there.
  int DirFd() const { return dir_.get(); }
  const std::string& Name() const { return name_; }

  // Whether a folder on the way was missing (Open without `make_folders`).
  bool FolderMissing() const { return !missing_folder_.empty(); }

  // The file's path in the folder really holding it.
  std::string ResolvedPath() const { return dir_path_ == "/" ? "/" + name_ : dir_path_ + "/" + name_; }

 private:
  UniqueFd dir_;  // O_PATH descriptor of the folder
  std::string dir_path_;
  std::string name_;
  std::string shown_;  // the path named in errors
  bool linked_ = false;  // the file's own name was reached through a link
  std::string missing_folder_;  // set when a folder on the way is missing
  mutable std::optional<UserFileVersion> read_;  // what the last Read (or Write) found
};

// Makes the folder `path` and the missing folders on the way to it with
// `mode`, walking as UserFile::Open does: links of other users are refused,
// and root gives each folder it makes inside another user's folder to that
// user (the state folder under a user's home stays theirs). A folder that
// exists is left as it is; anything else at the path is refused.
Error MakeUserFolders(const std::string& path, mode_t mode);

// Makes the folder `path` as MakeUserFolders makes its last folder, in a
// folder that must exist already: anything with that name, a folder
// included, fails the call with EEXIST.
Error MakeNewUserFolder(const std::string& path, mode_t mode);

// Opens the folder `path`, found as UserFile::Open finds a file (no link
// another user controls is followed on the way or at the folder itself), for
// reading its entries and for the *at calls on what it holds. A missing
// folder fails with a SysError of ENOENT; anything but a folder is refused.
Result<UniqueFd> OpenUserFolder(const std::string& path);

// Removes the entry `name` of the open folder `dirfd` and, for a folder,
// everything below it, through descriptors: a link is removed, never
// followed, and no element is looked up by path again. A missing entry is
// success. `shown` names the entry in errors.
Error RemoveTreeAt(int dirfd, const std::string& name, const std::string& shown);

// Opens the regular file `name` of the open folder `dirfd` (an O_PATH one
// will do) for `access` (O_RDONLY, O_RDWR, O_WRONLY | O_APPEND for a log),
// creating it with `mode` when it is missing, never through a link and
// without blocking on a FIFO. When root opens an existing file in another
// user's folder, a file with more than one name is refused: the user may
// have linked it to a file of anyone's, anywhere. Root gives a file it
// makes in another user's folder to that user. `shown` names it in errors.
Result<UniqueFd> OpenFileInFolderAt(int dirfd, const std::string& name, const std::string& shown, mode_t mode,
                                    int access);

// The refusal of the rule above for a file already open: when root opens
// in the folder `dirfd` a regular file `st` of more than one name, and the
// folder is another user's, an error naming `shown` (one without an errno);
// null otherwise.
Error RefuseSecondNames(int dirfd, const struct stat& st, const std::string& shown);

// Removes the file `path` (a link there is removed itself, never what it
// names) beneath its folder, found as OpenUserFolder finds one. A SysError
// with the call's errno on failure (ENOENT when nothing is there).
Error RemoveUserFile(const std::string& path);

// Makes a new folder `prefix` followed by random characters in the open
// folder `dirfd` with `mode`, never in place of anything there; root gives
// it to the folder's owner when it makes it in another user's folder. Its
// name.
Result<std::string> MakeUniqueFolderAt(int dirfd, const std::string& shown_dir, const std::string& prefix,
                                       mode_t mode);

// Whom root gives a file or folder it makes in the open folder `dirfd`: the
// folder's owner when root runs this and the folder belongs to another user
// (under sudo, a folder of the invoking user's home), and no one otherwise.
std::optional<FileOwner> OwnerForNewIn(int dirfd);

// Reads the regular file at `path` whole: UserFile::Open, then Read.
Result<UserFileContent> ReadUserFile(const std::string& path);

// Replaces the user's file at `path` atomically, as WriteFileAtomic does,
// with these differences: a symbolic link at the path (or a chain of them)
// stays, and the file it names is replaced in that file's own directory; a
// link naming nothing, or one another user controls, is refused. An
// existing file keeps its owner, group and permission bits; `mode` is the
// mode of a new file only, which root makes another user's file when it
// makes it in that user's folder. A file whose owner took away its write
// permission, and anything but a regular file, is refused and left as it is.
// Callers that read the file first use one UserFile for both.
Error WriteUserFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// Files kept inside a folder that another user controls (under sudo, the
// invoking user's own configuration folder): every element is opened beneath
// a folder already open, never through a symbolic link, so that no link the
// other user plants can send a read, a write, a change of owner or a change
// of mode anywhere else.

// Opens the folder `rel` (elements separated by '/', no "..") beneath the
// open folder `base` (`base_path` names it in errors), one element at a
// time, none of them followed when it is a symbolic link: a link or anything
// but a folder is refused with an error naming it. With `create` missing
// folders are made with `mode`. With `owner` every folder made, and every
// folder on the way that this process's user owns, is given to that owner
// through its descriptor. The descriptor returned can be read (for fsync)
// and used with the *at calls. A change of owner that fails fails the call,
// unless `owner_failure` is given: the failure is then kept there and the
// walk goes on.
Result<UniqueFd> OpenDirBeneath(int base, const std::string& base_path, std::string_view rel, bool create,
                                mode_t mode, const std::optional<FileOwner>& owner, Error* owner_failure = nullptr);

// Reads the regular file `name` of the open folder `dirfd` whole (at most
// `limit` bytes). A link at `name` is followed only with `follow`; without
// it a link is refused. A missing file gives `exists` false; a FIFO, a
// device, a directory or a socket is refused without waiting on it.
Result<UserFileContent> ReadFileAt(int dirfd, const std::string& dir_path, const std::string& name, bool follow,
                                   size_t limit = 16 << 20);

// Opens the regular file `name` of the open folder `dirfd` for reading, with
// the refusals of ReadFileAt (a link unless `follow`, a FIFO, a device, a
// directory or a socket without waiting on it, and a file of more names in
// another user's folder when root opens it), naming it `shown` in errors. A
// missing file fails with a SysError of ENOENT. The descriptor blocks as a
// plain read would; with `st` the file's status is put there.
Result<UniqueFd> OpenRegularFileAt(int dirfd, const std::string& shown, const std::string& name, bool follow,
                                   struct stat* st = nullptr);

// Opens the user's regular file `path`, found as UserFile::Open finds it (a
// link another user controls is refused on the way and at the file), for
// reading as a stream: OpenRegularFileAt in the folder really holding it.
Result<UniqueFd> OpenUserFileToRead(const std::string& path, struct stat* st = nullptr);

// ReadFileAt naming the file `shown` in its errors.
// With `version` the version of the file read is put there.
Result<UserFileContent> ReadNamedFileAt(int dirfd, const std::string& shown, const std::string& name, bool follow,
                                        size_t limit = 16 << 20, UserFileVersion* version = nullptr);

// Replaces the file `name` of the open folder `dirfd` as WriteFileAtomic
// does: a new file of `mode` is written beside it and renamed over it (a
// link at `name` is replaced, never followed). With `owner` the new file is
// given to that owner before it takes the name; when that fails the write
// fails, unless `owner_failure` is given: the failure is kept there and the
// file is written with this process's user as owner.
Error WriteFileAtomicAt(int dirfd, const std::string& dir_path, const std::string& name, std::string_view data,
                        mode_t mode, const std::optional<FileOwner>& owner, Error* owner_failure = nullptr);

namespace testhooks {

// Called by WriteFileAtomic after each of its steps with the step's name
// ("created", "chmod", "written", "synced", "closed") and the
// temporary file's path, always before the rename. An error returned by the
// hook fails the write at that point exactly as if the step had failed. Tests only; pass an
// empty function to remove the hook.
using AtomicWriteHook = std::function<Error(std::string_view step, const std::string& temp_path)>;
void SetAtomicWriteHook(AtomicWriteHook hook);

}  // namespace testhooks

}  // namespace lumetra::util
