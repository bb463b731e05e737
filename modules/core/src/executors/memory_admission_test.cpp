#include "core/executors/memory_admission.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace corlith {
namespace {

/// A step of a run: `piece` ends, or with `estimate` is estimated anew while
/// it runs.
struct step_t {
    std::size_t piece = 0;
    std::optional<std::uint64_t> estimate;
};

/// Starts pieces while any may start, then takes the steps one by one,
/// starting what may start after each: the pieces in the order they started,
/// a "|" after each round.
std::string starts_with_steps(const std::vector<std::uint64_t>& estimates, std::uint64_t budget, std::size_t most,
                              const std::vector<step_t>& steps) {
    memory_admission_t admission(estimates, budget, most);
    std::string started;
    const auto start_all = [&] {
        for (std::optional<std::size_t> next = admission.start_next(); next; next = admission.start_next()) {
            started += std::to_string(*next) + " ";
        }
        started += "|";
    };
    start_all();
    for (const step_t& step : steps) {
        if (step.estimate) {
            admission.revise(step.piece, *step.estimate);
        } else {
            admission.finish(step.piece);
        }
        start_all();
    }
    return started;
}

/// As above, where the steps end the pieces of `ends` one by one.
std::string starts_of(const std::vector<std::uint64_t>& estimates, std::uint64_t budget, std::size_t most,
                      const std::vector<std::size_t>& ends) {
    std::vector<step_t> steps;
    for (const std::size_t end : ends) {
        steps.push_back({end, std::nullopt});
    }
    return starts_with_steps(estimates, budget, most, steps);
}

TEST(memory_admission, PiecesStartWhileTheirEstimatesFitTheBudgetTogether) {
    constexpr std::uint64_t unlimited = std::numeric_limits<std::uint64_t>::max();
    constexpr std::size_t any = std::numeric_limits<std::size_t>::max();
    struct row_t {
        const char* what;
        std::vector<std::uint64_t> estimates;
        std::uint64_t budget;
        std::size_t most;
        std::vector<std::size_t> ends;
        const char* starts;
    };
    const std::vector<row_t> rows = {
        {"all fit", {3, 3, 3}, 10, any, {}, "0 1 2 |"},
        {"the budget exactly", {5, 5, 1}, 10, any, {0}, "0 1 |2 |"},
        {"a later one fits where the next does not", {6, 5, 4}, 10, any, {0, 2}, "0 2 |1 ||"},
        {"one larger than the budget runs alone", {20, 1, 1}, 10, any, {0}, "0 |1 2 |"},
        {"nothing starts beside one over the budget, not even an empty one", {20, 0}, 10, any, {0}, "0 |1 |"},
        {"the larger one waits until all others end", {4, 20, 4}, 10, any, {0, 2}, "0 2 ||1 |"},
        {"at most so many at once", {1, 1, 1, 1}, 10, 2, {1, 0}, "0 1 |2 |3 |"},
        {"an unlimited budget", {unlimited / 2, unlimited / 2, unlimited / 2}, unlimited, any, {}, "0 1 |"},
        {"a budget of nothing runs one at a time", {1, 1}, 0, any, {0}, "0 |1 |"},
        {"no pieces", {}, 10, any, {}, "|"},
    };
    for (const row_t& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(starts_of(row.estimates, row.budget, row.most, row.ends), row.starts);
    }
}

TEST(memory_admission, WhatRunsIsCountedUntilItEnds) {
    memory_admission_t admission({4, 4}, 4);
    EXPECT_TRUE(admission.waiting());
    EXPECT_EQ(admission.start_next(), 0U);
    EXPECT_EQ(admission.running(), 1U);
    EXPECT_TRUE(admission.waiting());
    EXPECT_EQ(admission.start_next(), std::nullopt);
    admission.finish(0);
    EXPECT_EQ(admission.running(), 0U);
    EXPECT_EQ(admission.start_next(), 1U);
    EXPECT_FALSE(admission.waiting());
    EXPECT_EQ(admission.start_next(), std::nullopt);
    // A later piece taken ahead of the next in order leaves that one waiting.
    memory_admission_t skipping({6, 5, 4}, 10);
    EXPECT_EQ(skipping.start_next(), 0U);
    EXPECT_EQ(skipping.start_next(), 2U);
    EXPECT_TRUE(skipping.waiting());
    skipping.finish(0);
    EXPECT_EQ(skipping.start_next(), 1U);
    EXPECT_FALSE(skipping.waiting());
    EXPECT_FALSE(memory_admission_t({}, 10).waiting());
}

TEST(memory_admission, ALoweredEstimateMakesRoomWhileItsPieceRuns) {
    struct row_t {
        const char* what;
        std::vector<std::uint64_t> estimates;
        std::uint64_t budget;
        std::vector<step_t> steps;
        const char* starts;
    };
    const std::vector<row_t> rows = {
        {"the next starts once the running one is estimated lower", {8, 6}, 10, {{0, 4}, {0, {}}}, "0 |1 ||"},
        {"a lowered estimate that still leaves too little room", {8, 6}, 10, {{0, 5}, {0, {}}}, "0 ||1 |"},
        {"a higher estimate is not taken", {4, 6, 6}, 10, {{0, 9}, {1, {}}}, "0 1 ||2 |"},
        {"one over the budget lowered into it lets others start", {20, 3}, 10, {{0, 7}}, "0 |1 |"},
        {"what ends counts as its lowered estimate", {8, 6, 6}, 10, {{0, 4}, {1, {}}, {0, {}}}, "0 |1 |2 ||"},
        {"a piece not started keeps its estimate", {8, 6}, 10, {{1, 1}, {0, {}}}, "0 ||1 |"},
    };
    for (const row_t& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(starts_with_steps(row.estimates, row.budget, std::numeric_limits<std::size_t>::max(), row.steps),
                  row.starts);
    }
    // What runs counts each piece at its lowered estimate: nothing is left
    // counted once every piece has ended.
    memory_admission_t admission({8, 8}, 10);
    ASSERT_EQ(admission.start_next(), 0U);
    admission.revise(0, 2);
    ASSERT_EQ(admission.start_next(), 1U);
    admission.finish(0);
    admission.finish(1);
    EXPECT_EQ(admission.running(), 0U);
    EXPECT_EQ(admission.start_next(), std::nullopt);
}

}  // namespace
}  // namespace corlith
