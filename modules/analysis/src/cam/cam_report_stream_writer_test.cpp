/*
 * Runs real CAM report streams through a temporary database and checks both the exact bytes and
 * the values that come back. The fixture opens a report database with a CAM directory, a test
 * makes a numbered stream writer in it, and finish() closes everything and reopens the files for
 * reading. Two kinds of output are checked through separate helpers: metadata items, which keep
 * their written order, and job records, which are reached through a time index sorted by start and
 * sequence. A test must take the stream id before it calls finish(), because that call destroys
 * the writer.
 */
#include "analysis/cam/cam_report_stream_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "analysis/cam/cam_metadata.h"
#include "analysis/cam/cam_work_payload.h"
#include "analysis/images/warning_tracker.h"
#include "analysis/report_db/report_database.h"
#include "cam_test_support.h"
#include "core/filesystem_utils.h"
#include "db/codec/codec.h"
#include "db/read/db_l1_index_iterator.h"
#include "db/read/db_sorted_stream_reader.h"
#include "db/write/db_structure_base.h"

namespace corlith::analysis::cam {
namespace {

using testing::bytes_t;
using testing::failure_of;

// One metadata item as read back: the token selects the item's kind (0 for the view definition, 1
// for a job name) and the bytes are its encoded body. The bytes are copied into an owned buffer,
// so tests can keep them after the reader has gone.
struct item_bytes_t {
    std::uint64_t token;
    bytes_t bytes;
};

class cam_report_stream_writer_test : public ::testing::Test {
protected:
    // Both database files lie in the fixture's own directory, so tests share no state. The id of
    // the CAM directory is kept because making a writer needs it, and so does looking a stream up
    // by its number.
    void SetUp() override {
        root_ = report_db::create_report_database(dir_.path() / "index.db", dir_.path() / "data.db");
        cam_directory_ = root_->add_directory(report_db::report_root_type_key_t::cam).id();
    }

    // Several writers may be open on the same root and directory as long as their numbers differ.
    std::unique_ptr<cam_report_stream_writer_t> make_writer(cam_stream_counter_t number = 0) {
        return make_cam_report_stream_writer(root_, cam_directory_, number);
    }

    /// Finishes the writer and the database and opens it for reading.
    report_db::report_db_reader_t finish(std::unique_ptr<cam_report_stream_writer_t>& writer) {
        // The order matters: finishing the stream writes the index entries still pending, which
        // needs the database open, and only then can the root be closed and the files be opened
        // for reading. The pointer is taken by reference, so the caller's writer is null
        // afterwards.
        writer->finish();
        writer.reset();
        root_->close();
        return report_db::open_report_database(dir_.path() / "index.db", dir_.path() / "data.db");
    }

    // Returns the items in the order in which they were committed, not sorted by token. Tests rely
    // on this to tell which write produced which item.
    static std::vector<item_bytes_t> items_of(const report_db::report_db_reader_t& reader, std::uint64_t stream_id) {
        std::vector<item_bytes_t> result;
        for (const auto& item : reader.items(stream_id)) {
            const auto bytes = reader.read(item.chunk.offset, item.chunk.size);
            result.push_back({item.value, bytes_t(bytes.begin(), bytes.end())});
        }
        return result;
    }

    // Walks the time index and copies out the record behind each entry, so the result is ordered
    // by start and then sequence, whatever order the records were written in.
    static std::vector<bytes_t> job_records_of(const report_db::report_db_reader_t& reader, std::uint64_t stream_id) {
        std::vector<bytes_t> result;
        for (auto records = db::read::open_sorted_stream_reader(reader, stream_id); records.valid();
             records.advance()) {
            result.emplace_back(records.bytes().begin(), records.bytes().end());
        }
        return result;
    }

    // Makes the same walk as job_records_of() but keeps the index entries, for tests that care
    // about timestamps and sequences rather than record contents.
    static std::vector<db::read::l1_index_entry_t> index_of(const report_db::report_db_reader_t& reader,
                                                           std::uint64_t stream_id) {
        std::vector<db::read::l1_index_entry_t> result;
        for (auto records = db::read::open_sorted_stream_reader(reader, stream_id); records.valid();
             records.advance()) {
            result.push_back(records.entry());
        }
        return result;
    }

