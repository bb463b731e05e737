#pragma once

// Kernel tracepoint descriptions and records: the "format" text of each
// tracepoint, the ring-buffer page and event header descriptions, and the
// decoding of one field of a binary record. Everything here is a pure
// function of its arguments; results are values owned by the caller.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/assertion.h"

namespace corlith::ds::ftrace {

/// How the bytes of a field are read.
enum class tracepoint_value_type_t : std::uint32_t {
    /// One-byte units whose type name is exactly "bool".
    boolean = 0,
    /// One-byte units whose type name is exactly "char"; read as text.
    character = 1,
    /// One-byte units of another type name, or units of 2, 4 or 8 bytes.
    integer = 2,
    /// Any other unit size, or an array count that is not a number.
    bytes = 3,
    /// "__data_loc" with empty brackets: a 32-bit location word (offset in
    /// the low half, length in the high half).
    data_loc = 4,
    /// Empty brackets without "__data_loc": the rest of the record.
    dynamic_array = 5,
};

struct tracepoint_field_type_t {
    tracepoint_value_type_t value_type = tracepoint_value_type_t::bytes;
    /// Number of units, at least 1.
    std::uint32_t count = 1;
    /// Bytes per unit, or the declared size for the kinds without units.
    std::uint32_t size = 0;
    bool is_signed = false;

    friend bool operator==(const tracepoint_field_type_t&, const tracepoint_field_type_t&) = default;
};

struct tracepoint_field_t {
    /// The C type without "__data_loc", brackets and the field name.
    std::string declared_type;
    tracepoint_field_type_t type;
    std::string name;
    /// Offset from the start of the record, common fields included.
    std::uint32_t offset = 0;

