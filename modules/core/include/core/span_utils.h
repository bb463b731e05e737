#pragma once

// Checked first-n and skip-n views of spans.

#include <cstddef>
#include <span>

#include "core/assertion.h"

namespace corlith {

/// The first `n` elements of `s`; `n` must not exceed the span's size.
template <typename T, std::size_t Extent>
[[nodiscard]] std::span<T> span_first(std::span<T, Extent> s, std::size_t n) {
    CORLITH_CHECK(n <= s.size());
    return std::span<T>(s).first(n);
}

/// `s` without its first `n` elements; `n` must not exceed the span's size.
template <typename T, std::size_t Extent>
[[nodiscard]] std::span<T> span_skip(std::span<T, Extent> s, std::size_t n) {
    CORLITH_CHECK(n <= s.size());
    return std::span<T>(s).subspan(n);
}

}  // namespace corlith
