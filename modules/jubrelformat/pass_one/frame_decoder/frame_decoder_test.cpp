/*
 * Feeds hand-built frames to the pass one decoder and checks what they leave in the index,
 * results, state and tracker, and which errors malformed bytes raise. payload_t writes the byte
 * encoding, the record and frame helpers build on it, and pass_one_t owns a decoder together with
 * everything it fills. failure_of turns an exception into a value that tests can compare. The
 * ReadAhead tests run the same frames with the default settings and with scan threads, then
 * compare the two through outcome_of. With scan threads, finish() has to run before the effects of
 * the last perf data frames can be relied on.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/perf_event.h>

#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/assertion.h"
#include "core/codec/codec_exception.h"
#include "core/codec/pack_int.h"
#include "core/logging/recording_log_sink.h"
#include "jubrelformat/pass_one/pass_one_frame_decoder.h"

namespace corlith::jubrelformat::pass_one {
namespace {

using ::testing::HasSubstr;
using capture::capture_version_class_t;
using capture::capture_version_code_t;

/// Writes frame payloads field by field.
struct payload_t {
    std::vector<std::uint8_t> bytes;

    payload_t& byte(std::uint8_t b) {
        bytes.push_back(b);
        return *this;
    }
    // Appends a variable-length signed integer. The buffer has room for the longest encoding, and
    // just the n bytes the encoder used are copied. Negative values are allowed: -1 ends a list of
    // counter entries.
    payload_t& packed(std::int64_t v) {
        std::uint8_t buffer[packed_int_max_size];
        const std::size_t n = packed_int_encode(v, buffer);
        bytes.insert(bytes.end(), buffer, buffer + n);
        return *this;
    }
    // Fixed width, low byte first: 0x01020304 is written as 04 03 02 01.
    payload_t& u32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        }
        return *this;
    }
    // The low half goes first, which makes the eight bytes little-endian as a whole.
    payload_t& u64(std::uint64_t v) {
        u32(static_cast<std::uint32_t>(v));
        return u32(static_cast<std::uint32_t>(v >> 32));
    }
    // A packed byte count followed by the characters, without a terminator. An empty string is
    // therefore just the count 0, which is what ends the summary attributes.
    payload_t& string(std::string_view s) {
        packed(static_cast<std::int64_t>(s.size()));
        bytes.insert(bytes.end(), s.begin(), s.end());
        return *this;
    }
    // Characters up to a closing zero byte, without a count, so the text itself must not contain a
    // zero.
    payload_t& c_string(std::string_view s) {
        bytes.insert(bytes.end(), s.begin(), s.end());
        bytes.push_back(0);
        return *this;
    }
    payload_t& raw(const std::vector<std::uint8_t>& more) {
        bytes.insert(bytes.end(), more.begin(), more.end());
        return *this;
    }
    // The size so far is also the offset of the next field, which the block counter test uses to
    // predict where ranges start.
    [[nodiscard]] std::size_t size() const { return bytes.size(); }
};

/// A perf record as packed words.
std::vector<std::uint8_t> perf_record(std::uint32_t type, std::uint16_t misc, const std::vector<std::uint64_t>& body,
                                      std::optional<std::uint32_t> size = std::nullopt) {
    payload_t p;
    // The header states the size of the record in plain 8-byte words, header included, not its
    // packed length: three body words give 32. Passing a size lets a test state one that the
    // formula and 16-bit mask would not show clearly.
    const std::uint32_t bytes = size.value_or(static_cast<std::uint32_t>(8 * (body.size() + 1)));
    // Type in the low 32 bits, misc in the next 16 and size in the top 16, as perf_event_header
    // lies in memory on a little-endian machine. A sample with six body words has size 56 and
    // becomes 0x0038000000000009.
    p.packed(static_cast<std::int64_t>(std::uint64_t{type} | (std::uint64_t{misc} << 32) |
                                       (std::uint64_t{bytes & 0xFFFF} << 48)));
    for (const auto w : body) {
        p.packed(static_cast<std::int64_t>(w));
    }
    return p.bytes;
}

// Packs up to eight characters in memory order and leaves the remaining bytes zero. Shorter text
// is thus terminated within the word, while exactly eight characters need a following word to end
// them.
std::uint64_t text_word(std::string_view s) {
    std::uint64_t w = 0;
    std::memcpy(&w, s.data(), std::min<std::size_t>(8, s.size()));
    return w;
}

// Holds the line endings \n, \r\n, \r and \n\r between its digits, so newline translation of
// either kind changes the text.
const std::string canary{"1\n2\r\n3\r4\n\r5"};

// A decoder with all it writes to. The state is built over index and the decoder over results and
// state, so these have to be declared before it and outlive it.
struct pass_one_t {
    explicit pass_one_t(capture_version_code_t version = capture_version_code_t::make(capture_version_class_t::regular,
                                                                                        9, 6, 0, 0),
                        pass_one_decode_settings_t settings = {})
        : state(index, version), decoder(results, state, settings) {}
    explicit pass_one_t(pass_one_decode_settings_t settings)
        : pass_one_t(capture_version_code_t::make(capture_version_class_t::regular, 9, 6, 0, 0), settings) {}

    void decode(const payload_t& p) { decode(p.bytes); }
    void decode(const std::vector<std::uint8_t>& bytes) {
        // Kept: a decoder reading ahead still needs the bytes after the call.
        const std::vector<std::uint8_t>& kept = payloads.emplace_back(bytes);
        // The reference stays good while later frames arrive, because adding at the end of a deque
        // does not move its existing elements. A vector of payloads could relocate them.
        const state::frame_address address{0, next_offset, kept.size()};
        // Leaves four bytes between payloads, as before the first one. After a 10-byte payload at
        // offset 4 the next one is at 18, so the frames have distinct, growing addresses.
        next_offset += kept.size() + 4;
        decoder.decode_frame(address, kept);
    }

    state::frame_index_t index;
    pass_one_results results;
    vm_event_consumer_and_state_t state;
    /// Before the decoder: its threads may still read them while it goes.
    std::deque<std::vector<std::uint8_t>> payloads;
    perf_pass_one_frame_decoder_t decoder;
    std::uint64_t next_offset = 4;
};

// Codec errors carry their own code with assertion false, failed assertions carry -1 with
// assertion true, and -2 means that nothing was thrown.
struct failure_t {
    int code = -1;
    std::string what;
    bool assertion = false;
};

// Other exception types pass through and fail the test. That is why the std::invalid_argument of a
// sync frame is checked with EXPECT_THROW instead.
failure_t failure_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const codec_exception_t& e) {
        return {static_cast<int>(e.codec_code()), e.what(), false};
    } catch (const assertion_failure_t& e) {
        return {-1, e.what(), true};
    }
    return {-2, "no exception", false};
}

// Looks at ranges, runs, external pieces, names, metadata, summary and sync points. Attributes,
// kernel symbols and tracepoint formats are not covered, so a true result says nothing about
// those.
bool nothing_collected(const pass_one_t& p) {
    return p.index.frame_ranges.empty() && p.index.record_runs.empty() && p.index.aux_data_ranges.empty() &&
           p.index.external_stream_pieces.empty() && p.results.core_names.empty() && p.results.metadata.empty() &&
           !p.results.host_summary && !p.state.tracker.summary() && p.state.tracker.spe_sync().points.empty();
}

// A frame that stops right after its kind byte is accepted for the kinds whose body is a list that
// may be empty. Kinds 5, 11 and 14 need at least a device number, so they fail with code 2, the
// code seen here when data ends inside a field. Kinds 0, 7 and 13 are refused as kinds, with code
// 12.
TEST(FrameKinds, KindOnlyPayloads) {
    for (const std::uint8_t kind : {1, 10, 12, 15, 16}) {
        pass_one_t p;
        p.decode(payload_t{}.byte(kind));
        EXPECT_TRUE(nothing_collected(p)) << int(kind);
    }
    struct case_t {
        std::uint8_t kind;
        int code;
        const char* text;
    };
    for (const auto& c : {case_t{5, 2, "block_counter.cpu"}, case_t{7, 12, "Invalid capture frame id received"},
                          case_t{13, 12, "Invalid capture frame id received"}, case_t{0, 12, "Invalid capture frame id"},
                          case_t{11, 2, "proc.device_no"}, case_t{14, 2, "spe_aux.device_no"}}) {
        pass_one_t p;
        const auto f = failure_of([&] { p.decode(payload_t{}.byte(c.kind)); });
        EXPECT_EQ(f.code, c.code) << int(c.kind);
        EXPECT_THAT(f.what, HasSubstr(c.text)) << int(c.kind);
    }
}

// Builds a summary message: kind 1, message tag 1, the canary, three numbers and, if asked, a
// fourth, then key and value strings. The third number, 3000, comes back as the monotonic time and
// the fourth, 4000, as the monotonic clock start. No empty key is written, so the end of the frame
// ends the attributes unless the caller appends one.
payload_t summary(std::string_view canary_text, bool with_start,
                  const std::vector<std::pair<std::string, std::string>>& attributes) {
    payload_t p;
    p.byte(1).packed(1).string(canary_text).packed(1000).packed(2000).packed(3000);
    if (with_start) {
        p.packed(4000);
    }
    for (const auto& [k, v] : attributes) {
        p.string(k).string(v);
    }
    return p;
}

TEST(Summary, CanaryMustBeExact) {
    pass_one_t p;
    // Differs from the canary by one missing \r after the 2, and the error must quote the text as
    // received.
    const std::string broken{"1\n2\n3\r4\n\r5"};
    const auto f = failure_of([&] { p.decode(summary(broken, true, {})); });
    EXPECT_EQ(f.code, 5);
    EXPECT_THAT(f.what, HasSubstr(broken));
}

TEST(Summary, ClockMonotonicStartFromVersion910) {
    // Version 9.0.5 has no fourth number. A decoder that read one anyway would take the length of
    // the key "k" for it and lose the attribute, so finding "v" under "k" shows that the fields
    // stayed aligned.
    pass_one_t old_capture(capture_version_code_t::make(capture_version_class_t::regular, 9, 0, 5, 0));
    old_capture.decode(summary(canary, false, {{"k", "v"}}));
    ASSERT_TRUE(old_capture.results.host_summary);
    EXPECT_FALSE(old_capture.results.host_summary->clock_monotonic_start_present);
    EXPECT_EQ(old_capture.results.summary_attributes[vm_uid_t{}]["k"], "v");

    pass_one_t newer(capture_version_code_t::make(capture_version_class_t::regular, 9, 1, 0, 0));
    newer.decode(summary(canary, true, {{"k", "v"}}));
    ASSERT_TRUE(newer.results.host_summary);
    EXPECT_TRUE(newer.results.host_summary->clock_monotonic_start_present);
    EXPECT_EQ(newer.results.host_summary->clock_monotonic_start, 4000U);
    EXPECT_EQ(newer.results.host_summary->monotonic_time, 3000U);
    EXPECT_EQ(newer.state.tracker.summary()->monotonic_base, 3000U);
    EXPECT_EQ(newer.results.summary_attributes[vm_uid_t{}]["k"], "v");
}

TEST(Summary, EmptyKeyEndsTheAttributesAndTheNextMessageFollows) {
    pass_one_t p;
    auto frame = summary(canary, true, {{"a", "1"}});
    // An empty key has no value after it. The next number is already the tag of a new message,
    // here 3 for a core name.
    frame.string("");
    // A core name message follows in the same frame.
    frame.packed(3).packed(3).packed(0x410FD0C0).string("first");
    // Names core 3 a second time; the later message replaces the earlier one.
    frame.packed(3).packed(3).packed(0x410FD0C0).string("Cortex-A76");
    p.decode(frame);
    EXPECT_EQ(p.results.summary_attributes[vm_uid_t{}].size(), 1U);
    const auto& core = p.results.core_names.at(vm_uid_t{}).at(3);
    EXPECT_EQ(core.name, "Cortex-A76");
    // The message carries 0x410FD0C0 and the stored value is 0xFD0C0, without the top byte 0x41.
    EXPECT_EQ(core.cpuid, 0xFD0C0U);
    EXPECT_EQ(core.second_value, -1);
}

TEST(Summary, SystemWideFlagAndKernelVersion) {
    struct case_t {
        const char* value;
        bool system_wide;
    };
    // Just the exact text "0" marks a capture as not system-wide. "00" and "false" count as
    // system-wide, so the value must not be parsed as a number or a boolean.
    for (const auto& c : {case_t{"00", true}, case_t{"false", true}, case_t{"0", false}, case_t{"1", true}}) {
        pass_one_t p;
        p.decode(summary(canary, true,
                         {{"perf.is_system_wide", c.value}, {"uname", "Linux host 5.10.43-android12 #1 SMP"}}));
        EXPECT_EQ(p.results.not_system_wide.contains(vm_uid_t{}), !c.system_wide) << c.value;
        ASSERT_TRUE(p.state.kernel_version);
        // The three numbers come from the release inside the uname text, and the suffix after 43
        // is ignored.
        EXPECT_EQ(*p.state.kernel_version, (kernel_version_numbers_t{5, 10, 43}));
    }
    pass_one_t none;
    none.decode(summary(canary, true, {{"perf.is_system_wide", "0"}, {"perf.can_access_tracepoints", "0"}}));
    EXPECT_FALSE(none.state.perf_access);
    EXPECT_FALSE(none.state.kernel_version);
}

TEST(Summary, SecondSummaryAndUnknownMessage) {
    pass_one_t p;
    p.decode(summary(canary, true, {}));
    // A repeated summary breaks an assertion about the decoder's state, whereas an unknown message
    // tag is an error in the data and gets codec code 21.
    const auto second = failure_of([&] { p.decode(summary(canary, true, {})); });
    EXPECT_TRUE(second.assertion);
    EXPECT_THAT(second.what, HasSubstr("!summary_data"));
    pass_one_t q;
    const auto unknown = failure_of([&] { q.decode(payload_t{}.byte(1).packed(2)); });
    EXPECT_EQ(unknown.code, 21);
    EXPECT_THAT(unknown.what, HasSubstr("summary.record"));
}

TEST(BlockCounter, OneRangeAtTheFirstTimestamp) {
    pass_one_t p;
    payload_t f;
    // After the kind and core 4 the frame is a list of key and value pairs, where key 0 sets the
    // time and other keys are counters. Here the time 100 is followed by counter 5 twice.
    f.byte(5).packed(4).packed(0).packed(100).packed(5).packed(1).packed(5).packed(2);
    p.decode(f);
    const auto& ranges = p.index.frame_ranges.at(vm_uid_t{});
    ASSERT_EQ(ranges.size(), 1U);
    // The range starts behind the kind byte and the one-byte core number, at the timestamp pair
    // itself.
    EXPECT_EQ(ranges[0].from_offset, 2U);
    EXPECT_EQ(ranges[0].device_number, 4U);
    EXPECT_EQ(ranges[0].timestamp, (timestamp_tuple_t{clock_source_t::monotonic_delta, 100}));
}

TEST(BlockCounter, NewRangeAfterMoreThanThousandValues) {
    pass_one_t p;
    payload_t f;
    f.byte(5).packed(0);
    std::vector<std::size_t> timestamp_offsets;
    // Each round writes a timestamp pair and one counter pair. The recorded offset is that of the
    // timestamp, the place where a new range may start.
    for (int i = 0; i < 3000; ++i) {
        timestamp_offsets.push_back(f.size());
        f.packed(0).packed(1000 + i).packed(7).packed(i);
    }
    p.decode(f);
    const auto& ranges = p.index.frame_ranges.at(vm_uid_t{});
    ASSERT_EQ(ranges.size(), 3U);
    // The timestamp records before counter values 1, 1002 and 2003.
    EXPECT_EQ(ranges[0].from_offset, timestamp_offsets[0]);
    // The first range takes counter values 1 to 1001, since a new one needs more than a thousand
    // behind it. Timestamp index 1001, with time 1000 + 1001 = 2001, opens the second range, and
    // index 2002 opens the third, which holds the last 998 values.
    EXPECT_EQ(ranges[1].from_offset, timestamp_offsets[1001]);
    EXPECT_EQ(ranges[2].from_offset, timestamp_offsets[2002]);
    EXPECT_EQ(ranges[1].timestamp.timestamp, 2001U);
    // Ranges adjoin without gaps: one ends where the next starts, and the last ends with the
    // frame.
    EXPECT_EQ(ranges[0].end_offset, ranges[1].from_offset);
    EXPECT_EQ(ranges[2].end_offset, f.size());
}

TEST(BlockCounter, CounterFirstGivesAnUntimedRange) {
    pass_one_t p;
    // The counter pair (9, 5) comes before the time 50. It opens the range without a time, and the
    // later timestamp neither fills that in nor opens another range.
    p.decode(payload_t{}.byte(5).packed(1).packed(9).packed(5).packed(0).packed(50));
    const auto& ranges = p.index.frame_ranges.at(vm_uid_t{});
    ASSERT_EQ(ranges.size(), 1U);
    EXPECT_EQ(ranges[0].from_offset, 2U);
    EXPECT_EQ(ranges[0].timestamp, timestamp_tuple_t{});
}

TEST(PerfData, EmptyBlockAndOverlongBlock) {
    pass_one_t p;
    // A zero-length block is skipped even though its "content" would not parse.
    p.decode(payload_t{}.byte(12).packed(0).u32(0));
    EXPECT_TRUE(p.index.record_runs.empty());
    // The block claims five bytes and the frame has one left.
    const auto f = failure_of([&] { p.decode(payload_t{}.byte(12).packed(0).u32(5).byte(1)); });
    EXPECT_EQ(f.code, 2);
    EXPECT_THAT(f.what, HasSubstr("perf_data.record"));
}

TEST(SpeAux, BlocksAndTrailingBytes) {
    pass_one_t p;
    // A block of length 0 leaves no range, and the two bytes behind it do not cause an error.
    p.decode(payload_t{}.byte(14).packed(2).packed(0).packed(0).byte(9).byte(9));
    EXPECT_TRUE(p.index.aux_data_ranges.empty());
    payload_t block;
    // Device 2, offset 64 and a length of 3, then three data bytes and one extra. The recorded
    // aux_length is the claimed 3, while address.length is 4, the three bytes plus the extra one.
    block.byte(14).packed(2).packed(64).packed(3).byte(1).byte(2).byte(3).byte(0xEE);
    p.decode(block);
    const auto& ranges = p.index.aux_data_ranges.at({vm_uid_t{}, 2});
    ASSERT_EQ(ranges.size(), 1U);
    EXPECT_EQ(ranges[0].aux_offset, 64U);
    EXPECT_EQ(ranges[0].aux_length, 3U);
    EXPECT_EQ(ranges[0].address.length, 4U);
    const auto f = failure_of([&] { p.decode(payload_t{}.byte(14).packed(2).packed(70).packed(5).byte(1)); });
    EXPECT_EQ(f.code, 2);
    EXPECT_THAT(f.what, HasSubstr("spe_aux.length"));
}

TEST(PerfSyncThread, ZeroFrequencyIsDropped) {
    pass_one_t p;
    p.decode(payload_t{}.byte(15).packed(0).packed(1).packed(2).packed(1000).packed(500).packed(7));
    EXPECT_EQ(p.state.tracker.spe_sync().frequency, 1000U);
    EXPECT_EQ(p.state.tracker.spe_sync().points.size(), 1U);
    // The fourth number after the kind is the frequency. Zero drops the frame without adding a
    // point, but 5 after an established 1000 is a contradiction and throws.
    p.decode(payload_t{}.byte(15).packed(0).packed(1).packed(2).packed(0).packed(600).packed(8));
    EXPECT_EQ(p.state.tracker.spe_sync().points.size(), 1U);
    EXPECT_THROW(p.decode(payload_t{}.byte(15).packed(0).packed(1).packed(2).packed(5).packed(600).packed(8)),
                 std::invalid_argument);
}

TEST(Metadata, Triples) {
    pass_one_t p;
    // The repeated entry is stored once, which leaves two. The last string has no terminator and
    // runs to the end of the frame.
    p.decode(payload_t{}.byte(16).packed(3).c_string("x").packed(3).c_string("x").packed(1).raw({'e', 'n', 'd'}));
    EXPECT_EQ(p.results.metadata.size(), 2U);
    EXPECT_TRUE(p.results.metadata.contains({vm_uid_t{}, 1, "end"}));
}

// ---- proc records ----

payload_t proc() { return payload_t{}.byte(11).packed(0); }

// Appends an attribute record with tag 1: type, size, the remaining attribute bytes and the key.
// It changes the payload it is given and returns that same payload, so the caller needs a named
// variable. The size counts the type and size words too, which leaves size - 8 bytes for the other
// fields; a size below 8 leaves none.
payload_t& pea(payload_t& p, std::uint32_t size, std::uint64_t sample_type, std::int32_t key,
               std::uint64_t read_format = 0) {
    p.packed(1).u32(PERF_TYPE_SOFTWARE).u32(size);
    std::vector<std::uint8_t> fields(size > 8 ? size - 8 : 0, 0);
    // Writes a little-endian value at an offset counted from config, eight bytes into the
    // attribute. Bytes past the stated size are dropped: at size 64 config1 fits in full and
    // config2 is absent, while at size 66 just two bytes of config2 are written.
    auto put = [&](std::size_t at, std::uint64_t v) {
        for (int i = 0; i < 8 && at + i < fields.size(); ++i) {
            fields[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
        }
    };
    put(0, 1);                 // config
    put(16, sample_type);      // sample_type
    put(24, read_format);      // read_format
    put(48, 0x1234);           // config1
    put(56, 0x5678);           // config2
    p.raw(fields);
    return p.packed(key);
}

TEST(ProcRecords, AttributeSizes) {
    {
        pass_one_t p;
        auto f = proc();
        p.decode(pea(f, 64, PERF_SAMPLE_TIME, 7));
        const auto* a = p.state.attributes.find_attributes(7);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->config1, 0x1234U);
        // A 64-byte attribute ends before config2, so the field reads as zero instead of failing.
        EXPECT_EQ(a->config2, 0U);
        EXPECT_EQ(a->sample_type, std::uint64_t{PERF_SAMPLE_TIME});
    }
    {
        pass_one_t p;
        auto f = proc();
        p.decode(pea(f, 136, PERF_SAMPLE_TIME, 8));
        const auto* a = p.state.attributes.find_attributes(8);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->config2, 0x5678U);
    }
    struct case_t {
        std::uint32_t size;
        const char* text;
    };
    // Size 66 ends in the middle of config2 and size 4 does not even cover the type and size
    // words. Both give code 16, and the text names the field where reading stopped.
    for (const auto& c : {case_t{66, "proc.record.pea.config2"}, case_t{4, "proc.record.pea"}}) {
        pass_one_t p;
        auto f = proc();
        const auto failure = failure_of([&] { p.decode(pea(f, c.size, 0, 1)); });
        EXPECT_EQ(failure.code, 16) << c.size;
        EXPECT_THAT(failure.what, HasSubstr(c.text));
    }
}

TEST(ProcRecords, KeysFirstIdWins) {
    pass_one_t p;
    // Tag 2 holds a count and then pairs of id and key. Within one record the first pair for id 9
    // wins, giving 1, but the record in the next frame replaces it with 3.
    p.decode(proc().packed(2).packed(2).packed(9).packed(1).packed(9).packed(2));
    EXPECT_EQ(p.state.attributes.find_by_key_in_id_map(9), 1);
    p.decode(proc().packed(2).packed(1).packed(9).packed(3));
    EXPECT_EQ(p.state.attributes.find_by_key_in_id_map(9), 3);
}

TEST(ProcRecords, CommPpidFromVersion960) {
    for (const auto& [minor, with_ppid] : {std::pair{5, false}, std::pair{6, true}}) {
        pass_one_t p(capture_version_code_t::make(capture_version_class_t::regular, 9, minor, 0, 0));
        auto f = proc().packed(5).packed(10).packed(11);
        if (with_ppid) {
            f.packed(1);
        }
        // The mapping from 4 to 5 follows the strings in the same frame. Reading the parent
        // process id in the wrong version would shift the fields, and the mapping would not be
        // found as written.
        f.c_string("/bin/app").c_string("app").packed(2).packed(1).packed(4).packed(5);
        p.decode(f);
        EXPECT_EQ(p.state.attributes.find_by_key_in_id_map(4), 5) << minor;
        EXPECT_EQ(p.index.frame_ranges.at(vm_uid_t{}).front().timestamp, timestamp_tuple_t{});
    }
}

TEST(ProcRecords, OnlineCounterAndEndOfFrame) {
    pass_one_t p;
    // The counter entries stop at the end of the frame here, without the closing -1. The range
    // takes the time 300 of the counter record, not the 500 of the record before it.
    p.decode(proc().packed(7).packed(500).packed(1).packed(10).packed(300).packed(2).packed(4).packed(99));
    const auto& ranges = p.index.frame_ranges.at(vm_uid_t{});
    ASSERT_EQ(ranges.size(), 1U);
    EXPECT_EQ(ranges[0].timestamp, (timestamp_tuple_t{clock_source_t::monotonic_delta, 300}));
    // Counter entries end with -1 and the next record follows.
    pass_one_t q;
    q.decode(proc().packed(10).packed(300).packed(2).packed(4).packed(99).packed(-1).packed(2).packed(1).packed(5).packed(6));
    EXPECT_EQ(q.state.attributes.find_by_key_in_id_map(5), 6);
}

// Has the layout of a tracefs format file with one field; the arguments are a name and a numeric
// id.
const char* const format_text =
    "name: %s\nID: %d\nformat:\n\tfield:unsigned short common_type;\toffset:0;\tsize:2;\tsigned:0;\n";

std::string format_of(const char* name, int id) {
    char buffer[256];
    std::snprintf(buffer, sizeof buffer, format_text, name, id);
    return buffer;
}

TEST(ProcRecords, TracepointFormats) {
    pass_one_t p;
    // The first format of an id is kept. The name lookup leaves out the "sched/" prefix, so
    // "sched_switch" is already taken by id 5 when the third format arrives: that format is stored
    // under id 6, but the name still leads to 5.
    p.decode(proc()
                 .packed(3).c_string(format_of("sched/sched_switch", 5))
                 .packed(3).c_string(format_of("other", 5))
                 .packed(3).c_string(format_of("sched_switch", 6)));
    EXPECT_EQ(p.state.tracepoint_formats.size(), 2U);
    EXPECT_EQ(p.state.tracepoint_formats.at(5).name, "sched/sched_switch");
    EXPECT_EQ(p.state.tracepoint_ids_by_name.at("sched_switch"), 5U);
    // The second format of id 5 is dropped whole, its name included.
    EXPECT_FALSE(p.state.tracepoint_ids_by_name.contains("other"));
    EXPECT_EQ(p.state.tracepoint_formats.at(6).name, "sched_switch");
}

TEST(ProcRecords, FormatWithBrokenNumberIsACodecError) {
    pass_one_t p;
    const auto f = failure_of([&] {
        // The offset "zz" is not a number. The failure must arrive as a codec exception, because
        // failure_of would let a plain conversion error escape.
        p.decode(proc().packed(3).c_string(
            "name: x\nID: 5\nformat:\n\tfield:int a;\toffset:zz;\tsize:4;\tsigned:1;\n"));
    });
    EXPECT_EQ(f.code, static_cast<int>(codec_error_code_t::invalid_tracepoint_format));
}

TEST(ProcRecords, LegacyKeys) {
    auto with_attribute = [](std::uint64_t read_format) {
        auto f = proc();
        pea(f, 120, PERF_SAMPLE_ID, 4, read_format);
        return f;
    };
    {
        pass_one_t p;
        auto f = with_attribute(PERF_FORMAT_ID);
        // Tag 6 lists keys and then the raw words of a counter read. With PERF_FORMAT_ID alone a
        // read is a value and an id, so 77 is the value and 1234 becomes the id of key 4.
        f.packed(6).packed(1).packed(4).u64(77).u64(1234);
        p.decode(f);
        EXPECT_EQ(p.state.attributes.find_by_key_in_id_map(1234), 4);
    }
    struct case_t {
        std::uint64_t read_format;
        std::vector<std::int32_t> keys;
        int code;
    };
    // In order: a group read that describes one counter against two keys, a read format without
    // ids, an empty key list, and key 8, for which no attribute was added.
    for (const auto& c : {case_t{PERF_FORMAT_GROUP | PERF_FORMAT_ID, {4, 5}, 17}, case_t{0, {4}, 20},
                          case_t{PERF_FORMAT_ID, {}, 17}, case_t{PERF_FORMAT_ID, {8}, 18}}) {
        pass_one_t p;
        auto f = with_attribute(c.read_format);
        f.packed(6).packed(static_cast<std::int64_t>(c.keys.size()));
        for (const auto k : c.keys) {
            f.packed(k);
        }
        // In the group layout these words are a count of 1, the value 10 and the id 1234.
        f.u64(1).u64(10).u64(1234);
        const auto failure = failure_of([&] { p.decode(f); });
        EXPECT_EQ(failure.code, c.code) << c.read_format;
    }
}

TEST(ProcRecords, BuildIdsTagsAndMetricTypes) {
    pass_one_t p;
    // Tag 15 gives a module name with its build id and tag 14 a build id without a name. Both end
    // up in module_build_ids, which is why two are expected.
    p.decode(proc().packed(15).string("mod").string(std::string(20, 'x')).packed(14).string(std::string(4, 'k')));
    EXPECT_EQ(p.state.kernel_symbols.module_build_ids().size(), 2U);
    // Twenty bytes is the longest build id accepted; the 21st trips an assertion, not a codec
    // error.
    const auto too_long =
        failure_of([&] { p.decode(proc().packed(15).string("m2").string(std::string(21, 'x'))); });
    EXPECT_TRUE(too_long.assertion);
    EXPECT_THAT(too_long.what, HasSubstr("data.size() <= max_payload_size"));
    for (const int tag : {0, 16}) {
        const auto f = failure_of([&] { p.decode(proc().packed(tag)); });
        EXPECT_EQ(f.code, 21);
        EXPECT_THAT(f.what, HasSubstr("proc.record"));
    }
    const auto metric = failure_of([&] { p.decode(proc().packed(13).packed(1).packed(2).packed(3).packed(4)); });
    EXPECT_THAT(metric.what, HasSubstr("Unexpected proc_metric_event_key_record_t::type_t"));
    // The same decoder accepts the record once its last number is a known type, so the rejected
    // frames before it did not stop it from working.
    p.decode(proc().packed(13).packed(1).packed(2).packed(3).packed(1));
    ASSERT_NE(p.state.attributes.find_event_key(3), nullptr);
}

TEST(ProcRecords, Kallsyms) {
    pass_one_t p;
    // The fields may be separated by spaces or a tab, and the module name is stored without its
    // brackets.
    p.decode(proc().packed(9).c_string("ffffffff81000000 T _text\nffffffffc0000000 t f\t[mod]\n"));
    ASSERT_EQ(p.state.kernel_symbols.entries().size(), 2U);
    EXPECT_EQ(p.state.kernel_symbols.entries()[1].module, "mod");
}

// ---- perf records ----

payload_t perf_frame(std::uint32_t cpu, const std::vector<std::vector<std::uint8_t>>& records,
                     std::optional<std::uint32_t> length = std::nullopt) {
    payload_t p;
    std::vector<std::uint8_t> block;
    for (const auto& r : records) {
        block.insert(block.end(), r.begin(), r.end());
    }
    // A perf data block is a CPU, a 32-bit length and the records. The length counts packed bytes,
    // not the sizes in the record headers, and can be overridden to make a block that lies about
    // its end.
    p.byte(12).packed(cpu).u32(length.value_or(static_cast<std::uint32_t>(block.size()))).raw(block);
    return p;
}

// These four fields also form the trailer of records other than samples, in the order thread,
// time, id, CPU, one word each.
constexpr std::uint64_t timed_type = PERF_SAMPLE_TID | PERF_SAMPLE_TIME | PERF_SAMPLE_ID | PERF_SAMPLE_CPU;

// Adds an attribute under key 1 and maps id 100 to it. Records built with id 100 can be timed just
// after this has been decoded, so it comes first in the perf record tests.
void add_timed_attribute(pass_one_t& p) {
    auto f = proc();
    pea(f, 120, timed_type | PERF_SAMPLE_IP | PERF_SAMPLE_PERIOD, 1);
    f.packed(2).packed(1).packed(100).packed(1);
    p.decode(f);
}

std::uint64_t record_count(const pass_one_t& p) {
    std::uint64_t n = 0;
    for (const auto& [key, runs] : p.index.record_runs) {
        for (const auto& r : runs) {
            n += r.record_count;
        }
    }
    return n;
}

TEST(PerfRecords, SkippedRecords) {
    pass_one_t p;
    add_timed_attribute(p);
    // A sample without a body, a type above those that are indexed, and a 0x8001 record too long
    // for a 16-bit size. That last one takes 8 * 8194 = 65552 bytes, which equals misc 1 times
    // 65536 plus the size 16.
    p.decode(perf_frame(0, {perf_record(PERF_RECORD_SAMPLE, 0, {}), perf_record(16, 0, {1, 2}),
                            perf_record(0x8001, 1, std::vector<std::uint64_t>(8193, 0), 16)}));
    EXPECT_EQ(record_count(p), 0U);
}

TEST(PerfRecords, SampleAndKernelMmap) {
    pass_one_t p;
    add_timed_attribute(p);
    // Process 5 in the low half and thread 6 in the high half of one word.
    const std::uint64_t pid_tid = 5 | (6ULL << 32);
    p.decode(perf_frame(
        0, {perf_record(PERF_RECORD_SAMPLE, 0, {0x400000, pid_tid, 1000, 100, 2, 1}),
            perf_record(PERF_RECORD_MMAP, 0,
                        {0, 0xffffffff81000000ULL, 0x1000, 0, text_word("[kernel."), text_word("kallsyms"),
                         text_word("]_text"), pid_tid, 0, 100, 2})}));
    EXPECT_EQ(record_count(p), 2U);
    // The runs are filed under CPU 2 from the records, although the block says CPU 0.
    const auto& run = p.index.record_runs.at({vm_uid_t{}, 2});
    // The mapping has time 0 in its trailer and counts as untimed, so the run starts with the
    // empty timestamp. The tracker's bounds leave it out: minimum and maximum are both the
    // sample's 1000.
    EXPECT_EQ(run.front().earliest, timestamp_tuple_t{});
    EXPECT_EQ(run.front().latest, (timestamp_tuple_t{clock_source_t::perf, 1000}));
    EXPECT_EQ(p.state.tracker.bounds(clock_source_t::perf).minimum, 1000U);
    EXPECT_EQ(p.state.tracker.bounds(clock_source_t::perf).maximum, 1000U);
}

TEST(PerfRecords, LostWithoutTrailerTakesTheCpuLastTimestamp) {
    pass_one_t p;
    add_timed_attribute(p);
    // No trailer means no CPU and no time in the record. The CPU comes from the block, and since
    // nothing on CPU 3 had a time yet, the timestamp stays empty.
    p.decode(perf_frame(3, {perf_record(PERF_RECORD_LOST, 0, {100, 4})}));
    EXPECT_EQ(p.index.record_runs.at({vm_uid_t{}, 3}).back().earliest, timestamp_tuple_t{});
    pass_one_t q;
    add_timed_attribute(q);
    q.decode(perf_frame(3, {perf_record(PERF_RECORD_SAMPLE, 0, {0x1, 1, 5000, 100, 3, 1}),
                            perf_record(PERF_RECORD_LOST, 0, {100, 4})}));
    const auto& runs = q.index.record_runs.at({vm_uid_t{}, 3});
    // Holds whether the two records share a run or were split into two; what matters is that both
    // are counted.
    EXPECT_EQ(runs.back().record_count + (runs.size() > 1 ? runs.front().record_count : 0), 2U);
    EXPECT_EQ(runs.back().latest, (timestamp_tuple_t{clock_source_t::perf, 5000}));
    EXPECT_EQ(runs.back().earliest, (timestamp_tuple_t{clock_source_t::perf, 5000}));
}

TEST(PerfRecords, ReadWithoutAttributeIsIgnored) {
    pass_one_t p;
    add_timed_attribute(p);
    logging::recording_log_sink_t sink;
    logging::scoped_log_sink_t installed(&sink);
    // The expected message is logged at debug level, so the minimum has to be lowered for the sink
    // to receive it.
    logging::scoped_minimum_level_t level(logging::log_level_t::debug);
    // pid/tid, value, then a trailer whose id 0 has no attribute.
    p.decode(perf_frame(0, {perf_record(PERF_RECORD_READ, 0, {1, 7, 1, 1000, 0, 0})}));
    EXPECT_EQ(record_count(p), 0U);
    EXPECT_EQ(sink.texts(logging::log_level_t::debug),
              std::vector<std::string>{"Found PERF_RECORD_READ event without matching attribute. Ignoring"});
}

TEST(PerfRecords, BlockBounds) {
    pass_one_t p;
    add_timed_attribute(p);
    const auto record = perf_record(PERF_RECORD_SWITCH, 0, {1, 1000, 100, 0});
    p.decode(perf_frame(0, {record}));
    EXPECT_EQ(record_count(p), 1U);
    // The block claims one byte less than its record takes.
    auto frame = perf_frame(0, {record}, static_cast<std::uint32_t>(record.size() - 1));
    const auto f = failure_of([&] { p.decode(frame); });
    EXPECT_TRUE(f.assertion);
    EXPECT_THAT(f.what, HasSubstr("(record_offset_in_block + record_size_in_bytes) <= block_length"));
}

TEST(PerfRecords, CommFeedsTheSyncThreadRule) {
    pass_one_t p;
    add_timed_attribute(p);
    // Thread 7 is renamed to "kds-1000-", nine characters, so the name takes two words.
    p.decode(perf_frame(0, {perf_record(PERF_RECORD_COMM, 0,
                                        {7 | (7ULL << 32), text_word("kds-1000"), text_word("-"), 7 | (7ULL << 32),
                                         123456, 100, 0})}));
    EXPECT_EQ(record_count(p), 1U);
    // Adding the two ids accepts thread 7 either as a candidate or as the settled sync thread,
    // with the other id still zero.
    EXPECT_EQ(p.state.tracker.sync_thread().candidate_thread_id + p.state.tracker.sync_thread().sync_thread_id, 7U);
}

/// A kernel symbol record carrying `text` (its length and first four bytes
/// in one word, then eight bytes a word).
std::vector<std::uint8_t> kernel_symbols_record(const std::string& text) {
    std::vector<std::uint64_t> body;
    // For the 25 bytes of "ffffffff81000000 T _text" with its newline, the low half of the first
    // word is 25 and the high half holds "ffff". The other 21 bytes fill three more words, and the
    // stated length tells the text from the zero padding.
    std::uint64_t first = text.size();
    for (std::size_t i = 0; i < 4 && i < text.size(); ++i) {
        first |= std::uint64_t{static_cast<std::uint8_t>(text[i])} << (32 + 8 * i);
    }
    body.push_back(first);
    for (std::size_t i = 4; i < text.size(); i += 8) {
        body.push_back(text_word(std::string_view(text).substr(i)));
    }
    return perf_record(0x8001, 0, body);
}

TEST(PerfRecords, KernelSymbolRecord) {
    pass_one_t p;
    const std::string text = "ffffffff81000000 T _text\n";
    p.decode(perf_frame(0, {kernel_symbols_record(text)}));
    ASSERT_EQ(p.state.kernel_symbols.entries().size(), 1U);
    EXPECT_EQ(p.state.kernel_symbols.entries()[0].symbol, "_text");
    // Symbol records feed the symbol list and are not counted among the indexed records.
    EXPECT_EQ(record_count(p), 0U);
}

// ---- reading perf data frames ahead ----

/// What pass one leaves behind that later steps read, in a comparable form.
struct pass_one_outcome_t {
    using run_t = std::tuple<std::uint32_t, std::uint32_t, std::uint64_t, std::uint64_t, timestamp_tuple_t,
                             timestamp_tuple_t, std::uint64_t, std::uint64_t, std::uint64_t>;
    // The tuples include file, offset and length, so two outcomes are equal just when the records
    // were also found at the same places.
    std::vector<run_t> runs;
    std::vector<std::tuple<std::uint32_t, timestamp_tuple_t, std::uint64_t, std::uint64_t>> aux_positions;
    std::vector<std::tuple<std::uint32_t, std::uint64_t, std::uint64_t>> aux_ranges;
    std::vector<std::tuple<std::uint32_t, std::uint64_t, std::uint64_t, timestamp_tuple_t>> frame_ranges;
    std::vector<std::pair<std::uint32_t, timestamp_tuple_t>> last_timestamps;
    std::vector<std::pair<std::string, std::string>> kernel_symbols;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> bounds;
    std::tuple<std::uint64_t, std::uint64_t, std::uint32_t, std::uint32_t, bool> sync_thread;
    // The defaulted comparison takes in new members by itself, but outcome_of still has to fill
    // them.
    friend bool operator==(const pass_one_outcome_t&, const pass_one_outcome_t&) = default;
};

// Copies the outcome into plain vectors. With read-ahead it should be called after finish() or
// after a failure was raised, as frames may still be waiting before that.
pass_one_outcome_t outcome_of(const pass_one_t& p) {
    pass_one_outcome_t o;
    for (const auto& [key, runs] : p.index.record_runs) {
        for (const auto& r : runs) {
            o.runs.emplace_back(key.second, r.address.file_index, r.address.offset, r.address.frame_length, r.earliest,
                                r.latest, r.records_offset_in_frame, r.records_length, r.record_count);
        }
    }
    for (const auto& [key, positions] : p.index.aux_positions) {
        for (const auto& a : positions) {
            o.aux_positions.emplace_back(key.second, a.timestamp, a.aux_offset, a.flags);
        }
    }
    for (const auto& [key, ranges] : p.index.aux_ranges) {
        for (const auto& a : ranges) {
            o.aux_ranges.emplace_back(key.second, a.aux_offset, a.aux_size);
        }
    }
    for (const auto& [vm, ranges] : p.index.frame_ranges) {
        for (const auto& r : ranges) {
            o.frame_ranges.emplace_back(r.device_number, r.from_offset, r.end_offset, r.timestamp);
        }
    }
    for (const auto& [cpu, t] : p.decoder.last_timestamps()) {
        o.last_timestamps.emplace_back(cpu, t);
    }
    for (const auto& entry : p.state.kernel_symbols.entries()) {
        o.kernel_symbols.emplace_back(entry.symbol, entry.module);
    }
    for (const clock_source_t source :
         {clock_source_t::perf, clock_source_t::daemon, clock_source_t::monotonic_delta, clock_source_t::monotonic}) {
        o.bounds.emplace_back(p.state.tracker.bounds(source).minimum, p.state.tracker.bounds(source).maximum);
    }
    const auto& sync = p.state.tracker.sync_thread();
    o.sync_thread = {sync.best_perf_offset, sync.candidate_value, sync.sync_thread_id, sync.candidate_thread_id,
                     sync.switched_off};
    return o;
}

/// The ways pass one may be run: every frame on the caller, and read ahead
/// on one or more threads with windows from one frame up.
const std::vector<pass_one_decode_settings_t> read_ahead_settings{{1, 1}, {1, 64}, {3, 2}, {3, 64}, {6, 5}};

/// A sample of the attribute of `add_timed_attribute` on `cpu` at `time`.
std::vector<std::uint8_t> timed_sample(std::uint32_t cpu, std::uint64_t time) {
    // In the order of the sample type: address, process and thread, time, id 100, CPU and period.
    return perf_record(PERF_RECORD_SAMPLE, 0, {0x400000, 5 | (6ULL << 32), time, 100, cpu, 1});
}

/// A rename of thread 9 to `name` at `time` on `cpu`.
std::vector<std::uint8_t> comm_record(std::uint32_t cpu, std::uint64_t time, std::string_view name) {
    std::vector<std::uint64_t> body{9 | (9ULL << 32)};
    // The bound includes the size so that the name is terminated. "kds-100-" has exactly eight
    // characters and gets a second word of zeros, while a seven-character name ends within its
    // first word.
    for (std::size_t i = 0; i <= name.size(); i += 8) {
        body.push_back(text_word(name.substr(i)));
    }
    for (const std::uint64_t w : {std::uint64_t{9 | (9ULL << 32)}, time, std::uint64_t{100}, std::uint64_t{cpu}}) {
        body.push_back(w);
    }
    return perf_record(PERF_RECORD_COMM, 0, body);
}

/// A capture's frames: an attribute, then perf data frames on three CPUs
/// whose records lean on what came before them (a lost record without a
/// trailer takes its CPU's last time, possibly from an earlier frame), sync
/// thread renames, aux records, kernel symbols from both a perf record and a
/// proc frame, frames of two blocks, and a block counter between perf frames.
void decode_mixed_capture(pass_one_t& p) {
    add_timed_attribute(p);
    std::uint64_t time = 1000;
    for (std::uint32_t frame = 0; frame < 40; ++frame) {
        // Consecutive frames belong to different CPUs, so the last time of a CPU comes from three
        // frames back unless a second block has updated it.
        const std::uint32_t cpu = frame % 3;
        std::vector<std::vector<std::uint8_t>> records;
        // A lost record first: its time is the CPU's last, from an earlier frame.
        records.push_back(perf_record(PERF_RECORD_LOST, 0, {100, 4}));
        for (int i = 0; i < 30; ++i) {
            // The time is shared by the CPUs and grows by 700 to 400700 a sample, so it does not
            // go back from one frame to the next.
            time += 700 + static_cast<std::uint64_t>((frame * 31 + i) % 5) * 100000;
            records.push_back(timed_sample(cpu, time));
        }
        if (frame % 7 == 3) {
            // The sync thread's renames: the best offset follows the last ones.
            records.push_back(comm_record(cpu, time, "kds-" + std::to_string(frame * 10) + "-"));
        }
        // True for frames 4, 13, 22 and 31, the four aux positions and ranges expected later.
        // Frame 13, for example, gives offset 832, size 64 and flags 1.
        if (frame % 9 == 4) {
            records.push_back(perf_record(PERF_RECORD_AUX, 0,
                                          {frame * 64ULL, 64, frame % 2, 9 | (9ULL << 32), time, 100, cpu}));
        }
        if (frame == 11) {
            records.push_back(kernel_symbols_record("ffffffff81000000 T from_perf\n"));
        }
        payload_t payload = perf_frame(cpu, records);
        if (frame % 5 == 2) {
            // A second block, from the next CPU.
            const auto second = timed_sample((cpu + 1) % 3, time + 1);
            // The second sample is one tick after the last, and the next frame's first sample is
            // at least 700 after it, so time stays in order.
            payload.packed((cpu + 1) % 3).u32(static_cast<std::uint32_t>(second.size())).raw(second);
        }
        p.decode(payload);
        if (frame == 12) {
            // Comes directly after the perf frame batch that holds from_perf, so the order of the
            // two symbols shows whether the proc frame overtook pending perf frames.
            p.decode(proc().packed(9).c_string("ffffffff82000000 T from_proc\n"));
        }
        if (frame == 20) {
            // A block counter on core 1: a time, then a value.
            p.decode(payload_t{}.byte(5).packed(1).packed(0).packed(100).packed(5).packed(1));
        }
    }
    p.decoder.finish();
}

TEST(ReadAhead, GivesWhatDecodingEveryFrameInOrderGives) {
    pass_one_t inline_decoding;
    decode_mixed_capture(inline_decoding);
    const pass_one_outcome_t expected = outcome_of(inline_decoding);
    // The capture reaches every part of the outcome.
    ASSERT_EQ(expected.kernel_symbols,
              (std::vector<std::pair<std::string, std::string>>{{"from_perf", ""}, {"from_proc", ""}}));
    // These checks guard the comparison below: two empty outcomes would be equal without proving
    // anything.
    ASSERT_GT(expected.runs.size(), 3U);
    ASSERT_EQ(expected.aux_positions.size(), 4U);
    ASSERT_EQ(expected.aux_ranges.size(), 4U);
    ASSERT_EQ(std::get<2>(expected.sync_thread), 9U);
    ASSERT_FALSE(expected.frame_ranges.empty());
    ASSERT_EQ(expected.last_timestamps.size(), 3U);

    for (const pass_one_decode_settings_t& settings : read_ahead_settings) {
        pass_one_t p(settings);
        decode_mixed_capture(p);
        EXPECT_EQ(outcome_of(p), expected) << settings.scan_threads << " threads, window " << settings.window;
    }
}

TEST(ReadAhead, FramesLandOnlyInOrderAndAllByFinish) {
    pass_one_t p(pass_one_decode_settings_t{2, 64});
    add_timed_attribute(p);
    for (std::uint64_t i = 0; i < 5; ++i) {
        p.decode(perf_frame(1, {perf_record(PERF_RECORD_SAMPLE, 0, {0x1, 1, 1000 + i, 100, 1, 1})}));
    }
    // A frame of another kind sees every perf frame before it applied.
    p.decode(proc().packed(9).c_string("ffffffff82000000 T after\n"));
    // Holds without finish(), because the proc frame had to wait for the five perf frames before
    // it.
    EXPECT_EQ(record_count(p), 5U);
    p.decode(perf_frame(1, {perf_record(PERF_RECORD_SAMPLE, 0, {0x1, 1, 2000, 100, 1, 1})}));
    // The sixth perf frame has no frame of another kind behind it, so finish() is what guarantees
    // that it has landed.
    p.decoder.finish();
    EXPECT_EQ(record_count(p), 6U);
    EXPECT_EQ(p.state.tracker.bounds(clock_source_t::perf).maximum, 2000U);
}

TEST(ReadAhead, AttributesAddedBetweenPerfFramesApplyToTheFramesAfterThem) {
    // The sample's id names no attribute until the proc frame adds it: read
    // before it, the sample would not be timed.
    const auto sample = perf_record(PERF_RECORD_SAMPLE, 0, {0x1, 1, 3000, 200, 2, 1});
    const auto decode = [&](pass_one_t& p) {
        add_timed_attribute(p);
        p.decode(perf_frame(2, {timed_sample(2, 2000)}));
        auto f = proc();
        pea(f, 120, timed_type | PERF_SAMPLE_IP | PERF_SAMPLE_PERIOD, 2);
        // Maps id 200 to the new key 2, the id that the sample built above carries.
        f.packed(2).packed(1).packed(200).packed(2);
        p.decode(f);
        p.decode(perf_frame(2, {sample}));
        p.decoder.finish();
    };
    pass_one_t inline_decoding;
    decode(inline_decoding);
    // The maximum of 3000 shows that the reference run did time the second sample; without that,
    // equal outcomes would prove little.
    ASSERT_EQ(inline_decoding.state.tracker.bounds(clock_source_t::perf).maximum, 3000U);
    for (const pass_one_decode_settings_t& settings : read_ahead_settings) {
        pass_one_t p(settings);
        decode(p);
        EXPECT_EQ(outcome_of(p), outcome_of(inline_decoding)) << settings.scan_threads << " threads";
    }
}

TEST(ReadAhead, AFailureAheadIsRaisedAfterTheFramesBeforeItLanded) {
    const auto good = perf_record(PERF_RECORD_SWITCH, 0, {1, 1000, 100, 0});
    // A block claiming more bytes than its frame has, after a good block.
    payload_t overlong = perf_frame(0, {good});
    // The second block claims 50 bytes and has one.
    overlong.packed(0).u32(50).byte(1);
    // A record running past its block after a good one: what the failing
    // record does before its bounds are checked (a thread name, kernel
    // symbols) still happens, on the serial path too.
    const auto comm = comm_record(0, 4000, "kds-7-");
    // The symbol is expected in the outcome although its record fails the bounds check one byte
    // short.
    const auto symbols = kernel_symbols_record("ffffffff81000000 T in_failed\n");
    struct case_t {
        const char* what;
        payload_t bad;
        /// Kernel symbols and the sync thread left by the serial path.
        std::vector<std::pair<std::string, std::string>> symbols;
        std::uint32_t sync_thread;
    };
    const std::vector<case_t> cases{
        {"overlong block", overlong, {}, 0},
        {"thread name past its block",
         perf_frame(0, {good, comm}, static_cast<std::uint32_t>(good.size() + comm.size() - 1)), {}, 9},
        {"kernel symbols past their block",
         perf_frame(0, {good, symbols}, static_cast<std::uint32_t>(good.size() + symbols.size() - 1)),
         {{"in_failed", ""}}, 0},
        {"unknown frame kind between perf frames", payload_t{}.byte(99), {}, 0},
    };
    for (const case_t& c : cases) {
        // Good perf frames, the bad one, more perf frames and a proc frame
        // that must not be reached.
        const auto decode = [&](pass_one_t& p) {
            add_timed_attribute(p);
            // The serial run throws at the bad frame itself. With read-ahead the exception may
            // come from a later decode call or from finish(), so the whole sequence is inside one
            // failure_of.
            return failure_of([&] {
                for (std::uint64_t i = 0; i < 6; ++i) {
                    p.decode(perf_frame(i % 2, {timed_sample(i % 2, 1000 + i)}));
                }
                p.decode(c.bad);
                for (std::uint64_t i = 0; i < 6; ++i) {
                    // Times from 9000 on would raise the tracker's maximum, which makes a frame
                    // applied after the failure visible.
                    p.decode(perf_frame(i % 2, {timed_sample(i % 2, 9000 + i)}));
                }
                // A later failure of its own, which must never show.
                p.decode(payload_t{}.byte(12).packed(0));
                p.decode(proc().packed(9).c_string("ffffffff82000000 T not_reached\n"));
                p.decoder.finish();
            });
        };
        pass_one_t inline_decoding;
        const failure_t expected = decode(inline_decoding);
        // The code -2 would mean that the bad frame was accepted and the case tests nothing.
        ASSERT_NE(expected.code, -2) << c.what;
        const pass_one_outcome_t expected_outcome = outcome_of(inline_decoding);
        // The last of the six good frames has time 1005. The failing comm record carries 4000, so
        // its time must not count even though its thread name does.
        ASSERT_EQ(inline_decoding.state.tracker.bounds(clock_source_t::perf).maximum, 1005U) << c.what;
        EXPECT_EQ(expected_outcome.kernel_symbols, c.symbols) << c.what;
        // One of the two ids is expected to be zero, so the sum gives the thread whether it is a
        // candidate or settled.
        EXPECT_EQ(std::get<2>(expected_outcome.sync_thread) + std::get<3>(expected_outcome.sync_thread), c.sync_thread)
            << c.what;
        for (const pass_one_decode_settings_t& settings : read_ahead_settings) {
            pass_one_t p(settings);
            const failure_t f = decode(p);
            EXPECT_EQ(f.code, expected.code) << c.what << ", " << settings.scan_threads << " threads";
            EXPECT_EQ(f.what, expected.what) << c.what << ", " << settings.scan_threads << " threads";
            EXPECT_EQ(f.assertion, expected.assertion) << c.what << ", " << settings.scan_threads << " threads";
            // A driver that settles the decoder after a failure gets no
            // more from it.
            EXPECT_EQ(failure_of([&] { p.decoder.finish(); }).code, -2) << c.what;
            EXPECT_EQ(outcome_of(p), expected_outcome)
                << c.what << ", " << settings.scan_threads << " threads, window " << settings.window;
        }
    }
}

TEST(ReadAhead, LogsComeFromTheCallerInCaptureOrder) {
    logging::recording_log_sink_t sink;
    logging::scoped_log_sink_t installed(&sink);
    logging::scoped_minimum_level_t level(logging::log_level_t::debug);
    // The window of 64 is larger than the 24 frames, so none of them is forced to land before
    // finish().
    pass_one_t p(pass_one_decode_settings_t{3, 64});
    add_timed_attribute(p);
    // Reads whose trailer id 0 has no attribute, one a frame.
    for (int i = 0; i < 24; ++i) {
        p.decode(perf_frame(0, {perf_record(PERF_RECORD_READ, 0, {1, 7, 1, 1000, 0, 0})}));
    }
    // Messages found on a scan thread are held back until their frame is applied, so nothing has
    // been logged yet.
    EXPECT_TRUE(sink.entries().empty());
    p.decoder.finish();
    const auto entries = sink.entries();
    ASSERT_EQ(entries.size(), 24U);
    for (const auto& entry : entries) {
        EXPECT_EQ(entry.text, "Found PERF_RECORD_READ event without matching attribute. Ignoring");
        // The entries carry the id of the thread that called finish(), not that of a scan thread.
        EXPECT_EQ(entry.thread_id, logging::current_thread_id());
    }
}

// One processor is left for the caller and the count stops at six: 2 gives 1, 7 gives 6 and 64
// still gives 6. One processor gives no scan threads, and so does 0, which the standard library
// may report when the number is unknown.
TEST(ReadAhead, ScanThreadsFollowTheProcessorCount) {
    EXPECT_EQ(default_pass_one_scan_threads(0), 0U);
    EXPECT_EQ(default_pass_one_scan_threads(1), 0U);
    EXPECT_EQ(default_pass_one_scan_threads(2), 1U);
    EXPECT_EQ(default_pass_one_scan_threads(7), 6U);
    EXPECT_EQ(default_pass_one_scan_threads(64), 6U);
}

}  // namespace
}  // namespace corlith::jubrelformat::pass_one
