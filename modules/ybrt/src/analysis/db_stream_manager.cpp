/*
 * Keeps counter descriptions by key and hands out keys for the counters made from a trace. The
 * first request for a kind takes the next free key, and add_trace_counter copies that kind's fixed
 * template, fills in the key and core count and stores it. Later requests return the remembered
 * key without registering again.
 */
#include "ybrt/analysis/db_stream_manager.h"

#include <array>
#include <utility>

namespace corlith::ybrt {
namespace {

// The key is not set here and the core count of 0 is a placeholder; add_trace_counter fills in
// both.
counter_record_t make_template(const char* name, const char* description, const char* units,
                               std::uint64_t event_code) {
    counter_record_t record;
    auto& common = record.common;
    auto& basic = common.basic_properties;
    basic.title = name;
    basic.name = name;
    basic.description = description;
    basic.units = units;
    basic.multiplier = 1.0;
    basic.device_type = device_type_t{basic_device_type_t::cpu, {}};
    basic.counter_class = counter_class_t::delta;
    basic.counter_display = counter_display_t::accumulate;
    basic.graph_rendering_type = graph_rendering_type_t::line;
    basic.series_composition = series_composition_t::stacked;
    basic.colour = 0;
    basic.is_process_counter = is_process_counter_t::yes;
    basic.core_count = 0;
    basic.average_cores = false;
    basic.average_selection = false;
    basic.percentage = false;
    common.counter_name = name;
    common.event_code = event_code;
    common.mode = counter_mode_t::per_core;
    common.derived = false;
    common.metric = false;
    record.energy_counter_type = energy_counter_type_t::none;
    record.cluster_no.reset();
    record.ebs_count = 0;
    record.alignment_supported = false;
    record.selected = false;
    record.from_ftrace = false;
    record.hidden_by_default = false;
    record.dynamic = false;
    record.available_in_live = false;
    record.high_resolution = false;
    return record;
}

// find_trace_counter_template picks entries by index, so their order matters. The static array
// lives until the program ends, which keeps the returned pointers valid.
const std::array<counter_record_t, 2>& templates() {
    static const std::array<counter_record_t, 2> all = {
        make_template("Context Switches", "Number of context switch records in the time period", "switches", 1),
        make_template("Instructions", "Number of instruction records in the time period", "instructions", 2),
    };
    return all;
}

}  // namespace

const counter_record_t* db_stream_manager_t::find_counter(mostek_key_t key) const {
    const auto found = counters_.find(key);
    return found == counters_.end() ? nullptr : &found->second;
}

bool db_stream_manager_t::add_counter(mostek_key_t key, counter_record_t description) {
    // The first description for a key wins: a duplicate returns false and changes nothing.
    return counters_.try_emplace(key, std::move(description)).second;
}

mostek_key_t db_stream_manager_t::trace_counter_key(std::uint32_t kind) {
    const auto found = trace_counter_keys_.find(kind);
    if (found != trace_counter_keys_.end()) {
        return found->second;
    }
    const mostek_key_t key{next_free_key_};
    add_trace_counter(*this, kind, key);
    trace_counter_keys_.emplace(kind, key);
    ++next_free_key_;
    return key;
}

const counter_record_t* find_trace_counter_template(std::uint32_t kind) {
    switch (static_cast<trace_counter_kind_t>(kind)) {
        case trace_counter_kind_t::context_switches:
            return &templates()[0];
        case trace_counter_kind_t::instructions:
            return &templates()[1];
    }
    // Reached for numbers that match no enumerator, as the cast accepts any value.
    return nullptr;
}

void add_trace_counter(db_stream_manager_t& manager, std::uint32_t kind, mostek_key_t key) {
    const counter_record_t* found_event = find_trace_counter_template(kind);
    // Must stay ahead of the copy below, which dereferences the pointer.
    CORLITH_CHECK(found_event != nullptr);
    counter_record_t description = *found_event;
    // Both templates are per core, so a manager with 4 cores gives 4.
    description.common.basic_properties.core_count =
        description.common.mode == counter_mode_t::per_core ? manager.core_count() : 1;
    description.key = key;
    (void)manager.add_counter(key, std::move(description));
}

}  // namespace corlith::ybrt
