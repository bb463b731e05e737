#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "analysis/cam/cam_input_streams.h"
#include "analysis/cam/gpulayers_timeline_tracker.h"
#include "core/logging/recording_log_sink.h"
#include "db/read/db_structure_base.h"
#include "db/write/db_structure_base.h"
#include "render_stage_test_support.h"
#include "modules/db/src/testing/db_test_support.h"

namespace corlith::analysis::cam {
namespace {

using testing::bytes_t;
using testing::failure_of;
using testing::field_encoder_t;

constexpr std::int32_t pid = 7;
constexpr std::uint64_t context_handle = 0xABCDEF;
constexpr std::uint64_t stream_key = 9;
constexpr std::uint64_t work_item_token = 3;
constexpr std::uint64_t context_key_token = 4;

bytes_t device_record(std::int32_t process = pid, std::uint64_t device = context_handle) {
    field_encoder_t e;
    e.byte(10).byte(0).u64(stream_key).u64(device).i64(process).u32(0).u32(0).u32(0).text("Vantor-GZOR");
    return e.done();
}

bytes_t frame_record(std::uint64_t id) {
    field_encoder_t e;
    e.byte(0).byte(0).u64(stream_key).u64(id).u64(context_handle).u64(0);
    return e.done();
}

bytes_t dispatch_record(std::uint64_t id) {
    field_encoder_t e;
    e.byte(3).u64(stream_key).u64(id).u64(1).u64(2).u64(3).u64(1).text("d");
    return e.done();
}

enum class test_root_key_t : std::uint64_t {};
using write_root_t = db::write::db_root_base_t<test_root_key_t, db::write::single_threaded_writer_strategy_t>;
using read_root_t = db::read::db_root_base_t<test_root_key_t>;

struct timed_record_t {
    std::int64_t timestamp;
    bytes_t bytes;
};

class linked_job_test : public testing::report_stream_fixture_t {
protected:
    void SetUp() override {
        report_stream_fixture_t::SetUp();
        metadata_.emplace(vm_uid_t{3}, *writer_, warnings_);
        metadata_->add_hw_device({1, 100, 0});
        metadata_->add_hw_context({10, 1, pid, context_handle, 2});
        metadata_->add_hw_context({11, 1, 8, 0x55, 2});
        metadata_->add_hw_queue({40, 10, 1, 0, "compute"});
        metadata_->add_hw_queue({41, 11, 1, 0, "compute"});
        metadata_->resolve_hw_queues();
        track_ = metadata_->find_event_track(40, std::nullopt).track;
        ASSERT_NE(track_, cam_invalid_uid);
    }

    /// The tracker over a GPU-layers timeline stream holding `records`, or
    /// without timeline when `records` is empty.
    void make_trackers(const std::vector<timed_record_t>& records) {
        std::optional<db::read::db_sorted_stream_reader_t> cursor;
        if (!records.empty()) {
            const std::string n = std::to_string(databases_++);
            const auto index_path = db_dir_.path() / ("index-" + n + ".db");
            const auto data_path = db_dir_.path() / ("data-" + n + ".db");
            const db::no_feature_flags_t flags;
            {
                auto root =
                    write_root_t::create(flags, db::testing::open_sink(index_path), db::testing::open_sink(data_path));
                auto stream = root->add_directory(test_root_key_t{gpulayers_timeline_metadata_key}).open_stream(3);
                std::uint64_t sequence = 0;
                for (const auto& record : records) {
                    stream->write_record(record.timestamp, sequence++, {}, record.bytes);
                }
                stream->close();
                root->close();
            }
            read_root_.emplace(read_root_t::open(flags, index_path, data_path));
            const auto directory = read_root_->find_top_directory(test_root_key_t{gpulayers_timeline_metadata_key});
            EXPECT_TRUE(directory.has_value());
            const auto per_vm = open_vm_stream_directory(*read_root_, *directory);
            cursor.emplace(open_sorted_stream_reader(*read_root_, per_vm.child_id(vm_uid_t{3})));
        }
        gpulayers_.emplace(*writer_, std::move(cursor), *metadata_, job_ids_, warnings_);
        events_.emplace(*metadata_, *writer_, warnings_, job_ids_, &*gpulayers_);
    }

    void apply(const bytes_t& bytes, std::int64_t ts) {
        auto record = decode_gpulayers_timeline_record(bytes);
        gpulayers_->on_record(record, ts);
    }

    hw_event_record_t event(std::uint64_t event_id, std::optional<std::uint64_t> render_pass = 5,
                            std::optional<std::int32_t> stage = std::nullopt) const {
        hw_event_record_t e;
        e.hw_queue_id = 40;
        e.submission_id = 1;
        e.event_id = event_id;
        e.render_pass_handle = render_pass;
        e.stage_value = stage;
        return e;
    }

    void link(std::uint64_t handle, std::int64_t start, std::int64_t end, std::uint64_t event_id = 1,
              const hw_context_record_t* context = nullptr, std::optional<std::uint64_t> render_pass = 5) {
        add_timeline_linked_job(*events_, event(event_id, render_pass), track_,
                                context != nullptr ? *context : *metadata_->find_hw_context(10), handle, start, end);
    }

