#pragma once

// Progress of a job made of a fixed list of steps, and its adapter onto a
// percentage monitor.

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "core/progress/percent_progress_monitor.h"

namespace corlith {

/// Progress of a job made of a fixed list of steps (the enumeration E), each
/// with a number of items.
template <typename E>
class progress_monitor_t {
public:
    virtual ~progress_monitor_t() = default;
    /// Step `step` begins with `done` of `total` items already done.
    virtual void begin_step(E step, std::uint64_t done, std::uint64_t total) = 0;
    /// Progress inside the current item of the step.
    virtual void update_step_progress(std::uint64_t done, std::uint64_t total) = 0;
    virtual void complete() = 0;
    virtual void write_message(std::string_view message) = 0;
};

/// Drives a percent monitor from step progress. `first` means no step has
/// begun, `last` that the job is complete; the working steps in between share
/// the 100 percent equally. `L` maps a working step to its label
/// (`std::string_view L{}(E)`). The shown percentage never falls.
template <typename E, E first, E last, typename L, typename M = percent_progress_monitor_t>
class progress_monitor_to_percent_progress_t final : public progress_monitor_t<E>, construct_in_place_t {
    using value_t = std::underlying_type_t<E>;
    static_assert(static_cast<value_t>(last) > static_cast<value_t>(first) + 1, "at least one working step");

public:
    explicit progress_monitor_to_percent_progress_t(M& monitor) : monitor_(monitor) {}
    ~progress_monitor_to_percent_progress_t() override { complete(); }

    void begin_step(E step, std::uint64_t done, std::uint64_t total) override {
        const auto s = ordinal(step);
        if (step_ == last || s < 1 || s > ordinal(last) || s < ordinal(step_)) {
            return;
        }
        if (step == last) {
            complete();
            return;
        }
        const std::uint64_t p = base(s) + share(done, total);
        const E previous = step_;
        step_ = step;
        done_ = done;
        total_ = total;
        const bool grew = raise(p);
        if (step != previous) {
            monitor_.set_label(L{}(step));
        }
        if (grew) {
            monitor_.set_percent(shown_);
        }
    }

    void update_step_progress(std::uint64_t done, std::uint64_t total) override {
        // Before any step has begun there is no base to add to; such updates
        // are ignored rather than shown as finished.
        if (step_ == last || step_ == first) {
            return;
        }
        std::uint64_t p = base(ordinal(step_));
        if (total_ != 0) {
            p += share(done_, total_);
            if (total != 0) {
                const unsigned __int128 divisor = static_cast<unsigned __int128>(total_) * working_steps;
                p += static_cast<std::uint64_t>(sub(done, total) / divisor);
            }
        } else {
            p += share(done, total);
        }
        if (raise(p)) {
            monitor_.set_percent(shown_);
        }
    }

    void complete() override {
        if (step_ == last) {
            return;
        }
        step_ = last;
        shown_ = 100;
        done_ = 0;
        total_ = 0;
        monitor_.complete();
    }

    void write_message(std::string_view message) override { monitor_.write_message(message); }

    [[nodiscard]] std::uint8_t shown_percent() const noexcept { return shown_; }

private:
    static constexpr std::uint64_t working_steps =
        static_cast<std::uint64_t>(static_cast<value_t>(last) - static_cast<value_t>(first) - 1);

    static std::uint64_t ordinal(E step) {
        return static_cast<std::uint64_t>(static_cast<value_t>(step) - static_cast<value_t>(first));
    }
    static std::uint64_t percent_of(std::uint64_t done, std::uint64_t total) {
        if (done >= total) {
            return 100;
        }
        return static_cast<std::uint64_t>(static_cast<unsigned __int128>(done) * 100U / total);
    }
    static std::uint64_t base(std::uint64_t s) { return 100 * (s - 1) / working_steps; }
    static std::uint64_t share(std::uint64_t done, std::uint64_t total) {
        return total == 0 ? 0 : percent_of(done, total) / working_steps;
    }
    static std::uint64_t sub(std::uint64_t done, std::uint64_t total) { return percent_of(done, total); }

    bool raise(std::uint64_t p) {
        const auto candidate = static_cast<std::uint8_t>(std::min<std::uint64_t>(p, 100));
        if (candidate > shown_) {
            shown_ = candidate;
            return true;
        }
        return false;
    }

    M& monitor_;
    std::uint64_t done_ = 0;
    std::uint64_t total_ = 0;
    E step_ = first;
    std::uint8_t shown_ = 0;
};

}  // namespace corlith
