#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/assertion.h"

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

}  // namespace corlith::analysis::cam::testing
