#pragma once

// Fuzzing of the decoding and classification of the sample records of an
// SPE report.

#include <cstdint>
#include <span>

#include "fuzz/db_metadata_input.h"

namespace corlith::fuzz {

/// Reads `data` as one sample record of an SPE report thread stream and
/// classifies the decoded sample into a two-cluster counter block (cluster
/// core % 2). What the loading relies on is checked: no more latency counters
/// than the bytes could hold, exactly one sample counted in the sample's
/// block and nothing outside it, totals, row and group row alike, the
/// counters no rule fills left at 0, and the unknown-class answer only for a
/// sample with an operation-type packet of an unknown class. A broken
/// guarantee raises std::logic_error.
input_outcome_t process_spe_report_sample_input(std::span<const std::uint8_t> data);

}  // namespace corlith::fuzz
