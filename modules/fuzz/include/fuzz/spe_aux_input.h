#pragma once

// Fuzzing of the second pass's SPE data processor over one device's aux
// stream.

#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/db_metadata_input.h"

namespace corlith::fuzz {

/// Takes `data` as the aux stream of one SPE device (see
/// corpus/spe_aux/make_seeds.py): two ranges (the halves), stored in 7-byte
/// chunks, two AUX records (a loss at 500, a collision at 2000) and two
/// thread switches, and runs the second pass's SPE data processor over it in
/// three catch-up steps and the end. Codec errors count as rejected input,
/// assertion failures as such; any other exception escapes, as does a record
/// handed on out of time order.
input_outcome_t process_spe_aux_input(std::span<const std::uint8_t> data);

/// The fuzz entry over the SPE data processor; always returns 0.
int fuzz_spe_aux(const std::uint8_t* data, std::size_t size);

}  // namespace corlith::fuzz
