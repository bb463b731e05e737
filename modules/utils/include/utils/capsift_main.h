#pragma once

// The cr-vavuziz program: its entry, the loop over the captures of the
// command line and the output steps of each analysed capture.

#include <cstdint>
#include <functional>
#include <locale>
#include <ostream>
#include <string>

#include "elfdwarf/disassembly_targets.h"
#include "analysis/capture_services.h"
#include "captures/report_object.h"
#include "core/cancellation_predicate.h"
#include "core/executors/executor.h"
#include "core/progress/percent_progress_monitor.h"
#include "utils/options.h"

namespace corlith {

/// The program entry of cr-vavuziz: banner, console logging, command line,
/// capture loop. Returns the process exit code (0 when every capture was
/// analysed, else 1).
int capsift_main(int argc, const char* const* argv);

/// Writes the start-up banner.
void write_banner(std::ostream& out);

/// The global locale of a run for the user's locale `user`: the user's for
/// everything but numbers, which keep the classic form (a decimal point, no
/// digit grouping) in every log line, report and file, whatever the user's
/// locale.
[[nodiscard]] std::locale analyser_locale(const std::locale& user);

/// What is done with the reports of a capture that was analysed: listing,
/// printing and writing its report files.
using capture_output_sequence_t =
    std::function<void(analysis::report_object_t& report, const options_t& options,
                       percent_progress_monitor_factory_t& factory, executor_interface_t& executor,
                       cancellation_predicate_t& cancelled)>;

/// Lists the capture's dependencies and warnings, then loads, summarises and
/// (with --quarv-export) exports every group of its backtrace and SPE
/// reports. Console tables go to `console`. Failures are raised.
void run_capture_output_sequence(analysis::report_object_t& report, const options_t& options,
                                 percent_progress_monitor_factory_t& factory, executor_interface_t& executor,
                                 cancellation_predicate_t& cancelled, std::ostream& console);

/// `run_capture_output_sequence` with the console on standard output.
[[nodiscard]] capture_output_sequence_t default_capture_output_sequence();

/// What becomes of the last capture's reports, collectors and thread pool
/// once its output is written and closed.
enum class last_capture_teardown_t {
    /// Destroyed before the outcome is logged, as every earlier capture's.
    destroy,
    /// Kept until the process ends, for the system to reclaim: freeing a large
    /// report node by node and joining the idle pool cost a big analysis
    /// tens of milliseconds just before the process exits.
    keep_until_exit,
};
/// `keep_until_exit`, except in builds with a sanitizer, whose leak check
/// is to see everything an analysis frees.
[[nodiscard]] last_capture_teardown_t program_teardown() noexcept;

/// Analyses the capture directories of `options` one after the other with
/// `services` and returns the exit code: 0 when every
/// non-empty path was analysed, else 1. A path that is not a directory stops
/// the loop. A capture that fails with an exception is logged as
/// "Exception -- ..." and the loop goes on with the next one. `teardown`
/// applies to the last capture of `options` only.
int run_capture_loop(const analysis::capture_services_t& services, const options_t& options,
                     const capture_output_sequence_t& output_sequence,
                     last_capture_teardown_t teardown = last_capture_teardown_t::destroy);
/// With the default output sequence and `program_teardown()`.
int run_capture_loop(const analysis::capture_services_t& services, const options_t& options);

/// "H:M:S" of a duration in nanoseconds, each part in decimal without padding.
[[nodiscard]] std::string format_analysis_time(std::int64_t elapsed_ns);

}  // namespace corlith
