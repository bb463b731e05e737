#include "quarv-engine/tool/process.h"

#include <dirent.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include <google/rpc/error_details.pb.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "quarv-engine/agent/causecontext.h"
#include "quarv-engine/conductor/execution.h"
#include "quarv-engine/tool/agentengine.h"
#include "quarv-engine/tool/agentengine_testsupport.h"
#include "quarv-engine/tool/privilege/privilege.h"
#include "quarv-engine/util/fileutil.h"
#include "quarv-engine/util/procstat/procstat.h"

namespace lumetra::tool {
namespace {

using namespace testing;
using conductor::ExecutionError;
using conductor::ExecutionErrorKind;

std::shared_ptr<AgentEngine> NewEngine(std::shared_ptr<const targetagentproto::TargetAgentClient> client,
                                       Context execCtx = Context::Background(), std::string os = "Linux") {
  AgentEngineOptions o;
  o.client = client;
  o.notifier = std::make_shared<RecordingNotifier>();
  o.execCtx = execCtx;
  o.cleanupCtx = Context::WithoutCancel(execCtx);
  o.targetPlatform = {"x86_64", os};
  o.privilegeSession = std::make_shared<privilege::PrivilegeSessionImpl>(client, os);
  return std::make_shared<AgentEngine>(std::move(o));
}

process::LaunchCommand Cmd(std::vector<std::string> argv) {
  process::LaunchCommand lc;
  lc.Command = std::move(argv);
  return lc;
}

std::shared_ptr<const ExecutionError> ExecErr(const Error& err) { return errors::As<ExecutionError>(err); }

std::string Key(const Error& err) {
  auto m = message::IsMessage(err);
  return m ? m->Code() : "";
}

// Processes whose command line holds `marker`.
std::vector<int> PidsWith(const std::string& marker) {
  std::vector<int> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ends meanwhile fails these reads.
    auto cmdline = util::ReadSmallFile((e.path() / "cmdline").string());
    if (cmdline.ok() && cmdline->find(marker) != std::string::npos) {
      // A zombie has been reaped by nobody yet but runs no more.
      const pid_t pid = std::stoi(name);
      if (util::ProcessRuns(pid)) out.push_back(pid);
    }
  }
  return out;
}

template <typename Pred>
bool Eventually(Pred pred, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// ---------------------------------------------------------------- helpers without a peer

TEST(Pipe, EachWriteWaitsForTheReader) {
  auto [r, w] = NewPipe();
  std::atomic<bool> written{false};
  std::thread writer([&, w = w] {
    EXPECT_EQ(w->Write("hello"), nullptr);
    written = true;
    w->Close();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(written.load());
  char buf[3];
  auto n = r->Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "hel");
  auto rest = ReadAll(*r);
  EXPECT_EQ(rest.first, "lo");
  EXPECT_EQ(rest.second, nullptr);
  writer.join();
  EXPECT_TRUE(written.load());
}

TEST(Pipe, ClosingEitherEnd) {
  {
    auto [r, w] = NewPipe();
    const Error boom = errors::New("boom");
    std::thread writer([&, w = w] {
      w->Write("ab");
      w->CloseWithError(boom);
    });
    auto [text, err] = ReadAll(*r);
    writer.join();
    EXPECT_EQ(text, "ab");
    EXPECT_EQ(err, boom);
  }
  {
    auto [r, w] = NewPipe();
    const Error gone = errors::New("gone");
    std::thread writer([&, w = w] { EXPECT_EQ(w->Write("never read"), gone); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    r->CloseWithError(gone);
    writer.join();
    EXPECT_EQ(w->Write("later"), gone);
    char c;
    EXPECT_EQ(r->Read(&c, 1).error(), ErrClosedPipe());
  }
  {
    // A pending read ends when the read end is closed.
    auto [r, w] = NewPipe();
    std::thread reader([r = r] {
      char c;
      EXPECT_FALSE(r->Read(&c, 1).ok());
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    r->CloseWithError(errors::New("kill failed"));
    reader.join();
  }
}

TEST(ProcessHelpers, LaunchValidation) {
  EXPECT_EQ(Key(validateLaunchCommand(nullptr)), "agent.api.MISSING_LAUNCH_REQUEST");
  auto empty = Cmd({});
  EXPECT_EQ(Key(validateLaunchCommand(&empty)), "agent.api.MISSING_COMMAND");
  auto emptyExe = Cmd({"", "x"});
  EXPECT_EQ(Key(validateLaunchCommand(&emptyExe)), "agent.api.MISSING_COMMAND");
  auto nul = Cmd({"true", std::string("a\0b", 3)});
  Error err = validateLaunchCommand(&nul);
  EXPECT_EQ(Key(err), "agent.api.INVALID_LAUNCH_REQUEST");
  EXPECT_NE(errors::As<process::launchCommandValidationError>(err), nullptr);
  auto ok = Cmd({"true"});
  EXPECT_EQ(validateLaunchCommand(&ok), nullptr);
}

TEST(ProcessHelpers, EncodingValidation) {
  const std::string bad = "\xff\xfe";
  std::vector<std::pair<const char*, process::LaunchCommand>> cases;
  cases.push_back({"argument", Cmd({"echo", bad})});
  auto wd = Cmd({"true"});
  wd.WorkingDirectory = bad;
  cases.push_back({"working directory", wd});
  auto aff = Cmd({"true"});
  aff.Affinity = {bad};
  cases.push_back({"affinity", aff});
  auto envName = Cmd({"true"});
  envName.Environment[bad] = "v";
  cases.push_back({"environment name", envName});
  auto envValue = Cmd({"true"});
  envValue.Environment["N"] = bad;
  cases.push_back({"environment value", envValue});
  auto tmpVar = Cmd({"true"});
  tmpVar.TemporaryDirectory = process::TemporaryDirectory{bad, ""};
  cases.push_back({"temporary directory variable", tmpVar});
  auto tmpParent = Cmd({"true"});
  tmpParent.TemporaryDirectory = process::TemporaryDirectory{"T", bad};
  cases.push_back({"temporary directory parent", tmpParent});
  for (const auto& [name, lc] : cases) {
    SCOPED_TRACE(name);
    auto ee = ExecErr(validateAgentExecutionEncoding(&lc));
    ASSERT_NE(ee, nullptr);
    EXPECT_EQ(ee->Kind, ExecutionErrorKind::INVALID_REQUEST);
    EXPECT_EQ(ee->FailureReason, "unknown");
  }
  auto ok = Cmd({"echo", "h\xc3\xa9"});
  EXPECT_EQ(validateAgentExecutionEncoding(&ok), nullptr);
  EXPECT_NE(validateAgentExecutionEncoding(nullptr), nullptr);
}

TEST(ProcessHelpers, CleanupFailureReasons) {
  EXPECT_EQ(cleanupFailureFromProto(""), nullptr);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"timeout", "timeout"},
      {"permission_denied", "permission_denied"},
      {"working_directory_permission_denied", "working_directory_permission_denied"},
      {"invalid_executable_format", "invalid_executable_format"},
      {"helper_exit_failure", "helper_exit_failure"},
      {"PERMISSION_DENIED", "unknown"},
      {"disk_full", "unknown"},
  };
  for (const auto& [reported, kept] : cases) {
    SCOPED_TRACE(reported);
    Error err = cleanupFailureFromProto(reported);
    ASSERT_NE(errors::As<CleanupError>(err), nullptr);
    auto ee = ExecErr(err);
    ASSERT_NE(ee, nullptr);
    EXPECT_EQ(ee->Kind, ExecutionErrorKind::TRANSPORT_FAILED);
    EXPECT_EQ(ee->FailureReason, kept);
    EXPECT_TRUE(errors::Is(err, message::New("engine.conductor.execution.TRANSPORT_FAILED")));
  }
}

TEST(ProcessHelpers, StreamFailureClassification) {
  auto [live, cancelLive] = Context::WithCancel(Context::Background());
  auto [cancelled, cancelPlain] = agent::WithCancelCause(Context::Background());
  cancelPlain(nullptr);
  auto [lost, cancelLost] = agent::WithCancelCause(Context::Background());
  cancelLost(agent::ErrAgentConnectionLost());
  auto [child, cancelChild] = Context::WithCancel(lost);

  const Error unavailable = rpc::NewStatus(grpc::StatusCode::UNAVAILABLE, "socket closed");
  const Error internal = rpc::NewStatus(grpc::StatusCode::INTERNAL, "bad frame");
  const Error catalogue = message::ToGRPCStatus(message::New("agent.process.PROCESS_NOT_FOUND"));
  struct Case {
    const char* name;
    Context ctx;
    Error err;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"plain cancellation", cancelled, internal, "engine.common.USER_CANCELED"},
      {"catalogue message", live, catalogue, "agent.process.PROCESS_NOT_FOUND"},
      {"connection lost", lost, internal, "engine.agent.connection.TRANSPORT_ERROR"},
      {"connection lost, seen from a child", child, internal, "engine.agent.connection.TRANSPORT_ERROR"},
      {"unavailable", live, unavailable, "engine.agent.connection.TRANSPORT_ERROR"},
      {"anything else", live, internal, "engine.agent.process_stream.RECEIVE_FAILED"},
      {"not a status", live, errors::New("odd"), "engine.agent.process_stream.RECEIVE_FAILED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error got = classifyStreamReceiveError(c.ctx, c.err);
    EXPECT_EQ(Key(got), c.want);
  }
  cancelLive();
  cancelChild();
}

// ---------------------------------------------------------------- the real agent

class RealAgentProcess : public ::testing::Test {
 protected:
  RealAgent agent_;

  std::vector<std::string> Methods() { return agent_.Recorder().Methods(); }
};

TEST_F(RealAgentProcess, RunProcessCallOrder) {
  auto engine = NewEngine(agent_.Client());
  auto [result, err] = engine->RunProcess(Context::Background(), &(const process::LaunchCommand&)Cmd({"true"}));
  ASSERT_EQ(err, nullptr) << errors::TextOf(err);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->Rc, 0);
  const std::vector<std::string> want = {"StartProcess", "StreamStdout", "StreamStderr", "WaitProcess",
                                         "ReleaseProcessHandles"};
  EXPECT_EQ(Methods(), want);
  // The agent saw the same calls; the two streams and the wait are open at
  // the same time, so they may reach its log in any order.
  std::vector<std::string> logged;
  ASSERT_TRUE(Eventually([&] {
    logged = LoggedMethods(agent_.Log());
    return std::count(logged.begin(), logged.end(), "ReleaseProcessHandles") == 1;
  })) << agent_.Log();
  ASSERT_EQ(logged.size(), 5u);
  EXPECT_EQ(logged[0], "StartProcess");
  std::vector<std::string> middle(logged.begin() + 1, logged.begin() + 4);
  std::sort(middle.begin(), middle.end());
  EXPECT_EQ(middle, (std::vector<std::string>{"StreamStderr", "StreamStdout", "WaitProcess"}));
  EXPECT_EQ(logged[4], "ReleaseProcessHandles");
}

TEST_F(RealAgentProcess, RunProcessCollectsOutputAndExitCode) {
  auto engine = NewEngine(agent_.Client());
  auto lc = Cmd({"sh", "-c", "echo out; echo err >&2; exit 3"});
  lc.TemporaryDirectory = process::TemporaryDirectory{"MY_TMP", ""};
  auto [result, err] = engine->RunProcess(Context::Background(), &lc);
  ASSERT_EQ(err, nullptr) << errors::TextOf(err);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->Rc, 3);
  EXPECT_EQ(result->Stdout, "out\n");
  EXPECT_EQ(result->Stderr, "err\n");
  EXPECT_EQ(agent_.Recorder().Count("WaitProcess"), 1);
  EXPECT_EQ(agent_.Recorder().Count("KillProcess"), 0);
}

TEST_F(RealAgentProcess, RunProcessCancelledKillsWaitsAndReleases) {
  auto engine = NewEngine(agent_.Client());
  const std::string marker = "100.4242" + std::to_string(::getpid());
  auto lc = Cmd({"sleep", marker});
  lc.TemporaryDirectory = process::TemporaryDirectory{"MY_TMP", ""};
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([&] {
    EXPECT_TRUE(Eventually([&] { return agent_.Recorder().Count("WaitProcess") == 1 && !PidsWith(marker).empty(); }));
    cancel();
  });
  auto [result, err] = engine->RunProcess(ctx, &lc);
  canceller.join();
  EXPECT_EQ(err, errors::Canceled()) << errors::TextOf(err);
  // The output read before the cancellation comes with it.
  ASSERT_TRUE(result);
  EXPECT_EQ(result->Stdout, "");
  EXPECT_EQ(Methods(), (std::vector<std::string>{"StartProcess", "StreamStdout", "StreamStderr", "WaitProcess",
                                                 "KillProcess", "WaitProcess", "ReleaseProcessHandles"}));
  EXPECT_TRUE(Eventually([&] { return PidsWith(marker).empty(); }));
  // The clean-up calls reached the agent although the caller had cancelled.
  std::vector<std::string> logged;
  EXPECT_TRUE(Eventually([&] {
    logged = LoggedMethods(agent_.Log());
    return !logged.empty() && logged.back() == "ReleaseProcessHandles";
  })) << agent_.Log();
  EXPECT_EQ(std::count(logged.begin(), logged.end(), "KillProcess"), 1);
  EXPECT_EQ(std::count(logged.begin(), logged.end(), "WaitProcess"), 2);
}

TEST_F(RealAgentProcess, RunProcessFailures) {
  auto engine = NewEngine(agent_.Client());
  {
    auto [result, err] = engine->RunProcess(Context::Background(),
                                            &(const process::LaunchCommand&)Cmd({"/no/such/program-xyz"}));
    auto ee = ExecErr(err);
    ASSERT_NE(ee, nullptr) << errors::TextOf(err);
    EXPECT_EQ(ee->Kind, ExecutionErrorKind::LAUNCH_FAILED);
    EXPECT_EQ(ee->FailureReason, "not_found");
    EXPECT_EQ(Key(err), "engine.conductor.execution.LAUNCH_FAILED");
    EXPECT_FALSE(result);
  }
  agent_.Recorder().Clear();
  {
    auto [result, err] =
        engine->RunProcess(Context::Background(), &(const process::LaunchCommand&)Cmd({"echo", "\xff"}));
    auto ee = ExecErr(err);
    ASSERT_NE(ee, nullptr);
    EXPECT_EQ(ee->Kind, ExecutionErrorKind::INVALID_REQUEST);
    EXPECT_EQ(ee->FailureReason, "unknown");
    EXPECT_TRUE(Methods().empty());
  }
  {
    // An engine whose execution context has ended runs nothing.
    auto [exec, cancelExec] = Context::WithCancel(Context::Background());
    auto ended = NewEngine(agent_.Client(), exec);
    cancelExec();
    auto [result, err] = ended->RunProcess(Context::Background(), &(const process::LaunchCommand&)Cmd({"true"}));
    EXPECT_EQ(err, errors::Canceled());
    EXPECT_TRUE(Methods().empty());
  }
}

TEST_F(RealAgentProcess, StartProcessOfAMissingProgramIsALaunchFailure) {
  auto engine = NewEngine(agent_.Client());
  process::StartProcess sp;
  sp.LaunchCommand = Cmd({"/no/such/program-xyz"});
  sp.Stdout.Mode = process::RedirectMode::STREAM;
  sp.Stderr.Mode = process::RedirectMode::STREAM;
  auto h = engine->StartProcess(sp);
  ASSERT_FALSE(h.ok());
  auto ee = ExecErr(h.error());
  ASSERT_NE(ee, nullptr) << errors::TextOf(h.error());
  EXPECT_EQ(ee->Kind, ExecutionErrorKind::LAUNCH_FAILED);
  EXPECT_EQ(ee->FailureReason, "not_found");
  EXPECT_EQ(Key(h.error()), "engine.conductor.execution.LAUNCH_FAILED");
  auto [entry, lerr] = message::LookupMessage(h.error());
  EXPECT_EQ(lerr, nullptr) << errors::TextOf(lerr);
  EXPECT_EQ(entry.Message, "The program could not start.");
  EXPECT_NE(entry.Explanation.find("`not_found`"), std::string::npos) << entry.Explanation;
  EXPECT_TRUE(engine->ProcsToRelease().empty());
  EXPECT_EQ(Methods(), std::vector<std::string>{"StartProcess"});
}

TEST_F(RealAgentProcess, RunProcessKeepsAtMostTheOutputLimit) {
  auto engine = NewEngine(agent_.Client());
  auto [result, err] =
      engine->RunProcess(Context::Background(), &(const process::LaunchCommand&)Cmd({"head", "-c", "20M", "/dev/zero"}));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->Rc, 0);
  EXPECT_EQ(result->Stdout.size(), process::kMaxCommandOutputBytes);
  ASSERT_NE(err, nullptr);
  EXPECT_NE(err->Text().find("stdout exceeded the 16777216 byte limit"), std::string::npos) << err->Text();
  EXPECT_EQ(agent_.Recorder().Count("KillProcess"), 0);
}

TEST_F(RealAgentProcess, RunScriptThroughTheShell) {
  auto engine = NewEngine(agent_.Client());
  conductor::ScriptRequest req;
  req.Shell = "sh";
  req.Source = "echo \"$0 $1\"";
  req.Arguments = {"x"};
  auto [result, err] = engine->RunScript(Context::Background(), &req);
  ASSERT_EQ(err, nullptr) << errors::TextOf(err);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->Stdout, "quvex-script x\n");
}

TEST_F(RealAgentProcess, ExecCommand) {
  auto engine = NewEngine(agent_.Client());
  auto [result, err] = engine->ExecCommand(Cmd({"sh", "-c", "echo hi; exit 4"}));
  ASSERT_EQ(err, nullptr) << errors::TextOf(err);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->Rc, 4);
  EXPECT_EQ(result->Stdout, "hi\n");
  EXPECT_EQ(Methods(), std::vector<std::string>{"ExecCommand"});
  auto [none, verr] = engine->ExecCommand(Cmd({}));
  EXPECT_EQ(Key(verr), "agent.api.MISSING_COMMAND");
  EXPECT_FALSE(none);
}

