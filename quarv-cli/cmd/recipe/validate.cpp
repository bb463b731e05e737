// `recipe validate-parameters`: whether `name=value` parameters suit a
// recipe, for an optional launch or Android workload and target.

#include "quarv-cli/cmd/grouping/grouping.h"
#include "quarv-cli/cmd/recipe/recipe.h"
#include "quarv-cli/serverconfig/serverconfig.h"
#include "quarv-cli/service/clijson/clijson.h"
#include "quarv-cli/service/clijson/responses.h"
#include "quarv-engine/grpcserver/conversion/targetconversion.h"
#include "quarv-engine/message/grpcmsg/grpcmsg.h"
#include "quarv-engine/message/message.h"

namespace lumetra::recipecmd {

namespace {

constexpr const char* kValidateCmdName = "recipe validate-parameters";

bool Given(const cli::FlagSet& f, const char* name) { return f.Lookup(name)->Changed(); }

cli::ArgsFunc RangeArgs(size_t min, size_t max) {
  return [min, max](const cli::Command&, const std::vector<std::string>& args) -> Error {
    if (args.size() < min || args.size() > max) {
      return errors::New("accepts between " + std::to_string(min) + " and " + std::to_string(max) +
                         " arg(s), received " + std::to_string(args.size()));
    }
    return nullptr;
  };
}

}  // namespace

Result<std::map<std::string, google::protobuf::Value>> ParamListToMap(const std::vector<std::string>& values) {
  std::map<std::string, google::protobuf::Value> out;
  for (const auto& v : values) {
    const size_t eq = v.find('=');
    std::string name = v.substr(0, eq);
    std::string value = eq == std::string::npos ? "" : v.substr(eq + 1);
    if (out.count(name)) return errors::New("duplicate parameter: " + name);
    out[name].set_string_value(value);
  }
  return out;
}

void printValidationErrors(std::ostream& out,
                           const google::protobuf::RepeatedPtrField<quarv::ParameterValidationResult>& results) {
  for (const auto& r : results) {
    out << "\n";
    if (!r.has_message()) continue;
    clijson::HandlePlaintextCLIErrorWithIndent(out, message::ReconstructFromChain(r.message()), 2);
  }
}

Error validateRecipeParameters(cli::Command& cmd, const std::string& recipe, const ValidateOptions& o,
                               const Collaborators& c) {
  auto params = ParamListToMap(o.Params);
  if (!params.ok()) return params.error();
  quarv::RecipeValidateParametersRequest req;
  req.set_recipe_name(recipe);
  for (auto& [k, v] : *params) (*req.mutable_parameters())[k] = std::move(v);
  if (!o.Workload.empty()) {
    auto* l = req.mutable_workload()->mutable_launch_workload();
    l->set_command(o.Workload);
    l->set_working_dir(o.WorkingDir);
    l->set_use_shell(o.UseShell);
  } else if (o.AndroidLaunch) {
    auto* a = req.mutable_workload()->mutable_android_launch_workload();
    a->set_package_name(o.AndroidPackage);
    a->set_activity_name(o.AndroidActivity);
    a->set_activity_arguments(o.AndroidActivityArguments);
  }

  auto config = serverconfig::FromConfigStoreForBackground();
  if (!config.ok()) return config.error();
  auto client = c.client->QuarvClient(*config);
  if (!client.ok()) return client.error();

  if (!o.TargetName.empty()) {
    req.set_target_name(o.TargetName);
    auto t = c.targets->GetTarget(o.TargetName);
    if (!t.ok()) return t.error();
    auto proto = grpcserver::TargetToProto(*t);
    if (!proto) {
      return message::WithCause(message::New("common.UNKNOWN_ERROR"),
                                errors::New("failed to convert target description to proto: " + o.TargetName));
    }
    *req.mutable_target() = std::move(*proto);
    if (Error err = c.login->LoginToTarget(Context::Background(), *t, *config)) return err;
  }

  auto resp = client->RecipeValidateParameters(Context::Background(), req);
  if (!resp.ok()) return resp.error();
  std::ostream& out = cmd.OutOrStdout();
  if (clijson::JSONOutputRequested()) {
    clijson::ValidateParamsResponseJSON data;
    data.Messages = clijson::ValidateParamsResponseToJSON(&*resp);
    return clijson::MarshalJSONCLIResponse(data, out);
  }
  if (!resp->messages().empty()) {
    auto [entry, err] = message::LookupMessage(message::New("cli.cmd.recipe.validate_parameters.VALIDATION_ISSUES"));
    if (!err) out << entry.StringWithIndent(0) << "\n";
    printValidationErrors(out, resp->messages());
  }
  return nullptr;
}

std::unique_ptr<cli::Command> NewValidateCommand(const Collaborators& c) {
  auto cmd = std::make_unique<cli::Command>("validate-parameters [recipe] <workload>");
  cmd->short_desc = "Validate the input parameters conform to the recipe specification.";
  cmd->long_desc = "Validate the input parameters conform to the recipe specification before running the recipe.";
  cmd->annotations[grouping::kGroupAnnotation] = "recipeSub";
  cmd->args = RangeArgs(1, 3);
  auto& f = cmd->Flags();
  f.StringArray("param", "", "Changes the default recipe parameters");
  f.String("param-file", "", "",
           "Reads recipe parameters from a file (\"-\" for standard input), one name=value per line");
  f.String("working-dir", "", "",
           "Specifies the working directory for the launch workload (defaults to your home directory on the target)");
  f.Bool("use-shell", "", false, "Runs the workload through the default shell on the target");
  f.String("workload", "", "", "The workload to validate parameters for");
  f.String("android-package", "", "", "The Android package to validate parameters for");
  f.String("android-activity", "", "", "The Android activity to validate parameters for");
  f.String("android-activity-arguments", "", "",
           "Specifies optional Android activity manager arguments following the intent arguments spec");
  f.String("target", "", "", "Specify the target for the specified action.");
  cmd->run = [c](cli::Command& cmd, const std::vector<std::string>& args) -> Error {
    const cli::FlagSet& fl = cmd.Flags();
    auto android = service::recipe::ValidateAndroidLaunchFlags(fl);
    if (!android.ok()) return android.error();
    const bool launch = Given(fl, "workload");
    if (launch && *android) {
      return message::WithMetadata(message::New("cli.cmd.validation.MUTUALLY_EXCLUSIVE_FLAGS"),
                                   {{"cmd", kValidateCmdName},
                                    {"flag1", "--workload"},
                                    {"flag2", "--android-package/--android-activity"}});
    }
    if (Given(fl, "use-shell") && !launch) return message::New("cli.cmd.recipe.common.NON_LAUNCH_USE_SHELL");
    if (Given(fl, "working-dir") && !launch) return message::New("cli.cmd.recipe.common.NON_LAUNCH_WORKING_DIR");
    ValidateOptions o;
    auto params = service::recipe::AssignmentsFromFlags(fl, "param", "param-file");
    if (!params.ok()) return params.error();
    // Malformed parameters are refused before any daemon is asked.
    if (auto parsed = service::recipe::ParseInputParameters(*params); !parsed.ok()) return parsed.error();
    o.Params = std::move(*params);
    o.Workload = fl.Lookup("workload")->GetString();
    o.AndroidLaunch = *android;
    o.AndroidPackage = fl.Lookup("android-package")->GetString();
    o.AndroidActivity = fl.Lookup("android-activity")->GetString();
    o.AndroidActivityArguments = fl.Lookup("android-activity-arguments")->GetString();
    o.WorkingDir = fl.Lookup("working-dir")->GetString();
    o.UseShell = fl.Lookup("use-shell")->GetBool();
    o.TargetName = fl.Lookup("target")->GetString();
    return validateRecipeParameters(cmd, args.at(0), o, c);
  };
  return cmd;
}

}  // namespace lumetra::recipecmd
