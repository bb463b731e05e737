#pragma once
// The glue between the engine and a script runtime with an event loop: engine
// work that blocks is started from a script and handed back as a promise,
// engine code calls script functions and waits for the promises they return,
// and engine byte streams are offered to scripts as async iterators.
//
// Threading: only the loop task touches the interpreter while the loop runs.
// AsyncVal, AsyncOK, RegisterAsyncIterator and ExecuteScriptedFunction are
// called on the loop task; RunOnLoopBlock, ExecuteScriptedFunctionOnLoop-
// WithReceiver, CallScriptedFunction(WithReceiver), Await and StopLoop wait
// for the loop and are called from other tasks only.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "quarv-engine/context/context.h"
#include "quarv-engine/errors/errors.h"
#include "quarv-engine/scriptutils/eventloop.h"
#include "quarv-engine/scriptutils/interpreter.h"
#include "quarv-engine/scriptutils/value.h"

namespace lumetra::scriptutils {

// Script CPU time after which a loop job asks whether the runtime's context
// is still live; the job is terminated once it has ended.
inline constexpr std::chrono::milliseconds kLoopJobCheckInterval{1000};

// A count of outstanding works with a wait for zero.
class WaitGroup {
 public:
  void Add(int64_t n);
  void Done() { Add(-1); }
  void Wait() const;
  int64_t Count() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int64_t n_ = 0;
};

// A byte stream of the engine. Read fills at most `size` bytes of `buf` and
// returns how many it filled and an error; ErrEndOfStream(), or 0 bytes
// without an error, ends the stream.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual std::pair<size_t, Error> Read(char* buf, size_t size) = 0;
};
const Error& ErrEndOfStream();  // "EOF"

// Builds a script value on the loop task.
using LoopValueBuilder = std::function<JSValueRef(JSContextRef ctx)>;

class AsyncHelper : public std::enable_shared_from_this<AsyncHelper> {
 public:
  // The loop owns the interpreter; `ctx` supplies the logger and ends every
  // wait for a promise; stack frames of `source_file_name` have
  // `line_offset` taken from their lines.
  static std::shared_ptr<AsyncHelper> New(std::shared_ptr<EventLoop> loop, Context ctx,
                                          std::string source_file_name, int64_t line_offset);

  std::shared_ptr<EventLoop> Loop;
  Interpreter* Vm = nullptr;
  std::shared_ptr<WaitGroup> PromiseWG = std::make_shared<WaitGroup>();
  Context Ctx = Context::Background();
  std::string SourceFileName;
  int64_t LineOffset = 0;

  void StartLoop();
  // Waits until every promise of AsyncVal has settled, then stops the loop.
  void StopLoop();

  // A promise settled on the loop with the work's outcome; the work runs on
  // the worker pool.
  ScriptValue AsyncVal(std::function<Result<Value>()> work);
  ScriptValue AsyncBuild(std::function<Result<LoopValueBuilder>()> work);
  // A promise resolved with true when the work returns no error.
  ScriptValue AsyncOK(std::function<Error()> work);
  Error RunOnLoopBlock(std::function<Error(Interpreter&)> fn);
  Result<ScriptValue> RegisterAsyncIterator(Interpreter& vm, std::shared_ptr<ByteStream> stream);

  Result<ScriptValue> ExecuteScriptedFunction(const FunctionRef& fn, Interpreter& vm,
                                              const std::vector<ScriptValue>& args, const ScriptValue& receiver);
  Result<ScriptValue> ExecuteScriptedFunctionOnLoopWithReceiver(const FunctionRef& fn,
                                                                const std::vector<ScriptValue>& args,
                                                                const ScriptValue& receiver);
  Result<ScriptValue> CallScriptedFunctionWithReceiver(const FunctionRef& fn, const std::vector<ScriptValue>& args,
                                                       const ScriptValue& receiver);
  Result<ScriptValue> CallScriptedFunction(const FunctionRef& fn, const std::vector<ScriptValue>& args);
  Result<ScriptValue> Await(const ScriptValue& value);

  // Writes a line at the level of a console method ("log", "info", "warn",
  // "error", "debug") through the logger of Ctx.
  void LogLine(std::string_view method, std::string_view text) const;

 private:
  AsyncHelper() = default;
  struct Deferred;
  // Reflect.apply as the interpreter had it before any script ran: calls
  // with `this` undefined.
  ScriptValue reflectApply_;
  void Settle(std::shared_ptr<Deferred> deferred, Result<LoopValueBuilder> outcome);
};

// Runs the work; an exception escaping it becomes the error.
Result<Value> runAndCatchAny(const std::function<Result<Value>()>& work);
Result<ScriptValue> awaitPromise(const Context& ctx, AsyncHelper& helper, const ScriptValue& value);
// The well-known Symbol.asyncIterator, created and stored when missing.
Result<ScriptValue> ensureAsyncIteratorSymbol(Interpreter& vm);

// The length of the leading run of `bytes` that holds no truncated UTF-8
// sequence at its end.
size_t CompleteUTF8Prefix(std::string_view bytes);
// A script string of UTF-8 bytes; invalid bytes become U+FFFD.
JSValueRef MakeStringFromBytes(JSContextRef ctx, std::string_view bytes);

}  // namespace lumetra::scriptutils
