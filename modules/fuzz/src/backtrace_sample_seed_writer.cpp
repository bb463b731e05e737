// Writes the seed corpus of the backtrace sample fuzzer: records that the
// capture converter's backtrace stream writer stores, read back from a real
// database, and damaged copies of them named after the decoder's outcome.
//   build/test/modules/fuzz/backtrace_sample_seed_writer modules/fuzz/corpus/backtrace_sample

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "analysis/db/executable_path_pool_storage.h"
#include "analysis/db/write/process/backtrace_event_stream.h"
#include "core/filesystem_utils.h"
#include "db/read/db_l1_index_iterator.h"
#include "db/read/db_structure_base.h"
#include "db/write/db_structure_base.h"
#include "modules/db/src/testing/db_test_support.h"

namespace {

using bytes_t = std::vector<std::uint8_t>;
namespace write = corlith::analysis::db::write;
using root_t = corlith::db::write::db_root_base_t<std::uint64_t, corlith::db::write::single_threaded_writer_strategy_t>;

/// The records of `samples` (one thread) as the database holds them.
std::vector<bytes_t> stored_records(const std::vector<write::backtrace_sample_t>& samples) {
    const auto temp = corlith::create_temporary_directory("backtrace-seeds-%%%%-%%%%");
    {
        auto root = root_t::create(corlith::db::no_feature_flags_t(true),
                                   corlith::db::testing::open_sink(temp.path() / "index.db"),
                                   corlith::db::testing::open_sink(temp.path() / "data.db"));
        write::db_backtrace_event_streams_t<root_t::directory_type, root_t::stream_type> streams(
            root, corlith::vm_uid_t{0}, false);
        for (const auto& sample : samples) {
            streams.write_sample_event(sample);
        }
        // The streams are finished and closed before the root beneath them, and the root is closed
        // before the reader below opens the same two files.
        streams.finish(1000000);
        streams.close();
        root->close();
    }
    const auto db = corlith::db::read::db_root_base_t<std::uint64_t>::open(
        corlith::db::no_feature_flags_t(true), temp.path() / "index.db", temp.path() / "data.db");
    // Directory 0 matches the machine id 0 given to the streams above. The lookups are
    // dereferenced directly, so both must succeed.
    const auto vm = *db.find_directory(*db.find_top_directory(write::backtrace_events_directory_key), 0);
    // The first sample's thread selects the stream, so `samples` must not be empty and must share
    // one thread; records of another thread would not be read back.
    const auto stream = *db.find_stream(vm, static_cast<std::uint64_t>(samples.front().thread));
    std::vector<bytes_t> records;
    corlith::db::read::db_l1_index_iterator chunks(*db.data(), db.l0_entries(stream));
    std::vector<corlith::db::read::l1_index_entry_t> entries;
    // One index entry is one record. The caller picks records by position, so it relies on them
    // coming back in the order the samples were written.
    while (chunks.next_chunk(entries)) {
        for (const auto& entry : entries) {
            const auto bytes = db.read(entry.offset, entry.size);
            // Copied out, because the database object is gone once this function returns.
            records.emplace_back(bytes.begin(), bytes.end());
        }
    }
    return records;
}

void write_seed(const std::filesystem::path& folder, const std::string& name, const bytes_t& bytes) {
    // Truncation lets a repeated run replace a longer seed of the same name without leaving old
    // bytes at its end.
    std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: backtrace_sample_seed_writer <corpus folder>\n";
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    std::filesystem::create_directories(folder);
    corlith::analysis::executable_path_pool_storage<corlith::analysis::ordered_executable_path_records_t> pool;
    // The samples keep plain pointers to this path, so the pool has to live until the records are
    // written.
    const auto* lib = &pool.add_executable_path("/lib/libc.so", corlith::build_id_t{});

    const auto thread = static_cast<corlith::unique_thread_id_t>(42);
    write::backtrace_sample_t periodic;
    periodic.timestamp = 100;
    periodic.cpu = 2;
    periodic.thread = thread;
    periodic.call_stack = {{0x40, lib}, {0x10, lib}};
    // Starts as a copy to keep the same thread, which stored_records needs, and the same processor
    // and call stack; only the fields set below differ.
    write::backtrace_sample_t overflow = periodic;
    overflow.timestamp = 200;
    overflow.classification = write::sample_classification_t::counter_overflow;
    // One value is negative, and among the registers below the last has no image, so the record
    // also covers these two cases.
    overflow.counter_values = {{7, 1000}, {8, -3}};
    overflow.register_values = {2, {{30, 0x1234, lib}, {32, 0x40, lib}, {31, 0x7FFF0000, nullptr}}, true};
    const auto records = stored_records({periodic, overflow});

    // The word before the first hyphen names the expected outcome. The at() calls throw if fewer
    // than two records were read back.
    write_seed(folder, "ok-periodic.bin", records.at(0));
    write_seed(folder, "ok-registers-and-counters.bin", records.at(1));
    // The last three bytes are dropped, so the data runs out before the record is complete.
    bytes_t truncated(records.at(1).begin(), records.at(1).end() - 3);
    write_seed(folder, "assert-truncated.bin", truncated);
    // The register count (fifth value) of the periodic record raised to 10^9.
    bytes_t huge = {records.at(0)[0], records.at(0)[1], records.at(0)[2], records.at(0)[3],
                    0x80, 0x94, 0xEB, 0xDC, 0x03};
    // Seven bits per byte, lowest first: 0 + 20 * 128 + 107 * 16384 + 92 * 2097152 + 3 * 268435456
    // = 1000000000. Only 31 bytes follow the count. The four bytes copied in front are right only
    // while each of the record's first four values takes a single byte.
    huge.resize(40, 0x01);
    write_seed(folder, "assert-huge-register-count.bin", huge);
    // As a signed seven-bit value 0x7F is -1. The filling keeps data after it, so the count itself
    // is what gets refused.
    bytes_t negative = {records.at(0)[0], records.at(0)[1], records.at(0)[2], records.at(0)[3], 0x7F};
    negative.resize(20, 0x01);
    write_seed(folder, "assert-negative-register-count.bin", negative);
    // One register whose image id (99) the pool does not hold.
    bytes_t unknown_image = {0x02, 0x00, 0x00, 0x02, 0x01, 0x1E, 0x05, 0xE3, 0x00, 0x01, 0x01, 0x00, 0x00};
    // The id 99 takes two bytes, E3 00, because 0x63 alone has the sign bit of a one-byte value
    // set and would read as -29.
    write_seed(folder, "codec-unknown-image.bin", unknown_image);
    std::cout << "wrote seeds to " << folder << "\n";
    return 0;
}
