/*
 * Exercises the trace library through its public calls, mostly by writing a trace, closing it and
 * reading it back. Shared helpers do the routine work: one makes repeatable sample records, one
 * writes them with a chosen preset, and one drains a file while keeping the first error it meets.
 * Files patched byte by byte and bodies made or decoded by Python and the xz program check the
 * library against encoders other than its own. Further tests pin exact status codes, message texts
 * and what reaches standard error, so a reworded message fails here. The tests with foreign or
 * odd-length bodies need python3, and some also need xz, on the path.
 */
#include "libybrt/ybrt_trace.h"

#include "core/filesystem_utils.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

namespace corlith::libybrt {
namespace {

namespace fs = std::filesystem;
using bytes_t = std::vector<std::uint8_t>;

// Gives a test its own directory to work in. file() only joins a name to the directory and creates
// nothing, which is why tests can use it to name files that must not exist.
class temp_dir_t {
public:
    temp_dir_t() : dir_(create_temporary_directory("libybrt-%%%%%%%%")) {}
    [[nodiscard]] std::string file(const std::string& name) const { return (dir_.path() / name).string(); }

private:
    temporary_directory_t dir_;
};

// A file that cannot be opened yields an empty vector, because the iterator over a failed stream
// starts out equal to the end iterator.
bytes_t load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return bytes_t(std::istreambuf_iterator<char>(in), {});
}

// Truncates, so a test can store one case after another under the same path. The stream closes on
// return, so the bytes can be read back straight away.
void store(const std::string& path, const bytes_t& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Goes through encode_header and so follows the library's own layout. The Python script packs its
// header independently, which keeps a layout mistake shared by encode_header and decode_header
// from going unnoticed.
bytes_t header_bytes(std::uint8_t major, std::uint8_t minor, std::uint64_t format_flags, std::uint64_t content = 0) {
    ybrt_file_header_t header;
    std::memcpy(header.magic, ybrt_magic, 4);
    header.major_version = major;
    header.minor_version = minor;
    header.format_flags = format_flags;
    header.content_flags = content;
    std::uint8_t bytes[32];
    encode_header(header, bytes);
    return bytes_t(bytes, bytes + 32);
}

/// Records of every kind the analyser reads, with varying payloads; never
/// the header's kind.
std::vector<ybrt_record_t> sample_records(std::size_t count) {
    // 'Y' is 89 and so not in this list. A sample record of that kind at the start of a write
    // would trigger the header-record warning and be confused with the delivered header.
    static constexpr std::uint8_t kinds[] = {1, 2, 5, 7, 8, 67, 68, 69};
    std::vector<ybrt_record_t> records(count);
    // The fixed start value makes the sequence repeatable, and a short sample is the beginning of
    // a longer one: sample_records(3) equals the first three of sample_records(100).
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    for (std::size_t i = 0; i < count; ++i) {
        auto* bytes = reinterpret_cast<std::uint8_t*>(&records[i]);
        for (std::size_t b = 0; b < 32; ++b) {
            // Unsigned arithmetic wraps, which the generator relies on. The shift by 59 leaves the
            // top five bits, 0 to 31; bytes 0, 3, 6 and so on keep that value, the others only its
            // low two bits. A value of 22 is stored as 22 at byte 3 but as 2 at byte 4.
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            // Mostly small values so that the compressors have work to do.
            bytes[b] = static_cast<std::uint8_t>((state >> 59) & ((b % 3 == 0) ? 0xFF : 0x03));
        }
        // Must follow the fill loop, which would otherwise overwrite it. The kind goes into byte 0
        // and an increasing number into bytes 8 to 15, so record 3 gets kind 7 and 0x40000C.
        bytes[0] = kinds[i % std::size(kinds)];
        ybrt::detail::write_le<std::uint64_t>(records[i], 8, 0x400000 + 4 * i);
    }
    return records;
}

// Takes the in-memory bytes of the records as their file form, 32 bytes apiece, so the result can
// be stored as a plain body or compared with a decoded one.
bytes_t record_bytes(const std::vector<ybrt_record_t>& records) {
    const auto* begin = reinterpret_cast<const std::uint8_t*>(records.data());
    return bytes_t(begin, begin + records.size() * sizeof(ybrt_record_t));
}

// What read_all saw. On a successful open, records starts with the header record, so a file of n
// body records gives n + 1 entries. status is the first real error, or the final status when there
// was none.
struct read_result_t {
    std::vector<ybrt_record_t> records;
    int status = 0;
    std::string message;
    int open_status = 0;
};

// Reads with preset 0 whatever the file holds, since the reader takes the body's format from the
// header and not from its own configuration. Level 0 keeps expected errors off standard error.
read_result_t read_all(const std::string& path, std::uint64_t batch, int error_level = 0) {
    read_result_t result;
    ybrt_trace_handle_t handle;
    make_trace_handle(handle, 0);
    configure(handle, YBRT_CFG_ERROR_LEVEL, static_cast<std::uint64_t>(error_level));
    result.open_status = open_read(handle, path.c_str());
    // A failed open returns without closing; the handle's destructor releases the object. The
    // message pointer can be null, and building a std::string from null is undefined, hence the
    // check here and after the loop.
    if (result.open_status != YBRT_OK) {
        result.status = get_last_error(handle);
        result.message = get_last_message(handle) ? get_last_message(handle) : "";
        return result;
    }
    // batch must be at least 1: a request for no records returns 0, which the loop takes for the
    // end.
    std::vector<ybrt_record_t> buffer(batch);
    // Only a read that delivers nothing ends the loop. A short count does not, because whole
    // records and an error can come from the same call.
    for (;;) {
        const std::uint64_t got = read(handle, buffer.data(), batch);
        result.records.insert(result.records.end(), buffer.begin(), buffer.begin() + static_cast<long>(got));
        // The first error is kept: the end of the trace that later reads
        // reach replaces it in the object.
        const int status = get_last_error(handle);
        // Codes 0 and 1 are the ordinary outcomes, so anything above YBRT_END_OF_TRACE is an
        // error. The message is copied at once, since a later call may replace it.
        if (status > YBRT_END_OF_TRACE && result.status == YBRT_OK) {
            result.status = status;
            result.message = get_last_message(handle);
        }
        // Tested after the status, because a read can fail without delivering a record, and that
        // error must still be kept.
        if (got == 0) {
            break;
        }
    }
    // No error was met, so the last status is the one to report. At a normal end the object has no
    // message, which becomes an empty string here.
    if (result.status == YBRT_OK) {
        result.status = get_last_error(handle);
        result.message = get_last_message(handle) ? get_last_message(handle) : "";
    }
    // Closing is expected to succeed even after a read reported corrupt data, since the
    // damaged-file tests pass through here too.
    EXPECT_EQ(close(handle), YBRT_OK);
    release_trace_handle(handle);
    return result;
}

// The preset picks the body's form: 0 writes xz, 2 plain records, 4 zlib. An ASSERT that fails
// leaves only this function, so the caller carries on and fails on the file it then reads.
void write_trace(const std::string& path, int preset, const std::vector<ybrt_record_t>& records,
                 std::uint16_t version = ybrt_library_version, std::uint64_t content = 0x41) {
    ybrt_trace_handle_t handle;
    make_trace_handle(handle, preset);
    // The version has to be set before opening; once a file has been opened the key is refused.
    ASSERT_EQ(configure(handle, YBRT_CFG_VERSION, version), YBRT_OK);
    ASSERT_EQ(open_write(handle, path.c_str(), content), YBRT_OK);
    // Two writes, so that the encoders carry state across calls.
    const std::size_t half = records.size() / 2;
    // With 0 or 1 records half is 0, so this call also checks that writing no records is accepted.
    // With 5 records the two calls write 2 and 3.
    ASSERT_EQ(write(handle, records.data(), half), YBRT_OK);
    ASSERT_EQ(write(handle, records.data() + half, records.size() - half), YBRT_OK);
    ASSERT_EQ(close(handle), YBRT_OK);
}

// Compares raw bytes, so unused parts of a record count as well. The empty test keeps null data
// pointers away from memcmp.
bool same_records(const std::vector<ybrt_record_t>& a, const std::vector<ybrt_record_t>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * 32) == 0);
}

