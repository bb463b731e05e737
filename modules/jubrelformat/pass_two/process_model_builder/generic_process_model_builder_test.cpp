/*
 * Checks how task states gathered from a capture become a model of processes and threads, and how
 * that model is written to XML and read back. One fixture drives the tracker with events such as
 * forks, renames and exits and then builds the model from its thread map; the other fills such a
 * map by hand and writes into a temporary directory. In both, process ids come from an id
 * allocator passed to the build, so its starting value affects the output. Events and states have
 * to be complete before the build, because the model is made from the map as it stands then.
 */
#include "jubrelformat/pass_two/process_model_builder/generic_process_model_builder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <sstream>
#include <set>
#include <string>

#include <tinyxml2.h>

#include "analysis/db/read/applications_metadata.h"
#include "analysis/db/write/metadata/applications_xml.h"
#include "core/filesystem_utils.h"

namespace corlith::jubrelformat::capture {
namespace {

namespace p2 = pass_two;
using p2::pid_numeric_t;
using p2::task_id_t;
using p2::thread_id_t;

task_id_t task(pid_numeric_t pid, std::int32_t tid) { return task_id_t{pid, thread_id_t{tid}}; }

class ProcessModelBuilderTest : public ::testing::Test {
protected:
    const p2::linux_thread_state_t& state(std::int64_t timestamp, std::int32_t tid) {
        // Looks the thread up by tid and time, since a test knows those but not the unique id that
        // the allocator gave out. The `utid` of the returned state is the key that find() needs.
        const p2::linux_thread_state_t* found = tracker.find_thread(timestamp, thread_id_t{tid});
        EXPECT_NE(found, nullptr) << tid;
        return *found;
    }

    /// The process of thread `utid` and the thread's properties.
    std::pair<const analysis::process_properties_t*, const analysis::thread_properties_t*> find(
        unique_thread_id_t utid) const {
        // The tests compare the returned process pointers to tell whether two threads share a
        // process.
        const auto [upid, thread] = model.find_thread(utid);
        return {model.find_process(upid), thread};
    }

    // Renders the model to text in memory, so that two models can be compared byte for byte and
    // searched for single attributes without going through a file.
    static std::string xml(const analysis::generic_process_model_t& of) {
        tinyxml2::XMLDocument document;
        analysis::db::write::build_applications_xml(document, of);
        tinyxml2::XMLPrinter printer;
        document.Print(&printer);
        return printer.CStr();
    }

    // Draws process ids from the same `allocator` object that the tracker was constructed with,
    // which is what keeps process ids and thread ids apart.
    void build() { build_generic_process_model(tracker.utid_to_thread(), allocator, model); }

