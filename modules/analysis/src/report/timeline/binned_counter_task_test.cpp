// The binned counter task: the binning chosen by counter class, the duration
// of virtual machine 0, cancellation, and the task run by the executor.
#include "analysis/report/timeline/binned_counter_task.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "core/executors/simple_thread_executor.h"
#include "modules/analysis/src/report/report_test_support.h"
#include "modules/analysis/src/report/timeline/timeline_test_support.h"

namespace corlith::analysis::report {
namespace {

using namespace test;

class BinnedCounterTaskTest : public scratch_test {
protected:
    // The fixture does not create "out", so whether that directory exists shows whether a binner
    // got as far as opening its file.
    fs::path path() const { return dir_ / "out" / "counter.parquet"; }

    /// A metadata model whose virtual machine 0 lasts `duration`, or that
    /// has no virtual machine.
    db::read::db_metadata_model_t metadata(std::optional<std::int64_t> duration) const {
        // The two variants live in separate directories, so one test can hold a model with machine
        // 0 and one without it at the same time.
        const fs::path database = dir_ / (duration ? "db-vm" : "db-none");
        fs::create_directories(database);
        // The two side files the model cannot do without.
        std::ofstream(database / "executable_paths.xml")
            << R"(<?xml version="1.0" encoding="UTF-8"?><executable_paths/>)";
        std::ofstream(database / "kernel-symbols.xml") << R"(<kallsyms version="1"/>)";
        if (duration) {
            // The machine starts at 100 and not at 0, so the duration has to come out as end minus
            // start: 1000 is written as start 100, end 1100. Taking the end for the duration would
            // move the ends of the constant rows from 1000 to 1100.
            std::ofstream(database / "virtual-machines.xml")
                << R"(<?xml version="1.0" encoding="UTF-8"?><virtual-machines><vm uid="0" base="0" start="100" end=")"
                << 100 + *duration
                << R"(" earliest_monotonic_delta="0" start_capture_clock_realtime="0" monotonic_start="0"/></virtual-machines>)";
        }
        return db::read::db_metadata_model_t(database, capture_state_t{});
    }

    // Bins series key 4 in bins of 100. Output of an earlier call is removed first, so the rows
    // read afterwards stem from this one.
    std::int32_t status(const series_db_t& db, counter_class_t counter_class, const db::read::db_metadata_model_t& model,
                        const cancellation_predicate_t& cancellation) const {
        fs::remove_all(dir_ / "out");
        // A new reader for each call starts at the first record, so one database can serve several
        // binnings.
        auto reader = db.reader();
        return bin_counter_series(reader, 4, counter_class, path(), 100, model, cancellation);
    }
};

TEST_F(BinnedCounterTaskTest, TheCounterClassChoosesTheBinning) {
    // The first record covers [10, 60) and lies in bin 0, the second starts at 120 and lies in bin
    // 1.
    const series_db_t db({{10, 0, 5, 50, 3}, {120, 0, 5, 1, 8}});
    const auto model = metadata(1000);
    const cancellation_predicate_t clear;
    struct class_case {
        int counter_class;
        std::int32_t status;
        rows_t rows;
    };
    // The same two records show how the classes differ. Delta writes doubles, incident writes
    // integer sums, absolute carries the level 8 on to 1100, and constant keeps the first value,
    // 3, over the whole capture. Class 3 is activity and 9 is no known class, so both are refused
    // with status 1.
    const std::vector<class_case> cases{
        {0, 0, {{"0", "100", "0", "5", "3.0"}, {"100", "200", "0", "5", "8.0"}}},
        {1, 0, {{"0", "100", "0", "5", "3"}, {"100", "200", "0", "5", "8"}}},
        {2, 0, {{"0", "100", "0", "5", "3", "3", "3", "1"}, {"100", "1100", "0", "5", "8", "8", "8", "1"}}},
        {3, 1, {}},
        {4, 0, {{"0", "1000", "0", "5", "3"}}},
        {9, 1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.counter_class);
        EXPECT_EQ(status(db, static_cast<counter_class_t>(c.counter_class), model, clear), c.status);
        if (c.status == 1) {
            // A refused class must not leave even an empty directory behind.
            EXPECT_FALSE(fs::exists(dir_ / "out"));
        } else {
            EXPECT_EQ(file_rows(path()), c.rows);
        }
    }
}

