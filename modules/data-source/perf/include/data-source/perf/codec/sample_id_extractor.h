#pragma once

// The sample_id_all trailer of perf records that are not samples: its
// layout and its decoding.

#include <cstdint>

#include "data-source/perf/codec/ring_buffer_parser.h"

namespace corlith::ds::perf {

/// The `sample_id_all` trailer of a non-sample record.
struct decoded_sample_id_t {
    std::uint64_t id = 0;
    std::uint32_t cpu = 0;
    std::uint64_t stream_id = 0;
    std::uint64_t time = 0;
    std::uint32_t pid = 0;
    std::uint32_t tid = 0;
    const attribute_t* attribute = nullptr;
};

/// Reads the trailer from the record's last (at most six) words; earlier
/// words are dropped. Without an attribute for an id of 0 under a common
/// type with ID or IDENTIFIER the result is empty; other failures raise
/// codec_exception_t (codes 2, 16, 29, 30) or assertion_failure_t.
[[nodiscard]] decoded_sample_id_t extract_sample_id(std::uint64_t common_sample_type, const attribute_lookup_t& lookup,
                                                    perf_record_words_t& words);

/// How many trailer words an attribute's sample type asks for.
[[nodiscard]] unsigned sample_id_word_count(std::uint64_t sample_type) noexcept;

}  // namespace corlith::ds::perf
