/*
 * Turns the bytes of a jitdump file into typed records and hands them to a collector in file
 * order. The file header comes first, since its magic fixes the byte order for everything after
 * it; then each record's prefix gives the length of its body, which is cut out and parsed by a
 * reader of its own. Strings and code are checked against that body before they are taken.
 * Exceptions from any step end at the public entry point, where they become a warning, and records
 * already delivered stay with the collector.
 */
#include "jitdump/jitdump_parser.h"

#include <algorithm>
#include <exception>

#include "core/logging/console_log.h"
#include "core/logging/log.h"

namespace corlith::jitdump {

namespace {

// Lengths here are those of a body without its prefix: 40 bytes for the fixed part of a load, 48
// for a move.
constexpr std::size_t load_minimum = sizeof(layout::code_load_t);
constexpr std::size_t move_length = sizeof(layout::code_move_t);
// A body must be as long as a whole record's fixed part, prefix included:
// a debug info record without entries is refused.
constexpr std::size_t debug_info_minimum = layout::record_prefix_size + sizeof(layout::debug_info_t);
constexpr std::size_t unwinding_minimum = sizeof(layout::unwinding_info_t);
constexpr std::uint8_t source_name_marker = 0xFF;

byte_order_t order_of(bool swapped) { return swapped ? byte_order_t::swapped : byte_order_t::host; }

// The bytes from the reader's offset up to the next zero byte; the offset
// moves past the zero.
std::string_view take_terminated_string(byte_buffer_reader_t& reader) {
    // For the bytes 'a' 'b' 0 the length is 2 and the offset moves by 3. The returned view points
    // into the reader's buffer and owns nothing.
    const auto bytes = reader.buffer().subspan(reader.offset());
    const auto zero = std::find(bytes.begin(), bytes.end(), std::uint8_t{0});
    if (bytes.empty() || zero == bytes.end()) throw invalid_jitdump_data_t("String not null terminated");
    const auto length = static_cast<std::size_t>(zero - bytes.begin());
    const auto text = reader.read_span(length + 1);
    return {reinterpret_cast<const char*>(text.data()), length};
}

jit_code_debug_info_t parse_debug_info(byte_buffer_reader_t& reader, const char* too_short) {
    if (reader.size() < debug_info_minimum) throw invalid_jitdump_data_t(too_short);
    jit_code_debug_info_t info;
    info.code_addr = reader.read_u64();
    const std::uint64_t count = reader.read_u64();
    // Entries are appended as they are read: the count comes from the file and
    // says nothing about how much the body really holds.
    std::optional<std::string_view> previous;
    for (std::uint64_t i = 0; i < count; ++i) {
        info.entries.push_back(parse_jit_debug_entry(reader, previous));
        // Stores the resolved name, not the marker, so a run of markers keeps repeating the last
        // real name: "A", marker, marker gives "A" three times.
        previous = info.entries.back().name;
    }
    return info;
}

}  // namespace

jitdump_file_header_t parse_jitdump_file_header(byte_buffer_reader_t& reader) {
    return read_jitdump_file_header(reader);
}

jitdump_record_header_t parse_jitdump_record_header(byte_buffer_reader_t& reader) {
    jitdump_record_header_t header;
    header.id = reader.read_u32();
    header.total_size = reader.read_u32();
    header.timestamp = reader.read_u64();
    // The caller subtracts 16 from this size to get the body length; a size of 15 would wrap
    // around to a huge number.
    if (header.total_size < jitdump_record_header_size) {
        throw invalid_jitdump_data_t("Error, invalid jitdump record header, corrupt jitdump file.");
    }
    return header;
}

jit_code_load_t parse_jit_code_load(byte_buffer_reader_t& reader) {
    if (reader.size() < load_minimum) throw invalid_jitdump_data_t("Jitdump load record length less than minimum");
    jit_code_load_t load;
    load.pid = reader.read_u32();
    load.tid = reader.read_u32();
    load.vma = reader.read_u64();
    load.code_addr = reader.read_u64();
    load.code_size = reader.read_u64();
    load.code_index = reader.read_u64();
    // The name is copied out, while the code below stays a view into the file's bytes.
    load.name = std::string(take_terminated_string(reader));
    // Compared at 64 bits, before the size is narrowed for the read. With a code size of 5 and 2
    // bytes left the record is refused; bytes beyond the code size are ignored.
    if (reader.remaining() < load.code_size) throw invalid_jitdump_data_t("Jitdump load record code size invalid");
    load.code = reader.read_span(static_cast<std::size_t>(load.code_size));
    return load;
}

jit_code_move_t parse_jit_code_move(byte_buffer_reader_t& reader) {
    // A move has no variable part, so a longer body is refused as well as a shorter one.
    if (reader.size() != move_length) {
        throw invalid_jitdump_data_t("Jitdump move record length does not equal expected length");
    }
    jit_code_move_t move;
    move.pid = reader.read_u32();
    move.tid = reader.read_u32();
    move.vma = reader.read_u64();
    move.old_code_addr = reader.read_u64();
    move.new_code_addr = reader.read_u64();
    move.code_size = reader.read_u64();
    move.code_index = reader.read_u64();
    return move;
}

jit_debug_entry_t parse_jit_debug_entry(byte_buffer_reader_t& reader, std::optional<std::string_view> previous_name) {
    jit_debug_entry_t entry;
    entry.addr = reader.read_u64();
    entry.lineno = reader.read_u32();
    entry.discrim = reader.read_u32();
    entry.name = take_terminated_string(reader);
    // The cast matters where char is signed: 0xFF would be -1 there and never equal 255. A longer
    // name that merely begins with 0xFF is kept as it is.
    if (entry.name.size() == 1 && static_cast<std::uint8_t>(entry.name[0]) == source_name_marker) {
        if (!previous_name) throw invalid_jitdump_data_t("V8 source name marker has no previous source name");
        entry.name = *previous_name;
    }
    return entry;
}

jit_code_debug_info_t parse_jit_code_debug_info(byte_buffer_reader_t& reader) {
    return parse_debug_info(reader, "Jitdump debug info record length less than minimum");
}

jit_code_debug_info_t parse_jit_code_extra_debug_info(byte_buffer_reader_t& reader) {
    return parse_debug_info(reader, "Jitdump extra debug info record length less than minimum");
}

jit_code_unwinding_info_t parse_jit_code_unwinding_info(byte_buffer_reader_t& reader) {
    if (reader.size() < unwinding_minimum) {
        throw invalid_jitdump_data_t("Jitdump unwinding record length less than minimum");
    }
    jit_code_unwinding_info_t info;
    info.unwinding_size = reader.read_u64();
    info.eh_frame_hdr_size = reader.read_u64();
    info.mapped_size = reader.read_u64();
    // The header size may not exceed the unwinding size, and that many bytes must follow the fixed
    // part. Sizes 4 and 8 fail the first test; a size of 16 with 8 bytes left fails the second.
    // The mapped size is passed on unchecked.
    if (info.unwinding_size < info.eh_frame_hdr_size || reader.remaining() < info.unwinding_size) {
        throw invalid_jitdump_data_t("Jitdump unwinding record invalid");
    }
    info.data = reader.read_span(static_cast<std::size_t>(info.unwinding_size));
    return info;
}

namespace {

void read_records(std::span<const std::uint8_t> bytes, jitdump_event_collector_t& collector) {
    if (bytes.size() < jitdump_file_header_size) throw invalid_jitdump_data_t("Error, invalid jitdump file.");
    byte_buffer_reader_t file(bytes);
    byte_buffer_reader_t header_reader(file.read_span(jitdump_file_header_size));
    const jitdump_file_header_t header = parse_jitdump_file_header(header_reader);
    collector.on_file_header(header);
    // The switch of order made while decoding the header stays in the header's reader, so every
    // later reader is given the order explicitly.
    const byte_order_t order = order_of(header.swapped);

    while (file.offset() < file.size()) {
        byte_buffer_reader_t prefix_reader(file.read_span(jitdump_record_header_size), order);
        const jitdump_record_header_t prefix = parse_jitdump_record_header(prefix_reader);
        // Cannot wrap, because the prefix parser has refused totals below 16. A total of 20 leaves
        // a body of 4.
        const std::size_t body_size = prefix.total_size - jitdump_record_header_size;
        if (file.remaining() < body_size) {
            throw invalid_jitdump_data_t("Error, invalid jitdump record, required data is not present.");
        }
        // Whatever follows a close record is left unread. The length check above comes first, so a
        // close record that claims missing bytes is still an error.
        if (prefix.id == jit_code_close_id) break;
        // Taking the whole body moves the file on to the next record however much of it the parser
        // uses. That lets unknown ids be skipped and keeps a parser from running into the next
        // record.
        byte_buffer_reader_t body(file.read_span(body_size), order);
        switch (prefix.id) {
            case jit_code_load_id:
                collector.on_code_load(prefix, parse_jit_code_load(body));
                break;
            case jit_code_move_id:
                collector.on_code_move(prefix, parse_jit_code_move(body));
                break;
            case jit_code_debug_info_id:
                collector.on_debug_info(prefix, parse_jit_code_debug_info(body));
                break;
            case jit_code_unwinding_info_id:
                collector.on_unwinding_info(prefix, parse_jit_code_unwinding_info(body));
                break;
            case jit_code_extra_debug_info_id:
                collector.on_extra_debug_info(prefix, parse_jit_code_extra_debug_info(body));
                break;
            default:
                logging::log_printf(logging::log_level_t::debug, CORLITH_SOURCE_LOCATION,
                                    "Unrecognized jitdump record [id: 0x%X - size: %u - timestamp: %llu].", prefix.id,
                                    prefix.total_size, static_cast<unsigned long long>(prefix.timestamp));
                break;
        }
    }
}

}  // namespace

void parse_jitdump_buffer(std::span<const std::uint8_t> bytes, jitdump_event_collector_t& collector) {
    try {
        read_records(bytes, collector);
    } catch (const invalid_jitdump_data_t& error) {
        CORLITH_LOG(warn) << "Invalid jitdump file detected: " << error.what();
    } catch (const std::exception&) {
        // Reached for example when a debug info body ends before its declared entries do.
        logging::log_printf(logging::log_level_t::warn, CORLITH_SOURCE_LOCATION,
                            "Error parsing jitdump file, the rest of the file will be skipped.");
    }
}

}  // namespace corlith::jitdump
