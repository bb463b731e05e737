#include "quarv-engine/scriptutils/interpreter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "quarv-engine/scriptutils/enginememory.h"
#include "quarv-engine/scriptutils/hostobjects.h"
#include "quarv-engine/scriptutils/value.h"
#include "quarv-engine/testsupport/memorygroup.h"
#include "quarv-engine/util/timeutil.h"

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


// The watchdog's own looks at the heap take time that grows with the heap
// (the engine walks every cell to count it): that time is the call's too.
// A spin beside a heap of a million and a half small objects ends within
// about the CPU time of the same spin beside an empty heap, not several
// times it.
TEST(Interpreter, TimeLimitCountsTheWatchdogsOwnLooksAtTheHeap) {
  auto spin = [](const std::string& setup) {
    Interpreter interp;
    const auto before = util::ThreadCpuTime();
    auto r = interp.RunScript(setup + "for (;;) {}", "/t/spin.js", {.TimeLimit = 1000ms});
    const auto used = util::ThreadCpuTime() - before;
    EXPECT_EQ(r.ok() ? nullptr : r.error(), ErrExecutionTerminated());
    return used;
  };
  const auto alone = spin("");
  const auto beside_heap =
      spin("globalThis.keep = []; for (let i = 0; i < 1500000; i++) keep.push({i, list: [i]});\n");
  // Both are CPU times of this thread, measured in this run.
  EXPECT_LT(beside_heap, alone * 2) << "alone " << alone.count() / 1000000 << " ms, beside the heap "
                                    << beside_heap.count() / 1000000 << " ms";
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
      // One builtin call that grows without returning to the script.
      {"one join of a long generic object", "Array.prototype.join.call({length: 2 ** 30}, 'x').length"},
      {"one join of a long array", "new Array(2 ** 30).join('ab').length"},
      {"one split into many pieces", "'ab'.repeat(1 << 23).split('').length"},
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
  auto big = kept.RunScript("globalThis.big = []; for (let i = 0; i < 10; i++) big.push(new ArrayBuffer(10 << 20)); 'kept'",
                            "/t/big.js");
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error(), ErrHeapLimitExceeded());
  EXPECT_FALSE(kept.Usable());

  // The time limit still holds beside the heap checks.
  Interpreter loop;
  auto looped = loop.RunScript("while (true) {}", "/t/loop.js", {.TimeLimit = 300ms});
  EXPECT_EQ(looped.error(), ErrExecutionTerminated());
  EXPECT_FALSE(loop.HeapLimitExceeded());
}


