/*
 * Turns the virtual-machines.xml of a database directory into a map from VM uid to timing values.
 * A missing or unreadable file and a missing root element both give an empty map, so a caller
 * cannot tell them from a file that lists no VMs. Each vm element is read through
 * unsigned_attribute, checked for consistent times, converted to offsets and then added under its
 * uid.
 */
#include <tinyxml2.h>

#include "analysis/db/read/metadata/database_side_xml_load.h"
#include "analysis/db/read/metadata/db_virtual_machines_metadata.h"
#include "core/assertion.h"
#include "core/xml/xml_attributes.h"

namespace corlith::analysis {

namespace {

// An absent attribute and one that does not parse as unsigned both give 0, so this suits only
// attributes for which 0 is an acceptable default.
std::uint64_t unsigned_attribute(const tinyxml2::XMLElement& element, const char* name) {
    std::uint64_t value = 0;
    return element.QueryUnsigned64Attribute(name, &value) == tinyxml2::XML_SUCCESS ? value : 0U;
}

}  // namespace

db_virtual_machines_metadata_t read_virtual_machines_metadata(const std::filesystem::path& database_directory) {
    db_virtual_machines_metadata_t machines;
    tinyxml2::XMLDocument document;
    if (!load_database_side_xml(document, database_directory, "virtual-machines.xml")) {
        return machines;
    }
    const tinyxml2::XMLElement* root = document.FirstChildElement("virtual-machines");
    if (root == nullptr) {
        return machines;
    }
    for (const tinyxml2::XMLElement* vm = root->FirstChildElement("vm"); vm != nullptr;
         vm = vm->NextSiblingElement("vm")) {
        const vm_uid_t uid{unsigned_attribute(*vm, "uid")};
        const std::uint64_t base = unsigned_attribute(*vm, "base");
        const std::uint64_t start = unsigned_attribute(*vm, "start");
        const std::uint64_t end = unsigned_attribute(*vm, "end");
        const std::uint64_t earliest_monotonic_delta = unsigned_attribute(*vm, "earliest_monotonic_delta");
        std::uint64_t monotonic_start = 0;
        // Queried directly because unsigned_attribute would hide the difference between an absent
        // attribute and a real 0; monotonic_offset is assigned only when the attribute was read.
        const bool has_monotonic_start =
            vm->QueryUnsigned64Attribute("monotonic_start", &monotonic_start) == tinyxml2::XML_SUCCESS;
        // These two checks keep the unsigned subtractions for duration and start_offset from
        // wrapping round to huge values.
        CORLITH_CHECK(start <= end);
        CORLITH_CHECK(start >= earliest_monotonic_delta);
        db_virtual_machine_timing_t timing;
        timing.base = base;
        // With start 1000, end 1500 and delta 200, start_offset is 800 and duration is 500.
        timing.start_offset = start - earliest_monotonic_delta;
        timing.earliest_monotonic_delta = static_cast<std::int64_t>(earliest_monotonic_delta);
        timing.duration = end - start;
        timing.application_mode = xml::xml_attribute_as_bool(*vm, "appmode", false);
        if (has_monotonic_start) {
            // The sum may wrap in unsigned arithmetic and the cast then yields the negative
            // offset: monotonic_start 100, delta 200 and start 1000 give -700.
            timing.monotonic_offset = static_cast<std::int64_t>(monotonic_start + earliest_monotonic_delta - start);
        }
        timing.realtime_capture_start = unsigned_attribute(*vm, "start_capture_clock_realtime");
        // The uid must be unique in the file. An element without a uid is read as 0, so two of
        // those collide as well.
        const bool inserted = machines.emplace(uid, timing).second;
        CORLITH_CHECK(inserted);
    }
    return machines;
}

}  // namespace corlith::analysis
