// The processes and threads, target information and mesh average renderers
// over real runs and DuckDB.
#include <gtest/gtest.h>

#include <sys/utsname.h>
#include <tinyxml2.h>

#include "analysis/db/write/metadata/applications_xml.h"
#include "analysis/model/generic_process_model.h"
#include "quarv-engine/recipe/stages/builtin/targetinfo.h"
#include "quarv-engine/renderimpls/ostrel.h"
#include "quarv-engine/renderimpls/processes.h"
#include "quarv-engine/renderimpls/test_fixture.h"

namespace lumetra::renderimpls {
namespace {

using testing::File;
using testing::Table;
namespace analysis = corlith::analysis;

// Component path that the runs use when the renderer is configured with "{}". A run with its file
// elsewhere has to name the entity, as ConfiguredEntity does.
constexpr const char* kApplications = "tool/drevik/0/applications.xml";

// Builds its main input with the analyser's own model and XML writer rather than a literal, so a
// change in the written format shows up here as a failing table comparison.
class ProcessesTest : public testing::RenderFixture {
 protected:
  // applications.xml as the analyser writes it: process uid 3 (pid 12, vm 0,
  // no start, end 900) with a kernel thread and an idle thread.
  std::string AnalyserApplicationsXML() {
    // The XML takes the whole route: model, document, file on disk, then the file's text, which
    // the tests place in a run. The expected tables below depend on these exact uids, pids and
    // times.
    analysis::generic_process_model_t model;
    auto& p = model.add_process(corlith::unique_process_id_t{3}, 0, 12, std::nullopt, "app");
    // The unknown timestamps of this thread must come back as NULL in start_time and end_time, not
    // as a number.
    model.add_thread(corlith::unique_process_id_t{3}, corlith::unique_thread_id_t{30}, 13, true, false, false, "k",
                     analysis::unknown_start_timestamp, analysis::unknown_end_timestamp, true);
    model.add_thread(corlith::unique_process_id_t{3}, corlith::unique_thread_id_t{31}, 14, false, true, false, "idler",
                     5, 6, true);
    // The model widens a process's range with its threads'; ours is fixed
    // afterwards.
    p.start_timestamp = analysis::unknown_start_timestamp;
    p.end_timestamp = 900;
    model.add_process(corlith::unique_process_id_t{4}, 2, 40, std::nullopt, "other");
    // Process 4 is given no range of its own, so the widening copies this thread's -5 to 7 to it,
    // and the processes table is expected to show those two values. The empty name must stay an
    // empty string and not turn into NULL.
    model.add_thread(corlith::unique_process_id_t{4}, corlith::unique_thread_id_t{41}, 40, false, false, false, "",
                     -5, 7, true);
    tinyxml2::XMLDocument doc;
    analysis::db::write::build_applications_xml(doc, model);
    // The counter is raised before use, so the first call writes to analyser-1 and a second call
    // in the same test gets its own directory instead of overwriting the first file.
    const std::string dir = dir_.Mkdir("analyser-" + std::to_string(++written_));
    analysis::db::write::save_applications_xml(doc, dir);
    return run::testing::ReadFile(dir + "/applications.xml");
  }
  int written_ = 0;
};

// A run without the file is not an error: it still gets both tables, ready but empty. The tables
// of the second run carry the suffix _1.
TEST_F(ProcessesTest, AnalyserFileAndMissingFile) {
  auto with = MakeRun({{kApplications, "file", "1.0", AnalyserApplicationsXML()}});
  auto without = MakeRun({});
  auto s = StartOK({with, without}, "ProcessesAndThreadsParser", "{}");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(Entries(*s), (Table{{"processes", "processes:0.1.0", with.Value, "ready"},
                                {"threads", "threads:0.1.0", with.Value, "ready"},
                                {"processes_1", "processes:0.1.0", without.Value, "ready"},
                                {"threads_1", "threads:0.1.0", without.Value, "ready"}}));
  EXPECT_EQ(Query(*s, "SELECT * FROM processes ORDER BY process_uid"),
            (Table{{"3", "12", "0", "app", "NULL", "900"}, {"4", "40", "2", "other", "-5", "7"}}));
  // The third column is the pid of the owning process: threads 13 and 14 both show 12, while
  // thread 40 belongs to pid 40 and shows the same number twice.
  EXPECT_EQ(Query(*s, "SELECT * FROM threads ORDER BY thread_uid"),
            (Table{{"30", "13", "12", "3", "k", "true", "false", "NULL", "NULL"},
                   {"31", "14", "12", "3", "idler", "false", "true", "5", "6"},
                   {"41", "40", "40", "4", "", "false", "false", "-5", "7"}}));
  // UNION ALL keeps both rows. A plain UNION would merge the two equal counts into one row and the
  // comparison would fail.
  EXPECT_EQ(Query(*s, "SELECT count(*) FROM processes_1 UNION ALL SELECT count(*) FROM threads_1"),
            (Table{{"0"}, {"0"}}));
  // With no rows to infer types from, the empty table must still declare the same columns, so that
  // queries written for a filled table also work on it.
  EXPECT_EQ(Describe(*s, "threads_1"), (Table{{"thread_uid", "BIGINT"},
                                              {"tid", "BIGINT"},
                                              {"pid", "BIGINT"},
                                              {"process_uid", "BIGINT"},
                                              {"name", "VARCHAR"},
                                              {"kernel", "BOOLEAN"},
                                              {"idle", "BOOLEAN"},
                                              {"start_time", "BIGINT"},
                                              {"end_time", "BIGINT"}}));
}

// Each case breaks one attribute or the document itself, and the message must name the file, the
// bad value and the element it belongs to.
TEST_F(ProcessesTest, ValuesAndFlagsAreCheckedStrictly) {
  auto xml = [](const std::string& process_attrs, const std::string& thread_attrs) {
    return "<applications><process " + process_attrs + "><thread " + thread_attrs + "/></process></applications>";
  };
  const std::string good_p = R"(uid="3" pid="12" vmUID="0" name="app")";
  const std::string good_t = R"(uid="30" tid="13" name="t")";
  struct Case {
    std::string content;
    std::string error;  // after "failed to parse <abs>: "
  };
  // Flags take yes or no, and numbers are plain decimals: a 0x prefix, a trailing blank and an
  // empty string are syntax errors, while twenty nines exceed the 64-bit maximum of about 9.2e18
  // and are out of range. A bad tid is reported by thread name, a bad flag by tid. The truncated
  // document gives only the start of its message, because the rest is the XML parser's own
  // wording.
  const std::vector<Case> cases = {
      {xml(good_p, good_t + R"( kernel="true")"), "invalid kernel flag 'true' for 13: expected yes/no"},
      {xml(good_p + R"( start="0x10")", good_t),
       "invalid start '0x10' for process pid 12: parsing \"0x10\": invalid syntax"},
      {xml(good_p + R"( start="12 ")", good_t), "invalid start '12 ' for process pid 12: parsing \"12 \": invalid syntax"},
      {xml(R"(uid="3" pid="" vmUID="0" name="app")", good_t), "invalid pid '' for app: parsing \"\": invalid syntax"},
      {xml(good_p, R"(uid="30" tid="99999999999999999999" name="t")"),
       "invalid tid '99999999999999999999' for t: parsing \"99999999999999999999\": value out of range"},
      {"<apps><process/></apps>", "failed to decode applications xml: expected element type <applications> but have <apps>"},
      {"<applications><process", "failed to decode applications xml: "},
  };
  // Covers what must still pass: a negative start, and flags in other letter cases, "YES" and
  // "No".
  const std::string good = xml(good_p + R"( start="-5")", good_t + R"( kernel="YES" idle="No")");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    // The good run comes first, so the path in the expected prefix proves that the error is tied
    // to the second run's file and not simply to the first file read.
    auto first = MakeRun({{kApplications, "file", "1.0", good}});
    auto bad = MakeRun({{kApplications, "file", "1.0", c.content}});
    auto s = Start({first, bad}, {{"ProcessesAndThreadsParser", std::nullopt, "{}"}});
    const std::string prefix = "failed to initialize renderer 'ProcessesAndThreadsParser': failed to parse " +
                               RunPath(bad) + "/" + kApplications + ": ";
    EXPECT_TRUE(StatusText(s).starts_with(prefix + c.error)) << StatusText(s);
  }
  // The good file alone: -5 and YES are accepted.
  auto only = MakeRun({{kApplications, "file", "1.0", good}});
  auto s = StartOK({only}, "ProcessesAndThreadsParser", "{}");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(Query(*s, "SELECT start_time FROM processes"), (Table{{"-5"}}));
  // The thread element has neither a pid nor a process uid here. The expected 12 and 3 come from
  // the process element that encloses it.
  EXPECT_EQ(Query(*s, "SELECT kernel, idle, pid, process_uid FROM threads"), (Table{{"true", "false", "12", "3"}}));
}

// Runs are loaded one after the other, and a failure does not undo the runs before it. The failing
// run itself must leave neither of its tables behind.
TEST_F(ProcessesTest, EarlierRunsKeepTheirTablesWhenALaterFileIsBad) {
  auto first = MakeRun({{kApplications, "file", "1.0", AnalyserApplicationsXML()}});
  auto bad = MakeRun({{kApplications, "file", "1.0",
                       R"(<applications><process uid="1" pid="1" vmUID="0"><thread uid="2" tid="7" kernel="true"/></process></applications>)"}});
  // A second renderer keeps the session, so the first renderer's tables can
  // be read.
  auto s = Start({first, bad}, {{"ProcessesAndThreadsParser", std::nullopt, "{}"},
                                {"DummyRenderer", std::nullopt, R"({"schema":[],"content":[]})"}});
  ASSERT_NE(s.Session, nullptr);
  ASSERT_EQ(s.Statuses.size(), 2u);
  EXPECT_EQ(errors::TextOf(s.Statuses[0]), "failed to initialize renderer 'ProcessesAndThreadsParser': failed to parse " +
                                               RunPath(bad) + "/" + kApplications +
                                               ": invalid kernel flag 'true' for 7: expected yes/no");
  // The counts are the analyser model's two processes and three threads, so the first run was
  // loaded completely before the second one failed.
  EXPECT_EQ(Query(*s.Session, "SELECT count(*) FROM processes UNION ALL SELECT count(*) FROM threads"),
            (Table{{"2"}, {"3"}}));
  // Asks the catalogue instead of selecting from the tables, since a select on a table that does
  // not exist would fail rather than return a count.
  EXPECT_EQ(Query(*s.Session, "SELECT count(*) FROM duckdb_tables() WHERE table_name IN ('processes_1', 'threads_1')"),
            (Table{{"0"}}));
}

TEST_F(ProcessesTest, PendingFileMakesTheRendererPending) {
  // The last field marks the file as still in transfer. Its content is empty, so an attempt to
  // parse it would give a decoding error instead of the pending one.
  auto run = MakeRun({{kApplications, "file", "1.0", "", true}});
  auto s = Start({run}, {{"ProcessesAndThreadsParser", std::nullopt, "{}"},
                         {"DummyRenderer", std::nullopt, R"({"schema":[],"content":[]})"}});
  ASSERT_EQ(s.Statuses.size(), 2u);
  // The pending error has to stay recognisable with errors::Is, whatever text is wrapped around
  // it.
  EXPECT_TRUE(errors::Is(s.Statuses[0], cdf::ComponentPendingTransfer())) << errors::TextOf(s.Statuses[0]);
  ASSERT_NE(s.Session, nullptr);
  Table entries = Entries(*s.Session);
  // Entries are listed in renderer order, so the dummy's one is last. Both real tables must be
  // listed as pending even though their data has not arrived.
  entries.pop_back();  // the dummy table
  EXPECT_EQ(entries, (Table{{"processes", "processes:0.1.0", run.Value, "pending"},
                            {"threads", "threads:0.1.0", run.Value, "pending"}}));
}

// The default location holds a valid but empty file. Reading it by mistake would give a count of 0
// without an error, whereas the configured entity gives 2.
TEST_F(ProcessesTest, ConfiguredEntity) {
  auto run = MakeRun({{"tool/x/1/applications.xml", "file", "1.0", AnalyserApplicationsXML()},
                      {kApplications, "file", "1.0", "<applications/>"}});
  auto s = StartOK({run}, "ProcessesAndThreadsParser", R"({"entity":"tool/x/1"})");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(Query(*s, "SELECT count(*) FROM processes"), (Table{{"2"}}));
}

// Each helper fixes the path and component type of one file and leaves the content to the test. A
// test leaves a helper out to get a run without that file.
class TargetInfoTest : public testing::RenderFixture {
 protected:
  // The version comes first here but last in Cluster. All of these parameters are strings, so
  // swapped arguments still compile.
  static File OS(const std::string& version, const std::string& content) {
    return {"collector/cr-collect-target-info/cr-collect-target-info-os.json", "cr-collect-target-info-os", version,
            content};
  }
  static File Cluster(const std::string& content, const std::string& version = "1.0") {
    return {"collector/cr-collect-target-info/cr-collect-target-info-cluster.json", "cr-collect-target-info-cluster",
            version, content};
  }
  static File CPUs(const std::string& content) {
    return {"collector/cr-collect-target-info/cr-collect-target-info-cpus.json", "cr-collect-target-info-cpus", "1.0",
            content};
  }
};

// The two versions of the operating-system file use different keys, yet both must end in the same
// table layout under the same schema name.
TEST_F(TargetInfoTest, BothOSVersionsAndTheLists) {
  auto r1 = MakeRun({OS("1.1.0", R"({"os_family":1,"os_description":"Ubuntu 24.04","kernel_version":"6.8.0"})"),
                     Cluster(R"([{"id":0,"name":"cluster0"}])"),
                     CPUs(R"([{"core_number":0,"cluster_id":0,"midr":"0x410fd0c0","name":"Neoverse"},)"
                          R"({"core_number":1,"cluster_id":0,"midr":"0x410fd0c0","name":"Neoverse"}])")});
  // In this version "family" fills os_family and "version_string" fills kernel_version. There is
  // no description key, which is what the os_description check below is about.
  auto r2 = MakeRun({OS("1.0.0", R"({"family":"Linux","version_string":"6.1.0"})"), Cluster("[]"), CPUs("[]")});
  auto s = StartOK({r1, r2}, "TargetInfoRenderer", "");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(Entries(*s), (Table{{"target_info_os", "target-info-os:0.2", r1.Value, "ready"},
                                {"target_info_cluster", "target-info-cluster:0.1", r1.Value, "ready"},
                                {"target_info_cpus", "target-info-cpus:0.1", r1.Value, "ready"},
                                {"target_info_os_1", "target-info-os:0.2", r2.Value, "ready"},
                                {"target_info_cluster_1", "target-info-cluster:0.1", r2.Value, "ready"},
                                {"target_info_cpus_1", "target-info-cpus:0.1", r2.Value, "ready"}}));
  EXPECT_EQ(Query(*s, "SELECT * FROM target_info_os"), (Table{{"1", "Ubuntu 24.04", "6.8.0"}}));
  EXPECT_EQ(Query(*s, "SELECT core_number, name FROM target_info_cpus ORDER BY core_number"),
            (Table{{"0", "Neoverse"}, {"1", "Neoverse"}}));
  EXPECT_EQ(Query(*s, "SELECT id, name FROM target_info_cluster"), (Table{{"0", "cluster0"}}));
  // The separate IS NULL column pins down that a missing description becomes an empty string and
  // not NULL.
  EXPECT_EQ(Query(*s, "SELECT os_family, os_description IS NULL, os_description, kernel_version FROM target_info_os_1"),
            (Table{{"Linux", "false", "", "6.1.0"}}));
  // An empty JSON list has no element to take column types from, so these checks hold the empty
  // tables to a fixed layout.
  EXPECT_EQ(Describe(*s, "target_info_cpus_1"),
            (Table{{"core_number", "BIGINT"}, {"cluster_id", "BIGINT"}, {"midr", "VARCHAR"}, {"name", "VARCHAR"}}));
  EXPECT_EQ(Describe(*s, "target_info_cluster_1"), (Table{{"id", "BIGINT"}, {"name", "VARCHAR"}}));
  EXPECT_EQ(Query(*s, "SELECT count(*) FROM target_info_cpus_1"), (Table{{"0"}}));
}

// Round trip from the stage's encoders to the renderer's tables. It fails if either side renames a
// key or changes a version without the other.
TEST_F(TargetInfoTest, FilesOfTheTargetInfoStage) {
  // This machine described as the agent describes a target, written by the
  // stage's own encoders with the component types the stage registers.
  struct utsname u;
  ASSERT_EQ(::uname(&u), 0);
  target::Description host;
  host.Os = target::OsInfo{"linux", std::string(u.sysname) + " " + u.version, u.release};
  host.ClusterInfo = {{0, "little"}, {1, "big"}};
  // Integer division puts cores 0 and 1 in cluster 0 and cores 2 and 3 in cluster 1. Each midr
  // ends in the core number, 0x410 to 0x413, so a mixed-up row is visible.
  for (uint32_t i = 0; i < 4; ++i) host.CPUs.push_back({i, i / 2, "0x41" + std::to_string(i), "core" + std::to_string(i)});
  // Has no clusters and no CPUs, to show that whatever the encoders write for an empty list is
  // loaded as an empty table.
  target::Description bare;
  bare.Os = target::OsInfo{"linux", "bare", "1.0"};

  std::vector<run::RunID> runs;
  for (const auto* d : {&host, &bare}) {
    // The callback fills the run while it is being built. A failing ASSERT inside it leaves only
    // the lambda, not the test, so the loop goes on and later checks may fail as a consequence.
    runs.push_back(MakeRun({}, "2026-01-02T03:04:05Z", [&](run::RunBuilder& b) {
      StagingStore store(*this, b);
      const std::string dir = "collector/cr-collect-target-info/cr-collect-target-info-";
      // Version 1.1 is accepted here for the operating-system file just as 1.1.0 is in the other
      // tests. The paths must match those the renderer looks up.
      auto os = store.StoreComponent(dir + "os.json", {"cr-collect-target-info-os", "1.1"});
      auto cl = store.StoreComponent(dir + "cluster.json", {"cr-collect-target-info-cluster", "1.0"});
      auto cpus = store.StoreComponent(dir + "cpus.json", {"cr-collect-target-info-cpus", "1.0"});
      ASSERT_TRUE(os.ok() && cl.ok() && cpus.ok());
      ASSERT_EQ(recipe::stages::marshallAndWrite(*os, recipe::stages::targetInfoOSJSON(*d, 1)), nullptr);
      ASSERT_EQ(recipe::stages::marshallAndWrite(*cl, recipe::stages::targetInfoClusterJSON(*d)), nullptr);
      ASSERT_EQ(recipe::stages::marshallAndWrite(*cpus, recipe::stages::targetInfoCPUsJSON(*d)), nullptr);
    }));
  }
  auto s = StartOK(runs, "TargetInfoRenderer", "{}");
  ASSERT_NE(s, nullptr);
  // The expected text is taken from host because the kernel's strings differ between machines. The
  // leading 1 is the family number handed to targetInfoOSJSON above.
  EXPECT_EQ(Query(*s, "SELECT * FROM target_info_os"),
            (Table{{"1", host.Os.OSDescription, host.Os.KernelVersion}}));
  EXPECT_EQ(Query(*s, "SELECT id, name FROM target_info_cluster ORDER BY id"), (Table{{"0", "little"}, {"1", "big"}}));
  EXPECT_EQ(Query(*s, "SELECT core_number, cluster_id, midr, name FROM target_info_cpus ORDER BY core_number"),
            (Table{{"0", "0", "0x410", "core0"},
                   {"1", "0", "0x411", "core1"},
                   {"2", "1", "0x412", "core2"},
                   {"3", "1", "0x413", "core3"}}));
  EXPECT_EQ(Query(*s, "SELECT count(*) FROM target_info_cluster_1 UNION ALL SELECT count(*) FROM target_info_cpus_1"),
            (Table{{"0"}, {"0"}}));
  EXPECT_EQ(Query(*s, "SELECT count(*) FROM information_schema.columns WHERE table_name = 'target_info_cpus_1' AND "
                      "column_name IN ('core_number', 'cluster_id', 'midr', 'name')"),
            (Table{{"4"}}));
}

// The operating-system file is checked against a list of versions, so 1.0.1 and 1.2.0 fail
// although they lie next to supported ones. The other faults are a cluster file of the wrong
// version and a required file that is absent.
TEST_F(TargetInfoTest, VersionAndTypeFaults) {
  const std::string os11 = R"({"os_family":1,"os_description":"d","kernel_version":"k"})";
  struct Case {
    std::vector<File> files;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{OS("1.0.1", os11), Cluster("[]"), CPUs("[]")},
       "unsupported schema_version 1.0.1 for \"collector/cr-collect-target-info/cr-collect-target-info-os.json\"; "
       "supported: 1.0.0, 1.1.0"},
      {{OS("1.2.0", os11), Cluster("[]"), CPUs("[]")},
       "unsupported schema_version 1.2.0 for \"collector/cr-collect-target-info/cr-collect-target-info-os.json\"; "
       "supported: 1.0.0, 1.1.0"},
      {{OS("1.1", os11), Cluster("[]", "1.1"), CPUs("[]")}, "wrong component type for component "},
      {{Cluster("[]"), CPUs("[]")},
       "component not found: \"collector/cr-collect-target-info/cr-collect-target-info-os.json\""},
      {{OS("1.1.0", os11), CPUs("[]")},
       "component not found: \"collector/cr-collect-target-info/cr-collect-target-info-cluster.json\""},
  };
  for (const auto& c : cases) {
    auto run = MakeRun(c.files);
    auto s = Start({run}, {{"TargetInfoRenderer", std::nullopt, ""}});
    // Compares only the start, because the wrong-type case leaves open how its message continues.
    EXPECT_TRUE(StatusText(s).starts_with("failed to initialize renderer 'TargetInfoRenderer': " + c.error))
        << StatusText(s);
  }
  // Without the cluster file the run's operating-system table is made
  // first; a second renderer keeps the session to look at it.
  auto run = MakeRun({OS("1.1.0", os11), CPUs("[]")});
  auto s = Start({run}, {{"TargetInfoRenderer", std::nullopt, ""},
                         {"DummyRenderer", std::nullopt, R"({"schema":[],"content":[]})"}});
  ASSERT_NE(s.Session, nullptr);
  EXPECT_EQ(Query(*s.Session, "SELECT * FROM target_info_os"), (Table{{"1", "d", "k"}}));
  // The pattern matches both the cluster and the CPU table. The CPU file is present and valid, yet
  // its table is not made, since the cluster file is needed first.
  EXPECT_EQ(Query(*s.Session, "SELECT count(*) FROM duckdb_tables() WHERE table_name LIKE 'target_info_c%'"),
            (Table{{"0"}}));
}

