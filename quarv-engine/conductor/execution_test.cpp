/*
 * Checks how failures become reason words, which launches and scripts are refused, and what
 * commands run on this host receive and return. The mapping tests feed hand-built errors and
 * statuses through tables; the LocalCommandRunner tests start real programs and so need a POSIX
 * host with /bin/sh. The script tests compare the exact argument vectors and decode the data meant
 * for the Windows wrapper, so those forms are checked without running Windows.
 */
#include "quarv-engine/conductor/execution.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/rpc/rpc.h"
#include "google/rpc/error_details.pb.h"
#include "quarv-engine/conductor/platform.h"
#include "quarv-engine/conductor/script.h"
#include "quarv-engine/conductor/test_runner.h"
#include "quarv-engine/message/message.h"
#include "quarv-engine/testsupport/testsupport.h"
#include "quarv-engine/util/oserror.h"
#include "tessan-agent/process/failure.h"

namespace lumetra::conductor {
namespace {

using K = ExecutionErrorKind;

// Searches through wrappers and gives null when no execution error is inside, so tests assert the
// pointer before reading its fields.
std::shared_ptr<const ExecutionError> AsExec(const Error& err) { return errors::As<ExecutionError>(err); }

// Builds a launch report in its status form. Domain and reason must equal the pair
// ExecutionLaunchFailureReason compares, or the detail is ignored and only the status code counts.
Error LaunchFailureStatus(grpc::StatusCode code, const std::string& reason) {
  google::rpc::ErrorInfo info;
  info.set_domain("quarv.execution");
  info.set_reason("LAUNCH_FAILURE");
  (*info.mutable_metadata())["failureReason"] = reason;
  return rpc::NewStatusWithDetails(code, "launch failed", {&info});
}

// Names are case-sensitive, so "linux" is refused, and an unlisted architecture gives an empty
// list rather than itself. "Darwin" is no supported target, although HostOS can return it for the
// host.
TEST(PlatformWordsTest, AliasesAndSupport) {
  EXPECT_EQ(GetNameAliases("x86_64"), (std::vector<std::string>{"x86_64", "AMD64"}));
  EXPECT_EQ(GetNameAliases("aarch64"), (std::vector<std::string>{"aarch64", "orvane64", "ARM64"}));
  EXPECT_TRUE(GetNameAliases("riscv64").empty());
  for (const char* os : {"Linux", "Android", "Windows"}) EXPECT_TRUE(IsSupported(os)) << os;
  for (const char* os : {"Darwin", "linux", "FreeBSD", ""}) EXPECT_FALSE(IsSupported(os)) << os;
}

// "Timeout" fails on its capital letter alone. CodeExists guards the link between KindName and the
// catalogue: a renamed kind without a matching entry would fail here.
TEST(ExecutionErrorTest, ReasonFilteringAndMessage) {
  struct Case {
    std::string reason, want;
  } cases[] = {{"Timeout", "unknown"}, {"bogus", "unknown"}, {"timeout", "timeout"},
               {"working_directory_permission_denied", "working_directory_permission_denied"}};
  for (const auto& c : cases) {
    auto err = NewExecutionErrorReason(K::TRANSPORT_FAILED, c.reason);
    auto ee = AsExec(err);
    ASSERT_TRUE(ee);
    EXPECT_EQ(ee->FailureReason, c.want);
    auto m = message::IsMessage(err);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Code(), "engine.conductor.execution.TRANSPORT_FAILED");
    EXPECT_EQ(m->GetMetadata().at("failureReason"), c.want);
    EXPECT_EQ(err->Text(), "engine.conductor.execution.TRANSPORT_FAILED");
    EXPECT_TRUE(message::CodeExists(m->Code()));
  }
}

TEST(ExecutionErrorTest, FailureReasonDerivation) {
  // Wrapped so that the search has to go below the outermost error to find the inner reason.
  auto inner = errors::Wrap("agent call", NewExecutionErrorReason(K::TRANSPORT_FAILED, "connection_lost"));
  struct Case {
    const char* name;
    Error cause;
    std::string want;
  } cases[] = {
      {"inner execution error wins", inner, "connection_lost"},
      {"unauthenticated", rpc::NewStatus(grpc::StatusCode::UNAUTHENTICATED, "no"), "permission_denied"},
      {"unknown status", rpc::NewStatus(grpc::StatusCode::UNKNOWN, "no"), "unknown"},
      {"unavailable", rpc::NewStatus(grpc::StatusCode::UNAVAILABLE, "no"), "connection_lost"},
      {"bogus launch reason, unavailable", LaunchFailureStatus(grpc::StatusCode::UNAVAILABLE, "bogus"),
       "connection_lost"},
      {"bogus launch reason, failed precondition",
       LaunchFailureStatus(grpc::StatusCode::FAILED_PRECONDITION, "bogus"), "unknown"},
      {"launch reason", LaunchFailureStatus(grpc::StatusCode::UNKNOWN, "not_found"), "not_found"},
      {"exit status", std::make_shared<testing::ExitStatusError>(2), "helper_exit_failure"},
      {"missing file", util::NewSysError("open", "/x", ENOENT), "not_found"},
  };
  // The two "bogus" rows show the fallback. Both reports are found with an unusable word, then
  // UNAVAILABLE maps to "connection_lost", while FAILED_PRECONDITION has no mapping and stays
  // "unknown".
  for (const auto& c : cases) {
    auto ee = AsExec(NewExecutionFailure(K::LAUNCH_FAILED, c.cause));
    ASSERT_TRUE(ee) << c.name;
    EXPECT_EQ(ee->Kind, K::LAUNCH_FAILED) << c.name;
    EXPECT_EQ(ee->FailureReason, c.want) << c.name;
    // The cause supplies the reason but must not hang on the message.
    EXPECT_TRUE(ee->Message->Causes().empty()) << c.name;
  }
}

TEST(ExecutionErrorTest, LaunchFailureReasonForms) {
  EXPECT_EQ(ExecutionLaunchFailureReason(LaunchFailureStatus(grpc::StatusCode::UNKNOWN, "bogus")),
            std::make_pair(std::string("unknown"), true));
  EXPECT_EQ(ExecutionLaunchFailureReason(LaunchFailureStatus(grpc::StatusCode::UNKNOWN, "timeout")),
            std::make_pair(std::string("timeout"), true));
  // The same report as a catalogue message instead of a status, wrapped once to show that the
  // lookup passes through wrappers.
  auto m = message::WithMetadata(message::New("quarv.execution.LAUNCH_FAILURE"), {{"failureReason", "cancelled"}});
  EXPECT_EQ(ExecutionLaunchFailureReason(errors::Wrap("x", m)), std::make_pair(std::string("cancelled"), true));
  EXPECT_EQ(ExecutionLaunchFailureReason(errors::New("plain")), std::make_pair(std::string("unknown"), false));
}

// An empty `want` means the launch is accepted. The Linux rows accept the batch file and the
// invalid UTF-8 that the Windows rows refuse, so those two rules stay tied to the target. The
// embedded NUL is refused on both; its string needs the explicit length 3, or it would end after
// "a".
TEST(ValidateProcessRequestTest, Table) {
  struct Case {
    std::vector<std::string> command;
    std::string os;
    std::optional<K> want;
  } cases[] = {
      {{"C:/tools/RUN.CMD"}, "Windows", K::UNSUPPORTED},
      {{"C:/tools/run.Bat"}, "Windows", K::UNSUPPORTED},
      {{"C:/tools.cmd/run"}, "Windows", std::nullopt},
      {{"C:/tools/RUN.CMD"}, "Linux", std::nullopt},
      {{"run", "\xff\xfe"}, "Windows", K::UNSUPPORTED},
      {{"run", "\xff\xfe"}, "Linux", std::nullopt},
      {{"run", std::string("a\0b", 3)}, "Linux", K::INVALID_REQUEST},
      {{"run", std::string("a\0b", 3)}, "Windows", K::INVALID_REQUEST},
      {{}, "Linux", K::INVALID_REQUEST},
  };
  for (const auto& c : cases) {
    process::LaunchCommand lc;
    lc.Command = c.command;
    auto err = ValidateProcessRequest(lc, c.os);
    if (!c.want) {
      EXPECT_FALSE(err) << c.command.at(0);
      continue;
    }
    auto ee = AsExec(err);
    ASSERT_TRUE(ee);
    EXPECT_EQ(ee->Kind, *c.want);
    EXPECT_EQ(ee->FailureReason, "unknown");
  }
}

TEST(ExtractRCTest, Forms) {
  EXPECT_EQ(ExtractRCFromError(nullptr), std::make_pair(0, Error()));
  EXPECT_EQ(ExtractRCFromError(errors::Wrap("ssh", std::make_shared<testing::ExitStatusError>(7))).first, 7);
  auto plain = errors::New("connection lost");
  // Compares the error pointers, so the very same error has to come back, not a copy with equal
  // text.
  EXPECT_EQ(ExtractRCFromError(plain), std::make_pair(-1, plain));
}

TEST(LocalCommandRunnerTest, ExitCodesAndSignals) {
  LocalCommandRunner r;
  auto out = r.RunCommand("echo out; echo err >&2; exit 3");
  EXPECT_EQ(out.Stdout, "out\n");
  EXPECT_EQ(out.Stderr, "err\n");
  EXPECT_EQ(ExtractRCFromError(out.Err), std::make_pair(3, Error()));
  // The shell kills itself. `env` replaces itself with the shell instead of forking, so the
  // launched process is the one that gets the signal. The result is -1 without an error, unlike
  // the lost connection in ExtractRCTest, which keeps its error.
  auto killed = r.RunCommand("kill -KILL $$");
  ASSERT_TRUE(killed.Err);
  EXPECT_EQ(ExtractRCFromError(killed.Err), std::make_pair(-1, Error()));
}

TEST(HostCommandEnvironmentTest, KeepsWhatIsListedOnly) {
  // The refused entries sit close to the kept ones: "LC_" lacks a category, "LC_lower" has small
  // letters, "PATHX", "XPATH" and "HOME_DIR" merely contain a kept name, and two entries have no
  // name or no '='.
  std::vector<std::string> given = {
      "PATH=/usr/bin:/bin", "HOME=/home/u", "LANG=C.UTF-8", "LC_CTYPE=en_US.UTF-8", "LC_ALL=C", "TMPDIR=/tmp/u",
      "SUDO_UID=1000", "XDG_STATE_HOME=/home/u/.local/state", "ASAN_OPTIONS=detect_leaks=1",
      "QUVEXD_TELEMETRY_INSTRUMENTATION_KEY=key-1", "SSH_AUTH_SOCK=/tmp/ssh-x/agent.1", "AWS_SECRET_ACCESS_KEY=s",
      "LC_=x", "LC_lower=x", "PATHX=/x", "XPATH=/x", "=nameless", "noequals", "HOME_DIR=/x"};
  // These pointers borrow the strings' buffers, so `given` must stay unchanged while `env` is in
  // use.
  std::vector<char*> env;
  for (auto& e : given) env.push_back(e.data());
  // The null ends the list; without it the loop in HostCommandEnvironment would run past the
  // vector.
  env.push_back(nullptr);
  // The result keeps the order of the input, not that of the list of kept names.
  EXPECT_EQ(HostCommandEnvironment(env.data()),
            (std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=/home/u", "LANG=C.UTF-8", "LC_CTYPE=en_US.UTF-8",
                                      "LC_ALL=C", "TMPDIR=/tmp/u", "SUDO_UID=1000",
                                      "XDG_STATE_HOME=/home/u/.local/state", "ASAN_OPTIONS=detect_leaks=1"}));
  EXPECT_TRUE(HostCommandEnvironment(nullptr).empty());
}

