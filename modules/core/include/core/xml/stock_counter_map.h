#pragma once

// The stock counters and options of events.xml, and the description they
// give a recorded counter.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/types/counters.h"
#include "core/xml/events_xml.h"

namespace corlith::xml {

/// One catalogue entry: an event of events.xml with its category's device
/// instance.
struct stock_counter_t {
    counter_event_properties_t common;
    std::string device_instance;
};

/// "{ common=<common>, device_instance=<instance> }"
std::ostream& operator<<(std::ostream& out, const stock_counter_t& value);

/// One option of an option set, with its event delta.
struct stock_option_t {
    std::string name;
    std::uint64_t event_delta = 0;
};

/// Joins the counters a capture recorded with the catalogue of its
/// events.xml: events addressed by counter name, and events of counter sets
/// addressed by set name and event code. Read-only once built.
class stock_counter_map_t {
public:
    struct code_entry_t {
        /// Index into `counter_set_events`.
        std::size_t index = 0;
        std::optional<stock_option_t> option;
    };
    using code_map_t = std::map<std::uint64_t, code_entry_t>;

    struct instance_t {
        /// Empty when the category has a single counter set.
        std::string title;
        /// Index into `category_code_maps`.
        std::size_t code_map_index = 0;
    };

    /// Builds the map; an inconsistent catalogue raises codec_exception_t
    /// code 10.
    explicit stock_counter_map_t(const events_xml_t& events);

    /// The description to use for a recorded counter.
    [[nodiscard]] counter_record_t describe_counter(const counter_record_t& recorded) const;

    [[nodiscard]] const std::vector<stock_counter_t>& counter_set_events() const noexcept {
        return counter_set_events_;
    }
    [[nodiscard]] const std::vector<code_map_t>& category_code_maps() const noexcept { return category_code_maps_; }
    [[nodiscard]] const std::map<std::string, stock_counter_t>& named_counters() const noexcept {
        return named_counters_;
    }
    [[nodiscard]] const std::map<std::string, instance_t>& counter_set_instances() const noexcept {
        return counter_set_instances_;
    }

private:
    std::vector<stock_counter_t> counter_set_events_;
    std::vector<code_map_t> category_code_maps_;
    std::map<std::string, stock_counter_t> named_counters_;
    std::map<std::string, instance_t> counter_set_instances_;
};

/// The description to use for a recorded counter (see stock_counter_map_t).
[[nodiscard]] counter_record_t describe_counter(const stock_counter_map_t& map, const counter_record_t& recorded);

}  // namespace corlith::xml
