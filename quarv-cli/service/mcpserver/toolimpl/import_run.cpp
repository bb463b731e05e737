// The `import_run` tool: brings a run archive on the engine host back in as
// a stored run.

#include "quarv-cli/service/mcpserver/toolimpl/target_run_tools.h"
#include "quarv-engine/util/filepath.h"

namespace lumetra::mcpserver::toolimpl {

Error ImportRunTool::Register(mcpproto::Server& server, const ToolDependencies& deps) const {
  mcpproto::ToolDefinition def;
  def.name = "import_run";
  def.description =
      "Imports a local Lumetra run .zip archive and returns its run_id. If its ID already exists, the engine assigns "
      "a new ID without replacing the existing run.";
  def.annotations = Json{{"destructiveHint", false}};
  Json props = Json::object();
  props["path"] = stringSchema("Absolute path to a compatible Lumetra run .zip archive on the engine host.");
  def.input_schema = objectSchema({"path"}, std::move(props));
  Json out = Json::object();
  out["run_id"] = stringSchema("Imported run ID, returned on success.");
  out["error"] = toolErrorSchemaWithID(kToolErrorSchemaID);
  def.output_schema = objectSchema({}, std::move(out));
  def.output_schema["oneOf"] =
      Json::array({Json{{"required", Json::array({"run_id"})}}, Json{{"required", Json::array({"error"})}}});
  auto engine = deps.Engine;
  return server.AddTool(std::move(def), [engine](const Context& ctx, const mcpproto::CallToolRequest& req) {
    const auto failed = [](const Error& err) { return ToolErrorResponse(Json{{"error", ErrorTree(err)}}); };
    if (!engine) return failed(errors::New("engine client is not available"));
    const std::string path = req.arguments.value("path", std::string());
    if (trimSpace(path).empty()) return failed(errors::New("path is required"));
    if (!util::IsAbsPath(path)) return failed(errors::New("path must be an absolute path"));

    quarv::RunImportRequest request;
    request.set_external_run_path(util::CleanPath(path));
    auto resp = engine->ImportRun(ctx, request);
    if (!resp.ok()) return failed(resp.error());
    if (resp->has_return_code() && resp->return_code() == quarv::ERROR) {
      return failed(errors::New("engine failed to import run"));
    }
    Json out = Json::object();
    if (!resp->new_id().value().empty()) out["run_id"] = resp->new_id().value();
    return ToolOutputResponse(std::move(out));
  });
}

}  // namespace lumetra::mcpserver::toolimpl
