// Discovery of image metadata directories over real temporary trees.

#include "analysis/images/image_metadata_locations.h"

#include <gtest/gtest.h>

#include <sstream>

#include "analysis/images/image_metadata_staging.h"
#include "modules/analysis/src/images/image_metadata_test_support.h"

namespace corlith::analysis::images {
namespace {

namespace fs = std::filesystem;
using test::scratch_t;
using test::write_text;

// Makes a directory that discovery accepts as a location. Each file holds a single letter rather
// than decodable metadata, so these tests rely on discovery going by the presence of the two files
// and not by their content. Missing parent directories are created too, and they hold neither file
// themselves.
void make_location(const fs::path& dir) {
    fs::create_directories(dir);
    write_text(dir / "functions.bin", "f");
    write_text(dir / "opcodes.bin", "o");
}

// Flattens each location to "directory|image|entry", so that a whole result can be sorted,
// compared in one step and printed when a check fails. A location with no entry name ends in a
// bare "|".
std::vector<std::string> describe(const std::vector<image_description_t>& locations) {
    std::vector<std::string> out;
    for (const auto& l : locations) {
        out.push_back(l.metadata_dir.string() + "|" + l.image_name + "|" + l.entry_name);
    }
    return out;
}

TEST(ImageMetadataLocations, ImageAtTheTopLevel) {
    scratch_t scratch;
    make_location(scratch.path() / "libfoo.so");
    const auto locations = list_image_metadata_locations(scratch.path());
    // An ASSERT, as the lines below index the first element and must not run on an empty result.
    ASSERT_EQ(locations.size(), 1U);
    EXPECT_EQ(locations[0].metadata_dir, scratch.path() / "libfoo.so");
    EXPECT_EQ(locations[0].image_name, "libfoo.so");
    EXPECT_EQ(locations[0].entry_name, "");
    // The flag selects the quoted form. With no entry name, neither form has a part in
    // parentheses.
    EXPECT_EQ(image_display_name(locations[0], true), "'libfoo.so'");
    EXPECT_EQ(image_display_name(locations[0], false), "libfoo.so");
}

TEST(ImageMetadataLocations, ImageInsideAnArchive) {
    scratch_t scratch;
    make_location(scratch.path() / "app.apk" / "lib" / "abi" / "libbar.so");
    const auto locations = list_image_metadata_locations(scratch.path());
    ASSERT_EQ(locations.size(), 1U);
    EXPECT_EQ(locations[0].metadata_dir, scratch.path() / "app.apk" / "lib" / "abi" / "libbar.so");
    EXPECT_EQ(locations[0].image_name, "app.apk");
    // The path below the root is split after its first component: app.apk/lib/abi/libbar.so gives
    // the image "app.apk" and the entry "lib/abi/libbar.so".
    EXPECT_EQ(locations[0].entry_name, "lib/abi/libbar.so");
    EXPECT_EQ(image_display_name(locations[0], true), "'app.apk' ('lib/abi/libbar.so')");
    // Besides the quotes, this form also drops the space before the parenthesis.
    EXPECT_EQ(image_display_name(locations[0], false), "app.apk(lib/abi/libbar.so)");
}

TEST(ImageMetadataLocations, BothFilesAreNeededAndALocationHidesWhatIsBelowIt) {
    scratch_t scratch;
    const fs::path root = scratch.path();
    // Only functions.bin: not a location, its children are searched.
    fs::create_directories(root / "half" / "inner");
    write_text(root / "half" / "functions.bin", "f");
    make_location(root / "half" / "inner");
    // Only opcodes.bin and nothing below: nothing.
    fs::create_directories(root / "other");
    write_text(root / "other" / "opcodes.bin", "o");
    // A location with another one below it: only the outer one.
    make_location(root / "outer");
    // Complete in itself, so its absence from the expected list shows that the search stops at
    // "outer".
    make_location(root / "outer" / "hidden");
    // A plain file at the top level is no image.
    write_text(root / "notes.txt", "x");

    auto found = describe(list_image_metadata_locations(root));
    // Directory iteration order is unspecified, so the result is sorted, and the expected list has
    // to be written in sorted order as well ("half" before "outer").
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{(root / "half" / "inner").string() + "|half|inner",
                                               (root / "outer").string() + "|outer|"}));
}

