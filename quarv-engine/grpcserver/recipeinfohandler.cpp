// Recipe information handlers: the recipe listing and the description of
// one recipe.

#include <map>
#include <string>

#include "quarv-engine/grpcserver/recipeinfohandler.h"

#include <algorithm>
#include <optional>

#include "quarv-engine/cmdsync/cmdsync.h"
#include "quarv-engine/grpcserver/conversion/targetconversion.h"
#include "quarv-engine/grpcserver/quarvserver.h"
#include "quarv-engine/grpcserver/recipeconversion.h"
#include "quarv-engine/logging/logger.h"
#include "quarv-engine/message/grpcmsg/grpcmsg.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/parameters/binding.h"
#include "quarv-engine/recipe/notifiers.h"
#include "quarv-engine/recipe/execution/platforms.h"
#include "quarv-engine/recipe/recipe.h"
#include "quarv-engine/recipe/runtime/job.h"
#include "quarv-engine/recipe/runtime/stagelists.h"

namespace lumetra::grpcserver {

namespace {

template <typename P>
void FillBase(const P& p, quarv::RecipeParameterBase* base) {
  base->set_id(p.ID);
  base->set_label(p.Label);
  base->set_description(p.Description);
  base->set_required(p.Required);
  for (const auto& d : p.VisibleWhen) {
    auto* dep = base->add_visible_when();
    dep->set_parameter_id(d.ParameterID);
    dep->set_value(d.Value);
  }
}

template <typename M>
void FillOptions(const std::vector<parameters::ParameterOption>& items, M* msg) {
  for (const auto& o : items) {
    auto* opt = msg->add_options();
    opt->set_value(o.Value);
    opt->set_label(o.Label);
    if (!o.Description.empty()) opt->set_description(o.Description);
    if (o.Metadata) {
      for (const auto& [k, v] : *o.Metadata) (*opt->mutable_metadata())[k] = v;
    }
  }
}

// Places each item at the position its order names when the orders number
// the positions exactly once; otherwise keeps them sorted stably by order.
template <typename T>
std::vector<T> BySlot(std::vector<std::pair<int, T>> items) {
  const size_t n = items.size();
  std::vector<bool> seen(n, false);
  bool exact = true;
  for (const auto& [order, _] : items) {
    if (order < 0 || static_cast<size_t>(order) >= n || seen[order]) {
      exact = false;
      break;
    }
    seen[order] = true;
  }
  std::vector<T> out;
  out.reserve(n);
  if (exact) {
    std::vector<std::optional<T>> slots(n);
    for (auto& [order, item] : items) slots[order] = std::move(item);
    for (auto& s : slots) out.push_back(std::move(*s));
    return out;
  }
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [_, item] : items) out.push_back(std::move(item));
  return out;
}

const parameters::ComputedOptions* Kind(const recipe::ParameterOptions* options,
                                        const parameters::ComputedOptions recipe::ParameterOptions::*member) {
  return options ? &(options->*member) : nullptr;
}

}  // namespace

Result<quarv::RecipeStatus> RecipeStatusToProto(const std::string& status) {
  if (status == recipe::kRecipeStatusStable) return quarv::RECIPE_STATUS_STABLE;
  if (status == recipe::kRecipeStatusExperimental) return quarv::RECIPE_STATUS_EXPERIMENTAL;
  if (status == recipe::kRecipeStatusPreview) return quarv::RECIPE_STATUS_PREVIEW;
  return errors::New("invalid recipe status \"" + status + "\"");
}

std::vector<parameters::ParameterOption> optionItemsOrDefault(const std::vector<parameters::ParameterOption>& items,
                                                              const std::vector<std::string>& options, int index,
                                                              const parameters::ComputedOptions* computed) {
  if (computed && index >= 0 && static_cast<size_t>(index) < computed->size() && (*computed)[index]) {
    return *(*computed)[index];
  }
  if (!items.empty()) return items;
  std::vector<parameters::ParameterOption> out;
  for (const auto& text : options) {
    parameters::ParameterOption o;
    o.Value = text;
    o.Label = text;
    out.push_back(std::move(o));
  }
  return out;
}

