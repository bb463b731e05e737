/*
 * Tests the set of mapped data files and scan_data_file_frames, the walk that splits a file's
 * bytes into length-prefixed frames. append_frame builds the input, and a recording decoder and
 * progress monitor keep what the walk hands on, so the tests can compare exact offsets and update
 * sequences. The last test reads large files while releasing pages and measures the effect through
 * /proc/self/smaps, skipping itself where that gives no usable figure.
 */
#include "jubrelformat/capture/data_mapping_set/data_mapping_set.h"

#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/assertion.h"
#include "core/filesystem_utils.h"

namespace corlith::jubrelformat::capture {
namespace {

namespace fs = std::filesystem;
using bytes_t = std::vector<std::uint8_t>;

// Writes the payload length as four bytes, lowest byte first, and then the payload. A length of
// 300 becomes 2C 01 00 00.
void append_frame(bytes_t& out, const bytes_t& payload) {
    const auto n = static_cast<std::uint32_t>(payload.size());
    for (unsigned shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<std::uint8_t>(n >> shift));
    }
    out.insert(out.end(), payload.begin(), payload.end());
}

// The stream closes on return, so the file is complete before a test looks at it.
void write_file(const fs::path& path, const bytes_t& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

class DataMappingSetTest : public ::testing::Test {
protected:
    // Declared before set_, which takes its path during initialization. Members are destroyed in
    // reverse order, so the set and its mappings go first.
    temporary_directory_t directory_ = create_temporary_directory("data-mapping-set-%%%%-%%%%-%%%%");
    data_mapping_set_t set_{directory_.path()};
};

TEST_F(DataMappingSetTest, FileNamesHaveTenDigits) {
    EXPECT_EQ(set_.data_file_path(0), directory_.path() / "0000000000");
    // The largest index fills all ten digits without padding.
    EXPECT_EQ(set_.data_file_path(4294967295U), directory_.path() / "4294967295");
}

// Goes through the ways a sequence can end: file 0 missing while 1 exists, file 0 empty, a
// directory in its place, and at last a gap at 1 with file 2 present.
TEST_F(DataMappingSetTest, CountStopsAtTheFirstMissingOrEmptyFile) {
    EXPECT_EQ(set_.count_data_files(), 0U);
    write_file(set_.data_file_path(1), {1, 2, 3});
    EXPECT_EQ(set_.count_data_files(), 0U);
    write_file(set_.data_file_path(0), {});
    EXPECT_FALSE(set_.exists(0));
    EXPECT_EQ(set_.count_data_files(), 0U);
    fs::remove(set_.data_file_path(0));
    // A directory bearing a data file's name must not count as one.
    fs::create_directory(set_.data_file_path(0));
    EXPECT_FALSE(set_.exists(0));
    fs::remove(set_.data_file_path(0));
    write_file(set_.data_file_path(0), {9});
    EXPECT_EQ(set_.count_data_files(), 2U);
    fs::remove(set_.data_file_path(1));
    write_file(set_.data_file_path(2), {9});
    EXPECT_EQ(set_.count_data_files(), 1U);
}

TEST_F(DataMappingSetTest, EachFileIsMappedOnce) {
    write_file(set_.data_file_path(0), {10, 11, 12, 13});
    const auto first = set_.file_mapping(0);
    const auto second = set_.file_mapping(0);
    ASSERT_EQ(first.size(), 4U);
    // Equal addresses show that the second request reused the first mapping.
    EXPECT_EQ(first.data(), second.data());
    EXPECT_EQ(first[2], 12U);
    const auto middle = set_.data_mapping_subspan(0, 1, 2);
    // The subspan points into that same mapping, one byte in, so it is a view and not a copy.
    EXPECT_EQ(middle.data(), first.data() + 1);
    EXPECT_EQ(middle.size(), 2U);
}

TEST_F(DataMappingSetTest, SubspansMustLieInsideTheFile) {
    write_file(set_.data_file_path(0), {10, 11, 12, 13});
    // An offset right at the end of the four bytes is valid as long as the length is 0.
    EXPECT_TRUE(set_.data_mapping_subspan(0, 4, 0).empty());
    struct case_t {
        std::uint64_t offset;
        std::uint64_t length;
        const char* expected;
    };
    // The offset 5 is past the end, and 3 plus 2 is one byte too long. In the last row 1 plus the
    // largest 64-bit value wraps to 0, which a check on the sum would let through.
    for (const case_t& c : {case_t{5, 0, "offset <= mapping.size()"},
                            case_t{3, 2, "(offset + length) <= mapping.size()"},
                            case_t{1, ~std::uint64_t{0}, "(offset + length) <= mapping.size()"}}) {
        try {
            (void)set_.data_mapping_subspan(0, c.offset, c.length);
            ADD_FAILURE() << "no failure for " << c.offset << "+" << c.length;
        } catch (const assertion_failure_t& e) {
            EXPECT_STREQ(e.what(), c.expected);
        }
    }
}

TEST_F(DataMappingSetTest, MappingAFileThatDoesNotExistFails) {
    // File 1 exists but is empty and file 0 is missing; both are refused with the same message.
    write_file(set_.data_file_path(1), {});
    for (const std::uint32_t index : {0U, 1U}) {
        try {
            (void)set_.file_mapping(index);
            ADD_FAILURE() << "no failure for " << index;
        } catch (const assertion_failure_t& e) {
            EXPECT_STREQ(e.what(), "invalid file index given, exists should be called first");
        }
    }
}

// Needed only as the step type of the progress monitor; the tests look at no step value.
enum class step_t { none, scanning, done };

// Keeps each (done, total) pair in call order, which lets tests check how often and at which
// offsets the walk reports. The other callbacks are ignored.
struct recording_progress_t final : progress_monitor_t<step_t> {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> updates;
    void begin_step(step_t, std::uint64_t, std::uint64_t) override {}
    void update_step_progress(std::uint64_t done, std::uint64_t total) override { updates.emplace_back(done, total); }
    void complete() override {}
    void write_message(std::string_view) override {}
};

// Copies every payload, so the recorded frames stay comparable whatever happens to the scanned
// buffer.
struct recording_decoder_t {
    struct frame_t {
        state::frame_address address;
        bytes_t payload;
    };
    std::vector<frame_t> frames;
    // When not null, the flag is set from inside the third decode_frame call, which puts the
    // cancellation in the middle of a walk.
    cancellation_predicate_t* cancel_at_third = nullptr;

    void decode_frame(const state::frame_address& address, std::span<const std::uint8_t> payload) {
        frames.push_back({address, bytes_t(payload.begin(), payload.end())});
        if (cancel_at_third != nullptr && frames.size() == 3) {
            cancel_at_third->set();
        }
    }
};

// The empty frame takes bytes 0 to 3, the next has its length at 4 and its payload at 8, and the
// third has its length at 11 and its payload at 15. The two bytes at the end are too few for a
// length and are ignored.
TEST(ScanDataFileFrames, HandsOnEveryNonEmptyFrame) {
    bytes_t file;
    append_frame(file, {});
    append_frame(file, {1, 2, 3});
    append_frame(file, bytes_t(300, 7));
    file.push_back(0xAA);
    file.push_back(0xBB);
    recording_decoder_t decoder;
    recording_progress_t progress;
    const cancellation_predicate_t cancellation;
    EXPECT_TRUE(scan_data_file_frames(decoder, progress, cancellation, 5, file));
    ASSERT_EQ(decoder.frames.size(), 2U);
    // The address holds the file index, the offset of the payload after its length field, and the
    // payload size.
    EXPECT_EQ(decoder.frames[0].address, (state::frame_address{5, 8, 3}));
    EXPECT_EQ(decoder.frames[0].payload, (bytes_t{1, 2, 3}));
    EXPECT_EQ(decoder.frames[1].address, (state::frame_address{5, 15, 300}));
    EXPECT_EQ(decoder.frames[1].payload.size(), 300U);
    const std::uint64_t size = file.size();
    // Progress is reported at the end of each frame, also the empty one that is not handed on: 4,
    // then 8 + 3 = 11, then 15 + 300 = 315. The two leftover bytes bring no update.
    EXPECT_EQ(progress.updates,
              (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{4, size}, {11, size}, {315, size}}));
}

TEST(ScanDataFileFrames, OverlongFrameFailsBeforeItIsHandedOn) {
    bytes_t file;
    append_frame(file, {1});
    append_frame(file, {1, 2, 3, 4});
    // Cuts the last payload byte, so the second frame announces 4 bytes where only 3 remain.
    file.resize(file.size() - 1);
    recording_decoder_t decoder;
    recording_progress_t progress;
    const cancellation_predicate_t cancellation;
    try {
        (void)scan_data_file_frames(decoder, progress, cancellation, 0, file);
        ADD_FAILURE() << "no exception";
    } catch (const codec_exception_t& e) {
        // Pins the numeric value of the error code as well as the start of the message.
        EXPECT_EQ(e.code().value(), 2);
        EXPECT_EQ(std::string(e.what()).find("Data frame length is larger than remaining frame size"), 0U);
    }
    // The intact frame ahead of the bad one has already been delivered when the exception is
    // thrown.
    EXPECT_EQ(decoder.frames.size(), 1U);
}

// Each frame takes 4 + 1 = 5 bytes. The flag is set during the third, which is still counted, so
// the last progress is 15 and the seven frames after it are not decoded.
TEST(ScanDataFileFrames, StopsAfterTheFrameThatSawCancellation) {
    bytes_t file;
    for (std::uint8_t i = 0; i < 10; ++i) {
        append_frame(file, {i});
    }
    recording_decoder_t decoder;
    recording_progress_t progress;
    cancellation_predicate_t cancellation;
    decoder.cancel_at_third = &cancellation;
    EXPECT_FALSE(scan_data_file_frames(decoder, progress, cancellation, 0, file));
    EXPECT_EQ(decoder.frames.size(), 3U);
    EXPECT_EQ(progress.updates.back(), (std::pair<std::uint64_t, std::uint64_t>{15, file.size()}));

    // A flag already set stops the walk after its first frame; an empty file
    // still reports the cancellation.
    recording_decoder_t later;
    // The predicate is still set from the walk above.
    EXPECT_FALSE(scan_data_file_frames(later, progress, cancellation, 0, file));
    EXPECT_EQ(later.frames.size(), 1U);
    // Only the return value matters for the empty input: false means cancelled, even with nothing
    // to scan.
    EXPECT_FALSE(scan_data_file_frames(later, progress, cancellation, 0, {}));
}

// The payload lengths run from 0 to 9, so the file has 40 bytes of lengths and 45 of payload. Nine
// of the ten frames are handed on, as the first is empty.
TEST_F(DataMappingSetTest, WalksAMappedFileToTheEnd) {
    bytes_t file;
    for (std::uint8_t i = 0; i < 10; ++i) {
        append_frame(file, bytes_t(i, i));
    }
    write_file(set_.data_file_path(0), file);
    recording_decoder_t decoder;
    recording_progress_t progress;
    const cancellation_predicate_t cancellation;
    EXPECT_TRUE(scan_data_file_frames(decoder, progress, cancellation, 0, set_.file_mapping(0)));
    EXPECT_EQ(decoder.frames.size(), 9U);
    EXPECT_EQ(progress.updates.back(), (std::pair<std::uint64_t, std::uint64_t>{file.size(), file.size()}));
    // The payloads handed on are the mapped bytes themselves.
    const auto& last = decoder.frames[8];
    // A frame's address can be passed straight to data_mapping_subspan, because its offset already
    // points past the length field.
    const auto span = set_.data_mapping_subspan(0, last.address.offset, last.address.frame_length);
    EXPECT_EQ(bytes_t(span.begin(), span.end()), last.payload);
    EXPECT_EQ(last.payload, bytes_t(9, 9));
}

/// The bytes of this process's memory that the mapping holding `address`
/// has resident, from /proc/self/smaps; none when that cannot be read.
std::optional<std::uint64_t> resident_bytes_of_mapping(const void* address) {
    std::ifstream smaps("/proc/self/smaps");
    if (!smaps) {
        return std::nullopt;
    }
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    bool inside = false;
    std::string line;
    while (std::getline(smaps, line)) {
        std::uintptr_t start = 0;
        std::uintptr_t end = 0;
        char dash = 0;
        std::istringstream fields(line);
        // A mapping's header line starts with two hexadecimal addresses joined by a dash. Other
        // lines, such as "Rss:", fail to parse this way and fall through to the check below.
        if (fields >> std::hex >> start >> dash >> end && dash == '-') {
            // The end address is exclusive, so an address at the start of the next mapping does
            // not match this one.
            inside = start <= at && at < end;
            continue;
        }
        // The Rss line follows its header, so it counts only while inside holds for the wanted
        // mapping. Its value is in units of 1024 bytes.
        if (inside && line.rfind("Rss:", 0) == 0) {
            std::istringstream value(line.substr(4));
            std::uint64_t kib = 0;
            value >> kib;
            return kib * 1024;
        }
    }
    return std::nullopt;
}

/// Reads every byte of the range, as a walk over the file would, and checks
/// it against the pattern `pattern_byte` gives each offset.
std::uint8_t pattern_byte(std::uint64_t offset) { return static_cast<std::uint8_t>((offset * 131) >> 7); }

// Counts the wrong bytes and checks once per range, so a bad range gives one failure instead of
// one for each byte. The file is mapped on first use through data_mapping_subspan.
void expect_range_holds_pattern(data_mapping_set_t& set, std::uint32_t file, std::uint64_t offset,
                                std::uint64_t length) {
    const auto bytes = set.data_mapping_subspan(file, offset, length);
    std::uint64_t wrong = 0;
    for (std::uint64_t i = 0; i < length; ++i) {
        wrong += bytes[i] != pattern_byte(offset + i) ? 1 : 0;
    }
    EXPECT_EQ(wrong, 0U) << "at " << offset;
}

// A walk that says how far it is done with the files lets the pages before
// that go out of memory, a whole file once it moved on to the next, and
// reading them again still gives the files' bytes.
TEST(DataMappingSetRelease, PagesTheWalkIsDoneWithLeaveMemoryAndReadBackUnchanged) {
    const temporary_directory_t directory = create_temporary_directory("data-mapping-release-%%%%-%%%%");
    // 16 MiB read in steps of 64 KiB makes 256 steps for one pass over a file.
    constexpr std::uint64_t file_size = std::uint64_t{16} << 20U;
    constexpr std::uint64_t step = 64 * 1024;
    {
        bytes_t file(file_size);
        for (std::uint64_t i = 0; i < file_size; ++i) {
            file[i] = pattern_byte(i);
        }
        write_file(directory.path() / "0000000000", file);
        write_file(directory.path() / "0000000001", file);
    }
    // keeping reads the same bytes but never releases any. It is the control that shows whether
    // resident pages can be measured here at all.
    data_mapping_set_t keeping(directory.path());
    data_mapping_set_t releasing(directory.path());
    // The release offset trails the read offset by 2 MiB: at 5 MiB everything before 3 MiB may go.
    // During the first 2 MiB the offset stays 0, which avoids an unsigned wrap.
    for (std::uint64_t offset = 0; offset < file_size; offset += step) {
        expect_range_holds_pattern(keeping, 0, offset, step);
        expect_range_holds_pattern(releasing, 0, offset, step);
        // One entry still to come lies 2 MiB behind.
        releasing.release_before(0, offset < (2U << 20U) ? 0 : offset - (2U << 20U));
    }
    // file_mapping only returns the existing view, so asking for its address reads none of the
    // file's bytes.
    const std::optional<std::uint64_t> kept = resident_bytes_of_mapping(keeping.file_mapping(0).data());
    const std::optional<std::uint64_t> left = resident_bytes_of_mapping(releasing.file_mapping(0).data());
    // If the control shows less than 12 of its 16 MiB resident, a low figure for the other set
    // would prove nothing, so the test is skipped.
    if (!kept || !left || *kept < file_size * 3 / 4) {
        GTEST_SKIP() << "this system does not show a mapping's resident pages in /proc/self/smaps";
    }
    // What stays is what the walk still needs, the step by which pages are
    // let go and what the system maps around a page read.
    EXPECT_LT(*left, file_size / 2);
    // The entry read late, and any other, reads the file's bytes.
    expect_range_holds_pattern(releasing, 0, file_size / 3, step);

    // Moving on to the next file lets the whole of the first go.
    expect_range_holds_pattern(releasing, 1, 0, step);
    // Reads pages behind the released mark back in. The next call has to drop these too, which is
    // why a finished file is released from its start and not from the mark.
    expect_range_holds_pattern(releasing, 0, 0, step);
    // The offset 0 belongs to file 1, so nothing of that file is released yet.
    releasing.release_before(1, 0);
    const std::optional<std::uint64_t> first_after = resident_bytes_of_mapping(releasing.file_mapping(0).data());
    ASSERT_TRUE(first_after.has_value());
    EXPECT_LT(*first_after, file_size / 4);

    // A walk that starts over lets the whole file go and reads it again.
    expect_range_holds_pattern(releasing, 1, 0, file_size);
    // Unlike release_before, this also puts the mark back to 0, ready for a second walk over the
    // file.
    releasing.release(1);
    const std::optional<std::uint64_t> after_release = resident_bytes_of_mapping(releasing.file_mapping(1).data());
    ASSERT_TRUE(after_release.has_value());
    EXPECT_LT(*after_release, file_size / 4);
    // Released pages are read again from the file, so the whole pattern must still match.
    expect_range_holds_pattern(releasing, 1, 0, file_size);
    // Files never mapped are left alone.
    releasing.release(7);
    // File 1 is mapped and has a lower index than 9, so it is let go whole; no entry is made for 9
    // itself.
    releasing.release_before(9, 0);
}

}  // namespace
}  // namespace corlith::jubrelformat::capture
