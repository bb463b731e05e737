/*
 * Builds the tree of timeline tracks (view, device, process, context, stream) on demand and
 * reports each new node to the consumer once, parents before children. Track uids come from one
 * running counter, and a new context also sets aside a block of uids for its fixed tracks, which
 * are defined only when first used. A queue is mapped through the family's redirection to one of
 * those slots or to a track of its own, and the choice is remembered by queue id. Separately, a
 * job index numbers jobs and links each to the latest earlier one with the same keys within a
 * short time window.
 */
#include "data-source/perfetto/renderstages/cam_hierarchy_manager.h"

#include <algorithm>
#include <string_view>

#include "core/assertion.h"
#include "core/format_value_to_string.h"
#include "core/logging/log.h"

namespace corlith::ds::perfetto {

namespace {

// Passed to the formatter together with the width: 4660 is labelled in decimal, while 65536
// becomes 0x00010000, padded to eight hex digits.
constexpr std::uint64_t label_threshold = 65536;
constexpr int label_width = 8;
// The number of uids that each context sets aside, the length of slot_labels and the number of
// bits used in used_slots. These have to change together.
constexpr unsigned reserved_slot_count = 12;

// A slot number is at once an index into slot_labels, an index into a node's reserved uids and a
// bit position in used_slots. It also fixes the uid, which is the context's uid plus 1 plus the
// slot: under context 3, slot 3 is uid 7. Renumbering therefore changes the uids that the consumer
// sees.
constexpr unsigned slot_frames = 0;
constexpr unsigned slot_data_graph_pipeline = 1;
constexpr unsigned slot_submissions = 2;
constexpr unsigned slot_compute = 3;
constexpr unsigned slot_geometry = 4;
constexpr unsigned slot_non_fragment = 5;
constexpr unsigned slot_fragment = 6;
constexpr unsigned slot_transfer = 7;
constexpr unsigned slot_geometry_and_binning = 8;
constexpr unsigned slot_main_phase = 9;
constexpr unsigned slot_neural_nx = 10;
constexpr unsigned slot_neural_shader = 11;
/// Marks a queue type that gets a track of its own instead of a slot.
constexpr unsigned own_track = 0xFFU;

// Indexed by slot number, so the order must follow the constants above.
constexpr std::string_view slot_labels[reserved_slot_count] = {
    "Frames",
    "Data-Graph Pipeline",
    "Submissions",
    "Compute stream",
    "Geometry stream",
    "Non-fragment stream",
    "Fragment stream",
    "Transfer stream",
    "Geometry and binning phase stream",
    "Main phase stream",
    "Neural stream (NX)",
    "Neural stream (shader)",
};

std::string label(std::string_view prefix, std::uint64_t value) {
    std::string text(prefix);
    text += format_value_to_string(value, label_threshold, label_width);
    return text;
}

/// The queue type after the family's redirections.
queue_type_t redirect(vntr_gpu_family_t family, queue_type_t type) {
    using enum queue_type_t;
    // Families 1 to 4 fold vertex and binning into non_fragment, family 5 folds non_fragment and
    // binning into vertex, and both turn main into fragment. Family 6 goes the other way, to
    // binning and main. Types that are not named, such as compute or neural, pass through, and
    // family 0 changes nothing.
    switch (family) {
        case 0:
            return type;
        case 1:
        case 2:
        case 3:
        case 4:
            if (type == vertex || type == binning) {
                return non_fragment;
            }
            return type == main ? fragment : type;
        case 5:
            if (type == non_fragment || type == binning) {
                return vertex;
            }
            return type == main ? fragment : type;
        case 6:
            if (type == vertex || type == non_fragment) {
                return binning;
            }
            return type == fragment ? main : type;
        default:
            CORLITH_FAIL("Invalid vntr_gpu_family_t");
    }
}

/// The reserved slot of a (redirected) queue type, `own_track` for other.
unsigned slot_of(queue_type_t type) {
    // There is no default label: a value outside the enumerators leaves the switch and reaches the
    // failure below.
    switch (type) {
        case queue_type_t::compute: return slot_compute;
        case queue_type_t::vertex: return slot_geometry;
        case queue_type_t::non_fragment: return slot_non_fragment;
        case queue_type_t::binning: return slot_geometry_and_binning;
        case queue_type_t::fragment: return slot_fragment;
        case queue_type_t::main: return slot_main_phase;
        // A neural queue has two tracks; this is the first, and queue_track_uids adds the shader
        // track.
        case queue_type_t::neural: return slot_neural_nx;
        case queue_type_t::transfer: return slot_transfer;
        case queue_type_t::other: return own_track;
    }
    CORLITH_FAIL("Invalid queue_type_t");
}

/// The node of a uid that a table handed out; a missing one is an internal
/// error.
template <typename map_t>
typename map_t::mapped_type& node_of(map_t& track_map, std::uint32_t uid) {
    // Uses find rather than operator[], which would quietly create an empty node for an unknown
    // uid.
    const auto it = track_map.find(uid);
    CORLITH_CHECK(it != track_map.end());
    return it->second;
}

}  // namespace

// The family is not checked here. An unknown one is reported when the first new queue is placed,
// so a manager that only hands out fixed tracks works with any value.
cam_hierarchy_manager::cam_hierarchy_manager(renderstages::renderstage_cam_track_event_consumer_t& consumer,
                                             vntr_gpu_family_t family)
    : consumer_(consumer), family_(family) {}

std::uint32_t cam_hierarchy_manager::next_uid() {
    // The counter holds the last uid given out, so it is raised before it is returned.
    return ++uid_counter_;
}

// Finds or creates each level in turn and returns the context's node. Each level follows the same
// pattern: no_track_uid marks a fresh map entry, and the real uid is written through the reference
// once it is known.
cam_hierarchy_manager::context_node_t& cam_hierarchy_manager::build_cam_track_hierarchy(std::uint64_t device_id,
                                                                                        std::uint32_t pid,
                                                                                        std::uint64_t context_id) {
    // The view is defined before the first track, since each track definition names it.
    if (!view_defined_) {
        consumer_.define_view(render_stage_view_id, "Vantor Timeline");
        view_defined_ = true;
    }

    std::uint32_t& device_uid = devices_.try_emplace(device_id, no_track_uid).first->second;
    if (device_uid == no_track_uid) {
        device_uid = next_uid();
        consumer_.define_track(render_stage_view_id, device_parent_, device_uid, label("Device ", device_id));
        device_nodes_[device_uid].uid = device_uid;
    }
    track_node_t& device = node_of(device_nodes_, device_uid);

    // Children belong to their parent's node, so the same pid under two devices gives two process
    // tracks.
    std::uint32_t& process_uid = device.children.try_emplace(pid, no_track_uid).first->second;
    if (process_uid == no_track_uid) {
        process_uid = next_uid();
        consumer_.define_track(render_stage_view_id, device_uid, process_uid, "PID " + std::to_string(pid));
        process_nodes_[process_uid].uid = process_uid;
    }
    track_node_t& process = node_of(process_nodes_, process_uid);

    // The key is the whole context id, top byte included. Ids that differ only there get separate
    // tracks that carry the same label.
    std::uint32_t& context_uid = process.children.try_emplace(context_id, no_track_uid).first->second;
    if (context_uid == no_track_uid) {
        context_uid = next_uid();
        // The top byte of a context id is not part of its label.
        consumer_.define_track(render_stage_view_id, process_uid, context_uid,
                               label("Context ", context_id & 0x00FFFFFFFFFFFFFFULL));
        context_node_t& node = context_nodes_[context_uid];
        node.uid = context_uid;
        // Sets aside the twelve uids after the context's own without defining any track. With
        // context uid 3 the slots are 4 to 15, and the next uid given out is 16.
        for (unsigned slot = 0; slot < reserved_slot_count; ++slot) {
            node.reserved[slot] = uid_counter_ + 1 + slot;
        }
        // Advanced only after the loop, which computes from the old value. Without this step the
        // next uid would collide with slot 0.
        uid_counter_ += reserved_slot_count;
    }
    return node_of(context_nodes_, context_uid);
}

// Must be called only while the slot's bit is clear, because it defines the track unconditionally.
// Both callers test used_slots first.
std::uint32_t cam_hierarchy_manager::define_reserved_slot(context_node_t& node, unsigned slot) {
    node.used_slots |= 1U << slot;
    consumer_.define_track(render_stage_view_id, node.uid, node.reserved[slot], std::string(slot_labels[slot]));
    return node.reserved[slot];
}

// Returns the queue's track and, for a neural queue, its second track; otherwise the second value
// is no_track_uid.
std::pair<std::uint32_t, std::uint32_t> cam_hierarchy_manager::queue_track_uids(
    std::uint64_t device_id, std::uint32_t pid, std::uint64_t context_id, std::uint64_t queue_id,
    queue_type_t queue_type, const std::string& queue_name) {
    context_node_t& node = build_cam_track_hierarchy(device_id, pid, context_id);
    // A known queue is answered before its type is looked at, so the type and name of the first
    // call settle the track for that queue id within the context.
    const auto known = node.children.find(queue_id);
    if (known != node.children.end() && known->second != no_track_uid) {
        const auto pair = neural_pairs_.find(known->second);
        return {known->second, pair == neural_pairs_.end() ? no_track_uid : pair->second};
    }

    // For the known families other than 0 the type is checked before redirection. Family 0 gets
    // the same failure from slot_of, and an unknown family fails in redirect.
    if (family_ >= 1 && family_ <= 6 && static_cast<std::uint32_t>(queue_type) > 8) {
        CORLITH_FAIL("Invalid queue_type_t");
    }
    const unsigned slot = slot_of(redirect(family_, queue_type));

    // Streams without a slot take a uid from the counter and are told apart by queue id and name,
    // as in "Stream 7 (ray)". Two such queues never share a track.
    if (slot == own_track) {
        const std::uint32_t uid = next_uid();
        node.children[queue_id] = uid;
        std::string text = label("Stream ", queue_id);
        if (!queue_name.empty()) {
            text += " (" + queue_name + ")";
        }
        consumer_.define_track(render_stage_view_id, node.uid, uid, std::move(text));
        return {uid, no_track_uid};
    }

    const std::uint32_t slot_uid = node.reserved[slot];
    if ((node.used_slots & (1U << slot)) != 0) {
        // Under the families that merge queue types, two queues of one
        // context (a vertex and a binning queue, say) share one stream
        // track: the later queue's work goes onto the track already defined.
        CORLITH_LOG(debug) << "Queue " << queue_id << " of context " << context_id << " shares the track \""
                           << slot_labels[slot] << "\" of an earlier queue";
        node.children[queue_id] = slot_uid;
        // A second neural queue has to receive both tracks of the first, so the pair is looked up
        // here too.
        const auto pair = neural_pairs_.find(slot_uid);
        return {slot_uid, pair == neural_pairs_.end() ? no_track_uid : pair->second};
    }
    node.children[queue_id] = define_reserved_slot(node, slot);
    if (slot != slot_neural_nx) {
        return {slot_uid, no_track_uid};
    }
    const std::uint32_t second = define_reserved_slot(node, slot_neural_shader);
    // Keyed by the uid of the first track, which is what node.children stores for each neural
    // queue. That lets the early return above recover the second track from the queue id alone.
    neural_pairs_[slot_uid] = second;
    return {slot_uid, second};
}

// Shares used_slots with queue_track_uids, so a slot is defined once whichever path asks first.
// The family plays no part here.
std::uint32_t cam_hierarchy_manager::reserved_slot_uid(std::uint64_t device_id, std::uint32_t pid,
                                                       std::uint64_t context_id, unsigned slot) {
    context_node_t& node = build_cam_track_hierarchy(device_id, pid, context_id);
    if ((node.used_slots & (1U << slot)) == 0) {
        return define_reserved_slot(node, slot);
    }
    return node.reserved[slot];
}

std::uint32_t cam_hierarchy_manager::frames_track_uid(std::uint64_t device_id, std::uint32_t pid,
                                                      std::uint64_t context_id) {
    return reserved_slot_uid(device_id, pid, context_id, slot_frames);
}

std::uint32_t cam_hierarchy_manager::data_graph_pipeline_track_uid(std::uint64_t device_id, std::uint32_t pid,
                                                                   std::uint64_t context_id) {
    return reserved_slot_uid(device_id, pid, context_id, slot_data_graph_pipeline);
}

std::uint32_t cam_hierarchy_manager::submissions_track_uid(std::uint64_t device_id, std::uint32_t pid,
                                                           std::uint64_t context_id) {
    return reserved_slot_uid(device_id, pid, context_id, slot_submissions);
}

// The test comes before the increment, so 2147483647 is still handed out and the call after it
// fails. The result is therefore always positive and cannot be confused with the -1 that means no
// link.
std::int32_t cam_job_link_index::take_id() {
    if (next_id_ >= 2147483647U) {
        CORLITH_FAIL("job link id overflow");
    }
    return static_cast<std::int32_t>(++next_id_);
}

// Returns the new job's id and the id of the job it links to, or -1. Links stay within one
// group_key, while the ids run through all groups.
std::pair<std::int32_t, std::int32_t> cam_job_link_index::insert_nested_track_entry(std::uint64_t timestamp,
                                                                                    std::uint32_t group_key,
                                                                                    std::uint64_t first_key,
                                                                                    std::uint64_t second_key,
                                                                                    const void* payload) {
    std::map<std::uint64_t, bucket_t>& buckets = groups_[group_key];
    // An untimed job stays in second 0 and skips the pruning below.
    std::uint64_t second = 0;
    if (timestamp != no_timestamp) {
        second = timestamp / 1'000'000'000ULL;
        // The maximum keeps the unsigned subtraction from wrapping: seconds 0 to 2 all give 0.
        // Second 3 keeps buckets from 1 on, second 4 from 2 on, so a job can link back at most two
        // whole seconds. Later buckets are left alone when time runs backwards.
        const std::uint64_t keep_from = std::max<std::uint64_t>(second, 2) - 2;
        buckets.erase(buckets.begin(), buckets.lower_bound(keep_from));
    }
    const auto current = buckets.try_emplace(second).first;

    // Taken before the entry is written, so that no entry is stored or replaced when the numbering
    // has run out.
    const std::int32_t id = take_id();
    const std::pair<std::uint64_t, std::uint64_t> key{first_key, second_key};

    const auto [entry, inserted] = current->second.try_emplace(key, entry_t{payload, id});
    // The key was already seen in this second. The entry moves on to the new job, so repeated jobs
    // form a chain (2 links to 1, 3 links to 2) rather than all pointing at the first.
    if (!inserted) {
        const std::int32_t previous = entry->second.id;
        entry->second = entry_t{payload, id};
        return {id, previous};
    }
    // A reverse iterator made from current refers to the bucket before it, so the search starts
    // with the nearest older second and works back. Buckets after current are not searched.
    for (auto older = std::make_reverse_iterator(current); older != buckets.rend(); ++older) {
        const auto found = older->second.find(key);
        if (found != older->second.end()) {
            return {id, found->second.id};
        }
    }
    return {id, -1};
}

}  // namespace corlith::ds::perfetto
