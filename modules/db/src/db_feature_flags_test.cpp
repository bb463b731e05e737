/*
 * Fixes the bit position of each flag, the round trip through from_bits and get_flags, and the
 * rules by which the two flag types accept a database's feature bits.
 */
#include "db/db_feature_flags.h"

#include <gtest/gtest.h>

namespace corlith::db {
namespace {

TEST(dbgen_feature_flags, packs_flags_in_member_order) {
    EXPECT_EQ(dbgen_feature_flags_t{}.get_flags(), 0U);
    EXPECT_EQ(dbgen_feature_flags_t(true, false, false, false, false).get_flags(), 0x01U);
    EXPECT_EQ(dbgen_feature_flags_t(false, true, false, false, false).get_flags(), 0x02U);
    EXPECT_EQ(dbgen_feature_flags_t(false, false, true, false, false).get_flags(), 0x04U);
    EXPECT_EQ(dbgen_feature_flags_t(false, false, false, true, false).get_flags(), 0x08U);
    EXPECT_EQ(dbgen_feature_flags_t(false, false, false, false, true).get_flags(), 0x10U);
    EXPECT_EQ(dbgen_feature_flags_t(true, true, true, true, true).get_flags(), 0x1FU);
}

TEST(dbgen_feature_flags, unpacks_the_bits_it_packs_and_no_others) {
    // Covers all 32 combinations of the five flags. The second check also sets bits 5 to 31, which
    // must vanish on the way through.
    for (std::uint32_t bits = 0; bits < 0x20U; ++bits) {
        EXPECT_EQ(dbgen_feature_flags_t::from_bits(bits).get_flags(), bits) << bits;
        EXPECT_EQ(dbgen_feature_flags_t::from_bits(bits | 0xFFFFFFE0U).get_flags(), bits) << bits;
    }
}

TEST(dbgen_feature_flags, accepts_databases_with_at_least_the_wanted_features) {
    // These two flags make the mask 0x0C. 0x08 fails below because bit 2 is missing, while
    // 0xFFFFFFFF passes since unknown extra bits do no harm.
    const dbgen_feature_flags_t wanted(false, false, true, true, false);  // counters and backtrace
    EXPECT_TRUE(wanted.is_compatible(0x0C));
    EXPECT_TRUE(wanted.is_compatible(0x1F));
    EXPECT_TRUE(wanted.is_compatible(0xFFFFFFFF));
    EXPECT_FALSE(wanted.is_compatible(0x08));
    EXPECT_FALSE(wanted.is_compatible(0));
    EXPECT_TRUE(dbgen_feature_flags_t{}.is_compatible(0));
    // An empty wish is a subset of any mask.
    EXPECT_TRUE(dbgen_feature_flags_t{}.is_compatible(0x13));
}

TEST(no_feature_flags, accepts_no_bits_unless_told_otherwise) {
    EXPECT_TRUE(no_feature_flags_t{}.is_compatible(0));
    EXPECT_FALSE(no_feature_flags_t{}.is_compatible(1));
    EXPECT_TRUE(no_feature_flags_t(true).is_compatible(0x80000000));
    // Binding to a const reference keeps the temporary alive until the end of the test, so the
    // call through the base type is valid.
    const db_feature_flags_t& base = no_feature_flags_t(true);
    EXPECT_TRUE(base.is_compatible(7));
}

}  // namespace
}  // namespace corlith::db