TEST_F(RealAgentProcess, AgentRunningAsRootElevatesWithoutAWorker) {
  // An agent that already runs as root hands out a privilege token at once;
  // the privileged command then runs with it.
  if (::geteuid() != 0) GTEST_SKIP() << "needs an agent running as root";
  auto engine = NewEngine(agent_.Client());
  auto lc = Cmd({"id", "-u"});
  lc.AsPrivileged = true;
  auto [result, err] = engine->ExecCommand(lc);
  ASSERT_EQ(err, nullptr) << errors::TextOf(err);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->Rc, 0);
  EXPECT_EQ(result->Stdout, "0\n");
  EXPECT_EQ(Methods(), (std::vector<std::string>{"ElevatePrivileges", "ExecCommand"}));
}

TEST_F(RealAgentProcess, HandleOpensOnlyTheStreamedOutputs) {
  auto engine = NewEngine(agent_.Client());
  process::StartProcess sp;
  sp.LaunchCommand = Cmd({"sh", "-c", "echo out; echo err >&2"});
  sp.Stdout.Mode = process::RedirectMode::NONE;
  sp.Stderr.Mode = process::RedirectMode::STREAM;
  auto h = engine->StartProcess(sp);
  ASSERT_TRUE(h.ok()) << errors::TextOf(h.error());
  EXPECT_EQ((*h)->Stdout(), nullptr);
  ASSERT_NE((*h)->Stderr(), nullptr);
  auto [text, rerr] = ReadAll(*(*h)->Stderr());
  EXPECT_EQ(text, "err\n");
  EXPECT_EQ(rerr, nullptr);
  auto [rc, werr] = (*h)->Wait();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(werr, nullptr);
  EXPECT_EQ(Methods(), (std::vector<std::string>{"StartProcess", "StreamStderr", "WaitProcess"}));
  EXPECT_EQ(engine->ProcsToRelease(), std::vector<int32_t>{(*h)->PID()});
}

