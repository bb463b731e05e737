/*
 * Checks that the allocator numbers tracks and jobs with independent counters, each starting at 1,
 * and that it fails an assertion instead of handing out the invalid uid when a counter runs out.
 */
#include "data-source/vipra/opencl/cam_uid_allocator.h"

#include <gtest/gtest.h>

#include <string>

namespace corlith::ds::opencl {
namespace {

TEST(cam_uid_allocator, counts_tracks_and_jobs_separately_from_one) {
    cam_uid_allocator_t allocator;
    EXPECT_EQ(allocator.allocate_track_uid(), cam_track_uid_t{1});
    EXPECT_EQ(allocator.allocate_track_uid(), cam_track_uid_t{2});
    EXPECT_EQ(allocator.allocate_job_uid(), cam_job_uid_t{1});
    EXPECT_EQ(allocator.allocate_track_uid(), cam_track_uid_t{3});
    EXPECT_EQ(allocator.allocate_job_uid(), cam_job_uid_t{2});
}

TEST(cam_uid_allocator, the_uid_after_0xfffffffe_cannot_be_taken) {
    // Both counters start at the last usable value, so the end is reached after one allocation
    // each.
    cam_uid_allocator_t allocator{0xFFFFFFFEu, 0xFFFFFFFEu};
    EXPECT_EQ(allocator.allocate_track_uid(), cam_track_uid_t{0xFFFFFFFEu});
    EXPECT_EQ(allocator.allocate_job_uid(), cam_job_uid_t{0xFFFFFFFEu});
    try {
        allocator.allocate_track_uid();
        // ADD_FAILURE records the error without throwing or returning, so the job counter is still
        // tested if the track counter misbehaves.
        ADD_FAILURE() << "track uid handed out past the end";
    } catch (const assertion_failure_t& failure) {
        EXPECT_EQ(std::string(failure.what()), "uid != cam_track_uid_t::invalid");
        EXPECT_NE(std::string(failure.location().file_name()).find("cam_uid_allocator"), std::string::npos);
    }
    try {
        allocator.allocate_job_uid();
        ADD_FAILURE() << "job uid handed out past the end";
    } catch (const assertion_failure_t& failure) {
        EXPECT_EQ(std::string(failure.what()), "uid != cam_job_uid_t::invalid");
    }
}

}  // namespace
}  // namespace corlith::ds::opencl
