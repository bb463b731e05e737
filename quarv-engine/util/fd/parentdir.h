#pragma once
// The directory that holds a path's last element, opened once, so that every
// later step on that element (its metadata, a file created beside it, a
// rename onto it, a removal) happens in that one directory with *at calls,
// even when a directory above is swapped for a link meanwhile.

#include <fcntl.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "quarv-engine/util/fd/fd.h"

namespace lumetra::util {

struct ParentDir {
  UniqueFd fd;       // O_PATH descriptor of the directory; invalid on failure
  std::string name;  // the last element: "." when the path names no element ("/", ".")
  std::string dir;   // the directory's path as given ("." for a bare name), for messages
  int err = 0;       // errno of the failed open
};

// Opens the directory of `path` (a path without trailing separators, as the
// callers clean it). Links in the directories above resolve as they would
// for the whole path, but only now: the descriptor keeps naming the
// directory found here. A descriptor with O_PATH needs only search rights,
// as a lookup by the whole path would.
inline ParentDir OpenParentDir(std::string_view path) {
  ParentDir p;
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) {
    p.dir = ".";
    p.name = std::string(path);
  } else {
    p.dir = slash == 0 ? "/" : std::string(path.substr(0, slash));
    p.name = std::string(path.substr(slash + 1));
  }
  if (p.name.empty()) p.name = ".";
  p.fd.reset(RetryOnEINTR([&] { return ::open(p.dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }));
  if (!p.fd) p.err = errno;
  return p;
}

}  // namespace lumetra::util
