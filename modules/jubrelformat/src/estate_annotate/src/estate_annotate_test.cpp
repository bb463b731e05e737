/*
 * Hand-built annotation streams are run through two decoders, and the results of both are checked.
 * The first-pass decoder reports piece boundaries, time ranges and warnings to a consumer, while
 * the second-pass decoder hands events, counter definitions and warnings to a sink of callbacks.
 * Two recorders stand at those ends and keep what arrives, and a shared helper cuts a stream into
 * blocks, feeds them in order and then finishes the decoder. The cases cover framing, text tails,
 * bad data, counters and the times that both passes give to the same record.
 */
#include "jubrelformat/estate_annotate/estate_annotate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "annotation_stream_builder.h"
#include "core/codec/codec_exception.h"

namespace corlith::jubrelformat::external {
namespace {

namespace p2 = pass_two;

using namespace testing;

// First pass: a consumer that keeps every piece.

struct piece_t {
    // Offset just past the piece, counted from the start of the stream and not of the block.
    std::uint64_t end = 0;
    // False when no time was reported since the previous cut. A reported empty time still makes
    // this true, so the flag tells "no time" from "empty time".
    bool timed = false;
    timestamp_tuple_t earliest;
    timestamp_tuple_t latest;
    bool warning = false;
};

// Times and warnings gather until a cut closes them into one piece. Cut offsets count from the
// start of the current block, so next_block must follow each processed block or later ends come
// out too low.
class recording_consumer_t final : public i_external_event_consumer_t {
public:
    void extend_time_range(const timestamp_tuple_t& time) override { timestamp_tuple_extend(range_, time); }
    void mark_warning() override { warning_ = true; }
    void cut(std::uint64_t offset) override {
        // Cuts must strictly rise within a block. As last_cut_ starts at 0, a cut at offset 0
        // fails too; the assertion then returns before a piece is stored.
        ASSERT_GT(offset, last_cut_);
        pieces.push_back({base_ + offset, range_.has_value, range_.earliest, range_.latest, warning_});
        // Start the next piece empty, otherwise it would inherit this one's times and warning.
        range_ = timestamp_range_t{};
        warning_ = false;
        last_cut_ = offset;
    }
    /// The next block starts `size` bytes on.
    void next_block(std::uint64_t size) {
        base_ += size;
        last_cut_ = 0;
    }
    // A warning that no cut has closed yet, and which therefore shows in no piece.
    [[nodiscard]] bool pending_warning() const noexcept { return warning_; }

    std::vector<piece_t> pieces;

private:
    timestamp_range_t range_;
    bool warning_ = false;
    // Stream offset at which the current block begins.
    std::uint64_t base_ = 0;
    // Relative to the current block, hence reset for each new one.
    std::uint64_t last_cut_ = 0;
};

/// Feeds `stream` in blocks that end at `splits` (offsets into the stream).
template <typename Estate>
void feed(Estate& estate, const bytes_t& stream, const std::vector<std::size_t>& splits,
          recording_consumer_t* consumer = nullptr) {
    std::size_t begin = 0;
    std::vector<std::size_t> ends = splits;
    // The stream's end closes the last block, so empty splits mean one whole block. Splits must be
    // ascending and within the stream, because end - begin is unsigned and would wrap. For
    // example, {3, 12, 30} gives blocks of 3, 9 and 18 bytes, then the rest.
    ends.push_back(stream.size());
    for (const std::size_t end : ends) {
        estate.process_block(stream.data() + begin, end - begin);
        if (consumer != nullptr) {
            // Move the base only after the block is processed, since cuts made during it are
            // relative to its start.
            consumer->next_block(end - begin);
        }
        begin = end;
    }
    estate.finish();
}

// Second pass: a sink that keeps everything.

struct recorded_t {
    std::vector<std::pair<timestamp_tuple_t, p2::pass_two_event_t>> events;
    std::vector<std::pair<p2::counter_key_t, counter_record_t>> definitions;
    std::vector<db::capture_warning_t> warnings;

