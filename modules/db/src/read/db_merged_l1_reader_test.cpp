/*
 * Checks that index blocks with overlapping times come back as one ordered sequence of entries.
 * The fixture encodes blocks as chunks of a data.db file, maps that file and returns the level-0
 * entries pointing at the chunks; some tests then alter those entries to provoke a failure or to
 * prove that a block was left alone. The merged reader groups blocks into runs, and draining it
 * must leave each run dry. One test takes its blocks from the real database writer instead.
 */
#include "db/read/db_merged_l1_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <random>
#include <tuple>
#include <vector>

#include "db/read/db_structure_base.h"
#include "db/write/db_structure_base.h"
#include "modules/db/src/testing/db_test_support.h"

namespace corlith::db::read {
namespace {

using testing::assertion_text;

/// One block to lay out: its entries as (time, sequence, size).
using block_spec_t = std::vector<std::tuple<std::int64_t, std::uint64_t, std::uint64_t>>;

/// Writes each block's entries as an index chunk of data.db (entry offsets
/// are taken from a running counter so that they are unique) and gives the
/// level-0 entries that point at them.
class merged_reader_test : public ::testing::Test {
protected:
    // Call this before building a reader, since it sets data_. Each block needs at least one
    // entry, because its front and back supply the first and last key.
    std::vector<l0_index_entry_t> lay_out(const std::vector<block_spec_t>& blocks) {
        std::vector<std::uint8_t> file;
        std::vector<l0_index_entry_t> l0;
        std::uint64_t record_offset = 0;
        for (const auto& block : blocks) {
            std::vector<std::uint8_t> chunk;
            std::vector<write::l1_entry> entries;
            for (const auto& [time, sequence, size] : block) {
                entries.push_back({time, sequence, record_offset, size});
                // The step does not depend on the size: no records are written here, so the
                // offsets only have to differ and rise.
                record_offset += 64;
            }
            for (std::size_t i = 0; i < entries.size(); ++i) {
                // The first entry of a block gets no predecessor, so a chunk's bytes do not build
                // on the block before it.
                write::encode_l1_entry(chunk, i == 0 ? nullptr : &entries[i - 1], entries[i]);
            }
            l0_index_entry_t entry;
            entry.first_key = {entries.front().timestamp, entries.front().sequence};
            entry.last_key = {entries.back().timestamp, entries.back().sequence};
            // The file size equals the start of the chunk only until the chunk is appended, so
            // this has to come before the insert.
            entry.chunk = {file.size(), chunk.size()};
            file.insert(file.end(), chunk.begin(), chunk.end());
            l0.push_back(entry);
        }
        std::ofstream out(dir_.path() / "data.db", std::ios::binary);
        out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
        // Closing flushes the stream, so that the mapping opened next finds all the bytes.
        out.close();
        data_ = open_db_page_mmap_file(dir_.path() / "data.db");
        return l0;
    }

    // Leaves the reader exhausted, which the later checks of run_dry_count rely on.
    static std::vector<l1_index_entry_t> drain(db_merged_l1_reader_t& reader) {
        std::vector<l1_index_entry_t> out;
        for (; reader.valid(); reader.advance()) {
            out.push_back(reader.current());
        }
        return out;
    }

    // Both ends are included, so 0 to 10 gives 11 entries, all with sequence 0. With from above to
    // the block would be empty, which lay_out can't take.
    static block_spec_t span_block(std::int64_t from, std::int64_t to) {
        block_spec_t block;
        for (std::int64_t t = from; t <= to; ++t) {
            block.emplace_back(t, 0, 8);
        }
        return block;
    }

    temporary_directory_t dir_ = testing::make_temp();
    std::shared_ptr<const db_page_mmap_file_t> data_;
};

TEST_F(merged_reader_test, overlapping_blocks_form_runs_and_merge_in_key_order) {
    // The block from 5 overlaps the one ending at 10 and opens a second run; the block from 20
    // fits behind the first again, hence two readers for three blocks.
    const auto l0 = lay_out({span_block(0, 10), span_block(5, 15), span_block(20, 30)});
    db_merged_l1_reader_t reader(*data_, l0);
    EXPECT_EQ(reader.reader_count(), 2U);
    EXPECT_EQ(reader.run_dry_count(), 0U);
    const auto entries = drain(reader);
    ASSERT_EQ(entries.size(), 11U + 11U + 11U);
    EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end()));
    // Times 5 to 10 occur twice with the same sequence and size, so only their offsets tell those
    // entries apart. A neighbour that compares equal would mean an entry was given out twice.
    EXPECT_TRUE(std::adjacent_find(entries.begin(), entries.end()) == entries.end());
    EXPECT_EQ(entries.front().timestamp, 0);
    EXPECT_EQ(entries.back().timestamp, 30);
    EXPECT_EQ(reader.run_dry_count(), reader.reader_count());
}

