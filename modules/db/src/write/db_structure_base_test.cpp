/*
 * Exercises the writing side of the database, mainly by producing real index.db and data.db files
 * in a temporary directory and then comparing their raw bytes or opening them with the reader.
 * `structure_test` supplies paths, flags and reopening; `index_test` adds one directory and one
 * stream, so that its tests can feed records and watch when index chunks are flushed. The normal
 * order is to close the stream, then the root, then reopen; a few tests break that order on
 * purpose. Ids are handed out in creation order from 2 on, and several tests spell out those ids
 * and the record bytes as literals, so changing the creation order or the record layout means
 * changing the expectations too.
 */
#include "db/write/db_structure_base.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/codec/packed_int.h"
#include "core/logging/recording_log_sink.h"
#include "db/read/db_l1_index_iterator.h"
#include "db/read/db_metadata_file.h"
#include "db/read/db_structure_base.h"
#include "modules/db/src/testing/db_test_support.h"

namespace corlith::db::write {
namespace {

using testing::assertion_text;
using testing::bytes_t;

// The numbers are written to index.db as the keys of top directories: `scheduler` (12) is the 0x0C
// in the expected and spoiled records below, so renumbering it breaks them.
enum class test_root_key_t : std::uint64_t { scheduler = 12, backtrace = 5 };

using root_t = db_root_base_t<test_root_key_t, single_threaded_writer_strategy_t>;
using read_root_t = read::db_root_base_t<test_root_key_t>;

/// The packed values of `bytes`, read one after another as signed 64-bit.
std::vector<std::int64_t> packed_values(std::span<const std::uint8_t> bytes) {
    std::vector<std::int64_t> values;
    while (!bytes.empty()) {
        // Decodes one value at the front of the span and reports how many bytes it took, which is
        // the step to the next value. Bytes that end inside a value are not handled here.
        const auto one = unpack_int<std::int64_t>(bytes);
        values.push_back(one.value);
        bytes = bytes.subspan(one.length);
    }
    return values;
}

class structure_test : public ::testing::Test {
protected:
    std::shared_ptr<root_t> make_root() {
        return root_t::create(flags_, testing::open_sink(index_path()), testing::open_sink(data_path()));
    }
    [[nodiscard]] std::filesystem::path index_path() const { return dir_.path() / "index.db"; }
    [[nodiscard]] std::filesystem::path data_path() const { return dir_.path() / "data.db"; }
    // Returns index.db without its first 24 bytes, leaving the metadata records. The file must
    // already hold those 24 bytes, and records still buffered by the writer are not seen, so close
    // the root or flush the metadata file first.
    [[nodiscard]] bytes_t records() const {
        const bytes_t all = testing::read_file(index_path());
        return bytes_t(all.begin() + 24, all.end());
    }
    // Opens with the same flags the files were written with; the reader refuses flags that do not
    // match, as the end of `reader_checks_reach_the_written_records` shows.
    [[nodiscard]] read_root_t reopen() const { return read_root_t::open(flags_, index_path(), data_path()); }

