#pragma once

// Reading the attributes of counter description elements.

#include <string_view>

#include "core/types/counters.h"

namespace tinyxml2 {
class XMLElement;
}

namespace corlith::xml {

/// The text of a "class" attribute: one of the five class names without
/// regard to letter case; empty gives `delta`. Any other text raises
/// codec_exception_t code 7 "invalid class".
[[nodiscard]] counter_class_t parse_counter_class(std::string_view text);

/// Reads the attributes every counter description has ("event" elements of
/// events.xml, the annotation counters of counters.xml). `per_cpu_default` is
/// the per-CPU setting of the enclosing element. Bad values raise
/// codec_exception_t code 7; child elements and unknown attributes are not
/// looked at.
[[nodiscard]] counter_event_properties_t parse_events_xml_counter(const tinyxml2::XMLElement& element,
                                                                  bool per_cpu_default);

/// Reads a full counter description ("metric" and "static_counter" elements
/// of counters.xml, "counter" elements of captured.xml).
[[nodiscard]] counter_record_t parse_counter_attributes(const tinyxml2::XMLElement& element);

}  // namespace corlith::xml