// Collects standard output until the command closes it. The exit status is dropped and a pipe that
// fails to open gives an empty string, so callers judge by the text they find.
std::string run_output(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return output;
    }
    char chunk[4096];
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) {
        output.append(chunk, n);
    }
    ::pclose(pipe);
    return output;
}

// Returns the raw status from the shell. Callers compare it only with 0, which means the command
// ran and succeeded.
int run(const std::string& command) { return std::system(command.c_str()); }

// --- Round trips --------------------------------------------------------------

TEST(YbrtTraceRoundTrip, PresetsVersionsCountsAndBatches) {
    temp_dir_t dir;
    const std::vector<ybrt_record_t> all = sample_records(100000);
    // Three body forms, three versions and three sizes give 27 files, and with three batch sizes
    // 81 read-backs. The loops share one path, so a new file replaces the previous one.
    for (const int preset : {0, 2, 4}) {
        for (const std::uint16_t version : {10, 11, 12}) {
            for (const std::size_t count : {0, 1, 100000}) {
                const std::vector<ybrt_record_t> records(all.begin(), all.begin() + static_cast<long>(count));
                const std::string path = dir.file("t.ybrt");
                write_trace(path, preset, records, version, 0x41);
                // Takes the header straight from the disk, so what the writer stored is checked
                // apart from what open_read makes of it. A file shorter than 32 bytes leaves the
                // remaining bytes zero.
                const ybrt_file_header_t header = [&] {
                    const bytes_t file = load(path);
                    std::uint8_t bytes[32] = {};
                    std::memcpy(bytes, file.data(), std::min<std::size_t>(32, file.size()));
                    return decode_header(bytes);
                }();
                // Comparing the minor number alone is enough, because versions 10 to 12 have major
                // number 0 in the major * 256 + minor form.
                EXPECT_EQ(header.minor_version, version);
                EXPECT_EQ(header.content_flags, 0x41U);
                // A batch of 1 receives the header on its own, 7 does not divide the 4096 records
                // that make up 128 KiB, and 1048576 leaves room for the whole file in one call.
                for (const std::uint64_t batch : {1, 7, 1048576}) {
                    SCOPED_TRACE(::testing::Message() << "preset " << preset << " version " << version << " count "
                                                      << count << " batch " << batch);
                    const read_result_t result = read_all(path, batch);
                    ASSERT_EQ(result.open_status, YBRT_OK) << result.message;
                    // One more than was written, because the header arrives as the first record.
                    ASSERT_EQ(result.records.size(), count + 1);
                    EXPECT_EQ(result.records[0].generic.type, 'Y');
                    const ybrt_file_header_t delivered = header_of_record(result.records[0]);
                    EXPECT_EQ(delivered.minor_version, version);
                    EXPECT_EQ(delivered.content_flags, 0x41U);
                    // Bit 0 marks a compressed body and bit 1 selects zlib: preset 0 gives 1 (xz),
                    // preset 2 gives 0 (plain) and preset 4 gives 1 + 2 = 3.
                    EXPECT_EQ(delivered.format_flags, preset == 0 ? 1U : preset == 2 ? 0U : 3U);
                    EXPECT_TRUE(same_records({result.records.begin() + 1, result.records.end()}, records));
                    EXPECT_EQ(result.status, YBRT_END_OF_TRACE);
                    EXPECT_EQ(result.message, "");
                }
            }
        }
    }
}

// A buffer with room for a single record must receive the header alone, and the next call must
// start with the first body record, without loss or repetition.
TEST(YbrtTraceRoundTrip, HeaderRecordAloneThenBody) {
    temp_dir_t dir;
    const auto records = sample_records(3);
    write_trace(dir.file("t"), 4, records);
    ybrt_trace_handle_t handle;
    make_trace_handle(handle, 0);
    ASSERT_EQ(open_read(handle, dir.file("t").c_str()), YBRT_OK);
    ybrt_record_t one[1];
    ASSERT_EQ(read(handle, one, 1), 1U);
    EXPECT_EQ(one[0].generic.type, 'Y');
    ASSERT_EQ(read(handle, one, 1), 1U);
    EXPECT_EQ(std::memcmp(one, records.data(), 32), 0);
    // Asking for nothing returns 0 yet leaves the status at YBRT_OK, so a count of 0 does not by
    // itself mean the end; the status tells them apart.
    EXPECT_EQ(read(handle, one, 0), 0U);
    EXPECT_EQ(get_last_error(handle), YBRT_OK);
}

// Uses a plain body, where a record takes exactly 32 bytes of the file and the expected positions
// can be worked out.
TEST(YbrtTraceRoundTrip, PositionCountsConsumedFileBytes) {
    temp_dir_t dir;
    const auto records = sample_records(10);
    write_trace(dir.file("t"), 2, records);
    ybrt_trace_handle_t handle;
    make_trace_handle(handle, 0);
    EXPECT_EQ(get_position(handle), 0U);
    ASSERT_EQ(open_read(handle, dir.file("t").c_str()), YBRT_OK);
    // Opening has already consumed the header, although its record has not been delivered yet.
    EXPECT_EQ(get_position(handle), 32U);
    std::vector<ybrt_record_t> buffer(4);
    ASSERT_EQ(read(handle, buffer.data(), 4), 4U);
    // Of the four records, the first is the header, whose bytes were counted at opening. Only
    // three come from the body, so the position is 32 + 96 = 128.
    EXPECT_EQ(get_position(handle), 32U + 3 * 32);
    ASSERT_EQ(close(handle), YBRT_OK);
    // A closed trace reports 0 again, as it did before opening.
    EXPECT_EQ(get_position(handle), 0U);
}

