/*
 * Drives the chunk stream and the staging buffers above it against real files in a temporary
 * directory, and compares returned locations, end offset, gap list and bytes on disk with values
 * worked out by hand. A region is reserved first and filled later by write(), or taken and filled
 * in one step by append(). Bytes pass from a staging buffer to the chunk stream, then to the sink
 * and the file, so a test has to close or flush those layers in that order before it reads the
 * file. Both fixtures offer contents() for the lower part of that path.
 */
#include "db/write/db_chunk_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "db/db_feature_flags.h"
#include "db/read/db_metadata_file.h"
#include "db/write/db_lock_strategy.h"
#include "modules/db/src/testing/db_test_support.h"

namespace corlith::db::write {
namespace {

using testing::assertion_text;
using testing::bytes_t;

using chunk_stream_t = db_chunk_stream_t<single_threaded_writer_strategy_t>;
using shared_chunk_stream_t = db_chunk_stream_t<multi_threaded_writer_strategy_t>;
using staging_t = db_buffered_chunk_stream_t<single_threaded_writer_strategy_t, chunk_stream_t>;

// Hands out sinks in a private directory and remembers them, so that contents() can flush them.
// What a chunk stream still holds itself is not reached from here; tests close the stream first,
// or use the derived fixture, which flushes it.
class chunk_stream_test : public ::testing::Test {
protected:
    // Opening truncates, so a second call with the same name empties the file while the earlier
    // sink still holds its own descriptor to it. Tests that need two files at once must pass
    // different names.
    std::shared_ptr<output_file_stream_t> sink(const std::string& name = "data.db") {
        sinks_.push_back(testing::open_sink(dir_.path() / name));
        return sinks_.back();
    }
    /// The file's bytes, after every open sink handed its buffer to the file.
    bytes_t contents(const std::string& name = "data.db") {
        // Closed and failed sinks are passed over, which lets a test call this after close_sink()
        // or after it provoked a failure.
        for (const auto& s : sinks_) {
            if (s->is_open() && s->good()) {
                s->flush();
            }
        }
        return testing::read_file(dir_.path() / name);
    }

