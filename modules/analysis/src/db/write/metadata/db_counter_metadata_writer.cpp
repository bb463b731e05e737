/*
 * Builds the counters.xml document that describes a capture's counters. The add functions append
 * one child of the "counters" root per call as soon as they run, each with a "vm" child that holds
 * the key and device numbers, while SPE targets are only collected and turned into elements inside
 * save. Enumerated values are checked against name tables, and an element whose description is
 * rejected is taken out again. Two things depend on call order: device numbers for a metric must
 * be noted before the metric is added, and SPE descriptions must stay alive until the last save.
 */
#include "analysis/db/write/metadata/db_counter_metadata_writer.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <iterator>

#include "analysis/db/write/process/database_side_xml.h"
#include "analysis/metrics/metric_counter_name.h"
#include "core/assertion.h"
#include "core/logging/log.h"

namespace corlith::analysis::db::write {
namespace {

using element_t = tinyxml2::XMLElement;

/// The text of an enumerated value through its table; a value outside the
/// table fails the check named by `invalid`.
template <typename Enum, std::size_t N>
const char* enum_text(Enum value, const char* const (&names)[N], const char* invalid) {
    // Widening to 64 bits lets one comparison catch both ends: an enumerator forced to -1 becomes
    // a huge index, not a negative one, and fails the check like a value past the end.
    const auto index = static_cast<std::uint64_t>(to_underlying_type(value));
    if (index >= N) {
        throw_assertion_failure(invalid, CORLITH_SOURCE_LOCATION);
    }
    return names[index];
}

// The position in each table is the numeric value of the enumerator, so the entries must keep the
// order of the enum. Swapping two of them would still compile and would write the wrong word. With
// five entries here, value 4 gives "video" and value 5 fails the check.
constexpr const char* device_type_names[] = {"cpu", "display", "gpu", "system-wide", "video"};
constexpr const char* class_names[] = {"delta", "incident", "absolute", "activity", "constant"};
constexpr const char* display_names[] = {"accumulate", "hertz", "average", "maximum", "minimum"};
constexpr const char* rendering_names[] = {"filled", "line", "bar", "heatmap"};
constexpr const char* composition_names[] = {"stacked", "overlay", "log10"};
constexpr const char* process_counter_names[] = {"no", "maybe", "yes"};
constexpr const char* mode_names[] = {"per-core", "system-wide"};
constexpr const char* energy_names[] = {"none", "current", "energy", "power", "voltage"};
constexpr const char* address_type_names[] = {"raw", "instruction", "physical", "virtual"};
constexpr const char* counter_type_names[] = {"absolute", "latency"};
constexpr const char* show_by_default_names[] = {"ratio", "clear", "set"};
constexpr const char* set_mode_names[] = {"negative", "positive", "neutral"};
constexpr const char* op_class_names[] = {"other", "branch", "load-store"};

// SetAttribute needs a terminated string and a view need not be terminated, so the text is copied
// first. A view of the first three characters of "fps-and-more" is written as "fps".
void set_text(element_t& element, const char* name, std::string_view text) {
    element.SetAttribute(name, std::string(text).c_str());
}

// An empty text leaves the attribute out, so a reader can't tell an empty field from one that was
// not given.
void set_text_if_any(element_t& element, const char* name, const std::string& text) {
    if (!text.empty()) {
        element.SetAttribute(name, text.c_str());
    }
}

// The largest value, 4294967295, takes 10 digits and the terminator, which fits the 16 bytes.
void set_u32(element_t& element, const char* name, std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%" PRIu32, value);
    element.SetAttribute(name, text);
}

// The longest text is -2147483648, 11 characters and the terminator. Keys that may be negative go
// through here so that -1 is written as "-1" and not as 4294967295.
void set_i32(element_t& element, const char* name, std::int32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%" PRId32, value);
    element.SetAttribute(name, text);
}

// Up to 20 digits and the terminator are needed for 18446744073709551615, hence the larger buffer.
void set_u64(element_t& element, const char* name, std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "%" PRIu64, value);
    element.SetAttribute(name, text);
}

// The fixed width of eight hex digits keeps leading zeros, so 0x00ff00 is written as "0x0000ff00"
// and 0 as "0x00000000".
void set_colour(element_t& element, const char* name, std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08" PRIx32, value);
    element.SetAttribute(name, text);
}

// The cast makes the argument match the %x conversion, and two digits cover the whole range from
// "0x00" to "0xff".
void set_byte(element_t& element, const char* name, std::uint8_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", static_cast<unsigned>(value));
    element.SetAttribute(name, text);
}

void set_bool(element_t& element, const char* name, bool value) { element.SetAttribute(name, value ? "true" : "false"); }

// False is expressed by leaving the attribute out. This suits only flags whose absence reads as
// false; set_bool is for the others.
void set_true_if(element_t& element, const char* name, bool value) {
    if (value) {
        element.SetAttribute(name, "true");
    }
}

// An undefined bit writes no attribute. A defined one must lie in 0 to 63: 63 is written, 64 fails
// and ends the save that is in progress.
void set_bit_if_defined(element_t& element, const char* name, bit_t bit) {
    if (bit == bit_t::none) {
        return;
    }
    const auto value = static_cast<std::uint32_t>(to_underlying_type(bit));
    if (value >= 64) {
        CORLITH_FAIL("Invalid spe_event_packet_description_t::bit_t");
    }
    set_u32(element, name, value);
}

// The new element goes after the existing children, so the order of calls is the order in the
// file. The document owns the element and the reference holds until that element or one above it
// is deleted.
element_t& append_child(element_t& parent, const char* name) {
    element_t* child = parent.InsertNewChildElement(name);
    CORLITH_CHECK(child != nullptr);
    return *child;
}

element_t& append_vm(element_t& parent, vm_uid_t vm) {
    element_t& child = append_child(parent, "vm");
    set_u64(child, "vm", to_underlying_type(vm));
    return child;
}

/// Runs `write` on a new child of `root`; when it fails the child is removed
/// again, so a rejected description leaves no partial element behind.
template <typename Write>
void write_or_discard(element_t& root, element_t& element, Write&& write) {
    try {
        write();
    } catch (...) {
        // DeleteChild frees the element, so the caller's reference is dead from here on.
        // Rethrowing keeps the original exception and also stops the caller from going on to add a
        // "vm" child to it.
        root.DeleteChild(&element);
        throw;
    }
}

/// The entries of a hash map ordered by key, so that equal descriptions are
/// always written alike.
template <typename Map>
std::vector<const typename Map::value_type*> sorted_entries(const Map& map) {
    // The result points into the map instead of copying entries, so the map must outlive it and
    // must not be changed while it is in use.
    std::vector<const typename Map::value_type*> entries;
    entries.reserve(map.size());
    for (const auto& entry : map) {
        entries.push_back(&entry);
    }
    std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    return entries;
}

void write_spe_description(element_t& spe, const spe_target_description_t& description) {
    element_t& element = append_child(spe, "description");
    // The one name fills both id and name. The reader rejects a description that lacks either of
    // them, so neither line can be dropped as a duplicate.
    set_text_if_any(element, "id", description.name);
    set_text_if_any(element, "name", description.name);
    for (const auto* entry : sorted_entries(description.addresses)) {
        const spe_address_packet_description_t& address = entry->second;
        element_t& child = append_child(element, "address");
        set_u32(child, "index", entry->first);
        set_text_if_any(child, "name", address.name);
        set_text_if_any(child, "description", address.description);
        child.SetAttribute("type", enum_text(address.type, address_type_names,
                                             "Invalid spe_address_packet_description_t::type_t "));
    }
    for (const auto* entry : sorted_entries(description.counters)) {
        const spe_counter_packet_description_t& counter = entry->second;
        element_t& child = append_child(element, "counter");
        set_u32(child, "index", entry->first);
        set_text_if_any(child, "name", counter.name);
        set_text_if_any(child, "description", counter.description);
        set_text_if_any(child, "unit", counter.unit);
        child.SetAttribute("type", enum_text(counter.type, counter_type_names,
                                             "Invalid spe_counter_packet_description_t::type_t"));
    }
    for (const auto* entry : sorted_entries(description.data_sources)) {
        element_t& child = append_child(element, "data-source");
        set_u32(child, "index", entry->first);
        set_text_if_any(child, "name", entry->second.name);
        set_text_if_any(child, "description", entry->second.description);
    }
    for (const auto* entry : sorted_entries(description.events)) {
        const spe_event_packet_description_t& event = entry->second;
        element_t& child = append_child(element, "event");
        // The key of the map is the event's own bit, and the other two bits come from the value.
        // All three are optional in the file, so an event keyed by bit_t::none is still written,
        // only without "bit".
        set_bit_if_defined(child, "bit", entry->first);
        set_bit_if_defined(child, "filter-bit", event.filter_bit);
        set_bit_if_defined(child, "condition-bit", event.condition_bit);
        child.SetAttribute("show-by-default",
                           enum_text(event.show_by_default, show_by_default_names,
                                     "Invalid spe_event_packet_description_t::show_by_default_t"));
        child.SetAttribute("set-mode", enum_text(event.set_mode, set_mode_names,
                                                 "Invalid spe_event_packet_description_t::set_mode_t"));
        set_true_if(child, "condition-inverted", event.condition_inverted);
        set_text_if_any(child, "name", event.name);
        set_text_if_any(child, "description", event.description);
        set_text_if_any(child, "ratio-label", event.ratio_label);
        set_text_if_any(child, "clear-label", event.clear_label);
        set_text_if_any(child, "set-label", event.set_label);
        // An event may have several of these or none; they become children in the order in which
        // the description holds them.
        for (const spe_valid_op_type_t& op_type : event.valid_op_types) {
            element_t& op = append_child(child, "valid-op-type");
            op.SetAttribute("class", enum_text(op_type.op_clazz, op_class_names, "Invalid spe_valid_op_type_t::op_clazz_t"));
            set_byte(op, "sub-class", op_type.subclass);
            set_byte(op, "sub-class-mask", op_type.subclass_mask);
        }
    }
}

}  // namespace

