/*
 * Puts the view and track definitions of a CAM stream into an order a reader can rely on: the view
 * first, then each track after its parent. Tracks that arrive before the view are held in
 * deferred_, and tracks whose parent is not yet defined wait in waiting_ under the uid of that
 * parent. Both paths meet in admit_track, which writes a track and then releases what waited for
 * it. report_waiting_tracks turns whatever is still waiting into one warning, so it belongs after
 * the last definition.
 */
#include "analysis/cam/cam_definitions_tracker.h"

#include <sstream>
#include <string>
#include <utility>

#include "analysis/cam/cam_record_writers.h"
#include "analysis/cam/gpulayers_timeline_tracker.h"
#include "core/assertion.h"

namespace corlith::analysis::cam {

void add_cam_warning(images::warning_tracker_t& warnings, std::string&& text) {
    images::add_warning(warnings, std::string(cam_warning_title), std::move(text), warning_severity_t::low,
                        warning_category_t::cam);
}

void cam_definitions_tracker_t::on_view_definition(const cam_view_definition_record_t& record) {
    if (view_defined_) {
        std::ostringstream text;
        text << "View #";
        print_cam_view_uid(text, static_cast<cam_view_uid_t>(record.view_uid));
        text << " has a duplicated definition";
        add_cam_warning(*warnings_, text.str());
        return;
    }
    view_defined_ = true;
    writer_->write_view_definition(record.view_uid, static_cast<std::uint64_t>(vm_uid_), record.name,
                                   record.process_utid);
    std::vector<cam_track_definition_record_t> deferred = std::move(deferred_);
    deferred_.clear();
    // The view has been written by now, so the held tracks follow it in their order of arrival.
    for (const auto& track : deferred) {
        admit_track(track);
    }
}

void cam_definitions_tracker_t::on_track_definition(const cam_track_definition_record_t& record) {
    // The invalid uid stands for "no parent" in parent_track, so no child could ever refer to a
    // track that carried it as its own uid.
    if (record.track_uid == cam_invalid_uid) {
        CORLITH_FAIL("record.track_uid != cam_track_uid_t::invalid");
    }
    if (!view_defined_) {
        deferred_.push_back(record);
        return;
    }
    admit_track(record);
}

void cam_definitions_tracker_t::report_waiting_tracks() {
    if (!waiting_.empty()) {
        add_cam_warning(*warnings_, "The capture has references to undefined tracks");
    }
}

void cam_definitions_tracker_t::admit_track(const cam_track_definition_record_t& track) {
    if (defined_.contains(track.track_uid)) {
        add_cam_warning(*warnings_, "Track #" + std::to_string(track.track_uid) + " has a duplicated definition");
        return;
    }
    if (track.parent_track != cam_invalid_uid && !defined_.contains(track.parent_track)) {
        // A track that names itself as its parent, or sits in a ring of parents, is never released
        // and ends up in the final warning.
        waiting_[track.parent_track].push_back(track);
        return;
    }
    define_track(track);
    release_waiting_tracks(track.track_uid);
}

void cam_definitions_tracker_t::define_track(const cam_track_definition_record_t& track) {
    const bool inserted = defined_.insert(track.track_uid).second;
    CORLITH_CHECK(inserted);
    write_track_definition(*writer_, track.track_uid, track.parent_track, track.name);
}

// Walks depth-first with a stack of its own. With tracks 2 and 3 waiting for 1, and 4 waiting for
// 2, releasing 1 writes 2, 4, 3.
void cam_definitions_tracker_t::release_waiting_tracks(cam_track_uid_t uid) {
    // Each frame owns the list taken out of the map for one parent and the
    // position reached in it. Taking the list out before walking it is the
    // same as removing it afterwards: nothing can wait for a uid that is
    // already defined.
    struct frame_t {
        std::vector<cam_track_definition_record_t> list;
        std::size_t next = 0;
    };
    std::vector<frame_t> stack;
    const auto push = [&](cam_track_uid_t parent) {
        const auto found = waiting_.find(parent);
        if (found == waiting_.end()) {
            return;
        }
        stack.push_back({std::move(found->second), 0});
        waiting_.erase(found);
    };
    push(uid);
    while (!stack.empty()) {
        frame_t& top = stack.back();
        if (top.next == top.list.size()) {
            stack.pop_back();
            continue;
        }
        const cam_track_definition_record_t track = top.list[top.next++];
        // Two waiting tracks can share a uid, because admit_track compares only with defined ones.
        // The first one released is written and the later one is skipped without a warning.
        if (defined_.contains(track.track_uid)) {
            continue;
        }
        define_track(track);
        // `top` may move when the stack grows; it is not used after this.
        push(track.track_uid);
    }
}

}  // namespace corlith::analysis::cam
