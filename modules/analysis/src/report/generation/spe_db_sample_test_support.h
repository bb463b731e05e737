#pragma once

// SPE sample records of a capture's analysis database for the tests, in the
// converter's encoding: packed core, address and path id, the top byte, the
// counter list, events, data source, operation type, the field bits and the
// two optional values.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "analysis/report/generation/spe_postprocess.h"
#include "db/codec/codec.h"

namespace corlith::analysis::profile::test {

/// The record bytes of `sample`, with `counters` as its counter list (which
/// may repeat an index) and `count` as the written count when given.
inline std::vector<std::uint8_t> encode_spe_db_sample(const spe_db_sample_t& sample,
                                                      const std::vector<std::pair<std::uint8_t, std::uint32_t>>& counters,
                                                      std::optional<std::int64_t> count = std::nullopt) {
    namespace codec = corlith::db::codec;
    std::vector<std::uint8_t> bytes(90 + 6 * counters.size());
    std::span<std::uint8_t> rest(bytes);
    rest = codec::pack(rest, sample.core);
    rest = codec::pack(rest, sample.sample_address);
    rest = codec::pack(rest, sample.executable_path_id);
    rest = codec::pack_byte(rest, sample.pc_top_byte);
    rest = codec::pack(rest, count.value_or(static_cast<std::int64_t>(counters.size())));
    for (const auto& [index, value] : counters) {
        rest = codec::pack_byte(rest, index);
        rest = codec::pack(rest, value);
    }
    rest = codec::pack(rest, sample.events);
    rest = codec::pack(rest, static_cast<std::uint32_t>(sample.data_source));
    rest = codec::pack_byte(rest, sample.operation_class);
    rest = codec::pack_byte(rest, sample.operation_subclass);
    rest = codec::pack_byte(rest, sample.valid_parts);
    rest = codec::pack_bool(rest, sample.time_since_previous_sample.has_value());
    if (sample.time_since_previous_sample) {
        rest = codec::pack(rest, static_cast<std::int64_t>(*sample.time_since_previous_sample));
    }
    rest = codec::pack_bool(rest, sample.extra_value.has_value());
    if (sample.extra_value) {
        rest = codec::pack(rest, *sample.extra_value);
    }
    bytes.resize(bytes.size() - rest.size());
    return bytes;
}

inline std::vector<std::uint8_t> encode_spe_db_sample(const spe_db_sample_t& sample) {
    std::vector<std::pair<std::uint8_t, std::uint32_t>> counters;
    for (const auto& [index, value] : sample.counters) {
        counters.emplace_back(index, value);
    }
    return encode_spe_db_sample(sample, counters);
}

}  // namespace corlith::analysis::profile::test