// A command run on this host sees the kept variables and none of the
// engine's others, while the shell still finds its programs.
TEST(LocalCommandRunnerTest, CommandsGetTheKeptEnvironmentOnly) {
  // This value and the socket path share "host-env-marker", so one search of the output covers
  // both variables. TZ is the counterpart that has to arrive, which rules out a pass on an empty
  // environment.
  testsupport::ScopedEnv marker("QUVEXD_TELEMETRY_INSTRUMENTATION_KEY", "host-env-marker-5521");
  testsupport::ScopedEnv sock("SSH_AUTH_SOCK", "/tmp/host-env-marker-sock");
  testsupport::ScopedEnv tz("TZ", "UTC0");
  LocalCommandRunner r;
  auto out = r.RunCommand("env; echo \"path=$PATH\"; command -v sh");
  // `command -v sh` comes last and sets the exit status of the whole line, so a shell that cannot
  // find its programs shows up as an error here.
  ASSERT_FALSE(out.Err) << errors::TextOf(out.Err) << out.Stderr;
  EXPECT_EQ(out.Stdout.find("host-env-marker"), std::string::npos) << out.Stdout;
  // The newline put in front lets TZ match even on the first line, and keeps a longer name ending
  // in "TZ" from matching.
  EXPECT_NE(("\n" + out.Stdout).find("\nTZ=UTC0\n"), std::string::npos) << out.Stdout;
  const char* path = ::getenv("PATH");
  if (path) { EXPECT_NE(out.Stdout.find(std::string("path=") + path + "\n"), std::string::npos) << out.Stdout; }
}

