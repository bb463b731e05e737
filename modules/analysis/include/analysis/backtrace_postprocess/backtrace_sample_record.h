#pragma once

// The two records of the samples report pass: the backtrace sample record of
// a capture's thread stream (input) and the report sample record of a
// report group's thread stream (output).

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "analysis/db/executable_path_pool_storage.h"
#include "analysis/profile/backtrace_sample_mapper.h"

namespace corlith::analysis::profile {

/// One decoded backtrace sample record. The classification is kept as read
/// so that an unknown value reaches the group choice, which rejects it.
struct backtrace_sample_record_t {
    std::uint32_t core = 0;
    std::int32_t classification = 0;
    std::uint32_t reason = 0;
    register_values_t registers;
    std::uint64_t call_stack_id = 0;
    std::vector<sample_counter_value_t> counters;
    std::int64_t off_cpu_duration = 0;
};

/// Decodes `bytes` into `out` (its vectors are reused), resolving each
/// register's image id through `paths`. Bytes after the last field are
/// ignored. Bytes that end early raise "failed to unpack value; chunk too
/// short", also when a register or counter count is negative or larger than
/// the remaining bytes could hold; an over-long integer raises "failed to
/// unpack value; invalid encoding"; an unknown image id raises codec error
/// 11.
void decode_backtrace_sample_record(std::span<const std::uint8_t> bytes,
                                    const hashed_executable_path_records_t& paths, backtrace_sample_record_t& out);

/// The report group of a sample: periodic 2, event-based 5 + its first
/// counter's key ("!counters.empty()" without counters), off-CPU 0, metrics
/// 1; any other classification fails "Invalid sample_classification_t".
[[nodiscard]] std::uint64_t report_group_of(std::int32_t classification,
                                            std::span<const sample_counter_value_t> counters);

/// The largest size of a report sample record of `frames` frames (at least
/// one) and `values` column values.
[[nodiscard]] constexpr std::size_t report_sample_record_max_size(std::size_t frames, std::size_t values) noexcept {
    return 36 + 21 * (frames - 1) + (values == 0 ? 10 : 30 + 20 * (values - 1));
}

/// Writes the report sample record of a mapped sample (at least one frame)
/// at the start of `out`; returns the bytes used. A span shorter than the
/// record fails "unexpected short write".
std::size_t write_report_sample_record(std::span<std::uint8_t> out, std::uint32_t core,
                                       const mapped_sample_t& sample);

/// A decoded report sample record.
struct report_sample_record_t {
    std::uint32_t core = 0;
    mapped_sample_t sample;
};

/// Decodes a report sample record, with the same checks of counts and
/// lengths as `decode_backtrace_sample_record`.
void decode_report_sample_record(std::span<const std::uint8_t> bytes, report_sample_record_t& out);

}  // namespace corlith::analysis::profile
