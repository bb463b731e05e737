/*
 * Encodes records by hand, field by field, and checks what the decoder makes of them,
 * independently of the code that writes them in a capture. Well-formed records are gathered in one
 * table with the variant expected for each, and then decoded in a single loop. Broken records are
 * compared by their exact failure message. The triple reader is also tested alone, because it
 * advances a span that belongs to its caller. In each case the chain of encoder calls has to
 * follow the layout of the kind named by its first byte.
 */
#include "analysis/cam/gpulayers_timeline_records.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cam_test_support.h"

namespace corlith::analysis::cam {
namespace {

using testing::bytes_t;
using testing::failure_of;
using testing::field_encoder_t;

// A label list of the texts given.
field_encoder_t& labels(field_encoder_t& out, const std::vector<std::string>& texts) {
    // The count is written even for an empty list, so labels(e, {}) adds a zero count and no
    // texts.
    out.u64(texts.size());
    for (const auto& text : texts) {
        out.text(text);
    }
    return out;
}

TEST(gpulayers_timeline_record, every_kind_decodes_in_field_order) {
    struct good_case {
        std::string name;
        bytes_t bytes;
        gpulayers_timeline_record_t expected;
    };
    std::vector<good_case> cases;
    {
        field_encoder_t e;
        // The first identifier is packed as -1 and expected as 0xFFFFFFFF, since the triple is
        // stored unsigned. After the triple come stream 9, id 4, the device and the timestamp.
        e.byte(0).byte(1).i64(-1).u32(2).u32(3).u64(9).u64(4).u64(0xABCDEF).u64(1234);
        cases.push_back({"frame with pids", e.done(),
                         timeline_frame_record_t{identifier_triple_t{0xFFFFFFFFU, 2, 3}, 9, 4, 0xABCDEF, 1234}});
    }
    {
        field_encoder_t e;
        // The 0 after the kind says that no triple follows, so 9 is already the stream.
        e.byte(1).byte(0).u64(9).u64(0xABCDEF).u64(77).u64(5);
        cases.push_back({"submit without pids", e.done(), timeline_submit_record_t{std::nullopt, 9, 0xABCDEF, 77, 5}});
    }
    {
        field_encoder_t e;
        e.byte(2).u64(9).u64(40).u32(1).u32(0xFFFFFFFFU).u32(3).u32(4);
        labels(e, {"pass", "main"});
        // The count 2 comes first, then a type and three flag bytes for each attachment: 7 with 1
        // 0 1, and 8 with 0 1 0.
        e.u64(2).u32(7).byte(1).byte(0).byte(1).u32(8).byte(0).byte(1).byte(0);
        timeline_render_pass_record_t record{9, 40, {1, 0xFFFFFFFFU, 3, 4}, {"pass", "main"}, {}};
        record.attachments = {{7, true, false, true}, {8, false, true, false}};
        cases.push_back({"render pass", e.done(), record});
    }
    {
        field_encoder_t e;
        e.byte(3).u64(9).u64(41).u64(8).u64(4).u64(1);
        labels(e, {});
        timeline_dispatch_record_t record;
        record.stream = 9;
        record.id = 41;
        record.values = {8, 4, 1};
        cases.push_back({"dispatch", e.done(), record});
    }
    {
        field_encoder_t e;
        // Same layout as kind 3, so the leading byte alone makes this a trace-rays record.
        e.byte(4).u64(9).u64(42).u64(1920).u64(1080).u64(1);
        labels(e, {"rays"});
        timeline_trace_rays_record_t record;
        record.stream = 9;
        record.id = 42;
        record.values = {1920, 1080, 1};
        record.labels = {"rays"};
        cases.push_back({"trace rays", e.done(), record});
    }
    // Kinds 5 to 8 share one layout; each must come out as its own kind.
    const auto sized = [](std::uint8_t kind, std::uint64_t id) {
        field_encoder_t e;
        e.byte(kind).u64(9).u64(id).u64(4096).u32(3);
        labels(e, {"copy"});
        return e.done();
    };
    // The id of 0 is a placeholder that with_id replaces for each kind.
    const timeline_sized_record_t sized_record{9, 0, 4096, 3, {"copy"}};
    const auto with_id = [&](auto record, std::uint64_t id) {
        // Only the shared base part is assigned, so the record keeps its own type, and that type
        // picks the variant alternative when the case is added to the table.
        static_cast<timeline_sized_record_t&>(record) = sized_record;
        record.id = id;
        return record;
    };
    cases.push_back({"image transfer", sized(5, 50), with_id(timeline_image_transfer_record_t{}, 50)});
    cases.push_back({"buffer transfer", sized(6, 51), with_id(timeline_buffer_transfer_record_t{}, 51)});
    cases.push_back({"as build", sized(7, 52), with_id(timeline_as_build_record_t{}, 52)});
    cases.push_back({"as transfer", sized(8, 53), with_id(timeline_as_transfer_record_t{}, 53)});
    {
        field_encoder_t e;
        e.byte(9).u64(9).u64(60).u64(3);
        labels(e, {"graph"});
        cases.push_back({"data-graph dispatch", e.done(), timeline_dg_dispatch_record_t{9, 60, 3, {"graph"}}});
    }
    {
        field_encoder_t e;
        // The signed process -5 sits between the device and the three 32-bit properties.
        e.byte(10).byte(1).u32(100).u32(101).u32(102).u64(9).u64(0xABCDEF).i64(-5).u32(1).u32(2).u32(3);
        e.text("Vantor-GZOR");
        cases.push_back({"device", e.done(),
                         timeline_device_record_t{identifier_triple_t{100, 101, 102}, 9, 0xABCDEF, -5, {1, 2, 3},
                                                  "Vantor-GZOR"}});
    }
    {
        field_encoder_t e;
        // The blocks differ in length and content, so reading them in the wrong order would show.
        // The one named b is written first.
        const bytes_t b = {0xB0, 0xB1};
        const bytes_t a = {0xA0};
        e.byte(11).byte(0).u64(9).u64(25).u64(0xABCDEF).u64(6).u64(70).text("net").bytes(b).bytes(a);
        // Each optional part has its own presence byte: 1 is followed by the pair 11 and 12, and
        // the next 1 by the single value 13.
        e.byte(1).u64(11).u64(12).byte(1).u64(13);
        cases.push_back({"pipeline", e.done(),
                         timeline_dg_pipeline_record_t{std::nullopt, 9, 25, 0xABCDEF, 6, 70, "net", b, a,
                                                       std::pair<std::uint64_t, std::uint64_t>{11, 12}, 13}});
    }
    {
        field_encoder_t e;
        // The empty name and the two empty blocks still take a length of zero each. The last two
        // zero bytes say that the pair and the single value are absent, which is not the same as
        // present and zero.
        e.byte(11).byte(0).u64(9).u64(0).u64(1).u64(0).u64(71).text("").bytes({}).bytes({}).byte(0).byte(0);
        cases.push_back({"pipeline without identity", e.done(),
                         timeline_dg_pipeline_record_t{std::nullopt, 9, 0, 1, 0, 71, "", {}, {}, std::nullopt,
                                                       std::nullopt}});
    }
    {
        field_encoder_t e;
        e.byte(12).byte(1).u32(1).u32(1).u32(1).u64(9).u64(5).u64(0xABCDEF).u64(8).u64(70).u64(300).u64(2);
        cases.push_back({"session", e.done(),
                         timeline_dg_session_record_t{identifier_triple_t{1, 1, 1}, 9, 5, 0xABCDEF, 8, 70, 300, 2}});
    }
    // Thirteen kinds make fourteen cases because the pipeline appears with and without its
    // identity members. The check catches a case that was dropped by accident.
    ASSERT_EQ(cases.size(), 14U);
    for (const auto& c : cases) {
        const auto decoded = decode_gpulayers_timeline_record(c.bytes);
        // Compared apart from the contents, so that a record decoded as the wrong kind is reported
        // as an index mismatch.
        EXPECT_EQ(decoded.index(), c.expected.index()) << c.name;
        EXPECT_EQ(decoded, c.expected) << c.name;
    }
}

TEST(gpulayers_timeline_record, malformed_records_fail) {
    struct bad_case {
        std::string name;
        bytes_t bytes;
        std::string message;
    };
    // Each cut record ends where a field is still due. The frame has a presence byte of 1 but just
    // two identifiers, 5 and 6; the submit has stream 9 and no device. In the count cases 0x20
    // announces 32 elements when at most one byte is left. The over-long integer has ten
    // continuation bytes before its end, while 64 bits at seven bits a byte need no more than ten
    // bytes in all.
    const std::vector<bad_case> cases = {
        {"kind 13", {13, 0, 0}, "Invalid index for tag list"},
        {"kind 255", {0xFF}, "Invalid index for tag list"},
        {"empty", {}, "failed to unpack value; chunk too short"},
        {"frame cut in its triple", {0, 1, 5, 6}, "failed to unpack value; chunk too short"},
        {"submit cut after the stream", {1, 0, 9}, "failed to unpack value; chunk too short"},
        {"label count beyond the record", {9, 9, 60, 0, 0x20}, "failed to unpack value; chunk too short"},
        {"byte block beyond the record", {11, 0, 9, 0, 1, 0, 70, 0, 0x20, 1},
         "failed to unpack value; chunk too short"},
        {"over-long integer", {3, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0},
         "failed to unpack value; invalid encoding"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failure_of([&] { (void)decode_gpulayers_timeline_record(c.bytes); }), c.message) << c.name;
    }
}

TEST(identifier_triple, reads_three_values_as_32_bit_and_advances) {
    // 0x7F is the one-byte form of -1. The trailing 0xAA is no part of the triple and must still
    // be in the span afterwards.
    const bytes_t bytes = {0x7F, 0x01, 0x02, 0xAA};
    std::span<const std::uint8_t> rest(bytes);
    EXPECT_EQ(read_identifier_triple(rest), (identifier_triple_t{0xFFFFFFFFU, 1, 2}));
    ASSERT_EQ(rest.size(), 1U);
    EXPECT_EQ(rest[0], 0xAA);

    // A value beyond 32 bits keeps its low bits.
    field_encoder_t e;
    // 0x100000005 loses its bit 32 and leaves 5. The last two inputs are written differently but
    // share their low 32 bits, so both give 0xFFFFFFFE.
    e.i64(0x1'0000'0005LL).u32(0xFFFFFFFEU).i64(-2);
    const bytes_t wide = e.done();
    std::span<const std::uint8_t> all(wide);
    EXPECT_EQ(read_identifier_triple(all), (identifier_triple_t{5, 0xFFFFFFFEU, 0xFFFFFFFEU}));
    EXPECT_TRUE(all.empty());

    // Two complete values, so the failure comes from the third one, for which no byte is left.
    const bytes_t short_bytes = {0x01, 0x02};
    std::span<const std::uint8_t> cut(short_bytes);
    EXPECT_EQ(failure_of([&] { (void)read_identifier_triple(cut); }), "failed to unpack value; chunk too short");
}

}  // namespace
}  // namespace corlith::analysis::cam
