/*
 * Checks the parser and the caching context with blobs built in memory. BlobBuilder writes single
 * words into a zeroed blob, so a test names just the words that matter to it, and parseError()
 * turns a throw into its message for the table of rejected inputs. The parser tests cover the
 * order of checks, batch splitting, dropped zero rows and the Mode 1 field mapping. The context
 * tests cover parsing on demand, the reset through initialize() and the state after a failed
 * parse.
 */
#include "accelerator-stats/stats_parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "accelerator-stats/stats_context.h"

namespace nxstats {
namespace {

using Blob = std::vector<std::uint8_t>;

/// A blob of `words` zero words; set() writes one little-endian word.
struct BlobBuilder {
    explicit BlobBuilder(std::size_t words) : bytes(4 * words, 0) {}
    // Stores the low byte first, so 0xABCD becomes CD AB 00 00. Returning the builder lets calls
    // be chained.
    BlobBuilder& set(std::size_t word, std::uint32_t value) {
        for (int i = 0; i < 4; ++i) {
            bytes[4 * word + i] = static_cast<std::uint8_t>(value >> (8 * i));
        }
        return *this;
    }
    Blob bytes;
};

// Takes plain numbers for device and mode so that tests can pass values without an enumerator,
// such as device 3 or mode 7.
std::string parseError(const Blob& blob, std::uint8_t device, std::uint8_t mode) {
    try {
        (void)StatsParser().parse(blob, static_cast<SourceDevice>(device), static_cast<StatsMode>(mode));
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "no error";
}

TEST(StatsParser, RejectsBlobsInTheOrderOfItsChecks) {
    struct Case {
        const char* name;
        std::size_t bytes;
        std::uint8_t device;
        std::uint8_t mode;
        const char* error;
    };
    // Several cases break two rules at once, which pins the check that answers first: 66 bytes
    // with mode 3 must report the mode, not the alignment. Mode 2 is the value that counts as a
    // missing mode.
    const Case cases[] = {
        {"empty before the missing mode", 0, 1, 2, "Stats blob is empty."},
        {"empty before the device", 0, 3, 7, "Stats blob is empty."},
        {"missing mode before the device", 64, 3, 2, "Stats mode is required. Provide an explicit mode."},
        {"device before the mode", 64, 3, 7, "Unexpected SourceDevice value"},
        {"device 0", 64, 0, 0, "Unexpected SourceDevice value"},
        {"unknown mode", 64, 1, 7, "Unexpected StatsMode value"},
        {"mode before the alignment", 66, 2, 3, "Unexpected StatsMode value"},
        {"66 bytes", 66, 1, 0, "Stats blob size is not 4-byte aligned."},
        {"62 bytes", 62, 2, 1, "Stats blob size is not 4-byte aligned."},
        {"68 bytes mode 0", 68, 1, 0, "Mode0 stats blob size is not aligned to 64 bytes."},
        {"100 bytes mode 1", 100, 2, 1, "Mode1 stats blob size is not aligned to 64 bytes."},
        {"320 bytes device 2 mode 1", 320, 2, 1, "Mode1 stats blob size is not a multiple of the expected word count."},
        {"320 bytes device 1 mode 1", 320, 1, 1, "Mode1 stats blob size is not a multiple of the expected word count."},
        {"192 bytes device 1 mode 1", 192, 1, 1, "Mode1 stats blob size is not a multiple of the expected word count."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fill byte plays no part in the rejected cases, because parse() throws before it
        // reads a word.
        Blob blob(c.bytes, 0x11);
        EXPECT_EQ(parseError(blob, c.device, c.mode), c.error);
    }
    // The sizes that pass those checks.
    EXPECT_EQ(parseError(Blob(128, 1), 1, 1), "no error");
    // 256 bytes are 64 words, exactly one Mode 1 row of device 2. The 128 bytes above are one such
    // row of device 1, and the 64 bytes below one Mode 0 row.
    EXPECT_EQ(parseError(Blob(256, 1), 2, 1), "no error");
    EXPECT_EQ(parseError(Blob(64, 1), 2, 0), "no error");
}

TEST(StatsParser, OneMode0RowIsOneBatchUnlessAllZero) {
    // The only row is dropped, and its batch goes with it, so the result is empty instead of
    // holding a batch without rows.
    EXPECT_TRUE(StatsParser().parse(Blob(64, 0), SourceDevice::Device1, StatsMode::Mode0).empty());

    const Blob blob = BlobBuilder(16).set(0, 7).set(15, 0xDEADBEEF).bytes;
    const auto batches = StatsParser().parse(blob, SourceDevice::Device1, StatsMode::Mode0);
    ASSERT_EQ(batches.size(), 1U);
    EXPECT_EQ(batches[0].batchIndex, 0U);
    // parse() does not assign `kind` or the spare members, so these expectations pin the defaults
    // of StatsBatch.
    EXPECT_EQ(batches[0].kind, 3);
    EXPECT_EQ(batches[0].spare1, 0U);
    EXPECT_EQ(batches[0].spare2, 0U);
    EXPECT_EQ(batches[0].spare3, 0U);
    const auto& rows = std::get<std::vector<Mode0Row>>(batches[0].rows);
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_EQ(rows[0].index, 0U);
    EXPECT_EQ(rows[0].key(), 0U);
    // The Mode 0 branch leaves the tag at its default: word 0 is 7 here, yet it shows up only in
    // `words`.
    EXPECT_EQ(rows[0].tag, 0U);
    EXPECT_EQ(rows[0].words,
              (std::vector<std::uint32_t>{7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xDEADBEEF}));
}

TEST(StatsParser, Mode0BatchSizesDependOnTheDevice) {
    // 513 rows, each marked by its number in word 3.
    BlobBuilder builder(513 * 16);
    for (std::size_t r = 0; r < 513; ++r) {
        // The + 1 keeps row 0 nonzero. Marked with 0 it would be dropped, and the first batch
        // would hold 511 rows.
        builder.set(r * 16 + 3, static_cast<std::uint32_t>(r + 1));
    }
    const auto device1 = StatsParser().parse(builder.bytes, SourceDevice::Device1, StatsMode::Mode0);
    ASSERT_EQ(device1.size(), 2U);
    EXPECT_EQ(device1[0].batchIndex, 0U);
    EXPECT_EQ(std::get<0>(device1[0].rows).size(), 512U);
    EXPECT_EQ(std::get<0>(device1[0].rows).back().index, 511U);
    EXPECT_EQ(device1[1].batchIndex, 1U);
    ASSERT_EQ(std::get<0>(device1[1].rows).size(), 1U);
    // The index starts again at 0 in the second batch; the marker 513 proves that this is row 512
    // of the blob.
    EXPECT_EQ(std::get<0>(device1[1].rows)[0].index, 0U);
    EXPECT_EQ(std::get<0>(device1[1].rows)[0].words[3], 513U);

    // The same bytes fit into one batch here, since device 2 takes 1024 Mode 0 rows per batch.
    const auto device2 = StatsParser().parse(builder.bytes, SourceDevice::Device2, StatsMode::Mode0);
    ASSERT_EQ(device2.size(), 1U);
    EXPECT_EQ(std::get<0>(device2[0].rows).size(), 513U);
    EXPECT_EQ(std::get<0>(device2[0].rows).back().index, 512U);
}

TEST(StatsParser, Device2Mode0Blob1025RowsSplitsIntoTwoBatches) {
    BlobBuilder builder(1025 * 16);
    // Marks one row in each batch: word 5 lies in row 0, and word 1024 * 16 + 15 is the last word
    // of row 1024. The rows between them stay zero and are dropped.
    builder.set(5, 1).set(1024 * 16 + 15, 2);
    const auto batches = StatsParser().parse(builder.bytes, SourceDevice::Device2, StatsMode::Mode0);
    ASSERT_EQ(batches.size(), 2U);
    ASSERT_EQ(std::get<0>(batches[1].rows).size(), 1U);
    EXPECT_EQ(batches[1].batchIndex, 1U);
    EXPECT_EQ(std::get<0>(batches[1].rows)[0].key(), 0U);
    EXPECT_EQ(std::get<0>(batches[1].rows)[0].words[15], 2U);
}

TEST(StatsParser, ZeroRowsAndAllZeroBatchesAreLeftOut) {
    // Device 1 Mode1: 257 rows; batch 0 all zero, batch 1 (row 256) kept.
    // In a second blob row 1 is the only nonzero one: its index stays 1.
    BlobBuilder builder(257 * 32);
    // With 256 rows per Mode 1 batch, row 256 is the first of batch 1, hence batch index 1 and row
    // index 0 below.
    builder.set(256 * 32 + 2, 9);
    const auto batches = StatsParser().parse(builder.bytes, SourceDevice::Device1, StatsMode::Mode1);
    ASSERT_EQ(batches.size(), 1U);
    EXPECT_EQ(batches[0].batchIndex, 1U);
    ASSERT_EQ(std::get<1>(batches[0].rows).size(), 1U);
    EXPECT_EQ(std::get<1>(batches[0].rows)[0].index, 0U);

    const auto second =
        StatsParser().parse(BlobBuilder(3 * 32).set(32 + 31, 4).bytes, SourceDevice::Device1, StatsMode::Mode1);
    ASSERT_EQ(second.size(), 1U);
    ASSERT_EQ(std::get<1>(second[0].rows).size(), 1U);
    EXPECT_EQ(std::get<1>(second[0].rows)[0].index, 1U);
    // Word 31 of a device-1 row is past its field table: kept row, no such value.
    for (const Mode1Value& v : std::get<1>(second[0].rows)[0].values) {
        // The 4 in word 31 kept the row but has no field, so each mapped value is still zero.
        EXPECT_EQ(v.value, 0U);
    }
}

TEST(StatsParser, Device2Mode1RowMapsWords1To32) {
    BlobBuilder builder(64);
    builder.set(0, 0xABCD);
    // Each word holds its own number plus 1000, so a wrong mapping shows at once. Words 33 to 63
    // are filled as well and must not appear among the values.
    for (std::uint32_t w = 1; w < 64; ++w) {
        builder.set(w, 1000 + w);
    }
    const auto batches = StatsParser().parse(builder.bytes, SourceDevice::Device2, StatsMode::Mode1);
    ASSERT_EQ(batches.size(), 1U);
    const auto& row = std::get<std::vector<Mode1Row>>(batches[0].rows).at(0);
    EXPECT_EQ(row.tag, 0xABCDU);
    // The key holds the tag above the low 16 bits and the row index in them, here index 0.
    EXPECT_EQ(row.key(), (std::uint64_t{0xABCD} << 16) | 0U);
    std::vector<Mode1Value> expected;
    for (std::uint8_t p = 1; p <= 29; ++p) {
        expected.push_back({p, 1000U + p});
    }
    // Values follow the word positions, not the field ids, so field 0 comes after field 29 with
    // the content of word 30.
    expected.push_back({0, 1030});
    expected.push_back({30, 1031});
    expected.push_back({31, 1032});
    EXPECT_EQ(row.values, expected);
}

TEST(StatsParser, Device1Mode1RowMapsWords1To29) {
    BlobBuilder builder(64);  // two rows
    for (std::uint32_t w = 0; w < 32; ++w) {
        // Fills the second row only. The zero first row is dropped, which leaves one row with
        // index 1, and that index shows in the low bits of its key.
        builder.set(32 + w, 2000 + w);
    }
    const auto batches = StatsParser().parse(builder.bytes, SourceDevice::Device1, StatsMode::Mode1);
    const auto& rows = std::get<std::vector<Mode1Row>>(batches.at(0).rows);
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_EQ(rows[0].index, 1U);
    EXPECT_EQ(rows[0].tag, 2000U);
    EXPECT_EQ(rows[0].key(), (std::uint64_t{2000} << 16) | 1U);
    // Words 30 and 31 hold 2030 and 2031 but lie past the 30 positions of the device 1 table, so
    // the last value is 2029.
    ASSERT_EQ(rows[0].values.size(), 29U);
    EXPECT_EQ(rows[0].values.front(), (Mode1Value{1, 2001}));
    EXPECT_EQ(rows[0].values.back(), (Mode1Value{29, 2029}));
}

TEST(StatsParser, Mode1RowsWithDataOnlyOutsideTheTableOrOnlyPastTheTagAreKept) {
    // Only word 40 nonzero: kept, with the tag 0 and the 32 mapped values.
    const auto onlyWord40 =
        StatsParser().parse(BlobBuilder(64).set(40, 5).bytes, SourceDevice::Device2, StatsMode::Mode1);
    ASSERT_EQ(onlyWord40.size(), 1U);
    const auto& row = std::get<1>(onlyWord40[0].rows).at(0);
    EXPECT_EQ(row.tag, 0U);
    EXPECT_EQ(row.values.size(), 32U);

    // Word 0 zero and word 5 nonzero: tag 0, value of field 5 kept.
    const auto word5 = StatsParser().parse(BlobBuilder(64).set(5, 77).bytes, SourceDevice::Device2, StatsMode::Mode1);
    const auto& row5 = std::get<1>(word5.at(0).rows).at(0);
    EXPECT_EQ(row5.tag, 0U);
    // The values begin with word 1, so word 5 is found at position 4.
    EXPECT_EQ(row5.values.at(4), (Mode1Value{5, 77}));
}

TEST(StatsContext, ParsesOnceAndInitializeDropsTheCache) {
    StatsContext context(BlobBuilder(16).set(1, 1).bytes, SourceDevice::Device1, StatsMode::Mode0);
    EXPECT_FALSE(context.hasParsedStats());
    const auto& first = context.parsedStats();
    ASSERT_EQ(first.size(), 1U);
    EXPECT_TRUE(context.hasParsedStats());
    // The same address shows that the second call returned the stored result and did not parse
    // again.
    EXPECT_EQ(&context.parsedStats(), &first);

    // This discards the result that `first` refers to, so only `second` is read from here on.
    context.initialize(BlobBuilder(32).set(16 + 2, 3).bytes);
    EXPECT_FALSE(context.hasParsedStats());
    const auto& second = context.parsedStats();
    ASSERT_EQ(second.size(), 1U);
    // Word 16 + 2 belongs to the second 16-word row, so index 1 confirms that the new blob was
    // parsed.
    EXPECT_EQ(std::get<0>(second[0].rows).at(0).index, 1U);
    EXPECT_EQ(context.blob().size(), 128U);
}

TEST(StatsContext, AnEmptyOrMalformedBlobLeavesTheContextAsItWas) {
    // An empty blob is accepted on construction and reported only by parsedStats(), with the
    // context's own message and not the parser's.
    StatsContext empty({}, SourceDevice::Device2, StatsMode::Mode1);
    try {
        (void)empty.parsedStats();
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Stats blob is empty. Call initialize() first.");
    }

    // 68 bytes pass the 4-byte check but not the 64-byte one. The failed parse keeps the blob and
    // stores no result, and a new initialize() makes the same context usable.
    StatsContext context(Blob(68, 1), SourceDevice::Device1, StatsMode::Mode0);
    EXPECT_THROW((void)context.parsedStats(), std::runtime_error);
    EXPECT_FALSE(context.hasParsedStats());
    EXPECT_EQ(context.blob().size(), 68U);
    context.initialize(Blob(64, 1));
    EXPECT_EQ(context.parsedStats().size(), 1U);

    // A missing mode also surfaces only when the stats are requested.
    StatsContext noMode(Blob(64, 1), SourceDevice::Device1, StatsMode::None);
    EXPECT_THROW((void)noMode.parsedStats(), std::runtime_error);
}

}  // namespace
}  // namespace nxstats
