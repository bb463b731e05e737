// The re-analysis renderer: its argument vector, the analyser's location,
// and whole render sessions in which a stand-in script or the real analyser
// runs at the development path.
#include "quarv-engine/renderimpls/crvavuziz.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "quarv-engine/message/message.h"
#include "quarv-engine/renderimpls/reanalysis_fixture.h"

namespace lumetra::renderimpls {
namespace {

using testing::File;
using testing::Table;

// Goes through Configure, so the argument tests work on a config decoded the way a render decodes
// it. The check is EXPECT because gtest's ASSERT needs a function returning void. The config is
// returned by value because the renderer that owns it dies here.
CrVavuzizRendererConfigJSON Decode(const std::string& json) {
  CrVavuzizRenderer r;
  EXPECT_EQ(r.Configure(render::Config{{0, std::nullopt, "CrVavuzizRenderer"}, json}), nullptr);
  return r.SpecificConfig();
}

// An empty argument is written as '' so that an empty value stays visible: {"--group-by", "",
// "/cap"} becomes "--group-by '' /cap" and not the same words with an extra blank.
std::string Joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + (a.empty() ? std::string("''") : a);
  return out;
}

// Pins the whole argument order: program, output directory, the six fixed flags, then the filters,
// the grouping and the capture path last. The expected strings are compared in full, so a new or
// moved flag has to be reflected in `fixed` or in the cases.
TEST(CrVavuzizArgsTest, FiltersAndGrouping) {
  const std::string fixed = "/a/cr-vavuziz -o /tmp/o --all-images --quarv-export --include-empty-columns "
                            "--annotate-source --disassemble --no-analyze-all-symbols";
  // Unknown or differently cased grouping names are dropped, while order and duplicates are kept.
  // A missing or empty grouping gives "none", but one whose names were all dropped gives an empty
  // argument. A time range with one open end keeps its dash: start 100 gives "100-", end 200 gives
  // "-200". The end time 9007199254740993 is 2^53 + 1, which a double cannot hold, so it would
  // come out changed if the number were decoded through floating point.
  struct Case {
    std::string config;
    std::vector<int64_t> cores;
    std::string want;
  } cases[] = {
      {R"({"grouping":["thread","bogus","core"],"filter_start_time_ns":100})", {},
       fixed + " --between 100- --group-by thread,core /cap"},
      {R"({"filter_end_time_ns":200})", {}, fixed + " --between -200 --group-by none /cap"},
      {R"({"grouping":["bogus"]})", {}, fixed + " --group-by '' /cap"},
      {R"({"grouping":["process","process","Core"]})", {}, fixed + " --group-by process,process /cap"},
      {R"({"filter_pid":0,"filter_tid":12,"grouping":[]})", {}, fixed + " --pid 0 --tid 12 --group-by none /cap"},
      {R"({"filter_core_type":"big"})", {4, 5, 6, 7},
       fixed + " --core 4 --core 5 --core 6 --core 7 --group-by none /cap"},
      {R"({"filter_start_time_ns":-5,"filter_end_time_ns":9007199254740993})", {},
       fixed + " --between -5-9007199254740993 --group-by none /cap"},
  };
  for (const auto& c : cases) {
    // The core numbers are passed in ready-made. The builder only turns each into a "--core" pair
    // and does not look up the core type itself.
    EXPECT_EQ(Joined(buildCrVavuzizArgs(Decode(c.config), "/a/cr-vavuziz", "/tmp/o", "/cap", c.cores)), c.want)
        << c.config;
  }
}

TEST(CrVavuzizArgsTest, RenderParameters) {
  // What counts is that a filter is present, not what it holds: pid 0, an empty core type and an
  // unknown grouping name each make the renderer run, while null, an empty grouping and the entity
  // alone do not.
  struct Case {
    std::string config;
    bool exist;
  } cases[] = {{"{}", false},
               {R"({"entity":"tool/x/1/"})", false},
               {R"({"grouping":[]})", false},
               {R"({"filter_pid":null})", false},
               {R"({"filter_pid":0})", true},
               {R"({"grouping":["bogus"]})", true},
               {R"({"filter_core_type":""})", true},
               {R"({"filter_end_time_ns":1})", true}};
  for (const auto& c : cases) {
    CrVavuzizRenderer r;
    ASSERT_EQ(r.Configure(render::Config{{0, std::nullopt, "CrVavuzizRenderer"}, c.config}), nullptr);
    EXPECT_EQ(r.DoRenderParamsExist(), c.exist) << c.config;
    // The core type filter is the one setting that adds an input port, since its name has to be
    // turned into core numbers from a table. Even an empty core type asks for the port.
    EXPECT_EQ(r.GetInputSpec().Ports.size(), c.config.find("core_type") != std::string::npos ? 1u : 0u);
  }
  CrVavuzizRenderer r;
  // A number given as text is rejected, not converted. Only the start of the message is compared,
  // up to the quoted config, which leaves the decoder's own wording free to change.
  Error err = r.Configure(render::Config{{0, std::nullopt, "CrVavuzizRenderer"}, R"({"filter_pid":"1"})"});
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Text().rfind(R"(failed to parse config '{"filter_pid":"1"}': )", 0), 0u) << err->Text();
}

