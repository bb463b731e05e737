/*
 * Works out which device a counter belongs to and looks up GPU products by id or counter name. A
 * name is first classified by its prefix, or by the counter's mode when it has no GPU prefix; a
 * bare family name is then replaced by a matching device from the list of known GPUs.
 * calculate_device_type runs both steps and writes the device, mode and core count back into the
 * record. The product lookups are separate and scan the table in row order, so the first match
 * wins.
 */
#include "jubrelformat/xml/device_type_calculator.h"

#include <nlohmann/json.hpp>

#include "core/assertion.h"
#include "core/parse_integer.h"

namespace corlith::data {
std::string_view gpu_products_json();
}

namespace corlith::xml {

namespace {

constexpr std::string_view vendor_prefix = "ORVANE_";

// The family test is a member of device_type_t, so a temporary device is built around the name.
bool is_architecture_name(std::string_view name) noexcept {
    return device_type_t{basic_device_type_t::gpu, std::string(name)}.is_vantor_family_name();
}

bool begins_with_family(std::string_view name) noexcept {
    return name.starts_with("Vantor-") || name.starts_with("Skyrel-");
}

/// `name` begins with `prefix`, followed by "_".
bool prefix_then_underscore(std::string_view name, std::string_view prefix) noexcept {
    // An empty prefix is refused because all names start with it, which would let a row without a
    // name match a counter beginning with "_". The size test keeps name[prefix.size()] inside the
    // name. Requiring the underscore stops a short product name from matching a longer one that
    // begins the same way.
    return !prefix.empty() && name.size() > prefix.size() && name.starts_with(prefix) && name[prefix.size()] == '_';
}

std::uint16_t parse_product_id(const nlohmann::json& value) {
    if (value.is_number_unsigned()) {
        const auto id = value.get<std::uint64_t>();
        CORLITH_CHECK(id <= 0xFFFF);
        return static_cast<std::uint16_t>(id);
    }
    // Any other value has to be a string. For the rest, a negative number included, get throws a
    // JSON exception, which from_json turns into a failure.
    const std::string text = value.get<std::string>();
    const std::optional<std::int64_t> id = parse_integer_auto_base(text, 0);
    // Without the range check the cast to 16 bits would cut a larger id down to one that may
    // belong to another product.
    CORLITH_CHECK(id.has_value() && *id >= 0 && *id <= 0xFFFF);
    return static_cast<std::uint16_t>(*id);
}

}  // namespace

gpu_product_table_t gpu_product_table_t::from_json(std::string_view text) {
    std::vector<gpu_product_t> rows;
    try {
        const nlohmann::json document = nlohmann::json::parse(text);
        // at() throws when a key is absent, so a missing field ends in the catch below like
        // malformed text does, and no partly filled table is returned.
        for (const nlohmann::json& row : document.at("products")) {
            gpu_product_t product;
            product.generation = row.at("generation").get<std::uint32_t>();
            product.product_name = row.at("product").get<std::string>();
            product.family_name = row.at("family").get<std::string>();
            for (const nlohmann::json& id : row.at("ids")) {
                product.product_ids.push_back(parse_product_id(id));
            }
            rows.push_back(std::move(product));
        }
    } catch (const nlohmann::json::exception& error) {
        CORLITH_FAIL(error.what());
    }
    return gpu_product_table_t(std::move(rows));
}

const gpu_product_table_t& builtin_gpu_product_table() {
    // The text is parsed on the first call only, and the table then lives until the program ends,
    // so references to it and pointers into its rows stay valid.
    static const gpu_product_table_t table = gpu_product_table_t::from_json(data::gpu_products_json());
    return table;
}

device_type_t gpu_family_of_name(std::string_view name) {
    // Without an underscore find gives npos, and substr then keeps the whole name.
    const std::string_view base = name.substr(0, name.find('_'));
    device_type_t device{basic_device_type_t::gpu, std::string(base)};
    // This test comes before the prefix tests, so an architecture name stays a GPU even if it
    // begins with "Vantor-V" or "Vantor-D".
    if (is_architecture_name(base)) {
        return device;
    }
    if (base.starts_with("Vantor-V")) {
        device.basic_device_type = basic_device_type_t::video;
    } else if (base.starts_with("Vantor-D")) {
        device.basic_device_type = basic_device_type_t::display;
    }
    return device;
}

device_type_t classify_device_name(std::string_view name, counter_mode_t mode) {
    // The vendor prefix is only removed when a GPU family follows it. Any other name with that
    // prefix is classified by the counter's mode below.
    if (name.starts_with(vendor_prefix) && begins_with_family(name.substr(vendor_prefix.size()))) {
        return gpu_family_of_name(name.substr(vendor_prefix.size()));
    }
    if (begins_with_family(name)) {
        return gpu_family_of_name(name);
    }
    switch (mode) {
        case counter_mode_t::per_core: return device_type_t{basic_device_type_t::cpu, {}};
        case counter_mode_t::system_wide: return device_type_t{basic_device_type_t::system_wide, {}};
    }
    CORLITH_FAIL("Unexpected counter_mode_t");
}

// The order of the known devices matters: the first entry that passes the family's test replaces
// the device. If none passes, or the name is not a family name, the device is returned as it came.
device_type_t refine_device_type(const known_gpu_names_t& known, device_type_t device) {
    if (!device.is_vantor_family_name()) {
        return device;
    }
    const bool gpu = device.basic_device_type == basic_device_type_t::gpu;
    const auto first_known = [&](auto&& accepts) -> const device_type_t* {
        for (const device_type_t& entry : known) {
            if (accepts(entry)) {
                return &entry;
            }
        }
        return nullptr;
    };
    const device_type_t* found = nullptr;
    if (gpu && device.name.starts_with("Vantor-Ruskel")) {
        found = first_known([](const device_type_t& entry) { return entry.is_vantor_ruskel(); });
    } else if (gpu && device.name.starts_with("Vantor-Kolbe")) {
        found = first_known([](const device_type_t& entry) { return entry.is_vantor_kolbe(); });
    } else {
        // Besides the remaining families, a family-named device whose type is not gpu also ends up
        // here.
        found = first_known([](const device_type_t& entry) { return entry.is_vantor_sundri_or_later(); });
    }
    return found != nullptr ? *found : device;
}

void calculate_device_type(const known_gpu_names_t& known, counter_record_t& record, std::uint32_t cpu_core_count,
                           std::uint32_t gpu_core_count) {
    // The mode is an input to the classification and is overwritten in the switch below, so the
    // device has to be worked out first.
    device_type_t device = refine_device_type(known, classify_device_name(record.common.counter_name,
                                                                          record.common.mode));
    counter_basic_properties_t& basic = record.common.basic_properties;
    switch (device.basic_device_type) {
        case basic_device_type_t::cpu:
            record.common.mode = counter_mode_t::per_core;
            // A count of 0 is raised to 1. The other cases do the same or set 1 outright, so the
            // record never ends up with zero cores.
            basic.core_count = cpu_core_count < 2 ? 1 : cpu_core_count;
            break;
        case basic_device_type_t::display:
        case basic_device_type_t::system_wide:
        case basic_device_type_t::video:
            record.common.mode = counter_mode_t::system_wide;
            basic.core_count = 1;
            break;
        case basic_device_type_t::gpu:
            if (device.name.starts_with("Vantor-4") || device.name.starts_with("Vantor-Ruskel")) {
                // These GPUs report their own core count with the counter.
                const std::uint32_t cores = basic.core_count;
                // A reported count of 0 or 1 gives system_wide with one core, and 4 gives per_core
                // with four. The gpu_core_count argument plays no part for these devices.
                record.common.mode = cores < 2 ? counter_mode_t::system_wide : counter_mode_t::per_core;
                basic.core_count = cores < 2 ? 1 : cores;
            } else {
                // The mode stays per_core here even with a single core, unlike in the branch
                // above.
                record.common.mode = counter_mode_t::per_core;
                basic.core_count = gpu_core_count < 2 ? 1 : gpu_core_count;
            }
            break;
        default:
            CORLITH_FAIL("invalid basic_device_type_t");
    }
    // The device is moved only after the switch, whose cases still read its name.
    basic.device_type = std::move(device);
}

known_gpu_names_t collect_known_gpu_names(const std::vector<counter_record_t>& records,
                                          const capture_counters_t& counters) {
    // The unrefined classifier is passed because refinement itself needs the list that is being
    // collected here.
    return collect_gpu_device_types(records, counters, &classify_device_name);
}

const gpu_product_t* gpu_product_by_id(const gpu_product_table_t& table, std::uint32_t product_id) {
    std::uint32_t lookup = product_id & 0xFFFFU;
    // From 0x1000 upwards only the first and last hex digits count, so 0x7212 is looked up as
    // 0x7002. Table ids in that range must be stored in this masked form to be found. 0x6956 is
    // exempt and matched whole.
    if (lookup != 0x6956U && lookup >= 0x1000U) {
        lookup &= 0xF00FU;
    }
    for (const gpu_product_t& product : table.rows()) {
        for (const std::uint16_t id : product.product_ids) {
            if (id == lookup) {
                // The result points into the table, so it must not be used after the table is
                // gone.
                return &product;
            }
        }
    }
    return nullptr;
}

std::uint32_t gpu_generation_of_counter_name(const gpu_product_table_t& table, std::string_view counter_name) {
    if (counter_name.starts_with(vendor_prefix)) {
        counter_name.remove_prefix(vendor_prefix.size());
    }
    for (const gpu_product_t& product : table.rows()) {
        // The family and product names of one row lead to the same generation, so only the order
        // of the rows can change the answer.
        if (prefix_then_underscore(counter_name, product.family_name) ||
            prefix_then_underscore(counter_name, product.product_name)) {
            return product.generation;
        }
    }
    // Zero tells the caller that no row matched the name.
    return 0;
}

}  // namespace corlith::xml
