// The whole command line on this host: the real `quvex`, the daemon it
// starts on a private port and the agent bundle it deploys, with the sample
// extension package of examples/sample-package (a recipe that launches the
// workload through a scripted tool, which stores a CSV table of three rows,
// and renders that table).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <pwd.h>
#include <poll.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "quarv-cli/cmd/clitest/clitest.h"
#include "quarv-cli/cmd/clitest/daemontest.h"
#include "quarv-cli/cmd/clitest/runquvex.h"
#include "quarv-engine/testsupport/memorygroup.h"
#include "quarv-engine/testsupport/net.h"
#include "quarv-engine/util/fd/fd.h"
#include "quarv-engine/util/procstat/procstat.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using lumetra::clitest::Output;
using lumetra::testsupport::PortAnswers;
using lumetra::testsupport::ReadFile;
using lumetra::testsupport::WriteFile;

std::vector<nlohmann::json> JSONLines(const std::string& text, std::vector<std::string>* bad = nullptr) {
  std::vector<nlohmann::json> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
      if (bad) bad->push_back(line);
      continue;
    }
    out.push_back(j);
  }
  return out;
}

// Replaces the bytes of an executable file. The kernel keeps a program's
// file from being written until the last thread of every process running it
// has let go of it, which can be a moment after the process shows as a
// zombie; until then opening it for writing fails with ETXTBSY. Returns the
// error, or an empty text.
std::string OverwriteExecutable(const std::string& path, const std::string& bytes) {
  int fd = -1;
  for (int i = 0; i < 500; ++i) {
    fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd >= 0 || errno != ETXTBSY) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (fd < 0) return std::string("cannot open ") + path + ": " + std::strerror(errno);
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n =
        lumetra::util::RetryOnEINTR([&] { return ::write(fd, bytes.data() + done, bytes.size() - done); });
    if (n <= 0) {
      const std::string error = std::string("cannot write ") + path + ": " + std::strerror(errno);
      ::close(fd);
      return error;
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return "";
}

// Whether `pid` is still a process that runs (a zombie does not).
bool Alive(pid_t pid) {
  return lumetra::util::ProcessRuns(pid);
}

class EndToEnd : public lumetra::clitest::LocalDaemonTest {
 protected:
  EndToEnd() : LocalDaemonTest(QUVEX_BINARY, "quvex-e2e") {}

  void SetUp() override {
    LocalDaemonTest::SetUp();
    const std::string extensions = dir_.Join("home/.local/share/quvexd/extensions");
    fs::create_directories(extensions);
    fs::copy(E2E_PACKAGE_DIR, extensions + "/e2e", fs::copy_options::recursive);
    // The package ships no tool bundle; its tools folder is empty, which a
    // source tree cannot hold.
    fs::create_directories(extensions + "/e2e/tools");
  }
  void TearDown() override {
    LocalDaemonTest::TearDown();
    KillAgents();
  }

  // The one envelope of a `--json` command.
  nlohmann::json RunJSON(std::vector<std::string> args, int code = 0) {
    args.insert(args.begin(), "--json");
    Output r = Run(args);
    EXPECT_EQ(r.code, code) << r.out << r.err;
    auto lines = JSONLines(r.out);
    EXPECT_EQ(lines.size(), 1u) << r.out << r.err;
    return lines.empty() ? nlohmann::json() : lines.back();
  }

  std::string PIDFile() const {
    return dir_.Join("home/.local/state/quvexd/quvexd_127-0-0-1_" + std::to_string(port_) + ".pid");
  }
  // A run of the sample recipe; its ID.
  std::string Record() {
    Output r = Run({"--json", "recipe", "run", "e2e_sample", "--target", "here", "--workload", "true",
                    "--deploy-tools"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    auto lines = JSONLines(r.out);
    return lines.empty() ? "" : lines.back()["data"]["run_id"].value("value", "");
  }
  nlohmann::json Metadata(const std::string& id) const {
    return nlohmann::json::parse(ReadFile(dir_.Join("home/.local/share/quvexd/runs/" + id + "/metadata.json")),
                                 nullptr, false);
  }

  // Runs `command` (a quvex command line without the program and its port)
  // in a tmux pane of 200 columns until it exits (at most a minute);
  // `while_running` is called with the pane's text on every look until it
  // answers true once. The pane's last text.
  std::string InTmux(const std::string& name, const std::string& command,
                     const std::function<bool(const std::string&)>& while_running = nullptr) {
    const std::string server = "quvex-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(port_);
    std::string envs;
    for (const auto& [k, v] : env_) envs += k + "='" + v + "' ";
    const std::string script = dir_.Join(name + ".sh");
    WriteFile(script, "cd '" + dir_.Join("work") + "' && env -i " + envs + "'" + QUVEX_BINARY + "' -p " +
                          std::to_string(port_) + " " + command + "; echo EXIT=$?; sleep 600\n");
    EXPECT_EQ(std::system(("tmux -L " + server + " new-session -d -x 200 -y 60 -s s 'sh " + script + "'").c_str()),
              0);
    std::string pane;
    bool called = while_running == nullptr;
    for (int i = 0; i < 1200 && pane.find("EXIT=") == std::string::npos; ++i) {
      std::this_thread::sleep_for(50ms);
      const std::string capture = dir_.Join(name + ".pane");
      std::system(("tmux -L " + server + " capture-pane -p -t s > '" + capture + "'").c_str());
      pane = ReadFile(capture);
      if (!called && while_running(pane)) called = true;
    }
    std::system(("tmux -L " + server + " kill-server").c_str());
    return pane;
  }
  void SendKeys(const std::string& keys) {
    const std::string server = "quvex-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(port_);
    std::system(("tmux -L " + server + " send-keys -t s " + keys).c_str());
  }
};

// The cores counted by the "CPU cores" section of `run info`: the sum of
// its "  <name>: N core(s), MIDR ..., clusterID ..." lines; 0 without one.
// The cpuN folders under /sys/devices/system/cpu.
unsigned SysfsCores() {
  static const std::regex name(R"(cpu[0-9]+)");
  unsigned n = 0;
  for (const auto& e : fs::directory_iterator("/sys/devices/system/cpu")) {
    if (e.is_directory() && std::regex_match(e.path().filename().string(), name)) ++n;
  }
  return n;
}

unsigned ListedCores(const std::string& info) {
  const size_t at = info.find("\nCPU cores\n");
  if (at == std::string::npos) return 0;
  std::istringstream lines(info.substr(at + 11));
  const std::regex kind(R"(  .*: ([0-9]+) cores?, MIDR .*, clusterID .*)");
  unsigned total = 0;
  std::string line;
  while (std::getline(lines, line) && line.rfind("  ", 0) == 0) {
    std::smatch m;
    if (!std::regex_match(line, m, kind)) {
      ADD_FAILURE() << "not a line of a kind of core: " << line;
      return 0;
    }
    total += static_cast<unsigned>(std::stoul(m[1].str()));
  }
  return total;
}

// Record, list, inspect, render, query, export and import, then stop the
// daemon: every step through the program as a user runs it.
TEST_F(EndToEnd, RecordRenderQueryExportImportAndStop) {
  Output recorded = Run({"--json", "recipe", "run", "e2e_sample", "--target", "here", "--workload",
                         "/bin/sh -c 'echo ready'", "--deploy-tools"});
  ASSERT_EQ(recorded.code, 0) << recorded.out << recorded.err;
  std::vector<std::string> bad;
  auto lines = JSONLines(recorded.out, &bad);
  EXPECT_THAT(bad, ::testing::IsEmpty()) << recorded.out;
  ASSERT_GE(lines.size(), 3u) << recorded.out;
  std::vector<std::string> stages;
  std::set<std::string> ids;
  for (const auto& l : lines) {
    EXPECT_EQ(l["code"], "0") << l.dump();
    const std::string stage = l["data"].value("stage", "");
    if (stages.empty() || stages.back() != stage) stages.push_back(stage);
    ids.insert(l["data"]["run_id"].value("value", ""));
  }
  ASSERT_EQ(ids.size(), 1u) << recorded.out;
  const std::string id = *ids.begin();
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(stages.front(), "Recipe started: e2e_sample value:\"" + id + "\"");
  EXPECT_EQ(stages.back(), "Recipe completed: e2e_sample");
  // The recipe's own stages, in their order, between the run's fixed ones.
  auto preparing = std::find(stages.begin(), stages.end(), "Preparing");
  auto capturing = std::find(stages.begin(), stages.end(), "Capturing");
  ASSERT_NE(preparing, stages.end()) << recorded.out;
  ASSERT_NE(capturing, stages.end()) << recorded.out;
  EXPECT_LT(preparing, capturing);
  EXPECT_EQ(lines.back()["data"]["progress"], 100);

  // The table as the tool stored it: the workload's output came back
  // through the agent.
  EXPECT_EQ(ReadFile(dir_.Join("home/.local/share/quvexd/runs/" + id + "/tool/e2e_rows/0/rows.csv")),
            "n,label\n1,started\n2,ready\n3,exit 0\n");

  auto listed = RunJSON({"run", "list"});
  ASSERT_EQ(listed["data"]["runs"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["data"]["runs"][0]["id"], id);
  EXPECT_EQ(listed["data"]["runs"][0]["run_result"], "success");

  Output info = Run({"run", "info", id});
  ASSERT_EQ(info.code, 0) << info.out << info.err;
  EXPECT_THAT(info.out, HasSubstr("  Result: success\n"));
  EXPECT_THAT(info.out, HasSubstr("\nRecipe\n  Name: e2e_sample\n  Workload Type: Launch\n"
                                  "  Command: /bin/sh -c 'echo ready'\n"));
  // Every core of this machine is listed once: the lines of one kind of
  // core (name, MIDR and cluster) together count them all, however the
  // machine groups its cores into clusters. The machine's cores are its
  // cpuN folders in sysfs, offline ones included (the count of processors
  // online can be smaller).
  EXPECT_EQ(ListedCores(info.out), SysfsCores()) << info.out;

  // Render: the one CSV renderer of the recipe's render stage.
  auto rendered = RunJSON({"run", "render", id});
  const auto& invocation = rendered["data"]["invocation"];
  const std::string session = invocation.value("session_id", "");
  ASSERT_FALSE(session.empty()) << rendered.dump();
  ASSERT_EQ(invocation["invocation_statuses"].size(), 1u) << rendered.dump();
  for (const auto& s : invocation["invocation_statuses"]) {
    EXPECT_EQ(s["Status"], nlohmann::json::parse(R"({"Success":{}})")) << rendered.dump();
  }
  EXPECT_EQ(rendered["data"]["preparation"]["renderers"][0]["renderer"], "CSV");
  std::string table;
  for (const auto& e : invocation["manifest"]["entry"]) {
    if (e.contains("renderer_id") && e["renderer_id"].value("value", "") == "rows") table = e.value("table_name", "");
  }
  ASSERT_FALSE(table.empty()) << rendered.dump();

  const std::string count = "SELECT count(*) AS n FROM \"" + table + "\"";
  auto counted = RunJSON({"render", "query", session, count});
  EXPECT_EQ(counted["data"]["rows"], nlohmann::json::parse(R"([{"n":3}])")) << counted.dump();
  Output boxed = Run({"render", "query", session, count});
  ASSERT_EQ(boxed.code, 0) << boxed.out << boxed.err;
  EXPECT_THAT(boxed.out, HasSubstr("┃ " + count + " ┃\n"));
  EXPECT_THAT(boxed.out, ContainsRegex("┃ +N ┃\n"));
  EXPECT_THAT(boxed.out, ContainsRegex("┃ +3 ┃\n"));
  auto rows = RunJSON({"render", "query", session, "SELECT n, label FROM \"" + table + "\" ORDER BY n"});
  EXPECT_EQ(rows["data"]["rows"],
            nlohmann::json::parse(R"([{"label":"started","n":1},{"label":"ready","n":2},{"label":"exit 0","n":3}])"))
      << rows.dump();

  Output closed = Run({"render", "close", session});
  EXPECT_EQ(closed.code, 0) << closed.out << closed.err;
  Output sessions = Run({"render", "list"});
  EXPECT_EQ(sessions.code, 0);
  EXPECT_EQ(sessions.out, "0 render sessions found\n");

  // Export and import give a new run that reads as the old one.
  Output exported = Run({"run", "export", id, "out"});
  ASSERT_EQ(exported.code, 0) << exported.out << exported.err;
  ASSERT_TRUE(fs::exists(dir_.Join("work/out/" + id + ".zip")));
  auto imported = RunJSON({"run", "import", "out/" + id + ".zip"});
  std::string copy;
  for (const auto& [k, v] : imported["data"].items()) {
    if (v.is_string() && v.get<std::string>() != id && v.get<std::string>().size() == id.size()) copy = v;
  }
  if (copy.empty()) {
    const auto all = RunJSON({"run", "list"});
    for (const auto& r : all["data"]["runs"]) {
      if (r["id"] != id) copy = r["id"];
    }
  }
  ASSERT_FALSE(copy.empty()) << imported.dump();
  EXPECT_NE(copy, id);
  Output copy_info = Run({"run", "info", copy});
  ASSERT_EQ(copy_info.code, 0) << copy_info.out << copy_info.err;
  std::string original = info.out, copied = copy_info.out;
  for (auto* text : {&original, &copied}) {
    for (const std::string& run_id : {id, copy}) {
      for (size_t p; (p = text->find(run_id)) != std::string::npos;) text->replace(p, run_id.size(), "<id>");
    }
  }
  EXPECT_EQ(copied, original);

  // The stop takes the daemon and the agent it started with it.
  const std::string pid_text = ReadFile(PIDFile());
  ASSERT_FALSE(pid_text.empty());
  const pid_t daemon = std::stoi(pid_text);
  const auto agents = AgentPIDs();
  ASSERT_FALSE(agents.empty());
  for (pid_t a : agents) EXPECT_TRUE(Alive(a)) << a;
  Output stopped = Run({"daemon", "stop"});
  EXPECT_EQ(stopped.code, 0) << stopped.out << stopped.err;
  for (int i = 0; i < 250 && (Alive(daemon) || std::any_of(agents.begin(), agents.end(), Alive)); ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(Alive(daemon));
  for (pid_t a : agents) EXPECT_FALSE(Alive(a)) << a;
  EXPECT_FALSE(PortAnswers(port_));
}

// In a terminal the run shows its progress display and then its ID; the
// cancel key ends a run whose workload would go on for two minutes, and the
// run's result is recorded.
TEST_F(EndToEnd, TerminalDisplayAndTheCancelKey) {
  const std::string pane =
      InTmux("done", "recipe run e2e_sample --target here --workload \"/bin/sh -c 'echo ready'\" --deploy-tools");
  ASSERT_THAT(pane, HasSubstr("EXIT=0")) << pane;
  EXPECT_THAT(pane, HasSubstr("Preparing - [")) << pane;
  EXPECT_THAT(pane, ContainsRegex("Capturing - \\[#+\\] 100\\.00% \\([0-9.]+s\\) done")) << pane;
  const size_t at = pane.find("Run ID: ");
  ASSERT_NE(at, std::string::npos) << pane;
  EXPECT_GT(at, pane.rfind("Capturing - [")) << pane;
  const std::string id = pane.substr(at + 8, pane.find_first_of(" \n", at + 8) - at - 8);
  EXPECT_EQ(Metadata(id).value("run.result", ""), "success") << id;

  // The workload outlasts the pane's watch: the run's end shows the key
  // ended it.
  bool pressed = false;
  const std::string cancelled = InTmux("cancel", "recipe run e2e_sample --target here --workload 'sleep 3600'",
                                       [&](const std::string& text) {
                                         if (text.find("Capturing - [") == std::string::npos) return false;
                                         std::this_thread::sleep_for(500ms);  // the workload runs
                                         pressed = true;
                                         SendKeys("c");
                                         return true;
                                       });
  ASSERT_TRUE(pressed) << cancelled;
  // A cancelled run is an outcome of severity Info, not a failure.
  EXPECT_THAT(cancelled, HasSubstr("[Info]: The operation was canceled.\nEXIT=0")) << cancelled;
  EXPECT_THAT(cancelled, ContainsRegex("Capturing - \\[ *\\] \\([0-9.]+s\\) FAILED")) << cancelled;
  EXPECT_THAT(cancelled, HasSubstr("Run ID: ")) << cancelled;
  auto runs = RunJSON({"run", "list"})["data"]["runs"];
  ASSERT_EQ(runs.size(), 2u) << runs.dump();
  std::string other;
  for (const auto& r : runs) {
    if (r["id"] != id) other = r["id"];
  }
  ASSERT_FALSE(other.empty());
  const std::string result = Metadata(other).value("run.result", "");
  EXPECT_NE(result, "");
  EXPECT_NE(result, "in_progress");
  EXPECT_NE(result, "success");
}

// How a run ends tells who ended it. The user's cancel (the cancel key, or
// a second interrupt after the first asked the run to stop) is an Info
// outcome and the command exits 0; a run the daemon's stop ended (asked by
// `daemon stop` or by a signal) is a failure the command reports with its
// reason and a non-zero status. The
// run is recorded as neither in progress nor a success either way. The
// "hold" tool is the sample's with a stop that does nothing, so the second
// interrupt finds the run still going; with the sample's own tool the two
// interrupts come at once.
TEST_F(EndToEnd, HowARunEndsSaysWhoEndedIt) {
  const std::string package = dir_.Join("home/.local/share/quvexd/extensions/e2e");
  auto replace_all = [](std::string text, const std::string& from, const std::string& to) {
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
      text.replace(at, from.size(), to);
    }
    return text;
  };
  const std::string tool = ReadFile(package + "/tool-integrations/e2e_rows.js");
  ASSERT_THAT(tool, HasSubstr("onStop: function () {"));
  WriteFile(package + "/tool-integrations/e2e_hold.js",
            replace_all(replace_all(tool, "onStop: function () {", "onStop: function () { return;"), "e2e_rows",
                        "e2e_hold"));
  WriteFile(package + "/recipes/e2e_hold.js",
            replace_all(replace_all(ReadFile(package + "/recipes/e2e_sample.js"), "e2e_sample", "e2e_hold"),
                        "e2e_rows", "e2e_hold"));
  auto logs = [&] {
    std::string text;
    for (const auto& e : fs::recursive_directory_iterator(dir_.Join("home"))) {
      if (e.is_regular_file() && e.path().extension() == ".log") text += ReadFile(e.path().string());
    }
    return text;
  };
  auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; ++at) ++n;
    return n;
  };
  enum class End { kKey, kInterrupts, kDaemonStop, kDaemonSignal };
  struct Case {
    std::string name;
    std::string recipe;
    End end;
    bool json;
  };
  const std::vector<Case> cases = {
      {"key", "e2e_hold", End::kKey, false},
      {"key-json", "e2e_hold", End::kKey, true},
      {"interrupts", "e2e_hold", End::kInterrupts, false},
      {"interrupts-json", "e2e_hold", End::kInterrupts, true},
      {"interrupts-sample", "e2e_sample", End::kInterrupts, false},
      {"daemon-stop", "e2e_hold", End::kDaemonStop, false},
      {"daemon-stop-json", "e2e_hold", End::kDaemonStop, true},
      {"daemon-sigterm", "e2e_hold", End::kDaemonSignal, false},
  };
  // A workload this test alone runs, told apart from every other by its
  // argument.
  const std::string seconds = "3599." + std::to_string(port_);
  auto workload_running = [&] {
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string cmdline = ReadFile(e.path().string() + "/cmdline");
      if (cmdline == "sleep" + std::string(1, '\0') + seconds + std::string(1, '\0')) return true;
    }
    return false;
  };
  bool deployed = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Run({"daemon", "start"}).code, 0);
    const std::string scratch = dir_.Join("scratch-" + c.name);
    fs::create_directories(scratch);
    // Standard input is a terminal (the keys are read from one only) that
    // the test types on.
    int terminal = -1, typed = -1;
    ASSERT_EQ(::openpty(&terminal, &typed, nullptr, nullptr, nullptr), 0);
    lumetra::testsupport::SpawnSpec spec;
    spec.argv = {QUVEX_BINARY, "-p", std::to_string(port_)};
    if (c.json) spec.argv.push_back("--json");
    for (const char* a : {"recipe", "run"}) spec.argv.push_back(a);
    spec.argv.push_back(c.recipe);
    for (const char* a : {"--target", "here", "--workload"}) spec.argv.push_back(a);
    spec.argv.push_back("sleep " + seconds);
    if (!deployed) spec.argv.push_back("--deploy-tools");
    deployed = true;
    spec.env.emplace();
    for (const auto& [k, v] : env_) spec.env->push_back(k + "=" + v);
    spec.workdir = dir_.Join("work");
    spec.Dup(typed, STDIN_FILENO).Close(terminal).Close(typed);
    spec.Open(STDOUT_FILENO, scratch + "/out", O_WRONLY | O_CREAT | O_TRUNC);
    spec.Open(STDERR_FILENO, scratch + "/err", O_WRONLY | O_CREAT | O_TRUNC);
    const pid_t cli = lumetra::testsupport::Spawn(spec);
    ::close(typed);
    ASSERT_GT(cli, 0);
    bool running = false;
    for (int i = 0; i < 1200 && !running; ++i) {
      running = workload_running();
      if (!running) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(running) << ReadFile(scratch + "/out") << ReadFile(scratch + "/err");
    switch (c.end) {
      case End::kKey:
        EXPECT_EQ(::write(terminal, "c\n", 2), 2);
        break;
      case End::kInterrupts:
        if (c.recipe == "e2e_hold") {
          // The second interrupt once the daemon has had the stop of the
          // first, which the tool ignores.
          const size_t stops = count(logs(), "Stop request received");
          ::kill(cli, SIGINT);
          bool stopped = false;
          for (int i = 0; i < 1200 && !stopped; ++i) {
            stopped = count(logs(), "Stop request received") > stops;
            if (!stopped) std::this_thread::sleep_for(100ms);
          }
          EXPECT_TRUE(stopped) << logs();
        } else {
          ::kill(cli, SIGINT);
          std::this_thread::sleep_for(20ms);
        }
        ::kill(cli, SIGINT);
        break;
      case End::kDaemonStop:
        EXPECT_EQ(Run({"daemon", "stop"}).code, 0);
        break;
      case End::kDaemonSignal: {
        const std::string pid = ReadFile(PIDFile());
        ASSERT_FALSE(pid.empty());
        EXPECT_EQ(::kill(std::stoi(pid), SIGTERM), 0);
        break;
      }
    }
    int status = 0;
    pid_t waited = 0;
    for (int i = 0; i < 1200 && waited == 0; ++i) {
      waited = ::waitpid(cli, &status, WNOHANG);
      if (waited == 0) std::this_thread::sleep_for(100ms);
    }
    if (waited == 0) {
      ADD_FAILURE() << "the command did not end within 2 minutes";
      ::kill(cli, SIGKILL);
      ::waitpid(cli, &status, 0);
    }
    ::close(terminal);
    const std::string out = ReadFile(scratch + "/out"), err = ReadFile(scratch + "/err");
    ASSERT_TRUE(WIFEXITED(status)) << out << err;
    EXPECT_THAT(out + err, Not(HasSubstr("SCRIPTED_STAGE_ERROR"))) << out << err;
    const bool by_user = c.end == End::kKey || c.end == End::kInterrupts;
    if (by_user) {
      EXPECT_EQ(WEXITSTATUS(status), 0) << out << err;
    } else {
      EXPECT_NE(WEXITSTATUS(status), 0) << out << err;
    }
    if (c.json) {
      const auto lines = JSONLines(out);
      ASSERT_FALSE(lines.empty()) << out << err;
      const auto& envelope = lines.back();
      EXPECT_EQ(envelope["code"], "-1") << envelope.dump();
      EXPECT_EQ(envelope["error"]["message_code"], by_user ? "engine.common.USER_CANCELED"
                                                           : "engine.grpcserver.api_quarv.DAEMON_STOPPED")
          << envelope.dump();
      EXPECT_EQ(envelope["error"]["severity"], by_user ? "Info" : "Error") << envelope.dump();
    } else if (by_user) {
      EXPECT_THAT(out + err, HasSubstr("[Info]: The operation was canceled.")) << out << err;
    } else {
      EXPECT_THAT(out + err, HasSubstr("[Error]: The run was ended because the daemon stopped.")) << out << err;
      EXPECT_THAT(out + err, Not(HasSubstr("The operation was canceled."))) << out << err;
    }
    if (PortAnswers(port_)) Run({"daemon", "stop"});
    for (const auto& e : fs::directory_iterator(dir_.Join("home/.local/share/quvexd/runs"))) {
      const std::string result = Metadata(e.path().filename()).value("run.result", "");
      EXPECT_NE(result, "in_progress") << e.path();
      EXPECT_NE(result, "success") << e.path();
    }
  }
}

