/*
 * Drives the tracker with short hand-made event sequences and checks the states, links and ids
 * that result. Most tests share a fixture that owns the pool, the build id and the id allocator
 * which the tracker refers to. Failures are caught and compared by message, and warnings are read
 * from a recording log sink. One test feeds the maps of the running process and compares the
 * outcome with a separate parse, and another builds a very long fork chain. Timestamps within a
 * test mostly rise, because a state refuses an older one.
 */
#include "jubrelformat/pass_two/linux_task_state_tracker/linux_task_state_tracker.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/assertion.h"
#include "core/logging/log.h"
#include "jubrelformat/pass_two/executable_path_interning/executable_path_interning.h"

namespace corlith::jubrelformat::pass_two {
namespace {

using analysis::executable_path_id_t;

// Collects log lines in memory. The text is copied by its given length, as the pointer need not
// stay valid after the call.
struct recording_sink_t final : logging::log_sink_t {
    std::vector<std::pair<logging::log_level_t, std::string>> lines;
    void set_detailed(bool) override {}
    void write(std::uint32_t, logging::log_level_t level, const std::int64_t&, const source_location_t&,
               const char* text, std::size_t length) override {
        lines.emplace_back(level, std::string(text, length));
    }
};

task_id_t task(pid_numeric_t pid, std::int32_t tid) { return task_id_t{pid, thread_id_t{tid}}; }
// A task whose pid is unknown. The state made for it has no process link, which some tests rely on
// to provoke a failure or to set links by hand.
task_id_t bare(std::int32_t tid) { return task_id_t{std::nullopt, thread_id_t{tid}}; }

class TrackerTest : public ::testing::Test {
protected:
    explicit TrackerTest(const ds::lnx::kernel_module_mappings_t& images = {})
        : tracker(pool, kernel_build_id, referenced_ids, allocator, vm_uid_t{3}, images) {}

    // Returns the message of the assertion raised by the action. The fallback text contains none
    // of the expected phrases, so a missing failure shows up as a failed search; other exceptions
    // pass through.
    std::string failure_of(const std::function<void()>& action) {
        try {
            action();
        }
        catch (const assertion_failure_t& failure) {
            return failure.what();
        }
        return "<no failure>";
    }

