// Recipe files written by a hostile package author, through the real program
// and the daemon it starts on a private port: what the engine reads of a
// recipe runs script code too (getters, Proxy traps, the texts of a thrown
// value), and every such read ends at the evaluation's limit, while the
// daemon answers other clients and stops when asked.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "quarv-cli/cmd/clitest/clitest.h"
#include "quarv-cli/cmd/clitest/daemontest.h"
#include "quarv-cli/cmd/clitest/runquvex.h"
#include "quarv-engine/testsupport/memorygroup.h"
#include "quarv-engine/testsupport/net.h"
#include "quarv-engine/util/procstat/procstat.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using lumetra::clitest::Output;
using lumetra::testsupport::WriteFile;

std::string Recipe(const std::string& name) {
  return "var recipe = {\n  Name: \"" + name + "\", Title: \"" + name +
         " title\", Version: \"1.0.0\", api_version: \"1.0\", Description: \"about " + name + "\",\n" +
         "  Parameters: [],\n"
         "  RunStages: [{Name: \"Preparing\", Description: \"\", Exec: function (api) { api.logInfo(\"x\"); }}],\n"
         "  ReadyStages: [], RenderStages: [],\n};\n";
}

// The smallest WebAssembly module with an endless loop, `spin`: (loop (br 0)).
constexpr const char* kSpinModule =
    "new Uint8Array([0,97,115,109,1,0,0,0,1,4,1,96,0,0,3,2,1,0,7,8,1,4,115,112,105,110,0,0,10,9,1,7,0,3,64,12,0,"
    "11,11])";

class RecipeScriptLimits : public lumetra::clitest::LocalDaemonTest {
 protected:
  RecipeScriptLimits() : LocalDaemonTest(QUVEX_BINARY, "recipe-script-limits") {}

  void SetUp() override {
    LocalDaemonTest::SetUp();
    pkg_ = dir_.Join("home/.local/share/quvexd/extensions/fx");
    for (const char* sub : {"/recipes", "/tool-integrations", "/tools"}) fs::create_directories(pkg_ + sub);
  }

  // The running daemon's process ID, from its PID file; 0 when none.
  pid_t DaemonPid() {
    const std::string name = "quvexd_127-0-0-1_" + std::to_string(port_) + ".pid";
    for (const auto& e : fs::recursive_directory_iterator(dir_.path(), fs::directory_options::skip_permission_denied)) {
      if (e.path().filename() != name) continue;
      std::ifstream in(e.path());
      long pid = 0;
      if (in >> pid) return static_cast<pid_t>(pid);
    }
    return 0;
  }

  // Starts the daemon, then lists the recipes: `recipe list --json`'s text,
  // its document (discarded when it is not JSON) and the daemon's PID.
  struct Listing {
    Output text;
    nlohmann::json json;
    pid_t pid = 0;
  };
  Listing StartAndList() {
    EXPECT_EQ(Run({"daemon", "start"}).code, 0);
    Listing l;
    l.pid = DaemonPid();
    l.text = Run({"--json", "recipe", "list"});
    EXPECT_EQ(l.text.code, 0) << l.text.out << l.text.err;
    l.json = nlohmann::json::parse(l.text.out, nullptr, false);
    return l;
  }

  // Writes each of `sources` (file name → source) as a recipe file beside a
  // good recipe, starts the daemon and lists: `errors` gets the load error
  // of each file by its name, once the listing came back (the daemon was
  // not killed) and named the good recipe.
  void ListLoadErrors(const std::map<std::string, std::string>& sources, pid_t* pid,
                      std::map<std::string, std::string>* errors) {
    for (const auto& [name, source] : sources) WriteFile(pkg_ + "/recipes/" + name + ".js", source);
    WriteFile(pkg_ + "/recipes/good.js", Recipe("good"));
    const Listing listing = StartAndList();
    *pid = listing.pid;
    ASSERT_GT(listing.pid, 0);
    const Output& text = listing.text;
    ASSERT_EQ(text.code, 0) << "the daemon was killed, most likely";
    ASSERT_FALSE(listing.json.is_discarded()) << text.out << text.err;
    bool good = false;
    for (const auto& r : listing.json["data"]["recipes"]) {
      if (r["name"].is_string()) good = good || r["name"] == "good";
      if (r["path"].is_string()) (*errors)[fs::path(r["path"].get<std::string>()).stem()] = r["load_error"].dump();
    }
    EXPECT_TRUE(good) << text.out;
    for (const auto& [name, source] : sources) ASSERT_EQ(errors->count(name), 1u) << name << ": " << text.out;
  }

