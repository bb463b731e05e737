// `run render`, `run invoke-render` and `run prepare-render`: open a render
// session over stored runs, or only ask which renderers and visualizations
// the rendering recipe declares.

#include <iostream>
#include <optional>
#include <set>

#include "quarv-cli/cmd/clierror/clierror.h"
#include "quarv-cli/cmd/completion/completion.h"
#include "quarv-cli/cmd/grouping/grouping.h"
#include "quarv-cli/cmd/recipe/recipe.h"
#include "quarv-cli/cmd/run/internal.h"
#include "quarv-cli/cmd/run/render.h"
#include "quarv-cli/service/clijson/clijson.h"
#include "quarv-cli/service/clijson/responses.h"
#include "quarv-engine/message/grpcmsg/grpcmsg.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/util/structjson.h"

namespace lumetra::runcmd {

namespace {

// Implements three commands around a render service: one asks what a recipe declares, one starts
// the renderers given on the command line, and one does both in turn. The two that invoke end in
// WriteRenderCLIResponse, which turns renderer states and a compatibility warning into output and
// a result. A null `prepared` pointer marks a run without a preparation. filterPreparedRender
// narrows a preparation before it is shown or invoked. Errors travel back as return values, and
// ErrCLIErrorAlreadyHandled is returned where the message has already been written.
constexpr const char* kInvalidRendererConfig =
    "The renderer configuration is invalid. Review the settings to make sure \n\t\tthat all parameters are correctly "
    "specified and then try again. If the issue continues, contact support.";
constexpr const char* kCouldNotRender =
    "Could not render the run. Check the data and settings, make sure that your system has\n\t\tsufficient "
    "resources, and then try again. If the issue continues, contact support.";
// Compared with the warning's domain after a failed or pending render: a warning in this domain is
// reported in place of the render error, others are printed beside it.
constexpr const char* kIncompatibleDomain = "engine.render.compatibility.incompatible";

::quarv::ContentSelection Selection(const std::vector<std::string>& runs) {
  ::quarv::ContentSelection c;
  for (const auto& r : runs) c.add_runs()->set_value(r);
  return c;
}

Result<std::map<std::string, google::protobuf::Value>> RenderParams(const std::vector<std::string>& params) {
  return recipecmd::ParamListToMap(params);
}

// The leading newline puts the list on lines of its own inside a message: {"a", "b"} becomes
// "\na,\nb", and an empty list a single newline.
std::string JoinLines(const std::vector<std::string>& lines) {
  std::string out = "\n";
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += ",\n";
    out += lines[i];
  }
  return out;
}

// A visualization that names no placement counts as being on the page; one placed elsewhere is
// dropped, even if its ID was asked for.
bool OnVisualizationPage(const ::quarv::VisualizationConfig& v) {
  return v.placement().empty() || v.placement() == "visualizations";
}

// The compatibility warning of a preparation as an error; null for none.
Error WarningOf(const ::quarv::PrepareRenderResponse* prepared) {
  if (!prepared || !prepared->has_compatibilitywarning()) return nullptr;
  return message::ReconstructFromChain(prepared->compatibilitywarning());
}

}  // namespace

// Reads `name=json` or `name:id=json`. For example, `Table:t1={"a":1}` gives renderer "Table", id
// "t1" and the JSON object as config.
Result<::quarv::RendererConfig> parseRendererCLIConfig(const std::string& value) {
  // The first '=' splits the value, so further ones inside the JSON stay part of it.
  const size_t eq = value.find('=');
  if (eq == std::string::npos) return errors::New("invalid renderer config: expected name[optional-id]=json");
  const std::string head = value.substr(0, eq);
  const std::string json = value.substr(eq + 1);
  ::quarv::RendererConfig config;
  // The colon is looked for in the head only. A search over the whole value would take the one in
  // `Table={"a":1}` for an id separator.
  const size_t colon = head.find(':');
  if (colon == std::string::npos) {
    config.set_renderer(head);
  } else {
    config.set_renderer(head.substr(0, colon));
    // The id is set only when a colon is given, so has_id() tells a missing id from an empty one,
    // as in `Table:={}`.
    config.mutable_id()->set_value(head.substr(colon + 1));
  }
  auto parsed = util::UnmarshalJSONToStruct(json);
  if (!parsed.ok()) return errors::New("failed to unmarshal config JSON: " + parsed.error()->Text());
  *config.mutable_config() = std::move(*parsed);
  return config;
}

