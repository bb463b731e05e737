// Write speed of the Parquet table writer against dd and against DuckDB's own
// COPY of an equal table generated inside DuckDB.
//   bench_parquet_write [folder] [rows] [rounds]
// Writes a job table of `rows` rows (default 10^7) and nine columns (the CAM
// job table: uint64, 3 x uint32, 2 x uint64, 3 x utf8) in row groups of 8192,
// uncompressed; then copies the same table made with range() inside DuckDB
// to a Parquet file with COPY (same settings, one thread); then runs
//   dd if=/dev/zero of=<folder>/dd.bin bs=1M count=<MiB of the writer's file>
// Each phase runs in its own child process, so the peak RSS printed is that
// phase's own; the phases take turns for `rounds` rounds (3 by default).
// Prints the medians of rows/s, MB/s of the written file and peak RSS, and
// the medians of the rounds' time and memory ratios.
#include <duckdb.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "parquet/table_writer.h"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

struct phase_result_t {
    double seconds = 0;
    long peak_rss_kib = 0;
};

/// Runs `body` in a child; its wall time and peak RSS.
phase_result_t run_phase(const std::function<void()>& body) {
    const auto start = clock_type::now();
    const pid_t child = ::fork();
    if (child == 0) {
        body();
        std::fflush(stdout);
        ::_exit(0);
    }
    int status = 0;
    rusage usage{};
    if (::wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "phase failed (%d)\n", status);
        std::exit(1);
    }
    return {std::chrono::duration<double>(clock_type::now() - start).count(), usage.ru_maxrss};
}

void write_with_writer(const fs::path& path, std::uint64_t rows) {
    using corlith::parquet::column_type_t;
    auto opened = corlith::parquet::table_writer_t::open(
        path, {{"global_job_uid", column_type_t::uint64, false},
               {"view_uid", column_type_t::uint32, false},
               {"track", column_type_t::uint32, false},
               {"job", column_type_t::uint32, false},
               {"timestamp", column_type_t::uint64, false},
               {"duration", column_type_t::uint64, false},
               {"colour", column_type_t::utf8, false},
               {"name", column_type_t::utf8, false},
               {"detail_text", column_type_t::utf8, false}});
    if (!opened.is_ok()) {
        std::fprintf(stderr, "%s\n", opened.status().text().c_str());
        std::exit(1);
    }
    auto writer = opened.take();
    const std::string colour = "0xFF80";
    for (std::uint64_t i = 0; i < rows; ++i) {
        const std::string name = "job " + std::to_string(i % 1000);
        bool ok = writer->append_uint64((2ULL << 32) | (i & 0xFFFFFFFFU)).is_ok() &&
                  writer->append_uint32(2).is_ok() && writer->append_uint32(static_cast<std::uint32_t>(i % 16)).is_ok() &&
                  writer->append_uint32(static_cast<std::uint32_t>(i)).is_ok() && writer->append_uint64(i * 10).is_ok() &&
                  writer->append_uint64(i % 97).is_ok() && writer->append_utf8(colour).is_ok() &&
                  writer->append_utf8(name).is_ok() && writer->append_utf8("").is_ok() && writer->end_row().is_ok();
        if (!ok) {
            std::fprintf(stderr, "append failed\n");
            std::exit(1);
        }
    }
    const auto closed = writer->close();
    if (!closed.is_ok()) {
        std::fprintf(stderr, "%s\n", closed.text().c_str());
        std::exit(1);
    }
}