TEST(CrVavuzizBinaryPathTest, ProductionThenDevelopmentPath) {
  std::vector<std::string> asked;
  // Builds a fake file check that knows only the paths in `present` and logs each question in
  // `asked`. The inner lambda copies `present`, because that parameter is gone once fs_with
  // returns, but it refers to `asked`, which lives for the whole test.
  auto fs_with = [&](std::set<std::string> present) -> FileExistsFunc {
    return [&asked, present](const std::string& p) -> Result<bool> {
      asked.push_back(p);
      return present.count(p) > 0;
    };
  };
  // The tools directory is looked up beside the executable, so "/opt/q/quvex" leads to
  // "/opt/q/tools/cr-analyze-host".
  auto got = resolveCrVavuzizBinaryPathWithFS(fs_with({"/opt/q/tools/cr-analyze-host/cr-vavuziz"}), "/opt/q/quvex",
                                              "linux", "amd64");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "/opt/q/tools/cr-analyze-host/cr-vavuziz");

  // Drops the question logged by the first lookup, so that the list compared below holds only the
  // two paths of this one, in the order they were tried.
  asked.clear();
  got = resolveCrVavuzizBinaryPathWithFS(
      fs_with({"/opt/q/cr-analyze-host-tools/windows-orvane64/cr-vavuziz.exe"}), "/opt/q/quvex", "windows", "arm64");
  ASSERT_TRUE(got.ok()) << errors::TextOf(got.error());
  EXPECT_EQ(*got, "/opt/q/cr-analyze-host-tools/windows-orvane64/cr-vavuziz.exe");
  EXPECT_EQ(asked, (std::vector<std::string>{"/opt/q/tools/cr-analyze-host/cr-vavuziz.exe",
                                             "/opt/q/cr-analyze-host-tools/windows-orvane64/cr-vavuziz.exe"}));

  // Two ways to find nothing. A platform without a development directory adds its name to the
  // message, while linux/arm64 has such a directory but no file in it and gets the bare error.
  // Callers can test for the same sentinel error in both.
  struct Case {
    std::string os, arch, want;
  } failures[] = {
      {"darwin", "amd64",
       "failed to resolve cr-analyze binary path for current platform: unsupported host platform darwin/amd64 for "
       "cr-analyze"},
      {"freebsd", "amd64",
       "failed to resolve cr-analyze binary path for current platform: unsupported host platform freebsd/amd64 for "
       "cr-analyze"},
      {"linux", "arm64", "failed to resolve cr-analyze binary path for current platform"},
  };
  for (const auto& c : failures) {
    got = resolveCrVavuzizBinaryPathWithFS(fs_with({}), "/opt/q/quvex", c.os, c.arch);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error()->Text(), c.want);
    EXPECT_TRUE(errors::Is(got.error(), ErrCrVavuzizBinaryPath()));
  }
  // A check that fails is not the same as a missing file: the search stops at the production path
  // and reports the cause, without going on to the development path.
  got = resolveCrVavuzizBinaryPathWithFS([](const std::string&) -> Result<bool> { return errors::New("EACCES"); },
                                         "/opt/q/quvex", "linux", "amd64");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error()->Text(),
            "failed to resolve cr-analyze binary path for current platform: stat failed for "
            "/opt/q/tools/cr-analyze-host/cr-vavuziz: EACCES");
  // The production file of darwin/amd64 is used without asking for its
  // (missing) development directory.
  got = resolveCrVavuzizBinaryPathWithFS(fs_with({"/q/tools/cr-analyze-host/cr-vavuziz"}), "/q/quvex", "darwin",
                                         "amd64");
  ASSERT_TRUE(got.ok());
}