TEST_F(merged_reader_test, runs_follow_the_first_run_they_fit) {
    struct case_t {
        const char* name;
        std::vector<std::pair<std::int64_t, std::int64_t>> blocks;
        std::size_t runs;
    };
    // A block joins the first run whose last key is not above its own first key. Equal keys still
    // fit, as the touching case shows. In the fourth case 11 is below the 15 that ends the second
    // run, but above the 10 that ends the first, so two runs are enough.
    const std::vector<case_t> cases = {
        {"disjoint", {{0, 1}, {2, 3}, {4, 5}}, 1},
        {"touching at one time (sequence 0 after 0)", {{0, 4}, {4, 8}}, 1},
        {"all overlapping", {{0, 10}, {1, 9}, {2, 8}}, 3},
        {"third fits first run again", {{0, 10}, {5, 15}, {11, 12}}, 2},
        {"single", {{7, 7}}, 1},
    };
    for (const auto& c : cases) {
        std::vector<block_spec_t> specs;
        for (const auto& [from, to] : c.blocks) {
            specs.push_back(span_block(from, to));
        }
        const auto l0 = lay_out(specs);
        db_merged_l1_reader_t reader(*data_, l0);
        EXPECT_EQ(reader.reader_count(), c.runs) << c.name;
        const auto entries = drain(reader);
        EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end())) << c.name;
        // Nothing may be merged away: the touching case has 5 + 5 = 10 entries, and both at time 4
        // are kept.
        std::size_t total = 0;
        for (const auto& spec : specs) {
            total += spec.size();
        }
        EXPECT_EQ(entries.size(), total) << c.name;
        EXPECT_EQ(reader.run_dry_count(), c.runs) << c.name;
    }
}

TEST_F(merged_reader_test, equal_time_and_sequence_pass_in_offset_order) {
    // Time and sequence are the same, so the offsets 0 and 64 given by lay_out decide the order.
    const auto l0 = lay_out({{{5, 1, 8}}, {{5, 1, 9}}});
    db_merged_l1_reader_t reader(*data_, l0);
    const auto entries = drain(reader);
    ASSERT_EQ(entries.size(), 2U);
    EXPECT_LT(entries[0].offset, entries[1].offset);
}

TEST_F(merged_reader_test, an_entry_not_above_the_previous_one_across_blocks_fails) {
    // Two blocks claiming to follow one another while the second holds a key
    // below the end of the first: one run, and the order check trips.
    auto l0 = lay_out({span_block(0, 10), {{3, 0, 8}}});
    // Only the level-0 keys are changed; the chunk still holds time 3. Key (10, 0) equals the end
    // of the first block, which is enough to join its run.
    l0[1].first_key = {10, 0};
    l0[1].last_key = {10, 0};
    EXPECT_EQ(assertion_text([&] {
                  db_merged_l1_reader_t reader(*data_, l0);
                  (void)drain(reader);
              }),
              "(!last_entry) || (*last_entry < l1_entry)");
}

TEST_F(merged_reader_test, a_block_of_size_zero_fails) {
    auto l0 = lay_out({span_block(0, 3)});
    l0[0].chunk.size = 0;
    // Building the reader is enough to trip this check; nothing is drained.
    EXPECT_EQ(assertion_text([&] { db_merged_l1_reader_t reader(*data_, l0); }), "entry.l1_offset.size != 0");
}

TEST_F(merged_reader_test, the_time_window_leaves_blocks_outside_it_unread) {
    // Blocks outside the window point beyond the end of data.db: reading one
    // would fail, so a clean run proves they were never read.
    auto l0 = lay_out({span_block(0, 10), span_block(20, 30), span_block(40, 50)});
    // Offset 2^30 lies far past the few entries written by lay_out.
    l0[0].chunk.offset = 1U << 30;
    l0[2].chunk.offset = 1U << 30;
    db_merged_l1_reader_t reader(*data_, l0, db_time_window_t{15, 35});
    EXPECT_EQ(reader.reader_count(), 1U);
    const auto entries = drain(reader);
    ASSERT_EQ(entries.size(), 11U);
    EXPECT_EQ(entries.front().timestamp, 20);
    EXPECT_EQ(entries.back().timestamp, 30);
}

