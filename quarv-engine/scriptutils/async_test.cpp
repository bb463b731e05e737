/*
 * Runs scripts on an event loop thread and checks how promises, timers, streams, limits and
 * cancellation behave between script and host. The usual test builds a Runtime, loads a source
 * that defines a global `stage`, starts the loop, then calls `stage` from the test thread and
 * compares the JSON text of its settled result. The `engine` functions start host work whose
 * promises settle back on the loop. Loading comes before Start because it runs the script on the
 * calling thread. Further tests check UTF-8 conversion without a Runtime, and the thread cap of
 * the pool that all runtimes share.
 */
#include "quarv-engine/scriptutils/async.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quarv-engine/logging/logx/logx.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/scriptutils/hostobjects.h"
#include "quarv-engine/scriptutils/scripterror.h"

namespace lumetra::scriptutils {
namespace {

using namespace std::chrono_literals;

// Keeps a copy of each entry it is given, so that a test can search them after the script has run.
// Entries can arrive on another thread than the one that searches, so entries_ is touched only
// under mu_.
class LogHook final : public logging::Hook {
 public:
  std::vector<logging::Level> Levels() const override {
    return {logging::kAllLevels.begin(), logging::kAllLevels.end()};
  }
  Error Fire(const logging::Entry& e) override {
    std::lock_guard<std::mutex> lock(mu_);
    entries_.push_back(e);
    return nullptr;
  }
  // Wants the exact level and the whole message. Contains is the looser search, for messages of
  // which a test can only fix a part.
  bool Has(logging::Level level, const std::string& text) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& e : entries_) {
      if (e.level == level && e.message == text) return true;
    }
    return false;
  }
  bool Contains(const std::string& part) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& e : entries_) {
      if (e.message.find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<logging::Entry> entries_;
};

// A stream that hands out prepared reads, then its final error.
class ScriptedStream final : public ByteStream {
 public:
  ScriptedStream(std::vector<std::string> reads, Error end) : reads_(std::move(reads)), end_(std::move(end)) {}
  // A prepared read longer than the buffer is cut to the buffer's size and its rest is dropped, so
  // the prepared texts are kept short. Once the list is used up, each further call gives zero
  // bytes and the same end_ again.
  std::pair<size_t, Error> Read(char* buf, size_t size) override {
    ++calls;
    if (next_ < reads_.size()) {
      const std::string& r = reads_[next_++];
      size_t n = std::min(size, r.size());
      std::copy(r.begin(), r.begin() + static_cast<ptrdiff_t>(n), buf);
      return {n, nullptr};
    }
    return {0, end_};
  }

  // Atomic because the test thread reads the count while the reads themselves are made on other
  // threads.
  std::atomic<int> calls{0};

 private:
  std::vector<std::string> reads_;
  size_t next_ = 0;
  Error end_;
};

// A stream over one text that fills every read as far as the reader's
// buffer and the text allow.
class TextStream final : public ByteStream {
 public:
  explicit TextStream(std::string text) : text_(std::move(text)) {}
  std::pair<size_t, Error> Read(char* buf, size_t size) override {
    // The end is reported by a call of its own with zero bytes, after the last bytes were handed
    // out, and not together with data.
    if (pos_ == text_.size()) return {0, ErrEndOfStream()};
    size_t n = std::min(size, text_.size() - pos_);
    std::copy_n(text_.data() + pos_, n, buf);
    pos_ += n;
    return {n, nullptr};
  }

 private:
  std::string text_;
  size_t pos_ = 0;
};

// One runtime: a loop, its helper and a global `engine` with promise
// functions for the tests.
class Runtime {
 public:
  Runtime() {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancel_ = cancel;
    // The logger has to be in the context before the helper is built from it below; that is how
    // console output of the scripts reaches the hook.
    ctx_ = logx::WithLogger(ctx, logx::HookAwareLogger(hook));
    loop = std::make_shared<EventLoop>(nullptr);
    h = AsyncHelper::New(loop, ctx_, "/work/tools/fixture.js", 0);
    Interpreter& vm = loop->Vm();
    ScriptValue engine = vm.NewObject();
    // The host functions read h and stream through this pointer when the script calls them, not
    // when they are set up. A test can therefore assign stream after construction, as long as it
    // does so before the call. The pointer also ties the functions to this object's address, so a
    // Runtime must stay where it was built.
    auto* self = this;
    engine.SetProperty("ok", vm.NewFunction("ok", [self](JSContextRef c, JSObjectRef, const std::vector<JSValueRef>& a)
                                                       -> Result<JSValueRef> {
                                  // Both arguments are optional: ok() settles at once, ok(300)
                                  // sleeps for 300 ms first, and ok(0, 'text') fails with that
                                  // text. They are turned into plain C++ values here because the
                                  // work runs later and on another thread, where script values
                                  // must not be used.
                                  double ms = a.empty() ? 0 : JSValueToNumber(c, a[0], nullptr);
                                  std::string fail = a.size() > 1 ? ValueText(c, a[1]) : "";
                                  return self->h
                                      ->AsyncOK([ms, fail]() -> Error {
                                        // The sleep is part of the work and not of the host
                                        // function, so the loop stays free to run other jobs
                                        // meanwhile.
                                        if (ms > 0) std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(ms));
                                        // An exception is one of the two ways for a work to fail;
                                        // its text becomes the message of the Error that the
                                        // script catches.
                                        if (!fail.empty()) throw std::runtime_error(fail);
                                        return nullptr;
                                      })
                                      .Get();
                                })
                                 .Get());
    engine.SetProperty("fail", vm.NewFunction("fail", [self](JSContextRef c, JSObjectRef,
                                                             const std::vector<JSValueRef>& a) -> Result<JSValueRef> {
                                    std::string code = ValueText(c, a[0]);
                                    return self->h
                                        ->AsyncVal([code]() -> Result<Value> {
                                          // The other way to fail: a returned error. It carries a
                                          // catalogue code and metadata, so a test can check that
                                          // the error object itself, and not just its text,
                                          // survives the trip through the script.
                                          return Error(message::WithMetadata(message::New(code),
                                                                             {{"locality", "moon"}}));
                                        })
                                        .Get();
                                  })
                                   .Get());
    engine.SetProperty("stream", vm.NewFunction("stream", [self](JSContextRef c, JSObjectRef,
                                                                 const std::vector<JSValueRef>&) -> Result<JSValueRef> {
                                      auto it = self->h->RegisterAsyncIterator(*Interpreter::FromContext(c), self->stream);
                                      if (!it.ok()) return it.error();
                                      return it->Get();
                                    })
                                     .Get());
    engine.SetProperty("record", vm.NewFunction("record", [self](JSContextRef, JSObjectRef,
                                                                 const std::vector<JSValueRef>&) -> Result<JSValueRef> {
                                      // The result is a map with the single key `k`, which lets a
                                      // script intercept the moment when that property is written.
                                      return self->h
                                          ->AsyncVal([]() -> Result<Value> { return Value(ValueMap{{"k", Value(1)}}); })
                                          .Get();
                                    })
                                     .Get());
    vm.SetGlobal("engine", engine);
  }
  ~Runtime() {
    // Cancelling comes first because StopLoop waits for what is still running, and a script that
    // spins or a promise that never settles ends only through the context.
    cancel_();
    // A Runtime that was never started has no running loop to stop.
    if (started_) h->StopLoop();
  }

  void Start() {
    h->StartLoop();
    started_ = true;
  }
  void Cancel() { cancel_(); }

  // Runs the source on the calling thread and fetches the global `stage` it defines. Call it
  // before Start, while no loop thread uses the interpreter.
  FunctionRef Load(const std::string& source) {
    auto r = loop->Vm().RunScript(source, "/work/tools/fixture.js");
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error()->Text());
    auto fn = loop->Vm().Global().Property("stage");
    return FunctionRef(*fn);
  }

  // Calls the global `stage` and waits for its promise; the result as JSON
  // text, or "error: <text>".
  std::string Call(const FunctionRef& fn) {
    auto r = h->CallScriptedFunction(fn, {});
    if (!r.ok()) return "error: " + r.error()->Text();
    std::string out;
    // The result is a script value, so it is turned into text in a job on the loop, where the
    // interpreter is in use. The block waits for the job, which makes capturing the locals by
    // reference valid.
    h->RunOnLoopBlock([&](Interpreter& vm) -> Error {
      // JSON has no form for undefined, so a null string comes back for it and the word
      // "undefined" stands in. A string result keeps its JSON quotes: none becomes "none" with the
      // quotes included.
      JSStringRef s = JSValueCreateJSONString(vm.Context(), r->Get(), 0, nullptr);
      out = s ? StringText(s) : "undefined";
      if (s) JSStringRelease(s);
      return nullptr;
    });
    return out;
  }

  // Initialised here because the constructor's body already hands the hook to the logger.
  std::shared_ptr<LogHook> hook = std::make_shared<LogHook>();
  std::shared_ptr<EventLoop> loop;
  std::shared_ptr<AsyncHelper> h;
  std::shared_ptr<ByteStream> stream;

 private:
  Context ctx_ = Context::Background();
  Context::CancelFunc cancel_;
  bool started_ = false;
};