// A value of --param-file or --env-file that is not UTF-8 is refused by the
// command line with the file, the line and the name, before anything is sent
// (no daemon is started, no run made), and never as the protocol library's
// own complaint.
TEST_F(EndToEnd, AssignmentFilesThatAreNotUTF8AreRefusedBeforeAnythingIsSent) {
  WriteFile(dir_.Join("work/params"), "A=1\nSECRET=hunter2\xED\xA0\x80\n");
  for (const std::string flag : {"--param-file", "--env-file"}) {
    SCOPED_TRACE(flag);
    Output r = Run({"recipe", "run", "e2e_sample", "--target", "here", "--workload", "true", flag, "params"});
    EXPECT_NE(r.code, 0) << r.out << r.err;
    EXPECT_THAT(r.out + r.err, HasSubstr("Line 2 of the file `params` given with `" + flag +
                                         "` is not valid UTF-8 (the assignment of \"SECRET\")."))
        << r.out << r.err;
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("hunter2"))) << r.out << r.err;
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("libprotobuf"))) << r.out << r.err;
    EXPECT_FALSE(PortAnswers(port_));
  }
  EXPECT_FALSE(fs::exists(dir_.Join("home/.local/share/quvexd/runs")) &&
               !fs::is_empty(dir_.Join("home/.local/share/quvexd/runs")));
}

