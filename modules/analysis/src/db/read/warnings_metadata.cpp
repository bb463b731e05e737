/*
 * Reads warnings.xml from a database directory into an ordered set of warnings. A file that fails
 * to load or lacks the warnings root gives an empty set, the same result as a file without
 * warnings.
 */
#include "analysis/db/read/warnings_metadata.h"

#include <tinyxml2.h>

#include <cstdio>
#include <memory>

#include "core/xml/xml_attributes.h"
#include "core/xml/xml_file.h"

namespace corlith::analysis {

std::set<warning_t> read_warnings_xml(const std::filesystem::path& database_directory) {
    std::set<warning_t> warnings;
    const std::filesystem::path path = database_directory / "warnings.xml";
    tinyxml2::XMLDocument document;
    if (xml::load_xml_description(document, path) != tinyxml2::XML_SUCCESS) {
        return warnings;
    }
    const tinyxml2::XMLElement* root = document.FirstChildElement("warnings");
    if (root == nullptr) {
        return warnings;
    }
    for (const tinyxml2::XMLElement* element = root->FirstChildElement("warning"); element != nullptr;
         element = element->NextSiblingElement("warning")) {
        warning_t warning;
        warning.title = std::string(xml::attribute_text(*element, "title"));
        // GetText returns null when the element has no leading text, as in an empty warning
        // element, and a std::string must not be built from null.
        const char* text = element->GetText();
        warning.description = text == nullptr ? std::string() : std::string(text);
        warning.category = parse_warning_category(xml::attribute_text(*element, "category_id"));
        warning.severity = parse_warning_severity(xml::attribute_text(*element, "severity"));
        // Entries that compare equal under the set's ordering collapse into one, and file order is
        // not kept.
        warnings.insert(std::move(warning));
    }
    return warnings;
}

}  // namespace corlith::analysis