    temporary_directory_t dir_ = testing::make_temp();
    dbgen_feature_flags_t flags_{true, true, true, true, true};
};

TEST_F(structure_test, ids_start_at_two_and_directories_are_found_again) {
    auto root = make_root();
    const auto scheduler = root->add_directory(test_root_key_t::scheduler);
    EXPECT_EQ(scheduler.id(), 2U);
    // Adding an existing top directory again is no error: it gives back the directory already
    // there and uses up no id. A second stream under a used key is refused instead.
    EXPECT_EQ(root->add_directory(test_root_key_t::scheduler).id(), 2U);
    auto stream = scheduler.open_stream(0);
    EXPECT_EQ(stream->id(), 3U);
    EXPECT_EQ(assertion_text([&] { (void)scheduler.open_stream(0); }), "inserted");
    // A directory and a stream may share (parent, key).
    EXPECT_EQ(scheduler.add_directory(0).id(), 4U);
    stream->close();
    root->close();
    // The refused stream took no id and wrote no record.
    EXPECT_EQ(records(), (bytes_t{0x01, 0x00, 0x0C, 0x00, 0x02, 0x01, 0x02, 0x00, 0x01, 0x03, 0x01, 0x02, 0x00,
                                  0x00, 0x04}));
}

TEST_F(structure_test, keyed_items_and_streams_read_back) {
    {
        auto root = make_root();
        const auto top = root->add_directory(test_root_key_t::backtrace);
        const auto vm = top.add_directory(64);
        // Reserves an item made of the prefix 0xEE and ten more bytes that the caller fills in
        // place.
        auto room = vm.item_buffer()->allocate(bytes_t{0xEE}, 10);
        std::fill(room.begin(), room.end(), 0x11);
        // The second argument is the number of reserved bytes left unused, not the number written:
        // 10 - 4 = 6 bytes of 0x11 stay behind the prefix, which makes the item of 7 bytes
        // expected below.
        vm.commit_item(77, 4);
        (void)vm.write_item(78, bytes_t{1, 2, 3});
        auto stream = vm.open_stream(9);
        (void)stream->write_record(5, 0, {}, bytes_t{0x42});
        stream->close();
        root->close();
    }
    const auto db = reopen();
    const auto top = db.find_top_directory(test_root_key_t::backtrace);
    ASSERT_TRUE(top.has_value());
    const auto vm = db.find_directory(*top, 64);
    ASSERT_TRUE(vm.has_value());
    EXPECT_EQ(db.directories_of(*top).size(), 1U);
    // Key 9 under this directory belongs to a stream, and directories and streams are looked up
    // separately, so the directory lookup finds nothing.
    EXPECT_FALSE(db.find_directory(*vm, 9).has_value());
    const auto stream = db.find_stream(*vm, 9);
    ASSERT_TRUE(stream.has_value());
    EXPECT_EQ(db.streams_of(*vm).size(), 1U);
    // Asking for the directories below a stream, or for the streams directly below the root, ends
    // in an assertion, not in an empty list.
    EXPECT_EQ(assertion_text([&] { (void)db.directories_of(*stream); }), "parents_it != map.end()");
    EXPECT_EQ(assertion_text([&] { (void)db.streams_of(db_root_id); }), "parents_it != map.end()");

    const auto items = db.items(*vm);
    ASSERT_EQ(items.size(), 2U);
    EXPECT_EQ(items[0].value, 77U);
    const auto first = db.read(items[0].chunk.offset, items[0].chunk.size);
    EXPECT_EQ(bytes_t(first.begin(), first.end()), (bytes_t{0xEE, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11}));
    EXPECT_EQ(items[1].value, 78U);
    const auto second = db.read(items[1].chunk.offset, items[1].chunk.size);
    EXPECT_EQ(bytes_t(second.begin(), second.end()), (bytes_t{1, 2, 3}));

    // Follows the whole path to a timed record: the l0 entry from index.db gives the place of an
    // index chunk in data.db, the chunk decodes to l1 entries, and each of those gives the offset
    // and size of a record.
    const auto l0 = db.l0_entries(*stream);
    ASSERT_EQ(l0.size(), 1U);
    read::db_l1_index_iterator it(*db.data(), l0);
    std::vector<read::l1_index_entry_t> entries;
    ASSERT_TRUE(it.next_chunk(entries));
    ASSERT_EQ(entries.size(), 1U);
    EXPECT_EQ(entries[0].timestamp, 5);
    const auto record = db.read(entries[0].offset, entries[0].size);
    EXPECT_EQ(bytes_t(record.begin(), record.end()), bytes_t{0x42});
    EXPECT_FALSE(it.next_chunk(entries));
}

/// One item of a batch: its value and size; its bytes count up from `seed`.
struct batch_item_t {
    std::uint64_t value;
    std::size_t size;
    std::uint8_t seed;
};

bytes_t item_bytes(const batch_item_t& item) {
    bytes_t bytes(item.size);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The cast wraps at 256, so long items repeat their pattern: with seed 5, byte 250 is 255
        // and byte 251 is 0 again.
        bytes[i] = static_cast<std::uint8_t>(item.seed + i);
    }
    return bytes;
}

struct batch_case_t {
    const char* name;
    std::vector<batch_item_t> items;
    /// Items written one by one before the batch, in either database.
    std::size_t written_before;
};

// Writes the items of `c` into a fresh database in `folder`, either one by one or, when `batched`,
// through one batch. Both ways take the same steps around the items, so the files can be compared
// byte for byte.
template <typename Root>
void write_batch_case(const std::filesystem::path& folder, const dbgen_feature_flags_t& flags,
                      const batch_case_t& c, bool batched) {
    std::filesystem::create_directories(folder);
    auto root = Root::create(flags, testing::open_sink(folder / "index.db"), testing::open_sink(folder / "data.db"));
    const auto top = root->add_directory(test_root_key_t::backtrace);
    const auto directory = top.add_directory(7);
    db_item_batch_t batch;
    for (std::size_t i = 0; i < c.items.size(); ++i) {
        const bytes_t bytes = item_bytes(c.items[i]);
        // With `batched` and `written_before` = 2, items 0 and 1 are written directly and the rest
        // are collected, so the batch has to continue behind items already in the directory.
        if (!batched || i < c.written_before) {
            (void)directory.write_item(c.items[i].value, bytes);
        } else {
            batch.add(c.items[i].value, bytes);
        }
    }
    // This call is made in both modes. In the one-by-one run the batch is empty here, so the
    // comparison also relies on an empty batch leaving nothing in the files.
    directory.write_items(batch);
    // What follows the batch lands after it.
    (void)directory.write_item(99, bytes_t{0xAB, 0xCD});
    root->close();
}

template <typename Root>
void expect_batches_write_what_single_items_write(const temporary_directory_t& dir,
                                                  const dbgen_feature_flags_t& flags) {
    // The cases cover items without bytes, repeated and descending values, the largest 64-bit
    // value and a batch of 40,000,003 bytes. The names become folder names, so they must be
    // distinct and valid in a path.
    const std::vector<batch_case_t> cases = {
        {"empty batch", {}, 0},
        {"one item", {{5, 3, 1}}, 0},
        {"empty items keep their place", {{1, 0, 0}, {2, 4, 9}, {3, 0, 0}, {4, 1, 7}}, 0},
        {"values out of order and repeated", {{9, 2, 1}, {2, 2, 2}, {9, 5, 3}, {0, 1, 4}}, 0},
        {"after items written one by one", {{1, 6, 1}, {2, 6, 2}, {3, 70, 3}, {4, 6, 4}}, 2},
        {"large values and sizes", {{~std::uint64_t{0}, 300, 5}, {1ULL << 40, 1, 6}, {127, 128, 7}}, 0},
        {"more than a staging chunk", {{1, 20000000, 1}, {2, 20000000, 2}, {3, 3, 3}}, 0},
    };
    for (const batch_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        const auto one = dir.path() / (std::string(c.name) + " one");
        const auto all = dir.path() / (std::string(c.name) + " all");
        write_batch_case<Root>(one, flags, c, false);
        write_batch_case<Root>(all, flags, c, true);
        // Equality of the files is stricter than reading back equal items: offsets, record order
        // and index bytes must agree too.
        EXPECT_EQ(testing::read_file(all / "index.db"), testing::read_file(one / "index.db"));
        EXPECT_EQ(testing::read_file(all / "data.db"), testing::read_file(one / "data.db"));

        // Read back: every item in order with its value and bytes.
        const auto db = read_root_t::open(flags, all / "index.db", all / "data.db");
        const auto top = db.find_top_directory(test_root_key_t::backtrace);
        // A failed ASSERT returns from this helper, which skips the remaining cases as well as the
        // removal of the folders at the end of the loop.
        ASSERT_TRUE(top.has_value());
        const auto directory = db.find_directory(*top, 7);
        ASSERT_TRUE(directory.has_value());
        const auto items = db.items(*directory);
        // The extra item is the one with value 99 that `write_batch_case` adds after the batch.
        ASSERT_EQ(items.size(), c.items.size() + 1);
        for (std::size_t i = 0; i < c.items.size(); ++i) {
            EXPECT_EQ(items[i].value, c.items[i].value) << i;
            const auto bytes = db.read(items[i].chunk.offset, items[i].chunk.size);
            EXPECT_EQ(bytes_t(bytes.begin(), bytes.end()), item_bytes(c.items[i])) << i;
        }
        EXPECT_EQ(items.back().value, 99U);
        // Drops both copies before the next case, since the largest case writes about 40 MB of
        // items into each folder.
        std::filesystem::remove_all(one);
        std::filesystem::remove_all(all);
    }
}

TEST_F(structure_test, a_batch_of_items_writes_what_the_items_one_by_one_write) {
    expect_batches_write_what_single_items_write<root_t>(dir_, flags_);
}

// Compares the multi-threaded strategy's batches with its own single items, not with the files of
// the single-threaded root. The writing itself is done from one thread.
TEST_F(structure_test, a_batch_of_items_of_a_shared_database_writes_what_the_items_one_by_one_write) {
    expect_batches_write_what_single_items_write<
        db_root_base_t<test_root_key_t, multi_threaded_writer_strategy_t>>(dir_, flags_);
}

TEST(item_batch, holds_items_in_order_and_clears) {
    db_item_batch_t batch;
    EXPECT_TRUE(batch.empty());
    batch.add(3, bytes_t{1, 2});
    // An item without bytes still takes a position, so the item added after it has index 2.
    batch.add(1, bytes_t{});
    batch.add(2, bytes_t{7});
    ASSERT_EQ(batch.size(), 3U);
    // Sum of the item sizes, 2 + 0 + 1; that it equals the number of items is a coincidence.
    EXPECT_EQ(batch.byte_size(), 3U);
    EXPECT_EQ(batch.value(0), 3U);
    EXPECT_EQ(bytes_t(batch.bytes(0).begin(), batch.bytes(0).end()), (bytes_t{1, 2}));
    EXPECT_TRUE(batch.bytes(1).empty());
    EXPECT_EQ(batch.value(2), 2U);
    EXPECT_EQ(bytes_t(batch.bytes(2).begin(), batch.bytes(2).end()), (bytes_t{7}));
    // Index 3 is one past the last item, the first index that must be refused.
    EXPECT_THROW((void)batch.bytes(3), std::out_of_range);
    batch.clear();
    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(batch.byte_size(), 0U);
}

// A tagged record is stored like a directory's item: its tag comes back as the item value, and
// `items` accepts the stream's id. Items keep the order of writing, so tag 2 stays ahead of tag 0,
// and the timed record written between them does not show up there.
TEST_F(structure_test, tagged_records_of_a_stream_are_its_items_beside_its_timed_records) {
    {
        auto root = make_root();
        auto stream = root->add_directory(test_root_key_t::scheduler).open_stream(0);
        (void)stream->write_tagged_record(2, bytes_t{7, 8});
        (void)stream->write_record(40, 0, {}, bytes_t{0x42});
        (void)stream->write_tagged_record(0, bytes_t{9});
        stream->close();
        EXPECT_THROW((void)stream->write_tagged_record(1, bytes_t{1}), std::exception);
        root->close();
    }
    const auto db = reopen();
    const auto stream = db.find_stream(*db.find_top_directory(test_root_key_t::scheduler), 0);
    ASSERT_TRUE(stream.has_value());
    const auto items = db.items(*stream);
    ASSERT_EQ(items.size(), 2U);
    EXPECT_EQ(items[0].value, 2U);
    const auto first = db.read(items[0].chunk.offset, items[0].chunk.size);
    EXPECT_EQ(bytes_t(first.begin(), first.end()), (bytes_t{7, 8}));
    EXPECT_EQ(items[1].value, 0U);
    const auto second = db.read(items[1].chunk.offset, items[1].chunk.size);
    EXPECT_EQ(bytes_t(second.begin(), second.end()), bytes_t{9});
    // Only the timed record is in the index.
    read::db_l1_index_iterator it(*db.data(), db.l0_entries(*stream));
    std::vector<read::l1_index_entry_t> entries;
    ASSERT_TRUE(it.next_chunk(entries));
    ASSERT_EQ(entries.size(), 1U);
    EXPECT_EQ(entries[0].timestamp, 40);
}

TEST_F(structure_test, reader_checks_reach_the_written_records) {
    // Databases made by this writer and then spoiled by hand.
    struct spoil_case {
        const char* name;
        bytes_t extra;
        const char* message;
    };
    // The bytes in `extra` are appended to a good file that already holds directory 2 (key 12
    // under the root) and stream 3 (key 0 under directory 2). "duplicate directory" therefore
    // repeats parent 0 with key 0x0C under the new id 9, "directory id as stream" claims id 2 for
    // a stream, and "l0 of a directory" is a kind-2 record naming id 2. If the setup below changes
    // its keys or order, these bytes must follow.
    const std::vector<spoil_case> cases = {
        {"metadata id", {0x01, 0x02, 0x07, 0x00, 0x01}, "corrupted db metadata contains metadata id"},
        {"root id", {0x01, 0x02, 0x07, 0x00, 0x00}, "corrupted db metadata contains root id"},
        {"stream under root", {0x01, 0x00, 0x07, 0x01, 0x09}, "corrupted db metadata contains stream parent id without hierarchy mapping"},
        {"duplicate directory", {0x01, 0x00, 0x0C, 0x00, 0x09}, "corrupted db metadata contains duplicate directory key"},
        {"duplicate stream", {0x01, 0x02, 0x00, 0x01, 0x09}, "corrupted db metadata contains duplicate stream key"},
        {"directory id as stream", {0x01, 0x02, 0x05, 0x01, 0x02}, "corrupted db metadata contains duplicate id used for directory and stream"},
        {"l0 of a directory", {0x02, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}, "corrupted db metadata contains l0 index entry without matching stream mapping"},
        {"orphan directory", {0x01, 0x30, 0x01, 0x00, 0x09}, "corrupted db metadata contains directory parent id without hierarchy mapping"},
        {"entry type", {0x01, 0x02, 0x01, 0x02, 0x09}, "unexpected metadata entry type"},
        {"cut record", {0x01, 0x02}, "failed to unpack value; chunk too short"},
    };
    {
        auto root = make_root();
        auto stream = root->add_directory(test_root_key_t::scheduler).open_stream(0);
        (void)stream->write_record(1, 0, {}, bytes_t{1});
        stream->close();
        root->close();
    }
    const bytes_t good = testing::read_file(index_path());
    // The unspoiled file has to open first; otherwise a failure below could come from the base
    // file and not from the appended record.
    EXPECT_NO_THROW((void)db_metadata_file_open(flags_, good));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bytes_t spoiled = good;
        spoiled.insert(spoiled.end(), c.extra.begin(), c.extra.end());
        // The whole message is compared, so rewording a check in the reader means editing the
        // table.
        EXPECT_EQ(assertion_text([&] { (void)db_metadata_file_open(flags_, spoiled); }), c.message);
    }
    // An unknown record kind is reported as a codec exception with a code, unlike the assertions
    // above, so it is tested apart from the table.
    bytes_t unknown_kind = good;
    unknown_kind.push_back(0x04);
    try {
        (void)db_metadata_file_open(flags_, unknown_kind);
        // Without this line the test would pass silently if the reader accepted the record and
        // nothing was thrown.
        ADD_FAILURE() << "kind 4 accepted";
    } catch (const codec_exception_t& error) {
        EXPECT_EQ(error.code().value(), 9);
    }
    // Flags the reader's object does not accept.
    bytes_t fewer_flags = good;
    // Byte 20 lies within the 24 bytes ahead of the records, so the records themselves stay intact
    // and the refusal comes from the changed flags.
    fewer_flags[20] = 0x0F;
    EXPECT_THROW((void)db_metadata_file_open(flags_, fewer_flags), codec_exception_t);
}

