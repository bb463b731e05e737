#pragma once

// One decoded SPE record: its addresses, counters, events, data source,
// operation type and context.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <utility>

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

/// Counter values by counter index (0 to 31), sorted by index, each index
/// once. An inline sorted array: a record carries a handful of counters, and
/// keeping them inside the record spares an allocation per record.
class spe_counters_t {
public:
    using value_type = std::pair<std::uint8_t, std::uint16_t>;
    static constexpr std::size_t capacity = 32;

    spe_counters_t() = default;
    /// For literals; entries whose index is already held are ignored.
    spe_counters_t(std::initializer_list<value_type> entries) noexcept {
        for (const value_type& entry : entries) {
            (void)insert(entry.first, entry.second);
        }
    }

    /// Adds `value` under `index` (below 32); false when the index is held.
    [[nodiscard]] bool insert(std::uint8_t index, std::uint16_t value) noexcept {
        value_type* position = std::lower_bound(
            begin_mutable(), begin_mutable() + size_, index,
            [](const value_type& entry, std::uint8_t key) { return entry.first < key; });
        if ((position != begin_mutable() + size_ && position->first == index) || size_ == capacity) {
            return false;
        }
        std::move_backward(position, begin_mutable() + size_, begin_mutable() + size_ + 1);
        *position = {index, value};
        ++size_;
        return true;
    }

    /// Forgets every entry (the storage is reused, not cleared).
    void clear() noexcept { size_ = 0; }

    [[nodiscard]] const value_type* begin() const noexcept { return entries_.data(); }
    [[nodiscard]] const value_type* end() const noexcept { return entries_.data() + size_; }
    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
    [[nodiscard]] const value_type& operator[](std::size_t i) const noexcept { return entries_[i]; }

    friend bool operator==(const spe_counters_t& a, const spe_counters_t& b) noexcept {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }

private:
    value_type* begin_mutable() noexcept { return entries_.data(); }

    std::array<value_type, capacity> entries_{};
    std::uint8_t size_ = 0;
};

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
