/*
 * Answers the two render calls of the server. PrepareRender plans: it goes from the run IDs to a
 * recipe, binds the render parameters, runs the recipe's render stages and returns the renderers
 * and widgets they declare, without opening a session. InvokeRender carries out: it turns the
 * requested configurations into engine records, starts a session registered in render_sessions_,
 * and answers with the manifest, one status per renderer and the tables of the widgets. Run IDs
 * are checked for form before either call uses them. The remaining functions convert between
 * protocol and engine types, except for a check that condenses an invocation's statuses into a
 * single error.
 */
#include "quarv-engine/grpcserver/renderhandlers.h"

#include <cmath>

#include "quarv-engine/cdf/component.h"
#include "quarv-engine/grpcserver/conversion/runconversion.h"
#include "quarv-engine/grpcserver/quarvserver.h"
#include "quarv-engine/grpcserver/recipeconversion.h"
#include "quarv-engine/grpclogging/grpclogging.h"
#include "quarv-engine/logging/logx/logx.h"
#include "quarv-engine/message/grpcmsg/grpcmsg.h"
#include "quarv-engine/packages/manager/manager.h"
#include "quarv-engine/recipe/runtime/job.h"
#include "quarv-engine/recipe/runtime/stagelists.h"
#include "quarv-engine/render/compatibility.h"
#include "quarv-engine/render/content.h"
#include "quarv-engine/render/manifest.h"
#include "quarv-engine/render/sessionfactory/sessionfactory.h"
#include "quarv-engine/render/start.h"
#include "quarv-engine/run/capabilities.h"
#include "quarv-engine/util/structjson.h"
#include "tessan-compatibility/compatibility/compatibility.h"

namespace lumetra::grpcserver {

namespace {

// Gives a plain conversion error a catalogue code, keeping the original as its cause.
Error unknownError(Error cause) { return message::Wrap("common.UNKNOWN_ERROR", std::move(cause)); }

// Declared ahead because lists and maps nest in each other, so the two converters call each other.
Result<google::protobuf::Value> valueToProto(const scriptutils::Value& v, int depth);

// The entries are converted one level below `depth`. valueToProto passes its own depth here
// unchanged, so a nested map costs one level, just as a list does.
Result<google::protobuf::Struct> mapToStruct(const scriptutils::ValueMap& in, int depth) {
  google::protobuf::Struct out;
  for (const auto& [k, v] : in) {
    auto pv = valueToProto(v, depth + 1);
    if (!pv.ok()) return pv.error();
    (*out.mutable_fields())[k] = std::move(*pv);
  }
  return out;
}

Result<google::protobuf::Value> valueToProto(const scriptutils::Value& v, int depth) {
  // Bounds the recursion. A value exactly at the limit still passes, and the values directly in a
  // map given to ValueMapToStruct are already at depth 1.
  if (depth > scriptutils::kMaxExportDepth) return errors::New("value nested too deeply for conversion to proto");
  google::protobuf::Value out;
  switch (v.kind()) {
    // An absent value is sent as an explicit null, so its key stays in the map.
    case scriptutils::Value::Kind::Absent: out.set_null_value(google::protobuf::NULL_VALUE); break;
    case scriptutils::Value::Kind::Bool: out.set_bool_value(v.AsBool()); break;
    // Numbers in a Struct are doubles, so integers beyond 2 to the power of 53 may arrive rounded.
    case scriptutils::Value::Kind::Int: out.set_number_value(static_cast<double>(v.AsInt())); break;
    case scriptutils::Value::Kind::Double: out.set_number_value(v.AsDouble()); break;
    case scriptutils::Value::Kind::String: out.set_string_value(v.AsString()); break;
    case scriptutils::Value::Kind::List: {
      // Created before the loop so that an empty list is still sent as a list; otherwise the value
      // would have no kind set.
      auto* list = out.mutable_list_value();
      for (const auto& item : v.AsList()) {
        auto pv = valueToProto(item, depth + 1);
        if (!pv.ok()) return pv.error();
        *list->add_values() = std::move(*pv);
      }
      break;
    }
    case scriptutils::Value::Kind::Map: {
      auto s = mapToStruct(v.AsMap(), depth);
      if (!s.ok()) return s.error();
      *out.mutable_struct_value() = std::move(*s);
      break;
    }
    // A kind without a protocol form fails the whole conversion; no entry is dropped silently.
    default: return errors::New("proto: invalid type: " + scriptutils::KindName(v));
  }
  return out;
}

// The package manager as the render system's source of tool integrations.
class PackageToolRegistry final : public render::ToolRegistryProvider {
 public:
  explicit PackageToolRegistry(std::shared_ptr<packages::PackageManager> pm) : pm_(std::move(pm)) {}
  // Asks the manager on each call and keeps no copy of the registry.
  Result<tool::Registry> FindToolIntegrations() override { return pm_->FindToolIntegrations(); }