// --- Independent encoders and decoders -----------------------------------------

constexpr const char* python_tools = R"PY(
import lzma, struct, sys, zlib
mode, records_path, out_path, flags = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
body = open(records_path, 'rb').read()
if mode == 'zlib':
    body = zlib.compress(body)
elif mode == 'xz':
    body = lzma.compress(body, format=lzma.FORMAT_XZ, check=lzma.CHECK_CRC64)
elif mode == 'none':
    pass
elif mode == 'unzlib':
    open(out_path, 'wb').write(zlib.decompress(body[32:]))
    sys.exit(0)
header = struct.pack('<4sBBHQQQ', b'YBRT', 0, 12, 0, flags, 0x40, 0)
open(out_path, 'wb').write(header + body)
)PY";

// Sets up a directory with the Python script and the bare sample records, without a header. The
// script's zlib, xz and none modes put a header of their own before the body, version 0.12 with
// content flags 0x40; unzlib strips 32 bytes and decompresses the rest.
class YbrtTraceForeignCodecs : public ::testing::Test {
protected:
    void SetUp() override {
        script_ = dir_.file("tools.py");
        // The temporary stream is destroyed at the end of the statement, so the script is complete
        // on disk before a command runs it.
        std::ofstream(script_) << python_tools;
        records_ = sample_records(5000);
        store(dir_.file("records.bin"), record_bytes(records_));
    }
    // The order matches the script's sys.argv[1] to [4]. The script converts the fourth to a
    // number before looking at the mode, so unzlib must pass one too, though it has no use for it.
    std::string python(const std::string& mode, const std::string& in, const std::string& out, int flags) {
        return "python3 " + script_ + " " + mode + " " + in + " " + out + " " + std::to_string(flags);
    }

    temp_dir_t dir_;
    std::string script_;
    // Kept in memory as the expected result; records.bin holds the same bytes for the outside
    // tools.
    std::vector<ybrt_record_t> records_;
};

// Checks that the reader accepts streams from encoders with settings of their own, not just those
// of the library's writer. The flags must match the body: 3 for zlib, 1 for xz.
TEST_F(YbrtTraceForeignCodecs, ReadsBodiesOfOtherEncoders) {
    const std::string records = dir_.file("records.bin");
    ASSERT_EQ(run(python("zlib", records, dir_.file("py.zlib"), 3)), 0);
    ASSERT_EQ(run(python("xz", records, dir_.file("py.xz"), 1)), 0);
    // The xz program's stream behind a header that Python packs.
    ASSERT_EQ(run("xz --format=xz --check=crc64 -c " + records + " > " + dir_.file("body.xz")), 0);
    // Mode none leaves the bytes as they are, so the finished xz stream gets a header without
    // being compressed twice.
    ASSERT_EQ(run(python("none", dir_.file("body.xz"), dir_.file("prog.xz"), 1)), 0);
    for (const char* name : {"py.zlib", "py.xz", "prog.xz"}) {
        SCOPED_TRACE(name);
        // 5001 records do not divide evenly by 777: six full batches give 4662 and leave 339, so
        // the end falls inside a batch.
        const read_result_t result = read_all(dir_.file(name), 777);
        ASSERT_EQ(result.open_status, YBRT_OK) << result.message;
        ASSERT_EQ(result.records.size(), records_.size() + 1);
        // 0x40 comes from the script's header, not from write_trace, whose default is 0x41.
        EXPECT_EQ(header_of_record(result.records[0]).content_flags, 0x40U);
        EXPECT_TRUE(same_records({result.records.begin() + 1, result.records.end()}, records_));
        EXPECT_EQ(result.status, YBRT_END_OF_TRACE);
    }
}

// The opposite direction: bodies the library wrote must be complete, standard streams that other
// programs decode to the same bytes.
TEST_F(YbrtTraceForeignCodecs, OurBodiesDecodeWithOtherDecoders) {
    write_trace(dir_.file("ours.xz"), 0, records_);
    write_trace(dir_.file("ours.zlib"), 4, records_);
    const bytes_t expected = record_bytes(records_);

    // tail counts from 1, so +33 starts right after the 32 header bytes, where the stream begins.
    ASSERT_EQ(run("tail -c +33 " + dir_.file("ours.xz") + " > " + dir_.file("body.xz")), 0);
    ASSERT_EQ(run("xz -dc " + dir_.file("body.xz") + " > " + dir_.file("xz.out")), 0);
    EXPECT_EQ(load(dir_.file("xz.out")), expected);

    // This mode skips the header itself, so it is given the whole trace file.
    ASSERT_EQ(run(python("unzlib", dir_.file("ours.zlib"), dir_.file("zlib.out"), 0)), 0);
    EXPECT_EQ(load(dir_.file("zlib.out")), expected);

    // The doubled -v makes the listing show the filter settings. The two numbers after totals
    // count streams and blocks, so the writer's two write calls must still end up as one stream
    // with one block. The dictionary size matters to readers, as it has to fit within the
    // decoder's memory limit.
    const std::string listing = run_output("xz --robot --list -vv " + dir_.file("body.xz"));
    EXPECT_NE(listing.find("totals\t1\t1\t"), std::string::npos) << listing;
    EXPECT_NE(listing.find("CRC64"), std::string::npos) << listing;
    EXPECT_NE(listing.find("--lzma2=dict=128MiB"), std::string::npos) << listing;
}

// --- End of file and corrupt files ----------------------------------------------

TEST(YbrtTraceEnd, IncompleteTrailingRecordOfPlainBody) {
    temp_dir_t dir;
    // The file will hold 32 header bytes, 96 bytes of records and 10 stray bytes, 138 in all.
    bytes_t file = header_bytes(0, 12, 0);
    const bytes_t body = record_bytes(sample_records(3));
    file.insert(file.end(), body.begin(), body.end());
    file.insert(file.end(), 10, 0xAB);
    const std::string path = dir.file("short");
    store(path, file);

    ybrt_trace_handle_t handle;
    make_trace_handle(handle, 0);
    configure(handle, YBRT_CFG_ERROR_LEVEL, 0);
    ASSERT_EQ(open_read(handle, path.c_str()), YBRT_OK);
    std::vector<ybrt_record_t> buffer(100);
    // The header and the three whole records are delivered by the same call that reports the
    // error. A caller must therefore look at the status even when the count is not zero.
    EXPECT_EQ(read(handle, buffer.data(), 100), 4U);
    EXPECT_EQ(get_last_error(handle), YBRT_ERR_CORRUPT);
    EXPECT_STREQ(get_last_message(handle),
                 ("read(): Incomplete record near end of trace file, trace corrupt/truncated? File: \"" + path + "\"")
                     .c_str());
    // Later reads must go on returning nothing and never hand out the 10 stray bytes as a record;
    // the second call shows that the first changed nothing.
    EXPECT_EQ(read(handle, buffer.data(), 100), 0U);
    EXPECT_EQ(read(handle, buffer.data(), 100), 0U);
}

