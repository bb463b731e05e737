/*
 * Checks the record decoder on hand-made bytes, then the directory and stream readers on a small
 * database. The decoder tests are tables: good records are compared as whole values, bad ones by
 * the text of their failure. The database test writes two files in a temporary directory, closes
 * them, and walks them again from the top directories down to single records. Keys and records are
 * written out of order on purpose, so that the expected order can only come from the reader.
 */
#include "analysis/cam/cam_input_streams.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cam_test_support.h"
#include "db/read/db_structure_base.h"
#include "db/write/db_structure_base.h"
#include "modules/db/src/testing/db_test_support.h"

namespace corlith::analysis::cam {
namespace {

using testing::bytes_t;
using testing::concat;
using testing::failure_of;
using testing::text_bytes;

TEST(cam_stream_record, every_tag_decodes_in_field_order) {
    // 0xFFFFFFFF in packed form: four bytes with seven set bits each and 0x0F for the top four
    // bits. The single byte 0x7F, which is -1, gives the same 32-bit value, and the cases below
    // use both.
    const bytes_t top = {0xFF, 0xFF, 0xFF, 0xFF, 0x0F};
    struct good_case {
        std::string name;
        bytes_t bytes;
        cam_stream_record_t expected;
    };
    // Integers are packed seven bits to a byte, lowest first, with bit 6 of the last byte as the
    // sign. The duration 100 is therefore 0xE4 0x00, since 0x64 alone would read as -28. The
    // colour 0x80 0xFE 0x03 is 0x7E * 128 + 3 * 16384 = 65280, or 0x00FF00. The cut name announces
    // ten bytes with four left, and the four are taken.
    const std::vector<good_case> cases = {
        {"view", concat({{0x00, 0xC5, 0x95, 0xD2, 0x09, 0x7F}, text_bytes("gpu")}),
         cam_view_definition_record_t{20220613, -1, "gpu"}},
        {"view with a cut name", {0x00, 0x01, 0x02, 0x0A, 'a', 'b', 'c', 'd'},
         cam_view_definition_record_t{1, 2, "abcd"}},
        {"track", concat({{0x01}, top, {0x03}, text_bytes("t")}), cam_track_definition_record_t{0xFFFFFFFFU, 3, "t"}},
        // Track before job in both job kinds.
        {"complete job", concat({{0x02, 0x05, 0x07, 0xE4, 0x00, 0x80, 0xFE, 0x03, 0x7F, 0x02, 0x01, 0x7F},
                                 text_bytes("n"), text_bytes("detail"), {0xEE}}),
         cam_complete_job_record_t{5, 7, 100, 0x00FF00, 0xFFFFFFFFU, {1, 0xFFFFFFFFU}, "n", "detail"}},
        {"job start", concat({{0x03, 0x05, 0x07, 0x00}, text_bytes("name"), text_bytes("")}),
         cam_job_start_record_t{5, 7, 0, "name", ""}},
        {"job end", {0x04, 0x07}, cam_job_end_record_t{7}},
        {"job end with -1", {0x04, 0x7F}, cam_job_end_record_t{0xFFFFFFFFU}},
        {"dependencies", {0x05, 0x09, 0x7F, 0x00}, cam_job_dependencies_record_t{9, 0xFFFFFFFFU, {}}},
    };
    for (const auto& c : cases) {
        // Whole records are compared, so two fields read in the wrong order show up whenever their
        // values differ.
        EXPECT_EQ(decode_cam_stream_record(c.bytes), c.expected) << c.name;
    }
}

TEST(cam_stream_record, malformed_records_fail) {
    struct bad_case {
        std::string name;
        bytes_t bytes;
        std::string message;
    };
    // The count 0x80 0x80 0x80 0x80 0x08 is 8 * 2^28 = 2^31 with at most three bytes behind it,
    // and must fail as a short chunk. The over-long integer has eleven bytes, while ten are enough
    // for 64 bits. In the cut colour, 0x80 announces another byte that never comes.
    const std::vector<bad_case> cases = {
        {"tag 6", {0x06, 0x00}, "Invalid index for tag list"},
        {"empty record", {}, "failed to unpack value; chunk too short"},
        {"job start cut in colour", {0x03, 0x05, 0x07, 0x80}, "failed to unpack value; chunk too short"},
        {"job end without job", {0x04}, "failed to unpack value; chunk too short"},
        {"2^31 dependencies",
         {0x05, 0x01, 0x02, 0x80, 0x80, 0x80, 0x80, 0x08, 0x01, 0x02, 0x03},
         "failed to unpack value; chunk too short"},
        {"2^31 dependencies of a complete job",
         {0x02, 0x01, 0x02, 0x03, 0x04, 0x05, 0x80, 0x80, 0x80, 0x80, 0x08, 0x01},
         "failed to unpack value; chunk too short"},
        {"over-long integer", {0x04, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00},
         "failed to unpack value; invalid encoding"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failure_of([&] { (void)decode_cam_stream_record(c.bytes); }), c.message) << c.name;
    }
    // The count is -1, which becomes the largest size when taken as unsigned. It surfaces as a
    // length error rather than as the failure the table checks for, hence the other helper.
    const bytes_t negative = {0x05, 0x01, 0x02, 0x7F};
    EXPECT_EQ(testing::length_error_of([&] { (void)decode_cam_stream_record(negative); }), "vector too long");
}

// The readers are templates over the root type, so the test can bring a key type of its own and
// cast the two directory keys to it.
enum class test_root_key_t : std::uint64_t {};
using write_root_t = db::write::db_root_base_t<test_root_key_t, db::write::single_threaded_writer_strategy_t>;
using read_root_t = db::read::db_root_base_t<test_root_key_t>;

TEST(cam_input_streams, directories_list_their_keys_in_order_and_streams_read_in_index_order) {
    const auto dir = db::testing::make_temp();
    const auto index_path = dir.path() / "index.db";
    const auto data_path = dir.path() / "data.db";
    const db::no_feature_flags_t flags;
    {
        auto root = write_root_t::create(flags, db::testing::open_sink(index_path), db::testing::open_sink(data_path));
        const auto cam = root->add_directory(test_root_key_t{cam_root_directory_key});
        // Virtual machines made 5 then 2; the CAM stream of VM 2 has its
        // definitions stream only.
        const auto vm5 = cam.add_directory(5);
        const auto vm2 = cam.add_directory(2);
        const auto stream5 = vm5.add_directory(1);
        auto definitions = stream5.open_stream(0);
        auto jobs = stream5.open_stream(1);
        auto only = vm2.add_directory(0).open_stream(0);
        const bytes_t start = concat({{0x03, 0x05, 0x07, 0x00}, text_bytes("j"), text_bytes("")});
        const bytes_t end = {0x04, 0x07};
        const bytes_t track = concat({{0x01, 0x7F, 0x05}, text_bytes("t")});
        // A track record with parent -1, so track 5 has no parent. The same bytes serve both
        // virtual machines.
        definitions->write_record(0, 0, {}, track);
        // Written out of order: the reader gives index order.
        jobs->write_record(200, 1, {}, end);
        // The start of job 7 at time 100 is written after its end at time 200, and the reader must
        // still return the start first.
        jobs->write_record(100, 0, {}, start);
        only->write_record(0, 0, {}, track);
        auto metadata = root->add_directory(test_root_key_t{perfetto_render_stage_metadata_key});
        auto m9 = metadata.open_stream(9);
        // This stream stays without records, for the check of an empty reader at the end.
        auto m3 = metadata.open_stream(3);
        m9->write_record(0, 0, {}, end);
        // The streams are closed before the root, and the scope ends before the files are opened
        // for reading.
        for (auto* s : {&definitions, &jobs, &only, &m9, &m3}) {
            (*s)->close();
        }
        root->close();
    }
    const auto root = read_root_t::open(flags, index_path, data_path);
    const auto cam_id = root.find_top_directory(test_root_key_t{cam_root_directory_key});
    ASSERT_TRUE(cam_id.has_value());
    const vm_uid_key_set<read_root_t> vms = open_cam_directory(root, *cam_id);
    EXPECT_EQ(std::vector<vm_uid_t>(vms.begin(), vms.end()), (std::vector<vm_uid_t>{vm_uid_t{2}, vm_uid_t{5}}));

    const auto vm2 = open_vm_directory(root, vms.child_id(vm_uid_t{2}));
    const auto only = open_cam_stream_directory(root, vm2.child_id(0));
    EXPECT_EQ(std::vector<cam_view_stream_kind_t>(only.begin(), only.end()),
              std::vector<cam_view_stream_kind_t>{cam_view_stream_kind_t::definitions});
    // Asking for a key that is not there is a failure and not an empty result, so callers have to
    // look through the listed keys first.
    EXPECT_EQ(failure_of([&] { (void)only.child_id(cam_view_stream_kind_t::jobs); }), "child != children.end()");

    const auto vm5 = open_vm_directory(root, vms.child_id(vm_uid_t{5}));
    EXPECT_EQ(std::vector<cam_stream_counter_t>(vm5.begin(), vm5.end()), std::vector<cam_stream_counter_t>{1});
    const auto streams = open_cam_stream_directory(root, vm5.child_id(1));
    std::vector<cam_stream_record_t> jobs;
    // The stream is read to its end, so the size check below also catches a record that is
    // returned twice.
    for (auto reader = open_sorted_stream_reader(root, streams.child_id(cam_view_stream_kind_t::jobs));
         reader.valid(); reader.advance()) {
        jobs.push_back(decode_cam_stream_record(reader.bytes()));
    }
    ASSERT_EQ(jobs.size(), 2U);
    // std::get throws on the wrong alternative, so these lines check the order of the two records
    // as well as their fields.
    EXPECT_EQ(std::get<cam_job_start_record_t>(jobs[0]).job, 7U);
    EXPECT_EQ(std::get<cam_job_start_record_t>(jobs[0]).track, 5U);
    EXPECT_EQ(std::get<cam_job_end_record_t>(jobs[1]).job, 7U);

    const auto metadata_id = root.find_top_directory(test_root_key_t{perfetto_render_stage_metadata_key});
    ASSERT_TRUE(metadata_id.has_value());
    // Here the streams hang directly below the top directory with the VM as their key, without the
    // per-VM directories of the CAM tree.
    const auto per_vm = open_vm_stream_directory(root, *metadata_id);
    EXPECT_EQ(std::vector<vm_uid_t>(per_vm.begin(), per_vm.end()), (std::vector<vm_uid_t>{vm_uid_t{3}, vm_uid_t{9}}));
    // A stream with no records gives a reader with nothing to read.
    EXPECT_FALSE(open_sorted_stream_reader(root, per_vm.child_id(vm_uid_t{3})).valid());
    // A directory without children lists nothing.
    EXPECT_TRUE(open_vm_directory(root, per_vm.child_id(vm_uid_t{9})).keys().empty());
}

}  // namespace
}  // namespace corlith::analysis::cam