// What the engine reads of a script object after the script returned runs
// script code too: a getter, a Proxy trap, a conversion. Each reading ends
// within the interpreter's default limits, whatever the spelling of the
// spin, and leaves the handle unusable.
TEST(Interpreter, EngineReadsOfScriptObjectsStopAtTheDefaultLimits) {
  struct Case {
    const char* name;
    const char* source;  // the value read
    std::function<Error(Interpreter&, const ScriptValue&)> read;
  };
  const auto property = [](Interpreter&, const ScriptValue& v) -> Error {
    auto r = v.Property("Name");
    return r.ok() ? nullptr : r.error();
  };
  const auto keys = [](Interpreter& vm, const ScriptValue& v) -> Error {
    auto r = vm.OwnKeys(v.Object());
    return r.ok() ? nullptr : r.error();
  };
  const auto exported = [](Interpreter&, const ScriptValue& v) -> Error {
    auto r = ExportValue(v.Context(), v.Get());
    return r.ok() ? nullptr : r.error();
  };
  const auto text = [](Interpreter& vm, const ScriptValue& v) -> Error {
    (void)v.ToText();
    return vm.Usable() ? errors::New("conversion ran to its end") : ErrExecutionTerminated();
  };
  const auto host_function = [](Interpreter& vm, const ScriptValue&) -> Error {
    (void)vm.NewFunction("f", [](JSContextRef ctx, JSObjectRef, const std::vector<JSValueRef>&) -> Result<JSValueRef> {
      return JSValueMakeUndefined(ctx);
    });
    return vm.Usable() ? errors::New("the function was made without a look at Function") : ErrExecutionTerminated();
  };
  // Building script values from engine values sets properties, which runs
  // setters on the prototypes.
  const auto built = [](const Value& value) {
    return [value](Interpreter& vm, const ScriptValue&) -> Error {
      (void)ValueToJS(vm.Context(), value);
      return vm.Usable() ? errors::New("the value was built to its end") : ErrExecutionTerminated();
    };
  };
  const auto error_object = [](Interpreter& vm, const ScriptValue&) -> Error {
    (void)MakeEngineErrorObject(vm.Context(), errors::New("failed"));
    return vm.Usable() ? errors::New("the error object was built to its end") : ErrExecutionTerminated();
  };
  const Case cases[] = {
      {"Object.prototype setter", "Object.defineProperty(Object.prototype, 'k', { set(v) { for (;;) {} } }); ({})",
       built(Value(ValueMap{{"k", Value(1)}}))},
      {"Array.prototype setter", "Object.defineProperty(Array.prototype, '0', { set(v) { for (;;) {} } }); ({})",
       built(Value(ValueList{Value("a")}))},
      {"nested setter", "Object.defineProperty(Object.prototype, 'deep', { set(v) { for (;;) {} } }); ({})",
       built(Value(ValueList{Value(ValueMap{{"deep", Value(true)}})}))},
      {"Error.prototype setter", "Object.defineProperty(Error.prototype, 'value', { set(v) { for (;;) {} } }); ({})",
       error_object},
      {"getter", "({ get Name() { for (;;) {} } })", property},
      {"Function getter", "Object.defineProperty(globalThis, 'Function', { get() { for (;;) {} } }); ({})",
       host_function},
      {"getter in try", "({ get Name() { for (;;) { try { for (;;) {} } catch (e) {} } } })", property},
      {"proxy get trap", "new Proxy({}, { get() { for (;;) {} } })", property},
      {"proxy ownKeys trap", "new Proxy({}, { ownKeys() { for (;;) {} } })", keys},
      {"exported getter", "({ a: 1, b: { get c() { while (true) {} } } })", exported},
      {"exported array element", "[0, Object.defineProperty([1, 2], 1, { get() { for (;;) {} } })]", exported},
      {"exported proxy keys", "({ inner: new Proxy({}, { ownKeys() { for (;;) {} } }) })", exported},
      {"toString", "({ toString() { for (;;) {} } })", text},
      {"Symbol.toPrimitive", "({ [Symbol.toPrimitive]() { for (;;) {} } })", text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Interpreter vm;
    vm.SetDefaultLimits({.TimeLimit = 200ms});
    auto v = vm.RunScript(c.source, "/t/value.js");
    ASSERT_TRUE(v.ok()) << errors::TextOf(v.error());
    Error err = c.read(vm, *v);
    EXPECT_EQ(err, ErrExecutionTerminated()) << errors::TextOf(err);
    EXPECT_FALSE(vm.Usable());
    // Nothing more runs: a later read is refused at once.
    EXPECT_EQ(v->Property("other").error(), ErrInterpreterUnusable());
  }
}

// One budget for the heaps of all interpreters: a step that takes the
// total past it is cut, whichever interpreter holds the rest, and what an
// interpreter held is given back when it ends.
TEST(Interpreter, TheHeapsOfAllInterpretersShareOneBudget) {
  const size_t saved = Interpreter::ProcessHeapBudget();
  const size_t base = Interpreter::ProcessHeapBytes();
  Interpreter::SetProcessHeapBudget(base + (size_t{96} << 20));
  const char* kFill = "var keep = []; for (let i = 0; i < 56; i++) keep.push(new Array(131072).fill(i)); keep.length";
  {
    auto first = std::make_unique<Interpreter>();
    auto kept = first->RunScript(kFill, "/t/first.js");
    ASSERT_TRUE(kept.ok()) << errors::TextOf(kept.error());
    EXPECT_GT(Interpreter::ProcessHeapBytes(), base + (size_t{40} << 20));
    auto second = std::make_unique<Interpreter>();
    auto refused = second->RunScript(kFill, "/t/second.js");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), ErrHeapBudgetExceeded()) << errors::TextOf(refused.error());
    EXPECT_TRUE(second->HeapBudgetExceeded());
    EXPECT_FALSE(second->HeapLimitExceeded());
    EXPECT_EQ(second->TerminationError(), ErrHeapBudgetExceeded());
    // Its own limit was never near: once the others end, it runs alone.
    first.reset();
    second.reset();
    Interpreter third;
    auto alone = third.RunScript(kFill, "/t/third.js");
    EXPECT_TRUE(alone.ok()) << errors::TextOf(alone.error());
  }
  // Sources count too: a script of 120 MiB of comment is past the budget.
  {
    Interpreter big;
    std::string source = "/*" + std::string(size_t{120} << 20, 'x') + "*/ 1";
    auto r = big.RunScript(source, "/t/big.js");
    EXPECT_EQ(r.ok() ? nullptr : r.error(), ErrHeapBudgetExceeded());
    EXPECT_GE(big.HeapBytes(), source.size());
  }
  EXPECT_LE(Interpreter::ProcessHeapBytes(), base + (size_t{1} << 20));
  Interpreter::SetProcessHeapBudget(saved);
}

