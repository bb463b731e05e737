// Strobed metrics samples of one CPU model, written with the converter's
// writer, generated into a samples report and printed by the output
// sequence: the metrics CSV holds the derived metric beside its raw counters
// and reads back with DuckDB; the call-path JSON parses.

#include <duckdb.h>
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "analysis/core/generate_reports/generate_reports.h"
#include "analysis/report/generation/backtrace_report.h"
#include "captures/report_object.h"
#include "core/executors/simple_thread_executor.h"
#include "core/logging/recording_log_sink.h"
#include "utils/capsift_main.h"
#include "modules/analysis/src/backtrace_postprocess/report_records_test_support.h"
#include "modules/analysis/src/images/image_metadata_test_support.h"
#include "modules/analysis/src/report/generation/report_generation_test_support.h"

namespace corlith::analysis::report {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t cycles_key = 2;
constexpr std::uint32_t instructions_key = 3;

/// The rows of `sql` over the CSV file bound to its one parameter, null
/// cells as nothing; the column names in `names`.
std::string query_csv(const std::string& sql, const fs::path& csv, std::vector<std::string>& names,
                      std::vector<std::vector<std::optional<std::string>>>& rows) {
    duckdb_database db = nullptr;
    duckdb_connection connection = nullptr;
    if (duckdb_open(nullptr, &db) != DuckDBSuccess || duckdb_connect(db, &connection) != DuckDBSuccess) {
        duckdb_close(&db);
        return "cannot open DuckDB";
    }
    std::string error;
    duckdb_prepared_statement statement = nullptr;
    if (duckdb_prepare(connection, sql.c_str(), &statement) != DuckDBSuccess) {
        error = duckdb_prepare_error(statement);
    } else {
        duckdb_bind_varchar(statement, 1, csv.c_str());
        duckdb_result result;
        if (duckdb_execute_prepared(statement, &result) != DuckDBSuccess) {
            error = duckdb_result_error(&result);
        } else {
            for (idx_t c = 0; c < duckdb_column_count(&result); ++c) {
                names.emplace_back(duckdb_column_name(&result, c));
            }
            for (idx_t r = 0; r < duckdb_row_count(&result); ++r) {
                std::vector<std::optional<std::string>> row;
                for (idx_t c = 0; c < duckdb_column_count(&result); ++c) {
                    if (duckdb_value_is_null(&result, c, r)) {
                        row.emplace_back();
                    } else {
                        char* text = duckdb_value_varchar(&result, c, r);
                        row.emplace_back(text);
                        duckdb_free(text);
                    }
                }
                rows.push_back(std::move(row));
            }
        }
        duckdb_destroy_result(&result);
    }
    duckdb_destroy_prepare(&statement);
    duckdb_disconnect(&connection);
    duckdb_close(&db);
    return error;
}

class MetricsEndToEnd : public ::testing::Test {
protected:
    MetricsEndToEnd() {
        const auto db = capture.capture.database_directory();
        test::write_text_file(db / "kernel-symbols.xml",
                              R"(<kallsyms version="1"><vm id="0">)"
                              R"(<symbol name="hot_path" type="T" address="0xffff000000001000"/>)"
                              R"(<symbol name="warm_path" type="T" address="0xffff000000002000"/>)"
                              R"(<symbol name="zz_end" type="T" address="0xffff000000003000"/>)"
                              R"(</vm></kallsyms>)");
        test::write_text_file(db / "virtual-machines.xml",
                              R"(<virtual-machines><vm uid="0" start="0" end="100000" )"
                              R"(earliest_monotonic_delta="0"/></virtual-machines>)");
        test::write_text_file(db / "applications.xml",
                              R"(<?xml version="1.0"?><applications><process uid="1" pid="500" name="prog">)"
                              R"(<thread uid="11" tid="500"/><thread uid="12" tid="501"/></process></applications>)");
        // One strobed metric of a known CPU model: cycles per instruction,
        // sampled on the cycle counter every 100000 with a strobe of 1000
        // (a sample above 4000 cycles is dropped).
        test::write_text_file(
            db / "counters.xml",
            R"(<?xml version="1.0" encoding="UTF-8"?><counters><metric title="Metrics" )"
            R"(name="Cycles per instruction" devtype_basic="cpu" class="delta" display="accumulate" )"
            R"(rendering_type="filled" series_composition="stacked" proc="maybe" cores="4" )"
            R"(counter="ORVANEv9_kovra_Wisk_metric_cpi" mode="per-core" is_available_live="true">)"
            R"(<vm vm="0" key="2" sampling_event_key="2" sample_period="100000" strobe_period="1000" )"
            R"(ebs_based="false"><event code="8" key="3" name="INST_RETIRED"/>)"
            R"(<event code="17" key="2" type="cycles" name="CPU_CYCLES"/></vm></metric></counters>)");

        auto root = test::capture_root_t::create(capture.flags,
                                                 corlith::db::testing::open_sink(capture.capture.index_file()),
                                                 corlith::db::testing::open_sink(capture.capture.data_file()));
        {
            test::capture_streams_t streams(root, vm_uid_t{0}, false);
            const executable_path_t* kernel = builtin_executable_path(executable_path_id_t::kernel);
            // Per thread: 6 samples in hot_path, then 4 in warm_path; the 5th
            // sample is over the period limit.
            for (unsigned t = 0; t < 2; ++t) {
                for (unsigned s = 0; s < 10; ++s) {
                    db::write::backtrace_sample_t sample;
                    sample.timestamp = 1000 + s * 10 + t;
                    sample.cpu = 1;
                    sample.thread = unique_thread_id_t{11 + t};
                    sample.classification = db::write::sample_classification_t::other;
                    if (s < 6) {
                        sample.call_stack.push_back({0xffff000000001010, kernel});
                    }
                    sample.call_stack.push_back({0xffff000000002020, kernel});
                    const std::int64_t cycles = s % 6 == 4 ? 5000 : 1000 + 100 * s + 7 * t;
                    sample.counter_values = {{static_cast<std::int32_t>(cycles_key), cycles},
                                             {static_cast<std::int32_t>(instructions_key), 300 + 13 * s}};
                    streams.write_sample_event(sample);
                }
            }
            streams.finish(9000);
            streams.close();
        }
        root->close();
    }

