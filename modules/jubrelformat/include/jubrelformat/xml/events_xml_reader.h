#pragma once

// Reading a capture's events.xml into its counter catalogue.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/xml/events_xml.h"

namespace tinyxml2 {
class XMLDocument;
class XMLElement;
}  // namespace tinyxml2

namespace corlith::xml {

/// The counter sets defined in one events.xml, by name, until a category
/// claims them.
using counter_set_definitions_t = std::map<std::string, events_xml_t::counter_set_t, std::less<>>;

/// Reads a parsed events.xml: counter-set definitions, then the categories
/// (only those with at least one event are kept) with their claimed counter
/// sets, option sets and events, then the SPE descriptions with their
/// extensions resolved. Rejected input raises codec_exception_t code 10 (the
/// event and SPE readers' own codes pass through unchanged).
[[nodiscard]] events_xml_t read_events_xml(const tinyxml2::XMLDocument& document);

/// Adds the definition of one "counter_set" element; a missing name or a
/// name defined before raises codec_exception_t code 10.
void read_counter_set(counter_set_definitions_t& definitions, const tinyxml2::XMLElement& element);

/// Moves the counter set `name` out of `definitions` into `claimed`. A name
/// that is not (or no longer) defined raises codec_exception_t code 10
/// "missing counter_set by name '<name>'", except the activity set of the
/// first GPU generation, which older captures name without defining it.
void claim_counter_set(counter_set_definitions_t& definitions, std::vector<events_xml_t::counter_set_t>& claimed,
                       std::string_view name);

}  // namespace corlith::xml
