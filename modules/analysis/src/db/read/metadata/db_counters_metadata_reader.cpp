/*
 * Reads "counters.xml" into the maps of the counters model, one pass over the root for each kind
 * of element. A missing or unparsable file leaves the model empty, but content that breaks a rule,
 * such as a repeated key or a device number out of range, raises an assertion failure. Most kinds
 * go through one shared routine, which files an entry by key and VM and lets the entries of an
 * element share one description. Metrics and SPE targets have their own nested layout and are read
 * separately.
 */
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include <tinyxml2.h>

#include "analysis/db/read/metadata/database_side_xml_load.h"
#include "analysis/db/read/metadata/db_counters_metadata.h"
#include "core/assertion.h"
#include "core/xml/counter_xml.h"
#include "core/xml/spe_xml.h"
#include "core/xml/xml_attributes.h"

namespace corlith::analysis::db::read {
namespace {

using element_t = tinyxml2::XMLElement;

// Missing and unparsable attributes both read as 0, so callers that must tell "absent" from 0 have
// to test for the attribute first.
std::uint32_t u32_attribute(const element_t& element, const char* name) noexcept {
    unsigned value = 0;
    return element.QueryUnsignedAttribute(name, &value) == tinyxml2::XML_SUCCESS ? value : 0U;
}

std::uint64_t u64_attribute(const element_t& element, const char* name) noexcept {
    std::uint64_t value = 0;
    return element.QueryUnsigned64Attribute(name, &value) == tinyxml2::XML_SUCCESS ? value : 0U;
}

/// Keys are written as signed or unsigned 32-bit decimals; both read back
/// as the same 32 bits.
std::uint32_t key_attribute(const element_t& element, const char* name) noexcept {
    // For example "-1" wraps to the largest 64-bit value, and its low 32 bits equal 4294967295,
    // the unsigned spelling of the same key.
    return static_cast<std::uint32_t>(u64_attribute(element, name));
}

template <typename Visit>
void for_each_child(const element_t& parent, const char* name, Visit&& visit) {
    for (const element_t* child = parent.FirstChildElement(name); child != nullptr;
         child = child->NextSiblingElement(name)) {
        visit(*child);
    }
}

// Accepts only VM 0. A missing "vm" attribute also reads as 0 and passes, while vm="1" fails. The
// maps are still keyed by VM, although one key can occur in them for the moment.
vm_uid_t checked_vm(const element_t& vm_element) {
    const vm_uid_t vm{u64_attribute(vm_element, "vm")};
    if (vm != vm_uid_t{0}) {
        CORLITH_FAIL("Unexpected VM field in counters.xml");
    }
    return vm;
}

// Core counts of 0 and 1 both mean a single device, so that device number 0 is always in range.
std::uint32_t device_count(std::uint32_t core_count) noexcept { return core_count >= 2 ? core_count : 1U; }

void print_stored(std::ostream& out, const counter_record_t& description) { out << description; }
void print_stored(std::ostream& out, const counter_basic_properties_t& description) { out << description; }
void print_stored(std::ostream& out, const std::string& name) { out << name; }

// Reports the clash with the description already stored, so that the message shows which counter
// took the key first. The type of `stored` selects the matching `print_stored` overload.
[[noreturn]] void duplicate_counter(std::uint32_t key, vm_uid_t vm, std::uint32_t max_device_no, const auto& stored) {
    std::ostringstream message;
    message << "Duplicate counter in counters.xml: (" << key << ", " << to_underlying_type(vm) << ", "
            << max_device_no << ") == ";
    print_stored(message, stored);
    throw_assertion_failure(message.str().c_str(), CORLITH_SOURCE_LOCATION);
}

/// Reads the "vm" children of one counter element into `counters` under the
/// element's shared description. `make` builds an entry from the
/// description and a highest device number; `stored` gives the description
/// an existing entry holds.
template <typename Map, typename Key, typename Make, typename Stored>
void read_counter_vms(const element_t& element, Map& counters, std::uint32_t devices, Make&& make,
                      Stored&& stored) {
    for_each_child(element, "vm", [&](const element_t& vm_element) {
        const std::uint32_t key = key_attribute(vm_element, "key");
        const vm_uid_t vm = checked_vm(vm_element);
        const std::uint32_t max_device_no = u32_attribute(vm_element, "max_device_no");
        // Device numbers start at 0, so the highest one must be below the count: two devices allow
        // 0 and 1.
        if (max_device_no >= devices) {
            CORLITH_FAIL("Unexpected max_device_no field in counters.xml");
        }
        // Entries are looked up across elements, not just within one: two counters of the same map
        // that use the same key clash even if their descriptions differ. Different maps do not see
        // each other's keys.
        auto& per_vm = counters[static_cast<Key>(key)];
        const auto existing = per_vm.find(vm);
        if (existing != per_vm.end()) {
            duplicate_counter(key, vm, max_device_no, stored(existing->second));
        }
        per_vm.emplace(vm, make(max_device_no));
    });
}

// No "type" means an ordinary event. Unknown words fail instead of being treated as one, since
// that would silently change how the metric is built up.
metric_event_type_t metric_event_type(std::string_view text) {
    if (text.empty()) {
        return metric_event_type_t::event;
    }
    if (text == "cycles") {
        return metric_event_type_t::cycle_counter;
    }
    if (text == "return") {
        return metric_event_type_t::return_counter;
    }
    CORLITH_FAIL("Unexpected type attribute value in metric defintion");
}

void read_metric(const element_t& element, db_counters_metadata_t& model) {
    using metric_vm_metadata_t = db_counters_metadata_t::metric_vm_metadata_t;
    // The entry is appended before its VMs are read, so a metric without "vm" children is kept
    // with an empty map. The reference points into `metrics` and must not be used after another
    // metric has been appended.
    db_counters_metadata_t::metric_entry_t& entry =
        model.metrics.emplace_back(db_counters_metadata_t::metric_entry_t{xml::parse_counter_attributes(element), {}});
    for_each_child(element, "vm", [&](const element_t& vm_element) {
        const vm_uid_t vm = checked_vm(vm_element);
        metric_vm_metadata_t sampling;
        sampling.key = static_cast<mostek_key_t>(key_attribute(vm_element, "key"));
        sampling.sampling_event_key = u32_attribute(vm_element, "sampling_event_key");
        sampling.sample_period = u64_attribute(vm_element, "sample_period");
        sampling.strobe_period = u64_attribute(vm_element, "strobe_period");
        sampling.ebs_based = xml::xml_attribute_as_bool(vm_element, "ebs_based", false);
        const auto emplaced = entry.per_vm.emplace(vm, std::move(sampling));
        const bool vm_inserted = emplaced.second;
        // A second "vm" child for the same VM in one metric ends here.
        CORLITH_CHECK(vm_inserted);
        auto& events = emplaced.first->second.events;
        for_each_child(vm_element, "event", [&](const element_t& event_element) {
            // Codes are written as 64-bit numbers and read back whole.
            const std::uint64_t code = u64_attribute(event_element, "code");
            db_counters_metadata_t::metric_event_t event;
            event.key = static_cast<metric_event_mostek_key_t>(key_attribute(event_element, "key"));
            // The key is set only when the attribute exists, because a missing one would otherwise
            // look like key 0.
            if (xml::has_attribute(event_element, "normalization_cycle_key")) {
                event.normalization_cycle_key = key_attribute(event_element, "normalization_cycle_key");
            }
            event.name = std::string(xml::attribute_text(event_element, "name"));
            event.type = metric_event_type(xml::attribute_text(event_element, "type"));
            // Events are filed by code, so one code may appear only once per metric and VM,
            // whatever key it has.
            const bool inserted = events.emplace(code, std::move(event)).second;
            CORLITH_CHECK(inserted);
        });
    });
}

void read_static_counter(const element_t& element, db_counters_metadata_t& model) {
    using entry_t = db_counters_metadata_t::counter_metadata_t<counter_record_t>;
    // Parsed once per element and shared by its VM entries, which hold a pointer to it and their
    // own device number.
    const auto description = std::make_shared<const counter_record_t>(xml::parse_counter_attributes(element));
    read_counter_vms<decltype(model.static_counters), mostek_key_t>(
        element, model.static_counters, device_count(description->common.basic_properties.core_count),
        [&](std::uint32_t max_device_no) { return entry_t{description, max_device_no}; },
        [](const entry_t& stored) -> const counter_record_t& { return *stored.descriptor; });
}

// Serves both the userspace and the kernel annotation counters, which differ only in the map they
// go to. Of the parsed counter only the basic properties are kept.
template <typename Map>
void read_annotation_counter(const element_t& element, Map& counters) {
    using entry_t = db_counters_metadata_t::counter_metadata_t<counter_basic_properties_t>;
    const auto description = std::make_shared<const counter_basic_properties_t>(
        xml::parse_events_xml_counter(element, false).basic_properties);
    read_counter_vms<Map, annotation_series_key_t>(
        element, counters, device_count(description->core_count),
        [&](std::uint32_t max_device_no) { return entry_t{description, max_device_no}; },
        [](const entry_t& stored) -> const counter_basic_properties_t& { return *stored.descriptor; });
}

void read_atrace_counter(const element_t& element, db_counters_metadata_t& model) {
    using entry_t = db_counters_metadata_t::atrace_counter_metadata_t;
    const auto name = std::make_shared<const std::string>(xml::attribute_text(element, "name"));
    // The fixed device count of 1 means that "max_device_no" must be 0 or absent.
    read_counter_vms<decltype(model.atrace_counters), std::uint32_t>(
        element, model.atrace_counters, 1U, [&](std::uint32_t max_device_no) { return entry_t{name, max_device_no}; },
        [](const entry_t& stored) -> const std::string& { return *stored.name; });
}

// Each SPE element must have a description, which its VM entries then share.
void read_spe(const element_t& element, db_counters_metadata_t& model) {
    const element_t* description_element = element.FirstChildElement("description");
    if (description_element == nullptr) {
        CORLITH_FAIL("Missing SPE description element in counters.xml");
    }
    // The identifier only names the description in the capture's own files.
    auto description =
        std::make_shared<const spe_target_description_t>(xml::parse_spe_xml(*description_element).second);
    for_each_child(element, "vm", [&](const element_t& vm_element) {
        const vm_uid_t vm = checked_vm(vm_element);
        const std::uint32_t device_no = u32_attribute(vm_element, "device_no");
        // The pair of VM and device number must be unique over all SPE elements. A missing
        // "device_no" reads as 0, so two entries without it clash.
        if (!model.spe_targets[vm].emplace(device_no, description).second) {
            CORLITH_FAIL("Duplicate SPE in counters.xml");
        }
    });
}

}  // namespace

db_counters_metadata_t::db_counters_metadata_t(const std::filesystem::path& database_directory) {
    tinyxml2::XMLDocument document;
    if (!load_database_side_xml(document, database_directory, "counters.xml")) {
        return;
    }
    const element_t* root = document.FirstChildElement("counters");
    if (root == nullptr) {
        return;
    }
    // The passes go by kind and not by position in the file. If a metric and a static counter are
    // both bad, the metric's failure is the one raised, even when it stands later.
    for_each_child(*root, "metric", [&](const element_t& element) { read_metric(element, *this); });
    for_each_child(*root, "static_counter", [&](const element_t& element) { read_static_counter(element, *this); });
    for_each_child(*root, "userspace_annotation_counter",
                   [&](const element_t& element) { read_annotation_counter(element, userspace_annotation_counters); });
    for_each_child(*root, "kernel_annotation_counter",
                   [&](const element_t& element) { read_annotation_counter(element, kernel_annotation_counters); });
    for_each_child(*root, "atrace_counter", [&](const element_t& element) { read_atrace_counter(element, *this); });
    for_each_child(*root, "spe", [&](const element_t& element) { read_spe(element, *this); });
}

}  // namespace corlith::analysis::db::read
