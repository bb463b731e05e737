// The CAM stream processor and the render-stage source processing over
// analysis databases written with the converter's stream writers, into a
// real report database that is read back.

#include "analysis/cam/cam_stream_processor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "analysis/report/cam_parquet_file_generation.h"
#include "cam_capture_test_support.h"
#include "render_stage_test_support.h"

namespace corlith::analysis::cam {
namespace {

namespace fs = std::filesystem;
namespace tl = ::corlith::analysis::db::write;
using testing::cam_database_writer_t;
using testing::failure_of;
using testing::render_stage;
using testing::written_job_t;

// The parent uid that marks a track without a parent.
constexpr std::uint32_t top = tl::timeline_top_level_track;
constexpr std::uint32_t cam_view = 9999;

// The processor takes its step type as a template parameter. In the recorded calls these values
// appear as plain numbers: 1 for a working step and 2 for the closing step of a full run.
enum class step_t : std::int32_t { not_started = 0, working = 1, complete = 2 };

/// Every call the processor makes on its step monitor.
class recording_progress_t final : public progress_monitor_t<step_t> {
public:
    void begin_step(step_t step, std::uint64_t done, std::uint64_t total) override {
        calls.push_back({"begin", static_cast<int>(step), done, total});
    }
    // Updates carry no step of their own, so the second field is filled with 0 to let them share
    // one tuple type with the begin calls.
    void update_step_progress(std::uint64_t done, std::uint64_t total) override {
        calls.push_back({"update", 0, done, total});
    }
    void complete() override { calls.push_back({"complete", 0, 0, 0}); }
    // Messages are dropped, so the expected call lists hold progress calls and no text.
    void write_message(std::string_view) override {}

    using call_t = std::tuple<std::string, int, std::uint64_t, std::uint64_t>;
    std::vector<call_t> calls;
};

/// A report stream as read back.
struct report_stream_t {
    std::optional<report::cam_stream_metadata_t> metadata;
    std::vector<written_job_t> jobs;
};

/// A GPU-layers timeline of the test's own: it records the linked jobs it is
/// asked for (and writes them as labelled jobs) and how often the frames
/// were closed.
struct recorded_timeline_t {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> linked;  // (event id, handle)
    int flushes = 0;
    stats_data_map_t stats;
};

class recording_timeline_t final : public render_stage_timeline_t {
public:
    explicit recording_timeline_t(recorded_timeline_t& record) : record_(&record) {}
    // Hands out the map of the record itself, so whatever the processor stores through this
    // reference is still there for the test after the run.
    stats_data_map_t& stats_data() override { return record_->stats; }
    void add_timeline_linked_job(perfetto_events_tracker_t& events, const hw_event_record_t& event,
                                 cam_track_uid_t track, const hw_context_record_t& context, std::uint64_t handle,
                                 std::int64_t start, std::int64_t end) override {
        // Notes the link and then writes the event as a labelled job, so a linked event still
        // counts as a job in the report.
        record_->linked.emplace_back(event.event_id, handle);
        add_labelled_job(events, event, track, context, start, end);
    }
    void close_open_frames() override { ++record_->flushes; }

private:
    recorded_timeline_t* record_;
};

// A test first writes a capture through database(), then calls run() once, which closes the
// capture, processes it and fills streams_ from the finished report. Nothing can be added to the
// capture after that. Captures and reports lie in two subdirectories of the same temporary
// directory.
class CamStreamProcessor : public testing::report_stream_fixture_t {
protected:
    fs::path analysis_index() const { return dir_.path() / "analysis" / "index.db"; }
    fs::path analysis_data() const { return dir_.path() / "analysis" / "data.db"; }

    // Creates the capture on first use and takes the paths from dir_ at that moment. A test that
    // loops over cases can therefore reset database_ and replace dir_ to start again with an empty
    // capture.
    cam_database_writer_t& database() {
        if (!database_) {
            fs::create_directories(analysis_index().parent_path());
            database_.emplace(analysis_index(), analysis_data());
        }
        return *database_;
    }