TEST(AsyncHelperTest, PlainValueIsReturnedWithoutWaiting) {
  Runtime rt;
  auto fn = rt.Load("function stage() { return {a: 1, b: 'x'}; }");
  rt.Start();
  EXPECT_EQ(rt.Call(fn), R"({"a":1,"b":"x"})");
}

TEST(AsyncHelperTest, ReceiverAndUncallableReference) {
  Runtime rt;
  // Strict mode leaves `this` undefined when no receiver is given; in sloppy mode the function
  // would see the global object and the 'none' case could not be told apart.
  auto fn = rt.Load("function stage() { 'use strict'; return this === undefined ? 'none' : this.name; }");
  rt.Start();
  ScriptValue receiver;
  // The loop is running by now, so the receiver is built in a job on it instead of on the test
  // thread.
  ASSERT_EQ(rt.h->RunOnLoopBlock([&](Interpreter& vm) -> Error {
    receiver = vm.NewObject();
    return receiver.SetProperty("name", MakeString(vm.Context(), "recv"));
  }),
            nullptr);
  auto with = rt.h->CallScriptedFunctionWithReceiver(fn, {}, receiver);
  ASSERT_TRUE(with.ok());
  EXPECT_EQ(with->ToText(), "recv");
  // The same function without a receiver. The quotes are there because Call gives JSON text, while
  // ToText above gives the bare string.
  EXPECT_EQ(rt.Call(fn), "\"none\"");
  // An empty reference has to come back as an error and must not reach the interpreter as a call.
  auto none = rt.h->CallScriptedFunction(FunctionRef(), {});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error()->Text(), "exec function is not callable");
}

