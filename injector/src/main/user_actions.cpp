#include "injector/src/main/user_actions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "injector/src/main/folder.h"
#include "quarv-engine/util/fd/fd.h"

namespace lumetra::injector {

namespace {

Status write_all(int fd, const std::string& bytes) {
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = util::RetryOnEINTR([&] { return ::write(fd, data, left); });
    if (n < 0) return InjectorError::system(errno);
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  return Ok();
}

}  // namespace

UserActionError UserActionError::properties_line(std::uint64_t number, std::string line) {
  UserActionError e;
  e.kind = Kind::PropertiesLine;
  e.line_number = number;
  e.text = std::move(line);
  return e;
}

UserActionError UserActionError::json(InjectorError error) {
  UserActionError e;
  e.kind = Kind::Json;
  e.error = std::move(error);
  return e;
}

UserActionError UserActionError::open_file(std::string path, InjectorError error) {
  UserActionError e;
  e.kind = Kind::OpenFile;
  e.text = std::move(path);
  e.error = std::move(error);
  return e;
}

UserActionError UserActionError::io(std::string context, InjectorError error) {
  UserActionError e;
  e.kind = Kind::Io;
  e.text = std::move(context);
  e.error = std::move(error);
  return e;
}

std::string UserActionError::message() const {
  switch (kind) {
    case Kind::PropertiesLine:
      return "problem reading jvm properties, expected '=' separator not present on line " +
             std::to_string(line_number) + ": " + text;
    case Kind::Json: return "problem converting to json, " + error.message;
    case Kind::OpenFile: return "could not open user actions file '" + text + "' due to " + error.message;
    case Kind::Io: return "io error when " + text + ", " + error.message;
  }
  return error.message;
}

std::variant<int, UserActionError> open_user_actions_file(const std::string& path) {
  const auto failed = [&path](InjectorError error) -> std::variant<int, UserActionError> {
    return UserActionError::open_file(path, std::move(error));
  };
  const auto refused = [&](const char* why) { return failed(InjectorError::make(ErrorKind::InvalidInput, why)); };
  // The injector usually runs as root and the file holds the JVMs'
  // arguments: the folder is resolved once, and the file beneath it is the
  // injector's own regular file, appended to, or a new one only it may read.
  // A link, a FIFO or device, a file of another user or one with a second
  // name is somebody else's plant.
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty()) return failed(InjectorError::system(EISDIR));
  auto entered = open_existing_folder(folder, "user actions file");
  if (!entered) return failed(entered.error());
  const util::UniqueFd directory = std::move(*entered);
  constexpr int kFlags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  for (int attempt = 0;; ++attempt) {
    util::UniqueFd fd(::openat(directory.get(), name.c_str(), kFlags));
    if (!fd && errno == ENOENT) {
      fd.reset(::openat(directory.get(), name.c_str(), kFlags | O_CREAT | O_EXCL, 0600));
      // Made by somebody else in between: looked at as an existing file.
      if (!fd && errno == EEXIST && attempt == 0) continue;
    }
    if (!fd) return failed(InjectorError::system(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return failed(InjectorError::system(errno));
    if (!S_ISREG(st.st_mode)) return refused("not a regular file");
    if (st.st_uid != ::geteuid()) return refused("the file belongs to another user");
    if (st.st_nlink != 1) return refused("the file has more than one name");
    if ((st.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0) return failed(InjectorError::system(errno));
    return fd.release();
  }
}

std::string format_timestamp(std::chrono::sys_time<std::chrono::nanoseconds> instant) {
  using namespace std::chrono;
  const auto day = floor<days>(instant);
  const year_month_day date{day};
  const hh_mm_ss<nanoseconds> time{instant - day};
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()));
  std::string out = text;
  const long long nanos = time.subseconds().count();
  if (nanos != 0) {
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, "%09lld", nanos);
    std::string digits = fraction;
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + "Z";
}

std::string user_action_record_text(const std::string& timestamp, const UserAction& action) {
  const bool must = action.code == UserActionCode::MustAddPreserveFramePointerOption;
  nlohmann::ordered_json payload;
  payload["pid"] = action.pid;
  payload[must ? "must_add" : "should_add"] = action.option;
  payload["actual_jvm_args"] = action.actual_jvm_args;
  nlohmann::ordered_json record;
  record["timestamp"] = timestamp;
  record["code"] = must ? "MustAddPreserveFramePointerOption" : "ShouldAddEnableDynamicAgentLoading";
  record["payload"] = std::move(payload);
  return record.dump();
}

std::optional<UserActionError> write_user_action_record(int fd, const std::string& timestamp,
                                                        const UserAction& action) {
  std::string text;
  try {
    text = user_action_record_text(timestamp, action);
  } catch (const nlohmann::json::exception& e) {
    return UserActionError::json(InjectorError::make(ErrorKind::InvalidData, e.what()));
  }
  if (auto written = write_all(fd, text); !written) {
    return UserActionError::json(written.error());
  }
  if (auto written = write_all(fd, "\n"); !written) {
    return UserActionError::io("writing user action record", written.error());
  }
  return std::nullopt;
}

}  // namespace lumetra::injector
