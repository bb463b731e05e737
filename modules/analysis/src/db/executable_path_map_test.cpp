/*
 * Checks range insertion and lookup against exact expected entries, then against a brute-force
 * model of a small address space. The fixture supplies two interned paths and an empty map, and
 * each test inserts ranges in an order chosen to reach particular branches of the insertion walk.
 * Entries are flattened into comparable values holding an exclusive end instead of a size. Paths
 * are compared by address, which works because the tests take their path records from one pool.
 */
#include "analysis/db/executable_path_map.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "analysis/db/executable_path_pool_storage.h"
#include "core/assertion.h"

namespace corlith::analysis::db::write {
namespace {

// Plain copy of a mapping with a defaulted equality, so a whole map can be compared with a literal
// list in one expectation.
struct entry_t {
    std::uint64_t offset;
    std::uint64_t start;
    std::uint64_t end;
    const executable_path_t* path;
    bool operator==(const entry_t&) const = default;
};

std::vector<entry_t> entries(const executable_path_map& map) {
    std::vector<entry_t> result;
    for (const memory_mapping_t& m : map) {
        result.push_back({m.offset, m.map_address, m.map_address + m.size, m.path});
    }
    return result;
}

class ExecutablePathMap : public ::testing::Test {
protected:
    // Must stay ahead of `a_` and `b_`, which are initialised through it in declaration order. It
    // is also destroyed after `map_`, whose entries point at its records.
    executable_path_pool_t pool_;
    const executable_path_t& a_ = pool_.add_executable_path("/bin/a", {});
    const executable_path_t& b_ = pool_.add_executable_path("/bin/b", {});
    executable_path_map map_;
};

TEST_F(ExecutablePathMap, InsertIntoEmptyAndReplaceSameRange) {
    insert_memory_mapping(map_, 0x10, 0x1000, 0x1000, a_);
    EXPECT_EQ(entries(map_), (std::vector<entry_t>{{0x10, 0x1000, 0x2000, &a_}}));
    // An exact match of both bounds replaces the entry whole, path and offset included, instead of
    // cutting it.
    insert_memory_mapping(map_, 0x20, 0x1000, 0x1000, b_);
    EXPECT_EQ(entries(map_), (std::vector<entry_t>{{0x20, 0x1000, 0x2000, &b_}}));
}

TEST_F(ExecutablePathMap, InsertInsideSplitsTheEntry) {
    insert_memory_mapping(map_, 0x10, 0x1000, 0x2000, a_);
    // The tail starts 0x1000 bytes into the original entry, so its offset is 0x10 + 0x1000 =
    // 0x1010, while the head keeps 0x10.
    insert_memory_mapping(map_, 0, 0x1800, 0x800, b_);
    EXPECT_EQ(entries(map_), (std::vector<entry_t>{{0x10, 0x1000, 0x1800, &a_},
                                                   {0, 0x1800, 0x2000, &b_},
                                                   {0x1010, 0x2000, 0x3000, &a_}}));
}

TEST_F(ExecutablePathMap, AdjacentMappingsMergeOnlyForTheSamePath) {
    insert_memory_mapping(map_, 0, 0x1000, 0x1000, a_);
    // Touching ranges merge on the path alone. The offset 0x5000 does not continue the first
    // entry's, yet it is dropped and the merged entry keeps 0.
    insert_memory_mapping(map_, 0x5000, 0x2000, 0x800, a_);
    EXPECT_EQ(entries(map_), (std::vector<entry_t>{{0, 0x1000, 0x2800, &a_}}));

    executable_path_map other;
    insert_memory_mapping(other, 0, 0x1000, 0x1000, a_);
    insert_memory_mapping(other, 0, 0x2000, 0x800, b_);
    EXPECT_EQ(entries(other), (std::vector<entry_t>{{0, 0x1000, 0x2000, &a_}, {0, 0x2000, 0x2800, &b_}}));

    executable_path_map left;
    insert_memory_mapping(left, 0x40, 0x2000, 0x1000, a_);
    // Merging from the left works the other way round: the new range's offset 0 replaces 0x40,
    // because the merged entry now starts where the new range does.
    insert_memory_mapping(left, 0, 0x1000, 0x1000, a_);
    EXPECT_EQ(entries(left), (std::vector<entry_t>{{0, 0x1000, 0x3000, &a_}}));
}

TEST_F(ExecutablePathMap, CoveringRangeRemovesAndCutsNeighbours) {
    insert_memory_mapping(map_, 0, 0x1000, 0x1000, a_);
    insert_memory_mapping(map_, 0, 0x3000, 0x1000, b_);
    insert_memory_mapping(map_, 0, 0x5000, 0x1000, a_);
    insert_memory_mapping(map_, 0, 0x7000, 0x1000, b_);
    // The new range is [0x1800, 0x5800). It trims the first entry to end at 0x1800, erases the
    // second, and moves the start of the third from 0x5000 to 0x5800, which raises its offset to
    // 0x800. The fourth lies beyond it and stays as it was.
    insert_memory_mapping(map_, 0x100, 0x1800, 0x4000, b_);
    EXPECT_EQ(entries(map_), (std::vector<entry_t>{{0, 0x1000, 0x1800, &a_},
                                                   {0x100, 0x1800, 0x5800, &b_},
                                                   {0x800, 0x5800, 0x6000, &a_},
                                                   {0, 0x7000, 0x8000, &b_}}));
}

TEST_F(ExecutablePathMap, RightExtendingMergeLeavesNoOverlap) {
    insert_memory_mapping(map_, 0, 0x1000, 0x1000, a_);
    insert_memory_mapping(map_, 0, 0x2800, 0x1000, b_);
    insert_memory_mapping(map_, 0, 0x4000, 0x400, b_);
    // Extends the first entry to 0x3000, which runs over the start of [0x2800, 0x3800). That entry
    // has to lose its first 0x800 bytes, or two entries would claim the same addresses.
    insert_memory_mapping(map_, 0, 0x2000, 0x1000, a_);
    EXPECT_EQ(entries(map_), (std::vector<entry_t>{{0, 0x1000, 0x3000, &a_},
                                                   {0x800, 0x3000, 0x3800, &b_},
                                                   {0, 0x4000, 0x4400, &b_}}));
    // This range touches the last entry's end and has nothing after it, so the merge leaves no
    // entries to clear.
    insert_memory_mapping(map_, 0, 0x4400, 0x2000, b_);
    EXPECT_EQ(entries(map_).back(), (entry_t{0, 0x4000, 0x6400, &b_}));
}

TEST_F(ExecutablePathMap, ZeroSizeAndOverflow) {
    insert_memory_mapping(map_, 0, 0x1000, 0x1000, a_);
    // The address lies inside the existing entry, so an empty range that was not ignored would
    // show up as a split.
    insert_memory_mapping(map_, 0, 0x1800, 0, b_);
    EXPECT_EQ(entries(map_), (std::vector<entry_t>{{0, 0x1000, 0x2000, &a_}}));
    try {
        // The end wraps round to 0xef, below the start. The handler looks for the text of the
        // failed condition, so renaming the variables in that check breaks this test.
        insert_memory_mapping(map_, 0, std::numeric_limits<std::uint64_t>::max() - 0x10, 0x100, b_);
        ADD_FAILURE() << "an overflowing range was inserted";
    } catch (const assertion_failure_t& e) {
        EXPECT_EQ(std::string(e.what()).find("new_start <= new_end") != std::string::npos, true) << e.what();
    }
}

TEST_F(ExecutablePathMap, LookupGivesTheFileOffset) {
    insert_memory_mapping(map_, 0x400, 0x1000, 0x1000, a_);
    // One below the start and the exclusive end itself must both miss, while the first and last
    // covered addresses hit.
    EXPECT_EQ(find_memory_mapping(map_, 0xfff), nullptr);
    ASSERT_NE(find_memory_mapping(map_, 0x1000), nullptr);
    const memory_mapping_t* hit = find_memory_mapping(map_, 0x1fff);
    ASSERT_NE(hit, nullptr);
    // Translates an address to a file offset: 0x1fff - 0x1000 + 0x400 = 0x13ff.
    EXPECT_EQ(0x1fff - hit->map_address + hit->offset, 0x13ffU);
    EXPECT_EQ(find_memory_mapping(map_, 0x2000), nullptr);
}

TEST_F(ExecutablePathMap, RandomInsertsMatchAByteModel) {
    // Every address resolves to the path of the last mapping inserted over
    // it, and the entries stay sorted without overlap.
    constexpr std::uint64_t space = 256;
    std::array<const executable_path_t*, 3> paths = {&a_, &b_, &pool_.add_executable_path("/bin/c", {})};
    // A fixed seed makes each run repeat the same sequence, so a reported round and step can be
    // reproduced.
    std::mt19937_64 random(20250916);
    for (int round = 0; round < 200; ++round) {
        executable_path_map map;
        std::array<const executable_path_t*, space> model{};
        for (int step = 0; step < 40; ++step) {
            const std::uint64_t start = random() % space;
            // The modulus keeps the end at or below `space`, so the model is never indexed out of
            // bounds. Size 0 can also be drawn, which covers the ignored insert.
            const std::uint64_t size = random() % (space - start + 1);
            const executable_path_t* path = paths[random() % paths.size()];
            // Offsets vary here but are not compared; the model tracks paths alone.
            insert_memory_mapping(map, random() % 4, start, size, *path);
            for (std::uint64_t address = start; address < start + size; ++address) {
                model[address] = path;
            }
            for (std::size_t i = 1; i < map.size(); ++i) {
                // Equality is allowed because touching entries are legal.
                ASSERT_LE(map[i - 1].map_address + map[i - 1].size, map[i].map_address) << "round " << round;
            }
            for (std::uint64_t address = 0; address < space; ++address) {
                const memory_mapping_t* hit = find_memory_mapping(map, address);
                ASSERT_EQ(hit == nullptr ? nullptr : hit->path, model[address])
                    << "round " << round << " step " << step << " address " << address;
            }
        }
    }
}

}  // namespace
}  // namespace corlith::analysis::db::write