class CrVavuzizRenderTest : public testing::ReanalysisFixture {
 protected:
  // A stand-in that records its arguments, one per line, and copies the
  // files of `export_dir` into its output directory.
  void RecordingStandIn(const std::string& export_dir) {
    // The script sees its arguments without the program name, so "$2" is the directory after "-o";
    // moving that flag in the real argument vector would break the copy. The redirection
    // overwrites the file, so after several analyser runs only the arguments of the last one
    // remain.
    argv_file_ = dir_.path() + "/argv.txt";
    StandIn("printf '%s\\n' \"$@\" > '" + argv_file_ + "'\ncp -R '" + export_dir + "/.' \"$2\"/\nexit 0");
  }
  std::vector<std::string> RecordedArgs() {
    std::vector<std::string> out;
    std::ifstream in(argv_file_);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // An export directory with the given files.
  std::string Export(const std::vector<std::string>& names) {
    // The counter gives each call its own directory, so exports made in one test do not mix. The
    // contents are plain text even for .json names, which suffices because the files are moved and
    // not parsed.
    const std::string d = dir_.Mkdir("export" + std::to_string(++exports_));
    for (const auto& n : names) run::testing::WriteFile(d + "/" + n, "content of " + n);
    return d;
  }
  // Meant for sessions with a single renderer. A failed start is marked with "start: " to tell it
  // from a renderer's own error; an empty result means either success or a number of statuses
  // other than one.
  static std::string Status(const render::RenderSessionStart& s) {
    if (s.Err) return "start: " + errors::TextOf(s.Err);
    return s.Statuses.size() == 1 && s.Statuses[0] ? errors::TextOf(s.Statuses[0]) : "";
  }
  // The component type of a path in the session's view of run `i`.
  static std::string TypeOf(render::Session& s, size_t i, const std::string& path) {
    // Entries follow the order in which the runs were passed to the start. A failed lookup returns
    // its error text, so a mismatch in a test shows the reason directly.
    auto c = s.Content().Entries.at(i).Model->ResolveComponent(path);
    if (!c.ok()) return errors::TextOf(c.error());
    return c->Type.Name + "@" + c->Type.SchemaVersion;
  }

  std::string argv_file_;
  int exports_ = 0;
};

// The run has no capture, so looking for one would give an error status. A clean status together
// with the missing "ran" file shows that the renderer returns before it searches for a capture or
// starts the program.
TEST_F(CrVavuzizRenderTest, NoFilterRunsNothingEvenWithoutACapture) {
  StandIn("touch '" + dir_.path() + "/ran'; exit 0");
  auto plain = MakeRun({});
  for (const std::string config : {"{}", R"({"entity":"tool/x/1/"})", R"({"grouping":[]})"}) {
    auto s = Start({plain}, {{"CrVavuzizRenderer", std::nullopt, config}, {"DummyRenderer", std::nullopt,
                                                                            R"({"schema":[],"content":[]})"}});
    ASSERT_EQ(s.Err, nullptr) << errors::TextOf(s.Err);
    ASSERT_EQ(s.Statuses.size(), 2u);
    EXPECT_EQ(s.Statuses[0], nullptr) << config << ": " << errors::TextOf(s.Statuses[0]);
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/ran"));
  EXPECT_TRUE(RenderFiles(plain).empty());
}

TEST_F(CrVavuzizRenderTest, EmitsTheReportFilesWithTheirTypes) {
  RecordingStandIn(Export({"symbols.json", "call_tree_samples.json", "callpath_self_samples.json",
                           "callpath_total_samples.json", "callpaths-capture-periodic_sampling.csv",
                           "sources-capture-periodic_sampling-1.csv", "sources-capture-periodic_sampling-2.csv",
                           "functions-capture-metrics.csv", "call_tree_off-cpu.json"}));
  // The parameter is the string "true" on purpose. The export above also contains an off-CPU
  // report, so the test can tell a report that was ignored from one that was not there.
  auto run = MakeCaptureRun(nlohmann::json{{"collect_off_cpu_time", "true"}});
  auto s = StartWith(Context::Background(), {run},
                     {{"CrVavuzizRenderer", std::nullopt, R"({"filter_pid":1,"grouping":["thread"]})"},
                      {"DummyRenderer", std::nullopt, R"({"schema":[],"content":[]})"}});
  ASSERT_EQ(s.Err, nullptr) << errors::TextOf(s.Err);
  ASSERT_EQ(s.Statuses.size(), 2u);
  ASSERT_EQ(s.Statuses[0], nullptr) << errors::TextOf(s.Statuses[0]);
  ASSERT_NE(s.Session, nullptr);

  auto args = RecordedArgs();
  // Thirteen is "-o" and its directory, six fixed flags, "--pid 1", "--group-by thread" and the
  // capture path. The output directory differs from render to render, so only its two ends are
  // checked and the exact comparison starts at index 2.
  ASSERT_EQ(args.size(), 13u) << Joined(args);
  EXPECT_EQ(args[0], "-o");
  EXPECT_TRUE(args[1].starts_with(RunPath(run) + "/render/")) << args[1];
  EXPECT_TRUE(args[1].ends_with("/temp")) << args[1];
  EXPECT_EQ(std::vector<std::string>(args.begin() + 2, args.end()),
            (std::vector<std::string>{"--all-images", "--quarv-export", "--include-empty-columns", "--annotate-source",
                                      "--disassemble", "--no-analyze-all-symbols", "--pid", "1", "--group-by",
                                      "thread", RunPath(run) + "/tool/drevik/0/capture.jubrel"}));

  auto& session = *s.Session;
  const std::string out = "tool/drevik/0/output/";
  EXPECT_EQ(TypeOf(session, 0, out + "symbols.json"), "cr-collect-symbols@1.1");
  EXPECT_EQ(TypeOf(session, 0, out + "call_tree_samples.json"), "cr-collect-call-tree@1.0");
  EXPECT_EQ(TypeOf(session, 0, out + "callpaths-capture-periodic_sampling.csv"), "cr-collect@1.0");
  EXPECT_EQ(TypeOf(session, 0, out + "functions-capture-metrics.csv"), "cr-collect-flat-functions-csv@1.1");
  // Reports that come in several numbered files are one component, looked up by its pattern; the
  // two source files exported above share this type.
  EXPECT_EQ(TypeOf(session, 0, out + "sources-capture-periodic_sampling*"), "cr-collect-source-line-attribution@1.0");
  // The recipe parameter is text, not true: no off-CPU output.
  EXPECT_TRUE(errors::Is(session.Content().Entries[0].Model->ResolveComponent(out + "call_tree_off-cpu.json").error(),
                         cdf::ComponentNotFound()));
  auto files = RenderFiles(run);
  std::vector<std::string> names, left;
  for (const auto& f : files) {
    const std::string name = f.substr(f.rfind('/') + 1);
    // Sorts the render's files by where they ended up. A name in `names` was moved to its place
    // among the components, and a name in `left` was still in the analyser's output directory when
    // the render finished.
    if (f.find("/tool/drevik/0/output/") != std::string::npos) names.push_back(name);
    if (f.find("/temp/") != std::string::npos) left.push_back(name);
  }
  // The unwanted off-CPU report stays in the scratch directory.
  EXPECT_EQ(left, (std::vector<std::string>{"call_tree_off-cpu.json"}));
  EXPECT_EQ(names, (std::vector<std::string>{"call_tree_samples.json", "callpath_self_samples.json",
                                             "callpath_total_samples.json", "callpaths-capture-periodic_sampling.csv",
                                             "functions-capture-metrics.csv",
                                             "sources-capture-periodic_sampling-1.csv",
                                             "sources-capture-periodic_sampling-2.csv", "symbols.json"}))
      << Joined(files);
}

TEST_F(CrVavuzizRenderTest, OffCPUOutputsWithTheBooleanParameter) {
  // This set is enough for a run without off-CPU data, as the pending test below shows, so the
  // failure here comes from the boolean parameter alone.
  RecordingStandIn(Export({"symbols.json", "call_tree_samples.json", "callpath_self_samples.json",
                           "callpath_total_samples.json", "callpaths-capture-periodic_sampling.csv"}));
  auto run = MakeCaptureRun(nlohmann::json{{"collect_off_cpu_time", true}});
  auto s = StartWith(Context::Background(), {run}, {{"CrVavuzizRenderer", std::nullopt, R"({"filter_tid":3})"}});
  // The off-CPU reports are required once the run collected them.
  EXPECT_TRUE(Status(s).find("render temp file not found: ") != std::string::npos) << Status(s);
  EXPECT_TRUE(Status(s).find("call_tree_off-cpu.json") != std::string::npos) << Status(s);
}

TEST_F(CrVavuzizRenderTest, Failures) {
  auto plain = MakeRun({});
  auto captured = MakeCaptureRun();
  // An analyser that exits with 0 but writes nothing still fails, at the first report that has to
  // be there. On a bad exit both output streams go into the message with outer blanks trimmed, so
  // " banner" appears as "banner".
  struct Case {
    std::string name;
    std::string standin;
    std::vector<run::RunID> runs;
    std::string want_prefix;
  } cases[] = {
      {"no capture", "exit 0", {plain}, "failed to initialize renderer 'CrVavuzizRenderer': capture.jubrel directory "
                                        "not found in session content"},
      {"no symbols file", "exit 0", {captured},
       "failed to initialize renderer 'CrVavuzizRenderer': render temp file not found: "},
      {"exit status with output", "echo ' banner'; echo 'usage: nothing' >&2; exit 3", {captured},
       "failed to initialize renderer 'CrVavuzizRenderer': cr-analyze failed: exit status 3: banner\nusage: nothing"},
  };
  for (const auto& c : cases) {
    StandIn(c.standin);
    auto s = StartWith(Context::Background(), c.runs, {{"CrVavuzizRenderer", std::nullopt, R"({"filter_pid":7})"}});
    EXPECT_EQ(Status(s).rfind(c.want_prefix, 0), 0u) << c.name << ": " << Status(s);
  }
  // A capture-less run after a captured one: analysed up to the failure.
  StandIn("exit 0");
  // With a capture in at least one of the runs, the message about the whole session content no
  // longer applies, and the lookup error of the run without a capture comes back instead.
  auto s = StartWith(Context::Background(), {plain, captured},
                     {{"CrVavuzizRenderer", std::nullopt, R"({"filter_pid":7})"}});
  EXPECT_EQ(Status(s).rfind("failed to initialize renderer 'CrVavuzizRenderer': component not found", 0), 0u)
      << Status(s);
}

TEST_F(CrVavuzizRenderTest, LargeFailureOutputEndsWithItsLast64KiB) {
  // Writes 1 MiB of "x" and then ten bytes of last line, far more than the message keeps. If the
  // output travels through a pipe, it has to be read while the program runs, since a full pipe
  // would block the writer before it could exit.
  StandIn("head -c 1048576 /dev/zero | tr '\\0' x; printf 'LAST LINE\\n'; exit 3");
  auto run = MakeCaptureRun();
  auto s = StartWith(Context::Background(), {run}, {{"CrVavuzizRenderer", std::nullopt, R"({"filter_pid":1})"}});
  const std::string status = Status(s);
  // The escaped bytes are the UTF-8 form of the ellipsis character, which marks that earlier
  // output was cut off.
  const std::string head = "failed to initialize renderer 'CrVavuzizRenderer': cr-analyze failed: exit status 3: [\xe2\x80\xa6] ";
  ASSERT_EQ(status.rfind(head, 0), 0u) << status.substr(0, 200);
  const std::string kept = status.substr(head.size());
  EXPECT_TRUE(kept.ends_with("xxxLAST LINE")) << kept.substr(kept.size() - 30);
  // The kept tail is 65536 bytes and ends with the line feed; trimming that leaves 65535.
  EXPECT_EQ(kept.size(), 64u * 1024 - 1);  // the trailing line feed is trimmed
}

TEST_F(CrVavuzizRenderTest, PendingCaptureGetsPendingOutputsAndTheOtherRunIsAnalysed) {
  // These five reports are the required ones for a run without off-CPU data: the third run
  // succeeds with them although the optional ones are missing.
  RecordingStandIn(Export({"symbols.json", "call_tree_samples.json", "callpath_self_samples.json",
                           "callpath_total_samples.json", "callpaths-capture-periodic_sampling.csv"}));
  auto pending = MakeCaptureRun(nullptr, true);
  auto pending_off = MakeCaptureRun(nlohmann::json{{"collect_off_cpu_time", true}}, true);
  auto present = MakeCaptureRun();
  auto s = StartWith(Context::Background(), {pending, pending_off, present},
                     {{"CrVavuzizRenderer", std::nullopt, R"({"filter_pid":1})"},
                      {"DummyRenderer", std::nullopt, R"({"schema":[],"content":[]})"}});
  ASSERT_EQ(s.Err, nullptr) << errors::TextOf(s.Err);
  ASSERT_EQ(s.Statuses.size(), 2u);
  // The pending state is reported as the renderer's status, yet the session still exists and its
  // remaining run is analysed. Code that treats each non-null status as a lost session would break
  // this.
  ASSERT_NE(s.Statuses[0], nullptr);
  EXPECT_EQ(errors::TextOf(s.Statuses[0]), "component pending transfer");
  EXPECT_TRUE(errors::Is(s.Statuses[0], cdf::ComponentPendingTransfer()));
  ASSERT_NE(s.Session, nullptr);
  // Asks for each known output in the view of run `i` and counts those declared but not yet there.
  // A plain "not found" is not counted, so the numbers show which outputs were really declared.
  auto count_pending = [&](size_t i) {
    int n = 0;
    for (const auto& o : crVavuzizOutputs()) {
      auto c = s.Session->Content().Entries[i].Model->ResolveComponent("tool/drevik/0/output/" + o.Source);
      if (!c.ok() && errors::Is(c.error(), cdf::ComponentPendingTransfer())) ++n;
    }
    return n;
  };
  // Twelve of the 19 outputs do not depend on off-CPU data. The second run collected it, so the
  // other seven are declared for that run as well.
  EXPECT_EQ(count_pending(0), 12);
  EXPECT_EQ(count_pending(1), 19);
  EXPECT_EQ(count_pending(2), 0);
  EXPECT_EQ(TypeOf(*s.Session, 2, "tool/drevik/0/output/symbols.json"), "cr-collect-symbols@1.1");
  // Pending outputs exist only as declarations; nothing is written to disk for them.
  EXPECT_TRUE(RenderFiles(pending).empty());
}

TEST_F(CrVavuzizRenderTest, CoreTypeFilterReadsTheRunsCPUTable) {
  RecordingStandIn(Export({"symbols.json", "call_tree_samples.json", "callpath_self_samples.json",
                           "callpath_total_samples.json", "callpaths-capture-periodic_sampling.csv"}));
  std::string cpus = "[";
  // Lists the cores from 7 down to 0 and names numbers 4 to 7 "big". The expected arguments run
  // upwards from 4, so the test also shows that the order of the table does not carry over.
  for (int core = 0; core < 8; ++core)
    cpus += std::string(core ? "," : "") + R"({"core_number":)" + std::to_string(7 - core) +
            R"(,"cluster_id":0,"midr":"0x1","name":")" + (7 - core >= 4 ? "big" : "little") + "\"}";
  cpus += "]";
  const std::vector<File> target = {
      {"collector/cr-collect-target-info/cr-collect-target-info-os.json", "cr-collect-target-info-os", "1.1.0",
       R"({"os_family":1,"os_description":"d","kernel_version":"k"})"},
      {"collector/cr-collect-target-info/cr-collect-target-info-cluster.json", "cr-collect-target-info-cluster", "1.0",
       R"([{"id":0,"name":"c0"}])"},
      {"collector/cr-collect-target-info/cr-collect-target-info-cpus.json", "cr-collect-target-info-cpus", "1.0",
       cpus}};
  auto run = MakeCaptureRun(nullptr, false, target);
  // Connects the port that the core type filter adds to the table made by the renderer with the id
  // "ti". The text is a bare member, without outer braces, so that it can be spliced into both
  // configs below.
  const std::string inputs = R"("data_source":{"tables":{"target_info_cpus":[{"renderer_id":"ti","output":"target_info_cpus"}]}})";
  auto s = StartWith(Context::Background(), {run},
                     {{"TargetInfoRenderer", std::string("ti"), "{}"},
                      {"CrVavuzizRenderer", std::string("cv"), R"({"filter_core_type":"big",)" + inputs + "}"}});
  ASSERT_EQ(s.Err, nullptr) << errors::TextOf(s.Err);
  ASSERT_EQ(s.Statuses.size(), 2u);
  ASSERT_EQ(s.Statuses[1], nullptr) << errors::TextOf(s.Statuses[1]);
  auto args = RecordedArgs();
  // Eight leading arguments, four "--core" pairs, "--group-by none" and the capture make 19. The
  // last three follow the pairs, which is why the compared range ends at end() - 3.
  ASSERT_EQ(args.size(), 19u);
  EXPECT_EQ(std::vector<std::string>(args.end() - 11, args.end() - 3),
            (std::vector<std::string>{"--core", "4", "--core", "5", "--core", "6", "--core", "7"}));

  // No core of the run is called "medium". The renderer reports this as a coded message with the
  // requested type in its metadata, and does not run the analyser without the filter.
  s = StartWith(Context::Background(), {run},
                {{"TargetInfoRenderer", std::string("ti"), "{}"},
                 {"CrVavuzizRenderer", std::string("cv"), R"({"filter_core_type":"medium",)" + inputs + "}"}});
  ASSERT_EQ(s.Statuses.size(), 2u);
  auto m = message::IsMessage(s.Statuses[1]);
  ASSERT_NE(m, nullptr) << errors::TextOf(s.Statuses[1]);
  EXPECT_EQ(m->Code(), "engine.render.core_type_filter.CORE_TYPE_UNAVAILABLE");
  EXPECT_EQ(m->GetMetadata().at("coreType"), "medium");
}

TEST_F(CrVavuzizRenderTest, NoRerenderFileSystem) {
  // The analyser, the capture and a filter are all in place, so the missing rerender area is the
  // one thing left that can stop the renderer.
  StandIn("exit 0");
  auto run = MakeCaptureRun();
  auto loaded = provider_->LoadRun(run);
  ASSERT_TRUE(loaded.ok());
  // A session whose content holds the run but that offers no rerender area.
  class NoRerender final : public render::Session {
   public:
    explicit NoRerender(render::ContentMap c) : content_(std::move(c)) {}
    void Close() override {}
    const render::ContentMap& Content() const override { return content_; }
    std::shared_ptr<render::Database> Database() const override { return nullptr; }
    std::string DatabaseKey() const override { return ""; }
    std::string ID() const override { return "s0"; }
    render::Manifest& Manifest() override { return manifest_; }
    std::shared_ptr<render::Hub> Reference() const override { return nullptr; }
    std::shared_ptr<render::SessionRenderFS> Rerender() const override { return nullptr; }
    std::shared_ptr<targetsession::TargetSessionProvider> TargetSessions() const override { return nullptr; }
    std::shared_ptr<render::WidgetDataSources> WidgetDataSources() const override { return nullptr; }

   private:
    render::ContentMap content_;
    render::Manifest manifest_;
  };
  render::ContentMap content;
  content.Entries.push_back(render::ContentMapEntry{run, *loaded, {}});
  NoRerender session(content);
  CrVavuzizRenderer r;
  ASSERT_EQ(r.Configure(render::Config{{0, std::nullopt, "CrVavuzizRenderer"}, R"({"filter_pid":1})"}), nullptr);
  // Called directly and not through a session start, so the error lacks the "failed to initialize
  // renderer" prefix seen in the other tests. No tables are passed because only the core type
  // filter needs one.
  Error err = r.Initialize(session, std::nullopt);
  EXPECT_EQ(errors::TextOf(err), "rerender filesystem is not available");
}

TEST_F(CrVavuzizRenderTest, CancellingTheStartEndsTheAnalyser) {
  const std::string marker = dir_.path() + "/started";
  const std::string child = dir_.path() + "/child";
  // The stand-in outlasts the test's time limit: the start returns only
  // because the cancel ended it.
  StandIn("sleep 3600 & echo $! > '" + child + "'\ntouch '" + marker + "'\nwait");
  auto run = MakeCaptureRun();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // StartWith blocks until the analyser ends, so the cancel has to come from another thread.
  // Waiting for the marker makes sure it hits a running program and not a start that has yet to
  // launch one.
  std::thread canceller([&] {
    while (!std::filesystem::exists(marker)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel();
  });
  auto s = StartWith(ctx, {run}, {{"CrVavuzizRenderer", std::nullopt, R"({"filter_pid":1})"}});
  canceller.join();
  EXPECT_EQ(Status(s).rfind("failed to initialize renderer 'CrVavuzizRenderer': cr-analyze failed: context canceled", 0),
            0u)
      << Status(s);
  const pid_t sleeper = std::stoi(run::testing::ReadFile(child));
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    // Signal 0 only asks whether the process exists. A zombie, shown by state Z after the name in
    // /proc, counts as gone too: it has ended and merely waits to be reaped. The loop allows about
    // two seconds for this.
    gone = ::kill(sleeper, 0) != 0 ||
           run::testing::ReadFile("/proc/" + std::to_string(sleeper) + "/stat").find(") Z ") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
}

// Every file of the run outside its render area, with its bytes.
std::map<std::string, std::string> RecordedFiles(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    const std::string rel = std::filesystem::relative(e.path(), root).string();
    // The slash in the prefix matters: "render/x" is skipped, but a recorded file called
    // "render.txt" is kept. Directories are not recorded, so the comparison covers file names and
    // bytes, not empty folders.
    if (rel == "render" || rel.rfind("render/", 0) == 0 || !e.is_regular_file()) continue;
    out[rel] = run::testing::ReadFile(e.path().string());
  }
  return out;
}

// The engine side of the crash test: runs in a child process that the test
// kills while the stand-in analyser runs. Skipped unless the test asks for it.
TEST(CrVavuzizCrashChild, RenderUntilKilled) {
  const char* primary = std::getenv("LUMETRA_REANALYSIS_CHILD_RUNS");
  const char* id = std::getenv("LUMETRA_REANALYSIS_CHILD_RUN");
  const char* exe = std::getenv("LUMETRA_REANALYSIS_CHILD_EXE");
  if (primary == nullptr || id == nullptr || exe == nullptr) GTEST_SKIP() << "runs only as the crash test's child";
  packages::testhooks::SetExecutablePath([e = std::string(exe)]() -> Result<std::string> { return e; });
  auto collection = run::testing::NewCollection(primary);
  ASSERT_NE(collection, nullptr);
  auto provider = std::make_shared<render::RunCollectionProvider>(collection);
  render::sessionfactory::Impl factory;
  render::SessionStorage storage;
  auto registry = NewRegistry();
  render::RenderSessionParams p;
  p.RunIDs = {run::RunID{id}};
  p.Renderers = {{"CrVavuzizRenderer", std::nullopt, R"({"filter_pid":1})"}};
  p.DatabaseFactory = std::make_shared<render::DuckDBFactory>();
  render::StartRenderSession(Context::Background(), &factory, &storage, registry.get(), provider, p);
  FAIL() << "the render ended although the analyser never does";
}

TEST_F(CrVavuzizRenderTest, TheAnalyserDiesWithTheEngineAndTheRunStaysIntact) {
  const std::string pid_file = dir_.path() + "/analyser.pid";
  // The pid is written to a temporary file and renamed, so the polling parent cannot read a
  // half-written number. exec keeps the shell's pid for sleep, so the recorded pid is that of the
  // process that must die.
  StandIn("echo $$ > '" + pid_file + ".tmp'; mv '" + pid_file + ".tmp' '" + pid_file + "'; exec sleep 60");
  // The recorded run already has a symbols.json, the same name the analyser reports under, so a
  // render that wrote into the recorded files would show up in the comparison with `before`.
  auto run = MakeCaptureRun(nullptr, false, {{"tool/drevik/0/output/symbols.json", "cr-collect-symbols", "1.1", "[\n]"}});
  const auto before = RecordedFiles(RunPath(run));

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child replaces itself with a fresh copy of this test binary, limited to the one child
  // test, so the engine that gets killed shares nothing with this process but the files on disk.
  if (child == 0) {
    ::setenv("LUMETRA_REANALYSIS_CHILD_RUNS", primary_.c_str(), 1);
    ::setenv("LUMETRA_REANALYSIS_CHILD_RUN", run.Value.c_str(), 1);
    ::setenv("LUMETRA_REANALYSIS_CHILD_EXE", (bin_ + "/quvex").c_str(), 1);
    ::execl("/proc/self/exe", "reanalysis-child", "--gtest_filter=CrVavuzizCrashChild.RenderUntilKilled", nullptr);
    ::_exit(127);
  }
  pid_t analyser = 0;
  for (int i = 0; i < 3000 && analyser == 0; ++i) {
    if (std::filesystem::exists(pid_file)) analyser = std::stoi(run::testing::ReadFile(pid_file));
    else std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(analyser, 0) << "the stand-in never started";
  EXPECT_TRUE(std::filesystem::exists(RunPath(run) + "/render"));
  // SIGKILL cannot be caught, so no destructor or handler in the engine gets to stop the analyser.
  // Whatever ties the two together has to be set up before this moment.
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Guards the setup: if the child had ended by itself earlier, it would show an exit code here
  // and the crash would not have been tested.
  EXPECT_TRUE(WIFSIGNALED(status));

  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = ::kill(analyser, 0) != 0 ||
           run::testing::ReadFile("/proc/" + std::to_string(analyser) + "/stat").find(") Z ") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "the analyser outlived the engine";
  EXPECT_EQ(RecordedFiles(RunPath(run)), before);
  // The next load of the run sweeps the render the dead engine left.
  ASSERT_TRUE(provider_->LoadRun(run).ok());
  EXPECT_TRUE(RenderFiles(run).empty()) << RenderFiles(run).size();
  // Either outcome of the sweep is accepted: the render directory is gone, or it is there but
  // empty.
  EXPECT_FALSE(std::filesystem::exists(RunPath(run) + "/render") &&
               !std::filesystem::is_empty(RunPath(run) + "/render"));
}

#ifdef CR_VAVUZIZ_PATH
TEST_F(CrVavuzizRenderTest, TheRealAnalyserAcceptsEveryArgument) {
  PlaceProgram(CR_VAVUZIZ_PATH);
  auto run = MakeCaptureRun();
  auto s = StartWith(Context::Background(), {run},
                     {{"CrVavuzizRenderer", std::nullopt,
                       R"({"filter_pid":1,"filter_tid":2,"filter_start_time_ns":100,"grouping":["thread","core"]})"}});
  const std::string status = Status(s);
  const std::string head = "failed to initialize renderer 'CrVavuzizRenderer': cr-analyze failed: exit status 1: ";
  // The run is expected to fail with status 1, but only after the arguments were accepted. The
  // banner and the analysis time in the output show that the program got past reading its command
  // line.
  ASSERT_EQ(status.rfind(head, 0), 0u) << status;
  const std::string output = status.substr(head.size());
  EXPECT_TRUE(output.starts_with("Corlith Capture Vavuzizr")) << output;
  EXPECT_NE(output.find("Total analysis time:"), std::string::npos) << output;
  // The first letter is left out so that both "Usage" and "usage" are found, and likewise
  // "Invalid" and "invalid" below.
  EXPECT_EQ(output.find("sage"), std::string::npos) << output;
  EXPECT_EQ(output.find("nvalid"), std::string::npos) << output;
  EXPECT_EQ(output.find("Unknown"), std::string::npos) << output;
}
#endif

}  // namespace
}  // namespace lumetra::renderimpls
