#include "quarv-engine/agent/launch.h"

#include <cctype>
#include <charconv>
#include <limits>

#include "quarv-engine/conductor/toolsdir.h"
#include "quarv-engine/logging/logger.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/terminology/terminology.h"
#include "quarv-engine/util/ascii/ascii.h"
#include "quarv-engine/util/filepath.h"

namespace lumetra::agent {

namespace {

// A decimal integer with an optional sign, as the platform's integer parser
// reads it, with its error texts.
Result<int64_t> Atoi(const std::string& s) {
  const std::string quoted = "\"" + s + "\"";
  if (s.empty()) return errors::New("strconv.Atoi: parsing " + quoted + ": invalid syntax");
  size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (i == s.size()) return errors::New("strconv.Atoi: parsing " + quoted + ": invalid syntax");
  for (size_t k = i; k < s.size(); ++k) {
    if (!std::isdigit(static_cast<unsigned char>(s[k])))
      return errors::New("strconv.Atoi: parsing " + quoted + ": invalid syntax");
  }
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data() + i, s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size())
    return errors::New("strconv.Atoi: parsing " + quoted + ": value out of range");
  return s[0] == '-' ? -v : v;
}

bool IsTokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
}

Error UnknownError(Error cause) { return message::Wrap("common.UNKNOWN_ERROR", std::move(cause)); }

}  // namespace

const std::string& CurrentAgentVersion();

std::string GetAgentPath(const std::string& tools_dir, const std::string& locality,
                         const conductor::TargetPlatform& platform, const std::string& version) {
  conductor::CommandRunner* runner = platform.Actions ? platform.Actions->GetCommandRunner() : nullptr;
  Result<std::string> base = errors::New("no command runner for the target");
  if (runner) base = conductor::ResolveToolsBaseDir(tools_dir, platform.OS, *runner, locality);
  if (!base.ok()) {
    logging::ProcessLogger()->WithError(base.error()).Warn("unable to resolve temp directory for agent deployment");
    return "";
  }
  std::string joined = util::JoinPath({*base, terminology::GetAgentBinaryName(), version});
  return platform.Path ? platform.Path->ToOSPath(joined) : joined;
}

std::string GetAgentLaunchScript(const conductor::TargetPlatform& platform) {
  return std::string(kLaunchScriptStem) + "." + (platform.Path ? platform.Path->GetScriptExtension() : "");
}

Result<std::string> LaunchCommandLine(const conductor::TargetPlatform& platform, const std::string& agent_dir,
                                      const std::string& locality) {
  if (!platform.Path) return errors::New("target platform has no path utilities");
  auto line = platform.Path->GenerateRunScriptCommand(GetAgentLaunchScript(platform), agent_dir);
  if (!line.ok()) return line.error();
  std::string cmd = *line;
  if (platform.OS == "Windows" && locality == "host") cmd += " -RequestHighestPrivileges 0";
  return cmd;
}

Result<LaunchResult> ParseLaunchOutput(const std::string& stdout_text) {
  const std::string trimmed = std::string(util::TrimASCII(stdout_text));
  const size_t nl = trimmed.find('\n');
  const std::string first = std::string(util::TrimASCII(trimmed.substr(0, nl)));
  const std::string rest = nl == std::string::npos ? std::string() : trimmed.substr(nl + 1);

  auto port = Atoi(first);
  if (!port.ok()) {
    // Only the first line is quoted: the second one holds the token.
    return UnknownError(errors::Wrap("verify-and-launch produced non-numeric port=" + first, port.error()));
  }
  if (*port < 1 || *port > 65535) {
    return UnknownError(errors::New("verify-and-launch produced out-of-range port=" + std::to_string(*port)));
  }
  const size_t nl2 = rest.find('\n');
  const std::string token = std::string(util::TrimASCII(rest.substr(0, nl2)));
  const std::string after = nl2 == std::string::npos ? std::string() : std::string(util::TrimASCII(rest.substr(nl2 + 1)));
  bool valid = token.size() == kAgentTokenLength;
  for (char c : token) valid = valid && IsTokenChar(c);
  if (!valid) return UnknownError(errors::New("verify-and-launch produced no valid agent token"));
  if (!after.empty()) return UnknownError(errors::New("verify-and-launch produced unexpected output after the agent token"));
  return LaunchResult{static_cast<int>(*port), token};
}

Result<LaunchResult> LaunchAgent(const conductor::TargetPlatform& platform, const std::string& agent_dir,
                                 const std::string& locality) {
  auto cmd = LaunchCommandLine(platform, agent_dir, locality);
  if (!cmd.ok()) return cmd.error();
  if (!platform.Actions) return errors::New("target platform has no actions");
  auto out = platform.Actions->RunCommand(*cmd);
  if (!out.ok()) return ClassifyLaunchFailure(platform, agent_dir, 0, "", "", out.error(), locality);
  if (out->ReturnCode != 0) {
    return ClassifyLaunchFailure(platform, agent_dir, out->ReturnCode, out->Stdout, out->Stderr, nullptr, locality);
  }
  return ParseLaunchOutput(out->Stdout);
}

Error ClassifyLaunchFailure(const conductor::TargetPlatform& platform, const std::string& agent_dir,
                            int64_t exit_code, const std::string& stdout_text, const std::string& stderr_text,
                            const Error& run_error, const std::string& locality) {
  (void)stdout_text;  // may hold the token; never logged or quoted
  const std::string script = GetAgentLaunchScript(platform);
  message::Metadata md{{"cmd", script}, {"workingDir", agent_dir}, {"locality", locality}};
  auto log = logging::ProcessLogger();
  log->Warnf("working dir: {}", agent_dir);

  Error stat_err = errors::New("target platform has no actions");
  if (platform.Actions) {
    auto st = platform.Actions->Stat(util::JoinPath({agent_dir, script}));
    stat_err = st.ok() ? nullptr : st.error();
  }
  if (stat_err) {
    log->Errorf("failed to find verify-and-launch script when launching new target agent at {}", agent_dir);
    const char* key = locality == "host" ? "engine.agent.connection_creator.HOST_AGENT_NOT_DEPLOYED"
                                         : "engine.agent.connection_creator.AGENT_NOT_DEPLOYED";
    return message::WithMetadata(message::Wrap(key, stat_err), md);
  }
  if (exit_code != 0) {
    log->Errorf("failed to launch new target agent (exit code {}); stderr: '{}'", exit_code, stderr_text);
    md["exitCode"] = std::to_string(exit_code);
    return message::WithMetadata(message::New("engine.agent.connection_creator.LAUNCH_ERROR_CODE"), md);
  }
  log->Errorf("failed to run launch script for new target agent; stderr: '{}'", stderr_text);
  return message::WithMetadata(message::Wrap("engine.agent.connection_creator.RUN_LAUNCH_COMMAND", run_error), md);
}

}  // namespace lumetra::agent
