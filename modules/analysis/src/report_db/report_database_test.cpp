/*
 * Checks report databases on real files in a temporary directory, from writing through finishing
 * to reading back. A writer from create_report_database fills an index and a data file, which
 * exist under their names only after close() or after the last owner is gone, so the tests finish
 * the writer before opening a reader. Two tests write from several threads and join them first,
 * and one feeds altered headers to is_report_database without any writer.
 */
#include "analysis/report_db/report_database.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "core/filesystem_utils.h"
#include "db/read/db_l1_index_iterator.h"
#include "core/output_stream.h"

namespace corlith::analysis::report_db {
namespace {

using bytes_t = std::vector<std::uint8_t>;

// A file that cannot be opened gives an empty vector, which never equals the 24-byte header, so a
// missing file still fails the comparison.
bytes_t read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The stream is closed when the function returns, so the next check reads the complete bytes, and
// truncation removes the longer contents of an earlier case.
void write_bytes(const std::filesystem::path& path, const bytes_t& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

class report_database_test : public ::testing::Test {
protected:
    [[nodiscard]] std::filesystem::path index_path() const { return dir_.path() / "index.db"; }
    [[nodiscard]] std::filesystem::path data_path() const { return dir_.path() / "data.db"; }

    temporary_directory_t dir_ = create_temporary_directory("lumetra-report-db-%%%%-%%%%-%%%%");
};

// The complete 24 bytes of an index without children, and the base from which the header test
// derives its altered copies.
const bytes_t expected_header = {'1', '0', 'm', 'r', 't', 'S', 'b', 'D', 0xF1, 0, 0, 0,
                                 0,   1,   8,   8,   8,   0,   0,   0,   0,    0, 0, 0};

TEST_F(report_database_test, a_database_closed_without_children_is_the_header_and_an_empty_data_file) {
    create_report_database(index_path(), data_path())->close();
    EXPECT_EQ(read_bytes(index_path()), expected_header);
    ASSERT_TRUE(std::filesystem::exists(data_path()));
    EXPECT_EQ(std::filesystem::file_size(data_path()), 0U);
    EXPECT_TRUE(is_report_database(index_path()));
}

TEST_F(report_database_test, files_appear_only_when_the_writer_is_finished) {
    {
        auto writer = create_report_database(index_path(), data_path());
        EXPECT_FALSE(std::filesystem::exists(index_path()));
        EXPECT_FALSE(is_report_database(index_path()));
    }
    // Dropping the last owner finishes the files too.
    EXPECT_EQ(read_bytes(index_path()), expected_header);
}

// The index is opened first, so the failure must name its path even though the data path is
// usable; missing parent directories are not created.
TEST_F(report_database_test, a_directory_that_cannot_be_opened_names_the_path) {
    const auto missing = dir_.path() / "no-such-dir" / "index.db";
    try {
        (void)create_report_database(missing, data_path());
        FAIL() << "no failure";
    } catch (const output_stream_failure_t& failure) {
        EXPECT_NE(std::string(failure.what()).find("Failed to open "), std::string::npos) << failure.what();
        EXPECT_NE(std::string(failure.what()).find("no-such-dir"), std::string::npos) << failure.what();
    }
}

TEST_F(report_database_test, threads_creating_the_same_child_get_one_id) {
    auto writer = create_report_database(index_path(), data_path());
    constexpr int thread_count = 16;
    std::array<corlith::db::write::db_id_t, thread_count> ids{};
    std::array<corlith::db::write::db_id_t, thread_count> own{};
    {
        // The threads are joined when this vector is destroyed at the end of the block, so the
        // arrays are complete before they are checked. Each thread writes only its own elements,
        // which needs no lock.
        std::vector<std::jthread> threads;
        for (int i = 0; i < thread_count; ++i) {
            threads.emplace_back([&, i] {
                ids[i] = writer->add_directory(0, 7);
                own[i] = writer->add_directory(ids[i], static_cast<std::uint64_t>(100 + i));
            });
        }
    }
    for (const auto id : ids) {
        EXPECT_EQ(id, 2U);
    }
    std::vector<corlith::db::write::db_id_t> sorted(own.begin(), own.end());
    std::sort(sorted.begin(), sorted.end());
    // The shared directory has id 2, so the 16 own ones get 3 to 18 without gaps. Which thread
    // gets which id depends on timing, hence the sort.
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        EXPECT_EQ(sorted[i], 3U + i);
    }
    writer->close();
    const auto reader = open_report_database(index_path(), data_path());
    ASSERT_EQ(reader.find_directory(0, 7), std::optional<corlith::db::db_entry_id_t>(2));
    EXPECT_EQ(reader.directories_of(2).size(), static_cast<std::size_t>(thread_count));
}

TEST_F(report_database_test, streams_written_by_several_threads_read_back) {
    auto writer = create_report_database(index_path(), data_path());
    const auto samples = writer->add_directory(report_root_type_key_t::samples);
    {
        std::vector<std::jthread> threads;
        for (std::uint64_t t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                // All four threads ask for directory 3 and must land in the same one; the stream
                // key t keeps their records apart.
                auto stream = samples.add_directory(3).open_stream(t);
                for (std::uint64_t i = 0; i < 100; ++i) {
                    const std::array<std::uint8_t, 3> payload = {static_cast<std::uint8_t>(t),
                                                                 static_cast<std::uint8_t>(i), 0xAB};
                    (void)stream->write_record(static_cast<std::int64_t>(i), i, {}, payload);
                }
                stream->close();
            });
        }
    }
    writer->close();
    ASSERT_TRUE(is_report_database(index_path()));
    const auto reader = open_report_database(index_path(), data_path());
    const auto dir = reader.find_top_directory(report_root_type_key_t::samples);
    ASSERT_TRUE(dir);
    const auto vm = reader.find_directory(*dir, 3);
    ASSERT_TRUE(vm);
    EXPECT_EQ(reader.streams_of(*vm).size(), 4U);
    for (std::uint64_t t = 0; t < 4; ++t) {
        const auto stream = reader.find_stream(*vm, t);
        ASSERT_TRUE(stream);
        const auto l0 = reader.l0_entries(*stream);
        ASSERT_EQ(l0.size(), 1U);
        const auto chunk = reader.read(l0[0].chunk.offset, l0[0].chunk.size);
        const auto entries = corlith::db::read::decode_l1_index_chunk(chunk);
        ASSERT_EQ(entries.size(), 100U);
        for (const auto& entry : entries) {
            const auto record = reader.read(entry.offset, entry.size);
            ASSERT_EQ(record.size(), 3U);
            EXPECT_EQ(record[0], t);
            // The writer used i both as sequence and as second payload byte, so the checks here
            // tie each record to its own index entry.
            EXPECT_EQ(record[1], static_cast<std::uint8_t>(entry.sequence));
            EXPECT_EQ(record[2], 0xAB);
        }
    }
}

