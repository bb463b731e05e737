#pragma once
// An open log file: whole-buffer writes, an explicit close, and writes after
// the close reported as errors rather than going to a reused descriptor.

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "quarv-engine/errors/errors.h"

namespace lumetra::logging {

class LogFile {
 public:
  // Opens the regular file `path` for `flags` (O_WRONLY | O_APPEND for a
  // log), made with `mode` when it is missing, in the folder found as the
  // user's files are (util::UserFile): no link another user controls is
  // followed, none at the file's own name, and root opening an existing
  // file in another user's folder refuses one of several names. Errors
  // read like "open <path>: no such file or directory".
  static Result<std::shared_ptr<LogFile>> Open(const std::string& path, int flags, mode_t mode);
  // A new file `name` of the working folder (a name alone), made with
  // O_CREAT | O_EXCL | O_NOFOLLOW added to `flags`: whatever holds the name
  // already is never opened, and the error's errno is EEXIST.
  static Result<std::shared_ptr<LogFile>> OpenNew(const std::string& name, int flags, mode_t mode);
  // Takes over the open descriptor `fd`, which `path` names in errors.
  static std::shared_ptr<LogFile> Adopt(int fd, std::string path);
  // Wraps a descriptor this object does not own (such as standard error).
  static std::shared_ptr<LogFile> Borrow(int fd, std::string name);

  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Writes all of `data`, retrying short writes.
  Error Write(std::string_view data);
  // Closes the descriptor; later writes fail with "file already closed".
  Error Close();

  const std::string& Path() const { return path_; }
  // -1 once closed.
  int Fd() const;

 private:
  LogFile(int fd, std::string path, bool owned) : fd_(fd), path_(std::move(path)), owned_(owned) {}

  mutable std::mutex mu_;
  int fd_;
  std::string path_;
  bool owned_;
};

}  // namespace lumetra::logging
