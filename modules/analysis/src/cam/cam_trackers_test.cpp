// The definitions and jobs trackers of a CAM stream writing into a real
// report stream, read back through the report database.

#include "analysis/cam/cam_definitions_tracker.h"
#include "analysis/cam/cam_jobs_tracker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "render_stage_test_support.h"

namespace corlith::analysis::cam {
namespace {

using testing::failure_of;
using testing::written_job_t;
using testing::written_track_t;

constexpr cam_track_uid_t none = cam_invalid_uid;

// Checks the title, category and severity of each warning here, so that the tests compare only the
// texts. A mismatch is recorded without stopping the loop, and the texts keep the order the
// warnings were raised in.
std::vector<std::string> descriptions(images::warning_tracker_t& warnings) {
    std::vector<std::string> result;
    for (const auto& warning : warnings.warnings) {
        EXPECT_EQ(warning.title, "CAM analysis");
        EXPECT_EQ(warning.category, warning_category_t::cam);
        EXPECT_EQ(warning.severity, warning_severity_t::low);
        result.push_back(warning.description);
    }
    return result;
}

// Keeps the order of its input, so comparing the result with a list checks the order of the tracks
// as well as the set.
std::vector<std::uint32_t> uids(const std::vector<written_track_t>& tracks) {
    std::vector<std::uint32_t> result;
    for (const auto& track : tracks) {
        result.push_back(track.uid);
    }
    return result;
}

class DefinitionsTracker : public testing::report_stream_fixture_t {
protected:
    // The tracker words this uid as "perfetto_gpu_timeline" in its duplicate warning, while an
    // unknown one such as 77 appears as a number.
    cam_view_definition_record_t view{20220613, 44, "gpu"};
};

TEST_F(DefinitionsTracker, TracksAreWrittenOnceAndAfterTheirParents) {
    using step_t = std::function<void(cam_definitions_tracker_t&)>;
    // Both factories capture their arguments by value, because the steps run long after the case
    // table is built.
    const auto view_step = [this](std::uint32_t uid = 20220613) -> step_t {
        return [this, uid](cam_definitions_tracker_t& t) { t.on_view_definition({uid, 44, "gpu"}); };
    };
    const auto track = [](cam_track_uid_t uid, cam_track_uid_t parent = none) -> step_t {
        return [uid, parent](cam_definitions_tracker_t& t) { t.on_track_definition({parent, uid, "t"}); };
    };
    struct case_t {
        std::string name;
        std::vector<step_t> steps;
        std::vector<std::uint32_t> written;
        std::vector<std::string> warnings;
        // Only the case that never sends a view turns this off; the report then has no model to
        // read back.
        bool view_written = true;
    };
    // In the depth first case 2 and 4 wait for 1 and 3 waits for 2, so the arrival of 1 releases
    // 2, then its child 3, then 4; going level by level would give 1, 2, 4, 3. A uid repeated
    // while it waits is written once without a warning, whereas repeating a track already written
    // does warn. Three missing parents share one warning, and tracks held back for want of a view
    // give none.
    const std::vector<case_t> cases = {
        {"view, then parents first", {view_step(), track(1), track(2, 1), track(3, 2)}, {1, 2, 3}, {}},
        {"children first, view last", {track(3, 2), track(2, 1), track(1), view_step()}, {1, 2, 3}, {}},
        {"two waiting for one parent", {view_step(), track(5, 4), track(6, 4), track(4)}, {4, 5, 6}, {}},
        {"depth first before the next sibling",
         {view_step(), track(2, 1), track(4, 1), track(3, 2), track(1)},
         {1, 2, 3, 4},
         {}},
        {"one waiting uid twice", {view_step(), track(5, 4), track(5, 4), track(4)}, {4, 5}, {}},
        {"a track twice", {view_step(), track(5), track(5)}, {5}, {"Track #5 has a duplicated definition"}},
        {"a second view", {view_step(), track(1), view_step(), track(2, 1)}, {1, 2},
         {"View #perfetto_gpu_timeline has a duplicated definition"}},
        {"a second unknown view", {view_step(), view_step(77)}, {}, {"View #77 has a duplicated definition"}},
        {"three missing parents", {view_step(), track(1, 10), track(2, 11), track(3, 12), track(4)}, {4},
         {"The capture has references to undefined tracks"}},
        {"no view at all", {track(1), track(2, 1)}, {}, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh report database per case.
        writer_.reset();
        root_.reset();
        dir_ = create_temporary_directory("lumetra-cam-definitions-%%%%-%%%%-%%%%");
        items_.clear();
        // Warnings pile up in the fixture, so without clearing them the duplicate from one case
        // would show up in the expectations of the next.
        warnings_.warnings.clear();
        decode_warnings_.warnings.clear();
        // The framework has already run this once before the test body. It is called again to set
        // up a new writer, which the tracker below dereferences.
        SetUp();
        {
            // The inner block ends the tracker, which was given the writer, before the stream is
            // finished. The 7 comes back as `vm_uid` in the model.
            cam_definitions_tracker_t tracker(7, *writer_, warnings_);
            for (const auto& step : c.steps) {
                step(tracker);
            }
            // Comes after the last step, since a parent may arrive late and a track still waiting
            // before then is not yet an error.
            tracker.report_waiting_tracks();
        }
        finish();
        EXPECT_EQ(uids(tracks()), c.written);
        EXPECT_EQ(descriptions(warnings_), c.warnings);
        const auto read = model();
        EXPECT_EQ(read.has_value(), c.view_written);
        if (read) {
            EXPECT_EQ(read->vm_uid, 7U);
            EXPECT_EQ(read->process_utid, 44);
            EXPECT_EQ(read->view_name, "gpu");
        }
        // The report's decoder sees every parent before its child.
        EXPECT_TRUE(decode_warnings_.warnings.empty());
    }
}

TEST_F(DefinitionsTracker, ParentsAndNamesAreWrittenAsReceived) {
    {
        cam_definitions_tracker_t tracker(1, *writer_, warnings_);
        // Track 3 arrives before both its parent and the view, yet must come out after track 2
        // with its own parent and name intact.
        tracker.on_track_definition({2, 3, "child"});
        tracker.on_view_definition(view);
        tracker.on_track_definition({none, 2, "top"});
    }
    finish();
    EXPECT_EQ(tracks(), (std::vector<written_track_t>{{2, none, "top"}, {3, 2, "child"}}));
}

TEST_F(DefinitionsTracker, TheInvalidUidIsAnInternalError) {
    cam_definitions_tracker_t tracker(1, *writer_, warnings_);
    tracker.on_view_definition(view);
    // The expected message is the text of the asserted condition, so rewording that condition in
    // the tracker changes this test too.
    EXPECT_EQ(failure_of([&] { tracker.on_track_definition({none, none, "x"}); }),
              "record.track_uid != cam_track_uid_t::invalid");
}

// The chain is deep enough that a release calling itself once per level would risk running out of
// stack.
TEST_F(DefinitionsTracker, AChainOfAHundredThousandWaitingTracksIsReleasedInOrder) {
    constexpr cam_track_uid_t n = 100000;
    {
        cam_definitions_tracker_t tracker(1, *writer_, warnings_);
        tracker.on_view_definition(view);
        // Track k waits for k - 1; track 0 arrives last and releases them all.
        for (cam_track_uid_t k = n - 1; k >= 1; --k) {
            tracker.on_track_definition({k - 1, k, "t"});
        }
        // Counts parents that are waited for: the tracks 1 to 99999 each name a different one, 0
        // to 99998, which makes 99999 even though most of those have arrived and are waiting
        // themselves.
        EXPECT_EQ(tracker.missing_parent_count(), n - 1);
        tracker.on_track_definition({none, 0, "t"});
        EXPECT_EQ(tracker.missing_parent_count(), 0U);
        EXPECT_TRUE(tracker.is_track_defined(n - 1));
    }
    finish();
    const auto written = uids(tracks());
    ASSERT_EQ(written.size(), n);
    for (cam_track_uid_t k = 0; k < n; ++k) {
        // Asserts instead of expecting, so one misplaced track does not produce a message for each
        // one after it.
        ASSERT_EQ(written[k], k);
    }
}

class JobsTracker : public testing::report_stream_fixture_t {
protected:
    void SetUp() override {
        // Must run first, because both trackers are built on the writer it prepares.
        report_stream_fixture_t::SetUp();
        definitions_.emplace(1, *writer_, warnings_);
        tracker_.emplace(*definitions_, *writer_, warnings_);
    }
    void define(std::initializer_list<cam_track_uid_t> tracks) {
        // The view goes first so that the tracks, which have no parent, are defined at once and
        // jobs can refer to them.
        definitions_->on_view_definition({20220613, -1, "gpu"});
        for (const auto track : tracks) {
            definitions_->on_track_definition({none, track, "t"});
        }
    }
    // Declared before the jobs tracker, which is given a reference to it: members are destroyed in
    // reverse order, so the jobs tracker goes first.
    std::optional<cam_definitions_tracker_t> definitions_;
    std::optional<cam_jobs_tracker_t> tracker_;
};

TEST_F(JobsTracker, JobsAreWrittenWhenTheyFinish) {
    define({1});
    tracker_->on_job_start({1, 7, 0x112233, "draw", "first"}, 100);
    tracker_->on_job_end({7}, 250);
    // Carries its duration instead of a later end record: 100 + 40 gives the end of 140 expected
    // below.
    tracker_->on_complete_job({1, 8, 40, 5, 3, {3, 4}, "copy", "whole"}, 100);
    // Opened again after its end.
    tracker_->on_job_start({1, 7, 0, "draw", ""}, 300);
    tracker_->on_job_dependencies({7, 3, {3, 4}});
    tracker_->on_job_dependencies({7, 5, {5}});
    tracker_->on_job_end({7}, 290);
    // Neither an end without a start nor a job on an unknown track is
    // written, and neither warns.
    tracker_->on_job_end({9}, 400);
    tracker_->on_job_dependencies({9, 1, {1}});
    tracker_->on_job_start({2, 10, 0, "lost", ""}, 500);
    tracker_->on_job_end({10}, 600);
    tracker_->on_complete_job({2, 11, 5, 0, none, {}, "lost", ""}, 500);
    // Stays silent: job 7 is closed again and job 10, started on the undefined track 2, does not
    // count as open.
    tracker_->report_dropped_jobs();
    finish();

    ASSERT_EQ(jobs_.size(), 3U);
    // Makes the checks independent of the order jobs are read back in. Jobs 7 and 8 both start at
    // 100, so the job uid breaks the tie.
    std::sort(jobs_.begin(), jobs_.end(), [](const written_job_t& a, const written_job_t& b) {
        return a.start != b.start ? a.start < b.start : a.job < b.job;
    });
    EXPECT_EQ(jobs_[0].job, 7U);
    EXPECT_EQ(jobs_[0].start, 100);
    EXPECT_EQ(jobs_[0].end, 250);
    EXPECT_EQ(jobs_[0].colour, 0x112233U);
    EXPECT_EQ(jobs_[0].detail_text, "first");
    EXPECT_EQ(jobs_[0].primary_dependency, none);
    EXPECT_TRUE(jobs_[0].dependencies.empty());
    EXPECT_EQ(jobs_[1].job, 8U);
    EXPECT_EQ(jobs_[1].start, 100);
    EXPECT_EQ(jobs_[1].end, 140);
    EXPECT_EQ(jobs_[1].primary_dependency, 3U);
    EXPECT_EQ(jobs_[1].dependencies, (std::vector<cam_job_uid_t>{3, 4}));
    // The end earlier than the start is kept; the last dependencies win.
    EXPECT_EQ(jobs_[2].job, 7U);
    EXPECT_EQ(jobs_[2].start, 300);
    EXPECT_EQ(jobs_[2].end, 290);
    EXPECT_EQ(jobs_[2].primary_dependency, 5U);
    EXPECT_EQ(jobs_[2].dependencies, (std::vector<cam_job_uid_t>{5}));
    for (const auto& job : jobs_) {
        EXPECT_EQ(job.track, 1U);
        EXPECT_EQ(job.kind, 0U);
    }
    EXPECT_TRUE(warnings_.warnings.empty());
}

// Job 2 ends first, so "A" takes id 0; job 1 then brings "B" as 1, and job 3 reuses 0. Ids given
// at the start would have made "B" 0.
TEST_F(JobsTracker, NameIdsFollowTheOrderJobsFinishIn) {
    define({1});
    tracker_->on_job_start({1, 1, 0, "B", ""}, 10);
    tracker_->on_job_start({1, 2, 0, "A", ""}, 20);
    tracker_->on_job_start({1, 3, 0, "A", ""}, 30);
    tracker_->on_job_end({2}, 40);
    tracker_->on_job_end({1}, 50);
    tracker_->on_job_end({3}, 60);
    finish();
    std::map<cam_job_uid_t, std::uint32_t> ids;
    for (const auto& job : jobs_) {
        ids[job.job] = job.name_id;
    }
    EXPECT_EQ(ids, (std::map<cam_job_uid_t, std::uint32_t>{{1, 1}, {2, 0}, {3, 0}}));
    const auto read = model();
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->names.at(0), "A");
    EXPECT_EQ(read->names.at(1), "B");
}

TEST_F(JobsTracker, OpenJobsAreCountedOnceAndNeverWritten) {
    define({1});
    for (cam_job_uid_t job = 1; job <= 3; ++job) {
        tracker_->on_job_start({1, job, 0, "j", ""}, 10);
    }
    tracker_->report_dropped_jobs();
    finish();
    EXPECT_TRUE(jobs_.empty());
    // One warning carries the total, not one warning for each open job.
    EXPECT_EQ(descriptions(warnings_), std::vector<std::string>{"The analysis dropped 3 cam jobs"});
}

TEST_F(JobsTracker, ASecondStartOfAnOpenJobIsAnInternalError) {
    define({1});
    tracker_->on_job_start({1, 7, 0, "j", ""}, 10);
    // The uid may be used again only after its job has ended, as job 7 is in the first test of
    // this fixture; here it is still open.
    EXPECT_EQ(failure_of([&] { tracker_->on_job_start({1, 7, 0, "j", ""}, 20); }), "inserted");
}

}  // namespace
}  // namespace corlith::analysis::cam
