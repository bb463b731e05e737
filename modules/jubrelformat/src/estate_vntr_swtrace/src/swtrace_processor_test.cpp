/*
 * Builds software-trace streams byte by byte, feeds them to fresh processors in blocks of chosen
 * sizes and compares complete outcomes. One group of tests records the OpenCL calls and job-slot
 * activity that come out; another connects the real OpenCL model and also compares its uid
 * counters. The stream carries its own message directory, and later messages can only be decoded
 * with it, so the order is preamble, directory, messages. Because blocks may end at any byte, the
 * same stream must give equal outcomes however it is cut. Calling finish afterwards releases
 * activity that is still waiting.
 */
#include "jubrelformat/external/swtrace_processor.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/codec/codec_exception.h"
#include "data-source/vipra/recording_message_visitor.h"
#include "jubrelformat/external/recording_opencl_job_generation.h"

namespace corlith::jubrelformat::external {
namespace {

using bytes_t = std::vector<std::uint8_t>;
using ds::vipra::recorded_call_t;
using ds::vipra::recording_visitor_t;
using ds::vipra::task_id_t;

// Defaulted equality lets tests compare whole lists of reports at once. The active count is 1 when
// a job starts on the slot and 0 when it ends.
struct activity_t {
    std::uint32_t key;
    std::uint64_t timestamp;
    std::optional<task_id_t> task;
    std::uint32_t active;
    friend bool operator==(const activity_t&, const activity_t&) = default;
};

struct recording_activity_consumer_t {
    void on_kolbe_activity(std::uint32_t key, std::uint64_t timestamp, std::optional<task_id_t> task,
                           std::uint32_t active, std::uint32_t value) {
        // The value is checked here instead of being stored, so every test that reports activity
        // covers it.
        EXPECT_EQ(value, 0u);
        reports.push_back({key, timestamp, task, active});
    }
    std::vector<activity_t> reports;
};

using parser_t = vntr_uds_kolbe_activity_parser_t<recording_activity_consumer_t>;
using processor_t = vntr_uds_swtrace_protocol_t<recording_activity_consumer_t>;

constexpr std::uint32_t opencl_key = 33;
// The parser receives this table, and reports for the OpenCL slot come back under its key 33.
const std::vector<ds::vipra::kolbe_counter_t> counters{{opencl_key, "ORVANE_Vantor-Kolbe_opencl"}};

/// Writes a software-trace stream: preamble, directory, messages.
class stream_writer_t {
public:
    stream_writer_t(std::uint8_t version, std::uint8_t pointer_size, std::uint8_t thread_id_size) {
        bytes.push_back(version);
        bytes.push_back(pointer_size);
        // Only version 4 carries this byte, so the constructor's third argument has no effect for
        // version 3.
        if (version == 4) {
            bytes.push_back(thread_id_size);
        }
    }
    stream_writer_t& u8(std::uint8_t v) { return put(v, 1); }
    stream_writer_t& u32(std::uint32_t v) { return put(v, 4); }
    stream_writer_t& u64(std::uint64_t v) { return put(v, 8); }
    /// A length-prefixed text; with `nul` its length counts a final zero byte.
    stream_writer_t& text(const std::string& t, bool nul = true) {
        // The length includes the final zero byte when there is one: "abc" is written as length 4
        // and four bytes, or as length 3 and three bytes without it.
        u32(static_cast<std::uint32_t>(t.size() + (nul ? 1 : 0)));
        bytes.insert(bytes.end(), t.begin(), t.end());
        if (nul) {
            bytes.push_back(0);
        }
        return *this;
    }
    stream_writer_t& entry(std::uint32_t id, const std::string& name, const std::string& types,
                           const std::string& names) {
        // A directory entry has five parts: id, name, display name, argument types and argument
        // names. The display name differs from the name so that mixing up the two would show.
        return u32(id).text(name).text(name + " display").text(types).text(names);
    }

