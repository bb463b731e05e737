#pragma once

// The conversion driver of a capture directory: checks of its descriptions,
// then pass one, the indexes and pass two into the database.

#include <memory>
#include <string_view>

#include "analysis/db/read/metadata/db_kernel_symbols_metadata.h"
#include "analysis/db_generation/db_generation_result.h"
#include "core/cancellation_predicate.h"
#include "core/capture_directory.h"
#include "db/db_feature_flags.h"
#include "jubrelformat/capture/progress_steps/progress_steps.h"

namespace corlith::jubrelformat::capture {

/// Checks the capture directory, reads its captured.xml, events.xml and
/// counters.xml, refuses what cannot be converted and runs the conversion.
/// `edition` is recorded in state.xml. Returns cancelled when the flag is set
/// on entry, invalid_capture_path without a directory or captured.xml,
/// unsupported_protocol_type / unsupported_protocol_version for a capture
/// that is not perf or has a protocol this build does not read, else the
/// conversion's result. A malformed description raises codec_exception_t
/// (6 captured.xml, 10 events.xml, 8 counters.xml). When
/// `loaded_kernel_symbols` is given, a successful conversion leaves in it the
/// kernel symbols of the written database (null when they could not be loaded
/// along the way).
[[nodiscard]] analysis::analysis_result_t db_generation_main(
    const analysis::capture_directory_t& capture, std::string_view edition, jubrelformat_progress_monitor_t& progress,
    const cancellation_predicate_t& cancellation, const corlith::db::dbgen_feature_flags_t& feature_flags,
    std::shared_ptr<const analysis::loaded_kernel_symbols_t>* loaded_kernel_symbols = nullptr);

}  // namespace corlith::jubrelformat::capture
