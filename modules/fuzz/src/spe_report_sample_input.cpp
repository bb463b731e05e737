/*
 * Decodes one SPE report sample and classifies it into zeroed totals, row and group row, then
 * checks rules that hold for any sample. A decoding refusal is an outcome; a broken rule, or an
 * assertion during classification, leaves the function as an exception.
 */
#include "fuzz/spe_report_sample_input.h"

#include <array>
#include <stdexcept>

#include "analysis/report/generation/spe_raw_counters.h"
#include "core/assertion.h"

namespace corlith::fuzz {

namespace {

namespace report = analysis::report;

// The arrays hold one such block per cluster, so column c of cluster k lies at k * block + c.
constexpr std::size_t block = report::num_raw_spe_columns;

void require(bool condition, const char* what) {
    if (!condition) {
        throw std::logic_error(what);
    }
}

}  // namespace

input_outcome_t process_spe_report_sample_input(std::span<const std::uint8_t> data) {
    report::spe_report_sample_t sample;
    try {
        report::decode_spe_report_sample(data, sample);
    } catch (const assertion_failure_t&) {
        return input_outcome_t::assertion_failure;
    }
    // Each latency counter takes an index byte and at least one value byte.
    require(sample.counters.size() * 2 <= data.size(), "more latency counters than bytes");

    std::array<report::counter_value_t, 2 * block> totals{};
    std::array<report::counter_value_t, 2 * block> row{};
    std::array<report::counter_value_t, 2 * block> group_row{};
    // The core's parity picks the cluster, so that inputs reach both blocks: core 5 uses cluster
    // 1, core 4 cluster 0.
    const std::uint64_t cluster = sample.core % 2;
    const report::spe_accumulation_context_t context{cluster, totals, row, std::span(group_row), nullptr};
    const report::spe_classification_t answer = report::classify_spe_sample(sample, context);

    // All three started at zero and took the same single sample, so any difference means that one
    // was updated without the others.
    require(totals == row && row == group_row, "totals, row and group row differ");
    require(row[cluster * block] == 1, "the sample is not counted once");
    const std::size_t other = (1 - cluster) * block;
    for (std::size_t i = 0; i < block; ++i) {
        require(row[other + i] == 0, "a counter of the other cluster changed");
    }
    for (const std::size_t unfilled : {23U, 37U, 139U}) {
        require(row[cluster * block + unfilled] == 0, "a counter that no rule fills changed");
    }
    const bool unknown_class = (sample.valid_parts & report::spe_valid_part::operation_type) != 0 &&
                               sample.operation_type.klass > report::spe_operation_class::branch;
    // Comparing the two conditions checks both directions. A class above the known ones counts
    // only if the operation type is marked valid; without that mark the answer must not report it.
    require((answer == report::spe_classification_t::unknown_operation_class) == unknown_class,
            "wrong answer about the operation class");
    return input_outcome_t::accepted;
}

}  // namespace corlith::fuzz
