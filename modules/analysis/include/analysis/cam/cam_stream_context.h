#pragma once

// What every part of one CAM report run shares: the report database being
// written, the cancellation flag, the warnings collector and the number of
// the next report stream.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "analysis/cam/cam_types.h"
#include "analysis/images/warning_tracker.h"
#include "analysis/report_db/report_database.h"

namespace corlith::analysis::cam {

struct cam_stream_context_t {
    /// The report database (not owned) and its CAM directory.
    std::shared_ptr<report_db::report_db_writer_t> root;
    std::uint64_t cam_directory_id = 0;
    /// Owned by the caller of the run; may be null (never cancelled).
    const std::atomic<bool>* cancelled = nullptr;
    /// Not owned.
    images::warning_tracker_t* warnings = nullptr;
    /// The number the next report stream gets; 0 at the start of a run.
    cam_stream_counter_t next_stream_number = 0;
    /// A second source of cancellation (the capture's predicate); may be
    /// empty.
    std::function<bool()> cancellation{};

    /// The number for a new report stream; the next one follows it.
    [[nodiscard]] cam_stream_counter_t take_stream_number() noexcept { return next_stream_number++; }

    /// Read between records, never inside one.
    [[nodiscard]] bool cancellation_requested() const noexcept {
        return (cancelled != nullptr && cancelled->load(std::memory_order_acquire)) ||
               (cancellation && cancellation());
    }
};

}  // namespace corlith::analysis::cam
