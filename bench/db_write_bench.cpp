// Write speed of the analysis database against dd on the same file system.
//   bench_db_write [folder] [MiB]
// Writes MiB (default 1024) of records over 64 streams, 35-byte and 4 KiB
// records, from one thread and from eight, each run ending with close() and an
// fdatasync of both files; then runs
//   dd if=/dev/zero of=<folder>/dd.bin bs=1M count=<MiB> conv=fdatasync
// and prints MB/s of each and the ratio, and the time to reopen the database
// and walk every index chunk.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/filesystem_utils.h"
#include "core/output_stream.h"
#include "db/db_feature_flags.h"
#include "db/read/db_l1_index_iterator.h"
#include "db/read/db_structure_base.h"
#include "db/write/db_lock_strategy.h"
#include "db/write/db_structure_base.h"

namespace {

using namespace corlith;
using clock_type = std::chrono::steady_clock;

// Times dd once for a baseline rate, then, for each pair of record size and thread count, writes a
// database and at once walks it, so a walk reads the files left by the write just before it. The
// writer is a template on the locking strategy, which lets one function serve both thread counts.
// Work is divided by stream: one thread opens, fills and closes a given stream, and the root is
// closed after the threads are done. A failed sync or dd ends the program with status 1.
enum class bench_key_t : std::uint64_t {};

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// fdatasync acts on the file, not on what one descriptor wrote, so a fresh read-only descriptor is
// enough to flush pages written through the database's own streams. It reaches only data already
// handed to the kernel, which is why root->close() has to come first.
void sync_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fdatasync(fd) != 0) {
        std::perror(path.c_str());
        std::exit(1);
    }
    ::close(fd);
}

template <typename Strategy>
double write_database(const std::filesystem::path& folder, std::uint64_t total_bytes, std::size_t record_size,
                      std::size_t threads) {
    using root_t = db::write::db_root_base_t<bench_key_t, Strategy>;
    const auto index_path = folder / "index.db";
    const auto data_path = folder / "data.db";
    const auto start = clock_type::now();
    auto root = root_t::create(db::no_feature_flags_t{}, std::shared_ptr<output_file_stream_t>(open_output_stream(index_path)),
                               std::shared_ptr<output_file_stream_t>(open_output_stream(data_path)));
    constexpr std::size_t stream_count = 64;
    // Both divisions round down. For 1024 MiB of 35-byte records, 1073741824 / 35 = 30678337, and
    // / 64 = 479349 records per stream, or 1073741760 bytes in total, 64 short of the request.
    // With 4096-byte records it is exactly 4096 per stream.
    const std::uint64_t records_per_stream = total_bytes / record_size / stream_count;
    const auto work = [&](std::size_t part) {
        std::vector<std::shared_ptr<typename root_t::stream_type>> streams;
        // Part p takes streams p, p + threads, p + 2 * threads and so on. With eight threads, part
        // 3 gets 3, 11, ..., 59; with one thread, part 0 gets all 64. No stream belongs to two
        // parts. The four directory keys are shared, though: parts 0 and 4 both use key 0.
        for (std::size_t s = part; s < stream_count; s += threads) {
            streams.push_back(root->add_directory(bench_key_t{s % 4}).open_stream(s));
        }
        std::vector<std::uint8_t> record(record_size, static_cast<std::uint8_t>(part));
        // The record loop is outside the stream loop, so records of a thread's streams are
        // interleaved instead of one stream being filled at a time. The timestamp r * 1000 rises
        // within each stream.
        for (std::uint64_t r = 0; r < records_per_stream; ++r) {
            for (auto& stream : streams) {
                (void)stream->write_record(static_cast<std::int64_t>(r * 1000), r, {}, record);
            }
        }
        for (auto& stream : streams) {
            stream->close();
        }
    };
    if (threads == 1) {
        work(0);
    } else {
        std::vector<std::thread> workers;
        for (std::size_t t = 0; t < threads; ++t) {
            workers.emplace_back(work, t);
        }
        // The workers use root and the sizes by reference, so they must all be joined before root
        // is closed and these locals go away.
        for (auto& w : workers) {
            w.join();
        }
    }
    root->close();
    sync_file(index_path);
    sync_file(data_path);
    // The clock is read after both syncs, so the time includes getting the data to disk, as dd's
    // conv=fdatasync does.
    return seconds_since(start);
}

