#include "quarv-engine/scriptutils/interpreter.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "quarv-engine/scriptutils/enginememory.h"
#include "quarv-engine/scriptutils/hostobjects.h"
#include "quarv-engine/scriptutils/jsc_time_limit.h"
#include "quarv-engine/util/memorygroup.h"
#include "quarv-engine/util/timeutil.h"

namespace lumetra::scriptutils {

namespace {

// A call's time limit counts the CPU time of its thread: the watchdog runs
// its looks on the script's own thread, so their cost is counted with the
// script's.
using util::ThreadCpuTime;

struct StringRef {
  explicit StringRef(std::string_view text) {
    std::string copy(text);
    ref = JSStringCreateWithUTF8CString(copy.c_str());
  }
  ~StringRef() { JSStringRelease(ref); }
  StringRef(const StringRef&) = delete;
  StringRef& operator=(const StringRef&) = delete;
  JSStringRef ref;
};

// Owns a string the engine returned.
struct ScopedString {
  explicit ScopedString(JSStringRef s) : ref(s) {}
  ~ScopedString() {
    if (ref != nullptr) JSStringRelease(ref);
  }
  ScopedString(const ScopedString&) = delete;
  ScopedString& operator=(const ScopedString&) = delete;
  JSStringRef ref;
};

// The global object's class: it only carries the owning Interpreter.
JSClassRef GlobalClass() {
  static JSClassRef cls = [] {
    JSClassDefinition def = kJSClassDefinitionEmpty;
    def.className = "global";
    return JSClassCreate(&def);
  }();
  return cls;
}

struct HostFunctionData {
  HostFunction fn;
};

// The watch of the outermost step in progress on this thread.
thread_local StepWatch* t_step_watch = nullptr;

JSValueRef CallHostFunction(JSContextRef ctx, JSObjectRef function, JSObjectRef receiver, size_t argc,
                            const JSValueRef argv[], JSValueRef* exception) {
  auto* data = static_cast<HostFunctionData*>(JSObjectGetPrivate(function));
  if (data == nullptr) return JSValueMakeUndefined(ctx);
  // What the host does here is not the engine's: the step watch does not
  // count it as time in one engine call.
  struct InHost {
    StepWatch* watch = t_step_watch;
    InHost() {
      if (watch != nullptr) watch->InHost(true);
    }
    ~InHost() {
      if (watch != nullptr) watch->InHost(false);
    }
  } in_host;
  std::vector<JSValueRef> args(argv, argv + argc);
  Result<JSValueRef> r = data->fn(ctx, receiver, args);
  if (!r.ok()) {
    // A script exception that passed through host code stays as it was.
    if (auto ex = errors::As<ScriptException>(r.error())) {
      *exception = ex->Value().Get();
    } else {
      *exception = MakeEngineErrorObject(ctx, r.error());
    }
    return JSValueMakeUndefined(ctx);
  }
  return *r ? *r : JSValueMakeUndefined(ctx);
}

void FinalizeHostFunction(JSObjectRef object) { delete static_cast<HostFunctionData*>(JSObjectGetPrivate(object)); }

JSClassRef HostFunctionClass() {
  static JSClassRef cls = [] {
    JSClassDefinition def = kJSClassDefinitionEmpty;
    def.className = "HostFunction";
    def.callAsFunction = CallHostFunction;
    def.finalize = FinalizeHostFunction;
    return JSClassCreate(&def);
  }();
  return cls;
}

}  // namespace

// ---- raw helpers ----

JSValueRef MakeString(JSContextRef ctx, std::string_view text) {
  StringRef s(text);
  return JSValueMakeString(ctx, s.ref);
}

std::string StringText(JSStringRef s) {
  if (s == nullptr) return {};
  size_t cap = JSStringGetMaximumUTF8CStringSize(s);
  std::string out(cap, '\0');
  size_t n = JSStringGetUTF8CString(s, out.data(), cap);
  out.resize(n > 0 ? n - 1 : 0);
  return out;
}

std::string ValueText(JSContextRef ctx, JSValueRef value) {
  if (value == nullptr) return "undefined";
  // The conversion may run the value's own toString or a getter of it.
  JSStringRef s = nullptr;
  auto converted = Interpreter::Step(ctx, [&](JSValueRef* exception) -> JSValueRef {
    s = JSValueToStringCopy(ctx, value, exception);
    return nullptr;
  });
  if (!converted.ok() || s == nullptr) {
    if (s != nullptr) JSStringRelease(s);
    auto ex = converted.ok() ? nullptr : errors::As<ScriptException>(converted.error());
    if (ex && JSValueGetType(ctx, ex->Value().Get()) != kJSTypeObject) return ex->Text();
    return "<value without text form>";
  }
  std::string out = StringText(s);
  JSStringRelease(s);
  return out;
}

JSObjectRef MakeHostFunction(JSContextRef ctx, std::string_view, HostFunction fn) {
  auto* data = new HostFunctionData{std::move(fn)};
  JSObjectRef obj = JSObjectMake(ctx, HostFunctionClass(), data);
  // Script code sees a function: its prototype is Function.prototype and it
  // has a name. Scripts may have replaced `Function` by a getter, so the
  // reads go through the gate.
  JSObjectRef global = JSContextGetGlobalObject(ctx);
  StringRef function_name("Function");
  auto function_ctor = Interpreter::Step(
      ctx, [&](JSValueRef* exception) { return JSObjectGetProperty(ctx, global, function_name.ref, exception); });
  if (function_ctor.ok() && JSValueIsObject(ctx, *function_ctor)) {
    StringRef proto_name("prototype");
    JSObjectRef ctor = JSValueToObject(ctx, *function_ctor, nullptr);
    auto proto = Interpreter::Step(
        ctx, [&](JSValueRef* exception) { return JSObjectGetProperty(ctx, ctor, proto_name.ref, exception); });
    if (proto.ok()) JSObjectSetPrototype(ctx, obj, *proto);
  }
  return obj;
}

// ---- ScriptValue ----

ScriptValue::ScriptValue(JSContextRef ctx, JSValueRef value) {
  if (ctx == nullptr || value == nullptr) return;
  ctx_ = JSGlobalContextRetain(JSContextGetGlobalContext(ctx));
  value_ = value;
  JSValueProtect(ctx_, value_);
}

ScriptValue::ScriptValue(const ScriptValue& other) : ScriptValue(other.ctx_, other.value_) {}

ScriptValue::ScriptValue(ScriptValue&& other) noexcept
    : ctx_(std::exchange(other.ctx_, nullptr)), value_(std::exchange(other.value_, nullptr)) {}

ScriptValue& ScriptValue::operator=(ScriptValue other) noexcept {
  std::swap(ctx_, other.ctx_);
  std::swap(value_, other.value_);
  return *this;
}

ScriptValue::~ScriptValue() {
  if (value_ != nullptr) JSValueUnprotect(ctx_, value_);
  if (ctx_ != nullptr) JSGlobalContextRelease(ctx_);
}

JSObjectRef ScriptValue::Object() const {
  if (!Present() || !JSValueIsObject(ctx_, value_)) return nullptr;
  return JSValueToObject(ctx_, value_, nullptr);
}

bool ScriptValue::IsUndefined() const { return Present() && JSValueIsUndefined(ctx_, value_); }
bool ScriptValue::IsNull() const { return Present() && JSValueIsNull(ctx_, value_); }
bool ScriptValue::IsObject() const { return Present() && JSValueIsObject(ctx_, value_); }
bool ScriptValue::IsCallable() const {
  JSObjectRef obj = Object();
  return obj != nullptr && JSObjectIsFunction(ctx_, obj);
}

std::string ScriptValue::ToText() const { return Present() ? ValueText(ctx_, value_) : "<missing>"; }

Result<ScriptValue> ScriptValue::Property(std::string_view name) const {
  JSObjectRef obj = Object();
  if (obj == nullptr) return ScriptValue();
  StringRef key(name);
  auto v = Interpreter::Step(ctx_, [&](JSValueRef* exception) { return JSObjectGetProperty(ctx_, obj, key.ref, exception); });
  if (!v.ok()) return v.error();
  return ScriptValue(ctx_, *v);
}

Error ScriptValue::SetProperty(std::string_view name, JSValueRef value) const {
  JSObjectRef obj = Object();
  if (obj == nullptr) return errors::New("cannot set property \"" + std::string(name) + "\" of a non-object");
  StringRef key(name);
  auto set = Interpreter::Step(ctx_, [&](JSValueRef* exception) -> JSValueRef {
    JSObjectSetProperty(ctx_, obj, key.ref, value, kJSPropertyAttributeNone, exception);
    return nullptr;
  });
  return set.ok() ? nullptr : set.error();
}

// ---- ScriptException ----

ScriptException::ScriptException(ScriptValue value) : value_(std::move(value)), text_(value_.ToText()) {}

const Error& ErrExecutionTerminated() {
  static const Error& e = errors::Immortal(errors::New("JavaScript execution terminated: time limit exceeded"));
  return e;
}

const Error& ErrInterpreterUnusable() {
  static const Error& e = errors::Immortal(
      errors::New("JavaScript interpreter is unusable after a terminated execution"));
  return e;
}

const Error& ErrExecutionStopped() {
  static const Error& e = errors::Immortal(errors::New("JavaScript execution stopped: the engine is shutting down"));
  return e;
}

const Error& ErrHeapBudgetExceeded() {
  static const Error& e = errors::Immortal(
      errors::New("JavaScript execution terminated: the heap budget of all scripts is used up"));
  return e;
}

const Error& ErrMemoryGroupFull() {
  static const Error& e = errors::Immortal(
      errors::New("JavaScript execution terminated: the memory the process may still take is nearly used up"));
  return e;
}

const Error& ErrHeapLimitExceeded() {
  static const Error& e = errors::Immortal(errors::New("JavaScript execution terminated: heap limit exceeded"));
  return e;
}

// ---- Interpreter ----

Interpreter::Interpreter() {
  group_ = JSContextGroupCreate();
  // Once the engine is loaded, before any script runs.
  setup_error_ = JudgeEngineMappings();
  ctx_ = JSGlobalContextCreateInGroup(group_, GlobalClass());
  JSObjectRef global = JSContextGetGlobalObject(ctx_);
  JSObjectSetPrivate(global, this);
  // The engine installs its own console where a runtime wants one.
  StringRef console("console");
  JSObjectDeleteProperty(ctx_, global, console.ref, nullptr);

  JSValueRef exception = nullptr;
  StringRef object_name("Object");
  StringRef keys_name("keys");
  JSValueRef object_ctor = JSObjectGetProperty(ctx_, global, object_name.ref, &exception);
  JSObjectRef ctor = JSValueToObject(ctx_, object_ctor, &exception);
  JSValueRef keys = JSObjectGetProperty(ctx_, ctor, keys_name.ref, &exception);
  object_keys_ = JSValueToObject(ctx_, keys, &exception);
  JSValueProtect(ctx_, object_keys_);
  RemoveUninterruptibleFeatures();
  WeighOneShotAllocations();
}

void Interpreter::WeighOneShotAllocations() {
  // The builtins that allocate all they make in one go, before the script
  // runs again: a buffer or typed array of a given length (also through
  // `from`, a subclass or a species), a buffer's resize or transfer, a
  // repeated or padded string, and a text's case mapping, normalisation or
  // comparison (which the engine cannot do without once it started, so the
  // judge of its requests, enginememory.h, must not be what stops them). A
  // request of kWeighed bytes or more is refused, before the engine
  // allocates, when it is more than scripts have left (room()); so is a
  // smaller one once what was asked for since the last collection has used
  // up the room and a collection did not give it back. Every other form is
  // the engine's.
  static constexpr std::string_view kSource = R"JS((function (g, room) {
    'use strict';
    const kWeighed = 16 * 1024 * 1024;
    // What it calls later is taken now: a script may replace any global.
    const construct = Reflect.construct, apply = Reflect.apply, floor = Math.floor, toNumber = Number;
    const Refusal = RangeError;
    const isArray = Array.isArray, ownProperty = Object.getOwnPropertyDescriptor;
    const define = Object.defineProperty;
    const bufferLength = ownProperty(ArrayBuffer.prototype, 'byteLength').get;
    const typedLength = ownProperty(Object.getPrototypeOf(Uint8Array.prototype), 'length').get;
    function mib(n) { return floor(n / 1048576); }
    // What was asked for since the last collection asked for here: the
    // engine counts a buffer's contents only once its collector has visited
    // the buffer. Every kWeighed of it the room is looked at, and where it
    // is more than the room, a collection shows what is still held.
    let unseen = 0, nextLook = kWeighed;
    function weigh(bytes, what) {
      if (!(bytes > 0)) return;
      unseen += bytes;
      if (bytes < kWeighed && unseen < nextLook) return;
      let left = room(false);
      if (unseen > left) {
        left = room(true);
        unseen = 0;
      }
      nextLook = unseen + kWeighed;
      if (bytes > left) {
        throw new Refusal(what + ' of ' + mib(bytes) + ' MiB is refused: scripts have ' + mib(left) + ' MiB left');
      }
    }
    // A count as a builtin takes it from a number or a numeric text; 0 for
    // anything else, which the builtin itself then judges.
    function count(v) {
      if (typeof v !== 'number' && typeof v !== 'string') return 0;
      const n = toNumber(v);
      return n > 0 ? floor(n) : 0;
    }
    // The element count a typed array constructor makes from its first
    // argument: a count, a typed array, an array, or an array-like whose
    // length is its own plain value (no getter is run for it).
    function elements(a) {
      if (typeof a !== 'object' || a === null) return count(a);
      try { apply(bufferLength, a, []); return 0; } catch (e) {}
      try { return apply(typedLength, a, []); } catch (e) {}
      if (isArray(a)) return a.length;
      const d = ownProperty(a, 'length');
      return d !== undefined && 'value' in d ? count(d.value) : 0;
    }
    function guard(name, bytesOf) {
      const target = g[name];
      if (typeof target !== 'function') return;
      const guarded = new Proxy(target, {
        construct(t, args, newTarget) {
          weigh(bytesOf(args), 'new ' + name);
          return construct(t, args, newTarget === guarded ? t : newTarget);
        },
      });
      define(g, name, { value: guarded, writable: true, enumerable: false, configurable: true });
      define(target.prototype, 'constructor', { value: guarded, writable: true, enumerable: false, configurable: true });
    }
    guard('ArrayBuffer', (args) => count(args[0]));
    for (const name of ['Int8Array', 'Uint8Array', 'Uint8ClampedArray', 'Int16Array', 'Uint16Array', 'Int32Array',
                        'Uint32Array', 'Float16Array', 'Float32Array', 'Float64Array', 'BigInt64Array',
                        'BigUint64Array']) {
      const target = g[name];
      if (typeof target !== 'function') continue;
      const size = target.BYTES_PER_ELEMENT;
      guard(name, (args) => elements(args[0]) * size);
    }
    function wrap(proto, name, bytesOf, what) {
      const original = proto[name];
      if (typeof original !== 'function') return;
      const wrapped = {
        [name](...args) {
          weigh(bytesOf(this, args), what);
          return apply(original, this, args);
        },
      }[name];
      define(wrapped, 'length', { value: original.length });
      define(proto, name, { value: wrapped, writable: true, enumerable: false, configurable: true });
    }
    const buffers = ArrayBuffer.prototype;
    const grown = (buffer, n) => { try { return n - apply(bufferLength, buffer, []); } catch (e) { return 0; } };
    wrap(buffers, 'resize', (b, args) => grown(b, count(args[0])), 'ArrayBuffer resize');
    wrap(buffers, 'transfer', (b, args) => count(args[0]), 'ArrayBuffer transfer');
    wrap(buffers, 'transferToFixedLength', (b, args) => count(args[0]), 'ArrayBuffer transfer');
    const strings = String.prototype;
    wrap(strings, 'repeat', (s, args) => typeof s === 'string' ? s.length * count(args[0]) : 0, 'String repeat');
    wrap(strings, 'padStart', (s, args) => typeof s === 'string' ? count(args[0]) : 0, 'String padStart');
    wrap(strings, 'padEnd', (s, args) => typeof s === 'string' ? count(args[0]) : 0, 'String padEnd');
    // A case mapping, normalisation or comparison makes a copy of the whole
    // text in two bytes a character in one go, and the engine cannot go on
    // without it: weighed by that copy.
    const wide = (v) => typeof v === 'string' ? v.length * 2 : 0;
    for (const name of ['toUpperCase', 'toLowerCase', 'toLocaleUpperCase', 'toLocaleLowerCase', 'normalize']) {
      wrap(strings, name, (s) => wide(s), 'String ' + name);
    }
    wrap(strings, 'localeCompare', (s, args) => wide(s) + wide(args[0]), 'String localeCompare');
  }))JS";
  StringRef src(kSource);
  JSValueRef exception = nullptr;
  JSValueRef fn = JSEvaluateScript(ctx_, src.ref, nullptr, nullptr, 1, &exception);
  // Only the prelude holds it, so it needs no prototype: making one would be
  // an engine step, and a step's look may already find the memory short.
  JSObjectRef room = JSObjectMake(
      ctx_, HostFunctionClass(),
      new HostFunctionData{
          [this](JSContextRef ctx, JSObjectRef, const std::vector<JSValueRef>& args) -> Result<JSValueRef> {
            if (!args.empty() && JSValueToBoolean(ctx, args[0])) JSSynchronousGarbageCollectForDebugging(ctx);
            return JSValueMakeNumber(ctx, static_cast<double>(ScriptRoom(ctx)));
          }});
  if (exception == nullptr && fn != nullptr && JSValueIsObject(ctx_, fn)) {
    JSValueRef args[] = {JSContextGetGlobalObject(ctx_), room};
    JSObjectCallAsFunction(ctx_, JSValueToObject(ctx_, fn, nullptr), nullptr, 2, args, &exception);
  }
  // Like the removal of what the watchdog cannot interrupt: without it no
  // script runs.
  if (exception != nullptr || fn == nullptr) usable_ = false;
}

