#pragma once

// The counters a capture conversion keeps, by key, with their compiled ftrace
// patterns.

#include <memory>
#include <unordered_map>

#include <boost/regex.hpp>

#include "core/types/counters.h"

namespace corlith::analysis {

/// A counter of a capture as the conversion keeps it: the resolved record
/// and, when the record names an ftrace pattern, the compiled pattern. Copies
/// of an entry share the compiled pattern.
struct counter_definition_t {
    counter_record_t record;
    std::shared_ptr<const boost::regex> ftrace_regex;
};

/// The counters of a capture by the capture daemon's key.
using counter_definition_map_t = std::unordered_map<mostek_key_t, counter_definition_t>;

/// Stores a copy of `record` under its key when the key is not stored yet
/// (the first counter of a key wins) and compiles its `ftrace_regex`, when
/// not empty, with the default (Perl) syntax. A pattern that does not compile
/// raises codec_exception_t code 13 naming the counter and the pattern, and
/// nothing is stored. True when the record was stored.
bool counter_definition_map_insert(counter_definition_map_t& map, const counter_record_t& record);

}  // namespace corlith::analysis