// A request whose text would not be UTF-8 (a relative path taken from a
// current folder whose name is not) is refused with the request and the
// field named, before it is sent, and never as the protocol library's own
// complaint; nothing reaches the daemon's store.
TEST_F(EndToEnd, ARequestWhoseTextIsNotUTF8IsRefusedByItsFieldBeforeItIsSent) {
  const std::string odd = dir_.Join("work/odd\xFF" "folder");
  fs::create_directories(odd);
  WriteFile(odd + "/x.zip", "not a run");
  const struct {
    std::vector<std::string> args;
    std::string request, field;
  } cases[] = {
      {{"run", "import", "x.zip"}, "quarv.RunImportRequest", "external_run_path"},
      {{"support", "collect", "--output-dir", "."}, "quarv.CreateSupportPackageRequest", "output_directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    std::vector<std::string> all = {"-p", std::to_string(port_)};
    all.insert(all.end(), c.args.begin(), c.args.end());
    lumetra::clitest::RunOptions options;
    options.env = env_;
    options.workdir = odd;
    options.scratch = dir_.path();
    options.close_stdin = true;
    Output r = lumetra::clitest::RunProgram(bin_, all, options);
    EXPECT_NE(r.code, 0) << r.out << r.err;
    EXPECT_THAT(r.out + r.err, HasSubstr("The request `" + c.request + "` cannot be sent: its text field `" + c.field +
                                         "` is not valid UTF-8."))
        << r.out << r.err;
    EXPECT_THAT(r.out + r.err, HasSubstr("engine.grpcconnection.REQUEST_NOT_UTF8")) << r.out << r.err;
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("libprotobuf"))) << r.out << r.err;
  }
  Output listed = Run({"run", "list"});
  EXPECT_EQ(listed.code, 0) << listed.out << listed.err;
  EXPECT_THAT(listed.out, HasSubstr("0 runs found")) << listed.out;
}

// What the tools of one run write into its run files is bounded by the
// largest run the store takes (`run-import-max-bytes`): the write that would
// pass it is refused with the reason and fails the run, and what was written
// before stays in the file.
TEST_F(EndToEnd, ARunsFilesStopAtTheLargestRunTheStoreTakes) {
  constexpr int kLimit = 1 << 20, kChunk = 256 << 10;
  WriteFile(dir_.Join("home/.config/quvexd/quvex.yml"), "run-import-max-bytes: " + std::to_string(kLimit) + "\n");
  const std::string package = dir_.Join("home/.local/share/quvexd/extensions/e2e");
  WriteFile(package + "/tool-integrations/e2e_fill.js", R"(
var tool = {
  name: 'e2e_fill', version: '1.0',
  description: { short: 'Fills a run file', long: 'Appends to one run file until the run refuses.' },
  parameters: [], SupportsWorkloadLaunch: true,
  probe: async function () { return { available: true, capabilities: {}, advice: [] }; },
  validate: function () { return []; },
  run: async function (engine, context) {
    var f = await engine.createRunFile('fill.txt', { name: 'e2e_fill/data', version: '1.0' });
    var chunk = 'x'.repeat()" + std::to_string(kChunk) + R"();
    for (var i = 0; i < 8; ++i) await f.append(chunk);
    await f.close();
  },
  reformat: async function () {}, onStop: function () {}, onCancel: function () {},
};
)");
  std::string recipe = ReadFile(package + "/recipes/e2e_sample.js");
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"e2e_sample", "e2e_fill"}, {"e2e_rows", "e2e_fill"}}) {
    for (size_t at = 0; (at = recipe.find(from, at)) != std::string::npos; at += to.size()) recipe.replace(at, from.size(), to);
  }
  WriteFile(package + "/recipes/e2e_fill.js", recipe);
  Output r = Run({"recipe", "run", "e2e_fill", "--target", "here", "--workload", "true", "--deploy-tools"});
  EXPECT_NE(r.code, 0) << r.out << r.err;
  EXPECT_THAT(r.out + r.err, HasSubstr("A tool's write of 256 KiB to the run file `")) << r.out << r.err;
  EXPECT_THAT(r.out + r.err, HasSubstr("the run's files may take 1.0 MiB in all, and 1.0 MiB are written."))
      << r.out << r.err;
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(dir_.Join("home/.local/share/quvexd/runs"))) {
    if (e.path().filename() == "fill.txt") files.push_back(e.path());
  }
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(fs::file_size(files[0]), static_cast<uintmax_t>(kLimit));
  if (PortAnswers(port_)) Run({"daemon", "stop"});
}

