#pragma once
// The engine object of tool scripts: the 28 functions through which a stage
// acts on one locality (commands and processes, directories, output files,
// run and host files, logs, user messages, progress, feature flags, the
// platform, other localities, copies and capability reports), the records
// behind it, and the script objects of processes and run files.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quarv-engine/capabilities/capabilities.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/scriptutils/async.h"
#include "quarv-engine/scriptutils/decode.h"
#include "quarv-engine/scriptutils/interpreter.h"
#include "quarv-engine/scriptutils/types.h"
#include "quarv-engine/scriptutils/value.h"
#include "quarv-engine/tool/engine.h"
#include "quarv-engine/tool/pipe.h"
#include "quarv-engine/tool/process.h"
#include "quarv-engine/tool/scripted/scripted.h"
#include "quarv-engine/tool/tool.h"

namespace lumetra::tool::scripted {

class ScriptToolInstance;

// ---- script-side records ----

struct OutputMetadata {
  std::string ComponentType;
  std::string Version;
  static const scriptutils::RecordDesc& Fields();
};

struct TransferOptions {
  bool ImmediateRetrieval = false;
  std::vector<std::string> Exclude;
  bool BackgroundTransfer = false;
  bool Compressed = false;
  static const scriptutils::RecordDesc& Fields();
};

struct StreamRedirect {
  std::string Redirect;
  std::string Path;
  static const scriptutils::RecordDesc& Fields();
};

struct ExecOptions {
  bool AsPrivileged = false;
  std::vector<std::string> Affinity;
  std::string WorkingDirectory;
  std::map<std::string, std::string> Environment;
  static const scriptutils::RecordDesc& Fields();
};

struct ProcessOptions {
  bool AsPrivileged = false;
  std::vector<std::string> Affinity;
  std::string WorkingDirectory;
  std::map<std::string, std::string> Environment;
  bool StdinOpen = false;
  StreamRedirect Stdout;
  StreamRedirect Stderr;
  static const scriptutils::RecordDesc& Fields();
};

struct CapabilityData {
  std::string State;
  scriptutils::ValueMap Payload;
  static const scriptutils::RecordDesc& Fields();
};

// A script argument as read out of the interpreter during the call: absent
// when the script did not pass it; a passed null or undefined is present
// with an absent tree.
struct ScriptArgument {
  bool Passed = false;
  scriptutils::Value Tree;
  Error ReadError;
};
ScriptArgument ReadArgument(JSContextRef ctx, const std::vector<JSValueRef>& args, size_t index);

// Decodes a read argument as a script value would be decoded ("argument is
// nil" when not passed, "type mismatch" for null or undefined; strict
// decoding refuses nulls inside it).
Error DecodeArgument(const ScriptArgument& arg, const scriptutils::TypeDesc& type, void* dest,
                     const scriptutils::Patterns& allowed_unset, bool lenient,
                     const scriptutils::Patterns& allowed_unused);
template <typename T>
Error DecodeArgument(const ScriptArgument& arg, T* dest, const scriptutils::Patterns& allowed_unset, bool lenient,
                     const scriptutils::Patterns& allowed_unused) {
  return DecodeArgument(arg, scriptutils::TypeOf<T>(), dest, allowed_unset, lenient, allowed_unused);
}

// ---- errors ----

// readHostFile's failure for a host file that does not exist or may not be
// read: its text and causes are those of the cause; scripts see
// `unavailable` on the error's value.
class hostFileUnavailable final : public ErrorValue, public scriptutils::ScriptRecordError {
 public:
  explicit hostFileUnavailable(Error cause) : Cause(std::move(cause)) {}
  std::string Text() const override { return errors::TextOf(Cause); }
  std::vector<Error> Causes() const override { return {Cause}; }
  const scriptutils::RecordDesc& ScriptRecord() const override;
  const void* ScriptRecordData() const override { return &record_; }

  Error Cause;
  bool Unavailable = true;

 private:
  struct Record {
    bool Unavailable = true;
    static const scriptutils::RecordDesc& Fields();
  };
  Record record_;
};

// Whether a host read failure means the file is missing or unreadable.
bool IsHostFileUnavailable(const Error& err);

// What a FileCollector may offer besides its interface: the path in the run
// that AddComponent would give, without recording anything. Run files of a
// collector that offers it are created before they are recorded, so that a
// failure leaves neither a file nor a manifest entry.
class ComponentPathProvider {
 public:
  virtual ~ComponentPathProvider() = default;
  virtual Result<std::string> ComponentPath(const std::string& entity_dir, const std::string& file_name) = 0;
};

// ---- capability identifiers ----

inline constexpr const char* kCounterCollectionInvalidKey = "engine.tool.COUNTER_COLLECTION_INVALID";

struct registeredCounterCapability {
  capabilities::ComponentType componentType;
  CapabilityData data;
};

// The capability IDs one tool instance has reported or is reporting, and the
// counter series it has stored; shared by all its engine objects.
class capabilityIDRegistry {
 public:
  // False when the ID is taken; otherwise takes it.
  bool reserve(const std::string& id);
  void release(const std::string& id);
  Error validateBindings(const std::vector<capabilities::CPUCounterBinding>& bindings);
  void registerCounter(const std::string& id, registeredCounterCapability capability);

