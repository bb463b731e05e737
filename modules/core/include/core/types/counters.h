#pragma once

// The properties of counters and their charts (class, display, rendering,
// device), counter records and warnings.

#include <compare>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/types/strong_ids.h"

namespace corlith {

/// How the samples of a counter combine over time.
enum class counter_class_t : std::int32_t { delta, incident, absolute, activity, constant };
/// How a series is summarised for display.
enum class counter_display_t : std::int32_t { accumulate, hertz, average, maximum, minimum };
/// How the series of one chart are composed.
enum class series_composition_t : std::int32_t { stacked, overlay, log10 };
/// Chart kind.
enum class graph_rendering_type_t : std::int32_t { filled, line, bar, heatmap };
/// Physical quantity of an energy counter.
enum class energy_counter_type_t : std::int32_t { none, current, energy, power, voltage };
/// Whether a counter is attributable to processes.
enum class is_process_counter_t : std::int32_t { no, maybe, yes };
/// Device class.
enum class basic_device_type_t : std::int32_t { cpu, display, gpu, system_wide, video };
/// Role of an event inside a derived metric.
enum class metric_event_type_t : std::int32_t { event, cycle_counter, return_counter, normalization_cycle_counter };
/// Counting mode.
enum class counter_mode_t : std::int32_t { per_core, system_wide };

/// Category of a report warning (26 values).
enum class warning_category_t : std::int32_t {
    incompatible_chart,
    incompatible_snippet,
    power_chart_correlation,
    session_processor,
    development,
    energy_meter,
    mostek_protocol,
    community_edition,
    annotate,
    database,
    threads,
    elf_dwarf,
    live,
    counter_configuration,
    corruption,
    opencl,
    misc,
    cam,
    licensing,
    retrieve_image,
    mostek_setup,
    kessock_stm,
    kessock_dwt,
    nerida,
    ybrt,
    gpulayers_timeline,
};

enum class warning_severity_t : std::int32_t { low, medium, high };

/// Canonical names; an empty view for a value outside the enumeration.
[[nodiscard]] std::string_view enum_name(counter_class_t value) noexcept;
[[nodiscard]] std::string_view enum_name(counter_display_t value) noexcept;
[[nodiscard]] std::string_view enum_name(series_composition_t value) noexcept;
[[nodiscard]] std::string_view enum_name(graph_rendering_type_t value) noexcept;
[[nodiscard]] std::string_view enum_name(energy_counter_type_t value) noexcept;
[[nodiscard]] std::string_view enum_name(is_process_counter_t value) noexcept;
[[nodiscard]] std::string_view enum_name(basic_device_type_t value) noexcept;
[[nodiscard]] std::string_view enum_name(metric_event_type_t value) noexcept;
[[nodiscard]] std::string_view enum_name(counter_mode_t value) noexcept;
/// "unknown" for a value outside the enumeration.
[[nodiscard]] std::string_view enum_name(warning_category_t value) noexcept;
[[nodiscard]] std::string_view enum_name(warning_severity_t value) noexcept;

/// Canonical name, or the type name with the value in parentheses
/// ("counter_class_t(7)") for a value outside the enumeration.
std::ostream& operator<<(std::ostream& out, counter_class_t value);
std::ostream& operator<<(std::ostream& out, counter_display_t value);
std::ostream& operator<<(std::ostream& out, series_composition_t value);
std::ostream& operator<<(std::ostream& out, graph_rendering_type_t value);
std::ostream& operator<<(std::ostream& out, energy_counter_type_t value);
std::ostream& operator<<(std::ostream& out, is_process_counter_t value);
std::ostream& operator<<(std::ostream& out, basic_device_type_t value);
std::ostream& operator<<(std::ostream& out, metric_event_type_t value);
std::ostream& operator<<(std::ostream& out, counter_mode_t value);
/// Canonical name, or "unknown" for a value outside the enumeration.
std::ostream& operator<<(std::ostream& out, warning_category_t value);
std::ostream& operator<<(std::ostream& out, warning_severity_t value);

/// Turns a canonical name back into its value (exact, case-sensitive match).
/// Any other text raises codec_exception_t code 9.
[[nodiscard]] warning_category_t parse_warning_category(std::string_view text);
[[nodiscard]] warning_severity_t parse_warning_severity(std::string_view text);

/// One named state of an activity counter.
struct counter_activity_t {
    std::string name;
    std::uint32_t colour = 0;

    friend bool operator==(const counter_activity_t&, const counter_activity_t&) = default;
};

/// The device a counter belongs to. The name is the device's model name,
/// empty for a generic device of the class.
struct device_type_t {
    basic_device_type_t basic_device_type = basic_device_type_t::system_wide;
    std::string name;

