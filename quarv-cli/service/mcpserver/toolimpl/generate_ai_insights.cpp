// The generate_ai_insights tool: checks that the run's recipe has a query
// guide, fetches the run-details payload, opens a render session, and hands
// the client the payload, the composed guidance and the open session.

#include <fmt/format.h>

#include "quarv-cli/service/mcpserver/insights/insights.h"
#include "quarv-cli/service/mcpserver/toolimpl/render_tools.h"
#include "quarv-engine/grpcserver/conversion/runconversion.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/terminology/terminology.h"
#include "quarv-engine/util/ascii/ascii.h"

namespace lumetra::mcpserver::toolimpl {

namespace {

std::string SupportedList() {
  std::string out;
  for (const auto& name : insights::SupportedRecipeNames()) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

Error UnsupportedRecipe(const std::string& recipe) {
  message::Message m = message::New("engine.insights.UNSUPPORTED_RECIPE");
  message::Metadata md = m->GetMetadata();
  md["unsupportedRecipe"] = recipe;
  md["supportedRecipesList"] = SupportedList();
  return message::WithMetadata(m, md);
}

Json OutputSchema() {
  Json payload = Json::object();
  payload["name"] = stringSchema("Name identifying this payload.");
  payload["prompt_fragment"] = stringSchema("Instructions describing how to interpret this payload.");
  payload["content"] = stringSchema("Full JSON content of this payload.");
  Json props = Json::object();
  props["run_id"] = stringSchema("Run ID used to generate these AI Insights.");
  props["guidance"] = stringSchema("Instructions for interpreting the evidence and shaping the resulting insights.");
  props["payloads"] = Json{{"type", "array"},
                           {"description", "Run metadata payloads, returned in full."},
                           {"items", objectSchema({"name", "prompt_fragment", "content"}, std::move(payload))}};
  props["render_session"] = renderSessionResultSchema();
  props["error"] = toolErrorSchemaWithID(kGenerateAIInsightsErrorSchemaID);
  return objectSchema({"payloads"}, std::move(props));
}

Json FailureOutput(const Error& err) {
  Json out = Json::object();
  out["payloads"] = Json::array();
  out["error"] = ErrorTree(err);
  return out;
}

}  // namespace

Error GenerateAIInsightsTool::Register(mcpproto::Server& server, const ToolDependencies& deps) const {
  mcpproto::ToolDefinition def;
  def.name = "generate_ai_insights";
  def.description = "Prepares an existing successful " + terminology::GetProductFullName() + " run for AI Insights. " +
                    "The result contains run metadata, recipe guidance, and a render session to analyse the run. "
                    "Follow the returned guidance. " +
                    "Call recipe_info to discover the render parameters available for a recipe. Optional "
                    "render_parameters can limit the evidence by PID, TID, time range, or another recipe filter.";
  def.annotations = Json::object();
  Json props = Json::object();
  props["run_id"] = stringSchema("");
  props["run_id"]["description"] =
      "ID of an existing successful recipe run to analyze. Only runs produced by a recipe that supports AI Insights "
      "can be analyzed (currently: " +
      SupportedList() +
      "); a run's recipe is reported as recipe_name by list_runs. Use list_runs to list run IDs and metadata if the "
      "user has not supplied a run ID.";
  props["render_parameters"] = renderParametersSchema();
  def.input_schema = objectSchema({"run_id"}, std::move(props));
  def.output_schema = OutputSchema();

  auto engine = deps.Engine;
  const bool acknowledged = SourceSharingAcknowledged;
  return server.AddTool(std::move(def), [engine, acknowledged](const Context& ctx,
                                                               const mcpproto::CallToolRequest& req) {
    if (auto answer = checkSourceSharingAcknowledgement(ctx, req, acknowledged)) return std::move(*answer);
    auto fail = [](Error err) { return ToolErrorResponse(FailureOutput(err)); };
    const Json& args = req.arguments;
    const std::string run_id = std::string(util::TrimASCII(args.value("run_id", "")));
    if (run_id.empty()) return fail(errors::New("run_id is required"));
    if (Error err = grpcserver::ValidateRunID(run_id)) return fail(err);
    if (!engine) return fail(errors::New("engine client is not available"));

    ::quarv::GetRunDescriptionRequest desc_req;
    desc_req.mutable_id()->set_value(run_id);
    auto desc = engine->GetRunDescription(ctx, desc_req);
    if (!desc.ok()) return fail(desc.error());
    if (!desc->has_metadata()) return fail(errors::New("run description contains no metadata"));
    const auto& guides = insights::recipeQueryGuides();
    auto guide = guides.find(desc->metadata().recipe_name());
    if (guide == guides.end()) return fail(UnsupportedRecipe(desc->metadata().recipe_name()));
    const std::string guidance =
        insights::analysisGuide() + "\n\n" + insights::commonRunQueryGuidance() + "\n\n" + guide->second;

    std::map<std::string, google::protobuf::Value> values;
    if (auto p = args.find("render_parameters"); p != args.end()) {
      auto converted = renderParameterValues(*p);
      if (!converted.ok()) return fail(converted.error());
      values = std::move(*converted);
    }

    ::quarv::RunSummaryBundleRequest bundle_req;
    bundle_req.mutable_run_id()->set_value(run_id);
    auto bundle = engine->GetRunSummaryBundle(ctx, bundle_req);
    if (!bundle.ok()) return fail(bundle.error());
    const ::quarv::RunSummaryPayload* details = nullptr;
    for (const auto& p : bundle->payloads()) {
      if (p.name() == "run_details") {
        details = &p;
        break;
      }
    }
    if (!details) return fail(errors::New("run details are unavailable"));

    auto opened = openRenderSessionResult(ctx, *engine, run_id, values.empty() ? nullptr : &values);
    const auto* prepare = opened.prepare ? &*opened.prepare : nullptr;
    const auto* invoke = opened.invoke ? &*opened.invoke : nullptr;
    if (opened.err) {
      Json out = FailureOutput(opened.err);
      out["render_session"] = renderSessionErrorResult(prepare, invoke, opened.err);
      return ToolErrorResponse(std::move(out));
    }

    Json out = Json::object();
    out["run_id"] = run_id;
    out["guidance"] = guidance;
    Json payload = Json::object();
    payload["name"] = details->name();
    payload["prompt_fragment"] = details->prompt_fragment();
    payload["content"] = details->payload();
    out["payloads"] = Json::array({std::move(payload)});
    out["render_session"] = std::move(opened.result);
    if (Error err = fitRenderTableSchemas(out, Json::json_pointer("/render_session"))) {
      err = errors::Wrap("AI Insights run details exceed maximum response size", err);
      err = joinRenderSessionCleanupError(ctx, *engine, std::string(util::TrimASCII(invoke->session_id())), err);
      return fail(err);
    }
    return ToolOutputResponse(std::move(out));
  });
}

}  // namespace lumetra::mcpserver::toolimpl
