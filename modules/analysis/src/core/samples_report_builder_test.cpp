// Rebuilding the samples report directory over a real analysis database
// model and the real report database writer.

#include "analysis/core/samples_report_builder.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <fstream>

#include "analysis/core/capture_layout.h"
#include "analysis/core/report_staging.h"
#include "core/assertion.h"
#include "analysis/db/write/process/backtrace_event_stream.h"
#include "core/executors/simple_thread_executor.h"
#include "modules/analysis/src/images/image_metadata_test_support.h"

namespace corlith::analysis {
namespace {

namespace fs = std::filesystem;

// Creates missing parent directories, so a test can name a deep path directly. The stream is a
// temporary that closes at the end of the statement, so the text is on disk when the function
// returns.
void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Progress is not checked in these tests, so each callback does nothing.
class null_progress_t final : public progress_monitor_t<profile::backtrace_postprocess_step_t> {
public:
    void begin_step(profile::backtrace_postprocess_step_t, std::uint64_t, std::uint64_t) override {}
    void update_step_progress(std::uint64_t, std::uint64_t) override {}
    void complete() override {}
    void write_message(std::string_view) override {}
};

class null_factory_t final : public percent_progress_monitor_factory_t {
public:
    percent_progress_monitor_wrapper_t create_monitor(std::string_view) override { return {}; }
};

/// A capture without any symbolised image.
class empty_const_image_map_t final : public images::const_image_map_interface_t {
public:
    // Both lookups answer null, the "no record" result, so a pass given this map has no function
    // records to resolve against.
    const images::function_record_map_t* find_function_record_map(images::image_instance_uid_t) const override {
        return nullptr;
    }
    const images::function_record_map_t* find_function_record_map_for_path(images::warning_tracker_t&,
                                                                        const executable_path_t&) const override {
        return nullptr;
    }
    std::optional<kernel_address_t> map_kernel_address(std::uint64_t, std::uint64_t) const override {
        return std::nullopt;
    }
    images::image_instance_uid_t next_free_uid() const override { return images::image_instance_uid_t::first_free_uid; }
    bool single_container() const override { return false; }
    const images::container_map_t& containers() const override { return containers_; }
    const std::vector<const images::function_record_map_t*>& container_images_without_offset() const override {
        return without_offset_;
    }

private:
    images::container_map_t containers_;
    std::vector<const images::function_record_map_t*> without_offset_;
};

/// A capture whose analysis database holds no backtrace samples.
class SamplesReportBuilder : public ::testing::Test {
protected:
    // The two XML files hold just an empty root element each and must exist before the model is
    // built from their directory. The wrapper comes last because it is made from the model's
    // processes and virtual machines.
    SamplesReportBuilder() {
        const auto db = capture.database_directory();
        write_file(db / "executable_paths.xml",
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?><executable_paths></executable_paths>");
        write_file(db / "kernel-symbols.xml", R"(<kallsyms version="1"/>)");
        model = std::make_unique<db::read::db_metadata_model_t>(db, capture_state_t{});
        wrapper = std::make_unique<profile::jitted_code_map_wrapper_t>(
            profile::make_jitted_code_map_wrapper(code_map, model->processes(), model->virtual_machines()));
    }

    // Inputs are assembled anew on each call, so a test can change view or const_image_map between
    // two rebuilds and the next one sees the change. Default options are used, and the executor is
    // created with a count of 1.
    bool rebuild() {
        const samples_report_inputs_t inputs{view, *model, const_image_map, {}, *wrapper, jit_files};
        null_factory_t factory;
        simple_thread_executor_t executor(factory, 1);
        analysis_options_t options;
        return rebuild_samples_report(sub_item(), inputs, executor, options, progress, cancellation);
    }

    fs::path sub_item() const { return report_sub_item_path(capture, report_sub_item_t::samples); }

    // Member order matters here. The capture path is derived from scratch, so scratch has to be
    // declared first, and wrapper follows model and code_map so that it is destroyed before the
    // objects it was made from.
    images::test::scratch_t scratch;
    capture_directory_t capture{scratch.path() / "cap"};
    capture_database_view_t view;
    std::unique_ptr<db::read::db_metadata_model_t> model;
    const jitdump::jitted_code_map_t code_map;
    std::unique_ptr<profile::jitted_code_map_wrapper_t> wrapper;
    std::set<fs::path> jit_files;
    std::shared_ptr<const images::const_image_map_interface_t> const_image_map =
        std::make_shared<empty_const_image_map_t>();
    null_progress_t progress;
    cancellation_predicate_t cancellation;
};

// The view is left as constructed, with no backtrace directory in it, so the builder skips the
// pass and publishes only what opening and closing the writer produces.
TEST_F(SamplesReportBuilder, ACaptureWithoutSamplesGetsAHeaderOnlyReportAndEmptyWarnings) {
    ASSERT_TRUE(rebuild());
    EXPECT_TRUE(report_db::is_report_database(sub_item() / "index.db"));
    // Nothing was added, so the data file exists with zero bytes while the index already passes
    // the format check.
    EXPECT_EQ(fs::file_size(sub_item() / "data.db"), 0U);
    // An empty data file is never trusted for reuse.
    EXPECT_FALSE(is_reusable_report_directory(sub_item()));

    tinyxml2::XMLDocument document;
    ASSERT_EQ(document.LoadFile((sub_item() / "warnings.xml").c_str()), tinyxml2::XML_SUCCESS);
    ASSERT_NE(document.RootElement(), nullptr);
    EXPECT_STREQ(document.RootElement()->Name(), "warnings");
    // The warnings file is written even with no warnings, as a bare root element.
    EXPECT_EQ(document.RootElement()->FirstChildElement(), nullptr);

    // Only the finished report is left in the report root.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(report_root_path(capture))) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"samples"});
    // The mask keeps the set-id and sticky bits too, so the comparison also fails if one of those
    // is set.
    EXPECT_EQ(fs::status(sub_item()).permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                  fs::perms::others_exec);
}

// Sets up three kinds of leftovers: files of the old report, a link inside it that points outside
// the report root, and a staging directory beside it from a run that did not finish.
TEST_F(SamplesReportBuilder, TheOldReportIsRemovedWithoutFollowingLinksAndStagingLeftoversGo) {
    write_file(scratch.path() / "outside" / "keep.txt", "precious");
    write_file(sub_item() / "index.db", "old");
    write_file(sub_item() / "stale.bin", "old");
    // The link can be created only after the writes above have made the report directory.
    fs::create_symlink(scratch.path() / "outside" / "keep.txt", sub_item() / "link");
    write_file(report_root_path(capture) / ".samples.staging-killedrun" / "index.db", "partial");

    ASSERT_TRUE(rebuild());
    EXPECT_FALSE(fs::exists(sub_item() / "stale.bin"));
    // Asks about the link entry itself, so a link left behind would be noticed even if its target
    // were gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(sub_item() / "link")));
    EXPECT_FALSE(fs::exists(report_root_path(capture) / ".samples.staging-killedrun"));
    // The target's content is compared, not just its presence, so truncating it through the link
    // would fail the test as well.
    std::ifstream in(scratch.path() / "outside" / "keep.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "precious");
}

}  // namespace
}  // namespace corlith::analysis

namespace corlith::analysis {
namespace {

// With the directory key in the view, the builder adds a samples directory and runs the pass, a
// path the tests above do not reach.
TEST_F(SamplesReportBuilder, ABacktraceDirectoryRunsThePassAndAFailedPassLeavesNoReport) {
    // The capture's backtrace directory, with no machine below it.
    view.metadata.directories[corlith::db::db_root_directory_id][db::write::backtrace_events_directory_key] = 7;
    write_file(sub_item() / "index.db", "old report");

    // A pass that raises leaves neither the old report nor a partial one.
    const_image_map = nullptr;
    // The null map matters only because the pass now runs; without the backtrace directory it
    // would not be used.
    EXPECT_THROW(rebuild(), assertion_failure_t);
    // An empty report root rules out the old report, a partial new one and a staging directory
    // left beside it.
    EXPECT_TRUE(fs::is_empty(report_root_path(capture)));

    const_image_map = std::make_shared<empty_const_image_map_t>();
    // A second rebuild in the same fixture shows that the failed run left nothing that blocks the
    // next.
    ASSERT_TRUE(rebuild());
    const auto reader = report_db::open_report_database(sub_item() / "index.db", sub_item() / "data.db");
    // The samples directory is added before the pass starts, so it is present even though there
    // was no machine to process.
    EXPECT_TRUE(reader.find_top_directory(report_db::report_root_type_key_t::samples).has_value());
    EXPECT_TRUE(fs::exists(sub_item() / "warnings.xml"));
}

}  // namespace
}  // namespace corlith::analysis