// `daemon start` on a port another program listens on: the refusal is
// given once, with its reason, in both output forms, and no line of the
// server's framework reaches the user.
TEST_F(EndToEnd, DaemonStartOnABusyPortGivesTheRefusalOnce) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(listener, 1), 0);
  const std::string code = "cli.service.server.CANNOT_START_NEW_SERVER";
  auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; ++at) ++n;
    return n;
  };
  Output text = Run({"daemon", "start"});
  EXPECT_EQ(text.code, 1) << text.out << text.err;
  const std::string all = text.out + text.err;
  EXPECT_EQ(count(all, "[Code]: " + code), 1u) << all;
  EXPECT_EQ(count(all, "[Error]: "), 1u) << all;
  EXPECT_EQ(count(all, "[Explanation]: "), 1u) << all;
  EXPECT_THAT(all, HasSubstr("already running")) << all;
  EXPECT_THAT(all, Not(ContainsRegex("chttp2|grpc|E[0-9]{4} "))) << all;
  auto json = RunJSON({"daemon", "start"}, 1);
  EXPECT_EQ(json["error"].value("message_code", ""), code) << json.dump();
  const std::string explanation = json["error"].value("explanation", "");
  EXPECT_EQ(count(explanation, "cannot start a new server"), 1u) << json.dump();
  EXPECT_THAT(explanation, HasSubstr("already running")) << json.dump();
  EXPECT_THAT(explanation, Not(HasSubstr("[Code]"))) << json.dump();
  ::close(listener);
}

// The memory a stage's script allocated goes back once the stage is over:
// after a stage that filled 300 MiB and let it go, the daemon's resident
// size comes back down to about what it was after a stage that filled 1 MiB.
TEST_F(EndToEnd, AStagesMemoryIsReturnedAfterTheStage) {
  const std::string package = dir_.Join("home/.local/share/quvexd/extensions/e2e");
  for (int mib : {1, 300}) {
    const std::string name = "e2e_fill" + std::to_string(mib);
    WriteFile(package + "/recipes/" + name + ".js",
              "var recipe = { Name: '" + name + "', Title: 'Fill', Version: '1.0.0', api_version: '1.0',\n"
              "  Description: 'Fills memory in a stage and lets it go.', Deployments: [], Parameters: [],\n"
              "  RunStages: [{Name: 'Filling', Description: '', Exec: function (api) {\n"
              "    var rows = [];\n"
              "    for (var i = 0; i < " + std::to_string(mib) + "; i++) rows.push(new Uint8Array(1 << 20).fill(i & 255));\n"
              "    api.logInfo('filled ' + rows.length + ' MiB');\n"
              "    rows = null;\n"
              "  }}],\n"
              "  ReadyStages: [], RenderStages: [] };\n");
  }
  // Under AddressSanitizer freed blocks wait in its quarantine (256 MiB by
  // default) before they are reused or returned: a small one lets the
  // daemon's own handling of the memory show.
  if (env_.count("ASAN_OPTIONS")) env_["ASAN_OPTIONS"] += ":quarantine_size_mb=1";
  ASSERT_EQ(Run({"daemon", "start"}).code, 0);
  const pid_t daemon = std::stoi(ReadFile(PIDFile()));
  // A field of the daemon's /proc status in MiB; -1 without it.
  auto status_mib = [&](const std::string& field) {
    std::istringstream status(ReadFile("/proc/" + std::to_string(daemon) + "/status"));
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1)) / 1024;
    }
    return -1L;
  };
  auto rss_mib = [&] { return status_mib("VmRSS"); };
  auto fill = [&](int mib) {
    Output r = Run({"recipe", "run", "e2e_fill" + std::to_string(mib), "--target", "here", "--workload", "true",
                    "--deploy-tools"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
  };
  // Twice small, so that what a first run loads for good is in the baseline.
  fill(1);
  fill(1);
  const long before = rss_mib();
  ASSERT_GT(before, 0);
  fill(300);
  // The stage did hold its 300 MiB.
  EXPECT_GE(status_mib("VmHWM"), before + 250);
  // The interpreter is released and collected after its stage; resident
  // memory is given back to the system then (the allocator may keep some).
  long after = rss_mib();
  for (int i = 0; i < 1800 && after > before + 100; ++i) {
    std::this_thread::sleep_for(100ms);
    after = rss_mib();
  }
  EXPECT_LE(after, before + 100) << "before " << before << " MiB, after " << after << " MiB";
}

// The agent lists the host's processes at the start of every run; a process
// whose command line is not UTF-8 does not break the list.
// A workload that does not exist fails the run with the launch failure's own
// text and reason, in both output forms.
TEST_F(EndToEnd, MissingWorkloadSaysTheProgramCouldNotStart) {
  const std::string missing = dir_.Join("no-such-workload");
  for (bool json : {true, false}) {
    SCOPED_TRACE(json ? "json" : "text");
    std::vector<std::string> args = {"recipe", "run", "e2e_sample", "--target", "here", "--workload", missing,
                                     "--deploy-tools"};
    if (json) args.insert(args.begin(), "--json");
    Output r = Run(args);
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("The program could not start.")) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("not_found")) << r.out;
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("There was an issue finding this message."))) << r.out;
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("LOOKUP_FAILED"))) << r.out;
    if (json) {
      auto lines = JSONLines(r.out);
      ASSERT_FALSE(lines.empty()) << r.out;
      EXPECT_EQ(lines.back()["code"], "-1") << r.out;
      EXPECT_THAT(lines.back()["error"].dump(), HasSubstr("engine.conductor.execution.LAUNCH_FAILED")) << r.out;
    }
  }
}

// The daemon's own environment (its keys, the SSH agent's socket) reaches
// neither the local agent it starts nor the workload that agent launches;
// the workload has what the run's --env gives.
TEST_F(EndToEnd, DaemonEnvironmentStaysOutOfTheAgentAndTheWorkload) {
  const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(port_);
  const std::string marker = "daemon-env-marker-" + tag;
  env_["QUVEXD_TELEMETRY_INSTRUMENTATION_KEY"] = marker;
  env_["SSH_AUTH_SOCK"] = "/nonexistent/" + marker;
  env_["LUMETRA_TEST_ONLY_MARKER"] = marker;
  const std::string out = dir_.Join("workload-env.txt");
  Output r = Run({"--json", "recipe", "run", "e2e_sample", "--target", "here", "--use-shell", "--workload",
                  "env > '" + out + "'; echo listed", "--env", "RUN_GIVEN=run-value-" + tag, "--deploy-tools"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  const std::string workload = ReadFile(out);
  EXPECT_THAT(workload, HasSubstr("RUN_GIVEN=run-value-" + tag)) << workload;
  EXPECT_THAT(workload, HasSubstr("PATH=")) << workload;
  EXPECT_THAT(workload, Not(HasSubstr(marker))) << workload;

  // The daemon has the markers; the agent it started has none of them.
  const std::string pid_text = ReadFile(PIDFile());
  ASSERT_FALSE(pid_text.empty());
  EXPECT_THAT(ReadFile("/proc/" + std::to_string(std::stoi(pid_text)) + "/environ"), HasSubstr(marker));
  const auto agents = AgentPIDs();
  ASSERT_FALSE(agents.empty()) << "no local agent is running";
  for (pid_t pid : agents) {
    std::string environ_text = ReadFile("/proc/" + std::to_string(pid) + "/environ");
    std::replace(environ_text.begin(), environ_text.end(), '\0', '\n');
    EXPECT_THAT(environ_text, HasSubstr("HOME=" + env_["HOME"] + "\n")) << environ_text;
    EXPECT_THAT(environ_text, Not(HasSubstr(marker))) << environ_text;
    EXPECT_THAT(environ_text, Not(HasSubstr("SSH_AUTH_SOCK"))) << environ_text;
  }
}

// The soft and hard values of limit `name` ("Max core file size") in a
// /proc/<pid>/limits text; empty when it has no such line.
std::pair<std::string, std::string> LimitOf(const std::string& limits, const std::string& name) {
  std::istringstream lines(limits);
  std::string line, soft, hard;
  while (std::getline(lines, line)) {
    if (line.rfind(name, 0) != 0) continue;
    std::istringstream fields(line.substr(name.size()));
    fields >> soft >> hard;
  }
  return {soft, hard};
}

std::string LimitText(rlim_t value) { return value == RLIM_INFINITY ? "unlimited" : std::to_string(value); }

// The process running `binary` whose command line holds `marker`, or -1.
pid_t ProcessWith(const std::string& binary, const std::string& marker) {
  std::error_code ec;
  const fs::path wanted = fs::canonical(binary, ec);
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code exe_ec;
    if (fs::read_symlink(e.path() / "exe", exe_ec) != wanted) continue;
    if (ReadFile((e.path() / "cmdline").string()).find(marker) != std::string::npos) return std::stoi(name);
  }
  return -1;
}

// The command line that asks for a run keeps no core file of its own (it
// holds typed passwords and parameter files), yet the workload gets the
// limits of the shell that ran it: core files allowed and the soft limit of
// open files below the hard one, through the daemon it started and the
// local agent, which both change their own.
TEST_F(EndToEnd, TheWorkloadGetsTheLimitsOfTheCommandLineThatAsked) {
  rlimit core{}, nofile{};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &core), 0);
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &nofile), 0);
  if (core.rlim_max == 0) GTEST_SKIP() << "core files are off for this whole test (hard limit 0)";
  if (nofile.rlim_max != RLIM_INFINITY && nofile.rlim_max < 512) {
    GTEST_SKIP() << "the hard limit of open files (" << nofile.rlim_max << ") leaves no lower soft one to try";
  }
  // Sanitized programs turn their core files off at start unless told not
  // to; the programs under test must show only what they do themselves.
  const std::string asan = env_.count("ASAN_OPTIONS") ? env_["ASAN_OPTIONS"] : "";
  env_["ASAN_OPTIONS"] = asan + (asan.empty() ? "" : ":") + "disable_coredump=0";
  rlimit shell_core = core, shell_nofile = nofile;
  shell_core.rlim_cur = core.rlim_max;
  shell_nofile.rlim_cur = 500;
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &shell_core), 0);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &shell_nofile), 0);

  const std::string tag = "limits-" + std::to_string(::getpid()) + "-" + std::to_string(port_);
  const std::string limits_out = dir_.Join("workload-limits.txt"), go = dir_.Join("go-" + tag);
  // The workload shows its limits, then waits (a bounded while) for the
  // test to have looked at the command line's own.
  const std::string workload = "cat /proc/self/limits > '" + limits_out + "'; i=0; while [ ! -e '" + go +
                               "' ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i+1)); done";
  Output r;
  std::thread run([&] {
    r = Run({"--json", "recipe", "run", "e2e_sample", "--target", "here", "--use-shell", "--workload", workload,
             "--deploy-tools"});
  });
  std::string cli_limits;
  for (int i = 0; i < 1200 && !fs::exists(limits_out); ++i) std::this_thread::sleep_for(100ms);
  if (const pid_t cli = ProcessWith(QUVEX_BINARY, go); cli > 0) {
    cli_limits = ReadFile("/proc/" + std::to_string(cli) + "/limits");
  }
  WriteFile(go, "");
  run.join();
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &core), 0);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &nofile), 0);
  ASSERT_EQ(r.code, 0) << r.out << r.err;

  // The command line, while it ran: no core file, the hard limit kept.
  ASSERT_FALSE(cli_limits.empty()) << "the command line was not found while the workload ran";
  EXPECT_EQ(LimitOf(cli_limits, "Max core file size"), std::make_pair(std::string("0"), LimitText(core.rlim_max)))
      << cli_limits;
  // The workload: the shell's limits.
  const std::string seen = ReadFile(limits_out);
  EXPECT_EQ(LimitOf(seen, "Max core file size"), std::make_pair(LimitText(core.rlim_max), LimitText(core.rlim_max)))
      << seen;
  EXPECT_EQ(LimitOf(seen, "Max open files"), std::make_pair(std::string("500"), LimitText(nofile.rlim_max))) << seen;
}

