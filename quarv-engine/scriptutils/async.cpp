/*
 * Carries work and results between the worker pool, the loop task that owns the interpreter, and
 * engine tasks that wait for scripts. Towards scripts, a promise is made on the loop, the blocking
 * work runs on the pool, and Settle posts a job that resolves or rejects the promise back on the
 * loop. Towards the engine, RunOnLoopBlock posts a job and waits for its slot, and awaitPromise
 * builds on it to wait for a promise's reactions. Async iterators feed a byte stream through the
 * same Settle path. PromiseWG counts the unfinished promises, so that StopLoop can let them settle
 * before it stops the loop.
 */
#include "quarv-engine/scriptutils/async.h"

#include <cstring>
#include <deque>
#include <exception>
#include <optional>
#include <string>

#include "quarv-engine/logging/logx/logx.h"
#include "quarv-engine/scriptutils/hostobjects.h"
#include "quarv-engine/scriptutils/scripterror.h"
#include "quarv-engine/util/utf8/utf8.h"

namespace lumetra::scriptutils {

namespace {

// The most one read step of an iterator asks of its stream; a step delivers
// what that read gave (less a truncated UTF-8 sequence at its end).
constexpr size_t kIteratorBufferSize = 64 * 1024;

Error NotRunning() { return errors::New("event loop is not running"); }

// Rethrows the exception to sort it by type. A thrown Error is passed on as the same object, so
// callers can still cast it to its concrete type. The pointer must not be null, which holds for
// the callers here as they pass current_exception() from inside a catch block.
Error ExceptionText(std::exception_ptr ex) {
  try {
    std::rethrow_exception(std::move(ex));
  } catch (const Error& err) {
    // A null Error means success to callers, so a thrown null is replaced to keep the failure
    // visible.
    return err ? err : errors::New("nil error raised");
  } catch (const std::exception& e) {
    return errors::New(e.what());
  } catch (...) {
    return errors::New("unknown exception");
  }
}

// Owns one reference to a JavaScriptCore string for the length of a scope. Copying is deleted
// because two owners would release the same reference twice.
struct StringRef {
  explicit StringRef(const char* text) : ref(JSStringCreateWithUTF8CString(text)) {}
  ~StringRef() { JSStringRelease(ref); }
  StringRef(const StringRef&) = delete;
  StringRef& operator=(const StringRef&) = delete;
  JSStringRef ref;
};

// Tests the value against the constructor now stored as the global Promise. An object that merely
// has a then() method is therefore a plain value to awaitPromise and is handed back without
// waiting.
bool IsPromise(JSContextRef ctx, JSValueRef value) {
  if (!JSValueIsObject(ctx, value)) return false;
  StringRef name("Promise");
  JSValueRef ctor = JSObjectGetProperty(ctx, JSContextGetGlobalObject(ctx), name.ref, nullptr);
  if (ctor == nullptr || !JSValueIsObject(ctx, ctor)) return false;
  JSObjectRef ctor_obj = JSValueToObject(ctx, ctor, nullptr);
  if (ctor_obj == nullptr || !JSObjectIsConstructor(ctx, ctor_obj)) return false;
  return JSValueIsInstanceOfConstructor(ctx, value, ctor_obj, nullptr);
}

JSValueRef DoneObject(JSContextRef ctx) {
  JSObjectRef obj = JSObjectMake(ctx, nullptr, nullptr);
  StringRef done("done");
  JSObjectSetProperty(ctx, obj, done.ref, JSValueMakeBoolean(ctx, true), kJSPropertyAttributeNone, nullptr);
  return obj;
}

// One waiting task's slot for an outcome that the loop sets once. When the
// job that should set it is dropped unrun, the guard sets "not running".
template <typename T>
struct OneSlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> value;
  // Set by awaitPromise when it stops waiting; an outcome that comes later is then dropped instead
  // of stored.
  bool closed = false;
  void Set(T v) {
    std::lock_guard<std::mutex> lock(mu);
    // The first outcome wins. This lets ErrorSlotGuard set its error unconditionally: after a job
    // that has reported, that call does nothing.
    if (value || closed) return;
    value.emplace(std::move(v));
    cv.notify_all();
  }
};

// Shared by the copies of a job's callable, so the destructor runs when the last copy goes,
// whether the job ran or was discarded.
struct ErrorSlotGuard {
  explicit ErrorSlotGuard(std::shared_ptr<OneSlot<Error>> s) : slot(std::move(s)) {}
  ErrorSlotGuard(const ErrorSlotGuard&) = delete;
  ErrorSlotGuard& operator=(const ErrorSlotGuard&) = delete;
  ~ErrorSlotGuard() { slot->Set(NotRunning()); }
  std::shared_ptr<OneSlot<Error>> slot;
};

}  // namespace

