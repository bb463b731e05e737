#pragma once

// Readers of perf record fields inside a ring-buffer data block in which every
// 64-bit word of the kernel's records is one packed integer. A record is read
// within its word budget: the number of its words not yet read.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/codec/packed_int.h"
#include "core/types/timestamp_tuple.h"
#include "data-source/perf/perf_attribute_table.h"

namespace corlith::ds::perf {

using attribute_t = jubrelformat::pass_one::perf_event_attr;
/// The attribute of a perf event id, or null.
using attribute_lookup_t = std::function<const attribute_t*(std::uint64_t id)>;
/// The last timestamp seen per CPU.
using last_timestamp_map_t = std::map<std::uint32_t, timestamp_tuple_t>;

/// Reads the packed words of one record from a block. Every read takes one
/// word of the budget; a read with no word left raises codec_exception_t
/// code 2 with the given context.
class perf_record_words_t {
public:
    perf_record_words_t(std::span<const std::uint8_t> block, std::size_t offset, std::uint64_t words)
        : block_(block), offset_(offset), words_left_(words) {}

    /// One word; the packed integer itself failing raises code 2 or 15 with
    /// "perf_data.record.value". Inline: a sample is read word by word.
    std::uint64_t read_word(const char* context = "perf-record-parser") {
        if (words_left_ != 0) {
            const packed_int_raw_t raw = packed_int_try_decode(block_.subspan(offset_));
            if (raw.status == packed_int_status_t::ok) [[likely]] {
                offset_ += raw.length;
                --words_left_;
                return raw.value;
            }
        }
        return read_word_or_throw(context);
    }
    /// Reads and drops every word left.
    void skip_remaining();
    /// Reads and drops words until at most `keep` are left.
    void skip_until_left(std::uint64_t keep);

    [[nodiscard]] std::uint64_t words_left() const noexcept { return words_left_; }
    [[nodiscard]] bool has_word() const noexcept { return words_left_ != 0; }
    [[nodiscard]] std::size_t offset() const noexcept { return offset_; }
    [[nodiscard]] std::size_t bytes_left() const noexcept { return block_.size() - offset_; }

private:
    /// `read_word` where it fails: raises as described there.
    std::uint64_t read_word_or_throw(const char* context);

    std::span<const std::uint8_t> block_;
    std::size_t offset_;
    std::uint64_t words_left_;
};

/// One packed integer of a block at `offset`; advances `offset`.
std::uint64_t read_packed_int_or_throw_a(const char* context, std::span<const std::uint8_t> block,
                                         std::size_t& offset);

/// The kernel's record header, read as one 64-bit word.
struct perf_record_header_t {
    std::uint32_t type = 0;
    std::uint16_t misc = 0;
    /// In bytes, header included; 32 bits wide for types from 0x8000 on.
    std::uint32_t size = 0;
    /// Words of the record, header included.
    [[nodiscard]] std::uint64_t word_count() const noexcept { return (std::uint64_t{size} + 7) / 8; }
};

[[nodiscard]] perf_record_header_t decode_perf_record_header(std::uint64_t word) noexcept;

/// Bytes of the words read up to the first zero byte; the word holding it
/// ends the text. Also ends when the words run out.
[[nodiscard]] std::string read_packed_string(perf_record_words_t& words);

struct read_format_value_t {
    std::uint64_t id = 0;
    std::uint64_t value = 0;
    std::uint64_t lost = 0;
    friend bool operator==(const read_format_value_t&, const read_format_value_t&) = default;
};

struct read_format_values_t {
    std::uint64_t time_enabled = 0;
    std::uint64_t time_running = 0;
    std::vector<read_format_value_t> values;
};

/// A read value in the kernel's `read_format` layout. An unknown format bit,
/// GROUP without ID, or neither GROUP nor ID without an allowed fallback
/// raise codec_exception_t code 20 with `record_name`.
[[nodiscard]] read_format_values_t read_read_format_values(const char* record_name, std::uint64_t read_format,
                                                           std::uint64_t fallback_id, bool fallback_allowed,
                                                           perf_record_words_t& words);

/// A byte count in the low half of the first word, its first four bytes in
/// the high half, then eight bytes per word.
[[nodiscard]] std::vector<std::uint8_t> read_raw_bytes(perf_record_words_t& words);

enum class perf_sample_regs_abi_t : std::uint64_t { none = 0, abi_32 = 1, abi_64 = 2 };

struct perf_register_values_t {
    perf_sample_regs_abi_t abi = perf_sample_regs_abi_t::none;
    std::vector<std::pair<std::uint32_t, std::uint64_t>> values;
    bool aarch64_numbering = false;
};

/// The registers a sample carries when `sample_type` has `sample_bit`. Only
/// the register shapes of 64-bit and 32-bit Arm are kept; others read as
/// `none` without values.
[[nodiscard]] perf_register_values_t read_sample_registers(std::uint64_t sample_bit, std::uint64_t sample_type,
                                                           std::uint64_t register_mask, perf_record_words_t& words);

struct decoded_sample_t {
    std::uint64_t id = 0;
    std::uint64_t ip = 0;
    std::uint32_t pid = 0;
    std::uint32_t tid = 0;
    std::uint64_t time = 0;
    std::uint64_t addr = 0;
    std::uint64_t stream_id = 0;
    std::uint32_t cpu = 0;
    std::uint64_t period = 0;
    read_format_values_t read;
    std::vector<std::uint64_t> callchain;
    std::vector<std::uint8_t> raw;
    perf_register_values_t user_registers;
    const attribute_t* attribute = nullptr;
};

/// The fields of a PERF_RECORD_SAMPLE after its header, under the capture's
/// common sample type. Leaves unread words in `words`.
[[nodiscard]] decoded_sample_t decode_perf_sample(std::uint64_t common_sample_type, const attribute_lookup_t& lookup,
                                                  perf_record_words_t& words);

/// Where a sample belongs: its id, attribute, sampled time and CPU (zero
/// when its attribute samples no time or CPU).
struct sample_placement_t {
    std::uint64_t id = 0;
    std::uint64_t time = 0;
    std::uint32_t cpu = 0;
    const attribute_t* attribute = nullptr;
};

/// Reads a PERF_RECORD_SAMPLE as `decode_perf_sample` does, taking the same
/// words and raising the same errors, but keeps only where the sample
/// belongs: its call chain, raw bytes and registers are checked and dropped
/// without being stored.
[[nodiscard]] sample_placement_t place_perf_sample(std::uint64_t common_sample_type, const attribute_lookup_t& lookup,
                                                   perf_record_words_t& words);

/// The time of a record whose attribute may sample the time: a sampled
/// non-zero time becomes the CPU's last timestamp; otherwise the CPU's last
/// timestamp, or (none, 0).
[[nodiscard]] timestamp_tuple_t perf_record_timestamp(last_timestamp_map_t& last, std::uint32_t cpu,
                                                      std::uint64_t time, const attribute_t* attribute);

/// The time of a record with its own time field: with an attribute and a
/// non-zero time that time (becoming the CPU's last timestamp); with a time
/// but no attribute the CPU's last timestamp; otherwise (none, 0).
[[nodiscard]] timestamp_tuple_t perf_record_timestamp_for_id(last_timestamp_map_t& last, std::uint32_t cpu,
                                                             const attribute_t* attribute, std::uint64_t time);

}  // namespace corlith::ds::perf
