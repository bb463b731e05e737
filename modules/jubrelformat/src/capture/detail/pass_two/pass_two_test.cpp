/*
 * Exercises the second pass of a capture conversion at three levels: the time-ordered merge of
 * frame and stream indexes on its own, the whole stage writing a real database directory, and the
 * small mappers and the summary writer beside it. The merge is fed hand-made cursors over a few
 * bytes, and recording decoders, clock and processors log what reaches them. The stage tests
 * generate a capture with a Python script, let the first pass run and hook in a second pass whose
 * indexes, properties and callbacks they can change. The hand-off tests compare whole databases
 * between threaded and unthreaded runs.
 */
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <tinyxml2.h>

#include "analysis/backtrace_postprocess/collect_reached_offsets.h"
#include "analysis/db/read/capture_state.h"
#include "analysis/db/read/metadata/db_counters_metadata.h"
#include "analysis/db/read/metadata/db_kernel_symbols_metadata.h"
#include "analysis/db/write/process/written_samples.h"
#include "analysis/db_generation/db_generation_result.h"
#include "analysis/profile/call_tree_metadata.h"
#include "core/assertion.h"
#include "core/codec/codec_exception.h"
#include "core/codec/packed_int.h"
#include "core/filesystem_utils.h"
#include "core/logging/log.h"
#include "core/logging/recording_log_sink.h"
#include "db/read/db_structure_base.h"
#include "jubrelformat/capture/captured_xml.h"
#include "jubrelformat/capture/detail/pass_two/capture_summary.h"
#include "jubrelformat/capture/detail/pass_two/cpufreq_counter_series_mapper.h"
#include "jubrelformat/capture/detail/pass_two/frame_index_reloader.h"
#include "jubrelformat/capture/detail/pass_two/pass_two.h"
#include "jubrelformat/capture/detail/pass_two/vm_pass_two_state.h"
#include "jubrelformat/capture/detail/spe_target_description_mapper.h"
#include "jubrelformat/capture/generate_db/perf_protocol.h"
#include "jubrelformat/pass_two/atrace_counter_key_mapper.h"
#include "modules/db/src/testing/db_stream_records.h"

