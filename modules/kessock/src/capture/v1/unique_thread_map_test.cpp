/*
 * Checks tick conversion, the split of tasks into threads and processes, address placement and the
 * exported metadata. Most cases build a header in memory and hand it to a fixture that owns all
 * the map needs. Unique ids are asserted as exact numbers, so the tests also pin the order in
 * which the constructor and later lookups hand them out.
 */
#include "kessock/capture/v1/unique_thread_map.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/assertion.h"
#include "core/codec/codec_exception.h"

namespace corlith::kessock::capture::v1 {
namespace {

using codec::v1::header_data_t;
using codec::v1::mmap_entry_t;
using codec::v1::task_entry_t;

// Base 1000 and a ratio of 1 make each database time the timestamp minus 1000, so 1200 reads as
// 200.
header_data_t header_with(std::vector<task_entry_t> tasks, std::vector<mmap_entry_t> mappings = {}) {
    header_data_t h;
    h.timestamp_base = 1000;
    h.timestamp_multiplier = 1;
    h.timestamp_divisor = 1;
    // The count is taken before the move, which may leave the vector empty.
    h.task_count = static_cast<std::uint32_t>(tasks.size());
    h.tasks = std::move(tasks);
    h.mappings = std::move(mappings);
    h.mapping_count = static_cast<std::uint32_t>(h.mappings.size());
    return h;
}

struct map_fixture_t {
    explicit map_fixture_t(header_data_t h, std::vector<mmap_entry_t> fallback = {})
        : header(std::move(h)), map(header, paths, fallback) {}
    // Members are initialised in declaration order, and the map's constructor uses both header and
    // paths, so these two must stay above map.
    header_data_t header;
    analysis::db::write::executable_path_pool_t paths;
    unique_thread_map_t map;
};

// Returns the text of the failed check, or a marker if nothing was thrown. Other exception types
// pass through and fail the test.
std::string assertion_text(const std::function<void()>& f) {
    try {
        f();
    } catch (const assertion_failure_t& e) {
        return e.what();
    }
    return "no assertion";
}

TEST(DatabaseTime, OneBaseScaledWithoutOverflow) {
    header_data_t h;
    h.timestamp_base = 999900;
    h.timestamp_multiplier = 1;
    h.timestamp_divisor = 1;
    EXPECT_EQ(database_time(h, 1000000), 100u);
    EXPECT_EQ(database_time(h, 1000050), 150u);
    // One tick below the base gives 0 rather than wrapping to a huge value.
    EXPECT_EQ(database_time(h, 999899), 0u);
    h.timestamp_base = 0;
    h.timestamp_multiplier = 125;
    h.timestamp_divisor = 3;
    // (2^62 * 125) overflows 64 bits; the 128-bit product gives the exact quotient.
    EXPECT_EQ(database_time(h, std::uint64_t{3} << 50), std::uint64_t{125} << 50);
    // 24 * 125 / 3 = 1000.
    EXPECT_EQ(database_time(h, 24), 1000u);
    h.timestamp_divisor = 0;
    EXPECT_EQ(database_time(h, 5000), 0u);
    // With divisor 1, 2^62 ticks times 125 stay far above the signed 64-bit limit, so the
    // conversion must throw.
    h.timestamp_divisor = 1;
    try {
        (void)database_time(h, std::uint64_t{1} << 62);
        FAIL() << "accepted a time beyond 2^63";
    } catch (const codec_exception_t& e) {
        EXPECT_EQ(e.codec_code(), codec_error_code_t::invalid_kessock_header);
        EXPECT_EQ(std::string(e.what()), "record timestamp out of range: Invalid kessock header data");
    }
}

// With no tasks and no mappings, only the default process exists, and a task met later joins it as
// a thread.
TEST(UniqueThreadMap, WithoutTasksOneBareMetalProcess) {
    map_fixture_t f(header_with({}));
    ASSERT_EQ(f.map.threads.size(), 1u);
    const unique_thread_t* process = f.map.find_thread(1);
    ASSERT_NE(process, nullptr);
    EXPECT_EQ(process->name, "Bare-Metal Process");
    EXPECT_EQ(process->parent_utid, 1u);
    // No header entry supplies a time for the default process, so its first_seen is still the
    // unknown marker.
    EXPECT_EQ(process->first_seen, unknown_time);
    EXPECT_TRUE(f.map.single_process);
    // Task 5 is new and takes the first id after the default process; 70 is stored as it is,
    // without the base being subtracted.
    EXPECT_EQ(f.map.mark_task_seen(70, 5), 2u);
    const unique_thread_t* unknown = f.map.find_thread(2);
    ASSERT_NE(unknown, nullptr);
    EXPECT_EQ(unknown->name, "Unknown task");
    EXPECT_EQ(unknown->parent_utid, 1u);
    EXPECT_EQ(unknown->first_seen, 70u);
    EXPECT_TRUE(unknown->seen);
    EXPECT_EQ(f.map.mark_task_seen(90, 5), 2u);
    // An earlier time after 90 must not pull last_seen back.
    EXPECT_EQ(f.map.mark_task_seen(80, 5), 2u);
    EXPECT_EQ(f.map.find_thread(2)->last_seen, 90u);
    // Three calls for the same task use up just one id.
    EXPECT_EQ(f.map.next_utid, 3u);
}

TEST(UniqueThreadMap, TasksAreThreadsOrProcessesByTheMappings) {
    {
        // The second entry of task 0 is no duplicate error: entries of task 0 are never
        // registered, and only the first one lends its name.
        map_fixture_t f(header_with({{1500, 0, "main"}, {1200, 3, "worker"}, {1600, 0, "again"}}));
        EXPECT_EQ(f.map.find_thread(1)->name, "main");
        EXPECT_EQ(f.map.find_thread(1)->first_seen, unknown_time);  // task 0's timestamp is not used
        const unique_thread_t* worker = f.map.find_thread(2);
        ASSERT_NE(worker, nullptr);
        EXPECT_EQ(worker->name, "worker");
        EXPECT_EQ(worker->parent_utid, 1u);
        EXPECT_EQ(worker->first_seen, 200u);
        EXPECT_EQ(f.map.threads.size(), 2u);
    }
    {
        // One mapping in the header is enough to make listed tasks processes, and the unknown task
        // 9 then becomes its own process too.
        map_fixture_t f(header_with({{1500, 0, "main"}, {1200, 3, "worker"}},
                                    {{1100, 3, 0x1000, 0x100, 0, "/bin/worker"}}));
        EXPECT_FALSE(f.map.single_process);
        EXPECT_EQ(f.map.find_thread(2)->parent_utid, 2u);
        EXPECT_EQ(f.map.mark_task_seen(5, 9), 3u);
        EXPECT_EQ(f.map.find_thread(3)->parent_utid, 3u);
    }
    {
        // Task 7 appears only in the mappings: a process without a name from
        // its earliest mapping time.
        map_fixture_t f(header_with({{900, 2, "two"}}, {{1400, 7, 0x2000, 0x100, 0x40, "/bin/seven"},
                                                        {1300, 7, 0x3000, 0x100, 0x80, "/bin/seven"}}));
        // Listed tasks are numbered first, so task 2 has id 2 and the mapping-only task 7 gets 3.
        const std::uint64_t utid = f.map.task_utids.at(7);
        EXPECT_EQ(utid, 3u);
        const unique_thread_t* seven = f.map.find_thread(utid);
        EXPECT_EQ(seven->name, "");
        // The earlier mapping counts: 1300 - 1000 = 300.
        EXPECT_EQ(seven->first_seen, 300u);
        EXPECT_EQ(seven->parent_utid, utid);
        EXPECT_EQ(seven->mappings.size(), 2u);
        EXPECT_EQ(f.map.find_thread(2)->first_seen, 0u);  // below the base
    }
}

TEST(UniqueThreadMap, DuplicateTasksAreRefused) {
    // The second entry of task 4 cannot be inserted, and the expected text is the checked
    // expression itself.
    EXPECT_EQ(assertion_text([] { map_fixture_t f(header_with({{0, 4, "a"}, {0, 4, "b"}})); }), "inserted");
}

// Walks the edges of each mapping. The one at 0x1000 is 0x100 long, so 0x10FF is the last address
// inside and 0x1100 the first outside.
TEST(UniqueThreadMap, AddressesArePlacedInTheProcessImages) {
    // Without header mappings, the fallback list goes to the default process.
    map_fixture_t f(header_with({{1000, 3, "worker"}}),
                    {{0, 0, 0x1000, 0x100, 0x40, "/bin/app"}, {0, 0, 0x2000, 0x80, 0, "/lib/libc.so"},
                     {0, 0, 0x3000, 0x80, 0, "/dir/"}});
    const auto& mappings = f.map.find_thread(1)->mappings;
    ASSERT_EQ(mappings.size(), 2u);  // the directory name gives no path and is dropped
    struct case_t {
        std::uint64_t address;
        std::uint64_t placed;
        const char* image;
    };
    for (const case_t c : {case_t{0xFFF, 0xFFF, nullptr}, case_t{0x1000, 0x40, "/bin/app"},
                           case_t{0x10FF, 0x13F, "/bin/app"}, case_t{0x1100, 0x1100, nullptr},
                           case_t{0x2010, 0x10, "/lib/libc.so"}, case_t{0x3010, 0x3010, nullptr}}) {
        // The worker thread samples in its process's images.
        const auto [placed, path] = f.map.place_address(2, c.address);
        EXPECT_EQ(placed, c.placed) << c.address;
        if (c.image == nullptr) {
            EXPECT_EQ(path, nullptr) << c.address;
        } else {
            ASSERT_NE(path, nullptr) << c.address;
            EXPECT_EQ(path->path, c.image);
        }
    }
    // An unknown thread id has no process to search, so there is no path even for a mapped
    // address.
    EXPECT_EQ(f.map.place_address(99, 0x1000).second, nullptr);
}

TEST(UniqueThreadMap, ApplicationsMetadataWithTheIdleProcess) {
    // The single mapping makes all three tasks processes. Task 0xFFFFFFFF takes the id the idle
    // process would try first.
    map_fixture_t f(header_with({{0, 0, "main"}, {1000, 0xFFFFFFFF, "high"}, {1100, 3, "quiet"}},
                                {{1000, 0xFFFFFFFF, 0x1000, 0x10, 0, "/bin/high"}}));
    // utids: main 1, high 2, quiet 3; next_utid 4.
    (void)f.map.mark_task_seen(500, 0xFFFFFFFF);
    (void)f.map.mark_task_seen(40, 0);
    analysis::generic_process_model_t model;
    f.map.fill_applications_metadata(model, 0);
    // Three processes from the tasks and the idle one.
    ASSERT_EQ(model.processes().size(), 4u);
    const auto* idle = model.find_process(unique_process_id_t{4});
    ASSERT_NE(idle, nullptr);
    EXPECT_EQ(idle->name, "idle");
    // 0xFFFFFFFF belongs to a real task, so the idle search steps down by one.
    EXPECT_EQ(idle->process_id, 0xFFFFFFFEu);
    const auto& idle_thread = idle->threads.at(unique_thread_id_t{0});
    EXPECT_TRUE(idle_thread.is_idle && idle_thread.is_active);
    // The latest of the last-seen times 40, 500 and 100.
    EXPECT_EQ(idle_thread.end_timestamp, 500);
    // Processes in ascending unique thread id get 5, 6, 7.
    EXPECT_EQ(model.find_process(unique_process_id_t{5})->name, "main");
    EXPECT_EQ(model.find_process(unique_process_id_t{6})->process_id, 0xFFFFFFFFu);
    const auto* quiet = model.find_process(unique_process_id_t{7});
    ASSERT_NE(quiet, nullptr);
    const auto& quiet_thread = quiet->threads.at(unique_thread_id_t{3});
    // Task 3 is listed but never marked, so it is exported as unobserved with its header time,
    // 1100 - 1000 = 100.
    EXPECT_TRUE(quiet_thread.is_unobserved);
    EXPECT_FALSE(quiet_thread.is_active);
    EXPECT_EQ(quiet_thread.start_timestamp, 100);

    map_fixture_t lonely(header_with({}));
    analysis::generic_process_model_t alone;
    lonely.map.fill_applications_metadata(alone, 0);
    // Only id 1 is in use here, so the idle process gets 2. No thread was ever seen, which leaves
    // the end at -1.
    EXPECT_EQ(alone.find_process(unique_process_id_t{2})->threads.at(unique_thread_id_t{0}).end_timestamp, -1);
    EXPECT_EQ(alone.find_process(unique_process_id_t{2})->process_id, 0xFFFFFFFFu);
}

}  // namespace
}  // namespace corlith::kessock::capture::v1
