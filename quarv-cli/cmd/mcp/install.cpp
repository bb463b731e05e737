// `mcp install` and `mcp uninstall`: the clients to act on, one engine call
// per client side by side under a progress display, then the results; and
// the detection line that `mcp status` shows too.

#include <chrono>
#include <thread>

#include "quarv-cli/cmd/grouping/grouping.h"
#include "quarv-cli/cmd/mcp/clients.h"
#include "quarv-cli/service/clijson/clijson.h"
#include "quarv-engine/mcpclientinstaller/clientids/clientids.h"
#include "quarv-engine/terminology/terminology.h"

namespace lumetra::mcpcmd {

namespace clientids = mcpclientinstaller::clientids;
using service::recipe::ActivityStyle;
using service::recipe::DisplayOptions;
using service::recipe::ProgressDisplay;
using service::recipe::Tracker;

namespace {

// The keys and texts that tell the two commands apart.
struct OperationCommand {
  std::string use;
  std::string shortDesc;
  std::string longDesc;
  std::string allUsage;
  // Ends in a space, because the display name and a full stop are appended to it for each client's
  // short description.
  std::string clientShortPrefix;
  // An empty id list stands for --all; a client subcommand passes exactly one id.
  std::function<Error(cli::Command&, const std::vector<std::string>&, const mcpClientDependencies&)> run;
};

// A command on which the flag cannot be found counts as one without --all.
bool AllFlag(const cli::Command& cmd) {
  cli::Flag* all = cmd.FindFlag("all");
  return all && all->GetBool();
}

// Builds the parent command with its --all flag and adds the client subcommands, all of which end
// in the same spec.run.
std::unique_ptr<cli::Command> newOperationCmd(const OperationCommand& spec, const mcpClientDependencies& deps) {
  auto cmd = std::make_unique<cli::Command>(spec.use);
  cmd->short_desc = spec.shortDesc;
  cmd->long_desc = spec.longDesc;
  cmd->annotations[grouping::kGroupAnnotation] = "mcpSub";
  cmd->args = rejectUnexpectedMCPArguments;
  // Persistent, so that `install cursor --all` is parsed and then refused.
  cmd->PersistentFlags().Bool("all", "", false, spec.allUsage);
  // Copied out of spec because the closures below outlive it: spec is a local variable of the
  // function that calls this one.
  auto run = spec.run;
  cmd->run = [run, deps](cli::Command& c, const std::vector<std::string>&) -> Error {
    if (!AllFlag(c)) return c.Help();
    return run(c, {}, deps);
  };
  const std::string prefix = spec.clientShortPrefix;
  addMCPClientCommands(
      *cmd, [prefix](const std::string& id) { return prefix + clientids::DisplayName(id) + "."; },
      [run, deps](cli::Command& c, const std::string& id) { return run(c, {id}, deps); });
  return cmd;
}

// The shared steps of both commands; `eligible` picks the clients of `--all`.
Error runMCPOperation(cli::Command& cmd, const std::vector<std::string>& ids, const mcpClientDependencies& deps,
                      const operationFunc& operation, const std::string& detectionKey, const std::string& progressKey,
                      const std::string& noneKey,
                      const std::function<bool(const ::quarv::MCPClientStatus&)>& eligible) {
  // Refused before connecting, so a contradictory command line changes nothing and needs no
  // engine.
  if (AllFlag(cmd) && !ids.empty()) return message::New("cli.cmd.mcp.common.CLIENT_AND_ALL");
  // A named client goes straight to the operation, with no listing and no eligibility test.
  // Installing for a client that is already configured therefore still calls the engine, whose
  // outcome is reported.
  if (ids.size() == 1 && !ids[0].empty()) {
    auto conn = deps.connect();
    if (!conn.ok()) return conn.error();
    Error err = runMCPOperations(cmd, conn->client, ids, operation, progressKey);
    // runMCPOperations joins its threads before it returns, so no task can still be using the
    // client when the connection is released. The release function may be empty here and is tested
    // first.
    return joinMCPErrors({err, conn->release ? conn->release() : nullptr});
  }
  // The empty client id asks for the full listing. The detection line is erased afterwards, so
  // that the progress lines of the operation take its place.
  auto listed = connectAndListWithProgress(cmd, deps, "", detectionKey, /*keepHeading=*/false);
  if (!listed.ok()) return listed.error();
  Statuses chosen;
  for (const auto& s : listed->listing.clients()) {
    if (eligible(s)) chosen.push_back(s);
  }
  const std::vector<std::string> targets = clientIDs(chosen);
  // With no eligible client the command writes a note and does not count as failed, unless writing
  // the note fails.
  Error err = targets.empty() ? writeMCPInfo(cmd, noneKey)
                              : runMCPOperations(cmd, *listed->client, targets, operation, progressKey);
  // Must come after the operations, which use the client of this same connection.
  return joinMCPErrors({err, listed->release()});
}

}  // namespace

// ------------------------------------------------------------------ commands

std::unique_ptr<cli::Command> newMCPInstallCmd(const mcpClientDependencies& deps) {
  const std::string product = terminology::GetProductFullName();
  OperationCommand spec;
  spec.use = "install";
  spec.shortDesc = "Install the " + product + " MCP server for an AI coding agent.";
  spec.longDesc = "Install the " + product +
                  " Model Context Protocol (MCP) server for an AI coding agent.\n\n"
                  "Specify a supported agent to configure, or use --all to configure every\n"
                  "available agent.";
  spec.allUsage = "Install the MCP server for all available AI coding agents.";
  spec.clientShortPrefix = "Install the MCP server for ";
  spec.run = runMCPInstall;
  return newOperationCmd(spec, deps);
}

std::unique_ptr<cli::Command> newMCPUninstallCmd(const mcpClientDependencies& deps) {
  const std::string product = terminology::GetProductFullName();
  OperationCommand spec;
  spec.use = "uninstall";
  spec.shortDesc = "Remove the " + product + " MCP server from an AI coding agent.";
  spec.longDesc = "Remove the " + product +
                  " Model Context Protocol (MCP) server from an AI coding agent.\n\n"
                  "Specify a supported agent, or use --all to remove the MCP server from every\n"
                  "detected agent where it is configured.";
  spec.allUsage = "Remove the MCP server from all detected agents where it is configured.";
  spec.clientShortPrefix = "Remove the MCP server from ";
  spec.run = runMCPUninstall;
  return newOperationCmd(spec, deps);
}

// ------------------------------------------------------------------ operations

operationFunc mcpInstallOperation(std::shared_ptr<const InstallerService> service) {
  // The closure holds the shared pointer by value, so the service lives as long as the operation
  // that calls it.
  return [service](const Context& ctx, const quarvproto::QuarvClient& client,
                   const std::string& id) -> Result<operationResponse> {
    auto r = service->Install(ctx, client, id);
    if (!r.ok()) return r.error();
    // Maps the outcome of the install call to the common form, which lets runMCPOperations treat
    // both commands alike.
    return operationResponse{r->status(), installOperationOutcome(r->outcome())};
  };
}

operationFunc mcpUninstallOperation(std::shared_ptr<const InstallerService> service) {
  return [service](const Context& ctx, const quarvproto::QuarvClient& client,
                   const std::string& id) -> Result<operationResponse> {
    auto r = service->Uninstall(ctx, client, id);
    if (!r.ok()) return r.error();
    return operationResponse{r->status(), uninstallOperationOutcome(r->outcome())};
  };
}

Error runMCPInstall(cli::Command& cmd, const std::vector<std::string>& ids, const mcpClientDependencies& deps) {
  return runMCPOperation(cmd, ids, deps, mcpInstallOperation(deps.service), "cli.cmd.mcp.install.DETECTION_PROGRESS",
                         "cli.cmd.mcp.install.PROGRESS", "cli.cmd.mcp.install.NONE_AVAILABLE",
                         [](const ::quarv::MCPClientStatus& s) {
                           // Of three detected and supported clients in the states CONFIGURED,
                           // NOT_CONFIGURED and CONFLICT, --all picks only the second. A conflict
                           // is left alone and not overwritten in bulk.
                           return s.detected() && !mcpClientDetectedButUnsupported(&s) &&
                                  s.registration_state() == ::quarv::MCP_CLIENT_REGISTRATION_STATE_NOT_CONFIGURED;
                         });
}

Error runMCPUninstall(cli::Command& cmd, const std::vector<std::string>& ids, const mcpClientDependencies& deps) {
  return runMCPOperation(cmd, ids, deps, mcpUninstallOperation(deps.service),
                         "cli.cmd.mcp.uninstall.DETECTION_PROGRESS", "cli.cmd.mcp.uninstall.PROGRESS",
                         "cli.cmd.mcp.uninstall.NONE_AVAILABLE", [](const ::quarv::MCPClientStatus& s) {
                           // Support is not tested here, unlike for install: a detected client
                           // that is unsupported but still configured is included in the removal.
                           return s.detected() &&
                                  s.registration_state() == ::quarv::MCP_CLIENT_REGISTRATION_STATE_CONFIGURED;
                         });
}

// Runs the operation for all ids at once and waits for all of them. One failure does not stop the
// others, and the results keep the order of ids, whichever call ends first.
Error runMCPOperations(cli::Command& cmd, const quarvproto::QuarvClient& client, const std::vector<std::string>& ids,
                       const operationFunc& operation, const std::string& progressKey) {
  auto progress = startMCPProgress(cmd, ids, progressKey);
  if (!progress.ok()) return progress.error();

  // One task per client; each writes only its own slot and its own line.
  std::vector<operationResult> results(ids.size());
  std::vector<std::thread> tasks;
  tasks.reserve(ids.size());
  const Context ctx = cmd.Ctx();
  for (size_t i = 0; i < ids.size(); ++i) {
    // The index is captured by value because the loop goes on changing it. The rest can be
    // captured by reference, since the threads are joined before these locals end.
    tasks.emplace_back([&, i] {
      // The time limit belongs to one call and starts inside its task, so a slow client does not
      // use up the time of another. It derives from the command's context, so cancelling that
      // reaches all the calls.
      auto [call, cancel] = Context::WithTimeout(ctx, kMCPCallTimeout);
      auto r = operation(call, client, ids[i]);
      cancel();
      markMCPProgressComplete(progress->lines, i, !r.ok());
      operationResult& slot = results[i];
      if (!r.ok()) {
        // No status came back, so the output carries just the id that was asked for and the
        // message.
        slot.output.Client.ID = ids[i];
        // The output takes the extracted message, while the slot keeps the whole error for the
        // details printed later.
        slot.output.Client.Error = clijson::ExtractGRPCMessage(r.error());
        slot.err = r.error();
      } else {
        slot.output.Client = clientOutput(r->status);
        slot.output.Outcome = r->outcome;
      }
    });
  }
  // Results may be read only from here on; before the joins a task could still be writing its
  // slot.
  for (auto& t : tasks) t.join();
  // Stopped before any result is printed, so that a redraw cannot land in the middle of it. In
  // JSON mode there is no display to stop.
  if (progress->display) progress->display->Stop();  // returns once the last state is drawn

  util::OrderedJSON outputs = util::OrderedJSON::array();
  std::vector<Error> failures;
  for (const auto& r : results) {
    outputs.push_back(r.output.ToJSON());
    if (r.err) failures.push_back(r.err);
  }
  // A single failure is returned as it is and not wrapped in a join. Three clients with one
  // failure give that error itself, with two failures a joined one.
  Error combined = failures.empty() ? nullptr : failures.size() == 1 ? failures[0] : errors::Join(failures);

  // The JSON lists successful and failed clients together, along with the combined error.
  if (mcpJSONOutput()) return writeMCPJSON(cmd, outputs, combined);
  // In text mode the progress lines have already shown each success, so there is nothing left to
  // print.
  if (!combined) return nullptr;
  std::ostream& out = cmd.OutOrStdout();
  for (size_t i = 0; i < results.size(); ++i) {
    // ids and results share their indexes, so the heading names the client whose call failed.
    if (!results[i].err) continue;
    out << ids[i] << ":\n";
    writeMCPErrorWithDetailsAndIndent(out, results[i].err, 2);
    writeMCPCommandFailureDetails(out, results[i].err);
    out << "\n";
  }
  out.flush();
  // The details are already on the output; the mark records that, while the error still makes the
  // command fail.
  return clijson::MarkErrorHandled(combined);
}

// Shows a progress line while the full listing is made. A lookup of one named client skips the
// display.
Result<Listed> connectAndListWithProgress(cli::Command& cmd, const mcpClientDependencies& deps,
                                          const std::string& clientID, const std::string& progressKey,
                                          bool keepHeading) {
  if (!clientID.empty()) return connectAndList(cmd.Ctx(), deps.connect, *deps.service, clientID);
  auto progress = startMCPStatusProgress(cmd, progressKey);
  if (!progress.ok()) return progress.error();
  auto listed = connectAndList(cmd.Ctx(), deps.connect, *deps.service, "");
  // In JSON mode there is neither a display nor a line, so this return also keeps lines[0] below
  // from being read out of range.
  if (!progress->display) return listed;
  if (listed.ok() && keepHeading) {
    // The text is changed before the line is marked complete, because the display stops by itself
    // after that and would not draw a later change.
    progress->lines[0]->SetMessage(mcpMessageText("cli.cmd.mcp.status.DETECTED_HEADING"));
  }
  // Done on failure too: the display ends only when its line is finished, so without this the wait
  // below would not return.
  markMCPProgressComplete(progress->lines, 0, !listed.ok());
  progress->Wait();  // the display stops by itself once its line is finished
  // A failed detection stays visible, and so does a line that now serves as a heading.
  if (!listed.ok() || keepHeading) return listed;
  // Up to the detection line, and erase it.
  cmd.ErrOrStderr() << "\x1b[A\x1b[K";
  cmd.ErrOrStderr().flush();
  return listed;
}

// ------------------------------------------------------------------ progress display

Result<mcpProgress> startMCPProgress(cli::Command& cmd, const std::vector<std::string>& ids, const std::string& key) {
  // The display does not stop by itself here; runMCPOperations stops it after joining its tasks.
  return startMCPProgressWriter(cmd, ids, key, /*autoStop=*/false, "done", "failed", " - ");
}

Result<mcpProgress> startMCPStatusProgress(cli::Command& cmd, const std::string& key) {
  // One line with an empty client label. The separator is empty too, which is why " failed" brings
  // its own leading space.
  return startMCPProgressWriter(cmd, {""}, key, /*autoStop=*/true, "", " failed", "");
}

DisplayOptions configureMCPProgressWriter(bool autoStop, const std::string& doneText, const std::string& errorText,
                                          const std::string& separator) {
  DisplayOptions o;  // the default bar length and activity look
  o.AutoStop = autoStop;
  o.RefreshInterval = std::chrono::milliseconds(40);
  o.Separator = separator;
  ActivityStyle style;
  style.DoneText = colourText(doneText, {kGreen});
  style.ErrorText = colourText(errorText, {kRed});
  o.Activity = style;
  return o;
}

Result<mcpProgress> startMCPProgressWriter(cli::Command& cmd, const std::vector<std::string>& labels,
                                           const std::string& key, bool autoStop, const std::string& doneText,
                                           const std::string& errorText, const std::string& separator) {
  mcpProgress p;
  // JSON mode returns an empty progress with no lines and a null display, so callers must test the
  // display before using it.
  if (mcpJSONOutput()) return p;
  // Lines and their texts first: a label that cannot be looked up starts
  // nothing.
  for (const auto& label : labels) {
    auto text = mcpMessageTextWithMetadata(key, {{"client", label}});
    if (!text.ok()) return text.error();
    // Shared between this list and the display: a task marks the line through the list, and the
    // display draws the new state.
    p.lines.push_back(std::make_shared<Tracker>(*text));
  }
  p.display = std::make_unique<ProgressDisplay>(cmd.ErrOrStderr(),
                                                configureMCPProgressWriter(autoStop, doneText, errorText, separator));
  // The lines are added in label order before rendering starts, so index i in lines belongs to
  // label i.
  for (const auto& line : p.lines) p.display->AppendTracker(line);
  p.display->Render();
  return p;
}

void markMCPProgressComplete(const std::vector<std::shared_ptr<Tracker>>& lines, size_t index, bool failed) {
  // Makes the call harmless in JSON mode, where there are no lines, so the tasks need not ask
  // which mode they run in.
  if (lines.empty() || index >= lines.size()) return;
  if (failed) {
    lines[index]->MarkAsErrored();
  } else {
    lines[index]->MarkAsDone();
  }
}

}  // namespace lumetra::mcpcmd
