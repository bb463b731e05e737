/*
 * Tests that an image's metadata directory shows up at its final path only through a commit, and
 * then as a whole. The tests fill a staging directory with a small generated image, commit or
 * abandon it, and read the final directory back. Builds meant for the same path within a test
 * mostly use different symbol counts, so the count read back tells whose build is in place. Two
 * tests also run a second writer process: one holds its staging directory open across this
 * process's build, the other is killed at random moments and is itself a test case, started with
 * an environment variable that names its target.
 */
#include <cstdio>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <set>
#include <random>
#include <thread>

#include "analysis/images/image_metadata_reader.h"
#include "analysis/images/image_metadata_staging.h"
#include "image_metadata_test_support.h"
#include "modules/analysis/src/utils/child_process_test_support.h"
#include "quarv-engine/util/fd/rename.h"

namespace corlith::analysis::images {
namespace {

// Writes an image of `count` 4-byte A64 functions into `dir`.
void write_image(const std::filesystem::path& dir, std::size_t count) {
    auto writer = open_image_metadata_writer(dir / "functions.bin", dir / "opcodes.bin", test::example_header());
    // One little-endian A64 RET (0xD65F03C0), so the size 4 given for the symbol, the region and
    // the opcode matches these bytes.
    const test::bytes_t code = {0xC0, 0x03, 0x5F, 0xD6};
    for (std::size_t i = 0; i < count; ++i) {
        image_symbol_t symbol = test::example_symbol(4);
        // Functions lie back to back with distinct names: i = 2 gives address 0x1008 and the name
        // "f2".
        symbol.address = 0x1000 + 4 * i;
        symbol.file_offset = symbol.address;
        symbol.names.name = "f" + std::to_string(i);
        writer->begin_symbol(symbol, code);
        writer->begin_region(instruction_family_t::a64, 4);
        writer->add_opcode(test::a64_opcode(0, 3));
    }
    writer->finish();
    writer->close();
    test::write_side_files(dir);
}

// Counts direct children only, hidden ones included. The iterator throws when `dir` does not
// exist, so a result of 0 also shows that the directory itself is there.
std::size_t entries_in(const std::filesystem::path& dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) {
        ++n;
    }
    return n;
}

std::unique_ptr<function_record_map_t> load(const std::filesystem::path& dir) {
    const std::atomic<bool> cancel{false};
    // Warnings end with this local tracker, so callers judge a read by the returned map alone.
    warning_tracker_t warnings;
    return read_image_metadata(image_instance_uid_t::first_free_uid, image_description_t{dir, "x", ""}, cancel,
                               warnings);
}

TEST(image_metadata_staging, nothing_reaches_the_final_path_before_commit) {
    test::scratch_t scratch;
    const auto final_dir = scratch.path() / "db" / "image-metadata" / "libx.so";
    {
        // Nothing has created "db/image-metadata" yet; the constructor has to make the parents as
        // well as the staging directory.
        image_metadata_staging_t staging(final_dir);
        // A sibling of the final directory is normally on the same filesystem, which a rename into
        // place requires.
        EXPECT_EQ(staging.directory().parent_path(), final_dir.parent_path());
        // The mask drops the set-id and sticky bits; what is left must be exactly 0700.
        EXPECT_EQ(std::filesystem::status(staging.directory()).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_all);
        write_image(staging.directory(), 3);
        EXPECT_FALSE(std::filesystem::exists(final_dir));
    }
    // Without commit the staging directory is gone.
    EXPECT_EQ(entries_in(final_dir.parent_path()), 0U);

    {
        image_metadata_staging_t staging(final_dir);
        write_image(staging.directory(), 3);
        staging.commit();
    }
    EXPECT_EQ(load(final_dir)->symbols().size(), 3U);
    // A rebuild replaces the complete directory with the new one.
    {
        // Five symbols against the earlier three: a directory that was kept or only partly
        // replaced would not read back as 5.
        image_metadata_staging_t staging(final_dir);
        write_image(staging.directory(), 5);
        staging.commit();
    }
    EXPECT_EQ(load(final_dir)->symbols().size(), 5U);
    // The single entry is the final directory itself, so neither the staging directory nor the
    // replaced one was left beside it.
    EXPECT_EQ(entries_in(final_dir.parent_path()), 1U);
}

TEST(image_metadata_staging, a_commit_flushes_every_file_and_directory_at_any_depth) {
    test::scratch_t scratch;
    const auto final_dir = scratch.path() / "db" / "image-metadata" / "jit";
    image_metadata_staging_t staging(final_dir);
    const std::filesystem::path& root = staging.directory();
    write_image(root, 1);
    // JIT code: one image directory per code load, two levels down.
    std::filesystem::create_directories(root / "loads" / "7");
    write_image(root / "loads" / "7", 2);
    std::filesystem::create_directories(root / "empty");
    // The target is relative to "loads", which holds no functions.bin, so the link dangles and
    // opening it would fail.
    std::filesystem::create_symlink("functions.bin", root / "loads" / "link");

    const std::vector<std::filesystem::path> flushed = image_metadata_paths_to_flush(root);
    std::vector<std::filesystem::path> expected;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        // is_regular_file() follows links, hence the separate symlink test to keep links to files
        // out.
        if (entry.is_directory() || (entry.is_regular_file() && !entry.is_symlink())) {
            expected.push_back(entry.path());
        }
    }
    // The recursive iterator yields only what lies below root, so root is added by hand.
    expected.push_back(root);
    // Sets ignore order and collapse duplicates; the size comparison that follows catches a path
    // listed twice.
    EXPECT_EQ(std::set<std::filesystem::path>(flushed.begin(), flushed.end()),
              std::set<std::filesystem::path>(expected.begin(), expected.end()));
    EXPECT_EQ(flushed.size(), expected.size()) << "each path once";
    EXPECT_TRUE(std::find(flushed.begin(), flushed.end(), root / "loads" / "7" / "functions.bin") != flushed.end());
    EXPECT_TRUE(std::find(flushed.begin(), flushed.end(), root / "loads" / "link") == flushed.end());
    // A directory comes after everything below it.
    const auto position = [&](const std::filesystem::path& path) {
        return std::find(flushed.begin(), flushed.end(), path) - flushed.begin();
    };
    for (const auto& path : flushed) {
        // Climbs from the path's parent up to root: "loads/7/functions.bin" is checked against
        // "loads/7", "loads" and root. For root itself the parent string is already shorter, so
        // the body does not run.
        for (auto parent = path.parent_path(); parent.string().size() >= root.string().size();
             parent = parent.parent_path()) {
            EXPECT_LT(position(path), position(parent)) << path << " before " << parent;
            if (parent == root) {
                break;
            }
        }
    }
    EXPECT_EQ(flushed.back(), root);

