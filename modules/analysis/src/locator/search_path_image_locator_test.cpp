/*
 * Builds small directory trees on disk, runs the image search over them and checks what lands in
 * the capture. A test writes search folders below the fixture's temporary directory, runs a
 * locator, then compares copied bytes, reported names and warnings, and in places probed paths,
 * listed folders or inode numbers. The locator takes its file-system commands and identity reader
 * as template parameters, so tests can read identities from text and observe or redirect file
 * access. The capture, reported names, log sink and probe list outlive one run, so loops over
 * cases reset what they check. The last test needs the host's libc and its debug files.
 */
#include "analysis/locator/search_path_image_locator.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <tuple>

#include "core/filesystem_utils.h"
#include "core/logging/recording_log_sink.h"
#include "core/output_stream.h"
#include "elfdwarf/image_processing.h"
#include "modules/elfdwarf/src/testing/elf_fixtures.h"
#include "utils/capsift_main.h"

namespace corlith::analysis::images {
namespace {

namespace fs = std::filesystem;

// Gives the whole content as bytes, following links. A file that cannot be opened gives an empty
// string instead of an error, so a comparison with expected text fails in the test, while a
// comparison with "" could not tell a missing file from an empty one.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void write_file(const fs::path& path, const std::string& text) {
    // Parents are made here so that a tree can be laid out by naming its files alone; folders that
    // exist already are no error.
    fs::create_directories(path.parent_path());
    // Opening truncates an existing file and keeps its inode, and would write through a link. The
    // stream closes on return, so the bytes are on disk before a locator reads them.
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Candidate files of the tree tests describe their own identity: a first line
// "identity", then optional "build-id <hex>" and "debug-link <name>" lines,
// then anything. Other files are not images. Every probed path is recorded.
struct text_identity_helper_t {
    // Held by pointer so that copies of the helper append to one list and the const probe can
    // still add to it. Tests clear the vector and leave the pointer alone, or a copy would go on
    // filling the old list.
    std::shared_ptr<std::vector<fs::path>> probed = std::make_shared<std::vector<fs::path>>();

    std::optional<elfdwarf::debug_identity_t> probe(const fs::path& path) const {
        // Recorded before the file is opened, so a path counts as probed even when it turns out
        // not to be an image.
        probed->push_back(path);
        // At most the first 4096 bytes are looked at, which keeps probing cheap for the 100 MiB
        // image of the killed-copy test.
        std::string head(4096, '\0');
        std::ifstream file(path, std::ios::binary);
        file.read(head.data(), static_cast<std::streamsize>(head.size()));
        // A shorter file leaves the read in a failed state, but gcount still tells how much
        // arrived. Cutting the buffer to that length keeps its zero padding from being parsed as a
        // line.
        head.resize(static_cast<std::size_t>(file.gcount()));
        std::istringstream in(head);
        std::string line;
        // An empty or unreadable file has no first line and so is no image. A file with the first
        // line alone is different: it gives an identity whose build id and debug link are both
        // unset.
        if (!std::getline(in, line) || line != "identity") {
            return std::nullopt;
        }
        elfdwarf::debug_identity_t identity;
        while (std::getline(in, line)) {
            if (line.starts_with("build-id ")) {
                // 9 is the length of "build-id " and 11, below, that of "debug-link "; the rest of
                // the line is the value. Lines of another form, such as the tag, are passed over.
                identity.build_id = build_id_from_hex(line.substr(9));
            } else if (line.starts_with("debug-link ")) {
                identity.debug_link = line.substr(11);
            }
        }
        return identity;
    }
};

// Writes the text that the probe above parses. For example, ("aabb", "x.debug", "a") gives the
// lines "identity", "build-id aabb", "debug-link x.debug" and "tag a". An empty id or link leaves
// its line out. The tag line is written even when empty; the probe ignores it, so two files can
// share an identity and still differ in bytes, which shows which of them was copied.
std::string identity_file(const std::string& build_id, const std::string& link = "", const std::string& tag = "") {
    std::string text = "identity\n";
    if (!build_id.empty()) {
        text += "build-id " + build_id + "\n";
    }
    if (!link.empty()) {
        text += "debug-link " + link + "\n";
    }
    return text + "tag " + tag + "\n";
}

using test_locator_t = search_path_image_locator_t<simple_fs_commands_t, text_identity_helper_t>;

// GoogleTest makes a new fixture object for each test, so no capture, name set or log carries over
// from one test to the next. Within one test they do carry over from run to run.
class search_path_image_locator_test : public ::testing::Test {
protected:
    fs::path root() const { return dir_.path(); }
    // An empty name gives the search folder itself, which the tests use to remove or search the
    // whole tree.
    fs::path search(const std::string& name) const { return root() / "search" / name; }

    bool collect(const std::vector<fs::path>& search_paths, const std::unordered_map<std::string, build_id_t>& requested) {
        // Each call makes a new locator, so a later run can know of an earlier one only through
        // what is in the capture. The set of copied names is the fixture's and is not cleared
        // here.
        test_locator_t locator(search_paths, {}, helper_);
        return locator.collect_images(capture_, requested, cancellation_, copied_);
    }
    std::vector<std::string> warnings() const { return sink_.texts(logging::log_level_t::warn); }
    fs::path images() const { return capture_.images_directory(); }
    fs::path debug_files() const { return capture_.debug_files_directory(); }
    /// The files among the debug files other than the records of the
    /// folders the images were found in.
    std::vector<std::string> debug_files_held() const {
        // Iterating throws when the folder does not exist, so this is for use after a run that
        // created it. The order of the names is that of the directory, so compare them sorted, or
        // just test for emptiness.
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(debug_files())) {
            const std::string name = entry.path().filename().string();
            if (!(name.starts_with(".") && name.ends_with(".found-in"))) {
                names.push_back(name);
            }
        }
        return names;
    }

