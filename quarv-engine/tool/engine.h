#pragma once
// What a tool integration works through on one machine: the Engine of a
// locality (the target, or the host the engine runs on), the run files it
// appends to, where its outputs are recorded, and the function that gives a
// locality by name. These are interfaces only; the agent-backed engine and
// the recipe job's collectors implement them.

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "quarv-engine/conductor/platform.h"
#include "quarv-engine/errors/errors.h"
#include "tessan-agent/process/direct.h"
#include "tessan-agent/process/launch.h"
#include "tessan-agent/process/startprocess.h"

namespace lumetra::tool {

// A live process started through an engine (defined with the agent-backed
// engine).
class ProcessHandle;

// An open, append-only file on the host.
class FileHandle {
 public:
  virtual ~FileHandle() = default;
  virtual Error Append(const std::string& text) = 0;
  // Later closes give the result of the first one.
  virtual Error Close() = 0;
  virtual Result<std::string> Path() const = 0;
};

// The operations one locality offers. Paths are paths on the locality,
// except those of CreateRunFile and ReadHostFile, which are host paths.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual Error Chown(const std::string& path, const std::string& owner, bool recursive) = 0;
  virtual Result<std::shared_ptr<FileHandle>> CreateRunFile(const std::string& host_path) = 0;
  virtual Result<std::string> CreateTempDir() = 0;
  virtual Error EndProgress(const std::string& tracker) = 0;
  // The result comes also together with an error (the agent's failure to
  // clean up after the command).
  virtual std::pair<std::optional<process::CommandResult>, Error> ExecCommand(
      const process::LaunchCommand& command) = 0;
  virtual conductor::PlatformConfiguration GetPlatform() const = 0;
  virtual void Log(const std::string& level, const std::string& message) = 0;
  virtual Error MakeWritable(const std::string& path, bool recursive) = 0;
  virtual Error Mkdir(const std::string& path) = 0;
  virtual Error PreserveTempDir(const std::string& path) = 0;
  virtual Result<std::string> ReadHostFile(const std::string& host_path) = 0;
  virtual Error Rm(const std::string& path, bool recursive, bool force) = 0;
  virtual Result<std::shared_ptr<ProcessHandle>> StartProcess(const process::StartProcess& request) = 0;
  virtual Error StartProgressTracker(const std::string& tracker) = 0;
  virtual Error UpdateProgress(const std::string& tracker, const std::string& message, double percent) = 0;
  virtual void WriteUserMessage(const std::string& level, const std::string& message) = 0;
};

// Options of a queued file retrieval.
struct TransferOptions {
  bool ImmediateRetrieval = false;
  std::vector<std::string> Exclude;
  bool BackgroundTransfer = false;
  bool Compressed = false;
  bool operator==(const TransferOptions&) const = default;
};

// Where an integration's outputs are recorded in the run.
class FileCollector {
 public:
  virtual ~FileCollector() = default;
  // Records a file already in the run directory; gives its path in the run.
  virtual Result<std::string> AddComponent(const std::string& entity_dir, const std::string& component_type,
                                           const std::string& file_name) = 0;
  // Queues a file on the locality to be fetched into the run.
  virtual Error QueueFileRetrieval(const std::string& entity_dir, const std::string& source_path,
                                   const std::string& file_name, const std::string& component_type,
                                   const TransferOptions& options) = 0;
};

// Stores capability outcome components in the run.
class CapabilityPublisher {
 public:
  virtual ~CapabilityPublisher() = default;
  virtual Error PublishCapabilityComponent(const std::string& entity_dir, const std::string& component_type,
                                           const std::string& file_name,
                                           const std::function<Error(const std::string& path)>& write) = 0;
};

// One machine a tool integration can act on.
struct EngineLocality {
  std::string Name;  // "target" or "host"
  std::shared_ptr<tool::Engine> Engine;
  std::shared_ptr<tool::FileCollector> FileCollector;
  std::shared_ptr<tool::CapabilityPublisher> CapabilityPublisher;
  std::string ToolsRoot;
  // Copies a file from the named locality into this one.
  std::function<Error(const std::string& source_locality, const std::string& source_path,
                      const std::string& destination_path)>
      CopyFrom;
};

inline constexpr const char* kTargetLocality = "target";
inline constexpr const char* kHostLocality = "host";

// Gives a locality by name.
using EngineLocalityResolver = std::function<Result<EngineLocality>(const std::string& name)>;

}  // namespace lumetra::tool
