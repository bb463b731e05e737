#pragma once

// The second pass's readers of a capture's kernel trace streams: the text
// trace (one event per line) and the raw ring-buffer pages of one CPU. Both
// hand what they read to the kernel tracepoint processor.

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "jubrelformat/estate_ftrace/estate_ftrace.h"
#include "jubrelformat/estate_ftrace/external_protocol_processor.h"
#include "jubrelformat/estate_ftrace/ftrace_page_walk.h"
#include "jubrelformat/pass_two/kernel_tracepoint_processor/kernel_tracepoint_processor.h"

namespace corlith::jubrelformat::pass_two {

/// Adds a warning to the capture's list unless an equal one is in it.
using capture_warning_adder_t = std::function<void(warning_event_t<void>&& warning)>;

/// The fixed warning of a text trace that lost events.
inline constexpr std::string_view ftrace_text_lost_description =
    "Some ftrace data was lost during the capture process. This report will be incomplete.";

/// What the text trace makes of its lines: idle, frequency, trace markers
/// and tracepoint counters; lost-events lines become warnings.
class ftrace_text_line_processor_t final : public external::i_ftrace_text_line_handler_t {
public:
    ftrace_text_line_processor_t(kernel_tracepoint_processor_t& processor, capture_warning_adder_t add_warning)
        : processor_(processor), add_warning_(std::move(add_warning)) {}

    void on_trace_line(const external::ftrace_text_line_t& line) override;
    void on_lost_events(const timestamp_tuple_t& last_time, std::string_view line) override;

private:
    void count_by_pattern(std::int64_t time, const external::ftrace_text_line_t& line,
                          const tracepoint_counter_series_t& series);

    kernel_tracepoint_processor_t& processor_;
    capture_warning_adder_t add_warning_;
    std::set<std::uint32_t> gave_up_warned_;
};

/// The text trace stream of pass two.
[[nodiscard]] std::unique_ptr<external::external_protocol_processor_t> make_ftrace_text_estate(
    kernel_tracepoint_processor_t& processor, capture_warning_adder_t add_warning);

/// The ring-buffer pages of CPU `cpu` in pass two: every record goes to
/// `push_ftrace_record`, lost events and unreadable pages become warnings at
/// the page's time.
[[nodiscard]] std::unique_ptr<external::external_protocol_processor_t> make_ftrace_page_estate(
    kernel_tracepoint_processor_t& processor, const external::ftrace_page_layout_t& layout, std::uint32_t cpu);

}  // namespace corlith::jubrelformat::pass_two