void Interpreter::RemoveUninterruptibleFeatures() {
  // WebAssembly code runs loops the watchdog never looks into, and
  // Atomics.wait blocks in the engine; neither is offered. Their names stay
  // defined, so that a script using them learns why it cannot.
  static constexpr std::string_view kSource = R"JS((function (g) {
    'use strict';
    function unavailable(what) {
      return function () { throw new TypeError(what + ' is not available in this engine\'s scripts'); };
    }
    delete g.WebAssembly;
    Object.defineProperty(g, 'WebAssembly', { get: unavailable('WebAssembly'), configurable: false });
    if (typeof g.Atomics === 'object' && g.Atomics !== null) {
      for (const name of ['wait', 'waitAsync']) {
        Object.defineProperty(g.Atomics, name, { value: unavailable('Atomics.' + name), writable: false,
                                                  configurable: false, enumerable: false });
      }
    }
  })(globalThis))JS";
  StringRef src(kSource);
  JSValueRef exception = nullptr;
  JSEvaluateScript(ctx_, src.ref, nullptr, nullptr, 1, &exception);
  // The interpreter is of no use with them: a failure here is a fault of
  // the engine build, and no script ever runs.
  if (exception != nullptr) usable_ = false;
}

namespace {
std::atomic<size_t> g_heap_total{0};
std::atomic<size_t> g_heap_budget{kDefaultProcessHeapBudget};

std::string MiB(uint64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }
}  // namespace

