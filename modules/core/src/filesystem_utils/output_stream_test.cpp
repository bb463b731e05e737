#include "core/output_stream.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace corlith {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class OutputStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("output-stream-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(OutputStreamTest, WritesBytesUnchangedAndTruncatesAnExistingFile) {
    const fs::path path = dir_ / "out.csv";
    {
        std::ofstream old(path, std::ios::binary);
        old << std::string(10000, 'x');
    }
    std::string expected;
    {
        output_file_stream_ptr_t out = open_output_stream(path);
        ASSERT_TRUE(out->is_open());
        // Line feeds stay line feeds; a text larger than the buffer and many
        // small writes around it come out in order.
        for (int i = 0; i < 3000; ++i) {
            *out << i << "\r\n";
            expected += std::to_string(i) + "\r\n";
        }
        const std::string big(9000, 'b');
        *out << big << '\0' << "end\n";
        expected += big;
        expected += '\0';
        expected += "end\n";
    }
    EXPECT_EQ(read_all(path), expected);
}

TEST_F(OutputStreamTest, OpeningTruncatesToZeroBeforeAnyWrite) {
    const fs::path path = dir_ / "out.txt";
    {
        std::ofstream old(path, std::ios::binary);
        old << "previous contents";
    }
    output_file_stream_ptr_t out = open_output_stream(path);
    EXPECT_EQ(fs::file_size(path), 0U);
}

TEST_F(OutputStreamTest, MissingDirectoryFailsWithTheQuotedPath) {
    const fs::path path = dir_ / "no such dir" / "a\"b&c.txt";
    try {
        (void)open_output_stream(path);
        FAIL() << "expected a stream failure";
    } catch (const std::ios_base::failure& error) {
        const std::string text = error.what();
        const std::string quoted = "\"" + (dir_ / "no such dir").string() + "/a&\"b&&c.txt\"";
        EXPECT_EQ(text, "Failed to open " + quoted + ": No such file or directory");
        EXPECT_EQ(error.code(), std::io_errc::stream);
    }
}

TEST_F(OutputStreamTest, CloseFlushesOnceAndLaterWritesRaiseStreamIsClosed) {
    const fs::path path = dir_ / "closed.txt";
    output_file_stream_ptr_t out = open_output_stream(path);
    *out << "kept";
    file_buffer_close(*out);
    EXPECT_FALSE(out->is_open());
    EXPECT_EQ(read_all(path), "kept");
    file_buffer_close(*out);  // a second close does nothing
    try {
        *out << "lost" << std::flush;
        FAIL() << "expected a stream failure";
    } catch (const std::ios_base::failure& error) {
        EXPECT_STREQ(error.what(), "stream is closed");
    }
    EXPECT_THROW(out->seekp(0), std::ios_base::failure);
    EXPECT_EQ(read_all(path), "kept");
}

TEST_F(OutputStreamTest, SeekingRewritesInPlace) {
    const fs::path path = dir_ / "seek.txt";
    {
        output_file_stream_ptr_t out = open_output_stream(path);
        *out << "0123456789";
        out->seekp(2);
        *out << "ab";
    }
    EXPECT_EQ(read_all(path), "01ab456789");
}

TEST_F(OutputStreamTest, FullDeviceIsReportedToTheWriter) {
    if (!fs::exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full";
    }
    output_file_stream_ptr_t out = open_output_stream("/dev/full");
    EXPECT_THROW(*out << std::string(5000, 'x') << std::flush, std::ios_base::failure);
}

}  // namespace
}  // namespace corlith