// Typed arrays keep their contents outside the heap the engine counts, so
// neither the interpreter's limit nor the budget of all scripts sees them
// at once. In a memory group of its own, a script that keeps filling them
// (each too small to be weighed before it is made) is cut while it runs,
// once the group has less left than scripts must leave free (before the
// kernel would have to kill this process); while the group is that short,
// another interpreter's step does not start, and that interpreter stays
// usable.
TEST(Interpreter, BuffersOutsideTheHeapStopBeforeTheMemoryGroupIsFull) {
  testsupport::MemoryGroup group(int64_t{1} << 30);
  if (!group.Ready()) GTEST_SKIP() << group.Reason();
  ASSERT_TRUE(group.Enter());
  const size_t saved_budget = Interpreter::ProcessHeapBudget();
  Interpreter::SetProcessHeapBudget(size_t{64} << 30);
  {
    Interpreter filler;
    filler.SetHeapLimit(size_t{64} << 30);
    auto r = filler.RunScript(
        "globalThis.keep = []; for (let i = 0; i < 256; i++) keep.push(new Uint8Array(8 << 20).fill(1)); keep.length",
        "/t/fill.js");
    ASSERT_FALSE(r.ok()) << "2 GiB kept in a 1 GiB group";
    EXPECT_FALSE(filler.HeapLimitExceeded());
    EXPECT_FALSE(filler.HeapBudgetExceeded());
    // What the buffers asked for since the last collection may be refused
    // before a look finds the group short; then the script was refused a
    // buffer and nothing ended it.
    const std::string text = errors::TextOf(r.error());
    if (text.find("RangeError: new Uint8Array of 8 MiB is refused: scripts have ") == 0) {
      EXPECT_TRUE(filler.Usable());
    } else {
      EXPECT_TRUE(errors::Is(r.error(), ErrMemoryGroupFull())) << text;
      EXPECT_TRUE(filler.MemoryGroupShort());
      EXPECT_FALSE(filler.Usable());
      EXPECT_NE(filler.MemoryGroupShortText().find(" scripts leave free"), std::string::npos)
          << filler.MemoryGroupShortText();
      // The filler's buffers are still held: nothing starts meanwhile.
      Interpreter other;
      auto refused = other.RunScript("1 + 1", "/t/other.js");
      ASSERT_FALSE(refused.ok());
      EXPECT_TRUE(errors::Is(refused.error(), ErrMemoryGroupFull())) << errors::TextOf(refused.error());
      EXPECT_TRUE(other.MemoryGroupShort());
      EXPECT_TRUE(other.Usable());
    }
  }
  Interpreter::SetProcessHeapBudget(saved_budget);
  EXPECT_EQ(group.OomKills(), 0);
  group.Leave();
}

