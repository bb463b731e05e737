#pragma once

// One warning of a capture's warning list.

#include <cstdint>
#include <string>

namespace corlith::jubrelformat::db {

/// One warning of the capture's list.
struct capture_warning_t {
    std::string title;
    std::string description;
    std::uint32_t category = 0;
    std::uint32_t severity = 0;
    friend bool operator==(const capture_warning_t&, const capture_warning_t&) = default;
};

}  // namespace corlith::jubrelformat::db
