/*
 * Checks how devices, contexts and queues registered with the metadata tracker become a tree of
 * tracks in the report stream. Tests register records, resolve the queues, look up tracks and,
 * where output matters, call `finish()` and read the stream back. Tracks are identified by name
 * and parent, so a wrong uid or a wrong place in the tree both show. Other tests cover dropped
 * queues, inconsistent metadata and definitions with very long names.
 */
#include "analysis/cam/perfetto_metadata_tracker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "render_stage_test_support.h"

namespace corlith::analysis::cam {
namespace {

using testing::failure_of;
using testing::written_track_t;

using tracker_t = perfetto_metadata_tracker_t<cam_report_stream_writer_t>;

constexpr vm_uid_t vm{5};

// Returns title and description pairs in the order collected. Category and severity are checked on
// the way, so every test that compares texts also requires low-severity cam warnings.
std::vector<std::pair<std::string, std::string>> texts_of(const images::warning_tracker_t& warnings) {
    std::vector<std::pair<std::string, std::string>> result;
    for (const auto& warning : warnings.warnings) {
        EXPECT_EQ(warning.category, warning_category_t::cam);
        EXPECT_EQ(warning.severity, warning_severity_t::low);
        result.emplace_back(warning.title, warning.description);
    }
    return result;
}

// Adds a lookup by name and parent to the stream fixture. The name alone is not enough, since
// "Compute stream" or "Frames" can occur under several contexts.
class perfetto_metadata_tracker_test : public testing::report_stream_fixture_t {
protected:
    /// The uid of the track named `name` under `parent`; fails when there is
    /// not exactly one.
    static std::uint32_t uid_of(const std::vector<written_track_t>& tracks, const std::string& name,
                                std::uint32_t parent) {
        std::vector<std::uint32_t> found;
        for (const auto& track : tracks) {
            if (track.name == name && track.parent == parent) {
                found.push_back(track.uid);
            }
        }
        EXPECT_EQ(found.size(), 1U) << name << " under " << parent;
        // A failed lookup returns the same value that stands for "no parent". A nested call then
        // searches among the root tracks, but the failure has already been recorded above.
        return found.empty() ? cam_invalid_uid : found.front();
    }
};

// Tracks are defined by ascending queue type, and queues of equal type keep the order in which
// they were added. The fragment queue comes in first with type 4 and so is defined last.
TEST_F(perfetto_metadata_tracker_test, queues_are_resolved_by_type_in_arrival_order) {
    tracker_t tracker(vm, *writer_, warnings_);
    tracker.add_hw_device({1, 100, 0});
    for (std::uint64_t i = 0; i < 4; ++i) {
        // Contexts 10 to 13 share device 1 and process 7 and carry the handles 20 to 23, which
        // appear in the track names.
        tracker.add_hw_context({10 + i, 1, 7, 20 + i, 0});
    }
    // Types 4, 0, 0 and 2, each queue on a context of its own.
    tracker.add_hw_queue({31, 10, 1, 4, "fragment"});
    tracker.add_hw_queue({32, 11, 1, 0, "compute"});
    tracker.add_hw_queue({33, 12, 1, 0, "compute"});
    tracker.add_hw_queue({34, 13, 1, 2, "tiler"});
    // Nothing is defined before the queues are resolved.
    EXPECT_EQ(tracker.find_event_track(31, std::nullopt).track, cam_invalid_uid);
    tracker.resolve_hw_queues();
    const hw_event_track_t fragment = tracker.find_event_track(31, std::nullopt);
    const hw_event_track_t first_compute = tracker.find_event_track(32, std::nullopt);
    const hw_event_track_t second_compute = tracker.find_event_track(33, std::nullopt);
    const hw_event_track_t tiler = tracker.find_event_track(34, std::nullopt);
    finish();

    ASSERT_FALSE(items_.empty());
    EXPECT_EQ(items_.front().token, 0U);
    const auto written = tracks();
    std::vector<std::string> names;
    for (const auto& track : written) {
        names.push_back(track.name);
    }
    // A parent is written just before the first track that needs it, and only once: the device and
    // process lead, then each context is followed by its stream. The stream names come from the
    // queue type (0, 2 and 4 here), not from the name given to the queue.
    EXPECT_EQ(names, (std::vector<std::string>{"Device 100", "PID 7", "Context 21", "Compute stream", "Context 22",
                                               "Compute stream", "Context 23", "Non-fragment stream", "Context 20",
                                               "Fragment stream"}));
    const std::uint32_t device = uid_of(written, "Device 100", cam_invalid_uid);
    const std::uint32_t process = uid_of(written, "PID 7", device);
    EXPECT_EQ(first_compute.track, uid_of(written, "Compute stream", uid_of(written, "Context 21", process)));
    EXPECT_EQ(second_compute.track, uid_of(written, "Compute stream", uid_of(written, "Context 22", process)));
    EXPECT_EQ(tiler.track, uid_of(written, "Non-fragment stream", uid_of(written, "Context 23", process)));
    EXPECT_EQ(fragment.track, uid_of(written, "Fragment stream", uid_of(written, "Context 20", process)));
    // The context pointer is dereferenced next, so a null one has to stop the test here.
    ASSERT_NE(fragment.context, nullptr);
    EXPECT_EQ(fragment.context->id, 10U);
    EXPECT_EQ(tiler.context->id, 13U);

    // The report reads the stream back as one view with that tree.
    const auto read = model();
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->view_uid, 20220613U);
    EXPECT_EQ(read->vm_uid, 5U);
    EXPECT_EQ(read->view_name, "Vantor Timeline");
    EXPECT_EQ(read->process_utid, -1);
    ASSERT_EQ(read->tracks.size(), 1U);
    // The single root is the device, its first child is the process, and the four children of that
    // are the contexts.
    EXPECT_EQ(read->tracks[0].children.at(0).children.size(), 4U);
    EXPECT_TRUE(decode_warnings_.warnings.empty());
    EXPECT_TRUE(warnings_.warnings.empty());
}

// Both queues point to context 9, which was never added. Each warning names its queue, so the two
// texts differ and both are kept.
TEST_F(perfetto_metadata_tracker_test, queues_of_a_missing_context_are_dropped_with_a_warning_each) {
    tracker_t tracker(vm, *writer_, warnings_);
    tracker.add_hw_device({1, 100, 0});
    tracker.add_hw_queue({5, 9, 1, 0, "a"});
    tracker.add_hw_queue({6, 9, 2, 0, "b"});
    tracker.resolve_hw_queues();
    EXPECT_EQ(tracker.find_event_track(5, std::nullopt).track, cam_invalid_uid);
    EXPECT_EQ(tracker.find_event_track(6, 0).context, nullptr);
    finish();
    EXPECT_EQ(texts_of(warnings_),
              (std::vector<std::pair<std::string, std::string>>{
                  {"Vantor Timeline", "hw queue #5 has a reference to undefined hw context #9"},
                  {"Vantor Timeline", "hw queue #6 has a reference to undefined hw context #9"}}));
    // Registering a device writes nothing by itself. With every queue dropped, not even the view
    // is defined.
    EXPECT_TRUE(items_.empty());
}

// The context exists but refers to device 3, which does not. The warning names the context and not
// the queue, which is why two queues produce the same text.
TEST_F(perfetto_metadata_tracker_test, without_a_device_nothing_is_defined) {
    tracker_t tracker(vm, *writer_, warnings_);
    tracker.add_hw_context({10, 3, 7, 20, 0});
    tracker.add_hw_queue({5, 10, 1, 0, "a"});
    tracker.add_hw_queue({6, 10, 2, 4, "b"});
    tracker.resolve_hw_queues();
    EXPECT_EQ(tracker.hierarchy_manager(), nullptr);
    EXPECT_EQ(tracker.find_event_track(5, std::nullopt).track, cam_invalid_uid);
    finish();
    // Both queues warn with the same text; the collector keeps it once.
    EXPECT_EQ(texts_of(warnings_),
              (std::vector<std::pair<std::string, std::string>>{
                  {"Vantor Timeline", "hw context #10 has a reference to undefined hw device #3"}}));
    EXPECT_TRUE(items_.empty());
}

// Compares a queue of type 0, which has one track, with a queue of type 6, which has a second one
// in `alt_track`. Queue 40 must return its only track for any stage.
TEST_F(perfetto_metadata_tracker_test, the_stage_value_selects_the_second_track) {
    tracker_t tracker(vm, *writer_, warnings_);
    tracker.add_hw_device({1, 100, 0});
    tracker.add_hw_context({10, 1, 7, 20, 2});
    tracker.add_hw_queue({40, 10, 1, 0, "compute"});
    tracker.add_hw_queue({41, 10, 2, 6, "neural"});
    tracker.resolve_hw_queues();
    const resolved_hw_queue_t* compute = tracker.find_hw_queue(40);
    const resolved_hw_queue_t* neural = tracker.find_hw_queue(41);
    ASSERT_NE(compute, nullptr);
    ASSERT_NE(neural, nullptr);
    // The table below proves something only if queue 40 has no second track and queue 41 has two
    // different ones, so these are conditions for going on.
    ASSERT_EQ(compute->alt_track, cam_invalid_uid);
    ASSERT_NE(neural->alt_track, cam_invalid_uid);
    ASSERT_NE(neural->alt_track, neural->track);

    struct stage_case {
        std::uint64_t queue;
        std::optional<std::int32_t> stage;
        cam_track_uid_t expected;
    };
    // For queue 41 the stages 0 and 15 select the second track. The values 1, -1 and 16 and a
    // missing stage select the first, so neighbours of the two special values are covered as well.
    const std::vector<stage_case> cases = {
        {40, 15, compute->track},         {40, 0, compute->track},
        {40, 1, compute->track},          {40, std::nullopt, compute->track},
        {41, 0, neural->alt_track},       {41, 15, neural->alt_track},
        {41, 1, neural->track},           {41, std::nullopt, neural->track},
        {41, -1, neural->track},          {41, 16, neural->track},
    };
    for (const auto& c : cases) {
        const hw_event_track_t found = tracker.find_event_track(c.queue, c.stage);
        // The -99 only marks a missing stage in the failure message; no case uses it as a real
        // stage.
        EXPECT_EQ(found.track, c.expected) << c.queue << " " << c.stage.value_or(-99);
        EXPECT_EQ(found.context, tracker.find_hw_context(10));
    }
    const hw_event_track_t unknown = tracker.find_event_track(42, 0);
    EXPECT_EQ(unknown.track, cam_invalid_uid);
    EXPECT_EQ(unknown.context, nullptr);
}

// Asks for the same frames track repeatedly and for two contexts of one process. Later calls must
// return the first uid without writing a second definition.
TEST_F(perfetto_metadata_tracker_test, frames_are_announced_once_per_context) {
    tracker_t tracker(vm, *writer_, warnings_);
    tracker.add_hw_device({1, 100, 0});
    // No queue was added, so resolving defines no stream track and the frames calls below start
    // from an empty tree.
    tracker.resolve_hw_queues();
    // The first frame defines the view and the context's parents too.
    const cam_track_uid_t first = tracker.get_frames_track(100, 7, 20);
    EXPECT_EQ(tracker.get_frames_track(100, 7, 20), first);
    EXPECT_EQ(tracker.get_frames_track(100, 7, 20), first);
    const cam_track_uid_t second = tracker.get_frames_track(100, 7, 21);
    EXPECT_NE(second, first);
    EXPECT_EQ(tracker.get_frames_track(100, 7, 21), second);
    finish();
    ASSERT_FALSE(items_.empty());
    EXPECT_EQ(items_.front().token, 0U);
    const auto written = tracks();
    const std::uint32_t process = uid_of(written, "PID 7", uid_of(written, "Device 100", cam_invalid_uid));
    EXPECT_EQ(first, uid_of(written, "Frames", uid_of(written, "Context 20", process)));
    EXPECT_EQ(second, uid_of(written, "Frames", uid_of(written, "Context 21", process)));
    // The lookups above find one "Frames" track under each context; this count rules out further
    // ones anywhere else in the tree.
    EXPECT_EQ(std::count_if(written.begin(), written.end(), [](const auto& t) { return t.name == "Frames"; }), 2);
    // Device, process, two contexts and two frames tracks. The second context reuses the parents
    // written for the first.
    EXPECT_EQ(written.size(), 6U);
}

// Each case gets a tracker of its own, so a failure in one leaves no metadata for the next. The
// expected messages are compared in full, which ties the test to the wording of the failed checks.
TEST_F(perfetto_metadata_tracker_test, inconsistent_metadata_fails) {
    struct failure_case {
        std::string name;
        std::function<void(tracker_t&)> action;
        std::string message;
    };
    const std::vector<failure_case> cases = {
        {"a second device",
         [](tracker_t& t) {
             t.add_hw_device({1, 100, 0});
             t.add_hw_device({2, 101, 0});
         },
         "cam_hierarchy_manager == nullptr"},
        {"a repeated device id",
         [](tracker_t& t) {
             // Both the id and the limit of one device are violated here. The expected message is
             // that of the id, so a repeated id has to be noticed before the second device is.
             t.add_hw_device({1, 100, 0});
             t.add_hw_device({1, 100, 0});
         },
         "inserted"},
        {"a repeated context id",
         [](tracker_t& t) {
             t.add_hw_context({10, 1, 7, 20, 0});
             t.add_hw_context({10, 1, 8, 21, 0});
         },
         "inserted"},
        {"frames before any device", [](tracker_t& t) { (void)t.get_frames_track(100, 7, 20); },
         "cam_hierarchy_manager != nullptr"},
        {"two queues with one id",
         [](tracker_t& t) {
             t.add_hw_device({1, 100, 0});
             t.add_hw_context({10, 1, 7, 20, 0});
             t.add_hw_queue({5, 10, 1, 0, "a"});
             t.add_hw_queue({5, 10, 2, 4, "b"});
             t.resolve_hw_queues();
         },
         "inserted"},
        // The hierarchy's own checks pass through.
        {"an unknown family",
         [](tracker_t& t) {
             t.add_hw_device({1, 100, 9});
             t.add_hw_context({10, 1, 7, 20, 0});
             t.add_hw_queue({5, 10, 1, 0, "a"});
             t.resolve_hw_queues();
         },
         "Invalid vntr_gpu_family_t"},
    };
    for (const auto& c : cases) {
        tracker_t tracker(vm, *writer_, warnings_);
        EXPECT_EQ(failure_of([&] { c.action(tracker); }), c.message) << c.name;
    }
}

// Writes extreme uids and names of 1000, 5000 and 0 characters, then reads all of them back
// unchanged.
TEST_F(perfetto_metadata_tracker_test, definitions_of_any_size_fit_their_reservation) {
    tracker_t tracker(vm_uid_t{0xFFFFFFFFFFFFFFFFULL}, *writer_, warnings_);
    // The view is defined directly here, without a device or a queue, so the tracks below need no
    // hierarchy either.
    tracker.define_view(0xFFFFFFFFU, std::string(1000, 'v'));
    // The view uid of a track is not part of its record.
    tracker.define_track(1, cam_invalid_uid, 0x80000000U, std::string(5000, 'x'));
    // The parent comes before the track's own uid in this call. `write_track_definition` below
    // takes the uid first and the parent second, so the two argument orders must not be mixed up.
    tracker.define_track(2, 0x80000000U, 0xFFFFFFFEU, "");
    write_track_definition(*writer_, 7, 0xFFFFFFFEU, "seven");
    finish();
    // Each record is uid, parent, name. The three tracks form a chain, with 0x80000000 as the root
    // and 7 at the end. The view uids 1 and 2 appear nowhere.
    EXPECT_EQ(tracks(), (std::vector<written_track_t>{{0x80000000U, cam_invalid_uid, std::string(5000, 'x')},
                                                      {0xFFFFFFFEU, 0x80000000U, ""},
                                                      {7, 0xFFFFFFFEU, "seven"}}));
    const auto read = model();
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->view_uid, 0xFFFFFFFFU);
    EXPECT_EQ(read->vm_uid, 0xFFFFFFFFFFFFFFFFULL);
    EXPECT_EQ(read->view_name, std::string(1000, 'v'));
    EXPECT_EQ(read->process_utid, -1);
    EXPECT_TRUE(decode_warnings_.warnings.empty());
}

