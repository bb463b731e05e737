/*
 * Builds small archives on disk and checks what the zip reader reports, shows and extracts from
 * them. Ordinary archives come from the zip program, and the unzip program's output is the
 * reference for contents; archives those tools would not make come from libzip calls or from
 * patching header bytes. The fixture gives each of its tests a fresh scratch directory with a
 * ready package, and the tests then find an entry's index by name and pass it to the reader. Both
 * programs must be installed, since a command that fails is recorded as a test failure.
 */
#include "core/zip/zip_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace corlith::zip {
namespace {

namespace fs = std::filesystem;

// Reads in binary mode so that offsets into the result equal offsets in the file. A file that
// cannot be opened gives an empty string, which shows up in the caller's comparison.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces a file that is already there, which the test that patches bomb.zip in place relies on.
void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

// The single quotes keep spaces and shell characters in the path literal. The path must not
// contain a single quote itself.
std::string quote(const fs::path& path) {
    return "'" + path.string() + "'";
}

/// Standard output of a shell command.
std::string run(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run " << command;
        return output;
    }
    std::array<char, 4096> buffer{};
    std::size_t got = 0;
    // Appends by the count read, because the output may be binary with zero bytes inside; treating
    // the buffer as a C string would cut it short.
    while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
        output.append(buffer.data(), got);
    }
    // The status is that of the whole shell line, so in "a && b" a failure of either command is
    // recorded. The output gathered so far is still returned.
    EXPECT_EQ(::pclose(pipe), 0) << command;
    return output;
}

std::string library_bytes() {
    // The literal is split after \x7f because E is a hexadecimal digit and would otherwise be
    // taken into the escape. These 7 bytes and the 70000 below make 70007.
    std::string bytes = "\x7f" "ELF\x02\x01\x01";
    for (int i = 0; i < 70000; ++i) {
        // The i >> 8 term keeps the pattern from repeating after 256 bytes: i = 0 gives 0 and i =
        // 256 gives 1. A view that starts at a wrong multiple of 256 therefore does not compare
        // equal. The result is the same on each call, so tests call the function again for the
        // expected bytes.
        bytes.push_back(static_cast<char>((i * 7919 + (i >> 8)) & 0xFF));
    }
    return bytes;
}

// Copies the viewed bytes, so the string stays valid after the archive is closed.
std::string view_text(std::span<const std::uint8_t> view) {
    return {reinterpret_cast<const char*>(view.data()), view.size()};
}

/// Writes an archive with libzip directly, for entries the zip program will
/// not make (names that leave the directory, symbolic links).
void make_crafted_archive(const fs::path& path, const std::string& name, const std::string& contents,
                          bool symlink = false) {
    int error = 0;
    ::zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    // A fatal assertion leaves only this helper, not the test that called it; the caller goes on
    // with whatever file is at the path.
    ASSERT_NE(archive, nullptr);
    // The last argument 0 leaves the buffer owned by the caller, and libzip reads it only when the
    // archive is closed. The contents must therefore live until zip_close returns.
    zip_source_t* source = zip_source_buffer(archive, contents.data(), contents.size(), 0);
    ASSERT_NE(source, nullptr);
    const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_RAW);
    ASSERT_GE(index, 0) << zip_strerror(archive);
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    if (symlink) {
        // For Unix entries the file mode sits in the upper 16 bits of the attributes: S_IFLNK |
        // 0777 is 0xA1FF, stored as 0xA1FF0000. This mode is what makes the entry a link; its
        // contents would be the link's target.
        zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                         static_cast<zip_uint32_t>(S_IFLNK | 0777) << 16);
    }
    // Closing is the step that writes the file, so an archive left unclosed would not exist on
    // disk.
    ASSERT_EQ(zip_close(archive), 0);
}

