/*
 * Assembles the engine's gRPC handler record at daemon start and answers the calls that need
 * little beyond that record. NewQuarvServer fills a QuarvServerParts step by step, each step using
 * parts made before it, and the first fatal failure ends the start with one wrapped error. The
 * constructor then takes the finished parts, and the handlers read them from parts_. Render
 * sessions live in two places, render_sessions_ for this process and worker_sessions_ for worker
 * processes, so the query stream and the shutdown deal with both.
 */
#include "quarv-engine/grpcserver/quarvserver.h"

#include <filesystem>
#include <system_error>

#include "quarv-engine/agent/agentconn.h"
#include "quarv-engine/grpcserver/renderworker.h"
#include "quarv-engine/grpcserver/tooldeployer.h"
#include "quarv-engine/logging/logger.h"
#include "quarv-engine/mcpclientinstaller/manager.h"
#include "quarv-engine/terminology/terminology.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/cmdsync/cmdsync.h"
#include "quarv-engine/packages/manager/manager.h"
#include "quarv-engine/packages/packages.h"
#include "quarv-engine/recipe/runtime/stagelists.h"
#include "quarv-engine/recovery/recovery.h"
#include "quarv-engine/render/database.h"
#include "quarv-engine/renderimpls/registry.h"
#include "tessan-compatibility/compatibility/compatibility.h"
#include "quarv-engine/userdirs/userdirs.h"

