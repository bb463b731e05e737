// The image metadata of mapped images, written from symbols files and read
// back with the image metadata reader.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "analysis/images/image_metadata_reader.h"
#include "analysis/images/warning_tracker.h"
#include "core/filesystem_utils.h"
#include "ybrt/analysis/generate_db.h"
#include "ybrt/analysis/ybrt_exception.h"

namespace corlith::ybrt {
namespace {

namespace fs = std::filesystem;
namespace images = analysis::images;

// A file that cannot be opened gives an empty vector, which the size check of the caller then
// reports.
std::vector<std::uint8_t> read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One function as read back, reduced to what the tests compare; the stream operator lets a failed
// comparison print readable values.
struct function_t {
    std::uint64_t address = 0;
    std::uint64_t size = 0;
    std::string name;
    std::uint64_t opcodes_offset = 0;
    friend bool operator==(const function_t&, const function_t&) = default;
    friend std::ostream& operator<<(std::ostream& out, const function_t& f) {
        // The stream is set back to decimal at the end, as the hex setting would otherwise stick
        // for whatever is printed next.
        return out << "{0x" << std::hex << f.address << " 0x" << f.size << " " << f.name << " @0x"
                   << f.opcodes_offset << std::dec << "}";
    }
};

class YbrtImageMetadata : public ::testing::Test {
protected:
    YbrtImageMetadata() : dir_(create_temporary_directory("ybrt-images-%%%%%%%%")) {}

    // The name may hold directories, such as "a/same.sym", which lets two files share one file
    // name.
    fs::path symbols(const std::string& name, const std::string& text) {
        const fs::path path = dir_.path() / name;
        fs::create_directories(path.parent_path());
        // The temporary stream is closed at the end of the statement, so the text is on disk
        // before the path is returned.
        std::ofstream(path) << text;
        return path;
    }

    static mapping_context_t context(std::vector<memory_mapping_t> mappings) {
        mapping_context_t c;
        // The pid has no effect here: the writer reads only the mappings of a context.
        c.pid = 1;
        c.mappings = std::move(mappings);
        return c;
    }
    static memory_mapping_t mapping(mapping_type_t type, std::uint64_t start, std::uint64_t size, const fs::path& file) {
        return memory_mapping_t{start, size, std::nullopt, symbols_file_t{type, file}};
    }

    // Neither "db" nor "image-metadata" exists at the start, so the writer has to create both
    // levels.
    [[nodiscard]] fs::path root() const { return dir_.path() / "db" / "image-metadata"; }

    /// The functions of image `name`, and its header's base and extent.
    std::vector<function_t> functions(const std::string& name, std::uint64_t* base = nullptr,
                                      std::uint64_t* extent = nullptr) {
        const std::atomic<bool> cancel{false};
        images::warning_tracker_t warnings;
        const auto map = images::read_image_metadata(images::image_instance_uid_t::first_free_uid,
                                                     images::image_description_t{root() / name, name, ""}, cancel,
                                                     warnings);
        std::vector<function_t> out;
        // A missing map is recorded as a failure, since the empty result alone would look like an
        // image without functions. Base and extent then keep the caller's values.
        if (!map) {
            ADD_FAILURE() << "no map";
            return out;
        }
        for (const auto& f : map->symbols()) {
            // Prefers the demangled name, so _Z3fooi is compared as "foo(int)", and falls back to
            // the listed name.
            out.push_back({f.address, f.size, f.unmangled_name.empty() ? f.name : f.unmangled_name, f.opcodes_offset});
        }
        if (base != nullptr) {
            *base = map->header().container_offset;
        }
        if (extent != nullptr) {
            *extent = map->header().image_size;
        }
        return out;
    }

