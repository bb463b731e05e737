#pragma once

// Loads one image's metadata directory into a function record map, and finds
// loaded maps again by image uid.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>

#include "analysis/images/function_record_map.h"
#include "analysis/images/warning_tracker.h"

namespace corlith::analysis::images {

/// Reads `<metadata_dir>/functions.bin` and `opcodes.bin` with the side files
/// "warnings.xml" (merged into `warnings`), "inlines.xml" and "sources.xml".
/// Returns an empty pointer when `cancel` is found set; every failure is an
/// exception and nothing partial is returned.
[[nodiscard]] std::unique_ptr<function_record_map_t> read_image_metadata(image_instance_uid_t uid,
                                                                         image_description_t description,
                                                                         const std::atomic<bool>& cancel,
                                                                         warning_tracker_t& warnings);

/// The decoding step of read_image_metadata over bytes already in memory:
/// `functions` is the whole of "functions.bin", `opcodes` the whole of
/// "opcodes.bin" (whose header the caller has checked). `part_starts` (the
/// symbol index, ascending offsets into `functions`) lets the parts between
/// them be decoded at once; the result is that of decoding the whole in
/// order, which is done instead when any part does not end exactly where the
/// next begins.
[[nodiscard]] std::unique_ptr<function_record_map_t> decode_image_metadata(
    image_instance_uid_t uid, image_description_t description, std::span<const std::uint8_t> functions,
    std::span<const std::uint8_t> opcodes, inlined_subroutines_t inlined_subroutines, source_files_t source_files,
    const std::atomic<bool>& cancel, std::span<const std::uint64_t> part_starts = {});

/// The maps of images created while reports are generated, shared by the
/// image maps of one report run under its mutex.
struct image_map_mutable_state_t {
    std::mutex mutex;
    /// Owns the images; keyed by uid.
    std::unordered_map<std::uint64_t, std::unique_ptr<function_record_map_t>> function_record_maps;
    /// The images known only by name (byte-wise order); views into the map
    /// above.
    std::map<std::string, const function_record_map_t*, std::less<>> function_record_maps_by_name;
};

/// The loaded map of `uid` in `state`, or null.
[[nodiscard]] const function_record_map_t* find_loaded_function_record_map(image_map_mutable_state_t& state,
                                                                           image_instance_uid_t uid);

/// The lookup by uid of the capture's constant image map.
class const_image_map_lookup_t {
public:
    virtual ~const_image_map_lookup_t() = default;
    [[nodiscard]] virtual const function_record_map_t* find_function_record_map(image_instance_uid_t uid) const = 0;
};

/// The constant image map's answer, or for a non-zero uid it does not know,
/// the entry of `side_map`. Takes no lock.
[[nodiscard]] const function_record_map_t* find_function_record_map_for_image(
    const std::unordered_map<std::uint64_t, const function_record_map_t*>& side_map,
    const const_image_map_lookup_t& const_image_map, image_instance_uid_t uid);

}  // namespace corlith::analysis::images