const Error& ErrEndOfStream() {
  // One object for the whole process, because ReadStep tells the end of a stream from a real
  // failure by comparing with it.
  static const Error& e = errors::Immortal(errors::New("EOF"));
  return e;
}

// ---- WaitGroup ----

void WaitGroup::Add(int64_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  // Done() comes here with -1. After Add(2) the first Done leaves 1 and wakes nobody, the second
  // reaches 0 and wakes the waiters. A count that would fall below zero is put back to 0, which
  // keeps the test in Wait valid.
  n_ += n;
  if (n_ <= 0) {
    n_ = 0;
    cv_.notify_all();
  }
}

void WaitGroup::Wait() const {
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate is checked before sleeping, so a wait with nothing outstanding returns at once,
  // and spurious wake-ups are harmless.
  cv_.wait(lock, [this] { return n_ == 0; });
}

int64_t WaitGroup::Count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return n_;
}

// ---- UTF-8 ----

size_t CompleteUTF8Prefix(std::string_view bytes) {
  // Walks back from the end to the last byte that is not a continuation byte and compares the
  // length it announces with the bytes present. For 61 E2 82 the lead E2 is found at back = 2 and
  // needs 3, so the result is 1; with AC appended it is found at back = 3 and the result is 4.
  // Three steps are enough, since a truncated sequence has at most three bytes.
  const size_t n = bytes.size();
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    auto c = static_cast<unsigned char>(bytes[n - back]);
    if ((c & 0xC0) == 0x80) continue;
    // Bytes that cannot start a sequence, such as C0 or FF, keep a need of 1. They count as
    // complete and are not held back waiting for bytes that would not help.
    size_t need = 1;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 4;
    }
    return need > back ? n - back : n;
  }
  // Reached for empty input, for a complete four-byte sequence, whose lead lies one step further
  // back, and for stray continuation bytes; nothing is held back.
  return n;
}

JSValueRef MakeStringFromBytes(JSContextRef ctx, std::string_view bytes) {
  // No UTF-8 sequence, valid or replaced, gives more UTF-16 units than it
  // has bytes.
  std::u16string out(bytes.size(), u'\0');
  char16_t* o = out.data();
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  // The bounds check comes first, so asking about a position past the end is false rather than a
  // read outside the input.
  auto cont = [&](size_t k) { return k < n && (b[k] & 0xC0) == 0x80; };
  while (i < n) {
    // Runs of ASCII, which is most output, are widened sixteen bytes at a
    // time (from a local copy, which the output cannot alias).
    while (i + 16 <= n) {
      unsigned char block[16];
      std::memcpy(block, b + i, sizeof block);
      uint64_t lo, hi;
      std::memcpy(&lo, block, 8);
      std::memcpy(&hi, block + 8, 8);
      // A set top bit in one of the sixteen bytes ends the fast path; the loop below then takes
      // the ASCII bytes left before it one by one.
      if ((lo | hi) & 0x8080808080808080ULL) break;
      for (size_t k = 0; k < 16; ++k) o[k] = block[k];
      o += 16;
      i += 16;
    }
    while (i < n && b[i] < 0x80) *o++ = b[i++];
    if (i == n) break;
    const unsigned char c = b[i];
    const util::UTF8Char ch = util::DecodeUTF8(bytes, i);
    uint32_t cp = ch.code_point;
    size_t len = ch.length;
    // A faulty byte becomes U+FFFD and at least one byte is consumed, so the loop moves on. A
    // plausible lead also swallows the continuation bytes that follow, up to its announced length:
    // E2 82 41 gives one U+FFFD for the first two bytes and then the letter A.
    if (ch.fault != util::UTF8Fault::kNone) {
      cp = 0xFFFD;
      len = 1;
      if (c >= 0xC2 && c <= 0xF4) {
        // A truncated sequence counts as one replaced character.
        size_t need = c <= 0xDF ? 2 : (c <= 0xEF ? 3 : 4);
        while (len < need && cont(i + len)) ++len;
      }
    }
    // Code points above the 16-bit range become a surrogate pair. U+1F600 less 0x10000 is 0xF600;
    // its upper bits 0x3D give D83D and its lower ten bits 0x200 give DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      *o++ = static_cast<char16_t>(0xD800 + (cp >> 10));
      *o++ = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      *o++ = static_cast<char16_t>(cp);
    }
    i += len;
  }
  // The length is what was written, not out.size(), as a multi-byte sequence fills fewer units
  // than it has bytes. The characters are copied, so the buffer may go when the function returns.
  JSStringRef s = JSStringCreateWithCharacters(reinterpret_cast<const JSChar*>(out.data()),
                                               static_cast<size_t>(o - out.data()));
  JSValueRef v = JSValueMakeString(ctx, s);
  // The script value keeps the string alive by itself; this gives back the reference taken at
  // creation.
  JSStringRelease(s);
  return v;
}

// ---- free functions ----

