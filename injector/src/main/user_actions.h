#pragma once
// The user-actions file: JSON lines, only ever appended to, telling the
// toolkit which JVM flags the user has to add.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "injector/src/main/error.h"

namespace lumetra::injector {

enum class UserActionCode { MustAddPreserveFramePointerOption, ShouldAddEnableDynamicAgentLoading };

struct UserAction {
  UserActionCode code = UserActionCode::MustAddPreserveFramePointerOption;
  std::string option;           // the flag to add
  std::string actual_jvm_args;  // the JVM's "sun.jvm.args" as read
  std::int32_t pid = 0;
};

struct UserActionError {
  enum class Kind { PropertiesLine, Json, OpenFile, Io };
  Kind kind = Kind::Io;
  std::uint64_t line_number = 0;  // PropertiesLine
  std::string text;               // PropertiesLine: the line; OpenFile: the path; Io: the context
  InjectorError error;            // Json, OpenFile, Io

  static UserActionError properties_line(std::uint64_t number, std::string line);
  static UserActionError json(InjectorError e);
  static UserActionError open_file(std::string path, InjectorError e);
  static UserActionError io(std::string context, InjectorError e);

  std::string message() const;
};

// Opens the file for appending beneath its folder, creating it new with mode
// 0600 when missing; an existing file is set to 0600. It never follows a
// symbolic link at `path`, never truncates, never waits on a FIFO, and
// refuses what is not a regular file of the injector's user with one name.
// The descriptor, or the `OpenFile` error.
std::variant<int, UserActionError> open_user_actions_file(const std::string& path);

// "2024-06-19T15:22:45Z", with ".5" or ".123456789" before the "Z" when the
// instant has nanoseconds (trailing zeros removed); UTC.
std::string format_timestamp(std::chrono::sys_time<std::chrono::nanoseconds> instant);

// The record's line without its newline.
std::string user_action_record_text(const std::string& timestamp, const UserAction& action);

// Writes one record line to the open file `fd`: the JSON text (a failure is
// `Json`), then the newline (a failure is `Io` "writing user action record").
// Nothing on success.
std::optional<UserActionError> write_user_action_record(int fd, const std::string& timestamp,
                                                        const UserAction& action);

}  // namespace lumetra::injector
