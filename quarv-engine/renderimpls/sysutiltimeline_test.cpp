// The system-utilisation series catalogue and the timeline renderer over
// sample CSV files of real runs, loaded by the CSV renderer.
#include <gtest/gtest.h>

#include "quarv-engine/render/reference/reference.h"
#include "quarv-engine/renderimpls/sysutiltimelinecanonical.h"
#include "quarv-engine/renderimpls/test_fixture.h"

namespace lumetra::renderimpls {
namespace {

using testing::File;
using testing::Table;

// Two time columns and four metrics go in, and four series come out in column order, numbered from
// 0 without gaps.
TEST(SysutilSeriesSpecs, ColumnsBecomeOrderedSeries) {
  auto specs = buildSysutilSeriesSpecs(
      {"ts_utc", "uptime_s", "cpu0_percent", "cpu1_percent", "cpu_total_percent", "mem_used_kb"});
  ASSERT_TRUE(specs.ok()) << errors::TextOf(specs.error());
  ASSERT_EQ(specs->size(), 4u);
  const std::vector<std::string> labels = {"Core 0", "Core 1", "CPU Total", "Mem Used"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ((*specs)[i].SeriesOrder, static_cast<int>(i));
    EXPECT_EQ((*specs)[i].SeriesName, labels[i]);
    EXPECT_EQ((*specs)[i].SeriesKind, "line");
    // The three CPU columns share one identifier, although cpu0 and cpu1 come from a pattern row
    // and cpu_total_percent from an exact row. A shared identifier is what later merges them into
    // one measurement.
    EXPECT_EQ((*specs)[i].Measurement.Identifier,
              i < 3 ? "timeline.cpu.utilisation" : "timeline.memory.used");
  }
  EXPECT_EQ((*specs)[3].Unit, "kB");
  EXPECT_EQ((*specs)[0].Measurement.ShortDescription, (*specs)[0].Measurement.Description);
  // The catalogue knows no table names, so the references stay empty here;
  // upsertTimeseriesMeasurements adds them once the raw table has a name.
  EXPECT_TRUE((*specs)[0].Measurement.ColumnRefs.empty());

  // A list of time columns alone is a success with no series, not an error.
  auto none = buildSysutilSeriesSpecs({"uptime_s", "ts_utc"});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  // A time column anywhere does not advance the order.
  auto mid = buildSysutilSeriesSpecs({"load1", "uptime_s", "load5"});
  ASSERT_TRUE(mid.ok());
  // load5 is the third column but gets order 1, because the order is the number of series
  // collected so far and not the column index.
  EXPECT_EQ((*mid)[1].SeriesOrder, 1);
}

TEST(SysutilSeriesSpecs, UnsupportedColumnsNameTheFirst) {
  // Each name just misses a row: cpu_percent has no core number, read_iops_ has no device after
  // the prefix, Load1 differs in case, and load10 only begins like the exact name load1.
  for (const std::string bad : {"cpu_percent", "read_iops_", "Load1", "load10"}) {
    auto specs = buildSysutilSeriesSpecs({"ts_utc", "load1", bad, "also_unknown"});
    ASSERT_FALSE(specs.ok()) << bad;
    // The message holds one name: the loop returns at the first column it cannot resolve, so
    // also_unknown is not reached.
    EXPECT_EQ(errors::TextOf(specs.error()), "unsupported sysutil timeline column '" + bad + "'");
  }
}

// Covers captured text put into labels, such as 12 from numa_node12_allocations_per_s giving "Node
// 12 Pages/s", and names found only in the exact rows, such as cpu_total_percent.
TEST(SysutilSeriesSpecs, PatternLabelsAndMeasurements) {
  struct Case {
    std::string column, label, identifier, units;
  } cases[] = {
      {"numa_node12_allocations_per_s", "Node 12 Pages/s", "timeline.numa.node.allocations.rate", "pages_per_s"},
      {"irq_cpu7_per_s", "Core 7", "timeline.interrupts.per_core.rate", "count_per_s"},
      {"rx_bps_eth0", "RX eth0", "timeline.network.rx.bytes_per_second", "bytes_per_s"},
      {"read_iops_sda", "Read IOPS sda", "timeline.disk.read.iops", "iops"},
      {"read_iops_a\"b", "Read IOPS a\"b", "timeline.disk.read.iops", "iops"},
      {"write_bps_nvme0n1", "Write Bps nvme0n1", "timeline.disk.write.bytes_per_second", "bytes_per_s"},
      {"numa_interleave_hit_per_s", "NUMA Interleave Hit Pages/s", "timeline.numa.interleave_hit.rate", "pages_per_s"},
      {"cpu_total_percent", "CPU Total", "timeline.cpu.utilisation", "percent"},
  };
  for (const auto& c : cases) {
    auto spec = resolveSysutilSeriesSpec(c.column);
    ASSERT_TRUE(spec.has_value()) << c.column;
    EXPECT_EQ(spec->ColumnName, c.column);
    EXPECT_EQ(spec->SeriesName, c.label);
    EXPECT_EQ(spec->Measurement.Identifier, c.identifier);
    EXPECT_EQ(spec->Unit, c.units);
  }
  // A time column has no catalogue row. Skipping it is the job of buildSysutilSeriesSpecs, so a
  // direct lookup finds nothing.
  EXPECT_FALSE(resolveSysutilSeriesSpec("ts_utc").has_value());
  // The prefix fits, but the device part holds a line break that ".+" cannot cross, so the whole
  // name fails to match.
  EXPECT_FALSE(resolveSysutilSeriesSpec("rx_bps_a\nb").has_value());
}

// An empty optional marks text that must be refused, which keeps it apart from the valid result 0
// for the epoch itself. The +02:00 case gives the same instant as 00:00:10Z, since two hours are
// taken off the local time.
TEST(SysutilRFC3339, ParsesAndRefuses) {
  struct Case {
    std::string text;
    std::optional<int64_t> nanos;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2024-01-01T00:00:10Z", int64_t{1704067210} * 1000000000},
      {"2024-01-01T00:00:10.25Z", int64_t{1704067210} * 1000000000 + 250000000},
      {"2024-01-01T02:00:10+02:00", int64_t{1704067210} * 1000000000},
      {"2024-02-29T00:00:00Z", int64_t{1709164800} * 1000000000},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2024-01-01 00:00:10", std::nullopt},
      {"2024-01-01T00:00:10", std::nullopt},
      {"2024-01-01T00:00:10.Z", std::nullopt},
      {"2024-01-01T24:00:00Z", std::nullopt},
      {"2024-01-01T00:00:10Zx", std::nullopt},
  };
  // The text is streamed into every check, since the cases share these lines and a failure would
  // not otherwise show which one broke.
  for (const auto& c : cases) {
    auto got = parseRFC3339Nanos(c.text);
    if (c.nanos) {
      ASSERT_TRUE(got.ok()) << c.text << ": " << errors::TextOf(got.error());
      EXPECT_EQ(*got, *c.nanos) << c.text;
    } else {
      EXPECT_FALSE(got.ok()) << c.text;
    }
  }
}

// Runs the CSV renderer and the timeline renderer in one session, and reduces the outcome to a
// single string that the cases compare or search.
class SysutilTimelineTest : public testing::RenderFixture {
 protected:
  // A session of the CSV renderer over each run's samples file and the
  // timeline renderer bound to the CSV tables.
  render::RenderSessionStart Timeline(const std::vector<run::RunID>& runs, bool bind = true) {
    // Builds one table reference per run, told apart by content_index: two runs give indexes 0 and
    // 1, joined by a comma. The renderer_id "c" must equal the ID given to the CSV renderer below.
    std::string samples;
    for (size_t i = 0; i < runs.size(); ++i)
      samples += (i ? "," : "") + std::string(R"({"renderer_id":"c","output":"csv","content_index":)") +
                 std::to_string(i) + "}";
    // Without binding, the configuration is an empty object, so the timeline renderer finds no
    // "samples" input.
    const std::string data = bind ? R"({"data_source":{"tables":{"samples":[)" + samples + "]}}}" : "{}";
    return Start(runs, {{"CSV", std::string("c"), R"({"component":"sysutil/samples.csv"})"},
                        {"SysutilTimelineCanonicalRenderer", std::string("t"), data}});
  }
  run::RunID Samples(const std::string& csv) { return MakeRun({{"sysutil/samples.csv", "file", "1.0", csv}}); }
  // Returns "" only if the session started and both renderers succeeded. A timeline error comes
  // back without a prefix, so a case can match its text from the first character.
  static std::string TimelineStatus(const render::RenderSessionStart& s) {
    if (s.Err) return "start: " + errors::TextOf(s.Err);
    if (s.Statuses.size() != 2) return "statuses";
    // The CSV status is looked at before the timeline status, so a file that failed to load is
    // reported as such and not as a timeline failure.
    if (s.Statuses[0]) return "csv: " + errors::TextOf(s.Statuses[0]);
    return s.Statuses[1] ? errors::TextOf(s.Statuses[1]) : "";
  }
};

// The later sample stands first, and the row with the lowest uptime has text in cpu0_percent. Both
// rows lead to the same origin: 11 s less 11.5 s equals 10 s less 10.5 s.
constexpr const char* kSamples =
    "ts_utc,uptime_s,cpu0_percent,cpu1_percent,cpu_total_percent,mem_used_kb\n"
    "2024-01-01T00:00:11Z,11.5,1.5,2,3,100\n"
    "2024-01-01T00:00:10Z,10.5,oops,4,5,200\n";

// Both runs hold the same data, so differences between their tables come from naming and run IDs
// alone.
TEST_F(SysutilTimelineTest, TwoRunsMakeTablesMetadataAndOneMeasurementsView) {
  auto r1 = Samples(kSamples);
  auto r2 = Samples(kSamples);
  auto s = Timeline({r1, r2});
  ASSERT_EQ(TimelineStatus(s), "");
  auto& session = *s.Session;
  // The view is registered with the run IDs from a sorted set, so the expected text puts the
  // smaller one first, whichever run was made first.
  const std::string runs = std::min(r1.Value, r2.Value) + "," + std::max(r1.Value, r2.Value);
  // The CSV renderer's own flat_table entries are left out, leaving what the timeline renderer
  // registered: raw samples then metadata for each run, and the view last.
  Table entries;
  for (auto& e : testing::RenderFixture::Entries(session))
    if (e[1] != "flat_table:1.0") entries.push_back(e);
  EXPECT_EQ(entries, (Table{{"timeseries_raw_samples", "timeseries_raw_samples:1.0", r1.Value, "ready"},
                            {"timeseries_series_metadata", "timeseries_series_metadata:1.0", r1.Value, "ready"},
                            {"timeseries_raw_samples_1", "timeseries_raw_samples:1.0", r2.Value, "ready"},
                            {"timeseries_series_metadata_1", "timeseries_series_metadata:1.0", r2.Value, "ready"},
                            {"timeline_measurements", "timeline_measurements:2.1", runs, "ready"}}));
  // Every metric is numeric; a text cell is NULL and its row stays.
  EXPECT_EQ(Describe(session, "timeseries_raw_samples")[2], (std::vector<std::string>{"cpu0_percent", "DOUBLE"}));
  // Index 1 is uptime_s, which is cast like a metric; ts_utc at index 0 is the one column copied
  // as it is.
  EXPECT_EQ(Describe(session, "timeseries_raw_samples")[1], (std::vector<std::string>{"uptime_s", "DOUBLE"}));
  EXPECT_EQ(Query(session, "SELECT uptime_s, cpu0_percent, mem_used_kb FROM timeseries_raw_samples_1 ORDER BY 1"),
            (Table{{"10.5", "NULL", "200.0"}, {"11.5", "1.5", "100.0"}}));
  // 2024-01-01T00:00:10Z less 10.5 s.
  EXPECT_EQ(Query(session,
                  "SELECT series_id, column_name, series_name, series_kind, series_order, unit, time_origin_epoch "
                  "FROM timeseries_series_metadata ORDER BY series_order"),
            (Table{{"cpu0_percent", "cpu0_percent", "Core 0", "line", "0", "percent", "1704067199500"},
                   {"cpu1_percent", "cpu1_percent", "Core 1", "line", "1", "percent", "1704067199500"},
                   {"cpu_total_percent", "cpu_total_percent", "CPU Total", "line", "2", "percent", "1704067199500"},
                   {"mem_used_kb", "mem_used_kb", "Mem Used", "line", "3", "kB", "1704067199500"}}));
  // One measurement per identifier, with columns of both canonical tables.
  EXPECT_EQ(Query(session,
                  "SELECT m.identifier, count(*) FROM timeline_measurements m GROUP BY ALL ORDER BY 1"),
            (Table{{"timeline.cpu.utilisation", "1"}, {"timeline.memory.used", "1"}}));
  // Both runs must point to the same catalogue IDs. DISTINCT folds the four joined series into one
  // row, so a single mismatch would add a second row or change the value.
  EXPECT_EQ(Query(session,
                  "SELECT DISTINCT a.measurement_id = b.measurement_id FROM timeseries_series_metadata a JOIN "
                  "timeseries_series_metadata_1 b USING (series_id)"),
            (Table{{"true"}}));
  // The catalogue's CPU measurement keeps the columns of both runs'
  // canonical tables.
  auto cpuID = Query(session, "SELECT DISTINCT measurement_id FROM timeseries_series_metadata_1 "
                              "WHERE column_name LIKE 'cpu%'");
  // Checked with ASSERT because the next statement reads the first row. One row also shows that
  // the three CPU series share an ID.
  ASSERT_EQ(cpuID.size(), 1u);
  auto cpu = session.Reference()->Measurements().GetByID(Context::Background(), std::stoll(cpuID[0][0]));
  ASSERT_TRUE(cpu.ok()) << errors::TextOf(cpu.error());
  EXPECT_EQ(cpu->Identifier, "timeline.cpu.utilisation");
  // The comparison depends on order: three columns of the first raw table, then the same three of
  // the second. Six references show that the second upsert added to the first and did not replace
  // it.
  std::vector<render::ColumnRef> refs;
  for (const char* table : {"timeseries_raw_samples", "timeseries_raw_samples_1"})
    for (const char* column : {"cpu0_percent", "cpu1_percent", "cpu_total_percent"})
      refs.push_back({table, column, std::nullopt});
  EXPECT_EQ(cpu->ColumnRefs, refs);
}

// Covers a run without metrics, and a device name with a double quote that must survive the CSV
// header, the SQL identifiers and the label.
TEST_F(SysutilTimelineTest, OnlyTimeColumnsAndQuotedDeviceNames) {
  auto times = Samples("ts_utc,uptime_s\n2024-01-01T00:00:10Z,1\n");
  auto s = Timeline({times});
  ASSERT_EQ(TimelineStatus(s), "");
  EXPECT_EQ(Describe(*s.Session, "timeseries_raw_samples").size(), 2u);
  // The metadata table exists even though the run has no series; it just has no rows.
  EXPECT_EQ(Query(*s.Session, "SELECT count(*) FROM timeseries_series_metadata"), (Table{{"0"}}));

  // The doubled quote in the header stands for one, so the column is read_iops_a"b. The empty
  // uptime_s field leaves no row from which an origin could be computed.
  auto quoted = Samples("ts_utc,uptime_s,\"read_iops_a\"\"b\",load1\n2024-01-01T00:00:10Z,,3,0.5\n");
  auto q = Timeline({quoted});
  ASSERT_EQ(TimelineStatus(q), "");
  EXPECT_EQ(Query(*q.Session, "SELECT \"read_iops_a\"\"b\" FROM timeseries_raw_samples"), (Table{{"3.0"}}));
  // No sample has an uptime: the origin is 0.
  EXPECT_EQ(Query(*q.Session,
                  "SELECT column_name, series_name, time_origin_epoch FROM timeseries_series_metadata ORDER BY 1"),
            (Table{{"load1", "Load 1", "0"}, {"read_iops_a\"b", "Read IOPS a\"b", "0"}}));
}

TEST_F(SysutilTimelineTest, Failures) {
  // The raw table can still be made, as it selects only columns that exist. The later origin query
  // names uptime_s and fails.
  auto noUptime = Samples("ts_utc,cpu0_percent\n2024-01-01T00:00:10Z,1\n");
  auto s = Timeline({noUptime});
  // Searching from position 0 and expecting 0 is a prefix check; the rest of the message is the
  // database's own text.
  EXPECT_EQ(TimelineStatus(s).rfind("failed to initialize renderer 'SysutilTimelineCanonicalRenderer': "
                                    "failed to compute time origin for 'timeseries_raw_samples': ",
                                    0),
            0u)
      << TimelineStatus(s);

  // Text that is not RFC 3339 (a space for the "T", no offset).
  auto spaced = Samples("ts_utc,uptime_s\n2024-01-01 00:00:10,1\nnot a time,\n");
  // The text is quoted as written, so the column was read as text: a TIMESTAMP would have been
  // rewritten with "T" and "Z". The row "not a time" has no uptime and is filtered out.
  auto sp = Timeline({spaced});
  EXPECT_NE(TimelineStatus(sp).find("failed to parse ts_utc '2024-01-01 00:00:10': "), std::string::npos)
      << TimelineStatus(sp);

  // The second run's unknown column fails after the first run's tables.
  auto good = Samples(kSamples);
  auto bad = Samples("ts_utc,uptime_s,cpu_percent\n2024-01-01T00:00:10Z,1,2\n");
  auto two = Timeline({good, bad});
  EXPECT_NE(TimelineStatus(two).find("unsupported sysutil timeline column 'cpu_percent'"), std::string::npos)
      << TimelineStatus(two);
  // The first run's metadata keeps its four rows, because each run is finished before the next one
  // begins.
  if (two.Session) {
    EXPECT_EQ(Query(*two.Session, "SELECT count(*) FROM timeseries_series_metadata"), (Table{{"4"}}));
  } else {
    ADD_FAILURE() << "the CSV renderer's session should stay";
  }

  // The run itself is good, so the failure comes from the missing input alone.
  auto none = Timeline({good}, false);
  EXPECT_NE(TimelineStatus(none).find("missing required data source 'samples'"), std::string::npos)
      << TimelineStatus(none);
}

}  // namespace
}  // namespace lumetra::renderimpls