 private:
  std::shared_ptr<packages::PackageManager> pm_;
};

// Without a package manager the provider itself is null, because the wrapper would dereference a
// null pm_ on its first use.
std::shared_ptr<render::ToolRegistryProvider> toolRegistryOf(const std::shared_ptr<packages::PackageManager>& pm) {
  if (!pm) return nullptr;
  return std::make_shared<PackageToolRegistry>(pm);
}

// The first run ID of the selection that is not of the run store's form.
Error checkRunIDsOf(const ::quarv::ContentSelection& content) {
  // Stops at the first ID that is refused. A selection without runs passes, so emptiness is left
  // to the steps that follow.
  for (const auto& r : content.runs()) {
    if (Error err = ValidateRunID(r.value())) return err;
  }
  return nullptr;
}

// Keeps the request's order and any repeats. It checks nothing, so checkRunIDsOf has to come
// first.
std::vector<run::RunID> runIDsOf(const ::quarv::ContentSelection& content) {
  std::vector<run::RunID> ids;
  ids.reserve(content.runs_size());
  for (const auto& r : content.runs()) ids.push_back(run::RunID{r.value()});
  return ids;
}

}  // namespace

// The text in the pair is the recipe name for an override and empty for the installed version. A
// request without options behaves as if it had asked for the installed version.
Result<std::pair<recipe::SelectionPolicy, std::string>> RecipeSelectionOptionsFromProto(
    const ::quarv::RecipeSelectionPolicyOptions* options) {
  if (options == nullptr) return std::make_pair(recipe::kUseInstalledVersion, std::string());
  switch (options->policy()) {
    case ::quarv::USE_INSTALLED_VERSION: return std::make_pair(recipe::kUseInstalledVersion, std::string());
    case ::quarv::OVERRIDE_BY_NAME:
      // An override name that is present but empty is refused like a missing one.
      if (!options->has_override_name() || options->override_name().empty())
        return errors::New("override_name must be set when using OVERRIDE_BY_NAME policy");
      return std::make_pair(recipe::kOverrideByName, options->override_name());
    default: {
      // The generated name function returns an empty text for a number the enum does not define,
      // so the number itself is reported then: an undefined 99 ends the message with "policy: 99".
      const std::string& name = ::quarv::RecipeSelectionPolicyType_Name(options->policy());
      return errors::New("unknown recipe selection policy: " +
                         (name.empty() ? std::to_string(static_cast<int>(options->policy())) : name));
    }
  }
}

Result<google::protobuf::Struct> ValueMapToStruct(const scriptutils::ValueMap& in) { return mapToStruct(in, 0); }

Result<google::protobuf::Map<std::string, ::quarv::RenderParameterDetails>> buildRenderParameterDetails(
    const parameters::RenderParameters& definitions, const scriptutils::ValueMap& values) {
  google::protobuf::Map<std::string, ::quarv::RenderParameterDetails> out;
  // The definitions drive the result: each one gets an entry even when no value was bound, and a
  // bound value without a definition is left out.
  for (const auto& def : definitions) {
    scriptutils::Value bound;
    // When nothing was bound, `bound` stays a default value and is converted as such, so the
    // client still sees the parameter.
    if (auto it = values.find(def.ID); it != values.end()) bound = it->second;
    auto value = AnyToProto(bound);
    if (!value.ok()) return value.error();
    auto unset = AnyToProto(scriptutils::Value());
    if (!unset.ok()) return unset.error();
    ::quarv::RenderParameterDetails d;
    *d.mutable_value() = std::move(*value);
    *d.mutable_default_value() = std::move(*unset);
    out[def.ID] = std::move(d);
  }
  return out;
}

Result<::quarv::PrepareRenderResponse> ConvertRendererOutputToGRPC(
    const std::vector<recipe::RendererConfig>& renderers, const std::vector<recipe::WidgetConfig>& widgets,
    const message::Message& compatibility, const parameters::RenderParameters& definitions,
    const scriptutils::ValueMap& values) {
  ::quarv::PrepareRenderResponse resp;
  // Without a warning the field stays unset, which is how the client tells a compatible plan from
  // one with a warning.
  if (compatibility) {
    auto chain = message::BuildErrorChain(compatibility);
    if (chain) {
      chain->set_schema_version(0);
      *resp.mutable_compatibilitywarning() = std::move(*chain);
    }
  }
  for (const auto& r : renderers) {
    auto* out = resp.add_renderers();
    out->set_renderer(r.Type);
    auto config = ValueMapToStruct(r.Config);
    if (!config.ok()) return config.error();
    *out->mutable_config() = std::move(*config);
    // The ID wrapper is set even for an empty ID, so in a plan the field is always present.
    out->mutable_id()->set_value(r.ID);
  }
  for (const auto& w : widgets) {
    auto* out = resp.add_visualizations();
    out->mutable_id()->set_value(w.ID);
    out->set_type(w.Type);
    out->set_title(w.Title);
    out->set_description(w.Description);
    out->set_placement(w.Placement);
    // Ties the widget to one of the renderers above through that renderer's ID.
    out->mutable_renderer_id()->set_value(w.RendererID);
    auto config = ValueMapToStruct(w.Config);
    if (!config.ok()) return config.error();
    *out->mutable_config() = std::move(*config);
    for (const auto& [k, v] : w.ParameterBindings) (*out->mutable_parameter_bindings())[k] = v;
    // The message's presence is the flag: a widget that is not disabled has no such field, and a
    // disabled one may have an empty reason.
    if (w.Disabled) out->mutable_disabled()->set_reason(w.Disabled->Reason);
  }
  auto details = buildRenderParameterDetails(definitions, values);
  if (!details.ok()) return details.error();
  *resp.mutable_render_parameters() = std::move(*details);
  return resp;
}

Result<std::pair<std::vector<render::RendererConfig>, std::vector<render::WidgetConfig>>> unmarshalRendererConfigList(
    const ::quarv::InvokeRenderRequest& req) {
  std::vector<render::RendererConfig> renderers;
  std::vector<render::WidgetConfig> widgets;
  // The order must survive: marshalInvokeRenderResponse later pairs the session's statuses with
  // the request's configurations by index.
  for (const auto& r : req.renderer_config()) {
    // A configuration that was not sent is passed on as a null pointer, which keeps it distinct
    // from an empty one.
    auto json = util::MarshalStructToJSON(r.has_config() ? &r.config() : nullptr);
    if (!json.ok()) return json.error();
    render::RendererConfig c;
    c.Name = r.renderer();
    c.ConfigJSON = std::move(*json);
    if (r.has_id()) c.ID = r.id().value();
    renderers.push_back(std::move(c));
  }
  for (const auto& v : req.visualization_config()) {
    auto json = util::MarshalStructToJSON(v.has_config() ? &v.config() : nullptr);
    if (!json.ok()) return json.error();
    // Only the ID and the configuration of a widget are taken over; its type, title and the rest
    // are not read for an invocation.
    render::WidgetConfig w;
    if (v.has_id()) w.ID = v.id().value();
    w.ConfigJSON = std::move(*json);
    widgets.push_back(std::move(w));
  }
  return std::make_pair(std::move(renderers), std::move(widgets));
}

::quarv::RenderManifest marshalRenderManifest(const std::shared_ptr<render::Session>& session) {
  ::quarv::RenderManifest out;
  if (!session) return out;
  for (const auto& e : session->Manifest().Entries()) {
    // Hidden tables stay in the database but are not announced to the client.
    if (e.IsHidden()) continue;
    auto* entry = out.add_entry();
    const auto& info = e.Info();
    entry->set_component_type(info.ComponentType().Name);
    entry->set_component_schema_version(info.ComponentType().SchemaVersion);
    entry->set_table_name(e.TableName());
    // The index travels in a wrapper message, so an index of 0 still arrives as a set field.
    entry->mutable_renderer_index()->set_value(info.RendererIdentity().Index);
    for (const auto& r : info.AssociatedContent()) entry->add_associated_content()->set_value(r.Value);
    if (info.RendererIdentity().ID) entry->mutable_renderer_id()->set_value(*info.RendererIdentity().ID);
    // Touching the empty message is enough to set it; its presence means pending.
    if (info.Pending()) entry->mutable_pending();
  }
  return out;
}

::quarv::VisualizationResolvedTablesList MarshalResolvedVisualizationsToProto(
    const std::shared_ptr<render::Session>& session) {
  ::quarv::VisualizationResolvedTablesList out;
  if (!session) return out;
  auto sources = session->WidgetDataSources();
  if (!sources) return out;
  // The map is ordered by visualisation id, which gives the answer its order.
  for (const auto& [id, tables] : sources->Get()) {
    auto* entry = out.add_entries();
    entry->mutable_id()->set_value(id);
    bool pending = false;
    // A widget whose tables are null still gets an entry, carrying just its ID.
    if (tables) {
      for (const auto& [input, refs] : *tables) {
        // Indexing creates the input's entry before any name is added, so an input without tables
        // is sent with an empty list and does not vanish.
        auto& names = (*entry->mutable_tables())[input];
        for (const auto& ref : refs) {
          names.add_values(ref.Name);
          // One pending table marks the whole widget: with t1 ready and t2 pending, both names are
          // listed and the entry is pending.
          pending = pending || ref.Pending;
        }
      }
    }
    if (pending) entry->mutable_pending();
  }
  return out;
}

// Builds the text a client sees for a failed renderer. A plain error gives its own text; a
// catalogue message gives its entry's text and, recursively, its cause. A catalogue message caused
// by the plain error "x" ends in " Cause: x".
std::string invocationErrorMessage(const Error& err) {
  if (!err) return "";
  if (!message::IsMessage(err)) return err->Text();
  auto [entry, lookup_err] = message::LookupMessage(err);
  (void)lookup_err;
  // The entry's text is used whether or not the lookup reported an error.
  std::string text = entry.Text();
  auto causes = err->Causes();
  // Only a single cause with a text is appended; several causes are left out, since the sentence
  // has room for one.
  if (causes.size() == 1 && causes[0] && !causes[0]->Text().empty()) {
    return text + " Cause: " + invocationErrorMessage(causes[0]);
  }
  return text;
}

Result<::quarv::InvokeRenderResponse> marshalInvokeRenderResponse(const ::quarv::InvokeRenderRequest& req,
                                                                  const std::shared_ptr<render::Session>& session,
                                                                  const std::vector<Error>& statuses) {
  ::quarv::InvokeRenderResponse resp;
  *resp.mutable_manifest() = marshalRenderManifest(session);
  if (session) resp.set_session_id(session->ID());
  // Each status belongs to the request's configuration at the same index. With a different count
  // the pairing would be meaningless and the index below could run past the request.
  if (statuses.size() != static_cast<size_t>(req.renderer_config_size()))
    return errors::New("internal API error: invocation statuses returned from render system had wrong length");
  for (size_t i = 0; i < statuses.size(); ++i) {
    auto* status = resp.add_invocation_statuses();
    const auto& config = req.renderer_config(static_cast<int>(i));
    // Only an ID the request carried is sent back; otherwise the client goes by position.
    if (config.has_id()) *status->mutable_id() = config.id();
    const Error& err = statuses[i];
    if (!err) {
      status->mutable_success();
    } else if (errors::Is(err, cdf::ComponentPendingTransfer())) {
      status->mutable_pending();
    } else {
      // A renderer's failure is part of the answer and does not fail the call, so the other
      // renderers' results still reach the client.
      status->mutable_error()->set_message(invocationErrorMessage(err));
    }
  }
  *resp.mutable_visualization_resolved_tables() = MarshalResolvedVisualizationsToProto(session);
  return resp;
}

// For callers that need every renderer to have succeeded: the answer alone can report failures
// while the call itself is fine. `req` may be null and only improves the labels.
Error validateInvokeRenderSuccess(const ::quarv::InvokeRenderRequest* req, const ::quarv::InvokeRenderResponse* resp) {
  auto failed = [](const std::string& cause) {
    return message::Wrap("engine.grpcserver.api_quarv.RENDER_FAILED", errors::New(cause));
  };
  if (resp == nullptr) return failed("render returned no response");
  std::vector<std::string> failures, pending;
  for (int i = 0; i < resp->invocation_statuses_size(); ++i) {
    const auto& status = resp->invocation_statuses(i);
    std::string label;
    // With the request at hand, a "Rows" renderer at index 0 with ID "r" is labelled Rows[0=r], or
    // Rows[0] without an ID. Without the request the type is unknown and the label is
    // renderer[0]=r.
    if (req != nullptr && i < req->renderer_config_size()) {
      const auto& config = req->renderer_config(i);
      label = config.renderer() + "[" + std::to_string(i) + (config.has_id() ? "=" + config.id().value() : "") + "]";
    } else {
      label = "renderer[" + std::to_string(i) + "]";
      if (status.has_id() && !status.id().value().empty()) label += "=" + status.id().value();
    }
    if (status.has_error()) failures.push_back(label + " " + status.error().message());
    if (status.has_pending()) pending.push_back(label + " component pending transfer");
  }
  auto join = [](const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : "; ") + p;
    return out;
  };
  // Failures come before pending components, so when there are both only the failures are named;
  // several of them are joined as "a; b".
  if (!failures.empty()) return failed(join(failures));
  if (!pending.empty()) return failed(join(pending));
  // Reached when no status is bad, which includes an answer without any statuses; a missing
  // session must still count as a failure.
  if (resp->session_id().empty()) return failed("render did not produce a session");
  return nullptr;
}