Result<Value> runAndCatchAny(const std::function<Result<Value>()>& work) {
  try {
    return work();
  } catch (...) {
    return ExceptionText(std::current_exception());
  }
}

// Must run where the interpreter may be touched, as it reads and may write the global Symbol
// object.
Result<ScriptValue> ensureAsyncIteratorSymbol(Interpreter& vm) {
  JSContextRef ctx = vm.Context();
  auto symbol_ctor = vm.Global().Property("Symbol");
  if (!symbol_ctor.ok()) return symbol_ctor.error();
  auto existing = symbol_ctor->Property("asyncIterator");
  if (!existing.ok()) return existing.error();
  // A property that is missing or is not a symbol is replaced. Making a symbol gives a new,
  // distinct one every time, so it has to be stored: scripts that read Symbol.asyncIterator must
  // get the very key that RegisterAsyncIterator uses.
  if (existing->Present() && JSValueIsSymbol(ctx, existing->Get())) return *existing;
  StringRef description("Symbol.asyncIterator");
  ScriptValue created(ctx, JSValueMakeSymbol(ctx, description.ref));
  if (Error err = symbol_ctor->SetProperty("asyncIterator", created.Get())) return err;
  return created;
}

// ---- AsyncHelper ----

struct AsyncHelper::Deferred {
  // A promise with the two functions that settle it. It is made on the loop and travels by shared
  // pointer through the pool's job to the settle job.
  ScriptValue Promise;
  ScriptValue Resolve;
  ScriptValue Reject;
};

namespace {

// Fills the three outputs on success and leaves them untouched on failure. The returned pointer is
// empty even on success; callers look at ok() alone.
Result<std::shared_ptr<void>> MakeDeferredRaw(JSContextRef ctx, ScriptValue* promise, ScriptValue* resolve,
                                              ScriptValue* reject) {
  JSObjectRef res = nullptr;
  JSObjectRef rej = nullptr;
  JSValueRef exception = nullptr;
  JSObjectRef p = JSObjectMakeDeferredPromise(ctx, &res, &rej, &exception);
  if (p == nullptr || exception != nullptr) {
    return errors::New("creating a promise: " + (exception ? ValueText(ctx, exception) : std::string("failed")));
  }
  *promise = ScriptValue(ctx, p);
  *resolve = ScriptValue(ctx, res);
  *reject = ScriptValue(ctx, rej);
  return std::shared_ptr<void>();
}

}  // namespace

std::shared_ptr<AsyncHelper> AsyncHelper::New(std::shared_ptr<EventLoop> loop, Context ctx,
                                              std::string source_file_name, int64_t line_offset) {
  std::shared_ptr<AsyncHelper> h(new AsyncHelper());
  h->Loop = std::move(loop);
  // A borrowed pointer, valid for as long as Loop is held.
  h->Vm = &h->Loop->Vm();
  h->Ctx = ctx;
  h->SourceFileName = std::move(source_file_name);
  h->LineOffset = line_offset;
  // Runs a script directly on the interpreter, so New has to be called before StartLoop, while no
  // loop task is using it. It also has to come before user scripts, which could replace
  // Reflect.apply.
  auto apply = h->Vm->RunScript("Reflect.apply", "<engine>");
  // Without a callable the member stays absent, and ExecuteScriptedFunction falls back to the
  // ordinary call.
  if (apply.ok() && apply->IsCallable()) h->reflectApply_ = *apply;
  CallLimits limits;
  limits.TimeLimit = kLoopJobCheckInterval;
  limits.KeepRunning = [ctx] { return !ctx.Done(); };
  h->Loop->SetLimits(std::move(limits));
  // The helper holds the loop and the loop holds this sink, so a strong reference would form a
  // cycle that keeps both alive. Console lines that arrive after the helper is gone are dropped.
  std::weak_ptr<AsyncHelper> weak = h;
  h->Loop->SetConsoleSink([weak](std::string_view method, std::string_view text) {
    if (auto self = weak.lock()) self->LogLine(method, text);
  });
  return h;
}

void AsyncHelper::LogLine(std::string_view method, std::string_view text) const {
  auto logger = logx::FromContext(Ctx);
  if (method == "warn") {
    logger.Warn(text);
  } else if (method == "error") {
    logger.Error(text);
  } else if (method == "debug") {
    logger.Debug(text);
  } else {
    // Takes "log", "info" and method names not listed above.
    logger.Info(text);
  }
}

void AsyncHelper::StartLoop() { Loop->Start(); }

void AsyncHelper::StopLoop() {
  // The wait comes first because promises settle through jobs posted to the loop; once stopped, it
  // could no longer run them. Called on the loop task, this would wait for jobs that the same task
  // has to run.
  PromiseWG->Wait();
  Loop->Stop();
}

