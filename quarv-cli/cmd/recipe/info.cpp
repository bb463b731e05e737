// `recipe info`: one recipe's description, parameters and platform support.

#include <iostream>
#include <sstream>

#include "quarv-cli/cmd/grouping/grouping.h"
#include "quarv-cli/cmd/recipe/recipe.h"
#include "quarv-cli/serverconfig/serverconfig.h"
#include "quarv-cli/service/clijson/clijson.h"
#include "quarv-cli/service/clijson/recipe/recipe.h"
#include "quarv-engine/grpcserver/conversion/targetconversion.h"
#include "quarv-engine/message/message.h"

namespace lumetra::recipecmd {

namespace {

template <typename M>
void PrintBase(std::ostream& out, const M& m) {
  out << "      - Label: " << PrintableText(m.has_base() ? m.base().label() : "") << "\n";
  out << "      - Description: " << PrintableText(m.has_base() ? m.base().description() : "") << "\n";
}

template <typename M>
void PrintOptions(std::ostream& out, const M& m) {
  if (m.options().empty()) return;
  out << "      - Options:\n";
  for (const auto& o : clijson::recipe::ConvertOptionItems(m.options())) {
    out << "          - " << PrintableText(o.Value) << " (" << PrintableText(o.Label) << ")";
    if (!o.Description.empty()) out << ": " << PrintableText(o.Description);
    out << "\n";
  }
}

template <typename M>
std::string Id(const M& m) {
  return PrintableText(m.has_base() ? m.base().id() : "");
}

}  // namespace

std::string prettyPrintConditions(
    const google::protobuf::RepeatedPtrField<quarv::PlatformSupportRequirementSpec>& conditions) {
  std::string out = " (Conditions:\n";
  for (const auto& c : conditions) {
    std::string label = c.type();
    if (c.type() == "param_is_set") label = "Parameter is set:";
    else if (c.type() == "param_is_not_set") label = "Parameter is not set:";
    out += "  " + label + " {";
    bool first = true;
    for (const auto& [k, v] : c.parameters()) {
      if (!first) out += ", ";
      first = false;
      out += k + ": " + v;
    }
    out += "}\n";
  }
  out += ")";
  return out;
}

std::string extractPlatformSupportPrettyPrint(const google::protobuf::RepeatedPtrField<quarv::PlatformSupport>& list,
                                              bool target_given) {
  if (target_given) {
    if (list.empty()) return "";
    const auto& first = list.Get(0);
    std::string out = clijson::recipe::ConvertPlatformSupportResultToString(first.result(), true);
    if (first.result() == quarv::PLATFORM_CONDITIONALLY_SUPPORTED) out += prettyPrintConditions(first.condition_list());
    return out;
  }
  std::vector<std::string> pieces;
  for (const auto& p : list) {
    if (p.result() == quarv::PLATFORM_UNSUPPORTED) continue;
    std::string piece = "    - os:\"" + (p.has_platform() ? p.platform().os() : std::string()) + "\"  arch:\"" +
                        (p.has_platform() ? p.platform().arch() : std::string()) + "\"";
    if (p.result() == quarv::PLATFORM_CONDITIONALLY_SUPPORTED) piece += ": Conditionally Supported";
    if (!p.condition_list().empty()) piece += prettyPrintConditions(p.condition_list());
    pieces.push_back(std::move(piece));
  }
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += "\n";
    out += pieces[i];
  }
  return out;
}

void printParameterInfo(std::ostream& out, const std::string& heading,
                        const google::protobuf::RepeatedPtrField<quarv::ParameterList>& params) {
  out << heading << ":\n";
  for (const auto& p : params) {
    switch (p.parameter_case()) {
      case quarv::ParameterList::kInput:
        out << "  - " << Id(p.input()) << " - input\n";
        PrintBase(out, p.input());
        out << "      - Default: " << PrintableText(p.input().default_value()) << "\n";
        break;
      case quarv::ParameterList::kMultiSelect: {
        const auto& m = p.multi_select();
        out << "  - " << Id(m) << " - multi_select\n";
        PrintBase(out, m);
        out << "      - Default: [";
        for (int i = 0; i < m.default_value_size(); ++i) out << (i ? " " : "") << PrintableText(m.default_value(i));
        out << "]\n";
        PrintOptions(out, m);
        break;
      }
      case quarv::ParameterList::kCheckbox:
        out << "  - " << Id(p.checkbox()) << " - checkbox\n";
        PrintBase(out, p.checkbox());
        out << "      - Default: " << (p.checkbox().default_value() ? "true" : "false") << "\n";
        break;
      case quarv::ParameterList::kSingleSelect:
        out << "  - " << Id(p.single_select()) << " - single_select\n";
        PrintBase(out, p.single_select());
        out << "      - Default: " << PrintableText(p.single_select().default_value()) << "\n";
        PrintOptions(out, p.single_select());
        break;
      case quarv::ParameterList::kRadio:
        out << "  - " << Id(p.radio()) << " - radio\n";
        PrintBase(out, p.radio());
        out << "      - Default: " << PrintableText(p.radio().default_value()) << "\n";
        PrintOptions(out, p.radio());
        break;
      default:
        // Not the command's writer: the listing itself goes on unchanged.
        std::cout << "Unknown parameter type\n";
    }
  }
}

