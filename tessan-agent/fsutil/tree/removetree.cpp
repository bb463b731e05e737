#include "tessan-agent/fsutil/tree/removetree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <utility>

#include "quarv-engine/util/fd/fd.h"

namespace lumetra::fsutil {

std::vector<std::string> SortedNamesAt(int fd, int* err, const char** call) {
  std::vector<std::string> names;
  // A copy of its own for the stream: closing the stream closes it, and an
  // O_PATH descriptor takes no readdir, so the directory is opened again
  // relative to itself.
  int copy = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
  DIR* d = copy >= 0 ? ::fdopendir(copy) : nullptr;
  if (d == nullptr) {
    *err = errno;
    if (call) *call = "open";
    if (copy >= 0) ::close(copy);
    return names;
  }
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  if (errno != 0) {
    *err = errno;
    if (call) *call = "readdirent";
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

int RemoveTreeAt(int parent, const std::string& name) {
  auto removeEntry = [](int dirFd, const std::string& n) -> int {
    struct stat st {};
    if (::fstatat(dirFd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? -1 : errno;
    if (S_ISDIR(st.st_mode)) return -2;  // to be entered
    if (::unlinkat(dirFd, n.c_str(), 0) != 0 && errno != ENOENT) return errno;
    return -1;
  };
  struct Frame {
    util::UniqueFd dir;
    std::string name;  // in the directory below it on the stack (or `parent`)
    std::vector<std::string> names;
    std::size_t next = 0;
  };
  std::vector<Frame> stack;
  // Opens the directory `n` in `dirFd`; a link or file put in its place is
  // removed as such. -2 when it was pushed.
  auto enter = [&](int dirFd, const std::string& n) -> int {
    util::UniqueFd fd(::openat(dirFd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
      const int e = errno;
      if (e == ENOENT) return -1;
      if (e == ELOOP || e == ENOTDIR) {
        if (::unlinkat(dirFd, n.c_str(), 0) != 0 && errno != ENOENT) return errno;
        return -1;
      }
      return e;
    }
    int err = 0;
    std::vector<std::string> names = SortedNamesAt(fd.get(), &err);
    if (err != 0) return err;
    stack.push_back(Frame{std::move(fd), n, std::move(names)});
    return -2;
  };
  int r = removeEntry(parent, name);
  if (r == -2) r = enter(parent, name);
  if (r >= 0) return r;
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.names.size()) {
      const std::string n = top.name;
      stack.pop_back();
      const int up = stack.empty() ? parent : stack.back().dir.get();
      if (::unlinkat(up, n.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return errno;
      continue;
    }
    const std::string n = top.names[top.next++];
    const int fd = top.dir.get();
    r = removeEntry(fd, n);
    if (r == -2) r = enter(fd, n);
    if (r >= 0) return r;
  }
  return 0;
}

}  // namespace lumetra::fsutil
