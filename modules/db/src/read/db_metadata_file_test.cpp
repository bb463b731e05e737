/*
 * Feeds hand-built metadata files to the database reader and compares the tables, or the exact
 * error text, that come back. A builder starts from a valid 24-byte header and appends packed
 * records, raw bytes or single-byte overwrites. The bytes then go to one helper that returns the
 * parsed tables, or to another that turns success and both kinds of failure into one string. A bad
 * header or an unknown record kind is expected as a codec error, contradicting or cut-off records
 * as assertions, so the prefix of that string is part of what is tested.
 */
#include "db/read/db_metadata_file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace corlith::db {
namespace {

using bytes_t = std::vector<std::uint8_t>;

// Both paths are compared verbatim with the file name stored in the assertion's source location,
// so moving a header or changing how its path reaches the compiler changes the expected strings.
constexpr std::string_view reader_header = "modules/db/include/db/read/db_metadata_file.h";
constexpr std::string_view packed_int_header = "modules/core/include/core/codec/packed_int.h";

/// Signed LEB128, the form the database writer uses.
void append_packed(bytes_t& out, std::int64_t value) {
    // Emits 7 bits at a time, lowest first. 300 gives 0x2C with 2 left over, so 0xAC is written,
    // then 0x02.
    while (true) {
        const auto byte = static_cast<std::uint8_t>(value & 0x7F);
        // The shift keeps the sign, so a negative value settles at -1 and a non-negative one at 0;
        // the loop relies on reaching one of the two.
        value >>= 7;
        // The rest being 0 or -1 is not enough: bit 0x40 of the last byte is the sign the decoder
        // extends. 64 therefore needs two bytes, 0xC0 0x00, because 0x40 alone would read back as
        // -64, while -1 fits in the single byte 0x7F.
        const bool done = (value == 0 && (byte & 0x40) == 0) || (value == -1 && (byte & 0x40) != 0);
        if (done) {
            out.push_back(byte);
            return;
        }
        out.push_back(byte | 0x80);
    }
}

/// Builds metadata files record by record.
class index_file_t {
public:
    // Writes a header the reader accepts: 8 magic bytes, a four-byte format word (0xF1), five
    // bytes at 12 to 16 that must match, three ignored bytes, then the feature bits at 20 to 23.
    // Tests that call set() depend on these offsets.
    explicit index_file_t(std::uint32_t feature_bits = 0) {
        bytes_ = {'1', '0', 'm', 'r', 't', 'S', 'b', 'D', 0xF1, 0, 0, 0, 0, 1, 8, 8, 8, 0, 0, 0};
        // Low byte first, so 0x12345678 is stored as 78 56 34 12.
        for (int i = 0; i < 4; ++i) {
            bytes_.push_back(static_cast<std::uint8_t>(feature_bits >> (8 * i)));
        }
    }

    // Packs each value in turn and adds no length or terminator. The reader finds the end of a
    // record from its kind, the first value, so a wrong number of values shifts everything that
    // follows.
    index_file_t& record(std::initializer_list<std::int64_t> values) {
        for (const auto value : values) {
            append_packed(bytes_, value);
        }
        return *this;
    }
    // Kind 1 is a hierarchy entry. Type 0 makes it a directory and type 1 a stream; other types
    // can be passed to provoke a refusal.
    index_file_t& entry(std::int64_t parent, std::int64_t key, std::int64_t type, std::int64_t id) {
        return record({1, parent, key, type, id});
    }
    index_file_t& directory(std::int64_t parent, std::int64_t key, std::int64_t id) {
        return entry(parent, key, 0, id);
    }
    index_file_t& stream(std::int64_t parent, std::int64_t key, std::int64_t id) {
        return entry(parent, key, 1, id);
    }
    // Kind 2 carries seven fields after the kind: the stream id, the first and last key as two
    // numbers each, then the place of the chunk in the data file.
    index_file_t& l0(std::int64_t stream, std::int64_t first_major, std::int64_t first_minor, std::int64_t last_major,
                     std::int64_t last_minor, std::int64_t offset, std::int64_t size) {
        return record({2, stream, first_major, first_minor, last_major, last_minor, offset, size});
    }
    index_file_t& chunk(std::int64_t stream, std::int64_t value, std::int64_t offset, std::int64_t size) {
        return record({3, stream, value, offset, size});
    }
    // Bypasses the packing, for padding, truncated values and encodings that append_packed would
    // not produce.
    index_file_t& raw(std::initializer_list<std::uint8_t> bytes) {
        bytes_.insert(bytes_.end(), bytes);
        return *this;
    }
    // Overwrites a byte that is already there. An offset past the end throws std::out_of_range
    // instead of growing the file.
    index_file_t& set(std::size_t offset, std::uint8_t value) {
        bytes_.at(offset) = value;
        return *this;
    }