TEST(LocalCommandRunnerTest, RunProcessErrors) {
  LocalCommandRunner r;
  auto ctx = Context::Background();
  process::LaunchCommand missing;
  missing.Command = {"/nonexistent/quvex-no-such-program"};
  auto [res, err] = r.RunProcess(ctx, missing);
  auto ee = AsExec(err);
  ASSERT_TRUE(ee) << errors::TextOf(err);
  EXPECT_EQ(ee->Kind, K::LAUNCH_FAILED);
  EXPECT_EQ(ee->FailureReason, "not_found");

  // On a POSIX host the request check can answer only INVALID_REQUEST, so UNSUPPORTED here shows
  // that the launcher's own refusal was recognised and not reported as LAUNCH_FAILED.
  process::LaunchCommand priv;
  priv.Command = {"/bin/true"};
  priv.AsPrivileged = true;
  auto [res2, err2] = r.RunProcess(ctx, priv);
  EXPECT_FALSE(res2);
  ASSERT_TRUE(AsExec(err2));
  EXPECT_EQ(AsExec(err2)->Kind, K::UNSUPPORTED);

  // RunProcess reports a non-zero exit through Rc with no error, whereas RunCommand leaves it in
  // Err.
  process::LaunchCommand exit4;
  exit4.Command = {"/bin/sh", "-c", "exit 4"};
  auto [res3, err3] = r.RunProcess(ctx, exit4);
  ASSERT_TRUE(res3);
  EXPECT_EQ(res3->Rc, 4);
  EXPECT_FALSE(err3);
}

