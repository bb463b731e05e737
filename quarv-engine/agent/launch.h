#pragma once
// Starting the deployed agent through its launch script and reading the port
// and access token the script prints.

#include <string>

#include "quarv-engine/conductor/platform.h"
#include "quarv-engine/errors/errors.h"

namespace lumetra::agent {

inline constexpr const char* kLaunchScriptStem = "verify-and-launch";
inline constexpr size_t kAgentTokenLength = 43;

// What a successful launch reports.
struct LaunchResult {
  int port = 0;
  // Every call to the agent carries it as "authorization: Bearer <token>".
  std::string token;
};

// The engine's own version: the agent it launches is of the same release.
const std::string& CurrentAgentVersion();

// <tools base>/quvex-agent/<version> in the target's path form; empty when
// the tools base cannot be resolved (after a warning).
std::string GetAgentPath(const std::string& tools_dir, const std::string& locality,
                         const conductor::TargetPlatform& platform,
                         const std::string& version = CurrentAgentVersion());

// "verify-and-launch.sh" (Linux, Android) or "verify-and-launch.ps1".
std::string GetAgentLaunchScript(const conductor::TargetPlatform& platform);

// The command line that runs the launch script in the agent directory.
Result<std::string> LaunchCommandLine(const conductor::TargetPlatform& platform, const std::string& agent_dir,
                                      const std::string& locality);

// Runs the launch script and reads its two lines: the port (1..65535) and the
// agent token (43 URL-safe base64 characters).
Result<LaunchResult> LaunchAgent(const conductor::TargetPlatform& platform, const std::string& agent_dir,
                                 const std::string& locality);

// Reads the script's standard output.
Result<LaunchResult> ParseLaunchOutput(const std::string& stdout_text);

// The catalogue message of a failed run of the launch script.
Error ClassifyLaunchFailure(const conductor::TargetPlatform& platform, const std::string& agent_dir,
                            int64_t exit_code, const std::string& stdout_text, const std::string& stderr_text,
                            const Error& run_error, const std::string& locality);

}  // namespace lumetra::agent
