// The timeline report of a synthetic capture on 16 workers.
//   bench_timeline_report [folder] [series] [records per series] [keep]
//                         [raw|floor]
// With a fourth argument other than "-", the timeline files of the {0} run
// are copied to that directory (for comparing the files of two builds byte
// for byte); with a fifth argument "raw", only the {0} run is timed (for a
// profile of the raw phase alone); with "floor", the {0} run is timed after
// a write-only pass: rows like the capture's, made in memory and written
// through the raw counter writer, one executor task per series on the
// report's workers (the Parquet writing alone, what the raw phase costs
// beyond decoding the records; the median of three passes). On one core
// with one worker's worth of parallelism:
// `taskset -c <cpu> bench_timeline_report ...` (the 16 workers then share
// that core).
// Writes an analysis database of (default) 200 delta counter series of 10^6
// records each under root 8, with their descriptions, then times
// generate_timeline_report for the bin durations {0}, {10^6, 10^7} and
// {0, 10^6, 10^7}, and a decode-only pass over the same streams on one
// thread (the reader and the record decoding, what the raw phase must do at
// least; the median of three passes). Prints wall time, CPU time over wall
// time against 16 cores, and the raw phase's ratio to the decode-only pass.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "analysis/capture_services.h"
#include "analysis/db/read/db_metadata_model.h"
#include "analysis/db/write/counters/counter_event_stream_consumer.h"
#include "analysis/db/write/metadata/db_counter_metadata_writer.h"
#include "analysis/report/cam_parquet_file_generation.h"
#include "analysis/report/timeline/delta_counter_binner.h"
#include "analysis/report/timeline_parquet_generator/timeline_parquet_generator.h"
#include "core/capture_directory.h"
#include "core/executors/simple_thread_executor.h"
#include "core/filesystem_utils.h"
#include "core/mapped_file.h"
#include "core/output_stream.h"
#include "db/db_feature_flags.h"
#include "db/read/db_metadata_file.h"
#include "db/read/db_sorted_stream_reader.h"
#include "db/write/db_lock_strategy.h"
#include "db/write/db_structure_base.h"

namespace {

using namespace corlith;
using clock_type = std::chrono::steady_clock;
namespace fs = std::filesystem;

using root_t = db::write::db_root_base_t<std::uint64_t, db::write::single_threaded_writer_strategy_t>;
constexpr std::uint32_t workers = 16;
constexpr std::int64_t step = 10;  // between records of one series

const db::dbgen_feature_flags_t flags(false, true, false, true, true);

void write_text(const fs::path& path, const std::string& text) { write_file_atomically(path, text); }

void write_capture(const analysis::capture_directory_t& capture, std::uint64_t series, std::uint64_t records) {
    const fs::path db = capture.database_directory();
    fs::create_directories(db);
    auto root = root_t::create(flags, std::shared_ptr<output_file_stream_t>(open_output_stream(capture.index_file())),
                               std::shared_ptr<output_file_stream_t>(open_output_stream(capture.data_file())));
    std::uint64_t state = 88172645463325252ULL;
    for (std::uint64_t s = 1; s <= series; ++s) {
        auto stream = root->add_directory(8).add_directory(s).open_stream(0);
        for (std::uint64_t i = 0; i < records; ++i) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            analysis::db::write::counter_value_stream_encoder_t<root_t::stream_type>::write(
                *stream, static_cast<std::int64_t>(i) * step, i, static_cast<std::uint32_t>(i % 8), i % 4 + 100,
                step, static_cast<std::int64_t>(state % 1000));
        }
        stream->close();
    }
    root->close();

    write_text(db / "executable_paths.xml", "<executable_paths/>");
    write_text(db / "kernel-symbols.xml", R"(<kallsyms version="1"/>)");
    write_text(db / "virtual-machines.xml", "<virtual-machines><vm uid=\"0\" base=\"0\" start=\"0\" end=\"" +
                                                std::to_string(static_cast<std::int64_t>(records) * step) +
                                                "\"/></virtual-machines>");
    analysis::db::write::db_counter_metadata_writer_t counters([](std::string_view) { return std::nullopt; });
    for (std::uint64_t s = 1; s <= series; ++s) {
        counter_record_t description;
        description.key = mostek_key_t{static_cast<std::int32_t>(s)};
        description.common.counter_name = "counter" + std::to_string(s);
        counters.add_static_counter(vm_uid_t{0}, description.key, description, 0);
    }
    counters.save(db);
}

class null_factory_t final : public percent_progress_monitor_factory_t {
public:
    percent_progress_monitor_wrapper_t create_monitor(std::string_view) override { return {}; }
};

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct timing_t {
    double wall = 0;
    double cpu = 0;
};

