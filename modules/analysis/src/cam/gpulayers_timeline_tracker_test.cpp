/*
 * Tests how GPU timeline records become Frames, Submissions and Data-Graph Pipeline jobs, and how
 * GPU work is stored per device. Byte builders encode records in the capture layout; the fixture
 * decodes each one and hands it with a timestamp to a tracker it creates on first use. The tests
 * then inspect the tracker's state directly, or finish the report and read the jobs back from the
 * database. A device must be declared before its frames and submits, and a pipeline before its
 * sessions. Records that break such rules are expected to fail with the text of the violated
 * condition.
 */
#include "analysis/cam/gpulayers_timeline_tracker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

// The fixture registers one hardware context for this pid and handle pair, so a device declared
// with both gets tracks and jobs. Tests that want a device without a context use process 8 with
// another handle.
constexpr std::uint64_t gpu_id = 100;
constexpr std::int32_t pid = 7;
constexpr std::uint64_t handle = 0xABCDEF;
constexpr std::uint64_t stream_a = 9;
constexpr std::uint64_t stream_b = 11;

// ---------------------------------------------------------------------------
// Records as capture conversion writes them

void pids(field_encoder_t& e, std::optional<identifier_triple_t> triple) {
    // A presence byte comes first and the three ids follow only when it is 1, so an absent triple
    // takes a single zero byte.
    e.byte(triple ? 1 : 0);
    if (triple) {
        e.u32((*triple)[0]).u32((*triple)[1]).u32((*triple)[2]);
    }
}

void labels(field_encoder_t& e, const std::vector<std::string>& texts) {
    // The 64-bit count is written even for an empty list; without it the reader would take the
    // bytes that follow for a count.
    e.u64(texts.size());
    for (const auto& text : texts) {
        e.text(text);
    }
}

bytes_t device_record(std::uint64_t stream, std::uint64_t device, std::int32_t process,
                      const std::string& name = "Vantor-GZOR", std::optional<identifier_triple_t> triple = {}) {
    field_encoder_t e;
    // The leading byte of each record selects its kind, here 10 for a device declaration. The
    // field order and widths after it have to match what decode_gpulayers_timeline_record() reads.
    e.byte(10);
    pids(e, triple);
    e.u64(stream).u64(device).i64(process).u32(1).u32(2).u32(3).text(name);
    return e.done();
}

bytes_t frame_record(std::uint64_t stream, std::uint64_t id, std::uint64_t device = handle) {
    field_encoder_t e;
    // The id names the frame that begins with this record. The job written in response covers the
    // frame before it: on a new device, a record with id 1 closes frame 0.
    e.byte(0).byte(0).u64(stream).u64(id).u64(device).u64(0);
    return e.done();
}

bytes_t submit_record(std::uint64_t stream, std::uint64_t value, std::uint64_t device = handle) {
    field_encoder_t e;
    e.byte(1).byte(0).u64(stream).u64(device).u64(value).u64(0);
    return e.done();
}

bytes_t dispatch_record(std::uint64_t stream, std::uint64_t id, const std::vector<std::string>& texts = {}) {
    field_encoder_t e;
    // Work records carry a stream but no device handle, unlike frame and submit records. The
    // tracker has to take the device from an earlier frame or submit on that stream.
    e.byte(3).u64(stream).u64(id).u64(8).u64(4).u64(1);
    labels(e, texts);
    return e.done();
}

bytes_t render_pass_record(std::uint64_t stream, std::uint64_t id) {
    field_encoder_t e;
    e.byte(2).u64(stream).u64(id).u32(1).u32(2).u32(3).u32(4);
    labels(e, {"pass"});
    // One attachment follows the labels: the count 1, then the number 6 and three flag bytes. It
    // decodes to {6, true, false, true}.
    e.u64(1).u32(6).byte(1).byte(0).byte(1);
    return e.done();
}

bytes_t buffer_transfer_record(std::uint64_t stream, std::uint64_t id) {
    field_encoder_t e;
    e.byte(6).u64(stream).u64(id).u64(64).u32(1);
    labels(e, {"x"});
    return e.done();
}

bytes_t dg_dispatch_record(std::uint64_t stream, std::uint64_t id, std::uint64_t session) {
    field_encoder_t e;
    e.byte(9).u64(stream).u64(id).u64(session);
    labels(e, {});
    return e.done();
}

// Identity keys of a pipeline, each of which may be missing: an empty byte block or an empty
// optional means no key. Two pipelines that share any present key get the same pipeline uid.
struct pipeline_keys_t {
    bytes_t bytes_a;
    bytes_t bytes_b;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> pair;
    std::optional<std::uint64_t> value;
};

bytes_t pipeline_record(std::uint64_t stream, std::uint64_t pipeline, const pipeline_keys_t& keys,
                        std::uint64_t device = handle, std::uint64_t duration = 5) {
    field_encoder_t e;
    e.byte(11);
    pids(e, {});
    // Block B goes before block A here, the reverse of their order in pipeline_keys_t and in the
    // job record that decode_full_job() reads. Swapping them would still encode, but the keys
    // would land in the wrong fields.
    e.u64(stream).u64(duration).u64(device).u64(33).u64(pipeline).text("net").bytes(keys.bytes_b).bytes(keys.bytes_a);
    e.byte(keys.pair ? 1 : 0);
    if (keys.pair) {
        e.u64(keys.pair->first).u64(keys.pair->second);
    }
    e.byte(keys.value ? 1 : 0);
    if (keys.value) {
        e.u64(*keys.value);
    }
    return e.done();
}

