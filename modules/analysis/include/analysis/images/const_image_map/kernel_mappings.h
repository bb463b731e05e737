#pragma once

// Where kernel and kernel-module images lie at run time in each virtual
// machine, worked out from the kernel symbols the capture recorded: an
// image's unique function names are matched against the recorded symbols of
// its module, and when the matches agree on one load offset the machine gets
// one mapping for the image. The constant image map owns the table and
// answers kernel address lookups through it.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>

#include "analysis/db/read/metadata/db_kernel_symbols_metadata.h"
#include "analysis/images/function_record_map.h"
#include "analysis/images/image_map.h"
#include "core/types/strong_ids.h"

namespace corlith::analysis::images {

/// One kernel mapping: the image it leads to and runtime address minus image
/// address (modulo 2^64).
struct kernel_mapping_t {
    image_instance_uid_t image_instance_uid = image_instance_uid_t::unknown;
    std::uint64_t offset = 0;

    friend bool operator==(const kernel_mapping_t&, const kernel_mapping_t&) = default;
};

/// Start address → mapping; a mapping reaches up to the next start and is
/// bounded by its image's own function range.
using address_to_mapping_t = std::map<std::uint64_t, kernel_mapping_t>;

/// The images of a constant image map by uid; they own the function records.
using function_record_maps_t = std::unordered_map<image_instance_uid_t, std::shared_ptr<const function_record_map_t>>;

/// How the kernel mapping step ended for one image.
enum class kernel_mapping_outcome_t {
    /// The capture recorded no symbols under the image's module name: the
    /// image is kept without mappings.
    no_kernel_symbols,
    /// At least one machine agreed on an offset: the image is kept.
    mappings_added,
    /// Symbols were recorded but no machine agreed on an offset: the image is
    /// left out.
    rejected,
};

/// The kernel mappings of a constant image map.
struct kernel_mapping_table_t {
    /// Only machines with at least one mapping have an entry.
    std::unordered_map<vm_uid_t, address_to_mapping_t> address_to_mapping_by_vm;

    /// The image holding the runtime `address` of `vm` and the image address,
    /// or nothing: the mapping with the greatest start not above the address,
    /// when the address minus its offset lies inside its image's range. The
    /// constant image map answers `const_image_map_interface_t::
    /// map_kernel_address` (whose key is the machine's uid) with this over its
    /// own images.
    [[nodiscard]] std::optional<const_image_map_interface_t::kernel_address_t> map_kernel_address(
        const function_record_maps_t& images, vm_uid_t vm, std::uint64_t address) const;
};

/// Matches `image` (uid `uid`; `kernel` for the kernel image, whose module
/// name is empty) against `kernel_symbols` and adds one mapping per machine
/// whose matches agree on an offset. A machine whose mapping would start
/// where another image's already starts keeps the earlier mapping; the
/// conflict is logged at WARN and the image stays without a mapping there.
/// A symbol type other than T, t, W, w, A, a fails
/// "Unexpected kallsyms_entry_type_t".
kernel_mapping_outcome_t add_kernel_mappings(const function_record_map_t& image, image_instance_uid_t uid,
                                             bool kernel, const kernel_module_index_t& kernel_symbols,
                                             kernel_mapping_table_t& table);

}  // namespace corlith::analysis::images