void copy_inside_duckdb(const fs::path& path, std::uint64_t rows) {
    duckdb_database db = nullptr;
    duckdb_config config = nullptr;
    duckdb_create_config(&config);
    duckdb_set_config(config, "threads", "1");
    duckdb_set_config(config, "memory_limit", "512MiB");
    char* error = nullptr;
    if (duckdb_open_ext(nullptr, &db, config, &error) != DuckDBSuccess) {
        std::fprintf(stderr, "%s\n", error);
        std::exit(1);
    }
    duckdb_destroy_config(&config);
    duckdb_connection connection = nullptr;
    duckdb_connect(db, &connection);
    const std::string sql =
        "COPY (SELECT ((2::UBIGINT << 32) | (i & 4294967295))::UBIGINT AS global_job_uid, 2::UINTEGER AS view_uid, "
        "(i % 16)::UINTEGER AS track, (i & 4294967295)::UINTEGER AS job, (i * 10)::UBIGINT AS timestamp, "
        "(i % 97)::UBIGINT AS duration, '0xFF80' AS colour, 'job ' || (i % 1000)::VARCHAR AS name, '' AS detail_text "
        "FROM range(" + std::to_string(rows) + ") t(i)) TO '" + path.string() +
        "' (FORMAT parquet, ROW_GROUP_SIZE 8192, COMPRESSION uncompressed)";
    duckdb_result result;
    if (duckdb_query(connection, sql.c_str(), &result) != DuckDBSuccess) {
        std::fprintf(stderr, "%s\n", duckdb_result_error(&result));
        std::exit(1);
    }
    duckdb_destroy_result(&result);
    duckdb_disconnect(&connection);
    duckdb_close(&db);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "bench_parquet_write";
    const std::uint64_t rows = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 10000000ULL;
    const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
    fs::remove_all(folder);
    fs::create_directories(folder);

    const fs::path ours = folder / "writer.parquet";
    const fs::path theirs = folder / "copy.parquet";
    std::vector<phase_result_t> writer_runs;
    std::vector<phase_result_t> copy_runs;
    std::vector<phase_result_t> dd_runs;
    double bytes = 0;
    // The three in turn, round after round, so that a drift of the machine's
    // speed reaches all of them alike.
    for (int round = 0; round < rounds; ++round) {
        writer_runs.push_back(run_phase([&] { write_with_writer(ours, rows); }));
        bytes = static_cast<double>(fs::file_size(ours));
        copy_runs.push_back(run_phase([&] { copy_inside_duckdb(theirs, rows); }));
        const std::uint64_t mib = static_cast<std::uint64_t>(bytes / (1 << 20)) + 1;
        const std::string dd = "dd if=/dev/zero of='" + (folder / "dd.bin").string() + "' bs=1M count=" +
                               std::to_string(mib) + " conv=fdatasync status=none";
        dd_runs.push_back(run_phase([&] { ::_exit(std::system(dd.c_str()) == 0 ? 0 : 1); }));
    }
    const std::uint64_t mib = static_cast<std::uint64_t>(bytes / (1 << 20)) + 1;

    struct summary_t {
        double seconds;
        long peak_rss_kib;
    };
    const auto summarise = [](const std::vector<phase_result_t>& runs) {
        std::vector<double> seconds;
        std::vector<double> rss;
        for (const phase_result_t& r : runs) {
            seconds.push_back(r.seconds);
            rss.push_back(static_cast<double>(r.peak_rss_kib));
        }
        return summary_t{median(seconds), static_cast<long>(median(rss))};
    };
    const auto ratio = [](const std::vector<phase_result_t>& a, const std::vector<phase_result_t>& b, bool memory) {
        std::vector<double> ratios;
        for (std::size_t i = 0; i < a.size(); ++i) {
            ratios.push_back(memory ? static_cast<double>(a[i].peak_rss_kib) / static_cast<double>(b[i].peak_rss_kib)
                                    : a[i].seconds / b[i].seconds);
        }
        return median(ratios);
    };
    const auto report = [&](const char* name, const summary_t& r, double file_bytes) {
        std::printf("%-22s %8.2f s %12.0f rows/s %9.1f MB/s  peak RSS %ld MiB\n", name, r.seconds,
                    static_cast<double>(rows) / r.seconds, file_bytes / r.seconds / 1e6, r.peak_rss_kib / 1024);
    };
    std::printf("%llu rows, writer file %.1f MB, COPY file %.1f MB; medians of %d alternating rounds\n",
                static_cast<unsigned long long>(rows), bytes / 1e6, static_cast<double>(fs::file_size(theirs)) / 1e6,
                rounds);
    const auto contents = [](const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    std::printf("the writer's file and COPY's are %s\n",
                contents(ours) == contents(theirs) ? "the same bytes" : "different bytes");
    report("parquet writer", summarise(writer_runs), bytes);
    report("DuckDB COPY of range", summarise(copy_runs), static_cast<double>(fs::file_size(theirs)));
    report("dd (same MiB)", summarise(dd_runs), static_cast<double>(mib << 20));
    std::printf("writer / COPY time ratio %.2f, peak RSS ratio %.2f; writer / dd time ratio %.2f\n",
                ratio(writer_runs, copy_runs, false), ratio(writer_runs, copy_runs, true),
                ratio(writer_runs, dd_runs, false));
    fs::remove_all(folder);
    return 0;
}
