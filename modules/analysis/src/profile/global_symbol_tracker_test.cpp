#include "analysis/profile/global_symbol_tracker.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "analysis/profile/jitted_symbol_resolver.h"
#include "modules/analysis/src/profile/profile_test_support.h"

namespace corlith::analysis::profile {
namespace {

constexpr std::uint64_t u(global_symbol_uid_t uid) { return static_cast<std::uint64_t>(uid); }

TEST(GlobalSymbolTracker, FirstUidIsOneAndAnInlinedSubroutineNumbersItsFunctionFirst) {
    global_symbol_tracker_t tracker;
    auto handle = tracker.acquire_handle();
    EXPECT_EQ(u(tracker.image_symbol_uid(handle, 3, 7, 2)), 2U);
    EXPECT_EQ(u(tracker.image_symbol_uid(handle, 3, 7, 0)), 1U);
    EXPECT_EQ(u(tracker.image_symbol_uid(handle, 3, 7, 2)), 2U);
    const auto& table = tracker.image_symbols();
    ASSERT_EQ(table.size(), 2U);
    EXPECT_EQ(u(table.at({3, 7, 2}).inlined_into), 1U);
    EXPECT_EQ(u(table.at({3, 7, 0}).inlined_into), 0U);
    EXPECT_EQ(tracker.next_uid(), 3U);
}

// Room made ahead for many functions: the tables and the handle's cache hold
// them without growing, and every uid is the one registering without the
// room gives, also for symbols already there and beyond the room.
TEST(GlobalSymbolTracker, RoomMadeAheadKeepsEveryUid) {
    global_symbol_tracker_t plain;
    global_symbol_tracker_t reserved;
    auto plain_handle = plain.acquire_handle();
    auto reserved_handle = reserved.acquire_handle();
    const auto both = [&](std::uint64_t image, std::uint64_t symbol, std::uint64_t inlined) {
        const auto expected = plain.image_symbol_uid(plain_handle, image, symbol, inlined);
        EXPECT_EQ(u(reserved.image_symbol_uid(reserved_handle, image, symbol, inlined)), u(expected))
            << image << "/" << symbol << "/" << inlined;
    };
    both(3, 1, 0);
    both(3, 1, 4);
    constexpr std::size_t count = 5000;
    reserved.reserve_image_symbols(reserved_handle, count);
    const std::size_t buckets = reserved.image_symbols().bucket_count();
    const std::size_t cache_buckets = reserved_handle.state().image.bucket_count();
    EXPECT_GE(buckets, count);
    EXPECT_GE(cache_buckets, count);
    for (std::uint64_t s = 1; s <= count; ++s) {
        both(4 + s % 3, s, 0);
        if (s % 7 == 0) {
            both(4 + s % 3, s, s % 5 + 1);
        }
    }
    both(3, 1, 0);
    EXPECT_EQ(reserved.next_uid(), plain.next_uid());
    EXPECT_EQ(reserved.image_symbols().size(), plain.image_symbols().size());
    // A state made afterwards holds the whole table.
    auto second = reserved.acquire_handle();
    EXPECT_EQ(second.state().image.size(), reserved.image_symbols().size());
    EXPECT_EQ(u(reserved.image_symbol_uid(second, 5, 7, 3)), u(plain.image_symbol_uid(plain_handle, 5, 7, 3)));
}

// Registering a function with its inlined subroutines in one call numbers
// them as asking for each in turn does: symbols met before keep their uids,
// a subroutine named twice gets one, and an inlined subroutine asked for
// before its function still names that function's uid.
TEST(GlobalSymbolTracker, RegisteringAFunctionAtOnceNumbersAsAskingForEach) {
    struct function_t {
        std::uint64_t image;
        std::uint64_t symbol;
        std::vector<std::uint64_t> inlined;
    };
    const std::vector<function_t> functions = {
        {3, 1, {}},       {3, 2, {5, 6, 5}}, {3, 1, {7}},  {4, 2, {5}},
        {3, 9, {0, 8}},   {4, 2, {}},        {3, 2, {6, 9}}, {5, 5, {1, 2, 3, 4}},
    };
    global_symbol_tracker_t one_by_one;
    global_symbol_tracker_t at_once;
    auto one_handle = one_by_one.acquire_handle();
    auto at_once_handle = at_once.acquire_handle();
    // Symbols known before: a function and, alone, an inlined subroutine.
    for (global_symbol_tracker_t* tracker : {&one_by_one, &at_once}) {
        auto& handle = tracker == &one_by_one ? one_handle : at_once_handle;
        (void)tracker->image_symbol_uid(handle, 3, 2, 0);
        (void)tracker->image_symbol_uid(handle, 5, 5, 3);
    }
    for (const function_t& f : functions) {
        (void)one_by_one.image_symbol_uid(one_handle, f.image, f.symbol, 0);
        for (const std::uint64_t inlined : f.inlined) {
            if (inlined != 0) {
                (void)one_by_one.image_symbol_uid(one_handle, f.image, f.symbol, inlined);
            }
        }
        at_once.register_image_function(f.image, f.symbol, f.inlined);
    }
    EXPECT_EQ(at_once.next_uid(), one_by_one.next_uid());
    ASSERT_EQ(at_once.image_symbols().size(), one_by_one.image_symbols().size());
    for (const auto& [key, entry] : one_by_one.image_symbols()) {
        SCOPED_TRACE(std::to_string(key.image) + "/" + std::to_string(key.symbol) + "/" + std::to_string(key.inlined));
        const auto found = at_once.image_symbols().find(key);
        ASSERT_NE(found, at_once.image_symbols().end());
        EXPECT_EQ(u(found->second.uid), u(entry.uid));
        EXPECT_EQ(u(found->second.inlined_into), u(entry.inlined_into));
    }
    // Later lookups through a handle give the registered uids.
    auto later = at_once.acquire_handle();
    EXPECT_EQ(u(at_once.image_symbol_uid(later, 5, 5, 4)), u(one_by_one.image_symbol_uid(one_handle, 5, 5, 4)));
    EXPECT_EQ(at_once.next_uid(), one_by_one.next_uid());
}

// Registering whole images apart from the table numbers every symbol as
// asking for each in turn does, while the table keeps only what was asked
// for before: a function known before keeps its uid, so does an inlined
// subroutine asked for alone (its function too), and a subroutine named
// twice in one call gets one uid.
TEST(GlobalSymbolTracker, RegisteringApartNumbersAsAskingForEachAndLeavesTheTable) {
    // A symbol number too large to keep a flag for.
    constexpr std::uint64_t huge = std::uint64_t{1} << 40;
    struct function_t {
        std::uint64_t image;
        std::uint64_t symbol;
        std::vector<std::uint64_t> inlined;
    };
    const std::vector<function_t> functions = {
        {3, 1, {}},        {3, 2, {5, 6, 5}}, {3, 4, {7}}, {4, 2, {5}}, {3, 9, {0, 8}}, {5, 5, {1, 2, 3, 4}},
        {6, huge, {2}},    {6, 5, {}},
    };
    global_symbol_tracker_t one_by_one;
    global_symbol_tracker_t apart;
    auto one_handle = one_by_one.acquire_handle();
    auto apart_handle = apart.acquire_handle();
    for (global_symbol_tracker_t* tracker : {&one_by_one, &apart}) {
        auto& handle = tracker == &one_by_one ? one_handle : apart_handle;
        (void)tracker->image_symbol_uid(handle, 3, 2, 0);
        (void)tracker->image_symbol_uid(handle, 5, 5, 3);
        (void)tracker->image_symbol_uid(handle, 6, huge, 0);
    }
    const auto table_before = apart.image_symbols();
    std::vector<unlisted_image_symbol_t> unlisted;
    for (const function_t& f : functions) {
        (void)one_by_one.image_symbol_uid(one_handle, f.image, f.symbol, 0);
        for (const std::uint64_t inlined : f.inlined) {
            if (inlined != 0) {
                (void)one_by_one.image_symbol_uid(one_handle, f.image, f.symbol, inlined);
            }
        }
        apart.register_image_function_unlisted(f.image, f.symbol, f.inlined, unlisted);
    }
    EXPECT_EQ(apart.next_uid(), one_by_one.next_uid());
    ASSERT_EQ(apart.image_symbols().size(), table_before.size());
    ASSERT_EQ(table_before.size() + unlisted.size(), one_by_one.image_symbols().size());
    for (const auto& [key, entry] : table_before) {
        EXPECT_EQ(u(apart.image_symbols().at(key).uid), u(entry.uid));
    }
    std::uint64_t previous = 0;
    for (const unlisted_image_symbol_t& symbol : unlisted) {
        const image_symbol_key_t& key = symbol.key;
        SCOPED_TRACE(std::to_string(key.image) + "/" + std::to_string(key.symbol) + "/" + std::to_string(key.inlined));
        EXPECT_FALSE(table_before.contains(key));
        const image_symbol_entry_t& expected = one_by_one.image_symbols().at(key);
        EXPECT_EQ(u(symbol.entry.uid), u(expected.uid));
        EXPECT_EQ(u(symbol.entry.inlined_into), u(expected.inlined_into));
        EXPECT_GT(u(symbol.entry.uid), previous);
        previous = u(symbol.entry.uid);
    }

    // A lookup between two passes is seen by the second.
    const auto function = apart.image_symbol_uid(apart_handle, 7, 1, 0);
    EXPECT_EQ(u(function), u(one_by_one.image_symbol_uid(one_handle, 7, 1, 0)));
    unlisted.clear();
    const std::vector<std::uint64_t> inlined{3};
    apart.register_image_function_unlisted(7, 1, inlined, unlisted);
    ASSERT_EQ(unlisted.size(), 1U);
    EXPECT_EQ(u(unlisted[0].entry.uid), u(one_by_one.image_symbol_uid(one_handle, 7, 1, 3)));
    EXPECT_EQ(u(unlisted[0].entry.inlined_into), u(function));
}

// Registering a whole image in one call writes what registering its
// functions one call each writes: the same symbols, uids and chains in the
// same order, and the same next uid, whatever the table already held.
TEST(GlobalSymbolTracker, RegisteringAnImageAtOnceWritesWhatItsFunctionsOneByOneWrite) {
    constexpr std::uint64_t huge = std::uint64_t{1} << 40;
    struct function_t {
        std::uint64_t symbol;
        std::vector<std::uint64_t> inlined;
    };
    struct image_t {
        std::uint64_t uid;
        std::vector<function_t> functions;
    };
    struct case_t {
        std::string name;
        std::vector<image_t> images;
    };
    const std::vector<case_t> cases = {
        {"one image", {{3, {{1, {}}, {2, {5, 6, 5}}, {4, {7}}, {9, {0, 8}}}}}},
        {"an empty image", {{3, {}}}},
        {"empty images between others", {{3, {{1, {2}}}}, {4, {}}, {5, {{5, {1, 2, 3, 4}}}}, {6, {}}}},
        {"many images, last functions without subroutines",
         {{3, {{2, {5}}, {3, {}}}}, {4, {{2, {5}}, {8, {}}, {9, {}}}}, {6, {{huge, {2}}, {5, {}}}}, {7, {{1, {3}}}}}},
        {"only subroutines named twice or zero", {{5, {{5, {3, 3, 0, 3}}, {6, {0}}, {7, {4, 4}}}}}},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        global_symbol_tracker_t one_by_one;
        global_symbol_tracker_t at_once;
        for (global_symbol_tracker_t* tracker : {&one_by_one, &at_once}) {
            auto handle = tracker->acquire_handle();
            // Some symbols are in the table before: they keep their uids.
            (void)tracker->image_symbol_uid(handle, 3, 2, 0);
            (void)tracker->image_symbol_uid(handle, 5, 5, 3);
            (void)tracker->image_symbol_uid(handle, 6, huge, 0);
        }
        std::vector<unlisted_image_symbol_t> expected;
        std::vector<unlisted_image_symbol_t> written;
        for (const image_t& image : c.images) {
            std::vector<std::uint64_t> symbols;
            std::vector<std::uint64_t> subroutines;
            std::vector<std::size_t> ends;
            for (const function_t& f : image.functions) {
                one_by_one.register_image_function_unlisted(image.uid, f.symbol, f.inlined, expected);
                symbols.push_back(f.symbol);
                subroutines.insert(subroutines.end(), f.inlined.begin(), f.inlined.end());
                ends.push_back(subroutines.size());
            }
            at_once.register_image_functions_unlisted(image.uid, symbols, subroutines, ends, written);
        }
        EXPECT_EQ(at_once.next_uid(), one_by_one.next_uid());
        EXPECT_EQ(at_once.image_symbols().size(), one_by_one.image_symbols().size());
        ASSERT_EQ(written.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(written[i].key, expected[i].key);
            EXPECT_EQ(u(written[i].entry.uid), u(expected[i].entry.uid));
            EXPECT_EQ(u(written[i].entry.inlined_into), u(expected[i].entry.inlined_into));
        }
    }
}

// The subroutines of each function are the stretch its end closes: moving
// one end gives the subroutines to the neighbouring function, and a
// function left out is missing from what is written.
TEST(GlobalSymbolTracker, RegisteringAnImageAtOnceKeepsEachFunctionsOwnSubroutines) {
    global_symbol_tracker_t tracker;
    std::vector<unlisted_image_symbol_t> written;
    const std::vector<std::uint64_t> symbols{1, 2, 3};
    const std::vector<std::uint64_t> subroutines{10, 11, 12};
    const std::vector<std::size_t> ends{1, 1, 3};
    tracker.register_image_functions_unlisted(9, symbols, subroutines, ends, written);
    const std::vector<image_symbol_key_t> keys{{9, 1, 0}, {9, 1, 10}, {9, 2, 0}, {9, 3, 0}, {9, 3, 11}, {9, 3, 12}};
    ASSERT_EQ(written.size(), keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(written[i].key, keys[i]);
        EXPECT_EQ(u(written[i].entry.uid), i + 1);
    }
    // Subroutines hang off their own function.
    EXPECT_EQ(u(written[1].entry.inlined_into), u(written[0].entry.uid));
    EXPECT_EQ(u(written[4].entry.inlined_into), u(written[3].entry.uid));
    EXPECT_EQ(u(written[5].entry.inlined_into), u(written[3].entry.uid));
    EXPECT_EQ(u(written[2].entry.inlined_into), 0U);
    // An end past the subroutines is refused.
    const std::vector<std::size_t> too_far{1, 1, 4};
    EXPECT_ANY_THROW(tracker.register_image_functions_unlisted(9, symbols, subroutines, too_far, written));
}

TEST(GlobalSymbolTracker, KernelAndImageSymbolsWithEqualNumbersAreDistinct) {
    global_symbol_tracker_t tracker;
    auto handle = tracker.acquire_handle();
    const ds::lnx::kallsyms_entry_t symbol{"", "schedule", 5, 'T'};
    const auto kernel = tracker.kernel_symbol_uid(handle, static_cast<vm_uid_t>(5), symbol);
    const auto image = tracker.image_symbol_uid(handle, 5, 5, 0);
    const auto jitted = tracker.jitted_symbol_uid(handle, {5, 0}, 0, global_symbol_uid_t::unknown);
    EXPECT_EQ(std::set<std::uint64_t>({u(kernel), u(image), u(jitted)}).size(), 3U);
    // The kernel key is the symbol's start, whatever else the entry says.
    const ds::lnx::kallsyms_entry_t alias{"mod", "other", 5, 't'};
    EXPECT_EQ(tracker.kernel_symbol_uid(handle, static_cast<vm_uid_t>(5), alias), kernel);
    EXPECT_NE(tracker.kernel_symbol_uid(handle, static_cast<vm_uid_t>(6), alias), kernel);
}

TEST(GlobalSymbolTracker, ReleasedStateComesBackWithItsCache) {
    global_symbol_tracker_t tracker;
    global_symbol_lookup_state_t* first = nullptr;
    {
        auto handle = tracker.acquire_handle();
        first = &handle.state();
        (void)tracker.image_symbol_uid(handle, 3, 1, 0);
        EXPECT_EQ(tracker.pooled_states(), 0U);
    }
    EXPECT_EQ(tracker.pooled_states(), 1U);
    auto again = tracker.acquire_handle();
    EXPECT_EQ(&again.state(), first);
    EXPECT_EQ(again.state().image.size(), 1U);
    // A new state starts with a copy of the tables.
    auto other = tracker.acquire_handle();
    EXPECT_NE(&other.state(), first);
    EXPECT_EQ(other.state().image.size(), 1U);
}

TEST(GlobalSymbolTracker, AWrongParentBreaksTheChainInvariant) {
    global_symbol_tracker_t tracker;
    auto handle = tracker.acquire_handle();
    const std::string invariant =
        "((key.inlined_uid == images::inlined_subroutine_uid_t::unknown_name) && (inlined_into_uid == "
        "global_symbol_uid_t::unknown)) || ((key.inlined_uid != images::inlined_subroutine_uid_t::unknown_name) && "
        "(inlined_into_uid != global_symbol_uid_t::unknown))";
    EXPECT_EQ(test::assertion_text(
                  [&] { (void)tracker.jitted_symbol_uid(handle, {1, 4}, 0, global_symbol_uid_t::unknown); }),
              invariant);
    EXPECT_EQ(test::assertion_text(
                  [&] { (void)tracker.jitted_symbol_uid(handle, {1, 0}, 0, static_cast<global_symbol_uid_t>(9)); }),
              invariant);
    EXPECT_TRUE(tracker.jitted_symbols().empty());
}

TEST(GlobalSymbolTracker, SixteenThreadsAskingOneKeyGetOneUid) {
    global_symbol_tracker_t tracker;
    std::vector<std::thread> threads;
    std::vector<std::uint64_t> seen(16);
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&, t] {
            auto handle = tracker.acquire_handle();
            for (std::uint64_t s = 0; s < 200; ++s) {
                (void)tracker.image_symbol_uid(handle, 4, 1 + (s * 7 + static_cast<std::uint64_t>(t)) % 50, s % 3);
            }
            seen[static_cast<std::size_t>(t)] = u(tracker.image_symbol_uid(handle, 9, 9, 1));
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(std::set<std::uint64_t>(seen.begin(), seen.end()).size(), 1U);
    // Every uid was given once, densely from 1.
    std::set<std::uint64_t> uids;
    for (const auto& [key, entry] : tracker.image_symbols()) {
        EXPECT_TRUE(uids.insert(u(entry.uid)).second);
        if (key.inlined != 0) {
            EXPECT_EQ(entry.inlined_into, tracker.image_symbols().at({key.image, key.symbol, 0}).uid);
        }
    }
    EXPECT_EQ(*uids.begin(), 1U);
    EXPECT_EQ(*uids.rbegin(), uids.size());
    EXPECT_EQ(tracker.next_uid(), uids.size() + 1);
}

TEST(GlobalSymbolTracker, RegisteringAJittedSymbolNumbersItsNamedSources) {
    global_symbol_tracker_t tracker;
    auto handle = tracker.acquire_handle();
    jitted_symbol_record_t record;
    record.number = 4;
    record.code_offset = 0x40;
    record.line_table = std::vector<jitted_line_record_t>{{0x10, 3, 1}, {0x14, 4, 0}, {0x18, 5, 2}, {0x1C, 6, 1}};
    jitted_source_names_t sources;
    sources.sources[2] = {"Hot.java", ""};  // source id 1; id 2 has no name
    tracker.register_jitted_symbol(handle, record, sources);
    const auto& table = tracker.jitted_symbols();
    ASSERT_EQ(table.size(), 2U);
    const auto function = table.at({4, 0});
    EXPECT_EQ(u(function.uid), 1U);
    EXPECT_EQ(function.code_value, 0x40U);
    EXPECT_EQ(table.at({4, 2}).parent, function.uid);
}

}  // namespace
}  // namespace corlith::analysis::profile
