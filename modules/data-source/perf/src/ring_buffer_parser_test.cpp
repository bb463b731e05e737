/*
 * Checks how perf records, written as lists of 64-bit words, are decoded, from the header and
 * single words up to sample-id trailers, whole samples and timestamps. The literal words are
 * packed into bytes and wrapped in a reader whose budget is the word count, so a test fixes both
 * the content and the point where the record ends. Decoders advance that reader, and the words
 * left in it show how much they consumed. Attributes come from a one-entry lookup. Malformed input
 * must raise either a codec exception with a given code or an internal assertion, and the tests
 * tell the two apart.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/perf_event.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/assertion.h"
#include "core/codec/codec_exception.h"
#include "core/codec/pack_int.h"
#include "data-source/perf/codec/ring_buffer_parser.h"
#include "data-source/perf/codec/sample_id_extractor.h"

// Under AddressSanitizer any single allocation above 64 MiB fails the run, so
// a count taken from the data that reached the allocator would be caught.
extern "C" const char* __asan_default_options() { return "max_allocation_size_mb=64"; }

namespace corlith::ds::perf {
namespace {

using ::testing::HasSubstr;

// Encodes the words back to back with no separators, so the start of a word is known only after
// the one before it has been decoded. The signed cast keeps the bit pattern, so a word such as
// 0xffffffff81000000 goes in unchanged.
std::vector<std::uint8_t> packed(const std::vector<std::uint64_t>& words) {
    std::vector<std::uint8_t> bytes;
    for (const std::uint64_t w : words) {
        std::uint8_t buffer[packed_int_max_size];
        const std::size_t n = packed_int_encode(static_cast<std::int64_t>(w), buffer);
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    return bytes;
}

// Members are initialised in declaration order, so bytes has to stay above reader, which is built
// from the filled vector. The reader's budget counts words, not bytes: {7} gives a budget of one.
struct fixture_t {
    explicit fixture_t(std::vector<std::uint64_t> words) : bytes(packed(words)), reader(bytes, 0, words.size()) {}
    std::vector<std::uint8_t> bytes;
    perf_record_words_t reader;
};

// Runs f and returns the code of the codec exception it throws. Exceptions of other types pass
// through to the test framework. When f throws nothing, the failure is recorded and a code that no
// test here expects is returned, so the caller's comparison fails as well.
codec_error_code_t codec_code_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const codec_exception_t& e) {
        return e.codec_code();
    }
    ADD_FAILURE() << "no codec exception";
    return codec_error_code_t::could_not_write_metadata_file;
}

TEST(PerfRecordHeader, LargeTypesTakeTheUpperSizeBitsFromMisc) {
    // The type fills the low 32 bits, misc starts at bit 32 and the size at bit 48. For type
    // 0x8001 a misc of 1 counts as bit 16 of the size: 0x10000 + 16 = 0x10010 bytes, or 65552 / 8
    // = 8194 words. Type 9 with the same upper half keeps size 16 and misc 1.
    const auto h = decode_perf_record_header(0x8001ULL | (1ULL << 32) | (16ULL << 48));
    EXPECT_EQ(h.type, 0x8001U);
    EXPECT_EQ(h.size, 0x10010U);
    EXPECT_EQ(h.word_count(), 8194U);
    const auto small = decode_perf_record_header(9ULL | (1ULL << 32) | (16ULL << 48));
    EXPECT_EQ(small.size, 16U);
    EXPECT_EQ(small.misc, 1U);
    EXPECT_EQ(small.word_count(), 2U);
}

TEST(PerfRecordWords, PackedIntErrors) {
    // Eleven groups: the tenth byte still announces another.
    std::vector<std::uint8_t> eleven(10, 0x80);
    eleven.push_back(0x00);
    perf_record_words_t too_long(eleven, 0, 1);
    EXPECT_EQ(codec_code_of([&] { (void)too_long.read_word(); }), codec_error_code_t::invalid_packed_int);
    // Both bytes announce a further one, and the data ends there. That is reported as input that
    // is too short, unlike the overlong encoding above, which is invalid whatever follows.
    const std::vector<std::uint8_t> cut{0x80, 0x80};
    perf_record_words_t cut_reader(cut, 0, 1);
    EXPECT_EQ(codec_code_of([&] { (void)cut_reader.read_word(); }), codec_error_code_t::input_too_short);
    // No word left in the budget.
    fixture_t empty({7});
    (void)empty.reader.read_word();
    // Written out instead of using codec_code_of because the message is checked here, not the
    // code.
    try {
        (void)empty.reader.read_word();
        FAIL();
    } catch (const codec_exception_t& e) {
        EXPECT_THAT(e.what(), HasSubstr("perf-record-parser"));
    }
}

// Eight characters fill a word and leave no room for a terminator, so the reader has to go on to
// the next word and consume the zero there; only 0x1234 remains. "ls" has its terminator inside
// its own word, so 0x99 must stay unread.
TEST(PerfRecordWords, StringOfEightCharactersEndsWithTheZeroWord) {
    std::uint64_t word = 0;
    std::memcpy(&word, "abcdefgh", 8);
    fixture_t f({word, 0, 0x1234});
    EXPECT_EQ(read_packed_string(f.reader), "abcdefgh");
    EXPECT_EQ(f.reader.words_left(), 1U);
    std::uint64_t short_word = 0;
    std::memcpy(&short_word, "ls\0", 3);
    fixture_t g({short_word, 0x99});
    EXPECT_EQ(read_packed_string(g.reader), "ls");
    EXPECT_EQ(g.reader.words_left(), 1U);
}

TEST(ReadFormat, Shapes) {
    // Three shapes are refused as invalid_read_format: a group whose members carry no id, a bit
    // outside the known formats, and a format without id when the caller offers no fallback id.
    fixture_t group_without_id({1, 2});
    EXPECT_EQ(codec_code_of([&] { (void)read_read_format_values("r", PERF_FORMAT_GROUP, 0, true, group_without_id.reader); }),
              codec_error_code_t::invalid_read_format);
    fixture_t unknown_bit({1});
    EXPECT_EQ(codec_code_of([&] { (void)read_read_format_values("r", 0x20, 0, true, unknown_bit.reader); }),
              codec_error_code_t::invalid_read_format);
    fixture_t no_fallback({1});
    EXPECT_EQ(codec_code_of([&] { (void)read_read_format_values("r", 0, 0, false, no_fallback.reader); }),
              codec_error_code_t::invalid_read_format);

    // With format 0 the record holds just the value 42. The id 77 comes from the caller, and the
    // fourth argument says that it may be used.
    fixture_t fallback({42});
    const auto one = read_read_format_values("r", 0, 77, true, fallback.reader);
    ASSERT_EQ(one.values.size(), 1U);
    EXPECT_EQ(one.values[0], (read_format_value_t{77, 42, 0}));

    // nr, enabled, running, then (value, id, lost) per member.
    fixture_t group({2, 100, 90, 5, 11, 0, 6, 12, 1});
    // The record stores a member as value, id, lost, while read_format_value_t holds id, value,
    // lost. The second member 6, 12, 1 is therefore expected as {12, 6, 1}.
    const auto g = read_read_format_values(
        "r", PERF_FORMAT_GROUP | PERF_FORMAT_ID | PERF_FORMAT_LOST | PERF_FORMAT_TOTAL_TIME_ENABLED |
                 PERF_FORMAT_TOTAL_TIME_RUNNING,
        0, false, group.reader);
    EXPECT_EQ(g.time_enabled, 100U);
    EXPECT_EQ(g.time_running, 90U);
    ASSERT_EQ(g.values.size(), 2U);
    EXPECT_EQ(g.values[1], (read_format_value_t{12, 6, 1}));

    // A member count beyond the record is refused before anything is reserved.
    fixture_t huge({1ULL << 60, 1, 2});
    EXPECT_EQ(codec_code_of([&] {
                  (void)read_read_format_values("r", PERF_FORMAT_GROUP | PERF_FORMAT_ID, 0, false, huge.reader);
              }),
              codec_error_code_t::input_too_short);
}

TEST(RawBytes, CountAndBytes) {
    std::uint64_t second = 0;
    std::memcpy(&second, "efghijkl", 8);
    // The byte count sits in the low half of the first word and the data begins in its high half.
    // A count of 6 takes "abcd" from there and "ef" from the second word; the rest of that word is
    // dropped.
    fixture_t f({6ULL | (std::uint64_t{0x64636261} << 32), second});
    const auto bytes = read_raw_bytes(f.reader);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "abcdef");
    // The count claims almost 4 GiB, yet no word follows the first one.
    fixture_t huge({0xFFFFFFF0ULL});
    EXPECT_EQ(codec_code_of([&] { (void)read_raw_bytes(huge.reader); }), codec_error_code_t::input_too_short);
}

// The register mask decides whether values are kept. A set that is not kept yields ABI none and no
// values, but its words must still be consumed, or the fields after it would be read from the
// wrong place.
TEST(SampleRegisters, OnlyArmShapesAreKept) {
    struct case_t {
        std::uint64_t abi;
        std::uint64_t mask;
        perf_sample_regs_abi_t expected;
        bool aarch64;
    };
    // The first two masks set bits 30 to 32, and bits 30 and 32 without 31. The 0x1FFFF case
    // supplies 17 values that are read and then discarded, whereas 0xC000 keeps its two.
    for (const auto& c : {case_t{2, 0x1C0000000ULL, perf_sample_regs_abi_t::abi_64, true},
                          case_t{2, 0x140000000ULL, perf_sample_regs_abi_t::abi_64, true},
                          case_t{1, 0x1FFFF, perf_sample_regs_abi_t::none, false},
                          case_t{1, 0xC000, perf_sample_regs_abi_t::abi_32, false},
                          case_t{2, 0xFF, perf_sample_regs_abi_t::none, false}}) {
        // A register block is the ABI word followed by one value per set mask bit, so mask
        // 0x1C0000000 gives 2, 1000, 1001, 1002.
        std::vector<std::uint64_t> words{c.abi};
        for (int i = 0; i < std::popcount(c.mask); ++i) {
            words.push_back(static_cast<std::uint64_t>(i) + 1000);
        }
        fixture_t f(words);
        const auto r = read_sample_registers(PERF_SAMPLE_REGS_USER, PERF_SAMPLE_REGS_USER, c.mask, f.reader);
        EXPECT_EQ(r.abi, c.expected) << std::hex << c.mask;
        EXPECT_EQ(r.aarch64_numbering, c.aarch64) << std::hex << c.mask;
        EXPECT_EQ(r.values.size(), c.expected == perf_sample_regs_abi_t::none ? 0U : std::size_t(std::popcount(c.mask)));
        EXPECT_EQ(f.reader.words_left(), 0U);
    }
    // An unknown ABI and missing register values raise the internal assertion, not a codec
    // exception. In the second case mask 0x3 needs two values and the record has one.
    fixture_t bad_abi({3});
    EXPECT_THROW((void)read_sample_registers(PERF_SAMPLE_REGS_USER, PERF_SAMPLE_REGS_USER, 1, bad_abi.reader),
                 assertion_failure_t);
    fixture_t short_regs({2, 1});
    try {
        (void)read_sample_registers(PERF_SAMPLE_REGS_USER, PERF_SAMPLE_REGS_USER, 0x3, short_regs.reader);
        FAIL();
    } catch (const assertion_failure_t& e) {
        EXPECT_THAT(e.what(), HasSubstr("n_bits == 0"));
    }
}

// Stands in for the attribute table with one attribute under a_id; other ids give nullptr. The
// lookup captures this and hands out a pointer to a, so the object must outlive both the lookup
// and the results that point to its attribute.
struct attributes_t {
    attribute_t a;
    std::uint64_t a_id = 0;
    attribute_lookup_t lookup() const {
        return [this](std::uint64_t id) -> const attribute_t* { return id == a_id ? &a : nullptr; };
    }
};

TEST(SampleIdTrailer, EmptyResultForIdZeroWithoutAttribute) {
    attributes_t attrs;
    attrs.a_id = 5;
    const std::uint64_t common = PERF_SAMPLE_TID | PERF_SAMPLE_TIME | PERF_SAMPLE_ID | PERF_SAMPLE_CPU;
    // The common type has CPU after ID, so the id is the word before the last, here 0. No
    // attribute is registered for 0, and the result stays empty: even the CPU word 3 is not
    // reported.
    fixture_t f({0x11, 0x0000000200000001ULL, 1000, 0, 3});
    const auto r = extract_sample_id(common, attrs.lookup(), f.reader);
    EXPECT_EQ(r.attribute, nullptr);
    EXPECT_EQ(r.time, 0U);
    EXPECT_EQ(r.cpu, 0U);
    // The same layout with id 6. A nonzero id without an attribute is an error, not an empty
    // result.
    fixture_t unknown({0x0000000200000001ULL, 1000, 6, 3});
    EXPECT_EQ(codec_code_of([&] { (void)extract_sample_id(common, attrs.lookup(), unknown.reader); }),
              codec_error_code_t::perf_record_without_attribute);
}

TEST(SampleIdTrailer, FieldsFromTheEnd) {
    attributes_t attrs;
    attrs.a_id = 5;
    attrs.a.sample_type = PERF_SAMPLE_TID | PERF_SAMPLE_TIME | PERF_SAMPLE_ID | PERF_SAMPLE_CPU;
    // Four fields are taken from the back: CPU 3, id 5, time 1000, then one word with the pid in
    // its low half and the tid in its high half. The two 0x77 words belong to the record body and
    // must not leak into the result.
    fixture_t f({0x77, 0x77, 0x0000000200000001ULL, 1000, 5, 3});
    const auto r = extract_sample_id(attrs.a.sample_type, attrs.lookup(), f.reader);
    EXPECT_EQ(r.attribute, &attrs.a);
    EXPECT_EQ(r.pid, 1U);
    EXPECT_EQ(r.tid, 2U);
    EXPECT_EQ(r.time, 1000U);
    EXPECT_EQ(r.cpu, 3U);
    EXPECT_EQ(r.id, 5U);
}

TEST(SampleIdTrailer, IdentifierAndIdDisagreeing) {
    attributes_t attrs;
    attrs.a_id = 5;
    attrs.a.sample_type = PERF_SAMPLE_ID | PERF_SAMPLE_IDENTIFIER;
    // The identifier is the last word, so id 5 is found and its attribute matches. The ID field
    // before it holds 6, which is neither 5 nor 0, and the second consistency check fires.
    fixture_t f({6, 5});
    try {
        (void)extract_sample_id(PERF_SAMPLE_IDENTIFIER | PERF_SAMPLE_ID, attrs.lookup(), f.reader);
        FAIL();
    } catch (const assertion_failure_t& e) {
        EXPECT_THAT(e.what(), HasSubstr("(perf_event_id_t(sample_id) == id) || (sample_id == 0)"));
    }
}

TEST(SampleFields, AttributeDifferingOnlyInCpuIsAccepted) {
    attributes_t attrs;
    attrs.a_id = 9;
    attrs.a.sample_type = PERF_SAMPLE_IP | PERF_SAMPLE_TID | PERF_SAMPLE_TIME | PERF_SAMPLE_ID | PERF_SAMPLE_CPU |
                          PERF_SAMPLE_PERIOD;
    // The common type lacks CPU, but the record is laid out by the attribute's own type. Reading
    // by the common type would take the CPU word 2 for the period.
    const std::uint64_t common = attrs.a.sample_type & ~std::uint64_t{PERF_SAMPLE_CPU};
    fixture_t f({0x400000, 0x0000000500000004ULL, 12345, 9, 2, 100});
    const auto s = decode_perf_sample(common, attrs.lookup(), f.reader);
    EXPECT_EQ(s.ip, 0x400000U);
    EXPECT_EQ(s.tid, 5U);
    EXPECT_EQ(s.time, 12345U);
    EXPECT_EQ(s.cpu, 2U);
    EXPECT_EQ(s.period, 100U);
    EXPECT_EQ(f.reader.words_left(), 0U);
}

TEST(SampleFields, ReadFormatZeroCarriesTheSampleId) {
    attributes_t attrs;
    attrs.a_id = 9;
    attrs.a.sample_type = PERF_SAMPLE_ID | PERF_SAMPLE_READ;
    // The first word is the sample's id, the second the counter value. The read value has no id of
    // its own under format 0, so it receives the sample's 9.
    fixture_t f({9, 555});
    const auto s = decode_perf_sample(PERF_SAMPLE_ID, attrs.lookup(), f.reader);
    ASSERT_EQ(s.read.values.size(), 1U);
    EXPECT_EQ(s.read.values[0], (read_format_value_t{9, 555, 0}));
}

TEST(SampleFields, HugeCallchainCountIsRefusedWithoutAllocating) {
    attributes_t attrs;
    // The sample type has no id field, so the lookup is asked for id 0 and the attribute has to be
    // registered there.
    attrs.a_id = 0;
    attrs.a.sample_type = PERF_SAMPLE_IP | PERF_SAMPLE_CALLCHAIN;
    // A ten-word record: header, IP, the count and seven addresses.
    fixture_t f({0x400000, 1ULL << 40, 1, 2, 3, 4, 5, 6, 7});
    try {
        (void)decode_perf_sample(attrs.a.sample_type, attrs.lookup(), f.reader);
        FAIL();
    } catch (const codec_exception_t& e) {
        EXPECT_EQ(e.codec_code(), codec_error_code_t::input_too_short);
        EXPECT_THAT(e.what(), HasSubstr("perf-record-parser"));
    }
}

TEST(SampleFields, CallchainThenStopsWhenWordsEnd) {
    attributes_t attrs;
    attrs.a.sample_type = PERF_SAMPLE_CALLCHAIN | PERF_SAMPLE_RAW | PERF_SAMPLE_BRANCH_STACK;
    // The call chain uses up the record, so the raw and branch-stack fields that the type
    // announces are left empty without an error.
    fixture_t f({2, 0xAA, 0xBB});
    const auto s = decode_perf_sample(0, attrs.lookup(), f.reader);
    EXPECT_EQ(s.callchain, (std::vector<std::uint64_t>{0xAA, 0xBB}));
    EXPECT_TRUE(s.raw.empty());
    // The call chain is empty and the raw field fits in the word 4, its four bytes being the zero
    // high half. The branch stack then claims two entries of three words each, with two words
    // left, and a field that has begun must be complete.
    fixture_t cut({0, 4, 2, 1, 2});
    EXPECT_EQ(codec_code_of([&] { (void)decode_perf_sample(0, attrs.lookup(), cut.reader); }),
              codec_error_code_t::input_too_short);
}

// What reading a sample did: the fields that place it, where the words were
// left, or the error it raised.
struct sample_outcome_t {
    // Empty when the read succeeded.
    std::string error;
    std::uint64_t id = 0;
    std::uint64_t time = 0;
    std::uint32_t cpu = 0;
    const attribute_t* attribute = nullptr;
    std::size_t offset = 0;
    std::uint64_t words_left = 0;
    // The attribute is compared by address, which works because both reads of a case look it up in
    // the same attributes_t.
    friend bool operator==(const sample_outcome_t&, const sample_outcome_t&) = default;
};

// Each call builds a fresh reader, so two decoders given the same words both start at the first
// one. The reader's position is recorded after a failure too, which lets a comparison show that
// both stopped at the same word.
template <typename Read>
sample_outcome_t sample_outcome(const std::vector<std::uint64_t>& words, Read read) {
    fixture_t f(words);
    sample_outcome_t outcome;
    try {
        const auto s = read(f.reader);
        outcome.id = s.id;
        outcome.time = s.time;
        outcome.cpu = s.cpu;
        outcome.attribute = s.attribute;
    } catch (const codec_exception_t& e) {
        // The prefix keeps a codec exception and an assertion with the same text from comparing
        // equal.
        outcome.error = "codec " + std::to_string(static_cast<int>(e.codec_code())) + " " + e.what();
    } catch (const assertion_failure_t& e) {
        outcome.error = std::string("assertion ") + e.what();
    }
    outcome.offset = f.reader.offset();
    outcome.words_left = f.reader.words_left();
    return outcome;
}

// place_perf_sample has to agree with decode_perf_sample on id, time, CPU and attribute, on the
// reader's final position and on the exact error, so a change to one decoder's field order or
// checks needs the same change in the other.
TEST(SamplePlacement, ReadsAndFailsAsTheFullDecoding) {
    struct case_t {
        const char* name;
        std::uint64_t sample_type;
        std::uint64_t common;
        std::uint64_t registers;
        std::uint64_t read_format;
        std::vector<std::uint64_t> words;
        bool fails;
        // The id under which the attribute is registered. A row whose type has no id field sets it
        // to 0.
        std::uint64_t id = 9;
    };
    constexpr std::uint64_t front = PERF_SAMPLE_IP | PERF_SAMPLE_TID | PERF_SAMPLE_TIME | PERF_SAMPLE_ID;
    const std::uint64_t pid_tid = 0x0000000500000004ULL;
    // Rows using front begin with four words: IP, pid and tid, time, id. In "raw bytes" the count
    // 13 covers four bytes in its own word, eight in the next and one in the last. In "user
    // registers" a one-entry call chain is followed by ABI 2 and three values for the three mask
    // bits.
    const std::vector<case_t> cases{
        {"call chain", front | PERF_SAMPLE_CPU | PERF_SAMPLE_PERIOD | PERF_SAMPLE_CALLCHAIN, front, 0, 0,
         {0x400000, pid_tid, 777, 9, 3, 100, 3, PERF_CONTEXT_USER, 0x400000, 0x400100}, false},
        {"cpu not in the common type", front | PERF_SAMPLE_CPU, front, 0, 0, {0x400000, pid_tid, 777, 9, 3}, false},
        {"common type at odds with the attribute", PERF_SAMPLE_IP | PERF_SAMPLE_CALLCHAIN, PERF_SAMPLE_TIME, 0, 0,
         {0x400000, 1, 0x400000}, true, 0},
        {"huge call chain count", front | PERF_SAMPLE_CALLCHAIN, front, 0, 0,
         {0x400000, pid_tid, 777, 9, 1ULL << 40, 1, 2}, true},
        {"call chain longer than its record", front | PERF_SAMPLE_CALLCHAIN, front, 0, 0,
         {0x400000, pid_tid, 777, 9, 3, 1, 2}, true},
        {"raw bytes", front | PERF_SAMPLE_RAW, front, 0, 0,
         {0x400000, pid_tid, 777, 9, 13ULL | (0x64636261ULL << 32), 0x6867666565646362ULL, 0x6A69}, false},
        {"raw bytes past the record", front | PERF_SAMPLE_RAW, front, 0, 0,
         {0x400000, pid_tid, 777, 9, 0xFFFFFFF0ULL}, true},
        {"user registers", front | PERF_SAMPLE_CALLCHAIN | PERF_SAMPLE_REGS_USER, front, 0x1C0000000ULL, 0,
         {0x400000, pid_tid, 777, 9, 1, 0x400000, 2, 11, 12, 13}, false},
        {"unknown register ABI", front | PERF_SAMPLE_REGS_USER, front, 0x3, 0,
         {0x400000, pid_tid, 777, 9, 3, 11, 12}, true},
        {"registers cut short", front | PERF_SAMPLE_REGS_USER, front, 0x7, 0,
         {0x400000, pid_tid, 777, 9, 2, 11, 12}, true},
        {"group read values", front | PERF_SAMPLE_READ, front, 0, PERF_FORMAT_GROUP | PERF_FORMAT_ID,
         {0x400000, pid_tid, 777, 9, 2, 50, 9, 60, 10}, false},
        {"read format without its id", front | PERF_SAMPLE_READ, front, 0, PERF_FORMAT_GROUP,
         {0x400000, pid_tid, 777, 9, 1, 50}, true},
        {"branch stack then registers", front | PERF_SAMPLE_BRANCH_STACK | PERF_SAMPLE_REGS_USER, front, 0x3, 0,
         {0x400000, pid_tid, 777, 9, 1, 7, 8, 9, 2, 11, 12}, false},
        {"no attribute for the id", front, front, 0, 0, {0x400000, pid_tid, 777, 8}, true},
        {"identifier first", PERF_SAMPLE_IDENTIFIER | PERF_SAMPLE_TIME | PERF_SAMPLE_CPU | PERF_SAMPLE_CALLCHAIN,
         PERF_SAMPLE_IDENTIFIER | PERF_SAMPLE_TIME, 0, 0, {9, 4242, 6, 2, PERF_CONTEXT_KERNEL, 0xffffffff81000000ULL},
         false},
        {"ends inside the front fields", front, front, 0, 0, {0x400000, pid_tid}, true},
    };
    for (const case_t& c : cases) {
        attributes_t attrs;
        attrs.a_id = c.id;
        attrs.a.sample_type = c.sample_type;
        attrs.a.sample_regs_user = c.registers;
        attrs.a.read_format = c.read_format;
        const auto full = sample_outcome(
            c.words, [&](perf_record_words_t& words) { return decode_perf_sample(c.common, attrs.lookup(), words); });
        const auto placed = sample_outcome(
            c.words, [&](perf_record_words_t& words) { return place_perf_sample(c.common, attrs.lookup(), words); });
        EXPECT_EQ(placed, full) << c.name << ": " << placed.error << " / " << full.error;
        // Equality alone would also hold if both decoders wrongly failed or wrongly succeeded, so
        // the expected result is pinned separately.
        EXPECT_EQ(!full.error.empty(), c.fails) << c.name << ": " << full.error;
        if (!c.fails) {
            EXPECT_EQ(placed.attribute, &attrs.a) << c.name;
            // Two outcomes that both left the time at 0 would compare equal; the successful rows
            // therefore carry a nonzero time.
            EXPECT_NE(placed.time, 0U) << c.name;
            EXPECT_EQ(placed.words_left, 0U) << c.name;
        }
    }
}

TEST(RecordTimestamps, LastTimestampPerCpu) {
    attribute_t timed;
    timed.sample_type = PERF_SAMPLE_TIME;
    attribute_t untimed;
    last_timestamp_map_t last;
    // The map remembers the latest timestamp per CPU. After 500 is stored for CPU 3, an attribute
    // without time gets that value on CPU 3 but nothing on CPU 4.
    EXPECT_EQ(perf_record_timestamp(last, 3, 0, &untimed), timestamp_tuple_t{});
    EXPECT_EQ(perf_record_timestamp(last, 3, 500, &timed), (timestamp_tuple_t{clock_source_t::perf, 500}));
    EXPECT_EQ(perf_record_timestamp(last, 3, 0, &untimed), (timestamp_tuple_t{clock_source_t::perf, 500}));
    EXPECT_EQ(perf_record_timestamp(last, 4, 0, &untimed), timestamp_tuple_t{});
    // With this flag bit set the time is attributed to the monotonic clock instead of the perf
    // clock.
    timed.flag_bits = 1ULL << 25;
    EXPECT_EQ(perf_record_timestamp_for_id(last, 4, &timed, 700), (timestamp_tuple_t{clock_source_t::monotonic, 700}));
    // Without an attribute, a nonzero last argument falls back to the CPU's stored 500, while 0
    // gives an empty tuple although a timestamp is stored.
    EXPECT_EQ(perf_record_timestamp_for_id(last, 3, nullptr, 1), (timestamp_tuple_t{clock_source_t::perf, 500}));
    EXPECT_EQ(perf_record_timestamp_for_id(last, 3, nullptr, 0), timestamp_tuple_t{});
}

}  // namespace
}  // namespace corlith::ds::perf
