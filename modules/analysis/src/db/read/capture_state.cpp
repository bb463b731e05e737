/*
 * Reads the "state.xml" that describes a capture and accepts it only when its version equals the
 * one this code knows. One entry point reports an unusable file as an empty optional; the other is
 * for callers that expect the file to be valid and treat the same outcome as an internal failure.
 */
#include "analysis/db/read/capture_state.h"

#include <tinyxml2.h>

#include <cstdio>
#include <memory>
#include <utility>

#include "core/assertion.h"
#include "core/xml/xml_attributes.h"
#include "core/xml/xml_file.h"

namespace corlith::analysis {

std::optional<capture_state_t> read_capture_state_xml(const std::filesystem::path& database_directory) {
    const std::filesystem::path path = database_directory / "state.xml";
    tinyxml2::XMLDocument document;
    if (xml::load_xml_description(document, path) != tinyxml2::XML_SUCCESS) {
        return std::nullopt;
    }
    const tinyxml2::XMLElement* root = document.FirstChildElement("state");
    if (root == nullptr) {
        return std::nullopt;
    }
    // An older or newer version is refused just like a missing one, before the other attributes
    // are looked at.
    std::uint64_t version = 0;
    if (root->QueryUnsigned64Attribute("version", &version) != tinyxml2::XML_SUCCESS ||
        version != capture_state_version) {
        return std::nullopt;
    }
    capture_state_t state;
    state.name = std::string(xml::attribute_text(*root, "name"));
    state.edition = std::string(xml::attribute_text(*root, "edition"));
    // The times are stored only if they parse; otherwise the state keeps its default for them.
    std::int64_t created = 0;
    if (root->QueryInt64Attribute("created", &created) == tinyxml2::XML_SUCCESS) {
        state.created = created;
    }
    std::uint64_t stop_time = 0;
    if (root->QueryUnsigned64Attribute("stop_time", &stop_time) == tinyxml2::XML_SUCCESS) {
        state.stop_time = stop_time;
    }
    // The match is exact: "Cycles" or a missing unit gives false.
    state.time_unit_cycles = xml::attribute_text(*root, "time_unit") == "cycles";
    state.application_mode = xml::xml_attribute_as_bool(*root, "application_mode", false);
    state.backtraces_enabled = xml::xml_attribute_as_bool(*root, "backtraces_enabled", true);
    return state;
}

capture_state_t read_written_capture_state(const std::filesystem::path& database_directory) {
    std::optional<capture_state_t> state = read_capture_state_xml(database_directory);
    if (!state) {
        CORLITH_FAIL("Capture metadata is unexpectedly invalid");
    }
    return std::move(*state);
}

}  // namespace corlith::analysis