    // Must stay ahead of capture_, which is built from its path: members are initialised in the
    // order they are declared.
    temporary_directory_t dir_{create_temporary_directory("image-locator-test-%%%%-%%%%")};
    capture_directory_t capture_{dir_.path() / "capture"};
    cancellation_predicate_t cancellation_;
    std::unordered_set<std::string> copied_;
    text_identity_helper_t helper_;
    // Must stay ahead of installed_, which holds its address. Members are destroyed in reverse
    // order, so the sink outlives the object that installs it.
    logging::recording_log_sink_t sink_;
    logging::scoped_log_sink_t installed_{&sink_};
    logging::scoped_minimum_level_t level_{logging::log_level_t::debug};
};

TEST_F(search_path_image_locator_test, an_empty_request_creates_nothing) {
    write_file(search("a/libc.so"), identity_file(""));
    EXPECT_FALSE(collect({search("a")}, {}));
    // Without a request not even the images folder is made. In the next test the requests are
    // dropped, yet the capture's folders exist afterwards.
    EXPECT_FALSE(fs::exists(images()));
    EXPECT_TRUE(copied_.empty());
}

TEST_F(search_path_image_locator_test, two_requests_of_one_file_name_are_both_ignored) {
    write_file(search("a/libc.so"), identity_file(""));
    // Images lie in the capture under their file name alone, so these two paths would both end up
    // as libc.so. Neither is preferred, and one warning covers the pair.
    EXPECT_FALSE(collect({search("a")}, {{"/system/lib/libc.so", {}}, {"/apex/lib/libc.so", {}}}));
    EXPECT_EQ(warnings(), (std::vector<std::string>{
                              "Ignoring images with name libc.so due to multiple images having the same name"}));
    EXPECT_TRUE(fs::is_directory(debug_files()));
    EXPECT_FALSE(fs::exists(images() / "libc.so"));
}

TEST_F(search_path_image_locator_test, equal_copies_are_taken_from_the_path_that_sorts_first) {
    write_file(search("b/lib/libx.so"), identity_file("0102", "", "from b"));
    write_file(search("a/lib/libx.so"), identity_file("0102", "", "from a"));
    // The search paths are given with b first and the copy from a is still taken, so the sorted
    // path decides and not the order of the search list. The equal build ids make the copies agree
    // although their bytes differ, hence no warning.
    EXPECT_TRUE(collect({search("b"), search("a")}, {{"/usr/lib/libx.so", {}}}));
    EXPECT_EQ(read_file(images() / "libx.so"), identity_file("0102", "", "from a"));
    // Names are reported as file names, not as the requested path /usr/lib/libx.so.
    EXPECT_EQ(copied_, (std::unordered_set<std::string>{"libx.so"}));
    EXPECT_TRUE(warnings().empty());
}

TEST_F(search_path_image_locator_test, disagreeing_copies_are_ignored_unless_one_has_the_expected_build_id) {
    write_file(search("a/libx.so"), identity_file("0123456789abcdef01", "", "a"));
    write_file(search("b/libx.so"), identity_file("fedcba987654321002", "", "b"));
    // The expected id belongs to neither copy, so it cannot settle the choice between them and
    // both are dropped.
    EXPECT_FALSE(collect({search("a"), search("b")}, {{"/lib/libx.so", build_id_from_hex("0a0b0c0d0e0f101103")}}));
    ASSERT_EQ(warnings().size(), 1U);
    // Just the start and the end of the message are checked; what stands between them is left
    // open.
    EXPECT_TRUE(warnings()[0].starts_with("Multiple files were found with the name \"libx.so\""));
    EXPECT_TRUE(warnings()[0].ends_with(", each having different build-ids. IGNORING"));
    EXPECT_FALSE(fs::exists(images() / "libx.so"));

    EXPECT_TRUE(collect({search("a"), search("b")}, {{"/lib/libx.so", build_id_from_hex("fedcba987654321002")}}));
    // The sink still holds the warning of the first run, so a size of 1 means that the second run
    // added none: the expected id picks b without complaint.
    EXPECT_EQ(warnings().size(), 1U);
    EXPECT_EQ(read_file(images() / "libx.so"), identity_file("fedcba987654321002", "", "b"));
}

TEST_F(search_path_image_locator_test, disagreeing_debug_links_are_ignored) {
    write_file(search("a/libx.so"), identity_file("01", "x.debug"));
    write_file(search("b/libx.so"), identity_file("01", "y.debug"));
    // Both copies have build id 01 and no id is expected, so the differing debug links alone make
    // them disagree.
    EXPECT_FALSE(collect({search("a"), search("b")}, {{"/lib/libx.so", {}}}));
    ASSERT_EQ(warnings().size(), 1U);
    EXPECT_TRUE(warnings()[0].ends_with(", each having different debug-link values. IGNORING"));
}

TEST_F(search_path_image_locator_test, an_image_without_identity_is_copied_alone_and_a_second_run_copies_nothing) {
    write_file(search("a/libplain.so"), identity_file(""));
    write_file(search("a/notes.txt"), "not requested");
    EXPECT_TRUE(collect({search("a")}, {{"/lib/libplain.so", {}}}));
    EXPECT_TRUE(fs::exists(images() / "libplain.so"));
    EXPECT_TRUE(debug_files_held().empty());
    // Emptied so that the set shows what the second run adds.
    copied_.clear();
    // False here means that nothing was collected in this run, not that the image is absent: it is
    // in the capture from the first run.
    EXPECT_FALSE(collect({search("a")}, {{"/lib/libplain.so", {}}}));
    EXPECT_TRUE(copied_.empty());
}

TEST_F(search_path_image_locator_test, a_new_search_adds_a_debug_file_only_when_collecting_again) {
    const std::unordered_map<std::string, build_id_t> request{{"/lib/libc.so.6", build_id_from_hex("aabb")}};
    // The first run finds the image alone.
    write_file(search("a/libc.so.6"), identity_file("aabb", "", "image"));
    // Neither a debug link nor a file named after the build id exists yet, so the image goes in
    // without a debug file.
    EXPECT_TRUE(collect({search("a")}, request));
    EXPECT_TRUE(debug_files_held().empty());

    // A second search path holds its debug file: an ordinary run keeps what
    // the capture has, a run from scratch collects the pair.
    write_file(search("b/debug/aabb.debug"), identity_file("aabb", "", "debug"));
    copied_.clear();
    // The name is already in the capture, so this run does not go back for the debug file, even
    // though one can now be found.
    EXPECT_FALSE(collect({search("b"), search("a")}, request));
    EXPECT_TRUE(copied_.empty());
    EXPECT_TRUE(debug_files_held().empty());

    test_locator_t locator({search("b"), search("a")}, {}, helper_);
    EXPECT_TRUE(locator.recollect_images(capture_, request, cancellation_, copied_));
    EXPECT_EQ(copied_, (std::unordered_set<std::string>{"libc.so.6"}));
    EXPECT_EQ(read_file(images() / "libc.so.6"), identity_file("aabb", "", "image"));
    // The debug file was found as aabb.debug through the build id, and is stored under the image's
    // name with ".debug" added. The same pattern holds whatever the source was called.
    EXPECT_EQ(read_file(debug_files() / "libc.so.6.debug"), identity_file("aabb", "", "debug"));
}

TEST_F(search_path_image_locator_test, collecting_again_replaces_an_image_of_the_wrong_build_id) {
    // Put straight into the capture, as if it had come from elsewhere, with an id other than the
    // one requested below.
    write_file(images() / "libx.so", identity_file("0102", "", "old"));
    write_file(search("a/libx.so"), identity_file("aabb", "", "new"));
    const std::unordered_map<std::string, build_id_t> request{{"/lib/libx.so", build_id_from_hex("aabb")}};
    // An ordinary run goes by the name alone: the image of id 0102 stays although aabb is asked
    // for. Collecting again, below, is what replaces it.
    EXPECT_FALSE(collect({search("a")}, request));
    EXPECT_EQ(read_file(images() / "libx.so"), identity_file("0102", "", "old"));
    test_locator_t locator({search("a")}, {}, helper_);
    EXPECT_TRUE(locator.recollect_images(capture_, request, cancellation_, copied_));
    EXPECT_EQ(read_file(images() / "libx.so"), identity_file("aabb", "", "new"));
    // Names the search does not find stay as they are.
    write_file(images() / "libother.so", "shipped");
    EXPECT_TRUE(locator.recollect_images(capture_, request, cancellation_, copied_));
    EXPECT_EQ(read_file(images() / "libother.so"), "shipped");
}

// A search path that holds the capture's own image (the images folder
// itself, a link to the image, a second name of it): collecting again from
// scratch finds the image in place and leaves that file as it is.
TEST_F(search_path_image_locator_test, collecting_again_keeps_an_image_found_at_its_own_place) {
    struct case_t {
        const char* name;
        // Builds the search folder for the case and returns it. It runs after the image has been
        // written, since a hard link needs an existing file to point at.
        std::function<fs::path(const fs::path&)> search_path;  // given the capture's image
    };
    const std::vector<case_t> cases = {
        {"the images folder", [](const fs::path& image) { return image.parent_path(); }},
        {"a symbolic link",
         [this](const fs::path& image) {
             fs::create_directories(search("linked"));
             fs::create_symlink(image, search("linked") / image.filename());
             return search("linked");
         }},
        {"a hard link",
         [this](const fs::path& image) {
             fs::create_directories(search("hard"));
             fs::create_hard_link(image, search("hard") / image.filename());
             return search("hard");
         }},
    };
    const std::unordered_map<std::string, build_id_t> request{{"/lib/libx.so", build_id_from_hex("aabb")}};
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty search tree and an empty capture. Removing the tree
        // removes a link in it, not what the link points to.
        fs::remove_all(root() / "search");
        fs::remove_all(images());
        const fs::path image = images() / "libx.so";
        write_file(image, identity_file("aabb", "", "shipped"));
        // Taken before the search so that the inode can be compared afterwards. Equal bytes alone
        // could not tell a kept file from one written again with the same content.
        struct stat before {};
        ASSERT_EQ(::stat(image.c_str(), &before), 0);
        const fs::path search_path = c.search_path(image);
        copied_.clear();
        test_locator_t locator({search_path}, {}, helper_);
        EXPECT_TRUE(locator.recollect_images(capture_, request, cancellation_, copied_));
        // An image found in its own place counts as collected although no byte was written.
        EXPECT_EQ(copied_, (std::unordered_set<std::string>{"libx.so"}));
        EXPECT_EQ(read_file(image), identity_file("aabb", "", "shipped"));
        struct stat after {};
        // lstat looks at the entry itself, so a link left in place of the image would fail the
        // regular-file check below instead of being followed.
        ASSERT_EQ(::lstat(image.c_str(), &after), 0);
        EXPECT_TRUE(S_ISREG(after.st_mode));
        EXPECT_EQ(after.st_ino, before.st_ino) << "the image was written again";
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(images())) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        // The exact list also shows that no temporary file stayed behind. The debug files have a
        // folder of their own inside the images folder, which is why removing the images folder
        // clears them too.
        EXPECT_EQ(names, (std::vector<std::string>{"debug-files", "libx.so"}));
    }
}