  // ListLoadErrors of one recipe file per call (its top level the call),
  // with this process and the daemon it starts in a memory group of
  // `limit` bytes: each file's load error by name, once the daemon came
  // through the listing and still answers. False when no such group can
  // be made here (the test then skips) or the listing failed.
  bool ListCallsInGroup(int64_t limit, const std::map<std::string, std::string>& calls,
                        std::map<std::string, std::string>* errors) {
    group_ = std::make_unique<lumetra::testsupport::MemoryGroup>(limit);
    if (!group_->Ready()) return false;
    EXPECT_TRUE(group_->Enter());
    std::map<std::string, std::string> sources;
    for (const auto& [name, call] : calls) sources[name] = call + Recipe(name);
    pid_t pid = 0;
    ListLoadErrors(sources, &pid, errors);
    if (HasFatalFailure()) return false;
    ExpectDaemonStillUp(pid, *group_);
    return true;
  }

  // Lists `calls` in a memory group of `limit` bytes, as ListCallsInGroup
  // does, and expects each file's load error to hold each of `texts`;
  // skipped where no group can be made.
  void ExpectEachRefusedInGroup(int64_t limit, const std::map<std::string, std::string>& calls,
                                const std::vector<std::string>& texts) {
    std::map<std::string, std::string> errors;
    if (!ListCallsInGroup(limit, calls, &errors)) {
      if (!HasFailure()) GTEST_SKIP() << group_->Reason();
      return;
    }
    for (const auto& [name, call] : calls) {
      SCOPED_TRACE(name);
      for (const std::string& text : texts) EXPECT_THAT(errors[name], HasSubstr(text)) << errors[name];
    }
  }

  void TearDown() override {
    if (group_) {
      Run({"daemon", "stop"});
      group_->Leave();
    }
    LocalDaemonTest::TearDown();
  }

  // The daemon that listed the files is the same process and still answers
  // another client, and the kernel killed nothing in `group`.
  void ExpectDaemonStillUp(pid_t pid, const lumetra::testsupport::MemoryGroup& group) {
    EXPECT_EQ(DaemonPid(), pid);
    Output other = Run({"--json", "target", "list"});
    EXPECT_EQ(other.code, 0) << other.out << other.err;
    EXPECT_EQ(group.OomKills(), 0);
  }

