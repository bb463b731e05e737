#include "quarv-cli/cmd/recipe/recipe.h"

#include "quarv-cli/cmd/grouping/grouping.h"
#include "quarv-engine/message/message.h"

namespace lumetra::recipecmd {

namespace {

constexpr const char* kSub = "recipeSub";
constexpr const char* kRunCmdName = "recipe run";
constexpr const char* kReadyCmdName = "recipe ready";

Error Msg(const std::string& key) { return message::New(key); }

bool Given(const cli::FlagSet& f, const char* name) { return f.Lookup(name)->Changed(); }

// The workload that the flags of `recipe run` and `recipe ready` describe, up
// to the shell choice; `no_workload` is the command's message for none.
Result<service::recipe::Workload> WorkloadFromFlags(const cli::FlagSet& fl, const service::recipe::CountedFlag& pid,
                                                    const char* command_name, const char* no_workload) {
  if (pid.Repeated()) {
    return message::WithMetadata(message::New("cli.cmd.recipe.common.DUPLICATE_SINGULAR_FLAGS"), {{"flag", "--pid"}});
  }
  auto workload = service::recipe::ValidateWorkloadFlags(fl, pid.Value(), fl.Lookup("workload")->GetString(), command_name);
  if (!workload.ok()) return workload.error();
  service::recipe::Workload w = *workload;
  w.AndroidPackageName = fl.Lookup("android-package")->GetString();
  w.AndroidActivityName = fl.Lookup("android-activity")->GetString();
  w.AndroidActivityArguments = fl.Lookup("android-activity-arguments")->GetString();
  const bool launch = Given(fl, "workload");
  if (!Given(fl, "pid") && !launch && !Given(fl, "system-wide") && !w.AndroidLaunch) return Msg(no_workload);
  if (Given(fl, "use-shell") && !launch) return Msg("cli.cmd.recipe.common.NON_LAUNCH_USE_SHELL");
  w.UseShell = fl.Lookup("use-shell")->GetBool();
  return w;
}

}  // namespace

std::unique_ptr<cli::Command> NewRunCmd(const Collaborators& c) {
  auto cmd = std::make_unique<cli::Command>(
      "run [recipe] [--workload OR --pid OR --system-wide OR --android-package --android-activity]");
  cmd->short_desc = "Run a recipe on a target.";
  cmd->annotations[grouping::kGroupAnnotation] = kSub;
  cmd->args = cli::ExactArgs(1);
  auto& f = cmd->Flags();
  f.String("group", "", "", "Specifies the run group (defaults to ungrouped)");
  f.String("name", "", "", "Specifies the run name (defaults to a generated name)");
  f.StringArray("param", "", "Changes the default recipe parameters");
  f.String("param-file", "", "",
           "Reads recipe parameters from a file (\"-\" for standard input), one name=value per line");
  f.StringArray("env", "",
                "Specifies the environment variables to expose to the launched workload (repeat for multiple "
                "variables)");
  f.String("env-file", "", "",
           "Reads the workload's environment variables from a file (\"-\" for standard input), one NAME=value per "
           "line");
  f.String("working-dir", "", "",
           "Specifies the working directory for the launch workload (defaults to your home directory on the target)");
  f.Bool("use-shell", "", false, "Runs the workload through the default shell on the target");
  f.Bool("deploy-tools", "", false, "Automatically deploys any missing or out of date tools to the target");
  f.Bool("deploy-tools-force", "", false,
         "Automatically deploys any missing or out of date tools to the target, removing any existing deployment");
  auto pid = service::recipe::NewCountedInt64Flag(f, "pid", -2, "Specifies the process ID to profile on the target");
  f.String("workload", "", "", "Specifies the workload to run on the target");
  f.String("android-package", "", "", "Specifies the Android package to launch on the target");
  f.String("android-activity", "", "", "Specifies the Android activity to launch on the target");
  f.String("android-activity-arguments", "", "", "Specifies Android activity manager arguments ");
  auto* timeout = f.Int("timeout", "", 0, "Specifies the number of seconds to profile the workload for");
  timeout->validate = [](const nlohmann::json& v) -> std::string {
    const int64_t n = v.get<int64_t>();
    return n < 0 || n > 4294967295LL ? "value out of range" : "";
  };
  f.Bool("system-wide", "", false, "Specifies that system-wide profiling should be used");
  f.String("source", "", "",
           "Specifies the host-based source code path(s) that will be used for source code attribution");
  f.String("target", "", "", "Specify the target for the specified action.");
  f.Bool("no-cleanup", "", false, "If set, the working area on the target will not be removed after the run completes");
  f.Bool("background-transfer", "", false,
         "Return after required transfers complete while background transfers continue in the engine");

  cmd->run = [c, pid](cli::Command& cmd, const std::vector<std::string>& args) -> Error {
    const cli::FlagSet& fl = cmd.Flags();
    auto deployment = service::recipe::DeploymentTypeFromFlags(fl.Lookup("deploy-tools")->GetBool(),
                                                              fl.Lookup("deploy-tools-force")->GetBool());
    if (!deployment.ok()) return deployment.error();
    auto workload = WorkloadFromFlags(fl, *pid, kRunCmdName, "cli.cmd.recipe.run.NO_WORKLOAD_SPECIFIED");
    if (!workload.ok()) return workload.error();
    service::recipe::Workload w = *workload;
    const bool launch = Given(fl, "workload");
    if ((Given(fl, "env") || Given(fl, "env-file")) && !launch) return Msg("cli.cmd.recipe.run.NON_LAUNCH_ENV_VARS");
    if (Given(fl, "env-file") && Given(fl, "param-file") && fl.Lookup("env-file")->GetString() == "-" &&
        fl.Lookup("param-file")->GetString() == "-") {
      return message::WithMetadata(message::New("cli.cmd.validation.MUTUALLY_EXCLUSIVE_FLAGS"),
                                   {{"cmd", kRunCmdName}, {"flag1", "--param-file -"}, {"flag2", "--env-file -"}});
    }
    if (Given(fl, "working-dir") && !launch) return Msg("cli.cmd.recipe.common.NON_LAUNCH_WORKING_DIR");
    w.WorkingDir = fl.Lookup("working-dir")->GetString();
    auto env_values = service::recipe::AssignmentsFromFlags(fl, "env", "env-file");
    if (!env_values.ok()) return env_values.error();
    auto env = service::recipe::ParseEnvVars(*env_values);
    if (!env.ok()) return env.error();
    w.Environment = std::move(*env);
    w.Timeout = static_cast<uint32_t>(fl.Lookup("timeout")->GetInt());

    std::vector<std::string> sources;
    if (Given(fl, "source")) {
      const std::string text = fl.Lookup("source")->GetString();
      size_t start = 0;
      for (;;) {
        const size_t colon = text.find(':', start);
        std::string piece = text.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        if (!piece.empty()) sources.push_back(piece);
        if (colon == std::string::npos) break;
        start = colon + 1;
      }
    }

    service::recipe::RunOptions o;
    o.RunName = fl.Lookup("name")->GetString();
    o.GroupName = fl.Lookup("group")->GetString();
    o.Workload = std::move(w);
    auto params = service::recipe::AssignmentsFromFlags(fl, "param", "param-file");
    if (!params.ok()) return params.error();
    // Malformed parameters are refused before any daemon is asked.
    if (auto parsed = service::recipe::ParseInputParameters(*params); !parsed.ok()) return parsed.error();
    o.Params = std::move(*params);
    o.Out = &cmd.OutOrStdout();
    o.Targets = c.targets;
    o.Login = c.login;
    o.SourcePaths = std::move(sources);
    o.NoCleanup = fl.Lookup("no-cleanup")->GetBool();
    o.BackgroundTransfer = fl.Lookup("background-transfer")->GetBool();
    o.TargetName = fl.Lookup("target")->GetString();
    return service::recipe::ProcessRunRecipe(*c.client, *c.reader, *c.runner, args.at(0), *deployment, o);
  };
  return cmd;
}

std::unique_ptr<cli::Command> NewReadyCommand(const Collaborators& c) {
  auto cmd = std::make_unique<cli::Command>("ready [recipe]");
  cmd->short_desc = "Install required recipe tools on a prepared target and check readiness.";
  cmd->annotations[grouping::kGroupAnnotation] = kSub;
  cmd->args = cli::ExactArgs(1);
  auto& f = cmd->Flags();
  f.StringArray("param", "", "Changes the default recipe parameters");
  f.String("param-file", "", "",
           "Reads recipe parameters from a file (\"-\" for standard input), one name=value per line");
  f.String("working-dir", "", "",
           "Specifies the working directory for the launch workload (defaults to your home directory on the target)");
  f.Bool("use-shell", "", false, "Runs the workload through the default shell on the target");
  auto pid = service::recipe::NewCountedInt64Flag(f, "pid", -2, "Specifies the process ID to profile on the target");
  f.String("workload", "", "", "Check that the workload at the provided path can be run on the target");
  f.String("android-package", "", "", "Check that the Android package can be launched on the target");
  f.String("android-activity", "", "", "Check that the Android activity can be launched on the target");
  f.String("android-activity-arguments", "", "",
           "Specifies optional Android activity manager arguments following the intent arguments spec");
  f.Bool("system-wide", "", false, "Check that system-wide profiling can be run on the target");
  f.String("target", "", "", "Specify the target for the specified action.");

  cmd->run = [c, pid](cli::Command& cmd, const std::vector<std::string>& args) -> Error {
    const cli::FlagSet& fl = cmd.Flags();
    auto workload = WorkloadFromFlags(fl, *pid, kReadyCmdName, "cli.cmd.recipe.ready.NO_WORKLOAD_SPECIFIED");
    if (!workload.ok()) return workload.error();
    service::recipe::Workload w = *workload;
    const bool launch = Given(fl, "workload");
    if (Given(fl, "working-dir") && !launch) return Msg("cli.cmd.recipe.common.NON_LAUNCH_WORKING_DIR");
    w.WorkingDir = fl.Lookup("working-dir")->GetString();
    w.Timeout = 0;

    service::recipe::ReadyOptions o;
    o.Workload = std::move(w);
    auto params = service::recipe::AssignmentsFromFlags(fl, "param", "param-file");
    if (!params.ok()) return params.error();
    // Malformed parameters are refused before any daemon is asked.
    if (auto parsed = service::recipe::ParseInputParameters(*params); !parsed.ok()) return parsed.error();
    o.Params = std::move(*params);
    o.Out = &cmd.OutOrStdout();
    o.Targets = c.targets;
    o.Login = c.login;
    o.TargetName = fl.Lookup("target")->GetString();
    return service::recipe::ProcessReadyRecipe(*c.client, *c.reader, *c.ready, args.at(0), o);
  };
  return cmd;
}

std::unique_ptr<cli::Command> NewRecipeCommand(const Collaborators& c) {
  auto group = std::make_unique<cli::Command>("recipe");
  group->short_desc = "Operations related to recipe management.";
  group->long_desc =
      "This command enables you to manage recipes and workloads.\nFor example, you can list existing recipes, run "
      "recipes against targets, and\nconfirm that recipe dependencies are installed on targets.";
  group->annotations[grouping::kGroupAnnotation] = "recipe";
  // The readiness, listing, information and parameter-validation commands
  // follow `run` in this order.
  group->AddCommand(NewRunCmd(c));
  group->AddCommand(NewReadyCommand(c));
  group->AddCommand(NewListCommand(c));
  group->AddCommand(NewInfoCommand(c));
  group->AddCommand(NewValidateCommand(c));
  return group;
}

std::unique_ptr<cli::Command> NewRecipeCommand(std::shared_ptr<client::ClientConnector> client) {
  Collaborators c;
  c.client = std::move(client);
  c.targets = target::NewDefaultTargetManager();
  c.login = targetlogin::NewTargetLoginService();
  c.reader = std::make_shared<recipeparser::FileRecipeReader>();
  c.runner = std::make_shared<service::recipe::RecipeRunner>();
  c.ready = std::make_shared<service::recipe::RecipeReady>();
  return NewRecipeCommand(c);
}

}  // namespace lumetra::recipecmd