bytes_t session_record(std::uint64_t stream, std::uint64_t pipeline, std::uint64_t session_uid,
                       std::uint64_t stats_mode = 1, std::uint64_t device = handle) {
    field_encoder_t e;
    e.byte(12);
    pids(e, {});
    // The first 3 is the duration: a session applied at 120 yields a job from 120 to 123. The 44
    // is passed through to the job as its last value.
    e.u64(stream).u64(3).u64(device).u64(44).u64(pipeline).u64(session_uid).u64(stats_mode);
    return e.done();
}

// ---------------------------------------------------------------------------
// Job records read back

struct job_t {
    // Job uid, track, start, end and kind are present in each job record; the fields after them
    // stay empty unless the kind fills them.
    cam_job_uid_t job = 0;
    cam_track_uid_t track = 0;
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::uint8_t kind = 0;
    /// The numbers of kinds 1 to 5, in record order.
    std::vector<std::uint64_t> values;
    std::string text;
    bytes_t bytes_a;
    bytes_t bytes_b;
    // Only the first half of the pair is kept. It stays empty when the record's pair flag is 0, so
    // a test can tell an absent pair from a pair of zeros.
    std::optional<std::int64_t> pair_first;
    std::optional<std::int64_t> identity_value;
};

job_t decode_full_job(std::span<const std::uint8_t> bytes) {
    // The reader moves forward with each call, so these reads must stay in the order in which the
    // fields were written.
    cam_record_reader_t reader(bytes);
    job_t job;
    job.job = reader.u32();
    job.track = reader.u32();
    job.start = reader.i64();
    job.end = reader.i64();
    job.kind = reader.byte();
    const auto read_block = [&] {
        // count(1) reads the length prefix of the block and the loop then takes that many bytes,
        // so an empty key gives an empty vector.
        bytes_t block(reader.count(1));
        for (auto& b : block) {
            b = reader.byte();
        }
        return block;
    };
    switch (job.kind) {
        case 1:
            // Initializers in a braced list are evaluated left to right, which keeps the reads in
            // record order. The same calls as plain function arguments would have no fixed order.
            job.values = {reader.u64(), reader.u64(), reader.u32()};
            break;
        case 2:
            job.values = {reader.u64()};
            break;
        case 3:
        case 5:
            job.values = {reader.u64(), reader.u64(), reader.u64()};
            break;
        case 4:
            job.values = {reader.u64(), reader.u64(), reader.u64()};
            job.text = reader.text();
            job.bytes_a = read_block();
            job.bytes_b = read_block();
            // Both halves have to be read when the flag is set. Skipping the second would leave
            // the reader eight bytes short and spoil the optional value after it.
            if (reader.flag()) {
                job.pair_first = reader.i64();
                (void)reader.i64();
            }
            job.identity_value = reader.optional<std::int64_t>();
            break;
        default:
            break;
    }
    return job;
}

using times_t = std::pair<std::int64_t, std::int64_t>;

// Fixture around one report stream. Tests feed records with apply(), look at state through
// device_of() or tracker(), and call full_jobs() last, because it finishes the stream.
class gpulayers_tracker_test : public testing::report_stream_fixture_t {
protected:
    void SetUp() override {
        report_stream_fixture_t::SetUp();
        metadata_.emplace(vm_uid_t{3}, *writer_, warnings_);
        // Hardware device 1 has to be known as well as the context that refers to it: context 10
        // links device 1 to process 7 and the shared handle. A context whose device is missing
        // makes the declaration fail.
        metadata_->add_hw_device({1, gpu_id, 0});
        metadata_->add_hw_context({10, 1, pid, handle, 2});
    }

    gpulayers_timeline_tracker_t& tracker() {
        if (!tracker_) {
            // Created on first use so that a test can fill pending_ beforehand. The map is moved
            // into the tracker here, so entries added to pending_ after the first apply() or
            // device_of() no longer reach it.
            tracker_.emplace(*writer_, std::nullopt, *metadata_, job_ids_, warnings_, std::move(pending_));
        }
        return *tracker_;
    }

    void apply(const bytes_t& bytes, std::int64_t ts) {
        auto record = decode_gpulayers_timeline_record(bytes);
        tracker().on_record(record, ts);
    }

    /// Every job record, in index order, with its details.
    std::vector<job_t> full_jobs() {
        // The stream must be finished before the database files are opened for reading, so records
        // applied after this call are not part of the result.
        finish();
        const auto reader = report_db::open_report_database(dir_.path() / "index.db", dir_.path() / "data.db");
        std::vector<job_t> result;
        for (auto records = db::read::open_sorted_stream_reader(reader, stream_id_); records.valid();
             records.advance()) {
            result.push_back(decode_full_job(records.bytes()));
        }
        return result;
    }

    /// The uid of the one track named `name`, checking that it is defined
    /// once.
    std::uint32_t track_named(const std::string& name) const {
        // Callers run full_jobs() first, so the stream is already finished when the tracks are
        // looked up.
        const auto all = tracks();
        const auto n = std::count_if(all.begin(), all.end(), [&](const auto& t) { return t.name == name; });
        // This check does not stop the test, so the lookup below must still cope with a missing
        // name and return cam_invalid_uid.
        EXPECT_EQ(n, 1) << name;
        const auto found = std::find_if(all.begin(), all.end(), [&](const auto& t) { return t.name == name; });
        return found == all.end() ? cam_invalid_uid : found->uid;
    }

    device_state_t& device_of(std::uint64_t stream, std::uint64_t device = handle) {
        // Lookup uses at(), so an undeclared stream or device throws instead of quietly inserting
        // an empty state that later checks would accept.
        return tracker().streams.at(stream).devices.at(device);
    }

