#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace orvane::pipe {

/// Where an exception of the library is raised: the function, the source file
/// (relative to the source tree when it lies inside it) and the line.
struct PipeLocation {
    std::string m_Function;
    std::string m_File;
    std::uint32_t m_Line = 0;

    PipeLocation(const char* function, const char* file, std::uint32_t line);

    /// " at function <function> [<file>:<line>]".
    [[nodiscard]] std::string AsString() const;
};

/// The exception of malformed input and failed checks of the library.
class ProfilingException : public std::exception {
public:
    explicit ProfilingException(const std::string& message);
    ProfilingException(const std::string& message, const PipeLocation& location);

    [[nodiscard]] const char* what() const noexcept override { return m_Message.c_str(); }

private:
    std::string m_Message;
};

/// Raised where an argument is not acceptable.
class InvalidArgumentException : public ProfilingException {
public:
    using ProfilingException::ProfilingException;
};

}  // namespace orvane::pipe

/// The location of the statement that uses it.
#define PIPE_LOCATION() ::orvane::pipe::PipeLocation(__func__, __FILE__, __LINE__)
