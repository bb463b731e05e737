// Random databases written by the writer and read back by the readers.
#include <gtest/gtest.h>

#include "db/write/db_lock_strategy.h"
#include "testing/db_round_trip.h"

namespace corlith::db::testing {
namespace {

class round_trip_test : public ::testing::TestWithParam<std::uint64_t> {
protected:
    [[nodiscard]] std::filesystem::path index_path() const { return dir_.path() / "index.db"; }
    [[nodiscard]] std::filesystem::path data_path() const { return dir_.path() / "data.db"; }

    temporary_directory_t dir_ = make_temp();
};

TEST_P(round_trip_test, single_threaded) {
    const auto plan = make_plan(GetParam());
    write_plan<write::single_threaded_writer_strategy_t>(plan, index_path(), data_path(), 1,
                                                          dbgen_feature_flags_t(true, true, true, true, true));
    verify_plan(plan, index_path(), data_path(), true);
}

TEST_P(round_trip_test, eight_threads) {
    const auto plan = make_plan(GetParam() + 1000);
    write_plan<write::multi_threaded_writer_strategy_t>(plan, index_path(), data_path(), 8, no_feature_flags_t{});
    verify_plan(plan, index_path(), data_path(), false);
}

INSTANTIATE_TEST_SUITE_P(seeds, round_trip_test, ::testing::Values(1, 2, 3, 4, 5, 6));

}  // namespace
}  // namespace corlith::db::testing