// Several tests end with the scratch table check, because the loading tables must be gone after
// success, after a bad file and while a file is pending.
class OstrelTest : public testing::RenderFixture {
 protected:
  // Prepends the header line, so rows must supply eleven fields in that order and end each line
  // with a newline. The entity is joined directly to the directory name and therefore needs its
  // trailing slash.
  static File CSV(const std::string& name, const std::string& rows, const std::string& entity = "tool/ostrel_analysis/0/") {
    return {entity + "ostrel-csv-data/" + name, "ostrel-csv-data", "1.0",
            "run,time,level,stage,group,metric,node,nodeid,value,interrupted,units\n" + rows};
  }
  static Table NoScratchTables(render::Session& s) {
    return Query(s, "SELECT count(*) FROM duckdb_tables() WHERE table_name LIKE 'ostrel_raw_%' OR table_name LIKE "
                    "'ostrel_avg_%'");
  }
};

// For bw on meshA, node n0 averages 10 and 20 to 15, n1 gives 30, and n2 drops out because "n/a"
// is no number. The mean of the nodes is (15 + 30) / 2 = 22.5, where a flat mean of the three
// samples would be 20. The deviation is the population one, 7.5; the sample formula would give
// about 10.6, and nothing for the single node of lat.
TEST_F(OstrelTest, AveragesPerNodeThenPerMetric) {
  auto run = MakeRun({CSV("ostrel0_meshA_17.csv",
                          "1,0,l,s,g,bw,n0,0,10,no,GB/s\n"
                          "1,1,l,s,g,bw,n0,0,20,no,GB/s\n"
                          "1,0,l,s,g,bw,n1,1,30,no,GB/s\n"
                          "1,0,l,s,g,bw,n2,2,n/a,no,GB/s\n"
                          "1,0,l,s,g,lat,n0,0,5,no,ns\n"
                          "1,0,l,s,g,nonode,,,5,no,ns\n"
                          "1,0,l,s,,nogroup,n0,0,5,no,ns\n"
                          "1,0,l,s,g,nounits,n0,0,5,no,\n"),
                      CSV("ostrel1_meshB_2.csv", "1,0,l,s,g,bw,n0,0,1,no,GB/s\n"),
                      CSV("ostrel0_mesh_A_1.csv", "1,0,l,s,g,bw,n0,0,99,no,GB/s\n")});
  auto s = StartOK({run}, "OstrelCsvAverage", "{}");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(Entries(*s), (Table{{"ostrel_metrics", "ostrel_metrics:1.0", run.Value, "ready"}}));
  // There is no ORDER BY, so the stored order is checked too: mesh, then group with NULL last,
  // then metric. Metrics whose node, group or units are missing keep their row but have NULL
  // statistics. No value of 99 may appear, since that file's name is refused.
  EXPECT_EQ(Query(*s, "SELECT * FROM ostrel_metrics"),
            (Table{{"meshA", "g", "bw", "GB/s", "22.5", "30.0", "7.5"},
                   {"meshA", "g", "lat", "ns", "5.0", "5.0", "0.0"},
                   {"meshA", "g", "nonode", "ns", "NULL", "NULL", "NULL"},
                   {"meshA", "g", "nounits", "NULL", "NULL", "NULL", "NULL"},
                   {"meshA", "NULL", "nogroup", "ns", "NULL", "NULL", "NULL"},
                   {"meshB", "g", "bw", "GB/s", "1.0", "1.0", "0.0"}}));
  EXPECT_EQ(NoScratchTables(*s), (Table{{"0"}}));
  // Looks for the exact message anywhere in the log, because other entries may surround it.
  auto warned = [&](const std::string& msg) {
    for (const auto& e : testing::ProcessLog().Entries())
      if (e.message == msg) return true;
    return false;
  };
  EXPECT_TRUE(warned("Skipping OSTREL CSV: unexpected OSTREL CSV filename "
                     "'tool/ostrel_analysis/0/ostrel-csv-data/ostrel0_mesh_A_1.csv'"));
}

