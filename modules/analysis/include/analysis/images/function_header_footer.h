#pragma once

// Recognises a function's frame set-up and epilogue from its A32 and A64
// instruction words, so that samples in a prologue or epilogue can take the
// return address from the link register.

#include <cstdint>
#include <optional>
#include <span>

#include "analysis/images/image_metadata.h"

namespace corlith::analysis::images {

/// The tracker state of one function.
struct function_header_footer_t {
    std::optional<std::uint64_t> epilogue_begin;
    std::optional<std::uint64_t> epilogue_end;
    std::optional<std::uint64_t> frame_setup;
    bool leaf = true;
    bool saw_isa32 = false;
    bool saw_isa64 = false;

    friend bool operator==(const function_header_footer_t&, const function_header_footer_t&) = default;
};

/// What is stored with a function record.
struct header_footer_info_t {
    std::optional<std::uint64_t> frame_setup;
    std::optional<std::uint64_t> epilogue_begin;
    std::optional<std::uint64_t> epilogue_end;
    bool leaf = false;

    friend bool operator==(const header_footer_info_t&, const header_footer_info_t&) = default;
};

/// Feeds one instruction at `position` (region start plus offset). a32 and
/// a64 words must be 4 bytes ("opcode_bytes.size() == 4"); unknown, data and
/// t32 are ignored; other families fail "Unexpected instruction_family_t".
void track_function_instruction(function_header_footer_t& state, instruction_family_t family,
                                std::uint64_t position, std::span<const std::uint8_t> opcode_bytes);

/// The result for a function of `size` bytes whose stack frame size is
/// `stack_frame_size` (only tested for zero).
[[nodiscard]] header_footer_info_t finish_header_footer(const function_header_footer_t& state, std::uint64_t size,
                                                        std::uint64_t stack_frame_size);

}  // namespace corlith::analysis::images
