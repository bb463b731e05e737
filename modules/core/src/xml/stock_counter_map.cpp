/*
 * Indexes the events of an events.xml catalogue and uses the index to complete the descriptions of
 * recorded counters. Construction walks the categories once, putting events without a counter name
 * into a code map for their category and named events into a map by name, and stops with an
 * exception at the first contradiction. A lookup tries counter set and event code, then the
 * counter name, and last fills in an empty title or name. The tables refer to each other by index:
 * a counter set leads to a code map, whose entries lead to an event.
 */
#include "core/xml/stock_counter_map.h"

#include <sstream>
#include <utility>

#include "core/assertion.h"
#include "core/codec/codec_exception.h"

namespace corlith::xml {
namespace {

[[noreturn]] void invalid_events(const std::string& problem) {
    throw codec_exception_t(codec_error_code_t::invalid_events_xml, problem);
}

std::uint64_t delta_of(const std::optional<stock_option_t>& option) noexcept {
    // An event without an option counts as delta 0, so the duplicate-code message can show both
    // events in the form "event + delta".
    return option ? option->event_delta : 0;
}

/// The counter name without its trailing decimal digits ("set_cnt12" gives
/// "set_cnt").
std::string_view without_trailing_digits(std::string_view name) noexcept {
    // Digits inside the name stay: "gpu2_cnt0" becomes "gpu2_cnt". A name made up of digits alone
    // ends as an empty view.
    while (!name.empty() && name.back() >= '0' && name.back() <= '9') {
        name.remove_suffix(1);
    }
    return name;
}

// Starts from the catalogue's entry and puts back what belongs to the recording. A field of the
// record that is not copied here takes the catalogue's value or its default.
counter_record_t merge(const counter_record_t& recorded, const stock_counter_t& stock, const std::string& title,
                       const std::optional<stock_option_t>& option) {
    counter_record_t result;
    result.common = stock.common;
    result.device_instance = stock.device_instance;

    result.key = recorded.key;
    result.energy_counter_type = recorded.energy_counter_type;
    result.cluster_no = recorded.cluster_no;
    result.ebs_count = recorded.ebs_count;
    result.alignment_supported = recorded.alignment_supported;
    result.selected = recorded.selected;
    result.from_ftrace = recorded.from_ftrace;
    result.hidden_by_default = recorded.hidden_by_default;
    result.dynamic = recorded.dynamic;
    result.available_in_live = recorded.available_in_live;
    result.high_resolution = recorded.high_resolution;
    // The copy of stock.common brought the catalogue's name and code along. For a set event that
    // name is empty, and with an option the code is the base code, so a recorded 0x41 would
    // otherwise come back as 0x40.
    result.common.counter_name = recorded.common.counter_name;
    result.common.event_code = recorded.common.event_code;

    counter_basic_properties_t& basic = result.common.basic_properties;
    // The catalogue's mode decides, not the recorded one. A value outside the two modes ends in an
    // assertion failure here, as construction does not check it.
    switch (stock.common.mode) {
        case counter_mode_t::per_core:
            basic.core_count = recorded.common.basic_properties.core_count;
            break;
        case counter_mode_t::system_wide:
            basic.core_count = 0;
            break;
        default:
            CORLITH_FAIL("Invalid counter_mode_t");
    }

    const device_type_t& recorded_device = recorded.common.basic_properties.device_type;
    // The recorded device is preferred when it has a name and is of the same basic type. Otherwise
    // the catalogue's device stays.
    if (recorded_device.basic_device_type == stock.common.basic_properties.device_type.basic_device_type &&
        !recorded_device.name.empty()) {
        basic.device_type = recorded_device;
    }

    // The option goes before the set title, giving for example "Bus access (Read) (Port B)".
    if (option) {
        basic.name += " (" + option->name + ")";
    }
    if (!title.empty()) {
        basic.name += " (" + title + ")";
    }
    return result;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const stock_counter_t& value) {
    return out << "{ common=" << value.common << ", device_instance=" << value.device_instance << " }";
}

stock_counter_map_t::stock_counter_map_t(const events_xml_t& events) {
    for (const events_xml_t::category_t& category : events.categories) {
        // Each category has its own code map, so the same code may occur in two categories but not
        // twice in one.
        code_map_t code_map;

        const auto register_code = [&](std::uint64_t code, std::size_t index, std::optional<stock_option_t> option) {
            // A failed emplace leaves the earlier entry in place, so the iterator gives the first
            // event for the message. Base 0x10 with delta 1 collides with a plain 0x11, both being
            // code 17.
            const auto [it, inserted] = code_map.emplace(code, code_entry_t{index, option});
            if (!inserted) {
                std::ostringstream problem;
                problem << "The event code " << code << " appears more than once in category '" << category.name
                        << "' as events {" << counter_set_events_[it->second.index] << " + "
                        << delta_of(it->second.option) << "} and {" << counter_set_events_[index] << " + "
                        << delta_of(option) << "}";
                invalid_events(problem.str());
            }
        };

        for (const events_xml_t::event_t& event : category.events) {
            if (event.common.counter_name.empty()) {
                if (category.counter_sets.empty()) {
                    invalid_events("Category '" + category.name +
                                   "' contains an event that is neither globally accessible, nor part of a "
                                   "counter set");
                }
                // The event is stored before its codes are registered because the error text reads
                // it back by index. An index also stays valid when the vector grows, which a
                // reference would not.
                counter_set_events_.push_back(stock_counter_t{event.common, category.device_instance});
                const std::size_t index = counter_set_events_.size() - 1;

                const std::optional<std::uint64_t>& event_code = event.common.event_code;
                // A missing code raises an assertion failure, unlike the contradictions in the
                // catalogue, which raise codec_exception_t.
                CORLITH_CHECK(!!event_code);

                if (!event.option_set || event.option_set->empty()) {
                    register_code(*event_code, index, std::nullopt);
                } else {
                    // The base code gets no entry of its own unless an option has delta 0: base
                    // 0x40 with deltas 1 and 2 registers 0x41 and 0x42.
                    for (const auto& [delta, option] : *event.option_set) {
                        register_code(*event_code + delta, index, stock_option_t{option.name, delta});
                    }
                }
            } else {
                // This map spans all categories, so a counter name must be unique in the whole
                // catalogue.
                const auto [it, inserted] = named_counters_.emplace(
                    event.common.counter_name, stock_counter_t{event.common, category.device_instance});
                if (!inserted) {
                    invalid_events("Counter with counter='" + event.common.counter_name + "' appears more than once");
                }
            }
        }

        // Without events found by code, the counter sets of the category are neither checked nor
        // registered.
        if (code_map.empty()) {
            continue;
        }
        category_code_maps_.push_back(std::move(code_map));
        const std::size_t code_map_index = category_code_maps_.size() - 1;
        const bool single_set = category.counter_sets.size() == 1;
        for (const events_xml_t::counter_set_t& counter_set : category.counter_sets) {
            if (!single_set && counter_set.title.empty()) {
                invalid_events("Category '" + category.name +
                               "' contains multiple counter_set elements, some without title attributes");
            }
            // All sets of a category share one code map and differ by title. The title of a lone
            // set is dropped, so its events get no suffix.
            const instance_t instance{single_set ? std::string() : counter_set.title, code_map_index};
            if (!counter_set_instances_.emplace(counter_set.name, instance).second) {
                invalid_events("Failed to insert counter set instance as '" + counter_set.name + "' already exists");
            }
        }
    }
}

counter_record_t stock_counter_map_t::describe_counter(const counter_record_t& recorded) const {
    const std::string& counter_name = recorded.common.counter_name;
    // These records come back as they are, without even the title and name repairs below.
    if (recorded.common.basic_properties.counter_class == counter_class_t::constant ||
        (counter_set_events_.empty() && named_counters_.empty()) || counter_name.empty()) {
        return recorded;
    }

    if (recorded.common.event_code) {
        // An unknown set, or a known set without this code, falls through to the lookup by name.
        const auto instance = counter_set_instances_.find(std::string(without_trailing_digits(counter_name)));
        if (instance != counter_set_instances_.end()) {
            const code_map_t& code_map = category_code_maps_[instance->second.code_map_index];
            const auto entry = code_map.find(*recorded.common.event_code);
            if (entry != code_map.end()) {
                return merge(recorded, counter_set_events_[entry->second.index], instance->second.title,
                             entry->second.option);
            }
        }
    }

    // Here the full name counts, trailing digits included, and the event code plays no part.
    if (const auto named = named_counters_.find(counter_name); named != named_counters_.end()) {
        return merge(recorded, named->second, std::string(), std::nullopt);
    }

    // Title and name are repaired separately, so text that was recorded is kept. The code appears
    // in decimal, as in "Unnamed event with code 17".
    counter_record_t result = recorded;
    counter_basic_properties_t& basic = result.common.basic_properties;
    if (basic.title.empty()) {
        basic.title = counter_name;
    }
    if (basic.name.empty()) {
        if (recorded.common.event_code) {
            basic.name = "Unnamed event with code " + std::to_string(*recorded.common.event_code);
        } else {
            basic.name = counter_name;
        }
    }
    return result;
}

counter_record_t describe_counter(const stock_counter_map_t& map, const counter_record_t& recorded) {
    return map.describe_counter(recorded);
}

}  // namespace corlith::xml