// Gives back one of the two counts its caller took: at the end of the posted job, or at once when
// the post is refused.
void AsyncHelper::Settle(std::shared_ptr<Deferred> deferred, Result<LoopValueBuilder> outcome) {
  // The job holds no reference to the helper, so that the helper and its
  // loop are never released on the loop task.
  auto wg = PromiseWG;
  CallLimits limits = Loop->Limits();
  Context ctx = Ctx;
  // Shared, so that copies of the job's callable refer to one outcome.
  auto shared_outcome = std::make_shared<Result<LoopValueBuilder>>(std::move(outcome));
  bool posted = Loop->Post([wg, limits, ctx, deferred, shared_outcome](Interpreter& vm) {
    JSContextRef jsctx = vm.Context();
    const Result<LoopValueBuilder>& r = *shared_outcome;
    if (!r.ok()) {
      ScriptValue reason(jsctx, MakeEngineErrorObject(jsctx, r.error()));
      auto called = vm.Call(deferred->Reject, ScriptValue(), {reason}, limits);
      if (!called.ok()) logx::FromContext(ctx).WithError(called.error()).Error("failed to reject promise");
    } else {
      JSValueRef v = nullptr;
      try {
        // Builders create script values, which is why they run here and not on the pool. An empty
        // builder resolves the promise with undefined.
        v = (*r) ? (*r)(jsctx) : JSValueMakeUndefined(jsctx);
      } catch (...) {
        // An exception must not escape into the loop; the null value marks the failure for the
        // code below.
        v = nullptr;
      }
      auto called = v == nullptr
                        ? Result<ScriptValue>(errors::New("building the promise's value failed"))
                        : vm.Call(deferred->Resolve, ScriptValue(), {ScriptValue(jsctx, v)}, limits);
      if (!called.ok()) logx::FromContext(ctx).WithError(called.error()).Error("failed to resolve promise");
    }
    wg->Done();
  });
  // The refused job will not run its own Done, and StopLoop would otherwise wait without end.
  if (!posted) wg->Done();
}

ScriptValue AsyncHelper::AsyncBuild(std::function<Result<LoopValueBuilder>()> work) {
  auto deferred = std::make_shared<Deferred>();
  JSContextRef ctx = Vm->Context();
  auto made = MakeDeferredRaw(ctx, &deferred->Promise, &deferred->Resolve, &deferred->Reject);
  // Without a promise the work is not started at all, no count is taken, and the script gets
  // undefined.
  if (!made.ok()) {
    logx::FromContext(Ctx).WithError(made.error()).Error("failed to create promise");
    return ScriptValue(ctx, JSValueMakeUndefined(ctx));
  }
  // Two counts: one for the settle job, one that the pool's job gives back
  // only after it has let go of the runtime, so that StopLoop's caller never
  // sees the runtime (and its JavaScript engine) still held by a pool thread.
  PromiseWG->Add(2);
  // Keeps the helper, its loop and the interpreter alive while the work runs on the pool.
  auto self = shared_from_this();
  auto wg = PromiseWG;
  // The script values of the promise are handed on to the settle job, so
  // that the pool's thread does not release them.
  WorkerPool::Shared().Submit([self, wg, deferred, work = std::move(work)]() mutable {
    Result<LoopValueBuilder> outcome = errors::New("no outcome");
    try {
      // The catch turns an exception into a rejection; let through, it would skip both Settle and
      // the Done below and leave the counts open.
      outcome = work();
    } catch (...) {
      outcome = ExceptionText(std::current_exception());
    }
    self->Settle(std::move(deferred), std::move(outcome));
    self.reset();
    wg->Done();
  });
  // The pool's job moved its own copy of the pointer, so this one is still set even if the work
  // has already finished.
  return deferred->Promise;
}

// The work yields an engine value that is free of the interpreter; turning it into a script value
// is left to the builder, which runs on the loop.
ScriptValue AsyncHelper::AsyncVal(std::function<Result<Value>()> work) {
  return AsyncBuild([work = std::move(work)]() -> Result<LoopValueBuilder> {
    Result<Value> r = runAndCatchAny(work);
    if (!r.ok()) return r.error();
    auto value = std::make_shared<Value>(std::move(r).value());
    return LoopValueBuilder([value](JSContextRef ctx) { return ValueToJS(ctx, *value); });
  });
}

// An error rejects the promise. The resolved true carries no information beyond success.
ScriptValue AsyncHelper::AsyncOK(std::function<Error()> work) {
  return AsyncVal([work = std::move(work)]() -> Result<Value> {
    if (Error err = work()) return err;
    return Value(true);
  });
}

