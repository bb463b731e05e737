/*
 * Checks the record decoders, the statistics map and the stream context against hand-built input.
 * Records are put together with field_encoder_t in the order the decoders read them, then compared
 * with expected structs or with the exact failure message. Two kinds of failure are told apart:
 * failure_of catches the ordinary decoding failures, length_error_of the one raised for negative
 * lengths. Changing a record layout means changing the encoder calls, the literal byte lists and
 * the byte offsets used here together.
 */
#include "analysis/cam/readers.h"

#include "analysis/cam/cam_stream_context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "cam_test_support.h"

namespace corlith::analysis::cam {
namespace {

using testing::bytes_t;
using testing::failure_of;
using testing::field_encoder_t;
using testing::length_error_of;

/// A hw event record as pass two writes it, with the tags given.
bytes_t event_bytes(std::int64_t duration, std::uint64_t queue, std::uint64_t submission, std::uint64_t chain_key,
                    std::uint64_t event_id, std::optional<std::int64_t> target, std::optional<std::int64_t> pass,
                    std::optional<std::int64_t> queue_handle, const std::vector<std::string>& tags,
                    std::optional<std::int64_t> stage) {
    // The order must mirror decode_hw_event_record: index byte, five numbers, three optional
    // handles, tag count, tags, optional stage. The chain key is written with 64 bits so that a
    // test can pass a value wider than the decoder keeps.
    field_encoder_t e;
    e.byte(0).i64(duration).u64(queue).u64(submission).u64(chain_key).u64(event_id);
    e.optional(target).optional(pass).optional(queue_handle).i64(static_cast<std::int64_t>(tags.size()));
    for (const auto& tag : tags) {
        e.text(tag);
    }
    e.optional(stage);
    return e.done();
}

TEST(render_stage_records, metadata_items_decode_by_token) {
    struct good_case {
        std::string name;
        std::uint64_t token;
        bytes_t bytes;
        render_stage_metadata_item_t expected;
    };
    // The tokens are written as plain numbers, which pins their values: 0 for a device, 1 for a
    // context, 2 for a queue. The negative pid is encoded with i64, so its upper bits are set as
    // well and the decoder has to drop them.
    const std::vector<good_case> cases = {
        {"device", 0, field_encoder_t().u64(3).u64(0xFFFFFFFFFF00ULL).u32(5).done(),
         hw_device_record_t{3, 0xFFFFFFFFFF00ULL, 5}},
        {"context", 1, field_encoder_t().u64(10).u64(3).u32(4321).u64(1ULL << 60).u32(2).done(),
         hw_context_record_t{10, 3, 4321, 1ULL << 60, 2}},
        {"context with a negative pid", 1, field_encoder_t().u64(10).u64(3).i64(-1).u64(7).u32(1).done(),
         hw_context_record_t{10, 3, -1, 7, 1}},
        {"queue", 2, field_encoder_t().u64(20).u64(10).u64(0xABCD).u32(6).text("neural").done(),
         hw_queue_record_t{20, 10, 0xABCD, 6, "neural"}},
        // Bytes after the last field are ignored.
        {"device with trailing bytes", 0, field_encoder_t().u64(1).u64(2).u32(0).byte(0xFF).byte(0xFF).done(),
         hw_device_record_t{1, 2, 0}},
    };
    for (const auto& c : cases) {
        // The expected value is a variant, so this compares the kind of record as well as its
        // fields.
        EXPECT_EQ(decode_render_stage_metadata_item(c.token, c.bytes), c.expected) << c.name;
    }
}

TEST(render_stage_records, an_event_without_flags_has_its_numbers_and_no_tags) {
    const bytes_t bytes = event_bytes(250, 20, 42, 7, 900, std::nullopt, std::nullopt, std::nullopt, {}, std::nullopt);
    // Numbers are stored seven bits at a time, lowest first, with the high bit set while more
    // follow. Thus 250 is 0xFA 0x01 (122 + 1 * 128) and 900 is 0x84 0x07 (4 + 7 * 128). The
    // leading zero is the tag list index; the last five are the three absent handles, the tag
    // count and the absent stage.
    EXPECT_EQ(bytes, (bytes_t{0x00, 0xFA, 0x01, 0x14, 0x2A, 0x07, 0x84, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00}));
    const hw_event_record_t record = decode_hw_event_record(bytes);
    EXPECT_EQ(record, (hw_event_record_t{250, 20, 42, 7, 900, std::nullopt, std::nullopt, std::nullopt, {},
                                         std::nullopt}));
}

TEST(render_stage_records, every_event_field_is_read_in_order) {
    // The values differ from field to field, so two swapped reads would show up. The empty tag in
    // the middle checks that a zero length does not end the list.
    const bytes_t bytes = event_bytes(-3, 1ULL << 40, 5, 0x100000005ULL, 6, 3, 65536, 0xABCDEF012LL,
                                      {"t12", "", "x"}, 15);
    const hw_event_record_t record = decode_hw_event_record(bytes);
    EXPECT_EQ(record.duration, -3);
    EXPECT_EQ(record.hw_queue_id, 1ULL << 40);
    EXPECT_EQ(record.submission_id, 5U);
    // Only the low 32 bits of the chain key are kept.
    EXPECT_EQ(record.chain_key, 5U);
    EXPECT_EQ(record.event_id, 6U);
    EXPECT_EQ(record.target_handle, 3U);
    EXPECT_EQ(record.render_pass_handle, 65536U);
    EXPECT_EQ(record.queue_handle, 0xABCDEF012ULL);
    EXPECT_EQ(record.tags, (std::vector<std::string_view>{"t12", "", "x"}));
    EXPECT_EQ(record.stage_value, 15);
    // The tags are views into the record.
    EXPECT_GE(record.tags[0].data(), reinterpret_cast<const char*>(bytes.data()));
    EXPECT_LT(record.tags[0].data(), reinterpret_cast<const char*>(bytes.data() + bytes.size()));

    // A flag byte other than 1 counts as present as well.
    bytes_t other_flag = event_bytes(1, 2, 3, 4, 5, 9, std::nullopt, std::nullopt, {}, std::nullopt);
    // The index byte is at offset 0 and the five numbers take one byte each, which puts the first
    // flag at offset 6. The assertion guards the overwrite below against a change in layout.
    ASSERT_EQ(other_flag[6], 0x01);
    other_flag[6] = 0x80;
    EXPECT_EQ(decode_hw_event_record(other_flag).target_handle, 9U);
}

TEST(render_stage_records, malformed_records_fail) {
    // Each field here takes one byte, 11 in all, so the cuts below fall exactly between fields:
    // the first 6 bytes end after event_id, and dropping the last byte removes just the stage
    // flag.
    const bytes_t no_flags = event_bytes(1, 2, 3, 4, 5, std::nullopt, std::nullopt, std::nullopt, {}, std::nullopt);
    struct bad_case {
        std::string name;
        bytes_t bytes;
        std::string message;
    };
    // The handle case ends in 0x80, which promises another byte that never comes. In the last case
    // the duration is ten bytes that each announce a further one, more than a 64-bit number can
    // need, so it fails as a bad encoding and not as a short chunk.
    std::vector<bad_case> cases = {
        {"tag byte 1", {0x01, 0x01, 0x02, 0x03, 0x04, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00},
         "Invalid index for tag list"},
        {"empty record", {}, "failed to unpack value; chunk too short"},
        {"cut before the first flag", bytes_t(no_flags.begin(), no_flags.begin() + 6),
         "failed to unpack value; chunk too short"},
        {"cut before the stage flag", bytes_t(no_flags.begin(), no_flags.end() - 1),
         "failed to unpack value; chunk too short"},
        {"cut inside a handle", field_encoder_t().byte(0).i64(1).u64(2).u64(3).u64(4).u64(5).byte(1).byte(0x80).done(),
         "failed to unpack value; chunk too short"},
        // Three tags need at least three bytes.
        {"more tags than bytes", field_encoder_t().byte(0).i64(1).u64(2).u64(3).u64(4).u64(5).byte(0).byte(0).byte(0)
                                     .i64(3).byte(0).byte(0).done(),
         "failed to unpack value; chunk too short"},
        {"ten continuation bytes", bytes_t{0x00, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00},
         "failed to unpack value; invalid encoding"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failure_of([&] { (void)decode_hw_event_record(c.bytes); }), c.message) << c.name;
    }
    // A count of -1 is not treated as a very large count: it raises a length error with its own
    // message, so it cannot go into the table above.
    const bytes_t negative_count =
        field_encoder_t().byte(0).i64(1).u64(2).u64(3).u64(4).u64(5).byte(0).byte(0).byte(0).i64(-1).byte(0).done();
    EXPECT_EQ(length_error_of([&] { (void)decode_hw_event_record(negative_count); }), "vector too long");

    EXPECT_EQ(failure_of([&] { (void)decode_render_stage_metadata_item(3, field_encoder_t().u64(1).done()); }),
              "Unexpected metadata token");
    // The context stops after its device id, so reading the pid fails.
    EXPECT_EQ(failure_of([&] { (void)decode_render_stage_metadata_item(1, field_encoder_t().u64(1).u64(2).done()); }),
              "failed to unpack value; chunk too short");
    // The queue has its four numbers but no name; even an empty name needs its length byte.
    EXPECT_EQ(failure_of([&] {
                  (void)decode_render_stage_metadata_item(2, field_encoder_t().u64(1).u64(2).u64(3).u32(0).done());
              }),
              "failed to unpack value; chunk too short");
}

TEST(gpulayers_records, a_statistics_item_round_trips) {
    // The blob holds bytes with the high bit set, which would be misread if it were decoded as
    // numbers. The format after it comes out right only if decoding resumes exactly behind the
    // blob.
    const bytes_t blob = {0x00, 0x01, 0x80, 0xFF, 0x7F};
    const bytes_t bytes = field_encoder_t().u64(7).u64(1ULL << 33).u64(0xFFFFFFFFFFFFFFFFULL).bytes(blob).u32(2).done();
    const stats_data_item_t item = decode_gpulayers_metadata_item(0, bytes);
    EXPECT_EQ(item, (stats_data_item_t{7, 1ULL << 33, 0xFFFFFFFFFFFFFFFFULL, blob, 2}));

    // An empty blob is just its length, and the format keeps its low 32 bits, so 0x100000009
    // becomes 9.
    const bytes_t empty = field_encoder_t().u64(1).u64(2).u64(3).bytes({}).u64(0x100000009ULL).done();
    EXPECT_EQ(decode_gpulayers_metadata_item(0, empty), (stats_data_item_t{1, 2, 3, {}, 9}));
}

TEST(gpulayers_records, malformed_items_fail) {
    const bytes_t good = field_encoder_t().u64(7).u64(8).u64(9).bytes(bytes_t{1, 2, 3}).u32(2).done();
    EXPECT_EQ(failure_of([&] { (void)decode_gpulayers_metadata_item(1, good); }), "Unexpected metadata token");
    // A data length beyond the record fails before anything is copied.
    const bytes_t long_data = field_encoder_t().u64(7).u64(8).u64(9).i64(1LL << 40).byte(1).done();
    EXPECT_EQ(failure_of([&] { (void)decode_gpulayers_metadata_item(0, long_data); }),
              "failed to unpack value; chunk too short");
    // The three data bytes are still there, so the length check passes and it is the read of the
    // format that fails.
    EXPECT_EQ(failure_of([&] { (void)decode_gpulayers_metadata_item(0, bytes_t(good.begin(), good.end() - 1)); }),
              "failed to unpack value; chunk too short");
    const bytes_t negative = field_encoder_t().u64(7).u64(8).u64(9).i64(-2).done();
    EXPECT_EQ(length_error_of([&] { (void)decode_gpulayers_metadata_item(0, negative); }), "vector too long");
}

TEST(gpulayers_records, statistics_are_kept_by_stream_and_data_id) {
    stats_data_map_t map;
    insert_stats_data(map, stats_data_item_t{1, 10, 100, {1}, 0});
    insert_stats_data(map, stats_data_item_t{1, 11, 101, {2}, 1});
    // The same data id under another stream is another blob.
    insert_stats_data(map, stats_data_item_t{2, 10, 102, {3}, 2});
    ASSERT_EQ(map.size(), 2U);
    EXPECT_EQ(map.at(1).at(11), (stats_data_t{101, {2}, 1}));
    EXPECT_EQ(map.at(2).at(10), (stats_data_t{102, {3}, 2}));
    // The pair (1, 10) is taken, so the insert fails, and the check below shows that the first
    // blob was not overwritten.
    EXPECT_EQ(failure_of([&] { insert_stats_data(map, stats_data_item_t{1, 10, 103, {4}, 3}); }), "inserted");
    EXPECT_EQ(map.at(1).at(10), (stats_data_t{100, {1}, 0}));
}

TEST(cam_stream_context, report_streams_are_numbered_and_cancellation_is_read) {
    images::warning_tracker_t warnings;
    std::atomic<bool> cancelled{false};
    // The context holds a pointer to the flag, so the store further down is seen without the
    // context being rebuilt.
    cam_stream_context_t context{nullptr, 0, &cancelled, &warnings};
    EXPECT_EQ(context.take_stream_number(), 0U);
    EXPECT_EQ(context.take_stream_number(), 1U);
    EXPECT_EQ(context.next_stream_number, 2U);
    EXPECT_FALSE(context.cancellation_requested());
    cancelled.store(true, std::memory_order_release);
    EXPECT_TRUE(context.cancellation_requested());
    // Without a flag the run is never cancelled.
    const cam_stream_context_t uncancellable{nullptr, 0, nullptr, &warnings};
    EXPECT_FALSE(uncancellable.cancellation_requested());
}

}  // namespace
}  // namespace corlith::analysis::cam
