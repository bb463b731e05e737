#include "quarv-cli/cmd/root.h"

#include <iostream>
#include <mutex>

#include "quarv-cli/cmd/cliversion/cliversion.h"
#include "quarv-cli/cmd/commands/commands.h"
#include "quarv-cli/cmd/completion/completion.h"
#include "quarv-cli/cmd/config/config.h"
#include "quarv-cli/cmd/configtelemetry/configtelemetry.h"
#include "quarv-cli/cmd/daemon/daemon.h"
#include "quarv-cli/cmd/grouping/grouping.h"
#include "quarv-cli/cmd/help/help.h"
#include "quarv-cli/cmd/mcp/mcp.h"
#include "quarv-cli/cmd/recipe/recipe.h"
#include "quarv-cli/cmd/render/render.h"
#include "quarv-cli/cmd/run/run.h"
#include "quarv-cli/cmd/ssh/ssh.h"
#include "quarv-cli/cmd/support/support.h"
#include "quarv-cli/cmd/target/target.h"
#include "quarv-cli/configstore/configstore.h"
#include "quarv-cli/resolvepath/resolvepath.h"
#include "quarv-cli/serverconfig/serverconfig.h"
#include "quarv-cli/service/clijson/clijson.h"
#include "quarv-cli/service/client/autostart.h"
#include "quarv-cli/utils/utils.h"
#include "quarv-engine/grpcserver/config/engineversion.h"
#include "quarv-engine/logging/logging.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/terminology/terminology.h"
#include "quarv-engine/userdirs/userdirs.h"
#include "quarv-engine/util/filepath.h"
#include "quarv-engine/util/text.h"
#include "quarv-engine/util/utf8/utf8.h"

namespace lumetra::cmd {

namespace {

std::mutex g_init_mu;
bool g_init_done = false;
Error g_init_result;
bool g_warned = false;

// The commands a user needs to repair a broken configuration file: the root
// (its help), help, the command list and shell completion.
bool RepairsConfiguration(const cli::Command* command) {
  for (const cli::Command* c = command; c; c = c->Parent()) {
    if (!c->Parent()) return c == command;  // the root itself
    if (!c->Parent()->Parent()) {
      const std::string name = c->Name();
      return name == "help" || name == "commands" || name == "completion" ||
             name == completion::kCompleteRequestCmd;
    }
  }
  return false;
}

// Every value of the command line ends up in a text field of a call to the
// daemon, in a configuration file or in JSON output, each of which holds
// UTF-8 only: one that is not is refused before anything is sent.
Error CheckArgumentsAreUTF8(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (util::IsValidUTF8(args[i])) continue;
    return message::WithMetadata(message::New("cli.cmd.common.ARGUMENT_NOT_UTF8"),
                                 {{"position", std::to_string(i + 1)},
                                  {"argument", util::QuoteText(util::ToValidUTF8(args[i]))}});
  }
  return nullptr;
}

}  // namespace

CommandGroups DefaultCommandGroups(std::shared_ptr<client::ForegroundServerRunner> serve_here) {
  CommandGroups groups;
  // One daemon client for every command that needs the engine; a background
  // start reports itself on standard output.
  std::shared_ptr<client::AutostartClient> daemon_client =
      client::NewDefaultAutostartClient(std::move(serve_here), &std::cout);
  groups.version = [daemon_client] {
    return cliversion::NewVersionCmd(daemon_client, std::make_shared<cliversion::VersionService>(),
                                     grpcserver::EngineVersion());
  };
  groups.daemon = [daemon_client] {
    return daemoncmd::NewDaemonCmd(std::make_shared<daemoncmd::AutostartStarter>(daemon_client));
  };
  groups.extend_config = configtelemetry::ExtendConfig(daemon_client);
  groups.groups.push_back([daemon_client] { return targetcmd::NewTargetCommand(daemon_client); });
  groups.groups.push_back([daemon_client] { return sshcmd::NewSSHCommand(daemon_client); });
  groups.groups.push_back([daemon_client] { return recipecmd::NewRecipeCommand(daemon_client); });
  groups.groups.push_back([daemon_client] { return rendercmd::NewRenderCommand(daemon_client); });
  groups.groups.push_back([daemon_client] { return runcmd::NewRunCommand(daemon_client); });
  groups.groups.push_back([daemon_client] { return supportcmd::NewSupportCommand(daemon_client); });
  groups.groups.push_back([] { return mcpcmd::newMCPCommand(); });
  return groups;
}

Result<std::string> DefaultConfigFilePath() {
  auto dir = userdirs::ConfigDir();
  if (!dir.ok()) return dir.error();
  return util::JoinPath({*dir, terminology::GetProductBinaryName() + ".yml"});
}

Error InitConfig(const std::string& config_path) {
  std::lock_guard lock(g_init_mu);
  if (g_init_done) return g_init_result;
  g_init_done = true;

  configstore::Store& store = configstore::Global();
  const std::string file = resolvepath::ResolvePath(config_path);
  if (!file.empty()) store.SetConfigFile(file);
  serverconfig::RegisterDefaults(store);
  const std::string& prefix = terminology::GetEnvVarPrefix();
  if (!prefix.empty()) store.SetEnvPrefix(prefix);
  store.SetEnvKeyReplacer([](std::string key) { return util::EnvKeyReplacer().Replace(key); });
  store.AutomaticEnv();

  if (!file.empty()) {
    Error err = store.ReadInConfig();
    if (!err) {
      logging::ProcessLogger()->Debugf("Using config file: {}", file);
    } else if (!errors::Is(err, configstore::ErrConfigFileNotFound())) {
      // A file that is there but unusable must not be skipped silently:
      // the user would run with settings other than the ones written. The
      // rest of the configuration is still set up, for the commands that
      // go on without the file (ToleratedConfigError).
      g_init_result = err;
    }
  }

  auto level = store.GetString(serverconfig::kLogLevel);
  Error level_err = level.ok() ? logging::SetLogLevel(*level) : level.error();
  if (level_err) logging::ProcessLogger()->WithError(level_err).Warn("Invalid CLI log level");
  return g_init_result;
}

