#pragma once

// The hardware resource model of one virtual machine's GPU render-stage
// stream: its hw device, contexts and queues. Each queue becomes CAM tracks
// through the render-stage track hierarchy, whose view and track definitions
// this tracker writes into the source's CAM report stream; events are put on
// the track of their queue, and each context has a "Frames" track on demand.
// A dangling reference between the records is a report warning.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "analysis/cam/cam_record_writers.h"
#include "analysis/cam/cam_types.h"
#include "analysis/cam/readers.h"
#include "analysis/images/warning_tracker.h"
#include "core/assertion.h"
#include "core/types/strong_ids.h"
#include "data-source/perfetto/render_stage_classification.h"
#include "data-source/perfetto/renderstages/cam_hierarchy_manager.h"

namespace corlith::analysis::cam {

/// The title of every warning of the render-stage processing.
inline constexpr std::string_view render_stage_warning_title = "Vantor Timeline";

/// Files a render-stage warning (severity low, category cam).
inline void add_render_stage_warning(images::warning_tracker_t& warnings, std::string&& text) {
    images::add_warning(warnings, std::string(render_stage_warning_title), std::move(text), warning_severity_t::low,
                        warning_category_t::cam);
}

/// A queue whose tracks are known.
struct resolved_hw_queue_t {
    hw_queue_record_t record;
    cam_track_uid_t track = cam_invalid_uid;
    /// The queue's second track, `cam_invalid_uid` for none.
    cam_track_uid_t alt_track = cam_invalid_uid;
};

/// Where an event goes: its track and its queue's context (both absent when
/// the queue is not known).
struct hw_event_track_t {
    cam_track_uid_t track = cam_invalid_uid;
    const hw_context_record_t* context = nullptr;
};

/// `Writer` provides `write_view_definition` and `write_metadata_item` as
/// `cam_report_stream_writer_t` does. The tracker is its hierarchy manager's
/// consumer, so it stays where it was made.
template <typename Writer>
class perfetto_metadata_tracker_t final : public ds::perfetto::renderstages::renderstage_cam_track_event_consumer_t {
public:
    using hierarchy_manager_t = ds::perfetto::cam_hierarchy_manager;

    perfetto_metadata_tracker_t(vm_uid_t vm_uid, Writer& writer, images::warning_tracker_t& warnings)
        : vm_uid_(vm_uid), writer_(&writer), warnings_(&warnings) {}

    perfetto_metadata_tracker_t(const perfetto_metadata_tracker_t&) = delete;
    perfetto_metadata_tracker_t& operator=(const perfetto_metadata_tracker_t&) = delete;
    ~perfetto_metadata_tracker_t() override = default;

    /// The view of the hierarchy, with the tracker's virtual machine and no
    /// process.
    void define_view(std::uint32_t view_uid, std::string name) override {
        writer_->write_view_definition(view_uid, static_cast<std::uint64_t>(vm_uid_), name, -1);
    }

    /// A track of the hierarchy; the view uid is not part of the record.
    void define_track(std::uint32_t /*view_uid*/, std::uint32_t parent_uid, std::uint32_t uid,
                      std::string name) override {
        write_track_definition(*writer_, uid, parent_uid, name);
    }

    /// The source's one device: it makes the hierarchy manager, laid out for
    /// the device's `kind`. A repeated id is "inserted", a second device
    /// "cam_hierarchy_manager == nullptr".
    void add_hw_device(const hw_device_record_t& record) {
        if (devices_.contains(record.id)) {
            CORLITH_FAIL("inserted");
        }
        if (hierarchy_manager_ != nullptr) {
            CORLITH_FAIL("cam_hierarchy_manager == nullptr");
        }
        hierarchy_manager_ =
            std::make_unique<hierarchy_manager_t>(*this, static_cast<ds::perfetto::vntr_gpu_family_t>(record.kind));
        devices_.emplace(record.id, record);
    }

    /// A repeated id is "inserted"; the device reference is checked when the
    /// queues are resolved.
    void add_hw_context(const hw_context_record_t& record) {
        const auto [entry, inserted] = contexts_.try_emplace(record.id, record);
        if (!inserted) {
            CORLITH_FAIL("inserted");
        }
        context_order_.push_back(&entry->second);
    }

    /// Kept until `resolve_hw_queues`.
    void add_hw_queue(hw_queue_record_t record) { pending_queues_.push_back(std::move(record)); }