  // Whether process `pid` has ended, waiting up to `seconds` for it.
  static bool Ends(pid_t pid, int seconds) {
    for (int i = 0; i < seconds * 10; ++i) {
      if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // The text of every daemon log under the test's home.
  std::string DaemonLogs() {
    std::string all;
    for (const auto& e : fs::recursive_directory_iterator(dir_.path(), fs::directory_options::skip_permission_denied)) {
      if (e.path().extension() != ".log") continue;
      std::ifstream in(e.path());
      all.append(std::istreambuf_iterator<char>(in), {});
    }
    return all;
  }

  // The CPU time (clock ticks) process `pid` has used.
  static long CpuTicks(pid_t pid) {
    const auto stat = lumetra::util::ReadProcStat(pid);
    const long utime = stat ? static_cast<long>(stat->user_ticks) : 0;
    return utime;
  }

  std::string pkg_;
  std::unique_ptr<lumetra::testsupport::MemoryGroup> group_;
};

// Each file spins where the engine reads it, not in its own evaluation. The
// listing names the good recipe and gives each hostile file its error; the
// listing ends at all (the test's timeout says so otherwise), and a second
// listing gets the remembered errors.
TEST_F(RecipeScriptLimits, ReadsOfHostileRecipeObjectsEndAtTheEvaluationLimit) {
  struct Case {
    const char* file;
    std::string source;
    const char* error;  // what the listing says of the file
  };
  const Case cases[] = {
      {"getter.js", "var recipe = { get Name() { for (;;) {} } };\n", "exceeded the time limit"},
      {"nested_getter.js", "var recipe = { Name: 'n', Parameters: [{ get id() { for (;;) {} } }] };\n",
       "exceeded the time limit"},
      {"proxy_keys.js", "var recipe = new Proxy({}, { ownKeys() { for (;;) {} } });\n", "exceeded the time limit"},
      {"proxy_get.js", "var recipe = new Proxy({ Name: 'n' }, { get() { for (;;) {} } });\n",
       "exceeded the time limit"},
      {"thrown_message.js", "throw { get message() { for (;;) {} }, get name() { for (;;) {} } };\n",
       "exceeded the time limit"},
      {"thrown_text.js", "throw { toString() { for (;;) {} } };\n", "exceeded the time limit"},
      {"wasm.js", std::string("new WebAssembly.Instance(new WebAssembly.Module(") + kSpinModule + ")).exports.spin();\n",
       "WebAssembly is not available"},
  };
  WriteFile(pkg_ + "/recipes/good.js", Recipe("good"));
  for (const auto& c : cases) WriteFile(pkg_ + "/recipes/" + c.file, c.source);

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first listing" : "second listing");
    Output text = Run({"--json", "recipe", "list"});
    ASSERT_EQ(text.code, 0) << text.out << text.err;
    auto j = nlohmann::json::parse(text.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << text.out << text.err;
    std::map<std::string, std::string> errors;  // by file name
    std::vector<std::string> names;
    for (const auto& r : j["data"]["recipes"]) {
      if (r["name"].is_string()) names.push_back(r["name"]);
      if (r["path"].is_string()) errors[fs::path(r["path"].get<std::string>()).filename()] = r["load_error"].dump();
    }
    EXPECT_THAT(names, ::testing::ElementsAre("good"));
    for (const auto& c : cases) {
      SCOPED_TRACE(c.file);
      ASSERT_TRUE(errors.contains(c.file)) << text.out;
      EXPECT_THAT(errors[c.file], HasSubstr(c.error));
    }
  }
}

// Two packages with a tool integration of one name and version: the first
// is used, and the listing tells of the other as it tells of a duplicate
// recipe, naming both files.
TEST_F(RecipeScriptLimits, ADuplicateToolIntegrationIsToldInTheListing) {
  const std::string other = dir_.Join("home/.local/share/quvexd/extensions/fy");
  fs::create_directories(other + "/tool-integrations");
  fs::create_directories(other + "/recipes");
  fs::create_directories(other + "/tools");
  const auto integration = [](const std::string& name, const std::string& marker) {
    return "var tool = { name: '" + name + "', version: '1.0', description: { short: '" + marker +
           "', long: 'l' },\n  parameters: [], SupportsWorkloadLaunch: true,\n"
           "  probe: async function () { return { available: true, capabilities: {}, advice: [] }; },\n"
           "  validate: function () { return []; }, run: function () {},\n"
           "  reformat: async function () {}, onStop: function () {}, onCancel: function () {} };\n";
  };
  WriteFile(pkg_ + "/tool-integrations/shared.js", integration("shared_tool", "first"));
  WriteFile(other + "/tool-integrations/copied.js", integration("shared_tool", "second"));
  WriteFile(pkg_ + "/tool-integrations/alone.js", integration("alone_tool", "alone"));
  WriteFile(pkg_ + "/recipes/good.js", Recipe("good"));

  Output text = Run({"--json", "recipe", "list"});
  ASSERT_EQ(text.code, 0) << text.out << text.err;
  auto j = nlohmann::json::parse(text.out, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << text.out << text.err;
  std::vector<std::string> names;
  std::vector<nlohmann::json> errors;
  for (const auto& r : j["data"]["recipes"]) {
    if (r["name"].is_string()) names.push_back(r["name"]);
    if (r["path"].is_string()) errors.push_back(r);
  }
  EXPECT_THAT(names, ::testing::ElementsAre("good"));
  ASSERT_EQ(errors.size(), 1u) << text.out << [&] {
    std::string logs;
    for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
      if (e.is_regular_file() && e.path().extension() == ".log") logs += lumetra::testsupport::ReadFile(e.path());
    }
    return logs;
  }();
  const std::string path = errors[0]["path"];
  const std::string error = errors[0]["load_error"].dump();
  EXPECT_THAT(error, HasSubstr("engine.packages.DUPLICATE_TOOL_INTEGRATION"));
  EXPECT_THAT(error, HasSubstr("shared_tool"));
  // The file left out is one of the two, and the message names the other.
  const std::string first = pkg_ + "/tool-integrations/shared.js";
  const std::string second = other + "/tool-integrations/copied.js";
  ASSERT_TRUE(path == first || path == second) << path;
  EXPECT_THAT(error, HasSubstr(path == first ? second : first));

  // The terminal form says so too.
  Output plain = Run({"recipe", "list"});
  EXPECT_EQ(plain.code, 0) << plain.out << plain.err;
  EXPECT_THAT(plain.out + plain.err, HasSubstr(fs::path(path).filename().string())) << plain.out << plain.err;
}

// A tool integration that fills its heap and then defines no tool is
// evaluated once: later listings give its remembered failure.
TEST_F(RecipeScriptLimits, AToolIntegrationThatDefinesNoToolIsEvaluatedOnceWhileUnchanged) {
  WriteFile(pkg_ + "/tool-integrations/filler.js",
            "var filler = [];\nfor (let i = 0; i < 64; i++) filler.push(new Array(131072).fill(i));\n"
            "var notATool = filler.length;\n");
  WriteFile(pkg_ + "/recipes/good.js", Recipe("good"));
  const auto logs = [&] {
    std::string text;
    for (const auto& e : fs::recursive_directory_iterator(dir_.path(), fs::directory_options::skip_permission_denied)) {
      if (e.is_regular_file() && e.path().extension() == ".log") text += lumetra::testsupport::ReadFile(e.path());
    }
    return text;
  };
  const auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  for (int round = 0; round < 3; ++round) {
    Output text = Run({"--json", "recipe", "list"});
    ASSERT_EQ(text.code, 0) << text.out << text.err;
    EXPECT_THAT(text.out, HasSubstr("\"good\""));
  }
  const std::string text = logs();
  EXPECT_EQ(count(text, "not evaluated again"), 2u) << text;
  // A change of the file is evaluated again.
  WriteFile(pkg_ + "/tool-integrations/filler.js", "var notATool = 2;\n");
  ASSERT_EQ(Run({"--json", "recipe", "list"}).code, 0);
  EXPECT_EQ(count(logs(), "not evaluated again"), 2u);
}

// Six recipe files that each keep 400 MiB, below the limit of one file:
// together they would take the daemon past its memory group, but the
// heaps of all interpreters share one budget, so the files past it fail
// with that budget (or with the room the group has left) and the daemon
// stays up and answers.
TEST_F(RecipeScriptLimits, SixLargeRecipeFilesStayWithinTheHeapBudgetOfAllScripts) {
  lumetra::testsupport::MemoryGroup group(int64_t{2} << 30);
  if (!group.Ready()) GTEST_SKIP() << group.Reason();
  ASSERT_TRUE(group.Enter());
  for (int i = 0; i < 6; ++i) {
    const std::string name = "large" + std::to_string(i);
    WriteFile(pkg_ + "/recipes/" + name + ".js",
              "var keep = [];\nfor (let i = 0; i < 400; i++) keep.push(new Array(131072).fill(i));\n" +
                  Recipe(name));
  }
  WriteFile(pkg_ + "/recipes/good.js", Recipe("good"));
  const Listing listing = StartAndList();
  ASSERT_GT(listing.pid, 0);
  const Output& text = listing.text;
  const nlohmann::json& j = listing.json;
  ASSERT_EQ(text.code, 0) << "the daemon was killed, most likely";
  ASSERT_FALSE(j.is_discarded()) << text.out << text.err;
  // Once a file failed at the budget, the memory its heap held may not be
  // back with the kernel yet: a later file may find the group short of
  // room first.
  int listed = 0, over_budget = 0, group_short = 0;
  bool good = false;
  for (const auto& r : j["data"]["recipes"]) {
    if (r["name"].is_string()) {
      ++listed;
      good = good || r["name"] == "good";
    }
    if (!r["path"].is_string()) continue;
    const std::string error = r["load_error"].dump();
    if (error.find("heap budget of all scripts") != std::string::npos) ++over_budget;
    if (error.find(" scripts leave free") != std::string::npos) ++group_short;
  }
  EXPECT_TRUE(good) << text.out;
  EXPECT_GE(over_budget, 1) << text.out;
  EXPECT_EQ(listed + over_budget + group_short, 7) << text.out;
  ExpectDaemonStillUp(listing.pid, group);
  Run({"daemon", "stop"});
  group.Leave();
}

// Recipe files whose top level is one builtin call that grows without
// returning to the script: the daemon's memory group could not hold what
// each would take. Every one is cut while the call runs, at the heap limit
// of its file or the budget of all scripts, and the daemon stays up.
TEST_F(RecipeScriptLimits, OneBuiltinCallThatGrowsIsCutWhileItRuns) {
  const std::map<std::string, std::string> calls = {
      {"joinobject", "Array.prototype.join.call({length: 2 ** 31}, 'x');\n"},
      {"joinarray", "new Array(2 ** 31).join('ab');\n"},
      {"split", "'ab'.repeat(1 << 27).split('');\n"},
  };
  std::map<std::string, std::string> errors;
  if (!ListCallsInGroup(int64_t{3} << 30, calls, &errors)) {
    if (!HasFailure()) GTEST_SKIP() << group_->Reason();
    return;
  }
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(errors[name].find("exceeded the heap limit") != std::string::npos ||
                errors[name].find("heap budget of all scripts") != std::string::npos)
        << errors[name];
  }
}

// Recipe files whose top level is one builtin call that makes more in one
// go than the daemon's memory group could hold: each is refused before the
// engine allocates, and the daemon stays up.
TEST_F(RecipeScriptLimits, OneAllocationPastWhatScriptsHaveLeftIsRefusedBeforeItIsMade) {
  const std::map<std::string, std::string> calls = {
      {"typedarray", "new Uint8Array(2100 * 1048576).fill(1);\n"},
      {"buffer", "new Uint8Array(new ArrayBuffer(2100 * 1048576)).fill(1);\n"},
      {"from", "Uint8Array.from({length: 2100 * 1048576});\n"},
      {"repeat", "'x'.repeat(2 ** 31 - 1).charCodeAt(0);\n"},
      {"pad", "''.padStart(2 ** 31 - 1, 'y').charCodeAt(0);\n"},
  };
  ExpectEachRefusedInGroup(int64_t{2} << 30, calls, {" MiB is refused: scripts have "});
}

// Recipe files whose top level is one builtin that makes a result larger
// than the daemon's memory group could hold, from input the engine barely
// counts (a rope whose parts are one string, a join of holes, the JSON text
// of holes): the engine's own request for the result is refused, the file's
// load error names the request and the group, and the daemon stays up. The
// JSON text starts with a character past Latin-1, so that each hole adds two
// bytes a character and the group is reached in half the holes, well within
// the evaluation's time limit on a loaded machine.
TEST_F(RecipeScriptLimits, OneResultPastWhatTheKernelCanGiveIsRefusedAtTheEnginesRequest) {
  const std::map<std::string, std::string> calls = {
      {"rope",
       "var s = '\\u1234'.repeat(1 << 20), r = s;\n"
       "for (var i = 0; i < 2000; i++) r = r + s;\nr.indexOf('q');\n"},
      {"join", "new Array(1100).join('\\u1234'.repeat(1 << 20)).charCodeAt(1);\n"},
      {"json", "JSON.stringify({'\\u1234': new Array(4e8)}).length;\n"},
  };
  ExpectEachRefusedInGroup(int64_t{2} << 30, calls,
                           {"recipe evaluation stopped: the engine's request for ", " MiB was refused: memory group "});
}

// Recipe files that hold one piece of text and reference it from many
// places of the recipe: the engine copies it out at each place, and the
// copies together would take the daemon past its memory group. Each file
// fails with the bound of what one read of a script may copy, and the
// daemon stays up.
TEST_F(RecipeScriptLimits, TextAReadCopiesOutOfARecipeIsBounded) {
  lumetra::testsupport::MemoryGroup group(int64_t{2} << 30);
  if (!group.Ready()) GTEST_SKIP() << group.Reason();
  ASSERT_TRUE(group.Enter());
  const std::map<std::string, std::string> shares = {
      {"sharedtext", "var s = 'x'.repeat(64 << 20);\nrecipe.Tags = Array(200).fill(s);\n"},
      {"sharedkey", "var o = {};\no['k'.repeat(64 << 20)] = 1;\nrecipe.Tags = Array(200).fill(o);\n"},
      {"doubling", "let a = ['x'.repeat(1 << 20)];\nfor (let i = 0; i < 12; i++) a = [a, a];\nrecipe.Tags = a;\n"},
  };
  std::map<std::string, std::string> sources, errors;
  for (const auto& [name, share] : shares) sources[name] = Recipe(name) + share;
  pid_t pid = 0;
  ListLoadErrors(sources, &pid, &errors);
  if (HasFatalFailure()) return;
  for (const auto& [name, share] : shares) {
    SCOPED_TRACE(name);
    EXPECT_THAT(errors[name], HasSubstr("bytes of text")) << errors[name];
  }
  ExpectDaemonStillUp(pid, group);
  Run({"daemon", "stop"});
  group.Leave();
}

// While a lookup spins in a getter, another client is answered, and
// `daemon stop` ends the daemon: the spinning read is cut at once rather
// than at its limit, and the process is gone.
TEST_F(RecipeScriptLimits, DaemonAnswersAndStopsWhileALookupSpins) {
  WriteFile(pkg_ + "/recipes/good.js", Recipe("good"));
  // Each file costs the whole limit before its error is remembered.
  for (int i = 0; i < 6; ++i) {
    WriteFile(pkg_ + "/recipes/spin" + std::to_string(i) + ".js",
              "var recipe = { get Name() { for (;;) {} } }; // " + std::to_string(i) + "\n");
  }
  ASSERT_EQ(Run({"daemon", "start"}).code, 0);
  const pid_t pid = DaemonPid();
  ASSERT_GT(pid, 0);
  auto listing = std::async(std::launch::async, [&] { return Run({"recipe", "list"}); });
  // The listing is under way once the daemon burns CPU time in it.
  auto cpu = [pid] { return CpuTicks(pid); };
  const long start = cpu();
  while (cpu() - start < 100 && listing.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
  }
  ASSERT_NE(listing.wait_for(std::chrono::seconds(0)), std::future_status::ready) << listing.get().out;

  Output other = Run({"--json", "target", "list"});
  EXPECT_EQ(other.code, 0) << other.out << other.err;

  Output stop = Run({"daemon", "stop"});
  EXPECT_EQ(stop.code, 0) << stop.out << stop.err;
  Output listed = listing.get();
  // The stop ended the listing; the daemon's process leaves in the time a
  // stop takes. Six files at their whole limit would keep it a minute.
  EXPECT_TRUE(Ends(pid, 60)) << "daemon " << pid << " still runs after `daemon stop`: " << stop.out << listed.out;
}

// Builtins that work for long in the engine's own code, at a recipe's top
// level: the watchdog never gets to look, so neither the evaluation's limit
// nor the daemon's stop ends them, and each held the listing, a core and
// the daemon's stop for good (minutes to hours each). The daemon now
// names the file in its log and ends once such a call has run its limit and
// the grace past it; or, asked to stop, once the stop's grace has passed.
struct Wedge {
  const char* name;
  const char* call;
  const char* how;  // "" (no stop), "stop" (`daemon stop`) or "term" (SIGTERM)
  const char* dir = "recipes";  // of the package, where the file is
};

class RecipeScriptWedges : public RecipeScriptLimits, public ::testing::WithParamInterface<Wedge> {};

std::string WedgeName(const ::testing::TestParamInfo<Wedge>& info) { return info.param.name; }
void PrintTo(const Wedge& w, std::ostream* os) { *os << w.name; }

TEST_P(RecipeScriptWedges, AnEngineCallNothingCanInterruptEndsTheDaemonNamingTheFile) {
  const Wedge& w = GetParam();
  WriteFile(pkg_ + "/recipes/good.js", Recipe("good"));
  const std::string dir = w.dir;
  WriteFile(pkg_ + "/" + dir + "/wedge.js", std::string(w.call) + ";\n" + Recipe("wedge"));
  ASSERT_EQ(Run({"daemon", "start"}).code, 0);
  const pid_t pid = DaemonPid();
  ASSERT_GT(pid, 0);
  auto listing = std::async(std::launch::async, [&] { return Run({"recipe", "list"}); });
  const std::string how = w.how;
  if (!how.empty()) {
    // Stopped while the listing burns CPU time in the call.
    const long start = CpuTicks(pid);
    while (CpuTicks(pid) - start < 100 && listing.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    }
    ASSERT_NE(listing.wait_for(std::chrono::seconds(0)), std::future_status::ready) << listing.get().out;
    if (how == "stop") {
      Output stop = Run({"daemon", "stop"});
      EXPECT_EQ(stop.code, 0) << stop.out << stop.err;
      EXPECT_THAT(stop.out, HasSubstr("complete"));
    } else {
      ASSERT_EQ(::kill(pid, SIGTERM), 0);
    }
  }
  Output listed = listing.get();
  EXPECT_NE(listed.code, 0) << listed.out;
  // The listing says what became of the daemon, not the framework's words alone.
  EXPECT_THAT(listed.out, HasSubstr("daemon at 127.0.0.1:" + std::to_string(port_) + " ended before it answered"))
      << listed.out << listed.err;
  EXPECT_TRUE(Ends(pid, 120)) << "daemon " << pid << " still runs: " << listed.out << listed.err;
  const std::string logs = DaemonLogs();
  EXPECT_THAT(logs, HasSubstr("Script code cannot be stopped; the daemon ends"));
  EXPECT_THAT(logs, HasSubstr("/" + dir + "/wedge.js"));
  EXPECT_THAT(logs, HasSubstr(how.empty() ? "in one engine call that nothing can interrupt, past its time limit of 10 s"
                                          : "did not end within 3.0 s of the engine's stop"));
  // The next daemon starts on the same address and answers.
  ASSERT_EQ(Run({"daemon", "start"}).code, 0);
  Output other = Run({"--json", "target", "list"});
  EXPECT_EQ(other.code, 0) << other.out << other.err;
  if (how.empty()) {
    // It does not evaluate the file that ended the last one while it is
    // unchanged; once it changes, it is evaluated again.
    auto listed_again = [&] {
      Output text = Run({"--json", "recipe", "list"});
      EXPECT_EQ(text.code, 0) << text.out << text.err;
      // By recipe name, or by file name for a file that did not load.
      std::map<std::string, std::string> errors;
      nlohmann::json doc = nlohmann::json::parse(text.out, nullptr, false);
      if (doc.is_discarded()) return errors;
      auto text_of = [](const nlohmann::json& r, const char* key) {
        return r.contains(key) && r[key].is_string() ? r[key].get<std::string>() : std::string();
      };
      for (const auto& r : doc["data"]["recipes"]) {
        const nlohmann::json error = r.contains("load_error") ? r["load_error"] : nlohmann::json();
        errors[error.is_null() ? text_of(r, "name") : fs::path(text_of(r, "path")).stem().string()] = error.dump();
      }
      return errors;
    };
    auto again = listed_again();
    EXPECT_EQ(again.count("good"), 1u);
    if (dir == "recipes") {
      EXPECT_THAT(again["wedge"], HasSubstr("not evaluated: a daemon ended in it (its script code could not be "
                                            "stopped: ran "));
      WriteFile(pkg_ + "/recipes/wedge.js", Recipe("wedge"));
      again = listed_again();
      EXPECT_EQ(again.count("wedge"), 1u);
      EXPECT_EQ(again["wedge"], "null");
    }
  }
  Run({"daemon", "stop"});
}

INSTANTIATE_TEST_SUITE_P(Spellings, RecipeScriptWedges,
                         ::testing::Values(Wedge{"ObjectKeys", "Object.keys(new Uint8Array(1 << 28))", ""},
                                           Wedge{"ForIn", "for (var k in new Uint8Array(1 << 28)) break", ""},
                                           Wedge{"ObjectAssign", "Object.assign({}, new Uint8Array(1 << 27))", ""},
                                           Wedge{"JsonStringify", "JSON.stringify(new Uint8Array(1 << 27))", ""},
                                           Wedge{"DaemonStop", "Object.keys(new Uint8Array(1 << 28))", "stop"},
                                           Wedge{"Sigterm", "Object.keys(new Uint8Array(1 << 28))", "term"},
                                           Wedge{"ToolIntegration", "Object.keys(new Uint8Array(1 << 28))", "",
                                                 "tool-integrations"}),
                         WedgeName);
}  // namespace

