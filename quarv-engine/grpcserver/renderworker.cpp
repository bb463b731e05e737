/*
 * Runs renders in worker processes and holds both ends of that exchange. On the worker's end a
 * JSON configuration becomes a QuarvServer, whose render handlers are called by method name with
 * serialised messages. On the daemon's end a request is sent to the worker that belongs to its set
 * of runs, and worker_sessions_ remembers which worker holds the session that came back. That map
 * is guarded by worker_sessions_mu_, which is released while a worker is being called. A worker is
 * dropped once no entry of the map refers to it.
 */
#include "quarv-engine/grpcserver/renderworker.h"

#include <atomic>
#include <filesystem>
#include <set>

#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include "quarv-engine/agent/agentconn.h"
#include "quarv-engine/grpcserver/conversion/runconversion.h"
#include "quarv-engine/grpcserver/quarvserver.h"
#include "quarv-engine/logging/logger.h"
#include "quarv-engine/packages/manager/manager.h"
#include "quarv-engine/render/content.h"
#include "quarv-engine/render/sessionfactory/sessionfactory.h"
#include "quarv-engine/renderimpls/registry.h"

namespace lumetra::grpcserver {

namespace fs = std::filesystem;

namespace {

// Process-wide and off at the start; UseRenderWorkers turns it on and nothing turns it off again.
// It is atomic so that threads may read it without a lock.
std::atomic<bool> g_render_workers{false};

// The key of the worker's one instance, which every session there uses.
constexpr const char* kWorkerInstanceKey = "worker";

// How long a render may take in a worker: the renders are the engine's own
// work over the runs, bounded by the worker's memory, not a client's
// statement.
constexpr std::chrono::hours kRenderDeadline{1};

// Adapts a QuarvServer to the worker protocol: bytes in, handler call, bytes out. It holds the
// server by shared pointer, so the server lives at least as long as the service.
class WorkerRenders final : public query::RenderWorkerService {
 public:
  explicit WorkerRenders(std::shared_ptr<QuarvServer> server) : server_(std::move(server)) {}
  // The destructor's body runs before server_ is released, so the sessions are closed while the
  // server they belong to still exists.
  ~WorkerRenders() override { server_->render_sessions()->CloseAllRenderSessions(); }

  // The method name selects the request type, so it must match exactly. A request that does not
  // parse is refused before its handler runs, and a handler's error is passed back as it is.
  Result<std::string> Call(const Context& ctx, const std::string& method, const std::string& request) override {
    if (method == "InvokeRender") {
      ::quarv::InvokeRenderRequest req;
      if (!req.ParseFromString(request)) return errors::New("render worker: unreadable InvokeRender request");
      ::quarv::InvokeRenderResponse resp;
      if (Error err = server_->InvokeRender(ctx, req, &resp)) return err;
      return resp.SerializeAsString();
    }
    if (method == "CloseRender") {
      ::quarv::CloseRenderRequest req;
      if (!req.ParseFromString(request)) return errors::New("render worker: unreadable CloseRender request");
      ::google::protobuf::Empty resp;
      if (Error err = server_->CloseRender(ctx, req, &resp)) return err;
      return resp.SerializeAsString();
    }
    if (method == "ListRenders") {
      ::google::protobuf::Empty req;
      ::quarv::RenderListing resp;
      if (Error err = server_->ListRenders(ctx, req, &resp)) return err;
      return resp.SerializeAsString();
    }
    return errors::New("render worker: no method " + method);
  }

