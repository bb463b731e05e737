// Kernel mappings over images written and read back with the image metadata
// writer and reader, and kernel symbols stored and read back as the database
// keeps them.

#include "analysis/images/const_image_map/kernel_mappings.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/logging/recording_log_sink.h"
#include "modules/analysis/src/images/const_image_map/kernel_mapping_test_support.h"

namespace corlith::analysis::images {
namespace {

using ds::lnx::kallsyms_entry_t;
using test::test_function_t;

// The test module: "dup" at two addresses, so never unique. Runtime offset
// 0x1000 puts zlow at 0x1080, f1 at 0x1200, f2 at 0x1300.
const std::vector<test_function_t> module_functions{
    {{"zlow"}, 0x080, 0x10}, {{"dup"}, 0x100, 0x10}, {{"f1"}, 0x200, 0x10},
    {{"f2"}, 0x300, 0x10},   {{"dup"}, 0x400, 0x10},
};

constexpr image_instance_uid_t image_uid{3};

// The type defaults to 'T', which add_kernel_mappings accepts; a test passes another letter when
// the type itself matters.
kallsyms_entry_t sym(std::string module, std::string name, std::uint64_t address, char type = 'T') {
    return {std::move(module), std::move(name), address, type};
}

using machines_t = std::vector<std::pair<vm_uid_t, std::vector<kallsyms_entry_t>>>;

enum class run_order_t { ascending, descending };

/// Puts the entries of each run of equal names in the given address order.
void order_runs(kernel_module_index_t& index, run_order_t order) {
    for (auto& [module, machines] : index) {
        for (auto& [vm, entries] : machines) {
            std::stable_sort(entries.begin(), entries.end(), [order](const kallsyms_entry_t* a, const kallsyms_entry_t* b) {
                // Names come first and ascend in both orders, so a run stays together and f1 is
                // still examined before f2. What changes is the order within a run: descending
                // puts f1 at 0x9200 ahead of f1 at 0x1200.
                if (a->symbol != b->symbol) {
                    return a->symbol < b->symbol;
                }
                return order == run_order_t::ascending ? a->start_address < b->start_address
                                                       : a->start_address > b->start_address;
            });
        }
    }
}

// Matches by prefix because the messages go on with values that differ from case to case. The
// level must match as well, so the right text at the wrong level is not counted.
std::size_t count_messages(const std::vector<logging::recording_log_sink_t::entry_t>& entries, const std::string& prefix,
                           logging::log_level_t level) {
    return static_cast<std::size_t>(std::count_if(entries.begin(), entries.end(), [&](const auto& e) {
        return e.level == level && e.text.starts_with(prefix);
    }));
}

struct mapping_case_t {
    std::string what;
    std::string image_name;
    // When set, the symbols are looked up under the empty module name rather than under one taken
    // from the image name.
    bool kernel = false;
    machines_t machines;
    run_order_t order = run_order_t::ascending;
    kernel_mapping_outcome_t outcome;
    std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> mappings;  // vm -> (start, offset)
    // Number of debug messages about disagreeing entries. It can be above zero although mappings
    // were added, when a run was forgiven or another machine matched.
    std::size_t inconsistent = 0;
};

// Each case runs against the same five functions with a table of its own. The offset is an entry's
// address minus the image's address for that name; the first usable entry fixes it, and each later
// run of a known name needs one entry that gives the same offset.
TEST(KernelMappings, MatchingRecordedSymbols) {
    using enum kernel_mapping_outcome_t;
    // Worked cases: f1 at 0x1200 less 0x200 gives 0x1000, and f2 at 0x1300 less 0x300 agrees. In
    // descending order f1 at 0x9200 comes first and fixes 0x9000; f2 then gives 0x1000, its run
    // has no other entry, and the machine is rejected with one message. f2 at 0x7300 gives 0x7000
    // and logs one message, but 0x1300 in the same run still agrees. For the wrap, 0x100 less
    // 0x200 is 2^64 - 0x100, which is ~0 - 0xff.
    const std::vector<mapping_case_t> cases{
        {"an image named with .ko matches the module without it", "foo.ko", false,
         {{vm_uid_t{0}, {sym("foo", "f1", 0x1200), sym("foo", "f2", 0x1300)}}}, run_order_t::ascending,
         mappings_added, {{0, {0x1200, 0x1000}}}, 0},
        {"an image named like the module matches too", "foo", false,
         {{vm_uid_t{0}, {sym("foo", "f1", 0x1200), sym("foo", "f2", 0x1300)}}}, run_order_t::ascending,
         mappings_added, {{0, {0x1200, 0x1000}}}, 0},
        {"no symbols under the image's key", "bar.ko", false,
         {{vm_uid_t{0}, {sym("foo", "f1", 0x1200)}}}, run_order_t::ascending, no_kernel_symbols, {}, 0},
        {"a name at two addresses in the image is never used", "foo.ko", false,
         {{vm_uid_t{0}, {sym("foo", "dup", 0x5100), sym("foo", "f1", 0x1200)}}}, run_order_t::ascending,
         mappings_added, {{0, {0x1200, 0x1000}}}, 0},
        {"the first entry of a run fixes the offset", "foo.ko", false,
         {{vm_uid_t{0}, {sym("foo", "f1", 0x1200), sym("foo", "f1", 0x9200), sym("foo", "f2", 0x1300)}}},
         run_order_t::ascending, mappings_added, {{0, {0x1200, 0x1000}}}, 0},
        {"the first entry of a run fixes the offset, the rest of the run is not examined", "foo.ko", false,
         {{vm_uid_t{0}, {sym("foo", "f1", 0x1200), sym("foo", "f1", 0x9200), sym("foo", "f2", 0x1300)}}},
         run_order_t::descending, rejected, {}, 1},
        {"a disagreeing entry is forgiven when another of its run agrees", "foo.ko", false,
         {{vm_uid_t{0}, {sym("foo", "f1", 0x1200), sym("foo", "f2", 0x7300), sym("foo", "f2", 0x1300)}}},
         run_order_t::descending, mappings_added, {{0, {0x1200, 0x1000}}}, 1},
        {"a run whose every entry disagrees gives the machine up", "foo.ko", false,
         {{vm_uid_t{0}, {sym("foo", "f1", 0x1200), sym("foo", "f2", 0x7300), sym("foo", "f2", 0x8300),
                         sym("foo", "zlow", 0x1080)}}},
         run_order_t::ascending, rejected, {}, 2},
        {"a machine given up does not stop another", "foo.ko", false,
         {{vm_uid_t{0}, {sym("foo", "f1", 0x1200), sym("foo", "f2", 0x7300), sym("foo", "f2", 0x8300)}},
          {vm_uid_t{1}, {sym("foo", "f1", 0x2200), sym("foo", "f2", 0x2300)}}},
         run_order_t::ascending, mappings_added, {{1, {0x2200, 0x2000}}}, 2},
        {"the start is the lowest agreeing address, also when its name sorts later", "foo.ko", false,
         {{vm_uid_t{0}, {sym("foo", "f1", 0x1200), sym("foo", "zlow", 0x1080)}}}, run_order_t::ascending,
         mappings_added, {{0, {0x1080, 0x1000}}}, 0},
        {"weak symbols match like code symbols", "foo.ko", false,
         {{vm_uid_t{0}, {sym("foo", "f1", 0x1200, 'w'), sym("foo", "f2", 0x1300, 'W'), sym("foo", "zlow", 0x1080, 't')}}},
         run_order_t::ascending, mappings_added, {{0, {0x1080, 0x1000}}}, 0},
        {"symbols of which the image knows none", "foo.ko", false,
         {{vm_uid_t{0}, {sym("foo", "other", 0x1234)}}}, run_order_t::ascending, rejected, {}, 0},
        {"the kernel is looked up under the empty module name", "vmlinux", true,
         {{vm_uid_t{2}, {sym("", "f1", 0xffff0200), sym("foo", "f2", 0x1300)}}}, run_order_t::ascending,
         mappings_added, {{2, {0xffff0200, 0xffff0000}}}, 0},
        {"a kernel without agreement is rejected too", "vmlinux", true,
         {{vm_uid_t{0}, {sym("", "f1", 0x1200), sym("", "f2", 0x1301)}}}, run_order_t::ascending, rejected, {}, 1},
        {"the offset wraps modulo 2^64", "foo.ko", false,
         {{vm_uid_t{0}, {sym("foo", "f1", 0x100), sym("foo", "f2", 0x200)}}}, run_order_t::ascending,
         mappings_added, {{0, {0x100, ~std::uint64_t{0} - 0xff}}}, 0},
    };
    test::scratch_t scratch;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto dir = scratch.path() / std::to_string(n++);
        const auto image = test::make_test_image(dir / "image", c.image_name, image_uid, module_functions);
        ASSERT_NE(image, nullptr);
        auto symbols = test::make_test_kernel_symbols(dir / "db", c.machines);
        // Has to come after the symbols are read back and before matching, since the outcome of
        // several cases hangs on which entry of a run is met first.
        order_runs(symbols->index, c.order);

        logging::recording_log_sink_t sink;
        logging::scoped_log_sink_t scoped_sink(&sink);
        // The messages counted below are debug messages and are not produced under the default
        // level, as DebugTexts checks.
        logging::scoped_minimum_level_t level(logging::log_level_t::debug);
        kernel_mapping_table_t table;
        EXPECT_EQ(add_kernel_mappings(*image, image_uid, c.kernel, symbols->index, table), c.outcome);

        std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> got;
        for (const auto& [vm, mappings] : table.address_to_mapping_by_vm) {
            // One image gives a machine a single mapping here, so begin() below is the whole
            // content. It is an assertion because begin() of an empty map must not be read.
            ASSERT_EQ(mappings.size(), 1U);
            EXPECT_EQ(mappings.begin()->second.image_instance_uid, image_uid);
            got[static_cast<std::uint64_t>(vm)] = {mappings.begin()->first, mappings.begin()->second.offset};
        }
        EXPECT_EQ(got, c.mappings);
        const auto logged = sink.entries();
        EXPECT_EQ(count_messages(logged, "Found inconsistent kallsyms mappings for ", logging::log_level_t::debug),
                  c.inconsistent);
        // The closing message names the image with its ending, foo.ko, not the module. It appears
        // when no machine matched; a machine given up beside one that matched does not cause it.
        EXPECT_EQ(count_messages(logged, "Could not create kernel module mapping for " + c.image_name,
                                 logging::log_level_t::debug),
                  c.outcome == rejected ? 1U : 0U);
        // The total rules out messages of other kinds. With machine 0 given up over two entries
        // and machine 1 mapped, exactly two remain; with no_kernel_symbols there are none.
        EXPECT_EQ(logged.size(), c.inconsistent + (c.outcome == rejected ? 1U : 0U));
    }
}

// Checks the full wording, which the cases above compare by prefix. f1 fixes offset 0x1000, f2 at
// 0x7300 gives 0x7000, and as its run holds nothing else the machine is rejected.
TEST(KernelMappings, DebugTexts) {
    test::scratch_t scratch;
    const auto image = test::make_test_image(scratch.path() / "image", "foo.ko", image_uid, module_functions);
    auto symbols = test::make_test_kernel_symbols(
        scratch.path() / "db", {{vm_uid_t{0}, {sym("foo", "f1", 0x1200), sym("foo", "f2", 0x7300)}}});
    logging::recording_log_sink_t sink;
    logging::scoped_log_sink_t scoped_sink(&sink);
    {
        // Below the minimum level nothing is produced.
        kernel_mapping_table_t table;
        EXPECT_EQ(add_kernel_mappings(*image, image_uid, false, symbols->index, table),
                  kernel_mapping_outcome_t::rejected);
        EXPECT_TRUE(sink.entries().empty());
    }
    logging::scoped_minimum_level_t level(logging::log_level_t::debug);
    kernel_mapping_table_t table;
    EXPECT_EQ(add_kernel_mappings(*image, image_uid, false, symbols->index, table), kernel_mapping_outcome_t::rejected);
    const auto logged = sink.entries();
    ASSERT_EQ(logged.size(), 2U);
    // The address is printed in hex but the offsets in decimal: first the one already fixed, 4096
    // (0x1000), then that of the entry, 28672 (0x7000).
    EXPECT_EQ(logged[0].text,
              "Found inconsistent kallsyms mappings for { module=foo, symbol=f2, start_address=0x7300, type=T } @ "
              "4096 vs 28672");
    EXPECT_EQ(logged[1].text, "Could not create kernel module mapping for foo.ko");
    // A rejected machine leaves no key behind, not even one with an empty map.
    EXPECT_TRUE(table.address_to_mapping_by_vm.empty());
}

// Absolute symbols, 'A' and 'a', must be passed over before they can fix an offset, disagree or
// lower the start. A data symbol, by contrast, fails an assertion instead of being skipped.
TEST(KernelMappings, AbsoluteSymbolsNeverInfluenceAndOtherTypesFail) {
    test::scratch_t scratch;
    const auto image = test::make_test_image(scratch.path() / "image", "foo.ko", image_uid, module_functions);
    // The database never stores absolute symbols, so this index is built by
    // hand: "A" first in f1's run with a disagreeing address, "a" alone in
    // f2's run.
    const kallsyms_entry_t abs_f1 = sym("foo", "f1", 0x5200, 'A');
    const kallsyms_entry_t code_f1 = sym("foo", "f1", 0x1200, 'T');
    const kallsyms_entry_t abs_f2 = sym("foo", "f2", 0x6300, 'a');
    // If it took part, its address 0 would lie below the expected start, 0x1200, and its offset, 0
    // less 0x80, would disagree.
    const kallsyms_entry_t abs_zlow = sym("foo", "zlow", 0x0, 'A');
    kernel_module_index_t index;
    // The index keeps pointers to the local entries, which are declared before it and so outlive
    // it. Equal names are listed together by hand, as order_runs is not applied here.
    index["foo"][vm_uid_t{0}] = {&abs_f1, &code_f1, &abs_f2, &abs_zlow};

    logging::recording_log_sink_t sink;
    logging::scoped_log_sink_t scoped_sink(&sink);
    logging::scoped_minimum_level_t level(logging::log_level_t::debug);
    kernel_mapping_table_t table;
    EXPECT_EQ(add_kernel_mappings(*image, image_uid, false, index, table), kernel_mapping_outcome_t::mappings_added);
    ASSERT_EQ(table.address_to_mapping_by_vm.size(), 1U);
    const auto& mappings = table.address_to_mapping_by_vm.at(vm_uid_t{0});
    EXPECT_EQ(mappings, (address_to_mapping_t{{0x1200, {image_uid, 0x1000}}}));
    // f2's run holds an absolute entry alone, and that must not count as a run in which every
    // entry disagrees.
    EXPECT_TRUE(sink.entries().empty());

    // Only absolute symbols: nothing matches.
    index["foo"][vm_uid_t{0}] = {&abs_f1, &abs_f2};
    kernel_mapping_table_t nothing;
    EXPECT_EQ(add_kernel_mappings(*image, image_uid, false, index, nothing), kernel_mapping_outcome_t::rejected);

    // Name and address would match, so the type is the sole reason for the failure.
    const kallsyms_entry_t data = sym("foo", "f1", 0x1200, 'D');
    index["foo"][vm_uid_t{0}] = {&data};
    kernel_mapping_table_t failing;
    try {
        (void)add_kernel_mappings(*image, image_uid, false, index, failing);
        FAIL() << "no assertion failure";
    } catch (const assertion_failure_t& e) {
        EXPECT_NE(std::string(e.what()).find("Unexpected kallsyms_entry_type_t"), std::string::npos) << e.what();
    }
}

// foo.ko and foo both resolve to module foo, so the second image matches the same symbols and
// arrives at the same start addresses. The existing entry wins, and the refused one is reported by
// a warning for each machine.
TEST(KernelMappings, TwoImagesStartingAtOneAddressKeepTheEarlierMapping) {
    test::scratch_t scratch;
    const auto first = test::make_test_image(scratch.path() / "a", "foo.ko", image_instance_uid_t{3}, module_functions);
    const auto second = test::make_test_image(scratch.path() / "b", "foo", image_instance_uid_t{4}, module_functions);
    auto symbols = test::make_test_kernel_symbols(
        scratch.path() / "db", {{vm_uid_t{0}, {sym("foo", "f1", 0x1200)}}, {vm_uid_t{5}, {sym("foo", "f1", 0x2200)}}});
    kernel_mapping_table_t table;
    ASSERT_EQ(add_kernel_mappings(*first, image_instance_uid_t{3}, false, symbols->index, table),
              kernel_mapping_outcome_t::mappings_added);

    logging::recording_log_sink_t sink;
    logging::scoped_log_sink_t scoped_sink(&sink);
    // The result is mappings_added although both insertions were refused: it tells that symbols
    // matched, not that the table grew.
    EXPECT_EQ(add_kernel_mappings(*second, image_instance_uid_t{4}, false, symbols->index, table),
              kernel_mapping_outcome_t::mappings_added);
    EXPECT_EQ(table.address_to_mapping_by_vm.at(vm_uid_t{0}),
              (address_to_mapping_t{{0x1200, {image_instance_uid_t{3}, 0x1000}}}));
    EXPECT_EQ(table.address_to_mapping_by_vm.at(vm_uid_t{5}),
              (address_to_mapping_t{{0x2200, {image_instance_uid_t{3}, 0x2000}}}));
    std::vector<std::string> texts;
    for (const auto& e : sink.entries()) {
        EXPECT_EQ(e.level, logging::log_level_t::warn);
        texts.push_back(e.text);
    }
    std::sort(texts.begin(), texts.end());
    // The address is padded to 16 hex digits, and the uid already in the table, 3, is named before
    // the one turned away, 4.
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "Failed to add kernel module mapping entry for foo in 0 @ 0x0000000000001200 as already "
                         "mapped to 3, not 4",
                         "Failed to add kernel module mapping entry for foo in 5 @ 0x0000000000002200 as already "
                         "mapped to 3, not 4"}));
}

