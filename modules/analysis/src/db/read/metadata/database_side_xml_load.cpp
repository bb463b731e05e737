/*
 * Loads an optional side file of a database directory and turns each expected problem into a plain
 * false, so callers can go on with an empty model. An absent file is silent; one that is too large
 * or does not parse is logged as a warning first.
 */
#include "analysis/db/read/metadata/database_side_xml_load.h"

#include <system_error>

#include "core/logging/log.h"
#include "core/xml/xml_file.h"

namespace corlith::analysis {

bool load_database_side_xml(tinyxml2::XMLDocument& document, const std::filesystem::path& directory,
                            std::string_view file_name) {
    const std::filesystem::path path = directory / file_name;
    std::error_code error;
    // The overload with an error code does not throw when the check itself fails; it returns
    // false, and the file counts as absent.
    if (!std::filesystem::exists(path, error)) {
        return false;
    }
    try {
        const tinyxml2::XMLError result = xml::load_xml_description(document, path);
        if (result == tinyxml2::XML_SUCCESS) {
            return true;
        }
        const char* detail = document.ErrorStr();
        CORLITH_LOG(warn) << "Ignoring " << file_name << ": " << tinyxml2::XMLDocument::ErrorIDToName(result)
                          << (detail != nullptr ? std::string(" (") + detail + ")" : std::string());
    } catch (const xml::description_file_too_large_t& too_large) {
        CORLITH_LOG(warn) << "Ignoring " << file_name << ": " << too_large.what();
    }
    return false;
}

}  // namespace corlith::analysis
