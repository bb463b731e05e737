#pragma once

// The description of a CPU's SPE packets: events bits, address and counter
// packets and the operation types.

#include <compare>
#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>

namespace corlith {

/// A bit number 0 to 63 of an SPE events packet, or `none`.
enum class bit_t : std::uint8_t {
    none = 255,
};

struct spe_address_packet_description_t {
    enum class type_t : std::uint32_t { raw = 0, instruction = 1, physical = 2, virtual_ = 3 };

    type_t type = type_t::raw;
    std::string name;
    std::string description;

    friend bool operator==(const spe_address_packet_description_t&, const spe_address_packet_description_t&) = default;
};

struct spe_counter_packet_description_t {
    enum class type_t : std::uint32_t { absolute = 0, latency = 1 };

    type_t type = type_t::absolute;
    std::string name;
    std::string description;
    std::string unit;

    friend bool operator==(const spe_counter_packet_description_t&, const spe_counter_packet_description_t&) = default;
};

struct spe_data_source_packet_description_t {
    std::string name;
    std::string description;

    friend bool operator==(const spe_data_source_packet_description_t&,
                           const spe_data_source_packet_description_t&) = default;
};

/// A value of the sub-class byte of an operation-type packet of one class,
/// with the mask of the bits the value fixes (0 fixes none).
struct spe_valid_op_type_t {
    enum class op_clazz_t : std::uint32_t { other = 0, branch = 1, load_store = 2 };

    op_clazz_t op_clazz = op_clazz_t::other;
    std::uint8_t subclass = 0;
    std::uint8_t subclass_mask = 0;

    friend bool operator==(const spe_valid_op_type_t&, const spe_valid_op_type_t&) = default;
    friend auto operator<=>(const spe_valid_op_type_t&, const spe_valid_op_type_t&) = default;
};

struct spe_event_packet_description_t {
    enum class show_by_default_t : std::uint32_t { ratio = 0, clear = 1, set = 2 };
    enum class set_mode_t : std::uint32_t { negative = 0, positive = 1, neutral = 2 };

    bit_t filter_bit = bit_t::none;
    bit_t condition_bit = bit_t::none;
    show_by_default_t show_by_default = show_by_default_t::ratio;
    set_mode_t set_mode = set_mode_t::negative;
    bool condition_inverted = false;
    std::string name;
    std::string description;
    std::string ratio_label;
    std::string set_label;
    std::string clear_label;
    std::set<spe_valid_op_type_t> valid_op_types;

    friend bool operator==(const spe_event_packet_description_t&, const spe_event_packet_description_t&) = default;
};

/// The SPE packets of one target processor kind.
struct spe_target_description_t {
    /// The identifier of the description this one extends; empty when none
    /// (always empty once extensions are resolved).
    std::string extends;
    std::string name;
    std::unordered_map<std::uint8_t, spe_address_packet_description_t> addresses;
    std::unordered_map<std::uint8_t, spe_counter_packet_description_t> counters;
    std::unordered_map<std::uint16_t, spe_data_source_packet_description_t> data_sources;
    std::unordered_map<bit_t, spe_event_packet_description_t> events;

    friend bool operator==(const spe_target_description_t&, const spe_target_description_t&) = default;
};

}  // namespace corlith
