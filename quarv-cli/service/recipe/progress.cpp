// Following a recipe run's stream: the terminal display or JSON lines, the
// stop and cancel keys, and the run's final record.
#include <unistd.h>

#include <grpcpp/support/status.h>

#include <iostream>
#include <thread>

#include "quarv-cli/service/clijson/clijson.h"
#include "quarv-cli/service/recipe/recipe.h"
#include "quarv-engine/message/grpcmsg/grpcmsg.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/terminology/terminology.h"
#include "quarv-engine/util/ascii/ascii.h"

namespace lumetra::service::recipe {

namespace {

using namespace std::chrono_literals;

constexpr const char* kInvalidMessage = "invalid message";

// `value:"<id>"`: the run identifier in the compact text form of its
// message.
std::string CompactRunID(const quarv::RunId& id) {
  std::string out = "value:\"";
  for (char c : id.value()) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

Error UnknownError(const std::string& cause) { return message::Wrap("common.UNKNOWN_ERROR", errors::New(cause)); }

// A receive error that says the daemon is gone: the connection failed with
// UNAVAILABLE and the daemon sent no message of its own (it ended, or was
// ended, while the run went on). It becomes a plain account of that, with
// the transport's words; any other error is kept.
Error DaemonEndedOr(const Error& err) {
  if (!err || message::IsMessage(err)) return err;
  const bool unavailable = errors::Walk(err, [](const Error& e) {
    auto code = e->GrpcStatusCode();
    return code && *code == static_cast<uint32_t>(grpc::StatusCode::UNAVAILABLE);
  });
  if (!unavailable) return err;
  std::string said = clijson::ExtractGRPCMessage(err);
  std::string text = "The " + terminology::GetProductFullName() + " daemon ended before the run finished";
  if (!said.empty()) text += " (the connection to it closed: " + said + ")";
  return errors::New(text + ".");
}

// The stream's record for one message.
RunResponse Record(const std::string& stage, int64_t progress, const quarv::RecipeResponse& msg) {
  RunResponse r;
  r.Stage = stage;
  r.Progress = progress;
  if (msg.has_id()) r.RunID = msg.id();
  return r;
}

}  // namespace

util::OrderedJSON RunResponse::ToJSON() const {
  util::OrderedJSON j = util::OrderedJSON::object();
  j["stage"] = Stage;
  j["progress"] = Progress;
  if (RunID) {
    util::OrderedJSON id = util::OrderedJSON::object();
    id["value"] = RunID->value();
    j["run_id"] = id;
  } else {
    j["run_id"] = nullptr;
  }
  j["background_transfers_remaining"] = BackgroundTransfersRemaining;
  if (EstimatedRemainingSeconds) j["estimated_remaining_seconds"] = *EstimatedRemainingSeconds;
  return j;
}

std::string formatETASeconds(uint64_t seconds) {
  seconds = std::min<uint64_t>(seconds, 9223372036ULL);
  const uint64_t h = seconds / 3600, m = (seconds % 3600) / 60, s = seconds % 60;
  std::string out;
  if (h > 0) out += std::to_string(h) + "h";
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  return out + std::to_string(s) + "s";
}

std::string formatStageProgressMessage(const quarv::StageProgress& p) {
  std::vector<std::string> parts;
  const std::string message = std::string(util::TrimASCII(p.has_message() ? p.message() : ""));
  if (!message.empty()) parts.push_back(message);
  if (p.has_estimated_remaining_seconds() && p.estimated_remaining_seconds() > 0) {
    parts.push_back("~" + formatETASeconds(p.estimated_remaining_seconds()) + " remaining");
  }
  if (parts.empty()) return p.stage_name();
  std::string out = p.stage_name() + " (";
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "; " : "") + parts[i];
  return out + ")";
}

std::unique_ptr<ProgressDisplay> buildPrettyProgressWriter(std::ostream& out, bool terminal) {
  DisplayOptions o;
  o.BarLength = 30;
  o.Separator = " - ";
  o.Terminal = terminal;
  return std::make_unique<ProgressDisplay>(out, o);
}

void completeStageTracker(const std::string& stage, TrackerMap& trackers) {
  auto it = trackers.find(stage);
  if (it == trackers.end()) return;
  it->second->SetMessage(stage);
  it->second->MarkAsDone();
}

void markStageTrackerError(const std::string& stage, TrackerMap& trackers) {
  auto it = trackers.find(stage);
  if (it == trackers.end()) return;
  it->second->SetMessage(stage);
  it->second->MarkAsErrored();
}

void RecipeServiceStdinHandler(const quarvproto::QuarvClient& client, RecipeCommand cmd, const std::string& run_id,
                               const std::shared_ptr<std::atomic<bool>>& supports_stop) {
  quarv::RecipeCommand req;
  if (cmd == RecipeCommandStop) {
    if (!supports_stop->load()) return;
    req.mutable_stop_command()->mutable_id()->set_value(run_id);
  } else if (cmd == RecipeCommandCancel) {
    req.mutable_cancel_command()->mutable_id()->set_value(run_id);
  } else {
    return;
  }
  // The command call ends at once; its outcome shows in the run's stream.
  auto stream = client.RecipeIssueCommand(Context::Background(), req);
  if (stream.ok()) {
    while ((*stream)->Recv().ok()) {
    }
  }
}

void refreshRunStopSupport(const quarvproto::QuarvClient& client, const quarv::RunId* id, std::atomic<bool>& flag) {
  if (id == nullptr) return;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 1s);
  quarv::GetRunDescriptionRequest req;
  *req.mutable_id() = *id;
  auto resp = client.GetRunDescription(ctx, req);
  cancel();
  if (resp.ok() && resp->has_metadata() && resp->metadata().has_supports_stop()) {
    flag.store(resp->metadata().supports_stop());
  }
}

