#include "quarv-engine/scriptutils/interpreter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "quarv-engine/scriptutils/hostobjects.h"

namespace lumetra::scriptutils {
namespace {

using namespace std::chrono_literals;

std::string RunText(Interpreter& interp, std::string_view src) {
  auto r = interp.RunScript(src, "/t/test.js");
  EXPECT_TRUE(r.ok()) << errors::TextOf(r.error());
  return r.ok() ? r->ToText() : "";
}

TEST(Interpreter, RunsScriptsAndHasNoConsole) {
  Interpreter interp;
  EXPECT_EQ(RunText(interp, "1 + 2"), "3");
  EXPECT_EQ(RunText(interp, "typeof console"), "undefined");
  // Modern language features and promises come from the engine.
  EXPECT_EQ(RunText(interp, "let s = ''; (async () => { for await (const x of [1, 2]) s += x; })(); s"), "");
  EXPECT_EQ(RunText(interp, "s"), "12");
}

TEST(Interpreter, ExceptionsComeBackAsScriptExceptions) {
  Interpreter interp;
  auto r = interp.RunScript("function f() { throw new TypeError('bad'); }\nf();", "/t/x.js");
  ASSERT_FALSE(r.ok());
  auto ex = errors::As<ScriptException>(r.error());
  ASSERT_TRUE(ex);
  EXPECT_EQ(ex->Text(), "TypeError: bad");
  auto stack = ex->Value().Property("stack");
  ASSERT_TRUE(stack.ok());
  EXPECT_NE(stack->ToText().find("f@/t/x.js:1:"), std::string::npos) << stack->ToText();
}

TEST(Interpreter, CallsFunctionsWithReceiverAndArguments) {
  Interpreter interp;
  auto fn = interp.RunScript("(function (a, b) { return this.base + a + b; })", "/t/f.js");
  ASSERT_TRUE(fn.ok());
  auto recv = interp.RunScript("({base: 'x'})", "/t/r.js");
  ASSERT_TRUE(recv.ok());
  auto r = interp.Call(*fn, *recv, {interp.NewString("1"), interp.NewString("2")});
  ASSERT_TRUE(r.ok()) << errors::TextOf(r.error());
  EXPECT_EQ(r->ToText(), "x12");
  EXPECT_EQ(errors::TextOf(interp.Call(*recv, ScriptValue(), {}).error()), "value is not callable");
  Interpreter other;
  EXPECT_EQ(errors::TextOf(other.Call(*fn, ScriptValue(), {}).error()), "value belongs to another interpreter");
}

TEST(Interpreter, HostFunctionErrorsReachScriptsAsEngineErrorObjects) {
  Interpreter interp;
  ASSERT_EQ(interp.SetGlobal("fail", interp.NewFunction("fail", [](JSContextRef, JSObjectRef,
                                                                   const std::vector<JSValueRef>&) -> Result<JSValueRef> {
              return errors::New("disk full");
            })),
            nullptr);
  EXPECT_EQ(RunText(interp, "try { fail(); } catch (e) { [e instanceof Error, e.message, e.value.Error()].join('|') }"),
            "true|disk full|disk full");
  EXPECT_EQ(RunText(interp, "typeof fail + ':' + (fail instanceof Function)"), "function:true");
}

TEST(Interpreter, ValuesOutliveTheHandle) {
  ScriptValue kept;
  {
    Interpreter interp;
    auto r = interp.RunScript("({a: 'kept'})", "/t/k.js");
    ASSERT_TRUE(r.ok());
    kept = *r;
  }
  auto a = kept.Property("a");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->ToText(), "kept");
}

TEST(Interpreter, TimeLimitEndsEndlessLoopsEvenInsideTryCatch) {
  Interpreter interp;
  // The loop is endless: that the run returns shows the limit ended it.
  auto r = interp.RunScript("try { while (true) {} } catch (e) { 'caught' }", "/t/loop.js", {.TimeLimit = 200ms});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), ErrExecutionTerminated());
  EXPECT_FALSE(interp.Usable());
  // Every later call fails at once with our error.
  auto again = interp.RunScript("1", "/t/one.js");
  EXPECT_EQ(again.error(), ErrInterpreterUnusable());
}

