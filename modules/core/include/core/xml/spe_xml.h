#pragma once

// Reading SPE description elements and resolving the descriptions they
// extend.

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "core/types/spe_target_description.h"

namespace tinyxml2 {
class XMLElement;
}

namespace corlith::xml {

/// Descriptions by identifier, ordered byte-wise.
using spe_target_description_map_t = std::map<std::string, spe_target_description_t>;

/// Reads one SPE description element into its identifier and description.
/// Every rejected input raises codec_exception_t code 24.
[[nodiscard]] std::pair<std::string, spe_target_description_t> parse_spe_xml(const tinyxml2::XMLElement& element);

/// Merges every description into the description it extends (the child's own
/// entries win) and clears `extends`. A missing or cyclic parent raises
/// codec_exception_t code 24.
[[nodiscard]] spe_target_description_map_t resolve_spe_target_descriptions(spe_target_description_map_t input);

/// An events-packet bit number: empty text gives `bit_t::none`; otherwise a
/// valid integer text below 64, else codec_exception_t code 24.
[[nodiscard]] bit_t parse_spe_event_bit(std::string_view text);

}  // namespace corlith::xml
