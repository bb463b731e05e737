#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace corlith::ds::spe {

/// Which exception level's CONTEXTIDR a record carries.
enum class context_idr_source_t : std::uint32_t {
    none = 0,
    /// A context packet with index 0.
    EL1 = 1,
    /// A context packet with index 1.
    EL2 = 2,
};

/// Bits of `spe_record_t::record_fields`.
inline constexpr std::uint8_t spe_record_has_events = 1U << 0;
inline constexpr std::uint8_t spe_record_has_data_source = 1U << 1;
inline constexpr std::uint8_t spe_record_has_op_type = 1U << 2;

/// Bits of `spe_record_t::address_fields`.
inline constexpr std::uint8_t spe_record_has_pc = 1U << 0;
inline constexpr std::uint8_t spe_record_has_timestamp = 1U << 1;
inline constexpr std::uint8_t spe_record_has_data_address = 1U << 2;

/// Counter values by counter index, sorted by index, each index once. A small
/// sorted array: records carry a handful of counters and the array moves
/// into the finished record without copying.
using spe_counters_t = std::vector<std::pair<std::uint8_t, std::uint16_t>>;

/// One decoded sample record. Fields whose presence bit is clear hold 0.
struct spe_record_t {
    std::optional<std::uint32_t> context_id;
    spe_counters_t counters;
    std::uint64_t events = 0;
    std::uint16_t data_source = 0;
    /// Bits 1..0 of the operation type header (0, 1 or 2).
    std::uint8_t op_class = 0;
    std::uint8_t op_subclass = 0;
    std::uint8_t record_fields = 0;
    /// Instruction virtual address, tag bits included.
    std::uint64_t pc = 0;
    /// Data access physical address.
    std::uint64_t data_address = 0;
    std::uint64_t timestamp = 0;
    std::uint8_t address_fields = 0;

    friend bool operator==(const spe_record_t&, const spe_record_t&) = default;
};

}  // namespace corlith::ds::spe
