#pragma once

// Pass one's learning of the capture's clocks: the sync-thread offsets and
// the timestamp summary that map perf times into capture time.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/types/delta_timestamp.h"
#include "core/types/timestamp_tuple.h"
#include "jubrelformat/state/frame_index/frame_index.h"

namespace corlith::jubrelformat::state {

/// Learns the perf clock's offset from the capture daemon's sync thread,
/// which renames itself to "kds-<microseconds>-" on the monotonic-delta scale
/// while the kernel stamps each rename with the perf clock.
struct mostekd_modern_sync_thread_tracker_t {
    static constexpr std::uint64_t unknown_offset = std::numeric_limits<std::uint64_t>::max();

    std::uint64_t best_perf_offset = unknown_offset;
    std::uint64_t candidate_value = 0;
    std::uint32_t sync_thread_id = 0;
    std::uint32_t candidate_thread_id = 0;
    bool switched_off = false;

    /// One rename of thread `tid` to `name` at perf-clock time `perf_time`.
    void observe(std::uint32_t tid, std::uint64_t perf_time, std::string_view name);
};

/// The number between "kds-" and the final "-" of a sync-thread name: one
/// leading "+" is skipped; anything but decimal digits that fit 64 bits reads 0.
[[nodiscard]] std::uint64_t parse_sync_thread_number(std::string_view digits);

/// Pairs of (generic counter value, monotonic-raw time) that relate the
/// statistical-profiling counter to the capture's clock.
struct mostekd_spe_sync_thread_tracker_t {
    std::map<std::uint64_t, std::uint64_t> points;
    /// Counter frequency in Hz; 0 while unknown.
    std::uint64_t frequency = 0;

    void add(std::uint64_t frequency_hz, std::span<const std::pair<std::uint64_t, std::uint64_t>> new_points);
};

/// What the tracker keeps of the capture's summary frame.
struct timestamp_summary_t {
    /// The summary's monotonic time: the origin of the monotonic-delta scale.
    std::uint64_t monotonic_base = 0;
    std::optional<std::uint64_t> clock_monotonic_start;
    /// The summary carried the attribute "nosync".
    bool nosync = false;
    /// Wall-clock time of the capture's start.
    std::uint64_t realtime = 0;
};

/// The statistical-profiling counter mapping: sorted points (counter value,
/// monotonic-raw time), the ratio of nanoseconds to ticks in lowest terms,
/// and the point used last.
struct spe_timestamp_mapping_t {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> points;
    std::uint64_t numerator = 0;
    std::uint64_t denominator = 0;
    std::size_t last_index = 0;
};

/// The condensed clocks of one virtual machine.
struct timesync_info_t {
    std::optional<spe_timestamp_mapping_t> spe_timestamp_mapper;
    std::uint64_t monotonic_base = 0;
    std::uint64_t clock_monotonic_start = 0;
    bool has_clock_monotonic_start = false;
    std::uint64_t perf_clock_base = 0;
    /// The earliest event, in nanoseconds since the monotonic base.
    delta_timestamp_t earliest_monotonic_delta = delta_timestamp_t::zero;
    /// Latest minus earliest event.
    delta_timestamp_t duration = delta_timestamp_t::zero;
    bool nosync = false;
    bool perf_clock_is_monotonic = false;
};

/// Follows every timestamp of one virtual machine through pass one: the
/// range seen per clock, the perf clock's relation to the monotonic clock and
/// the statistical-profiling sync points; `compute_timesync_info` condenses it.
class timestamp_tracker_t {
public:
    struct bounds_t {
        std::uint64_t minimum = std::numeric_limits<std::uint64_t>::max();
        std::uint64_t maximum = 0;

        [[nodiscard]] bool empty() const noexcept { return minimum > maximum; }
        void widen(std::uint64_t t) noexcept {
            minimum = std::min(minimum, t);
            maximum = std::max(maximum, t);
        }
    };

    explicit timestamp_tracker_t(frame_index_t& frame_index) : frame_index_(frame_index) {}

    /// Records `timestamp` and returns it in the best form known so far;
    /// times before the capture's origin come back as (none, 0).
    [[nodiscard]] timestamp_tuple_t track_clock_timestamp(clock_source_t source, std::uint64_t timestamp);

    /// A thread rename stamped with the perf clock.
    void observe_sync_thread_comm(std::uint32_t tid, std::uint64_t perf_time, std::string_view name);

    /// The sync points of one perf sync-thread frame. A second, different
    /// non-zero frequency raises std::invalid_argument.
    void add_spe_sync_points(std::uint64_t frequency_hz,
                             std::span<const std::pair<std::uint64_t, std::uint64_t>> points);

    /// The capture's summary; a second one raises assertion_failure_t.
    void set_summary(const timestamp_summary_t& summary);

    /// Condenses the clocks. Without a summary: codec_exception_t code 27.
    [[nodiscard]] timesync_info_t compute_timesync_info() const;

    [[nodiscard]] frame_index_t& frame_index() noexcept { return frame_index_; }
    [[nodiscard]] const std::optional<timestamp_summary_t>& summary() const noexcept { return summary_; }
    [[nodiscard]] const mostekd_modern_sync_thread_tracker_t& sync_thread() const noexcept { return modern_; }
    [[nodiscard]] const mostekd_spe_sync_thread_tracker_t& spe_sync() const noexcept { return spe_; }
    /// The range seen of clock `source` (perf, daemon, monotonic_delta or monotonic).
    [[nodiscard]] const bounds_t& bounds(clock_source_t source) const;

private:
    frame_index_t& frame_index_;
    mostekd_modern_sync_thread_tracker_t modern_;
    mostekd_spe_sync_thread_tracker_t spe_;
    std::optional<timestamp_summary_t> summary_;
    // An explicitly known perf clock base (start, end). Nothing sets it yet:
    // no frame of a capture carries it, so it stays unset and
    // compute_timesync_info falls through to the other sources.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> explicit_perf_base_;
    // Indexed by clock source 1 to 4.
    bounds_t bounds_[4];
};

}  // namespace corlith::jubrelformat::state
