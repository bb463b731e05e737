/*
 * Checks which register pair is read for each abi and host width, when a register counts as
 * absent, which inputs fail an assertion, and how a frame address prints. A table of samples runs
 * through read_frame_registers first; smaller tests cover failures and output.
 */
#include "analysis/profile/frame_registers.h"

#include <gtest/gtest.h>

#include <sstream>

#include "modules/analysis/src/profile/profile_test_support.h"

namespace corlith::analysis::profile {
namespace {

register_values_t registers(std::uint64_t abi, bool host64, std::vector<db::write::sample_register_t> list) {
    return register_values_t{abi, std::move(list), host64};
}

TEST(FrameRegisters, PairByLayoutAndHost) {
    const executable_path_t* kernel = builtin_executable_path(executable_path_id_t::kernel);
    struct case_t {
        const char* name;
        register_values_t values;
        bool valid;
        std::uint64_t lr;
        std::uint64_t pc;
    };
    // Values echo the register numbers in their hex digits, 0x30 for register 30 and 0x14 for 14,
    // so a result shows which pair was taken. Rows that list both pairs prove that the abi and the
    // host decide, not what happens to be recorded.
    const case_t cases[] = {
        {"64-bit", registers(2, true, {{30, 0x30}, {32, 0x32}, {14, 0x14}, {15, 0x15}}), true, 0x30, 0x32},
        {"32-bit on 64-bit host with 30 and 32", registers(1, true, {{14, 0x14}, {15, 0x15}, {30, 0x30}, {32, 0x32}}),
         true, 0x30, 0x32},
        {"32-bit on 64-bit host without 30 and 32", registers(1, true, {{14, 0x14}, {15, 0x15}}), true, 0x14, 0x15},
        {"32-bit on 64-bit host with only 30", registers(1, true, {{30, 0x30}, {14, 0x14}, {15, 0x15}}), true, 0x14,
         0x15},
        {"32-bit on 32-bit host", registers(1, false, {{30, 0x30}, {32, 0x32}, {14, 0x14}, {15, 0x15}}), true, 0x14,
         0x15},
        {"none on 64-bit host", registers(0, true, {{30, 0x30}, {32, 0x32}}), true, 0x30, 0x32},
        {"none on 32-bit host", registers(0, false, {{30, 0x30}, {32, 0x32}, {14, 0x14}, {15, 0x15}}), true, 0x14,
         0x15},
        {"zero without path is absent", registers(2, true, {{30, 0}, {32, 0x32}}), false, 0, 0},
        {"zero with a path is present", registers(2, true, {{30, 0, kernel}, {32, 0x32}}), true, 0, 0x32},
        {"first occurrence counts", registers(2, true, {{30, 0}, {30, 0x99}, {32, 0x32}}), false, 0, 0},
        {"pc missing", registers(2, true, {{30, 0x30}}), false, 0, 0},
        {"no registers", registers(0, true, {}), false, 0, 0},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const frame_registers_t result = read_frame_registers(c.values);
        EXPECT_EQ(result.valid, c.valid);
        // An invalid result is judged by its flag alone; the zeros in those rows are placeholders.
        if (c.valid) {
            EXPECT_EQ(result.lr.relative_offset_or_address, c.lr);
            EXPECT_EQ(result.pc.relative_offset_or_address, c.pc);
        }
    }
    // The loop compares offsets only, so the path that makes a zero register 30 count as present
    // is checked here.
    const auto with_path = read_frame_registers(registers(2, true, {{30, 0, kernel}, {32, 0x32}}));
    EXPECT_EQ(with_path.lr.executable_path, kernel);
}

TEST(FrameRegisters, LayoutErrors) {
    // abi 2 needs a 64-bit host, and 3 lies past the last handled value. Both lists hold 30 and
    // 32, so a missing register cannot be the cause of either failure.
    EXPECT_EQ(test::assertion_text([] { (void)read_frame_registers(registers(2, false, {{30, 1}, {32, 2}})); }),
              "register_values.host_is_64_bit");
    EXPECT_EQ(test::assertion_text([] { (void)read_frame_registers(registers(3, true, {{30, 1}, {32, 2}})); }),
              "Unexpected perf_sample_regs_abi_t");
}

TEST(FrameRegisters, PrintedFormNamesTheFields) {
    std::ostringstream out;
    // Covers a null path, which has its own text, and a built-in one.
    out << frame_address_t{0x1f, nullptr} << " " << frame_address_t{0x20, builtin_executable_path(executable_path_id_t::anon)};
    EXPECT_EQ(out.str(),
              "{ executable_path=<nullptr>, relative_offset_or_address=0x1f } "
              "{ executable_path=<anon>, relative_offset_or_address=0x20 }");
}

}  // namespace
}  // namespace corlith::analysis::profile