    // Declared before sinks_ because members are destroyed in reverse order: the fixture lets go
    // of its sinks before the directory object goes away.
    temporary_directory_t dir_ = testing::make_temp();
    std::vector<std::shared_ptr<output_file_stream_t>> sinks_;
};

TEST_F(chunk_stream_test, fresh_metadata_file_is_the_24_byte_header) {
    auto out = sink("index.db");
    {
        // Five true flags give the 31 expected below, 1 + 2 + 4 + 8 + 16.
        const dbgen_feature_flags_t all(true, true, true, true, true);
        db_metadata_file_t<single_threaded_writer_strategy_t> metadata(all, out);
        EXPECT_EQ(metadata.file_offset(), 24U);
        metadata.close_sink();
    }
    const bytes_t expected = {'1', '0', 'm', 'r', 't', 'S', 'b', 'D', 0xF1, 0x00, 0x00, 0x00,
                              0x00, 0x01, 0x08, 0x08, 0x08, 0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00};
    const bytes_t written = contents("index.db");
    EXPECT_EQ(written, expected);
    // The landed reader takes it as an empty database with flags 31.
    EXPECT_EQ(db_metadata_feature_bits(written), 31U);
    const auto tables = db_metadata_file_open(dbgen_feature_flags_t(true, true, true, true, true), written);
    EXPECT_TRUE(tables.directories.empty());
}

// The header keeps its 24 bytes when there are no flags; the feature bits then read back as 0.
TEST_F(chunk_stream_test, report_databases_carry_no_flags) {
    auto out = sink("index.db");
    db_metadata_file_t<multi_threaded_writer_strategy_t> metadata(no_feature_flags_t{}, out);
    metadata.close_sink();
    const bytes_t written = contents("index.db");
    ASSERT_EQ(written.size(), 24U);
    EXPECT_EQ(db_metadata_feature_bits(written), 0U);
}

TEST_F(chunk_stream_test, construction_checks) {
    // Zero has a message of its own and must not be reported as a bad power of two; 48 is 32 + 16,
    // so it is positive and fails the second check. Both locking strategies have to agree.
    for (const std::uint64_t alignment : {0ULL, 48ULL}) {
        SCOPED_TRACE(alignment);
        const std::string expected =
            alignment == 0 ? "alignment_size > 0" : "alignment_size must be a power of two";
        EXPECT_EQ(assertion_text([&] { chunk_stream_t(sink(), alignment); }), expected);
        EXPECT_EQ(assertion_text([&] { shared_chunk_stream_t(sink(), alignment); }), expected);
    }
    // One byte moves the write position to 1. The stream counts offsets from the start of the
    // file, so a sink that already holds data is refused.
    auto used = sink();
    used->write("x", 1);
    EXPECT_EQ(assertion_text([&] { chunk_stream_t(used, 64); }), "this->output.tellp() == 0");

    // A closed sink and an absent one are both refused in the constructor, before any region can
    // be reserved.
    auto closed = sink();
    file_buffer_close(*closed);
    EXPECT_THROW(chunk_stream_t(closed, 64), output_stream_failure_t);
    try {
        chunk_stream_t(nullptr, 64);
        FAIL() << "an absent sink was accepted";
    } catch (const std::ios_base::failure& failure) {
        EXPECT_STREQ(failure.what(), "stream is closed");
        EXPECT_EQ(failure.code(), std::io_errc::stream);
    }
}

// The arguments are the least size needed and the size wanted. A need of 0 yields an empty
// reservation even with 500 wanted. Wanting 1000 gives 16 * 64 = 1024 bytes, and wanting 1 gives
// 64, which moves the end to 1088.
TEST_F(chunk_stream_test, reserve_takes_fresh_aligned_regions) {
    chunk_stream_t stream(sink(), 64);
    EXPECT_EQ(stream.reserve(0, 500), reservation{});
    EXPECT_EQ(stream.file_offset(), 0U);
    EXPECT_EQ(stream.reserve(100, 1000), (reservation{0, 1024}));
    EXPECT_EQ(stream.file_offset(), 1024U);
    EXPECT_EQ(stream.reserve(1, 1), (reservation{1024, 64}));
    EXPECT_EQ(stream.file_offset(), 1088U);
}

// 100 bytes round up to 128. The region ends at the end of the file, so the other 896 bytes are
// taken back by moving the end from 1024 to 128 instead of being listed as a gap. The file itself
// stops at byte 100, as the final padding is not written.
TEST_F(chunk_stream_test, write_gives_back_the_tail_of_the_last_region) {
    chunk_stream_t stream(sink(), 64);
    const auto r = stream.reserve(100, 1000);
    const bytes_t data(100, 0xAB);
    EXPECT_EQ(stream.write(r, data), (record_location{0, 128}));
    EXPECT_EQ(stream.file_offset(), 128U);
    EXPECT_EQ(stream.gap_count(), 0U);
    stream.close_sink();
    EXPECT_EQ(contents(), data);
}

TEST_F(chunk_stream_test, write_records_tails_of_inner_regions_as_gaps) {
    chunk_stream_t stream(sink(), 64);
    // The regions lie at 0, 4096 and 5120. With b and c behind it, a cannot give its tail back to
    // the end of the file.
    const auto a = stream.reserve(4096, 4096);
    const auto b = stream.reserve(1024, 1024);
    const auto c = stream.reserve(64, 64);
    const bytes_t prefix = {1, 2, 3};
    const bytes_t middle(96, 4);
    const bytes_t last = {5};
    // The three parts are stored back to back as one record: 3 + 96 + 1 = 100 bytes, 128 when
    // aligned. The remaining 4096 - 128 = 3968 bytes become a gap, kept in a map from gap size to
    // the set of offsets with that size.
    EXPECT_EQ(stream.write(a, prefix, middle, last), (record_location{a.offset, 128}));
    EXPECT_EQ(stream.gap_count(), 1U);
    EXPECT_EQ(stream.gaps(), (db_gap_map_t{{3968, {a.offset + 128}}}));
    // A full reservation leaves no tail.
    EXPECT_EQ(stream.write(b, bytes_t(1000, 7)), (record_location{b.offset, 1024}));
    EXPECT_EQ(stream.gap_count(), 1U);
    // Tails below 1024 bytes are not kept.
    (void)stream.write(c, bytes_t(1, 8));
    EXPECT_EQ(stream.file_offset(), c.offset + 64);

    // The gap is handed out whole.
    EXPECT_EQ(stream.reserve(100, 100), (reservation{a.offset + 128, 3968}));
    EXPECT_EQ(stream.gap_count(), 0U);
    stream.close_sink();
    const bytes_t written = contents();
    // The last record is one byte at c.offset, so the file is 5121 bytes long although the
    // stream's end offset is 5184.
    ASSERT_EQ(written.size(), c.offset + 1);
    EXPECT_EQ(written[0], 1);
    EXPECT_EQ(written[3], 4);
    EXPECT_EQ(written[99], 5);
    EXPECT_EQ(written[100], 0);  // never written
}

// 65 bytes round up to 128 and do not fit a region of 64. The second case claims bytes 0 to 192
// while the end is at 128: the region neither starts at the end nor lies wholly before it, so its
// tail could be neither given back nor listed.
TEST_F(chunk_stream_test, write_checks_its_reservation) {
    chunk_stream_t stream(sink(), 64);
    const auto a = stream.reserve(64, 64);
    const auto b = stream.reserve(64, 64);
    EXPECT_EQ(assertion_text([&] { (void)stream.write(a, bytes_t(65, 0)); }),
              "total_alignment_size <= reservation.size");
    // A region that overlaps the end of the file without being at it.
    EXPECT_EQ(assertion_text([&] { (void)stream.write(reservation{b.offset - 64, 192}, bytes_t(1, 0)); }),
              "(file_offset == reservation.offset) || (file_offset >= (reservation.offset + aligned_reservation_size))");
}

TEST_F(chunk_stream_test, a_large_gap_is_taken_whole_for_a_small_record) {
    chunk_stream_t stream(sink(), 64);
    // The 64-byte region reserved next keeps this one away from the end, so writing 64 of its 8256
    // bytes leaves a gap of 8192 at offset 64.
    const auto big = stream.reserve(8192 + 64, 8192 + 64);
    (void)stream.reserve(64, 64);
    (void)stream.write(big, bytes_t(64, 1));
    ASSERT_EQ(stream.gaps(), (db_gap_map_t{{8192, {64}}}));
    // Gaps are not split: a need of 100 bytes receives all 8192. Callers must take the size from
    // the reservation, not from their request; write() then deals with the unused rest.
    EXPECT_EQ(stream.reserve(100, 100), (reservation{64, 8192}));
}

TEST_F(chunk_stream_test, the_gap_list_is_bounded_and_pruned) {
    chunk_stream_t stream(sink(), 64);
    const auto small = stream.reserve(2048, 2048);
    const auto large = stream.reserve(8192, 8192);
    std::vector<reservation> regions;
    // One region more than is written below. The last one stays at the end of the file, so each of
    // the 4096 written regions is an inner one and leaves a gap of 4096 - 64 = 4032 bytes.
    for (int i = 0; i < 4097; ++i) {
        regions.push_back(stream.reserve(4096, 4096));
    }
    const bytes_t record(64, 9);
    for (int i = 0; i < 4096; ++i) {
        (void)stream.write(regions[static_cast<std::size_t>(i)], record);
    }
    ASSERT_EQ(stream.gap_count(), 4096U);
    ASSERT_EQ(stream.gaps().at(4032).size(), 4096U);

    // A tail smaller than every listed gap is dropped.
    (void)stream.write(small, record);
    // The list is full at 4096 entries, and the new tail of 2048 - 64 = 1984 bytes is smaller than
    // the 4032 of the others, so the list stays as it was.
    EXPECT_EQ(stream.gap_count(), 4096U);
    EXPECT_FALSE(stream.gaps().contains(1984));

    // A larger tail makes room by pruning the smallest gaps to 3685.
    (void)stream.write(large, record);
    // The tail is 8192 - 64 = 8128 bytes. Pruning removes 411 of the 4096 gaps, leaving 3685, and
    // the new one makes 3686.
    EXPECT_EQ(stream.gap_count(), 3686U);
    const auto gaps = stream.gaps();
    EXPECT_EQ(gaps.at(4032).size(), 3685U);
    EXPECT_EQ(gaps.at(8128), std::set<std::uint64_t>{large.offset + 64});
}

// append() returns the exact length, where write() returns the aligned one, yet it still uses up
// whole alignment units: 10 bytes take 64, and 70 bytes at 64 take 128, which puts the end at 192.
// The file holds 64 + 70 = 134 bytes.
TEST_F(chunk_stream_test, append_places_bytes_at_the_end) {
    chunk_stream_t stream(sink(), 64);
    EXPECT_EQ(stream.append(bytes_t(10, 1)), (record_location{0, 10}));
    EXPECT_EQ(stream.append(bytes_t(70, 2)), (record_location{64, 70}));
    EXPECT_EQ(stream.file_offset(), 192U);
    stream.close_sink();
    EXPECT_EQ(contents().size(), 134U);
}

TEST_F(chunk_stream_test, padding_and_writes_out_of_order_leave_the_bytes_of_plain_seeks) {
    // Regions written out of order, a tail left short and an append: the
    // bytes between records read as zeros and the file ends at the last one.
    chunk_stream_t stream(sink(), 64);
    // The regions start at 0, 64 and 128. Five bytes in c still round up to its full 64, so the
    // append lands at 192 and the file ends at 195.
    const auto a = stream.reserve(10, 10);
    const auto b = stream.reserve(10, 10);
    const auto c = stream.reserve(10, 10);
    stream.write(b, bytes_t(10, 2));
    stream.write(a, bytes_t(10, 1));
    stream.write(c, bytes_t(5, 3));
    EXPECT_EQ(stream.append(bytes_t(3, 4)), (record_location{192, 3}));
    stream.close_sink();
    bytes_t expected(195, 0);
    std::fill_n(expected.begin(), 10, 1);
    std::fill_n(expected.begin() + 64, 10, 2);
    std::fill_n(expected.begin() + 128, 5, 3);
    std::fill_n(expected.begin() + 192, 3, 4);
    EXPECT_EQ(contents(), expected);
}

TEST_F(chunk_stream_test, a_closed_sink_refuses_every_write) {
    chunk_stream_t stream(sink(), 64);
    // Reserved while the sink is open, so that the write below has a valid region and can fail for
    // no other reason than the closed sink.
    const auto r = stream.reserve(64, 64);
    stream.close_sink();
    for (const auto& action : std::vector<std::function<void()>>{
             [&] { (void)stream.append(bytes_t(1, 0)); },
             [&] { (void)stream.write(r, bytes_t(1, 0)); },
         }) {
        try {
            action();
            ADD_FAILURE() << "write through a closed sink succeeded";
        } catch (const std::ios_base::failure& failure) {
            EXPECT_STREQ(failure.what(), "stream is closed");
            EXPECT_EQ(failure.code(), std::io_errc::stream);
        }
    }
}

TEST_F(chunk_stream_test, scattered_writes_far_apart_and_late_land_where_they_belong) {
    // Regions of many sizes (some larger than what the stream holds before
    // writing out), filled in a shuffled order, late, partly and not at all,
    // between appends: the file must hold exactly what a plain write at each
    // offset would have left, zeros elsewhere, and end at the last byte.
    chunk_stream_t stream(sink(), 64);
    std::vector<std::uint8_t> model;
    // Uses the size of the bytes, not the length of the location, since write() reports an aligned
    // length that would make the model too long.
    const auto apply = [&](const record_location& at, const bytes_t& bytes) {
        if (model.size() < at.offset + bytes.size()) {
            model.resize(at.offset + bytes.size(), 0);
        }
        std::copy(bytes.begin(), bytes.end(), model.begin() + static_cast<std::ptrdiff_t>(at.offset));
    };
    // A fixed seed repeats the same sequence of actions in each run. Unsigned arithmetic wraps by
    // definition, and the shift drops the low bits, which vary least in a generator of this kind.
    std::uint32_t seed = 12345;
    const auto next = [&](std::uint32_t bound) {
        seed = seed * 1664525U + 1013904223U;
        return (seed >> 8U) % bound;
    };
    const std::vector<std::uint64_t> sizes = {64, 1000, 65536, 200000, 1 << 20, 5 << 20};
    std::vector<reservation> open;
    // Stays between 1 and 120: a round either appends one record or reserves a region that is
    // filled at most once. The value thus never wraps to 0, and written bytes can be told from
    // untouched zeros and from other records.
    std::uint8_t fill = 1;
    for (int round = 0; round < 120; ++round) {
        const std::uint32_t action = next(10);
        // Of ten values, 0 to 3 reserve and 4 to 7 fill an open region; 8 and 9 append, as do 4 to
        // 7 when no region is open.
        if (action < 4) {
            const std::uint64_t size = sizes[next(static_cast<std::uint32_t>(sizes.size()))];
            open.push_back(stream.reserve(size, size));
        } else if (action < 8 && !open.empty()) {
            const std::size_t pick = next(static_cast<std::uint32_t>(open.size()));
            const reservation r = open[pick];
            // Removed before the write, so a region is used at most once, even when it is then
            // left empty.
            open.erase(open.begin() + static_cast<std::ptrdiff_t>(pick));
            // Some regions stay empty: nothing is written into them.
            if (next(5) != 0) {
                // Between 1 and r.size bytes, so the record is never empty and never exceeds its
                // region.
                const bytes_t bytes(1 + next(static_cast<std::uint32_t>(r.size)), fill++);
                apply(stream.write(r, bytes), bytes);
            }
        } else {
            const bytes_t bytes(1 + next(5000), fill++);
            apply(stream.append(bytes), bytes);
        }
    }
    for (const reservation& r : open) {
        const bytes_t bytes(r.size, fill++);
        apply(stream.write(r, bytes), bytes);
    }
    stream.close_sink();
    const bytes_t written = contents();
    ASSERT_EQ(written.size(), model.size());
    EXPECT_TRUE(written == model);
}

TEST_F(chunk_stream_test, a_stream_dropped_unclosed_leaves_its_bytes_in_the_file) {
    auto out = sink();
    {
        chunk_stream_t stream(out, 64);
        // Takes 0 to 128, so the append goes to 128 and the file ends at 131. The stream's
        // destructor has to hand on what it holds, as close_sink() is not called.
        const auto a = stream.reserve(100, 100);
        (void)stream.append(bytes_t(3, 7));
        (void)stream.write(a, bytes_t(100, 9));
    }
    ASSERT_TRUE(out->is_open());  // the sink has another owner
    file_buffer_close(*out);
    bytes_t expected(131, 0);
    std::fill_n(expected.begin(), 100, 9);
    std::fill_n(expected.begin() + 128, 3, 7);
    EXPECT_EQ(contents(), expected);
}

// Staging buffers.

class staging_test : public chunk_stream_test {
protected:
    /// The file's bytes once the chunk stream handed on what it holds.
    bytes_t contents(const std::string& name = "data.db") {
        // Hides the base version rather than overriding it. Only the chunk stream is flushed:
        // bytes still staged in a buffer stay out of the result, which tests use to show that
        // nothing was written yet.
        if (stream_->sink()->is_open()) {
            stream_->flush();
        }
        return chunk_stream_test::contents(name);
    }

