#pragma once

// Progress of image metadata processing: one state for the whole walk over a
// capture's images, and one step counter per image that the extraction
// advances. Percentages only ever rise.

#include <cstdint>

#include "core/progress/percent_progress_monitor.h"

namespace corlith::elfdwarf {

/// Shared by all images of one walk.
struct image_progress_state_t {
    percent_progress_monitor_t& monitor;
    /// Index of the image being processed, from 0.
    std::uint64_t current = 0;
    /// Number of candidate images.
    std::uint64_t count = 0;
    /// Highest percentage reported so far.
    std::uint8_t last_percent = 0;
};

/// The steps of one image. The walk's percentage is the images done so far
/// plus this image's share of one image.
class image_progress_t {
public:
    explicit image_progress_t(image_progress_state_t& state) noexcept : state_(state) {}

    /// Replaces the step total; reports when it is not below the steps done.
    void set_step_count(std::uint64_t step_count);
    /// Takes one step and reports, unless that would pass the step total.
    void step();

    [[nodiscard]] std::uint64_t step_count() const noexcept { return step_count_; }
    [[nodiscard]] std::uint64_t steps_done() const noexcept { return steps_done_; }

private:
    void report();

    image_progress_state_t& state_;
    std::uint64_t step_count_ = 1;
    std::uint64_t steps_done_ = 0;
};

}  // namespace corlith::elfdwarf
