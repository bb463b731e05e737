// The SPE data processor over streams encoded packet by packet here, stored
// in chunks of an in-memory data file and loaded by the real aux loader.

#include "jubrelformat/pass_two/spe_data_processor/spe_data_processor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/assertion.h"
#include "core/codec/codec_exception.h"

namespace corlith::jubrelformat::pass_two {
namespace {

using ::testing::HasSubstr;

// Encodes SPE packets by hand, runs them through the real loader and processor, and checks the
// records, bookmarks and warnings that come out. A test builds a stream, stores it as chunks of an
// in-memory file, and announces parts of it with AUX records. Thread switches and calls to
// catch_up or end then drive the processor, whose callback appends to one list of events that the
// checks filter by type. The stream and its AUX records are set up before the processor is first
// asked for, because that first request hands them over. Raw times are offset by a fixed start, so
// expected times are relative to it.
constexpr std::uint32_t device = 3;
// The literal already has bits 47 to 63 set, so the OR with bit 55 leaves its value unchanged.
constexpr std::uint64_t kernel_pc = (std::uint64_t{1} << 55) | 0xFFFF800000001000ull;
/// Raw SPE times below this lie before the capture's start.
constexpr std::uint64_t start = 1000;

/// SPE packets in the layouts of the SPE packet decoder.
class spe_stream_t {
public:
    spe_stream_t& pc(std::uint64_t address) { return packet(0xB0, address, 8); }
    spe_stream_t& data_address(std::uint64_t address) { return packet(0xB3, address, 8); }
    spe_stream_t& context(std::uint32_t value) { return packet(0x64, value, 4); }
    // The index goes into the low three bits of the header, which 0x98 leaves free: latency(2, 7)
    // gives the bytes 9A 07 00. An index above 7 would run into the fixed bits.
    spe_stream_t& latency(std::uint8_t index, std::uint16_t value) { return packet(0x98 | index, value, 2); }
    spe_stream_t& events(std::uint32_t bits) { return packet(0x62, bits, 4); }
    spe_stream_t& source(std::uint16_t value) { return packet(0x53, value, 2); }
    spe_stream_t& op(std::uint8_t op_class, std::uint8_t subclass) {
        // The class shares the header byte and the subclass is the payload, so op(1, 5) gives the
        // bytes 49 05.
        return packet(static_cast<std::uint8_t>(0x48 | op_class), subclass, 1);
    }
    spe_stream_t& pad() { return packet(0x00, 0, 0); }
    spe_stream_t& end() { return packet(0x01, 0, 0); }
    /// Ends a record.
    spe_stream_t& timestamp(std::uint64_t raw) { return packet(0x71, raw, 8); }
    /// A plain record: PC, events and timestamp (relative to the start).
    spe_stream_t& record(std::int64_t time, std::uint64_t address = 0x400000,
                         std::optional<std::uint32_t> context_id = std::nullopt) {
        pc(address);
        if (context_id) {
            context(*context_id);
        }
        events(0x2);
        // The sum is signed so that a negative time gives a raw value below the start. Without a
        // context a record takes 23 bytes: 9 for the PC, 5 for the events and 9 for the timestamp.
        // A context adds 5.
        return timestamp(static_cast<std::uint64_t>(static_cast<std::int64_t>(start) + time));
    }
    // Appends bytes without any framing, which lets a test write sequences that the packet methods
    // cannot produce.
    spe_stream_t& raw(std::initializer_list<std::uint8_t> bytes) {
        bytes_.insert(bytes_.end(), bytes);
        return *this;
    }

    [[nodiscard]] std::uint64_t size() const noexcept { return bytes_.size(); }
    [[nodiscard]] const std::vector<std::uint8_t>& bytes() const noexcept { return bytes_; }

private:
    // Writes the header and then the payload, lowest byte first: a context of 42 becomes 64 2A 00
    // 00 00. A length of 0 leaves the header alone, as padding and end packets need. Payload bits
    // beyond the length are dropped.
    spe_stream_t& packet(std::uint8_t header, std::uint64_t payload, unsigned length) {
        bytes_.push_back(header);
        for (unsigned i = 0; i < length; ++i) {
            bytes_.push_back(static_cast<std::uint8_t>(payload >> (8 * i)));
        }
        return *this;
    }

