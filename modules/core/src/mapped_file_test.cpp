#include "core/mapped_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/assertion.h"

namespace corlith {
namespace {

namespace fs = std::filesystem;

class MappedFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("mapped-file-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(MappedFileTest, MapsTheWholeFileAndSharesIt) {
    {
        std::ofstream out(dir_ / "f", std::ios::binary);
        out << "hello mapped world";
    }
    mapped_file_t copy;
    {
        const mapped_file_t file = mapped_file_open(dir_ / "f", CORLITH_SOURCE_LOCATION);
        ASSERT_TRUE(file.is_open());
        EXPECT_FALSE(file.is_empty());
        file.prefetch();
        const auto bytes = mapped_file_contents(file);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()), "hello mapped world");
        copy = file;
    }
    // The mapping lives on in the copy.
    EXPECT_EQ(copy.size(), 18U);
    EXPECT_EQ(copy.contents()[0], 'h');
}

TEST_F(MappedFileTest, EmptyFileIsNotMapped) {
    { std::ofstream out(dir_ / "empty", std::ios::binary); }
    const mapped_file_t file = mapped_file_open(dir_ / "empty", CORLITH_SOURCE_LOCATION);
    EXPECT_FALSE(file.is_open());
    EXPECT_TRUE(file.is_empty());
    EXPECT_TRUE(file.contents().empty());
}

TEST_F(MappedFileTest, ClosedObjectFailsTheCheck) {
    const mapped_file_t file;
    try {
        (void)file.contents();
        FAIL() << "expected an assertion failure";
    } catch (const assertion_failure_t& failure) {
        EXPECT_STREQ(failure.what(), "mmap.is_open()");
    }
}

TEST_F(MappedFileTest, MissingFileRaisesAStreamFailureNamingTheCaller) {
    const source_location_t caller = CORLITH_SOURCE_LOCATION;
    try {
        (void)mapped_file_open(dir_ / "missing", caller);
        FAIL() << "expected a stream failure";
    } catch (const std::ios_base::failure& error) {
        const std::string text = error.what();
        EXPECT_NE(text.find("\"" + (dir_ / "missing").string() + "\""), std::string::npos) << text;
        EXPECT_NE(text.find("No such file or directory"), std::string::npos) << text;
        EXPECT_NE(text.find("modules/core/src/mapped_file_test.cpp:" + std::to_string(caller.line)), std::string::npos)
            << text;
    }
    EXPECT_THROW((void)mapped_file_open(dir_, CORLITH_SOURCE_LOCATION), std::ios_base::failure);
}

}  // namespace
}  // namespace corlith