    // The tracker's constructor takes this and the next three members, so they have to be
    // declared, and thereby constructed, ahead of it.
    p2::executable_path_pool_t pool;
    build_id_t kernel_build_id;
    std::set<analysis::executable_path_id_t> referenced_ids;
    p2::unique_thread_id_allocator_t allocator{1};
    p2::linux_task_state_tracker_t tracker{pool, kernel_build_id, referenced_ids, allocator, vm_uid_t{0}, {}};
    boost::regex maps_pattern{std::string(executable_mapping_pattern)};
    analysis::generic_process_model_t model;
};

// Process 100 has an executable path, so it is named after the last path part, "server", and not
// after the command "cmd". Process 200 has no path and falls back to the name of its leader,
// "plain".
TEST_F(ProcessModelBuilderTest, ProcessesAreNamedAfterTheirExecutableElseTheLeadersName) {
    tracker.on_properties(10, std::nullopt, task(100, 100), "cmd", "/usr/bin/server", "", maps_pattern);
    tracker.fork_thread(20, task(100, 100), task(100, 101), true);
    tracker.on_rename(21, task(100, 101), "worker", false);
    tracker.fork_thread(30, std::nullopt, task(200, 200), true);
    tracker.on_rename(31, task(200, 200), "plain", false);
    for (const std::int32_t tid : {100, 101, 200}) {
        tracker.touch_thread(40, tracker.get_or_create_thread(40, task(tid < 200 ? 100 : 200, tid)));
    }
    tracker.on_exit(50, task(100, 101));
    build();
    const auto [server, leader] = find(state(50, 100).utid);
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(server->name, "server");
    EXPECT_EQ(server->process_id, 100u);
    // Thread 101 exited at exactly 50, and a lookup at that time is still expected to find it.
    const auto [same, worker] = find(state(50, 101).utid);
    EXPECT_EQ(same, server);
    ASSERT_NE(worker, nullptr);
    EXPECT_EQ(worker->name, "worker");
    EXPECT_EQ(worker->end_timestamp, 50);
    EXPECT_EQ(leader->end_timestamp, std::numeric_limits<std::int64_t>::max()) << "never exited: no end";
    const auto [plain, plain_leader] = find(state(50, 200).utid);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->name, "plain");
    for (const auto& [upid, process] : model.processes()) {
        for (const auto& [utid, thread] : process.threads) {
            // Both kinds of id come from one sequence, so the plain numbers must differ too.
            EXPECT_NE(static_cast<std::uint64_t>(upid), static_cast<std::uint64_t>(utid));
        }
    }
}

TEST_F(ProcessModelBuilderTest, KernelThreadsAndIdleGetTheirPseudoProcesses) {
    tracker.touch_thread(10, tracker.get_or_create_thread(10, task(0, 0)));
    build();
    const auto [idle_process, idle] = find(tracker.idle_thread().utid);
    ASSERT_NE(idle_process, nullptr);
    EXPECT_EQ(idle_process->name, "idle");
    EXPECT_EQ(idle_process->process_id, 0u);
    ASSERT_NE(idle, nullptr);
    EXPECT_EQ(idle->name, "idle");
    EXPECT_TRUE(idle->is_idle);
    EXPECT_TRUE(idle->is_active);
    EXPECT_FALSE(idle->is_unobserved);
    // A count of one shows that no other thread is filed under the idle process.
    EXPECT_EQ(idle_process->threads.size(), 1u);
}

TEST_F(ProcessModelBuilderTest, KernelThreadsAreThreadsOfKernel) {
    // A task without executable is a kernel thread.
    tracker.on_properties(10, std::nullopt, task(200, 200), "kworker", "", "", maps_pattern);
    tracker.touch_thread(11, tracker.get_or_create_thread(11, task(200, 200)));
    build();
    const auto [kernel, kworker] = find(state(11, 200).utid);
    ASSERT_NE(kernel, nullptr);
    EXPECT_EQ(kernel->name, "kernel");
    // The kernel process stands for no real pid and carries -1; the cast makes the comparison a
    // signed one.
    EXPECT_EQ(static_cast<std::int32_t>(kernel->process_id), -1);
    ASSERT_NE(kworker, nullptr);
    EXPECT_EQ(kworker->name, "kworker");
    EXPECT_TRUE(kworker->is_kernel);
    EXPECT_FALSE(kworker->is_idle);
    const auto [idle_process, idle] = find(tracker.idle_thread().utid);
    ASSERT_NE(idle_process, nullptr);
    EXPECT_NE(idle_process, kernel) << "idle has its own process";
    EXPECT_EQ(kernel->threads.count(tracker.idle_thread().utid), 0u);
}

// Thread 301 is forked but never touched, so it counts as unobserved: the model keeps it under
// process 300, while the XML leaves it out.
TEST_F(ProcessModelBuilderTest, UnlistedThreadsStayOutOfTheFileAndOutputIsStable) {
    tracker.fork_thread(10, std::nullopt, task(300, 300), true);
    tracker.fork_thread(11, task(300, 300), task(300, 301), true);
    tracker.touch_thread(12, tracker.get_or_create_thread(12, task(300, 300)));
    tracker.fork_thread(13, std::nullopt, task(400, 400), true);
    tracker.touch_thread(14, tracker.get_or_create_thread(14, task(400, 400)));
    // Has to be taken before build(), which advances the counter. The replay allocator below
    // starts from this value, so the second build hands out the same process ids.
    const auto start = static_cast<std::uint64_t>(allocator.peek());
    build();
    const auto [process, unlisted] = find(state(12, 301).utid);
    ASSERT_NE(unlisted, nullptr) << "in the model";
    ASSERT_NE(process, nullptr);
    EXPECT_EQ(process->process_id, 300u);
    EXPECT_NE(process->name, "kernel");
    EXPECT_TRUE(unlisted->is_unobserved);
    const std::string first = xml(model);
    EXPECT_EQ(first.find("tid=\"301\""), std::string::npos) << first;
    EXPECT_NE(first.find("tid=\"300\""), std::string::npos) << first;

    // A second build over the same tasks from the same counter value gives
    // the same file, byte for byte.
    analysis::generic_process_model_t again;
    p2::unique_thread_id_allocator_t replay(start);
    build_generic_process_model(tracker.utid_to_thread(), replay, again);
    EXPECT_EQ(xml(again), first);
}

/// Task states set up field by field, for the cases the tracker reaches only
/// through long event sequences.
class DirectStatesTest : public ::testing::Test {
protected:
    // Adds a task that counts as listed; a test clears `referenced` to get an unlisted one. The
    // leader link is left alone, so the task has no leader until the test sets one.
    p2::linux_thread_state_t& add(std::uint64_t utid, std::int32_t tid, std::int64_t seen = 100) {
        // A std::map keeps its elements in place when others are inserted, so the returned
        // reference, and the leader and parent pointers made from it, stay valid as tasks are
        // added. A utid may be added only once per test.
        auto [it, inserted] = tasks.try_emplace(unique_thread_id_t{utid}, seen, unique_thread_id_t{utid}, vm_uid_t{0},
                                                thread_id_t{tid});
        EXPECT_TRUE(inserted);
        it->second.referenced = true;
        it->second.has_own_events = true;
        return it->second;
    }