// A builtin whose result the engine cannot do without, refused for want of
// room in the memory group (a replacement that triples 256 MiB of text):
// the engine ends the daemon, as the kernel would have. The file is
// recorded as the refusal is made, so the next daemon lists it with why it
// is not evaluated rather than ending the same way at every listing.
TEST_F(RecipeScriptLimits, AFileTheEngineEndedADaemonInIsNotEvaluatedAgainWhileUnchanged) {
  group_ = std::make_unique<lumetra::testsupport::MemoryGroup>(int64_t{2} << 30);
  if (!group_->Ready()) GTEST_SKIP() << group_->Reason();
  ASSERT_TRUE(group_->Enter());
  WriteFile(pkg_ + "/recipes/good.js", Recipe("good"));
  WriteFile(pkg_ + "/recipes/triple.js",
            "var s = 'x'.repeat(1 << 28);\nvar t = s.replaceAll('x', 'yyy');\n" + Recipe("triple"));
  ASSERT_EQ(Run({"daemon", "start"}).code, 0);
  const pid_t first = DaemonPid();
  ASSERT_GT(first, 0);
  Output listed = Run({"recipe", "list"});
  EXPECT_NE(listed.code, 0) << listed.out;
  EXPECT_THAT(listed.out, HasSubstr("ended before it answered")) << listed.out << listed.err;
  ASSERT_TRUE(Ends(first, 60)) << listed.out;

  const Listing again = StartAndList();
  ASSERT_FALSE(again.json.is_discarded()) << again.text.out << again.text.err;
  std::map<std::string, std::string> errors;
  for (const auto& r : again.json["data"]["recipes"]) {
    errors[r["name"].is_string() ? r["name"].get<std::string>()
                                 : fs::path(r["path"].get<std::string>()).stem().string()] =
        r["load_error"].dump();
  }
  EXPECT_EQ(errors["good"], "null");
  EXPECT_THAT(errors["triple"], HasSubstr("not evaluated: a daemon ended in it (the engine ended it when it was "
                                          "refused memory it could not do without)"));
  ExpectDaemonStillUp(again.pid, *group_);
}

