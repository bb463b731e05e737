// Random databases written by the writer and read back by the readers.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "analysis/db_generation/db_generation_result.h"
#include "core/capture_directory.h"
#include "db/write/db_lock_strategy.h"
#include "modules/db/src/testing/db_round_trip.h"

namespace corlith::db::testing {
namespace {

class round_trip_test : public ::testing::TestWithParam<std::uint64_t> {
protected:
    [[nodiscard]] std::filesystem::path index_path() const { return dir_.path() / "index.db"; }
    [[nodiscard]] std::filesystem::path data_path() const { return dir_.path() / "data.db"; }

    temporary_directory_t dir_ = make_temp();
};

TEST_P(round_trip_test, single_threaded) {
    const auto plan = make_plan(GetParam());
    write_plan<write::single_threaded_writer_strategy_t>(plan, index_path(), data_path(), 1,
                                                          dbgen_feature_flags_t(true, true, true, true, true));
    verify_plan(plan, index_path(), data_path(), true);
}

TEST_P(round_trip_test, eight_threads) {
    const auto plan = make_plan(GetParam() + 1000);
    write_plan<write::multi_threaded_writer_strategy_t>(plan, index_path(), data_path(), 8, no_feature_flags_t{});
    verify_plan(plan, index_path(), data_path(), false);
}

INSTANTIATE_TEST_SUITE_P(seeds, round_trip_test, ::testing::Values(1, 2, 3, 4, 5, 6));

/// Runs `child` in a forked process and returns its wait status.
template <typename F>
int in_child(F&& child) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        int code = 3;
        try {
            code = child();
        } catch (...) {
            code = 4;
        }
        ::_exit(code);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

TEST(db_write_failure, a_full_file_makes_writing_or_closing_raise) {
    const auto dir = make_temp();
    for (const rlim_t limit : {rlim_t{6 * 1024}, rlim_t{300 * 1024}}) {
        SCOPED_TRACE(limit);
        const int status = in_child([&] {
            ::signal(SIGXFSZ, SIG_IGN);
            const rlimit rl{limit, limit};
            if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) {
                return 5;
            }
            plan_limits limits;
            limits.streams = 4;
            limits.max_records = 200;
            limits.large_one_in = 50;
            const auto plan = make_plan(7, limits);
            try {
                write_plan<write::single_threaded_writer_strategy_t>(plan, dir.path() / "index.db",
                                                                      dir.path() / "data.db", 1, no_feature_flags_t{});
            } catch (const std::ios_base::failure& failure) {
                return std::string(failure.what()).find("File too large") != std::string::npos ? 0 : 6;
            }
            return 1;  // a database that did not fit was reported as finished
        });
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

/// Reads everything a (possibly torn) database offers; only the readers'
/// own errors may come out. Returns the number of records read, or -1 when
/// the readers refused the files.
long walk_torn_database(const std::filesystem::path& index_path, const std::filesystem::path& data_path) {
    long records = 0;
    try {
        const auto root = read_root_t::open(no_feature_flags_t(true), index_path, data_path);
        for (const auto& [parent, streams] : root.tables().streams) {
            for (const auto& [key, id] : streams) {
                read::db_l1_index_iterator chunks(*root.data(), root.l0_entries(id));
                std::vector<read::l1_index_entry_t> entries;
                while (chunks.next_chunk(entries)) {
                    for (const auto& entry : entries) {
                        (void)root.read(entry.offset, entry.size);
                        ++records;
                    }
                }
            }
        }
        for (const auto& [id, items] : root.tables().chunk_references) {
            for (const auto& item : items) {
                (void)root.read(item.chunk.offset, item.chunk.size);
            }
        }
    } catch (const codec_exception_t&) {
        return -1;
    } catch (const assertion_failure_t&) {
        return -1;
    }
    return records;
}

TEST(db_write_failure, a_writer_killed_midway_leaves_files_the_readers_survive) {
    // Each stream indexes its records once 129 of them span more than a
    // millisecond, so nothing is indexed before about 200 KB of records are
    // written: a writer killed earlier leaves files that name no record yet,
    // and one killed after 2 MB leaves index chunks behind.
    struct kill_point {
        std::uintmax_t threshold;
        bool records_indexed;
    };
    for (const auto& [threshold, records_indexed] :
         {kill_point{5000, false}, kill_point{40000, false}, kill_point{2000000, true}}) {
        SCOPED_TRACE(threshold);
        const auto capture = make_temp();
        const analysis::capture_directory_t capture_directory(capture.path());
        std::filesystem::create_directories(capture_directory.database_directory());
        const auto index_path = capture_directory.index_file();
        const auto data_path = capture_directory.data_file();
        const pid_t pid = ::fork();
        if (pid == 0) {
            try {
                using root_t = write::db_root_base_t<round_trip_root_key_t, write::single_threaded_writer_strategy_t>;
                auto root = root_t::create(no_feature_flags_t{}, open_sink(index_path), open_sink(data_path));
                std::vector<std::shared_ptr<root_t::stream_type>> streams;
                for (std::uint64_t i = 0; i < 16; ++i) {
                    streams.push_back(root->add_directory(round_trip_root_key_t{i % 3}).open_stream(i));
                }
                const bytes_t record(100, 0x5A);
                for (std::int64_t t = 0;; t += 20000) {
                    for (auto& stream : streams) {
                        (void)stream->write_record(t, static_cast<std::uint64_t>(t), {}, record);
                    }
                }
            } catch (...) {
            }
            ::_exit(7);
        }
        // Wait until the writer is well under way, then kill it. The files
        // are looked at whatever their names: an output file may be written
        // under a temporary name until it is closed.
        const auto written_now = [&] {
            std::uintmax_t total = 0;
            std::error_code error;
            for (const auto& entry : std::filesystem::directory_iterator(capture_directory.database_directory(), error)) {
                std::error_code size_error;
                const auto size = entry.file_size(size_error);
                total += size_error ? 0 : size;
            }
            return total;
        };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (written_now() < threshold && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself: " << status;
        ASSERT_GE(written_now(), threshold);

        if (std::filesystem::exists(index_path) && std::filesystem::exists(data_path)) {
            // Only the readers' own errors come out (any other exception
            // fails the test); once index chunks were written, the records
            // they name are read or the files are refused.
            const long records = walk_torn_database(index_path, data_path);
            EXPECT_GE(records, -1);
            if (records_indexed) {
                EXPECT_NE(records, 0);
            }
        }
        // Whatever the readers make of it, it is never taken for a finished database.
        EXPECT_FALSE(analysis::find_reusable_database(capture_directory, no_feature_flags_t{}, false).has_value());
    }
}

}  // namespace
}  // namespace corlith::db::testing
