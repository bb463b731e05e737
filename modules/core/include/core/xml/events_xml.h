#pragma once

// Reading the counter catalogue of a capture's events.xml.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/types/counters.h"
#include "core/types/spe_target_description.h"

namespace corlith::xml {

/// The counter catalogue of a capture's events.xml: categories of events,
/// their counter sets and option sets, and the capture's SPE descriptions.
struct events_xml_t {
    struct option_t {
        std::string name;
        std::string description;
    };

    /// Options by event delta.
    using option_set_t = std::map<std::uint64_t, option_t>;

    struct counter_set_t {
        std::string name;
        std::string title;
        std::uint32_t count = 0;
    };

    struct event_t {
        counter_event_properties_t common;
        /// Shared with the category's option-set map and every other event
        /// that names the same set.
        std::shared_ptr<const option_set_t> option_set;
        bool advanced = false;
        bool supports_event_based_sampling = false;
    };

    struct category_t {
        std::map<std::string, std::shared_ptr<const option_set_t>> option_sets;
        std::vector<counter_set_t> counter_sets;
        std::vector<event_t> events;
        std::string name;
        std::string device_instance;
        bool per_cpu = false;
        bool supports_event_based_sampling = false;
        bool atrace = false;
    };

    std::vector<category_t> categories;
    std::map<std::string, spe_target_description_t> spe_descriptions;
};

}  // namespace corlith::xml
