// Writes the seeds of the database-files fuzzer: databases made by the
// writer from random plans, and spoiled copies of them.
//   db_files_seed_writer <output folder>
#include <cstdio>
#include <filesystem>
#include <string>

#include "core/output_stream.h"
#include "db/write/db_lock_strategy.h"
#include "fuzz/db_files_input.h"
#include "modules/db/src/testing/db_round_trip.h"

namespace {

using corlith::db::testing::bytes_t;

// The replay test picks up files ending in ".bin" and reads the expected outcome from the name up
// to its first dash, so name has to begin with that outcome.
void put(const std::filesystem::path& folder, const std::string& name, const bytes_t& index, const bytes_t& data) {
    const auto input = corlith::fuzz::join_db_files_input(index, data);
    auto out = corlith::open_output_stream(folder / (name + ".bin"));
    out->write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
    corlith::file_buffer_close(*out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    std::filesystem::create_directories(folder);
    const auto scratch = corlith::db::testing::make_temp();
    const auto index_path = scratch.path() / "index.db";
    const auto data_path = scratch.path() / "data.db";
    // The same two scratch paths serve all four plans, so both files are read back into memory
    // before the next round writes there again.
    for (std::uint64_t seed = 1; seed <= 4; ++seed) {
        corlith::db::testing::plan_limits limits;
        limits.streams = seed;
        // The fourth plan may have up to 140 records where the others stop at 12, so one seed can
        // hold far more index entries.
        limits.max_records = seed == 4 ? 140 : 12;
        limits.items = 3;
        limits.large_one_in = 0;
        const auto plan = corlith::db::testing::make_plan(seed, limits);
        corlith::db::testing::write_plan<corlith::db::write::single_threaded_writer_strategy_t>(
            plan, index_path, data_path, 1, corlith::db::no_feature_flags_t{}, true);
        const bytes_t index = corlith::db::testing::read_file(index_path);
        const bytes_t data = corlith::db::testing::read_file(data_path);
        const std::string name = "plan" + std::to_string(seed);
        put(folder, "ok-" + name, index, data);
        if (seed == 1) {
            // The same database with data.db cut short, and with its index cut
            // inside the last record.
            put(folder, "assert-" + name + "-short-data", index, bytes_t(data.begin(), data.begin() + data.size() / 2));
            // The length prefix is computed from the shortened index, so data still starts at the
            // right place and the cut is the sole damage.
            put(folder, "assert-" + name + "-cut-index", bytes_t(index.begin(), index.end() - 1), data);
            bytes_t foreign = index;
            // Changing the first byte spoils the header itself, which is expected to end as a
            // codec error, unlike the cut files, which are expected to end in an assertion
            // failure.
            foreign[0] = 'X';
            put(folder, "codec-" + name + "-foreign-header", foreign, data);
            // The index is intact here, but its records point into an empty data file.
            put(folder, "assert-" + name + "-no-data", index, {});
        }
    }
    return 0;
}
