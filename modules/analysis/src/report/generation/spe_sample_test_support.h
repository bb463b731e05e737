#pragma once

// SPE sample records for the tests: an encoder of the record fields on the
// database codec's packers, and a builder of samples by their packets.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "analysis/report/generation/spe_raw_counters.h"
#include "db/codec/codec.h"

namespace corlith::analysis::report::test {

using latency_list_t = std::vector<std::pair<std::uint8_t, std::uint16_t>>;

/// The latency counters of `sample` in index order.
inline latency_list_t latency_list(const spe_latency_counters_t& counters) {
    latency_list_t list;
    for (std::uint32_t i = 0; i < 256; ++i) {
        if (const auto value = counters.find(static_cast<std::uint8_t>(i))) {
            list.emplace_back(static_cast<std::uint8_t>(i), *value);
        }
    }
    return list;
}

/// The record bytes of `sample`, with `latencies` as its counter list (a
/// list may repeat an index) and `count` as the written counter count when
/// given.
inline std::vector<std::uint8_t> encode_spe_sample(const spe_report_sample_t& sample, const latency_list_t& latencies,
                                                   std::optional<std::uint64_t> count = std::nullopt) {
    namespace codec = corlith::db::codec;
    std::vector<std::uint8_t> bytes(64 + 12 * latencies.size());
    std::span<std::uint8_t> out(bytes);
    out = codec::pack_signed_varint_u32(out, sample.core);
    out = codec::pack(out, sample.uid);
    out = codec::pack(out, sample.pos);
    out = codec::pack_byte(out, sample.pc_top_byte);
    out = codec::pack_byte(out, sample.kernel_address);
    out = codec::pack(out, count.value_or(latencies.size()));
    for (const auto& [index, value] : latencies) {
        out = codec::pack_byte(out, index);
        out = codec::pack_signed_varint(out, value);
    }
    out = codec::pack(out, sample.events);
    out = codec::pack_signed_varint(out, sample.data_source);
    out = codec::pack_byte(out, sample.operation_type.klass);
    out = codec::pack_byte(out, sample.operation_type.subclass);
    out = codec::pack_byte(out, sample.valid_parts);
    for (const std::optional<std::uint64_t>& value : {sample.time_since_previous_sample, sample.extra_value}) {
        out = codec::pack_bool(out, value.has_value());
        if (value) {
            out = codec::pack(out, *value);
        }
    }
    bytes.resize(bytes.size() - out.size());
    return bytes;
}

inline std::vector<std::uint8_t> encode_spe_sample(const spe_report_sample_t& sample) {
    return encode_spe_sample(sample, latency_list(sample.counters));
}

/// A sample built packet by packet.
class sample_builder_t {
public:
    sample_builder_t& core(std::uint32_t value) {
        sample_.core = value;
        return *this;
    }
    sample_builder_t& symbol(std::uint64_t uid, std::uint64_t pos = 0) {
        sample_.uid = uid;
        sample_.pos = pos;
        return *this;
    }
    sample_builder_t& latency(std::uint8_t index, std::uint16_t value) {
        sample_.counters.insert(index, value);
        return *this;
    }
    /// Total, issue and translation latency.
    sample_builder_t& latencies(std::uint16_t total, std::uint16_t issue, std::uint16_t translation) {
        return latency(0, total).latency(1, issue).latency(2, translation);
    }
    /// An events packet with the given event bits.
    sample_builder_t& events(std::initializer_list<unsigned> bits) {
        sample_.valid_parts |= spe_valid_part::events;
        return event_field(bits);
    }
    /// Event bits in the events field without an events packet.
    sample_builder_t& event_field(std::initializer_list<unsigned> bits) {
        for (const unsigned bit : bits) {
            sample_.events |= std::uint64_t{1} << bit;
        }
        return *this;
    }
    sample_builder_t& data_source(std::uint16_t value) {
        sample_.valid_parts |= spe_valid_part::data_source;
        sample_.data_source = value;
        return *this;
    }
    sample_builder_t& operation(std::uint8_t klass, std::uint8_t subclass) {
        sample_.valid_parts |= spe_valid_part::operation_type;
        sample_.operation_type = {klass, subclass};
        return *this;
    }
    sample_builder_t& load(std::uint8_t subclass = 0x00) { return operation(spe_operation_class::load_store, subclass); }
    sample_builder_t& store(std::uint8_t subclass = 0x01) {
        return operation(spe_operation_class::load_store, subclass);
    }
    sample_builder_t& branch(std::uint8_t subclass) { return operation(spe_operation_class::branch, subclass); }
    sample_builder_t& other(std::uint8_t subclass) { return operation(spe_operation_class::other, subclass); }
    sample_builder_t& interval(std::uint64_t value) {
        sample_.time_since_previous_sample = value;
        return *this;
    }

    [[nodiscard]] const spe_report_sample_t& get() const { return sample_; }
    operator const spe_report_sample_t&() const { return sample_; }  // NOLINT(google-explicit-constructor)

private:
    spe_report_sample_t sample_;
};

inline sample_builder_t spe_sample() { return {}; }

}  // namespace corlith::analysis::report::test
