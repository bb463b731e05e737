// Kernel mappings against this machine's own kernel symbol list: its code
// symbols become VM 0 of a stored kernel symbol table, a "vmlinux" image
// holds the same functions 0x1000000 lower, and every unique name must map
// back. A real kernel has thousands of local names that occur at several
// addresses, which the matching must leave alone.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "analysis/images/const_image_map/kernel_mappings.h"
#include "data-source/linux/kallsyms_parser.h"
#include "modules/analysis/src/images/const_image_map/kernel_mapping_test_support.h"

namespace corlith::analysis::images {
namespace {

using ds::lnx::kallsyms_entry_t;

// Runtime address minus image address, and so the offset the matching has to recover.
constexpr std::uint64_t shift = 0x1000000;

std::vector<kallsyms_entry_t> read_kernel_code_symbols() {
    std::ifstream in("/proc/kallsyms");
    std::stringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    std::vector<kallsyms_entry_t> entries;
    std::string_view rest = all;
    // Each round continues at the rest the parser hands back and ends when it returns no entry.
    while (const auto parsed = ds::lnx::parse_kallsyms(rest)) {
        rest = parsed->rest;
        const kallsyms_entry_t& e = parsed->entry;
        const bool code = e.type == 'T' || e.type == 't' || e.type == 'W' || e.type == 'w';
        // Symbols of loaded modules carry a module name and are dropped, because the test image
        // stands for the kernel alone. The type filter also keeps out letters that match_machine
        // does not accept.
        if (code && e.module.empty()) {
            entries.push_back(e);
        }
    }
    return entries;
}

TEST(KernelMappingsOfThisMachine, EveryUniqueKernelSymbolMapsBack) {
    const auto entries = read_kernel_code_symbols();
    ASSERT_GT(entries.size(), 1000U) << "/proc/kallsyms lists no kernel code";
    std::uint64_t lowest_seen = ~std::uint64_t{0};
    for (const auto& e : entries) {
        lowest_seen = std::min(lowest_seen, e.start_address);
    }
    // Without sufficient rights the kernel prints its addresses as zero, which leaves nothing to
    // compare.
    if (lowest_seen == 0) {
        GTEST_SKIP() << "kernel addresses are hidden (kptr_restrict or not root)";
    }
    // Keeps the subtraction of shift below from wrapping or reaching zero.
    ASSERT_GT(lowest_seen, shift);

    // One function per distinct address; the other names there are aliases.
    std::map<std::uint64_t, std::vector<std::string>> by_address;
    // A set, so a name listed twice at one address still counts as unique.
    std::map<std::string, std::set<std::uint64_t>> addresses_of;
    for (const auto& e : entries) {
        by_address[e.start_address].push_back(e.symbol);
        addresses_of[e.symbol].insert(e.start_address);
    }
    std::vector<test::test_function_t> functions;
    for (auto it = by_address.begin(); it != by_address.end(); ++it) {
        const auto next = std::next(it);
        // Sizes end at the next function and are capped at 16 bytes, so functions never overlap
        // and the image stays small. Starts 8 bytes apart give size 8, starts 0x100 apart give 16,
        // and the last function gets 16.
        const std::uint64_t gap = next == by_address.end() ? 16 : next->first - it->first;
        functions.push_back({it->second, it->first - shift, std::min<std::uint64_t>(gap, 16)});
    }

    test::scratch_t scratch;
    function_record_maps_t images;
    images[image_instance_uid_t::kernel] =
        test::make_test_image(scratch.path() / "vmlinux", "vmlinux", image_instance_uid_t::kernel, functions);
    const auto symbols = test::make_test_kernel_symbols(scratch.path() / "db", {{vm_uid_t{0}, entries}});

    kernel_mapping_table_t table;
    // Passing true selects the empty module key, under which symbols without a module name are
    // looked up.
    ASSERT_EQ(add_kernel_mappings(*images.at(image_instance_uid_t::kernel), image_instance_uid_t::kernel, true,
                                  symbols->index, table),
              kernel_mapping_outcome_t::mappings_added);

    std::vector<std::uint64_t> unique_addresses;
    std::size_t shared_names = 0;
    for (const auto& [name, addresses] : addresses_of) {
        if (addresses.size() == 1) {
            unique_addresses.push_back(*addresses.begin());
        } else {
            ++shared_names;
        }
    }
    ASSERT_FALSE(unique_addresses.empty());
    // Names at several addresses take no part in the matching, so the mapping starts at the lowest
    // unique name, even if a shared name lies lower.
    const std::uint64_t lowest_unique = *std::min_element(unique_addresses.begin(), unique_addresses.end());
    ASSERT_EQ(table.address_to_mapping_by_vm.size(), 1U);
    const auto& mappings = table.address_to_mapping_by_vm.at(vm_uid_t{0});
    // Comparing the whole map also proves that no second mapping was added.
    EXPECT_EQ(mappings, (address_to_mapping_t{{lowest_unique, {image_instance_uid_t::kernel, shift}}}));
    // The rule about names at several addresses was exercised.
    EXPECT_GT(shared_names, 0U);

    // The fixed seed repeats the same draws for the same symbol list.
    std::mt19937_64 random(20261218);
    // Both bounds are inclusive, hence the minus one; the check above that the list is not empty
    // keeps it from wrapping.
    std::uniform_int_distribution<std::size_t> pick(0, unique_addresses.size() - 1);
    const function_record_map_t* vmlinux = images.at(image_instance_uid_t::kernel).get();
    for (int i = 0; i < 10000; ++i) {
        // Drawn addresses are never below lowest_unique, so each one falls at or after the start
        // of the single mapping.
        const std::uint64_t address = unique_addresses[pick(random)];
        const auto found = table.map_kernel_address(images, vm_uid_t{0}, address);
        ASSERT_TRUE(found.has_value()) << std::hex << address;
        EXPECT_EQ(found->image, vmlinux);
        // For example, 0xffffffff81000100 has to come back as 0xffffffff80000100.
        EXPECT_EQ(found->address, address - shift);
        EXPECT_EQ(found->image->description().image_name, "vmlinux");
    }
}

}  // namespace
}  // namespace corlith::analysis::images