TEST_F(RealAgentProcess, StdinReachesTheProcess) {
  auto engine = NewEngine(agent_.Client());
  process::StartProcess sp;
  sp.LaunchCommand = Cmd({"head", "-c", "3"});
  sp.Stdout.Mode = process::RedirectMode::STREAM;
  sp.Stdin = static_cast<int>(process::StdinMode::BUFFER);
  auto h = engine->StartProcess(sp);
  ASSERT_TRUE(h.ok()) << errors::TextOf(h.error());
  ASSERT_EQ((*h)->WriteStdin("abc"), nullptr);
  auto [text, rerr] = ReadAll(*(*h)->Stdout());
  EXPECT_EQ(text, "abc");
  EXPECT_EQ((*h)->Wait().first, 0);
  ::StartProcessRequest sent;
  auto calls = agent_.Recorder().Calls();
  ASSERT_FALSE(calls.empty());
  ASSERT_TRUE(sent.ParseFromString(calls[0].request));
  EXPECT_EQ(sent.stdin(), ::StdinMode::BUFFER);
}

TEST_F(RealAgentProcess, LostAgentReachesTheReaderAsTransportError) {
  auto engine = NewEngine(agent_.Client());
  process::StartProcess sp;
  sp.LaunchCommand = Cmd({"sleep", "100"});
  sp.Stdout.Mode = process::RedirectMode::STREAM;
  auto h = engine->StartProcess(sp);
  ASSERT_TRUE(h.ok()) << errors::TextOf(h.error());
  agent_.Kill9();
  auto [text, err] = ReadAll(*(*h)->Stdout());
  EXPECT_EQ(Key(err), "engine.agent.connection.TRANSPORT_ERROR") << errors::TextOf(err);
}