// Records can arrive in any order: context 12 is added before its device, and context 11 names
// device 4, which is never added. Neither fails, since the references matter only when queues are
// resolved.
TEST_F(perfetto_metadata_tracker_test, devices_and_contexts_can_be_read_back) {
    tracker_t tracker(vm, *writer_, warnings_);
    EXPECT_EQ(tracker.hierarchy_manager(), nullptr);
    tracker.add_hw_context({12, 1, 7, 22, 3});
    tracker.add_hw_device({1, 100, 2});
    tracker.add_hw_context({10, 1, 8, 20, 1});
    tracker.add_hw_context({11, 4, 9, 21, 2});
    EXPECT_NE(tracker.hierarchy_manager(), nullptr);
    EXPECT_EQ(tracker.vm_uid(), vm);
    std::vector<std::uint64_t> order;
    for (const hw_context_record_t* context : tracker.hw_contexts()) {
        order.push_back(context->id);
    }
    // Contexts come back in the order they were added, not sorted by id.
    EXPECT_EQ(order, (std::vector<std::uint64_t>{12, 10, 11}));
    EXPECT_EQ(*tracker.hw_contexts()[1], (hw_context_record_t{10, 1, 8, 20, 1}));
    ASSERT_NE(tracker.find_hw_device(1), nullptr);
    EXPECT_EQ(*tracker.find_hw_device(1), (hw_device_record_t{1, 100, 2}));
    EXPECT_EQ(tracker.find_hw_device(4), nullptr);
    EXPECT_EQ(tracker.hw_devices().size(), 1U);
    // The hierarchy manager uses the device handle, not its id.
    EXPECT_EQ(tracker.get_frames_track(100, 8, 20), tracker.hierarchy_manager()->frames_track_uid(100, 8, 20));
}

}  // namespace
}  // namespace corlith::analysis::cam
