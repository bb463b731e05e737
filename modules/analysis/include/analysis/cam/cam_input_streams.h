#pragma once

// The CAM data of a capture's analysis database as the CAM analysis reads it:
// the directories that hold the CAM streams, and the six kinds of record of a
// CAM stream.
//
//   root key 6             one directory per virtual machine (vm_uid_t)
//     virtual machine      one directory per CAM stream (cam_stream_counter_t)
//       CAM stream         streams 0 (definitions) and 1 (jobs)
//   root keys 15 and 14    one stream per virtual machine (render-stage and
//                          GPU-layers timeline metadata)

#include <cstdint>
#include <limits>
#include <memory>
#include <set>
#include <span>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "analysis/cam/cam_types.h"
#include "core/assertion.h"
#include "core/types/strong_ids.h"
#include "db/read/db_sorted_stream_reader.h"

namespace corlith::analysis::cam {

/// Root keys of the analysis database that hold CAM data.
inline constexpr std::uint64_t cam_root_directory_key = 6;
inline constexpr std::uint64_t gpulayers_timeline_metadata_key = 14;
inline constexpr std::uint64_t perfetto_render_stage_metadata_key = 15;

/// A directory of the database opened for reading, with the keys of its
/// children (directories or streams) in ascending order. The keys are taken
/// when the handle is opened; the root must outlive the handle.
template <typename Key, typename Root>
class cam_directory_handle_t {
public:
    cam_directory_handle_t(const Root& root, std::shared_ptr<const std::set<Key>> keys, std::uint64_t id,
                           bool lists_streams)
        : root_(&root), keys_(std::move(keys)), id_(id), lists_streams_(lists_streams) {}

    [[nodiscard]] const Root& root() const noexcept { return *root_; }
    [[nodiscard]] std::uint64_t id() const noexcept { return id_; }
    [[nodiscard]] const std::set<Key>& keys() const noexcept { return *keys_; }
    [[nodiscard]] auto begin() const noexcept { return keys_->begin(); }
    [[nodiscard]] auto end() const noexcept { return keys_->end(); }

    /// The id of child `key` (a directory or a stream, as the handle lists);
    /// a missing child is an internal error.
    [[nodiscard]] std::uint64_t child_id(Key key) const {
        const auto raw = static_cast<std::uint64_t>(key);
        const auto found = lists_streams_ ? root_->find_stream(id_, raw) : root_->find_directory(id_, raw);
        if (!found) {
            CORLITH_FAIL("child != children.end()");
        }
        return *found;
    }

private:
    const Root* root_;
    std::shared_ptr<const std::set<Key>> keys_;
    std::uint64_t id_;
    bool lists_streams_;
};

/// The three kinds of handle by what they list.
template <typename Root>
using vm_uid_key_set = cam_directory_handle_t<vm_uid_t, Root>;
template <typename Root>
using cam_stream_counter_key_set = cam_directory_handle_t<cam_stream_counter_t, Root>;
template <typename Root>
using cam_view_stream_kind_key_set = cam_directory_handle_t<cam_view_stream_kind_t, Root>;

namespace detail {

template <typename Key>
constexpr std::uint64_t largest_key() noexcept {
    if constexpr (std::is_enum_v<Key>) {
        return std::numeric_limits<std::underlying_type_t<Key>>::max();
    } else {
        return std::numeric_limits<Key>::max();
    }
}

template <typename Key, typename Root, typename Map>
cam_directory_handle_t<Key, Root> open_handle(const Root& root, const Map& map, std::uint64_t id,
                                              bool lists_streams) {
    auto keys = std::make_shared<std::set<Key>>();
    const auto children = map.find(id);
    if (children != map.end()) {
        for (const auto& [key, child] : children->second) {
            // A key too wide for the handle's key type is not one of its
            // children.
            if (static_cast<std::uint64_t>(key) <= largest_key<Key>()) {
                keys->insert(static_cast<Key>(key));
            }
        }
    }
    return cam_directory_handle_t<Key, Root>(root, std::move(keys), id, lists_streams);
}

}  // namespace detail

/// The CAM directory (root key 6): one child directory per virtual machine.
template <typename Root>
[[nodiscard]] cam_directory_handle_t<vm_uid_t, Root> open_cam_directory(const Root& root, std::uint64_t id) {
    return detail::open_handle<vm_uid_t>(root, root.tables().directories, id, false);
}

/// A directory of one stream per virtual machine (root keys 15 and 14).
template <typename Root>
[[nodiscard]] cam_directory_handle_t<vm_uid_t, Root> open_vm_stream_directory(const Root& root, std::uint64_t id) {
    return detail::open_handle<vm_uid_t>(root, root.tables().streams, id, true);
}

/// The directory of one virtual machine: one child directory per CAM stream.
template <typename Root>
[[nodiscard]] cam_directory_handle_t<cam_stream_counter_t, Root> open_vm_directory(const Root& root,
                                                                                  std::uint64_t id) {
    return detail::open_handle<cam_stream_counter_t>(root, root.tables().directories, id, false);
}

/// The directory of one CAM stream: its definitions and jobs streams.
template <typename Root>
[[nodiscard]] cam_directory_handle_t<cam_view_stream_kind_t, Root> open_cam_stream_directory(const Root& root,
                                                                                            std::uint64_t id) {
    return detail::open_handle<cam_view_stream_kind_t>(root, root.tables().streams, id, true);
}

/// Every record of a stream in index order (one reader for every stream of
/// the database).
using ::corlith::db::read::open_sorted_stream_reader;

/// Tag 0.
struct cam_view_definition_record_t {
    std::uint32_t view_uid = 0;
    std::int64_t process_utid = -1;
    std::string_view name;

