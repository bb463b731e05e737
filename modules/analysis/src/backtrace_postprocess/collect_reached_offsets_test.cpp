#include "analysis/backtrace_postprocess/collect_reached_offsets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "analysis/db/executable_path_pool_storage.h"
#include "analysis/db/executable_paths_xml.h"
#include "analysis/db/write/metadata/state_xml.h"
#include "analysis/db/write/process/backtrace_event_stream.h"
#include "core/filesystem_utils.h"
#include "db/db_feature_flags.h"
#include "db/write/db_structure_base.h"
#include "modules/db/src/testing/db_test_support.h"

namespace corlith::analysis::profile {
namespace {

namespace fs = std::filesystem;
using capture_root_t =
    corlith::db::write::db_root_base_t<std::uint64_t, corlith::db::write::single_threaded_writer_strategy_t>;
using streams_t = db::write::db_backtrace_event_streams_t<capture_root_t::directory_type, capture_root_t::stream_type>;

/// A capture whose database the converter's writers write: backtrace
/// samples of one machine, the executable paths and the state file.
class ReachedOffsets : public ::testing::Test {
protected:
    ReachedOffsets() {
        app = &paths.add_executable_path("/system/lib/libapp.so", build_id_t{});
        other = &paths.add_executable_path("/opt/other/libapp.so", build_id_t{});
        tool = &paths.add_executable_path("/usr/bin/tool", build_id_t{});
        fs::create_directories(capture.database_directory());
    }

    db::write::backtrace_sample_t sample(std::int64_t time, std::vector<db::write::call_stack_frame_t> stack) {
        db::write::backtrace_sample_t s;
        s.timestamp = time;
        s.cpu = 1;
        s.thread = unique_thread_id_t{11};
        s.call_stack = std::move(stack);
        return s;
    }

    /// Writes the database; `extra_root_key` adds a directory of that kind
    /// beside the samples; without `complete` the state file is left out.
    void write(const std::vector<db::write::backtrace_sample_t>& samples, std::optional<std::uint64_t> extra_root_key = {},
               bool complete = true) {
        {
            auto root = capture_root_t::create(flags, corlith::db::testing::open_sink(capture.index_file()),
                                               corlith::db::testing::open_sink(capture.data_file()));
            {
                streams_t streams(root, vm_uid_t{0}, false);
                for (const auto& s : samples) {
                    streams.write_sample_event(s);
                }
                streams.finish(9000);
                streams.close();
            }
            if (extra_root_key) {
                (void)root->add_directory(*extra_root_key);
            }
            root->close();
        }
        auto xml = db::write::build_executable_paths_xml(build_id_t{});
        // In id order, as the converter lists them.
        for (const executable_path_t* record : {app, other, tool}) {
            db::write::write_executable_path_element(*xml, *record, true);
        }
        db::write::save_executable_paths_xml(*xml, capture.database_directory());
        if (complete) {
            db::write::write_state_xml(capture.database_directory(), "", "capture", 9000, db::write::time_unit_t::nanoseconds,
                                       false, true);
        }
    }

    corlith::db::no_feature_flags_t flags{true};
    temporary_directory_t dir = create_temporary_directory("reached-%%%%-%%%%");
    capture_directory_t capture{dir.path() / "capture"};
    executable_path_pool_storage<hashed_executable_path_records_t> paths;
    const executable_path_t* app = nullptr;
    const executable_path_t* other = nullptr;
    const executable_path_t* tool = nullptr;
    const executable_path_t* kernel = builtin_executable_path(executable_path_id_t::kernel);
    const executable_path_t* anon = builtin_executable_path(executable_path_id_t::anon);
};

TEST_F(ReachedOffsets, EveryFrameAndTheByteBeforeItPerImageName) {
    write({sample(1000, {{0x120, app}, {0x2208, tool}, {0x5000, anon}}),
           sample(2000, {{0xffffffff81000000, kernel}, {0x340, other}, {0x2208, tool}}),
           sample(3000, {{0, app}})});
    const auto reached = collect_reached_image_offsets(capture);
    ASSERT_TRUE(reached);
    // Two paths of one file name are one image; built-in paths are none.
    EXPECT_EQ(reached->offsets, (std::map<std::string, std::vector<std::uint64_t>, std::less<>>{
                                    {"libapp.so", {0, 0x11f, 0x120, 0x33f, 0x340}},
                                    {"tool", {0x2207, 0x2208}}}));
    EXPECT_TRUE(reached->whole.empty());
}

TEST_F(ReachedOffsets, ARegisterIntoAnImageReachesItWhole) {
    db::write::backtrace_sample_t with_registers = sample(1000, {{0x120, app}, {0x2208, tool}});
    with_registers.register_values.abi = 2;
    with_registers.register_values.registers = {{30, 0x2300, tool}, {31, 0x7ffd0000, anon}};
    write({with_registers});
    const auto reached = collect_reached_image_offsets(capture);
    ASSERT_TRUE(reached);
    EXPECT_EQ(reached->whole, (std::set<std::string, std::less<>>{"tool"}));
    EXPECT_FALSE(images::reached_offsets_of(&*reached, "tool"));
    const auto app_offsets = images::reached_offsets_of(&*reached, "libapp.so");
    ASSERT_TRUE(app_offsets);
    EXPECT_EQ(std::vector<std::uint64_t>(app_offsets->begin(), app_offsets->end()),
              (std::vector<std::uint64_t>{0x11f, 0x120}));
    EXPECT_FALSE(images::reached_offsets_of(&*reached, "unnamed.so")) << "an image no frame names is walked whole";
}

TEST_F(ReachedOffsets, NoneWhenTheDatabaseIsUnfinishedOrHoldsOtherAddresses) {
    struct case_t {
        const char* what;
        std::optional<std::uint64_t> extra_root_key;
        bool complete;
    };
    const std::vector<case_t> cases = {
        {"the state file is not written yet", std::nullopt, false},
        {"SPE samples", 13, true},
        {"the CAM analysis", 6, true},
        {"a kind of data unknown here", 99, true},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(capture.database_directory());
        fs::create_directories(capture.database_directory());
        write({sample(1000, {{0x120, app}})}, c.extra_root_key, c.complete);
        EXPECT_FALSE(collect_reached_image_offsets(capture));
    }
    // Nothing written at all.
    fs::remove_all(capture.database_directory());
    EXPECT_FALSE(collect_reached_image_offsets(capture));
    // A damaged index.
    fs::create_directories(capture.database_directory());
    write({sample(1000, {{0x120, app}})});
    fs::resize_file(capture.index_file(), 10);
    EXPECT_FALSE(collect_reached_image_offsets(capture));
}

}  // namespace
}  // namespace corlith::analysis::profile
