/*
 * Tests the header decoder on headers built in memory and the pid probe on a temporary file. The
 * headers are written byte by byte in a chosen order, so both byte orders can be produced on one
 * machine. Rejected headers are told apart by their exact messages, and the probe's two ways of
 * failing, no value and an exception, are checked separately.
 */
#include "jitdump/jitdump_header.h"

#include <unistd.h>

#include <fstream>
#include <vector>

#include <gtest/gtest.h>

namespace corlith::jitdump {
namespace {

// Shifts the bytes out one by one, so the output does not depend on the host's order. The magic
// 0x4A695444 becomes 44 54 69 4A when little-endian and 4A 69 54 44 when big-endian.
void put32(std::vector<std::uint8_t>& out, std::uint32_t v, bool big) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (big ? (24 - 8 * i) : (8 * i))));
}
void put64(std::vector<std::uint8_t>& out, std::uint64_t v, bool big) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (big ? (56 - 8 * i) : (8 * i))));
}

// A header as perf writes it: "JiTD" magic, version, size, machine, pad, pid,
// timestamp, flags, in the writer's byte order.
std::vector<std::uint8_t> header_bytes(bool big_endian, std::uint32_t version, std::uint32_t size, std::uint32_t pid) {
    std::vector<std::uint8_t> out;
    put32(out, jitdump_magic, big_endian);
    put32(out, version, big_endian);
    put32(out, size, big_endian);
    put32(out, 183, big_endian);  // EM_AARCH64
    put32(out, 0, big_endian);
    put32(out, pid, big_endian);
    put64(out, 123456789ULL, big_endian);
    put64(out, 1, big_endian);
    return out;
}

class JitdumpFile : public ::testing::Test {
protected:
    // The process id in the name keeps test processes that run at the same time from overwriting
    // each other's file.
    std::filesystem::path path_ = std::filesystem::temp_directory_path() /
                                  ("jit-probe-" + std::to_string(::getpid()) + ".dump");
    void write(const std::vector<std::uint8_t>& bytes) {
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    void TearDown() override { std::filesystem::remove(path_); }
};

TEST(JitdumpHeader, DecodesBothByteOrders) {
    for (bool big : {false, true}) {
        auto bytes = header_bytes(big, 1, 40, 4242);
        byte_buffer_reader_t reader(bytes);
        auto h = read_jitdump_file_header(reader);
        EXPECT_EQ(h.pid, 4242u) << big;
        EXPECT_EQ(h.version, 1u);
        EXPECT_EQ(h.elf_mach, 183u);
        EXPECT_EQ(h.timestamp, 123456789ULL);
        EXPECT_EQ(h.flags, 1ULL);
        EXPECT_EQ(h.swapped, big);  // this machine is little-endian
        // Six 32-bit and two 64-bit fields make 40 bytes, so the padding word must have been
        // consumed too.
        EXPECT_EQ(reader.offset(), 40u);
    }
}

TEST(JitdumpHeader, RejectsWhatIsNotAJitdumpHeader) {
    struct bad_t {
        std::vector<std::uint8_t> bytes;
        const char* what;
    };
    // Changing one byte gives a magic that matches neither byte order. The other cases keep a good
    // magic and fail on version 3, version 0 or size 48; the big-endian one shows that the checks
    // apply to swapped fields as well.
    auto wrong_magic = header_bytes(false, 1, 40, 1);
    wrong_magic[0] = 'X';
    bad_t cases[] = {
        {wrong_magic, "Error, incorrect jitdump magic, not a jitdump file."},
        {header_bytes(false, 3, 40, 1), "Error, not a jitdump file."},
        {header_bytes(true, 0, 40, 1), "Error, not a jitdump file."},
        {header_bytes(false, 2, 48, 1), "Error, not a jitdump file."},
    };
    for (auto& c : cases) {
        byte_buffer_reader_t reader(c.bytes);
        try {
            (void)read_jitdump_file_header(reader);
            // Reached only if the decoder returned normally, which would otherwise let the case
            // pass unnoticed.
            ADD_FAILURE() << "accepted: " << c.what;
        } catch (const invalid_jitdump_data_t& e) {
            EXPECT_STREQ(e.what(), c.what);
        }
    }
}

TEST_F(JitdumpFile, ProbeGivesPidOrNothing) {
    auto big = header_bytes(true, 2, 40, 77);
    big.resize(100, 0xAB);  // records follow the header
    write(big);
    EXPECT_EQ(jitdump_file_pid(path_), std::optional<std::uint32_t>(77));

    write({});
    EXPECT_FALSE(jitdump_file_pid(path_).has_value());
    auto short_file = header_bytes(false, 1, 40, 5);
    // One byte less than a header: the boundary between no value and decoding.
    short_file.resize(39);
    write(short_file);
    EXPECT_FALSE(jitdump_file_pid(path_).has_value());
    EXPECT_FALSE(jitdump_file_pid(path_.string() + ".missing").has_value());

    // 64 bytes are enough for a header, so the probe goes on to the magic and throws instead of
    // returning no value.
    std::vector<std::uint8_t> text(64, 'a');
    write(text);
    EXPECT_THROW((void)jitdump_file_pid(path_), invalid_jitdump_data_t);
}

}  // namespace
}  // namespace corlith::jitdump
