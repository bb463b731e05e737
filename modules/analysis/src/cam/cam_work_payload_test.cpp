#include "analysis/cam/cam_work_payload.h"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "cam_test_support.h"

namespace corlith::analysis::cam {
namespace {

using testing::bytes_t;
using testing::failure_of;

bytes_t encode(const cam_work_payload_t& payload) {
    bytes_t out(work_payload_max_size(payload), 0xEE);
    const auto rest = encode_work_payload(out, payload);
    out.resize(out.size() - rest.size());
    return out;
}

cam_work_payload_t decode_all(const bytes_t& bytes) {
    std::span<const std::uint8_t> in(bytes);
    auto payload = decode_work_payload(in);
    EXPECT_TRUE(in.empty());
    return payload;
}

std::vector<cam_work_payload_t> one_of_each_kind() {
    data_graph_entry_t plain;
    plain.first = 1;
    plain.second = 0xFFFFFFFFFFFFFFFFULL;
    plain.third = 3;
    plain.short_value = 65535;
    plain.byte_value = 0xAB;
    data_graph_entry_t with_ints = plain;
    with_ints.series = std::vector<int_series_t>{{10, 11, 12, {0, 0xFFFFFFFFU, 300}}, {13, 14, 15, {}}};
    data_graph_entry_t with_tags = plain;
    with_tags.series = std::vector<tagged_series_t>{{20, 21, 22, {{0x7F, 5}, {0xFF, 0x80000000U}}}};
    return {
        render_pass_payload_t{{1, 2, 0xFFFFFFFFU, 64}, {{7, true, false, true}, {0, false, false, false}}},
        compute_dispatch_payload_t{{64, 128, 0x8000000000000000ULL}},
        ray_tracing_launch_payload_t{{1, 1, 1}},
        image_transfer_payload_t{{4096, 2}},
        buffer_transfer_payload_t{{0, 0}},
        acceleration_structure_build_payload_t{{1ULL << 40, 3}},
        acceleration_structure_transfer_payload_t{{5, 0xFFFFFFFFU}},
        data_graph_dispatch_payload_t{std::vector<data_graph_entry_t>{plain, with_ints, with_tags}, 99, 0x01},
        data_graph_dispatch_payload_t{std::nullopt, 7, 0},
        data_graph_dispatch_payload_t{std::vector<data_graph_entry_t>{}, 7, 0},
    };
}

TEST(cam_work_payload, every_kind_round_trips_within_its_reservation) {
    for (const auto& payload : one_of_each_kind()) {
        const bytes_t bytes = encode(payload);
        EXPECT_LE(bytes.size(), work_payload_max_size(payload));
        ASSERT_FALSE(bytes.empty());
        EXPECT_EQ(bytes[0], payload.index());
        EXPECT_EQ(decode_all(bytes), payload) << "kind " << payload.index();
    }
}

TEST(cam_work_payload, kind_seven_keeps_absent_and_empty_entry_lists_apart) {
    const bytes_t absent = {0x07, 0x00, 0x2A, 0x05};
    const auto a = std::get<data_graph_dispatch_payload_t>(decode_all(absent));
    EXPECT_FALSE(a.statistics.has_value());
    EXPECT_EQ(a.carried_value, 42U);
    EXPECT_EQ(a.source_device, 5);

    const bytes_t empty = {0x07, 0x01, 0x00, 0x2A, 0x05};
    const auto e = std::get<data_graph_dispatch_payload_t>(decode_all(empty));
    ASSERT_TRUE(e.statistics.has_value());
    EXPECT_TRUE(e.statistics->empty());
    EXPECT_EQ(encode(data_graph_dispatch_payload_t{std::nullopt, 42, 5}), absent);
}

TEST(cam_work_payload, flag_bytes_and_narrow_fields_decode_without_range_checks) {
    // Render pass: four values (the first is -1 packed), one attachment whose
    // flags are 0, 1 and 2.
    const bytes_t bytes = {0x00, 0x7F, 0x01, 0x02, 0x03, 0x01, 0x05, 0x00, 0x01, 0x02};
    const auto pass = std::get<render_pass_payload_t>(decode_all(bytes));
    EXPECT_EQ(pass.values[0], 0xFFFFFFFFU);
    ASSERT_EQ(pass.attachments.size(), 1U);
    EXPECT_EQ(pass.attachments[0], (render_pass_attachment_t{5, false, true, true}));

    const bytes_t sized = {0x04, 0x7F, 0x7F};
    const auto transfer = std::get<buffer_transfer_payload_t>(decode_all(sized));
    EXPECT_EQ(transfer.size, 0xFFFFFFFFFFFFFFFFULL);
    EXPECT_EQ(transfer.type, 0xFFFFFFFFU);
}

TEST(cam_work_payload, malformed_payloads_fail) {
    struct bad_case {
        std::string name;
        bytes_t bytes;
        std::string message;
    };
    const std::vector<bad_case> cases = {
        {"kind 8", {0x08}, "Invalid index for tag list"},
        {"entry kind 3", {0x07, 0x01, 0x01, 0x03, 0, 0, 0, 0, 0, 0, 0}, "Invalid index for tag list"},
        {"no kind byte", {}, "failed to unpack value; chunk too short"},
        {"no presence byte", {0x07}, "failed to unpack value; chunk too short"},
        {"no source device byte", {0x07, 0x00, 0x01}, "failed to unpack value; chunk too short"},
        {"cut dimension", {0x01, 0x01, 0x02, 0x80}, "failed to unpack value; chunk too short"},
        {"attachment without its flags", {0x00, 0, 0, 0, 0, 0x01, 0x05, 0x01}, "failed to unpack value; chunk too short"},
        {"2^31 attachments", {0x00, 0, 0, 0, 0, 0x80, 0x80, 0x80, 0x80, 0x08}, "failed to unpack value; chunk too short"},
        {"2^31 entries", {0x07, 0x01, 0x80, 0x80, 0x80, 0x80, 0x08, 0, 0, 0}, "failed to unpack value; chunk too short"},
        {"2^31 series values",
         {0x07, 0x01, 0x01, 0x01, 0x01, 0, 0, 0, 0x80, 0x80, 0x80, 0x80, 0x08, 0},
         "failed to unpack value; chunk too short"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failure_of([&] { (void)decode_all(c.bytes); }), c.message) << c.name;
    }
    const bytes_t negative = {0x00, 0, 0, 0, 0, 0x7F};
    EXPECT_EQ(testing::length_error_of([&] { (void)decode_all(negative); }), "vector too long");
}

TEST(cam_work_payload, label_and_attachment_lists) {
    const std::vector<std::string> labels = {"", "pass", std::string(200, 'z')};
    bytes_t out(label_list_max_size(labels));
    const auto rest = encode_label_list(out, labels);
    out.resize(out.size() - rest.size());
    out.push_back(0x99);
    std::span<const std::uint8_t> in(out);
    EXPECT_EQ(read_label_list(in), labels);
    EXPECT_EQ(in.size(), 1U);

    const bytes_t none = {0x00};
    std::span<const std::uint8_t> n(none);
    EXPECT_TRUE(read_label_list(n).empty());
    EXPECT_TRUE(n.empty());

    const bytes_t huge_labels = {0x80, 0x80, 0x80, 0x80, 0x08, 1, 'a', 1, 'b', 0};
    std::span<const std::uint8_t> h(huge_labels);
    EXPECT_EQ(failure_of([&] { (void)read_label_list(h); }), "failed to unpack value; chunk too short");

    const bytes_t attachments = {0x02, 0x01, 0, 0, 1, 0xC0, 0x00, 9, 0, 0};
    std::span<const std::uint8_t> a(attachments);
    EXPECT_EQ(read_attachment_list(a),
              (std::vector<render_pass_attachment_t>{{1, false, false, true}, {64, true, false, false}}));
    EXPECT_TRUE(a.empty());
}

}  // namespace
}  // namespace corlith::analysis::cam
