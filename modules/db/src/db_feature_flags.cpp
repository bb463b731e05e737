/*
 * Turns feature flags into a bit mask and back, and decides whether a database's feature bits
 * satisfy a reader's wishes.
 */
#include "db/db_feature_flags.h"

namespace corlith::db {

db_feature_flags_t::~db_feature_flags_t() = default;

dbgen_feature_flags_t dbgen_feature_flags_t::from_bits(std::uint32_t bits) noexcept {
    // Bit positions must match get_flags. Bits 5 and up are dropped.
    return dbgen_feature_flags_t((bits & 1U << 0) != 0, (bits & 1U << 1) != 0, (bits & 1U << 2) != 0,
                                 (bits & 1U << 3) != 0, (bits & 1U << 4) != 0);
}

std::uint32_t dbgen_feature_flags_t::get_flags() const noexcept {
    std::uint32_t bits = 0;
    bits |= annotations ? 1U << 0 : 0U;
    bits |= cam ? 1U << 1 : 0U;
    bits |= counters ? 1U << 2 : 0U;
    bits |= backtrace ? 1U << 3 : 0U;
    bits |= spe ? 1U << 4 : 0U;
    return bits;
}

bool dbgen_feature_flags_t::is_compatible(std::uint32_t feature_bits) const noexcept {
    const std::uint32_t wanted = get_flags();
    // Extra features are fine, missing ones are not: 0x1F satisfies 0x0C, 0x08 does not.
    return (feature_bits & wanted) == wanted;
}

bool no_feature_flags_t::is_compatible(std::uint32_t feature_bits) const noexcept {
    return accept_any || feature_bits == 0;
}

}  // namespace corlith::db