bool Interpreter::MemoryGroupsShort() {
  const auto shortage = util::MemoryGroupChain::Own()->Shortage(kMemoryGroupReserve);
  if (!shortage) return false;
  group_text_ = "memory group " + shortage->group + " has " + MiB(shortage->left) + " left, less than the " +
                MiB(shortage->reserve) + " scripts leave free";
  group_error_ = errors::WrapSentinel(ErrMemoryGroupFull(), errors::New(group_text_));
  return true;
}

void Interpreter::SetProcessHeapBudget(size_t bytes) { g_heap_budget = bytes; }
size_t Interpreter::ProcessHeapBudget() { return g_heap_budget.load(); }
size_t Interpreter::ProcessHeapBytes() { return g_heap_total.load(); }

Interpreter::~Interpreter() {
  g_heap_total -= counted_;
  JSValueUnprotect(ctx_, object_keys_);
  JSObjectSetPrivate(JSContextGetGlobalObject(ctx_), nullptr);
  JSGlobalContextRelease(ctx_);
  JSContextGroupRelease(group_);
}

Interpreter* Interpreter::FromContext(JSContextRef ctx) {
  if (ctx == nullptr) return nullptr;
  JSObjectRef global = JSContextGetGlobalObject(ctx);
  if (!JSValueIsObjectOfClass(ctx, global, GlobalClass())) return nullptr;
  return static_cast<Interpreter*>(JSObjectGetPrivate(global));
}

