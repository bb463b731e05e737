#pragma once

// Fuzzing of the annotation stream decoder and its frame index.

#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/db_metadata_input.h"

namespace corlith::fuzz {

/// Decodes `data` as one annotation stream: messages of a type byte, a
/// little-endian signed 32-bit payload length (0 or less: no payload) and the
/// payload; a message cut off by the end of the input is dropped. Every
/// message goes through the decoder and the frame index the way the stream
/// reader drives them. The first codec error ends the stream (a counter key
/// that cannot be stored among them). A broken
/// guarantee of the decoder raises std::logic_error.
input_outcome_t process_annotation_input(std::span<const std::uint8_t> data);

/// The fuzz entry over the annotation decoder, then over the same bytes as a
/// whole chunked stream (process_annotation_stream_input); always returns 0.
int fuzz_annotation_decoder(const std::uint8_t* data, std::size_t size);

}  // namespace corlith::fuzz
