/*
 * Feeds hand-built protobuf records to the timeline estate and compares everything it hands to its
 * sink with expected events, warnings and statistics. Builder functions make single records, which
 * are framed with a length, joined into one byte stream and given to the estate in one or more
 * blocks. The sink writes through pointers into vectors that the test holds, so results can be
 * read between blocks and after finish. The estate carries state from record to record: whether a
 * header was accepted, the latest submit time and one pending render pass. Streams therefore start
 * with a header unless its absence is the subject, and a final finish writes what is still
 * pending. The converters are also tested directly, and a last test runs the first-pass estate
 * against a recording consumer.
 */
#include "jubrelformat/external/estate_gpulayers_timeline.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "core/codec/codec_exception.h"
#include "core/logging/log.h"
#include "core/logging/recording_log_sink.h"
#include "jubrelformat/estate_ftrace/recording_event_consumer.h"

namespace corlith::jubrelformat::external {
namespace {

namespace pb = ds::gpulayers_timeline::pb;
namespace p2 = pass_two;
using bytes_t = std::vector<std::uint8_t>;

// Has no equality operator, unlike the two structs below, so tests compare the time, the variant
// index and the event's fields separately.
struct emitted_t {
    timestamp_tuple_t time;
    p2::pass_two_event_t event;
};

struct warning_t {
    std::string title;
    std::string text;
    friend bool operator==(const warning_t&, const warning_t&) = default;
};

struct stats_t {
    std::int64_t stream_id;
    std::uint64_t data_id;
    std::uint64_t session_uid;
    bytes_t data;
    std::int64_t format;
    friend bool operator==(const stats_t&, const stats_t&) = default;
};

/// Writes down everything the estate hands on.
struct recording_sink_t {
    // The pointers are not owned. The sink is handed to the estate by value, and pointers let that
    // copy write into the test's own vectors, which must outlive the estate.
    std::vector<emitted_t>* events;
    std::vector<warning_t>* warnings;
    std::vector<stats_t>* stats;

    template <typename Event>
    void emit(const timestamp_tuple_t& time, Event&& event) {
        // Wrapping the event in the variant keeps its alternative index, which the tests use as
        // the event's kind.
        events->push_back({time, p2::pass_two_event_t(std::forward<Event>(event))});
    }
    void add_warning(const std::string& title, const std::string& text) { warnings->push_back({title, text}); }
    void write_neural_stats(std::int64_t stream_id, std::uint64_t data_id, std::uint64_t session_uid,
                            std::span<const std::uint8_t> data, std::int64_t format) {
        // Copies the bytes, because a span owns nothing and the comparison happens after the call
        // has returned.
        stats->push_back({stream_id, data_id, session_uid, bytes_t(data.begin(), data.end()), format});
    }
};

// Puts the length of the serialized body in front of it as four bytes, lowest first. A body of 300
// bytes (0x12C) starts with 2C 01 00 00. The shifts give the same bytes on a host of any byte
// order.
bytes_t frame(const pb::TimelineRecord& record) {
    const std::string body = record.SerializeAsString();
    const auto n = static_cast<std::uint32_t>(body.size());
    bytes_t out{static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n >> 16),
                static_cast<std::uint8_t>(n >> 24)};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Takes a plain int so that a test can send a version the estate refuses: 0 is accepted, 1 is not.
pb::TimelineRecord header(int version = 0) {
    pb::TimelineRecord record;
    record.mutable_header()->set_version(static_cast<pb::Version>(version));
    return record;
}

// The device is fixed at 2, a value the submit-time test expects back. The timestamp is what later
// work without a time of its own is stamped with.
pb::TimelineRecord submit(std::uint64_t timestamp, std::uint64_t id = 0) {
    pb::TimelineRecord record;
    record.mutable_submit()->set_timestamp(timestamp);
    record.mutable_submit()->set_device(2);
    record.mutable_submit()->set_id(id);
    return record;
}

// The fixed numbers come back in the event: 640 as the width, 480 as the height and 2 as the
// subpasses. The count becomes the starting number of layers.
pb::TimelineRecord begin(std::uint64_t id, std::uint32_t count, const std::string& label) {
    pb::TimelineRecord record;
    auto* message = record.mutable_begin_renderpass();
    message->set_id(id);
    message->set_value_2(640);
    message->set_value_3(480);
    message->set_count(count);
    message->set_value_5(2);
    message->add_debug_label(label);
    return record;
}

// Carries no dimensions, only what is added to a pending render pass: a count and a label. The id
// must match that of the pending pass.
pb::TimelineRecord continuation(std::uint64_t id, std::uint32_t count, const std::string& label) {
    pb::TimelineRecord record;
    record.mutable_continue_renderpass()->set_id(id);
    record.mutable_continue_renderpass()->set_count(count);
    record.mutable_continue_renderpass()->add_debug_label(label);
    return record;
}

pb::TimelineRecord dispatch(std::uint64_t value) {
    pb::TimelineRecord record;
    record.mutable_dispatch()->set_value_1(value);
    return record;
}

// Joins the framed records without a separator, so the length prefixes alone tell where one record
// ends and the next begins.
bytes_t stream_of(const std::vector<pb::TimelineRecord>& records) {
    bytes_t out;
    for (const auto& record : records) {
        const bytes_t framed = frame(record);
        out.insert(out.end(), framed.begin(), framed.end());
    }
    return out;
}

class GpuLayersEstateTest : public ::testing::Test {
protected:
    using estate_t = estate_gpulayers_timeline_t<recording_sink_t>;

