// A tool script reading a process's standard output through the engine
// object against a raw StreamStdout client, on the same local quvex-agent.
//   bench_engineobject_stream [MiB]
// Both read `head -c <MiB>M /dev/zero` (default 500) streamed by the agent:
// the script with `for await` over `startProcess(...).stdout`, the raw client
// with StartProcess and StreamStdout on the agent connection. Prints MB/s of
// each and the ratio, then the resident memory one idle tool instance adds.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "api/rpc/rpc.h"
#include "api/targetagentproto/targetagent_service.h"
#include "quarv-engine/agent/agentconn.h"
#include "quarv-engine/grpcconnection/grpcconnection.h"
#include "quarv-engine/tool/agentengine.h"
#include "quarv-engine/tool/privilege/privilege.h"
#include "quarv-engine/tool/scripted/engineobject.h"
#include "tessan-agent/cmd/agent_test_util.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace lumetra;

// Starts a local agent, streams the same command's output first through the bare client and then
// through a tool script, and compares the byte rates. Both paths share one agent connection and
// run one after the other, so they do not compete. The script's engine is torn down before idle
// instances are created to measure their memory. Both byte counts are checked against the
// requested size before any figure is printed, and a failed step ends the program through Die.
double MBps(size_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}

// The second field of statm is the resident size in pages, hence the multiplication: 25600 pages
// of 4096 bytes are 100 MiB. If the file cannot be read, the result is 0.
size_t ResidentBytes() {
  std::ifstream in("/proc/self/statm");
  size_t size = 0, resident = 0;
  in >> size >> resident;
  return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// Wraps run, which must be the source text of a JavaScript function expression, in a complete tool
// definition whose other stages do nothing. The text is pasted in unescaped.
std::string Tool(const std::string& run) {
  return "var tool = { name: 'bench', version: '1', description: { short: 's', long: 'l' }, probe: function () {}, "
         "validate: function () {}, run: " +
         run + ", reformat: function () {}, onStop: function () {}, onCancel: function () {} };\n";
}

}  // namespace

