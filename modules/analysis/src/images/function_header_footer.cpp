/*
 * Finds where a function sets up its frame and where its epilogue lies by matching A32 and A64
 * instruction words against fixed bit patterns. The caller feeds the instructions in position
 * order to track_function_instruction, which hands each word to the tracker of its family; the
 * trackers gather positions and the leaf flag in one shared state. finish_header_footer then turns
 * that state into the result and settles functions without a frame set-up. Order matters, since a
 * later instruction can overwrite or clear what an earlier one recorded.
 */
#include "analysis/images/function_header_footer.h"

#include "core/assertion.h"

namespace corlith::analysis::images {
namespace {

// Both ends are inclusive, and the field must be narrower than 32 bits or the shift is undefined.
// bits(0xE92D4800, 19, 16) is 0xD, register 13.
constexpr std::uint32_t bits(std::uint32_t w, unsigned high, unsigned low) noexcept {
    return (w >> low) & ((1U << (high - low + 1)) - 1U);
}

constexpr bool bit(std::uint32_t w, unsigned n) noexcept {
    return ((w >> n) & 1U) != 0;
}

// An A32 return turns the recorded begin into the end: a begin of 4 becomes end 4 and begin 0.
// Without a begin nothing is recorded, not even the return's own position.
void return_rule(function_header_footer_t& state) {
    if (state.epilogue_begin) {
        state.epilogue_end = state.epilogue_begin;
        state.epilogue_begin = 0;
    }
}

void track_isa32(function_header_footer_t& state, std::uint32_t w, std::uint64_t position) {
    const std::uint32_t rd = bits(w, 15, 12);
    const std::uint32_t rn = bits(w, 19, 16);
    // Drops the condition field, so conditional returns match as well.
    const std::uint32_t low28 = w & 0x0FFFFFFFU;
    if (bits(w, 31, 28) == 0xF) {
        return;
    }
    if (low28 == 0x012FFF1EU) {
        return_rule(state);
        return;
    }
    if (low28 == 0x01A0E00FU) {
        return;
    }
    if (low28 == 0x049DF004U || low28 == 0x01A0F00EU) {
        return_rule(state);
        return;
    }
    if ((w & 0x0FFF0FFFU) == 0x0E070F95U) {
        return;
    }
    // Has to precede the data-processing tests: in multiplies and in the extra loads and stores,
    // an 11 in bits 15 to 12 is no sign of a frame set-up.
    if ((w & 0x0E000090U) == 0x00000090U) {
        return;
    }
    if (bits(w, 27, 26) == 0 && !bit(w, 24)) {
        if (rd == 11) {
            state.frame_setup = position;
        }
        return;
    }
    if (bits(w, 27, 24) == 0x3) {
        if ((bit(w, 23) || bit(w, 20)) && rd == 11) {
            state.frame_setup = position;
        }
        return;
    }
    if (bits(w, 27, 24) == 0x1) {
        if (bit(w, 23) || bit(w, 20)) {
            if (rd == 11) {
                state.frame_setup = position;
            }
        } else {
            const std::uint32_t op = bits(w, 7, 4);
            if ((op == 1 || op == 2) && bits(w, 3, 0) == 0xE && bits(w, 22, 21) == 1) {
                return_rule(state);
            }
        }
        return;
    }
    if (bits(w, 27, 25) == 0x4) {
        if (!bit(w, 20)) {
            // Bit 14 of the register list stores the link register, so the function no longer
            // counts as a leaf.
            if (bit(w, 14)) {
                state.leaf = false;
            }
        } else if (rn == 13 && bit(w, 21) && bit(w, 23) && bit(w, 15) && !bit(w, 24) && !bit(w, 22)) {
            return_rule(state);
        } else if (!bit(w, 15) && bit(w, 11)) {
            // Register 11 is restored without loading the program counter, so the return is still
            // to come.
            state.epilogue_begin = position;
        }
        return;
    }
    if (bits(w, 27, 25) == 0x3 && bit(w, 4)) {
        return;
    }
    if (bits(w, 27, 25) == 0x3 || bits(w, 27, 25) == 0x2) {
        if (bit(w, 20)) {
            if (rn == 13 && rd == 11) {
                state.epilogue_begin = position;
            }
        } else if (bit(w, 21) && rn == 13) {
            if (rd == 14) {
                state.leaf = false;
            } else if (rd == 11) {
                state.frame_setup = position;
            }
        }
    }
}

void track_isa64(function_header_footer_t& state, std::uint32_t w, std::uint64_t position) {
    const std::uint32_t rt = bits(w, 4, 0);
    const std::uint32_t rn = bits(w, 9, 5);
    const std::uint32_t rt2 = bits(w, 14, 10);
    if (bits(w, 28, 24) == 0x11) {
        if (!bit(w, 30) && rt == 29 && rn == 31) {
            state.frame_setup = position;
            state.leaf = false;
        }
        return;
    }
    if (bits(w, 31, 25) == 0x6B) {
        if (bits(w, 24, 21) == 0x2 && bits(w, 20, 16) == 0x1F && bits(w, 15, 10) == 0 && bits(w, 4, 0) == 0) {
            state.epilogue_end = position;
        }
        return;
    }
    if ((w & 0x3B800000U) == 0x29000000U) {
        if (bits(w, 31, 30) == 2 && !bit(w, 26) && rn == 31 && (rt == 30 || rt2 == 30)) {
            if (!bit(w, 22)) {
                // A frame pointer set before the link register is stored does not count; a later
                // ADD has to set it again.
                state.frame_setup.reset();
                state.leaf = false;
            } else if (!state.epilogue_begin) {
                // The first restore wins here, whereas the A32 tracker keeps the latest.
                state.epilogue_begin = position;
            }
        }
        return;
    }
    if ((w & 0x3B800000U) == 0x28800000U) {
        if (bit(w, 22) && bits(w, 31, 30) == 2 && !bit(w, 26) && (rt == 29 || rt2 == 29) && !state.epilogue_begin) {
            state.epilogue_begin = position;
        }
        return;
    }
    if ((w & 0xFB000000U) == 0xF9000000U) {
        if (!bit(w, 26) && rt == 30 && rn == 31) {
            if (bits(w, 23, 22) == 0) {
                state.frame_setup.reset();
                state.leaf = false;
            } else if (bits(w, 23, 22) == 1 && !state.epilogue_begin) {
                state.epilogue_begin = position;
            }
        }
    }
}

std::uint32_t word_of(std::span<const std::uint8_t> opcode_bytes) {
    // The bytes are put together as little-endian whatever the host's order is.
    CORLITH_CHECK(opcode_bytes.size() == 4);
    return static_cast<std::uint32_t>(opcode_bytes[0]) | (static_cast<std::uint32_t>(opcode_bytes[1]) << 8U) |
           (static_cast<std::uint32_t>(opcode_bytes[2]) << 16U) | (static_cast<std::uint32_t>(opcode_bytes[3]) << 24U);
}

}  // namespace

void track_function_instruction(function_header_footer_t& state, instruction_family_t family,
                                std::uint64_t position, std::span<const std::uint8_t> opcode_bytes) {
    switch (family) {
        // Skipped without a look at the bytes, so a two-byte T32 instruction does not trip the
        // four-byte check.
        case instruction_family_t::unknown:
        case instruction_family_t::data:
        case instruction_family_t::t32:
            return;
        case instruction_family_t::a32:
            state.saw_isa32 = true;
            track_isa32(state, word_of(opcode_bytes), position);
            return;
        case instruction_family_t::a64:
            state.saw_isa64 = true;
            track_isa64(state, word_of(opcode_bytes), position);
            return;
    }
    CORLITH_FAIL("Unexpected instruction_family_t");
}

header_footer_info_t finish_header_footer(const function_header_footer_t& state, std::uint64_t size,
                                          std::uint64_t stack_frame_size) {
    header_footer_info_t info;
    if (state.saw_isa64 || state.saw_isa32) {
        info.frame_setup = state.frame_setup;
        info.epilogue_begin = state.epilogue_begin;
        info.epilogue_end = state.epilogue_end;
        info.leaf = state.leaf;
    }
    if (state.saw_isa64) {
        // Without a set-up, a frame size of 0 or a leaf counts as set up from position 0, and no
        // epilogue is reported.
        if (!state.frame_setup && (stack_frame_size == 0 || state.leaf)) {
            info.frame_setup = 0;
            info.epilogue_begin.reset();
            info.epilogue_end.reset();
        }
    } else if (state.saw_isa32) {
        // An A32 leaf without set-up gets the function's size instead, so the frame counts as set
        // up only at its end.
        if (state.leaf && !state.frame_setup) {
            info.frame_setup = size;
            info.epilogue_begin.reset();
            info.epilogue_end.reset();
        }
    }
    return info;
}

}  // namespace corlith::analysis::images
