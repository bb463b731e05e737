#pragma once

// The counters of a trace database: the descriptions of the trace counters
// ("Context Switches" and "Instructions") under the counter keys given to
// them, and the sequence that registers them and obtains their consumers.

#include <cstdint>
#include <unordered_map>

#include "analysis/db/write/counters/counter_event_streams.h"
#include "core/assertion.h"
#include "core/types/counters.h"
#include "core/types/strong_ids.h"

namespace corlith::ybrt {

/// The trace counter kinds.
enum class trace_counter_kind_t : std::uint32_t {
    context_switches = 1,
    instructions = 2,
};

class db_stream_manager_t {
public:
    explicit db_stream_manager_t(std::uint32_t core_count) noexcept : core_count_(core_count) {}

    [[nodiscard]] std::uint32_t core_count() const noexcept { return core_count_; }

    /// The description registered under `key`, or null.
    [[nodiscard]] const counter_record_t* find_counter(mostek_key_t key) const;
    [[nodiscard]] const std::unordered_map<mostek_key_t, counter_record_t>& counters() const noexcept {
        return counters_;
    }
    /// Registers `description` under `key` unless the key has one; whether it
    /// was added.
    bool add_counter(mostek_key_t key, counter_record_t description);

    /// The counter key of trace counter `kind`: the key it was given, else
    /// the next free key (from 1), under which its description is registered.
    mostek_key_t trace_counter_key(std::uint32_t kind);

private:
    std::uint32_t core_count_;
    std::unordered_map<mostek_key_t, counter_record_t> counters_;
    std::unordered_map<std::uint32_t, mostek_key_t> trace_counter_keys_;
    std::int32_t next_free_key_ = 1;
};

/// The description template of trace counter `kind`, or null for any other kind.
[[nodiscard]] const counter_record_t* find_trace_counter_template(std::uint32_t kind);

/// Registers the description of trace counter `kind` under `key` (unless
/// the key has one); the core count is the manager's for a per-core counter.
void add_trace_counter(db_stream_manager_t& manager, std::uint32_t kind, mostek_key_t key);

/// The consumers of the two trace counters.
struct trace_counter_consumers_t {
    analysis::db::write::counter_event_stream_consumer_t* context_switches = nullptr;
    analysis::db::write::counter_event_stream_consumer_t* instructions = nullptr;
};

/// Registers "Context Switches", then "Instructions", and obtains their
/// consumers from `streams`; both must exist.
template <typename Root>
trace_counter_consumers_t register_trace_counters(db_stream_manager_t& manager,
                                                  analysis::db::write::db_counter_event_streams_t<Root>& streams) {
    const auto describe = [&manager](mostek_key_t key) { return manager.find_counter(key); };
    trace_counter_consumers_t result;
    const mostek_key_t ctx_switch_key =
        manager.trace_counter_key(static_cast<std::uint32_t>(trace_counter_kind_t::context_switches));
    auto* ctx_switch_stream = streams.get_consumer(ctx_switch_key, describe);
    CORLITH_CHECK(ctx_switch_stream != nullptr);
    result.context_switches = ctx_switch_stream;
    const mostek_key_t instr_key =
        manager.trace_counter_key(static_cast<std::uint32_t>(trace_counter_kind_t::instructions));
    auto* instr_stream = streams.get_consumer(instr_key, describe);
    CORLITH_CHECK(instr_stream != nullptr);
    result.instructions = instr_stream;
    return result;
}

}  // namespace corlith::ybrt
