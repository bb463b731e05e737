#pragma once
// The handler record behind the `quarv.Quarv` service of the engine daemon.
// It answers the engine's version, the shutdown request, catalogue look-ups
// and the product-telemetry preference; methods whose engine parts are not
// in this build answer UNIMPLEMENTED through the generated defaults. It is
// also the query executor of the HTTP query endpoint.

#include <functional>
#include <memory>
#include <string>

#include "api/quarvproto/quarv_service.h"
#include "quarv-engine/context/context.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/grpcserver/quarvserverconfig.h"
#include "quarv-engine/query/runner.h"
#include "quarv-engine/render/storage.h"

namespace lumetra::grpcserver {

// The engine's version text: the built-in release version with surrounding
// white space removed.
std::string EngineVersion();

class QuarvServer : public quarvproto::UnimplementedQuarvServer, public query::QueryRunner {
 public:
  // `ctx` is the daemon's run context (recipe jobs run under it);
  // `shutdown_cb` cancels it.
  QuarvServer(Context ctx, std::shared_ptr<QuarvServerConfig> config, std::string deployment_tools_dir,
              std::function<void()> shutdown_cb);

  Error GetVersion(const Context& ctx, const ::google::protobuf::Empty& req, ::quarv::ServiceVersion* resp) override;
  // Calls the shutdown callback (the daemon then drains its calls and stops),
  // closes every open render session and answers; never fails.
  Error Shutdown(const Context& ctx, const ::google::protobuf::Empty& req, ::google::protobuf::Empty* resp) override;
  // The catalogue entry of `msg.code` with its placeholders filled from
  // `msg.metadata`; engine.message.LOOKUP_FAILED naming the code for an
  // unknown key, and naming "nil" for a code without a dot or no message.
  Error LookupMessage(const Context& ctx, const ::quarv::LookupMessageRequest& req,
                      ::quarv::LookupMessageResponse* resp) override;
  Error GetProductTelemetryPreference(const Context& ctx, const ::google::protobuf::Empty& req,
                                      ::quarv::ProductTelemetryPreference* resp) override;
  // Saves `enabled` into the configuration file, then caches it as stated;
  // engine.product_telemetry.PREFERENCE_UPDATE_FAILED when saving fails.
  Error SetProductTelemetryPreference(const Context& ctx, const ::quarv::ProductTelemetryPreference& req,
                                      ::google::protobuf::Empty* resp) override;

  // query::QueryRunner: runs the statement on the open render session
  // `session_id` and streams its result as Arrow IPC; the stream holds the
  // session for reading until it is closed.
  Result<std::unique_ptr<query::ByteStream>> QueryIPCStream(const Context& ctx, const std::string& session_id,
                                                            const std::string& sql) override;

  const std::shared_ptr<QuarvServerConfig>& config() const { return config_; }
  // The daemon's open render sessions.
  const std::shared_ptr<render::SessionStorage>& render_sessions() const { return render_sessions_; }
  const std::string& deployment_tools_dir() const { return deployment_tools_dir_; }

 private:
  Context ctx_;
  std::function<void()> shutdown_cb_;
  std::shared_ptr<QuarvServerConfig> config_;
  std::string deployment_tools_dir_;
  std::shared_ptr<render::SessionStorage> render_sessions_ = std::make_shared<render::SessionStorage>();
};

// The Quarv server of a daemon start, or engine.lifecycle.STARTUP_FAILED
// with the cause.
Result<std::shared_ptr<QuarvServer>> NewQuarvServer(const Context& ctx, std::shared_ptr<QuarvServerConfig> config,
                                                    const std::string& deployment_tools_dir,
                                                    std::function<void()> shutdown_cb);

}  // namespace lumetra::grpcserver
