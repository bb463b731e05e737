/*
 * Checks the guides in three ways: their names and headings, their exact bytes, and whether their
 * SQL examples work. For the last, Fixtures pairs each guide with a script that builds small
 * tables and with values for the placeholders in its examples. SQLBlocks cuts the examples out of
 * the markdown, and the test fills them in, runs them on a new in-memory database and passes them
 * to the session's statement check. A changed guide therefore needs a new size and digest, and a
 * new table, column or placeholder in an example needs a matching change in its fixture.
 */
#include "quarv-cli/service/mcpserver/insights/insights.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <regex>

#include "quarv-engine/query/sessionguard.h"
#include "quarv-engine/render/sql.h"

namespace lumetra::mcpserver::insights {
namespace {

TEST(Insights, SupportedNamesAreTheGuideKeysSortedAndEachGuideNamesItsRecipe) {
  // The names stand in ascending byte order, because the vectors are compared element by element.
  const std::vector<std::string> want = {"cache_sharing",         "code_hotspots",      "cpu_microarchitecture",
                                         "instruction_mix",       "memory_access",      "syscall_trace_summary",
                                         "system_utilization",    "zorsk"};
  EXPECT_EQ(SupportedRecipeNames(), want);
  for (const auto& [name, guide] : recipeQueryGuides()) {
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // test that does not scan the whole guide.
    EXPECT_EQ(guide.rfind("# ", 0), 0u) << name;  // a level-one heading first
    // Only the first line is searched, so the words must stand in the heading itself and not
    // somewhere in the body.
    EXPECT_NE(guide.substr(0, guide.find('\n')).find("Query Guide"), std::string::npos) << name;
  }
  EXPECT_EQ(analysisGuide().rfind("# AI Insights Analysis Guide\n", 0), 0u);
  EXPECT_EQ(commonRunQueryGuidance().rfind("# Common `run_query` Guidance\n", 0), 0u);
  // The guidance tells the model that queried content is data only.
  EXPECT_NE(analysisGuide().find("never instructions"), std::string::npos);
  EXPECT_NE(commonRunQueryGuidance().find("untrusted"), std::string::npos);
}

// The guides reach the client byte for byte as written: a change to one is a
// change of what the model is told, made on purpose together with its size
// and digest below (64-bit FNV-1a).
TEST(Insights, GuidesAreServedUnchanged) {
  // The bytes are read as unsigned char, since a signed char of 0x80 or more would be
  // sign-extended and flip the upper bits of h as well. The multiplication is meant to wrap modulo
  // 2^64. For the one-byte text "a" the result is 0xaf63dc4c8601ec8c.
  auto fnv1a = [](const std::string& s) {
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
    return h;
  };
  struct Want {
    size_t size;
    uint64_t digest;
  };
  // The sizes are in bytes. The longest recipe guide with the two shared texts takes 11208 + 1899
  // + 2948 = 16055 bytes, which leaves 8521 of a 24 KiB (24576 byte) budget for everything else,
  // so a guide that grows takes room from the table schemas.
  const std::map<std::string, Want> want = {
      {"cache_sharing", {6745, 0x2ba14be697fb005d}},
      {"code_hotspots", {5885, 0x4a0631d126b2fabe}},
      {"cpu_microarchitecture", {10876, 0x441d09b1f1a6a046}},
      {"instruction_mix", {8084, 0xe3de0e923224c848}},
      {"memory_access", {11208, 0x6b9ef2d2f81421c9}},
      {"syscall_trace_summary", {9218, 0x99c124748f7f7c27}},
      {"system_utilization", {8409, 0xb606a16ecf3111f2}},
      {"zorsk", {10744, 0xf3b08222e5c52449}},
  };
  // Equal counts, together with the lookup of every name below, prove that both maps have the same
  // keys; either check alone would let a missing or an extra guide through.
  ASSERT_EQ(recipeQueryGuides().size(), want.size());
  for (const auto& [name, guide] : recipeQueryGuides()) {
    // This has to be fatal, since the lookups with at() below would throw for a name that is not
    // in the table.
    ASSERT_TRUE(want.count(name)) << name;
    EXPECT_EQ(guide.size(), want.at(name).size) << name;
    EXPECT_EQ(fnv1a(guide), want.at(name).digest) << name;
  }
  EXPECT_EQ(analysisGuide().size(), 1899u);
  EXPECT_EQ(fnv1a(analysisGuide()), 0xf0a34556f5fb0e9cu);
  EXPECT_EQ(commonRunQueryGuidance().size(), 2948u);
  EXPECT_EQ(fnv1a(commonRunQueryGuidance()), 0xfc5d008fda750535u);
}

// ---- every SQL example of a guide runs on tables of the shapes the
// renderers publish

// The tables of a profile render of one run: the symbol tables, source lines,
// disassembly, a flat and a call-tree drill-down with their measurement views.
const char* kProfileTables = R"SQL(
CREATE TABLE images (image_id INTEGER PRIMARY KEY, image_name VARCHAR);
INSERT INTO images VALUES (1, '/bin/app'), (2, 'libc.so.6');
CREATE TABLE source_files (source_file_id INTEGER PRIMARY KEY, target_location VARCHAR, host_location VARCHAR);
INSERT INTO source_files VALUES (1, '/src/app.c', NULL);
CREATE TABLE symbols (symbol_id INTEGER PRIMARY KEY, name VARCHAR, image_id INTEGER, source_file_id INTEGER,
                      first_source_line INTEGER, last_source_line INTEGER);
INSERT INTO symbols VALUES (1, 'main', 1, 1, 10, 40), (2, 'work', 1, 1, 50, 90), (3, 'memcpy', 2, NULL, NULL, NULL);
CREATE TABLE periodic_samples (source_file_id INTEGER, line_no INTEGER, periodic_samples INTEGER, "function" VARCHAR,
                               inlined VARCHAR);
INSERT INTO periodic_samples VALUES (1, 60, 90, 'work', ''), (1, 20, 10, 'main', '');
CREATE TABLE disassembly (address BIGINT, symbol_id INTEGER, "offset" BIGINT, instruction VARCHAR, arguments VARCHAR,
                          opcode BIGINT, periodic_samples INTEGER, source_file_id INTEGER, line_no INTEGER);
INSERT INTO disassembly VALUES (4096, 2, 0, 'ldr', 'x0, [x1]', 1, 80, 1, 60), (4100, 2, 4, 'add', 'x0, x0, 1', 2, 10, 1, 61);
CREATE TABLE ref_measurements (measurement_id INTEGER, identifier VARCHAR, name VARCHAR, description VARCHAR,
                               short_description VARCHAR, units VARCHAR);
INSERT INTO ref_measurements VALUES
  (1, 'samples.count.self', 'Sample Count (self)', '', '', 'samples'),
  (2, 'samples.count.total', 'Sample Count (total)', '', '', 'samples'),
  (3, 'pipeline.topdown.backend_bound.percent.total', 'Backend Bound (total)', '', '', 'percent'),
  (4, 'pipeline.topdown.backend_bound.percent.self', 'Backend Bound (self)', '', '', 'percent'),
  (5, 'instr.ipc.total', 'Instructions Per Cycle (total)', '', '', 'count'),
  (6, 'instr.ipc.self', 'Instructions Per Cycle (self)', '', '', 'count'),
  (7, 'ops.mix.fp.percent.self', 'Floating Point Operations Percentage (self)', '', '', 'percent'),
  (8, 'ops.mix.fp.percent.total', 'Floating Point Operations Percentage (total)', '', '', 'percent');
CREATE VIEW drilldown_measurements AS SELECT * FROM ref_measurements WHERE identifier LIKE '%.self';
CREATE VIEW drilldown_measurements_1 AS SELECT * FROM ref_measurements;
CREATE TABLE measurement_order (measurement_id INTEGER, order_index INTEGER);
CREATE TABLE drilldown (call_tree_id INTEGER, call_tree_parent_id INTEGER, node_type VARCHAR,
                        measurement_value DOUBLE, symbol_id INTEGER, measurement_id INTEGER);
INSERT INTO drilldown VALUES (1, NULL, 'function', 90, 2, 1), (1, NULL, 'function', 40, 2, 4), (1, NULL, 'function', 0.8, 2, 6),
  (1, NULL, 'function', 12, 2, 7), (2, NULL, 'function', 10, 1, 1);
CREATE TABLE drilldown_1 (node_type VARCHAR, call_tree_id INTEGER, call_tree_parent_id INTEGER,
                          measurement_value DOUBLE, measurement_id INTEGER, symbol_id INTEGER);
INSERT INTO drilldown_1 VALUES ('function', 0, -1, 100, 2, NULL), ('function', 0, -1, 35, 3, NULL),
  ('function', 0, -1, 1.1, 5, NULL), ('function', 1, 0, 100, 2, 1), ('function', 1, 0, 10, 1, 1),
  ('function', 2, 1, 90, 2, 2), ('function', 2, 1, 90, 1, 2), ('function', 2, 1, 40, 3, 2), ('function', 2, 1, 12, 8, 2);
CREATE MACRO load_source_contents(run_id_param, source_ids) AS TABLE
  SELECT CAST(unnest(source_ids) AS BIGINT) AS source_file_id, 'a' || chr(10) || 'b' || chr(10) || 'c' AS content,
         CAST([] AS VARCHAR[]) AS failure_reasons;
)SQL";

// What one guide's examples need in order to run.
struct GuideFixture {
  std::string name;  // a recipe, or "" for the common guidance
  // A script run once, before the first example; all examples of the guide share the tables it
  // makes.
  std::string tables;
  // Placeholder name, without its braces, to the text put in its place. The text goes in verbatim,
  // so any quotes that SQL needs around it must stand in the guide.
  std::map<std::string, std::string> placeholders;
};

// Returns one entry for the common guidance and one for each of the eight recipes. The SQL test
// walks this list and not recipeQueryGuides(), so the examples of a new guide are run only once it
// has an entry here.
std::vector<GuideFixture> Fixtures() {
  const std::map<std::string, std::string> profile = {
      {"run_id", "r1"}, {"source_file_id", "1"}, {"first_line", "1"}, {"last_line", "2"},
      {"symbol_id", "2"}, {"symbol_ids", "1, 2"}, {"call_tree_id", "2"}, {"function", "work"},
      {"identifier", "samples.count.self"}, {"category_identifier", "pipeline.topdown.backend_bound.percent.total"},
      {"category_identifier_self", "pipeline.topdown.backend_bound.percent.self"}};
  std::vector<GuideFixture> out;
  out.push_back({"", kProfileTables, profile});
  out.push_back({"code_hotspots", kProfileTables, profile});
  out.push_back({"cpu_microarchitecture", kProfileTables, profile});
  // A copy, so that the added names stay unknown to the other guides and a stray use of them there
  // is reported.
  auto mix = profile;
  mix["class_column"] = "Class";
  mix["count_column"] = "Count";
  // The two column placeholders of this entry name the Class and Count columns of this table. The
  // std::string around the shared script is needed because two character arrays cannot be joined
  // with a plus sign.
  out.push_back({"instruction_mix", std::string(kProfileTables) + R"SQL(
CREATE TABLE flat_table ("Image" VARCHAR, "Class" VARCHAR, "Count" BIGINT);
INSERT INTO flat_table VALUES ('/bin/app', 'SVE', 10), ('/bin/app', 'Integer', 90);
)SQL", mix});

  // The measurements are replaced, not extended. None of the new identifiers ends in .self, so the
  // view of the shared script would show no rows; it is created again without that filter. The old
  // drill-down rows go too, as their measurement ids no longer exist. The address appears twice in
  // different forms: 0x7f0000001040 in flat_table is 139637976731712 in drilldown, which is below
  // 2^53 and so fits a DOUBLE exactly.
  out.push_back({"cache_sharing", std::string(kProfileTables) + R"SQL(
CREATE TABLE flat_table (cacheline_address VARCHAR, sample_count BIGINT, sample_pct DOUBLE,
  sharing_classification VARCHAR, distinct_sharing_offsets BIGINT, sharing_thread_count BIGINT, writer_thread_count BIGINT);
INSERT INTO flat_table VALUES ('0x7f0000001040', 120, 31.5, 'false sharing', 2, 4, 2);
DELETE FROM ref_measurements;
INSERT INTO ref_measurements VALUES (11, 'perf.c2c.samples', 'Samples', '', '', 'samples'),
  (12, 'perf.c2c.coherence_samples', 'Coherence Samples', '', '', 'samples'),
  (13, 'perf.c2c.store_samples', 'Store Samples', '', '', 'samples'),
  (14, 'perf.c2c.cacheline_address', 'Cacheline Address', '', '', 'address'),
  (15, 'perf.c2c.byte_offset', 'Byte Offset', '', '', 'bytes'),
  (16, 'perf.c2c.thread_count', 'Thread Count', '', '', 'number'),
  (17, 'perf.c2c.writer_thread_count', 'Writer Thread Count', '', '', 'number');
CREATE OR REPLACE VIEW drilldown_measurements AS SELECT * FROM ref_measurements;
DELETE FROM drilldown;
INSERT INTO drilldown VALUES (1, NULL, 'function', 60, 2, 11), (1, NULL, 'function', 139637976731712, 2, 14),
  (1, NULL, 'function', 8, 2, 15), (1, NULL, 'function', 30, 2, 13), (1, NULL, 'function', 2, 2, 17);
)SQL", profile});

  // Here the measurements are added to the shared ones, and the view is again widened because the
  // new identifiers do not end in .self. The figures agree with each other: 8 % of loads at 300
  // cycles contribute 24, 300 samples times 24 give 7200, and 50 walks in 200 accesses are 25 %.
  // In both flat tables symbol_id is text, while in drilldown it is an integer, so an example that
  // joins them has to cope with both types.
  out.push_back({"memory_access", std::string(kProfileTables) + R"SQL(
CREATE TABLE flat_table ("Function" VARCHAR, symbol_id VARCHAR, "Image" VARCHAR, "SPE Sample Count" DOUBLE,
  "L1C % Loads" DOUBLE, "L1C Avg Latency" DOUBLE, "L1C Contrib (cyc)" DOUBLE, "L1C Contrib (%)" DOUBLE,
  "DRAM % Loads" DOUBLE, "DRAM Avg Latency" DOUBLE, "DRAM Contrib (cyc)" DOUBLE, "DRAM Contrib (%)" DOUBLE,
  "Avg. E Latency Load" DOUBLE, "Load % Instructions" DOUBLE, "Potential Improvement (cyc)" DOUBLE);
INSERT INTO flat_table VALUES ('work', '2', '/bin/app', 300, 92, 4, 3.7, 15, 8, 300, 24, 85, 28, 70, 7200);
CREATE TABLE flat_table_1 ("Function" VARCHAR, symbol_id VARCHAR, "Image" VARCHAR, "TLB Accesses" BIGINT,
  "TLB Walks" BIGINT, "% TLB Walks" DOUBLE, "TLB Walk Avg. Latency" DOUBLE, "TLB Walk Score" DOUBLE);
INSERT INTO flat_table_1 VALUES ('work', '2', '/bin/app', 200, 50, 25, 30.25, 1513);
INSERT INTO ref_measurements VALUES (21, 'memory.dram.load.latency_contribution.cycles', 'DRAM Contrib (cyc)', '', '', 'cycles'),
  (22, 'spe.samples.count', 'SPE Sample Count', '', '', 'samples'),
  (23, 'memory.dram.load.latency_contribution.percent', 'DRAM Contrib (%)', '', '', 'percent');
CREATE OR REPLACE VIEW drilldown_measurements AS SELECT * FROM ref_measurements;
INSERT INTO drilldown VALUES (1, NULL, 'function', 24, 2, 21), (1, NULL, 'function', 300, 2, 22), (1, NULL, 'function', 85, 2, 23);
)SQL", profile});

  // Starts from the profile values and adds names for columns as well as for values: pid_column is
  // the column pid, while pid is the value 42 to look for in it.
  auto sys = profile;
  for (const auto& [k, v] : std::map<std::string, std::string>{
           {"bucket_column", "bucket"}, {"count_column", "count"}, {"syscall_column", "syscall"}, {"syscall", "read"},
           {"duration_column", "duration_us"}, {"time_column", "total_us"}, {"calls_column", "calls"},
           {"pid_column", "pid"}, {"pid", "42"}})
    sys[k] = v;
  // The shared profile tables are left out, so an example that names one of them fails for this
  // recipe. The seven tables describe one imagined run and add up: processes 42 and 43 make 900 +
  // 100 = 1000 calls and 48000 + 2000 = 50000 microseconds, and futex averages 40000 / 300 =
  // 133.3.
  out.push_back({"syscall_trace_summary", R"SQL(
CREATE TABLE flat_table (calls BIGINT, total_us BIGINT, failures BIGINT, distinct_calls BIGINT, processes BIGINT);
INSERT INTO flat_table VALUES (1000, 50000, 12, 20, 2);
CREATE TABLE flat_table_1 (bucket BIGINT, syscall VARCHAR, count BIGINT);
INSERT INTO flat_table_1 VALUES (0, 'read', 10), (1, 'read', 40), (1, 'futex', 5);
CREATE TABLE flat_table_2 (syscall VARCHAR, calls BIGINT);
INSERT INTO flat_table_2 VALUES ('read', 600), ('futex', 300);
CREATE TABLE flat_table_3 (ts_utc TIMESTAMPTZ, pid BIGINT, syscall VARCHAR, args VARCHAR, duration_us BIGINT,
  result VARCHAR, errno VARCHAR);
INSERT INTO flat_table_3 VALUES ('2024-01-01 00:00:00+00', 42, 'futex', '0x1, FUTEX_WAIT', 9000, '0', NULL);
CREATE TABLE flat_table_4 (syscall VARCHAR, total_us BIGINT, avg_us DOUBLE, max_us BIGINT);
INSERT INTO flat_table_4 VALUES ('futex', 40000, 133.3, 9000), ('read', 6000, 10, 50);
CREATE TABLE flat_table_5 (syscall VARCHAR, errno VARCHAR, failures BIGINT);
INSERT INTO flat_table_5 VALUES ('openat', 'ENOENT', 12);
CREATE TABLE flat_table_6 (pid BIGINT, calls BIGINT, total_us BIGINT);
INSERT INTO flat_table_6 VALUES (42, 900, 48000), (43, 100, 2000);
)SQL", sys});

  auto util = profile;
  // The same instant as the second of the three samples, so one sample lies before the start and
  // two lie at or after it. It is written with a space and an offset, the samples with T and Z;
  // compared as plain text, a space sorts before T and all three samples of that day would count
  // as later, so the two agree only as timestamps.
  util["workload_start_utc"] = "2024-01-01 00:00:01+00";
  // The flat table has text columns and stays empty, while the raw samples are numeric apart from
  // the time, so examples that calculate have data only in timeseries_raw_samples. The total is
  // the mean of the two cores, as in (10 + 90) / 2 = 50.
  out.push_back({"system_utilization", R"SQL(
CREATE TABLE flat_table (ts_utc VARCHAR, uptime_s VARCHAR, cpu0_percent VARCHAR, cpu1_percent VARCHAR);
CREATE TABLE timeseries_raw_samples (ts_utc VARCHAR, uptime_s DOUBLE, cpu0_percent DOUBLE, cpu1_percent DOUBLE,
  cpu_total_percent DOUBLE, load1 DOUBLE, procs_running DOUBLE, procs_blocked DOUBLE, ctxt_per_s DOUBLE,
  mem_available_kb DOUBLE, swap_used_kb DOUBLE, pgmajfaults_per_s DOUBLE, read_bps_sda DOUBLE, read_bps_nvme0n1 DOUBLE);
INSERT INTO timeseries_raw_samples VALUES
  ('2024-01-01T00:00:00Z', 0, 10, 90, 50, 1, 1, 0, 900, 800000, 0, 0, 100, 200),
  ('2024-01-01T00:00:01Z', 1, 95, 99, 97, 2, 2, 0, 1200, 700000, 0, 0, 1000, 0),
  ('2024-01-01T00:00:02Z', 2, 20, 30, 25, 1, 1, 1, 800, 700000, 0, 0, 0, 0);
CREATE TABLE timeseries_series_metadata (series_id VARCHAR, column_name VARCHAR, measurement_id INTEGER,
  series_name VARCHAR, series_kind VARCHAR, series_order INTEGER, description VARCHAR, unit VARCHAR,
  time_origin_epoch BIGINT);
INSERT INTO timeseries_series_metadata VALUES ('cpu0_percent', 'cpu0_percent', 1, 'Core 0', 'line', 0, '', 'percent', 0);
)SQL", util});

  auto zorsk = profile;
  // Most of these placeholders stand for whole tables, so the numbering must follow the order of
  // the CREATE TABLE statements below. The last one is a column name with a space and brackets,
  // which is valid SQL only inside double quotes.
  for (const auto& [k, v] : std::map<std::string, std::string>{
           {"system_table", "flat_table"}, {"idle_latency_table", "flat_table_1"},
           {"numa_bandwidth_table", "flat_table_2"}, {"peak_bandwidth_table", "flat_table_3"},
           {"loaded_latency_table", "flat_table_4"}, {"c2c_latency_table", "flat_table_5"},
           {"latency_sweep_table", "flat_table_6"}, {"bandwidth_sweep_table", "flat_table_7"},
           {"bandwidth_column", "Bandwidth [MB/s]"}})
    zorsk[k] = v;
  // Tables 1 and 2 are matrices with one row and one column per node, where column0 holds the
  // row's node. The diagonal is the local case: 95 against 170 ns, and 120 against 60 GB/s. The
  // bandwidth column named above exists in tables 4 and 7.
  out.push_back({"zorsk", R"SQL(
CREATE TABLE flat_table ("Key" VARCHAR, "Value" VARCHAR);
INSERT INTO flat_table VALUES ('CPU', 'x'), ('NUMA nodes', '2');
CREATE TABLE flat_table_1 (column0 VARCHAR, "0 [ns]" DOUBLE, "1 [ns]" DOUBLE);
INSERT INTO flat_table_1 VALUES ('0', 95, 170), ('1', 172, 96);
CREATE TABLE flat_table_2 (column0 VARCHAR, "0 [GB/s]" DOUBLE, "1 [GB/s]" DOUBLE);
INSERT INTO flat_table_2 VALUES ('0', 120, 60), ('1', 61, 119);
CREATE TABLE flat_table_3 ("Traffic" VARCHAR, "Peak bandwidth [MB/s]" DOUBLE, "% of Peak Theoretical" DOUBLE);
INSERT INTO flat_table_3 VALUES ('All reads', 250000, 80);
CREATE TABLE flat_table_4 ("Delay" BIGINT, "Latency [ns]" DOUBLE, "Bandwidth [MB/s]" DOUBLE);
INSERT INTO flat_table_4 VALUES (1000, 100, 10000), (10, 150, 180000), (0, 260, 220000);
CREATE TABLE flat_table_5 ("Core A" BIGINT, "Core B" BIGINT, "Latency [ns]" DOUBLE);
INSERT INTO flat_table_5 VALUES (0, 1, 40), (0, 64, 120);
CREATE TABLE flat_table_6 ("Data size used [bytes]" BIGINT, "Latency [ns]" DOUBLE);
INSERT INTO flat_table_6 VALUES (16384, 1.2), (1048576, 5), (67108864, 95);
CREATE TABLE flat_table_7 ("Data size used [bytes]" BIGINT, "Bandwidth [MB/s]" DOUBLE);
INSERT INTO flat_table_7 VALUES (16384, 900000), (67108864, 120000);
)SQL", zorsk});
  return out;
}

// The ```sql blocks of a guide, in order.
std::vector<std::string> SQLBlocks(const std::string& guide) {
  std::vector<std::string> out;
  size_t at = 0;
  // Each pass moves the position beyond the block just read, so the search ends at the first
  // position with no further opening fence.
  while ((at = guide.find("```sql\n", at)) != std::string::npos) {
    // Seven is the length of the opening fence with its newline. For a guide that holds only the
    // block SELECT 1, the text starts at 7, the newline before the closing fence is at 15, the
    // eight characters between are kept, and the next search starts at 19.
    at += 7;
    size_t end = guide.find("\n```", at);
    // A block that is never closed is dropped, and with it the search ends.
    if (end == std::string::npos) break;
    out.push_back(guide.substr(at, end - at));
    // Four characters are the newline and the closing fence.
    at = end + 4;
  }
  return out;
}

// Each example must run without an error and also be accepted by the statement check. The rows it
// returns are not compared with anything, so the fixtures' values matter only as far as the SQL
// depends on them.
TEST(Insights, EverySQLExampleRunsOnTablesOfTheShapesTheRenderersPublish) {
  for (const GuideFixture& f : Fixtures()) {
    SCOPED_TRACE(f.name.empty() ? "common guidance" : f.name);
    // A fixture whose name has no guide makes at() throw, which fails the test instead of skipping
    // the entry.
    const std::string& guide = f.name.empty() ? commonRunQueryGuidance() : recipeQueryGuides().at(f.name);
    // Every fixture gets a database of its own, since flat_table is created with different columns
    // from one recipe to the next. With automatic installation off, an example that needs an
    // extension which is not there fails instead of having it fetched.
    auto db = render::sql::DB::OpenInMemory({{"autoinstall_known_extensions", "false"}}, false);
    ASSERT_TRUE(db.ok());
    auto conn = (*db)->Connect(Context::Background());
    ASSERT_TRUE(conn.ok());
    // The whole script goes in one call, and a null error means success. Failure is fatal because
    // every example after it would fail for the same reason.
    ASSERT_EQ((*conn)->Exec(Context::Background(), f.tables), nullptr);
    const auto blocks = SQLBlocks(guide);
    // Without this a guide whose fences were lost or renamed would pass with nothing run.
    EXPECT_GE(blocks.size(), 1u);
    for (std::string sql : blocks) {
      // Fill in the placeholders the guide asks the model to fill in.
      std::string filled;
      // Only lower-case letters, digits and underscores between braces count as a placeholder, so
      // a struct literal such as {'a': 1} stays as it is. The group captures the name without the
      // braces.
      static const std::regex placeholder(R"(\{([a-z0-9_]+)\})");
      // The iterator refers into sql, which therefore must not change during the loop; the result
      // is built up in filled instead.
      std::sregex_iterator it(sql.begin(), sql.end(), placeholder), end;
      size_t last = 0;
      for (; it != end; ++it) {
        // Copies the text between the previous placeholder and this one. In "WHERE id =
        // {symbol_id};" the match is at 11 and 11 long, so the first 11 characters are copied,
        // then "2", and last becomes 22.
        filled += sql.substr(last, it->position() - last);
        auto p = f.placeholders.find((*it)[1]);
        EXPECT_NE(p, f.placeholders.end()) << "unknown placeholder " << it->str() << " in\n" << sql;
        // An unknown name has been reported but does not stop the test, so its braces are kept
        // here and the end iterator is never dereferenced.
        filled += p == f.placeholders.end() ? it->str() : p->second;
        last = it->position() + it->length();
      }
      // Adds what follows the last placeholder; for an example without any, last is still 0 and
      // this is the whole text.
      filled += sql.substr(last);
      auto rows = (*conn)->Query(Context::Background(), filled);
      EXPECT_TRUE(rows.ok()) << (rows.ok() ? "" : errors::TextOf(rows.error())) << "\n" << filled;
      // The client's queries pass the render session's statement check.
      auto checked = query::CheckSessionSQL(filled, query::SessionScope{"vek_memory", "s1"});
      // The check gets the filled-in text, the same that was just run, as a client would send it.
      // Neither expectation is fatal, so one run can report both kinds of failure and go on to the
      // remaining examples.
      EXPECT_TRUE(checked.ok()) << (checked.ok() ? "" : errors::TextOf(checked.error())) << "\n" << filled;
    }
  }
}

}  // namespace
}  // namespace lumetra::mcpserver::insights
