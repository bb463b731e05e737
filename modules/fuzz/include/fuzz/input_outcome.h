#pragma once

// The outcomes that every fuzz input of the analyser is sorted into. Inline,
// so that a fuzzer compiling only its own sources has them.

#include <string_view>

namespace corlith::fuzz {

/// How the reader treated one input. Any other outcome (a different
/// exception, a broken result) escapes as an exception or a crash.
enum class input_outcome_t {
    accepted,
    codec_error,
    assertion_failure,
};

[[nodiscard]] inline std::string_view input_outcome_name(input_outcome_t outcome) noexcept {
    switch (outcome) {
        case input_outcome_t::accepted:
            return "ok";
        case input_outcome_t::codec_error:
            return "codec";
        case input_outcome_t::assertion_failure:
            return "assert";
    }
    return "unknown";
}

}  // namespace corlith::fuzz
