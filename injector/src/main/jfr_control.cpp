#include "injector/src/main/jfr_control.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <thread>

#include "injector/src/main/folder.h"
#include "injector/src/main/text.h"
#include "jni/src/jvmti/utf8.h"

namespace lumetra::injector {

namespace {

bool unsafe_for_command_line(const std::string& s) {
  for (unsigned char c : s) {
    if (c == '"' || c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

std::string path_text(const std::filesystem::path& p) { return jvmti::decode_utf8_lossy(p.string()); }

}  // namespace

Result<JfrOptions> validate_jfr_options(const std::string& output_dir, const std::string& name,
                                        const std::string& settings) {
  const std::string dir = trim_white_space(output_dir);
  const std::string recording_name = trim_white_space(name);
  const std::string recording_settings = trim_white_space(settings);
  if (dir.empty()) return InjectorError::make(ErrorKind::InvalidInput, "JFR output path must not be empty");
  std::string absolute = dir;
  if (dir[0] != '/') {
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) return InjectorError::system(errno);
    absolute = std::string(cwd) + "/" + dir;
  }
  // Resolved link by link: every JVM writes its recording where this
  // leads, so another user's link on the way would hand them the
  // recordings of all users' JVMs.
  auto entered = open_existing_folder(absolute, "JFR output folder");
  if (!entered) {
    if (entered.error().os_error == ENOTDIR) {
      return InjectorError::make(ErrorKind::InvalidInput, "JFR output path must be an existing directory");
    }
    return entered.error();
  }
  auto folder = resolved_path(*entered);
  if (!folder) return folder.error();
  const std::string resolved = folder->string();
  if (recording_name.empty()) {
    return InjectorError::make(ErrorKind::InvalidInput, "JFR recording name must not be empty");
  }
  if (recording_settings.empty()) return InjectorError::make(ErrorKind::InvalidInput, "JFR settings must not be empty");
  if (unsafe_for_command_line(resolved) || unsafe_for_command_line(recording_name) ||
      unsafe_for_command_line(recording_settings)) {
    return InjectorError::make(ErrorKind::InvalidInput, "JFR options must not contain quotes or control characters");
  }
  return JfrOptions{resolved, recording_name, recording_settings};
}

std::string jcmd_value(const std::string& value) {
  if (value.find_first_of(" \t") == std::string::npos) return value;
  return "\"" + value + "\"";
}

std::string jfr_start_command(const JfrOptions& o) {
  return "JFR.start name=" + jcmd_value(o.recording_name) + " settings=" + jcmd_value(o.recording_settings) +
         " filename=" + jcmd_value(path_text(o.output_dir)) + " dumponexit=true";
}

std::string jfr_dump_command(const JfrOptions& o) {
  return "JFR.dump name=" + jcmd_value(o.recording_name) + " filename=" + jcmd_value(path_text(o.output_dir));
}

std::string jfr_stop_command(const JfrOptions& o) { return "JFR.stop name=" + jcmd_value(o.recording_name); }

Status send_jfr_command(const JvmConnection& connection, std::int32_t pid, const std::string& command_line,
                        std::uint32_t timeout_seconds, std::ostream& out) {
  out << "Sending JFR command to JVM with pid " << pid << ": " << command_line << "\n" << std::flush;
  auto output = run_jcmd(connection, command_line, timeout_seconds);
  if (!output) {
    return InjectorError::make(ErrorKind::Other,
                               "JFR command failed for pid " + std::to_string(pid) + ": " + output.error().message);
  }
  const std::string answer = trim_white_space(*output);
  if (!answer.empty()) out << printable_text(answer) << "\n" << std::flush;
  return Ok();
}

Result<bool> check_jfr_recording(const JvmConnection& connection, std::int32_t pid, const std::string& name,
                                 std::ostream& out) {
  using namespace std::chrono_literals;
  for (int attempt = 1;; ++attempt) {
    out << "Checking JFR recordings for JVM with pid " << pid << "\n" << std::flush;
    auto reply = execute_jcmd(connection, "JFR.check", 5s);
    if (!reply) return reply.error();
    const std::string answer = trim_white_space(reply->output);
    if (!answer.empty()) out << printable_text(answer) << "\n" << std::flush;
    if (reply->status == 0 && answer.find("name=" + name) != std::string::npos) return true;
    if (attempt == 5) return false;
    std::this_thread::sleep_for(100ms);
  }
}

Status start_jfr_recording(const JvmConnection& connection, std::int32_t pid, const JfrOptions& options,
                           std::ostream& out) {
  auto found = check_jfr_recording(connection, pid, options.recording_name, out);
  if (!found) return found.error();
  if (*found) {
    out << "Using existing JFR recording '" << options.recording_name << "' for JVM with pid " << pid << "\n"
        << std::flush;
    return Ok();
  }
  if (auto sent = send_jfr_command(connection, pid, jfr_start_command(options), 5, out); !sent) return sent;
  auto running = check_jfr_recording(connection, pid, options.recording_name, out);
  if (!running) return running.error();
  if (*running) return Ok();
  return InjectorError::make(ErrorKind::Other, "JFR.start returned successfully but recording '" +
                                                   options.recording_name + "' was not found for pid " +
                                                   std::to_string(pid));
}

}  // namespace lumetra::injector