TEST(YbrtTraceEnd, CarriesPartialRecordsAcrossSmallReads) {
    // A batch of 7 over a compressed body whose input arrives in 128 KiB
    // pieces splits records across calls; every record must still come
    // back whole (checked by the round trips); here the plain reader gets a
    // body that is whole but read in batches that never align with 128 KiB.
    temp_dir_t dir;
    // 4099 records take 131168 bytes, three records more than 128 KiB, so a single buffer of that
    // size cannot hold the body.
    const auto records = sample_records(4099);
    write_trace(dir.file("t"), 2, records);
    // A batch is 96 bytes, which does not divide 131072, so batches cannot keep falling on that
    // boundary.
    const read_result_t result = read_all(dir.file("t"), 3);
    EXPECT_TRUE(same_records({result.records.begin() + 1, result.records.end()}, records));
}

// A plain trace without records is valid: the header is delivered and then the end is reported,
// with no error. A compressed trace cut to its header is an error instead, as CompressedBodyFaults
// shows.
TEST(YbrtTraceEnd, HeaderOnlyPlainFile) {
    temp_dir_t dir;
    store(dir.file("h"), header_bytes(0, 12, 0));
    ybrt_trace_handle_t handle;
    make_trace_handle(handle, 0);
    ASSERT_EQ(open_read(handle, dir.file("h").c_str()), YBRT_OK);
    ybrt_record_t buffer[4];
    // Asks for just one record, so that the next call meets the end with nothing to deliver.
    EXPECT_EQ(read(handle, buffer, 1), 1U);
    EXPECT_EQ(read(handle, buffer, 4), 0U);
    EXPECT_EQ(get_last_error(handle), YBRT_END_OF_TRACE);
    // Reaching the end is not an error and has no message, so callers must be ready for null.
    EXPECT_EQ(get_last_message(handle), nullptr);
}

// Trailing data must not cost the caller any records: the whole body arrives and only then does
// the status turn to corrupt. The prefix in the message shows which decoder noticed.
TEST(YbrtTraceEnd, BytesAfterCompressedStream) {
    temp_dir_t dir;
    const auto records = sample_records(50);
    for (const auto& [preset, prefix] : {std::pair{4, "read_zlib(): "}, std::pair{0, "read_lzma(): "}}) {
        SCOPED_TRACE(prefix);
        const std::string path = dir.file("extra");
        write_trace(path, preset, records);
        bytes_t file = load(path);
        // One zero byte is enough. It cannot be taken for padding or the start of another stream
        // without failing this test.
        file.push_back(0);
        store(path, file);
        // Room for 1000 is far more than the 51 records, so the decoder has space left over and
        // must look past the end of the stream.
        const read_result_t result = read_all(path, 1000);
        EXPECT_TRUE(same_records({result.records.begin() + 1, result.records.end()}, records));
        EXPECT_EQ(result.status, YBRT_ERR_CORRUPT);
        EXPECT_EQ(result.message,
                  std::string(prefix) + "Bytes remaining after compressed stream, trace corrupt? File: \"" + path + "\"");
    }
}

TEST(YbrtTraceEnd, CompressedBodyFaults) {
    temp_dir_t dir;
    const auto records = sample_records(100);
    const std::string path = dir.file("t");
    // One damaged file and the result expected of it. Only the start of the message is held,
    // because the file name and other details may follow.
    struct case_t {
        int preset;
        const char* what;
        int status;
        const char* message_start;
    };
    for (const case_t& c : {
             // Code -5 is zlib's Z_BUF_ERROR and 10 is liblzma's LZMA_BUF_ERROR. Both say the
             // decoder could make no progress, here because the input ran out before the stream
             // was finished.
             case_t{4, "truncated", YBRT_ERR_ZLIB, "read_zlib(): Zlib decompression decoding error, code: -5"},
             case_t{0, "truncated", YBRT_ERR_LZMA, "read_lzma(): LZMA decompression decoding error, code: 10"},
             case_t{4, "no stream", YBRT_ERR_ZLIB, "read_zlib(): Zlib decompression decoding error, code: -5"},
             case_t{0, "no stream", YBRT_ERR_LZMA, "read_lzma(): LZMA decompression decoding error, code: 10"},
             case_t{4, "odd length", YBRT_ERR_CORRUPT, "read_zlib(): Incomplete record in compressed stream"},
             case_t{0, "odd length", YBRT_ERR_CORRUPT, "read_lzma(): Incomplete record in compressed stream"},
         }) {
        SCOPED_TRACE(::testing::Message() << c.preset << " " << c.what);
        write_trace(path, c.preset, records);
        bytes_t file = load(path);
        if (std::string(c.what) == "truncated") {
            // In the xz file the cut stays inside the 12-byte stream footer; in the zlib file it
            // takes the 4-byte checksum and the last 6 bytes of compressed data. An unfinished
            // stream must be reported even if the records before it decode.
            file.resize(file.size() - 10);
        } else if (std::string(c.what) == "no stream") {
            // Only the header stays, still marked as compressed. A compressed body always has some
            // bytes, even for no records, so this counts as a cut file.
            file.resize(32);
        } else {
            // A body of 3 records and 5 bytes, compressed by Python.
            bytes_t body = record_bytes(sample_records(3));
            // 96 + 5 = 101 bytes, which is not a multiple of 32. The stream itself is intact, so
            // the fault can only be found after decompression.
            body.resize(body.size() + 5, 1);
            store(dir.file("odd.bin"), body);
            std::ofstream(dir.file("c.py"))
                << "import lzma,sys,zlib\nb=open(sys.argv[1],'rb').read()\n"
                   "b=zlib.compress(b) if sys.argv[3]=='z' else lzma.compress(b,format=lzma.FORMAT_XZ)\n"
                   "open(sys.argv[2],'wb').write(b)\n";
            ASSERT_EQ(run("python3 " + dir.file("c.py") + " " + dir.file("odd.bin") + " " + dir.file("odd.z") + " " +
                          (c.preset == 4 ? "z" : "x")),
                      0);
            // Drops the trace written above and starts a new file; the flags must name the same
            // codec that the script was told to use.
            file = header_bytes(0, 12, c.preset == 4 ? 3 : 1);
            const bytes_t compressed = load(dir.file("odd.z"));
            file.insert(file.end(), compressed.begin(), compressed.end());
        }
        store(path, file);
        const read_result_t result = read_all(path, 64);
        EXPECT_EQ(result.status, c.status);
        // rfind with position 0 can match only at the start, so this tests for a prefix.
        EXPECT_EQ(result.message.rfind(c.message_start, 0), 0U) << result.message;
        if (std::string(c.what) == "odd length") {
            // The header and three whole records are delivered; the 5 bytes left over are not.
            EXPECT_EQ(result.records.size(), 4U);
        }
    }
}

