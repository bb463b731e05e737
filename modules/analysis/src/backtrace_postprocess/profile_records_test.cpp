/*
 * Writes profile records through a report directory, closes the database, opens it again and
 * checks what the metadata reader makes of them. The fixture owns both ends of that round trip:
 * tests write through `directory`, then `read_back` turns the files into metadata and leaves the
 * raw tokens in `tokens` for checks on the encoded bytes. Nothing can be written after
 * `read_back`, because it gives up the writer. The batch tests compare buffered writing with
 * direct writing, byte for byte across whole database files. The remaining tests pin down texts
 * and assertion messages.
 */
#include "analysis/backtrace_postprocess/profile_records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/report/raw_profile_metadata.h"
#include "core/filesystem_utils.h"
#include "modules/analysis/src/backtrace_postprocess/report_records_test_support.h"
#include "modules/analysis/src/profile/profile_test_support.h"

namespace corlith::analysis::profile {
namespace {

using report::column_hierarchy_group_tag_t;
using report::column_type_t;

// A file that cannot be opened gives an empty vector rather than an error, so a caller comparing
// two results has to check that they hold something.
std::vector<std::uint8_t> read_file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The set name and the display name differ on purpose: counters can then be matched by either one,
// while the columns are expected to show the display name.
known_cpu_t cortex_row() {
    known_cpu_t row;
    row.counter_set_name = "ARMv8_Cortex_A53";
    row.display_name = "Cortex-A53";
    row.cpu_ids = {0x41d03};
    return row;
}

class ProfileRecords : public ::testing::Test {
protected:
    // The four counters cover the ways a name meets the catalog: key 7 uses the counter set name
    // with a `_cnt0` suffix, key 8 the display name with a suffix, key 9 matches no CPU, and key
    // 10 is the bare set name without a suffix.
    ProfileRecords() {
        add_counter(7, "ARMv8_Cortex_A53_cnt0", "Cache", "Refill", "Refills of the L1 cache", 0x03);
        add_counter(8, "Cortex-A53_cnt1", "Branch", "Mispredict", "By display name", 0x10);
        add_counter(9, "Mystery_cnt0", "Odd", "Thing", "Unknown CPU", 0x22);
        add_counter(10, "ARMv8_Cortex_A53", "Whole", "Name", "No suffix", 0x05);
        writer = report_db::create_report_database(dir_.path() / "index.db", dir_.path() / "data.db");
        directory = std::make_unique<profile_record_writer_t>(
            writer->add_directory(report_db::report_root_type_key_t::samples));
    }

    void add_counter(std::uint32_t key, std::string counter_name, std::string title, std::string name,
                     std::string description, std::uint64_t event) {
        auto record = std::make_shared<counter_record_t>();
        record->common.counter_name = std::move(counter_name);
        record->common.basic_properties.title = std::move(title);
        record->common.basic_properties.name = std::move(name);
        record->common.basic_properties.description = std::move(description);
        record->common.event_code = event;
        // The entry goes under machine 0, where the column writer looks a counter up; a counter
        // listed solely under another machine trips its assertion.
        counters.static_counters[static_cast<mostek_key_t>(key)][vm_uid_t{0}] = {record, 0};
    }

    /// Closes the database and reads the report directory's records back.
    report::raw_profile_metadata_t read_back() {
        // The directory goes before its writer is closed, and the writer is closed before the
        // reader opens the same two files. Both pointers are null afterwards, so a test calls this
        // once, after its last write.
        directory.reset();
        writer->close();
        writer.reset();
        reader = std::make_unique<report_db::report_db_reader_t>(
            report_db::open_report_database(dir_.path() / "index.db", dir_.path() / "data.db"));
        const auto list = test::profile_token_list(*reader);
        // Kept in the order the records were written, so `tokens[n]` is the n-th record a test
        // filed. A call that files nothing takes no index.
        tokens = list.tokens;
        cancellation_predicate_t cancel;
        auto metadata = report::build_raw_profile_metadata(counters, cancel, list, catalog);
        // A failed build is reported here without stopping the test; the caller then gets empty
        // metadata, and its own checks fail as well.
        EXPECT_TRUE(metadata);
        return metadata ? std::move(*metadata) : report::raw_profile_metadata_t{};
    }

    // Needs `read_back` first, since `reader` is null until then.
    std::vector<std::uint8_t> bytes_of(const report::profile_metadata_token_t& token) const {
        const auto span = reader->read(token.offset, token.length);
        return {span.begin(), span.end()};
    }

