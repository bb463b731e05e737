/*
 * Splits text and binary ftrace streams into messages and tells the consumer their times and where
 * each ends. Both splitters work alike: complete what the previous block left over, handle
 * whatever lies whole in the current block in place, then keep the unfinished tail for the next
 * call. A message is handled before its cut, because times and warnings go to the piece that is
 * open at that moment. The other functions check the capture's page descriptions and derive the
 * layout and page size for the page walk.
 */
#include "jubrelformat/estate_ftrace/estate_ftrace.h"
#include "jubrelformat/estate_ftrace/ftrace_page_walk.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <system_error>

#include "core/assertion.h"
#include "core/codec/codec_exception.h"
#include "core/logging/log.h"
#include "core/parse_integer_text.h"

namespace corlith::jubrelformat::external {
namespace {

constexpr std::uint64_t nanoseconds_per_second = 1000000000ULL;
constexpr std::size_t fraction_digits = 9;

std::string_view as_text(std::span<const std::uint8_t> bytes) noexcept {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

// The consumer and the handler are borrowed and must outlive the estate. The pattern is compiled
// here once, because compiling it for each line would be far more costly than matching.
estate_ftrace_v1_t::estate_ftrace_v1_t(i_external_event_consumer_t& consumer, i_ftrace_text_line_handler_t* handler)
    : line_pattern_(ftrace_text_line_pattern.data(), ftrace_text_line_pattern.size()),
      consumer_(consumer),
      handler_(handler) {}

// The caller passes `too_long` when the bytes of a carried line were already dropped; `line` is
// then empty and its size says nothing. A line of exactly the limit still goes through.
void estate_ftrace_v1_t::handle_bounded_line(std::string_view line, bool too_long) {
    if (too_long || line.size() > ftrace_text_line_limit) {
        if (!long_line_warned_) {
            long_line_warned_ = true;
            CORLITH_LOG(warn) << "Ftrace text lines longer than " << ftrace_text_line_limit
                              << " bytes are ignored";
        }
        return;
    }
    handle_ftrace_text_line(line);
}

// Between calls the carry holds at most the line limit, and it is empty while `carry_too_long_` is
// set. That flag therefore has to be tested beside the carry's size, or the tail of a dropped line
// would be read as a new line.
void estate_ftrace_v1_t::split_ftrace_text(std::span<const std::uint8_t> block) {
    const std::string_view text = as_text(block);
    std::size_t position = 0;
    if (!carry_.empty() || carry_too_long_) {
        const std::size_t newline = text.find('\n');
        const std::size_t taken = newline == std::string_view::npos ? text.size() : newline;
        if (!carry_too_long_) {
            if (carry_.size() + taken > ftrace_text_line_limit) {
                carry_too_long_ = true;
                // Swapping with a temporary gives the memory back, which clear() need not do.
                std::string().swap(carry_);
            } else {
                carry_.append(text.substr(0, taken));
            }
        }
        if (newline == std::string_view::npos) {
            // The whole block belongs to the open line, so there is nothing to cut yet.
            return;
        }
        const bool too_long = carry_too_long_;
        // Moving the carry out and resetting the flag first leaves the estate ready for the next
        // line before this one is handled.
        std::string line;
        line.swap(carry_);
        carry_too_long_ = false;
        handle_bounded_line(line, too_long);
        position = newline + 1;
        // The offset counts from this block even though the line began in an earlier one: with 20
        // bytes carried and the newline at index 5, the cut is at 6.
        consumer_.cut(position);
    }
    while (position < text.size()) {
        const std::size_t newline = text.find('\n', position);
        if (newline == std::string_view::npos) {
            break;
        }
        handle_bounded_line(text.substr(position, newline - position), false);
        position = newline + 1;
        consumer_.cut(position);
    }
    const std::string_view rest = text.substr(position);
    if (rest.size() > ftrace_text_line_limit) {
        // The carry is already empty here, either from the start or by the swap above, so setting
        // the flag is enough.
        carry_too_long_ = true;
    } else {
        // This also runs with an empty rest, when the block ends in a newline, and then leaves no
        // carry.
        carry_.assign(rest);
    }
}

// Reports at most one time or one warning for the line; the cut is left to the splitter, so
// ignored lines still end a piece. `last_time_` changes only when a line passes every check, so a
// notice after a garbled line carries the time of the last good one.
void estate_ftrace_v1_t::handle_ftrace_text_line(std::string_view line) {
    if (line.size() >= 4 && line.substr(0, 4) == "CPU:") {
        // The kernel reports lost events: an incomplete capture at the last
        // time seen.
        consumer_.add_warning(last_time_, ftrace_lost_events_warning_title, line);
        if (handler_ != nullptr) {
            handler_->on_lost_events(last_time_, line);
        }
        return;
    }
    if (line.size() > ftrace_text_match_limit) {
        return;
    }
    boost::match_results<std::string_view::const_iterator> match;
    bool matched = false;
    try {
        matched = boost::regex_match(line.begin(), line.end(), match, line_pattern_);
    } catch (const boost::regex_error&) {
        // The matcher gave up on a pathological line (complexity or stack
        // limits): the line counts as one that does not match.
        matched = false;
    }
    if (!matched) {
        return;
    }
    // The views point into `line`, which may be the splitter's local copy of a carried line, so a
    // handler must copy what it keeps beyond the call.
    const auto group = [&](int index) {
        return std::string_view(&*match[index].first, static_cast<std::size_t>(match[index].length()));
    };
    std::uint32_t thread = 0;
    std::uint32_t cpu = 0;
    std::uint64_t seconds = 0;
    try {
        thread = parse_integer_text_2(group(1), 10);
        cpu = parse_integer_text_2(group(2), 10);
        seconds = parse_integer_text(group(3), 10);
    } catch (const std::system_error&) {
        // A garbled line does not end the stream: it counts as one that
        // does not match.
        return;
    }

    std::string_view fraction = group(4);
    // Digits past the ninth are cut off, not rounded. This also bounds the value at 999999999, so
    // parsing it cannot overflow and needs no try block.
    fraction = fraction.substr(0, std::min(fraction.size(), fraction_digits));
    std::uint64_t nanoseconds = parse_integer_text(fraction, 10);
    // Scales a short fraction up to nanoseconds: for "12.5" the 5 is multiplied by ten eight times
    // and becomes 500000000.
    for (std::size_t digits = fraction.size(); digits < fraction_digits; ++digits) {
        nanoseconds *= 10;
    }
    std::uint64_t time = 0;
    // Seconds that fit 64 bits can still overflow here: the largest time accepted is
    // 18446744073.709551615.
    if (__builtin_mul_overflow(seconds, nanoseconds_per_second, &time) ||
        __builtin_add_overflow(time, nanoseconds, &time)) {
        // Past the 64-bit nanosecond range: no usable time.
        return;
    }
    last_time_ = time == 0 ? timestamp_tuple_t{clock_source_t::none, 0}
                           : timestamp_tuple_t{clock_source_t::monotonic, time};
    consumer_.extend_time_range(last_time_);
    if (handler_ != nullptr) {
        handler_->on_trace_line(ftrace_text_line_t{thread, cpu, last_time_, group(5), group(6)});
    }
}

ftrace_page_layout_t make_ftrace_page_layout(
    const std::optional<ds::ftrace::header_event_format_t>& header_event,
    const std::optional<std::vector<ds::ftrace::tracepoint_field_t>>& header_page) {
    using ds::ftrace::tracepoint_value_type_t;
    // This check comes before the test for missing descriptions, so an all-zero "data" field fails
    // the assertion even when the event header is missing too.
    if (header_page) {
        for (const ds::ftrace::tracepoint_field_t& field : *header_page) {
            if (field.name == "data") {
                const std::uint64_t page_size =
                    std::uint64_t{field.offset} + std::uint64_t{field.type.size} * field.type.count;
                CORLITH_CHECK(page_size > 0);
                break;
            }
        }
    }
    if (!header_page || !header_event) {
        throw codec_exception_t(codec_error_code_t::missing_tracepoint_headers,
                                "No tracepoint header_event / header_page received");
    }
    // Returns the first field of that name, or null; the pointer refers into `header_page`. Each
    // null check below has to precede the checks that read through its pointer.
    const auto find = [&](std::string_view name) -> const ds::ftrace::tracepoint_field_t* {
        for (const ds::ftrace::tracepoint_field_t& field : *header_page) {
            if (field.name == name) {
                return &field;
            }
        }
        return nullptr;
    };
    const ds::ftrace::tracepoint_field_t* header_field_timestamp = find("timestamp");
    const ds::ftrace::tracepoint_field_t* header_field_commit = find("commit");
    const ds::ftrace::tracepoint_field_t* header_field_data = find("data");
    // The walk reads an event header as one 4-byte word, so no other width can be used.
    CORLITH_CHECK(header_event->event_array_bits == 32);
    CORLITH_CHECK(header_field_timestamp != nullptr);
    CORLITH_CHECK(header_field_timestamp->type.count == 1);
    CORLITH_CHECK(header_field_timestamp->type.size == 8);
    CORLITH_CHECK(header_field_timestamp->type.value_type == tracepoint_value_type_t::integer);
    CORLITH_CHECK(header_field_commit != nullptr);
    CORLITH_CHECK(header_field_commit->type.count == 1);
    CORLITH_CHECK(header_field_commit->type.size <= 8);
    CORLITH_CHECK(header_field_commit->type.value_type == tracepoint_value_type_t::integer);
    CORLITH_CHECK(header_field_data != nullptr);
    // The page parser reads the data field as bytes (any kind but an
    // integer is accepted); the page is its offset plus its extent.
    CORLITH_CHECK(std::uint64_t{header_field_data->type.size} * header_field_data->type.count >= 1);
    CORLITH_CHECK(header_field_data->type.value_type != tracepoint_value_type_t::integer);
    // The walk reads 32-bit event headers: wider fields cannot be in them.
    CORLITH_CHECK(header_event->event_type_len_bits + header_event->event_time_delta_bits <= 32);
    ftrace_page_layout_t layout;
    layout.type_len_bits = header_event->event_type_len_bits;
    layout.time_delta_bits = header_event->event_time_delta_bits;
    layout.padding_type = header_event->padding_type;
    layout.time_extend_type = header_event->time_extend_type;
    layout.time_stamp_type = header_event->time_stamp_type;
    layout.timestamp = *header_field_timestamp;
    layout.commit = *header_field_commit;
    layout.data = *header_field_data;
    // The factors are widened to 64 bits before multiplying. An offset of 16 with 4080 one-byte
    // elements gives 4096.
    layout.page_size = std::uint64_t{header_field_data->offset} +
                       std::uint64_t{header_field_data->type.size} * header_field_data->type.count;
    return layout;
}

std::uint64_t ftrace_page_size(const std::vector<ds::ftrace::tracepoint_field_t>& header_page) {
    if (header_page.empty()) {
        return 4096;
    }
    std::uint64_t size = 0;
    for (const ds::ftrace::tracepoint_field_t& field : header_page) {
        if (field.name == "data") {
            size = std::uint64_t{field.offset} + std::uint64_t{field.type.size} * field.type.count;
            break;
        }
    }
    // The size is still 0 when there is no "data" field at all, so that case ends here as well.
    if (size == 0) {
        throw codec_exception_t(codec_error_code_t::invalid_tracepoint_format,
                                "the ring-buffer page description gives no page size");
    }
    return size;
}

estate_ftrace_v2_t::estate_ftrace_v2_t(i_external_event_consumer_t& consumer, ftrace_page_processor_t process_page,
                                       std::uint64_t page_size)
    : consumer_(consumer), process_page_(std::move(process_page)), page_size_(page_size) {
    // With a page size of 0 the loop in split_ftrace_pages would never advance.
    CORLITH_CHECK(page_size_ > 0);
}

// Between calls the buffer holds less than one page, which keeps the subtraction from `page_size_`
// below from wrapping.
void estate_ftrace_v2_t::split_ftrace_pages(std::span<const std::uint8_t> block) {
    std::size_t position = 0;
    if (!page_buffer_.empty()) {
        const std::size_t taken =
            static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), page_size_ - page_buffer_.size()));
        page_buffer_.insert(page_buffer_.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(taken));
        if (page_buffer_.size() < page_size_) {
            return;
        }
        // The processor sees the buffer itself, which the assignment at the end overwrites.
        process_page_(page_buffer_);
        position = taken;
        consumer_.cut(position);
    }
    // `position` never passes the block's size, so the unsigned difference cannot wrap.
    while (block.size() - position >= page_size_) {
        const auto page_length = static_cast<std::size_t>(page_size_);
        process_page_(block.subspan(position, page_length));
        position += page_length;
        consumer_.cut(position);
    }
    // Replaces a page just processed from the buffer with the new tail; a block that ends on a
    // page boundary leaves it empty.
    page_buffer_.assign(block.begin() + static_cast<std::ptrdiff_t>(position), block.end());
}

std::unique_ptr<estate_ftrace_v2_t> make_ftrace_page_time_estate(i_external_event_consumer_t& consumer,
                                                                const ftrace_page_layout_t& layout, std::uint32_t cpu) {
    struct times_t {
        i_external_event_consumer_t& consumer;
        void record(std::uint64_t time, std::span<const std::uint8_t>) {
            consumer.extend_time_range(timestamp_tuple_t{clock_source_t::monotonic, time});
        }
        // The warning is a timed event of the page: it widens the range.
        void warning(std::uint64_t time, std::string_view, const std::string&) {
            consumer.extend_time_range(timestamp_tuple_t{clock_source_t::monotonic, time});
        }
    };
    // The lambda copies the layout but refers to the consumer, which must therefore outlive the
    // estate. The estate calls it before cutting, so a page's times land in the piece that ends
    // with that page.
    return std::make_unique<estate_ftrace_v2_t>(
        consumer,
        [&consumer, layout, cpu](std::span<const std::uint8_t> page) {
            // A fresh visitor per page is enough, since the walk starts from the time stamp in
            // each page's own header.
            times_t times{consumer};
            walk_ftrace_page(layout, page, cpu, times);
        },
        layout.page_size);
}

}  // namespace corlith::jubrelformat::external
