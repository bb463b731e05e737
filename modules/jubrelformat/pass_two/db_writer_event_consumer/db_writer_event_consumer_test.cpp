/*
 * Sends events through the real sorted consumer into the database writer, closes the database,
 * opens it again and compares the stored records byte by byte or field by field. The fixtures own
 * the chain of root, writer and sorted consumer; feed passes one event in, finish takes the chain
 * down in dependency order, and the record readers work only after that because they reopen the
 * files. State held by the writer, such as its last timestamp or its streams, has to be examined
 * before finish destroys it, while the tracker lives as long as the fixture. Feature flags choose
 * the families that are written, and tests with a family off check that its tasks are resolved all
 * the same. Derived fixtures put counter routing, backtraces and SPE samples on the same pattern.
 */
#include "jubrelformat/db/db_writer_event_consumer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "db/read/db_l1_index_iterator.h"
#include "db/read/db_structure_base.h"
#include "db/write/db_structure_base.h"
#include "jubrelformat/pass_two/vm_event_queue.h"
#include "jubrelformat/pass_two/vm_sorted_event_consumer.h"
#include "core/logging/log.h"
#include "core/logging/recording_log_sink.h"
#include "modules/db/src/testing/db_test_support.h"
#include "jubrelformat/db/counter_entry_lookup.h"
#include "jubrelformat/db/counter_event_router.h"
#include "jubrelformat/db/recorded_counters.h"
#include "analysis/db/read/metadata/db_counters_metadata.h"
#include "analysis/cam/readers.h"

namespace corlith::jubrelformat::db {
namespace {

namespace dbt = corlith::db::testing;
namespace p2 = pass_two;
using bytes_t = std::vector<std::uint8_t>;
using p2::task_id_t;
using p2::pid_numeric_t;
using p2::unique_thread_id_allocator_t;
using p2::thread_id_t;

// It has no enumerators; the tests address directories by plain numbers.
enum class test_root_key_t : std::uint64_t {};
using root_t = corlith::db::write::db_root_base_t<test_root_key_t, corlith::db::write::single_threaded_writer_strategy_t>;
using stream_t = root_t::stream_type;
using read_root_t = corlith::db::read::db_root_base_t<test_root_key_t>;
using writer_t = db_writer_event_consumer_t<stream_t>;
using sorted_t = p2::vm_sorted_event_consumer_t<writer_t>;
using router_t = counter_event_router_t<root_t>;
using statics_t = router_t::static_streams_t;

// Also the key of the streams that exist once per VM, see records_at.
constexpr vm_uid_t vm{3};
// The reading side states these directory keys as literals. If the writer's key changed, tests
// that expect records would find none and fail.
constexpr std::uint64_t annotations_dir = 4;
constexpr std::uint64_t idle_dir = 11;
constexpr std::uint64_t scheduler_dir = 12;

// One stored record as the index describes it. In the streams compared here the sequence starts at
// 0 and grows by one per record, so it shows the order of writing even between equal timestamps.
struct record_t {
    std::int64_t timestamp;
    std::uint64_t sequence;
    bytes_t bytes;
    friend bool operator==(const record_t&, const record_t&) = default;
};

// Lets a failed comparison print the bytes in hex, as the expected lists are written; the stream
// is set back to decimal after each byte.
std::ostream& operator<<(std::ostream& out, const record_t& record) {
    out << "(" << record.timestamp << ", " << record.sequence << ":";
    for (const auto byte : record.bytes) {
        out << " " << std::hex << static_cast<int>(byte) << std::dec;
    }
    return out << ")";
}

// Process id first, thread id second; task(10, 11) is thread 11 of process 10.
task_id_t task(pid_numeric_t pid, std::int32_t tid) { return task_id_t{pid, thread_id_t{tid}}; }

std::uint8_t byte_of(unique_thread_id_t utid) {
    // Packed numbers carry seven bits per byte, and bit 0x40 of the last byte is the sign. 63 is
    // therefore the largest id that fits one byte; 64 would become 0xC0 0x00 and shift the rest of
    // the record.
    const auto value = static_cast<std::uint64_t>(utid);
    EXPECT_LT(value, 64u) << "the golden bytes assume a one-byte thread id";
    return static_cast<std::uint8_t>(value);
}

/// A consumer writing into a fresh database, fed through the real queue and
/// sorted consumer; `records` reads the database back once it is closed.
class WriterConsumerTest : public ::testing::Test {
protected:
    void start(corlith::db::dbgen_feature_flags_t wanted, bool off_cpu = false) {
        flags = wanted;
        // The writer stores into the root and the sorted consumer holds a reference to the writer,
        // so they are built in this order. The tracker is a member and is already there.
        root = root_t::create(corlith::db::no_feature_flags_t(true), dbt::open_sink(temp.path() / "index.db"),
                              dbt::open_sink(temp.path() / "data.db"));
        writer = std::make_unique<writer_t>(tracker, root, vm, flags, off_cpu);
        sorted = std::make_unique<sorted_t>(pool, tracker, *writer);
    }

    template <typename Event>
    void feed(std::int64_t timestamp, Event event) {
        // The writer has handled the event by the time this returns, which is why tests read the
        // last timestamp and the tracker right after a feed.
        sorted->consume(timestamp, p2::pass_two_event_t(std::move(event)));
    }

    void finish() {
        // The counter series must be ended while the writer still exists, since they end at its
        // last timestamp. Without a router the static series are finished directly.
        if (router) {
            // The router ends the static series too.
            router->finish(writer->last_timestamp());
            ended_at = router->end_timestamp();
        } else if (statics) {
            statics->finish();
        }
        // Taken down from the user to the used: the sorted consumer refers to the writer, the
        // writer to the router as its sink, the router to the static series, and what remains is
        // stored in the root. Closing the root comes last, so that nothing is written after it.
        writer->close();
        sorted.reset();
        writer.reset();
        router.reset();
        statics.reset();
        root->close();
        root.reset();
    }

    /// The records of the VM's stream in directory `directory` (sorted by
    /// timestamp and sequence), or nullopt when the stream does not exist.
    std::optional<std::vector<record_t>> records(std::uint64_t directory) const {
        return records_at({directory});
    }

    /// The records of the VM's stream below the directories `path`.
    std::optional<std::vector<record_t>> records_at(std::initializer_list<std::uint64_t> path) const {
        // Families with one stream per VM use the VM id as the stream key, here 3.
        return records_in(path, static_cast<std::uint64_t>(vm));
    }

    /// The records of stream `stream_key` below the directories `path`.
    std::optional<std::vector<record_t>> records_in(std::initializer_list<std::uint64_t> path,
                                                    std::uint64_t stream_key) const {
        // The files are opened afresh for each call and have to be complete, so this is for use
        // after finish.
        const read_root_t read = read_root_t::open(corlith::db::no_feature_flags_t(true), temp.path() / "index.db",
                                                   temp.path() / "data.db");
        // Directory 0 is the root, and each key of the path leads one level down from it. A
        // missing level ends the search with nullopt instead of an empty list.
        std::optional<std::uint64_t> dir = 0;
        for (const auto key : path) {
            dir = read.find_directory(*dir, key);
            if (!dir) {
                return std::nullopt;
            }
        }
        const auto stream = read.find_stream(*dir, stream_key);
        if (!stream) {
            return std::nullopt;
        }
        std::vector<corlith::db::read::l1_index_entry_t> all;
        corlith::db::read::db_l1_index_iterator chunks(*read.data(), read.l0_entries(*stream));
        std::vector<corlith::db::read::l1_index_entry_t> entries;
        // The index arrives in chunks, each call filling entries with the next one, so they are
        // gathered before sorting.
        while (chunks.next_chunk(entries)) {
            all.insert(all.end(), entries.begin(), entries.end());
        }
        // Puts the entries in order of time and then sequence, so that expected lists can be
        // written that way whatever order the index has.
        std::sort(all.begin(), all.end());
        std::vector<record_t> result;
        for (const auto& entry : all) {
            const auto bytes = read.read(entry.offset, entry.size);
            result.push_back({entry.timestamp, entry.sequence, bytes_t(bytes.begin(), bytes.end())});
        }
        return result;
    }

    /// Whether the directories `path` exist.
    bool has_directory(std::initializer_list<std::uint64_t> path) const {
        // The same walk as in records_in, but a directory without streams counts as present too.
        const read_root_t read = read_root_t::open(corlith::db::no_feature_flags_t(true), temp.path() / "index.db",
                                                   temp.path() / "data.db");
        std::optional<std::uint64_t> dir = 0;
        for (const auto key : path) {
            dir = read.find_directory(*dir, key);
            if (!dir) {
                return false;
            }
        }
        return true;
    }

    // Treats a missing stream like an empty one. Tests that must tell the two apart use records_at
    // and has_value.
    std::vector<record_t> records_or_empty(std::uint64_t directory) const {
        return records(directory).value_or(std::vector<record_t>{});
    }