    // Declared before root_, so the database writer is destroyed before the directory object that
    // its files lie in.
    temporary_directory_t dir_ = create_temporary_directory("lumetra-cam-writer-%%%%-%%%%-%%%%");
    std::shared_ptr<report_db::report_db_writer_t> root_;
    std::uint64_t cam_directory_ = 0;
};

// Pins the record layout: job, track, start, end, one byte for the index of the details
// alternative, then the fields of that alternative. Numbers are signed varints with seven bits to
// a byte, so 100 takes two bytes (E4 00): in a single byte its bit 6 would read as a minus sign.
// By contrast 42 fits in one byte, 2A.
TEST_F(cam_report_stream_writer_test, job_records_have_the_documented_bytes) {
    auto writer = make_writer();
    const std::uint64_t id = writer->stream_id();
    // The invalid uid is written as the unsigned value 0xFFFFFFFF, which takes five bytes (FF FF
    // FF FF 0F) and not the one byte that -1 would take. The empty string and the empty uid list
    // shrink to a zero length each.
    writer->write_job_record(100, 250, 1, 2, cam_plain_job_t{0, "", cam_invalid_uid, {}, 0});
    writer->write_job_record(1000, 1500, 7, 3, cam_frame_job_t{42});
    writer->write_job_record(2000, 2001, 1, 1, cam_plain_job_t{0, "", cam_invalid_uid, {}, 0x00FF00});
    // An end before the start is written as given.
    writer->write_job_record(3000, 10, 2, 2, cam_data_graph_session_job_t{1, 2, 3});
    writer->write_job_record(4000, 4000, 3, 4,
                             cam_plain_job_t{5, "dt", 9, {1, 0xFFFFFFFFU}, 7});
    // 64 is the smallest positive value that needs a second byte, C0 00, since bit 6 of the last
    // byte is the sign.
    writer->write_job_record(5000, 5001, 4, 4, cam_timeline_job_t{64, 1, cam_invalid_uid});
    writer->write_job_record(6000, 6001, 5, 4, cam_submission_job_t{1, 2, 300});
    // Covers the optional fields: the absent pair is a single 00, while the present -1 is 01
    // followed by 7F. The empty second byte list is a single 00 as well.
    writer->write_job_record(7000, 7001, 6, 4,
                             cam_data_graph_pipeline_job_t{1, 2, 3, "p", {0xAA}, {}, std::nullopt, -1});
    // Eight records took the sequences 0 to 7. The expected list below can follow the order of the
    // calls because the starts rise from 100 to 7000.
    EXPECT_EQ(writer->next_sequence(), 8U);
    const auto reader = finish(writer);
    const std::vector<bytes_t> expected = {
        {0x01, 0x02, 0xE4, 0x00, 0xFA, 0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x00, 0x00},
        {0x07, 0x03, 0xE8, 0x07, 0xDC, 0x0B, 0x02, 0x2A},
        {0x01, 0x01, 0xD0, 0x0F, 0xD1, 0x0F, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x00, 0x80, 0xFE, 0x03},
        {0x02, 0x02, 0xB8, 0x17, 0x0A, 0x05, 0x01, 0x02, 0x03},
        {0x03, 0x04, 0xA0, 0x1F, 0xA0, 0x1F, 0x00, 0x05, 0x02, 'd', 't', 0x09, 0x02, 0x01, 0xFF, 0xFF, 0xFF, 0xFF,
         0x0F, 0x07},
        {0x04, 0x04, 0x88, 0x27, 0x89, 0x27, 0x01, 0xC0, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F},
        {0x05, 0x04, 0xF0, 0x2E, 0xF1, 0x2E, 0x03, 0x01, 0x02, 0xAC, 0x02},
        {0x06, 0x04, 0xD8, 0x36, 0xD9, 0x36, 0x04, 0x01, 0x02, 0x03, 0x01, 'p', 0x01, 0xAA, 0x00, 0x00, 0x01, 0x7F},
    };
    EXPECT_EQ(job_records_of(reader, id), expected);
    // Job records add nothing to the stream's metadata items.
    EXPECT_TRUE(reader.items(id).empty());
}

// The writer reserves job_record_max_size() bytes before it encodes, so a bound that is too small
// would make valid records fail. The cases use values whose varints are as long as their type
// allows.
TEST_F(cam_report_stream_writer_test, reservations_cover_the_longest_records) {
    const std::vector<std::uint8_t> bytes(300, 0x80);
    // A nine-byte signed varint reaches only up to 2^62 - 1, so 1ULL << 62 already needs the full
    // ten bytes, as do INT64_MAX and INT64_MIN. A 32-bit value with its top bit set needs five.
    const std::vector<cam_job_details_t> cases = {
        cam_plain_job_t{0xFFFFFFFFU, std::string(300, 'x'), 0x80000000U,
                        std::vector<cam_job_uid_t>(50, 0xFFFFFFFFU), 0xFFFFFFFFU},
        cam_timeline_job_t{~0ULL >> 1, 1ULL << 63, 0x80000000U},
        cam_frame_job_t{1ULL << 62},
        cam_submission_job_t{~0ULL >> 1, ~0ULL >> 1, ~0ULL >> 1},
        cam_data_graph_pipeline_job_t{~0ULL >> 1, ~0ULL >> 1, ~0ULL >> 1, std::string(200, 'y'), bytes, bytes,
                                      std::pair<std::int64_t, std::int64_t>{INT64_MIN, INT64_MAX}, INT64_MIN},
        cam_data_graph_session_job_t{~0ULL >> 1, ~0ULL >> 1, ~0ULL >> 1},
    };
    for (const auto& details : cases) {
        bytes_t out(job_record_max_size(details));
        // encode_job_record() returns the part of the buffer it did not use, so the size of the
        // buffer minus the size of the rest is the true length of the record.
        const auto rest = encode_job_record(out, INT64_MIN, INT64_MAX, 0x80000000U, 0xFFFFFFFFU, details);
        // The record fits its reservation and needs every byte it used.
        bytes_t exact(out.size() - rest.size());
        EXPECT_TRUE(encode_job_record(exact, INT64_MIN, INT64_MAX, 0x80000000U, 0xFFFFFFFFU, details).empty());
        // With one byte missing the encoder has to throw and not cut the record short. The index
        // streamed below names the alternative that failed.
        bytes_t short_by_one(exact.size() - 1);
        EXPECT_EQ(failure_of([&] {
                      (void)encode_job_record(short_by_one, INT64_MIN, INT64_MAX, 0x80000000U, 0xFFFFFFFFU, details);
                  }),
                  "unexpected short write")
            << details.index();
    }
    // Each bound starts from 31 bytes: two 64-bit varints of 10, two 32-bit ones of 5 and the kind
    // byte. A timeline job adds 10 + 10 + 5 to reach 56, and a frame job adds 10 to reach 41.
    EXPECT_EQ(job_record_max_size(cam_timeline_job_t{}), 56U);
    EXPECT_EQ(job_record_max_size(cam_frame_job_t{}), 41U);
    // A plain job adds 35 bytes for its fixed part, then one for each character of its text (2)
    // and five for each listed uid (2 * 5 = 10).
    EXPECT_EQ(job_record_max_size(cam_plain_job_t{0, "ab", 0, {1, 2}, 0}), 31U + 35 + 2 + 10);
}

// Interning a new name writes a metadata item at once and returns the next id from 0; a known name
// returns its old id and writes nothing. The empty string is a name like others and gets id 2
// here. The table writes through the writer, so it must not be used after finish().
TEST_F(cam_report_stream_writer_test, job_names_get_ids_in_order_of_first_use) {
    auto writer = make_writer();
    const std::uint64_t id = writer->stream_id();
    cam_job_name_table_t table(*writer);
    EXPECT_EQ(intern_job_name(table, "abc"), 0U);
    EXPECT_EQ(intern_job_name(table, "abc"), 0U);
    EXPECT_EQ(intern_job_name(table, "abd"), 1U);
    EXPECT_EQ(intern_job_name(table, ""), 2U);
    EXPECT_EQ(intern_job_name(table, "abc"), 0U);
    // Sequences count job records. Metadata items leave them alone, as the view definition below
    // shows too.
    EXPECT_EQ(writer->next_sequence(), 0U);
    writer->write_view_definition(20220613, 5, "abcdef", -1);
    EXPECT_EQ(writer->next_sequence(), 0U);
    const auto reader = finish(writer);
    const auto items = items_of(reader, id);
    // Five calls to intern_job_name() left three name items, and the view definition written after
    // them comes last although its token is 0.
    ASSERT_EQ(items.size(), 4U);
    EXPECT_EQ(items[0].token, 1U);
    EXPECT_EQ(items[0].bytes, (bytes_t{0x00, 0x03, 'a', 'b', 'c'}));
    EXPECT_EQ(items[1].bytes, (bytes_t{0x01, 0x03, 'a', 'b', 'd'}));
    EXPECT_EQ(items[2].bytes, (bytes_t{0x02, 0x00}));
    EXPECT_EQ(items[3].token, 0U);
    EXPECT_EQ(items[3].bytes, (bytes_t{0xC5, 0x95, 0xD2, 0x09, 0x05, 0x06, 'a', 'b', 'c', 'd', 'e', 'f', 0x7F}));
    // A writer of metadata items only leaves no time-index block.
    EXPECT_TRUE(reader.l0_entries(id).empty());
}

// First encodes a block by hand to fix its bytes, then checks that a block made by the stream
// writer decodes to the same entries as the sorted reader gives.
TEST_F(cam_report_stream_writer_test, index_blocks_are_delta_encoded) {
    // The block format of the database writer, with the values of a stream
    // whose records lie at 4096, 4116 and 4134.
    std::vector<std::uint8_t> chunk;
    // The records lie back to back, so each offset is the previous offset plus the previous size:
    // 4096 + 20 = 4116 and 4116 + 18 = 4134.
    const db::write::l1_entry a{100, 0, 4096, 20};
    const db::write::l1_entry b{100, 1, 4116, 18};
    const db::write::l1_entry c{250, 2, 4134, 25};
    // The first entry has no predecessor and is stored in full. Later ones hold differences in
    // time, sequence, offset and size: b gives 0, 1, 20, -2 (00 01 14 7E) and c gives 150, 1, 18,
    // 7 (96 01 01 12 07). Decoding therefore has to start at the beginning of a block.
    db::write::encode_l1_entry(chunk, nullptr, a);
    db::write::encode_l1_entry(chunk, &a, b);
    db::write::encode_l1_entry(chunk, &b, c);
    EXPECT_EQ(chunk, (bytes_t{0xE4, 0x00, 0x00, 0x80, 0x20, 0x14, 0x00, 0x01, 0x14, 0x7E, 0x96, 0x01, 0x01, 0x12,
                              0x07}));

    auto writer = make_writer();
    const std::uint64_t id = writer->stream_id();
    writer->write_job_record(100, 100, 1, 1, cam_frame_job_t{1});
    writer->write_job_record(100, 100, 2, 1, cam_frame_job_t{2});
    // The end of 100 lies before the start of 250. The index uses the start alone, so the last key
    // of the block is 250.
    writer->write_job_record(250, 100, 3, 1, cam_frame_job_t{3});
    const auto reader = finish(writer);
    const auto blocks = reader.l0_entries(id);
    ASSERT_EQ(blocks.size(), 1U);
    // The block's keys are pairs of start and sequence. The sequence is needed as the minor part
    // because the first two records share the start 100.
    EXPECT_EQ(blocks[0].first_key.major, 100);
    EXPECT_EQ(blocks[0].first_key.minor, 0U);
    EXPECT_EQ(blocks[0].last_key.major, 250);
    EXPECT_EQ(blocks[0].last_key.minor, 2U);
    const auto entries = db::read::decode_l1_index_chunk(reader.read(blocks[0].chunk.offset, blocks[0].chunk.size));
    ASSERT_EQ(entries.size(), 3U);
    EXPECT_EQ(entries[2].timestamp, 250);
    EXPECT_EQ(entries[2].sequence, 2U);
    EXPECT_EQ(entries, index_of(reader, id));
}

// Records may arrive with falling starts: the writer notes that its pending entries are no longer
// sorted and sorts them when it writes the block.
TEST_F(cam_report_stream_writer_test, entries_out_of_order_are_sorted_when_written) {
    auto writer = make_writer();
    const std::uint64_t id = writer->stream_id();
    // An equal start keeps the order, since the rising sequence makes the later entry the greater
    // one.
    for (const std::int64_t start : {100, 200, 200}) {
        writer->write_job_record(start, start, 0, 0, cam_frame_job_t{0});
        EXPECT_TRUE(writer->entries_sorted());
    }
    writer->write_job_record(150, 150, 0, 0, cam_frame_job_t{0});
    EXPECT_FALSE(writer->entries_sorted());
    EXPECT_EQ(writer->pending_entries(), 4U);
    // Writes the block by hand before finish(), which then has nothing pending and adds no second
    // block.
    writer->write_time_index_block();
    EXPECT_EQ(writer->pending_entries(), 0U);
    const auto reader = finish(writer);
    const auto blocks = reader.l0_entries(id);
    ASSERT_EQ(blocks.size(), 1U);
    const auto entries = db::read::decode_l1_index_chunk(reader.read(blocks[0].chunk.offset, blocks[0].chunk.size));
    std::vector<std::pair<std::int64_t, std::uint64_t>> keys;
    for (const auto& entry : entries) {
        keys.emplace_back(entry.timestamp, entry.sequence);
    }
    // Sequence 3, written last with start 150, moves between 100 and 200. The two entries at 200
    // stay in the order of their sequences.
    EXPECT_EQ(keys, (std::vector<std::pair<std::int64_t, std::uint64_t>>{{100, 0}, {150, 3}, {200, 1}, {200, 2}}));
}

TEST_F(cam_report_stream_writer_test, pending_entries_are_flushed_by_count_and_by_span) {
    auto writer = make_writer();
    const std::uint64_t id = writer->stream_id();
    // 128 starts spanning 5,000,000 stay pending; the 129th flushes them.
    for (std::int64_t i = 0; i < 128; ++i) {
        writer->write_job_record(i == 127 ? 5000000 : i, 0, 0, 0, cam_frame_job_t{0});
    }
    EXPECT_EQ(writer->pending_entries(), 128U);
    // This record brings the pending entries to 129 and their span to 5,000,001. It goes out with
    // the block it triggers, so nothing is left pending.
    writer->write_job_record(5000001, 0, 0, 0, cam_frame_job_t{0});
    EXPECT_EQ(writer->pending_entries(), 0U);

    // Starts spanning at most 1,000,000 wait for the 262,144th entry.
    for (std::uint64_t i = 0; i < db::write::l1_flush_entry_count - 1; ++i) {
        writer->write_job_record(6000000 + static_cast<std::int64_t>(i % 1000000), 0, 0, 0, cam_frame_job_t{0});
    }
    EXPECT_EQ(writer->pending_entries(), db::write::l1_flush_entry_count - 1);
    writer->write_job_record(6000000, 0, 0, 0, cam_frame_job_t{0});
    EXPECT_EQ(writer->pending_entries(), 0U);
    // A start of 1 falls inside the time range of the first block, so the blocks overlap and the
    // reader has to merge them to give a sorted index.
    writer->write_job_record(1, 0, 0, 0, cam_frame_job_t{0});
    const auto reader = finish(writer);
    // The finishing wrote the last entry as a block of its own.
    EXPECT_EQ(reader.l0_entries(id).size(), 3U);
    const auto entries = index_of(reader, id);
    // 129 entries from the first block, the full count from the second and the single one from the
    // last: nothing is lost or doubled between flushes.
    EXPECT_EQ(entries.size(), 129U + db::write::l1_flush_entry_count + 1);
    EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end()));
}