    bytes_t bytes;

private:
    stream_writer_t& put(std::uint64_t v, int width) {
        for (int i = 0; i < width; ++i) {
            // Lowest byte first: 0x12345678 with width 4 becomes 78 56 34 12.
            bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        }
        return *this;
    }
};

// Two OpenCL messages and a kernel-driver job on the OpenCL slot, with a
// user-space event in between that lets the merge run. Thread ids are 4 bytes,
// pointers 8.
bytes_t fixture_stream() {
    stream_writer_t w(4, 8, 4);
    // The count comes first and must match the entries that follow. Id 1 is declared before id 0
    // on purpose, to show that entries are filed by id and not by arrival.
    w.u32(7)
        .entry(1, "CINSTR_TL_ATTRIB_KERNEL_NAME", "@tps", "kernel,name")
        .entry(0, "CINSTR_TL_NEW_QUEUE", "@tp", "queue")
        .entry(2, "KZEB_TL_NEW_LPU", "@ppI", "lpu_fn,lpu,lpu_nr")
        .entry(3, "KZEB_TL_NEW_ATOM", "@pI", "atom,atom_nr")
        .entry(4, "KZEB_TL_RET_ATOM_LPU", "@pps", "atom,lpu,attrib_match_list")
        .entry(5, "KZEB_TL_NRET_ATOM_LPU", "@pp", "atom,lpu")
        .entry(6, "CINSTR_TL_NEW_CTX", "@tp", "ctx");
    // A message is its id followed by the values its type string lists. For "@tp" these are a
    // 64-bit time, a thread id and a pointer; the entry's argument names cover only the pointer.
    w.u32(0).u64(100).u32(7).u64(0x1122334455667788);     // new queue
    // The kernel-driver types have no "t", so no thread id is written between the time and the
    // arguments.
    w.u32(2).u64(1).u64(0).u64(100).u32(2);                // job slot 2 at handle 100
    w.u32(3).u64(2).u64(900).u32(9);                       // kernel atom
    // Atom 900 enters the slot with handle 100, which the earlier message declared as slot 2. Both
    // handles must have been announced before this point.
    w.u32(4).u64(10).u64(900).u64(100).text("");           // job starts
    w.u32(1).u64(101).u32(7).u64(5).text("abc");           // kernel name "abc" + NUL
    // Its time, 11, lies after the job's start at 10 and before its end at 20, so it can release
    // the start but not the end.
    w.u32(6).u64(11).u32(7).u64(40);                       // user-space context
    w.u32(5).u64(20).u64(900).u64(100);                    // job ends
    w.u32(1).u64(102).u32(7).u64(6).text("", false);       // empty name, length 0
    return w.bytes;
}

// Reports are kept from before and after finish, so a block split that only changed when a report
// comes out would also be noticed.
struct outcome_t {
    std::vector<std::string> entry_names;
    std::vector<recorded_call_t> calls;
    std::vector<activity_t> reports_before_finish;
    std::vector<activity_t> reports;
    friend bool operator==(const outcome_t&, const outcome_t&) = default;
};

// Runs the stream through a fresh processor in the given blocks.
outcome_t run(const bytes_t& stream, const std::vector<std::size_t>& block_sizes, std::uint32_t mapping_version = 2) {
    recording_activity_consumer_t consumer;
    // The consumer is declared first, so it outlives the parser and the processor that report to
    // it.
    auto parser = std::make_shared<parser_t>(consumer, 0x5157, counters);
    // Both kinds of driver message arrive in this one stream, so the parser is told beforehand to
    // expect both sides of the merge.
    parser->processor().mark_cinstr_stream();
    parser->processor().mark_kzeb_stream();
    auto opencl = std::make_shared<recording_visitor_t>();
    processor_t processor(consumer, mapping_version, parser, opencl);
    std::size_t at = 0;
    for (const std::size_t size : block_sizes) {
        // The sizes have to add up to the stream's length, since the loop does not limit them
        // itself.
        processor.process_block(stream.data() + at, size);
        at += size;
    }
    EXPECT_EQ(at, stream.size());
    outcome_t result;
    // This copy has to be taken before finish, which adds the reports that were still waiting.
    result.reports_before_finish = consumer.reports;
    processor.finish();
    for (const auto& entry : processor.entries()) {
        result.entry_names.push_back(entry.name);
    }
    result.calls = opencl->calls;
    result.reports = consumer.reports;
    return result;
}

// Turns either kind of exception into one comparable string, whose prefix tells bad stream data
// from a failed check.
std::string failure_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const codec_exception_t& error) {
        EXPECT_EQ(error.codec_code(), codec_error_code_t::invalid_vipra_data);
        const std::string what = error.what();
        // The part after the last ": " is cut off, so tests compare only the fixed text. Without
        // such a separator, rfind returns npos and substr keeps the whole message.
        return "codec: " + what.substr(0, what.rfind(": "));
    } catch (const assertion_failure_t& failure) {
        return std::string("check: ") + failure.what();
    }
    return "no failure";
}