// ---- handlers

Error QuarvServer::PrepareRender(const Context& ctx, const ::quarv::PrepareRenderRequest& req,
                                 ::quarv::PrepareRenderResponse* resp) {
  if (!parts_.Runs) return errors::New("no run collection in this server");
  auto provider = std::make_shared<render::RunCollectionProvider>(parts_.Runs);

  // 1. The runs, in request order.
  if (Error err = checkRunIDsOf(req.content())) return err;
  const std::vector<run::RunID> ids = runIDsOf(req.content());
  std::vector<run::RunDescription> descriptions;
  descriptions.reserve(ids.size());
  // Descriptions line up with `ids`, and the first run that cannot be described ends the call.
  for (const auto& id : ids) {
    auto d = provider->RunDescription(ctx, id);
    if (!d.ok()) return d.error();
    descriptions.push_back(std::move(*d));
  }

  // 2. The selection policy.
  auto policy = RecipeSelectionOptionsFromProto(req.has_recipe_selection_policy() ? &req.recipe_selection_policy()
                                                                                   : nullptr);
  // The policy conversion returns plain errors, hence the wrapping; the errors of the engine steps
  // below are returned as they come.
  if (!policy.ok()) return unknownError(policy.error());

  // 3. The recipe that renders them.
  recipe::RunCollectionRecipeLookup lookup(*parts_.Runs);
  auto recipe_name = recipe::SelectRenderSourceRecipe(lookup, policy->first, policy->second, ids);
  if (!recipe_name.ok()) return recipe_name.error();

  // 4. Whether this engine can render them; only a warning.
  message::Message warning;
  // Without a checker there is no warning. An unfavourable verdict is only passed along, but a
  // check that cannot be carried out ends the call.
  if (parts_.CompatibilityChecker) {
    auto checked = render::CheckRunCompatibility(ctx, *provider, policy->first, ids, *parts_.CompatibilityChecker);
    if (!checked.ok()) return checked.error();
    warning = *checked;
  }

  // 5. The recipe.
  auto rcp = getRecipe(*recipe_name);
  if (!rcp.ok()) return rcp.error();
  // Shared and const because the stage configuration holds it while the later steps here keep
  // reading it.
  auto recipe = std::make_shared<const recipe::Recipe>(std::move(*rcp));

  // 6. The render parameters.
  auto inputs = ProtoMapToAnyMap(req.render_parameters());
  if (!inputs.ok()) return inputs.error();
  // The request's values are first converted against the recipe's declarations and then bound
  // against the same ones, so a bad input stops the call before any content is loaded.
  auto converted = parameters::ConvertRenderParameterInputs(*inputs, recipe->RenderParameters, recipe->Name);
  if (!converted.ok()) return converted.error();
  auto bound = parameters::BindRenderParameters(*converted, recipe->RenderParameters, recipe->Name);
  if (!bound.ok()) return bound.error();

  // 7. The runs' content and recorded capabilities.
  auto content = render::LoadContent(ctx, provider, ids, toolRegistryOf(parts_.PackageManager));
  if (!content.ok()) return content.error();
  std::vector<std::shared_ptr<const cdf::ModelView>> models;
  // The models keep the order of the content's entries and serve twice: for the capabilities and
  // as the stages' RunModels.
  for (const auto& e : content->Content->Entries) models.push_back(e.Model);
  // The rerender file system of the content is not used: nothing is
  // written for a plan.
  auto capabilities = run::LoadRunCapabilities(models);
  if (!capabilities.ok()) return capabilities.error();

  // 8. The render stages.
  recipe::runtime::StageConfiguration config = baseStageConfiguration();
  config.PackageManager = parts_.PackageManager;
  config.Recipe = recipe;
  config.RunCollection = parts_.Runs;
  config.RunModels = models;
  config.OperationName = "render " + recipe->Name;
  auto rctx = std::make_shared<recipe::RecipeCtx>();
  // Copied and not moved, because the answer in step 9 reads the bound values again.
  rctx->RenderParamValues = *bound->Values;
  rctx->BoundRenderParams = *bound;
  rctx->Metadata = recipe::RecipeMetadata{recipe->Name, recipe->Version, recipe->APIVersion};
  config.Ctx = rctx;
  // Runs the recipe's render stages, so the configuration and its context must be complete by this
  // point.
  auto spec = recipe::runtime::GetRendererSpec(ctx, config, descriptions, *capabilities);
  if (!spec.ok()) return spec.error();

  // 9. The answer.
  auto out = ConvertRendererOutputToGRPC(spec->Renderers, spec->Widgets, warning, recipe->RenderParameters,
                                         *bound->Values);
  // The response is assigned only once the conversion has succeeded, so a failed call leaves it as
  // it was.
  if (!out.ok()) return unknownError(out.error());
  *resp = std::move(*out);
  return nullptr;
}