    staging.commit();
    EXPECT_TRUE(std::filesystem::is_regular_file(final_dir / "loads" / "7" / "functions.bin"));
    EXPECT_NE(load(final_dir / "loads" / "7"), nullptr);
}

TEST(image_metadata_staging, leftovers_are_removed_before_a_rebuild) {
    test::scratch_t scratch;
    const auto final_dir = scratch.path() / "libx.so";
    // The inner directories make the leftovers non-empty, so a plain rmdir would not remove them.
    std::filesystem::create_directories(scratch.path() / ".libx.so.staging-abc123" / "sub");
    std::filesystem::create_directories(scratch.path() / ".libx.so.staging-old-xyz" / "d");
    std::filesystem::create_directories(scratch.path() / "liby.so");
    // Construction alone must do the clearing; nothing is written or committed here.
    image_metadata_staging_t staging(final_dir);
    EXPECT_FALSE(std::filesystem::exists(scratch.path() / ".libx.so.staging-abc123"));
    EXPECT_FALSE(std::filesystem::exists(scratch.path() / ".libx.so.staging-old-xyz"));
    EXPECT_TRUE(std::filesystem::exists(scratch.path() / "liby.so"));
}

// A process id that no process has: a child that has exited and was reaped.
pid_t dead_pid() {
    // Until waitpid collects it, an exited child remains a zombie whose id still counts as
    // existing, so the id is returned only after the wait.
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

// The entries of `dir` whose names TempNameFor made for `base` by `writer`.
std::size_t folders_of(const std::filesystem::path& dir, const std::string& base, pid_t writer) {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        n += lumetra::util::TempNameWriter(entry.path().filename().string(), base) == writer ? 1 : 0;
    }
    return n;
}

