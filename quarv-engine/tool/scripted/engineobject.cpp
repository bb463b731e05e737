// The engine object of tool scripts and the script objects of processes and
// run files.

#include "quarv-engine/tool/scripted/engineobject.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <regex>
#include <system_error>

#include "quarv-engine/message/message.h"
#include "quarv-engine/run/relpath.h"
#include "quarv-engine/scriptutils/decode.h"
#include "quarv-engine/scriptutils/hostobjects.h"
#include "quarv-engine/tool/counters.h"
#include "quarv-engine/util/atomicfile.h"

namespace lumetra::tool::scripted {

namespace sv = scriptutils;

// ---- records ----

const sv::RecordDesc& OutputMetadata::Fields() {
  static const auto d = sv::RecordBuilder<OutputMetadata>("OutputMetadata")
                            .Field("ComponentType", &OutputMetadata::ComponentType, "name")
                            .Field("Version", &OutputMetadata::Version, "version")
                            .Build();
  return *d;
}

const sv::RecordDesc& TransferOptions::Fields() {
  static const auto d = sv::RecordBuilder<TransferOptions>("TransferOptions")
                            .Field("ImmediateRetrieval", &TransferOptions::ImmediateRetrieval, "immediateRetrieval")
                            .Field("Exclude", &TransferOptions::Exclude, "exclude")
                            .Field("BackgroundTransfer", &TransferOptions::BackgroundTransfer, "backgroundTransfer")
                            .Field("Compressed", &TransferOptions::Compressed, "compressed")
                            .Build();
  return *d;
}

const sv::RecordDesc& StreamRedirect::Fields() {
  static const auto d = sv::RecordBuilder<StreamRedirect>("StreamRedirect")
                            .Field("Redirect", &StreamRedirect::Redirect, "redirect")
                            .Field("Path", &StreamRedirect::Path, "path")
                            .Build();
  return *d;
}

const sv::RecordDesc& ExecOptions::Fields() {
  static const auto d = sv::RecordBuilder<ExecOptions>("ExecOptions")
                            .Field("AsPrivileged", &ExecOptions::AsPrivileged, "asPrivileged")
                            .Field("Affinity", &ExecOptions::Affinity, "affinity")
                            .Field("WorkingDirectory", &ExecOptions::WorkingDirectory, "workingDirectory")
                            .Field("Environment", &ExecOptions::Environment, "environment")
                            .Build();
  return *d;
}

const sv::RecordDesc& ProcessOptions::Fields() {
  static const auto d = sv::RecordBuilder<ProcessOptions>("ProcessOptions")
                            .Field("AsPrivileged", &ProcessOptions::AsPrivileged, "asPrivileged")
                            .Field("Affinity", &ProcessOptions::Affinity, "affinity")
                            .Field("WorkingDirectory", &ProcessOptions::WorkingDirectory, "workingDirectory")
                            .Field("Environment", &ProcessOptions::Environment, "environment")
                            .Field("StdinOpen", &ProcessOptions::StdinOpen, "stdinOpen")
                            .Field("Stdout", &ProcessOptions::Stdout, "stdout")
                            .Field("Stderr", &ProcessOptions::Stderr, "stderr")
                            .Build();
  return *d;
}

const sv::RecordDesc& CapabilityData::Fields() {
  static const auto d = sv::RecordBuilder<CapabilityData>("CapabilityData")
                            .Field("State", &CapabilityData::State, "state")
                            .Field("Payload", &CapabilityData::Payload, "payload")
                            .Build();
  return *d;
}

const sv::RecordDesc& hostFileUnavailable::Record::Fields() {
  static const auto d = sv::RecordBuilder<Record>("hostFileUnavailable")
                            .Field("Unavailable", &Record::Unavailable, "unavailable")
                            .Build();
  return *d;
}

const sv::RecordDesc& hostFileUnavailable::ScriptRecord() const { return Record::Fields(); }

// ---- arguments ----

namespace {

// Whether a value tree holds a script function: such a tree holds script
// values, which must not leave the loop task.
bool HoldsFunction(const sv::Value& v) {
  switch (v.kind()) {
    case sv::Value::Kind::Function:
      return true;
    case sv::Value::Kind::List:
      for (const auto& e : v.AsList()) {
        if (HoldsFunction(e)) return true;
      }
      return false;
    case sv::Value::Kind::Map:
      for (const auto& [k, e] : v.AsMap()) {
        if (HoldsFunction(e)) return true;
      }
      return false;
    default:
      return false;
  }
}

}  // namespace

ScriptArgument ReadArgument(JSContextRef ctx, const std::vector<JSValueRef>& args, size_t index) {
  ScriptArgument a;
  if (index >= args.size()) return a;
  a.Passed = true;
  auto tree = sv::ExportValue(ctx, args[index]);
  if (!tree.ok()) {
    a.ReadError = tree.error();
  } else if (HoldsFunction(*tree)) {
    a.ReadError = errors::New("type mismatch: functions are not allowed");
  } else {
    a.Tree = std::move(tree).value();
  }
  return a;
}

Error DecodeArgument(const ScriptArgument& arg, const sv::TypeDesc& type, void* dest, const sv::Patterns& allowed_unset,
                     bool lenient, const sv::Patterns& allowed_unused) {
  if (!arg.Passed) return errors::New("argument is nil");
  if (arg.ReadError) return arg.ReadError;
  if (arg.Tree.IsAbsent()) return errors::New("type mismatch");
  if (!lenient) {
    std::set<sv::strictValueIdentity> seen;
    if (Error err = sv::rejectNilValues(arg.Tree, seen)) return err;
  }
  return sv::parseObjectWithRegex(arg.Tree, type, dest, allowed_unset, lenient, allowed_unused);
}

namespace {

std::string TextArg(JSContextRef ctx, const std::vector<JSValueRef>& args, size_t i) {
  if (i >= args.size() || JSValueIsUndefined(ctx, args[i]) || JSValueIsNull(ctx, args[i])) return "";
  return sv::ValueText(ctx, args[i]);
}

bool FlagArg(JSContextRef ctx, const std::vector<JSValueRef>& args, size_t i) {
  return i < args.size() && JSValueToBoolean(ctx, args[i]);
}

Result<double> NumberArg(JSContextRef ctx, const std::vector<JSValueRef>& args, size_t i) {
  if (i >= args.size() || JSValueIsUndefined(ctx, args[i]) || JSValueIsNull(ctx, args[i])) return 0.0;
  JSValueRef exc = nullptr;
  double d = JSValueToNumber(ctx, args[i], &exc);
  if (exc != nullptr) return errors::New(sv::ValueText(ctx, exc));
  return d;
}

// An object of texts; null, undefined or missing give an empty map.
Result<std::map<std::string, std::string>> TextMapArg(JSContextRef ctx, const std::vector<JSValueRef>& args,
                                                      size_t i) {
  std::map<std::string, std::string> out;
  if (i >= args.size() || JSValueIsUndefined(ctx, args[i]) || JSValueIsNull(ctx, args[i])) return out;
  if (!JSValueIsObject(ctx, args[i])) return errors::New("type mismatch: metadata expects an object of texts");
  JSObjectRef obj = JSValueToObject(ctx, args[i], nullptr);
  JSPropertyNameArrayRef names = JSObjectCopyPropertyNames(ctx, obj);
  size_t n = JSPropertyNameArrayGetCount(names);
  Error failure;
  for (size_t k = 0; k < n && !failure; ++k) {
    JSStringRef name = JSPropertyNameArrayGetNameAtIndex(names, k);
    JSValueRef exc = nullptr;
    JSValueRef v = JSObjectGetProperty(ctx, obj, name, &exc);
    if (exc != nullptr) {
      failure = errors::New(sv::ValueText(ctx, exc));
      break;
    }
    out[sv::StringText(name)] = sv::ValueText(ctx, v);
  }
  JSPropertyNameArrayRelease(names);
  if (failure) return failure;
  return out;
}

const sv::Patterns& NoPatterns() {
  static const sv::Patterns p;
  return p;
}

const sv::Patterns& EveryField() {
  static const sv::Patterns p = {std::regex("(.*?)")};
  return p;
}

Error DecodeCommand(const ScriptArgument& cmd, std::vector<std::string>* out) {
  if (Error err = DecodeArgument(cmd, out, NoPatterns(), false, NoPatterns())) {
    return errors::Wrap("invalid value for argument 'cmd'", err);
  }
  return nullptr;
}

Error OptionsError(const Error& err) { return errors::Wrap("invalid value for argument 'opts'", err); }

JSValueRef StringValue(JSContextRef ctx, const std::string& s) { return sv::MakeString(ctx, s); }

// A plain object with the given properties set in order; null on failure.
JSValueRef OrderedObject(JSContextRef ctx, const std::vector<std::pair<std::string, JSValueRef>>& props) {
  sv::Interpreter* vm = sv::Interpreter::FromContext(ctx);
  if (vm == nullptr) return nullptr;
  sv::ScriptValue obj = vm->NewObject();
  for (const auto& [k, v] : props) {
    if (obj.SetProperty(k, v)) return nullptr;
  }
  return obj.Get();
}

// A byte stream over a process output reader.
class ReaderStream final : public sv::ByteStream {
 public:
  explicit ReaderStream(std::shared_ptr<Reader> r) : r_(std::move(r)) {}
  std::pair<size_t, Error> Read(char* buf, size_t size) override {
    auto n = r_->Read(buf, size);
    if (!n.ok()) return {0, n.error()};
    if (*n == 0) return {0, sv::ErrEndOfStream()};
    return {*n, nullptr};
  }

