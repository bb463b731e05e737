/*
 * Checks which debug file the search picks for a library, going by build id, link name or package
 * entry, and which entry names are accepted. Each search test works in its own directory tree,
 * plants files there and compares the returned path. Several tests plant candidates from the
 * weakest to the strongest and leave the earlier ones in place, so a changed result proves
 * precedence and not just a find. The order of the plantings is therefore part of what is tested.
 */
#include "elfdwarf/apk_so_extractor.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/logging/log.h"
#include "core/logging/recording_log_sink.h"
#include "modules/elfdwarf/src/testing/elf_fixtures.h"

namespace corlith::elfdwarf {
namespace {

using testing::fixtures_t;
using testing::run_command;
using testing::write_text;

namespace fs = std::filesystem;

/// A fresh debug files directory per test.
class debug_search_test : public ::testing::Test {
protected:
    // The searched directory sits one level below the test's own root, so a test can place files
    // next to it that a search must not reach.
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        root_ = fixtures_t::get().path(std::string("search-") + info->name());
        dir_ = root_ / "debug-files";
        fs::create_directories(dir_);
    }

    // The default text is not empty because the search passes over empty files.
    static void put(const fs::path& path, const std::string& text = "debug") {
        fs::create_directories(path.parent_path());
        write_text(path, text);
    }

    fs::path root_;
    fs::path dir_;
};

TEST_F(debug_search_test, build_id_candidates_in_order) {
    const std::vector<std::uint8_t> bytes{0x1f, 0x2e, 0x3d};
    const debug_identity_t identity{"", build_id_from_bytes(bytes)};
    // For the bytes 1f 2e 3d the hex text is "1f2e3d". The first two names use it whole, the third
    // splits it after the first byte into a directory and a file, and the last is that split file
    // name without its directory.
    const std::vector<fs::path> order{dir_ / "1f2e3d.debug", dir_ / "1f2e3d.dbg", dir_ / "1f" / "2e3d.debug",
                                      dir_ / "2e3d.debug"};
    EXPECT_FALSE(find_debug_file_by_identity(dir_, identity).has_value());
    // Planting from the last to the first: each new one wins.
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        put(*it);
        EXPECT_EQ(find_debug_file_by_identity(dir_, identity), *it);
    }
    // An empty first candidate is skipped.
    put(order[0], "");
    // The loop left every other candidate in place, so the search falls through to the second one.
    EXPECT_EQ(find_debug_file_by_identity(dir_, identity), order[1]);
}

TEST_F(debug_search_test, one_byte_id_goes_to_the_link) {
    const std::vector<std::uint8_t> bytes{0xab};
    // One byte leaves nothing for the file part of the split form. This file shows that such a
    // short id is not tried as a whole name either.
    put(dir_ / "ab.debug");
    put(dir_ / "lib.so.dbg");
    EXPECT_FALSE(find_debug_file_by_identity(dir_, {"", build_id_from_bytes(bytes)}).has_value());
    EXPECT_EQ(find_debug_file_by_identity(dir_, {"lib.so", build_id_from_bytes(bytes)}), dir_ / "lib.so.dbg");
    // With "lib.so.dbg" still present, the link's exact name must come ahead of the name with an
    // extension added.
    put(dir_ / "lib.so");
    EXPECT_EQ(find_debug_file_by_identity(dir_, {"lib.so", {}}), dir_ / "lib.so");
}

TEST_F(debug_search_test, links_that_leave_the_directory_are_never_followed) {
    // Valid files planted where each link would lead.
    put(root_ / "x");
    // This target lies inside the searched directory, yet the link "a/b" is refused too: a link
    // has to be a bare file name.
    put(dir_ / "a" / "b");
    // "../outside" names no file itself; it would reach this one if ".debug" were appended.
    put(root_ / "outside.debug");
    for (const char* link : {"../x", "a/b", "../outside", ".", ".."}) {
        EXPECT_FALSE(find_debug_file_by_identity(dir_, {link, {}}).has_value()) << link;
    }
    // Joining a path with an absolute one discards the left side, so dir_ / "/etc/passwd" would be
    // "/etc/passwd" itself.
    EXPECT_FALSE(find_debug_file_by_identity(dir_, {"/etc/passwd", {}}).has_value());
    EXPECT_FALSE(find_debug_file_by_identity(dir_, {fs::absolute(root_ / "x").string(), {}}).has_value());
}

TEST_F(debug_search_test, host_libc_finds_its_debian_debug_file) {
    const fs::path libc = "/lib/x86_64-linux-gnu/libc.so.6";
    if (!fs::exists(libc)) {
        GTEST_SKIP() << "no host libc";
    }
    const fs::path images = root_;
    const fs::path copy = images / "libc.so.6";
    fs::copy_file(libc, copy);
    const mapped_image_file_t image = open_image_file(copy);
    const debug_identity_t identity = read_debug_sections(image.image);
    const std::string hex = identity.build_id.to_hex_string();
    // A 20-byte id gives 40 hex digits; the two substr calls below rely on a text of at least two.
    ASSERT_EQ(hex.size(), 40U);
    const fs::path installed = fs::path("/usr/lib/debug/.build-id") / hex.substr(0, 2) / (hex.substr(2) + ".debug");
    if (!fs::exists(installed)) {
        GTEST_SKIP() << "libc6-dbg does not carry " << installed;
    }
    // The same two-digit split as in the installed tree, but directly under the searched
    // directory, with no ".build-id" level.
    const fs::path placed = dir_ / hex.substr(0, 2) / (hex.substr(2) + ".debug");
    fs::create_directories(placed.parent_path());
    fs::copy_file(installed, placed);
    EXPECT_EQ(find_debug_file_by_identity(dir_, identity), placed);

    // The debug file has the same build id.
    auto debug = map_debug_file(placed);
    ASSERT_TRUE(debug.has_value());
    parse_image_object(debug->image);
    EXPECT_EQ(read_debug_sections(debug->image).build_id, identity.build_id);
}