TEST_F(EndToEnd, RunBesideAProcessWhoseCommandLineIsNotUTF8) {
  const pid_t odd = ::fork();
  if (odd == 0) {
    ::execl("/bin/sh", "/bin/sh", "-c", "sleep 60", "odd\xff\xfe-name", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(odd, 0);
  for (int i = 0; i < 100 && ReadFile("/proc/" + std::to_string(odd) + "/cmdline").find("\xff") == std::string::npos;
       ++i) {
    std::this_thread::sleep_for(10ms);
  }
  Output r = Run({"--json", "recipe", "run", "e2e_sample", "--target", "here", "--workload", "true",
                  "--deploy-tools"});
  ::kill(odd, SIGKILL);
  ::waitpid(odd, nullptr, 0);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  auto lines = JSONLines(r.out);
  ASSERT_FALSE(lines.empty()) << r.out;
  EXPECT_EQ(lines.back()["data"].value("stage", ""), "Recipe completed: e2e_sample") << r.out;
}

// Every message_code of an error tree.
void CodesOf(const nlohmann::json& error, std::vector<std::string>& out) {
  if (!error.is_object()) return;
  if (const std::string c = error.value("message_code", ""); !c.empty()) out.push_back(c);
  if (error.contains("children")) {
    for (const auto& child : error["children"]) CodesOf(child, out);
  }
}

// Commands whose exit status the command-line conventions set apart: a
// failed connection test is a report, `run delete --json` ends with the
// printing of its envelope, and a message of severity Info ends with 0.
// The envelope, the text and the exit status agree for each.
TEST_F(EndToEnd, ExitStatusesOfTheCommandsWithRulesOfTheirOwn) {
  const std::string closed = std::to_string(lumetra::testsupport::FreePort());
  ASSERT_EQ(Run({"target", "add", "me@127.0.0.1:" + closed, "--name", "closed", "--host-key-policy", "ignore"}).code,
            0);
  struct Case {
    std::vector<std::string> args;
    int json_exit;
    std::string envelope_code;  // "0" or "-1"
    std::string message_code;   // of the envelope's error, "" for none
    std::string severity;       // of the envelope's error
    int text_exit;
  };
  const std::vector<Case> cases = {
      {{"target", "test", "closed"}, 0, "0", "", "", 0},
      {{"target", "test", "here"}, 0, "0", "", "", 0},
      {{"run", "delete", "nope"}, 0, "-1", "engine.run.DOES_NOT_EXIST", "Error", 1},
      {{"target", "prepare", "--check", "--target", "here"}, 0, "0", "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "--json");
    Output r = Run(args);
    EXPECT_EQ(r.code, c.json_exit) << r.out << r.err;
    auto lines = JSONLines(r.out);
    ASSERT_EQ(lines.size(), 1u) << r.out;
    EXPECT_EQ(lines[0]["code"], c.envelope_code) << r.out;
    EXPECT_EQ(lines[0]["error"].value("message_code", ""), c.message_code) << r.out;
    EXPECT_EQ(lines[0]["error"].value("severity", ""), c.severity) << r.out;
    Output text = Run(c.args);
    EXPECT_EQ(text.code, c.text_exit) << text.out << text.err;
  }
}

// One success and one failure of each command group under --json: one
// envelope per line, failures with code "-1", exit 1 and the reason
// (a catalogue key, or the "- " lines of a decorated error); the same
// failures in text mode print the key or the same lines and exit 1.
// The calls that read the sample package's recipes, tool integrations and
// tool bundles find nothing to complain about in its files.
TEST_F(EndToEnd, SamplePackageLoadsWithoutWarnings) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--json", "recipe", "list"}, {"--json", "recipe", "info", "e2e_sample"},
        {"--json", "target", "prepare", "--target", "here", "--check"}}) {
    Output r = Run(args);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("does not match the expected path format")));
  }
  Run({"daemon", "stop"});
  std::string logs;
  for (const auto& e : fs::recursive_directory_iterator(dir_.Join("home"))) {
    if (e.is_regular_file() && e.path().extension() == ".log") logs += ReadFile(e.path().string());
  }
  ASSERT_THAT(logs, HasSubstr("ListRecipes")) << "no daemon log of the listings";
  EXPECT_THAT(logs, Not(HasSubstr("does not match the expected path format"))) << logs;
  EXPECT_THAT(logs, Not(HasSubstr("no tool bundles found in extension package"))) << logs;
  EXPECT_THAT(logs, Not(HasSubstr("no tool integrations found in extension package"))) << logs;
}

// A recipe that loops at its top level runs into the evaluation time limit
// once; later recipe commands report the same failure without evaluating
// the unchanged file again.
TEST_F(EndToEnd, ALoopingRecipeIsEvaluatedOnceWhileUnchanged) {
  const std::string endless = dir_.Join("home/.local/share/quvexd/extensions/e2e/recipes/endless.js");
  WriteFile(endless, "while (true) {}\n");
  auto logs = [&] {
    std::string text;
    for (const auto& e : fs::recursive_directory_iterator(dir_.Join("home"))) {
      if (e.is_regular_file() && e.path().extension() == ".log") text += ReadFile(e.path().string());
    }
    return text;
  };
  auto remembered = [&] {
    const std::string text = logs();
    size_t n = 0;
    for (size_t at = text.find("not evaluated again"); at != std::string::npos;
         at = text.find("not evaluated again", at + 1)) {
      ++n;
    }
    return n;
  };
  for (int i = 0; i < 3; ++i) {
    Output listed = Run({"--json", "recipe", "list"});
    ASSERT_EQ(listed.code, 0) << listed.out << listed.err;
    EXPECT_THAT(listed.out, HasSubstr("e2e_sample"));
    EXPECT_THAT(listed.out, HasSubstr("recipe evaluation exceeded the time limit")) << listed.out;
    // The first listing evaluated the file; each later one answered from
    // what it remembered.
    EXPECT_EQ(remembered(), static_cast<size_t>(i)) << logs();
  }
  Output info = Run({"--json", "recipe", "info", "endless"});
  EXPECT_NE(info.code, 0) << info.out;
  EXPECT_EQ(remembered(), 3u);
}