    // Declared first and therefore destroyed last, after the reader and writer that use files
    // inside it.
    temporary_directory_t dir_ = create_temporary_directory("lumetra-profile-records-%%%%-%%%%");
    db::read::db_counters_metadata_t counters;
    known_cpu_catalog_t catalog{{cortex_row()}};
    std::shared_ptr<report_db::report_db_writer_t> writer;
    std::unique_ptr<profile_record_writer_t> directory;
    std::unique_ptr<report_db::report_db_reader_t> reader;
    std::vector<report::profile_metadata_token_t> tokens;
};

// Each call's first value is the uid that the reader files the record under. The calls interleave
// several kinds, and each kind comes back in its own list in write order: the record for uid 8 is
// `image_symbols[1]`, with parent 7 and inlined subroutine 4.
TEST_F(ProfileRecords, SymbolAndImageRecordsReadBack) {
    write_profile_record_id(*directory, 5);
    // The top bit of the address is set, so this also checks that a value beyond the signed 64-bit
    // range comes back unchanged.
    write_profile_record_two_texts(*directory, 6, 0, "ext4", "ext4_read", 0xFFFF000012345678ULL);
    write_profile_record_two_texts(*directory, 9, 1, "", "", 77);
    write_profile_record_two_texts_b(*directory, 3, "libapp.so", "", 0xABCDEF);
    write_profile_record_five_values(*directory, 7, 0, 3, 12, 0);
    write_profile_record_five_values(*directory, 8, 7, 3, 12, 4);
    write_profile_record_three_values(*directory, 10, 1, 0x1000);
    write_profile_record_five_values_b(*directory, 11, 10, 1, 2, 0x1000);
    const auto metadata = read_back();

    EXPECT_EQ(metadata.bare_symbol_uids.count(global_symbol_uid_t{5}), 1U);
    ASSERT_EQ(metadata.kernel_symbols.size(), 2U);
    EXPECT_EQ(metadata.kernel_symbols[0].module_name, "ext4");
    EXPECT_EQ(metadata.kernel_symbols[0].symbol_name, "ext4_read");
    EXPECT_EQ(metadata.kernel_symbols[0].order_key, 0xFFFF000012345678ULL);
    EXPECT_EQ(metadata.kernel_symbols[1].symbol_name, "");
    EXPECT_EQ(metadata.kernel_symbols[1].order_key, 77U);
    ASSERT_EQ(metadata.images.count(3), 1U);
    EXPECT_EQ(metadata.images.at(3).image_name, "libapp.so");
    EXPECT_EQ(metadata.images.at(3).image_identity, 0xABCDEFU);
    ASSERT_EQ(metadata.image_symbols.size(), 2U);
    EXPECT_EQ(metadata.image_symbols[1].parent_uid, global_symbol_uid_t{7});
    EXPECT_EQ(metadata.image_symbols[1].inlined_subroutine_uid, 4U);
    ASSERT_EQ(metadata.jit_symbols.size(), 2U);
    EXPECT_EQ(metadata.jit_symbols[0].order_key, 0x1000U);
    EXPECT_EQ(metadata.jit_symbols[1].parent_uid, global_symbol_uid_t{10});

    // A small uid takes one byte; the empty-text kernel symbol holds the two
    // values, two zero lengths and the third value.
    EXPECT_EQ(tokens[0].length, 1U);
    // 77 is 0x4D, whose bit 6 would read as a sign. It is therefore written as 0xCD (0x4D plus the
    // continuation bit) followed by 0x00, while 9 and 1 fit in one byte each.
    EXPECT_EQ(bytes_of(tokens[2]), (std::vector<std::uint8_t>{9, 1, 0, 0, 0xCD, 0x00}));  // 77 needs a sign byte
}

/// The symbol records of a small profile, to the directory or to a batch.
template <typename Out>
void write_symbol_sequence(Out& out) {
    write_profile_record_two_texts(out, 6, 0, "ext4", "ext4_read", 0xFFFF000012345678ULL);
    write_profile_record_two_texts_b(out, 3, "libapp.so", "entry", 0xABCDEF);
    // Uids from 7 to 299 pass the point where one byte no longer holds them (64), so record
    // lengths vary. Every third uid has a parent and an inlined subroutine: uid 9 gets parent 8
    // and subroutine 9, uid 8 gets 0 for both.
    for (std::uint64_t uid = 7; uid < 300; ++uid) {
        write_profile_record_five_values(out, uid, uid % 3 == 0 ? uid - 1 : 0, 3, uid * 5, uid % 3 == 0 ? uid : 0);
    }
    write_profile_record_id(out, 5);
    // A single record longer than the 1000 and 2900 byte thresholds used by the batch test.
    write_profile_record_two_texts_b(out, 4, std::string(3000, 'x'), "", 1);
    write_profile_record_three_values(out, 400, 1, 0x1000);
    write_profile_record_five_values_b(out, 401, 400, 1, 2, 0x1000);
}

TEST(ProfileRecordBatch, FilesTheRecordsTheDirectoryGetsOneByOne) {
    const temporary_directory_t dir = create_temporary_directory("lumetra-profile-batch-%%%%-%%%%");
    // Writes one complete database into its own folder and returns the bytes of both files.
    // Without `flush_bytes` the records go straight to the directory; with it they pass through a
    // batch of that threshold.
    const auto write = [&](const std::string& name, std::optional<std::size_t> flush_bytes) {
        const auto folder = dir.path() / name;
        std::filesystem::create_directories(folder);
        auto writer = report_db::create_report_database(folder / "index.db", folder / "data.db");
        {
            const profile_record_writer_t directory =
                writer->add_directory(report_db::report_root_type_key_t::samples);
            if (flush_bytes) {
                profile_record_batch_t batch(directory, *flush_bytes);
                write_symbol_sequence(batch);
                // Has to be called before the batch goes out of scope, because a batch drops what
                // it still holds.
                batch.flush();
                EXPECT_EQ(batch.held(), 0U);
            } else {
                write_symbol_sequence(directory);
            }
            // A record after the batch comes after its records.
            write_profile_record_id(directory, 999);
        }
        writer->close();
        return std::pair(read_file_bytes(folder / "index.db"), read_file_bytes(folder / "data.db"));
    };
    const auto one_by_one = write("one", std::nullopt);
    // Guards the comparisons below: two unreadable files would otherwise compare equal as empty
    // vectors.
    ASSERT_FALSE(one_by_one.first.empty());
    // Flushed after every record, every few, in the middle of the long
    // record, and only at the end.
    for (const std::size_t flush_bytes : {std::size_t{1}, std::size_t{7}, std::size_t{1000}, std::size_t{2900},
                                          profile_record_batch_t::default_flush_bytes}) {
        SCOPED_TRACE(flush_bytes);
        const auto batched = write("batch-" + std::to_string(flush_bytes), flush_bytes);
        // Equal index files mean that keys, offsets and order agree too, not just the payload in
        // the data file.
        EXPECT_EQ(batched.first, one_by_one.first);
        EXPECT_EQ(batched.second, one_by_one.second);
    }
}

TEST_F(ProfileRecords, ABatchHoldsRecordsUntilFlushedAndDropsWhatIsLeft) {
    {
        profile_record_batch_t batch(*directory);
        write_profile_record_id(batch, 5);
        write_profile_record_five_values(batch, 7, 0, 3, 12, 0);
        // Two small records stay below the default threshold, so nothing has been flushed on its
        // own yet.
        EXPECT_EQ(batch.held(), 2U);
        batch.flush();
        // Still held when the scope ends. Destroying the batch discards it, so uid 6 is missing
        // below and two tokens remain, for uids 5 and 7.
        write_profile_record_id(batch, 6);
        EXPECT_EQ(batch.held(), 1U);
    }
    const auto metadata = read_back();
    EXPECT_EQ(metadata.bare_symbol_uids.count(global_symbol_uid_t{5}), 1U);
    EXPECT_EQ(metadata.bare_symbol_uids.count(global_symbol_uid_t{6}), 0U);
    ASSERT_EQ(metadata.image_symbols.size(), 1U);
    EXPECT_EQ(tokens.size(), 2U);
}

// The numbers after `counters` are the column group, the counter key and the column uid; the flag
// tells a sampling counter from a plain value. With true, the column is a sample counter that
// counts for the row filter; with false, it is a number tagged as a raw counter.
TEST_F(ProfileRecords, ColumnRecordsReadBackAsTheirColumns) {
    write_periodic_samples_column(*directory, 2, 0);
    write_off_cpu_column(*directory, 0, 4, context_switch_reason_t::wait_event);
    write_counter_column_record(*directory, counters, 12, 7, 1, true, catalog);
    write_counter_column_record(*directory, counters, 2, 8, 2, false, catalog);
    write_counter_column_record(*directory, counters, 2, 9, 3, false, catalog);
    write_counter_column_record(*directory, counters, 2, 10, 5, false, catalog);
    write_counter_column_record(*directory, counters, 2, 99, 6, false, catalog);  // unknown: nothing
    write_metric_column_record(*directory, 1, 0, 0);
    const auto metadata = read_back();
    // Eight calls give seven records, because counter key 99 is not in `counters` and is skipped
    // without an error.
    EXPECT_EQ(tokens.size(), 7U);

    const auto& periodic = metadata.column_groups.at(2).columns.at(profile::backtrace_column_uid_t{0});
    EXPECT_EQ(periodic.group_name, "Periodic Samples");
    EXPECT_EQ(periodic.title, "Periodic Samples");
    EXPECT_EQ(periodic.type, column_type_t::sample_counter);
    EXPECT_TRUE(periodic.counts_for_row_filter);
    EXPECT_TRUE(periodic.compatible_with_code_views);

    const auto& off_cpu = metadata.column_groups.at(0).columns.at(profile::backtrace_column_uid_t{4});
    EXPECT_EQ(off_cpu.group_name, "Off-CPU");
    EXPECT_EQ(off_cpu.title, "Wait on Event");
    EXPECT_EQ(off_cpu.description,
              "Cumulative time (nanoseconds) that the process was not running on the CPU due to wait_event");
    EXPECT_EQ(off_cpu.type, column_type_t::number);
    EXPECT_FALSE(off_cpu.compatible_with_code_views);

    const auto& sampling = metadata.column_groups.at(12).columns.at(profile::backtrace_column_uid_t{1});
    EXPECT_EQ(sampling.cpu_name, "Cortex-A53");
    EXPECT_EQ(sampling.title, "Cache: Refill");
    EXPECT_EQ(sampling.type, column_type_t::sample_counter);
    EXPECT_EQ(sampling.hierarchy_group_tag, column_hierarchy_group_tag_t::plain);
    EXPECT_TRUE(sampling.counts_for_row_filter);

    const auto& by_display = metadata.column_groups.at(2).columns.at(profile::backtrace_column_uid_t{2});
    EXPECT_EQ(by_display.cpu_name, "Cortex-A53");
    EXPECT_EQ(by_display.hierarchy_group_tag, column_hierarchy_group_tag_t::raw_counters);
    EXPECT_FALSE(by_display.counts_for_row_filter);
    EXPECT_EQ(by_display.type, column_type_t::number);

    // A counter whose CPU is unknown still gets its column, with an empty CPU name.
    const auto& unknown = metadata.column_groups.at(2).columns.at(profile::backtrace_column_uid_t{3});
    EXPECT_EQ(unknown.cpu_name, "");
    EXPECT_EQ(metadata.column_groups.at(2).columns.at(profile::backtrace_column_uid_t{5}).cpu_name, "Cortex-A53");

    EXPECT_EQ(metadata.column_groups.at(1).metric_sample_counter_uid, profile::backtrace_column_uid_t{0});

    // CPU id and event value end each counter record: the known CPU's first
    // id and the counter's event, or 0 and 0 for an unknown CPU.
    const auto ends_with = [](const std::vector<std::uint8_t>& bytes, const std::vector<std::uint8_t>& tail) {
        // The size check comes first, since stepping back by the tail's length from the end of a
        // shorter record would leave the vector.
        return bytes.size() >= tail.size() && std::equal(tail.begin(), tail.end(), bytes.end() - tail.size());
    };
    // 0x41d03 splits into 7-bit groups from the low end: 0x03, 0x3A and 0x10. The first two carry
    // the continuation bit, giving 0x83, 0xBA, 0x10; the last byte is event 0x03.
    EXPECT_TRUE(ends_with(bytes_of(tokens[2]), {0x83, 0xBA, 0x10, 0x03}));  // 0x41d03, 3
    // Counter 9 was set up with event 0x22, yet 0 is stored, as the event is dropped together with
    // the unknown CPU id.
    EXPECT_TRUE(ends_with(bytes_of(tokens[4]), {1, 0, 0}));               // tag byte, 0, 0
}

TEST_F(ProfileRecords, ReasonTextsAndInvalidReasons) {
    std::ostringstream out;
    write_off_cpu_description_prefix(out);
    write_context_switch_reason(out, context_switch_reason_t::wait_io);
    EXPECT_EQ(out.str(), "Cumulative time (nanoseconds) that the process was not running on the CPU due to wait_io");
    // 7 lies outside the reasons the writer accepts, and it must fail rather than file a column
    // with a made-up text.
    EXPECT_EQ(test::assertion_text(
                  [&] { write_off_cpu_column(*directory, 0, 1, static_cast<context_switch_reason_t>(7)); }),
              "Invalid context switch reason");
}

// Differs from the unknown key 99 above: here the key exists, but under machine 1 alone, and that
// is an assertion instead of a silent skip. The expected text is the asserted expression itself,
// so renaming `metadata_it` in the writer changes this result.
TEST_F(ProfileRecords, ACounterWithoutMachineZeroEntryFails) {
    counters.static_counters[static_cast<mostek_key_t>(20)][vm_uid_t{1}] = {std::make_shared<counter_record_t>(), 0};
    EXPECT_EQ(test::assertion_text([&] { write_counter_column_record(*directory, counters, 2, 20, 1, false, catalog); }),
              "metadata_it != it->second.end()");
}

}  // namespace
}  // namespace corlith::analysis::profile
