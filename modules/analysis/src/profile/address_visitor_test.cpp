/*
 * Checks how a sampled address becomes a symbol uid and an offset, for kernel symbols, jitted code
 * and image functions, and how a sample's time is placed on the jitdump clock. Most tests acquire
 * a handle from the tracker, visit some frame addresses, then read back what the tracker and the
 * resolver recorded, so the expected uids and counts depend on the visits made before them. The
 * tests on early samples first set the machine's clock base, since jitted code is looked up by
 * time as well as by address. The last test builds clocks from machine timings alone, without the
 * fixture.
 */
#include "analysis/profile/address_visitor.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "analysis/db/executable_path_pool_storage.h"
#include "core/filesystem_utils.h"
#include "jitdump/jitdump.h"
#include "modules/analysis/src/profile/profile_test_support.h"
#include "modules/analysis/src/profile/sample_mapping_fixture.h"
#include "modules/jitdump/src/jitdump_test_support.h"

namespace corlith::analysis::profile {
namespace {

using test::sample_mapping_fixture_t;

// GoogleTest makes a new object of this class for each test, so the exact counts and record
// numbers below take in only the visits of their own test.
class AddressVisitor : public sample_mapping_fixture_t {};

TEST_F(AddressVisitor, JittedCodeResolvesToItsFunctionAndSource) {
    auto symbols = tracker.acquire_handle();
    // With no path and the top bit clear the address is looked up as jitted code. The function
    // starts at 0x1000, so 0x1004 gives offset 4.
    const resolved_location_t in_hot = visit(frame_address_t{0x1004, nullptr}, symbols);
    EXPECT_FALSE(in_hot.in_kernel);
    EXPECT_TRUE(in_hot.has_symbol);
    EXPECT_TRUE(in_hot.is_mapped);
    EXPECT_EQ(in_hot.address, 4U);
    EXPECT_EQ(in_hot.frame_facts, nullptr);
    EXPECT_EQ(in_hot.frame_location, nullptr);
    // The function gets its uid first, the part of it in "Hot.java" second.
    const auto& jitted = tracker.jitted_symbols();
    // One visit makes two entries. The second half of the key is 0 for the function as a whole, or
    // the key of a source name for the part of it that comes from that source.
    ASSERT_EQ(jitted.size(), 2U);
    const jitted_symbol_entry_t function = jitted.at({1, 0});
    const auto source = resolver->source_names().sources;
    ASSERT_EQ(source.size(), 2U);
    // Zero serves as "not found". It is also the key half of the function itself, so without the
    // assertion after the loop a missing name would compare the function's entry with itself.
    std::uint64_t hot_key = 0;
    for (const auto& [key, record] : source) {
        if (record.name == "Hot.java") {
            hot_key = key;
        }
    }
    ASSERT_NE(hot_key, 0U);
    EXPECT_EQ(jitted.at({1, hot_key}).parent, function.uid);
    EXPECT_EQ(in_hot.symbol_uid, jitted.at({1, hot_key}).uid);

    // A line record without a file name attributes to the function alone.
    const resolved_location_t unnamed = visit(frame_address_t{0x100E, nullptr}, symbols);
    EXPECT_EQ(unnamed.symbol_uid, function.uid);
    EXPECT_EQ(unnamed.address, 0xEU);
    // Both visits fell into the same function, so the resolver holds one record, however many
    // source parts the tracker told apart.
    EXPECT_EQ(resolver->symbol_count(), 1U);
}

TEST_F(AddressVisitor, TwoThreadsHittingOneJittedFunctionMakeOneRecord) {
    std::vector<std::thread> threads;
    // Sized before the threads start: each thread writes its own element, so no lock is needed and
    // nothing is reallocated under them.
    std::vector<global_symbol_uid_t> seen(2);
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            // Each thread has its own image map and its own handle. The tracker and the resolver
            // are shared, and they are where the two threads must agree on one uid.
            auto map = make_image_map();
            auto symbols = tracker.acquire_handle();
            seen[static_cast<std::size_t>(t)] =
                visit_sample_addresses(kernel_symbols, *map, *resolver, vm, t == 0 ? thread : other_thread, 100,
                                       frame_address_t{0x2004, nullptr}, symbols)
                    .symbol_uid;
        });
    }
    // The joins make both writes to the uids visible here; reading them earlier would be a data
    // race.
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_NE(seen[0], global_symbol_uid_t::unknown);
    // A visit to another function after the threads are done makes the second record, so its
    // number and code offset do not depend on how the threads interleave.
    auto symbols = tracker.acquire_handle();
    (void)visit(frame_address_t{0x1000, nullptr}, symbols);
    const auto records = resolver->take_symbols();
    ASSERT_EQ(records.size(), 2U);
    EXPECT_EQ(records[0].number, 1U);
    EXPECT_EQ(records[0].name, "Hot.run");
    EXPECT_EQ(records[0].code_offset, 0U);
    EXPECT_EQ(records[1].number, 2U) << "the count of records at creation plus one";
    EXPECT_EQ(records[1].name, "Hot.step");
    // Code offsets run on from record to record: the first record's code takes 0x10 bytes, so the
    // second's 0x20 bytes fill 0x10 up to 0x30.
    EXPECT_EQ(records[1].code_offset, 0x10U) << "after the code of the first";
    EXPECT_EQ(records[1].code.size(), 0x20U);
    ASSERT_TRUE(records[1].line_table);
    EXPECT_TRUE(std::is_sorted(records[1].line_table->begin(), records[1].line_table->end()));
    // Taking the records empties the resolver, so a second take would not return them again.
    EXPECT_EQ(resolver->symbol_count(), 0U);
}