    /// The name is one of the generic GPU architecture names.
    [[nodiscard]] bool is_vantor_family_name() const noexcept;
    /// Any of the three GPU generation predicates holds.
    [[nodiscard]] bool is_vantor_gpu() const noexcept;
    /// GPU generation 0.
    [[nodiscard]] bool is_vantor_ruskel() const noexcept;
    /// GPU generation 1.
    [[nodiscard]] bool is_vantor_kolbe() const noexcept;
    /// GPU generations 2 and 3.
    [[nodiscard]] bool is_vantor_sundri_or_later() const noexcept;

    /// Ordered by basic device type, then by name byte-wise.
    friend bool operator==(const device_type_t&, const device_type_t&) = default;
    friend std::strong_ordering operator<=>(const device_type_t& a, const device_type_t& b) noexcept;
};

/// What a user sees of a counter.
struct counter_basic_properties_t {
    std::string title;
    std::string name;
    std::string description;
    std::string units;
    std::vector<counter_activity_t> activities;
    double multiplier = 1.0;
    device_type_t device_type;
    counter_class_t counter_class = counter_class_t::delta;
    counter_display_t counter_display = counter_display_t::accumulate;
    graph_rendering_type_t graph_rendering_type = graph_rendering_type_t::filled;
    series_composition_t series_composition = series_composition_t::stacked;
    std::uint32_t colour = 0;
    is_process_counter_t is_process_counter = is_process_counter_t::maybe;
    std::uint32_t core_count = 0;
    bool average_cores = false;
    bool average_selection = false;
    bool percentage = false;

    friend bool operator==(const counter_basic_properties_t&, const counter_basic_properties_t&) = default;
};

/// Properties every counter kind shares.
struct counter_event_properties_t {
    counter_basic_properties_t basic_properties;
    std::string counter_name;
    std::string ftrace_regex;
    std::string ftrace_tracepoint_name;
    std::string ftrace_tracepoint_field;
    std::optional<std::uint64_t> event_code;
    counter_mode_t mode = counter_mode_t::system_wide;
    bool derived = false;
    bool metric = false;

    friend bool operator==(const counter_event_properties_t&, const counter_event_properties_t&) = default;
};

/// One counter of a capture.
struct counter_record_t {
    counter_event_properties_t common;
    std::string device_instance;
    mostek_key_t key{0};
    energy_counter_type_t energy_counter_type = energy_counter_type_t::none;
    std::optional<cluster_no_t> cluster_no;
    std::uint32_t ebs_count = 0;
    bool alignment_supported = false;
    bool selected = false;
    bool from_ftrace = false;
    bool hidden_by_default = false;
    bool dynamic = false;
    bool available_in_live = true;
    bool high_resolution = false;

    friend bool operator==(const counter_record_t&, const counter_record_t&) = default;
};

/// One report warning.
struct warning_t {
    std::string title;
    std::string description;
    warning_category_t category = warning_category_t::misc;
    warning_severity_t severity = warning_severity_t::low;
};

/// All four members are equal.
[[nodiscard]] bool warning_equal(const warning_t& a, const warning_t& b) noexcept;
/// Severity, then category (as signed numbers), then title and description
/// byte-wise; negative, zero or positive.
[[nodiscard]] int warning_compare(const warning_t& a, const warning_t& b) noexcept;
std::ostream& print_warning(std::ostream& out, const warning_t& warning);

inline bool operator==(const warning_t& a, const warning_t& b) noexcept { return warning_equal(a, b); }
inline bool operator<(const warning_t& a, const warning_t& b) noexcept { return warning_compare(a, b) < 0; }

/// A thread named by its process.
struct pid_tid_t {
    std::optional<std::uint32_t> pid;
    std::uint32_t tid = 0;

    friend bool operator==(const pid_tid_t&, const pid_tid_t&) = default;
};

std::ostream& operator<<(std::ostream& out, const counter_activity_t& value);
std::ostream& operator<<(std::ostream& out, const std::vector<counter_activity_t>& value);
std::ostream& operator<<(std::ostream& out, const device_type_t& value);
std::ostream& operator<<(std::ostream& out, const counter_basic_properties_t& value);
std::ostream& operator<<(std::ostream& out, const counter_event_properties_t& value);
std::ostream& operator<<(std::ostream& out, const counter_record_t& value);
std::ostream& operator<<(std::ostream& out, const warning_t& value);
std::ostream& operator<<(std::ostream& out, const pid_tid_t& value);

}  // namespace corlith
