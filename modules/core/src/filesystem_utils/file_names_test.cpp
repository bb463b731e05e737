/*
 * Pins down the name and path helpers with tables of inputs and expected results. The rows sit at
 * the limits of the rules: names made of dots, control and non-ASCII bytes, and package paths that
 * are one part too short. A last test checks that the package found points into the caller's text.
 */
#include "core/file_names.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace corlith {
namespace {

TEST(SanitiseFileName, Table) {
    struct case_t {
        std::string in;
        std::string out;
    };
    // Replacement goes byte by byte, so the two bytes "\xC3\xA9" give two underscores. The "c"
    // after "\x1f" is added separately because the hex escape would swallow it, and the text with
    // a zero byte needs its length given, or it would end at that byte.
    const case_t cases[] = {
        {"a/b:c", "a_b_c"},
        {".", "(no-name)"},
        {"..", "(no-name)"},
        {"...", "..."},
        {"", ""},
        {"\xC3\xA9", "__"},
        {"\"*<>?\\|", "_______"},
        {std::string("a\tb\x1f") + "c", "a_b_c"},
        {std::string("x\0y", 3), "x_y"},
        {"libfoo.so.1", "libfoo.so.1"},
        {"\x7f", "\x7f"},
    };
    for (const case_t& c : cases) {
        EXPECT_EQ(sanitise_file_name(c.in), c.out) << c.in;
    }
}

TEST(CanonicaliseWindowsPath, RelativePathsBecomeAbsoluteAndNameTheSameFile) {
    const std::filesystem::path cwd = std::filesystem::current_path();
    EXPECT_EQ(canonicalise_windows_path("x/y"), cwd / "x/y");
    // ".." is kept: resolving it by text could name another file behind a
    // symbolic link.
    EXPECT_EQ(canonicalise_windows_path("link/../y"), cwd / "link/../y");
    EXPECT_EQ(canonicalise_windows_path("/abs/../p"), "/abs/../p");
    EXPECT_EQ(canonicalise_windows_path(""), "");
}

TEST(AndroidPackageFromPath, Table) {
    struct case_t {
        std::string path;
        std::string package;
    };
    // "/data/app/com.ex.app" has three parts where four are needed, and "/data/user/0/com.ex.app"
    // four where five are needed, so both give nothing. "//data/data/..." fails earlier, as it
    // does not start with "/data/".
    const case_t cases[] = {
        {"/data/app/com.ex.app-AbC==/lib/orvane64/libx.so", "com.ex.app"},
        {"/data/app/com.ex.app/base.apk", "com.ex.app"},
        {"/data/app/~~Xyz==/com.ex.app-AbC==/lib/libx.so", "com.ex.app"},
        {"/data/app/com.ex.app", ""},
        {"/data/data/com.ex.app/files/lib.so", "com.ex.app"},
        {"/data/data", ""},
        {"/data/user/0/com.ex.app", ""},
        {"/data/user/0/com.ex.app/lib.so", "com.ex.app"},
        {"/system/lib/libc.so", ""},
        {"/data/", ""},
        {"/dat", ""},
        {"/data/local/tmp/lib", ""},
        {"/data/local/com.a.b/com.a.b", "com.a.b"},
        {"/data/local/com.a.b/com.a.c", ""},
        {"/data/com.a.b", ""},
        {"//data/data/com.ex.app/x", ""},
        {"/data//data//com.ex.app/x", "com.ex.app"},
    };
    for (const case_t& c : cases) {
        EXPECT_EQ(android_package_from_path(c.path, android_package_pattern()), c.package) << c.path;
    }
}

TEST(AndroidPackageFromPath, ResultIsAViewIntoTheGivenText) {
    const std::string path = "/data/data/com.ex.app/files/lib.so";
    const std::string_view package = android_package_from_path(path, android_package_pattern());
    ASSERT_EQ(package, "com.ex.app");
    // "/data/data/" is 11 characters long, so equal pointers show that no text was copied.
    EXPECT_EQ(package.data(), path.data() + 11);
}

}  // namespace
}  // namespace corlith
