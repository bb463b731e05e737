#pragma once

// Fuzzing of the YBRT trace reader, of the capture's ybrt-trace.xml and
// mappings files, and of the PID/TID mapping file.

#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/db_metadata_input.h"

namespace corlith::fuzz {

/// Reads `data` as a YBRT trace file image (plain, zlib or xz body) from
/// memory to its end, in batch sizes drawn from a generator seeded by the
/// input. Every read must deliver no more than asked, keep delivering nothing
/// once it delivered nothing, and leave a known status code with a
/// terminated message; a broken rule raises std::logic_error. A trace read
/// to its end gives `accepted`, any refusal `codec_error`.
input_outcome_t process_ybrt_trace_input(std::span<const std::uint8_t> data);

/// The first byte picks the text: 'X' the rest is a ybrt-trace.xml, 'M' a
/// mappings file (YAML), written into a scratch capture directory that also
/// holds a small trace file "core0.ybrt". ybrt_exception_t and the YAML
/// library's exceptions give `codec_error`; other exceptions escape.
input_outcome_t process_ybrt_description_input(std::span<const std::uint8_t> data);

/// Reads `data` as a PID/TID mapping file. Every thread id maps to an entry
/// whose process id is itself a key; a name is at most 15 bytes with no
/// blank or control byte at either end. "Duplicate TID in pidmap." gives
/// `codec_error`; a file with warnings only is `accepted`.
input_outcome_t process_ybrt_pidmap_input(std::span<const std::uint8_t> data);

/// The fuzz entries; always return 0.
int fuzz_ybrt_trace(const std::uint8_t* data, std::size_t size);
int fuzz_ybrt_description(const std::uint8_t* data, std::size_t size);
int fuzz_ybrt_pidmap(const std::uint8_t* data, std::size_t size);

}  // namespace corlith::fuzz