TEST(ImageMetadataLocations, DiscoveryIsDepthFirstInDirectoryOrder) {
    scratch_t scratch;
    const fs::path root = scratch.path();
    // The two entries of a.apk lie at different depths, so grouping has to hold across levels of
    // the tree.
    make_location(root / "a.apk" / "x" / "one.so");
    make_location(root / "a.apk" / "y.so");
    make_location(root / "b.so");
    // Whatever order the directory gives, the entries of one top-level
    // directory come together and before or after those of another.
    const auto locations = list_image_metadata_locations(root);
    ASSERT_EQ(locations.size(), 3U);
    std::vector<std::string> images;
    for (const auto& l : locations) {
        images.push_back(l.image_name);
    }
    // The first name picks which of the two valid orders to expect. An interleaved a.apk, b.so,
    // a.apk would be compared with the first order and fail.
    const bool apk_first = images[0] == "a.apk";
    EXPECT_EQ(images, apk_first ? (std::vector<std::string>{"a.apk", "a.apk", "b.so"})
                                : (std::vector<std::string>{"b.so", "a.apk", "a.apk"}));
}

TEST(ImageMetadataLocations, RootThatIsNoDirectoryGivesNothing) {
    scratch_t scratch;
    write_text(scratch.path() / "file", "x");
    // A regular file, a path that does not exist and a directory without locations each give an
    // empty result; an exception would fail the test.
    EXPECT_TRUE(list_image_metadata_locations(scratch.path() / "file").empty());
    EXPECT_TRUE(list_image_metadata_locations(scratch.path() / "missing").empty());
    EXPECT_TRUE(list_image_metadata_locations(scratch.path()).empty());
}

TEST(ImageMetadataLocations, LinksAreNotFollowedAndStagingLeftoversAreSkipped) {
    scratch_t scratch;
    // The root sits one level down, so that "outside" can lie next to it, reachable only through a
    // link.
    const fs::path root = scratch.path() / "image-metadata";
    make_location(root / "libfoo.so");
    // A link loop below the root, and a link that leads out of it to a
    // complete location.
    fs::create_directories(root / "a");
    // A relative target is resolved from the directory holding the link, so a/b leads back to the
    // root and following it would give a/b/a/b and so on.
    fs::create_directory_symlink("..", root / "a" / "b");
    make_location(scratch.path() / "outside");
    fs::create_directory_symlink(scratch.path() / "outside", root / "linked.so");
    // A staging directory that a killed writer left beside libfoo.so, and one
    // deeper down inside an archive.
    make_location(root / ".libfoo.so.staging-abc123");
    make_location(root / "app.apk" / "lib" / ".libbar.so.staging-XyZ789");

    const auto locations = list_image_metadata_locations(root);
    ASSERT_EQ(locations.size(), 1U) << testing::PrintToString(describe(locations));
    EXPECT_EQ(locations[0].metadata_dir, root / "libfoo.so");
    EXPECT_EQ(locations[0].image_name, "libfoo.so");
}

TEST(ImageMetadataLocations, StagingNames) {
    EXPECT_TRUE(is_image_metadata_staging_name(".libfoo.so.staging-abc123"));
    EXPECT_TRUE(is_image_metadata_staging_name(".libfoo.so.staging-old-abc123"));
    // Both marks are needed: this name lacks the leading dot, and the next one has the dot but no
    // staging part.
    EXPECT_FALSE(is_image_metadata_staging_name("libfoo.so.staging-abc123"));
    EXPECT_FALSE(is_image_metadata_staging_name(".hidden.so"));
    EXPECT_FALSE(is_image_metadata_staging_name("."));
    EXPECT_FALSE(is_image_metadata_staging_name(""));
}

TEST(ImageMetadataLocations, TextForm) {
    struct case_t {
        image_description_t location;
        std::string text;
    };
    // Only the directory is quoted, and "&" escapes both a quote and itself within it: a"b&c
    // becomes a&"b&&c. The paths are only formatted, so they need not exist.
    const std::vector<case_t> cases{
        {{"/db/image-metadata/libfoo.so", "libfoo.so", ""},
         "{ metadata_dir=\"/db/image-metadata/libfoo.so\", image_name=libfoo.so, entry_name= }"},
        {{"/db/a\"b&c/app.apk/lib/x.so", "app.apk", "lib/x.so"},
         "{ metadata_dir=\"/db/a&\"b&&c/app.apk/lib/x.so\", image_name=app.apk, entry_name=lib/x.so }"},
    };
    for (const auto& c : cases) {
        std::ostringstream out;
        format_image_metadata_location(out, c.location);
        EXPECT_EQ(out.str(), c.text);
    }
}

}  // namespace
}  // namespace corlith::analysis::images