    std::optional<perfetto_metadata_tracker_t<cam_report_stream_writer_t>> metadata_;
    cam_job_id_state_t job_ids_;
    stats_data_map_t pending_;
    // Declared last and therefore destroyed first, before the metadata tracker and job id state it
    // was constructed with.
    std::optional<gpulayers_timeline_tracker_t> tracker_;
};

// ---------------------------------------------------------------------------
// Frames and submissions

TEST_F(gpulayers_tracker_test, submissions_tile_the_frame_and_the_frame_job_follows_the_frame_record) {
    // The declaration opens frame 0 at 100. Each submit closes a submission job that began at the
    // previous submit, or at the frame start for the first one: 100 to 200, then 200 to 300. The
    // frame record at 400 writes the frame job from 100 to 400.
    apply(device_record(stream_a, handle, pid), 100);
    apply(submit_record(stream_a, 70), 200);
    apply(submit_record(stream_a, 71), 300);
    apply(frame_record(stream_a, 1), 400);
    // A second device of the same context, on another stream, shares its
    // reserved tracks.
    apply(device_record(stream_b, handle, pid), 500);
    apply(submit_record(stream_b, 72), 600);
    apply(frame_record(stream_b, 4), 700);

    const auto& device = device_of(stream_a);
    EXPECT_EQ(device.current_frame, 1U);
    // The count within the frame is back at 0 after a frame record, while the submission number
    // written into jobs runs on.
    EXPECT_EQ(device.submission, 0U);
    EXPECT_EQ(device.frame_history, (std::deque<std::uint64_t>{0, 1}));
    EXPECT_EQ(device.frame_start, 400);
    EXPECT_EQ(device.source_device, 2U);
    // Both streams declare the same process, and the later declaration replaces the earlier
    // mapping.
    EXPECT_EQ(tracker().process_streams.at(pid), stream_b);

    const auto jobs = full_jobs();
    const std::uint32_t frames = track_named("Frames");
    const std::uint32_t submissions = track_named("Submissions");
    ASSERT_EQ(jobs.size(), 5U);
    // Index order: by start, then in order of writing; job uids come from
    // the source's one counter in order of writing.
    struct expected_t {
        // The index sorts by start time, so uids do not ascend there. The frame job 3 is written
        // after submission job 2 but starts at 100, which puts it ahead of job 2 at 200.
        cam_job_uid_t job;
        std::int64_t start;
        std::int64_t end;
        std::uint32_t track;
        std::uint8_t kind;
        // Submission jobs hold the frame, a submission number and the submitted value. The number
        // is shared by all devices of the tracker: the first submit on stream_b is {0, 3, 72},
        // following the two on stream_a. Frame jobs hold just the frame.
        std::vector<std::uint64_t> values;
    };
    const std::vector<expected_t> expected = {
        {1, 100, 200, submissions, 3, {0, 1, 70}}, {3, 100, 400, frames, 2, {0}},
        {2, 200, 300, submissions, 3, {0, 2, 71}}, {4, 500, 600, submissions, 3, {0, 3, 72}},
        {5, 500, 700, frames, 2, {0}},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(jobs[i].job, expected[i].job) << i;
        EXPECT_EQ(jobs[i].start, expected[i].start) << i;
        EXPECT_EQ(jobs[i].end, expected[i].end) << i;
        EXPECT_EQ(jobs[i].track, expected[i].track) << i;
        EXPECT_EQ(jobs[i].kind, expected[i].kind) << i;
        EXPECT_EQ(jobs[i].values, expected[i].values) << i;
    }
}

// Frame 0 has no submit, so it leaves no job, yet its end at 150 still becomes the start of frame
// 1. From there the first submission runs from 150 to 200 and the frame from 150 to 260.
TEST_F(gpulayers_tracker_test, frames_without_submits_and_equal_submit_times) {
    apply(device_record(stream_a, handle, pid), 100);
    apply(frame_record(stream_a, 1), 150);  // no submit: no job
    apply(submit_record(stream_a, 1), 200);
    apply(submit_record(stream_a, 2), 200);
    apply(frame_record(stream_a, 5), 260);
    const auto jobs = full_jobs();
    ASSERT_EQ(jobs.size(), 3U);
    EXPECT_EQ(std::make_pair(jobs[0].start, jobs[0].end), times_t(150, 200));
    EXPECT_EQ(jobs[1].kind, 2U);
    // The value is the frame being closed, 1, and not the 5 carried by the record that closes it;
    // frame ids may skip numbers.
    EXPECT_EQ(jobs[1].values, std::vector<std::uint64_t>{1});
    EXPECT_EQ(std::make_pair(jobs[1].start, jobs[1].end), times_t(150, 260));
    // The second submit at the same time: a job of zero length.
    EXPECT_EQ(jobs[2].kind, 3U);
    EXPECT_EQ(jobs[2].values, (std::vector<std::uint64_t>{1, 2, 2}));
    EXPECT_EQ(std::make_pair(jobs[2].start, jobs[2].end), times_t(200, 200));
}

