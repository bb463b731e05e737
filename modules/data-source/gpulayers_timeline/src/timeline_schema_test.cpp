// The generated classes against protoc, an encoder independent of them: text
// fixtures are encoded by protoc over the same definitions, parsed and
// written back by the classes, and what the classes write is decoded again by
// protoc.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/codec/codec_exception.h"
#include "data-source/gpulayers_timeline/recording_visitor.h"
#include "gpulayers/timeline.pb.h"

namespace corlith::ds::gpulayers_timeline {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

/// protoc in `mode` ("--encode=..." or "--decode=...") over `input`; its
/// standard output.
std::string run_protoc(const std::string& mode, const std::string& input) {
    const fs::path in = fs::path(::testing::TempDir()) / ("gpulayers-protoc-" + std::to_string(::getpid()) + ".in");
    std::ofstream(in, std::ios::binary) << input;
    const std::string command = std::string("'") + GPULAYERS_PROTOC + "' -I '" + GPULAYERS_PROTO_ROOT + "' " + mode +
                                " gpulayers/timeline.proto < '" + in.string() + "' 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr) << command;
    std::string out;
    if (pipe != nullptr) {
        char block[4096];
        std::size_t got = 0;
        while ((got = std::fread(block, 1, sizeof block, pipe)) > 0) {
            out.append(block, got);
        }
        EXPECT_EQ(::pclose(pipe), 0) << command;
    }
    fs::remove(in);
    return out;
}

std::string encode(const std::string& text) { return run_protoc("--encode=gpulayers.timeline.TimelineRecord", text); }
std::string decode(const std::string& bytes) { return run_protoc("--decode=gpulayers.timeline.TimelineRecord", bytes); }

std::string fixture(const std::string& name) {
    std::ifstream in(fs::path(GPULAYERS_TESTDATA) / name, std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

pb::TimelineRecord parse(const std::string& bytes) {
    pb::TimelineRecord record;
    EXPECT_TRUE(record.ParseFromString(bytes));
    return record;
}

std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

TEST(timeline_schema, every_fixture_is_written_back_byte_for_byte_as_protoc_encodes_it) {
    std::vector<fs::path> fixtures;
    for (const auto& entry : fs::directory_iterator(GPULAYERS_TESTDATA)) {
        if (entry.path().extension() == ".txtpb") {
            fixtures.push_back(entry.path());
        }
    }
    ASSERT_GE(fixtures.size(), 7U);
    for (const auto& path : fixtures) {
        SCOPED_TRACE(path.filename().string());
        const std::string encoded = encode(fixture(path.filename().string()));
        ASSERT_FALSE(encoded.empty());
        const pb::TimelineRecord record = parse(encoded);
        EXPECT_EQ(hex(record.SerializeAsString()), hex(encoded));
        EXPECT_EQ(record.ByteSizeLong(), encoded.size());
        // A copy, and a merge into an empty record, write the same bytes.
        pb::TimelineRecord copy(record);
        pb::TimelineRecord merged;
        merged.MergeFrom(record);
        EXPECT_EQ(copy.SerializeAsString(), encoded);
        EXPECT_EQ(merged.SerializeAsString(), encoded);
        copy.Clear();
        EXPECT_EQ(copy.ByteSizeLong(), 0U);
    }
}

TEST(timeline_schema, every_field_fixture_reads_into_the_named_accessors) {
    const pb::TimelineRecord r = parse(encode(fixture("every_field.txtpb")));
    EXPECT_TRUE(r.has_header());
    EXPECT_EQ(r.header().version(), pb::version_1);
    EXPECT_EQ(r.device_metadata().value_1(), 18446744073709551615ULL);
    EXPECT_EQ(r.device_metadata().value_5(), 4294967295U);
    EXPECT_EQ(r.device_metadata().name(), "Vantor G-\xC3\x9C 720");
    EXPECT_EQ(r.device_metadata().timestamp(), 123456789U);
    EXPECT_EQ(r.frame().id(), 1U);
    EXPECT_EQ(r.frame().device(), 2U);
    EXPECT_EQ(r.frame().timestamp(), 3U);
    EXPECT_EQ(r.submit().timestamp(), 4U);
    EXPECT_EQ(r.submit().id(), 6U);
    EXPECT_EQ(r.begin_renderpass().count(), 10U);
    ASSERT_EQ(r.begin_renderpass().attachments_size(), 1);
    EXPECT_EQ(r.begin_renderpass().attachments(0).type(), pb::renderpass_attachment_indexed);
    EXPECT_EQ(r.begin_renderpass().attachments(0).index(), 3U);
    EXPECT_TRUE(r.begin_renderpass().attachments(0).flag_5());
    EXPECT_EQ(r.continue_renderpass().count(), 2U);
    EXPECT_EQ(r.dispatch().value_2(), -13);
    EXPECT_EQ(r.dispatch().value_4(), INT64_MIN);
    EXPECT_EQ(r.trace_rays().value_3(), -17);
    EXPECT_EQ(r.image_transfer().type(), pb::image_transfer_type_4);
    EXPECT_EQ(r.buffer_transfer().type(), pb::buffer_transfer_type_2);
    EXPECT_EQ(r.acceleration_structure_build().type(), pb::acceleration_structure_build_type_2);
    EXPECT_EQ(r.acceleration_structure_transfer().type(), pb::acceleration_structure_transfer_type_3);
    EXPECT_EQ(r.dispatch_data_graph().value_3(), 28U);
    EXPECT_THAT(r.dispatch_data_graph().debug_label(), ElementsAre("graph"));
    const auto& pipeline = r.data_graph_pipeline();
    EXPECT_EQ(pipeline.shader_code_hash().value_2(), 33U);
    EXPECT_EQ(pipeline.value_5(), std::string("\x00\x01\xFF", 3));
    EXPECT_TRUE(pipeline.has_value_6());
    EXPECT_TRUE(pipeline.value_6().empty());
    EXPECT_TRUE(pipeline.has_value_8());
    EXPECT_EQ(pipeline.value_8(), 0U);
    EXPECT_EQ(pipeline.value_10(), 35U);
    EXPECT_EQ(r.data_graph_pipeline_session().value_7(), 42U);
    EXPECT_EQ(r.data_graph_neural_stats().data(), std::string("\x01\x00\x00\x00\xFF\xFF", 6));
    EXPECT_EQ(r.data_graph_neural_stats().stats_mode(), pb::neural_stats_mode_1);
    EXPECT_EQ(r.pid_map().value_3(), 4294967295U);
    EXPECT_EQ(pb::TimelineRecord::default_instance().GetTypeName(), "gpulayers.timeline.TimelineRecord");
    EXPECT_EQ(r.device_metadata().GetTypeName(), "gpulayers.timeline.DeviceMetadata");
}

TEST(timeline_schema, an_empty_byte_array_is_a_record_without_fields) {
    pb::TimelineRecord record;
    ASSERT_TRUE(record.ParseFromString(""));
    EXPECT_FALSE(record.has_header() || record.has_device_metadata() || record.has_frame() || record.has_submit() ||
                 record.has_begin_renderpass() || record.has_continue_renderpass() || record.has_dispatch() ||
                 record.has_trace_rays() || record.has_image_transfer() || record.has_buffer_transfer() ||
                 record.has_acceleration_structure_build() || record.has_acceleration_structure_transfer() ||
                 record.has_dispatch_data_graph() || record.has_data_graph_pipeline() ||
                 record.has_data_graph_pipeline_session() || record.has_data_graph_neural_stats() ||
                 record.has_pid_map());
}

TEST(timeline_schema, a_frame_with_only_its_timestamp_writes_tag_0x18_and_the_varint) {
    pb::Frame frame;
    frame.set_timestamp(300);
    EXPECT_EQ(hex(frame.SerializeAsString()), "18ac02");
    const pb::TimelineRecord back = parse(encode(fixture("frame_timestamp_only.txtpb")));
    EXPECT_EQ(back.frame().id(), 0U);
    EXPECT_EQ(back.frame().device(), 0U);
    EXPECT_EQ(back.frame().timestamp(), 300U);

    pb::TimelineRecord record;
    *record.mutable_frame() = frame;
    EXPECT_EQ(decode(record.SerializeAsString()), "frame {\n  timestamp: 300\n}\n");
}

TEST(timeline_schema, a_negative_version_takes_ten_varint_bytes_and_reads_back) {
    pb::Header header;
    header.set_version(static_cast<pb::Version>(-1));
    EXPECT_EQ(hex(header.SerializeAsString()), "08ffffffffffffffffff01");
    pb::Header back;
    ASSERT_TRUE(back.ParseFromString(header.SerializeAsString()));
    EXPECT_EQ(static_cast<int>(back.version()), -1);
    pb::TimelineRecord record;
    *record.mutable_header() = header;
    EXPECT_EQ(decode(record.SerializeAsString()), "header {\n  version: -1\n}\n");
}

TEST(timeline_schema, an_optional_field_keeps_its_presence_and_a_zero_scalar_is_not_written) {
    pb::DeviceMetadata with;
    with.set_value_2(0);
    with.set_timestamp(0);
    const pb::DeviceMetadata without;
    EXPECT_EQ(hex(with.SerializeAsString()), "3800");
    EXPECT_EQ(without.SerializeAsString(), "");
    pb::DeviceMetadata back;
    ASSERT_TRUE(back.ParseFromString(with.SerializeAsString()));
    EXPECT_TRUE(back.has_timestamp());
    ASSERT_TRUE(back.ParseFromString(without.SerializeAsString()));
    EXPECT_FALSE(back.has_timestamp());

    pb::TimelineRecord record;
    *record.mutable_device_metadata() = with;
    EXPECT_EQ(decode(record.SerializeAsString()), "device_metadata {\n  timestamp: 0\n}\n");
}

TEST(timeline_schema, repeated_fields_keep_their_wire_order) {
    const pb::TimelineRecord r = parse(encode(fixture("renderpass_labels_and_attachments.txtpb")));
    EXPECT_THAT(r.begin_renderpass().debug_label(), ElementsAre("a", "b", "c"));
    ASSERT_EQ(r.begin_renderpass().attachments_size(), 2);
    EXPECT_EQ(r.begin_renderpass().attachments(0).type(), pb::renderpass_attachment_type_3);
    EXPECT_EQ(r.begin_renderpass().attachments(1).index(), 4U);

    // Interleaved on the wire: each field still collects its elements in order.
    const std::string interleaved("\x2a\x0e"
                                  "\x32\x01z"
                                  "\x3a\x02\x10\x01"
                                  "\x32\x01y"
                                  "\x3a\x02\x10\x02",
                                  16);
    const pb::TimelineRecord mixed = parse(interleaved);
    EXPECT_THAT(mixed.begin_renderpass().debug_label(), ElementsAre("z", "y"));
    ASSERT_EQ(mixed.begin_renderpass().attachments_size(), 2);
    EXPECT_EQ(mixed.begin_renderpass().attachments(0).index(), 1U);
    EXPECT_EQ(mixed.begin_renderpass().attachments(1).index(), 2U);
}

TEST(timeline_schema, invalid_utf8_fails_a_string_field_but_not_a_bytes_field) {
    // DeviceMetadata.name = C3 28.
    const std::string bad_name("\x12\x04\x32\x02\xC3\x28", 6);
    pb::TimelineRecord record;
    EXPECT_FALSE(record.ParseFromString(bad_name));
    recording_visitor_t visitor;
    EXPECT_THROW(parse_frame({reinterpret_cast<const std::uint8_t*>(bad_name.data()), bad_name.size()}, visitor),
                 codec_exception_t);
    EXPECT_TRUE(visitor.visits.empty());

    // A debug label with the same bytes fails as well.
    const std::string bad_label("\x3a\x04\x2a\x02\xC3\x28", 6);
    EXPECT_FALSE(record.ParseFromString(bad_label));

    const pb::TimelineRecord stats = parse(encode(fixture("neural_stats_invalid_utf8_bytes.txtpb")));
    EXPECT_EQ(stats.data_graph_neural_stats().data(), "\xC3\x28");
    EXPECT_EQ(static_cast<int>(stats.data_graph_neural_stats().stats_mode()), 7);
}

TEST(timeline_schema, a_singular_field_that_occurs_twice_is_merged) {
    // device_metadata {value_1: 5 name: "a"} then {value_2: 7 value_1: 9}.
    const std::string twice("\x12\x05\x08\x05\x32\x01"
                            "a"
                            "\x12\x04\x10\x07\x08\x09",
                            13);
    const pb::TimelineRecord r = parse(twice);
    EXPECT_EQ(r.device_metadata().value_1(), 9U);
    EXPECT_EQ(r.device_metadata().value_2(), 7U);
    EXPECT_EQ(r.device_metadata().name(), "a");
}

TEST(timeline_schema, unknown_fields_and_enumeration_values_are_kept) {
    const pb::TimelineRecord r = parse(encode(fixture("unknown_enum_values.txtpb")));
    EXPECT_EQ(static_cast<int>(r.image_transfer().type()), 99);
    EXPECT_EQ(static_cast<int>(r.buffer_transfer().type()), -5);
    EXPECT_EQ(static_cast<int>(r.begin_renderpass().attachments(0).type()), 2147483647);

    // Field 99 (varint 1) inside Frame, and field 100 (length 1) at the top.
    const std::string unknown("\x1a\x05\x08\x01\x98\x06\x01"
                              "\xa2\x06\x01x",
                              11);
    const pb::TimelineRecord with_unknown = parse(unknown);
    EXPECT_EQ(with_unknown.frame().id(), 1U);
    EXPECT_EQ(hex(with_unknown.SerializeAsString()), hex(unknown));
}

}  // namespace
}  // namespace corlith::ds::gpulayers_timeline