std::pair<RunResponse, Error> streamProgressResponses(RecipeStream& stream, const std::string& recipe_name,
                                                      std::ostream& out, const quarvproto::QuarvClient& client) {
  StreamOptions o;
  o.JSON = clijson::JSONOutputRequested();
  return streamProgressResponses(stream, recipe_name, out, client, o);
}

std::pair<RunResponse, Error> streamProgressResponses(RecipeStream& stream, const std::string& recipe_name,
                                                      std::ostream& out, const quarvproto::QuarvClient& client,
                                                      const StreamOptions& options) {
  const bool json = options.JSON;
  const bool terminal = options.DisplayTerminal ? *options.DisplayTerminal
                                                : (options.DisplayOut != nullptr || ::isatty(STDOUT_FILENO) == 1);
  auto display = buildPrettyProgressWriter(options.DisplayOut ? *options.DisplayOut : std::cout, terminal);
  if (!json) display->Render();
  TrackerMap trackers;
  auto supports_stop = std::make_shared<std::atomic<bool>>(true);
  RunResponse current;

  // Ends the display before anything else is printed. Stages still open
  // when the run is over did not complete: they are marked failed, or done
  // when the run goes on with background transfers only.
  auto endDisplay = [&](bool open_as_done) {
    for (auto& [name, t] : trackers) {
      if (!t->IsActive()) continue;
      t->SetMessage(name);
      if (open_as_done) t->MarkAsDone();
      else t->MarkAsErrored();
    }
    display->Stop();
  };

  for (;;) {
    auto received = stream.Recv();
    if (!received.ok()) {
      endDisplay(false);
      if (rpc::IsEndOfStream(received.error())) {
        return {current, UnknownError("the engine ended the run stream without a result")};
      }
      RunResponse r;
      r.Stage = "error";
      r.Progress = 100;
      return {r, DaemonEndedOr(received.error())};
    }
    const quarv::RecipeResponse& msg = *received;
    bool write = true;
    switch (msg.sub_message_case()) {
      case quarv::RecipeResponse::kStageStart: {
        const std::string& name = msg.stage_start().stage_name();
        if (!trackers.count(name)) {
          auto t = std::make_shared<Tracker>(name);
          trackers[name] = t;
          display->AppendTracker(t);
        }
        current = Record(name, 0, msg);
        break;
      }
      case quarv::RecipeResponse::kRecipeStart: {
        current = Record("Recipe started: " + recipe_name + " " + CompactRunID(msg.id()), 0, msg);
        const std::string id = msg.id().value();
        RecipeCommandCallback cb = [client, id, supports_stop](RecipeCommand cmd) {
          RecipeServiceStdinHandler(client, cmd, id, supports_stop);
        };
        if (options.Register) options.Register(cb);
        else RegisterCallback(cb);
        break;
      }
      case quarv::RecipeResponse::kRunMetadataChanged:
        if (msg.run_metadata_changed().reason() == quarv::RUN_METADATA_CHANGE_REASON_STOP_SUPPORT) {
          refreshRunStopSupport(client, msg.has_id() ? &msg.id() : nullptr, *supports_stop);
        }
        write = false;
        break;
      case quarv::RecipeResponse::kStageProgress: {
        const auto& p = msg.stage_progress();
        auto it = trackers.find(p.stage_name());
        if (it == trackers.end()) {
          // Progress of a stage that never started changes nothing.
          write = false;
          break;
        }
        auto& t = it->second;
        t->SetTotal(p.max() * 1024);
        t->SetMessage(formatStageProgressMessage(p));
        t->SetValue(p.count() * 1024);
        int64_t percent = 0;
        if (p.max() > 0) {
          percent = static_cast<int64_t>(static_cast<float>(p.count()) / static_cast<float>(p.max()) * 100.0f);
        }
        current = Record(p.stage_name(), percent, msg);
        if (p.has_estimated_remaining_seconds()) current.EstimatedRemainingSeconds = p.estimated_remaining_seconds();
        break;
      }
      case quarv::RecipeResponse::kRecipeFinish: {
        const auto& f = msg.recipe_finish();
        if (f.return_code() != quarv::StatusCode::SUCCESS) {
          Error err = f.has_error() ? message::ReconstructFromChain(f.error()) : nullptr;
          // A failed run is never reported as a success.
          if (!err) err = UnknownError("recipe run failed without error details");
          endDisplay(false);
          return {Record("Recipe failed: " + recipe_name, 100, msg), err};
        }
        if (f.background_transfers_remaining()) {
          for (auto& [name, t] : trackers) {
            t->SetMessage(name);
            t->MarkAsDone();
          }
          endDisplay(true);
          RunResponse r = Record(kBackgroundTransfersLine, 100, msg);
          r.BackgroundTransfersRemaining = true;
          return {r, nullptr};
        }
        endDisplay(false);
        return {Record("Recipe completed: " + recipe_name, 100, msg), nullptr};
      }
      case quarv::RecipeResponse::kStageFinish: {
        const auto& f = msg.stage_finish();
        if (f.return_code() != quarv::StatusCode::SUCCESS) {
          markStageTrackerError(f.stage_name(), trackers);
        } else {
          completeStageTracker(f.stage_name(), trackers);
        }
        current = Record(f.stage_name(), 100, msg);
        break;
      }
      default:
        current = Record(kInvalidMessage, 100, msg);
        break;
    }
    if (write && json) {
      if (Error err = clijson::MarshalJSONCLIResponse(current, out)) {
        endDisplay(false);
        RunResponse r;
        r.Stage = "error";
        r.Progress = 100;
        if (msg.has_id()) r.RunID = msg.id();
        return {r, err};
      }
      out.flush();
    }
  }
}

std::pair<RunResponse, Error> RecipeRunner::SendRecipeRunToEngine(const quarvproto::QuarvClient& client,
                                                                  const lumetra::recipe::Recipe& recipe,
                                                                  const RecipeExecutionCtx& ctx, std::ostream& out) {
  quarv::RecipeCommand cmd;
  *cmd.mutable_start_command() = StartCommand(ctx);
  auto stream = client.RecipeIssueCommand(Context::Background(), cmd);
  if (!stream.ok()) {
    RunResponse r;
    r.Stage = "error";
    r.Progress = 100;
    return {r, message::Wrap("common.UNKNOWN_ERROR", stream.error())};
  }
  auto [resp, err] = streamProgressResponses(**stream, recipe.Name, out, client);
  // A failed run keeps its final record ("Recipe failed: ..."), which the
  // command still prints before the error.
  return {resp, err};
}

}  // namespace lumetra::service::recipe
