/*
 * Checks that compressed debug sections inflated before a reader asks for them change nothing in
 * what is read. A sections_inflated_ahead_t gets a callable giving the files; after wait(),
 * queued() is compared with what compressed_sections() finds in the same image, and taken() with
 * what reading used up. The object is never passed to a reader: read_dwarf and
 * detail::inflate_section find the live ones themselves, so it must stay in scope while a test
 * reads. Reference results come from reading with no such object alive or from
 * detail::inflate_section_now. The last test covers files_read_by_extraction, which chooses and
 * orders the files.
 */
#include "elfdwarf/inflate_ahead.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <llvm/BinaryFormat/ELF.h>
#include <llvm/Object/ObjectFile.h>
#include <llvm/Support/Compression.h>

#include "elfdwarf/detail/debug_contexts.h"
#include "elfdwarf/image_file.h"
#include "modules/elfdwarf/src/testing/dwarf_outline.h"
#include "modules/elfdwarf/src/testing/elf_fixtures.h"

namespace corlith::elfdwarf {
namespace {

using testing::fixtures_t;
using testing::run_command;

/// A copy of the fixture library with its debug sections compressed by
/// `compression`, made once per name.
std::filesystem::path compressed_library(const std::string& name, const std::string& compression,
                                         const std::string& flags = "-fdebug-macro") {
    const std::filesystem::path plain = fixtures_t::get().shared_object(name, "x86_64-linux-gnu", flags);
    // The file name carries the name and the compression but not the flags. A second call with the
    // same name and other flags would get the image made first, so a build with different flags
    // needs a name of its own.
    const std::filesystem::path image = fixtures_t::get().path("lib" + name + "-ahead-" + compression + ".so");
    if (!std::filesystem::exists(image)) {
        run_command("llvm-objcopy-22 --compress-debug-sections=" + compression + " " + plain.string() + " " +
                    image.string());
    }
    return image;
}

std::vector<std::string> compressions() {
    // zlib is taken for granted, while zstd is added only when the LLVM in use was built with it.
    std::vector<std::string> found = {"zlib"};
    if (llvm::compression::zstd::isAvailable()) {
        found.emplace_back("zstd");
    }
    return found;
}

const auto read_dwarf = testing::read_dwarf_outline;

/// The compressed sections of an image that reading inflates first: (name,
/// compressed bytes).
std::vector<std::pair<std::string, std::string>> compressed_sections(const std::filesystem::path& image) {
    std::vector<std::pair<std::string, std::string>> sections;
    // The file must stay mapped for the whole loop, because names and contents are views into it.
    // The strings returned are copies and outlive it.
    const mapped_image_file_t file = open_image_file(image);
    for (const llvm::object::SectionRef& section : file.image.object->sections()) {
        llvm::Expected<llvm::StringRef> name = section.getName();
        llvm::Expected<llvm::StringRef> contents = section.getContents();
        if (!name || !contents) {
            ADD_FAILURE() << "unreadable section in " << image;
            // Either of the two may have failed. takeError() on the one that succeeded gives a
            // success value, which consumeError() accepts, so both are settled without asking
            // which it was. LLVM builds with error checking on abort when an Expected is destroyed
            // unchecked.
            llvm::consumeError(name.takeError());
            llvm::consumeError(contents.takeError());
            continue;
        }
        // Drops the leading dots and underscores, so ".debug_info" and "__debug_info" both become
        // "debug_info". For a name of nothing else the search gives npos, which min() turns into
        // the size, leaving an empty name.
        const llvm::StringRef plain = name->substr(std::min(name->find_first_not_of("._"), name->size()));
        // This choice has to match what the code under test queues, since the tests compare
        // queued() with the number of entries returned here.
        if (section.isCompressed() &&
            (plain == "debug_info" || plain == "debug_types" || detail::read_with_units(plain))) {
            sections.emplace_back(name->str(), contents->str());
        }
    }
    return sections;
}

sections_inflated_ahead_t::file_list_t listing(std::vector<std::filesystem::path> files) {
    // The closure owns the list, so it does not depend on the caller's vector. It hands out a copy
    // and can be called more than once.
    return [files = std::move(files)] { return files; };
}

// Reading an image whose sections were inflated ahead takes them, and
// gives what reading it without them gives.
TEST(InflateAhead, ReadingTakesTheSectionsAndGetsTheSameDwarf) {
    for (const std::string& compression : compressions()) {
        SCOPED_TRACE(compression);
        const std::filesystem::path image = compressed_library("ahead", compression);
        // Read before any sections are inflated ahead, so this is the reader's own result. The two
        // checks below keep a pair of empty outlines from passing as equal.
        const auto expected = read_dwarf(image);
        ASSERT_FALSE(std::get<0>(expected).empty());
        ASSERT_FALSE(std::get<1>(expected).empty());

        sections_inflated_ahead_t ahead(listing({image}));
        ahead.wait();
        // Units, abbreviations, strings and lines at least, and not the
        // macros, which are read only when asked for.
        EXPECT_GE(ahead.queued(), 4u);
        EXPECT_EQ(ahead.queued(), compressed_sections(image).size());
        EXPECT_EQ(read_dwarf(image), expected);
        // Every section inflated ahead is one the reading inflates first.
        EXPECT_EQ(ahead.taken(), ahead.queued());
    }
}

// A section is taken only for the same name, byte order, word size and
// compressed bytes; in every other case the reader's own inflation of what
// it reads is what it gets.
TEST(InflateAhead, OnlyTheSameCompressedBytesAreTaken) {
    const std::filesystem::path image = compressed_library("ahead", "zlib");
    const std::vector<std::pair<std::string, std::string>> sections = compressed_sections(image);
    ASSERT_FALSE(sections.empty());
    struct case_t {
        const char* name;
        // Changes what the reader asks for, not the file: the sections held are inflated from the
        // unchanged image in every case.
        std::function<void(std::string& name, std::string& bytes, bool& little_endian, bool& wide)> change;
        bool taken;
    };
    // Elf64_Chdr takes 24 bytes, so offset 25 is the second byte of the zlib stream. Flipping a
    // bit there breaks the stream's header check, and a change to the last byte falls in its
    // closing checksum.
    const std::vector<case_t> cases = {
        {"the same section", [](std::string&, std::string&, bool&, bool&) {}, true},
        {"its last byte changed", [](std::string&, std::string& bytes, bool&, bool&) { bytes.back() ^= 0x01; },
         false},
        {"a byte of its stream's start changed",
         [](std::string&, std::string& bytes, bool&, bool&) { bytes[sizeof(llvm::ELF::Elf64_Chdr) + 1] ^= 0x40; },
         false},
        {"one byte more", [](std::string&, std::string& bytes, bool&, bool&) { bytes.push_back('\0'); }, false},
        {"one byte less", [](std::string&, std::string& bytes, bool&, bool&) { bytes.pop_back(); }, false},
        {"another name", [](std::string& name, std::string&, bool&, bool&) { name += "_other"; }, false},
        {"the name in capitals",
         [](std::string& name, std::string&, bool&, bool&) {
             // toupper() is undefined for negative values other than EOF, so the characters are
             // passed as unsigned char.
             std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
         },
         false},
        {"the other byte order", [](std::string&, std::string&, bool& little, bool&) { little = !little; }, false},
        {"the other word size", [](std::string&, std::string&, bool&, bool& wide) { wide = !wide; }, false},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        // A new object for each case, because a section that was taken is gone for the cases after
        // it.
        sections_inflated_ahead_t ahead(listing({image}));
        ahead.wait();
        ASSERT_EQ(ahead.queued(), sections.size());
        for (const auto& [section_name, section_bytes] : sections) {
            SCOPED_TRACE(section_name);
            std::string name = section_name;
            std::string bytes = section_bytes;
            // These two values describe the x86_64 fixture, so a case that leaves them alone asks
            // for what was queued.
            bool little_endian = true;
            bool wide = true;
            c.change(name, bytes, little_endian, wide);
            // The count runs on over all sections of a case, so only its growth tells about this
            // one.
            const std::size_t before = ahead.taken();
            // Inflated from the changed request itself: a damaged stream is compared with the
            // error it gives on its own, not with the good section. The count is checked after
            // both calls, so it also shows that this one takes nothing.
            const detail::inflated_section_t expected =
                detail::inflate_section_now(name, bytes, little_endian, wide);
            const detail::inflated_section_t got = detail::inflate_section(name, bytes, little_endian, wide);
            EXPECT_EQ(ahead.taken(), before + (c.taken ? 1 : 0));
            EXPECT_EQ(got.error, expected.error);
            EXPECT_TRUE(got.bytes.str() == expected.bytes.str()) << "the bytes differ";
            // Taken once: the next read inflates on its own.
            const detail::inflated_section_t again = detail::inflate_section(name, bytes, little_endian, wide);
            EXPECT_EQ(ahead.taken(), before + (c.taken ? 1 : 0));
            EXPECT_TRUE(again.bytes.str() == expected.bytes.str());
        }
    }
}

// A file replaced after its sections were inflated (as a search replaces
// a debug file it finds again) is read as the new file.
TEST(InflateAhead, AFileReplacedAfterwardsIsReadAsTheNewOne) {
    const std::filesystem::path first = compressed_library("ahead", "zlib");
    // The prefix map turns a path such as /tmp/a.c into /elsewhere/tmp/a.c, so the debug
    // information of the two builds differs though the options are otherwise the same.
    const std::filesystem::path second =
        compressed_library("ahead-other", "zlib", "-fdebug-macro -fdebug-prefix-map=/=/elsewhere/");
    const std::filesystem::path image = fixtures_t::get().path("libahead-replaced.so");
    std::filesystem::copy_file(first, image, std::filesystem::copy_options::overwrite_existing);
    sections_inflated_ahead_t ahead(listing({image}));
    ahead.wait();
    ASSERT_GT(ahead.queued(), 0u);
    const std::filesystem::path staged = fixtures_t::get().path(".libahead-replaced.so.tmp");
    std::filesystem::copy_file(second, staged, std::filesystem::copy_options::overwrite_existing);
    // The staged copy is complete before the rename, which points the name at another inode. The
    // old file's bytes stay as they were for whoever still has it mapped; writing over it in place
    // would change them.
    std::filesystem::rename(staged, image);
    const auto expected = read_dwarf(second);
    // taken() is not checked here: a section with equal bytes in both builds may rightly be taken,
    // and only the result has to be that of the new file.
    EXPECT_EQ(read_dwarf(image), expected);
    EXPECT_NE(read_dwarf(first), expected) << "the two builds must differ for this test to mean anything";
}

// Paths that are no readable ELF file are passed over, a FIFO without
// waiting for a writer; a file listed twice, or under two names, is
// inflated once; the limits hold.
TEST(InflateAhead, WhatIsQueued) {
    const std::filesystem::path image = compressed_library("ahead", "zlib");
    const std::size_t sections = compressed_sections(image).size();
    ASSERT_GT(sections, 0u);
    const std::filesystem::path directory = fixtures_t::get().path("ahead-odd");
    std::filesystem::create_directories(directory);
    const std::filesystem::path empty = directory / "empty";
    std::ofstream(empty).close();
    const std::filesystem::path text = directory / "text";
    std::ofstream(text) << "not an image";
    const std::filesystem::path fifo = directory / "fifo";
    // mkfifo() and create_symlink() fail when the name exists, so leftovers of an earlier run are
    // removed first.
    std::filesystem::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::filesystem::path link = directory / "link";
    std::filesystem::remove(link);
    std::filesystem::create_symlink(image, link);
    // A separate file with the same bytes, so neither its path nor its inode tells that it repeats
    // the image.
    const std::filesystem::path copy = directory / "copy";
    std::filesystem::copy_file(image, copy, std::filesystem::copy_options::overwrite_existing);

    std::uint64_t largest = 0;
    std::uint64_t total = 0;
    for (const auto& [name, bytes] : compressed_sections(image)) {
        // The limits below are derived from the inflated sizes. With sizes 50, 30 and 20, a
        // section limit of 49 leaves out the first alone, provided no other has its size. A total
        // limit of 99 admits two in whatever order they come and has no room for the third.
        const std::uint64_t size = detail::inflate_section_now(name, bytes, true, true).bytes.size();
        largest = std::max(largest, size);
        total += size;
    }
    struct case_t {
        const char* name;
        std::vector<std::filesystem::path> files;
        std::uint64_t section_limit;
        std::uint64_t total_limit;
        std::size_t queued;
    };
    // Not unbounded: the default total limit stands in for both limits, and the fixture fits
    // within it.
    const std::uint64_t no_limit = sections_inflated_ahead_t::default_total_limit;
    const std::vector<case_t> cases = {
        {"nothing", {}, no_limit, no_limit, 0},
        {"files that are no image",
         {directory / "missing", directory, empty, text, fifo},
         no_limit,
         no_limit,
         0},
        {"the image among them", {directory / "missing", fifo, image, text}, no_limit, no_limit, sections},
        {"the image, a link to it and a copy", {image, link, copy, image}, no_limit, no_limit, sections},
        {"the largest section over the section limit", {image}, largest - 1, no_limit, sections - 1},
        {"everything over the total limit", {image}, no_limit, total - 1, sections - 1},
        {"no room at all", {image}, no_limit, 0, 0},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        sections_inflated_ahead_t ahead(listing(c.files), 2, c.section_limit, c.total_limit);
        ahead.wait();
        EXPECT_EQ(ahead.queued(), c.queued);
        // Nothing reads while the object lives, so queueing alone must not count as taking.
        EXPECT_EQ(ahead.taken(), 0u);
    }
}

// The copies of the compressed bytes count against the limits as well: a
// file whose sections claim to inflate to one byte each holds no more than
// the limits allow, each section on its own and all of them together.
TEST(InflateAhead, CompressedBytesCountAgainstTheLimits) {
    const std::filesystem::path image = compressed_library("ahead", "zlib");
    const std::vector<std::pair<std::string, std::string>> found = compressed_sections(image);
    ASSERT_GT(found.size(), 1u);
    std::string bytes;
    {
        std::ifstream in(image, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::uint64_t largest = 0;
    std::uint64_t total = 0;
    std::size_t at_largest = 0;
    for (const auto& [name, contents] : found) {
        // The ELF64 compression header: type, reserved, then the size the
        // section inflates to, little-endian here.
        const std::size_t offset = bytes.find(contents);
        ASSERT_NE(offset, std::string::npos) << name;
        ASSERT_GE(contents.size(), sizeof(llvm::ELF::Elf64_Chdr)) << name;
        // The length is given because the literal holds zero bytes. Without it the string would
        // end after one byte, and replace() would shorten the file by seven and shift everything
        // behind.
        bytes.replace(offset + 8, 8, std::string("\x01\0\0\0\0\0\0\0", 8));
        // Counts the sections sharing the largest size. For 40, 70, 70 the count is 1, starts
        // again at 1 with the new largest, then becomes 2, and the check after the loop fails.
        // With two of that size, a limit one byte lower would leave out both.
        at_largest += contents.size() == largest ? 1 : 0;
        if (contents.size() > largest) {
            largest = contents.size();
            at_largest = 1;
        }
        total += contents.size();
    }
    ASSERT_EQ(at_largest, 1u) << "the largest section must be alone in its size";
    const std::filesystem::path claiming = fixtures_t::get().path("libahead-claims-one-byte.so");
    std::ofstream(claiming, std::ios::binary | std::ios::trunc) << bytes;

    struct case_t {
        const char* name;
        std::uint64_t section_limit;
        std::uint64_t total_limit;
        std::size_t queued;
    };
    const std::uint64_t no_limit = sections_inflated_ahead_t::default_total_limit;
    // In the last case the total limit is one byte per section, enough for the sizes claimed. The
    // header alone is 24 bytes, so with 8 sections and a limit of 8 not even one fits.
    const std::vector<case_t> cases = {
        {"within both limits", no_limit, no_limit, found.size()},
        {"the largest stream over the section limit", largest - 1, no_limit, found.size() - 1},
        {"the streams over the total limit", no_limit, total - 1, found.size() - 1},
        {"room for the inflated bytes only", no_limit, found.size(), 0},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        sections_inflated_ahead_t ahead(listing({claiming}), 2, c.section_limit, c.total_limit);
        ahead.wait();
        EXPECT_EQ(ahead.queued(), c.queued);
    }
}

// Going before anything was taken stops the threads and frees the
// sections (the sanitizers see a leak or a thread left running); reading
// afterwards, and reading while two live objects hold the same sections,
// gives the reader's own bytes.
TEST(InflateAhead, GoingEarlyAndTwoAtOnce) {
    const std::filesystem::path image = compressed_library("ahead", "zlib");
    const auto expected = read_dwarf(image);
    for (int i = 0; i < 8; ++i) {
        // The second argument cycles through 1, 2 and 3. There is no wait(), so the destructor may
        // run at any stage of the work; the yield on odd rounds varies when it does.
        sections_inflated_ahead_t ahead(listing({image, image, image}), static_cast<std::size_t>(1 + i % 3));
        if (i % 2 == 1) {
            std::this_thread::yield();
        }
    }
    EXPECT_EQ(read_dwarf(image), expected);
    {
        sections_inflated_ahead_t one(listing({image}));
        sections_inflated_ahead_t two(listing({image}));
        one.wait();
        two.wait();
        // Sized before the threads start, so the references they hold stay valid, and each thread
        // writes only its own element.
        std::vector<testing::dwarf_outline_t> results(4);
        std::vector<std::thread> readers;
        for (auto& result : results) {
            readers.emplace_back([&result, &image] { result = read_dwarf(image); });
        }
        for (std::thread& reader : readers) {
            reader.join();
        }
        for (const auto& result : results) {
            EXPECT_EQ(result, expected);
        }
        // Four readers ask for every section and two copies of each are held. With 5 sections that
        // is 20 requests for 10 held copies: 10 are taken, and the other requests are inflated by
        // the readers.
        EXPECT_EQ(one.taken() + two.taken(), one.queued() + two.queued());
    }
}

// The files a capture's extraction reads: its images and debug files, and
// the debug file of an image's build id in a search directory, largest
// first and each once.
TEST(InflateAhead, FilesReadByTheExtraction) {
    const std::filesystem::path root = fixtures_t::get().path("ahead-capture");
    // The copy below does not overwrite, and files left from an earlier run would show up in the
    // lists.
    std::filesystem::remove_all(root);
    const analysis::capture_directory_t capture(root);
    // Creates the parent directories too, the images directory among them, which the files below
    // need.
    std::filesystem::create_directories(capture.debug_files_directory());
    const std::filesystem::path image = compressed_library("ahead", "zlib");
    std::filesystem::copy_file(image, capture.images_directory() / "libahead.so");
    // The sizes settle the expected order: the library, then 1000 bytes, 100 for the file found by
    // build id, and 1 for this one. The empty file and the directory must not be listed.
    std::ofstream(capture.images_directory() / "small") << "x";
    std::ofstream(capture.images_directory() / "empty").close();
    std::ofstream(capture.debug_files_directory() / "libahead.so.debug") << std::string(1000, 'd');
    std::filesystem::create_directories(capture.images_directory() / "a-directory");

    const std::optional<debug_identity_t> identity = read_debug_identity(open_image_file(image).image);
    ASSERT_TRUE(identity && identity->build_id.size() > 2) << "the fixture has no build id";
    const std::string hex = identity->build_id.to_hex_string();
    const std::filesystem::path search = fixtures_t::get().path("ahead-search");
    // The first byte of the build id names the directory and the rest the file: abcdef12 gives
    // .build-id/ab/cdef12.debug. This is why the id must be longer than two bytes above.
    const std::filesystem::path by_id = search / ".build-id" / hex.substr(0, 2) / (hex.substr(2) + ".debug");
    std::filesystem::create_directories(by_id.parent_path());
    std::ofstream(by_id) << std::string(100, 'i');

    EXPECT_EQ(files_read_by_extraction(capture, {}),
              (std::vector<std::filesystem::path>{capture.images_directory() / "libahead.so",
                                                  capture.debug_files_directory() / "libahead.so.debug",
                                                  capture.images_directory() / "small"}));
    // A search directory that does not exist is passed over, and one given twice adds its file
    // once.
    EXPECT_EQ(files_read_by_extraction(capture, {fixtures_t::get().path("no-such-search"), search, search}),
              (std::vector<std::filesystem::path>{capture.images_directory() / "libahead.so",
                                                  capture.debug_files_directory() / "libahead.so.debug", by_id,
                                                  capture.images_directory() / "small"}));
    // Without images there is no build id to look up, so the search directory adds nothing.
    EXPECT_TRUE(files_read_by_extraction(analysis::capture_directory_t(root / "none"), {search}).empty());
}

}  // namespace
}  // namespace corlith::elfdwarf
