#pragma once

// Helpers of the CAM tests: byte buffers of records and the message of an
// assertion failure an action raises.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/assertion.h"
#include "db/codec/codec.h"

namespace corlith::analysis::cam::testing {

using bytes_t = std::vector<std::uint8_t>;

/// Runs `action` and returns the message of the assertion failure it raised,
/// or "<no failure>".
template <typename Action>
std::string failure_of(Action&& action) {
    try {
        action();
    } catch (const assertion_failure_t& failure) {
        return failure.what();
    }
    return "<no failure>";
}

/// As `failure_of`, for the standard length error of a negative count.
template <typename Action>
std::string length_error_of(Action&& action) {
    try {
        action();
    } catch (const std::length_error& error) {
        return error.what();
    }
    return "<no failure>";
}

inline bytes_t concat(std::initializer_list<bytes_t> parts) {
    bytes_t result;
    for (const auto& part : parts) {
        result.insert(result.end(), part.begin(), part.end());
    }
    return result;
}

inline bytes_t text_bytes(const std::string& text) {
    bytes_t result{static_cast<std::uint8_t>(text.size())};
    result.insert(result.end(), text.begin(), text.end());
    return result;
}

/// Builds a record field by field with the database's field encoders.
class field_encoder_t {
public:
    field_encoder_t() = default;
    field_encoder_t(const field_encoder_t&) = delete;
    field_encoder_t& operator=(const field_encoder_t&) = delete;

    field_encoder_t& byte(std::uint8_t value) { return put(::corlith::db::codec::pack_byte(out_, value)); }
    field_encoder_t& i64(std::int64_t value) { return put(::corlith::db::codec::pack_signed_varint(out_, value)); }
    field_encoder_t& u64(std::uint64_t value) { return i64(static_cast<std::int64_t>(value)); }
    field_encoder_t& u32(std::uint32_t value) { return put(::corlith::db::codec::pack_signed_varint_u32(out_, value)); }
    /// A presence byte and, when present, the value.
    field_encoder_t& optional(std::optional<std::int64_t> value) {
        return put(::corlith::db::codec::pack_optional_i64(out_, value));
    }
    field_encoder_t& text(std::string_view value) { return put(::corlith::db::codec::pack_string(out_, value)); }
    field_encoder_t& bytes(std::span<const std::uint8_t> value) {
        return put(::corlith::db::codec::pack_byte_range(out_, value));
    }

    [[nodiscard]] bytes_t done() const {
        return bytes_t(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(buffer_.size() - out_.size()));
    }

private:
    field_encoder_t& put(std::span<std::uint8_t> rest) {
        out_ = rest;
        return *this;
    }

    bytes_t buffer_ = bytes_t(4096);
    std::span<std::uint8_t> out_{buffer_};
};

}  // namespace corlith::analysis::cam::testing
