/*
 * Checks the labels, numbering, shared names and dependency links of labelled jobs, and the byte
 * order of the context key hash. The job tests share a fixture that registers one device, context
 * and queue, passes events straight to `add_labelled_job`, calls `finish()` and then compares the
 * jobs read from the stream. The hash tests need no fixture and compare against a second FNV-1a
 * written here.
 */
#include "analysis/cam/perfetto_events_tracker.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "render_stage_test_support.h"

namespace corlith::analysis::cam {
namespace {

using tracker_t = perfetto_metadata_tracker_t<cam_report_stream_writer_t>;

/// An event of submission `submission` with the handles given.
hw_event_record_t event_of(std::uint64_t submission, std::optional<std::uint64_t> target,
                           std::optional<std::uint64_t> render_pass, std::optional<std::uint64_t> queue,
                           std::uint64_t event_id = 1, std::uint32_t chain_key = 0) {
    hw_event_record_t event;
    event.duration = 10;
    // Same id as the queue the fixture registers. The tests still pass the track and context to
    // `add_labelled_job` themselves.
    event.hw_queue_id = 40;
    event.submission_id = submission;
    event.chain_key = chain_key;
    event.event_id = event_id;
    event.target_handle = target;
    event.render_pass_handle = render_pass;
    event.queue_handle = queue;
    return event;
}

// Gives each test a tracker with one resolved queue, so that jobs land on a track that was really
// defined. Tests build their own context records, which lets them vary the api kind without
// registering anything more.
class labelled_job_test : public testing::report_stream_fixture_t {
protected:
    void SetUp() override {
        report_stream_fixture_t::SetUp();
        metadata_.emplace(vm_uid_t{3}, *writer_, warnings_);
        metadata_->add_hw_device({1, 100, 0});
        metadata_->add_hw_context({10, 1, 7, 20, 0});
        metadata_->add_hw_queue({40, 10, 1, 0, "compute"});
        // Queues have no track until they are resolved, so this has to come between `add_hw_queue`
        // and the lookup of `track_`.
        metadata_->resolve_hw_queues();
        track_ = metadata_->find_event_track(40, std::nullopt).track;
        // A fatal failure here keeps the test body from running, so no test dereferences an empty
        // `events_`.
        ASSERT_NE(track_, cam_invalid_uid);
        events_.emplace(*metadata_, *writer_, warnings_, job_ids_);
    }

    /// The name and detail text of each written job, the name through the
    /// stream's name table.
    std::vector<std::pair<std::string, std::string>> labels() {
        const auto read = model();
        EXPECT_TRUE(read.has_value());
        std::vector<std::pair<std::string, std::string>> result;
        for (const auto& job : jobs_) {
            // `at` throws for a name id that the stream never defined, so a job written without
            // its name fails the test instead of comparing as an empty string.
            result.emplace_back(read->names.at(job.name_id), job.detail_text);
        }
        return result;
    }