    // The initializer may call sink() because the base fixture, with its directory and sink list,
    // is already constructed.
    std::shared_ptr<chunk_stream_t> stream_ = std::make_shared<chunk_stream_t>(sink(), 64);
};

// Sizes round up to the stream's alignment, 100 to 128 and 1 to 64, while an alignment of 1 leaves
// 100 alone. Zero selects the default of 32 MiB.
TEST_F(staging_test, chunk_size_is_aligned) {
    EXPECT_EQ(staging_t(stream_, 65536).chunk_size(), 65536U);
    EXPECT_EQ(staging_t(stream_, 100).chunk_size(), 128U);
    EXPECT_EQ(staging_t(stream_, 0).chunk_size(), 33554432U);
    EXPECT_EQ(staging_t(stream_, 1).chunk_size(), 64U);
    auto bytewise = std::make_shared<chunk_stream_t>(sink("other.db"), 1);
    EXPECT_EQ(staging_t(bytewise, 100).chunk_size(), 100U);
}

TEST_F(staging_test, allocate_and_commit_hand_out_final_locations) {
    staging_t buffer(stream_, 65536);
    const bytes_t prefix = {0xA, 0xB, 0xC};
    auto room = buffer.allocate(prefix, 20);
    ASSERT_EQ(room.size(), 20U);
    std::iota(room.begin(), room.end(), std::uint8_t{1});
    // commit() takes the number of bytes to give back, not the number used: 3 + 20 - 5 = 18.
    // Staged records are packed without alignment, so the next one starts at 18.
    EXPECT_EQ(buffer.commit(5), (record_location{0, 18}));
    EXPECT_EQ(buffer.staged(), 18U);
    EXPECT_EQ(buffer.held_reservation(), (reservation{0, 65536}));

    room = buffer.allocate(prefix, 20);
    std::iota(room.begin(), room.end(), std::uint8_t{100});
    EXPECT_EQ(buffer.commit(5), (record_location{18, 18}));
    EXPECT_TRUE(contents().empty());  // nothing written yet

    buffer.close();
    const bytes_t written = contents();
    ASSERT_EQ(written.size(), 36U);
    EXPECT_EQ(bytes_t(written.begin(), written.begin() + 5), (bytes_t{0xA, 0xB, 0xC, 1, 2}));
    // The first record's payload starts at 3 with the value 1, so byte 17 holds 15. The second
    // starts at 18 + 3 = 21 with 100.
    EXPECT_EQ(written[17], 15);
    EXPECT_EQ(written[21], 100);
    // The rest of the reservation went back to the end of the file.
    EXPECT_EQ(stream_->file_offset(), 64U);
}

// One allocation may be pending at a time, and commit() must end it before the next allocate() or
// write(). The refused calls leave it pending, which the later checks rely on.
TEST_F(staging_test, misuse_is_refused) {
    staging_t buffer(stream_, 65536);
    EXPECT_EQ(assertion_text([&] { (void)buffer.commit(0); }), "allocate_length > 0");
    (void)buffer.allocate({}, 4);
    EXPECT_EQ(assertion_text([&] { (void)buffer.allocate({}, 4); }), "allocate_length == 0");
    EXPECT_EQ(assertion_text([&] { (void)buffer.write({}, bytes_t(1, 0)); }), "allocate_length == 0");
    EXPECT_EQ(assertion_text([&] { (void)buffer.commit(5); }), "allocate_length >= n");
    const auto [text, file] = testing::assertion_where([&] { (void)buffer.allocate({}, 1); });
    EXPECT_EQ(file, "modules/db/include/db/write/db_chunk_stream.h");
}

TEST_F(staging_test, empty_records_take_nothing) {
    staging_t buffer(stream_, 65536);
    (void)buffer.allocate({}, 8);
    // With no prefix, giving back all 8 bytes leaves a record of length 0. It gets the empty
    // location, and the region reserved for it is released, so the end offset is 0 again.
    EXPECT_EQ(buffer.commit(8), record_location{});
    EXPECT_FALSE(buffer.has_reservation());
    EXPECT_TRUE(buffer.allocate({}, 0).empty());
    EXPECT_EQ(buffer.write({}, {}), record_location{});
    EXPECT_EQ(stream_->file_offset(), 0U);
}

TEST_F(staging_test, overflow_writes_out_and_starts_a_new_reservation) {
    staging_t buffer(stream_, 128);
    EXPECT_EQ(buffer.write(bytes_t(2, 1), bytes_t(98, 1)), (record_location{0, 100}));
    // Only 28 of the 128 bytes are left, so the first region is written out and a new one starts
    // at 128.
    EXPECT_EQ(buffer.write({}, bytes_t(50, 2)), (record_location{128, 50}));
    EXPECT_EQ(contents().size(), 100U);  // the first reservation was written out
    // A record larger than the chunk size gets a reservation of its own size;
    // the unused end of the second region went back to the file first.
    EXPECT_EQ(buffer.write({}, bytes_t(300, 3)), (record_location{192, 300}));
    // The second region used 50 bytes, 64 when aligned, so the end moved back to 192. From there
    // 300 bytes round up to 320, and the region ends at 512.
    EXPECT_EQ(buffer.held_reservation(), (reservation{192, 320}));
    buffer.close();
    const bytes_t written = contents();
    ASSERT_EQ(written.size(), 492U);
    EXPECT_EQ(written[128], 2);
    EXPECT_EQ(written[191], 0);
    EXPECT_EQ(written[491], 3);
    EXPECT_EQ(stream_->file_offset(), 512U);
    EXPECT_EQ(stream_->gap_count(), 0U);
}

TEST_F(staging_test, a_record_that_fills_the_reservation_is_written_at_once) {
    staging_t buffer(stream_, 128);
    (void)buffer.write({}, bytes_t(28, 1));
    // 28 + 50 + 50 is exactly 128, and a full region goes to the stream without waiting for the
    // next record or close().
    EXPECT_EQ(buffer.write(bytes_t(50, 2), bytes_t(50, 3)), (record_location{28, 100}));
    EXPECT_FALSE(buffer.has_reservation());
    EXPECT_EQ(buffer.staged(), 0U);
    const bytes_t written = contents();
    ASSERT_EQ(written.size(), 128U);
    EXPECT_EQ(written[27], 1);
    EXPECT_EQ(written[28], 2);
    EXPECT_EQ(written[127], 3);
}

TEST_F(staging_test, an_allocation_that_fills_the_reservation_is_written_at_once) {
    staging_t buffer(stream_, 64);
    // 70 bytes exceed the chunk size of 64. Giving back 6 leaves 64, and the buffer must hold no
    // reservation afterwards, without a close().
    auto room = buffer.allocate({}, 70);
    std::fill(room.begin(), room.end(), 5);
    EXPECT_EQ(buffer.commit(6), (record_location{0, 64}));
    EXPECT_FALSE(buffer.has_reservation());
    EXPECT_EQ(contents(), bytes_t(64, 5));
}

// A record staged at its exact size n with the bound it was sized by lands
// where staging the bound and giving back the rest puts it, and leaves the
// file and the buffer as that does: with room for the bound, with room for n
// only, with room for neither, with no reservation held, with n the bound,
// and with a bound beyond the chunk size.
TEST_F(staging_test, an_allocation_within_a_bound_lands_where_staging_the_bound_puts_it) {
    struct case_t {
        std::uint64_t before;
        std::uint64_t prefix;
        std::uint64_t n;
        std::uint64_t bound;
    };
    // The chunk size is 128. In the first case 20 + 2 + 60 = 82 fits. In the second 20 + 2 + 30 =
    // 52 would fit but 20 + 2 + 120 = 142 does not, so the exact record must also move to a new
    // region.
    const std::vector<case_t> cases = {
        {20, 2, 30, 60},  {20, 2, 30, 120}, {100, 0, 40, 50}, {0, 0, 30, 90},
        {50, 3, 40, 40},  {10, 0, 20, 400}, {90, 4, 30, 200},
    };
    for (std::size_t c = 0; c < cases.size(); ++c) {
        const case_t& cs = cases[c];
        SCOPED_TRACE(c);
        const auto old_stream = std::make_shared<chunk_stream_t>(sink("bound-" + std::to_string(c) + ".db"), 64);
        const auto new_stream = std::make_shared<chunk_stream_t>(sink("exact-" + std::to_string(c) + ".db"), 64);
        staging_t staged_bound(old_stream, 128);
        staging_t staged_exact(new_stream, 128);
        const bytes_t prefix(cs.prefix, 0xE);
        if (cs.before != 0) {
            ASSERT_EQ(staged_bound.write({}, bytes_t(cs.before, 1)), staged_exact.write({}, bytes_t(cs.before, 1)));
        }
        std::span<std::uint8_t> room = staged_bound.allocate(prefix, cs.bound);
        ASSERT_EQ(room.size(), cs.bound);
        std::iota(room.begin(), room.begin() + static_cast<std::ptrdiff_t>(cs.n), std::uint8_t{40});
        // Gives back the part of the bound that was not used, 60 - 30 = 30 bytes in the first
        // case, so both buffers keep a record of prefix + n bytes.
        const record_location by_bound = staged_bound.commit(cs.bound - cs.n);
        room = staged_exact.allocate(prefix, cs.n, cs.bound);
        ASSERT_EQ(room.size(), cs.n);
        std::iota(room.begin(), room.end(), std::uint8_t{40});
        const record_location exact = staged_exact.commit(0);
        EXPECT_EQ(exact, by_bound);
        EXPECT_EQ(exact.length, cs.prefix + cs.n);
        EXPECT_EQ(staged_exact.staged(), staged_bound.staged());
        EXPECT_EQ(staged_exact.has_reservation(), staged_bound.has_reservation());
        EXPECT_EQ(staged_exact.held_reservation(), staged_bound.held_reservation());
        // The next record follows in the same place too.
        EXPECT_EQ(staged_exact.write({}, bytes_t(25, 7)), staged_bound.write({}, bytes_t(25, 7)));
        staged_bound.close();
        staged_exact.close();
        // Has to follow close(), which passes the staged bytes to the stream. The fixture's own
        // contents() would flush stream_ and not these two, hence the explicit flushes and the
        // base version below.
        old_stream->flush();
        new_stream->flush();
        EXPECT_EQ(old_stream->file_offset(), new_stream->file_offset());
        EXPECT_EQ(chunk_stream_test::contents("exact-" + std::to_string(c) + ".db"),
                  chunk_stream_test::contents("bound-" + std::to_string(c) + ".db"));
    }
    staging_t buffer(stream_, 128);
    EXPECT_EQ(assertion_text([&] { (void)buffer.allocate({}, 10, 9); }), "bound >= n");
}

TEST_F(staging_test, close_discards_a_pending_allocation) {
    staging_t buffer(stream_, 65536);
    (void)buffer.write({}, bytes_t(10, 1));
    auto room = buffer.allocate({}, 30);
    std::fill(room.begin(), room.end(), 9);
    // Only the 10 committed bytes are written; the 30 pending ones were never given a location, so
    // no caller can refer to them.
    buffer.close();
    EXPECT_EQ(contents(), bytes_t(10, 1));
    EXPECT_TRUE(buffer.is_closed());
    EXPECT_THROW((void)buffer.write({}, bytes_t(1, 0)), output_stream_failure_t);
}

TEST_F(staging_test, reserve_room_keeps_or_replaces_the_reservation) {
    staging_t buffer(stream_, 128);
    EXPECT_EQ(buffer.reserve_room(10), (reservation{0, 128}));
    (void)buffer.write({}, bytes_t(100, 1));
    // 100 + 28 fills the region exactly and keeps it. One byte more does not fit, so the staged
    // 100 bytes are written out and a region at 128 takes over.
    EXPECT_EQ(buffer.reserve_room(28), (reservation{0, 128}));
    EXPECT_EQ(buffer.reserve_room(29), (reservation{128, 128}));
    EXPECT_EQ(contents().size(), 100U);
}

TEST_F(staging_test, per_thread_buffers_are_made_once_per_thread) {
    auto shared = std::make_shared<shared_chunk_stream_t>(sink("shared.db"), 64);
    buffers_and_lock_t<shared_chunk_stream_t> buffers(shared);
    const auto mine = buffers_and_lock(&buffers);
    EXPECT_EQ(mine, buffers_and_lock(&buffers));
    EXPECT_EQ(mine->chunk_size(), 33554432U);
    std::shared_ptr<buffers_and_lock_t<shared_chunk_stream_t>::buffer_type> other;
    // Joined before other is read, so the threads do not race on it. The shared pointer keeps the
    // buffer usable after its thread has ended.
    std::thread([&] { other = buffers_and_lock(&buffers); }).join();
    EXPECT_NE(mine, other);
    EXPECT_EQ(assertion_text([] {
                  (void)buffers_and_lock(static_cast<buffers_and_lock_t<shared_chunk_stream_t>*>(nullptr));
              }),
              "buffers_and_lock != nullptr");
    (void)mine->write({}, bytes_t(3, 1));
    (void)other->write({}, bytes_t(3, 2));
    // The buffers go first: closing them writes their staged bytes, which needs the sink still
    // open.
    buffers.close();
    shared->close_sink();
    // One 32 MiB region each.
    const auto path = dir_.path() / "shared.db";
    ASSERT_EQ(std::filesystem::file_size(path), 33554432U + 3U);
    std::ifstream in(path, std::ios::binary);
    char first = 0;
    char second = 0;
    in.read(&first, 1);
    in.seekg(33554432);
    in.read(&second, 1);
    // The sum 1 + 2 holds whichever buffer got the first region, so the check does not depend on
    // the order of the reservations.
    EXPECT_EQ(first + second, 3);
}

}  // namespace
}  // namespace corlith::db::write
