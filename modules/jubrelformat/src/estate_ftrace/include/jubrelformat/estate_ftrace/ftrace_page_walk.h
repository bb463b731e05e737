#pragma once

// The events of one kernel ring-buffer page: the page header (time stamp and
// commit word), then the compressed event headers with their time deltas,
// extensions and absolute time stamps. Both passes walk pages the same way;
// what they do with a record or a warning is the visitor's business.

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "data-source/ftrace/tracepoint.h"

namespace corlith::jubrelformat::external {

/// The page and event header layout of one capture's ring buffer.
struct ftrace_page_layout_t {
    std::uint64_t type_len_bits = 5;
    std::uint64_t time_delta_bits = 27;
    std::uint64_t padding_type = 29;
    std::uint64_t time_extend_type = 30;
    std::uint64_t time_stamp_type = 31;
    ds::ftrace::tracepoint_field_t timestamp;
    ds::ftrace::tracepoint_field_t commit;
    ds::ftrace::tracepoint_field_t data;
    std::uint64_t page_size = 0;
};

/// Checks the capture's descriptions and derives the layout. A "data" field
/// of size 0 fails "page_size > 0"; a missing description raises
/// codec_exception_t code 28; widths and header fields the walk cannot use
/// fail their assertions.
[[nodiscard]] ftrace_page_layout_t make_ftrace_page_layout(
    const std::optional<ds::ftrace::header_event_format_t>& header_event,
    const std::optional<std::vector<ds::ftrace::tracepoint_field_t>>& header_page);

inline constexpr const char* ftrace_incomplete_capture_title = "Incomplete Capture";
/// Warning category and severity of lost or unreadable kernel trace data.
inline constexpr std::uint32_t ftrace_warning_category = 14;
inline constexpr std::uint32_t ftrace_warning_severity = 2;

namespace detail {

inline std::uint32_t read_u32(const std::uint8_t* bytes) noexcept {
    std::uint32_t value = 0;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

inline std::uint64_t low_mask(std::uint64_t bits) noexcept {
    return bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
}

inline std::uint64_t shifted(std::uint64_t value, std::uint64_t bits) noexcept {
    return bits >= 64 ? 0 : value << bits;
}

inline std::optional<std::uint64_t> page_word(const ds::ftrace::tracepoint_field_t& field,
                                              std::span<const std::uint8_t> page) {
    const ds::ftrace::tracepoint_value_t value = ds::ftrace::decode_tracepoint_field(field, page);
    switch (value.index()) {
        case 2: return static_cast<std::uint8_t>(std::get<std::int8_t>(value));
        case 3: return static_cast<std::uint16_t>(std::get<std::int16_t>(value));
        case 4: return static_cast<std::uint32_t>(std::get<std::int32_t>(value));
        case 5: return static_cast<std::uint64_t>(std::get<std::int64_t>(value));
        case 6: return std::get<std::uint8_t>(value);
        case 7: return std::get<std::uint16_t>(value);
        case 8: return std::get<std::uint32_t>(value);
        case 9: return std::get<std::uint64_t>(value);
        default: return std::nullopt;
    }
}

}  // namespace detail

/// Walks one whole page of CPU `cpu`. The visitor gets
/// `record(time, payload)` for every data record (the payload points into
/// `page`) and `warning(time, title, message)` for lost events. A page whose
/// records overrun it is not trusted any further: the visitor gets one
/// warning "Malformed ftrace page skipped on CPU <cpu>" at the time reached
/// and the walk ends there.
template <typename Visitor>
void walk_ftrace_page(const ftrace_page_layout_t& layout, std::span<const std::uint8_t> page, std::uint32_t cpu,
                      Visitor& visitor) {
    const auto malformed = [&](std::uint64_t time) {
        visitor.warning(time, ftrace_incomplete_capture_title,
                        "Malformed ftrace page skipped on CPU " + std::to_string(cpu));
    };
    const std::optional<std::uint64_t> page_time = detail::page_word(layout.timestamp, page);
    const std::optional<std::uint64_t> commit_flags = detail::page_word(layout.commit, page);
    if (!page_time || !commit_flags) {
        return malformed(page_time.value_or(0));
    }
    const std::uint64_t commit = *commit_flags & 0xFFFFFU;
    const bool count_stored = (*commit_flags & (std::uint64_t{1} << 30)) != 0;
    const bool lost = (*commit_flags & (std::uint64_t{1} << 31)) != 0;
    const std::uint64_t sizeof_missed = count_stored ? 4 : 0;
    const std::uint64_t data_offset = layout.data.offset;
    std::uint64_t time = *page_time;
    if (commit + sizeof_missed + data_offset > page.size()) {
        return malformed(time);
    }
    const std::uint8_t* data = page.data() + data_offset;
    std::uint64_t left = std::min<std::uint64_t>(page.size() - data_offset, commit);
    const std::uint64_t type_mask = detail::low_mask(layout.type_len_bits);
    const std::uint64_t delta_mask = detail::low_mask(layout.time_delta_bits);
    while (left > 0) {
        if (left < 4) {
            return malformed(time);
        }
        const std::uint64_t header = detail::read_u32(data);
        const std::uint64_t type_len = header & type_mask;
        const std::uint64_t time_delta = (layout.type_len_bits >= 64 ? 0 : header >> layout.type_len_bits) & delta_mask;
        if (type_len == layout.padding_type) {
            if (time_delta == 0) {
                break;
            }
            if (left < 8) {
                return malformed(time);
            }
            const std::uint64_t aligned = (std::uint64_t{detail::read_u32(data + 4)} + 3) & ~std::uint64_t{3};
            if (aligned < 4) {
                return malformed(time);
            }
            const std::uint64_t skip = 4 + std::min(aligned, left - 4);
            data += skip;
            left -= skip;
            if (time_delta != 1) {
                time += time_delta;
            }
        } else if (type_len == layout.time_extend_type) {
            if (left < 8) {
                return malformed(time);
            }
            time += time_delta + detail::shifted(detail::read_u32(data + 4), layout.time_delta_bits);
            data += 8;
            left -= 8;
        } else if (type_len == layout.time_stamp_type) {
            if (left < 8) {
                return malformed(time);
            }
            time = detail::shifted(detail::read_u32(data + 4), layout.time_delta_bits) + time_delta;
            data += 8;
            left -= 8;
        } else if (type_len != 0) {
            const std::uint64_t length = type_len * 4;
            if (left - 4 < length) {
                return malformed(time);
            }
            time += time_delta;
            visitor.record(time, std::span<const std::uint8_t>(data + 4, static_cast<std::size_t>(length)));
            data += 4 + length;
            left -= 4 + length;
        } else {
            if (left < 8) {
                return malformed(time);
            }
            const std::uint64_t length = detail::read_u32(data + 4);
            if (length < 4 || left - 8 < length - 4) {
                return malformed(time);
            }
            time += time_delta;
            const std::uint64_t payload = std::min(left - 8, (length - 4 + 3) & ~std::uint64_t{3});
            visitor.record(time, std::span<const std::uint8_t>(data + 8, static_cast<std::size_t>(payload)));
            data += 8 + payload;
            left -= 8 + payload;
        }
    }
    if (lost) {
        std::string message;
        if (count_stored) {
            message = "Missed " + std::to_string(detail::read_u32(page.data() + data_offset + commit)) +
                      " ftrace events on CPU " + std::to_string(cpu);
        } else {
            message = "Missed some ftrace events on CPU " + std::to_string(cpu);
        }
        visitor.warning(time, ftrace_incomplete_capture_title, message);
    }
}

}  // namespace corlith::jubrelformat::external