Error ToleratedConfigError(const Error& err, cli::Command& command, bool always) {
  if (!err || (!always && !RepairsConfiguration(&command))) return err;
  std::lock_guard lock(g_init_mu);
  if (!g_warned) {
    g_warned = true;
    command.ErrOrStderr() << "Warning. Non-fatal error: " << err->Text()
                          << "\nContinuing without the configuration file...\n";
    command.ErrOrStderr().flush();
  }
  return nullptr;
}

cli::HelpFunc ConfigAwareHelpFunc(std::function<Error()> init, cli::HelpFunc previous) {
  return [init = std::move(init), previous = std::move(previous)](cli::Command& c,
                                                                  const std::vector<std::string>& args) -> Error {
    if (auto err = ToleratedConfigError(init(), c, /*always=*/true)) return err;
    return previous(c, args);
  };
}

Error CheckHostAndPort(cli::Command& command, const std::vector<std::string>&) {
  if (command.Name() == completion::kCompleteRequestCmd) return nullptr;
  const configstore::Store& store = configstore::Global();
  auto host = store.GetString(serverconfig::kServerHostname);
  if (!host.ok()) return host.error();
  auto port = store.GetInt(serverconfig::kServerPort);
  if (!port.ok()) return port.error();
  if (cli::Flag* flag = command.FindFlag(serverconfig::kServerPort); flag && flag->Changed() && *port != 0) {
    if (auto err = serverconfig::ValidatePort("--server-port", *port)) return err;
  }
  if (*port == 0 && !host->empty() && *host != serverconfig::kDefaultHost) {
    return message::WithMetadata(message::New("cli.cmd.daemon.SERVER_HOSTNAME_REQUIRES_EXPLICIT_PORT"),
                                 {{"host", *host}});
  }
  return nullptr;
}

Result<std::unique_ptr<cli::Command>> NewRootCmd(const CommandGroups& groups) {
  const terminology::Terms& terms = terminology::Get();
  auto root = std::make_unique<cli::Command>(terms.ProductBinaryName);
  root->short_desc = terms.ProductFullName + " CLI";
  root->long_desc = "A command-line interface and gRPC server daemon for " + terms.ProductFullName + ".";
  root->persistent_pre_run = CheckHostAndPort;

  auto config_path = DefaultConfigFilePath();
  if (!config_path.ok()) return config_path.error();
  cli::Flag* config_flag = root->PersistentFlags().String("config", "", *config_path, "Path to config file");
  auto init = [config_flag]() { return InitConfig(config_flag->GetString()); };
  cli::Command* root_cmd = root.get();
  root->AddInitializer([init, root_cmd]() -> Error {
    Error err = init();
    cli::Command* running = root_cmd->ExecutedCommand();
    return running ? ToleratedConfigError(err, *running, /*always=*/false) : err;
  });
  // After the configuration, so that `--json` and the file decide how the
  // refusal is printed; before any action.
  root->AddInitializer([root_cmd]() -> Error { return CheckArgumentsAreUTF8(root_cmd->ExecutedArgs()); });
  utils::SetPersistentFlags(*root);

  if (groups.version) root->AddCommand(groups.version());
  if (groups.daemon) root->AddCommand(groups.daemon());
  auto config = config::NewConfigCmd();
  if (groups.extend_config) groups.extend_config(*config);
  root->AddCommand(std::move(config));
  root->AddCommand(commands::NewCommandsCmd());
  for (const auto& factory : groups.groups) {
    if (factory) root->AddCommand(factory());
  }
  root->AddCommand(completion::NewCompletionCmd());
  root->AddCommand(completion::NewCompleteRequestCmd());

  root->SetHelpCommand(help::NewHelpCmd(root.get()));
  if (auto usage = grouping::UsageMessage()) root->SetUsageTemplate(usage);
  root->SetHelpFunc(ConfigAwareHelpFunc(init, root->GetHelpFunc()));
  return root;
}

Result<std::unique_ptr<cli::Command>> NewRootCmd(std::shared_ptr<client::ForegroundServerRunner> serve_here) {
  return NewRootCmd(DefaultCommandGroups(std::move(serve_here)));
}

int DetermineExitCodeForError(const Error& err) {
  if (!err) return 0;
  message::Message m = message::IsMessage(err);
  if (!m) return 1;
  auto entry = message::Lookup(*m);
  if (!entry) return 1;
  if (entry->Severity == "Info" || entry->Severity == "Warning") return 0;
  return 1;
}

int Execute(cli::Command& root, const std::vector<std::string>& args) {
  Error err = root.ExecuteWithArgs(args);
  if (!err) return 0;
  clijson::HandleCLIError(root.OutOrStdout(), err);
  return DetermineExitCodeForError(err);
}

namespace testhooks {
void ResetConfig() {
  std::lock_guard lock(g_init_mu);
  g_init_done = false;
  g_init_result = nullptr;
  g_warned = false;
  configstore::Global().Reset();
}
}  // namespace testhooks

}  // namespace lumetra::cmd
