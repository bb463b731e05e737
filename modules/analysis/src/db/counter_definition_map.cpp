/*
 * Adds a counter record to the map together with its compiled ftrace pattern, so a bad pattern is
 * reported at insertion. The first record for a key wins: a duplicate returns false before its
 * pattern is looked at.
 */
#include "analysis/db/counter_definition_map.h"

#include <string>

#include "core/codec/codec_exception.h"

namespace corlith::analysis {

bool counter_definition_map_insert(counter_definition_map_t& map, const counter_record_t& record) {
    if (map.contains(record.key)) {
        return false;
    }
    // The regex stays null when the pattern is empty.
    counter_definition_t definition{record, nullptr};
    const std::string& pattern = record.common.ftrace_regex;
    if (!pattern.empty()) {
        try {
            definition.ftrace_regex = std::make_shared<const boost::regex>(pattern);
        } catch (const boost::regex_error& error) {
            throw codec_exception_t(codec_error_code_t::invalid_ftrace_counter_regex,
                                    "ftrace counter '" + record.common.counter_name + "' with pattern '" + pattern +
                                        "' (" + error.what() + ")");
        }
    }
    // Reached only after compilation succeeded, so a throw leaves the map unchanged.
    map.emplace(record.key, std::move(definition));
    return true;
}

}  // namespace corlith::analysis
