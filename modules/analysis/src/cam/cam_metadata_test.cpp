/*
 * Feeds hand-made metadata items to the decoder and looks at the resulting model, the warnings, or
 * the text of the failure. The small builders make items of the form token plus bytes, and the
 * fixture keeps one context through a test, so items build on each other as in a real stream. The
 * table of structural errors uses a fresh context for each case instead, since some of them depend
 * on the view being absent. Track order gets two tests, because a misplaced track costs data
 * without causing a failure.
 */
#include "analysis/cam/cam_metadata.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cam_test_support.h"
#include "core/types/counters.h"

namespace corlith::analysis::report {
namespace {

using cam::testing::bytes_t;
using cam::testing::concat;
using cam::testing::failure_of;
using cam::testing::text_bytes;

struct item_t {
    std::uint64_t token;
    bytes_t bytes;
};

// View 20220613 (packed C5 95 D2 09), VM 5, "gpu", process -1.
const item_t view{0, concat({{0xC5, 0x95, 0xD2, 0x09}, {0x05}, text_bytes("gpu"), {0x7F}})};

// The id is written as a single byte, which works for 0 to 63. From 64 on, bit 6 would be read as
// a sign.
item_t name(std::uint32_t id, const std::string& text) {
    return {1, concat({{static_cast<std::uint8_t>(id)}, text_bytes(text)})};
}
// The parent is passed as packed bytes and not as a number, so a test can use values that take
// five bytes.
item_t track(std::uint8_t uid, bytes_t parent, const std::string& text) {
    return {2, concat({{uid}, parent, text_bytes(text)})};
}
// The packed form of 0xFFFFFFFF, the parent of a top-level track.
const bytes_t top = {0xFF, 0xFF, 0xFF, 0xFF, 0x0F};

class cam_metadata_test : public ::testing::Test {
protected:
    void apply(const std::vector<item_t>& items) {
        for (const auto& item : items) {
            decode_cam_metadata_item(item.token, item.bytes, context);
        }
    }
    std::string failure(const std::vector<item_t>& items) {
        return failure_of([&] { apply(items); });
    }

