#include "quarv-engine/grpcserver/quarvserver.h"

#include "quarv-engine/logging/logger.h"
#include "quarv-engine/message/message.h"
#include "tessan-version/versions/versions.h"

namespace lumetra::grpcserver {

std::string EngineVersion() { return versions::EffectiveVersionString(); }

QuarvServer::QuarvServer(Context ctx, std::shared_ptr<QuarvServerConfig> config, std::string deployment_tools_dir,
                         std::function<void()> shutdown_cb)
    : ctx_(std::move(ctx)),
      shutdown_cb_(std::move(shutdown_cb)),
      config_(std::move(config)),
      deployment_tools_dir_(std::move(deployment_tools_dir)) {}

Error QuarvServer::GetVersion(const Context&, const ::google::protobuf::Empty&, ::quarv::ServiceVersion* resp) {
  resp->set_version(EngineVersion());
  return nullptr;
}

Error QuarvServer::Shutdown(const Context&, const ::google::protobuf::Empty&, ::google::protobuf::Empty*) {
  if (shutdown_cb_) shutdown_cb_();
  render_sessions_->CloseAllRenderSessions();
  return nullptr;
}

Error QuarvServer::LookupMessage(const Context&, const ::quarv::LookupMessageRequest& req,
                                 ::quarv::LookupMessageResponse* resp) {
  message::Message m = message::New(req.msg().code());
  if (m) {
    message::Metadata md(req.msg().metadata().begin(), req.msg().metadata().end());
    m = message::WithMetadata(m, md);
  }
  // The request's locale is not used: texts come from the en-US catalogue.
  auto [entry, unused] = message::LookupMessage(m);
  (void)unused;
  auto* out = resp->mutable_catalogmsg();
  out->set_code(entry.Code);
  out->set_severity(entry.Severity);
  out->set_message(entry.Message);
  out->set_explanation(entry.Explanation);
  out->set_advice(entry.Advice);
  return nullptr;
}

Error QuarvServer::GetProductTelemetryPreference(const Context&, const ::google::protobuf::Empty&,
                                                 ::quarv::ProductTelemetryPreference* resp) {
  auto [enabled, configured] = config_->GetTelemetryPreference();
  resp->set_enabled(enabled);
  resp->set_configured(configured);
  return nullptr;
}

Error QuarvServer::SetProductTelemetryPreference(const Context&, const ::quarv::ProductTelemetryPreference& req,
                                                 ::google::protobuf::Empty*) {
  if (Error err = config_->SetTelemetryPreference(req.enabled())) {
    return message::Wrap("engine.product_telemetry.PREFERENCE_UPDATE_FAILED", err);
  }
  return nullptr;
}

Result<std::unique_ptr<query::ByteStream>> QuarvServer::QueryIPCStream(const Context& ctx,
                                                                       const std::string& session_id,
                                                                       const std::string& sql) {
  return query::StorageQueryRunner(render_sessions_).QueryIPCStream(ctx, session_id, sql);
}

Result<std::shared_ptr<QuarvServer>> NewQuarvServer(const Context& ctx, std::shared_ptr<QuarvServerConfig> config,
                                                    const std::string& deployment_tools_dir,
                                                    std::function<void()> shutdown_cb) {
  if (!config) {
    return message::Wrap("engine.lifecycle.STARTUP_FAILED", errors::New("no engine configuration was given"));
  }
  return std::make_shared<QuarvServer>(ctx, std::move(config), deployment_tools_dir, std::move(shutdown_cb));
}

}  // namespace lumetra::grpcserver