// Collecting again from scratch finds the files an earlier collection
// copied: a capture file that holds the bytes found stays as it is (not
// written again), any other regular file is replaced; a link in the capture
// is never followed, even to the same bytes: the image is refused as before
// and the link's target stays untouched.
TEST_F(search_path_image_locator_test, collecting_again_keeps_only_a_capture_file_with_the_bytes_found) {
    // The image names libx.debug as its debug link, so each case runs over a pair of files and the
    // outcome is checked for both.
    const std::string found = identity_file("aabb", "libx.debug", "found");
    const std::string found_debug = identity_file("aabb", "", "debug");
    const fs::path elsewhere = root() / "elsewhere";
    struct case_t {
        const char* name;
        /// Puts the capture's file at the path given, for the bytes found.
        std::function<void(const fs::path&, const std::string&)> place;
        // Kept means the same inode with the same bytes, replaced a new inode holding the found
        // bytes, and refused an untouched link with nothing reported.
        enum { kept, replaced, refused } outcome;
    };
    const std::vector<case_t> cases = {
        {"the same bytes", [](const fs::path& path, const std::string& bytes) { write_file(path, bytes); }, case_t::kept},
        {"other bytes of the same length",
         [](const fs::path& path, std::string bytes) {
             // The last byte is a newline in both files, so it becomes 'x'. The comparison ensures
             // a change even for text that already ends in 'x'. The length stays equal, so just
             // reading the content can reveal the difference.
             bytes.back() = bytes.back() == 'x' ? 'y' : 'x';
             write_file(path, bytes);
         },
         case_t::replaced},
        {"a longer file", [](const fs::path& path, const std::string& bytes) { write_file(path, bytes + "more"); },
         case_t::replaced},
        {"an empty file", [](const fs::path& path, const std::string&) { write_file(path, ""); }, case_t::replaced},
        {"a link to a file of the same bytes",
         [&](const fs::path& path, const std::string& bytes) {
             // The image and its debug file have different names, so their two link targets do not
             // overwrite each other.
             const fs::path target = elsewhere / path.filename();
             write_file(target, bytes);
             fs::create_directories(path.parent_path());
             fs::create_symlink(target, path);
         },
         case_t::refused},
    };
    const std::unordered_map<std::string, build_id_t> request{{"/lib/libx.so", build_id_from_hex("aabb")}};
    const fs::path image = images() / "libx.so";
    const fs::path debug = debug_files() / "libx.so.debug";
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        // All three folders go, as a link left over from the case before would otherwise make
        // creating the new one fail.
        fs::remove_all(root() / "search");
        fs::remove_all(images());
        fs::remove_all(elsewhere);
        write_file(search("a/libx.so"), found);
        write_file(search("a/libx.debug"), found_debug);
        // Both files are put in place through the same function, so the debug file meets the same
        // situation as the image.
        c.place(image, found);
        c.place(debug, found_debug);
        struct stat image_before {};
        struct stat debug_before {};
        ASSERT_EQ(::lstat(image.c_str(), &image_before), 0);
        ASSERT_EQ(::lstat(debug.c_str(), &debug_before), 0);
        copied_.clear();
        test_locator_t locator({search("a")}, {}, helper_);
        const bool refused = c.outcome == case_t::refused;
        // Refusing the image makes the run return false and report no name; in the other cases the
        // run returns true, also when both files were merely kept.
        EXPECT_EQ(locator.recollect_images(capture_, request, cancellation_, copied_), !refused);
        EXPECT_EQ(copied_, refused ? std::unordered_set<std::string>{} : std::unordered_set<std::string>{"libx.so"});
        for (const auto& [path, bytes, before] :
             {std::tuple{image, found, image_before}, std::tuple{debug, found_debug, debug_before}}) {
            SCOPED_TRACE(path.filename().string());
            struct stat after {};
            ASSERT_EQ(::lstat(path.c_str(), &after), 0);
            // Read with lstat, so in the refused case this shows that the link itself is still
            // there. Reading the path two lines above the inode check follows that link and gives
            // the same bytes.
            EXPECT_EQ(S_ISLNK(after.st_mode), refused);
            EXPECT_EQ(read_file(path), bytes);
            // A refused link also keeps its inode, so a new inode is expected in the replaced
            // cases alone. It is a different number because the new file is made while the old one
            // still exists.
            EXPECT_EQ(after.st_ino == before.st_ino, c.outcome != case_t::replaced)
                << "kept (the same inode) or written again";
        }
        if (fs::exists(elsewhere)) {
            // A link's target is not written through.
            EXPECT_EQ(read_file(elsewhere / "libx.so"), found);
            EXPECT_EQ(read_file(elsewhere / "libx.so.debug"), found_debug);
        }
    }
}

// The capture's file is kept only when every byte matches the file found,
// wherever in the file a difference lies: files of a few blocks, read on the
// calling thread, and files large enough to be shared out among threads. A
// link at the capture's path is not read through, nor is anything but a
// regular file taken for the bytes found.
TEST_F(search_path_image_locator_test, copying_keeps_the_capture_file_only_when_every_byte_matches) {
    enum class outcome_t { kept, replaced, refused };
    struct case_t {
        const char* name;
        /// Puts the capture's file at the path given, for the bytes found.
        std::function<void(const fs::path&, std::string)> place;
        outcome_t outcome;
    };
    const fs::path elsewhere = root() / "elsewhere";
    // Makes a case that differs from the found bytes in one place. The offset is a function of the
    // size because each case runs with two file sizes.
    const auto flipped_at = [](std::function<std::size_t(std::size_t)> offset) {
        return [offset](const fs::path& path, std::string bytes) {
            char& byte = bytes[offset(bytes.size())];
            // Exclusive-or with a value other than zero changes the byte whatever it was, so the
            // case cannot turn into an equal file by chance.
            byte = static_cast<char>(byte ^ 0x5a);
            write_file(path, bytes);
        };
    };
    const std::vector<case_t> cases = {
        {"the same bytes", [](const fs::path& path, const std::string& bytes) { write_file(path, bytes); },
         outcome_t::kept},
        {"the first byte differs", flipped_at([](std::size_t) { return 0; }), outcome_t::replaced},
        {"a byte past the first few hundred KiB differs", flipped_at([](std::size_t) { return 700001; }),
         outcome_t::replaced},
        {"a byte in the middle differs", flipped_at([](std::size_t size) { return size / 2 + 7; }),
         outcome_t::replaced},
        {"the last byte differs", flipped_at([](std::size_t size) { return size - 1; }), outcome_t::replaced},
        {"one byte shorter",
         [](const fs::path& path, std::string bytes) {
             bytes.pop_back();
             write_file(path, bytes);
         },
         outcome_t::replaced},
        {"a link to a file of the same bytes",
         [&](const fs::path& path, const std::string& bytes) {
             // The target lies outside the capture, so a write through the link would show up
             // there, and it is compared again after the refusal.
             write_file(elsewhere / "target", bytes);
             fs::create_directories(path.parent_path());
             fs::create_symlink(elsewhere / "target", path);
         },
         outcome_t::refused},
        {"a directory", [](const fs::path& path, const std::string&) { fs::create_directories(path / "sub"); },
         outcome_t::refused},
    };
    const simple_fs_commands_t commands;
    // The shift binds tighter than the or, so the sizes are 1048576 + 5 = 1048581 and 9437184 + 3
    // = 9437187 bytes. Neither is a multiple of a block, which leaves a short tail for the case of
    // the last byte. The fixed offset 700001 lies inside both.
    for (const std::size_t size : {std::size_t{1} << 20 | 5, std::size_t{9} << 20 | 3}) {
        std::string found(size, '\0');
        for (std::size_t i = 0; i < size; ++i) {
            // Fills the file with the same varied bytes on each run: the low eight bits after the
            // shift. Index 0 gives 0 and index 1 gives 187. Varied content lets a piece written at
            // a nearby wrong offset show up, which a file of one repeated byte would hide.
            found[i] = static_cast<char>((i * 2654435761U) >> 13);
        }
        const fs::path source = search("a/libbig.so");
        // The source is written once per size and must come through all the cases unchanged.
        write_file(source, found);
        for (const case_t& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(size) + " bytes");
            const fs::path kept = images() / "libbig.so";
            fs::remove_all(images());
            fs::remove_all(elsewhere);
            c.place(kept, found);
            struct stat before {};
            // lstat, because in two cases the thing at the destination is a link or a directory,
            // and it is that entry which must survive.
            ASSERT_EQ(::lstat(kept.c_str(), &before), 0);
            if (c.outcome == outcome_t::refused) {
                // A refusal reaches the caller as an exception, not as a false result. The checks
                // after it show that the entry was neither removed nor changed in kind or
                // permissions.
                EXPECT_ANY_THROW((void)commands.copy_file(source, kept));
                struct stat after {};
                ASSERT_EQ(::lstat(kept.c_str(), &after), 0);
                EXPECT_EQ(after.st_ino, before.st_ino);
                EXPECT_EQ(after.st_mode, before.st_mode);
                // The directory case has no target file to compare.
                if (S_ISLNK(before.st_mode)) {
                    EXPECT_EQ(read_file(elsewhere / "target"), found);
                }
                continue;
            }
            // The result is true for a kept file as well, so it says that the destination holds
            // the bytes, not that they were written.
            EXPECT_TRUE(commands.copy_file(source, kept));
            struct stat after {};
            ASSERT_EQ(::lstat(kept.c_str(), &after), 0);
            EXPECT_TRUE(S_ISREG(after.st_mode));
            EXPECT_EQ(after.st_ino == before.st_ino, c.outcome == outcome_t::kept)
                << "kept (the same inode) or written again";
            // Compared inside EXPECT_TRUE so that a failure does not print megabytes of binary
            // text, as EXPECT_EQ would.
            EXPECT_TRUE(read_file(kept) == found);
            EXPECT_TRUE(read_file(source) == found);
        }
    }
}

