#pragma once

// The scheduler tables of the timeline export: the context-switch reasons,
// and the context switches and thread exits of virtual machine 0.

#include <cstdint>
#include <filesystem>
#include <span>

#include "analysis/report/cam_parquet_file_generation.h"
#include "analysis/utils/arrow_helpers.h"
#include "core/cancellation_predicate.h"

namespace corlith::analysis::report {

/// One record of a scheduler stream: a tag byte (0 context switch, 1 thread
/// exit) and packed fields.
struct scheduler_record_t {
    bool context_switch = false;
    std::uint32_t cpu = 0;
    std::uint64_t utid = 0;
    std::uint32_t reason = 0;
};

/// Decodes one record; another tag (or no byte at all) fails "Invalid index
/// for tag list", fields cut short "failed to unpack value; chunk too short".
[[nodiscard]] scheduler_record_t decode_scheduler_record(std::span<const std::uint8_t> bytes);

/// Writes, into `directory`, "scheduler_reason_metadata.parquet" (the seven
/// reasons) and, when the database has a scheduler stream of virtual machine
/// 0 (directory 12), "scheduler_context_switch.parquet" and
/// "scheduler_thread_exit.parquet" with its records in stream order. Streams
/// of several machines fail "scheduler timeline parquet generation supports
/// only vm0 streams" after the reason table. False when cancellation was
/// seen: before the call nothing is written; during the records both event
/// files are closed with the rows so far.
[[nodiscard]] bool generate_scheduler_timeline(const std::filesystem::path& directory,
                                               const cam_database_reader_t& database,
                                               const cancellation_predicate_t& cancellation);

}  // namespace corlith::analysis::report
