// The cache sharing renderer over real runs holding perf c2c's two CSV files
// and the analyser's symbols, rendered through a session after the symbols
// renderer.
#include <gtest/gtest.h>

#include "quarv-engine/renderimpls/profile_fixture.h"

namespace lumetra::renderimpls {
namespace {

using testing::File;
using testing::Table;

constexpr const char* kC2COut = "tool/perf/0/output/";

File C2C(const std::string& name, const std::string& content, const std::string& type = "perf-c2c-output") {
  return {std::string(kC2COut) + name, type, "1.0.0", content};
}

std::string SymbolWithSource(int64_t id, const std::string& name, int64_t file, const std::string& path, int64_t first) {
  return R"j({"id":)j" + std::to_string(id) + R"j(,"name":")j" + name +
         R"j(","image_id":7,"image_name":"libc2c.so","source_line_info":{"source_file_id":)j" + std::to_string(file) +
         R"j(,"source_file_path":")j" + path + R"j(","first_source_line":)j" + std::to_string(first) +
         R"j(,"last_source_line":)j" + std::to_string(first + 5) + "}}";
}

const std::string kSymbols =
    "[" + SymbolWithSource(1, "inc", 1, "/src/a.c", 10) + "," + SymbolWithSource(2, "dec", 1, "/src/a.c", 30) + "]";

// The line with fewer samples comes first, so the expected order in the flat table can only come
// from sorting.
const std::string kCachelines =
    "cacheline_address,sample_count,sample_pct,sharing_classification,distinct_sharing_offsets,sharing_thread_count,"
    "writer_thread_count\n"
    "4096,30,15,true,1,2,1\n"
    "8192,170,85,false,3,4,2\n";

// Two accesses of inc at one location (one without store samples); dec at a
// first line its symbol does not have; dec at an address perf wrote in
// hexadecimal.
const std::string kAccesses =
    "cacheline_address,byte_offset,source_file,source_line,symbol,sample_count,coherence_sample_count,"
    "store_sample_count,thread_count,writer_thread_count,image\n"
    "8192,0,/src/a.c,10,inc,100,10,5,2,1,libc2c.so\n"
    "8192,0,/src/a.c,10,inc,50,5,,2,1,libc2c.so\n"
    "8192,8,/src/a.c,31,dec,20,2,1,1,1,libc2c.so\n"
    "0x3000,16,/src/a.c,30,dec,7,1,1,1,1,libc2c.so\n";

std::vector<File> C2CRun(const std::string& accesses = kAccesses) {
  return {testing::SymbolsJSON(kSymbols), C2C("perf_c2c_output_cachelines.csv", kCachelines),
          C2C("perf_c2c_output_accesses.csv", accesses)};
}

// Builds the data_source member without the braces of the enclosing object, so that StartC2C can
// append it to other config members. Each reference picks a table of the "sym" renderer by
// content_index, 0 to n - 1. The images count is separate so that a test can make it differ from
// the number of runs.
std::string C2CInputs(size_t runs, size_t images) {
  auto refs = [](const std::string& output, size_t n) {
    std::string list;
    for (size_t i = 0; i < n; ++i)
      list += std::string(i ? "," : "") + R"j({"renderer_id":"sym","output":")j" + output + R"j(","content_index":)j" +
              std::to_string(i) + "}";
    return "[" + list + "]";
  };
  return R"j("data_source":{"tables":{"symbols":)j" + refs("symbols", runs) + R"j(,"images":)j" + refs("images", images) +
         R"j(,"source_files":)j" + refs("source_files", runs) + "}}";
}

class CacheSharingTest : public testing::ProfileFixture {
 protected:
  // `config` holds bare JSON members, and a comma is added only when there are some. An `images`
  // of 0 stands for one table per run. The symbols renderer is listed under the id "sym", which
  // the references of C2CInputs name.
  render::RenderSessionStart StartC2C(const std::vector<run::RunID>& runs, const std::string& config,
                                      size_t images = 0) {
    return Start(runs, {{"CorlithVavuzizSymbols", std::string("sym"), "{}"},
                        {"CacheSharing", std::string("c2c"),
                         "{" + config + (config.empty() ? "" : ",") + C2CInputs(runs.size(), images ? images : runs.size()) +
                             "}"}});
  }
  // Gives an empty string only if the session started and both renderers succeeded. Failures of
  // the start or of the symbols renderer carry a label, so they cannot pass for the error a test
  // expects from the cache sharing renderer.
  static std::string C2CStatus(const render::RenderSessionStart& s) {
    if (s.Err) return "start: " + errors::TextOf(s.Err);
    if (s.Statuses.size() != 2) return "statuses: " + std::to_string(s.Statuses.size());
    if (s.Statuses[0]) return "symbols: " + errors::TextOf(s.Statuses[0]);
    return s.Statuses[1] ? testing::WithoutPrefix(errors::TextOf(s.Statuses[1])) : "";
  }
};

// The four accesses give 27 drilldown rows: 13 for the node of the two inc accesses, twice seven
// less the empty store cell, and seven for each dec access.
TEST_F(CacheSharingTest, CachelinesAndAccessDrilldown) {
  auto run = MakeRun(C2CRun());
  auto s = StartC2C({run}, "");
  ASSERT_EQ(C2CStatus(s), "");
  auto& session = *s.Session;
  // Read without ORDER BY on purpose: the rows must come back in the order in which the table was
  // filled. The percentages show as 85.0 and 15.0 because the column is loaded as DOUBLE.
  EXPECT_EQ(Query(session, "SELECT * FROM flat_table"),
            (Table{{"8192", "170", "85.0", "false", "3", "4", "2"}, {"4096", "30", "15.0", "true", "1", "2", "1"}}));
  // Pins the column types the SQL produces, among them the explicit INTEGER of the parent column,
  // which holds nothing but NULL.
  EXPECT_EQ(Describe(session, "drilldown"), (Table{{"call_tree_id", "BIGINT"},
                                                  {"call_tree_parent_id", "INTEGER"},
                                                  {"node_type", "VARCHAR"},
                                                  {"measurement_value", "DOUBLE"},
                                                  {"symbol_id", "INTEGER"},
                                                  {"measurement_id", "INTEGER"}}));
  // The two inc accesses share a node; the NULL store cell has no row; dec
  // at line 31 has no symbol; the hexadecimal address sorts by its value.
  EXPECT_EQ(Query(session, "SELECT d.call_tree_id, d.symbol_id, m.identifier, d.measurement_value FROM drilldown d "
                           "JOIN drilldown_measurements m USING (measurement_id) ORDER BY 1, 3, 4"),
            (Table{{"1", "1", "perf.c2c.byte_offset", "0.0"},
                   {"1", "1", "perf.c2c.byte_offset", "0.0"},
                   {"1", "1", "perf.c2c.cacheline_address", "8192.0"},
                   {"1", "1", "perf.c2c.cacheline_address", "8192.0"},
                   {"1", "1", "perf.c2c.coherence_samples", "5.0"},
                   {"1", "1", "perf.c2c.coherence_samples", "10.0"},
                   {"1", "1", "perf.c2c.samples", "50.0"},
                   {"1", "1", "perf.c2c.samples", "100.0"},
                   {"1", "1", "perf.c2c.store_samples", "5.0"},
                   {"1", "1", "perf.c2c.thread_count", "2.0"},
                   {"1", "1", "perf.c2c.thread_count", "2.0"},
                   {"1", "1", "perf.c2c.writer_thread_count", "1.0"},
                   {"1", "1", "perf.c2c.writer_thread_count", "1.0"},
                   {"2", "NULL", "perf.c2c.byte_offset", "8.0"},
                   {"2", "NULL", "perf.c2c.cacheline_address", "8192.0"},
                   {"2", "NULL", "perf.c2c.coherence_samples", "2.0"},
                   {"2", "NULL", "perf.c2c.samples", "20.0"},
                   {"2", "NULL", "perf.c2c.store_samples", "1.0"},
                   {"2", "NULL", "perf.c2c.thread_count", "1.0"},
                   {"2", "NULL", "perf.c2c.writer_thread_count", "1.0"},
                   {"3", "2", "perf.c2c.byte_offset", "16.0"},
                   {"3", "2", "perf.c2c.cacheline_address", "12288.0"},
                   {"3", "2", "perf.c2c.coherence_samples", "1.0"},
                   {"3", "2", "perf.c2c.samples", "7.0"},
                   {"3", "2", "perf.c2c.store_samples", "1.0"},
                   {"3", "2", "perf.c2c.thread_count", "1.0"},
                   {"3", "2", "perf.c2c.writer_thread_count", "1.0"}}));
  // The drilldown is flat: each node is a root of type function.
  EXPECT_EQ(Query(session, "SELECT count(*) FROM drilldown WHERE call_tree_parent_id IS NOT NULL OR node_type <> 'function'"),
            (Table{{"0"}}));
  EXPECT_EQ(Query(session, "SELECT identifier, name, units, description FROM drilldown_measurements WHERE identifier = "
                           "'perf.c2c.cacheline_address'"),
            (Table{{"perf.c2c.cacheline_address", "Cacheline Address", "address", "Cacheline address."}}));
  // Both the id and the value column of the drilldown are registered for the measurement, under
  // "c2c", the id that StartC2C gives the renderer.
  EXPECT_EQ(Query(session, "SELECT table_name, column_name, renderer FROM ref_measurement_column_refs c JOIN "
                           "ref_measurements m USING (measurement_id) WHERE m.identifier = 'perf.c2c.samples' ORDER BY 2"),
            (Table{{"drilldown", "measurement_id", "c2c"}, {"drilldown", "measurement_value", "c2c"}}));
  // The session also lists the entries of the symbols renderer, so the list is cut down to the
  // names this renderer makes. The prefix "drilldown" takes in drilldown_measurements as well.
  Table mine;
  for (auto& e : Entries(session))
    if (e[0] == "flat_table" || e[0].starts_with("drilldown")) mine.push_back(e);
  EXPECT_EQ(mine, (Table{{"flat_table", "flat_table:1.0.0", run.Value, "ready"},
                         {"drilldown", "drilldown:0.2.4", run.Value, "ready"},
                         {"drilldown_measurements", "drilldown_measurements:2.1", run.Value, "ready"}}));
  // The temporary tables are gone.
  EXPECT_EQ(Query(session, "SELECT count(*) FROM duckdb_tables() WHERE table_name LIKE 'anonymous%'"), (Table{{"0"}}));
}

TEST_F(CacheSharingTest, TwoRunsShareTheMeasurementsAndOneView) {
  auto a = MakeRun(C2CRun());
  auto b = MakeRun(C2CRun("cacheline_address,byte_offset,source_file,source_line,symbol,sample_count,"
                          "coherence_sample_count,store_sample_count,thread_count,writer_thread_count,image\n"
                          "0x1000,4,/src/a.c,30,dec,3,1,1,1,1,libc2c.so\n"));
  // Spells out the values that are used when the keys are empty, so the files are found at the
  // same place as in the test without configuration.
  auto s = StartC2C({a, b}, R"("entity":"tool/perf/0/","component":"perf-c2c-output")");
  ASSERT_EQ(C2CStatus(s), "");
  auto& session = *s.Session;
  // Seven and not fourteen: the second run's upsert reuses the rows of the first.
  EXPECT_EQ(Query(session, "SELECT count(*) FROM ref_measurements WHERE identifier LIKE 'perf.c2c.%'"), (Table{{"7"}}));
  EXPECT_EQ(Query(session, "SELECT count(*) FROM drilldown_measurements"), (Table{{"7"}}));
  // perf writes addresses in hexadecimal.
  EXPECT_EQ(Query(session, "SELECT call_tree_id, symbol_id, identifier, measurement_value FROM drilldown_1 JOIN "
                           "ref_measurements USING (measurement_id) WHERE identifier IN ('perf.c2c.samples', "
                           "'perf.c2c.cacheline_address') ORDER BY identifier"),
            (Table{{"1", "2", "perf.c2c.cacheline_address", "4096.0"}, {"1", "2", "perf.c2c.samples", "3.0"}}));
  // Filters by the entry's type, not its name, so a second measurements view under another name
  // would show up here and fail the comparison.
  Table views;
  for (auto& e : Entries(session))
    if (e[1].starts_with("drilldown_measurements")) views.push_back(e);
  EXPECT_EQ(views, (Table{{"drilldown_measurements", "drilldown_measurements:2.1", a.Value + "," + b.Value, "ready"}}));
}

// Accesses whose addresses are no numbers cannot be told apart by address,
// so the drilldown is not made rather than merging them into one node.
TEST_F(CacheSharingTest, AddressThatIsNoNumberFailsTheDrilldown) {
  // Three ways to miss an unsigned 64-bit number: no digits at all, a hexadecimal prefix followed
  // by a letter that is no hexadecimal digit, and a negative value.
  for (const char* address : {"zz", "0xg1", "-1"}) {
    // A valid access comes first, so the test shows that one bad address fails the whole statement
    // and is not just left out.
    const std::string accesses = std::string(
                                     "cacheline_address,byte_offset,source_file,source_line,symbol,sample_count,"
                                     "coherence_sample_count,store_sample_count,thread_count,writer_thread_count,image\n"
                                     "8192,0,/src/a.c,10,inc,100,10,5,2,1,libc2c.so\n") +
                                 address + ",16,/src/a.c,30,dec,7,1,1,1,1,libc2c.so\n";
    auto run = MakeRun(C2CRun(accesses));
    const std::string status = C2CStatus(StartC2C({run}, ""));
    EXPECT_NE(status, "") << address;
    // The text is that of DuckDB's failed cast. The CSV load reads the address as text and accepts
    // it, so the error comes from the drilldown statement.
    EXPECT_NE(status.find("Could not convert string"), std::string::npos) << address << ": " << status;
  }
}

TEST_F(CacheSharingTest, InputsConfigurationAndComponentFailures) {
  auto a = MakeRun(C2CRun());
  auto b = MakeRun(C2CRun());
  // Two runs with one images table: symbols passes the count check, and images is the first port
  // to fail it.
  EXPECT_EQ(C2CStatus(StartC2C({a, b}, "", 1)), "missing required input 'images' for PerfC2C renderer");
  // An empty config is no JSON object, so the failure comes from decoding it. This session has no
  // symbols renderer and so does not fit C2CStatus, which expects two statuses.
  auto empty = Start({a}, {{"CacheSharing", std::string("c2c"), ""}});
  EXPECT_TRUE(StatusText(empty).find("failed to parse config ''") != std::string::npos) << StatusText(empty);
  // Another component type name is looked for when configured.
  EXPECT_TRUE(C2CStatus(StartC2C({a}, R"("component":"other-c2c")")).starts_with("wrong component type for component"))
      << C2CStatus(StartC2C({a}, R"("component":"other-c2c")"));
  // The row has three values under a header of two, neither fitting the seven declared columns.
  // The run has no accesses file, which does not matter here: the cache lines are loaded before
  // the accesses are looked up, so the load error is the one reported.
  auto bad = MakeRun({testing::SymbolsJSON(kSymbols), C2C("perf_c2c_output_cachelines.csv", "a,b\n1,2,3\n")});
  EXPECT_TRUE(C2CStatus(StartC2C({bad}, "")).starts_with("failed to load CSV '")) << C2CStatus(StartC2C({bad}, ""));
}

}  // namespace
}  // namespace lumetra::renderimpls
