#include "jubrelformat/estate_ftrace/estate_ftrace.h"

#include <algorithm>
#include <cstring>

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

estate_ftrace_v1_t::estate_ftrace_v1_t(i_external_event_consumer_t& consumer)
    : line_pattern_(ftrace_text_line_pattern.data(), ftrace_text_line_pattern.size()), consumer_(consumer) {}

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

void estate_ftrace_v1_t::split_ftrace_text(std::span<const std::uint8_t> block) {
    const std::string_view text = as_text(block);
    std::size_t position = 0;
    if (!carry_.empty() || carry_too_long_) {
        const std::size_t newline = text.find('\n');
        const std::size_t taken = newline == std::string_view::npos ? text.size() : newline;
        if (!carry_too_long_) {
            if (carry_.size() + taken > ftrace_text_line_limit) {
                carry_too_long_ = true;
                std::string().swap(carry_);
            } else {
                carry_.append(text.substr(0, taken));
            }
        }
        if (newline == std::string_view::npos) {
            return;
        }
        const bool too_long = carry_too_long_;
        std::string line;
        line.swap(carry_);
        carry_too_long_ = false;
        handle_bounded_line(line, too_long);
        position = newline + 1;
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
        carry_too_long_ = true;
    } else {
        carry_.assign(rest);
    }
}

void estate_ftrace_v1_t::handle_ftrace_text_line(std::string_view line) {
    if (line.size() >= 4 && line.substr(0, 4) == "CPU:") {
        // The kernel reports lost events: an incomplete capture at the last
        // time seen.
        consumer_.add_warning(last_time_, ftrace_lost_events_warning_title, line);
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
    const auto group = [&](int index) {
        return std::string_view(&*match[index].first, static_cast<std::size_t>(match[index].length()));
    };
    (void)parse_integer_text_2(group(1), 10);
    (void)parse_integer_text_2(group(2), 10);
    const std::uint64_t seconds = parse_integer_text(group(3), 10);
    std::string_view fraction = group(4);
    fraction = fraction.substr(0, std::min(fraction.size(), fraction_digits));
    std::uint64_t nanoseconds = parse_integer_text(fraction, 10);
    for (std::size_t digits = fraction.size(); digits < fraction_digits; ++digits) {
        nanoseconds *= 10;
    }
    const std::uint64_t time = seconds * nanoseconds_per_second + nanoseconds;
    last_time_ = time == 0 ? timestamp_tuple_t{clock_source_t::none, 0}
                           : timestamp_tuple_t{clock_source_t::monotonic, time};
    consumer_.extend_time_range(last_time_);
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
    if (size == 0) {
        throw codec_exception_t(codec_error_code_t::invalid_tracepoint_format,
                                "the ring-buffer page description gives no page size");
    }
    return size;
}

estate_ftrace_v2_t::estate_ftrace_v2_t(i_external_event_consumer_t& consumer, ftrace_page_processor_t process_page,
                                       std::uint64_t page_size)
    : consumer_(consumer), process_page_(std::move(process_page)), page_size_(page_size) {
    CORLITH_CHECK(page_size_ > 0);
}

void estate_ftrace_v2_t::split_ftrace_pages(std::span<const std::uint8_t> block) {
    std::size_t position = 0;
    if (!page_buffer_.empty()) {
        const std::size_t taken =
            static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), page_size_ - page_buffer_.size()));
        page_buffer_.insert(page_buffer_.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(taken));
        if (page_buffer_.size() < page_size_) {
            return;
        }
        process_page_(page_buffer_);
        position = taken;
        consumer_.cut(position);
    }
    while (block.size() - position >= page_size_) {
        const auto page_length = static_cast<std::size_t>(page_size_);
        process_page_(block.subspan(position, page_length));
        position += page_length;
        consumer_.cut(position);
    }
    page_buffer_.assign(block.begin() + static_cast<std::ptrdiff_t>(position), block.end());
}

}  // namespace corlith::jubrelformat::external
