// Binning throughput of a counter series against a decode-only pass over the
// same stream in the same run.
//   bench_counter_binning [folder] [records]
// Writes one synthetic counter stream of (default) 10^7 records over 16
// devices and threads, contiguous per key, then runs each pass in a child
// process of its own: decode only (the reader and the record decoding), the
// delta binning and the absolute binning, each at bin durations 10^6 and
// 10^7. Prints records/s, the peak resident set of the child and the ratio
// to the decode-only pass.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "analysis/db/write/counters/counter_event_stream_consumer.h"
#include "analysis/report/timeline/absolute_counter_processor.h"
#include "analysis/report/timeline/delta_counter_binner.h"
#include "core/filesystem_utils.h"
#include "core/output_stream.h"
#include "db/db_feature_flags.h"
#include "db/read/db_structure_base.h"
#include "db/read/db_sorted_stream_reader.h"
#include "db/write/db_lock_strategy.h"
#include "db/write/db_structure_base.h"

namespace {

using namespace corlith;
using clock_type = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The enum has no named values; any 64-bit number can be a key, such as the bench_key_t{8} that
// writing and reading must agree on.
enum class bench_key_t : std::uint64_t {};
using root_t = db::write::db_root_base_t<bench_key_t, db::write::single_threaded_writer_strategy_t>;
using read_root_t = db::read::db_root_base_t<bench_key_t>;

constexpr std::uint64_t key_count = 16;
// With 16 keys in turn, a key gets a record every 160 ns, so a bin of 10^6 ns takes 6 250 records
// of each key.
constexpr std::int64_t step = 10;  // ns between records

// Runs in the parent before any fork, so all passes read the same finished files.
void write_series(const fs::path& folder, std::uint64_t records) {
    auto root = root_t::create(db::no_feature_flags_t{},
                               std::shared_ptr<output_file_stream_t>(open_output_stream(folder / "index.db")),
                               std::shared_ptr<output_file_stream_t>(open_output_stream(folder / "data.db")));
    auto stream = root->add_directory(bench_key_t{8}).add_directory(1).open_stream(0);
    // xorshift never leaves zero, so the seed must not be zero. Being fixed, it gives the same
    // values in every run.
    std::uint64_t state = 88172645463325252ULL;
    for (std::uint64_t i = 0; i < records; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        // Key 6, for example, becomes 6 / 4 = 1 and 6 % 4 + 100 = 102. The 160 ns passed as step *
        // key_count is the distance between two records of one key, so its intervals join without
        // gaps.
        const std::uint64_t key = i % key_count;
        analysis::db::write::counter_value_stream_encoder_t<root_t::stream_type>::write(
            *stream, static_cast<std::int64_t>(i) * step, i, static_cast<std::uint32_t>(key / 4), key % 4 + 100,
            step * static_cast<std::int64_t>(key_count), static_cast<std::int64_t>(state % 1000));
    }
    stream->close();
    root->close();
}

struct pass_result_t {
    double seconds = 0;
    long max_rss_kib = 0;
};

/// Runs `pass` in a child; its time (sent back through a pipe) and the
/// child's peak resident set.
pass_result_t run_child(const std::function<void()>& pass) {
    int fds[2];
    if (::pipe(fds) != 0) {
        std::perror("pipe");
        std::exit(1);
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        // The clock starts inside the child, so the fork is not counted, but opening the reader
        // is, in the decode pass as in the binning passes.
        const auto start = clock_type::now();
        pass();
        const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
        (void)!::write(fds[1], &seconds, sizeof seconds);
        ::_exit(0);
    }
    ::close(fds[1]);
    pass_result_t result;
    // Blocks until the child has sent its time. A child that ends early closes its end of the pipe
    // without writing, the read comes up short and the whole bench stops.
    if (::read(fds[0], &result.seconds, sizeof result.seconds) != sizeof result.seconds) {
        std::fprintf(stderr, "pass failed\n");
        std::exit(1);
    }
    ::close(fds[0]);
    int status = 0;
    rusage usage{};
    ::wait4(child, &status, 0, &usage);
    // wait4 reports the usage of this one child, so an earlier pass with a higher peak cannot show
    // here. Linux gives ru_maxrss in KiB.
    result.max_rss_kib = usage.ru_maxrss;
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "bench_counter_binning";
    const std::uint64_t records = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 10'000'000ULL;
    // The folder is wiped here and again at the end, so a folder given on the command line must
    // hold nothing worth keeping.
    fs::remove_all(folder);
    fs::create_directories(folder);
    write_series(folder, records);

    const auto open_reader = [&] {
        // Static so that the root outlives this call, since the returned reader is made from it.
        // Each child calls this once and sets its own copy after the fork.
        static std::unique_ptr<read_root_t> root;
        root = std::make_unique<read_root_t>(
            read_root_t::open(db::no_feature_flags_t{}, folder / "index.db", folder / "data.db"));
        // The lookups are dereferenced directly and rely on the path 8, 1, 0 that write_series
        // created.
        const auto top = root->find_top_directory(bench_key_t{8});
        const auto series = root->find_directory(*top, 1);
        return db::read::open_sorted_stream_reader(*root, *root->find_stream(*series, 0));
    };
    const cancellation_predicate_t cancellation;

    const pass_result_t decode = run_child([&] {
        auto reader = open_reader();
        std::int64_t sum = 0;
        for (; reader.valid(); reader.advance()) {
            sum += analysis::report::decode_counter_stream_record(reader.bytes()).value + reader.entry().timestamp;
        }
        // Using the sum keeps the compiler from dropping the decoding. With the default records
        // the timestamps alone add up to about 5 * 10^14, so nothing is printed.
        if (sum == 42) {
            std::puts("");
        }
    });
    std::printf("records: %llu\n", static_cast<unsigned long long>(records));
    std::printf("%-26s %14.0f records/s  peak RSS %7ld KiB\n", "decode only", records / decode.seconds,
                decode.max_rss_kib);
    for (const std::int64_t duration : {1'000'000LL, 10'000'000LL}) {
        for (const bool delta : {true, false}) {
            // Each pass writes to a folder of its own, such as out-1000000-delta, so none meets
            // the output of another.
            const fs::path out = folder / ("out-" + std::to_string(duration) + (delta ? "-delta" : "-absolute")) /
                                 "counter.parquet";
            const pass_result_t result = run_child([&] {
                auto reader = open_reader();
                // The last argument of the absolute binning is 10^8 ns by default, one step after
                // the last record's timestamp of 99 999 990.
                const bool complete =
                    delta ? analysis::report::bin_delta_counter_series(reader, out, duration, cancellation)
                          : analysis::report::bin_absolute_counter_series(reader, 1, out, duration, cancellation,
                                                                          static_cast<std::int64_t>(records) * step);
                // Leaves before run_child can send the time, which is how the parent learns that
                // the binning did not complete.
                if (!complete) {
                    std::exit(1);
                }
            });
            const std::string name = std::string(delta ? "delta" : "absolute") + " D=" + std::to_string(duration);
            std::printf("%-26s %14.0f records/s  peak RSS %7ld KiB  time ratio to decode %.2f\n", name.c_str(),
                        records / result.seconds, result.max_rss_kib, result.seconds / decode.seconds);
        }
    }
    fs::remove_all(folder);
    return 0;
}