TEST_F(report_database_test, the_header_test_refuses_what_is_not_a_report_database) {
    struct case_t {
        const char* name;
        bytes_t bytes;
    };
    // Each altered copy differs from a valid header in one byte only, so a refusal can be put down
    // to that byte; the last two cases test the length.
    bytes_t byte_13 = expected_header;
    byte_13[13] = 2;
    bytes_t flags = expected_header;
    flags[20] = 1;
    bytes_t format = expected_header;
    format[8] = 0xF2;
    bytes_t magic = expected_header;
    magic[0] = 'X';
    const std::vector<case_t> cases = {
        {"byte 13 not 1", byte_13},
        {"feature bits set", flags},
        {"other format word", format},
        {"other magic", magic},
        {"23 bytes", bytes_t(expected_header.begin(), expected_header.end() - 1)},
        {"empty", {}},
    };
    for (const auto& c : cases) {
        write_bytes(index_path(), c.bytes);
        EXPECT_FALSE(is_report_database(index_path())) << c.name;
    }
    // Writing the valid header to the same path shows that the refusals came from the contents.
    // The last two checks want false, not an exception, for a missing file and a directory.
    write_bytes(index_path(), expected_header);
    EXPECT_TRUE(is_report_database(index_path()));
    EXPECT_FALSE(is_report_database(dir_.path() / "missing.db"));
    EXPECT_FALSE(is_report_database(dir_.path()));
}

}  // namespace
}  // namespace corlith::analysis::report_db
