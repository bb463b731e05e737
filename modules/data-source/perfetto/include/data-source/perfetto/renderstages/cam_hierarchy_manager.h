#pragma once

// The view, track and job hierarchy of the render-stage timeline, laid out
// for a GPU family.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>

#include "data-source/perfetto/render_stage_classification.h"

namespace corlith::ds::perfetto {

namespace renderstages {

/// Receives the view and track definitions of the render-stage timeline.
class renderstage_cam_track_event_consumer_t {
public:
    virtual ~renderstage_cam_track_event_consumer_t() = default;
    virtual void define_view(std::uint32_t view_id, std::string name) = 0;
    virtual void define_track(std::uint32_t view_id, std::uint32_t parent_uid, std::uint32_t uid,
                              std::string name) = 0;
};

}  // namespace renderstages

/// The GPU family the track layout is chosen for; 0 to 6 are known.
using vntr_gpu_family_t = std::uint32_t;

/// The view that every render-stage track belongs to.
inline constexpr std::uint32_t render_stage_view_id = 20220613;
/// "No track": as a parent uid, a track without parent.
inline constexpr std::uint32_t no_track_uid = 0xFFFFFFFFU;

/// Hands out the uids of the render-stage timeline's tracks (device, process,
/// graphics context, and per context one track per hardware queue plus the
/// frames, data-graph pipeline and submissions tracks) and defines every
/// track once, parents first, to the consumer.
class cam_hierarchy_manager {
public:
    /// The twelve uids a context reserves, by slot.
    struct context_node_t {
        std::uint32_t reserved[12] = {};
        std::unordered_map<std::uint64_t, std::uint32_t> children;
        /// Bit n set once slot n's track is defined.
        std::uint32_t used_slots = 0;
        std::uint32_t uid = 0;
    };

    cam_hierarchy_manager(renderstages::renderstage_cam_track_event_consumer_t& consumer, vntr_gpu_family_t family);

    /// The context node of the chain device, process, context, creating and
    /// defining whatever part of it is missing.
    context_node_t& build_cam_track_hierarchy(std::uint64_t device_id, std::uint32_t pid, std::uint64_t context_id);

    /// The uid of the queue's track and of its second track (`no_track_uid`
    /// unless the queue is neural). Raises the internal checks "Invalid
    /// queue_type_t" and "Invalid vntr_gpu_family_t".
    std::pair<std::uint32_t, std::uint32_t> queue_track_uids(std::uint64_t device_id, std::uint32_t pid,
                                                             std::uint64_t context_id, std::uint64_t queue_id,
                                                             queue_type_t queue_type, const std::string& queue_name);

    std::uint32_t frames_track_uid(std::uint64_t device_id, std::uint32_t pid, std::uint64_t context_id);
    std::uint32_t data_graph_pipeline_track_uid(std::uint64_t device_id, std::uint32_t pid, std::uint64_t context_id);
    std::uint32_t submissions_track_uid(std::uint64_t device_id, std::uint32_t pid, std::uint64_t context_id);

private:
    struct track_node_t {
        std::unordered_map<std::uint64_t, std::uint32_t> children;
        std::uint32_t uid = 0;
    };

    std::uint32_t reserved_slot_uid(std::uint64_t device_id, std::uint32_t pid, std::uint64_t context_id,
                                    unsigned slot);
    std::uint32_t define_reserved_slot(context_node_t& node, unsigned slot);
    std::uint32_t next_uid();

    renderstages::renderstage_cam_track_event_consumer_t& consumer_;
    std::uint32_t uid_counter_ = 0;
    std::unordered_map<std::uint64_t, std::uint32_t> devices_;
    std::uint32_t device_parent_ = no_track_uid;
    std::map<std::uint32_t, track_node_t> device_nodes_;
    std::map<std::uint32_t, track_node_t> process_nodes_;
    std::map<std::uint32_t, context_node_t> context_nodes_;
    std::unordered_map<std::uint32_t, std::uint32_t> neural_pairs_;
    vntr_gpu_family_t family_;
    bool view_defined_ = false;
};

/// Numbers render-stage jobs and links each to the latest earlier job of the
/// same group with the same key pair. Entries of whole seconds more than two
/// seconds before the current call's second are forgotten.
class cam_job_link_index {
public:
    /// "No timestamp".
    static constexpr std::uint64_t no_timestamp = ~std::uint64_t{0};

    cam_job_link_index() = default;
    /// An index whose next id follows `last_id` (for numbering that resumes).
    explicit cam_job_link_index(std::uint32_t last_id) : next_id_(last_id) {}

    /// The new job's id and the id of the earlier job of the key pair, -1
    /// when there is none. An id beyond 2147483647 raises the internal check
    /// "job link id overflow".
    std::pair<std::int32_t, std::int32_t> insert_nested_track_entry(std::uint64_t timestamp, std::uint32_t group_key,
                                                                     std::uint64_t first_key,
                                                                     std::uint64_t second_key, const void* payload);

    /// The next id for a job that links to nothing (frame, submission and
    /// data-graph jobs of the same report stream share the numbering). An id
    /// beyond 2147483647 raises "job link id overflow".
    std::int32_t take_id();

private:
    struct entry_t {
        const void* payload = nullptr;
        std::int32_t id = 0;
    };
    struct key_hash_t {
        std::size_t operator()(const std::pair<std::uint64_t, std::uint64_t>& key) const noexcept {
            return std::hash<std::uint64_t>{}(key.first * 0x9E3779B97F4A7C15ULL ^ key.second);
        }
    };
    using bucket_t = std::unordered_map<std::pair<std::uint64_t, std::uint64_t>, entry_t, key_hash_t>;

    std::map<std::uint32_t, std::map<std::uint64_t, bucket_t>> groups_;
    std::uint32_t next_id_ = 0;
};

}  // namespace corlith::ds::perfetto
