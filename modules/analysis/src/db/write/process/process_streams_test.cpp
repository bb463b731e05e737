/*
 * Tests how scheduler events, samples, call trees and timeline events of one virtual machine are
 * stored. The stream tests write through a database root, close it, reopen the files with the
 * reader and compare records byte for byte. The call tree tests compare the builder's node ids
 * with those of a simple reference map. The remaining tests cover the offsets derived from a
 * written tree and how they are offered to, and taken by, a later user of the same data file.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <atomic>
#include <fstream>
#include <future>
#include <thread>
#include <functional>
#include <set>
#include <initializer_list>
#include <map>
#include <random>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "analysis/db/executable_path_pool_storage.h"
#include "analysis/db/write/process/backtrace_event_stream.h"
#include "analysis/db/write/process/call_tree_builder.h"
#include "analysis/db/write/process/external_timeline_streams.h"
#include "analysis/db/write/process/frame_offsets.h"
#include "analysis/db/write/process/scheduler_event_stream.h"
#include "analysis/db/write/process/written_samples.h"
#include "db/read/db_l1_index_iterator.h"
#include "db/read/db_structure_base.h"
#include "db/write/db_structure_base.h"
#include "modules/db/src/testing/db_test_support.h"

namespace corlith::analysis::db::write {
namespace {

namespace dbt = corlith::db::testing;
using bytes_t = std::vector<std::uint8_t>;

// An enum without enumerators, needed just to instantiate the write and read roots. The tests look
// up directories and streams by plain integers.
enum class test_root_key_t : std::uint64_t {};
using root_t = corlith::db::write::db_root_base_t<test_root_key_t, corlith::db::write::single_threaded_writer_strategy_t>;
using directory_t = root_t::directory_type;
using stream_t = root_t::stream_type;
using read_root_t = corlith::db::read::db_root_base_t<test_root_key_t>;
using scheduler_t = db_scheduler_event_streams_t<stream_t>;
using backtraces_t = db_backtrace_event_streams_t<directory_t, stream_t>;
using timelines_t = external_timeline_streams<directory_t, stream_t>;

/// One record read back: its key and bytes.
struct record_t {
    std::int64_t timestamp;
    std::uint64_t sequence;
    bytes_t bytes;
    friend bool operator==(const record_t&, const record_t&) = default;
};

// Lets a failed comparison print its records readably. The stream is set back to decimal after
// each byte, because the manipulators persist and would otherwise change how the next timestamp is
// printed.
std::ostream& operator<<(std::ostream& out, const record_t& record) {
    out << "(" << record.timestamp << ", " << record.sequence << ":";
    for (const auto byte : record.bytes) {
        out << " " << std::hex << static_cast<int>(byte) << std::dec;
    }
    return out << ")";
}

// Gives each test its own temporary directory with one index file and one data file. A test writes
// through create_root, closes the streams and then the root, and looks at the result through
// reopen.
class ProcessStreams : public ::testing::Test {
protected:
    std::filesystem::path index_path() const { return temp_.path() / "index.db"; }
    std::filesystem::path data_path() const { return temp_.path() / "data.db"; }

    // Opens both files as sinks at fixed paths. A test that calls this in a loop therefore works
    // on the same two paths each time and must close one root before it creates the next.
    std::shared_ptr<root_t> create_root() {
        return root_t::create(corlith::db::no_feature_flags_t(true), dbt::open_sink(index_path()),
                              dbt::open_sink(data_path()));
    }

    read_root_t reopen() const {
        return read_root_t::open(corlith::db::no_feature_flags_t(true), index_path(), data_path());
    }

    // Walks down from the root directory, id 0, one key per level. For {5, 3} it looks up key 5 in
    // directory 0 and then key 3 in the directory found. The first missing key ends the walk with
    // no value, and an empty list gives the root itself.
    static std::optional<std::uint64_t> directory_of(const read_root_t& root, std::initializer_list<std::uint64_t> keys) {
        std::uint64_t id = 0;
        for (const auto key : keys) {
            const auto next = root.find_directory(id, key);
            if (!next) {
                return std::nullopt;
            }
            id = *next;
        }
        return id;
    }

    /// The records of stream `key` in the directory at `keys`, in key order.
    static std::vector<record_t> records(const read_root_t& root, std::initializer_list<std::uint64_t> keys,
                                         std::uint64_t key) {
        const auto directory = directory_of(root, keys);
        if (!directory) {
            // googletest's fatal macros can be used just in functions returning void. This records
            // a non-fatal failure and returns an empty list, which the caller's comparison then
            // reports as well.
            ADD_FAILURE() << "no directory";
            return {};
        }
        const auto stream = root.find_stream(*directory, key);
        if (!stream) {
            ADD_FAILURE() << "no stream " << key;
            return {};
        }
        std::vector<corlith::db::read::l1_index_entry_t> all;
        // The index has two levels. The iterator follows the stream's upper entries and yields the
        // lower ones a chunk at a time, so the chunks are joined here before they are sorted.
        corlith::db::read::db_l1_index_iterator chunks(*root.data(), root.l0_entries(*stream));
        std::vector<corlith::db::read::l1_index_entry_t> entries;
        while (chunks.next_chunk(entries)) {
            all.insert(all.end(), entries.begin(), entries.end());
        }
        // Sorting gives the order by timestamp and then by sequence number that the expected lists
        // use, whatever order the records were written in.
        std::sort(all.begin(), all.end());
        std::vector<record_t> result;
        for (const auto& entry : all) {
            // An index entry holds just the place and size of a record, so the bytes are fetched
            // from the data file.
            const auto bytes = root.read(entry.offset, entry.size);
            result.push_back({entry.timestamp, entry.sequence, bytes_t(bytes.begin(), bytes.end())});
        }
        return result;
    }

    /// The bytes of the items of the directory at `keys`, with their values.
    static std::vector<std::pair<std::uint64_t, bytes_t>> items(const read_root_t& root,
                                                                std::initializer_list<std::uint64_t> keys) {
        std::vector<std::pair<std::uint64_t, bytes_t>> result;
        const auto directory = directory_of(root, keys);
        if (!directory) {
            ADD_FAILURE() << "no directory";
            return result;
        }
        // Items are kept apart from streams: each has a value and one chunk of bytes, but no
        // timestamp or sequence number.
        for (const auto& item : root.items(*directory)) {
            const auto bytes = root.read(item.chunk.offset, item.chunk.size);
            result.emplace_back(item.value, bytes_t(bytes.begin(), bytes.end()));
        }
        return result;
    }

    corlith::temporary_directory_t temp_ = dbt::make_temp();
    // Frames and registers point to entries of this pool. Tests keep references to earlier entries
    // while adding more, so entries must not move when the pool grows.
    executable_path_pool_t pool_;
};

// This number reappears in the keys used for reading: scheduler events are stream 3 of directory
// 12, samples lie in directory {5, 3} and timelines below {6, 3}.
constexpr vm_uid_t vm{3};

// Makes a sample with the other fields left at their defaults. The default stack is a single frame
// without an executable, so samples that use it share one call tree node, which is node 1 when
// nothing else came before.
backtrace_sample_t sample(std::int64_t timestamp, std::uint64_t thread, sample_classification_t classification,
                          std::vector<call_stack_frame_t> stack = {{0x1000, nullptr}}) {
    backtrace_sample_t result;
    result.timestamp = timestamp;
    result.thread = unique_thread_id_t{thread};
    result.classification = classification;
    result.call_stack = std::move(stack);
    return result;
}

/// A sample record without registers or counters: cpu, kind, reason, node and
/// duration as single bytes (values below 64).
bytes_t plain_record(std::uint8_t cpu, std::uint8_t kind, std::uint8_t reason, std::uint8_t node,
                     std::uint8_t duration) {
    // The three zeros after the reason are the register ABI, the register count and the 64-bit
    // host flag, and the zero after the node is the counter count. The order is the one spelled
    // out in SampleRecordWithRegistersAndCounters.
    return {cpu, kind, reason, 0, 0, 0, node, 0, duration};
}

// Events are written out of time order on purpose. The sequence number follows the order of the
// calls, so the event at 50 has number 0 and the two at 40 have 1 and 2. Read back by timestamp
// and then sequence, the two at 40 come first, in the order they were written.
TEST_F(ProcessStreams, SchedulerRecords) {
    {
        auto root = create_root();
        scheduler_t scheduler(root, vm);
        scheduler.write_scheduler_event(50, context_switch_record{2, unique_thread_id_t{1001},
                                                                  context_switch_reason_t::scheduled});
        scheduler.write_scheduler_event(40, thread_exit_record{unique_thread_id_t{7}});
        scheduler.write_scheduler_event(
            40, context_switch_record{0xFFFFFFFFU, system_wide_thread_id, context_switch_reason_t::idle});
        // The streams are closed before the root they write into, and the block ends the writers'
        // lifetime before the files are opened for reading.
        scheduler.close();
        root->close();
    }
    const auto db = reopen();
    EXPECT_EQ(records(db, {12}, 3), (std::vector<record_t>{
                                        {40, 1, {0x01, 0x07}},
                                        {40, 2, {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x7F, 0x06}},
                                        {50, 0, {0x00, 0x02, 0xE9, 0x07, 0x00}},
                                    }));
}

TEST_F(ProcessStreams, PeriodicSampleRecordAndThreadStreams) {
    {
        auto root = create_root();
        // The last argument switches off-CPU recording, which is off here.
        backtraces_t backtraces(root, vm, false);
        backtraces.write_sample_event(sample(10, 5, sample_classification_t::periodic));
        backtraces.write_sample_event(sample(11, 6, sample_classification_t::other));
        backtraces.write_sample_event(sample(12, 5, sample_classification_t::counter_overflow));
        // Finishing writes the call tree and any samples still held back, so it has to come before
        // close.
        backtraces.finish(100);
        backtraces.close();
        root->close();
    }
    const auto db = reopen();
    // Each thread has a stream under its own id, but the sequence numbers are shared. Thread 5
    // gets 0 and 2 because thread 6 took 1 in between. The three samples have the same stack and
    // so refer to the same node.
    EXPECT_EQ(records(db, {5, 3}, 5),
              (std::vector<record_t>{{10, 0, plain_record(0, 0, 0, 1, 0)}, {12, 2, plain_record(0, 1, 0, 1, 0)}}));
    EXPECT_EQ(records(db, {5, 3}, 6), (std::vector<record_t>{{11, 1, plain_record(0, 3, 0, 1, 0)}}));
}

TEST_F(ProcessStreams, SampleRecordWithRegistersAndCounters) {
    const executable_path_t& libc = pool_.add_executable_path("/usr/lib/libc.so.6", {});
    {
        auto root = create_root();
        backtraces_t backtraces(root, vm, false);
        // The timestamp is negative to show that the sign survives the index.
        backtrace_sample_t s = sample(-5, 9, sample_classification_t::counter_overflow, {{0x40, &libc}});
        // Chosen to need more than one byte, unlike the values in plain_record.
        s.cpu = 300;
        s.reason = context_switch_reason_t::wait_io;
        s.register_values.abi = 2;
        // One register value lies in an executable and the other does not, so both forms of the
        // path field are covered.
        s.register_values.registers = {{30, 0x80, &libc}, {31, 1, nullptr}};
        s.register_values.host_is_64_bit = true;
        s.counter_values = {{-1, 100}, {7, -2}};
        backtraces.write_sample_event(s);
        backtraces.finish(0);
        backtraces.close();
        root->close();
    }
    const auto db = reopen();
    const bytes_t expected = {
        0xAC, 0x02,              // cpu 300
        0x01, 0x02,              // kind, reason
        0x02, 0x02,              // abi, two registers
        0x1E, 0x80, 0x01, 0x04,  // register 30 = 0x80 in path 4
        0x1F, 0x01, 0x7F,        // register 31 = 1, no path
        0x01,                    // host is 64-bit (a plain byte)
        0x01,                    // node
        0x02, 0x7F, 0xE4, 0x00,  // counters: -1 = 100
        0x07, 0x7E,              //           7 = -2
        0x00,                    // duration
    };
    EXPECT_EQ(records(db, {5, 3}, 9), (std::vector<record_t>{{-5, 0, expected}}));
}

// With recording on, an off-CPU sample is held until its duration is known. It is written when its
// thread runs again, when the thread exits or at the finish, and a newer off-CPU sample of the
// same thread replaces it. It gets its sequence number on arrival, not when it is written, so the
// replaced sample leaves number 0 unused.
TEST_F(ProcessStreams, OffCpuSamplesWaitForTheirThread) {
    {
        auto root = create_root();
        backtraces_t backtraces(root, vm, true);
        backtrace_sample_t first = sample(10, 5, sample_classification_t::off_cpu);
        first.reason = context_switch_reason_t::wait_event;
        backtraces.write_sample_event(first);                                                     // seq 0, replaced
        backtraces.write_sample_event(sample(20, 5, sample_classification_t::off_cpu));           // seq 1
        backtraces.write_sample_event(sample(25, 5, sample_classification_t::periodic));          // seq 2
        // Samples with these two thread ids are dropped before they get a number, as the next
        // accepted sample has number 3. They must not create a stream either, which is checked at
        // the end.
        backtraces.write_sample_event(sample(21, 0, sample_classification_t::off_cpu));           // dropped
        backtraces.write_sample_event(sample(21, ~0ULL, sample_classification_t::off_cpu));       // dropped
        // The periodic sample at 25 did not end the wait, so the duration runs from 20 to 30.
        backtraces.emit_pending_off_cpu_sample(30, unique_thread_id_t{5});                       // duration 10
        backtraces.emit_pending_off_cpu_sample(31, unique_thread_id_t{5});                       // nothing left
        backtraces.write_sample_event(sample(40, 6, sample_classification_t::off_cpu));           // seq 3
        // The end lies before the sample's time, 35 against 40, and the duration is held at 0
        // instead of becoming negative.
        backtraces.emit_pending_off_cpu_sample(35, unique_thread_id_t{6});                       // earlier: 0
        backtraces.write_sample_event(sample(50, 7, sample_classification_t::off_cpu));           // seq 4
        // The exit writes the pending sample with 58 - 50 = 8. After that the thread counts as
        // gone, and the two later samples are dropped without using up a number.
        backtraces.thread_exited(58, unique_thread_id_t{7});                                     // duration 8
        backtraces.write_sample_event(sample(60, 7, sample_classification_t::periodic));          // dropped
        backtraces.write_sample_event(sample(61, 7, sample_classification_t::off_cpu));           // dropped
        backtraces.write_sample_event(sample(100, 8, sample_classification_t::off_cpu));          // seq 5
        backtraces.write_sample_event(sample(70, 9, sample_classification_t::off_cpu));           // seq 6
        // Finishing writes the samples still held for threads 8 and 9. The one at 100 lies after
        // the finish time and gets 0, while the one at 70 gets 90 - 70 = 20.
        backtraces.finish(90);
        backtraces.close();
        root->close();
    }
    const auto db = reopen();
    EXPECT_EQ(records(db, {5, 3}, 5),
              (std::vector<record_t>{{20, 1, plain_record(0, 2, 0, 1, 10)}, {25, 2, plain_record(0, 0, 0, 1, 0)}}));
    EXPECT_EQ(records(db, {5, 3}, 6), (std::vector<record_t>{{40, 3, plain_record(0, 2, 0, 1, 0)}}));
    EXPECT_EQ(records(db, {5, 3}, 7), (std::vector<record_t>{{50, 4, plain_record(0, 2, 0, 1, 8)}}));
    EXPECT_EQ(records(db, {5, 3}, 8), (std::vector<record_t>{{100, 5, plain_record(0, 2, 0, 1, 0)}}));
    EXPECT_EQ(records(db, {5, 3}, 9), (std::vector<record_t>{{70, 6, plain_record(0, 2, 0, 1, 20)}}));
    const auto directory = directory_of(db, {5, 3});
    ASSERT_TRUE(directory);
    EXPECT_FALSE(db.find_stream(*directory, 0).has_value());
    EXPECT_FALSE(db.find_stream(*directory, ~0ULL).has_value());
}

// With recording off, an off-CPU sample is ignored altogether: it is not held, uses no sequence
// number and creates no stream, even for a thread such as 6 that has no other samples.
TEST_F(ProcessStreams, OffCpuSamplesWithTheModeOffAreNotWritten) {
    {
        auto root = create_root();
        backtraces_t backtraces(root, vm, false);
        backtrace_sample_t s = sample(10, 5, sample_classification_t::off_cpu);
        s.reason = context_switch_reason_t::stopped;
        backtraces.write_sample_event(s);
        backtraces.write_sample_event(sample(11, 0, sample_classification_t::off_cpu));
        backtraces.write_sample_event(sample(12, 5, sample_classification_t::periodic));
        EXPECT_FALSE(backtraces.has_pending_off_cpu_sample(unique_thread_id_t{5}));
        backtraces.write_sample_event(sample(13, 6, sample_classification_t::off_cpu));
        backtraces.finish(20);
        backtraces.close();
        root->close();
    }
    const auto db = reopen();
    // Only the periodic sample, which takes the first sequence number.
    EXPECT_EQ(records(db, {5, 3}, 5), (std::vector<record_t>{{12, 0, plain_record(0, 0, 0, 1, 0)}}));
    const auto directory = directory_of(db, {5, 3});
    ASSERT_TRUE(directory);
    EXPECT_FALSE(db.find_stream(*directory, 0).has_value());
    EXPECT_FALSE(db.find_stream(*directory, 6).has_value());
}

TEST_F(ProcessStreams, UnknownClassificationFails) {
    auto root = create_root();
    backtraces_t backtraces(root, vm, true);
    // The cast produces a value that matches no enumerator. The writer must reject it with an
    // assertion instead of storing a kind it does not know.
    const std::string text = dbt::assertion_text(
        [&] { backtraces.write_sample_event(sample(1, 5, static_cast<sample_classification_t>(4))); });
    EXPECT_EQ(text, "Unexpected sample_classification_t");
}

// Stacks list the innermost frame first, while the tree grows from the outermost. A, B, C makes C
// node 1, B node 2 and A node 3. D, B, C shares C and B and adds D as node 4. The same address in
// another executable or in none is a separate node, 5 and 6. An empty stack refers to the root, 0,
// and B, C ends at the existing node 2.
TEST_F(ProcessStreams, CallTreeNodesAndItem) {
    const executable_path_t& a_exe = pool_.add_executable_path("/bin/a", {});
    const executable_path_t& b_exe = pool_.add_executable_path("/bin/b", {});
    const call_stack_frame_t A{0xA, &a_exe};
    const call_stack_frame_t B{0xB, &a_exe};
    const call_stack_frame_t C{0xC, &a_exe};
    const call_stack_frame_t D{0xD, &a_exe};
    {
        auto root = create_root();
        backtraces_t backtraces(root, vm, false);
        backtraces.write_sample_event(sample(1, 5, sample_classification_t::periodic, {A, B, C}));
        backtraces.write_sample_event(sample(2, 5, sample_classification_t::periodic, {D, B, C}));
        backtraces.write_sample_event(sample(3, 5, sample_classification_t::periodic, {{0xC, &b_exe}}));
        backtraces.write_sample_event(sample(4, 5, sample_classification_t::periodic, {{0xC, nullptr}}));
        backtraces.write_sample_event(sample(5, 5, sample_classification_t::periodic, {}));
        backtraces.write_sample_event(sample(6, 5, sample_classification_t::periodic, {B, C}));
        // The fields are id, parent, depth, path id and address. A frame without an executable has
        // path id -1.
        EXPECT_EQ(backtraces.call_tree().nodes(), (std::vector<call_tree_node_t>{
                                                      {1, 0, 1, 4, 0xC},
                                                      {2, 1, 2, 4, 0xB},
                                                      {3, 2, 3, 4, 0xA},
                                                      {4, 2, 3, 4, 0xD},
                                                      {5, 0, 1, 5, 0xC},
                                                      {6, 0, 1, -1, 0xC},
                                                  }));
        backtraces.finish(10);
        backtraces.finish(11);  // the tree is written once
        backtraces.close();
        root->close();
    }
    const auto db = reopen();
    std::vector<std::uint8_t> nodes;
    for (const auto& record : records(db, {5, 3}, 5)) {
        // The node is byte 6 because the six fields before it take one byte each in these samples.
        nodes.push_back(record.bytes[6]);
    }
    EXPECT_EQ(nodes, (std::vector<std::uint8_t>{3, 4, 5, 6, 0, 2}));
    const bytes_t tree = {6,                            // count
                          1, 0, 1, 4,    0x0C,          // id, parent, depth, path, address
                          2, 1, 2, 4,    0x0B,          //
                          3, 2, 3, 4,    0x0A,          //
                          4, 2, 3, 4,    0x0D,          //
                          5, 0, 1, 5,    0x0C,          //
                          6, 0, 1, 0x7F, 0x0C};
    // The tree is stored once, as an item with value 1 in the directory that holds the sample
    // streams.
    EXPECT_EQ(items(db, {5, 3}), (std::vector<std::pair<std::uint64_t, bytes_t>>{{1, tree}}));
}

// Finishing writes the tree item even if no sample came, so a reader finds a count of 0 instead of
// a missing item.
TEST_F(ProcessStreams, EmptyCallTreeIsOneByte) {
    {
        auto root = create_root();
        backtraces_t backtraces(root, vm, true);
        backtraces.finish(0);
        backtraces.close();
        root->close();
    }
    const auto db = reopen();
    EXPECT_EQ(items(db, {5, 3}), (std::vector<std::pair<std::uint64_t, bytes_t>>{{1, {0x00}}}));
}

// An empty stack gives 0, which stands for the root and is not in the node list. Here the
// outermost frame, 0x1, gets id 1 and 0x2 gets id 2. Building the stack again adds nothing, and
// its outermost frame alone leads back to 1.
TEST_F(ProcessStreams, CallTreeBuilderOnItsOwn) {
    call_tree_builder_t builder;
    EXPECT_EQ(builder.build_node({}), 0U);
    const std::vector<call_stack_frame_t> stack = {{0x2, nullptr}, {0x1, nullptr}};
    EXPECT_EQ(builder.build_node(stack), 2U);
    EXPECT_EQ(builder.build_node(stack), 2U);
    EXPECT_EQ(builder.build_node(std::span(stack).last(1)), 1U);
    EXPECT_EQ(builder.nodes().size(), 2U);
}

/// A frame whose fields are all zero (address 0 in the executable with id 0,
/// directly under the root) is a node like any other: its key must not pass
/// for a free slot of the node table.
TEST_F(ProcessStreams, CallTreeBuilderAllZeroFrameIsANodeOfItsOwn) {
    const executable_path_t zero{"/zero", nullptr, executable_path_id_t{0}, 0};
    call_tree_builder_t builder;
    const std::vector<call_stack_frame_t> zero_frame = {{0x0, &zero}};
    EXPECT_EQ(builder.build_node(zero_frame), 1U);
    // Another stack in between, so that the next lookup cannot reuse the
    // previous stack's path.
    const std::vector<call_stack_frame_t> other = {{0x10, nullptr}};
    EXPECT_EQ(builder.build_node(other), 2U);
    EXPECT_EQ(builder.build_node(zero_frame), 1U);
    const std::vector<call_stack_frame_t> under_zero = {{0x0, &zero}, {0x0, &zero}};
    EXPECT_EQ(builder.build_node(under_zero), 3U);
    // In the last stack the outer zero frame is found as node 1. The inner one has the same
    // address and executable but another parent, so it becomes node 3.
    EXPECT_EQ(builder.nodes(), (std::vector<call_tree_node_t>{{1, 0, 1, 0, 0x0}, {2, 0, 1, -1, 0x10}, {3, 1, 2, 0, 0x0}}));
}

/// A stack that leaves the path of the one before it early (r-c after
/// r-a-b) leaves nothing of that path behind: r-a-b-c then ends in a new node
/// under b, not in the c directly under r. The same with a path cache of its
/// own, and with another thread's stack in between.
TEST_F(ProcessStreams, CallTreeBuilderPathForgetsWhatTheLastStackLeft) {
    // Innermost frame first.
    const std::vector<call_stack_frame_t> rab = {{0xb, nullptr}, {0xa, nullptr}, {0x1, nullptr}};
    const std::vector<call_stack_frame_t> rc = {{0xc, nullptr}, {0x1, nullptr}};
    const std::vector<call_stack_frame_t> rabc = {{0xc, nullptr}, {0xb, nullptr}, {0xa, nullptr}, {0x1, nullptr}};
    const std::vector<call_stack_frame_t> other = {{0x2, nullptr}};
    for (const bool cached : {false, true}) {
        call_tree_builder_t builder;
        call_tree_builder_t::path_cache_t cache;
        // Stands for another thread. Both caches serve the same builder, so ids are still given
        // out from one sequence.
        call_tree_builder_t::path_cache_t other_cache;
        const auto build = [&](const std::vector<call_stack_frame_t>& stack) {
            // Without a cache argument the builder starts from the path of the last stack it was
            // given. With one, it starts from the path kept in that cache.
            return cached ? builder.build_node(stack, cache) : builder.build_node(stack);
        };
        EXPECT_EQ(build(rab), 3U) << cached;
        EXPECT_EQ(build(rc), 4U) << cached;
        if (cached) {
            EXPECT_EQ(builder.build_node(other, other_cache), 5U);
        }
        // The first stack makes nodes 1 to 3 and the second puts 0xc under node 1 as node 4. The
        // new 0xc under 0xb is then 5, or 6 when the other thread's stack has taken 5. Its parent
        // must be 3 and its depth 4; a stale path would have ended in node 4.
        EXPECT_EQ(build(rabc), cached ? 6U : 5U) << cached;
        EXPECT_EQ(builder.nodes().back().parent, 3U) << cached;
        EXPECT_EQ(builder.nodes().back().depth, 4) << cached;
    }
}

/// Numbers below a bound from a fixed seed, the same on every run.
class seeded_draws_t {
public:
    explicit seeded_draws_t(std::uint64_t seed) : state_(seed) {}
    std::uint64_t operator()(std::uint64_t bound) {
        // Unsigned arithmetic wraps modulo 2^64 by definition, which this linear congruential step
        // relies on.
        state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
        // The low bits of such a generator repeat after short periods, so just the upper 31 are
        // used. The bound must not be 0, and one above 2^31 would not be covered in full.
        return (state_ >> 33) % bound;
    }

private:
    std::uint64_t state_;
};

/// Random stacks of three interleaved threads over few addresses and
/// executables (so that a thread's stacks share outer frames, an address
/// recurs under other parents and other executables, and the node table
/// grows many times) give the nodes, ids and depths that a plain map from
/// (parent, executable, address) gives: built one after the other, and
/// built with a path cache per thread.
TEST_F(ProcessStreams, CallTreeBuilderMatchesAPlainMapOverRandomStacks) {
    const std::vector<executable_path_t> paths = {{"/a", nullptr, executable_path_id_t{7}, 0},
                                                  {"/b", nullptr, executable_path_id_t{9}, 0}};
    seeded_draws_t next(12345);
    call_tree_builder_t builder;
    call_tree_builder_t cached;
    std::array<call_tree_builder_t::path_cache_t, 3> caches;
    std::map<std::tuple<std::uint64_t, std::int64_t, std::uint64_t>, std::uint64_t> reference;
    std::vector<call_tree_node_t> reference_nodes;
    std::array<std::vector<call_stack_frame_t>, 3> previous_of_thread;
    for (int sample = 0; sample < 20'000; ++sample) {
        // Picking the thread at random interleaves the stacks, so the builder without caches keeps
        // switching between unrelated paths while each cache sees the stacks of just one thread.
        const std::size_t thread = next(3);
        std::vector<call_stack_frame_t>& previous = previous_of_thread[thread];
        // Half the stacks keep some of the thread's previous stack's outer
        // frames.
        std::vector<call_stack_frame_t> stack;
        if (!previous.empty() && next(2) == 0) {
            const std::size_t kept = next(previous.size() + 1);
            // The outer frames are at the end of the vector, so the kept part is its tail. With
            // kept equal to 0 nothing is shared, and with the full size the whole previous stack
            // is repeated.
            stack.assign(previous.end() - static_cast<std::ptrdiff_t>(kept), previous.end());
        }
        const std::size_t added = next(6);
        for (std::size_t i = 0; i < added; ++i) {
            const std::uint64_t choice = next(3);
            // Inserting at the front puts new frames inside the kept ones. One choice in three
            // gives a frame without an executable.
            stack.insert(stack.begin(),
                         call_stack_frame_t{0x1000 + next(40), choice == 2 ? nullptr : &paths[choice]});
        }
        std::uint64_t parent = 0;
        for (std::size_t depth = 1; depth <= stack.size(); ++depth) {
            const call_stack_frame_t& frame = stack[stack.size() - depth];
            const std::int64_t path = frame.executable == nullptr ? -1 : static_cast<std::int64_t>(frame.executable->id);
            // A new key gets the next id, counted from 1 in order of first appearance, and a known
            // key keeps its old one. This is the numbering the builder has to reproduce.
            const auto [it, inserted] =
                reference.try_emplace({parent, path, frame.address}, reference_nodes.size() + 1);
            if (inserted) {
                reference_nodes.push_back({it->second, parent, static_cast<std::int32_t>(depth), path, frame.address});
            }
            parent = it->second;
        }
        // Stops at the first difference, because one node too many or too few would shift the ids
        // after it and bury the cause.
        ASSERT_EQ(builder.build_node(stack), parent) << "sample " << sample;
        ASSERT_EQ(cached.build_node(stack, caches[thread]), parent) << "sample " << sample;
        previous = std::move(stack);
    }
    // Makes sure that the random input built a tree of some size, so that the comparisons below
    // mean something.
    EXPECT_GT(reference_nodes.size(), 2'000U);
    EXPECT_EQ(builder.nodes(), reference_nodes);
    EXPECT_EQ(cached.nodes(), reference_nodes);
}

/// Enough frames directly under the root that some pairs of them share the
/// part of their path's hash that the node table keeps (about ten pairs for
/// 300,000 frames): each frame is still a node of its own, found again
/// under its own id, in the order the frames came; the same with
/// executables.
TEST_F(ProcessStreams, CallTreeBuilderKeepsFramesApartWhoseHashesPartlyMatch) {
    const executable_path_t library{"/lib", nullptr, executable_path_id_t{5}, 0};
    // The cast gives both list elements the same type. A bare nullptr next to a pointer would
    // leave the element type of the list undeducible.
    for (const executable_path_t* executable : {static_cast<const executable_path_t*>(nullptr), &library}) {
        constexpr std::uint64_t count = 300'000;
        call_tree_builder_t builder;
        for (std::uint64_t i = 0; i < count; ++i) {
            const call_stack_frame_t frame{0x400000 + 4 * i, executable};
            // Each address is new and 4 above the one before, so the frame numbered i must get id
            // i + 1.
            ASSERT_EQ(builder.build_node(std::span(&frame, 1)), i + 1) << i;
        }
        // In another order, so that no lookup starts from the path before.
        for (std::uint64_t i = count; i-- > 0;) {
            // The condition compares i before decrementing it, so the body sees 299,999 down to 0
            // and the unsigned counter is not used after wrapping.
            const call_stack_frame_t frame{0x400000 + 4 * i, executable};
            ASSERT_EQ(builder.build_node(std::span(&frame, 1)), i + 1) << i;
        }
        ASSERT_EQ(builder.nodes().size(), count);
        const std::int64_t path = executable == nullptr ? -1 : 5;
        // The ids were checked for each frame above, so the full contents are compared just for
        // every 9973rd node.
        for (std::uint64_t i = 0; i < count; i += 9973) {
            EXPECT_EQ(builder.nodes()[i], (call_tree_node_t{i + 1, 0, 1, path, 0x400000 + 4 * i})) << i;
        }
    }
}

/// The tree a plain map from (parent, executable, address) gives, for
/// comparing the builder's nodes with.
struct reference_call_tree_t {
    std::map<std::tuple<std::uint64_t, std::int64_t, std::uint64_t>, std::uint64_t> ids;
    std::vector<call_tree_node_t> nodes;

    // Goes from the outermost frame, the last in the vector, to the innermost and returns the id
    // of the node reached, or 0 for an empty stack. Ids count from 1 in order of creation, so the
    // node with id n is at nodes[n - 1].
    std::uint64_t add(const std::vector<call_stack_frame_t>& stack) {
        std::uint64_t parent = 0;
        for (std::size_t depth = 1; depth <= stack.size(); ++depth) {
            const call_stack_frame_t& frame = stack[stack.size() - depth];
            const std::int64_t path = frame.executable == nullptr ? -1 : static_cast<std::int64_t>(frame.executable->id);
            const auto [it, inserted] = ids.try_emplace({parent, path, frame.address}, nodes.size() + 1);
            if (inserted) {
                nodes.push_back({it->second, parent, static_cast<std::int32_t>(depth), path, frame.address});
            }
            parent = it->second;
        }
        return parent;
    }
};

/// The node storage and the lookup table grow in steps while a tree is
/// built: around the first steps and past several megabytes of each, with no
/// stack, one, deep ones and many threads' stacks interleaved, every stack
/// ends in the node a plain map gives, and the nodes are those of the map
/// in the order they were made, none dropped or repeated, built with and
/// without a path cache per thread. Taken, they leave an empty builder that
/// starts again at id 1.
TEST_F(ProcessStreams, CallTreeBuilderGrowingKeepsEveryNodeInOrder) {
    const std::vector<executable_path_t> paths = {{"/a", nullptr, executable_path_id_t{3}, 0},
                                                  {"/b", nullptr, executable_path_id_t{8}, 0}};
    // One shape of input. The number of stacks, their depth and the range of addresses together
    // decide how many nodes are made and how often they are shared.
    struct case_t {
        const char* name;
        std::size_t threads;
        std::size_t stacks;
        /// Frames of a stack: exactly this many, or up to it when random.
        std::size_t depth;
        bool random_depth;
        /// Addresses a frame takes its own from: few make stacks share nodes.
        std::uint64_t addresses;
    };
    // With a depth of 1 and distinct addresses each stack adds exactly one node, so 1024, 1025 and
    // 513 stacks make that many nodes and hit the growth steps named in the rows.
    const std::vector<case_t> cases = {
        {"no stack", 1, 0, 0, false, 1},
        {"one empty stack", 1, 1, 0, false, 1},
        {"one sample", 1, 1, 5, false, 1'000'000},
        {"fills the first storage", 1, 1024, 1, false, 1'000'000},
        {"one past the first storage", 1, 1025, 1, false, 1'000'000},
        {"one past the first table half", 1, 513, 1, false, 1'000'000},
        {"one deep stack", 1, 1, 200'000, false, 1'000'000},
        {"deep stacks sharing outer frames", 2, 40, 20'000, true, 64},
        {"many threads", 64, 60'000, 24, true, 3'000},
        {"many nodes of one frame", 1, 400'000, 1, false, 1'000'000'000},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        seeded_draws_t next(99);
        call_tree_builder_t builder;
        call_tree_builder_t cached;
        std::vector<call_tree_builder_t::path_cache_t> caches(c.threads);
        std::vector<std::vector<call_stack_frame_t>> previous(c.threads);
        reference_call_tree_t reference;
        for (std::size_t i = 0; i < c.stacks; ++i) {
            // Each case has at least one thread, so the bound passed to the generator is not 0.
            const std::size_t thread = next(c.threads);
            std::vector<call_stack_frame_t> stack;
            // Half the stacks of a thread keep outer frames of its last one.
            if (c.random_depth && !previous[thread].empty() && next(2) == 0) {
                const std::size_t kept = next(previous[thread].size() + 1);
                stack.assign(previous[thread].end() - static_cast<std::ptrdiff_t>(kept), previous[thread].end());
            }
            const std::size_t added = c.random_depth ? next(c.depth + 1) : c.depth;
            std::vector<call_stack_frame_t> inner;
            inner.reserve(added);
            for (std::size_t frame = 0; frame < added; ++frame) {
                const std::uint64_t choice = next(3);
                // A large address range means that no two frames may coincide, so the address is
                // computed instead of drawn. With five frames a stack, stack 0 uses slots 0 to 4
                // and stack 1 uses 5 to 9, four bytes apart. This needs a fixed depth, which the
                // rows with a large range have.
                const std::uint64_t address =
                    c.addresses >= 1'000'000 ? 0x400000 + 4 * (i * std::max<std::size_t>(1, added) + frame)
                                             : 0x1000 + next(c.addresses);
                inner.push_back(call_stack_frame_t{address, choice == 2 ? nullptr : &paths[choice]});
            }
            // The new frames go in front of the kept outer ones. Collecting them first means one
            // move of the kept part instead of one for each frame, which matters at these depths.
            stack.insert(stack.begin(), inner.begin(), inner.end());
            const std::uint64_t expected = reference.add(stack);
            ASSERT_EQ(builder.build_node(stack), expected) << "stack " << i;
            ASSERT_EQ(cached.build_node(stack, caches[thread]), expected) << "stack " << i;
            previous[thread] = std::move(stack);
        }
        EXPECT_EQ(builder.nodes(), reference.nodes);
        EXPECT_EQ(cached.nodes(), reference.nodes);
        std::vector<call_tree_node_t> taken = builder.take_nodes();
        EXPECT_EQ(taken, reference.nodes);
        EXPECT_TRUE(builder.nodes().empty());
        const std::vector<call_stack_frame_t> again = {{0x7, nullptr}};
        // An entry of the lookup table that outlived the taken nodes would give a wrong id here.
        // The new stack has to become node 1 of a tree with no other nodes.
        EXPECT_EQ(builder.build_node(again), 1U);
        EXPECT_EQ(builder.nodes(), (std::vector<call_tree_node_t>{{1, 0, 1, -1, 0x7}}));
    }
}

TEST_F(ProcessStreams, WrittenSamplesAreTheTreeAndTheRegisterImagesOfTheRecordsWritten) {
    const executable_path_t& a_exe = pool_.add_executable_path("/bin/a", {});
    const executable_path_t& b_exe = pool_.add_executable_path("/lib/b.so", {});
    const executable_path_t& c_exe = pool_.add_executable_path("/lib/c.so", {});
    // Takes the sample by value, so the one passed in is changed and returned without touching
    // anything the caller still holds.
    const auto with_registers = [](backtrace_sample_t s, std::vector<sample_register_t> registers) {
        s.register_values.abi = 2;
        s.register_values.registers = std::move(registers);
        return s;
    };
    const auto id = [](const executable_path_t& path) { return static_cast<std::int64_t>(path.id); };
    struct case_t {
        const char* what;
        bool off_cpu_mode;
        std::function<void(backtraces_t&)> write;
        std::set<std::int64_t> register_path_ids;
    };
    // The expected sets contain executables that register values point into, taken from records
    // that were really written. A frame's executable does not count, nor does a register without
    // one, nor a sample dropped after its thread exited, replaced while it was held or ignored
    // because recording is off. In the replacement row the surviving sample is written by the
    // finish, which is why its path is in the set.
    const std::vector<case_t> cases = {
        {"nothing written", false, [](backtraces_t&) {}, {}},
        {"one sample without registers", false,
         [&](backtraces_t& b) { b.write_sample_event(sample(1, 5, sample_classification_t::periodic, {{0x10, &a_exe}})); },
         {}},
        {"one sample with registers", false,
         [&](backtraces_t& b) {
             b.write_sample_event(with_registers(sample(1, 5, sample_classification_t::periodic, {{0x10, &a_exe}}),
                                                 {{1, 0x20, &b_exe}, {2, 0x30, nullptr}}));
         },
         {id(b_exe)}},
        {"images in turn, one coming back after another", false,
         [&](backtraces_t& b) {
             b.write_sample_event(with_registers(sample(1, 5, sample_classification_t::periodic), {{1, 1, &c_exe}}));
             b.write_sample_event(with_registers(sample(2, 6, sample_classification_t::periodic), {{1, 2, &a_exe}}));
             b.write_sample_event(with_registers(sample(3, 5, sample_classification_t::periodic),
                                                 {{1, 3, &c_exe}, {2, 4, &b_exe}, {3, 5, &c_exe}}));
         },
         {id(a_exe), id(b_exe), id(c_exe)}},
        {"a sample of an exited thread is not written", false,
         [&](backtraces_t& b) {
             b.write_sample_event(sample(1, 5, sample_classification_t::periodic, {{0x10, &a_exe}}));
             b.thread_exited(2, unique_thread_id_t{5});
             b.write_sample_event(with_registers(sample(3, 5, sample_classification_t::periodic), {{1, 1, &b_exe}}));
         },
         {}},
        {"an off-CPU sample replaced before it was written", true,
         [&](backtraces_t& b) {
             b.write_sample_event(with_registers(sample(1, 5, sample_classification_t::off_cpu), {{1, 1, &b_exe}}));
             b.write_sample_event(with_registers(sample(2, 5, sample_classification_t::off_cpu), {{1, 1, &c_exe}}));
         },
         {id(c_exe)}},
        {"off-CPU samples without off-CPU recording", false,
         [&](backtraces_t& b) {
             b.write_sample_event(with_registers(sample(1, 5, sample_classification_t::off_cpu), {{1, 1, &b_exe}}));
         },
         {}},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        auto root = create_root();
        backtraces_t backtraces(root, vm, c.off_cpu_mode);
        c.write(backtraces);
        // Before the finish there is nothing to take, even though nodes may already exist.
        EXPECT_FALSE(backtraces.take_written_samples()) << "the tree is not written yet";
        backtraces.finish(100);
        // This copy has to be made before the take, which leaves the builder without nodes.
        const std::vector<call_tree_node_t> nodes = backtraces.call_tree().nodes();
        const std::optional<written_backtrace_samples_t> written = backtraces.take_written_samples();
        ASSERT_TRUE(written);
        EXPECT_EQ(written->nodes, nodes);
        EXPECT_EQ(written->register_path_ids, c.register_path_ids);
        EXPECT_TRUE(backtraces.call_tree().nodes().empty()) << "the nodes are taken, not copied";
        backtraces.close();
        root->close();
    }
}

TEST_F(ProcessStreams, FrameOffsetsByPathInPiecesAreThoseGatheredNodeByNode) {
    // Every node's address and the one before it under its path id, each
    // list ascending and once each, for any number of pieces.
    const auto node_by_node = [](const std::vector<call_tree_node_t>& nodes) {
        frame_offsets_by_path_t offsets;
        for (const call_tree_node_t& node : nodes) {
            std::vector<std::uint64_t>& list = offsets[node.executable_path_id];
            list.push_back(node.address);
            // Address 0 has no predecessor, and subtracting 1 would wrap to the largest 64-bit
            // value.
            if (node.address != 0) {
                list.push_back(node.address - 1);
            }
        }
        for (auto& [id, list] : offsets) {
            // Neighbouring or repeated addresses produce the same offset more than once, and
            // std::unique removes just adjacent duplicates, so the list is sorted first. Two nodes
            // at 0x10 give 0xf, 0x10, 0xf, 0x10 and end as 0xf, 0x10.
            std::sort(list.begin(), list.end());
            list.erase(std::unique(list.begin(), list.end()), list.end());
        }
        return offsets;
    };
    std::mt19937_64 random(11);
    std::vector<call_tree_node_t> many;
    // Ids are cut into runs of 1000 nodes that share a path, cycling through -1 to 3, so a path's
    // nodes are spread over many runs and over the pieces.
    for (std::uint64_t id = 1; id <= 300000; ++id) {
        // Runs of one path, as a tree's neighbouring nodes mostly are.
        const std::int64_t path = static_cast<std::int64_t>(id / 1000 % 5) - 1;
        many.push_back({id, id - 1, 1, path, random() % 0x400000});
    }
    struct case_t {
        const char* what;
        std::vector<call_tree_node_t> nodes;
    };
    const std::vector<case_t> cases = {
        {"no node", {}},
        {"one node at address 0", {{1, 0, 1, 4, 0}}},
        {"two nodes of one frame and a path between",
         {{1, 0, 1, 4, 0x10}, {2, 1, 2, 5, 0x11}, {3, 2, 3, 4, 0x10}, {4, 0, 1, -1, 0x10}}},
        {"many nodes", many},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.what);
        const frame_offsets_by_path_t expected = node_by_node(c.nodes);
        // The number of pieces may be 0 or larger than the number of nodes. It decides how the
        // work is divided and must not change the result.
        for (const std::size_t parts : {0, 1, 2, 3, 7, 16}) {
            SCOPED_TRACE(parts);
            EXPECT_EQ(frame_offsets_by_path(c.nodes, parts), expected);
        }
        // The combined form has the same offsets and passes the register path ids through
        // unchanged.
        EXPECT_EQ(reached_offsets_of(written_backtrace_samples_t{c.nodes, {4}}),
                  (written_reached_offsets_t{expected, {4}}));
    }
}

TEST_F(ProcessStreams, WrittenSamplesOfferedForOneFileAsWritten) {
    const std::filesystem::path data = data_path();
    const std::filesystem::path other = temp_.path() / "other.db";
    // The stream closes when the function returns, so the file is complete before its identity is
    // taken.
    const auto write_file = [](const std::filesystem::path& path, const std::string& text) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    };
    const written_reached_offsets_t samples{{{4, {0xf, 0x10}}, {5, {0x1f, 0x20}}}, {4, 6}};
    // Writes the file, records its identity and offers offsets for exactly that state. Each
    // scenario starts from here, and a later change to the file must make the offer void.
    const auto offer = [&] {
        write_file(data, "written");
        const auto identity = written_file_identity(data);
        ASSERT_TRUE(identity);
        offer_written_reached_offsets(data, *identity, samples);
    };

    offer();
    // Asking for another file gives nothing and leaves the offer in place, as the next line still
    // gets it.
    EXPECT_FALSE(take_written_reached_offsets(other)) << "another file";
    EXPECT_EQ(take_written_reached_offsets(temp_.path() / "." / "data.db"), samples) << "the path spelled otherwise";
    EXPECT_FALSE(take_written_reached_offsets(data)) << "taken once";

    struct change_t {
        const char* what;
        std::function<void()> change;
    };
    // Each change happens between the offer and the take, and each must leave nothing to take. The
    // replacement by a file of equal size shows that the size alone is not enough to recognise the
    // file. The last row shows that a new offer displaces the one before, even if it is for
    // another file.
    const std::vector<change_t> changes = {
        {"written again, longer", [&] { write_file(data, "written again"); }},
        {"replaced by a file of its size",
         [&] {
             write_file(other, "written");
             std::filesystem::rename(other, data);
         }},
        {"its time changed",
         [&] {
             std::filesystem::last_write_time(data, std::filesystem::last_write_time(data) - std::chrono::hours(1));
         }},
        {"removed", [&] { std::filesystem::remove(data); }},
        {"a directory in its place",
         [&] {
             std::filesystem::remove(data);
             std::filesystem::create_directory(data);
         }},
        {"discarded", [&] { discard_written_reached_offsets(data); }},
        {"replaced by an offer for another file",
         [&] {
             write_file(other, "other");
             offer_written_reached_offsets(other, *written_file_identity(other), samples);
         }},
    };
    for (const change_t& c : changes) {
        SCOPED_TRACE(c.what);
        // remove_all is needed because one of the changes leaves a directory where the file was,
        // and the next offer could not write its file over that.
        std::filesystem::remove_all(data);
        offer();
        c.change();
        EXPECT_FALSE(take_written_reached_offsets(data));
    }
    // Discarding another file's offer keeps this one.
    std::filesystem::remove_all(data);
    offer();
    discard_written_reached_offsets(other);
    EXPECT_EQ(take_written_reached_offsets(data), samples);

    // Offsets still being gathered when offered: taking them waits for them,
    // and a gathering that failed gives none.
    write_file(data, "written");
    for (const bool gathered : {true, false}) {
        SCOPED_TRACE(gathered);
        std::promise<std::optional<written_reached_offsets_t>> pending;
        // This form takes a future, so the offer can be made before its offsets exist.
        offer_written_reached_offsets(data, *written_file_identity(data), pending.get_future());
        std::thread gatherer([&pending, gathered, &samples] {
            pending.set_value(gathered ? std::optional<written_reached_offsets_t>(samples) : std::nullopt);
        });
        // Blocks until the other thread has set the promise. An empty result from the gathering
        // comes out as no offsets.
        const std::optional<written_reached_offsets_t> taken = take_written_reached_offsets(data);
        // The thread uses the promise by reference, so it has to end before the promise goes out
        // of scope.
        gatherer.join();
        EXPECT_EQ(taken.has_value(), gathered);
        if (taken) {
            EXPECT_EQ(*taken, samples);
        }
    }
    // A gathering still running when its offer is replaced ends before the
    // offer goes.
    std::atomic<bool> ended{false};
    // A future from std::async waits for its task when it is destroyed. Replacing the offer
    // destroys this one, so the flag must be set by the time offer() returns. It is atomic because
    // the task sets it on another thread.
    offer_written_reached_offsets(data, *written_file_identity(data), std::async(std::launch::async, [&ended] {
                                      ended = true;
                                      return std::optional<written_reached_offsets_t>();
                                  }));
    offer();
    EXPECT_TRUE(ended);
    EXPECT_EQ(take_written_reached_offsets(data), samples);
}

TEST_F(ProcessStreams, TimelineInstancesAndDefinitions) {
    {
        auto root = create_root();
        timelines_t timelines(root, vm);
        auto& first = timelines.streams_for({20250916, -1});
        auto& second = timelines.streams_for({20250925, -1});
        // Asking again with the same key must return the same object, and the first reference must
        // stay valid after a second instance was added.
        auto& again = timelines.streams_for({20250916, -1});
        EXPECT_EQ(&first, &again);
        EXPECT_NE(&first, &second);
        // Definitions go to stream 0 of the instance and events to stream 1, and each stream
        // counts its own sequence numbers.
        timelines.define_view(20250916, "AB");
        timelines.define_track(20250916, timeline_top_level_track, 1, "t");
        timelines.define_track(20250925, 1, 2, "");
        // The job at 500 is written before the one at 400, so it has sequence number 0 but comes
        // second when read back.
        write_job(*first.events, first.events_sequence, 500, 1, 1, 20, 0x00FF00, 0, {}, "j", "");
        write_job(*first.events, first.events_sequence, 400, 2, 1, 5, 3, 1, {1, 70}, "", "d");
        write_timeline_record(*second.events, second.events_sequence, 7,
                              timeline_job_start{9, 2, 1, "s", "x"});
        write_timeline_record(*second.events, second.events_sequence, 8, timeline_job_stop{9});
        write_timeline_record(*second.events, second.events_sequence, 9,
                              timeline_job_dependencies{9, 4, {5}});
        // One view and one track were defined for this instance. The other track belongs to the
        // second instance and must not be counted here.
        EXPECT_EQ(first.definitions_sequence, 2U);
        EXPECT_EQ(first.events_sequence, 2U);
        timelines.close();
        root->close();
    }
    const auto db = reopen();
    const auto timeline = directory_of(db, {6, 3});
    ASSERT_TRUE(timeline);
    EXPECT_EQ(db.directories_of(*timeline).size(), 2U) << "asking twice adds no directory";
    EXPECT_EQ(records(db, {6, 3, 1}, 0),
              (std::vector<record_t>{
                  {-1, 0, {0x00, 0xA4, 0x82, 0xD4, 0x09, 0x7F, 0x02, 0x41, 0x42}},
                  {-1, 1, {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x01, 0x01, 0x74}},
              }));
    EXPECT_EQ(records(db, {6, 3, 1}, 1),
              (std::vector<record_t>{
                  {400, 1, {0x02, 0x01, 0x02, 0x05, 0x03, 0x01, 0x02, 0x01, 0xC6, 0x00, 0x00, 0x01, 0x64}},
                  {500, 0, {0x02, 0x01, 0x01, 0x14, 0x80, 0xFE, 0x03, 0x00, 0x00, 0x01, 0x6A, 0x00}},
              }));
    // The second instance is the third-level directory 2, and its numbering starts at 0 again,
    // independent of the first.
    EXPECT_EQ(records(db, {6, 3, 2}, 0), (std::vector<record_t>{{-1, 0, {0x01, 0x01, 0x02, 0x00}}}));
    EXPECT_EQ(records(db, {6, 3, 2}, 1),
              (std::vector<record_t>{
                  {7, 0, {0x03, 0x02, 0x09, 0x01, 0x01, 0x73, 0x01, 0x78}},
                  {8, 1, {0x04, 0x09}},
                  {9, 2, {0x05, 0x09, 0x04, 0x01, 0x05}},
              }));
}

}  // namespace
}  // namespace corlith::analysis::db::write