// --- Headers and versions ------------------------------------------------------------

TEST(YbrtTraceHeader, RejectedHeaders) {
    temp_dir_t dir;
    const std::string path = dir.file("h");
    struct case_t {
        bytes_t bytes;
        int status;
        std::string message;
    };
    bytes_t reversed = header_bytes(0, 12, 0);
    // Turns YBRT into TRBY and leaves the version valid, so the magic is the only reason to refuse
    // the file.
    std::reverse(reversed.begin(), reversed.begin() + 4);
    // An empty file counts as wrong magic, not as an input error. The versions sit just outside
    // the readable range of 9 to 12: 8 and 13, and 1.0, which is 1 * 256 + 0 = 256 and so newer
    // than 0.12 despite its smaller minor number.
    const std::vector<case_t> cases = {
        {reversed, YBRT_ERR_BAD_MAGIC,
         "open_read(): Header did not match YBRT magic bytes in trace file: \"" + path +
             "\". Not an YBRT file or format mismatch?"},
        {bytes_t{}, YBRT_ERR_BAD_MAGIC,
         "open_read(): Header did not match YBRT magic bytes in trace file: \"" + path +
             "\". Not an YBRT file or format mismatch?"},
        {header_bytes(0, 8, 0), YBRT_ERR_VERSION,
         "open_read(): Trace file in old unsupported format. File: 0.8, minimum supported: 0.9"},
        {header_bytes(0, 13, 0), YBRT_ERR_VERSION,
         "open_read(): Trace file format newer than library version. File: 0.13, libybrt version: 0.12"},
        {header_bytes(1, 0, 0), YBRT_ERR_VERSION,
         "open_read(): Trace file format newer than library version. File: 1.0, libybrt version: 0.12"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.message);
        store(path, c.bytes);
        const read_result_t result = read_all(path, 10);
        EXPECT_EQ(result.open_status, c.status);
        EXPECT_EQ(result.message, c.message);
    }
}

// Nothing was created under this name. A file that cannot be opened gives YBRT_ERR_CORRUPT, not
// YBRT_ERR_IO, and callers who test the code depend on that.
TEST(YbrtTraceHeader, MissingFile) {
    temp_dir_t dir;
    const read_result_t result = read_all(dir.file("none"), 10);
    EXPECT_EQ(result.open_status, YBRT_ERR_CORRUPT);
    EXPECT_EQ(result.message, "open_read(): could not open trace file \"" + dir.file("none"));
}

// In version 0.9 files bit 0 of the format flags has the opposite meaning: set for a plain body,
// clear for a compressed one. The reader has to turn it round before choosing a decoder.
TEST(YbrtTraceHeader, OldVersionInvertsCompressionBit) {
    temp_dir_t dir;
    const auto records = sample_records(20);
    // Bit 0 set in a 0.9 file: plain body.
    bytes_t plain = header_bytes(0, 9, 1, 0x40);
    const bytes_t body = record_bytes(records);
    plain.insert(plain.end(), body.begin(), body.end());
    store(dir.file("plain"), plain);
    // Bit 0 clear: compressed (xz) body, taken from a file we write.
    write_trace(dir.file("xz"), 0, records);
    // Replaces just the 32 header bytes of a current file; the xz body behind them stays valid, so
    // the file differs from a current one only in its header.
    bytes_t packed = load(dir.file("xz"));
    const bytes_t old_header = header_bytes(0, 9, 0, 0x40);
    std::copy(old_header.begin(), old_header.end(), packed.begin());
    store(dir.file("packed"), packed);

    // The second value is what the delivered header record must show: the flags in their present
    // meaning. The plain file stores 1 and shows 0, the packed one stores 0 and shows 1, while the
    // version still reads 9.
    for (const auto& [name, shown_flags] : {std::pair{"plain", 0U}, std::pair{"packed", 1U}}) {
        SCOPED_TRACE(name);
        const read_result_t result = read_all(dir.file(name), 8);
        ASSERT_EQ(result.open_status, YBRT_OK) << result.message;
        EXPECT_EQ(header_of_record(result.records[0]).format_flags, shown_flags);
        EXPECT_EQ(header_of_record(result.records[0]).minor_version, 9);
        EXPECT_TRUE(same_records({result.records.begin() + 1, result.records.end()}, records));
    }
}

// Compares the complete file, 32 + 64 = 96 bytes, so nothing may stand between header and body or
// after it. The content flags have every bit set except bit 6, which would reveal the writer
// adding or dropping bits.
TEST(YbrtTraceHeader, ContentFlagsPassThroughAndPlainBodyFollowsHeader) {
    temp_dir_t dir;
    const auto records = sample_records(2);
    write_trace(dir.file("t"), 2, records, 12, 0xFFFFFFFFFFFFFFBFULL);
    const bytes_t file = load(dir.file("t"));
    bytes_t expected = header_bytes(0, 12, 0, 0xFFFFFFFFFFFFFFBFULL);
    const bytes_t body = record_bytes(records);
    expected.insert(expected.end(), body.begin(), body.end());
    EXPECT_EQ(file, expected);
}

// --- Configuration ---------------------------------------------------------------------

