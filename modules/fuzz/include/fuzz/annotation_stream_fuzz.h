#pragma once

// Fuzz input of whole annotation client streams read by both conversion
// passes' estates, chunked at points the input chooses.

#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/db_metadata_input.h"

namespace corlith::fuzz {

/// The input: a byte choosing the protocol version (1 + value % 5), a byte
/// giving the number of chunk boundaries (value % 9), that many 16-bit
/// little-endian boundary offsets (taken modulo the stream's length, in any
/// order), then the stream itself: connection header and records. The
/// stream is read whole and in those chunks by the first-pass estate (whose
/// cuts must rise inside a chunk and end every record in the chunk that
/// completes it) and by the second-pass estate (whose events must not
/// depend on the chunking). No exception may leave either estate; a broken
/// guarantee raises std::logic_error. The outcome is codec_error when the
/// stream stopped on bad client data, accepted otherwise.
input_outcome_t process_annotation_stream_input(std::span<const std::uint8_t> data);

}  // namespace corlith::fuzz