TEST_F(search_path_image_locator_test, a_debug_link_beside_the_image_is_copied_with_it) {
    write_file(search("a/libx.so"), identity_file("aabb", "libx.so.dbg"));
    write_file(search("a/libx.so.dbg"), identity_file("aabb", "", "debug"));
    EXPECT_TRUE(collect({search("a")}, {{"/lib/libx.so", build_id_from_hex("aabb")}}));
    // The file was found as libx.so.dbg, the name in the image's debug link, but the capture
    // stores it as libx.so.debug.
    EXPECT_EQ(read_file(debug_files() / "libx.so.debug"), identity_file("aabb", "", "debug"));
    EXPECT_TRUE(fs::exists(images() / "libx.so"));
}

TEST_F(search_path_image_locator_test, split_debug_names_are_tried_in_order) {
    // The whole id comes first, with each of the two endings, then the id without its first byte,
    // which is the form of a file inside a build-id folder. An id of one byte has no such rest,
    // and an empty id gives no names.
    EXPECT_EQ(build_id_debug_names(build_id_from_hex("123456")),
              (std::vector<std::string>{"123456.dbg", "123456.debug", "3456.debug"}));
    EXPECT_EQ(build_id_debug_names(build_id_from_hex("ab")), (std::vector<std::string>{"ab.dbg", "ab.debug"}));
    EXPECT_TRUE(build_id_debug_names(build_id_t{}).empty());

    // Three debug files fit this image: by its debug link, by the rest of the id and by the whole
    // id. All carry the right id, so the order of the names alone decides, and the tags tell which
    // one won.
    write_file(search("a/bin/libx.so"), identity_file("123456", "libx.so.debug"));
    write_file(search("b/debug/libx.so.debug"), identity_file("123456", "", "link"));
    write_file(search("b/debug/3456.debug"), identity_file("123456", "", "short"));
    write_file(search("b/debug/12/123456.debug"), identity_file("123456", "", "long"));
    const std::unordered_map<std::string, build_id_t> request{{"/lib/libx.so", build_id_from_hex("123456")}};
    EXPECT_TRUE(collect({search("a"), search("b")}, request));
    EXPECT_EQ(read_file(debug_files() / "libx.so.debug"), identity_file("123456", "", "long"));

    // Without the long name the short one wins, then the link name.
    fs::remove_all(images());
    fs::remove(search("b/debug/12/123456.debug"));
    EXPECT_TRUE(collect({search("a"), search("b")}, request));
    EXPECT_EQ(read_file(debug_files() / "libx.so.debug"), identity_file("123456", "", "short"));
    fs::remove_all(images());
    fs::remove(search("b/debug/3456.debug"));
    EXPECT_TRUE(collect({search("a"), search("b")}, request));
    EXPECT_EQ(read_file(debug_files() / "libx.so.debug"), identity_file("123456", "", "link"));
}

// The debug files are looked up among what the walk for the images saw, and
// found as a walk of their own would find them: each reachable regular file
// of a wanted name once, links to files followed, directories, empty files
// and dangling links passed over; a debug link of another form of name is
// searched by walking.
TEST_F(search_path_image_locator_test, debug_files_are_found_as_a_walk_of_their_own_finds_them) {
    // Just the end of the name counts, ".debug" or ".dbg"; with anything after it the name is of
    // another form.
    EXPECT_TRUE(is_debug_file_name("x.debug"));
    EXPECT_TRUE(is_debug_file_name("0123.dbg"));
    EXPECT_FALSE(is_debug_file_name("x.debug.old"));
    EXPECT_FALSE(is_debug_file_name("libx.sym"));
    struct case_t {
        const char* what;
        std::string link;                                  // the image's debug link
        std::function<void(const fs::path&)> make;         // the tree below the search folder "b"
        // Lists the paths whose identity was read, so a case also checks that no more candidates
        // are opened than needed.
        std::vector<std::string> probed;                   // debug candidates, below "b"
        std::string copied;                                // tag of the copied debug file, or none
    };
    const std::vector<case_t> cases{
        {"a link name deep in another search path", "libx.so.debug",
         [](const fs::path& b) { write_file(b / "d/e/f/libx.so.debug", identity_file("77aa", "", "deep")); },
         {"d/e/f/libx.so.debug"}, "deep"},
        {"the build id's names", "",
         [](const fs::path& b) {
             // Both files fit id 77aa: aa.debug as its rest and 77aa.debug as its whole form. The
             // whole form is tried first and matches, so the short one is not even probed.
             write_file(b / ".build-id/77/aa.debug", identity_file("77aa", "", "short"));
             write_file(b / "77aa.debug", identity_file("77aa", "", "long"));
         },
         {"77aa.debug"}, "long"},
        {"a link name of another form", "libx.sym",
         [](const fs::path& b) { write_file(b / "sym/libx.sym", identity_file("77aa", "", "sym")); },
         {"sym/libx.sym"}, "sym"},
        {"links to files, not directories, empty files or dangling links", "libx.so.debug",
         [](const fs::path& b) {
             // Stored under a name that nobody looks for, so it can be found only through the link
             // made below.
             write_file(b / "real/data", identity_file("77aa", "", "through a link"));
             fs::create_directories(b / "l1");
             fs::create_symlink(b / "real/data", b / "l1/libx.so.debug");
             // Of the four entries named libx.so.debug just the link to a real file is a
             // candidate. The directory, the empty file and the dangling link must be dropped
             // before probing, or they would appear in the list of probed paths.
             fs::create_directories(b / "l2/libx.so.debug");
             write_file(b / "l3/libx.so.debug", "");
             fs::create_directories(b / "l4");
             fs::create_symlink(b / "missing", b / "l4/libx.so.debug");
         },
         {"l1/libx.so.debug"}, "through a link"},
        {"one file reached through two search paths", "libx.so.debug",
         [](const fs::path& b) {
             write_file(b / "once/libx.so.debug", identity_file("77aa", "", "once"));
             // The file can now be reached as once/libx.so.debug, as again/libx.so.debug and
             // through the search path b/once. One probe is expected for all three.
             fs::create_directory_symlink(b / "once", b / "again");
         },
         {"once/libx.so.debug"}, "once"},
        {"none anywhere", "libx.so.debug", [](const fs::path& b) { write_file(b / "other.debug", "x"); }, {}, ""},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(search(""));
        // The capture object stays in use; the run makes its folders anew.
        fs::remove_all(root() / "capture");
        copied_.clear();
        write_file(search("a/libx.so"), identity_file("77aa", c.link, "image"));
        c.make(search("b"));
        helper_.probed->clear();
        // The folder b/once exists in one case only. In the others it is a missing search path,
        // which the search passes over.
        EXPECT_TRUE(collect({search("a"), search("b"), search("b/once")}, {{"/lib/libx.so", build_id_from_hex("77aa")}}));
        std::vector<std::string> probed;
        for (const fs::path& path : *helper_.probed) {
            // The image itself is probed too; it is left out so that the list holds debug
            // candidates alone.
            if (path != search("a/libx.so")) {
                probed.push_back(path.lexically_relative(search("b")).string());
            }
        }
        std::sort(probed.begin(), probed.end());
        EXPECT_EQ(probed, c.probed);
        if (c.copied.empty()) {
            EXPECT_FALSE(fs::exists(debug_files() / "libx.so.debug"));
        } else {
            EXPECT_EQ(read_file(debug_files() / "libx.so.debug"), identity_file("77aa", "", c.copied));
        }
        EXPECT_TRUE(fs::exists(images() / "libx.so"));
    }
}