// Numbers are unique within the directory. A second writer for number 3 fails while it is being
// made, even though the first is still open, and does not reopen or replace that stream.
TEST_F(cam_report_stream_writer_test, a_stream_number_is_used_once) {
    auto first = make_writer(3);
    auto other = make_writer(4);
    EXPECT_NE(first->stream_id(), other->stream_id());
    EXPECT_EQ(failure_of([&] { (void)make_writer(3); }), "inserted");
}

// An item is committed only after its encoder returns. The string needs 24 bytes, one for the
// length and 23 for the text, but the reservation has 4, so the encoder throws. The writer stays
// usable, and the name written next directly follows the view definition.
TEST_F(cam_report_stream_writer_test, a_failed_item_is_not_committed) {
    auto writer = make_writer();
    const std::uint64_t id = writer->stream_id();
    writer->write_view_definition(1, 2, "v", 3);
    const std::string message = failure_of([&] {
        (void)writer->write_metadata_item(2, 4, [](std::span<std::uint8_t> out) {
            return db::codec::pack_string(out, "too long for four bytes");
        });
    });
    EXPECT_EQ(message, "unexpected short write");
    cam_job_name_table_t table(*writer);
    EXPECT_EQ(intern_job_name(table, "n"), 0U);
    const auto reader = finish(writer);
    const auto items = items_of(reader, id);
    ASSERT_EQ(items.size(), 2U);
    EXPECT_EQ(items[0].token, 0U);
    EXPECT_EQ(items[1].bytes, (bytes_t{0x00, 0x01, 'n'}));
}

