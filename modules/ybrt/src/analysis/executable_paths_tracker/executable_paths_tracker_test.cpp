/*
 * Checks address lookups against a tracker built from hand-made mapping contexts. Small helpers
 * build mappings and contexts, one tracker is queried for a table of addresses, and each result is
 * reduced to a path and an offset for comparison. A second test covers the rule that the kernel
 * mapping can be set only once, and where it ends.
 */
#include "ybrt/analysis/executable_paths_tracker.h"

#include <gtest/gtest.h>

#include <string>

#include "core/assertion.h"

namespace corlith::ybrt {
namespace {

memory_mapping_t named(std::uint64_t start, std::uint64_t size, std::string name) {
    return {start, size, std::move(name), std::nullopt};
}

memory_mapping_t symbols(std::uint64_t start, std::uint64_t size, const char* path, mapping_type_t type) {
    return {start, size, std::nullopt, symbols_file_t{type, path}};
}

mapping_context_t for_pid(std::uint32_t pid, std::vector<memory_mapping_t> mappings) {
    return {pid, std::nullopt, std::move(mappings)};
}

mapping_context_t for_level(std::uint8_t level, std::vector<memory_mapping_t> mappings) {
    return {std::nullopt, level, std::move(mappings)};
}

// Gives "not found" for a miss and for a null executable, so that the table can state every
// outcome as a string.
std::string path_of(const address_lookup_t& lookup) {
    return lookup.found && lookup.executable != nullptr ? std::string(lookup.executable->path) : "not found";
}

TEST(ExecutablePathsTracker, Lookups) {
    // The second mapping lies inside the first and is inserted later, so it wins there: big.exe
    // spans 0x1000 to 0x3FFF, middle.so takes 0x2000 to 0x27FF, and big.exe keeps a piece on each
    // side.
    executable_paths_tracker_t tracker = make_executable_paths_tracker({
        for_pid(10, {named(0x1000, 0x3000, "C:\\apps\\big.exe"), named(0x2000, 0x800, "/lib/middle.so")}),
        for_level(0, {symbols(0x400000, 0x1000, "sym/app.elf", mapping_type_t::relative)}),
        for_level(1, {symbols(0xFFFF000000000000, 0x1000, "vmlinux", mapping_type_t::absolute)}),
        // A second context of pid 10 shares its list.
        for_pid(10, {named(0x9000, 0x100, "/bin/late"), named(0x9100, 0x100, "")}),
    });
    // Covers just the first 0x100 bytes of the vmlinux mapping, so level 1 addresses can reach
    // either of them.
    tracker.set_kernel_mapping(0xFFFF000000000000, 0x100);
    struct case_t {
        const char* what;
        address_lookup_t lookup;
        std::string path;
        std::uint64_t offset;
    };
    for (const case_t& c : {
             // The right piece of big.exe begins at 0x2800, so 0x2900 gives 0x100 and not 0x1900.
             // The kernel row expects the full address as its offset, while vmlinux, found through
             // the list, gives 0x200.
             case_t{"backslashes", tracker.lookup_pid_address(10, 0x1000), "C:/apps/big.exe", 0},
             case_t{"left part of the covered mapping", tracker.lookup_pid_address(10, 0x1FFF), "C:/apps/big.exe",
                    0xFFF},
             case_t{"the covering mapping", tracker.lookup_pid_address(10, 0x2400), "/lib/middle.so", 0x400},
             case_t{"right part, offset from its own start", tracker.lookup_pid_address(10, 0x2900),
                    "C:/apps/big.exe", 0x100},
             case_t{"past the end", tracker.lookup_pid_address(10, 0x4000), "not found", 0},
             case_t{"later context of the pid", tracker.lookup_pid_address(10, 0x9010), "/bin/late", 0x10},
             case_t{"empty name dropped", tracker.lookup_pid_address(10, 0x9110), "not found", 0},
             case_t{"unknown pid", tracker.lookup_pid_address(11, 0x1000), "not found", 0},
             case_t{"below every level 0 mapping", tracker.lookup_exception_level_address(0, 0x3FFFFF), "not found",
                    0},
             case_t{"level 0 symbols file", tracker.lookup_exception_level_address(0, 0x400010), "sym/app.elf", 0x10},
             case_t{"kernel mapping wins at level 1", tracker.lookup_exception_level_address(1, 0xFFFF000000000010),
                    "<kernel>", 0xFFFF000000000010},
             case_t{"level 1 mapping past the kernel's", tracker.lookup_exception_level_address(1, 0xFFFF000000000200),
                    "vmlinux", 0x200},
             case_t{"kernel range only at level 1", tracker.lookup_exception_level_address(2, 0xFFFF000000000010),
                    "not found", 0},
         }) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(path_of(c.lookup), c.path);
        // Rows that expect a miss carry a filler offset of 0, which is not compared.
        if (c.lookup.found) {
            EXPECT_EQ(c.lookup.offset, c.offset);
        }
    }
    for (std::uint8_t level = 0; level < 4; ++level) {
        ASSERT_NE(tracker.exception_level_executable(level), nullptr);
        EXPECT_EQ(tracker.exception_level_executable(level)->path, "<el" + std::to_string(level) + ">");
    }
    // Levels 0 to 3 have names; 4 is the first value past them and gives null.
    EXPECT_EQ(tracker.exception_level_executable(4), nullptr);
    // Holds only while the level names are interned ahead of the mapping paths.
    EXPECT_EQ(tracker.exception_level_executable(0)->id, analysis::executable_path_id_t::first_interned);
}

TEST(ExecutablePathsTracker, OneKernelMapping) {
    executable_paths_tracker_t tracker = make_executable_paths_tracker({});
    EXPECT_FALSE(tracker.lookup_exception_level_address(1, 0xFFFF000000000000).found);
    tracker.set_kernel_mapping(0xFFFF000000000000, 0x1000);
    try {
        // The range does not overlap the first one. It is refused all the same, because the check
        // asks whether a mapping was set and not where it lies.
        tracker.set_kernel_mapping(0, 1);
        FAIL() << "no failure";
    } catch (const assertion_failure_t& failure) {
        // The assertion text quotes the checked expression, so this depends on the name of the
        // local variable in set_kernel_mapping.
        EXPECT_NE(std::string(failure.what()).find("!kernel_mapping"), std::string::npos) << failure.what();
    }
    // The kernel mapping's end is exclusive.
    EXPECT_TRUE(tracker.lookup_exception_level_address(1, 0xFFFF000000000FFF).found);
    EXPECT_FALSE(tracker.lookup_exception_level_address(1, 0xFFFF000000001000).found);
}

}  // namespace
}  // namespace corlith::ybrt
