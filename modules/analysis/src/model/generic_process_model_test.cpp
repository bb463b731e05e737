/*
 * Exercises the process model through its free functions with small hand-picked ids: stored fields
 * and lookups, the time range a process derives from its threads, the assertions raised for broken
 * id rules, the secondary indexes, and the answers for unknown ids. Each test builds its own
 * model, and so does each row of the two tables, so no state passes from one case to the next.
 */
#include "analysis/model/generic_process_model.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/assertion.h"

namespace corlith::analysis {
namespace {

constexpr std::int64_t max_time = unknown_end_timestamp;

unique_process_id_t P(std::uint64_t v) {
    return unique_process_id_t{v};
}
unique_thread_id_t T(std::uint64_t v) {
    return unique_thread_id_t{v};
}

// The unique thread id doubles as the thread id, and the default range of -1 to max_time is the
// one used for unknown times.
thread_properties_t& add_thread(generic_process_model_t& model, std::uint64_t upid, std::uint64_t utid,
                                std::int64_t start = -1, std::int64_t end = max_time) {
    return process_model_add_thread(model, P(upid), T(utid), static_cast<std::int32_t>(utid), false, false, false,
                                    "t", start, end, true);
}

TEST(GenericProcessModel, AddedRecordsKeepTheirFieldsAndLookupsFindThem) {
    generic_process_model_t model;
    process_properties_t& process = process_model_add_process(model, P(10), 7, 1234, P(3), "app");
    EXPECT_EQ(process.vm_uid, 7U);
    EXPECT_EQ(process.process_id, 1234U);
    EXPECT_EQ(process.parent, P(3));
    EXPECT_EQ(process.name, "app");
    // The negative thread id shows that the signed value is kept.
    thread_properties_t& thread =
        process_model_add_thread(model, P(10), T(11), -5, true, true, true, "worker", 3, 8, true);
    EXPECT_EQ(thread.thread_id, -5);
    EXPECT_EQ(thread.name, "worker");
    EXPECT_TRUE(thread.is_kernel);
    EXPECT_TRUE(thread.is_idle);
    EXPECT_TRUE(thread.is_unobserved);
    EXPECT_TRUE(thread.is_active);

    EXPECT_EQ(process_model_find_process(model, P(10)), &process);
    // 11 is the number of the thread, and a lookup by process must not find it.
    EXPECT_EQ(process_model_find_process(model, P(11)), nullptr);
    const auto [owner, found] = process_model_find_thread(model, T(11));
    EXPECT_EQ(owner, P(10));
    EXPECT_EQ(found, &thread);
    EXPECT_EQ(process_model_process_id_of_thread(model, T(11)), 1234U);
    // References stay valid while more records are added.
    for (std::uint64_t i = 100; i < 400; ++i) {
        // Ids 100 to 399 stay clear of process 10 and thread 11, so no uniqueness check fires, and
        // 300 additions would expose a container that moves its elements as it grows.
        process_model_add_process(model, P(i), 0, static_cast<std::uint32_t>(i), std::nullopt, "");
    }
    EXPECT_EQ(process_model_find_thread(model, T(11)).second, &thread);
    EXPECT_EQ(process.name, "app");
}

TEST(GenericProcessModel, ProcessTimeRangeSpansItsThreads) {
    struct case_t {
        const char* name;
        std::vector<std::pair<std::int64_t, std::int64_t>> threads;
        std::int64_t start;
        std::int64_t end;
    };
    // Each row lists thread ranges in the order they are added. The first row shows the -1 a
    // process starts with; in the second that start becomes 5 instead of surviving as the minimum.
    // The last row would fail if the newest thread's range simply replaced the old one.
    const case_t cases[] = {
        {"no threads", {}, -1, -1},
        {"one thread", {{5, 9}}, 5, 9},
        {"two threads", {{5, 9}, {2, 7}}, 2, 9},
        {"unknown range widens", {{5, 9}, {-1, max_time}}, -1, max_time},
        {"later thread inside", {{2, 20}, {5, 9}}, 2, 20},
    };
    for (const case_t& c : cases) {
        generic_process_model_t model;
        process_model_add_process(model, P(1), 0, 1, std::nullopt, "p");
        // Thread ids start at 100 to keep clear of process 1, since the two kinds of id may not
        // share a number.
        std::uint64_t utid = 100;
        for (const auto& [start, end] : c.threads) {
            add_thread(model, 1, utid++, start, end);
        }
        const process_properties_t* process = process_model_find_process(model, P(1));
        ASSERT_NE(process, nullptr);
        EXPECT_EQ(process->start_timestamp, c.start) << c.name;
        EXPECT_EQ(process->end_timestamp, c.end) << c.name;
    }
}

TEST(GenericProcessModel, ViolatedInvariantsRaiseTheirAssertions) {
    struct case_t {
        const char* expected;
        std::function<void(generic_process_model_t&)> steps;
    };
    const case_t cases[] = {
        {"inserted",
         [](generic_process_model_t& m) {
             process_model_add_process(m, P(1), 0, 1, std::nullopt, "a");
             process_model_add_process(m, P(1), 0, 2, std::nullopt, "b");
         }},
        {"utid_to_upid.count(unique_thread_id_t(upid)) == 0",
         [](generic_process_model_t& m) {
             // Thread 2 is added while its number is free, so it is the later process 2 that trips
             // the check.
             process_model_add_process(m, P(1), 0, 1, std::nullopt, "a");
             add_thread(m, 1, 2);
             process_model_add_process(m, P(2), 0, 2, std::nullopt, "b");
         }},
        {"it != processes.end()", [](generic_process_model_t& m) { add_thread(m, 9, 10); }},
        {"utid is not unique",
         [](generic_process_model_t& m) {
             process_model_add_process(m, P(1), 0, 1, std::nullopt, "a");
             process_model_add_process(m, P(2), 0, 2, std::nullopt, "b");
             // Thread 5 is taken in process 1 first; asking for it in another process does not
             // make it free.
             add_thread(m, 1, 5);
             add_thread(m, 2, 5);
         }},
        {"processes.count(unique_process_id_t(utid)) == 0",
         [](generic_process_model_t& m) {
             // The reverse order of the earlier clash: process 2 exists first, so thread 2 is
             // refused.
             process_model_add_process(m, P(1), 0, 1, std::nullopt, "a");
             process_model_add_process(m, P(2), 0, 2, std::nullopt, "b");
             add_thread(m, 1, 2);
         }},
    };
    for (const case_t& c : cases) {
        generic_process_model_t model;
        try {
            c.steps(model);
            // Reached only when the steps raised nothing. It is not fatal, so the remaining rows
            // still run.
            ADD_FAILURE() << "no failure for " << c.expected;
        } catch (const assertion_failure_t& failure) {
            EXPECT_STREQ(failure.what(), c.expected);
            // The path is spelled out, so it has to follow when the implementation file is moved.
            EXPECT_EQ(failure.location().file_name(), "modules/analysis/src/model/generic_process_model.cpp");
        }
    }
}

TEST(GenericProcessModel, SecondaryIndexes) {
    generic_process_model_t model;
    // 30 goes in before 20, so finding 20 first below shows an order by id and not by insertion.
    process_model_add_process(model, P(30), 0, 1234, P(5), "b");
    process_model_add_process(model, P(20), 0, 1234, P(99), "a");
    process_model_add_process(model, P(40), 0, 77, P(20), "c");
    process_model_add_process(model, P(41), 0, 78, P(20), "d");

    EXPECT_EQ(process_model_processes_with_process_id(model, 1234), (std::set{P(20), P(30)}));
    EXPECT_EQ(*process_model_processes_with_process_id(model, 1234).begin(), P(20));
    EXPECT_TRUE(process_model_processes_with_process_id(model, 1).empty());
    EXPECT_EQ(process_model_child_processes(model, P(20)), (std::set{P(40), P(41)}));
    // Parents need not be in the model.
    EXPECT_EQ(process_model_child_processes(model, P(99)), std::set{P(20)});
    EXPECT_EQ(process_model_child_processes(model, P(5)), std::set{P(30)});
    EXPECT_TRUE(process_model_child_processes(model, P(40)).empty());
}

TEST(GenericProcessModel, UnknownIdsGiveEmptyAnswers) {
    generic_process_model_t model;
    // One process is present, so the misses below come from unknown ids and not from an empty
    // model.
    process_model_add_process(model, P(1), 0, 55, std::nullopt, "a");
    const auto [owner, thread] = process_model_find_thread(model, T(2));
    EXPECT_EQ(owner, P(0));
    EXPECT_EQ(thread, nullptr);
    EXPECT_EQ(process_model_process_id_of_thread(model, T(2)), 0U);
    EXPECT_EQ(process_model_find_process(model, P(2)), nullptr);
}

}  // namespace
}  // namespace corlith::analysis