Result<quarv::ParseRecipeResponse> RecipeInfoToProto(const recipe::Recipe& rcp, bool rerendering,
                                                     const std::vector<deploymentsupport::PlatformSupport>& platforms,
                                                     const recipe::ParameterOptions* options) {
  quarv::ParseRecipeResponse resp;
  for (const auto& ps : platforms) {
    auto* p = resp.add_platform_support();
    p->mutable_platform()->set_os(ps.Platform.OS);
    p->mutable_platform()->set_arch(ps.Platform.Architecture);
    p->set_result(static_cast<quarv::PlatformSupportResult>(ps.Result));
    for (const auto& c : ps.ConditionList) {
      auto* spec = p->add_condition_list();
      spec->set_type(c.Type);
      for (const auto& [k, v] : toStringMap(c.Parameters)) (*spec->mutable_parameters())[k] = v;
    }
  }
  auto status = RecipeStatusToProto(rcp.Status);
  if (!status.ok()) return status.error();
  resp.set_status(*status);
  resp.set_name(rcp.Name);
  resp.set_title(rcp.Title);
  resp.set_description(rcp.Description);
  resp.set_version(rcp.Version);
  if (!rcp.MCPGuidance.empty()) resp.set_mcp_guidance(rcp.MCPGuidance);

  const auto& ps = rcp.Parameters;
  std::vector<std::pair<int, quarv::ParameterList>> params;
  for (size_t i = 0; i < ps.SingleSelect.size(); ++i) {
    const auto& p = ps.SingleSelect[i];
    quarv::ParameterList l;
    auto* m = l.mutable_single_select();
    FillBase(p, m->mutable_base());
    m->set_default_value(p.DefaultValue);
    FillOptions(optionItemsOrDefault(p.OptionItems, p.Options, static_cast<int>(i),
                                     Kind(options, &recipe::ParameterOptions::SingleSelectOptions)),
                m);
    params.emplace_back(p.Order, std::move(l));
  }
  for (size_t i = 0; i < ps.MultiSelect.size(); ++i) {
    const auto& p = ps.MultiSelect[i];
    quarv::ParameterList l;
    auto* m = l.mutable_multi_select();
    FillBase(p, m->mutable_base());
    if (p.DefaultValue) {
      for (const auto& v : *p.DefaultValue) m->add_default_value(v);
    }
    FillOptions(optionItemsOrDefault(p.OptionItems, p.Options, static_cast<int>(i),
                                     Kind(options, &recipe::ParameterOptions::MultiSelectOptions)),
                m);
    params.emplace_back(p.Order, std::move(l));
  }
  for (const auto& p : ps.Checkbox) {
    quarv::ParameterList l;
    auto* m = l.mutable_checkbox();
    FillBase(p, m->mutable_base());
    m->set_default_value(p.DefaultValue);
    params.emplace_back(p.Order, std::move(l));
  }
  for (const auto& p : ps.Input) {
    quarv::ParameterList l;
    auto* m = l.mutable_input();
    FillBase(p, m->mutable_base());
    m->set_default_value(p.DefaultValue);
    if (p.Custom) {
      for (const auto& [k, v] : *p.Custom) (*m->mutable_custom())[k] = v;
    }
    params.emplace_back(p.Order, std::move(l));
  }
  for (size_t i = 0; i < ps.Radio.size(); ++i) {
    const auto& p = ps.Radio[i];
    quarv::ParameterList l;
    auto* m = l.mutable_radio();
    FillBase(p, m->mutable_base());
    m->set_default_value(p.DefaultValue);
    FillOptions(optionItemsOrDefault(p.OptionItems, p.Options, static_cast<int>(i),
                                     Kind(options, &recipe::ParameterOptions::RadioOptions)),
                m);
    params.emplace_back(p.Order, std::move(l));
  }
  for (auto& l : BySlot(std::move(params))) *resp.add_parameters() = std::move(l);

  if (rerendering && !rcp.RenderParameters.empty()) {
    std::vector<std::pair<int, quarv::RenderParameter>> render;
    for (const auto& rp : rcp.RenderParameters) {
      quarv::RenderParameter m;
      m.set_id(rp.ID);
      m.set_is_array(rp.IsArray);
      if (rp.Type == "number") {
        m.set_type(quarv::RENDER_PARAMETER_TYPE_NUMBER);
      } else if (rp.Type == "string") {
        m.set_type(quarv::RENDER_PARAMETER_TYPE_STRING);
      } else {
        return errors::New("unsupported render parameter type \"" + rp.Type + "\" for parameter \"" + rp.ID + "\"");
      }
      render.emplace_back(rp.Order, std::move(m));
    }
    for (auto& m : BySlot(std::move(render))) *resp.add_render_parameters() = std::move(m);
  }
  return resp;
}

