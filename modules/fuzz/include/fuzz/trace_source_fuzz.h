#pragma once

// Fuzz inputs of the kernel trace sources: tracepoint format texts with
// record decoding, the first-pass ftrace estates, and SPE record decoding.
// An integer text that the integer parser refuses (its std::system_error) is
// malformed input like a codec error and reported as `codec_error`; a broken
// guarantee raises std::logic_error.

#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/db_metadata_input.h"

namespace corlith::fuzz {

/// Byte 0 chooses the text kind (its value modulo 3: a tracepoint format, a
/// ring-buffer page description, an event header description); the text
/// runs to the first zero byte after it, the rest is a record. Every field
/// of a parsed format or page description is decoded from the record and
/// from each of its prefixes, through `decode_tracepoint_field` and every
/// getter.
input_outcome_t process_tracepoint_format_input(std::span<const std::uint8_t> data);
int fuzz_tracepoint_format(const std::uint8_t* data, std::size_t size);

/// Byte 0: bit 0 chooses the binary form (pages) over the text form, bits 1
/// to 7 the page size (0: 4096, otherwise that many bytes); byte 1 seeds the
/// block sizes. The rest is the stream, fed whole and in pseudo-random
/// blocks through a fresh estate each time with a recording consumer: both
/// feeds must report the same times, warnings and cuts, every cut must end
/// a line (text) or a page (binary), and the text carry must stay within
/// the line limit.
input_outcome_t process_ftrace_stream_input(std::span<const std::uint8_t> data);
int fuzz_ftrace_stream(const std::uint8_t* data, std::size_t size);

/// Byte 0 seeds the span sizes; the rest is SPE auxiliary data, decoded whole
/// and in pseudo-random spans through a fresh decoding state each time: both
/// must give the same records (or the same error), and every record must
/// keep the field guarantees.
input_outcome_t process_spe_input(std::span<const std::uint8_t> data);
int fuzz_spe(const std::uint8_t* data, std::size_t size);

}  // namespace corlith::fuzz