    // Declared before the context, which is built with it and reports into it.
    images::warning_tracker_t warnings;
    cam_metadata_decode_context_t context{std::nullopt, warnings};
};

TEST_F(cam_metadata_test, a_view_creates_the_model) {
    apply({view});
    ASSERT_TRUE(context.result.has_value());
    EXPECT_EQ(context.result->view_uid, 20220613U);
    EXPECT_EQ(context.result->vm_uid, 5U);
    EXPECT_EQ(context.result->view_name, "gpu");
    EXPECT_EQ(context.result->process_utid, -1);
    EXPECT_TRUE(context.result->tracks.empty());
}

TEST_F(cam_metadata_test, structural_errors) {
    struct bad_case {
        std::string name;
        std::vector<item_t> items;
        std::string message;
    };
    // Item uid 1 and three zero numbers, then payload kind 1 with three zero values, then a label
    // count of zero. The key below has id 4 and four flags for absent values.
    const bytes_t work_item = {0x01, 0, 0, 0, 0x01, 0, 0, 0, 0x00};
    const bytes_t key = {0x04, 0, 0, 0, 0};
    // Items before the view are complete on purpose: the fields are read before the model is
    // looked up, so a cut item would fail with another message. Token 5 can have no bytes because
    // it fails before anything is read. In the label case the count is 8 * 2^28 = 2^31 with
    // nothing behind it.
    const std::vector<bad_case> cases = {
        {"name before view", {name(0, "a"), view}, "result != std::nullopt"},
        {"track before view", {track(1, top, "t")}, "result != std::nullopt"},
        {"work item before view", {{3, work_item}}, "result != std::nullopt"},
        {"key before view", {{4, key}}, "result != std::nullopt"},
        {"second view", {view, view}, "result == std::nullopt"},
        {"duplicate work item", {view, {3, work_item}, {3, work_item}}, "inserted"},
        {"duplicate context key", {view, {4, key}, {4, key}}, "inserted"},
        {"token 5", {view, {5, {}}}, "Unexpected metadata token"},
        {"context key cut before a flag", {view, {4, {0x04, 0, 0}}}, "failed to unpack value; chunk too short"},
        {"work item cut before its kind", {view, {3, {0x01, 0, 0, 0}}}, "failed to unpack value; chunk too short"},
        {"work item with kind 8", {view, {3, {0x01, 0, 0, 0, 0x08}}}, "Invalid index for tag list"},
        {"work item announcing 2^31 labels",
         {view, {3, {0x01, 0, 0, 0, 0x01, 0, 0, 0, 0x80, 0x80, 0x80, 0x80, 0x08}}},
         "failed to unpack value; chunk too short"},
        {"cut view", {{0, {0xC5, 0x95}}}, "failed to unpack value; chunk too short"},
    };
    for (const auto& c : cases) {
        images::warning_tracker_t w;
        cam_metadata_decode_context_t fresh{std::nullopt, w};
        // The first failure ends the loop, so the failing item has to be the last one that matters
        // in each case.
        const std::string message = failure_of([&] {
            for (const auto& item : c.items) {
                decode_cam_metadata_item(item.token, item.bytes, fresh);
            }
        });
        EXPECT_EQ(message, c.message) << c.name;
    }
}

TEST_F(cam_metadata_test, duplicate_names_keep_the_first_text) {
    // An empty text is a valid name and is stored like the others.
    apply({view, name(3, "first"), name(3, "second"), name(4, "")});
    EXPECT_EQ(context.result->names.at(3), "first");
    EXPECT_EQ(context.result->names.at(4), "");
    EXPECT_TRUE(warnings.warnings.empty());
}

TEST_F(cam_metadata_test, tracks_form_a_tree_in_pre_order) {
    // Two tracks with uid 1; the child of 1 goes under the first. Parent
    // 0xFFFFFFFE is an ordinary uid.
    apply({view, track(1, top, "a"), track(1, top, "b"), track(2, {0x01}, "child"),
           track(3, {0xFE, 0xFF, 0xFF, 0xFF, 0x0F}, "orphan")});
    const auto& tracks = context.result->tracks;
    ASSERT_EQ(tracks.size(), 2U);
    EXPECT_EQ(tracks[0].name, "a");
    ASSERT_EQ(tracks[0].children.size(), 1U);
    EXPECT_EQ(tracks[0].children[0].name, "child");
    EXPECT_EQ(tracks[0].children[0].parent_track_uid, 1U);
    EXPECT_TRUE(tracks[1].children.empty());
    // Compares addresses, so the search must return the node inside the tree and not a copy.
    EXPECT_EQ(find_track_by_uid(2, tracks), &tracks[0].children[0]);
    EXPECT_EQ(find_track_by_uid(9, tracks), nullptr);
    ASSERT_EQ(warnings.warnings.size(), 1U);
    // The number in the text is 0xFFFFFFFE in decimal, one below the value that marks a top-level
    // track.
    EXPECT_EQ(warnings.warnings.begin()->description, "Could not find parent track #4294967294");
}

TEST_F(cam_metadata_test, a_track_before_its_parent_is_dropped_with_a_warning) {
    // Track 5 comes before its parent 7 and is dropped, and 6 is then lost because 5 never entered
    // the tree. Track 8 names the same parent but comes after it, so it is kept. That leaves one
    // child and two warnings.
    apply({view, track(5, {0x07}, "early"), track(7, top, "parent"), track(6, {0x05}, "under the dropped one"),
           track(8, {0x07}, "late")});
    const auto& tracks = context.result->tracks;
    ASSERT_EQ(tracks.size(), 1U);
    ASSERT_EQ(tracks[0].children.size(), 1U);
    EXPECT_EQ(tracks[0].children[0].name, "late");
    ASSERT_EQ(warnings.warnings.size(), 2U);
    const warning_t expected{"CAM metadata", "Could not find parent track #7", warning_category_t::cam,
                             warning_severity_t::low};
    EXPECT_EQ(warnings.warnings.count(expected), 1U);
    // Pins the number behind the enumerator, so that inserting a category before it is noticed.
    EXPECT_EQ(static_cast<int>(expected.category), 17);
    EXPECT_EQ(warnings.warnings.count({"CAM metadata", "Could not find parent track #5", warning_category_t::cam,
                                       warning_severity_t::low}),
              1U);
}

TEST_F(cam_metadata_test, work_items_and_context_keys) {
    // Uid 9, frame 0x2A = 42, then -1, which fills all 64 bits, then 0. Kind 3 follows with 0x80
    // 0x20 = 32 * 128 = 4096 and 1, then two labels. The last two bytes belong to nothing and must
    // be ignored.
    const bytes_t item = concat({{0x09, 0x2A, 0x7F, 0x00}, {0x03, 0x80, 0x20, 0x01}, {0x02}, text_bytes("l1"),
                                 text_bytes("l2"), {0xEE, 0xEE}});
    // Id 3, then 5 behind flag 1, 6 behind flag 2, an absent value, and -1 behind flag 0xFF, which
    // becomes 0xFFFFFFFF in 32 bits.
    const bytes_t key_all = {0x03, 0x01, 0x05, 0x02, 0x06, 0x00, 0xFF, 0x7F};
    const bytes_t key_none = {0x04, 0x00, 0x00, 0x00, 0x00, 0x55};
    apply({view, {3, item}, {4, key_all}, {4, key_none}});
    const auto& work = context.result->work_items.at(9);
    EXPECT_EQ(work.item_uid, 9U);
    EXPECT_EQ(work.frame_number, 42U);
    EXPECT_EQ(work.second_identifier, 0xFFFFFFFFFFFFFFFFULL);
    EXPECT_EQ(work.third_identifier, 0U);
    EXPECT_EQ(work.payload, cam::cam_work_payload_t(cam::image_transfer_payload_t{{4096, 1}}));
    EXPECT_EQ(work.labels, (std::vector<std::string>{"l1", "l2"}));

    // A flag byte of 2 counts as present.
    EXPECT_EQ(context.result->context_keys.at(3), (context_key_t{5, 6, std::nullopt, 0xFFFFFFFFU}));
    EXPECT_EQ(context.result->context_keys.at(4), context_key_t{});
}

TEST_F(cam_metadata_test, trailing_bytes_are_ignored_and_long_texts_take_the_rest) {
    const bytes_t view_with_tail = concat({view.bytes, {0x01, 0x02, 0x03}});
    // The name with id 2 announces ten bytes while four are left. It gets those four and no
    // failure.
    apply({{0, view_with_tail}, {1, {0x02, 0x0A, 'a', 'b', 'c', 'd'}}});
    EXPECT_EQ(context.result->names.at(2), "abcd");
}

}  // namespace
}  // namespace corlith::analysis::report