TEST(LocalCommandRunnerTest, CancelEndsProcessGroup) {
  testsupport::TempDir dir;
  std::string pidfile = dir / "child.pid";
  LocalCommandRunner r;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  process::LaunchCommand lc;
  // The shell puts `sleep` in the background, writes its pid and waits. Ending the shell alone
  // would leave the sleep running, which is what the test looks for.
  lc.Command = {"/bin/sh", "-c", "sleep 300 & echo $! > '" + pidfile + "'; wait"};
  // RunProcess blocks, so the cancel must come from another thread. It waits up to 3000 times 10
  // ms, about 30 seconds, for the pid, then cancels regardless so that the run does not last as
  // long as the sleep.
  std::thread canceller([&, c = cancel] {
    for (int i = 0; i < 3000 && testsupport::ReadFile(pidfile).empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    c();
  });
  auto [res, err] = r.RunProcess(ctx, lc);
  // Joined before the assertions, since destroying a thread that is still joinable ends the whole
  // test program.
  canceller.join();
  EXPECT_TRUE(errors::Is(err, errors::Canceled())) << errors::TextOf(err);
  pid_t child = std::stoi(testsupport::ReadFile(pidfile));
  bool gone = false;
  // Signal 0 only probes whether the pid exists. A killed child still answers as a zombie until
  // its new parent collects it, so the check is repeated for up to 500 times 10 ms, about 5
  // seconds.
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = ::kill(child, 0) != 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "background child " << child << " survived";
}

TEST(ScriptCommandTest, PosixForms) {
  ScriptRequest req{"sh", "echo \"$0 $1\"", {"x", "y"}, std::nullopt, "", false};
  for (const auto& [os, shell] : std::vector<std::pair<std::string, std::string>>{
           {"Linux", "/bin/sh"}, {"Darwin", "/bin/sh"}, {"Android", "/system/bin/sh"}}) {
    auto lc = ScriptCommand(req, os);
    ASSERT_TRUE(lc.ok()) << os;
    // With `sh -c`, the argument after the source becomes $0. The fixed "quvex-script" fills that
    // place, so the script's own arguments begin at $1.
    EXPECT_EQ(lc->Command, (std::vector<std::string>{shell, "-c", req.Source, "quvex-script", "x", "y"}));
  }
  LocalCommandRunner r;
  // Runs the same form for real: one argument "x" prints "quvex-script x".
  ScriptRequest one{"sh", "echo \"$0 $1\"", {"x"}, std::nullopt, "", false};
  auto [res, err] = r.RunScript(Context::Background(), &one);
  ASSERT_FALSE(err) << errors::TextOf(err);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Stdout, "quvex-script x\n");
}

