#include "quarv-engine/agent/logrelay.h"

#include <thread>

#include <nlohmann/json.hpp>

#include "api/rpc/rpc.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/util/structjson.h"
#include "quarv-engine/util/timeutil.h"
#include "quarv-engine/util/jsonfile.h"

namespace lumetra::agent {

ConvertedLogEntry LogEntryFromProto(const ::LogEntry& in, logging::Fields base) {
  ConvertedLogEntry out;
  const std::string& name = in.level();
  if (auto lvl = logging::ParseLevelName(name)) {
    out.level = *lvl;
  } else if (name == "warning") {
    out.level = logging::Level::Warn;
  }
  out.message = in.message();
  if (!in.timestamp().empty()) {
    auto t = util::UTCRFC3339Time::Parse(in.timestamp());
    if (t.ok()) {
      out.time = std::chrono::time_point_cast<std::chrono::system_clock::duration>(t->Time());
    }
  }
  out.fields = std::move(base);
  if (in.has_metadata()) {
    auto json = util::MarshalStructToJSON(&in.metadata());
    if (json.ok()) {
      auto parsed = util::ParseJSON(*json);
      if (parsed.ok() && parsed->is_object()) {
        for (auto it = parsed->begin(); it != parsed->end(); ++it) {
          out.fields.emplace(it.key(), it.value());
        }
      }
    }
  }
  return out;
}

namespace {

bool IsCancellation(const Error& err) {
  if (errors::Is(err, errors::Canceled())) return true;
  bool cancelled = false;
  errors::Walk(err, [&](const Error& e) {
    auto code = e->GrpcStatusCode();
    if (code && *code == static_cast<uint32_t>(grpc::StatusCode::CANCELLED)) cancelled = true;
    return cancelled;
  });
  return cancelled;
}

class agentLogger final : public AgentLogger {
 public:
  agentLogger(std::shared_ptr<const targetagentproto::TargetAgentClient> client, logging::FieldLogger logger,
              std::string id)
      : client_(std::move(client)), logger_(std::move(logger)), id_(std::move(id)) {}

  ~agentLogger() override { Close(); }

  void Close() override {
    Context::CancelFunc cancel;
    {
      std::lock_guard<std::mutex> lk(mu_);
      cancel = cancel_;
    }
    if (cancel) cancel();
  }

  Error Start() override {
    if (!client_) return message::Wrap("common.UNKNOWN_ERROR", errors::New("client is not initialized"));
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    auto stream = client_->StreamLogs(ctx, google::protobuf::Empty());
    if (!stream.ok()) {
      cancel();
      logger_.Errorf("failed to start agent log stream: {}", stream.error()->Text());
      return message::Wrap("common.UNKNOWN_ERROR", errors::Wrap("failed to start agent log stream", stream.error()));
    }
    {
      std::lock_guard<std::mutex> lk(mu_);
      cancel_ = cancel;
    }
    std::thread([s = *stream, logger = logger_, id = id_, cancel = cancel] {
      relay(*s, logger, id);
      cancel();
    }).detach();
    return nullptr;
  }

 private:
  static void relay(targetagentproto::TargetAgent_StreamLogsClient& stream, const logging::FieldLogger& logger,
                    const std::string& id) {
    const logging::FieldLogger base = logger.WithField("target", id);
    for (;;) {
      auto entry = stream.Recv();
      if (!entry.ok()) {
        if (IsCancellation(entry.error())) {
          base.Info("agent log stream closed");
        } else {
          base.WithError(entry.error()).Error("agent log stream closed unexpectedly");
        }
        return;
      }
      auto conv = LogEntryFromProto(*entry, base.Data());
      const auto& out = base.GetLogger();
      if (!out->IsLevelEnabled(conv.level)) continue;
      // The engine's logger stamps entries when they are written; the
      // agent's own valid time stamp travels along as a field.
      if (conv.time) conv.fields["agent_time"] = entry->timestamp();
      // Written only: an agent entry at panic or fatal level never stops the
      // engine.
      out->LogEntry(conv.level, "[Agent] " + conv.message, std::move(conv.fields));
    }
  }

  std::shared_ptr<const targetagentproto::TargetAgentClient> client_;
  logging::FieldLogger logger_;
  std::string id_;
  std::mutex mu_;
  Context::CancelFunc cancel_;
};

}  // namespace

std::shared_ptr<AgentLogger> NewAgentLogger(std::shared_ptr<const targetagentproto::TargetAgentClient> client,
                                            logging::FieldLogger logger, std::string id) {
  return std::make_shared<agentLogger>(std::move(client), std::move(logger), std::move(id));
}

}  // namespace lumetra::agent
