#pragma once

// Fuzz input of the vipra packet buffer and the packet decoders.

#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/db_metadata_input.h"

namespace corlith::fuzz {

/// Byte 0 seeds the chunk sizes; the rest is a vipra stream, pushed whole and
/// in pseudo-random chunks through a fresh packet buffer into a consumer that
/// decodes stream header, counter name, hardware counter and huge packets,
/// with the byte order taken from the first packet and then from each stream
/// header. Both must give the same packets and the same failure, and the
/// buffer may grow only with the bytes that arrived. Malformed input raises
/// assertion_failure_t (outcome assert); a broken guarantee std::logic_error.
input_outcome_t process_vipra_packet_input(std::span<const std::uint8_t> data);
int fuzz_vipra_packet(const std::uint8_t* data, std::size_t size);

}  // namespace corlith::fuzz