 private:
  std::mutex mu;
  std::set<std::string> ids;
  std::map<std::string, registeredCounterCapability> counterCapabilities;
};

bool isCapabilityIDValid(const std::string& id);

// ---- the records behind an engine object ----

// The runtime is held weakly throughout: the objects live in the runtime's
// interpreter.
struct BoundEngineContext {
  std::shared_ptr<Engine> eng;
  std::shared_ptr<const IntegrationContext> ic;
  std::weak_ptr<scriptutils::AsyncHelper> asyncHelper;
  std::shared_ptr<FileCollector> fileCollector;
  std::shared_ptr<CapabilityPublisher> capabilityPublisher;
  std::shared_ptr<capabilityIDRegistry> registeredCapabilityIDs;
  // The locality the object is bound to (for the publish functions of
  // staged outcomes).
  EngineLocality locality;

  Result<scriptutils::LoopValueBuilder> ExecCommand(const ScriptArgument& cmd, const ScriptArgument& opts) const;
  Result<scriptutils::LoopValueBuilder> StartProcess(const ScriptArgument& cmd, const ScriptArgument& opts) const;
  Result<scriptutils::LoopValueBuilder> CreateRunFile(const std::string& name, const ScriptArgument& md) const;
  Error AddToolCapability(const std::string& id, const ScriptArgument& md, const ScriptArgument& data) const;
  Error addToolCapability(const std::string& id, const ScriptArgument& md, const ScriptArgument& data) const;
  Error EmitOutput(const std::string& remote_path, const std::string& name, const ScriptArgument& md,
                   const ScriptArgument& opts) const;
  Result<std::string> ReadHostFile(const std::string& host_path) const;
  std::map<std::string, std::string> GetPlatform() const;
  bool IsFullCaptureSupportEnabled() const { return ic->FeatureFlags.FullCaptureSupport; }
  bool IsDrevikTimelineEnabled() const { return ic->FeatureFlags.DrevikTimeline; }
  bool IsCPUSchedulingEnabled() const { return ic->FeatureFlags.CPUScheduling; }
};

struct boundScriptEngine {
  EngineLocality locality;
  EngineLocalityResolver resolveLocality;
  BoundEngineContext bec;
  std::weak_ptr<scriptutils::AsyncHelper> asyncHelper;
  std::function<Result<scriptutils::ScriptValue>(const EngineLocality&)> bindLocality;
};

// The names of the engine object's functions, in the order they are set.
const std::vector<std::string>& EngineObjectFunctionNames();

// Builds the engine object of `instance` for one locality.
Result<scriptutils::ScriptValue> newEngineObject(ScriptToolInstance& instance, scriptutils::Interpreter& vm,
                                                 std::shared_ptr<const IntegrationContext> ic,
                                                 const EngineLocality& locality);

// ---- processes ----

// The mode of a redirection word (any letter case; "" is NONE), -1 for none
// of them.
int jsRedirectToStream(const std::string& word);

struct ProcessHandleBindingOptions {
  bool StdinOpen = false;
  process::RedirectMode StdoutRedirectMode = process::RedirectMode::NONE;
  process::RedirectMode StderrRedirectMode = process::RedirectMode::NONE;
};

struct BoundReader {
  std::weak_ptr<scriptutils::AsyncHelper> asyncHelper;
  std::shared_ptr<Reader> reader;
};

struct BoundProcessHandle {
  std::shared_ptr<ProcessHandle> ph;
  std::weak_ptr<scriptutils::AsyncHelper> asyncHelper;
  BoundReader stdoutReader;
  BoundReader stderrReader;
  bool stdinOpen = false;
};

// Builds the process handle object; called on the loop task.
Result<scriptutils::ScriptValue> BindProcessHandle(scriptutils::Interpreter& vm,
                                                   const std::shared_ptr<scriptutils::AsyncHelper>& helper,
                                                   std::shared_ptr<ProcessHandle> ph,
                                                   const ProcessHandleBindingOptions& options);

// The engine side of a run file object. Calls are served one after another
// in the order the script made them.
class BoundHostFile : public std::enable_shared_from_this<BoundHostFile> {
 public:
  BoundHostFile(std::shared_ptr<FileHandle> handle, std::shared_ptr<scriptutils::AsyncHelper> helper)
      : handle_(std::move(handle)), asyncHelper_(std::move(helper)) {}
  // Called on the loop task: queue the call and give its promise.
  Result<scriptutils::ScriptValue> append(const std::string& text);
  Result<scriptutils::ScriptValue> close();
  std::string path() const;

 private:
  struct Op {
    bool close = false;
    std::string text;
    bool done = false;
    Error result;
  };
  Error complete(const std::shared_ptr<Op>& op);
  Error execute(Op& op);

  std::shared_ptr<FileHandle> handle_;
  std::weak_ptr<scriptutils::AsyncHelper> asyncHelper_;
  std::mutex queueMu_;
  std::vector<std::shared_ptr<Op>> queue_;  // not yet executed, in call order
  size_t head_ = 0;
  std::mutex runMu_;  // held while executing calls
  Error closeErr_;
};

}  // namespace lumetra::tool::scripted
