#pragma once

// Timestamps together with the clock they were taken with.

#include <compare>
#include <cstdint>
#include <ostream>

namespace corlith {

/// The clock a timestamp was taken with.
enum class clock_source_t : std::uint32_t {
    /// No timestamp known.
    none = 0,
    perf = 1,
    daemon = 2,
    /// Signed differences of the monotonic clock.
    monotonic_delta = 3,
    monotonic = 4,
};

/// A timestamp together with the clock that produced it. Timestamps of
/// `monotonic_delta` are signed numbers, all others unsigned.
struct timestamp_tuple_t {
    clock_source_t clock_source = clock_source_t::none;
    std::uint64_t timestamp = 0;

    /// Field-wise equality (see `timestamp_tuple_compare` for the order).
    friend bool operator==(const timestamp_tuple_t&, const timestamp_tuple_t&) = default;
};

/// Orders two tuples: a tuple without clock source is earlier than any tuple
/// with one and equivalent to every other tuple without one; tuples of the
/// same clock compare their timestamps (signed for `monotonic_delta`). Tuples
/// of two different clocks cannot be compared: std::invalid_argument
/// "cannot compare timestamp_tuple_t with different clock sources".
[[nodiscard]] std::weak_ordering timestamp_tuple_compare(const timestamp_tuple_t& a, const timestamp_tuple_t& b);

/// Whether `a` is earlier than `b`, under `timestamp_tuple_compare`.
[[nodiscard]] inline bool timestamp_tuple_less(const timestamp_tuple_t& a, const timestamp_tuple_t& b) {
    return timestamp_tuple_compare(a, b) < 0;
}

/// The earliest and latest tuple seen; `has_value` is false until the first.
struct timestamp_range_t {
    timestamp_tuple_t earliest;
    timestamp_tuple_t latest;
    bool has_value = false;
};

/// Widens `range` to include `tuple`. Ties keep the stored tuple. A tuple
/// that cannot be compared with the range raises std::invalid_argument and
/// leaves the range unchanged.
void timestamp_tuple_extend(timestamp_range_t& range, const timestamp_tuple_t& tuple);

std::ostream& operator<<(std::ostream& out, clock_source_t source);
std::ostream& operator<<(std::ostream& out, const timestamp_tuple_t& tuple);

}  // namespace corlith