    [[nodiscard]] const bytes_t& bytes() const { return bytes_; }

private:
    bytes_t bytes_;
};

db_metadata_tables_t open(const bytes_t& bytes, const db_feature_flags_t& flags = no_feature_flags_t(true)) {
    return db_metadata_file_open(flags, std::span<const std::uint8_t>(bytes.data(), bytes.size()));
}

/// "codec <code>: <what>" or "assertion <file>: <what>" or "ok".
std::string outcome(const bytes_t& bytes, const db_feature_flags_t& flags = no_feature_flags_t(true)) {
    try {
        (void)open(bytes, flags);
    } catch (const codec_exception_t& error) {
        return "codec " + std::to_string(error.code().value()) + ": " + error.what();
    } catch (const assertion_failure_t& failure) {
        return "assertion " + std::string(failure.location().file_name()) + ": " + failure.what();
    }
    return "ok";
}

// Header errors and unknown record kinds share this one message, so the rows that expect it can be
// told apart only by their trace name.
const std::string invalid_file = "codec 9: Invalid db metadata file";

// Also pins the assertion to the reader's own header; the same message raised from another file
// would not match.
std::string corrupted(const std::string& message) {
    return "assertion " + std::string(reader_header) + ": " + message;
}

TEST(db_metadata_file_open, header_only_gives_empty_tables) {
    const auto tables = open(index_file_t().bytes());
    EXPECT_TRUE(tables.directories.empty());
    EXPECT_TRUE(tables.streams.empty());
    EXPECT_TRUE(tables.l0_index.empty());
    EXPECT_TRUE(tables.chunk_references.empty());
}

TEST(db_metadata_file_open, reads_the_hierarchy_and_the_chunk_tables) {
    // 0x0C sets bits 2 and 3, and the flags given to open() below have their third and fourth
    // arguments true to go with them.
    const auto file = index_file_t(0x0C)
                          .directory(0, 5, 10)
                          .raw({0, 0, 0})  // padding between records
                          .directory(10, 7, 11)
                          .directory(0, 6, 12)
                          .stream(10, 1, 20)
                          .stream(11, 1, 21)
                          .stream(11, 2, 22)
                          .l0(20, 5, 0, 9, 0, 4096, 100)
                          .l0(20, -3, 7, 4, 1, 0, 200)
                          .l0(20, 5, 0, 9, 0, 1024, 300)
                          .l0(21, 0, 0, 0, 0, 8, 8)
                          .chunk(21, 42, 512, 64)
                          .chunk(21, -1, 0, 32)
                          .chunk(999, 1, 2, 3)  // stream ids of chunk references are not checked
                          .raw({0x81, 0x02})    // kind 257: only its low 8 bits count, a hierarchy entry
                          .record({12, 9, 1, 23})
                          .entry(12, 10, (std::int64_t{1} << 32) | 1, 24)  // the type is its low 32 bits
                          .stream(12, 300, 200000)
                          .raw({0, 0});
    const auto tables = open(file.bytes(), dbgen_feature_flags_t(false, false, true, true, false));

    // The outer key is the parent id, and a parent appears only if it has children of that sort.
    // Directories 11 and 12 hold streams but no directories, so just 0 and 10 are present.
    ASSERT_EQ(tables.directories.size(), 2U);
    EXPECT_EQ(tables.directories.at(0), (db_entry_key_map_t{{5, 10}, {6, 12}}));
    EXPECT_EQ(tables.directories.at(10), (db_entry_key_map_t{{7, 11}}));
    ASSERT_EQ(tables.streams.size(), 3U);
    EXPECT_EQ(tables.streams.at(10), (db_entry_key_map_t{{1, 20}}));
    EXPECT_EQ(tables.streams.at(11), (db_entry_key_map_t{{1, 21}, {2, 22}}));
    // Key 9 comes from the record whose kind was written as 257, and key 10 from the one whose
    // type has a bit above the low 32 set. Both must land beside the ordinary entry.
    EXPECT_EQ(tables.streams.at(12), (db_entry_key_map_t{{9, 23}, {10, 24}, {300, 200000}}));

    // Streams 22, 23, 24 and 200000 have no l0 records and get no empty list either.
    ASSERT_EQ(tables.l0_index.size(), 2U);
    // The rows were written in another order. The one starting at -3 comes first, and the two with
    // equal keys are ordered by offset, 1024 before 4096.
    const std::vector<l0_index_entry_t> stream_20 = {
        {{-3, 7}, {4, 1}, {0, 200}},
        {{5, 0}, {9, 0}, {1024, 300}},
        {{5, 0}, {9, 0}, {4096, 100}},
    };
    EXPECT_EQ(tables.l0_index.at(20), stream_20);
    EXPECT_EQ(tables.l0_index.at(21), (std::vector<l0_index_entry_t>{{{0, 0}, {0, 0}, {8, 8}}}));

    ASSERT_EQ(tables.chunk_references.size(), 2U);
    // The value is unsigned on the reading side, so the written -1 comes back as 2^64 - 1 and
    // stands after 42.
    EXPECT_EQ(tables.chunk_references.at(21),
              (std::vector<chunk_reference_t>{{42, {512, 64}}, {std::uint64_t(-1), {0, 32}}}));
    EXPECT_EQ(tables.chunk_references.at(999), (std::vector<chunk_reference_t>{{1, {2, 3}}}));
}

TEST(db_metadata_file_open, sorts_each_l0_list_by_its_keys) {
    // Written in descending order; each row differs from the next in one
    // member only, from the last compared member to the first.
    const auto file = index_file_t()
                          .directory(0, 1, 2)
                          .stream(2, 1, 3)
                          .l0(3, 1, 0, 0, 0, 0, 0)
                          .l0(3, 0, 1, 0, 0, 0, 0)
                          .l0(3, 0, 0, 1, 0, 0, 0)
                          .l0(3, 0, 0, 0, 1, 0, 0)
                          .l0(3, 0, 0, 0, 0, 1, 0)
                          .l0(3, 0, 0, 0, 0, 0, 0)
                          .l0(3, -1, -1, 0, 0, 0, 0);  // signed first member, unsigned second
    const auto tables = open(file.bytes());
    // Exactly the reverse of the written order. The row with -1 comes first because the first
    // number compares as signed; as unsigned it would be the largest and come last.
    const std::vector<l0_index_entry_t> expected = {
        {{-1, std::uint64_t(-1)}, {0, 0}, {0, 0}},
        {{0, 0}, {0, 0}, {0, 0}},
        {{0, 0}, {0, 0}, {1, 0}},
        {{0, 0}, {0, 1}, {0, 0}},
        {{0, 0}, {1, 0}, {0, 0}},
        {{0, 1}, {0, 0}, {0, 0}},
        {{1, 0}, {0, 0}, {0, 0}},
    };
    EXPECT_EQ(tables.l0_index.at(3), expected);
}

TEST(db_metadata_file_open, refuses_files_that_are_not_metadata_files) {
    struct row_t {
        std::string name;
        bytes_t bytes;
    };
    const bytes_t valid = index_file_t().bytes();
    // Each row spoils one thing in an otherwise valid file. Kind 255 needs the two bytes 0xFF
    // 0x01, since 0xFF alone announces a further byte. The last row puts a good record and a
    // padding byte before kind 5, so the kind must be checked for later records too.
    std::vector<row_t> rows = {
        {"empty", {}},
        {"23 bytes", bytes_t(valid.begin(), valid.end() - 1)},
        {"format word 242", index_file_t().set(8, 0xF2).bytes()},
        {"format word high byte", index_file_t().set(11, 1).bytes()},
        {"byte 12 is 1", index_file_t().set(12, 1).bytes()},
        {"byte 13 is 2", index_file_t().set(13, 2).bytes()},
        {"byte 14 is 4", index_file_t().set(14, 4).bytes()},
        {"byte 15 is 4", index_file_t().set(15, 4).bytes()},
        {"byte 16 is 0", index_file_t().set(16, 0).bytes()},
        {"unknown record kind", index_file_t().record({4}).bytes()},
        {"unknown record kind 255", index_file_t().raw({0xFF, 0x01}).bytes()},
        {"unknown kind after good records", index_file_t().directory(0, 1, 2).raw({0, 0x05}).bytes()},
    };
    // Flipping one bit guarantees a byte that differs from the right one, and doing so at each of
    // the eight positions shows that the whole magic is compared.
    for (std::size_t i = 0; i < 8; ++i) {
        rows.push_back({"magic byte " + std::to_string(i), index_file_t().set(i, valid[i] ^ 0x20).bytes()});
    }
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(outcome(row.bytes), invalid_file);
    }
    // Bytes 17 to 19 are not looked at.
    EXPECT_EQ(outcome(index_file_t().set(17, 0xFF).set(18, 0xAB).set(19, 0x01).bytes()), "ok");
}

