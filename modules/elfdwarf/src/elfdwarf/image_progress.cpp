/*
 * Turns the steps done within one image into a percentage over all images. The monitor hears of it
 * only when it exceeds the last one shown, which the shared state keeps from image to image.
 */
#include "elfdwarf/image_progress.h"

#include <algorithm>

namespace corlith::elfdwarf {

void image_progress_t::set_step_count(std::uint64_t step_count) {
    step_count_ = step_count;
    if (step_count_ >= steps_done_) {
        report();
    }
}

void image_progress_t::step() {
    if (steps_done_ + 1 > step_count_) {
        return;
    }
    ++steps_done_;
    report();
}

void image_progress_t::report() {
    const std::uint64_t count = state_.count;
    if (count == 0) {
        return;
    }
    std::uint64_t image_share = 0;
    if (step_count_ != 0) {
        image_share = steps_done_ >= step_count_ ? 100 : steps_done_ * 100 / step_count_;
    }
    const std::uint64_t done = state_.current >= count ? 100 : state_.current * 100 / count;
    // Each term rounds down on its own: 1 of 4 images and 1 of 10 steps give 25 + 10 / 4 = 27.
    const auto percent = static_cast<std::uint8_t>(std::min<std::uint64_t>(done + image_share / count, 255));
    if (percent > state_.last_percent) {
        state_.last_percent = percent;
        state_.monitor.set_percent(std::min<std::uint8_t>(percent, 100));
        if (percent > 99) {
            state_.monitor.complete();
        }
    }
}

}  // namespace corlith::elfdwarf
