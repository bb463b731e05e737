#include "core/types/known_cpus.h"

#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include <boost/regex.hpp>
#include <nlohmann/json.hpp>

#include "core/assertion.h"

namespace corlith {
namespace data {
/// The rows of the built-in table (known_cpus.json, compiled in).
std::string_view known_cpus_json();
}  // namespace data

namespace {

using json = nlohmann::json;

char ascii_upper(char c) noexcept { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_upper(a[i]) != ascii_upper(b[i])) {
            return false;
        }
    }
    return true;
}

bool regex_match_view(std::string_view text, boost::match_results<std::string_view::const_iterator>& match,
                      const boost::regex& pattern) {
    return boost::regex_match(text.begin(), text.end(), match, pattern);
}

std::string group_text(const boost::match_results<std::string_view::const_iterator>& match, int group) {
    return match[group].matched ? std::string(match[group].first, match[group].second) : std::string();
}

/// The core-family naming patterns; each result is the canonical name, or
/// nothing when no pattern matches the whole text.
std::optional<std::string> match_family_pattern(std::string_view text) {
    static const boost::regex calveth{
        R"(^(Calveth-|ORVANE_Calveth-|ORVANEv\d+_Calveth_|ORVANEv\d+R_Calveth_)([^_]+)(_.*)?$)"};
    static const boost::regex olvaris{R"(^(Olvaris-|ORVANE_Olvaris-|ORVANEv\d+_Olvaris_)([^_]+)(_.*)?$)"};
    static const boost::regex newest{
        R"(^(ORVANE_|ORVANEv\d+_)?(kovra\d*)[ _-]*(Pico|Nano|Pro|Premium|Ultra)?([ _-].*)?$)"};

    boost::match_results<std::string_view::const_iterator> match;
    if (regex_match_view(text, match, calveth)) {
        return "Calveth-" + group_text(match, 2);
    }
    if (regex_match_view(text, match, olvaris)) {
        return "Olvaris-" + group_text(match, 2);
    }
    if (regex_match_view(text, match, newest)) {
        std::string result = group_text(match, 2);
        const std::string tier = group_text(match, 3);
        if (!tier.empty()) {
            result += '-';
            result += tier;
        }
        return result;
    }
    return std::nullopt;
}

[[noreturn]] void malformed_table(const std::string& what) {
    throw assertion_failure_t("malformed known-CPU table: " + what, CORLITH_SOURCE_LOCATION);
}

std::string required_text(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) {
        malformed_table(std::string("missing text member \"") + key + "\"");
    }
    return it->get<std::string>();
}

std::string optional_text(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        return {};
    }
    if (!it->is_string()) {
        malformed_table(std::string("member \"") + key + "\" is not text");
    }
    return it->get<std::string>();
}

/// A number written as a JSON unsigned integer or as a "0x" hexadecimal text.
std::uint64_t unsigned_value(const json& value, const char* what) {
    if (value.is_number_unsigned()) {
        return value.get<std::uint64_t>();
    }
    if (value.is_string()) {
        const std::string text = value.get<std::string>();
        if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') &&
            text.size() <= 18 && text.find_first_not_of("0123456789abcdefABCDEF", 2) == std::string::npos) {
            return std::stoull(text.substr(2), nullptr, 16);
        }
    }
    malformed_table(std::string("invalid number in \"") + what + "\"");
}

cpu_architecture_t architecture_of(const std::string& text) {
    static const std::map<std::string, cpu_architecture_t, std::less<>> names{
        {"v6", cpu_architecture_t::v6},     {"v7_a", cpu_architecture_t::v7_a}, {"v7_m", cpu_architecture_t::v7_m},
        {"v7_r", cpu_architecture_t::v7_r}, {"v8_a", cpu_architecture_t::v8_a}, {"v8_m", cpu_architecture_t::v8_m},
        {"v8_r", cpu_architecture_t::v8_r}, {"v9", cpu_architecture_t::v9}};
    const auto it = names.find(text);
    if (it == names.end()) {
        malformed_table("unknown architecture \"" + text + "\"");
    }
    return it->second;
}

