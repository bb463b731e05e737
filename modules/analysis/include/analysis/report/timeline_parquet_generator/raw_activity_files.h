#pragma once

// The activity series of the timeline export, unbinned: the records of an
// activity stream, the writer of the raw activity file and the table of a
// series' states.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "analysis/report/timeline_parquet_generator/raw_parquet_file.h"
#include "analysis/utils/arrow_helpers.h"
#include "core/types/counters.h"

namespace corlith::analysis::report {

/// One record of an activity stream: a switch into `state` (kind 0, with a
/// value the timeline does not use) or a stop (kind 1, whose state is not
/// used either).
struct activity_record_t {
    std::uint8_t kind = 0;
    std::uint32_t state = 0;
    std::uint32_t device_no = 0;
    /// All ones stands for no thread.
    std::uint64_t thread = 0;
    std::uint64_t value = 0;
};

/// Decodes the record at the front of `bytes` and advances past it: a tag
/// byte 0 or 1 (another fails "Invalid index for tag list"), then packed
/// integers; bytes that end early, or no byte at all, fail "failed to unpack
/// value; chunk too short".
[[nodiscard]] activity_record_t decode_activity_record(std::span<const std::uint8_t>& bytes);

/// One row of a raw activity file; no state for a stop record.
struct raw_activity_row_t {
    std::int64_t timestamp = 0;
    std::uint64_t sequence = 0;
    std::uint32_t device_no = 0;
    std::uint64_t thread = 0;
    std::optional<std::uint32_t> state_enum;
};

/// The raw activity file: "timestamp", "sequence", "device_no", "thread"
/// (32-bit, see `to_parquet_thread_id`) and the nullable "state_enum", 8192
/// rows to a row group. The destructor closes a writer still open, logging
/// "Failed to close raw activity parquet writer: " and the failure.
class raw_activity_parquet_writer_t {
public:
    explicit raw_activity_parquet_writer_t(const std::filesystem::path& path);

    void append(const raw_activity_row_t& row);
    /// Appends the rows `next` makes until it makes none, as `append` of
    /// each, then closes the file as `close` does: `next(row)` fills `row`
    /// and gives true, or gives false at the end. A refused row or a failure
    /// of `next` is raised once the rows before it are closed in the file.
    template <typename Next>
    void close_with_rows(Next&& next) {
        try {
            for (raw_activity_row_t row; next(row);) {
                append(row);
            }
        } catch (...) {
            close();
            throw;
        }
        close();
    }
    void close();

private:
    raw_parquet_file_t file_;
};

/// "key_type=<root>/series_id=<series>/activity_state_definitions.parquet".
[[nodiscard]] std::filesystem::path activity_state_definitions_path(std::int32_t root_key, std::int32_t series_key);

/// Writes the table of `states` at `path` in one row group: "state_name" and
/// "state_enum" (the position in the list, from 0), no row for an empty list.
void write_activity_state_definitions(const std::filesystem::path& path,
                                      const std::vector<counter_activity_t>& states);

}  // namespace corlith::analysis::report
