#pragma once
// The JavaScript interpreter handle of the engine: one context group with one
// global context on JavaScriptCore. Values kept past one call are held as
// ScriptValue, which protects them from the collector. An interpreter is used
// by one task at a time; host callbacks run on that task.

#include <JavaScriptCore/JavaScript.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarv-engine/errors/errors.h"
#include "quarv-engine/scriptutils/stepwatch.h"

namespace lumetra::scriptutils {

class JsonFieldNameMapper;

// A protected script value together with its global context. A
// default-constructed value is "missing" (not even undefined).
class ScriptValue {
 public:
  ScriptValue() = default;
  ScriptValue(JSContextRef ctx, JSValueRef value);
  ScriptValue(const ScriptValue& other);
  ScriptValue(ScriptValue&& other) noexcept;
  ScriptValue& operator=(ScriptValue other) noexcept;
  ~ScriptValue();

  bool Present() const { return value_ != nullptr; }
  JSGlobalContextRef Context() const { return ctx_; }
  JSValueRef Get() const { return value_; }
  // The value as an object, or null when it is no object.
  JSObjectRef Object() const;

  bool IsUndefined() const;
  bool IsNull() const;
  bool IsNullish() const { return !Present() || IsUndefined() || IsNull(); }
  bool IsObject() const;
  bool IsCallable() const;

  // The script's string conversion; the text of the thrown error when the
  // conversion itself throws.
  std::string ToText() const;
  // A property of the object (missing when the value is no object; the
  // exception as an error when the getter throws).
  Result<ScriptValue> Property(std::string_view name) const;
  Error SetProperty(std::string_view name, JSValueRef value) const;

 private:
  JSGlobalContextRef ctx_ = nullptr;
  JSValueRef value_ = nullptr;
};

// An exception thrown by script code, returned unchanged to the caller.
class ScriptException final : public ErrorValue {
 public:
  explicit ScriptException(ScriptValue value);
  const ScriptValue& Value() const { return value_; }
  std::string Text() const override { return text_; }

 private:
  ScriptValue value_;
  std::string text_;
};

// Errors of the handle itself.
const Error& ErrExecutionTerminated();   // "JavaScript execution terminated: time limit exceeded"
const Error& ErrInterpreterUnusable();   // "JavaScript interpreter is unusable after a terminated execution"
const Error& ErrHeapLimitExceeded();     // "JavaScript execution terminated: heap limit exceeded"
const Error& ErrExecutionStopped();      // "JavaScript execution stopped: the engine is shutting down"
const Error& ErrHeapBudgetExceeded();    // "JavaScript execution terminated: the heap budget of all scripts is used up"
const Error& ErrMemoryGroupFull();       // "JavaScript execution terminated: the memory the process may still take is nearly used up"

// What the script heap of one interpreter may hold: the objects, strings and
// buffers that JavaScriptCore counts for its context group.
inline constexpr size_t kDefaultHeapLimit = size_t{512} << 20;
// What the heaps and script sources of all interpreters of the process may
// hold together.
inline constexpr size_t kDefaultProcessHeapBudget = size_t{1} << 30;
// What scripts leave free of each memory group the process is in (its own
// and those above it): a quarter of the group's limit when that is less.
inline constexpr size_t kMemoryGroupReserve = kDefaultHeapLimit;
// How much CPU time script code may run between two looks at its heap.
inline constexpr std::chrono::milliseconds kHeapCheckInterval{20};
// The most CPU time a step's thread uses between two counts of its heap.
inline constexpr std::chrono::milliseconds kMostCpuBetweenCounts{80};

// The time limit of engine steps made outside any call (reading a property,
// converting a value) on an interpreter whose owner set no other.
inline constexpr std::chrono::milliseconds kDefaultStepTimeLimit{10000};

// A host function: the receiver and arguments of the call; an error is
// thrown into the script as an engine error object.
using HostFunction =
    std::function<Result<JSValueRef>(JSContextRef ctx, JSObjectRef receiver, const std::vector<JSValueRef>& args)>;

// Limits of one outermost call.
struct CallLimits {
  // CPU time of the calling thread that the call may use, the watchdog's
  // looks at the heap included; none when unset.
  std::optional<std::chrono::milliseconds> TimeLimit;
  // With a TimeLimit: asked each time the limit passes; while it returns
  // true the call goes on for another TimeLimit, once it returns false the
  // call is terminated. Without it the first expiry terminates.
  std::function<bool()> KeepRunning{};
};

class Interpreter {
 public:
  Interpreter();
  ~Interpreter();
  Interpreter(const Interpreter&) = delete;
  Interpreter& operator=(const Interpreter&) = delete;