    /// Gives every queue received its tracks, in ascending order of queue type
    /// (equal types in arrival order). A queue of a missing context, or of a
    /// context of a missing device, is dropped with a warning.
    void resolve_hw_queues() {
        std::stable_sort(pending_queues_.begin(), pending_queues_.end(),
                         [](const hw_queue_record_t& a, const hw_queue_record_t& b) { return a.type < b.type; });
        for (hw_queue_record_t& queue : pending_queues_) {
            const auto context = contexts_.find(queue.context_id);
            if (context == contexts_.end()) {
                add_render_stage_warning(*warnings_, "hw queue #" + std::to_string(queue.id) +
                                                         " has a reference to undefined hw context #" +
                                                         std::to_string(queue.context_id));
                continue;
            }
            const hw_context_record_t& ctx = context->second;
            const auto device = devices_.find(ctx.device_id);
            if (device == devices_.end()) {
                add_render_stage_warning(*warnings_, "hw context #" + std::to_string(ctx.id) +
                                                         " has a reference to undefined hw device #" +
                                                         std::to_string(ctx.device_id));
                continue;
            }
            if (hierarchy_manager_ == nullptr) {
                CORLITH_FAIL("cam_hierarchy_manager != nullptr");
            }
            const auto [track, alt_track] = hierarchy_manager_->queue_track_uids(
                device->second.handle, static_cast<std::uint32_t>(ctx.pid), ctx.handle, queue.handle,
                static_cast<ds::perfetto::queue_type_t>(queue.type), queue.name);
            const std::uint64_t id = queue.id;
            const bool inserted =
                queues_.try_emplace(id, resolved_hw_queue_t{std::move(queue), track, alt_track}).second;
            if (!inserted) {
                CORLITH_FAIL("inserted");
            }
        }
        pending_queues_.clear();
    }

    /// The track of an event on queue `hw_queue_id`: the queue's second track
    /// for a stage value of 0 or 15 when the queue has one, else its track.
    [[nodiscard]] hw_event_track_t find_event_track(std::uint64_t hw_queue_id,
                                                    std::optional<std::int32_t> stage_value) const {
        const auto queue = queues_.find(hw_queue_id);
        if (queue == queues_.end()) {
            return {};
        }
        const resolved_hw_queue_t& resolved = queue->second;
        const bool second = stage_value.has_value() && (*stage_value == 0 || *stage_value == 15) &&
                            resolved.alt_track != cam_invalid_uid;
        return {second ? resolved.alt_track : resolved.track, find_hw_context(resolved.record.context_id)};
    }

    /// The "Frames" track of a context, defined with its parents the first
    /// time it is asked for. Before any device this is
    /// "cam_hierarchy_manager != nullptr".
    [[nodiscard]] cam_track_uid_t get_frames_track(std::uint64_t device_handle, std::uint32_t pid,
                                                   std::uint64_t context_handle) {
        if (hierarchy_manager_ == nullptr) {
            CORLITH_FAIL("cam_hierarchy_manager != nullptr");
        }
        return hierarchy_manager_->frames_track_uid(device_handle, pid, context_handle);
    }

    [[nodiscard]] vm_uid_t vm_uid() const noexcept { return vm_uid_; }
    /// Null until the device arrives.
    [[nodiscard]] hierarchy_manager_t* hierarchy_manager() const noexcept { return hierarchy_manager_.get(); }
    /// The contexts in arrival order; the pointers live as long as the tracker.
    [[nodiscard]] const std::vector<const hw_context_record_t*>& hw_contexts() const noexcept {
        return context_order_;
    }
    [[nodiscard]] const std::unordered_map<std::uint64_t, hw_device_record_t>& hw_devices() const noexcept {
        return devices_;
    }
    [[nodiscard]] const hw_device_record_t* find_hw_device(std::uint64_t id) const {
        const auto found = devices_.find(id);
        return found == devices_.end() ? nullptr : &found->second;
    }
    [[nodiscard]] const hw_context_record_t* find_hw_context(std::uint64_t id) const {
        const auto found = contexts_.find(id);
        return found == contexts_.end() ? nullptr : &found->second;
    }
    [[nodiscard]] const resolved_hw_queue_t* find_hw_queue(std::uint64_t id) const {
        const auto found = queues_.find(id);
        return found == queues_.end() ? nullptr : &found->second;
    }

private:
    vm_uid_t vm_uid_;
    Writer* writer_;
    images::warning_tracker_t* warnings_;
    // Released in the reverse order: the queues first, the manager last.
    std::unique_ptr<hierarchy_manager_t> hierarchy_manager_;
    std::unordered_map<std::uint64_t, hw_device_record_t> devices_;
    std::unordered_map<std::uint64_t, hw_context_record_t> contexts_;
    std::vector<const hw_context_record_t*> context_order_;
    std::unordered_map<std::uint64_t, resolved_hw_queue_t> queues_;
    std::vector<hw_queue_record_t> pending_queues_;
};

}  // namespace corlith::analysis::cam