Error AsyncHelper::RunOnLoopBlock(std::function<Error(Interpreter&)> fn) {
  // The job may refer to the caller's frame, so it runs only while the
  // caller still waits. The wait is given up when the engine stops: a job
  // not yet started then never starts, and a job running is stopped at its
  // next look and waited for. (A job that runs after its runtime's context
  // ended, such as a cancel hook, is cut by the loop's limits instead.)
  struct Claim {
    // Guards the two flags, of which at most one becomes true: either the job starts and the
    // caller waits it out, or the caller leaves and the job does nothing.
    std::mutex mu;
    bool started = false;
    bool abandoned = false;
  };
  auto slot = std::make_shared<OneSlot<Error>>();
  auto claim = std::make_shared<Claim>();
  // After the reset below, the job's callable holds the last reference. If the loop discards the
  // job unrun, the guard's destructor fills the slot and wakes the caller.
  auto guard = std::make_shared<ErrorSlotGuard>(slot);
  bool posted = Loop->Post([slot, guard, claim, fn = std::move(fn)](Interpreter& vm) {
    {
      std::lock_guard<std::mutex> lock(claim->mu);
      // The caller has left, so what fn refers to may be gone and it must not be called.
      if (claim->abandoned) return;
      claim->started = true;
    }
    Error err;
    try {
      err = fn(vm);
    } catch (...) {
      err = ExceptionText(std::current_exception());
    }
    slot->Set(err);
  });
  guard.reset();
  if (!posted) return NotRunning();
  const auto given_up = [] { return Interpreter::Stopping(); };
  // The lock is held from the check to the wait, so an outcome set in between cannot be missed.
  std::unique_lock<std::mutex> lock(slot->mu);
  while (!slot->value.has_value() && !given_up()) {
    // The engine's stop has no notification of its own: it is looked at
    // now and then.
    slot->cv.wait_for(lock, std::chrono::milliseconds(100));
  }
  if (!slot->value.has_value()) {
    bool started = false;
    {
      // Taken while slot->mu is held. That cannot deadlock, because the job releases claim->mu
      // before it asks for the slot's lock.
      std::lock_guard<std::mutex> claim_lock(claim->mu);
      started = claim->started;
      if (!started) claim->abandoned = true;
    }
    if (!started) return ErrExecutionStopped();
    // The job is inside fn and may be using the caller's frame, so returning now is not possible.
    // The interpreter is asked to stop, and the wait below has no time limit.
    Vm->RequestStop();
    slot->cv.wait(lock, [&] { return slot->value.has_value(); });
  }
  return *slot->value;
}

// Calls the function and turns a thrown script value into an engine error with its stack. A
// returned promise is passed back as it is; waiting for it is left to awaitPromise.
Result<ScriptValue> AsyncHelper::ExecuteScriptedFunction(const FunctionRef& fn, Interpreter& vm,
                                                         const std::vector<ScriptValue>& args,
                                                         const ScriptValue& receiver) {
  std::optional<Result<ScriptValue>> r;
  try {
    // Without a receiver, fn(a, b) is called as Reflect.apply(fn, undefined, [a, b]), which makes
    // `this` undefined in strict code.
    if ((!receiver.Present() || receiver.IsUndefined()) && reflectApply_.Present() && fn.Script().IsCallable()) {
      // The C interface would make the global object `this`.
      JSContextRef ctx = vm.Context();
      std::vector<JSValueRef> raw;
      raw.reserve(args.size());
      // Absent arguments become undefined, so that the ones after them keep their positions.
      for (const auto& a : args) raw.push_back(a.Present() ? a.Get() : JSValueMakeUndefined(ctx));
      JSValueRef exception = nullptr;
      JSObjectRef list = JSObjectMakeArray(ctx, raw.size(), raw.data(), &exception);
      if (list == nullptr) return errors::New("building the argument list: " + ValueText(ctx, exception));
      r.emplace(vm.Call(reflectApply_, ScriptValue(),
                        {fn.Script(), ScriptValue(ctx, JSValueMakeUndefined(ctx)), ScriptValue(ctx, list)},
                        Loop->Limits()));
    } else {
      r.emplace(ExecuteFunction(vm, fn, args, receiver, Loop->Limits()));
    }
  } catch (...) {
    return ExceptionText(std::current_exception());
  }
  if (r->ok()) return std::move(*r);
  auto ex = std::dynamic_pointer_cast<const ScriptException>(r->error());
  // Errors that carry no thrown value have no script stack to work on and are returned unchanged.
  if (!ex) return r->error();
  JSContextRef ctx = vm.Context();
  JSValueRef exception = nullptr;
  // Strings and numbers are boxed into objects here. null and undefined cannot be, so `throw null`
  // takes the branch below and reports the text of the conversion's own exception.
  JSObjectRef object = JSValueToObject(ctx, ex->Value().Get(), &exception);
  if (object == nullptr) {
    return errors::New(exception != nullptr ? ValueText(ctx, exception)
                                            : "thrown value " + ex->Text() + " is not an object");
  }
  ScriptOrigin origin{SourceFileName, LineOffset};
  Error err = origin.processScriptError(ScriptValue(ctx, object));
  if (auto se = std::dynamic_pointer_cast<const ScriptError>(err)) {
    logx::FromContext(Ctx).Error(se->FormatStack());
  }
  return err;
}