Error QuarvServer::ParseRecipe(const Context& ctx, const ::quarv::ParseRecipeMessage& req,
                               ::quarv::ParseRecipeResponse* resp) {
  auto found = getRecipe(req.name());
  if (!found.ok()) return found.error();
  auto rcp = std::make_shared<recipe::Recipe>(std::move(*found));

  if (!req.has_target()) {
    if (!parts_.PackageManager) return errors::New("package manager is not configured");
    auto platforms = recipe::GetSupportedPlatforms(*parts_.PackageManager, *rcp);
    if (!platforms.ok()) return platforms.error();
    auto info = RecipeInfoToProto(*rcp, parts_.FeatureFlags.Rerendering, *platforms, nullptr);
    if (!info.ok()) return info.error();
    *resp = std::move(*info);
    return nullptr;
  }

  auto target = TargetFromProto(req.target());
  if (!target.ok()) return target.error();
  if (!parts_.ParameterPipeline) return errors::New("parameter pipeline is not configured");
  auto rctx = std::make_shared<recipe::RecipeCtx>();
  rctx->Target = *target;
  rctx->ToolVersions = rcp->ToolVersions;

  auto config = baseStageConfiguration();
  config.Ctx = rctx;
  config.OperationName = "parameter options " + req.name();
  config.PackageManager = parts_.PackageManager;
  config.Recipe = rcp;

  auto params = std::make_shared<const parameters::Parameters>(rcp->Parameters);
  auto bound = parameters::bindParameters({}, rcp->Name, params, parameters::RecipeParameterMessageKeys());
  if (!bound.ok()) return bound.error();
  rctx->ParamValues = std::move(*bound);

  auto collector = std::make_shared<recipe::runtime::TargetSupportCollector>();
  recipe::StageContext sc;
  sc.Context = ctx;
  sc.CommandState = std::make_shared<cmdsync::CommandState>();
  sc.ReadinessNotifier = std::make_shared<recipe::NullReadinessNotifier>();
  sc.RendererNotifier = std::make_shared<recipe::NullRenderNotifier>();
  sc.StageNotifier = std::make_shared<recipe::NullStageNotifier>();
  sc.TargetSupportNotifier = collector;
  sc.ParameterOptions = recipe::ParameterOptions::ForParameters(rcp->Parameters);

  auto evaluated = parts_.ParameterPipeline->EvaluateOptions(ctx, &config, &sc);
  if (!evaluated.ok()) return evaluated.error();

  deploymentsupport::PlatformSupport support;
  support.Result = deploymentsupport::kPlatformSupported;
  if (collector->PlatformSupport) support = *collector->PlatformSupport;
  auto info = RecipeInfoToProto(*rcp, parts_.FeatureFlags.Rerendering, {support}, &*evaluated);
  if (!info.ok()) return info.error();
  *resp = std::move(*info);
  return nullptr;
}

recipe::runtime::StageConfiguration QuarvServer::baseStageConfiguration() const {
  recipe::runtime::StageConfiguration config;
  config.ToolBasePaths.DeployedToolsDirectory = deployment_tools_dir_;
  config.TargetSessions = parts_.TargetSessions;
  config.FeatureFlags = parts_.FeatureFlags;
  return config;
}


Error QuarvServer::ListRecipes(const Context& /*ctx*/, const ::google::protobuf::Empty& /*req*/,
                               ::quarv::RecipeNameListing* resp) {
  if (!parts_.RecipeReader) return errors::New("recipe reader is not configured");
  std::map<std::string, Error> failed;
  auto recipes = parts_.RecipeReader->ReadRecipes(
      [&failed](const std::string& path, const Error& err) { failed[path] = err; });
  if (!recipes.ok()) return recipes.error();

  if (!failed.empty()) {
    std::string text = "map[";
    bool first = true;
    for (const auto& [path, err] : failed) {
      if (!first) text += " ";
      first = false;
      text += path + ":" + (err ? err->Text() : std::string("<nil>"));
    }
    text += "]";
    logging::ProcessLogger()->Warn("failed to parse recipe files: " + text);
  }

  for (const auto& [name, rcp] : *recipes) {
    if (!parts_.FeatureFlags.ExperimentalRecipes && rcp.Status == recipe::kRecipeStatusExperimental) continue;
    resp->add_recipe_names()->set_name(name);
  }
  for (const auto& [path, err] : failed) {
    auto* entry = resp->add_recipe_names();
    entry->set_path(path);
    if (auto chain = message::BuildErrorChain(err)) *entry->mutable_load_error() = std::move(*chain);
  }
  return nullptr;
}