    std::optional<tracker_t> metadata_;
    cam_job_id_state_t job_ids_;
    // Declared after `metadata_` and `job_ids_`, which it is built from, so it is destroyed before
    // them.
    std::optional<perfetto_events_tracker_t> events_;
    cam_track_uid_t track_ = cam_invalid_uid;
};

// Runs every case through the same tracker, so state left by one case would show in the next. The
// order of `cases` is also the order in which jobs and labels are expected back.
TEST_F(labelled_job_test, labels_follow_the_api_kind) {
    struct label_case {
        std::string name;
        std::int32_t api_kind;
        hw_event_record_t event;
        std::string job_name;
        std::string detail;
    };
    // Most cases also fill handles that their kind does not use, such as the two 9s of the first
    // one, so a label taken from the wrong handle is noticed. The values 65535 and 65536 sit on
    // both sides of the point where `label_number` changes from decimal to hexadecimal.
    const std::vector<label_case> cases = {
        {"framebuffer object", 1, event_of(42, 3, 9, 9), "S: 42 FBO: 3", "Submission: 42\nFBO: 3"},
        {"render pass", 2, event_of(42, 9, 65536, 9), "S: 42 RP: 0", "Submission: 42\nRender Pass 0: 0x00010000"},
        {"OpenCL device", 3, event_of(42, 7, 9, std::nullopt), "S: 42", "Submission: 42\nCL Device ID: 7"},
        {"OpenCL device and queue", 3, event_of(42, 65535, 9, 0xABCDEF012ULL), "S: 42",
         "Submission: 42\nCL Device ID: 65535\nCL Command Queue: 0xabcdef012"},
        {"OpenCL queue only", 3, event_of(42, std::nullopt, std::nullopt, 65536), "S: 42",
         "Submission: 42\nCL Command Queue: 0x00010000"},
        {"OpenCL without handles", 3, event_of(42, std::nullopt, std::nullopt, std::nullopt), "S: 42",
         "Submission: 42"},
        {"render pass kind without a render pass", 2, event_of(42, 5, std::nullopt, 6), "S: 42", "Submission: 42"},
        {"framebuffer kind without an object", 1, event_of(42, std::nullopt, 5, 6), "S: 42", "Submission: 42"},
        {"a large framebuffer object", 1, event_of(42, 70000, std::nullopt, std::nullopt), "S: 42 FBO: 70000",
         "Submission: 42\nFBO: 70000"},
        {"another kind", 4, event_of(42, 1, 2, 3), "S: 42", "Submission: 42"},
        {"a large submission", 1, event_of(1ULL << 40, 2, std::nullopt, std::nullopt), "S: 1099511627776 FBO: 2",
         "Submission: 1099511627776\nFBO: 2"},
    };
    std::vector<std::pair<std::string, std::string>> expected;
    std::int64_t start = 100;
    for (const auto& c : cases) {
        const hw_context_record_t context{10, 1, 7, 20, c.api_kind};
        // Each job lasts 5 and starts 10 after the one before: 100 to 105, 110 to 115, up to 200
        // to 205 for the eleventh. The distinct starts let the loop at the end match every job to
        // its case.
        add_labelled_job(*events_, c.event, track_, context, start, start + 5);
        start += 10;
        expected.emplace_back(c.job_name, c.detail);
    }
    // Only the render pass of the render-pass kind was numbered.
    EXPECT_EQ(events_->render_pass_ordinals.size(), 1U);
    EXPECT_EQ(events_->render_pass_ordinals.at(65536), 0U);
    finish();
    ASSERT_EQ(jobs_.size(), cases.size());
    EXPECT_EQ(labels(), expected);
    std::int64_t expected_start = 100;
    for (const auto& job : jobs_) {
        // These fields must come out the same for every api kind; only the name and detail vary.
        EXPECT_EQ(job.kind, 0);
        EXPECT_EQ(job.track, track_);
        EXPECT_EQ(job.start, expected_start);
        EXPECT_EQ(job.end, expected_start + 5);
        EXPECT_EQ(job.colour, 0U);
        EXPECT_TRUE(job.dependencies.empty());
        expected_start += 10;
    }
}

// Covers reuse of a number, the next free number, and a number large enough to be printed as
// hexadecimal. The handles decide the numbering, not the submissions, which differ in all four
// events.
TEST_F(labelled_job_test, render_passes_are_numbered_in_order_of_first_appearance) {
    const hw_context_record_t context{10, 1, 7, 20, 2};
    add_labelled_job(*events_, event_of(1, std::nullopt, 0x5000, std::nullopt), track_, context, 0, 1);
    add_labelled_job(*events_, event_of(2, std::nullopt, 0x5000, std::nullopt), track_, context, 1, 2);
    add_labelled_job(*events_, event_of(3, std::nullopt, 65535, std::nullopt), track_, context, 2, 3);
    EXPECT_EQ(events_->render_pass_ordinals.size(), 2U);
    // A source with 65,536 render passes already numbered.
    for (std::uint64_t handle = 1; events_->render_pass_ordinals.size() < 65536; ++handle) {
        // Two handles are numbered already, so the fillers take 2 to 65535. Shifting by 32 leaves
        // the low half of each filler zero and the value at 2^32 or more, so none can equal
        // 0x5000, 65535 or 0xFFFF0000.
        events_->render_pass_ordinals.try_emplace(handle << 32, static_cast<std::uint32_t>(
                                                                    events_->render_pass_ordinals.size()));
    }
    // This pass gets number 65536, the first that `label_number` writes as hexadecimal. The name
    // therefore says 0x00010000, while the detail line writes the same number with `to_string` as
    // 65536.
    add_labelled_job(*events_, event_of(4, std::nullopt, 0xFFFF0000ULL, std::nullopt), track_, context, 3, 4);
    EXPECT_EQ(events_->render_pass_ordinals.at(0xFFFF0000ULL), 65536U);
    finish();
    EXPECT_EQ(labels(), (std::vector<std::pair<std::string, std::string>>{
                            {"S: 1 RP: 0", "Submission: 1\nRender Pass 0: 20480"},
                            {"S: 2 RP: 0", "Submission: 2\nRender Pass 0: 20480"},
                            {"S: 3 RP: 1", "Submission: 3\nRender Pass 1: 65535"},
                            {"S: 4 RP: 0x00010000", "Submission: 4\nRender Pass 65536: 0xffff0000"},
                        }));
}

// The first and third jobs differ only in time, so their names are equal; the second has another
// submission. Three jobs must therefore leave just two entries in the name table.
TEST_F(labelled_job_test, equal_names_share_one_name_id) {
    const hw_context_record_t context{10, 1, 7, 20, 1};
    add_labelled_job(*events_, event_of(42, 3, std::nullopt, std::nullopt), track_, context, 0, 1);
    add_labelled_job(*events_, event_of(43, 3, std::nullopt, std::nullopt), track_, context, 1, 2);
    add_labelled_job(*events_, event_of(42, 3, std::nullopt, std::nullopt), track_, context, 2, 3);
    finish();
    ASSERT_EQ(jobs_.size(), 3U);
    EXPECT_EQ(jobs_[0].name_id, jobs_[2].name_id);
    EXPECT_NE(jobs_[0].name_id, jobs_[1].name_id);
    const auto read = model();
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->names.size(), 2U);
    EXPECT_EQ(read->names.at(jobs_[0].name_id), "S: 42 FBO: 3");
}

// Follows the primary dependency through several interleaved chains. The submission, the context
// id and the chain key together decide which chain a job belongs to.
TEST_F(labelled_job_test, jobs_of_a_submission_depend_on_the_previous_one) {
    const hw_context_record_t context{10, 1, 7, 20, 1};
    const hw_context_record_t other_context{11, 1, 7, 21, 1};
    add_labelled_job(*events_, event_of(42, 3, std::nullopt, std::nullopt, 1), track_, context, 100, 110);
    // Submission 43 sits between two jobs of submission 42 and must not break their link: job 3
    // still depends on job 1.
    add_labelled_job(*events_, event_of(43, 3, std::nullopt, std::nullopt, 2), track_, context, 110, 120);
    add_labelled_job(*events_, event_of(42, 3, std::nullopt, std::nullopt, 3), track_, context, 120, 130);
    // Another context or another chain key is another chain.
    add_labelled_job(*events_, event_of(42, 3, std::nullopt, std::nullopt, 4), track_, other_context, 130, 140);
    add_labelled_job(*events_, event_of(42, 3, std::nullopt, std::nullopt, 5, 9), track_, context, 140, 150);
    // Back on the first chain, so the dependency is job 3. Jobs 4 and 5 have the same submission
    // but belong to other chains and are passed over.
    add_labelled_job(*events_, event_of(42, 3, std::nullopt, std::nullopt, 6), track_, context, 150, 160);
    finish();
    std::vector<std::pair<cam_job_uid_t, cam_job_uid_t>> links;
    for (const auto& job : jobs_) {
        links.emplace_back(job.job, job.primary_dependency);
    }
    // Job ids count up from 1 in the order of the calls, and the first job of a chain has
    // `cam_invalid_uid` as its dependency.
    EXPECT_EQ(links, (std::vector<std::pair<cam_job_uid_t, cam_job_uid_t>>{
                         {1, cam_invalid_uid}, {2, cam_invalid_uid}, {3, 1}, {4, cam_invalid_uid},
                         {5, cam_invalid_uid}, {6, 3}}));
}

/// FNV-1a over `bytes`, written out independently of the tracker's hash.
std::uint64_t reference_fnv1a(const std::vector<std::uint8_t>& bytes) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const std::uint8_t byte : bytes) {
        // The byte is mixed in before the multiplication. The other order would be FNV-1 and give
        // different hashes.
        hash = (hash ^ byte) * 0x100000001b3ULL;
    }
    return hash;
}

