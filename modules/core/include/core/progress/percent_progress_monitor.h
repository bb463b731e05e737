#pragma once

// Progress of one job as a label and a percentage, and the factory that
// makes a monitor per job.

#include <cstdint>
#include <memory>
#include <string_view>

namespace corlith {

/// Progress of one job as a label and a percentage.
class percent_progress_monitor_t {
public:
    virtual ~percent_progress_monitor_t();
    virtual void set_label(std::string_view label) = 0;
    /// Callers pass values from 0 to 100 that never fall.
    virtual void set_percent(std::uint8_t percent) = 0;
    /// The job is finished (shown as 100).
    virtual void complete() = 0;
    /// A message about the job, shown apart from the progress line.
    virtual void write_message(std::string_view message) = 0;
};

/// Owns one monitor and completes it exactly once: by `complete` or, failing
/// that, when the wrapper is destroyed. An empty wrapper ignores everything.
class percent_progress_monitor_wrapper_t final : public percent_progress_monitor_t {
public:
    percent_progress_monitor_wrapper_t() = default;
    explicit percent_progress_monitor_wrapper_t(std::unique_ptr<percent_progress_monitor_t> inner);
    percent_progress_monitor_wrapper_t(percent_progress_monitor_wrapper_t&& other) noexcept;
    percent_progress_monitor_wrapper_t& operator=(percent_progress_monitor_wrapper_t&& other) noexcept;
    percent_progress_monitor_wrapper_t(const percent_progress_monitor_wrapper_t&) = delete;
    percent_progress_monitor_wrapper_t& operator=(const percent_progress_monitor_wrapper_t&) = delete;
    ~percent_progress_monitor_wrapper_t() override;

    void set_label(std::string_view label) override;
    void set_percent(std::uint8_t percent) override;
    void complete() override;
    void write_message(std::string_view message) override;

private:
    void finish() noexcept;

    std::unique_ptr<percent_progress_monitor_t> inner_;
    bool completed_ = false;
};

/// Makes the monitors of the jobs that run in one context (every task of a
/// thread pool receives one).
class percent_progress_monitor_factory_t {
public:
    virtual ~percent_progress_monitor_factory_t();
    virtual percent_progress_monitor_wrapper_t create_monitor(std::string_view name) = 0;
};

/// Empty marker base of types that are only built in their final place.
struct construct_in_place_t {
    construct_in_place_t() = default;
    construct_in_place_t(const construct_in_place_t&) = delete;
    construct_in_place_t& operator=(const construct_in_place_t&) = delete;
};

}  // namespace corlith
