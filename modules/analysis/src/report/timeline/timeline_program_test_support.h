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
#include <string>
#include <utility>
#include <vector>

#include "analysis/db/write/process/scheduler_event_stream.h"
#include "db/db_feature_flags.h"
#include "modules/analysis/src/report/timeline/timeline_test_support.h"
#include "modules/db/src/testing/db_test_support.h"

namespace corlith::analysis::report::test {

class timeline_program_test : public scratch_test {
protected:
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

    /// Replaces the database by one holding `series` (sequence numbers count
    /// from 0 over all records in the order given), `activities` and, when
    /// there are any, the scheduler events of machine 0.
    void write_series(const std::vector<series_fixture_t>& series,
                      const std::vector<std::pair<std::int64_t, db::write::scheduler_event_t>>& scheduler = {},
                      const std::vector<activity_fixture_t>& activities = {}) {
        const fs::path db = capture() / "db";
        const ::corlith::db::dbgen_feature_flags_t flags(false, true, false, true, true);
        auto root = capture_root_t::create(flags, ::corlith::db::testing::open_sink(db / "index.db"),
                                           ::corlith::db::testing::open_sink(db / "data.db"));
        add_counter_series(root, series);
        add_activity_series(root, activities);
        if (!scheduler.empty()) {
            db::write::db_scheduler_event_streams_t<capture_root_t::stream_type> streams(root, vm_uid_t{0});
            for (const auto& [timestamp, event] : scheduler) {
                streams.write_scheduler_event(timestamp, event);
            }
            streams.close();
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
