#include "jubrelformat/xml/events_xml_reader.h"

#include <tinyxml2.h>

#include <memory>
#include <utility>

#include "core/codec/codec_exception.h"
#include "core/xml/counter_xml.h"
#include "core/xml/spe_xml.h"
#include "core/xml/xml_attributes.h"
#include "jubrelformat/xml/xml_text.h"

namespace corlith::xml {

namespace {

constexpr std::string_view tolerated_missing_counter_set = "ORVANE_Vantor-4xx_Activity_cnt";

[[noreturn]] void invalid_events(const std::string& problem) {
    throw codec_exception_t(codec_error_code_t::invalid_events_xml, problem);
}

template <typename Visit>
void for_each_child(const tinyxml2::XMLElement& parent, const char* name, Visit&& visit) {
    for (const tinyxml2::XMLElement* child = parent.FirstChildElement(name); child != nullptr;
         child = child->NextSiblingElement(name)) {
        visit(*child);
    }
}

std::shared_ptr<const events_xml_t::option_set_t> read_option_set(const tinyxml2::XMLElement& element) {
    auto options = std::make_shared<events_xml_t::option_set_t>();
    for_each_child(element, "option", [&](const tinyxml2::XMLElement& option) {
        events_xml_t::option_t entry;
        entry.name = trimmed_attribute(option, "name");
        if (entry.name.empty()) {
            invalid_events("option is missing name");
        }
        entry.description = trimmed_attribute(option, "description");
        std::uint64_t delta = 0;
        (void)option.QueryUnsigned64Attribute("event_delta", &delta);
        if (!options->emplace(delta, std::move(entry)).second) {
            invalid_events("duplicated option event_delta");
        }
    });
    return options;
}

events_xml_t::event_t read_event(const tinyxml2::XMLElement& element, const events_xml_t::category_t& category) {
    events_xml_t::event_t event;
    const std::string option_set_name = trimmed_attribute(element, "option_set");
    if (!option_set_name.empty()) {
        const auto found = category.option_sets.find(option_set_name);
        if (found == category.option_sets.end()) {
            invalid_events("missing option_set by name");
        }
        event.option_set = found->second;
    }
    event.common = parse_events_xml_counter(element, category.per_cpu);
    event.advanced = xml_attribute_as_bool(element, "advanced", false);
    event.supports_event_based_sampling =
        xml_attribute_as_bool(element, "supports_event_based_sampling", category.supports_event_based_sampling);

    if (event.common.counter_name.empty() && !event.common.event_code.has_value()) {
        invalid_events("event missing code or name");
    }
    if (event.option_set != nullptr && !event.common.event_code.has_value()) {
        invalid_events("event has option_set but no event code");
    }
    if (event.common.metric && event.common.mode == counter_mode_t::system_wide) {
        invalid_events("invalid combination of metric and system-wide counters");
    }
    if (event.common.metric &&
        event.common.basic_properties.device_type.basic_device_type != basic_device_type_t::cpu) {
        invalid_events("invalid combination of metric and system-wide device-type");
    }
    return event;
}

events_xml_t::category_t read_category(const tinyxml2::XMLElement& element, counter_set_definitions_t& definitions) {
    events_xml_t::category_t category;
    category.name = trimmed_attribute(element, "name");
    const std::string counter_set = trimmed_attribute(element, "counter_set");
    category.device_instance = trimmed_attribute(element, "device_instance");
    category.per_cpu = xml_attribute_as_bool(element, "per_cpu", false);
    category.supports_event_based_sampling = xml_attribute_as_bool(element, "supports_event_based_sampling", false);
    category.atrace =
        category.name.find("Atrace") != std::string::npos || category.name.find("Ttrace") != std::string::npos;

    if (!counter_set.empty()) {
        claim_counter_set(definitions, category.counter_sets, counter_set);
    }
    for_each_child(element, "counter_set", [&](const tinyxml2::XMLElement& reference) {
        claim_counter_set(definitions, category.counter_sets, trimmed_attribute(reference, "name"));
    });

    for_each_child(element, "option_set", [&](const tinyxml2::XMLElement& option_set) {
        std::shared_ptr<const events_xml_t::option_set_t> options = read_option_set(option_set);
        if (!category.option_sets.emplace(trimmed_attribute(option_set, "name"), std::move(options)).second) {
            invalid_events("duplicated option_set name");
        }
    });

    for_each_child(element, "event", [&](const tinyxml2::XMLElement& event) {
        category.events.push_back(read_event(event, category));
    });
    return category;
}

}  // namespace

void read_counter_set(counter_set_definitions_t& definitions, const tinyxml2::XMLElement& element) {
    events_xml_t::counter_set_t counter_set;
    counter_set.title = trimmed_attribute(element, "title");
    counter_set.name = trimmed_attribute(element, "name");
    if (counter_set.name.empty()) {
        invalid_events("counter_set is missing name");
    }
    unsigned count = 0;
    (void)element.QueryUnsignedAttribute("count", &count);
    counter_set.count = count;
    std::string name = counter_set.name;
    if (!definitions.emplace(std::move(name), std::move(counter_set)).second) {
        invalid_events("duplicated counter set names");
    }
}

void claim_counter_set(counter_set_definitions_t& definitions, std::vector<events_xml_t::counter_set_t>& claimed,
                       std::string_view name) {
    const auto found = definitions.find(name);
    if (found == definitions.end()) {
        if (name == tolerated_missing_counter_set) {
            return;
        }
        invalid_events("missing counter_set by name '" + std::string(name) + "'");
    }
    claimed.push_back(std::move(found->second));
    definitions.erase(found);
}

events_xml_t read_events_xml(const tinyxml2::XMLDocument& document) {
    const tinyxml2::XMLElement* root = document.FirstChildElement("events");
    if (root == nullptr) {
        invalid_events("the specified path is invalid");
    }
    events_xml_t result;
    counter_set_definitions_t definitions;
    for_each_child(*root, "counter_set", [&](const tinyxml2::XMLElement& element) {
        read_counter_set(definitions, element);
    });
    for_each_child(*root, "category", [&](const tinyxml2::XMLElement& category) {
        for_each_child(category, "counter_set", [&](const tinyxml2::XMLElement& element) {
            read_counter_set(definitions, element);
        });
    });

    for_each_child(*root, "category", [&](const tinyxml2::XMLElement& element) {
        events_xml_t::category_t category = read_category(element, definitions);
        if (!category.events.empty()) {
            result.categories.push_back(std::move(category));
        }
    });

    spe_target_description_map_t spe_descriptions;
    for_each_child(*root, "spe", [&](const tinyxml2::XMLElement& element) {
        auto [id, description] = parse_spe_xml(element);
        if (!spe_descriptions.emplace(std::move(id), std::move(description)).second) {
            invalid_events("duplicated spe id");
        }
    });
    result.spe_descriptions = resolve_spe_target_descriptions(std::move(spe_descriptions));
    return result;
}

}  // namespace corlith::xml