// Three ways to have nothing to average: no directory at all, a directory whose one file has an
// unusable name, and files under another entity. All three must give a ready, empty table.
TEST_F(OstrelTest, RunsWithoutUsableFilesGetEmptyTables) {
  auto none = MakeRun({});
  auto skipped = MakeRun({CSV("ostrel0_x_y.csv", "1,0,l,s,g,bw,n0,0,1,no,GB/s\n")});
  auto other = MakeRun({CSV("ostrel0_m_1.csv", "1,0,l,s,g,bw,n0,0,4,no,GB/s\n", "tool/mine/")});
  // An entity made of blanks must not be rejected, and it does not find the files under tool/mine.
  auto s = StartOK({none, skipped, other}, "OstrelCsvAverage", R"({"entity":"  "})");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(Entries(*s), (Table{{"ostrel_metrics", "ostrel_metrics:1.0", none.Value, "ready"},
                                {"ostrel_metrics_1", "ostrel_metrics:1.0", skipped.Value, "ready"},
                                {"ostrel_metrics_2", "ostrel_metrics:1.0", other.Value, "ready"}}));
  for (const std::string t : {"ostrel_metrics", "ostrel_metrics_1", "ostrel_metrics_2"})
    EXPECT_EQ(Query(*s, "SELECT count(*) FROM " + t), (Table{{"0"}})) << t;
  EXPECT_EQ(Describe(*s, "ostrel_metrics"), (Table{{"mesh_id", "VARCHAR"},
                                                  {"group", "VARCHAR"},
                                                  {"metric", "VARCHAR"},
                                                  {"units", "VARCHAR"},
                                                  {"avg_value", "DOUBLE"},
                                                  {"max_value", "DOUBLE"},
                                                  {"stddev_value", "DOUBLE"}}));
  bool warned = false;
  // The run is compared as well as the text, because the third run also lacks the default
  // directory and could log the same message. The count comes first since at() throws when the key
  // is absent.
  for (const auto& e : testing::ProcessLog().Entries())
    if (e.message == "OSTREL CSV directory not found; skipping averaging" && e.data.count("run") &&
        e.data.at("run") == none.Value)
      warned = true;
  EXPECT_TRUE(warned);
  // Ends the first session before the same test starts another. The tables read through s are not
  // used after this.
  storage_.CloseAllRenderSessions();

  // A configured entity finds the files there.
  auto mine = StartOK({other}, "OstrelCsvAverage", R"({"entity":"tool/mine"})");
  // The configured entity has no trailing slash, unlike the prefix passed to CSV, and still finds
  // the directory below it.
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(Query(*mine, "SELECT mesh_id, avg_value FROM ostrel_metrics"), (Table{{"m", "4.0"}}));
}