    // Declared first and therefore destroyed last, after the members that keep files in it open.
    corlith::temporary_directory_t temp = dbt::make_temp();
    p2::executable_path_pool_t pool;
    build_id_t kernel_build_id;
    std::set<analysis::executable_path_id_t> referenced_ids;
    unique_thread_id_allocator_t allocator{1};
    // Refers to the pool, the id set and the allocator, so it has to be declared after them. The
    // last argument is the set of kernel images, empty in this fixture.
    p2::linux_task_state_tracker_t tracker{pool, kernel_build_id, referenced_ids, allocator, vm, {}};
    corlith::db::dbgen_feature_flags_t flags;
    std::shared_ptr<root_t> root;
    std::unique_ptr<writer_t> writer;
    std::unique_ptr<sorted_t> sorted;
    std::unique_ptr<statics_t> statics;
    std::unique_ptr<router_t> router;
    /// The end of data the router ended its series at.
    std::int64_t ended_at = -2;
};

// The positions are, in order: annotations, CAM, counters, backtraces, SPE. Later tests switch a
// family off by its position, for example {true, false, true, true, true} for no CAM output.
const corlith::db::dbgen_feature_flags_t all_on{true, true, true, true, true};

TEST_F(WriterConsumerTest, AnnotationRecordsHaveTheirLayouts) {
    start(all_on);
    feed(10, p2::annotation_bookmark_event_t<task_id_t>{std::nullopt, 5, "hi"});
    feed(20, p2::annotation_text_event_t<task_id_t>{task(10, 11), 1, -3, 7, "ab"});
    // The event gives 9 before 4, whereas the record stores the channel 4 ahead of the group 9.
    feed(30, p2::annotation_text_name_channel_event_t<task_id_t>{task(10, 11), 1, 9, 4, "c"});
    feed(40, p2::annotation_text_name_group_event_t<task_id_t>{task(10, 11), 2, 9, "g"});
    // The caption does not appear in the expected bytes; the record holds the length and content
    // of the image alone.
    feed(50, p2::annotation_visual_event_t<task_id_t>{task(10, 11), "caption", {0xAA, 0xBB}});
    // Writing an annotation marks its thread as referenced and as having events of its own. The id
    // is read here because the expected bytes contain it.
    const p2::linux_thread_state_t* thread = tracker.find_thread(50, thread_id_t{11});
    ASSERT_NE(thread, nullptr);
    EXPECT_TRUE(thread->referenced);
    EXPECT_TRUE(thread->has_own_events);
    const std::uint8_t u = byte_of(thread->utid);
    EXPECT_EQ(writer->last_timestamp(), 50);
    finish();

    // The first byte is the kind of record, and all kinds share one stream and one sequence.
    // Numbers are packed with a sign: 0x7F is -1 and here means no thread, 0x7D is 125 - 128 = -3.
    // Texts are preceded by their length.
    const std::vector<record_t> expected{
        {10, 0, {0x00, 0x7F, 0x05, 0x02, 'h', 'i'}},
        {20, 1, {0x01, u, 0x01, 0x7D, 0x07, 0x02, 'a', 'b'}},
        {30, 2, {0x02, u, 0x01, 0x04, 0x09, 0x01, 'c'}},
        {40, 3, {0x03, u, 0x02, 0x09, 0x01, 'g'}},
        {50, 4, {0x04, u, 0x02, 0xAA, 0xBB}},
    };
    EXPECT_EQ(records_or_empty(annotations_dir), expected);
}

TEST_F(WriterConsumerTest, LongTextsAndLargeValuesFitTheirReservation) {
    start(all_on);
    // A length of 300 needs two packed bytes (0xAC 0x02), and the numeric fields below are at the
    // ends of their ranges, so the record's size must be worked out for more than the short cases.
    const std::string text(300, 'x');
    feed(1, p2::annotation_text_event_t<task_id_t>{task(10, 11), ~std::uint64_t{0}, INT32_MIN, 0xFFFFFFFFu, text});
    feed(1, p2::annotation_bookmark_event_t<task_id_t>{task(10, 11), 0xFFFFFFFFu, text});
    finish();
    const auto written = records_or_empty(annotations_dir);
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[0].sequence, 0u) << "equal timestamps keep their arrival order";
    EXPECT_EQ(written[0].bytes[0], 0x01);
    EXPECT_EQ(written[1].bytes[0], 0x00);
    // The text is the last field, so the final 300 bytes can be compared without working out how
    // long the packed fields are.
    const std::string tail(written[0].bytes.end() - 300, written[0].bytes.end());
    EXPECT_EQ(tail, text);
}

TEST_F(WriterConsumerTest, DisabledAnnotationsWriteNothingButResolveTheThread) {
    // Turns off the first flag, annotations, and leaves the other families on.
    start({false, true, true, true, true});
    feed(10, p2::annotation_bookmark_event_t<task_id_t>{task(20, 21), 5, "hi"});
    feed(11, p2::annotation_text_event_t<task_id_t>{task(20, 22), 1, 0, 0, "t"});
    for (const std::int32_t tid : {21, 22}) {
        const p2::linux_thread_state_t* thread = tracker.find_thread(11, thread_id_t{tid});
        ASSERT_NE(thread, nullptr) << tid;
        EXPECT_TRUE(thread->referenced) << tid;
        EXPECT_TRUE(thread->has_own_events) << tid;
    }
    // -1 is the value before anything counted. An event of a disabled family must not move the end
    // of data.
    EXPECT_EQ(writer->last_timestamp(), -1);
    finish();
    EXPECT_TRUE(records_or_empty(annotations_dir).empty());
}

constexpr std::uint64_t cam_dir = 6;

TEST_F(WriterConsumerTest, CamStreamsArePerViewAndProcess) {
    start(all_on);
    // Two threads of process 10 define views 4 and 5; process 20 uses view 4 too.
    feed(1, p2::cam_view_definition_event_t<task_id_t>{task(10, 11), 4, "v"});
    feed(1, p2::cam_view_definition_event_t<task_id_t>{task(10, 12), 5, "w"});
    // Sent by thread 12, yet it lands in the same instance as thread 11's definition of view 4,
    // because instances are told apart by view and process and not by thread.
    feed(1, p2::cam_track_definition_event_t<task_id_t>{task(10, 12), 4, 0xFFFFFFFFu, 2, "t"});
    feed(1, p2::cam_view_definition_event_t<task_id_t>{task(20, 20), 4, "v"});
    feed(100, p2::cam_job_event_t<task_id_t>{4, 2, 3, 40, 5, 1, task(10, 11), "j", "", {7, 8}});
    feed(110, p2::cam_job_event_t<task_id_t>{4, 2, 9, 1, 5, 0, task(10, 11), "", "", {}});
    feed(120, p2::cam_job_start_event_t<task_id_t>{4, 2, 10, 6, task(10, 12), "s", "d"});
    feed(130, p2::cam_job_dependencies_event_t<task_id_t>{4, 10, 3, task(10, 11), {9}});
    // A stop may come without a task. It then belongs to view 4 without a process, which is a
    // fourth instance of its own.
    feed(135, p2::cam_job_stop_event_t<task_id_t>{4, 10, std::nullopt});
    // Ends after every other event: the last timestamp is its end.
    feed(136, p2::cam_job_event_t<task_id_t>{5, 1, 1, 1000, 0, 0, task(10, 12), "", "", {}});
    // 136 plus the duration of 1000.
    EXPECT_EQ(writer->last_timestamp(), 1136);
    // The pairs seen are view 4 and view 5 of process 10, view 4 of process 20, and view 4 without
    // a task.
    EXPECT_EQ(writer->cam_streams().stream_count(), 4u);

    const p2::linux_thread_state_t* t11 = tracker.find_thread(136, thread_id_t{11});
    const p2::linux_thread_state_t* t20 = tracker.find_thread(136, thread_id_t{20});
    ASSERT_NE(t11, nullptr);
    ASSERT_NE(t20, nullptr);
    // The view records carry the id of the process, so the expected byte is looked up through the
    // thread and not taken from the thread itself.
    const std::uint8_t p10 = byte_of(tracker.get_process_utid(t11->utid));
    const std::uint8_t p20 = byte_of(tracker.get_process_utid(t20->utid));
    EXPECT_EQ(tracker.get_process_utid(tracker.find_thread(136, thread_id_t{12})->utid),
              tracker.get_process_utid(t11->utid));
    finish();

    const std::uint64_t v = static_cast<std::uint64_t>(vm);
    // (4, process 10) is instance 1, (5, process 10) 2, (4, process 20) 3,
    // (4, no task) 4.
    EXPECT_EQ(records_in({cam_dir, v, 1}, 0),
              (std::vector<record_t>{{-1, 0, {0x00, 0x04, p10, 0x01, 'v'}},
                                     {-1, 1, {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x02, 0x01, 't'}}}))
        << "the track's parent is written as an unsigned 32-bit value";
    // Stream 1 holds the jobs and has a sequence of its own from 0. The kinds are 2 for a whole
    // job, 3 for a start, 4 for a stop and 5 for dependencies. The job at 110 ends in three zeros:
    // no ids, an empty name and an empty detail.
    EXPECT_EQ(records_in({cam_dir, v, 1}, 1),
              (std::vector<record_t>{
                  // kind, track, job, duration, colour, primary, count, ids, name, detail
                  {100, 0, {0x02, 0x02, 0x03, 0x28, 0x05, 0x01, 0x02, 0x07, 0x08, 0x01, 'j', 0x00}},
                  {110, 1, {0x02, 0x02, 0x09, 0x01, 0x05, 0x00, 0x00, 0x00, 0x00}},
                  {120, 2, {0x03, 0x02, 0x0A, 0x06, 0x01, 's', 0x01, 'd'}},
                  {130, 3, {0x05, 0x0A, 0x03, 0x01, 0x09}},
              }));
    EXPECT_EQ(records_in({cam_dir, v, 2}, 0), (std::vector<record_t>{{-1, 0, {0x00, 0x05, p10, 0x01, 'w'}}}));
    EXPECT_EQ(records_in({cam_dir, v, 3}, 0), (std::vector<record_t>{{-1, 0, {0x00, 0x04, p20, 0x01, 'v'}}}));
    // The stop record has the kind and the job number 10, nothing else, and it is the first record
    // of its stream.
    EXPECT_EQ(records_in({cam_dir, v, 4}, 1), (std::vector<record_t>{{135, 0, {0x04, 0x0A}}}));
}

TEST_F(WriterConsumerTest, CamClearWritesNothingButResolvesTasks) {
    start({true, false, true, true, true});
    feed(1, p2::cam_view_definition_event_t<task_id_t>{task(10, 11), 4, "v"});
    feed(100, p2::cam_job_event_t<task_id_t>{4, 2, 3, 40, 5, 1, task(10, 12), "j", "", {}});
    // No stream may even be opened, since an opened one would leave the CAM directory behind that
    // the last check rules out.
    EXPECT_EQ(writer->cam_streams().stream_count(), 0u);
    EXPECT_EQ(writer->last_timestamp(), -1);
    for (const std::int32_t tid : {11, 12}) {
        const p2::linux_thread_state_t* thread = tracker.find_thread(100, thread_id_t{tid});
        ASSERT_NE(thread, nullptr) << tid;
        EXPECT_TRUE(thread->referenced) << tid;
    }
    finish();
    EXPECT_FALSE(has_directory({cam_dir})) << "a database without CAM data has no CAM directory";
}

/// Keeps the annotation records the trackers write, one line each.
struct recorded_annotations_t {
    // Takes the place of the annotation streams as the trackers' template argument, so the method
    // names and parameters below must fit the trackers' calls. A line reads time, kind, then
    // thread/series/channel, or thread/series/group for a group name.
    std::vector<std::string> lines;
    void write_text(std::int64_t t, std::int64_t thread, std::int64_t series, std::int32_t channel,
                    std::uint32_t colour, const std::string& text) {
        lines.push_back(std::to_string(t) + " text " + std::to_string(thread) + "/" + std::to_string(series) + "/" +
                        std::to_string(channel) + " " + std::to_string(colour) + " '" + text + "'");
    }
    void write_channel_name(std::int64_t t, std::int64_t thread, std::int64_t series, std::int32_t channel,
                            std::uint32_t group, const std::string& name) {
        lines.push_back(std::to_string(t) + " channel " + std::to_string(thread) + "/" + std::to_string(series) +
                        "/" + std::to_string(channel) + " group " + std::to_string(group) + " '" + name + "'");
    }
    void write_group_name(std::int64_t t, std::int64_t thread, std::int64_t series, std::uint32_t group,
                          const std::string& name) {
        lines.push_back(std::to_string(t) + " group " + std::to_string(thread) + "/" + std::to_string(series) + "/" +
                        std::to_string(group) + " '" + name + "'");
    }
};

// The colour of the empty text that ends a slice, as opposed to the slice's own colour.
constexpr std::uint32_t grey = 0xFFD0D0D0u;
const std::string grey_text = std::to_string(grey);

// Channels are handed out from 2147483647 downwards. A slice takes the largest free one, and the
// end of a slice is an empty grey text on its channel, after which the channel is free again.
TEST(AnnotationTrackers, AsyncSlicesShareChannelsDownFromTheTop) {
    recorded_annotations_t out;
    annotation_series_interner_t series;
    async_annotation_tracker_t<recorded_annotations_t> async(out, series);
    async.async_begin(1, 7, 100, 5, "Net", "a");
    async.async_begin(2, 7, 101, 5, "Net", "b");   // overlaps: next channel
    async.async_begin(3, 7, 100, 6, "Net", "a2");  // already open: only a text
    async.async_end(4, 7, 100, "Net");
    // The channel gets no second name record at time 5, because thread 7 has already named it for
    // this series.
    async.async_begin(5, 7, 102, 5, "Net", "c");  // reuses the ended channel
    // This and the next end match no open slice, one by its id and one by its thread, and must
    // leave no line in the output.
    async.async_end(6, 7, 999, "Net");            // nothing open under that id
    async.async_end(6, 8, 101, "Net");            // nor on that thread
    async.async_end(7, 7, 101, "Net");
    async.async_end(8, 7, 102, "Net");
    async.async_begin(9, 7, 103, 5, "Net", "d");  // the largest free channel
    // Slice 103 is still open and is ended at the time given here.
    async.finish(20);
    EXPECT_EQ(out.lines, (std::vector<std::string>{
                             "1 group 7/2/0 'Net'",
                             "1 channel 7/2/2147483647 group 0 'Net'",
                             "1 text 7/2/2147483647 5 'a'",
                             "2 channel 7/2/2147483646 group 0 'Net'",
                             "2 text 7/2/2147483646 5 'b'",
                             "3 text 7/2/2147483647 6 'a2'",
                             "4 text 7/2/2147483647 " + grey_text + " ''",
                             "5 text 7/2/2147483647 5 'c'",
                             "7 text 7/2/2147483646 " + grey_text + " ''",
                             "8 text 7/2/2147483647 " + grey_text + " ''",
                             "9 text 7/2/2147483647 5 'd'",
                             "20 text 7/2/2147483647 " + grey_text + " ''",
                         }));
}

// Nested slices count their channels up from -2147483648, one per depth, so they stay far from the
// asynchronous ones that come down from the top.
TEST(AnnotationTrackers, NestedSlicesTakeOneChannelPerDepth) {
    recorded_annotations_t out;
    annotation_series_interner_t series;
    push_pop_annotation_tracker_t<recorded_annotations_t> flames(out, series);
    // Writes nothing and does not even name the series: the first line expected below is at time
    // 2.
    flames.flame_pop(1, 7, "Render\nFrame 1");  // nothing pushed
    for (int i = 0; i < 3; ++i) {
        flames.flame_push(2 + i, 7, 9, "Render\nFrame 1", "f" + std::to_string(i));
    }
    // Pops close the innermost slice first, which shows in the channels of the lines at 5, 6 and
    // 7.
    for (int i = 0; i < 3; ++i) {
        flames.flame_pop(5 + i, 7, "Render\nFrame 1");
    }
    // Depth 0 is free again, so the push returns to the first channel without repeating the
    // channel's name.
    flames.flame_push(8, 7, 9, "Render\nFrame 1", "again");
    // A name of one line serves as group and channel name alike, without the blanks around it.
    flames.flame_push(9, 8, 9, "  Jobs  ", "j");  // another thread and track
    flames.finish(30);
    EXPECT_EQ(out.lines, (std::vector<std::string>{
                             "2 group 7/2/0 'Render'",
                             "2 channel 7/2/-2147483648 group 0 'Frame 1'",
                             "2 text 7/2/-2147483648 9 'f0'",
                             "3 channel 7/2/-2147483647 group 0 'Frame 1'",
                             "3 text 7/2/-2147483647 9 'f1'",
                             "4 channel 7/2/-2147483646 group 0 'Frame 1'",
                             "4 text 7/2/-2147483646 9 'f2'",
                             "5 text 7/2/-2147483646 " + grey_text + " ''",
                             "6 text 7/2/-2147483647 " + grey_text + " ''",
                             "7 text 7/2/-2147483648 " + grey_text + " ''",
                             "8 text 7/2/-2147483648 9 'again'",
                             "9 group 8/3/0 'Jobs'",
                             "9 channel 8/3/-2147483648 group 0 'Jobs'",
                             "9 text 8/3/-2147483648 9 'j'",
                             "30 text 7/2/-2147483648 " + grey_text + " ''",
                             "30 text 8/3/-2147483648 " + grey_text + " ''",
                         }));
}

TEST(AnnotationTrackers, OneNameGetsOneSeriesPerKindAndEntriesPerThread) {
    recorded_annotations_t out;
    annotation_series_interner_t series;
    async_annotation_tracker_t<recorded_annotations_t> async(out, series);
    push_pop_annotation_tracker_t<recorded_annotations_t> flames(out, series);
    // Async and nested slices named "T" get different series, 2 and 3. The series is shared by
    // threads 7 and 8, but the group and channel names are written again for each thread.
    async.async_begin(1, 7, 1, 0, "T", "x");
    async.async_begin(1, 8, 1, 0, "T", "x");
    flames.flame_push(1, 7, 0, "T", "y");
    EXPECT_EQ(out.lines, (std::vector<std::string>{
                             "1 group 7/2/0 'T'", "1 channel 7/2/2147483647 group 0 'T'",
                             "1 text 7/2/2147483647 0 'x'", "1 group 8/2/0 'T'",
                             "1 channel 8/2/2147483647 group 0 'T'", "1 text 8/2/2147483647 0 'x'",
                             "1 group 7/3/0 'T'", "1 channel 7/3/-2147483648 group 0 'T'",
                             "1 text 7/3/-2147483648 0 'y'",
                         }));
    struct case_t {
        std::string name, group, channel;
    };
    // The name is cut at the line break and both parts are trimmed, which also removes the
    // carriage return in the third case. A blank name gives two empty parts.
    for (const case_t& c : {case_t{"Render\nFrame 1", "Render", "Frame 1"}, case_t{"  Jobs  ", "Jobs", "Jobs"},
                            case_t{" a \r\n b ", "a", "b"}, case_t{" \t ", "", ""}}) {
        EXPECT_EQ(split_flame_track_name(c.name), (std::pair{c.group, c.channel})) << c.name;
    }
}

TEST_F(WriterConsumerTest, SlicesStillOpenEndAtTheLastTimestamp) {
    start(all_on);
    feed(10, p2::annotation_text_async_begin_event_t<task_id_t>{task(10, 11), 1, 5, "Net", "a"});
    feed(20, p2::annotation_text_flame_push_event_t<task_id_t>{task(10, 11), 5, "Render", "f"});
    feed(30, p2::annotation_text_event_t<task_id_t>{task(10, 11), 1, 0, 0, "t"});
    // Has to run before finish closes the writer. It ends both open slices at 30, the last
    // timestamp written so far.
    writer->finish_annotation_tracks();
    finish();
    const auto written = records_or_empty(annotations_dir);
    // Three records for each opened slice (group name, channel name, text), one for the plain text
    // and two for the ends: 3 + 3 + 1 + 2.
    ASSERT_EQ(written.size(), 9u);
    EXPECT_EQ(written[7].timestamp, 30);
    EXPECT_EQ(written[8].timestamp, 30);
    EXPECT_EQ(written[7].bytes[0], 0x01) << "an empty text";
    EXPECT_EQ(written[7].bytes.back(), 0x00) << "of length 0";
}

TEST_F(WriterConsumerTest, SlicesWithAnnotationsOffResolveTheirThreadsOnly) {
    start({false, true, true, true, true});
    feed(10, p2::annotation_text_async_begin_event_t<task_id_t>{task(10, 11), 1, 5, "Net", "a"});
    // A pop without a push, on top of annotations being off; its thread must still become known to
    // the tracker.
    feed(20, p2::annotation_text_flame_pop_event_t<task_id_t>{task(10, 12), "Render"});
    writer->finish_annotation_tracks();
    EXPECT_NE(tracker.find_thread(20, thread_id_t{11}), nullptr);
    EXPECT_NE(tracker.find_thread(20, thread_id_t{12}), nullptr);
    finish();
    EXPECT_TRUE(records_or_empty(annotations_dir).empty());
}

TEST_F(WriterConsumerTest, EqualWarningsAreKeptOnce) {
    start(all_on);
    feed(10, p2::warning_event_t<void>{"T", "D", 13, 1});
    // Equal to the warning before it although it names a task and comes later, so neither time nor
    // task takes part in the comparison. The next one differs in its last number and is kept.
    feed(20, p2::warning_event_t<std::optional<task_id_t>>{task(5, 6), "T", "D", 13, 1});
    feed(30, p2::warning_event_t<std::optional<task_id_t>>{task(5, 7), "T", "D", 13, 2});
    feed(40, p2::warning_event_t<void>{"T", "D", 13, 1});
    ASSERT_EQ(writer->warnings().size(), 2u);
    EXPECT_EQ(writer->warnings()[0], (capture_warning_t{"T", "D", 13, 1}));
    EXPECT_EQ(writer->warnings()[1], (capture_warning_t{"T", "D", 13, 2}));
    const p2::linux_thread_state_t* thread = tracker.find_thread(30, thread_id_t{7});
    ASSERT_NE(thread, nullptr) << "the warning's task is still resolved";
    EXPECT_TRUE(thread->has_own_events);
}

/// Counts what the scheduler and idle monitors receive, in order.
struct recording_monitor_t final : analysis::db::write::scheduler_trace_event_stream_consumer_t,
                                   analysis::db::write::idle_event_stream_consumer_t {
    // One list for both interfaces, so the order between scheduler and idle calls is checked too.
    std::vector<std::string> calls;
    void handle_context_switch(std::int64_t timestamp, std::uint32_t cpu, std::uint64_t utid) override {
        calls.push_back("switch " + std::to_string(timestamp) + " " + std::to_string(cpu) + " " +
                        std::to_string(utid));
    }
    void handle_thread_exit(std::int64_t timestamp, std::uint64_t utid) override {
        calls.push_back("exit " + std::to_string(timestamp) + " " + std::to_string(utid));
    }
    void handle_idle(std::int64_t timestamp, std::uint32_t cpu, bool active) override {
        calls.push_back("idle " + std::to_string(timestamp) + " " + std::to_string(cpu) + " " +
                        std::to_string(active));
    }
};

TEST_F(WriterConsumerTest, IdleSwitchAndExitRecordsDecode) {
    start(all_on);
    recording_monitor_t monitor;
    writer->add_scheduler_monitor(monitor);
    writer->add_idle_monitor(monitor);
    // An exit of a thread that nothing has referenced is noted in the tracker and goes no further:
    // no record, no monitor call.
    feed(5, p2::thread_exit_event_t<task_id_t>{task(40, 41)});  // never touched: tracker only
    feed(10, p2::idle_event_t{300, true});
    feed(20, p2::thread_context_switch_event_t<task_id_t>{task(30, 31), 2,
                                                          p2::context_switch_reason_t::wait_io});
    feed(30, p2::thread_exit_event_t<task_id_t>{task(30, 31)});
    const p2::linux_thread_state_t* untouched = tracker.find_thread(5, thread_id_t{41});
    ASSERT_NE(untouched, nullptr);
    EXPECT_EQ(untouched->exit_timestamp, std::optional<std::int64_t>(5));
    const p2::linux_thread_state_t* thread = tracker.find_thread(30, thread_id_t{31});
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(thread->exit_timestamp, std::optional<std::int64_t>(30));
    const std::uint8_t u = byte_of(thread->utid);
    // The monitors receive the same events as the stored records, with the tracker's thread id in
    // place of the system's thread id.
    EXPECT_EQ(monitor.calls, (std::vector<std::string>{"idle 10 300 1", "switch 20 2 " + std::to_string(u),
                                                       "exit 30 " + std::to_string(u)}));
    EXPECT_EQ(writer->last_timestamp(), 30);
    finish();

    // 300 packs as two groups: 0xAC 0x02.
    EXPECT_EQ(records_or_empty(idle_dir), (std::vector<record_t>{{10, 0, {0xAC, 0x02, 0x01}}}));
    // Kind 0 is a switch with core, thread and reason; kind 1 is an exit with the thread alone.
    // The exit of thread 41 is not among them.
    EXPECT_EQ(records_or_empty(scheduler_dir),
              (std::vector<record_t>{{20, 0, {0x00, 0x02, u, 0x02}}, {30, 1, {0x01, u}}}));
}

TEST_F(WriterConsumerTest, WithoutCountersNoSchedulerOrIdleRecords) {
    // The counters flag covers the scheduler and idle records as well as the monitors.
    start({true, true, false, true, true});
    recording_monitor_t monitor;
    writer->add_scheduler_monitor(monitor);
    writer->add_idle_monitor(monitor);
    feed(10, p2::idle_event_t{1, false});
    feed(20, p2::thread_context_switch_event_t<task_id_t>{task(30, 31), 0, p2::context_switch_reason_t::scheduled});
    feed(30, p2::thread_exit_event_t<task_id_t>{task(30, 31)});
    EXPECT_TRUE(monitor.calls.empty());
    EXPECT_EQ(writer->last_timestamp(), 30) << "backtraces still move the end on";
    finish();
    EXPECT_TRUE(records_or_empty(idle_dir).empty());
    EXPECT_TRUE(records_or_empty(scheduler_dir).empty());
}

TEST_F(WriterConsumerTest, MmapAndPropertiesReachTheTracker) {
    start(all_on);
    p2::mmap_build_id_t id;
    id.size = 4;
    id.bytes = {0xDE, 0xAD, 0xBE, 0xEF};
    // The maps text describes one executable and one writable range; only the executable one
    // becomes a mapping.
    feed(10, p2::thread_properties_event_t<task_id_t>{
                 std::nullopt, task(50, 50), "app", "/usr/bin/app",
                 "00400000-00452000 r-xp 00000000 08:02 1 /usr/bin/app\n"
                 "00651000-00652000 rw-p 00051000 08:02 1 /usr/bin/app\n"});
    feed(20, p2::thread_mmap_event_t<task_id_t>{task(50, 50), 0x1000, 0x7000'0000, 0x2000, "/lib/libx.so", id});
    const p2::linux_thread_state_t* process = tracker.find_thread(20, thread_id_t{50});
    ASSERT_NE(process, nullptr);
    EXPECT_EQ(process->name, "app");
    ASSERT_EQ(process->mappings.size(), 2u) << "the writable maps line adds nothing";
    EXPECT_EQ(process->mappings[0].path->path, "/usr/bin/app");
    EXPECT_EQ(process->mappings[1].path->path, "/lib/libx.so");
    EXPECT_EQ(process->mappings[1].map_address, 0x7000'0000u);
    ASSERT_NE(process->mappings[1].path->build_id, nullptr);
    // Only the first four bytes of the build id are filled, as its size says; both sides go
    // through to_build_id for the comparison.
    EXPECT_EQ(*process->mappings[1].path->build_id, p2::to_build_id(id));
    // This matters for exits: a thread that is not referenced is ignored by the writer when it
    // exits, and a mere description must not change that.
    EXPECT_FALSE(process->referenced) << "describing events do not touch";
    finish();
    EXPECT_TRUE(records_or_empty(scheduler_dir).empty());
}

/// The packed fields of a record, read as signed values.
std::vector<std::int64_t> unpack_all(const bytes_t& bytes) {
    // Reads groups of seven bits, lowest first, as long as bit 0x80 is set. 0xAC 0x02 gives 0x2C +
    // (2 << 7) = 300. It works for records made up of packed numbers alone; the bytes of a text
    // would be taken for numbers.
    std::vector<std::int64_t> values;
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::int64_t value = 0;
        unsigned shift = 0;
        std::uint8_t byte = 0;
        do {
            // The checked access turns a record cut off inside a number into an exception instead
            // of a read past its end.
            byte = bytes.at(i++);
            value |= static_cast<std::int64_t>(static_cast<std::uint64_t>(byte & 0x7FU) << shift);
            shift += 7;
        } while ((byte & 0x80U) != 0);
        // Bit 0x40 of the last byte is the sign and is spread over the upper bits: 0x7F gives 127,
        // then -1. With 64 or more bits read there is nothing left to fill, and a shift that wide
        // would be undefined.
        if (shift < 64 && (byte & 0x40U) != 0) {
            value |= static_cast<std::int64_t>(~std::uint64_t{0} << shift);
        }
        values.push_back(value);
    }
    return values;
}

counter_record_t counter(counter_class_t counter_class, std::uint32_t core_count) {
    // The key stays at its default; tests that put the record into a definition map set it
    // themselves.
    counter_record_t record;
    record.common.basic_properties.counter_class = counter_class;
    record.common.basic_properties.core_count = core_count;
    return record;
}

class CounterRoutingTest : public WriterConsumerTest {
protected:
    void start_routing(corlith::db::dbgen_feature_flags_t wanted = all_on) {
        start(wanted);
        // The router refers to the static series, so they come first and, in finish, go last.
        statics = std::make_unique<statics_t>(root, vm, false);
        // The lookup counts its calls so that tests can check how often the router asks. It
        // returns pointers into a std::map, which later insertions do not invalidate.
        router = std::make_unique<router_t>(root, vm, *statics, [this](mostek_key_t key) -> const counter_record_t* {
            ++descriptions_asked;
            const auto found = static_counters.find(key);
            return found == static_counters.end() ? nullptr : &found->second;
        });
        // Must come before the first counter event, because a writer without a sink throws on it.
        writer->set_counter_sink(*router);
    }

    // By default a value has no core and comes from thread 61 of process 60; pass nullopt as the
    // last argument for a value without a task.
    void value(std::int64_t timestamp, p2::counter_key_kind_t kind, std::uint32_t key, std::int64_t v,
               std::optional<std::uint32_t> core = std::nullopt,
               std::optional<task_id_t> on = task(60, 61)) {
        feed(timestamp, p2::counter_event_t<task_id_t>{core, on, p2::counter_key_t{key, kind}, v});
    }

    /// (device, thread, duration, value) of each record below `path`.
    std::vector<std::vector<std::int64_t>> fields_at(std::initializer_list<std::uint64_t> path) const {
        std::vector<std::vector<std::int64_t>> result;
        // A missing stream gives an empty list here, so tests for absence ask records_at.
        for (const auto& record : records_at(path).value_or(std::vector<record_t>{})) {
            result.push_back(unpack_all(record.bytes));
        }
        return result;
    }

    std::int64_t utid_of(std::int32_t tid) {
        // Time 1000 lies after the counter events of these tests. The -2 for an unknown thread
        // cannot be confused with the -1 that records use for no thread.
        const p2::linux_thread_state_t* state = tracker.find_thread(1000, thread_id_t{tid});
        EXPECT_NE(state, nullptr);
        return state == nullptr ? -2 : static_cast<std::int64_t>(state->utid);
    }

    // Searched when a key is first needed, so a test may fill it after start_routing but before
    // the key's first event.
    std::map<mostek_key_t, counter_record_t> static_counters;
    int descriptions_asked = 0;
};

using kind_t = p2::counter_key_kind_t;

TEST_F(CounterRoutingTest, UndefinedAnnotationCounterStaysDropped) {
    start_routing();
    // The first event settles the fate of the key: without a definition it is dropped, and the
    // definition that follows changes nothing for the value at 20.
    value(10, kind_t::annotation_series, 5, 1);
    router->define_counter({5, kind_t::annotation_series}, counter(counter_class_t::incident, 0));
    value(20, kind_t::annotation_series, 5, 2);
    EXPECT_TRUE(router->consumers().empty());
    finish();
    EXPECT_FALSE(records_at({annotation_counters_directory_key, 5}).has_value());
}

TEST_F(CounterRoutingTest, DefinedPerCoreAnnotationCounterGetsOneConsumer) {
    start_routing();
    EXPECT_TRUE(router->define_counter({6, kind_t::annotation_series}, counter(counter_class_t::incident, 4)));
    // Answers false and leaves the four cores in place. With the 0 cores of this second definition
    // the highest device would not be 3.
    EXPECT_FALSE(router->define_counter({6, kind_t::annotation_series}, counter(counter_class_t::incident, 0)))
        << "the first definition wins";
    value(10, kind_t::annotation_series, 6, 7, 3);
    value(20, kind_t::annotation_series, 6, 8, 1);
    EXPECT_EQ(router->consumers().size(), 1u);
    EXPECT_EQ(router->consumers()[0]->get_max_device_no(), 3u) << "a core-and-thread consumer for 4 cores";
    EXPECT_EQ(writer->last_timestamp(), 20);
    const std::int64_t u = utid_of(61);
    finish();
    // The fields are core, thread, duration and value. Values on cores 3 and 1 end up in one
    // stream, in the order of their times.
    EXPECT_EQ(fields_at({annotation_counters_directory_key, 6}),
              (std::vector<std::vector<std::int64_t>>{{3, u, 0, 7}, {1, u, 0, 8}}));
}

TEST_F(CounterRoutingTest, AndroidTraceCountersNeedNoDefinition) {
    start_routing();
    // Neither a core nor a task: the record gets device 0 and thread -1.
    value(10, kind_t::android_trace, 9, 4, std::nullopt, std::nullopt);
    value(20, kind_t::android_trace, 9, 5);
    const std::int64_t u = utid_of(61);
    finish();
    EXPECT_EQ(fields_at({android_trace_counters_directory_key, 9}),
              (std::vector<std::vector<std::int64_t>>{{0, -1, 0, 4}, {0, u, 0, 5}}))
        << "a value without task has no thread (all bits set)";
}

TEST_F(CounterRoutingTest, KernelAnnotationCountersNeedTheirDefinition) {
    start_routing();
    router->define_counter({2, kind_t::kernel_annotation_user}, counter(counter_class_t::incident, 0));
    value(10, kind_t::kernel_annotation_user, 2, 11);
    // Key 3 was never defined, so its value must not create a stream beside that of key 2.
    value(11, kind_t::kernel_annotation_user, 3, 12);
    finish();
    EXPECT_EQ(fields_at({kernel_annotation_counters_directory_key, 2}).size(), 1u);
    EXPECT_FALSE(records_at({kernel_annotation_counters_directory_key, 3}).has_value());
}

TEST_F(CounterRoutingTest, StaticCountersAreDescribedOnce) {
    start_routing();
    static_counters.emplace(mostek_key_t{4}, counter(counter_class_t::incident, 0));
    value(10, kind_t::static_series, 4, 3);
    value(11, kind_t::static_series, 4, 6);
    // Key 8 has no description. The failed search is remembered, or the second value would raise
    // the count to 3.
    value(12, kind_t::static_series, 8, 1);
    value(13, kind_t::static_series, 8, 1);
    EXPECT_EQ(descriptions_asked, 2) << "one lookup per key, also for a key without description";
    finish();
    EXPECT_EQ(fields_at({analysis::db::write::counter_root_directory_key, 4}).size(), 2u);
    EXPECT_FALSE(records_at({analysis::db::write::counter_root_directory_key, 8}).has_value());
}

TEST_F(CounterRoutingTest, WithoutCountersNothingIsRoutedButTasksResolve) {
    start_routing({true, true, false, true, true});
    // With counters off even an Android trace value, which needs no definition, gets no consumer.
    // Its task is still resolved and marked as having events.
    value(10, kind_t::android_trace, 9, 4);
    EXPECT_TRUE(router->consumers().empty());
    const p2::linux_thread_state_t* state = tracker.find_thread(10, thread_id_t{61});
    ASSERT_NE(state, nullptr);
    EXPECT_TRUE(state->has_own_events);
    finish();
    EXPECT_FALSE(records_at({android_trace_counters_directory_key, 9}).has_value());
}

counter_record_t activity_counter(std::size_t activities, std::uint32_t core_count) {
    counter_record_t record = counter(counter_class_t::activity, core_count);
    // The contents of the activities do not matter here, just their number, since it limits the
    // index that a stop may carry.
    record.common.basic_properties.activities.resize(activities);
    return record;
}

constexpr std::uint64_t activity_dir = analysis::db::write::activity_root_directory_key;
constexpr std::int64_t no_thread = -1;  // all bits set, read as signed

TEST_F(CounterRoutingTest, ActivitySeriesIsMadeOnceAndStopsAreClamped) {
    start_routing();
    const std::uint32_t key = 0x10001;
    // Three activities give the indices 0 to 2, four cores the devices 0 to 3.
    router->define_counter({key, kind_t::annotation_series}, activity_counter(3, 4));
    feed(10, p2::activity_switch_event_t<task_id_t>{2, task(60, 61), {key, kind_t::annotation_series}, 1, 42});
    auto* stream = router->activity_stream({key, kind_t::annotation_series});
    ASSERT_NE(stream, nullptr);
    feed(20, p2::activity_stop_event_t<task_id_t>{1, task(60, 61), {key, kind_t::annotation_series}, 7});
    // Core 9 is beyond the four cores, and a stop is written all the same and raises the highest
    // device. A switch on a missing device is dropped instead, see
    // SwitchOnAMissingDeviceIsDroppedAlone.
    feed(30, p2::activity_stop_event_t<task_id_t>{9, std::nullopt, {key, kind_t::annotation_series}, 0});
    EXPECT_EQ(router->activity_stream({key, kind_t::annotation_series}), stream) << "the series is reused";
    EXPECT_EQ(stream->get_max_device_no(), 9u) << "a stop on core 9 raises the highest core";
    EXPECT_EQ(writer->last_timestamp(), 30);
    const std::int64_t u = utid_of(61);
    finish();
    // A switch is 0, activity, device, thread and its last argument; a stop is 1, activity, device
    // and thread. The stop with index 7 is clamped to 2, the last of three activities.
    EXPECT_EQ(fields_at({activity_dir, key}), (std::vector<std::vector<std::int64_t>>{
                                                  {0, 1, 2, u, 42},
                                                  {1, 2, 1, u},
                                                  {1, 0, 9, no_thread},
                                              }));
}

TEST_F(CounterRoutingTest, NonActivityOrUndefinedKeysWriteNoActivities) {
    start_routing();
    // A delta counter is defined but has no activities, so the switch at 10 has nowhere to go.
    router->define_counter({0x10002, kind_t::annotation_series}, counter(counter_class_t::delta, 0));
    feed(10, p2::activity_switch_event_t<task_id_t>{0, task(60, 61), {0x10002, kind_t::annotation_series}, 1, 1});
    feed(11, p2::activity_stop_event_t<task_id_t>{0, task(60, 61), {0x10003, kind_t::kernel_annotation_user}, 1});
    router->define_counter({0x10003, kind_t::kernel_annotation_user}, activity_counter(2, 1));
    feed(12, p2::activity_stop_event_t<task_id_t>{0, task(60, 61), {0x10003, kind_t::kernel_annotation_user}, 1});
    feed(13, p2::activity_switch_event_t<task_id_t>{0, task(60, 61), {3, kind_t::android_trace}, 1, 1});
    // Dropped activity events do not move the end of data, although the counters flag is on.
    EXPECT_EQ(writer->last_timestamp(), -1);
    EXPECT_NE(tracker.find_thread(13, thread_id_t{61}), nullptr);
    finish();
    EXPECT_FALSE(records_at({activity_dir, 0x10002}).has_value());
    EXPECT_FALSE(records_at({activity_dir, 0x10003}).has_value()) << "a late definition does not revive the key";
}

TEST_F(CounterRoutingTest, SwitchOnAMissingDeviceIsDroppedAlone) {
    // The sink and the level are installed before anything is routed and are restored at the end
    // of the test, so the warning is caught here.
    logging::recording_log_sink_t sink;
    const logging::scoped_log_sink_t installed(&sink);
    const logging::scoped_minimum_level_t level(logging::log_level_t::warn);
    start_routing();
    const std::uint32_t key = 0x10004;
    router->define_counter({key, kind_t::annotation_series}, activity_counter(2, 4));
    feed(10, p2::activity_switch_event_t<task_id_t>{9, std::nullopt, {key, kind_t::annotation_series}, 1, 5});
    // Device 4 is the first one past the end. It is dropped as well, but the key has had its
    // warning.
    feed(15, p2::activity_switch_event_t<task_id_t>{4, std::nullopt, {key, kind_t::annotation_series}, 1, 5});
    // Device 3 is the last valid one. The drops before it must not have disabled the series.
    feed(20, p2::activity_switch_event_t<task_id_t>{3, std::nullopt, {key, kind_t::annotation_series}, 0, 6});
    // 65540 is the key 0x10004 in decimal.
    EXPECT_EQ(sink.texts(logging::log_level_t::warn),
              (std::vector<std::string>{"Activity record for counter 65540 on device 9 dropped: the series has 4 "
                                        "devices"}))
        << "once per key";
    finish();
    EXPECT_EQ(fields_at({activity_dir, key}),
              (std::vector<std::vector<std::int64_t>>{{0, 0, 3, no_thread, 6}}));
}

TEST_F(CounterRoutingTest, StaticActivityCounterSharesItsSeries) {
    start_routing();
    static_counters.emplace(mostek_key_t{12}, activity_counter(4, 1));
    // The value of an activity counter is the index of an activity. It is written to the activity
    // directory, where the second field of the record is this 3.
    value(10, kind_t::static_series, 12, 3);
    feed(20, p2::activity_switch_event_t<task_id_t>{std::nullopt, std::nullopt, {12, kind_t::static_series}, 1, 9});
    EXPECT_EQ(descriptions_asked, 2) << "the value's consumer and the activity lookup each ask once";
    finish();
    const auto fields = fields_at({activity_dir, 12});
    ASSERT_EQ(fields.size(), 2u) << "one stream holds both";
    EXPECT_EQ(fields[0][1], 3);
    // No core was given and the record says device 0; the thread is -1 because no task was given
    // either.
    EXPECT_EQ(fields[1], (std::vector<std::int64_t>{0, 1, 0, no_thread, 9}));
}

TEST_F(CounterRoutingTest, CountersXmlDescribesWhatWasRouted) {
    start_routing();
    analysis::counter_definition_map_t capture_counters;
    counter_record_t gpu = counter(counter_class_t::incident, 4);
    gpu.key = mostek_key_t{4};
    gpu.common.basic_properties.device_type.basic_device_type = basic_device_type_t::gpu;
    gpu.common.counter_name = "gpu_busy";
    counter_record_t flags = activity_counter(2, 1);
    flags.key = mostek_key_t{12};
    flags.common.counter_name = "flags";
    counter_record_t plain = counter(counter_class_t::incident, 0);
    plain.key = mostek_key_t{13};
    for (const auto& record : {gpu, flags, plain}) {
        ASSERT_TRUE(analysis::counter_definition_map_insert(capture_counters, record));
    }
    counter_entry_lookup_t lookup(capture_counters);
    // Replaces the router of start_routing by one that asks this lookup. It is passed by
    // reference, so that keys_in_use sees the keys the router asked for; a copy would keep them to
    // itself.
    router = std::make_unique<router_t>(root, vm, *statics, std::ref(lookup));
    // The writer still points to the router just destroyed, so the sink has to be set again before
    // the next event.
    writer->set_counter_sink(*router);

    value(10, kind_t::static_series, 4, 3, 2);
    feed(11, p2::activity_switch_event_t<task_id_t>{std::nullopt, std::nullopt, {12, kind_t::static_series}, 1, 9});
    // An activity event of a counter without activities looks the key up
    // but makes no stream.
    feed(12, p2::activity_switch_event_t<task_id_t>{std::nullopt, std::nullopt, {13, kind_t::static_series}, 1, 9});
    router->define_counter({0x10001, kind_t::annotation_series}, counter(counter_class_t::incident, 2));
    value(13, kind_t::annotation_series, 0x10001, 1, 1);
    // This key gets a stop and no value, so it has just an activity stream; that is enough to be
    // listed and described below.
    router->define_counter({0x10002, kind_t::annotation_series}, activity_counter(3, 0));
    feed(14, p2::activity_stop_event_t<task_id_t>{std::nullopt, std::nullopt, {0x10002, kind_t::annotation_series}, 0});
    router->define_counter({7, kind_t::kernel_annotation_user}, counter(counter_class_t::incident, 0));
    value(15, kind_t::kernel_annotation_user, 7, 1);
    value(16, kind_t::android_trace, 9, 5);
    // A key is in use once it was looked up, whether or not a stream came of it, so 13 is among
    // them.
    EXPECT_EQ(lookup.keys_in_use(), (std::set<mostek_key_t>{mostek_key_t{4}, mostek_key_t{12}, mostek_key_t{13}}));

    capture::pass_two_counters_t recorded = recorded_counters(*router, lookup.keys_in_use());
    // Only keys with a stream are kept, so 13 drops out. Listing it would make the writer fail, as
    // it demands a value or an activity stream for each static key.
    EXPECT_EQ(recorded.static_keys, (std::vector<mostek_key_t>{mostek_key_t{4}, mostek_key_t{12}}));
    EXPECT_EQ(recorded.annotation_keys, (std::vector<std::uint32_t>{0x10001, 0x10002}));
    // Filled in by the test; without it the counter would be written without a name.
    recorded.atrace_names = {{9, "depth"}};
    const std::unordered_map<std::uint32_t, spe_target_description_t> no_spe;
    const corlith::temporary_directory_t out = dbt::make_temp();
    std::vector<capture_warning_t> warnings;
    // Runs before finish, which destroys the router that the bookkeeping was taken from.
    capture::write_pass_two_counters_xml({capture_counters, no_spe}, pass_one::perf_attribute_table{}, recorded,
                                         out.path(), [&warnings](capture_warning_t w) { warnings.push_back(w); });
    EXPECT_TRUE(warnings.empty());
    finish();

    const analysis::db::read::db_counters_metadata_t model(out.path());
    EXPECT_EQ(model.static_counters.size(), 2u);
    // The value came on core 2, but the highest device follows from the counter's four cores.
    EXPECT_EQ(model.static_counters.at(mostek_key_t{4}).at(vm_uid_t{0}).max_device_no, 3u)
        << "a GPU counter of 4 cores";
    EXPECT_EQ(model.static_counters.at(mostek_key_t{12}).at(vm_uid_t{0}).max_device_no, 0u);
    // Two cores give devices 0 and 1.
    EXPECT_EQ(model.userspace_annotation_counters.at(annotation_series_key_t{0x10001}).at(vm_uid_t{0}).max_device_no,
              1u);
    EXPECT_EQ(model.userspace_annotation_counters.count(annotation_series_key_t{0x10002}), 1u);
    EXPECT_EQ(model.kernel_annotation_counters.count(annotation_series_key_t{7}), 1u);
    EXPECT_EQ(*model.atrace_counters.at(9).at(vm_uid_t{0}).name, "depth");
}

TEST(CounterEntryLookup, RecordsKeysInUseAndRefusesMetrics) {
    analysis::counter_definition_map_t counters;
    counter_record_t plain = counter(counter_class_t::incident, 0);
    plain.key = mostek_key_t{4};
    // A copy of the plain counter with another key and the metric mark, so the mark alone decides
    // the outcome.
    counter_record_t metric = plain;
    metric.key = mostek_key_t{5};
    metric.common.metric = true;
    ASSERT_TRUE(analysis::counter_definition_map_insert(counters, plain));
    ASSERT_TRUE(analysis::counter_definition_map_insert(counters, metric));
    counter_entry_lookup_t lookup(counters);
    const counter_record_t* found = lookup(mostek_key_t{4});
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->key, mostek_key_t{4});
    // An unknown key is an ordinary answer, a null pointer, and is not recorded as in use.
    EXPECT_EQ(lookup(mostek_key_t{9}), nullptr);
    try {
        (void)lookup(mostek_key_t{5});
        ADD_FAILURE() << "a metric counter has no series";
    } catch (const assertion_failure_t& error) {
        EXPECT_NE(std::string(error.what()).find("!result->get_counter().common.metric"), std::string::npos)
            << error.what();
    }
    // Neither the unknown key 9 nor the refused metric 5 may appear, since counters.xml is built
    // from this set.
    EXPECT_EQ(lookup.keys_in_use(), (std::set<mostek_key_t>{mostek_key_t{4}}));
}

TEST_F(CounterRoutingTest, GpuProcessCounterIsWrittenPerCoreAndThread) {
    start_routing();
    counter_record_t gpu = counter(counter_class_t::incident, 4);
    gpu.common.basic_properties.device_type.basic_device_type = basic_device_type_t::gpu;
    // Without this mark a GPU counter would not be expected to tell threads apart; with it the
    // record needs the core and the thread together.
    gpu.common.basic_properties.is_process_counter = is_process_counter_t::yes;
    static_counters.emplace(mostek_key_t{5}, gpu);
    value(10, kind_t::static_series, 5, 2, 1);
    // Core 3 and no task: the stream has to accept a value without thread beside those with one.
    value(20, kind_t::static_series, 5, 3, 3, std::nullopt);
    EXPECT_EQ(router->stream_devices({5, kind_t::static_series}).values, 3u) << "4 cores from the start";
    const std::int64_t u = utid_of(61);
    finish();
    EXPECT_EQ(fields_at({analysis::db::write::counter_root_directory_key, 5}),
              (std::vector<std::vector<std::int64_t>>{{1, u, 0, 2}, {3, no_thread, 0, 3}}))
        << "per process: the value's thread is kept";
}

TEST_F(CounterRoutingTest, StopsOfASeriesWithoutActivitiesHaveIndexZero) {
    start_routing();
    const std::uint32_t key = 0x10005;
    // No activities at all, so there is no last index to clamp 7 to; the index must become 0 and
    // not wrap below it.
    router->define_counter({key, kind_t::annotation_series}, activity_counter(0, 0));
    feed(10, p2::activity_stop_event_t<task_id_t>{std::nullopt, std::nullopt, {key, kind_t::annotation_series}, 7});
    finish();
    EXPECT_EQ(fields_at({activity_dir, key}), (std::vector<std::vector<std::int64_t>>{{1, 0, 0, no_thread}}));
}

TEST_F(CounterRoutingTest, MetricSeriesShareTheirValuesOverTheSampledThreadsRunningTime) {
    start_routing();
    // The monitor has to be added before the first switch, as it learns from the switches when
    // each thread ran.
    writer->add_scheduler_monitor(statics->thread_delta_monitor());
    // The thread runs from 10 before the series exists: the monitor replays
    // that to the series when the first value makes it.
    feed(10, p2::thread_context_switch_event_t<task_id_t>{task(60, 61), 0, p2::context_switch_reason_t::scheduled});
    value(20, kind_t::metric_series, 7, 5, 0);
    // Thread 62 takes the core from 30 to 40. That time must not count for thread 61's value at
    // 50.
    feed(30, p2::thread_context_switch_event_t<task_id_t>{task(60, 62), 0, p2::context_switch_reason_t::scheduled});
    feed(40, p2::thread_context_switch_event_t<task_id_t>{task(60, 61), 0, p2::context_switch_reason_t::scheduled});
    value(50, kind_t::metric_series, 7, 90, 0);
    // A value without a thread still makes its series, with the highest device taken from core 2.
    value(55, kind_t::metric_series, 9, 3, 2, std::nullopt);
    EXPECT_EQ(router->consumers().size(), 2u) << "one series per key";
    EXPECT_EQ(router->keys_with_streams(kind_t::metric_series), (std::vector<std::uint32_t>{7, 9}));
    EXPECT_EQ(router->stream_devices({9, kind_t::metric_series}).values, 2u);
    const std::int64_t u = utid_of(61);
    finish();
    // (device, thread, duration, value): the first value covers 10..20, the
    // second is shared between the two times the thread ran (20..30, 40..50).
    EXPECT_EQ(fields_at({metric_counters_directory_key, 7}),
              (std::vector<std::vector<std::int64_t>>{{0, u, 10, 5}, {0, u, 10, 45}, {0, u, 10, 45}}));
    const auto timestamps = records_at({metric_counters_directory_key, 7}).value_or(std::vector<record_t>{});
    ASSERT_EQ(timestamps.size(), 3u);
    // The records start where the running time starts, not when the value arrived: 10, 20 and 40
    // for values at 20 and 50.
    EXPECT_EQ(timestamps[0].timestamp, 10);
    EXPECT_EQ(timestamps[1].timestamp, 20);
    EXPECT_EQ(timestamps[2].timestamp, 40);
    EXPECT_FALSE(records_at({analysis::db::write::counter_root_directory_key, 7}).has_value())
        << "metric series are not static counters";
}

TEST_F(CounterRoutingTest, MetricSeriesNameTheMetricsTheyFeed) {
    pass_one::perf_attribute_table attributes;
    // Event key 7 belongs to metrics 100 and 101, and event key 8 to metric 100 alone. The event
    // key is also the key of the series.
    attributes.add_metric_event_key(100, 0x11, 7, 1);
    attributes.add_metric_event_key(101, 0x11, 7, 1);
    attributes.add_metric_event_key(100, 0x08, 8, 0);
    // The result keeps the order of the keys passed in, 8 before 7, instead of sorting them.
    const std::vector<capture::metric_series_keys_t> series = capture::metric_series_keys({8, 7}, attributes);
    ASSERT_EQ(series.size(), 2u);
    EXPECT_EQ(series[0].series_key, 8u);
    EXPECT_EQ(series[0].metric_keys, (std::vector<mostek_key_t>{mostek_key_t{100}}));
    EXPECT_EQ(series[1].metric_keys, (std::vector<mostek_key_t>{mostek_key_t{100}, mostek_key_t{101}}));
    try {
        (void)capture::metric_series_keys({9}, attributes);
        FAIL() << "a series no metric event names is broken bookkeeping";
    } catch (const assertion_failure_t& failure) {
        EXPECT_NE(std::string(failure.what()).find("series != nullptr"), std::string::npos) << failure.what();
    }
}

TEST_F(CounterRoutingTest, EndOfDataEndsEverySeriesAtTheLastTimestamp) {
    start_routing();
    counter_record_t held = counter(counter_class_t::absolute, 0);
    // The value below comes from thread 61, but a system-wide counter is stored without a thread,
    // hence the -1 in the expected record.
    held.common.basic_properties.device_type.basic_device_type = basic_device_type_t::system_wide;
    static_counters.emplace(mostek_key_t{4}, held);
    value(10, kind_t::static_series, 4, 3);
    // Belongs to another counter and serves to move the last timestamp to 30, so that the end of
    // data differs from the time of the held value.
    value(30, kind_t::android_trace, 9, 1);
    EXPECT_EQ(router->end_timestamp(), -1);
    finish();
    EXPECT_EQ(ended_at, 30) << "the last timestamp the writer saw";
    // The absolute value waited for a later one of its thread; the end of
    // data writes it at its own time.
    EXPECT_EQ(fields_at({analysis::db::write::counter_root_directory_key, 4}),
              (std::vector<std::vector<std::int64_t>>{{0, -1, 0, 3}}));
    const auto records = records_at({analysis::db::write::counter_root_directory_key, 4});
    ASSERT_TRUE(records.has_value());
    EXPECT_EQ(records->at(0).timestamp, 10);
}

/// Records what the consumer tells the counter side about thread exits.
struct exit_recording_sink_t final : counter_event_sink_t {
    // Keeps the exits alone; the other overrides exist because the interface demands them.
    std::vector<std::pair<std::int64_t, unique_thread_id_t>> exits;
    void route(std::int64_t, std::optional<std::uint32_t>, std::optional<unique_thread_id_t>, p2::counter_key_t,
               std::int64_t) override {}
    void on_thread_exit(std::int64_t timestamp, unique_thread_id_t utid) override { exits.emplace_back(timestamp, utid); }
    bool activity_switch(std::int64_t, std::optional<std::uint32_t>, std::optional<unique_thread_id_t>,
                         p2::counter_key_t, std::uint32_t, std::uint32_t) override {
        return false;
    }
    bool activity_stop(std::int64_t, std::optional<std::uint32_t>, std::optional<unique_thread_id_t>,
                       p2::counter_key_t, std::int32_t) override {
        return false;
    }
};

class ThreadExitTest : public WriterConsumerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ThreadExitTest, ExitsOfReferencedThreadsReachTheCounterConsumers) {
    const bool counters = GetParam();
    // SPE is on in both runs and counters only when the parameter says so, so the effect of the
    // counters flag can be seen on its own.
    start({false, false, counters, false, true});
    exit_recording_sink_t sink;
    writer->set_counter_sink(sink);
    // Thread 71 was not referenced before, so its exit must not reach the sink. The switch at 20
    // references thread 72, whose exit does.
    feed(10, p2::thread_exit_event_t<task_id_t>{task(70, 71)});
    feed(20, p2::thread_context_switch_event_t<task_id_t>{task(70, 72), 0, p2::context_switch_reason_t::scheduled});
    feed(30, p2::thread_exit_event_t<task_id_t>{task(70, 72)});
    const p2::linux_thread_state_t* thread = tracker.find_thread(30, thread_id_t{72});
    ASSERT_NE(thread, nullptr);
    using exit_list = std::vector<std::pair<std::int64_t, unique_thread_id_t>>;
    const exit_list expected = counters ? exit_list{{30, thread->utid}} : exit_list{};
    EXPECT_EQ(sink.exits, expected);
    EXPECT_EQ(writer->last_timestamp(), 30) << "SPE alone still moves the end on";
    finish();
    // With counters on there are two records, the switch and the exit of thread 72.
    EXPECT_EQ(records_or_empty(scheduler_dir).size(), counters ? 2u : 0u);
}

INSTANTIATE_TEST_SUITE_P(CountersOnAndOff, ThreadExitTest, ::testing::Bool());

TEST_F(WriterConsumerTest, ExecutableMapsLinesOnlyAddMappings) {
    start(all_on);
    // Neither range is executable, and the last line does not parse. All three lines are skipped
    // without an error, and the process is still created.
    feed(10, p2::thread_linux_maps_event_t<task_id_t>{
                 task(80, 80), "00400000-00452000 r--p 00000000 08:02 1 /usr/bin/data\n"
                               "00651000-00652000 rw-p 00051000 08:02 1 /usr/bin/data\n"
                               "not a maps line\n"});
    const p2::linux_thread_state_t* process = tracker.find_thread(10, thread_id_t{80});
    ASSERT_NE(process, nullptr);
    EXPECT_TRUE(process->mappings.empty()) << "no line is executable";
    feed(20, p2::thread_linux_maps_event_t<task_id_t>{task(80, 80),
                                                      "7f000000-7f001000 r-xp 00002000 08:02 1 /lib/liby.so\n"});
    // Reads through the pointer obtained before the second event, so the tracker must update a
    // process in place.
    ASSERT_EQ(process->mappings.size(), 1u);
    EXPECT_EQ(process->mappings[0].path->path, "/lib/liby.so");
    EXPECT_EQ(process->mappings[0].map_address, 0x7f000000u);
    EXPECT_FALSE(process->referenced);
}

constexpr std::uint64_t backtrace_dir = analysis::db::write::backtrace_events_directory_key;

// A sample taken when a thread leaves the CPU to wait. Its duration is unknown at that moment and
// is not set here; the stream adds it later.
analysis::db::write::backtrace_sample_t off_cpu_sample(std::int64_t timestamp, unique_thread_id_t thread) {
    analysis::db::write::backtrace_sample_t sample;
    sample.timestamp = timestamp;
    sample.cpu = 1;
    sample.thread = thread;
    sample.classification = analysis::db::write::sample_classification_t::off_cpu;
    sample.reason = analysis::db::write::context_switch_reason_t::wait_io;
    return sample;
}

TEST_F(WriterConsumerTest, OffCpuSamplesEndWhenTheirThreadRunsAgainOrExits) {
    // Turns on backtraces alone; the second argument enables the handling of off-CPU samples.
    start({false, false, false, true, false}, true);
    feed(5, p2::thread_context_switch_event_t<task_id_t>{task(90, 91), 0, p2::context_switch_reason_t::scheduled});
    const p2::linux_thread_state_t* thread = tracker.find_thread(5, thread_id_t{91});
    ASSERT_NE(thread, nullptr);
    const unique_thread_id_t u = thread->utid;
    auto& backtraces = writer->backtrace_streams();
    // Written straight to the streams, past the sorted consumer. The sample is held back until the
    // thread runs again or exits, since only then is its time off the CPU known.
    backtraces.write_sample_event(off_cpu_sample(10, u));
    EXPECT_TRUE(backtraces.has_pending_off_cpu_sample(u));
    feed(25, p2::thread_context_switch_event_t<task_id_t>{task(90, 91), 0, p2::context_switch_reason_t::scheduled});
    EXPECT_FALSE(backtraces.has_pending_off_cpu_sample(u)) << "switched in: the sample is written";
    backtraces.write_sample_event(off_cpu_sample(30, u));
    feed(42, p2::thread_exit_event_t<task_id_t>{task(90, 91)});
    EXPECT_FALSE(backtraces.has_pending_off_cpu_sample(u));
    // The exiting task still runs after its exit record: its samples there
    // count, but it never comes back from a time off the CPU.
    EXPECT_FALSE(backtraces.has_exited(u));
    p2::thread_backtrace_event_t<task_id_t, std::uint64_t, p2::perf_register_values_t> late;
    late.kind = p2::sample_kind_t::off_cpu;
    late.core = 1;
    late.task = task(90, 91);
    // The first entry is perf's marker for kernel addresses, the second a kernel address.
    late.call_chain = {static_cast<std::uint64_t>(-128), 0xffff000000000010ull};
    feed(50, late);
    // Had it been held, nothing would ever complete it, because no switch-in can follow the exit.
    EXPECT_FALSE(backtraces.has_pending_off_cpu_sample(u)) << "an off-CPU sample after the exit is dropped";
    late.kind = p2::sample_kind_t::periodic;
    feed(55, late);
    EXPECT_TRUE(backtraces.has_thread_stream(u));
    // A second later the thread id names another thread: the exited
    // thread's stream is closed.
    late.task = task(92, 92);
    // Thread 91 left at 42, and its stream closes once exited_tid_lifetime has passed. The event
    // of another thread brings the writer to that time.
    feed(42 + p2::exited_tid_lifetime, late);
    EXPECT_TRUE(backtraces.has_exited(u));
    EXPECT_FALSE(backtraces.has_thread_stream(u)) << "the stream of the exited thread is closed";
    finish();

    // Backtrace streams lie one level deeper than the others, under the VM's directory and keyed
    // by thread. The sample of thread 92 is therefore not counted here.
    const auto written = records_in({backtrace_dir, static_cast<std::uint64_t>(vm)}, static_cast<std::uint64_t>(u));
    ASSERT_TRUE(written.has_value());
    ASSERT_EQ(written->size(), 3u);
    EXPECT_EQ((*written)[2].timestamp, 55);
    EXPECT_EQ((*written)[2].bytes[1], 0x00) << "the periodic sample after the exit";
    // cpu, classification 2, reason 2, abi 0, no registers, flag byte, node,
    // no counters, then the time off the CPU.
    EXPECT_EQ((*written)[0].timestamp, 10);
    EXPECT_EQ((*written)[0].bytes[1], 0x02) << "classified off-CPU";
    EXPECT_EQ((*written)[0].bytes.back(), 15) << "from 10 to the switch-in at 25";
    EXPECT_EQ((*written)[1].timestamp, 30);
    EXPECT_EQ((*written)[1].bytes.back(), 12) << "from 30 to the exit at 42";
}

// A flag set with what the exit of a referenced thread must cause under it. scheduler_records
// counts the switch and the exit together.
struct exit_case_t {
    const char* name;
    corlith::db::dbgen_feature_flags_t flags;
    std::size_t scheduler_records;
    bool backtrace_exited;
    bool spe_skipped;
};

void PrintTo(const exit_case_t& c, std::ostream* out) { *out << c.name; }

class ThreadExitFlagsTest : public WriterConsumerTest, public ::testing::WithParamInterface<exit_case_t> {};

TEST_P(ThreadExitFlagsTest, EachEnabledFamilyEndsTheThread) {
    const exit_case_t& c = GetParam();
    start(c.flags, true);
    feed(10, p2::thread_context_switch_event_t<task_id_t>{task(95, 96), 0, p2::context_switch_reason_t::scheduled});
    const p2::linux_thread_state_t* thread = tracker.find_thread(10, thread_id_t{96});
    ASSERT_NE(thread, nullptr);
    const unique_thread_id_t u = thread->utid;
    // An SPE stream the thread's samples would have gone to.
    (void)writer->spe_streams().thread_stream_for(u);
    const std::uint64_t sequence_before = writer->scheduler_streams().next_sequence();
    feed(20, p2::thread_exit_event_t<task_id_t>{task(95, 96)});
    // The difference is taken around the exit alone, leaving out the record that the switch made
    // before.
    EXPECT_EQ(writer->scheduler_streams().next_sequence() - sequence_before, c.scheduler_records > 0 ? 1u : 0u);
    // Backtraces end a second after the exit, once the thread id can name
    // another thread.
    EXPECT_FALSE(writer->backtrace_streams().has_exited(u));
    // SPE ends the thread at once, whereas backtraces wait for the thread id's lifetime.
    EXPECT_EQ(writer->spe_streams().is_skipped(u), c.spe_skipped);
    EXPECT_EQ(writer->spe_streams().has_thread_stream(u), !c.spe_skipped) << "SPE closes the thread's stream";
    EXPECT_EQ(writer->last_timestamp(), 20);
    // Thread 97 is unknown so far and its exit has no effect of its own; it moves the time forward
    // by the lifetime, which lets the backtraces end thread 96.
    feed(20 + p2::exited_tid_lifetime, p2::thread_exit_event_t<task_id_t>{task(95, 97)});
    EXPECT_EQ(writer->backtrace_streams().has_exited(u), c.backtrace_exited);
    finish();
    EXPECT_EQ(records_or_empty(scheduler_dir).size(), c.scheduler_records);
}

// Three cases enable one family each, so that its reaction is seen in isolation, and the last
// checks that they do not get in each other's way.
INSTANTIATE_TEST_SUITE_P(
    Families, ThreadExitFlagsTest,
    ::testing::Values(exit_case_t{"CountersOnly", {false, false, true, false, false}, 2, false, false},
                      exit_case_t{"SpeOnly", {false, false, false, false, true}, 0, false, true},
                      exit_case_t{"BacktraceOnly", {false, false, false, true, false}, 0, true, false},
                      exit_case_t{"All", {true, true, true, true, true}, 2, true, true}),
    [](const ::testing::TestParamInfo<exit_case_t>& info) { return std::string(info.param.name); });

TEST_F(WriterConsumerTest, ExitOfAnUntouchedThreadOnlyChangesTheTracker) {
    start(all_on, true);
    // Nothing referenced this thread before, so with all families on the exit still marks nothing
    // in the backtrace or SPE streams and leaves the end of data alone.
    feed(10, p2::thread_exit_event_t<task_id_t>{task(97, 98)});
    const p2::linux_thread_state_t* thread = tracker.find_thread(10, thread_id_t{98});
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(thread->exit_timestamp, std::optional<std::int64_t>(10));
    EXPECT_FALSE(writer->backtrace_streams().has_exited(thread->utid));
    EXPECT_FALSE(writer->spe_streams().is_skipped(thread->utid));
    EXPECT_EQ(writer->last_timestamp(), -1);
    finish();
    EXPECT_TRUE(records_or_empty(scheduler_dir).empty());
}

TEST_F(WriterConsumerTest, FamiliesWithoutAWriterFailLoudly) {
    start(all_on);
    // No sink was set. Dropping such an event quietly would lose counter data, so the writer
    // throws, and both the value and the activity path have to do so.
    EXPECT_THROW(feed(10, p2::counter_event_t<task_id_t>{}), unsupported_event_error)
        << "no counter streams were set up";
    EXPECT_THROW(feed(10, p2::activity_stop_event_t<task_id_t>{}), unsupported_event_error);
}

// ---- render stages ----

constexpr std::uint64_t render_stage_dir = 15;

TEST_F(WriterConsumerTest, RenderStageRecordsHaveTheirLayoutAndNeedCamOutput) {
    start(all_on);
    // The values cover the variable parts of the layout: 300 and 0x80 need two packed bytes each,
    // all optional fields are set, and one of the two strings is empty.
    p2::timeline_hw_event_t full{60, 2, 9, 1, 300, 0x24, 1, 0x80, {"ab", ""}, 5};
    feed(100, full);
    feed(200, p2::timeline_hw_event_t{1, 1, 0, 0, 0, std::nullopt, std::nullopt, std::nullopt, {}, std::nullopt});
    EXPECT_EQ(writer->last_timestamp(), 200);
    // Tracks are tagged records outside the time index.
    writer->perfetto_trace_streams().write_track(perfetto_queue_track_t{1, 2, 3, 8, "q"});
    finish();
    // An optional field is a presence byte followed by its value if there is one: 0x01 0x24, then
    // 0x01 0x01, then 0x01 0x80 0x01 for 128. The list of strings is preceded by its count.
    const std::vector<record_t> expected{
        {100, 0, {0x00, 0x3C, 0x02, 0x09, 0x01, 0xAC, 0x02, 0x01, 0x24, 0x01, 0x01, 0x01, 0x80, 0x01, 0x02,
                  0x02, 'a', 'b', 0x00, 0x01, 0x05}},
        // Without a stage kind the record ends with a zero presence byte.
        {200, 1, {0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
    };
    EXPECT_EQ(records_or_empty(render_stage_dir), expected);

    const read_root_t read = read_root_t::open(corlith::db::no_feature_flags_t(true), temp.path() / "index.db",
                                               temp.path() / "data.db");
    // The record helpers go through the time index and would not find the track, so the stream's
    // items are read directly.
    const auto stream = read.find_stream(*read.find_directory(0, render_stage_dir), static_cast<std::uint64_t>(vm));
    ASSERT_TRUE(stream.has_value());
    const auto items = read.items(*stream);
    ASSERT_EQ(items.size(), 1U);
    // The number kept beside the record is 2 for a track;
    // NeuralStatisticsAreTaggedRecordsOutsideTheTimeIndex finds 0 for its own.
    EXPECT_EQ(items[0].value, 2U);
    const auto bytes = read.read(items[0].chunk.offset, items[0].chunk.size);
    // Unlike the timed records this one has no leading kind byte and starts with the first field
    // of the track.
    EXPECT_EQ(bytes_t(bytes.begin(), bytes.end()), (bytes_t{0x01, 0x02, 0x03, 0x08, 0x01, 'q'}));
}

TEST_F(WriterConsumerTest, RenderStagesAreDroppedWithoutCamOutput) {
    // Render stages have no flag of their own; the CAM flag, here off, governs them.
    start({true, false, true, true, true});
    EXPECT_FALSE(writer->cam_output());
    feed(100, p2::timeline_hw_event_t{});
    EXPECT_EQ(writer->last_timestamp(), -1);
    finish();
    EXPECT_TRUE(records_or_empty(render_stage_dir).empty());
}

// ---- GPU-layer timelines ----

constexpr std::uint64_t gpulayers_dir = 14;

TEST_F(WriterConsumerTest, GpuLayerRecordsHaveTheirLayouts) {
    start(all_on);
    const p2::layer_pid_map_t map{1, 2, 3};
    feed(10, p2::frame_event_t{std::nullopt, 5, 9, 4, 50});
    feed(20, p2::submit_event_t{map, -1, 2, 3, 200});
    feed(30, p2::render_pass_event_t{1, 7, 1, 2, 3, 4, {}, {}});
    // The one attachment is a packed word. The record does not store it whole but as the four
    // fields 5, 0, 1 and 1.
    feed(40, p2::render_pass_event_t{1, 7, 1, 2, 3, 4, {"a"}, {0x0001010000000005ULL}});
    feed(50, p2::dispatch_event_t{{1, 2, 3, 4, 5, {"d"}}});
    feed(60, p2::trace_rays_event_t{{1, 2, 3, 4, 5, {}}});
    feed(70, p2::image_transfer_event_t{{1, 2, 3, 4, {}}});
    feed(80, p2::buffer_transfer_event_t{{1, 2, 3, 2, {}}});
    feed(90, p2::acceleration_structure_build_event_t{{1, 2, 3, 1, {}}});
    feed(100, p2::acceleration_structure_transfer_event_t{{1, 2, 3, 3, {}}});
    feed(110, p2::dispatch_data_graph_event_t{1, 2, 3, {}});
    // The 0xFFFFFFFF comes out as the single byte 0x7F, that is -1, because the field is taken as
    // a signed 32-bit number. The CAM track parent with the same bits takes five bytes.
    feed(120, p2::timeline_device_metadata_t{std::nullopt, 2, 3, 0xFFFFFFFF, 4, 5, 6, "g"});
    // The two pipelines swap their optional parts: this one has a hash and no last value, the next
    // has no hash and the last value 8.
    feed(130, p2::data_graph_pipeline_event_t{map, 1, 2, 3, 4, 5, "n", {9}, {}, p2::shader_code_hash_t{6, 7},
                                              std::nullopt});
    feed(140, p2::data_graph_pipeline_event_t{map, 1, 2, 3, 4, 5, "", {}, {}, std::nullopt, 8});
    feed(150, p2::data_graph_pipeline_session_event_t{map, 1, 2, 3, 4, 5, 6, 7});
    EXPECT_EQ(writer->last_timestamp(), 110) << "device metadata and data-graph pipelines leave it";
    finish();
    // The kind byte runs from 0x00 to 0x0C, and one sequence covers all kinds. A process map is a
    // presence byte and three numbers, so the submit record starts 01, 01, 01 02 03. -1 packs to
    // 0x7F and 200 to 0xC8 0x01.
    const std::vector<record_t> expected{
        // Without a process map a single zero presence byte.
        {10, 0, {0x00, 0x00, 0x05, 0x09, 0x04, 0x32}},
        {20, 1, {0x01, 0x01, 0x01, 0x02, 0x03, 0x7F, 0x02, 0x03, 0xC8, 0x01}},
        // No labels and no attachments: two zero counts.
        {30, 2, {0x02, 0x01, 0x07, 0x01, 0x02, 0x03, 0x04, 0x00, 0x00}},
        {40, 3, {0x02, 0x01, 0x07, 0x01, 0x02, 0x03, 0x04, 0x01, 0x01, 'a', 0x01, 0x05, 0x00, 0x01, 0x01}},
        {50, 4, {0x03, 0x01, 0x02, 0x03, 0x04, 0x05, 0x01, 0x01, 'd'}},
        {60, 5, {0x04, 0x01, 0x02, 0x03, 0x04, 0x05, 0x00}},
        {70, 6, {0x05, 0x01, 0x02, 0x03, 0x04, 0x00}},
        {80, 7, {0x06, 0x01, 0x02, 0x03, 0x02, 0x00}},
        {90, 8, {0x07, 0x01, 0x02, 0x03, 0x01, 0x00}},
        {100, 9, {0x08, 0x01, 0x02, 0x03, 0x03, 0x00}},
        {110, 10, {0x09, 0x01, 0x02, 0x03, 0x00}},
        // The process is written as a signed 32-bit value.
        {120, 11, {0x0A, 0x00, 0x02, 0x03, 0x7F, 0x04, 0x05, 0x06, 0x01, 'g'}},
        {130, 12, {0x0B, 0x01, 0x01, 0x02, 0x03, 0x01, 0x02, 0x03, 0x04, 0x05, 0x01, 'n', 0x01, 0x09, 0x00, 0x01,
                   0x06, 0x07, 0x00}},
        {140, 13, {0x0B, 0x01, 0x01, 0x02, 0x03, 0x01, 0x02, 0x03, 0x04, 0x05, 0x00, 0x00, 0x00, 0x00, 0x01, 0x08}},
        {150, 14, {0x0C, 0x01, 0x01, 0x02, 0x03, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}},
    };
    EXPECT_EQ(records_or_empty(gpulayers_dir), expected);
}

TEST_F(WriterConsumerTest, WithoutCamOutputOnlyDataGraphWorkAndDeviceMetadataAreWritten) {
    start({true, false, true, true, true});
    // The five events up to 45 belong to the CAM output and must leave neither a record nor a
    // timestamp behind.
    feed(10, p2::frame_event_t{});
    feed(20, p2::submit_event_t{});
    feed(30, p2::render_pass_event_t{});
    feed(40, p2::dispatch_event_t{});
    feed(45, p2::image_transfer_event_t{});
    EXPECT_EQ(writer->last_timestamp(), -1);
    // The data-graph dispatch is written without CAM output too, and unlike the metadata and
    // pipeline events after it, it moves the end of data.
    feed(50, p2::dispatch_data_graph_event_t{1, 2, 3, {}});
    EXPECT_EQ(writer->last_timestamp(), 50);
    feed(60, p2::timeline_device_metadata_t{});
    feed(70, p2::data_graph_pipeline_event_t{});
    feed(80, p2::data_graph_pipeline_session_event_t{});
    EXPECT_EQ(writer->last_timestamp(), 50);
    finish();
    std::vector<std::uint8_t> kinds;
    std::vector<std::int64_t> times;
    for (const auto& record : records_or_empty(gpulayers_dir)) {
        kinds.push_back(record.bytes.at(0));
        times.push_back(record.timestamp);
    }
    // The first byte of each record is its kind: dispatch 9, device metadata 10, pipeline 11,
    // session 12.
    EXPECT_EQ(kinds, (std::vector<std::uint8_t>{9, 10, 11, 12}));
    EXPECT_EQ(times, (std::vector<std::int64_t>{50, 60, 70, 80}));
}

TEST_F(WriterConsumerTest, NeuralStatisticsAreTaggedRecordsOutsideTheTimeIndex) {
    start({true, false, true, true, true});
    const std::vector<std::uint8_t> blob{'x', 'y'};
    // Written straight to the streams with CAM output off, which must not suppress it.
    writer->gpulayers_timeline_streams().write_neural_stats({-3, 6, 7, blob, 1});
    finish();
    // The stream exists, yet its time index has no entry for this record.
    EXPECT_TRUE(records_or_empty(gpulayers_dir).empty());
    const read_root_t read = read_root_t::open(corlith::db::no_feature_flags_t(true), temp.path() / "index.db",
                                               temp.path() / "data.db");
    const auto stream = read.find_stream(*read.find_directory(0, gpulayers_dir), static_cast<std::uint64_t>(vm));
    ASSERT_TRUE(stream.has_value());
    const auto items = read.items(*stream);
    ASSERT_EQ(items.size(), 1U);
    EXPECT_EQ(items[0].value, 0U);
    const auto bytes = read.read(items[0].chunk.offset, items[0].chunk.size);
    const bytes_t record(bytes.begin(), bytes.end());
    EXPECT_EQ(record, (bytes_t{0x7D, 0x06, 0x07, 0x02, 'x', 'y', 0x01}));
    // The reader of the CAM analysis takes it back apart.
    const auto item = analysis::cam::decode_gpulayers_metadata_item(0, record);
    EXPECT_EQ(item.stream_id, static_cast<std::uint64_t>(-3));
    EXPECT_EQ(item.data_id, 6U);
    EXPECT_EQ(item.session_uid, 7U);
    EXPECT_EQ(item.data, blob);
    EXPECT_EQ(item.format, 1U);
}

// ---- backtraces ----

using backtrace_event_t = p2::thread_backtrace_event_t<task_id_t, std::uint64_t, p2::perf_register_values_t>;
using node_t = analysis::db::write::call_tree_node_t;

// Linux perf puts these values into a call chain to say that the addresses after them are kernel
// or user addresses. They are markers and no frames, so they must not show up in the call tree.
constexpr std::uint64_t kernel_marker = static_cast<std::uint64_t>(-128);
constexpr std::uint64_t user_marker = static_cast<std::uint64_t>(-512);
// Start of the one kernel module the tracker knows; it is 0x1000 bytes long, see kernel_images.
constexpr std::uint64_t module_start = 0xffff000000100000ull;

/// A writer whose tracker knows one kernel module, fed straight from the
/// sorted consumer.
class BacktraceWriterTest : public ::testing::Test {
protected:
    void start(corlith::db::dbgen_feature_flags_t wanted) {
        flags = wanted;
        root = root_t::create(corlith::db::no_feature_flags_t(true), dbt::open_sink(temp.path() / "index.db"),
                              dbt::open_sink(temp.path() / "data.db"));
        writer = std::make_unique<writer_t>(tracker, root, vm, flags, false);
        sorted = std::make_unique<sorted_t>(pool, tracker, *writer);
    }

    template <typename Event>
    void feed(std::int64_t timestamp, Event event) {
        sorted->consume(timestamp, p2::pass_two_event_t(std::move(event)));
    }

    void finish() {
        // The same order as in WriterConsumerTest, without the counter parts, which this fixture
        // does not have.
        writer->close();
        sorted.reset();
        writer.reset();
        root->close();
        root.reset();
    }

    /// The path id of the mapping of `task`'s process (or the kernel's)
    /// that covers `address`.
    std::int64_t path_id_at(const analysis::db::write::executable_path_map& map, std::uint64_t address) const {
        const auto* mapping = analysis::db::write::find_memory_mapping(map, address);
        // No mapping gives -100. That is below all ids the tests expect, so the checks for an id
        // of at least 4 fail instead of comparing nonsense.
        return mapping == nullptr ? -100 : static_cast<std::int64_t>(mapping->path->id);
    }

    static ds::lnx::kernel_module_mappings_t kernel_images() {
        ds::lnx::kernel_module_mappings_t images;
        // Starts at module_start and covers 0x1000 bytes; kernel addresses elsewhere belong to no
        // module.
        images.insert(ds::lnx::kernel_module_mapping_t{module_start, 0x1000, "mod", {}});
        return images;
    }

    void map(const task_id_t& task, std::uint64_t start, std::uint64_t length, std::uint64_t offset,
             const std::string& path, std::int64_t timestamp = 1) {
        p2::thread_mmap_event_t<task_id_t> event;
        event.task = task;
        event.start = start;
        event.length = length;
        event.file_offset = offset;
        event.path = path;
        // The mapping takes the normal way through the sorted consumer to the tracker. The default
        // time 1 puts it before the samples, which start at 10 or later.
        feed(timestamp, std::move(event));
    }

    // The chain is given as perf records it: markers among the addresses, and the innermost frame
    // first.
    static backtrace_event_t sample(const task_id_t& task, std::vector<std::uint64_t> chain) {
        backtrace_event_t event;
        event.kind = p2::sample_kind_t::periodic;
        event.core = 2;
        event.task = task;
        // The remaining fields, registers among them, keep their defaults.
        event.call_chain = std::move(chain);
        return event;
    }

    corlith::temporary_directory_t temp = dbt::make_temp();
    p2::executable_path_pool_t pool;
    build_id_t kernel_build_id;
    std::set<analysis::executable_path_id_t> referenced_ids;
    unique_thread_id_allocator_t allocator{1};
    p2::linux_task_state_tracker_t tracker{pool, kernel_build_id, referenced_ids, allocator, vm, kernel_images()};
    corlith::db::dbgen_feature_flags_t flags;
    std::shared_ptr<root_t> root;
    std::unique_ptr<writer_t> writer;
    std::unique_ptr<sorted_t> sorted;
};

TEST_F(BacktraceWriterTest, KernelFramesResolveAgainstTheKernelAndUserFramesAgainstTheProcess) {
    start(all_on);
    map(task(10, 10), 0x400000, 0x1000, 0x2000, "/bin/prog");
    const std::uint64_t k1 = module_start + 0x10;
    const std::uint64_t k2 = 0xffff000000900000ull;  // in no kernel mapping
    const std::uint64_t u1 = 0x400123;
    // Thread 11 was never mapped itself; its user frames are resolved in the mappings of its
    // process 10.
    feed(20, sample(task(10, 11), {kernel_marker, k1, k2, user_marker, u1}));
    const std::int64_t prog = path_id_at(tracker.find_thread(20, thread_id_t{10})->mappings, u1);
    // The mappings of the idle thread are the kernel's, so they serve to find the module's path
    // id.
    const std::int64_t module = path_id_at(tracker.idle_thread().mappings, k1);
    // Real files have ids from 4 on. Of the lower ones, 2 is used below for kernel addresses
    // outside modules, and 3 for anonymous memory.
    ASSERT_GE(prog, 4);
    ASSERT_GE(module, 4);
    // Outermost first, as the call tree builds them.
    EXPECT_EQ(writer->backtrace_streams().call_tree().nodes(),
              (std::vector<node_t>{{1, 0, 1, prog, 0x2123}, {2, 1, 2, 2, k2}, {3, 2, 3, module, 0x10}}));
    // The ids of paths in use are collected here, so each path a frame resolved to has to be in
    // the set.
    EXPECT_TRUE(referenced_ids.count(static_cast<analysis::executable_path_id_t>(prog)));
    EXPECT_TRUE(referenced_ids.count(static_cast<analysis::executable_path_id_t>(module)));
    EXPECT_TRUE(referenced_ids.count(analysis::executable_path_id_t::kernel));
    EXPECT_EQ(writer->last_timestamp(), 20);
    const unique_thread_id_t utid = tracker.find_thread(20, thread_id_t{11})->utid;
    finish();
    const read_root_t read = read_root_t::open(corlith::db::no_feature_flags_t(true), temp.path() / "index.db",
                                               temp.path() / "data.db");
    const auto dir = read.find_directory(0, backtrace_dir);
    ASSERT_TRUE(dir.has_value());
    // The stream is keyed by the sampled thread 11 and not by its process.
    const auto vm_dir = read.find_directory(*dir, static_cast<std::uint64_t>(vm));
    ASSERT_TRUE(vm_dir.has_value());
    EXPECT_TRUE(read.find_stream(*vm_dir, static_cast<std::uint64_t>(utid)).has_value());
}

TEST_F(BacktraceWriterTest, AnonymousAndUnmappedAddressesKeepTheirValue) {
    start(all_on);
    // The path "//anon" marks memory without a file, so there is no file offset to turn the
    // address into.
    map(task(10, 10), 0x500000, 0x1000, 0x0, "//anon");
    auto event = sample(task(10, 10), {user_marker, 0x500010, 0x900000});
    event.registers.abi = 2;
    // The register value lies in the mapped range too, but it must not add a node: the tree below
    // has the two frames alone.
    event.registers.values = {{32, 0x500020}};
    feed(20, std::move(event));
    EXPECT_EQ(writer->backtrace_streams().call_tree().nodes(),
              (std::vector<node_t>{{1, 0, 1, -1, 0x900000}, {2, 1, 2, 3, 0x500010}}));
    EXPECT_TRUE(referenced_ids.count(analysis::executable_path_id_t::anon));
    finish();
}

// Frames of one sample that go back and forth between two adjacent mappings
// and the gaps around them, each at a mapping's edge: each resolves in the
// mapping that covers it, whatever the frame before resolved in.
TEST_F(BacktraceWriterTest, FramesAcrossAdjacentMappingsAndGapsResolveEachInItsOwn) {
    start(all_on);
    map(task(10, 10), 0x400000, 0x1000, 0x2000, "/bin/prog");
    map(task(10, 10), 0x401000, 0x1000, 0x0, "/lib/liby.so");
    // The ends of the ranges are exclusive: 0x400fff is the last byte of prog, 0x401000 the first
    // of liby.so, 0x401fff its last, and 0x402000 and 0x3fffff lie just outside.
    const std::vector<std::uint64_t> frames = {0x400010, 0x401000, 0x402000, 0x400fff, 0x401fff, 0x3fffff, 0x400000};
    std::vector<std::uint64_t> chain = {user_marker};
    chain.insert(chain.end(), frames.begin(), frames.end());
    feed(20, sample(task(10, 10), chain));
    const auto& mappings = tracker.find_thread(20, thread_id_t{10})->mappings;
    const std::int64_t prog = path_id_at(mappings, 0x400000);
    const std::int64_t lib = path_id_at(mappings, 0x401000);
    ASSERT_GE(prog, 4);
    ASSERT_GE(lib, 4);
    ASSERT_NE(prog, lib);
    // Works out the expected result from the two ranges alone, independently of the code under
    // test. 0x400fff gives 0xfff + 0x2000 = 0x2fff in prog.
    const auto resolved = [&](std::uint64_t address) -> std::pair<std::int64_t, std::uint64_t> {
        if (address >= 0x400000 && address < 0x401000) {
            return {prog, address - 0x400000 + 0x2000};
        }
        if (address >= 0x401000 && address < 0x402000) {
            return {lib, address - 0x401000};
        }
        return {-1, address};
    };
    // Outermost first, as the call tree builds them.
    std::vector<node_t> expected;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // Counts from the end of the chain because the tree starts at the outermost frame. A
        // single sample of distinct frames makes a plain line, so node i + 1 has parent i.
        const auto [path, value] = resolved(frames[frames.size() - 1 - i]);
        expected.push_back({i + 1, i, static_cast<std::int32_t>(i + 1), path, value});
    }
    EXPECT_EQ(writer->backtrace_streams().call_tree().nodes(), expected);
    finish();
}

TEST_F(BacktraceWriterTest, WithoutBacktracesChainsAreResolvedButNothingIsWritten) {
    start({true, true, true, false, true});
    map(task(10, 10), 0x400000, 0x1000, 0x0, "/bin/prog");
    feed(20, sample(task(10, 10), {user_marker, 0x400010}));
    EXPECT_TRUE(writer->backtrace_streams().call_tree().nodes().empty());
    const std::int64_t prog = path_id_at(tracker.find_thread(20, thread_id_t{10})->mappings, 0x400010);
    // The chain is resolved with backtraces off too, so the path counts as referenced although no
    // node or record exists.
    EXPECT_TRUE(referenced_ids.count(static_cast<analysis::executable_path_id_t>(prog)));
    EXPECT_EQ(writer->last_timestamp(), -1);
    finish();
}

// ---- statistical-profiling samples ----

using spe_event_t = p2::spe_record_event_t<task_id_t, std::uint64_t>;
constexpr std::uint64_t spe_dir = 13;

spe_event_t spe_sample(const task_id_t& task, std::uint64_t address) {
    spe_event_t event;
    // The device is the first byte of each record expected below. The optional fields stay empty
    // until a test sets them.
    event.device = 3;
    event.task = task;
    event.address = address;
    return event;
}

class SpeWriterTest : public BacktraceWriterTest {
protected:
    /// The records of `utid`'s SPE stream.
    std::vector<record_t> spe_records(unique_thread_id_t utid) const {
        const read_root_t read = read_root_t::open(corlith::db::no_feature_flags_t(true), temp.path() / "index.db",
                                                   temp.path() / "data.db");
        std::vector<record_t> result;
        // The stream lies under the VM's directory and is keyed by thread. If any step is missing,
        // the result is empty.
        auto dir = read.find_directory(0, spe_dir);
        if (dir) {
            dir = read.find_directory(*dir, static_cast<std::uint64_t>(vm));
        }
        const auto stream = dir ? read.find_stream(*dir, static_cast<std::uint64_t>(utid)) : std::nullopt;
        if (!stream) {
            return result;
        }
        // The entries stay in the order of the index here; they are not sorted as in records_in.
        corlith::db::read::db_l1_index_iterator chunks(*read.data(), read.l0_entries(*stream));
        std::vector<corlith::db::read::l1_index_entry_t> entries;
        while (chunks.next_chunk(entries)) {
            for (const auto& entry : entries) {
                const auto bytes = read.read(entry.offset, entry.size);
                result.push_back({entry.timestamp, entry.sequence, bytes_t(bytes.begin(), bytes.end())});
            }
        }
        return result;
    }
};

TEST_F(SpeWriterTest, RecordsHoldTheResolvedAddressAndTheSampleFields) {
    start(all_on);
    map(task(10, 10), 0x400000, 0x1000, 0x2000, "/bin/prog");
    // The top byte 0x80 is a tag on the pointer. It must be taken off before the address is looked
    // up, or no mapping would match, and it is stored as a field of its own.
    auto user = spe_sample(task(10, 11), (std::uint64_t{0x80} << 56) | 0x400010);
    user.latencies = {{1, 300}, {2, 5}};
    user.events = 0x1234;
    user.data_source = 0x102;
    user.op_class = 1;
    user.op_subclass = 2;
    user.record_fields = 9;
    user.time_since_previous = 64;
    feed(20, std::move(user));
    // A kernel address that no kernel mapping covers; with the data
    // address and no time since the previous record.
    auto kernel = spe_sample(task(10, 11), 0x00FF800000001000ull);
    kernel.second_address = 7;
    feed(30, std::move(kernel));
    const std::int64_t prog = path_id_at(tracker.find_thread(20, thread_id_t{10})->mappings, 0x400010);
    ASSERT_GE(prog, 4);
    // A path id below 64 packs into one byte, which the expected records rely on.
    ASSERT_LT(prog, 64);
    const unique_thread_id_t utid = tracker.find_thread(20, thread_id_t{11})->utid;
    EXPECT_TRUE(referenced_ids.count(analysis::executable_path_id_t::kernel));
    finish();
    const auto p = static_cast<std::uint8_t>(prog);
    // 0x2010 takes three bytes, 0x90 0xC0 0x00: the second group is 0x40, which would read as a
    // negative sign, so a zero byte follows. The same happens to 64, stored as 0xC0 0x00. 0x1234
    // becomes 0xB4 0x24.
    const std::vector<record_t> expected{
        // device, offset 0x2010, path, top byte, 2 latencies (kind, value),
        // events, data source, class, subclass, record fields, time
        // present 64, data address absent.
        {20, 0, {0x03, 0x90, 0xC0, 0x00, p, 0x80, 0x02, 0x01, 0xAC, 0x02, 0x02, 0x05, 0xB4, 0x24, 0x82, 0x02,
                 0x01, 0x02, 0x09, 0x01, 0xC0, 0x00, 0x00}},
        // The raw address 0x00FF800000001000 without its top byte, path 2.
        {30, 1, {0x03, 0x80, 0xA0, 0x80, 0x80, 0x80, 0x80, 0xE0, 0xFF, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00,
                 0x00, 0x00, 0x00, 0x00, 0x01, 0x07}},
    };
    EXPECT_EQ(spe_records(utid), expected);
}

TEST_F(SpeWriterTest, SamplesAfterTheThreadsExitAreDroppedButStillResolved) {
    start(all_on);
    map(task(10, 10), 0x400000, 0x1000, 0x0, "/bin/prog");
    feed(10, spe_sample(task(10, 11), 0x400010));
    const unique_thread_id_t utid = tracker.find_thread(10, thread_id_t{11})->utid;
    // From here on SPE skips the thread, so the sample at 30 is not written.
    feed(20, p2::thread_exit_event_t<task_id_t>{task(10, 11)});
    // Mapped after the exit, so that the only use of this path is the dropped sample; finding it
    // referenced shows that the address was resolved nonetheless.
    map(task(10, 10), 0x500000, 0x1000, 0x0, "/bin/late", 25);
    feed(30, spe_sample(task(10, 11), 0x500010));
    const std::int64_t late = path_id_at(tracker.find_thread(30, thread_id_t{10})->mappings, 0x500010);
    EXPECT_TRUE(referenced_ids.count(static_cast<analysis::executable_path_id_t>(late)));
    finish();
    const auto records = spe_records(utid);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].timestamp, 10);
}

}  // namespace
}  // namespace corlith::jubrelformat::db