/// An enumeration value given by its canonical name; `count` values exist.
template <typename E>
E enum_value(const json& object, const char* key, E fallback, int count) {
    const auto it = object.find(key);
    if (it == object.end()) {
        return fallback;
    }
    if (it->is_string()) {
        const std::string text = it->get<std::string>();
        for (int i = 0; i < count; ++i) {
            if (enum_name(static_cast<E>(i)) == text) {
                return static_cast<E>(i);
            }
        }
    }
    malformed_table(std::string("invalid value of \"") + key + "\"");
}

bool flag_value(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end()) {
        return false;
    }
    if (!it->is_boolean()) {
        malformed_table(std::string("\"") + key + "\" is not a boolean");
    }
    return it->get<bool>();
}

known_cpu_event_t event_of(const json& object) {
    if (!object.is_object()) {
        malformed_table("an event is not an object");
    }
    known_cpu_event_t event;
    event.counter_name = optional_text(object, "counter_name");
    event.category = required_text(object, "category");
    event.name = required_text(object, "name");
    event.units = optional_text(object, "units");
    event.description = optional_text(object, "description");
    if (const auto it = object.find("event_code"); it != object.end() && !it->is_null()) {
        event.event_code = unsigned_value(*it, "event_code");
    }
    if (const auto it = object.find("multiplier"); it != object.end()) {
        if (!it->is_number()) {
            malformed_table("\"multiplier\" is not a number");
        }
        event.multiplier = it->get<double>();
    }
    event.counter_class = enum_value(object, "counter_class", event.counter_class, 5);
    event.counter_display = enum_value(object, "counter_display", event.counter_display, 5);
    event.graph_rendering_type = enum_value(object, "graph_rendering_type", event.graph_rendering_type, 4);
    event.series_composition = enum_value(object, "series_composition", event.series_composition, 3);
    event.is_process_counter = enum_value(object, "is_process_counter", event.is_process_counter, 3);
    if (const auto it = object.find("colour"); it != object.end()) {
        const std::uint64_t colour = unsigned_value(*it, "colour");
        if (colour > UINT32_MAX) {
            malformed_table("\"colour\" out of range");
        }
        event.colour = static_cast<std::uint32_t>(colour);
    }
    event.average_cores = flag_value(object, "average_cores");
    event.average_selection = flag_value(object, "average_selection");
    event.percentage = flag_value(object, "percentage");
    return event;
}

known_cpu_t row_of(const json& object) {
    if (!object.is_object()) {
        malformed_table("a row is not an object");
    }
    known_cpu_t row;
    row.counter_set_name = required_text(object, "counter_set_name");
    row.pmu_name = optional_text(object, "pmu_name");
    row.display_name = required_text(object, "display_name");
    row.spe_pmu_name = optional_text(object, "spe_pmu_name");
    if (row.counter_set_name.empty() || row.display_name.empty()) {
        malformed_table("a row without counter-set or display name");
    }
    if (const auto it = object.find("counter_count"); it != object.end()) {
        const std::uint64_t count = unsigned_value(*it, "counter_count");
        if (count > UINT32_MAX) {
            malformed_table("\"counter_count\" out of range");
        }
        row.counter_count = static_cast<std::uint32_t>(count);
    }
    row.architecture = architecture_of(required_text(object, "architecture"));
    if (const auto it = object.find("cpu_ids"); it != object.end()) {
        if (!it->is_array()) {
            malformed_table("\"cpu_ids\" is not a list");
        }
        for (const json& id : *it) {
            const std::uint64_t value = unsigned_value(id, "cpu_ids");
            if (value > 0xFFFFFu) {
                malformed_table("a CPU id wider than 20 bits");
            }
            row.cpu_ids.push_back(static_cast<std::uint32_t>(value));
        }
    }
    row.event_table.display_name = row.display_name;
    if (const auto it = object.find("events"); it != object.end()) {
        if (!it->is_array()) {
            malformed_table("\"events\" is not a list");
        }
        for (const json& event : *it) {
            row.event_table.events.push_back(event_of(event));
        }
    }
    return row;
}

}  // namespace

std::string_view split_counter_name(std::string_view name) {
    static const boost::regex suffix{R"(^(.+)_(cnt[0-9]+|ccnt|freq|irq|softirq|system|user)$)"};
    boost::match_results<std::string_view::const_iterator> match;
    if (regex_match_view(name, match, suffix)) {
        return name.substr(0, static_cast<std::size_t>(match[1].second - match[1].first));
    }
    return name;
}

