#include "quarv-engine/pidfiles/pidfiles.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <string_view>

#include "quarv-engine/logging/logger.h"
#include "quarv-engine/terminology/terminology.h"
#include "quarv-engine/userdirs/userdirs.h"
#include "quarv-engine/util/atomicfile.h"
#include "quarv-engine/util/filepath.h"
#include "quarv-engine/util/jsonfile.h"
#include "quarv-engine/util/fileutil.h"
#include "quarv-engine/util/oserror.h"
#include "quarv-engine/util/text.h"

namespace lumetra::pidfiles {
namespace {

constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0644;


std::string HostForName(std::string host) {
  for (char& c : host) {
    if (c == '.' || c == ':') c = '-';
  }
  return host;
}

// Writes the PID file: folders first, then the content through a temporary
// file that is flushed and renamed over `path`. Under a user's home both are
// the user's, whoever makes them (root under sudo), and no link of theirs is
// followed by root.
Error WriteFile(const std::string& path, std::string_view content) {
  if (auto err = util::MakeUserFolders(util::DirPath(path), kDirMode)) return err;
  return util::WriteUserFileAtomic(path, content, kFileMode);
}

}  // namespace

Result<std::string> ConstructPidFilePath(const std::string& host, int64_t port) {
  auto dir = userdirs::StateDir();
  if (!dir.ok()) return dir.error();
  const std::string name =
      terminology::GetDaemonDirName() + "_" + HostForName(host) + "_" + std::to_string(port) + ".pid";
  bool ok = true;
  std::string abs = util::AbsPath(util::JoinPath({*dir, name}), &ok);
  if (!ok) return errors::New("cannot make the PID file path absolute: the working directory is unknown");
  return abs;
}

bool IsPidFileName(std::string_view name) {
  const std::string prefix = terminology::GetDaemonDirName() + "_";
  constexpr std::string_view suffix = ".pid";
  if (name.size() <= prefix.size() + suffix.size() || name.rfind(prefix, 0) != 0 || !name.ends_with(suffix)) {
    return false;
  }
  // "<host>_<port>": the port is the digits after the last "_".
  const std::string_view middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  const size_t sep = middle.rfind('_');
  if (sep == std::string_view::npos || sep == 0 || sep + 1 == middle.size()) return false;
  for (char c : middle.substr(sep + 1)) {
    if (c < '0' || c > '9') return false;
  }
  return middle.find('/') == std::string_view::npos;
}

namespace {

// The longest content a PID file has: a process id of the widest pid_t.
constexpr size_t kMaxPidFileSize = 64;

// What kind of byte `c` is, for a message that must not show the file.
const char* ByteClass(unsigned char c) {
  if (c >= '0' && c <= '9') return "a digit";
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return "a letter";
  if (c == ' ' || c == '\t' || c == '\n' || c == '\r') return "white space";
  if (c < 0x20 || c == 0x7f) return "a control character";
  if (c >= 0x80) return "a byte beyond ASCII";
  return "punctuation";
}

// Says what the file holds without showing any of it: the file may be one
// of someone else's that a link or a second name made this one.
std::string Described(std::string_view v) {
  if (v.empty()) return "it is empty";
  return "it holds " + std::to_string(v.size()) + (v.size() == 1 ? " byte" : " bytes") + ", the first " +
         ByteClass(static_cast<unsigned char>(v.front()));
}

}  // namespace

Result<int64_t> GetPid(const std::string& path) {
  // Found and read as the daemon's state file is: no link another user
  // controls is followed.
  auto file = util::UserFile::Open(path);
  if (!file.ok()) return file.error();
  auto content = file->Read(kMaxPidFileSize);
  if (!content.ok()) return errors::Wrap("invalid PID file " + path, content.error());
  if (!content->exists) return util::NewSysError("open", path, ENOENT);
  std::string_view v = content->data;
  std::string_view digits = v;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || end != digits.data() + digits.size() ||
      (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return errors::New("invalid PID file " + path + ": " + Described(v) + "; it must hold a process id alone");
  }
  // A PID file must name one process: 0 and negative ids address process
  // groups (or every process), and ids beyond the range of pid_t would wrap.
  if (negative || n == 0 || ec == std::errc::result_out_of_range || n > static_cast<uint64_t>(INT_MAX)) {
    return errors::New("invalid PID file " + path + ": " + Described(v) + ", which is not a process id");
  }
  return static_cast<int64_t>(n);
}

Error SavePid(int64_t pid, const std::string& host, int64_t port) {
  auto path = ConstructPidFilePath(host, port);
  if (!path.ok()) return path.error();
  struct stat st {};
  if (::stat(path->c_str(), &st) == 0) {
    logging::ProcessLogger()->WithField("PID file", *path).Info("Duplicate PID file found. Overwriting.");
  }
  return WriteFile(*path, std::to_string(pid));
}

void DeletePid(const std::string& host, int64_t port) {
  auto path = ConstructPidFilePath(host, port);
  Error err = path.error();
  if (path.ok()) {
    // Beneath its folder, found as the file was: a link there is removed,
    // never followed.
    auto dir = util::OpenUserFolder(util::DirPath(*path));
    if (!dir.ok()) {
      if (util::IsNotExist(dir.error())) return;
      err = dir.error();
    } else {
      if (::unlinkat(dir->get(), util::BasePath(*path).c_str(), 0) == 0 || errno == ENOENT) return;
      err = util::NewSysError("remove", *path, errno);
    }
  }
  logging::ProcessLogger()
      ->WithField("PID file", path.ok() ? *path : std::string())
      .WithField("err", errors::TextOf(err))
      .Error("Could not remove PID file");
}

}  // namespace lumetra::pidfiles