TEST(YbrtTraceConfig, ValuesAndBounds) {
    ybrt_trace_handle_t handle;
    make_trace_handle(handle, 0);
    // Borrowed for the pointer form of the calls; the handle still owns the object and releases
    // it.
    ybrt_trace_t* trace = handle.get();
    configure(trace, YBRT_CFG_ERROR_LEVEL, 0);
    struct case_t {
        std::uint32_t index;
        std::uint64_t value;
        int status;
        const char* message;
    };
    // Mostly values just past a limit: 9 and 13 around the writable versions 10 to 12, 5 for the
    // error level, 2 for the verbose level. 0x10000 does not fit in 16 bits and must be refused as
    // a value, not cut down to version 0.
    for (const case_t& c : {
             case_t{YBRT_CFG_VERSION, 9, YBRT_ERR_VERSION,
                    "configure(): Requested format version too old. Requested: 0.9, minimum supported for writing: "
                    "0.10"},
             case_t{YBRT_CFG_VERSION, 13, YBRT_ERR_VERSION,
                    "configure(): Requested format newer than library version. Requested: 0.13, libybrt version: 0.12"},
             case_t{YBRT_CFG_VERSION, 0x0100, YBRT_ERR_VERSION,
                    "configure(): Requested format newer than library version. Requested: 1.0, libybrt version: 0.12"},
             case_t{YBRT_CFG_VERSION, 0x10000, YBRT_ERR_CONFIG_VALUE,
                    "configure(): Value for YBRT_CFG_VERSION of 0x10000 out of bounds."},
             case_t{YBRT_CFG_ERROR_LEVEL, 5, YBRT_ERR_CONFIG_VALUE,
                    "configure(): Value for YBRT_CFG_ERROR_LEVEL of 5 out of bounds. Legal range: 0..4"},
             case_t{YBRT_CFG_VERBOSE_LEVEL, 2, YBRT_ERR_CONFIG_VALUE,
                    "configure(): Value for YBRT_CFG_VERBOSE_LEVEL of 2 out of bounds."},
             case_t{6, 0, YBRT_ERR_CONFIG_INDEX, "configure(): Configuration index 0x6 not recognized."},
             case_t{0, 0, YBRT_ERR_CONFIG_INDEX, "configure(): Configuration index 0x0 not recognized."},
         }) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(configure(trace, c.index, c.value), c.status);
        // The code is both returned and kept in the object, and the two must agree.
        EXPECT_EQ(get_last_error(trace), c.status);
        EXPECT_STREQ(get_last_message(trace), c.message);
    }
    std::uint64_t value = 0;
    EXPECT_EQ(get_config(trace, YBRT_CFG_VERSION, &value), YBRT_OK);
    EXPECT_EQ(value, 12U) << "a refused version changes nothing";
    // 0x000B is 0 * 256 + 11, inside the writable range, so this time the value is stored.
    EXPECT_EQ(configure(trace, YBRT_CFG_VERSION, 0x000B), YBRT_OK);
    EXPECT_EQ(get_config(trace, YBRT_CFG_VERSION, &value), YBRT_OK);
    EXPECT_EQ(value, 11U);
    // The key is valid, so the null pointer alone is the reason for refusal.
    EXPECT_EQ(get_config(trace, YBRT_CFG_RAW_MODE, nullptr), YBRT_ERR_CONFIG_VALUE);
    EXPECT_STREQ(get_last_message(trace), "get_config(): Invalid pointer argument to return config information.");
    EXPECT_EQ(get_config(trace, 9, &value), YBRT_ERR_CONFIG_INDEX);
    EXPECT_STREQ(get_last_message(trace), "get_config(): Configuration index 0x9 not recognized.");
}

TEST(YbrtTraceConfig, PresetsAndModeKeys) {
    struct case_t {
        int preset;
        std::uint64_t raw, zlib, error_level, verbose;
    };
    // Columns are preset, raw, zlib, error level and verbose level. Raw is the reverse of the
    // compressed flag, so only preset 2 shows 1. Preset 1 differs from 0 in its error level of 4
    // and its verbose output.
    for (const case_t& c : {case_t{0, 0, 0, 3, 0}, case_t{1, 0, 0, 4, 1}, case_t{2, 1, 0, 3, 0},
                            case_t{3, 0, 0, 3, 0}, case_t{4, 0, 1, 3, 0}}) {
        SCOPED_TRACE(c.preset);
        ybrt_trace_handle_t handle;
        make_trace_handle(handle, c.preset);
        // No preset yields 99, so a first query that stored nothing would be noticed.
        std::uint64_t value = 99;
        get_config(handle, YBRT_CFG_RAW_MODE, &value);
        EXPECT_EQ(value, c.raw);
        get_config(handle, YBRT_CFG_ZLIB_MODE, &value);
        EXPECT_EQ(value, c.zlib);
        get_config(handle, YBRT_CFG_ERROR_LEVEL, &value);
        EXPECT_EQ(value, c.error_level);
        get_config(handle, YBRT_CFG_VERBOSE_LEVEL, &value);
        EXPECT_EQ(value, c.verbose);
    }
    ybrt_trace_handle_t handle;
    make_trace_handle(handle, 0);
    std::uint64_t value = 0;
    // The mode keys act as switches: any nonzero value turns them on and reads back as 1.
    configure(handle, YBRT_CFG_RAW_MODE, 7);
    get_config(handle, YBRT_CFG_RAW_MODE, &value);
    EXPECT_EQ(value, 1U);
    // Turning raw mode off brings compression back, and zlib mode adds its bit: 1 + 2 = 3. Turning
    // zlib off leaves 1, an xz body.
    configure(handle, YBRT_CFG_RAW_MODE, 0);
    configure(handle, YBRT_CFG_ZLIB_MODE, 1);
    EXPECT_EQ(handle.get()->format_flags, 3U);
    configure(handle, YBRT_CFG_ZLIB_MODE, 0);
    EXPECT_EQ(handle.get()->format_flags, 1U);
}

TEST(YbrtTraceConfig, UnknownPresetWarns) {
    ::testing::internal::CaptureStderr();
    ybrt_trace_handle_t handle;
    // The warning appears while the object is being made, before a caller could change its error
    // level. An unknown preset still gives a usable object with the defaults.
    make_trace_handle(handle, 9);
    const std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(printed, "libybrt (Warning): Unknown configuration preset value: 0x9 - using defaults instead\n");
    std::uint64_t value = 0;
    get_config(handle, YBRT_CFG_ERROR_LEVEL, &value);
    EXPECT_EQ(value, 3U);
}

// --- Object life ----------------------------------------------------------------------------

TEST(YbrtTraceLife, ModeKeysRefusedOnceOpened) {
    // An object serves one file for its whole life, so closing it must not make it configurable or
    // open to another file again.
    temp_dir_t dir;
    write_trace(dir.file("a"), 2, sample_records(1));
    ybrt_trace_handle_t handle;
    make_trace_handle(handle, 0);
    configure(handle, YBRT_CFG_ERROR_LEVEL, 0);
    const std::string a = dir.file("a");
    ASSERT_EQ(open_read(handle, a.c_str()), YBRT_OK);
    // The first round runs with the file open, the second after close; the same refusals are
    // expected in both.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "open" : "closed");
        for (const auto& [index, key] : {std::pair{YBRT_CFG_RAW_MODE, "YBRT_CFG_RAW_MODE"},
                                         std::pair{YBRT_CFG_ZLIB_MODE, "YBRT_CFG_ZLIB_MODE"},
                                         std::pair{YBRT_CFG_VERSION, "YBRT_CFG_VERSION"}}) {
            // 11 would be accepted for all three keys on a fresh object, so the refusal comes from
            // the object's state and not from the value.
            EXPECT_EQ(configure(handle, index, 11), YBRT_ERR_ALREADY_OPENED);
            EXPECT_EQ(get_last_message(handle), "configure(): Can't configure " + std::string(key) +
                                                    " after trace file already opened. File: \"" + a + "\"");
        }
        // The error level stays adjustable after opening. It goes back to 0 at once, so that the
        // refusals that follow print nothing.
        EXPECT_EQ(configure(handle, YBRT_CFG_ERROR_LEVEL, 1), YBRT_OK);
        EXPECT_EQ(configure(handle, YBRT_CFG_ERROR_LEVEL, 0), YBRT_OK);
        const std::string b = dir.file("b");
        // File b does not exist, yet the code is ALREADY_OPENED: the object's state is checked
        // before the path is tried. The message names both files.
        EXPECT_EQ(open_read(handle, b.c_str()), YBRT_ERR_ALREADY_OPENED);
        EXPECT_EQ(get_last_message(handle), "open_read(): Could not open trace file: \"" + b +
                                                "\" - already opened previously for file: \"" + a + "\"");
        // Opening for writing could create the file, so the refusal has to come first; the check
        // at the end confirms that b never appeared.
        EXPECT_EQ(open_write(handle, b.c_str(), 0), YBRT_ERR_ALREADY_OPENED);
        if (round == 0) {
            // Closes only at the end of the first round, which makes the second one run on a
            // closed object.
            ASSERT_EQ(close(handle), YBRT_OK);
        }
    }
    EXPECT_EQ(close(handle), YBRT_ERR_NOT_OPEN);
    ybrt_record_t record;
    EXPECT_EQ(read(handle, &record, 1), 0U);
    EXPECT_EQ(get_last_error(handle), YBRT_ERR_NOT_OPEN);
    EXPECT_FALSE(fs::exists(dir.file("b")));
}

