#include <tinyxml2.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <string_view>
#include <thread>

#include "analysis/db/read/metadata/db_kernel_symbols_metadata.h"
#include "core/assertion.h"
#include "core/codec/codec_exception.h"
#include "core/parse_integer_text.h"
#include "core/xml/xml_attributes.h"
#include "core/xml/xml_file.h"

namespace corlith::analysis {

namespace {

[[noreturn]] void invalid_metadata() {
    throw codec_exception_t(codec_error_code_t::invalid_db_metadata_file, "invalid kernel symbols metadata");
}

std::uint64_t unsigned_attribute(const tinyxml2::XMLElement& element, const char* name) {
    std::uint64_t value = 0;
    return element.QueryUnsigned64Attribute(name, &value) == tinyxml2::XML_SUCCESS ? value : 0U;
}

// A converter may still be writing the file when a report opens the database,
// so a file that does not load yet is tried again for a while.
void load_with_retry(tinyxml2::XMLDocument& document, const std::filesystem::path& path) {
    constexpr auto retry_window = std::chrono::seconds(3);
    constexpr auto pause = std::chrono::milliseconds(10);
    auto attempt = [&] {
        document.Clear();
        try {
            return xml::load_xml_description(document, path) == tinyxml2::XML_SUCCESS;
        } catch (const xml::description_file_too_large_t&) {
            return false;
        }
    };
    if (attempt()) {
        return;
    }
    const auto first_failure = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - first_failure <= retry_window) {
        std::this_thread::sleep_for(pause);
        if (attempt()) {
            return;
        }
    }
    throw codec_exception_t(codec_error_code_t::invalid_db_metadata_file, "Could not load kernel symbols metadata");
}

// Positions of an Eytzinger tree of n items in ascending key order.
void in_order_positions(std::size_t k, std::size_t n, std::vector<std::size_t>& positions) {
    while (k <= n) {
        in_order_positions(2 * k, n, positions);
        positions.push_back(k);
        k = 2 * k + 1;
    }
}

// The code size of each entry of `sorted` (ascending start addresses): up to
// the next higher start, or at most last_kernel_symbol_size bytes when no
// symbol of the entry's module starts there. With no higher start the
// distance is taken to 2^64, so a last symbol never wraps past the top.
std::vector<std::uint64_t> code_sizes(const std::vector<kallsyms_entry_t>& sorted) {
    std::vector<std::uint64_t> sizes(sorted.size());
    std::size_t group = 0;
    while (group < sorted.size()) {
        const std::uint64_t start = sorted[group].start_address;
        std::size_t next = group;
        while (next < sorted.size() && sorted[next].start_address == start) {
            ++next;
        }
        std::size_t after = next;
        while (after < sorted.size() && sorted[after].start_address == sorted[next].start_address) {
            ++after;
        }
        const std::uint64_t distance = (next == sorted.size() ? 0 : sorted[next].start_address) - start;
        for (std::size_t i = group; i < next; ++i) {
            const bool same_image =
                std::any_of(sorted.begin() + static_cast<std::ptrdiff_t>(next),
                            sorted.begin() + static_cast<std::ptrdiff_t>(after),
                            [&](const kallsyms_entry_t& e) { return e.module == sorted[i].module; });
            sizes[i] = same_image ? distance : std::min(distance, last_kernel_symbol_size);
        }
        group = next;
    }
    return sizes;
}

const kernel_symbol_list_t* symbols_of(const db_kernel_symbols_metadata_t& metadata, vm_uid_t vm) {
    const auto found = metadata.symbols.find(vm);
    if (found == metadata.symbols.end() || found->second.empty()) {
        return nullptr;
    }
    return &found->second;
}

}  // namespace

kernel_symbol_list_t build_kernel_symbol_list(std::vector<kallsyms_entry_t> entries) {
    std::stable_sort(entries.begin(), entries.end(), [](const kallsyms_entry_t& a, const kallsyms_entry_t& b) {
        return a.start_address < b.start_address;
    });
    const std::vector<std::uint64_t> sorted_sizes = code_sizes(entries);
    kernel_symbol_list_t list;
    list.entries = eytzinger_map_t<kallsyms_entry_t>::build(
        entries, [](const kallsyms_entry_t& entry) { return entry.start_address; },
        [](const kallsyms_entry_t& entry) { return entry; });
    std::vector<std::size_t> positions;
    positions.reserve(entries.size());
    in_order_positions(1, entries.size(), positions);
    list.sizes.resize(entries.size());
    for (std::size_t i = 0; i < positions.size(); ++i) {
        list.sizes[positions[i] - 1] = sorted_sizes[i];
    }
    return list;
}