TEST(Interpreter, TimeLimitCountsComputationNotBlockedHostCalls) {
  Interpreter interp;
  ASSERT_EQ(interp.SetGlobal("sleep", interp.NewFunction("sleep", [](JSContextRef ctx, JSObjectRef,
                                                                     const std::vector<JSValueRef>&) -> Result<JSValueRef> {
              std::this_thread::sleep_for(1s);
              return JSValueMakeNumber(ctx, 7);
            })),
            nullptr);
  auto r = interp.RunScript("sleep()", "/t/sleep.js", {.TimeLimit = 200ms});
  ASSERT_TRUE(r.ok()) << errors::TextOf(r.error());
  EXPECT_EQ(r->ToText(), "7");
  EXPECT_TRUE(interp.Usable());
  // Without a limit the same handle runs on.
  EXPECT_EQ(RunText(interp, "2 * 3"), "6");
}


// Scripts that take more heap than the interpreter's limit are cut, however
// they allocate, also inside try/catch and also without a time limit; the
// handle is given up and says why.
TEST(Interpreter, HeapLimitEndsScriptsThatAllocateWithoutEnd) {
  struct Case {
    const char* name;
    const char* source;
  };
  const Case cases[] = {
      {"arrays", "const keep = []; for (;;) keep.push(new Array(1024).fill(keep.length));"},
      {"objects", "const keep = []; for (;;) keep.push({n: keep.length, list: [keep.length]});"},
      {"strings", "const keep = []; for (;;) keep.push('x'.repeat(4096) + keep.length);"},
      {"typed arrays", "const keep = []; for (;;) keep.push(new Float64Array(1 << 16).fill(1));"},
      {"one doubling string", "let s = 'ab'; for (;;) { s = s + s; s.charCodeAt(s.length - 1); }"},
      {"caught", "const keep = []; for (;;) { try { keep.push(new Array(1024).fill(1)); } catch (e) {} }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Interpreter interp;
    interp.SetHeapLimit(size_t{64} << 20);
    auto r = interp.RunScript(c.source, "/t/hungry.js");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), ErrHeapLimitExceeded()) << errors::TextOf(r.error());
    EXPECT_FALSE(interp.Usable());
    EXPECT_TRUE(interp.HeapLimitExceeded());
    EXPECT_EQ(interp.RunScript("1", "/t/one.js").error(), ErrInterpreterUnusable());
  }
}

// A call too short to be looked at while it runs still counts: what it left
// behind is weighed when it returns. Garbage is not held against a script.
TEST(Interpreter, HeapLimitWeighsWhatACallLeavesBehindNotItsGarbage) {
  Interpreter churn;
  churn.SetHeapLimit(size_t{64} << 20);
  auto r = churn.RunScript("let n = 0; for (let i = 0; i < 300000; i++) { const a = new Array(64).fill(i); n += a[0]; } n",
                           "/t/churn.js");
  ASSERT_TRUE(r.ok()) << errors::TextOf(r.error());
  EXPECT_TRUE(churn.Usable());
  EXPECT_LT(churn.HeapBytes(), churn.HeapLimit());

  Interpreter kept;
  kept.SetHeapLimit(size_t{64} << 20);
  auto big = kept.RunScript("globalThis.big = new ArrayBuffer(100 << 20); 'kept'", "/t/big.js");
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error(), ErrHeapLimitExceeded());
  EXPECT_FALSE(kept.Usable());

  // The time limit still holds beside the heap checks.
  Interpreter loop;
  auto looped = loop.RunScript("while (true) {}", "/t/loop.js", {.TimeLimit = 300ms});
  EXPECT_EQ(looped.error(), ErrExecutionTerminated());
  EXPECT_FALSE(loop.HeapLimitExceeded());
}

}  // namespace
}  // namespace lumetra::scriptutils
