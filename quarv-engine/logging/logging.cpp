#include "quarv-engine/logging/logging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <spdlog/spdlog.h>

#include "quarv-engine/logging/process_output.h"
#include "quarv-engine/userdirs/userdirs.h"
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


}  // namespace

Error SetLogLevel(const std::string& name) {
  auto level = ParseLevelName(name);
  if (!level) return errors::New("unrecognized log level: " + name);
  ProcessLogger()->SetLevel(*level);
  spdlog::default_logger()->set_level(static_cast<spdlog::level::level_enum>(ToSpdlogLevel(*level)));
  return nullptr;
}

Result<std::shared_ptr<LogFile>> SetLogOutputFile(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  if (Error err = util::MkdirAll(Dir(trimmed), 0755)) return err;
  {
    auto created = LogFile::Open(path, O_WRONLY | O_CREAT, 0644);
    if (!created.ok()) return created.error();
    if (Error err = (*created)->Close()) return err;
  }
  auto file = LogFile::Open(path, O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (!file.ok()) return file.error();
  internal::SetProcessSink(internal::NewFileSink(*file));
  return *file;
}

void SetLogOutputStdout() { internal::SetProcessSink(internal::NewFileSink(LogFile::Borrow(STDOUT_FILENO, "/dev/stdout"))); }

void SetLogOutputStderr() { internal::SetProcessSink(internal::NewFileSink(LogFile::Borrow(STDERR_FILENO, "/dev/stderr"))); }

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
