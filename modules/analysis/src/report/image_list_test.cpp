/*
 * Tests the image list by writing it into a fresh temporary directory per test and comparing the
 * file's bytes, or its parsed JSON, with what is expected. Successful writes are also fed to
 * Python's JSON parser as a second opinion.
 */
#include "analysis/report/image_list.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/output_stream.h"

namespace corlith::analysis::report {
namespace {

namespace fs = std::filesystem;

class image_list_test : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "image-list-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so it needs a writable string, which then
        // holds the real path.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    [[nodiscard]] std::string read(const fs::path& path) const {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Needs python3 on the search path; without it the command fails and the document counts as
    // rejected.
    [[nodiscard]] bool json_tool_accepts(const fs::path& path) const {
        return std::system(("python3 -m json.tool " + path.string() + " >/dev/null 2>&1").c_str()) == 0;
    }

    fs::path dir_;
};

TEST_F(image_list_test, empty_input_gives_the_empty_document) {
    const fs::path out = dir_ / "images.json";
    write_image_list(out, {}, {});
    // Object keys come out sorted, which is why "images" stands before "version".
    EXPECT_EQ(read(out), "{\"images\":[],\"version\":1}\n");
    EXPECT_TRUE(json_tool_accepts(out));
}

TEST_F(image_list_test, images_then_jitdumps_with_exact_bytes) {
    const fs::path out = dir_ / "images.json";
    std::vector<std::uint8_t> twenty(20);
    for (std::size_t i = 0; i < twenty.size(); ++i) {
        twenty[i] = static_cast<std::uint8_t>(0xa0 + i);
    }
    image_list_map_t images;
    // The byte 0xff is not valid UTF-8: the text shows ef bf bd in its place, while the hex form
    // keeps ff.
    images.emplace("/system/lib/bad\xff.so", build_id_t{});
    write_image_list(out, std::move(images), {"/tmp/jit-12.dump"});
    EXPECT_EQ(read(out),
              "{\"images\":[{\"build-id\":null,\"kind\":\"elf\",\"path\":\"/system/lib/bad\xef\xbf\xbd.so\","
              "\"path-bytes\":\"2f73797374656d2f6c69622f626164ff2e736f\",\"path-encoding\":\"hex\"},"
              "{\"build-id\":null,\"kind\":\"jit\",\"path\":\"/tmp/jit-12.dump\","
              "\"path-bytes\":\"2f746d702f6a69742d31322e64756d70\",\"path-encoding\":\"hex\"}],\"version\":1}\n");
    EXPECT_TRUE(json_tool_accepts(out));

    image_list_map_t more;
    more.emplace("[vdso]", build_id_t{});
    // Only a leading bracket excludes a path, so this one stays and "[vdso]" goes. The 20 bytes
    // run from a0 to b3.
    more.emplace("/lib/a[1].so", build_id_from_bytes(twenty));
    write_image_list(out, std::move(more), {});
    const auto document = nlohmann::json::parse(read(out));
    ASSERT_EQ(document["images"].size(), 1U);
    EXPECT_EQ(document["images"][0]["path"], "/lib/a[1].so");
    EXPECT_EQ(document["images"][0]["build-id"], "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3");
    EXPECT_TRUE(json_tool_accepts(out));
}

TEST_F(image_list_test, unopenable_output_is_stream_is_closed_and_leaves_nothing) {
    // The parent directory does not exist, and the failed write must not create it either.
    const fs::path out = dir_ / "missing-dir" / "images.json";
    try {
        write_image_list(out, {}, {});
        FAIL() << "wrote into a missing directory";
    } catch (const std::ios_base::failure& e) {
        EXPECT_STREQ(e.what(), "stream is closed");
    }
    EXPECT_FALSE(fs::exists(out));
    EXPECT_TRUE(fs::is_empty(dir_));
}

}  // namespace
}  // namespace corlith::analysis::report