    std::map<std::string, std::string> write_output(const fs::path& out) {
        auto generation = capture.result(false);
        simple_thread_executor_t executor(factory, 2);
        auto reports = generate_reports(options, *generation, capture.view(), cancellation, executor);
        EXPECT_NE(reports, nullptr);
        report_object_t object(std::move(generation), std::move(reports));
        options_t output;
        output.csv_path = out;
        output.num_threads = 2;
        output.include_raw_counter = true;
        // The engine export writes the call-path JSON files as well.
        output.quarv_export = true;
        std::ostringstream console;
        run_capture_output_sequence(object, output, factory, executor, cancellation, console);
        std::map<std::string, std::string> files;
        for (const auto& entry : fs::directory_iterator(out)) {
            files.emplace(entry.path().filename().string(), test::read_text_file(entry.path()));
        }
        return files;
    }

    images::test::scratch_t scratch;
    test::test_capture_t capture{scratch.path() / "capture"};
    analysis_options_t options;
    cancellation_predicate_t cancellation;
    profile::test::recording_factory_t factory;
};

TEST_F(MetricsEndToEnd, TheMetricsCsvHoldsTheMetricOfItsRawCounters) {
    logging::recording_log_sink_t log;
    const logging::scoped_log_sink_t scope(&log);
    const fs::path out = scratch.path() / "out";
    const auto files = write_output(out);
    ASSERT_TRUE(files.contains("functions-capture-metrics.csv"));
    ASSERT_TRUE(files.contains("callpath_total_metrics.json"));
    for (const auto& text : log.texts(logging::log_level_t::warn)) {
        EXPECT_EQ(text.find("no matching processor"), std::string::npos) << text;
    }

    std::vector<std::string> names;
    std::vector<std::vector<std::optional<std::string>>> rows;
    ASSERT_EQ(query_csv("SELECT * FROM read_csv(?)", out / "functions-capture-metrics.csv", names, rows), "");
    const auto column = [&](std::string_view start) -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i].starts_with(start)) {
                return i;
            }
        }
        return std::nullopt;
    };
    // The raw counters are named by their event codes: the CPU's table row
    // lists no event names.
    const auto cpi = column("Metrics: Cycles per instruction");
    const auto cycles = column("Raw Counters: Event 0x11:");
    const auto instructions = column("Raw Counters: Event 0x8:");
    const auto samples = column("Metrics: Sample Count");
    const auto symbol = column("symbol");
    ASSERT_TRUE(cpi && cycles && instructions && samples && symbol) << testing::PrintToString(names);
    ASSERT_EQ(rows.size(), 2U);

    // Each thread's first sample and the first after the leaf changed count
    // as samples only; the samples over the limit add nothing.
    struct sums_t {
        std::int64_t cycles = 0;
        std::int64_t instructions = 0;
        std::int64_t samples = 0;
    };
    std::map<std::string, sums_t> expected;
    for (unsigned t = 0; t < 2; ++t) {
        for (unsigned s = 0; s < 10; ++s) {
            if (s == 4) {
                continue;
            }
            auto& [c, i, n] = expected[s < 6 ? "hot_path" : "warm_path"];
            ++n;
            if (s == 0 || s == 6) {
                continue;
            }
            c += 1000 + 100 * s + 7 * t;
            i += 300 + 13 * s;
        }
    }
    for (const auto& row : rows) {
        const std::string name = row[*symbol].value_or("");
        SCOPED_TRACE(name);
        ASSERT_TRUE(expected.contains(name));
        ASSERT_TRUE(row[*cycles] && row[*instructions] && row[*cpi]);
        EXPECT_EQ(std::stoll(*row[*cycles]), expected[name].cycles);
        EXPECT_EQ(std::stoll(*row[*instructions]), expected[name].instructions);
        // The sample count: 1 per accounted sample, plus the 1 the sample
        // carries in its values unless only its count was taken (the
        // first sample of each thread in the function).
        ASSERT_TRUE(row[*samples]);
        EXPECT_EQ(std::stoll(*row[*samples]), 2 * expected[name].samples - 2);
        // The metric is its processor applied to the raw counters of the
        // same row (printed with three decimals).
        EXPECT_NEAR(std::stod(*row[*cpi]),
                    static_cast<double>(std::stoll(*row[*cycles])) / std::stod(*row[*instructions]), 0.0005);
    }

    const auto json = nlohmann::json::parse(files.at("callpath_total_metrics.json"), nullptr, false);
    EXPECT_FALSE(json.is_discarded());
}

}  // namespace
}  // namespace corlith::analysis::report
