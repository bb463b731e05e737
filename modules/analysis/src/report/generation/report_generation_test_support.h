#pragma once

// A capture directory for the report generation tests: the database side
// files the metadata model reads, and an analysis database written with the
// converter's backtrace stream writer.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "analysis/capture_services.h"
#include "analysis/db/executable_path.h"
#include "analysis/db/write/process/backtrace_event_stream.h"
#include "analysis/db_generation/db_generation_result.h"
#include "core/capture_directory.h"
#include "core/mapped_file.h"
#include "db/read/db_metadata_file.h"
#include "db/write/db_structure_base.h"
#include "modules/db/src/testing/db_test_support.h"

namespace corlith::analysis::report::test {

namespace fs = std::filesystem;

using capture_root_t =
    corlith::db::write::db_root_base_t<std::uint64_t, corlith::db::write::single_threaded_writer_strategy_t>;
using capture_streams_t =
    db::write::db_backtrace_event_streams_t<capture_root_t::directory_type, capture_root_t::stream_type>;

inline void write_text_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_text_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

/// What identifies one version of a file: a rewrite changes the inode (the
/// report is renamed into place) and a touch the modification time.
struct file_identity_t {
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    friend bool operator==(const file_identity_t&, const file_identity_t&) = default;
};

inline file_identity_t file_identity(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return {};
    }
    return {static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_size),
            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

/// A capture whose analysis database holds backtrace samples (or nothing).
class test_capture_t {
public:
    explicit test_capture_t(const fs::path& root) : capture(root) {
        const auto db = capture.database_directory();
        write_text_file(db / "executable_paths.xml",
                        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><executable_paths></executable_paths>");
        write_text_file(db / "kernel-symbols.xml", R"(<kallsyms version="1"/>)");
    }

    /// The capture another test_capture_t made at `root`, changing nothing of it.
    [[nodiscard]] static test_capture_t existing(const fs::path& root) { return test_capture_t(root, 0); }

    /// Writes the analysis database: `threads` threads (uids 11, 12, ...)
    /// with `samples_per_thread` samples each in anonymous code, at
    /// `frames` (innermost first) when given; with no threads the database
    /// holds no backtrace directory.
    void write_database(unsigned threads, unsigned samples_per_thread = 3,
                        const std::vector<std::uint64_t>& frames = {}) {
        fs::create_directories(capture.database_directory());
        {
            auto root = capture_root_t::create(flags, corlith::db::testing::open_sink(capture.index_file()),
                                               corlith::db::testing::open_sink(capture.data_file()));
            if (threads > 0) {
                capture_streams_t streams(root, vm_uid_t{0}, false);
                const executable_path_t* anon = builtin_executable_path(executable_path_id_t::anon);
                for (unsigned s = 0; s < samples_per_thread; ++s) {
                    for (unsigned t = 0; t < threads; ++t) {
                        db::write::backtrace_sample_t sample;
                        sample.timestamp = 1000 + s * 10 + t;
                        sample.cpu = 1;
                        sample.thread = unique_thread_id_t{11 + t};
                        sample.call_stack = {{0x5000 + 0x10 * (t % 7), anon}, {0x6000 + 0x10 * (s % 3), anon}};
                        if (!frames.empty()) {
                            sample.call_stack.clear();
                            for (const std::uint64_t address : frames) {
                                sample.call_stack.push_back({address, anon});
                            }
                        }
                        streams.write_sample_event(sample);
                    }
                }
                streams.finish(9000);
                streams.close();
            }
            root->close();
        }
    }

    /// The database generation result of the capture.
    [[nodiscard]] std::unique_ptr<db_generation_result_t> result(bool regenerated,
                                                                 std::set<fs::path> jitdumps = {}) const {
        return std::make_unique<db_generation_result_t>(
            capture, capture_state_t{}, std::unordered_map<std::string, build_id_t>{},
            std::unordered_set<std::string>{}, processed_images_t{}, std::move(jitdumps), regenerated);
    }

    /// The analysis database opened as report generation reads it.
    [[nodiscard]] capture_database_view_t view() const {
        capture_database_view_t view;
        view.data_file = mapped_file_open(capture.data_file(), CORLITH_SOURCE_LOCATION);
        const mapped_file_t index = mapped_file_open(capture.index_file(), CORLITH_SOURCE_LOCATION);
        view.metadata = corlith::db::db_metadata_file_open(flags, index.contents());
        if (const auto root = view.metadata.directories.find(corlith::db::db_root_directory_id);
            root != view.metadata.directories.end()) {
            for (const auto& [key, id] : root->second) {
                view.root_keys.insert(static_cast<std::uint32_t>(key));
            }
        }
        return view;
    }

    capture_directory_t capture;
    corlith::db::no_feature_flags_t flags{true};

private:
    test_capture_t(const fs::path& root, int) : capture(root) {}
};

}  // namespace corlith::analysis::report::test
