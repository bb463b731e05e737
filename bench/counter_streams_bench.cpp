// Counter sample throughput of the counter streams against writing the same
// number of 35-byte records straight through the database's staging buffers.
//   bench_counter_streams [folder] [million samples]
// Feeds (default) 100 million synthetic samples over 64 counter keys and 16
// CPUs (a mix of consumer kinds, one context switch per 100 samples), then
// writes as many ready-made records over 64 streams, each run ending with
// the database's close; prints samples/s of each and the ratio.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "analysis/db/write/counters/counter_event_streams.h"
#include "core/filesystem_utils.h"
#include "core/output_stream.h"
#include "db/db_feature_flags.h"
#include "db/write/db_lock_strategy.h"
#include "db/write/db_structure_base.h"

namespace {

using namespace corlith;
using clock_type = std::chrono::steady_clock;

enum class bench_key_t : std::uint64_t {};
using root_t = db::write::db_root_base_t<bench_key_t, db::write::single_threaded_writer_strategy_t>;

// Since 64 = 10 * 6 + 4, the first four kinds of description_of get 11 keys each and the last two
// get 10.
constexpr std::int32_t key_count = 64;
// Serves both as the range of the sampled CPU numbers and as the core count of the per-core
// descriptions, so the two stay in step.
constexpr std::uint32_t cpu_count = 16;

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Both runs create their database here with the same writer strategy, so that they differ only in
// how records reach the streams.
std::shared_ptr<root_t> create_root(const std::filesystem::path& folder) {
    return root_t::create(db::no_feature_flags_t{},
                          std::shared_ptr<output_file_stream_t>(open_output_stream(folder / "index.db")),
                          std::shared_ptr<output_file_stream_t>(open_output_stream(folder / "data.db")));
}

/// Six kinds of counter, in turn over the keys.
counter_record_t description_of(std::int32_t key) {
    counter_record_t record;
    auto& p = record.common.basic_properties;
    switch (key % 6) {
        case 0:  // per-thread delta
            p.device_type.basic_device_type = basic_device_type_t::cpu;
            p.is_process_counter = is_process_counter_t::yes;
            p.counter_class = counter_class_t::delta;
            break;
        case 1:  // attributable delta
            p.device_type.basic_device_type = basic_device_type_t::cpu;
            p.is_process_counter = is_process_counter_t::no;
            p.counter_class = counter_class_t::delta;
            record.common.event_code = 0x11;
            break;
        case 2:  // attributable incident
            p.device_type.basic_device_type = basic_device_type_t::cpu;
            p.is_process_counter = is_process_counter_t::maybe;
            p.counter_class = counter_class_t::incident;
            break;
        case 3:  // basic per core
            p.device_type.basic_device_type = basic_device_type_t::gpu;
            p.core_count = cpu_count;
            p.counter_class = counter_class_t::delta;
            break;
        case 4:  // basic system-wide absolute
            p.device_type.basic_device_type = basic_device_type_t::system_wide;
            p.counter_class = counter_class_t::absolute;
            break;
        // Only keys with remainder 5 come here.
        default:  // activity
            p.device_type.basic_device_type = basic_device_type_t::gpu;
            p.core_count = cpu_count;
            p.counter_class = counter_class_t::activity;
            p.activities = {{"a", 0}, {"b", 0}, {"c", 0}};
    }
    return record;
}

// The time covers creating the database, opening the consumers, feeding them, finishing and
// closing. Building the descriptions is left out.
double run_consumers(const std::filesystem::path& folder, std::uint64_t samples) {
    // Filled completely before the first consumer is requested, because describe hands out
    // pointers into this vector and a later push_back could move its elements. It is also declared
    // before the streams and so outlives them.
    std::vector<counter_record_t> descriptions;
    for (std::int32_t key = 0; key < key_count; ++key) {
        descriptions.push_back(description_of(key));
    }
    const auto start = clock_type::now();
    auto root = create_root(folder);
    {
        // The block ends the life of the streams before the root is closed.
        analysis::db::write::db_counter_event_streams_t<root_t> streams(root, vm_uid_t{0}, false);
        const auto describe = [&](mostek_key_t key) { return &descriptions[to_underlying_type(key)]; };
        // Indexed by key number. The plain pointers are used only within this block, while streams
        // is alive.
        std::vector<analysis::db::write::counter_event_stream_consumer_t*> consumers;
        for (std::int32_t key = 0; key < key_count; ++key) {
            consumers.push_back(streams.get_consumer(mostek_key_t{key}, describe));
        }
        // run_direct uses the same seed and the same shifts, so both runs see the same timestamps
        // and the same sequence of keys.
        std::uint64_t x = 88172645463325252ULL;  // xorshift
        std::int64_t now = 0;
        for (std::uint64_t i = 0; i < samples; ++i) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            // Time moves on by 1 to 8 ns per sample, so timestamps strictly increase and never
            // repeat.
            now += 1 + static_cast<std::int64_t>(x & 7);
            // Each quantity takes its own bits of x, so they don't overlap: 0 to 2 the time step,
            // 8 to 11 the CPU, 16 to 23 the thread, 32 to 37 the key and 40 to 47 the value.
            // Thread ids run from 1 to 256, never 0, and values from 0 to 255.
            const auto cpu = static_cast<std::uint32_t>((x >> 8) % cpu_count);
            const std::uint64_t thread = 1 + ((x >> 16) % 256);
            // True for i = 0 as well, so the monitors get a switch before the first sample. Both
            // are told of it ahead of the sample with the same timestamp, CPU and thread.
            if (i % 100 == 0) {
                streams.thread_delta_monitor().handle_context_switch(now, cpu, thread);
                streams.attributable_monitor().handle_context_switch(now, cpu, thread);
            }
            const auto key = static_cast<std::size_t>((x >> 32) % key_count);
            consumers[key]->on_counter_value(now, cpu, thread, static_cast<std::int64_t>((x >> 40) & 0xFF));
        }
        // Must come after the last sample and before the root is closed.
        streams.finish();
    }
    root->close();
    // Taken after the close, so that data still staged in memory is paid for within the measured
    // time.
    return seconds_since(start);
}

