#include "quarv-engine/run/fsops.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "quarv-engine/util/atomicfile.h"
#include "quarv-engine/util/fd/fd.h"
#include "quarv-engine/util/filepath.h"
#include "quarv-engine/util/oserror.h"

namespace lumetra::run::fsops {
namespace {

// Deeper than any run's layout; a tree beyond it is left alone below that
// depth rather than holding a descriptor per level without end.
constexpr int kMaxPrivateDepth = 64;

// Opens `name` in `dir` without following a link and without blocking on a
// FIFO; -1 with errno set when it cannot be opened.
int OpenEntry(int dir, const char* name) {
  return util::RetryOnEINTR(
      [&] { return ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); });
}

// What a walk changes on each entry of this process's user: the rights of
// group and others taken off, or the owner.
struct TreeChange {
  bool make_private = false;
  std::optional<util::FileOwner> owner;
  uid_t whose = ::geteuid();  // the user whose entries are changed
};

// Changes the open entry `fd` as `change` says when it belongs to the user
// `change.whose`; directories are walked first. A regular file with more
// than one name is left as it is: its other names may lie anywhere. `path` names it in errors.
void ChangeTree(int fd, const std::string& path, int depth, const TreeChange& change, Error& first) {
  auto keep = [&first](Error err) {
    if (!first) first = std::move(err);
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return keep(util::NewSysError("fstat", path, errno));
  if (st.st_uid != change.whose) return;
  const bool dir = S_ISDIR(st.st_mode);
  if (!dir && !S_ISREG(st.st_mode)) return;
  if (!dir && st.st_nlink > 1) return;
  if (dir && depth < kMaxPrivateDepth) {
    const int walk = ::dup(fd);
    if (walk < 0) return keep(util::NewSysError("dup", path, errno));
    DIR* d = ::fdopendir(walk);
    if (!d) {
      ::close(walk);
      return keep(util::NewSysError("fdopendir", path, errno));
    }
    for (struct dirent* e = ::readdir(d); e; e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == ".." || e->d_type == DT_LNK) continue;
      util::UniqueFd child(OpenEntry(fd, e->d_name));
      const std::string child_path = path + "/" + std::string(name);
      if (!child) {
        // A link is never followed; anything else that will not open is
        // reported and the walk goes on.
        if (errno != ELOOP && errno != ENOENT) keep(util::NewSysError("open", child_path, errno));
        continue;
      }
      ChangeTree(child.get(), child_path, depth + 1, change, first);
    }
    ::closedir(d);
  }
  if (change.owner) {
    // The bits go after the change of owner, which clears set-id bits.
    if (::fchown(fd, change.owner->uid, change.owner->gid) != 0) return keep(util::NewSysError("chown", path, errno));
    if (::fchmod(fd, st.st_mode & 07777) != 0) keep(util::NewSysError("chmod", path, errno));
  }
  if (!change.make_private) return;
  const mode_t open_bits = st.st_mode & 077;
  if (open_bits == 0) return;
  if (::fchmod(fd, st.st_mode & 07700 & ~static_cast<mode_t>(S_ISUID | S_ISGID)) != 0) {
    keep(util::NewSysError("chmod", path, errno));
  }
}

}  // namespace

Error WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  auto file = util::UserFile::Open(path);
  if (!file.ok()) return file.error();
  if (file->FolderMissing()) return util::NewSysError("open", path, ENOENT);
  return util::WriteFileAtomicAt(file->DirFd(), util::DirPath(file->ResolvedPath()), file->Name(), data, mode,
                                 util::OwnerForNewIn(file->DirFd()));
}


Result<std::string> ReadFile(const std::string& path) {
  auto content = util::ReadUserFile(path);
  if (!content.ok()) return content.error();
  if (!content->exists) return util::NewSysError("open", path, ENOENT);
  return std::move(content->data);
}

Error RemoveAll(const std::string& path) {
  // The folder holding the entry is found once, following no link another
  // user controls; the entry and what is below it go through descriptors.
  auto dir = util::OpenUserFolder(util::DirPath(path));
  if (!dir.ok()) return util::IsNotExist(dir.error()) ? nullptr : dir.error();
  return util::RemoveTreeAt(dir->get(), util::BasePath(path), path);
}

Error Lstat(const std::string& path, struct stat* st) {
  if (::lstat(path.c_str(), st) != 0) return util::NewSysError("lstat", path, errno);
  return nullptr;
}

Error Stat(const std::string& path, struct stat* st) {
  if (::stat(path.c_str(), st) != 0) return util::NewSysError("stat", path, errno);
  return nullptr;
}

std::string Child(std::string_view dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out.append(dir);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

Error ReadDir(const std::string& path, std::vector<DirEntry>* out) {
  out->clear();
  auto fd = util::OpenUserFolder(path);
  if (!fd.ok()) return fd.error();
  return ReadDirAt(fd->get(), path, out);
}

Error ReadDirAt(int dirfd, const std::string& path, std::vector<DirEntry>* out) {
  out->clear();
  util::UniqueFd walk(util::RetryOnEINTR([&] { return ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!walk) return util::NewSysError("open", path, errno);
  DIR* dir = ::fdopendir(walk.get());
  if (!dir) return util::NewSysError("open", path, errno);
  walk.release();
  Error err;
  for (;;) {
    errno = 0;
    struct dirent* de = ::readdir(dir);
    if (!de) {
      if (errno != 0) err = util::NewSysError("readdirent", path, errno);
      break;
    }
    std::string name = de->d_name;
    if (name == "." || name == "..") continue;
    DirEntry e;
    e.name = name;
    unsigned char type = de->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
      }
    }
    e.is_dir = type == DT_DIR;
    e.is_file = type == DT_REG;
    out->push_back(std::move(e));
  }
  ::closedir(dir);
  std::sort(out->begin(), out->end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return err;
}

Error ListFailure(const std::string& dir, const Error& cause) {
  if (!cause || util::ErrnoOf(cause) != 0) return errors::New("failed to list runs from " + dir);
  return errors::Wrap("failed to list runs from " + dir, cause);
}

Error MakeTreePrivate(const std::string& root) {
  auto fd = util::OpenUserFolder(root);
  if (!fd.ok()) return fd.error();
  return MakeTreePrivateAt(fd->get(), root);
}

Error MakeTreePrivateAt(int fd, const std::string& shown) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return util::NewSysError("fstat", shown, errno);
  Error first;
  ChangeTree(fd, shown, 0, TreeChange{true, std::nullopt, st.st_uid}, first);
  return first;
}

Error GiveTreeTo(const std::string& root, const util::FileOwner& owner) {
  util::UniqueFd fd(util::RetryOnEINTR(
      [&] { return ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
  if (!fd) return util::NewSysError("open", root, errno);
  return GiveTreeToAt(fd.get(), root, owner);
}

Error GiveTreeToAt(int fd, const std::string& shown, const util::FileOwner& owner) {
  Error first;
  ChangeTree(fd, shown, 0, TreeChange{false, owner, ::geteuid()}, first);
  return first;
}

}  // namespace lumetra::run::fsops
