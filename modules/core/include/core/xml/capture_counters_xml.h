#pragma once

// Reading the counters.xml of a capture: counters, SPE units, warnings and
// CPU clusters.

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/types/counters.h"

namespace tinyxml2 {
class XMLDocument;
}

namespace corlith::xml {

/// What a capture's own counters.xml names: counters, SPE units, warnings of
/// set-up and capture, and the CPU clusters.
struct capture_counters_t {
    using warning_item_t = std::pair<std::string, std::string>;  // title, text

    std::set<std::string> counter_names;
    std::set<std::string> spe_ids;
    std::set<warning_item_t> setup_warnings;
    std::set<warning_item_t> other_warnings;
    std::map<std::int32_t, std::string> cluster_names;
    std::map<std::uint32_t, std::int32_t> cpu_clusters;

    friend bool operator==(const capture_counters_t&, const capture_counters_t&) = default;
};

/// Reads a parsed counters.xml of a capture directory. A document without a
/// "counters" element raises codec_exception_t code 8; nothing else raises.
[[nodiscard]] capture_counters_t read_capture_counters_xml(const tinyxml2::XMLDocument& document);

/// Splits the text of a warnings element into (title, text) items, inserting
/// them into `items`.
void split_warning_items(std::string_view text, std::set<capture_counters_t::warning_item_t>& items);

/// The device a counter of the given name and mode belongs to.
using device_type_of_counter_t = std::function<device_type_t(std::string_view counter_name, counter_mode_t mode)>;

/// The GPU device types that the capture's counters belong to: each counter
/// record with its mode, then each counter name of counters.xml as per-core,
/// classified by `device_type_of_counter`; only GPUs of the Vantor family are
/// kept, and generic architecture names are left out.
[[nodiscard]] std::set<device_type_t> collect_gpu_device_types(const std::vector<counter_record_t>& records,
                                                               const capture_counters_t& counters,
                                                               const device_type_of_counter_t& device_type_of_counter);

}  // namespace corlith::xml