TEST(AsyncHelperTest, TimersResolveInsideAStage) {
  Runtime rt;
  auto fn = rt.Load(R"(
    async function stage() {
      const order = [];
      await new Promise(r => setTimeout(r, 50));
      order.push('timeout');
      await new Promise(r => setImmediate(r));
      order.push('immediate');
      let n = 0;
      await new Promise(r => { const id = setInterval(() => { if (++n === 3) { clearInterval(id); r(); } }, 5); });
      order.push('interval' + n);
      let fired = false;
      const id = setTimeout(() => { fired = true; }, 10);
      clearTimeout(id);
      await new Promise(r => setTimeout(r, 40));
      order.push(fired ? 'cleared-fired' : 'cleared');
      return order;
    })");
  rt.Start();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rt.Call(fn), R"(["timeout","immediate","interval3","cleared"])");
  // Only a lower bound is checked: the first timeout alone takes 50 ms, and an upper bound would
  // depend on how busy the machine is.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}

TEST(AsyncHelperTest, AsyncOKResolvesTrueOrRejectsWithTheFailureText) {
  Runtime rt;
  auto fn = rt.Load(R"(
    async function stage() {
      const ok = await engine.ok(0);
      let message = '', isError = false;
      try { await engine.ok(0, 'disk on fire'); } catch (e) { message = e.message; isError = e instanceof Error; }
      return [ok, message, isError];
    })");
  rt.Start();
  EXPECT_EQ(rt.Call(fn), R"([true,"disk on fire",true])");
}

TEST(AsyncHelperTest, UncaughtEngineFailureKeepsItsCatalogueMessage) {
  Runtime rt;
  auto fn = rt.Load("async function stage() { await engine.fail('engine.tool.locality.UNSUPPORTED'); }");
  rt.Start();
  // Calls the helper directly because Call would flatten the error into text, and the check below
  // needs the error object.
  auto r = rt.h->CallScriptedFunction(fn, {});
  ASSERT_FALSE(r.ok());
  message::Message m = message::IsMessage(r.error());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Code(), "engine.tool.locality.UNSUPPORTED");
}

TEST(AsyncHelperTest, RejectionsWithoutAnObject) {
  struct Case {
    std::string source;
    std::string want;
  };
  // Neither undefined nor null has a message or a stack to read, so the wait must build its text
  // from the value itself.
  for (const auto& c : std::vector<Case>{
           {"function stage() { return Promise.reject(undefined); }", "error: promise rejected with undefined"},
           {"function stage() { return Promise.reject(null); }", "error: promise rejected with null"},
       }) {
    Runtime rt;
    auto fn = rt.Load(c.source);
    rt.Start();
    EXPECT_EQ(rt.Call(fn), c.want);
  }
}

TEST(AsyncHelperTest, ThrownScriptErrorBecomesScriptErrorAndIsLogged) {
  Runtime rt;
  auto fn = rt.Load("function helper() { throw new Error('boom'); }\nfunction stage() { helper(); }");
  rt.Start();
  auto r = rt.h->CallScriptedFunction(fn, {});
  ASSERT_FALSE(r.ok());
  auto se = errors::As<ScriptError>(r.error());
  ASSERT_TRUE(se);
  EXPECT_EQ(se->Message, "boom");
  ASSERT_FALSE(se->Stack.empty());
  EXPECT_EQ(se->Stack[0].Line, 1);
  // The text pins file, function and line; what follows the last colon is left open.
  EXPECT_TRUE(rt.hook->Contains("fixture.js:helper:1:"));
}

