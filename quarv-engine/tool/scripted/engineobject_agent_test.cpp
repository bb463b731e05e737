// Tool scripts whose engine object is the agent engine of a real quvex-agent
// started on this host.

#include <gtest/gtest.h>

#include "quarv-engine/tool/agentengine.h"
#include "quarv-engine/tool/agentengine_testsupport.h"
#include "quarv-engine/tool/privilege/privilege.h"
#include "quarv-engine/tool/scripted/engineobject.h"

namespace lumetra::tool::scripted {
namespace {

std::string Text(const Error& e) { return errors::TextOf(e); }

// Gives each test its own agent, connection and engine. A test calls Run once, because Run stores
// the instance and its stop function in single members that TearDown uses.
class ScriptOnRealAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed assertion here ends SetUp, and gtest still calls TearDown, so the members set below
    // may be empty there.
    ASSERT_NE(agent_.Client(), nullptr);
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancel_ = cancel;
    conn_ = agent::NewAgentConn(agent_.Client());
    // The connection is bound to a context detached from ctx's cancel function. The bound context
    // becomes cleanupCtx, while ordinary commands get ctx itself.
    auto [cctx, release] = conn_->BindContext(Context::WithoutCancel(ctx));
    release_ = release;
    AgentEngineOptions o;
    o.client = agent_.Client();
    o.notifier = std::make_shared<testing::RecordingNotifier>();
    o.execCtx = ctx;
    o.cleanupCtx = cctx;
    o.targetPlatform = {"x86_64", "Linux"};
    o.privilegeSession = std::make_shared<privilege::PrivilegeSessionImpl>(agent_.Client(), "Linux");
    engine_ = std::make_shared<AgentEngine>(std::move(o));
    ctx_ = ctx;
  }
  // The order matters: the script stops first, then the engine cleans up while its contexts and
  // connection are still live, and only then are ctx cancelled and the connection released. The
  // guards cover a SetUp or Run that ended early.
  void TearDown() override {
    if (stop_) stop_();
    instance_.reset();
    if (engine_) engine_->Cleanup();
    if (cancel_) cancel_();
    if (release_) release_(nullptr);
  }

  // Runs the run stage and gives what it returned as JSON.
  std::string Run(const std::string& run_fn, const std::map<std::string, std::string>& globals = {}) {
    // run_fn is pasted in as a property value, so it must be a function expression, plain or
    // async.
    std::string source =
        "var tool = { name: 'agentfixture', version: '1', description: { short: 's', long: 'l' }, "
        "probe: function () {}, validate: function () {}, run: " +
        run_fn + ", reformat: function () {}, onStop: function () {}, onCancel: function () {} };\n";
    auto src = LoadFromSource(source, "/fixtures/agentfixture.js");
    // Each early return names its stage in a prefix, so a failed comparison shows how far the
    // script got.
    if (!src.ok()) return "load: " + Text(src.error());
    IntegrationContext ic;
    ic.Ctx = ctx_;
    ic.OutputEntityDir = OutputEntityDir("agentfixture", 0);
    ic.DefaultEngineLocality.Name = kTargetLocality;
    ic.DefaultEngineLocality.Engine = engine_;
    auto inst = (*src)->NewIntegration(ic);
    if (!inst.ok()) return "create: " + Text(inst.error());
    instance_ = std::dynamic_pointer_cast<ScriptToolInstance>(*inst);
    auto s = instance_->StartRuntime();
    if (!s.ok()) return "start: " + Text(s.error());
    // Stored before the stage is called, so TearDown also stops the runtime of a script whose run
    // stage fails.
    stop_ = *s;
    // Globals are set on the script's loop before the run stage. As values rather than source
    // text, paths need no JS quoting.
    instance_->Runtime()->RunOnLoopBlock([&](scriptutils::Interpreter& vm) -> Error {
      for (const auto& [k, v] : globals) vm.SetGlobal(k, vm.NewString(v));
      return nullptr;
    });
    auto r = instance_->callStage(instance_->Binding().Run, "Run");
    if (!r.ok()) return "error: " + Text(r.error());
    std::string out;
    instance_->Runtime()->RunOnLoopBlock([&](scriptutils::Interpreter& vm) -> Error {
      // JavaScriptCore returns null for a value without a JSON form, such as undefined. A non-null
      // string belongs to the caller and must be released.
      JSStringRef js = JSValueCreateJSONString(vm.Context(), r->Get(), 0, nullptr);
      out = js ? scriptutils::StringText(js) : "undefined";
      if (js) JSStringRelease(js);
      return nullptr;
    });
    return out;
  }

