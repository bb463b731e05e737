/*
 * Builds and queries a map from image uids to the image metadata read back from a capture.
 * make_const_image_map sorts the metadata directories, gives out uids, reads the images on several
 * threads within a memory budget, and then walks the results one at a time in sorted order. That
 * walk alone drops duplicates, merges warnings and fills the lookup tables, so thread timing does
 * not decide what is kept. The map owns its images, and the lookups return plain pointers into
 * them or null.
 */
#include "analysis/images/const_image_map/const_image_map.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <numeric>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <tuple>

#include "analysis/images/build_id_mismatch.h"
#include "analysis/images/image_metadata_codec.h"
#include "analysis/images/image_metadata_locations.h"
#include "analysis/images/image_metadata_reader.h"
#include "core/assertion.h"
#include "core/executors/memory_admission.h"
#include "core/executors/thread_fan_out.h"
#include "core/logging/log.h"

namespace corlith::analysis::images {

namespace {

bool ends_with_ko(std::string_view name) { return name.size() >= 3 && name.ends_with(".ko"); }

std::string describe_dir(const function_record_map_t& image) {
    std::ostringstream out;
    format_image_metadata_location(out, image.description());
    return out.str();
}

// Goes to the log and not to the warning tracker, so a dropped duplicate does not show up among
// the caller's warnings.
void warn_duplicate(const function_record_map_t& kept, const image_description_t& dropped, std::string_view what) {
    std::ostringstream dropped_text;
    format_image_metadata_location(dropped_text, dropped);
    CORLITH_LOG(warn) << "Ignoring image metadata " << dropped_text.str() << ": " << what << " as "
                      << describe_dir(kept) << ", which is used instead";
}

/// One image's metadata read ahead of the map's walk: the records, the
/// warnings its directory holds and the failure of the read, which the walk
/// takes over at the image's place, so that what it keeps, warns about and
/// raises is what reading the images one after another gives.
struct image_read_t {
    std::unique_ptr<function_record_map_t> records;
    warning_tracker_t warnings;
    std::exception_ptr error;
};

// A missing or unreadable file counts as 0 bytes. That only lowers the estimate; the image is
// still read, and a failure shows up there.
std::uint64_t metadata_file_size(const image_description_t& entry, const char* name) {
    std::error_code error;
    const std::uint64_t size = std::filesystem::file_size(entry.metadata_dir / name, error);
    return error ? 0 : size;
}

/// Reads every image of `entries` with its uid on up to one thread per core,
/// the largest first: the decoding of a few large libraries is most of the
/// work and one image does not wait for another. An image is read while the
/// estimates of those being read beside it fit `memory_budget`, or while no
/// other is; when the next largest does not fit, a smaller one that does is
/// read instead.
std::vector<image_read_t> read_all_image_metadata(const std::vector<image_description_t>& entries,
                                                  const std::vector<image_instance_uid_t>& uids,
                                                  std::uint64_t memory_budget, const std::atomic<bool>& cancel) {
    // Sized once and not resized afterwards, so each thread can fill the element of its own image
    // without taking the lock.
    std::vector<image_read_t> reads(entries.size());
    std::vector<std::size_t> order(entries.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::vector<std::uint64_t> bytes(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        bytes[i] = estimated_read_back_bytes(entries[i]);
    }
    // Sorts indices and leaves entries alone. Estimates of 10, 50 and 30 give the order 1, 2, 0,
    // and equal estimates keep their sorted order.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return bytes[a] > bytes[b]; });
    // hardware_concurrency may return 0 when the count is unknown, hence the lower bound of one;
    // more threads than images would have nothing to do.
    const std::size_t threads =
        std::min<std::size_t>(entries.size(), std::max<unsigned>(1, std::thread::hardware_concurrency()));

    // Admission works with positions in order, not with indices into entries, so the estimates are
    // rearranged to match and order[taken] translates back later.
    std::vector<std::uint64_t> estimates(order.size());
    for (std::size_t taken = 0; taken < order.size(); ++taken) {
        estimates[taken] = bytes[order[taken]];
    }
    std::mutex mutex;
    std::condition_variable changed;
    memory_admission_t admission(std::move(estimates), memory_budget);
    // Every step reads one image, so that as many steps as images read each
    // once; a step waits while none that is left fits.
    fan_out_on_threads(order.size(), threads, [&](std::size_t) {
        std::size_t taken = 0;
        {
            std::unique_lock lock(mutex);
            std::optional<std::size_t> next;
            // The predicate has an effect: a successful start_next claims the image. Its result is
            // therefore kept in next, since a second call would claim another one. It runs with
            // the mutex held, as admission is shared by the threads.
            changed.wait(lock, [&] { return (next = admission.start_next()).has_value(); });
            taken = *next;
        }
        const std::size_t i = order[taken];
        image_read_t& read = reads[i];
        // The exception is kept for the walk instead of leaving the thread. It also lets finish
        // run after a failed read; otherwise the image would stay counted against the budget and
        // waiting steps could block.
        try {
            read.records = read_image_metadata(uids[i], entries[i], cancel, read.warnings);
        } catch (...) {
            read.error = std::current_exception();
        }
        {
            const std::lock_guard lock(mutex);
            admission.finish(taken);
        }
        // One finished image may make room for several smaller ones, so all waiting steps are
        // woken to try again.
        changed.notify_all();
    });
    return reads;
}

}  // namespace

// Uses sizes on disk, without opening the files, so it can be computed for the whole list before
// any reading starts.
std::uint64_t estimated_read_back_bytes(const image_description_t& entry) {
    return metadata_file_size(entry, "functions.bin") + metadata_file_size(entry, "opcodes.bin");
}

// An archive entry does not count, whatever its name. The comparison respects case: vmlinux-6.1 is
// a kernel image, while kernel.ko and VMLINUX are not.
bool is_kernel_image_entry(const image_description_t& entry) {
    return entry.entry_name.empty() && (entry.image_name == "kernel" || entry.image_name.starts_with("vmlinux"));
}

const function_record_map_t* const_image_map_t::find_function_record_map(image_instance_uid_t uid) const {
    switch (uid) {
        case image_instance_uid_t::unknown:
        case image_instance_uid_t::jitdump:
            return nullptr;
        // Null when the capture has no kernel image or when the kernel was left out during the
        // build.
        case image_instance_uid_t::kernel:
            return kernel_image_map_;
        default: {
            const auto it = function_record_maps_.find(uid);
            return it == function_record_maps_.end() ? nullptr : it->second.get();
        }
    }
}

// Looks up an image by file name and, for a path without a directory part, by kernel module name
// as well. Null covers a builtin id, an unknown name and a build-id mismatch; just the mismatch
// adds a warning.
const function_record_map_t* const_image_map_t::find_function_record_map_for_path(
    warning_tracker_t& warnings, const executable_path_t& entry) const {
    if (is_builtin_executable_path_id(entry.id)) {
        return nullptr;
    }
    // An offset equal to the length is allowed and gives an empty file name. For the path app, 3
    // passes and 4 throws.
    if (entry.name_offset > entry.path.size()) {
        throw std::out_of_range("invalid string_view position");
    }
    const std::string_view file_name = entry.path.substr(entry.name_offset);
    const function_record_map_t* image = nullptr;
    if (const auto it = images_by_name_.find(file_name); it != images_by_name_.end()) {
        image = it->second;
    } else if (entry.name_offset == 0) {
        // The whole path is a bare name here, as modules are listed: ext4 finds ext4.ko, but
        // /lib/ext4 does not.
        if (const auto module = kernel_modules_by_name_.find(entry.path); module != kernel_modules_by_name_.end()) {
            image = module->second;
        }
    }
    if (image == nullptr) {
        return nullptr;
    }
    // Without a recorded build-id there is nothing to compare, and the name alone decides.
    if (entry.build_id != nullptr && !entry.build_id->prefix_equals_filtered(image->header().build_id)) {
        report_build_id_mismatch(warnings, image->description(), *entry.build_id, image->header().build_id);
        return nullptr;
    }
    return image;
}

// The key is a machine's uid as a plain integer. Mappings are kept per machine, so an address
// known for one gives nothing for another.
std::optional<const_image_map_interface_t::kernel_address_t> const_image_map_t::map_kernel_address(
    std::uint64_t kernel_key, std::uint64_t address) const {
    return kernel_mappings_.map_kernel_address(function_record_maps_, static_cast<vm_uid_t>(kernel_key), address);
}

// Returns null when a needed image yields no records, as happens on cancellation, and rethrows the
// first read failure in sorted order. Warnings merged up to that point stay with the caller. A
// memory_budget of 0 selects the default.
std::shared_ptr<const const_image_map_t> make_const_image_map(const std::filesystem::path& capture,
                                                              const kernel_module_index_t& kernel_symbols,
                                                              const build_id_t& kernel_build_id,
                                                              warning_tracker_t& warnings,
                                                              const std::atomic<bool>& cancel,
                                                              std::uint64_t memory_budget) {
    auto entries = list_image_metadata_locations(image_metadata_root_path(capture));
    // Uids follow this order, so one capture always yields the same uids.
    std::stable_sort(entries.begin(), entries.end(), [](const image_description_t& a, const image_description_t& b) {
        return std::tie(a.metadata_dir, a.image_name, a.entry_name) <
               std::tie(b.metadata_dir, b.image_name, b.entry_name);
    });

    auto map = std::make_shared<const_image_map_t>(kernel_build_id);
    std::vector<image_instance_uid_t> uids;
    uids.reserve(entries.size());
    // Uids are settled before reading because each read takes its image's uid. An image dropped
    // later leaves a gap, so the others keep their numbers. Kernel entries share one fixed uid and
    // do not advance the counter.
    for (const auto& entry : entries) {
        if (is_kernel_image_entry(entry)) {
            uids.push_back(image_instance_uid_t::kernel);
        } else {
            uids.push_back(map->next_free_uid_);
            map->next_free_uid_ =
                static_cast<image_instance_uid_t>(static_cast<std::uint64_t>(map->next_free_uid_) + 1);
        }
    }
    std::vector<image_read_t> reads =
        read_all_image_metadata(entries, uids, memory_budget != 0 ? memory_budget : default_read_back_memory_budget,
                                cancel);
    std::set<std::string, std::less<>> archive_names;
    for (std::size_t index = 0; index < entries.size(); ++index) {
        const image_description_t& entry = entries[index];
        const bool kernel = is_kernel_image_entry(entry);
        const image_instance_uid_t uid = uids[index];
        // A second kernel or a second image under one name cannot be told
        // apart from the first by any lookup: keep the first, in sorted order.
        if (kernel && map->kernel_image_map_ != nullptr) {
            warn_duplicate(*map->kernel_image_map_, entry, "a second kernel image");
            continue;
        }
        // Archive entries skip the name check because they go into tables of their own and may
        // share a name with a plain image.
        if (!kernel && entry.entry_name.empty()) {
            if (const auto it = map->images_by_name_.find(entry.image_name); it != map->images_by_name_.end()) {
                warn_duplicate(*it->second, entry, "same image name");
                continue;
            }
            if (ends_with_ko(entry.image_name)) {
                const auto module = std::string_view(entry.image_name).substr(0, entry.image_name.size() - 3);
                if (const auto it = map->kernel_modules_by_name_.find(module);
                    it != map->kernel_modules_by_name_.end()) {
                    warn_duplicate(*it->second, entry, "same kernel module name");
                    continue;
                }
            }
        }

        // Duplicates were read as well, but the walk has moved on before this point for them, so
        // their warnings and failures have no effect.
        image_read_t& read = reads[index];
        {
            // Merged before the failure is raised, so the caller also gets the warnings of the
            // image that failed.
            const std::lock_guard lock(read.warnings.mutex);
            merge_warnings(warnings, read.warnings.warnings);
        }
        if (read.error) {
            std::rethrow_exception(read.error);
        }
        std::unique_ptr<function_record_map_t> image = std::move(read.records);
        // No records and no exception gives up the whole map, not just this image.
        if (image == nullptr) {
            return nullptr;
        }
        const build_id_t& image_build_id = image->header().build_id;
        // An empty recorded build-id turns the check off. After a mismatch the kernel slot is
        // still free, so a later kernel entry that matches can take it.
        if (kernel && !kernel_build_id.empty() && !(image_build_id == kernel_build_id)) {
            report_build_id_mismatch(warnings, image->description(), kernel_build_id, image_build_id);
            continue;
        }
        // Archive entries get no kernel mappings. A plain image that the mapping step rejects is
        // left out before it enters a lookup table.
        if (!entry.entry_name.empty()) {
            archive_names.insert(entry.image_name);
        } else if (add_kernel_mappings(*image, uid, kernel, kernel_symbols, map->kernel_mappings_) ==
                   kernel_mapping_outcome_t::rejected) {
            continue;
        }

        std::shared_ptr<const function_record_map_t> shared = std::move(image);
        // The other tables store this raw pointer. It stays valid as long as the map does, because
        // function_record_maps_ owns the object and moving the shared_ptr does not move the image.
        const function_record_map_t* frm = shared.get();
        CORLITH_CHECK(frm->image_uid() != image_instance_uid_t::jitdump);
        // Holds because ordinary uids come from a counter and a second kernel was skipped above.
        const bool inserted = map->function_record_maps_.emplace(uid, std::move(shared)).second;
        CORLITH_CHECK(inserted);
        if (kernel) {
            map->kernel_image_map_ = frm;
        }
        // Offset 0 stands for no known offset; such archive entries go into a list instead of the
        // table keyed by offset.
        const std::uint64_t offset = frm->header().container_offset;
        if (!entry.entry_name.empty() && offset != 0) {
            map->archive_images_by_offset_[entry.image_name][offset] = frm;
        } else if (!entry.entry_name.empty()) {
            map->archive_images_without_offset_.push_back(frm);
        } else {
            map->images_by_name_.emplace(entry.image_name, frm);
            if (ends_with_ko(entry.image_name)) {
                map->kernel_modules_by_name_.emplace(entry.image_name.substr(0, entry.image_name.size() - 3), frm);
            }
        }
    }
    // Counts distinct archive names: several entries of one archive still make it true, and a
    // capture without archives gives false.
    map->single_archive_name_ = archive_names.size() == 1;
    return map;
}

std::shared_ptr<const const_image_map_t> make_const_image_map(const std::filesystem::path& capture,
                                                              const db::read::db_metadata_model_t& model,
                                                              warning_tracker_t& warnings,
                                                              const std::atomic<bool>& cancel) {
    // An index the model already holds is used as it is, which saves building one from the kernel
    // symbols.
    if (const kernel_module_index_t* loaded = model.kernel_module_index()) {
        return make_const_image_map(capture, *loaded, model.executable_paths().kernel_build_id, warnings, cancel);
    }
    // The mappings keep only uids and offsets: the index may go afterwards.
    const kernel_module_index_t index = build_kernel_module_index(model.kernel_symbols());
    return make_const_image_map(capture, index, model.executable_paths().kernel_build_id, warnings, cancel);
}

// The pointers belong to the map and must not outlive it. Uids are unique within a map, so the
// sorted order does not depend on how the container iterates.
std::vector<const function_record_map_t*> images_in_uid_order(const const_image_map_t& map) {
    std::vector<const function_record_map_t*> images;
    images.reserve(map.function_record_maps().size());
    for (const auto& [uid, image] : map.function_record_maps()) {
        images.push_back(image.get());
    }
    std::sort(images.begin(), images.end(),
              [](const auto* a, const auto* b) { return a->image_uid() < b->image_uid(); });
    return images;
}

}  // namespace corlith::analysis::images
