/*
 * Turns an SPE target description element into an id and a filled description, and flattens
 * descriptions that extend one another. Parsing works through the child kinds in turn, copies the
 * text out of the XML and stores the parent id without looking it up. Resolution is a separate
 * step over a whole map of parsed descriptions, because a parent may be visited after its child. A
 * rejected input throws one shared codec error code with its own problem text, so a caller gets a
 * complete result or an exception.
 */
#include "core/xml/spe_xml.h"

#include <optional>
#include <string>

#include <tinyxml2.h>

#include "core/assertion.h"
#include "core/codec/codec_exception.h"
#include "core/xml/xml_attributes.h"

namespace corlith::xml {
namespace {

using op_clazz_t = spe_valid_op_type_t::op_clazz_t;

// Callers rely on control stopping here: parse_valid_op_type would otherwise continue with an
// unset class, and the index checks would dereference an empty optional.
[[noreturn]] void invalid_spe(const char* problem) {
    throw codec_exception_t(codec_error_code_t::invalid_spe_target_description, problem);
}

/// Every attribute of a description is read trimmed.
std::string_view trimmed(const tinyxml2::XMLElement& element, const char* name) noexcept {
    // The view owns nothing, so text kept in a description is copied into a std::string. Text of
    // blanks alone becomes empty and counts as missing.
    return trim_blanks(attribute_text(element, name));
}

// Visits direct children in document order and passes over other element names, which is why
// unknown elements cause no error.
template <typename Visit>
void for_each_child(const tinyxml2::XMLElement& parent, const char* name, Visit visit) {
    for (const tinyxml2::XMLElement* child = parent.FirstChildElement(name); child != nullptr;
         child = child->NextSiblingElement(name)) {
        visit(*child);
    }
}

// `sub_class` is the keyword as written in the XML, while `subclass` is the number it stands for.
struct keyword_op_type_t {
    op_clazz_t clazz;
    std::string_view sub_class;
    std::uint8_t subclass;
    std::uint8_t mask;
};

// The class is part of the lookup key, because a keyword can occur under two classes: `sve` gives
// mask 0x89 under other but 0x0A under load_store. The first matching row wins, so a pair of class
// and keyword must stay unique.
constexpr keyword_op_type_t keyword_op_types[] = {
    {op_clazz_t::other, "sve", 0x08, 0x89},
    {op_clazz_t::other, "conditional", 0x01, 0x01},
    {op_clazz_t::branch, "indirect", 0x02, 0xFE},
    {op_clazz_t::branch, "conditional", 0x01, 0x01},
    {op_clazz_t::load_store, "sve", 0x08, 0x0A},
    {op_clazz_t::load_store, "load", 0x00, 0x01},
    {op_clazz_t::load_store, "store", 0x01, 0x01},
    {op_clazz_t::load_store, "extended", 0x02, 0xE2},
    {op_clazz_t::load_store, "unspecified", 0x10, 0xFE},
    {op_clazz_t::load_store, "float-or-simd", 0x04, 0xFE},
    {op_clazz_t::load_store, "xformed-sysreg", 0x30, 0xFE},
    {op_clazz_t::load_store, "general-purpose", 0x00, 0xFE},
};

// The mask decides how the sub-class is read. Without one it may be a keyword, empty or a number;
// with one it must be a number. So branch with `0x20` and no mask gives 0x20 and 0xFF, while other
// with `3` and mask `0x0f` gives 0x03 and 0x0F.
spe_valid_op_type_t parse_valid_op_type(const tinyxml2::XMLElement& element) {
    const std::string_view clazz_text = trimmed(element, "class");
    const std::string_view sub_class = trimmed(element, "sub-class");
    const std::string_view mask = trimmed(element, "sub-class-mask");

    op_clazz_t clazz;
    if (clazz_text == "other") {
        clazz = op_clazz_t::other;
    } else if (clazz_text == "branch") {
        clazz = op_clazz_t::branch;
    } else if (clazz_text == "load-store") {
        clazz = op_clazz_t::load_store;
    } else {
        invalid_spe("invalid spe.event.valid-op-type");
    }

    if (mask.empty()) {
        for (const keyword_op_type_t& keyword : keyword_op_types) {
            if (keyword.clazz == clazz && keyword.sub_class == sub_class) {
                return {clazz, keyword.subclass, keyword.mask};
            }
        }
        // Empty text is not a number, so this case has to come before the integer parse or a bare
        // class would be rejected.
        if (sub_class.empty()) {
            return {clazz, 0x00, 0x00};
        }
        if (const auto value = parse_integer_text<std::uint8_t>(sub_class)) {
            return {clazz, *value, 0xFF};
        }
        invalid_spe("invalid spe.event.valid-op-type");
    }
    // Keywords are not looked up here: `store` beside an explicit mask is rejected, and so is a
    // mask beside an empty sub-class.
    const auto value = parse_integer_text<std::uint8_t>(sub_class);
    const auto mask_value = parse_integer_text<std::uint8_t>(mask);
    if (!value || !mask_value) {
        invalid_spe("invalid spe.event.valid-op-type");
    }
    return {clazz, *value, *mask_value};
}

void parse_addresses(const tinyxml2::XMLElement& element, spe_target_description_t& description) {
    for_each_child(element, "address", [&](const tinyxml2::XMLElement& address) {
        // The key is eight bits wide: `256` is refused, while `-1` is taken as 255.
        const auto index = parse_integer_text<std::uint8_t>(trimmed(address, "index"));
        if (!index) {
            invalid_spe("missing or invalid spe.address.index");
        }
        spe_address_packet_description_t entry;
        entry.name = std::string(trimmed(address, "name"));
        entry.description = std::string(trimmed(address, "description"));
        const std::string_view type = trimmed(address, "type");
        if (type.empty() || type == "raw") {
            entry.type = spe_address_packet_description_t::type_t::raw;
        } else if (type == "instruction") {
            entry.type = spe_address_packet_description_t::type_t::instruction;
        } else if (type == "physical") {
            entry.type = spe_address_packet_description_t::type_t::physical;
        } else if (type == "virtual") {
            entry.type = spe_address_packet_description_t::type_t::virtual_;
        } else {
            invalid_spe("invalid spe.address.type");
        }
        if (entry.name.empty()) {
            invalid_spe("missing spe.address.name");
        }
        // emplace keeps the first entry and reports false for a taken key. Keys are compared as
        // numbers, so `1` and `0x01` collide.
        if (!description.addresses.emplace(*index, std::move(entry)).second) {
            invalid_spe("duplicate spe.address.index");
        }
    });
}

void parse_counters(const tinyxml2::XMLElement& element, spe_target_description_t& description) {
    for_each_child(element, "counter", [&](const tinyxml2::XMLElement& counter) {
        const auto index = parse_integer_text<std::uint8_t>(trimmed(counter, "index"));
        if (!index) {
            invalid_spe("missing or invalid spe.counter.index");
        }
        spe_counter_packet_description_t entry;
        entry.name = std::string(trimmed(counter, "name"));
        entry.description = std::string(trimmed(counter, "description"));
        entry.unit = std::string(trimmed(counter, "unit"));
        const std::string_view type = trimmed(counter, "type");
        if (type == "latency") {
            entry.type = spe_counter_packet_description_t::type_t::latency;
        } else if (type.empty() || type == "absolute") {
            entry.type = spe_counter_packet_description_t::type_t::absolute;
        } else {
            invalid_spe("invalid spe.counter.type");
        }
        if (entry.name.empty()) {
            invalid_spe("missing spe.counter.name");
        }
        if (!description.counters.emplace(*index, std::move(entry)).second) {
            invalid_spe("duplicate spe.counter.index");
        }
    });
}

void parse_data_sources(const tinyxml2::XMLElement& element, spe_target_description_t& description) {
    for_each_child(element, "data-source", [&](const tinyxml2::XMLElement& source) {
        // Unlike the other indexes this one is sixteen bits wide, so 65535 is accepted and 65536
        // refused.
        const auto index = parse_integer_text<std::uint16_t>(trimmed(source, "index"));
        if (!index) {
            invalid_spe("missing or invalid spe.data-source.index");
        }
        spe_data_source_packet_description_t entry;
        entry.name = std::string(trimmed(source, "name"));
        entry.description = std::string(trimmed(source, "description"));
        if (entry.name.empty()) {
            invalid_spe("missing spe.data-source.name");
        }
        if (!description.data_sources.emplace(*index, std::move(entry)).second) {
            invalid_spe("duplicate spe.data-source.index");
        }
    });
}

void parse_events(const tinyxml2::XMLElement& element, spe_target_description_t& description) {
    using event_t = spe_event_packet_description_t;
    for_each_child(element, "event", [&](const tinyxml2::XMLElement& event) {
        // A malformed bit throws at once, but an absent one comes back as none and is refused only
        // after the show-by-default and set-mode checks.
        const bit_t bit = parse_spe_event_bit(trimmed(event, "bit"));
        event_t entry;
        // This bit and the condition bit are optional, so none is a valid result for them.
        entry.filter_bit = parse_spe_event_bit(trimmed(event, "filter-bit"));
        entry.condition_bit = parse_spe_event_bit(trimmed(event, "condition-bit"));

        const std::string_view show = trimmed(event, "show-by-default");
        if (show.empty() || show == "ratio") {
            entry.show_by_default = event_t::show_by_default_t::ratio;
        } else if (show == "clear") {
            entry.show_by_default = event_t::show_by_default_t::clear;
        } else if (show == "set") {
            entry.show_by_default = event_t::show_by_default_t::set;
        } else {
            invalid_spe("invalid spe.event.show-by-default");
        }

        const std::string_view set_mode = trimmed(event, "set-mode");
        if (set_mode.empty() || set_mode == "negative") {
            entry.set_mode = event_t::set_mode_t::negative;
        } else if (set_mode == "positive") {
            entry.set_mode = event_t::set_mode_t::positive;
        } else if (set_mode == "neutral") {
            entry.set_mode = event_t::set_mode_t::neutral;
        } else {
            invalid_spe("invalid spe.event.set-mode");
        }

        entry.condition_inverted = xml_attribute_as_bool(event, "condition-inverted", false);
        entry.name = std::string(trimmed(event, "name"));
        entry.description = std::string(trimmed(event, "description"));
        entry.ratio_label = std::string(trimmed(event, "ratio-label"));
        entry.set_label = std::string(trimmed(event, "set-label"));
        entry.clear_label = std::string(trimmed(event, "clear-label"));

        if (bit == bit_t::none) {
            invalid_spe("missing spe.event.bit");
        }
        if (entry.name.empty() || entry.ratio_label.empty() || entry.set_label.empty() ||
            entry.clear_label.empty()) {
            invalid_spe("missing spe.event.name|ratio-label|set-label|clear-label");
        }
        // The set drops repeats, including different spellings of one result: load-store with
        // `store`, or with `1` and mask `1`, both give 0x01 and 0x01.
        for_each_child(event, "valid-op-type", [&](const tinyxml2::XMLElement& op_type) {
            entry.valid_op_types.insert(parse_valid_op_type(op_type));
        });
        if (!description.events.emplace(bit, std::move(entry)).second) {
            invalid_spe("duplicate spe.event.bit");
        }
    });
}

/// Copies every entry of `parent` whose key `child` lacks.
template <typename Map>
void inherit(Map& child, const Map& parent) {
    for (const auto& entry : parent) {
        // insert does nothing when the key is taken; assigning through operator[] would let the
        // parent overwrite the child.
        child.insert(entry);
    }
}

}  // namespace

// Accepts 0 to 63, in decimal or as hex such as `0x3f`. Empty text is no error, so a caller that
// needs a bit has to check for none.
bit_t parse_spe_event_bit(std::string_view text) {
    if (text.empty()) {
        return bit_t::none;
    }
    const auto value = parse_integer_text<std::uint8_t>(text);
    // The eight-bit parse lets 64 to 255 through, and `-1` arrives as 255, so the range check is
    // what refuses them.
    if (!value || *value >= 64) {
        invalid_spe("invalid spe.event bit value");
    }
    return static_cast<bit_t>(*value);
}

std::pair<std::string, spe_target_description_t> parse_spe_xml(const tinyxml2::XMLElement& element) {
    std::string id(trimmed(element, "id"));
    spe_target_description_t description;
    description.extends = std::string(trimmed(element, "extends"));
    description.name = std::string(trimmed(element, "name"));
    if (id.empty() || description.name.empty()) {
        invalid_spe("missing name or id");
    }
    // This order decides which error is reported when several children are bad: a bad address wins
    // over a bad event written above it.
    parse_addresses(element, description);
    parse_counters(element, description);
    parse_data_sources(element, description);
    parse_events(element, description);
    return {std::move(id), std::move(description)};
}

// Each pass moves the descriptions whose parent is already in the output. Everything there is
// flattened, so merging the direct parent also brings in the entries of its ancestors. A pass
// either shrinks the input or throws, so the loop ends.
spe_target_description_map_t resolve_spe_target_descriptions(spe_target_description_map_t input) {
    spe_target_description_map_t output;
    while (!input.empty()) {
        bool moved_any = false;
        for (auto it = input.begin(); it != input.end();) {
            spe_target_description_t& description = it->second;
            if (!description.extends.empty()) {
                const auto parent = output.find(description.extends);
                // The parent may still be waiting in the input or may not exist; a single pass
                // cannot tell, so the entry is left for a later one.
                if (parent == output.end()) {
                    ++it;
                    continue;
                }
                inherit(description.addresses, parent->second.addresses);
                inherit(description.counters, parent->second.counters);
                inherit(description.data_sources, parent->second.data_sources);
                inherit(description.events, parent->second.events);
                description.extends.clear();
            }
            // extract invalidates the iterator to the node it takes, so `it++` steps past the node
            // before handing over the old position. The node changes maps without its description
            // being copied.
            const auto inserted = output.insert(input.extract(it++));
            // Keys in the input are unique and each is moved once, so the id cannot be in the
            // output yet.
            CORLITH_CHECK(inserted.inserted);
            moved_any = true;
        }
        // Another pass would change nothing: each remaining description waits for an id that is
        // absent or itself waiting.
        if (!moved_any) {
            invalid_spe("missing or cyclical spe.parent-id reference");
        }
    }
    return output;
}

}  // namespace corlith::xml