  // Declared first and so destroyed last, which keeps the agent alive while the engine and
  // instance are destroyed.
  testing::RealAgent agent_;
  std::shared_ptr<agent::AgentConn> conn_;
  Context ctx_ = Context::Background();
  Context::CancelFunc cancel_;
  agent::CancelCauseFunc release_;
  std::shared_ptr<AgentEngine> engine_;
  std::shared_ptr<ScriptToolInstance> instance_;
  std::function<void()> stop_;
};

// The echo is gathered in a loop because one chunk need not hold the full text, and cat is killed
// because its stdin stays open. Both handlers on the pending wait return 'settled', so the test
// requires that kill ends the wait but not with which outcome.
TEST_F(ScriptOnRealAgent, CommandsAndProcesses) {
  std::string out = Run(R"JS(async function (engine) {
    async function err(p) { try { await p; return 'resolved'; } catch (e) { return e.message; } }
    var exec = await engine.execCommand(['sh', '-c', 'echo out; exit 3'], {});
    var empty = await err(engine.execCommand([], {}));
    var streamed = await engine.startProcess(['sh', '-c', 'printf "line one\nline two\n"'], { stdout: { redirect: 'STREAM' } });
    var text = '';
    for await (const chunk of streamed.stdout) text += chunk;
    var done = await streamed.wait();
    var cat = await engine.startProcess(['cat'], { stdinOpen: true, stdout: { redirect: 'stream' } });
    var it = cat.stdout[Symbol.asyncIterator]();
    var fed = await cat.writeStdin('echo me\n');
    var echoed = '';
    while (echoed.indexOf('echo me') < 0) { var n = await it.next(); if (n.done) break; echoed += n.value; }
    var sleeper = await engine.startProcess(['sleep', '600'], {});
    var pending = sleeper.wait();
    var killed = await sleeper.kill();
    var afterKill = await pending.then(function (r) { return 'settled'; }, function (e) { return 'settled'; });
    await cat.kill();
    return { rc: exec.rc, stdout: exec.stdout, empty: empty, text: text, done: done, pid: typeof streamed.pid(),
             fed: fed, echoed: echoed, killed: killed, afterKill: afterKill, plain: [sleeper.stdout, sleeper.stderr] };
  })JS");
  // A command that exits with 3 still resolves, with rc 3, whereas an empty command rejects with
  // the agent's own message key.
  EXPECT_EQ(out, "{\"rc\":3,\"stdout\":\"out\\n\",\"empty\":\"agent.api.MISSING_COMMAND\",\"text\":\"line one\\nline "
                 "two\\n\",\"done\":{\"exitCode\":0},\"pid\":\"number\",\"fed\":true,\"echoed\":\"echo me\\n\","
                 "\"killed\":true,\"afterKill\":\"settled\",\"plain\":[null,null]}");
}

// With redirect 'both' the same text must reach the stream and the file. The script drains the
// stream and waits for the process before it reads the file back.
TEST_F(ScriptOnRealAgent, StderrToFileAndStreamAndHostFiles) {
  agenttest::TempDir dir;
  std::string errFile = dir.path + "/stderr.txt";
  std::string out = Run(R"JS(async function (engine) {
    var p = await engine.startProcess(['sh', '-c', 'echo to-err 1>&2'], { stderr: { redirect: 'both', path: ERR_FILE } });
    var text = '';
    for await (const c of p.stderr) text += c;
    var done = await p.wait();
    var missing;
    try { await engine.readHostFile(ERR_FILE + '.missing'); } catch (e) { missing = { m: e.message, u: e.value.unavailable }; }
    var dir;
    try { await engine.readHostFile(DIR); } catch (e) { dir = { u: e.value.unavailable === undefined }; }
    return { text: text, done: done, stdout: p.stdout, missing: missing, dir: dir,
             written: await engine.readHostFile(ERR_FILE) };
  })JS", {{"ERR_FILE", errFile}, {"DIR", dir.path}});
  // For the directory, u is true when the error has no unavailable property; for the missing file,
  // u is that property's value.
  EXPECT_EQ(out, "{\"text\":\"to-err\\n\",\"done\":{\"exitCode\":0},\"stdout\":null,\"missing\":{\"m\":\"open " +
                     errFile + ".missing: No such file or directory\",\"u\":true},\"dir\":{\"u\":true},"
                     "\"written\":\"to-err\\n\"}");
}

}  // namespace
}  // namespace lumetra::tool::scripted