// A builtin that makes its whole result in one go, before the script runs
// again, is refused before it allocates when scripts have no room for it,
// in each spelling that reaches it: the refusal is a RangeError the script
// may catch, the interpreter stays usable and nothing was kept.
TEST(Interpreter, OneShotAllocationsPastTheRoomAreRefusedBeforeTheyAreMade) {
  struct Case {
    const char* name;
    const char* make;
  };
  const Case cases[] = {
      {"typed array", "new Uint8Array(100 << 20)"},
      {"wide elements", "new Float64Array(13 << 20)"},
      {"numeric text", "new Int32Array('30000000')"},
      {"buffer", "new ArrayBuffer(100 << 20)"},
      {"from an array-like", "Uint8Array.from({length: 100 << 20})"},
      {"an array-like argument", "new Uint16Array({length: 60 << 20})"},
      {"a subclass", "new (class extends Uint8Array {})(100 << 20)"},
      {"Reflect.construct", "Reflect.construct(Uint8Array, [100 << 20])"},
      {"the prototype's constructor", "new (new Uint8Array(1).constructor)(100 << 20)"},
      {"a replaced Number", "(globalThis.Number = () => 0, new Uint8Array(100 << 20))"},
      {"resize", "new ArrayBuffer(1, {maxByteLength: 200 << 20}).resize(100 << 20)"},
      {"transfer", "new ArrayBuffer(1).transfer(100 << 20)"},
      {"repeat", "'x'.repeat(100 << 20)"},
      {"padStart", "''.padStart(100 << 20)"},
      {"padEnd", "'a'.padEnd(100 << 20, 'b')"},
      {"toUpperCase", "'\\u00df'.repeat(40 << 20).toUpperCase()"},
      {"toLocaleLowerCase", "'A'.repeat(40 << 20).toLocaleLowerCase()"},
      {"normalize", "'e\\u0301'.repeat(20 << 20).normalize('NFC')"},
      {"localeCompare", "'a'.repeat(40 << 20).localeCompare('b')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Interpreter interp;
    interp.SetHeapLimit(size_t{64} << 20);
    const std::string source = std::string("try { globalThis.kept = ") + c.make +
                               "; 'made' } catch (e) { e instanceof RangeError && "
                               "/ of \\d+ MiB is refused: scripts have \\d+ MiB left$/.test(e.message) ? "
                               "'refused' : 'other: ' + e }";
    auto r = interp.RunScript(source, "/t/oneshot.js");
    ASSERT_TRUE(r.ok()) << errors::TextOf(r.error());
    EXPECT_EQ(r->ToText(), "refused");
    EXPECT_TRUE(interp.Usable());
    EXPECT_LT(interp.HeapBytes(), interp.HeapLimit());
  }
}

// The engine library's own calls of mmap reach the judge of its mappings
// wherever the suite runs.
TEST(Interpreter, TheEnginesMappingsAreJudged) {
  EXPECT_FALSE(JudgeEngineMappings()) << errors::TextOf(JudgeEngineMappings());
  Interpreter interp;
  EXPECT_EQ(RunText(interp, "'x'.repeat(20 << 20).length"), "20971520");
}

// A builtin that makes a result larger than the kernel could give the
// process, from input the engine barely counts (a rope whose parts are one
// string, a join of holes): the engine's request for it is refused before
// any of it is made. Uncaught, the step's error
// names the request and the group; caught, the script goes on; the
// interpreter stays usable either way and the group kills nothing.
TEST(Interpreter, OneResultLargerThanTheKernelCanGiveIsRefused) {
  testsupport::MemoryGroup group(int64_t{2} << 30);
  if (!group.Ready()) GTEST_SKIP() << group.Reason();
  ASSERT_TRUE(group.Enter());
  struct Case {
    const char* name;
    const char* make;
  };
  const Case cases[] = {
      {"a flattened rope",
       "let s = '\\u1234'.repeat(1 << 20); let r = s; for (let i = 0; i < 2000; i++) r = r + s; r.indexOf('q')"},
      {"a flattened join", "new Array(1100).join('\\u1234'.repeat(1 << 20)).charCodeAt(1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t refused_before = EngineMappingsRefused();
    Interpreter interp;
    auto r = interp.RunScript(std::string("{ ") + c.make + " }", "/t/made.js");
    ASSERT_FALSE(r.ok()) << r->ToText();
    EXPECT_TRUE(errors::Is(r.error(), ErrMemoryGroupFull())) << errors::TextOf(r.error());
    EXPECT_TRUE(interp.MemoryGroupShort());
    EXPECT_THAT(interp.MemoryGroupShortText(),
                testing::MatchesRegex("the engine's request for [0-9]+ MiB was refused: memory group .+ has [0-9]+ "
                                      "MiB left"));
    EXPECT_GT(EngineMappingsRefused(), refused_before);
    EXPECT_TRUE(interp.Usable());
    EXPECT_EQ(RunText(interp, "1 + 1"), "2");
    EXPECT_EQ(RunText(interp, std::string("try { ") + c.make + "; 'made' } catch (e) { String(e) }"),
              "RangeError: Out of memory");
    EXPECT_FALSE(interp.MemoryGroupShort());
  }
  EXPECT_EQ(group.OomKills(), 0);
  group.Leave();
}

// The process's resident memory in bytes ("VmRSS") or its peak since the
// last ResetPeakResident ("VmHWM"); 0 when it cannot be read.
uint64_t StatusBytes(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::strtoull(line.c_str() + std::strlen(field) + 1, nullptr, 10) << 10;
  }
  return 0;
}
bool ResetPeakResident() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

// Buffers below the size weighed one by one, kept in great numbers: what
// was asked for since the last collection counts against the room, so the
// interpreter's heap limit holds before the collector has visited them. The
// script is stopped (cut at the limit, or refused its next buffer) and the
// process's resident memory grows by little more than the limit.
TEST(Interpreter, ManySmallBuffersKeptStayWithinTheHeapLimit) {
  if (!ResetPeakResident()) GTEST_SKIP() << "/proc/self/clear_refs cannot reset the peak resident memory here";
  struct Case {
    const char* name;
    const char* make;
  };
  const Case cases[] = {
      {"15 MiB", "new Uint8Array(15 << 20)"},
      {"1 MiB", "new Uint8Array(1 << 20)"},
      {"64 KiB of doubles", "new Float64Array(8 << 10)"},
      {"1 MiB buffers", "new Uint8Array(new ArrayBuffer(1 << 20))"},
      {"16000 bytes", "new Uint8Array(16000)"},
  };
  constexpr size_t kLimit = size_t{256} << 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Interpreter interp;
    interp.SetHeapLimit(kLimit);
    const uint64_t before = StatusBytes("VmRSS:");
    ASSERT_TRUE(ResetPeakResident());
    auto r = interp.RunScript(std::string("globalThis.keep = []; for (let made = 0; made < 2048 * 1048576;) {"
                                          " const b = ") +
                                  c.make + ".fill(1); keep.push(b); made += b.byteLength; } 'all kept'",
                              "/t/small.js");
    const uint64_t peak = StatusBytes("VmHWM:");
    ASSERT_FALSE(r.ok()) << "2 GiB kept at a limit of 256 MiB";
    const std::string text = errors::TextOf(r.error());
    EXPECT_TRUE(errors::Is(r.error(), ErrHeapLimitExceeded()) ||
                text.find(" MiB is refused: scripts have ") != std::string::npos)
        << text;
    EXPECT_LT(peak, before + kLimit + kLimit / 2) << "grew by " << ((peak - std::min(peak, before)) >> 20) << " MiB";
  }
}