    std::vector<std::uint8_t> bytes_;
};

/// One data file in memory.
struct memory_file_t {
    std::vector<std::uint8_t> bytes;
    // Stands in for the data file's mapping in the loader template. The returned span points into
    // the vector, so bytes must not grow while a span is in use.
    std::span<const std::uint8_t> data_mapping_subspan(std::uint32_t file, std::uint64_t offset,
                                                       std::uint64_t length) {
        EXPECT_EQ(file, 0u);
        // The offset is compared first so that the subtraction cannot wrap, and no sum of offset
        // and length is formed that could overflow.
        CORLITH_CHECK(offset <= bytes.size() && length <= bytes.size() - offset);
        return {bytes.data() + offset, length};
    }
};

using loader_t = aux_data_loader_t<memory_file_t>;

struct bookmark_t {
    std::int64_t time;
    std::uint32_t colour;
    std::string text;
    friend bool operator==(const bookmark_t&, const bookmark_t&) = default;
};

// GoogleTest uses this to print bookmarks when a comparison fails. The stream goes back to decimal
// after the colour, or later numbers would come out in hexadecimal.
std::ostream& operator<<(std::ostream& out, const bookmark_t& b) {
    return out << "{" << b.time << ", " << std::hex << b.colour << std::dec << ", \"" << b.text << "\"}";
}

// The CPU number is part of the literal and has to agree with the device constant, here and in the
// other expected texts.
const std::string missing_text =
    "SPE Aux data missing.\n\nSampling rate may be too high, data buffer too small, or capture output too slow for "
    "CPU #3";
const std::string restored_text =
    "SPE Aux data restored.\n\nPreviously throttled buffer resumed receiving data from CPU #3";

/// A device-3 stream, its chunks in one in-memory file, its AUX records and
/// the processor's events.
struct spe_harness_t {
    /// Stores `stream` as device 3's chunks cut at `cuts` (stream offsets),
    /// with three unrelated bytes in front of every chunk.
    void store(const spe_stream_t& stream, std::vector<std::uint64_t> cuts = {}) {
        // The stream's end serves as the last cut, so an empty list stores everything as one
        // chunk. The cuts must ascend and stay within the stream, since each length is an unsigned
        // difference from the previous cut.
        cuts.push_back(stream.size());
        std::uint64_t from = 0;
        for (const std::uint64_t to : cuts) {
            // The filler makes file positions differ from stream offsets, so mixing them up would
            // read wrong bytes. A 23-byte stream cut at 5 puts its chunks at file positions 3 and
            // 11, with stream offsets 0 and 5.
            file.bytes.insert(file.bytes.end(), {0xEE, 0xEE, 0xEE});
            const std::uint64_t at = file.bytes.size();
            file.bytes.insert(file.bytes.end(), stream.bytes().begin() + static_cast<std::ptrdiff_t>(from),
                              stream.bytes().begin() + static_cast<std::ptrdiff_t>(to));
            chunks[device].push_back(state::aux_data_range_t{{0, at, to - from}, from, to - from});
            from = to;
        }
    }

    /// An AUX record at `time` announcing the stream up to `aux_end`: its
    /// range is the part after the previous one.
    void aux(std::int64_t time, std::uint64_t aux_end, std::uint64_t flags = 0) {
        // Calls must come with ends that never decrease, as the length is an unsigned difference.
        // Repeating the previous end gives an empty range, which is how the loss tests report a
        // loss without data.
        const std::uint64_t begin = entries.empty() ? 0 : entries.back().aux_end;
        ranges.push_back(state::aux_range_t{begin, aux_end - begin});
        entries.push_back(spe_aux_entry_t{time, aux_end, flags});
    }

    spe_data_processor_t& processor() {
        // Built on first use and kept afterwards. Calling switch_to also counts as first use, so
        // store and aux belong before either.
        if (!processor_) {
            loader_ = std::make_unique<loader_t>(file, chunks);
            processor_ = std::make_unique<spe_data_processor_t>(
                *loader_,
                [](std::uint64_t raw) {
                    // Raw 1010 becomes 10, while 600 becomes -1, the mark for a time before the
                    // capture.
                    return raw < start ? std::int64_t{-1} : static_cast<std::int64_t>(raw - start);
                },
                [this](std::int64_t timestamp, pass_two_event_t&& event) {
                    // The callback holds the harness by pointer, so a harness must stay where it
                    // is once its processor exists.
                    events.emplace_back(timestamp, std::move(event));
                });
            processor_->add_device(device, ranges, entries);
        }
        return *processor_;
    }

