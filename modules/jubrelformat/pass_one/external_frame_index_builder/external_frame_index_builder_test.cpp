/*
 * Tests how messages of external streams become index entries with an earliest and a latest time.
 * The tests that use BuilderTest::run replace the protocol's parser with a scripted estate, which
 * reports times, marks and cuts to the consumer, so the expected entries follow from the script
 * and not from the bytes. Two others write real protocol bytes and let the builder choose its
 * estate. The rest check the finish call, the merge and sortable rules, the consumer and the
 * OpenCL flush.
 */
#include "jubrelformat/pass_one/external_frame_index_builder/external_frame_index_builder.h"

#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/assertion.h"
#include "core/filesystem_utils.h"
#include "data-source/gpulayers_timeline/timeline_record_parser.h"
#include "jubrelformat/state/frame_index/frame_index.h"

namespace corlith::jubrelformat::pass_one {
namespace {

using ::testing::HasSubstr;

// Scripted times all go through here and so share one clock; a test that needs another clock
// builds the tuple itself.
timestamp_tuple_t md(std::uint64_t t) { return {clock_source_t::monotonic_delta, t}; }

/// What a scripted estate does with message i: report times, mark, cut.
struct step_t {
    enum class kind_t { time, descriptive, cut } kind;
    // The time for `time` and the offset into the message for `cut`; `descriptive` ignores it.
    std::uint64_t value = 0;
};

/// An estate that plays back one script per message.
class scripted_estate_t final : public external::external_protocol_processor_t {
public:
    // The consumer is held by reference and has to outlive the estate.
    scripted_estate_t(timestamp_tracking_external_event_consumer_t& consumer,
                      std::vector<std::vector<step_t>> scripts)
        : consumer_(consumer), scripts_(std::move(scripts)) {}
    void process_block(const std::uint8_t*, std::size_t) override {
        // Message i plays script i whatever its bytes are. next_ moves on before the steps run,
        // and at() throws std::out_of_range if a test sends more messages than it has scripts.
        for (const step_t& step : scripts_.at(next_++)) {
            switch (step.kind) {
                case step_t::kind_t::time: consumer_.on_event(md(step.value)); break;
                case step_t::kind_t::descriptive: consumer_.mark_descriptive(); break;
                case step_t::kind_t::cut: consumer_.on_cut(cut_offset_t{step.value, std::nullopt}); break;
            }
        }
    }
    /// Which messages had been processed when `finish` came, one number per
    /// call.
    void finish() override { finish_calls.push_back(next_); }
    // Lets a test see the calls after the estate is gone: the builder owns the estate, so the
    // destructor copies finish_calls out. Null means no copy; otherwise the vector has to outlive
    // the estate.
    std::vector<std::size_t>* finish_log = nullptr;
    std::vector<std::size_t> finish_calls;
    ~scripted_estate_t() override {
        if (finish_log != nullptr) {
            *finish_log = finish_calls;
        }
    }

private:
    timestamp_tracking_external_event_consumer_t& consumer_;
    std::vector<std::vector<step_t>> scripts_;
    // Index of the next script, which is also the number of messages begun so far.
    std::size_t next_ = 0;
};

step_t at(std::uint64_t t) { return {step_t::kind_t::time, t}; }
step_t cut(std::uint64_t offset) { return {step_t::kind_t::cut, offset}; }
step_t descriptive() { return {step_t::kind_t::descriptive, 0}; }

// The result serves as a map key, so two streams in one test must differ in protocol or fd; the
// sequence is 1 for all of them.
properties stream_of(external_protocol_t protocol, std::int32_t fd = 3) {
    properties p;
    p.protocol_type = protocol;
    p.channel.fd = fd;
    p.channel.sequence = 1;
    return p;
}

class BuilderTest : public ::testing::Test {
protected:
    // Data file 0 has to exist and cover the addresses used, though a scripted estate ignores its
    // content. The longest scripted address ends at byte 30, well within 4096.
    void SetUp() override {
        std::ofstream(directory.path() / "0000000000", std::ios::binary) << std::string(4096, 'x');
    }

