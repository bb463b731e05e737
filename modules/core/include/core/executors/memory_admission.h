#pragma once

// Which of several pieces of work may start, when each holds about as much
// memory as an estimate says: pieces run side by side only while their
// estimates fit a budget together, and one larger than the budget runs
// while no other does. What is held at once is thus at most the larger of
// the budget and the largest estimate. A piece that learns, while it runs,
// that it holds less than its estimate can lower the estimate, making room
// for others.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace corlith {

/// Not safe on several threads at once: the caller keeps it under the lock
/// that guards its own record of what runs.
class memory_admission_t {
public:
    /// `estimates[i]` is what piece i holds; pieces are taken in that order.
    memory_admission_t(std::vector<std::uint64_t> estimates, std::uint64_t budget,
                       std::size_t most_at_once = std::numeric_limits<std::size_t>::max())
        : estimates_(std::move(estimates)),
          started_(estimates_.size(), 0),
          budget_(budget),
          most_at_once_(std::max<std::size_t>(1, most_at_once)) {}

    /// The first piece not started whose estimate fits beside those running,
    /// or the first not started when none runs, counted as running from now
    /// on; none while no piece left fits, or `most_at_once` run. While the
    /// next in order does not fit, a later one that does is taken.
    [[nodiscard]] std::optional<std::size_t> start_next() {
        if (running_ >= most_at_once_) {
            return std::nullopt;
        }
        while (first_unstarted_ < started_.size() && started_[first_unstarted_] != 0) {
            ++first_unstarted_;
        }
        // Nothing starts beside a piece larger than the budget, not even one
        // estimated at nothing.
        const bool over = running_bytes_ > budget_;
        const std::uint64_t room = over ? 0 : budget_ - running_bytes_;
        for (std::size_t i = first_unstarted_; i < started_.size(); ++i) {
            if (started_[i] == 0 && (running_ == 0 || (!over && estimates_[i] <= room))) {
                started_[i] = 1;
                ++running_;
                running_bytes_ += estimates_[i];
                return i;
            }
        }
        return std::nullopt;
    }

    /// Piece `i`, started and not ended, holds at most `estimate` from now
    /// on. Only a lower estimate is taken: what was admitted beside the
    /// piece fitted its earlier estimate, and still fits.
    void revise(std::size_t i, std::uint64_t estimate) {
        if (i >= started_.size() || started_[i] == 0 || estimate >= estimates_[i]) {
            return;
        }
        running_bytes_ -= estimates_[i] - estimate;
        estimates_[i] = estimate;
    }

    /// Piece `i`, started, has ended and holds nothing now.
    void finish(std::size_t i) {
        --running_;
        running_bytes_ -= estimates_[i];
    }

    [[nodiscard]] std::size_t running() const noexcept { return running_; }

    /// Whether a piece has not started yet (and may wait for room).
    [[nodiscard]] bool waiting() const noexcept {
        return std::find(started_.begin() + static_cast<std::ptrdiff_t>(first_unstarted_), started_.end(), 0) !=
               started_.end();
    }

private:
    std::vector<std::uint64_t> estimates_;
    std::vector<char> started_;
    std::uint64_t budget_;
    std::size_t most_at_once_;
    std::size_t first_unstarted_ = 0;
    std::size_t running_ = 0;
    std::uint64_t running_bytes_ = 0;
};

}  // namespace corlith
