// SPE sample loading: the per-thread loading tasks against a decode-only pass.
//   bench_spe_sample_load [folder] [records]
// Writes a report database of `records` (default 20000000) SPE sample records
// spread over 64 thread streams with the report database writer, into a
// scratch folder under `folder` (default the temporary directory). Then, with
// 1, 4 and 16 workers, runs one loading task per thread into a two-cluster
// group (grouped by thread) and, over the same streams with the same reader,
// a pass that only decodes the records. Prints records/s, the scaling against
// 1 worker and the ratio of the load's time to the decode-only time.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "analysis/report/generation/spe_sample_loading.h"
#include "core/executors/simple_thread_executor.h"
#include "core/filesystem_utils.h"
#include "db/codec/codec.h"
#include "db/read/db_merged_l1_reader.h"

namespace {

using namespace corlith;
using namespace corlith::analysis;
using namespace corlith::analysis::report;
using clock_type = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace codec = corlith::db::codec;

// Streams use the keys 11 + t, so 11 to 74. write_report, the decode pass and the loading tasks
// all derive them the same way.
constexpr std::uint64_t thread_count = 64;
// The records refer to symbols 1 to symbol_count, and run fills its symbol table over the same
// range, so each sample finds a name.
constexpr std::uint64_t symbol_count = 64;

class null_factory_t final : public percent_progress_monitor_factory_t {
public:
    percent_progress_monitor_wrapper_t create_monitor(std::string_view) override { return {}; }
};

/// One record as the post-processing writes it: a sample with latencies,
/// events, a data source and an operation, most with an interval.
std::size_t encode(std::span<std::uint8_t> out, std::mt19937_64& random) {
    // Each pack call returns the part of the buffer still free, so the original size minus the
    // remaining size is the length of the record. The fields carry no names: their order and
    // encodings have to match what decode_spe_report_sample reads, and a change here without one
    // there shifts all later fields.
    const std::size_t size = out.size();
    // Cores run from 0 to 7. Cores below 4 count as cluster 0 and the others as cluster 1, both in
    // decode_only and in run.
    out = codec::pack_signed_varint_u32(out, static_cast<std::uint32_t>(random() % 8));
    // Starts at 1, so symbol 0 never occurs.
    out = codec::pack(out, std::uint64_t{1 + random() % symbol_count});
    out = codec::pack(out, std::uint64_t{(random() % 64) * 4});
    out = codec::pack_byte(out, 0);
    out = codec::pack_byte(out, 0);
    // Announces the three index and value pairs written by the loop below; the two numbers must
    // change together.
    out = codec::pack(out, std::uint64_t{3});
    for (std::uint8_t index = 0; index < 3; ++index) {
        out = codec::pack_byte(out, index);
        // The counter with index 0 goes up to 599, the other two up to 79.
        out = codec::pack_signed_varint(out, static_cast<std::uint16_t>(random() % (index == 0 ? 600 : 80)));
    }
    const std::uint64_t bits = random();
    // Keeps 26 random bits and forces bit 1 on, so the value is never zero.
    out = codec::pack(out, std::uint64_t{(bits & 0x3FFFFFFU) | 0x2U});
    out = codec::pack_signed_varint(out, static_cast<std::uint16_t>(random() % 16));
    out = codec::pack_byte(out, static_cast<std::uint8_t>(random() % 3));
    out = codec::pack_byte(out, static_cast<std::uint8_t>(random()));
    out = codec::pack_byte(out, 0x07);
    // In each record this true is followed by a value below 200000, while the false at the end has
    // nothing after it.
    out = codec::pack_bool(out, true);
    out = codec::pack(out, std::uint64_t{random() % 200000});
    out = codec::pack_bool(out, false);
    return size - out.size();
}

void write_report(const fs::path& dir, std::uint64_t records) {
    const auto writer = report_db::create_report_database(dir / "index.db", dir / "data.db");
    // run looks up this same path, the SPE directory and then key 0, before it can find a stream.
    const auto vm = writer->add_directory(spe_samples_directory_key).add_directory(0);
    // One buffer serves all records. Only the first `used` bytes are handed to the writer, so
    // leftovers of a longer record do not get into a shorter one.
    std::vector<std::uint8_t> bytes(128);
    for (std::uint64_t t = 0; t < thread_count; ++t) {
        // A fixed seed per thread makes the database the same for the same record count, whichever
        // run writes it.
        std::mt19937_64 random(t);
        auto stream = vm.open_stream(11 + t);
        // Spreads the remainder over the first threads. With 100 records, 36 threads write 2 and
        // 28 write 1, and 72 + 28 = 100. The exact sum matters because main compares the loaded
        // total with `records`.
        const std::uint64_t count = records / thread_count + (t < records % thread_count ? 1 : 0);
        for (std::uint64_t s = 0; s < count; ++s) {
            const std::size_t used = encode(bytes, random);
            (void)stream->write_record(static_cast<std::int64_t>(s * 1000 + t), s, {}, {bytes.data(), used});
        }
        // Streams are closed one by one and the writer last; main opens the database for reading
        // only after this function has returned.
        stream->close();
    }
    writer->close();
}

/// Reads and decodes every record of one thread's stream; the number of
/// samples of cluster 1's cores.
std::uint64_t decode_only(const report_db::report_db_reader_t& database, corlith::db::db_entry_id_t parent,
                          std::uint64_t thread) {
    // The stream is dereferenced unchecked, so the thread has to be one that write_report wrote.
    // It opens a stream even for a thread with no records.
    const auto stream = database.find_stream(parent, thread);
    corlith::db::read::db_merged_l1_reader_t entries(*database.data(), database.l0_entries(*stream),
                                                     corlith::db::read::db_time_window_t{});
    // Reused for all records, so the loop does not build a new sample each time.
    spe_report_sample_t sample;
    std::uint64_t seen = 0;
    for (; entries.valid(); entries.advance()) {
        const auto& entry = entries.current();
        decode_spe_report_sample(database.read(entry.offset, entry.size), sample);
        // Uses a decoded field, with the same split at core 4 as the CPU table in run.
        seen += sample.core >= 4 ? 1 : 0;
    }
    return seen;
}

struct timing_t {
    double load_seconds = 0;
    double decode_seconds = 0;
    std::int64_t loaded = 0;
};

timing_t run(const std::shared_ptr<const report_db::report_db_reader_t>& database, std::uint64_t workers) {
    profile_symbols_t symbols;
    for (std::uint64_t s = 1; s <= symbol_count; ++s) {
        keep_profile_symbol_names(symbols[static_cast<profile::global_symbol_uid_t>(s)], "", "function_" + std::to_string(s),
                                  "");
    }
    // Maps each cluster number to its index, and the index selects a block of columns in the
    // totals.
    const spe_cluster_index_map_t clusters{{cluster_no_t{0}, 0}, {cluster_no_t{1}, 1}};
    std::map<std::uint32_t, db_cpu_description_t> cpus;
    for (std::uint32_t core = 0; core < 8; ++core) {
        cpus[core].cluster_no = cluster_no_t{core < 4 ? 0U : 1U};
    }
    sample_load_options_t options;
    // Neither predicate is ever triggered here, so a task that reports a stop is treated as an
    // error below.
    const cancellation_predicate_t capture_cancelled;
    cancellation_predicate_t load_cancelled;
    std::atomic<std::uint64_t> finished{0};
    // Twice the raw columns, one block for each of the two clusters. All tasks add to this one
    // object, so its cost under contention is part of the measured load. It is created anew in
    // each run, which keeps totals from carrying over between worker counts.
    shared_accumulators_t shared(2 * num_raw_spe_columns, grouping_set_t{false, false, true});
    const corlith::db::db_entry_id_t spe = *database->find_top_directory(spe_samples_directory_key);
    const corlith::db::db_entry_id_t parent = *database->find_directory(spe, 0);

    null_factory_t factory;
    // Declared after the state the tasks refer to, so the executor is destroyed before that state.
    simple_thread_executor_t executor(factory, workers);
    timing_t timing;

    // Decoding runs first, so by the time the load is timed all records have been read once in
    // this run.
    auto start = clock_type::now();
    {
        std::vector<executor_future_t<std::uint64_t>> futures;
        for (std::uint64_t t = 0; t < thread_count; ++t) {
            // The thread index is captured by value because the loop changes it. `database` may be
            // captured by reference, since all futures are waited for before run returns.
            futures.push_back(executor_interface_t::make_task_and_future(
                executor, [&database, parent, t](percent_progress_monitor_factory_t&, executor_interface_t&) {
                    return decode_only(*database, parent, 11 + t);
                }));
        }
        for (auto& future : futures) {
            (void)future->get_helping(executor);
        }
    }
    // Read only after the last future has finished, so the time covers the whole pass and not just
    // handing out the tasks.
    timing.decode_seconds = std::chrono::duration<double>(clock_type::now() - start).count();

    start = clock_type::now();
    {
        std::vector<executor_future_t<bool>> futures;
        for (std::uint64_t t = 0; t < thread_count; ++t) {
            const spe_sample_task_t task{symbols,  clusters, options,  capture_cancelled,
                                         &load_cancelled, finished, shared, &cpus,
                                         database, parent,   0,        2,
                                         unique_process_id_t{1}, unique_thread_id_t{11 + t}};
            // The lambda takes a copy of the task, because the original ends with its loop
            // iteration while the work may still be queued.
            futures.push_back(executor_interface_t::make_task_and_future(
                executor, [task](percent_progress_monitor_factory_t& f, executor_interface_t&) {
                    return accumulate_spe_samples(task, f);
                }));
        }
        for (auto& future : futures) {
            if (!future->get_helping(executor)) {
                std::fprintf(stderr, "a loading task stopped\n");
                std::exit(1);
            }
        }
    }
    timing.load_seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    // Column 0 of each cluster block holds its number of samples. The block of cluster 1 starts at
    // num_raw_spe_columns, so the sum covers both clusters.
    timing.loaded = shared.columns.totals[0] + shared.columns.totals[num_raw_spe_columns];
    return timing;
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
    const std::uint64_t records = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 20000000;
    // The random name keeps the scratch directory apart from other content of a folder given by
    // the user.
    const fs::path dir = folder / random_name_from_model("spe-sample-load-bench-%%%%-%%%%");
    fs::create_directories(dir);

    auto start = clock_type::now();
    write_report(dir, records);
    std::printf("wrote %llu records in %llu streams: %.2f s, data.db %.1f MB\n",
                static_cast<unsigned long long>(records), static_cast<unsigned long long>(thread_count),
                std::chrono::duration<double>(clock_type::now() - start).count(),
                static_cast<double>(fs::file_size(dir / "data.db")) / 1e6);
    // One reader is opened once and shared by all three runs, so opening the database is in none
    // of the timings.
    const auto database = std::make_shared<const report_db::report_db_reader_t>(
        report_db::open_report_database(dir / "index.db", dir / "data.db"));

    double single = 0;
    std::printf("%8s %14s %16s %10s %12s\n", "workers", "load rec/s", "decode rec/s", "scaling", "load/decode");
    // The run with 1 worker has to come first, as it sets the base for the scaling column.
    for (const std::uint64_t workers : {1, 4, 16}) {
        const timing_t timing = run(database, workers);
        // Checked before any rate is printed, because a load that lost samples would look faster
        // than it is.
        if (timing.loaded != static_cast<std::int64_t>(records)) {
            std::fprintf(stderr, "loaded %lld samples, expected %llu\n", static_cast<long long>(timing.loaded),
                         static_cast<unsigned long long>(records));
            return 1;
        }
        if (workers == 1) {
            single = timing.load_seconds;
        }
        // Scaling divides the time with 1 worker by the current one: 8 s against 2 s prints 4.00.
        // The last column compares within the same run: 3 s of loading over 2 s of decoding prints
        // 1.50, so half the decode time again went into accumulating.
        std::printf("%8llu %14.3g %16.3g %10.2f %12.2f\n", static_cast<unsigned long long>(workers),
                    static_cast<double>(records) / timing.load_seconds,
                    static_cast<double>(records) / timing.decode_seconds, single / timing.load_seconds,
                    timing.load_seconds / timing.decode_seconds);
    }
    fs::remove_all(dir);
    return 0;
}