Result<ScriptValue> AsyncHelper::ExecuteScriptedFunctionOnLoopWithReceiver(const FunctionRef& fn,
                                                                           const std::vector<ScriptValue>& args,
                                                                           const ScriptValue& receiver) {
  // Keeps the call's own result apart from the Error of RunOnLoopBlock, which here tells whether
  // the job was run.
  auto out = std::make_shared<std::optional<Result<ScriptValue>>>();
  // Capturing the arguments by reference relies on RunOnLoopBlock: it does not return while the
  // job is running, and a job it gave up on does not start.
  Error err = RunOnLoopBlock([this, out, &fn, &args, &receiver](Interpreter& vm) -> Error {
    out->emplace(ExecuteScriptedFunction(fn, vm, args, receiver));
    return nullptr;
  });
  if (err) return err;
  if (!out->has_value()) return NotRunning();
  return std::move(**out);
}

Result<ScriptValue> AsyncHelper::CallScriptedFunctionWithReceiver(const FunctionRef& fn,
                                                                  const std::vector<ScriptValue>& args,
                                                                  const ScriptValue& receiver) {
  // Two separate loop jobs, one that calls and one that attaches to the result. The loop is free
  // in between and during the wait, which the promise needs in order to settle.
  auto r = ExecuteScriptedFunctionOnLoopWithReceiver(fn, args, receiver);
  if (!r.ok()) return r.error();
  return awaitPromise(Ctx, *this, *r);
}

Result<ScriptValue> AsyncHelper::CallScriptedFunction(const FunctionRef& fn, const std::vector<ScriptValue>& args) {
  // The absent receiver selects the call with `this` undefined.
  return CallScriptedFunctionWithReceiver(fn, args, ScriptValue());
}

Result<ScriptValue> AsyncHelper::Await(const ScriptValue& value) { return awaitPromise(Ctx, *this, value); }

// Attaches two reaction functions to the promise on the loop, then waits on the calling task for
// the first of them to fill the slot.
Result<ScriptValue> awaitPromise(const Context& ctx, AsyncHelper& helper, const ScriptValue& value) {
  using Settled = OneSlot<Result<ScriptValue>>;
  // On the heap, because the reaction functions can be called after this wait has ended and its
  // frame is gone.
  auto settled = std::make_shared<Settled>();
  bool plain = false;
  // The reaction functions live in the interpreter, which the helper keeps alive through its loop;
  // a strong reference in them would be a cycle.
  std::weak_ptr<AsyncHelper> weak = helper.shared_from_this();
  Error err = helper.RunOnLoopBlock([&](Interpreter& vm) -> Error {
    JSContextRef jsctx = vm.Context();
    // Something other than a promise is already the result and needs no waiting.
    if (!value.Present() || !IsPromise(jsctx, value.Get())) {
      plain = true;
      return nullptr;
    }
    auto then = value.Property("then");
    if (!then.ok()) return then.error();
    if (!then->IsCallable()) return errors::New("returned Promise is missing then()");
    ScriptValue on_fulfilled = vm.NewFunction(
        "onFulfilled", [settled](JSContextRef c, JSObjectRef, const std::vector<JSValueRef>& args) -> Result<JSValueRef> {
          settled->Set(ScriptValue(c, args.empty() ? JSValueMakeUndefined(c) : args[0]));
          return JSValueMakeUndefined(c);
        });
    ScriptValue on_rejected = vm.NewFunction(
        "onRejected",
        [settled, weak](JSContextRef c, JSObjectRef, const std::vector<JSValueRef>& args) -> Result<JSValueRef> {
          JSValueRef reason = args.empty() ? JSValueMakeUndefined(c) : args[0];
          // undefined and null get messages of their own, as they cannot be converted to the
          // object that the stack processing below needs.
          if (JSValueIsUndefined(c, reason)) {
            settled->Set(Result<ScriptValue>(errors::New("promise rejected with undefined")));
          } else if (JSValueIsNull(c, reason)) {
            settled->Set(Result<ScriptValue>(errors::New("promise rejected with null")));
          } else {
            JSValueRef exception = nullptr;
            JSObjectRef object = JSValueToObject(c, reason, &exception);
            auto self = weak.lock();
            Error e;
            if (object == nullptr) {
              e = errors::New("promise rejected with " + ValueText(c, reason));
            } else if (self) {
              ScriptOrigin origin{self->SourceFileName, self->LineOffset};
              e = origin.processScriptError(ScriptValue(c, object));
              if (auto se = std::dynamic_pointer_cast<const ScriptError>(e)) {
                logx::FromContext(self->Ctx).Error(se->FormatStack());
              }
            } else {
              // With the helper gone, the file name and line offset are gone too, so the reason's
              // text has to do.
              e = errors::New(ValueText(c, reason));
            }
            settled->Set(Result<ScriptValue>(e));
          }
          return JSValueMakeUndefined(c);
        });
    // The reactions run later on the loop, even for a promise that is already settled. An error
    // from this call means then() itself failed.
    auto called = vm.Call(*then, value, {on_fulfilled, on_rejected}, helper.Loop->Limits());
    if (!called.ok()) return called.error();
    return nullptr;
  });
  if (err) return err;
  if (plain) return value;
  // Wakes the wait as soon as the context ends instead of at its next timed look. Taking the lock
  // keeps the notification from falling between the loop's check and its sleep.
  auto remove = ctx.AfterDone([settled] {
    std::lock_guard<std::mutex> lock(settled->mu);
    settled->cv.notify_all();
  });
  std::optional<Result<ScriptValue>> out;
  {
    std::unique_lock<std::mutex> lock(settled->mu);
    // The engine's stop ends the wait too; it is looked at now and then.
    while (!settled->value.has_value() && !ctx.Done() && !Interpreter::Stopping()) {
      settled->cv.wait_for(lock, std::chrono::milliseconds(100));
    }
    // An outcome that has arrived is used even if the context ended at the same moment.
    if (settled->value.has_value()) out.emplace(std::move(*settled->value));
    // The reaction functions may outlive this wait inside the interpreter;
    // the slot must then hold no script value, which would keep the
    // interpreter alive.
    settled->value.reset();
    settled->closed = true;
  }
  // Called after the lock is released, since the hook takes the same lock.
  remove();
  if (out) return std::move(*out);
  // If the context has ended as well, its error is the one reported.
  if (!ctx.Done() && Interpreter::Stopping()) return ErrExecutionStopped();
  return ctx.Err();
}

