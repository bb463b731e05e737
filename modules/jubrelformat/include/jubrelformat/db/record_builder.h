#pragma once

// Builds one record of the machine's GPU timeline streams into a buffer sized
// for the record's largest encoding: packed integers, raw bytes, texts and
// byte blocks (each a packed length and the bytes).

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "core/assertion.h"
#include "db/codec/codec.h"

namespace corlith::jubrelformat::db::detail {

class record_builder_t {
public:
    explicit record_builder_t(std::size_t capacity) : bytes_(capacity), rest_(bytes_) {}

    /// 64-bit values are written signed, 32-bit ones as they are.
    template <typename T>
    void packed(T value) {
        std::array<std::uint8_t, corlith::db::codec::max_packed_size> scratch{};
        std::size_t used = 0;
        if constexpr (std::is_same_v<T, std::uint64_t>) {
            used = corlith::db::codec::encode_packed(std::span(scratch), static_cast<std::int64_t>(value));
        } else {
            used = corlith::db::codec::encode_packed(std::span(scratch), value);
        }
        if (rest_.size() < used) {
            CORLITH_FAIL("unexpected short write");
        }
        std::copy_n(scratch.begin(), used, rest_.begin());
        rest_ = rest_.subspan(used);
    }
    void raw(std::uint8_t value) {
        if (rest_.empty()) {
            CORLITH_FAIL("unexpected short write");
        }
        rest_[0] = value;
        rest_ = rest_.subspan(1);
    }
    void text(const std::string& value) {
        block(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()));
    }
    void block(std::span<const std::uint8_t> value) {
        packed(static_cast<std::int64_t>(value.size()));
        if (rest_.size() < value.size()) {
            CORLITH_FAIL("n <= s.size()");
        }
        std::copy(value.begin(), value.end(), rest_.begin());
        rest_ = rest_.subspan(value.size());
    }
    /// A packed count and the texts.
    void texts(const std::vector<std::string>& values) {
        packed(static_cast<std::int64_t>(values.size()));
        for (const std::string& value : values) {
            text(value);
        }
    }
    template <typename T>
    void optional(const std::optional<T>& value) {
        raw(value ? 1 : 0);
        if (value) {
            packed(*value);
        }
    }

    [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept {
        return std::span<const std::uint8_t>(bytes_.data(), bytes_.size() - rest_.size());
    }

private:
    std::vector<std::uint8_t> bytes_;
    std::span<std::uint8_t> rest_;
};

/// The largest encoding of a label list.
[[nodiscard]] inline std::size_t texts_size(const std::vector<std::string>& values) noexcept {
    std::size_t size = corlith::db::codec::max_packed_size;
    for (const std::string& value : values) {
        size += corlith::db::codec::max_packed_size + value.size();
    }
    return size;
}

}  // namespace corlith::jubrelformat::db::detail
