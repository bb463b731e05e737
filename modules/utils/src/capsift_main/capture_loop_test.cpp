/*
 * Exercises run_capture_loop from end to end on temporary capture directories, with fake services
 * in place of the real converters and report generator. A directory's marker file decides which
 * fake converter sees it, and its name decides whether that converter succeeds or throws. The
 * fixture's run() sends the log to a recording sink and standard output to a string, then returns
 * the exit code, so a test compares plain values. Two further groups of tests count or watch
 * destroyed image collectors to pin down when a capture's objects are released. The last two tests
 * need no fixture and check program_teardown and format_analysis_time directly.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "analysis/capture_services.h"
#include "core/assertion.h"
#include "core/codec/codec_exception.h"
#include "core/executors/simple_thread_executor.h"
#include "core/logging/log.h"
#include "core/logging/recording_log_sink.h"
#include "utils/capsift_main.h"
#include "utils/options.h"

namespace corlith {
namespace {

namespace fs = std::filesystem;

// The parent directories are made first because an ofstream does not create them. The stream is
// closed when the function returns, so the bytes can be read straight afterwards. An existing file
// is overwritten.
void write_bytes(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// Returns a fixed prefix followed by the feature bits in four bytes, lowest byte first: 0x1F ends
// the string with 1F 00 00 00. The shifts give that order whatever the byte order of the host.
std::string index_db(std::uint32_t feature_bits) {
    std::string bytes = "10mrtSbD";
    // The explicit length keeps the zero bytes. Built from the literal alone, the string would end
    // at the first of them.
    bytes += std::string("\xF1\0\0\0", 4);
    bytes += std::string("\0\x01\x08\x08\x08\0\0\0", 8);
    for (int i = 0; i < 4; ++i) {
        // Masking to eight bits before the cast leaves one byte for each round: shifts of 0, 8, 16
        // and 24.
        bytes.push_back(static_cast<char>((feature_bits >> (8 * i)) & 0xFF));
    }
    return bytes;
}

/// Captures standard output for the lifetime of the object.
class captured_stdout_t {
public:
    // rdbuf(new) installs the new buffer and returns the old one, so one call both redirects the
    // stream and remembers what to restore.
    captured_stdout_t() : previous_(std::cout.rdbuf(text_.rdbuf())) {}
    // A copy would put the old buffer back a second time, perhaps while another capture is active,
    // so copying is ruled out.
    captured_stdout_t(const captured_stdout_t&) = delete;
    captured_stdout_t& operator=(const captured_stdout_t&) = delete;
    // Restoring here also covers an exception. Without it std::cout would go on writing to the
    // buffer of a destroyed text_.
    ~captured_stdout_t() { std::cout.rdbuf(previous_); }
    [[nodiscard]] std::string text() const { return text_.str(); }

private:
    // Must stay declared before previous_: members are initialised in declaration order, and the
    // initialiser of previous_ already uses this stream's buffer.
    std::ostringstream text_;
    std::streambuf* previous_;
};

/// What a capture directory makes the fake converter do, by the name of the
/// capture directory.
class CaptureLoopTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name together keep tests apart when several test processes
        // run at the same time.
        dir_ = fs::temp_directory_path() / ("capture-loop-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an earlier process with the same id may have left after ending without
        // TearDown.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // Reached by captures that hold the default marker of capture(). It captures `this`, so
        // what it records can be checked once the loop has returned.
        services_.trace_file_converter = [this](const analysis::capture_directory_t& capture,
                                                const analysis::analysis_options_t&, cancellation_predicate_t&,
                                                executor_interface_t&) -> analysis::db_generation_outcome_t {
            const std::string name = capture.root().filename().string();
            // Recorded before any of the throws below, so converted_ also lists the captures that
            // failed.
            converted_.push_back(name);
            // The three special names throw different exception types. out_of_range derives from
            // logic_error and not from runtime_error, so "logic" gets past the runtime_error
            // handler of the loop and ends in the one for std::exception.
            if (name == "assertion") {
                CORLITH_FAIL("converter expectation");
            }
            if (name == "decoder") {
                throw codec_exception_t(codec_error_code_t::invalid_packed_int, "frame 7");
            }
            if (name == "logic") {
                throw std::out_of_range("container index");
            }
            // A successful conversion leaves its database files on disk. The bits 0x1F include
            // each bit the loop asks for in these tests (0x1A, or 0x1E with the engine export).
            write_bytes(capture.index_file(), index_db(0x1F));
            write_bytes(capture.data_file(), "");
            write_bytes(capture.database_directory() / "executable_paths.xml", "<executable_paths/>");
            write_bytes(capture.database_directory() / "kernel-symbols.xml", R"(<kallsyms version="1"/>)");
            return {std::make_unique<analysis::db_generation_result_t>(
                        capture, analysis::capture_state_t{}, std::unordered_map<std::string, build_id_t>{},
                        std::unordered_set<std::string>{}, analysis::processed_images_t{}, std::set<fs::path>{}, true),
                    analysis::analysis_result_t::success};
        };
        // Reached by captures marked with captured.xml. It notes the requested features and then
        // returns no result, so the capture ends without a report and the loop returns 1 without
        // an exception.
        services_.capture_directory_converter =
            [this](const analysis::capture_directory_t&, const analysis::analysis_options_t&, cancellation_predicate_t&,
                   executor_interface_t&, analysis::image_collector_t*, analysis::jitdump_collector_t*,
                   const analysis::image_processor_t&, const db::db_feature_flags_t& flags)
            -> analysis::db_generation_outcome_t {
            // A cast to a reference throws std::bad_cast when the type does not match, which would
            // show up as a logged error of the capture.
            flags_ = dynamic_cast<const db::dbgen_feature_flags_t&>(flags).get_flags();
            return {nullptr, analysis::analysis_result_t::unsupported_protocol_version};
        };
        // Returns a reports object with nothing filled in, which is what makes the default output
        // sequence warn about empty reports.
        services_.report_generator = [](const analysis::analysis_options_t&, const analysis::db_generation_result_t&,
                                        const analysis::capture_database_view_t&, cancellation_predicate_t&,
                                        executor_interface_t&) {
            return std::make_unique<analysis::generated_reports_t>();
        };
        // Stands in for the real output sequence and records the directory name, so outputs_ shows
        // which captures got as far as output and in what order.
        output_ = [this](analysis::report_object_t& report, const options_t&, percent_progress_monitor_factory_t&,
                         executor_interface_t&, cancellation_predicate_t&) {
            outputs_.push_back(report.db_generation_result().capture.root().filename().string());
        };
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Makes a capture directory and returns its path, not that of the marker. The marker name
    // selects the converter: the default goes to trace_file_converter and captured.xml to
    // capture_directory_converter. Calling it twice with the same name just rewrites the marker.
    fs::path capture(const std::string& name, const char* marker = "ybrt-trace.xml") const {
        // One side of the comparison is a std::string so that the text is compared and not two
        // pointers.
        write_bytes(dir_ / name / marker, marker == std::string("captured.xml")
                                              ? R"(<captured version="1" type="perf" protocol="950"/>)"
                                              : "");
        return dir_ / name;
    }

    // Takes the options by value, because the capture paths are appended to them. A test can
    // therefore pass the same options_t to several runs without collecting the paths of earlier
    // ones.
    int run(const std::vector<fs::path>& paths, options_t options = {},
            last_capture_teardown_t teardown = last_capture_teardown_t::destroy) {
        for (const fs::path& path : paths) {
            options.capture_paths.push_back(path.string());
        }
        // The sink, the level and the redirected output are scoped objects, undone in reverse
        // order on return or on an exception. log_ itself is not cleared here: messages of
        // successive runs add up unless a test clears it.
        const logging::scoped_log_sink_t sink(&log_);
        const logging::scoped_minimum_level_t level(logging::log_level_t::debug);
        const captured_stdout_t out;
        const int code = run_capture_loop(services_, options, output_, teardown);
        // Read while the capture object still exists, as its text goes away with it. Unlike the
        // log, stdout_ holds the latest run and nothing older.
        stdout_ = out.text();
        return code;
    }

    std::vector<std::string> texts(logging::log_level_t level) const { return log_.texts(level); }

    fs::path dir_;
    analysis::capture_services_t services_;
    capture_output_sequence_t output_;
    logging::recording_log_sink_t log_;
    std::vector<std::string> converted_;
    std::vector<std::string> outputs_;
    std::string stdout_;
    std::uint32_t flags_ = 0;
};

// Counts occurrences of the label. Each search starts one character after the last hit, which is
// enough to move on, since the label cannot overlap itself.
std::size_t count_time_lines(const std::string& text) {
    std::size_t count = 0;
    for (std::size_t at = text.find("Total analysis time: "); at != std::string::npos;
         at = text.find("Total analysis time: ", at + 1)) {
        ++count;
    }
    return count;
}

TEST_F(CaptureLoopTest, SuccessfulCapturesRunTheOutputSequenceAndExitZero) {
    const int code = run({capture("one"), capture("two")});
    EXPECT_EQ(code, 0);
    EXPECT_EQ(outputs_, (std::vector<std::string>{"one", "two"}));
    // The full list is compared, which fixes the order too: a capture's outcome is logged before
    // the next capture is announced.
    EXPECT_EQ(texts(logging::log_level_t::info),
              (std::vector<std::string>{"Analyzing " + (dir_ / "one").string(), "Analysis successful",
                                        "Analyzing " + (dir_ / "two").string(), "Analysis successful"}));
    EXPECT_EQ(count_time_lines(stdout_), 2U);
    EXPECT_TRUE(texts(logging::log_level_t::error).empty());
}

TEST_F(CaptureLoopTest, ExceptionsFailOnlyTheirCapture) {
    // The good capture comes last, so it can be reached only if the loop goes on after each of the
    // three failures.
    const int code = run({capture("assertion"), capture("decoder"), capture("logic"), capture("fine")});
    EXPECT_EQ(code, 1);
    EXPECT_EQ(converted_, (std::vector<std::string>{"assertion", "decoder", "logic", "fine"}));
    EXPECT_EQ(outputs_, std::vector<std::string>{"fine"});
    const std::vector<std::string> errors = texts(logging::log_level_t::error);
    ASSERT_EQ(errors.size(), 3U);
    // Compares just the start, because the source line that follows the file name changes whenever
    // this file is edited.
    EXPECT_TRUE(errors[0].starts_with("Exception -- converter expectation @ modules/utils/src/capsift_main/"
                                      "capture_loop_test.cpp:"))
        << errors[0];
    EXPECT_EQ(errors[1], "Exception -- frame 7: Invalid byte sequence in packed-int field");
    EXPECT_EQ(errors[2], "Exception -- container index");
    // Only the capture that ended without an exception has its time line.
    EXPECT_EQ(count_time_lines(stdout_), 1U);
    // The failed captures log "Analyzing" and no outcome, as the exception leaves before that
    // line. The last info message therefore belongs to "fine".
    EXPECT_EQ(texts(logging::log_level_t::info).back(), "Analysis successful");
}

// Runs the real output sequence on empty reports. They produce warnings and an empty output
// directory, and still count as success.
TEST_F(CaptureLoopTest, DefaultOutputSequenceReportsMissingReports) {
    output_ = capture_output_sequence_t(default_capture_output_sequence());
    options_t options;
    options.csv_path = dir_ / "out";
    const int code = run({capture("one")}, options);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(texts(logging::log_level_t::warn),
              (std::vector<std::string>{"Backtrace report empty", "SPE report empty"}));
    EXPECT_TRUE(fs::is_directory(dir_ / "out"));
    EXPECT_TRUE(fs::is_empty(dir_ / "out"));
    EXPECT_EQ(count_time_lines(stdout_), 1U);
}

TEST_F(CaptureLoopTest, FailingOutputSequenceFailsTheCaptureAndTheNextIsAnalysed) {
    output_ = capture_output_sequence_t(default_capture_output_sequence());
    options_t options;
    // The parent "missing" does not exist and create_directory makes a single level, so creating
    // the output directory fails for both captures.
    options.csv_path = dir_ / "missing" / "out";
    const int code = run({capture("one"), capture("two")}, options);
    EXPECT_EQ(code, 1);
    const std::vector<std::string> errors = texts(logging::log_level_t::error);
    ASSERT_EQ(errors.size(), 2U);
    EXPECT_TRUE(errors[0].starts_with("Exception -- boost::filesystem::is_directory(options.csv_path) || "
                                      "boost::filesystem::create_directory(options.csv_path) @ "))
        << errors[0];
    EXPECT_EQ(converted_, (std::vector<std::string>{"one", "two"}));
    // The time line is printed after analyse_capture returns. An exception from the output step
    // skips it, even though the conversion went well.
    EXPECT_EQ(count_time_lines(stdout_), 0U);
}

TEST_F(CaptureLoopTest, FeatureFlagsAskForCountersOnlyForTheEngineExport) {
    options_t options;
    EXPECT_EQ(run({capture("plain", "captured.xml")}, options), 1);
    // The constructor arguments in analyse_capture map to bits from the lowest up: false, true,
    // quarv_export, true, true. With the export off that is binary 11010, or 0x1A; switching it on
    // adds bit 0x04 and gives 0x1E.
    EXPECT_EQ(flags_, 0x1AU);  // CAM, backtrace, SPE
    options.quarv_export = true;
    EXPECT_EQ(run({capture("plain", "captured.xml")}, options), 1);
    EXPECT_EQ(flags_, 0x1EU);  // and counters
}

TEST_F(CaptureLoopTest, AnEmptyPathIsAnInvalidPathAndStopsTheLoop) {
    // The valid second capture shows the difference from an exception: an invalid path returns at
    // once, so "one" is never converted.
    EXPECT_EQ(run({fs::path(), capture("one")}), 1);
    EXPECT_TRUE(converted_.empty());
    EXPECT_EQ(texts(logging::log_level_t::error), std::vector<std::string>{"Invalid path ''"});
    EXPECT_EQ(count_time_lines(stdout_), 0U);
}

// Does nothing; the test needs just a non-null pointer that it can recognise as handed on.
class idle_image_collector_t final : public analysis::image_collector_t {
public:
    bool collect_images(const analysis::capture_directory_t&, const std::unordered_map<std::string, build_id_t>&,
                        const cancellation_predicate_t&, std::unordered_set<std::string>&) override {
        return false;
    }
};

class idle_jitdump_collector_t final : public analysis::jitdump_collector_t {
public:
    std::set<fs::path> collect_jitdump_files(const std::unordered_set<std::string>&, const std::set<std::int32_t>&,
                                             const analysis::capture_directory_t&,
                                             const cancellation_predicate_t&) const override {
        return {};
    }
};

TEST_F(CaptureLoopTest, EachCaptureGetsTheCollectorsOfItsSearchPathsFromTheServices) {
    std::vector<std::vector<fs::path>> image_searches;
    std::vector<std::vector<fs::path>> jitdump_searches;
    // These lambdas refer to locals of the test while services_ belongs to the fixture, so the
    // services must not be used after the test body ends.
    services_.image_collector_factory = [&](const std::vector<fs::path>& paths) {
        image_searches.push_back(paths);
        return std::make_unique<idle_image_collector_t>();
    };
    services_.jitdump_collector_factory = [&](const std::vector<fs::path>& paths) {
        jitdump_searches.push_back(paths);
        return std::make_unique<idle_jitdump_collector_t>();
    };
    // One entry for each capture: whether an image collector and a jitdump collector arrived at
    // the converter.
    std::vector<std::pair<bool, bool>> handed;
    services_.capture_directory_converter =
        [&](const analysis::capture_directory_t&, const analysis::analysis_options_t&, cancellation_predicate_t&,
            executor_interface_t&, analysis::image_collector_t* images, analysis::jitdump_collector_t* jitdumps,
            const analysis::image_processor_t&, const db::db_feature_flags_t&) -> analysis::db_generation_outcome_t {
        handed.emplace_back(images != nullptr, jitdumps != nullptr);
        return {nullptr, analysis::analysis_result_t::unsupported_protocol_version};
    };
    struct case_t {
        const char* name;
        std::vector<fs::path> image_paths;
        std::vector<fs::path> jitdump_paths;
    };
    const case_t cases[] = {
        {"no search paths", {}, {}},
        {"both", {dir_ / "images"}, {dir_ / "jit-a", dir_ / "jit-b"}},
        {"images only", {dir_ / "images"}, {}},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        // The lambdas keep appending to the same vectors, so each case has to start from empty
        // ones.
        image_searches.clear();
        jitdump_searches.clear();
        handed.clear();
        options_t options;
        options.image_search_paths = c.image_paths;
        options.jitdump_search_paths = c.jitdump_paths;
        EXPECT_EQ(run({capture("one", "captured.xml"), capture("two", "captured.xml")}, options), 1);
        // One collector of each kind per capture, and only for a list that
        // is not empty.
        const std::size_t image_collectors = c.image_paths.empty() ? 0 : 2;
        const std::size_t jitdump_collectors = c.jitdump_paths.empty() ? 0 : 2;
        // Builds the expected list as a count and a value: two copies of the same search paths,
        // or, with a count of 0, an empty list, meaning the factory was never called.
        EXPECT_EQ(image_searches, std::vector<std::vector<fs::path>>(image_collectors, c.image_paths));
        EXPECT_EQ(jitdump_searches, std::vector<std::vector<fs::path>>(jitdump_collectors, c.jitdump_paths));
        EXPECT_EQ(handed, (std::vector<std::pair<bool, bool>>(
                              2, {!c.image_paths.empty(), !c.jitdump_paths.empty()})));
        EXPECT_TRUE(texts(logging::log_level_t::warn).empty());
    }
}

/// Set when the image collector of the unwinding test is destroyed.
std::atomic<bool> collector_destroyed{false};

class watched_collector_t final : public analysis::image_collector_t {
public:
    // Runs when capture_run_t releases its collector, which makes the moment of release visible to
    // tasks on other threads.
    ~watched_collector_t() override { collector_destroyed = true; }
    bool collect_images(const analysis::capture_directory_t&, const std::unordered_map<std::string, build_id_t>&,
                        const cancellation_predicate_t&, std::unordered_set<std::string>&) override {
        return false;
    }
};

TEST_F(CaptureLoopTest, AnExceptionWhileTasksRunKeepsTheirSharedStateUntilThePoolIsJoined) {
    // The converter starts tasks on the capture's pool (two running, more
    // queued) and then fails. The running tasks wait until the pool shuts
    // down and only then look at the collector and the cancellation
    // predicate: both must still be alive, so the pool has to go first.
    collector_destroyed = false;
    // Tasks use these locals by reference. That holds because the pool is joined while the
    // exception unwinds analyse_capture, before run() returns.
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    std::atomic<bool> saw_destroyed_collector{false};
    services_.image_collector_factory = [](const std::vector<fs::path>&) {
        return std::make_unique<watched_collector_t>();
    };
    services_.capture_directory_converter =
        [&](const analysis::capture_directory_t&, const analysis::analysis_options_t&, cancellation_predicate_t& cancelled,
            executor_interface_t& executor, analysis::image_collector_t* collector, analysis::jitdump_collector_t*,
            const analysis::image_processor_t&, const db::db_feature_flags_t&) -> analysis::db_generation_outcome_t {
        EXPECT_NE(collector, nullptr);
        // Six tasks on two workers: two start, and the other four stay in the queue until the pool
        // drops them.
        for (int i = 0; i < 6; ++i) {
            // The collector pointer is copied because it is a parameter of the converter, whose
            // frame is gone once it throws. `cancelled` refers to the object inside capture_run_t,
            // which outlives the pool.
            executor.submit_task(make_simple_task([&, collector](percent_progress_monitor_factory_t&,
                                                                 executor_interface_t& worker) {
                // The worker's view of the pool stays usable while the pool
                // itself is being destroyed.
                auto& pool = dynamic_cast<simple_thread_executor_t&>(worker);
                ++started;
                // The second condition matters if the order of destruction is ever changed: the
                // task then leaves the loop and records the error, and the test fails instead of
                // hanging.
                while (!pool.is_terminating() && !collector_destroyed) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                if (collector_destroyed) {
                    saw_destroyed_collector = true;
                } else if (!cancelled.is_set() && collector != nullptr) {
                    ++finished;
                }
            }));
        }
        // Without this wait the exception could empty the queue before both workers had taken a
        // task, and the counts below would vary from run to run.
        while (started < 2) {
            std::this_thread::yield();
        }
        throw std::runtime_error("converter failed while tasks run");
    };
    options_t options;
    options.num_threads = 2;
    // The list must not be empty, otherwise no image collector is made and there is nothing to
    // watch. The fake factory ignores the path itself.
    options.image_search_paths.push_back(dir_);
    EXPECT_EQ(run({capture("busy", "captured.xml")}, options), 1);
    EXPECT_EQ(texts(logging::log_level_t::error), std::vector<std::string>{"Exception -- converter failed while tasks run"});
    EXPECT_FALSE(saw_destroyed_collector);
    EXPECT_EQ(started, 2);  // the queued tasks were dropped unrun
    EXPECT_EQ(finished, 2);
    EXPECT_TRUE(collector_destroyed);
}

/// How many image collectors of the teardown tests were destroyed.
std::atomic<int> collectors_destroyed{0};

// Each capture makes one such collector, so the counter equals the number of captures whose
// objects have been released.
class counted_collector_t final : public analysis::image_collector_t {
public:
    ~counted_collector_t() override { ++collectors_destroyed; }
    bool collect_images(const analysis::capture_directory_t&, const std::unordered_map<std::string, build_id_t>&,
                        const cancellation_predicate_t&, std::unordered_set<std::string>&) override {
        return false;
    }
};

TEST_F(CaptureLoopTest, OnlyTheLastCaptureIsKeptUntilExitAndTheRunSaysTheSame) {
    services_.image_collector_factory = [](const std::vector<fs::path>&) {
        return std::make_unique<counted_collector_t>();
    };
    options_t options;
    options.image_search_paths = {dir_ / "images"};
    struct case_t {
        const char* name;
        std::vector<const char*> captures;
        // Collectors destroyed when the loop returns, when kept.
        int destroyed_when_kept;
    };
    const case_t cases[] = {
        {"three captures", {"one", "two", "three"}, 2},
        {"one capture", {"one"}, 0},
        // An exception unwinds its capture whatever the teardown.
        {"a failing last capture", {"one", "assertion"}, 2},
        {"a failing first capture", {"logic", "one"}, 1},
        // No report: nothing to free but the pool and collectors, kept too.
        {"an unsupported last capture", {"one", "unsupported"}, 1},
    };
    // Runs on across cases and teardowns, so the ten runs use the folders case-0 to case-9 and
    // never share a directory.
    int index = 0;
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        struct seen_t {
            int code;
            int destroyed;
            std::vector<std::string> outputs;
            std::vector<std::string> info;
            std::vector<std::string> errors;
            std::size_t time_lines;
        };
        std::vector<seen_t> seen;
        // The order is relied on below: seen[0] is the run that destroys and seen[1] the run that
        // keeps.
        for (const last_capture_teardown_t teardown :
             {last_capture_teardown_t::destroy, last_capture_teardown_t::keep_until_exit}) {
            // Captures of their own for each run: a kept capture keeps its
            // database lock too, until the process ends.
            const std::string folder = "case-" + std::to_string(index++);
            std::vector<fs::path> paths;
            // The element is turned into a std::string so that the comparison with "unsupported"
            // looks at the text.
            for (const std::string name : c.captures) {
                paths.push_back(name == "unsupported" ? capture(folder + "/" + name, "captured.xml")
                                                      : capture(folder + "/" + name));
            }
            // The counter, the outputs and the log outlive a run and must be reset, or the second
            // teardown would include the results of the first.
            collectors_destroyed = 0;
            outputs_.clear();
            log_.clear();
            const int code = run(paths, options, teardown);
            std::vector<std::string> info;
            for (std::string line : texts(logging::log_level_t::info)) {
                const std::string path = (dir_ / folder).string();
                // The two runs use different folders, so the folder is replaced by a fixed word.
                // Otherwise the "Analyzing" lines could never be equal.
                if (const std::size_t at = line.find(path); at != std::string::npos) {
                    line.replace(at, path.size(), "<captures>");
                }
                info.push_back(line);
            }
            seen.push_back({code, collectors_destroyed.load(), outputs_, info, texts(logging::log_level_t::error),
                            count_time_lines(stdout_)});
        }
        // Destroyed: every capture's objects are gone when the loop returns.
        EXPECT_EQ(seen[0].destroyed, static_cast<int>(c.captures.size()));
        // Kept: all but the last capture's, unless an exception unwound it.
        EXPECT_EQ(seen[1].destroyed, c.destroyed_when_kept);
        // Whatever is kept, the run writes and logs the same.
        EXPECT_EQ(seen[1].code, seen[0].code);
        EXPECT_EQ(seen[1].outputs, seen[0].outputs);
        EXPECT_EQ(seen[1].info, seen[0].info);
        EXPECT_EQ(seen[1].errors, seen[0].errors);
        EXPECT_EQ(seen[1].time_lines, seen[0].time_lines);
        // Guards the comparisons above, which two empty logs would also pass.
        EXPECT_FALSE(seen[0].info.empty());
    }
}

TEST(ProgramTeardown, FreesEverythingWhereALeakCheckLooks) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    EXPECT_EQ(program_teardown(), last_capture_teardown_t::destroy);
#else
    EXPECT_EQ(program_teardown(), last_capture_teardown_t::keep_until_exit);
#endif
}

TEST(FormatAnalysisTime, Table) {
    struct case_t {
        std::int64_t ns;
        const char* text;
    };
    // The parts are cut off, not rounded, and carry no leading zeros. 3'725.9 seconds are 1 hour
    // with 125.9 left, that is 2 minutes and 5 seconds, so "1:2:5". Hours do not roll over into
    // days: 30 hours and 61 seconds give "30:1:1".
    const case_t cases[] = {
        {0, "0:0:0"},
        {999'999'999, "0:0:0"},
        {1'000'000'000, "0:0:1"},
        {3'725'900'000'000, "1:2:5"},
        {59'999'999'999, "0:0:59"},
        {3'600'000'000'000 * 30 + 61'000'000'000, "30:1:1"},
    };
    for (const case_t& c : cases) {
        EXPECT_EQ(format_analysis_time(c.ns), c.text) << c.ns;
    }
}

}  // namespace
}  // namespace corlith