// The window picks whole blocks and does not trim their entries: -1 to 5 still yields all 11
// entries of the first block. Both bounds are inclusive, so touching a block's first or last time
// takes it in. A window whose start is not below its end selects nothing, even at time 5, which
// lies inside a block.
TEST_F(merged_reader_test, window_bounds_decide_which_blocks_are_taken) {
    struct case_t {
        const char* name;
        db_time_window_t window;
        std::size_t entries;
    };
    // Blocks [0, 10] and [20, 30].
    const std::vector<case_t> cases = {
        {"no lower bound", {-1, 5}, 11},
        {"end on first time of the second block", {-1, 20}, 22},
        {"start on last time of the first block", {10, 100}, 22},
        {"start after the first block", {11, 100}, 11},
        {"between the blocks", {11, 19}, 0},
        {"start equal to end", {5, 5}, 0},
        {"start above end", {25, 5}, 0},
    };
    const auto l0 = lay_out({span_block(0, 10), span_block(20, 30)});
    for (const auto& c : cases) {
        db_merged_l1_reader_t reader(*data_, l0, c.window);
        EXPECT_EQ(drain(reader).size(), c.entries) << c.name;
        EXPECT_EQ(reader.run_dry_count(), reader.reader_count()) << c.name;
    }
}

TEST_F(merged_reader_test, merges_what_the_database_writer_indexed_out_of_order) {
    // A real stream written with times that jump back and forth over many
    // index blocks.
    using root_t = write::db_root_base_t<std::uint64_t, write::single_threaded_writer_strategy_t>;
    const auto index_path = dir_.path() / "w-index.db";
    const auto data_path = dir_.path() / "w-data.db";
    no_feature_flags_t flags(true);
    std::vector<std::int64_t> times;
    // The fixed seed gives the same times on each run.
    std::mt19937_64 random(7);
    for (int i = 0; i < 2000; ++i) {
        times.push_back(static_cast<std::int64_t>(random() % 5000000));
    }
    {
        // The inner scope ends the writer's life before the files are opened for reading; the
        // stream is closed first, then the root.
        auto root = root_t::create(flags, testing::open_sink(index_path), testing::open_sink(data_path));
        auto stream = root->add_directory(std::uint64_t{3}).open_stream(0);
        const std::uint8_t payload[4] = {1, 2, 3, 4};
        for (std::size_t i = 0; i < times.size(); ++i) {
            (void)stream->write_record(times[i], i, {}, payload);
        }
        stream->close();
        root->close();
    }
    const auto db = db_root_base_t<std::uint64_t>::open(flags, index_path, data_path);
    const auto dir = db.find_top_directory(3);
    ASSERT_TRUE(dir);
    const auto stream = db.find_stream(*dir, 0);
    ASSERT_TRUE(stream);
    // Guards the purpose of the test: with a single block there would be nothing to merge.
    ASSERT_GT(db.l0_entries(*stream).size(), 2U);
    db_merged_l1_reader_t reader(*db.data(), db.l0_entries(*stream));
    const auto entries = drain(reader);
    ASSERT_EQ(entries.size(), times.size());
    EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end()));
    // The sorted input is the expected result. Only times are compared, so the order among equal
    // times does not matter here.
    std::sort(times.begin(), times.end());
    for (std::size_t i = 0; i < times.size(); ++i) {
        EXPECT_EQ(entries[i].timestamp, times[i]);
    }
    EXPECT_EQ(reader.run_dry_count(), reader.reader_count());
}

TEST_F(merged_reader_test, a_stream_without_blocks_has_no_entries) {
    (void)lay_out({span_block(0, 0)});
    // lay_out was called only to get a mapped file; the empty list stands for a stream with no
    // blocks, which gives no runs and a reader that is invalid from the start.
    db_merged_l1_reader_t reader(*data_, {});
    EXPECT_FALSE(reader.valid());
    EXPECT_EQ(reader.reader_count(), 0U);
}

}  // namespace
}  // namespace corlith::db::read