// Locals are destroyed in reverse order, which would end the stream before the root. The explicit
// `reset` turns that round: the stream's destructor runs after the test has given up its root and
// must still get its index chunk and l0 entry into the files.
TEST_F(structure_test, destructors_finish_what_was_left) {
    {
        auto root = make_root();
        auto stream = root->add_directory(test_root_key_t::scheduler).open_stream(0);
        (void)stream->write_record(1, 0, {}, bytes_t{7, 8});
        (void)root->add_directory(test_root_key_t::backtrace).write_item(3, bytes_t{9});
        // Neither is closed; the stream goes after the root.
        root.reset();
    }
    const auto db = reopen();
    // The ids follow the order of creation: scheduler directory 2, its stream 3, backtrace
    // directory 4. That is why the items are read from id 4 below.
    const auto stream = db.find_stream(2, 0);
    ASSERT_TRUE(stream.has_value());
    ASSERT_EQ(db.l0_entries(*stream).size(), 1U);
    const auto items = db.items(4);
    ASSERT_EQ(items.size(), 1U);
    EXPECT_EQ(db.read(items[0].chunk.offset, items[0].chunk.size)[0], 9);
}

TEST_F(structure_test, failures_in_destructors_are_logged_not_thrown) {
    logging::recording_log_sink_t log;
    // Installed outside the inner block, so it is still in place when the destructors at the end
    // of that block run and log.
    const logging::scoped_log_sink_t installed(&log);
    {
        auto root = make_root();
        auto stream = root->add_directory(test_root_key_t::scheduler).open_stream(0);
        (void)stream->write_record(1, 0, {}, bytes_t{7});
        root->close();  // the files are closed under the open stream
        // An explicit `close` passes the failure on to the caller, whereas the same failure met in
        // a destructor may only be logged.
        EXPECT_THROW(stream->close(), output_stream_failure_t);
        auto second = make_root();
        auto left_open = second->add_directory(test_root_key_t::scheduler).open_stream(0);
        (void)left_open->write_record(1, 0, {}, bytes_t{7});
        second->close();
    }
    const auto errors = log.texts(logging::log_level_t::error);
    // Two streams lost their files but one error is expected: the first stream already reported
    // its failure by throwing from `close`, while `left_open` meets it for the first time in its
    // destructor.
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_NE(errors[0].find("stream is closed"), std::string::npos) << errors[0];
}