TEST_F(RealAgentProcess, CancelledHandleContextReachesTheReaderAsUserCanceled) {
  auto engine = NewEngine(agent_.Client());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  process::StartProcess sp;
  sp.LaunchCommand = Cmd({"sleep", "100"});
  sp.Stdout.Mode = process::RedirectMode::STREAM;
  sp.Ctx = ctx;
  auto h = engine->StartProcess(sp);
  ASSERT_TRUE(h.ok()) << errors::TextOf(h.error());
  cancel();
  auto [text, err] = ReadAll(*(*h)->Stdout());
  EXPECT_EQ(Key(err), "engine.common.USER_CANCELED") << errors::TextOf(err);
  // The kill does not inherit the handle's cancellation.
  EXPECT_EQ((*h)->Kill(), nullptr);
}

// ---------------------------------------------------------------- the fake agent

// A launch failure in the agent's form.
Error LaunchFailure(const std::string& reason) {
  google::rpc::ErrorInfo info;
  info.set_domain("quarv.execution");
  info.set_reason("LAUNCH_FAILURE");
  (*info.mutable_metadata())["failureReason"] = reason;
  return rpc::NewStatusWithDetails(grpc::StatusCode::FAILED_PRECONDITION, "launch failed", {&info});
}

// Streams that end only when their call is cancelled; they count the
// cancellations they see.
struct BlockingStreams {
  std::atomic<int> cancelled{0};
  void Install(FakeAgent& fake) {
    auto block = [this](const ::ProcessStreamRequest&, rpc::ServerWriter<::StreamChunk>& s) -> Error {
      s.context().Wait();
      ++cancelled;
      return s.context().Err();
    };
    fake.SetStream("StreamStdout", block);
    fake.SetStream("StreamStderr", block);
  }
};

