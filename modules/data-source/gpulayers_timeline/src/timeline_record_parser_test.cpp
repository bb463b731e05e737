#include "data-source/gpulayers_timeline/timeline_record_parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/codec/codec_exception.h"
#include "data-source/gpulayers_timeline/recording_visitor.h"

namespace corlith::ds::gpulayers_timeline {
namespace {

using bytes_t = std::vector<std::uint8_t>;
using ::testing::ElementsAre;

void append_prefix(bytes_t& out, std::uint32_t length) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
    }
}

bytes_t frame_of(const pb::TimelineRecord& record) {
    const std::string body = record.SerializeAsString();
    bytes_t out;
    append_prefix(out, static_cast<std::uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

bytes_t concat(const std::vector<bytes_t>& parts) {
    bytes_t out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

pb::TimelineRecord frame_record(std::uint64_t id, std::uint64_t timestamp) {
    pb::TimelineRecord record;
    record.mutable_frame()->set_id(id);
    record.mutable_frame()->set_timestamp(timestamp);
    return record;
}

pb::TimelineRecord submit_record(std::uint64_t id) {
    pb::TimelineRecord record;
    record.mutable_submit()->set_id(id);
    record.mutable_submit()->set_device(7);
    return record;
}

TEST(timeline_record_parser, four_zero_bytes_are_one_empty_record_and_no_visit) {
    timeline_record_parser_t parser;
    recording_visitor_t visitor;
    const bytes_t zero{0, 0, 0, 0};
    const next_frame_result_t step = next_frame(parser, zero);
    ASSERT_TRUE(step.frame.has_value());
    EXPECT_TRUE(step.frame->empty());
    EXPECT_TRUE(step.rest.empty());

    feed(parser, zero, visitor);
    EXPECT_TRUE(visitor.visits.empty());
    EXPECT_EQ(parser.state, state_t::reading_length);
    EXPECT_TRUE(parser.buffer.empty());
}

TEST(timeline_record_parser, an_empty_chunk_returns_nothing_and_changes_nothing) {
    timeline_record_parser_t parser;
    const next_frame_result_t step = next_frame(parser, {});
    EXPECT_FALSE(step.frame.has_value());
    EXPECT_TRUE(step.rest.empty());
    EXPECT_EQ(parser.state, state_t::reading_length);
}

TEST(timeline_record_parser, a_frame_fed_byte_by_byte_dispatches_once_at_its_last_byte) {
    const bytes_t stream = frame_of(frame_record(5, 1234));
    timeline_record_parser_t parser;
    recording_visitor_t visitor;
    for (std::size_t i = 0; i < stream.size(); ++i) {
        feed(parser, std::span(stream).subspan(i, 1), visitor);
        EXPECT_EQ(visitor.visits.size(), i + 1 == stream.size() ? 1U : 0U) << "after byte " << i;
        EXPECT_EQ(parser.state, i < 3 || i + 1 == stream.size() ? state_t::reading_length : state_t::reading_frame)
            << "after byte " << i;
    }
    ASSERT_THAT(visitor.operations(), ElementsAre("frame"));
    EXPECT_EQ(visitor.visits[0].message, frame_record(5, 1234).frame().SerializeAsString());
    EXPECT_FALSE(visitor.visits[0].has_pid_map);
}

TEST(timeline_record_parser, two_frames_and_two_bytes_of_a_third_dispatch_two_and_keep_two_bytes) {
    const bytes_t third = frame_of(frame_record(3, 30));
    const bytes_t stream =
        concat({frame_of(frame_record(1, 10)), frame_of(submit_record(2)), bytes_t(third.begin(), third.begin() + 2)});
    timeline_record_parser_t parser;
    recording_visitor_t visitor;
    feed(parser, stream, visitor);
    ASSERT_THAT(visitor.operations(), ElementsAre("frame", "submit"));
    EXPECT_EQ(visitor.visits[0].message, frame_record(1, 10).frame().SerializeAsString());
    EXPECT_EQ(visitor.visits[1].message, submit_record(2).submit().SerializeAsString());
    EXPECT_EQ(parser.state, state_t::reading_length);
    EXPECT_EQ(parser.buffer, bytes_t(third.begin(), third.begin() + 2));

    // The rest of the third frame completes it.
    feed(parser, std::span(third).subspan(2), visitor);
    ASSERT_THAT(visitor.operations(), ElementsAre("frame", "submit", "frame"));
    EXPECT_TRUE(parser.buffer.empty());
}

TEST(timeline_record_parser, the_pid_map_goes_with_the_operations_that_take_one_and_is_never_visited_alone) {
    pb::TimelineRecord with_pid = frame_record(9, 90);
    with_pid.mutable_pid_map()->set_value_1(4242);
    with_pid.mutable_pid_map()->set_value_3(17);
    pb::TimelineRecord pid_only;
    pid_only.mutable_pid_map()->set_value_1(1);

    timeline_record_parser_t parser;
    recording_visitor_t visitor;
    feed(parser, concat({frame_of(with_pid), frame_of(pid_only)}), visitor);
    ASSERT_THAT(visitor.operations(), ElementsAre("frame"));
    EXPECT_TRUE(visitor.visits[0].has_pid_map);
    EXPECT_EQ(visitor.visits[0].pid_map, with_pid.pid_map().SerializeAsString());
}

TEST(timeline_record_parser, sub_records_of_one_record_are_visited_in_field_order) {
    // Serialised with dispatch before header; the visits still start with the header.
    pb::TimelineRecord dispatch_first;
    dispatch_first.mutable_dispatch()->set_value_1(1);
    pb::TimelineRecord header;
    header.mutable_header();
    std::string body = dispatch_first.SerializeAsString() + header.SerializeAsString();
    bytes_t stream;
    append_prefix(stream, static_cast<std::uint32_t>(body.size()));
    stream.insert(stream.end(), body.begin(), body.end());
    timeline_record_parser_t parser;
    recording_visitor_t visitor;
    feed(parser, stream, visitor);
    EXPECT_THAT(visitor.operations(), ElementsAre("header", "dispatch"));

    // Every field at once: each sub-record once, in field order, and the pid
    // map only for the five operations that take it.
    pb::TimelineRecord all;
    all.mutable_header();
    all.mutable_device_metadata()->set_name("gpu");
    all.mutable_frame()->set_id(1);
    all.mutable_submit()->set_id(2);
    all.mutable_begin_renderpass()->set_id(3);
    all.mutable_continue_renderpass()->set_id(3);
    all.mutable_dispatch()->set_value_2(-1);
    all.mutable_trace_rays()->set_value_3(2);
    all.mutable_image_transfer()->set_type(pb::image_transfer_type_4);
    all.mutable_buffer_transfer()->set_value_1(5);
    all.mutable_acceleration_structure_build()->set_value_1(6);
    all.mutable_acceleration_structure_transfer()->set_value_1(7);
    all.mutable_dispatch_data_graph()->add_debug_label("graph");
    all.mutable_data_graph_pipeline()->set_value_8(0);
    all.mutable_data_graph_pipeline_session()->set_timestamp(8);
    all.mutable_data_graph_neural_stats()->set_data(std::string("\x01\x02", 2));
    all.mutable_pid_map()->set_value_2(99);
    recording_visitor_t all_visitor;
    feed(parser, frame_of(all), all_visitor);
    EXPECT_THAT(all_visitor.operations(),
                ElementsAre("header", "device_metadata", "frame", "submit", "begin_renderpass", "continue_renderpass",
                            "dispatch", "trace_rays", "image_transfer", "buffer_transfer",
                            "acceleration_structure_build", "acceleration_structure_transfer", "dispatch_data_graph",
                            "data_graph_pipeline", "data_graph_pipeline_session", "data_graph_neural_stats"));
    std::vector<std::string> with_pid;
    for (const auto& v : all_visitor.visits) {
        if (v.has_pid_map) {
            EXPECT_EQ(v.pid_map, all.pid_map().SerializeAsString()) << v.operation;
            with_pid.push_back(v.operation);
        }
    }
    EXPECT_THAT(with_pid, ElementsAre("device_metadata", "frame", "submit", "data_graph_pipeline",
                                      "data_graph_pipeline_session"));
    EXPECT_EQ(all_visitor.visits[13].message, all.data_graph_pipeline().SerializeAsString());
}

TEST(timeline_record_parser, an_undecodable_frame_raises_code_33_with_the_parser_already_past_it) {
    timeline_record_parser_t parser;
    recording_visitor_t visitor;
    // Field 15 with wire type 7 (invalid), then two bytes.
    const bytes_t stream{3, 0, 0, 0, 0x7F, 0xFF, 0xFF};
    try {
        feed(parser, stream, visitor);
        FAIL() << "no exception";
    } catch (const codec_exception_t& error) {
        EXPECT_EQ(error.codec_code(), codec_error_code_t::invalid_gpu_timeline_layer_message);
        EXPECT_EQ(error.code().value(), 33);
        EXPECT_EQ(std::string(error.what()), "failed to parse frame: Invalid GPU Timeline Layer message");
    }
    EXPECT_EQ(parser.state, state_t::reading_length);
    EXPECT_TRUE(parser.buffer.empty());
    EXPECT_TRUE(visitor.visits.empty());

    // The parser goes on with the next frame.
    feed(parser, frame_of(submit_record(4)), visitor);
    EXPECT_THAT(visitor.operations(), ElementsAre("submit"));
}

TEST(timeline_record_parser, malformed_wire_data_fails_to_parse) {
    const std::vector<std::pair<const char*, bytes_t>> cases = {
        {"truncated varint", {0x1A, 0x02, 0x18, 0x80}},
        {"length beyond the frame", {0x1A, 0x05, 0x18, 0x01}},
        {"end-group tag", {0x0C}},
        {"invalid wire type", {0x1F}},
        {"truncated tag", {0x80}},
    };
    for (const auto& [name, body] : cases) {
        SCOPED_TRACE(name);
        recording_visitor_t visitor;
        EXPECT_THROW(parse_frame(body, visitor), codec_exception_t);
        EXPECT_TRUE(visitor.visits.empty());
    }
}

TEST(timeline_record_parser, a_huge_announced_length_allocates_only_what_arrives) {
    timeline_record_parser_t parser;
    recording_visitor_t visitor;
    bytes_t stream;
    append_prefix(stream, 0x7FFFFFFFU);
    stream.resize(stream.size() + 100, 0x08);
    feed(parser, stream, visitor);
    EXPECT_EQ(parser.state, state_t::reading_frame);
    EXPECT_EQ(parser.target_length, 0x7FFFFFFFU);
    EXPECT_EQ(parser.buffer.size(), 100U);
    EXPECT_LT(parser.buffer.capacity(), 4096U);

    timeline_record_parser_t largest;
    feed(largest, bytes_t{0xFF, 0xFF, 0xFF, 0xFF, 1}, visitor);
    EXPECT_EQ(largest.target_length, 0xFFFFFFFFU);
    EXPECT_LT(largest.buffer.capacity(), 4096U);
    EXPECT_TRUE(visitor.visits.empty());
}

TEST(timeline_record_parser, a_frame_above_two_gib_is_malformed_input) {
    // Address space only: the pages are never touched.
    const std::size_t size = std::size_t{1} << 31;
    void* pages = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(pages, MAP_FAILED);
    recording_visitor_t visitor;
    try {
        parse_frame({static_cast<const std::uint8_t*>(pages), size}, visitor);
        ADD_FAILURE() << "no exception";
    } catch (const codec_exception_t& error) {
        EXPECT_EQ(error.codec_code(), codec_error_code_t::invalid_gpu_timeline_layer_message);
        EXPECT_EQ(std::string(error.what()), "frame.size() <= 2147483647: Invalid GPU Timeline Layer message");
    }
    ::munmap(pages, size);
}

TEST(timeline_record_parser, any_chunking_gives_the_same_visits_as_one_chunk) {
    pb::TimelineRecord labelled;
    auto* pass = labelled.mutable_begin_renderpass();
    pass->set_id(11);
    pass->add_debug_label("first");
    pass->add_debug_label(std::string(300, 'x'));  // a two-byte length
    pass->add_attachments()->set_index(2);
    labelled.mutable_pid_map()->set_value_1(3);
    const bytes_t stream = concat({frame_of(frame_record(1, 2)), bytes_t{0, 0, 0, 0}, frame_of(labelled),
                                   frame_of(submit_record(8)), bytes_t{0, 0, 0, 0}, frame_of(frame_record(2, 3))});

    timeline_record_parser_t whole_parser;
    recording_visitor_t whole;
    feed(whole_parser, stream, whole);
    ASSERT_THAT(whole.operations(), ElementsAre("frame", "begin_renderpass", "submit", "frame"));

    std::mt19937 random(20240613);
    for (int round = 0; round < 200; ++round) {
        timeline_record_parser_t parser;
        recording_visitor_t visitor;
        std::size_t at = 0;
        while (at < stream.size()) {
            const std::size_t size = std::min<std::size_t>(stream.size() - at, random() % 9);
            feed(parser, std::span(stream).subspan(at, size), visitor);
            at += size;
        }
        ASSERT_EQ(visitor.visits, whole.visits) << "round " << round;
        ASSERT_EQ(parser.state, state_t::reading_length);
        ASSERT_TRUE(parser.buffer.empty());
    }
}

TEST(timeline_record_parser, next_frame_hands_back_the_rest_after_each_frame) {
    const bytes_t first = frame_of(frame_record(1, 1));
    const bytes_t stream = concat({first, frame_of(frame_record(2, 2))});
    timeline_record_parser_t parser;
    const next_frame_result_t step = next_frame(parser, stream);
    ASSERT_TRUE(step.frame.has_value());
    EXPECT_EQ(*step.frame, bytes_t(first.begin() + 4, first.end()));
    EXPECT_EQ(step.rest.data(), stream.data() + first.size());
    EXPECT_EQ(step.rest.size(), stream.size() - first.size());

    // A prefix alone switches to reading_frame and returns nothing.
    timeline_record_parser_t prefix_only;
    const next_frame_result_t none = next_frame(prefix_only, std::span(first).first(4));
    EXPECT_FALSE(none.frame.has_value());
    EXPECT_TRUE(none.rest.empty());
    EXPECT_EQ(prefix_only.state, state_t::reading_frame);
    EXPECT_EQ(prefix_only.target_length, first.size() - 4);
}

}  // namespace
}  // namespace corlith::ds::gpulayers_timeline