    // Each call is one block for the estate. Two calls in a test therefore also put a block
    // boundary between their records, while the estate's state carries over.
    void feed(const bytes_t& bytes) { estate.process_block(bytes.data(), bytes.size()); }
    void feed(const std::vector<pb::TimelineRecord>& records) { feed(stream_of(records)); }

    template <typename Event>
    [[nodiscard]] const Event& event_at(std::size_t i) const {
        // Uses EXPECT because gtest's ASSERT macros need a function that returns void. After a
        // failed range check, at() below throws and so ends the test.
        EXPECT_LT(i, events.size());
        const Event* event = std::get_if<Event>(&events.at(i).event);
        EXPECT_NE(event, nullptr) << "event " << i << " is alternative " << events.at(i).event.index();
        return *event;
    }

    // Reduces the events to their variant indexes, so one comparison checks their number, order
    // and types.
    [[nodiscard]] std::vector<std::size_t> kinds() const {
        std::vector<std::size_t> result;
        for (const auto& event : events) {
            result.push_back(event.event.index());
        }
        return result;
    }

    // The three vectors come before the estate because its initializer takes their addresses, and
    // because members are destroyed in reverse order, which keeps them alive as long as the
    // estate.
    std::vector<emitted_t> events;
    std::vector<warning_t> warnings;
    std::vector<stats_t> stats;
    // The -3 is the stream id that events and statistics must repeat. A negative value also shows
    // that the sign survives.
    estate_t estate{recording_sink_t{&events, &warnings, &stats}, -3};
};

constexpr timestamp_tuple_t mono(std::uint64_t t) { return {clock_source_t::monotonic, t}; }
// The index is derived from the event type, so these four names follow the variant if its
// alternatives are moved.
constexpr std::size_t frame_kind = p2::event_index_v<p2::frame_event_t>;
constexpr std::size_t submit_kind = p2::event_index_v<p2::submit_event_t>;
constexpr std::size_t render_pass_kind = p2::event_index_v<p2::render_pass_event_t>;
constexpr std::size_t dispatch_kind = p2::event_index_v<p2::dispatch_event_t>;

TEST_F(GpuLayersEstateTest, AnUnsupportedVersionWarnsOnceAndIgnoresTheRestOfTheStream) {
    // The refused header shares its block with a submit and a dispatch, so the estate must start
    // ignoring records in the middle of a block.
    bytes_t first = stream_of({header(1), submit(100), dispatch(1)});
    feed(first);
    // A refused header still counts as parsed. The two flags together tell a stream with no header
    // yet from one that is to be ignored.
    EXPECT_TRUE(estate.header_parsed());
    EXPECT_FALSE(estate.version_supported());
    // A later chunk is not even decoded, and a half record at the end is no
    // warning.
    feed(bytes_t{0x05, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF});
    estate.finish();
    EXPECT_TRUE(events.empty());
    // Comparing the whole vector proves that the version warning came once and that finish added
    // none for the leftover bytes.
    EXPECT_EQ(warnings, (std::vector<warning_t>{{"Unsupported GPU Timeline Layer protocol version",
                                                 "The version in the Header record is not supported: "}}));
}

TEST_F(GpuLayersEstateTest, WorkBeforeAnySubmitIsAtTimeZeroAndLaterWorkAtTheLatestSubmit) {
    pb::TimelineRecord frame_record;
    frame_record.mutable_frame()->set_id(9);
    frame_record.mutable_frame()->set_device(4);
    frame_record.mutable_frame()->set_timestamp(50);
    // The expected times in order are 0 for the first dispatch, 700 for the submit, 50 for the
    // frame and 700 again for the last dispatch.
    feed({header(), dispatch(1), submit(700, 11), frame_record, dispatch(2)});
    // ASSERT stops the test here if the count is wrong, since the lines below index the events by
    // position.
    ASSERT_EQ(kinds(), (std::vector<std::size_t>{dispatch_kind, submit_kind, frame_kind, dispatch_kind}));
    EXPECT_EQ(events[0].time, mono(0));
    EXPECT_EQ(events[1].time, mono(700));
    // A frame has its own time and does not move the submit time.
    EXPECT_EQ(events[2].time, mono(50));
    EXPECT_EQ(events[3].time, mono(700));
    EXPECT_EQ(estate.last_submit_timestamp(), 700U);
    const auto& s = event_at<p2::submit_event_t>(1);
    // The record held a submit but no pid map, so the optional stays empty.
    EXPECT_FALSE(s.pid_map.has_value());
    EXPECT_EQ(s.stream_id, -3);
    EXPECT_EQ(s.device, 2U);
    EXPECT_EQ(s.submit, 11U);
    EXPECT_EQ(s.submit_timestamp, 700U);
    const auto& f = event_at<p2::frame_event_t>(2);
    EXPECT_EQ(f.frame_id, 9U);
    EXPECT_EQ(f.device, 4U);
    EXPECT_EQ(f.frame_timestamp, 50U);
    EXPECT_TRUE(warnings.empty());
}

TEST_F(GpuLayersEstateTest, ContinuationsGrowThePendingRenderPassWhichTheNextSubmitWritesFirst) {
    feed({header(), submit(100), begin(7, 10, "a"), continuation(7, 3, "b"), continuation(7, 4, "c")});
    ASSERT_TRUE(estate.pending_render_pass().has_value());
    // The render pass and its continuations have produced no event yet. The pass is held back
    // because further continuations may still change it.
    EXPECT_EQ(kinds(), (std::vector<std::size_t>{submit_kind}));
    feed({submit(500)});
    // The submit at 500 first writes the pending pass and then itself, so the pass lands between
    // the two submits.
    ASSERT_EQ(kinds(), (std::vector<std::size_t>{submit_kind, render_pass_kind, submit_kind}));
    // Stamped with the submit before it began.
    EXPECT_EQ(events[1].time, mono(100));
    const auto& pass = event_at<p2::render_pass_event_t>(1);
    EXPECT_EQ(pass.stream_id, -3);
    EXPECT_EQ(pass.render_pass_id, 7U);
    EXPECT_EQ(pass.width, 640U);
    EXPECT_EQ(pass.height, 480U);
    // The counts add up: 10 from the begin, then 3 and 4 from the continuations, make 17. The
    // labels are appended in the same order.
    EXPECT_EQ(pass.layers, 17U);
    EXPECT_EQ(pass.subpasses, 2U);
    EXPECT_EQ(pass.debug_labels, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_FALSE(estate.pending_render_pass().has_value());
    EXPECT_TRUE(warnings.empty());
}

TEST_F(GpuLayersEstateTest, AContinuationOfAnotherRenderPassIsDroppedWithAWarning) {
    // Covers both ways a continuation can miss: 7 arrives while nothing is pending, and 8 arrives
    // while 7 is pending.
    feed({header(), continuation(7, 1, "none pending"), begin(7, 10, "a"), continuation(8, 3, "other")});
    ASSERT_TRUE(estate.pending_render_pass().has_value());
    // The refused continuation leaves the pending pass as it was: still 10 layers, not 13, and
    // only its own label.
    EXPECT_EQ(estate.pending_render_pass()->layers, 10U);
    EXPECT_EQ(estate.pending_render_pass()->debug_labels, (std::vector<std::string>{"a"}));
    const warning_t skipped{"GPU Timeline Layer render pass skipped",
                            "A render pass was skipped because it came in the incorrect order"};
    // Both misses give the same text, and repeats are not merged.
    EXPECT_EQ(warnings, (std::vector<warning_t>{skipped, skipped}));
}

TEST_F(GpuLayersEstateTest, ARenderPassPendingAtTheEndIsWrittenByFinishAndCountsWrap) {
    feed({header(), begin(7, 0xFFFFFFFF, "a"), continuation(7, 2, "b")});
    EXPECT_TRUE(events.empty());
    estate.finish();
    ASSERT_EQ(kinds(), (std::vector<std::size_t>{render_pass_kind}));
    // The sum is kept in 32 bits: 0xFFFFFFFF + 2 wraps round to 1.
    EXPECT_EQ(event_at<p2::render_pass_event_t>(0).layers, 1U);
    // No submit came before the pass, so it is stamped with time zero.
    EXPECT_EQ(events[0].time, mono(0));
}

TEST_F(GpuLayersEstateTest, ABeginWritesTheRenderPassBeforeItAndAFrameToo) {
    pb::TimelineRecord frame_record;
    frame_record.mutable_frame()->set_timestamp(5);
    feed({header(), begin(1, 0, "one"), begin(2, 0, "two"), frame_record});
    // No finish is called here, so both passes were written by the record after them: the first by
    // the second begin, the second by the frame.
    ASSERT_EQ(kinds(), (std::vector<std::size_t>{render_pass_kind, render_pass_kind, frame_kind}));
    EXPECT_EQ(event_at<p2::render_pass_event_t>(0).render_pass_id, 1U);
    EXPECT_EQ(event_at<p2::render_pass_event_t>(1).render_pass_id, 2U);
}

// Checks the packed layout: the kind fills the low 32 bits, and the flags sit at bits 32, 40 and
// 48, the first two of them inverted.
TEST(GpuLayersConverters, AttachmentsPackTheirKindAndFlags) {
    struct case_t {
        int type;
        std::uint32_t index;
        bool flag_3, flag_4, flag_5;
        std::optional<std::uint64_t> packed;
    };
    // In the first row, type 1 with index 2 gives kind 3 + 2 = 5. flag_3 is true, so bit 32 stays
    // clear; flag_4 is false, so bit 40 is set; flag_5 sets bit 48. The second row shows that type
    // 0 ignores its index, and the fifth that 3 + 0xFFFFFFFF wraps to 2.
    const std::vector<case_t> cases = {
        {1, 2, true, false, true, 0x0001010000000005ULL},
        {0, 9, true, true, false, 0x0000000000000000ULL},
        {2, 9, false, false, false, 0x0000010100000001ULL},
        {3, 0, false, true, true, 0x0001000100000002ULL},
        {1, 0xFFFFFFFF, true, true, false, 0x0000000000000002ULL},
        {4, 0, false, false, false, std::nullopt},
        {-1, 0, false, false, false, std::nullopt},
    };
    for (const auto& c : cases) {
        pb::RenderpassAttachment attachment;
        attachment.set_type(static_cast<pb::RenderpassAttachmentType>(c.type));
        attachment.set_index(c.index);
        attachment.set_flag_3(c.flag_3);
        attachment.set_flag_4(c.flag_4);
        attachment.set_flag_5(c.flag_5);
        // Compares optionals, which keeps a valid result of 0, as in the second row, apart from
        // the empty result of an unknown type.
        EXPECT_EQ(pack_renderpass_attachment(attachment), c.packed) << "type " << c.type << " index " << c.index;
    }
}

TEST(GpuLayersConverters, TypeChecksAcceptTheirEnumerationsOnly) {
    struct case_t {
        std::optional<std::uint32_t> (*check)(std::int32_t) noexcept;
        std::int32_t highest;
    };
    // Pairs each check with the highest value it accepts. If an enumeration grows, its number here
    // must change together with the range in the converters.
    const std::vector<case_t> cases = {{check_image_transfer_type, 4},
                                       {check_buffer_transfer_type, 2},
                                       {check_acceleration_structure_build_type, 2},
                                       {check_acceleration_structure_transfer_type, 3}};
    for (const auto& c : cases) {
        // Walks the full accepted range, where a value must come back unchanged. The two checks
        // after the loop take the nearest values outside it, on both sides.
        for (std::int32_t value = 0; value <= c.highest; ++value) {
            EXPECT_EQ(c.check(value), static_cast<std::uint32_t>(value));
        }
        EXPECT_EQ(c.check(c.highest + 1), std::nullopt) << c.highest;
        EXPECT_EQ(c.check(-1), std::nullopt) << c.highest;
    }
    // Only version 0 of the three tried has a name, which matches the header that the estate tests
    // treat as supported.
    EXPECT_EQ(header_version_name(0), "version_1");
    EXPECT_EQ(header_version_name(1), "");
    EXPECT_EQ(header_version_name(-1), "");
}

// Puts one bad message between a good header and a good dispatch, for each rule. The dispatch must
// still come out, which shows that a broken rule costs one message and not the stream.
TEST_F(GpuLayersEstateTest, MessagesThatBreakTheStreamsRulesAreSkippedWithAWarningNamingTheRule) {
    struct case_t {
        const char* rule;
        pb::TimelineRecord record;
    };
    std::vector<case_t> cases;
    {
        pb::TimelineRecord r;
        // One past the highest accepted type, 4. The cases below likewise use the first value
        // beyond their ranges.
        r.mutable_image_transfer()->set_type(static_cast<pb::ImageTransferType>(5));
        cases.push_back({"invalid ImageTransferType", r});
    }
    {
        pb::TimelineRecord r;
        r.mutable_buffer_transfer()->set_type(static_cast<pb::BufferTransferType>(3));
        cases.push_back({"invalid BufferTransferType", r});
    }
    {
        pb::TimelineRecord r;
        r.mutable_acceleration_structure_build()->set_type(static_cast<pb::AccelerationStructureBuildType>(3));
        cases.push_back({"invalid AccelerationStructureBuildType", r});
    }
    {
        pb::TimelineRecord r;
        r.mutable_acceleration_structure_transfer()->set_type(
            static_cast<pb::AccelerationStructureTransferType>(4));
        cases.push_back({"invalid AccelerationStructureTransferType", r});
    }
    {
        pb::TimelineRecord r = begin(3, 0, "x");
        // The begin is otherwise valid. Since only the dispatch is expected after finish, one bad
        // attachment drops the whole render pass, and it does not stay pending.
        r.mutable_begin_renderpass()->add_attachments()->set_type(static_cast<pb::RenderpassAttachmentType>(4));
        cases.push_back({"invalid RenderpassAttachmentType", r});
    }
    {
        pb::TimelineRecord r;
        // The record has no pid map beside the pipeline. A submit can do without one, but a
        // pipeline or a session cannot.
        r.mutable_data_graph_pipeline()->set_value_1(1);
        cases.push_back({"pid_map != nullptr", r});
    }
    {
        pb::TimelineRecord r;
        r.mutable_data_graph_pipeline_session()->set_value_1(1);
        cases.push_back({"pid_map != nullptr", r});
    }
    // A second header is the offence here, as each stream already starts with one. It must not
    // disturb the version accepted before.
    cases.push_back({"!header_parsed", header()});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        // Every case gets its own vectors and estate, so no warning or parser state leaks from one
        // rule into the next.
        std::vector<emitted_t> seen;
        std::vector<warning_t> said;
        std::vector<stats_t> written;
        estate_t fresh(recording_sink_t{&seen, &said, &written}, 1);
        const bytes_t bytes = stream_of({header(), c.record, dispatch(6)});
        fresh.process_block(bytes.data(), bytes.size());
        fresh.finish();
        EXPECT_EQ(said, (std::vector<warning_t>{{"GPU Timeline Layer message skipped", c.rule}}));
        // Only the message itself is lost.
        ASSERT_EQ(seen.size(), 1U);
        EXPECT_EQ(seen[0].event.index(), dispatch_kind);
        EXPECT_TRUE(fresh.version_supported());
    }
    // Passing values of the same messages.
    {
        pb::TimelineRecord r;
        r.mutable_image_transfer()->set_type(static_cast<pb::ImageTransferType>(4));
        // The loop used estates of its own, so the fixture's estate is still at its start and
        // needs a header.
        feed({header(), r});
        ASSERT_EQ(events.size(), 1U);
        EXPECT_EQ(event_at<p2::image_transfer_event_t>(0).type, 4U);
        EXPECT_TRUE(warnings.empty());
    }
}

TEST_F(GpuLayersEstateTest, MessagesBeforeTheHeaderAreSkippedButEmptyRecordsAndPidMapsPass) {
    pb::TimelineRecord pid_only;
    pid_only.mutable_pid_map()->set_value_1(5);
    feed(stream_of({pid_only}));
    // A length of zero is a complete record with an empty body. It holds no message, so there is
    // nothing that a missing header could forbid.
    feed(bytes_t{0, 0, 0, 0});
    EXPECT_TRUE(warnings.empty());
    feed({dispatch(1), header(), dispatch(2)});
    // The warning text is the condition that did not hold: header_parsed for work before the
    // header, and !header_parsed for a second header. Only the first dispatch is lost; the one
    // with value 2 follows the header.
    EXPECT_EQ(warnings, (std::vector<warning_t>{{"GPU Timeline Layer message skipped", "header_parsed"}}));
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(event_at<p2::dispatch_event_t>(0).x, 2U);
}

// Sets many messages in one record, each with distinct numbers, so that a swapped field shows up.
// It also fixes the order in which the estate handles the messages of a record.
TEST_F(GpuLayersEstateTest, EveryMessageBecomesItsEventWithItsFields) {
    pb::TimelineRecord r;
    // This pid map serves the other messages of the same record: the device metadata, the submit
    // and the pipeline are all checked for it below.
    r.mutable_pid_map()->set_value_1(10);
    r.mutable_pid_map()->set_value_2(11);
    r.mutable_pid_map()->set_value_3(12);
    auto* device = r.mutable_device_metadata();
    device->set_value_1(0xD0);
    device->set_value_2(77);
    device->set_value_3(3);
    device->set_value_4(4);
    device->set_value_5(5);
    device->set_name("gpu0");
    auto* s = r.mutable_submit();
    s->set_timestamp(1000);
    s->set_device(0xD0);
    s->set_id(42);
    auto* d = r.mutable_trace_rays();
    d->set_value_1(1);
    // A negative value tests the widening of a signed field to the event's unsigned 64 bits.
    d->set_value_2(-2);
    d->set_value_3(3);
    d->set_value_4(4);
    d->add_debug_label("rays");
    auto* t = r.mutable_acceleration_structure_transfer();
    t->set_value_1(8);
    t->set_value_2(9);
    t->set_type(static_cast<pb::AccelerationStructureTransferType>(3));
    t->add_debug_label("as");
    auto* g = r.mutable_dispatch_data_graph();
    g->set_value_1(21);
    g->set_value_3(22);
    g->add_debug_label("graph");
    auto* p = r.mutable_data_graph_pipeline();
    p->set_value_1(31);
    p->set_value_2(32);
    p->set_value_3(33);
    p->mutable_shader_code_hash()->set_value_1(34);
    p->mutable_shader_code_hash()->set_value_2(35);
    p->set_value_5(std::string("\x01\x02", 2));
    p->set_value_6("pipeline");
    p->set_value_7(std::string("\x03", 1));
    p->set_value_8(38);
    // The pipeline and the session bring times of their own, 1200 and 1300, which differ from the
    // submit's 1000 so that the source of each stamp can be told.
    p->set_timestamp(1200);
    p->set_value_10(40);
    auto* session = r.mutable_data_graph_pipeline_session();
    session->set_value_1(51);
    session->set_value_2(52);
    session->set_value_3(53);
    session->set_value_4(54);
    session->set_value_5(55);
    session->set_timestamp(1300);
    session->set_value_7(57);
    feed({header(), r});
    // Field order of the record: device metadata, submit, trace rays,
    // transfer, data-graph dispatch, pipeline, session.
    ASSERT_EQ(kinds(), (std::vector<std::size_t>{41, 31, 34, 38, 39, 42, 43}));

    // No timestamp was set on the metadata, so it gets a default tuple and not the latest submit
    // time. The later case with an explicit 0 gets a monotonic time instead.
    EXPECT_EQ(events[0].time, timestamp_tuple_t{}) << "no time of its own";
    const auto& m = event_at<p2::timeline_device_metadata_t>(0);
    ASSERT_TRUE(m.pid_map.has_value());
    EXPECT_EQ(m.pid_map->pid, 10U);
    EXPECT_EQ(m.pid_map->tid, 11U);
    EXPECT_EQ(m.pid_map->namespace_pid, 12U);
    EXPECT_EQ(m.stream_id, -3);
    EXPECT_EQ(m.device, 0xD0U);
    EXPECT_EQ(m.process, 77U);
    EXPECT_EQ(m.vendor_id, 3U);
    EXPECT_EQ(m.device_id, 4U);
    EXPECT_EQ(m.driver_version, 5U);
    EXPECT_EQ(m.device_name, "gpu0");

    EXPECT_TRUE(event_at<p2::submit_event_t>(1).pid_map.has_value());

    // The submit in the same record is handled first, so its time of 1000 already applies to the
    // rays.
    EXPECT_EQ(events[2].time, mono(1000));
    const auto& rays = event_at<p2::trace_rays_event_t>(2);
    EXPECT_EQ(rays.x, 1U);
    // The sign is extended, so -2 becomes 0xFFFFFFFFFFFFFFFE.
    EXPECT_EQ(rays.y, static_cast<std::uint64_t>(-2));
    EXPECT_EQ(rays.z, 3U);
    EXPECT_EQ(rays.command_buffer, 4U);
    EXPECT_EQ(rays.debug_labels, (std::vector<std::string>{"rays"}));

    const auto& transfer = event_at<p2::acceleration_structure_transfer_event_t>(3);
    EXPECT_EQ(transfer.command_buffer, 8U);
    EXPECT_EQ(transfer.size, 9U);
    EXPECT_EQ(transfer.type, 3U);
    EXPECT_EQ(transfer.debug_labels, (std::vector<std::string>{"as"}));

    EXPECT_EQ(events[4].time, mono(1000));
    const auto& graph = event_at<p2::dispatch_data_graph_event_t>(4);
    EXPECT_EQ(graph.dispatch, 21U);
    EXPECT_EQ(graph.session_uid, 22U);
    EXPECT_EQ(graph.debug_labels, (std::vector<std::string>{"graph"}));

    EXPECT_EQ(events[5].time, mono(1200));
    const auto& pipeline = event_at<p2::data_graph_pipeline_event_t>(5);
    // The pid map is a plain member here, not an optional as in the submit, because a pipeline
    // without one is skipped.
    EXPECT_EQ(pipeline.pid_map.pid, 10U);
    EXPECT_EQ(pipeline.device, 40U);
    EXPECT_EQ(pipeline.pipeline, 31U);
    EXPECT_EQ(pipeline.layout, 32U);
    EXPECT_EQ(pipeline.flags, 33U);
    EXPECT_EQ(pipeline.name, "pipeline");
    EXPECT_EQ(pipeline.description, (bytes_t{1, 2}));
    EXPECT_EQ(pipeline.constants, (bytes_t{3}));
    ASSERT_TRUE(pipeline.shader_code_hash.has_value());
    EXPECT_EQ(pipeline.shader_code_hash->high, 34U);
    EXPECT_EQ(pipeline.shader_code_hash->low, 35U);
    EXPECT_EQ(pipeline.identifier, std::optional<std::uint64_t>(38));

    EXPECT_EQ(events[6].time, mono(1300));
    const auto& sess = event_at<p2::data_graph_pipeline_session_event_t>(6);
    EXPECT_EQ(sess.device, 57U);
    EXPECT_EQ(sess.pipeline, 51U);
    EXPECT_EQ(sess.session, 52U);
    EXPECT_EQ(sess.session_uid, 53U);
    EXPECT_EQ(sess.memory_size, 54U);
    EXPECT_EQ(sess.flags, 55U);

    // Without the optional fields.
    events.clear();
    pb::TimelineRecord bare;
    // Calling the mutable accessor marks the message as present even with no field set, and that
    // is enough to satisfy the pid map rule.
    bare.mutable_pid_map();
    // Setting the field to 0 differs from leaving it unset: the event must then carry a monotonic
    // time of 0.
    bare.mutable_device_metadata()->set_timestamp(0);
    bare.mutable_data_graph_pipeline();
    feed({bare});
    ASSERT_EQ(kinds(), (std::vector<std::size_t>{41, 42}));
    EXPECT_EQ(events[0].time, mono(0)) << "a time of 0 is still a time";
    EXPECT_FALSE(event_at<p2::data_graph_pipeline_event_t>(1).shader_code_hash.has_value());
    EXPECT_FALSE(event_at<p2::data_graph_pipeline_event_t>(1).identifier.has_value());
    EXPECT_TRUE(warnings.empty());
}

TEST_F(GpuLayersEstateTest, NeuralStatisticsAreWrittenUnlessEmptyOrOfAnUnknownFormat) {
    logging::recording_log_sink_t log;
    // Declared after the recording sink, so it is destroyed first and the log does not keep
    // pointing at a sink that is gone.
    const logging::scoped_log_sink_t installed(&log);
    // The message about an unknown format is logged at debug level, so the minimum level is
    // lowered for this test to let it through.
    const logging::scoped_minimum_level_t all(logging::log_level_t::debug);
    const auto stats_record = [](const std::string& data, int format) {
        pb::TimelineRecord r;
        r.mutable_data_graph_neural_stats()->set_value_1(6);
        r.mutable_data_graph_neural_stats()->set_value_2(7);
        r.mutable_data_graph_neural_stats()->set_data(data);
        r.mutable_data_graph_neural_stats()->set_stats_mode(static_cast<pb::NeuralStatsMode>(format));
        return r;
    };
    // Format 5 is not an accepted one either, yet nothing is logged: empty data is passed over
    // without a complaint about its format.
    feed({header(), stats_record("", 5)});
    EXPECT_TRUE(log.texts(logging::log_level_t::debug).empty());
    // With data present, the unknown format 2 is logged and the statistics are dropped, but the
    // capture gets no warning.
    feed({stats_record("xy", 2)});
    EXPECT_EQ(log.texts(logging::log_level_t::debug), (std::vector<std::string>{"Unexpected format for NXStats data"}));
    EXPECT_TRUE(stats.empty());
    feed({stats_record("xy", 1), stats_record("z", 0)});
    // Formats 1 and 0 are both accepted, and the entries keep the order of the stream. Each begins
    // with the estate's stream id.
    EXPECT_EQ(stats, (std::vector<stats_t>{{-3, 6, 7, {'x', 'y'}, 1}, {-3, 6, 7, {'z'}, 0}}));
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(warnings.empty());
}

TEST_F(GpuLayersEstateTest, BytesLeftInTheParserAtTheEndGiveOneWarning) {
    // Despite its name this holds the whole framed record, prefix included. Keeping 4 bytes
    // therefore leaves just the prefix, and 5 adds the first byte of the body.
    const bytes_t body = frame(dispatch(3));
    struct case_t {
        const char* what;
        std::size_t keep;
        bool warns;
    };
    // The second row expects no warning although the body is still due. What counts is bytes left
    // over in the parser, not a record left incomplete.
    const std::vector<case_t> cases = {
        {"inside the length prefix", 2, true},
        {"right after the prefix", 4, false},
        {"inside the body", 5, true},
        {"the whole record", body.size(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<emitted_t> seen;
        std::vector<warning_t> said;
        std::vector<stats_t> written;
        estate_t fresh(recording_sink_t{&seen, &said, &written}, 1);
        bytes_t bytes = stream_of({header()});
        // Appends only the first bytes of the record after a complete header, so the cut falls
        // inside the second record.
        bytes.insert(bytes.end(), body.begin(), body.begin() + static_cast<std::ptrdiff_t>(c.keep));
        fresh.process_block(bytes.data(), bytes.size());
        fresh.finish();
        if (c.warns) {
            EXPECT_EQ(said, (std::vector<warning_t>{{"Protocol parser buffer is not empty",
                                                     "The gpulayers timeline processor has unprocessed buffered bytes"}}));
        } else {
            EXPECT_TRUE(said.empty());
        }
    }
}

// Runs the same stream once as a single block and once byte by byte, so every possible cut, in
// prefixes and bodies alike, is covered.
TEST_F(GpuLayersEstateTest, ChunksCutAnywhereGiveTheSameEvents) {
    const bytes_t bytes = stream_of({header(), submit(10), begin(7, 1, "a"), continuation(7, 1, "b"), dispatch(4),
                                     submit(20)});
    feed(bytes);
    estate.finish();
    std::vector<emitted_t> seen;
    std::vector<warning_t> said;
    std::vector<stats_t> written;
    estate_t bytewise(recording_sink_t{&seen, &said, &written}, -3);
    for (const std::uint8_t byte : bytes) {
        bytewise.process_block(&byte, 1);
    }
    bytewise.finish();
    // Must hold before the loop, which uses one index for both vectors.
    ASSERT_EQ(seen.size(), events.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].time, events[i].time);
        EXPECT_EQ(seen[i].event.index(), events[i].event.index());
    }
    // The dispatch comes out before the render pass that began earlier, because a dispatch does
    // not write the pending pass. The submit at 20 does.
    EXPECT_EQ(kinds(), (std::vector<std::size_t>{submit_kind, dispatch_kind, render_pass_kind, submit_kind}));
}

TEST_F(GpuLayersEstateTest, ARecordThatDoesNotDecodeIsACodecError) {
    feed({header()});
    // The prefix promises two bytes and both are there, so the framing is sound and the failure
    // lies in the body: 0xFF starts a varint whose next byte is missing.
    const bytes_t bad{0x02, 0x00, 0x00, 0x00, 0x0A, 0xFF};
    try {
        feed(bad);
        // Reached only if the block was accepted without an exception.
        FAIL() << "no error";
    } catch (const codec_exception_t& error) {
        EXPECT_EQ(error.codec_code(), codec_error_code_t::invalid_gpu_timeline_layer_message);
        // Finding the text at position 0 makes this a test of how the message starts, so what
        // follows may vary.
        EXPECT_EQ(std::string(error.what()).rfind("failed to parse frame", 0), 0U) << error.what();
    }
}

// The first pass keeps no events. Each one only reports its time, while a warning or a block of
// statistics marks the piece.
TEST(GpuLayersPassOne, EventsWidenTheTimesAndWarningsAndStatisticsMarkThePiece) {
    recording_event_consumer_t consumer;
    estate_gpulayers_timeline_pass_one_t estate(gpulayers_timeline_pass_one_sink_t(consumer), 1);
    pb::TimelineRecord stats;
    stats.mutable_data_graph_neural_stats()->set_data("s");
    pb::TimelineRecord device;
    device.mutable_device_metadata()->set_name("gpu");
    // The continuation has no pending pass and so causes the first mark. The statistics come last
    // and cause the second.
    const bytes_t bytes = stream_of({header(), device, submit(300), dispatch(1), continuation(9, 1, ""), stats});
    estate.process_block(bytes.data(), bytes.size());
    estate.finish();
    using kind_t = recording_event_consumer_t::event_t::kind_t;
    // The header reports nothing. The device metadata has no time and gives a default tuple, the
    // submit gives 300, and the dispatch repeats 300 as the latest submit time.
    const std::vector<recording_event_consumer_t::event_t> expected = {
        {kind_t::time, timestamp_tuple_t{}, 0},
        {kind_t::time, mono(300), 0},
        {kind_t::time, mono(300), 0},
        {kind_t::warning, {}, 0},
        {kind_t::warning, {}, 0},
    };
    EXPECT_EQ(consumer.events, expected);
}

}  // namespace
}  // namespace corlith::jubrelformat::external