FakeAgent::Unary StartsPid(int pid) {
  return Handler<::StartProcessRequest, ::StartProcessResponse>([pid](auto&, auto&, auto* r) {
    r->set_pid(pid);
    return Error();
  });
}

TEST(FakeAgentProcess, UnsupportedLaunchReason) {
  FakeAgentServer server;
  server.Fake().Set("StartProcess", Handler<::StartProcessRequest, ::StartProcessResponse>(
                                        [](auto&, auto&, auto*) { return LaunchFailure("unsupported"); }));
  auto engine = NewEngine(server.Client());
  auto [result, err] = engine->RunProcess(Context::Background(), &(const process::LaunchCommand&)Cmd({"true"}));
  auto ee = ExecErr(err);
  ASSERT_NE(ee, nullptr) << errors::TextOf(err);
  EXPECT_EQ(ee->Kind, ExecutionErrorKind::UNSUPPORTED);
  EXPECT_EQ(ee->FailureReason, "unsupported");
  EXPECT_EQ(server.Fake().served.Methods(), std::vector<std::string>{"StartProcess"});
}

TEST(FakeAgentProcess, StartProcessConvertsOnlyLaunchFailures) {
  struct Case {
    const char* what;
    std::function<Error()> reply;
    std::optional<ExecutionErrorKind> kind;  // none: returned unchanged
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"not found", [] { return LaunchFailure("not_found"); }, ExecutionErrorKind::LAUNCH_FAILED, "not_found"},
      {"permission", [] { return LaunchFailure("permission_denied"); }, ExecutionErrorKind::LAUNCH_FAILED,
       "permission_denied"},
      {"unsupported", [] { return LaunchFailure("unsupported"); }, ExecutionErrorKind::UNSUPPORTED, "unsupported"},
      {"transport", [] { return rpc::NewStatus(grpc::StatusCode::UNAVAILABLE, "gone"); }, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeAgentServer server;
    server.Fake().Set("StartProcess", Handler<::StartProcessRequest, ::StartProcessResponse>(
                                          [&](auto&, auto&, auto*) { return c.reply(); }));
    auto engine = NewEngine(server.Client());
    process::StartProcess sp;
    sp.LaunchCommand = Cmd({"prog"});
    auto h = engine->StartProcess(sp);
    ASSERT_FALSE(h.ok());
    auto ee = ExecErr(h.error());
    if (!c.kind) {
      EXPECT_EQ(ee, nullptr) << errors::TextOf(h.error());
      auto st = rpc::StatusOf(h.error());
      ASSERT_TRUE(st) << errors::TextOf(h.error());
      EXPECT_EQ(st->CodeNumber(), static_cast<uint32_t>(grpc::StatusCode::UNAVAILABLE));
      continue;
    }
    ASSERT_NE(ee, nullptr) << errors::TextOf(h.error());
    EXPECT_EQ(ee->Kind, *c.kind);
    EXPECT_EQ(ee->FailureReason, c.reason);
    EXPECT_TRUE(engine->ProcsToRelease().empty());
  }
}