// Gives nothing both when the name can't be parsed as a metric counter and when the metric's
// definition has no function to name events. The writer treats the two alike and leaves the event
// names out.
std::optional<metric_event_namer_t> find_metric_event_namer(std::string_view counter_name) {
    const auto info = metrics::parse_metric_counter_name(counter_name);
    if (!info || info->definition->event_name == nullptr) {
        return std::nullopt;
    }
    const metrics::metric_event_name_fn_t name_of = info->definition->event_name;
    // The lambda captures the plain function pointer by value, so the namer stays usable after the
    // parsed info has gone out of scope.
    return metric_event_namer_t([name_of](std::uint64_t code) { return std::string(name_of(code)); });
}

// Entity processing is on, which is what escapes quotes, ampersands and angle brackets in titles
// and descriptions.
db_counter_metadata_writer_t::db_counter_metadata_writer_t(metric_processor_lookup_t lookup)
    : document_(true, tinyxml2::PRESERVE_WHITESPACE), lookup_(std::move(lookup)) {
    // NewElement creates a node that is not yet linked; inserting it makes it the root. The
    // document keeps ownership and root_ is only a shortcut to it, valid as long as document_ is.
    root_ = document_.NewElement("counters");
    document_.InsertFirstChild(root_);
}

// Writes the attributes shared by described counters and annotations. Attributes keep the order in
// which they are first set, so moving a line here changes the bytes of the file. An enumerated
// value out of range throws halfway through, which is why callers run this inside
// write_or_discard.
void db_counter_metadata_writer_t::write_base_counter_attributes(element_t& element,
                                                                 const counter_basic_properties_t& description) {
    set_text_if_any(element, "title", description.title);
    set_text_if_any(element, "name", description.name);
    set_text_if_any(element, "description", description.description);
    set_text_if_any(element, "units", description.units);
    element.SetAttribute("devtype_basic", enum_text(description.device_type.basic_device_type, device_type_names,
                                                    "Invalid basic_device_type_t"));
    set_text_if_any(element, "devtype_name", description.device_type.name);
    // The neutral factor 1.0 is left out. Otherwise 17 significant digits are enough to read back
    // the identical double: 0.1 is written as 0.10000000000000001.
    if (description.multiplier != 1.0) {
        char text[40];
        std::snprintf(text, sizeof text, "%.17g", description.multiplier);
        element.SetAttribute("multiplier", text);
    }
    element.SetAttribute("class", enum_text(description.counter_class, class_names, "Invalid counter_class_t"));
    element.SetAttribute("display",
                         enum_text(description.counter_display, display_names, "Invalid counter_display_t"));
    element.SetAttribute("rendering_type", enum_text(description.graph_rendering_type, rendering_names,
                                                     "Invalid graph_rendering_type_t"));
    element.SetAttribute("series_composition", enum_text(description.series_composition, composition_names,
                                                         "Invalid series_composition_t"));
    // Here colour 0 counts as not set and is omitted, unlike the activity colours below.
    if (description.colour != 0) {
        set_colour(element, "color", description.colour);
    }
    element.SetAttribute("proc", enum_text(description.is_process_counter, process_counter_names,
                                           "Invalid is_process_counter_t"));
    // A core count of 0 means that none was given. The count matters to the reader, which checks
    // max_device_no against it: 8 cores allow device numbers up to 7.
    if (description.core_count != 0) {
        set_u32(element, "cores", description.core_count);
    }
    set_true_if(element, "average_cores", description.average_cores);
    set_true_if(element, "average_selection", description.average_selection);
    set_true_if(element, "percentage", description.percentage);
    // The suffixes start at 1 and have no gaps: two activities give activity1, activity_color1,
    // activity2 and activity_color2. An activity with an empty name still uses up its number.
    std::size_t number = 1;
    for (const counter_activity_t& activity : description.activities) {
        char name[32];
        std::snprintf(name, sizeof name, "activity%zu", number);
        set_text_if_any(element, name, activity.name);
        // The colour is written even when 0: a reader stops at the first
        // activity without one, which would lose it and all that follow.
        std::snprintf(name, sizeof name, "activity_color%zu", number);
        set_colour(element, name, activity.colour);
        ++number;
    }
}

