#include "quarv-engine/logging/logging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <ctime>
#include <mutex>

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <spdlog/spdlog.h>

#include "quarv-engine/logging/process_output.h"
#include "quarv-engine/userdirs/userdirs.h"
#include "quarv-engine/util/atomicfile.h"
#include "quarv-engine/util/fd/fd.h"
#include "quarv-engine/util/fileutil.h"
#include "quarv-engine/util/oserror.h"

namespace lumetra::logging {
namespace {

std::string Dir(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

constexpr mode_t kPrivateLogMode = 0600;

// Takes group and other rights from the open regular file `fd` when it is
// this user's and has no other name; anything else is left as it is. `path` names it in errors.
Error MakePrivate(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return util::NewSysError("fstat", path, errno);
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink > 1 || (st.st_mode & 077) == 0) return nullptr;
  if (::fchmod(fd, st.st_mode & 0700) != 0) return util::NewSysError("chmod", path, errno);
  return nullptr;
}

}  // namespace

Error SetLogLevel(const std::string& name) {
  auto level = ParseLevelName(name);
  if (!level) return errors::New("unrecognized log level: " + name);
  ProcessLogger()->SetLevel(*level);
  spdlog::default_logger()->set_level(static_cast<spdlog::level::level_enum>(ToSpdlogLevel(*level)));
  return nullptr;
}

namespace {

// Opens the log file `name` of the folder `dir_fd` for appending, never
// through a link, as util::OpenFileInFolderAt opens a file kept in a user's
// folder: a file root makes in a folder of another user (the invoking
// user's state folder under sudo) is that user's, as the folder is, and a
// file there with a second name is refused. `path` names it in errors.
Result<std::shared_ptr<LogFile>> OpenLogAt(int dir_fd, const std::string& name, const std::string& path) {
  auto fd = util::OpenFileInFolderAt(dir_fd, name, path, kPrivateLogMode, O_WRONLY | O_APPEND | O_NOCTTY);
  if (!fd.ok()) return fd.error();
  return LogFile::Adopt(fd->release(), path);
}

std::mutex& CurrentFileMu() {
  static auto* mu = new std::mutex;  // never freed: loggers log until exit
  return *mu;
}

std::shared_ptr<LogFile>& CurrentFile() {
  static auto* file = new std::shared_ptr<LogFile>;  // never freed, as above
  return *file;
}

void SetCurrentFile(std::shared_ptr<LogFile> file) {
  std::lock_guard<std::mutex> lk(CurrentFileMu());
  CurrentFile() = std::move(file);
}

}  // namespace

Result<std::shared_ptr<LogFile>> SetLogOutputFile(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const std::string dir = Dir(trimmed);
  // The folders are made as a user's own are: root gives those it makes in
  // another user's folder to that user, and follows no link of theirs.
  // A file of the working folder needs no folder made.
  util::UniqueFd dir_fd;
  if (dir == ".") {
    dir_fd.reset(util::RetryOnEINTR([] { return ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC); }));
  } else {
    if (Error err = util::MakeUserFolders(dir, 0755)) return err;
    auto folder = util::UserFile::Open(dir);
    if (!folder.ok()) return folder.error();
    dir_fd.reset(util::RetryOnEINTR([&] {
      return ::openat(folder->DirFd(), folder->Name().c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }));
  }
  if (!dir_fd) return util::NewSysError("open", dir, errno);
  const size_t slash = trimmed.find_last_of('/');
  const std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  // The log holds what the daemon was asked (targets, paths, run details):
  // it is created 0600, a file an older daemon left open to others is
  // closed to them, and a link in its place is not followed.
  auto file = OpenLogAt(dir_fd.get(), name, path);
  if (!file.ok()) return file.error();
  if (Error err = MakePrivate((*file)->Fd(), path)) return err;
  internal::SetProcessSink(internal::NewFileSink(*file));
  SetCurrentFile(*file);
  return *file;
}

Error MakeLogFilesPrivate(const std::string& dir) {
  // Found as a user's folder is: no link another user controls is followed.
  auto opened = util::OpenUserFolder(dir);
  if (!opened.ok()) return util::IsNotExist(opened.error()) ? nullptr : opened.error();
  util::UniqueFd dfd = std::move(opened).value();
  const int walk = ::dup(dfd.get());
  if (walk < 0) return util::NewSysError("dup", dir, errno);
  DIR* d = ::fdopendir(walk);
  if (!d) {
    ::close(walk);
    return util::NewSysError("fdopendir", dir, errno);
  }
  Error first;
  for (struct dirent* e = ::readdir(d); e; e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name.size() <= 4 || name.substr(name.size() - 4) != ".log") continue;
    if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) continue;
    util::UniqueFd fd(util::RetryOnEINTR([&] {
      return ::openat(dfd.get(), e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    }));
    if (!fd) continue;
    if (Error err = MakePrivate(fd.get(), dir + "/" + std::string(name)); err && !first) first = err;
  }
  ::closedir(d);
  return first;
}

void SetLogOutputStdout() {
  internal::SetProcessSink(internal::NewFileSink(LogFile::Borrow(STDOUT_FILENO, "/dev/stdout")));
  SetCurrentFile(nullptr);
}

void SetLogOutputStderr() {
  internal::SetProcessSink(internal::NewFileSink(LogFile::Borrow(STDERR_FILENO, "/dev/stderr")));
  SetCurrentFile(nullptr);
}

void FlushLogOutput() {
  if (auto out = spdlog::default_logger()) out->flush();
}

std::shared_ptr<LogFile> CurrentLogOutputFile() {
  std::lock_guard<std::mutex> lk(CurrentFileMu());
  return CurrentFile();
}

std::string LogFileNameAt(std::chrono::system_clock::time_point t) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  tzset();
  std::time_t tt = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  localtime_r(&tt, &tm);
  return fmt::format("{:04d}-{}-{:02d}_{:02d}-{:02d}-{:02d}.log", tm.tm_year + 1900, kMonths[tm.tm_mon % 12],
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

Result<std::string> GetNewLogFilePath() {
  auto dir = userdirs::StateDir();
  if (!dir.ok()) return dir.error();
  std::string d = *dir;
  if (!d.empty() && d.back() != '/') d += '/';
  return d + LogFileNameAt(std::chrono::system_clock::now());
}

}  // namespace lumetra::logging