ScriptValue Interpreter::Global() const { return ScriptValue(ctx_, JSContextGetGlobalObject(ctx_)); }

namespace {

double NumberProperty(JSContextRef ctx, JSObjectRef object, const char* name) {
  StringRef key(name);
  JSValueRef exception = nullptr;
  JSValueRef v = JSObjectGetProperty(ctx, object, key.ref, &exception);
  if (exception != nullptr || v == nullptr) return 0;
  double n = JSValueToNumber(ctx, v, &exception);
  return exception == nullptr && std::isfinite(n) && n > 0 ? n : 0;
}

size_t HeapBytesOf(JSContextRef ctx) {
  JSObjectRef stats = JSGetMemoryUsageStatistics(ctx);
  if (stats == nullptr) return 0;
  // The capacity counts every block the collector holds (live or not yet
  // swept) and the memory reported beside its cells.
  return static_cast<size_t>(NumberProperty(ctx, stats, "heapCapacity"));
}

}  // namespace

size_t Interpreter::HeapBytes() const { return HeapBytesOf(ctx_) + source_bytes_; }

size_t Interpreter::ScriptRoom(JSContextRef ctx) const {
  const size_t heap = HeapBytesOf(ctx) + source_bytes_;
  size_t room = heap_limit_ > heap ? heap_limit_ - heap : 0;
  // The others' share as last counted, and this interpreter's as it is now.
  const size_t others = g_heap_total.load() - std::min(g_heap_total.load(), counted_);
  const size_t total = others + heap;
  const size_t budget = g_heap_budget.load();
  room = std::min(room, budget > total ? budget - total : 0);
  if (auto group = util::MemoryGroupChain::Own()->RoomBeyond(kMemoryGroupReserve)) {
    room = std::min<uint64_t>(room, *group);
  }
  return room;
}

