/*
 * Turns the bytes of one record into a variant whose alternative is chosen by the leading byte, 0
 * to 12. One reader is carried through the record and the fields are taken strictly in the order
 * they were written, so the sequence of reads in a case is the layout of that kind. Where a part
 * is parsed from a span, the helper takes the reader's remaining bytes, lets the parser advance
 * that span, and puts a new reader over what is left. Kinds that share a layout share a template
 * and differ in the record type returned.
 */
#include "analysis/cam/gpulayers_timeline_records.h"

#include "analysis/cam/cam_record_reader.h"
#include "core/assertion.h"

namespace corlith::analysis::cam {
namespace {

// A presence byte comes first, and only the value 1 announces a triple. Any other value gives
// nullopt with nothing more consumed, so the next field starts right after that byte.
std::optional<identifier_triple_t> read_pids(cam_record_reader_t& reader) {
    if (reader.byte() != 1) {
        return std::nullopt;
    }
    auto rest = reader.rest();
    const identifier_triple_t triple = read_identifier_triple(rest);
    // Assigning through the reference moves the caller's reader past the triple; without it the
    // next u64 would read the first identifier again.
    reader = cam_record_reader_t(rest);
    return triple;
}

std::vector<std::string> read_labels(cam_record_reader_t& reader) {
    auto rest = reader.rest();
    auto labels = read_label_list(rest);
    reader = cam_record_reader_t(rest);
    return labels;
}

// A length, then that many raw bytes: 02 B0 B1 gives the block {B0, B1}. The bytes are copied, so
// the record does not depend on the input buffer afterwards.
std::vector<std::uint8_t> read_block(cam_record_reader_t& reader) {
    // A length greater than the bytes left has to fail here, since the iterator arithmetic and the
    // subspan below need n to lie within the rest.
    const std::size_t n = reader.count(1);
    const auto rest = reader.rest();
    std::vector<std::uint8_t> block(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(n));
    reader = cam_record_reader_t(rest.subspan(n));
    return block;
}

// How many values are read follows from the size of Record's own array, so changing that array
// changes the layout that is expected.
template <typename Record>
Record read_dimensions(cam_record_reader_t& reader) {
    Record record;
    record.stream = reader.u64();
    record.id = reader.u64();
    for (auto& value : record.values) {
        value = reader.u64();
    }
    record.labels = read_labels(reader);
    return record;
}

template <typename Record>
Record read_sized(cam_record_reader_t& reader) {
    Record record;
    record.stream = reader.u64();
    record.id = reader.u64();
    record.amount = reader.u64();
    record.type = reader.u32();
    record.labels = read_labels(reader);
    return record;
}

}  // namespace

// The values are decoded as signed 32-bit integers and stored as unsigned, so the single byte
// 0x7F, which is -1, becomes 0xFFFFFFFF. The caller's span is left just past the third value.
identifier_triple_t read_identifier_triple(std::span<const std::uint8_t>& bytes) {
    identifier_triple_t triple{};
    for (auto& id : triple) {
        const auto value = unpack_int<std::int32_t>(bytes);
        id = static_cast<std::uint32_t>(value.value);
        // Calling subspan with an offset beyond the end is undefined, so a length past the end
        // leaves an empty span instead.
        bytes = value.length <= bytes.size() ? bytes.subspan(value.length) : std::span<const std::uint8_t>{};
    }
    return triple;
}

gpulayers_timeline_record_t decode_gpulayers_timeline_record(std::span<const std::uint8_t> bytes) {
    cam_record_reader_t reader(bytes);
    switch (reader.byte()) {
        case 0: {
            timeline_frame_record_t record;
            record.pids = read_pids(reader);
            record.stream = reader.u64();
            record.id = reader.u64();
            record.device = reader.u64();
            record.frame_timestamp = reader.u64();
            return record;
        }
        case 1: {
            timeline_submit_record_t record;
            record.pids = read_pids(reader);
            record.stream = reader.u64();
            record.device = reader.u64();
            record.submit_value = reader.u64();
            record.submit_timestamp = reader.u64();
            return record;
        }
        case 2: {
            timeline_render_pass_record_t record;
            record.stream = reader.u64();
            record.id = reader.u64();
            for (auto& value : record.values) {
                value = reader.u32();
            }
            record.labels = read_labels(reader);
            auto rest = reader.rest();
            // The attachments are the last field, so the advanced span need not be handed back to
            // the reader.
            record.attachments = read_attachment_list(rest);
            return record;
        }
        case 3:
            return read_dimensions<timeline_dispatch_record_t>(reader);
        case 4:
            return read_dimensions<timeline_trace_rays_record_t>(reader);
        case 5:
            return read_sized<timeline_image_transfer_record_t>(reader);
        case 6:
            return read_sized<timeline_buffer_transfer_record_t>(reader);
        case 7:
            return read_sized<timeline_as_build_record_t>(reader);
        case 8:
            return read_sized<timeline_as_transfer_record_t>(reader);
        case 9: {
            timeline_dg_dispatch_record_t record;
            record.stream = reader.u64();
            record.id = reader.u64();
            record.session_uid = reader.u64();
            record.labels = read_labels(reader);
            return record;
        }
        case 10: {
            timeline_device_record_t record;
            record.pids = read_pids(reader);
            record.stream = reader.u64();
            record.device = reader.u64();
            // Packed as a 64-bit signed value and narrowed, so a negative process such as -5 keeps
            // its sign.
            record.process = static_cast<std::int32_t>(reader.i64());
            for (auto& value : record.properties) {
                value = reader.u32();
            }
            record.name = reader.text();
            return record;
        }
        case 11: {
            timeline_dg_pipeline_record_t record;
            record.pids = read_pids(reader);
            record.stream = reader.u64();
            record.duration = reader.u64();
            record.device = reader.u64();
            record.value = reader.u64();
            record.pipeline = reader.u64();
            record.name = reader.text();
            // bytes_b precedes bytes_a in the record. Both have the same form, so swapping these
            // two lines would exchange the blocks without any error.
            record.bytes_b = read_block(reader);
            record.bytes_a = read_block(reader);
            if (reader.flag()) {
                // Read into a local first because C++ does not fix the order in which function
                // arguments are evaluated; two reads inside emplace could come out swapped.
                const std::uint64_t first = reader.u64();
                record.identity_pair.emplace(first, reader.u64());
            }
            record.identity_value = reader.optional<std::uint64_t>();
            return record;
        }
        case 12: {
            timeline_dg_session_record_t record;
            record.pids = read_pids(reader);
            record.stream = reader.u64();
            record.duration = reader.u64();
            record.device = reader.u64();
            record.value = reader.u64();
            record.pipeline = reader.u64();
            record.session_uid = reader.u64();
            record.stats_mode = reader.u64();
            return record;
        }
        default:
            CORLITH_FAIL("Invalid index for tag list");
    }
}

}  // namespace corlith::analysis::cam
