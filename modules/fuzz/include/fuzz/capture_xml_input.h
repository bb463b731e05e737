#pragma once

// Fuzzing of the readers of a capture's description files (captured.xml,
// session.xml, events.xml, counters.xml).

#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/db_metadata_input.h"

namespace corlith::fuzz {

/// Reads `data` as the description files of one capture directory. The
/// input is cut at its first two NUL bytes into three texts: the first is
/// read as captured.xml and as session.xml, the second as events.xml and the
/// third as counters.xml (missing parts are empty documents). When the three
/// descriptions of the conversion read, the capture XML properties are built
/// from them and re-clustered onto the capture's own clusters.
///
/// Outcomes: `accepted` when every reader accepted its text, `codec_error`
/// for the first codec error (codes 6, 7, 8, 10, 13, 22 and the SPE
/// reader's 24; a text the XML library cannot load counts as the loader's
/// codec error), `assertion_failure` for the internal check of two SPE
/// sources with one key. Any other exception, and accepted results that
/// break their guarantees (std::logic_error), escape.
input_outcome_t process_capture_xml_input(std::span<const std::uint8_t> data);

/// The fuzz entry over the capture description readers; always returns 0.
int fuzz_capture_xml_readers(const std::uint8_t* data, std::size_t size);

}  // namespace corlith::fuzz