    // The callbacks capture this, so the recorder must outlive the decoder that holds the sink and
    // must not be moved meanwhile.
    annotation_pass_two_sink_t sink() {
        annotation_pass_two_sink_t s;
        s.enqueue = [this](const timestamp_tuple_t& t, p2::pass_two_event_t&& e) { events.emplace_back(t, std::move(e)); };
        s.define_counter = [this](p2::counter_key_t k, const counter_record_t& r) { definitions.emplace_back(k, r); };
        s.add_warning = [this](db::capture_warning_t w) { warnings.push_back(std::move(w)); };
        return s;
    }
};

template <typename Event>
const Event& event_at(const recorded_t& recorded, std::size_t i) {
    // Both steps throw on a mismatch: at() when there is no such event, std::get when the event is
    // of another type. A wrong result therefore fails the test instead of reading bad memory.
    return std::get<Event>(recorded.events.at(i).second);
}

const db::capture_warning_t annotation_warning{"Annotation Error", "Invalid data in annotation stream", 8, 2};

TEST(AnnotationFraming, HeaderLengthAndFirstCutByVersion) {
    for (int version = 1; version <= 5; ++version) {
        SCOPED_TRACE(version);
        bytes_t stream = header(version);
        put_record(stream, 1, text_payload(500, 3, "hi"));
        // The header takes 8 bytes in versions 1 and 2, and 9 from version 3 on.
        const std::size_t header_size = version <= 2 ? 8 : 9;
        // Check the built stream itself: the byte after the header must be the first record's
        // type, or the cuts below would prove nothing.
        ASSERT_EQ(stream[header_size], 1);

        recording_consumer_t consumer;
        estate_annotate_pass_one_t one(version, consumer);
        feed(one, stream, {}, &consumer);
        // The header is a piece of its own, without a time, and the record is the second.
        ASSERT_EQ(consumer.pieces.size(), 2u);
        EXPECT_EQ(consumer.pieces[0].end, header_size);
        EXPECT_FALSE(consumer.pieces[0].timed);
        EXPECT_EQ(consumer.pieces[1].end, stream.size());
        EXPECT_EQ(consumer.pieces[1].earliest, (timestamp_tuple_t{clock_source_t::monotonic, 500}));

        recorded_t recorded;
        estate_annotate_pass_two_t two(version, recorded.sink());
        feed(two, stream, {});
        ASSERT_EQ(recorded.events.size(), 1u);
        const auto& text = event_at<p2::annotation_text_event_t<p2::task_id_t>>(recorded, 0);
        // The record carries no task, so process 22 and thread 11 come from the stream header.
        EXPECT_EQ(text.task, (p2::task_id_t{22u, p2::thread_id_t{11}}));
        EXPECT_EQ(text.channel, 3);
        EXPECT_EQ(text.text, "hi");
        EXPECT_EQ(text.colour, 0xFFD0D0D0u);
    }
}

TEST(AnnotationFraming, SplitsAnywhereDecodeAsWhole) {
    bytes_t stream = header(5);
    put_record(stream, 1, text_payload(700, 1, "a longer text that spans chunks"));
    put_record(stream, 6, text_payload(800, 0, ""));  // marker: ts then a tail that starts with a zero
    recorded_t whole;
    {
        estate_annotate_pass_two_t two(5, whole.sink());
        feed(two, stream, {});
    }
    ASSERT_EQ(whole.events.size(), 2u);
    // Header split after its third byte; the first record over three chunks;
    // and every single-byte split.
    std::vector<std::vector<std::size_t>> cases = {{3}, {3, 12, 30}, {9, 10, 14, 20}};
    std::vector<std::size_t> every;
    // Stops short of the stream's size because feed adds that end itself.
    for (std::size_t i = 1; i < stream.size(); ++i) {
        every.push_back(i);
    }
    cases.push_back(every);
    for (const auto& splits : cases) {
        SCOPED_TRACE(splits.size());
        recorded_t split;
        estate_annotate_pass_two_t two(5, split.sink());
        feed(two, stream, splits);
        ASSERT_EQ(split.events.size(), 2u);
        EXPECT_EQ(event_at<p2::annotation_text_event_t<p2::task_id_t>>(split, 0).text,
                  "a longer text that spans chunks");
        EXPECT_EQ(split.events[1].first, whole.events[1].first);

        // The first pass cuts in the block that completes each record.
        recording_consumer_t consumer;
        estate_annotate_pass_one_t one(5, consumer);
        feed(one, stream, splits, &consumer);
        // The number of pieces must not depend on the splits: the header and two records give
        // three.
        ASSERT_EQ(consumer.pieces.size(), 3u);
        // With the split {3}, the header ends 6 bytes into the second block, and the base of 3
        // brings that to 9.
        EXPECT_EQ(consumer.pieces[0].end, 9u);
        EXPECT_EQ(consumer.pieces[2].end, stream.size());
        EXPECT_EQ(consumer.pieces[1].latest.timestamp, 700u);
        EXPECT_EQ(consumer.pieces[2].latest.timestamp, 800u);
    }
}

TEST(AnnotationFraming, PayloadBufferFollowsArrivingBytes) {
    bytes_t stream = header(1);
    stream.push_back(1);
    // The length is written by hand because put_record takes just a payload, and here the declared
    // length must exceed the bytes that follow.
    put_u32(stream, 0x7FFFFFF0u);  // declares almost 2 GiB
    stream.insert(stream.end(), 100, 'x');
    recorded_t recorded;
    estate_annotate_pass_two_t two(1, recorded.sink());
    feed(two, stream, {});
    // The buffer may grow with the bytes received, not with the declared length.
    EXPECT_LE(two.buffered(), 100u);
    // A record cut off by the end of the stream gives neither an event nor a warning, even after
    // finish.
    EXPECT_TRUE(recorded.events.empty());
    EXPECT_TRUE(recorded.warnings.empty());
}

TEST(AnnotationTexts, TailAndVisualTexts) {
    struct case_t {
        std::string tail;
        std::string expected;
    };
    // A text ends at its zero byte or, lacking one, at the end of the payload. The explicit length
    // 4 keeps the zero in the first tail; a plain literal would lose it.
    for (const case_t& c : {case_t{std::string("abc\0", 4), "abc"}, case_t{"abc", "abc"}, case_t{"", ""}}) {
        bytes_t stream = header(1);
        put_record(stream, 1, text_payload(1, 0, c.tail));
        recorded_t recorded;
        estate_annotate_pass_two_t two(1, recorded.sink());
        feed(two, stream, {});
        ASSERT_EQ(recorded.events.size(), 1u);
        EXPECT_EQ(event_at<p2::annotation_text_event_t<p2::task_id_t>>(recorded, 0).text, c.expected);
    }
    bytes_t visual;
    put_varint(visual, 5);
    put_text(visual, "no zero here");
    bytes_t stream = header(1);
    put_record(stream, 5, visual);
    recorded_t recorded;
    estate_annotate_pass_two_t two(1, recorded.sink());
    feed(two, stream, {});
    const auto& event = event_at<p2::annotation_visual_event_t<p2::task_id_t>>(recorded, 0);
    EXPECT_EQ(event.text, "no zero here");
    // Without a zero the text takes the whole tail, which leaves nothing for the image.
    EXPECT_TRUE(event.image.empty());
}

/// A stream whose second record is bad, followed by a good one that must
/// never be decoded.
bytes_t bad_stream(const bytes_t& bad) {
    // The good records are stamped 10 and 20, so a time of 20 in either pass would show that
    // decoding went on past the bad one.
    bytes_t stream = header(3);
    put_record(stream, 1, text_payload(10, 0, "before"));
    stream.insert(stream.end(), bad.begin(), bad.end());
    put_record(stream, 1, text_payload(20, 0, "after"));
    return stream;
}

TEST(AnnotationErrors, BadClientDataStopsOnlyThatStream) {
    // Type 1 is valid, so the length is what fails: all bits set, or -1 as a signed number.
    bytes_t minus_one{1, 0xFF, 0xFF, 0xFF, 0xFF};
    // A lone type byte; what follows it in the stream is already the start of the "after" record.
    bytes_t zero_type{0};
    bytes_t type_17{17, 0, 0, 0, 0};
    bytes_t short_payload;
    put_record(short_payload, 2, bytes_t{0x05, 0x01});  // ts, channel, no colour
    bytes_t long_varint;
    // Eleven bytes with the top bit set never end a varint, while 64 bits need at most ten groups
    // of seven. The parentheses matter: braces would make a two-byte payload.
    put_record(long_varint, 6, bytes_t(11, 0x80));
    bytes_t big_key;
    {
        bytes_t p;
        put_varint(p, 15);
        put_varint(p, 0);
        // Series keys are the id plus 0x10000, as id 7 gives 0x10007 in the counter tests. Here
        // 0xFFFF0000 + 0x10000 is 0x100000000, one more than 32 bits can hold.
        put_varint(p, static_cast<std::int32_t>(0xFFFF0000u));
        put_varint(p, 1);
        put_record(big_key, 9, p);
    }
    // Type 4 with a length of 0, so there is no payload to read any field from.
    bytes_t empty_record{4, 0, 0, 0, 0};
    for (const bytes_t& bad : {minus_one, zero_type, type_17, short_payload, long_varint, big_key, empty_record}) {
        // The first byte is the record type, different in each case, so it names the failing one.
        // The cast prints it as a number and not as a character.
        SCOPED_TRACE(int(bad[0]));
        const bytes_t stream = bad_stream(bad);
        recorded_t recorded;
        estate_annotate_pass_two_t two(3, recorded.sink());
        feed(two, stream, {});
        EXPECT_EQ(two.state(), annotation_state_failed);
        // What was decoded before the failure stays delivered.
        ASSERT_EQ(recorded.events.size(), 1u);
        EXPECT_EQ(event_at<p2::annotation_text_event_t<p2::task_id_t>>(recorded, 0).text, "before");
        // One warning per failed stream, though more bytes follow the bad record and finish is
        // still called.
        ASSERT_EQ(recorded.warnings.size(), 1u);
        EXPECT_EQ(recorded.warnings[0], annotation_warning);

        // The first pass marks the failing piece and indexes nothing more.
        recording_consumer_t consumer;
        estate_annotate_pass_one_t one(3, consumer);
        feed(one, stream, {}, &consumer);
        EXPECT_EQ(one.state(), annotation_state_failed);
        // The failing piece may or may not be closed by a cut. Either the warning is still
        // pending, or it sits in the third piece, after the header and "before".
        const bool marked = consumer.pending_warning() ||
                            (consumer.pieces.size() == 3 && consumer.pieces[2].warning);
        EXPECT_TRUE(marked);
        for (const piece_t& piece : consumer.pieces) {
            EXPECT_NE(piece.latest.timestamp, 20u);
        }
    }
}

TEST(AnnotationErrors, OtherStreamsGoOn) {
    // Both decoders write to one recorder, so anything that leaked from the broken stream would
    // change the count below.
    recorded_t recorded;
    estate_annotate_pass_two_t bad(1, recorded.sink());
    estate_annotate_pass_two_t good(1, recorded.sink());
    const bytes_t broken = bad_stream(bytes_t{0});
    bad.process_block(broken.data(), broken.size());
    bytes_t stream = header(1);
    put_record(stream, 1, text_payload(30, 0, "still here"));
    // No finish is needed here: a complete record is delivered from within process_block.
    good.process_block(stream.data(), stream.size());
    ASSERT_EQ(recorded.events.size(), 1u);
    EXPECT_EQ(event_at<p2::annotation_text_event_t<p2::task_id_t>>(recorded, 0).text, "still here");
}

TEST(AnnotationErrors, FailuresThatAreNotTheClientsPropagate) {
    // The handler only swallows the codes of bad client data.
    recorded_t recorded;
    auto sink = recorded.sink();
    // The sink is called during process_block, so its exception passes through the decoder's own
    // error handling.
    sink.enqueue = [](const timestamp_tuple_t&, p2::pass_two_event_t&&) {
        throw codec_exception_t(codec_error_code_t::invalid_version_number, "queue");
    };
    estate_annotate_pass_two_t two(1, std::move(sink));
    bytes_t stream = header(1);
    put_record(stream, 1, text_payload(1, 0, "x"));
    EXPECT_THROW(two.process_block(stream.data(), stream.size()), codec_exception_t);
}

TEST(AnnotationCounters, DefinitionsGoToTheCounterMapWithTheirProperties) {
    struct case_t {
        std::int32_t class_code, display, divisor;
        counter_class_t expected_class;
        counter_display_t expected_display;
        double multiplier;
    };
    // The multiplier is 1 / divisor, so 4 gives 0.25, and a divisor of 0 counts as 1. The last row
    // uses codes outside the known ones: class 9 falls back to delta and display 9 to accumulate.
    const case_t cases[] = {
        {2, 1, 4, counter_class_t::absolute, counter_display_t::average, 0.25},
        {3, 0, 1, counter_class_t::activity, counter_display_t::accumulate, 1.0},
        {4, 3, 0, counter_class_t::incident, counter_display_t::hertz, 1.0},
        {9, 9, 2, counter_class_t::delta, counter_display_t::accumulate, 0.5},
    };
    for (const case_t& c : cases) {
        bytes_t stream = header(2);
        put_record(stream, 8, counter_definition(7, c.class_code, c.display, c.divisor, "my_counter"));
        recorded_t recorded;
        estate_annotate_pass_two_t two(2, recorded.sink());
        feed(two, stream, {});
        // A definition goes to define_counter alone and never enters the event queue.
        EXPECT_TRUE(recorded.events.empty());
        ASSERT_EQ(recorded.definitions.size(), 1u);
        EXPECT_EQ(recorded.definitions[0].first, (p2::counter_key_t{0x10007, p2::counter_key_kind_t::annotation_series}));
        const counter_basic_properties_t& properties = recorded.definitions[0].second.common.basic_properties;
        EXPECT_EQ(properties.counter_class, c.expected_class);
        EXPECT_EQ(properties.counter_display, c.expected_display);
        EXPECT_DOUBLE_EQ(properties.multiplier, c.multiplier);
        EXPECT_EQ(properties.name, "my_counter");
        EXPECT_EQ(properties.colour, 0xFF102030u);
    }
}

TEST(AnnotationCounters, ValuesAndActivitiesCarryTheirKeysAndTasks) {
    bytes_t stream = header(4);
    bytes_t value;
    // In order: time 100, a zero, counter id 7, value 42.
    for (const std::int64_t v : {100, 0, 7, 42}) {
        put_varint(value, v);
    }
    put_record(stream, 9, value);
    bytes_t activity;
    // Time 110, a zero, id 7, activity 3 and thread 99.
    for (const std::int64_t v : {110, 0, 7, 3, 99}) {
        put_varint(activity, v);
    }
    put_record(stream, 10, activity);
    recorded_t recorded;
    estate_annotate_pass_two_t two(4, recorded.sink());
    feed(two, stream, {});
    ASSERT_EQ(recorded.events.size(), 2u);
    const auto& counter = event_at<p2::counter_event_t<p2::task_id_t>>(recorded, 0);
    EXPECT_EQ(counter.key, (p2::counter_key_t{0x10007, p2::counter_key_kind_t::annotation_series}));
    EXPECT_EQ(counter.value, 42);
    EXPECT_EQ(counter.task, (p2::task_id_t{22u, p2::thread_id_t{11}}));
    EXPECT_FALSE(counter.core);
    const auto& change = event_at<p2::activity_switch_event_t<p2::task_id_t>>(recorded, 1);
    EXPECT_EQ(change.activity, 3u);
    // The record names its own thread, 99, which replaces the header's task. The process stays
    // unset, as the record gives none.
    EXPECT_EQ(change.task, (p2::task_id_t{std::nullopt, p2::thread_id_t{99}}));
    EXPECT_EQ(recorded.events[1].first, (timestamp_tuple_t{clock_source_t::monotonic, 110}));
}

TEST(AnnotationCam, DefinitionTimesInBothPasses) {
    bytes_t stream = header(5);
    bytes_t view;
    put_varint(view, 4);
    put_text(view, "My view");
    put_record(stream, 13, view);
    bytes_t job;
    // View 4, job 9, track 2, start 1000 and duration 50.
    for (const std::int64_t v : {4, 9, 2, 1000, 50}) {
        put_varint(job, v);
    }
    put_text(job, std::string("\x01\x02\x03\x04", 4));
    // Primary dependency 8, then a count of 2 followed by that many dependencies, 5 and 6. The
    // name starts after them, so a wrong count would shift it.
    for (const std::int64_t v : {8, 2, 5, 6}) {
        put_varint(job, v);
    }
    put_text(job, "job name");
    put_record(stream, 12, job);
    put_record(stream, 13, view);  // a definition after a timed record takes the stream time
    put_record(stream, 8, counter_definition(3, 2, 0, 0, "late"));

    recorded_t recorded;
    estate_annotate_pass_two_t two(5, recorded.sink());
    feed(two, stream, {});
    // Four records but three events, since the counter definition is not queued.
    ASSERT_EQ(recorded.events.size(), 3u);
    // No timed record has come before this view, so it gets the empty time.
    EXPECT_EQ(recorded.events[0].first, timestamp_tuple_t{});
    EXPECT_EQ(event_at<p2::cam_view_definition_event_t<p2::task_id_t>>(recorded, 0).name, "My view");
    const auto& decoded = event_at<p2::cam_job_event_t<p2::task_id_t>>(recorded, 1);
    EXPECT_EQ(decoded.job, 9);
    EXPECT_EQ(decoded.track, 2u);
    EXPECT_EQ(decoded.duration, 50);
    EXPECT_EQ(decoded.primary_dependency, 8);
    EXPECT_EQ(decoded.dependencies, (std::vector<std::int32_t>{5, 6}));
    EXPECT_EQ(decoded.name, "job name");
    // The stream time is the job's start, 1000, and not its end, 1050.
    EXPECT_EQ(recorded.events[2].first, (timestamp_tuple_t{clock_source_t::monotonic, 1000}));

    recording_consumer_t consumer;
    estate_annotate_pass_one_t one(5, consumer);
    feed(one, stream, {}, &consumer);
    // The header and four records.
    ASSERT_EQ(consumer.pieces.size(), 5u);
    // The view: an empty time only.
    EXPECT_TRUE(consumer.pieces[1].timed);
    // The same empty time that the second pass gives this view's event. The piece counts as timed
    // all the same, unlike the header's.
    EXPECT_EQ(consumer.pieces[1].earliest, timestamp_tuple_t{});
    EXPECT_EQ(consumer.pieces[1].latest, timestamp_tuple_t{});
    EXPECT_EQ(consumer.pieces[2].earliest, (timestamp_tuple_t{clock_source_t::monotonic, 1000}));
    // The later view: the stream's time only, which its event has too.
    EXPECT_EQ(consumer.pieces[3].earliest, (timestamp_tuple_t{clock_source_t::monotonic, 1000}));
    EXPECT_EQ(consumer.pieces[3].latest, (timestamp_tuple_t{clock_source_t::monotonic, 1000}));
    // A counter definition is read into the counter map, not queued: an
    // empty time wherever it comes.
    EXPECT_TRUE(consumer.pieces[4].timed);
    EXPECT_EQ(consumer.pieces[4].earliest, timestamp_tuple_t{});
    EXPECT_EQ(consumer.pieces[4].latest, timestamp_tuple_t{});
}

}  // namespace
}  // namespace corlith::jubrelformat::external
