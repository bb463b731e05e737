// The "Try it" section of README.md, run as a newcomer runs it. Each shell
// block marked `<!-- try-it: NAME -->` is taken from the README as it is
// now, so a change of the README changes what runs here, and run by bash
// from a view of this checkout: every top-level entry of the source tree
// linked in, `build/dev` standing for this build and `scripts/dev` for a
// stand-in that runs the `quvex` of this build (the real script would set
// up the machine and build the dev tree inside the test). HOME, the XDG
// folders and TMPDIR are the test's own, and the daemon listens on a port
// reserved for this test, so the user's runs, targets and daemon are never
// touched. The answer the README shows after a block (marked
// `<!-- try-it: NAME answer -->`) must be in what the block printed.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "quarv-cli/cmd/clitest/clitest.h"
#include "quarv-cli/cmd/clitest/runquvex.h"
#include "quarv-engine/testsupport/net.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using lumetra::clitest::Output;
using lumetra::testsupport::ReadFile;
using lumetra::testsupport::WriteFile;

// The body of the fenced block that follows the line `<!-- try-it: name -->`
// of `text` (blank lines between them allowed); "" when there is none.
std::string MarkedBlock(const std::string& text, const std::string& name) {
  std::istringstream in(text);
  std::string line, body;
  enum { kLooking, kMarked, kInside } state = kLooking;
  while (std::getline(in, line)) {
    switch (state) {
      case kLooking:
        if (line == "<!-- try-it: " + name + " -->") state = kMarked;
        break;
      case kMarked:
        if (line.rfind("```", 0) == 0) {
          state = kInside;
        } else if (!line.empty()) {
          return "";
        }
        break;
      case kInside:
        if (line.rfind("```", 0) == 0) return body;
        body += line + "\n";
        break;
    }
  }
  return "";
}

TEST(ReadmeMarkedBlock, TakesTheFencedBlockAfterItsMarker) {
  const std::string text =
      "intro\n<!-- try-it: a -->\n\n```sh\necho one\necho two\n```\n"
      "<!-- try-it: b -->\ntext between\n```sh\necho b\n```\n"
      "<!-- try-it: c -->\n```sh\nnever closed\n";
  EXPECT_EQ(MarkedBlock(text, "a"), "echo one\necho two\n");
  EXPECT_EQ(MarkedBlock(text, "b"), "") << "the marker must stand right before its block";
  EXPECT_EQ(MarkedBlock(text, "c"), "") << "a block that is not closed";
  EXPECT_EQ(MarkedBlock(text, "d"), "");
}

class ReadmeTryIt : public ::testing::Test {
 protected:
  void SetUp() override {
    readme_ = ReadFile(std::string(LUMETRA_SOURCE_DIR) + "/README.md");
    ASSERT_FALSE(readme_.empty()) << "no README.md in " << LUMETRA_SOURCE_DIR;
    env_ = lumetra::clitest::IsolatedEnvironment(dir_.path());
    if (const char* ubsan = ::getenv("UBSAN_OPTIONS")) env_["UBSAN_OPTIONS"] = ubsan;
    // The scripts the blocks run live in the source tree; their bytecode
    // stays out of it.
    env_["PYTHONDONTWRITEBYTECODE"] = "1";
    port_ = lumetra::testsupport::FreePort();
    // The configuration key server-port through its environment variable:
    // every quvex of the block, and the daemon the first one starts, use
    // this port without a flag in the README's commands.
    env_["QUVEXD_SERVER_PORT"] = std::to_string(port_);
    MakeCheckoutView();
  }
  void TearDown() override {
    if (lumetra::testsupport::PortAnswers(port_)) Quvex({"daemon", "stop", "--force"});
    for (pid_t pid : AgentPIDs()) ::kill(pid, SIGKILL);
  }

