#pragma once
// The records of a perf jitdump file: their parsed forms, the parsers of each
// kind, and the reader of a whole file that hands the records to a collector.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/types/byte_buffer_reader.h"
#include "jitdump/jitdump_header.h"

namespace corlith::jitdump {

inline constexpr std::size_t jitdump_record_header_size = layout::record_prefix_size;

enum jitdump_record_id_t : std::uint32_t {
    jit_code_load_id = layout::code_load_id,
    jit_code_move_id = layout::code_move_id,
    jit_code_debug_info_id = layout::code_debug_info_id,
    jit_code_close_id = layout::code_close_id,
    jit_code_unwinding_info_id = layout::code_unwinding_info_id,
    jit_code_extra_debug_info_id = layout::code_extra_debug_info_id,
};

struct jitdump_record_header_t {
    std::uint32_t id = 0;
    std::uint32_t total_size = 0;
    std::uint64_t timestamp = 0;
};

struct jit_code_load_t {
    std::uint32_t pid = 0;
    std::uint32_t tid = 0;
    std::uint64_t vma = 0;
    std::uint64_t code_addr = 0;
    std::uint64_t code_size = 0;
    std::uint64_t code_index = 0;
    std::string name;
    std::span<const std::uint8_t> code;
};

struct jit_code_move_t {
    std::uint32_t pid = 0;
    std::uint32_t tid = 0;
    std::uint64_t vma = 0;
    std::uint64_t old_code_addr = 0;
    std::uint64_t new_code_addr = 0;
    std::uint64_t code_size = 0;
    std::uint64_t code_index = 0;
};

struct jit_debug_entry_t {
    std::uint64_t addr = 0;
    std::uint32_t lineno = 0;
    std::uint32_t discrim = 0;
    // Into the file's bytes, without the terminating zero.
    std::string_view name;
};

struct jit_code_debug_info_t {
    std::uint64_t code_addr = 0;
    std::vector<jit_debug_entry_t> entries;
};

struct jit_code_unwinding_info_t {
    std::uint64_t unwinding_size = 0;
    std::uint64_t eh_frame_hdr_size = 0;
    std::uint64_t mapped_size = 0;
    std::span<const std::uint8_t> data;
};

// The file header; sets the reader's byte order from the magic.
jitdump_file_header_t parse_jitdump_file_header(byte_buffer_reader_t& reader);
jitdump_record_header_t parse_jitdump_record_header(byte_buffer_reader_t& reader);

// Each takes a reader over the record body alone.
jit_code_load_t parse_jit_code_load(byte_buffer_reader_t& reader);
jit_code_move_t parse_jit_code_move(byte_buffer_reader_t& reader);
jit_code_debug_info_t parse_jit_code_debug_info(byte_buffer_reader_t& reader);
jit_code_debug_info_t parse_jit_code_extra_debug_info(byte_buffer_reader_t& reader);
jit_code_unwinding_info_t parse_jit_code_unwinding_info(byte_buffer_reader_t& reader);

// One debug entry; a name that is the single byte 0xFF repeats
// `previous_name`.
jit_debug_entry_t parse_jit_debug_entry(byte_buffer_reader_t& reader, std::optional<std::string_view> previous_name);

// Receives the records of jitdump files in file order. Views inside the
// structures are valid only while the file's bytes are.
class jitdump_event_collector_t {
public:
    virtual ~jitdump_event_collector_t() = default;
    virtual void on_file_header(const jitdump_file_header_t& header) = 0;
    virtual void on_code_load(const jitdump_record_header_t& prefix, const jit_code_load_t& load) = 0;
    virtual void on_code_move(const jitdump_record_header_t& prefix, const jit_code_move_t& move) = 0;
    virtual void on_debug_info(const jitdump_record_header_t& prefix, const jit_code_debug_info_t& info) = 0;
    virtual void on_extra_debug_info(const jitdump_record_header_t& prefix, const jit_code_debug_info_t& info) = 0;
    virtual void on_unwinding_info(const jitdump_record_header_t& prefix, const jit_code_unwinding_info_t& info) = 0;
};

// Reads one whole jitdump file into the collector. Malformed data is logged
// at WARN and ends the reading of the file; nothing is thrown for it.
void parse_jitdump_buffer(std::span<const std::uint8_t> bytes, jitdump_event_collector_t& collector);

}  // namespace corlith::jitdump
