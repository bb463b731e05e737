/*
 * Turns an executable path, a kernel key and an address into the image that holds the code and an
 * address to look up in it. Lookups ask the constant image map first, then the images created or
 * loaded at run time, which live in a mutable state that several maps share behind one mutex. Each
 * image_map_t adds its own unlocked caches of raw pointers, so a map is for one thread at a time.
 * The pool lends maps out through leases to keep it that way, and build_image_map fills a map from
 * a profile's image table or refuses the table.
 */
#include "analysis/images/image_map.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "analysis/images/build_id_mismatch.h"
#include "core/assertion.h"
#include "core/file_names.h"

namespace corlith::analysis::images {
namespace {

constexpr std::uint64_t uid_value(image_instance_uid_t uid) noexcept {
    return static_cast<std::uint64_t>(uid);
}

// Whether `name` is `package` followed by exactly four more characters (an
// Android package's container "<package>.apk" and its like).
bool is_package_container_name(std::string_view name, std::string_view package) noexcept {
    return name.size() == package.size() + 4 && name.starts_with(package);
}

// A key that is already present fails the check instead of being silently ignored, as a bare
// emplace would do.
void insert_unique(std::unordered_map<std::uint64_t, const function_record_map_t*>& map, std::uint64_t key,
                   const function_record_map_t* value) {
    const bool inserted = map.emplace(key, value).second;
    CORLITH_CHECK(inserted);
}

}  // namespace

// Finds the region that covers a container offset and returns the offset relative to that image.
// On any failure the image is null and the offset comes back unchanged. With regions at 0x100
// (size 0x80) and 0x400, offset 0x17f gives the first image and 0x7f, while 0x180 gives null.
image_lookup_t find_container_region(warning_tracker_t& warnings, const container_region_map_t& regions,
                                     std::uint64_t offset, const build_id_t* build_id) {
    // upper_bound finds the first region that starts after the offset, so the one before it is the
    // only region that can cover the offset. If there is none before it, the offset lies below the
    // first region.
    auto it = regions.upper_bound(offset);
    if (it == regions.begin()) {
        return {nullptr, offset};
    }
    --it;
    const function_record_map_t* image = it->second;
    if (image == nullptr) {
        return {nullptr, offset};
    }
    const std::uint64_t container_offset = image->header().container_offset;
    // The first test keeps the unsigned subtraction from wrapping. Comparing the difference with
    // the size, rather than adding offset and size, also avoids overflow.
    if (offset < container_offset || offset - container_offset >= image->header().image_size) {
        return {nullptr, offset};
    }
    // A null build id means that nothing was reported to compare with, so the region is accepted
    // on its range alone.
    if (build_id != nullptr && !build_id->prefix_equals_filtered(image->header().build_id)) {
        report_build_id_mismatch(warnings, image->description(), *build_id, image->header().build_id);
        return {nullptr, offset};
    }
    return {image, offset - container_offset};
}

// Copies the state's present contents into the private caches, so that later hits on these images
// need no lock. Images added afterwards by other maps are picked up on demand by the lookup
// methods.
image_map_t::image_map_t(warning_tracker_t& warnings,
                         std::shared_ptr<const const_image_map_interface_t> const_image_map,
                         std::shared_ptr<image_map_mutable_state_t> mutable_state)
    : warnings_(warnings),
      const_image_map_(std::move(const_image_map)),
      mutable_state_(std::move(mutable_state)),
      package_pattern_(android_package_pattern()) {
    CORLITH_CHECK(this->const_image_map_ != nullptr);
    CORLITH_CHECK(this->mutable_state_ != nullptr);
    // Other maps over the same state may be inserting images at this moment, so both loops run
    // under the state's mutex.
    const std::lock_guard lock(mutable_state_->mutex);
    for (const auto& [uid, image] : mutable_state_->function_record_maps) {
        if (uid == uid_value(image_instance_uid_t::kernel)) {
            kernel_cache_ = image.get();
        } else if (uid == uid_value(image_instance_uid_t::jitdump)) {
            jitted_code_cache_ = image.get();
        }
        insert_unique(uid_cache_, uid, image.get());
    }
    for (const auto& [name, image] : mutable_state_->function_record_maps_by_name) {
        const bool inserted = name_cache_.emplace(name, image).second;
        CORLITH_CHECK(inserted);
    }
}

// Asks the private cache first and then the shared state. A miss is not remembered, so an image
// that another map adds later can still be found by the next call.
const function_record_map_t* image_map_t::find_in_state_by_uid(image_instance_uid_t uid) {
    const auto cached = uid_cache_.find(uid_value(uid));
    if (cached != uid_cache_.end()) {
        return cached->second;
    }
    const function_record_map_t* found = find_loaded_function_record_map(*mutable_state_, uid);
    if (found != nullptr) {
        uid_cache_.emplace(uid_value(uid), found);
    }
    return found;
}

// Finds an image by uid without creating one. The constant map has precedence; only uids it
// doesn't know go on to the caches and the shared state.
const function_record_map_t* image_map_t::image_map_function_records(image_instance_uid_t uid) {
    if (const function_record_map_t* image = const_image_map_->find_function_record_map(uid)) {
        return image;
    }
    switch (uid) {
        case image_instance_uid_t::unknown:
            return nullptr;
        case image_instance_uid_t::kernel:
            if (kernel_cache_ == nullptr) {
                kernel_cache_ = find_in_state_by_uid(uid);
            }
            return kernel_cache_;
        case image_instance_uid_t::jitdump:
            // Null in this field means "not found yet", so the search is repeated on each call
            // until the image has been loaded.
            if (jitted_code_cache_ == nullptr) {
                jitted_code_cache_ = find_in_state_by_uid(uid);
            }
            return jitted_code_cache_;
        default:
            return find_in_state_by_uid(uid);
    }
}

// Returns the kernel placeholder of the shared state and creates it on first use. It may be called
// only when the constant map has no kernel image. It leaves kernel_cache_ alone; the callers in
// this code set that field themselves.
const function_record_map_t* image_map_t::kernel_function_records() {
    CORLITH_CHECK(const_image_map_->find_function_record_map(image_instance_uid_t::kernel) == nullptr);
    const function_record_map_t* frm = nullptr;
    {
        // Searching and inserting under one lock makes sure that two maps asking at the same time
        // get the same placeholder.
        const std::lock_guard lock(mutable_state_->mutex);
        auto& maps = mutable_state_->function_record_maps;
        auto it = maps.find(uid_value(image_instance_uid_t::kernel));
        if (it == maps.end()) {
            it = maps.emplace(uid_value(image_instance_uid_t::kernel),
                              make_empty_function_record_map(image_instance_uid_t::kernel, "kernel", std::nullopt))
                     .first;
        }
        frm = it->second.get();
    }
    CORLITH_CHECK(frm != nullptr);
    // emplace leaves an existing entry as it is, so repeated calls are harmless here.
    uid_cache_.emplace(uid_value(image_instance_uid_t::kernel), frm);
    return frm;
}

// Gives one image per name across the maps that share the state. The build id and uid matter only
// if the image is created now; a name that already exists returns its image whatever is passed. An
// empty name gives null.
const function_record_map_t* image_map_t::find_or_add_image_by_name(std::string_view name,
                                                                    const std::optional<build_id_t>& build_id,
                                                                    image_instance_uid_t uid) {
    if (name.empty()) {
        return nullptr;
    }
    if (const auto cached = name_cache_.find(name); cached != name_cache_.end()) {
        return cached->second;
    }
    const function_record_map_t* result = nullptr;
    {
        // The private cache can be out of date, so the name is looked up again in the shared
        // index. The lock is held until both indexes have the new image, which keeps two maps from
        // creating the same name twice.
        const std::lock_guard lock(mutable_state_->mutex);
        auto& by_name = mutable_state_->function_record_maps_by_name;
        if (const auto it = by_name.find(name); it != by_name.end()) {
            result = it->second;
        } else {
            if (uid == image_instance_uid_t::unknown) {
                // The size of the state's map serves as the running count, so the kernel
                // placeholder takes up a number too. With a next free uid of 3 and only that
                // placeholder stored, the new image gets 4.
                uid = static_cast<image_instance_uid_t>(uid_value(const_image_map_->next_free_uid()) +
                                                        mutable_state_->function_record_maps.size());
            }
            // A uid given by the caller must not fall in the reserved range that holds the kernel
            // and the jitted code.
            CORLITH_CHECK(uid >= image_instance_uid_t::first_free_uid);
            auto image = make_empty_function_record_map(uid, std::string(name), build_id);
            result = image.get();
            const bool inserted = mutable_state_->function_record_maps.emplace(uid_value(uid), std::move(image)).second;
            CORLITH_CHECK(inserted);
            by_name.emplace(std::string(name), result);
        }
    }
    CORLITH_CHECK(result != nullptr);
    // Lookups by uid ask the constant map first, so an image there with the same uid would hide
    // this one.
    CORLITH_CHECK(const_image_map_->find_function_record_map(result->image_uid()) == nullptr);
    name_cache_.emplace(std::string(name), result);
    uid_cache_.emplace(uid_value(result->image_uid()), result);
    return result;
}

// The constant map must be asked before the placeholder is requested, because
// kernel_function_records asserts that the constant map has no kernel. The result is kept for the
// life of this map.
const function_record_map_t* image_map_t::kernel_image() {
    if (kernel_cache_ == nullptr) {
        kernel_cache_ = const_image_map_->find_function_record_map(image_instance_uid_t::kernel);
    }
    if (kernel_cache_ == nullptr) {
        kernel_cache_ = kernel_function_records();
    }
    return kernel_cache_;
}

// Resolves one mapping in order of preference: builtin ids, this map's path cache, the constant
// map by path, containers, entry names, and last an image created from the file name. The address
// becomes relative to the image for container regions and is translated by the constant map for
// kernel modules; otherwise it is returned as given.
image_lookup_t image_map_t::find_image_for_mapping(const executable_path_t* entry, std::uint64_t kernel_key,
                                                   std::uint64_t address) {
    if (entry == nullptr || entry->id == executable_path_id_t::anon) {
        return {nullptr, address};
    }
    if (entry->id == executable_path_id_t::none || entry->id == executable_path_id_t::idle ||
        entry->id == executable_path_id_t::kernel) {
        // A module mapping is more specific than the kernel image, so it is tried first. Without
        // one the address stays as it is and belongs to the kernel as a whole.
        if (const auto module = const_image_map_->map_kernel_address(kernel_key, address)) {
            return {module->image, module->address};
        }
        return {kernel_image(), address};
    }
    if (entry->id == executable_path_id_t::invalid) {
        return {nullptr, address};
    }

    const auto id = static_cast<std::uint64_t>(entry->id);
    // The cache is keyed by the path id alone, so within one map an id must keep standing for the
    // same path. A null value is not a miss: it marks a path that resolves through a container,
    // whose regions are in container_region_cache_.
    if (const auto cached = executable_path_cache_.find(id); cached != executable_path_cache_.end()) {
        if (cached->second != nullptr) {
            return {cached->second, address};
        }
        const auto regions = container_region_cache_.find(id);
        if (regions == container_region_cache_.end()) {
            return {nullptr, address};
        }
        // One container path can lead to different images depending on the address, so the region
        // search and the build id check run again for each lookup.
        return find_container_region(warnings_, *regions->second, address, entry->build_id);
    }

    if (const function_record_map_t* image = const_image_map_->find_function_record_map_for_path(warnings_, *entry)) {
        executable_path_cache_.emplace(id, image);
        return {image, address};
    }

    const std::string_view path = entry->path;
    // substr throws if the start is past the end; the min turns an offset that is too large into
    // an empty file name.
    const std::string_view file_name = path.substr(std::min<std::uint64_t>(entry->name_offset, path.size()));
    const std::string_view package = android_package_from_path(path, package_pattern_);

    // The length test makes sure that the ".apk" ending lies inside the file name and does not
    // begin in the directory part.
    if (file_name.size() >= 4 && path.ends_with(".apk") && !const_image_map_->containers().empty()) {
        const container_map_t& containers = const_image_map_->containers();
        const container_region_map_t* chosen = nullptr;
        // With a single container in the capture there is nothing to choose between, so its name
        // need not match the path.
        if (const_image_map_->single_container()) {
            chosen = &containers.begin()->second;
        } else {
            for (const auto& [name, regions] : containers) {
                // For package "com.example.app" the container "com.example.app.apk" fits even if
                // the file on the device is called "base.apk". The first fit ends the search.
                if (is_package_container_name(name, package) || name == file_name) {
                    chosen = &regions;
                    break;
                }
            }
        }
        if (chosen != nullptr) {
            // Both entries belong together: the null marker sends later lookups to the region
            // cache. Once a container is chosen, an address outside its regions gives null and no
            // image is created for the name.
            executable_path_cache_.emplace(id, nullptr);
            container_region_cache_.emplace(id, chosen);
            return find_container_region(warnings_, *chosen, address, entry->build_id);
        }
    }

    if (const function_record_map_t* image = find_by_entry_name(*entry, file_name, package)) {
        executable_path_cache_.emplace(id, image);
        return {image, address};
    }

    const std::optional<build_id_t> build_id =
        entry->build_id != nullptr ? std::optional<build_id_t>(*entry->build_id) : std::nullopt;
    const function_record_map_t* image = find_or_add_image_by_name(file_name, build_id, image_instance_uid_t::unknown);
    // An empty file name gives null here. It stays out of the cache, where null means a container
    // path.
    if (image != nullptr) {
        executable_path_cache_.emplace(id, image);
    }
    return {image, address};
}

// Searches the images that were stored without a container offset. A path that ends in the whole
// entry name wins at once; a match on the file name alone counts only if exactly one image has it.
const function_record_map_t* image_map_t::find_by_entry_name(const executable_path_t& entry,
                                                             std::string_view file_name, std::string_view package) {
    const std::string_view path = entry.path;
    const bool single = const_image_map_->single_container();
    const function_record_map_t* candidate = nullptr;
    std::size_t candidates = 0;
    for (const function_record_map_t* image : const_image_map_->container_images_without_offset()) {
        if (image == nullptr) {
            continue;
        }
        const build_id_t& image_build_id = image->header().build_id;
        if (entry.build_id != nullptr && !entry.build_id->prefix_equals_filtered(image_build_id)) {
            report_build_id_mismatch(warnings_, image->description(), *entry.build_id, image_build_id);
            continue;
        }
        // The container must belong to the path's package, unless the capture has one container
        // only.
        if (!single && !is_package_container_name(image->description().image_name, package)) {
            continue;
        }
        const std::string_view entry_name = image->description().entry_name;
        // The entry name must be longer than the file name, so tail below is at least 1 and the
        // index tail - 1 is valid.
        if (entry_name.size() <= file_name.size()) {
            continue;
        }
        if (path.ends_with(entry_name)) {
            return image;
        }
        const std::size_t tail = entry_name.size() - file_name.size();
        // The slash makes sure that a whole path component matches. For "lib/arm64/libfoo.so" and
        // "libfoo.so" tail is 19 - 9 = 10, and character 9 is the slash.
        if (entry_name[tail - 1] == '/' && (file_name.empty() || entry_name.substr(tail) == file_name)) {
            candidate = image;
            ++candidates;
        }
    }
    // Two images with the same file name, such as builds for two architectures, can't be told
    // apart here, so neither is returned.
    return candidates == 1 ? candidate : nullptr;
}

// Builds a map for the images that a profile lists. The result is null if a listed image differs
// from the stored one, if a hash has no stored image to go with it, or if the jitted code can't be
// read.
std::unique_ptr<image_map_t> build_image_map(warning_tracker_t& warnings,
                                             std::shared_ptr<const const_image_map_interface_t> const_image_map,
                                             std::shared_ptr<image_map_mutable_state_t> mutable_state,
                                             const profile_image_table_t& profile_images,
                                             image_description_t& jitted_code, const std::atomic<bool>& cancel) {
    // The descriptor is taken over whatever happens below.
    image_description_t jitted_code_description = std::move(jitted_code);
    // A moved-from object may still hold old values; the assignment leaves the caller with an
    // empty descriptor on each way out.
    jitted_code = image_description_t{};

    auto image_map = std::make_unique<image_map_t>(warnings, const_image_map, mutable_state);
    for (const auto& [uid_number, entry] : profile_images.images) {
        const auto uid = static_cast<image_instance_uid_t>(uid_number);
        if (const function_record_map_t* stored = const_image_map->find_function_record_map(uid)) {
            const image_description_t& description = stored->description();
            if (stored->header().image_hash != entry.image_hash || description.image_name != entry.image_name ||
                description.entry_name != entry.entry_name) {
                return nullptr;
            }
            continue;
        }
        // An image unknown to the constant map can only become an empty placeholder, so a nonzero
        // hash can't be met. Jitted code is exempt because it is loaded and compared below.
        if (uid != image_instance_uid_t::jitdump && entry.image_hash != 0) {
            return nullptr;
        }
        CORLITH_CHECK(entry.entry_name.empty());
        if (uid == image_instance_uid_t::kernel) {
            // Reached only when the constant map returned no kernel above, which is what
            // kernel_function_records requires.
            image_map->kernel_cache_ = image_map->kernel_function_records();
        } else if (uid == image_instance_uid_t::jitdump) {
            const function_record_map_t* jitted = nullptr;
            {
                // The lock is held while the metadata is read, so maps built at the same time load
                // the jitted code once; the others wait and then find it.
                const std::lock_guard lock(mutable_state->mutex);
                auto& maps = mutable_state->function_record_maps;
                auto it = maps.find(uid_number);
                if (it == maps.end()) {
                    auto loaded = read_image_metadata(image_instance_uid_t::jitdump,
                                                      std::move(jitted_code_description), cancel, warnings);
                    // On failure or cancellation nothing has been inserted, but the descriptor is
                    // already used up.
                    if (loaded == nullptr) {
                        return nullptr;
                    }
                    bool inserted = false;
                    std::tie(it, inserted) = maps.emplace(uid_number, std::move(loaded));
                    CORLITH_CHECK(inserted);
                }
                jitted = it->second.get();
            }
            image_map->uid_cache_.emplace(uid_number, jitted);
            image_map->jitted_code_cache_ = jitted;
            // The hash is compared after the image has been stored, so a mismatch refuses this map
            // while the loaded image stays in the state for later builds.
            if (jitted->header().image_hash != entry.image_hash) {
                return nullptr;
            }
        } else {
            (void)image_map->find_or_add_image_by_name(entry.image_name, std::nullopt, uid);
        }
    }
    return image_map;
}

// Only the map and its caches go away; the images belong to the shared state and the constant map.
void delete_image_map(std::unique_ptr<image_map_t> image_map) noexcept {
    image_map.reset();
}

image_map_lease_t::image_map_lease_t(image_map_pool_t& pool, std::unique_ptr<image_map_t> image_map) noexcept
    : pool_(&pool), image_map_(std::move(image_map)) {}

// Moving empties the other lease's map pointer, so its destructor returns nothing and the map goes
// back to the pool once.
image_map_lease_t::image_map_lease_t(image_map_lease_t&& other) noexcept
    : pool_(other.pool_), image_map_(std::move(other.image_map_)) {}

// A lease keeps a plain pointer to its pool, so the pool must outlive its leases.
image_map_lease_t::~image_map_lease_t() {
    if (image_map_ != nullptr) {
        release_image_map(*pool_, std::move(image_map_));
    }
}

image_map_pool_t::image_map_pool_t(warning_tracker_t& warnings,
                                   std::shared_ptr<const const_image_map_interface_t> const_image_map,
                                   std::shared_ptr<image_map_mutable_state_t> mutable_state)
    : warnings_(warnings), const_image_map_(std::move(const_image_map)), mutable_state_(std::move(mutable_state)) {}

std::size_t image_map_pool_t::idle_count() {
    const std::lock_guard lock(mutex_);
    return idle_.size();
}

// Takes the map that was released last, with the caches it has filled so far, or makes a new one
// if none is idle. There is no upper limit and no waiting.
image_map_lease_t acquire_image_map(image_map_pool_t& pool) {
    std::unique_ptr<image_map_t> image_map;
    {
        const std::lock_guard lock(pool.mutex_);
        if (!pool.idle_.empty()) {
            image_map = std::move(pool.idle_.back());
            pool.idle_.pop_back();
        } else {
            // The constructor locks the state's mutex while the pool's mutex is held. Code that
            // needs both must take them in this order to avoid a deadlock.
            image_map = std::make_unique<image_map_t>(pool.warnings_, pool.const_image_map_, pool.mutable_state_);
        }
    }
    return image_map_lease_t(pool, std::move(image_map));
}

// Puts the map back with its caches intact. These stay usable because maps of one pool share the
// same constant map and state.
void release_image_map(image_map_pool_t& pool, std::unique_ptr<image_map_t> image_map) {
    CORLITH_CHECK(image_map != nullptr);
    const std::lock_guard lock(pool.mutex_);
    pool.idle_.push_back(std::move(image_map));
}

}  // namespace corlith::analysis::images
