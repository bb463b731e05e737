#pragma once

// The constant image map of a capture: every image whose function records
// were loaded from the capture's image metadata directories, with the tables
// that turn an executable path or a kernel address into an image. Built once
// before reports run, then shared read-only by every report thread.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analysis/db/read/db_metadata_model.h"
#include "analysis/db/read/metadata/db_kernel_symbols_metadata.h"
#include "analysis/images/const_image_map/kernel_mappings.h"
#include "analysis/images/image_map.h"
#include "analysis/images/warning_tracker.h"
#include "core/types/build_id.h"

namespace corlith::analysis::images {

class const_image_map_t final : public const_image_map_interface_t {
public:
    explicit const_image_map_t(build_id_t kernel_build_id) : kernel_build_id_(kernel_build_id) {}

    /// 0 and the jitted-code uid give null, the kernel uid the kernel image
    /// (null when it was left out), any other uid its image or null.
    [[nodiscard]] const function_record_map_t* find_function_record_map(image_instance_uid_t uid) const override;
    /// Looks the file name up among the images without entry name; a bare
    /// name also finds the kernel module image "<name>.ko". A path whose
    /// build id does not match the image reports the mismatch and gives null.
    /// A name offset beyond the path throws std::out_of_range.
    [[nodiscard]] const function_record_map_t* find_function_record_map_for_path(
        warning_tracker_t& warnings, const executable_path_t& entry) const override;
    /// `kernel_key` is the machine's `vm_uid_t`.
    [[nodiscard]] std::optional<kernel_address_t> map_kernel_address(std::uint64_t kernel_key,
                                                                     std::uint64_t address) const override;
    [[nodiscard]] image_instance_uid_t next_free_uid() const override { return next_free_uid_; }
    [[nodiscard]] bool single_container() const override { return single_archive_name_; }
    [[nodiscard]] const container_map_t& containers() const override { return archive_images_by_offset_; }
    [[nodiscard]] const std::vector<const function_record_map_t*>& container_images_without_offset()
        const override {
        return archive_images_without_offset_;
    }

    [[nodiscard]] const build_id_t& kernel_build_id() const noexcept { return kernel_build_id_; }
    [[nodiscard]] const function_record_maps_t& function_record_maps() const noexcept { return function_record_maps_; }
    [[nodiscard]] const kernel_mapping_table_t& kernel_mappings() const noexcept { return kernel_mappings_; }

private:
    friend std::shared_ptr<const const_image_map_t> make_const_image_map(const std::filesystem::path&,
                                                                         const kernel_module_index_t&,
                                                                         const build_id_t&, warning_tracker_t&,
                                                                         const std::atomic<bool>&, std::uint64_t);

    build_id_t kernel_build_id_;
    function_record_maps_t function_record_maps_;
    kernel_mapping_table_t kernel_mappings_;
    std::vector<const function_record_map_t*> archive_images_without_offset_;
    container_map_t archive_images_by_offset_;
    std::map<std::string, const function_record_map_t*, std::less<>> images_by_name_;
    std::map<std::string, const function_record_map_t*, std::less<>> kernel_modules_by_name_;
    const function_record_map_t* kernel_image_map_ = nullptr;
    image_instance_uid_t next_free_uid_ = image_instance_uid_t::first_free_uid;
    bool single_archive_name_ = false;
};

/// What reading an image's metadata back maps at once: its "functions.bin"
/// and "opcodes.bin", whose bytes are resident while its records are
/// decoded and let go once they are. A file that cannot be read counts
/// nothing.
[[nodiscard]] std::uint64_t estimated_read_back_bytes(const image_description_t& entry);

/// The estimates (`estimated_read_back_bytes`) of the images read back at
/// once stay within this many bytes; an image whose estimate alone is more
/// is read while no other is. Beyond the records the map keeps, reading the
/// images back thus holds at most the larger of this budget and the largest
/// image's estimate, however many images the capture has.
inline constexpr std::uint64_t default_read_back_memory_budget = std::uint64_t{256} << 20;

/// Whether an image metadata entry is the kernel: no entry name and an image
/// name that is "kernel" or starts with "vmlinux".
[[nodiscard]] bool is_kernel_image_entry(const image_description_t& entry);

/// Builds the map from the image metadata directories of `capture` (sorted by
/// directory, image name, entry name; uids from 3 in that order, the kernel
/// 1), matching each image outside an archive against `kernel_symbols`. A
/// kernel image whose build id differs from a non-empty `kernel_build_id` is
/// left out with a mismatch warning. A second image under one name (or a
/// second kernel) is left out with one WARN naming both directories. Returns
/// null when `cancel` is found set while an image is read. Images are read
/// on several threads within `memory_budget` (0: the default budget above);
/// the map, its warnings and what it raises are those of reading them one
/// at a time.
[[nodiscard]] std::shared_ptr<const const_image_map_t> make_const_image_map(
    const std::filesystem::path& capture, const kernel_module_index_t& kernel_symbols,
    const build_id_t& kernel_build_id, warning_tracker_t& warnings, const std::atomic<bool>& cancel,
    std::uint64_t memory_budget = 0);

/// The map of a capture whose analysis database `model` has been read: its
/// kernel symbols and the kernel build id recorded with its executable paths.
[[nodiscard]] std::shared_ptr<const const_image_map_t> make_const_image_map(
    const std::filesystem::path& capture, const db::read::db_metadata_model_t& model, warning_tracker_t& warnings,
    const std::atomic<bool>& cancel);

/// Every image of `map` in uid order (the kernel first).
[[nodiscard]] std::vector<const function_record_map_t*> images_in_uid_order(const const_image_map_t& map);

}  // namespace corlith::analysis::images
