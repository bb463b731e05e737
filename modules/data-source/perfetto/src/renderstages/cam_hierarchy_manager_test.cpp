/*
 * Tests the track hierarchy through a consumer that records each definition in call order, and the
 * job link index through the id pairs that it returns. Expected uids are literal numbers that
 * follow from the allocation order: device 1, process 2, context 3, its slots 4 to 15, then 16. A
 * change in that order or in the slot numbering shows up across many of the tests. Internal errors
 * are caught as exceptions and compared by message text.
 */
#include "data-source/perfetto/renderstages/cam_hierarchy_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/assertion.h"

namespace corlith::ds::perfetto {
namespace {

using ::testing::ElementsAre;

/// A definition as the consumer saw it.
struct definition_t {
    std::uint32_t view;
    std::uint32_t parent;  // no_track_uid for the view itself
    std::uint32_t uid;     // 0 for the view
    std::string name;

    // Equality is what ElementsAre compares with, and the stream operator makes a mismatch
    // readable in its output.
    friend bool operator==(const definition_t&, const definition_t&) = default;
    friend std::ostream& operator<<(std::ostream& out, const definition_t& d) {
        return out << '{' << d.view << ", " << d.parent << ", " << d.uid << ", \"" << d.name << "\"}";
    }
};

// Views and tracks go into one list, so the tests also check that the view comes before the first
// track and parents before children.
class recording_consumer_t final : public renderstages::renderstage_cam_track_event_consumer_t {
public:
    void define_view(std::uint32_t view_id, std::string name) override {
        definitions.push_back({view_id, no_track_uid, 0, std::move(name)});
    }
    void define_track(std::uint32_t view_id, std::uint32_t parent_uid, std::uint32_t uid,
                      std::string name) override {
        definitions.push_back({view_id, parent_uid, uid, std::move(name)});
    }
    // Hands over the list and leaves it empty, so the next expectation sees only what was defined
    // since this call.
    std::vector<definition_t> take() { return std::exchange(definitions, {}); }