    // Runs the builder with one list of scripts per protocol. Each stream of a protocol gets its
    // own copy, played from the first script, and a protocol without a list gets a null estate.
    external_frame_index_builder_results_t run(const std::map<properties, std::vector<state::sub_frame_address>>& pieces,
                                               std::map<external_protocol_t, std::vector<std::vector<step_t>>> scripts) {
        capture::data_mapping_set_t files(directory.path());
        return process_external_frames_to_intermediate_state(
            tracker, pieces, files,
            [&scripts](const properties& stream, timestamp_tracking_external_event_consumer_t& consumer)
                -> std::unique_ptr<external::external_protocol_processor_t> {
                const auto found = scripts.find(stream.protocol_type);
                if (found == scripts.end()) {
                    return nullptr;
                }
                return std::make_unique<scripted_estate_t>(consumer, found->second);
            });
    }

    temporary_directory_t directory = create_temporary_directory("builder-test-%%%%%%%%");
    state::frame_index_t index;
    // Constructed from index, so index has to be declared above it.
    state::timestamp_tracker_t tracker{index};
};

// The two sub-frames touch, as the first ends at byte 10 where the second starts. In the first
// case the times run from 100 to 499'999'999, which is 499'999'899 and merges. In the second they
// span exactly 500'000'000 and stay apart, so the limit itself is excluded.
TEST_F(BuilderTest, AdjacentSubFramesMergeOnlyWithinHalfASecond) {
    struct case_t {
        std::uint64_t second_latest;
        std::size_t entries;
    };
    for (const case_t c : {case_t{499'999'999, 1}, case_t{500'000'100, 2}}) {
        const auto stream = stream_of(external_protocol_t::ftrace_2);
        const auto result =
            run({{stream, {{0, 0, 10}, {0, 10, 20}}}},
                {{external_protocol_t::ftrace_2, {{at(100), at(400'000'000)}, {at(400'000'000), at(c.second_latest)}}}});
        ASSERT_EQ(result.streams.count(stream), 1U);
        const auto& built = result.streams.at(stream);
        EXPECT_TRUE(built.sortable);
        ASSERT_EQ(built.entries.size(), c.entries) << c.second_latest;
        EXPECT_EQ(built.entries.front().earliest, md(100));
        EXPECT_EQ(built.entries.back().latest, md(c.second_latest));
        if (c.entries == 1) {
            // The merged address covers both messages: 10 + 20 = 30 bytes.
            EXPECT_EQ(built.entries.front().message_address, (state::sub_frame_address{0, 0, 30}));
        }
    }
}

// The cut at 4 closes the first 4 bytes with the times 70 to 90. The 6 bytes left have no time of
// their own, so both their ends take 90, the latest time before them, and the entry is marked as
// inherited.
TEST_F(BuilderTest, UntimedSubFrameAfterTimedOneInheritsTheLatestTime) {
    const auto stream = stream_of(external_protocol_t::annotate_1);
    const auto result = run({{stream, {{0, 0, 10}}}},
                            {{external_protocol_t::annotate_1, {{at(70), at(90), cut(4)}}}});
    const auto& entries = result.streams.at(stream).entries;
    ASSERT_EQ(entries.size(), 2U);
    EXPECT_EQ(entries[0], (external_index_entry_t{{0, 0, 4}, md(70), md(90), false}));
    EXPECT_EQ(entries[1], (external_index_entry_t{{0, 4, 6}, md(90), md(90), true}));
}

// The script is empty, so there is neither a time to inherit nor a mark, and the stream does not
// appear in the result even as an empty list.
TEST_F(BuilderTest, StreamWithoutAnyTimeOrDescriptiveRecordIsLeftOut) {
    // The annotation header alone: 8 bytes that give no record.
    const auto stream = stream_of(external_protocol_t::annotate_1);
    const auto result = run({{stream, {{0, 0, 8}}}}, {{external_protocol_t::annotate_1, {{}}}});
    EXPECT_TRUE(result.streams.empty());
}

// The mark alone is enough to keep the sub-frame, whereas an empty script leaves the stream out.
// Its clock source is none, and inherited stays false because no earlier time was copied.
TEST_F(BuilderTest, DescriptiveSubFrameWithoutTimeCountsAsTimedAtNone) {
    const auto stream = stream_of(external_protocol_t::annotate_2);
    const auto result = run({{stream, {{0, 0, 8}}}}, {{external_protocol_t::annotate_2, {{descriptive()}}}});
    const auto& entries = result.streams.at(stream).entries;
    ASSERT_EQ(entries.size(), 1U);
    EXPECT_FALSE(entries[0].inherited);
    EXPECT_EQ(entries[0].earliest.clock_source, clock_source_t::none);
}

// In an unsortable stream the cuts do not show in the result: the three pieces of the first
// message, with the times 50, 20 and 40, give one entry from 20 to 50. The second message lies
// earlier in time and still keeps its place after the first.
TEST_F(BuilderTest, UnsortedStreamGivesOneEntryPerMessageWithItsExtremes) {
    const auto stream = stream_of(external_protocol_t::perfetto);
    const auto result = run({{stream, {{0, 0, 10}, {0, 10, 10}}}},
                            {{external_protocol_t::perfetto,
                              {{at(50), cut(3), at(20), cut(6), at(40), cut(10)}, {at(5), at(9)}}}});
    const auto& built = result.streams.at(stream);
    EXPECT_FALSE(built.sortable);
    ASSERT_EQ(built.entries.size(), 2U);
    EXPECT_EQ(built.entries[0], (external_index_entry_t{{0, 0, 10}, md(20), md(50), false}));
    EXPECT_EQ(built.entries[1], (external_index_entry_t{{0, 10, 10}, md(5), md(9), false}));
    // Every time seen reached the tracker.
    EXPECT_EQ(tracker.bounds(clock_source_t::monotonic_delta).minimum, 5U);
    EXPECT_EQ(tracker.bounds(clock_source_t::monotonic_delta).maximum, 50U);
}

// The first stream is left out although its script holds a time. The second has no script, so the
// factory would give it a null estate, and that must not make the run fail.
TEST_F(BuilderTest, UnrecognisedAndUnreadableProtocolsGiveNothing) {
    const auto result = run({{stream_of(external_protocol_t::unrecognised), {{0, 0, 10}}},
                             {stream_of(external_protocol_t::nerida_v1), {{0, 10, 10}}}},
                            {{external_protocol_t::unrecognised, {{at(1)}}}});
    EXPECT_TRUE(result.streams.empty());
}

TEST_F(BuilderTest, MessageWithoutSubFrameFails) {
    // The estate cut the message up to its end already and a zero-length
    // message leaves nothing to close.
    const auto stream = stream_of(external_protocol_t::ftrace_2);
    try {
        (void)run({{stream, {{0, 0, 0}}}}, {{external_protocol_t::ftrace_2, {{}}}});
        FAIL() << "no failure";
    } catch (const assertion_failure_t& failure) {
        // Matches the text of the asserted expression, so rewording that assertion breaks this
        // test.
        EXPECT_THAT(failure.what(), HasSubstr("!sub_frame_entries.empty()"));
    }
}

// finish_calls takes next_ at each call, so a log of {3} means one call, made after the third
// message. A call after each message would give {1, 2, 3}.
TEST_F(BuilderTest, EstateFinishIsCalledOnceAfterTheLastMessage) {
    const auto stream = stream_of(external_protocol_t::ftrace_2);
    std::vector<std::size_t> finish_log;
    capture::data_mapping_set_t files(directory.path());
    (void)process_external_frames_to_intermediate_state(
        tracker, {{stream, {{0, 0, 4}, {0, 4, 4}, {0, 8, 4}}}}, files,
        [&finish_log](const properties&, timestamp_tracking_external_event_consumer_t& consumer)
            -> std::unique_ptr<external::external_protocol_processor_t> {
            auto estate = std::make_unique<scripted_estate_t>(
                consumer, std::vector<std::vector<step_t>>{{at(1)}, {at(2)}, {at(3)}});
            estate->finish_log = &finish_log;
            return estate;
        });
    // The estate's destructor fills the log, so this also needs the builder to have destroyed the
    // estate before it returned.
    EXPECT_EQ(finish_log, (std::vector<std::size_t>{3}));
}

// No factory is passed here, so the builder uses its own estate for the protocol.
TEST_F(BuilderTest, TextFtraceStreamIsReadWithItsEstate) {
    const std::string text =
        "  bash-1234  [001] d... 10.000000500: sched_switch: a\n"
        "  bash-1234  [001] d... 10.000000900: sched_switch: b\n";
    // Truncating removes the filler from SetUp, because here the bytes are really parsed.
    std::ofstream(directory.path() / "0000000000", std::ios::binary | std::ios::trunc) << text;
    capture::data_mapping_set_t files(directory.path());
    const auto stream = stream_of(external_protocol_t::ftrace_1);
    const auto result = process_external_frames_to_intermediate_state(
        tracker, {{stream, {{0, 0, text.size()}}}}, files);
    ASSERT_EQ(result.streams.count(stream), 1U);
    const auto& entries = result.streams.at(stream).entries;
    ASSERT_FALSE(entries.empty());
    // The two lines lie 400 ns apart, so the first entry's earliest time must be below the last
    // entry's latest, however the text is cut.
    EXPECT_TRUE(timestamp_tuple_less(entries.front().earliest, entries.back().latest));
    // The entries have to reach the end of the text, so the last line's bytes are not lost.
    EXPECT_EQ(entries.back().message_address.offset + entries.back().message_address.length, text.size());
}

TEST_F(BuilderTest, GpuTimelineLayerStreamIsReadWithItsEstate) {
    namespace pb = ds::gpulayers_timeline::pb;
    std::string bytes;
    // Writes a 4-byte length, lowest byte first, and then the body. A body of 300 bytes gets the
    // length bytes 2C 01 00 00.
    const auto add = [&bytes](const pb::TimelineRecord& record) {
        const std::string body = record.SerializeAsString();
        const auto n = static_cast<std::uint32_t>(body.size());
        for (int shift = 0; shift < 32; shift += 8) {
            bytes += static_cast<char>(n >> shift);
        }
        bytes += body;
    };
    pb::TimelineRecord record;
    record.mutable_header();
    add(record);
    // The same object is reused, so the previous record's fields have to go or they would be
    // written a second time.
    record.Clear();
    record.mutable_submit()->set_timestamp(9'000);
    add(record);
    record.Clear();
    record.mutable_dispatch()->set_value_1(1);
    record.mutable_frame()->set_timestamp(4'000);
    add(record);
    std::ofstream(directory.path() / "0000000000", std::ios::binary | std::ios::trunc) << bytes;
    capture::data_mapping_set_t files(directory.path());
    const auto stream = stream_of(external_protocol_t::vantor_gpu_timeline);
    const auto result =
        process_external_frames_to_intermediate_state(tracker, {{stream, {{0, 0, bytes.size()}}}}, files);
    ASSERT_EQ(result.streams.count(stream), 1U);
    const auto& entries = result.streams.at(stream).entries;
    // The header sets no time, and the other records give 9'000 and then 4'000. The single entry
    // therefore has to hold the minimum and the maximum, not the first and the last time.
    ASSERT_EQ(entries.size(), 1U);
    const timestamp_tuple_t earliest{clock_source_t::monotonic, 4'000};
    const timestamp_tuple_t latest{clock_source_t::monotonic, 9'000};
    EXPECT_EQ(entries[0], (external_index_entry_t{{0, 0, bytes.size()}, earliest, latest, false}));
}

// Two missing times merge. With monotonic_delta a step back of 400'000'000 still merges and one of
// 600'000'000 does not. With perf a step forward of 499'999'999 merges, but a step back of 1 is
// refused, and so is a pair from different clocks.
TEST(ExternalRangesMergeable, ClockRules) {
    struct case_t {
        timestamp_tuple_t a;
        timestamp_tuple_t b;
        bool mergeable;
    };
    const timestamp_tuple_t none{};
    const timestamp_tuple_t perf0{clock_source_t::perf, 1'000'000'000};
    for (const case_t& c : {case_t{none, none, true}, case_t{md(600'000'000), md(200'000'000), true},
                            case_t{md(800'000'000), md(200'000'000), false},
                            case_t{perf0, {clock_source_t::perf, 1'499'999'999}, true},
                            case_t{perf0, {clock_source_t::perf, 999'999'999}, false}, case_t{perf0, md(1), false}}) {
        EXPECT_EQ(external_ranges_mergeable(c.a, c.b), c.mergeable) << c.a << " " << c.b;
    }
}

// Works on the numeric values of the enumerators: 2 to 6, 8 and 9 are sortable, and the others up
// to 12 are not. Renumbering the enum changes what this test checks.
TEST(ExternalProtocolIsSortable, AnnotationAndFtraceOnly) {
    for (int p = 0; p <= 12; ++p) {
        const bool expected = (p >= 2 && p <= 6) || p == 8 || p == 9;
        EXPECT_EQ(external_protocol_is_sortable(static_cast<external_protocol_t>(p)), expected) << p;
    }
}

// The cut ends the first sub-frame at 2, so the open one starts there and then gets the time 5. A
// timed sub-frame may be left open when it starts at 0, that is, when the message had no cut;
// after a cut it fails the assertion.
TEST(TakeSubFrameEntries, OpenTimedSubFrameAfterACutFails) {
    timestamp_tracking_external_event_consumer_t consumer;
    consumer.on_cut(cut_offset_t{2, md(1)});
    consumer.on_event(md(5));
    try {
        (void)consumer.take_sub_frame_entries(10);
        FAIL() << "no failure";
    } catch (const assertion_failure_t& failure) {
        EXPECT_THAT(failure.what(), HasSubstr("(start_message_offset == 0) || !current_valid"));
    }
}

}  // namespace
}  // namespace corlith::jubrelformat::pass_one

namespace corlith::jubrelformat::pass_one {
namespace {

namespace ocl = external::opencl;

/// A command of `machine`'s model on queue 2 whose one job starts at `start`,
/// left pending as a deletion at `deleted`.
void pending_command(external::vntr_machine_t& machine, std::uint64_t handle, std::uint64_t submit,
                     std::uint64_t start) {
    const auto model = machine.opencl_generator();
    auto command = model->find_or_create_command(handle);
    command->queue = model->find_or_create_queue(2);
    command->command_type = ocl::opencl_command_type_t::memory;
    command->enqueue_timestamp = 1;
    auto& job = command->chain_job_at(0);
    job.start = start;
    // `submit` becomes the bind time, and this is the time the flush is expected to report, not
    // `start`.
    job.bind_timestamp = submit;
    model->add_pending_command({start + 100, 4, command});
}

// Machine 0 has the bind times 700 and 650, so 650 is stored although that job starts later than
// the other. Machine 1 has no OpenCL data and gets no start time.
TEST(FlushOpenclMachines, PendingJobsGiveEachMachineItsEarliestJobTime) {
    std::map<vm_uid_t, external::vntr_machine_t> machines;
    pending_command(machines[vm_uid_t{0}], 0x10, 700, 900);
    pending_command(machines[vm_uid_t{0}], 0x11, 650, 950);
    (void)machines[vm_uid_t{1}];  // a machine without OpenCL data
    std::map<vm_uid_t, timestamp_tuple_t> starts;
    flush_opencl_machines(machines, starts);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts.at(vm_uid_t{0}), (timestamp_tuple_t{clock_source_t::monotonic, 650}));
    EXPECT_TRUE(machines[vm_uid_t{0}].opencl->deferred_deletions.empty());
    // A time stored first is kept.
    pending_command(machines[vm_uid_t{0}], 0x12, 10, 20);
    flush_opencl_machines(machines, starts);
    // The new job's time of 10 is earlier than 650, yet the second flush leaves the stored value
    // alone.
    EXPECT_EQ(starts.at(vm_uid_t{0}).timestamp, 650u);
}

}  // namespace
}  // namespace corlith::jubrelformat::pass_one