// ---- async iterators ----

namespace {

// Shared by the iterator's next() and the pool work that drains it. mu guards queue and running;
// the stream, buffer, pending and recorded need no lock, as one drain at a time uses them.
struct IteratorState {
  std::shared_ptr<ByteStream> stream;
  std::vector<char> buffer;  // allocated by the first read
  // Bytes read but not yet delivered; between steps, at most a truncated UTF-8 sequence.
  std::string pending;
  // The first error or the end of the stream. Once set, the stream is not read again and later
  // steps repeat this outcome.
  Error recorded;
  std::mutex mu;
  std::deque<std::shared_ptr<void>> queue;  // Deferreds waiting for a step
  bool running = false;
};

Result<LoopValueBuilder> ReadStep(IteratorState& st) {
  for (;;) {
    // Data read together with an error is delivered first; the error or the end follows on the
    // next step.
    if (st.recorded && st.pending.empty()) {
      if (st.recorded == ErrEndOfStream()) return LoopValueBuilder([](JSContextRef ctx) { return DoneObject(ctx); });
      return st.recorded;
    }
    if (!st.recorded) {
      if (st.buffer.empty()) st.buffer.resize(kIteratorBufferSize);
      auto [n, err] = st.stream->Read(st.buffer.data(), st.buffer.size());
      // Guards the append below against a stream that reports more bytes than the buffer holds.
      if (n > st.buffer.size()) n = st.buffer.size();
      st.pending.append(st.buffer.data(), n);
      // A read of nothing without an error is the end of the data; asking
      // again would only spin.
      if (!err && n == 0) err = ErrEndOfStream();
      if (err) st.recorded = err;
    }
    // After the end nothing can complete a truncated sequence, so it is delivered too and shows as
    // U+FFFD. Before that it is kept back: reads of 61 E2 82 and then AC deliver "a" first and the
    // euro sign next.
    size_t deliverable = st.recorded ? st.pending.size() : CompleteUTF8Prefix(st.pending);
    // Either a few bytes of an unfinished character need another read, or the stream ended with
    // nothing pending and the top of the loop returns. A script therefore does not get an empty
    // chunk.
    if (deliverable == 0) continue;
    std::shared_ptr<std::string> chunk;
    if (deliverable == st.pending.size()) {
      chunk = std::make_shared<std::string>(std::move(st.pending));
      // A moved-from string has an unspecified content, so it is emptied before the next append.
      st.pending.clear();
    } else {
      chunk = std::make_shared<std::string>(st.pending.substr(0, deliverable));
      st.pending.erase(0, deliverable);
    }
    // Builds the { value, done: false } object on the loop; the chunk is shared so that the
    // builder can be copied.
    return LoopValueBuilder([chunk](JSContextRef ctx) -> JSValueRef {
      JSObjectRef obj = JSObjectMake(ctx, nullptr, nullptr);
      StringRef value("value");
      StringRef done("done");
      JSObjectSetProperty(ctx, obj, value.ref, MakeStringFromBytes(ctx, *chunk), kJSPropertyAttributeNone, nullptr);
      JSObjectSetProperty(ctx, obj, done.ref, JSValueMakeBoolean(ctx, false), kJSPropertyAttributeNone, nullptr);
      return obj;
    });
  }
}

}  // namespace