TEST(FakeAgentProcess, FailingKillIsJoinedAndNothingIsReleased) {
  FakeAgentServer server;
  auto& fake = server.Fake();
  BlockingStreams streams;
  streams.Install(fake);
  fake.Set("StartProcess", StartsPid(42));
  std::atomic<bool> waiting{false};
  fake.Set("WaitProcess", Handler<::WaitProcessRequest, ::WaitProcessResponse>([&](const Context& ctx, auto&, auto*) {
             waiting = true;
             ctx.Wait();
             return ctx.Err();
           }));
  fake.Set("KillProcess", Handler<::KillProcessRequest, targetagentproto::Empty>([](auto&, auto&, auto*) {
             return rpc::NewStatus(grpc::StatusCode::INTERNAL, "cannot kill");
           }));
  auto engine = NewEngine(server.Client());
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([&] {
    while (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel();
  });
  auto [result, err] = engine->RunProcess(ctx, &(const process::LaunchCommand&)Cmd({"sleep", "100"}));
  canceller.join();
  EXPECT_TRUE(errors::Is(err, errors::Canceled())) << errors::TextOf(err);
  auto ee = ExecErr(err);
  ASSERT_NE(ee, nullptr) << errors::TextOf(err);
  EXPECT_EQ(ee->Kind, ExecutionErrorKind::TRANSPORT_FAILED);
  EXPECT_EQ(server.Recorder().Count("KillProcess"), 1);
  EXPECT_EQ(server.Recorder().Count("ReleaseProcessHandles"), 0);
}

TEST(FakeAgentProcess, StreamThatCannotBeOpenedKillsTheProcess) {
  FakeAgentServer server;
  auto& fake = server.Fake();
  BlockingStreams streams;
  streams.Install(fake);
  fake.Set("StartProcess", StartsPid(77));
  fake.Set("KillProcess", Handler<::KillProcessRequest, targetagentproto::Empty>([](auto&, auto& req, auto*) {
             EXPECT_EQ(req.pid(), 77);
             return Error();
           }));
  fake.Set("ReleaseProcessHandles",
           Handler<::ReleaseProcessHandlesRequest, targetagentproto::Empty>([](auto&, auto&, auto*) { return Error(); }));
  auto failOpen = std::make_shared<std::vector<std::string>>(std::vector<std::string>{"StreamStderr"});
  auto engine = NewEngine(server.Client(failOpen));
  process::StartProcess sp;
  sp.LaunchCommand = Cmd({"sleep", "100"});
  sp.Stdout.Mode = process::RedirectMode::STREAM;
  sp.Stderr.Mode = process::RedirectMode::BOTH;
  auto h = engine->StartProcess(sp);
  ASSERT_FALSE(h.ok());
  EXPECT_NE(h.error()->Text().find("stream cannot be opened"), std::string::npos);
  EXPECT_TRUE(Eventually([&] { return fake.served.Count("KillProcess") == 1; }));
  // The stdout stream that had been opened was cancelled: when it reached
  // the agent at all, it ended there by cancellation.
  EXPECT_EQ(server.Recorder().Count("StreamStdout"), 1);
  EXPECT_TRUE(Eventually([&] { return streams.cancelled.load() == fake.served.Count("StreamStdout"); }));
  EXPECT_EQ(engine->ProcsToRelease(), std::vector<int32_t>{77});
  engine->Cleanup();
  EXPECT_EQ(fake.served.Count("ReleaseProcessHandles"), 1);
}

TEST(FakeAgentProcess, ExecCommandCleanupReasons) {
  FakeAgentServer server;
  std::string reason;
  server.Fake().Set("ExecCommand", Handler<::ExecCommandRequest, ::CommandResult>([&](auto&, auto&, auto* r) {
                      r->set_rc(0);
                      r->set_stdout("done");
                      r->set_cleanup_failure_reason(reason);
                      return Error();
                    }));
  auto engine = NewEngine(server.Client());
  for (const auto& [reported, kept] : std::vector<std::pair<std::string, std::string>>{
           {"permission_denied", "permission_denied"}, {"gremlins", "unknown"}}) {
    SCOPED_TRACE(reported);
    reason = reported;
    auto lc = Cmd({"true"});
    lc.TemporaryDirectory = process::TemporaryDirectory{"T", "/read-only"};
    auto [result, err] = engine->ExecCommand(lc);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->Stdout, "done");
    ASSERT_NE(errors::As<CleanupError>(err), nullptr);
    auto ee = ExecErr(err);
    ASSERT_NE(ee, nullptr);
    EXPECT_EQ(ee->Kind, ExecutionErrorKind::TRANSPORT_FAILED);
    EXPECT_EQ(ee->FailureReason, kept);
  }
  ::ExecCommandRequest sent;
  auto calls = server.Recorder().Calls();
  ASSERT_TRUE(sent.ParseFromString(calls.back().request));
  EXPECT_EQ(sent.temporary_directory().environment_variable(), "T");
  EXPECT_EQ(sent.temporary_directory().parent_directory(), "/read-only");
}

