#pragma once

// The device types of a capture's counters, and the table of GPU products
// they are told by.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/types/counters.h"
#include "core/xml/capture_counters_xml.h"

namespace corlith::xml {

/// The GPU device types a capture's counters name: ordered by basic type,
/// then by name byte-wise; inserting an equal entry keeps the existing one.
using known_gpu_names_t = std::set<device_type_t>;

/// One GPU product of the maker: its product and family names, the product
/// ids it reports (one or two), and its architecture generation (2 to 6,
/// increasing with the architecture).
struct gpu_product_t {
    std::uint32_t generation = 0;
    std::string product_name;
    std::string family_name;
    std::vector<std::uint16_t> product_ids;

    friend bool operator==(const gpu_product_t&, const gpu_product_t&) = default;
};

/// A table of GPU products; lookups return the first row in table order.
class gpu_product_table_t {
public:
    explicit gpu_product_table_t(std::vector<gpu_product_t> rows) : rows_(std::move(rows)) {}

    /// Builds a table from its JSON form: an object whose "products" member
    /// lists objects with "generation", "product", "family" and "ids" (an
    /// array of numbers or "0x" texts). A malformed document is an internal
    /// error.
    [[nodiscard]] static gpu_product_table_t from_json(std::string_view text);

    [[nodiscard]] const std::vector<gpu_product_t>& rows() const noexcept { return rows_; }

private:
    std::vector<gpu_product_t> rows_;
};

/// The table of the build (loaded once, on first use).
[[nodiscard]] const gpu_product_table_t& builtin_gpu_product_table();

/// Classifies a counter name: names beginning "ORVANE_Vantor-" or
/// "ORVANE_Skyrel-" lose the "ORVANE_" and, like names beginning "Vantor-"
/// or "Skyrel-", are classified by `gpu_family_of_name`; any other name is a
/// `system_wide` device in mode system_wide and a `cpu` device in mode
/// per_core, with an empty name. Any other mode raises assertion_failure_t
/// "Unexpected counter_mode_t".
[[nodiscard]] device_type_t classify_device_name(std::string_view name, counter_mode_t mode);

/// The device of a GPU-family name: the base is the name up to its first
/// "_"; a generic architecture base is a `gpu`, otherwise a base beginning
/// "Vantor-V" is a `video` device, "Vantor-D" a `display` device and any
/// other a `gpu`. The device name is the base.
[[nodiscard]] device_type_t gpu_family_of_name(std::string_view name);

/// Replaces a generic architecture name by the first known GPU of that
/// architecture; any other device, or one with no such known GPU, is
/// returned unchanged.
[[nodiscard]] device_type_t refine_device_type(const known_gpu_names_t& known, device_type_t device);

/// Sets the counter's device type (classified, then refined), its mode and
/// its core count from the device it belongs to and the capture's CPU and
/// GPU core counts. A device type outside the enumeration raises
/// assertion_failure_t "invalid basic_device_type_t".
void calculate_device_type(const known_gpu_names_t& known, counter_record_t& record, std::uint32_t cpu_core_count,
                           std::uint32_t gpu_core_count);

/// The known GPU names of a capture: the name of each resolved counter with
/// its mode and each counter name of counters.xml as per-core, classified;
/// only product and GPU names that are not architecture names are kept.
[[nodiscard]] known_gpu_names_t collect_known_gpu_names(const std::vector<counter_record_t>& records,
                                                        const capture_counters_t& counters);

/// The product of a GPU id: ids of 0x6956 and below 0x1000 are looked up as
/// they are, any other id masked with 0xF00F (only the low 16 bits count).
/// Null when no row lists that form.
[[nodiscard]] const gpu_product_t* gpu_product_by_id(const gpu_product_table_t& table, std::uint32_t product_id);

/// The generation of the first row whose family name, or else product name,
/// begins the counter name (without a leading "ORVANE_") and is followed
/// there by "_"; 0 when no row matches.
[[nodiscard]] std::uint32_t gpu_generation_of_counter_name(const gpu_product_table_t& table,
                                                           std::string_view counter_name);

}  // namespace corlith::xml
