#pragma once

// The fixture of the timeline tests that run the real cr-vavuziz (the test
// defines CR_VAVUZIZ_PATH): a capture converted by the program, whose
// analysis database can then be replaced by one holding chosen counter
// series (written with the same feature bits, so the next run reuses it).

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "analysis/db/write/counters/counter_event_stream_consumer.h"
#include "db/db_feature_flags.h"
#include "db/write/db_structure_base.h"
#include "modules/analysis/src/report/timeline/timeline_test_support.h"
#include "testing/db_test_support.h"

namespace corlith::analysis::report::test {

inline std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

/// The records of one series under one root, on the given machines.
struct series_fixture_t {
    std::uint64_t root;
    std::uint64_t key;
    std::vector<std::uint64_t> vms;
    std::vector<series_record_t> records;
};

class timeline_program_test : public scratch_test {
protected:
    using capture_root_t =
        ::corlith::db::write::db_root_base_t<std::uint64_t, ::corlith::db::write::single_threaded_writer_strategy_t>;

    void SetUp() override {
        scratch_test::SetUp();
        const fs::path script =
            fs::path(LUMETRA_SOURCE_DIR) / "modules/jubrelformat/src/capture/generate_db/testdata/make_capture.py";
        const std::string command = "python3 '" + script.string() + "' '" + capture().string() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        // The first run converts the capture and writes its database.
        const auto [code, output] = run("");
        ASSERT_EQ(code, 0) << output;
        ASSERT_TRUE(fs::is_regular_file(capture() / "db" / "index.db"));
    }

    [[nodiscard]] fs::path capture() const { return dir_ / "capture"; }
    [[nodiscard]] fs::path timeline() const { return capture() / "report-new" / "quvex" / "timeline"; }

    /// Replaces the database by one holding `series`; sequence numbers count
    /// from 0 over all records in the order given.
    void write_series(const std::vector<series_fixture_t>& series) {
        const fs::path db = capture() / "db";
        const ::corlith::db::dbgen_feature_flags_t flags(false, true, false, true, true);
        auto root = capture_root_t::create(flags, ::corlith::db::testing::open_sink(db / "index.db"),
                                           ::corlith::db::testing::open_sink(db / "data.db"));
        std::uint64_t sequence = 0;
        for (const auto& s : series) {
            auto directory = root->add_directory(s.root).add_directory(s.key);
            for (const std::uint64_t vm : s.vms) {
                auto stream = directory.open_stream(vm);
                for (const auto& r : s.records) {
                    db::write::counter_value_stream_encoder_t<capture_root_t::stream_type>::write(
                        *stream, r.timestamp, sequence++, r.device, r.thread, r.duration, r.value);
                }
                stream->close();
            }
        }
        root->close();
    }

    /// Runs cr-vavuziz on the capture; its exit code and output.
    std::pair<int, std::string> run(const std::string& arguments) {
        const std::string command = "'" + std::string(CR_VAVUZIZ_PATH) + "' --verbose " + arguments + " -o '" +
                                    (dir_ / "reports").string() + "' '" + capture().string() + "' >'" +
                                    (dir_ / "out").string() + "' 2>'" + (dir_ / "err").string() + "' </dev/null";
        const int status = std::system(command.c_str());
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_text(dir_ / "out") + read_text(dir_ / "err")};
    }

    /// The files below the timeline directory, relative to it, sorted.
    [[nodiscard]] std::vector<std::string> timeline_files() const {
        std::vector<std::string> files;
        if (fs::exists(timeline())) {
            for (const auto& entry : fs::recursive_directory_iterator(timeline())) {
                if (entry.is_regular_file()) {
                    files.push_back(fs::relative(entry.path(), timeline()).generic_string());
                }
            }
        }
        std::sort(files.begin(), files.end());
        return files;
    }
};

}  // namespace corlith::analysis::report::test