// What scripts see of the builtins that are weighed is what the engine
// gives: the same constructors and prototypes, names and lengths, and
// results, for requests that fit.
TEST(Interpreter, WeighedBuiltinsKeepWhatScriptsSeeOfThem) {
  Interpreter interp;
  EXPECT_EQ(RunText(interp,
                    "[new Uint8Array(4) instanceof Uint8Array,"
                    " Object.getPrototypeOf(new Uint8Array(1)) === Uint8Array.prototype,"
                    " Uint8Array.prototype.constructor === Uint8Array,"
                    " new Uint8Array([1, 2, 3]).map((x) => x * 2).join(),"
                    " Uint8Array.from([1, 2]).length, Uint8Array.name, Float64Array.BYTES_PER_ELEMENT,"
                    " new (class X extends Uint8Array {})(2) instanceof Uint8Array,"
                    " new Uint8Array(new ArrayBuffer(8), 2, 3).length, new ArrayBuffer(8).byteLength,"
                    " 'ab'.repeat(3), 'a'.padStart(3, '-'), 'a'.padEnd(2, '+'),"
                    " String.prototype.repeat.name, String.prototype.repeat.length, String.prototype.padStart.length,"
                    " 'a\\u00df'.toUpperCase(), 'AB'.toLowerCase(), 'e\\u0301'.normalize().length,"
                    " 'a'.localeCompare('b'), String.prototype.normalize.length, String.prototype.localeCompare.name,"
                    " new Uint8Array(16 << 20).length, typeof Uint8Array].join('|')"),
            "true|true|true|2,4,6|2|Uint8Array|8|true|3|8|ababab|--a|a+|repeat|1|1|ASS|ab|1|-1|0|localeCompare|"
            "16777216|function");
}