namespace corlith::jubrelformat::capture {
namespace {

namespace fs = std::filesystem;
using analysis::analysis_result_t;
using pass_one::external_protocol_t;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Built from the source directory given at compile time, so the tests find the generator whatever
// directory they are started in.
const fs::path script =
    fs::path(LUMETRA_SOURCE_DIR) / "modules/jubrelformat/src/capture/generate_db/testdata/make_capture.py";

// Runs the generator and waits for it. The two paths are quoted for the shell while the arguments
// are not, so one string can carry several options, as in "--not-system-wide --backtrace-none".
// ASSERT_EQ needs a function that returns void, and when it fails it leaves this function only:
// the calling test goes on.
void make_capture(const fs::path& directory, const std::string& arguments = "") {
    const std::string command = "python3 '" + script.string() + "' '" + directory.string() + "' " + arguments;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

class silent_progress_t final : public jubrelformat_progress_monitor_t {
public:
    // The step is stored before the hook runs, so a hook can look at steps.back() for the step
    // just begun or count the steps so far. The cancellation tests depend on this order.
    void begin_step(jubrelformat_progress_step_t step, std::uint64_t done, std::uint64_t total) override {
        steps.emplace_back(static_cast<int>(step), done, total);
        if (on_step) {
            on_step();
        }
    }
    void update_step_progress(std::uint64_t, std::uint64_t) override {}
    void complete() override {}
    void write_message(std::string_view) override {}
    std::vector<std::tuple<int, std::uint64_t, std::uint64_t>> steps;
    std::function<void()> on_step;
};

/// Records what reaches the decoders.
class recording_decoders_t final : public pass_two::capture_frame_decoders_t {
public:
    // Only the number of bytes is kept, which is enough to tell which part of a frame was handed
    // over as long as a test gives its entries different lengths.
    void decode_perf_records(const state::frame_index_entry_t&, std::span<const std::uint8_t> records) override {
        calls.push_back("perf " + std::to_string(records.size()));
    }
    void decode_capture_frame(const state::frame_index_entry_t&, std::span<const std::uint8_t> frame) override {
        calls.push_back("frame " + std::to_string(frame.size()));
    }
    // Produces text such as "counter 3 1=2 @0": core, key, value, and the offset of the pair
    // within the part of the frame that was read.
    void on_block_counter_record(std::uint32_t core, std::int64_t key, std::int64_t value,
                                 std::uint64_t offset) override {
        calls.push_back("counter " + std::to_string(core) + " " + std::to_string(key) + "=" + std::to_string(value) +
                        " @" + std::to_string(offset));
    }
    std::vector<std::string> calls;
};

// Stands in for the clock that the walk drives. The times and the closing calls go into two lists,
// so tests can compare the running time and the order of the end steps separately.
class recording_clock_t final : public pass_two::reload_clock_t {
public:
    void catch_up(std::int64_t h) override { times.push_back(h); }
    void spe_end() override { ends.push_back("spe"); }
    void drain() override { ends.push_back("drain"); }
    void end_of_data() override { ends.push_back("end"); }
    // The count of catch_up calls so far is put into the text because the two lists on their own
    // would not show at which step of the walk the finalising came.
    void finalise_opencl() override { ends.push_back("opencl after " + std::to_string(times.size()) + " steps"); }
    std::vector<std::int64_t> times;
    std::vector<std::string> ends;
};

// Several processors write to one log under different names, so the log shows how their blocks
// interleave and where each one is finished relative to the others.
class recording_processor_t final : public external::external_protocol_processor_t {
public:
    explicit recording_processor_t(std::vector<std::string>& log, std::string name)
        : log_(log), name_(std::move(name)) {}
    void process_block(const std::uint8_t*, std::size_t size) override {
        log_.push_back(name_ + " " + std::to_string(size));
    }
    void finish() override { log_.push_back(name_ + " finish"); }

private:
    // Held by reference: the log belongs to the test and has to outlive the cursor or stage that
    // owns the processor.
    std::vector<std::string>& log_;
    std::string name_;
};

// ---- the walk ----

class ReloaderTest : public ::testing::Test {
protected:
    // Replaces data file 0, the one the index entries mean with a leading 0 in their address. The
    // stream is a temporary that closes at the end of the statement, so the bytes are in the file
    // before a test maps it.
    void write_data(const std::vector<std::uint8_t>& bytes) {
        std::ofstream(directory.path() / "0000000000", std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    // Opens the data files anew on each call, so a test may rewrite them between two runs. The
    // source number noted in the order list is the position of the cursor in the vector, empty
    // cursors included.
    bool run(std::vector<pass_two::reload_cursor_t> cursors) {
        data_mapping_set_t files(directory.path());
        pass_two::frame_index_reloader_t reloader(progress, cancellation, files, decoders, clock, std::move(cursors));
        reloader.on_step = [this](std::size_t source, std::int64_t time) { order.emplace_back(source, time); };
        return reloader.reload_frames();
    }

    // Builds an index entry in file 0. The start and size select a part of the frame: a start of 1
    // skips the leading type byte, and a size with all bits set means the rest of the frame. An
    // entry flagged as a sub-frame goes to the perf record decoder instead.
    static state::frame_index_entry_t frame_entry(std::uint64_t offset, std::uint64_t length, std::int64_t time,
                                                  std::uint64_t from, std::uint64_t size, bool sub_frame = false) {
        state::frame_index_entry_t entry;
        entry.address = {0, offset, length};
        entry.time = time;
        entry.from_offset = from;
        entry.size = size;
        // Comes back as the core in the recorded counter calls, hence the "counter 3 ..." in the
        // expectations.
        entry.device_number = 3;
        entry.is_sub_frame = sub_frame;
        return entry;
    }

    temporary_directory_t directory = create_temporary_directory("reloader-test-%%%%%%%%");
    silent_progress_t progress;
    cancellation_predicate_t cancellation;
    recording_decoders_t decoders;
    recording_clock_t clock;
    std::vector<std::pair<std::size_t, std::int64_t>> order;
};

/// Notes, for every run of perf records it is handed, where the data file's
/// pages were let go up to at that moment.
class release_watching_decoders_t final : public pass_two::capture_frame_decoders_t {
public:
    explicit release_watching_decoders_t(const data_mapping_set_t& files) : files_(files) {}
    void decode_perf_records(const state::frame_index_entry_t& entry, std::span<const std::uint8_t>) override {
        // The release mark is read while the entry is being decoded, so the pair shows whether the
        // bytes in hand were still held at that time.
        seen.emplace_back(entry.address.offset, files_.released_before(0));
    }
    void decode_capture_frame(const state::frame_index_entry_t&, std::span<const std::uint8_t>) override {}
    void on_block_counter_record(std::uint32_t, std::int64_t, std::int64_t, std::uint64_t) override {}
    /// (offset read, released before it) per entry, in the walk's order.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;

private:
    // Must be the same mapping set the reloader reads through, since the release mark is kept per
    // set.
    const data_mapping_set_t& files_;
};

// The walk lets the data file's pages go behind it, but never those of an
// entry still to come, even one read late that lies early in the file; after
// the last entry the whole file goes.
TEST_F(ReloaderTest, PagesGoOnlyOnceNoEntryStillToComeReadsThem) {
    // The file is 8 MiB, so the loop below makes 16 entries at 0, 0.5, 1 and so on up to 7.5 MiB
    // with times 1 to 16. The late entry at 1.25 MiB gets time 17 and is entry 17.
    constexpr std::uint64_t mib = std::uint64_t{1} << 20U;
    write_data(std::vector<std::uint8_t>(8 * mib, 0));
    // Runs of 4 KiB every half MiB in time order, and one at 1.25 MiB that is
    // read last.
    std::vector<state::frame_index_entry_t> frames;
    std::int64_t time = 0;
    for (std::uint64_t offset = 0; offset < 8 * mib; offset += mib / 2) {
        frames.push_back(frame_entry(offset, 4096, ++time, 0, 4096, true));
    }
    // Lies between two of the regular runs, at 1.25 MiB. While it is outstanding, the release mark
    // has to stay at or below this offset even though the walk has long passed it.
    constexpr std::uint64_t late = mib + mib / 4;
    frames.push_back(frame_entry(late, 4096, ++time, 0, 4096, true));
    // The reloader is put together here and not through run(), because the watching decoders need
    // to look at the mapping set that the walk itself uses.
    data_mapping_set_t files(directory.path());
    release_watching_decoders_t watching(files);
    pass_two::reload_cursor_t cursor;
    cursor.frames = frames;
    cursor.is_capture = true;
    std::vector<pass_two::reload_cursor_t> cursors;
    cursors.push_back(std::move(cursor));
    pass_two::frame_index_reloader_t reloader(progress, cancellation, files, watching, clock, std::move(cursors));
    ASSERT_TRUE(reloader.reload_frames());
    ASSERT_EQ(watching.seen.size(), frames.size());
    // Largest mark seen during the walk. It is expected to be exactly 1 MiB: above zero, so pages
    // did go while entries were still being read, and below the 1.25 MiB of the late entry that
    // holds it back. Without this check a walk that released nothing until its end would pass the
    // loop.
    std::uint64_t furthest = 0;
    for (const auto& [offset, released] : watching.seen) {
        EXPECT_LE(released, offset) << "the pages of the entry at " << offset << " went before it was read";
        EXPECT_LE(released, late);
        furthest = std::max(furthest, released);
    }
    // The pages before the first entry still to come went as the walk moved.
    EXPECT_EQ(furthest, mib);
    EXPECT_EQ(files.released_before(0), 8 * mib);
}

// With no cursors at all, no progress step is begun, yet the closing calls are made in their usual
// order. Work that the consumers still hold is flushed by those calls, so they may not depend on
// something having been read.
TEST_F(ReloaderTest, NothingToReadStillEnds) {
    write_data({1});
    EXPECT_TRUE(run({}));
    EXPECT_TRUE(progress.steps.empty());
    EXPECT_THAT(clock.ends, ElementsAre("spe", "drain", "end"));
}

TEST_F(ReloaderTest, MergesByTimeCaptureFramesFirstOnTies) {
    // Frame type 5 with two packed pairs: (1, 2) and (3, -1).
    write_data({5, 1, 2, 3, 0x7f, 9, 9, 9, 9});
    // The first entry skips the type byte and reads the 4 bytes of the two pairs, which is why the
    // second pair is reported at offset 2 although it sits at byte 3 of the file. The single byte
    // 0x7f reads as -1 because packed values are signed. The second entry starts at 0 and takes
    // its whole frame, so it goes to the frame decoder undivided.
    std::vector<state::frame_index_entry_t> frames = {frame_entry(0, 5, 10, 1, 4), frame_entry(5, 4, 20, 0, 4)};
    std::vector<std::string> log;
    pass_two::reload_cursor_t capture_cursor;
    capture_cursor.is_capture = true;
    capture_cursor.frames = frames;
    pass_two::reload_cursor_t a;
    // Each entry is a file, offset and length followed by a time. The times of this stream fall
    // from 10 to 5 on purpose: entries of one stream are read in the order of its index, not
    // sorted.
    a.external = {{{0, 5, 2}, 10}, {{0, 7, 2}, 5}};
    a.processor = std::make_shared<recording_processor_t>(log, "a");
    pass_two::reload_cursor_t b;
    b.external = {{{0, 5, 1}, 10}};
    b.processor = std::make_shared<recording_processor_t>(log, "b");
    // Has neither frames nor stream entries. It takes position 1 in the vector, which makes the
    // next two cursors sources 2 and 3, and adds nothing to the number of steps.
    pass_two::reload_cursor_t empty;
    std::vector<pass_two::reload_cursor_t> cursors;
    cursors.push_back(std::move(capture_cursor));
    cursors.push_back(std::move(empty));
    cursors.push_back(std::move(a));
    cursors.push_back(std::move(b));
    EXPECT_TRUE(run(std::move(cursors)));
    // Time 10: the capture frame, then a, then b; a's second entry (5)
    // follows its first; the whole frame at 20 comes last.
    EXPECT_THAT(order, ElementsAre(std::make_pair(0U, 10), std::make_pair(2U, 10), std::make_pair(2U, 5),
                                   std::make_pair(3U, 10), std::make_pair(0U, 20)));
    // The counter calls carry the device number of the entry as their core. Stream bytes do not
    // show up here, as they go to the processor of their own cursor.
    EXPECT_THAT(decoders.calls, ElementsAre("counter 3 1=2 @0", "counter 3 3=-1 @2", "frame 4"));
    // A processor is finished right after its last block, before the next stream's block is read,
    // and not in one go at the end of the walk.
    EXPECT_THAT(log, ElementsAre("a 2", "a 2", "a finish", "b 1", "b finish"));
    // The running time never falls, also for a's entry at 5.
    EXPECT_EQ(clock.times, (std::vector<std::int64_t>{10, 10, 10, 10, 20}));
    // Five of five steps: two capture entries plus two and one from the streams. The 7 is the
    // number of the walk's step in the progress reports, which the cancellation test of the stage
    // looks for as well.
    EXPECT_EQ(progress.steps.back(), std::make_tuple(7, 5U, 5U));
    EXPECT_THAT(clock.ends, ElementsAre("spe", "drain", "end"));
}

// After each step the cursor that was read has to be ranked again by its next entry. Here the
// first stream gives up its lead after time 10, because its next entry at 30 comes after the other
// stream's 20.
TEST_F(ReloaderTest, OrderWhenSecondEntryOfAStreamIsEarlierThanAnotherStream) {
    write_data({1, 2, 3, 4});
    pass_two::reload_cursor_t a;
    a.external = {{{0, 0, 1}, 10}, {{0, 1, 1}, 30}};
    pass_two::reload_cursor_t b;
    b.external = {{{0, 2, 1}, 20}};
    std::vector<pass_two::reload_cursor_t> cursors;
    cursors.push_back(std::move(a));
    cursors.push_back(std::move(b));
    EXPECT_TRUE(run(std::move(cursors)));
    // Streams without processor count as steps.
    EXPECT_THAT(order, ElementsAre(std::make_pair(0U, 10), std::make_pair(1U, 20), std::make_pair(0U, 30)));
}

TEST_F(ReloaderTest, SubFramesOfOtherFramesAndRestOfFrame) {
    write_data({7, 1, 2});
    {
        // Asks for a part of a frame whose leading byte is 7. Parts are read as counter pairs from
        // frames that begin with 5, as elsewhere in these tests, so the walk has to refuse this
        // one.
        std::vector<state::frame_index_entry_t> frames = {frame_entry(0, 3, 1, 1, 2)};
        pass_two::reload_cursor_t cursor;
        cursor.is_capture = true;
        cursor.frames = frames;
        std::vector<pass_two::reload_cursor_t> cursors;
        cursors.push_back(std::move(cursor));
        try {
            (void)run(std::move(cursors));
            FAIL() << "no failure";
        } catch (const codec_exception_t& error) {
            EXPECT_EQ(error.codec_code(), codec_error_code_t::invalid_capture_frame_id);
        }
        // A failure leaves the walk at once: none of the closing calls may be made, since they
        // would flush half-read data to the consumers.
        EXPECT_TRUE(clock.ends.empty());
    }
    write_data({5, 1, 2, 4, 6});
    // Starts at byte 3 with a size of all ones, meaning the rest of the 5-byte frame. What is left
    // is the pair 4 and 6, reported at offset 0 of that part.
    std::vector<state::frame_index_entry_t> frames = {frame_entry(0, 5, 1, 3, ~std::uint64_t{0}),
                                                      frame_entry(0, 3, 2, 0, 3, true)};
    pass_two::reload_cursor_t cursor;
    cursor.is_capture = true;
    cursor.frames = frames;
    std::vector<pass_two::reload_cursor_t> cursors;
    cursors.push_back(std::move(cursor));
    EXPECT_TRUE(run(std::move(cursors)));
    // The second entry covers bytes that also begin with 5, but its sub-frame flag decides: all 3
    // bytes go to the perf decoder.
    EXPECT_THAT(decoders.calls, ElementsAre("counter 3 4=6 @0", "perf 3"));
}

TEST_F(ReloaderTest, OpenClIsFinalisedWhenTheLastGraphicsStreamOfAChannelEnds) {
    write_data({1, 2, 3});
    pass_two::reload_cursor_t first;
    first.external = {{{0, 0, 1}, 1}};
    // Both streams carry the same channel key. When the first one runs out after time 1 nothing is
    // finalised, because the second still has entries for that channel.
    first.channel_key = 0;
    pass_two::reload_cursor_t second;
    second.external = {{{0, 1, 1}, 2}, {{0, 2, 1}, 3}};
    second.channel_key = 0;
    std::vector<pass_two::reload_cursor_t> cursors;
    cursors.push_back(std::move(first));
    cursors.push_back(std::move(second));
    EXPECT_TRUE(run(std::move(cursors)));
    // The step that ends the second stream finalises before the clock moves.
    EXPECT_THAT(clock.ends, ElementsAre("opencl after 2 steps", "spe", "drain", "end"));
}

// Even when the cancellation arrives with the last entry already begun, the walk reports that it
// did not finish and leaves out the closing calls, so the caller can't take the result for a
// complete one.
TEST_F(ReloaderTest, CancellationDuringTheLastStepEndsWithoutDrain) {
    write_data({1, 2});
    pass_two::reload_cursor_t a;
    a.external = {{{0, 0, 1}, 1}, {{0, 1, 1}, 2}};
    std::vector<pass_two::reload_cursor_t> cursors;
    cursors.push_back(std::move(a));
    // The hook runs inside begin_step, after the step was added to the list. A size of 2 therefore
    // means that the second and last entry has just begun.
    progress.on_step = [this] {
        if (progress.steps.size() == 2) {
            cancellation.set();
        }
    };
    EXPECT_FALSE(run(std::move(cursors)));
    EXPECT_TRUE(clock.ends.empty());
}

// The base class of the decoders can be used as it is, but it throws on the first run of records
// instead of dropping the data silently.
TEST_F(ReloaderTest, DefaultDecodersRefuseCaptureData) {
    write_data({12, 0, 0});
    std::vector<state::frame_index_entry_t> frames = {frame_entry(0, 3, 1, 0, 0, true)};
    pass_two::reload_cursor_t cursor;
    cursor.is_capture = true;
    cursor.frames = frames;
    // Assembled by hand because run() would pass the recording decoders of the fixture.
    data_mapping_set_t files(directory.path());
    pass_two::capture_frame_decoders_t defaults;
    std::vector<pass_two::reload_cursor_t> cursors;
    cursors.push_back(std::move(cursor));
    pass_two::frame_index_reloader_t reloader(progress, cancellation, files, defaults, clock, std::move(cursors));
    EXPECT_THROW((void)reloader.reload_frames(), pass_two::unsupported_frame_error);
}

// ---- the stage ----

class StageTest : public ::testing::Test {
protected:
    // The capture sits one level below the temporary directory, which leaves room beside it for
    // files that are not part of it, such as link targets, logs and recordings.
    fs::path capture_path() const { return directory.path() / "capture"; }
    analysis::capture_directory_t capture() const { return analysis::capture_directory_t(capture_path()); }
    fs::path db() const { return capture_path() / "db"; }

    /// Runs the conversion with `stage` as its second pass; `adjust` may
    /// replace the frame index and external indexes handed to it.
    analysis_result_t convert(detail::generate_db_pass_two_t& stage,
                              const std::function<void(std::vector<state::frame_index_entry_t>&,
                                                       finished_external_frame_indexes_t&)>& adjust = {},
                              const std::function<void(capture_xml_properties_t&)>& adjust_properties = {}) {
        // The properties are derived from the capture's own XML file on each call, so a change
        // made by adjust_properties lasts for one conversion. It is applied before the first pass
        // starts and is therefore seen by both passes.
        const captured_xml_t captured = read_captured_xml(capture_path() / "captured.xml");
        capture_xml_properties_t properties = build_capture_xml_properties(captured, {}, {});
        if (adjust_properties) {
            adjust_properties(properties);
        }
        data_mapping_set_t files(capture_path());
        perfprotocol::detail::conversion_hooks_t hooks;
        // The first pass runs for real and hands its results to this hook, which calls the stage
        // under test in place of the built-in second pass.
        hooks.pass_two = [&](const detail::pass_two_inputs_t& inputs) {
            // The inputs are const, so the two indexes are copied before the callback may change
            // them. The copies live in this function until the stage has returned.
            std::vector<state::frame_index_entry_t> frames = inputs.frame_index;
            finished_external_frame_indexes_t external = inputs.external_frame_indexes;
            if (adjust) {
                adjust(frames, external);
            }
            // The fields are filled by position. When a field is added to the inputs, or two
            // change places, this list has to follow; apart from the two indexes each value is
            // passed on unchanged.
            const detail::pass_two_inputs_t changed{
                inputs.capture,         inputs.edition,          inputs.progress,
                inputs.cancellation,    inputs.properties,       inputs.data_files,
                inputs.pass_one_state,  inputs.timestamp_mapper, inputs.spe_targets, inputs.spe_timestamp_mapper,
                frames,                 inputs.aux_data_ranges,  inputs.aux_ranges,
                inputs.timed_aux_positions, external,            inputs.per_cpu_cluster_table,
                inputs.host_summary,    inputs.summary_attributes, inputs.metadata,
                inputs.pass_one_results, inputs.feature_flags, inputs.loaded_kernel_symbols};
            return stage(changed);
        };
        // The edition given here is the one that the state file has to name afterwards.
        return perfprotocol::detail::generate_db_perf_protocol(capture(), "capsift", progress, cancellation,
                                                               properties, files, flags, hooks, load_kernel_symbols);
    }

    // Names in the database directory that begin with ".staging", without their path. The result
    // is empty when the directory does not exist, so it can also be asked after a conversion that
    // failed early.
    [[nodiscard]] std::vector<std::string> staging_leftovers() const {
        std::vector<std::string> names;
        if (fs::is_directory(db())) {
            for (const auto& entry : fs::directory_iterator(db())) {
                if (entry.path().filename().string().rfind(".staging", 0) == 0) {
                    names.push_back(entry.path().filename().string());
                }
            }
        }
        return names;
    }

    temporary_directory_t directory = create_temporary_directory("pass-two-test-%%%%%%%%");
    silent_progress_t progress;
    cancellation_predicate_t cancellation;
    // Passed to each conversion. A test that needs other features assigns the whole set before it
    // calls convert.
    corlith::db::dbgen_feature_flags_t flags{false, true, false, true, true};
    /// Where convert asks for the kernel symbols loaded back; none when null.
    std::shared_ptr<const analysis::loaded_kernel_symbols_t>* load_kernel_symbols = nullptr;
};

// Makes the key of a stream in the external index. The descriptor doubles as the sequence number,
// so streams made with different descriptors have different keys.
pass_one::properties stream(external_protocol_t protocol, std::int32_t fd) {
    pass_one::properties key;
    key.protocol_type = protocol;
    key.channel.fd = fd;
    key.channel.sequence = fd;
    return key;
}

// What a conversion killed mid-commit left in "db" goes before the next one
// stages its files, unless its converter still runs; a link planted at a
// final name is replaced by the committed file, never written through.
TEST_F(StageTest, StagingOfAKilledConversionIsRemovedAndLinksAreReplaced) {
    make_capture(capture_path());
    // Supplies a process id that belonged to a real process and is no longer in use. The child
    // leaves with _exit, so it runs none of the exit handlers and flushes none of the buffers it
    // inherited from the test process.
    const pid_t dead = ::fork();
    ASSERT_GE(dead, 0);
    if (dead == 0) {
        ::_exit(0);
    }
    // Until it is waited for, an ended child remains as a zombie and its process id still exists.
    // Only after this call does the id stand for a converter that is gone.
    ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
    fs::create_directories(db());
    // The two names differ in the process id they carry, and that is what decides: the ended
    // child's directory has to go, the one of this running process has to stay with its content.
    const std::string left = ".staging." + std::to_string(dead) + "-1.tmp";
    const std::string running = ".staging." + std::to_string(::getpid()) + "-2.tmp";
    for (const std::string& name : {left, running}) {
        fs::create_directories(db() / name / "inner");
        std::ofstream(db() / name / "inner" / "data.db") << "partial";
    }
    const fs::path outside = directory.path() / "outside.xml";
    std::ofstream(outside) << "keep";
    fs::create_symlink(outside, db() / "state.xml");
    // A link inside the directory to be removed. Clearing that directory has to delete the link
    // itself and leave the file it points to alone, which the last check confirms for both links.
    fs::create_symlink(outside, db() / left / "inner" / "link");

    detail::generate_db_pass_two_t stage;
    EXPECT_EQ(convert(stage), analysis_result_t::success);
    EXPECT_EQ(staging_leftovers(), std::vector<std::string>{running});
    EXPECT_TRUE(fs::is_regular_file(db() / running / "inner" / "data.db"));
    EXPECT_FALSE(fs::is_symlink(db() / "state.xml"));
    EXPECT_TRUE(analysis::read_capture_state_xml(db()).has_value());
    std::ifstream in(outside);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "keep");
}

// Each file is first written under a staging name and then moved to its final one. With the state
// file moved last, its presence tells a reader that the other files are in place.
TEST_F(StageTest, WritesEveryFileInOrderAndCommitsStateLast) {
    make_capture(capture_path());
    detail::generate_db_pass_two_t stage;
    std::vector<std::string> written;
    std::vector<std::string> committed;
    // Called while files are still being staged, so the state file may not be in the database
    // directory yet, not even when the file just written is the staged state file itself.
    stage.on_file_written = [&](const fs::path& p) {
        written.push_back(p.filename().string());
        EXPECT_FALSE(fs::exists(db() / "state.xml")) << "state.xml before " << p;
    };
    stage.on_file_committed = [&](const fs::path& p) { committed.push_back(p.filename().string()); };
    EXPECT_EQ(convert(stage), analysis_result_t::success);
    // The writing order is compared in full with the published list. For the commits only the
    // number of files and the last name are fixed.
    EXPECT_EQ(written, detail::database_file_order());
    ASSERT_EQ(committed.size(), written.size());
    EXPECT_EQ(committed.back(), "state.xml");
    EXPECT_TRUE(staging_leftovers().empty());
    for (const std::string& name : written) {
        EXPECT_TRUE(fs::is_regular_file(db() / name)) << name;
    }
    // Reads the state back through the reader that the analysis uses. The capture was generated
    // without options, so these are the defaults: system-wide, with backtraces on.
    const auto state = analysis::read_capture_state_xml(db());
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->edition, "capsift");
    EXPECT_EQ(state->name, "test");
    EXPECT_FALSE(state->time_unit_cycles);
    EXPECT_FALSE(state->application_mode);
    EXPECT_TRUE(state->backtraces_enabled);
    EXPECT_TRUE(analysis::is_db_metadata_file(flags, db() / "index.db"));

    // start = monotonic time of the summary (3 s) + earliest event (0).
    tinyxml2::XMLDocument machines;
    ASSERT_EQ(machines.LoadFile((db() / "virtual-machines.xml").c_str()), tinyxml2::XML_SUCCESS);
    const tinyxml2::XMLElement* vm = machines.RootElement()->FirstChildElement("vm");
    ASSERT_NE(vm, nullptr);
    EXPECT_STREQ(vm->Attribute("start"), "3000000000");
}

// A staged file that cannot be flushed stops the commit before any file
// takes its final name, wherever it stands in the order: the earlier
// database keeps its files, and without its state file is not taken for
// complete.
TEST_F(StageTest, AFileThatCannotBeFlushedStopsTheCommitBeforeAnyRename) {
    make_capture(capture_path());
    {
        detail::generate_db_pass_two_t first;
        ASSERT_EQ(convert(first), analysis_result_t::success);
    }
    const auto contents = [](const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    };
    // Contents of two files of a good database, kept in memory. After each failed conversion they
    // have to be found unchanged under their final names.
    const std::string earlier_data = contents(db() / "data.db");
    const std::string earlier_devices = contents(db() / "devices.xml");
    for (const std::string lost : {"index.db", "devices.xml", "virtual-machines.xml", "summary.txt", "state.xml"}) {
        SCOPED_TRACE(lost);
        // Puts a state file back, because the round before has removed it. Otherwise its absence
        // after this round would prove nothing.
        std::ofstream(db() / "state.xml") << "<state/>";
        detail::generate_db_pass_two_t stage;
        std::vector<std::string> committed;
        // The callback gets the staged path. Deleting that file here makes the later flush fail,
        // while the stage has already counted the file as written.
        stage.on_file_written = [&](const fs::path& p) {
            if (p.filename() == lost) {
                fs::remove(p);
            }
        };
        stage.on_file_committed = [&](const fs::path& p) { committed.push_back(p.filename().string()); };
        bool failed = false;
        try {
            // Both ways of failing are accepted, an error result or an exception. What matters is
            // the condition the directory is left in.
            failed = convert(stage) != analysis_result_t::success;
        } catch (const std::exception&) {
            failed = true;
        }
        EXPECT_TRUE(failed);
        // The message is evaluated only when the check fails, that is when the list has an entry,
        // so front() is not called on an empty vector.
        EXPECT_TRUE(committed.empty()) << committed.front();
        EXPECT_FALSE(fs::exists(db() / "state.xml"));
        EXPECT_EQ(contents(db() / "data.db"), earlier_data);
        EXPECT_EQ(contents(db() / "devices.xml"), earlier_devices);
        EXPECT_TRUE(staging_leftovers().empty());
    }
}

TEST_F(StageTest, KernelSymbolsAreLoadedBackFromTheWrittenFileOnlyWhenAsked) {
    make_capture(capture_path(), "--tables");
    detail::generate_db_pass_two_t stage;
    ASSERT_EQ(convert(stage), analysis_result_t::success);
    // The symbol file as written when nobody asked for the symbols. It is read into memory here
    // because the database is deleted before the second conversion.
    const std::string unasked = [&] {
        std::ifstream in(db() / "kernel-symbols.xml", std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }();

    std::shared_ptr<const analysis::loaded_kernel_symbols_t> loaded;
    // From here on convert passes the address of a local variable. The variable lives until the
    // test ends, and a new test starts with a fresh fixture in which the pointer is null.
    load_kernel_symbols = &loaded;
    fs::remove_all(db());
    detail::generate_db_pass_two_t asked;
    ASSERT_EQ(convert(asked), analysis_result_t::success);
    ASSERT_NE(loaded, nullptr);
    std::ifstream in(db() / "kernel-symbols.xml", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // Asking for the symbols may not change what is written: both runs have to give the same
    // bytes.
    EXPECT_EQ(text.str(), unasked);
    // The text symbols of the capture, data left out, by address; the module
    // index lists the module's own.
    std::vector<std::string> names;
    for (const analysis::kallsyms_entry_t& entry : loaded->metadata.symbols.at(vm_uid_t{0}).values()) {
        names.push_back(entry.symbol);
    }
    // Sorted by name before comparing, so the check does not depend on the order in which the
    // table returns its values.
    std::sort(names.begin(), names.end());
    EXPECT_THAT(names, ElementsAre("first", "first_alias", "module_text", "second", "weak"));
    EXPECT_EQ(loaded->metadata.modules.at(vm_uid_t{0}), std::set<std::string>{"mod"});
    // The index goes from module name to virtual machine to entries. The five symbols above split
    // into one for "mod" and four others.
    ASSERT_EQ(loaded->module_index.at("mod").at(vm_uid_t{0}).size(), 1U);
    EXPECT_EQ(loaded->module_index.at("mod").at(vm_uid_t{0})[0]->symbol, "module_text");
    EXPECT_EQ(loaded->module_index.at("").at(vm_uid_t{0}).size(), 4U);
}

TEST_F(StageTest, ApplicationModeAndBacktraceProcessingReachState) {
    // Both options turn a default around: the state must now show application mode and no
    // backtraces, and the virtual machine file must carry the mode as an attribute.
    make_capture(capture_path(), "--not-system-wide --backtrace-none");
    detail::generate_db_pass_two_t stage;
    EXPECT_EQ(convert(stage), analysis_result_t::success);
    const auto state = analysis::read_capture_state_xml(db());
    ASSERT_TRUE(state.has_value());
    EXPECT_TRUE(state->application_mode);
    EXPECT_FALSE(state->backtraces_enabled);
    tinyxml2::XMLDocument machines;
    ASSERT_EQ(machines.LoadFile((db() / "virtual-machines.xml").c_str()), tinyxml2::XML_SUCCESS);
    EXPECT_STREQ(machines.RootElement()->FirstChildElement("vm")->Attribute("appmode"), "yes");
}

// A regular file stands where the database directory should be. The stage reports this as a result
// code, not as an exception, and leaves the file where it is.
TEST_F(StageTest, DatabasePathThatIsAFileFails) {
    make_capture(capture_path());
    std::ofstream(db()) << "not a directory";
    detail::generate_db_pass_two_t stage;
    EXPECT_EQ(convert(stage), analysis_result_t::failed_to_create_db_directory);
    EXPECT_TRUE(fs::is_regular_file(db()));
}

TEST_F(StageTest, StreamsGetAnEstateEachAndTiesGoCaptureFirst) {
    make_capture(capture_path());
    detail::generate_db_pass_two_t stage;
    std::vector<std::string> log;
    int made = 0;
    // The factory is called once for each stream that is to be read. Three streams are added below
    // and two processors are made: the unrecognised one gets none.
    stage.estates = [&](const pass_one::properties& key) -> std::unique_ptr<external::external_protocol_processor_t> {
        ++made;
        return std::make_unique<recording_processor_t>(log, "fd" + std::to_string(key.channel.fd));
    };
    // The test keeps its own reference to the decoders, so the recorded calls can still be read
    // once the conversion is over.
    auto decoders = std::make_shared<recording_decoders_t>();
    stage.decoders = decoders;
    std::vector<std::pair<std::size_t, std::int64_t>> order;
    stage.on_frame = [&](std::size_t source, std::int64_t time) { order.emplace_back(source, time); };
    EXPECT_EQ(convert(stage,
                      [](std::vector<state::frame_index_entry_t>& frames, finished_external_frame_indexes_t& external) {
                          state::frame_index_entry_t perf;
                          perf.address = {0, 0, 3};
                          perf.time = 7;
                          perf.is_sub_frame = true;
                          frames = {perf};
                          // Added before descriptor 5 and yet read after it: on equal times the
                          // streams go in the order of their keys, 5 as source 1 and 6 as source
                          // 2, not in the order in which they were added.
                          external[stream(external_protocol_t::ftrace_1, 6)] = {{{0, 0, 2}, 7}};
                          external[stream(external_protocol_t::ftrace_1, 5)] = {{{0, 0, 1}, 7}, {{0, 1, 1}, 9}};
                          // Has the earliest time of all. It is still missing from the expected
                          // order, which starts at 7, so a stream without a reader is left out
                          // before the merge and doesn't take a source number.
                          external[stream(external_protocol_t::unrecognised, 1)] = {{{0, 0, 1}, 1}};
                      }),
              analysis_result_t::success);
    EXPECT_EQ(made, 2);
    EXPECT_THAT(order, ElementsAre(std::make_pair(0U, 7), std::make_pair(1U, 7), std::make_pair(2U, 7),
                                   std::make_pair(1U, 9)));
    EXPECT_THAT(log, ElementsAre("fd5 1", "fd6 2", "fd6 finish", "fd5 1", "fd5 finish"));
    EXPECT_THAT(decoders->calls, ElementsAre("perf 3"));
}

// Replaces the frame index of the first pass with a single run of 3 bytes, so the walk has exactly
// one capture entry. The external indexes are left alone.
void one_perf_frame(std::vector<state::frame_index_entry_t>& frames, finished_external_frame_indexes_t&) {
    state::frame_index_entry_t perf;
    perf.address = {0, 0, 3};
    perf.is_sub_frame = true;
    frames = {perf};
}

TEST_F(StageTest, CancelledWalkCommitsNothing) {
    make_capture(capture_path());
    {
        detail::generate_db_pass_two_t stage;
        stage.decoders = std::make_shared<recording_decoders_t>();
        // Cancels when step 7 begins, the step that the walk reports. The first pass is complete
        // by then, so the cancellation is met by the second pass with its staging under way.
        progress.on_step = [this] {
            if (std::get<0>(progress.steps.back()) == 7) {
                cancellation.set();
            }
        };
        EXPECT_EQ(convert(stage, one_perf_frame), analysis_result_t::cancelled);
        EXPECT_FALSE(fs::exists(db() / "state.xml"));
        EXPECT_TRUE(staging_leftovers().empty());
    }
}

/// Perf records whose first packed word is cut off by the end of the run:
/// the two continuation bytes of the summary frame's wall clock time.
void one_cut_perf_frame(std::vector<state::frame_index_entry_t>& frames, finished_external_frame_indexes_t&) {
    state::frame_index_entry_t perf;
    perf.address = {0, 18, 2};
    perf.is_sub_frame = true;
    frames = {perf};
}

TEST_F(StageTest, UndecodableDataCommitsNothing) {
    make_capture(capture_path());
    {
        // No decoders are set, so the stage uses its own. The codec error has to come through the
        // stage and the conversion unchanged, and the staged files have to be gone when it
        // arrives.
        detail::generate_db_pass_two_t stage;
        EXPECT_THROW((void)convert(stage, one_cut_perf_frame), codec_exception_t);
        EXPECT_FALSE(fs::exists(db() / "state.xml"));
        EXPECT_TRUE(staging_leftovers().empty());
    }
}

// Every protocol an identification line can name has a reader in this
// build: none of their streams is skipped with the "does not read it"
// warning. The stream's bytes are not a valid message of most protocols, so
// a reader may refuse them; only the skip matters here.
TEST_F(StageTest, EveryIdentifiedProtocolHasAReader) {
    make_capture(capture_path());
    for (std::int32_t protocol = 1; protocol <= 11; ++protocol) {
        SCOPED_TRACE(protocol);
        std::error_code ignored;
        // Clears the database of the round before. In the first round there is none, and the error
        // code keeps that from throwing.
        fs::remove_all(db(), ignored);
        logging::recording_log_sink_t sink;
        // Captures the log for this round only. The sink is declared before the guard that
        // installs it, so the guard is destroyed first and the log no longer points at the sink
        // when that goes.
        const logging::scoped_log_sink_t installed(&sink);
        detail::generate_db_pass_two_t stage;
        try {
            (void)convert(stage,
                          [&](std::vector<state::frame_index_entry_t>&, finished_external_frame_indexes_t& external) {
                              // Adds one stream of two bytes for the protocol with this number,
                              // enough for the stage to have to choose a reader for it.
                              external[stream(static_cast<external_protocol_t>(protocol), 3)] = {{{0, 0, 2}, 7}};
                          });
        } catch (const std::exception&) {
            // A reader that refuses the bytes has still read the stream.
        }
        for (const std::string& text : sink.texts(logging::log_level_t::warn)) {
            EXPECT_THAT(text, Not(HasSubstr("this build does not read it")));
        }
    }
}

// ---- the hand-off to the consumers ----

/// A short system-wide recording with call chains of whatever runs here,
/// converted in process with each hand-off of the table: the database is
/// the same byte for byte, and a walk that fails fails the same way whatever
/// the hand-off.
class HandoffTest : public StageTest {
protected:
    // Records 0.3 seconds on all CPUs with call chains, stamped with the monotonic clock. A
    // machine on which perf can't record skips the tests. If the recording works but its
    // conversion into a capture does not, that counts as a failure.
    void SetUp() override {
        const fs::path perf_data = directory.path() / "perf.data";
        const fs::path log = directory.path() / "record.log";
        if (std::system(("perf record -q -e cpu-clock -a -F 2000 -g -k CLOCK_MONOTONIC -o '" + perf_data.string() +
                         "' -- sleep 0.3 > '" + log.string() + "' 2>&1")
                            .c_str()) != 0) {
            GTEST_SKIP() << "perf cannot record on this machine";
        }
        const std::string command = "python3 '" + std::string(PERF_TO_CAPTURE_PATH) + "' '" + perf_data.string() +
                                    "' '" + capture_path().string() + "' --system-wide --kallsyms-lines 2000 > '" +
                                    (directory.path() / "writer.log").string() + "' 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }

    /// The database's files by name; state.xml without its creation time,
    /// the one thing two conversions of a capture differ in.
    [[nodiscard]] std::map<std::string, std::string> database_files() const {
        std::map<std::string, std::string> files;
        for (const auto& entry : fs::directory_iterator(db())) {
            if (!entry.is_regular_file()) {
                continue;
            }
            std::ifstream in(entry.path(), std::ios::binary);
            std::ostringstream text;
            text << in.rdbuf();
            std::string bytes = text.str();
            if (entry.path().filename() == "state.xml") {
                // Cuts the attribute from its name through its closing quote. The 9 is the length
                // of the searched text, so the second search starts behind the opening quote: for
                // created="123" at position 0 it finds the closing quote at 12 and erases 12 + 1 -
                // 0 = 13 characters.
                const std::size_t at = bytes.find("created=\"");
                if (at != std::string::npos) {
                    bytes.erase(at, bytes.find('"', at + 9) + 1 - at);
                }
            }
            files.emplace(entry.path().filename().string(), std::move(bytes));
        }
        return files;
    }

    /// The result or the failure of converting the capture with `settings`,
    /// and the database when it converted.
    std::pair<std::string, std::map<std::string, std::string>> outcome(
        const pass_two::event_handoff_settings_t& settings,
        const std::function<void(std::vector<state::frame_index_entry_t>&, finished_external_frame_indexes_t&)>&
            adjust = {}) {
        std::error_code ignored;
        // Each outcome starts without a database, so files left by an earlier hand-off can't be
        // mistaken for the result of this one.
        fs::remove_all(db(), ignored);
        detail::generate_db_pass_two_t stage;
        stage.handoff = settings;
        // The hand-off starts with the walk, after the state is built.
        pass_two::vm_pass_two_state_t* built = nullptr;
        bool threaded = false;
        stage.on_state = [&built](pass_two::vm_pass_two_state_t& state) { built = &state; };
        // Sampled at each entry of the walk and kept once true, because the state can no longer be
        // asked afterwards.
        stage.on_frame = [&](std::size_t, std::int64_t) { threaded = threaded || built->handoff_threaded(); };
        std::string result;
        try {
            std::ostringstream text;
            // The result is turned into text so that it and the message of an exception fit into
            // one string, which makes failures of different hand-offs directly comparable.
            text << convert(stage, adjust);
            result = text.str();
        } catch (const std::exception& error) {
            result = std::string("exception: ") + error.what();
        }
        EXPECT_TRUE(staging_leftovers().empty());
        // A failed conversion returns an empty set of files. The check for the thread is left out
        // here, since the failure may have come before the walk began.
        if (result != "success") {
            EXPECT_FALSE(fs::exists(db() / "state.xml")) << result;
            return {result, {}};
        }
        EXPECT_EQ(threaded, settings.threaded);
        return {result, database_files()};
    }
};

// One hand-off configuration with the name shown when a check fails. The first setting chooses
// whether a second thread is used, and outcome compares it with what the state reported.
struct handoff_case_t {
    const char* name;
    pass_two::event_handoff_settings_t settings;
};

const handoff_case_t handoff_cases[] = {
    {"threaded_default", detail::default_pass_two_handoff()},
    {"threaded_one_event_batches", {true, 1, 1}},
    {"threaded_small_batches", {true, 7, 3}},
};

TEST_F(HandoffTest, EveryHandoffWritesTheSameDatabase) {
    // The reference is the run without a thread. The checks that follow make sure it holds data
    // and at least one thread entry, as equal but empty databases would prove nothing.
    const auto expected = outcome({false, 4096, 8});
    ASSERT_EQ(expected.first, "success");
    ASSERT_TRUE(expected.second.count("data.db") != 0);
    ASSERT_GT(expected.second.at("data.db").size(), 0u);
    EXPECT_THAT(expected.second.at("applications.xml"), HasSubstr("<thread "));
    for (const handoff_case_t& handoff : handoff_cases) {
        SCOPED_TRACE(handoff.name);
        const auto seen = outcome(handoff.settings);
        EXPECT_EQ(seen.first, expected.first);
        // Equal numbers of files, together with each expected name being looked up in the other
        // set, mean that both sets have the same names.
        ASSERT_EQ(seen.second.size(), expected.second.size());
        for (const auto& [name, bytes] : expected.second) {
            // Compared as a plain truth value, so a mismatch prints the file's name and not the
            // whole binary content.
            EXPECT_TRUE(seen.second.at(name) == bytes) << name << " differs";
        }
    }
}

// The offsets the samples of a conversion reach are kept, once the
// database is committed, for the image extraction: they are those of the
// call tree the data file holds, and give the offsets read back from the
// database, whatever the hand-off.
TEST_F(HandoffTest, TheOffsetsKeptAreThoseOfTheCallTreeTheCommittedDatabaseHolds) {
    std::vector<handoff_case_t> cases(std::begin(handoff_cases), std::end(handoff_cases));
    // Adds the run without a thread, which the table leaves out because it serves as the reference
    // elsewhere.
    cases.push_back({"on_the_walking_thread", {false, 4096, 8}});
    for (const handoff_case_t& handoff : cases) {
        SCOPED_TRACE(handoff.name);
        ASSERT_EQ(outcome(handoff.settings).first, "success");
        // Takes the offsets kept by the conversion that has just ended. They are compared first
        // and given away further down, so the checks on them have to stay in this order.
        std::optional<analysis::db::write::written_reached_offsets_t> kept =
            analysis::db::write::take_written_reached_offsets(capture().data_file());
        ASSERT_TRUE(kept);
        ASSERT_FALSE(kept->frame_offsets.empty());

        enum class key_t : std::uint64_t {};
        using read_root_t = corlith::db::read::db_root_base_t<key_t>;
        const read_root_t read =
            read_root_t::open(corlith::db::no_feature_flags_t(true), db() / "index.db", db() / "data.db");
        // Walks down by hand from the root directory 0: first the directory of backtrace events,
        // then directory 0 inside it, whose items include the call tree.
        auto dir = read.find_directory(0, analysis::db::write::backtrace_events_directory_key);
        ASSERT_TRUE(dir.has_value());
        dir = read.find_directory(*dir, 0);
        ASSERT_TRUE(dir.has_value());
        std::vector<analysis::db::write::call_tree_node_t> written;
        // Looks for the item marked as the call tree. If there is none the list stays empty, and
        // the assertion after the loop stops the test before an empty tree is compared.
        for (const auto& item : read.items(*dir)) {
            if (item.value == analysis::db::write::call_tree_item_value) {
                const auto bytes = read.read(item.chunk.offset, item.chunk.size);
                written = analysis::profile::decode_call_tree_node_list(bytes);
            }
        }
        ASSERT_FALSE(written.empty());
        EXPECT_TRUE(kept->frame_offsets == analysis::db::write::frame_offsets_by_path(written, 1));

        // Collected once while the kept offsets are taken away, and once more after they have been
        // offered back, so one result comes from the database and the other from memory.
        const auto read_back = analysis::profile::collect_reached_image_offsets(capture());
        const auto identity = analysis::db::write::written_file_identity(capture().data_file());
        ASSERT_TRUE(identity);
        // The offer names the identity of the file it belongs to, which ties the offsets to this
        // committed data file. The move empties the local copy.
        analysis::db::write::offer_written_reached_offsets(capture().data_file(), *identity, std::move(*kept));
        const auto from_kept = analysis::profile::collect_reached_image_offsets(capture());
        // Either both ways give offsets or neither does. Only when there are some are the contents
        // compared.
        ASSERT_EQ(read_back.has_value(), from_kept.has_value());
        if (read_back) {
            EXPECT_FALSE(read_back->offsets.empty());
            EXPECT_EQ(from_kept->offsets, read_back->offsets);
            EXPECT_EQ(from_kept->whole, read_back->whole);
        }
    }
}

// A run of perf records cut short in the middle of the walk: the decoding
// fails there with events of the frames before it still with the consumers;
// its failure, and nothing committed, whatever the hand-off.
TEST_F(HandoffTest, ARunCutShortMidWalkFailsAlikeWhateverTheHandoff) {
    // A shortened run may happen to end where a record ends and then convert without an error.
    // Single successes are therefore allowed, but at least one of the four cuts has to fail,
    // otherwise nothing was tested.
    int failed = 0;
    for (int point = 1; point <= 4; ++point) {
        SCOPED_TRACE(point);
        const auto cut = [point](std::vector<state::frame_index_entry_t>& frames, finished_external_frame_indexes_t&) {
            std::vector<std::size_t> runs;
            for (std::size_t i = 0; i < frames.size(); ++i) {
                // Only runs of perf records longer than 16 bytes are candidates, so the entry
                // still has a good part of its bytes after it is halved.
                if (frames[i].is_sub_frame && frames[i].address.frame_length > 16) {
                    runs.push_back(i);
                }
            }
            ASSERT_FALSE(runs.empty());
            // Spreads the cut over the walk. With 10 candidate runs the points 1 to 4 choose the
            // runs 2, 4, 6 and 8; as the point stays below 5, the index stays inside the list.
            state::frame_index_entry_t& entry = frames[runs[runs.size() * static_cast<std::size_t>(point) / 5]];
            // Keeps a little more than half: 100 bytes become 51. From 17 bytes up the result is
            // shorter than the original, so bytes are dropped in each case.
            entry.address.frame_length = entry.address.frame_length / 2 + 1;
        };
        const auto expected = outcome({false, 4096, 8}, cut);
        failed += expected.first == "success" ? 0 : 1;
        for (const handoff_case_t& handoff : handoff_cases) {
            SCOPED_TRACE(handoff.name);
            const auto seen = outcome(handoff.settings, cut);
            // Compares the text of the result too, so the threaded runs have to fail with the same
            // message, even though events of earlier frames may still be with the other thread.
            EXPECT_EQ(seen.first, expected.first);
            EXPECT_TRUE(seen.second == expected.second);
        }
    }
    EXPECT_GT(failed, 0);
}

// ---- the pass-two state ----

TEST_F(StageTest, StateSetUpWithEveryFeatureOff) {
    make_capture(capture_path());
    logging::recording_log_sink_t sink;
    const logging::scoped_log_sink_t installed(&sink);
    // The lines about the features are read at debug level, so the minimum is lowered for as long
    // as this scope lasts.
    const logging::scoped_minimum_level_t level(logging::log_level_t::debug);
    flags = corlith::db::dbgen_feature_flags_t(false, false, false, false, false);
    detail::generate_db_pass_two_t stage;
    // Stays empty when the callback is not called, so the check for layout 6 also proves that the
    // state was built.
    std::optional<std::uint32_t> layout;
    stage.on_state = [&](pass_two::vm_pass_two_state_t& state) { layout = state.prev_state_layout(); };
    EXPECT_EQ(convert(stage), analysis_result_t::success);
    std::vector<std::string> flag_lines;
    for (const std::string& text : sink.texts(logging::log_level_t::debug)) {
        if (text.rfind("DB: enable ", 0) == 0) {
            flag_lines.push_back(text);
        }
    }
    EXPECT_THAT(flag_lines, ElementsAre("DB: enable annotations: 0", "DB: enable backtrace: 0", "DB: enable CAM: 0",
                                        "DB: enable counters: 0", "DB: enable SPE: 0"));
    // The capture names no kernel version.
    EXPECT_EQ(layout, 6U);
    // The stream sets were opened all the same: the database has their
    // directories.
    EXPECT_TRUE(analysis::is_db_metadata_file(flags, db() / "index.db"));
    EXPECT_GT(fs::file_size(db() / "index.db"), 24U);
}

TEST_F(StageTest, PrecreatedCounterConsumersLeaveDerivedCountersOut) {
    make_capture(capture_path());
    detail::generate_db_pass_two_t stage;
    std::vector<mostek_key_t> precreated;
    // Copies the keys while the state exists, because it belongs to the stage and can't be asked
    // after the conversion.
    stage.on_state = [&](pass_two::vm_pass_two_state_t& state) { precreated = state.precreated_counter_keys(); };
    const auto add = [](capture_xml_properties_t& properties, std::int32_t key, const char* name, bool derived) {
        analysis::counter_definition_t definition;
        definition.record.key = mostek_key_t{key};
        definition.record.common.counter_name = name;
        definition.record.common.basic_properties.title = name;
        definition.record.common.basic_properties.name = name;
        definition.record.common.basic_properties.is_process_counter = is_process_counter_t::yes;
        definition.record.common.derived = derived;
        properties.counters.emplace(mostek_key_t{key}, definition);
    };
    EXPECT_EQ(convert(stage, {},
                      [&](capture_xml_properties_t& properties) {
                          // Both counters are process counters and differ only in the derived
                          // flag. Key 21 alone is expected, so being derived is what keeps 22 from
                          // getting a consumer in advance.
                          add(properties, 21, "process_thing", false);
                          add(properties, 22, "derived_thing", true);
                      }),
              analysis_result_t::success);
    EXPECT_EQ(precreated, (std::vector<mostek_key_t>{mostek_key_t{21}}));
}

TEST_F(StageTest, TablesOfTheConvertersReachTheStateAndTheCountersFile) {
    make_capture(capture_path(), "--tables");
    flags = corlith::db::dbgen_feature_flags_t(true, true, true, true, true);
    detail::generate_db_pass_two_t stage;
    std::set<std::int32_t> per_thread;
    std::vector<std::string> text_symbols;
    // The callback runs when the state is ready and before the walk, so what is put into the queue
    // or the mappers here is handled like the data of the capture itself.
    stage.on_state = [&](pass_two::vm_pass_two_state_t& state) {
        per_thread = state.per_thread_attribute_keys();
        for (const auto& symbol : state.kernel_text_symbols()) {
            text_symbols.push_back(symbol.symbol);
        }
        // What the trace-marker and aux readers of the pass do with them.
        ASSERT_NE(state.atrace_counters(), nullptr);
        ASSERT_NE(state.spe_targets(), nullptr);
        // Keys are given in order of first use: "queued" gets 0 and "depth" gets 1. Only "depth"
        // is sent a value, and so only key 1 may be found in the counters file.
        EXPECT_EQ(state.atrace_counters()->key_for("queued"), 0U);
        const std::uint32_t depth = state.atrace_counters()->key_for("depth");
        // One value of 3 at time 5 for the trace counter "depth", with neither of the two optional
        // fields set.
        state.queue().push(5, pass_two::pass_two_event_t(pass_two::counter_event_t<pass_two::task_id_t>{
                                  std::nullopt, std::nullopt, {depth, pass_two::counter_key_kind_t::android_trace}, 3}));
        // Ties CPU 2 to the description with key 40, which is added to the properties below. Key
        // 41 has no description, so the second call is refused and CPU 1 stays without a source.
        EXPECT_TRUE(state.spe_targets()->bind(2, 40));
        EXPECT_FALSE(state.spe_targets()->bind(1, 41)) << "no SPE description has key 41";
    };
    EXPECT_EQ(convert(stage, {},
                      [](capture_xml_properties_t& properties) {
                          spe_target_description_t description;
                          description.name = "spe-source";
                          properties.spe_descriptions.emplace(40, description);
                      }),
              analysis_result_t::success);
    EXPECT_EQ(per_thread, (std::set<std::int32_t>{1, 3}));
    // Compared in the order in which the state returns them, without sorting.
    EXPECT_THAT(text_symbols, ElementsAre("first", "first_alias", "second", "module_text"));

    const analysis::db::read::db_counters_metadata_t counters(db());
    ASSERT_EQ(counters.atrace_counters.size(), 1U) << "only the counter that got values";
    const auto& depth = counters.atrace_counters.at(1).at(vm_uid_t{0});
    ASSERT_NE(depth.name, nullptr);
    EXPECT_EQ(*depth.name, "depth");
    ASSERT_EQ(counters.spe_targets.at(vm_uid_t{0}).size(), 1U);
    // The targets are filed under the CPU, so the name is found at 2, the number used in bind, and
    // not at the key 40 of the description.
    EXPECT_EQ(counters.spe_targets.at(vm_uid_t{0}).at(2)->name, "spe-source");
}

TEST_F(StageTest, EndOfDataEndsTheCounterSeriesAtTheLastTime) {
    make_capture(capture_path());
    flags = corlith::db::dbgen_feature_flags_t(false, false, true, true, false);
    detail::generate_db_pass_two_t stage;
    // Two values of one counter are queued before the walk: 9 at time 5 and 4 at time 8. The
    // capture itself has nothing for key 30, so what the stream holds in the end comes from these
    // two events alone.
    stage.on_state = [&](pass_two::vm_pass_two_state_t& state) {
        using counter_t = pass_two::counter_event_t<pass_two::task_id_t>;
        const auto kind = pass_two::counter_key_kind_t::static_series;
        // A system-wide absolute value waits for a later one of its thread
        // at another time; only the end of data writes the last one.
        state.queue().push(5, pass_two::pass_two_event_t(counter_t{std::nullopt, std::nullopt, {30, kind}, 9}));
        state.queue().push(8, pass_two::pass_two_event_t(counter_t{std::nullopt, std::nullopt, {30, kind}, 4}));
    };
    EXPECT_EQ(convert(stage, {},
                      [](capture_xml_properties_t& properties) {
                          analysis::counter_definition_t definition;
                          definition.record.key = mostek_key_t{30};
                          definition.record.common.counter_name = "held";
                          auto& basic = definition.record.common.basic_properties;
                          basic.counter_class = counter_class_t::absolute;
                          // Absolute and system-wide together give the series that holds a value
                          // back until the next one arrives, which is the case that needs the end
                          // of data.
                          basic.device_type.basic_device_type = basic_device_type_t::system_wide;
                          properties.counters.emplace(mostek_key_t{30}, definition);
                      }),
              analysis_result_t::success);

    enum class key_t : std::uint64_t {};
    using read_root_t = corlith::db::read::db_root_base_t<key_t>;
    const read_root_t read =
        read_root_t::open(corlith::db::no_feature_flags_t(true), db() / "index.db", db() / "data.db");
    // The counters have a root directory with one directory for each key, and the values are in
    // stream 0 of the directory for key 30.
    auto dir = read.find_directory(0, analysis::db::write::counter_root_directory_key);
    ASSERT_TRUE(dir.has_value());
    dir = read.find_directory(*dir, 30);
    ASSERT_TRUE(dir.has_value());
    const auto stream = read.find_stream(*dir, 0);
    ASSERT_TRUE(stream.has_value());
    std::vector<std::pair<std::int64_t, std::int64_t>> values;
    for (const auto& record : corlith::db::testing::stream_records(read, *stream)) {
        std::span<const std::uint8_t> rest(record.bytes);
        // A record begins with three packed numbers that don't matter here, each of its own
        // length. They have to be unpacked one by one to find where the value, the fourth, starts.
        for (int i = 0; i < 3; ++i) {
            rest = rest.subspan(unpack_signed_varint(rest).length);
        }
        values.emplace_back(record.timestamp, unpack_signed_varint(rest).value);
    }
    EXPECT_THAT(values, ElementsAre(std::make_pair(5, 9), std::make_pair(8, 4)));
}

TEST(AtraceCounterKeyMapper, KeysFollowFirstAppearance) {
    pass_two::atrace_counter_key_mapper_t mapper;
    EXPECT_EQ(mapper.key_for("queued"), 0U);
    EXPECT_EQ(mapper.key_for("depth"), 1U);
    // Looking up a known name may not use up a number: the next new name gets 2, not 3.
    EXPECT_EQ(mapper.key_for("queued"), 0U) << "a repeated name keeps its key";
    EXPECT_EQ(mapper.key_for(""), 2U);
    EXPECT_EQ(mapper.name_of(1), std::optional<std::string_view>("depth"));
    // Three names have been seen, with the keys 0 to 2, so 3 is the first key without a name.
    EXPECT_EQ(mapper.name_of(3), std::nullopt);
    EXPECT_EQ(mapper.by_name().size(), mapper.by_key().size());
}

TEST(SpeTargetDescriptionMapper, ACpuStaysWithItsFirstSource) {
    std::unordered_map<std::uint32_t, spe_target_description_t> descriptions;
    // Only the keys 40 and 41 are known to the mapper, so binding any other key has to be refused.
    descriptions.emplace(40, spe_target_description_t{});
    descriptions.emplace(41, spe_target_description_t{});
    detail::spe_target_description_mapper_t mapper(descriptions);
    EXPECT_FALSE(mapper.bind(0, 7)) << "an unknown key binds nothing";
    EXPECT_EQ(mapper.find(0), nullptr);
    EXPECT_TRUE(mapper.bind(3, 41));
    // CPU 0 can be bound now, although the unknown key was refused for it before: a refused call
    // leaves nothing behind.
    EXPECT_TRUE(mapper.bind(0, 40));
    EXPECT_TRUE(mapper.bind(3, 41)) << "the same source again";
    // A second source for the same CPU is treated as a broken invariant and raises an assertion,
    // unlike an unknown key, which gives false. The text searched for is the condition that
    // failed.
    try {
        mapper.bind(3, 40);
        FAIL() << "one CPU records with one source";
    } catch (const assertion_failure_t& failure) {
        EXPECT_THAT(failure.what(), HasSubstr("it_m->second == key"));
    }
    // The list comes out by CPU number although CPU 3 was bound first, and CPU 3 still has 41
    // after the refused change.
    EXPECT_THAT(mapper.devices(), ElementsAre(std::make_pair(0U, 40U), std::make_pair(3U, 41U)));
}

TEST(VmPassTwoState, PrevStateLayoutByKernelVersion) {
    using version_t = pass_one::kernel_version_numbers_t;
    struct case_t {
        std::optional<version_t> version;
        std::uint32_t layout;
    };
    // The pairs sit on both sides of a change: 3.8 and 3.9, 4.1 and 4.2, 4.7 and 4.8, 4.13 and
    // 4.14. The case 4.13 also shows that the parts are compared as numbers, because as text 4.13
    // would come before 4.8. Without a version the layout is 6, a value that none of the listed
    // versions gives.
    for (const case_t& c : {case_t{std::nullopt, 6}, case_t{version_t{2, 6, 0}, 0}, case_t{version_t{3, 8, 0}, 0},
                            case_t{version_t{3, 9, 0}, 1}, case_t{version_t{4, 1, 0}, 1}, case_t{version_t{4, 2, 0}, 2},
                            case_t{version_t{4, 7, 0}, 2}, case_t{version_t{4, 8, 0}, 3}, case_t{version_t{4, 13, 0}, 3},
                            case_t{version_t{4, 14, 0}, 4}, case_t{version_t{4, 19, 0}, 5}, case_t{version_t{6, 1, 0}, 5}}) {
        EXPECT_EQ(pass_two::prev_state_layout_for(c.version), c.layout)
            << (c.version ? std::to_string(c.version->major) + "." + std::to_string(c.version->minor) : "none");
    }
}

// Puts the key both into the record and at the map entry, as the definitions read from a capture
// have it in both places.
analysis::counter_definition_map_t counters_named(const std::map<std::int32_t, std::string>& names) {
    analysis::counter_definition_map_t counters;
    for (const auto& [key, name] : names) {
        analysis::counter_definition_t definition;
        definition.record.common.counter_name = name;
        definition.record.key = mostek_key_t{key};
        counters.emplace(mostek_key_t{key}, definition);
    }
    return counters;
}

// Position of a name in the table of slot names, which is also its position in the result of the
// slot search. An unknown name gives the size of the table, one past the end, so only names from
// the table may be used to index the slots.
std::size_t slot_of(std::string_view name) {
    const auto& names = pass_two::vantor_software_counter_slot_names;
    return static_cast<std::size_t>(std::find(names.begin(), names.end(), name) - names.begin());
}

TEST(VmPassTwoState, VantorSoftwareCounterSlots) {
    // Key 3 fills a slot because its name is a prefix followed by a slot name. Key 4 has a bare
    // slot name and fills none. Keys 5 and 6 both end in "vertex", and 6 is the one that stays.
    // Key 7 ends in a name that has no slot. That leaves two filled slots.
    const auto slots = pass_two::find_vantor_software_counter_slots(
        counters_named({{3, "ORVANE_Vantor-Sundri_PM_L2_1"}, {4, "PM_L2_0"}, {5, "ORVANE_Vantor-Kolbe_vertex"},
                        {6, "ORVANE_Vantor-Tavash_vertex"}, {7, "ORVANE_Vantor-Kolbe_unknown"}}));
    EXPECT_EQ(slots[slot_of("PM_L2_1")], mostek_key_t{3});
    EXPECT_FALSE(slots[slot_of("PM_L2_0")].has_value());
    EXPECT_EQ(slots[slot_of("vertex")], mostek_key_t{6});
    std::size_t filled = 0;
    for (const auto& slot : slots) {
        filled += slot.has_value() ? 1 : 0;
    }
    EXPECT_EQ(filled, 2U);
    const auto alone = pass_two::find_vantor_software_counter_slots(counters_named({{1, "PM_L2_1"}}));
    EXPECT_FALSE(alone[slot_of("PM_L2_1")].has_value());
}

// Each case starts from a default record and sets only the fields it is about, so the other fields
// keep their defaults. Those named "maybe" leave the process counter field untouched.
TEST(VmPassTwoState, PrecreatedCounterConsumers) {
    struct case_t {
        const char* name;
        std::function<void(counter_record_t&)> set;
        bool precreated;
    };
    const std::vector<case_t> cases = {
        {"process counter", [](counter_record_t& r) { r.common.basic_properties.is_process_counter = is_process_counter_t::yes; }, true},
        {"derived process counter", [](counter_record_t& r) {
             // Same as the case before except for the derived flag, which is enough to turn the
             // answer around. The metric flag in the next case does the same.
             r.common.basic_properties.is_process_counter = is_process_counter_t::yes;
             r.common.derived = true;
         }, false},
        {"metric process counter", [](counter_record_t& r) {
             r.common.basic_properties.is_process_counter = is_process_counter_t::yes;
             r.common.metric = true;
         }, false},
        {"cpu event", [](counter_record_t& r) {
             r.common.basic_properties.device_type.basic_device_type = basic_device_type_t::cpu;
             r.common.basic_properties.is_process_counter = is_process_counter_t::no;
             r.common.event_code = 0x11;
         }, true},
        {"cpu maybe absolute", [](counter_record_t& r) {
             // Differs from the next case only in the counter class: set to absolute the answer is
             // no, left at its default it is yes.
             r.common.basic_properties.device_type.basic_device_type = basic_device_type_t::cpu;
             r.common.basic_properties.counter_class = counter_class_t::absolute;
         }, false},
        {"cpu maybe delta", [](counter_record_t& r) {
             r.common.basic_properties.device_type.basic_device_type = basic_device_type_t::cpu;
         }, true},
        {"gpu activity", [](counter_record_t& r) {
             r.common.basic_properties.device_type.basic_device_type = basic_device_type_t::gpu;
             r.common.basic_properties.is_process_counter = is_process_counter_t::no;
             r.common.basic_properties.counter_class = counter_class_t::activity;
         }, true},
        {"system-wide maybe", [](counter_record_t&) {}, false},
    };
    for (const case_t& c : cases) {
        // A new record for each case, since the setters change only some fields and would
        // otherwise build on one another.
        counter_record_t record;
        c.set(record);
        EXPECT_EQ(pass_two::counter_needs_precreated_consumer(record), c.precreated) << c.name;
    }
}

// ---- CPU frequency counters ----

capture_xml_properties_t frequency_properties(const std::map<std::uint32_t, std::string>& clusters,
                                              const std::map<std::uint32_t, std::int32_t>& cpus,
                                              const std::map<std::int32_t, std::string>& counters,
                                              std::int32_t core_count) {
    // The maps go from cluster number to cluster name, from CPU to cluster number, and from
    // counter key to counter name. Tests leave out an entry to describe a CPU without a cluster.
    capture_xml_properties_t properties;
    properties.cluster_names = clusters;
    properties.cpu_clusters = cpus;
    properties.core_count = core_count;
    for (const auto& [key, name] : counters) {
        analysis::counter_definition_t definition;
        definition.record.common.counter_name = name;
        definition.record.key = mostek_key_t{key};
        properties.counters.emplace(mostek_key_t{key}, definition);
    }
    return properties;
}

TEST(CpufreqCounterSeriesMapper, Cases) {
    using table_t = std::unordered_map<std::uint32_t, std::uint32_t>;
    struct case_t {
        const char* name;
        capture_xml_properties_t properties;
        // From CPU to the key of the counter that gives its frequency. CPUs without a counter are
        // absent, not present with a zero.
        table_t expected;
    };
    // In the first case CPU 1 is in cluster 1, named "B", and so takes "B_freq", key 11; CPU 3
    // counts as a core but has no cluster and gets no entry. A counter that matches no cluster
    // name is used if there is just one cluster, but with two it could belong to either, so the
    // table stays empty. The Linux power counter is used for all CPUs when nothing better exists,
    // and gives way to the single cluster's counter.
    const std::vector<case_t> cases = {
        {"clusters A and B", frequency_properties({{0, "A"}, {1, "B"}}, {{0, 0}, {1, 1}, {2, 1}},
                                                  {{10, "A_freq"}, {11, "B_freq"}}, 4),
         {{0, 10}, {1, 11}, {2, 11}}},
        {"one unmatched cluster", frequency_properties({{0, "A"}}, {{0, 0}, {1, 0}}, {{12, "cpu_freq"}}, 2),
         {{0, 12}, {1, 12}}},
        {"linux power alone", frequency_properties({{0, "A"}, {1, "B"}}, {{0, 0}, {1, 1}},
                                                   {{13, "Linux_power_cpu_freq"}}, 2),
         {{0, 13}, {1, 13}}},
        {"single cluster wins", frequency_properties({{0, "A"}}, {{0, 0}},
                                                     {{13, "Linux_power_cpu_freq"}, {14, "X_freq"}}, 1),
         {{0, 14}}},
        {"unmatched among two", frequency_properties({{0, "A"}, {1, "B"}}, {{0, 0}, {1, 1}}, {{15, "X_freq"}}, 2),
         {}},
        {"no cores", frequency_properties({{0, "A"}}, {{0, 0}}, {{10, "A_freq"}}, 0), {}},
        {"previous cluster name", [] {
             // The helper has no parameter for earlier cluster names, so this case adds them
             // afterwards, in a function that is called on the spot.
             auto p = frequency_properties({{0, "New"}}, {{0, 0}}, {{16, "Old_freq"}}, 1);
             p.previous_cluster_names = {{0, "Old"}};
             return p;
         }(),
         {{0, 16}}},
    };
    for (const case_t& c : cases) {
        const detail::cpufreq_counter_series_mapper_t mapper(c.properties);
        EXPECT_EQ(mapper.table(), c.expected) << c.name;
    }
    // Two counters with the fallback name can't both be the fallback. The check is in the
    // constructor, so the mapper does not come into being.
    const auto twice =
        frequency_properties({}, {}, {{1, "Linux_power_cpu_freq"}, {2, "Linux_power_cpu_freq"}}, 1);
    try {
        const detail::cpufreq_counter_series_mapper_t mapper(twice);
        FAIL() << "no failure";
    } catch (const assertion_failure_t& failure) {
        EXPECT_THAT(failure.what(), HasSubstr("!linux_power_cpu_freq.has_value()"));
    }
}

// ---- summary.txt ----

class SummaryTest : public ::testing::Test {
protected:
    // The summary prints a date in local time, so the zone is fixed to UTC for the expected text
    // to hold on any machine. The old value is copied into a string, because the pointer from
    // getenv may no longer be valid after setenv.
    void SetUp() override {
        if (const char* tz = std::getenv("TZ")) {
            saved_tz = tz;
        }
        setenv("TZ", "UTC", 1);
        // The C library keeps the zone it has worked out, and tzset makes it read the changed
        // variable.
        tzset();
    }
    // The zone belongs to the whole process, so it is put back for the tests that follow. A
    // variable that was not set before is removed, since an empty TZ does not mean the same as
    // none.
    void TearDown() override {
        if (saved_tz) {
            setenv("TZ", saved_tz->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    std::string read() const {
        std::ifstream in(directory.path() / "summary.txt");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::optional<std::string> saved_tz;
    temporary_directory_t directory = create_temporary_directory("summary-test-%%%%%%%%");
};

TEST_F(SummaryTest, BareMetalLayout) {
    summary_core_details_t cores;
    // The part number 3336 is printed in hexadecimal as 0xd08, and the missing set of four numbers
    // as [null].
    cores[0][0] = summary_core_t{0, std::nullopt, "Kestrel", 3336, 0};
    // The four numbers appear as [1:2.3.4], with a colon after the first and dots between the
    // others.
    cores[0][1] = summary_core_t{1, std::array<std::uint32_t, 4>{1, 2, 3, 4}, "Wren", 0x41, 0};
    // The duration is in nanoseconds and printed in seconds with nine decimals, 1.250000000. The
    // empty target still gets its heading, but no lines for clocks or attributes.
    write_capture_summary(directory.path(), 1'250'000'000, cores, {}, {}, {});
    EXPECT_EQ(read(),
              "Capture\nduration: 1.250000000 s\n\nMetadata\n\nTarget\nCore details:\n"
              "core (cpu):0:0: Kestrel (0xd08) [null]\ncore (cpu):1:1: Wren (0x41) [1:2.3.4]\n");
}

TEST_F(SummaryTest, EverySection) {
    summary_target_clock_t target;
    target.present = true;
    // Nanoseconds since the Unix epoch. The date line uses only the whole seconds, 1,700,000,000,
    // which is 22:13:20 UTC on 14 November 2023, while the last clock line prints the full number.
    target.time_of_day = 1'700'000'000'123'456'789;
    target.uptime = 5'000'000'001;
    // Printed as 0.000000042: the fraction is filled with zeros up to nine digits.
    target.monotonic_delta = 42;
    target.clock_monotonic_start = 7'000'000'000;
    // A duration of -5 has no whole seconds, and its sign still has to appear, as in -0.000000005.
    // The metadata entries are printed in the order given; kinds 1 and 0 have a name, while 7 has
    // none and is shown as its number. With two virtual machines, each set of attributes gets a
    // heading with the machine's number.
    write_capture_summary(directory.path(), -5, {}, target, {{0, {{"a", "1"}, {"empty", ""}}}, {1, {{"b", "2"}}}},
                          {{0, 1, "s"}, {0, 7, "x"}, {0, 0, "e"}});
    EXPECT_EQ(read(),
              "Capture\nduration: -0.000000005 s\n\nMetadata\nvm #0 'suite': 's'\nvm #0 '7': 'x'\n"
              "vm #0 'edition': 'e'\n\nTarget\nsystem date: Tue Nov 14 22:13:20 UTC 2023\nuptime: 5.000000001\n"
              "monotonic delta: 0.000000042\nclock monotonic start: 7.000000000\n"
              "time of day since Unix epoch: 1700000000123456789 ns\nVM Attributes: vm #0\n'a': '1'\n'empty'"
              "VM Attributes: vm #1\n'b': '2'\nCore details:\n");
    // Writes over the same file. With a single virtual machine the attributes come under a common
    // heading without a machine number.
    write_capture_summary(directory.path(), 0, {}, {}, {{0, {{"k", "v"}}}}, {});
    EXPECT_THAT(read(), HasSubstr("Capture Attributes:\n'k': 'v'\n"));
}

}  // namespace
}  // namespace corlith::jubrelformat::capture