    executable_path_pool_t pool;
    build_id_t kernel_build_id;
    std::set<executable_path_id_t> referenced_ids;
    // Starting at 10 makes the ids predictable: the first state created after the idle one gets
    // 10, the next 11.
    unique_thread_id_allocator_t allocator{10};
    boost::regex maps_pattern{std::string(capture::executable_mapping_pattern)};
    // Declared last because it is built from references to the members above and must be destroyed
    // before them.
    linux_task_state_tracker_t tracker;
};

// Pid 77 in the second call is discarded for tid 0. Both calls therefore reach the state made by
// the constructor, and the allocator still stands at its first id.
TEST_F(TrackerTest, TidZeroIsAlwaysTheIdleState) {
    linux_thread_state_t& a = tracker.get_or_create_thread(5, std::nullopt, thread_id_t::idle_or_invalid);
    linux_thread_state_t& b = tracker.get_or_create_thread(6, pid_numeric_t{77}, thread_id_t::idle_or_invalid);
    EXPECT_EQ(&a, &b);
    EXPECT_EQ(a.utid, utid_idle);
    EXPECT_TRUE(a.is_process_thread());
    EXPECT_TRUE(a.is_kernel());
    EXPECT_EQ(a.display_name(), "<kernel>");
    EXPECT_EQ(allocator.peek(), unique_thread_id_t{10}) << "no id was spent";
}

// Checks both sides of the limit: 999'999'999 after the exit the tid still means the old thread,
// and one unit later a new state is made. As pid equals tid, each state costs a single id, hence
// 10 and 11.
TEST_F(TrackerTest, ExitedTidIsReusedOnlyAfterOneSecond) {
    const std::int64_t exit = 2'000'000'000;
    linux_thread_state_t& first = tracker.get_or_create_thread(1'000, task(42, 42));
    tracker.on_exit(exit, task(42, 42));
    linux_thread_state_t& late = tracker.get_or_create_thread(exit + 999'999'999, task(42, 42));
    EXPECT_EQ(&late, &first);
    // A late sample moves the last seen time beyond the exit time; the exit time does not stop it.
    EXPECT_EQ(first.last_seen_timestamp, exit + 999'999'999);
    linux_thread_state_t& reused = tracker.get_or_create_thread(exit + 1'000'000'000, task(42, 42));
    EXPECT_NE(&reused, &first);
    EXPECT_EQ(first.utid, unique_thread_id_t{10});
    EXPECT_EQ(reused.utid, unique_thread_id_t{11});
    EXPECT_EQ(tracker.get_process_utid(reused.utid), reused.utid);
}

TEST_F(TrackerTest, PidChangeWarnsAndStartsANewStateLinkedToTheNewProcess) {
    recording_sink_t sink;
    logging::scoped_log_sink_t scoped(&sink);
    linux_thread_state_t& old_state = tracker.get_or_create_thread(100, task(100, 200));
    // Advances the old state to 150. That value, not the later 300, must become its exit time when
    // the pid changes.
    tracker.get_or_create_thread(150, task(100, 200));
    // Printed before the change, because the warning is composed before the old state is marked as
    // exited.
    const std::string printed = print_thread(old_state);
    linux_thread_state_t& new_state = tracker.get_or_create_thread(300, task(300, 200));
    ASSERT_NE(&new_state, &old_state);
    EXPECT_EQ(old_state.exit_timestamp, std::optional<std::int64_t>{150});
    linux_thread_state_t* process_300 = tracker.find_thread(300, thread_id_t{300});
    ASSERT_NE(process_300, nullptr);
    // Process 300 had no state yet; creating the new thread state created it as well.
    EXPECT_EQ(new_state.process_thread, process_300);
    std::vector<std::string> warnings;
    for (const auto& [level, text] : sink.lines) {
        if (level == logging::log_level_t::warn) {
            warnings.push_back(text);
        }
    }
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "Thread " + printed + " has changed pid from 100 to 300");
    EXPECT_EQ(tracker.get_process_utid(new_state.utid), process_300->utid);
}

// Bash is mapped while the process has no name, so it is not taken as the executable, and the exec
// then drops it. The first mapping afterwards starts with "top" and is adopted.
TEST_F(TrackerTest, ExecRenameThenFirstMatchingMappingBecomesTheExecutable) {
    linux_thread_state_t& process = tracker.get_or_create_thread(10, task(500, 500));
    tracker.on_mmap(11, task(500, 500), 0, 0x1000, 0x1000, "/bin/bash", nullptr);
    tracker.on_rename(20, task(500, 500), "top", true);
    EXPECT_TRUE(process.mappings.empty());
    EXPECT_EQ(process.executable_path, nullptr);
    tracker.on_mmap(21, task(500, 500), 0, 0x400000, 0x2000, "/usr/bin/top", nullptr);
    ASSERT_NE(process.executable_path, nullptr);
    EXPECT_EQ(process.executable_path->path, "/usr/bin/top");
    ASSERT_EQ(process.mappings.size(), 1u);
    tracker.on_mmap(22, task(500, 500), 0, 0x7f0000, 0x1000, "/lib/libc.so.6", nullptr);
    tracker.on_mmap(23, task(500, 500), 0x2000, 0x500000, 0x1000, "/usr/bin/top", nullptr);
    // The count is made up of the adopted mapping, the library and the second part of the program.
    // The flag set by the first mapping keeps the last one from clearing the list again.
    EXPECT_EQ(process.mappings.size(), 3u) << "a second mapping of the executable clears nothing";
    EXPECT_EQ(process.display_name(), "top");
}

TEST_F(TrackerTest, TruncatedNameTakesTheWholeExecutableBaseName) {
    linux_thread_state_t& process = tracker.get_or_create_thread(10, task(600, 600));
    // Assigned while the name is still empty, so only the path is stored and the completion is
    // left to the rename.
    process.assign_executable_path(
        intern_executable_path(pool, std::string("/system/bin/com.android.launcher3"), nullptr, false));
    // Fifteen characters, the length at which a name counts as cut off, and the exact end of the
    // file's base name.
    tracker.on_rename(11, task(600, 600), "droid.launcher3", false);
    EXPECT_EQ(process.name, "com.android.launcher3");
    // The rename reopens the comparison even though the executable was already known.
    EXPECT_FALSE(process.executable_settled);
}

TEST_F(TrackerTest, PreInitializedProcessTakesItsNewNameAsExecutable) {
    linux_thread_state_t& process = tracker.get_or_create_thread(10, task(700, 700));
    tracker.on_rename(11, task(700, 700), "<pre-initialized>", false);
    // The process has no executable that could complete this name, so the old placeholder decides:
    // the new name is interned as a path without a directory and kept as the name too.
    tracker.on_rename(12, task(700, 700), "com.example.app", false);
    ASSERT_NE(process.executable_path, nullptr);
    EXPECT_EQ(process.executable_path->path, "com.example.app");
    EXPECT_GE(static_cast<std::int64_t>(process.executable_path->id), 4);
    EXPECT_EQ(process.name, "com.example.app");
}

// The child is reported with pid 900, yet its creator is a kernel thread, so fork_thread replaces
// the pid with 0 and the child links to the idle state.
TEST_F(TrackerTest, NewProcessForkedFromAKernelThreadIsAKernelThread) {
    tracker.get_or_create_thread(10, task(0, 2));  // kthreadd
    linux_thread_state_t& child = tracker.fork_thread(20, task(0, 2), task(900, 900), true);
    EXPECT_TRUE(child.is_kernel());
    EXPECT_FALSE(child.is_process_thread());
    EXPECT_EQ(child.process_thread, &tracker.idle_thread());
    EXPECT_EQ(child.fork_timestamp, std::optional<std::int64_t>{20});
}

// Covers the two kinds of fork. A new process copies what its parent had and links to it, while a
// new thread links to its process and gets no parent link of its own.
TEST_F(TrackerTest, ForkInheritsNameExecutableAndMappings) {
    linux_thread_state_t& parent = tracker.get_or_create_thread(10, task(100, 100));
    tracker.on_mmap(11, task(100, 100), 0, 0x1000, 0x1000, "/usr/bin/sh", nullptr);
    tracker.on_rename(12, task(100, 100), "sh", false);
    tracker.on_fork(13, task(100, 100), task(101, 101));
    linux_thread_state_t* child = tracker.find_thread(13, thread_id_t{101});
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->name, "sh");
    EXPECT_EQ(child->executable_path, parent.executable_path);
    EXPECT_EQ(child->mappings.size(), 1u);
    EXPECT_EQ(child->parent_thread, &parent);
    // A thread of the child process.
    tracker.on_fork(14, task(101, 101), task(101, 102));
    linux_thread_state_t* thread = tracker.find_thread(14, thread_id_t{102});
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(thread->process_thread, child);
    EXPECT_EQ(thread->parent_thread, nullptr);
}

// Each failure is recognised by a piece of its message. The cases use different tids, so what one
// of them leaves behind in the tracker does not affect the next.
TEST_F(TrackerTest, BrokenInvariantsRaiseTheirAssertions) {
    // The state for tid 321 is created without a process, and the mapping then has nowhere to go.
    EXPECT_NE(failure_of([&] { tracker.on_mmap(5, bare(321), 0, 0x1000, 0x100, "/lib/a.so", nullptr); })
                  .find("mmap without pid"),
              std::string::npos);
    tracker.get_or_create_thread(100, task(50, 50));
    EXPECT_NE(failure_of([&] { tracker.get_or_create_thread(99, task(50, 50)); })
                  .find("timestamp >= last_seen_timestamp"),
              std::string::npos);
    // The missing child pid is detected before any state is looked up or created.
    EXPECT_NE(failure_of([&] { tracker.fork_thread(200, std::nullopt, bare(5), true); }).find("!!task_id.pid"),
              std::string::npos);
    // Pid 0 links tid 3 to the idle state, which makes it a kernel thread that must not receive a
    // user path.
    linux_thread_state_t& kernel_thread = tracker.get_or_create_thread(200, task(0, 3));
    EXPECT_NE(failure_of([&] {
                  kernel_thread.assign_executable_path(
                      intern_executable_path(pool, std::string("/bin/x"), nullptr, false));
              }).find("Kernel thread { utid="),
              std::string::npos);
    EXPECT_NE(failure_of([&] { (void)tracker.get_process_utid(unique_thread_id_t{9999}); })
                  .find("it != utid_to_thread.end()"),
              std::string::npos);
}

TEST_F(TrackerTest, ProcessLinkLoopsEndTheWalks) {
    // Links are never made into a loop by the tracker; the walks must still
    // end if a broken state chain ever has one.
    linux_thread_state_t& a = tracker.get_or_create_thread(1, bare(61));
    linux_thread_state_t& b = tracker.get_or_create_thread(1, bare(62));
    linux_thread_state_t& c = tracker.get_or_create_thread(1, bare(63));
    a.process_thread = &b;
    b.process_thread = &c;
    // The loop holds b and c but not the starting state, so comparing with the start alone would
    // not end the walk.
    c.process_thread = &b;
    EXPECT_FALSE(a.is_kernel());
    EXPECT_EQ(a.find_process(), nullptr);
    // Opens the loop towards the idle state; the same walk now has to get through to its end, so
    // the guard must not stop a plain chain early.
    c.process_thread = &tracker.idle_thread();
    EXPECT_TRUE(a.is_kernel());
    EXPECT_EQ(a.find_process(), &tracker.idle_thread());
}

TEST_F(TrackerTest, ThreadPropertiesLinkThreadsToTheirProcessExecutable) {
    // The executable belongs to process 800, although thread 801 is the one described. The
    // trailing newline must be gone from the stored path.
    tracker.on_properties(10, std::nullopt, task(800, 801), "app-worker", "/usr/bin/app\n", {}, maps_pattern);
    const linux_thread_state_t* thread = tracker.find_thread(10, thread_id_t{801});
    const linux_thread_state_t* process = tracker.find_thread(10, thread_id_t{800});
    ASSERT_NE(thread, nullptr);
    ASSERT_NE(process, nullptr);
    EXPECT_EQ(thread->process_thread, process);
    ASSERT_NE(process->executable_path, nullptr);
    EXPECT_EQ(process->executable_path->path, "/usr/bin/app");
    EXPECT_EQ(thread->name, "app-worker");
    EXPECT_EQ(process->display_name(), "app");
    EXPECT_EQ(thread->display_name(), "app-worker");

    // A task described without an executable and never seen with one is a
    // kernel thread.
    tracker.on_properties(11, std::nullopt, task(900, 900), "kworker/0:1", "", {}, maps_pattern);
    const linux_thread_state_t* kworker = tracker.find_thread(11, thread_id_t{900});
    ASSERT_NE(kworker, nullptr);
    EXPECT_TRUE(kworker->is_kernel());
    EXPECT_EQ(kworker->name, "kworker/0:1");

    // "<anon>" executables change nothing about the process.
    tracker.on_properties(12, std::nullopt, task(950, 950), "jit", "//anon", {}, maps_pattern);
    const linux_thread_state_t* jit = tracker.find_thread(12, thread_id_t{950});
    ASSERT_NE(jit, nullptr);
    EXPECT_TRUE(jit->is_process_thread());
    EXPECT_EQ(jit->executable_path, nullptr);
}

TEST_F(TrackerTest, ExitRecordsItsTimeAndRefusesAnOlderOne) {
    linux_thread_state_t& state = tracker.get_or_create_thread(100, task(30, 30));
    tracker.on_exit(200, task(30, 30));
    EXPECT_EQ(state.exit_timestamp, std::optional<std::int64_t>{200});
    EXPECT_EQ(state.last_seen_timestamp, 200);
    // Time 150 lies before the exit, so the tid still finds the exited state, and that state
    // refuses to go back from 200.
    EXPECT_NE(failure_of([&] { tracker.on_exit(150, task(30, 30)); }).find("timestamp >= last_seen_timestamp"),
              std::string::npos);
}

// The image without a module name stands for the kernel: its offset equals its address and it
// supplies the build id. The named module keeps offset 0, and its own build id does not take part
// in the comparison.
TEST(TrackerConstruction, KernelImagesMapIntoTheIdleState) {
    executable_path_pool_t pool;
    build_id_t kernel_build_id;
    std::set<executable_path_id_t> referenced;
    unique_thread_id_allocator_t allocator;
    ds::lnx::kernel_module_mappings_t images;
    images.insert({0xffff0000'00000000, 0x100000, "", build_id_from_hex("aabbccdd")});
    images.insert({0xffff0000'10000000, 0x4000, "/lib/modules/x.ko", build_id_from_hex("0102")});
    linux_task_state_tracker_t tracker(pool, kernel_build_id, referenced, allocator, vm_uid_t{0}, images);
    const auto& mappings = tracker.idle_thread().mappings;
    ASSERT_EQ(mappings.size(), 2u);
    EXPECT_EQ(mappings[0].path->id, executable_path_id_t::kernel);
    EXPECT_EQ(mappings[0].offset, 0xffff0000'00000000u);
    EXPECT_EQ(mappings[1].path->path, "/lib/modules/x.ko");
    EXPECT_EQ(mappings[1].offset, 0u);
    EXPECT_EQ(kernel_build_id, build_id_from_hex("aabbccdd"));

    ds::lnx::kernel_module_mappings_t other;
    other.insert({0xffff0000'00000000, 0x100000, "", build_id_from_hex("11223344")});
    try {
        // Shares the build id already filled in by the first tracker, so the differing id makes
        // the constructor fail.
        linux_task_state_tracker_t second(pool, kernel_build_id, referenced, allocator, vm_uid_t{1}, other);
        FAIL() << "a kernel image with another build id was accepted";
    }
    catch (const assertion_failure_t& failure) {
        EXPECT_NE(std::string(failure.what()).find("kernel_build_id.empty() || build_id.equals_filtered(kernel_build_id)"),
                  std::string::npos);
    }
}

// Compares the regex-driven parsing with a plain split into fields. Both sides use the same
// interning and insertion helpers, so any difference comes from how the lines are read. The
// process has no name yet, so no mapping clears the ones before it.
TEST_F(TrackerTest, ProcSelfMapsAddsExactlyTheExecutableMappings) {
    std::ifstream in("/proc/self/maps");
    const std::string maps((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(maps.empty());
    // What awk '$2 ~ /^..x/' would select, with a file path.
    executable_path_pool_t expected_pool;
    analysis::db::write::executable_path_map expected;
    std::istringstream lines(maps);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string range, perms, offset, dev, inode, path;
        fields >> range >> perms >> offset >> dev >> inode;
        // Reads the rest of the line, not one word, so that a path containing spaces stays whole;
        // a line without a path leaves it empty.
        std::getline(fields >> std::ws, path);
        // The third permission character is the execute flag, as in "r-xp".
        if (perms.size() < 3 || perms[2] != 'x') {
            continue;
        }
        const auto dash = range.find('-');
        const std::uint64_t start = std::stoull(range.substr(0, dash), nullptr, 16);
        const std::uint64_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
        const auto* interned = intern_executable_path(expected_pool, std::string(path), nullptr, false);
        if (interned != nullptr) {
            analysis::db::write::insert_memory_mapping(expected, std::stoull(offset, nullptr, 16), start, end - start,
                                                       *interned);
        }
    }
    const auto pid = static_cast<pid_numeric_t>(::getpid());
    const auto self = static_cast<std::int32_t>(pid);
    tracker.on_linux_maps(10, task(pid, self), maps, maps_pattern);
    const linux_thread_state_t* process = tracker.find_thread(10, thread_id_t{self});
    ASSERT_NE(process, nullptr);
    ASSERT_EQ(process->mappings.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(process->mappings[i].map_address, expected[i].map_address);
        EXPECT_EQ(process->mappings[i].size, expected[i].size);
        EXPECT_EQ(process->mappings[i].offset, expected[i].offset);
        // Compared as text because the two sides intern into different pools, so their pointers
        // differ.
        EXPECT_EQ(process->mappings[i].path->path, expected[i].path->path);
    }
    char exe[4096] = {};
    // readlink adds no terminator, so the returned length is used to build the string.
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    ASSERT_GT(n, 0);
    const std::string exe_path(exe, static_cast<std::size_t>(n));
    bool has_exe = false;
    for (const auto& m : process->mappings) {
        has_exe = has_exe || (m.path->path == exe_path);
    }
    EXPECT_TRUE(has_exe) << exe_path;

    // The properties of this process make the test binary its executable.
    tracker.on_properties(20, std::nullopt, task(pid, self), "self", exe_path, {}, maps_pattern);
    const linux_thread_state_t* after = tracker.find_thread(20, thread_id_t{self});
    ASSERT_NE(after, nullptr);
    ASSERT_NE(after->process_thread, nullptr);
    ASSERT_NE(after->process_thread->executable_path, nullptr);
    EXPECT_EQ(after->process_thread->executable_path->path, exe_path);
}

// Each process forks the next, from pid 1000 up to 101000, so the parent links form a chain of
// 100'000 steps. Marking it must not use call stack in proportion to its length.
TEST_F(TrackerTest, DeepForkChainIsTouchedWithoutRecursion) {
    constexpr std::int32_t depth = 100'000;
    tracker.get_or_create_thread(1, task(1000, 1000));
    for (std::int32_t i = 1; i <= depth; ++i) {
        tracker.on_fork(1 + i, task(static_cast<pid_numeric_t>(999 + i), 999 + i),
                        task(static_cast<pid_numeric_t>(1000 + i), 1000 + i));
    }
    // The last fork happens at depth + 1, so a touch at depth + 10 lies after everything the chain
    // has seen.
    linux_thread_state_t& deepest = tracker.get_or_create_thread(depth + 10, task(1000 + depth, 1000 + depth));
    tracker.touch_thread(depth + 10, deepest);
    std::size_t referenced = 0;
    for (const auto& [utid, state] : tracker.utid_to_thread()) {
        if (state.referenced) {
            ++referenced;
            EXPECT_EQ(state.last_seen_timestamp, depth + 10);
        }
    }
    // The extra one is the first process, which was not forked. The idle state stays unmarked
    // because the processes link to themselves and no parent link leads to it.
    EXPECT_EQ(referenced, static_cast<std::size_t>(depth) + 1);
    EXPECT_FALSE(tracker.idle_thread().referenced);
    // A second touch finds everything referenced and changes nothing.
    tracker.touch_thread(depth + 11, deepest);
    EXPECT_EQ(deepest.last_seen_timestamp, depth + 10);
}

}  // namespace
}  // namespace corlith::jubrelformat::pass_two