db_kernel_symbols_metadata_t read_kernel_symbols_metadata(const std::filesystem::path& database_directory) {
    tinyxml2::XMLDocument document;
    load_with_retry(document, database_directory / "kernel-symbols.xml");
    const tinyxml2::XMLElement* root = document.FirstChildElement("kallsyms");
    if (root == nullptr || unsigned_attribute(*root, "version") != 1) {
        invalid_metadata();
    }
    db_kernel_symbols_metadata_t metadata;
    std::map<vm_uid_t, std::vector<kallsyms_entry_t>> lists;
    for (const tinyxml2::XMLElement* vm = root->FirstChildElement("vm"); vm != nullptr;
         vm = vm->NextSiblingElement("vm")) {
        const vm_uid_t id{unsigned_attribute(*vm, "id")};
        std::set<std::string>& modules = metadata.modules[id];
        for (const tinyxml2::XMLElement* symbol = vm->FirstChildElement("symbol"); symbol != nullptr;
             symbol = symbol->NextSiblingElement("symbol")) {
            const std::string_view module = xml::attribute_text(*symbol, "module");
            const std::string_view name = xml::attribute_text(*symbol, "name");
            const std::string_view type = xml::attribute_text(*symbol, "type");
            const std::string_view address = xml::attribute_text(*symbol, "address");
            if (address.empty() || type.size() != 1 || name.empty()) {
                invalid_metadata();
            }
            const std::uint64_t start_address = parse_integer_text(address.data(), address.size(), 0);
            const char letter = type[0];
            if (!ds::lnx::is_code_symbol_type(letter)) {
                invalid_metadata();
            }
            lists[id].push_back(kallsyms_entry_t{std::string(module), std::string(name), start_address, letter});
            if (!module.empty()) {
                modules.emplace(module);
            }
        }
    }
    for (auto& [id, entries] : lists) {
        const bool inserted = metadata.symbols.emplace(id, build_kernel_symbol_list(std::move(entries))).second;
        CORLITH_CHECK(inserted);
    }
    return metadata;
}

const kallsyms_entry_t* find_covering_kernel_symbol(const db_kernel_symbols_metadata_t& metadata, vm_uid_t vm,
                                                    std::uint64_t address) {
    const kernel_symbol_list_t* list = symbols_of(metadata, vm);
    if (list == nullptr) {
        return nullptr;
    }
    const std::uint64_t g = list->entries.upper_and_predecessor_positions(address).second;
    if (g == 0) {
        return nullptr;
    }
    // The start and size come from their own arrays, so that only a
    // covering lookup touches the (much larger) entries.
    return address - list->entries.key_at(g) < list->sizes[g - 1] ? &list->entries.value_at(g) : nullptr;
}

const kallsyms_entry_t* find_address_range_entry(const db_kernel_symbols_metadata_t& metadata, vm_uid_t vm,
                                                 std::uint64_t address) {
    const kernel_symbol_list_t* list = symbols_of(metadata, vm);
    if (list == nullptr) {
        return nullptr;
    }
    const std::uint64_t u = list->entries.lower_position(address);
    if (u == 0 || list->entries.value_at(u).start_address != address) {
        return nullptr;
    }
    return &list->entries.value_at(u);
}

kernel_module_index_t build_kernel_module_index(const db_kernel_symbols_metadata_t& metadata) {
    kernel_module_index_t index;
    for (const auto& [vm, map] : metadata.symbols) {
        for (const kallsyms_entry_t& entry : map.values()) {
            index[entry.module][vm].push_back(&entry);
        }
    }
    for (auto& [module, machines] : index) {
        for (auto& [vm, entries] : machines) {
            std::sort(entries.begin(), entries.end(),
                      [](const kallsyms_entry_t* a, const kallsyms_entry_t* b) { return a->symbol < b->symbol; });
        }
    }
    return index;
}

std::shared_ptr<const loaded_kernel_symbols_t> load_kernel_symbols(const std::filesystem::path& database_directory) {
    auto loaded = std::make_shared<loaded_kernel_symbols_t>();
    loaded->metadata = read_kernel_symbols_metadata(database_directory);
    loaded->module_index = build_kernel_module_index(loaded->metadata);
    return loaded;
}

std::shared_ptr<const loaded_kernel_symbols_t> kernel_symbols_from_entries(
    vm_uid_t vm, const std::vector<kallsyms_entry_t>& entries) {
    const auto reads_back = [](const std::string& text) {
        return text.find_first_of(std::string_view("\0\r", 2)) == std::string::npos;
    };
    auto loaded = std::make_shared<loaded_kernel_symbols_t>();
    std::set<std::string>& modules = loaded->metadata.modules[vm];
    std::vector<kallsyms_entry_t> list;
    for (const kallsyms_entry_t& entry : entries) {
        if (!ds::lnx::is_code_symbol_type(entry.type)) {
            continue;
        }
        if (entry.symbol.empty() || !reads_back(entry.symbol) || !reads_back(entry.module)) {
            return nullptr;
        }
        list.push_back(entry);
        if (!entry.module.empty()) {
            modules.insert(entry.module);
        }
    }
    if (!list.empty()) {
        loaded->metadata.symbols.emplace(vm, build_kernel_symbol_list(std::move(list)));
    }
    loaded->module_index = build_kernel_module_index(loaded->metadata);
    return loaded;
}

}  // namespace corlith::analysis