TEST(AsyncHelperTest, ThrowingUndefinedIsNoScriptError) {
  Runtime rt;
  auto fn = rt.Load("function stage() { throw undefined; }");
  rt.Start();
  auto r = rt.h->CallScriptedFunction(fn, {});
  ASSERT_FALSE(r.ok());
  // With undefined thrown there is no error object to take a message or frames from. The call
  // still fails, but not with a ScriptError.
  EXPECT_FALSE(errors::As<ScriptError>(r.error()));
}

TEST(AsyncHelperTest, CancelEndsTheWaitForAPromiseThatNeverSettles) {
  Runtime rt;
  auto fn = rt.Load("function stage() { return new Promise(() => {}); }");
  rt.Start();
  // The cancel comes from a second thread because the test thread is blocked in the call. No
  // script code runs during this wait, so it is the wait itself that must notice the context.
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    rt.Cancel();
  });
  auto r = rt.h->CallScriptedFunction(fn, {});
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(errors::Is(r.error(), errors::Canceled()));
}

TEST(AsyncHelperTest, SpinningJobEndsAfterCancel) {
  Runtime rt;
  auto fn = rt.Load("function stage() { while (true) {} }");
  rt.Start();
  std::atomic<bool> returned = false;
  // Here the loop thread is busy in script code, so cancelling must interrupt the interpreter and
  // not just end a wait.
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    rt.Cancel();
  });
  auto r = rt.h->CallScriptedFunction(fn, {});
  returned = true;
  canceller.join();
  ASSERT_FALSE(r.ok());
  // The result is the termination error, unlike the plain Canceled of a wait that had no script
  // running.
  EXPECT_TRUE(errors::Is(r.error(), ErrExecutionTerminated())) << r.error()->Text();
}

// Telling whether a stage gave a promise reads `Promise` and its
// Symbol.hasInstance, which scripts may have replaced: that look is cut at
// the interpreter's limits instead of spinning on the loop for good.
TEST(AsyncHelperTest, LookingForAPromiseInAStagesResultEndsAtTheLimits) {
  const struct {
    const char* name;
    const char* stage;
  } cases[] = {
      {"Promise getter",
       "function stage() { Object.defineProperty(globalThis, 'Promise', { get() { for (;;) {} } }); return {}; }"},
      {"Symbol.hasInstance",
       "function stage() { Object.defineProperty(Promise, Symbol.hasInstance, { value() { for (;;) {} } });"
       " return {}; }"},
      {"Symbol.hasInstance getter",
       "function stage() { Object.defineProperty(Promise, Symbol.hasInstance, { get() { for (;;) {} } });"
       " return {}; }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime rt;
    // No one cancels in this test, so the 200 ms limit is the only thing that can end the spin.
    // Each stage returns {} at once; the endless loop is entered only when the result is examined
    // afterwards.
    rt.loop->Vm().SetDefaultLimits({.TimeLimit = 200ms});
    auto fn = rt.Load(c.stage);
    rt.Start();
    auto r = rt.h->CallScriptedFunction(fn, {});
    ASSERT_FALSE(r.ok());
    // Compares the error with the shared termination error by identity, which is stricter than
    // errors::Is: a wrapped copy would not pass.
    EXPECT_EQ(r.error(), ErrExecutionTerminated()) << r.error()->Text();
  }
}

// A host result is built into script values on the loop; a setter that the
// script put on Object.prototype runs in that build, which is a step under
// the stage's limits: the stage's cancellation ends it.
TEST(AsyncHelperTest, BuildingASettledValueRunsUnderTheStagesLimits) {
  Runtime rt;
  // Building {"k": 1} from the record writes `k`, and that finds the setter on the prototype and
  // spins. The stage has returned its promise by then, so the spin happens while the promise is
  // being settled.
  auto fn = rt.Load(
      "function stage() { Object.defineProperty(Object.prototype, 'k', { set(v) { for (;;) {} } });"
      " return engine.record(); }");
  rt.Start();
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    rt.Cancel();
  });
  auto r = rt.h->CallScriptedFunction(fn, {});
  canceller.join();
  EXPECT_FALSE(r.ok());
  // A job posted now runs once the settle job has ended.
  bool usable = true;
  Error termination;
  ASSERT_EQ(rt.h->RunOnLoopBlock([&](Interpreter& vm) -> Error {
    usable = vm.Usable();
    termination = vm.TerminationError();
    return nullptr;
  }),
            nullptr);
  // Termination outlives the job that was cut: the interpreter stays unusable and remembers why,
  // though the loop still runs host jobs such as the one above.
  EXPECT_FALSE(usable);
  EXPECT_EQ(termination, ErrExecutionTerminated()) << errors::TextOf(termination);
}

