#pragma once

// Fuzzing of the CAM record decoders: database stream records, work-item
// payloads and report-stream metadata.

#include <cstdint>
#include <span>

#include "fuzz/db_metadata_input.h"

namespace corlith::fuzz {

/// Reads `data` as CAM records. The first byte picks the decoder, the rest is
/// its input:
///   0  one record of a CAM stream of the analysis database;
///   1  a GPU work-item payload followed by its label list;
///   2  the metadata items of one CAM report stream, each as a token byte, a
///      length byte and that many bytes, applied in order to one model;
///   3  a render-pass attachment list, then a byte list from what is left.
/// What a decoder accepts is checked: a payload encodes back to the bytes it
/// came from, texts lie inside the input, and every track of the metadata
/// model sits under a parent of the uid it names. A broken guarantee raises
/// std::logic_error. Decoding failures (assertion failures and the length
/// error of a negative count) are the "assert" outcome.
input_outcome_t process_cam_records_input(std::span<const std::uint8_t> data);

}  // namespace corlith::fuzz
