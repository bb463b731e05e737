// YBRT trace records through the timestamp producer and the five trace
// consumers into an analysis database, against a loop that only reads each
// record's kind byte from the same buffer (the memory-bound floor).
//   bench_ybrt_pipeline [folder] [MiB of trace]
// Builds (default) a 1024 MiB synthetic trace over 4 cores: a timestamp every
// 64 records (1 µs apart), a context switch every 4096 records over 16
// threads, a write() system call every 8192 records and a register write
// every 1024; the rest are instructions. Prints records/s and MB/s of both
// runs and their ratio.
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "analysis/db/executable_path_pool_storage.h"
#include "analysis/db/write/counters/counter_event_streams.h"
#include "analysis/db/write/process/backtrace_event_stream.h"
#include "analysis/db/write/process/scheduler_event_stream.h"
#include "analysis/images/warning_tracker.h"
#include "core/output_stream.h"
#include "db/db_feature_flags.h"
#include "db/write/db_structure_base.h"
#include "ybrt/analysis/counters/context_switch_counter.h"
#include "ybrt/analysis/counters/cpu_profiling.h"
#include "ybrt/analysis/counters/instruction_counter.h"
#include "ybrt/analysis/counters/process_tree_collector.h"
#include "ybrt/analysis/counters/syscall_tracker.h"
#include "ybrt/analysis/db_stream_manager.h"
#include "ybrt/analysis/record_producer.h"
#include "ybrt/analysis/scheduler_event_fanout.h"

namespace {

using namespace corlith;
using namespace corlith::ybrt;
using clock_type = std::chrono::steady_clock;

// An enum without enumerators can still hold any 64-bit value, yet it is a type of its own that
// does not convert implicitly from plain integers.
enum class bench_key_t : std::uint64_t {};
using root_t = db::write::db_root_base_t<bench_key_t, db::write::single_threaded_writer_strategy_t>;
using stream_t = root_t::stream_type;
using scheduler_t = analysis::db::write::db_scheduler_event_streams_t<stream_t>;
using fanout_t = scheduler_event_fanout_t<scheduler_t>;
using backtraces_t = analysis::db::write::db_backtrace_event_streams_t<root_t::directory_type, stream_t>;

// The records are split evenly over this many cores, and the stream manager is constructed with
// the same number.
constexpr std::uint32_t core_count = 4;
// Upper limit on the records offered to the producer in one call. It has to be larger than an
// interval between timestamps, which is 64 records in this trace.
constexpr std::size_t batch_records = 1048576;

/// One executable for every process; addresses outside it go to <el0>.
struct bench_tracker_t {
    // A default-constructed result means not found: offset 0, no executable.
    struct lookup_t {
        std::uint64_t offset = 0;
        const analysis::executable_path_t* executable = nullptr;
        bool found = false;
    };
    // Both point at entries obtained from the path pool in run_pipeline, where the pool is
    // declared first and so outlives the tracker.
    const analysis::executable_path_t* program = nullptr;
    const analysis::executable_path_t* unmapped = nullptr;

