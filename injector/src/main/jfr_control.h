#pragma once
// Flight-recording control through a JVM's diagnostic commands: the checked
// recording options, the check for a running recording, its start, and single
// commands with an echo of what was sent and of the JVM's answer.

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <string>

#include "injector/src/main/attach.h"
#include "injector/src/main/error.h"

namespace lumetra::injector {

struct JfrOptions {
  std::filesystem::path output_dir;  // absolute and canonical
  std::string recording_name;        // trimmed, not empty
  std::string recording_settings;    // trimmed, not empty
};

// Trims the three texts, resolves the directory (relative to the working
// directory, links resolved) and checks it exists as a directory, then that
// name and settings are not empty. Texts holding a double quote or a control
// character are refused: they would change the diagnostic command line.
Result<JfrOptions> validate_jfr_options(const std::string& output_dir, const std::string& name,
                                        const std::string& settings);

// One value of a diagnostic command line: as it is, or in double quotes when
// it holds white space, so that it stays one value.
std::string jcmd_value(const std::string& value);
// "JFR.start …", "JFR.dump …" and "JFR.stop …" for `options`.
std::string jfr_start_command(const JfrOptions& options);
std::string jfr_dump_command(const JfrOptions& options);
std::string jfr_stop_command(const JfrOptions& options);

// Echoes the command line, runs it and prints the JVM's trimmed answer; a
// failure reads "JFR command failed for pid <pid>: <reason>".
Status send_jfr_command(const JvmConnection& connection, std::int32_t pid, const std::string& command_line,
                        std::uint32_t timeout_seconds, std::ostream& out = std::cout);
// Up to five "JFR.check"s, 100 ms apart, until one lists "name=<name>".
Result<bool> check_jfr_recording(const JvmConnection& connection, std::int32_t pid, const std::string& name,
                                 std::ostream& out = std::cout);
// Uses a running recording of the name, or starts one and checks it runs.
Status start_jfr_recording(const JvmConnection& connection, std::int32_t pid, const JfrOptions& options,
                           std::ostream& out = std::cout);

}  // namespace lumetra::injector
