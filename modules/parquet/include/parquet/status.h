#pragma once

// The outcome of a Parquet operation: success, or the text of what failed
// (DuckDB's own error text when DuckDB refused the operation). Nothing in this
// library throws for a failed operation; callers turn a status into their own
// kind of error.

#include <string>
#include <utility>
#include <variant>

namespace corlith::parquet {

class status_t {
public:
    status_t() = default;

    [[nodiscard]] static status_t ok() { return {}; }
    [[nodiscard]] static status_t error(std::string text) { return status_t(std::move(text)); }

    [[nodiscard]] bool is_ok() const noexcept { return !failed_; }
    /// The failure text; empty on success.
    [[nodiscard]] const std::string& text() const noexcept { return text_; }

private:
    explicit status_t(std::string text) : failed_(true), text_(std::move(text)) {}

    bool failed_ = false;
    std::string text_;
};

/// A value, or the status of why there is none.
template <typename T>
class result_t {
public:
    result_t(T value) : state_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
    result_t(status_t status) : state_(std::move(status)) {}  // NOLINT(google-explicit-constructor)

    [[nodiscard]] bool is_ok() const noexcept { return std::holds_alternative<T>(state_); }
    /// The failure; an OK status when a value is held.
    [[nodiscard]] status_t status() const {
        return is_ok() ? status_t::ok() : std::get<status_t>(state_);
    }
    [[nodiscard]] T& value() { return std::get<T>(state_); }
    [[nodiscard]] T take() { return std::move(std::get<T>(state_)); }

private:
    std::variant<T, status_t> state_;
};

}  // namespace corlith::parquet
