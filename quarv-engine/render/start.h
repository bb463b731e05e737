#pragma once
// Starting a render session: the runs' content is loaded, the renderers of
// the request are checked, made, configured and initialised one after the
// other in request order, each with its own status, the widgets' tables are
// resolved, and the session is registered for queries when at least one
// renderer succeeded.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quarv-engine/context/context.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/render/content.h"
#include "quarv-engine/render/database.h"
#include "quarv-engine/render/datasource.h"
#include "quarv-engine/render/renderer.h"
#include "quarv-engine/render/rendererspec.h"
#include "quarv-engine/render/session.h"
#include "quarv-engine/render/storage.h"
#include "quarv-engine/run/runid.h"

namespace lumetra::render {

struct RenderSessionParams {
  std::vector<run::RunID> RunIDs;
  std::vector<RendererConfig> Renderers;
  std::vector<WidgetConfig> Widgets;
  std::shared_ptr<render::DatabaseFactory> DatabaseFactory;
  std::shared_ptr<ToolRegistryProvider> ToolRegistry;
  std::shared_ptr<targetsession::TargetSessionProvider> TargetSessions;
};

struct RenderSessionStart {
  // The registered session; null when the start failed or no renderer
  // succeeded.
  std::shared_ptr<render::Session> Session;
  // One entry per renderer configuration: null for success, an error that
  // is or wraps cdf::ComponentPendingTransfer() for pending, else the
  // renderer's failure. Empty when the whole call failed.
  std::vector<Error> Statuses;
  Error Err;
};

// `loader` must also be a RunRenderFSProvider (RunCollectionProvider is).
RenderSessionStart StartRenderSession(const Context& ctx, SessionFactory* factory, SessionStorage* storage,
                                      RendererFactory* renderers, const std::shared_ptr<const RunLoader>& loader,
                                      const RenderSessionParams& params);

Error validateRendererID(const std::optional<std::string>& id);
// Identifiers are absent, or unique and valid.
Error validateRendererConfigList(const std::vector<RendererConfig>& configs);

struct ParsedDependencies {
  std::vector<Dependencies> Deps;
  // One per configuration: its parse error, or null.
  std::vector<Error> ParseErrors;
};
ParsedDependencies parseDependencies(const std::vector<RendererConfig>& configs);
Result<ParsedDependencies> createDependencies(const std::vector<RendererConfig>& configs);

// A renderer, possibly present along with a Configure error.
std::pair<std::shared_ptr<Renderer>, Error> createRenderer(const Context& ctx, RendererFactory& factory,
                                                           const std::string& name,
                                                           const std::optional<std::string>& id,
                                                           const std::string& config, int index);
std::pair<RendererList, std::vector<Error>> createRenderers(const Context& ctx, RendererFactory& factory,
                                                           const std::vector<RendererConfig>& configs,
                                                           const std::vector<Error>& statuses);

// The outcome of this phase per renderer; the error is "no renderer
// specified" for an empty list.
Result<std::vector<Error>> initializeRenderers(const Context& ctx, Session& session, const RendererList& renderers,
                                               const RendererSpec& spec, const std::vector<Error>& statuses);

// For a renderer index: whether that renderer has been visited already, and
// its status.
using RendererStatusFunc = std::function<std::pair<bool, Error>(int)>;
Error resolveRendererDependencyStatus(const RendererSpec& spec, int index, const RendererStatusFunc& status);

// Drops the session's temporary tables and their manifest entries.
Error RemoveTempTables(Session& session);

// Every visible table of the renderer matches one of its output ports, and
// every output port has a table.
Error ValidateRendererOutput(Session& session, const Renderer& renderer, int index,
                             const std::optional<std::string>& id, const std::string& name);

}  // namespace lumetra::render