// The counterpart of the cancel tests: a long job under a live context must reach its own end and
// must not be cut by the periodic check.
TEST(AsyncHelperTest, SpinningJobKeepsRunningWhileTheContextIsLive) {
  Runtime rt;
  // Runs for well over one check interval of CPU time, then returns.
  auto fn = rt.Load(R"(
    function stage() {
      const until = Date.now() + 1500;
      let n = 0;
      while (Date.now() < until) { n++; }
      return n > 0;
    })");
  rt.Start();
  EXPECT_EQ(rt.Call(fn), "true");
}

TEST(AsyncHelperTest, StopLoopWaitsForRunningWorks) {
  Runtime rt;
  // Neither promise is awaited, so the stage returns while both works are still in their 300 ms
  // sleep. That gives the counts below a known state to look at.
  auto fn = rt.Load(R"(
    var settled = 0;
    function stage() {
      engine.ok(300).then(() => { settled++; });
      engine.ok(300).then(() => { settled++; });
      return true;
    })");
  rt.Start();
  EXPECT_EQ(rt.Call(fn), "true");
  // Each running work holds two counts: its settle job's, and the one its
  // pool thread gives back once it has let go of the helper.
  EXPECT_EQ(rt.h->PromiseWG->Count(), 4);
  // Each of the two running works keeps one reference to the helper, so taking 2 off gives the
  // number that should be left once both are finished.
  const long held_before = rt.h.use_count() - 2;
  rt.h->StopLoop();
  EXPECT_EQ(rt.h->PromiseWG->Count(), 0);
  // No pool thread holds the helper (and with it the JavaScript engine) once
  // StopLoop has returned.
  EXPECT_EQ(rt.h.use_count(), held_before);
  EXPECT_FALSE(rt.loop->Running());
  // Both settle jobs ran; the reactions ran with them.
  auto settled = rt.loop->Vm().Global().Property("settled");
  EXPECT_EQ(settled->ToText(), "2");
  // Shows that a stopped loop can be started again, and gives the StopLoop in the Runtime's
  // destructor a running loop, as started_ is still true.
  rt.h->StartLoop();
}

TEST(AsyncHelperTest, RunOnLoopBlockReportsErrorsAndExceptions) {
  Runtime rt;
  rt.Start();
  // A returned error comes back unchanged, and a thrown exception comes back as an error with its
  // text, so it does not escape on the loop thread.
  EXPECT_EQ(rt.h->RunOnLoopBlock([](Interpreter&) { return errors::New("no"); })->Text(), "no");
  EXPECT_EQ(rt.h->RunOnLoopBlock([](Interpreter&) -> Error { throw std::runtime_error("raised"); })->Text(),
            "raised");
  std::thread::id loop_id;
  EXPECT_EQ(rt.h->RunOnLoopBlock([&](Interpreter&) -> Error {
    loop_id = std::this_thread::get_id();
    return nullptr;
  }),
            nullptr);
  EXPECT_NE(loop_id, std::this_thread::get_id());
  // After Terminate no loop is left to take the job, so the block must report this at once and not
  // wait for a job that will not run.
  rt.loop->Terminate();
  EXPECT_EQ(rt.h->RunOnLoopBlock([](Interpreter&) { return Error(); })->Text(), "event loop is not running");
}

