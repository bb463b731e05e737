/*
 * Shows the progress of several monitors, either as one terminal line rewritten in place or as log
 * records when the output is not interactive. The factory and its monitors share one state object,
 * whose mutex guards the stream, the set of live monitors and the flag for an unfinished line. A
 * monitor's update stores its own values, then takes the mutex and has the shared state draw them.
 * Completion, whether requested or caused by destruction, draws 100% once and ends the line.
 */
#include "core/progress/console_progress_monitor.h"

#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>

#include "core/logging/log.h"

namespace corlith {

namespace {

constexpr std::size_t shown_label_length = 35;
// Tied to the division by 5 in the drawing code: 100 / 5 fills exactly 20 cells. A smaller width
// would make the unsigned count of blanks wrap.
constexpr std::uint32_t bar_width = 20;

/// Removes blanks and control characters (codes 0 to 32) from both ends.
std::string_view trim_label(std::string_view text) {
    // The cast keeps bytes from 128 up, such as those of UTF-8 letters, from turning negative
    // where char is signed and being trimmed.
    const auto is_space_or_control = [](char c) { return static_cast<unsigned char>(c) <= 32; };
    while (!text.empty() && is_space_or_control(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_space_or_control(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

}  // namespace

bool standard_output_is_terminal() noexcept {
    return ::isatty(STDOUT_FILENO) == 1;
}

struct console_progress_monitor_factory_t::shared_state_t {
    shared_state_t(std::ostream& out_stream, bool is_interactive, clock_t clock_function)
        : out(out_stream), interactive(is_interactive), clock(std::move(clock_function)) {}

    shared_state_t(const shared_state_t&) = delete;
    shared_state_t& operator=(const shared_state_t&) = delete;

    // Runs when the last owner, factory or monitor, is gone, so no lock is needed. It ends a line
    // still open on the terminal.
    ~shared_state_t() {
        if (line_open && interactive) {
            out << '\n' << std::flush;
        }
    }

    /// Draws one progress line; called with the mutex held. Returns whether a
    /// line is left open on the terminal.
    bool draw(std::string_view label, std::uint8_t percent, std::int64_t elapsed, bool final) {
        // Nothing to show yet, so the flag is handed back unchanged and an open line of another
        // monitor stays open.
        if (label.empty() && percent == 0) {
            return line_open;
        }
        const std::int64_t seconds = elapsed / 1000000000;
        // Elapsed time is in nanoseconds and is cut, not rounded: 12345678901 gives 12 seconds and
        // 123 % 10 = 3 tenths, shown as 12.3s.
        const std::int64_t tenths = (elapsed / 100000000) % 10;
        // The argument may be as high as 255; the cap keeps `bars` within the bar's width. 37
        // percent gives 7 filled cells and 13 blanks.
        const unsigned shown = std::min<unsigned>(percent, 100);
        if (interactive) {
            const unsigned bars = shown / 5;
            out << "\r[" << std::string(bars, '=') << std::string(bar_width - bars, ' ') << "] " << shown << "% ("
                << seconds << '.' << tenths << "s)";
            if (!label.empty()) {
                out << " - " << label.substr(0, shown_label_length);
            }
            // Erases from the cursor to the end of the line, where a longer previous label would
            // otherwise remain visible.
            out << "\033[K";
            if (final) {
                out << '\n' << std::flush;
                return false;
            }
            out << std::flush;
            return true;
        }
        auto record = CORLITH_LOG(output);
        record << "Progress: ";
        if (!label.empty()) {
            record << label << ": ";
        }
        record << shown << "% (" << seconds << "." << tenths << "s)";
        return false;
    }

    std::mutex mutex;
    // Addresses serve as identities only and are never dereferenced.
    std::unordered_set<const void*> live_monitors;
    // Held by reference, so the stream must outlive the factory and all its monitors; even the
    // destructor may write to it.
    std::ostream& out;
    const bool interactive;
    const clock_t clock;
    bool line_open = false;
};

class console_progress_monitor_factory_t::child_monitor_t final : public percent_progress_monitor_t,
                                                                 construct_in_place_t {
public:
    // `state_` is declared before `start_` and so is initialised first; the clock is read through
    // it because the parameter has already been moved from.
    child_monitor_t(std::shared_ptr<shared_state_t> state, std::string_view name)
        : state_(std::move(state)), start_(state_->clock()), name_(name), label_(name) {
        std::lock_guard lock(state_->mutex);
        state_->live_monitors.insert(this);
    }

    ~child_monitor_t() override {
        try {
            complete();
        } catch (...) {
            // Drawing the final line is best effort while tearing down.
        }
        // Repeats the removal for the case that complete() threw before reaching its own; erasing
        // an absent entry does nothing.
        std::lock_guard lock(state_->mutex);
        state_->live_monitors.erase(this);
    }

    void set_label(std::string_view label) override {
        if (completed_) {
            return;
        }
        label_.assign(trim_label(label));
        draw(false);
    }

    void set_percent(std::uint8_t percent) override {
        if (completed_) {
            return;
        }
        percent_ = percent;
        draw(false);
    }

    void complete() override {
        if (completed_) {
            return;
        }
        percent_ = 100;
        // Set before drawing, so a draw that throws is not tried again by the destructor.
        completed_ = true;
        draw(true);
        // Taken only after draw() has released the mutex, which is not recursive. Another monitor
        // may draw in between and leave its line open, so the flag is checked again once the set
        // is empty.
        std::lock_guard lock(state_->mutex);
        state_->live_monitors.erase(this);
        if (state_->live_monitors.empty() && state_->line_open && state_->interactive) {
            state_->out << '\n' << std::flush;
            state_->line_open = false;
        }
    }

    void write_message(std::string_view message) override {
        std::lock_guard lock(state_->mutex);
        // Ends the progress line first so that the message does not land on it; with the flag
        // cleared, the next update starts a new line.
        if (state_->line_open && state_->interactive) {
            state_->out << '\n' << std::flush;
        }
        CORLITH_LOG(warn) << message;
        state_->line_open = false;
    }

private:
    void draw(bool final) {
        const std::int64_t elapsed = state_->clock() - start_;
        std::lock_guard lock(state_->mutex);
        state_->line_open = state_->draw(label_, percent_, elapsed, final);
    }

    std::shared_ptr<shared_state_t> state_;
    std::int64_t start_;
    std::string name_;
    std::string label_;
    // These fields are changed outside the shared mutex, so calls on one monitor must not overlap;
    // the mutex only orders different monitors.
    std::uint8_t percent_ = 0;
    bool completed_ = false;
};

console_progress_monitor_factory_t::console_progress_monitor_factory_t()
    : console_progress_monitor_factory_t(std::cout, standard_output_is_terminal(), &logging::monotonic_now_ns) {}

console_progress_monitor_factory_t::console_progress_monitor_factory_t(std::ostream& out, bool interactive,
                                                                       clock_t clock)
    : state_(std::make_shared<shared_state_t>(out, interactive, std::move(clock))) {}

console_progress_monitor_factory_t::~console_progress_monitor_factory_t() = default;

percent_progress_monitor_wrapper_t console_progress_monitor_factory_t::create_monitor(std::string_view name) {
    // The monitor holds its own reference to the shared state and may therefore outlive the
    // factory.
    return percent_progress_monitor_wrapper_t(std::make_unique<child_monitor_t>(state_, name));
}

}  // namespace corlith
