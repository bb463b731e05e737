#pragma once
// Render instances in worker processes, as the daemon runs them: each
// instance (its DuckDB database, its renders and its sessions' statements)
// runs in a worker of its own (query/worker.h), which serves the render
// handlers of a record of its own; the daemon keeps a stand-in per session
// and relays the session's requests and answers unchanged.

#include <memory>
#include <string>
#include <vector>

#include "quarv-engine/query/worker.h"

namespace lumetra::grpcserver {

// Marks this program as one that serves query::kRenderWorkerMode with
// RenderWorkerService(): a daemon of it runs its render instances in
// workers started from its executable. Without it, the daemon renders in
// its own process (a test's record, a program without the worker mode).
void UseRenderWorkers();
bool RenderWorkersInUse();

// What a worker needs to render the daemon's runs.
struct RenderWorkerConfig {
  std::string RunsDir;
  std::vector<std::string> SecondaryRunPaths;
  bool Sandbox = true;
  std::string ToolsDir;
  std::string ADBPath;
  std::string ExecPath;
  std::string ExtensionsDir;
};
std::string EncodeRenderWorkerConfig(const RenderWorkerConfig& config);

// The worker's side: a record of the render handlers over the daemon's runs
// whose every session uses the worker's one instance. It answers the
// methods "InvokeRender", "CloseRender" and "ListRenders" with their
// request and answer messages serialised.
query::RenderWorkerServiceMaker RenderWorkerService();

}  // namespace lumetra::grpcserver