// Writes one stream with items of each token from 0 to 4 and two jobs, then feeds the items to the
// report's decoder to prove that both sides agree on the format.
TEST_F(cam_report_stream_writer_test, a_written_stream_reads_back_into_its_model) {
    auto writer = make_writer(7);
    const std::uint64_t id = writer->stream_id();
    writer->write_view_definition(20250602, 9, "gpulayers", 12);
    const auto track = [&](std::uint32_t uid, std::uint32_t parent, std::string_view name) {
        (void)writer->write_metadata_item(2, 20 + name.size(), [&](std::span<std::uint8_t> out) {
            out = db::codec::pack_signed_varint_u32(out, uid);
            out = db::codec::pack_signed_varint_u32(out, parent);
            return db::codec::pack_string(out, name);
        });
    };
    // The invalid uid as parent marks a top-level track. The second track names uid 1 as its
    // parent and so comes back as a child of "device".
    track(1, cam_invalid_uid, "device");
    track(2, 1, "queue");
    cam_job_name_table_t table(*writer);
    const std::uint32_t draw = intern_job_name(table, "draw");
    const cam_work_payload_t payload = render_pass_payload_t{{1, 2, 3, 4}, {{5, true, false, true}}};
    const std::vector<std::string> labels = {"main", "shadow"};
    (void)writer->write_metadata_item(
        3, 40 + work_payload_max_size(payload) + label_list_max_size(labels), [&](std::span<std::uint8_t> out) {
            out = db::codec::pack_signed_varint(out, std::int64_t{1});
            out = db::codec::pack_signed_varint(out, std::int64_t{42});
            out = db::codec::pack_signed_varint(out, std::int64_t{-1});
            out = db::codec::pack_signed_varint(out, std::int64_t{8});
            out = encode_work_payload(out, payload);
            return encode_label_list(out, labels);
        });
    (void)writer->write_metadata_item(4, 60, [&](std::span<std::uint8_t> out) {
        out = db::codec::pack_signed_varint(out, std::int64_t{5});
        out = db::codec::pack_optional_i64(out, 77);
        out = db::codec::pack_optional_i64(out, std::nullopt);
        out = db::codec::pack_optional_i64(out, 78);
        out = db::codec::pack_bool(out, true);
        return db::codec::pack_signed_varint_u32(out, 0xFFFFFFFFU);
    });
    writer->write_job_record(300, 400, 2, 2, cam_timeline_job_t{1, 5, cam_invalid_uid});
    writer->write_job_record(200, 400, 1, 2, cam_plain_job_t{draw, "", cam_invalid_uid, {}, 0});
    const auto reader = finish(writer);
    EXPECT_EQ(reader.find_stream(cam_directory_, 7), id);

    images::warning_tracker_t warnings;
    // One context serves the whole loop, because the model is built up item by item.
    report::cam_metadata_decode_context_t context{std::nullopt, warnings};
    std::vector<std::uint64_t> tokens;
    for (const auto& item : items_of(reader, id)) {
        tokens.push_back(item.token);
        report::decode_cam_metadata_item(item.token, item.bytes, context);
    }
    EXPECT_EQ(tokens, (std::vector<std::uint64_t>{0, 2, 2, 1, 3, 4}));
    ASSERT_TRUE(context.result.has_value());
    const auto& model = *context.result;
    EXPECT_EQ(model.view_uid, 20250602U);
    EXPECT_EQ(model.vm_uid, 9U);
    EXPECT_EQ(model.view_name, "gpulayers");
    EXPECT_EQ(model.process_utid, 12);
    ASSERT_EQ(model.tracks.size(), 1U);
    EXPECT_EQ(model.tracks[0].name, "device");
    ASSERT_EQ(model.tracks[0].children.size(), 1U);
    EXPECT_EQ(model.tracks[0].children[0].name, "queue");
    EXPECT_EQ(model.names.at(draw), "draw");
    // The -1 written as the third number comes back as the unsigned value with all 64 bits set.
    const report::cam_work_item_t expected_item{1, 42, 0xFFFFFFFFFFFFFFFFULL, 8, payload, labels};
    EXPECT_EQ(model.work_items.at(1), expected_item);
    EXPECT_EQ(model.context_keys.at(5), (report::context_key_t{77, std::nullopt, 78, 0xFFFFFFFFU}));
    EXPECT_TRUE(warnings.warnings.empty());

    // Job records come back in index order.
    const auto entries = index_of(reader, id);
    ASSERT_EQ(entries.size(), 2U);
    EXPECT_EQ(entries[0].timestamp, 200);
    EXPECT_EQ(entries[0].sequence, 1U);
    EXPECT_EQ(entries[1].timestamp, 300);
    EXPECT_EQ(entries[1].sequence, 0U);
}