// The baseline: it opens one stream per key with open_counter_stream and skips the consumers and
// monitors, leaving little more than the cost of write_record.
double run_direct(const std::filesystem::path& folder, std::uint64_t samples) {
    const auto start = clock_type::now();
    auto root = create_root(folder);
    std::vector<std::shared_ptr<root_t::stream_type>> streams;
    for (std::int32_t key = 0; key < key_count; ++key) {
        streams.push_back(analysis::db::write::open_counter_stream(*root, mostek_key_t{key}, vm_uid_t{0}));
    }
    // One record of fixed bytes 0, 1, 2 and so on is reused for every write, so no encoding is
    // measured. Its size follows the encoder's maximum record size.
    std::array<std::uint8_t, analysis::db::write::counter_value_record_max_size> record{};
    for (std::size_t i = 0; i < record.size(); ++i) {
        record[i] = static_cast<std::uint8_t>(i);
    }
    std::uint64_t x = 88172645463325252ULL;
    std::int64_t now = 0;
    for (std::uint64_t i = 0; i < samples; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // Only the timestamp and the stream are drawn from x here; CPU, thread and value have no
        // counterpart in the ready-made record.
        now += 1 + static_cast<std::int64_t>(x & 7);
        (void)streams[(x >> 32) % key_count]->write_record(now, i, {}, record);
    }
    // Every stream is closed before the root, and both closes are part of the time.
    for (auto& stream : streams) {
        stream->close();
    }
    root->close();
    return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
    const std::filesystem::path base = argc > 1 ? argv[1] : std::filesystem::temp_directory_path();
    // The argument counts millions: 100 gives 10^8 samples.
    const std::uint64_t samples = (argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100) * 1000000ULL;
    // A subfolder of its own, so that the remove_all calls leave the rest of the base folder
    // alone.
    const auto folder = base / "lumetra-counter-streams-bench";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    const double consumers = run_consumers(folder, samples);
    // Both runs write index.db and data.db, so the direct run gets an empty folder like the first
    // one had.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    const double direct = run_direct(folder, samples);
    std::filesystem::remove_all(folder);
    const double consumer_rate = static_cast<double>(samples) / consumers;
    const double direct_rate = static_cast<double>(samples) / direct;
    std::printf("counter consumers: %llu samples in %.2f s, %.0f samples/s\n",
                static_cast<unsigned long long>(samples), consumers, consumer_rate);
    std::printf("direct 35-byte records: %llu records in %.2f s, %.0f records/s\n",
                static_cast<unsigned long long>(samples), direct, direct_rate);
    // Below 1 the consumers are slower than the direct writes; 0.5 would mean half the rate.
    std::printf("ratio (consumers / direct): %.3f\n", consumer_rate / direct_rate);
    return 0;
}
