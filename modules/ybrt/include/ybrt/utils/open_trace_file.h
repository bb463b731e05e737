#pragma once

// Opening a YBRT trace file and reading its header record.

#include <filesystem>

#include "libybrt/ybrt_record.h"
#include "libybrt/ybrt_trace.h"

namespace corlith::ybrt {

/// Opens `path` for reading through `handle` and reads its header record
/// into `header`; the trace stays open for the caller's further reads. A
/// failed open is logged at ERROR with its code and raises
/// ybrt_exception_t, as do a first record that is not a header and a file
/// without records.
void open_trace_file(libybrt::ybrt_trace_handle_t& handle, const std::filesystem::path& path, ybrt_record_t& header);

}  // namespace corlith::ybrt