int main(int argc, char** argv) {
  const long mib = argc > 1 ? std::atol(argv[1]) : 500;
  const size_t total = static_cast<size_t>(mib) << 20;
  // head reads the M suffix as 1048576 bytes, which matches the shift above: 500 gives 524288000
  // bytes on both sides.
  const std::vector<std::string> command = {"head", "-c", std::to_string(mib) + "M", "/dev/zero"};

  // Declared before the agent process and so destroyed after it, which keeps the directories in
  // place while the agent object exists.
  agenttest::TempDir work, ports, locks;
  auto agentProcess = agenttest::AgentProcess::Start(
      QUVEX_AGENT_BINARY, {{"start", "--port-file-dir", ports.path, "--lock-root", locks.path + "/lock",
                            "--first-tether-deadline-ms", "3600000", "--tether-deadline-ms", "3600000"},
                           work.path});
  // The announcement is read before Token() and Port() are used to connect.
  if (!agentProcess || !agentProcess->ReadAnnouncement()) Die("the agent did not announce itself");
  auto connector = grpcconnection::NewLocalConnector(agent::AgentDialOptions(agentProcess->Token()));
  auto connected = agent::NewAgentConnection(*connector, agentProcess->Port(), "target");
  if (!connected.ok()) Die("connect: " + errors::TextOf(connected.error()));
  auto clientOwner = connected->first;
  // The empty deleter makes this a non-owning handle: clientOwner keeps ownership and must outlive
  // every holder of client, including the connection and the engine below.
  std::shared_ptr<const targetagentproto::TargetAgentClient> client(clientOwner.get(), [](auto*) {});
  Context ctx = Context::Background();

  // The raw client.
  size_t rawBytes = 0;
  auto rawStart = Clock::now();
  {
    ::StartProcessRequest req;
    for (const auto& a : command) req.add_command(a);
    // The cast carries the number over from one enum to the other, so STREAM must have the same
    // value in both.
    req.mutable_stdout()->set_redirect(static_cast<::StreamRedirect_Mode>(process::RedirectMode::STREAM));
    auto started = client->StartProcess(ctx, req);
    if (!started.ok()) Die("StartProcess: " + errors::TextOf(started.error()));
    ::ProcessStreamRequest sreq;
    sreq.set_pid(started->pid());
    auto stream = client->StreamStdout(ctx, sreq);
    if (!stream.ok()) Die("StreamStdout: " + errors::TextOf(stream.error()));
    for (;;) {
      auto chunk = (*stream)->Recv();
      if (!chunk.ok()) {
        // The end of the stream arrives as an error from Recv and is the one normal way out of
        // this loop.
        if (rpc::IsEndOfStream(chunk.error())) break;
        Die("Recv: " + errors::TextOf(chunk.error()));
      }
      rawBytes += chunk->data().size();
    }
  }
  // Covers starting the process as well as draining its output. The script's time likewise
  // includes startProcess, and also p.wait().
  auto rawTime = Clock::now() - rawStart;

  // The tool script through the agent engine.
  auto conn = agent::NewAgentConn(client);
  // Bound to a context detached from ctx's cancellation and given to the engine for cleanup, so
  // release may be called only after engine->Cleanup().
  auto [cctx, release] = conn->BindContext(Context::WithoutCancel(ctx));
  tool::AgentEngineOptions o;
  o.client = client;
  o.execCtx = ctx;
  o.cleanupCtx = cctx;
  o.targetPlatform = {"x86_64", "Linux"};
  o.privilegeSession = std::make_shared<tool::privilege::PrivilegeSessionImpl>(client, "Linux");
  auto engine = std::make_shared<tool::AgentEngine>(std::move(o));
  // Used for the timed script and for the idle instances, so both are built the same way on the
  // same engine.
  auto newInstance = [&](const std::string& source) {
    auto src = tool::scripted::LoadFromSource(source, "/bench/bench.js");
    if (!src.ok()) Die("load: " + errors::TextOf(src.error()));
    tool::IntegrationContext ic;
    ic.Ctx = ctx;
    ic.OutputEntityDir = tool::OutputEntityDir("bench", 0);
    ic.DefaultEngineLocality.Name = tool::kTargetLocality;
    ic.DefaultEngineLocality.Engine = engine;
    auto inst = (*src)->NewIntegration(ic);
    if (!inst.ok()) Die("instance: " + errors::TextOf(inst.error()));
    return std::dynamic_pointer_cast<tool::scripted::ScriptToolInstance>(*inst);
  };
  std::string args = "['head', '-c', '" + std::to_string(mib) + "M', '/dev/zero']";
  // The script adds up chunk lengths and returns the sum, which lets the byte count be checked
  // below.
  auto inst = newInstance(Tool("async function (engine) { var p = await engine.startProcess(" + args +
                               ", { stdout: { redirect: 'stream' } }); var n = 0; "
                               "for await (const c of p.stdout) n += c.length; await p.wait(); return n; }"));
  // The runtime is started before the clock, so its start-up cost is not part of the script's
  // time.
  auto stop = inst->StartRuntime();
  if (!stop.ok()) Die("runtime: " + errors::TextOf(stop.error()));
  auto scriptStart = Clock::now();
  auto r = inst->callStage(inst->Binding().Run, "Run");
  auto scriptTime = Clock::now() - scriptStart;
  if (!r.ok()) Die("run: " + errors::TextOf(r.error()));
  double counted = 0;
  // The result is an interpreter value, so it is converted on the interpreter's loop. The lambda
  // writes to a local by reference and therefore relies on the call blocking until it has run. A
  // double holds integers exactly up to 2^53, far above the default 524288000.
  inst->Runtime()->RunOnLoopBlock([&](scriptutils::Interpreter& vm) -> Error {
    counted = JSValueToNumber(vm.Context(), r->Get(), nullptr);
    return nullptr;
  });
  (*stop)();
  inst.reset();
  engine->Cleanup();
  release(nullptr);

  // Resident memory of idle instances.
  const int kInstances = 20;
  std::vector<std::shared_ptr<tool::scripted::ScriptToolInstance>> idle;
  size_t before = ResidentBytes();
  // Only created, never started: no StartRuntime is called on these, so the figure is the cost of
  // an instance before its runtime is started.
  for (int i = 0; i < kInstances; ++i) idle.push_back(newInstance(Tool("function () {}")));
  // Must be read before idle.clear(), while all the instances are still held.
  size_t after = ResidentBytes();
  idle.clear();

  if (rawBytes != total || static_cast<size_t>(counted) != total) {
    Die("short read: raw " + std::to_string(rawBytes) + ", script " + std::to_string(static_cast<size_t>(counted)) +
        " of " + std::to_string(total));
  }
  // The script's rate can use total because the check above has shown its count to be equal.
  double raw = MBps(rawBytes, rawTime), script = MBps(total, scriptTime);
  std::printf("raw StreamStdout client: %.1f MB/s\n", raw);
  std::printf("tool script for await:   %.1f MB/s\n", script);
  // Below 1 means the script was slower: 1500 against 2000 MB/s prints 0.75.
  std::printf("ratio script/raw:        %.2f\n", script / raw);
  // The growth is shared out over the instances: 40 MiB more for 20 of them prints 2.0.
  std::printf("idle tool instance:      %.1f MiB resident (mean of %d)\n",
              static_cast<double>(after - before) / kInstances / (1 << 20), kInstances);
  return 0;
}
