#pragma once
// Shared parts of the `run` subcommands.

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "api/quarvproto/quarv_service.h"
#include "quarv-cli/cmd/run/run.h"
#include "quarv-cli/commandtree/command.h"
#include "quarv-cli/service/client/autostart.h"

namespace lumetra::runcmd {

inline constexpr const char* kRunSub = "runSub";

// A connected daemon client; the connection failure as it is.
Result<quarvproto::QuarvClient> Connect(client::ClientConnector& connector);
// The same with the failure decorated with the connection advice.
Result<quarvproto::QuarvClient> ConnectDecorated(client::ClientConnector& connector);

// A line on standard error that shows a long call is under way, only when
// standard error is a terminal and JSON output is off; standard output is
// left alone. Ends as done, or as failed when Fail was called.
class Activity {
 public:
  explicit Activity(const std::string& message);
  ~Activity();
  Activity(const Activity&) = delete;
  Activity& operator=(const Activity&) = delete;
  void Fail() { failed_ = true; }

 private:
  struct Display;
  std::unique_ptr<Display> display_;
  bool failed_ = false;
};

// The workers of `run delete` and `run update` (an absent source: no call).
Error deleteRuns(client::ClientConnector& connector, service::run::Deleter& deleter,
                 const std::vector<std::string>& ids, bool all, std::ostream& out);
Error updateRun(client::ClientConnector& connector, service::run::Updater& updater, const std::string& run_id,
                const std::optional<std::string>& source, std::ostream& out);

// render, invoke-render and prepare-render, in that order.
std::vector<std::unique_ptr<cli::Command>> NewRenderCommands(std::shared_ptr<client::ClientConnector> connector);
// rename, delete, export, import, update and logs, in that order.
std::vector<std::unique_ptr<cli::Command>> NewMaintenanceCommands(std::shared_ptr<client::ClientConnector> connector,
                                                                  const Services& services);

}  // namespace lumetra::runcmd
