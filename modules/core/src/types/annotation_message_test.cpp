/*
 * Checks the annotation decoder from the outside by building payloads byte by byte, decoding them
 * and comparing the resulting events. The put helpers append fields in wire order, and the fixture
 * passes the bytes to the decoder with one decoding state that lives for the whole test. That
 * state carries the stream's time and the range of the current frame, so in several tests the
 * order of the decode calls decides the expected result. Malformed input is checked through the
 * error code of the exception thrown.
 */
#include "core/types/annotation_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/assertion.h"
#include "core/codec/codec_exception.h"

namespace corlith {
namespace {

namespace events = jubrelformat::events;
using bytes_t = std::vector<std::uint8_t>;

/// Appends the signed LEB128 form of `value`.
void put_int(bytes_t& out, std::int64_t value) {
    // Stops only when the rest is pure sign and bit 0x40 of the last byte agrees with it. For 64
    // the first group is 0x40 with nothing left, but that bit would read back as negative, so the
    // output is 0xC0 0x00. For -2 one byte, 0x7E, is enough.
    while (true) {
        const auto low = static_cast<std::uint8_t>(value & 0x7F);
        value >>= 7;
        const bool done = (value == 0 && (low & 0x40) == 0) || (value == -1 && (low & 0x40) != 0);
        out.push_back(done ? low : static_cast<std::uint8_t>(low | 0x80));
        if (done) {
            return;
        }
    }
}

void put_text(bytes_t& out, const std::string& text, bool nul) {
    out.insert(out.end(), text.begin(), text.end());
    if (nul) {
        out.push_back(0);
    }
}

// The top byte goes last: 0x44112233 is written as 0x11 0x22 0x33 0x44.
void put_colour(bytes_t& out, std::uint32_t colour) {
    // b0 holds bits 16..23, b1 bits 8..15, b2 bits 0..7, b3 bits 24..31.
    out.push_back(static_cast<std::uint8_t>(colour >> 16));
    out.push_back(static_cast<std::uint8_t>(colour >> 8));
    out.push_back(static_cast<std::uint8_t>(colour));
    out.push_back(static_cast<std::uint8_t>(colour >> 24));
}

// GoogleTest builds a new fixture for each test, so the state starts fresh there but is shared by
// the decode calls inside one test. The thread and process ids differ, so an event with the two
// swapped would not compare equal.
class AnnotationDecoding : public ::testing::Test {
protected:
    AnnotationDecoding() {
        state.tid = 11;
        state.pid = 22;
    }

    // Besides returning the event, a call can move the stream's time and widen the current frame's
    // range, which later calls in the same test then see.
    events::annotation_event_t decode(std::uint8_t type, const bytes_t& payload) {
        return decode_annotation_event(state, type, payload);
    }

    /// The earliest and latest tuple of the current frame.
    std::pair<timestamp_tuple_t, timestamp_tuple_t> frame_range() const {
        // The range's has_value flag is not consulted here; tests that expect an empty frame check
        // that flag instead.
        return {state.frame_index.current_range.earliest, state.frame_index.current_range.latest};
    }

    /// Closes the current frame and returns its entry.
    external_frame_index_entry_t cut() {
        // Each cut lies ten past the last one (10, 20, 30), so no two frames end at the same
        // offset.
        next_offset += 10;
        frame_index_add_cut(state.frame_index, cut_offset_t{next_offset, std::nullopt});
        return state.frame_index.entries.back();
    }

    /// The code raised when decoding the payload.
    codec_error_code_t failure(std::uint8_t type, const bytes_t& payload, std::string* text = nullptr) {
        // Only codec exceptions are turned into a code; another type of exception leaves the
        // helper and fails the test by itself.
        try {
            (void)decode(type, payload);
        } catch (const codec_exception_t& e) {
            if (text != nullptr) {
                *text = e.what();
            }
            return e.codec_code();
        }
        // Reached only if decoding succeeded. The code returned next is one that no test here
        // expects, so the caller's comparison fails as well.
        ADD_FAILURE() << "decoded a malformed payload of type " << int(type);
        return codec_error_code_t::could_not_write_metadata_file;
    }