// The second row of the bad file has twelve fields for eleven columns. The row before it is valid,
// so loading fails on a file that starts out well, and the scratch tables must be removed on that
// path too.
TEST_F(OstrelTest, BadFileFailsAndLeavesNoScratchTables) {
  auto good = MakeRun({CSV("ostrel0_m_1.csv", "1,0,l,s,g,bw,n0,0,4,no,GB/s\n")});
  auto bad = MakeRun({CSV("ostrel0_m_2.csv", "1,0,l,s,g,bw,n0,0,4,no,GB/s\n1,0,l,s,g,bw,n0,0,4,no,GB/s,extra\n")});
  auto s = Start({good, bad}, {{"OstrelCsvAverage", std::nullopt, "{}"},
                               {"DummyRenderer", std::nullopt, R"({"schema":[],"content":[]})"}});
  ASSERT_NE(s.Session, nullptr);
  ASSERT_EQ(s.Statuses.size(), 2u);
  const std::string abs = RunPath(bad) + "/tool/ostrel_analysis/0/ostrel-csv-data/ostrel0_m_2.csv";
  EXPECT_TRUE(errors::TextOf(s.Statuses[0])
                  .starts_with("failed to initialize renderer 'OstrelCsvAverage': failed to load OSTREL CSV '" + abs +
                               "': "))
      << errors::TextOf(s.Statuses[0]);
  EXPECT_EQ(NoScratchTables(*s.Session), (Table{{"0"}}));
  // The average of the first run stays readable after the second run has failed.
  EXPECT_EQ(Query(*s.Session, "SELECT mesh_id, avg_value FROM ostrel_metrics"), (Table{{"m", "4.0"}}));
}

