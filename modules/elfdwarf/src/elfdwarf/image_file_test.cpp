/*
 * Checks mapping, parsing and identity reading against real ELF files built on the spot with clang
 * and the LLVM tools, with llvm-readelf as the independent source of expected values. The shared
 * fixtures supply a directory and prebuilt shared objects; single tests add hand-assembled notes,
 * patched section headers or shifted bytes. Both outcomes are covered: the values read from good
 * images, and the exception text or empty result for damaged ones. The tools named in the commands
 * must be installed for the tests to run.
 */
#include "elfdwarf/image_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include <regex>
#include <sstream>

#include "core/assertion.h"
#include "elfdwarf/exception.h"
#include "modules/elfdwarf/src/testing/elf_fixtures.h"

namespace corlith::elfdwarf {
namespace {

using testing::fixtures_t;
using testing::run_command;
using testing::write_text;

/// The build id that llvm-readelf prints for `path` (empty when none).
std::string readelf_build_id(const std::filesystem::path& path) {
    const std::string notes = run_command("llvm-readelf-22 -n " + path.string());
    std::smatch match;
    // Only the first build id printed counts, and the match keeps the hexadecimal digits without
    // their label.
    if (std::regex_search(notes, match, std::regex("Build ID: ([0-9a-f]+)"))) {
        return match[1];
    }
    return {};
}

// The name serves both as the fixture's name and as the suffix of the test's name, so it must be
// unique and made of letters and digits.
struct target_case_t {
    const char* name;
    const char* target;
    const char* flags;
    elf_kind_t kind;
};

class image_build_id_test : public ::testing::TestWithParam<target_case_t> {};

// Two sources are compared: the id from the section's bytes and the one readelf prints for the
// same file. A plain file must also come out with offset 0 and no entry name.
TEST_P(image_build_id_test, build_id_equals_readelf_and_kind_matches) {
    const target_case_t& param = GetParam();
    const auto path = fixtures_t::get().shared_object(param.name, param.target, param.flags);
    const mapped_image_file_t mapped = open_image_file(path);
    ASSERT_NE(mapped.image.object, nullptr);
    EXPECT_EQ(mapped.image.elf_kind, param.kind);
    EXPECT_EQ(mapped.image.container_offset, 0U);
    EXPECT_TRUE(mapped.image.entry_name.empty());

    const debug_identity_t identity = read_debug_sections(mapped.image);
    const std::string expected = readelf_build_id(path);
    // A SHA-1 id is 20 bytes, hence 40 digits. Asserting it first keeps two empty strings from
    // passing as equal below.
    ASSERT_EQ(expected.size(), 40U) << "fixture carries a sha1 build id";
    EXPECT_EQ(identity.build_id.to_hex_string(), expected);
    EXPECT_TRUE(identity.debug_link.empty());
}

INSTANTIATE_TEST_SUITE_P(
    targets, image_build_id_test,
    ::testing::Values(target_case_t{"a64", "aarch64-linux-gnu", "", elf_kind_t::elf64le},
                      target_case_t{"x64", "x86_64-linux-gnu", "", elf_kind_t::elf64le},
                      target_case_t{"arm", "armv7a-linux-gnueabihf", "-marm", elf_kind_t::elf32le},
                      target_case_t{"thumb", "armv7a-linux-gnueabihf", "-mthumb", elf_kind_t::elf32le}),
    [](const auto& info) { return std::string(info.param.name); });

// The note's fields are read as little endian whatever the image's byte order. The name size 4,
// stored as 00 00 00 04, is read as 0x04000000, so the note is taken for another kind and gives an
// empty id instead of an error.
TEST(image_file_test, big_endian_note_gives_no_build_id) {
    const auto path = fixtures_t::get().shared_object("a64be", "aarch64_be-linux-gnu");
    const mapped_image_file_t mapped = open_image_file(path);
    EXPECT_EQ(mapped.image.elf_kind, elf_kind_t::elf64be);
    ASSERT_FALSE(readelf_build_id(path).empty()) << "the note is there, in big-endian order";
    EXPECT_TRUE(read_debug_sections(mapped.image).build_id.empty());
}

TEST(image_file_test, debug_link_is_the_name_given_to_objcopy) {
    auto& fixtures = fixtures_t::get();
    const auto image = fixtures.shared_object("x64", "x86_64-linux-gnu");
    const auto debug = fixtures.path("libx64.so.debug");
    const auto linked = fixtures.path("libx64-linked.so");
    // The debug file has to exist before the next command, because objcopy reads it to compute the
    // checksum stored with the link.
    run_command("llvm-objcopy-22 --only-keep-debug " + image.string() + " " + debug.string());
    // Changing into the fixture directory lets the debug file be given by its bare name, which is
    // the text expected in the link.
    run_command("cd " + fixtures.dir().string() + " && llvm-objcopy-22 --strip-debug --add-gnu-debuglink=" +
                debug.filename().string() + " " + image.string() + " " + linked.string());
    const mapped_image_file_t mapped = open_image_file(linked);
    const debug_identity_t identity = read_debug_sections(mapped.image);
    EXPECT_EQ(identity.debug_link, "libx64.so.debug");
    // Stripping leaves the build id note in place, so the id of the linked image is that of the
    // image it was made from.
    EXPECT_EQ(identity.build_id.to_hex_string(), readelf_build_id(image));

    // The debug file keeps the build id and parses on its own.
    auto debug_file = map_debug_file(debug);
    ASSERT_TRUE(debug_file.has_value());
    // map_debug_file only maps, and read_debug_sections requires an object, so the parse is done
    // here.
    parse_image_object(debug_file->image);
    EXPECT_EQ(read_debug_sections(debug_file->image).build_id, identity.build_id);
}

/// An x86-64 object whose build-id section holds `note` (assembler text).
std::filesystem::path object_with_note(const std::string& name, const std::string& note) {
    auto& fixtures = fixtures_t::get();
    const auto source = fixtures.path(name + ".s");
    const auto object = fixtures.path(name + ".o");
    // The note's bytes are given directly, header included, so a test can write sizes that a
    // linker would not produce.
    write_text(source, ".section .note.gnu.build-id,\"a\",@note\n" + note);
    run_command("clang-22 --target=x86_64-linux-gnu -c -o " + object.string() + " " + source.string());
    return object;
}

TEST(image_file_test, malformed_build_id_notes) {
    struct note_case_t {
        const char* name;
        const char* note;
        const char* error;
    };
    // The first case has a whole 12-byte header that announces 20 bytes of payload, so 36 bytes
    // would be needed. The second has 8 bytes and fails on the header already.
    const note_case_t cases[] = {
        {"short12", ".long 4\n.long 20\n.long 3\n", "GNU build ID data too short"},
        {"short8", ".long 4\n.long 20\n", "GNU build ID section data too short"},
    };
    for (const auto& c : cases) {
        const auto path = object_with_note(c.name, c.note);
        const mapped_image_file_t mapped = open_image_file(path);
        try {
            (void)read_debug_sections(mapped.image);
            ADD_FAILURE() << c.name << " was accepted";
        } catch (const exception_t& e) {
            EXPECT_EQ(e.message(), c.error);
            // The two parts are checked apart and joined: message() is the bare reason, what() has
            // the path in front.
            EXPECT_EQ(std::string(e.what()), path.string() + ": " + c.error);
        }
        // The tolerant form gives no identity instead.
        EXPECT_FALSE(read_debug_identity(mapped.image).has_value()) << c.name;
    }
}

TEST(image_file_test, other_notes_and_long_ids_give_no_build_id) {
    struct note_case_t {
        const char* name;
        const char* note;
    };
    // Each case stops at a different check: type 1 at the comparison with 3, "XYZ" at the owner
    // after passing type and length, and the 32-byte id at the largest payload size. None of them
    // throws, so an identity is present and its build id is empty.
    const note_case_t cases[] = {
        // Another note type.
        {"type1", ".long 4\n.long 4\n.long 1\n.asciz \"GNU\"\n.long 0x01020304\n"},
        // Another owner.
        {"owner", ".long 4\n.long 4\n.long 3\n.asciz \"XYZ\"\n.long 0x01020304\n"},
        // A 32-byte id does not fit a build id.
        {"long32", ".long 4\n.long 32\n.long 3\n.asciz \"GNU\"\n.fill 32, 1, 0xab\n"},
    };
    for (const auto& c : cases) {
        const mapped_image_file_t mapped = open_image_file(object_with_note(c.name, c.note));
        const auto identity = read_debug_identity(mapped.image);
        ASSERT_TRUE(identity.has_value()) << c.name;
        EXPECT_TRUE(identity->build_id.empty()) << c.name;
    }
    // The control case: the same layout with the right type and owner is accepted. The word
    // 0x04030201 is stored little endian as 01 02 03 04, the order in which the id is printed.
    const mapped_image_file_t good =
        open_image_file(object_with_note("good4", ".long 4\n.long 4\n.long 3\n.asciz \"GNU\"\n.long 0x04030201\n"));
    EXPECT_EQ(read_debug_sections(good.image).build_id.to_hex_string(), "01020304");
}

TEST(image_file_test, text_file_fails_with_display_path_and_llvm_text) {
    const auto path = fixtures_t::get().path("not-elf.so");
    write_text(path, "this is not an ELF image\n");
    try {
        (void)open_image_file(path);
        FAIL() << "a text file parsed";
    } catch (const exception_t& e) {
        // The path and the reason are compared through the exception itself, since the wording
        // comes from LLVM and is only required not to be empty.
        EXPECT_EQ(e.path(), path);
        EXPECT_FALSE(e.message().empty());
        EXPECT_EQ(std::string(e.what()), path.string() + ": " + e.message());
    }
}

// A symbol table whose bytes lie past the end of the file: the image is
// refused with the reader's reason, where reading a symbol of it would
// end the process.
TEST(image_file_test, unreadable_symbol_tables_are_refused) {
    fixtures_t& fixtures = fixtures_t::get();
    const std::filesystem::path image = fixtures.shared_object("symbol-tables", "x86_64-linux-gnu");
    std::ifstream in(image, std::ios::binary);
    const std::string pristine{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Copying the bytes out avoids a misaligned read. The value is in the host's byte order, so
    // the test expects a little-endian host, like the image.
    const auto read64 = [](const std::string& bytes, std::size_t at) {
        std::uint64_t value = 0;
        std::memcpy(&value, bytes.data() + at, sizeof value);
        return value;
    };
    const auto read16 = [](const std::string& bytes, std::size_t at) {
        std::uint16_t value = 0;
        std::memcpy(&value, bytes.data() + at, sizeof value);
        return value;
    };
    // These fields of the ELF64 file header give the place, entry size and number of the section
    // headers that are patched below.
    const std::uint64_t section_headers = read64(pristine, 0x28);
    const std::uint16_t header_size = read16(pristine, 0x3a);
    const std::uint16_t header_count = read16(pristine, 0x3c);
    struct case_t {
        const char* what;
        std::uint32_t type;
        /// The field changed (0x18: its offset, 0x20: its size) and its value.
        std::size_t field;
        std::uint64_t value;
    };
    // Types 2 and 11 are the static and the dynamic symbol table. A size equal to the whole file
    // runs past the end because the table does not start at 0. The last size is 2^64 - 8, so
    // adding an offset of 8 or more wraps to a small end that a plain sum would accept.
    const std::vector<case_t> cases = {
        {"the symbol table starts past the end", 2, 0x18, pristine.size() + 0x1000},
        {"the symbol table runs past the end", 2, 0x20, pristine.size()},
        {"the dynamic symbol table starts past the end", 11, 0x18, std::uint64_t{1} << 40},
        {"the dynamic symbol table's size wraps around", 11, 0x20, ~std::uint64_t{0} - 7},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from the untouched bytes, so an image carries one kind of damage only.
        std::string bytes = pristine;
        bool changed = false;
        for (std::uint16_t i = 0; i < header_count; ++i) {
            // Header i lies at the table's start plus i times the entry size; its type is 4 bytes
            // in, and the patched fields are 8 bytes wide.
            const std::size_t header = section_headers + std::size_t{i} * header_size;
            std::uint32_t type = 0;
            std::memcpy(&type, bytes.data() + header + 4, sizeof type);
            if (type == c.type) {
                std::memcpy(bytes.data() + header + c.field, &c.value, sizeof c.value);
                changed = true;
            }
        }
        // Without a section of the wanted type the image would still be intact, and the case would
        // prove nothing.
        ASSERT_TRUE(changed);
        const std::filesystem::path damaged = fixtures.path("damaged-symbols.so");
        write_text(damaged, bytes);
        try {
            (void)open_image_file(damaged);
            ADD_FAILURE() << "the image was accepted";
        } catch (const exception_t& error) {
            // Only the file name is looked for, as the reason is LLVM's own text and differs from
            // case to case.
            EXPECT_NE(std::string(error.what()).find("damaged-symbols.so"), std::string::npos) << error.what();
        }
    }
}

// The same empty file is an error as an image but simply no debug file when mapped as one. A
// missing debug file differs from both and throws a filesystem_error.
TEST(image_file_test, empty_files_and_directories) {
    auto& fixtures = fixtures_t::get();
    const auto empty = fixtures.path("empty.so");
    write_text(empty, "");
    try {
        (void)map_image_file(empty);
        FAIL() << "an empty image mapped";
    } catch (const exception_t& e) {
        EXPECT_EQ(std::string(e.what()), empty.string() + ": Image path is not refers to an empty file");
    }
    EXPECT_FALSE(map_debug_file(empty).has_value());
    EXPECT_FALSE(map_debug_file(fixtures.dir()).has_value());
    EXPECT_FALSE(map_debug_file({}).has_value());
    EXPECT_THROW((void)map_debug_file(fixtures.path("missing.debug")), std::filesystem::filesystem_error);
}

TEST(image_file_test, package_entries_and_printing) {
    const auto path = fixtures_t::get().shared_object("x64", "x86_64-linux-gnu");
    const mapped_image_file_t mapped = map_image_file(path);
    EXPECT_EQ(mapped.image.object, nullptr) << "mapping does not parse";

    // The mapped file stands in for an entry of a package: its bytes are parsed from the start of
    // the span, and the offset 4096 is merely carried along.
    const image_file_t entry =
        image_file_from_memory(mapped.image.data, "/caps/app&\"x\".apk", "lib/x86_64/libfoo.so", 4096);
    ASSERT_NE(entry.object, nullptr);
    EXPECT_EQ(entry.display_path(), std::filesystem::path("/caps/app&\"x\".apk/lib/x86_64/libfoo.so"));
    std::ostringstream printed;
    print_image_file(printed, entry);
    // The log's quoting puts an ampersand before each quote and each ampersand in the path, so
    // app&"x".apk becomes app&&&"x&".apk. The entry name is printed as it is.
    EXPECT_EQ(printed.str(), "\"/caps/app&&&\"x&\".apk\" (lib/x86_64/libfoo.so)");

    const image_file_t copy = entry.copy_identity();
    EXPECT_EQ(copy.object, nullptr);
    // The copy views the same bytes instead of duplicating them, so it depends on the same
    // mapping.
    EXPECT_EQ(copy.data.data(), entry.data.data());
    EXPECT_EQ(copy.container_offset, 4096U);

    try {
        (void)image_file_t(mapped.image.data, "/caps/app.apk", "", 12);
        FAIL() << "an offset without an entry name was accepted";
    } catch (const assertion_failure_t& e) {
        // The text is the list of fields put together by the constructor, which shows the empty
        // entry name next to the offset that needs one.
        EXPECT_EQ(std::string(e.what()), "path=\"/caps/app.apk\", entry=, offset=12");
    }
}

TEST(image_file_test, misaligned_bytes_are_parsed_from_an_aligned_copy) {
    const auto path = fixtures_t::get().shared_object("x64", "x86_64-linux-gnu");
    const mapped_image_file_t mapped = map_image_file(path);
    // One spare byte at the front makes the image start at an odd address, whatever alignment the
    // vector's storage has beyond one byte.
    std::vector<std::uint8_t> shifted(mapped.image.data.size() + 1);
    std::memcpy(shifted.data() + 1, mapped.image.data.data(), mapped.image.data.size());
    const std::span<const std::uint8_t> bytes(shifted.data() + 1, mapped.image.data.size());
    image_file_t entry = image_file_from_memory(bytes, "/caps/app.apk", "lib/libx.so", 4097);
    ASSERT_NE(entry.object, nullptr);
    // A different address shows that parsing switched to its own buffer; the checks after it cover
    // its alignment and that the bytes are unchanged.
    EXPECT_NE(entry.data.data(), bytes.data());
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(entry.data.data()) % 8, 0U);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), entry.data.begin(), entry.data.end()));
    EXPECT_EQ(entry.container_offset, 4097U);
    // Identity copies keep the copy alive after the original is gone.
    image_file_t copy = entry.copy_identity();
    // Overwriting the original drops its object and its share of the aligned buffer, leaving the
    // copy as the one holder.
    entry = image_file_t();
    // The copy came without an object. Its data is aligned already, so this parse works in the
    // shared buffer and makes no further one.
    parse_image_object(copy);
    // The temporary mapped image lives until the end of the whole expression, long enough for its
    // sections to be read.
    EXPECT_EQ(read_debug_sections(copy).build_id, read_debug_sections(open_image_file(path).image).build_id);
}

TEST(image_file_test, section_list_matches_readelf) {
    const auto path = fixtures_t::get().shared_object("a64", "aarch64-linux-gnu");
    const mapped_image_file_t mapped = open_image_file(path);
    const auto sections = list_image_sections(mapped.image);
    const std::string readelf = run_command("llvm-readelf-22 -S " + path.string());
    std::size_t listed = 0;
    for (const auto& line : {std::string(".text"), std::string(".plt"), std::string(".dynsym")}) {
        EXPECT_NE(readelf.find(line), std::string::npos);
    }
    // Matches the "[ 1] .name" rows of the section table. The column title "[Nr]" has no digits
    // and is not counted, while the nameless section 0 is, just as it is in the list.
    std::regex header(R"(\[\s*\d+\]\s+(\S*)\s)");
    for (auto it = std::sregex_iterator(readelf.begin(), readelf.end(), header); it != std::sregex_iterator(); ++it) {
        ++listed;
    }
    EXPECT_EQ(sections.size(), listed);
    for (const auto& section : sections) {
        // The records must point to the image inside mapped, not to a copy of it.
        EXPECT_EQ(section.file, &mapped.image);
    }
}

}  // namespace
}  // namespace corlith::elfdwarf