// The record index.

class index_test : public structure_test {
protected:
    // Creates directory 2 and then stream 3. `stream_id_` relies on exactly this order.
    void SetUp() override {
        root_ = make_root();
        stream_ = root_->add_directory(test_root_key_t::scheduler).open_stream(0);
    }

    /// Indexes a one-byte record under (t, s).
    void add(std::int64_t t, std::uint64_t s) {
        // Keeps the low eight bits of the sequence, so a test can match a record to its entry as
        // long as its sequence numbers stay below 256.
        const std::uint8_t byte = static_cast<std::uint8_t>(s);
        (void)stream_->write_record(t, s, {}, std::span<const std::uint8_t>(&byte, 1));
    }

    // The stream goes first because closing it writes the pending entries, which needs the root's
    // files to be open.
    void finish() {
        stream_->close();
        root_->close();
    }

    /// The index chunks of the stream in the order written, decoded.
    std::vector<std::vector<read::l1_index_entry_t>> chunks() {
        const auto db = reopen();
        std::vector<std::vector<read::l1_index_entry_t>> result;
        const auto l0 = db.l0_entries(stream_id_);
        read::db_l1_index_iterator it(*db.data(), l0);
        std::vector<read::l1_index_entry_t> entries;
        // `next_chunk` replaces the contents of `entries` on each call, so every chunk is copied
        // out before the next one is decoded.
        while (it.next_chunk(entries)) {
            result.push_back(entries);
        }
        return result;
    }