  // The interpreter that owns a context (any context of its group's global
  // object); null for contexts that no Interpreter made.
  static Interpreter* FromContext(JSContextRef ctx);

  JSGlobalContextRef Context() const { return ctx_; }
  ScriptValue Global() const;

  // Evaluates a whole script; `file_name` is what stacks show for its frames.
  Result<ScriptValue> RunScript(std::string_view source, std::string_view file_name, CallLimits limits = {});
  // Calls `fn` with `receiver` as this (undefined when missing).
  Result<ScriptValue> Call(const ScriptValue& fn, const ScriptValue& receiver, const std::vector<ScriptValue>& args,
                           CallLimits limits = {});
  // False once an execution was terminated; every later call then fails
  // with ErrInterpreterUnusable().
  bool Usable() const { return usable_; }
  // Whether the execution that made the interpreter unusable was cut at its
  // heap limit (rather than its time limit).
  bool HeapLimitExceeded() const { return heap_exceeded_; }
  // The error of the termination that made the interpreter unusable (time,
  // heap or the engine's stop); none while it is usable.
  Error TerminationError() const;

  // The heap limit of every later call (kDefaultHeapLimit unless set). A
  // call that finds the heap above it, while it runs (looked at every
  // kHeapCheckInterval of CPU time) or when it returns and a collection did
  // not bring it back, is terminated with ErrHeapLimitExceeded().
  void SetHeapLimit(size_t bytes) { heap_limit_ = bytes; }
  size_t HeapLimit() const { return heap_limit_; }
  // The bytes JavaScriptCore counts for this interpreter's heap now, and
  // the script sources it was given (which the engine keeps as long as
  // functions made from them may run).
  size_t HeapBytes() const;

  // One budget that every interpreter's heap bytes count against, as last
  // looked at (each look of the watchdog and the end of each outermost
  // step), until the interpreter ends. The step whose look finds the
  // process's total above it, and a collection of its own heap does not
  // bring it back, is terminated with ErrHeapBudgetExceeded().
  static void SetProcessHeapBudget(size_t bytes);
  static size_t ProcessHeapBudget();
  static size_t ProcessHeapBytes();
  // Whether the execution that made the interpreter unusable was cut at the
  // process's budget.
  bool HeapBudgetExceeded() const { return budget_exceeded_; }

  // Each look also asks the kernel what each memory group of the process
  // has left, whatever the engine counts (buffers it keeps outside its heap
  // count too): a step that finds less than kMemoryGroupReserve left in one
  // is terminated (after a collection at its end did not make the room),
  // and an outermost step does not start, with an error that wraps
  // ErrMemoryGroupFull() and says which group has how much left.
  //
  // A step whose engine error comes from a mapping the kernel could not
  // give (see enginememory.h) ends with the same error, which names the
  // request and the room.
  //
  // Whether the last step was cut, or not started, because a memory group
  // had too little left, or ended with a refused mapping; and what there was
  // ("memory group <dir> has N MiB left, less than the M MiB scripts leave
  // free", "the engine's request for N MiB was refused: memory group <dir>
  // has M MiB left").
  bool MemoryGroupShort() const { return group_short_; }
  const std::string& MemoryGroupShortText() const { return group_text_; }

  // Limits of engine steps made outside any call: the reads, conversions and
  // listings of script objects that may run script code (getters, Proxy
  // traps, toString). A time limit of kDefaultStepTimeLimit unless set.
  void SetDefaultLimits(CallLimits limits) { default_limits_ = std::move(limits); }
  const CallLimits& DefaultLimits() const { return default_limits_; }

  // Runs engine code that may run script code. Inside a call it runs under
  // that call's limits; outside one it is an outermost entry with `limits`
  // (the default limits when none are given), watched for time, heap and
  // the engine's stop like any call. Refused once the interpreter was
  // terminated, also by a step before it in the same call.
  Error Guard(const std::function<void()>& body, const CallLimits* limits = nullptr);
  // One raw call into the engine that may run script code: `fn` makes it
  // and stores a thrown value in its argument. The thrown value comes back
  // as a ScriptException; a termination as the interpreter's error. With a
  // context no Interpreter made, `fn` runs as it is.
  static Result<JSValueRef> Step(JSContextRef ctx, const std::function<JSValueRef(JSValueRef* exception)>& fn);

  // Ends the execution in progress at its next look (within
  // kHeapCheckInterval of script CPU time), as a time limit would; the
  // interpreter is unusable afterwards. Any thread may call it.
  void RequestStop() { stop_requested_ = true; }
  // Ends every execution in progress in the process and refuses every later
  // one with ErrExecutionStopped(): the engine is shutting down.
  static void StopAll();
  static bool Stopping();

