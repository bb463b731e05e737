/*
 * Runs short sequences of A32 and A64 instruction words through the tracker and checks both the
 * gathered state and the finished result. track() supplies the words and their positions, and
 * finish_header_footer is then given a function size and a stack frame size chosen by the test.
 * The remaining cases cover families that are ignored, the assertions, and the eight-byte position
 * type that holds the results.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "analysis/images/function_header_footer.h"
#include "image_metadata_test_support.h"

namespace corlith::analysis::images {
namespace {

using ::testing::HasSubstr;

// Feeds the words as 4-byte instructions at positions 0, 4, 8, ...
function_header_footer_t track(instruction_family_t family, const std::vector<std::uint32_t>& words) {
    function_header_footer_t state;
    std::uint64_t position = 0;
    for (const std::uint32_t w : words) {
        // Split low byte first, the order in which the tracker puts a word together again.
        const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(w >> 8),
                                       static_cast<std::uint8_t>(w >> 16), static_cast<std::uint8_t>(w >> 24)};
        track_function_instruction(state, family, position, bytes);
        position += 4;
    }
    return state;
}

constexpr std::uint32_t a64_stp_pre = 0xA9BF7BFD;     // STP X29, X30, [SP, #-16]!
constexpr std::uint32_t a64_mov_fp = 0x910003FD;      // MOV X29, SP
constexpr std::uint32_t a64_ldp_post = 0xA8C17BFD;    // LDP X29, X30, [SP], #16
constexpr std::uint32_t a64_ret = 0xD65F03C0;         // RET
constexpr std::uint32_t a64_sub_sp = 0xD10083FF;      // SUB SP, SP, #32
constexpr std::uint32_t a64_stp_offset = 0xA9017BFD;  // STP X29, X30, [SP, #16]
constexpr std::uint32_t a64_add_fp = 0x910043FD;      // ADD X29, SP, #16
constexpr std::uint32_t a64_nop = 0xD503201F;
constexpr std::uint32_t a64_str_lr = 0xF90007FE;  // STR X30, [SP, #8]

// The store at 0 clears any set-up and ends the leaf state, the MOV at 4 sets the frame, the load
// at 12 begins the epilogue and RET at 16 ends it.
TEST(function_header_footer, a64_frame_record_prologue_and_epilogue) {
    const auto state = track(instruction_family_t::a64, {a64_stp_pre, a64_mov_fp, a64_nop, a64_ldp_post, a64_ret});
    EXPECT_EQ(state.frame_setup, std::optional<std::uint64_t>(4));
    EXPECT_FALSE(state.leaf);
    EXPECT_EQ(state.epilogue_begin, std::optional<std::uint64_t>(12));
    EXPECT_EQ(state.epilogue_end, std::optional<std::uint64_t>(16));
    const auto info = finish_header_footer(state, 20, 16);
    EXPECT_EQ(info, (header_footer_info_t{4, 12, 16, false}));
}

// Order decides: with the store at 4 the ADD at 8 counts, but an ADD at 0 followed by a store at 4
// leaves no set-up.
TEST(function_header_footer, a64_store_of_the_link_register_cancels_an_earlier_set_up) {
    const auto state = track(instruction_family_t::a64, {a64_sub_sp, a64_stp_offset, a64_add_fp});
    EXPECT_EQ(state.frame_setup, std::optional<std::uint64_t>(8));
    EXPECT_FALSE(state.leaf);
    const auto cancelled = track(instruction_family_t::a64, {a64_add_fp, a64_str_lr});
    EXPECT_EQ(cancelled.frame_setup, std::nullopt);
}

TEST(function_header_footer, a64_without_frame_pointer) {
    // A leaf counts as set up at 0 even though a frame size of 16 is passed.
    const auto leaf = finish_header_footer(track(instruction_family_t::a64, {a64_nop, a64_ret}), 8, 16);
    EXPECT_EQ(leaf, (header_footer_info_t{0, std::nullopt, std::nullopt, true}));
    // Saves X30 but never sets up X29.
    const auto saves = track(instruction_family_t::a64, {a64_stp_offset, a64_nop, a64_ret});
    EXPECT_EQ(finish_header_footer(saves, 12, 0), (header_footer_info_t{0, std::nullopt, std::nullopt, false}));
    // With a frame size of 32 and X30 saved, the missing set-up stays missing, and RET at position
    // 8 remains as the end.
    EXPECT_EQ(finish_header_footer(saves, 12, 32), (header_footer_info_t{std::nullopt, std::nullopt, 8, false}));
}

// The push lists register 14, which ends the leaf state; 0xE28DB000 writes register 11 at 4. The
// last word loads the program counter, but no begin was recorded for it to move, so both epilogue
// fields stay empty.
TEST(function_header_footer, a32_push_add_pop) {
    const auto state = track(instruction_family_t::a32, {0xE92D4800, 0xE28DB000, 0xE3A00000, 0xE8BD8800});
    EXPECT_FALSE(state.leaf);
    EXPECT_EQ(state.frame_setup, std::optional<std::uint64_t>(4));
    EXPECT_EQ(state.epilogue_begin, std::nullopt);
    EXPECT_EQ(state.epilogue_end, std::nullopt);
}

TEST(function_header_footer, a32_pop_then_bx_lr_moves_the_epilogue) {
    // 0xE8BD4810 at 4 restores register 11 but not the program counter, so it records a begin; BX
    // LR at 8 moves that 4 to the end and leaves begin 0.
    const auto state = track(instruction_family_t::a32, {0xE3A00000, 0xE8BD4810, 0xE12FFF1E});
    EXPECT_EQ(state.epilogue_end, std::optional<std::uint64_t>(4));
    EXPECT_EQ(state.epilogue_begin, std::optional<std::uint64_t>(0));
    // A leaf: the frame counts as set up at the function's end.
    EXPECT_EQ(finish_header_footer(state, 12, 0), (header_footer_info_t{12, std::nullopt, std::nullopt, true}));
}

TEST(function_header_footer, other_families_and_checks) {
    function_header_footer_t state;
    const std::uint8_t two[2] = {0, 0};
    track_function_instruction(state, instruction_family_t::t32, 0, two);
    track_function_instruction(state, instruction_family_t::data, 0, two);
    // Neither call sets one of the saw flags, so the result is the default one.
    EXPECT_EQ(finish_header_footer(state, 4, 0), (header_footer_info_t{}));
    EXPECT_THAT(test::assertion_text([&] { track_function_instruction(state, instruction_family_t::a64, 0, two); }),
                HasSubstr("opcode_bytes.size() == 4"));
    // A value outside the enumeration reaches the failure behind the switch.
    EXPECT_THAT(test::assertion_text(
                    [&] { track_function_instruction(state, static_cast<instruction_family_t>(5), 0, two); }),
                HasSubstr("Unexpected instruction_family_t"));
}

// The facts are held with every record of every image until the reports
// end: each position takes eight bytes, none included, and reads back as
// the optional it was made from.
TEST(function_position, holds_every_position_of_code_and_none_in_eight_bytes) {
    EXPECT_EQ(sizeof(function_position_t), sizeof(std::uint64_t));
    EXPECT_LE(sizeof(header_footer_info_t), 4 * sizeof(std::uint64_t));
    // The values sit at the edges: around 2^32, at the top bit, and one below all ones, the
    // largest position there is.
    const std::vector<std::optional<std::uint64_t>> cases = {
        std::nullopt, 0, 1, 0xfffffffeU, 0x100000000U, (std::uint64_t{1} << 63) - 1, std::uint64_t{1} << 63,
        ~std::uint64_t{0} - 1};
    for (const auto& position : cases) {
        SCOPED_TRACE(position.value_or(12345));
        const function_position_t held = position;
        EXPECT_EQ(held.has_value(), position.has_value());
        EXPECT_EQ(held.as_optional(), position);
        EXPECT_TRUE(held == position);
        EXPECT_EQ(held == std::nullopt, !position);
        EXPECT_EQ(held.value_or(7), position.value_or(7));
        if (position) {
            EXPECT_EQ(*held, *position);
        } else {
            EXPECT_THAT(test::assertion_text([&] { (void)*held; }), HasSubstr("has_value()"));
        }
        function_position_t reset = held;
        reset.reset();
        EXPECT_EQ(reset, function_position_t{});
    }
    // All ones stands for none and is no position.
    EXPECT_THAT(test::assertion_text([] { (void)function_position_t(~std::uint64_t{0}); }),
                HasSubstr("position != none"));
}

}  // namespace
}  // namespace corlith::analysis::images