// The agent reports a temporary directory it could not remove beside the
// result: an agent that is not root, whose command makes the directory's
// parent read-only.
TEST(UnprivilegedAgentProcess, CleanupFailureOfTheTemporaryDirectory) {
  RealAgentOptions o;
  o.unprivileged = true;  // as root only; otherwise the agent runs as this user already
  RealAgent agent(o);
  ASSERT_NE(agent.Client(), nullptr);
  auto engine = NewEngine(agent.Client());
  // ExecCommand returns the agent's report as a CleanupError; RunProcess
  // makes its outcome of the failed wait, which carries the same reason.
  struct Case {
    std::string name;
    std::function<std::pair<std::optional<process::CommandResult>, Error>(const process::LaunchCommand&)> run;
    bool cleanupError;
  };
  const std::vector<Case> cases = {
      {"ExecCommand", [&](const process::LaunchCommand& lc) { return engine->ExecCommand(lc); }, true},
      {"RunProcess", [&](const process::LaunchCommand& lc) { return engine->RunProcess(Context::Background(), &lc); },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    agenttest::TempDir parent;
    if (::geteuid() == 0) { ASSERT_EQ(::chown(parent.path.c_str(), 65534, 65534), 0); }
    auto lc = Cmd({"sh", "-c", "echo \"$WORK_TMP\"; chmod 555 \"$1\"; exit 2", "sh", parent.path});
    lc.TemporaryDirectory = process::TemporaryDirectory{"WORK_TMP", parent.path};
    auto [result, err] = c.run(lc);
    ASSERT_TRUE(result) << errors::TextOf(err);
    EXPECT_EQ(result->Rc, 2);
    EXPECT_EQ(result->Stdout.rfind(parent.path + "/", 0), 0u) << result->Stdout;
    EXPECT_EQ(errors::As<CleanupError>(err) != nullptr, c.cleanupError) << errors::TextOf(err);
    auto ee = ExecErr(err);
    ASSERT_NE(ee, nullptr);
    EXPECT_EQ(ee->Kind, ExecutionErrorKind::TRANSPORT_FAILED);
    EXPECT_EQ(ee->FailureReason, "permission_denied");
    // The directory is still there, in the parent the command locked.
    std::string tmp = result->Stdout.substr(0, result->Stdout.size() - 1);
    EXPECT_TRUE(std::filesystem::is_directory(tmp)) << tmp;
  }
}

TEST(FakeAgentProcess, FailedKillClosesBothReaders) {
  FakeAgentServer server;
  auto& fake = server.Fake();
  BlockingStreams streams;
  streams.Install(fake);
  fake.Set("StartProcess", StartsPid(5));
  const Error killErr = rpc::NewStatus(grpc::StatusCode::INTERNAL, "cannot kill");
  fake.Set("KillProcess",
           Handler<::KillProcessRequest, targetagentproto::Empty>([&](auto&, auto&, auto*) { return killErr; }));
  auto engine = NewEngine(server.Client());
  process::StartProcess sp;
  sp.LaunchCommand = Cmd({"sleep", "100"});
  sp.Stdout.Mode = process::RedirectMode::STREAM;
  sp.Stderr.Mode = process::RedirectMode::STREAM;
  auto h = engine->StartProcess(sp);
  ASSERT_TRUE(h.ok());
  std::pair<std::string, Error> out, err;
  std::thread r1([&] { out = ReadAll(*(*h)->Stdout()); });
  std::thread r2([&] { err = ReadAll(*(*h)->Stderr()); });
  Error kill = (*h)->Kill();
  ASSERT_NE(kill, nullptr);
  r1.join();
  r2.join();
  EXPECT_NE(out.second, nullptr);
  EXPECT_NE(err.second, nullptr);
  EXPECT_TRUE(Eventually([&] { return streams.cancelled.load() == 2; }));
}

TEST(FakeAgentProcess, PrivilegedProcessCallsGoThroughTheSession) {
  FakeAgentServer server;
  auto& fake = server.Fake();
  fake.Set("ElevatePrivileges",
           Handler<::ElevatePrivilegesRequest, ::ElevatePrivilegesResponse>([](auto&, auto&, auto* r) {
             r->mutable_token()->set_value("secret-token");
             return Error();
           }));
  fake.Set("StartProcess", StartsPid(9));
  fake.Set("WaitProcess", Handler<::WaitProcessRequest, ::WaitProcessResponse>([](auto&, auto&, auto* r) {
             r->set_exit_code(0);
             return Error();
           }));
  fake.Set("ReleaseProcessHandles",
           Handler<::ReleaseProcessHandlesRequest, targetagentproto::Empty>([](auto&, auto&, auto*) { return Error(); }));
  auto engine = NewEngine(server.Client());
  auto lc = Cmd({"id", "-u"});
  lc.AsPrivileged = true;
  auto [result, err] = engine->RunProcess(Context::Background(), &lc);
  ASSERT_EQ(err, nullptr) << errors::TextOf(err);
  auto calls = fake.served.Calls();
  std::vector<std::string> methods;
  for (const auto& c : calls) {
    methods.push_back(c.method);
    if (c.method == "ElevatePrivileges") continue;
    auto priv = c.metadata.find("quvex-as-privileged");
    auto tok = c.metadata.find("quvex-privilege-proof-token");
    ASSERT_NE(priv, c.metadata.end()) << c.method;
    EXPECT_EQ(priv->second, "true");
    ASSERT_NE(tok, c.metadata.end()) << c.method;
    EXPECT_EQ(tok->second, "secret-token");
  }
  // The two streams and the wait are issued together and reach the agent in
  // any order; the release comes once all three are done.
  ASSERT_EQ(methods.size(), 6u);
  std::sort(methods.begin() + 2, methods.begin() + 5);
  EXPECT_EQ(methods, (std::vector<std::string>{"ElevatePrivileges", "StartProcess", "StreamStderr", "StreamStdout",
                                               "WaitProcess", "ReleaseProcessHandles"}));
}

TEST(FakeAgentProcess, RefusedElevationIsReturnedUnchanged) {
  FakeAgentServer server;
  server.Fake().Set("ElevatePrivileges",
                    Handler<::ElevatePrivilegesRequest, ::ElevatePrivilegesResponse>(
                        [](auto&, auto&, auto*) { return rpc::NewStatus(grpc::StatusCode::PERMISSION_DENIED, "no"); }));
  auto engine = NewEngine(server.Client());
  auto lc = Cmd({"id", "-u"});
  lc.AsPrivileged = true;
  auto [result, err] = engine->RunProcess(Context::Background(), &lc);
  auto m = message::IsMessage(err);
  ASSERT_NE(m, nullptr) << errors::TextOf(err);
  EXPECT_EQ(m->Code(), "engine.tool.service.ELEVATE_PRIVILEGES_FAILED");
  EXPECT_EQ(m->GetMetadata().at("request"), "StartProcess");
  EXPECT_EQ(ExecErr(err), nullptr);
  EXPECT_EQ(server.Fake().served.Methods(), std::vector<std::string>{"ElevatePrivileges"});
}

}  // namespace
}  // namespace lumetra::tool
