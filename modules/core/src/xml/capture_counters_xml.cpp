/*
 * Reads the counters XML document into sets and maps, and works out which GPU device types a
 * capture's counters belong to. The reader walks the direct children of the root by element name,
 * trims their values and skips entries that are blank or have unusable ids, so only a missing root
 * is an error. Warning text is split further into title and message pairs. The device collection
 * then combines the counter names found here with the capture's own counter records.
 */
#include "core/xml/capture_counters_xml.h"

#include <tinyxml2.h>

#include "core/codec/codec_exception.h"
#include "core/xml/xml_attributes.h"

namespace corlith::xml {
namespace {

constexpr std::string_view default_warning_title = "Mostek Setup";

// Visits direct children only, in document order; elements of the same name nested deeper are not
// seen.
template <typename Visit>
void for_each_child(const tinyxml2::XMLElement& parent, const char* name, Visit visit) {
    for (const tinyxml2::XMLElement* child = parent.FirstChildElement(name); child != nullptr;
         child = child->NextSiblingElement(name)) {
        visit(*child);
    }
}

/// The element's first text child, comments skipped; empty when it has none.
std::string_view element_text(const tinyxml2::XMLElement& element) noexcept {
    for (const tinyxml2::XMLNode* node = element.FirstChild(); node != nullptr; node = node->NextSibling()) {
        if (const tinyxml2::XMLText* text = node->ToText()) {
            const char* value = text->Value();
            return value != nullptr ? std::string_view(value) : std::string_view();
        }
    }
    return {};
}

void read_warnings(const tinyxml2::XMLElement& root, const char* name,
                   std::set<capture_counters_t::warning_item_t>& items) {
    for_each_child(root, name, [&](const tinyxml2::XMLElement& element) {
        // Trimming the whole text first also removes a line feed at its end, so a lone title
        // followed by a line break is not taken as a title with an empty message.
        const std::string_view text = trim_blanks(element_text(element));
        if (!text.empty()) {
            split_warning_items(text, items);
        }
    });
}

}  // namespace

// Adds to items without clearing it, so several elements can feed one set and equal pairs merge.
// Pieces are separated by bars, and a line feed inside a piece separates title from message:
// "A|B\nC" gives A under the default title, then title B with message C.
void split_warning_items(std::string_view text, std::set<capture_counters_t::warning_item_t>& items) {
    while (true) {
        const std::size_t bar = text.find('|');
        // Without a bar the count is npos, which takes the rest of the text, so the last piece
        // needs no separate handling.
        const std::string_view item = trim_blanks(text.substr(0, bar));
        if (!item.empty()) {
            // Only the first line feed splits; later ones stay in the message.
            const std::size_t line_feed = item.find('\n');
            if (line_feed != std::string_view::npos) {
                items.emplace(std::string(trim_blanks(item.substr(0, line_feed))),
                              std::string(trim_blanks(item.substr(line_feed + 1))));
            } else {
                items.emplace(std::string(default_warning_title), std::string(item));
            }
        }
        if (bar == std::string_view::npos) {
            break;
        }
        // After a trailing bar the text is empty, and one more pass finds no bar and ends the
        // loop.
        text.remove_prefix(bar + 1);
    }
}

capture_counters_t read_capture_counters_xml(const tinyxml2::XMLDocument& document) {
    const tinyxml2::XMLElement* root = document.FirstChildElement("counters");
    if (root == nullptr) {
        throw codec_exception_t(codec_error_code_t::invalid_counters_xml, "the specified path is invalid");
    }

    capture_counters_t result;
    for_each_child(*root, "counter", [&](const tinyxml2::XMLElement& counter) {
        const std::string_view name = trim_blanks(attribute_text(counter, "name"));
        if (!name.empty()) {
            result.counter_names.emplace(name);
        }
    });
    for_each_child(*root, "spe", [&](const tinyxml2::XMLElement& spe) {
        const std::string_view id = trim_blanks(attribute_text(spe, "id"));
        if (!id.empty()) {
            result.spe_ids.emplace(id);
        }
    });
    read_warnings(*root, "setup_warnings", result.setup_warnings);
    read_warnings(*root, "other_warnings", result.other_warnings);
    for_each_child(*root, "cluster", [&](const tinyxml2::XMLElement& cluster) {
        // The default of -1 stands for a missing or non-numeric id, so the range check below drops
        // both along with negative ids.
        const std::int32_t id = cluster.IntAttribute("id", -1);
        const std::string_view name = trim_blanks(attribute_text(cluster, "name"));
        if (!name.empty() && id >= 0) {
            // Assignment, so the last element with a given id wins.
            result.cluster_names[id] = std::string(name);
        }
    });
    for_each_child(*root, "cpu", [&](const tinyxml2::XMLElement& cpu) {
        const std::int32_t id = cpu.IntAttribute("id", -1);
        const std::int32_t cluster = cpu.IntAttribute("cluster", -1);
        // Checked before the cast, which would turn an id of -2 into 4294967294.
        if (id >= 0 && cluster >= 0) {
            result.cpu_clusters[static_cast<std::uint32_t>(id)] = cluster;
        }
    });
    return result;
}

std::set<device_type_t> collect_gpu_device_types(const std::vector<counter_record_t>& records,
                                                 const capture_counters_t& counters,
                                                 const device_type_of_counter_t& device_type_of_counter) {
    std::set<device_type_t> result;
    const auto consider = [&](const device_type_t& device) {
        // A bare family name does not identify one GPU, so it is left out.
        if (device.is_vantor_gpu() && !device.is_vantor_family_name()) {
            result.insert(device);
        }
    };
    for (const counter_record_t& record : records) {
        consider(device_type_of_counter(record.common.counter_name, record.common.mode));
    }
    for (const std::string& name : counters.counter_names) {
        // The XML gives names without a mode, so each is looked up as per core.
        consider(device_type_of_counter(name, counter_mode_t::per_core));
    }
    return result;
}

}  // namespace corlith::xml