    /// The metadata items of `token`, in order.
    std::vector<bytes_t> items_of(std::uint64_t token) const {
        std::vector<bytes_t> result;
        for (const auto& item : items_) {
            if (item.token == token) {
                result.push_back(item.bytes);
            }
        }
        return result;
    }

    /// The work-item uid and context-key id of each linked job (kind 1), or
    /// nothing for a labelled job (kind 0), in index order.
    std::vector<std::optional<std::pair<std::uint64_t, std::uint64_t>>> links() {
        const auto reader = report_db::open_report_database(dir_.path() / "index.db", dir_.path() / "data.db");
        std::vector<std::optional<std::pair<std::uint64_t, std::uint64_t>>> result;
        for (auto records = db::read::open_sorted_stream_reader(reader, stream_id_); records.valid();
             records.advance()) {
            cam_record_reader_t r(records.bytes());
            (void)r.u32();
            EXPECT_EQ(r.u32(), track_);
            (void)r.i64();
            (void)r.i64();
            const std::uint8_t kind = r.byte();
            if (kind == 1) {
                const std::uint64_t uid = r.u64();
                result.emplace_back(std::make_pair(uid, r.u64()));
            } else {
                EXPECT_EQ(kind, 0U);
                result.emplace_back(std::nullopt);
            }
        }
        return result;
    }

    using link_t = std::optional<std::pair<std::uint64_t, std::uint64_t>>;

