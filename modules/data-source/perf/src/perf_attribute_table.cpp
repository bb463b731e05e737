/*
 * Keeps the perf event attributes of one capture under integer keys and checks, as each arrives,
 * that they agree on where a record holds its id. The first attribute fixes the common id bits
 * and, if it carries no id, becomes the default for id 0; a later new key has to match those bits
 * and ends the default. Ids are mapped to keys apart from this, so a reader goes from id to key to
 * attributes. Metric event and normalization keys sit beside them and may be repeated only with
 * matching content. A broken rule is thrown as codec_exception_t with invalid_perf_event_attr.
 */
#include "data-source/perf/perf_attribute_table.h"

#include <cstring>

#include "core/codec/codec_exception.h"

namespace corlith::jubrelformat::pass_one {

namespace {

[[noreturn]] void invalid_attribute(const char* message) {
    throw codec_exception_t(codec_error_code_t::invalid_perf_event_attr, message);
}

// Records besides samples need the sample-id trailer to be attributed.
constexpr std::uint64_t side_band_flags =
    perf_attr_flag::bit(perf_attr_flag::mmap) | perf_attr_flag::bit(perf_attr_flag::comm) |
    perf_attr_flag::bit(perf_attr_flag::task) | perf_attr_flag::bit(perf_attr_flag::mmap_data) |
    perf_attr_flag::bit(perf_attr_flag::mmap2) | perf_attr_flag::bit(perf_attr_flag::context_switch);

}  // namespace

// Compares raw bytes, so a difference in a reserved field makes two attributes unequal as well.
bool operator==(const perf_event_attr& a, const perf_event_attr& b) noexcept {
    return std::memcmp(&a, &b, sizeof(perf_event_attr)) == 0;
}

// The sample_id_all check runs before the insert, so an attribute refused there is not stored. The
// layout check runs after it, so one refused there remains findable under its key.
void perf_attribute_table::add_attribute(std::int32_t key, const perf_event_attr& attributes) {
    const bool has_sample_id_all = (attributes.flag_bits & perf_attr_flag::bit(perf_attr_flag::sample_id_all)) != 0;
    if (!has_sample_id_all && ((attributes.flag_bits & side_band_flags) != 0 || attributes.aux_watermark != 0)) {
        invalid_attribute("no sample_id_all");
    }

    // Read before the emplace: zero then means that this attribute is the first and sets the
    // layout.
    const std::size_t previous_count = attributes_.size();
    const auto [stored, inserted] = attributes_.emplace(key, attributes);
    if (!inserted) {
        if (stored->second == attributes) {
            return;
        }
        invalid_attribute("key reused for different attribs");
    }

    const std::uint64_t id_bits = attributes.sample_type & perf_id_position_mask;
    if (previous_count == 0) {
        if ((attributes.sample_type & PERF_SAMPLE_IDENTIFIER) != 0) {
            common_id_bits_ = PERF_SAMPLE_IDENTIFIER;
        } else {
            // For example, a first attribute with IP, TID and TIME but no id becomes the default
            // key, because no other attribute can own its records.
            common_id_bits_ = id_bits;
            if ((attributes.sample_type & PERF_SAMPLE_ID) == 0) {
                default_key_ = key;
            }
        }
    } else {
        // Every record of the capture must keep its id at the same place.
        const bool all_identifier =
            common_id_bits_ == PERF_SAMPLE_IDENTIFIER && (attributes.sample_type & PERF_SAMPLE_IDENTIFIER) != 0;
        // Without PERF_SAMPLE_ID in the common bits even an identical layout is refused, since
        // nothing in a record would tell the two attributes apart.
        const bool same_id_layout = (common_id_bits_ & PERF_SAMPLE_ID) != 0 && id_bits == common_id_bits_;
        if (!all_identifier && !same_id_layout) {
            invalid_attribute("invalid sample_type combination for id bits");
        }
        default_key_.reset();
    }

    if ((attributes.flag_bits & perf_attr_flag::bit(perf_attr_flag::context_switch)) != 0) {
        any_context_switch_ = true;
    }
}

// Takes an id and gives a key. An explicit mapping wins, for id 0 too; the default key is tried
// only when id 0 has none.
std::optional<std::int32_t> perf_attribute_table::find_by_key_in_id_map(std::uint64_t id) const {
    if (const auto found = id_to_key_.find(id); found != id_to_key_.end()) {
        return found->second;
    }
    if (id == 0) {
        return default_key_;
    }
    return std::nullopt;
}

const perf_event_attr* perf_attribute_table::find_attributes(std::int32_t key) const {
    const auto found = attributes_.find(key);
    return found == attributes_.end() ? nullptr : &found->second;
}

// The last mapping for an id wins, and the key need not have attributes yet.
void perf_attribute_table::add_id(std::uint64_t id, std::int32_t key) { id_to_key_.insert_or_assign(id, key); }

void perf_attribute_table::add_metric_event_key(std::int32_t metric_key, std::uint64_t event_code,
                                                std::int32_t event_key, std::int32_t type) {
    // An existing entry is left as it is by try_emplace, so the comparison sees the first code and
    // type, and a mismatch throws before the metric key is added.
    const auto [entry, inserted] = event_keys_.try_emplace(event_key, event_key_entry_t{{}, event_code, type});
    if (!inserted && (entry->second.event_code != event_code || entry->second.type != type)) {
        invalid_attribute("metric event key mismatched");
    }
    entry->second.metric_keys.insert(metric_key);
}

void perf_attribute_table::add_metric_norm_key(std::int32_t metric_key, std::uint64_t event_code,
                                               std::int32_t event_key) {
    // Event codes are unique per metric key only: the same code may lead to another event key
    // under another metric.
    const auto [entry, inserted] = norm_keys_[metric_key].try_emplace(event_code, event_key);
    if (!inserted && entry->second != event_key) {
        invalid_attribute("metric event normalization key mismatched");
    }
}

const perf_attribute_table::event_key_entry_t* perf_attribute_table::find_event_key(std::int32_t event_key) const {
    const auto found = event_keys_.find(event_key);
    return found == event_keys_.end() ? nullptr : &found->second;
}

std::set<std::int32_t> perf_attribute_table::per_thread_attribute_keys() const {
    std::set<std::int32_t> keys;
    for (const auto& [key, attributes] : attributes_) {
        const bool inherit = (attributes.flag_bits & perf_attr_flag::bit(perf_attr_flag::inherit)) != 0;
        const bool inherit_stat = (attributes.flag_bits & perf_attr_flag::bit(perf_attr_flag::inherit_stat)) != 0;
        // Inheriting without inherit_stat is the one flag combination that excludes a key whose
        // samples carry a TID.
        if ((attributes.sample_type & PERF_SAMPLE_TID) != 0 && !(inherit && !inherit_stat)) {
            keys.insert(key);
        }
    }
    return keys;
}

}  // namespace corlith::jubrelformat::pass_one
