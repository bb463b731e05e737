#pragma once
// Input function of the JFR reader's fuzz target, kept in an ordinary library
// so that the normal build compiles it and replays the seeds through it.

#include <cstdint>
#include <span>
#include <string_view>

namespace lumetra::injector::fuzz {

enum class JfrInputOutcome {
  ok,           // every chunk and every event decoded
  chunk_error,  // a chunk failed to load
  event_error,  // the chunks loaded, some record failed
};

std::string_view jfr_input_outcome_name(JfrInputOutcome outcome);

// Reads `data` as a recording file: every chunk with read_jfr_chunk, every
// event with next_event (which decodes it with read_value), then every field
// of every event with event_field and resolve_value, nested values a few
// levels deep.
JfrInputOutcome process_jfr_chunk_input(std::span<const std::uint8_t> data);

}  // namespace lumetra::injector::fuzz