    friend bool operator==(const tracepoint_field_t&, const tracepoint_field_t&) = default;
};

struct tracepoint_format_t {
    /// In file order; never empty.
    std::vector<tracepoint_field_t> fields;
    /// 0 when the text has no "ID" line.
    std::uint64_t id = 0;
    std::string name;
    std::string print_fmt;
};

/// The key/value pairs of one line; views into the parsed text. Of two equal
/// keys on one line the first is kept.
using format_line_map_t = std::map<std::string_view, std::string_view>;

/// Parses a tracepoint's "format" text. A text without any TAB-led field line
/// raises codec_exception_t (invalid_tracepoint_format) carrying the whole
/// text; malformed field lines raise assertion_failure_t; numbers that are
/// not decimal raise the integer parser's std::system_error.
[[nodiscard]] tracepoint_format_t parse_tracepoint_format(std::string_view text);

/// Parses the ring-buffer page description ("header_page"): its field lines,
/// by the rules of the format files. Other lines are ignored; a text without
/// a field line raises codec_exception_t (invalid_tracepoint_format).
[[nodiscard]] std::vector<tracepoint_field_t> parse_header_page_format(std::string_view text);

/// The event name after its last '/' (the whole name when it has none). A
/// name ending in '/' is an internal check failure.
[[nodiscard]] inline std::string_view short_name(const tracepoint_format_t& format) {
    const std::string_view name = format.name;
    if (!name.empty() && name.back() == '/') {
        CORLITH_FAIL("Unexpected tracepoint format name");
    }
    const std::size_t slash = name.rfind('/');
    return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

/// Splits one line (without its newline) into TAB-separated "key: value;"
/// pairs, each trimmed (a single trailing ';' of a value is dropped).
[[nodiscard]] format_line_map_t split_format_line(std::string_view line);

/// Builds a field from the pairs of one field line.
[[nodiscard]] tracepoint_field_t parse_field_declaration(const format_line_map_t& pairs);

/// Trims the bytes whose signed value is at most 0x20 (control characters,
/// space and 0x80 to 0xFF) at both ends.
[[nodiscard]] std::string_view trim_trace_text(std::string_view text) noexcept;

/// One decoded field. The order of the alternatives is fixed: callers switch
/// on the index.
using tracepoint_value_t =
    std::variant<std::monostate, bool, std::int8_t, std::int16_t, std::int32_t, std::int64_t, std::uint8_t,
                 std::uint16_t, std::uint32_t, std::uint64_t, std::string, std::vector<bool>,
                 std::vector<std::int8_t>, std::vector<std::int16_t>, std::vector<std::int32_t>,
                 std::vector<std::int64_t>, std::vector<std::uint8_t>, std::vector<std::uint16_t>,
                 std::vector<std::uint32_t>, std::vector<std::uint64_t>>;

/// Releases the text or array a value holds; the value becomes alternative 0.
inline void destroy_tracepoint_field_value(tracepoint_value_t& value) noexcept {
    value.emplace<std::monostate>();
}

/// Decodes `field` from `record` (the whole record, little-endian). A field
/// that does not lie inside the record gives alternative 0.
[[nodiscard]] tracepoint_value_t decode_tracepoint_field(const tracepoint_field_t& field,
                                                         std::span<const std::uint8_t> record);

/// Typed reads of one field: empty when the field is outside the record or
/// its value does not convert (see the conversions each `lenient` allows).
[[nodiscard]] std::optional<std::string> get_tracepoint_string(const tracepoint_field_t& field,
                                                               std::span<const std::uint8_t> record);
[[nodiscard]] std::optional<bool> get_tracepoint_bool(bool lenient, const tracepoint_field_t& field,
                                                      std::span<const std::uint8_t> record);
[[nodiscard]] std::optional<std::int32_t> get_tracepoint_int32(bool lenient, const tracepoint_field_t& field,
                                                               std::span<const std::uint8_t> record);
[[nodiscard]] std::optional<std::int64_t> get_tracepoint_int64(bool lenient, const tracepoint_field_t& field,
                                                               std::span<const std::uint8_t> record);
[[nodiscard]] std::optional<std::uint32_t> get_tracepoint_uint32(bool lenient, const tracepoint_field_t& field,
                                                                 std::span<const std::uint8_t> record);
[[nodiscard]] std::optional<std::uint64_t> get_tracepoint_uint64(bool lenient, const tracepoint_field_t& field,
                                                                 std::span<const std::uint8_t> record);

/// The first field named exactly `name`, or null.
[[nodiscard]] const tracepoint_field_t* find_tracepoint_field(const tracepoint_format_t& format,
                                                              std::string_view name) noexcept;

/// Reads "key=value" arguments of a tracepoint printed as text: pieces
/// separated by TAB or ',', words by ' ', ':' or '='. `values[i]` receives
/// the value of `names[i]` (a later occurrence wins; a wanted key that ends a
/// piece unpaired gets the empty value). Values are views into `text`.
/// `names` and `values` must have the same length.
void parse_key_value_text(std::string_view text, std::span<const std::string_view> names,
                          std::span<std::optional<std::string_view>> values);

/// The event header layout of the trace ring buffer ("header_event").
struct header_event_format_t {
    std::uint64_t event_type_len_bits = 0;
    std::uint64_t event_time_delta_bits = 0;
    std::uint64_t event_array_bits = 0;
    std::uint64_t padding_type = 29;
    std::uint64_t time_extend_type = 30;
    std::uint64_t time_stamp_type = 31;

    friend bool operator==(const header_event_format_t&, const header_event_format_t&) = default;
};

/// Parses the "header_event" text; whatever it does not state keeps its
/// default. A line with two pairs and a type code not written "type == N" are
/// internal check failures; bad numbers raise the integer parser's error.
[[nodiscard]] header_event_format_t parse_header_event_format(std::string_view text);

/// "5 bits", "5bits" or "5": the decimal number before "bits".
[[nodiscard]] std::uint64_t parse_bit_width(std::string_view value);

/// "type == 29": the decimal number after "type == ".
[[nodiscard]] std::uint64_t parse_type_code(std::string_view value);

/// Calls `on_line` for every line of `text`: a line ends at '\n' (not
/// included); newlines that follow at once are skipped, so empty lines
/// between others give nothing.
template <typename Function>
void for_each_format_line(std::string_view text, Function&& on_line) {
    std::size_t position = 0;
    while (position < text.size()) {
        std::size_t end = text.find('\n', position);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        on_line(text.substr(position, end - position));
        position = end;
        while (position < text.size() && text[position] == '\n') {
            ++position;
        }
    }
}

}  // namespace corlith::ds::ftrace
