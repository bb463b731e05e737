#include "core/assertion.h"

namespace corlith {

assertion_failure_t::assertion_failure_t(const std::string& message, const source_location_t& location)
    : std::runtime_error(message), location_(location) {}

assertion_failure_t::~assertion_failure_t() = default;

const char* assertion_failure_t::what() const noexcept {
    return std::runtime_error::what();
}

void throw_assertion_failure(const char* message, const source_location_t& location) {
    throw assertion_failure_t(message, location);
}

}  // namespace corlith