    void switch_to(std::int64_t time, std::uint32_t tid, std::optional<std::uint32_t> pid = 0u) {
        processor().record_spe_task_switch(time, device, task_id_t{pid, thread_id_t{static_cast<std::int32_t>(tid)}});
    }

    using record_t = spe_record_event_t<task_id_t, std::uint64_t>;
    [[nodiscard]] std::vector<std::pair<std::int64_t, record_t>> records() const {
        std::vector<std::pair<std::int64_t, record_t>> result;
        for (const auto& [time, event] : events) {
            if (const auto* r = std::get_if<record_t>(&event)) {
                result.emplace_back(time, *r);
            }
        }
        return result;
    }
    [[nodiscard]] std::vector<std::int64_t> record_times() const {
        std::vector<std::int64_t> result;
        for (const auto& [time, r] : records()) {
            result.push_back(time);
        }
        return result;
    }
    [[nodiscard]] std::vector<bookmark_t> bookmarks() const {
        std::vector<bookmark_t> result;
        for (const auto& [time, event] : events) {
            if (const auto* b = std::get_if<annotation_bookmark_event_t<task_id_t>>(&event)) {
                // Collecting the bookmarks also checks that none of them is tied to a task.
                EXPECT_FALSE(b->task.has_value());
                result.push_back({time, b->colour, b->label});
            }
        }
        return result;
    }
    [[nodiscard]] std::size_t warnings() const {
        std::size_t count = 0;
        for (const auto& [time, event] : events) {
            if (const auto* w = std::get_if<warning_event_t<std::optional<task_id_t>>>(&event)) {
                // Counting doubles as a check of the whole warning, so tests that compare only the
                // number still cover its texts, category and severity.
                EXPECT_EQ(w->title, "Invalid SPE data");
                EXPECT_EQ(w->description,
                          "The CONTEXTIDR value does not match the current active thread. The capture contains "
                          "incorrect timestamp information or missing data. SPE samples may not be accurate.");
                EXPECT_EQ(w->category, 14u);
                EXPECT_EQ(w->severity, 2u);
                EXPECT_FALSE(w->task.has_value());
                ++count;
            }
        }
        return count;
    }

    memory_file_t file;
    loader_t::chunks_t chunks;
    std::vector<state::aux_range_t> ranges;
    std::vector<spe_aux_entry_t> entries;
    std::vector<std::pair<std::int64_t, pass_two_event_t>> events;

private:
    // Members are destroyed in reverse order: the processor goes before the loader it was given,
    // and both go before the file, the chunks and the event list above.
    std::unique_ptr<loader_t> loader_;
    std::unique_ptr<spe_data_processor_t> processor_;
};

// Inheriting the harness gives each test a fresh one and lets it call the helpers directly. Tests
// that need several runs create further harnesses of their own.
class SpeDataProcessorTest : public ::testing::Test, protected spe_harness_t {};

TEST_F(SpeDataProcessorTest, RecordFieldsTaskAndTimeSincePrevious) {
    spe_stream_t stream;
    stream.pc(0x80000000004000F0ull).latency(0, 300).latency(2, 7).events(0x42).source(0x11).op(1, 0x5).context(42)
        .data_address(0xABC).timestamp(start + 10);
    stream.pad().pad().record(25, 0x400100, 42);
    stream.record(40, 0x400200, 43);  // after a switch to another thread
    store(stream);
    aux(100, stream.size());
    switch_to(5, 42, 40);
    switch_to(30, 43, 40);
    processor().end();

    const auto r = records();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].first, 10);
    const record_t& first = r[0].second;
    EXPECT_EQ(first.device, device);
    EXPECT_EQ(first.task, (task_id_t{40, thread_id_t{42}}));
    EXPECT_EQ(first.address, 0x80000000004000F0ull);
    ASSERT_EQ(first.latencies.size(), 2u);
    EXPECT_EQ(first.latencies[0].kind, 0);
    EXPECT_EQ(first.latencies[0].value, 300);
    EXPECT_EQ(first.latencies[1].kind, 2);
    EXPECT_EQ(first.latencies[1].value, 7);
    EXPECT_EQ(first.events, 0x42u);
    EXPECT_EQ(first.data_source, 0x11);
    EXPECT_EQ(first.op_class, 1);
    EXPECT_EQ(first.op_subclass, 5);
    EXPECT_EQ(first.record_fields, 7);
    EXPECT_EQ(first.second_address, std::optional<std::uint64_t>(0xABC));
    EXPECT_FALSE(first.time_since_previous.has_value());
    EXPECT_EQ(r[1].first, 25);
    // The previous record of thread 42 was at 10, hence 25 - 10 = 15.
    EXPECT_EQ(r[1].second.time_since_previous, std::optional<std::int64_t>(15));
    EXPECT_FALSE(r[1].second.second_address.has_value());
    EXPECT_EQ(r[1].second.record_fields, 1);
    // The switch forgets the per-thread times of both threads.
    EXPECT_EQ(r[2].second.task, (task_id_t{40, thread_id_t{43}}));
    EXPECT_FALSE(r[2].second.time_since_previous.has_value());
    EXPECT_EQ(warnings(), 0u);
}

