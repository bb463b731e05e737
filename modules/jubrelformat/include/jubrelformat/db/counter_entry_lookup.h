#pragma once

// The capture's counter descriptions as the counter streams ask for them:
// one lookup per key, remembering which keys the conversion used.

#include <set>

#include "analysis/db/counter_definition_map.h"
#include "core/assertion.h"
#include "core/types/counters.h"
#include "core/types/strong_ids.h"

namespace corlith::jubrelformat::db {

class counter_entry_lookup_t {
public:
    explicit counter_entry_lookup_t(const analysis::counter_definition_map_t& counters) : counters_(counters) {}

    /// The description of `key`, or null when the capture has none. Derived
    /// metric counters have no series of their own, so being asked for one
    /// is an internal error. A found key is recorded as in use.
    const counter_record_t* find_counter_entry(mostek_key_t key) {
        const auto found = counters_.find(key);
        if (found == counters_.end()) {
            return nullptr;
        }
        if (found->second.record.common.metric) {
            CORLITH_FAIL("!result->get_counter().common.metric");
        }
        keys_in_use_.insert(key);
        return &found->second.record;
    }

    const counter_record_t* operator()(mostek_key_t key) { return find_counter_entry(key); }

    /// The keys whose description was handed out, in key order.
    [[nodiscard]] const std::set<mostek_key_t>& keys_in_use() const noexcept { return keys_in_use_; }

private:
    const analysis::counter_definition_map_t& counters_;
    std::set<mostek_key_t> keys_in_use_;
};

}  // namespace corlith::jubrelformat::db
