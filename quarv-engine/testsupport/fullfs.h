#pragma once
// A file system with no space left, for tests of what a full disk does: a
// small tmpfs mounted on a folder of the test and filled up. Writing file
// data below it fails with ENOSPC; creating files and folders still works
// (a tmpfs counts its inodes apart). Mounting needs the right to mount
// (root); without it Ready() is false and Reason() says why, for
// GTEST_SKIP.

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace lumetra::testsupport {

class FullFilesystem {
 public:
  explicit FullFilesystem(std::string dir) : dir_(std::move(dir)) {
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    if (::geteuid() != 0) {
      reason_ = "mounting a full file system needs root";
      return;
    }
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0777") != 0) {
      reason_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
    const std::string fill = dir_ + "/.fill";
    int fd = ::open(fill.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
      reason_ = std::string("cannot fill the tmpfs: ") + std::strerror(errno);
      return;
    }
    static const char block[4096] = {};
    while (::write(fd, block, sizeof block) > 0) {
    }
    const int err = errno;
    ::close(fd);
    if (err != ENOSPC) {
      reason_ = std::string("filling the tmpfs ended with: ") + std::strerror(err);
      return;
    }
    ready_ = true;
  }
  ~FullFilesystem() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  FullFilesystem(const FullFilesystem&) = delete;
  FullFilesystem& operator=(const FullFilesystem&) = delete;

  bool Ready() const { return ready_; }
  const std::string& Reason() const { return reason_; }
  const std::string& Dir() const { return dir_; }

 private:
  std::string dir_;
  std::string reason_;
  bool mounted_ = false;
  bool ready_ = false;
};

}  // namespace lumetra::testsupport