    std::shared_ptr<root_t> root_;
    // Declared after `root_` and so destroyed before it; the inherited `dir_` goes last. Tests
    // that end without `finish()` depend on this order.
    std::shared_ptr<root_t::stream_type> stream_;
    db_id_t stream_id_ = 3;
};

TEST_F(index_test, out_of_order_keys_are_sorted_at_flush) {
    add(10, 0);
    add(20, 1);
    add(20, 2);
    EXPECT_TRUE(stream_->in_order());
    // Time 15 is behind the 20 already added, which clears the flag. The equal time of the two
    // entries before it did no harm, because their sequence rose from 1 to 2.
    add(15, 3);
    EXPECT_FALSE(stream_->in_order());
    finish();
    const auto all = chunks();
    ASSERT_EQ(all.size(), 1U);
    std::vector<std::pair<std::int64_t, std::uint64_t>> keys;
    for (const auto& e : all[0]) {
        keys.emplace_back(e.timestamp, e.sequence);
    }
    EXPECT_EQ(keys, (std::vector<std::pair<std::int64_t, std::uint64_t>>{{10, 0}, {15, 3}, {20, 1}, {20, 2}}));
    const auto db = reopen();
    const auto l0 = db.l0_entries(stream_id_);
    ASSERT_EQ(l0.size(), 1U);
    EXPECT_EQ(l0[0].first_key, (db_item_key_t{10, 0}));
    // The keys of an l0 entry are the bounds after sorting: the last key is (20, 2), although (15,
    // 3) was written last.
    EXPECT_EQ(l0[0].last_key, (db_item_key_t{20, 2}));
    // Every record's byte is its sequence number.
    for (const auto& e : all[0]) {
        EXPECT_EQ(db.read(e.offset, e.size)[0], e.sequence);
    }
}

