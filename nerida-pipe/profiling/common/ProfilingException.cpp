#include "nerida-pipe/profiling/common/ProfilingException.h"

#include <cstring>

namespace orvane::pipe {

namespace {

/// The file as named from the source tree's root. The compiler sees either
/// the absolute path or one relative to the build folder (which lies inside
/// the tree); any other path stays whole.
std::string SourceRelativePath(const char* file) {
    const char* root = NERIDA_PIPE_SOURCE_ROOT;
    const std::size_t rootLength = std::strlen(root);
    if (std::strncmp(file, root, rootLength) == 0) {
        return file + rootLength;
    }
    if (std::strncmp(file, "../", 3) != 0 && std::strncmp(file, "./", 2) != 0) {
        return file;
    }
    while (std::strncmp(file, "../", 3) == 0 || std::strncmp(file, "./", 2) == 0) {
        file += file[1] == '/' ? 2 : 3;
    }
    return file;
}

}  // namespace

PipeLocation::PipeLocation(const char* function, const char* file, std::uint32_t line)
    : m_Function(function), m_File(SourceRelativePath(file)), m_Line(line) {}

std::string PipeLocation::AsString() const {
    return " at function " + m_Function + " [" + m_File + ":" + std::to_string(m_Line) + "]";
}

ProfilingException::ProfilingException(const std::string& message) : m_Message(message) {}

ProfilingException::ProfilingException(const std::string& message, const PipeLocation& location)
    : m_Message(message + location.AsString()) {}

}  // namespace orvane::pipe