TEST(AsyncHelperTest, JobsPostedWhileStoppedWaitForTheLoop) {
  Runtime rt;
  std::atomic<bool> ran = false;
  // Post accepts the job although the loop has not started; the job is kept until Start.
  EXPECT_TRUE(rt.loop->Post([&](Interpreter&) { ran = true; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(ran);
  rt.Start();
  // Serves as a barrier: jobs run in the order they were posted, so when this one is done, the
  // earlier one has run too.
  EXPECT_EQ(rt.h->RunOnLoopBlock([](Interpreter&) { return Error(); }), nullptr);
  EXPECT_TRUE(ran);
}

TEST(AsyncHelperTest, ConsoleWritesThroughTheContextLogger) {
  Runtime rt;
  auto fn = rt.Load("function stage() { console.log('a', 1, true); console.warn('careful'); console.error('bad'); }");
  rt.Start();
  // The result does not matter here. Call returns after the stage has ended, so the three console
  // lines have been written by then.
  rt.Call(fn);
  // Console arguments of different types are turned into text and joined with single blanks.
  EXPECT_TRUE(rt.hook->Has(logging::Level::Info, "a 1 true"));
  EXPECT_TRUE(rt.hook->Has(logging::Level::Warn, "careful"));
  EXPECT_TRUE(rt.hook->Has(logging::Level::Error, "bad"));
}

// ---- iterators ----

constexpr const char* kCollect = R"(
  async function stage() {
    const out = [];
    try {
      for await (const chunk of engine.stream()) out.push(chunk);
      out.push('end');
    } catch (e) {
      out.push('error:' + e.message);
    }
    return out;
  })";

TEST(AsyncIteratorTest, ChunksAndEndings) {
  struct Case {
    std::string name;
    std::vector<std::string> reads;
    Error end;
    std::string want;
  };
  // In the first case C3 opens a two-byte character, so the first chunk is just "a" and the byte
  // waits for A9 in the next read. In the second case E2 82 never gets its third byte and is
  // delivered as one U+FFFD at the end. FF can't begin a character, so it isn't held back but
  // replaced inside its chunk.
  std::vector<Case> cases = {
      {"split two-byte character", {"a\xC3", "\xA9z"}, ErrEndOfStream(), "[\"a\",\"éz\",\"end\"]"},
      {"ends mid-sequence", {"ok\xE2\x82"}, ErrEndOfStream(), "[\"ok\",\"\xEF\xBF\xBD\",\"end\"]"},
      {"empty stream", {}, ErrEndOfStream(), "[\"end\"]"},
      {"fails after ten bytes", {"0123456789"}, errors::New("pipe broke"), "[\"0123456789\",\"error:pipe broke\"]"},
      {"invalid byte alone", {"x\xFFy"}, ErrEndOfStream(), "[\"x\xEF\xBF\xBDy\",\"end\"]"},
  };
  for (const auto& c : cases) {
    Runtime rt;
    rt.stream = std::make_shared<ScriptedStream>(c.reads, c.end);
    auto fn = rt.Load(kCollect);
    rt.Start();
    EXPECT_EQ(rt.Call(fn), c.want) << c.name;
  }
}

// A read that gives nothing and no error ends the stream, as for the
// engine's readers: a held-back partial sequence is delivered, every later
// next() is done and the stream is not asked again.
TEST(AsyncIteratorTest, ZeroByteReadWithoutErrorEndsTheStream) {
  Runtime rt;
  auto stream = std::make_shared<ScriptedStream>(std::vector<std::string>{"a\xC3", "", "cd"}, ErrEndOfStream());
  rt.stream = stream;
  auto fn = rt.Load(R"(
    async function stage() {
      const it = engine.stream();
      const out = [];
      for (let i = 0; i < 4; i++) {
        const r = await it.next();
        out.push(r.done ? 'done' : r.value);
      }
      return out;
    })");
  rt.Start();
  EXPECT_EQ(rt.Call(fn), "[\"a\",\"\xEF\xBF\xBD\",\"done\",\"done\"]");
  // Read one gave "a" and kept C3, read two gave nothing and ended the stream. The prepared "cd"
  // must stay unread, even though next() was called four times.
  EXPECT_EQ(stream->calls.load(), 2);
}

// Reads that fill the whole read buffer: characters split at any buffer
// boundary arrive whole, in order, with nothing lost.
TEST(AsyncIteratorTest, FullReadsKeepCharactersWhole) {
  Runtime rt;
  std::string text;
  // Mixing 3-byte and 4-byte characters makes seven characters take 22 bytes, so the places where
  // reads end fall at different points inside a character. The text comes to 314289 bytes.
  for (int i = 0; i < 100000; ++i) text += (i % 7 == 0) ? "\xF0\x9F\x98\x80" : "\xE2\x82\xAC";
  text += "end";
  rt.stream = std::make_shared<TextStream>(text);
  auto fn = rt.Load(R"(
    async function stage() {
      let all = '', chunks = 0, replaced = 0;
      for await (const c of engine.stream()) {
        chunks++;
        if (c.includes('\uFFFD')) replaced++;
        all += c;
      }
      const cps = Array.from(all);
      let ok = cps.length === 100003 && all.endsWith('end');
      for (let i = 0; ok && i < 100000; i++) ok = cps[i] === (i % 7 == 0 ? '\u{1F600}' : '\u20AC');
      return [ok, replaced, chunks > 1];
    })");
  rt.Start();
  // The last value guards the test itself: with a single chunk no character would have been split.
  // The script counts code points and not UTF-16 units, which gives 100000 characters plus the 3
  // letters of "end".
  EXPECT_EQ(rt.Call(fn), "[true,0,true]");
}

TEST(AsyncIteratorTest, ErrorRepeatsOnEveryLaterNext) {
  Runtime rt;
  rt.stream = std::make_shared<ScriptedStream>(std::vector<std::string>{"0123456789"}, errors::New("pipe broke"));
  auto fn = rt.Load(R"(
    async function stage() {
      const it = engine.stream();
      const out = [(await it.next()).value];
      for (let i = 0; i < 3; i++) {
        try { await it.next(); out.push('resolved'); } catch (e) { out.push(e.message); }
      }
      const r = await it.return();
      out.push(r.done);
      return out;
    })");
  rt.Start();
  // The first next() gets the text, the other three all reject with the same message. return()
  // still resolves with done after the failure.
  EXPECT_EQ(rt.Call(fn), R"(["0123456789","pipe broke","pipe broke","pipe broke",true])");
}

TEST(AsyncIteratorTest, OverlappingNextCallsAreServedInOrder) {
  Runtime rt;
  std::vector<std::string> reads;
  // The script asks 52 times before it awaits anything. The 50 reads must go to the first 50 calls
  // in order, and the two calls left over must find the end.
  for (int i = 0; i < 50; ++i) reads.push_back(std::to_string(i) + ",");
  rt.stream = std::make_shared<ScriptedStream>(reads, ErrEndOfStream());
  auto fn = rt.Load(R"(
    async function stage() {
      const it = engine.stream();
      const ps = [];
      for (let i = 0; i < 52; i++) ps.push(it.next());
      const rs = await Promise.all(ps);
      return rs.map(r => r.done ? 'done' : r.value).join('');
    })");
  rt.Start();
  std::string want;
  for (int i = 0; i < 50; ++i) want += std::to_string(i) + ",";
  EXPECT_EQ(rt.Call(fn), "\"" + want + "donedone\"");
}

TEST(AsyncIteratorTest, MissingAsyncIteratorSymbolIsCreatedAndReused) {
  Runtime rt;
  rt.stream = std::make_shared<ScriptedStream>(std::vector<std::string>{"x"}, ErrEndOfStream());
  // A global Symbol without asyncIterator.
  ASSERT_TRUE(rt.loop->Vm().RunScript("var RealSymbol = Symbol; Symbol = function FakeSymbol() {};", "<setup>").ok());
  auto first = ensureAsyncIteratorSymbol(rt.loop->Vm());
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(JSValueIsSymbol(rt.loop->Vm().Context(), first->Get()));
  auto second = ensureAsyncIteratorSymbol(rt.loop->Vm());
  ASSERT_TRUE(second.ok());
  // The second call has to find the symbol of the first. A fresh symbol each time would leave
  // iterators with a key that scripts can't look up.
  EXPECT_TRUE(JSValueIsStrictEqual(rt.loop->Vm().Context(), first->Get(), second->Get()));
  auto fn = rt.Load(R"(
    async function stage() {
      const it = engine.stream();
      const self = it[Symbol.asyncIterator]();
      const a = await self.next();
      const b = await self.next();
      return [self === it, a.value, b.done, String(Symbol.asyncIterator)];
    })");
  rt.Start();
  // The raw string needs the delimiter J because the expected text contains a closing bracket
  // followed by a quote, which would end a plain one.
  EXPECT_EQ(rt.Call(fn), R"J([true,"x",true,"Symbol(Symbol.asyncIterator)"])J");
}

TEST(Utf8Test, StringFromBytes) {
  struct Case {
    std::string bytes;
    std::u16string want;
  };
  const std::string ascii = "abcdefghijklmnopqrstuvwxyz0123456789";
  // The number of replacements depends on the kind of damage. A cut sequence gives one U+FFFD, and
  // so do a surrogate (ED A0 80) and a value above U+10FFFF (F4 90 80 80), while the overlong C0
  // 80 gives two. In E2 82 followed by z, the z must survive.
  const std::vector<Case> cases = {
      {"", u""},
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
      {ascii, std::u16string(ascii.begin(), ascii.end())},
      {"abcdefg\xC3\xA9hijklmnop", u"abcdefg\u00E9hijklmnop"},
      {"\xE2\x82\xAC", u"\u20AC"},
      {"\xF0\x9F\x98\x80!", u"\U0001F600!"},
      {"x\xFFy", u"x\uFFFDy"},
      {"\x80", u"\uFFFD"},
      {"\xE2\x82", u"\uFFFD"},
      {"\xE2\x82z", u"\uFFFDz"},
      {"\xED\xA0\x80", u"\uFFFD"},
      {"\xC0\x80", u"\uFFFD\uFFFD"},
      {"\xF4\x90\x80\x80", u"\uFFFD"},
      {"12345678\xF0\x9F\x98", u"12345678\uFFFD"},
  };
  JSGlobalContextRef ctx = JSGlobalContextCreate(nullptr);
  for (const auto& c : cases) {
    JSValueRef v = MakeStringFromBytes(ctx, c.bytes);
    ASSERT_TRUE(JSValueIsString(ctx, v)) << c.bytes;
    JSStringRef s = JSValueToStringCopy(ctx, v, nullptr);
    // Copies by length and not up to a terminator, so that the case with a zero in the middle is
    // compared in full.
    std::u16string got(reinterpret_cast<const char16_t*>(JSStringGetCharactersPtr(s)), JSStringGetLength(s));
    JSStringRelease(s);
    EXPECT_TRUE(got == c.want) << c.bytes;
  }
  JSGlobalContextRelease(ctx);
}

// The result is the number of leading bytes that can be converted now. Only a tail that more bytes
// could still complete is left out: "a" with C3 gives 1, while "a" with FF gives 2, since waiting
// could not repair FF.
TEST(Utf8Test, CompletePrefix) {
  EXPECT_EQ(CompleteUTF8Prefix(""), 0u);
  EXPECT_EQ(CompleteUTF8Prefix("abc"), 3u);
  EXPECT_EQ(CompleteUTF8Prefix("a\xC3"), 1u);
  EXPECT_EQ(CompleteUTF8Prefix("a\xC3\xA9"), 3u);
  EXPECT_EQ(CompleteUTF8Prefix("\xE2\x82"), 0u);
  EXPECT_EQ(CompleteUTF8Prefix("\xF0\x9F\x98"), 0u);
  EXPECT_EQ(CompleteUTF8Prefix("\xF0\x9F\x98\x80"), 4u);
  EXPECT_EQ(CompleteUTF8Prefix("a\xFF"), 2u);
  EXPECT_EQ(CompleteUTF8Prefix("\x80\x80"), 2u);
}

// ---- the pool ----

int ProcessThreads() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // "Threads:" is 8 characters long, and stoi skips the blank space before the number.
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

TEST(WorkerPoolTest, ManyAwaitedWorksInOneStage) {
  Runtime rt;
  auto fn = rt.Load(R"(
    async function stage() {
      const ps = [];
      for (let i = 0; i < 10000; i++) ps.push(engine.ok(0));
      const rs = await Promise.all(ps);
      return rs.every(r => r === true) ? rs.length : -1;
    })");
  rt.Start();
  EXPECT_EQ(rt.Call(fn), "10000");
  EXPECT_LE(WorkerPool::Shared().PeakThreads(), WorkerPool::kMaxThreads);
  // Counts the threads of the whole process as well, so that threads started outside the pool
  // would show up. The 64 is room for loops and for the test's own threads.
  EXPECT_LE(ProcessThreads(), static_cast<int>(WorkerPool::kMaxThreads) + 64);
}

TEST(WorkerPoolTest, OverlappingWorksFromEightRuntimes) {
  // Held by pointer because the `engine` functions keep the address of their Runtime, and a
  // growing vector would move its elements.
  std::vector<std::unique_ptr<Runtime>> runtimes;
  // Declared after runtimes, so the function handles are destroyed before the runtimes they came
  // from.
  std::vector<FunctionRef> fns;
  for (int i = 0; i < 8; ++i) {
    runtimes.push_back(std::make_unique<Runtime>());
    fns.push_back(runtimes.back()->Load(R"(
      async function stage() {
        const ps = [];
        for (let i = 0; i < 250; i++) ps.push(engine.ok(2));
        return (await Promise.all(ps)).length;
      })"));
    runtimes.back()->Start();
  }
  std::atomic<int> max_threads = 0;
  std::atomic<bool> done = false;
  std::thread watcher([&] {
    while (!done) {
      int t = ProcessThreads();
      // A plain compare and store is enough, as only the watcher thread writes max_threads.
      if (t > max_threads) max_threads = t;
      std::this_thread::sleep_for(5ms);
    }
  });
  std::vector<std::thread> callers;
  // Sized in advance so that each caller writes to its own element and nothing is reallocated
  // while the threads run.
  std::vector<std::string> results(8);
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&, i] { results[static_cast<size_t>(i)] = runtimes[static_cast<size_t>(i)]->Call(fns[static_cast<size_t>(i)]); });
  }
  for (auto& t : callers) t.join();
  // Set after all callers have joined, so the watcher samples for as long as works can be running.
  done = true;
  watcher.join();
  for (const auto& r : results) EXPECT_EQ(r, "250");
  EXPECT_LE(WorkerPool::Shared().PeakThreads(), WorkerPool::kMaxThreads);
  EXPECT_LE(WorkerPool::Shared().Threads(), WorkerPool::kMaxThreads);
  // The pool's cap, eight loops, eight callers and the test's own threads.
  EXPECT_LE(max_threads.load(), static_cast<int>(WorkerPool::kMaxThreads) + 64);
}

}  // namespace
}  // namespace lumetra::scriptutils