quarv::RecipeReadyResponse convertReadyOutputToGRPC(const recipe::ReadyOutput& out) {
  quarv::RecipeReadyResponse resp;
  static const std::map<std::string, quarv::ReadyStatus> kStatus = {{"unknown", quarv::READY_STATUS_UNKNOWN},
                                                                    {"ready", quarv::READY_STATUS_READY},
                                                                    {"warning", quarv::READY_STATUS_WARNING},
                                                                    {"error", quarv::READY_STATUS_ERROR}};
  static const std::map<std::string, quarv::AdviceSeverity> kSeverity = {
      {"unknown", quarv::ADVICE_SEVERITY_UNKNOWN},
      {"message", quarv::ADVICE_SEVERITY_MESSAGE},
      {"warning", quarv::ADVICE_SEVERITY_WARNING},
      {"error", quarv::ADVICE_SEVERITY_ERROR}};
  if (auto it = kStatus.find(out.Status); it != kStatus.end()) {
    resp.set_ready_status(it->second);
  } else {
    logging::ProcessLogger()->Warn("Invalid ready status: " + out.Status);
    resp.set_ready_status(quarv::READY_STATUS_WARNING);
  }
  for (const auto& a : out.Advice) {
    auto* advice = resp.add_advice_messages();
    advice->set_tool_name(a.ToolName);
    if (auto it = kSeverity.find(a.AdviceSeverity); it != kSeverity.end()) {
      advice->set_advice_severity(it->second);
    } else {
      logging::ProcessLogger()->Warn("Invalid advice severity: " + a.AdviceSeverity);
      advice->set_advice_severity(quarv::ADVICE_SEVERITY_UNKNOWN);
    }
    if (a.AdviceMessage) {
      if (auto chain = message::BuildErrorChain(Error(a.AdviceMessage))) *advice->mutable_advice_message() = *chain;
    }
  }
  return resp;
}

Error QuarvServer::RecipeReady(const Context& ctx, const ::quarv::RecipeReadyRequest& req,
                               ::quarv::RecipeReadyResponse* resp) {
  const auto& info = req.recipe_info();
  auto found = getRecipe(info.name());
  if (!found.ok()) return found.error();
  auto rcp = std::make_shared<recipe::Recipe>(std::move(*found));

  auto rctx = RecipeCtxFromProto(info);
  if (!rctx.ok()) {
    logging::ProcessLogger()->WithError(rctx.error()).Error("failed to create recipe context");
    return rctx.error();
  }
  auto rc = *rctx;
  auto values = ProtoMapToAnyMap(info.parameters());
  if (!values.ok()) return values.error();
  auto params = std::make_shared<const parameters::Parameters>(rcp->Parameters);
  auto bound = parameters::bindParameters(*values, rcp->Name, params, parameters::RecipeParameterMessageKeys());
  if (!bound.ok()) return bound.error();
  rc->ParamValues = std::move(*bound);
  rc->Metadata.Version = rcp->Version;
  rc->Metadata.APIVersion = rcp->APIVersion;
  rc->ToolVersions = rcp->ToolVersions;

  auto config = baseStageConfiguration();
  config.Ctx = rc;
  config.OperationName = "recipe ready " + info.name();
  config.PackageManager = parts_.PackageManager;
  config.Recipe = rcp;
  // Readiness never deploys, whatever the request asks for.
  config.ToolDeploymentType = tool::deployer::kToolDeployNone;

  auto ready = recipe::runtime::CheckRecipeReady(ctx, config);
  if (!ready.ok()) {
    logging::ProcessLogger()->WithError(ready.error()).Error("failed to check recipe readiness");
    return ready.error();
  }
  *resp = convertReadyOutputToGRPC(*ready);
  return nullptr;
}

