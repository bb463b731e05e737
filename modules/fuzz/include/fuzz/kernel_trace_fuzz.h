#pragma once

// Fuzz input of the kernel trace streams in both conversion passes.

#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/db_metadata_input.h"

namespace corlith::fuzz {

/// Byte 0: bit 0 chooses ring-buffer pages (this machine's page and event
/// header descriptions) over text lines, bits 1 to 7 the piece size minus 1.
/// The rest is the stream, read by the first pass's estate (its cuts must
/// advance) and by the second pass's reader over a tracepoint processor,
/// whole and in pieces: both must give the same events, and the only
/// exceptions allowed out are codec_exception_t (a pattern counter's value
/// that is no number) and assertion_failure_t.
input_outcome_t process_kernel_trace_input(std::span<const std::uint8_t> data);
int fuzz_kernel_trace(const std::uint8_t* data, std::size_t size);

}  // namespace corlith::fuzz