void printRenderParameterInfo(std::ostream& out, const std::string& heading,
                              const google::protobuf::RepeatedPtrField<quarv::RenderParameter>& params) {
  out << heading << ":\n";
  for (const auto& r : params) {
    const char* type = r.type() == quarv::RENDER_PARAMETER_TYPE_NUMBER   ? "number"
                       : r.type() == quarv::RENDER_PARAMETER_TYPE_STRING ? "string"
                                                                         : "unknown";
    out << "  - " << PrintableText(r.id()) << " - " << type << "\n";
    out << "      - Array: " << (r.is_array() ? "true" : "false") << "\n";
  }
}

Error printInfo(client::ClientConnector& connector, target::TargetManagerService& targets,
                targetlogin::TargetLoginService& login, const std::string& recipe, const std::string& target_name,
                std::ostream& out) {
  auto config = serverconfig::FromConfigStoreForBackground();
  if (!config.ok()) return config.error();
  auto client = connector.QuarvClient(*config);
  if (!client.ok()) return client.error();

  quarv::ParseRecipeMessage req;
  req.set_name(recipe);
  const bool with_target = !target_name.empty();
  if (with_target) {
    auto t = targets.GetTarget(target_name);
    if (!t.ok()) return t.error();
    auto proto = grpcserver::TargetToProto(*t);
    if (!proto) {
      return message::WithMetadata(message::New("cli.cmd.recipe.info.TARGET_CONVERSION_FAILED"),
                                   {{"target", target_name}});
    }
    *req.mutable_target() = std::move(*proto);
    if (Error err = login.LoginToTarget(Context::Background(), *t, *config)) return err;
  }

  auto resp = client->ParseRecipe(Context::Background(), req);
  if (!resp.ok()) return resp.error();

  if (clijson::JSONOutputRequested()) {
    return clijson::MarshalJSONCLIResponseValue(clijson::recipe::ConvertRecipeStruct(&*resp, with_target).ToJSON(),
                                                out, nullptr, "");
  }
  out << "Name: " << PrintableText(resp->name()) << "\n";
  out << "Title: " << PrintableText(resp->title()) << "\n";
  out << "Description: " << PrintableText(resp->description()) << "\n";
  out << "Version: " << PrintableText(resp->version()) << "\n";
  printParameterInfo(out, "Parameters", resp->parameters());
  if (!resp->render_parameters().empty()) printRenderParameterInfo(out, "Render Parameters", resp->render_parameters());
  if (!resp->platform_support().empty()) {
    out << (with_target ? "Target Platform: " : "Supported Platforms:\n");
    out << extractPlatformSupportPrettyPrint(resp->platform_support(), with_target) << "\n";
  }
  return nullptr;
}

std::unique_ptr<cli::Command> NewInfoCommand(const Collaborators& c) {
  auto cmd = std::make_unique<cli::Command>("info [recipe name]");
  cmd->short_desc = "Show detailed information about a recipe";
  cmd->long_desc =
      "Show detailed information about a recipe, including the tools that it requires and the available input "
      "parameters.\n\nTo run parameter option functions, you must specify a target so that target information can "
      "be exposed to the function.";
  cmd->annotations[grouping::kGroupAnnotation] = "recipeSub";
  cmd->args = cli::ExactArgs(1);
  cmd->Flags().String("target", "", "", "Specify the target for the specified action.");
  cmd->run = [c](cli::Command& cmd, const std::vector<std::string>& args) -> Error {
    return printInfo(*c.client, *c.targets, *c.login, args.at(0), cmd.Flags().Lookup("target")->GetString(),
                     cmd.OutOrStdout());
  };
  return cmd;
}

}  // namespace lumetra::recipecmd