bool Interpreter::HeapAboveLimit(JSContextRef ctx, bool at_look) {
  const std::chrono::nanoseconds before = at_look ? ThreadCpuTime() : std::chrono::nanoseconds(0);
  if (at_look && before < next_count_) {
    heap_exceeded_ = counted_ > heap_limit_;
    budget_exceeded_ = !heap_exceeded_ && g_heap_total.load() > g_heap_budget.load();
    group_short_ = !heap_exceeded_ && !budget_exceeded_ && MemoryGroupsShort();
    return heap_exceeded_ || budget_exceeded_ || group_short_;
  }
  const size_t now = HeapBytesOf(ctx) + source_bytes_;
  if (at_look) {
    const std::chrono::nanoseconds after = ThreadCpuTime();
    next_count_ = after + std::min<std::chrono::nanoseconds>(3 * (after - before), kMostCpuBetweenCounts);
  }
  // Only this interpreter's thread changes its share.
  if (now >= counted_) {
    g_heap_total += now - counted_;
  } else {
    g_heap_total -= counted_ - now;
  }
  counted_ = now;
  heap_exceeded_ = now > heap_limit_;
  budget_exceeded_ = !heap_exceeded_ && g_heap_total.load() > g_heap_budget.load();
  // What the kernel counts against the process's groups sees what the
  // engine's count may not yet: buffers kept outside its heap.
  group_short_ = !heap_exceeded_ && !budget_exceeded_ && MemoryGroupsShort();
  return heap_exceeded_ || budget_exceeded_ || group_short_;
}

