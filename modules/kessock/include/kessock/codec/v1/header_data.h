#pragma once

// The header of a kessock.raw capture: the magic's result, the parsed header
// with its string table, core, task, mapping and chart tables and the data
// store parameters, and the decoder that checks and parses it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "captures/determine_capture_type.h"
#include "core/types/counters.h"

namespace corlith::kessock::codec::v1 {

enum class version_no_t : std::uint32_t { v1 = 1, v2 = 2, v3 = 3 };

/// Where the magic was found and what it says about the file.
struct type_and_version_t {
    /// Byte offset of the magic in the file (0..7).
    std::size_t magic_offset = 0;
    /// Bytes of magic and version, after which the header_length field follows.
    std::uint32_t header_size = 12;
    version_no_t version_no = version_no_t::v1;
    bool is_64bit = false;
    /// The file's byte order differs from the host's (big-endian files).
    bool byte_swap = false;

    friend bool operator==(const type_and_version_t&, const type_and_version_t&) = default;
};

[[nodiscard]] type_and_version_t make_type_and_version(const analysis::kessock_magic_t& magic) noexcept;
/// The magic search of capture-kind detection over the whole file.
[[nodiscard]] std::optional<type_and_version_t> detect_type_and_version(std::span<const std::uint8_t> file) noexcept;

enum class data_store_type_t : std::uint32_t { none = 0, linear = 1, circular = 2 };

struct core_entry_t {
    std::uint64_t core_key = 0;
    std::uint32_t midr = 0;
    std::uint64_t core_word = 0;
    /// The file's group key numbered 0, 1, 2... in order of first appearance.
    std::uint32_t group_index = 0;
    std::vector<std::uint32_t> event_types;

    friend bool operator==(const core_entry_t&, const core_entry_t&) = default;
};

struct task_entry_t {
    std::uint64_t timestamp = 0;
    std::uint32_t task_id = 0;
    std::string_view name;

    friend bool operator==(const task_entry_t&, const task_entry_t&) = default;
};

struct mmap_entry_t {
    std::uint64_t timestamp = 0;
    std::uint32_t task_id = 0;
    std::uint64_t start = 0;
    std::uint64_t length = 0;
    std::uint64_t offset = 0;
    std::string_view image_name;

    friend bool operator==(const mmap_entry_t&, const mmap_entry_t&) = default;
};

struct series_t {
    std::string_view name;
    std::string_view units;
    std::string_view description;
    std::uint32_t colour = 0;
    /// The bits of an IEEE 754 double.
    std::uint64_t multiplier = 0;
    counter_class_t counter_class = counter_class_t::delta;
    counter_display_t counter_display = counter_display_t::accumulate;
    bool series_flag = false;

    friend bool operator==(const series_t&, const series_t&) = default;
};

struct chart_t {
    std::vector<series_t> series;
    std::string_view name;
    series_composition_t composition = series_composition_t::stacked;
    graph_rendering_type_t rendering = graph_rendering_type_t::filled;
    bool average_selection = false;
    bool average_cores = false;
    bool percentage = false;
    bool per_cpu = false;

    friend bool operator==(const chart_t&, const chart_t&) = default;
};

struct data_store_params_t {
    std::uint64_t buffer_length = 0;
    std::uint64_t write_offset = 0;
    std::uint64_t read_offset = 0;
    std::uint64_t buffer_full = 0;
    std::uint64_t store_word = 0;

    friend bool operator==(const data_store_params_t&, const data_store_params_t&) = default;
};

/// The parsed header. Its string views and spans point into the file's bytes,
/// which must outlive it.
struct header_data_t {
    std::string_view name;
    std::uint32_t core_count = 0;
    std::uint32_t task_count = 0;
    std::uint32_t mapping_count = 0;
    std::uint32_t events_per_core = 0;
    std::uint32_t string_table_capacity = 0;
    std::uint32_t series_count = 0;
    std::uint64_t timestamp_base = 0;
    /// Reduced by the greatest common divisor of both.
    std::uint64_t timestamp_multiplier = 0;
    std::uint64_t timestamp_divisor = 0;
    std::uint64_t unknown_84 = 0;
    std::span<const std::uint8_t> string_table;
    std::vector<core_entry_t> cores;
    std::vector<task_entry_t> tasks;
    std::vector<mmap_entry_t> mappings;
    std::vector<chart_t> charts;
    data_store_params_t data_store_params;
    std::uint64_t unknown_24 = 0;
    std::uint32_t data_store_type = 0;
    std::uint32_t unknown_32 = 0;
    std::span<const std::uint8_t> file_contents_after_header;

    /// Nanoseconds of a target timestamp: (t - base) * multiplier / divisor in
    /// unsigned 64-bit arithmetic; 0 below the base or with a divisor of 0.
    [[nodiscard]] std::uint64_t ticks_to_ns(std::uint64_t ticks) const noexcept;
};

/// Equal when every field is; the string table and the data area are compared
/// by content.
[[nodiscard]] bool same_header_fields(const header_data_t& a, const header_data_t& b);

/// Checks and parses the header. `bytes` start at the header_length field
/// (12 bytes after the magic's first byte) and `size` counts them to the end
/// of the file. Malformed values raise codec_exception_t code 32; truncation
/// and layout violations raise assertion_failure_t.
[[nodiscard]] header_data_t decode_header_data(const type_and_version_t& type_and_version, const std::uint8_t* bytes,
                                               std::size_t size);

/// The header of a whole file whose magic was found as `type_and_version`.
[[nodiscard]] header_data_t decode_header_data(const type_and_version_t& type_and_version,
                                               std::span<const std::uint8_t> file);

}  // namespace corlith::kessock::codec::v1
