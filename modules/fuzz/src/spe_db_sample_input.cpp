/*
 * Takes a database sample record through a round trip: decode it, write it as a report record,
 * decode that and compare the two samples. Only a refusal of the input itself is an outcome. Once
 * the first decode has succeeded, a failed write, a failed second decode or a differing field
 * throws std::logic_error.
 */
#include "fuzz/spe_db_sample_input.h"

#include <stdexcept>
#include <vector>

#include "analysis/report/generation/spe_postprocess.h"
#include "analysis/report/generation/spe_raw_counters.h"
#include "core/assertion.h"

namespace corlith::fuzz {

namespace {

namespace profile = analysis::profile;
namespace report = analysis::report;

void require(bool condition, const char* what) {
    if (!condition) {
        throw std::logic_error(what);
    }
}

}  // namespace

input_outcome_t process_spe_db_sample_input(std::span<const std::uint8_t> data) {
    profile::spe_db_sample_t sample;
    try {
        profile::decode_spe_db_sample(data, sample);
    } catch (const assertion_failure_t&) {
        return input_outcome_t::assertion_failure;
    }
    require(sample.counters.size() * 2 <= data.size(), "more counters than bytes");
    for (std::size_t i = 1; i < sample.counters.size(); ++i) {
        // The strict comparison refuses repeats as well as disorder: 3 after 3 fails just as 3
        // after 5 does. The counter comparison further down relies on distinct indices.
        require(sample.counters[i - 1].first < sample.counters[i].first, "counters out of order or repeated");
    }

    // The location takes the sample's own values, so that long encodings
    // are exercised too.
    const profile::spe_sample_location_t location{
        static_cast<profile::global_symbol_uid_t>(sample.sample_address),
        static_cast<std::uint64_t>(sample.executable_path_id), (sample.pc_top_byte & 1) != 0};
    // The bound depends on the counter count and on which optional values are present, so it must
    // be computed from the same sample that is written.
    std::vector<std::uint8_t> bytes(profile::spe_sample_record_bound(
        sample.counters.size(), sample.time_since_previous_sample.has_value(), sample.extra_value.has_value()));
    std::size_t used = 0;
    try {
        used = profile::write_spe_report_sample(bytes, sample, location);
    } catch (const assertion_failure_t&) {
        // The input has already been accepted here, so an assertion means that the bound was too
        // small for the sample, not that the input was bad.
        throw std::logic_error("the report record does not fit its bound");
    }
    require(used <= bytes.size(), "more bytes used than reserved");

    report::spe_report_sample_t written;
    try {
        // Only the bytes written are passed on. The rest of the buffer is zero filling and no part
        // of the record.
        report::decode_spe_report_sample(std::span<const std::uint8_t>(bytes.data(), used), written);
    } catch (const assertion_failure_t&) {
        throw std::logic_error("the report record does not decode");
    }
    require(written.core == sample.core, "core");
    require(written.uid == static_cast<std::uint64_t>(location.uid), "uid");
    require(written.pos == location.pos, "pos");
    require(written.pc_top_byte == sample.pc_top_byte, "pc top byte");
    require(written.kernel_address == (location.kernel_address ? 1 : 0), "kernel address");
    require(written.counters.size() == sample.counters.size(), "counter count");
    for (const auto& [index, value] : sample.counters) {
        // With equal counts and distinct indices, finding each counter of the sample also shows
        // that the report record holds no additional ones.
        require(written.counters.find(index) == value, "counter value");
    }
    // The events are signed on one side and unsigned on the other; the cast keeps the bits, so -1
    // compares as the largest 64-bit value.
    require(written.events == static_cast<std::uint64_t>(sample.events), "events");
    require(written.data_source == sample.data_source, "data source");
    require(written.operation_type.klass == sample.operation_class, "operation class");
    require(written.operation_type.subclass == sample.operation_subclass, "operation subclass");
    require(written.valid_parts == sample.valid_parts, "valid parts");
    require(written.time_since_previous_sample == sample.time_since_previous_sample, "time since previous sample");
    // Presence is compared first, so the written value is read only when both sides have one.
    require(written.extra_value.has_value() == sample.extra_value.has_value() &&
                (!sample.extra_value || static_cast<std::int64_t>(*written.extra_value) == *sample.extra_value),
            "extra value");
    return input_outcome_t::accepted;
}

}  // namespace corlith::fuzz
