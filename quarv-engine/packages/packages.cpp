#include "quarv-engine/packages/packages.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "quarv-engine/logging/logger.h"
#include "quarv-engine/userdirs/userdirs.h"

namespace lumetra::packages {

namespace fs = std::filesystem;

namespace {

std::mutex hook_mu;
std::function<Result<std::string>()>& ExecutableHook() {
  static std::function<Result<std::string>()> hook;
  return hook;
}

}  // namespace

Result<std::string> GetExtensionsDir() {
  auto data = userdirs::DataDir();
  if (!data.ok()) return data.error();
  fs::path dir = fs::path(*data) / "extensions";
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return errors::New("creating " + dir.string() + ": " + ec.message());
    fs::permissions(dir, fs::perms(0755), ec);
  }
  return dir.string();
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
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(*ext, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code dir_ec;
    if (it->is_directory(dir_ec)) names.push_back(it->path().filename().string());
  }
  if (ec) {
    logging::ProcessLogger()->Warnf("failed to read extensions dir: {}", ec.message());
    return dirs;
  }
  std::sort(names.begin(), names.end());
  for (const auto& n : names) dirs.push_back((fs::path(*ext) / n).string());
  return dirs;
}

Result<std::string> ExecutablePath() {
  {
    std::lock_guard lock(hook_mu);
    if (ExecutableHook()) return ExecutableHook()();
  }
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return errors::New("cannot find executable path");
  return p.string();
}

namespace testhooks {
void SetExecutablePath(std::function<Result<std::string>()> fn) {
  std::lock_guard lock(hook_mu);
  ExecutableHook() = std::move(fn);
}
}  // namespace testhooks

}  // namespace lumetra::packages
