#pragma once

// Internal checks of the analyser: CORLITH_CHECK and CORLITH_FAIL raise
// assertion_failure_t with the failed expression and where it sits.

#include <stdexcept>
#include <string>

#include "core/source_location.h"

namespace corlith {

/// Raised when an internal expectation of the analyser does not hold. The
/// message is the checked expression as written, or a short description.
class assertion_failure_t : public std::runtime_error {
public:
    assertion_failure_t(const std::string& message, const source_location_t& location);
    assertion_failure_t(const assertion_failure_t&) = default;
    assertion_failure_t& operator=(const assertion_failure_t&) = default;
    ~assertion_failure_t() override;

    [[nodiscard]] const char* what() const noexcept override;
    [[nodiscard]] const source_location_t& location() const noexcept { return location_; }

private:
    source_location_t location_;
};

/// Throws an assertion failure for `message` at `location`.
[[noreturn]] void throw_assertion_failure(const char* message, const source_location_t& location);

}  // namespace corlith

/// Checks an internal condition; a false condition raises assertion_failure_t
/// naming the expression and the statement's location.
#define CORLITH_CHECK(expression)                                                       \
    do {                                                                                \
        if (!(expression)) {                                                            \
            ::corlith::throw_assertion_failure(#expression, CORLITH_SOURCE_LOCATION);   \
        }                                                                               \
    } while (false)

/// Raises an assertion failure with a fixed description.
#define CORLITH_FAIL(message) ::corlith::throw_assertion_failure((message), CORLITH_SOURCE_LOCATION)
