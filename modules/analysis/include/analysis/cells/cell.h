#pragma once

// One report table cell as a value: empty, an integer, a double, a count with
// the total it is a share of, or histogram buckets. The derived metrics make
// cells; report output writes, ranks and clamps them (analysis/report/cell_value.h).

#include <cstdint>
#include <utility>
#include <variant>
#include <vector>

namespace corlith::analysis::report {

/// A count and the total it is a share of.
struct number_percent_value_t {
    std::int64_t value = 0;
    std::int64_t total = 0;

    friend bool operator==(const number_percent_value_t&, const number_percent_value_t&) = default;
};

/// Bucket counts and the largest of them.
struct histogram_value_t {
    std::vector<std::int64_t> buckets;
    std::int64_t maximum = 0;

    friend bool operator==(const histogram_value_t&, const histogram_value_t&) = default;
};

class cell_value_t {
public:
    enum class type_t : std::uint8_t {
        empty = 0,
        integer = 1,
        floating = 2,
        number_percent = 3,
        histogram = 4,
    };

    cell_value_t() noexcept = default;
    explicit cell_value_t(std::int64_t value) noexcept : value_(std::in_place_index<1>, value) {}
    explicit cell_value_t(double value) noexcept : value_(std::in_place_index<2>, value) {}
    explicit cell_value_t(number_percent_value_t value) noexcept : value_(std::in_place_index<3>, value) {}
    explicit cell_value_t(histogram_value_t value) noexcept : value_(std::in_place_index<4>, std::move(value)) {}

    [[nodiscard]] static cell_value_t make_integer(std::int64_t value) noexcept { return cell_value_t(value); }
    [[nodiscard]] static cell_value_t make_floating(double value) noexcept { return cell_value_t(value); }
    [[nodiscard]] static cell_value_t make_number_percent(std::int64_t value, std::int64_t total) noexcept {
        return cell_value_t(number_percent_value_t{value, total});
    }
    [[nodiscard]] static cell_value_t make_histogram(std::vector<std::int64_t> buckets, std::int64_t maximum) noexcept {
        return cell_value_t(histogram_value_t{std::move(buckets), maximum});
    }

    [[nodiscard]] type_t get_type() const noexcept;
    [[nodiscard]] bool is_empty() const noexcept { return value_.index() == 0; }

    /// empty → `fallback`; integer → the value; floating → the value
    /// truncated toward zero; any other kind fails "Unexpected
    /// cell_value_t::type_t".
    [[nodiscard]] std::int64_t get_integer_or(std::int64_t fallback) const;
    /// empty → `fallback`; floating → the value; integer → as a double; any
    /// other kind fails likewise.
    [[nodiscard]] double get_double_or(double fallback) const;
    /// empty → {0, 0}; number_percent → the pair; any other kind fails.
    [[nodiscard]] const number_percent_value_t& get_number_percent() const;
    /// empty → no buckets, maximum 0; histogram → it; any other kind fails.
    [[nodiscard]] const histogram_value_t& get_histogram() const;

    /// Checked access to one kind's payload; another kind raises
    /// std::bad_variant_access.
    template <typename T>
    [[nodiscard]] const T& get() const {
        return std::get<T>(value_);
    }
    template <typename T>
    [[nodiscard]] T& get() {
        return std::get<T>(value_);
    }

    friend bool operator==(const cell_value_t&, const cell_value_t&) = default;

private:
    std::variant<std::monostate, std::int64_t, double, number_percent_value_t, histogram_value_t> value_;
};

/// The shared empty payloads.
[[nodiscard]] const number_percent_value_t& empty_number_percent() noexcept;
[[nodiscard]] const histogram_value_t& empty_histogram() noexcept;

}  // namespace corlith::analysis::report
