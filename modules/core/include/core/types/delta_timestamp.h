#pragma once

// Times of a capture as signed nanoseconds since its earliest event.

#include <compare>
#include <cstdint>
#include <ostream>

namespace corlith {

/// A time of the capture: signed nanoseconds since its earliest event.
class delta_timestamp_t {
public:
    constexpr delta_timestamp_t() = default;
    constexpr explicit delta_timestamp_t(std::int64_t nanoseconds) noexcept : nanoseconds_(nanoseconds) {}

    [[nodiscard]] constexpr std::int64_t count() const noexcept { return nanoseconds_; }

    /// The capture's earliest event.
    static const delta_timestamp_t zero;
    /// A time before the capture's origin, or one without a clock.
    static const delta_timestamp_t before_start;

    friend constexpr auto operator<=>(const delta_timestamp_t&, const delta_timestamp_t&) = default;

    friend std::ostream& operator<<(std::ostream& out, const delta_timestamp_t& value) {
        return out << value.nanoseconds_ << "ns";
    }

private:
    std::int64_t nanoseconds_ = 0;
};

inline constexpr delta_timestamp_t delta_timestamp_t::zero{0};
inline constexpr delta_timestamp_t delta_timestamp_t::before_start{-1};

}  // namespace corlith