// A tool whose run spins runs past its timeout and the fallback stop, which
// it never even receives: the run is ended, and the second run that waits
// for the target lock meanwhile gets it and completes.
TEST_F(EndToEnd, ASpinningToolIsEndedAndTheTargetLockPassesOn) {
  const std::string package = dir_.Join("home/.local/share/quvexd/extensions/e2e");
  WriteFile(package + "/tool-integrations/e2e_spin.js",
            "var tool = { name: 'e2e_spin', version: '1.0', description: { short: 's', long: 'l' },\n"
            "  parameters: [], SupportsWorkloadLaunch: true,\n"
            "  probe: async function () { return { available: true, capabilities: {}, advice: [] }; },\n"
            "  validate: function () { return []; },\n"
            "  run: function () { for (;;) {} },\n"
            "  reformat: async function () {}, onStop: function () {}, onCancel: function () {} };\n");
  WriteFile(package + "/recipes/e2e_spin.js",
            "var recipe = { Name: 'e2e_spin', Title: 'Spin', Version: '1.0.0', api_version: '1.0',\n"
            "  Description: 'Runs a tool that spins.', Parameters: [],\n"
            "  Deployments: [{Dependencies: [{Type: 'tool', Name: 'e2e_spin', Version: '1.0',\n"
            "                                 RequiredWhen: {Type: 'always'}}]}],\n"
            "  RunStages: [{Name: 'Capturing', Description: '', Exec: function (api) {\n"
            "    api.runTools({toolConfigs: [{name: 'e2e_spin', params: {}, workload: api.getWorkload(), env: {}}]});\n"
            "  }}],\n"
            "  ReadyStages: [], RenderStages: [] };\n");
  auto logs = [&] {
    std::string text;
    for (const auto& e : fs::recursive_directory_iterator(dir_.Join("home"))) {
      if (e.is_regular_file() && e.path().extension() == ".log") text += ReadFile(e.path().string());
    }
    return text;
  };
  // The daemon first, so that the two runs share it.
  ASSERT_EQ(Run({"daemon", "start"}).code, 0);

  auto run_in = [&](const std::string& scratch, std::vector<std::string> args) {
    fs::create_directories(scratch);
    args.insert(args.begin(), {"-p", std::to_string(port_)});
    lumetra::clitest::RunOptions options;
    options.env = env_;
    options.workdir = dir_.Join("work");
    options.scratch = scratch;
    options.close_stdin = true;
    return lumetra::clitest::RunProgram(QUVEX_BINARY, args, options);
  };
  std::atomic<bool> spin_done{false}, second_done{false};
  Output spin, second;
  std::thread spinning([&] {
    spin = run_in(dir_.Join("scratch-spin"), {"--json", "recipe", "run", "e2e_spin", "--target", "here", "--workload",
                                              "true", "--deploy-tools", "--timeout", "1"});
    spin_done = true;
  });
  // The spinning run holds the lock once its tool has run past its timeout.
  bool at_fallback = false;
  for (int i = 0; i < 1200 && !at_fallback && !spin_done; ++i) {
    at_fallback = logs().find("engine fallback stop requested") != std::string::npos;
    if (!at_fallback) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(at_fallback) << logs();
  std::thread waiting([&] {
    second = run_in(dir_.Join("scratch-second"),
                    {"--json", "recipe", "run", "e2e_sample", "--target", "here", "--workload", "true"});
    second_done = true;
  });
  for (int i = 0; i < 1800 && !(spin_done && second_done); ++i) std::this_thread::sleep_for(100ms);
  const bool ended = spin_done && second_done;
  EXPECT_TRUE(ended) << "a run did not end within 3 minutes\n" << logs();
  // A daemon that is killed ends both commands.
  if (!ended) Run({"daemon", "stop", "--force"});
  spinning.join();
  waiting.join();
  EXPECT_NE(spin.code, 0) << spin.out << spin.err;
  EXPECT_EQ(second.code, 0) << second.out << second.err;
  EXPECT_THAT(logs(), HasSubstr("Tool still running after its stop; ending it"));
}

// Stage and tool code written by a hostile package author, through the
// real daemon: what the engine reads of a stage's or a tool `run()`'s
// outcome (whether it is a promise, its `then`, the texts of a thrown
// value) runs script code, and each such read ends within its limit. While
// one spins another client is answered, and `daemon stop` ends the daemon
// at the end.
TEST_F(EndToEnd, HostileStageAndToolOutcomesEndWithinTheirLimits) {
  const std::string package = dir_.Join("home/.local/share/quvexd/extensions/e2e");
  struct Case {
    const char* name;
    const char* stage;  // the body of the recipe's one run stage
    const char* run;    // or the body of its tool's run(), when not null
  };
  const Case cases[] = {
      {"stage_proxy", "return new Proxy({}, { getPrototypeOf() { for (;;) {} } });", nullptr},
      {"stage_promise_getter",
       "Object.defineProperty(globalThis, 'Promise', { get() { for (;;) {} } }); return {};", nullptr},
      {"stage_message", "throw { get message() { for (;;) {} }, get stack() { for (;;) {} } };", nullptr},
      {"tool_proxy", nullptr, "return new Proxy({}, { getPrototypeOf() { for (;;) {} } });"},
      {"tool_promise_getter", nullptr,
       "Object.defineProperty(globalThis, 'Promise', { get() { for (;;) {} } }); return {};"},
      {"tool_then", nullptr, "Promise.prototype.then = function () { for (;;) {} }; return Promise.resolve(1);"},
      {"tool_message", nullptr, "throw { get message() { for (;;) {} }, get stack() { for (;;) {} } };"},
  };
  for (const auto& c : cases) {
    const std::string name = c.name;
    std::string stage = c.stage != nullptr ? c.stage : "";
    std::string deployments;
    if (c.run != nullptr) {
      WriteFile(package + "/tool-integrations/" + name + ".js",
                "var tool = { name: '" + name + "', version: '1.0', description: { short: 's', long: 'l' },\n"
                "  parameters: [], SupportsWorkloadLaunch: true,\n"
                "  probe: async function () { return { available: true, capabilities: {}, advice: [] }; },\n"
                "  validate: function () { return []; },\n"
                "  run: function () { " + c.run + " },\n"
                "  reformat: async function () {}, onStop: function () {}, onCancel: function () {} };\n");
      deployments = "  Deployments: [{Dependencies: [{Type: 'tool', Name: '" + name +
                    "', Version: '1.0', RequiredWhen: {Type: 'always'}}]}],\n";
      stage = "api.runTools({toolConfigs: [{name: '" + name + "', params: {}, workload: api.getWorkload(), env: {}}]});";
    }
    WriteFile(package + "/recipes/" + name + ".js",
              "var recipe = { Name: '" + name + "', Title: 'Hostile', Version: '1.0.0', api_version: '1.0',\n"
              "  Description: 'Hostile outcome.', Parameters: [],\n" + deployments +
              "  RunStages: [{Name: 'Capturing', Description: '', Exec: function (api) { " + stage + " }}],\n"
              "  ReadyStages: [], RenderStages: [] };\n");
  }
  ASSERT_EQ(Run({"daemon", "start"}).code, 0);
  const std::string pid_text = ReadFile(PIDFile());
  const pid_t pid = static_cast<pid_t>(std::atol(pid_text.c_str()));
  ASSERT_GT(pid, 0) << pid_text;

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> done{false};
    Output r;
    std::thread running([&] {
      // Two commands at once each need their own scratch folder.
      const std::string scratch = dir_.Join(std::string("scratch-") + c.name);
      fs::create_directories(scratch);
      lumetra::clitest::RunOptions options;
      options.env = env_;
      options.workdir = dir_.Join("work");
      options.scratch = scratch;
      options.close_stdin = true;
      r = lumetra::clitest::RunProgram(QUVEX_BINARY,
                                       {"-p", std::to_string(port_), "--json", "recipe", "run", c.name, "--target",
                                        "here", "--workload", "true", "--deploy-tools", "--timeout", "5"},
                                       options);
      done = true;
    });
    // Another client is answered while the run spins or has ended.
    Output other = Run({"--json", "target", "list"});
    EXPECT_EQ(other.code, 0) << other.out << other.err;
    // Each read is cut within its limit (10 s of CPU time, or the tool's
    // timeout); a run still going after three minutes hangs.
    for (int i = 0; i < 1800 && !done; ++i) std::this_thread::sleep_for(100ms);
    const bool ended = done;
    EXPECT_TRUE(ended) << "the run did not end within 3 minutes";
    if (!ended) Run({"daemon", "stop", "--force"});
    running.join();
    if (!ended) return;
    EXPECT_NE(r.code, 0) << r.out << r.err;
    // The thrown value of a stage is shown by its own text form, which
    // reads no getter.
    if (std::string(c.name) != "stage_message") {
      EXPECT_THAT(r.out, ContainsRegex("time limit")) << r.out << r.err;
    }
  }
  // The daemon is still whole: the sample recipe runs, and a stop ends it.
  Record();
  Output stop = Run({"daemon", "stop"});
  EXPECT_EQ(stop.code, 0) << stop.out << stop.err;
  bool gone = false;
  for (int i = 0; i < 600 && !gone; ++i) {
    gone = !Alive(pid);
    if (!gone) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(gone) << "daemon " << pid << " still runs after `daemon stop`: " << stop.out;
}

// Whether another open file holds the agents' target lock on this host.
bool TargetLockHeld() {
  lumetra::util::UniqueFd fd(::open("/tmp/quvex/lockfile_v2", O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return false;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
    ::flock(fd.get(), LOCK_UN);
    return false;
  }
  return errno == EWOULDBLOCK;
}

// A run of a second daemon on a target whose lock the first daemon's run
// holds gives up after the stated wait, saying the target is busy and
// naming the agent process that holds the lock and its user; the first run
// is not disturbed and ends at its own timeout.
TEST_F(EndToEnd, ASecondDaemonsRunOnAHeldTargetIsToldWhoHoldsIt) {
  const std::string package = dir_.Join("home/.local/share/quvexd/extensions/e2e");
  WriteFile(package + "/tool-integrations/e2e_hold.js",
            "var tool = { name: 'e2e_hold', version: '1.0', description: { short: 's', long: 'l' },\n"
            "  parameters: [], SupportsWorkloadLaunch: true,\n"
            "  probe: async function () { return { available: true, capabilities: {}, advice: [] }; },\n"
            "  validate: function () { return []; },\n"
            "  run: function () { for (;;) {} },\n"
            "  reformat: async function () {}, onStop: function () {}, onCancel: function () {} };\n");
  WriteFile(package + "/recipes/e2e_hold.js",
            "var recipe = { Name: 'e2e_hold', Title: 'Hold', Version: '1.0.0', api_version: '1.0',\n"
            "  Description: 'Holds the target with a tool that spins.', Parameters: [],\n"
            "  Deployments: [{Dependencies: [{Type: 'tool', Name: 'e2e_hold', Version: '1.0',\n"
            "                                 RequiredWhen: {Type: 'always'}}]}],\n"
            "  RunStages: [{Name: 'Capturing', Description: '', Exec: function (api) {\n"
            "    api.runTools({toolConfigs: [{name: 'e2e_hold', params: {}, workload: api.getWorkload(), env: {}}]});\n"
            "  }}],\n"
            "  ReadyStages: [], RenderStages: [] };\n");
  if (TargetLockHeld()) GTEST_SKIP() << "another process holds /tmp/quvex/lockfile_v2 already";
  const int second_port = lumetra::testsupport::FreePort();
  auto run_on = [&](int port, const std::string& scratch, std::vector<std::string> args) {
    fs::create_directories(scratch);
    args.insert(args.begin(), {"-p", std::to_string(port)});
    lumetra::clitest::RunOptions options;
    options.env = env_;
    options.workdir = dir_.Join("work");
    options.scratch = scratch;
    options.close_stdin = true;
    return lumetra::clitest::RunProgram(QUVEX_BINARY, args, options);
  };
  std::atomic<bool> first_done{false}, second_done{false};
  Output first, second;
  // The spinning tool is ended at its timeout (100 s) and the stop that
  // follows, well after the second run's wait for the lock has run out.
  std::thread holding([&] {
    first = run_on(port_, dir_.Join("scratch-first"), {"--json", "recipe", "run", "e2e_hold", "--target", "here",
                                                       "--workload", "true", "--deploy-tools", "--timeout", "100"});
    first_done = true;
  });
  bool held = false;
  for (int i = 0; i < 1200 && !held && !first_done; ++i) {
    held = TargetLockHeld();
    if (!held) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(held || first_done);
  EXPECT_TRUE(held) << first.out << first.err;
  std::thread waiting([&] {
    second = run_on(second_port, dir_.Join("scratch-second"),
                    {"recipe", "run", "e2e_sample", "--target", "here", "--workload", "true", "--deploy-tools"});
    second_done = true;
  });
  // A wait without a bound would outlast this by far.
  for (int i = 0; i < 2400 && !second_done; ++i) std::this_thread::sleep_for(100ms);
  const bool second_ended = second_done;
  EXPECT_TRUE(second_ended) << "the second run was still waiting for the target after 4 minutes";
  const bool first_still_running = !first_done;
  // Killed daemons end the commands that are left.
  if (!second_ended) run_on(second_port, dir_.Join("scratch-stop"), {"daemon", "stop", "--force"});
  waiting.join();
  for (int i = 0; i < 1800 && !first_done; ++i) std::this_thread::sleep_for(100ms);
  if (!first_done) Run({"daemon", "stop", "--force"});
  holding.join();
  run_on(second_port, dir_.Join("scratch-stop"), {"daemon", "stop", "--force"});

  EXPECT_TRUE(first_still_running) << "the holding run ended before the second one: " << first.out << first.err;
  EXPECT_NE(second.code, 0) << second.out << second.err;
  const std::string said = second.out + second.err;
  RecordProperty("second_run_output", said);
  EXPECT_THAT(said, HasSubstr("The target is busy: after 1m0s its lock is still held by process ")) << said;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(said, m, std::regex("held by process ([0-9]+) of user ([^ ]+)"))) << said;
  // The holder named is an agent these runs started, of this test's user.
  const pid_t holder = std::stoi(m[1].str());
  const auto agents = AgentPIDs();
  EXPECT_NE(std::find(agents.begin(), agents.end(), holder), agents.end()) << said;
  const struct passwd* me = ::getpwuid(::geteuid());
  ASSERT_NE(me, nullptr);
  EXPECT_EQ(m[2].str(), me->pw_name) << said;
}

// A recipe file whose top level allocates without end, with the daemon in a
// memory group of its own that a daemon without a script heap limit fills:
// the file's evaluation is cut at the heap limit and reported, the same
// package's other recipe and later commands keep working, and the kernel
// never has to kill the daemon.
TEST_F(EndToEnd, AHeapHungryRecipeFileLeavesTheDaemonAndOtherRecipesWorking) {
  lumetra::testsupport::MemoryGroup group(int64_t{3} << 30);
  if (!group.Ready()) GTEST_SKIP() << group.Reason();
  ASSERT_TRUE(group.Enter());
  const std::string recipes = dir_.Join("home/.local/share/quvexd/extensions/e2e/recipes");
  WriteFile(recipes + "/hungry.js",
            "const keep = [];\nfor (;;) keep.push(new Array(4096).fill(keep.length));\n");
  Output first = Run({"--json", "recipe", "list"});
  ASSERT_EQ(first.code, 0) << first.out << first.err;
  EXPECT_THAT(first.out, HasSubstr("e2e_sample"));
  EXPECT_THAT(first.out, HasSubstr("recipe evaluation exceeded the heap limit of 512 MiB")) << first.out;
  const std::string pid = ReadFile(PIDFile());
  ASSERT_FALSE(pid.empty());
  Output info = Run({"--json", "recipe", "info", "e2e_sample"});
  EXPECT_EQ(info.code, 0) << info.out << info.err;
  Output again = Run({"--json", "recipe", "list"});
  EXPECT_EQ(again.code, 0) << again.out << again.err;
  EXPECT_THAT(again.out, HasSubstr("exceeded the heap limit")) << again.out;
  EXPECT_EQ(ReadFile(PIDFile()), pid) << "the daemon was replaced";
  EXPECT_TRUE(Alive(std::stoi(pid)));
  EXPECT_EQ(group.OomKills(), 0);
  Run({"daemon", "stop"});
  group.Leave();
}

// A deployed agent whose binary was damaged is deployed again by
// `target prepare`, and runs work again.
TEST_F(EndToEnd, TargetPrepareRepairsADamagedAgent) {
  ASSERT_FALSE(Record().empty());
  EXPECT_EQ(RunJSON({"target", "prepare", "--target", "here"})["data"], "NO_ACTION");
  // The deployed agent: a file named so beside a deployment marker.
  std::string agent;
  for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
    if (e.path().filename() == "quvex-agent" && fs::exists(e.path().parent_path() / ".extracted")) agent = e.path();
  }
  ASSERT_FALSE(agent.empty());
  const std::string original = ReadFile(agent);
  ASSERT_GT(original.size(), 64u);

  struct Damage {
    const char* what;
    std::function<void(std::string&)> apply;
  };
  const std::vector<Damage> damages = {
      {"cut short", [](std::string& bytes) { bytes.resize(bytes.size() / 2); }},
      {"overwritten in place", [](std::string& bytes) { std::fill(bytes.begin() + 16, bytes.begin() + 64, 'x'); }},
  };
  for (const auto& d : damages) {
    SCOPED_TRACE(d.what);
    // No agent runs from the file while it is damaged.
    Run({"daemon", "stop"});
    for (pid_t pid : AgentPIDs()) {
      ::kill(pid, SIGKILL);
      for (int i = 0; i < 500 && Alive(pid); ++i) std::this_thread::sleep_for(20ms);
    }
    std::string bytes = original;
    d.apply(bytes);
    ASSERT_EQ(OverwriteExecutable(agent, bytes), "");
    ASSERT_EQ(ReadFile(agent), bytes);
    // A write is later than the bundle was packed, whenever the test runs.
    fs::last_write_time(agent, fs::file_time_type::clock::now() + std::chrono::hours(1));

    EXPECT_EQ(RunJSON({"target", "prepare", "--target", "here", "--check"})["data"], "DEPLOY");
    EXPECT_EQ(RunJSON({"target", "prepare", "--target", "here"})["data"], "DEPLOYED");
    EXPECT_TRUE(ReadFile(agent) == original) << "the agent was not deployed again";
    EXPECT_EQ(RunJSON({"target", "prepare", "--target", "here"})["data"], "NO_ACTION");
    EXPECT_FALSE(Record().empty());
  }
}

TEST_F(EndToEnd, EveryCommandGroupKeepsTheExitRule) {
  const std::string id = Record();
  ASSERT_FALSE(id.empty());
  struct Case {
    std::vector<std::string> args;
    bool fails;
    // For a failure: the catalogue key, a decorated error's "- " line
    // (starting with "- "), or empty for a usage error of the flag parser.
    std::string reason;
  };
  const std::vector<Case> cases = {
      {{"recipe", "list"}, false, ""},
      {{"recipe", "info", "e2e_sample"}, false, ""},
      {{"recipe", "info", "nope"}, true, "engine.recipe.DOES_NOT_EXIST"},
      {{"recipe", "run", "e2e_sample", "--target", "here"}, true, "cli.cmd.recipe.run.NO_WORKLOAD_SPECIFIED"},
      {{"recipe", "run", "e2e_sample", "--target", "nope", "--workload", "true"}, true,
       "engine.target.config.DOES_NOT_EXIST"},
      {{"run", "list"}, false, ""},
      {{"run", "info", id}, false, ""},
      {{"run", "info", "nope"}, true, "engine.run.DOES_NOT_EXIST"},
      {{"run", "import", "nope.zip"}, true, "engine.run.ZIP_FILE_NOT_EXIST"},
      {{"run", "invoke-render", "nope", "--renderer", "CSV:x={}"}, true, "- engine.run.DOES_NOT_EXIST"},
      {{"render", "list"}, false, ""},
      {{"render", "close", "nope"}, true, "- session with id 'nope' does not exist"},
      {{"target", "list"}, false, ""},
      {{"target", "info", "here"}, false, ""},
      {{"target", "test", "here"}, false, ""},
      {{"target", "info", "nope"}, true, "engine.target.config.DOES_NOT_EXIST"},
      {{"target", "default", "nope"}, true, "engine.target.config.DOES_NOT_EXIST"},
      {{"ssh", "list-keys"}, false, ""},
      {{"ssh", "list-keys", "--bogus"}, true, ""},
      {{"support", "collect", "--log-count", "1"}, false, ""},
      {{"support", "collect", id, "nope"}, true, "engine.run.DOES_NOT_EXIST"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "--json");
    Output r = Run(args);
    EXPECT_EQ(r.code, c.fails ? 1 : 0) << r.out << r.err;
    ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    auto j = nlohmann::ordered_json::parse(r.out, nullptr, false);
    ASSERT_TRUE(j.is_object()) << r.out;
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_THAT(keys, ::testing::ElementsAre("code", "error", "data", "grpc_info"));
    EXPECT_EQ(j["code"], c.fails ? "-1" : "0");
    if (!c.fails) {
      EXPECT_EQ(j["error"].value("message_code", "x"), "") << r.out;
      continue;
    }
    EXPECT_EQ(j["error"]["severity"], "Error") << r.out;
    std::vector<std::string> codes;
    CodesOf(nlohmann::json::parse(j["error"].dump()), codes);
    const std::string message = j["error"].value("message", "");
    if (c.reason.empty()) {
      EXPECT_THAT(codes, ::testing::IsEmpty()) << r.out;
      EXPECT_FALSE(message.empty());
    } else if (c.reason.rfind("- ", 0) == 0) {
      EXPECT_THAT(message, HasSubstr("\n" + c.reason)) << r.out;
    } else {
      EXPECT_THAT(codes, ::testing::Contains(c.reason)) << r.out;
    }

    // The same failure in text mode.
    Output text = Run(c.args);
    EXPECT_EQ(text.code, 1) << text.out << text.err;
    if (c.reason.empty()) {
      EXPECT_THAT(text.out, Not(HasSubstr("[Code]:"))) << text.out;
      EXPECT_FALSE(text.out.empty());
    } else if (c.reason.rfind("- ", 0) == 0) {
      EXPECT_THAT(text.out, HasSubstr("\n" + c.reason + "\n")) << text.out;
    } else {
      EXPECT_THAT(text.out, HasSubstr("[Code]: " + c.reason + "\n")) << text.out;
    }
  }

  // The support package named in the envelope exists; the failed one left
  // nothing behind.
  const std::string support = dir_.Join("home/.local/share/quvexd/support");
  int archives = 0, other = 0;
  for (const auto& e : fs::directory_iterator(support)) {
    (e.path().extension() == ".zip" ? archives : other)++;
  }
  EXPECT_EQ(archives, 1);
  EXPECT_EQ(other, 0);

  // `target remove --all` prints nothing, also under --json.
  Output removed = Run({"--json", "target", "remove", "--all"});
  EXPECT_EQ(removed.code, 0) << removed.out << removed.err;
  EXPECT_EQ(removed.out, "");
  auto none = RunJSON({"target", "list"});
  EXPECT_EQ(none["code"], "0");
}

// Root under sudo with the user's HOME kept (sudo -E quvex ...): the test's
// home and the store's data folder are those of `kSudoUser`, named by
// SUDO_UID/SUDO_GID. The extensions stay root's, as an administrator
// installed them, and so do .local and .local/share, where the tools are
// deployed for the local target only through folders of the user the agent
// runs as.
constexpr uid_t kSudoUser = 65534;
constexpr gid_t kSudoGroup = 65534;

class EndToEndUnderSudo : public EndToEnd {
 protected:
  void SetUp() override {
    EndToEnd::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root acting in another user's home";
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    for (const char* rel : {"home", "home/.local/share/quvexd"}) {
      ASSERT_EQ(::chown(dir_.Join(rel).c_str(), kSudoUser, kSudoGroup), 0) << rel;
    }
    env_["SUDO_UID"] = std::to_string(kSudoUser);
    env_["SUDO_GID"] = std::to_string(kSudoGroup);
    // Under sudo the default configuration folder is that of the invoking
    // user's entry in the user database (one this test cannot make); the
    // test's own is named instead, and is not the default.
    env_["QUVEXD_CONFIG_DIR"] = dir_.Join("home/.config/quvexd");
    env_["XDG_CONFIG_HOME"] = dir_.Join("elsewhere");
  }
  std::string Data() const { return dir_.Join("home/.local/share/quvexd"); }
};

// Root under sudo with the user's HOME kept (sudo -E quvex ...) records into
// the run store in that user's home: the store's folders, the run's lock
// folder and lock files, and everything in the run's folder (manifest,
// metadata, user messages, the run's log, the recipe kept with it, the
// collectors' outputs, the tool's table and what a render made) are the
// user's, not root's, so
// the user's own commands go on using the store.
TEST_F(EndToEndUnderSudo, TheRunStoreRootMakesInTheUsersHomeIsTheUsers) {
  const std::string id = Record();
  ASSERT_FALSE(id.empty());
  // A render of the run writes into it too.
  auto rendered = RunJSON({"run", "render", id});
  ASSERT_FALSE(rendered.is_null());
  const std::string run = Data() + "/runs/" + id;
  std::vector<std::string> want = {Data() + "/runs", run, Data() + "/locks", Data() + "/locks/" + id};
  for (const auto& e : fs::recursive_directory_iterator(Data() + "/locks/" + id)) {
    want.push_back(e.path().string());
  }
  EXPECT_GT(want.size(), 4u) << "no lock file";
  // The whole run, links not followed; the recording made at least these.
  std::set<std::string> seen;
  for (const auto& e : fs::recursive_directory_iterator(run)) {
    want.push_back(e.path().string());
    seen.insert(e.path().lexically_relative(run).string());
  }
  for (const char* rel : {"manifest.json", "metadata.json", "user_messages/user_messages.json", "log.json",
                          "recipe/version.json", "tool/e2e_rows/0/rows.csv"}) {
    EXPECT_TRUE(seen.count(rel)) << rel;
  }
  std::string roots;
  for (const std::string& path : want) {
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
    if (st.st_uid != kSudoUser || st.st_gid != kSudoGroup) {
      roots += "  " + path + " (" + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + ")\n";
    }
  }
  EXPECT_EQ(roots, "") << "not the user's:\n" << roots;
}

// Root under sudo does not deploy the tools into the folder of the user's
// home they go to by default when that user owns it: they could replace
// the agent root then runs. The refusal says whose the folder is and to run
// the command as that user.
TEST_F(EndToEndUnderSudo, ToolsAreNotDeployedIntoAFolderOfTheUser) {
  ASSERT_EQ(::chown(dir_.Join("home/.local").c_str(), kSudoUser, kSudoGroup), 0);
  auto refused = RunJSON({"recipe", "run", "e2e_sample", "--target", "here", "--workload", "true", "--deploy-tools"},
                         1);
  const auto& error = refused["error"];
  EXPECT_EQ(error.value("message_code", ""), "engine.tool.target_path.TOOLS_PATH_OF_ANOTHER_USER") << refused.dump();
  EXPECT_THAT(error.value("explanation", ""),
              HasSubstr("`" + dir_.Join("home/.local") + "` on the target belongs to user 65534, not to user 0"))
      << refused.dump();
  EXPECT_THAT(error.value("advice", ""), HasSubstr("Run the command as user 65534 (without `sudo`)"))
      << refused.dump();
  EXPECT_FALSE(fs::exists(dir_.Join("home/.local/share/quvex")));
  // What the daemon made in the user's .local (its state folder) is theirs.
  std::string roots;
  for (const auto& e : fs::recursive_directory_iterator(dir_.Join("home/.local/state"))) {
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) == 0 && st.st_uid != kSudoUser) roots += "  " + e.path().string() + "\n";
  }
  EXPECT_EQ(roots, "");
}