TEST(swtrace_stream_processor, decodes_directory_and_messages_and_drives_both_models) {
    const bytes_t stream = fixture_stream();
    const outcome_t whole = run(stream, {stream.size()});
    EXPECT_EQ(whole.entry_names,
              (std::vector<std::string>{"CINSTR_TL_NEW_QUEUE", "CINSTR_TL_ATTRIB_KERNEL_NAME", "KZEB_TL_NEW_LPU",
                                        "KZEB_TL_NEW_ATOM", "KZEB_TL_RET_ATOM_LPU", "KZEB_TL_NRET_ATOM_LPU",
                                        "CINSTR_TL_NEW_CTX"}));
    EXPECT_EQ(whole.calls,
              (std::vector<recorded_call_t>{
                  {"on_cinstr_tl_new_queue", {"100", "7", std::to_string(0x1122334455667788ull)}},
                  {"on_cinstr_tl_attrib_kernel_name", {"101", "7", "5", "abc"}},
                  {"on_cinstr_tl_attrib_kernel_name", {"102", "7", "6", ""}}}));
    // The job's end waits for a user-space partner; finish processes it.
    EXPECT_EQ(whole.reports_before_finish, (std::vector<activity_t>{{opencl_key, 10, std::nullopt, 1}}));
    // The final list also holds the earlier report: active 1 at time 10, when the atom enters the
    // slot, and 0 at time 20, when it leaves.
    EXPECT_EQ(whole.reports,
              (std::vector<activity_t>{{opencl_key, 10, std::nullopt, 1}, {opencl_key, 20, std::nullopt, 0}}));
}

TEST(swtrace_stream_processor, every_split_of_the_stream_gives_the_same_result) {
    const bytes_t stream = fixture_stream();
    const outcome_t whole = run(stream, {stream.size()});
    // One-byte blocks force every multi-byte value to be assembled across calls.
    EXPECT_EQ(run(stream, std::vector<std::size_t>(stream.size(), 1)), whole) << "single bytes";
    // Two blocks split at every position: inside lengths, texts (also just
    // before a final zero byte) and 64-bit values.
    for (std::size_t split = 0; split <= stream.size(); ++split) {
        // The loop includes 0 and the full length, where one of the two blocks is empty. ASSERT
        // stops at the first bad position instead of reporting every later one.
        ASSERT_EQ(run(stream, {split, stream.size() - split}), whole) << "split at " << split;
    }
    // Empty blocks in between change nothing.
    EXPECT_EQ(run(stream, {0, 3, 0, 20, stream.size() - 23, 0}), whole);
}

TEST(swtrace_stream_processor, two_fresh_processors_give_identical_results) {
    const bytes_t stream = fixture_stream();
    // The second run is also cut at byte 17, inside the first directory entry's name, so the two
    // runs agree in spite of different blocks.
    EXPECT_EQ(run(stream, {stream.size()}), run(stream, {17, stream.size() - 17}));
}

TEST(swtrace_stream_processor, messages_without_mapper_are_read_and_dropped) {
    // At mapping version 1 the job-manager messages have no mapper.
    const bytes_t stream = fixture_stream();
    const outcome_t old = run(stream, {stream.size()}, 1);
    // Dropped messages still have to be read to their end; otherwise the calls behind them would
    // be decoded from the wrong bytes.
    EXPECT_EQ(old.calls.size(), 3u);
    EXPECT_EQ(old.calls[1], (recorded_call_t{"on_cinstr_tl_attrib_kernel_name", {"101", "7", "5", "abc"}}));
    EXPECT_TRUE(old.reports.empty());
}

TEST(swtrace_stream_processor, version_three_has_no_thread_id_size_byte) {
    // The pointer size is 4 here, so the queue handle below is written with 4 bytes, and the
    // thread id is 4 bytes wide as well.
    stream_writer_t w(3, 4, 0);
    w.u32(1).entry(0, "CINSTR_TL_NEW_QUEUE", "@tp", "queue");
    w.u32(0).u64(100).u32(7).u32(0x12345678);
    const outcome_t result = run(w.bytes, {w.bytes.size()});
    // 305419896 is 0x12345678 in decimal, the form in which the visitor records numbers.
    EXPECT_EQ(result.calls, (std::vector<recorded_call_t>{{"on_cinstr_tl_new_queue", {"100", "7", "305419896"}}}));
}