    /// One GPU with a context of pid 7 (render passes) and three queues: 30
    /// (compute) and 31 (fragment) on it, 32 on a context that is missing.
    void write_gpu(vm_uid_t vm) {
        auto& stages = database().render_stages(vm);
        stages.write_track(jubrelformat::db::perfetto_gpu_track_t{1, 100, 0});
        stages.write_track(jubrelformat::db::perfetto_context_track_t{10, 1, 7, 20, 2});
        stages.write_track(jubrelformat::db::perfetto_queue_track_t{30, 10, 1, 0, "compute"});
        stages.write_track(jubrelformat::db::perfetto_queue_track_t{31, 10, 2, 4, "fragment"});
        stages.write_track(jubrelformat::db::perfetto_queue_track_t{32, 99, 3, 0, "lost"});
    }

    /// A CAM stream of `view` with two tracks and a job on each.
    void write_cam_stream(vm_uid_t vm, std::uint32_t view) {
        auto& d = database();
        d.definition(vm, view, tl::timeline_view_definition{view, -1, "cam view"});
        d.definition(vm, view, tl::timeline_track_definition{top, 1, "one"});
        d.definition(vm, view, tl::timeline_track_definition{1, 2, "two"});
        d.event(vm, view, 100, tl::timeline_job{5, 1, 10, 0, top, {}, "a", ""});
        d.event(vm, view, 200, tl::timeline_job_start{6, 2, 0, "b", ""});
        d.event(vm, view, 300, tl::timeline_job_stop{6});
    }

    /// Closes the analysis database and runs the processor over it.
    bool run(const std::function<bool()>& cancelled = {}, render_stage_timeline_factory_t timeline = {}) {
        // The capture must be closed before it is opened for reading.
        database().close();
        const capture_database_view_t view = testing::open_capture_view(analysis_index(), analysis_data());
        const report::cam_database_reader_t reader(view);
        const auto cam_id = reader.find_directory(0, cam_root_directory_key);
        std::optional<vm_uid_key_set<report::cam_database_reader_t>> machines;
        if (cam_id) {
            machines.emplace(open_cam_directory(reader, *cam_id));
        } else {
            // Without CAM data the walk starts at the render stages.
            machines.emplace(reader, std::make_shared<std::set<vm_uid_t>>(), 0, false);
        }
        fs::create_directories(dir_.path() / "report");
        report_root_ = report_db::create_report_database(dir_.path() / "report" / "index.db",
                                                         dir_.path() / "report" / "data.db");
        const auto cam_directory = report_root_->add_directory(report_db::report_root_type_key_t::cam).id();
        cam_processor_inputs_t<step_t> inputs{nullptr, progress_, cancelled, processor_warnings_, "capture"};
        // Without a factory the inputs keep their default, the analyser's own timeline. Only a
        // given factory replaces it.
        if (timeline) {
            inputs.make_timeline = std::move(timeline);
        }
        const bool result = process_cam_streams(reader, report_root_, cam_directory, *machines, inputs);
        // The report has to be closed before read_report() opens the same files.
        report_root_->close();
        read_report();
        return result;
    }

    void read_report() {
        const auto reader =
            report_db::open_report_database(dir_.path() / "report" / "index.db", dir_.path() / "report" / "data.db");
        // The key is written as a number and must match the one that run() stored the CAM
        // directory under. If the directory is missing, the assertion ends this method only, and
        // run() still returns its result.
        const auto cam_id = reader.find_directory(0, 2);
        ASSERT_TRUE(cam_id.has_value());
        if (const auto streams = reader.tables().streams.find(*cam_id); streams != reader.tables().streams.end()) {
            for (const auto& [key, id] : streams->second) {
                // Results are added to what streams_ already holds, so a test that runs more than
                // once has to clear it between runs or the jobs would pile up.
                report_stream_t& stream = streams_[key];
                // Each stream gets a fresh context, since the model in it belongs to one view. The
                // decoder's warnings go to one shared tracker.
                report::cam_metadata_decode_context_t context{std::nullopt, decode_warnings_};
                for (const auto& item : reader.items(id)) {
                    report::decode_cam_metadata_item(item.value, reader.read(item.chunk.offset, item.chunk.size),
                                                     context);
                }
                stream.metadata = std::move(context.result);
                for (auto records = ::corlith::db::read::open_sorted_stream_reader(reader, id); records.valid();
                     records.advance()) {
                    stream.jobs.push_back(decode_job(records.bytes()));
                }
            }
        }
    }