    // The process id is ignored. The range is half open: 0x400010 gives offset 0x10, while
    // 0x500000 is not found. It is the same 1 MiB window in which make_core places its ordinary
    // instructions.
    lookup_t lookup_pid_address(std::uint32_t, std::uint64_t address) const {
        if (address >= 0x400000 && address < 0x500000) {
            return {address - 0x400000, program, true};
        }
        return {};
    }
    // Lookups by exception level find nothing; the executable for such addresses comes from the
    // method below, whatever the level.
    lookup_t lookup_exception_level_address(std::uint8_t, std::uint64_t) const { return {}; }
    const analysis::executable_path_t* exception_level_executable(std::uint8_t) const { return unmapped; }
};

using collector_t = counters::process_tree_collector_t<fanout_t, analysis::images::warning_tracker_t>;
using profiler_t = counters::cpu_profiling_t<backtraces_t, bench_tracker_t>;

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Builds one core's trace in memory. The branches test the index in order and the first match
// wins. Record 0 is a timestamp, so the trace never starts with an undated record.
std::vector<ybrt_record_t> make_core(std::uint64_t records, std::uint32_t core) {
    std::vector<ybrt_record_t> trace;
    trace.reserve(records);
    std::uint64_t microseconds = 1000 + core;
    std::uint64_t address = 0x400000;
    for (std::uint64_t i = 0; i < records; ++i) {
        if (i % 64 == 0) {
            trace.push_back(make_timestamp_record(microseconds++));
        } else if (i % 4096 == 1) {
            // Each core has its own 16 threads: core 2 uses 132 to 147, and its record 4097
            // switches to 133. A thread comes round again after 16 switches, or 65536 records.
            const std::uint64_t thread = 100 + core * 16 + (i / 4096) % 16;
            trace.push_back(make_context_record(0x40, thread));
        } else if (i % 8192 == 2) {
            // Remainders 2, 3 and 4 make one system call out of adjacent records: the number goes
            // into w8, svc follows, then an event. No multiple of 64 falls among them, so a
            // timestamp cannot split the group.
            trace.push_back(make_instruction_record(0x52800808, address));  // movz w8, #64
        } else if (i % 8192 == 3) {
            // The svc sits one instruction after the movz; address itself is left unchanged by
            // both.
            trace.push_back(make_instruction_record(0xd4000001, address + 4));  // svc #0
        } else if (i % 8192 == 4) {
            trace.push_back(make_event_record(0x10));
        } else if (i % 1024 == 5) {
            trace.push_back(make_registers_record(true, 0, i));
        } else {
            // Steps by one 4-byte instruction and wraps at 1 MiB: after 0x4FFFFC the sum is
            // 0x100000, the remainder 0, and the walk restarts at 0x400000. This keeps the address
            // in the tracker's range.
            address = 0x400000 + (address + 4 - 0x400000) % 0x100000;
            trace.push_back(make_instruction_record(0xd503201f, address));
        }
    }
    return trace;
}

// Times the whole path from creating the database to closing it, so the cost of writing the files
// is included. The pool and tracker are set up before the clock starts. The number of system calls
// found is returned through calls.
double run_pipeline(const std::filesystem::path& folder, const std::vector<std::vector<ybrt_record_t>>& cores,
                    std::size_t& calls) {
    analysis::db::write::executable_path_pool_t pool;
    bench_tracker_t tracker{&pool.add_executable_path("/usr/bin/program", {}),
                            &pool.add_executable_path("<el0>", {})};
    analysis::images::warning_tracker_t warnings;
    const auto start = clock_type::now();
    auto root = root_t::create(db::dbgen_feature_flags_t(true, true, true, true, true),
                               std::shared_ptr<output_file_stream_t>(open_output_stream(folder / "index.db")),
                               std::shared_ptr<output_file_stream_t>(open_output_stream(folder / "data.db")));
    {
        // This scope destroys the streams before the root they write to is closed. Within it,
        // counter_streams comes first because the consumers and the fanout below refer to its
        // streams and monitors.
        analysis::db::write::db_counter_event_streams_t<root_t> counter_streams(root, vm_uid_t{0}, false);
        db_stream_manager_t manager(core_count);
        const auto consumers = register_trace_counters(manager, counter_streams);
        scheduler_t scheduler(root, vm_uid_t{0});
        backtraces_t backtraces(root, vm_uid_t{0}, false);
        fanout_t fanout(scheduler,
                        {&counter_streams.thread_delta_monitor(), &counter_streams.attributable_monitor()});
        {
            // The producer owns its consumers, and this scope destroys them before the streams
            // they write to are finished and closed.
            timestamp_counting_record_producer_t producer;
            producer.add_consumer(std::make_unique<counters::context_switch_counter_t>(*consumers.context_switches));
            producer.add_consumer(std::make_unique<counters::instruction_counter_t>(*consumers.instructions));
            auto syscalls = std::make_unique<counters::syscall_tracker_t>(false);
            // Ownership moves to the producer on the next line, so this plain pointer is kept to
            // read the result. It is valid only while the producer lives.
            const auto* syscall_view = syscalls.get();
            producer.add_consumer(std::move(syscalls));
            producer.add_consumer(std::make_unique<collector_t>(fanout, &warnings));
            producer.add_consumer(std::make_unique<profiler_t>(backtraces, tracker, 1000, true, 7));
            std::uint64_t end = 0;
            // The cores go through the same producer one after another, with reset and begin_core
            // before the records of each.
            for (std::uint32_t core = 0; core < cores.size(); ++core) {
                const std::span<const ybrt_record_t> records(cores[core]);
                producer.reset();
                producer.begin_core(core, false);
                std::size_t position = 0;
                // The producer may consume less than it was offered; the rest is offered again at
                // the start of the next batch. The comparison is strict, so a core with exactly
                // 1048576 records skips the loop and goes whole to finish_records.
                while (records.size() - position > batch_records) {
                    const std::uint64_t consumed = producer.process_records(records.subspan(position, batch_records));
                    // Without progress the same batch would be offered forever, so the run stops
                    // instead.
                    if (consumed == 0) {
                        std::fprintf(stderr, "an interval is longer than a batch\n");
                        std::exit(1);
                    }
                    position += consumed;
                }
                producer.finish_records(records.subspan(position));
                // Keeps the longest duration of any core. It is a difference and not an absolute
                // time, as the cores start at different timestamps.
                end = std::max(end, producer.time_range().second - producer.time_range().first);
            }
            // Called once after the last core, while the consumers still exist; the call count is
            // read before the scope destroys them.
            producer.end_of_trace(static_cast<std::int64_t>(end));
            calls = syscall_view->calls().size();
        }
        counter_streams.finish();
        scheduler.close();
        backtraces.finish(0);
        backtraces.close();
    }
    root->close();
    return seconds_since(start);
}

// Counts the records of each kind and does nothing else with them, which sets the lower bound on
// the time for going through the buffer.
double run_kind_loop(const std::vector<std::vector<ybrt_record_t>>& cores, std::uint64_t& checksum) {
    const auto start = clock_type::now();
    std::array<std::uint64_t, 256> kinds{};
    for (const auto& core : cores) {
        for (const ybrt_record_t& record : core) {
            ++kinds[record_kind(record)];
        }
    }
    // Folding the counts into a value that main prints keeps the compiler from dropping the loop.
    // The weight k + 1 lets kind 0 count as well: three records of kind 0 and two of kind 1 give 3
    // * 1 + 2 * 2 = 7.
    checksum = 0;
    for (std::size_t k = 0; k < kinds.size(); ++k) {
        checksum += kinds[k] * (k + 1);
    }
    return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
    const std::filesystem::path base = argc > 1 ? argv[1] : std::filesystem::temp_directory_path();
    const std::uint64_t mebibytes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
    const std::uint64_t total = mebibytes * 1024 * 1024 / sizeof(ybrt_record_t);
    std::vector<std::vector<ybrt_record_t>> cores;
    for (std::uint32_t core = 0; core < core_count; ++core) {
        cores.push_back(make_core(total / core_count, core));
    }
    // Division rounds down per core, so the total is recomputed from what was built: 10 records
    // over 4 cores would be 2 each, 8 in all.
    const std::uint64_t records = (total / core_count) * core_count;
    const double megabytes = static_cast<double>(records * sizeof(ybrt_record_t)) / 1e6;

    // A subfolder of its own, so the removals here and at the end leave the rest of the caller's
    // folder alone. Clearing it first keeps leftovers out of the size count.
    const auto folder = base / "lumetra-ybrt-pipeline-bench";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    std::uint64_t checksum = 0;
    (void)run_kind_loop(cores, checksum);  // warm the buffer
    // The second pass is the one that counts, so that both runs read a buffer that has already
    // been touched.
    const double floor = run_kind_loop(cores, checksum);
    std::size_t calls = 0;
    const double pipeline = run_pipeline(folder, cores, calls);
    // Summed after run_pipeline has closed the database, and before the folder is removed.
    std::uintmax_t written = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        written += entry.file_size();
    }
    std::filesystem::remove_all(folder);

    const double n = static_cast<double>(records);
    std::printf("trace: %llu records, %.0f MB, %zu system calls found, database %.1f MB\n",
                static_cast<unsigned long long>(records), megabytes, calls, static_cast<double>(written) / 1e6);
    std::printf("producer + 5 consumers: %.2f s, %.0f records/s, %.0f MB/s\n", pipeline, n / pipeline,
                megabytes / pipeline);
    std::printf("kind-byte loop:         %.3f s, %.0f records/s, %.0f MB/s (checksum %llu)\n", floor, n / floor,
                megabytes / floor, static_cast<unsigned long long>(checksum));
    // Both runs handle the same records, so the throughput ratio is the inverse ratio of the
    // times: a 0.5 s loop and a 10 s pipeline give 0.05.
    std::printf("ratio (pipeline / kind-byte loop throughput): %.4f\n", floor / pipeline);
    return 0;
}