// The context is looked up once, at the declaration. Without a match the device still takes part
// in the bookkeeping of frames, submissions, pipelines and sessions, but gets no tracks and no
// jobs.
TEST_F(gpulayers_tracker_test, a_device_without_perfetto_context_warns_once_and_writes_no_jobs) {
    logging::recording_log_sink_t sink;
    {
        // The sink is installed only for this block, so it captures the messages of these five
        // records and nothing from the checks below.
        const logging::scoped_log_sink_t guard(&sink);
        apply(device_record(stream_a, 0x1234AB, 8), 100);
        // A context that becomes known after the declaration is not taken.
        metadata_->add_hw_context({12, 1, 8, 0x1234AB, 2});
        apply(submit_record(stream_a, 1, 0x1234AB), 200);
        apply(frame_record(stream_a, 1, 0x1234AB), 300);
        apply(pipeline_record(stream_a, 70, {}, 0x1234AB), 310);
        apply(session_record(stream_a, 70, 5, 1, 0x1234AB), 320);
    }
    EXPECT_EQ(sink.texts(logging::log_level_t::warn),
              std::vector<std::string>{
                  "Could not find matching Perfetto context for timeline device in process 8 with handle 0x1234ab"});
    // The shared counter advances for this device too, so submission numbers in the jobs of other
    // devices may have gaps.
    EXPECT_EQ(tracker().submission_counter, 1U);
    EXPECT_EQ(device_of(stream_a, 0x1234AB).current_frame, 1U);
    EXPECT_EQ(device_of(stream_a, 0x1234AB).dg_sessions.at(5).session_ordinal, 1U);
    EXPECT_TRUE(full_jobs().empty());
    EXPECT_TRUE(tracks().empty());
}

