/*
 * Checks that stored jitdump metadata is accepted only for the exact files whose hash its header
 * holds, and that this hash follows the files' contents. Dumps are built in memory, written to a
 * temporary directory and later overwritten in place, so the paths stay the same while the bytes
 * change.
 */
#include "analysis/images/jitdump_image_metadata.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <iomanip>
#include <sstream>
#include <string>

#include "analysis/images/image_hash.h"
#include "analysis/images/image_metadata_codec.h"
#include "core/filesystem_utils.h"
#include "modules/jitdump/src/jitdump_test_support.h"

namespace corlith::analysis::images {
namespace {

using jitdump::testing::jitdump_builder_t;
using jitdump::testing::write_file;

class JitdumpImageMetadata : public ::testing::Test {
protected:
    temporary_directory_t dir_ = create_temporary_directory("jitmeta-%%%%-%%%%");

    std::filesystem::path dump(const std::string& name, const jitdump_builder_t& b) {
        const auto path = dir_.path() / name;
        write_file(path, b.bytes);
        return path;
    }
    std::filesystem::path text(const std::string& name, const std::string& contents) {
        const auto path = dir_.path() / name;
        write_file(path, contents);
        return path;
    }
};

// The output of a shell command, for the peer digest.
std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    // Without a pipe the output stays empty and the digest comparison in the caller fails.
    if (pipe == nullptr) {
        return out;
    }
    char buffer[256];
    // Reads at most 255 characters per turn; longer lines are joined by the appending.
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        out += buffer;
    }
    ::pclose(pipe);
    return out;
}

TEST_F(JitdumpImageMetadata, ImageMetadataMatchesOnlyTheFilesItWasWrittenFor) {
    const auto metadata = dir_.path() / "samples" / "jitdump";
    // The directory does not exist yet, which suits an empty set of files.
    EXPECT_TRUE(check_jitdump_image_metadata(metadata, {}));
    jitdump_builder_t b;
    b.header(1).load(10, 1, 0x1000, 0x10, "f");
    const std::set<std::filesystem::path> paths{dump("jit-1.dump", b), text("perf-2.map", "1000 10 g\n")};
    EXPECT_FALSE(check_jitdump_image_metadata(metadata, paths));

    std::filesystem::create_directories(metadata);
    image_metadata_header_t header;
    header.image_hash = compute_image_hash(paths);
    // No symbols are written: the header alone decides the outcome.
    open_image_metadata_writer(metadata / "functions.bin", metadata / "opcodes.bin", header)->close();
    EXPECT_TRUE(check_jitdump_image_metadata(metadata, paths));
    // A subset of the original files must not pass either.
    EXPECT_FALSE(check_jitdump_image_metadata(metadata, {*paths.begin()}));

    // Flips one bit and keeps the length, so only a hash over the contents can notice.
    b.bytes.back() ^= 1;  // one changed byte of the code
    dump("jit-1.dump", b);
    EXPECT_FALSE(check_jitdump_image_metadata(metadata, paths));

    // an empty functions.bin counts as missing
    write_file(metadata / "functions.bin", std::string());
    EXPECT_TRUE(check_jitdump_image_metadata(metadata, {}));
    EXPECT_FALSE(check_jitdump_image_metadata(metadata, paths));
}

TEST_F(JitdumpImageMetadata, HashChangesWhenAFileIsAddedRemovedOrChanged) {
    EXPECT_EQ(compute_image_hash({}), 0U);
    jitdump_builder_t one;
    one.header(1).load(10, 1, 0x1000, 0x10, "f");
    jitdump_builder_t two;
    two.header(2).load(10, 2, 0x2000, 0x20, "g");
    const auto a = dump("jit-1.dump", one);
    const auto b = dump("jit-2.dump", two);
    const std::uint64_t both = compute_image_hash({a, b});
    const std::uint64_t only_a = compute_image_hash({a});
    EXPECT_NE(both, only_a);
    EXPECT_NE(both, compute_image_hash({b}));
    // Missing and empty files do not count.
    EXPECT_EQ(compute_image_hash({a, dir_.path() / "gone.dump"}), only_a);
    EXPECT_EQ(compute_image_hash({a, text("jit-3.dump", "")}), only_a);
    // Changes a byte near the end, again without changing the size.
    two.bytes[two.bytes.size() - 3] ^= 0x40;
    dump("jit-2.dump", two);
    EXPECT_NE(compute_image_hash({a, b}), both);

    // One file hashes to the plain XXH64 digest that xxhsum prints.
    std::ostringstream expected;
    // Pads to 16 hexadecimal digits, since a hash with leading zeros would otherwise print shorter
    // than the tool's digest.
    expected << std::hex << std::setw(16) << std::setfill('0') << only_a;
    // Needs xxhsum on the search path. The digest comes first in its output, so the file name
    // after it is cut off.
    EXPECT_EQ(run("xxhsum -H64 " + a.string()).substr(0, 16), expected.str());
}

}  // namespace
}  // namespace corlith::analysis::images
