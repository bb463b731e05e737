#pragma once

// Fuzz input of the software-trace stream processor of Vantor GPU data.

#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/db_metadata_input.h"

namespace corlith::fuzz {

/// Byte 0 seeds the chunk sizes, in its top bit picks mapping version 1
/// instead of 2 and in bit 6 the OpenCL dependency mode; the rest is a
/// software-trace stream, pushed whole and in pseudo-random chunks through a
/// fresh stream processor with a real job-manager processor (both driver
/// streams started, reports recorded) and a real OpenCL model over a recording
/// job generation. Both must give the same jobs, the same reports and the same
/// failure, and no job uid may be written twice. Malformed input raises codec_exception_t
/// (outcome codec) or assertion_failure_t (outcome assert); a broken guarantee
/// std::logic_error.
input_outcome_t process_swtrace_input(std::span<const std::uint8_t> data);
int fuzz_swtrace(const std::uint8_t* data, std::size_t size);

}  // namespace corlith::fuzz