    temporary_directory_t dir_;
};

// The mapping's start of 0x400000 must not show up in a relative image. Function bar begins 0x10
// into the extent of 0x100 and gets the remaining 0xF0; the symbol at 0x1100 lies exactly on the
// end and is left out. Code offsets begin after the 4-byte header, hence 4 and 4 + 0x10 = 0x14.
TEST_F(YbrtImageMetadata, FunctionsEndAtTheNextSymbolAndAtTheExtent) {
    const fs::path file =
        symbols("lib.sym", "0000000000001000 T _Z3fooi\n0000000000001010 t bar\n0000000000001100 T beyond\n");
    write_ybrt_image_metadata({context({mapping(mapping_type_t::relative, 0x400000, 0x100, file)})}, root());
    // Starts at 1 so that a base which was never filled in fails the check for 0.
    std::uint64_t base = 1;
    std::uint64_t extent = 0;
    EXPECT_EQ(functions("lib.sym", &base, &extent),
              (std::vector<function_t>{{0x1000, 0x10, "foo(int)", 4}, {0x1010, 0xF0, "bar", 0x14}}));
    EXPECT_EQ(base, 0U) << "a relative image's addresses stand as listed";
    EXPECT_EQ(extent, 0x100U);
    // The header, then zeros for every byte of both functions.
    const auto opcodes = read_bytes(root() / "lib.sym" / "opcodes.bin");
    // Has to stop the test on failure, because the iterators below step 4 bytes into the vector.
    ASSERT_EQ(opcodes.size(), 4U + 0x100);
    EXPECT_EQ(std::vector<std::uint8_t>(opcodes.begin(), opcodes.begin() + 4), (std::vector<std::uint8_t>{1, 0, 0, 0}));
    EXPECT_TRUE(std::all_of(opcodes.begin() + 4, opcodes.end(), [](std::uint8_t b) { return b == 0; }));
    for (const char* name : {"functions.bin", "inlines.xml", "sources.xml"}) {
        EXPECT_TRUE(fs::is_regular_file(root() / "lib.sym" / name)) << name;
    }
}

// The extent of 0x40 counts from the first symbol at 0x400040. The second symbol is 0x30 further
// on and gets the 0x10 left over, stored at 0x400070 - 0x400000 = 0x70. Together that is 0x40
// bytes of code and the 4-byte header.
TEST_F(YbrtImageMetadata, AbsoluteImageStoresAddressesFromItsStart) {
    const fs::path file = symbols("abs.sym", "0000000000400040 T first\n0000000000400070 T second\n");
    write_ybrt_image_metadata({context({mapping(mapping_type_t::absolute, 0x400000, 0x40, file)})}, root());
    std::uint64_t base = 0;
    EXPECT_EQ(functions("abs.sym", &base),
              (std::vector<function_t>{{0x40, 0x30, "first", 4}, {0x70, 0x10, "second", 0x34}}));
    EXPECT_EQ(base, 0x400000U);
    EXPECT_EQ(fs::file_size(root() / "abs.sym" / "opcodes.bin"), 0x44U);
}

TEST_F(YbrtImageMetadata, OneImagePerFileNameFromItsFirstMapping) {
    const fs::path first = symbols("a/same.sym", "0000000000000000 T from_a\n0000000000000100 T a_late\n");
    const fs::path second = symbols("b/same.sym", "0000000000000000 T from_b\n");
    // A second mapping of the same file name, and the extent that the image should end up with.
    struct case_t {
        mapping_type_t later;
        std::uint64_t later_size;
        std::uint64_t extent;
    };
    // A larger relative mapping widens the extent, a smaller one does not shrink it, and an
    // absolute one is ignored.
    for (const case_t& c : {case_t{mapping_type_t::relative, 0x200, 0x200}, case_t{mapping_type_t::relative, 0x10, 0x100},
                            case_t{mapping_type_t::absolute, 0x200, 0x100}}) {
        // Clears the output of the previous round, so that each case reads only what it wrote.
        fs::remove_all(root());
        write_ybrt_image_metadata({context({mapping(mapping_type_t::relative, 0, 0x100, first)}),
                                   context({mapping(c.later, 0, c.later_size, second)})},
                                  root());
        std::uint64_t extent = 0;
        const auto written = functions("same.sym", nullptr, &extent);
        EXPECT_EQ(extent, c.extent);
        ASSERT_FALSE(written.empty());
        EXPECT_EQ(written[0].name, "from_a");
        // The symbol a_late sits at 0x100, so it appears only when the extent has grown beyond
        // that.
        EXPECT_EQ(written.size(), c.extent > 0x100 ? 2U : 1U);
    }
}

// Three ways to get no functions: a mapping without a symbols file and a symbols file without
// symbols leave no directory, while an extent of zero still leaves an image whose opcodes file is
// the 4-byte header alone.
TEST_F(YbrtImageMetadata, NoSymbolsNoDirectoryAndExtentZeroHeaderOnly) {
    const fs::path empty = symbols("empty.sym", "not a symbol line\n");
    const fs::path some = symbols("zero.sym", "0000000000000010 T f\n");
    memory_mapping_t named{0, 0x10, std::string("plain"), std::nullopt};
    write_ybrt_image_metadata({context({named, mapping(mapping_type_t::relative, 0, 0x100, empty),
                                        mapping(mapping_type_t::relative, 0, 0, some)})},
                              root());
    EXPECT_FALSE(fs::exists(root() / "empty.sym"));
    EXPECT_FALSE(fs::exists(root() / "plain"));
    EXPECT_TRUE(functions("zero.sym").empty());
    EXPECT_EQ(fs::file_size(root() / "zero.sym" / "opcodes.bin"), 4U);
}

TEST_F(YbrtImageMetadata, RefusedSymbolsAndNames) {
    // Lies 0x10 below the start of 0x400000 that every case here maps.
    const fs::path low = symbols("low.sym", "00000000003ffff0 T early\n");
    struct case_t {
        fs::path file;
        mapping_type_t type;
        std::string message;
    };
    // The last three paths name files that were never created; they are refused by name before any
    // file is opened.
    const std::vector<case_t> cases = {
        {low, mapping_type_t::absolute, "address >= spec.start"},
        {dir_.path() / "x" / "..", mapping_type_t::relative, "does not end in a file name"},
        {dir_.path() / "x" / ".", mapping_type_t::relative, "does not end in a file name"},
        {fs::path("dir/"), mapping_type_t::relative, "does not end in a file name"},
    };
    for (const case_t& c : cases) {
        try {
            write_ybrt_image_metadata({context({mapping(c.type, 0x400000, 0x100, c.file)})}, root());
            ADD_FAILURE() << c.file << ": no exception";
        } catch (const ybrt_exception_t& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
    // Nothing was written above the image metadata root.
    EXPECT_FALSE(fs::exists(dir_.path() / "db" / "x"));
    // This image was refused after its staging had begun, and without the commit nothing appears
    // under its name.
    EXPECT_FALSE(fs::exists(root() / "low.sym"));
}

// A single symbol at 0 spans the whole extent of 2^60 bytes, which can only work if the zeros are
// neither held in memory nor written out.
TEST_F(YbrtImageMetadata, HugeExtentAllocatesNothing) {
    const fs::path file = symbols("huge.sym", "0000000000000000 T everything\n");
    // Writes in a child process, so that the peak memory can be read for this work and handed back
    // as an exit code.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int code = 0;
        try {
            write_ybrt_image_metadata({context({mapping(mapping_type_t::relative, 0, 1ULL << 60, file)})}, root());
        } catch (const ybrt_exception_t&) {
            code = 3;  // the file system refused the offset
        } catch (...) {
            code = 4;
        }
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        // Linux gives ru_maxrss in kilobytes, so the limit is 256 MiB, and exceeding it outranks
        // the other codes. _exit runs no destructors, so the child does not remove the temporary
        // directory that the parent still looks into.
        _exit(usage.ru_maxrss > 256 * 1024 ? 5 : code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    const int code = WEXITSTATUS(status);
    // Both ends are accepted, because file systems differ in the largest file offset they allow.
    EXPECT_TRUE(code == 0 || code == 3) << "exit " << code;
    if (code == 0) {
        EXPECT_EQ(fs::file_size(root() / "huge.sym" / "opcodes.bin"), 4 + (1ULL << 60));
    } else {
        EXPECT_FALSE(fs::exists(root() / "huge.sym"));
    }
}

}  // namespace
}  // namespace corlith::ybrt
