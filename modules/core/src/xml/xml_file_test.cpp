/*
 * Tests the description loader on real files: a good one, a missing one and two over the size
 * limit. The fixture gives each test an empty directory of its own and removes it afterwards.
 */
#include "core/xml/xml_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace corlith::xml {
namespace {

namespace fs = std::filesystem;

class XmlFile : public ::testing::Test {
protected:
    void SetUp() override {
        // Process id and test name together keep test processes that run at the same time out of
        // each other's directory.
        dir_ = fs::temp_directory_path() / ("xml-file-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // An earlier process with the same id may have died before its cleanup.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(XmlFile, LoadsAFileAndReportsOneThatCannotBeOpened) {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before it is loaded.
    std::ofstream(dir_ / "a.xml") << R"(<captured version="1"/>)";
    tinyxml2::XMLDocument document;
    ASSERT_EQ(load_xml_description(document, dir_ / "a.xml"), tinyxml2::XML_SUCCESS);
    EXPECT_NE(document.FirstChildElement("captured"), nullptr);
    tinyxml2::XMLDocument missing;
    EXPECT_EQ(load_xml_description(missing, dir_ / "missing.xml"), tinyxml2::XML_ERROR_FILE_COULD_NOT_BE_OPENED);
}

TEST_F(XmlFile, AFileOverTheLimitIsRefusedBeforeItIsRead) {
    // Sparse files: no disk space, and the refusal must not read them.
    struct case_t {
        const char* name;
        std::uint64_t size;
    };
    // The first size is one byte past the boundary. The second is a multiple of 4 GiB, so a size
    // cut to 32 bits would become 0 and slip under the limit.
    for (const case_t& c : {case_t{"just-over.xml", max_description_file_size + 1},
                            case_t{"huge.xml", 40ULL * 1024 * 1024 * 1024}}) {
        const fs::path path = dir_ / c.name;
        std::ofstream(path) << "<captured version=\"1\"/>";
        fs::resize_file(path, c.size);
        tinyxml2::XMLDocument document;
        try {
            (void)load_xml_description(document, path);
            ADD_FAILURE() << c.name << " was read";
        } catch (const description_file_too_large_t& error) {
            EXPECT_EQ(std::string(error.what()), "Refusing to read \"" + path.string() + "\": its " +
                                                     std::to_string(c.size) +
                                                     " bytes exceed the limit of 67108864 bytes for description files");
        }
        // An untouched document shows that the refusal came before any parsing.
        EXPECT_EQ(document.FirstChild(), nullptr);
    }
    EXPECT_EQ(max_description_file_size, 64U * 1024 * 1024);
}

}  // namespace
}  // namespace corlith::xml
