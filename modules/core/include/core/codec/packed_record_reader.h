#pragma once

// Reads the fields of one stored record in order: packed integers, single
// bytes, entry counts and optional values, each from the bytes after the
// previous field. Records that end early are internal errors.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/assertion.h"
#include "core/codec/packed_int.h"

namespace corlith {

class packed_record_reader_t {
public:
    explicit packed_record_reader_t(std::span<const std::uint8_t> bytes) noexcept : rest_(bytes) {}

    /// The next packed integer, to the width `T`.
    template <packed_int_value T>
    T packed() {
        const unpacked_t<T> value = unpack_int<T>(rest_);
        rest_ = rest_.subspan(value.length);
        return value.value;
    }

    /// The next single byte.
    std::uint8_t byte() {
        if (rest_.empty()) {
            CORLITH_FAIL("failed to unpack value; chunk too short");
        }
        const std::uint8_t value = rest_[0];
        rest_ = rest_.subspan(1);
        return value;
    }

    /// A packed count of entries of at least `min_entry_size` bytes each:
    /// refused, before anything is reserved for the entries, when it is
    /// negative or when the rest of the record cannot hold that many.
    std::size_t count(std::size_t min_entry_size) {
        const auto count = packed<std::int64_t>();
        if (count < 0 || static_cast<std::uint64_t>(count) > rest_.size() / min_entry_size) {
            CORLITH_FAIL("failed to unpack value; chunk too short");
        }
        return static_cast<std::size_t>(count);
    }

    /// A flag byte and, when it is not 0, a packed value of the width `T`.
    template <packed_int_value T>
    std::optional<T> optional_packed() {
        if (byte() == 0) {
            return std::nullopt;
        }
        return packed<T>();
    }

    /// The bytes not read yet.
    [[nodiscard]] std::size_t remaining() const noexcept { return rest_.size(); }

private:
    std::span<const std::uint8_t> rest_;
};

}  // namespace corlith
