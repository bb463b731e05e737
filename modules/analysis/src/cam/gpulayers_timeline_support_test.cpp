/*
 * Pins down the exact bytes and values produced when GPU timeline data becomes report records,
 * from single packed numbers up to whole work items and decoded neural statistics. The writer
 * tests go bottom-up: element writers first, then one record read back through the report decoder,
 * then one record per payload kind written to a temporary database and read again. The statistics
 * tests build blobs word by word with small helpers and run them through expansion, device
 * classification and decoding. Log output counts as part of the behaviour, so several tests
 * install a recording sink inside an inner scope and inspect it afterwards.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/cam/gpulayers_timeline_tracker.h"
#include "core/logging/recording_log_sink.h"
#include "render_stage_test_support.h"

namespace corlith::analysis::cam {
namespace {

using testing::bytes_t;
using testing::failure_of;

std::string printed(std::uint32_t view) {
    std::ostringstream out;
    // The bar is chained onto the returned stream, so the test also shows that the printer hands
    // back the stream it was given and adds nothing after the name.
    print_cam_view_uid(out, static_cast<cam_view_uid_t>(view)) << "|";
    return out.str();
}

TEST(cam_view_uid, prints_names_and_other_numbers) {
    EXPECT_EQ(printed(20250602), "gpulayers_timeline|");
    EXPECT_EQ(printed(20220613), "perfetto_gpu_timeline|");
    EXPECT_EQ(printed(9999), "nerida_timeline|");
    EXPECT_EQ(printed(19901127), "vipra_opencl_timeline|");
    EXPECT_EQ(printed(20250916), "ybrt_syscall_events_timeline_per_core|");
    EXPECT_EQ(printed(20250925), "ybrt_syscall_events_timeline_per_thread|");
    EXPECT_EQ(printed(42), "42|");
    // A value without a name prints as an unsigned decimal, so the largest 32-bit value must not
    // come out as -1.
    EXPECT_EQ(printed(0xFFFFFFFFU), "4294967295|");
}

// 65535 is the last decimal value and 65536 the first hexadecimal one, padded to eight digits. The
// padding is a minimum, so the nine digits of 0xabcdef012 all survive.
TEST(format_identifier, decimal_below_the_threshold_and_padded_hex_above) {
    EXPECT_EQ(format_identifier(0), "0");
    EXPECT_EQ(format_identifier(65535), "65535");
    EXPECT_EQ(format_identifier(65536), "0x00010000");
    EXPECT_EQ(format_identifier(0xABCDEF012ULL), "0xabcdef012");
    EXPECT_EQ(format_identifier(16, 16, 4), "0x0010");
}

// ---------------------------------------------------------------------------
// Work-item records

template <typename Write>
bytes_t bytes_of(Write&& write) {
    // Room for the longest encoding tried here; a writer given too little space fails rather than
    // truncating.
    bytes_t buffer(64);
    const auto rest = write(std::span<std::uint8_t>(buffer));
    // A writer returns the unused tail of its span, so the buffer size minus the tail's size is
    // the number of bytes written.
    buffer.resize(buffer.size() - rest.size());
    return buffer;
}

TEST(element_writers, write_their_widths_in_shortest_form) {
    // The packed form carries seven bits per byte, low bits first, and bit 6 of the last byte is
    // the sign. So 63 fits in 0x3F, while 64 would read as negative in one byte and needs a
    // closing 0x00. All 64 bits set is the same pattern as -1 and shrinks to 0x7F.
    EXPECT_EQ(bytes_of([](auto out) { return write_packed_u64(out, 63); }), bytes_t{0x3F});
    EXPECT_EQ(bytes_of([](auto out) { return write_packed_u64(out, 64); }), (bytes_t{0xC0, 0x00}));
    EXPECT_EQ(bytes_of([](auto out) { return write_packed_u64(out, ~std::uint64_t{0}); }), bytes_t{0x7F});
    // A 32-bit unsigned value is widened without sign extension, so all ones stays positive: four
    // full groups cover 28 bits and the last four bits give 0x0F. The signed writer below turns
    // the same bit pattern into the single byte 0x7F.
    EXPECT_EQ(bytes_of([](auto out) { return write_packed_u32(out, 0xFFFFFFFFU); }),
              (bytes_t{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}));
    EXPECT_EQ(bytes_of([](auto out) { return write_packed_i32(out, -1); }), bytes_t{0x7F});
    EXPECT_EQ(bytes_of([](auto out) { return write_packed_u16(out, 0xFFFF); }), (bytes_t{0xFF, 0xFF, 0x03}));
    EXPECT_EQ(bytes_of([](auto out) { return write_attachment(out, {0x80, true, false, true}); }),
              (bytes_t{0x80, 0x01, 0x01, 0x00, 0x01}));
    const std::vector<std::string> texts = {"ab", ""};
    // A list is its count, then each text as a length and its characters; the empty text is a lone
    // zero length and still counts.
    EXPECT_EQ(bytes_of([&](auto out) { return write_record_list(out, texts); }),
              (bytes_t{0x02, 0x02, 'a', 'b', 0x00}));

    bytes_t small(4);
    // This value needs five bytes and the span has four, so the writer must raise instead of
    // leaving a cut-off number behind.
    EXPECT_EQ(failure_of([&] { (void)write_packed_u32(std::span<std::uint8_t>(small), 0xFFFFFFFFU); }),
              "unexpected short write");
}

class work_payload_test : public testing::report_stream_fixture_t {
protected:
    /// The bytes of the one work-item record written.
    bytes_t record_of(const gpu_work_item_t& item, std::uint64_t id) {
        write_work_payload(*writer_, id, item);
        finish();
        EXPECT_EQ(items_.size(), 1U);
        // EXPECT_EQ does not stop the test, so this guard keeps the index below in range when the
        // record count is wrong.
        if (items_.size() != 1) {
            return {};
        }
        // Token 3 marks a work-item record; the read-back test passes the same number to the
        // report decoder.
        EXPECT_EQ(items_[0].token, 3U);
        return items_[0].bytes;
    }
};

TEST_F(work_payload_test, buffer_transfer_record_has_its_documented_bytes_and_reads_back) {
    gpu_work_item_t item{2, 1, 0, buffer_transfer_payload_t{{64, 1}}, {"x"}};
    // Traced: id 5, frame 2, submission 1 and submit value 0 form the header; 04 is the payload
    // kind; 64 becomes C0 00 and is followed by 1; then one label of length 1, 0x78 being 'x'.
    EXPECT_EQ(record_of(item, 5), (bytes_t{0x05, 0x02, 0x01, 0x00, 0x04, 0xC0, 0x00, 0x01, 0x01, 0x01, 0x78}));

    // The report side reads the record back: a view definition must come
    // first for its model, so the model is built from a view and the item.
    report::cam_metadata_decode_context_t context{std::nullopt, decode_warnings_};
    report::decode_cam_metadata_item(0, bytes_t{0x01, 0x00, 0x00, 0x7F}, context);
    report::decode_cam_metadata_item(3, items_[0].bytes, context);
    // Must be fatal, because the next line dereferences the optional.
    ASSERT_TRUE(context.result.has_value());
    const auto& read = context.result->work_items.at(5);
    EXPECT_EQ(read.frame_number, 2U);
    EXPECT_EQ(read.second_identifier, 1U);
    EXPECT_EQ(read.third_identifier, 0U);
    EXPECT_EQ(read.payload, item.work);
    EXPECT_EQ(read.labels, item.labels);
}

// Each kind's body; the header is id 1, frame 0, submission 0, value 0.
TEST(work_payload_body, kinds_write_their_fields) {
    struct body_case {
        std::string name;
        cam_work_payload_t work;
        std::vector<std::string> labels;
        // The bytes that follow the four header bytes, beginning with the payload kind.
        bytes_t after_header;
    };
    data_graph_entry_t plain;
    plain.first = 1;
    plain.second = 2;
    plain.third = 3;
    plain.short_value = 0xFFFF;
    plain.byte_value = 9;
    data_graph_entry_t floats = plain;
    // The value is the bit pattern of 1.0F, carried as an integer. Its packed form is 80 80 80 FC
    // 03: three empty groups, then the bits from 21 up.
    floats.series = std::vector<int_series_t>{{4, 5, 6, {0x3F800000U}}};
    floats.short_value = 7;
    // The dispatch cases separate an absent list (a lone 00) from a present but empty one (01 00).
    // In the entry cases a byte giving the series alternative comes first, then the groups if
    // there are some, then the entry's scalars; with 0xFFFF packed as FF FF 03. The last bytes are
    // the two payload scalars and the label count.
    const std::vector<body_case> cases = {
        {"no labels", compute_dispatch_payload_t{{1, 2, 3}}, {}, {0x01, 0x01, 0x02, 0x03, 0x00}},
        {"render pass without attachments", render_pass_payload_t{{1, 2, 3, 4}, {}}, {},
         {0x00, 0x01, 0x02, 0x03, 0x04, 0x00, 0x00}},
        {"render pass with one attachment", render_pass_payload_t{{0, 0, 0, 0}, {{5, false, true, false}}}, {},
         {0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x05, 0x00, 0x01, 0x00, 0x00}},
        {"dispatch without statistics", data_graph_dispatch_payload_t{std::nullopt, 3, 1}, {},
         {0x07, 0x00, 0x03, 0x01, 0x00}},
        {"dispatch with an empty list", data_graph_dispatch_payload_t{std::vector<data_graph_entry_t>{}, 3, 1}, {},
         {0x07, 0x01, 0x00, 0x03, 0x01, 0x00}},
        {"entry without groups", data_graph_dispatch_payload_t{std::vector<data_graph_entry_t>{plain}, 0, 2}, {},
         {0x07, 0x01, 0x01, 0x00, 0x01, 0x02, 0x03, 0xFF, 0xFF, 0x03, 0x09, 0x00, 0x02, 0x00}},
        {"entry with a float group", data_graph_dispatch_payload_t{std::vector<data_graph_entry_t>{floats}, 0, 2},
         {},
         {0x07, 0x01, 0x01, 0x01, 0x01, 0x04, 0x05, 0x06, 0x01, 0x80, 0x80, 0x80, 0xFC, 0x03, 0x01, 0x02, 0x03,
          0x07, 0x09, 0x00, 0x02, 0x00}},
        {"acceleration-structure build", acceleration_structure_build_payload_t{{0, 0xFFFFFFFFU}}, {"a", "b"},
         {0x05, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x02, 0x01, 'a', 0x01, 'b'}},
    };
    // Bodies are checked through one stream with one record per case.
    const auto dir = create_temporary_directory("lumetra-cam-work-payload-%%%%-%%%%");
    auto root = report_db::create_report_database(dir.path() / "index.db", dir.path() / "data.db");
    const auto cam_directory = root->add_directory(report_db::report_root_type_key_t::cam).id();
    auto writer = make_cam_report_stream_writer(root, cam_directory, 0);
    const std::uint64_t stream_id = writer->stream_id();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // All records share id 1 and a zero header, so the expected prefix is the same four bytes
        // for every case.
        write_work_payload(*writer, 1, gpu_work_item_t{0, 0, 0, cases[i].work, cases[i].labels});
    }
    writer->finish();
    // The stream is finished and the database closed before the same two files are opened for
    // reading.
    root->close();
    const auto reader = report_db::open_report_database(dir.path() / "index.db", dir.path() / "data.db");
    const auto items = reader.items(stream_id);
    // Fatal on a mismatch, since the loop below indexes both lists with the same position.
    ASSERT_EQ(items.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto bytes = reader.read(items[i].chunk.offset, items[i].chunk.size);
        EXPECT_EQ(bytes_t(bytes.begin(), bytes.end()),
                  testing::concat({{0x01, 0x00, 0x00, 0x00}, cases[i].after_header}))
            << cases[i].name;
    }
}

// ---------------------------------------------------------------------------
// Neural statistics

bytes_t le32(std::uint32_t value) {
    // Low byte first: 0x00010002 becomes 02 00 01 00.
    return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

bytes_t length_prefix(std::uint64_t length) {
    // A 64-bit length stored as two little-endian words, low word first, which equals one
    // little-endian 64-bit number.
    return testing::concat({le32(static_cast<std::uint32_t>(length)), le32(static_cast<std::uint32_t>(length >> 32))});
}

TEST(expand_stats_blob, expands_runs_and_pads_to_the_actual_length) {
    struct good_case {
        std::string name;
        bytes_t blob;
        bytes_t expected;
    };
    // After the length, a blob is a series of runs. The upper half of a run's header counts zero
    // words and the lower half counts the literal words that follow: 0x00010002 means one zero
    // word, then two literals. Whatever the runs leave short of the announced length is filled
    // with zeros, and an empty blob needs no length at all.
    const std::vector<good_case> cases = {
        {"empty", {}, {}},
        {"only a length", length_prefix(16), bytes_t(16, 0)},
        {"one zero word before two literals", testing::concat({length_prefix(12), le32(0x00010002U), le32(0x11223344U),
                                                                le32(0x55667788U)}),
         testing::concat({bytes_t(4, 0), le32(0x11223344U), le32(0x55667788U)})},
        {"an empty run at the end", testing::concat({length_prefix(4), le32(0x00000001U), le32(7), le32(0)}),
         le32(7)},
        {"two runs padded",
         testing::concat({length_prefix(20), le32(0x00000001U), le32(1), le32(0x00020001U), le32(2)}),
         testing::concat({le32(1), bytes_t(8, 0), le32(2), bytes_t(4, 0)})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(expand_stats_blob(c.blob), c.expected) << c.name;
    }
    logging::recording_log_sink_t sink;
    {
        const logging::scoped_minimum_level_t level(logging::log_level_t::debug);
        const logging::scoped_log_sink_t guard(&sink);
        (void)expand_stats_blob(cases[4].blob);
        (void)expand_stats_blob(cases[0].blob);
    }
    // The three numbers are the blob's size (8 + 16 bytes), the size after expanding the runs
    // (four words) and the announced length after padding. The list holds one text, so the empty
    // blob logged nothing.
    EXPECT_EQ(sink.texts(logging::log_level_t::debug), std::vector<std::string>{"Expanded blob from 24 -> 16 -> 20"});
}

TEST(expand_stats_blob, malformed_blobs_fail_before_growing) {
    struct bad_case {
        std::string name;
        bytes_t blob;
        std::string message;
    };
    // Each blob breaks one rule: a complete length field, a whole header word, literals that are
    // really present, output within the announced length, and a length within the cap. For
    // example, 0x00030000 asks for 12 zero bytes against a length of 8.
    const std::vector<bad_case> cases = {
        {"1 byte", {1}, "raw_data.size() >= 8"},
        {"7 bytes", bytes_t(7, 0), "raw_data.size() >= 8"},
        {"too many literal words", testing::concat({length_prefix(64), le32(0x00000003U), le32(1), le32(2)}),
         "((read_offset + (data_word_count * word_size))) <= raw_data.size()"},
        {"2 bytes where a header is due", testing::concat({length_prefix(64), bytes_t{0, 0}}),
         "(raw_data.size() - read_offset) >= word_size"},
        {"zero words beyond the actual length", testing::concat({length_prefix(8), le32(0x00030000U)}),
         "result.size() <= actual_length"},
        // A run of 65535 zero words announced against a length of 4: refused
        // before its 256 KiB are appended.
        {"literals beyond the actual length", testing::concat({length_prefix(4), le32(0xFFFF0001U), le32(9)}),
         "result.size() <= actual_length"},
        {"length above 64 MiB", length_prefix((64ULL << 20) + 1), "stats blob length 67108865 exceeds 64 MiB"},
        {"length of 2^63", length_prefix(1ULL << 63), "stats blob length 9223372036854775808 exceeds 64 MiB"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failure_of([&] { (void)expand_stats_blob(c.blob); }), c.message) << c.name;
    }
    // The cap is inclusive: exactly 64 MiB is accepted and yields only padding, while one byte
    // more is refused above.
    EXPECT_EQ(expand_stats_blob(length_prefix(64ULL << 20)).size(), 64ULL << 20);
}

TEST(classify_gpu_device_name, gives_the_statistics_layout_of_the_model) {
    struct name_case {
        std::string name;
        std::uint8_t expected;
    };
    // Matching is case-sensitive and works inside a longer name, as the "Acme" case shows. A
    // hyphen or a space may separate the two parts, an underscore may not, and 0 stands for no
    // match.
    const std::vector<name_case> cases = {
        {"Vantor-GZOR", 2}, {"Skyrel G8", 1},       {"Vantor G9-Pro", 2},   {"Vantor-G52", 0},
        {"vantor-gzor", 0}, {"Vantor-Lzor", 2},     {"Acme Skyrel-TQIP x", 1}, {"Vantor-Xzor", 0},
        {"Vantor_GZOR", 0}, {"", 0},
    };
    for (const auto& c : cases) {
        logging::recording_log_sink_t sink;
        // Starts at a value outside the expected results, so a call that never assigned it could
        // not pass as "no match".
        std::uint8_t result = 0xFF;
        {
            const logging::scoped_minimum_level_t level(logging::log_level_t::debug);
            const logging::scoped_log_sink_t guard(&sink);
            result = classify_gpu_device_name(c.name);
        }
        EXPECT_EQ(result, c.expected) << c.name;
        const auto debug = sink.texts(logging::log_level_t::debug);
        if (c.expected == 0) {
            EXPECT_EQ(debug, std::vector<std::string>{"Could not match GPU device name: " + c.name}) << c.name;
        } else {
            EXPECT_TRUE(debug.empty()) << c.name;
        }
    }
}

// A Mode0 blob of one 16-word record of device 1 (a blob of 64 bytes) whose
// word 3 is `value`.
bytes_t mode0_record(std::uint32_t value) {
    bytes_t blob(64, 0);
    const bytes_t word = le32(value);
    // Word 3 starts at byte 12, four bytes per word.
    std::copy(word.begin(), word.end(), blob.begin() + 12);
    return blob;
}

TEST(decode_neural_stats, decodes_raw_and_compact_blobs_through_the_parser) {
    // The fields are the session uid, the blob and its format, where 0 is raw and 1 is compact.
    const stats_data_t raw{7, mode0_record(5), 0};
    const auto result = decode_neural_stats(1, 42, raw, 1);
    ASSERT_TRUE(result.statistics.has_value());
    ASSERT_EQ(result.statistics->size(), 1U);
    const data_graph_entry_t& entry = result.statistics->front();
    EXPECT_EQ(entry.third, 0U);  // the batch number
    EXPECT_EQ(entry.byte_value, 3U);
    // Mode 1 fills the alternative holding plain words; mode 2 further down fills the one holding
    // pairs of field number and value.
    const auto& series = std::get<1>(entry.series);
    ASSERT_EQ(series.size(), 1U);
    EXPECT_EQ(series[0].first, 0U);  // the record's index
    std::vector<std::uint32_t> words(16, 0);
    words[3] = 5;
    EXPECT_EQ(series[0].values, words);
    EXPECT_EQ(result.carried_value, 42U);
    EXPECT_EQ(result.source_device, 1U);

    // The same record as a compact blob: three zero words, one literal.
    const stats_data_t compact{7, testing::concat({length_prefix(64), le32(0x00030001U), le32(5)}), 1};
    // Expansion gives 16 bytes and padding to 64 restores words 4 to 15, so the whole result must
    // equal that of the raw blob.
    EXPECT_EQ(decode_neural_stats(1, 42, compact, 1), result);

    // Mode 2 reads the tagged layout: words 1 to 29 as field values.
    bytes_t mode1(128, 0);
    const bytes_t tag = le32(0x10);
    std::copy(tag.begin(), tag.end(), mode1.begin());
    mode1[8] = 6;  // word 2
    const auto tagged = decode_neural_stats(1, 0, stats_data_t{7, mode1, 0}, 2);
    ASSERT_TRUE(tagged.statistics.has_value());
    const auto& rows = std::get<2>(tagged.statistics->at(0).series);
    ASSERT_EQ(rows.size(), 1U);
    // The tag word ends up in the upper half of the row's first number, 0x10 becoming 0x100000.
    EXPECT_EQ(rows[0].first, 0x10U << 16);
    ASSERT_EQ(rows[0].values.size(), 29U);
    // Field numbers start at 1, so position 1 holds field 2, whose value was set through byte 8.
    EXPECT_EQ(rows[0].values[1], (std::pair<std::uint8_t, std::uint32_t>{2, 6}));

    // An all-zero blob parses to an empty list, which is present.
    const auto empty = decode_neural_stats(2, 1, stats_data_t{7, bytes_t(64, 0), 0}, 1);
    ASSERT_TRUE(empty.statistics.has_value());
    EXPECT_TRUE(empty.statistics->empty());
}

TEST(decode_neural_stats, unexpected_modes_and_unknown_devices_give_nothing) {
    const stats_data_t raw{7, mode0_record(5), 0};
    // 0 and 3 lie just outside the two accepted modes. The result is fully default, so even the 42
    // passed in is dropped; the tracker fills a zero carried value from the dispatch's session.
    for (const std::uint64_t mode : {0ULL, 3ULL}) {
        logging::recording_log_sink_t sink;
        {
            const logging::scoped_log_sink_t guard(&sink);
            EXPECT_EQ(decode_neural_stats(1, 42, raw, mode), neural_stats_result_t{}) << mode;
        }
        EXPECT_EQ(sink.texts(logging::log_level_t::warn),
                  std::vector<std::string>{"Unexpected stats_mode from GPU layer"});
    }
    logging::recording_log_sink_t sink;
    {
        const logging::scoped_log_sink_t guard(&sink);
        // Source device 0 is what an unmatched device name yields. It gives the same default
        // result, but silently.
        EXPECT_EQ(decode_neural_stats(0, 42, raw, 1), neural_stats_result_t{});
    }
    EXPECT_TRUE(sink.entries().empty());
}

TEST(decode_neural_stats, broken_blobs_raise) {
    EXPECT_EQ(failure_of([] { (void)decode_neural_stats(1, 0, stats_data_t{7, mode0_record(1), 2}, 1); }),
              "Unexpected nxstats_data_format_t value");
    EXPECT_EQ(failure_of([] { (void)decode_neural_stats(1, 0, stats_data_t{7, bytes_t(3, 0), 1}, 1); }),
              "raw_data.size() >= 8");
    // These failures must surface as std::runtime_error, the type the tracker catches to turn a
    // bad blob into a report warning.
    const auto runtime_error_of = [](const stats_data_t& data) -> std::string {
        try {
            (void)decode_neural_stats(1, 0, data, 1);
        } catch (const std::runtime_error& error) {
            return error.what();
        }
        return "<no failure>";
    };
    EXPECT_EQ(runtime_error_of(stats_data_t{7, {}, 0}), "Stats blob is empty. Call initialize() first.");
    // 66 bytes is sixteen words and a half, so the blob cannot be split into whole words.
    EXPECT_EQ(runtime_error_of(stats_data_t{7, bytes_t(66, 0), 0}), "Stats blob size is not 4-byte aligned.");
}

}  // namespace
}  // namespace corlith::analysis::cam