  // The checkout as the README's commands see it (see the top of the file).
  void MakeCheckoutView() {
    const fs::path source = LUMETRA_SOURCE_DIR;
    const fs::path view = checkout();
    fs::create_directories(view / "scripts");
    fs::create_directories(view / "build");
    for (const auto& e : fs::directory_iterator(source)) {
      const std::string name = e.path().filename();
      if (name == "scripts" || name == "build" || name == ".git") continue;
      fs::create_directory_symlink(e.path(), view / name);
    }
    for (const auto& e : fs::directory_iterator(source / "scripts")) {
      if (e.path().filename() != "dev") fs::create_symlink(e.path(), view / "scripts" / e.path().filename());
    }
    fs::create_directory_symlink(LUMETRA_BINARY_DIR, view / "build/dev");
    WriteFile((view / "scripts/dev").string(),
              "#!/bin/sh\n"
              "# scripts/dev of the README's commands: `run` runs the quvex of the tested build.\n"
              "[ \"$1\" = run ] || { echo \"scripts/dev: only 'run' here, not '$1'\" >&2; exit 2; }\n"
              "shift\n"
              "exec '" QUVEX_BINARY "' \"$@\"\n");
    fs::permissions(view / "scripts/dev", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  }

  // Runs the README's block `name` with bash in the checkout view; fails the
  // test when the README has no such block.
  Output RunBlock(const std::string& name) {
    const std::string block = MarkedBlock(readme_, name);
    EXPECT_FALSE(block.empty()) << "README.md has no shell block marked <!-- try-it: " << name << " -->";
    const std::string script = dir_.Join(name + ".sh");
    WriteFile(script, "set -euo pipefail\n" + block);
    lumetra::clitest::RunOptions options;
    options.env = env_;
    options.workdir = checkout().string();
    options.scratch = dir_.path();
    options.close_stdin = true;
    return lumetra::clitest::RunProgram("/bin/bash", {"-x", script}, options);
  }
  // The answer the README shows for block `name`.
  std::string Answer(const std::string& name) const { return MarkedBlock(readme_, name + " answer"); }

  Output Quvex(std::vector<std::string> args) {
    lumetra::clitest::RunOptions options;
    options.env = env_;
    options.workdir = dir_.Join("work");
    options.scratch = dir_.path();
    options.close_stdin = true;
    return lumetra::clitest::RunProgram(QUVEX_BINARY, args, options);
  }
  // The agents that runs started on this host, from their port files.
  std::vector<pid_t> AgentPIDs() const {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_.Join("tmp"), ec)) {
      const std::string n = e.path().filename();
      if (n.rfind("quvex-agent_", 0) == 0 && n.ends_with(".port")) out.push_back(std::stoi(n.substr(12, n.size() - 17)));
    }
    return out;
  }
  fs::path checkout() const { return dir_.Join("checkout"); }
  // Every regular file below the test's temporary folder whose name starts
  // with `prefix` and ends with `suffix`.
  std::vector<fs::path> FilesInTmp(const std::string& prefix, const std::string& suffix) const {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(dir_.Join("tmp"))) {
      const std::string n = e.path().filename();
      if (e.is_regular_file() && n.starts_with(prefix) && n.ends_with(suffix)) out.push_back(e.path());
    }
    return out;
  }

  lumetra::clitest::TempDir dir_{"quvex-readme"};
  std::map<std::string, std::string> env_;
  std::string readme_;
  int port_ = 0;
};

// The quvex block: the sample package installed, this host as the target, a
// stored run, its render and the SQL answer the README shows; the block's
// last command stops the daemon its first one started.
TEST_F(ReadmeTryIt, StoredRunRenderAndSQLAnswerWithTheSamplePackage) {
  const std::string answer = Answer("quvex");
  ASSERT_FALSE(answer.empty()) << "README.md shows no answer marked <!-- try-it: quvex answer -->";
  const Output r = RunBlock("quvex");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr(answer)) << r.err;

  // The one run is stored in the test's home, with the table the tool wrote.
  std::vector<fs::path> runs;
  for (const auto& e : fs::directory_iterator(dir_.Join("home/.local/share/quvexd/runs"))) {
    if (e.is_directory()) runs.push_back(e.path());
  }
  ASSERT_EQ(runs.size(), 1u) << r.out << r.err;
  EXPECT_EQ(ReadFile((runs[0] / "tool/e2e_rows/0/rows.csv").string()), "n,label\n1,started\n2,ready\n3,exit 0\n");
  EXPECT_THAT(r.out, HasSubstr(runs[0].filename().string())) << "run list names the run";
  EXPECT_FALSE(lumetra::testsupport::PortAnswers(port_)) << "the daemon still answers after the block";
}

// The cr-vavuziz block: a perf recording made into a capture directory and
// analysed, with the functions report written where the block says.
TEST_F(ReadmeTryIt, AnalyserReportsOfAPerfRecording) {
  lumetra::clitest::RunOptions options;
  options.env = env_;
  options.scratch = dir_.path();
  options.close_stdin = true;
  const Output probe =
      lumetra::clitest::RunProgram("/usr/bin/perf", {"record", "-q", "-e", "cpu-clock", "-o", dir_.Join("probe.data"),
                                                     "--", "true"}, options);
  if (probe.code != 0) GTEST_SKIP() << "perf cannot record on this machine: " << probe.out << probe.err;

  const Output r = RunBlock("cr-vavuziz");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const auto reports = FilesInTmp("functions-", ".csv");
  ASSERT_EQ(reports.size(), 1u) << r.out << r.err;
  const std::string report = ReadFile(reports[0].string());
  EXPECT_GE(std::count(report.begin(), report.end(), '\n'), 2) << "no function in the report:\n" << report;
  EXPECT_THAT(r.out, HasSubstr(reports[0].filename().string())) << "the block lists its reports";
}

}  // namespace
