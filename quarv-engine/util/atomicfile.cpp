#include "quarv-engine/util/atomicfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <random>

#include "quarv-engine/util/fd/fd.h"
#include "quarv-engine/util/filepath.h"
#include "quarv-engine/util/oserror.h"

namespace lumetra::util {
namespace {

std::mutex g_hook_mu;
testhooks::AtomicWriteHook g_hook;
std::atomic<bool> g_hook_set{false};

Error RunHook(std::string_view step, const std::string& temp) {
  if (!g_hook_set.load(std::memory_order_acquire)) return nullptr;
  testhooks::AtomicWriteHook hook;
  {
    std::lock_guard<std::mutex> lk(g_hook_mu);
    hook = g_hook;
  }
  return hook ? hook(step, temp) : nullptr;
}

uint32_t RandomSuffix() {
  thread_local std::mt19937 rng([] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), static_cast<unsigned>(::getpid())};
    return std::mt19937(seq);
  }());
  return static_cast<uint32_t>(rng());
}

// Creates the temporary file exclusively with mode 0600; retries on a name
// clash.
Result<int> CreateTemp(const std::string& dir, const std::string& base, std::string* temp_path) {
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string candidate = dir + "/." + base + "." + std::to_string(RandomSuffix()) + ".tmp";
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      *temp_path = candidate;
      return fd;
    }
    if (errno == EEXIST) continue;
    return NewSysError("open", candidate, errno);
  }
  return NewSysError("open", dir + "/." + base + ".*.tmp", EEXIST);
}

Error WriteAll(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    ssize_t n = RetryOnEINTR([&] { return ::write(fd, data.data(), data.size()); });
    if (n < 0) {
      return NewSysError("write", name, errno);
    }
    if (n == 0) return NewSysError("write", name, EIO);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return nullptr;
}

// Makes the rename durable. Directories that cannot be opened for reading or
// file systems without directory sync are skipped: the new content is in
// place either way.
Error SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  Error err;
  if (::fsync(fd) != 0 && errno != EINVAL && errno != ENOTSUP && errno != EROFS) {
    err = NewSysError("sync", dir, errno);
  }
  ::close(fd);
  return err;
}

}  // namespace

namespace testhooks {

void SetAtomicWriteHook(AtomicWriteHook hook) {
  std::lock_guard<std::mutex> lk(g_hook_mu);
  g_hook_set.store(static_cast<bool>(hook), std::memory_order_release);
  g_hook = std::move(hook);
}

}  // namespace testhooks

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  const std::string dir = DirPath(path);
  const std::string base = BasePath(path);
  std::string temp;
  auto fd_or = CreateTemp(dir, base, &temp);
  if (!fd_or.ok()) return fd_or.error();
  int fd = *fd_or;

  auto fail = [&](Error err) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return err;
  };

  if (auto err = RunHook("created", temp)) return fail(err);
  if (::fchmod(fd, mode) != 0) return fail(NewSysError("chmod", temp, errno));
  if (auto err = RunHook("chmod", temp)) return fail(err);
  if (auto err = WriteAll(fd, data, temp)) return fail(err);
  if (auto err = RunHook("written", temp)) return fail(err);
  if (::fsync(fd) != 0) return fail(NewSysError("sync", temp, errno));
  if (auto err = RunHook("synced", temp)) return fail(err);
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return fail(NewSysError("close", temp, errno));
  if (auto err = RunHook("closed", temp)) return fail(err);
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    return fail(NewSysError("rename", temp + " " + path, errno));
  }
  return SyncDir(dir);
}

}  // namespace lumetra::util
