#pragma once

// The estates of a capture's ftrace stream in the first pass: they find the
// message boundaries of each block (so the frame index can cut there) and
// report the message times. The text form is one event per line as the
// kernel prints its trace; the binary form is ring-buffer pages of a fixed
// size.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/regex.hpp>

#include "core/types/timestamp_tuple.h"
#include "data-source/ftrace/tracepoint.h"
#include "jubrelformat/estate_ftrace/external_event_consumer.h"
#include "jubrelformat/estate_ftrace/external_protocol_processor.h"
#include "jubrelformat/estate_ftrace/ftrace_page_walk.h"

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

/// One trace line as the line pattern splits it (views into the line).
struct ftrace_text_line_t {
    std::uint32_t thread = 0;
    std::uint32_t cpu = 0;
    /// Monotonic, or (none, 0) for the time 0.
    timestamp_tuple_t time;
    std::string_view event_name;
    std::string_view fields;
};

/// What the second pass does with the lines of a text stream.
class i_ftrace_text_line_handler_t {
public:
    virtual ~i_ftrace_text_line_handler_t() = default;
    virtual void on_trace_line(const ftrace_text_line_t& line) = 0;
    /// A "CPU:" line; `last_time` is that of the last trace line before it.
    virtual void on_lost_events(const timestamp_tuple_t& last_time, std::string_view line) = 0;
};

/// The text form.
class estate_ftrace_v1_t final : public external_protocol_processor_t {
public:
    /// `handler`, when given, also receives every trace line and lost-events
    /// line.
    explicit estate_ftrace_v1_t(i_external_event_consumer_t& consumer,
                                i_ftrace_text_line_handler_t* handler = nullptr);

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
    /// anything else is ignored, as is a line whose thread id, CPU or
    /// seconds do not fit their integers.
    void handle_ftrace_text_line(std::string_view line);

    [[nodiscard]] const timestamp_tuple_t& last_time() const noexcept { return last_time_; }
    [[nodiscard]] std::size_t carry_size() const noexcept { return carry_.size(); }

private:
    /// Handles a line unless it exceeds the line limit (warning once).
    void handle_bounded_line(std::string_view line, bool too_long);

    boost::regex line_pattern_;
    i_external_event_consumer_t& consumer_;
    i_ftrace_text_line_handler_t* handler_;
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

/// A consumer that ignores everything: the second pass needs no cuts.
class null_external_event_consumer_t final : public i_external_event_consumer_t {
public:
    void extend_time_range(const timestamp_tuple_t&) override {}
    void mark_warning() override {}
    void cut(std::uint64_t) override {}
    void add_warning(const timestamp_tuple_t&, std::string_view, std::string_view) override {}
};

/// The first pass's reader of the pages of CPU `cpu`: the times of every
/// record and of the lost-events warnings widen the current piece's range.
[[nodiscard]] std::unique_ptr<estate_ftrace_v2_t> make_ftrace_page_time_estate(i_external_event_consumer_t& consumer,
                                                                              const ftrace_page_layout_t& layout,
                                                                              std::uint32_t cpu);

}  // namespace corlith::jubrelformat::external