namespace lumetra::grpcserver {

namespace fs = std::filesystem;

namespace {

// Gives every fatal start error the same outer code while keeping the cause inside it, so callers
// can test for one code and still log the reason.
Error StartupFailed(Error cause) { return message::Wrap("engine.lifecycle.STARTUP_FAILED", std::move(cause)); }

}  // namespace

// Works on a copy and only ever switches flags on, so the configured flags stay as given. With
// only Rerendering set, the result has Rerendering and FullCaptureSupport; a FullCaptureSupport
// set by itself passes through unchanged.
featureflags::Flags EffectiveFeatureFlags(const featureflags::Flags& configured) {
  featureflags::Flags f = configured;
  if (f.Rerendering) f.FullCaptureSupport = true;
  if (f.CustomPMUCapture) f.DrevikTimeline = true;
  return f;
}

// Delegates with empty parts: the pointers in them are null and RecipeFinder is empty, which is
// why handlers test a part before using it.
QuarvServer::QuarvServer(Context ctx, std::shared_ptr<QuarvServerConfig> config, std::string deployment_tools_dir,
                         std::function<void()> shutdown_cb)
    : QuarvServer(std::move(ctx), std::move(config), std::move(deployment_tools_dir), std::move(shutdown_cb),
                  QuarvServerParts{}) {}

QuarvServer::QuarvServer(Context ctx, std::shared_ptr<QuarvServerConfig> config, std::string deployment_tools_dir,
                         std::function<void()> shutdown_cb, QuarvServerParts parts)
    : ctx_(std::move(ctx)),
      shutdown_cb_(std::move(shutdown_cb)),
      config_(std::move(config)),
      deployment_tools_dir_(std::move(deployment_tools_dir)),
      parts_(std::move(parts)) {
  // NewQuarvServer leaves this part unset, so both ways of construction get their command map
  // here; a map passed in by the caller is kept.
  if (!parts_.RecipeCommands) parts_.RecipeCommands = cmdsync::NewCommandStateMap();
}

Error QuarvServer::GetVersion(const Context&, const ::google::protobuf::Empty&, ::quarv::ServiceVersion* resp) {
  resp->set_version(EngineVersion());
  return nullptr;
}

Error QuarvServer::SetAdbPath(const Context&, const ::quarv::SetAdbPathRequest& req, ::google::protobuf::Empty*) {
  if (!parts_.ADBRunner) return rpc::NewStatus(grpc::StatusCode::UNIMPLEMENTED, "method SetAdbPath not implemented");
  // Changes the runner in place instead of replacing it. The target session provider holds the
  // same object, so a new runner stored in parts_ would leave existing sessions on the old path.
  parts_.ADBRunner->SetExecutable(req.path());
  return nullptr;
}

// The callback runs first, so the daemon's stop is already under way while sessions are being
// closed. Each later step runs whatever the earlier ones gave.
Error QuarvServer::Shutdown(const Context&, const ::google::protobuf::Empty&, ::google::protobuf::Empty*) {
  if (shutdown_cb_) shutdown_cb_();
  render_sessions_->CloseAllRenderSessions();
  // Ids are copied under the lock and closed after it is released. closeWorkerSession removes
  // entries from this same map, which would invalidate the loop's iterator, and std::mutex cannot
  // be locked twice by one thread.
  std::vector<std::string> in_workers;
  {
    std::lock_guard lk(worker_sessions_mu_);
    for (const auto& [id, s] : worker_sessions_) in_workers.push_back(id);
  }
  // A background context keeps the closing independent of the shutdown call's own context, which
  // may end before the workers have answered.
  for (const auto& id : in_workers) closeWorkerSession(Context::Background(), id);
  if (parts_.TargetSessions) {
    // A failure here is only logged, since the daemon is stopping anyway and the caller could do
    // nothing with it.
    if (Error err = parts_.TargetSessions->Shutdown()) {
      logging::ProcessLogger()->WithError(err).Debug("closing target sessions at shutdown failed");
    }
  }
  return nullptr;
}

Error QuarvServer::LookupMessage(const Context&, const ::quarv::LookupMessageRequest& req,
                                 ::quarv::LookupMessageResponse* resp) {
  message::Message m = message::New(req.msg().code());
  // A code that gives no message has nothing to attach metadata to, but it still goes to the
  // lookup below, so the caller gets a catalogue entry and not a failed call.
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
  // Only `enabled` is read from the request; its `configured` field has no effect.
  if (Error err = config_->SetTelemetryPreference(req.enabled())) {
    return message::Wrap("engine.product_telemetry.PREFERENCE_UPDATE_FAILED", err);
  }
  return nullptr;
}

Result<std::unique_ptr<query::ByteStream>> QuarvServer::QueryIPCStream(const Context& ctx,
                                                                       const std::string& session_id,
                                                                       const std::string& sql) {
  // Worker sessions are looked up first; any other id, unknown ones included, falls through to the
  // storage of this process.
  if (auto w = workerSession(session_id)) {
    // Checked, prepared and run in the instance's worker; its stream holds
    // the worker until it is closed.
    auto table = w->worker->Execute(ctx, session_id, sql, query::kFormatArrowStream, false);
    if (!table.ok()) return table.error();
    // The callback's body is empty on purpose: its capture does the work. `w` ends with this
    // function, so the copied pointer keeps the worker object alive for as long as the stream
    // keeps the callback.
    return query::ArrowTableStream(std::move(*table), [worker = w->worker] {});
  }
  return query::StorageQueryRunner(render_sessions_).QueryIPCStream(ctx, session_id, sql);
}

Result<recipe::Recipe> QuarvServer::getRecipe(const std::string& name_or_path) const {
  if (!parts_.RecipeFinder) return errors::New("no recipe reader in this server");
  auto r = parts_.RecipeFinder(name_or_path);
  if (!r.ok()) return r.error();
  // The status is known only after the recipe has loaded, so an experimental recipe that fails to
  // load reports its load error, not that experimental recipes are off.
  if (r->Status == recipe::kRecipeStatusExperimental && !parts_.FeatureFlags.ExperimentalRecipes) {
    return message::WithMetadata(message::New("engine.recipe.EXPERIMENTAL_DISABLED"), {{"recipe", name_or_path}});
  }
  return r;
}

Result<std::shared_ptr<QuarvServer>> NewQuarvServer(const Context& ctx, std::shared_ptr<QuarvServerConfig> config,
                                                    const std::string& deployment_tools_dir,
                                                    std::function<void()> shutdown_cb) {
  // Tested before anything else because the steps below read through `config` without a further
  // check.
  if (!config) return StartupFailed(errors::New("no engine configuration was given"));
  auto& log = *logging::ProcessLogger();
  QuarvServerParts parts;

  // The record's copy of the flags is the effective one; the configuration
  // keeps the flags as the user gave them.
  parts.FeatureFlags = EffectiveFeatureFlags(config->FeatureFlags);

  // A configured directory wins over the user's default one. With DataDirectory "/data" the runs
  // are kept in "/data/runs".
  std::string data_dir = config->DataDirectory;
  if (data_dir.empty()) {
    auto d = userdirs::DataDir();
    if (!d.ok()) return StartupFailed(d.error());
    data_dir = *d;
  }
  auto runs = run::RunCollection::NewRunCollectionWithSecondaryPaths((fs::path(data_dir) / "runs").string(),
                                                                     SecondaryRunPaths(parts.FeatureFlags));
  if (!runs.ok()) return StartupFailed(runs.error());
  parts.Runs = *runs;
  // A store made by an older engine was open to every local user; its runs
  // hold parameters and environments, so it is made private before use.
  if (Error err = parts.Runs->MakePrivate()) {
    log.WithError(err).Warn("could not make every file of the run store private to its user");
  }
  parts.Runs->SetImportMaxBytes(config->RunImportMaxBytes);
  // The limits are matched by position: memory, temp, disk. They are set through a free function,
  // not stored in `parts`.
  render::SetSessionResourceLimits(
      {config->RenderMemoryLimitBytes, config->RenderTempLimitBytes, config->RenderDiskLimitBytes});
  // Comes after the store is made private and its import limit is set, because this call starts
  // background work on that store.
  if (Error err = RecoverRuns(ctx, parts.Runs)) return StartupFailed(err);

  auto exec = packages::ExecutablePath();
  if (!exec.ok()) return StartupFailed(exec.error());
  parts.ExecPath = *exec;

  // The MCP server that AI clients are to start is this executable's
  // "mcp start".
  auto mcp = mcpclientinstaller::New(terminology::GetMCPServerName(), parts.ExecPath, {"mcp", "start"});
  if (!mcp.ok()) return StartupFailed(mcp.error());
  parts.MCPClients = NewManagerInstaller(*mcp);

  // The extensions directory is only wanted, not needed: a daemon that
  // cannot create it still serves everything else.
  auto ext = packages::GetExtensionsDir();
  if (ext.ok()) {
    parts.ExtensionsDir = *ext;
  } else {
    log.WithError(ext.error()).Warn("failed to ensure extensions directory exists");
    // The fallback is built from the user's data directory, not from the configured DataDirectory.
    // Only when that lookup fails too does the start end here.
    auto base = userdirs::DataDir();
    if (!base.ok()) return StartupFailed(base.error());
    parts.ExtensionsDir = (fs::path(*base) / "extensions").string();
  }

  parts.ADBRunner = std::make_shared<conductor::ExecADBRunner>(config->ADBPath);
  targetsession::ProviderOptions sessions;
  sessions.ToolsDir = deployment_tools_dir;
  // The provider and the record share this one runner, which lets SetAdbPath reach every session.
  sessions.ADBRunner = parts.ADBRunner;
  sessions.AgentConnectionCreator = agent::NewConnectionCreator(deployment_tools_dir);
  // Sessions outlive the call that opens them, so they are tied to the context given at start and
  // not to a request's.
  sessions.Life = ctx;
  parts.TargetSessions = targetsession::NewTargetSessionProvider(std::move(sessions));
  parts.TargetAccess = std::make_shared<target::TargetAccess>();
  // The core package sits beside the executable.
  parts.PackageManager =
      packages::NewPackageManager(fs::path(parts.ExecPath).parent_path().string(), parts.ExtensionsDir);
  // Needs the package manager and the session provider, so both must be set above this line.
  parts.ToolDeployer = NewPackagedToolDeployer(parts.PackageManager, parts.TargetSessions);
  parts.ParameterPipeline = recipe::runtime::NewParameterPipeline();
  parts.RunStages = std::make_shared<recipe::runtime::RunStageFactory>();
  // Render sessions: their databases, the renderers and the check whether
  // this engine can render a run; the session storage itself is the record's.
  parts.DatabaseFactory = std::make_shared<render::DuckDBFactory>();
  parts.RendererRegistry = renderimpls::NewRegistry();
  parts.CompatibilityChecker = std::make_shared<compatibility::ConcreteCompatibilityChecker>();
  if (RenderWorkersInUse()) {
    // Each render instance runs in a worker started from this program,
    // bounded at the instance's memory limit plus a margin.
    RenderWorkerConfig worker;
    // Must name the same directory as the run collection above, or workers would look for runs in
    // another store.
    worker.RunsDir = (fs::path(data_dir) / "runs").string();
    worker.SecondaryRunPaths = SecondaryRunPaths(parts.FeatureFlags);
    worker.Sandbox = parts.FeatureFlags.RenderDBSandbox;
    worker.ToolsDir = deployment_tools_dir;
    worker.ADBPath = config->ADBPath;
    worker.ExecPath = parts.ExecPath;
    worker.ExtensionsDir = parts.ExtensionsDir;
    // The worker configuration is encoded once, here, so fields set on `worker` after this line
    // would not reach the pool.
    parts.RenderWorkers = std::make_shared<query::RenderWorkerPool>(parts.ExecPath, query::WorkerBounds{},
                                                                   EncodeRenderWorkerConfig(worker));
  }

  auto reader = std::make_shared<recipeparser::FileRecipeReader>(recipeparser::CreateConcreteAPI, parts.FeatureFlags);
  parts.RecipeReader = reader;
  // The lambda holds its own shared pointer to the reader, so the lookup stays valid after this
  // function returns and uses the same reader as RecipeReader.
  parts.RecipeFinder = [reader](const std::string& name_or_path) {
    return recipeparser::ParseRecipeHelper(*reader, name_or_path);
  };

  // `config` is moved from here, so every read through it has to stay above this line.
  return std::make_shared<QuarvServer>(ctx, std::move(config), deployment_tools_dir, std::move(shutdown_cb),
                                       std::move(parts));
}

Error RecoverRuns(const Context& ctx, const std::shared_ptr<run::RunCollection>& runs) {
  // A store that cannot be listed stops the start; the repair itself does
  // not hold it up.
  if (Error err = runs->CheckListable()) return err;
  auto gate = std::make_shared<run::RecoveryGate>();
  // The gate is installed before the repair starts; in the reverse order a call could reach a run
  // while its repair was running and find no gate to wait at.
  runs->SetRecoveryGate(gate);
  recovery::NewRecoveryManager(recovery::RecoveryDeps{runs, gate})->StartInBackground(ctx);
  return nullptr;
}

}  // namespace lumetra::grpcserver