// The first bad value ends the parsing and no partial list is returned; an empty input gives an
// empty list, not an error.
Result<std::vector<::quarv::RendererConfig>> parseRendererConfigs(const std::vector<std::string>& values) {
  std::vector<::quarv::RendererConfig> out;
  for (const auto& v : values) {
    auto c = parseRendererCLIConfig(v);
    if (!c.ok()) return c.error();
    out.push_back(std::move(*c));
  }
  return out;
}

// Keeps the visualizations on the page, limited to `ids` if there are some, and the renderers that
// belong to them. An ID with no kept visualization is an error, so a mistyped one doesn't silently
// shrink the result.
Result<::quarv::PrepareRenderResponse> filterPreparedRender(const std::vector<std::string>& ids,
                                                            const ::quarv::PrepareRenderResponse& prepared) {
  bool all_on_page = true;
  for (const auto& v : prepared.visualizations()) all_on_page = all_on_page && OnVisualizationPage(v);
  // Nothing to filter, so the preparation is returned as it came. This also covers a preparation
  // without visualizations, since the flag starts out true.
  if (ids.empty() && all_on_page) return prepared;

  const std::set<std::string> wanted(ids.begin(), ids.end());
  ::quarv::PrepareRenderResponse out;
  std::set<std::string> kept_ids;
  std::set<std::string> renderer_ids;
  for (const auto& v : prepared.visualizations()) {
    if (!OnVisualizationPage(v)) continue;
    // A visualization without an id is handled as "", so it passes when no ids are given and is
    // skipped when ordinary ones are.
    const std::string id = v.has_id() ? v.id().value() : "";
    // An empty set means that no ID was asked for, not that nothing matches.
    if (!wanted.empty() && !wanted.count(id)) continue;
    *out.add_visualizations() = v;
    kept_ids.insert(id);
    // Gathered here because the renderers are chosen afterwards by the ids that the kept
    // visualizations refer to.
    if (v.has_renderer_id()) renderer_ids.insert(v.renderer_id().value());
  }
  // Goes through the ids in the order given, so the first missing one is reported. One that exists
  // but is placed off the page is reported as not found too.
  for (const auto& id : ids) {
    if (!kept_ids.count(id)) {
      return Error(
          message::WithMetadata(message::New("cli.cmd.run.render.VISUALIZATION_NOT_FOUND"), {{"id", id}}));
    }
  }
  for (const auto& r : prepared.renderers()) {
    // With ids given, a renderer stays only if a kept visualization points to it: if v1 refers to
    // r1, asking for v1 keeps r1 and drops r2 as well as renderers without an id. Without ids each
    // renderer stays, even if its visualization was dropped for its placement.
    if (!ids.empty() && !(r.has_id() && renderer_ids.count(r.id().value()))) continue;
    *out.add_renderers() = r;
  }
  // `out` starts empty, so the warning and the parameters have to be carried over by hand; without
  // this the callers would see no compatibility warning after filtering.
  if (prepared.has_compatibilitywarning()) *out.mutable_compatibilitywarning() = prepared.compatibilitywarning();
  *out.mutable_render_parameters() = prepared.render_parameters();
  return out;
}

namespace {

// The shape depends on the command: without a preparation the invocation is the top-level value,
// with one both sit under "preparation" and "invocation".
util::OrderedJSON RenderResultJSON(const ::quarv::PrepareRenderResponse* prepared,
                                   const ::quarv::InvokeRenderResponse& invoked) {
  if (!prepared) return clijson::ProtoRecordJSON(invoked);
  util::OrderedJSON j = util::OrderedJSON::object();
  j["preparation"] = clijson::PrepareRenderResponseToJSON(prepared).ToJSON();
  j["invocation"] = clijson::ProtoRecordJSON(invoked);
  return j;
}

}  // namespace

// Called in text mode too; the callers check JSONOutputRequested themselves before they write
// text.
Error writeRenderCLIJSON(const ::quarv::PrepareRenderResponse* prepared, const ::quarv::InvokeRenderResponse& invoked,
                         const Error& outcome, std::ostream& out) {
  return clijson::MarshalJSONCLIResponseValue(RenderResultJSON(prepared, invoked), out, outcome, "");
}