// The listing says which entries can lead to a directory without asking the
// file system about plain files; a link (to anything, or dangling) must stay
// a possible directory, or the walk would miss what lies behind it.
TEST_F(search_path_image_locator_test, the_listing_marks_every_entry_that_can_lead_to_a_directory) {
    const fs::path d = root() / "listed";
    write_file(d / "file", "x");
    write_file(d / "empty", "");
    fs::create_directories(d / "dir");
    fs::create_directory_symlink(d / "dir", d / "link-to-dir");
    fs::create_symlink(d / "file", d / "link-to-file");
    fs::create_symlink(d / "missing", d / "dangling");
    // A relative target is resolved from the folder of the link, so this points at link-to-dir
    // beside it and through that at dir.
    fs::create_symlink("link-to-dir", d / "link-to-link-to-dir");
    ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
    std::map<std::string, bool> seen;
    simple_fs_commands_t{}.list_directory(d, [&](const fs::path& entry, bool may_be_directory) {
        // emplace reports false for a name already present, so an entry visited twice fails here.
        EXPECT_TRUE(seen.emplace(entry.filename().string(), may_be_directory).second) << entry;
        return true;
    });
    EXPECT_EQ(seen, (std::map<std::string, bool>{{"file", false},
                                                 {"empty", false},
                                                 {"fifo", false},
                                                 {"dir", true},
                                                 {"link-to-dir", true},
                                                 {"link-to-file", true},
                                                 {"dangling", true},
                                                 {"link-to-link-to-dir", true}}));
    // Stopping early visits no further entry.
    int visits = 0;
    // The callback returns false on its third call, which ends the listing with five of the eight
    // entries unvisited.
    simple_fs_commands_t{}.list_directory(d, [&](const fs::path&, bool) { return ++visits < 3; });
    EXPECT_EQ(visits, 3);
}

// Layouts of the search folders and what the search takes from them: the
// image and debug file copied (by their tags) and the warnings.
TEST_F(search_path_image_locator_test, the_walk_finds_files_through_every_kind_of_entry) {
    struct case_t {
        const char* what;
        std::function<void(const fs::path&)> make;  // the tree below the search folder
        std::string image;                          // the copied image's bytes, or none
        std::string debug;                          // tag of the copied debug file, or none
        // The number of warnings expected from this case alone; the sink is cleared before each
        // case.
        std::size_t warnings;
    };
    const std::string id = "c0ffee11";
    const auto image = [&](const std::string& tag, const std::string& link = "") {
        return identity_file(id, link, tag);
    };
    const std::vector<case_t> cases{
        {"plain nesting", [&](const fs::path& s) { write_file(s / "x/y/z/libq.so", image("deep")); }, image("deep"), "", 0},
        {"behind a directory link",
         [&](const fs::path& s) {
             // With the search folder being search/s, this writes to search/outside, which is not
             // below the search path. The link is therefore the only way to the image.
             write_file(s / "../outside/lib/libq.so", image("linked dir"));
             fs::create_directory_symlink(s / "../outside/lib", s / "lib");
         },
         image("linked dir"), "", 0},
        {"behind a link to a directory link",
         [&](const fs::path& s) {
             write_file(s / "../outside/lib/libq.so", image("two links"));
             fs::create_directory_symlink(s / "../outside/lib", s / "../outside/first");
             fs::create_directory_symlink(s / "../outside/first", s / "second");
         },
         image("two links"), "", 0},
        {"the image itself a link",
         [&](const fs::path& s) {
             write_file(s / "../outside/real", image("file link"));
             fs::create_symlink(s / "../outside/real", s / "libq.so");
         },
         image("file link"), "", 0},
        {"a directory, a fifo, a dangling link and an empty file of the name beside the image",
         [&](const fs::path& s) {
             fs::create_directories(s / "a/libq.so");
             fs::create_directories(s / "b");
             // A search that opened the fifo to read it would block, as nobody ever writes to it.
             // The assertion returns from this lambda only, which works because the lambda returns
             // void.
             ASSERT_EQ(::mkfifo((s / "b/libq.so").c_str(), 0600), 0);
             fs::create_directories(s / "c");
             fs::create_symlink(s / "nowhere", s / "c/libq.so");
             write_file(s / "d/libq.so", "");
             write_file(s / "e/libq.so", image("the real one"));
         },
         image("the real one"), "", 0},
        {"two copies that disagree, one behind a link",
         [&](const fs::path& s) {
             // The copies have different ids, but this one has the expected c0ffee11, so it is
             // taken without a warning. In the next case neither id is the expected one, so both
             // are ignored with one warning.
             write_file(s / "a/libq.so", image("a"));
             write_file(s / "../outside/b/libq.so", identity_file("dd00", "", "b"));
             fs::create_directory_symlink(s / "../outside/b", s / "b");
         },
         image("a"), "", 0},
        {"two copies of other build ids that disagree",
         [&](const fs::path& s) {
             write_file(s / "a/libq.so", identity_file("aa00", "", "a"));
             write_file(s / "b/libq.so", identity_file("bb00", "", "b"));
         },
         "", "", 1},
        {"the debug file by its build id, in a linked folder",
         [&](const fs::path& s) {
             write_file(s / "lib/libq.so", image("image"));
             // A build-id folder splits the id after its first byte: c0ffee11 becomes the folder
             // c0 and the file ffee11.debug.
             write_file(s / "../outside/.build-id/c0/ffee11.debug", identity_file(id, "", "by id"));
             fs::create_directory_symlink(s / "../outside/.build-id", s / ".build-id");
         },
         image("image"), "by id", 0},
        {"the debug file by its link name, itself a link",
         [&](const fs::path& s) {
             write_file(s / "lib/libq.so", image("image", "libq.so.debug"));
             write_file(s / "../outside/q.debug", identity_file(id, "", "by link"));
             fs::create_directories(s / "dbg");
             fs::create_symlink(s / "../outside/q.debug", s / "dbg/libq.so.debug");
         },
         image("image", "libq.so.debug"), "by link", 0},
        {"a debug name that is a directory, then the file",
         [&](const fs::path& s) {
             write_file(s / "lib/libq.so", image("image", "libq.so.debug"));
             // This folder sorts before b, so the directory of the wanted name must be passed over
             // and not end the search for the debug file.
             fs::create_directories(s / "a/libq.so.debug");
             write_file(s / "b/libq.so.debug", identity_file(id, "", "the file"));
         },
         image("image", "libq.so.debug"), "the file", 0},
        {"a cycle of links", [&](const fs::path& s) {
             write_file(s / "a/libq.so", image("once"));
             // The link leads back to the search folder, so a/up/a/up and so on never ends by
             // itself. The walk has to notice that it has been there already.
             fs::create_directory_symlink(s, s / "a/up");
         },
         image("once"), "", 0},
        {"nothing of the name", [&](const fs::path& s) { write_file(s / "a/libq.so.1", image("other")); }, "", "", 0},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        // This also removes the "outside" folder, which the cases place next to the search folder.
        fs::remove_all(search(""));
        fs::remove_all(root() / "capture");
        copied_.clear();
        sink_.clear();
        // Has to exist before the case is built: the operating system resolves ".." through the
        // folder, so a path such as s/../outside fails without s.
        fs::create_directories(search("s"));
        c.make(search("s"));
        EXPECT_EQ(collect({search("s")}, {{"/usr/lib/libq.so", build_id_from_hex(id)}}), !c.image.empty());
        if (c.image.empty()) {
            EXPECT_FALSE(fs::exists(images() / "libq.so"));
        } else {
            EXPECT_EQ(read_file(images() / "libq.so"), c.image);
        }
        if (c.debug.empty()) {
            EXPECT_FALSE(fs::exists(debug_files() / "libq.so.debug"));
        } else {
            EXPECT_EQ(read_file(debug_files() / "libq.so.debug"), identity_file(id, "", c.debug));
        }
        EXPECT_EQ(warnings().size(), c.warnings) << ::testing::PrintToString(warnings());
    }
}