// Extends the base attributes with those of a counter that has an event source. Both static
// counters and metrics pass through here, so a change affects both kinds of element. The record's
// own key and its metric flag are not written; the key goes into the "vm" child.
void db_counter_metadata_writer_t::write_counter_element(element_t& element, const counter_record_t& description) {
    write_base_counter_attributes(element, description.common.basic_properties);
    const counter_event_properties_t& common = description.common;
    set_text_if_any(element, "counter", common.counter_name);
    set_text_if_any(element, "regex", common.ftrace_regex);
    set_text_if_any(element, "tracepoint", common.ftrace_tracepoint_name);
    set_text_if_any(element, "arg", common.ftrace_tracepoint_field);
    // The code is optional, so a code of 0 that is present is written, whereas plain numbers such
    // as ebs_count use 0 for "not set".
    if (common.event_code.has_value()) {
        set_u64(element, "event", *common.event_code);
    }
    element.SetAttribute("mode", enum_text(common.mode, mode_names, "Invalid counter_mode_t"));
    set_true_if(element, "derived", common.derived);
    set_text_if_any(element, "device_instance", description.device_instance);
    // The lookup comes before the comparison with none, so every value passes the range check.
    // "none" has a place in the table only to keep the positions right and does not reach the
    // file.
    const char* energy =
        enum_text(description.energy_counter_type, energy_names, "Invalid energy_counter_type_t");
    if (description.energy_counter_type != energy_counter_type_t::none) {
        element.SetAttribute("energy_type", energy);
    }
    // Cluster 0 is a real cluster and is written; only an empty optional leaves the attribute out.
    if (description.cluster_no.has_value()) {
        set_u32(element, "cluster", to_underlying_type(*description.cluster_no));
    }
    if (description.ebs_count != 0) {
        set_u32(element, "count", description.ebs_count);
    }
    set_true_if(element, "alignment", description.alignment_supported);
    set_true_if(element, "selected", description.selected);
    set_true_if(element, "from_ftrace", description.from_ftrace);
    set_true_if(element, "hide_by_default", description.hidden_by_default);
    set_true_if(element, "dynamic", description.dynamic);
    // Always written: a missing attribute reads as true.
    set_bool(element, "is_available_live", description.available_in_live);
    set_true_if(element, "high_resolution", description.high_resolution);
}

