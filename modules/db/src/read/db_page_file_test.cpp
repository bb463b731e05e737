/*
 * Checks range reads from a memory-mapped data file and the decoding of the index chunks stored in
 * such files. A fixture writes files whose bytes equal their own offset, so a test can tell from a
 * byte where a view starts. Reads in range must be views into the mapping, and reads out of range
 * must fail with a particular assertion text. The chunk tests decode hand-written packed bytes
 * without a file, and the last test drives the iterator that joins both parts.
 */
#include "db/read/db_page_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "db/read/db_l1_index_iterator.h"
#include "modules/db/src/testing/db_test_support.h"

namespace corlith::db::read {
namespace {

using testing::assertion_text;
using testing::assertion_where;
using testing::bytes_t;

class page_file_test : public ::testing::Test {
protected:
    // Byte i holds i modulo 256. The name depends only on the size, so asking for the same size
    // twice in one test would write over a file that may still be mapped.
    std::shared_ptr<const db_page_mmap_file_t> file_of(std::size_t size) {
        const auto path = dir_.path() / ("file-" + std::to_string(size));
        auto out = open_output_stream(path);
        for (std::size_t i = 0; i < size; ++i) {
            out->put(static_cast<char>(i));
        }
        // Closing comes before mapping, because bytes still in the stream buffer would be missing
        // from the mapped file.
        file_buffer_close(*out);
        return open_db_page_mmap_file(path);
    }

    // A fixture member outlives the local variables of the test body, so mappings held there are
    // released before this object is destroyed.
    temporary_directory_t dir_ = testing::make_temp();
};

TEST_F(page_file_test, ranges_inside_the_file_are_views) {
    const auto file = file_of(100);
    const auto whole = db_page_file_read(*file, 0, 100);
    ASSERT_EQ(whole.size(), 100U);
    EXPECT_EQ(whole[99], 99);
    const auto end = db_page_file_read(*file, 90, 10);
    ASSERT_EQ(end.size(), 10U);
    EXPECT_EQ(end[0], 90);
    EXPECT_EQ(end.data(), whole.data() + 90);  // no copy
    // An empty range is valid while its offset lies inside the file, and it still points at that
    // offset.
    const auto empty = db_page_file_read(*file, 50, 0);
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(empty.data(), whole.data() + 50);
}

TEST_F(page_file_test, ranges_outside_the_file_fail) {
    const auto file = file_of(100);
    // An empty file still counts as open: the case below expects the offset check to fail, not the
    // check for an open mapping.
    const auto empty_file = file_of(0);
    const db_page_mmap_file_t closed;
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    struct failing_case {
        const db_page_mmap_file_t* file;
        std::uint64_t offset;
        std::uint64_t length;
        const char* message;
    };
    // The offset must be strictly below the size, even for length 0. In the overflow rows the
    // plain 64-bit sum would look harmless: 10 + (max - 4) wraps to 5 and 99 + max wraps to 98,
    // both below 100.
    const std::vector<failing_case> cases = {
        {file.get(), 100, 0, "offset < file_mapping.size()"},
        {file.get(), 90, 11, "(offset + length) <= file_mapping.size()"},
        {empty_file.get(), 0, 0, "offset < file_mapping.size()"},
        {&closed, 0, 0, "mmap.is_open()"},
        // A length that would wrap past 2^64 is refused without touching memory.
        {file.get(), 10, max - 4, "(offset + length) <= file_mapping.size()"},
        {file.get(), 99, max, "(offset + length) <= file_mapping.size()"},
        {file.get(), max, 2, "offset < file_mapping.size()"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
        EXPECT_EQ(assertion_text([&] { (void)db_page_file_read(*c.file, c.offset, c.length); }), c.message);
    }
    // A bad range is reported by the page file header, whereas a closed mapping is reported by the
    // mapped file beneath it.
    EXPECT_EQ(assertion_where([&] { (void)db_page_file_read(*file, 100, 0); }).second,
              "modules/db/include/db/read/db_page_file.h");
    EXPECT_EQ(assertion_where([&] { (void)db_page_file_read(closed, 0, 0); }).second, "modules/core/src/mapped_file.cpp");
}

TEST_F(page_file_test, views_outlive_the_opener_while_the_file_is_held) {
    std::span<const std::uint8_t> view;
    std::shared_ptr<const db_page_mmap_file_t> holder;
    {
        const auto file = file_of(64);
        // The second owner keeps the mapping alive after the inner scope ends. A span owns
        // nothing, so without it the view would dangle.
        holder = file;
        view = db_page_file_read(*file, 60, 4);
    }
    EXPECT_EQ(view[3], 63);
}

// Index chunks.

TEST(l1_index_chunk, decodes_the_first_entry_whole_and_the_rest_as_differences) {
    // 100 takes two bytes, 0xE4 0x00, because bit 0x40 of 0x64 would otherwise read as a sign. The
    // second entry adds 30, 1, 20 and 15 to the first: 130, 1, 4116 and 35.
    const bytes_t chunk = {0xE4, 0x00, 0x00, 0x80, 0x20, 0x14, 0x1E, 0x01, 0x14, 0x0F};
    const auto entries = decode_l1_index_chunk(chunk);
    ASSERT_EQ(entries.size(), 2U);
    EXPECT_EQ(entries[0], (l1_index_entry_t{100, 0, 4096, 20}));
    EXPECT_EQ(entries[1], (l1_index_entry_t{130, 1, 4116, 35}));
    EXPECT_TRUE(decode_l1_index_chunk({}).empty());
}

TEST(l1_index_chunk, refuses_entries_that_do_not_increase_and_cut_entries) {
    // Second entry equal to the first (all differences 0).
    const bytes_t repeated = {0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(assertion_text([&] { (void)decode_l1_index_chunk(repeated); }), "*current_index_entry < next_entry");
    // Going back in time.
    const bytes_t backwards = {0x05, 0x00, 0x00, 0x01, 0x7F, 0x00, 0x40, 0x00};
    EXPECT_EQ(assertion_text([&] { (void)decode_l1_index_chunk(backwards); }), "*current_index_entry < next_entry");
    // Three of the four fields of an entry, so the failure comes from the unpacking and not from
    // the order check.
    const bytes_t cut = {0x05, 0x00, 0x00};
    EXPECT_EQ(assertion_text([&] { (void)decode_l1_index_chunk(cut); }), "failed to unpack value; chunk too short");
}

TEST_F(page_file_test, the_iterator_refuses_empty_chunks) {
    const auto file = file_of(64);
    const std::vector<l0_index_entry_t> l0 = {{{0, 0}, {0, 0}, {0, 0}}};
    // Building the iterator over a zero-sized chunk must succeed; the refusal is expected only
    // when that chunk is requested.
    db_l1_index_iterator it(*file, l0);
    std::vector<l1_index_entry_t> entries;
    EXPECT_EQ(assertion_text([&] { (void)it.next_chunk(entries); }), "entry.l1_offset.size != 0");
}

}  // namespace
}  // namespace corlith::db::read