TEST_F(SpeDataProcessorTest, ChunkedStreamDecodesAsOneChunkAndUncoveredRangesAreSkipped) {
    spe_stream_t stream;
    for (int i = 0; i < 6; ++i) {
        stream.record(10 * (i + 1), 0x400000 + 4 * static_cast<std::uint64_t>(i));
    }
    // Six records of 23 bytes make 138, so half is 69, exactly the end of the third record. Each
    // AUX range therefore holds three whole records.
    const std::uint64_t half = stream.size() / 2;

    std::vector<std::vector<std::pair<std::int64_t, record_t>>> results;
    // The cuts fall after a PC header (1), inside the PC payload (5), inside the timestamp payload
    // (17), on a record boundary, just after the next header, and before the last byte. Packets
    // split between chunks must still be joined.
    for (const std::vector<std::uint64_t>& cuts :
         std::vector<std::vector<std::uint64_t>>{{}, {1, 5, 17, half, half + 1, stream.size() - 1}}) {
        SCOPED_TRACE(cuts.size());
        spe_harness_t run;
        run.store(stream, cuts);
        run.aux(100, half);
        run.aux(200, stream.size());
        run.processor().end();
        results.push_back(run.records());
        EXPECT_EQ(results.back().size(), 6u);
    }
    ASSERT_EQ(results[0].size(), results[1].size());
    for (std::size_t i = 0; i < results[0].size(); ++i) {
        EXPECT_EQ(results[0][i].first, results[1][i].first);
        EXPECT_EQ(results[0][i].second.address, results[1][i].second.address);
    }

    // Only the second half is stored: the first range is skipped silently.
    spe_harness_t partial;
    // Four leading bytes keep the file position, 4, apart from the stream offset, 69.
    partial.file.bytes.assign(4, 0);
    partial.file.bytes.insert(partial.file.bytes.end(), stream.bytes().begin() + static_cast<std::ptrdiff_t>(half),
                              stream.bytes().end());
    partial.chunks[device].push_back(
        state::aux_data_range_t{{0, 4, stream.size() - half}, half, stream.size() - half});
    partial.aux(100, half);
    partial.aux(200, stream.size());
    partial.processor().end();
    EXPECT_EQ(partial.record_times(), (std::vector<std::int64_t>{40, 50, 60}));
    // A range without stored data is not reported as a loss; these AUX records carry no loss
    // flags.
    EXPECT_TRUE(partial.bookmarks().empty());
}

TEST_F(SpeDataProcessorTest, RecordTimesAreClampedBetweenTheLastTimeAndTheirAuxRecord) {
    spe_stream_t stream;
    // The first timestamp ends a record that has no PC and produces no event, so the five
    // timestamps in this stream give only four expected times.
    stream.timestamp(start - 500).pc(0x400000).timestamp(start - 400);  // before the start: -1
    stream.record(80);                                                   // clamped to its AUX record at 50
    const std::uint64_t first_end = stream.size();
    stream.record(30);  // earlier than the previous one: raised to 50
    stream.record(120);
    store(stream);
    aux(50, first_end);
    aux(500, stream.size());
    processor().end();
    EXPECT_EQ(record_times(), (std::vector<std::int64_t>{-1, 50, 50, 120}));
    // No per-thread time is kept for a record at -1.
    const auto r = records();
    EXPECT_FALSE(r[1].second.time_since_previous.has_value());
    // The difference is taken between clamped times: the raw 80 and 30 both became 50, giving 0,
    // and the next one is 120 - 50 = 70.
    EXPECT_EQ(r[2].second.time_since_previous, std::optional<std::int64_t>(0));
    EXPECT_EQ(r[3].second.time_since_previous, std::optional<std::int64_t>(70));
}