    int databases_ = 0;
    temporary_directory_t db_dir_ = create_temporary_directory("lumetra-gpulayers-timeline-%%%%-%%%%");
    std::optional<read_root_t> read_root_;
    std::optional<perfetto_metadata_tracker_t<cam_report_stream_writer_t>> metadata_;
    cam_job_id_state_t job_ids_;
    std::optional<gpulayers_timeline_tracker_t> gpulayers_;
    std::optional<perfetto_events_tracker_t> events_;
    cam_track_uid_t track_ = cam_invalid_uid;
};

TEST_F(linked_job_test, the_timeline_is_read_on_demand_up_to_the_look_ahead) {
    make_trackers({{0, device_record()},
                   {10, frame_record(1)},
                   {20, dispatch_record(100)},
                   {30'000'000, frame_record(2)},
                   {30'000'000, dispatch_record(250)},
                   {30'000'010, dispatch_record(200)},
                   {60'000'000, frame_record(3)}});
    auto& tracker = *gpulayers_;
    EXPECT_EQ(tracker.max_timestamp, gpulayers_timeline_tracker_t::before_start);

    // Reads through the first record past end + 10 ms.
    link(100, 0, 5);
    EXPECT_EQ(tracker.max_timestamp, 30'000'000);
    const auto holds = [&](std::uint64_t frame, std::uint64_t id) {
        const auto& dispatches =
            tracker.streams.at(stream_key).devices.at(context_handle).work_items[gpu_work_kind::dispatches];
        const auto found = dispatches.find(frame);
        return found != dispatches.end() && found->second.contains(id);
    };
    EXPECT_FALSE(holds(2, 250));
    // At equality reading goes on, and a record at the time of the last one
    // is taken ...
    link(100, 1, 20'000'000, 2);
    EXPECT_EQ(tracker.max_timestamp, 30'000'010);
    EXPECT_TRUE(holds(2, 250));
    // ... above it nothing is read.
    link(200, 2, 20'000'000, 3);
    EXPECT_EQ(tracker.max_timestamp, 30'000'010);
    EXPECT_EQ(tracker.handle_uids, (std::unordered_map<std::uint64_t, std::uint64_t>{{100, 1}, {200, 2}}));

    finish();
    // Each item is described once, with its uid and frame.
    const auto items = items_of(work_item_token);
    ASSERT_EQ(items.size(), 2U);
    EXPECT_EQ(items[0], testing::concat({{0x01, 0x01, 0x00, 0x00, 0x01, 0x01, 0x02, 0x03, 0x01, 0x01, 'd'}}));
    EXPECT_EQ(items[1][0], 0x02);
    EXPECT_EQ(items[1][1], 0x02);
    EXPECT_EQ(links(), (std::vector<link_t>{std::pair{1, 0}, std::pair{1, 0}, std::pair{2, 0}}));
    // The work items decode through the report's reader.
    const auto read = model();
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->work_items.at(1).payload, (cam_work_payload_t{compute_dispatch_payload_t{{1, 2, 3}}}));
    EXPECT_EQ(read->context_keys.at(0), (report::context_key_t{std::nullopt, 5, std::nullopt, std::nullopt}));
}

TEST_F(linked_job_test, the_look_ahead_of_an_end_near_the_largest_time_is_the_rest_of_the_timeline) {
    constexpr std::int64_t max64 = std::numeric_limits<std::int64_t>::max();
    make_trackers({{0, device_record()}, {10, frame_record(1)}, {max64 - 100, frame_record(2)},
                   {max64 - 100, dispatch_record(300)}});
    auto& tracker = *gpulayers_;
    // end + 10 ms would pass the range: every record is read.
    catch_up_timeline(tracker, max64 - 1000);
    EXPECT_EQ(tracker.max_timestamp, max64 - 100);
    EXPECT_FALSE(tracker.timeline_cursor->valid());
    catch_up_timeline(tracker, max64);
    EXPECT_EQ(tracker.max_timestamp, max64 - 100);
}

TEST_F(linked_job_test, a_handle_found_nowhere_stays_a_labelled_job) {
    make_trackers({});
    apply(device_record(), 0);
    apply(frame_record(1), 10);
    link(300, 20, 30);
    apply(dispatch_record(300), 40);
    link(300, 50, 60, 2);
    EXPECT_EQ(gpulayers_->handle_uids.at(300), 0U);
    finish();
    EXPECT_TRUE(items_of(work_item_token).empty());
    EXPECT_EQ(links(), (std::vector<link_t>{std::nullopt, std::nullopt}));
}

TEST_F(linked_job_test, a_process_without_timeline_warns_once_and_searches_again) {
    make_trackers({});
    const hw_context_record_t& other = *metadata_->find_hw_context(11);
    logging::recording_log_sink_t sink;
    {
        const logging::scoped_log_sink_t guard(&sink);
        link(300, 20, 30, 1, &other);
        link(300, 40, 50, 2, &other);
        // A timeline for the process, but no device with the context's handle.
        apply(device_record(8, 0x66), 60);
        link(300, 70, 80, 3, &other);
    }
    const std::vector<std::string> expected = {
        "Could not find matching Timeline context for Perfetto context in process 8 with handle 0x55",
        "Could not find matching Perfetto context for timeline device in process 8 with handle 0x66"};
    EXPECT_EQ(sink.texts(logging::log_level_t::warn), expected);
    EXPECT_FALSE(gpulayers_->handle_uids.contains(300));
    finish();
    EXPECT_EQ(links(), (std::vector<link_t>{std::nullopt, std::nullopt, std::nullopt}));
}

TEST_F(linked_job_test, equal_context_keys_share_one_id) {
    make_trackers({});
    apply(device_record(), 0);
    apply(frame_record(1), 10);
    for (const std::uint64_t id : {1, 2, 3}) {
        apply(dispatch_record(id), 20);
    }
    link(1, 30, 40, 1, nullptr, 5);
    link(2, 40, 50, 2, nullptr, 5);
    link(3, 50, 60, 3, nullptr, std::nullopt);
    finish();
    EXPECT_EQ(links(), (std::vector<link_t>{std::pair{1, 0}, std::pair{2, 0}, std::pair{3, 1}}));
    const auto keys = items_of(context_key_token);
    ASSERT_EQ(keys.size(), 2U);
    EXPECT_EQ(keys[0], (bytes_t{0x00, 0x00, 0x01, 0x05, 0x00, 0x00}));
    EXPECT_EQ(keys[1], (bytes_t{0x01, 0x00, 0x00, 0x00, 0x00}));
}

TEST_F(linked_job_test, a_match_drops_frames_eight_or_more_behind_it) {
    struct window_case {
        std::uint64_t matched_frame;
        std::deque<std::uint64_t> history_after;
        bool frame_10_kept;
    };
    const std::vector<window_case> cases = {
        {18, {18, 20}, false},
        {17, {10, 17, 20}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.matched_frame);
        make_trackers({});
        apply(device_record(), 0);
        for (const std::uint64_t frame : {std::uint64_t{10}, c.matched_frame, std::uint64_t{20}}) {
            apply(frame_record(frame), static_cast<std::int64_t>(frame));
            apply(dispatch_record(1000 + frame), static_cast<std::int64_t>(frame));
        }
        link(1000 + c.matched_frame, 30, 40);
        auto& device = gpulayers_->streams.at(stream_key).devices.at(context_handle);
        EXPECT_EQ(device.frame_history, c.history_after);
        const auto& dispatches = device.work_items[gpu_work_kind::dispatches];
        EXPECT_EQ(dispatches.contains(10), c.frame_10_kept);
        EXPECT_TRUE(dispatches.contains(20));
        EXPECT_TRUE(dispatches.contains(c.matched_frame));
        events_.reset();
        gpulayers_.reset();
    }
}

TEST_F(linked_job_test, broken_timelines_fail) {
    make_trackers({{500, device_record()}});
    gpulayers_->max_timestamp = 1000;
    EXPECT_EQ(failure_of([&] { link(1, 0, 2000); }),
              "(max_timestamp == delta_timestamp_t::before_start) || (index.index.timestamp >= max_timestamp)");

    events_.reset();
    gpulayers_.reset();
    make_trackers({{0, device_record()}, {10, bytes_t{13, 0}}});
    EXPECT_EQ(failure_of([&] { link(1, 0, 20); }), "Invalid index for tag list");
}

}  // namespace
}  // namespace corlith::analysis::cam
