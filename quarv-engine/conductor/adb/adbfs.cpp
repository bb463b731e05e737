// The file system of an Android device: shell commands on the device and
// "adb push" for copies from the host.

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <sstream>

#include "quarv-engine/conductor/adb/adb.h"
#include "quarv-engine/conductor/pathutils.h"
#include "quarv-engine/util/filepath.h"
#include "quarv-engine/util/oserror.h"
#include "quarv-engine/util/quote/quote.h"
#include "tessan-agent/process/oscommand.h"

namespace lumetra::conductor {

Error ADBTargetFilesystem::CopyFromHost(const std::string& host_path, const std::string& target_path,
                                        const std::vector<ReportProgressRequest>& requests) {
  // Taking the size first means a missing or unreadable path returns before any progress is
  // reported or adb is started.
  struct stat st{};
  if (::stat(host_path.c_str(), &st) != 0) return util::NewSysError("stat", host_path, errno);
  const auto size = static_cast<int64_t>(st.st_size);
  auto report = [&](int64_t done) {
    const auto now = std::chrono::steady_clock::now();
    for (const auto& r : requests) {
      if (r.Callback) r.Callback(done, size, now);
    }
  };
  report(0);
  // The push runs without the bookkeeping timeout, since a large file may take far longer.
  if (Error err = client->adbDevice({"push", host_path, target_path}, false).Err) return err;
  // Reports the size measured before the push, so a 1000-byte file gives (0, 1000) and then (1000,
  // 1000); a failed push gives no end report.
  report(size);
  return nullptr;
}

// The mode applies to the last directory only; parents made by mkdir -p keep the device's
// defaults. If the chmod fails, the directory stays.
Error ADBTargetFilesystem::CreateDirTree(const std::string& path, FileMode mode) {
  const std::string q = util::QuoteShellWord(path);
  if (Error err = client->adbDevice({"shell", "mkdir -p " + q}, false).Err) return err;
  return client->adbDevice({"shell", "chmod " + adbChmodMode(mode) + " " + q}, false).Err;
}

// An existing file keeps its content, because touch does not truncate, but still gets the new
// mode.
Error ADBTargetFilesystem::CreateEmptyFile(const std::string& path, FileMode mode) {
  const std::string q = util::QuoteShellWord(path);
  if (Error err = client->adbDevice({"shell", "touch " + q}, false).Err) return err;
  return client->adbDevice({"shell", "chmod " + adbChmodMode(mode) + " " + q}, false).Err;
}

Result<FileInfo> ADBTargetFilesystem::FileStat(const std::string& path) {
  // Prints size and symbolic permissions, such as "4096 drwxr-x---".
  ADBOutput out = client->adbDevice({"shell", "stat -c '%s %A' " + util::QuoteShellWord(path)}, false);
  if (out.Err) return out.Err;
  std::istringstream in(out.Stdout);
  std::string size_text;
  std::string perms;
  in >> size_text >> perms;
  if (size_text.empty() || perms.empty()) {
    return Error(errors::New("could not parse adb stat output for " + process::Quote(path) + ": " +
                             process::Quote(out.Stdout)));
  }
  int64_t size = 0;
  const char* end = size_text.data() + size_text.size();
  const auto [ptr, ec] = std::from_chars(size_text.data(), end, size);
  // from_chars stops at the first non-digit without an error, so "12x" is caught by the end check
  // alone.
  if (ec != std::errc() || ptr != end) {
    const std::string why = ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
    return Error(errors::New("could not parse adb stat size for " + process::Quote(path) + ": parsing " +
                             process::Quote(size_text) + ": " + why));
  }
  // Only the directory flag is taken from the text; the permission letters are dropped.
  const FileMode mode = perms[0] == 'd' ? kModeDir : 0;
  return FileInfo(util::BasePath(path), size, mode, {});
}

// With -f a missing path counts as success.
Error ADBTargetFilesystem::RemoveDirTree(const std::string& path) {
  return client->adbDevice({"shell", "rm -rf " + util::QuoteShellWord(path)}, false).Err;
}

}  // namespace lumetra::conductor
