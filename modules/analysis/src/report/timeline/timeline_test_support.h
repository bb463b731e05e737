#pragma once

// Helpers of the binned counter tests: one counter series written with the
// database's counter stream encoder and read back through a sorted stream
// reader, Parquet files read back with DuckDB, and a scratch directory.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/db/write/counters/activity_event_stream.h"
#include "analysis/db/write/counters/counter_event_stream_consumer.h"
#include "core/assertion.h"
#include "db/write/db_structure_base.h"
#include "db/read/db_sorted_stream_reader.h"
#include "modules/analysis/src/db/write/counters/counters_test_support.h"
#include "parquet/table_writer.h"

namespace corlith::analysis::report::test {

namespace fs = std::filesystem;
using rows_t = std::vector<std::vector<std::optional<std::string>>>;

/// One record of a series: the interval [timestamp, timestamp + duration)
/// of one device and thread.
struct series_record_t {
    std::int64_t timestamp = 0;
    std::uint32_t device = 0;
    std::uint64_t thread = 0;
    std::int64_t duration = 0;
    std::int64_t value = 0;
};

/// A database holding one counter series (directory 8, series 1, vm 0).
class series_db_t {
public:
    explicit series_db_t(const std::vector<series_record_t>& records) {
        auto stream = db_.stream(1);
        std::uint64_t sequence = 0;
        for (const auto& r : records) {
            db::write::counter_value_stream_encoder_t<db::write::testing::stream_t>::write(
                *stream, r.timestamp, sequence++, r.device, r.thread, r.duration, r.value);
        }
        stream->close();
        read_.emplace(db_.close_and_open());
        const auto top = read_->find_top_directory(db::write::testing::test_root_key_t{8});
        CORLITH_CHECK(top.has_value());
        const auto series = read_->find_directory(*top, 1);
        CORLITH_CHECK(series.has_value());
        const auto stream_id = read_->find_stream(*series, 0);
        CORLITH_CHECK(stream_id.has_value());
        stream_id_ = *stream_id;
    }

    [[nodiscard]] ::corlith::db::read::db_sorted_stream_reader_t reader() const {
        return ::corlith::db::read::open_sorted_stream_reader(*read_, stream_id_);
    }

private:
    db::write::testing::test_db db_;
    std::optional<db::write::testing::read_root_t> read_;
    std::uint64_t stream_id_ = 0;
};

inline std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

/// The records of one series under one root, on the given machines.
struct series_fixture_t {
    std::uint64_t root;
    std::uint64_t key;
    std::vector<std::uint64_t> vms;
    std::vector<series_record_t> records;
};

using capture_root_t =
    ::corlith::db::write::db_root_base_t<std::uint64_t, ::corlith::db::write::single_threaded_writer_strategy_t>;

/// Writes `series` into `root`; sequence numbers count from 0 over all
/// records in the order given.
inline void add_counter_series(const std::shared_ptr<capture_root_t>& root,
                               const std::vector<series_fixture_t>& series) {
    std::uint64_t sequence = 0;
    for (const auto& s : series) {
        auto directory = root->add_directory(s.root).add_directory(s.key);
        for (const std::uint64_t vm : s.vms) {
            auto stream = directory.open_stream(vm);
            for (const auto& r : s.records) {
                db::write::counter_value_stream_encoder_t<capture_root_t::stream_type>::write(
                    *stream, r.timestamp, sequence++, r.device, r.thread, r.duration, r.value);
            }
            stream->close();
        }
    }
}

/// One record of an activity stream: a switch (with a state) or a stop.
struct activity_event_t {
    std::int64_t timestamp;
    std::optional<std::uint32_t> state;
    std::uint32_t device;
    std::optional<std::uint64_t> thread;
};

inline constexpr std::optional<std::uint32_t> stop_event;

struct activity_fixture_t {
    std::uint64_t root;
    std::uint64_t key;
    std::vector<std::uint64_t> vms;
    std::vector<activity_event_t> events;
};

/// Writes the activity streams of `activities` into `root` with the
/// converter's activity stream writer (8 states, 4 cores).
inline void add_activity_series(const std::shared_ptr<capture_root_t>& root,
                                const std::vector<activity_fixture_t>& activities) {
    for (const auto& a : activities) {
        auto directory = root->add_directory(a.root).add_directory(a.key);
        for (const std::uint64_t vm : a.vms) {
            db::write::activity_event_stream_t<capture_root_t::stream_type> stream(directory.open_stream(vm), 8, 4);
            for (const auto& e : a.events) {
                if (e.state) {
                    stream.write_switch(e.timestamp, *e.state, e.device, e.thread, 1);
                } else {
                    stream.write_stop(e.timestamp, 0, e.device, e.thread);
                }
            }
            stream.stream()->close();
        }
    }
}

/// A scratch directory removed after the test.
class scratch_test : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "binned-counter-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_;
};

inline rows_t query_rows(const std::string& sql) {
    auto result = parquet::query_text(sql);
    EXPECT_TRUE(result.is_ok()) << result.status().text();
    return result.is_ok() ? result.value().rows : rows_t{};
}

/// The rows of a Parquet file in file order.
inline rows_t file_rows(const fs::path& path) {
    return query_rows("SELECT * FROM read_parquet(" + parquet::sql_string_literal(path.string()) +
                      ", hive_partitioning = false)");
}

/// The column names and types of a Parquet file, in order.
inline rows_t file_columns(const fs::path& path) {
    return query_rows("SELECT column_name, column_type FROM (DESCRIBE SELECT * FROM read_parquet(" +
                      parquet::sql_string_literal(path.string()) + ", hive_partitioning = false))");
}

/// The row count of each row group.
inline std::vector<std::string> row_groups(const fs::path& path) {
    std::vector<std::string> groups;
    for (const auto& row : query_rows("SELECT row_group_num_rows FROM parquet_metadata(" +
                                      parquet::sql_string_literal(path.string()) +
                                      ") WHERE column_id = 0 ORDER BY row_group_id")) {
        groups.push_back(row.at(0).value_or("NULL"));
    }
    return groups;
}

/// The message of the exception `action` raises; "<none>" when it raises
/// nothing.
inline std::string failure_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "<none>";
}

}  // namespace corlith::analysis::report::test