Error QuarvServer::InvokeRender(const Context& call_ctx, const ::quarv::InvokeRenderRequest& req,
                                ::quarv::InvokeRenderResponse* resp) {
  // Everything the render logs carries the call's id.
  Context ctx = logx::WithLogger(call_ctx, grpclogging::LoggerFromContext(call_ctx));
  // With workers configured the render goes to one of them; otherwise it runs in this process.
  // Both paths take the same context, so their log lines carry the call's id.
  if (parts_.RenderWorkers) return invokeRenderInWorker(ctx, req, resp);
  return invokeRenderHere(ctx, req, resp);
}

Error QuarvServer::invokeRenderHere(const Context& ctx, const ::quarv::InvokeRenderRequest& req,
                                    ::quarv::InvokeRenderResponse* resp) {
  if (!parts_.Runs) return errors::New("no run collection in this server");
  if (!parts_.RendererRegistry) return errors::New("no renderer registry in this server");

  // The configurations are read before anything is started, so one that cannot be converted leaves
  // no session behind.
  auto configs = unmarshalRendererConfigList(req);
  if (!configs.ok()) return configs.error();

  render::sessionfactory::Impl factory;
  factory.Flags = render::SessionFlags{parts_.FeatureFlags.RenderDBSandbox};
  // An empty key means no override; the factory's own default then applies.
  if (!parts_.RenderDBKey.empty()) factory.DBKeyOverride = parts_.RenderDBKey;

  if (Error err = checkRunIDsOf(req.content())) return err;
  render::RenderSessionParams params;
  params.RunIDs = runIDsOf(req.content());
  params.Renderers = std::move(configs->first);
  params.Widgets = std::move(configs->second);
  params.DatabaseFactory = parts_.DatabaseFactory;
  params.ToolRegistry = toolRegistryOf(parts_.PackageManager);
  params.TargetSessions = parts_.TargetSessions;
  auto loader = std::make_shared<render::RunCollectionProvider>(parts_.Runs);
  auto started = render::StartRenderSession(ctx, &factory, render_sessions_.get(), parts_.RendererRegistry.get(),
                                            loader, params);
  // This error means that the session as a whole did not start. Failures of single renderers are
  // in started.Statuses and go into the answer.
  if (started.Err) return started.Err;
  auto out = marshalInvokeRenderResponse(req, started.Session, started.Statuses);
  if (!out.ok()) {
    // The session was registered for an answer that cannot be given.
    if (started.Session) render_sessions_->CloseRenderSession(started.Session->ID());
    return out.error();
  }
  *resp = std::move(*out);
  return nullptr;
}

}  // namespace lumetra::grpcserver