    // Gives the texts in the order in which the processor raised them.
    std::vector<std::string> warning_texts() const {
        std::vector<std::string> result;
        for (const auto& warning : processor_warnings_.warnings) {
            result.push_back(warning.description);
        }
        return result;
    }

    /// The jobs of a stream as (job, track, start, end), in index order.
    static std::vector<std::tuple<cam_job_uid_t, cam_track_uid_t, std::int64_t, std::int64_t>> spans(
        const report_stream_t& stream) {
        std::vector<std::tuple<cam_job_uid_t, cam_track_uid_t, std::int64_t, std::int64_t>> result;
        for (const auto& job : stream.jobs) {
            result.emplace_back(job.job, job.track, job.start, job.end);
        }
        return result;
    }

    std::optional<cam_database_writer_t> database_;
    std::shared_ptr<report_db::report_db_writer_t> report_root_;
    recording_progress_t progress_;
    images::warning_tracker_t processor_warnings_;
    std::map<std::uint64_t, report_stream_t> streams_;
};


// Report numbers follow the order of the machines and not the order of writing: machine 4 is
// written first but gets number 1, after machine 2. The render stages of machine 3 come last with
// number 2, as they are handled in a second pass after the CAM streams.
TEST_F(CamStreamProcessor, ReportStreamsAreNumberedByMachineThenStreamThenRenderStages) {
    write_cam_stream(vm_uid_t{4}, cam_view);
    write_cam_stream(vm_uid_t{2}, cam_view);
    // A stream with definitions and no jobs, and one with a job but no
    // definition entry, take no number.
    database().definition(vm_uid_t{2}, 77, tl::timeline_view_definition{77, -1, "no jobs"});
    database().definition(vm_uid_t{2}, 77, tl::timeline_track_definition{top, 1, "t"});
    database().cam_stream(vm_uid_t{2}, 78);
    database().event(vm_uid_t{2}, 78, 5, tl::timeline_job{1, 1, 1, 0, top, {}, "x", ""});
    // Records of the other stream's kinds are skipped.
    database().definition(vm_uid_t{4}, cam_view, tl::timeline_job{9, 1, 10, 0, top, {}, "in definitions", ""});
    database().event(vm_uid_t{4}, cam_view, 400, tl::timeline_track_definition{top, 3, "in jobs"});
    write_gpu(vm_uid_t{3});
    database().render_stages(vm_uid_t{3}).write_render_stage(100, render_stage(10, 30, 1));

    ASSERT_TRUE(run());
    ASSERT_EQ(streams_.size(), 3U);
    // Both machines got the same content, so the same checks fit both: track 2 hangs below track
    // 1, and the stray job 9 and track 3 have left no trace.
    for (const std::uint64_t key : {0U, 1U}) {
        SCOPED_TRACE(key);
        const report_stream_t& stream = streams_.at(key);
        ASSERT_TRUE(stream.metadata.has_value());
        EXPECT_EQ(stream.metadata->view_uid, cam_view);
        EXPECT_EQ(stream.metadata->view_name, "cam view");
        ASSERT_EQ(stream.metadata->tracks.size(), 1U);
        EXPECT_EQ(stream.metadata->tracks[0].track_uid, 1U);
        EXPECT_EQ(stream.metadata->tracks[0].children.at(0).track_uid, 2U);
        EXPECT_EQ(spans(stream), (std::vector<std::tuple<cam_job_uid_t, cam_track_uid_t, std::int64_t, std::int64_t>>{
                                     {5, 1, 100, 110}, {6, 2, 200, 300}}));
    }
    // Machine 2 first.
    EXPECT_EQ(streams_.at(0).metadata->vm_uid, 2U);
    EXPECT_EQ(streams_.at(1).metadata->vm_uid, 4U);
    ASSERT_TRUE(streams_.at(2).metadata.has_value());
    EXPECT_EQ(streams_.at(2).metadata->view_uid, 20220613U);
    EXPECT_EQ(streams_.at(2).metadata->vm_uid, 3U);
    EXPECT_EQ(streams_.at(2).jobs.size(), 1U);
    // Only the lost queue of the render stages warns.
    EXPECT_EQ(warning_texts(), std::vector<std::string>{"hw queue #32 has a reference to undefined hw context #99"});
    using call = recording_progress_t::call_t;
    // Machine 2 counts three streams, including the two that take no number, so progress depends
    // on what is read and not on what is written. Next come machine 4 with one stream, one working
    // step for the single machine with render stages, and the closing step.
    EXPECT_EQ(progress_.calls, (std::vector<call>{{"begin", 1, 0, 2},
                                                  {"update", 0, 0, 3},
                                                  {"update", 0, 1, 3},
                                                  {"update", 0, 2, 3},
                                                  {"begin", 1, 1, 2},
                                                  {"update", 0, 0, 1},
                                                  {"begin", 1, 0, 1},
                                                  {"begin", 2, 0, 0}}));
}

TEST_F(CamStreamProcessor, EqualEntriesBreakTheStreamOrder) {
    write_cam_stream(vm_uid_t{1}, cam_view);
    auto& streams = database().cam_stream(vm_uid_t{1}, cam_view);
    // Writes two records with the same time and the same sequence, which makes their index entries
    // equal.
    cam_database_writer_t::twice(*streams.events, streams.events_sequence, 500, tl::timeline_job_stop{77}, 78);
    // The comparison is strict, so an entry equal to the last one fails just as a smaller one
    // would. The exception leaves run() before a report is read.
    EXPECT_EQ(failure_of([&] { (void)run(); }), "(!last_entry) || (*last_entry < l1_entry)");
}

// The counterpart of the test above: three jobs share the time 50, but each has a higher sequence,
// so the entries still rise and all three jobs are written.
TEST_F(CamStreamProcessor, EqualTimestampsWithRisingSequencesAreInOrder) {
    auto& d = database();
    d.definition(vm_uid_t{1}, cam_view, tl::timeline_view_definition{cam_view, -1, "v"});
    d.definition(vm_uid_t{1}, cam_view, tl::timeline_track_definition{top, 1, "t"});
    for (cam_job_uid_t job = 1; job <= 3; ++job) {
        d.event(vm_uid_t{1}, cam_view, 50, tl::timeline_job{job, 1, 1, 0, top, {}, "j", ""});
    }
    ASSERT_TRUE(run());
    EXPECT_EQ(streams_.at(0).jobs.size(), 3U);
}

// The processor asks once per record whether to stop, so the number of the check picks the record:
// 1 to 4 are the definitions, 5 to 7 the job starts and 8 the first render stage. The starts have
// no stops and never become jobs, so they show up as dropped ones instead.
TEST_F(CamStreamProcessor, CancellationStopsAtTheRecordInProgress) {
    struct case_t {
        std::string name;
        int stop_at_check;
        std::vector<std::string> warnings;
        std::size_t jobs;
        std::size_t streams = 1;
    };
    // The definitions stream has four records (view, two tracks, a track
    // whose parent never comes); the jobs stream three starts.
    const std::vector<case_t> cases = {
        {"first definition", 1, {}, 0},
        {"last definition", 4, {}, 0},
        {"first job", 5, {"The analysis dropped 1 cam jobs", "The capture has references to undefined tracks"}, 0},
        {"second job", 6, {"The analysis dropped 2 cam jobs", "The capture has references to undefined tracks"}, 0},
        // The first machine's render stage; the second machine gets no
        // report stream.
        {"first render stage",
         8,
         {"The capture has references to undefined tracks", "The analysis dropped 3 cam jobs",
          "hw queue #32 has a reference to undefined hw context #99"},
         0,
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Resetting the writer first lets go of the old files before their directory is replaced.
        // The recorded streams, calls and warnings are cleared as well, because they would
        // otherwise carry over into the next case.
        database_.reset();
        dir_ = create_temporary_directory("lumetra-cam-processor-%%%%-%%%%-%%%%");
        streams_.clear();
        progress_.calls.clear();
        processor_warnings_.warnings.clear();
        auto& d = database();
        d.definition(vm_uid_t{1}, cam_view, tl::timeline_view_definition{cam_view, -1, "v"});
        d.definition(vm_uid_t{1}, cam_view, tl::timeline_track_definition{top, 1, "t"});
        d.definition(vm_uid_t{1}, cam_view, tl::timeline_track_definition{1, 2, "u"});
        // Its parent, track 40, is never defined, which causes the warning about undefined tracks.
        d.definition(vm_uid_t{1}, cam_view, tl::timeline_track_definition{40, 3, "orphan"});
        for (cam_job_uid_t job = 1; job <= 3; ++job) {
            d.event(vm_uid_t{1}, cam_view, 10 * job, tl::timeline_job_start{job, 1, 0, "j", ""});
        }
        write_gpu(vm_uid_t{1});
        database().render_stages(vm_uid_t{1}).write_render_stage(5, render_stage(1, 30, 1));
        write_gpu(vm_uid_t{2});
        database().render_stages(vm_uid_t{2}).write_render_stage(5, render_stage(1, 30, 1));
        int checks = 0;
        // Keeps answering true from the chosen check on. Comparing the counter afterwards proves
        // that the processor does not ask again once it was told to stop.
        const bool result = run([&] { return ++checks >= c.stop_at_check; });
        EXPECT_FALSE(result);
        EXPECT_EQ(checks, c.stop_at_check);
        std::vector<std::string> expected = c.warnings;
        // Both lists are sorted, so the test does not depend on the order in which warnings are
        // raised.
        std::sort(expected.begin(), expected.end());
        std::vector<std::string> got = warning_texts();
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, expected);
        // The stopped stream is finished and nothing after it made.
        ASSERT_EQ(streams_.size(), c.streams);
        EXPECT_EQ(streams_.at(0).jobs.size(), c.jobs);
        ASSERT_FALSE(progress_.calls.empty());
        // The closing step marks a complete run, so a cancelled one must not report it.
        EXPECT_NE(progress_.calls.back(), (recording_progress_t::call_t{"begin", 2, 0, 0})) << "no closing step";
    }
}

// Render stages decide whether a machine takes part in the second pass; GPU-layers data alone does
// not. The run still reports its closing step.
TEST_F(CamStreamProcessor, WithoutRenderStagesTheRunEndsAfterTheCamStreams) {
    write_cam_stream(vm_uid_t{1}, cam_view);
    // A machine with a GPU-layers timeline and no render stages is not
    // processed.
    database().gpulayers_item(vm_uid_t{1}, 0, cam_database_writer_t::stats_item(1, 1, 0, {1, 2}, 3));
    ASSERT_TRUE(run());
    EXPECT_EQ(streams_.size(), 1U);
    EXPECT_EQ(progress_.calls.back(), (recording_progress_t::call_t{"begin", 2, 0, 0}));
}

// With no CAM streams there is neither a step nor an update for them: progress starts with the one
// machine that has render stages. That machine is number 0, so zero has to work as a machine uid.
TEST_F(CamStreamProcessor, ACaptureWithOnlyRenderStagesGoesStraightToThem) {
    write_gpu(vm_uid_t{0});
    database().render_stages(vm_uid_t{0}).write_render_stage(5, render_stage(1, 30, 1));
    ASSERT_TRUE(run());
    ASSERT_EQ(streams_.size(), 1U);
    EXPECT_EQ(streams_.at(0).metadata->view_uid, 20220613U);
    EXPECT_EQ(progress_.calls, (std::vector<recording_progress_t::call_t>{{"begin", 1, 0, 1}, {"begin", 2, 0, 0}}));
}

// ---------------------------------------------------------------------------
// Render-stage sources

class RenderStageSource : public CamStreamProcessor {
protected:
    /// Runs with the recording timeline; the render stages are on machine 1.
    bool run_stages(const std::function<bool()>& cancelled = {}) {
        return run(cancelled, [this](render_stage_timeline_inputs_t&& inputs) {
            // The recorder needs nothing from the inputs that the processor passes to the factory.
            static_cast<void>(inputs);
            return std::make_unique<recording_timeline_t>(timeline_);
        });
    }
    // Tests must use machine 1 in write_gpu() too, or the stages would lie on a machine without
    // queues.
    jubrelformat::db::perfetto_trace_event_streams_t<testing::analysis_stream_t>& stages() {
        return database().render_stages(vm_uid_t{1});
    }
    /// The track uid of queue `name` in the written tree.
    std::uint32_t queue_track(const std::string& name) const {
        const auto& tracks = streams_.at(0).metadata->tracks;
        std::vector<const report::cam_track_definition_t*> open;
        for (const auto& t : tracks) {
            open.push_back(&t);
        }
        while (!open.empty()) {
            const auto* t = open.back();
            open.pop_back();
            if (t->name == name) {
                return t->track_uid;
            }
            for (const auto& child : t->children) {
                open.push_back(&child);
            }
        }
        ADD_FAILURE() << "no track " << name;
        return 0;
    }
    recorded_timeline_t timeline_;
    std::uint64_t sequence_ = 0;
};

// Arguments of render_stage() here are the duration, the queue and the event id. An event may not
// start before the previous one on its track has ended, and a duration of zero becomes one, so
// that the job has a visible length.
TEST_F(RenderStageSource, JobsOnOneTrackNeverOverlapAndLastAtLeastOneUnit) {
    write_gpu(vm_uid_t{1});
    // A start before zero is moved to 0 and the duration is kept, which gives 0 to 5 and not -20
    // to -15.
    stages().write_render_stage(-20, render_stage(5, 31, 1));
    stages().write_render_stage(50, render_stage(0, 30, 2));
    stages().write_render_stage(100, render_stage(10, 31, 3));
    // Starts at 105, while event 3 still runs until 110. The job is moved as a whole to 110 to 120
    // and keeps its length of 10; it is not cut to 110 to 115.
    stages().write_render_stage(105, render_stage(10, 31, 4));
    // The lost queue's event is skipped and does not move the fragment
    // queue's end.
    stages().write_render_stage(106, render_stage(10, 32, 5));
    ASSERT_TRUE(run_stages());
    const std::uint32_t compute = queue_track("Compute stream");
    const std::uint32_t fragment = queue_track("Fragment stream");
    std::vector<std::tuple<std::uint32_t, std::int64_t, std::int64_t>> got;
    for (const auto& job : streams_.at(0).jobs) {
        got.emplace_back(job.track, job.start, job.end);
    }
    // The compute job at 50 lies between fragment jobs and is not shifted by them, since each
    // track keeps its own end.
    EXPECT_EQ(got, (std::vector<std::tuple<std::uint32_t, std::int64_t, std::int64_t>>{
                       {fragment, 0, 5}, {compute, 50, 51}, {fragment, 100, 110}, {fragment, 110, 120}}));
    std::vector<std::string> texts = warning_texts();
    EXPECT_EQ(texts, (std::vector<std::string>{"hw event #5 has references to undefined resources",
                                               "hw queue #32 has a reference to undefined hw context #99"}));
    for (const auto& warning : processor_warnings_.warnings) {
        EXPECT_EQ(warning.title, "Vantor Timeline");
    }
    EXPECT_EQ(timeline_.flushes, 1);
}

// Open frames are closed at the end of the stream and not as part of handling an event, so it
// happens once even when no event came. The queue tracks are enough to give the report a view.
TEST_F(RenderStageSource, AStreamWithoutEntriesStillClosesItsFrames) {
    write_gpu(vm_uid_t{1});
    ASSERT_TRUE(run_stages());
    EXPECT_EQ(timeline_.flushes, 1);
    EXPECT_TRUE(streams_.at(0).jobs.empty());
    // The queues made the view and its tracks.
    ASSERT_TRUE(streams_.at(0).metadata.has_value());
}

// An event is linked only if exactly one of its tags is a "t" followed by a decimal number, with
// an optional plus sign. With two such tags, like "t12" and "t+13", it is unclear which is meant,
// and the event gets no link. Other tags beside a single match do no harm.
TEST_F(RenderStageSource, ExactlyOneTimelineTagLinksTheEvent) {
    const struct {
        std::vector<std::string> tags;
        std::optional<std::uint64_t> handle;
    } cases[] = {
        {{"t12", "x"}, 12},
        {{"t12", "t+13"}, std::nullopt},
        {{"t+007"}, 7},
        {{"t"}, std::nullopt},
        {{"t+"}, std::nullopt},
        {{"t-5"}, std::nullopt},
        {{"t12a"}, std::nullopt},
        {{"t" + std::string(20, '9')}, std::nullopt},
        {{"t18446744073709551615"}, 18446744073709551615ULL},
        {{"T1", "12", "tt1"}, std::nullopt},
        {{}, std::nullopt},
    };
    write_gpu(vm_uid_t{1});
    std::uint64_t id = 0;
    for (const auto& c : cases) {
        ++id;
        // Event ids start at 1 and the starts lie 100 apart with durations of 10, so no job is
        // moved by its neighbour.
        stages().write_render_stage(static_cast<std::int64_t>(100 * id), render_stage(10, 30, id, c.tags));
    }
    ASSERT_TRUE(run_stages());
    std::vector<std::pair<std::uint64_t, std::uint64_t>> expected;
    // Counted again from the start so that the ids match those given while writing. Cases 1, 3 and
    // 9 are the ones expected to be linked.
    id = 0;
    for (const auto& c : cases) {
        ++id;
        if (c.handle) {
            expected.emplace_back(id, *c.handle);
        }
    }
    EXPECT_EQ(timeline_.linked, expected);
    // Linked or labelled, every event is a job.
    EXPECT_EQ(streams_.at(0).jobs.size(), std::size(cases));
}

// The callback asks to stop at the first check, yet the first event still becomes a job, because
// the check ends the run after the current record. Open frames are left as they are on a cancelled
// run.
TEST_F(RenderStageSource, CancellationKeepsTheFirstJobAndSkipsTheFlush) {
    write_gpu(vm_uid_t{1});
    stages().write_render_stage(10, render_stage(5, 30, 1));
    stages().write_render_stage(20, render_stage(5, 30, 2));
    EXPECT_FALSE(run_stages([] { return true; }));
    EXPECT_EQ(streams_.at(0).jobs.size(), 1U);
    EXPECT_EQ(timeline_.flushes, 0);
}

// The analyser's own timeline: the GPU-layers tracker reads the machine's
// timeline stream, links the tagged stage to its work item and writes the
// item and the context key.
TEST_F(RenderStageSource, ATaggedStageIsLinkedToItsTimelineWorkItem) {
    using testing::field_encoder_t;
    constexpr std::uint64_t stream = 9;
    constexpr std::uint64_t context_handle = 20;
    write_gpu(vm_uid_t{1});
    const auto timeline_entry = [&](std::int64_t t, const testing::bytes_t& bytes) {
        // The sequence is raised with each record, so the entries keep rising in the index.
        auto& entries = database().gpulayers_stream(vm_uid_t{1});
        (void)entries.write_record(t, sequence_++, {}, bytes);
    };
    field_encoder_t device;
    device.byte(10).byte(0).u64(stream).u64(context_handle).i64(7).u32(0).u32(0).u32(0).text("Vantor-GZOR");
    timeline_entry(0, device.done());
    field_encoder_t frame;
    frame.byte(0).byte(0).u64(stream).u64(1).u64(context_handle).u64(0);
    timeline_entry(10, frame.done());
    field_encoder_t dispatch;
    // The 100 is the handle that the tag "t100" refers to, and the following 1, 2 and 3 come back
    // as the payload of the work item.
    dispatch.byte(3).u64(stream).u64(100).u64(1).u64(2).u64(3).u64(1).text("d");
    timeline_entry(20, dispatch.done());
    stages().write_render_stage(1000, render_stage(10, 30, 1, {"t100"}));
    // No timeline record has the handle 999, so this stage cannot be linked although its tag is
    // well formed.
    stages().write_render_stage(2000, render_stage(10, 30, 2, {"t999"}));
    // Calls run() and not run_stages(), so the default timeline is used and not the recorder.
    ASSERT_TRUE(run());

    const report_stream_t& written = streams_.at(0);
    ASSERT_TRUE(written.metadata.has_value());
    // One work item and one context key are written: the unmatched handle 999 adds neither.
    ASSERT_EQ(written.metadata->work_items.size(), 1U);
    EXPECT_EQ(written.metadata->work_items.begin()->second.payload,
              (cam_work_payload_t{compute_dispatch_payload_t{{1, 2, 3}}}));
    EXPECT_EQ(written.metadata->context_keys.size(), 1U);
    ASSERT_EQ(written.jobs.size(), 2U);
    // The linked stage is a timeline job; the unknown handle a labelled one.
    EXPECT_EQ(written.jobs[0].kind, 1U);
    EXPECT_EQ(written.jobs[1].kind, 0U);
    EXPECT_TRUE(decode_warnings_.warnings.empty());
}

// Statistics items must have token 0, and a pair of outer and inner key may occur once. The third
// case repeats the pair 1 and 2 with other contents and still fails, so a later item never
// replaces an earlier one.
TEST_F(RenderStageSource, GpuLayersStatisticsItemsAreChecked) {
    const struct {
        std::string name;
        std::vector<std::pair<std::uint64_t, testing::bytes_t>> items;
        std::string failure;
    } cases[] = {
        {"two blobs", {{0, cam_database_writer_t::stats_item(1, 2, 3, {9, 8}, 4)},
                       {0, cam_database_writer_t::stats_item(1, 3, 3, {7}, 4)}}, "<no failure>"},
        {"token 1", {{1, cam_database_writer_t::stats_item(1, 2, 3, {9}, 4)}}, "Unexpected metadata token"},
        {"the same blob twice", {{0, cam_database_writer_t::stats_item(1, 2, 3, {9}, 4)},
                                 {0, cam_database_writer_t::stats_item(1, 2, 5, {8}, 6)}}, "inserted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        database_.reset();
        dir_ = create_temporary_directory("lumetra-cam-gpulayers-%%%%-%%%%-%%%%");
        streams_.clear();
        // Clears the links, the flush count and the statistics together; old blobs would otherwise
        // make the next case fail as a duplicate.
        timeline_ = {};
        write_gpu(vm_uid_t{1});
        stages().write_render_stage(10, render_stage(5, 30, 1));
        for (const auto& [token, bytes] : c.items) {
            database().gpulayers_item(vm_uid_t{1}, token, bytes);
        }
        // A run that completes yields the text "<no failure>", so good and bad cases can share
        // this check.
        EXPECT_EQ(failure_of([&] { (void)run_stages(); }), c.failure);
        if (c.failure == "<no failure>") {
            ASSERT_EQ(timeline_.stats.at(1).size(), 2U);
            // The first two numbers of the item are the keys of the nested map; the rest, 3, the
            // bytes 9 and 8, and 4, make up the value.
            EXPECT_EQ(timeline_.stats.at(1).at(2), (stats_data_t{3, {9, 8}, 4}));
        }
    }
}

// Tests the parser on its own at its limits: 2^64 - 1 is accepted and 2^64 is refused rather than
// wrapped to 0. At most one plus sign may follow the "t".
TEST(RenderStageTimelineTag, HandlesFitSixtyFourBits) {
    EXPECT_EQ(parse_timeline_tag("t0"), 0U);
    EXPECT_EQ(parse_timeline_tag("t+18446744073709551615"), 18446744073709551615ULL);
    EXPECT_EQ(parse_timeline_tag("t18446744073709551616"), std::nullopt);
    EXPECT_EQ(parse_timeline_tag("t++1"), std::nullopt);
    EXPECT_EQ(parse_timeline_tag("x1"), std::nullopt);
}

}  // namespace
}  // namespace corlith::analysis::cam