// Reports the incompatibility as the cause of a render that failed or is pending, in place of the
// renderer error. `warning` must not be null; the caller has checked it.
Error handleIncompatibilityMsg(const ::quarv::PrepareRenderResponse* prepared,
                               const ::quarv::InvokeRenderResponse& invoked, const message::Message& warning,
                               std::ostream& out) {
  if (Error err = clijson::MarshalJSONCLIResponseValue(RenderResultJSON(prepared, invoked), out, Error(warning),
                                                       "Error")) {
    return err;
  }
  if (!clijson::JSONOutputRequested()) {
    out << "\n";
    // The entry is used only if the lookup succeeded; otherwise the plain error text is printed.
    // The severity is overwritten because the warning now stands for the failure.
    auto [entry, lookup_err] = message::LookupMessage(Error(warning));
    if (!lookup_err) {
      entry.Severity = "Error";
      out << entry.StringWithIndent(0) << "\n";
    } else {
      out << Error(warning)->Text() << "\n";
    }
    out.flush();
  }
  // The message is already written, so the marker goes back instead of the warning, which would
  // otherwise be reported twice.
  return clijson::ErrCLIErrorAlreadyHandled();
}

// First settles the outcome from the renderer states, then weighs it against the compatibility
// warning, then writes. `prepared` may be null. Returns null if no renderer failed or is pending.
Error WriteRenderCLIResponse(const service::run::RenderInvocationParams& params,
                             const ::quarv::PrepareRenderResponse* prepared,
                             const ::quarv::InvokeRenderResponse& invoked, std::ostream& out) {
  Error outcome = nullptr;
  // Failures come before pending renderers: with one failed and one pending, the outcome is
  // RENDERER_FAILED and the pending one isn't listed.
  if (service::run::AnyRenderError(&invoked)) {
    outcome = message::WithMetadata(
        message::New("cli.cmd.run.render.RENDERER_FAILED"),
        {{"failures", JoinLines(service::run::ListFailedRenderersForDisplay(params, &invoked))}});
  } else if (service::run::AnyRendererPending(&invoked)) {
    outcome = message::WithMetadata(
        message::New("cli.cmd.run.render.RENDERER_PENDING"),
        {{"renderers", JoinLines(service::run::ListPendingRenderersForDisplay(params, &invoked))}});
  }

  message::Message warning = nullptr;
  // WarningOf gives null for a null preparation, so invoke-render skips this block.
  if (Error w = WarningOf(prepared)) {
    warning = message::IsMessage(w);
    if (!warning) {
      // Returns before the result is written, even when the render itself succeeded, since the
      // domain can't be read from an error that isn't a Message.
      return Error(message::Wrap("common.UNKNOWN_ERROR",
                                 errors::New("compatibility warning couldn't be converted to a Message")));
    }
    // Both conditions are needed: an incompatibility warning on a render that worked goes the
    // normal way and doesn't turn success into an error.
    if (warning->Domain() == kIncompatibleDomain && outcome) {
      return handleIncompatibilityMsg(prepared, invoked, warning, out);
    }
  }

  if (Error err = writeRenderCLIJSON(prepared, invoked, outcome, out)) return err;
  // A successful render ends here, so the text below, including a compatibility warning, is
  // printed only after a failure or a pending renderer.
  if (!outcome) return nullptr;
  // The outcome is already in the JSON. Joining it with the marker keeps the cause for the caller
  // and also says that it has been reported.
  if (clijson::JSONOutputRequested()) return errors::Join({outcome, clijson::ErrCLIErrorAlreadyHandled()});
  out << "\n";
  if (warning) {
    // Here the warning may or may not explain the failure, so a lead-in message comes first and
    // the warning follows indented by two. The outcome itself isn't written in this function; it
    // is returned for the caller to show.
    clijson::HandleCLIError(out, Error(message::New("cli.cmd.run.render.INDETERMINABLE_MESSAGE")));
    auto [entry, lookup_err] = message::LookupMessage(Error(warning));
    if (!lookup_err) {
      out << entry.StringWithIndent(2) << "\n";
    } else {
      out << "  " << Error(warning)->Text() << "\n";
    }
    out << "\n";
  }
  out.flush();
  return outcome;
}

// Connects before it looks at the parameters, so a failed connection is reported ahead of a
// malformed parameter.
Error prepareRender(client::ClientConnector& connector, service::run::RenderPreparer& preparer,
                    const PrepareRenderCliParams& p, std::ostream& out) {
  auto c = Connect(connector);
  if (!c.ok()) return c.error();
  auto params = RenderParams(p.RenderParams);
  if (!params.ok()) return params.error();
  // The visualization ids aren't part of this request. The service prepares everything and the
  // selection is applied to its answer below.
  auto prepared = preparer.PrepareRender(*c, Selection(p.Runs), {p.RecipeName, *params});
  if (!prepared.ok()) return prepared.error();
  auto filtered = filterPreparedRender(p.Visualizations, *prepared);
  if (!filtered.ok()) return filtered.error();
  if (Error err = clijson::MarshalJSONCLIResponseValue(clijson::PrepareRenderResponseToJSON(&*filtered).ToJSON(), out,
                                                       nullptr, "")) {
    return err;
  }
  // The warning is extra text after the result; the function still returns null, so a warning
  // doesn't fail the preparation.
  if (!clijson::JSONOutputRequested()) {
    if (Error w = WarningOf(&*filtered); w && !w->Text().empty()) {
      out << "\n";
      clijson::HandleCLIError(out, w);
    }
  }
  return nullptr;
}