double walk_database(const std::filesystem::path& folder, std::uint64_t& records) {
    const auto start = clock_type::now();
    const auto root = db::read::db_root_base_t<bench_key_t>::open(db::no_feature_flags_t{}, folder / "index.db",
                                                                   folder / "data.db");
    records = 0;
    // One vector is handed to next_chunk for every chunk, and its size after each call is added to
    // the record count.
    std::vector<db::read::l1_index_entry_t> entries;
    for (const auto& [parent, streams] : root.tables().streams) {
        for (const auto& [key, id] : streams) {
            db::read::db_l1_index_iterator chunks(*root.data(), root.l0_entries(id));
            while (chunks.next_chunk(entries)) {
                for (const auto& entry : entries) {
                    (void)root.read(entry.offset, entry.size);
                }
                records += entries.size();
            }
        }
    }
    return seconds_since(start);
}

double run_dd(const std::filesystem::path& folder, std::uint64_t mib) {
    // The argument strings are built before the fork, so the child has only to redirect and exec.
    const std::string of = "of=" + (folder / "dd.bin").string();
    const std::string count = "count=" + std::to_string(mib);
    const auto start = clock_type::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Discards dd's transfer statistics, which it prints on stderr.
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        ::execlp("dd", "dd", "if=/dev/zero", of.c_str(), "bs=1M", count.c_str(), "conv=fdatasync",
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The child exits with 127 if dd cannot be executed, so a missing dd is caught here just like
    // a dd that failed.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "dd failed\n");
        std::exit(1);
    }
    // Taken before the removal, so deleting the file is not timed.
    const double elapsed = seconds_since(start);
    std::filesystem::remove(folder / "dd.bin");
    return elapsed;
}

}  // namespace

int main(int argc, char** argv) {
    temporary_directory_t scratch;
    std::filesystem::path folder;
    if (argc > 1) {
        folder = argv[1];
        std::filesystem::create_directories(folder);
    } else {
        scratch = create_temporary_directory("lumetra-db-bench-%%%%-%%%%");
        folder = scratch.path();
    }
    const std::uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
    // MiB to bytes: 1024 << 20 = 1073741824. dd's bs=1M is also 1048576 bytes, so both sides are
    // asked for the same amount.
    const std::uint64_t total = mib << 20;

    const double dd_seconds = run_dd(folder, mib);
    // Rates are in decimal megabytes: 1073741824 bytes in 2 s print as 536.9 MB/s. A ratio above 1
    // further down means the database was faster than dd.
    const double dd_rate = static_cast<double>(total) / 1e6 / dd_seconds;
    std::printf("dd                     %8.1f MB/s\n", dd_rate);
    for (const std::size_t record_size : {std::size_t{35}, std::size_t{4096}}) {
        for (const std::size_t threads : {std::size_t{1}, std::size_t{8}}) {
            const double seconds =
                threads == 1 ? write_database<db::write::single_threaded_writer_strategy_t>(folder, total, record_size, 1)
                             : write_database<db::write::multi_threaded_writer_strategy_t>(folder, total, record_size, threads);
            const double rate = static_cast<double>(total) / 1e6 / seconds;
            std::uint64_t records = 0;
            const double walk = walk_database(folder, records);
            std::printf("%4zu-byte records, %zu thread%s %8.1f MB/s  ratio to dd %.2f  reopen+walk %.2f s (%llu records)\n",
                        record_size, threads, threads == 1 ? ": " : "s:", rate, rate / dd_rate, walk,
                        static_cast<unsigned long long>(records));
        }
    }
    return 0;
}