Result<ScriptValue> AsyncHelper::RegisterAsyncIterator(Interpreter& vm, std::shared_ptr<ByteStream> stream) {
  auto state = std::make_shared<IteratorState>();
  state->stream = std::move(stream);
  auto symbol = ensureAsyncIteratorSymbol(vm);
  if (!symbol.ok()) return symbol.error();
  auto self = shared_from_this();
  // The functions below are kept by the interpreter, so a strong reference to the helper would
  // keep both alive.
  std::weak_ptr<AsyncHelper> weak = self;
  ScriptValue iterator = vm.NewObject();

  // Read steps of one iterator run one at a time, in the order of the calls
  // of next(), on one pool work that drains the iterator's queue.
  auto drain = [weak, state] {
    for (;;) {
      std::shared_ptr<Deferred> deferred;
      {
        std::lock_guard<std::mutex> lock(state->mu);
        if (state->queue.empty()) {
          // Cleared under the lock that next() queues under. A new request is thus either seen by
          // this drain or finds running false and starts another; none is left lying.
          state->running = false;
          return;
        }
        deferred = std::static_pointer_cast<Deferred>(state->queue.front());
        state->queue.pop_front();
      }
      Result<LoopValueBuilder> outcome = errors::New("no outcome");
      try {
        outcome = ReadStep(*state);
      } catch (...) {
        outcome = ExceptionText(std::current_exception());
      }
      // The runtime is let go before the step's second count is given back
      // (see AsyncBuild).
      std::shared_ptr<WaitGroup> wg;
      // With the helper gone there is no loop to settle on, and the outcome is dropped.
      if (auto h = weak.lock()) {
        wg = h->PromiseWG;
        h->Settle(std::move(deferred), std::move(outcome));
      }
      if (wg) wg->Done();
    }
  };
  // Queues a promise and returns it at once. Three calls in a row queue three promises that a
  // single drain serves in order.
  ScriptValue next = vm.NewFunction(
      "next", [weak, state, drain](JSContextRef ctx, JSObjectRef, const std::vector<JSValueRef>&) -> Result<JSValueRef> {
        auto h = weak.lock();
        if (!h) return errors::New("script runtime is gone");
        auto deferred = std::make_shared<Deferred>();
        auto made = MakeDeferredRaw(ctx, &deferred->Promise, &deferred->Resolve, &deferred->Reject);
        if (!made.ok()) return made.error();
        // Counted before the request is queued: the drain could otherwise call Done first, and
        // StopLoop could see zero with a step still open.
        h->PromiseWG->Add(2);
        bool start = false;
        {
          std::lock_guard<std::mutex> lock(state->mu);
          state->queue.push_back(deferred);
          if (!state->running) {
            state->running = true;
            start = true;
          }
        }
        // Submitted after the lock is released, as the drain begins by taking it.
        if (start) WorkerPool::Shared().Submit(drain);
        return deferred->Promise.Get();
      });
  // A `for await` loop calls this when it is left early, for example by break. It answers with an
  // already resolved { done: true } and touches neither the queue nor the stream.
  ScriptValue ret = vm.NewFunction(
      "return", [](JSContextRef ctx, JSObjectRef, const std::vector<JSValueRef>&) -> Result<JSValueRef> {
        ScriptValue promise, resolve, reject;
        auto made = MakeDeferredRaw(ctx, &promise, &resolve, &reject);
        if (!made.ok()) return made.error();
        JSValueRef arg = DoneObject(ctx);
        JSValueRef exception = nullptr;
        JSObjectCallAsFunction(ctx, resolve.Object(), nullptr, 1, &arg, &exception);
        if (exception != nullptr) return errors::New(ValueText(ctx, exception));
        return promise.Get();
      });
  // Returns the object it is called on, so the iterator can itself be the subject of a `for await`
  // loop.
  ScriptValue self_fn = vm.NewFunction(
      "[Symbol.asyncIterator]",
      [](JSContextRef ctx, JSObjectRef receiver, const std::vector<JSValueRef>&) -> Result<JSValueRef> {
        return receiver != nullptr ? static_cast<JSValueRef>(receiver) : JSValueMakeUndefined(ctx);
      });
  if (Error err = iterator.SetProperty("next", next.Get())) return err;
  if (Error err = iterator.SetProperty("return", ret.Get())) return err;
  JSValueRef exception = nullptr;
  // The key is a symbol, so it cannot go through the string-named SetProperty used for the other
  // two functions.
  JSObjectSetPropertyForKey(vm.Context(), iterator.Object(), symbol->Get(), self_fn.Get(), kJSPropertyAttributeNone,
                            &exception);
  if (exception != nullptr) return Error(std::make_shared<ScriptException>(ScriptValue(vm.Context(), exception)));
  return iterator;
}

}  // namespace lumetra::scriptutils