// Takes the renderer configs as given and makes no preparation, which is why null is passed on at
// the end and no compatibility warning can show up.
Error invokeRender(client::ClientConnector& connector, service::run::RenderInvoker& invoker,
                   const std::vector<std::string>& runs, const std::vector<std::string>& renderers, std::ostream& out) {
  auto c = ConnectDecorated(connector);
  if (!c.ok()) return c.error();
  auto configs = parseRendererConfigs(renderers);
  // A bad config is wrapped in the general hint, and it is found before anything is sent for
  // rendering.
  if (!configs.ok()) return clierror::DecorateError(kInvalidRendererConfig, configs.error());
  service::run::RenderInvocationParams params;
  params.RendererConfig = std::move(*configs);
  // Result is filled inside the block but needed after it, hence the optional. The block ends the
  // Activity before the response is written to `out`.
  std::optional<Result<::quarv::InvokeRenderResponse>> invoked;
  {
    Activity activity("Rendering");
    invoked.emplace(invoker.InvokeRender(*c, Selection(runs), params));
    // Has to happen inside the block, while the Activity still exists.
    if (!invoked->ok()) activity.Fail();
  }
  if (!invoked->ok()) return clierror::DecorateError(kCouldNotRender, invoked->error());
  return WriteRenderCLIResponse(params, nullptr, **invoked, out);
}

// Chains preparation and invocation on one connection and one selection, so both requests speak of
// the same runs in the same order.
Error render(client::ClientConnector& connector, service::run::RenderPreparer& preparer,
             service::run::RenderInvoker& invoker, const PrepareRenderCliParams& p, std::ostream& out) {
  auto c = Connect(connector);
  if (!c.ok()) return c.error();
  auto params = RenderParams(p.RenderParams);
  if (!params.ok()) return params.error();
  const auto selection = Selection(p.Runs);
  auto prepared = preparer.PrepareRender(*c, selection, {p.RecipeName, *params});
  if (!prepared.ok()) return prepared.error();
  // No ids are passed, so nothing can be reported as not found; visualizations placed off the page
  // are still removed.
  auto filtered = filterPreparedRender({}, *prepared);
  if (!filtered.ok()) return filtered.error();
  service::run::RenderInvocationParams invocation;
  // The lists are copied, because `filtered` is needed again below for the JSON and the warning.
  invocation.RendererConfig.assign(filtered->renderers().begin(), filtered->renderers().end());
  invocation.VisualizationConfig.assign(filtered->visualizations().begin(), filtered->visualizations().end());
  std::optional<Result<::quarv::InvokeRenderResponse>> invoked;
  {
    Activity activity("Rendering");
    invoked.emplace(invoker.InvokeRender(*c, selection, invocation));
    if (!invoked->ok()) activity.Fail();
  }
  if (!invoked->ok()) return clierror::DecorateError(kCouldNotRender, invoked->error());
  return WriteRenderCLIResponse(invocation, &*filtered, **invoked, out);
}

namespace {

constexpr const char* kParamHelp = "Render parameter value in key=value form. Repeatable. Duplicate keys are not permitted.";
constexpr const char* kRecipeHelp =
    "Recipe to use for rendering. If unset, use the installed recipe with the name from the latest run.";

// Shared by the two commands whose flags ParamsOf reads.
void addRecipeSelectionFlags(cli::Command& cmd) { cmd.Flags().String("recipe", "", "", kRecipeHelp); }

// The count in the message is fixed at 0 because an empty list is the one case that is refused.
cli::ArgsFunc AtLeastOne() {
  return [](const cli::Command&, const std::vector<std::string>& args) -> Error {
    if (args.empty()) return errors::New("requires at least 1 arg(s), only received 0");
    return nullptr;
  };
}

// A command that uses this must have registered "recipe" and "param": their lookups are
// dereferenced unchecked.
PrepareRenderCliParams ParamsOf(cli::Command& cmd, const std::vector<std::string>& args) {
  PrepareRenderCliParams p;
  p.Runs = args;
  // Only prepare-render has this flag, so the lookup may give null; for render the list then stays
  // empty.
  if (auto* f = cmd.Flags().Lookup("visualization")) p.Visualizations = f->GetStringArray();
  p.RecipeName = cmd.Flags().Lookup("recipe")->GetString();
  p.RenderParams = cmd.Flags().Lookup("param")->GetStringArray();
  return p;
}

}  // namespace

