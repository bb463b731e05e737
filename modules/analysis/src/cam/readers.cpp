/*
 * Turns the bytes of single CAM records into typed structs and files statistics blobs by stream
 * and data id. Each decoder wraps its span in a cam_record_reader_t and reads the fields one after
 * another, so the order of the reads is the record layout and must not change. Malformed input
 * fails through the reader or CORLITH_FAIL, while bytes left over after the last field are not
 * checked.
 */
#include "analysis/cam/readers.h"

#include <utility>

#include "analysis/cam/cam_record_reader.h"
#include "core/assertion.h"

namespace corlith::analysis::cam {
render_stage_metadata_item_t decode_render_stage_metadata_item(std::uint64_t token,
                                                              std::span<const std::uint8_t> bytes) {
    cam_record_reader_t reader(bytes);
    switch (token) {
        case hw_device_token: {
            hw_device_record_t record;
            record.id = reader.u64();
            record.handle = reader.u64();
            record.kind = static_cast<std::int32_t>(reader.u32());
            return record;
        }
        case hw_context_token: {
            hw_context_record_t record;
            record.id = reader.u64();
            record.device_id = reader.u64();
            // The low 32 bits are taken as signed, so a pid written as -1 is read as 0xFFFFFFFF
            // and becomes -1 again.
            record.pid = static_cast<std::int32_t>(reader.u32());
            record.handle = reader.u64();
            record.api_kind = static_cast<std::int32_t>(reader.u32());
            return record;
        }
        case hw_queue_token: {
            hw_queue_record_t record;
            record.id = reader.u64();
            record.context_id = reader.u64();
            record.handle = reader.u64();
            record.type = static_cast<std::int32_t>(reader.u32());
            record.name = reader.text();
            return record;
        }
        default:
            CORLITH_FAIL("Unexpected metadata token");
    }
}

hw_event_record_t decode_hw_event_record(std::span<const std::uint8_t> bytes) {
    cam_record_reader_t reader(bytes);
    if (reader.byte() != 0) {
        CORLITH_FAIL("Invalid index for tag list");
    }
    hw_event_record_t record;
    record.duration = reader.i64();
    record.hw_queue_id = reader.u64();
    record.submission_id = reader.u64();
    record.chain_key = reader.u32();
    record.event_id = reader.u64();
    record.target_handle = reader.optional<std::uint64_t>();
    record.render_pass_handle = reader.optional<std::uint64_t>();
    record.queue_handle = reader.optional<std::uint64_t>();
    // Every tag takes at least its length byte.
    const std::size_t tag_count = reader.count(1);
    // The count has already been held against the bytes left, so a corrupt record cannot make this
    // reserve more entries than it has bytes.
    record.tags.reserve(tag_count);
    for (std::size_t i = 0; i < tag_count; ++i) {
        // These are views into `bytes`, so the record must not outlive the buffer it was decoded
        // from.
        record.tags.push_back(reader.text_view());
    }
    if (reader.flag()) {
        record.stage_value = static_cast<std::int32_t>(reader.u32());
    }
    return record;
}

stats_data_item_t decode_gpulayers_metadata_item(std::uint64_t token, std::span<const std::uint8_t> bytes) {
    if (token != stats_data_token) {
        CORLITH_FAIL("Unexpected metadata token");
    }
    cam_record_reader_t reader(bytes);
    stats_data_item_t item;
    item.stream_id = reader.u64();
    item.data_id = reader.u64();
    item.session_uid = reader.u64();
    const std::size_t size = reader.count(1);
    const auto data = reader.rest().first(size);
    item.data.assign(data.begin(), data.end());
    // rest() does not move the reader past the blob, so the format needs a second reader that
    // starts `size` bytes further on.
    cam_record_reader_t after(reader.rest().subspan(size));
    item.format = after.u32();
    return item;
}

void insert_stats_data(stats_data_map_t& map, stats_data_item_t&& item) {
    // A stream and data id pair can be stored once: try_emplace keeps the first entry and a repeat
    // fails.
    auto& inner = map[item.stream_id];
    const bool inserted =
        inner.try_emplace(item.data_id, stats_data_t{item.session_uid, std::move(item.data), item.format}).second;
    if (!inserted) {
        CORLITH_FAIL("inserted");
    }
}

}  // namespace corlith::analysis::cam
