#pragma once
// Render preparation and invocation between the protocol and the engine:
// what a recipe's render stages declare becomes a PrepareRenderResponse, the
// renderer and visualisation configurations of an InvokeRenderRequest become
// the render system's configurations, and a started session with its
// per-renderer outcomes becomes an InvokeRenderResponse.

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/struct.pb.h>

#include "api/quarvproto/quarv.pb.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/parameters/render.h"
#include "quarv-engine/recipe/execution.h"
#include "quarv-engine/recipe/execution/platforms.h"
#include "quarv-engine/render/renderer.h"
#include "quarv-engine/render/session.h"
#include "quarv-engine/scriptutils/value.h"

namespace lumetra::grpcserver {

// The selection policy and override name of the request's options: absent
// options and USE_INSTALLED_VERSION use the installed recipe;
// OVERRIDE_BY_NAME needs a non-empty name ("override_name must be set when
// using OVERRIDE_BY_NAME policy"); other values fail with "unknown recipe
// selection policy: <value>".
Result<std::pair<recipe::SelectionPolicy, std::string>> RecipeSelectionOptionsFromProto(
    const ::quarv::RecipeSelectionPolicyOptions* options);

// A map of engine values as a Struct: maps nest, lists become list values,
// numbers become doubles, absent values become null; functions and host
// objects are refused.
Result<google::protobuf::Struct> ValueMapToStruct(const scriptutils::ValueMap& in);

// One entry per declared render parameter: its bound value (null when none
// was given) and a null default.
Result<google::protobuf::Map<std::string, ::quarv::RenderParameterDetails>> buildRenderParameterDetails(
    const parameters::RenderParameters& definitions, const scriptutils::ValueMap& values);

// The answer of PrepareRender from what the render stages declared.
Result<::quarv::PrepareRenderResponse> ConvertRendererOutputToGRPC(
    const std::vector<recipe::RendererConfig>& renderers, const std::vector<recipe::WidgetConfig>& widgets,
    const message::Message& compatibility, const parameters::RenderParameters& definitions,
    const scriptutils::ValueMap& values);

// The render system's configurations of the request, in request order.
Result<std::pair<std::vector<render::RendererConfig>, std::vector<render::WidgetConfig>>> unmarshalRendererConfigList(
    const ::quarv::InvokeRenderRequest& req);

// The answer of InvokeRender; `statuses` holds one entry per renderer
// configuration of the request (null for success).
Result<::quarv::InvokeRenderResponse> marshalInvokeRenderResponse(const ::quarv::InvokeRenderRequest& req,
                                                                  const std::shared_ptr<render::Session>& session,
                                                                  const std::vector<Error>& statuses);

// The session's manifest without its hidden entries; empty without a
// session.
::quarv::RenderManifest marshalRenderManifest(const std::shared_ptr<render::Session>& session);

// The tables of every visualisation, sorted by visualisation id; empty
// without a session.
::quarv::VisualizationResolvedTablesList MarshalResolvedVisualizationsToProto(
    const std::shared_ptr<render::Session>& session);

// The text of a renderer failure: the catalogue text of the first message
// in the error (the error's own text without one), followed by
// " Cause: <text of the direct cause>" when there is a cause.
std::string invocationErrorMessage(const Error& err);

// One verdict over a render: engine.grpcserver.api_quarv.RENDER_FAILED
// naming the failed renderers, else the pending ones, else the missing
// session; null when the render succeeded.
Error validateInvokeRenderSuccess(const ::quarv::InvokeRenderRequest* req, const ::quarv::InvokeRenderResponse* resp);

}  // namespace lumetra::grpcserver