    friend bool operator==(const cam_view_definition_record_t&, const cam_view_definition_record_t&) = default;
};

/// Tag 1.
struct cam_track_definition_record_t {
    cam_track_uid_t parent_track = cam_invalid_uid;
    cam_track_uid_t track_uid = 0;
    std::string_view name;

    friend bool operator==(const cam_track_definition_record_t&, const cam_track_definition_record_t&) = default;
};

/// Tag 2: a job whose duration is known when it is recorded.
struct cam_complete_job_record_t {
    cam_track_uid_t track = 0;
    cam_job_uid_t job = 0;
    std::int64_t duration = 0;
    std::uint32_t colour = 0;
    cam_job_uid_t primary_dependency = cam_invalid_uid;
    std::vector<cam_job_uid_t> dependencies;
    std::string_view name;
    std::string_view detail_text;

    friend bool operator==(const cam_complete_job_record_t&, const cam_complete_job_record_t&) = default;
};

/// Tag 3.
struct cam_job_start_record_t {
    cam_track_uid_t track = 0;
    cam_job_uid_t job = 0;
    std::uint32_t colour = 0;
    std::string_view name;
    std::string_view detail_text;

    friend bool operator==(const cam_job_start_record_t&, const cam_job_start_record_t&) = default;
};

/// Tag 4.
struct cam_job_end_record_t {
    cam_job_uid_t job = 0;

    friend bool operator==(const cam_job_end_record_t&, const cam_job_end_record_t&) = default;
};

/// Tag 5.
struct cam_job_dependencies_record_t {
    cam_job_uid_t job = 0;
    cam_job_uid_t primary_dependency = cam_invalid_uid;
    std::vector<cam_job_uid_t> dependencies;

    friend bool operator==(const cam_job_dependencies_record_t&, const cam_job_dependencies_record_t&) = default;
};

/// A record of a CAM stream; the tag is the alternative's index. Names are
/// views into the record bytes.
using cam_stream_record_t =
    std::variant<cam_view_definition_record_t, cam_track_definition_record_t, cam_complete_job_record_t,
                 cam_job_start_record_t, cam_job_end_record_t, cam_job_dependencies_record_t>;

/// Decodes one record. An unknown tag is "Invalid index for tag list"; a
/// field cut by the record's end "failed to unpack value; chunk too short";
/// a text longer than the record takes the rest of it.
[[nodiscard]] cam_stream_record_t decode_cam_stream_record(std::span<const std::uint8_t> bytes);

}  // namespace corlith::analysis::cam