 private:
  std::shared_ptr<QuarvServer> server_;
};

}  // namespace

void UseRenderWorkers() { g_render_workers.store(true); }
bool RenderWorkersInUse() { return g_render_workers.load(); }

// The keys written here are the ones RenderWorkerService reads, and it requires each of them. A
// field added to one side has to be added to the other, or the worker refuses the configuration or
// misses the setting.
std::string EncodeRenderWorkerConfig(const RenderWorkerConfig& c) {
  nlohmann::json j = {{"runs", c.RunsDir},     {"secondary", c.SecondaryRunPaths}, {"sandbox", c.Sandbox},
                      {"tools", c.ToolsDir},   {"adb", c.ADBPath},                 {"exec", c.ExecPath},
                      {"extensions", c.ExtensionsDir}};
  // Paths may hold bytes that are not UTF-8, on which dump would throw by default. The replace
  // handler writes a replacement character for them instead. The indent of -1 keeps the text on
  // one line.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The maker has three outcomes: a null service without an error for an empty text, an error for a
// configuration it cannot use, and otherwise a service over a new server.
query::RenderWorkerServiceMaker RenderWorkerService() {
  return [](const std::string& text,
            const std::shared_ptr<render::DatabaseFactory>& instance) -> Result<std::shared_ptr<query::RenderWorkerService>> {
    // A worker started without a configuration serves its clients'
    // statements only.
    if (text.empty()) return std::shared_ptr<query::RenderWorkerService>();
    // Parsing without exceptions gives a discarded value for bad text. The check below turns that
    // into a JSON exception, so bad text, missing keys and wrong types all end in the one catch.
    auto j = nlohmann::json::parse(text, nullptr, false);
    RenderWorkerConfig c;
    try {
      if (j.is_discarded() || !j.is_object()) throw nlohmann::json::other_error::create(0, "not an object", nullptr);
      // at() throws on a missing key and get() on a wrong type. {"runs": 5} fails here, and
      // {"runs": "/r"} fails at the next line, where "secondary" is missing.
      c.RunsDir = j.at("runs").get<std::string>();
      c.SecondaryRunPaths = j.at("secondary").get<std::vector<std::string>>();
      c.Sandbox = j.at("sandbox").get<bool>();
      c.ToolsDir = j.at("tools").get<std::string>();
      c.ADBPath = j.at("adb").get<std::string>();
      c.ExecPath = j.at("exec").get<std::string>();
      c.ExtensionsDir = j.at("extensions").get<std::string>();
    } catch (const nlohmann::json::exception&) {
      return errors::New("render worker: unreadable configuration");
    }
    if (c.RunsDir.empty()) return errors::New("render worker: no run store");
    QuarvServerParts parts;
    parts.FeatureFlags.RenderDBSandbox = c.Sandbox;
    auto runs = run::RunCollection::NewRunCollectionWithSecondaryPaths(c.RunsDir, c.SecondaryRunPaths);
    if (!runs.ok()) return runs.error();
    parts.Runs = *runs;
    parts.ExecPath = c.ExecPath;
    parts.ExtensionsDir = c.ExtensionsDir;
    parts.ADBRunner = std::make_shared<conductor::ExecADBRunner>(c.ADBPath);
    targetsession::ProviderOptions sessions;
    sessions.ToolsDir = c.ToolsDir;
    // The target sessions share the runner made above, so both reach ADB through the same
    // configured path.
    sessions.ADBRunner = parts.ADBRunner;
    sessions.AgentConnectionCreator = agent::NewConnectionCreator(c.ToolsDir);
    sessions.Life = Context::Background();
    parts.TargetSessions = targetsession::NewTargetSessionProvider(std::move(sessions));
    // The package manager gets the directory of the executable: "/opt/q/bin/engine" gives
    // "/opt/q/bin". Without an executable path there is no such directory and the manager stays
    // unset.
    if (!c.ExecPath.empty()) {
      parts.PackageManager =
          packages::NewPackageManager(fs::path(c.ExecPath).parent_path().string(), c.ExtensionsDir);
    }
    parts.DatabaseFactory = instance;
    parts.RendererRegistry = renderimpls::NewRegistry();
    parts.RenderDBKey = kWorkerInstanceKey;
    auto config = std::make_shared<QuarvServerConfig>();
    // The parts are moved into the server, so each of them has to be set before this line.
    auto server = std::make_shared<QuarvServer>(Context::Background(), config, c.ToolsDir, nullptr, std::move(parts));
    return std::shared_ptr<query::RenderWorkerService>(std::make_shared<WorkerRenders>(std::move(server)));
  };
}

// ---- the daemon's side ----

std::optional<QuarvServer::WorkerSession> QuarvServer::workerSession(const std::string& session_id) {
  // The entry is returned as a copy, so the caller can go on using it after the lock is released,
  // even if the session is closed meanwhile.
  std::lock_guard lk(worker_sessions_mu_);
  auto it = worker_sessions_.find(session_id);
  if (it == worker_sessions_.end()) return std::nullopt;
  return it->second;
}

// Finds the worker for the request's runs, forwards the request and, on success, records the
// returned session. resp is written only when the whole exchange has succeeded.
Error QuarvServer::invokeRenderInWorker(const Context& ctx, const ::quarv::InvokeRenderRequest& req,
                                        ::quarv::InvokeRenderResponse* resp) {
  // A set sorts the IDs and drops repeats, so requests for the runs b, a, b and for a, b give the
  // same content key and reach the same instance.
  std::set<std::string> ids;
  for (const auto& r : req.content().runs()) {
    if (Error err = ValidateRunID(r.value())) return err;
    ids.insert(r.value());
  }
  if (!parts_.Runs) return errors::New("no run collection in this server");
  // The instance of a set of runs, as the session factory keys it, and the
  // runs' directories, to which its worker is sandboxed.
  render::ContentMap content;
  std::set<std::string> roots;
  render::RunCollectionProvider provider(parts_.Runs);
  for (const auto& id : ids) {
    auto model = provider.LoadRun(run::RunID{id});
    if (!model.ok()) return model.error();
    auto root = render::ExternalAccessRootOf(run::RunID{id}, (*model)->BasePath());
    if (!root.ok()) return root.error();
    roots.insert(*root);
    content.Entries.push_back(render::ContentMapEntry{run::RunID{id}, nullptr, {}});
  }
  const std::string key = render::sessionfactory::contentKeyFromMap(&content);
  auto worker = parts_.RenderWorkers->Get(key, {roots.begin(), roots.end()});
  if (!worker.ok()) return worker.error();
  // The call may last up to an hour (3,600,000 ms), so it is made without worker_sessions_mu_;
  // holding the lock would block lookups and closes of the other sessions for as long.
  auto answer = (*worker)->CallService(ctx, "render", "InvokeRender", req.SerializeAsString(),
                                       std::chrono::duration_cast<std::chrono::milliseconds>(kRenderDeadline));
  ::quarv::InvokeRenderResponse out;
  Error failure = !answer.ok()                      ? answer.error()
                  : !out.ParseFromString(*answer) ? errors::New("render worker: unreadable InvokeRender answer")
                                                  : nullptr;
  std::lock_guard lk(worker_sessions_mu_);
  if (!failure && !out.session_id().empty()) {
    worker_sessions_[out.session_id()] = WorkerSession{*worker, key};
  } else {
    // A worker that holds no session of this daemon ends.
    bool held = false;
    // If s1 is recorded on this worker, a failed second render leaves the worker running for s1.
    // If the first render of a new worker fails, no entry refers to it and it is dropped.
    for (const auto& [id, s] : worker_sessions_) held = held || s.worker == *worker;
    if (!held) parts_.RenderWorkers->Drop(key, worker->get());
  }
  if (failure) return failure;
  *resp = std::move(out);
  return nullptr;
}

// Forgets the session first and then tells its worker. An unknown ID returns at once, so closing a
// session twice does nothing the second time.
void QuarvServer::closeWorkerSession(const Context& ctx, const std::string& session_id) {
  std::optional<WorkerSession> s;
  {
    std::lock_guard lk(worker_sessions_mu_);
    auto it = worker_sessions_.find(session_id);
    if (it == worker_sessions_.end()) return;
    s = it->second;
    // The entry goes before the lock is released: of two closes at the same time only one finds
    // it, and only that one calls the worker.
    worker_sessions_.erase(it);
  }
  // A worker that has died took its sessions with it, so there is nothing to close there; the
  // check for dropping it still follows.
  if (s->worker->Alive()) {
    ::quarv::CloseRenderRequest req;
    req.set_session_id(session_id);
    auto closed = s->worker->CallService(ctx, session_id, "CloseRender", req.SerializeAsString());
    // A failed close is only logged. The session is already forgotten here, and the worker is
    // still dropped if this was its last one.
    if (!closed.ok()) {
      logging::ProcessLogger()->WithError(closed.error()).WithField("Id", session_id).Warn(
          "closing a render session in its worker failed");
    }
  }
  std::lock_guard lk(worker_sessions_mu_);
  // The comparison is by worker and not by key, because sessions of one key can be on different
  // workers after a worker has been replaced.
  for (const auto& [id, other] : worker_sessions_)
    if (other.worker == s->worker) return;
  // The instance's last session closed: its worker ends, unless a newer
  // worker of the key took its place.
  if (parts_.RenderWorkers) parts_.RenderWorkers->Drop(s->key, s->worker.get());
}

}  // namespace lumetra::grpcserver
