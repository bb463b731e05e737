#pragma once
// Script requests turned into launch commands: on POSIX systems the system
// shell gets the script as its "-c" argument; on Windows a fixed PowerShell
// wrapper receives the script, its arguments and environment in one encoded
// variable, so nothing is ever interpolated into script text.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quarv-engine/errors/errors.h"
#include "tessan-agent/process/launch.h"

namespace lumetra::conductor {

using Shell = std::string;

struct ScriptRequest {
  conductor::Shell Shell;
  std::string Source;
  std::vector<std::string> Arguments;
  std::optional<std::map<std::string, std::string>> Environment;
  std::string WorkingDirectory;
  bool AsPrivileged = false;
};

inline constexpr const char* kScriptDataVariable = "QUVEX_EXECUTION_SCRIPT_DATA";
inline constexpr const char* kScriptDirectoryVariable = "QUVEX_EXECUTION_SCRIPT_DIRECTORY";
inline constexpr const char* kScriptName = "quvex-script";

// The PowerShell wrapper script (CR LF line ends).
extern const char* const kWindowsScriptWrapper;

Result<process::LaunchCommand> ScriptCommand(const ScriptRequest* request, const std::string& os);
inline Result<process::LaunchCommand> ScriptCommand(const ScriptRequest& request, const std::string& os) {
  return ScriptCommand(&request, os);
}

// The "-EncodedCommand" form: UTF-16LE of the text, in Base64.
std::string encodePowerShell(const std::string& text);

}  // namespace lumetra::conductor
