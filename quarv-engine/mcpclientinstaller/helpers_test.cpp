/*
 * Exercises the helpers under the client classes: running a client's command, trimming its output
 * for a report, finding its executable, parsing its text and editing JSON configuration files. The
 * process tests run real shell scripts, so exit codes, streams, signals and resource limits are
 * those of the system, which must be Unix-like with /proc. Tests that need files or scripts build
 * a FakeMachine of their own, whose Deps() also stands in for the PATH lookup and file checks. One
 * test changes the soft limit of open files for the whole test process and has to put it back.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <thread>

#include "quarv-engine/mcpclientinstaller/client.h"
#include "quarv-engine/mcpclientinstaller/testing.h"
#include "quarv-engine/util/utf8/utf8.h"
#include "tessan-agent/process/oscommand.h"

namespace lumetra::mcpclientinstaller {
namespace {

using testing::Definition;
using testing::FakeMachine;
using namespace std::chrono_literals;

// Carries no deadline, so a time limit seen in a test comes from the code under test or from a
// deadline the test adds itself.
Context Bg() { return Context::Background(); }

// The end of a long output is kept: a command states its failure last.
TEST(RunCommand, KeepsTheLast64KiBOfALongOutput) {
  FakeMachine m;
  auto script = m.Script("big.sh", "head -c 100000 /dev/zero | tr '\\0' 'a'; echo 'Error: the last line'; exit 1");
  auto [out, err] = runCommand(Bg(), script, {});
  ASSERT_NE(err, nullptr);
  // The script writes 100000 + 21 = 100021 bytes, the last line being 21 with its newline. Of the
  // 65536 kept, 65515 are therefore "a", and 34485 bytes are left out.
  EXPECT_EQ(out.Stdout, std::string(65536 - 21, 'a') + "Error: the last line\n");
  EXPECT_EQ(out.Combined, out.Stdout);
  EXPECT_EQ(out.CombinedLeftOut, 100000u + 21u - 65536u);
  EXPECT_EQ(out.Combined.substr(out.Combined.size() - 21), "Error: the last line\n");

  // The failure tells the total left out and ends with the last line.
  Error failure = runClientCommand(Bg(), runCommand, script, {});
  // The output is cut twice: to 64 KiB while the command runs, then to kReportedOutputLimit for
  // the report. The note must add both cuts, (100021 - 65536) + (65536 - limit) = 100021 - limit,
  // and not just the second.
  auto f = errors::As<clientCommandFailure>(failure);
  ASSERT_NE(f, nullptr);
  const std::string shown = f->CommandOutput();
  EXPECT_EQ(shown.substr(0, shown.find('\n') + 1),
            "[the first " + std::to_string(100021 - kReportedOutputLimit) + " bytes of the output are left out]\n");
  EXPECT_EQ(shown.substr(shown.size() - 21), "Error: the last line\n");
}

TEST(RunCommand, NonZeroExitGivesOutputAndExitError) {
  FakeMachine m;
  auto script = m.Script("fail.sh", "echo partial; echo oops >&2; exit 3");
  auto [out, err] = runCommand(Bg(), script, {});
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Text(), "exit status 3");
  EXPECT_EQ(out.Stdout, "partial\n");
  EXPECT_EQ(out.Stderr, "oops\n");
  // The combined text is expected in the order the script wrote it, although the two lines went to
  // different streams.
  EXPECT_EQ(out.Combined, "partial\noops\n");
}

TEST(RunCommand, ArgumentsReachTheProgramAsWordsWithoutAShell) {
  FakeMachine m;
  auto script = m.Script("args.sh", "for a in \"$@\"; do printf '<%s>' \"$a\"; done");
  // A shell would split the first argument, expand the second and match files with the third. The
  // brackets make the word boundaries visible, and the final <> proves that an empty argument is
  // passed on.
  auto [out, err] = runCommand(Bg(), script, {"a b", "$HOME", "*", ""});
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(out.Stdout, "<a b><$HOME><*><>");
}

TEST(RunCommand, StandardErrorStaysOutOfStandardOutput) {
  FakeMachine m;
  // codexClient::RegistrationState depends on this separation when it decodes standard output as
  // JSON.
  auto script = m.Script("warn.sh", "echo 'WARNING: proceeding' >&2; echo '{\"a\":1}'");
  auto [out, err] = runCommand(Bg(), script, {});
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(out.Stdout, "{\"a\":1}\n");
  EXPECT_EQ(out.Stderr, "WARNING: proceeding\n");
}

// The daemon raises its own soft limit of open files: a client's command
// line it runs gets the limits it started with, as the user's shell gave them.
TEST(RunCommand, TheCommandGetsTheLimitsTheCallerStartedWith) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The test needs room between a soft limit of 500 and the hard limit, or there would be nothing
  // to raise.
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < 512) {
    GTEST_SKIP() << "the hard limit of open files (" << saved.rlim_max << ") leaves no lower soft one to try";
  }
  rlimit start = saved;
  start.rlim_cur = 500;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &start), 0);
  process::LimitOwnResources();
  rlimit raised{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &raised), 0);
  // The expected value is what the process recorded as its starting limit, not the literal 500 set
  // above.
  const rlim_t recorded = process::StartLimits().nofile.rlim_cur;
  FakeMachine m;
  auto script = m.Script("limits.sh", "ulimit -Sn; ulimit -Hn");
  auto [out, err] = runCommand(Bg(), script, {});
  // Restored before the skip and the expectations below, so that later tests in this process run
  // with the limit they had. Raising the soft limit again is allowed because the hard one was not
  // lowered.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  // If the raised and the recorded limits are equal, the script's output could not show which of
  // them the command received.
  if (raised.rlim_cur == recorded) GTEST_SKIP() << "the soft limit could not be raised above " << recorded;
  EXPECT_EQ(err, nullptr);
  // `ulimit` prints the word "unlimited" where getrlimit gives RLIM_INFINITY.
  auto text = [](rlim_t v) { return v == RLIM_INFINITY ? std::string("unlimited") : std::to_string(v); };
  EXPECT_EQ(out.Stdout, text(recorded) + "\n" + text(saved.rlim_max) + "\n");
}

TEST(RunCommand, TimeOutKillsTheWholeProcessGroup) {
  EXPECT_EQ(kCommandTimeout, 10s);
  FakeMachine m;
  const std::string pidfile = m.dir / "child.pid";
  // The launcher starts a child that would outlive it, then sleeps 11 s.
  auto script = m.Script("slow.sh", "sleep 30 & echo $! > '" + pidfile + "'; sleep 11");
  // The given timeout ended it, not the launcher's end or the default one:
  // a caller's deadline halfway to the default still stands.
  auto [fence, end_fence] = Context::WithTimeout(Bg(), kCommandTimeout / 2);
  auto [out, err] = runCommandWithTimeout(fence, 500ms, script, {});
  EXPECT_FALSE(fence.Done()) << "the given timeout did not end the command";
  // Called after the check above, because ending the context would make Done() true as well.
  end_fence();
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Text(), "context deadline exceeded");
  const pid_t child = std::stoi(testsupport::ReadFile(pidfile));
  // Reaped by init soon after the kill; a zombie or nothing is what may remain.
  bool gone = false;
  // Waits at most 200 times 10 ms, about 2 s, since the child disappears some time after the kill
  // and not at once.
  for (int i = 0; i < 200 && !gone; ++i) {
    // Signal 0 delivers nothing and just tests whether the process exists. A zombie still exists
    // by that test, so its state is also read from /proc, where the letter follows the program
    // name in parentheses.
    gone = ::kill(child, 0) != 0 ||
           testsupport::ReadFile("/proc/" + std::to_string(child) + "/stat").find(") Z") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "the launcher's child survived";
}

TEST(RunCommand, TimeOutDoesNotWaitForAProcessThatLeftTheGroup) {
  FakeMachine m;
  const std::string pidfile = m.dir / "escaped.pid";
  // A child in a session of its own keeps standard output open for 30 s.
  auto script = m.Script("escape.sh", "echo before; setsid sh -c 'echo $$ > \"" + pidfile +
                                          "\"; exec sleep 30' & sleep 11");
  // The given timeout ended it, not the escaped child's end or the default.
  auto [fence, end_fence] = Context::WithTimeout(Bg(), kCommandTimeout / 2);
  auto [out, err] = runCommandWithTimeout(fence, 500ms, script, {});
  EXPECT_FALSE(fence.Done()) << "the given timeout did not end the command";
  end_fence();
  EXPECT_EQ(errors::TextOf(err), "context deadline exceeded");
  // What arrived before the timeout is still handed back with the error.
  EXPECT_EQ(out.Stdout, "before\n");
  // The escaped child is ended here, or it would outlive the test. The file is empty if the child
  // never got to write its number, and std::stoi would throw on that.
  const std::string pid = testsupport::ReadFile(pidfile);
  if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
}

TEST(RunCommand, MissingProgramFailsToStart) {
  // The program never starts, so there is no exit status to give; the error has to name the path
  // instead.
  auto [out, err] = runCommand(Bg(), "/nonexistent/quvex-client", {});
  ASSERT_NE(err, nullptr);
  EXPECT_NE(err->Text().find("/nonexistent/quvex-client"), std::string::npos);
}

TEST(RunClientCommand, FailureCarriesErrorAndOutput) {
  FakeMachine m;
  auto script = m.Script("f.sh", "echo 'bad thing' >&2; exit 2");
  Error err = runClientCommand(Bg(), runCommand, script, {});
  auto f = errors::As<clientCommandFailure>(err);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->CommandError(), "exit status 2");
  EXPECT_EQ(f->CommandOutput(), "bad thing\n");
  // The text joins the error and the output with a colon. The silent script below shows that the
  // colon is dropped when there is no output, and the last one that output from a successful
  // command makes no error.
  EXPECT_EQ(err->Text(), "exit status 2: bad thing\n");
  auto quiet = m.Script("q.sh", "exit 1");
  EXPECT_EQ(runClientCommand(Bg(), runCommand, quiet, {})->Text(), "exit status 1");
  EXPECT_EQ(runClientCommand(Bg(), runCommand, m.Script("ok.sh", "echo fine"), {}), nullptr);
}

TEST(LimitedBuffer, KeepsTheLastBytesAndCountsWhatWentBefore) {
  // With room for 5 bytes, "abc" and "defg" make 7, so "ab" is dropped and 2 counted. The next
  // write is larger than the buffer itself: 17 bytes in total, the last 5 kept, 12 counted.
  limitedBuffer b(5);
  b.Write("abc");
  EXPECT_EQ(b.String(), "abc");
  EXPECT_EQ(b.LeftOut(), 0u);
  b.Write("defg");
  EXPECT_EQ(b.String(), "cdefg");
  EXPECT_EQ(b.LeftOut(), 2u);
  b.Write("0123456789");
  EXPECT_EQ(b.String(), "56789");
  EXPECT_EQ(b.LeftOut(), 12u);
}

TEST(ReportedOutput, TailOfWholeCharactersWithInvalidBytesReplaced) {
  const std::string cjk = "\xe6\xbc\xa2";  // three bytes
  // left_out is the number of bytes already lost before output was captured. want_note is compared
  // as a prefix, so a case may give just the beginning of the note.
  struct Case {
    const char* name;
    std::string output;
    size_t left_out;
    std::string want_note;  // "" for none
  };
  // The 500 characters take 1500 bytes; 341 whole ones fit, 1023 bytes, and 477 are left out. The
  // tail case starts with two bytes of a cut character, which are dropped and counted: 70000 + 2.
  // Of the 1024 invalid bytes 341 are shown, as they grow to 1023 bytes, which leaves 683.
  const std::vector<Case> cases = {
      {"short, valid", "ok\n", 0, ""},
      {"short, invalid byte", "bad \xff byte\n", 0, ""},
      {"long CJK", [&] { std::string s; for (int i = 0; i < 500; ++i) s += cjk; return s; }(), 0,
       "[the first 477 bytes of the output are left out]\n"},
      {"kept tail starting inside a character", cjk.substr(1) + "tail\n", 70000,
       "[the first 70002 bytes of the output are left out]\n"},
      // Each replacement takes three bytes: the kept part still fits.
      {"only invalid bytes", std::string(1024, '\xff'), 0, "[the first 683 bytes of the output are left out]\n"},
      {"invalid bytes after a long output", std::string(2000, 'a') + std::string(600, '\x80'), 5,
       "[the first "},
      {"more stray continuation bytes than a character has", std::string(1100, '\x80') + "end\n", 0,
       "[the first "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = reportedOutput(c.output, c.left_out);
    EXPECT_TRUE(util::IsValidUTF8(got));
    if (c.want_note.empty()) {
      EXPECT_EQ(got, util::ToValidUTF8(c.output));
    } else {
      EXPECT_EQ(got.substr(0, c.want_note.size()), c.want_note);
      // The note counts exactly the bytes before what is shown.
      const size_t close = got.find(" bytes of the output are left out]\n");
      ASSERT_NE(close, std::string::npos);
      // "[the first " is 11 characters long, so the number starts at index 11.
      const size_t counted = std::stoul(got.substr(11, close - 11));
      ASSERT_GE(counted, c.left_out);
      // Keeps the substr below within the output, as it throws when the start lies past the end.
      ASSERT_LE(counted - c.left_out, c.output.size());
      const std::string kept = got.substr(got.find('\n') + 1);
      // The count includes what was lost earlier, so subtracting left_out gives the offset into
      // this output. In the tail case 70002 - 70000 = 2, and "tail" with its newline remains.
      EXPECT_EQ(kept, util::ToValidUTF8(std::string_view(c.output).substr(counted - c.left_out)));
      EXPECT_LE(kept.size(), kReportedOutputLimit);
    }
  }
  // The default for the second argument adds no note. One bad byte becomes the three bytes of
  // U+FFFD.
  EXPECT_EQ(reportedOutput("bad \xff byte\n"), "bad \xef\xbf\xbd byte\n");
}

// ---- detection

struct Versioned {
  std::string name;
  std::string version;  // printed by --version
};

// Gives the three answers a version check can have: too old, as a typed error, for "tool 1"; a
// plain error when "tool" is missing; accepted for the rest, a bare "tool" included. The too-old
// test comes first because its text also contains "tool".
Error ValidateAtLeastTwo(const std::string& out) {
  if (out.find("tool 1") != std::string::npos) return std::make_shared<unsupportedClientVersionError>("1", "2");
  if (out.find("tool") == std::string::npos) return errors::New("unparsable");
  return nullptr;
}

TEST(DetectExecutable, VersionCheckingChoosesAmongCandidates) {
  struct Case {
    std::string name;
    std::vector<Versioned> candidates;
    bool detected;
    std::string winner;  // candidate name
    bool versionError;
  };
  // A candidate that is too old is remembered while the search goes on. If a later one is
  // accepted, it wins and the version error is dropped. If none is, the last one that was too old
  // is returned as detected together with the error, so a caller must look at both halves of the
  // pair.
  const std::vector<Case> cases = {
      {"marker missing on the last candidate", {{"a", "other program"}}, false, "", false},
      {"too old then accepted", {{"a", "tool 1"}, {"b", "tool 2"}}, true, "b", false},
      {"only too old", {{"a", "tool 1"}}, true, "a", true},
      {"two too old: the later one", {{"a", "tool 1"}, {"b", "tool 1"}}, true, "b", true},
      {"unparsable version skipped", {{"a", "tool"}, {"b", "tool 3"}}, true, "a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMachine m;
    std::vector<std::string> paths;
    // The script prints the same line whatever its arguments, so it also answers --version.
    for (const auto& v : c.candidates) paths.push_back(m.Script(v.name, "echo '" + v.version + "'"));
    auto [rc, err] = detectExecutableWithVersionValidator(Bg(), {}, paths, true, m.Deps(), "tool", ValidateAtLeastTwo);
    EXPECT_EQ(rc.detected, c.detected);
    if (c.detected) {
      EXPECT_EQ(rc.executablePath, m.dir / c.winner);
    }
    if (c.versionError) {
      EXPECT_NE(errors::As<unsupportedClientVersionError>(err), nullptr);
    } else {
      EXPECT_EQ(err, nullptr) << errors::TextOf(err);
    }
  }
}

TEST(DetectExecutable, SkipsDirectoriesAndReportsTheLastFailure) {
  FakeMachine m;
  const std::string d = m.dir.Mkdir("bin/tool");
  auto [rc, err] = detectExecutable(Bg(), {}, {d}, false, m.Deps(), "");
  EXPECT_FALSE(rc.detected);
  EXPECT_EQ(err, nullptr);  // a special file leaves no failure
  // A missing candidate is no failure; one that cannot be examined is.
  auto [rc2, err2] = detectExecutable(Bg(), {}, {m.dir / "missing"}, false, m.Deps(), "");
  EXPECT_FALSE(rc2.detected);
  EXPECT_EQ(err2, nullptr);
  auto deps = m.Deps();
  // Replaces the file check with one that fails for another reason than absence; that failure must
  // come back even though nothing was detected.
  deps.stat = [](const std::string&) -> Result<FileInfo> { return errors::New("stat: permission denied"); };
  auto [rc5, err5] = detectExecutable(Bg(), {}, {m.dir / "x"}, false, deps, "");
  EXPECT_FALSE(rc5.detected);
  EXPECT_EQ(errors::TextOf(err5), "stat: permission denied");
  auto [rc3, err3] = detectExecutable(Bg(), {}, {}, false, m.Deps(), "");
  EXPECT_FALSE(rc3.detected);
  EXPECT_EQ(err3, nullptr);
  // A PATH hit is tried before the fixed candidates; a failing --version only
  // skips that candidate.
  m.path["tool"] = m.Script("pathtool", "exit 1");
  auto good = m.Script("good", "echo ok");
  auto [rc4, err4] = detectExecutable(Bg(), {"tool", "absent"}, {good}, true, m.Deps(), "");
  EXPECT_TRUE(rc4.detected);
  EXPECT_EQ(rc4.executablePath, good);
}

TEST(ExecutablePaths, CompareLexicallyCleaned) {
  // None of these paths has to exist, as the text alone is compared. Case counts, and an empty
  // path, such as a command that was never read, must not match.
  EXPECT_TRUE(executablePathsEqual("/abs/quvex/", "/abs/quvex"));
  EXPECT_TRUE(executablePathsEqual("/abs/./quvex", "/abs/quvex"));
  EXPECT_TRUE(executablePathsEqual("/abs/x/../quvex", "/abs/quvex"));
  EXPECT_FALSE(executablePathsEqual("/abs/Quvex", "/abs/quvex"));
  EXPECT_FALSE(executablePathsEqual("", "/abs/quvex"));
}

TEST(OutputParsers, ClaudeFieldsAndAbsence) {
  auto f = parseClaudeFields("orvane-lumetra:\n  Scope: User\n  Command: C:\\x\\q.exe\n  Args:  mcp   start\n");
  EXPECT_EQ(f["Command"], "C:\\x\\q.exe");
  EXPECT_EQ(f["Args"], "mcp   start");
  EXPECT_EQ(f["orvane-lumetra"], "");
  // A line without a colon is passed over, and the later of two equal names wins.
  EXPECT_EQ(parseClaudeFields("A: 1\nno colon\nA: 2\n").at("A"), "2");
  EXPECT_TRUE(containsAbsent("Error: NO MCP SERVER named x"));
  EXPECT_TRUE(containsAbsent("server Not Found"));
  EXPECT_TRUE(containsAbsent("it does not exist"));
  EXPECT_FALSE(containsAbsent("permission denied"));
}

// ---- JSON configuration files

TEST(ReadJSONConfig, ContentCases) {
  struct Case {
    std::string content;
    std::string error;  // empty: success
  };
  // A blank file and a null section both count as an empty configuration. A null document does
  // not: the top level has to be an object, or there would be nothing to add a section to.
  const std::vector<Case> cases = {
      {" \n\t ", ""},
      {"null", "MCP client configuration is not a JSON object"},
      {"[1]", "*"},  // the decoder's own error
      {"{\"mcpServers\": null, \"x\": 1}", ""},
      {"{\"mcpServers\": 3}", "*"},
      {"{broken", "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    FakeMachine m;
    auto p = m.dir.Write("c.json", c.content);
    auto r = readJSONConfig(p, "mcpServers");
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error()->Text();
      EXPECT_TRUE(r->section.empty());
    } else {
      ASSERT_FALSE(r.ok());
      if (c.error != "*") {
        EXPECT_EQ(r.error()->Text(), c.error);
      }
    }
  }
}

TEST(InstallJSON, MissingFileIsCreatedPrivate) {
  FakeMachine m;
  const std::string p = m.dir / "new/dir/mcp.json";
  ASSERT_EQ(installJSON(p, "mcpServers", false, Definition()), nullptr);
  // Compared as exact text, which fixes the compact form and puts "command" before "args".
  EXPECT_EQ(testsupport::ReadFile(p),
            R"({"mcpServers":{"orvane-lumetra":{"command":"/abs/quvex","args":["mcp","start"]}}})");
  EXPECT_EQ(testing::ModeOf(p), 0600u);
  // Both missing directories are created, and both must be closed to other users, not just the
  // innermost.
  EXPECT_EQ(testing::ModeOf(m.dir / "new/dir"), 0700u);
  EXPECT_EQ(testing::ModeOf(m.dir / "new"), 0700u);
  // Arguments are a list even when there are none; the transport on request.
  auto def = Definition();
  def.Args.clear();
  // The second install goes to the same file under another section name, and true adds the "type"
  // member.
  ASSERT_EQ(installJSON(p, "servers", true, def), nullptr);
  auto doc = nlohmann::json::parse(testsupport::ReadFile(p));
  EXPECT_EQ(doc["servers"]["orvane-lumetra"], nlohmann::json::parse(R"({"type":"stdio","command":"/abs/quvex","args":[]})"));
}

TEST(InstallJSON, KeepsOtherMembersAndTheFileMode) {
  FakeMachine m;
  auto p = m.dir.Write("c.json",
                       R"({"z":{"b":1,"a":[true,null]},"mcpServers":{"other":{"command":"x","env":{"K":"secret"}}},"a":"s"})");
  ::chmod(p.c_str(), 0644);
  ASSERT_EQ(installJSON(p, "mcpServers", false, Definition()), nullptr);
  // A file that already exists keeps its mode; 0600 is for one the installer creates.
  EXPECT_EQ(testing::ModeOf(p), 0644u);
  auto doc = nlohmann::json::parse(testsupport::ReadFile(p));
  // nlohmann::json compares objects without regard to member order, so this checks content and not
  // layout.
  EXPECT_EQ(doc["z"], nlohmann::json::parse(R"({"b":1,"a":[true,null]})"));
  EXPECT_EQ(doc["a"], "s");
  EXPECT_EQ(doc["mcpServers"]["other"]["env"]["K"], "secret");
  EXPECT_EQ(jsonRegistrationState(p, "mcpServers", false, Definition()).State, kStateConfigured);
  ASSERT_EQ(uninstallJSON(p, "mcpServers", "orvane-lumetra"), nullptr);
  ASSERT_EQ(uninstallJSON(p, "mcpServers", "other"), nullptr);
  doc = nlohmann::json::parse(testsupport::ReadFile(p));
  // Removing the last server leaves an empty section behind; the member itself is not deleted.
  EXPECT_EQ(doc["mcpServers"], nlohmann::json::object());
  EXPECT_EQ(doc["z"], nlohmann::json::parse(R"({"b":1,"a":[true,null]})"));
}

TEST(RegistrationDifferences, EachFieldInOrder) {
  const auto def = Definition();
  // An empty transport is no difference even when transports are compared, so the environment is
  // all that remains. The entry names the variable but not its value "v", which keeps values out
  // of reports.
  auto one = registrationDifferences("", "/abs/quvex", {"mcp", "start"}, {{"TOKEN", "v"}}, true, def);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], (RegistrationDifference{kFieldEnvironment, "TOKEN", "none"}));
  // "STDIO" counts as different, so the transport is compared with case. The variables were given
  // as B, A and are listed sorted.
  auto all = registrationDifferences("STDIO", "/other", {"mcp"}, {{"B", "1"}, {"A", "2"}}, true, def);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0], (RegistrationDifference{kFieldTransport, "STDIO", "stdio"}));
  EXPECT_EQ(all[1], (RegistrationDifference{kFieldCommand, "/other", "/abs/quvex"}));
  EXPECT_EQ(all[2], (RegistrationDifference{kFieldArguments, R"(["mcp"])", R"(["mcp","start"])"}));
  EXPECT_EQ(all[3], (RegistrationDifference{kFieldEnvironment, "A, B", "none"}));
  // With false even "sse" is ignored; claudeCodeClient::RegistrationState compares in this way.
  EXPECT_TRUE(registrationDifferences("sse", "/abs/quvex", {"mcp", "start"}, {}, false, def).empty());
  // A missing argument list is shown as null, which keeps it apart from an empty one.
  EXPECT_EQ(formatArguments(std::nullopt), "null");
  EXPECT_EQ(environmentVariableNames({}), "none");
}

TEST(JSONRegistrationState, MatchesMemberNamesWithoutCase) {
  FakeMachine m;
  // Also covers two further tolerances: the path is cleaned before comparison, and the unknown
  // member "x" is ignored.
  auto p = m.dir.Write("c.json", R"({"mcpServers":{"orvane-lumetra":{"COMMAND":"/abs/./quvex","Args":["mcp","start"],"x":1}}})");
  auto s = jsonRegistrationState(p, "mcpServers", false, Definition());
  EXPECT_EQ(s.State, kStateConfigured);
  // A member of the wrong type makes the entry unreadable, with an error, and not a conflict,
  // because there is no command to compare.
  auto bad = m.dir.Write("d.json", R"({"mcpServers":{"orvane-lumetra":{"command":5}}})");
  auto u = jsonRegistrationState(bad, "mcpServers", false, Definition());
  EXPECT_EQ(u.State, kStateUnreadable);
  EXPECT_NE(u.Err, nullptr);
}

}  // namespace
}  // namespace lumetra::mcpclientinstaller