 private:
  std::shared_ptr<Reader> r_;
};

}  // namespace

// ---- host files and names ----

// Host reads report the system's error text after the path.
bool IsHostFileUnavailable(const Error& err) {
  const std::string missing = std::string(": ") + std::strerror(ENOENT);
  const std::string denied = std::string(": ") + std::strerror(EACCES);
  const std::string refused = std::string(": ") + std::strerror(EPERM);
  auto ends = [](const std::string& t, const std::string& tail) {
    return t.size() >= tail.size() && t.compare(t.size() - tail.size(), tail.size(), tail) == 0;
  };
  return errors::Walk(err, [&](const Error& e) {
    std::string t = e->Text();
    return ends(t, missing) || ends(t, denied) || ends(t, refused);
  });
}

// ---- capability identifiers ----

bool capabilityIDRegistry::reserve(const std::string& id) {
  std::lock_guard<std::mutex> lk(mu);
  return ids.insert(id).second;
}

void capabilityIDRegistry::release(const std::string& id) {
  std::lock_guard<std::mutex> lk(mu);
  ids.erase(id);
}

Error capabilityIDRegistry::validateBindings(const std::vector<capabilities::CPUCounterBinding>& bindings) {
  std::lock_guard<std::mutex> lk(mu);
  for (const auto& b : bindings) {
    auto it = counterCapabilities.find(b.SeriesCapabilityID);
    if (it == counterCapabilities.end()) {
      return errors::New("CPU binding \"" + b.SeriesCapabilityID + "\" has not been saved by this invocation");
    }
    const auto& reg = it->second;
    auto payload = sv::EncodeJSON(reg.data.Payload);
    if (!payload.ok()) return payload.error();
    if (Error err = capabilities::ValidateCPUCounterSeries(reg.componentType.Name, reg.componentType.Version,
                                                           reg.data.State, *payload)) {
      return err;
    }
  }
  return nullptr;
}

void capabilityIDRegistry::registerCounter(const std::string& id, registeredCounterCapability capability) {
  std::lock_guard<std::mutex> lk(mu);
  counterCapabilities[id] = std::move(capability);
}

bool isCapabilityIDValid(const std::string& id) {
  static const std::regex grammar("^[A-Za-z0-9][A-Za-z0-9._-]*$");
  return std::regex_match(id, grammar);
}

// ---- the bound engine context ----

Result<sv::LoopValueBuilder> BoundEngineContext::ExecCommand(const ScriptArgument& cmd,
                                                             const ScriptArgument& opts) const {
  std::vector<std::string> command;
  if (Error err = DecodeCommand(cmd, &command)) return err;
  ExecOptions o;
  if (Error err = DecodeArgument(opts, &o, EveryField(), false, NoPatterns())) return OptionsError(err);
  process::LaunchCommand lc;
  lc.Command = std::move(command);
  lc.AsPrivileged = o.AsPrivileged;
  lc.Affinity = o.Affinity;
  lc.WorkingDirectory = o.WorkingDirectory;
  lc.Environment = o.Environment;
  // A cleanup failure reported with a result still rejects.
  auto [r, err] = eng->ExecCommand(lc);
  if (err) return err;
  if (!r) return errors::New("the command gave no result");
  auto result = std::make_shared<process::CommandResult>(std::move(*r));
  return sv::LoopValueBuilder([result](JSContextRef ctx) -> JSValueRef {
    return OrderedObject(ctx, {{"rc", JSValueMakeNumber(ctx, result->Rc)},
                               {"stdout", StringValue(ctx, result->Stdout)},
                               {"stderr", StringValue(ctx, result->Stderr)}});
  });
}

int jsRedirectToStream(const std::string& word) {
  std::string w = word;
  std::transform(w.begin(), w.end(), w.begin(), [](unsigned char c) { return std::tolower(c); });
  if (w.empty() || w == "none") return static_cast<int>(process::RedirectMode::NONE);
  if (w == "file") return static_cast<int>(process::RedirectMode::FILE);
  if (w == "stream") return static_cast<int>(process::RedirectMode::STREAM);
  if (w == "both") return static_cast<int>(process::RedirectMode::BOTH);
  return -1;
}

Result<sv::LoopValueBuilder> BoundEngineContext::StartProcess(const ScriptArgument& cmd,
                                                              const ScriptArgument& opts) const {
  std::vector<std::string> command;
  if (Error err = DecodeCommand(cmd, &command)) return err;
  ProcessOptions o;
  if (Error err = DecodeArgument(opts, &o, EveryField(), false, NoPatterns())) return OptionsError(err);
  int out_mode = jsRedirectToStream(o.Stdout.Redirect);
  if (out_mode < 0) return errors::New("stdout.redirect invalid mode: " + o.Stdout.Redirect);
  int err_mode = jsRedirectToStream(o.Stderr.Redirect);
  if (err_mode < 0) return errors::New("stderr.redirect invalid mode: " + o.Stderr.Redirect);
  process::StartProcess req;
  req.LaunchCommand.Command = std::move(command);
  req.LaunchCommand.AsPrivileged = o.AsPrivileged;
  req.LaunchCommand.Affinity = o.Affinity;
  req.LaunchCommand.WorkingDirectory = o.WorkingDirectory;
  req.LaunchCommand.Environment = o.Environment;
  auto helper = asyncHelper.lock();
  if (!helper) return errors::New("tool instance is gone");
  req.Ctx = helper->Ctx;
  req.Stdin = o.StdinOpen ? static_cast<int>(process::StdinMode::BUFFER) : static_cast<int>(process::StdinMode::NONE);
  req.Stdout = {static_cast<process::RedirectMode>(out_mode), o.Stdout.Path};
  req.Stderr = {static_cast<process::RedirectMode>(err_mode), o.Stderr.Path};
  req.UseGroupController = false;
  auto ph = eng->StartProcess(req);
  if (!ph.ok()) return ph.error();
  ProcessHandleBindingOptions bo;
  bo.StdinOpen = o.StdinOpen;
  bo.StdoutRedirectMode = req.Stdout.Mode;
  bo.StderrRedirectMode = req.Stderr.Mode;
  // Built on the loop; a binding failure rejects the promise.
  std::shared_ptr<ProcessHandle> handle = *ph;
  auto built = std::make_shared<Result<sv::ScriptValue>>(errors::New("process handle object not built"));
  Error err = helper->RunOnLoopBlock([&](sv::Interpreter& vm) -> Error {
    *built = BindProcessHandle(vm, helper, handle, bo);
    return nullptr;
  });
  if (err) return err;
  if (!built->ok()) return built->error();
  return sv::LoopValueBuilder([built](JSContextRef) -> JSValueRef { return (*built)->Get(); });
}

Result<sv::LoopValueBuilder> BoundEngineContext::CreateRunFile(const std::string& name,
                                                               const ScriptArgument& md) const {
  OutputMetadata meta;
  if (Error err = DecodeArgument(md, &meta, NoPatterns(), true, NoPatterns())) return err;
  if (Error err = run::CheckRunRelativePath(name)) return err;
  if (!fileCollector) return errors::New("this locality records no output files");
  std::shared_ptr<FileHandle> created;
  if (auto* paths = dynamic_cast<ComponentPathProvider*>(fileCollector.get())) {
    // Created first, then recorded; a recording failure removes the file.
    auto path = paths->ComponentPath(ic->OutputEntityDir, name);
    if (!path.ok()) return path.error();
    auto handle = eng->CreateRunFile(*path);
    if (!handle.ok()) return handle.error();
    auto recorded = fileCollector->AddComponent(ic->OutputEntityDir, meta.ComponentType, name);
    if (!recorded.ok()) {
      (*handle)->Close();
      // Removed as it was made: beneath its folder, never through a link.
      (void)util::RemoveUserFile(*path);
      return recorded.error();
    }
    created = *handle;
  } else {
    auto path = fileCollector->AddComponent(ic->OutputEntityDir, meta.ComponentType, name);
    if (!path.ok()) return path.error();
    auto handle = eng->CreateRunFile(*path);
    if (!handle.ok()) return handle.error();
    created = *handle;
  }
  auto helper = asyncHelper.lock();
  if (!helper) {
    created->Close();
    return errors::New("tool instance is gone");
  }
  auto file = std::make_shared<BoundHostFile>(created, helper);
  auto fh = created;
  return sv::LoopValueBuilder([file, fh](JSContextRef ctx) -> JSValueRef {
    sv::Interpreter* vm = sv::Interpreter::FromContext(ctx);
    if (vm == nullptr) {
      fh->Close();
      return nullptr;
    }
    auto append = vm->NewFunction("append", [file](JSContextRef c, JSObjectRef, const std::vector<JSValueRef>& a)
                                                -> Result<JSValueRef> {
      auto p = file->append(TextArg(c, a, 0));
      if (!p.ok()) return p.error();
      return p->Get();
    });
    auto close = vm->NewFunction("close", [file](JSContextRef, JSObjectRef, const std::vector<JSValueRef>&)
                                              -> Result<JSValueRef> {
      auto p = file->close();
      if (!p.ok()) return p.error();
      return p->Get();
    });
    auto path = vm->NewFunction("path", [file](JSContextRef c, JSObjectRef, const std::vector<JSValueRef>&)
                                            -> Result<JSValueRef> { return StringValue(c, file->path()); });
    JSValueRef obj = OrderedObject(ctx, {{"append", append.Get()}, {"close", close.Get()}, {"path", path.Get()}});
    if (obj == nullptr) fh->Close();
    return obj;
  });
}

Error BoundEngineContext::EmitOutput(const std::string& remote_path, const std::string& name, const ScriptArgument& md,
                                     const ScriptArgument& opts) const {
  OutputMetadata meta;
  if (Error err = DecodeArgument(md, &meta, NoPatterns(), true, NoPatterns())) return err;
  TransferOptions o;
  if (opts.Passed) {
    static const sv::Patterns unset = {std::regex("^immediateRetrieval$"), std::regex("^exclude$"),
                                       std::regex("^backgroundTransfer$"), std::regex("^compressed$")};
    if (Error err = DecodeArgument(opts, &o, unset, true, NoPatterns())) return err;
  }
  if (Error err = run::CheckRunRelativePath(name)) return err;
  if (!fileCollector) return errors::New("this locality records no output files");
  tool::TransferOptions t;
  t.ImmediateRetrieval = o.ImmediateRetrieval;
  t.Exclude = o.Exclude;
  t.BackgroundTransfer = o.BackgroundTransfer;
  t.Compressed = o.Compressed && ic->FeatureFlags.RunComponentCompression;
  return fileCollector->QueueFileRetrieval(ic->OutputEntityDir, remote_path, name,
                                           meta.ComponentType, t);
}

Result<std::string> BoundEngineContext::ReadHostFile(const std::string& host_path) const {
  auto r = eng->ReadHostFile(host_path);
  if (r.ok()) return r;
  if (IsHostFileUnavailable(r.error())) return Error(std::make_shared<hostFileUnavailable>(r.error()));
  return r.error();
}

std::map<std::string, std::string> BoundEngineContext::GetPlatform() const {
  auto p = eng->GetPlatform();
  return {{"Architecture", p.Architecture}, {"OS", p.OS}};
}

Error BoundEngineContext::AddToolCapability(const std::string& id, const ScriptArgument& md,
                                            const ScriptArgument& data) const {
  if (Error err = addToolCapability(id, md, data)) return errors::Wrap("addToolCapability", err);
  return nullptr;
}

Error BoundEngineContext::addToolCapability(const std::string& id, const ScriptArgument& md,
                                            const ScriptArgument& dataArg) const {
  CapabilityData data;
  if (Error err = DecodeArgument(dataArg, &data, NoPatterns(), true, NoPatterns())) return err;
  auto encoded = sv::EncodeJSON(data);
  if (!encoded.ok()) return encoded.error();
  std::string json = encoded->dump();
  if (!isCapabilityIDValid(id)) {
    return errors::New("invalid capability ID \"" + id +
                       "\"; must start with a letter or number and contain only letters, numbers, and the following "
                       "symbols: ._-");
  }
  if (!registeredCapabilityIDs->reserve(id)) {
    return errors::New("capability ID \"" + id + "\" has already been registered");
  }
  Error err = [&]() -> Error {
    OutputMetadata meta;
    if (Error e = DecodeArgument(md, &meta, NoPatterns(), true, NoPatterns())) return e;
    auto def = capabilities::LookupDefinition(id);
    auto invalid = [](Error cause) { return invalidCounterCollectionError(std::move(cause)); };
    if (meta.ComponentType == capabilities::kCPUCounterType && !def) {
      return invalid(errors::New("CPU component type " + meta.ComponentType + " requires a defined capability, got \"" +
                                 id + "\""));
    }
    bool cpu_outcome = def.has_value() || meta.ComponentType == capabilities::kNativeCPUCounterType;
    std::optional<capabilities::CPUCounterCapabilityValue> parsed;
    if (cpu_outcome) {
      const auto& req = ic->CapabilityRequest;
      if (!req) return invalid(errors::New("CPU outcome \"" + id + "\" has no explicit counter request"));
      auto in = [&](const std::vector<std::string>& l) { return std::find(l.begin(), l.end(), id) != l.end(); };
      if (!in(req->Required) && !in(req->Optional)) {
        return invalid(errors::New("CPU outcome \"" + id + "\" was not selected by the counter request"));
      }
      if (def && (def->componentType.Name != meta.ComponentType || def->componentType.Version != meta.Version)) {
        return invalid(errors::New("reserved capability \"" + id + "\" requires component type " +
                                   def->componentType.Name + " version " + def->componentType.Version));
      }
      capabilities::JSON raw = capabilities::JSON::object();
      // The metadata object as the script passed it.
      auto md_json = sv::EncodeJSON(md.Tree);
      if (!md_json.ok()) return invalid(md_json.error());
      raw["componentType"] = *md_json;
      raw["state"] = (*encoded)["state"];
      raw["payload"] = (*encoded)["payload"];
      auto [value, perr] = capabilities::ParseCPUCounterCapabilityValue(id, raw, true);
      if (perr) return invalid(perr);
      if (Error b = registeredCapabilityIDs->validateBindings(value.Bindings())) return invalid(b);
      parsed = value;
    }
    std::string rel = CapabilityOutcomePath(id);
    capabilities::ComponentType type{meta.ComponentType, meta.Version};
    if (parsed && parsed->State == "collected") {
      EngineLocality loc = locality;
      std::string entity = ic->OutputEntityDir;
      CounterOutcomePublisher publish = [loc, entity, type, rel](const capabilities::CPUCounterCapabilityValue& v) {
        auto text = v.MarshalOutcome();
        if (!text.ok()) return text.error();
        return PublishJSONComponent(loc, entity, type, rel, *text);
      };
      if (StageCPUCounterOutcome(*ic, id, *parsed, publish)) return nullptr;
    }
    // The publisher's interface carries the type name only.
    Error perr = PublishJSONComponent(locality, ic->OutputEntityDir, type, rel, json);
    if (perr) return perr;
    if (parsed) RecordCPUCounterOutcome(*ic, id, *parsed);
    if (meta.ComponentType == capabilities::kCounterSeriesType) {
      registeredCapabilityIDs->registerCounter(id, {type, data});
    }
    return nullptr;
  }();
  if (err) registeredCapabilityIDs->release(id);
  return err;
}

// ---- processes ----

Result<sv::ScriptValue> BindProcessHandle(sv::Interpreter& vm, const std::shared_ptr<sv::AsyncHelper>& helper,
                                          std::shared_ptr<ProcessHandle> ph,
                                          const ProcessHandleBindingOptions& options) {
  auto bound = std::make_shared<BoundProcessHandle>();
  bound->ph = std::move(ph);
  bound->asyncHelper = helper;
  bound->stdoutReader = {helper, bound->ph->Stdout()};
  bound->stderrReader = {helper, bound->ph->Stderr()};
  bound->stdinOpen = options.StdinOpen;
  JSContextRef ctx = vm.Context();
  auto iterator = [&](process::RedirectMode mode, const BoundReader& r) -> Result<sv::ScriptValue> {
    if ((mode != process::RedirectMode::STREAM && mode != process::RedirectMode::BOTH) || !r.reader) {
      return sv::ScriptValue(ctx, JSValueMakeNull(ctx));
    }
    return helper->RegisterAsyncIterator(vm, std::make_shared<ReaderStream>(r.reader));
  };
  auto out = iterator(options.StdoutRedirectMode, bound->stdoutReader);
  if (!out.ok()) return out.error();
  auto err = iterator(options.StderrRedirectMode, bound->stderrReader);
  if (!err.ok()) return err.error();
  std::weak_ptr<sv::AsyncHelper> weak = helper;
  auto promise_of = [weak](const std::function<Error()>& work) -> Result<JSValueRef> {
    auto h = weak.lock();
    if (!h) return errors::New("tool instance is gone");
    return h->AsyncOK(work).Get();
  };
  auto pid = vm.NewFunction("pid", [bound](JSContextRef c, JSObjectRef, const std::vector<JSValueRef>&)
                                       -> Result<JSValueRef> { return JSValueMakeNumber(c, bound->ph->PID()); });
  auto kill = vm.NewFunction("kill", [bound, promise_of](JSContextRef, JSObjectRef, const std::vector<JSValueRef>&) {
    return promise_of([bound] { return bound->ph->Kill(); });
  });
  auto interrupt =
      vm.NewFunction("interrupt", [bound, promise_of](JSContextRef, JSObjectRef, const std::vector<JSValueRef>&) {
        return promise_of([bound] { return bound->ph->Interrupt(); });
      });
  auto wait = vm.NewFunction("wait", [bound, weak](JSContextRef, JSObjectRef,
                                                   const std::vector<JSValueRef>&) -> Result<JSValueRef> {
    auto h = weak.lock();
    if (!h) return errors::New("tool instance is gone");
    return h
        ->AsyncBuild([bound]() -> Result<sv::LoopValueBuilder> {
          auto [code, werr] = bound->ph->Wait();
          if (werr) return werr;
          return sv::LoopValueBuilder([code](JSContextRef c) -> JSValueRef {
            return OrderedObject(c, {{"exitCode", JSValueMakeNumber(c, code)}});
          });
        })
        .Get();
  });
  auto write = vm.NewFunction(
      "writeStdin", [bound, promise_of](JSContextRef c, JSObjectRef, const std::vector<JSValueRef>& a) {
        std::string text = TextArg(c, a, 0);
        return promise_of([bound, text]() -> Error {
          if (!bound->stdinOpen) return errors::New("stdin is not open for this process");
          return bound->ph->WriteStdin(text);
        });
      });
  JSValueRef obj = OrderedObject(ctx, {{"pid", pid.Get()},
                                       {"kill", kill.Get()},
                                       {"interrupt", interrupt.Get()},
                                       {"wait", wait.Get()},
                                       {"stdout", out->Get()},
                                       {"stderr", err->Get()},
                                       {"writeStdin", write.Get()}});
  if (obj == nullptr) return errors::New("cannot build the process handle object");
  return sv::ScriptValue(ctx, obj);
}

// ---- run files ----

Result<sv::ScriptValue> BoundHostFile::append(const std::string& text) {
  auto helper = asyncHelper_.lock();
  if (!helper) return errors::New("tool instance is gone");
  auto op = std::make_shared<Op>();
  op->text = text;
  {
    std::lock_guard<std::mutex> lk(queueMu_);
    queue_.push_back(op);
  }
  auto self = shared_from_this();
  return helper->AsyncOK([self, op] { return self->complete(op); });
}

Result<sv::ScriptValue> BoundHostFile::close() {
  auto helper = asyncHelper_.lock();
  if (!helper) return errors::New("tool instance is gone");
  auto op = std::make_shared<Op>();
  op->close = true;
  {
    std::lock_guard<std::mutex> lk(queueMu_);
    queue_.push_back(op);
  }
  auto self = shared_from_this();
  return helper->AsyncOK([self, op] { return self->complete(op); });
}

std::string BoundHostFile::path() const {
  auto p = handle_->Path();
  return p.ok() ? *p : "";
}

// Whoever holds runMu_ executes the queued calls in order up to its own, so
// no task waits for one that has not started.
Error BoundHostFile::complete(const std::shared_ptr<Op>& op) {
  std::lock_guard<std::mutex> run(runMu_);
  while (!op->done) {
    std::shared_ptr<Op> next;
    {
      std::lock_guard<std::mutex> lk(queueMu_);
      next = queue_[head_];
      queue_[head_].reset();
      ++head_;
      if (head_ == queue_.size()) {
        queue_.clear();
        head_ = 0;
      }
    }
    next->result = execute(*next);
    next->done = true;
  }
  return op->result;
}

Error BoundHostFile::execute(Op& op) {
  if (op.close) {
    if (closeErr_) return closeErr_;
    closeErr_ = handle_->Close();
    return closeErr_;
  }
  if (closeErr_) return errors::New("host file handle is closed");
  return handle_->Append(op.text);
}

// ---- the engine object ----

const std::vector<std::string>& EngineObjectFunctionNames() {
  static const std::vector<std::string> names = {
      "execCommand",        "startProcess",         "monotonicNow",
      "createTempDir",      "preserveTempDir",      "mkDir",
      "rm",                 "makeWritable",         "chown",
      "log",                "writeUserMessage",     "writeCatalogMessage",
      "emitOutput",         "createRunFile",        "readHostFile",
      "startProgressTracker", "updateProgress",     "endProgress",
      "isFullCaptureSupportEnabled", "isDrevikTimelineEnabled", "isCPUSchedulingEnabled",
      "withLocality",       "getLocality",          "toolsRoot",
      "copyFrom",           "addToolCapability",    "getPlatform",
      "notifyCollectionFinished"};
  return names;
}

namespace {

Error WriteCatalogMessage(Engine& eng, const std::string& key, const std::map<std::string, std::string>& metadata) {
  if (!message::CodeExists(key)) return errors::New("unknown message code \"" + key + "\"");
  message::Message m = message::WithMetadata(message::New(key), metadata);
  if (Error err = message::ValidateMetadataPlaceholders(m)) return err;
  auto entry = message::Lookup(*m);
  if (!entry) return errors::New("unknown message code \"" + key + "\"");
  message::CatalogMessage filled = entry->Interpolate(m->GetMetadata());
  std::string level = entry->Severity == "Warning" ? "warn" : entry->Severity == "Error" ? "error" : "info";
  eng.WriteUserMessage(level, filled.Text());
  return nullptr;
}

}  // namespace

Result<sv::ScriptValue> newEngineObject(ScriptToolInstance& instance, sv::Interpreter& vm,
                                        std::shared_ptr<const IntegrationContext> ic, const EngineLocality& locality) {
  auto b = std::make_shared<boundScriptEngine>();
  b->bec.eng = locality.Engine;
  b->bec.ic = ic;
  b->bec.asyncHelper = instance.Runtime();
  b->bec.fileCollector = locality.FileCollector;
  b->bec.capabilityPublisher = locality.CapabilityPublisher;
  b->bec.registeredCapabilityIDs = instance.registeredCapabilityIDs;
  b->bec.locality = locality;
  b->locality = locality;
  b->resolveLocality = ic->ResolveLocality;
  b->asyncHelper = instance.Runtime();
  std::weak_ptr<ScriptToolInstance> weak_inst = instance.weak_from_this();
  sv::Interpreter* vmp = &vm;
  b->bindLocality = [weak_inst, vmp, ic](const EngineLocality& l) -> Result<sv::ScriptValue> {
    auto inst = weak_inst.lock();
    if (!inst) return errors::New("tool instance is gone");
    return newEngineObject(*inst, *vmp, ic, l);
  };
  if (!locality.Engine) return errors::New("engine locality \"" + locality.Name + "\" has no engine");

  std::weak_ptr<sv::AsyncHelper> weak_helper = instance.Runtime();
  using Args = std::vector<JSValueRef>;
  // A promise whose work gives a value, a built value or true.
  auto val = [weak_helper](std::function<Result<sv::Value>()> work) -> Result<JSValueRef> {
    auto h = weak_helper.lock();
    if (!h) return errors::New("tool instance is gone");
    return h->AsyncVal(std::move(work)).Get();
  };
  auto build = [weak_helper](std::function<Result<sv::LoopValueBuilder>()> work) -> Result<JSValueRef> {
    auto h = weak_helper.lock();
    if (!h) return errors::New("tool instance is gone");
    return h->AsyncBuild(std::move(work)).Get();
  };
  auto ok = [weak_helper](std::function<Error()> work) -> Result<JSValueRef> {
    auto h = weak_helper.lock();
    if (!h) return errors::New("tool instance is gone");
    return h->AsyncOK(std::move(work)).Get();
  };
  auto eng = locality.Engine;

  std::map<std::string, sv::HostFunction> fns;
  fns["execCommand"] = [b, build](JSContextRef c, JSObjectRef, const Args& a) {
    auto cmd = ReadArgument(c, a, 0);
    auto opts = ReadArgument(c, a, 1);
    return build([b, cmd, opts] { return b->bec.ExecCommand(cmd, opts); });
  };
  fns["startProcess"] = [b, build](JSContextRef c, JSObjectRef, const Args& a) {
    auto cmd = ReadArgument(c, a, 0);
    auto opts = ReadArgument(c, a, 1);
    return build([b, cmd, opts] { return b->bec.StartProcess(cmd, opts); });
  };
  fns["createTempDir"] = [eng, val](JSContextRef, JSObjectRef, const Args&) {
    return val([eng]() -> Result<sv::Value> {
      auto r = eng->CreateTempDir();
      if (!r.ok()) return r.error();
      return sv::Value(*r);
    });
  };
  fns["preserveTempDir"] = [eng, ok](JSContextRef c, JSObjectRef, const Args& a) {
    std::string p = TextArg(c, a, 0);
    return ok([eng, p] { return eng->PreserveTempDir(p); });
  };
  fns["mkDir"] = [eng, ok](JSContextRef c, JSObjectRef, const Args& a) {
    std::string p = TextArg(c, a, 0);
    return ok([eng, p] { return eng->Mkdir(p); });
  };
  fns["rm"] = [eng, ok](JSContextRef c, JSObjectRef, const Args& a) {
    std::string p = TextArg(c, a, 0);
    bool recursive = FlagArg(c, a, 1), force = FlagArg(c, a, 2);
    return ok([eng, p, recursive, force] { return eng->Rm(p, recursive, force); });
  };
  fns["makeWritable"] = [eng, ok](JSContextRef c, JSObjectRef, const Args& a) {
    std::string p = TextArg(c, a, 0);
    bool recursive = FlagArg(c, a, 1);
    return ok([eng, p, recursive] { return eng->MakeWritable(p, recursive); });
  };
  fns["chown"] = [eng, ok](JSContextRef c, JSObjectRef, const Args& a) {
    std::string p = TextArg(c, a, 0), owner = TextArg(c, a, 1);
    bool recursive = FlagArg(c, a, 2);
    return ok([eng, p, owner, recursive] { return eng->Chown(p, owner, recursive); });
  };
  fns["log"] = [eng](JSContextRef c, JSObjectRef, const Args& a) -> Result<JSValueRef> {
    eng->Log(TextArg(c, a, 0), TextArg(c, a, 1));
    return JSValueMakeUndefined(c);
  };
  fns["writeUserMessage"] = [eng](JSContextRef c, JSObjectRef, const Args& a) -> Result<JSValueRef> {
    eng->WriteUserMessage(TextArg(c, a, 0), TextArg(c, a, 1));
    return JSValueMakeUndefined(c);
  };
  fns["writeCatalogMessage"] = [eng](JSContextRef c, JSObjectRef, const Args& a) -> Result<JSValueRef> {
    auto md = TextMapArg(c, a, 1);
    if (!md.ok()) return md.error();
    if (Error err = WriteCatalogMessage(*eng, TextArg(c, a, 0), *md)) return err;
    return JSValueMakeUndefined(c);
  };
  fns["emitOutput"] = [b](JSContextRef c, JSObjectRef, const Args& a) -> Result<JSValueRef> {
    if (Error err = b->bec.EmitOutput(TextArg(c, a, 0), TextArg(c, a, 1), ReadArgument(c, a, 2),
                                      ReadArgument(c, a, 3))) {
      return err;
    }
    return JSValueMakeUndefined(c);
  };
  fns["createRunFile"] = [b, build](JSContextRef c, JSObjectRef, const Args& a) {
    std::string name = TextArg(c, a, 0);
    auto md = ReadArgument(c, a, 1);
    return build([b, name, md] { return b->bec.CreateRunFile(name, md); });
  };
  fns["readHostFile"] = [b, val](JSContextRef c, JSObjectRef, const Args& a) {
    std::string p = TextArg(c, a, 0);
    return val([b, p]() -> Result<sv::Value> {
      auto r = b->bec.ReadHostFile(p);
      if (!r.ok()) return r.error();
      return sv::Value(*r);
    });
  };
  fns["startProgressTracker"] = [eng](JSContextRef c, JSObjectRef, const Args& a) -> Result<JSValueRef> {
    if (Error err = eng->StartProgressTracker(TextArg(c, a, 0))) return err;
    return JSValueMakeUndefined(c);
  };
  fns["updateProgress"] = [eng](JSContextRef c, JSObjectRef, const Args& a) -> Result<JSValueRef> {
    auto pct = NumberArg(c, a, 2);
    if (!pct.ok()) return pct.error();
    if (Error err = eng->UpdateProgress(TextArg(c, a, 0), TextArg(c, a, 1), *pct)) return err;
    return JSValueMakeUndefined(c);
  };
  fns["endProgress"] = [eng](JSContextRef c, JSObjectRef, const Args& a) -> Result<JSValueRef> {
    if (Error err = eng->EndProgress(TextArg(c, a, 0))) return err;
    return JSValueMakeUndefined(c);
  };
  fns["isFullCaptureSupportEnabled"] = [b](JSContextRef c, JSObjectRef, const Args&) -> Result<JSValueRef> {
    return JSValueMakeBoolean(c, b->bec.IsFullCaptureSupportEnabled());
  };
  fns["isDrevikTimelineEnabled"] = [b](JSContextRef c, JSObjectRef, const Args&) -> Result<JSValueRef> {
    return JSValueMakeBoolean(c, b->bec.IsDrevikTimelineEnabled());
  };
  fns["isCPUSchedulingEnabled"] = [b](JSContextRef c, JSObjectRef, const Args&) -> Result<JSValueRef> {
    return JSValueMakeBoolean(c, b->bec.IsCPUSchedulingEnabled());
  };
  fns["withLocality"] = [b](JSContextRef c, JSObjectRef, const Args& a) -> Result<JSValueRef> {
    std::string name = TextArg(c, a, 0);
    if (!b->resolveLocality) {
      return Error(message::WithMetadata(message::New("engine.tool.locality.UNSUPPORTED"), {{"locality", name}}));
    }
    auto l = b->resolveLocality(name);
    if (!l.ok()) return l.error();
    auto obj = b->bindLocality(*l);
    if (!obj.ok()) return obj.error();
    return obj->Get();
  };
  fns["getLocality"] = [b](JSContextRef c, JSObjectRef, const Args&) -> Result<JSValueRef> {
    return StringValue(c, b->locality.Name);
  };
  fns["toolsRoot"] = [b](JSContextRef c, JSObjectRef, const Args&) -> Result<JSValueRef> {
    return StringValue(c, b->locality.ToolsRoot);
  };
  fns["copyFrom"] = [b, ok](JSContextRef c, JSObjectRef, const Args& a) {
    std::string src = TextArg(c, a, 0), from = TextArg(c, a, 1), to = TextArg(c, a, 2);
    return ok([b, src, from, to]() -> Error {
      if (!b->locality.CopyFrom) {
        return message::WithMetadata(message::New("engine.tool.copy_from.UNSUPPORTED_DESTINATION_LOCALITY"),
                                     {{"sourceLocality", src}, {"destinationLocality", b->locality.Name}});
      }
      return b->locality.CopyFrom(src, from, to);
    });
  };
  fns["addToolCapability"] = [b, ok](JSContextRef c, JSObjectRef, const Args& a) {
    std::string id = TextArg(c, a, 0);
    auto md = ReadArgument(c, a, 1);
    auto data = ReadArgument(c, a, 2);
    return ok([b, id, md, data] { return b->bec.AddToolCapability(id, md, data); });
  };
  fns["getPlatform"] = [b](JSContextRef c, JSObjectRef, const Args&) -> Result<JSValueRef> {
    auto p = b->bec.GetPlatform();
    JSValueRef obj = OrderedObject(c, {{"Architecture", StringValue(c, p["Architecture"])}, {"OS", StringValue(c, p["OS"])}});
    if (obj == nullptr) return errors::New("cannot build the platform object");
    return obj;
  };

  // The instance's own two functions.
  sv::ScriptValue own = vm.NewObject();
  if (Error err = instance.AddInstanceFunctions(own)) return err;

  sv::ScriptValue obj = vm.NewObject();
  for (const std::string& name : EngineObjectFunctionNames()) {
    sv::ScriptValue fn;
    if (name == "monotonicNow" || name == "notifyCollectionFinished") {
      auto p = own.Property(name);
      if (!p.ok()) return p.error();
      fn = *p;
    } else {
      fn = vm.NewFunction(name, fns.at(name));
    }
    if (Error err = obj.SetProperty(name, fn.Get())) return err;
  }
  return obj;
}

EngineObjectBuilder DefaultEngineObjectBuilder() {
  return [](ScriptToolInstance& instance, sv::Interpreter& vm,
            const EngineLocality& locality) -> Result<sv::ScriptValue> {
    auto ic = instance.Invocation();
    if (!ic) return errors::New("tool instance has no invocation context");
    return newEngineObject(instance, vm, ic, locality);
  };
}

}  // namespace lumetra::tool::scripted