// Each case replays a short sequence whose last record breaks one rule. A new device starts at
// frame 0 and ids must strictly grow, so a record with id 0 already fails. A dispatch straight
// after the declaration fails as well, because only a frame or submit makes a device current on
// its stream.
TEST_F(gpulayers_tracker_test, records_that_break_the_order_of_the_timeline_fail) {
    struct bad_case {
        std::string name;
        std::vector<bytes_t> records;
        // The expected message is the source text of the failed condition, variable names
        // included, so renaming a variable in the tracker's check changes it.
        std::string message;
    };
    const std::vector<bad_case> cases = {
        {"frame 0 on a new device", {device_record(stream_a, handle, pid), frame_record(stream_a, 0)},
         "value.id > device_state.current_frame"},
        {"frame not above the current one",
         {device_record(stream_a, handle, pid), frame_record(stream_a, 3), frame_record(stream_a, 3)},
         "value.id > device_state.current_frame"},
        {"second declaration", {device_record(stream_a, handle, pid), device_record(stream_a, handle, 8)},
         "dinserted"},
        {"work before any frame or submit", {device_record(stream_a, handle, pid), dispatch_record(stream_a, 1)},
         "dit != stream_state.devices.end()"},
        {"frame on an undeclared stream", {frame_record(stream_a, 1)}, "sit != streams.end()"},
        {"submit of an undeclared device", {device_record(stream_a, handle, pid), submit_record(stream_a, 1, 5)},
         "dit != stream_state.devices.end()"},
        {"same work id twice in a frame",
         {device_record(stream_a, handle, pid), frame_record(stream_a, 1), dispatch_record(stream_a, 4),
          dispatch_record(stream_a, 4)},
         "inserted"},
        {"second pipeline with one handle",
         {device_record(stream_a, handle, pid), pipeline_record(stream_a, 70, {}), pipeline_record(stream_a, 70, {})},
         "pinserted"},
        {"session of an unknown pipeline", {device_record(stream_a, handle, pid), session_record(stream_a, 70, 5)},
         "pit != device_state.dg_pipelines.end()"},
        {"second session with one uid",
         {device_record(stream_a, handle, pid), pipeline_record(stream_a, 70, {}), session_record(stream_a, 70, 5),
          session_record(stream_a, 70, 5)},
         "psinserted"},
        {"dispatch of an unknown session",
         {device_record(stream_a, handle, pid), frame_record(stream_a, 1), dg_dispatch_record(stream_a, 1, 5)},
         "(value.session_uid == jubrelformat::events::session_protocol_uid_t::invalid) || "
         "(v_dsit != device_state.dg_sessions.end())"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new tracker per case, because the failed sequence before it leaves streams and devices
        // behind that would turn the next declaration into a duplicate.
        gpulayers_timeline_tracker_t fresh(*writer_, std::nullopt, *metadata_, job_ids_, warnings_);
        const std::string message = failure_of([&] {
            std::int64_t ts = 100;
            for (const auto& bytes : c.records) {
                auto record = decode_gpulayers_timeline_record(bytes);
                // The timestamps rise by one per record, so the failure comes from the content of
                // the records and not from their times.
                fresh.on_record(record, ts++);
            }
        });
        EXPECT_EQ(message, c.message);
    }
}

TEST_F(gpulayers_tracker_test, a_context_of_an_unknown_hw_device_fails_the_declaration) {
    // The context refers to hardware device 99, which was never added. A missing context only
    // causes a warning, but a context that points to a missing device is a failure.
    metadata_->add_hw_context({11, 99, 8, 0x55, 2});
    EXPECT_EQ(failure_of([&] { apply(device_record(stream_a, 0x55, 8), 100); }), "perfetto_device != nullptr");
}

// Work items are found by kind, then frame, then id. The id needs to be unique only within one
// kind and one frame, as the repeated id 4 shows.
TEST_F(gpulayers_tracker_test, work_is_stored_under_frame_and_submission_of_its_device) {
    apply(device_record(stream_a, handle, pid), 100);
    apply(frame_record(stream_a, 1), 110);
    apply(dispatch_record(stream_a, 4, {"before"}), 120);  // before the frame's first submit
    apply(submit_record(stream_a, 55), 130);
    apply(render_pass_record(stream_a, 4), 140);  // one id in two maps
    apply(buffer_transfer_record(stream_a, 6), 150);
    apply(frame_record(stream_a, 2), 160);
    apply(dispatch_record(stream_a, 4), 170);  // the same id in the next frame

    const auto& maps = device_of(stream_a).work_items;
    const gpu_work_item_t& early = maps[gpu_work_kind::dispatches].at(1).at(4);
    // The item records the frame, the submission within it and the submitted value at the time the
    // work arrived. Before the first submit both of the latter are 0, and the submit of 55 does
    // not update the item afterwards; work after that submit gets {1, 1, 55}.
    EXPECT_EQ(early, (gpu_work_item_t{1, 0, 0, compute_dispatch_payload_t{{8, 4, 1}}, {"before"}}));
    EXPECT_EQ(maps[gpu_work_kind::render_passes].at(1).at(4),
              (gpu_work_item_t{1, 1, 55, render_pass_payload_t{{1, 2, 3, 4}, {{6, true, false, true}}}, {"pass"}}));
    EXPECT_EQ(maps[gpu_work_kind::buffer_transfers].at(1).at(6),
              (gpu_work_item_t{1, 1, 55, buffer_transfer_payload_t{{64, 1}}, {"x"}}));
    EXPECT_EQ(maps[gpu_work_kind::dispatches].at(2).at(4).frame, 2U);
    // Starting frame 2 does not drop the work of frame 1, so both frames are still in the map.
    EXPECT_EQ(maps[gpu_work_kind::dispatches].size(), 2U);
    for (const std::size_t kind : {gpu_work_kind::trace_rays, gpu_work_kind::image_transfers,
                                   gpu_work_kind::as_builds, gpu_work_kind::as_transfers,
                                   gpu_work_kind::dg_dispatches}) {
        EXPECT_TRUE(maps[kind].empty()) << kind;
    }
}

// A flush has no closing frame record, so the last submit serves as the end: stream_a's frame runs
// from 100 to 180 and stream_b's from 100 to 150. A device without submits gets no frame job.
TEST_F(gpulayers_tracker_test, close_open_frames_ends_each_open_frame_at_its_last_submit) {
    apply(device_record(stream_b, handle, pid), 100);
    apply(device_record(stream_a, handle, pid), 100);
    apply(submit_record(stream_b, 1), 150);
    apply(submit_record(stream_a, 2), 180);
    apply(device_record(stream_a, 0x77, 8), 190);  // no context, no submits
    tracker().close_open_frames();
    // The frame start moves to the last submit and the submission count drops to 0. That count is
    // what keeps a second flush from writing the same frame again.
    EXPECT_EQ(device_of(stream_a).frame_start, 180);
    EXPECT_EQ(device_of(stream_a).submissions_in_frame, 0U);
    // A second flush finds nothing open.
    tracker().close_open_frames();
    const auto jobs = full_jobs();
    // Two submission jobs and two frame jobs. All of them start at 100, so the index keeps their
    // writing order and the frame jobs come last.
    ASSERT_EQ(jobs.size(), 4U);
    // Streams in ascending key order: stream 9 (a) before stream 11 (b).
    EXPECT_EQ(jobs[2].kind, 2U);
    EXPECT_EQ(std::make_pair(jobs[2].start, jobs[2].end), times_t(100, 180));
    EXPECT_EQ(jobs[2].job, 3U);
    EXPECT_EQ(jobs[3].kind, 2U);
    EXPECT_EQ(std::make_pair(jobs[3].start, jobs[3].end), times_t(100, 150));
    EXPECT_EQ(jobs[3].job, 4U);
    EXPECT_EQ(jobs[2].track, track_named("Frames"));
}

// ---------------------------------------------------------------------------
// Support operations

TEST_F(gpulayers_tracker_test, identifier_triples_map_their_ids_to_the_stream) {
    auto& t = tracker();
    std::unordered_set<std::uint32_t> ids_a;
    std::unordered_set<std::uint32_t> ids_b;
    // An absent triple changes neither the process map nor the id set of the stream.
    register_identifier_triple(t, std::nullopt, stream_a, ids_a);
    EXPECT_TRUE(t.process_streams.empty());
    EXPECT_TRUE(ids_a.empty());

    register_identifier_triple(t, identifier_triple_t{5, 5, 5}, stream_a, ids_a);
    EXPECT_EQ(t.process_streams, (std::unordered_map<std::uint32_t, std::uint64_t>{{5, stream_a}}));
    EXPECT_EQ(ids_a, (std::unordered_set<std::uint32_t>{5}));

    register_identifier_triple(t, identifier_triple_t{5, 6, 7}, stream_b, ids_b);
    // Id 5 now leads to stream_b, since the latest registration wins. The set of stream_a keeps 5
    // all the same: the sets only gather ids and are not corrected when an id moves.
    EXPECT_EQ(t.process_streams.at(5), stream_b);
    EXPECT_EQ(ids_a, (std::unordered_set<std::uint32_t>{5}));
    EXPECT_EQ(ids_b, (std::unordered_set<std::uint32_t>{5, 6, 7}));

    // Through a declaration: the declared process and the triple.
    apply(device_record(stream_a, handle, pid, "Skyrel G8", identifier_triple_t{20, 21, 22}), 100);
    EXPECT_EQ(t.streams.at(stream_a).process_ids, (std::unordered_set<std::uint32_t>{pid, 20, 21, 22}));
    EXPECT_EQ(t.process_streams.at(21), stream_a);
    // The source is 1 here but 2 in the test with the default device name, although process,
    // handle and context are the same, so it follows from the name in the declaration.
    EXPECT_EQ(device_of(stream_a).source_device, 1U);
}

// Frame 3 has work in one map and frame 4 in two, which shows that a frame is removed from each
// map that holds it.
TEST(retire_frame_work, drops_one_frame_from_every_map_and_nothing_else) {
    gpu_work_maps_t maps;
    maps[gpu_work_kind::dispatches][3][1] = gpu_work_item_t{3, 0, 0, compute_dispatch_payload_t{}, {"a"}};
    maps[gpu_work_kind::dispatches][4][1] = gpu_work_item_t{4, 0, 0, compute_dispatch_payload_t{}, {}};
    maps[gpu_work_kind::as_builds][4][2] = gpu_work_item_t{4, 0, 0, acceleration_structure_build_payload_t{}, {}};
    const gpu_work_maps_t before = maps;
    // Retiring an unknown frame must leave the maps equal to the copy, so the lookup may not
    // insert an empty entry for frame 9.
    retire_frame_work(maps, 9);
    EXPECT_EQ(maps, before);
    retire_frame_work(maps, 3);
    gpu_work_maps_t expected = before;
    // The whole entry of the frame has to go. An empty inner map left under key 3 would make this
    // comparison fail.
    expected[gpu_work_kind::dispatches].erase(3);
    EXPECT_EQ(maps, expected);
    retire_frame_work(maps, 4);
    for (const auto& map : maps) {
        EXPECT_TRUE(map.empty());
    }
}

// Equality and hash must both tell an empty last member from 0, or a key without it could be taken
// for one that holds 0. Differing hashes are checked for this pair of keys only; equal keys must
// hash alike in any case.
TEST(hash_context_key, an_absent_member_differs_from_a_present_zero) {
    report::context_key_t absent{1, 2, 3, std::nullopt};
    report::context_key_t zero{1, 2, 3, 0};
    EXPECT_NE(absent, zero);
    EXPECT_NE(hash_context_key(absent), hash_context_key(zero));
    EXPECT_EQ(hash_context_key(zero), hash_context_key(report::context_key_t{1, 2, 3, 0}));
}

// ---------------------------------------------------------------------------
// Data-graph pipelines, sessions and dispatches

TEST_F(gpulayers_tracker_test, pipelines_share_a_uid_through_any_identity_key) {
    // The expected pipeline uids are 0 for pipelines 1 and 2, which have no keys, then 1 for 3 and
    // 4 (shared block B), 2 for 5, and 3 for 6 and 7 (shared value 77).
    apply(device_record(stream_a, handle, pid), 100);
    apply(device_record(stream_b, 0x99, 8), 100);
    apply(pipeline_record(stream_a, 1, {}), 110);
    apply(pipeline_record(stream_a, 2, {}), 111);
    apply(pipeline_record(stream_a, 3, {{}, {0xB0}, std::pair<std::uint64_t, std::uint64_t>{1, 1}, {}}), 112);
    // Shares bytes B with pipeline 3: its uid, and its new pair is not
    // registered ...
    apply(pipeline_record(stream_b, 4, {{}, {0xB0}, std::pair<std::uint64_t, std::uint64_t>{2, 2}, {}}, 0x99), 113);
    // ... so that pair alone makes a fresh uid.
    apply(pipeline_record(stream_a, 5, {{}, {}, std::pair<std::uint64_t, std::uint64_t>{2, 2}, {}}), 114);
    apply(pipeline_record(stream_a, 6, {{0xA0}, {}, {}, 77}), 115);
    apply(pipeline_record(stream_a, 7, {{}, {}, {}, 77}), 116);

    const auto uid = [&](std::uint64_t stream, std::uint64_t device, std::uint64_t pipeline) {
        const auto& p = device_of(stream, device).dg_pipelines.at(pipeline);
        // The uid says which pipelines are the same; the ordinal counts declarations over all
        // devices. Pipeline 4 on stream_b therefore shares uid 1 with pipeline 3 but has ordinal
        // 4.
        return std::make_pair(p.pipeline_uid, p.pipeline_ordinal);
    };
    using pair_t = std::pair<std::uint64_t, std::uint64_t>;
    EXPECT_EQ(uid(stream_a, handle, 1), (pair_t{0, 1}));
    EXPECT_EQ(uid(stream_a, handle, 2), (pair_t{0, 2}));
    EXPECT_EQ(uid(stream_a, handle, 3), (pair_t{1, 3}));
    EXPECT_EQ(uid(stream_b, 0x99, 4), (pair_t{1, 4}));
    EXPECT_EQ(uid(stream_a, handle, 5), (pair_t{2, 5}));
    EXPECT_EQ(uid(stream_a, handle, 6), (pair_t{3, 6}));
    EXPECT_EQ(uid(stream_a, handle, 7), (pair_t{3, 7}));

    // Jobs only for the device with a context, all on its one pipeline track.
    const auto jobs = full_jobs();
    // Seven pipelines are declared, but the one on device 0x99 has no context and writes no job.
    // The jobs at indices 0 to 5 thus belong to pipelines 1, 2, 3, 5, 6 and 7.
    ASSERT_EQ(jobs.size(), 6U);
    const std::uint32_t track = track_named("Data-Graph Pipeline");
    for (const auto& job : jobs) {
        EXPECT_EQ(job.track, track);
        EXPECT_EQ(job.kind, 4U);
        EXPECT_EQ(job.end - job.start, 5);
    }
    // Pipeline uid 1, ordinal 3, and the number 33 taken unchanged from the record.
    EXPECT_EQ(jobs[2].values, (std::vector<std::uint64_t>{1, 3, 33}));
    EXPECT_EQ(jobs[2].text, "net");
    EXPECT_EQ(jobs[2].bytes_b, bytes_t{0xB0});
    EXPECT_EQ(jobs[2].pair_first, 1);
    EXPECT_EQ(jobs[4].bytes_a, bytes_t{0xA0});
    EXPECT_EQ(jobs[4].identity_value, 77);
}

TEST_F(gpulayers_tracker_test, sessions_write_their_jobs_on_the_pipeline_track) {
    apply(device_record(stream_a, handle, pid), 100);
    apply(pipeline_record(stream_a, 70, {}), 110);
    apply(pipeline_record(stream_a, 71, {}), 115);
    // The second pipeline gets the first session, so the two ordinals differ and a mix-up would
    // show: session 500 has pipeline ordinal 2 and session ordinal 1.
    apply(session_record(stream_a, 71, 500, 2), 120);
    apply(session_record(stream_a, 70, 501, 1), 130);
    const auto& sessions = device_of(stream_a).dg_sessions;
    EXPECT_EQ(sessions.at(500).pipeline_ordinal, 2U);
    EXPECT_EQ(sessions.at(500).session_ordinal, 1U);
    EXPECT_EQ(sessions.at(500).stats_mode, 2U);
    EXPECT_EQ(sessions.at(501).session_ordinal, 2U);
    const auto jobs = full_jobs();
    ASSERT_EQ(jobs.size(), 4U);
    EXPECT_EQ(jobs[2].kind, 5U);
    // The job refers to pipeline and session by ordinal, 2 and 1, followed by the record's 44. The
    // session uid 500 is not among its values.
    EXPECT_EQ(jobs[2].values, (std::vector<std::uint64_t>{2, 1, 44}));
    EXPECT_EQ(std::make_pair(jobs[2].start, jobs[2].end), times_t(120, 123));
    EXPECT_EQ(jobs[2].track, jobs[0].track);
    EXPECT_EQ(jobs[3].track, track_named("Data-Graph Pipeline"));
}

// A Mode0 blob of device 1: one 16-word record whose word 3 is 5.
bytes_t mode0_blob() {
    bytes_t blob(64, 0);
    // Word 3 starts at byte 3 * 4 = 12, and as its lowest byte in little-endian order the 5
    // becomes the value of the whole word.
    blob[12] = 5;
    return blob;
}

// Pending statistics are looked up by stream and dispatch id. They can supply the session when the
// dispatch record names none: dispatch 1 carries session 0 and still gets the ordinal of session
// 500.
TEST_F(gpulayers_tracker_test, dispatches_take_their_session_and_pending_statistics) {
    // The entries go in before the first apply(), which creates the tracker and moves the map into
    // it.
    pending_[stream_a][1] = stats_data_t{500, mode0_blob(), 0};   // dispatch 1, session 0
    pending_[stream_a][2] = stats_data_t{500, mode0_blob(), 0};   // dispatch 2, its session
    pending_[stream_b][1] = stats_data_t{600, mode0_blob(), 0};   // on a device of source 0
    pending_[stream_a][9] = stats_data_t{500, mode0_blob(), 0};   // never dispatched
    apply(device_record(stream_a, handle, pid, "Skyrel-G8"), 100);
    apply(device_record(stream_b, 0x99, 8, "Vantor-G52"), 100);
    // Both pairs in the braces need the same type for the loop to deduce one, hence the explicit
    // 64-bit type around 0x99. Pipeline handle 70 is used on both devices, since handles are only
    // unique within a device.
    for (const auto& [stream, device] : {std::pair{stream_a, handle}, std::pair{stream_b, std::uint64_t{0x99}}}) {
        apply(pipeline_record(stream, 70, {}, device), 110);
        apply(session_record(stream, 70, stream == stream_a ? 500 : 600, 1, device), 120);
        apply(frame_record(stream, 1, device), 130);
    }
    apply(dg_dispatch_record(stream_a, 1, 0), 140);
    apply(dg_dispatch_record(stream_a, 2, 500), 141);
    apply(dg_dispatch_record(stream_a, 3, 0), 142);
    apply(dg_dispatch_record(stream_a, 4, 500), 143);
    apply(dg_dispatch_record(stream_b, 1, 0), 144);

    const auto& a = device_of(stream_a).work_items[gpu_work_kind::dg_dispatches].at(1);
    const auto& b = device_of(stream_b, 0x99).work_items[gpu_work_kind::dg_dispatches].at(1);
    // Returns a copy of the payload; std::get throws if the stored work is of another kind.
    const auto payload = [](const gpu_work_item_t& item) { return std::get<data_graph_dispatch_payload_t>(item.work); };
    const auto with_stats = payload(a.at(1));
    ASSERT_TRUE(with_stats.statistics.has_value());
    ASSERT_EQ(with_stats.statistics->size(), 1U);
    EXPECT_EQ(std::get<1>(with_stats.statistics->at(0).series).at(0).values.at(3), 5U);
    EXPECT_EQ(with_stats.carried_value, 1U);  // the session's ordinal
    EXPECT_EQ(with_stats.source_device, 1U);
    // Naming the session that the statistics also name gives the same payload as naming none.
    EXPECT_EQ(payload(a.at(2)), with_stats);
    // Without pending statistics: the record's session, or nothing.
    EXPECT_EQ(payload(a.at(3)), (data_graph_dispatch_payload_t{std::nullopt, 0, 0}));
    // With no statistics decoded the source stays 0, although the device itself has source 1; only
    // the session's ordinal is carried.
    EXPECT_EQ(payload(a.at(4)), (data_graph_dispatch_payload_t{std::nullopt, 1, 0}));
    // A device of source 0 decodes nothing, and the entry still goes.
    EXPECT_EQ(payload(b.at(1)), (data_graph_dispatch_payload_t{std::nullopt, 0, 0}));
    // A dispatch uses up its entry, and a stream whose last entry is used disappears from the map.
    // Only stream_a is left, with the entry for dispatch 9 that never came.
    EXPECT_EQ(tracker().pending_neural_stats.size(), 1U);
    EXPECT_EQ(tracker().pending_neural_stats.at(stream_a).size(), 1U);
    EXPECT_TRUE(tracker().pending_neural_stats.at(stream_a).contains(9));
    EXPECT_TRUE(warnings_.warnings.empty());
}

// Statistics that name a session have to agree with the dispatch. These mismatches fail the
// record, whereas a blob that cannot be decoded only produces a warning.
TEST_F(gpulayers_tracker_test, pending_statistics_that_contradict_the_dispatch_fail) {
    struct bad_case {
        std::string name;
        stats_data_t stats;
        // A value of 0 stands for no session and passes the comparison with the statistics. The
        // second case relies on this to reach the lookup of session 777, which was never declared.
        std::uint64_t dispatch_session;
        std::string message;
    };
    const std::vector<bad_case> cases = {
        {"another session", {501, mode0_blob(), 0}, 500,
         "(value.session_uid == jubrelformat::events::session_protocol_uid_t::invalid) || "
         "(stats_data.session_uid == value.session_uid)"},
        {"an unknown session", {777, mode0_blob(), 0}, 0, "ns_dsit != device_state.dg_sessions.end()"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stats_data_map_t pending;
        pending[stream_a][1] = c.stats;
        // Each case needs its own tracker, because the pending map is handed over at construction.
        gpulayers_timeline_tracker_t fresh(*writer_, std::nullopt, *metadata_, job_ids_, warnings_,
                                           std::move(pending));
        // Sessions 500 and 501 are both declared, so in the first case the disagreement between
        // them is the only thing that can fail. Device 0x5 has no context, which shows that the
        // checks do not depend on jobs being written.
        const std::string message = failure_of([&] {
            std::int64_t ts = 100;
            for (const auto& bytes :
                 {device_record(stream_a, 0x5, 8), pipeline_record(stream_a, 70, {}, 0x5),
                  session_record(stream_a, 70, 500, 1, 0x5), session_record(stream_a, 70, 501, 1, 0x5),
                  frame_record(stream_a, 1, 0x5), dg_dispatch_record(stream_a, 1, c.dispatch_session)}) {
                auto record = decode_gpulayers_timeline_record(bytes);
                fresh.on_record(record, ts++);
            }
        });
        EXPECT_EQ(message, c.message);
    }
}

// Each blob fails to decode for a different reason: 5 bytes where at least 8 are needed, format 4,
// and 66 bytes, which leaves 2 over after whole 4-byte words. The dispatches are stored
// regardless, with session ordinal 1 and no statistics.
TEST_F(gpulayers_tracker_test, a_broken_blob_costs_only_its_dispatch_the_statistics) {
    struct broken_case {
        std::string name;
        stats_data_t stats;
        std::string reason;
    };
    const std::vector<broken_case> cases = {
        {"cut compact blob", {500, bytes_t(5, 1), 1}, "raw_data.size() >= 8"},
        {"unknown format", {500, mode0_blob(), 4}, "Unexpected nxstats_data_format_t value"},
        {"misaligned raw blob", {500, bytes_t(66, 1), 0}, "Stats blob size is not 4-byte aligned."},
    };
    std::uint64_t dispatch = 1;
    for (const auto& c : cases) {
        // The increment leaves dispatch at one past the last id used, here 4, which the loops
        // below take as their upper bound.
        pending_[stream_a][dispatch++] = c.stats;
    }
    apply(device_record(stream_a, handle, pid, "Vantor-GZOR"), 100);
    apply(pipeline_record(stream_a, 70, {}), 110);
    apply(session_record(stream_a, 70, 500, 1), 120);
    apply(frame_record(stream_a, 1), 130);
    for (std::uint64_t id = 1; id < dispatch; ++id) {
        apply(dg_dispatch_record(stream_a, id, 500), 140);
    }
    const auto& stored = device_of(stream_a).work_items[gpu_work_kind::dg_dispatches].at(1);
    for (std::uint64_t id = 1; id < dispatch; ++id) {
        EXPECT_EQ(std::get<data_graph_dispatch_payload_t>(stored.at(id).work),
                  (data_graph_dispatch_payload_t{std::nullopt, 1, 0}))
            << id;
    }
    // Entries are removed even when decoding fails, so a broken blob is reported once and not kept
    // for later.
    EXPECT_TRUE(tracker().pending_neural_stats.empty());
    std::vector<std::string> texts;
    for (const auto& warning : warnings_.warnings) {
        EXPECT_EQ(warning.title, "CAM analysis");
        EXPECT_EQ(warning.category, warning_category_t::cam);
        EXPECT_EQ(warning.severity, warning_severity_t::low);
        texts.push_back(warning.description);
    }
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        expected.push_back("Neural statistics of data-graph dispatch " + std::to_string(i + 1) +
                           " could not be decoded: " + cases[i].reason);
    }
    // Only the collected texts are sorted; the expected ones are built in id order. The two orders
    // agree for single-digit ids, but as text dispatch 10 would come before dispatch 2, so ten or
    // more cases would need both lists sorted.
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, expected);
}

}  // namespace
}  // namespace corlith::analysis::cam