// Holds the scratch directory and the package that the tests share by layout but not by content:
// both are made anew before a test and removed after it.
class ZipFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep tests that run at the same time in separate
        // processes out of each other's files.
        dir_ = fs::temp_directory_path() / ("zip-file-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an earlier run with the same process id may have left; zip would otherwise
        // add to an old app.apk instead of starting a new one.
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "src");
        // An application package: a stored library, a compressed text and a
        // directory entry, made by the zip program.
        write_file(dir_ / "src" / "lib" / "arm64" / "libfoo.so", library_bytes());
        std::string text;
        for (int i = 0; i < 2000; ++i) {
            text += "line " + std::to_string(i) + " of a compressible file\n";
        }
        write_file(dir_ / "src" / "assets" / "readme.txt", text);
        apk_ = dir_ / "app.apk";
        // Running inside src makes the entry names relative, such as lib/arm64/libfoo.so. The
        // first command stores without compression, and its -r also adds entries for the folders;
        // the second adds the text to the same archive, compressed. The text is named directly, so
        // assets/ gets no entry of its own.
        run("cd " + quote(dir_ / "src") + " && zip -q -0 -r " + quote(apk_) + " lib && zip -q -9 " + quote(apk_) +
            " assets/readme.txt");
    }
    // Runs also when a fatal assertion ended the test early.
    void TearDown() override { fs::remove_all(dir_); }

    /// The index of the entry called `name`.
    static std::uint64_t index_of(const zip_file_t& file, std::string_view name) {
        // A linear search in which the first match wins. An unknown name records a failure and
        // gives 0, so the test carries on with the first entry and may report follow-up failures.
        for (std::uint64_t i = 0; i < file.entry_count(); ++i) {
            if (file.entry_info(i).name == name) {
                return i;
            }
        }
        ADD_FAILURE() << "no entry " << name;
        return 0;
    }

    fs::path dir_;
    fs::path apk_;
};

TEST_F(ZipFileTest, StoredLibraryIsAViewOfTheSameBytesUnzipGives) {
    const zip_file_t file = zip_file_open(apk_);
    const std::uint64_t index = index_of(file, "lib/arm64/libfoo.so");
    const zip_entry_info_t info = zip_entry_info(file, index);
    EXPECT_EQ(info.index, index);
    EXPECT_TRUE(info.has_name);
    EXPECT_FALSE(info.compressed);
    EXPECT_FALSE(info.encrypted);
    EXPECT_EQ(info.size, library_bytes().size());

    const std::string expected = run("unzip -p " + quote(apk_) + " lib/arm64/libfoo.so");
    // Confirms the reference itself before the reader is measured against it; a broken archive
    // stops the test here.
    ASSERT_EQ(expected, library_bytes());
    const std::span<const std::uint8_t> view = zip_stored_entry_data(file, index);
    EXPECT_EQ(view.size(), info.size);
    EXPECT_EQ(view_text(view), expected);

    // The offset is where the view starts in the archive file itself.
    const std::uint64_t offset = zip_stored_entry_offset(file, index);
    const std::string archive = read_all(apk_);
    // Compares against the raw file, so an offset that pointed at the entry's local header instead
    // of its data would fail.
    EXPECT_EQ(archive.substr(offset, expected.size()), expected);
}

TEST_F(ZipFileTest, DirectoriesAndCompressedEntriesHaveNoView) {
    const zip_file_t file(apk_);
    EXPECT_EQ(zip_entry_count(file), 4U);  // lib/, lib/arm64/, the library, the text
    for (const char* name : {"lib/", "lib/arm64/", "assets/readme.txt"}) {
        const std::uint64_t index = index_of(file, name);
        // An empty view and offset 0 together mean that there is no view. Offset 0 cannot be
        // mistaken for a real position, because a local header comes before an entry's data.
        EXPECT_TRUE(zip_stored_entry_data(file, index).empty()) << name;
        EXPECT_EQ(zip_stored_entry_offset(file, index), 0U) << name;
    }
    EXPECT_TRUE(zip_entry_info(file, index_of(file, "assets/readme.txt")).compressed);
}

TEST_F(ZipFileTest, CompressedEntryStreamsAndExtractsLikeUnzip) {
    const zip_file_t file(apk_);
    const std::uint64_t index = index_of(file, "assets/readme.txt");
    const std::string expected = run("unzip -p " + quote(apk_) + " assets/readme.txt");

    zip_entry_handle_t entry = zip_open_entry(file, index);
    ASSERT_TRUE(entry);
    std::string streamed;
    std::array<char, 1000> buffer{};
    zip_int64_t got = 0;
    // The text is 64890 bytes, so this takes at least 65 reads and covers carrying on in the
    // middle of an entry. The loop ends on 0 at the end or on a negative error, and an error then
    // shows as a shortened text below.
    while ((got = zip_fread(entry.get(), buffer.data(), buffer.size())) > 0) {
        streamed.append(buffer.data(), static_cast<std::size_t>(got));
    }
    EXPECT_EQ(streamed, expected);

    fs::create_directories(dir_ / "out");
    const fs::path written = file.extract_entry(index, dir_ / "out");
    EXPECT_EQ(written, dir_ / "out" / "assets" / "readme.txt");
    EXPECT_EQ(read_all(written), expected);
    // An existing file is never overwritten.
    EXPECT_THROW((void)file.extract_entry(index, dir_ / "out"), std::system_error);
    // Read again after the refusal, to show that the failed attempt neither emptied nor changed
    // the file.
    EXPECT_EQ(read_all(written), expected);
}