TEST_F(AddressVisitor, KernelSideByTopBitPathAndModule) {
    auto symbols = tracker.acquire_handle();
    struct case_t {
        const char* name;
        frame_address_t frame;
        bool in_kernel;
        bool has_symbol;
        // The offset from the symbol's start when a symbol is found, otherwise the visited address
        // unchanged. For example, kernel_base + 0x14 gives 4 for a symbol that starts at
        // kernel_base + 0x10.
        std::uint64_t address;
    };
    const case_t cases[] = {
        {"no path, top bit set: kernel symbol", {kernel_base + 0x14, nullptr}, true, true, 0x4},
        {"no path, top bit set, no symbol", {kernel_base - 0x100, nullptr}, true, false, kernel_base - 0x100},
        {"no path, top bit clear: jitted code", {0x1000, nullptr}, false, true, 0},
        {"no path, top bit clear, nothing there", {0x9000, nullptr}, false, false, 0x9000},
        {"<anon> never asks the kernel symbols", {kernel_base + 0x14, anon}, false, false, kernel_base + 0x14},
        {"<kernel>", {kernel_base + 0x24, kernel_path}, true, true, 0x4},
        {"kernel module by name", {kernel_base + 0x14, module_path}, true, true, 0x4},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const resolved_location_t location = visit(c.frame, symbols);
        EXPECT_EQ(location.in_kernel, c.in_kernel);
        EXPECT_EQ(location.has_symbol, c.has_symbol);
        // None of these cases lies in an image outside its functions, the one situation where an
        // address is mapped without having a symbol.
        EXPECT_EQ(location.is_mapped, c.has_symbol);
        EXPECT_EQ(location.address, c.address);
        EXPECT_EQ(location.symbol_uid == global_symbol_uid_t::unknown, !c.has_symbol);
    }
    // Three cases find a kernel symbol, but two of them visit kernel_base + 0x14, once without a
    // path and once through the module, and share an entry. The unresolved address adds none.
    EXPECT_EQ(tracker.kernel_symbols().size(), 2U);
}

TEST_F(AddressVisitor, ImageFunctionsRegionsAndSpans) {
    auto symbols = tracker.acquire_handle();
    // Outside every function: mapped, no symbol, the image offset; one uid
    // per image for all such offsets.
    const resolved_location_t gap = visit(frame_address_t{0x50, app_path}, symbols);
    EXPECT_TRUE(gap.is_mapped);
    EXPECT_FALSE(gap.has_symbol);
    EXPECT_EQ(gap.address, 0x50U);
    EXPECT_EQ(visit(frame_address_t{0x58, app_path}, symbols).symbol_uid, gap.symbol_uid);
    // A zero in the middle of the key stands for "no function", which is why 0x50 and 0x58 share
    // this entry.
    EXPECT_EQ(tracker.image_symbols().at({app_uid, 0, 0}).uid, gap.symbol_uid);

    // Inside main's second region, in the inlined range with a frame location.
    const resolved_location_t inl = visit(frame_address_t{0x100 + 0x24, app_path}, symbols);
    EXPECT_TRUE(inl.has_symbol);
    // The offset counts from the start of main at 0x100, not from the start of its second region.
    EXPECT_EQ(inl.address, 0x24U);
    ASSERT_NE(inl.frame_facts, nullptr);
    EXPECT_EQ(inl.frame_facts->frame_setup, std::optional<std::uint64_t>(8));
    ASSERT_NE(inl.frame_location, nullptr);
    EXPECT_EQ(inl.frame_location->type, images::frame_location_t::type_t::same_value);
    // The function has its own entry although only inlined code in it was visited so far, because
    // the inlined entry refers to it through inlined_into.
    const global_symbol_uid_t main_uid = tracker.image_symbols().at({app_uid, 1, 0}).uid;
    EXPECT_EQ(inl.symbol_uid, tracker.image_symbols().at({app_uid, 1, 7}).uid);
    EXPECT_EQ(tracker.image_symbols().at({app_uid, 1, 7}).inlined_into, main_uid);

    // The first region has no spans.
    const resolved_location_t plain = visit(frame_address_t{0x104, app_path}, symbols);
    EXPECT_EQ(plain.symbol_uid, main_uid);
    EXPECT_EQ(plain.frame_location, nullptr);
    // An offset outside every function is ordinary and gives no warning, unlike an offset inside a
    // function that no region covers.
    EXPECT_TRUE(warnings().empty());
}

