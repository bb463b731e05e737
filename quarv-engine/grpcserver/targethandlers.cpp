// The target and host handlers of QuarvServer: connection tests, tool
// preparation, target information and Android packages through the agent,
// SSH keys, the daemon's directories and the engine settings.
#include <google/protobuf/util/json_util.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "quarv-engine/cdf/writablefs.h"
#include "quarv-engine/collector/collector.h"
#include "quarv-engine/conductor/sshkeyfinder.h"
#include "quarv-engine/grpclogging/grpclogging.h"
#include "quarv-engine/grpcserver/conversion/targetconversion.h"
#include "quarv-engine/grpcserver/quarvserver.h"
#include "quarv-engine/logging/logger.h"
#include "quarv-engine/message/grpcmsg/grpcmsg.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/settings/settings.h"
#include "quarv-engine/ssh/keys.h"
#include "quarv-engine/userdirs/userdirs.h"
#include "quarv-engine/util/jsonfile.h"

namespace lumetra::grpcserver {

namespace {

// The answer of a handler whose session provider or target locks were not given to this server.
Error Unavailable(const char* method) {
  return rpc::NewStatus(grpc::StatusCode::UNIMPLEMENTED, std::string("method ") + method + " not implemented");
}

// The engine target of a request; common.UNKNOWN_ERROR caused by the
// conversion's failure, which is also logged.
Result<target::TargetPtr> RequestTarget(const Context& ctx, const quarv::Target* msg, bool log) {
  auto t = TargetFromProto(msg);
  if (!t.ok()) {
    // Logging is the caller's choice; the returned error is the same either way.
    if (log) grpclogging::LoggerFromContext(ctx).WithError(t.error()).Error("invalid target");
    return message::Wrap("common.UNKNOWN_ERROR", t.error());
  }
  return t;
}

std::string TypeName(const target::TargetPtr& t) { return target::TargetTypeName(t->Type()); }

// For an Android target: a child context whose bridge observer puts every
// address at which the device is resolved into the call's trailer.
Context withAndroidAddressTrailer(const Context& ctx, const target::TargetPtr& t) {
  // Targets of other types get ctx back unchanged, so handlers can wrap every call without looking
  // at the type first.
  auto android = std::dynamic_pointer_cast<const target::AndroidTarget>(t);
  if (!android) return ctx;
  const std::string serial = android->SerialNumber;
  // The observer may run after the call has ended (a health check of the
  // cached connection): it then finds no call and only warns.
  Context call = ctx;
  return conductor::WithADBDeviceObserver(ctx, [serial, call](const conductor::ADBDevice& device) {
    // The serial number is matched, not the address, because the two can differ: a device with
    // serial SER-42 may be reached at emulator-5554, and it is the latter that goes into the
    // trailer.
    if (device.SerialNumber != serial) return;
    if (!rpc::SetTrailer(call, kResolvedADBAddressTrailer, device.Address)) {
      logging::ProcessLogger()
          ->WithError(errors::New("the call has no response trailer"))
          .Warn("Could not return resolved Android address");
    }
  });
}

// A session connected without questions, and its agent.
Result<std::shared_ptr<agent::AgentConn>> ConnectedAgent(const Context& ctx,
                                                         targetsession::TargetSessionProvider& sessions,
                                                         const target::TargetPtr& t) {
  // The session has to be connected before its agent is asked for. An error from any of the three
  // steps is returned as it is, without a message code of its own.
  auto session = sessions.TargetSession(t);
  if (!session.ok()) return session.error();
  auto conn = (*session)->Connect(ctx);
  if (!conn.ok()) return conn.error();
  auto a = (*session)->TargetAgent(ctx);
  if (!a.ok()) return a.error();
  // Callers use the client without checking it, so a missing agent or client has to become an
  // error here.
  if (!*a || !(*a)->Client()) return errors::New("the target agent has no client");
  return *a;
}

// The outcome of one requested collector. An empty name means that no task ran for it; after a
// task has run, either err or resp is set.
struct collectorDone {
  std::string name;
  Error err;
  std::optional<quarv::TargetInfo> resp;
};

}  // namespace

Error QuarvServer::TargetTest(const Context& ctx, const ::quarv::TargetTestRequest& req,
                              ::quarv::TargetTestResponse* resp) {
  auto t = RequestTarget(ctx, req.has_target() ? &req.target() : nullptr, true);
  if (!t.ok()) return t.error();
  // Checked after the conversion, so an unusable target is reported as such even by a server
  // without sessions.
  if (!parts_.TargetSessions) return Unavailable("TargetTest");
  Context wrapped = withAndroidAddressTrailer(ctx, *t);
  auto session = parts_.TargetSessions->TargetSession(*t);
  if (!session.ok()) return session.error();
  // A failed connection is a result of the test, not a failure of the call: it is converted into
  // the response and the handler still returns success. Only an unusable target or a session that
  // cannot be obtained fails the call.
  auto conn = (*session)->Connect(wrapped);
  *resp->mutable_connection() = SSHConnectErrorToProto(conn.ok() ? Error() : conn.error());
  return nullptr;
}

Error QuarvServer::TargetPrepare(const Context& ctx, const ::quarv::TargetPrepareRequest& req,
                                 ::quarv::TargetPrepareResponse* resp) {
  auto t = RequestTarget(ctx, req.has_target() ? &req.target() : nullptr, true);
  if (!t.ok()) return t.error();
  if (!parts_.TargetSessions || !parts_.TargetAccess) return Unavailable("TargetPrepare");
  Context wrapped = withAndroidAddressTrailer(ctx, *t);
  // Waits until no one else holds the target. A null lock means that the wait was cancelled
  // through ctx. There is no explicit unlock below: the lock is held until the handler returns, so
  // nobody else works on the target during the deployment.
  auto lock = parts_.TargetAccess->LockWithCancellation(*t, "target prepare", ctx);
  if (!lock) return message::New("engine.common.USER_CANCELED");
  if (!parts_.ToolDeployer) {
    return rpc::NewStatus(grpc::StatusCode::UNIMPLEMENTED,
                          "TargetPrepare: tool deployment is not available in this build of the daemon");
  }
  // The wrapped context is passed here, so an Android address resolved during the deployment also
  // reaches the trailer.
  auto word = parts_.ToolDeployer->DeployMandatoryTools(wrapped, *t, deployment_tools_dir_, req.deployment_type(),
                                                        *parts_.TargetSessions);
  if (!word.ok()) return word.error();
  // The two words differ by their ending only: "Deploy" says that a deployment is needed,
  // "Deployed" that one was just made. Any other word is answered as NO_ACTION.
  if (*word == "Deploy") {
    resp->set_result(quarv::DEPLOY);
  } else if (*word == "Deployed") {
    resp->set_result(quarv::DEPLOYED);
  } else {
    resp->set_result(quarv::NO_ACTION);
  }
  return nullptr;
}

// Runs the requested collectors in parallel while holding two locks, first the target's within
// this daemon and then the agent's own. Names without a collector are skipped silently, whereas
// one failing collector fails the whole call.
Error QuarvServer::TargetInfoCollector(const Context& ctx, const ::quarv::TargetInfoRequest& req,
                                       ::quarv::TargetInfoResponse* resp) {
  auto t = RequestTarget(ctx, req.has_target() ? &req.target() : nullptr, true);
  if (!t.ok()) return t.error();
  if (!parts_.TargetSessions || !parts_.TargetAccess) return Unavailable("TargetInfoCollector");
  auto lock = parts_.TargetAccess->LockWithCancellation(*t, "target info", ctx);
  if (!lock) return message::New("engine.common.USER_CANCELED");

  auto a = ConnectedAgent(ctx, *parts_.TargetSessions, *t);
  if (!a.ok()) return a.error();
  auto client = (*a)->Client();
  // The agent's lock lives as long as this stream: the agent grants it with the first message and
  // keeps it until the stream ends.
  auto stream = client->HoldLock(ctx, google::protobuf::Empty{});
  if (!stream.ok()) {
    // When the call was cancelled, the caller gets the cancellation error instead of whatever the
    // broken stream reported.
    if (Error cancelled = message::CancellationError(&ctx, stream.error())) return cancelled;
    return stream.error();
  }
  // Collecting must not begin before this message arrives, since an open stream alone does not
  // mean that the lock is held.
  if (auto granted = (*stream)->Recv(); !granted.ok()) return granted.error();

  // One task per requested collector, all over the one agent connection.
  const collector::AgentTargetInfoCollector info_collector;
  const collector::AgentPIDCollector pid_collector;
  // The returned pointers refer to the two collectors above, which outlive the tasks because all
  // tasks are joined before this function returns.
  auto find = [&](const std::string& name) -> const collector::AgentCollector* {
    if (name == collector::kTargetInfoCollectorName) return &info_collector;
    if (name == collector::kTargetPIDsCollectorName) return &pid_collector;
    return nullptr;
  };
  // Sized once before any task starts. Each task writes only to its own element and the vector
  // never reallocates meanwhile, so no mutex is needed.
  std::vector<collectorDone> results(static_cast<size_t>(req.collectors_size()));
  std::vector<std::thread> tasks;
  for (int i = 0; i < req.collectors_size(); ++i) {
    const std::string& name = req.collectors(i);
    const collector::AgentCollector* c = find(name);
    if (!c) continue;
    // i, c and name are copied because they change or end with each loop pass; everything else is
    // captured by reference and stays valid until the joins below.
    tasks.emplace_back([&, i, c, name] {
      auto r = c->Collect(ctx, *client);
      // Set on success and on failure alike, since the loop after the joins takes an empty name
      // for a collector that was not run.
      results[static_cast<size_t>(i)].name = name;
      if (r.ok()) {
        results[static_cast<size_t>(i)].resp = std::move(*r);
      } else {
        results[static_cast<size_t>(i)].err = r.error();
      }
    });
  }
  for (auto& task : tasks) task.join();

  std::vector<Error> errs;
  // Merged in request order on this thread. With the names "cr-collect-target-pids" and "unknown"
  // there are two slots but one task, and info gets one entry. A name requested twice runs twice,
  // and the later result replaces the earlier one under the same key.
  for (int i = 0; i < req.collectors_size(); ++i) {
    auto& done = results[static_cast<size_t>(i)];
    if (done.name.empty()) continue;  // skipped name
    if (done.err) errs.push_back(done.err);
    (*resp->mutable_info())[done.name] = done.resp ? *done.resp : quarv::TargetInfo();
  }
  // The agent's lock ends before the target's, so that the next holder of
  // the target finds the agent free.
  stream->reset();
  lock->Unlock();
  if (!errs.empty()) {
    // Results of collectors that succeeded are dropped as well, so a failed call carries no
    // partial answer. A single error is returned bare and keeps its own code; several are joined.
    resp->Clear();
    return errs.size() == 1 ? errs.front() : errors::Join(std::move(errs));
  }
  return nullptr;
}

Error QuarvServer::ListAndroidPackages(const Context& ctx, const ::quarv::ListAndroidPackagesRequest& req,
                                       ::quarv::ListAndroidPackagesResponse* resp) {
  auto t = TargetFromProto(req.has_target() ? &req.target() : nullptr);
  if (!t.ok()) return message::Wrap("engine.grpcserver.api_quarv.LIST_ANDROID_PACKAGES_TARGET_INVALID", t.error());
  // The type is checked before any lock is taken, so a request for another kind of target is
  // refused at once even while that target is busy.
  if ((*t)->Type() != target::TargetType::Android) {
    return message::WithMetadata(message::New("engine.grpcserver.api_quarv.LIST_ANDROID_PACKAGES_TARGET_NOT_ANDROID"),
                                 {{"targetType", TypeName(*t)}});
  }
  if (!parts_.TargetSessions || !parts_.TargetAccess) return Unavailable("ListAndroidPackages");
  auto lock = parts_.TargetAccess->LockWithCancellation(*t, "list Android packages", ctx);
  if (!lock) return message::New("engine.grpcserver.api_quarv.LIST_ANDROID_PACKAGES_LOCK_CANCELLED");

  auto a = ConnectedAgent(ctx, *parts_.TargetSessions, *t);
  if (!a.ok()) return a.error();
  auto client = (*a)->Client();
  auto stream = client->HoldLock(ctx, google::protobuf::Empty{});
  // A refusal by the agent can show up here or at the first Recv below. Only the first case is
  // wrapped in the handler's own code.
  if (!stream.ok()) {
    return message::Wrap("engine.grpcserver.api_quarv.LIST_ANDROID_PACKAGES_AGENT_LOCK_FAILED", stream.error());
  }
  if (auto granted = (*stream)->Recv(); !granted.ok()) return granted.error();
  auto list = client->ListAndroidPackages(ctx, google::protobuf::Empty{});
  if (!list.ok()) return list.error();
  for (const auto& p : list->packages()) {
    auto* out = resp->add_packages();
    out->set_name(p.name());
    for (const auto& act : p.activities()) out->add_activities()->set_name(act.name());
    // Copied only when the agent reported it, so that the client can tell "not debuggable" from
    // "not known".
    if (p.has_debuggable()) out->set_debuggable(p.debuggable());
  }
  // Agent first, then target, for the same reason as in TargetInfoCollector.
  stream->reset();
  lock->Unlock();
  return nullptr;
}

// Needs no target and no lock. Having no keys is a success with an empty list.
Error QuarvServer::ListPrivateSSHKeys(const Context&, const ::google::protobuf::Empty&,
                                      ::quarv::PrivateSSHKeyListing* resp) {
  for (const auto& k : ssh::ListHostPrivateKeys(*cdf::HostFileSystem())) {
    auto* key = resp->add_keys();
    key->set_path(k.Path);
    key->set_has_passphrase(k.HasPassphrase);
  }
  return nullptr;
}

Error QuarvServer::FindSSHKeysForTarget(const Context& ctx, const ::quarv::Target& req,
                                        ::quarv::SSHKeyResponse* resp) {
  auto t = RequestTarget(ctx, &req, false);
  if (!t.ok()) return t.error();
  // Only SSH targets have keys to look for; the cast yields null for every other type.
  auto s = std::dynamic_pointer_cast<const target::SSHTarget>(*t);
  if (!s) {
    return message::WithMetadata(message::New("common.UNSUPPORTED_TARGET_TYPE"), {{"targetType", TypeName(*t)}});
  }
  auto keys = conductor::FindSSHKeysForTarget(ctx, *s);
  if (!keys.ok()) {
    // A search that fails is an answer too: its error chain goes into the response and the call
    // succeeds, so clients must look at the error field.
    if (auto chain = message::BuildErrorChain(keys.error())) *resp->mutable_error() = std::move(*chain);
    return nullptr;
  }
  for (const auto& k : *keys) resp->mutable_private_key_paths()->add_values(k);
  return nullptr;
}

Error QuarvServer::ListDirectories(const Context&, const ::google::protobuf::Empty&,
                                   ::quarv::ListDirectoriesResponse* resp) {
  auto state = userdirs::StateDir();
  auto data = userdirs::DefaultDataDir(userdirs::DirName());
  // Both lookups are made before either is judged, so that one call reports both problems. The
  // response is filled only when both succeeded.
  std::vector<Error> errs;
  if (!state.ok()) errs.push_back(state.error());
  if (!data.ok()) errs.push_back(data.error());
  if (!errs.empty()) return errors::Join(std::move(errs));
  resp->set_log_dir(*state);
  resp->set_default_data_dir(*data);
  return nullptr;
}

namespace {

// Shared by GetSetting and SetSetting, which therefore always work on the same file.
std::string SettingsPath(const QuarvServerConfig& config) {
  return (std::filesystem::path(config.ConfigDirectory) / "settings.json").string();
}

}  // namespace

Error QuarvServer::GetSetting(const Context& ctx, const ::quarv::GetSettingRequest& req, ::quarv::Setting* resp) {
  const std::string path = SettingsPath(*config_);
  auto value = settings::Read(ctx, path, req.name());
  if (!value.ok()) return value.error();
  google::protobuf::Value out;
  // The value crosses from one JSON type to the other as text. A setting that was never stored
  // becomes "null" and so reaches the client as a null value rather than as an error.
  const std::string text = value->has_value() ? (*value)->dump() : "null";
  auto status = google::protobuf::util::JsonStringToMessage(text, &out);
  if (!status.ok()) {
    return message::WithMetadata(
        message::Wrap("engine.settings.PARSE_FAILED", errors::New(std::string(status.message()))), {{"path", path}});
  }
  resp->set_name(req.name());
  *resp->mutable_value() = std::move(out);
  return nullptr;
}

Error QuarvServer::SetSetting(const Context& ctx, const ::quarv::Setting& req, ::google::protobuf::Empty*) {
  // A request without a value is refused, as is a value with no kind chosen. An explicit JSON null
  // has a kind and passes this check.
  if (!req.has_value() || req.value().kind_case() == google::protobuf::Value::KIND_NOT_SET) {
    return message::WithMetadata(message::New("engine.settings.INVALID_VALUE"), {{"name", req.name()}});
  }
  std::string text;
  // The reverse of GetSetting: the protobuf value is printed as JSON text and parsed again into
  // the type that the settings store takes. A failure in either step is reported as an invalid
  // value together with the setting's name.
  auto status = google::protobuf::util::MessageToJsonString(req.value(), &text);
  if (!status.ok()) {
    return message::WithMetadata(
        message::Wrap("engine.settings.INVALID_VALUE", errors::New(std::string(status.message()))),
        {{"name", req.name()}});
  }
  auto value = util::ParseJSON(text);
  if (!value.ok()) {
    return message::WithMetadata(message::Wrap("engine.settings.INVALID_VALUE", value.error()), {{"name", req.name()}});
  }
  // The checks above only establish that there is a well-formed value. Whether it suits the named
  // setting is decided in Write, whose error is returned unchanged.
  return settings::Write(ctx, SettingsPath(*config_), req.name(), nlohmann::json(*value));
}

}  // namespace lumetra::grpcserver