TEST_F(OstrelTest, FileStillInTransferMakesTheRendererPending) {
  // The content is complete and valid, so the pending flag alone is what stops the renderer.
  File f = CSV("ostrel0_m_1.csv", "1,0,l,s,g,bw,n0,0,4,no,GB/s\n");
  f.pending = true;
  auto run = MakeRun({f});
  auto s = Start({run}, {{"OstrelCsvAverage", std::nullopt, "{}"},
                         {"DummyRenderer", std::nullopt, R"({"schema":[],"content":[]})"}});
  ASSERT_EQ(s.Statuses.size(), 2u);
  EXPECT_TRUE(errors::Is(s.Statuses[0], cdf::ComponentPendingTransfer())) << errors::TextOf(s.Statuses[0]);
  // The error arises while the files are being listed, before any of them is loaded, and the added
  // text must not hide the pending error checked above.
  EXPECT_TRUE(errors::TextOf(s.Statuses[0]).starts_with("failed to list OSTREL CSV components: "))
      << errors::TextOf(s.Statuses[0]);
  ASSERT_NE(s.Session, nullptr);
  EXPECT_EQ(Entries(*s.Session)[0], (std::vector<std::string>{"ostrel_metrics", "ostrel_metrics:1.0", run.Value, "pending"}));
  EXPECT_EQ(NoScratchTables(*s.Session), (Table{{"0"}}));
}