std::unique_ptr<cli::Command> NewPrepareRenderCmd(std::shared_ptr<client::ClientConnector> connector,
                                                  std::shared_ptr<service::run::RenderPreparer> preparer) {
  auto cmd = std::make_unique<cli::Command>(
      "prepare-render run_id [run_id...] [--visualization ID] [--recipe NAME]");
  cmd->short_desc = "Primitive to prepare renderers and visualizations for a previous run without invoking them.";
  cmd->long_desc =
      "This command fetches renderer and visualization information determined by a run and outputs the preparation "
      "results. It does not invoke rendering.";
  cmd->annotations[grouping::kGroupAnnotation] = kRunSub;
  cmd->args = AtLeastOne();
  cmd->valid_args_function = completion::CompleteRunIDs;
  cmd->Flags().StringArray("visualization", "",
                           "Visualization IDs to include; if omitted, all visualizations will be included.");
  cmd->Flags().StringArray("param", "", kParamHelp);
  addRecipeSelectionFlags(*cmd);
  // The shared pointers are captured by value, so the connector and the service live as long as
  // the command that uses them.
  cmd->run = [connector, preparer](cli::Command& c, const std::vector<std::string>& args) {
    return prepareRender(*connector, *preparer, ParamsOf(c, args), c.OutOrStdout());
  };
  return cmd;
}

std::unique_ptr<cli::Command> NewInvokeRenderCmd(std::shared_ptr<client::ClientConnector> connector,
                                                 std::shared_ptr<service::run::RenderInvoker> invoker) {
  auto cmd = std::make_unique<cli::Command>("invoke-render run_id [run_id...]");
  cmd->short_desc = "Primitive to start a render session for a previous run with custom configuration.";
  cmd->long_desc =
      "This command invokes specific renderers on the selected run(s) and provides full control over the rendering "
      "pipeline to a CLI user. This is intended as a programming-level command. Use run render instead, for a more "
      "user friendly experience.";
  cmd->annotations[grouping::kGroupAnnotation] = kRunSub;
  cmd->args = AtLeastOne();
  cmd->valid_args_function = completion::CompleteRunIDs;
  cmd->Flags().StringArray("renderer", "",
                           "Renderer configs; provide one per renderer; format is --renderer=Name=ConfigJSON");
  cmd->run = [connector, invoker](cli::Command& c, const std::vector<std::string>& args) {
    // Reads its one flag directly, since ParamsOf needs the recipe and parameter flags that this
    // command doesn't have.
    return invokeRender(*connector, *invoker, args, c.Flags().Lookup("renderer")->GetStringArray(), c.OutOrStdout());
  };
  return cmd;
}

std::unique_ptr<cli::Command> NewRenderCmd(std::shared_ptr<client::ClientConnector> connector,
                                           std::shared_ptr<service::run::RenderPreparer> preparer,
                                           std::shared_ptr<service::run::RenderInvoker> invoker) {
  auto cmd = std::make_unique<cli::Command>("render [run_id...]");
  cmd->short_desc = "Start a render session for a previous run.";
  cmd->long_desc =
      "Determine renderers and visualizations invoked by the recipe, as if via prepare-render, and then invoke "
      "renderers, as if by invoke-render.";
  cmd->annotations[grouping::kGroupAnnotation] = kRunSub;
  cmd->args = AtLeastOne();
  cmd->valid_args_function = completion::CompleteRunIDs;
  cmd->Flags().StringArray("param", "", kParamHelp);
  addRecipeSelectionFlags(*cmd);
  cmd->run = [connector, preparer, invoker](cli::Command& c, const std::vector<std::string>& args) {
    return render(*connector, *preparer, *invoker, ParamsOf(c, args), c.OutOrStdout());
  };
  return cmd;
}

// One service object acts as preparer and invoker for the three commands, which is why it is
// passed twice to the first. The commands share its ownership, so it outlives this function.
std::vector<std::unique_ptr<cli::Command>> NewRenderCommands(std::shared_ptr<client::ClientConnector> connector) {
  auto service = std::make_shared<service::run::RenderService>();
  std::vector<std::unique_ptr<cli::Command>> cmds;
  cmds.push_back(NewRenderCmd(connector, service, service));
  cmds.push_back(NewInvokeRenderCmd(connector, service));
  cmds.push_back(NewPrepareRenderCmd(connector, service));
  return cmds;
}

}  // namespace lumetra::runcmd