element_t& db_counter_metadata_writer_t::append_element(const char* name) { return append_child(*root_, name); }

// Each call makes an element of its own, even for a description that was added before. The "vm"
// child follows only once the description has been accepted.
void db_counter_metadata_writer_t::add_static_counter(vm_uid_t vm, mostek_key_t key,
                                                      const counter_record_t& description,
                                                      std::uint32_t max_device_no) {
    element_t& element = append_element("static_counter");
    write_or_discard(*root_, element, [&] { write_counter_element(element, description); });
    element_t& vm_element = append_vm(element, vm);
    set_i32(vm_element, "key", to_underlying_type(key));
    set_u32(vm_element, "max_device_no", max_device_no);
}

// Shared by the two annotation kinds, which differ only in the element name. The returned element
// belongs to the document.
element_t& db_counter_metadata_writer_t::append_annotation_counter(const char* element_name, vm_uid_t vm,
                                                                   annotation_series_key_t key,
                                                                   const counter_basic_properties_t& description,
                                                                   std::uint32_t max_device_no) {
    element_t& element = append_element(element_name);
    write_or_discard(*root_, element, [&] { write_base_counter_attributes(element, description); });
    // Annotations have no mode field, so the mode is derived from the core count: 4 cores give
    // mode="per-core", and 0 leaves both "cores" and "mode" out.
    if (description.core_count != 0) {
        element.SetAttribute("mode", "per-core");
    }
    element_t& vm_element = append_vm(element, vm);
    // Annotation keys are unsigned, in contrast to the signed counter keys: 0xfffffffe is written
    // as 4294967294.
    set_u32(vm_element, "key", to_underlying_type(key));
    set_u32(vm_element, "max_device_no", max_device_no);
    return element;
}