void Interpreter::ArmWatchdog() {
  std::chrono::nanoseconds period = kHeapCheckInterval;
  if (limits_ != nullptr && limits_->TimeLimit) {
    const std::chrono::nanoseconds left = *limits_->TimeLimit - used_;
    period = std::max<std::chrono::nanoseconds>(std::chrono::milliseconds(1), std::min(period, left));
  }
  armed_ = period;
  JSContextGroupSetExecutionTimeLimit(group_, std::chrono::duration<double>(period).count(),
                                      &Interpreter::OnTimeLimit, this);
}

namespace {
std::atomic<bool> g_stop_all{false};
}  // namespace

Error Interpreter::TerminationNow() const {
  if (stopped_) return ErrExecutionStopped();
  if (heap_exceeded_) return ErrHeapLimitExceeded();
  if (budget_exceeded_) return ErrHeapBudgetExceeded();
  if (group_short_) return group_error_;
  return ErrExecutionTerminated();
}

void Interpreter::StopAll() { g_stop_all = true; }
bool Interpreter::Stopping() { return g_stop_all.load(); }

namespace testhooks {
void ResumeAfterStopAll() { g_stop_all = false; }
}  // namespace testhooks

bool Interpreter::OnTimeLimit(JSContextRef ctx, void* self) {
  auto* interp = static_cast<Interpreter*>(self);
  interp->watch_.Looked(ThreadCpuTime());
  if (g_stop_all.load() || interp->stop_requested_.load()) {
    interp->stopped_ = g_stop_all.load();
    interp->terminated_ = true;
    return true;
  }
  if (interp->HeapAboveLimit(ctx, /*at_look=*/true)) {
    interp->terminated_ = true;
    return true;
  }
  const CallLimits* limits = interp->limits_;
  // What the thread used since the call began, this look at the heap
  // included, so that the limit holds however long the looks take; never
  // less than the periods that passed.
  interp->used_ = std::max(interp->used_ + interp->armed_, ThreadCpuTime() - interp->started_);
  if (limits != nullptr && limits->TimeLimit && interp->used_ >= *limits->TimeLimit) {
    if (!limits->KeepRunning || !limits->KeepRunning()) {
      interp->terminated_ = true;
      return true;
    }
    // Another period of the time limit.
    interp->started_ = ThreadCpuTime();
    interp->used_ = std::chrono::nanoseconds(0);
  }
  interp->ArmWatchdog();
  return false;
}

