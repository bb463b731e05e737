/*
 * Asks the target agent for the target's description and its process list, and writes both as JSON
 * files of the run. CollectTargetInfoStage keeps the description in memory for its InfoSupplier
 * and then writes three files from it. CollectTargetPIDStage registers its component, writes the
 * list with command lines filtered and masked, and leaves the list, or the error of a platform
 * without process listing, in the StageContext. ValidateTargetPIDStage reads only that cache, so
 * it has to run after the PID stage with the same context.
 */
#include "quarv-engine/recipe/stages/builtin/targetinfo.h"

#include <pwd.h>
#include <sys/stat.h>

#include <vector>

#include "api/targetagentproto/targetagent_service.h"
#include "quarv-engine/collector/collector.h"
#include "quarv-engine/logging/logx/logx.h"
#include "quarv-engine/message/grpcmsg/grpcmsg.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/run/fsops.h"
#include "quarv-engine/util/fileutil.h"
#include "quarv-engine/util/filepath.h"
#include "quarv-engine/util/oserror.h"
#include "quarv-engine/util/procstat/procstat.h"

namespace lumetra::recipe::stages {

namespace {

// Agent answers are data: text that is not valid UTF-8 is kept with the
// invalid bytes replaced rather than failing the whole run.
Result<std::string> encode(const util::OrderedJSON& value) {
  try {
    // An indent of -1 gives compact output on one line, and the false leaves non-ASCII characters
    // as UTF-8 instead of escaping them.
    return value.dump(-1, ' ', false, util::OrderedJSON::error_handler_t::replace);
  } catch (const std::exception& e) {
    return errors::New(e.what());
  }
}

Error writeFile(const std::string& path, const std::string& data) {
  // Others read these files while the run goes on: never half-written. They
  // are the run's, private to its user like the rest of the store, and
  // written as the store's files are: beneath their folder, through no link
  // another user controls, a new one given to the owner of the run.
  // The error names the file, whichever folder on the way failed.
  if (Error err = run::fsops::WriteFile(path, data, 0600)) return errors::Wrap("write " + path, err);
  return nullptr;
}

const TargetCollectorOutputs& targetInfoOutputs() {
  // Built on the first call and shared afterwards, so the returned reference stays valid for
  // callers.
  static const TargetCollectorOutputs outputs{
      collector::kTargetInfoCollectorName,
      {
          {"cr-collect-target-info-os.json", {"cr-collect-target-info-os", "1.1"}},
          {"cr-collect-target-info-cluster.json", {"cr-collect-target-info-cluster", "1.0"}},
          {"cr-collect-target-info-cpus.json", {"cr-collect-target-info-cpus", "1.0"}},
      }};
  return outputs;
}

}  // namespace

// Encodes fully before the file is touched, so a value that cannot be encoded leaves an existing
// file alone. Either failure carries the text of the underlying error and also keeps that error as
// a cause.
Error marshallAndWrite(const std::string& path, const util::OrderedJSON& value) {
  auto data = encode(value);
  if (!data.ok()) return errors::WithCauses("failed to marshal collector file to JSON - " + errors::TextOf(data.error()), {data.error()});
  if (Error err = writeFile(path, *data)) return errors::WithCauses("failed to write collector file - " + errors::TextOf(err), {err});
  return nullptr;
}

std::shared_ptr<CollectTargetInfoStage> NewCollectTargetInfoStage(OutputPathSupplier paths,
                                                                  TargetCollectorOutputSink sink,
                                                                  AgentConnSupplier agent) {
  auto s = std::make_shared<CollectTargetInfoStage>();
  s->OutputPathSupplier = std::move(paths);
  s->AgentSupplier = std::move(agent);
  s->TargetCollectorOutputSink = std::move(sink);
  // The outputs are announced here, at construction, so the sink knows of them before Execute runs
  // and even if it never does. An empty sink is skipped.
  if (s->TargetCollectorOutputSink) s->TargetCollectorOutputSink(targetInfoOutputs());
  return s;
}

util::OrderedJSON targetInfoOSJSON(const target::Description& info, int os_family) {
  // The family comes in as a number because WriteTargetInfo has already mapped, or refused, the
  // agent's text. OrderedJSON keeps the keys in the order given here.
  return util::OrderedJSON{{"os_family", os_family},
                           {"os_description", info.Os.OSDescription},
                           {"kernel_version", info.Os.KernelVersion}};
}

util::OrderedJSON targetInfoClusterJSON(const target::Description& info) {
  // Starting from an explicit array makes a target without clusters come out as [] rather than
  // null.
  auto out = util::OrderedJSON::array();
  for (const auto& c : info.ClusterInfo) out.push_back({{"id", c.ClusterID}, {"name", c.Name}});
  return out;
}

util::OrderedJSON targetInfoCPUsJSON(const target::Description& info) {
  auto out = util::OrderedJSON::array();
  // One object per CPU, in the agent's order; cluster_id refers to the id values of the cluster
  // file.
  for (const auto& c : info.CPUs) {
    out.push_back({{"core_number", c.CoreNumber}, {"cluster_id", c.ClusterID}, {"midr", c.Midr}, {"name", c.Name}});
  }
  return out;
}

StageResult CollectTargetInfoStage::Execute(StageContext& ctx) {
  // The supplier is asked now, not at construction, as the connection may be made by an earlier
  // stage. No supplier and a null connection end in the same error.
  auto agent = AgentSupplier ? AgentSupplier() : nullptr;
  if (!agent) return {nullptr, errors::New("no agent connection to collect target information through")};
  auto answer = agent->Client()->GetTargetInfo(ctx.Context, {});
  if (!answer.ok()) return {nullptr, answer.error()};
  // Set before any file is written, so InfoSupplier has the description even when writing fails.
  // Holders of an earlier pointer keep their own unchanged copy.
  info_ = std::make_shared<const target::Description>(collector::TargetInfoProtoToTargetDescription(*answer));
  // Without a path supplier the stage only collects: the description stays in memory and the stage
  // succeeds.
  if (!OutputPathSupplier) return {};
  return {nullptr, WriteTargetInfo(OutputPathSupplier())};
}

Error CollectTargetInfoStage::WriteTargetInfo(const std::vector<std::string>& paths) const {
  // The paths are used by position (0 os, 1 cluster, 2 cpus), so the count has to be right before
  // any of them is indexed.
  if (paths.size() != 3) {
    return message::Wrap("common.UNKNOWN_ERROR",
                         errors::New("error in CollectTargetInfoStage: output files are not configured properly - "
                                     "expecting 3 files"));
  }
  // Called before Execute has stored a description, this works on a default one instead of
  // dereferencing null.
  const target::Description info = info_ ? *info_ : target::Description{};
  int family = 0;
  // The match is exact and case-sensitive: "linux" gives 1, while "Linux" falls through to the
  // error. The initial 0 therefore never reaches a file.
  if (info.Os.OSFamily == "linux") {
    family = 1;
  } else if (info.Os.OSFamily == "android") {
    family = 4;
  } else if (info.Os.OSFamily == "windows") {
    family = 3;
  } else {
    // Returned before the first write, so an unsupported system leaves none of the three files
    // behind.
    return message::WithMetadata(message::New("engine.recipe.stages.collect_target_info_stage.UNSUPPORTED_OS"),
                                 {{"os", info.Os.OSFamily}});
  }
  std::vector<Error> failed;
  // All three writes run while the list is built, left to right, before the loop looks at any
  // result. A failed os file thus does not keep the cluster and cpus files from being written, and
  // the errors are reported together.
  for (Error err : {marshallAndWrite(paths[0], targetInfoOSJSON(info, family)),
                    marshallAndWrite(paths[1], targetInfoClusterJSON(info)),
                    marshallAndWrite(paths[2], targetInfoCPUsJSON(info))}) {
    if (err) failed.push_back(err);
  }
  if (failed.empty()) return nullptr;
  std::string locations;
  // Names all three paths, whichever failed: for /a, /b and /c the text is each path in
  // backquotes, with a comma and a space between them.
  for (const auto& p : paths) locations += (locations.empty() ? "`" : ", `") + p + "`";
  return message::WithMetadata(
      message::Wrap("engine.recipe.stages.collect_target_info_stage.WRITE_INFO_FILES", errors::Join(failed)),
      {{"locations", locations}});
}

namespace {

// The parent pid in the stat file of `pid` under `proc`.
std::optional<int32_t> ParentOf(const std::string& proc, int32_t pid) {
  const auto stat = util::ReadProcStat(pid, proc);
  // Nothing to read is an ordinary case here: the process may have ended since the agent listed
  // it.
  if (!stat) return std::nullopt;
  return stat->parent;
}

std::optional<std::string> UserNameOf(uid_t uid) {
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  // getpwuid_r returns 0 with a null result when the uid has no entry, so both have to be checked.
  // An entry too large for the buffer is an error and also gives no name.
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  // pw_name points into buf, so the name is copied out before buf goes away.
  return std::string(found->pw_name);
}

}  // namespace

CommandLineKeep OwnerAndWorkloadCommandLines(const std::string& run_dir, int32_t workload_pid,
                                             const std::string& proc) {
  std::optional<std::string> owner;
  struct stat st {};
  // The owner is looked up once, when the filter is made, not for each process. An empty run_dir
  // makes lstat fail, which leaves the owner unset and only the workload's tree kept.
  if (::lstat(run_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) owner = UserNameOf(st.st_uid);
  // Captures copies, so the filter may outlive the arguments it was made from.
  return [owner, workload_pid, proc](const ::ProcessInfo& p) {
    // A process whose user the agent did not name never counts as the owner's; it can still be
    // kept as part of the workload's tree.
    if (owner && !p.user().empty() && p.user() == *owner) return true;
    if (workload_pid <= 0) return false;
    // Up the parents to the workload or to the first process; a chain that
    // cannot be read, or loops, is no descendant.
    int32_t at = p.pid();
    // With workload 100, process 130 whose parent is 120, itself a child of 100, goes 130, 120,
    // 100 and is kept. An unrelated process climbs until the parent is 0, which ends the loop. The
    // hop limit ends cycles longer than the self-parent tested below.
    for (int hops = 0; at > 0 && hops < 4096; ++hops) {
      if (at == workload_pid) return true;
      auto parent = ParentOf(proc, at);
      if (!parent || *parent == at) return false;
      at = *parent;
    }
    return false;
  };
}

Error WritePIDList(const ::ProcessList& list, const std::string& path, const CommandLineMask& mask,
                   const CommandLineKeep& keep) {
  auto procs = util::OrderedJSON::array();
  for (const auto& p : list.processes()) {
    std::string line;
    // Without a keep filter every line is stored. The mask sees only lines that are kept; a
    // dropped one is written as an empty string, so the process still appears with its pid, name
    // and user.
    if (!keep || keep(p)) line = mask ? mask(p.command_line()) : p.command_line();
    procs.push_back({{"pid", p.pid()}, {"name", p.name()}, {"username", p.user()}, {"command_line", line}});
  }
  auto data = encode(util::OrderedJSON{{"processes", procs}});
  if (!data.ok()) {
    return message::Wrap("common.UNKNOWN_ERROR",
                         errors::WithCauses("failed to marshal PID collector file to JSON - " + errors::TextOf(data.error()), {data.error()}));
  }
  if (Error err = writeFile(path, *data)) {
    // The reason the system gave ("no space left on device") reaches the
    // user in the message itself, not only in the log.
    const int err_no = util::ErrnoOf(err);
    // The cause is the system's text when an errno can be found in the error, otherwise the
    // error's own text.
    return message::WithMetadata(message::Wrap("engine.recipe.stages.collect_target_pid_stage.WRITE_PID_FILE", err),
                                 {{"path", path}, {"cause", err_no != 0 ? util::ErrnoText(err_no) : err->Text()}});
  }
  return nullptr;
}

std::shared_ptr<CollectTargetPIDStage> NewCollectTargetPIDStage(AgentConnSupplier agent,
                                                                std::shared_ptr<run::RunManifestUpdater> updater,
                                                                CommandLineMask mask,
                                                                std::optional<int32_t> local_pid) {
  return std::make_shared<CollectTargetPIDStage>(std::move(agent), std::move(updater), std::move(mask), local_pid);
}

StageResult CollectTargetPIDStage::Execute(StageContext& ctx) {
  // Checked before the agent is asked, since without an updater there is neither a path nor a
  // registration for the list.
  if (!manifestUpdater_) {
    return {nullptr, message::Wrap("common.UNKNOWN_ERROR", errors::New("PID collector has no manifest updater"))};
  }
  auto agent = agentSupplier_ ? agentSupplier_() : nullptr;
  if (!agent) return {nullptr, errors::New("no agent connection to list the target's processes through")};
  auto list = agent->Client()->ListProcesses(ctx.Context, {});
  if (!list.ok()) {
    // Converted to a message so that its code can be compared. Failures other than the unsupported
    // platform are returned below in their original form.
    Error converted = message::FromGRPCStatus(list.error());
    auto m = message::IsMessage(converted);
    if (m && m->Code() == "agent.system_info.UNSUPPORTED_PLATFORM") {
      logx::FromContext(ctx.Context).Info("Target does not support process listing; skipping running-process collection");
      // The stage succeeds without a list, but the error is kept for ValidateTargetPIDStage, which
      // then reports this reason rather than a missing PID.
      ctx.CachedAgentProcessListErr = converted;
      return {};
    }
    return {nullptr, list.error()};
  }
  const std::string path = manifestUpdater_->ComponentPath(kTargetPIDsComponentPath);
  // The order matters from here on: register, sync to disk, write the folder entries, write the
  // file, and only then clear the pending mark. A failure on the way returns early and leaves the
  // component marked as pending.
  if (Error err = manifestUpdater_->AddComponentWithFlags(kTargetPIDsComponentPath,
                                                          {"cr-collect-target-pids-pids", "1.0"},
                                                          run::ComponentFlags{true, false})) {
    return {nullptr, err};
  }
  // The pending registration is on disk before any byte of the file.
  if (Error err = manifestUpdater_->SyncRegistrations()) return {nullptr, err};
  if (Error err = manifestUpdater_->WriteEntityDirs()) return {nullptr, err};
  // Stays empty for a list that is not this host's, because its users and pids cannot be looked up
  // in the local passwd data and /proc; WritePIDList then keeps every line, masked.
  CommandLineKeep keep;
  if (localPid_) {
    // The run folder: the component's path less its path in the run.
    const std::string component = kTargetPIDsComponentPath;
    // For a component x/y.json, the path /runs/r1/x/y.json gives /runs/r1/ with the separator
    // kept. A path that does not end in the component, or is nothing more than it, gives an empty
    // folder, and so no owner.
    const std::string run_dir = path.size() > component.size() && path.compare(path.size() - component.size(),
                                                                               component.size(), component) == 0
                                    ? path.substr(0, path.size() - component.size())
                                    : std::string();
    keep = OwnerAndWorkloadCommandLines(run_dir, *localPid_);
  }
  if (Error err = WritePIDList(*list, path, mask_, keep)) return {nullptr, err};
  if (Error err = manifestUpdater_->ClearPending(kTargetPIDsComponentPath)) return {nullptr, err};
  // Cached last, so later stages see a list only when its file has been written and its
  // registration completed.
  ctx.CachedAgentProcessList = std::make_shared<const ::ProcessList>(*list);
  return {};
}

std::shared_ptr<ValidateTargetPIDStage> NewValidateTargetPIDStage(int32_t pid) {
  return std::make_shared<ValidateTargetPIDStage>(pid);
}

Error ValidateTargetPIDStage::pidNotFoundError(int32_t pid) const {
  // The pid travels as metadata, as text, for the message to fill in.
  return message::WithMetadata(message::New("engine.recipe.stages.validate_target_pid_stage.PID_NOT_FOUND"),
                               {{"pid", std::to_string(pid)}});
}

StageResult ValidateTargetPIDStage::Execute(StageContext& ctx) {
  // The cached error goes first: when listing was not possible, nothing can be said about whether
  // the PID exists.
  if (ctx.CachedAgentProcessListErr) return {nullptr, ctx.CachedAgentProcessListErr};
  if (ctx.CachedAgentProcessList) {
    for (const auto& p : ctx.CachedAgentProcessList->processes()) {
      if (p.pid() == Pid) return {};
    }
  }
  // Reached when the list lacks the PID, and equally when no list was cached at all.
  return {nullptr, pidNotFoundError(Pid)};
}

}  // namespace lumetra::recipe::stages