// The element name keeps user-space and kernel keys apart, so the same key may be used once in
// each kind without being a duplicate to the reader.
void db_counter_metadata_writer_t::add_userspace_annotation_counter(vm_uid_t vm, annotation_series_key_t key,
                                                                    const counter_basic_properties_t& description,
                                                                    std::uint32_t max_device_no) {
    (void)append_annotation_counter("userspace_annotation_counter", vm, key, description, max_device_no);
}

void db_counter_metadata_writer_t::add_kernel_annotation_counter(vm_uid_t vm, annotation_series_key_t key,
                                                                 const counter_basic_properties_t& description,
                                                                 std::uint32_t max_device_no) {
    (void)append_annotation_counter("kernel_annotation_counter", vm, key, description, max_device_no);
}

// Such a counter has no description, only a name and a key. An empty name leaves the attribute out
// and the element is still written.
void db_counter_metadata_writer_t::add_atrace_counter(vm_uid_t vm, std::uint32_t key, std::string_view name,
                                                      std::uint32_t max_device_no) {
    element_t& element = append_element("atrace_counter");
    if (!name.empty()) {
        set_text(element, "name", name);
    }
    element_t& vm_element = append_vm(element, vm);
    set_u32(vm_element, "key", key);
    set_u32(vm_element, "max_device_no", max_device_no);
}

// Remembers the highest device number for each key and VM. This must happen before add_metric for
// the same key, because that function reads the map while it writes the element and later notes
// don't reach it.
void db_counter_metadata_writer_t::note_metric_max_device_no(vm_uid_t vm, std::span<const mostek_key_t> keys,
                                                             std::uint32_t device_no) {
    for (const mostek_key_t key : keys) {
        auto& per_vm = metric_max_device_nos_[static_cast<std::uint32_t>(to_underlying_type(key))];
        // The first note for a VM is stored as it is, even when it is 0. Later ones can only raise
        // it: 3 followed by 1 stays 3.
        const auto [slot, inserted] = per_vm.emplace(vm, device_no);
        if (!inserted) {
            slot->second = std::max(slot->second, device_no);
        }
    }
}