template <typename F>
Result<ScriptValue> Interpreter::Enter(const CallLimits& limits, F&& body) {
  const bool outermost = depth_ == 0;
  if (!outermost) {
    // The engine's stop ends the host's own work between engine calls too
    // (the reads of a large value, one by one): the next one is not made.
    if (!terminated_ && (g_stop_all.load() || stop_requested_.load())) {
      stopped_ = g_stop_all.load();
      terminated_ = true;
    }
    // An earlier step of the call in progress was terminated: nothing more
    // of it runs.
    if (terminated_) return TerminationNow();
    watch_.Returned();
  }
  if (setup_error_) return setup_error_;
  if (!usable_) return ErrInterpreterUnusable();
  if (outermost) {
    if (g_stop_all.load()) return ErrExecutionStopped();
    // Nothing starts while a memory group of the process is short of room;
    // the interpreter stays usable, since nothing ran.
    if (MemoryGroupsShort()) {
      group_short_ = true;
      return group_error_;
    }
    terminated_ = false;
    limits_ = &limits;
    // A mapping refused on this thread before belongs to no step of ours.
    TakeEngineRefusal();
    started_ = ThreadCpuTime();
    used_ = std::chrono::nanoseconds(0);
    // Each step counts at its first look: the clock is its thread's.
    next_count_ = std::chrono::nanoseconds(0);
    ArmWatchdog();
    watch_.Begin(started_, limits.TimeLimit.value_or(std::chrono::milliseconds(0)), script_name_, &g_stop_all,
                 &stop_requested_);
  }
  // The watch goes on until the step's own end: the collection and the
  // refusal's text below are engine work too.
  struct WatchEnd {
    StepWatch* watch;
    StepWatch* outer = t_step_watch;  // of another interpreter's step, if any
    explicit WatchEnd(StepWatch* w) : watch(w) {
      if (watch != nullptr) t_step_watch = watch;
    }
    ~WatchEnd() {
      if (watch == nullptr) return;
      watch->End();
      t_step_watch = outer;
    }
  } watch_end(outermost ? &watch_ : nullptr);
  ++depth_;
  JSValueRef exception = nullptr;
  JSValueRef result = nullptr;
  {
    const EngineScriptScope script(&script_name_);
    result = body(&exception);
  }
  --depth_;
  if (outermost) {
    JSContextGroupClearExecutionTimeLimit(group_);
    limits_ = nullptr;
    // A short call can still leave more behind than the limit allows;
    // garbage is collected before that is decided.
    if (!terminated_ && HeapAboveLimit(ctx_)) {
      JSSynchronousGarbageCollectForDebugging(ctx_);
      if (HeapAboveLimit(ctx_)) terminated_ = true;
    }
    // The engine's request for memory the kernel could not give was
    // refused; a step that ends with the engine's error for it says why.
    if (auto refusal = TakeEngineRefusal(); refusal && !terminated_ && exception != nullptr) {
      group_short_ = true;
      group_text_ = "the engine's request for " + MiB(refusal->asked) + " was refused: " + refusal->where + " has " +
                    MiB(refusal->room) + " left";
      group_error_ = errors::WrapSentinel(ErrMemoryGroupFull(), errors::New(group_text_));
      return group_error_;
    }
  }
  if (terminated_) {
    // A terminated VM may surface the termination in a later call (for
    // instance from the microtask drain), so the handle is given up.
    usable_ = false;
    return TerminationNow();
  }
  if (exception != nullptr) return Error(std::make_shared<ScriptException>(ScriptValue(ctx_, exception)));
  return ScriptValue(ctx_, result ? result : JSValueMakeUndefined(ctx_));
}

Error Interpreter::TerminationError() const {
  if (usable_) return nullptr;
  return TerminationNow();
}

Error Interpreter::Guard(const std::function<void()>& body, const CallLimits* limits) {
  auto r = Enter(limits != nullptr ? *limits : default_limits_, [&](JSValueRef*) -> JSValueRef {
    body();
    return nullptr;
  });
  return r.ok() ? nullptr : r.error();
}