TEST(swtrace_stream_processor, malformed_streams_fail) {
    struct case_t {
        const char* name;
        bytes_t bytes;
        std::string expected;
    };
    stream_writer_t empty_directory(4, 8, 8);
    // After a count of 0 there is no valid id, so even message id 0 is rejected.
    empty_directory.u32(0).u32(0);
    stream_writer_t unknown_id(4, 8, 8);
    // The directory holds one entry, so id 0 is valid and 1 is the first id beyond it.
    unknown_id.u32(1).entry(0, "CINSTR_TL_NEW_QUEUE", "@tp", "queue").u32(1);
    stream_writer_t no_arguments(4, 8, 8);
    no_arguments.u32(1).entry(0, "UNMAPPED_MESSAGE", "", "").u32(0);
    // The first four cases are bad data and raise codec errors; the last one fails a check. The
    // second case has just two bytes, so the pointer size must be rejected without waiting for a
    // third.
    const case_t cases[] = {
        {"first byte 5", {5, 8, 8, 0xFF}, "codec: Invalid version received"},
        {"bad pointer size", {4, 3}, "codec: Invalid pointer size received"},
        {"count 0 then an id", empty_directory.bytes, "codec: Invalid message id received"},
        {"id beyond the directory", unknown_id.bytes, "codec: Invalid message id received"},
        {"declaration without arguments", no_arguments.bytes, "check: !args.empty()"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        recording_activity_consumer_t consumer;
        // A new processor for each case keeps one failure from affecting the next.
        processor_t processor(consumer, 2, nullptr, std::make_shared<recording_visitor_t>());
        EXPECT_EQ(failure_of([&] { processor.process_block(c.bytes.data(), c.bytes.size()); }), c.expected);
    }
}

TEST(swtrace_stream_processor, without_models_messages_are_ignored_and_finish_does_nothing) {
    const bytes_t stream = fixture_stream();
    recording_activity_consumer_t consumer;
    processor_t processor(consumer, 2, nullptr, nullptr);
    processor.process_block(stream.data(), stream.size());
    processor.finish();
    // The directory is decoded even when nobody receives the messages, since their lengths are
    // known only from it.
    EXPECT_EQ(processor.entries().size(), 7u);
    EXPECT_TRUE(consumer.reports.empty());
}

TEST(swtrace_stream_processor, an_incomplete_message_at_the_end_is_dropped) {
    bytes_t stream = fixture_stream();
    stream.resize(stream.size() - 3);  // inside the last message's length
    const outcome_t result = run(stream, {stream.size()});
    // The queue and the first kernel name got through; the kernel name cut short is not passed on
    // with partial data.
    EXPECT_EQ(result.calls.size(), 2u);
    // The job's end is still reported by finish, so the truncated tail does not cost the activity
    // that came before it.
    EXPECT_EQ(result.reports.size(), 2u);
}

// An OpenCL command with two kernels and its deletion, a blocking thread call,
// and a job on the OpenCL slot, for the real models of one pass.
bytes_t opencl_stream() {
    stream_writer_t w(4, 8, 4);
    w.u32(13)
        .entry(0, "CINSTR_TL_NEW_QUEUE", "@tp", "queue")
        .entry(1, "CINSTR_TL_NEW_COMMAND", "@tp", "command")
        .entry(2, "CINSTR_TL_RET_COMMAND_QUEUE", "@tpp", "command,queue")
        .entry(3, "CINSTR_TL_NEW_CLOSURE", "@tp", "closure")
        .entry(4, "CINSTR_TL_RET_COMMAND_CLOSURE", "@tpp", "command,closure")
        .entry(5, "CINSTR_TL_RET_CLOSURE_KERNEL", "@tpp", "closure,kernel")
        .entry(6, "CINSTR_TL_ATTRIB_KERNEL_NAME", "@tps", "kernel,name")
        .entry(7, "CINSTR_TL_ATTRIB_CLOSURE_TIMESTAMPS", "@tpLL", "closure,timestamp_start,timestamp_end")
        .entry(8, "CINSTR_TL_DEL_COMMAND", "@tp", "command")
        .entry(9, "CINSTR_TL_ENUM", "sI", "enum_name,enum_value")
        .entry(10, "CINSTR_TL_ATTRIB_THREAD_API_NAME", "@tI", "api_name")
        .entry(11, "CINSTR_TL_BLOCK_QUEUE", "@tp", "queue")
        .entry(12, "CINSTR_TL_RET_QUEUE_CTX", "@tpp", "queue,ctx");
    // The enum type string is "sI", so this message has neither time nor thread: the name and
    // value follow the id directly.
    w.u32(9).text("clFinish").u32(4);
    // This one message makes context 0x99 and queue 0x40, before any other record takes a track
    // uid.
    w.u32(12).u64(1).u32(7).u64(0x40).u64(0x99);
    w.u32(1).u64(2).u32(7).u64(0x10);
    w.u32(2).u64(3).u32(7).u64(0x10).u64(0x40);
    // Each round announces a kernel and a closure, then ties the closure to command 0x10 and the
    // kernel to the closure.
    for (std::uint64_t i = 0; i < 2; ++i) {
        w.u32(6).u64(4).u32(7).u64(0x500 + i).text("kernel_" + std::to_string(i));
        w.u32(3).u64(4).u32(7).u64(0x200 + i);
        w.u32(4).u64(5).u32(7).u64(0x10).u64(0x200 + i);
        w.u32(5).u64(6).u32(7).u64(0x200 + i).u64(0x500 + i);
    }
    w.u32(7).u64(7).u32(7).u64(0x200).u64(100).u64(150);
    w.u32(8).u64(8).u32(7).u64(0x10);                        // one chain job not exact: deferred
    // The same times are sent again because the deletion restarted the command's cursor at its
    // first chain job.
    w.u32(7).u64(9).u32(7).u64(0x200).u64(100).u64(150);
    w.u32(7).u64(9).u32(7).u64(0x201).u64(160).u64(170);     // completes it
    w.u32(10).u64(10).u32(9).u32(4);
    // Thread 9 blocks on a queue that no earlier message named, so queue 0x41 is created here and
    // takes the last five track uids.
    w.u32(11).u64(11).u32(9).u64(0x41);
    return w.bytes;
}

// The two counters are part of the outcome, so a uid taken without any visible job or track still
// makes two runs differ.
struct pass_outcome_t {
    std::vector<opencl::recording_generation_t::generated_t> generated;
    std::vector<opencl::recording_generation_t::sync_job_t> sync_jobs;
    std::uint32_t next_track_uid;
    std::uint32_t next_job_uid;
    friend bool operator==(const pass_outcome_t&, const pass_outcome_t&) = default;
};

pass_outcome_t run_pass(const bytes_t& stream, std::size_t block) {
    recording_activity_consumer_t consumer;
    auto model = opencl::make_opencl_model();
    opencl::recording_generation_t generation;
    // Without an activity parser only the OpenCL side is exercised, here by the real receiver and
    // model instead of a recording visitor.
    processor_t processor(consumer, 2, nullptr, std::make_shared<opencl::opencl_message_receiver_t>(model, generation));
    // The last block is shortened to what is left. The block size must not be 0, or the position
    // would never advance.
    for (std::size_t at = 0; at < stream.size(); at += block) {
        processor.process_block(stream.data() + at, std::min(block, stream.size() - at));
    }
    processor.finish();
    return {generation.generated, generation.sync_jobs, model->allocator.next_track_uid, model->allocator.next_job_uid};
}

TEST(swtrace_stream_processor, drives_the_opencl_model_the_same_way_in_both_passes) {
    const bytes_t stream = opencl_stream();
    const pass_outcome_t first = run_pass(stream, stream.size());
    ASSERT_EQ(first.generated.size(), 1u);
    const auto& command = first.generated[0];
    EXPECT_EQ(command.command, 0x10u);
    // Time 8 is that of the deletion; the times that completed the command arrived later, at 9.
    EXPECT_EQ(command.timestamp, 8u);
    ASSERT_EQ(command.chain.size(), 2u);
    EXPECT_EQ(command.chain[0].label, "kernel_0");
    EXPECT_EQ(command.chain[1].label, "kernel_1");
    // The times come from the second closure's message, so the repeated first message did not fill
    // this job.
    EXPECT_EQ(command.chain[1].start, 160u);
    EXPECT_TRUE(command.chain[1].exact);
    ASSERT_EQ(first.sync_jobs.size(), 1u);
    EXPECT_EQ(first.sync_jobs[0].name, "clFinish");
    // Root 1, context 2, queue 0x40 3-7, queue 0x41 8-12; command 1, chain jobs 2-3, sync job 4.
    EXPECT_EQ(static_cast<std::uint32_t>(first.sync_jobs[0].track), 12u);
    EXPECT_EQ(static_cast<std::uint32_t>(first.sync_jobs[0].uid), 4u);
    // The next free uids are one past the last used: 13 after sync track 12, and 5 after sync job
    // 4.
    EXPECT_EQ(first.next_track_uid, 13u);
    EXPECT_EQ(first.next_job_uid, 5u);
    // One-byte and seven-byte blocks must give the same jobs and the same uids as a single block,
    // so numbering depends on the messages alone and not on how the stream is cut.
    EXPECT_EQ(run_pass(stream, 1), first);
    EXPECT_EQ(run_pass(stream, 7), first);
}

}  // namespace
}  // namespace corlith::jubrelformat::external