known_cpu_catalog_t::known_cpu_catalog_t(std::vector<known_cpu_t> rows) : rows_(std::move(rows)) {
    std::map<std::string, std::size_t, std::less<>> carriers;
    for (const known_cpu_t& row : rows_) {
        if (!row.pmu_name.empty()) {
            ++carriers[row.pmu_name];
        }
    }
    for (const auto& [name, count] : carriers) {
        if (count > 1) {
            shared_pmu_names_.push_back(name);
        }
    }
}

known_cpu_catalog_t known_cpu_catalog_t::from_json(std::string_view text) {
    const json document = json::parse(text.begin(), text.end(), nullptr, false);
    if (document.is_discarded() || !document.is_object()) {
        malformed_table("not a JSON object");
    }
    const auto rows = document.find("rows");
    if (rows == document.end() || !rows->is_array()) {
        malformed_table("no \"rows\" list");
    }
    std::vector<known_cpu_t> table;
    table.reserve(rows->size());
    for (const json& row : *rows) {
        table.push_back(row_of(row));
    }
    return known_cpu_catalog_t(std::move(table));
}

bool known_cpu_catalog_t::is_shared_pmu_name(std::string_view name) const noexcept {
    return std::binary_search(shared_pmu_names_.begin(), shared_pmu_names_.end(), name,
                              [](std::string_view a, std::string_view b) { return a < b; });
}

std::string known_cpu_catalog_t::canonical_cpu_name(std::string_view name, bool keep_shared) const {
    if (name.empty()) {
        return {};
    }
    if (name == "Other" || name.starts_with("Other_")) {
        return "Other";
    }
    if (name == "Perf_Hardware" || name.starts_with("Perf_Hardware_")) {
        return "Perf Hardware";
    }
    const std::string_view base = split_counter_name(name);

    for (const known_cpu_t& row : rows_) {
        if (equal_ignoring_ascii_case(base, row.counter_set_name) ||
            equal_ignoring_ascii_case(base, row.display_name)) {
            return row.display_name;
        }
    }

    const known_cpu_t* shared_match = nullptr;
    for (const known_cpu_t& row : rows_) {
        if (!row.pmu_name.empty() && equal_ignoring_ascii_case(base, row.pmu_name)) {
            if (!is_shared_pmu_name(row.pmu_name)) {
                return row.display_name;
            }
            if (keep_shared) {
                shared_match = &row;
            }
            break;
        }
    }

    if (std::optional<std::string> family = match_family_pattern(base)) {
        return std::move(*family);
    }
    return shared_match != nullptr ? shared_match->pmu_name : std::string();
}

canonical_cpu_t known_cpu_catalog_t::canonical_cpu_with_info(std::string_view name, bool keep_shared) const {
    canonical_cpu_t result{canonical_cpu_name(name, keep_shared), nullptr};
    result.cpu = find_by_name(result.name);
    return result;
}

const known_cpu_t* known_cpu_catalog_t::find_by_id(std::uint32_t cpu_id) const noexcept {
    for (const known_cpu_t& row : rows_) {
        if (std::find(row.cpu_ids.begin(), row.cpu_ids.end(), cpu_id) != row.cpu_ids.end()) {
            return &row;
        }
    }
    return nullptr;
}

const known_cpu_t* known_cpu_catalog_t::find_by_name(std::string_view name) const noexcept {
    if (name.empty()) {
        return nullptr;
    }
    for (const known_cpu_t& row : rows_) {
        if (row.counter_set_name == name) {
            return &row;
        }
    }
    for (const known_cpu_t& row : rows_) {
        if (row.display_name == name) {
            return &row;
        }
    }
    return nullptr;
}

const known_cpu_catalog_t& known_cpu_table() {
    static const known_cpu_catalog_t table = known_cpu_catalog_t::from_json(data::known_cpus_json());
    return table;
}

std::string canonical_cpu_name(std::string_view name, bool keep_shared) {
    return known_cpu_table().canonical_cpu_name(name, keep_shared);
}

canonical_cpu_t canonical_cpu_with_info(std::string_view name, bool keep_shared) {
    return known_cpu_table().canonical_cpu_with_info(name, keep_shared);
}

const known_cpu_t* find_known_cpu_by_id(std::uint32_t cpu_id) { return known_cpu_table().find_by_id(cpu_id); }

const known_cpu_t* find_known_cpu_by_name(std::string_view name) { return known_cpu_table().find_by_name(name); }

}  // namespace corlith