Result<JSValueRef> Interpreter::Step(JSContextRef ctx, const std::function<JSValueRef(JSValueRef* exception)>& fn) {
  Interpreter* interp = FromContext(ctx);
  JSValueRef exception = nullptr;
  JSValueRef out = nullptr;
  if (interp == nullptr) {
    out = fn(&exception);
  } else {
    auto r = interp->Enter(interp->default_limits_, [&](JSValueRef*) -> JSValueRef {
      out = fn(&exception);
      return nullptr;
    });
    if (!r.ok()) return r.error();
  }
  if (exception != nullptr) return Error(std::make_shared<ScriptException>(ScriptValue(ctx, exception)));
  return out;
}

Result<ScriptValue> Interpreter::RunScript(std::string_view source, std::string_view file_name, CallLimits limits) {
  // The engine keeps the source while functions made from it live; it
  // counts as this interpreter's from now on.
  source_bytes_ += source.size();
  // The interpreter's own file is the first one it evaluates; the engine's
  // snippets ("<recipe>") and the modules it loads later are not.
  if (script_name_.empty() && !file_name.starts_with('<')) script_name_.assign(file_name);
  StringRef src(source);
  StringRef url(file_name);
  return Enter(limits, [&](JSValueRef* exception) {
    return JSEvaluateScript(ctx_, src.ref, nullptr, url.ref, 1, exception);
  });
}

Result<ScriptValue> Interpreter::Call(const ScriptValue& fn, const ScriptValue& receiver,
                                      const std::vector<ScriptValue>& args, CallLimits limits) {
  if (!usable_) return ErrInterpreterUnusable();
  JSObjectRef fn_obj = fn.Object();
  if (fn_obj == nullptr || !JSObjectIsFunction(ctx_, fn_obj)) return errors::New("value is not callable");
  if (JSContextGetGroup(fn.Context()) != group_ ||
      (receiver.Present() && JSContextGetGroup(receiver.Context()) != group_)) {
    return errors::New("value belongs to another interpreter");
  }
  JSObjectRef this_obj = receiver.Object();
  std::vector<JSValueRef> raw;
  raw.reserve(args.size());
  for (const auto& a : args) raw.push_back(a.Present() ? a.Get() : JSValueMakeUndefined(ctx_));
  return Enter(limits, [&](JSValueRef* exception) {
    return JSObjectCallAsFunction(ctx_, fn_obj, this_obj, raw.size(), raw.data(), exception);
  });
}

void Interpreter::SetFieldNameMapper(std::shared_ptr<const JsonFieldNameMapper> mapper) { mapper_ = std::move(mapper); }

const JsonFieldNameMapper& Interpreter::FieldNameMapper() const {
  static const JsonFieldNameMapper default_mapper{};
  return mapper_ ? *mapper_ : default_mapper;
}

ScriptValue Interpreter::NewObject() const { return ScriptValue(ctx_, JSObjectMake(ctx_, nullptr, nullptr)); }

ScriptValue Interpreter::NewString(std::string_view text) const { return ScriptValue(ctx_, MakeString(ctx_, text)); }

ScriptValue Interpreter::NewFunction(std::string_view name, HostFunction fn) const {
  return ScriptValue(ctx_, MakeHostFunction(ctx_, name, std::move(fn)));
}

Error Interpreter::SetGlobal(std::string_view name, const ScriptValue& value) const {
  return Global().SetProperty(name, value.Present() ? value.Get() : JSValueMakeUndefined(ctx_));
}

Result<std::vector<std::string>> Interpreter::OwnKeys(JSObjectRef object, size_t max_keys, bool* too_many) const {
  // Object.keys runs a Proxy's traps; the keys' texts are the engine's own.
  JSValueRef arg = object;
  auto keys = Step(ctx_, [&](JSValueRef* exception) {
    return JSObjectCallAsFunction(ctx_, object_keys_, nullptr, 1, &arg, exception);
  });
  if (!keys.ok()) return keys.error();
  JSObjectRef arr = JSValueToObject(ctx_, *keys, nullptr);
  if (arr == nullptr) return errors::New("cannot list the keys of an object");
  StringRef length_name("length");
  double n = JSValueToNumber(ctx_, JSObjectGetProperty(ctx_, arr, length_name.ref, nullptr), nullptr);
  std::vector<std::string> out;
  if (!(n > 0)) return out;
  if (n > static_cast<double>(max_keys)) {
    if (too_many != nullptr) *too_many = true;
    return out;
  }
  auto count = static_cast<unsigned>(n);  // Object.keys builds a dense array of real keys
  out.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    out.push_back(StringText(ScopedString(JSValueToStringCopy(ctx_, JSObjectGetPropertyAtIndex(ctx_, arr, i, nullptr),
                                                               nullptr)).ref));
  }
  return out;
}

}  // namespace lumetra::scriptutils