    /// A process leader named `name`.
    p2::linux_thread_state_t& leader(std::uint64_t utid, std::int32_t tid, std::string name) {
        p2::linux_thread_state_t& state = add(utid, tid);
        // A leader points at itself, and the other threads of its process point at this same
        // state.
        state.process_thread = &state;
        state.name = std::move(name);
        return state;
    }

    std::pair<const analysis::process_properties_t*, const analysis::thread_properties_t*> find(
        const analysis::generic_process_model_t& of, std::uint64_t utid) const {
        const auto [upid, thread] = of.find_thread(unique_thread_id_t{utid});
        return {of.find_process(upid), thread};
    }

    std::map<unique_thread_id_t, p2::linux_thread_state_t> tasks;
    temporary_directory_t temp = create_temporary_directory("lumetra-applications-%%%%-%%%%");
};

TEST_F(DirectStatesTest, ATaskWithoutLeaderLinkIsItsOwnProcess) {
    // With no leader link the task has to act as its own leader: the pid 321 comes from its tid
    // and the process name from its own name.
    add(5, 321).name = "loner";
    // Starts above the utid in use, so the new process id cannot equal a thread id.
    p2::unique_thread_id_allocator_t ids(100);
    const analysis::generic_process_model_t model = write_applications_xml(tasks, ids, temp.path());
    const auto [process, thread] = find(model, 5);
    ASSERT_NE(process, nullptr);
    EXPECT_EQ(process->process_id, 321u);
    EXPECT_EQ(process->name, "loner");
    EXPECT_FALSE(process->parent.has_value());
}

TEST_F(DirectStatesTest, AParentAddedAfterItsChildReusesTheIdGivenInAdvance) {
    // The child's group (leader utid 3) is visited before the parent's (9).
    p2::linux_thread_state_t& parent = leader(9, 200, "shell");
    p2::linux_thread_state_t& child = leader(3, 300, "tool");
    child.parent_thread = &parent;
    p2::unique_thread_id_allocator_t ids(100);
    const analysis::generic_process_model_t model = write_applications_xml(tasks, ids, temp.path());
    const auto [child_process, child_thread] = find(model, 3);
    const auto [parent_process, parent_thread] = find(model, 9);
    ASSERT_NE(child_process, nullptr);
    ASSERT_NE(parent_process, nullptr);
    ASSERT_TRUE(child_process->parent.has_value());
    // The parent's id is first needed while the child is converted. If the parent's group drew a
    // fresh id later, the child's link would not lead to this process.
    EXPECT_EQ(model.find_process(*child_process->parent), parent_process) << "the parent's process has that id";
    EXPECT_EQ(model.processes().size(), 2u);
}

TEST_F(DirectStatesTest, TimesAndNamesOfThreads) {
    p2::linux_thread_state_t& app = leader(2, 400, "cmd");
    analysis::executable_path_t executable;
    executable.path = "/opt/bin/server";
    // Nine is the length of "/opt/bin/", so the name part begins at "server".
    executable.name_offset = 9;
    // The state refers to the local object by address, so `executable` has to live until the
    // conversion below is done.
    app.executable_path = &executable;
    p2::linux_thread_state_t& early = add(3, 401, 100);
    early.process_thread = &app;
    early.fork_timestamp = 40;  // started before its first sample
    early.last_seen_timestamp = 150;
    // The exit lies after the last sighting at 150, so the thread is expected to span 40 to 170,
    // wider than the 100 to 150 in which it was seen.
    early.exit_timestamp = 170;
    p2::linux_thread_state_t& unlisted = add(4, 402);
    unlisted.process_thread = &app;
    unlisted.referenced = false;
    p2::unique_thread_id_allocator_t ids(100);
    const analysis::generic_process_model_t model = write_applications_xml(tasks, ids, temp.path());

    const auto [process, leader_thread] = find(model, 2);
    ASSERT_NE(process, nullptr);
    EXPECT_EQ(process->name, "server") << "named after the executable, not the command";
    EXPECT_EQ(leader_thread->name, "cmd");
    EXPECT_EQ(leader_thread->end_timestamp, std::numeric_limits<std::int64_t>::max()) << "never exited";
    const auto [same, thread] = find(model, 3);
    EXPECT_EQ(same, process);
    EXPECT_EQ(thread->start_timestamp, 40);
    EXPECT_EQ(thread->end_timestamp, 170);
    for (const auto& [upid, each] : model.processes()) {
        EXPECT_EQ(tasks.count(unique_thread_id_t{static_cast<std::uint64_t>(upid)}), 0u)
            << "a process id is no thread id";
    }

    // The file reads back into the listed threads with their times.
    const analysis::generic_process_model_t read = analysis::read_applications_metadata(temp.path());
    const auto [read_process, read_thread] = find(read, 3);
    ASSERT_NE(read_process, nullptr);
    EXPECT_EQ(read_process->name, "server");
    EXPECT_EQ(read_process->process_id, 400u);
    EXPECT_EQ(read_thread->start_timestamp, 40);
    EXPECT_EQ(read_thread->end_timestamp, 170);
    // The open end must survive the round trip: a leader without an exit reads back with the
    // maximum value, not with the time it was last seen.
    EXPECT_EQ(find(read, 2).second->end_timestamp, std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(find(read, 4).second, nullptr) << "an unlisted thread is not in the file";
}

TEST_F(DirectStatesTest, ConvertingTwiceGivesTheSameFile) {
    // Tid 0 leads this group, yet the two tasks end up apart: this one becomes the process "idle"
    // with pid 0, while kworker goes to "kernel" with pid -1.
    p2::linux_thread_state_t& kernel = leader(1, 0, "");
    p2::linux_thread_state_t& kworker = add(5, 7);
    kworker.process_thread = &kernel;
    kworker.name = "kworker/0:1";
    // Builds twenty processes of two threads each, using utids 10 to 49, where each process after
    // the first has the previous one as its parent. With i = 3 the leader is utid 16, its thread
    // 17 and its parent 14.
    for (std::uint64_t i = 0; i < 20; ++i) {
        p2::linux_thread_state_t& process = leader(10 + 2 * i, static_cast<std::int32_t>(1000 + i), "p");
        p2::linux_thread_state_t& thread = add(11 + 2 * i, static_cast<std::int32_t>(5000 + i));
        thread.process_thread = &process;
        if (i > 0) {
            process.parent_thread = &tasks.at(unique_thread_id_t{10 + 2 * (i - 1)});
        }
    }
    const auto text = [this](const temporary_directory_t& dir) {
        std::ifstream in(dir.path() / "applications.xml", std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    };
    p2::unique_thread_id_allocator_t first_ids(100);
    (void)write_applications_xml(tasks, first_ids, temp.path());
    const temporary_directory_t again = create_temporary_directory("lumetra-applications-%%%%-%%%%");
    // The first allocator has moved on, so a fresh one with the same start is needed; different
    // process ids would make the files differ.
    p2::unique_thread_id_allocator_t second_ids(100);
    (void)write_applications_xml(tasks, second_ids, again.path());
    const std::string first = text(temp);
    // Two files that could not be read would also compare equal, so the text must not be empty.
    EXPECT_FALSE(first.empty());
    EXPECT_EQ(first, text(again));
    const analysis::generic_process_model_t read = analysis::read_applications_metadata(temp.path());
    const auto [kernel_process, worker] = find(read, 5);
    ASSERT_NE(kernel_process, nullptr);
    EXPECT_EQ(kernel_process->name, "kernel");
    EXPECT_EQ(static_cast<std::int32_t>(kernel_process->process_id), -1);
    const auto [idle_process, idle] = find(read, 1);
    ASSERT_NE(idle_process, nullptr);
    EXPECT_EQ(idle_process->name, "idle");
    EXPECT_EQ(idle_process->process_id, 0u);
    EXPECT_TRUE(idle->is_idle);
}

}  // namespace
}  // namespace corlith::jubrelformat::capture
