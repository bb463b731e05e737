#pragma once

// Progress of the running jobs on the console: one redrawn line on a
// terminal, "Progress:" log lines otherwise.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string_view>

#include "core/progress/percent_progress_monitor.h"

namespace corlith {

/// Shows the progress of every live monitor on one console line when standard
/// output is a terminal, and as OUTPUT log lines ("Progress: ...") otherwise.
class console_progress_monitor_factory_t final : public percent_progress_monitor_factory_t, construct_in_place_t {
public:
    using clock_t = std::function<std::int64_t()>;

    /// Standard output, terminal detection on it, the monotonic clock.
    console_progress_monitor_factory_t();
    /// Draws on `out`; `interactive` says whether it is a terminal; `clock`
    /// gives nanoseconds of a monotonic clock.
    console_progress_monitor_factory_t(std::ostream& out, bool interactive, clock_t clock);
    ~console_progress_monitor_factory_t() override;

    percent_progress_monitor_wrapper_t create_monitor(std::string_view name) override;

    struct shared_state_t;
    class child_monitor_t;

private:
    std::shared_ptr<shared_state_t> state_;
};

/// Whether the process's standard output is a terminal.
[[nodiscard]] bool standard_output_is_terminal() noexcept;

}  // namespace corlith
