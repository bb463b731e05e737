#include "tessan-agent/process/supervision/cgroup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "quarv-engine/util/fd/fd.h"
#include "quarv-engine/util/memorygroup.h"
#include "quarv-engine/util/oserror.h"

namespace lumetra::process {
namespace {

// Writes `data` to `path` in one write, creating it with mode 0644 if absent.
Error writeFile(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return util::NewSysError("open", path, errno);
  const ssize_t n = util::RetryOnEINTR([&] { return ::write(fd, data.data(), data.size()); });
  int e = errno;
  ::close(fd);
  if (n < 0) return util::NewSysError("write", path, e);
  return nullptr;
}

// Whether the cgroup.events file at `path` says the cgroup is empty, or
// cannot be read.
bool emptyOrUnreadable(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  std::string content;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) content.append(buf, static_cast<size_t>(n));
  ::close(fd);
  if (n < 0) return true;
  return content.find("populated 0") != std::string::npos;
}

}  // namespace

bool cgroupManagerImpl::Mounted() { return util::IsCgroup2Mount(root_); }

Error cgroupManagerImpl::Create(const std::string& name) {
  std::string dir = (std::filesystem::path(root_) / name).string();
  // Each missing level is made with 0755; an existing directory is accepted.
  std::filesystem::path p;
  for (const auto& part : std::filesystem::path(dir)) {
    p /= part;
    if (::mkdir(p.c_str(), 0755) != 0 && errno != EEXIST) {
      return errors::Wrap("mkdir " + dir, util::NewSysError("mkdir", p.string(), errno));
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return errors::Wrap("mkdir " + dir, util::NewSysError("stat", dir, errno));
  if (!S_ISDIR(st.st_mode)) return errors::Wrap("mkdir " + dir, util::NewSysError("mkdir", dir, ENOTDIR));
  path = dir;
  return nullptr;
}

Error cgroupManagerImpl::Migrate(pid_t pid) {
  if (Error err = writeFile(path + "/cgroup.procs", std::to_string(pid))) {
    return errors::Wrap("write cgroup.procs", err);
  }
  return nullptr;
}

Error cgroupManagerImpl::Kill() {
  if (Error err = writeFile(path + "/cgroup.kill", "1")) return errors::Wrap("cgroup.kill", err);
  return nullptr;
}

Error cgroupManagerImpl::Destroy() {
  (void)Kill();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  const std::string events = path + "/cgroup.events";
  while (std::chrono::steady_clock::now() < deadline) {
    if (emptyOrUnreadable(events)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (::rmdir(path.c_str()) != 0) return errors::Wrap("destroy cgroup", util::NewSysError("remove", path, errno));
  return nullptr;
}

}  // namespace lumetra::process
