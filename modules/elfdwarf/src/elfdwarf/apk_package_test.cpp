/*
 * Runs process_apk over packages made with zip or Python and checks which entries reach image
 * processing, with which bytes and offsets, and what is left behind in the temporary directory.
 * The apk_test fixture owns the directory tree, redirects TMPDIR and captures the log, while its
 * context() gives process_apk a callback that records what it receives. A test stages files, zips
 * them, runs process_apk and then compares the records, the warnings and the state of tmp_.
 * Records and log texts pile up over several runs within a test, so a test clears whichever of
 * them it wants to count afresh.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <regex>
#include <vector>

#include "core/logging/recording_log_sink.h"
#include "core/mapped_file.h"
#include "elfdwarf/apk_so_extractor.h"
#include "modules/elfdwarf/src/testing/elf_fixtures.h"

namespace corlith::elfdwarf {
namespace {

using testing::fixtures_t;
using testing::run_command;
using testing::write_text;

namespace fs = std::filesystem;

// What the callback saw of one image. The bytes are copied because the image's data is a view of a
// mapped package, temporary copy or substitution file, and those mappings end once process_apk has
// moved on.
struct processed_t {
    std::string image_name;
    fs::path path;
    std::string entry_name;
    std::uint64_t container_offset;
    std::vector<std::uint8_t> bytes;
    bool has_debug;
};

/// A capture with images/ and images/debug-files/, a package built from
/// files laid out under a staging directory, and TMPDIR pointed at an empty
/// directory of its own.
class apk_test : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The directory carries the name of the test, so that packages and leftovers of one test
        // stay out of the checks of another.
        root_ = fixtures_t::get().path(std::string("apk-") + info->name());
        images_ = root_ / "images";
        tmp_ = root_ / "tmp";
        fs::create_directories(images_ / "debug-files");
        fs::create_directories(tmp_);
        fs::create_directories(root_ / "stage");
        // Built before TMPDIR changes, so that the compiler's own temporary
        // files never pass through the directory under test.
        so_ = fixtures_t::get().shared_object("x64", "x86_64-linux-gnu");
        other_ = fixtures_t::get().shared_object("a64", "aarch64-linux-gnu");
        const char* previous = std::getenv("TMPDIR");
        // An unset TMPDIR is kept apart from an empty one, so that TearDown can unset the variable
        // again instead of leaving it defined as empty.
        previous_tmpdir_ = previous != nullptr ? std::optional<std::string>(previous) : std::nullopt;
        ::setenv("TMPDIR", tmp_.c_str(), 1);
        sink_guard_.emplace(&sink_);
        level_guard_.emplace(logging::log_level_t::debug);
    }
    void TearDown() override {
        // Undone in the reverse order of SetUp, while sink_, whose address the guard was given, is
        // still alive.
        level_guard_.reset();
        sink_guard_.reset();
        if (previous_tmpdir_) {
            ::setenv("TMPDIR", previous_tmpdir_->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }

    /// Places `source` at `entry` in the staging directory.
    void stage(const std::string& entry, const fs::path& source) {
        const fs::path target = root_ / "stage" / entry;
        fs::create_directories(target.parent_path());
        fs::copy_file(source, target, fs::copy_options::overwrite_existing);
    }

    /// zip `flags` of the staged entries into images/app.apk.
    fs::path zip(const std::string& flags, const std::string& entries) {
        const fs::path package = images_ / "app.apk";
        // zip runs inside the staging directory so that entry names are relative to it, such as
        // lib/x86_64/libfoo.so.
        run_command("cd " + (root_ / "stage").string() + " && zip -q " + flags + " " + package.string() + " " +
                    entries);
        return package;
    }

    // `extra` runs after the image has been recorded and its answer becomes that of the callback,
    // so false makes process_apk stop; without `extra` the walk goes on. The callback holds
    // `this`, so the context must not outlive the fixture.
    apk_entry_context_t context(std::function<bool()> extra = {}) {
        return apk_entry_context_t{images_, images_ / "debug-files", "app.apk",
                                   [this, extra](const std::string& name, image_file_t& image,
                                                 std::optional<mapped_image_file_t>& debug) {
                                       EXPECT_NE(image.object, nullptr);
                                       processed_.push_back({name, image.path, image.entry_name,
                                                             image.container_offset,
                                                             {image.data.begin(), image.data.end()},
                                                             debug.has_value()});
                                       return extra ? extra() : true;
                                   }};
    }

    // Reads through cat, so that the expected bytes do not depend on the mapping code that the
    // tests exercise.
    [[nodiscard]] std::vector<std::uint8_t> file_bytes(const fs::path& path) const {
        const std::string text = run_command("cat " + path.string());
        return {text.begin(), text.end()};
    }

    [[nodiscard]] bool tmp_is_empty() const { return fs::is_empty(tmp_); }

    fs::path root_;
    fs::path images_;
    fs::path tmp_;
    fs::path so_;
    fs::path other_;
    std::vector<processed_t> processed_;
    logging::recording_log_sink_t sink_;

private:
    std::optional<std::string> previous_tmpdir_;
    std::optional<logging::scoped_log_sink_t> sink_guard_;
    std::optional<logging::scoped_minimum_level_t> level_guard_;
};

// Stored entries are handed over as views into the package. Three files are staged and two get
// through: the suffix comparison is case-sensitive, which drops libfoo.SO, while a bare ".so" is
// just long enough to count.
TEST_F(apk_test, stored_entry_is_analysed_in_place) {
    stage("lib/x86_64/libfoo.so", so_);
    stage("lib/x86_64/libfoo.SO", so_);
    stage(".so", so_);
    const fs::path package = zip("-0 -X -r", "lib .so");
    ASSERT_TRUE(process_apk(context(), package, {}));

    ASSERT_EQ(processed_.size(), 2U) << testing::join_lines(sink_.texts(logging::log_level_t::warn));
    // The pointers refer to elements of processed_, so process_apk must not run again while the
    // map is in use.
    std::map<std::string, const processed_t*> by_entry;
    for (const auto& p : processed_) {
        by_entry[p.entry_name] = &p;
        EXPECT_EQ(p.image_name, "app.apk");
        EXPECT_EQ(p.path, package);
    }
    ASSERT_TRUE(by_entry.contains("lib/x86_64/libfoo.so"));
    ASSERT_TRUE(by_entry.contains(".so"));
    const processed_t& foo = *by_entry["lib/x86_64/libfoo.so"];

    // Local header offset + 30 + name length (no extra field with -X).
    const std::string info = run_command("zipinfo -v " + package.string());
    // The lazy match ties an entry name to the first header offset after it, which is its own.
    // [\s\S] is used because a dot would stop at the line ends between the two.
    const std::regex header(R"(Central directory entry #\d+:\s*-+\s*\n\s*\n\s*(\S+)[\s\S]*?offset of local header from start of archive:\s+(\d+))");
    std::map<std::string, std::uint64_t> local_offsets;
    for (auto it = std::sregex_iterator(info.begin(), info.end(), header); it != std::sregex_iterator(); ++it) {
        local_offsets[(*it)[1]] = std::stoull((*it)[2]);
    }
    ASSERT_TRUE(local_offsets.contains("lib/x86_64/libfoo.so")) << info;
    // The name has 20 characters, so an entry whose local header starts at 0 would have its data
    // at 0 + 30 + 20 = 50.
    EXPECT_EQ(foo.container_offset, local_offsets["lib/x86_64/libfoo.so"] + 30 + 20);
    const std::string unzipped = run_command("unzip -p " + package.string() + " lib/x86_64/libfoo.so");
    EXPECT_EQ(foo.bytes, std::vector<std::uint8_t>(unzipped.begin(), unzipped.end()));
    EXPECT_TRUE(tmp_is_empty()) << "stored entries are not copied";
}

// Without -0, zip deflates the library, so its bytes must be unpacked into a file before they can
// be mapped. The directory is inspected from inside the callback because it is gone once the entry
// is done.
TEST_F(apk_test, deflated_entry_goes_through_a_private_temporary_copy) {
    stage("lib/x86_64/libfoo.so", so_);
    const fs::path package = zip("-X -r", "lib");
    bool checked = false;
    ASSERT_TRUE(process_apk(context([&] {
                                const std::vector<fs::path> made{fs::directory_iterator(tmp_), fs::directory_iterator()};
                                EXPECT_EQ(made.size(), 1U);
                                if (made.size() == 1) {
                                    struct stat st {};
                                    EXPECT_EQ(::stat(made[0].c_str(), &st), 0);
                                    EXPECT_EQ(st.st_mode & 0777, 0700U);
                                    EXPECT_TRUE(std::regex_match(made[0].filename().string(),
                                                                 std::regex("[0-9a-f]{4}(-[0-9a-f]{4}){3}")));
                                }
                                checked = true;
                                return true;
                            }),
                            package, {}));
    // Without this, a callback that never ran would let the checks inside it pass unnoticed.
    EXPECT_TRUE(checked);
    ASSERT_EQ(processed_.size(), 1U);
    // The image starts at the beginning of the copy and has no place of its own in the package,
    // hence 0.
    EXPECT_EQ(processed_[0].container_offset, 0U);
    EXPECT_EQ(processed_[0].bytes, file_bytes(so_));
    EXPECT_TRUE(tmp_is_empty());
}

TEST_F(apk_test, parse_failure_and_cancellation_leave_no_copy) {
    const fs::path text = root_ / "text.so";
    // Plain text can be unpacked and mapped but not parsed, so this entry fails after its
    // temporary copy has been made.
    write_text(text, std::string(4096, 'x'));
    stage("lib/a/libbad.so", text);
    stage("lib/b/libfoo.so", so_);
    const fs::path package = zip("-X -r", "lib");
    ASSERT_TRUE(process_apk(context(), package, {}));
    ASSERT_EQ(processed_.size(), 1U) << "the bad entry is skipped, the next one processed";
    EXPECT_EQ(processed_[0].entry_name, "lib/b/libfoo.so");
    EXPECT_TRUE(tmp_is_empty());
    EXPECT_EQ(sink_.texts(logging::log_level_t::warn).size(), 1U);

    // Cancelled inside the copy loop of the first entry, after one chunk.
    for (int cancel_at : {2, 3}) {
        processed_.clear();
        // The counter starts anew for each limit, and the callback keeps answering true once the
        // limit is reached.
        int calls = 0;
        EXPECT_FALSE(process_apk(context(), package, [&] { return ++calls >= cancel_at; })) << cancel_at;
        EXPECT_TRUE(processed_.empty());
        EXPECT_TRUE(tmp_is_empty()) << cancel_at;
    }
    // A stop asked by the image processing ends the package.
    processed_.clear();
    // The cancel callback is empty here; the false comes from the image callback, after it has
    // recorded one image, and process_apk returns it as its own result.
    EXPECT_FALSE(process_apk(context([] { return false; }), package, {}));
    EXPECT_EQ(processed_.size(), 1U);
    EXPECT_TRUE(tmp_is_empty());
}

TEST_F(apk_test, file_that_cannot_be_mapped_skips_only_its_entry) {
    // The package itself is the first file mapped; the second fails as an
    // unreadable file does: the copy of the first (deflated) entry, or the
    // debug file of the first (stored) entry.
    struct case_t {
        const char* name;
        const char* zip_flags;
        bool debug_file_for_first_entry;
        // Files mapped by the end, counting the one that fails. Deflated: the package and the
        // copies of lib/a and lib/b make 3. Stored: the package and the debug file of lib/a make
        // 2, since lib/b is read in place and has no debug file.
        int maps;
    };
    for (const case_t& c : {case_t{"copy of a deflated entry", "-X", false, 3},
                            case_t{"debug file of a stored entry", "-0 -X", true, 2}}) {
        SCOPED_TRACE(c.name);
        // zip updates an archive that already exists, and a debug file from one case would be
        // found in the next, so each case starts from empty directories.
        fs::remove_all(root_ / "stage");
        fs::remove_all(images_);
        fs::create_directories(images_ / "debug-files");
        processed_.clear();
        sink_.clear();
        stage("lib/a/libfoo.so", so_);
        stage("lib/b/libfoo.so", so_);
        // zip keeps the order of its arguments.
        const fs::path package = zip(c.zip_flags, "lib/a/libfoo.so lib/b/libfoo.so");
        if (c.debug_file_for_first_entry) {
            fs::create_directories(images_ / "debug-files" / "app.apk" / "lib" / "a");
            // Five bytes of text are enough: a file at this path is chosen for being regular and
            // not empty, without being opened, so the failure comes later, when it is mapped.
            write_text(images_ / "debug-files" / "app.apk" / "lib" / "a" / "libfoo.debug", "debug");
        }
        int maps = 0;
        // Calls with attempt 1 are counted, so that repeated attempts at one file do not shift the
        // count. The second file gets EACCES and the others 0, which forces no error.
        detail::set_mapped_file_hooks({[&](int attempt) { return attempt == 1 && ++maps == 2 ? EACCES : 0; }, {}});
        bool finished = false;
        try {
            finished = process_apk(context(), package, {});
        } catch (...) {
            // The installed hook refers to the local `maps`, so it has to be removed on this way
            // out as well.
            detail::set_mapped_file_hooks({});
            throw;
        }
        detail::set_mapped_file_hooks({});
        EXPECT_TRUE(finished);
        EXPECT_EQ(maps, c.maps);
        ASSERT_EQ(processed_.size(), 1U);
        EXPECT_EQ(processed_[0].entry_name, "lib/b/libfoo.so");
        EXPECT_FALSE(processed_[0].has_debug);
        EXPECT_EQ(processed_[0].bytes, file_bytes(so_));
        const auto warnings = sink_.texts(logging::log_level_t::warn);
        ASSERT_EQ(warnings.size(), 1U);
        // Both cases give the same text, although the copy is mapped in process_apk and the debug
        // file in process_apk_entry.
        EXPECT_TRUE(warnings[0].starts_with("Skipping entry lib/a/libfoo.so of \"" + package.string() +
                                            "\": Failed to mmap file "))
            << warnings[0];
        EXPECT_TRUE(tmp_is_empty());
    }
}

// The bytes come from the aarch64 library, while path, entry name and offset go on describing the
// packaged entry.
TEST_F(apk_test, substitution_file_keeps_the_entry_identity) {
    stage("lib/x86_64/libfoo.so", so_);
    const fs::path package = zip("-0 -X -r", "lib");
    const fs::path other = other_;
    ASSERT_NE(file_bytes(other), file_bytes(so_)) << "the substitution must differ from the packaged bytes";
    // The directory is the package name without its extension, so app.apk is looked up under
    // images/app.
    const fs::path substitution = images_ / "app" / "lib" / "x86_64" / "libfoo.so";
    fs::create_directories(substitution.parent_path());
    fs::copy_file(other, substitution);
    ASSERT_TRUE(process_apk(context(), package, {}));
    ASSERT_EQ(processed_.size(), 1U);
    EXPECT_EQ(processed_[0].path, package);
    EXPECT_EQ(processed_[0].entry_name, "lib/x86_64/libfoo.so");
    EXPECT_NE(processed_[0].container_offset, 0U);
    EXPECT_EQ(processed_[0].bytes, file_bytes(other));

    // An empty substitution file skips the entry with a WARN.
    write_text(substitution, "");
    processed_.clear();
    ASSERT_TRUE(process_apk(context(), package, {}));
    EXPECT_TRUE(processed_.empty());
    // The sink was not cleared between the two runs, so a count of 1 also shows that the first run
    // gave no warning.
    EXPECT_EQ(sink_.texts(logging::log_level_t::warn).size(), 1U);
}

TEST_F(apk_test, unsafe_and_encrypted_entries_are_skipped) {
    const fs::path package = images_ / "app.apk";
    // zipfile takes entry names as plain strings, so they need not exist as staged files. The
    // eight backslashes in a row become four in the C++ string, two after the shell and one in
    // Python, which gives lib\..\evil.so.
    run_command("python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1],'w');"
                "data=open(sys.argv[2],'rb').read();"
                "[z.writestr(n,data) for n in ['../../evil.so','/tmp/evil.so','lib\\\\\\\\..\\\\\\\\evil.so',"
                "'lib/x86_64/libok.so']]; z.close()\" " +
                package.string() + " " + so_.string());
    const std::string listing = run_command("zipinfo -1 " + package.string());
    ASSERT_NE(listing.find("lib\\..\\evil.so"), std::string::npos) << listing;
    ASSERT_TRUE(process_apk(context(), package, {}));
    ASSERT_EQ(processed_.size(), 1U);
    EXPECT_EQ(processed_[0].entry_name, "lib/x86_64/libok.so");
    const auto warnings = sink_.texts(logging::log_level_t::warn);
    ASSERT_EQ(warnings.size(), 3U);
    for (const char* name : {"../../evil.so", "/tmp/evil.so", "lib\\..\\evil.so"}) {
        EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                                [&](const std::string& w) {
                                    return w.find(std::string("entry ") + name + " of") != std::string::npos &&
                                           w.find(package.string()) != std::string::npos;
                                }),
                  1)
            << name;
    }
    // Joining images/app with ../../evil.so would lead to this path.
    EXPECT_FALSE(fs::exists(root_ / "evil.so"));

    // An encrypted entry cannot be opened without its password.
    fs::remove(package);
    processed_.clear();
    sink_.clear();
    stage("lib/x86_64/libfoo.so", so_);
    const fs::path encrypted = zip("-X -r -P secret", "lib");
    // A package whose library was skipped still counts as finished, so the result is true.
    ASSERT_TRUE(process_apk(context(), encrypted, {}));
    EXPECT_TRUE(processed_.empty());
    EXPECT_EQ(sink_.texts(logging::log_level_t::warn).size(), 1U);
    EXPECT_TRUE(tmp_is_empty());
}

}  // namespace
}  // namespace corlith::elfdwarf