TEST(db_metadata_header, is_recognised_without_its_feature_bits) {
    // Four different bytes, so a swapped byte order or a dropped byte would show in the value read
    // back.
    const auto with_features = index_file_t(0x12345678).bytes();
    const std::span<const std::uint8_t> bytes(with_features.data(), with_features.size());
    EXPECT_TRUE(is_db_metadata_header(bytes));
    EXPECT_EQ(db_metadata_feature_bits(bytes), 0x12345678U);
    EXPECT_FALSE(is_db_metadata_header(bytes.first(23)));
    const auto wrong = index_file_t().set(13, 2).bytes();
    EXPECT_FALSE(is_db_metadata_header(std::span<const std::uint8_t>(wrong.data(), wrong.size())));
    // Unlike the header check, which answers false for 23 bytes, reading the feature bits has a
    // precondition: a span without a full header is an assertion failure.
    EXPECT_THROW((void)db_metadata_feature_bits(bytes.first(23)), assertion_failure_t);
}

TEST(db_metadata_file_open, refuses_incompatible_feature_bits) {
    // The fifth flag corresponds to bit 4. 0x0F has the four bits below it set but not that one
    // and is refused, while 0x10 is accepted.
    const dbgen_feature_flags_t wants_spe(false, false, false, false, true);
    EXPECT_EQ(outcome(index_file_t(0x0F).bytes(), wants_spe), invalid_file);
    EXPECT_EQ(outcome(index_file_t(0x10).bytes(), wants_spe), "ok");
    EXPECT_EQ(outcome(index_file_t(0x80000000).bytes(), no_feature_flags_t()), invalid_file);
    EXPECT_EQ(outcome(index_file_t(0).bytes(), no_feature_flags_t()), "ok");
    // The feature bits are read little-endian.
    EXPECT_EQ(outcome(index_file_t().set(23, 0x10).bytes(), wants_spe), invalid_file);
}

