// The binned counter files through the real cr-vavuziz: a capture converted
// by the program, whose analysis database is then replaced by one with
// counter series (written with the same feature bits, with their
// descriptions in counters.xml), analysed again with --bin-durations.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "analysis/db/write/metadata/db_counter_metadata_writer.h"
#include "modules/analysis/src/report/timeline/timeline_program_test_support.h"

namespace corlith::analysis::report {
namespace {

using namespace test;
using ::testing::HasSubstr;

// Each test writes its database first and then runs the program over the same capture, so one
// test's series and descriptions do not depend on another's. A series and its description are
// given separately, which lets a test leave either one out.
class BinnedCounterProgramTest : public timeline_program_test {
protected:
    /// Replaces the database by one holding `series`, and counters.xml by
    /// their descriptions; the next run reuses both.
    void write_database(const std::vector<series_fixture_t>& series,
                        const std::vector<std::pair<std::uint64_t, counter_class_t>>& static_classes,
                        const std::vector<std::pair<std::uint64_t, counter_class_t>>& annotation_classes) {
        write_series(series);
        db::write::db_counter_metadata_writer_t counters;
        // The number given here must equal the series key of the data: the report joins the two by
        // key. Static descriptions serve the series under key type 8, annotation descriptions
        // those under key type 7.
        for (const auto& [key, counter_class] : static_classes) {
            counter_record_t description;
            description.key = mostek_key_t{static_cast<std::int32_t>(key)};
            description.common.counter_name = "counter" + std::to_string(key);
            description.common.basic_properties.title = "Counter " + std::to_string(key);
            description.common.basic_properties.name = "C" + std::to_string(key);
            description.common.basic_properties.counter_class = counter_class;
            // Each description is registered on machine 0, whatever machines the series has
            // streams on. The refusal of a series on two machines therefore comes from its
            // streams, not from its descriptions.
            counters.add_static_counter(vm_uid_t{0}, description.key, description, 0);
        }
        // An annotation's description is the bare basic properties, while a static counter's wraps
        // them in `common`. The report reads the counter class from either shape.
        for (const auto& [key, counter_class] : annotation_classes) {
            counter_basic_properties_t description;
            description.title = "Annotation " + std::to_string(key);
            description.name = "A" + std::to_string(key);
            description.counter_class = counter_class;
            counters.add_userspace_annotation_counter(vm_uid_t{0}, annotation_series_key_t{static_cast<std::uint32_t>(key)},
                                                      description, 0);
        }
        counters.save(capture() / "db");
    }
};

TEST_F(BinnedCounterProgramTest, BinDurationsWriteOneFilePerUsableSeriesAndDuration) {
    // A series is written as key type, series key, machines that hold a stream, and records; a
    // record is start, device, thread, duration and value. So {0, 0, 5, 1500, 30} is 30 on device
    // 0, thread 5, over [0, 1500). Description 7 is the reverse of series 6: it has a description
    // but no data.
    write_database(
        {
            {8, 1, {0}, {{0, 0, 5, 1500, 30}, {1500, 0, 5, 500, 4}}},  // delta
            {8, 2, {0}, {{100, 1, 7, 1, 5}, {2500, 1, 7, 1, 9}}},      // absolute
            {8, 3, {0}, {{0, 0, 5, 10, 1}}},                           // activity: no binned file
            {8, 4, {1}, {{0, 0, 5, 10, 1}}},                           // no stream of vm 0
            {8, 6, {0}, {{0, 0, 5, 10, 1}}},                           // no description
            {7, 5, {0}, {{10, 0, ~std::uint64_t{0}, 1, 2}, {20, 0, ~std::uint64_t{0}, 1, 3}}},  // incident
        },
        {{1, counter_class_t::delta}, {2, counter_class_t::absolute}, {3, counter_class_t::activity},
         {4, counter_class_t::delta}, {7, counter_class_t::delta}},
        {{5, counter_class_t::incident}});
    // Two durations and three usable series give six counter files. Each series is binned afresh
    // from its stream for each duration.
    const auto [code, output] = run("--bin-durations 1000,2000");
    ASSERT_EQ(code, 0) << output;
    EXPECT_THAT(output, HasSubstr("Analysis successful"));
    // The comparison is exact, so it also proves what is absent. Series 3 is dropped for its
    // class, series 4 because its single stream is not of machine 0, and series 6 because no class
    // is known for it. None of them makes the run fail.
    EXPECT_EQ(timeline_files(), (std::vector<std::string>{
                                    "key_type=7/series_id=5/bin_duration=1000/counter.parquet",
                                    "key_type=7/series_id=5/bin_duration=2000/counter.parquet",
                                    "key_type=8/series_id=1/bin_duration=1000/counter.parquet",
                                    "key_type=8/series_id=1/bin_duration=2000/counter.parquet",
                                    "key_type=8/series_id=2/bin_duration=1000/counter.parquet",
                                    "key_type=8/series_id=2/bin_duration=2000/counter.parquet",
                                    "scheduler_reason_metadata.parquet",  // no scheduler stream
                                }));
    // Joined as a path component, so the expected paths below follow the layout of the listing
    // above.
    const fs::path d1000 = "bin_duration=1000";
    // 30 over [0, 1500): 20 in bin 0, 10 in bin 1, which the record at 1500
    // fills up to 14.
    EXPECT_EQ(file_rows(timeline() / "key_type=8/series_id=1" / d1000 / "counter.parquet"),
              (rows_t{{"0", "1000", "0", "5", "20.0"}, {"1000", "2000", "0", "5", "14.0"}}));
    // Both records lie inside [0, 2000), so nothing is split between bins and the values add up:
    // 30 + 4 = 34.
    EXPECT_EQ(file_rows(timeline() / "key_type=8/series_id=1/bin_duration=2000/counter.parquet"),
              (rows_t{{"0", "2000", "0", "5", "34.0"}}));
    // The capture of the fixture lasts 0: the last level keeps one bin.
    EXPECT_EQ(file_rows(timeline() / "key_type=8/series_id=2" / d1000 / "counter.parquet"),
              (rows_t{{"0", "2000", "1", "7", "5", "5", "5", "1"}, {"2000", "3000", "1", "7", "9", "9", "9", "1"}}));
    // The records at 10 and 20 fall into the same bin and are summed, 2 + 3 = 5. The thread of all
    // ones is stored as 4294967295, the largest value of the 32-bit column.
    EXPECT_EQ(file_rows(timeline() / "key_type=7/series_id=5" / d1000 / "counter.parquet"),
              (rows_t{{"0", "1000", "0", "4294967295", "5"}}));

    // A second reader, hyparquet, sees the same files.
    const char* given = std::getenv("LUMETRA_NODE_MODULES");
    // The variable overrides the default directory of the node packages; without it the one below
    // the source tree is used.
    const fs::path modules =
        given != nullptr ? fs::path(given) : fs::path(LUMETRA_SOURCE_DIR) / ".deps/node/node_modules";
    // Standard output and standard error go into one file, so when node fails its message becomes
    // the text of the failed expectation.
    const auto hyparquet = [&](const fs::path& file) {
        const std::string command =
            "node '" +
            (fs::path(LUMETRA_SOURCE_DIR) / "modules/analysis/src/report/testdata/read_parquet_rows.mjs").string() +
            "' '" + modules.string() + "' '" + file.string() + "' >'" + (dir_ / "hyparquet").string() + "' 2>&1";
        // ASSERT_EQ cannot be used here, because a fatal assertion needs a function returning void
        // and this lambda returns the text.
        EXPECT_EQ(std::system(command.c_str()), 0) << read_text(dir_ / "hyparquet");
        return read_text(dir_ / "hyparquet");
    };
    // The first line holds the column names, the others one row each with the values as strings.
    // The double 20.0 is printed as 20 by this reader.
    EXPECT_EQ(hyparquet(timeline() / "key_type=8/series_id=1" / d1000 / "counter.parquet"),
              "[\"start_timestamp\",\"end_timestamp\",\"device_no\",\"thread\",\"value\"]\n"
              "[\"0\",\"1000\",\"0\",\"5\",\"20\"]\n"
              "[\"1000\",\"2000\",\"0\",\"5\",\"14\"]\n");
    // The level 5 set at 100 also holds in bin 1, which has no record of its own, so bins 0 and 1
    // become one row ending at 2000. The count stays 1 because one record was seen. The level 9
    // set at 2500 starts a new row in bin 2.
    EXPECT_EQ(hyparquet(timeline() / "key_type=8/series_id=2" / d1000 / "counter.parquet"),
              "[\"start_timestamp\",\"end_timestamp\",\"device_no\",\"thread\",\"min_value\",\"max_value\","
              "\"sum_value\",\"count\"]\n"
              "[\"0\",\"2000\",\"1\",\"7\",\"5\",\"5\",\"5\",\"1\"]\n"
              "[\"2000\",\"3000\",\"1\",\"7\",\"9\",\"9\",\"9\",\"1\"]\n");
}

// Unlike a series whose single stream is of another machine, which is skipped, one with several
// streams is an error, and its message has to reach the program's output.
TEST_F(BinnedCounterProgramTest, ASeriesOnTwoMachinesFailsTheReport) {
    write_database({{8, 1, {0, 1}, {{0, 0, 5, 10, 1}}}}, {{1, counter_class_t::delta}}, {});
    const auto [code, output] = run("--bin-durations 1000");
    EXPECT_NE(code, 0) << output;
    EXPECT_THAT(output, HasSubstr("mostek counter parquet generation supports only vm0 streams"));
}

// Here the series passes the checks made before a task is submitted and fails in the binning. The
// error has to travel through the task's future to the exit code.
TEST_F(BinnedCounterProgramTest, AFailingBinningFailsTheReport) {
    // The records cover [0, 100) and [50, 150) on the same device and thread, so the second starts
    // 50 before the first ends.
    write_database({{8, 1, {0}, {{0, 0, 5, 100, 1}, {50, 0, 5, 100, 1}}}}, {{1, counter_class_t::delta}}, {});
    const auto [code, output] = run("--bin-durations 1000");
    EXPECT_NE(code, 0) << output;
    EXPECT_THAT(output, HasSubstr("counter stream records overlap previous record"));
}

}  // namespace
}  // namespace corlith::analysis::report
