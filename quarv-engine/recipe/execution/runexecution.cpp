#include "quarv-engine/recipe/execution/runexecution.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "api/targetagentproto/targetagent_service.h"
#include "quarv-engine/agent/causecontext.h"
#include "quarv-engine/cdf/migration.h"
#include "quarv-engine/logging/logx/logx.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/packages/manager/manager.h"
#include "quarv-engine/targetsession/targetsession.h"
#include "quarv-engine/telemetry/telemetry.h"
#include "quarv-engine/util/atomicfile.h"
#include "quarv-engine/util/fd/fd.h"
#include "quarv-engine/util/paths.h"
#include "quarv-engine/util/quote/quote.h"

namespace lumetra::recipe {

namespace fs = std::filesystem;

namespace {

std::string quoted(const std::string& s) { return util::QuoteText(s); }

Error noCollectorForFile(const std::string& path) {
  return errors::New("cannot collect file '" + path + "': no Collector configured for run");
}
Error noCollectorForComponent(const std::string& path) {
  return errors::New("cannot store component '" + path + "': no Collector configured for run");
}

std::string joinEntity(const std::string& entity_dir, const std::string& file_name) {
  if (entity_dir.empty()) return file_name;
  return entity_dir + "/" + file_name;
}

}  // namespace

// ---- host files ----

Result<std::string> FileHandler::ReadFile(const std::string& path) const {
  // The folder is found as a user's folder is (no link another user
  // controls is followed on the way), then the file is opened in it, never
  // through a link at its own name. Devices and the kernel's files are
  // read too.
  auto found = util::UserFile::Open(path);
  if (!found.ok()) return errors::New("open " + path + ": " + found.error()->Text());
  if (found->FolderMissing()) return errors::New("open " + path + ": " + std::strerror(ENOENT));
  int fd = ::openat(found->DirFd(), found->Name().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errors::New("open " + path + ": " + std::strerror(errno));
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = util::RetryOnEINTR([&] { return ::read(fd, buf, sizeof buf); });
    if (n < 0) {
      Error err = errors::New("read " + path + ": " + std::strerror(errno));
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > kMaxScriptHostFileBytes) {
      ::close(fd);
      return errors::New("host file " + quoted(path) + " is larger than 64 MiB");
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// ---- the plain operations ----

const recipe::RecipeCtx& RunExecutionContext::GetRecipeCtx() const {
  static const recipe::RecipeCtx kNone;
  return RecipeCtx ? *RecipeCtx : kNone;
}

std::optional<target::Description> RunExecutionContext::TargetInfo() const {
  if (!TargetInfoSupplier) return std::nullopt;
  auto d = TargetInfoSupplier();
  if (!d) return std::nullopt;
  return *d;
}

Result<run::ToolCapabilities> RunExecutionContext::GetToolCapabilities(int64_t run_index, const std::string& tool_name,
                                                                       int64_t invocation) const {
  const int64_t runs = static_cast<int64_t>(RunCapabilities.size());
  if (run_index < 0 || run_index >= runs || run_index >= static_cast<int64_t>(RunDescriptions.size())) {
    return errors::New("GetToolCapabilities: run index " + std::to_string(run_index) + " out of bounds for " +
                       std::to_string(runs) + " runs");
  }
  const auto i = static_cast<size_t>(run_index);
  const run::RunCapabilities& caps = RunCapabilities[i];
  const run::RunDescription& desc = RunDescriptions[i];
  // A run that recorded no tools-used list has nothing to search; a
  // recorded list is searched even when it is empty.
  if (desc.ToolsUsed.Filled()) {
    auto migrated = cdf::MigrateToolName(tool_name, caps.Migrations);
    if (!migrated.ok()) return migrated.error();
    bool found = false;
    for (const auto& used : desc.ToolsUsed) {
      const bool name_matches = used.Tool == tool_name || (migrated->changed && used.Tool == migrated->value);
      if (name_matches && used.Invocation == invocation) {
        found = true;
        break;
      }
    }
    if (!found) {
      return errors::New("GetToolCapabilities: tool " + quoted(tool_name) + " invocation " +
                         std::to_string(invocation) + " not found for run index " + std::to_string(run_index));
    }
  }
  const std::string key = "tool/" + tool_name + "/" + std::to_string(invocation);
  if (auto it = caps.CapabilitiesPerTool.find(key); it != caps.CapabilitiesPerTool.end()) return it->second;
  auto migrated = cdf::MigratePath(key, caps.Migrations);
  if (!migrated.ok()) return migrated.error();
  if (migrated->changed) {
    if (auto it = caps.CapabilitiesPerTool.find(migrated->value); it != caps.CapabilitiesPerTool.end()) {
      return it->second;
    }
  }
  return run::ToolCapabilities{};
}

std::string RunExecutionContext::ToolsDir() const {
  if (!ToolPathsSupplier) return "";
  return ToolPathsSupplier().DeployedToolsDirectory;
}

std::string RunExecutionContext::GetTool(const std::string& name, const std::string& version) const {
  if (!PlatformConfigurationSupplier || !TargetFilesystemSupplier) return "";
  const conductor::PlatformConfiguration platform = PlatformConfigurationSupplier();
  auto target_fs = TargetFilesystemSupplier();
  if (!target_fs) return "";
  return tool::deployer::GetToolPath(name, version, platform.Architecture, platform.OS, ToolsDir(), *target_fs);
}

std::map<std::string, std::string> RunExecutionContext::ToolVersions() const {
  return RecipeCtx ? RecipeCtx->ToolVersions : std::map<std::string, std::string>{};
}

DiscoveryCacheContext RunExecutionContext::GetDiscoveryCacheContext() const {
  if (!AgentSupplier) return {};
  auto conn = AgentSupplier();
  if (!conn || conn->AgentContext().Done()) return {};
  return DiscoveryCacheContext{conn, ToolsDir()};
}

void RunExecutionContext::LogInfo(const Context& ctx, const std::string& text) { logx::FromContext(ctx).Info(text); }

void RunExecutionContext::LogWarn(const Context& ctx, const std::string& text) { logx::FromContext(ctx).Warn(text); }

void RunExecutionContext::WriteUserMessage(const Context& ctx, const std::string& level, const std::string& message) {
  auto log = logx::FromContext(ctx).WithFields({{"messageLevel", level}, {"message", message}});
  if (!UsrMessageWriter) {
    log.Error("user message requested with no user message writer configured");
    return;
  }
  log.Info("writing user message");
  UsrMessageWriter->Write(level, message);
}

Result<std::string> RunExecutionContext::ReadHostFile(const std::string& path) const {
  return FileHandler.ReadFile(path);
}

Error RunExecutionContext::QueueFileRetrieval(const std::string& target_path, const std::string& dest_relative_path,
                                              const cdf::ComponentType& type, const tool::TransferOptions& options) {
  if (!Collector) return noCollectorForFile(target_path);
  auto platform = TargetPlatform ? TargetPlatform() : nullptr;
  if (!platform) return errors::New("cannot collect file '" + target_path + "': the target platform is not known yet");
  return Collector->QueueFileRetrieval(*platform, AgentSupplier, GetRecipeCtx().OutputDir, target_path,
                                       dest_relative_path, type, options);
}

Result<conductor::RunCommandOutput> RunExecutionContext::RunCommand(const Context& ctx,
                                                                    const std::shared_ptr<cmdsync::CommandState>&,
                                                                    const conductor::RunCommandSpecificType& command) {
  auto platform = TargetPlatform ? TargetPlatform() : nullptr;
  if (!platform) return errors::New("cannot run a command: the target platform is not known yet");
  return command.Execute(ctx, *platform, GetRecipeCtx().OutputDir);
}

Result<std::string> RunExecutionContext::StoreComponent(const std::string& relative_path,
                                                        const cdf::ComponentType& type) {
  if (!Collector) return noCollectorForComponent(relative_path);
  return Collector->StoreComponent(relative_path, type);
}

// ---- localities of flows without a run ----

Result<std::string> NoRunFileCollector::AddComponent(const std::string& entity_dir, const std::string&,
                                                     const std::string& file_name) {
  return noCollectorForComponent(joinEntity(entity_dir, file_name));
}

Error NoRunFileCollector::QueueFileRetrieval(const std::string&, const std::string& source_path, const std::string&,
                                             const std::string&, const tool::TransferOptions&) {
  return noCollectorForFile(source_path);
}

Error NoRunFileCollector::PublishCapabilityComponent(const std::string& entity_dir, const std::string&,
                                                     const std::string& file_name,
                                                     const std::function<Error(const std::string&)>&) {
  return noCollectorForComponent(joinEntity(entity_dir, file_name));
}

Result<std::string> NoRunFileCollector::ComponentPath(const std::string& entity_dir, const std::string& file_name) {
  return noCollectorForComponent(joinEntity(entity_dir, file_name));
}

// ---- copies between localities ----

Error checkCopyDestination(const std::string& destination, const std::vector<std::string>& allowed_dirs) {
  auto refused = [&] {
    return errors::New("copy destination " + quoted(destination) +
                       " is outside the run and the tool's temporary directories");
  };
  fs::path dest = fs::path(destination).lexically_normal();
  if (destination.empty() || !dest.is_absolute()) return refused();
  std::error_code ec;
  // Links on the way are followed, so a link inside an allowed directory
  // cannot lead the copy out of it.
  fs::path resolved = fs::weakly_canonical(dest, ec);
  if (ec) return refused();
  for (const auto& dir : allowed_dirs) {
    if (dir.empty()) continue;
    fs::path base = fs::weakly_canonical(fs::path(dir).lexically_normal(), ec);
    if (ec) continue;
    // The directory itself is no file.
    if (util::IsChildPath(base.string(), resolved.string())) return nullptr;
  }
  return refused();
}

const TelemetrySpecificationLookup* RunExecutionContext::TelemetrySpecifications() const {
  return &telemetry::ProcessCatalog();
}

}  // namespace lumetra::recipe
