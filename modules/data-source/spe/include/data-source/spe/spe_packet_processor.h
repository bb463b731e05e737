#pragma once

// The interpretation of one SPE packet into the record being built.

#include "data-source/spe/spe_packet.h"
#include "data-source/spe/spe_record_builder.h"

namespace corlith::ds::spe {

/// Interprets one packet into `builder`. Returns true when the packet ended a
/// record (End or Timestamp), whether or not a record was produced. Reserved
/// values raise codec_exception_t (reserved_spe_value); a payload size that
/// does not fit the packet kind raises codec_exception_t
/// (invalid_spe_byte_sequence). Packet kinds not decoded are skipped.
bool process_spe_packet(spe_record_builder_t& builder, const spe_packet_t& packet);

}  // namespace corlith::ds::spe