TEST(db_metadata_file_open, refuses_contradicting_contents) {
    struct row_t {
        std::string name;
        index_file_t file;
        std::string expected;
    };
    // Ids 0 and 1 are reserved for the root and the metadata, which is why valid entries here
    // start at 2. The id is checked before the type, as the row with type 7 and id 0 shows.
    // Directories may hang under the root but streams may not. The over-long value has ten
    // continuation bytes before its end, and a 64-bit value never needs more than ten bytes in
    // total.
    const std::vector<row_t> rows = {
        {"root id", index_file_t().directory(0, 1, 0), corrupted("corrupted db metadata contains root id")},
        {"metadata id as directory", index_file_t().directory(0, 1, 1),
         corrupted("corrupted db metadata contains metadata id")},
        {"metadata id as stream", index_file_t().stream(0, 1, 1),
         corrupted("corrupted db metadata contains metadata id")},
        {"root id with a bad type", index_file_t().entry(0, 1, 7, 0), corrupted("corrupted db metadata contains root id")},
        {"duplicate directory key", index_file_t().directory(0, 1, 2).directory(0, 1, 3),
         corrupted("corrupted db metadata contains duplicate directory key")},
        {"duplicate directory id", index_file_t().directory(0, 1, 2).directory(0, 2, 2),
         corrupted("corrupted db metadata contains duplicate directory id")},
        {"directory id used by a stream", index_file_t().directory(0, 1, 2).stream(2, 1, 3).directory(0, 2, 3),
         corrupted("corrupted db metadata contains duplicate id used for directory and stream")},
        {"duplicate stream key", index_file_t().directory(0, 1, 2).stream(2, 1, 3).stream(2, 1, 4),
         corrupted("corrupted db metadata contains duplicate stream key")},
        {"duplicate stream id", index_file_t().directory(0, 1, 2).stream(2, 1, 3).stream(2, 2, 3),
         corrupted("corrupted db metadata contains duplicate stream id")},
        {"stream id used by a directory", index_file_t().directory(0, 1, 2).stream(2, 1, 2),
         corrupted("corrupted db metadata contains duplicate id used for directory and stream")},
        {"entry type 2", index_file_t().entry(0, 1, 2, 2), corrupted("unexpected metadata entry type")},
        {"entry type -1", index_file_t().entry(0, 1, -1, 2), corrupted("unexpected metadata entry type")},
        {"directory under an unknown parent", index_file_t().directory(7, 1, 2),
         corrupted("corrupted db metadata contains directory parent id without hierarchy mapping")},
        {"directory under a stream", index_file_t().directory(0, 1, 2).stream(2, 1, 3).directory(3, 1, 4),
         corrupted("corrupted db metadata contains directory parent id without hierarchy mapping")},
        {"stream under the root", index_file_t().stream(0, 1, 2),
         corrupted("corrupted db metadata contains stream parent id without hierarchy mapping")},
        {"stream under an unknown parent", index_file_t().directory(0, 1, 2).stream(5, 1, 3),
         corrupted("corrupted db metadata contains stream parent id without hierarchy mapping")},
        {"l0 entry of an unknown stream", index_file_t().directory(0, 1, 2).l0(3, 0, 0, 0, 0, 0, 0),
         corrupted("corrupted db metadata contains l0 index entry without matching stream mapping")},
        {"l0 entry of a directory", index_file_t().directory(0, 1, 2).l0(2, 0, 0, 0, 0, 0, 0),
         corrupted("corrupted db metadata contains l0 index entry without matching stream mapping")},
        // The cross checks run in a fixed order.
        {"directory check before stream check", index_file_t().stream(0, 1, 2).directory(9, 1, 3),
         corrupted("corrupted db metadata contains directory parent id without hierarchy mapping")},
        {"stream check before l0 check", index_file_t().l0(4, 0, 0, 0, 0, 0, 0).stream(0, 1, 2),
         corrupted("corrupted db metadata contains stream parent id without hierarchy mapping")},
        // Packed integers that are cut off or over-long.
        {"record cut inside a value", index_file_t().directory(0, 1, 2).raw({0x01, 0x00, 0x80}),
         "assertion " + std::string(packed_int_header) + ": failed to unpack value; chunk too short"},
        {"record missing its last field", index_file_t().record({3, 5, 1, 2}),
         "assertion " + std::string(packed_int_header) + ": failed to unpack value; chunk too short"},
        {"over-long value", index_file_t().raw({0x01, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}),
         "assertion " + std::string(packed_int_header) + ": failed to unpack value; invalid encoding"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(outcome(row.file.bytes()), row.expected);
    }
}

TEST(db_metadata_file_open, accepts_directories_under_the_root_only_as_top_level) {
    EXPECT_EQ(outcome(index_file_t().directory(0, 1, 2).bytes()), "ok");
    // A directory may be declared after the entries that name it as parent.
    const auto tables = open(index_file_t().stream(3, 1, 4).directory(3, 2, 5).directory(0, 1, 3).bytes());
    EXPECT_EQ(tables.streams.at(3), (db_entry_key_map_t{{1, 4}}));
    EXPECT_EQ(tables.directories.at(3), (db_entry_key_map_t{{2, 5}}));
}

TEST(db_metadata_file_open, every_cut_of_a_valid_file_fails_cleanly_or_reads) {
    // The ids and l0 values are large enough to need several bytes, so many cuts fall inside a
    // value. 1 << 20 takes four bytes, because bit 20 would be the sign bit of a three-byte form.
    const auto file = index_file_t()
                          .directory(0, 1, 200)
                          .stream(200, 1, 300)
                          .raw({0, 0})
                          .l0(300, -70000, 5, 70000, 6, 1 << 20, 4096)
                          .chunk(300, 1, 2, 3);
    const bytes_t& whole = file.bytes();
    // The upper bound is inclusive, so the uncut file is tried as well.
    for (std::size_t length = 0; length <= whole.size(); ++length) {
        SCOPED_TRACE(length);
        const bytes_t cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length));
        const std::string result = outcome(cut);
        if (length < db_metadata_header_size) {
            EXPECT_EQ(result, invalid_file);
        } else {
            // A cut at a record boundary or within the padding leaves a shorter valid file. A cut
            // elsewhere must be an assertion and not a codec error, because each kind here is a
            // single byte and cutting cannot turn it into an unknown one.
            EXPECT_TRUE(result == "ok" || result.rfind("assertion ", 0) == 0) << result;
        }
    }
    EXPECT_EQ(outcome(whole), "ok");
}

TEST(db_metadata_file_open, keeps_no_reference_to_the_bytes) {
    auto bytes = index_file_t().directory(0, 1, 2).stream(2, 1, 3).chunk(3, 4, 5, 6).bytes();
    const auto tables = open(bytes);
    // Overwriting comes first because shrink_to_fit is only a request and may leave the memory in
    // place. Tables that still pointed into the buffer would then read 0xEE instead of the
    // expected numbers.
    std::fill(bytes.begin(), bytes.end(), 0xEE);
    bytes.clear();
    bytes.shrink_to_fit();
    EXPECT_EQ(tables.chunk_references.at(3), (std::vector<chunk_reference_t>{{4, {5, 6}}}));
}

}  // namespace
}  // namespace corlith::db
