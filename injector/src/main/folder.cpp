#include "injector/src/main/folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace lumetra::injector {

namespace fs = std::filesystem;

Result<util::UniqueFd> open_own_subfolder(int parent, const fs::path& shown, const std::string& name,
                                          const std::string& what) {
  if (::mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST) return InjectorError::system(errno);
  util::UniqueFd folder(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) {
    if (errno == ELOOP || errno == ENOTDIR) {
      return InjectorError{ErrorKind::InvalidInput,
                           "the " + what + " " + (shown / name).string() + " is not a folder but a link or file", errno};
    }
    return InjectorError::system(errno);
  }
  struct stat st {};
  if (::fstat(folder.get(), &st) != 0) return InjectorError::system(errno);
  if (st.st_uid != ::geteuid()) {
    return InjectorError::make(ErrorKind::InvalidInput,
                               "the " + what + " " + (shown / name).string() + " belongs to another user");
  }
  return folder;
}

namespace {

// The names of the absolute, normalised `directory`.
Result<std::vector<std::string>> names_of(const fs::path& directory) {
  std::error_code error;
  const fs::path absolute = (directory.is_absolute() ? directory : fs::current_path(error) / directory).lexically_normal();
  if (error) return InjectorError::system(error.value());
  std::vector<std::string> names;
  for (const auto& part : absolute.relative_path()) {
    if (!part.empty() && part != "." && part != "..") names.push_back(part.string());
  }
  return names;
}

// From "/" through the first `count` of `names`, each opened beneath the
// one before; a missing one is made when `make` says so. A link is followed
// only when it is root's or the injector's user's.
Result<util::UniqueFd> walk(const std::vector<std::string>& names, std::size_t count, bool make, fs::path& shown,
                            const std::string& what) {
  util::UniqueFd at(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!at) return InjectorError::system(errno);
  shown = "/";
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& name = names[i];
    struct stat st {};
    bool link = false;
    if (::fstatat(at.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT || !make) return InjectorError::system(errno);
      if (::mkdirat(at.get(), name.c_str(), 0755) != 0 && errno != EEXIST) return InjectorError::system(errno);
    } else if (S_ISLNK(st.st_mode)) {
      if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
        return InjectorError::make(ErrorKind::InvalidInput,
                                   "the " + what + "'s path " + (shown / name).string() + " is a link of another user");
      }
      link = true;
    }
    util::UniqueFd next(
        ::openat(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (link ? 0 : O_NOFOLLOW)));
    if (!next) return InjectorError::system(errno);
    at = std::move(next);
    shown /= name;
  }
  return at;
}

}  // namespace

Result<util::UniqueFd> open_own_folder(const fs::path& directory, const std::string& what) {
  auto names = names_of(directory);
  if (!names) return names.error();
  if (names->empty()) {
    return InjectorError::make(ErrorKind::InvalidInput, "the " + what + " " + directory.string() + " is the root");
  }
  fs::path shown;
  auto parent = walk(*names, names->size() - 1, true, shown, what);
  if (!parent) return parent.error();
  return open_own_subfolder(parent->get(), shown, names->back(), what);
}

Result<util::UniqueFd> open_existing_folder(const fs::path& directory, const std::string& what) {
  auto names = names_of(directory);
  if (!names) return names.error();
  fs::path shown;
  return walk(*names, names->size(), false, shown, what);
}

fs::path descriptor_path(const util::UniqueFd& fd) { return fs::path("/proc/self/fd") / std::to_string(fd.get()); }

Result<fs::path> resolved_path(const util::UniqueFd& fd) {
  std::error_code error;
  fs::path resolved = fs::read_symlink(descriptor_path(fd), error);
  if (error) return InjectorError::system(error.value());
  return resolved;
}

}  // namespace lumetra::injector
