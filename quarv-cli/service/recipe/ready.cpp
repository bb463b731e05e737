// `recipe ready` once its flags have passed: target, local recipe parse,
// daemon, login, the readiness call and its report.

#include "quarv-cli/serverconfig/serverconfig.h"
#include "quarv-cli/service/clijson/clijson.h"
#include "quarv-cli/service/recipe/recipe.h"
#include "quarv-engine/grpcserver/conversion/targetconversion.h"
#include "quarv-engine/message/grpcmsg/grpcmsg.h"
#include "quarv-engine/message/message.h"

namespace lumetra::service::recipe {

namespace {

constexpr const char* kIndent = "  ";

std::string SeverityWord(int severity) {
  switch (severity) {
    case quarv::ADVICE_SEVERITY_MESSAGE:
      return "Message";
    case quarv::ADVICE_SEVERITY_WARNING:
      return "Warning";
    case quarv::ADVICE_SEVERITY_ERROR:
      return "Error";
    default:
      return "Unknown";
  }
}

std::string AdviceText(const quarv::Advice& a) {
  // An advice without a message reads as the lookup failure of a nil
  // message, which names "nil" as the missing code.
  Error err = a.has_advice_message() ? message::ReconstructFromChain(a.advice_message()) : nullptr;
  return message::LookupMessage(err).first.Text();
}

}  // namespace

Result<quarv::RecipeReadyResponse> RecipeReady::ReadyRecipe(const quarvproto::QuarvClient& client,
                                                            const lumetra::recipe::Recipe& /*recipe*/,
                                                            const RecipeExecutionCtx& ctx) {
  quarv::RecipeReadyRequest req;
  auto* s = req.mutable_recipe_info();
  if (auto t = grpcserver::TargetToProto(ctx.Target)) *s->mutable_target() = *t;
  s->set_target_name(ctx.TargetName);
  s->set_name(ctx.RecipeName);
  s->set_install_path("");
  s->set_output_directory("");
  *s->mutable_workload() = workloadToProto(ctx.Workload, false);
  s->set_timeout(0);
  for (const auto& [k, v] : ctx.Params) (*s->mutable_parameters())[k] = v;
  auto resp = client.RecipeReady(Context::Background(), req);
  if (!resp.ok()) return resp.error();
  quarv::RecipeReadyResponse out;
  out.set_ready_status(resp->ready_status());
  *out.mutable_advice_messages() = resp->advice_messages();
  return out;
}

void printReadyReport(std::ostream& out, const quarv::RecipeReadyResponse& resp) {
  std::string heading;
  switch (resp.ready_status()) {
    case quarv::READY_STATUS_UNKNOWN:
      heading = "cli.service.recipe.READINESS_UNKNOWN";
      break;
    case quarv::READY_STATUS_READY:
      if (!resp.advice_messages().empty()) heading = "cli.service.recipe.READINESS_READY";
      break;
    case quarv::READY_STATUS_WARNING:
      heading = "cli.service.recipe.READINESS_WARNING";
      break;
    case quarv::READY_STATUS_ERROR:
      heading = "cli.service.recipe.READINESS_ERROR";
      break;
    default:
      break;
  }
  if (!heading.empty()) {
    auto [entry, err] = message::LookupMessage(message::New(heading));
    if (!err) out << entry.StringWithIndent(0) << "\n";
  }
  bool first = true;
  for (const auto& a : resp.advice_messages()) {
    if (!first) out << "\n";
    first = false;
    out << kIndent << "Tool: " << a.tool_name() << " (Severity: " << SeverityWord(a.advice_severity()) << ")\n";
    out << kIndent << "  - Message: \"" << AdviceText(a) << "\"\n";
    if (a.actions().empty()) {
      out << kIndent << "  - Actions: None\n";
    } else {
      out << kIndent << "  - Actions:\n";
      for (const auto& act : a.actions()) {
        out << kIndent << "    - Key: " << act.key() << " \"" << act.message() << "\"\n";
      }
    }
  }
}

Error printJSONReadyReport(std::ostream& out, const quarv::RecipeReadyResponse& resp) {
  util::OrderedJSON advices = util::OrderedJSON::array();
  for (const auto& a : resp.advice_messages()) {
    util::OrderedJSON j = util::OrderedJSON::object();
    if (!a.tool_name().empty()) j["tool_name"] = a.tool_name();
    if (a.has_advice_message()) {
      if (auto tree = clijson::BuildErrorTree(message::ReconstructFromChain(a.advice_message()))) {
        j["advice_message"] = message::ToJSON(*tree);
      }
    }
    j["advice_severity"] = static_cast<int>(a.advice_severity());
    if (!a.actions().empty()) {
      util::OrderedJSON actions = util::OrderedJSON::array();
      for (const auto& act : a.actions()) {
        util::OrderedJSON e = util::OrderedJSON::object();
        if (!act.key().empty()) e["key"] = act.key();
        if (!act.message().empty()) e["message"] = act.message();
        actions.push_back(std::move(e));
      }
      j["actions"] = std::move(actions);
    }
    advices.push_back(std::move(j));
  }
  util::OrderedJSON data = util::OrderedJSON::object();
  data["ready_status"] = static_cast<int>(resp.ready_status());
  data["advice_messages"] = std::move(advices);
  return clijson::MarshalJSONCLIResponseValue(data, out, nullptr, "");
}

Error ProcessReadyRecipe(client::ClientConnector& connector, const recipeparser::RecipeReader& reader, Ready& ready,
                         const std::string& recipe_arg, const ReadyOptions& options) {
  std::string target_name = options.TargetName;
  if (target_name.empty()) {
    auto def = options.Targets->GetDefaultTargetName();
    if (!def.ok()) return def.error();
    target_name = *def;
  }
  auto parsed = recipeparser::ParseRecipeHelper(reader, recipe_arg);
  if (!parsed.ok()) return parsed.error();
  auto params = ParseInputParameters(options.Params);
  if (!params.ok()) return params.error();
  auto target = options.Targets->GetTarget(target_name);
  if (!target.ok()) return target.error();

  auto config = serverconfig::FromConfigStoreForBackground();
  if (!config.ok()) return config.error();
  auto client = connector.QuarvClient(*config);
  if (!client.ok()) return client.error();
  if (Error err = options.Login->LoginToTarget(Context::Background(), *target, *config)) return err;

  RecipeExecutionCtx ctx;
  ctx.Target = *target;
  ctx.TargetName = target_name;
  ctx.Workload = options.Workload;
  ctx.Params = std::move(*params);
  ctx.RecipeName = recipe_arg;

  auto resp = ready.ReadyRecipe(*client, *parsed, ctx);
  if (!resp.ok()) return resp.error();
  if (clijson::JSONOutputRequested()) return printJSONReadyReport(*options.Out, *resp);
  printReadyReport(*options.Out, *resp);
  return nullptr;
}

}  // namespace lumetra::service::recipe