// The rows separate malformed requests from forms a target cannot run. A NUL byte, or a variable
// that differs only in case from the wrapper's own, is INVALID_REQUEST. A shell foreign to the
// system, arguments for cmd, or a source that is not UTF-8 is UNSUPPORTED.
TEST(ScriptCommandTest, Refusals) {
  struct Case {
    ScriptRequest req;
    std::string os;
    K want;
  } cases[] = {
      {{"sh", std::string("a\0b", 3), {}, std::nullopt, "", false}, "Linux", K::INVALID_REQUEST},
      {{"powershell", std::string("a\0b", 3), {}, std::nullopt, "", false}, "Windows", K::INVALID_REQUEST},
      {{"cmd", "echo", {"a"}, std::nullopt, "", false}, "Windows", K::UNSUPPORTED},
      {{"sh", "echo", {}, std::nullopt, "", false}, "Windows", K::UNSUPPORTED},
      {{"powershell", "echo", {}, std::nullopt, "", false}, "Linux", K::UNSUPPORTED},
      {{"powershell", "echo", {}, std::map<std::string, std::string>{{"quvex_execution_script_data", "x"}}, "", false},
       "Windows", K::INVALID_REQUEST},
      {{"powershell", "\xff", {}, std::nullopt, "", false}, "Windows", K::UNSUPPORTED},
  };
  for (const auto& c : cases) {
    auto lc = ScriptCommand(c.req, c.os);
    ASSERT_FALSE(lc.ok());
    ASSERT_TRUE(AsExec(lc.error()));
    EXPECT_EQ(AsExec(lc.error())->Kind, c.want) << c.req.Shell << " on " << c.os;
  }
  // RunScript passes its pointer on without a check, so ScriptCommand has to turn null into an
  // error itself.
  EXPECT_EQ(AsExec(ScriptCommand(nullptr, "Linux").error())->Kind, K::INVALID_REQUEST);
}