Error QuarvServer::RecipeValidateParameters(const Context& ctx, const ::quarv::RecipeValidateParametersRequest& req,
                                            ::quarv::RecipeValidateParametersResponse* resp) {
  auto found = getRecipe(req.recipe_name());
  if (!found.ok()) return found.error();
  auto rcp = std::make_shared<recipe::Recipe>(std::move(*found));

  auto config = baseStageConfiguration();
  config.RunCollection = parts_.Runs;

  auto workload = RecipeWorkloadFromProto(req.has_workload() ? &req.workload() : nullptr);
  if (!workload.ok()) return workload.error();
  if (Error err = validateRecipeWorkload(workload->get(), req.recipe_name())) return err;

  auto rctx = std::make_shared<recipe::RecipeCtx>();
  rctx->OrigWorkload = *workload;
  rctx->ToolVersions = rcp->ToolVersions;
  rctx->Metadata.Name = rcp->Name;
  rctx->Metadata.Version = rcp->Version;
  rctx->Metadata.APIVersion = rcp->APIVersion;
  if (req.has_target_name()) rctx->TargetName = req.target_name();

  if (req.has_target()) {
    auto target = TargetFromProto(req.target());
    if (!target.ok()) return target.error();
    rctx->Target = *target;
  } else if (!rcp->ParameterOptionsStages.empty()) {
    return message::WithMetadata(message::New("engine.grpcserver.api_quarv.TARGET_REQUIRED"),
                                 {{"recipeName", req.recipe_name()}});
  }

  auto values = ProtoMapToAnyMap(req.parameters());
  if (!values.ok()) return values.error();
  auto params = std::make_shared<const parameters::Parameters>(rcp->Parameters);
  auto bound = parameters::bindParameters(*values, rcp->Name, params, parameters::RecipeParameterMessageKeys());
  if (!bound.ok()) return bound.error();
  rctx->ParamValues = std::move(*bound);

  config.Ctx = rctx;
  config.PackageManager = parts_.PackageManager;
  config.Recipe = rcp;

  if (!parts_.ParameterPipeline) return errors::New("parameter pipeline is not configured");
  recipe::runtime::ValidationStageFactoryImpl factory(false);
  // What the checks report or throw passes the mask a run with these
  // values would give its texts: no secret or environment value is answered.
  const auto mask = recipe::runtime::RunTextMask(*rctx);
  const auto masked = [&mask](Error err) { return mask && err ? message::MaskError(err, mask) : err; };
  auto validation = parts_.ParameterPipeline->Validate(ctx, factory, config);
  if (!validation.ok()) return masked(validation.error());
  for (const auto& e : validation->Errors) {
    auto* r = resp->add_messages();
    r->set_parameter_id(e.ParameterId);
    if (e.Message) {
      if (auto chain = message::BuildErrorChain(masked(Error(e.Message)))) *r->mutable_message() = *chain;
    }
  }
  return nullptr;
}

namespace {

scriptutils::Value JSONToValue(const nlohmann::json& j) {
  if (j.is_null()) return nullptr;
  if (j.is_boolean()) return j.get<bool>();
  if (j.is_number_integer()) return j.get<int64_t>();
  if (j.is_number()) return j.get<double>();
  if (j.is_string()) return j.get<std::string>();
  if (j.is_array()) {
    scriptutils::ValueList l;
    for (const auto& e : j) l.push_back(JSONToValue(e));
    return l;
  }
  scriptutils::ValueMap m;
  for (const auto& [k, v] : j.items()) m[k] = JSONToValue(v);
  return m;
}

}  // namespace

Result<quarv::RunDescription> DescToProto(const run::RunDescription& desc) {
  quarv::RunDescription out;
  auto* md = out.mutable_metadata();
  if (desc.Parameters.is_object()) {
    for (const auto& [k, v] : desc.Parameters.items()) {
      auto value = AnyToProto(JSONToValue(v));
      if (!value.ok()) {
        return Error(message::Wrap("common.UNKNOWN_ERROR",
                                   errors::New("failed to convert run description to proto: " +
                                               value.error()->Text())));
      }
      (*md->mutable_parameters())[k] = std::move(*value);
    }
  }
  md->set_name(desc.Name);
  md->set_engine_version(desc.EngineVersion);
  md->set_start_time(desc.StartTime);
  md->set_end_time(desc.EndTime);
  md->set_recipe_name(desc.RecipeName);
  md->set_workload_type(desc.WorkloadType);
  md->set_cmdline(desc.Cmdline);
  md->set_working_dir(desc.WorkingDir);
  for (const auto& [k, v] : desc.Env) (*md->mutable_env())[k] = v;
  md->set_use_shell(desc.UseShell);
  md->set_group(desc.Group);
  for (const auto& t : desc.Tags) md->add_tags(t);
  md->set_pid(desc.Pid);
  if (auto t = TargetToProto(desc.Target)) *md->mutable_target() = std::move(*t);
  md->set_target_name(desc.TargetName);
  md->set_timeout(desc.Timeout);
  md->set_run_result(desc.RunResult);
  md->set_run_error(desc.RunError);
  if (desc.SizeBytes) md->set_size_bytes(*desc.SizeBytes);
  md->set_supports_stop(desc.SupportsStop);
  if (desc.WorkloadType == "Android Launch") {
    auto* a = md->mutable_android_launch_workload();
    a->set_package_name(desc.AndroidPackageName);
    a->set_activity_name(desc.AndroidActivityName);
    a->set_activity_arguments(desc.AndroidActivityArguments);
  }
  return out;
}

}  // namespace lumetra::grpcserver
