/*
 * Picks the link register and program counter out of a sample's register list, by the sample's abi
 * and the host's word size. read_frame_registers decides which register numbers apply, take_pair
 * fetches both, and find_present_register settles whether one counts as recorded. The pair comes
 * back whole or as an empty result.
 */
#include "analysis/profile/frame_registers.h"

#include <ios>

#include "core/assertion.h"

namespace corlith::analysis::profile {

std::ostream& operator<<(std::ostream& out, const frame_address_t& frame) {
    out << "{ executable_path=";
    if (frame.executable_path == nullptr) {
        out << "<nullptr>";
    } else {
        out << frame.executable_path->path;
    }
    // std::hex stays set on a stream, so the caller's flags are put back; otherwise a 31 printed
    // next would appear as 1f.
    const auto flags = out.flags();
    out << ", relative_offset_or_address=0x" << std::hex << frame.relative_offset_or_address << " }";
    out.flags(flags);
    return out;
}

const db::write::sample_register_t* find_present_register(const register_values_t& registers,
                                                          std::uint64_t number) noexcept {
    for (const db::write::sample_register_t& reg : registers.registers) {
        if (reg.number == number) {
            // The first entry with the number settles the answer: with {30, 0} ahead of {30,
            // 0x99}, register 30 is absent. A zero value still counts when an executable is
            // attached.
            if (reg.value == 0 && reg.executable == nullptr) {
                return nullptr;
            }
            return &reg;
        }
    }
    return nullptr;
}

namespace {

frame_registers_t take_pair(const register_values_t& registers, std::uint64_t lr_number, std::uint64_t pc_number) {
    const auto* lr = find_present_register(registers, lr_number);
    const auto* pc = find_present_register(registers, pc_number);
    if (lr == nullptr || pc == nullptr) {
        return {};
    }
    return frame_registers_t{{lr->value, lr->executable}, {pc->value, pc->executable}, true};
}

}  // namespace

frame_registers_t read_frame_registers(const register_values_t& register_values) {
    const register_values_t& registers = register_values;
    const bool host64 = registers.host_is_64_bit;
    switch (registers.abi) {
        case 2:
            CORLITH_CHECK(register_values.host_is_64_bit);
            return take_pair(registers, aarch64_lr_register, aarch64_pc_register);
        case 1:
            // Both 64-bit registers have to be present: a list with 30, 14 and 15 but no 32 is
            // read from 14 and 15.
            if (host64 && find_present_register(registers, aarch64_lr_register) != nullptr &&
                find_present_register(registers, aarch64_pc_register) != nullptr) {
                return take_pair(registers, aarch64_lr_register, aarch64_pc_register);
            }
            return take_pair(registers, aarch32_lr_register, aarch32_pc_register);
        case 0:
            return host64 ? take_pair(registers, aarch64_lr_register, aarch64_pc_register)
                          : take_pair(registers, aarch32_lr_register, aarch32_pc_register);
        default:
            CORLITH_FAIL("Unexpected perf_sample_regs_abi_t");
    }
}

}  // namespace corlith::analysis::profile
