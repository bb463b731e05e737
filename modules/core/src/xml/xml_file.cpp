/*
 * Loads an XML description into the caller's document and refuses an oversized regular file before
 * reading it. The refusal is an exception, while failures to open or parse come back as tinyxml2
 * error codes, so callers have two kinds of failure to handle.
 */
#include "core/xml/xml_file.h"

#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>

#include "core/logging/log.h"

namespace corlith::xml {

namespace {

std::string too_large_text(const std::filesystem::path& path, std::uint64_t size) {
    std::ostringstream text;
    text << "Refusing to read ";
    logging::detail::write_quoted_path(text, path);
    text << ": its " << size << " bytes exceed the limit of " << max_description_file_size
         << " bytes for description files";
    return text.str();
}

}  // namespace

description_file_too_large_t::description_file_too_large_t(const std::filesystem::path& path, std::uint64_t size)
    : std::runtime_error(too_large_text(path, size)) {}

tinyxml2::XMLError load_xml_description(tinyxml2::XMLDocument& document, const std::filesystem::path& path) {
    // Closes the file on each way out, the throw below included; unique_ptr skips the deleter when
    // fopen returned null.
    const std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) {
        return tinyxml2::XML_ERROR_FILE_COULD_NOT_BE_OPENED;
    }
    // The size of what was opened, not of whatever the name points to now.
    struct stat status{};
    // A file of exactly the limit still loads.
    if (::fstat(::fileno(file.get()), &status) == 0 && S_ISREG(status.st_mode) &&
        static_cast<std::uint64_t>(status.st_size) > max_description_file_size) {
        throw description_file_too_large_t(path, static_cast<std::uint64_t>(status.st_size));
    }
    return document.LoadFile(file.get());
}

}  // namespace corlith::xml
