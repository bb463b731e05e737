#include "core/progress/percent_progress_monitor.h"

#include <utility>

namespace corlith {

percent_progress_monitor_t::~percent_progress_monitor_t() = default;
percent_progress_monitor_factory_t::~percent_progress_monitor_factory_t() = default;

percent_progress_monitor_wrapper_t::percent_progress_monitor_wrapper_t(
    std::unique_ptr<percent_progress_monitor_t> inner)
    : inner_(std::move(inner)) {}

percent_progress_monitor_wrapper_t::percent_progress_monitor_wrapper_t(
    percent_progress_monitor_wrapper_t&& other) noexcept
    : inner_(std::move(other.inner_)), completed_(std::exchange(other.completed_, false)) {}

percent_progress_monitor_wrapper_t& percent_progress_monitor_wrapper_t::operator=(
    percent_progress_monitor_wrapper_t&& other) noexcept {
    if (this != &other) {
        finish();
        inner_ = std::move(other.inner_);
        completed_ = std::exchange(other.completed_, false);
    }
    return *this;
}

percent_progress_monitor_wrapper_t::~percent_progress_monitor_wrapper_t() {
    finish();
}

void percent_progress_monitor_wrapper_t::finish() noexcept {
    if (inner_ && !completed_) {
        completed_ = true;
        try {
            inner_->complete();
        } catch (...) {
            // Completing on destruction is best effort.
        }
    }
    inner_.reset();
}

void percent_progress_monitor_wrapper_t::set_label(std::string_view label) {
    if (!completed_ && inner_) {
        inner_->set_label(label);
    }
}

void percent_progress_monitor_wrapper_t::set_percent(std::uint8_t percent) {
    if (!completed_ && inner_) {
        inner_->set_percent(percent);
    }
}

void percent_progress_monitor_wrapper_t::complete() {
    if (completed_) {
        return;
    }
    completed_ = true;
    if (inner_) {
        inner_->complete();
    }
}

void percent_progress_monitor_wrapper_t::write_message(std::string_view message) {
    if (inner_) {
        inner_->write_message(message);
    }
}

}  // namespace corlith