// Inside a call a read takes that call's limits rather than its own, and a
// step after a terminated one runs nothing.
TEST(Interpreter, ReadsInsideACallShareTheCallsLimit) {
  Interpreter vm;
  vm.SetDefaultLimits({});  // no time limit of its own: only the call's holds
  auto v = vm.RunScript("globalThis.reads = 0; ({ get Name() { reads++; for (;;) {} } })", "/t/value.js");
  ASSERT_TRUE(v.ok());
  Error first, second;
  const CallLimits limits{.TimeLimit = 200ms};
  Error err = vm.Guard(
      [&] {
        auto a = v->Property("Name");
        first = a.ok() ? nullptr : a.error();
        auto b = v->Property("Name");
        second = b.ok() ? nullptr : b.error();
      },
      &limits);
  EXPECT_EQ(err, ErrExecutionTerminated());
  EXPECT_EQ(first, ErrExecutionTerminated());
  EXPECT_EQ(second, ErrExecutionTerminated());
  EXPECT_FALSE(vm.Usable());
}

// WebAssembly and Atomics.wait run past the watchdog: neither is offered,
// and a script that reaches for them is told so.
TEST(Interpreter, WebAssemblyAndAtomicsWaitAreNotAvailable) {
  // The smallest module with an endless loop: (func (loop (br 0))) exported.
  const char* kSpin =
      "new Uint8Array([0,97,115,109,1,0,0,0,1,4,1,96,0,0,3,2,1,0,7,8,1,4,115,112,105,110,0,0,10,9,1,7,0,3,64,12,0,"
      "11,11])";
  const std::string uses[] = {
      std::string("new WebAssembly.Instance(new WebAssembly.Module(") + kSpin + ")).exports.spin()",
      "WebAssembly.compile(new Uint8Array(8))",
      "typeof WebAssembly",
      "globalThis['Web' + 'Assembly'].Memory",
      "Atomics.wait(new Int32Array(4), 0, 0)",
  };
  for (const auto& src : uses) {
    SCOPED_TRACE(src);
    Interpreter vm;
    auto r = vm.RunScript("try { " + src + "; 'ran' } catch (e) { String(e) }", "/t/wasm.js", {.TimeLimit = 2000ms});
    ASSERT_TRUE(r.ok()) << errors::TextOf(r.error());
    EXPECT_NE(r->ToText().find("is not available in this engine's scripts"), std::string::npos) << r->ToText();
    EXPECT_TRUE(vm.Usable());
  }
  Interpreter vm;
  EXPECT_EQ(RunText(vm, "delete globalThis.WebAssembly; Object.getOwnPropertyNames(globalThis).includes('WebAssembly')"),
            "true");
}

