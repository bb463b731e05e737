/*
 * Appends one vm element per call to the "virtual-machines" root of a document the caller has
 * prepared, and then prints the document to virtual-machines.xml. The root must exist before the
 * first element is added, and elements keep the order of the calls.
 */
#include "analysis/db/write/metadata/db_virtual_machines_metadata_writer.h"

#include "analysis/db/write/process/database_side_xml.h"
#include "core/assertion.h"

namespace corlith::analysis::db::write {

void write_virtual_machine_element(tinyxml2::XMLDocument& writer, vm_uid_t uid, std::int64_t earliest_monotonic_delta,
                                   std::uint64_t base, std::uint64_t start, std::uint64_t end,
                                   std::optional<std::uint64_t> monotonic_start, bool application_mode,
                                   std::uint64_t realtime_capture_start) {
    tinyxml2::XMLElement* root = writer.FirstChildElement("virtual-machines");
    CORLITH_CHECK(root != nullptr);
    tinyxml2::XMLElement* vm = root->InsertNewChildElement("vm");
    vm->SetAttribute("uid", to_underlying_type(uid));
    if (application_mode) {
        vm->SetAttribute("appmode", "yes");
    }
    // The range checks run once the element is already in the tree, so a call that fails here or
    // at start <= end leaves a vm with just uid and possibly appmode.
    if (earliest_monotonic_delta < 0) {
        CORLITH_FAIL("earliest_monotonic_delta >= delta_timestamp_t::zero");
    }
    CORLITH_CHECK(start <= end);
    vm->SetAttribute("base", base);
    vm->SetAttribute("start", start);
    vm->SetAttribute("end", end);
    vm->SetAttribute("earliest_monotonic_delta", earliest_monotonic_delta);
    vm->SetAttribute("start_capture_clock_realtime", realtime_capture_start);
    // An absent attribute means no monotonic clock, which differs from a value of 0.
    if (monotonic_start.has_value()) {
        vm->SetAttribute("monotonic_start", *monotonic_start);
    }
}

void save_virtual_machines_xml(tinyxml2::XMLDocument& writer, const std::filesystem::path& directory) {
    save_database_side_xml(writer, directory, "virtual-machines.xml");
}

}  // namespace corlith::analysis::db::write
