#pragma once
// Locks shared by every test process on the machine, whatever checkout or
// user runs it: for what two test runs side by side would otherwise both
// change, such as a system user's home or a sudoers rule. ctest's resource
// locks order the tests of one run only.

#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

#include "quarv-engine/testsupport/net.h"
#include "quarv-engine/util/fd/fd.h"

namespace lumetra::testsupport {

class MachineLock {
 public:
  enum class Mode { kExclusive, kShared };

  // Waits until the lock `name` (a file name) is held in `mode`. Throws
  // std::runtime_error when the lock file cannot be used.
  MachineLock(const std::string& name, Mode mode) {
    static const std::string dir = detail::SharedTestDirectory("/tmp/lumetra-test-locks");
    fd_ = detail::OpenPortLockFile(dir + "/" + name);
    if (fd_ < 0) throw std::runtime_error("cannot open the test lock " + dir + "/" + name);
    const int op = mode == Mode::kExclusive ? LOCK_EX : LOCK_SH;
    if (util::RetryOnEINTR([&] { return ::flock(fd_, op); }) != 0) {
      ::close(fd_);
      throw std::runtime_error("cannot take the test lock " + dir + "/" + name);
    }
  }
  ~MachineLock() { ::close(fd_); }
  MachineLock(const MachineLock&) = delete;
  MachineLock& operator=(const MachineLock&) = delete;

  // For a holder that is about to let go: true when no other process (or
  // other lock object) holds the lock, which it then holds exclusively. On
  // false the lock may no longer be held at all (flock does not change
  // modes atomically).
  bool TryExclusive() { return ::flock(fd_, LOCK_EX | LOCK_NB) == 0; }

 private:
  int fd_ = -1;
};

}  // namespace lumetra::testsupport
