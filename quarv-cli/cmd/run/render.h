#pragma once
// The render commands of the `run` group and the pieces they are made of.

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "api/quarvproto/quarv.pb.h"
#include "quarv-cli/commandtree/command.h"
#include "quarv-cli/service/client/autostart.h"
#include "quarv-cli/service/run/run.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/message/message.h"

namespace lumetra::runcmd {

// The inputs of `run prepare-render` and `run render`.
struct PrepareRenderCliParams {
  std::vector<std::string> Runs;
  std::vector<std::string> Visualizations;  // --visualization (prepare-render only)
  std::string RecipeName;                   // --recipe
  std::vector<std::string> RenderParams;    // --param key=value
};

// "name[:id]=json": the renderer, its id when one is given (possibly empty)
// and its configuration object (null: an empty one).
Result<::quarv::RendererConfig> parseRendererCLIConfig(const std::string& value);
Result<std::vector<::quarv::RendererConfig>> parseRendererConfigs(const std::vector<std::string>& values);

// Keeps the visualizations placed on the visualization page (and among `ids`
// when given) and, with ids, only the renderers those visualizations use;
// cli.cmd.run.render.VISUALIZATION_NOT_FOUND for an id that is not kept.
Result<::quarv::PrepareRenderResponse> filterPreparedRender(const std::vector<std::string>& ids,
                                                            const ::quarv::PrepareRenderResponse& prepared);

// Prints the render's envelope and decides the command's outcome: a failed
// or pending renderer fails it; an incompatible run with such a renderer
// fails with its compatibility warning.
Error WriteRenderCLIResponse(const service::run::RenderInvocationParams& params,
                             const ::quarv::PrepareRenderResponse* prepared,
                             const ::quarv::InvokeRenderResponse& invoked, std::ostream& out);
Error writeRenderCLIJSON(const ::quarv::PrepareRenderResponse* prepared, const ::quarv::InvokeRenderResponse& invoked,
                         const Error& outcome, std::ostream& out);
Error handleIncompatibilityMsg(const ::quarv::PrepareRenderResponse* prepared,
                               const ::quarv::InvokeRenderResponse& invoked, const message::Message& warning,
                               std::ostream& out);

Error prepareRender(client::ClientConnector& connector, service::run::RenderPreparer& preparer,
                    const PrepareRenderCliParams& params, std::ostream& out);
Error invokeRender(client::ClientConnector& connector, service::run::RenderInvoker& invoker,
                   const std::vector<std::string>& runs, const std::vector<std::string>& renderers, std::ostream& out);
Error render(client::ClientConnector& connector, service::run::RenderPreparer& preparer,
             service::run::RenderInvoker& invoker, const PrepareRenderCliParams& params, std::ostream& out);

std::unique_ptr<cli::Command> NewPrepareRenderCmd(std::shared_ptr<client::ClientConnector> connector,
                                                  std::shared_ptr<service::run::RenderPreparer> preparer);
std::unique_ptr<cli::Command> NewInvokeRenderCmd(std::shared_ptr<client::ClientConnector> connector,
                                                 std::shared_ptr<service::run::RenderInvoker> invoker);
std::unique_ptr<cli::Command> NewRenderCmd(std::shared_ptr<client::ClientConnector> connector,
                                           std::shared_ptr<service::run::RenderPreparer> preparer,
                                           std::shared_ptr<service::run::RenderInvoker> invoker);

}  // namespace lumetra::runcmd
