#pragma once

// Makes the definitions of one CAM stream consistent before they reach its
// report stream: one view, each track written once and always after its
// parent. Tracks that come before the view or before their parent wait;
// repeated definitions are dropped with a warning.

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "analysis/cam/cam_input_streams.h"
#include "analysis/cam/cam_report_stream_writer.h"
#include "analysis/cam/cam_types.h"
#include "analysis/images/warning_tracker.h"

namespace corlith::analysis::cam {

/// The title of the warnings of CAM stream processing.
inline constexpr std::string_view cam_warning_title = "CAM analysis";

/// Files a CAM warning (severity low, category cam).
void add_cam_warning(images::warning_tracker_t& warnings, std::string&& text);

class cam_definitions_tracker_t {
public:
    /// `writer` and `warnings` are not owned; the records' names are views
    /// into the mapped database, which must outlive the tracker.
    cam_definitions_tracker_t(std::int64_t vm_uid, cam_report_stream_writer_t& writer,
                              images::warning_tracker_t& warnings)
        : vm_uid_(vm_uid), writer_(&writer), warnings_(&warnings) {}

    void on_view_definition(const cam_view_definition_record_t& record);
    /// A track with the invalid uid is an internal error.
    void on_track_definition(const cam_track_definition_record_t& record);
    [[nodiscard]] bool is_track_defined(cam_track_uid_t uid) const { return defined_.contains(uid); }
    /// One warning when any track still waits for its parent; called once the
    /// definitions have been read to their end.
    void report_waiting_tracks();

    [[nodiscard]] bool view_defined() const noexcept { return view_defined_; }
    /// How many distinct parents are missing.
    [[nodiscard]] std::size_t missing_parent_count() const noexcept { return waiting_.size(); }

private:
    void admit_track(const cam_track_definition_record_t& track);
    void define_track(const cam_track_definition_record_t& track);
    /// Writes everything waiting for `uid`, depth first, parents before
    /// children, arrival order within one list. Iterative: the chain of
    /// waiting parents is as long as the capture makes it.
    void release_waiting_tracks(cam_track_uid_t uid);

    std::int64_t vm_uid_;
    cam_report_stream_writer_t* writer_;
    images::warning_tracker_t* warnings_;
    bool view_defined_ = false;
    std::vector<cam_track_definition_record_t> deferred_;
    std::map<cam_track_uid_t, std::vector<cam_track_definition_record_t>> waiting_;
    std::set<cam_track_uid_t> defined_;
};

}  // namespace corlith::analysis::cam