// Needs no run or session, as the function works on the path text alone.
TEST(OstrelFileNames, MeshIdentifier) {
  // An empty mesh means that the name must be refused. Accepted names have digits after "ostrel",
  // a mesh without underscores, a number and the .csv ending; a hyphen in the mesh is fine. With
  // "mesh_A" the extra underscore makes the parts ambiguous, so it is refused rather than cut.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a/ostrel0_meshA_17.csv", "meshA"},
      {"ostrel12_m-1_0.csv", "m-1"},
      {"a/ostrel0_mesh_A_1.csv", ""},
      {"a/ostrel0_meshA_17.txt", ""},
      {"a/ostrelX_meshA_17.csv", ""},
  };
  for (const auto& [path, mesh] : cases) {
    auto got = parseOstrelFilename(path);
    if (mesh.empty()) {
      ASSERT_FALSE(got.ok()) << path;
      // The message quotes the path exactly as given, directories included, and the skip warning
      // in the log contains this same text.
      EXPECT_EQ(errors::TextOf(got.error()), "unexpected OSTREL CSV filename '" + path + "'");
    } else {
      ASSERT_TRUE(got.ok()) << path;
      EXPECT_EQ(*got, mesh);
    }
  }
}

}  // namespace
}  // namespace lumetra::renderimpls
