// A node count taken from the file must not size an allocation before it is
// checked against the bytes that hold the nodes. The allocation counter
// records the largest request made while a malformed list is read.

#include <gtest/gtest.h>

#include "analysis/profile/call_tree_metadata.h"
#include "db/codec/codec.h"
#include "modules/analysis/src/profile/profile_test_support.h"
#include "modules/core/testsupport/allocation_counter/allocation_counter.h"

namespace corlith::analysis::profile {
namespace {

TEST(CallTreeAllocation, AHugeCountInASmallTokenAllocatesNothingLarge) {
    std::vector<std::uint8_t> token(20, 0x01);
    std::array<std::uint8_t, corlith::db::codec::max_packed_size> scratch{};
    const std::size_t used = corlith::db::codec::encode_packed(
        std::span<std::uint8_t, corlith::db::codec::max_packed_size>(scratch), std::uint64_t{1000000000});
    std::copy(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(used), token.begin());

    testsupport::allocation_counter_t counter;
    const std::string text = test::codec9_text([&] { (void)decode_call_tree_node_list(token); });
    counter.stop();
    EXPECT_EQ(text.rfind("call tree metadata node count exceeds its data", 0), 0U) << text;
    // The error's own texts are the largest requests; nothing near the
    // 10^9 nodes the token claims.
    EXPECT_LE(counter.largest(), 256U);

    // A count the bytes can hold is decoded (and reserved) in full.
    std::vector<std::uint8_t> three{0x03};
    for (int i = 0; i < 3; ++i) {
        three.insert(three.end(), {static_cast<std::uint8_t>(i + 1), 0x00, 0x01, 0x7F, 0x00});
    }
    counter.restart();
    const auto nodes = decode_call_tree_node_list(three);
    counter.stop();
    EXPECT_EQ(nodes.size(), 3U);
    EXPECT_EQ(counter.largest(), 3 * sizeof(call_tree_node_t));
}

}  // namespace
}  // namespace corlith::analysis::profile
