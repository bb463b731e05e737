#include "quarv-cli/service/run/run.h"

namespace lumetra::service::run {

Result<::quarv::DeleteRunsResponse> DeleteService::DeleteRuns(const quarvproto::QuarvClient& client,
                                                              const ::quarv::DeleteRunsRequest& req) {
  return client.DeleteRuns(Context::Background(), req);
}

Result<::quarv::RunExportResponse> ExportService::ExportRun(const quarvproto::QuarvClient& client,
                                                            const ::quarv::RunExportRequest& req) {
  return client.ExportRun(Context::Background(), req);
}

Result<::quarv::RunImportResponse> ImportService::ImportRun(const quarvproto::QuarvClient& client,
                                                            const ::quarv::RunImportRequest& req) {
  return client.ImportRun(Context::Background(), req);
}

std::pair<clijson::CLIRunDescription, Error> InfoService::ListRun(const quarvproto::QuarvClient& client,
                                                                  const ::quarv::GetRunDescriptionRequest& req) {
  auto desc = client.GetRunDescription(Context::Background(), req);
  if (!desc.ok()) return {clijson::CLIRunDescription{}, desc.error()};
  auto cli = clijson::CLIRunDescriptionFromProto(req.id().value(), *desc);
  if (!cli.ok()) {
    // What the daemon read from the run's record does not describe a run.
    return {clijson::CLIRunDescription{},
            errors::Wrap("failed to read run with ID " + req.id().value() + ": its metadata.json is damaged",
                         cli.error())};
  }
  return {std::move(*cli), nullptr};
}

Result<std::vector<clijson::CLIRunDescription>> ListService::ListRuns(const quarvproto::QuarvClient& client) {
  // A listing of a large store is parsed and dropped on an arena.
  ::google::protobuf::Arena arena;
  auto listing = client.ListRunsOnArena(Context::Background(), &arena);
  if (!listing.ok()) return listing.error();
  return clijson::CLIRunListingFromProto(**listing);
}

Result<::quarv::RunRenameResponse> RenameService::RenameRun(const quarvproto::QuarvClient& client,
                                                            const ::quarv::RunId& id, const std::string& new_name) {
  ::quarv::RunRenameRequest req;
  *req.mutable_run_id() = id;
  req.set_new_name(new_name);
  return client.RenameRun(Context::Background(), req);
}

::quarv::PrepareRenderRequest PrepareRenderRequest(const ::quarv::ContentSelection& content,
                                                   const RenderPreparationParams& params) {
  ::quarv::PrepareRenderRequest req;
  *req.mutable_content() = content;
  if (!params.OverrideRecipeName.empty()) {
    req.mutable_recipe_selection_policy()->set_policy(::quarv::OVERRIDE_BY_NAME);
    req.mutable_recipe_selection_policy()->set_override_name(params.OverrideRecipeName);
  }
  for (const auto& [k, v] : params.RenderParameterValues) (*req.mutable_render_parameters())[k] = v;
  return req;
}

Result<::quarv::PrepareRenderResponse> RenderService::PrepareRender(const quarvproto::QuarvClient& client,
                                                                    const ::quarv::ContentSelection& content,
                                                                    const RenderPreparationParams& params) {
  return client.PrepareRender(Context::Background(), PrepareRenderRequest(content, params));
}

Result<::quarv::InvokeRenderResponse> RenderService::InvokeRender(const quarvproto::QuarvClient& client,
                                                                  const ::quarv::ContentSelection& content,
                                                                  const RenderInvocationParams& params) {
  ::quarv::InvokeRenderRequest req;
  *req.mutable_content() = content;
  for (const auto& c : params.RendererConfig) *req.add_renderer_config() = c;
  for (const auto& v : params.VisualizationConfig) *req.add_visualization_config() = v;
  return client.InvokeRender(Context::Background(), req);
}

Result<::quarv::UpdateRunsResponse> UpdateService::UpdateRuns(const quarvproto::QuarvClient& client,
                                                              const ::quarv::UpdateRunsRequest& req) {
  return client.UpdateRuns(Context::Background(), req);
}

bool AnyRenderError(const ::quarv::InvokeRenderResponse* response) {
  if (!response) return false;
  for (const auto& s : response->invocation_statuses()) {
    if (s.has_error()) return true;
  }
  return false;
}

bool AnyRendererPending(const ::quarv::InvokeRenderResponse* response) {
  if (!response) return false;
  for (const auto& s : response->invocation_statuses()) {
    if (s.has_pending()) return true;
  }
  return false;
}

std::string rendererNameForDisplay(const ::quarv::RendererConfig* config, size_t position) {
  // A status without its configuration is still shown by its position.
  std::string name = config ? config->renderer() : std::string("renderer");
  std::string out = name + "[" + std::to_string(position);
  if (config && config->has_id()) out += "=" + config->id().value();
  return out + "]";
}

std::vector<std::string> listRenderersForDisplay(const RenderInvocationParams& params,
                                                 const ::quarv::InvokeRenderResponse* response,
                                                 const StatusSelector& select) {
  std::vector<std::string> lines;
  if (!response) return lines;
  for (int i = 0; i < response->invocation_statuses_size(); ++i) {
    std::string text;
    if (!select(response->invocation_statuses(i), text)) continue;
    const auto* config = static_cast<size_t>(i) < params.RendererConfig.size() ? &params.RendererConfig[i] : nullptr;
    std::string line = rendererNameForDisplay(config, static_cast<size_t>(i));
    if (!text.empty()) line += " " + text;
    lines.push_back(std::move(line));
  }
  return lines;
}

std::vector<std::string> ListFailedRenderersForDisplay(const RenderInvocationParams& params,
                                                       const ::quarv::InvokeRenderResponse* response) {
  return listRenderersForDisplay(params, response, [](const ::quarv::RendererInvocationStatus& s, std::string& text) {
    if (!s.has_error()) return false;
    text = s.error().message();
    return true;
  });
}

std::vector<std::string> ListPendingRenderersForDisplay(const RenderInvocationParams& params,
                                                        const ::quarv::InvokeRenderResponse* response) {
  return listRenderersForDisplay(params, response,
                                 [](const ::quarv::RendererInvocationStatus& s, std::string&) { return s.has_pending(); });
}

}  // namespace lumetra::service::run