// Six recipe files that each keep 400 MiB in typed arrays, which the engine
// keeps outside the heap it counts: together they would take the daemon
// past its memory group. Each file is listed or refused for a memory bound:
// before it is evaluated, when the group has less left than scripts leave
// free, or at the request that asks for more than scripts have left (the
// group's room, or the heap budget of all scripts). Which bound a file meets
// depends on what the group held when the file began, so the group starts
// with more or less of this process's own memory in it. Whatever it held,
// the daemon stays up and answers, and at least one file is refused.
TEST_F(RecipeScriptLimits, TypedArraysOfSixFilesLeaveTheDaemonItsMemoryGroup) {
  const std::vector<std::string> spellings = {
      "var keep = new Uint8Array(400 << 20).fill(1);\n",
      "var keep = new Float64Array(50 << 20).fill(1.5);\n",
      "var keep = new Uint8Array(new ArrayBuffer(400 << 20)).fill(7);\n",
      "var keep = [];\nfor (let i = 0; i < 400; i++) keep.push(new Uint8Array(1 << 20).fill(i));\n",
      "var keep = new Int32Array(100 << 20).fill(3);\n",
      "var keep = new DataView(new ArrayBuffer(400 << 20));\nnew Uint8Array(keep.buffer).fill(9);\n",
  };
  for (const size_t held_mib : {size_t{0}, size_t{160}, size_t{320}}) {
    SCOPED_TRACE("the group held " + std::to_string(held_mib) + " MiB of the test's own");
    lumetra::testsupport::MemoryGroup group(int64_t{2} << 30);
    if (!group.Ready()) GTEST_SKIP() << group.Reason();
    ASSERT_TRUE(group.Enter());
    // Written once inside the group: its pages count there (the address
    // goes to an empty asm statement, so that the writes stay).
    const std::vector<char> held(held_mib << 20, 1);
    asm volatile("" : : "r"(held.data()) : "memory");
    for (size_t i = 0; i < spellings.size(); ++i) {
      const std::string name = "typed" + std::to_string(i);
      WriteFile(pkg_ + "/recipes/" + name + ".js", spellings[i] + Recipe(name));
    }
    WriteFile(pkg_ + "/recipes/good.js", Recipe("good"));
    const Listing listing = StartAndList();
    ASSERT_GT(listing.pid, 0);
    ASSERT_EQ(listing.text.code, 0) << "the daemon was killed, most likely";
    ASSERT_FALSE(listing.json.is_discarded()) << listing.text.out << listing.text.err;
    std::set<std::string> listed, refused;
    for (const auto& r : listing.json["data"]["recipes"]) {
      if (r["name"].is_string()) listed.insert(r["name"].get<std::string>());
      if (!r["path"].is_string()) continue;
      const std::string name = fs::path(r["path"].get<std::string>()).stem();
      const std::string error = r["load_error"].dump();
      const bool group_short = error.find("recipe evaluation stopped: memory group ") != std::string::npos &&
                               error.find(" scripts leave free") != std::string::npos;
      const bool request_refused = error.find(" MiB is refused: scripts have ") != std::string::npos;
      const bool over_budget = error.find("exceeded the heap budget of all scripts") != std::string::npos;
      EXPECT_TRUE(group_short || request_refused || over_budget) << name << ": " << error;
      refused.insert(name);
    }
    EXPECT_TRUE(listed.count("good")) << listing.text.out;
    EXPECT_FALSE(refused.empty()) << listing.text.out;
    for (size_t i = 0; i < spellings.size(); ++i) {
      const std::string name = "typed" + std::to_string(i);
      EXPECT_EQ(listed.count(name) + refused.count(name), 1u) << name << ": " << listing.text.out;
    }
    ExpectDaemonStillUp(listing.pid, group);
    Run({"daemon", "stop"});
    group.Leave();
  }
}