TEST_F(index_test, a_smaller_sequence_at_the_same_time_clears_the_flag) {
    add(20, 5);
    add(20, 4);
    EXPECT_FALSE(stream_->in_order());
}

TEST_F(index_test, chunk_encoding_is_the_first_entry_then_differences) {
    // `append` adds an index entry for a given place without writing a record, so offsets and
    // sizes can be chosen freely. Nothing is stored at 4096 here, and only the index is read back.
    stream_->append(100, 0, {4096, 20});
    stream_->append(130, 1, {4116, 35});
    finish();
    const auto db = reopen();
    const auto l0 = db.l0_entries(stream_id_);
    ASSERT_EQ(l0.size(), 1U);
    EXPECT_EQ(l0[0].first_key, (db_item_key_t{100, 0}));
    EXPECT_EQ(l0[0].last_key, (db_item_key_t{130, 1}));
    const auto chunk = db.read(l0[0].chunk.offset, l0[0].chunk.size);
    // The first four values are the first entry as it is: time, sequence, offset, size. The next
    // four are the second entry less the first: 130 - 100 = 30, 1 - 0 = 1, 4116 - 4096 = 20 and 35
    // - 20 = 15.
    EXPECT_EQ(packed_values(chunk), (std::vector<std::int64_t>{100, 0, 4096, 20, 30, 1, 20, 15}));
    // The kind-2 record closes index.db: stream id, keys, chunk place.
    const bytes_t tail = records();
    std::vector<std::int64_t> expected = {2, 3, 100, 0, 130, 1, static_cast<std::int64_t>(l0[0].chunk.offset),
                                          static_cast<std::int64_t>(l0[0].chunk.size)};
    const auto all = packed_values(tail);
    ASSERT_GE(all.size(), expected.size());
    // Only the tail is compared, because the records of the directory and the stream come before
    // it.
    EXPECT_EQ(std::vector<std::int64_t>(all.end() - static_cast<std::ptrdiff_t>(expected.size()), all.end()), expected);
}

