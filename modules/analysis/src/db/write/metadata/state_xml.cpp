/*
 * Builds the single state element that describes a capture and saves it as state.xml in the given
 * directory. The creation time comes from a clock passed in by the caller, so that a test can fix
 * it.
 */
#include "analysis/db/write/metadata/state_xml.h"

#include <tinyxml2.h>

#include <chrono>
#include <string>

#include "analysis/db/read/capture_state.h"
#include "analysis/db/write/process/database_side_xml.h"

namespace corlith::analysis::db::write {

std::int64_t system_clock_microseconds() {
    using hundred_nanoseconds = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
    const auto ticks =
        std::chrono::duration_cast<hundred_nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
    // Ten ticks of 100 ns make one microsecond, and the division drops the rest: 12,345,678 ticks
    // give 1,234,567.
    return ticks.count() / 10;
}

void write_state_xml(const std::filesystem::path& directory, std::string_view edition, std::string_view name,
                     std::int64_t stop_time, time_unit_t time_unit, bool application_mode,
                     bool backtraces_enabled, const microsecond_clock_t& clock) {
    tinyxml2::XMLDocument document;
    tinyxml2::XMLElement* root = document.NewElement("state");
    document.InsertFirstChild(root);
    root->SetAttribute("version", static_cast<std::uint64_t>(capture_state_version));
    // A string_view need not end in a null, so it is copied before its text is passed as a C
    // string.
    root->SetAttribute("name", std::string(name).c_str());
    root->SetAttribute("edition", std::string(edition).c_str());
    root->SetAttribute("created", static_cast<std::int64_t>(clock()));
    root->SetAttribute("stop_time", stop_time);
    // Both flags are written just when they differ from what the reader assumes for a missing
    // attribute: application mode off, backtraces on.
    if (application_mode) {
        root->SetAttribute("application_mode", "true");
    }
    if (!backtraces_enabled) {
        root->SetAttribute("backtraces_enabled", "false");
    }
    root->SetAttribute("time_unit", time_unit == time_unit_t::cycles ? "cycles" : "nanoseconds");
    save_database_side_xml(document, directory, "state.xml");
}

}  // namespace corlith::analysis::db::write