// The file-system commands of the search, noting each folder it lists.
struct listing_fs_commands_t : simple_fs_commands_t {
    // Shared for the same reason as the probe list: the test keeps a const object and still sees
    // what a copy of it inside a locator has noted.
    std::shared_ptr<std::vector<fs::path>> listed = std::make_shared<std::vector<fs::path>>();

    // Hides the function of the base type instead of overriding it. The locator is instantiated
    // with this type, so the call is bound here at compile time.
    void list_directory(const fs::path& directory, const std::function<bool(const fs::path&, bool)>& visit) const {
        listed->push_back(directory);
        simple_fs_commands_t::list_directory(directory, visit);
    }
};

TEST_F(search_path_image_locator_test, names_that_lie_in_build_id_prefix_folders_are_the_rest_of_an_id) {
    // These names are hexadecimal digits of either case in an even number up to 38, with or
    // without ".debug", and the empty name. The limit comes from a 20-byte id: 40 digits, of which
    // the folder's name takes two.
    for (const std::string& name : std::vector<std::string>{"", "ab", "ffee11.debug", "ABcd", std::string(38, 'a'),
                                                             std::string(38, 'a') + ".debug"}) {
        EXPECT_TRUE(may_lie_in_build_id_prefix(name)) << name;
    }
    // Each name breaks the form in its own way: "abc" has an odd count, "xy" is not hexadecimal,
    // ".dbg" and ".debug.old" are other endings, and 40 digits are too many to be a rest.
    for (const std::string& name : std::vector<std::string>{"libq.so", "abc", "ab.dbg", "ab.debug.old", "xy",
                                                             std::string(40, 'a') + ".debug", std::string(40, 'a')}) {
        EXPECT_FALSE(may_lie_in_build_id_prefix(name)) << name;
    }
    // A prefix folder's name is exactly two hexadecimal digits in lowercase; C0 is refused
    // although a file name may have uppercase digits.
    EXPECT_TRUE(is_build_id_prefix_name("c0"));
    EXPECT_FALSE(is_build_id_prefix_name("c"));
    EXPECT_FALSE(is_build_id_prefix_name("c0f"));
    EXPECT_FALSE(is_build_id_prefix_name("g0"));
    EXPECT_FALSE(is_build_id_prefix_name("C0"));
}

// A build-id folder's prefix folders are not listed when the names looked
// for cannot be there but as the debug file of a build id: that file is
// looked up at its place. The same files are copied as when every folder is
// listed; names that could lie there otherwise have them listed.
TEST_F(search_path_image_locator_test, debug_files_in_build_id_folders_are_found_by_their_place) {
    // A 20-byte id, whose whole hexadecimal form is no other id's rest.
    const std::string id = "c0ffee11" + std::string(32, '5');
    // The 38 digits after "c0", with ".debug" added. This name could lie in a prefix folder, but
    // it is the debug file of the requested id, whose place is known to be .build-id/c0, so no
    // listing is needed for it.
    const std::string rest = id.substr(2) + ".debug";
    // A shorter id's whole form can be a longer id's rest.
    const std::string short_id = "c0ffee11";
    struct case_t {
        const char* what;
        std::string image_name;
        std::string build_id;
        std::string link;                               // the image's debug link
        std::function<void(const fs::path&)> make;      // the tree below the search folder
        std::string search_below;                       // the search folder, below the tree's root
        std::string debug;                              // tag of the copied debug file, or none
        // Says whether any folder directly below .build-id is expected to be listed, which is how
        // the test tells a direct lookup from a walk.
        bool prefixes_listed;
    };
    const std::vector<case_t> cases{
        {"the debug file of the build id", "libq.so", id, "",
         [&](const fs::path& s) {
             write_file(s / ".build-id/c0" / rest, identity_file(id, "", "by id"));
             // A file of another id, in a prefix folder that has no bearing on the request.
             // Listing d1 would show up in the check at the end of the loop.
             write_file(s / ".build-id/d1/234567.debug", identity_file("d1234567", "", "other"));
         },
         "", "by id", false},
        {"the build-id folder as the search folder", "libq.so", id, "",
         [&](const fs::path& s) { write_file(s / ".build-id/c0" / rest, identity_file(id, "", "by id")); },
         ".build-id", "by id", false},
        {"a debug link that is the rest of the id, as Debian's", "libq.so", id, rest,
         [&](const fs::path& s) { write_file(s / ".build-id/c0" / rest, identity_file(id, "", "linked")); }, "",
         "linked", false},
        {"a prefix folder that is a link", "libq.so", id, "",
         [&](const fs::path& s) {
             write_file(s / "../elsewhere" / rest, identity_file(id, "", "through a link"));
             fs::create_directories(s / ".build-id");
             fs::create_directory_symlink(s / "../elsewhere", s / ".build-id/c0");
         },
         "", "through a link", false},
        {"the id's whole form beside the folder", "libq.so", id, "",
         [&](const fs::path& s) {
             // The whole form of the id is tried before its rest, so this copy wins over the one
             // in the build-id folder.
             write_file(s / "flat" / (id + ".debug"), identity_file(id, "", "flat"));
             write_file(s / ".build-id/c0" / rest, identity_file(id, "", "by id"));
         },
         "", "flat", false},
        {"only a copy elsewhere", "libq.so", id, "",
         [&](const fs::path& s) {
             // The file has the name of the rest but lies in an ordinary folder, and the place in
             // .build-id is empty. The direct lookup fails, and the walk over the other folders
             // still finds the file.
             write_file(s / "other" / rest, identity_file(id, "", "elsewhere"));
             fs::create_directories(s / ".build-id/c0");
         },
         "", "elsewhere", false},
        {"a prefix folder of uppercase digits", "libq.so", id, "",
         [&](const fs::path& s) { write_file(s / ".build-id/C0" / rest, identity_file(id, "", "upper")); }, "",
         "upper", true},
        {"a short id", "libq.so", short_id, "",
         [&](const fs::path& s) {
             // The whole form, c0ffee11.debug, has eight digits and could itself be the rest of a
             // longer id. It might lie in any prefix folder, so these have to be listed.
             write_file(s / ".build-id/c0/ffee11.debug", identity_file(short_id, "", "by id"));
         },
         "", "by id", true},
        {"a debug link of another id's form", "libq.so", id, "beef.debug",
         [&](const fs::path& s) { write_file(s / ".build-id/77/beef.debug", identity_file(id, "", "linked")); }, "",
         "linked", true},
        {"an image named like a build id's rest", "abcdef", "12abcdef", "",
         [&](const fs::path& s) {
             // Here the image's own name, abcdef, could be a file in a prefix folder, and is one.
             // Skipping those folders would lose the image itself.
             write_file(s / ".build-id/12/abcdef", identity_file("12abcdef", "", "image"));
             write_file(s / ".build-id/12/abcdef.debug", identity_file("12abcdef", "", "by id"));
         },
         "", "by id", true},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root() / "tree");
        fs::remove_all(root() / "elsewhere");
        fs::remove_all(root() / "capture");
        copied_.clear();
        const fs::path tree = root() / "tree";
        fs::create_directories(tree);
        c.make(tree);
        // The case above has put its image into the build-id folder. Writing another one would
        // hide whether the folder was searched; tree/lib is then missing, which the search
        // accepts.
        if (c.image_name != "abcdef") {
            write_file(tree / "lib" / c.image_name, identity_file(c.build_id, c.link, "image"));
        }
        const listing_fs_commands_t commands;
        // The folder with the image is a search path of its own because one case searches
        // .build-id alone, which does not contain it.
        search_path_image_locator_t<listing_fs_commands_t, text_identity_helper_t> locator(
            {tree / c.search_below, tree / "lib"}, commands, helper_);
        EXPECT_TRUE(locator.collect_images(capture_, {{"/usr/lib/" + c.image_name, build_id_from_hex(c.build_id)}},
                                           cancellation_, copied_));
        EXPECT_TRUE(fs::exists(images() / c.image_name));
        const fs::path debug = debug_files() / (c.image_name + ".debug");
        if (c.debug.empty()) {
            EXPECT_FALSE(fs::exists(debug));
        } else {
            ASSERT_TRUE(fs::exists(debug));
            EXPECT_TRUE(read_file(debug).ends_with("tag " + c.debug + "\n")) << read_file(debug);
        }
        // Looks for a listed folder whose parent is .build-id; listing .build-id itself does not
        // count.
        const bool listed = std::any_of(commands.listed->begin(), commands.listed->end(), [](const fs::path& folder) {
            return folder.parent_path().filename() == ".build-id";
        });
        EXPECT_EQ(listed, c.prefixes_listed) << ::testing::PrintToString(*commands.listed);
    }
}