TEST_F(index_test, extreme_keys_round_trip) {
    const std::int64_t min = std::numeric_limits<std::int64_t>::min();
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    add(max, 1);
    // Sorted, this entry comes first and (0, 0) follows. The time difference 0 - min is 2^63,
    // which does not fit a signed 64-bit value, and the sequence falls from its maximum to 0, so
    // encoding and decoding must both wrap to restore the keys.
    add(min, std::numeric_limits<std::uint64_t>::max());
    add(0, 0);
    finish();
    const auto all = chunks();
    ASSERT_EQ(all.size(), 1U);
    ASSERT_EQ(all[0].size(), 3U);
    EXPECT_EQ(all[0][0].timestamp, min);
    EXPECT_EQ(all[0][0].sequence, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(all[0][2].timestamp, max);
}

TEST_F(index_test, wide_time_spans_flush_after_128_entries) {
    for (std::uint64_t i = 0; i < 128; ++i) {
        add(static_cast<std::int64_t>(i) * 15748, i);  // 127 * 15748 = 2,000,000 minus a little
    }
    // A wide span alone does not flush: the 128 entries so far already reach from 0 to 1,999,996.
    // This one brings the count to 129, and it goes into the flushed chunk itself, leaving nothing
    // pending.
    add(2000000, 128);
    EXPECT_EQ(stream_->pending_count(), 0U);  // the 129th flushed
    // Starts a new chunk, although its time lies before the end of the one just flushed. The
    // chunks then hold 129 and 1 entries.
    add(1, 129);
    EXPECT_EQ(stream_->pending_count(), 1U);
    finish();
    const auto all = chunks();
    ASSERT_EQ(all.size(), 2U);
    EXPECT_EQ(all[0].size() + all[1].size(), 130U);
}

TEST_F(index_test, spans_near_the_signed_limits_do_not_overflow) {
    const std::int64_t min = std::numeric_limits<std::int64_t>::min();
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    for (std::uint64_t i = 0; i < 128; ++i) {
        // The true span, max - min, is 2^64 - 1. Taken as a signed number it would be -1 and look
        // narrow, and the 129th entry would then not flush.
        add(i % 2 == 0 ? min : max, i);
    }
    EXPECT_EQ(stream_->pending_count(), 128U);
    add(0, 128);
    EXPECT_EQ(stream_->pending_count(), 0U);
}

TEST_F(index_test, narrow_time_spans_wait_for_262144_entries) {
    for (std::uint64_t i = 0; i < 262143; ++i) {
        stream_->append(7, i, {i * 64, 1});
    }
    EXPECT_EQ(stream_->pending_count(), 262143U);
    // This is entry 262,144. The span is just 1, so it is the count that forces the flush.
    stream_->append(8, 0, {0, 1});
    EXPECT_EQ(stream_->pending_count(), 0U);
    // After a flush the time span restarts from the next entry.
    for (std::uint64_t i = 0; i < 200; ++i) {
        stream_->append(2000000 + static_cast<std::int64_t>(i), i, {i * 64, 1});
    }
    // These 200 entries span only 199. Had the old start of 7 been kept, the span at the 129th
    // entry would be 2,000,121, wider than the 1,999,999 that is enough to flush in
    // `close_writes_one_more_chunk_and_entry`, and fewer entries would be pending.
    EXPECT_EQ(stream_->pending_count(), 200U);
}

TEST_F(index_test, closing_without_pending_entries_writes_nothing) {
    // The root is still open here, so the buffered hierarchy records must be pushed to index.db
    // before the file is read.
    root_->metadata_file()->flush();
    const auto before = records();
    ASSERT_EQ(before.size(), 10U);  // the two hierarchy records
    stream_->close();
    root_->close();
    EXPECT_EQ(records(), before);
    EXPECT_TRUE(reopen().l0_entries(stream_id_).empty());
    EXPECT_TRUE(testing::read_file(data_path()).empty());
}

TEST_F(index_test, close_writes_one_more_chunk_and_entry) {
    add(1, 0);
    add(2000000, 1);
    // Adds 127 entries to the two above, 129 in all, with times from 1 to 2,000,000, so the last
    // of them triggers the flush.
    for (std::uint64_t i = 2; i < 129; ++i) {
        add(5, i);
    }
    EXPECT_EQ(stream_->pending_count(), 0U);
    // Stays pending alone until `finish()`, where closing the stream writes it as the second chunk
    // with its own l0 entry.
    add(3, 200);
    finish();
    EXPECT_EQ(reopen().l0_entries(stream_id_).size(), 2U);
    // Further writes after closing are refused.
    EXPECT_THROW(add(4, 201), output_stream_failure_t);
}

}  // namespace
}  // namespace corlith::db::write
