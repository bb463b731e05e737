/*
 * Reads the attributes of one XML element into a counter description. parse_events_xml_counter
 * fills the shared properties, and parse_counter_attributes calls it and adds the fields that only
 * a full record has. Unknown keywords end parsing with a codec_exception_t raised through
 * invalid_counter, whereas unreadable numbers quietly fall back to a default. The reading order
 * matters twice: later defaults are derived from earlier results (per-CPU setting to core count
 * and mode, those to device type, class to display), and the first problem met is the one
 * reported.
 */
#include "core/xml/counter_xml.h"

#include <cmath>
#include <cstdio>
#include <optional>
#include <string>

#include <tinyxml2.h>

#include "core/codec/codec_exception.h"
#include "core/xml/xml_attributes.h"

namespace corlith::xml {
namespace {

// Pairs activity1 to activity100 are read; an activity101 is ignored without an error.
constexpr std::size_t max_activities = 100;

// Being noreturn, it lets a value-returning function such as parse_counter_class end with this
// call. The error code is the same for each refusal, so only the problem text tells them apart.
[[noreturn]] void invalid_counter(const char* problem) {
    throw codec_exception_t(codec_error_code_t::invalid_counter_xml_element, problem);
}

/// The index of the keyword that `text` equals without regard to letter case.
template <std::size_t N>
std::optional<std::size_t> keyword_index(std::string_view text, const std::string_view (&keywords)[N]) noexcept {
    for (std::size_t i = 0; i < N; ++i) {
        if (equals_keyword_ignoring_case(text, keywords[i])) {
            return i;
        }
    }
    return std::nullopt;
}

// Positions in this table and the four below are cast straight to the matching enum, so the order
// must follow the enumerator values: "absolute" sits at index 2 and must be the class with value
// 2. Inserting or moving a word silently changes the meaning of the others.
constexpr std::string_view class_keywords[] = {"delta", "incident", "absolute", "activity", "constant"};
constexpr std::string_view display_keywords[] = {"accumulate", "hertz", "average", "maximum", "minimum"};
constexpr std::string_view rendering_keywords[] = {"filled", "line", "bar", "heatmap"};
constexpr std::string_view device_keywords[] = {"cpu", "display", "gpu", "system-wide", "video"};
constexpr std::string_view energy_keywords[] = {"none", "current", "energy", "power", "voltage"};

counter_display_t default_display(counter_class_t counter_class) noexcept {
    switch (counter_class) {
        case counter_class_t::absolute:
            return counter_display_t::maximum;
        case counter_class_t::activity:
            return counter_display_t::average;
        // Delta, incident and constant counters end up here.
        default:
            return counter_display_t::accumulate;
    }
}

/// An unsigned 32-bit attribute as the XML library reads it (decimal, or
/// hexadecimal after "0x"); absent or unreadable gives `default_value`.
std::uint32_t unsigned_attribute(const tinyxml2::XMLElement& element, const char* name,
                                 std::uint32_t default_value) noexcept {
    unsigned value = default_value;
    if (element.QueryUnsignedAttribute(name, &value) != tinyxml2::XML_SUCCESS) {
        return default_value;
    }
    return value;
}

/// A floating-point attribute; an unreadable text gives 1.0.
double double_attribute(const tinyxml2::XMLElement& element, const char* name) noexcept {
    // 1.0 is neutral for both callers: as a multiplier it changes nothing, and as a modifier its
    // reciprocal is 1.0 again.
    double value = 1.0;
    if (element.QueryDoubleAttribute(name, &value) != tinyxml2::XML_SUCCESS) {
        return 1.0;
    }
    return value;
}

// Makes an owned copy, so the stored text does not depend on the XML document staying alive. An
// absent attribute gives an empty string.
std::string text_attribute(const tinyxml2::XMLElement& element, const char* name) {
    return std::string(attribute_text(element, name));
}

}  // namespace

// Absent and empty both mean delta, since callers pass an empty text for a missing attribute.
// Other texts must match a keyword, in any letter case, or the call throws.
counter_class_t parse_counter_class(std::string_view text) {
    if (text.empty()) {
        return counter_class_t::delta;
    }
    if (const auto index = keyword_index(text, class_keywords)) {
        return static_cast<counter_class_t>(*index);
    }
    invalid_counter("invalid class");
}

// `per_cpu_default` counts only when neither "per_cpu" nor "per_core" holds a readable boolean.
// Throws codec_exception_t at the first contradiction or unknown keyword, so no partly filled
// result is returned.
counter_event_properties_t parse_events_xml_counter(const tinyxml2::XMLElement& element, bool per_cpu_default) {
    counter_event_properties_t result;
    counter_basic_properties_t& basic = result.basic_properties;

    const std::string_view multiplier_text = attribute_text(element, "multiplier");
    const std::string_view modifier_text = attribute_text(element, "modifier");
    // Only two non-empty texts conflict: multiplier="2" modifier="" is accepted and gives 2.0.
    if (!multiplier_text.empty() && !modifier_text.empty()) {
        invalid_counter("cannot define multiplier and modifier attributes together");
    }

    result.metric = xml_attribute_as_bool(element, "metric", false);

    // "per_core" serves only as the default for "per_cpu", which decides everything below:
    // per_core="yes" per_cpu="no" is not per-CPU.
    const bool per_core = xml_attribute_as_bool(element, "per_core", per_cpu_default);
    const bool per_cpu = xml_attribute_as_bool(element, "per_cpu", per_core);

    // Presence alone gives the code a value: event="abc" stores 0, while a missing attribute
    // leaves event_code empty.
    if (has_attribute(element, "event")) {
        std::uint64_t code = 0;
        if (element.QueryUnsigned64Attribute("event", &code) != tinyxml2::XML_SUCCESS) {
            code = 0;
        }
        result.event_code = code;
    }

    // An explicit "cores" beats the per-CPU default of 1, even when it is 0; the device type
    // chosen further down then becomes system-wide.
    basic.core_count = unsigned_attribute(element, "cores", per_cpu ? 1u : 0u);

    const std::string_view mode_text = attribute_text(element, "mode");
    // Letter case matters only in the per-CPU branch: there "PER-CORE" is refused. In the other
    // branch it selects per_core, and an unknown mode such as "sideways" means system_wide instead
    // of an error.
    if (per_cpu) {
        if (!mode_text.empty() && mode_text != "per-core") {
            invalid_counter("per_cpu=true but mode!=per-core");
        }
        result.mode = counter_mode_t::per_core;
    } else {
        result.mode = equals_keyword_ignoring_case(mode_text, "per-core") ? counter_mode_t::per_core
                                                                           : counter_mode_t::system_wide;
    }

    basic.counter_class = parse_counter_class(attribute_text(element, "class"));

    // What is stored is a multiplier in either case, so a modifier is a divisor: modifier="4" is
    // kept as 0.25.
    if (!multiplier_text.empty()) {
        basic.multiplier = double_attribute(element, "multiplier");
    } else if (modifier_text.empty()) {
        basic.multiplier = 1.0;
    } else {
        // A zero or non-finite modifier has no meaningful reciprocal; it is
        // treated like an unreadable one.
        const double modifier = double_attribute(element, "modifier");
        basic.multiplier = (modifier != 0.0 && std::isfinite(modifier)) ? 1.0 / modifier : 1.0;
    }

    basic.title = text_attribute(element, "title");
    basic.name = text_attribute(element, "name");
    basic.description = text_attribute(element, "description");
    basic.units = text_attribute(element, "units");

    // Pairs are numbered from 1 and reading stops at the first one lacking a name or a colour. If
    // activity2 has no colour, a complete activity3 is not read either.
    for (std::size_t n = 1; n <= max_activities; ++n) {
        // The longest name built is "activity_color100", 17 characters plus the terminator, so 32
        // bytes never truncate.
        char activity_name[32];
        char colour_name[32];
        std::snprintf(activity_name, sizeof activity_name, "activity%zu", n);
        std::snprintf(colour_name, sizeof colour_name, "activity_color%zu", n);
        const std::string_view activity = attribute_text(element, activity_name);
        const std::string_view colour = attribute_text(element, colour_name);
        if (activity.empty() || colour.empty()) {
            break;
        }
        // The text is read as a signed 32-bit number and then stored unsigned: "-1" becomes
        // 0xFFFFFFFF, while "0x80000000" is out of range and becomes 0. An unreadable colour such
        // as "blue" also gives 0 but keeps the activity.
        const std::optional<std::int32_t> colour_value = parse_integer_text<std::int32_t>(colour);
        basic.activities.push_back(
            counter_activity_t{std::string(activity), static_cast<std::uint32_t>(colour_value.value_or(0))});
    }

    // Once present, this attribute must hold a keyword; devtype_basic="" is refused, unlike the
    // other keyword attributes, where empty means the default. "devtype_name" is looked at only in
    // this branch.
    if (has_attribute(element, "devtype_basic")) {
        const auto index = keyword_index(attribute_text(element, "devtype_basic"), device_keywords);
        if (!index) {
            invalid_counter("invalid devtype_basic");
        }
        basic.device_type.basic_device_type = static_cast<basic_device_type_t>(*index);
        const std::string_view device_name = attribute_text(element, "devtype_name");
        // A name that merely repeats the keyword is stored as empty: "gpu" with "GPU" gives no
        // name, but "display" with "Display 0" keeps it.
        if (device_name.empty() || equals_keyword_ignoring_case(device_name, device_keywords[*index])) {
            basic.device_type.name.clear();
        } else {
            basic.device_type.name = std::string(device_name);
        }
    } else {
        // Needs core_count and mode to be final. A CPU device takes both a non-zero core count and
        // per_core mode, so mode="per-core" without per_cpu or "cores" is still system-wide.
        basic.device_type.basic_device_type =
            (basic.core_count == 0 || result.mode == counter_mode_t::system_wide) ? basic_device_type_t::system_wide
                                                                                 : basic_device_type_t::cpu;
        basic.device_type.name.clear();
    }

    const std::string_view display_text = attribute_text(element, "display");
    if (display_text.empty()) {
        // Relies on the class having been parsed above: an absolute counter defaults to maximum,
        // an activity counter to average.
        basic.counter_display = default_display(basic.counter_class);
    } else if (const auto index = keyword_index(display_text, display_keywords)) {
        basic.counter_display = static_cast<counter_display_t>(*index);
    } else {
        invalid_counter("invalid display");
    }

    const std::string_view rendering_text = attribute_text(element, "rendering_type");
    if (rendering_text.empty()) {
        basic.graph_rendering_type = graph_rendering_type_t::filled;
    } else if (const auto index = keyword_index(rendering_text, rendering_keywords)) {
        basic.graph_rendering_type = static_cast<graph_rendering_type_t>(*index);
    } else {
        invalid_counter("invalid rendering_type");
    }

    // "stacked" and "stack" share one value, which a table indexed by enum value could not
    // express, hence the separate comparisons.
    const std::string_view composition_text = attribute_text(element, "series_composition");
    if (composition_text.empty() || equals_keyword_ignoring_case(composition_text, "stacked") ||
        equals_keyword_ignoring_case(composition_text, "stack")) {
        basic.series_composition = series_composition_t::stacked;
    } else if (equals_keyword_ignoring_case(composition_text, "overlay")) {
        basic.series_composition = series_composition_t::overlay;
    } else if (equals_keyword_ignoring_case(composition_text, "log10")) {
        basic.series_composition = series_composition_t::log10;
    } else {
        invalid_counter("invalid series_composition");
    }

    basic.colour = unsigned_attribute(element, "color", 0);

    const std::string_view proc_text = attribute_text(element, "proc");
    if (proc_text.empty() || equals_keyword_ignoring_case(proc_text, "maybe")) {
        basic.is_process_counter = is_process_counter_t::maybe;
    } else if (equals_keyword_ignoring_case(proc_text, "yes")) {
        basic.is_process_counter = is_process_counter_t::yes;
    } else if (equals_keyword_ignoring_case(proc_text, "no")) {
        basic.is_process_counter = is_process_counter_t::no;
    } else {
        invalid_counter("invalid proc");
    }

    basic.average_cores = xml_attribute_as_bool(element, "average_cores", false);
    basic.average_selection = xml_attribute_as_bool(element, "average_selection", false);
    basic.percentage = xml_attribute_as_bool(element, "percentage", false);

    // Presence decides, not content: counter="" hides "type" and leaves the name empty.
    if (has_attribute(element, "counter")) {
        result.counter_name = text_attribute(element, "counter");
    } else {
        result.counter_name = text_attribute(element, "type");
    }

    result.ftrace_regex = text_attribute(element, "regex");
    result.ftrace_tracepoint_name = text_attribute(element, "tracepoint");
    result.ftrace_tracepoint_field = text_attribute(element, "arg");
    result.derived = xml_attribute_as_bool(element, "derived", false);
    return result;
}

counter_record_t parse_counter_attributes(const tinyxml2::XMLElement& element) {
    // Parsed before the shared properties so that a bad class is reported ahead of any other
    // problem, such as multiplier and modifier given together. The value is used again for
    // hidden_by_default.
    const counter_class_t counter_class = parse_counter_class(attribute_text(element, "class"));

    counter_record_t record;
    record.common = parse_events_xml_counter(element, false);
    record.device_instance = text_attribute(element, "device_instance");
    // Read as unsigned, then converted to signed 32 bits, so "0xFFFFFFFF" becomes key -1.
    record.key = static_cast<mostek_key_t>(static_cast<std::int32_t>(unsigned_attribute(element, "key", 0)));

    const std::string_view energy_text = attribute_text(element, "energy_type");
    if (energy_text.empty()) {
        record.energy_counter_type = energy_counter_type_t::none;
    } else if (const auto index = keyword_index(energy_text, energy_keywords)) {
        record.energy_counter_type = static_cast<energy_counter_type_t>(*index);
    } else {
        invalid_counter("invalid energy_type");
    }

    // Without the attribute cluster_no stays empty, which differs from cluster 0; cluster="x" does
    // give cluster 0.
    if (has_attribute(element, "cluster")) {
        record.cluster_no = static_cast<cluster_no_t>(unsigned_attribute(element, "cluster", 0));
    }
    record.ebs_count = unsigned_attribute(element, "count", 0);
    record.alignment_supported = xml_attribute_as_bool(element, "alignment", false);
    record.selected = xml_attribute_as_bool(element, "selected", false);
    record.from_ftrace = xml_attribute_as_bool(element, "from_ftrace", false);
    // A constant counter is hidden even when hide_by_default="no" is written.
    record.hidden_by_default =
        xml_attribute_as_bool(element, "hide_by_default", false) || counter_class == counter_class_t::constant;
    record.dynamic = xml_attribute_as_bool(element, "dynamic", false);
    // The one flag in this function that is true when absent.
    record.available_in_live = xml_attribute_as_bool(element, "is_available_live", true);
    record.high_resolution = xml_attribute_as_bool(element, "high_resolution", false);
    return record;
}

}  // namespace corlith::xml
