#pragma once

// The estates of a capture's ftrace stream in the first pass: they find the
// message boundaries of each block (so the frame index can cut there) and
// report the message times. The text form is one event per line as the
// kernel prints its trace; the binary form is ring-buffer pages of a fixed
// size.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/regex.hpp>

#include "core/types/timestamp_tuple.h"
#include "data-source/ftrace/tracepoint.h"
#include "jubrelformat/estate_ftrace/external_event_consumer.h"
#include "jubrelformat/estate_ftrace/external_protocol_processor.h"

namespace corlith::jubrelformat::external {

/// The kernel's trace line: task-pid [cpu] flags seconds.fraction: event: text.
/// Groups: 1 pid, 2 cpu, 3 seconds, 4 fraction, 5 event name, 6 event text.
inline constexpr std::string_view ftrace_text_line_pattern =
    R"(^.*-([0-9]+) +\[(\d+)\] [^:]* ([0-9]+)\.([0-9]+): ([^:]+): (.*)$)";

/// The warning of a "CPU:" line, in which the kernel reports lost events.
inline constexpr std::string_view ftrace_lost_events_warning_title = "Incomplete Capture";

/// Lines longer than this are dropped (kernel trace lines are far shorter);
/// without a bound a newline-free stream would grow the carry with its input.
inline constexpr std::size_t ftrace_text_line_limit = 64 * 1024;

/// Lines longer than this are not matched against the line pattern (they
/// count as lines that do not match). The kernel prints each trace line into
/// a buffer of two pages, so its lines are shorter; the pattern's leading
/// ".*" makes a failing match cost time growing with the square of the line
/// length, which a crafted stream could otherwise use to stall conversion.
inline constexpr std::size_t ftrace_text_match_limit = 8 * 1024;

/// The text form.
class estate_ftrace_v1_t final : public external_protocol_processor_t {
public:
    explicit estate_ftrace_v1_t(i_external_event_consumer_t& consumer);

    void process_block(const std::uint8_t* bytes, std::size_t size) override {
        split_ftrace_text({bytes, size});
    }
    /// A last line without newline stays unhandled: the first pass has no
    /// cut to give it.
    void finish() override {}

    /// Handles every line that ends in `block` (completing the carry from the
    /// previous block first) and cuts just past each newline; the bytes after
    /// the last newline become the carry.
    void split_ftrace_text(std::span<const std::uint8_t> block);

    /// One line without its newline: a "CPU:" lost-events notice marks a
    /// warning at the last time; a trace line sets and reports the last time;
    /// anything else is ignored. Numbers too large for the integer parsers
    /// raise their std::system_error.
    void handle_ftrace_text_line(std::string_view line);

    [[nodiscard]] const timestamp_tuple_t& last_time() const noexcept { return last_time_; }
    [[nodiscard]] std::size_t carry_size() const noexcept { return carry_.size(); }

private:
    /// Handles a line unless it exceeds the line limit (warning once).
    void handle_bounded_line(std::string_view line, bool too_long);

    boost::regex line_pattern_;
    i_external_event_consumer_t& consumer_;
    timestamp_tuple_t last_time_;
    std::string carry_;
    /// The carried line already grew past the limit; its bytes are dropped
    /// until its newline.
    bool carry_too_long_ = false;
    bool long_line_warned_ = false;
};

/// Processes one whole ring-buffer page (the bytes are only valid during the
/// call). The external estates of capture conversion supply it.
using ftrace_page_processor_t = std::function<void(std::span<const std::uint8_t> page)>;

/// The page size a page header description gives: the offset plus the size
/// of its "data" field, 4096 without fields. A description whose page size
/// would be 0 raises codec_exception_t (invalid_tracepoint_format).
[[nodiscard]] std::uint64_t ftrace_page_size(const std::vector<ds::ftrace::tracepoint_field_t>& header_page);

/// The binary form.
class estate_ftrace_v2_t final : public external_protocol_processor_t {
public:
    /// `page_size` must not be 0.
    estate_ftrace_v2_t(i_external_event_consumer_t& consumer, ftrace_page_processor_t process_page,
                       std::uint64_t page_size);

    void process_block(const std::uint8_t* bytes, std::size_t size) override {
        split_ftrace_pages({bytes, size});
    }
    /// A page left incomplete at the end of the stream is not processed.
    void finish() override {}

    /// Processes every page that completes in `block` (the buffered start of
    /// a page first, then whole pages in place) and cuts just past each; the
    /// bytes of an incomplete last page are buffered.
    void split_ftrace_pages(std::span<const std::uint8_t> block);

    [[nodiscard]] std::size_t buffered_size() const noexcept { return page_buffer_.size(); }
    [[nodiscard]] std::uint64_t page_size() const noexcept { return page_size_; }

private:
    i_external_event_consumer_t& consumer_;
    ftrace_page_processor_t process_page_;
    std::vector<std::uint8_t> page_buffer_;
    std::uint64_t page_size_;
};

}  // namespace corlith::jubrelformat::external
