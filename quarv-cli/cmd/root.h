#pragma once
// The root command of `quvex`: persistent flags, the command groups, the
// configuration loading that precedes every action and every help text, the
// host and port check, and the one place where a failure is printed and
// turned into the exit code.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quarv-cli/commandtree/command.h"
#include "quarv-engine/errors/errors.h"

namespace lumetra::client {
class ForegroundServerRunner;
}

namespace lumetra::cmd {

using CommandFactory = std::function<std::unique_ptr<cli::Command>()>;

// The command groups the root registers, in this order: version, daemon,
// config (with `extend_config` adding its daemon-backed subcommands),
// commands, then `groups` (recipe, run, target, render, ssh, support, mcp),
// then completion. Empty entries are skipped.
struct CommandGroups {
  CommandFactory version;
  CommandFactory daemon;
  std::function<void(cli::Command& config)> extend_config;
  std::vector<CommandFactory> groups;
};

// The groups of this build. `serve_here` serves the daemon in this process
// (`daemon start --block` and the daemon child of an automatic start): the
// program passes the in-process runner of quarv-cli/service/inprocess, so
// that only the program links the daemon itself.
CommandGroups DefaultCommandGroups(std::shared_ptr<client::ForegroundServerRunner> serve_here);

// Fails when the default configuration file path cannot be computed.
Result<std::unique_ptr<cli::Command>> NewRootCmd(const CommandGroups& groups);
// With DefaultCommandGroups(serve_here).
Result<std::unique_ptr<cli::Command>> NewRootCmd(std::shared_ptr<client::ForegroundServerRunner> serve_here);

// Runs the command line and returns the process's exit code; a failure is
// printed once to the root's standard output.
int Execute(cli::Command& root, const std::vector<std::string>& args);

// 0 for no error and for catalogue messages of severity Info or Warning;
// 1 otherwise.
int DetermineExitCodeForError(const Error& err);

// <configuration directory>/quvex.yml.
Result<std::string> DefaultConfigFilePath();

// Loads the process-wide configuration once: the file named by
// `config_path` (resolved; none when empty), defaults, environment
// variables; then sets the log level. A file that exists but cannot be read
// or parsed is returned as the error, everything else is still set up (the
// file's settings are left out). Later calls return the first call's result.
Error InitConfig(const std::string& config_path);

// `err` from InitConfig for `command`: the commands that a user needs to
// repair a broken file (the root, help, commands, completion), and every
// command with `always`, print it once as a warning on standard error and
// go on (null is returned); other commands get it back.
Error ToleratedConfigError(const Error& err, cli::Command& command, bool always);

// A help function that loads the configuration before calling `previous`;
// help is shown even when the configuration file is broken (with a warning).
cli::HelpFunc ConfigAwareHelpFunc(std::function<Error()> init, cli::HelpFunc previous);

// The check run before every action: automatic port choice (port 0) only
// with the host 127.0.0.1 (or an empty host); a port given with
// --server-port must lie in 1..65535 unless it is 0.
Error CheckHostAndPort(cli::Command& command, const std::vector<std::string>& args);

namespace testhooks {
// Forgets the loaded configuration so that a test can load it again.
void ResetConfig();
}  // namespace testhooks

}  // namespace lumetra::cmd