    annotation_decoding_state_t state;
    std::uint64_t next_offset = 0;
};

TEST(AnnotationIntegers, PackedFieldValues) {
    struct case_t {
        bytes_t bytes;
        std::int64_t value;
        std::size_t length;
    };
    // Each byte gives seven bits, lowest group first, and bit 0x40 of the last byte is the sign.
    // So 0x80 0x01 is 1 << 7 = 128, while 0x40 alone is -64. In the ten-byte case nine groups fill
    // 63 bits and the last byte sets bit 63. put_int would end that number with 0x7F, so the case
    // also covers an ending that the helper never writes.
    const std::vector<case_t> cases{
        {{0x7F}, -1, 1},
        {{0x80, 0x01}, 128, 2},
        {{0x3F}, 63, 1},
        {{0x40}, -64, 1},
        {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, INT64_MIN, 10},
    };
    for (const auto& c : cases) {
        std::size_t position = 0;
        EXPECT_EQ(read_annotation_int64(c.bytes, position), c.value);
        // The position must stop right behind the field, because the next field is read from
        // there.
        EXPECT_EQ(position, c.length);
    }
    // Only the low 32 bits of an int32 field are kept.
    bytes_t wide;
    // Bit 32 is set on top of the value 5. The upper bits are dropped, yet all bytes of the field
    // must be consumed.
    put_int(wide, 0x1'0000'0005);
    std::size_t position = 0;
    EXPECT_EQ(read_annotation_int32(wide, position), 5);
    EXPECT_EQ(position, wide.size());
}

// Type 1 carries a timestamp, a channel and then text up to the end of the payload. Since it has
// no colour field, the event gets the default 0xFFD0D0D0.
TEST_F(AnnotationDecoding, TextMessagesAndTheirEndingNul) {
    bytes_t with_nul;
    put_int(with_nul, 5);
    put_int(with_nul, 0);
    put_text(with_nul, "abc", true);
    const auto first = std::get<events::annotation_text_event_t>(decode(1, with_nul));
    EXPECT_EQ(first, (events::annotation_text_event_t{{clock_source_t::monotonic, 5}, 22, 11, 0, 0xFFD0D0D0u, "abc"}));

    bytes_t without_nul;
    put_int(without_nul, 6);
    put_int(without_nul, 3);
    put_text(without_nul, "abc", false);
    EXPECT_EQ(std::get<events::annotation_text_event_t>(decode(1, without_nul)).text, "abc");

    // The payload may end right after the channel: that is an empty text, not an input that is too
    // short.
    bytes_t no_text;
    put_int(no_text, 7);
    put_int(no_text, 1);
    EXPECT_EQ(std::get<events::annotation_text_event_t>(decode(1, no_text)).text, "");

    // A NUL inside the text is kept; only a final one goes.
    bytes_t inner_nul;
    put_int(inner_nul, 8);
    put_int(inner_nul, 1);
    inner_nul.insert(inner_nul.end(), {'a', 0, 'b', 0});
    // The explicit length is needed, since building the string from the literal alone would stop
    // at the inner NUL.
    EXPECT_EQ(std::get<events::annotation_text_event_t>(decode(1, inner_nul)).text, std::string("a\0b", 3));
    // Of two ending NULs only the last goes.
    inner_nul.push_back(0);
    EXPECT_EQ(std::get<events::annotation_text_event_t>(decode(1, inner_nul)).text, std::string("a\0b\0", 4));

    // The result is false for a text message although it decodes well; the definitions of types 8,
    // 11 and 13 give true in later tests.
    EXPECT_FALSE(decode_annotation_message(state, 1, with_nul));
}

TEST_F(AnnotationDecoding, ColouredMessages) {
    bytes_t coloured;
    put_int(coloured, 9);
    put_int(coloured, -2);
    // Written as raw bytes instead of through put_colour, so the byte order is pinned without
    // relying on the helper.
    coloured.insert(coloured.end(), {0x11, 0x22, 0x33, 0x44});
    put_text(coloured, "hot", true);
    const auto text = std::get<events::annotation_text_event_t>(decode(2, coloured));
    EXPECT_EQ(text.colour, 0x44112233u);
    EXPECT_EQ(text.channel, -2);
    EXPECT_EQ(text.text, "hot");

    // Type 6 has neither channel nor colour, so text follows the timestamp directly and the
    // default colour applies. Type 7 below puts four colour bytes in between.
    bytes_t marker;
    put_int(marker, 10);
    put_text(marker, "mark", false);
    EXPECT_EQ(std::get<events::annotation_bookmark_event_t>(decode(6, marker)),
              (events::annotation_bookmark_event_t{{clock_source_t::monotonic, 10}, 22, 11, 0xFFD0D0D0u, "mark"}));

    bytes_t coloured_marker;
    put_int(coloured_marker, 11);
    put_colour(coloured_marker, 0x80FF0000u);
    put_text(coloured_marker, "red", true);
    EXPECT_EQ(std::get<events::annotation_bookmark_event_t>(decode(7, coloured_marker)).colour, 0x80FF0000u);
}

// Type 3 names a channel and carries two numbers before the text, 4 and 9; type 4 names a group
// and carries one.
TEST_F(AnnotationDecoding, NamesAndVisuals) {
    bytes_t channel;
    put_int(channel, 1);
    put_int(channel, 4);
    put_int(channel, 9);
    put_text(channel, "Render", true);
    EXPECT_EQ(std::get<events::annotation_text_name_channel_event_t>(decode(3, channel)),
              (events::annotation_text_name_channel_event_t{{clock_source_t::monotonic, 1}, 22, 11, 4, 9, "Render"}));

    bytes_t group;
    put_int(group, 2);
    put_int(group, 9);
    put_text(group, "Frames", false);
    EXPECT_EQ(std::get<events::annotation_text_name_group_event_t>(decode(4, group)).name, "Frames");

    bytes_t visual;
    put_int(visual, 3);
    put_text(visual, "shot", true);
    // The first NUL of the payload separates text from data. Everything behind it is kept as it
    // is, so the final zero stays part of the data, unlike the final NUL of a text message.
    visual.insert(visual.end(), {0x89, 'P', 'N', 'G', 0});
    const auto picture = std::get<events::annotation_visual_event_t>(decode(5, visual));
    EXPECT_EQ(picture.text, "shot");
    EXPECT_EQ(picture.data, (bytes_t{0x89, 'P', 'N', 'G', 0}));

    // Without a separator the whole rest is text and the data stays empty.
    bytes_t all_text;
    put_int(all_text, 3);
    put_text(all_text, "no terminator", false);
    const auto text_only = std::get<events::annotation_visual_event_t>(decode(5, all_text));
    EXPECT_EQ(text_only.text, "no terminator");
    EXPECT_TRUE(text_only.data.empty());
}

TEST_F(AnnotationDecoding, CounterDefinition) {
    bytes_t payload;
    // The third to seventh numbers are the codes for class, display, modifier, series composition
    // and rendering, and the eleventh is the number of activities, here 2. There is no timestamp
    // in front: the payload starts with the key.
    for (std::int64_t field : {5, 0, 4, 5, 1000, 3, 2, 1, 0, 1, 2, 0}) {
        put_int(payload, field);
    }
    // The counter's own colour comes first, then a name and a colour for each activity, and last
    // the title, name, units and description.
    put_colour(payload, 0x00ABCDEFu);
    put_text(payload, "Idle", true);
    put_colour(payload, 0xff00);
    put_text(payload, "Busy", true);
    put_colour(payload, 0xff);
    put_text(payload, "Title", true);
    put_text(payload, "Name", true);
    put_text(payload, "ops", true);
    put_text(payload, "Described", true);

    const auto definition = std::get<events::annotation_counter_definition_t>(decode(8, payload));
    // Keys are stored with 65536 added, so the 5 on the wire becomes 65541. Counter values and
    // activities use the same offset, which lets them match their definition.
    EXPECT_EQ(definition.key, 65541u);
    const counter_basic_properties_t& p = definition.properties;
    EXPECT_EQ(p.counter_class, counter_class_t::incident);
    EXPECT_EQ(p.counter_display, counter_display_t::minimum);
    // The modifier is a divisor: 1000 on the wire gives 1 / 1000 = 0.001.
    EXPECT_DOUBLE_EQ(p.multiplier, 0.001);
    EXPECT_EQ(p.series_composition, series_composition_t::log10);
    EXPECT_EQ(p.graph_rendering_type, graph_rendering_type_t::line);
    EXPECT_TRUE(p.average_selection);
    EXPECT_TRUE(p.percentage);
    EXPECT_EQ(p.colour, 0x00ABCDEFu);
    EXPECT_EQ(p.activities, (std::vector<counter_activity_t>{{"Idle", 0xff00}, {"Busy", 0xff}}));
    EXPECT_EQ(p.title, "Title");
    EXPECT_EQ(p.name, "Name");
    EXPECT_EQ(p.units, "ops");
    EXPECT_EQ(p.description, "Described");
    EXPECT_EQ(p.device_type, (device_type_t{basic_device_type_t::system_wide, ""}));
    EXPECT_EQ(p.is_process_counter, is_process_counter_t::yes);
    EXPECT_EQ(p.core_count, 0u);
    EXPECT_FALSE(p.average_cores);

    // A definition adds nothing to the frame.
    EXPECT_FALSE(state.frame_index.current_range.has_value);
    EXPECT_TRUE(decode_annotation_message(state, 8, payload));
}

// Covers the remaining codes and the fallbacks. Unlisted codes do not fail: class 7 reads as
// delta, display 6 as accumulate and rendering 9 as filled. A modifier of 0 or -5 gives a
// multiplier of 1.0, whereas 2 gives 0.5 and 4 gives 0.25.
TEST_F(AnnotationDecoding, CounterDefinitionCodesAndShortTexts) {
    struct case_t {
        std::int64_t class_code, display_code, modifier, composition, rendering;
        counter_class_t counter_class;
        counter_display_t display;
        double multiplier;
        series_composition_t series;
        graph_rendering_type_t rendering_type;
    };
    using cc = counter_class_t;
    using cd = counter_display_t;
    using sc = series_composition_t;
    using gr = graph_rendering_type_t;
    const std::vector<case_t> cases{
        {2, 1, 1, 2, 3, cc::absolute, cd::average, 1.0, sc::overlay, gr::bar},
        {3, 2, 0, 0, 9, cc::activity, cd::accumulate, 1.0, sc::stacked, gr::filled},
        {0, 3, -5, 1, 1, cc::delta, cd::hertz, 1.0, sc::stacked, gr::filled},
        {7, 4, 2, 3, 2, cc::delta, cd::maximum, 0.5, sc::log10, gr::line},
        {1, 6, 4, 0, 0, cc::delta, cd::accumulate, 0.25, sc::stacked, gr::filled},
    };
    for (const auto& c : cases) {
        bytes_t payload;
        for (std::int64_t field : {std::int64_t{1}, std::int64_t{0}, c.class_code, c.display_code, c.modifier,
                                   c.composition, c.rendering, std::int64_t{0}, std::int64_t{0}, std::int64_t{0},
                                   std::int64_t{0}, std::int64_t{0}}) {
            put_int(payload, field);
        }
        put_colour(payload, 1);
        // With no NUL the title takes all the bytes that are left, so the three texts after it
        // come out empty instead of raising an error.
        put_text(payload, "only a title", false);
        const auto p = std::get<events::annotation_counter_definition_t>(decode(8, payload)).properties;
        EXPECT_EQ(p.counter_class, c.counter_class);
        EXPECT_EQ(p.counter_display, c.display);
        EXPECT_DOUBLE_EQ(p.multiplier, c.multiplier);
        EXPECT_EQ(p.series_composition, c.series);
        EXPECT_EQ(p.graph_rendering_type, c.rendering_type);
        EXPECT_EQ(p.title, "only a title");
        EXPECT_EQ(p.name, "");
        EXPECT_EQ(p.units, "");
        EXPECT_EQ(p.description, "");
        EXPECT_FALSE(p.average_selection || p.percentage);
    }
}

TEST_F(AnnotationDecoding, CounterValuesAndActivities) {
    bytes_t value;
    put_int(value, 1000);
    // This second number does not show up in the event; 77 makes sure it is read and skipped
    // rather than taken for the key.
    put_int(value, 77);
    put_int(value, 5);
    // Too large for 32 bits, so a value cut to an int32 would be noticed.
    put_int(value, -123456789012);
    EXPECT_EQ(std::get<events::counter_event_t>(decode(9, value)),
              (events::counter_event_t{{clock_source_t::monotonic, 1000}, 22, 11, 65541u, -123456789012}));

    bytes_t start;
    put_int(start, 1001);
    put_int(start, 0);
    put_int(start, 6);
    put_int(start, 3);
    put_int(start, 4242);
    EXPECT_EQ(std::get<events::activity_switch_event_t>(decode(10, start)),
              (events::activity_switch_event_t{{clock_source_t::monotonic, 1001}, 22, 11, 65542u, 3, 4242}));

    bytes_t stop;
    put_int(stop, 1002);
    put_int(stop, 0);
    put_int(stop, 6);
    // Activity 0 means that the thread stopped: the same message type then yields a stop event,
    // which has no activity field.
    put_int(stop, 0);
    put_int(stop, 4242);
    EXPECT_EQ(std::get<events::activity_stop_event_t>(decode(10, stop)),
              (events::activity_stop_event_t{{clock_source_t::monotonic, 1002}, 22, 11, 65542u, 4242}));

    // The largest key that can still be stored.
    bytes_t largest;
    put_int(largest, 1);
    put_int(largest, 0);
    // As a signed field this is -65537. Adding 65536 to its unsigned form gives exactly
    // 0xFFFFFFFF; one more would wrap to 0.
    put_int(largest, static_cast<std::int32_t>(0xFFFEFFFFu));
    put_int(largest, 1);
    EXPECT_EQ(std::get<events::counter_event_t>(decode(9, largest)).key, 0xFFFFFFFFu);
}

TEST_F(AnnotationDecoding, KeysThatCannotBeStoredAreBadInput) {
    // A key whose stored form does not fit is the client's fault: code 3.
    const auto check_fails = [this](std::uint8_t type, const bytes_t& payload) {
        try {
            (void)decode(type, payload);
            ADD_FAILURE() << "decoded type " << int(type) << " with a key that cannot be stored";
        } catch (const codec_exception_t& failure) {
            EXPECT_EQ(failure.code().value(), 3);
            EXPECT_NE(std::string(failure.what()).find("Invalid counter key in annotation data"), std::string::npos);
        }
    };
    // Both ends of the range that overflows: 0xFFFF0000 + 65536 wraps to 0, and -1 is 0xFFFFFFFF,
    // the highest 32-bit key.
    for (std::int64_t key : {-1, static_cast<std::int32_t>(0xFFFF0000u)}) {
        SCOPED_TRACE(key);
        bytes_t value;
        put_int(value, 1000);
        put_int(value, 0);
        put_int(value, key);
        put_int(value, 1);
        check_fails(9, value);

        bytes_t activity;
        put_int(activity, 1000);
        put_int(activity, 0);
        put_int(activity, key);
        put_int(activity, 1);
        put_int(activity, 1);
        check_fails(10, activity);

        // Only the key is present. The key error, not one about short input, must be raised, so
        // the key has to be checked before the next field is read.
        bytes_t definition;
        put_int(definition, key);
        check_fails(8, definition);
    }
    // Counter values do not move the stream's time, even before failing.
    EXPECT_EQ(state.clock_source, clock_source_t::none);
    EXPECT_FALSE(state.frame_index.current_range.has_value);
}

// The order of the calls matters: tracks and views carry no timestamp and take the stream's time,
// which the job message in between sets to 5000.
TEST_F(AnnotationDecoding, CamMessages) {
    bytes_t track;
    put_int(track, 1);
    put_int(track, 2);
    put_int(track, -1);
    put_text(track, "GPU", true);
    // No timed message has been decoded yet, so the track gets an empty timestamp tuple.
    EXPECT_EQ(std::get<events::cam_track_definition_event_t>(decode(11, track)),
              (events::cam_track_definition_event_t{{}, 22, 11, 1, 2, -1, "GPU"}));

    bytes_t job;
    put_int(job, 1);
    put_int(job, 7);
    put_int(job, 2);
    put_int(job, 5000);
    put_int(job, 250);
    put_colour(job, 0xFF00FF00u);
    put_int(job, 6);
    // The number of dependencies, followed by that many values. They are stored unsigned, so the
    // -1 becomes 0xFFFFFFFF.
    put_int(job, 3);
    put_int(job, 1);
    put_int(job, 2);
    put_int(job, -1);
    put_text(job, "draw", true);
    EXPECT_EQ(std::get<events::cam_job_event_t>(decode(12, job)),
              (events::cam_job_event_t{{clock_source_t::monotonic, 5000}, 22, 11, 1, 7, 2, 250, 0xFF00FF00u, 6,
                                       {1, 2, 0xFFFFFFFFu}, "draw"}));

    bytes_t view;
    put_int(view, 1);
    put_text(view, "Frame", false);
    EXPECT_EQ(std::get<events::cam_view_definition_event_t>(decode(13, view)),
              (events::cam_view_definition_event_t{{clock_source_t::monotonic, 5000}, 22, 11, 1, "Frame"}));

    bytes_t start;
    put_int(start, 1);
    put_int(start, 8);
    put_int(start, 2);
    put_int(start, 6000);
    put_colour(start, 0x12345678u);
    put_text(start, "blit", true);
    EXPECT_EQ(std::get<events::cam_job_start_event_t>(decode(14, start)),
              (events::cam_job_start_event_t{{clock_source_t::monotonic, 6000}, 22, 11, 1, 8, 2, 0x12345678u, "blit"}));

    bytes_t dependencies;
    put_int(dependencies, 1);
    put_int(dependencies, 8);
    put_int(dependencies, 6001);
    put_int(dependencies, 7);
    // A count of zero is valid and leaves the dependency list empty.
    put_int(dependencies, 0);
    EXPECT_EQ(std::get<events::cam_job_dependencies_event_t>(decode(15, dependencies)),
              (events::cam_job_dependencies_event_t{{clock_source_t::monotonic, 6001}, 22, 11, 1, 8, 7, {}}));

    bytes_t stop;
    put_int(stop, 1);
    put_int(stop, 8);
    put_int(stop, 6002);
    EXPECT_EQ(std::get<events::cam_job_stop_event_t>(decode(16, stop)),
              (events::cam_job_stop_event_t{{clock_source_t::monotonic, 6002}, 22, 11, 1, 8}));

    EXPECT_TRUE(decode_annotation_message(state, 11, track));
    EXPECT_TRUE(decode_annotation_message(state, 13, view));
    EXPECT_FALSE(decode_annotation_message(state, 16, stop));
}

// Frames are cut between the steps so that each range checked covers only the message just
// decoded.
TEST_F(AnnotationDecoding, DefinitionsUseTheStreamTimeSoFar) {
    bytes_t view;
    put_int(view, 1);
    put_text(view, "V", false);
    EXPECT_TRUE(decode_annotation_message(state, 13, view));
    EXPECT_EQ(frame_range(), std::make_pair(timestamp_tuple_t{}, timestamp_tuple_t{}));
    // Even an event with an empty timestamp tuple fills the frame, so its entry is not marked
    // untimed.
    EXPECT_FALSE(cut().untimed);

    bytes_t text;
    put_int(text, 900);
    put_int(text, 0);
    (void)decode(1, text);
    (void)cut();
    (void)decode(13, view);
    // The view alone makes up this frame, so both ends are the 900 left behind by the text message
    // of the frame before.
    EXPECT_EQ(frame_range(), std::make_pair(timestamp_tuple_t{clock_source_t::monotonic, 900},
                                            timestamp_tuple_t{clock_source_t::monotonic, 900}));
    (void)cut();

    // A counter value is stamped with its own time but leaves the stream's
    // time alone; a later definition still uses 900.
    bytes_t value;
    put_int(value, 1000);
    put_int(value, 0);
    put_int(value, 1);
    put_int(value, 1);
    (void)decode(9, value);
    EXPECT_EQ(frame_range().second, (timestamp_tuple_t{clock_source_t::monotonic, 1000}));
    (void)cut();
    (void)decode(11, bytes_t{1, 2, 3});
    EXPECT_EQ(frame_range().first, (timestamp_tuple_t{clock_source_t::monotonic, 900}));
    EXPECT_EQ(state.largest_timestamp, 900u);

    // An older timed message does not lower the stream's time.
    bytes_t older;
    put_int(older, 100);
    put_int(older, 0);
    (void)decode(1, older);
    EXPECT_EQ(state.largest_timestamp, 900u);
    // Timestamps compare unsigned: -1 is the largest.
    bytes_t wrapped;
    // Read as unsigned this is 2^64 - 1, which is above 900 and so becomes the stream's time.
    put_int(wrapped, -1);
    put_int(wrapped, 0);
    (void)decode(6, wrapped);
    EXPECT_EQ(state.largest_timestamp, ~std::uint64_t{0});
}

TEST_F(AnnotationDecoding, UnknownTypesDecodeNothing) {
    // 0 and 17 lie just outside the known types 1 to 16, and 255 is the highest value a type can
    // have.
    for (std::uint8_t type : {std::uint8_t{0}, std::uint8_t{17}, std::uint8_t{255}}) {
        EXPECT_TRUE(std::holds_alternative<std::monostate>(decode(type, bytes_t{1, 2, 3})));
        // An empty payload does not throw here, so an unknown type is rejected before any field is
        // read.
        EXPECT_FALSE(decode_annotation_message(state, type, bytes_t{}));
    }
    EXPECT_FALSE(state.frame_index.current_range.has_value);
}

TEST_F(AnnotationDecoding, MalformedPayloads) {
    // Every byte has the continuation bit set, so an eleventh is expected. If it is there, the
    // field is longer than 64 bits can need and the encoding is invalid; if the data ends first,
    // the input is too short.
    const bytes_t ten_continuations{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80};
    bytes_t over_long = ten_continuations;
    over_long.push_back(0x00);
    std::string text;
    EXPECT_EQ(failure(1, over_long, &text), codec_error_code_t::invalid_packed_int);
    EXPECT_EQ(text, "Invalid encoding in annotation data: Invalid byte sequence in packed-int field");
    EXPECT_EQ(failure(1, ten_continuations, &text), codec_error_code_t::input_too_short);
    EXPECT_EQ(text, "Invalid encoding in annotation data: Input too short");

    struct case_t {
        std::uint8_t type;
        bytes_t payload;
    };
    bytes_t ts;
    put_int(ts, 50);
    // A count of -1 is not taken as zero: in the type 12 case decoding goes on past the one value
    // present and runs out of input.
    const std::vector<case_t> too_short{
        {1, {}},                             // no timestamp
        {1, ts},                             // no channel
        {2, {0x01, 0x00, 0x11, 0x22, 0x33}}, // colour of three bytes
        {7, {0x01}},                         // no colour
        {9, {0x01, 0x00, 0x05}},             // no value
        {10, {0x01, 0x00, 0x05, 0x01}},      // no thread
        {11, {0x01, 0x02}},                  // no parent track
        {12, {0x01, 0x02, 0x03, 0x04, 0x05, 0x01, 0x02, 0x03, 0x04, 0x01, 0x7F, 0x01}},  // count -1, one value
        {13, {}},
        {15, {0x01, 0x02, 0x03, 0x04, 0x05, 0x01}},  // count 5, one value
        {16, {0x01, 0x02}},
        {8, {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01, 0x02, 0x03, 0x04,
             'a', 0x00, 0x01, 0x02}},  // the first activity's colour is cut off
    };
    for (const auto& c : too_short) {
        EXPECT_EQ(failure(c.type, c.payload), codec_error_code_t::input_too_short) << int(c.type);
    }
}

TEST_F(AnnotationDecoding, HugeCountsAreBoundedByThePayload) {
    // A dependency count of 2^31 - 1 with three values present: the data runs
    // out long before any large allocation.
    bytes_t job;
    put_int(job, 1);
    put_int(job, 2);
    put_int(job, 5000);
    put_int(job, 9);
    put_int(job, 0x7FFFFFFF);
    put_int(job, 1);
    put_int(job, 2);
    put_int(job, 3);
    EXPECT_EQ(failure(15, job), codec_error_code_t::input_too_short);

    bytes_t definition;
    // The activity count, in eleventh place, is the huge one. Nothing follows the counter's
    // colour, so reading the very first activity fails.
    for (std::int64_t field : {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x7FFFFFFF, 0}) {
        put_int(definition, field);
    }
    put_colour(definition, 0);
    EXPECT_EQ(failure(8, definition), codec_error_code_t::input_too_short);
}

TEST_F(AnnotationDecoding, FailureAfterTheTimestampKeepsTheTimeUpdate) {
    // The timestamp is complete but the channel is missing. The time is updated as soon as it is
    // read, while the frame range only changes once there is an event.
    bytes_t truncated;
    put_int(truncated, 777);
    EXPECT_EQ(failure(1, truncated), codec_error_code_t::input_too_short);
    EXPECT_EQ(state.largest_timestamp, 777u);
    EXPECT_EQ(state.clock_source, clock_source_t::monotonic);
    EXPECT_FALSE(state.frame_index.current_range.has_value);

    // A second state is needed because the fixture's has already moved. Here the input ends before
    // the timestamp, so nothing may change.
    annotation_decoding_state_t fresh;
    EXPECT_THROW((void)decode_annotation_event(fresh, 12, bytes_t{0x01}), codec_exception_t);
    EXPECT_EQ(fresh.clock_source, clock_source_t::none);
    EXPECT_EQ(fresh.largest_timestamp, 0u);
}

}  // namespace
}  // namespace corlith
