// Running, probing and validating tool integrations from a stage list: the
// engine localities every call builds, invocation numbers and the counter
// request of each invocation, the run's stop support, the watch over
// attached workloads and the stop signal the tools see.

#include <filesystem>
#include <mutex>

#include "api/targetagentproto/targetagent_service.h"
#include "quarv-engine/logging/logx/logx.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/packages/manager/manager.h"
#include "quarv-engine/recipe/execution/runexecution.h"
#include "quarv-engine/targetsession/targetsession.h"
#include "quarv-engine/tool/agentengine.h"
#include "quarv-engine/tool/checks.h"
#include "quarv-engine/tool/counters.h"
#include "quarv-engine/tool/privilege/privilege.h"
#include "quarv-engine/tool/runner.h"

namespace lumetra::recipe {

namespace {

Error copyFromError(const char* key, const std::string& source, const std::string& destination) {
  return Error(message::WithMetadata(message::New(key),
                                     {{"sourceLocality", source}, {"destinationLocality", destination}}));
}

// Every entry of `errs` (one per context) becomes `err`.
void failAll(std::vector<Error>& errs, size_t n, const Error& err) { errs.assign(n, err); }

}  // namespace

// ---- the workload monitor ----

std::set<int32_t> workloadMonitorTargets(const std::vector<tool::IntegrationContext>& contexts) {
  std::set<int32_t> pids;
  for (const auto& c : contexts) {
    // A PID of 0 names no process: nothing to watch.
    if (const auto* a = dynamic_cast<const tool::WorkloadAttach*>(c.Workload.get()); a && a->PID > 0) {
      pids.insert(a->PID);
    }
  }
  return pids;
}

workloadMonitor::workloadMonitor(std::shared_ptr<const targetagentproto::TargetAgentClient> client,
                                 const Context& parent, std::set<int32_t> pids,
                                 std::chrono::steady_clock::duration interval)
    : client_(std::move(client)), pids_(std::move(pids)), interval_(interval) {
  auto [ctx, cancel] = Context::WithCancel(parent);
  ctx_ = ctx;
  cancel_ = cancel;
  task_ = std::thread([this] { run(); });
}

workloadMonitor::~workloadMonitor() { Shutdown(); }

void workloadMonitor::Shutdown() {
  std::call_once(shutdownOnce_, [this] {
    cancel_();
    if (task_.joinable()) task_.join();
  });
}

void workloadMonitor::run() {
  while (!ctx_.Done()) {
    if (check()) return;
    if (ctx_.WaitFor(interval_)) return;
  }
}

bool workloadMonitor::check() {
  auto list = client_->ListProcesses(ctx_, {});
  if (!list.ok()) {
    if (!ctx_.Done()) {
      logx::FromContext(ctx_).WithError(list.error()).Warn("Failed to list processes while monitoring workload");
    }
    return false;
  }
  std::set<int32_t> running;
  for (const auto& p : list->processes()) running.insert(p.pid());
  for (int32_t pid : pids_) {
    if (running.count(pid) == 0) {
      stopTools("profiled workload ended");
      return true;
    }
  }
  return false;
}

void workloadMonitor::stopTools(const std::string& reason) {
  std::call_once(stopOnce_, [&] {
    logx::FromContext(ctx_).WithField("reason", reason).Info("Workload monitor stopping tools");
    stop_.Close();
  });
}

std::pair<cmdsync::Signal, std::function<void()>> mergeStopSignals(const Context& ctx,
                                                                   const std::vector<cmdsync::Signal>& signals) {
  cmdsync::Signal merged;
  auto removers = std::make_shared<std::vector<std::function<void()>>>();
  for (const auto& s : signals) removers->push_back(s.AfterClose([merged] { merged.Close(); }));
  removers->push_back(ctx.AfterDone([merged] { merged.Close(); }));
  return {merged, [removers] {
            for (auto& r : *removers) {
              if (r) r();
            }
          }};
}

// ---- localities ----

tool::LocalityWithCleanup RunExecutionContext::buildLocality(const std::string& name, const Context& locality_ctx,
                                                             const agent::CancelCauseFunc& cancel_locality,
                                                             const std::shared_ptr<agent::AgentConn>& conn,
                                                             const conductor::TargetPlatform& platform,
                                                             bool preserve_temporary_dirs,
                                                             const std::string& tools_root) {
  // A lost agent ends the locality's work with the connection's cause.
  const Context life = conn->AgentContext();
  std::function<void()> unregister =
      life.AfterDone([cancel_locality, life] { cancel_locality(agent::Cause(life)); });
  auto [cleanup_ctx, release] = conn->BindContext(Context::WithoutCancel(locality_ctx));

  tool::AgentEngineOptions o;
  o.client = conn->Client();
  o.notifier = StageNotifier;
  o.userMessageWriter = UsrMessageWriter;
  o.execCtx = locality_ctx;
  o.cleanupCtx = cleanup_ctx;
  o.preserveTemporaryDirs = preserve_temporary_dirs;
  o.targetPlatform = conductor::PlatformConfiguration{platform.Architecture, platform.OS};
  o.privilegeSession = std::make_shared<tool::privilege::PrivilegeSessionImpl>(conn->Client(), platform.OS);
  o.runFileBudget = RunFiles;
  auto engine = std::make_shared<tool::AgentEngine>(std::move(o));

  tool::EngineLocality l;
  l.Name = name;
  l.Engine = engine;
  if (Collector) {
    auto files = std::make_shared<RecipeFileCollector>(Collector, platform, [conn] { return conn; });
    l.FileCollector = files;
    l.CapabilityPublisher = files;
  } else {
    auto none = std::make_shared<NoRunFileCollector>();
    l.FileCollector = none;
    l.CapabilityPublisher = none;
  }
  l.ToolsRoot = tools_root;
  l.CopyFrom = [name](const std::string& source, const std::string&, const std::string&) -> Error {
    if (source == tool::kTargetLocality) {
      return copyFromError("engine.tool.copy_from.UNSUPPORTED_DESTINATION_LOCALITY", source, name);
    }
    return copyFromError("engine.tool.copy_from.UNSUPPORTED_SOURCE_LOCALITY", source, name);
  };

  tool::LocalityWithCleanup out;
  out.Locality = std::move(l);
  out.Cleanup = [engine, release = release, unregister] {
    engine->Cleanup();
    release(nullptr);
    if (unregister) unregister();
  };
  return out;
}

Result<RunExecutionContext::Localities> RunExecutionContext::buildEngineLocalities(const Context& parent,
                                                                                  bool preserve_temporary_dirs) {
  auto conn = AgentSupplier ? AgentSupplier() : nullptr;
  if (!conn) return errors::New("cannot run tools: no agent connection to the target");
  auto platform = TargetPlatform ? TargetPlatform() : nullptr;
  if (!platform) return errors::New("cannot run tools: the target platform is not known");

  auto [lctx, lcancel] = agent::WithCancelCause(parent);
  tool::LocalityWithCleanup target =
      buildLocality(tool::kTargetLocality, lctx, lcancel, conn, *platform, preserve_temporary_dirs, ToolsDir());

  const conductor::TargetPlatform target_platform = *platform;
  tool::HostLocalityFactory make_host = [this, lctx = lctx, lcancel = lcancel, conn, target_platform,
                                         preserve_temporary_dirs]() -> Result<tool::LocalityWithCleanup> {
    if (!TargetSessions) return errors::New("cannot reach the host: no target session provider");
    auto session = TargetSessions->HostSession();
    if (!session.ok()) return session.error();
    targetsession::ConnectOptions gate;
    gate.PlatformGate = conductor::kHostGate;
    if (auto connected = (*session)->Connect(lctx, {gate}); !connected.ok()) return connected.error();
    auto host_platform = (*session)->TargetPlatform();
    if (!host_platform.ok()) return host_platform.error();
    auto host_conn = (*session)->TargetAgent(lctx);
    if (!host_conn.ok()) return host_conn.error();
    if (!*host_conn) return errors::New("cannot reach the host: its session gave no agent connection");
    const std::string tools_root = (*session)->ResolveToolsDir();
    tool::LocalityWithCleanup host = buildLocality(tool::kHostLocality, lctx, lcancel, *host_conn, *host_platform,
                                                   preserve_temporary_dirs, tools_root);
    std::weak_ptr<tool::AgentEngine> weak_engine = std::dynamic_pointer_cast<tool::AgentEngine>(host.Locality.Engine);
    host.Locality.CopyFrom = [this, weak_engine, conn, target_platform](const std::string& source,
                                                                        const std::string& remote_path,
                                                                        const std::string& local_path) -> Error {
      if (source != tool::kTargetLocality) {
        return copyFromError("engine.tool.copy_from.UNSUPPORTED_SOURCE_LOCALITY", source, tool::kHostLocality);
      }
      if (!Collector || !Collector->TransferManager) {
        return errors::New("cannot collect file '" + remote_path + "': no Collector configured for run");
      }
      std::vector<std::string> allowed;
      if (auto engine = weak_engine.lock()) allowed = engine->TempDirs();
      if (Collector->CollectionState && Collector->CollectionState->RunManifestUpdater) {
        allowed.push_back(std::filesystem::path(Collector->CollectionState->RunManifestUpdater->ComponentPath("x"))
                              .parent_path()
                              .string());
      }
      if (Error err = checkCopyDestination(local_path, allowed)) return err;
      const std::string remote =
          target_platform.Path ? target_platform.Path->GetFullPath(remote_path, "") : remote_path;
      conductor::FileTransfer t;
      t.RemotePath = remote;
      t.LocalPath = std::filesystem::path(local_path).lexically_normal().string();
      return Collector->TransferManager->CopyFromTargetAndWait(t, [conn] { return conn; });
    };
    return host;
  };

  auto resolver = std::make_shared<tool::engineLocalityResolver>(target.Locality, target.Cleanup, make_host);
  Localities out;
  out.Ctx = lctx;
  out.Conn = conn;
  out.Target = target.Locality;
  out.Resolve = resolver->Resolver();
  out.Cleanup = [lcancel = lcancel, resolver] {
    lcancel(nullptr);
    resolver->Cleanup();
  };
  return out;
}

// ---- stop support ----

bool RunExecutionContext::integrationsSupportStop(const std::vector<tool::IntegrationContext>& contexts,
                                                  const tool::Registry& registry) {
  for (const auto& c : contexts) {
    auto factory = registry.FindTool(c.Name, c.Version);
    if (!factory) return false;
    if (const auto* s = dynamic_cast<const tool::StopSupporter*>(factory.get()); s && !s->SupportsStop()) {
      return false;
    }
  }
  return true;
}

Error RunExecutionContext::recordSupportsStop(const Context& ctx, const std::vector<tool::IntegrationContext>& contexts,
                                              const tool::Registry& registry) {
  if (!Collector || !Collector->CollectionState || !Collector->CollectionState->RunMetadataUpdater ||
      contexts.empty()) {
    return nullptr;
  }
  const bool supports = integrationsSupportStop(contexts, registry);
  if (ctx.Done()) return nullptr;
  Error err = Collector->CollectionState->RunMetadataUpdater->AccumulateSupportsStop(ctx, supports);
  if (!err || ctx.Done()) return nullptr;
  return errors::Wrap("record run stop support", err);
}

// ---- the three operations ----

std::function<void()> RunExecutionContext::RunToolIntegrations(const Context& ctx, cmdsync::CommandStateChannel* ch,
                                                               std::vector<tool::IntegrationContext>& contexts,
                                                               std::vector<Error>& errs) {
  const size_t n = contexts.size();
  errs.assign(n, nullptr);
  const bool preserve = RecipeCtx && RecipeCtx->NoCleanupWorkingArea;
  auto built = buildEngineLocalities(ctx, preserve);
  if (!built.ok()) {
    failAll(errs, n, built.error());
    return nullptr;
  }
  Localities locs = std::move(*built);
  std::function<void()> cleanup = locs.Cleanup;
  run::RunManifestUpdater* manifest =
      Collector && Collector->CollectionState ? Collector->CollectionState->RunManifestUpdater.get() : nullptr;

  for (auto& c : contexts) {
    c.Ctx = locs.Ctx;
    c.DefaultEngineLocality = locs.Target;
    c.ResolveLocality = locs.Resolve;
    c.FeatureFlags = FeatureFlags;
    const int64_t index = RecipeCtx ? RecipeCtx->GetAndIncrementToolInvocationCount(c.Name) : 0;
    c.InvocationIndex = static_cast<int>(index);
    c.OutputEntityDir = tool::OutputEntityDir(c.Name, c.InvocationIndex);
    const bool recorded = c.CapabilityRequest && manifest;
    if (recorded) {
      if (Error err = manifest->AddToolOutput(c.Name, c.Version, index)) {
        failAll(errs, n, err);
        return cleanup;
      }
    }
    if (Error err = tool::PersistCounterRequest(c)) {
      Error removed = recorded ? manifest->RemoveToolOutput(c.Name, index) : nullptr;
      failAll(errs, n, errors::Join({err, removed}));
      return cleanup;
    }
  }

  // From here on the clean-up first ends the workload monitor.
  std::shared_ptr<workloadMonitor> monitor;
  if (auto pids = workloadMonitorTargets(contexts); !pids.empty()) {
    monitor = std::make_shared<workloadMonitor>(locs.Conn->Client(), locs.Ctx, std::move(pids));
  }
  auto once = std::make_shared<std::once_flag>();
  std::function<void()> composed = [monitor, cleanup, once] {
    std::call_once(*once, [&] {
      if (monitor) monitor->Shutdown();
      cleanup();
    });
  };

  if (!PackageManager) {
    failAll(errs, n, errors::New("cannot find tool integrations: no package manager"));
    return composed;
  }
  auto registry = PackageManager->FindToolIntegrations();
  if (!registry.ok()) {
    failAll(errs, n, registry.error());
    return composed;
  }

  const cmdsync::Signal never;
  const cmdsync::Signal& cancel = ch ? ch->CancelChan : never;
  const cmdsync::Signal& stop = ch ? ch->StopChan : never;
  tool::PrepareResult prepared = tool::PrepareToolIntegrations(contexts, *registry, cancel);
  bool failed = !prepared.Prepared.has_value();
  for (const auto& e : prepared.Errors) failed = failed || e != nullptr;
  if (failed) {
    errs = prepared.Errors;
    errs.resize(n);
    return composed;
  }
  if (Error err = recordSupportsStop(ctx, contexts, *registry)) {
    failAll(errs, n, err);
    return composed;
  }

  cmdsync::Signal merged = stop;
  std::function<void()> unwatch;
  if (monitor) std::tie(merged, unwatch) = mergeStopSignals(locs.Ctx, {stop, monitor->StopSignal()});
  errs = tool::RunAndReformatPreparedToolIntegrations(merged, cancel, std::move(*prepared.Prepared), manifest);
  errs.resize(n);
  if (unwatch) unwatch();
  return composed;
}

void RunExecutionContext::checkTools(checkKind kind, const Context& ctx, cmdsync::CommandStateChannel* ch,
                                     std::vector<tool::IntegrationContext>& contexts,
                                     std::vector<tool::ProbeResult>& results, std::vector<Error>& errs) {
  const size_t n = contexts.size();
  results.clear();
  errs.assign(n, nullptr);
  // The engines keep a live context for their clean-up even when the
  // caller is cancelled; the caller's end only stops the checks.
  auto [local, cancel_local] = Context::WithCancel(Context::WithoutCancel(ctx));
  auto built = buildEngineLocalities(local, false);
  if (!built.ok()) {
    cancel_local();
    failAll(errs, n, built.error());
    return;
  }
  Localities locs = std::move(*built);
  for (auto& c : contexts) {
    c.Ctx = locs.Ctx;
    c.FeatureFlags = FeatureFlags;
    c.DefaultEngineLocality = locs.Target;
    c.ResolveLocality = locs.Resolve;
  }
  Result<tool::Registry> registry =
      PackageManager ? PackageManager->FindToolIntegrations()
                     : Result<tool::Registry>(errors::New("cannot find tool integrations: no package manager"));
  if (!registry.ok()) {
    cancel_local();
    locs.Cleanup();
    failAll(errs, n, registry.error());
    return;
  }

  cmdsync::Signal check_stop;
  std::vector<std::function<void()>> unwatch;
  unwatch.push_back(local.AfterDone([check_stop] { check_stop.Close(); }));
  if (ch) unwatch.push_back(ch->CancelChan.AfterClose([check_stop] { check_stop.Close(); }));
  unwatch.push_back(ctx.AfterDone([check_stop] { check_stop.Close(); }));

  tool::CheckResults r = kind == checkKind::probe ? tool::ProbeToolDiscovery(contexts, *registry, check_stop)
                                                  : tool::ValidateTools(contexts, *registry, check_stop);
  cancel_local();
  for (auto& u : unwatch) {
    if (u) u();
  }
  locs.Cleanup();
  results = std::move(r.Results);
  errs = std::move(r.Errors);
  errs.resize(n);
}

void RunExecutionContext::ProbeToolsFromIntegrations(const Context& ctx, cmdsync::CommandStateChannel* ch,
                                                     std::vector<tool::IntegrationContext>& contexts,
                                                     std::vector<tool::ProbeResult>& results,
                                                     std::vector<Error>& errs) {
  checkTools(checkKind::probe, ctx, ch, contexts, results, errs);
}

void RunExecutionContext::ValidateToolsFromIntegrations(const Context& ctx, cmdsync::CommandStateChannel* ch,
                                                        std::vector<tool::IntegrationContext>& contexts,
                                                        std::vector<tool::ProbeResult>& results,
                                                        std::vector<Error>& errs) {
  checkTools(checkKind::validate, ctx, ch, contexts, results, errs);
}

}  // namespace lumetra::recipe