template <typename F>
timing_t timed(F&& body) {
    const double cpu_start = cpu_seconds();
    const auto start = clock_type::now();
    body();
    return {std::chrono::duration<double>(clock_type::now() - start).count(), cpu_seconds() - cpu_start};
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "timeline-report-bench";
    const std::uint64_t series = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 200;
    const std::uint64_t records = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1000000;
    const fs::path keep = argc > 4 && std::string(argv[4]) != "-" ? fs::path(argv[4]) : fs::path();
    const bool floor_pass = argc > 5 && std::string(argv[5]) == "floor";
    const bool raw_only = floor_pass || (argc > 5 && std::string(argv[5]) == "raw");
    fs::remove_all(folder);
    const analysis::capture_directory_t capture(folder / "capture");
    const timing_t written = timed([&] { write_capture(capture, series, records); });
    std::printf("database: %llu series x %llu records written in %.1f s\n", static_cast<unsigned long long>(series),
                static_cast<unsigned long long>(records), written.wall);

    analysis::capture_database_view_t view;
    view.data_file = mapped_file_open(capture.data_file(), CORLITH_SOURCE_LOCATION);
    {
        const mapped_file_t index = mapped_file_open(capture.index_file(), CORLITH_SOURCE_LOCATION);
        view.metadata = db::db_metadata_file_open(flags, index.contents());
    }
    const analysis::db::read::db_metadata_model_t metadata(capture.database_directory(), analysis::capture_state_t{});

    // What the raw phase must do at least: every record read and decoded.
    // The median of three passes, as one pass alone varies much on a
    // loaded machine.
    const analysis::report::cam_database_reader_t reader(view);
    std::uint64_t decoded = 0;
    std::int64_t checksum = 0;
    std::vector<double> passes;
    for (int pass = 0; pass < 3; ++pass) {
        decoded = 0;
        checksum = 0;
        passes.push_back(timed([&] {
                             const auto root8 = reader.find_directory(0, 8);
                             for (std::uint64_t s = 1; s <= series; ++s) {
                                 const auto directory = reader.find_directory(*root8, s);
                                 auto stream =
                                     db::read::open_sorted_stream_reader(reader, *reader.find_stream(*directory, 0));
                                 for (; stream.valid(); stream.advance()) {
                                     checksum += analysis::report::decode_counter_stream_record(stream.bytes()).value;
                                     ++decoded;
                                 }
                             }
                         }).wall);
    }
    std::sort(passes.begin(), passes.end());
    const timing_t decode{passes[1], passes[1]};
    std::printf("decode only, 1 thread: %.2f s, median of %.2f %.2f %.2f (%.1f M records/s, checksum %lld)\n",
                decode.wall, passes[0], passes[1], passes[2], static_cast<double>(decoded) / decode.wall / 1e6,
                static_cast<long long>(checksum));

    null_factory_t factory;
    const cancellation_predicate_t cancellation;
    if (floor_pass) {
        // The rows of the capture's series, with values of the same spread
        // (each series' own sequence).
        std::vector<double> writes;
        for (int pass = 0; pass < 3; ++pass) {
            fs::remove_all(folder / "write-only");
            simple_thread_executor_t executor(factory, workers);
            writes.push_back(timed([&] {
                                 std::vector<executor_future_t<bool>> written;
                                 for (std::uint64_t s = 1; s <= series; ++s) {
                                     written.push_back(executor_interface_t::make_task_and_future(executor, [&, s] {
                                         analysis::report::raw_counter_parquet_writer_t writer(
                                             folder / "write-only" / (std::to_string(s) + ".parquet"));
                                         std::uint64_t state = 88172645463325252ULL + s;
                                         std::uint64_t i = 0;
                                         writer.close_with_rows([&](analysis::report::raw_counter_row_t& row) {
                                             if (i == records) {
                                                 return false;
                                             }
                                             state ^= state << 13;
                                             state ^= state >> 7;
                                             state ^= state << 17;
                                             row = {static_cast<std::int64_t>(i) * step, i,
                                                    static_cast<std::uint32_t>(i % 8), i % 4 + 100, step,
                                                    static_cast<std::int64_t>(state % 1000)};
                                             ++i;
                                             return true;
                                         });
                                         return true;
                                     }));
                                 }
                                 for (auto& future : written) {
                                     (void)future->get_helping(executor);
                                 }
                             }).wall);
        }
        fs::remove_all(folder / "write-only");
        std::sort(writes.begin(), writes.end());
        std::printf("write only, %u workers: %.2f s, median of %.2f %.2f %.2f, write only / decode only: %.2f\n",
                    workers, writes[1], writes[0], writes[1], writes[2], writes[1] / decode.wall);
    }
    const std::vector<std::pair<const char*, std::vector<std::int64_t>>> runs{
        {"{0}", {0}}, {"{10^6, 10^7}", {1000000, 10000000}}, {"{0, 10^6, 10^7}", {0, 1000000, 10000000}}};
    for (const auto& [name, durations] : runs) {
        if (raw_only && !(durations.size() == 1 && durations.front() == 0)) {
            continue;
        }
        fs::remove_all(capture.root() / "report-new");
        simple_thread_executor_t executor(factory, workers);
        bool ok = false;
        const timing_t run = timed([&] {
            ok = analysis::report::generate_timeline_report(capture, metadata, view, durations, factory, executor,
                                                            cancellation);
        });
        std::printf("%-16s %s: %.2f s wall, %.2f s CPU, utilisation %.1f of %u cores (%.0f%%)", name,
                    ok ? "ok" : "FAILED", run.wall, run.cpu, run.cpu / run.wall, workers,
                    100.0 * run.cpu / run.wall / workers);
        if (durations.size() == 1 && durations.front() == 0) {
            std::printf(", raw phase / decode only: %.2f", run.wall / decode.wall);
            if (!keep.empty()) {
                fs::remove_all(keep);
                fs::copy(analysis::utils::timeline_output_directory(capture), keep, fs::copy_options::recursive);
            }
        }
        std::printf("\n");
    }
    fs::remove_all(folder);
    return 0;
}
