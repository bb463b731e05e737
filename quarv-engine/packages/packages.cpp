/*
 * Finds the directories that packages live in: that of the running executable and those below the
 * "extensions" folder in the user's data directory. GetPackageDirs relies on GetExtensionsDir,
 * which creates the folder when needed, and falls back to the executable's directory alone when a
 * step fails. ExecutablePath asks the system unless a test hook is set.
 */
#include "quarv-engine/packages/packages.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "quarv-engine/logging/logger.h"
#include "quarv-engine/userdirs/userdirs.h"
#include "quarv-engine/util/atomicfile.h"
#include "quarv-engine/util/oserror.h"

namespace lumetra::packages {

namespace fs = std::filesystem;

namespace {

// Guards the hook below, both when it is set and when it is called.
std::mutex hook_mu;
std::function<Result<std::string>()>& ExecutableHook() {
  static std::function<Result<std::string>()> hook;
  return hook;
}

}  // namespace

Result<std::string> GetExtensionsDir() {
  auto data = userdirs::DataDir();
  if (!data.ok()) return data.error();
  const std::string dir = (fs::path(*data) / "extensions").string();
  // Made and found as a user's folders are: root gives those it makes in
  // another user's home to that user and follows no link of theirs.
  auto found = util::OpenUserFolder(dir);
  if (found.ok()) return dir;
  // Only a missing folder is created; another failure, such as a refused permission, is returned
  // as it is.
  if (!util::IsNotExist(found.error())) return found.error();
  if (auto err = util::MakeUserFolders(dir, 0755)) return errors::New("creating " + dir + ": " + errors::TextOf(err));
  // Opened again after creation so that the mode is set through a descriptor, on the folder
  // actually opened.
  auto made = util::OpenUserFolder(dir);
  if (!made.ok()) return errors::New("creating " + dir + ": " + errors::TextOf(made.error()));
  // 0755 whatever the umask.
  (void)::fchmod(made->get(), 0755);
  return dir;
}

std::vector<std::string> GetPackageDirs(const std::string& executable_path) {
  std::vector<std::string> dirs = {fs::path(executable_path).parent_path().string()};
  auto data = userdirs::DataDir();
  if (!data.ok()) {
    logging::ProcessLogger()->Warnf("failed to get extensions directory: {}", errors::TextOf(data.error()));
    return dirs;
  }
  auto ext = GetExtensionsDir();
  if (!ext.ok()) {
    logging::ProcessLogger()->Warnf("failed to ensure extensions directory exists: {}", errors::TextOf(ext.error()));
    return dirs;
  }
  auto folder = util::OpenUserFolder(*ext);
  DIR* listing = nullptr;
  if (folder.ok()) {
    // closedir also closes the descriptor given to fdopendir, so the listing gets its own and
    // `folder` stays usable for fstatat.
    const int walk = ::openat(folder->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    listing = walk >= 0 ? ::fdopendir(walk) : nullptr;
    if (!listing && walk >= 0) ::close(walk);
  }
  if (!listing) {
    logging::ProcessLogger()->Warnf("failed to read extensions dir: {}",
                                    folder.ok() ? std::strerror(errno) : errors::TextOf(folder.error()));
    return dirs;
  }
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(listing)) {
    const std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    // A package may be a link to a folder, as the listing always took it.
    struct stat st {};
    if (::fstatat(folder->get(), e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode)) names.emplace_back(n);
  }
  ::closedir(listing);
  // readdir gives no fixed order; sorting keeps the result stable.
  std::sort(names.begin(), names.end());
  for (const auto& n : names) dirs.push_back((fs::path(*ext) / n).string());
  return dirs;
}

Result<std::string> ExecutablePath() {
  {
    std::lock_guard lock(hook_mu);
    // The hook runs with the mutex held, so it must not call ExecutablePath or SetExecutablePath
    // itself.
    if (ExecutableHook()) return ExecutableHook()();
  }
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return errors::New("cannot find executable path");
  return p.string();
}

namespace testhooks {
// Passing an empty function removes the hook and brings back the /proc lookup.
void SetExecutablePath(std::function<Result<std::string>()> fn) {
  std::lock_guard lock(hook_mu);
  ExecutableHook() = std::move(fn);
}
}  // namespace testhooks

}  // namespace lumetra::packages