TEST_F(SpeDataProcessorTest, DecodingStopsAtTheBoundAndResumesWithoutRepeating) {
    spe_stream_t stream;
    stream.record(10).record(20).pad().record(35).record(50);
    // The stream is four 23-byte records and one pad, 93 bytes, so the cut at 46 falls between the
    // second record and the pad. Resuming thus also crosses into a new chunk.
    store(stream, {stream.size() / 2});
    aux(1000, stream.size());
    processor().catch_up(-1);
    EXPECT_TRUE(records().empty());
    processor().catch_up(20);
    EXPECT_EQ(record_times(), (std::vector<std::int64_t>{10, 20}));
    // The record at 35 lies beyond this bound. It must be held back without being lost, and the
    // call with 40 then delivers it once.
    processor().catch_up(34);
    EXPECT_EQ(record_times(), (std::vector<std::int64_t>{10, 20}));
    processor().catch_up(40);
    EXPECT_EQ(record_times(), (std::vector<std::int64_t>{10, 20, 35}));
    // The device's time moves to the bound itself, 40, not to the last record at 35.
    EXPECT_EQ(processor().devices().at(device).last_timestamp, 40);
    processor().end();
    EXPECT_EQ(record_times(), (std::vector<std::int64_t>{10, 20, 35, 50}));
    EXPECT_EQ(processor().current_time(), spe_no_time);
}

TEST_F(SpeDataProcessorTest, LossAndCollisionBookmarks) {
    struct case_t {
        const char* name;
        std::vector<std::uint64_t> flags;  // of the AUX records at 10, 20 (and 30)
        bool records_between;
        std::vector<bookmark_t> expected;
    };
    const std::string collision = "SPE collision event.\n\nSampling rate may be too high for CPU #3";
    const std::vector<case_t> cases = {
        {"two losses, no record between", {1, 4}, false, {{10, 0xFFFF0000, missing_text}}},
        {"loss then records", {2}, true, {{10, 0xFFFF0000, missing_text}, {15, 0xFF00FF00, restored_text}}},
        {"loss, records, loss",
         {1, 1},
         true,
         {{10, 0xFFFF0000, missing_text}, {15, 0xFF00FF00, restored_text}, {20, 0xFFFF0000, missing_text},
          {25, 0xFF00FF00, restored_text}}},
        {"collision", {8}, false, {{10, 0xFFFF0000, collision}}},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        spe_harness_t run;
        spe_stream_t stream;
        for (std::size_t i = 0; i < c.flags.size(); ++i) {
            const auto t = static_cast<std::int64_t>(10 * (i + 1));
            // The AUX record takes the stream's size before the record is appended, so that record
            // falls into the next range. In the loss, records, loss case the ends are 0, 23 and
            // finally 46.
            run.aux(t, stream.size(), c.flags[i]);
            if (c.records_between) {
                stream.record(t + 5);  // written after the loss
            }
        }
        run.store(stream);
        if (c.records_between) {
            // Announces the last record written, which no earlier AUX record covers.
            run.aux(100, stream.size());
        }
        // Stops between the AUX record at 10 and a record at 15, so a pending loss has to survive
        // from one call to the next.
        run.processor().catch_up(12);
        run.processor().end();
        EXPECT_EQ(run.bookmarks(), c.expected);
    }
}

TEST_F(SpeDataProcessorTest, RestoredBookmarkWaitsForTheWalkToReachIt) {
    spe_stream_t stream;
    aux(10, 0, 1);
    stream.record(40).record(60);
    store(stream);
    aux(100, stream.size());
    processor().catch_up(20);
    EXPECT_EQ(bookmarks(), (std::vector<bookmark_t>{{10, 0xFFFF0000, missing_text}}));
    // The bound is one short of the record at 40. Data for the stream is already announced, but
    // only a record that was reached counts as restored.
    processor().catch_up(39);
    EXPECT_EQ(bookmarks().size(), 1u);
    processor().catch_up(45);
    EXPECT_EQ(bookmarks(),
              (std::vector<bookmark_t>{{10, 0xFFFF0000, missing_text}, {40, 0xFF00FF00, restored_text}}));
    processor().end();
    // The record at 60 adds no second bookmark, as the loss was already answered at 40.
    EXPECT_EQ(bookmarks().size(), 2u);
}

