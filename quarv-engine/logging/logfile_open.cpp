// LogFile::Open, apart from the rest of the log file so that the programs
// that compile logfile.cpp alone (the agent's static group controller, which
// opens only new files of its working folder with OpenNew) need none of the
// user-file module.

#include <fcntl.h>

#include <string>

#include "quarv-engine/logging/logfile.h"
#include "quarv-engine/util/atomicfile.h"
#include "quarv-engine/util/fd/fd.h"
#include "quarv-engine/util/oserror.h"

namespace lumetra::logging {

Result<std::shared_ptr<LogFile>> LogFile::Open(const std::string& path, int flags, mode_t mode) {
  if ((flags & O_CREAT) && (flags & O_EXCL)) {
    // A new file: whatever holds the name already (a file, a link, a FIFO
    // of another user) is never opened and is EEXIST, so that the caller
    // takes another name. A name alone is made in the working folder;
    // another folder is found as the user's folders are.
    const std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos) return OpenNew(path, flags, mode);
    auto dir = util::OpenUserFolder(slash == 0 ? "/" : path.substr(0, slash));
    if (!dir.ok()) return dir.error();
    const std::string name = path.substr(slash + 1);
    const int fd = util::RetryOnEINTR(
        [&] { return ::openat(dir->get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode); });
    if (fd < 0) return util::NewSysError("open", path, errno);
    return Adopt(fd, path);
  }
  // Found as the user's files are, then opened beneath the folder that
  // really holds it, never through a link at its name.
  auto file = util::UserFile::Open(path);
  if (!file.ok()) return file.error();
  auto fd = file->OpenBeside("", mode, flags & ~(O_CREAT | O_CLOEXEC));
  if (!fd.ok()) return fd.error();
  return Adopt(fd->release(), path);
}

}  // namespace lumetra::logging