// A record that already says what would be written stays as it is (the
// same file); one that says something else is replaced whole, and a link
// is refused, its target untouched, as before.
TEST_F(search_path_image_locator_test, a_record_that_holds_the_text_is_kept_and_others_replaced) {
    const simple_fs_commands_t commands;
    const fs::path record = root() / "records" / ".libq.so.found-in";
    const fs::path target = root() / "records" / "target";
    // Uses lstat so that a link would be measured itself. The check is EXPECT and not ASSERT
    // because the lambda returns a value, which ASSERT does not allow.
    const auto inode = [](const fs::path& path) {
        struct stat status {};
        EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
        return status.st_ino;
    };
    enum class outcome_t { kept, replaced, refused };
    struct case_t {
        const char* what;
        std::function<void()> before;  // what lies at the record's name
        outcome_t outcome;
    };
    const std::vector<case_t> cases{
        {"the same text", [&] { write_file(record, "/opt/lib"); }, outcome_t::kept},
        {"another text", [&] { write_file(record, "/usr/lib"); }, outcome_t::replaced},
        {"the text and more", [&] { write_file(record, "/opt/lib/"); }, outcome_t::replaced},
        {"a part of the text", [&] { write_file(record, "/opt/li"); }, outcome_t::replaced},
        {"nothing", [] {}, outcome_t::replaced},
        {"a link to a file of the text",
         [&] {
             write_file(target, "/opt/lib");
             fs::create_symlink(target, record);
         },
         outcome_t::refused},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root() / "records");
        fs::create_directories(root() / "records");
        c.before();
        // symlink_status looks at the entry itself instead of what it points to.
        const bool existed = fs::exists(fs::symlink_status(record));
        const ino_t before = existed ? inode(record) : 0;
        if (c.outcome == outcome_t::refused) {
            // As with copying, a link at the destination is refused by an exception; the link and
            // the text behind it are then checked to be unchanged.
            EXPECT_ANY_THROW(commands.write_file(record, "/opt/lib"));
            EXPECT_TRUE(fs::is_symlink(record));
            EXPECT_EQ(read_file(target), "/opt/lib");
            continue;
        }
        commands.write_file(record, "/opt/lib");
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(record)));
        EXPECT_EQ(read_file(record), "/opt/lib");
        EXPECT_EQ(existed && inode(record) == before, c.outcome == outcome_t::kept);
    }
}

TEST_F(search_path_image_locator_test, search_paths_that_are_files_or_missing_are_ignored) {
    write_file(search("file"), identity_file(""));
    write_file(search("a/liby.so"), identity_file(""));
    // Neither the plain file nor the missing folder stops the search from going on to the third
    // path, and neither gives a warning. The request has no folder part, which is accepted as
    // well.
    EXPECT_TRUE(collect({search("file"), search("missing"), search("a")}, {{"liby.so", {}}}));
    EXPECT_TRUE(warnings().empty());
    EXPECT_TRUE(fs::exists(images() / "liby.so"));
}

TEST_F(search_path_image_locator_test, directory_cycles_end_and_each_file_is_found_once) {
    write_file(search("a/libz.so"), identity_file("01", "", "a"));
    // The link is relative and leads from a to the search folder. Together with b, which points to
    // a, the one file has endless names: a/libz.so, b/libz.so, a/loop/a/libz.so and so on.
    fs::create_directory_symlink("..", search("a/loop"));
    fs::create_directory_symlink("a", search("b"));
    // The three search paths overlap completely, so repeated visits have to be noticed across
    // search paths and not just within one walk.
    EXPECT_TRUE(collect({search(""), search("a"), search("b")}, {{"/lib/libz.so", {}}}));
    EXPECT_TRUE(warnings().empty());
    // One candidate, probed once.
    EXPECT_EQ(helper_.probed->size(), 1U);
}

TEST_F(search_path_image_locator_test, debug_links_that_are_not_plain_names_are_never_followed) {
    const fs::path image_dir = search("a/deep/dir");
    // A valid debug file where "../../x" would lead from the image.
    write_file(search("a/x"), identity_file("77", "", "planted"));
    // An absolute path, a path upwards and a path into a subfolder. Each contains a slash, so none
    // is a plain file name; the image is still copied, just without a debug file.
    for (const std::string link : {"/etc/passwd", "../../x", "sub/x"}) {
        fs::remove_all(root() / "capture");
        helper_.probed->clear();
        // The image has no build id, so its debug link is the one hint that could lead to a debug
        // file.
        write_file(image_dir / "libevil.so", identity_file("", link));
        EXPECT_TRUE(collect({search("a")}, {{"/lib/libevil.so", {}}})) << link;
        EXPECT_TRUE(fs::exists(images() / "libevil.so")) << link;
        EXPECT_TRUE(debug_files_held().empty()) << link;
        // Nothing but the image may be probed: reading a file outside the search would be wrong
        // even if it were not copied afterwards.
        for (const fs::path& probed : *helper_.probed) {
            EXPECT_EQ(probed.filename(), "libevil.so") << link << " probed " << probed;
        }
    }
}

// A copy killed half-way leaves nothing under the image's name; the next run
// copies the whole file. The killed copy reads the image through a pipe, so
// the test knows it is under way without timing.
class pipe_source_fs_t : public simple_fs_commands_t {
public:
    int pipe_fd = -1;
    // Ignores the source it is given and reads from the inherited pipe through /proc/self/fd,
    // while the destination goes through the same atomic copy. The copy therefore advances only as
    // fast as the test feeds it.
    bool copy_file(const fs::path&, const fs::path& destination) const {
        copy_file_atomically("/proc/self/fd/" + std::to_string(pipe_fd), destination);
        return true;
    }
};