TEST_F(BinnedCounterTaskTest, AbsoluteAndConstantNeedVirtualMachineZero) {
    const series_db_t db({{10, 0, 5, 50, 3}});
    const auto model = metadata(std::nullopt);
    const cancellation_predicate_t clear;
    // The duration is looked up while the binner's arguments are evaluated, so the exception comes
    // before any binning starts.
    EXPECT_THROW((void)status(db, counter_class_t::absolute, model, clear), std::out_of_range);
    EXPECT_THROW((void)status(db, counter_class_t::constant, model, clear), std::out_of_range);
    // The same model does for these two classes, because their rows depend on the records alone.
    EXPECT_EQ(status(db, counter_class_t::delta, model, clear), 0);
    EXPECT_EQ(status(db, counter_class_t::incident, model, clear), 0);
}

TEST_F(BinnedCounterTaskTest, EmptySeriesAndCancellation) {
    const auto model = metadata(1000);
    const cancellation_predicate_t clear;
    const series_db_t empty({});
    // A series without records counts as complete and still gets a file with its columns, so a
    // reader finds the schema even when there are no rows.
    EXPECT_EQ(status(empty, counter_class_t::delta, model, clear), 0);
    EXPECT_EQ(file_rows(path()), rows_t{});
    EXPECT_EQ(file_columns(path()).size(), 5U);

    const series_db_t db({{0, 0, 5, 100, 1}, {200, 0, 5, 100, 2}, {400, 0, 5, 100, 3}});
    cancellation_predicate_t cancelled;
    // The flag is set before the binning begins, so each binner has to notice it without having
    // written a row.
    cancelled.set();
    for (const auto counter_class :
         {counter_class_t::delta, counter_class_t::incident, counter_class_t::absolute, counter_class_t::constant}) {
        EXPECT_EQ(status(db, counter_class, model, cancelled), 2) << counter_class;
        // Reading the rows back also shows that the cancelled file was closed properly: it opens
        // and is empty. The status is what separates it from the file of an empty series.
        EXPECT_EQ(file_rows(path()), rows_t{});
    }
}

TEST_F(BinnedCounterTaskTest, TheExecutorRunsTheTaskAndHandsBackItsFileRecord) {
    const series_db_t db({{10, 0, 5, 50, 3}});
    const auto model = metadata(1000);
    const auto empty_model = metadata(std::nullopt);
    const cancellation_predicate_t clear;
    testing::recording_factory_t factory;
    simple_thread_executor_t executor(factory, 2);
    // The record's path has nothing to do with the path written to, which shows that the task
    // hands the record back as given and derives nothing from it.
    const counter_series_file_record_t record{8, 4, "report-new/quvex/timeline/x/counter.parquet", 100};
    auto done = executor_interface_t::make_task_and_future(
        executor, binned_counter_task{db.reader(), path(), 100, 4, counter_class_t::absolute, record}, std::cref(model),
        std::cref(clear));
    // Writes to a directory of its own, so the two tasks do not share an output file, and uses the
    // model without machine 0 to make the absolute binning fail.
    auto failing = executor_interface_t::make_task_and_future(
        executor,
        binned_counter_task{db.reader(), dir_ / "other" / "counter.parquet", 100, 4, counter_class_t::absolute, record},
        std::cref(empty_model), std::cref(clear));
    const binned_file_generation_result_t result = done->get_helping(executor);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.file, record);
    // The task passes the metadata on: the end of 1100 follows from the duration of 1000 in the
    // model.
    EXPECT_EQ(file_rows(path()), (rows_t{{"0", "1100", "0", "5", "3", "3", "3", "1"}}));
    // The exception thrown inside the task comes out of its own future and leaves the other task's
    // result alone.
    EXPECT_THROW((void)failing->get_helping(executor), std::out_of_range);
}

}  // namespace
}  // namespace corlith::analysis::report
