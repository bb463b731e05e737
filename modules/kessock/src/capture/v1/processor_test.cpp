/*
 * Checks index_records() on small byte streams built in memory: the order of the entries, the
 * displacement, the warning, skipped words, bad lengths and cancellation. Larger random or
 * patterned streams are compared with two independent references, a plain insertion that walks
 * back from the end and std::stable_sort. stream_of() writes the bytes and stream_entries()
 * predicts the entries they should give, so the two must keep to the same record layout.
 */
#include "kessock/capture/v1/processor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "core/assertion.h"
#include "modules/kessock/src/testing/kessock_writer.h"

namespace corlith::kessock::capture::v1 {
namespace {

// A record stored with this timestamp takes that of the record before it in the stream, or 0 if it
// is the first.
constexpr std::uint64_t use_last = ~std::uint64_t{0};

// For streams with 8-byte length words. The writers that feed it must use the same width, or the
// positions no longer match.
codec::v1::type_and_version_t layout64() {
    codec::v1::type_and_version_t type;
    type.is_64bit = true;
    return type;
}

/// A plain stream of core activity records (17-byte bodies) with the given
/// timestamps.
std::vector<std::uint8_t> stream_of(const std::vector<std::uint64_t>& timestamps) {
    testing::record_writer_t w(false, true);
    for (const std::uint64_t t : timestamps) {
        auto payload = w.payload();
        // One payload byte after two 32-bit fields and the 64-bit timestamp makes the body 4 + 4 +
        // 8 + 1 = 17 bytes. stream_entries() depends on that size.
        payload.u8(0);
        w.record(6, 0, t, payload);
    }
    return w.out.bytes;
}

struct indexed_t {
    record_index_t index;
    analysis::images::warning_tracker_t warnings;
};

void index_stream(const std::vector<std::uint8_t>& data, indexed_t& out) {
    recordbuffer::generic_record_buffer_t buffer(layout64(), data);
    cancellation_predicate_t cancelled;
    out.index = index_records(cancelled, buffer, out.warnings);
}

std::vector<std::uint64_t> timestamps_of(const record_index_t& index) {
    std::vector<std::uint64_t> result;
    for (const auto& e : index.entries) result.push_back(e.timestamp);
    return result;
}

/// The index as built by inserting each record behind the last smaller
/// entry, walking back from the end.
record_index_t walk_back_index(const std::vector<record_index_entry_t>& stream) {
    record_index_t index;
    // Written out again here rather than shared with the code under test, so that a mistake in one
    // ordering shows up against the other.
    auto smaller = [](const record_index_entry_t& a, const record_index_entry_t& b) {
        return a.timestamp < b.timestamp || (a.timestamp == b.timestamp && a.position < b.position);
    };
    for (const auto& entry : stream) {
        // Entries arrive with rising positions, so one that ties with the last timestamp counts as
        // larger and is appended without adding displacement.
        if (index.entries.empty() || smaller(index.entries.back(), entry)) {
            index.entries.push_back(entry);
            continue;
        }
        std::size_t at = index.entries.size();
        std::uint64_t passed = 0;
        while (at > 0 && !smaller(index.entries[at - 1], entry)) {
            --at;
            ++passed;
        }
        index.entries.insert(index.entries.begin() + static_cast<std::ptrdiff_t>(at), entry);
        // For 9, 8, 7, 6 the late entries pass 1, 2 and 3 others and add 2 + 3 + 4 = 9.
        index.displacement += passed + 1;
    }
    return index;
}

/// Positions of stream_of's records: each takes 8 + 17 bytes.
std::vector<record_index_entry_t> stream_entries(const std::vector<std::uint64_t>& timestamps) {
    std::vector<record_index_entry_t> entries;
    for (std::size_t i = 0; i < timestamps.size(); ++i) {
        // The position is that of the body, behind its 8-byte length word: record 0 is at 8,
        // record 2 at 58.
        entries.push_back({i * 25 + 8, 17, timestamps[i]});
    }
    return entries;
}

// The warning needs a displacement above ten times the number of entries. n descending records
// give n(n+1)/2 - 1: for 19 that is 189 against a limit of 190, for 20 it is 209 against 200, so
// these two cases sit on either side of the threshold.
TEST(IndexRecords, DisplacementAndTheUnorderedWarning) {
    struct case_t {
        const char* name;
        std::vector<std::uint64_t> timestamps;
        std::uint64_t displacement;
        bool warns;
    };
    auto descending = [](std::uint64_t n) {
        std::vector<std::uint64_t> t;
        for (std::uint64_t i = n; i > 0; --i) t.push_back(i * 10);
        return t;
    };
    // 100 to 109 followed by 1: the last record passes ten entries, which gives 10 + 1 = 11.
    std::vector<std::uint64_t> last_smallest(10);
    std::iota(last_smallest.begin(), last_smallest.end(), 100);
    last_smallest.push_back(1);
    const std::vector<case_t> cases{
        {"in order", {5, 6, 7}, 0, false},
        {"four descending", {9, 8, 7, 6}, 9, false},
        {"last of eleven smallest", last_smallest, 11, false},
        {"nineteen descending", descending(19), 189, false},
        {"twenty descending", descending(20), 209, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        indexed_t result;
        index_stream(stream_of(c.timestamps), result);
        EXPECT_EQ(result.index.displacement, c.displacement);
        auto sorted = c.timestamps;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(timestamps_of(result.index), sorted);
        if (!c.warns) {
            EXPECT_TRUE(result.warnings.warnings.empty());
            continue;
        }
        // An ASSERT, because the next line dereferences begin(). A failure leaves the whole test,
        // not just this case.
        ASSERT_EQ(result.warnings.warnings.size(), 1u);
        const warning_t& w = *result.warnings.warnings.begin();
        EXPECT_EQ(w.title, "Highly unordered timestamps detected");
        EXPECT_EQ(w.description,
                  "The timestamps were seen to be highly unordered which is indicative of a problem. The likely "
                  "cause is that kessock_ext_get_timestamp has been implemented incorrectly.");
        EXPECT_EQ(w.severity, warning_severity_t::medium);
        EXPECT_EQ(w.category, warning_category_t::corruption);
    }
}

TEST(IndexRecords, LastTimestampTiesAndSkippedWords) {
    testing::record_writer_t w(false, true);
    auto byte = [&] {
        auto p = w.payload();
        p.u8(1);
        return p;
    };
    w.record(6, 0, use_last, byte());  // first record: timestamp 0
    w.record(6, 0, 50, byte());
    // Neither the empty word nor the gap may become an entry; they only shift the positions of the
    // records behind them.
    w.empty_record();
    w.gap(12);
    w.record(6, 0, 40, byte());
    w.record(6, 0, use_last, byte());  // inherits 40, the record before it in the stream
    w.record(6, 1, 50, byte());        // equal to the second: stream order
    indexed_t result;
    // The second use_last record must resolve to 40, its predecessor in the stream, and not to 50,
    // the largest timestamp so far. The two records at 50 keep their stream order, 33 before 136.
    index_stream(w.out.bytes, result);
    // Bodies at 8 and 33; the empty word at 50, the gap word at 58 with its
    // 12 bytes; then bodies at 86, 111 and 136.
    const std::vector<record_index_entry_t> expected{
        {8, 17, 0}, {86, 17, 40}, {111, 17, 40}, {33, 17, 50}, {136, 17, 50}};
    EXPECT_EQ(result.index.entries, expected);
}

TEST(IndexRecords, GapsMayCrossFromHeadToTail) {
    // Ring of 64 bytes, oldest at 40, 50 bytes written: the head part is ring
    // 40..63 (positions 0..23), the tail ring 0..25 (positions 24..49). A gap
    // word at position 0 skips 8 bytes; the one at 12 skips 12 bytes, 8 of the
    // head and 4 of the tail; the record's word is at position 28.
    std::vector<std::uint8_t> ring(64, 0);
    testing::byte_writer_t head(false, false);
    // The gap flag is the top bit of a 32-bit word here, while index_records() tests bit 63, so
    // the test also depends on the buffer moving the flag up.
    head.u32(0x80000000u | 8).zeros(8).u32(0x80000000u | 12).zeros(8);
    std::copy(head.bytes.begin(), head.bytes.end(), ring.begin() + 40);
    testing::byte_writer_t tail(false, false);
    // The 4 zeros are the rest of the second gap. The word at position 28 announces 17 bytes, so
    // the body runs from 32 to 48 and leaves one byte, too few for another length word.
    tail.zeros(4).u32(17).u32(6).u32(0).u64(3).u8(0);
    std::copy(tail.bytes.begin(), tail.bytes.end(), ring.begin());
    codec::v1::type_and_version_t type;
    auto buffer = make_record_buffer(2, type, {64, 90, 40, 0, 0}, ring);
    cancellation_predicate_t cancelled;
    analysis::images::warning_tracker_t warnings;
    const record_index_t index = index_records(cancelled, *buffer, warnings);
    EXPECT_EQ(index.entries, (std::vector<record_index_entry_t>{{32, 17, 3}}));
}

TEST(IndexRecords, ShortBodiesAndHugeGapsAreHandled) {
    testing::byte_writer_t w(false, true);
    // The body holds 12 bytes. The two 32-bit reads use 8 of them, and the 64-bit timestamp then
    // finds only 4.
    w.u64(12).u32(6).u32(0).u32(0);
    recordbuffer::generic_record_buffer_t short_body(layout64(), w.bytes);
    cancellation_predicate_t cancelled;
    analysis::images::warning_tracker_t warnings;
    EXPECT_THROW((void)index_records(cancelled, short_body, warnings), assertion_failure_t);

    // A gap of 2^63 - 1 bytes saturates at the end instead of wrapping.
    testing::byte_writer_t gap(false, true);
    // All ones is the gap flag plus a skip of 2^63 - 1. From position 8 the target still fits in
    // 64 bits and lies far past the 48 bytes of data, so the loop ends without an entry.
    gap.u64(~std::uint64_t{0});
    gap.zeros(40);
    recordbuffer::generic_record_buffer_t huge_gap(layout64(), gap.bytes);
    EXPECT_TRUE(index_records(cancelled, huge_gap, warnings).entries.empty());
}

TEST(IndexRecords, CancellationGivesAnEmptyIndexAndNoWarning) {
    std::vector<std::uint64_t> t;
    // Forty descending records would give a displacement of 819 against a limit of 400. Without
    // the cancellation there would be a warning, so its absence means something.
    for (std::uint64_t i = 40; i > 0; --i) t.push_back(i);
    const auto data = stream_of(t);
    recordbuffer::generic_record_buffer_t buffer(layout64(), data);
    cancellation_predicate_t cancelled;
    // Set before the call, so indexing stops at its first check, before any word is read.
    cancelled.set();
    analysis::images::warning_tracker_t warnings;
    const record_index_t index = index_records(cancelled, buffer, warnings);
    EXPECT_TRUE(index.entries.empty());
    EXPECT_EQ(index.displacement, 0u);
    EXPECT_TRUE(warnings.warnings.empty());
}

TEST(IndexRecords, MatchesTheWalkBackInsertion) {
    // A fixed seed gives the same streams on each run, so a failure can be repeated.
    std::mt19937_64 random(65);
    std::vector<std::uint64_t> shuffled(20000);
    for (auto& t : shuffled) t = random() % 5000;  // with many ties
    std::vector<std::uint64_t> reversed(20000);
    for (std::size_t i = 0; i < reversed.size(); ++i) reversed[i] = reversed.size() - i;
    std::vector<std::uint64_t> mostly_ordered(20000);
    for (std::size_t i = 0; i < mostly_ordered.size(); ++i) {
        // For i = 9 the subtraction wraps below zero, and adding 100 brings it back to 79. From i
        // = 29 on, a late record passes 27 punctual ones and adds 28, under 3 per record on
        // average, so this stream stays below the warning threshold while the reversed one goes
        // far above it.
        mostly_ordered[i] = 100 + (i % 10 == 9 ? i - 30 : i);  // every tenth record 30 late
    }
    for (const auto* timestamps : {&shuffled, &reversed, &mostly_ordered}) {
        indexed_t result;
        index_stream(stream_of(*timestamps), result);
        const record_index_t expected = walk_back_index(stream_entries(*timestamps));
        EXPECT_EQ(result.index.displacement, expected.displacement);
        // The sizes must match before std::mismatch runs, since it walks the expected entries for
        // as long as the result lasts.
        ASSERT_EQ(result.index.entries.size(), expected.entries.size());
        const auto mismatch = std::mismatch(result.index.entries.begin(), result.index.entries.end(),
                                            expected.entries.begin());
        // The message is only built on failure, when mismatch.first points at a real entry and may
        // be dereferenced.
        EXPECT_TRUE(mismatch.first == result.index.entries.end())
            << "first difference at " << (mismatch.first - result.index.entries.begin()) << ": position "
            << mismatch.first->position << " timestamp " << mismatch.first->timestamp << " against position "
            << mismatch.second->position << " timestamp " << mismatch.second->timestamp;
        EXPECT_EQ(result.warnings.warnings.size(), expected.displacement > 10 * timestamps->size() ? 1u : 0u);
    }
}

// The walk-back reference takes quadratic time and would be too slow at this size, so a stable
// sort stands in for it. About ten records share each timestamp, and keeping them in stream order
// is the same as ordering ties by position.
TEST(IndexRecords, AMillionRecordsSortStablyByTimestamp) {
    std::mt19937_64 random(1);
    std::vector<std::uint64_t> timestamps(1000000);
    for (auto& t : timestamps) t = random() % 100000;
    indexed_t result;
    index_stream(stream_of(timestamps), result);
    auto expected = stream_entries(timestamps);
    std::stable_sort(expected.begin(), expected.end(),
                     [](const auto& a, const auto& b) { return a.timestamp < b.timestamp; });
    EXPECT_TRUE(result.index.entries == expected);
}

}  // namespace
}  // namespace corlith::kessock::capture::v1