// The cases fix the rule for an answer: the address less the mapping's offset must fall in the
// range of the mapped image, whose end is exclusive. Kernel and module share machine 0, so picking
// the wrong neighbour would show.
TEST(KernelMappings, LookupOfKernelAddresses) {
    test::scratch_t scratch;
    function_record_maps_t images;
    images[image_instance_uid_t::kernel] =
        test::make_test_image(scratch.path() / "k", "vmlinux", image_instance_uid_t::kernel,
                              {{{"k1"}, 0x100, 0x100}, {{"k2"}, 0x200, 0x100}});
    images[image_instance_uid_t{3}] = test::make_test_image(scratch.path() / "m", "foo.ko", image_instance_uid_t{3},
                                                            module_functions);
    kernel_mapping_table_t table;
    // k1 at 0x10100 less 0x100 gives 0x10000, and k2 agrees. For the module f1 gives 0x20000, and
    // zlow, at a lower address, brings the start down to 0x20080.
    auto symbols = test::make_test_kernel_symbols(
        scratch.path() / "db", {{vm_uid_t{0}, {sym("", "k1", 0x10100), sym("", "k2", 0x10200), sym("foo", "f1", 0x20200),
                                               sym("foo", "zlow", 0x20080)}}});
    ASSERT_EQ(add_kernel_mappings(*images.at(image_instance_uid_t::kernel), image_instance_uid_t::kernel, true,
                                  symbols->index, table),
              kernel_mapping_outcome_t::mappings_added);
    ASSERT_EQ(add_kernel_mappings(*images.at(image_instance_uid_t{3}), image_instance_uid_t{3}, false, symbols->index,
                                  table),
              kernel_mapping_outcome_t::mappings_added);
    // Kernel: start 0x10100, offset 0x10000, image range [0x100, 0x300).
    // Module: start 0x20080, offset 0x20000, image range [0x80, 0x410).
    struct lookup_t {
        std::string what;
        std::uint64_t vm;
        std::uint64_t address;
        const function_record_map_t* image;
        std::uint64_t image_address;
    };
    const auto* kernel = images.at(image_instance_uid_t::kernel).get();
    const auto* module = images.at(image_instance_uid_t{3}).get();
    // 0x102ff less 0x10000 is 0x2ff, the last address of k2, while 0x10300 gives 0x300 and is
    // already outside. In the module 0x2040f gives 0x40f, the last address of the second dup, and
    // 0x20410 is one too far.
    const std::vector<lookup_t> lookups{
        {"the start of a mapping", 0, 0x10100, kernel, 0x100},
        {"one below the lowest start", 0, 0x100ff, nullptr, 0},
        {"inside the kernel", 0, 0x102ff, kernel, 0x2ff},
        {"the kernel's end address", 0, 0x10300, nullptr, 0},
        {"the module's start", 0, 0x20080, module, 0x80},
        {"above the last mapping inside the module", 0, 0x2040f, module, 0x40f},
        {"the module's end address", 0, 0x20410, nullptr, 0},
        {"far above every mapping", 0, ~std::uint64_t{0}, nullptr, 0},
        {"a machine without mappings", 1, 0x10100, nullptr, 0},
        {"address zero", 0, 0, nullptr, 0},
    };
    for (const auto& l : lookups) {
        SCOPED_TRACE(l.what);
        const auto found = table.map_kernel_address(images, vm_uid_t{l.vm}, l.address);
        if (l.image == nullptr) {
            EXPECT_FALSE(found.has_value());
        } else {
            ASSERT_TRUE(found.has_value());
            EXPECT_EQ(found->image, l.image);
            EXPECT_EQ(found->address, l.image_address);
        }
    }

    // An image without functions never answers, and a mapping that names a
    // uid the map lacks is an internal fault.
    images[image_instance_uid_t{4}] = test::make_test_image(scratch.path() / "e", "empty.ko", image_instance_uid_t{4}, {});
    // Entered by hand, as an image without functions has no name that a symbol could match.
    table.address_to_mapping_by_vm[vm_uid_t{7}] = {{0x1000, {image_instance_uid_t{4}, 0}}};
    EXPECT_FALSE(table.map_kernel_address(images, vm_uid_t{7}, 0x1000).has_value());
    table.address_to_mapping_by_vm[vm_uid_t{8}] = {{0x1000, {image_instance_uid_t{9}, 0}}};
    EXPECT_THROW((void)table.map_kernel_address(images, vm_uid_t{8}, 0x1000), assertion_failure_t);
}

}  // namespace
}  // namespace corlith::analysis::images