TEST_F(AddressVisitor, FunctionsWhoseRegionsDoNotCoverAnOffsetResolveToTheFunctionWithOneWarningPerImage) {
    auto symbols = tracker.acquire_handle();
    // helper's one region covers only its first 8 bytes.
    const resolved_location_t uncovered = visit(frame_address_t{0x20C, app_path}, symbols);
    EXPECT_TRUE(uncovered.has_symbol);
    // helper starts at 0x200, so 0x20C is offset 0xC, past the 8 covered bytes. The symbol is
    // still found; just the frame facts are missing.
    EXPECT_EQ(uncovered.address, 0xCU);
    EXPECT_EQ(uncovered.frame_facts, nullptr);
    EXPECT_EQ(uncovered.frame_location, nullptr);
    EXPECT_EQ(uncovered.symbol_uid, tracker.image_symbols().at({app_uid, 2, 0}).uid);
    (void)visit(frame_address_t{0x20E, app_path}, symbols);
    // tail's region count runs past the region table.
    const resolved_location_t past = visit(frame_address_t{0x310, app_path}, symbols);
    EXPECT_TRUE(past.has_symbol);
    EXPECT_EQ(past.address, 0x10U);
    EXPECT_EQ(past.frame_facts, nullptr);
    const auto all = warnings();
    // Three visits in two functions met missing regions, yet they share one warning because they
    // lie in the same image.
    ASSERT_EQ(all.size(), 1U);
    EXPECT_NE(all.begin()->title.find("'libapp.so'"), std::string::npos) << all.begin()->title;
}

// Without any jitted code nothing is found, whatever the thread; a sample
// before the clock is still reported exactly where the full lookup reports it
// (a thread of a known process on a machine with a clock).
TEST_F(AddressVisitor, WithoutJittedCodeOnlyEarlySamplesOfKnownThreadsAreReported) {
    wrapper->clocks[vm].base = 1000;
    const jitdump::jitted_code_map_t empty;
    // Takes the same processes and clocks as the full wrapper, so the two lookups can differ just
    // by the jitted code they hold.
    const jitted_code_map_wrapper_t none{empty, processes_, wrapper->clocks};
    struct case_t {
        const char* name;
        vm_uid_t machine;
        unique_thread_id_t thread;
        // Compared with the base of 1000: 999 is 1 before the clock and is reported, while 1000 is
        // exactly 0 on it and is not.
        std::int64_t time;
        bool reported;
    };
    const unique_thread_id_t stranger{999};
    const std::vector<case_t> cases{
        {"known thread before the clock", vm, thread, 999, true},
        {"other known thread before the clock", vm, other_thread, -5, true},
        {"known thread on the clock", vm, thread, 1100, false},
        {"known thread at the clock's base", vm, thread, 1000, false},
        {"thread of no process before the clock", vm, stranger, 999, false},
        {"thread of no process on the clock", vm, stranger, 1100, false},
        {"machine without a clock", vm_uid_t{7}, thread, 999, false},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const jitted_code_lookup_t found = lookup_jitted_code_entry(none, c.machine, c.thread, c.time, 0x1004);
        // The full lookup can find an entry where the empty one cannot, as at time 1100, so the
        // two are compared by their clock error alone.
        const jitted_code_lookup_t full = lookup_jitted_code_entry(*wrapper, c.machine, c.thread, c.time, 0x1004);
        EXPECT_EQ(found.entry, nullptr);
        EXPECT_EQ(found.clock_error.has_value(), c.reported);
        EXPECT_EQ(found.clock_error, full.clock_error);
    }
}