TEST(YbrtTraceLife, FreshObjectAndWrongDirection) {
    temp_dir_t dir;
    // Held as a plain pointer, because destroy_trace is under test and a handle would release the
    // object itself.
    ybrt_trace_t* trace = create_trace(0);
    configure(trace, YBRT_CFG_ERROR_LEVEL, 0);
    EXPECT_EQ(close(trace), YBRT_ERR_NOT_OPEN);
    EXPECT_STREQ(get_last_message(trace), "close(): Trying to close a trace that is not open.");
    // Closing an object that was never opened fails, so destroy_trace returns the code and keeps
    // the object. The pointer stays valid and is used further down.
    EXPECT_EQ(destroy_trace(trace), YBRT_ERR_NOT_OPEN);
    // Kept: still usable.
    const std::string path = dir.file("w");
    ASSERT_EQ(open_write(trace, path.c_str(), 0), YBRT_OK);
    ybrt_record_t record = ybrt::make_instruction_record(1, 2);
    EXPECT_EQ(read(trace, &record, 1), 0U);
    EXPECT_EQ(get_last_error(trace), YBRT_ERR_OPENED_FOR_WRITING);
    EXPECT_EQ(std::string(get_last_message(trace)),
              "read(): Trying to read from trace file: \"" + path + "\", which is opened for writing.");
    // Now the trace is open, so it is closed and released in one call, and the pointer must not be
    // used again.
    EXPECT_EQ(destroy_trace(trace), YBRT_OK);

    ybrt_trace_t* reader = create_trace(0);
    configure(reader, YBRT_CFG_ERROR_LEVEL, 0);
    // Before opening the answer is NOT_OPEN; after opening for reading it is OPENED_FOR_READING.
    // The two states have separate codes and messages.
    EXPECT_EQ(write(reader, &record, 1), YBRT_ERR_NOT_OPEN);
    EXPECT_STREQ(get_last_message(reader), "write(): Trying to write to a trace that is not open.");
    ASSERT_EQ(open_read(reader, path.c_str()), YBRT_OK);
    EXPECT_EQ(write(reader, &record, 1), YBRT_ERR_OPENED_FOR_READING);
    EXPECT_EQ(std::string(get_last_message(reader)),
              "write(): Trying to write to trace file: \"" + path + "\", which is opened for reading.");
    EXPECT_EQ(destroy_trace(reader), YBRT_OK);

    ::testing::internal::CaptureStderr();
    ybrt_trace_handle_t handle;
    make_trace_handle(handle, 0);
    // The object was never opened and still has its default error level of 3, so an attempt to
    // close it would print a message. Release has to skip the close, and a second release finds an
    // empty handle and does nothing.
    release_trace_handle(handle);
    EXPECT_FALSE(handle);
    release_trace_handle(handle);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// There is no close call here. The handle's destructor must finish the zlib stream and the file,
// or the reader would meet a cut stream and lose records.
TEST(YbrtTraceLife, ReleasingAnOpenWriterFinishesItsFile) {
    temp_dir_t dir;
    const auto records = sample_records(30);
    {
        ybrt_trace_handle_t handle;
        make_trace_handle(handle, 4);
        ASSERT_EQ(open_write(handle, dir.file("w").c_str(), 0), YBRT_OK);
        ASSERT_EQ(write(handle, records.data(), records.size()), YBRT_OK);
    }
    const read_result_t result = read_all(dir.file("w"), 100);
    EXPECT_TRUE(same_records({result.records.begin() + 1, result.records.end()}, records));
}

// --- Printing ---------------------------------------------------------------------------------

TEST(YbrtTracePrinting, ByErrorLevel) {
    temp_dir_t dir;
    const std::string missing = dir.file("missing");
    for (const auto& [level, expected] :
         {std::pair<std::uint64_t, std::string>{0, ""},
          {1, "libybrt: Encountered error on last libc call: No such file or directory\n"
              "libybrt: open_read(): could not open trace file \"" + missing + "\n"}}) {
        SCOPED_TRACE(level);
        ybrt_trace_handle_t handle;
        make_trace_handle(handle, 0);
        // Set before the failing open, since the message is printed during that call. Level 0
        // prints nothing; level 1 prints the system's reason first and then the library's message.
        configure(handle, YBRT_CFG_ERROR_LEVEL, level);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(open_read(handle, missing.c_str()), YBRT_ERR_CORRUPT);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), expected);
    }
    // Errors without a failing system call print only their message.
    ybrt_trace_handle_t handle;
    make_trace_handle(handle, 0);
    configure(handle, YBRT_CFG_ERROR_LEVEL, 1);
    ::testing::internal::CaptureStderr();
    // No system call failed here, so the line with the system's reason must be absent.
    close(handle);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "libybrt: close(): Trying to close a trace that is not open.\n");
}

TEST(YbrtTracePrinting, HeaderKindAsFirstWrittenRecordWarns) {
    temp_dir_t dir;
    std::vector<ybrt_record_t> records = sample_records(3);
    // Gives a body record the header's kind. It is legal to write, but a reader could mistake it
    // for a header.
    records[0].generic.type = 'Y';
    // The warning needs error level 2 or more; level 1 prints errors only.
    for (const auto& [level, warns] : {std::pair{1, false}, std::pair{2, true}, std::pair{3, true}}) {
        SCOPED_TRACE(level);
        ybrt_trace_handle_t handle;
        make_trace_handle(handle, 2);
        configure(handle, YBRT_CFG_ERROR_LEVEL, static_cast<std::uint64_t>(level));
        ASSERT_EQ(open_write(handle, dir.file("y").c_str(), 0), YBRT_OK);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(write(handle, records.data(), 3), YBRT_OK);
        // This write starts with the same record, but the warning belongs to the first write of a
        // trace, so it must appear once and not twice.
        EXPECT_EQ(write(handle, records.data(), 1), YBRT_OK);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  warns ? "libybrt (Warning): write(): First write sequence should not start with a header record.\n"
                        : "");
        ASSERT_EQ(close(handle), YBRT_OK);
        const read_result_t result = read_all(dir.file("y"), 10);
        // The warning does not stop the write: one header, three records and one more make 5, and
        // the marked record follows the real header.
        ASSERT_EQ(result.records.size(), 5U);
        EXPECT_EQ(result.records[1].generic.type, 'Y');
    }
}

