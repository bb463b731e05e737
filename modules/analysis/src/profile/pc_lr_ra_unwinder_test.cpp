/*
 * Checks the choice of a caller with hand-made locations, without any image or unwind data. One
 * table covers the rules that can only return the link register, a second covers the address
 * computed from a register, and a last test covers unknown location types. Throughout, the PC is
 * symbol 1 at 0x10 and the next frame is symbol 3 at 0x30, so each row differs only in the inputs
 * it names.
 */
#include "analysis/profile/pc_lr_ra_unwinder.h"

#include <gtest/gtest.h>

#include "modules/analysis/src/profile/profile_test_support.h"

namespace corlith::analysis::profile {
namespace {

using type_t = images::frame_location_t::type_t;

// Sets only the fields that the unwinder compares. Both pointers to frame data keep their
// defaults, and a test that needs them sets them itself.
resolved_location_t location(std::uint64_t symbol, std::uint64_t address, bool mapped = true) {
    resolved_location_t l;
    l.has_symbol = mapped;
    l.is_mapped = mapped;
    l.address = address;
    l.symbol_uid = static_cast<global_symbol_uid_t>(symbol);
    return l;
}

// With only a set-up bound given, there is no epilogue window and the function is not a leaf.
images::header_footer_info_t facts(std::optional<std::uint64_t> setup, std::optional<std::uint64_t> begin = {},
                                   std::optional<std::uint64_t> end = {}, bool leaf = false) {
    return images::header_footer_info_t{setup, begin, end, leaf};
}

TEST(PcLrUnwinder, EachRowEmitsTheLinkRegisterExactlyWhenItsConditionHolds) {
    // A row without a type leaves the PC's frame location null, which is a different path from the
    // unsupported type, though both end in the same check.
    struct case_t {
        const char* name;
        std::optional<type_t> type;  // none: PC has no frame location
        std::optional<images::header_footer_info_t> facts;
        resolved_location_t lr;
        bool emits;
    };
    const resolved_location_t caller = location(2, 0x40);
    // Shares the next frame's symbol but not its address, so it is refused by the symbol rule and
    // not as an equal location.
    const resolved_location_t same_symbol_as_next = location(3, 0x99);
    const resolved_location_t unmapped = location(0, 0x1234, false);
    // The PC's address 0x10 decides the rows with facts. A set-up bound of 0x20 lies after it and
    // 0x8 before it; a window from 0x10 to 0x18 includes it by its first address, while one
    // starting at 0x11 or ending at 0xF just misses it.
    const case_t cases[] = {
        {"no location, no facts: symbol differs from NEXT", std::nullopt, std::nullopt, caller, true},
        {"no location, no facts: NEXT's symbol", std::nullopt, std::nullopt, same_symbol_as_next, false},
        {"no location: unmapped LR", std::nullopt, std::nullopt, unmapped, false},
        {"no location: LR equals PC", std::nullopt, std::nullopt, location(1, 0x10), false},
        {"no location: LR equals NEXT", std::nullopt, std::nullopt, location(3, 0x30), false},
        {"no location, facts without first bound", std::nullopt, facts(std::nullopt, 0, 0x100, true),
         same_symbol_as_next, false},
        {"type 0 before the frame set-up", type_t::unsupported, facts(0x20), same_symbol_as_next, true},
        {"type 0 after the frame set-up", type_t::unsupported, facts(0x8), caller, false},
        {"type 3 inside the epilogue window", type_t::saved_at_cfa_offset, facts(0x8, 0x10, 0x18), caller, true},
        {"type 3 window without end", type_t::saved_at_cfa_offset, facts(0x8, 0x4), caller, true},
        {"type 3 before the window", type_t::saved_at_cfa_offset, facts(0x8, 0x11, 0x18), caller, false},
        {"type 3 after the window", type_t::saved_at_cfa_offset, facts(0x8, 0x0, 0xF), caller, false},
        {"type 3 leaf", type_t::saved_at_cfa_offset, facts(0x8, std::nullopt, std::nullopt, true), caller, true},
        {"type 3 leaf still needs a mapped LR", type_t::saved_at_cfa_offset,
         facts(0x8, std::nullopt, std::nullopt, true), unmapped, false},
        {"type 1 always", type_t::same_value, std::nullopt, unmapped, true},
        {"type 1 even when LR equals PC", type_t::same_value, std::nullopt, location(1, 0x10), true},
        {"type 2 inside the window", type_t::saved_in_frame_record, facts(0x8, 0x10, 0x18), caller, true},
        {"type 2 without first bound", type_t::saved_in_frame_record, facts(std::nullopt, 0x10, 0x18), caller, false},
        {"type 2 without window", type_t::saved_in_frame_record, facts(0x20), caller, false},
        {"type 2 without facts", type_t::saved_in_frame_record, std::nullopt, caller, false},
        {"type 2 outside the window", type_t::saved_in_frame_record, facts(0x8, 0x11), caller, false},
        {"type 2 with NEXT's symbol", type_t::saved_in_frame_record, facts(0x8, 0x10), same_symbol_as_next, false},
        {"type 2 unmapped LR", type_t::saved_in_frame_record, facts(0x8, 0x10), unmapped, false},
    };
    // Stays empty, since no row here uses a rule that reads a register.
    const register_values_t registers;
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        // The PC only points to these two objects, so they are declared outside the conditions and
        // live until the call has returned.
        images::frame_location_t frame_location;
        images::header_footer_info_t pc_facts;
        resolved_location_t pc = location(1, 0x10);
        if (c.type) {
            frame_location.type = *c.type;
            pc.frame_location = &frame_location;
        }
        if (c.facts) {
            pc_facts = *c.facts;
            pc.frame_facts = &pc_facts;
        }
        // Records whether the callback ran: these rules must decide from the link register alone
        // and never resolve an address.
        bool resolved = false;
        const auto result = unwind_caller(pc, c.lr, location(3, 0x30), registers, [&](const frame_address_t&) {
            resolved = true;
            return resolved_location_t{};
        });
        EXPECT_EQ(result.has_value(), c.emits);
        if (result) {
            // An emitted caller must be the link register's location itself, also in the rows
            // where it is unmapped or equal to the PC.
            EXPECT_TRUE(same_location(*result, c.lr));
        }
        EXPECT_FALSE(resolved);
    }
}

// Compares the address handed to the callback with the register's value less the offset, and
// checks that the register's executable path goes with it.
TEST(PcLrUnwinder, RegisterPlusOffsetResolvesTheRegisterLessTheOffset) {
    const executable_path_t* anon = builtin_executable_path(executable_path_id_t::anon);
    // Register 29 holds a usable value. Register 19 is listed, but with value zero and no path,
    // and must be treated like register 28, which is not listed.
    const register_values_t registers{2, {{29, 0x5000, anon}, {19, 0, nullptr}}, true};
    struct case_t {
        const char* name;
        std::uint32_t reg;
        std::int64_t offset;
        std::optional<std::uint64_t> asked;  // none: nothing resolved
    };
    // The rows around 0x5000 pin the limit: an offset equal to the value still resolves address 0,
    // and one more is refused before the callback runs.
    const case_t cases[] = {
        {"offset below the value", 29, 0x10, 0x4FF0},
        {"offset equal to the value", 29, 0x5000, 0},
        {"offset above the value", 29, 0x5001, std::nullopt},
        {"negative offset", 29, -0x10, 0x5010},
        {"register absent", 28, 0x10, std::nullopt},
        {"register zero without path counts as absent", 19, 0, std::nullopt},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        images::frame_location_t frame_location{c.offset, c.reg, type_t::register_plus_offset};
        resolved_location_t pc = location(1, 0x10);
        pc.frame_location = &frame_location;
        std::optional<frame_address_t> asked;
        const auto result =
            unwind_caller(pc, location(2, 0x40), location(3, 0x30), registers, [&](const frame_address_t& frame) {
                asked = frame;
                // Symbol 4 differs from the link register's symbol 2, so the result shows that the
                // computed address was used and not the link register.
                return location(4, 0x44);
            });
        // Checked apart from the result, so a row without an expected address also proves that
        // nothing was resolved.
        EXPECT_EQ(asked.has_value(), c.asked.has_value());
        if (c.asked && asked) {
            EXPECT_EQ(asked->relative_offset_or_address, *c.asked);
            EXPECT_EQ(asked->executable_path, anon);
            ASSERT_TRUE(result);
            EXPECT_EQ(result->symbol_uid, static_cast<global_symbol_uid_t>(4));
        } else {
            EXPECT_FALSE(result);
        }
    }
    // The candidate still has to pass the general rule.
    images::frame_location_t frame_location{0x10, 29, type_t::register_plus_offset};
    // The register gives a valid address, but the callback places it in symbol 3 like the next
    // frame. With no frame facts on the PC, the shared check refuses it, although the addresses
    // 0x50 and 0x30 differ.
    resolved_location_t pc = location(1, 0x10);
    pc.frame_location = &frame_location;
    EXPECT_FALSE(unwind_caller(pc, location(2, 0x40), location(3, 0x30), registers,
                               [](const frame_address_t&) { return location(3, 0x50); }));
}

TEST(PcLrUnwinder, UnknownLocationTypeFails) {
    // None of these values matches a case of the unwinder's switch, so control reaches the failure
    // after it. Valid link register and next frame are passed, so only the type can cause the
    // failure.
    for (const int type : {5, 6, 255}) {
        images::frame_location_t frame_location;
        frame_location.type = static_cast<type_t>(type);
        resolved_location_t pc = location(1, 0x10);
        pc.frame_location = &frame_location;
        EXPECT_EQ(test::assertion_text([&] {
                      (void)unwind_caller(pc, location(2, 0x40), location(3, 0x30), register_values_t{},
                                          [](const frame_address_t&) { return resolved_location_t{}; });
                  }),
                  "unexpected frame_location_t::type_t");
    }
}

}  // namespace
}  // namespace corlith::analysis::profile