TEST_F(AddressVisitor, SampleBeforeTheJitdumpClockIsUnresolvedWithOneWarning) {
    wrapper->clocks[vm].base = 1000;
    auto symbols = tracker.acquire_handle();
    for (int i = 0; i < 3; ++i) {
        // The times are 999, 998 and 997, all before the base. The address comes back unchanged
        // and the three failures share one warning.
        const resolved_location_t location = visit(frame_address_t{0x1004, nullptr}, symbols, 999 - i);
        EXPECT_FALSE(location.is_mapped);
        EXPECT_EQ(location.address, 0x1004U);
    }
    EXPECT_EQ(warnings().size(), 1U);
    // Here an early sample fails an assertion instead of returning an error value. The text gives
    // nanoseconds as seconds: -5 becomes -0.000000005 and the base of 1000 becomes 0.000001000.
    EXPECT_EQ(test::assertion_text([&] { (void)find_jitted_code_entry(*wrapper, vm, thread, -5, 0x1004); }),
              "delta: -0.000000005 start: 0.000000000 base: 0.000001000");
    // Jitdump time = sample time - base: 1100 is 100 on the jitdump clock,
    // after the code was loaded at 10; 1005 is 5, before it.
    const auto* entry = find_jitted_code_entry(*wrapper, vm, thread, 1100, 0x1004);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->name, "Hot.step");
    EXPECT_EQ(find_jitted_code_entry(*wrapper, vm, thread, 1005, 0x1004), nullptr);
    // No process for the thread, or no clock for the machine: no entry.
    EXPECT_EQ(find_jitted_code_entry(*wrapper, vm, static_cast<unique_thread_id_t>(999), 2000, 0x1004), nullptr);
    EXPECT_EQ(find_jitted_code_entry(*wrapper, static_cast<vm_uid_t>(7), thread, 2000, 0x1004), nullptr);
}

}  // namespace
}  // namespace corlith::analysis::profile

namespace corlith::analysis::profile {
namespace {

TEST(JitdumpClock, MachinesWithAMonotonicStartGetAClockOnIt) {
    // start 5000, earliest monotonic delta 1000, monotonic start 70000: sample
    // time t is t - 1000 after the machine's start, which the monotonic clock
    // read as 70000.
    db_virtual_machine_timing_t timing{};
    timing.start_offset = 4000;
    timing.earliest_monotonic_delta = 1000;
    // Comes to 66000, which added to the start offset of 4000 gives the expected 70000.
    timing.monotonic_offset = 70000 + 1000 - 5000;
    const auto clock = jitdump_clock_of(timing);
    ASSERT_TRUE(clock);
    // Checks the sum alone, so how the start is split between the two parts is left open.
    EXPECT_EQ(clock->start_parts[0] + clock->start_parts[1], 70000U);
    EXPECT_EQ(clock->base, 0U);
    // A monotonic start that equals the machine's start gives offset 0: still
    // a clock, on which sample time t reads start offset + t.
    timing.monotonic_offset = 0;
    // An offset of 0 must not be taken for an absent one: the presence of the value decides, not
    // whether it is nonzero.
    const auto zero = jitdump_clock_of(timing);
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->start_parts[0] + zero->start_parts[1], 4000U);
    // Only a machine without a monotonic start has no clock.
    timing.monotonic_offset = std::nullopt;
    EXPECT_FALSE(jitdump_clock_of(timing));

    // Machine 1 repeats the first case above, machine 2 has no monotonic start, and machine 3 has
    // one with offset 0.
    const db_virtual_machines_metadata_t machines{{vm_uid_t{1}, db_virtual_machine_timing_t{0, 4000, 1000, 10, false, 66000, 0}},
                                                  {vm_uid_t{2}, db_virtual_machine_timing_t{}},
                                                  {vm_uid_t{3}, db_virtual_machine_timing_t{0, 4000, 1000, 10, false, 0, 0}}};
    const jitdump::jitted_code_map_t code_map;
    const generic_process_model_t processes;
    const jitted_code_map_wrapper_t wrapper = make_jitted_code_map_wrapper(code_map, processes, machines);
    // Machine 2 is left out of the map rather than stored with an empty clock. The size together
    // with the two keys below proves it absent, and a lookup for such a machine finds no entry.
    EXPECT_EQ(wrapper.clocks.size(), 2U);
    EXPECT_TRUE(wrapper.clocks.contains(vm_uid_t{1}));
    EXPECT_TRUE(wrapper.clocks.contains(vm_uid_t{3}));
}

}  // namespace
}  // namespace corlith::analysis::profile