TEST(YbrtTracePrinting, VerboseReportsPartialReads) {
    temp_dir_t dir;
    write_trace(dir.file("t"), 2, sample_records(2));
    bytes_t file = load(dir.file("t"));
    // The file shrinks from 96 to 88 bytes: the header, one whole record and 24 bytes of the
    // second.
    file.resize(file.size() - 8);
    store(dir.file("t"), file);
    ybrt_trace_handle_t handle;
    // Preset 1 turns on the verbose output. Its xz setting has no effect on reading, as the header
    // says the body is plain.
    make_trace_handle(handle, 1);
    ASSERT_EQ(open_read(handle, dir.file("t").c_str()), YBRT_OK);
    ::testing::internal::CaptureStderr();
    ybrt_record_t buffer[10];
    EXPECT_EQ(read(handle, buffer, 10), 2U);
    // The order is fixed too: the file layer's note about the end of the file comes first, then
    // the error for the incomplete record.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "ReadFile(): Hit EOF on trace file: \"" + dir.file("t") +
                  "\"\nlibybrt: read(): Incomplete record near end of trace file, trace corrupt/truncated? File: \"" +
                  dir.file("t") + "\"\n");
}

// --- The in-memory file layer --------------------------------------------------------------

TEST(YbrtTraceMemoryFiles, WriteAndReadWithoutTheDisk) {
    // Declared before the handles, so it is destroyed after them, as the file system must outlive
    // an open trace.
    memory_file_system_t files;
    const auto records = sample_records(1000);
    for (const int preset : {0, 2, 4}) {
        SCOPED_TRACE(preset);
        ybrt_trace_handle_t writer;
        make_trace_handle(writer, preset);
        set_file_system(writer, files);
        ASSERT_EQ(open_write(writer, "mem", 0), YBRT_OK);
        ASSERT_EQ(write(writer, records.data(), records.size()), YBRT_OK);
        ASSERT_EQ(close(writer), YBRT_OK);

        // Built only after the writer has closed, when the stream is finished and the bytes are
        // complete. It is declared before the reader and so outlives it.
        byte_view_file_system_t view(files.files["mem"].data(), files.files["mem"].size());
        ybrt_trace_handle_t reader;
        make_trace_handle(reader, 0);
        set_file_system(reader, view);
        // The view serves its one block of bytes, so the path given here does not matter.
        ASSERT_EQ(open_read(reader, "anything"), YBRT_OK);
        std::vector<ybrt_record_t> out(2000);
        ASSERT_EQ(read(reader, out.data(), out.size()), 1001U);
        // Of the 2000 slots 1001 are filled. Dropping the header leaves the 1000 records in front,
        // and the resize cuts off the unused rest.
        out.erase(out.begin());
        out.resize(1000);
        EXPECT_TRUE(same_records(out, records));
    }
}

// --- Safe forms ---------------------------------------------------------------------------------

TEST(YbrtTraceSafety, XzDictionaryAboveTheMemoryLimitFailsSmall) {
    temp_dir_t dir;
    // An .xz stream whose LZMA2 filter asks for a 1.5 GiB dictionary: a
    // small stream with its dictionary-size property raised to 3 * 2^29 and
    // the block header's check value made right again.
    const bytes_t body = record_bytes(sample_records(4));
    store(dir.file("in"), body);
    // The script finds the LZMA2 filter entry in the block header and sets its size byte to 37,
    // which the format reads as 3 << (37 / 2 + 11) = 3 * 2^29 bytes. The checksum over that header
    // must be redone, or the decoder would reject the stream for damage before looking at its
    // memory need.
    std::ofstream(dir.file("big.py"))
        << "import lzma,struct,sys,zlib\n"
           "b=bytearray(lzma.compress(open(sys.argv[1],'rb').read(),format=lzma.FORMAT_XZ,check=lzma.CHECK_CRC64))\n"
           "size=(b[12]+1)*4\n"
           "at=b.index(b'\\x21\\x01',12)\n"
           "b[at+2]=37\n"
           "b[12+size-4:12+size]=struct.pack('<I',zlib.crc32(bytes(b[12:12+size-4])))\n"
           "open(sys.argv[2],'wb').write(b)\n";
    ASSERT_EQ(run("python3 " + dir.file("big.py") + " " + dir.file("in") + " " + dir.file("big.xz")), 0);
    bytes_t file = header_bytes(0, 12, 1);
    const bytes_t packed = load(dir.file("big.xz"));
    ASSERT_FALSE(packed.empty());
    file.insert(file.end(), packed.begin(), packed.end());
    store(dir.file("big"), file);

    // The read runs in a child whose peak resident size is reset first, so
    // that the pages it shares with this process do not count.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child finishes with _exit in every case, so it runs no destructors and does not carry on
    // with the remaining tests. Its exit code is the only result passed to the parent.
    if (child == 0) {
        std::ofstream("/proc/self/clear_refs") << "5";
        const read_result_t result = read_all(dir.file("big"), 100);
        // Code 6 is liblzma's LZMA_MEMLIMIT_ERROR: the 1.5 GiB dictionary exceeds the 512 MiB
        // limit. Only the header record arrives, as it is never compressed.
        const bool ok = result.status == YBRT_ERR_LZMA &&
                        result.message == "read_lzma(): LZMA decompression decoding error, code: 6" &&
                        result.records.size() == 1;
        // Stays at -1 when no peak line is found, which becomes exit code 2 and cannot pass for a
        // small peak.
        long peak_kib = -1;
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("VmHWM:", 0) == 0) {
                // Skips the six characters of VmHWM: and lets strtol pass over the blanks and stop
                // at the unit. The figure is in KiB, so the limit of 256 * 1024 stands for 256
                // MiB.
                peak_kib = std::strtol(line.c_str() + 6, nullptr, 10);
            }
        }
        ::_exit(!ok ? 1 : peak_kib < 0 ? 2 : peak_kib >= 256L * 1024 ? 3 : 0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    // The exit code has meaning only after a normal exit, so a child killed by a signal must fail
    // here first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: wrong result, 2: no peak size, 3: peak of 256 MiB or more";
}

}  // namespace
}  // namespace corlith::libybrt