// Another analyser building the same image at the same time (a real process
// holding its staging directory) keeps it through this one's build and
// commits after it; what dead writers and earlier versions left goes, links
// named like their directories are not followed.
TEST(image_metadata_staging, a_live_writers_directory_survives_and_dead_writers_ones_go) {
    test::scratch_t scratch;
    const auto parent = scratch.path() / "image-metadata";
    const auto final_dir = parent / "libx.so";
    std::filesystem::create_directories(parent);
    std::filesystem::create_directories(scratch.path() / "outside");
    std::ofstream(scratch.path() / "outside" / "keep.txt") << "precious";

    // Two one-byte signals: `ready` tells this process that the child's staging directory is
    // filled, `go` lets the child commit. Together they fix the order: child builds, parent builds
    // and commits, child commits.
    int ready[2];
    int go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        // Stays 1 unless the commit returns, so an exception or a failed pipe call shows up in the
        // exit status.
        int code = 1;
        // An exception must not leave this block, or the forked copy would go on running the test
        // framework beside its parent.
        try {
            // Built after the fork, so the directory belongs to the child's process id, which is
            // what folders_of looks for.
            image_metadata_staging_t staging(final_dir);
            write_image(staging.directory(), 7);
            char c = 'r';
            if (::write(ready[1], &c, 1) == 1 && ::read(go[0], &c, 1) == 1) {
                staging.commit();
                code = 0;
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "writer failed: %s\n", e.what());
        }
        ::_exit(code);
    }
    ::close(ready[1]);
    ::close(go[0]);
    char c = 0;
    // Blocks until the child has written its image. As this process has closed its own write end,
    // a child that dies early gives end of file, and the check fails instead of hanging.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);

    const pid_t dead = dead_pid();
    // `folder` picks a real directory or a link to "outside"; `stays` is whether the entry must
    // still exist once the constructor has run.
    struct leftover_t {
        std::string name;
        bool folder;
        bool stays;
    };
    const std::vector<leftover_t> leftovers = {
        {lumetra::util::TempNameFor("libx.so.staging", dead, 11), true, false},
        {lumetra::util::TempNameFor("libx.so.staging-old", dead, 12), true, false},
        {".libx.so.staging-abc123", true, false},
        {".libx.so.staging-old-xyz", true, false},
        // A link named like a dead writer's directory: left as it is.
        {lumetra::util::TempNameFor("libx.so.staging", dead, 13), false, true},
        // Those of another image, and of a writer that runs (pid 1).
        {lumetra::util::TempNameFor("liby.so.staging", dead, 14), true, true},
        {lumetra::util::TempNameFor("libx.so.staging", 1, 15), true, true},
        {"liby.so", true, true},
    };
    for (const leftover_t& leftover : leftovers) {
        if (leftover.folder) {
            std::filesystem::create_directories(parent / leftover.name / "sub");
        } else {
            std::filesystem::create_directory_symlink(scratch.path() / "outside", parent / leftover.name);
        }
    }

    {
        image_metadata_staging_t staging(final_dir);
        EXPECT_EQ(folders_of(parent, "libx.so.staging", writer), 1U) << "the live writer's staging directory went";
        for (const leftover_t& leftover : leftovers) {
            // symlink_status looks at the link itself, so the result does not depend on its
            // target.
            EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(parent / leftover.name)), leftover.stays)
                << leftover.name;
        }
        write_image(staging.directory(), 3);
        staging.commit();
    }
    EXPECT_EQ(load(final_dir)->symbols().size(), 3U);
    EXPECT_EQ(folders_of(parent, "libx.so.staging", writer), 1U);

    // The other writer commits its complete directory over this one.
    ASSERT_EQ(::write(go[1], &c, 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other writer failed";
    ::close(ready[0]);
    ::close(go[1]);
    // Seven symbols instead of three show that the later commit replaced this process's directory
    // completely.
    EXPECT_EQ(load(final_dir)->symbols().size(), 7U);
    EXPECT_EQ(folders_of(parent, "libx.so.staging", writer), 0U);
    EXPECT_EQ(folders_of(parent, "libx.so.staging-old", writer), 0U);
    std::ifstream in(scratch.path() / "outside" / "keep.txt");
    // Had the cleanup followed the link into "outside", this file would be gone and the text
    // empty.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "precious");
}

// A large image stretches each build, giving a kill more chance to land in the middle of the
// writing.
constexpr std::size_t kill_test_symbols = 100000;
constexpr const char* kill_test_dir = "CORLITH_STAGING_KILL_DIR";

// Runs only as the child of the test below: builds and commits the image
// over and over until it is killed.
TEST(image_metadata_staging_child, builds_and_commits_until_killed) {
    // In an ordinary test run the variable is unset and the case must skip, since the loop below
    // has no exit.
    const char* final_dir = std::getenv(kill_test_dir);
    if (final_dir == nullptr) {
        GTEST_SKIP() << "only run by a_kill_at_any_moment_leaves_a_complete_directory_or_none";
    }
    for (;;) {
        // The braces matter: with parentheses this line would declare a function taking a path
        // named final_dir.
        image_metadata_staging_t staging{std::filesystem::path(final_dir)};
        write_image(staging.directory(), kill_test_symbols);
        staging.commit();
    }
}

// A child process builds and commits an image over and over and is killed at
// a random moment: the final directory is then absent or complete.
TEST(image_metadata_staging, a_kill_at_any_moment_leaves_a_complete_directory_or_none) {
    test::scratch_t scratch;
    const auto final_dir = scratch.path() / "image-metadata" / "big.so";
    constexpr std::size_t symbols = kill_test_symbols;
    // The fixed seed repeats the same delays in every run; where in a build each kill lands still
    // varies with timing.
    std::mt19937 random(1234);
    // The final directory carries over between rounds, so kills can hit the replacement of an
    // existing directory as well as its first creation.
    for (int run = 0; run < 20; ++run) {
        SCOPED_TRACE(run);
        const pid_t child = ::corlith::analysis::testing::spawn_test_case(
            "image_metadata_staging_child.builds_and_commits_until_killed",
            {std::string(kill_test_dir) + "=" + final_dir.string()});
        ASSERT_GE(child, 0);
        // Waits 0 to 1499 ms, so a kill may come before the first commit or after several.
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 1500));
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // A child that skipped, failed or exited would not have been ended by a signal, and the
        // round would prove nothing.
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own";
        // Absence is allowed, as the child may die before its first commit; a directory that
        // exists must load with its full symbol count.
        if (std::filesystem::exists(final_dir)) {
            const auto map = load(final_dir);
            ASSERT_NE(map, nullptr);
            EXPECT_EQ(map->symbols().size(), symbols);
        }
    }
    // The next build clears what the killed writers left beside the directory.
    image_metadata_staging_t staging(final_dir);
    std::size_t siblings = 0;
    for (const auto& entry : std::filesystem::directory_iterator(final_dir.parent_path())) {
        // The final directory may or may not exist after the last kill, so it is left out of the
        // count.
        if (entry.path() != final_dir) {
            ++siblings;
        }
    }
    EXPECT_EQ(siblings, 1U);  // only the new staging directory
}

}  // namespace
}  // namespace corlith::analysis::images
