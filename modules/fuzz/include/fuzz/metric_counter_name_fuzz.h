#pragma once

// Fuzzing of the resolution of metric counter names against the CPU metric
// table.

#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/db_metadata_input.h"

namespace corlith::fuzz {

/// Resolves `data` as a metric counter name against the analyser's CPU
/// metric table and checks what a found result promises: its CPU id is the
/// part of the input before the first "_metric_", its model, set and
/// definition are the table's, and resolving a copy of the name gives the
/// same answer. A broken promise raises std::logic_error; every input is
/// otherwise accepted.
input_outcome_t process_metric_counter_name_input(std::span<const std::uint8_t> data);

/// Whether `data` resolves to a metric (after the checks above).
bool metric_counter_name_resolves(std::span<const std::uint8_t> data);

/// The fuzz entry over the counter name resolution; always returns 0.
int fuzz_metric_counter_name(const std::uint8_t* data, std::size_t size);

}  // namespace corlith::fuzz
