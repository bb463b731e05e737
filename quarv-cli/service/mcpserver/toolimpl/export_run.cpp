// The `export_run` tool: writes one stored run as "<run id>.zip" into an
// absolute directory on the engine host.

#include "quarv-cli/service/mcpserver/toolimpl/target_run_tools.h"
#include "quarv-engine/grpcserver/conversion/runconversion.h"
#include "quarv-engine/util/filepath.h"

namespace lumetra::mcpserver::toolimpl {

Error ExportRunTool::Register(mcpproto::Server& server, const ToolDependencies& deps) const {
  mcpproto::ToolDefinition def;
  def.name = "export_run";
  def.description = "Exports an existing Lumetra run to a host directory and returns the archive path.";
  Json props = Json::object();
  props["run_id"] = stringSchema("ID of the existing Lumetra run to export.");
  props["target_directory"] =
      stringSchema("Absolute destination directory on the engine host. Missing directories are created.");
  def.input_schema = objectSchema({"run_id", "target_directory"}, std::move(props));
  Json out = Json::object();
  out["archive_path"] =
      stringSchema("Absolute path of the exported <run_id>.zip archive on the engine host, returned on success.");
  out["error"] = toolErrorSchemaWithID(kToolErrorSchemaID);
  def.output_schema = objectSchema({}, std::move(out));
  def.output_schema["oneOf"] =
      Json::array({Json{{"required", Json::array({"archive_path"})}}, Json{{"required", Json::array({"error"})}}});
  auto engine = deps.Engine;
  return server.AddTool(std::move(def), [engine](const Context& ctx, const mcpproto::CallToolRequest& req) {
    const auto failed = [](const Error& err) { return ToolErrorResponse(Json{{"error", ErrorTree(err)}}); };
    if (!engine) return failed(errors::New("engine client is not available"));
    const std::string run_id = trimSpace(req.arguments.value("run_id", std::string()));
    if (run_id.empty()) return failed(errors::New("run_id is required"));
    // The archive's name is made from the ID: only a run ID may name it.
    if (Error err = grpcserver::ValidateRunID(run_id)) return failed(err);
    const std::string dir = req.arguments.value("target_directory", std::string());
    if (trimSpace(dir).empty()) return failed(errors::New("target_directory is required"));
    if (!util::IsAbsPath(dir)) return failed(errors::New("target_directory must be an absolute path"));
    const std::string cleaned = util::CleanPath(dir);

    quarv::RunExportRequest request;
    request.mutable_run_id()->set_value(run_id);
    request.set_target_directory(cleaned);
    auto resp = engine->ExportRun(ctx, request);
    if (!resp.ok()) return failed(resp.error());
    if (resp->has_return_code() && resp->return_code() == quarv::ERROR) {
      return failed(errors::New("engine failed to export run"));
    }
    return ToolOutputResponse(Json{{"archive_path", util::JoinPath({cleaned, run_id + ".zip"})}});
  });
}

}  // namespace lumetra::mcpserver::toolimpl
