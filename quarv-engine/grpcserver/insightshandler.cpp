/*
 * Produces the run summary bundle in three layers joined by callbacks. The handler checks the
 * request and loads the run description, getRunSummaryBundle checks the run result and the size,
 * and withRenderedRunContent owns the render session. The middle layer sees rendering only as a
 * function, so it also works without session storage. The session is usable only inside the
 * callback, so the summary is moved out to a local there before the session closes.
 */
#include "quarv-engine/grpcserver/insightshandler.h"

#include <optional>

#include "quarv-engine/grpcserver/conversion/runconversion.h"
#include "quarv-engine/grpcserver/renderhandlers.h"
#include "quarv-engine/insights/insights.h"
#include "quarv-engine/grpclogging/grpclogging.h"
#include "quarv-engine/logging/logx/logx.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/render/content.h"

namespace lumetra::grpcserver {

Error withRenderedRunContent(const Context& ctx, const ::quarv::RunId& run_id, const PrepareRenderFunc& prepare,
                             const InvokeRenderFunc& invoke, render::SessionStorage& sessions,
                             const RenderedSessionCallback& callback) {
  ::quarv::ContentSelection content;
  *content.add_runs() = run_id;

  ::quarv::PrepareRenderRequest preq;
  *preq.mutable_content() = content;
  // Preparing picks the renderers and visualizations for the run; both are handed on unchanged to
  // the invoke request for the same content.
  auto prepared = prepare(ctx, preq);
  if (!prepared.ok()) return prepared.error();

  ::quarv::InvokeRenderRequest ireq;
  *ireq.mutable_content() = content;
  *ireq.mutable_renderer_config() = prepared->renderers();
  *ireq.mutable_visualization_config() = prepared->visualizations();
  auto invoked = invoke(ctx, ireq);
  if (!invoked.ok()) return invoked.error();
  // The id is taken before validation because a render that counts as failed may still have made a
  // session.
  const std::string id = invoked->session_id();

  // With two renderers, one can fail after the other has filled a session. Release does not exist
  // yet at this point, so the session is closed by hand.
  if (Error err = validateInvokeRenderSuccess(&ireq, &*invoked)) {
    if (!id.empty()) sessions.CloseRenderSession(id);
    return err;
  }
  auto access = sessions.GetSessionByID(id);
  if (!access.ok()) {
    sessions.CloseRenderSession(id);
    return message::Wrap("engine.grpcserver.api_quarv.RENDER_FAILED", access.error());
  }
  std::shared_ptr<render::SessionAccess> held = *access;
  // The read hold goes first: closing waits for it.
  struct Release {
    std::shared_ptr<render::SessionAccess> held;
    render::SessionStorage& sessions;
    std::string id;
    // Runs after the callback has produced its result, and also when the callback throws. The
    // callback must not keep the session reference beyond its own return.
    ~Release() {
      held->Done();
      sessions.CloseRenderSession(id);
    }
  } release{held, sessions, id};
  return callback(*held->S);
}

Result<::quarv::RunSummaryBundleResponse> getRunSummaryBundle(const Context& ctx, const run::RunDescription& desc,
                                                              const RenderRunFunc& render, size_t limit) {
  // Checked first, so a run that did not succeed costs no render.
  if (desc.RunResult != "success") {
    return message::WithMetadata(message::New("engine.grpcserver.api_quarv_insights.RUN_NOT_SUCCESSFUL"),
                                 {{"runID", desc.ID}, {"runResult", desc.RunResult}});
  }
  std::optional<insights::RunSummary> summary;
  auto log = logx::FromContext(ctx);
  Error err = render(ctx, [&](render::Session& session) -> Error {
    log.WithField("runID", desc.ID).Info("Run details summary starting.");
    auto s = insights::SummarizeRunDetails(ctx, desc, &session);
    if (!s.ok()) {
      log.WithField("error", errors::TextOf(s.error())).Warn("Failed to produce run details summary.");
      return s.error();
    }
    // Moved out here because the session is closed by the time `render` returns.
    summary = std::move(*s);
    log.Info("Run details summary stopping.");
    return nullptr;
  });
  if (err) return err;
  // Catches a render function that reports success without ever having called the callback.
  if (!summary) return errors::New("run details summary was not produced");

  // Counts the bytes of the three strings, not the protobuf framing around them. A total equal to
  // the limit passes: with 1048576, a total of 1048577 is the first one refused.
  const size_t total = summary->Name.size() + summary->PromptFragment.size() + summary->Payload.size();
  if (total > limit) {
    return message::WithMetadata(message::New("engine.grpcserver.api_quarv_insights.BUNDLE_SIZE_EXCEEDED"),
                                 {{"totalBytes", std::to_string(total)}, {"limitBytes", std::to_string(limit)}});
  }
  ::quarv::RunSummaryBundleResponse resp;
  auto* p = resp.add_payloads();
  p->set_name(summary->Name);
  p->set_prompt_fragment(summary->PromptFragment);
  p->set_payload(summary->Payload);
  return resp;
}

Error QuarvServer::GetRunSummaryBundle(const Context& ctx, const ::quarv::RunSummaryBundleRequest& req,
                                       ::quarv::RunSummaryBundleResponse* resp) {
  if (!req.has_run_id()) return message::New("engine.grpcserver.api_quarv_insights.RUN_ID_REQUIRED");
  if (!parts_.Runs) return errors::New("no run collection in this server");
  // The id is validated before it is used to look up the run.
  if (Error err = ValidateRunID(req.run_id().value())) return err;
  render::RunCollectionProvider provider(parts_.Runs);
  auto desc = provider.RunDescription(ctx, run::RunID{req.run_id().value()});
  if (!desc.ok()) return desc.error();

  // These two lambdas turn handlers that fill an out parameter into functions that return a
  // Result, the form withRenderedRunContent takes.
  PrepareRenderFunc prepare = [this](const Context& c,
                                     const ::quarv::PrepareRenderRequest& r) -> Result<::quarv::PrepareRenderResponse> {
    ::quarv::PrepareRenderResponse out;
    if (Error err = PrepareRender(c, r, &out)) return err;
    return out;
  };
  InvokeRenderFunc invoke = [this](const Context& c,
                                   const ::quarv::InvokeRenderRequest& r) -> Result<::quarv::InvokeRenderResponse> {
    ::quarv::InvokeRenderResponse out;
    // The bundle reads the session it renders through this process's
    // session storage, with the engine's own statements only.
    if (Error err = invokeRenderHere(logx::WithLogger(c, grpclogging::LoggerFromContext(c)), r, &out)) return err;
    return out;
  };
  const ::quarv::RunId run_id = req.run_id();
  auto sessions = render_sessions_;
  // The lambda may capture locals by reference because getRunSummaryBundle calls it before
  // returning and does not store it.
  auto bundle = getRunSummaryBundle(
      ctx, *desc,
      [&](const Context& c, const RenderedSessionCallback& cb) {
        return withRenderedRunContent(c, run_id, prepare, invoke, *sessions, cb);
      },
      kRunSummaryBundleLimitBytes);
  if (!bundle.ok()) return bundle.error();
  *resp = std::move(*bundle);
  return nullptr;
}

}  // namespace lumetra::grpcserver