TEST_F(debug_search_test, package_entry_candidates) {
    auto& fixtures = fixtures_t::get();
    const fs::path so = fixtures.shared_object("x64", "x86_64-linux-gnu");
    // Built for another target, this library supplies a file whose name can match the entry while
    // its build id does not.
    const fs::path other = fixtures.shared_object("a64", "aarch64-linux-gnu");
    const mapped_image_file_t mapped = map_image_file(so);
    const image_file_t entry = image_file_from_memory(mapped.image.data, root_ / "app.apk", "lib/x86_64/libfoo.so", 0);
    const fs::path package = root_ / "app.apk";

    // This search reports a miss as an empty path, not as an empty optional.
    EXPECT_TRUE(find_debug_file_for_apk_entry(dir_, package, entry.entry_name, entry).empty());

    // Scan of the directory: a file with the same build id, whatever its name.
    fs::copy_file(so, dir_ / "unrelated-name");
    EXPECT_EQ(find_debug_file_for_apk_entry(dir_, package, entry.entry_name, entry), dir_ / "unrelated-name");

    // The entry's file name is taken only with a matching build id.
    fs::copy_file(other, dir_ / "libfoo.so");
    EXPECT_EQ(find_debug_file_for_apk_entry(dir_, package, entry.entry_name, entry), dir_ / "unrelated-name");
    fs::copy_file(so, dir_ / "libfoo.debug");
    EXPECT_EQ(find_debug_file_for_apk_entry(dir_, package, entry.entry_name, entry), dir_ / "libfoo.debug");

    // The entry's path under the package name wins, with the extension
    // replaced.
    put(dir_ / "app.apk" / "lib" / "x86_64" / "libfoo.dbg");
    EXPECT_EQ(find_debug_file_for_apk_entry(dir_, package, entry.entry_name, entry),
              dir_ / "app.apk" / "lib" / "x86_64" / "libfoo.dbg");
    put(dir_ / "app.apk" / "lib" / "x86_64" / "libfoo.so");
    EXPECT_EQ(find_debug_file_for_apk_entry(dir_, package, entry.entry_name, entry),
              dir_ / "app.apk" / "lib" / "x86_64" / "libfoo.so");

    // And the build id comes first of all.
    const std::string hex = read_debug_sections(entry).build_id.to_hex_string();
    // Plain text again: the build id in the file name is enough.
    put(dir_ / (hex + ".debug"));
    EXPECT_EQ(find_debug_file_for_apk_entry(dir_, package, entry.entry_name, entry), dir_ / (hex + ".debug"));
}

TEST_F(debug_search_test, files_that_are_no_images_do_not_end_the_search) {
    auto& fixtures = fixtures_t::get();
    const fs::path so = fixtures.shared_object("x64", "x86_64-linux-gnu");
    const mapped_image_file_t mapped = map_image_file(so);
    const fs::path package = root_ / "app.apk";
    const image_file_t entry = image_file_from_memory(mapped.image.data, package, "lib/x86_64/libfoo.so", 0);
    // The entry's own file name and a file of the scan hold text.
    put(dir_ / "libfoo.so", std::string(256, 't'));
    put(dir_ / "notes.txt", "not an image\n");

    // Declared before the guard that holds its address, so that it is destroyed after the guard.
    logging::recording_log_sink_t sink;
    const logging::scoped_log_sink_t sink_guard(&sink);
    std::filesystem::path found;
    ASSERT_NO_THROW(found = find_debug_file_for_apk_entry(dir_, package, entry.entry_name, entry));
    EXPECT_TRUE(found.empty());
    const auto warnings = sink.texts(logging::log_level_t::warn);
    // Each file is looked for among all warnings, since directory iteration has no fixed order.
    for (const fs::path& file : {dir_ / "libfoo.so", dir_ / "notes.txt"}) {
        EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [&](const std::string& text) {
            return text.starts_with("Failed to process \"" + file.string() + "\" due to ELF/DWARF exception: ");
        })) << file << ":\n" << testing::join_lines(warnings);
    }

    // A matching file further on is still found.
    fs::copy_file(so, dir_ / "unrelated-name");
    EXPECT_EQ(find_debug_file_for_apk_entry(dir_, package, entry.entry_name, entry), dir_ / "unrelated-name");
}

TEST(entry_name_test, unsafe_names) {
    // Two dots are harmless as part of a longer component; the names refused below have ".." as a
    // whole component, a leading slash, a backslash or no text.
    for (const char* name : {"lib/x86_64/libfoo.so", ".so", "a..b/c.so", "lib/..so"}) {
        EXPECT_TRUE(is_safe_entry_name(name)) << name;
    }
    for (const char* name : {"../../evil.so", "/tmp/evil.so", "lib\\..\\evil.so", "lib/../evil.so", "..", ""}) {
        EXPECT_FALSE(is_safe_entry_name(name)) << name;
    }
    // The explicit length of 10 keeps the NUL and what follows it in the view. Without it the view
    // would end at "lib/a" and the test would miss its point.
    EXPECT_FALSE(is_safe_entry_name(std::string_view("lib/a\0b.so", 10)));
}

}  // namespace
}  // namespace corlith::elfdwarf