// Pins the exact bytes that are hashed, then checks that similar keys stay apart. The first key
// yields 24 bytes: 9 for the first handle, 1 for the absent second, 9 for the third and 5 for the
// stage, whose value takes four bytes instead of eight.
TEST(context_key_hash, members_are_hashed_in_order_with_their_presence) {
    // Presence byte, then the little-endian value, member by member.
    EXPECT_EQ(hash_context_key({0x0102030405060708ULL, std::nullopt, 9, 0xAABBCCDDU}),
              reference_fnv1a({1, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0, 1, 9, 0, 0, 0, 0, 0, 0, 0, 1,
                               0xDD, 0xCC, 0xBB, 0xAA}));
    EXPECT_EQ(hash_context_key({}), reference_fnv1a({0, 0, 0, 0}));

    // Keys that differ only in where a value sits, or in a repeated value,
    // must not collide.
    using key_t = report::context_key_t;
    struct apart_case {
        std::string name;
        key_t a;
        key_t b;
    };
    // The pairs aim at weak ways of combining member hashes. Swapped handles would collide under
    // any sum or XOR, and a value given twice would cancel out under XOR, making {5, 5} equal to
    // both {6, 6} and the empty key.
    const std::vector<apart_case> cases = {
        {"absent and zero stage", {1, 2, 3, std::nullopt}, {1, 2, 3, 0}},
        {"absent and zero handle", {}, {0, std::nullopt, std::nullopt, std::nullopt}},
        {"swapped handles", {1, 2, std::nullopt, std::nullopt}, {2, 1, std::nullopt, std::nullopt}},
        {"a handle in another member", {7, std::nullopt, std::nullopt, std::nullopt},
         {std::nullopt, std::nullopt, 7, std::nullopt}},
        {"one value twice and nothing", {5, 5, std::nullopt, std::nullopt}, {}},
        {"one value twice and another twice", {5, 5, std::nullopt, std::nullopt}, {6, 6, std::nullopt, std::nullopt}},
        {"a handle's low bytes as the stage", {std::nullopt, std::nullopt, std::nullopt, 4},
         {std::nullopt, std::nullopt, 4, std::nullopt}},
    };
    for (const auto& c : cases) {
        EXPECT_NE(hash_context_key(c.a), hash_context_key(c.b)) << c.name;
    }

    std::unordered_map<key_t, std::uint64_t, context_key_hash_t> ids;
    for (std::uint64_t i = 0; i < cases.size(); ++i) {
        // `emplace` keeps the id of the first insertion when a key comes again, so the repeated
        // keys do not disturb the ids checked below.
        ids.emplace(cases[i].a, 2 * i);
        ids.emplace(cases[i].b, 2 * i + 1);
    }
    // The map holds every distinct key once; equal keys find their id.
    EXPECT_EQ(ids.size(), 12U);
    // Case 0 holds this key as `b`, hence 2 * 0 + 1. The next key is `b` of case 2, hence 2 * 2 +
    // 1.
    EXPECT_EQ(ids.at(key_t{1, 2, 3, 0}), 1U);
    EXPECT_EQ(ids.at(key_t{2, 1, std::nullopt, std::nullopt}), 5U);
}

}  // namespace
}  // namespace corlith::analysis::cam