TEST_F(search_path_image_locator_test, a_killed_copy_leaves_no_file_under_the_final_name) {
    constexpr std::size_t image_size = 100U << 20;
    const fs::path image = search("big/libbig.so");
    write_file(image, identity_file(""));
    // Extends the file with zero bytes behind the identity text, so the probe still recognises it
    // as an image.
    fs::resize_file(image, image_size);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child runs the search and leaves through _exit, so the fixture's destructors and the
    // exit handlers do not run a second time in it.
    if (child == 0) {
        ::close(fds[1]);
        pipe_source_fs_t fs_commands;
        fs_commands.pipe_fd = fds[0];
        search_path_image_locator_t<pipe_source_fs_t, text_identity_helper_t> locator({search("big")}, fs_commands,
                                                                                      helper_);
        std::unordered_set<std::string> names;
        (void)locator.collect_images(capture_, {{"/lib/libbig.so", {}}}, cancellation_, names);
        ::_exit(0);
    }
    ::close(fds[0]);
    // Half of the image has been taken by the copy once these writes return.
    const std::string chunk(1 << 20, 'x');
    // Fifty writes of 1 MiB each. A Linux pipe holds far less than one such chunk by default, so a
    // write can return only when the child is reading, and at most a pipe's content is still
    // unread at the end.
    for (std::size_t written = 0; written < image_size / 2; written += chunk.size()) {
        ASSERT_EQ(::write(fds[1], chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
    }
    // The write end is still open at this point, so the child has not seen the end of its input
    // and cannot have finished the copy.
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    // Waiting first makes sure that the child is gone before the capture is looked at. The signal
    // check rules out that it had ended by itself.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    ::close(fds[1]);
    EXPECT_FALSE(fs::exists(images() / "libbig.so"));

    // Runs with the ordinary commands on the real file. It returns true because the half-made copy
    // is not under the image's name, so the image still counts as missing.
    EXPECT_TRUE(collect({search("big")}, {{"/lib/libbig.so", {}}}));
    EXPECT_EQ(fs::file_size(images() / "libbig.so"), image_size);
    // The hidden leftover of the killed copy is not mistaken for the image.
    for (const auto& entry : fs::directory_iterator(images())) {
        if (entry.path().filename() != "libbig.so" && entry.path().filename() != "debug-files") {
            fs::remove(entry.path());
        }
    }
}

TEST_F(search_path_image_locator_test, the_folder_an_image_is_found_in_is_recorded_for_its_split_units) {
    struct case_t {
        const char* name;
        /// The search path as given, under the search root.
        std::string search_path;
        /// Where the image and its debug file lie under the search root.
        std::string image;
        std::string debug;
    };
    const std::vector<case_t> cases = {
        {"in a subfolder of the search path", "deploy", "deploy/bin/prog", ""},
        {"directly in the search path, spelled with a dot and a slash", "deploy/./", "deploy/prog", ""},
        {"beside its debug file elsewhere", "deploy", "deploy/bin/prog", "deploy/symbols/prog.debug"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root() / "search");
        fs::remove_all(capture_.root());
        // The debug link is written only for the case that has a debug file to find.
        write_file(search(c.image), identity_file("0a0b", c.debug.empty() ? "" : "prog.debug"));
        if (!c.debug.empty()) {
            write_file(search(c.debug), identity_file("0a0b"));
        }
        EXPECT_TRUE(collect({search(c.search_path)}, {{"/opt/prog", build_id_from_hex("0a0b")}}));
        ASSERT_TRUE(fs::exists(images() / "prog"));
        EXPECT_EQ(fs::exists(debug_files() / "prog.debug"), !c.debug.empty());
        // The expected folder is that of the image, so in the last case it is deploy/bin and not
        // deploy/symbols. Normalising matters for the search path deploy/./, whose dot must not
        // reach the record.
        const fs::path folder = search(c.image).parent_path().lexically_normal();
        // The record is the bare path without a line break. It is checked as raw bytes first and
        // then through the function that reads it back.
        EXPECT_EQ(read_file(elfdwarf::found_folder_record(debug_files(), "prog")), folder.string());
        EXPECT_EQ(elfdwarf::read_found_folder(debug_files(), "prog"), std::optional<fs::path>(folder));
    }
}

TEST_F(search_path_image_locator_test, a_cancelled_search_copies_nothing) {
    write_file(search("a/libc.so"), identity_file(""));
    // Set before the search starts, so not even a candidate's identity is read.
    cancellation_.set();
    EXPECT_FALSE(collect({search("a")}, {{"/lib/libc.so", {}}}));
    EXPECT_FALSE(fs::exists(images() / "libc.so"));
    EXPECT_TRUE(helper_.probed->empty());
}

TEST_F(search_path_image_locator_test, an_images_path_that_is_a_file_is_an_error_of_the_caller) {
    // A regular file now occupies the place of the images folder, so the folder cannot be created.
    // The error reaches the caller as an exception and is not turned into a false result.
    write_file(images(), "not a directory");
    write_file(search("a/libc.so"), identity_file(""));
    EXPECT_THROW((void)collect({search("a")}, {{"/lib/libc.so", {}}}), std::filesystem::filesystem_error);
}

TEST_F(search_path_image_locator_test, factory_and_empty_search_list) {
    // With no folder to search there is no locator at all, so callers have to be ready for a null
    // pointer.
    EXPECT_EQ(make_search_path_image_locator({}, false), nullptr);
    EXPECT_NE(make_search_path_image_locator({root()}, false), nullptr);
    EXPECT_NE(search_path_image_locator_factory()({root()}), nullptr);
    EXPECT_TRUE(is_plain_debug_link("libc.so.6.debug"));
    // Refused are the empty name, the two dot names and anything with a slash, since each could
    // lead to something other than a file beside the image.
    for (const char* link : {"", ".", "..", "a/b", "/etc/passwd", "../x"}) {
        EXPECT_FALSE(is_plain_debug_link(link)) << link;
    }
    EXPECT_EQ(image_file_name_of("/system/lib/libc.so"), "libc.so");
    EXPECT_EQ(image_file_name_of("libc.so"), "libc.so");
    // A path that ends in a slash has no file name, and the result is empty instead of "lib".
    EXPECT_EQ(image_file_name_of("/lib/"), "");
}

// The build id `readelf -n` shows for `path`.
std::string readelf_build_id(const fs::path& path) {
    const std::string notes = elfdwarf::testing::run_command("readelf -n " + path.string());
    std::smatch match;
    static const std::regex build_id("Build ID: ([0-9a-f]+)");
    // Gives an empty string when the output has no build id, so the caller has to check for that
    // before using it as an expected value.
    return std::regex_search(notes, match, build_id) ? match.str(1) : "";
}

TEST_F(search_path_image_locator_test, host_libc_is_copied_with_its_debian_debug_file) {
    register_disassembly_targets();
    const fs::path libc = "/lib/x86_64-linux-gnu/libc.so.6";
    // Skipped, not failed, on hosts without these files, since the result would say nothing about
    // the search.
    if (!fs::exists(libc) || !fs::is_directory("/usr/lib/debug/.build-id")) {
        GTEST_SKIP() << "needs the host's libc and libc6-dbg";
    }
    // Taken from readelf, so the expected id does not come from the code under test.
    const std::string build_id = readelf_build_id(libc);
    ASSERT_FALSE(build_id.empty());
    // Made by the factory, so this run uses the real identity reader on ELF files instead of the
    // text helper of the other tests.
    auto locator = make_search_path_image_locator({"/lib/x86_64-linux-gnu", "/usr/lib/debug"}, false);
    ASSERT_NE(locator, nullptr);
    EXPECT_TRUE(locator->collect_images(capture_, {{libc.string(), build_id_from_hex(build_id)}}, cancellation_,
                                        copied_));
    EXPECT_EQ(read_file(images() / "libc.so.6"), read_file(libc));
    ASSERT_TRUE(fs::exists(debug_files() / "libc.so.6.debug"));
    // The debug file is checked by its build id, which ties it to this very libc; the place it was
    // found in is not checked.
    EXPECT_EQ(readelf_build_id(debug_files() / "libc.so.6.debug"), build_id);
}

}  // namespace
}  // namespace corlith::analysis::images
