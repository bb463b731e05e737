#include "core/types/counters.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <ios>

#include "core/codec/codec_exception.h"

namespace corlith {
namespace {

constexpr std::array<std::string_view, 5> counter_class_names{"delta", "incident", "absolute", "activity",
                                                              "constant"};
constexpr std::array<std::string_view, 5> counter_display_names{"accumulate", "hertz", "average", "maximum",
                                                                "minimum"};
constexpr std::array<std::string_view, 3> series_composition_names{"stacked", "overlay", "log10"};
constexpr std::array<std::string_view, 4> graph_rendering_type_names{"filled", "line", "bar", "heatmap"};
constexpr std::array<std::string_view, 5> energy_counter_type_names{"none", "current", "energy", "power",
                                                                    "voltage"};
constexpr std::array<std::string_view, 3> is_process_counter_names{"no", "maybe", "yes"};
constexpr std::array<std::string_view, 5> basic_device_type_names{"cpu", "display", "gpu", "system_wide", "video"};
constexpr std::array<std::string_view, 4> metric_event_type_names{"event", "cycle_counter", "return_counter",
                                                                  "normalization_cycle_counter"};
constexpr std::array<std::string_view, 2> counter_mode_names{"per_core", "system_wide"};
constexpr std::array<std::string_view, 26> warning_category_names{
    "incompatible_chart", "incompatible_snippet", "power_chart_correlation", "session_processor",
    "development",        "energy_meter",         "mostek_protocol",         "community_edition",
    "annotate",           "database",             "threads",                 "elf_dwarf",
    "live",               "counter_configuration", "corruption",             "opencl",
    "misc",               "cam",                  "licensing",               "retrieve_image",
    "mostek_setup",       "kessock_stm",          "kessock_dwt",             "nerida",
    "ybrt",               "gpulayers_timeline"};
constexpr std::array<std::string_view, 3> warning_severity_names{"low", "medium", "high"};

template <typename E, std::size_t N>
std::string_view name_of(E value, const std::array<std::string_view, N>& names) noexcept {
    // Compared as unsigned so that negative values fall outside the table.
    const auto index = static_cast<std::uint32_t>(to_underlying_type(value));
    return index < N ? names[index] : std::string_view{};
}

/// Canonical name, or "<type name>(<signed value>)".
template <typename E, std::size_t N>
std::ostream& write_enum(std::ostream& out, E value, const std::array<std::string_view, N>& names,
                         std::string_view type_name) {
    const std::string_view name = name_of(value, names);
    if (!name.empty()) {
        return out << name;
    }
    const std::ios_base::fmtflags flags = out.flags();
    out << type_name << '(' << std::dec << static_cast<std::int32_t>(to_underlying_type(value)) << ')';
    out.flags(flags);
    return out;
}

/// "0x" and the value in lower-case hexadecimal without leading zeros.
void write_colour(std::ostream& out, std::uint32_t colour) {
    const std::ios_base::fmtflags flags = out.flags();
    out << "0x" << std::hex << std::nouppercase << colour;
    out.flags(flags);
}

void write_bool(std::ostream& out, bool value) { out << (value ? '1' : '0'); }

template <typename T>
void write_optional(std::ostream& out, const std::optional<T>& value) {
    if (value) {
        out << '{' << *value << '}';
    } else {
        out << "{}";
    }
}

void write_decimal(std::ostream& out, std::uint64_t value) {
    const std::ios_base::fmtflags flags = out.flags();
    out << std::dec << value;
    out.flags(flags);
}

bool starts_with(std::string_view text, std::string_view prefix) noexcept { return text.starts_with(prefix); }

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_letter(char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

/// The name begins with `prefix` directly followed by a character for which
/// `predicate` holds.
template <typename Predicate>
bool prefix_followed_by(std::string_view name, std::string_view prefix, Predicate predicate) noexcept {
    return name.size() > prefix.size() && name.starts_with(prefix) && predicate(name[prefix.size()]);
}

int compare_bytes(std::string_view a, std::string_view b) noexcept {
    const std::size_t common = std::min(a.size(), b.size());
    if (common != 0) {
        const int result = std::memcmp(a.data(), b.data(), common);
        if (result != 0) {
            return result;
        }
    }
    if (a.size() == b.size()) {
        return 0;
    }
    return a.size() < b.size() ? -1 : 1;
}

}  // namespace

std::string_view enum_name(counter_class_t value) noexcept { return name_of(value, counter_class_names); }
std::string_view enum_name(counter_display_t value) noexcept { return name_of(value, counter_display_names); }
std::string_view enum_name(series_composition_t value) noexcept { return name_of(value, series_composition_names); }
std::string_view enum_name(graph_rendering_type_t value) noexcept {
    return name_of(value, graph_rendering_type_names);
}
std::string_view enum_name(energy_counter_type_t value) noexcept {
    return name_of(value, energy_counter_type_names);
}
std::string_view enum_name(is_process_counter_t value) noexcept { return name_of(value, is_process_counter_names); }
std::string_view enum_name(basic_device_type_t value) noexcept { return name_of(value, basic_device_type_names); }
std::string_view enum_name(metric_event_type_t value) noexcept { return name_of(value, metric_event_type_names); }
std::string_view enum_name(counter_mode_t value) noexcept { return name_of(value, counter_mode_names); }

std::string_view enum_name(warning_category_t value) noexcept {
    const std::string_view name = name_of(value, warning_category_names);
    return name.empty() ? std::string_view{"unknown"} : name;
}

std::string_view enum_name(warning_severity_t value) noexcept {
    const std::string_view name = name_of(value, warning_severity_names);
    return name.empty() ? std::string_view{"unknown"} : name;
}

std::ostream& operator<<(std::ostream& out, counter_class_t value) {
    return write_enum(out, value, counter_class_names, "counter_class_t");
}
std::ostream& operator<<(std::ostream& out, counter_display_t value) {
    return write_enum(out, value, counter_display_names, "counter_display_t");
}
std::ostream& operator<<(std::ostream& out, series_composition_t value) {
    return write_enum(out, value, series_composition_names, "series_composition_t");
}
std::ostream& operator<<(std::ostream& out, graph_rendering_type_t value) {
    return write_enum(out, value, graph_rendering_type_names, "graph_rendering_type_t");
}
std::ostream& operator<<(std::ostream& out, energy_counter_type_t value) {
    return write_enum(out, value, energy_counter_type_names, "energy_counter_type_t");
}
std::ostream& operator<<(std::ostream& out, is_process_counter_t value) {
    return write_enum(out, value, is_process_counter_names, "is_process_counter_t");
}
std::ostream& operator<<(std::ostream& out, basic_device_type_t value) {
    return write_enum(out, value, basic_device_type_names, "basic_device_type_t");
}
std::ostream& operator<<(std::ostream& out, metric_event_type_t value) {
    return write_enum(out, value, metric_event_type_names, "metric_event_type_t");
}
std::ostream& operator<<(std::ostream& out, counter_mode_t value) {
    return write_enum(out, value, counter_mode_names, "counter_mode_t");
}
std::ostream& operator<<(std::ostream& out, warning_category_t value) { return out << enum_name(value); }
std::ostream& operator<<(std::ostream& out, warning_severity_t value) { return out << enum_name(value); }

warning_category_t parse_warning_category(std::string_view text) {
    for (std::size_t i = 0; i < warning_category_names.size(); ++i) {
        if (warning_category_names[i] == text) {
            return static_cast<warning_category_t>(i);
        }
    }
    throw codec_exception_t(codec_error_code_t::invalid_db_metadata_file, "Unexpected category value");
}

warning_severity_t parse_warning_severity(std::string_view text) {
    for (std::size_t i = 0; i < warning_severity_names.size(); ++i) {
        if (warning_severity_names[i] == text) {
            return static_cast<warning_severity_t>(i);
        }
    }
    throw codec_exception_t(codec_error_code_t::invalid_db_metadata_file, "Unexpected severity value");
}

bool device_type_t::is_vantor_family_name() const noexcept {
    return starts_with(name, "Vantor-Ruskel") || starts_with(name, "Vantor-Kolbe") ||
           starts_with(name, "Vantor-Sundri") || starts_with(name, "Vantor-Tavash");
}

bool device_type_t::is_vantor_ruskel() const noexcept {
    return basic_device_type == basic_device_type_t::gpu &&
           (starts_with(name, "Vantor-4") || starts_with(name, "Vantor-Ruskel"));
}

bool device_type_t::is_vantor_kolbe() const noexcept {
    return basic_device_type == basic_device_type_t::gpu &&
           (starts_with(name, "Vantor-Kolbe") || prefix_followed_by(name, "Vantor-T", is_digit));
}

bool device_type_t::is_vantor_sundri_or_later() const noexcept {
    return basic_device_type == basic_device_type_t::gpu &&
           (starts_with(name, "Vantor-Sundri") || starts_with(name, "Vantor-Tavash") ||
            prefix_followed_by(name, "Vantor-G", is_digit) || prefix_followed_by(name, "Vantor-T", is_letter));
}

bool device_type_t::is_vantor_gpu() const noexcept {
    return is_vantor_ruskel() || is_vantor_kolbe() || is_vantor_sundri_or_later();
}

std::strong_ordering operator<=>(const device_type_t& a, const device_type_t& b) noexcept {
    if (auto order = to_underlying_type(a.basic_device_type) <=> to_underlying_type(b.basic_device_type);
        order != 0) {
        return order;
    }
    return compare_bytes(a.name, b.name) <=> 0;
}

bool warning_equal(const warning_t& a, const warning_t& b) noexcept {
    return a.title == b.title && a.description == b.description && a.category == b.category &&
           a.severity == b.severity;
}

int warning_compare(const warning_t& a, const warning_t& b) noexcept {
    const auto severity_a = static_cast<std::int32_t>(a.severity);
    const auto severity_b = static_cast<std::int32_t>(b.severity);
    if (severity_a != severity_b) {
        return severity_a < severity_b ? -1 : 1;
    }
    const auto category_a = static_cast<std::int32_t>(a.category);
    const auto category_b = static_cast<std::int32_t>(b.category);
    if (category_a != category_b) {
        return category_a < category_b ? -1 : 1;
    }
    if (const int result = compare_bytes(a.title, b.title); result != 0) {
        return result;
    }
    return compare_bytes(a.description, b.description);
}

std::ostream& print_warning(std::ostream& out, const warning_t& warning) {
    return out << "{ title=" << warning.title << ", description=" << warning.description
               << ", category=" << warning.category << ", severity=" << warning.severity << " }";
}

std::ostream& operator<<(std::ostream& out, const warning_t& value) { return print_warning(out, value); }

std::ostream& operator<<(std::ostream& out, const counter_activity_t& value) {
    out << '{' << value.name << ", ";
    write_colour(out, value.colour);
    return out << '}';
}

std::ostream& operator<<(std::ostream& out, const std::vector<counter_activity_t>& value) {
    out << '[';
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (i != 0) {
            out << ", ";
        }
        out << value[i];
    }
    return out << ']';
}

std::ostream& operator<<(std::ostream& out, const device_type_t& value) {
    return out << "{ basic_device_type=" << value.basic_device_type << ", name=" << value.name << " }";
}

std::ostream& operator<<(std::ostream& out, const counter_basic_properties_t& value) {
    out << "{ title=" << value.title << ", name=" << value.name << ", description=" << value.description
        << ", units=" << value.units << ", activities=" << value.activities << ", multiplier=" << value.multiplier
        << ", device_type=" << value.device_type << ", counter_class=" << value.counter_class
        << ", counter_display=" << value.counter_display << ", graph_rendering_type=" << value.graph_rendering_type
        << ", series_composition=" << value.series_composition << ", colour=";
    write_colour(out, value.colour);
    out << ", is_process_counter=" << value.is_process_counter << ", core_count=";
    write_decimal(out, value.core_count);
    out << ", average_cores=";
    write_bool(out, value.average_cores);
    out << ", average_selection=";
    write_bool(out, value.average_selection);
    out << ", percentage=";
    write_bool(out, value.percentage);
    return out << " }";
}

std::ostream& operator<<(std::ostream& out, const counter_event_properties_t& value) {
    out << "{ basic_properties=" << value.basic_properties << ", counter_name=" << value.counter_name
        << ", ftrace_regex=" << value.ftrace_regex << ", ftrace_tracepoint_name=" << value.ftrace_tracepoint_name
        << ", ftrace_tracepoint_field=" << value.ftrace_tracepoint_field << ", event_code=";
    if (value.event_code) {
        out << '{';
        write_decimal(out, *value.event_code);
        out << '}';
    } else {
        out << "{}";
    }
    out << ", mode=" << value.mode << ", derived=";
    write_bool(out, value.derived);
    out << ", metric=";
    write_bool(out, value.metric);
    return out << " }";
}

std::ostream& operator<<(std::ostream& out, const counter_record_t& value) {
    out << "{ common=" << value.common << ", device_instance=" << value.device_instance << ", key=" << value.key
        << ", energy_counter_type=" << value.energy_counter_type << ", cluster_no=";
    write_optional(out, value.cluster_no);
    out << ", ebs_count=";
    write_decimal(out, value.ebs_count);
    out << ", alignment_supported=";
    write_bool(out, value.alignment_supported);
    out << ", selected=";
    write_bool(out, value.selected);
    out << ", from_ftrace=";
    write_bool(out, value.from_ftrace);
    out << ", hidden_by_default=";
    write_bool(out, value.hidden_by_default);
    out << ", dynamic=";
    write_bool(out, value.dynamic);
    out << ", available_in_live=";
    write_bool(out, value.available_in_live);
    out << ", high_resolution=";
    write_bool(out, value.high_resolution);
    return out << " }";
}

std::ostream& operator<<(std::ostream& out, const pid_tid_t& value) {
    out << "{ pid=";
    if (value.pid) {
        write_decimal(out, *value.pid);
    } else {
        out << "{}";
    }
    out << ", tid=";
    write_decimal(out, value.tid);
    return out << " }";
}

}  // namespace corlith