// A link the user plants in the run's folder while root records into it
// (the folder is theirs) is never followed: what it names, a file and a
// folder only root may write, stays as it was, and the link stays a link.
// The links are planted as soon as the run's folder appears, before the
// recording makes what they are named after.
TEST_F(EndToEndUnderSudo, ALinkTheUserPlantsInTheRunIsNotFollowed) {
  const std::string victim = dir_.Join("rootonly");
  ASSERT_EQ(::mkdir(victim.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((victim + "/folder").c_str(), 0700), 0);
  WriteFile(victim + "/file", "root's own\n");
  ASSERT_EQ(::chmod((victim + "/file").c_str(), 0600), 0);
  const std::string runs = Data() + "/runs";
  ASSERT_EQ(::mkdir(runs.c_str(), 0700), 0);
  ASSERT_EQ(::chown(runs.c_str(), kSudoUser, kSudoGroup), 0);

  struct Case {
    const char* name;    // planted in the run's folder
    std::string target;  // what the link names
  };
  const std::vector<Case> cases = {
      {"log.json", victim + "/file"},
      {"recipe", victim + "/folder"},
      {"tool", victim + "/folder"},
      {"collector/cr-collect-target-info/cr-collect-target-info-os.json", victim + "/file"},
      {"collector/cr-collect-target-pids/cr-collect-target-pids-pids.json", victim + "/file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A run that made the name before the link was planted (a loaded
    // machine) is tried again.
    std::string planted;  // the link's path, once planted
    Output r;
    for (int attempt = 0; attempt < 3 && planted.empty(); ++attempt) {
      lumetra::util::UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
      ASSERT_TRUE(watch) << std::strerror(errno);
      ASSERT_GE(::inotify_add_watch(watch.get(), runs.c_str(), IN_CREATE | IN_ONLYDIR), 0) << std::strerror(errno);
      std::atomic<bool> stop{false};
      std::thread planter([&] {
        alignas(struct inotify_event) char buf[4096];
        while (!stop.load() && planted.empty()) {
          struct pollfd p {watch.get(), POLLIN, 0};
          if (::poll(&p, 1, 20) <= 0) continue;
          const ssize_t n = ::read(watch.get(), buf, sizeof buf);
          for (ssize_t at = 0; at < n && planted.empty();) {
            const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + at);
            at += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
            if ((ev->mask & IN_ISDIR) == 0 || ev->len == 0) continue;
            const std::string link = runs + "/" + ev->name + "/" + c.name;
            // A link in a folder of the run waits for the recording to make
            // that folder.
            int made = -1;
            for (int i = 0; i < 5000 && !stop.load(); ++i) {
              made = ::symlink(c.target.c_str(), link.c_str());
              if (made == 0 || errno != ENOENT) break;
              std::this_thread::sleep_for(1ms);
            }
            if (made != 0) continue;
            (void)::lchown(link.c_str(), kSudoUser, kSudoGroup);
            planted = link;
          }
        }
      });
      r = Run({"--json", "recipe", "run", "e2e_sample", "--target", "here", "--workload", "true", "--deploy-tools"});
      stop = true;
      planter.join();
    }
    ASSERT_FALSE(planted.empty()) << "the link was not planted before the run made " << c.name << "\n"
                                  << r.out << r.err;
    struct stat st {};
    ASSERT_EQ(::lstat(planted.c_str(), &st), 0) << planted;
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << planted;
    EXPECT_TRUE(ReadFile(victim + "/file") == "root's own\n") << "the file the link names was written";
    std::string inside;
    for (const auto& e : fs::recursive_directory_iterator(victim + "/folder")) inside += e.path().string() + "\n";
    EXPECT_EQ(inside, "");
    // The refusal names the link.
    EXPECT_THAT(r.out + r.err,
                HasSubstr(fs::path(c.name).filename().string() + " is a symbolic link that user 65534 controls"));
    fs::remove_all(victim + "/folder");
    ASSERT_EQ(::mkdir((victim + "/folder").c_str(), 0700), 0);
    WriteFile(victim + "/file", "root's own\n");
  }
}

}  // namespace