// The engine's stop ends a script that runs without any limit, and refuses
// every later entry.
TEST(InterpreterStop, StopAllEndsRunningScriptsAndRefusesNewOnes) {
  // The stop is for the whole process: it runs in a child of the test,
  // started afresh, as the engine's watchdog thread does not survive fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ASSERT_EXIT(
      {
        Interpreter vm;
        std::thread stopper([] {
          std::this_thread::sleep_for(300ms);
          Interpreter::StopAll();
        });
        auto r = vm.RunScript("for (;;) {}", "/t/loop.js");
        stopper.join();
        Interpreter fresh;
        auto later = fresh.RunScript("1", "/t/one.js");
        const bool ok = !r.ok() && r.error() == ErrExecutionStopped() && !later.ok() &&
                        later.error() == ErrExecutionStopped();
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Builtins that work for long in the engine's own code reach no point where
// the watchdog can end them: each is found unstoppable once its thread has
// used its time limit and the grace since the watchdog's last look, and the
// process ends naming the file. (Each would run for minutes otherwise.)
TEST(InterpreterStop, OneEngineCallPastItsLimitAndTheGraceEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* const kCalls[] = {
      "Object.keys(new Uint8Array(1 << 28)).length",
      "for (var k in new Uint8Array(1 << 28)) break; 1",
      "Object.assign({}, new Uint8Array(1 << 27)); 1",
      "JSON.stringify(new Uint8Array(1 << 27)).length",
  };
  for (const char* call : kCalls) {
    SCOPED_TRACE(call);
    EXPECT_EXIT(
        {
          SetUnstoppableGraces(500ms, 500ms);
          Interpreter vm;
          auto r = vm.RunScript(call, "/t/wedge.js", CallLimits{300ms});
          std::_Exit(r.ok() ? 0 : 1);
        },
        ::testing::ExitedWithCode(kUnstoppableExitStatus),
        "script code cannot be stopped: /t/wedge.js ran [0-9.]+ s of CPU time in one engine call that nothing can "
        "interrupt, past its time limit of 0.3 s; the process ends");
  }
}

// A step whose limit starts again while its owner lets it go on (a tool's
// `run()`, until its time-out) is watched per period the same way.
TEST(InterpreterStop, AStepThatGoesOnPeriodByPeriodIsWatchedPerPeriod) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        SetUnstoppableGraces(500ms, 1h);
        Interpreter vm;
        CallLimits limits{200ms};
        limits.KeepRunning = [] { return true; };
        // Half a second of periods the watchdog looks into, then the call.
        auto r = vm.RunScript(
            "var t = Date.now(); while (Date.now() - t < 500) {} Object.keys(new Uint8Array(1 << 28)).length",
            "/t/tool.js", limits);
        std::_Exit(r.ok() ? 0 : 1);
      },
      ::testing::ExitedWithCode(kUnstoppableExitStatus),
      "script code cannot be stopped: /t/tool.js ran [0-9.]+ s of CPU time in one engine call that nothing can "
      "interrupt, past its time limit of 0.2 s; the process ends");
}

// The engine's stop cannot end such a call either: once the stop is
// asked for and the step has not ended within the grace, the process ends.
TEST(InterpreterStop, AnEngineCallTheStopCannotEndEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        SetUnstoppableGraces(1h, 500ms);
        Interpreter vm;
        // The stop comes once the script is in the call: `inside` runs
        // right before it.
        std::atomic<bool> inside{false};
        const Error set = vm.SetGlobal(
            "inside", vm.NewFunction("inside", [&](JSContextRef ctx, JSObjectRef, const std::vector<JSValueRef>&) {
              inside = true;
              return Result<JSValueRef>(JSValueMakeUndefined(ctx));
            }));
        if (set) std::_Exit(2);
        std::thread stopper([&] {
          while (!inside) std::this_thread::sleep_for(10ms);
          std::this_thread::sleep_for(100ms);
          Interpreter::StopAll();
        });
        stopper.detach();
        auto r = vm.RunScript("var a = new Uint8Array(1 << 28); inside(); Object.keys(a).length", "/t/wedge.js");
        std::_Exit(r.ok() ? 0 : 1);
      },
      ::testing::ExitedWithCode(kUnstoppableExitStatus),
      "script code cannot be stopped: /t/wedge.js did not end within 0.5 s of the engine's stop; the process ends");
}

