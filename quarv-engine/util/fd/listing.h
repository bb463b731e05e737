#pragma once
// The names in a folder held by a descriptor.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarv-engine/util/fd/fd.h"

namespace lumetra::util {

// The names of the entries of the folder `dir_fd` ("." and ".." left out),
// read through a descriptor of its own, so that `dir_fd`'s offset is not
// moved; none when it cannot be listed.
inline std::optional<std::vector<std::string>> FolderNamesAt(int dir_fd) {
  const int fd = RetryOnEINTR([&] { return ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return std::nullopt;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return std::nullopt;
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(dir);
  return names;
}

}  // namespace lumetra::util
