#pragma once

// Loading XML description files, with a limit on the size of what is
// loaded.

#include <cstdint>
#include <filesystem>
#include <stdexcept>

#include <tinyxml2.h>

namespace corlith::xml {

/// The largest XML description file (captured.xml, the side files of the
/// analysis database) that is read: larger ones are refused before a byte of
/// them is loaded, since a description is loaded whole into memory.
inline constexpr std::uint64_t max_description_file_size = 64ULL * 1024 * 1024;

/// A description file larger than `max_description_file_size`. Its text
/// names the file and its size.
class description_file_too_large_t : public std::runtime_error {
public:
    description_file_too_large_t(const std::filesystem::path& path, std::uint64_t size);
};

/// Loads the XML file at `path` into `document`. A file that cannot be opened
/// gives XML_ERROR_FILE_COULD_NOT_BE_OPENED, otherwise the result is the XML
/// library's. A file larger than `max_description_file_size` raises
/// description_file_too_large_t without being read.
[[nodiscard]] tinyxml2::XMLError load_xml_description(tinyxml2::XMLDocument& document,
                                                      const std::filesystem::path& path);

}  // namespace corlith::xml
