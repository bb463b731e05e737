#pragma once
// The run summary bundle: a run rendered into a render session that lives
// only for one call, and the payloads that describe it to an AI assistant.

#include <cstddef>
#include <functional>

#include "api/quarvproto/quarv.pb.h"
#include "quarv-engine/context/context.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/grpcserver/quarvserver.h"
#include "quarv-engine/render/session.h"
#include "quarv-engine/render/storage.h"
#include "quarv-engine/run/descriptions.h"

namespace lumetra::grpcserver {

// The bundle limit: name, prompt fragment and payload together.
inline constexpr size_t kRunSummaryBundleLimitBytes = 1048576;

using RenderedSessionCallback = std::function<Error(render::Session& session)>;
using RenderRunFunc = std::function<Error(const Context& ctx, const RenderedSessionCallback& callback)>;

// Renders the run with the renderers its recipe prepares, hands the session
// to `callback` while holding it for reading, and closes it on every way
// out. A render that failed, is pending or gave no session fails with
// engine.grpcserver.api_quarv.RENDER_FAILED.
Error withRenderedRunContent(const Context& ctx, const ::quarv::RunId& run_id, const PrepareRenderFunc& prepare,
                             const InvokeRenderFunc& invoke, render::SessionStorage& sessions,
                             const RenderedSessionCallback& callback);

// The bundle of one successful run: engine.grpcserver.api_quarv_insights.
// RUN_NOT_SUCCESSFUL before anything is rendered for another result, and
// BUNDLE_SIZE_EXCEEDED past `limit` bytes.
Result<::quarv::RunSummaryBundleResponse> getRunSummaryBundle(const Context& ctx, const run::RunDescription& desc,
                                                              const RenderRunFunc& render, size_t limit);

}  // namespace lumetra::grpcserver
