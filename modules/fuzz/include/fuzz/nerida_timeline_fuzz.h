#pragma once

// Fuzz input of the Nerida inference-timeline stream reader and the pipe
// library's timeline handlers, read block by block as the stream's estate
// reads it.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace corlith::fuzz {

/// How an input ended: every block accepted, or the first refused block's
/// error, a codec error of the stream reader or an exception of the pipe
/// library (ProfilingException or its InvalidArgumentException).
enum class nerida_timeline_outcome_t {
    accepted,
    codec_error,
    pipe_error,
};

/// "ok", "codec" or "pipe", the prefixes of the seed names.
[[nodiscard]] std::string_view nerida_timeline_outcome_name(nerida_timeline_outcome_t outcome) noexcept;

/// The input is a run of blocks, each a little-endian u32 byte count and that
/// many bytes (the last block takes what is left when the count is larger).
/// While no metadata block has been accepted a block is read as stream
/// metadata, afterwards as one packet that is dispatched to the stream's
/// handlers over a recording decoder. A refused block costs only itself, as
/// in the estate. The pipe library's error lines are counted, not printed;
/// a packet with more than one, or two runs over the same input that
/// disagree, raise std::logic_error, and so does any exception other than
/// the two kinds above. The outcome is that of the recording decoder; the
/// input is then read twice more with the analyser's timeline consumer over a
/// recording renderer, where the entity model's assertion failures and the
/// "processId" system error also cost only their block, and the two runs
/// must send the same CAM calls.
nerida_timeline_outcome_t process_nerida_timeline_input(std::span<const std::uint8_t> data);
int fuzz_nerida_timeline(const std::uint8_t* data, std::size_t size);

}  // namespace corlith::fuzz
