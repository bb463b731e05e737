#pragma once

// The error raised for a YBRT trace that the analyser cannot decode.

#include <stdexcept>
#include <string>

namespace corlith::ybrt {

/// A YBRT trace that the analyser cannot decode: the message says why.
class ybrt_exception_t : public std::runtime_error {
public:
    explicit ybrt_exception_t(const std::string& message) : std::runtime_error(message) {}
    explicit ybrt_exception_t(const char* message) : std::runtime_error(message) {}
};

}  // namespace corlith::ybrt