  // The naming rule for host records shown to scripts; the default rule
  // (methods keep their names) when none was installed.
  void SetFieldNameMapper(std::shared_ptr<const JsonFieldNameMapper> mapper);
  const JsonFieldNameMapper& FieldNameMapper() const;

  ScriptValue NewObject() const;
  ScriptValue NewString(std::string_view text) const;
  ScriptValue NewFunction(std::string_view name, HostFunction fn) const;
  Error SetGlobal(std::string_view name, const ScriptValue& value) const;

  // Object.keys of the object as it was when the interpreter started; with
  // more than `max_keys` keys only the count is read and `*too_many` set.
  Result<std::vector<std::string>> OwnKeys(JSObjectRef object, size_t max_keys = SIZE_MAX,
                                           bool* too_many = nullptr) const;

 private:
  template <typename F>
  Result<ScriptValue> Enter(const CallLimits& limits, F&& body);
  static bool OnTimeLimit(JSContextRef ctx, void* self);
  // Sets the watchdog for the next look: the heap check interval, or what
  // is left of the call's time limit when that is less.
  void ArmWatchdog();
  // Counts the heap now against the interpreter's limit and the process's
  // budget, and asks what the process's memory groups have left; which one
  // it passes, if any, is recorded. The engine's count of its heap walks
  // every cell, so on a large heap it costs more than the period between
  // two looks: at a look (`at_look`) it is taken again only once the
  // thread has used three times what the last count cost since (so that
  // counting takes a quarter of the thread's time), and at most
  // kMostCpuBetweenCounts (so that the heap passes its limit by no more
  // than it grows in that time). The looks between hold the last count
  // against the limits and ask the groups afresh; the end of a step always
  // counts.
  bool HeapAboveLimit(JSContextRef ctx, bool at_look = false);
  // Whether a memory group of the process has less left than the reserve;
  // the error that says so is kept.
  bool MemoryGroupsShort();
  // The error of the termination recorded last.
  Error TerminationNow() const;
  size_t counted_ = 0;       // what this interpreter adds to the process's total
  // The thread's CPU time before which a look holds the last count.
  std::chrono::nanoseconds next_count_{0};
  size_t source_bytes_ = 0;  // of the scripts it evaluated
  // Removes what scripts may use that the watchdog cannot interrupt.
  void RemoveUninterruptibleFeatures();
  // Refuses a builtin's single large allocation that scripts have no room
  // for, before the engine makes it.
  void WeighOneShotAllocations();
  // What scripts of this interpreter may still allocate: the least of what
  // its heap limit, the budget of all scripts and the process's memory
  // groups (beyond kMemoryGroupReserve) leave.
  size_t ScriptRoom(JSContextRef ctx) const;

  JSContextGroupRef group_ = nullptr;
  JSGlobalContextRef ctx_ = nullptr;
  JSObjectRef object_keys_ = nullptr;  // protected
  std::shared_ptr<const JsonFieldNameMapper> mapper_;
  int depth_ = 0;
  bool usable_ = true;
  bool heap_exceeded_ = false;
  bool budget_exceeded_ = false;
  bool group_short_ = false;
  std::string group_text_;  // of the last shortage seen
  Error group_error_;       // wraps ErrMemoryGroupFull with it
  Error setup_error_;       // why no script may run, from the start
  size_t heap_limit_ = kDefaultHeapLimit;
  // The thread's CPU time when the outermost call in progress began (or
  // its time limit began again), what it has used since as of the
  // watchdog's last look, and the watchdog period now armed.
  std::chrono::nanoseconds started_{0};
  std::chrono::nanoseconds used_{0};
  std::chrono::nanoseconds armed_{0};
  std::atomic<bool> terminated_ = false;
  std::atomic<bool> stop_requested_ = false;
  bool stopped_ = false;  // the termination came from StopAll
  CallLimits default_limits_{kDefaultStepTimeLimit};
  const CallLimits* limits_ = nullptr;  // of the outermost call in progress
  // The outermost step in progress, seen from outside the engine; and the
  // interpreter's own file, which it names.
  StepWatch watch_;
  std::string script_name_;
};

// ---- helpers on raw values ----

JSValueRef MakeString(JSContextRef ctx, std::string_view text);
std::string StringText(JSStringRef s);
// The script's string conversion of a value (exceptions give their text).
std::string ValueText(JSContextRef ctx, JSValueRef value);
// A new host function object of the context.
JSObjectRef MakeHostFunction(JSContextRef ctx, std::string_view name, HostFunction fn);

namespace testhooks {
// Lets script code run again after Interpreter::StopAll, for tests that run
// one daemon after another in one process. Only once nothing runs scripts.
void ResumeAfterStopAll();
}  // namespace testhooks

}  // namespace lumetra::scriptutils