    std::vector<definition_t> definitions;
};

constexpr std::uint32_t view = render_stage_view_id;

definition_t track(std::uint32_t parent, std::uint32_t uid, std::string name) {
    return {view, parent, uid, std::move(name)};
}

// Gives the message of the failed assertion, or an empty text when the call returned normally.
// Exceptions of other types pass through and fail the test.
std::string check_failure(const std::function<void()>& call) {
    try {
        call();
    } catch (const assertion_failure_t& error) {
        return error.what();
    }
    return "";
}

// Besides the four definitions, this pins that the slot uids are set aside at once although no
// slot track is defined yet, which is why used_slots is 0.
TEST(CamHierarchyManager, FirstRequestDefinesViewDeviceProcessContextAndReservesTwelve) {
    recording_consumer_t consumer;
    cam_hierarchy_manager manager(consumer, 0);
    auto& node = manager.build_cam_track_hierarchy(4660, 77, 9);
    EXPECT_THAT(consumer.take(),
                ElementsAre(definition_t{view, no_track_uid, 0, "Vantor Timeline"},
                            track(no_track_uid, 1, "Device 4660"), track(1, 2, "PID 77"), track(2, 3, "Context 9")));
    EXPECT_EQ(node.uid, 3U);
    for (unsigned slot = 0; slot < 12; ++slot) {
        EXPECT_EQ(node.reserved[slot], 4 + slot);
    }
    EXPECT_EQ(node.used_slots, 0U);

    auto& again = manager.build_cam_track_hierarchy(4660, 77, 9);
    // Compares addresses: the repeated request has to return the stored node, not an equal copy.
    EXPECT_EQ(&again, &node);
    EXPECT_TRUE(consumer.take().empty()) << "a repeated request defines nothing";

    // The first uid after the reserved block: context 3 plus twelve slots ends at 15.
    EXPECT_EQ(manager.queue_track_uids(4660, 77, 9, 100, queue_type_t::other, ""),
              std::make_pair(16U, no_track_uid));
    EXPECT_THAT(consumer.take(), ElementsAre(track(3, 16, "Stream 100")));
}

TEST(CamHierarchyManager, LabelsFormatLargeIdsAsHexAndDropTheContextTopByte) {
    recording_consumer_t consumer;
    cam_hierarchy_manager manager(consumer, 0);
    // Sets the lowest bit of the top byte, which the label masks out, so both contexts read
    // "Context 4660".
    const std::uint64_t tagged = (std::uint64_t{1} << 56) | 4660;
    manager.build_cam_track_hierarchy(65536, 1, tagged);
    auto& plain = manager.build_cam_track_hierarchy(65536, 1, 4660);
    EXPECT_THAT(consumer.take(),
                ElementsAre(definition_t{view, no_track_uid, 0, "Vantor Timeline"},
                            track(no_track_uid, 1, "Device 0x00010000"), track(1, 2, "PID 1"),
                            track(2, 3, "Context 4660"), track(2, 16, "Context 4660")));
    // The first context took uid 3 and slots 4 to 15, so the second one becomes 16 although its
    // label is the same.
    EXPECT_EQ(plain.uid, 16U) << "the top byte is part of the key";
    EXPECT_EQ(plain.reserved[0], 17U);

    // The second context's slots end at 28, so its three streams get 29 to 31. The large id is
    // written in hex and the small ones in decimal, and an empty name adds no brackets.
    manager.queue_track_uids(65536, 1, 4660, 0xDEADBEEF, queue_type_t::other, "ray");
    manager.queue_track_uids(65536, 1, 4660, 7, queue_type_t::other, "ray");
    manager.queue_track_uids(65536, 1, 4660, 8, queue_type_t::other, "");
    EXPECT_THAT(consumer.take(), ElementsAre(track(16, 29, "Stream 0xdeadbeef (ray)"), track(16, 30, "Stream 7 (ray)"),
                                             track(16, 31, "Stream 8")));
}

TEST(CamHierarchyManager, NeuralQueuesGetTwoTracksOnce) {
    recording_consumer_t consumer;
    cam_hierarchy_manager manager(consumer, 0);
    manager.build_cam_track_hierarchy(1, 2, 3);
    consumer.take();
    const auto pair = manager.queue_track_uids(1, 2, 3, 50, queue_type_t::neural, "neural");
    // Slots 10 and 11 of context 3 are 4 + 10 and 4 + 11.
    EXPECT_EQ(pair, std::make_pair(14U, 15U));
    EXPECT_THAT(consumer.take(), ElementsAre(track(3, 14, "Neural stream (NX)"), track(3, 15, "Neural stream (shader)")));
    // The repeated call finds the queue by its id and has to return the second track as well,
    // without defining anything.
    EXPECT_EQ(manager.queue_track_uids(1, 2, 3, 50, queue_type_t::neural, "neural"), pair);
    EXPECT_TRUE(consumer.take().empty());
}

TEST(CamHierarchyManager, FamiliesChooseTheStreamTrack) {
    // The expected uid is 4 plus the slot: compute is slot 3, so 7. Family 0 shows each type in
    // its own slot, and the other rows show where the redirections lead or that a type such as
    // transfer is left alone.
    const struct {
        vntr_gpu_family_t family;
        queue_type_t type;
        std::uint32_t uid;
        const char* label;
    } cases[] = {
        {0, queue_type_t::compute, 7, "Compute stream"},
        {0, queue_type_t::vertex, 8, "Geometry stream"},
        {0, queue_type_t::non_fragment, 9, "Non-fragment stream"},
        {0, queue_type_t::fragment, 10, "Fragment stream"},
        {0, queue_type_t::transfer, 11, "Transfer stream"},
        {0, queue_type_t::binning, 12, "Geometry and binning phase stream"},
        {0, queue_type_t::main, 13, "Main phase stream"},
        {1, queue_type_t::vertex, 9, "Non-fragment stream"},
        {2, queue_type_t::binning, 9, "Non-fragment stream"},
        {4, queue_type_t::main, 10, "Fragment stream"},
        {3, queue_type_t::compute, 7, "Compute stream"},
        {5, queue_type_t::non_fragment, 8, "Geometry stream"},
        {5, queue_type_t::binning, 8, "Geometry stream"},
        {5, queue_type_t::main, 10, "Fragment stream"},
        {6, queue_type_t::vertex, 12, "Geometry and binning phase stream"},
        {6, queue_type_t::non_fragment, 12, "Geometry and binning phase stream"},
        {6, queue_type_t::fragment, 13, "Main phase stream"},
        {6, queue_type_t::transfer, 11, "Transfer stream"},
    };
    // A new manager per row restarts the uids and clears the used slots; with a shared one, a
    // later queue could reuse a track and define nothing.
    for (const auto& c : cases) {
        recording_consumer_t consumer;
        cam_hierarchy_manager manager(consumer, c.family);
        manager.build_cam_track_hierarchy(1, 2, 3);
        // Drops the view, device, process and context definitions, so that only the stream remains
        // to compare.
        consumer.take();
        EXPECT_EQ(manager.queue_track_uids(1, 2, 3, 40, c.type, "q"), std::make_pair(c.uid, no_track_uid))
            << "family " << c.family << " type " << static_cast<int>(c.type);
        EXPECT_THAT(consumer.take(), ElementsAre(track(3, c.uid, c.label)));
    }
}

TEST(CamHierarchyManager, QueuesSharingASlotShareItsTrack) {
    recording_consumer_t consumer;
    cam_hierarchy_manager manager(consumer, 1);
    manager.build_cam_track_hierarchy(1, 2, 3);
    consumer.take();
    // Family 1 sends both vertex and binning to the non-fragment slot, number 5, which is uid 9.
    // The second queue defines no track, so a single definition is expected for the two.
    const auto vertex = manager.queue_track_uids(1, 2, 3, 40, queue_type_t::vertex, "vertex");
    const auto binning = manager.queue_track_uids(1, 2, 3, 41, queue_type_t::binning, "binning");
    EXPECT_EQ(vertex, std::make_pair(9U, no_track_uid));
    EXPECT_EQ(binning, vertex);
    EXPECT_THAT(consumer.take(), ElementsAre(track(3, 9, "Non-fragment stream")));
    // By now queue 41 is known by its own id, so this goes through the early return rather than
    // the shared slot branch.
    EXPECT_EQ(manager.queue_track_uids(1, 2, 3, 41, queue_type_t::binning, "binning"), vertex);

    // Two neural queues of one context share both neural tracks.
    cam_hierarchy_manager neural(consumer, 0);
    const auto first = neural.queue_track_uids(1, 2, 3, 1, queue_type_t::neural, "");
    // A different queue id, so the slot is found in use and the pair has to come from the stored
    // neural tracks.
    const auto second = neural.queue_track_uids(1, 2, 3, 2, queue_type_t::neural, "");
    EXPECT_EQ(first, std::make_pair(14U, 15U));
    EXPECT_EQ(second, first);
}

TEST(CamHierarchyManager, FixedTracksAreDefinedTheFirstTimeOnly) {
    recording_consumer_t consumer;
    cam_hierarchy_manager manager(consumer, 0);
    // No hierarchy was built beforehand: the first fixed track request creates the view and all
    // parents itself, as the definitions below show.
    EXPECT_EQ(manager.frames_track_uid(1, 2, 3), 4U);
    EXPECT_EQ(manager.frames_track_uid(1, 2, 3), 4U);
    EXPECT_EQ(manager.data_graph_pipeline_track_uid(1, 2, 3), 5U);
    EXPECT_EQ(manager.submissions_track_uid(1, 2, 3), 6U);
    EXPECT_EQ(manager.submissions_track_uid(1, 2, 3), 6U);
    EXPECT_THAT(consumer.take(),
                ElementsAre(definition_t{view, no_track_uid, 0, "Vantor Timeline"},
                            track(no_track_uid, 1, "Device 1"), track(1, 2, "PID 2"), track(2, 3, "Context 3"),
                            track(3, 4, "Frames"), track(3, 5, "Data-Graph Pipeline"), track(3, 6, "Submissions")));
}

TEST(CamHierarchyManager, UnknownFamiliesAndQueueTypesAreInternalErrors) {
    recording_consumer_t consumer;
    cam_hierarchy_manager family7(consumer, 7);
    EXPECT_EQ(check_failure([&] { family7.queue_track_uids(1, 2, 3, 4, queue_type_t::vertex, ""); }),
              "Invalid vntr_gpu_family_t");
    // The failed call above had already built the hierarchy before it reached the family, and the
    // manager goes on working for fixed tracks.
    EXPECT_EQ(check_failure([&] { (void)family7.frames_track_uid(1, 2, 3); }), "") << "fixed tracks need no family";
    cam_hierarchy_manager family1(consumer, 1);
    // The value 9 lies just past the last accepted type. Family 1 rejects it before redirection.
    EXPECT_EQ(check_failure([&] { family1.queue_track_uids(1, 2, 3, 4, static_cast<queue_type_t>(9), ""); }),
              "Invalid queue_type_t");
    cam_hierarchy_manager family0(consumer, 0);
    // Family 0 skips that check and passes the type through unchanged, so the same message comes
    // from the slot lookup.
    EXPECT_EQ(check_failure([&] { family0.queue_track_uids(1, 2, 3, 4, static_cast<queue_type_t>(9), ""); }),
              "Invalid queue_type_t");
}

using link_t = std::pair<std::int32_t, std::int32_t>;
// One second in the unit of the timestamps, nanoseconds.
constexpr std::uint64_t s = 1'000'000'000;

TEST(CamJobLinkIndex, LinksTheSameKeyPairWithinTwoSeconds) {
    cam_job_link_index index;
    int payload = 0;
    // The four jobs at 1.2, 1.7, 1.8 and 1.9 seconds all fall into second 1. The third has another
    // second key and links to nothing, and the fourth links past it to job 2.
    EXPECT_EQ(index.insert_nested_track_entry(s + s / 5, 1, 10, 20, &payload), link_t(1, -1));
    EXPECT_EQ(index.insert_nested_track_entry(s + 7 * s / 10, 1, 10, 20, &payload), link_t(2, 1));
    EXPECT_EQ(index.insert_nested_track_entry(s + 8 * s / 10, 1, 10, 21, &payload), link_t(3, -1));
    EXPECT_EQ(index.insert_nested_track_entry(s + 9 * s / 10, 1, 10, 20, &payload), link_t(4, 2));

    cam_job_link_index kept;
    EXPECT_EQ(kept.insert_nested_track_entry(s, 1, 10, 20, nullptr), link_t(1, -1));
    // Whole seconds count, not the exact distance: 3.5 is in second 3, which keeps buckets from
    // second 1 on, so the job 2.5 seconds earlier is still found.
    EXPECT_EQ(kept.insert_nested_track_entry(3 * s + s / 2, 1, 10, 20, nullptr), link_t(2, 1));
    cam_job_link_index dropped;
    EXPECT_EQ(dropped.insert_nested_track_entry(s, 1, 10, 20, nullptr), link_t(1, -1));
    // Second 4 keeps buckets from second 2 on, so the bucket of second 1 is gone before the
    // search.
    EXPECT_EQ(dropped.insert_nested_track_entry(4 * s, 1, 10, 20, nullptr), link_t(2, -1));
}

TEST(CamJobLinkIndex, GroupsNeverLinkButShareTheNumbering) {
    cam_job_link_index index;
    EXPECT_EQ(index.insert_nested_track_entry(s, 1, 10, 20, nullptr), link_t(1, -1));
    // Same keys and time as job 1 but another group, so there is no link, while the id continues
    // at 2.
    EXPECT_EQ(index.insert_nested_track_entry(s, 2, 10, 20, nullptr), link_t(2, -1));
    EXPECT_EQ(index.insert_nested_track_entry(s, 2, 10, 20, nullptr), link_t(3, 2));
    // Group 1 still remembers job 1; the two jobs of group 2 in between have not replaced it.
    EXPECT_EQ(index.insert_nested_track_entry(s, 1, 10, 20, nullptr), link_t(4, 1));
}

TEST(CamJobLinkIndex, UntimedJobsGoToSecondZeroAndRemoveNothing) {
    cam_job_link_index index;
    constexpr auto none = cam_job_link_index::no_timestamp;
    // Puts a job into second 10, which the untimed jobs that follow must neither find nor remove.
    EXPECT_EQ(index.insert_nested_track_entry(10 * s, 1, 5, 6, nullptr), link_t(1, -1));
    EXPECT_EQ(index.insert_nested_track_entry(none, 1, 5, 6, nullptr), link_t(2, -1)) << "no older bucket";
    EXPECT_EQ(index.insert_nested_track_entry(none, 1, 5, 6, nullptr), link_t(3, 2));
    // The bucket of second 10 stayed; a later second finds it, not second 0's.
    EXPECT_EQ(index.insert_nested_track_entry(11 * s, 1, 5, 6, nullptr), link_t(4, 1));
    // Going back in time: later buckets are neither searched nor removed.
    EXPECT_EQ(index.insert_nested_track_entry(9 * s, 1, 5, 6, nullptr), link_t(5, -1));
    // Second 12 drops the bucket of second 9 and then searches from the newest older one: second
    // 11 holds job 4, which wins over job 1 in second 10.
    EXPECT_EQ(index.insert_nested_track_entry(12 * s, 1, 5, 6, nullptr), link_t(6, 4));
}

TEST(CamJobLinkIndex, UnlinkedIdsShareTheNumbering) {
    cam_job_link_index index;
    EXPECT_EQ(index.take_id(), 1);
    EXPECT_EQ(index.insert_nested_track_entry(s, 1, 10, 20, nullptr), link_t(2, -1));
    EXPECT_EQ(index.take_id(), 3);
    // An unlinked id is no entry: the next job of the pair links to job 2.
    EXPECT_EQ(index.insert_nested_track_entry(s, 1, 10, 20, nullptr), link_t(4, 2));
    // The constructor argument is the last id taken as used, so starting at 2147483646 leaves
    // exactly one id to hand out.
    cam_job_link_index last(2147483646U);
    EXPECT_EQ(last.take_id(), 2147483647);
    EXPECT_EQ(check_failure([&] { (void)last.take_id(); }), "job link id overflow");
}

TEST(CamJobLinkIndex, IdsNeverTurnNegative) {
    cam_job_link_index index(2147483646U);
    EXPECT_EQ(index.insert_nested_track_entry(s, 1, 1, 1, nullptr), link_t(2147483647, -1));
    // The same limit reached through an insert, where the id is drawn from the same counter as
    // take_id.
    EXPECT_EQ(check_failure([&] { (void)index.insert_nested_track_entry(s, 1, 1, 1, nullptr); }),
              "job link id overflow");
}

}  // namespace
}  // namespace corlith::ds::perfetto
