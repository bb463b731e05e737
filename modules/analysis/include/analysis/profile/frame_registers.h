#pragma once

// One sampled address and a sample's recorded registers, and the choice of
// the link register and program counter among those registers by the
// sample's register layout.

#include <cstdint>
#include <ostream>

#include "analysis/db/executable_path.h"
#include "analysis/db/write/process/backtrace_event_stream.h"

namespace corlith::analysis::profile {

/// One sampled address: an offset within the image when the executable is
/// known, else the address.
struct frame_address_t {
    std::uint64_t relative_offset_or_address = 0;
    /// The mapped file, or null.
    const executable_path_t* executable_path = nullptr;
};

/// The id of the frame's executable path (-1 without one).
[[nodiscard]] inline std::int64_t executable_path_id_of(const frame_address_t& frame) noexcept {
    return frame.executable_path == nullptr ? std::int64_t{-1} : static_cast<std::int64_t>(frame.executable_path->id);
}

/// Same address and same executable path.
[[nodiscard]] inline bool operator==(const frame_address_t& a, const frame_address_t& b) noexcept {
    return a.relative_offset_or_address == b.relative_offset_or_address &&
           executable_path_id_of(a) == executable_path_id_of(b);
}

/// "{ executable_path=<name or <nullptr>>, relative_offset_or_address=0x<hex> }".
std::ostream& operator<<(std::ostream& out, const frame_address_t& frame);

/// A sample's registers as the backtrace stream records them: the layout
/// (0 none, 1 32-bit, 2 64-bit), the registers by number, each value with
/// the executable it points into, and whether the host was 64-bit.
using register_values_t = db::write::sample_register_values_t;

/// The link register and the program counter of a sample.
struct frame_registers_t {
    frame_address_t lr;
    frame_address_t pc;
    bool valid = false;
};

/// Register numbers of the two layouts.
inline constexpr std::uint64_t aarch64_lr_register = 30;
inline constexpr std::uint64_t aarch64_pc_register = 32;
inline constexpr std::uint64_t aarch32_lr_register = 14;
inline constexpr std::uint64_t aarch32_pc_register = 15;

/// The value of register `number` (its first occurrence), or null when the
/// register is absent or all zero (value 0 without an executable).
[[nodiscard]] const db::write::sample_register_t* find_present_register(const register_values_t& registers,
                                                                       std::uint64_t number) noexcept;

/// LR and PC by layout: 64-bit uses 30 and 32 (and needs a 64-bit host,
/// "register_values.host_is_64_bit"); 32-bit uses 30 and 32 on a 64-bit host
/// when both are present, else 14 and 15; none uses the host's pair. Valid
/// only when both registers of the pair are present. Another layout fails
/// "Unexpected perf_sample_regs_abi_t".
[[nodiscard]] frame_registers_t read_frame_registers(const register_values_t& registers);

}  // namespace corlith::analysis::profile