// Script code the watchdog looks into is ended by its limit however long it
// runs, and the step watch has nothing to say of it: what counts is the CPU
// time since the last look, not since the step began.
TEST(Interpreter, StepsTheWatchdogEndsAreNeverFoundUnstoppable) {
  std::atomic<int> told{0};
  SetUnstoppableHandler([&](const UnstoppableStep&) { ++told; });
  SetUnstoppableGraces(100ms, 100ms);
  Interpreter vm;
  auto r = vm.RunScript("for (;;) {}", "/t/loop.js", CallLimits{1500ms});
  EXPECT_EQ(r.error(), ErrExecutionTerminated());
  // A step that waits in a host function uses no CPU time.
  Interpreter waits;
  const Error set = waits.SetGlobal(
      "nap", waits.NewFunction("nap", [](JSContextRef ctx, JSObjectRef, const std::vector<JSValueRef>&) {
        std::this_thread::sleep_for(800ms);
        return Result<JSValueRef>(JSValueMakeUndefined(ctx));
      }));
  ASSERT_FALSE(set) << errors::TextOf(set);
  auto napped = waits.RunScript("nap(); 1", "/t/nap.js", CallLimits{200ms});
  EXPECT_TRUE(napped.ok()) << errors::TextOf(napped.error());
  // Nor is the host's own work in a host function the engine's.
  Interpreter works;
  const Error burn_set = works.SetGlobal(
      "burn", works.NewFunction("burn", [](JSContextRef ctx, JSObjectRef, const std::vector<JSValueRef>&) {
        const auto until = util::ThreadCpuTime() + 1500ms;
        while (util::ThreadCpuTime() < until) {
        }
        return Result<JSValueRef>(JSValueMakeUndefined(ctx));
      }));
  ASSERT_FALSE(burn_set) << errors::TextOf(burn_set);
  // (Its time counts against the limit, at the next look; that is not
  // what this asks.)
  (void)works.RunScript("burn(); 1", "/t/burn.js", CallLimits{200ms});
  // The host's own work between many short engine calls (the reads of a
  // large value) is in no one call, however long it takes.
  Interpreter reads;
  const auto until = util::ThreadCpuTime() + 1500ms;
  const CallLimits short_limit{200ms};
  const Error read = reads.Guard(
      [&] {
        while (util::ThreadCpuTime() < until) {
          auto n = Interpreter::Step(reads.Context(), [&](JSValueRef*) { return JSValueMakeNumber(reads.Context(), 1); });
          if (!n.ok()) break;
        }
      },
      &short_limit);
  EXPECT_FALSE(read) << errors::TextOf(read);
  SetUnstoppableGraces(kUnstoppableCpuGrace, kUnstoppableStopGrace);
  SetUnstoppableHandler(nullptr);
  EXPECT_EQ(told.load(), 0);
}

// A stop ends the host's own work between engine calls too: the next
// engine call it makes is refused.
TEST(Interpreter, RequestStopEndsHostWorkBetweenEngineCalls) {
  Interpreter vm;
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    vm.RequestStop();
  });
  Result<JSValueRef> last = JSValueRef{nullptr};
  const Error err = vm.Guard([&] {
    do {
      last = Interpreter::Step(vm.Context(), [&](JSValueRef*) { return JSValueMakeNumber(vm.Context(), 1); });
    } while (last.ok());
  });
  stopper.join();
  EXPECT_EQ(last.error(), ErrExecutionTerminated());
  EXPECT_EQ(err, ErrExecutionTerminated());
  EXPECT_FALSE(vm.Usable());
}

// RequestStop from another thread ends the execution in progress.
TEST(Interpreter, RequestStopEndsTheExecutionInProgress) {
  Interpreter vm;
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    vm.RequestStop();
  });
  auto r = vm.RunScript("for (;;) {}", "/t/loop.js");
  stopper.join();
  EXPECT_EQ(r.error(), ErrExecutionTerminated());
  EXPECT_FALSE(vm.Usable());
}

}  // namespace
}  // namespace lumetra::scriptutils
