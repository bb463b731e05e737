#pragma once

// A cursor over the bytes of one CAM record: packed integers of the field
// widths, raw bytes, texts and list counts, each read from what the previous
// field left. Nothing is read beyond the record; a field that does not fit is
// "failed to unpack value; chunk too short", like a cut packed integer.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/assertion.h"
#include "core/codec/packed_int.h"
#include "core/span_utils.h"

namespace corlith::analysis::cam {

class cam_record_reader_t {
public:
    explicit cam_record_reader_t(std::span<const std::uint8_t> bytes) noexcept : bytes_(bytes) {}

    [[nodiscard]] std::span<const std::uint8_t> rest() const noexcept { return bytes_; }
    [[nodiscard]] bool empty() const noexcept { return bytes_.empty(); }

    /// One raw byte: a kind, tag, presence or flag byte.
    std::uint8_t byte() {
        if (bytes_.empty()) {
            CORLITH_FAIL("failed to unpack value; chunk too short");
        }
        const std::uint8_t value = bytes_[0];
        bytes_ = bytes_.subspan(1);
        return value;
    }

    /// A flag byte: 0 is false, any other value true.
    bool flag() { return byte() != 0; }

    std::int64_t i64() { return next<std::int64_t>(); }
    std::uint64_t u64() { return next<std::uint64_t>(); }
    std::uint32_t u32() { return next<std::uint32_t>(); }
    std::uint16_t u16() { return next<std::uint16_t>(); }

    /// A presence flag and, when it is set, a packed integer.
    template <packed_int_value T>
    std::optional<T> optional() {
        if (!flag()) {
            return std::nullopt;
        }
        return next<T>();
    }

    /// A text as a view into the record: a packed length and that many bytes;
    /// a length beyond the record takes the bytes up to its end.
    std::string_view text_view() {
        const auto length = unpack_int<std::uint64_t>(bytes_);
        bytes_ = span_skip(bytes_, length.length);
        const std::size_t taken =
            length.value < bytes_.size() ? static_cast<std::size_t>(length.value) : bytes_.size();
        const std::string_view result(reinterpret_cast<const char*>(bytes_.data()), taken);
        bytes_ = bytes_.subspan(taken);
        return result;
    }

    /// A text copied out of the record.
    std::string text() { return std::string(text_view()); }

    /// A list count, checked before anything is sized from it: a negative
    /// count is std::length_error "vector too long"; a count whose elements,
    /// at `min_element_size` bytes each, cannot fit in the rest of the record
    /// is "failed to unpack value; chunk too short".
    std::size_t count(std::size_t min_element_size) {
        const std::int64_t value = i64();
        if (value < 0) {
            throw std::length_error("vector too long");
        }
        const auto n = static_cast<std::uint64_t>(value);
        if (min_element_size != 0 && n > bytes_.size() / min_element_size) {
            CORLITH_FAIL("failed to unpack value; chunk too short");
        }
        return static_cast<std::size_t>(n);
    }

private:
    template <packed_int_value T>
    T next() {
        const auto value = unpack_int<T>(bytes_);
        bytes_ = bytes_.subspan(value.length);
        return value.value;
    }

    std::span<const std::uint8_t> bytes_;
};

}  // namespace corlith::analysis::cam