void db_counter_metadata_writer_t::add_metric(vm_uid_t vm, mostek_key_t key, const counter_record_t& description,
                                              mostek_key_t sampling_event_key, std::uint64_t sample_period,
                                              std::uint64_t strobe_period, bool ebs_based,
                                              std::span<const metric_event_entry_t> events,
                                              const metric_cycle_keys_t& cycle_keys) {
    // The event list is checked before anything is added, so a rejected
    // metric leaves no half-written element behind.
    for (const metric_event_entry_t& event : events) {
        if (event.type == metric_event_type_t::normalization_cycle_counter) {
            CORLITH_FAIL("Unexpected normalization cycle event in the metric event list");
        }
        if (event.type != metric_event_type_t::event && event.type != metric_event_type_t::cycle_counter &&
            event.type != metric_event_type_t::return_counter) {
            CORLITH_FAIL("Unexpected metric_event_type_t");
        }
    }
    element_t& element = append_element("metric");
    write_or_discard(*root_, element, [&] { write_counter_element(element, description); });
    element_t& vm_element = append_vm(element, vm);
    set_i32(vm_element, "key", to_underlying_type(key));
    set_i32(vm_element, "sampling_event_key", to_underlying_type(sampling_event_key));
    set_u64(vm_element, "sample_period", sample_period);
    set_u64(vm_element, "strobe_period", strobe_period);
    set_bool(vm_element, "ebs_based", ebs_based);

    // A missing lookup, a lookup that finds nothing and a namer that is an empty function all
    // count as no processor. Resetting in the last case means that has_value alone is enough to
    // decide in the event loop.
    std::optional<metric_event_namer_t> processor;
    if (lookup_) {
        processor = lookup_(description.common.counter_name);
    }
    if (!processor.has_value() || !*processor) {
        processor.reset();
        CORLITH_LOG(debug) << "Failed to find metric processor for " << description;
    }

    // The key gets the same unsigned cast as in note_metric_max_device_no, or negative keys would
    // not be found. Using find keeps the map free of entries for keys that were not noted; for
    // those the attribute is left out.
    if (const auto noted = metric_max_device_nos_.find(static_cast<std::uint32_t>(to_underlying_type(key)));
        noted != metric_max_device_nos_.end()) {
        if (const auto device = noted->second.find(vm); device != noted->second.end()) {
            set_u32(vm_element, "max_device_no", device->second);
        }
    }

    for (const metric_event_entry_t& event : events) {
        element_t& event_element = append_child(vm_element, "event");
        set_u64(event_element, "code", event.code);
        set_i32(event_element, "key", to_underlying_type(event.key));
        // The map goes from event code, not event key, to the key of the cycle counter. With the
        // entry {0x08, 101} only the event with code 0x08 gets normalization_cycle_key="101".
        if (const auto cycle = cycle_keys.find(event.code); cycle != cycle_keys.end()) {
            set_i32(event_element, "normalization_cycle_key", cycle->second);
        }
        // A plain event has no type attribute; only the two special kinds are marked.
        if (event.type == metric_event_type_t::cycle_counter) {
            event_element.SetAttribute("type", "cycles");
        } else if (event.type == metric_event_type_t::return_counter) {
            event_element.SetAttribute("type", "return");
        }
        if (processor.has_value()) {
            const std::string name = (*processor)(event.code);
            set_text_if_any(event_element, "name", name);
        }
    }
}

// Only the address of the description is kept, so the caller must keep the object alive and in
// place until the last save. Changes made to it before a save show up in that save.
void db_counter_metadata_writer_t::add_spe_target(vm_uid_t vm, std::uint32_t device_no,
                                                  const spe_target_description_t& description) {
    // Descriptions are matched by address, not by content. Devices that share one object end up
    // under one "spe" element, while two equal copies give two elements.
    auto entry = std::find_if(spe_target_devices_.begin(), spe_target_devices_.end(),
                              [&](const auto& candidate) { return candidate.first == &description; });
    if (entry == spe_target_devices_.end()) {
        spe_target_devices_.emplace_back(&description, std::set<std::pair<vm_uid_t, std::uint32_t>>{});
        // The search ended at end(), so the iterator is pointed at the entry just added before it
        // is used below.
        entry = std::prev(spe_target_devices_.end());
    }
    // The set drops a repeated pair of VM and device and keeps the rest sorted, so the order of
    // calls does not affect the "vm" children.
    entry->second.emplace(vm, device_no);
}

void db_counter_metadata_writer_t::save(const std::filesystem::path& directory) {
    // The SPE elements exist only while saving, so that a failed save can be
    // retried without writing them twice.
    std::vector<element_t*> spe_elements;
    const auto remove_spe_elements = [&] {
        for (element_t* element : spe_elements) {
            root_->DeleteChild(element);
        }
    };
    try {
        for (const auto& [description, devices] : spe_target_devices_) {
            CORLITH_CHECK(description != nullptr);
            element_t* element = root_->InsertNewChildElement("spe");
            CORLITH_CHECK(element != nullptr);
            // The element is recorded before it is filled, so that a description rejected halfway
            // is still removed by the cleanup.
            spe_elements.push_back(element);
            write_spe_description(*element, *description);
            for (const auto& [vm, device_no] : devices) {
                set_u32(append_vm(*element, vm), "device_no", device_no);
            }
        }
        save_database_side_xml(document_, directory, "counters.xml");
    } catch (...) {
        remove_spe_elements();
        throw;
    }
    // The elements also go after a successful save; the next save builds them again from
    // spe_target_devices_ and so picks up targets added in between.
    remove_spe_elements();
}

}  // namespace corlith::analysis::db::write