TEST_F(SpeDataProcessorTest, ContextMismatchesWarnOncePerRun) {
    spe_stream_t stream;
    stream.record(10, 0x400000, 7).record(11, 0x400000, 8).record(12, 0x400000, 9);  // two mismatches
    stream.record(13, 0x400000, 7);                                                  // matches: re-arms
    stream.record(14, 0x400000, 8);                                                  // warns again
    stream.record(15, 0x400000);                                                     // no context: kept
    stream.record(30, kernel_pc, 99);  // kernel address on the idle task without pid: kept
    stream.record(31, 0x400000, 99);   // a user address there: dropped, a new run
    store(stream);
    aux(100, stream.size());
    switch_to(0, 7, 7);
    switch_to(20, 0, std::nullopt);
    processor().end();
    // Records with a mismatching context are dropped, each of them, even though only the first of
    // a run warns.
    EXPECT_EQ(record_times(), (std::vector<std::int64_t>{10, 13, 15, 30}));
    EXPECT_EQ(warnings(), 3u);
    const std::string text =
        "Invalid SPE data. The CONTEXTIDR value does not match the current active thread. The capture contains "
        "incorrect timestamp information or missing data. SPE samples may not be accurate.";
    // Every warning comes with a red bookmark at the same time, whose label joins the warning's
    // title and description.
    EXPECT_EQ(bookmarks(), (std::vector<bookmark_t>{
                               {11, 0xFFFF0000, text}, {14, 0xFFFF0000, text}, {31, 0xFFFF0000, text}}));
}

TEST_F(SpeDataProcessorTest, TaskListAppendedOutOfOrderIsSortedStably) {
    spe_stream_t stream;
    stream.record(5).record(15).record(25).record(35);
    store(stream);
    aux(100, stream.size());
    // Switches may arrive in any order here because the device has not yet advanced past any of
    // their times.
    switch_to(30, 4);
    switch_to(10, 2);
    switch_to(20, 3);
    switch_to(20, 5);  // same time as the one before: applied after it
    processor().end();
    std::vector<std::int32_t> tids;
    for (const auto& [time, r] : records()) {
        tids.push_back(static_cast<std::int32_t>(r.task.tid));
    }
    // The record at 5 precedes every switch and gets thread 0. Those at 15, 25 and 35 get 2, 5 and
    // 4; thread 3 never shows because thread 5 replaces it at the same time, 20.
    EXPECT_EQ(tids, (std::vector<std::int32_t>{0, 2, 5, 4}));
}

TEST_F(SpeDataProcessorTest, InvalidInputAndBrokenOrder) {
    {
        spe_harness_t run;
        spe_stream_t stream;
        stream.record(10).raw({0x20, 0x21});  // an extended prefix after a prefix
        run.store(stream);
        run.aux(100, stream.size());
        // Caught by hand instead of with EXPECT_THROW so that the error code can be compared.
        // ADD_FAILURE covers the path where nothing is thrown.
        try {
            run.processor().end();
            ADD_FAILURE() << "no exception";
        } catch (const codec_exception_t& e) {
            EXPECT_EQ(e.codec_code(), static_cast<codec_error_code_t>(23));
        }
    }
    {
        // A thread switch before the time the device reached.
        spe_harness_t run;
        // An empty range needs no stored data, yet the device still advances to 50. A switch at 40
        // is then refused, while one at exactly 50 is accepted.
        run.aux(100, 0);
        run.processor().catch_up(50);
        EXPECT_THROW(run.switch_to(40, 1), assertion_failure_t);
        run.switch_to(50, 1);
        // CPUs without SPE stream are ignored.
        run.processor().record_spe_task_switch(1, device + 1, task_id_t{});
    }
    {
        // A range starting below what was loaded already.
        spe_harness_t run;
        spe_stream_t stream;
        stream.record(10).record(20);
        run.store(stream);
        // Set directly because aux() starts each range at the previous end and so cannot make them
        // overlap. The first range ends at 46 and the second starts at 4.
        run.ranges = {{0, stream.size()}, {4, 8}};
        run.entries = {{100, stream.size(), 0}};
        try {
            run.processor().end();
            ADD_FAILURE() << "no exception";
        } catch (const assertion_failure_t& e) {
            EXPECT_THAT(e.what(), HasSubstr("last_offset <= offset"));
        }
    }
}

}  // namespace
}  // namespace corlith::jubrelformat::pass_two