// Collects six bits per character and emits a byte once eight are there; `bits` starts at -8 to
// count up to that point. For "YQA=", Y and Q give 24 * 64 + 16 = 1552, and 1552 >> 4 is 97, the
// letter "a"; the A completes a zero byte and '=' stops the loop.
std::string DecodeBase64(const std::string& in) {
  static const std::string chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int val = 0, bits = -8;
  for (char c : in) {
    if (c == '=') break;
    val = (val << 6) + static_cast<int>(chars.find(c));
    bits += 6;
    if (bits >= 0) {
      // The mask removes the bits of bytes already emitted, which stay in the upper part of `val`.
      out.push_back(static_cast<char>((val >> bits) & 0xff));
      bits -= 8;
    }
  }
  return out;
}

TEST(ScriptCommandTest, WindowsWrapper) {
  ScriptRequest ps{"powershell", "Write-Output hi", {}, std::nullopt, "C:/w", false};
  auto lc = ScriptCommand(ps, "Windows");
  ASSERT_TRUE(lc.ok()) << errors::TextOf(lc.error());
  ASSERT_EQ(lc->Environment.size(), 1u);
  // The script travels in the environment, not on the command line. An unset environment is
  // written as null, an empty argument list as [], and the two must stay distinct.
  EXPECT_EQ(DecodeBase64(lc->Environment.at("QUVEX_EXECUTION_SCRIPT_DATA")),
            R"({"Shell":"powershell","Source":"Write-Output hi","Arguments":[],"Environment":null})");
  EXPECT_FALSE(lc->TemporaryDirectory);
  EXPECT_EQ(lc->WorkingDirectory, "C:/w");
  ASSERT_EQ(lc->Command.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(lc->Command.begin(), lc->Command.begin() + 7),
            (std::vector<std::string>{"powershell.exe", "-NoLogo", "-NoProfile", "-NonInteractive",
                                      "-ExecutionPolicy", "Bypass", "-EncodedCommand"}));
  // The last argument is the fixed wrapper, the same for both shells' scripts; nothing of the
  // user's source appears in it.
  EXPECT_EQ(lc->Command[7], encodePowerShell(kWindowsScriptWrapper));

  // The map sorts its keys, so "b" given before "a" still comes out as a, then b, and the text can
  // be compared exactly. Unlike PowerShell, cmd asks for a temporary directory.
  ScriptRequest cmd{"cmd", "echo %X%", {}, std::map<std::string, std::string>{{"b", ""}, {"a", "1"}}, "", false};
  auto lc2 = ScriptCommand(cmd, "Windows");
  ASSERT_TRUE(lc2.ok());
  ASSERT_TRUE(lc2->TemporaryDirectory);
  EXPECT_EQ(lc2->TemporaryDirectory->EnvironmentVariable, "QUVEX_EXECUTION_SCRIPT_DIRECTORY");
  EXPECT_EQ(lc2->TemporaryDirectory->ParentDirectory, "");
  EXPECT_EQ(DecodeBase64(lc2->Environment.at("QUVEX_EXECUTION_SCRIPT_DATA")),
            R"({"Shell":"cmd","Source":"echo %X%","Arguments":[],"Environment":{"a":"1","b":""}})");
}

// PowerShell expects base64 over UTF-16LE, so "a" becomes the bytes 61 00. The four-byte character
// needs a surrogate pair, D83D DE00, stored low byte first as 3d d8 00 de. A byte that is not
// UTF-8 becomes U+FFFD. Explicit lengths keep the zero bytes in the expected strings.
TEST(ScriptCommandTest, EncodePowerShell) {
  EXPECT_EQ(encodePowerShell("a"), "YQA=");
  EXPECT_EQ(DecodeBase64(encodePowerShell("\xc3\xa9")), std::string("\xe9\x00", 2));
  EXPECT_EQ(DecodeBase64(encodePowerShell("\xf0\x9f\x98\x80")), std::string("\x3d\xd8\x00\xde", 4));
  EXPECT_EQ(DecodeBase64(encodePowerShell("\xff")), std::string("\xfd\xff", 2));
  EXPECT_NE(std::string(kWindowsScriptWrapper).find("\r\n"), std::string::npos);
}

}  // namespace
}  // namespace lumetra::conductor