// Converts to a plain job by throwing, which leaves a details value that
// holds no alternative.
struct throwing_details_t {
    operator cam_plain_job_t() const { throw std::runtime_error("no details"); }  // NOLINT
};

// emplace() destroys the held frame job before it builds the plain job, so the throwing conversion
// leaves the variant empty. Such a value has no kind to write, and the job has to be refused
// before space is reserved for it.
TEST_F(cam_report_stream_writer_test, details_without_an_alternative_fail_before_anything_is_written) {
    auto writer = make_writer();
    const std::uint64_t id = writer->stream_id();
    cam_job_details_t details = cam_frame_job_t{1};
    EXPECT_THROW(details.emplace<cam_plain_job_t>(throwing_details_t{}), std::runtime_error);
    ASSERT_TRUE(details.valueless_by_exception());
    EXPECT_EQ(failure_of([&] { writer->write_job_record(10, 20, 1, 1, std::move(details)); }),
              "Invalid index for tag list");
    // The sequence was taken; nothing was reserved or indexed.
    EXPECT_EQ(writer->next_sequence(), 1U);
    EXPECT_EQ(writer->pending_entries(), 0U);
    // The failed call used up sequence 0, so this record gets 1. Gaps in the sequence are
    // therefore possible, and the stream still reads back with its one good record.
    writer->write_job_record(30, 40, 2, 1, cam_frame_job_t{5});
    const auto reader = finish(writer);
    const auto entries = index_of(reader, id);
    ASSERT_EQ(entries.size(), 1U);
    EXPECT_EQ(entries[0].sequence, 1U);
    EXPECT_EQ(job_records_of(reader, id), (std::vector<bytes_t>{{0x02, 0x01, 0x1E, 0x28, 0x02, 0x05}}));
}

// A finished writer refuses both jobs and metadata items with an exception, and the refused job
// leaves no index entry waiting that could never be written.
TEST_F(cam_report_stream_writer_test, writing_after_finish_fails) {
    auto writer = make_writer();
    writer->finish();
    EXPECT_THROW(writer->write_job_record(0, 0, 0, 0, cam_frame_job_t{0}), std::exception);
    EXPECT_THROW(writer->write_view_definition(0, 0, "", 0), std::exception);
    EXPECT_EQ(writer->pending_entries(), 0U);
}

}  // namespace
}  // namespace corlith::analysis::cam