/// The little-endian 32-bit value at `at`.
std::uint32_t le32(const std::string& bytes, std::size_t at) {
    // Each byte passes through unsigned char first; a plain char of 0x80 or above could be
    // negative and set all the higher bits. The caller must make sure that four bytes exist at the
    // position.
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24);
}

// Overwrites four bytes in place, lowest first, and leaves the length alone: 1000 is 0x3E8 and
// becomes E8 03 00 00.
void put_le32(std::string& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes[at + static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

TEST_F(ZipFileTest, AStoredEntryWithADataDescriptorEndsAfterTheDescriptor) {
    // The zip program writes a descriptor after the data with -fd, with its
    // signature: 16 bytes. Without the optional signature it is 12 bytes.
    const std::string data = library_bytes();
    write_file(dir_ / "d" / "libbar.so", data);
    run("cd " + quote(dir_ / "d") + " && zip -q -0 -fd " + quote(dir_ / "fd.zip") + " libbar.so");
    std::string unsigned_descriptor = read_all(dir_ / "fd.zip");
    {
        const std::size_t signature = unsigned_descriptor.find(std::string("PK\x07\x08", 4));
        ASSERT_NE(signature, std::string::npos);
        unsigned_descriptor.erase(signature, 4);
        // Searched from the back, because the end record is the last structure in the file.
        const std::size_t end_record = unsigned_descriptor.rfind(std::string("PK\x05\x06", 4));
        ASSERT_NE(end_record, std::string::npos);
        // The field 16 bytes into the end record holds the offset of the central directory.
        // Removing the signature moved that directory 4 bytes towards the start, so the offset
        // must drop by 4 as well. The entry's own local header lies before the cut and keeps its
        // place.
        put_le32(unsigned_descriptor, end_record + 16, le32(unsigned_descriptor, end_record + 16) - 4);
        write_file(dir_ / "fd12.zip", unsigned_descriptor);
    }
    // Shows that the patched archive is still one unzip accepts, so a failure below points at the
    // reader.
    ASSERT_EQ(run("unzip -p " + quote(dir_ / "fd12.zip") + " libbar.so"), data);

    struct case_t {
        const char* archive;
        std::size_t descriptor;
    };
    for (const case_t& c : {case_t{"fd.zip", 16}, case_t{"fd12.zip", 12}}) {
        SCOPED_TRACE(c.archive);
        const zip_file_t file(dir_ / c.archive);
        ASSERT_EQ(file.entry_count(), 1U);
        const std::span<const std::uint8_t> view = file.stored_entry_data(0);
        // The view covers the data and the descriptor behind it: 70007 + 16 = 70023 bytes for
        // fd.zip and 70007 + 12 = 70019 for fd12.zip.
        ASSERT_EQ(view.size(), data.size() + c.descriptor);
        EXPECT_EQ(view_text(view).substr(0, data.size()), data);
        const std::string archive = read_all(dir_ / c.archive);
        const std::uint64_t offset = file.stored_entry_offset(0);
        EXPECT_EQ(archive.substr(offset, view.size()), view_text(view));
        // What follows the view is the central directory.
        EXPECT_EQ(le32(archive, offset + view.size()), 0x02014b50U);
    }
}

TEST_F(ZipFileTest, AnEntryThatInflatesPastItsDeclaredSizeIsNotWrittenOut) {
    // A compressed entry of 4 MiB of zeros whose headers declare 1000 bytes.
    const std::string zeros(4 * 1024 * 1024, '\0');
    {
        int error = 0;
        ::zip_t* archive = zip_open((dir_ / "bomb.zip").c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
        ASSERT_NE(archive, nullptr);
        // The source borrows the zeros, so the string is declared outside this block and outlives
        // the close.
        zip_source_t* source = zip_source_buffer(archive, zeros.data(), zeros.size(), 0);
        ASSERT_GE(zip_file_add(archive, "zeros.bin", source, 0), 0);
        ASSERT_EQ(zip_close(archive), 0);
    }
    std::string bytes = read_all(dir_ / "bomb.zip");
    const std::size_t local = bytes.find(std::string("PK\x03\x04", 4));
    const std::size_t central = bytes.find(std::string("PK\x01\x02", 4));
    ASSERT_EQ(local, 0U);
    ASSERT_NE(central, std::string::npos);
    // Checks that offset 24 really is the uncompressed size, here 4194304, before it is
    // overwritten.
    ASSERT_EQ(le32(bytes, central + 24), zeros.size());
    // The size is kept twice, 22 bytes into the local header and 24 bytes into the central one.
    // Both are changed so that the headers agree and only inflating the data reveals the mismatch.
    put_le32(bytes, local + 22, 1000);
    put_le32(bytes, central + 24, 1000);
    write_file(dir_ / "bomb.zip", bytes);

    const zip_file_t file(dir_ / "bomb.zip");
    EXPECT_EQ(file.entry_info(0).size, 1000U);
    fs::create_directories(dir_ / "out");
    try {
        (void)file.extract_entry(0, dir_ / "out");
        FAIL() << "extracted an entry past its declared size";
    } catch (const zip_exception_t& error) {
        EXPECT_EQ(error.code().value(), 21);
        EXPECT_TRUE(std::string(error.what()).ends_with(": Zip archive inconsistent")) << error.what();
    }
    // Nothing may remain, not even the part inflated before the limit was passed.
    EXPECT_TRUE(fs::is_empty(dir_ / "out"));
}

TEST_F(ZipFileTest, ExtractionThatWouldEatTheFreeSpaceReserveIsRefused) {
    fs::create_directories(dir_ / "out");
    // Even one byte must leave the reserve untouched, so this needs a temporary directory with
    // more than 256 MiB available.
    EXPECT_NO_THROW(ensure_free_space_for(dir_ / "out", 1));
    const fs::space_info space = fs::space(dir_ / "out");
    try {
        // Asks for more than is available by the full reserve. Space that other programs free
        // between the two calls would have to exceed 512 MiB to change the outcome.
        ensure_free_space_for(dir_ / "out", space.available + extraction_free_space_reserve);
        FAIL() << "no refusal";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::no_space_on_device);
        const std::string text = error.what();
        // Only the start is compared, because a system_error may add the description of its code
        // after the given text.
        EXPECT_TRUE(text.starts_with("Writing " + std::to_string(space.available + extraction_free_space_reserve) +
                                     " bytes into \"" + (dir_ / "out").string() +
                                     "\" would leave less than the reserve of 268435456 bytes free there"))
            << text;
    }
    EXPECT_THROW(ensure_free_space_for(dir_ / "missing", 1), std::system_error);
}

TEST_F(ZipFileTest, TextFileIsNotAZipArchive) {
    write_file(dir_ / "notes.txt", "just some text, not an archive\n");
    try {
        const zip_file_t file(dir_ / "notes.txt");
        FAIL() << "expected a zip exception";
    } catch (const zip_exception_t& error) {
        EXPECT_EQ(std::string(error.what()), (dir_ / "notes.txt").string() + ": Not a zip archive");
        EXPECT_EQ(error.code().value(), 19);
        // Error categories are identified by address, so the exception must carry the very object
        // that zip_category() returns.
        EXPECT_EQ(&error.code().category(), &zip_category());
    }
}

TEST_F(ZipFileTest, MissingFileIsASystemError) {
    // A file that cannot be opened is reported as a stream failure, distinct from the
    // zip_exception_t raised for a file that opens but is no archive.
    EXPECT_THROW(zip_file_t(dir_ / "missing.zip"), std::ios_base::failure);
}

TEST_F(ZipFileTest, IndexOutOfRangeIsAnUnexpectedError) {
    const zip_file_t file(apk_);
    try {
        (void)file.entry_info(1000);
        FAIL() << "expected a zip exception";
    } catch (const zip_exception_t& error) {
        // The archive opened normally, so the error comes from the lookup; it still names the
        // archive's path.
        EXPECT_EQ(std::string(error.what()), apk_.string() + ": Unexpected error code");
    }
}

TEST_F(ZipFileTest, MovedArchiveStaysUsable) {
    zip_file_t first(apk_);
    // From here only the new object is used; entry lookup and the stored view must both work
    // through it.
    zip_file_t second = std::move(first);
    const std::uint64_t index = index_of(second, "lib/arm64/libfoo.so");
    EXPECT_EQ(view_text(second.stored_entry_data(index)), library_bytes());
}

TEST_F(ZipFileTest, EntriesThatLeaveTheDirectoryAreRefusedAndNothingIsWritten) {
    struct case_t {
        const char* name;
        bool symlink;
    };
    // The names climb out directly, climb out after first going down, use backslashes, or are
    // absolute; the last two entries are a symbolic link and a folder name that carries data.
    const case_t cases[] = {
        {"../../x.so", false},
        {"lib/../../x.so", false},
        {"..\\..\\x.so", false},
        {"/tmp/absolute-x.so", false},
        {"lib/link.so", true},
        {"dir/", false},
    };
    for (const case_t& c : cases) {
        const fs::path archive = dir_ / "crafted.zip";
        make_crafted_archive(archive, c.name, "payload", c.symlink);
        // The target lies two levels down so that an escape would land where the checks look:
        // "../../x.so" would reach extract/x.so and "lib/../../x.so" would reach
        // extract/deep/x.so.
        const fs::path base = dir_ / "extract" / "deep" / "target";
        fs::remove_all(dir_ / "extract");
        fs::create_directories(base);
        const zip_file_t file(archive);
        ASSERT_EQ(file.entry_count(), 1U);
        try {
            (void)file.extract_entry(0, base);
            ADD_FAILURE() << "extracted " << c.name;
        } catch (const zip_exception_t& error) {
            EXPECT_EQ(error.code().value(), 18) << c.name;
            EXPECT_TRUE(std::string(error.what()).starts_with(archive.string() + ": entry \"" + c.name + "\""))
                << error.what();
        }
        // Nothing anywhere below the scratch folder but the empty target.
        for (const auto& entry : fs::recursive_directory_iterator(dir_ / "extract")) {
            EXPECT_TRUE(entry.is_directory()) << c.name << " wrote " << entry.path();
        }
        EXPECT_FALSE(fs::exists(dir_ / "extract" / "x.so")) << c.name;
        // This path is outside the scratch folder, so the walk above cannot see it. A file already
        // there from elsewhere would fail the test too.
        EXPECT_FALSE(fs::exists("/tmp/absolute-x.so")) << c.name;
    }
}

TEST_F(ZipFileTest, SymbolicLinkFolderOnTheWayIsNotFollowed) {
    // The link is once the direct parent of the file and once further up, above a folder that
    // extraction would have to create.
    for (const char* name : {"sub/x.so", "sub/deeper/x.so"}) {
        const fs::path archive = dir_ / "crafted.zip";
        make_crafted_archive(archive, name, "payload");
        const fs::path base = dir_ / "target";
        // Removing the target deletes the link in it but not what the link points to, so the other
        // folder is cleared separately.
        fs::remove_all(base);
        fs::remove_all(dir_ / "elsewhere");
        fs::create_directories(base);
        fs::create_directories(dir_ / "elsewhere");
        fs::create_directory_symlink(dir_ / "elsewhere", base / "sub");
        const zip_file_t file(archive);
        EXPECT_THROW((void)file.extract_entry(0, base), zip_exception_t) << name;
        // Also catches a "deeper" folder made through the link before the refusal.
        EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere")) << name;
    }
}

TEST_F(ZipFileTest, NestedStoredEntryIsExtractedIntoNewFolders) {
    const zip_file_t file(apk_);
    // Only the top folder exists beforehand; lib and arm64 have to be made by the extraction.
    fs::create_directories(dir_ / "out");
    const fs::path written = file.extract_entry(index_of(file, "lib/arm64/libfoo.so"), dir_ / "out");
    EXPECT_EQ(written, dir_ / "out" / "lib" / "arm64" / "libfoo.so");
    EXPECT_EQ(read_all(written), run("unzip -p " + quote(apk_) + " lib/arm64/libfoo.so"));
}

TEST(ZipErrorCategory, NamesAndMessages) {
    EXPECT_STREQ(zip_category().name(), "libzip::errno");
    struct case_t {
        int code;
        const char* message;
    };
    // Codes 1 and 32 are the outermost ones here with a text of their own; 0, 33 and the negative
    // code get the general text.
    const case_t cases[] = {
        {0, "Unexpected error code"},       {-1, "Unexpected error code"},
        {1, "Multi-disk zip archives not supported"},
        {11, "Can't open file"},            {19, "Not a zip archive"},
        {21, "Zip archive inconsistent"},   {32, "Operation cancelled"},
        {33, "Unexpected error code"},
    };
    for (const case_t& c : cases) {
        EXPECT_EQ(zip_category().message(c.code), c.message) << c.code;
    }
    // The code stays in its own category and is not mapped to a generic errno condition.
    EXPECT_EQ(zip_category().default_error_condition(19), std::error_condition(19, zip_category()));
    const zip_exception_t error(21, "some.apk");
    EXPECT_STREQ(error.what(), "some.apk: Zip archive inconsistent");
}

}  // namespace
}  // namespace corlith::zip
