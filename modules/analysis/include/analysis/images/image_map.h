#pragma once

// Resolves the image uids and executable paths of an analysis database to
// the images whose function records the reports read. An image map layers
// the capture's constant image map, the images created while reports are
// generated (shared by all maps of one run) and lock-free per-map caches.
// Worker threads lease maps from a pool instead of sharing one.

#include <atomic>
#include <boost/regex.hpp>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "analysis/db/executable_path.h"
#include "analysis/images/function_record_map.h"
#include "analysis/images/image_metadata_reader.h"
#include "analysis/images/warning_tracker.h"
#include "core/types/build_id.h"

namespace corlith::analysis::images {

/// Offset inside a container file → the image stored from that offset on.
using container_region_map_t = std::map<std::uint64_t, const function_record_map_t*>;
/// Container name (the `image_name` of the images inside it, byte-wise
/// order) → its region map.
using container_map_t = std::map<std::string, container_region_map_t, std::less<>>;

/// What the image map reads of the capture's constant image map: the images
/// that were symbolised, fixed before any report runs and read without locks.
class const_image_map_interface_t : public const_image_map_lookup_t {
public:
    /// An address resolved through a kernel module mapping.
    struct kernel_address_t {
        const function_record_map_t* image = nullptr;
        std::uint64_t address = 0;
    };

    /// The image an executable path names (by file name, or by the whole
    /// path when it has no directory part); a build-id mismatch is reported to
    /// `warnings` and gives null. Ids up to 3 give null.
    [[nodiscard]] virtual const function_record_map_t* find_function_record_map_for_path(
        warning_tracker_t& warnings, const executable_path_t& entry) const = 0;
    /// The kernel module holding `address` among the mappings filed under
    /// `kernel_key`, with the address inside the module.
    [[nodiscard]] virtual std::optional<kernel_address_t> map_kernel_address(std::uint64_t kernel_key,
                                                                             std::uint64_t address) const = 0;
    /// The uid the next image created by name would get, when the run has
    /// created none yet.
    [[nodiscard]] virtual image_instance_uid_t next_free_uid() const = 0;
    /// Whether every image taken out of a container came from one container.
    [[nodiscard]] virtual bool single_container() const = 0;
    /// Images stored inside containers, by container and offset.
    [[nodiscard]] virtual const container_map_t& containers() const = 0;
    /// Images taken out of containers but stored outside them (offset 0), in
    /// the order they were added.
    [[nodiscard]] virtual const std::vector<const function_record_map_t*>& container_images_without_offset()
        const = 0;
};

/// An image and an address inside it (or the address unchanged when no image
/// was found).
struct image_lookup_t {
    const function_record_map_t* image = nullptr;
    std::uint64_t address = 0;
};

/// The image of `regions` that holds `offset` and the offset inside it. An
/// image whose build id differs from `build_id` (when given) is reported to
/// `warnings` and not used. Without an image the offset comes back unchanged.
[[nodiscard]] image_lookup_t find_container_region(warning_tracker_t& warnings, const container_region_map_t& regions,
                                                   std::uint64_t offset, const build_id_t* build_id);

/// One image of a profile as its raw metadata recorded it.
struct profile_image_t {
    std::string image_name;
    std::string entry_name;
    std::uint64_t image_hash = 0;
};

/// The images of a profile by uid.
struct profile_image_table_t {
    std::unordered_map<std::uint64_t, profile_image_t> images;
};

/// The name of the jitted-code image.
inline constexpr std::string_view jitted_code_image_name = "<jitted-code>";

class image_map_t;

class image_map_t {
public:
    image_map_t(warning_tracker_t& warnings, std::shared_ptr<const const_image_map_interface_t> const_image_map,
                std::shared_ptr<image_map_mutable_state_t> mutable_state);
    image_map_t(const image_map_t&) = delete;
    image_map_t& operator=(const image_map_t&) = delete;

    /// The image of `uid`, or null.
    [[nodiscard]] const function_record_map_t* image_map_function_records(image_instance_uid_t uid);
    /// The "kernel" placeholder of a capture without kernel image, created on
    /// first use.
    [[nodiscard]] const function_record_map_t* kernel_function_records();
    /// The image known by `name`, created (without metadata) when the run has
    /// none; a `uid` of unknown allocates the next free one. An empty name
    /// gives null.
    [[nodiscard]] const function_record_map_t* find_or_add_image_by_name(std::string_view name,
                                                                         const std::optional<build_id_t>& build_id,
                                                                         image_instance_uid_t uid);
    /// The image a sample in the mapping of `entry` belongs to, and the
    /// address inside it. `address` is in the mapping's terms (for a file
    /// inside a container, the offset within the container file).
    [[nodiscard]] image_lookup_t find_image_for_mapping(const executable_path_t* entry, std::uint64_t kernel_key,
                                                        std::uint64_t address);

    [[nodiscard]] warning_tracker_t& warnings() const noexcept { return warnings_; }

private:
    friend std::unique_ptr<image_map_t> build_image_map(
        warning_tracker_t&, std::shared_ptr<const const_image_map_interface_t>,
        std::shared_ptr<image_map_mutable_state_t>, const profile_image_table_t&, image_description_t&,
        const std::atomic<bool>&);

    const function_record_map_t* find_in_state_by_uid(image_instance_uid_t uid);
    const function_record_map_t* kernel_image();
    image_lookup_t find_in_containers(const executable_path_t& entry, std::string_view file_name,
                                      std::string_view package, std::uint64_t address);
    const function_record_map_t* find_by_entry_name(const executable_path_t& entry, std::string_view file_name,
                                                    std::string_view package);

    warning_tracker_t& warnings_;
    std::shared_ptr<const const_image_map_interface_t> const_image_map_;
    std::shared_ptr<image_map_mutable_state_t> mutable_state_;
    const boost::regex& package_pattern_;
    /// Executable path id → image; null marks a container file, whose images
    /// are found through the container region cache.
    std::unordered_map<std::uint64_t, const function_record_map_t*> executable_path_cache_;
    std::unordered_map<std::uint64_t, const container_region_map_t*> container_region_cache_;
    const function_record_map_t* kernel_cache_ = nullptr;
    const function_record_map_t* jitted_code_cache_ = nullptr;
    std::unordered_map<std::uint64_t, const function_record_map_t*> uid_cache_;
    std::map<std::string, const function_record_map_t*, std::less<>> name_cache_;
};

/// A new image map for a profile whose image uids were fixed earlier, or null
/// when they no longer denote the same images (a changed hash, image name or
/// entry name) or when `cancel` was set while the jitted-code image was read.
/// `jitted_code` (the capture's jitdump metadata directory) is consumed: it is
/// empty afterwards in every case.
[[nodiscard]] std::unique_ptr<image_map_t> build_image_map(
    warning_tracker_t& warnings, std::shared_ptr<const const_image_map_interface_t> const_image_map,
    std::shared_ptr<image_map_mutable_state_t> mutable_state, const profile_image_table_t& profile_images,
    image_description_t& jitted_code, const std::atomic<bool>& cancel);

/// Destroys and frees one image map.
void delete_image_map(std::unique_ptr<image_map_t> image_map) noexcept;

class image_map_pool_t;

/// One image map taken from a pool; gives it back when destroyed.
class image_map_lease_t {
public:
    image_map_lease_t(image_map_pool_t& pool, std::unique_ptr<image_map_t> image_map) noexcept;
    image_map_lease_t(image_map_lease_t&& other) noexcept;
    image_map_lease_t& operator=(image_map_lease_t&&) = delete;
    image_map_lease_t(const image_map_lease_t&) = delete;
    image_map_lease_t& operator=(const image_map_lease_t&) = delete;
    ~image_map_lease_t();

    [[nodiscard]] image_map_t& operator*() const noexcept { return *image_map_; }
    [[nodiscard]] image_map_t* operator->() const noexcept { return image_map_.get(); }
    [[nodiscard]] image_map_t* get() const noexcept { return image_map_.get(); }

private:
    image_map_pool_t* pool_;
    std::unique_ptr<image_map_t> image_map_;
};

/// Idle image maps of one report run, reused last in, first out. Every lease
/// must end before the pool does.
class image_map_pool_t {
public:
    image_map_pool_t(warning_tracker_t& warnings, std::shared_ptr<const const_image_map_interface_t> const_image_map,
                     std::shared_ptr<image_map_mutable_state_t> mutable_state);
    image_map_pool_t(const image_map_pool_t&) = delete;
    image_map_pool_t& operator=(const image_map_pool_t&) = delete;

    /// The number of idle maps.
    [[nodiscard]] std::size_t idle_count();

private:
    friend image_map_lease_t acquire_image_map(image_map_pool_t& pool);
    friend void release_image_map(image_map_pool_t& pool, std::unique_ptr<image_map_t> image_map);

    warning_tracker_t& warnings_;
    std::shared_ptr<const const_image_map_interface_t> const_image_map_;
    std::shared_ptr<image_map_mutable_state_t> mutable_state_;
    std::deque<std::unique_ptr<image_map_t>> idle_;
    std::mutex mutex_;
};

/// The most recently returned idle map, or a new one.
[[nodiscard]] image_map_lease_t acquire_image_map(image_map_pool_t& pool);
/// Returns `image_map` (which must be set) to the pool's idle maps.
void release_image_map(image_map_pool_t& pool, std::unique_ptr<image_map_t> image_map);

}  // namespace corlith::analysis::images
