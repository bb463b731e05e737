/*
 * Tests the processor by pushing events into its two queues and comparing what comes out: the
 * order of processing, the reported activities, the logged warnings or the text of a failed check.
 * Most tests mark both streams, push a common setup of contexts, atoms and job slots, add the
 * events of interest and flush. The flush matters because events of one stream stay queued while
 * the other has nothing to compare them with. One test skips the events and fills the atom table
 * directly to try the matching alone.
 */
#include "data-source/vipra/kolbe_processor.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/assertion.h"
#include "core/logging/recording_log_sink.h"
#include "data-source/vipra/detail/kolbe_event.h"

namespace corlith::ds::vipra {
namespace {

using namespace detail;

// One call of on_activity as a value, which lets a test compare a whole sequence of reports at
// once.
struct activity_t {
    std::uint32_t key;
    std::uint64_t timestamp;
    std::optional<task_id_t> task;
    std::uint32_t active;
    std::uint32_t value;

    friend bool operator==(const activity_t&, const activity_t&) = default;
};

// Found by gtest through the namespace of activity_t, so a failed comparison prints readable
// fields instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const activity_t& a) {
    out << "{key " << a.key << ", t " << a.timestamp << ", task ";
    if (a.task) {
        out << a.task->first << "/" << a.task->second;
    } else {
        out << "none";
    }
    return out << ", active " << a.active << ", value " << a.value << "}";
}

class recording_consumer_t final : public i_kolbe_event_consumer_t {
public:
    void on_activity(std::uint32_t key, std::uint64_t timestamp, std::optional<task_id_t> task, std::uint32_t active,
                     std::uint32_t value) override {
        // Reports are kept in call order, so a missing, extra or swapped report makes the
        // comparison fail.
        reports.push_back({key, timestamp, task, active, value});
    }
    std::vector<activity_t> reports;
};

// Records the order in which the processor applies events.
class traced_event_t final : public i_kolbe_event_t {
public:
    traced_event_t(std::uint64_t timestamp, std::string name, std::vector<std::string>& trace)
        : i_kolbe_event_t(timestamp), name_(std::move(name)), trace_(trace) {}
    void process(kolbe_processor_t& processor, i_kolbe_event_consumer_t&) override {
        // Moves the processor's clock as a real event would, but the returned time is not used:
        // the trace shows order, not time.
        processor.check_time(timestamp());
        trace_.push_back(name_);
    }

private:
    std::string name_;
    // Held by reference, so the vector has to outlive the processing of the event.
    std::vector<std::string>& trace_;
};

constexpr std::uint32_t stream_word = 0xABCD1234;
constexpr std::uint32_t fragment_key = 70;
constexpr std::uint32_t vertex_key = 71;

// Two entries share the fragment name, with keys 69 and 70, and one name belongs to no slot. The
// third slot gets no counter at all, which the test of ignored slots relies on.
const std::vector<kolbe_counter_t> counters{{5, "something else"},
                                            {fragment_key - 1, "ORVANE_Vantor-Kolbe_fragment"},
                                            {fragment_key, "ORVANE_Vantor-Kolbe_fragment"},
                                            {vertex_key, "ORVANE_Vantor-Kolbe_vertex"}};

// The task reported for a job whose atom matched: a zero first part and the stream word second, as
// task_of builds it.
const task_id_t matched{0, stream_word};

// Returns the text of a failed check, or "no failure" when the call completes. Other exception
// types pass through and fail the test by themselves.
std::string failure_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const assertion_failure_t& failure) {
        return failure.what();
    }
    return "no failure";
}

// A processor over the counters above, its consumer and a log that keeps warnings.
struct harness_t {
    harness_t() : processor(stream_word, counters) {}

    // Builds the event in place and pushes it. The push may at once process waiting events of both
    // streams, so a failed check can already surface here and not just in flush.
    template <typename event_t, typename... args_t>
    void cinstr(args_t&&... args) {
        processor.push_cinstr_event(std::make_unique<event_t>(std::forward<args_t>(args)...), consumer);
    }
    template <typename event_t, typename... args_t>
    void kzeb(args_t&&... args) {
        processor.push_kzeb_event(std::make_unique<event_t>(std::forward<args_t>(args)...), consumer);
    }

    // Both driver streams started.
    void start_both() {
        processor.mark_cinstr_stream();
        processor.mark_kzeb_stream();
    }

    // Kernel job slots 0..3 with handles 100 + nr, one kernel context 5 at handle
    // 50, and a kernel atom 9 (handle 900) retained by it.
    void kernel_setup(std::uint64_t t = 1) {
        kzeb<kzeb_new_lpu_t>(t, 100, 0);
        kzeb<kzeb_new_lpu_t>(t, 101, 1);
        kzeb<kzeb_new_lpu_t>(t, 102, 2);
        kzeb<kzeb_new_lpu_t>(t, 103, 3);
        kzeb<kzeb_new_ctx_t>(t, 50, 5);
        kzeb<kzeb_new_atom_t>(t, 900, 9);
        // Has to follow the creation of both the context and the atom, because retaining an
        // unknown one fails a check. Equal timestamps are no problem, since events of one stream
        // keep their push order.
        kzeb<kzeb_ret_atom_ctx_t>(t, 900, 50);
    }

    // A user-space atom 9 (handle 800) retained by context handle 40 numbered `ctx_nr`.
    void user_setup(std::uint64_t ctx_nr, std::uint64_t t = 1) {
        // When pushed before kernel_setup with the same time, these events wait: ties go to the
        // kernel, so they are processed once a later kernel event arrives or at the flush. They
        // are therefore in place before a job starts at a later time.
        cinstr<cinstr_new_ctx_t>(t, 40);
        cinstr<cinstr_ctx_add_nr_t>(t, 40, ctx_nr);
        cinstr<cinstr_new_atom_t>(t, 800, 9);
        cinstr<cinstr_ret_atom_ctx_t>(t, 800, 40);
    }

    kolbe_processor_t processor;
    recording_consumer_t consumer;
    logging::recording_log_sink_t log;
    // Declared after log, so it is destroyed first, while the sink it points to still exists.
    logging::scoped_log_sink_t scoped{&log};
};

// The helpers live in harness_t rather than in the fixture, so that the table of failures below
// can create a new processor, consumer and log for each case.
class KolbeProcessor : public ::testing::Test, public harness_t {};

TEST_F(KolbeProcessor, takes_the_last_counter_of_each_slot_name) {
    // The name occurs with key 69 and then with key 70, and the later one wins.
    EXPECT_EQ(processor.slot_key(0), fragment_key);
    EXPECT_EQ(processor.slot_key(1), vertex_key);
    EXPECT_EQ(processor.slot_key(2), std::nullopt);
}

TEST_F(KolbeProcessor, holds_seventeen_events_of_a_lone_stream_and_gives_up_at_the_eighteenth) {
    std::vector<std::string> trace;
    processor.mark_cinstr_stream();
    for (int i = 0; i < 17; ++i) {
        cinstr<traced_event_t>(i + 1, "c" + std::to_string(i), trace);
    }
    // Exactly at the limit: the 17th event was accepted because 16 were waiting when it came.
    EXPECT_EQ(processor.cinstr_pending(), 17u);
    EXPECT_FALSE(processor.gave_up());
    // Now 17 are waiting and the kernel stream has not been marked, so this event and the whole
    // queue are discarded. None of them was ever processed, which is why the trace is still empty
    // at the end.
    cinstr<traced_event_t>(100, "c17", trace);
    EXPECT_TRUE(processor.gave_up());
    EXPECT_EQ(processor.cinstr_pending(), 0u);

    // The kernel stream arriving late is a warning, and nothing is processed any more.
    EXPECT_NO_THROW(processor.mark_kzeb_stream());
    kzeb<traced_event_t>(200, "k", trace);
    cinstr<traced_event_t>(300, "c", trace);
    processor.flush(consumer);
    EXPECT_TRUE(trace.empty());
    EXPECT_EQ(log.texts(logging::log_level_t::warn),
              std::vector<std::string>{"Got kzeb after giving up waiting for it"});
}

TEST_F(KolbeProcessor, a_late_user_space_stream_after_giving_up_is_a_warning) {
    std::vector<std::string> trace;
    processor.mark_kzeb_stream();
    // The same limit for the other queue: events 0 to 16 are held and the one numbered 17 makes
    // the processor give up.
    for (int i = 0; i < 18; ++i) {
        kzeb<traced_event_t>(i, "k", trace);
    }
    ASSERT_TRUE(processor.gave_up());
    EXPECT_NO_THROW(processor.mark_cinstr_stream());
    EXPECT_EQ(log.texts(logging::log_level_t::warn),
              std::vector<std::string>{"Got cinstr after giving up waiting for it"});
}

TEST_F(KolbeProcessor, once_both_streams_are_seen_a_queue_grows_without_limit) {
    std::vector<std::string> trace;
    start_both();
    // Well above the limit of 17, which no longer applies because the user-space stream has been
    // marked, even though it never sends an event.
    for (int i = 0; i < 40; ++i) {
        kzeb<traced_event_t>(i, "k" + std::to_string(i), trace);
    }
    EXPECT_FALSE(processor.gave_up());
    EXPECT_EQ(processor.kzeb_pending(), 40u);
    EXPECT_TRUE(trace.empty());
    processor.flush(consumer);
    ASSERT_EQ(trace.size(), 40u);
    EXPECT_EQ(trace.front(), "k0");
    EXPECT_EQ(trace.back(), "k39");
    // The first flush emptied the queue, so a second one must add nothing to the trace.
    processor.flush(consumer);
    EXPECT_EQ(trace.size(), 40u);
}

TEST_F(KolbeProcessor, merges_the_streams_by_timestamp_with_ties_to_the_kernel) {
    std::vector<std::string> trace;
    start_both();
    cinstr<traced_event_t>(10, "c10", trace);
    cinstr<traced_event_t>(30, "c30", trace);
    // Equal to the waiting c10, so k10 goes first; the kernel queue is then empty and c10 has to
    // wait on.
    kzeb<traced_event_t>(10, "k10", trace);
    // Releases c10, since 20 is later than 10, and then goes itself, since 20 is before 30.
    kzeb<traced_event_t>(20, "k20", trace);
    // Releases c30 and stays queued, because no user-space event is left to compare it with. That
    // is why k40 appears after the flush.
    kzeb<traced_event_t>(40, "k40", trace);
    EXPECT_EQ(trace, (std::vector<std::string>{"k10", "c10", "k20", "c30"}));
    processor.flush(consumer);
    EXPECT_EQ(trace, (std::vector<std::string>{"k10", "c10", "k20", "c30", "k40"}));
}

TEST_F(KolbeProcessor, flush_processes_a_lone_stream_that_never_met_its_partner) {
    std::vector<std::string> trace;
    processor.mark_kzeb_stream();
    kzeb<traced_event_t>(5, "a", trace);
    kzeb<traced_event_t>(6, "b", trace);
    // The user-space stream was never marked, but two events are below the limit, so they are
    // still held and flush hands them over in order.
    processor.flush(consumer);
    EXPECT_EQ(trace, (std::vector<std::string>{"a", "b"}));
}

TEST_F(KolbeProcessor, two_jobs_on_one_slot_report_busy_busy_idle) {
    start_both();
    user_setup(5);
    kernel_setup();
    // A second kernel atom with number 10, for which user space has no counterpart, so its job is
    // reported without a task.
    kzeb<kzeb_new_atom_t>(1, 901, 10);
    kzeb<kzeb_ret_atom_lpu_t>(10, 900, 100, "ctx_nr,atom_nr");
    // Slot 0 is already busy, so this start gives no report. Its job shows up at 12, when the
    // first one ends and it moves to the front; the end at 13 leaves the slot idle.
    kzeb<kzeb_ret_atom_lpu_t>(11, 901, 100, "ctx_nr,atom_nr");
    kzeb<kzeb_nret_atom_lpu_t>(12, 900, 100);
    kzeb<kzeb_nret_atom_lpu_t>(13, 901, 100);
    processor.flush(consumer);
    EXPECT_EQ(consumer.reports, (std::vector<activity_t>{{fragment_key, 10, matched, 1, 0},
                                                         {fragment_key, 12, std::nullopt, 1, 0},
                                                         {fragment_key, 13, std::nullopt, 0, 0}}));
}

TEST_F(KolbeProcessor, a_job_slot_end_takes_the_oldest_job_whatever_atom_it_names) {
    start_both();
    user_setup(5);
    kernel_setup();
    kzeb<kzeb_new_atom_t>(1, 901, 10);
    // The empty list prevents a match, so the first job has no task and the second, for atom 900,
    // has one.
    kzeb<kzeb_ret_atom_lpu_t>(10, 901, 101, "");
    kzeb<kzeb_ret_atom_lpu_t>(11, 900, 101, "ctx_nr,atom_nr");
    kzeb<kzeb_nret_atom_lpu_t>(12, 900, 101);  // names the second atom, ends the first job
    processor.flush(consumer);
    // After the end at 12 the slot is still busy and reports the matched task. Had the end removed
    // the job of the atom it names, the unmatched job would have remained.
    EXPECT_EQ(consumer.reports,
              (std::vector<activity_t>{{vertex_key, 10, std::nullopt, 1, 0}, {vertex_key, 12, matched, 1, 0}}));
}

TEST_F(KolbeProcessor, a_start_at_time_zero_is_queued_but_not_reported) {
    start_both();
    kernel_setup(0);
    // The setup runs at time 0 as well, so this start is not moved to a later time and really
    // reaches the slot with timestamp 0.
    kzeb<kzeb_ret_atom_lpu_t>(0, 900, 100, "");
    kzeb<kzeb_nret_atom_lpu_t>(7, 900, 100);
    processor.flush(consumer);
    // The idle report comes without a busy one before it. That the end succeeds at all shows the
    // start was queued.
    EXPECT_EQ(consumer.reports, (std::vector<activity_t>{{fragment_key, 7, std::nullopt, 0, 0}}));
}

TEST_F(KolbeProcessor, ignores_slots_above_two_and_slots_without_counter) {
    start_both();
    kernel_setup();
    // Slot 3 is stopped by the range test and slot 2 by the missing key. The ends below must be
    // ignored in the same way; otherwise they would find no running job and fail the check.
    kzeb<kzeb_ret_atom_lpu_t>(5, 900, 103, "");  // slot 3
    kzeb<kzeb_ret_atom_lpu_t>(5, 900, 102, "");  // slot 2 has no counter here
    kzeb<kzeb_nret_atom_lpu_t>(6, 900, 103);
    kzeb<kzeb_nret_atom_lpu_t>(6, 900, 102);
    EXPECT_NO_THROW(processor.flush(consumer));
    EXPECT_TRUE(consumer.reports.empty());
}

TEST_F(KolbeProcessor, ending_a_job_on_an_idle_slot_is_an_internal_error) {
    start_both();
    kernel_setup();
    kzeb<kzeb_nret_atom_lpu_t>(6, 900, 100);
    // The expected text is the condition as written in job_slot_ended, so renaming the local
    // variable there changes this string too.
    EXPECT_EQ(failure_of([&] { processor.flush(consumer); }), "!atoms.empty()");
}

TEST_F(KolbeProcessor, matches_only_atoms_of_this_stream_by_context_and_atom_number) {
    struct case_t {
        const char* name;
        bool kernel_ctx;
        const char* list;
        bool user_atom;
        bool user_ctx;
        std::optional<std::uint64_t> user_ctx_nr;
        bool matches;
    };
    // The first row meets all conditions and each further row breaks one of them, so a row that
    // fails points at a single test in match_atom.
    const case_t cases[] = {
        {"all hold", true, "ctx_nr,atom_nr", true, true, 5, true},
        {"other list", true, "ctx_nr", true, true, 5, false},
        {"list with trailing comma", true, "ctx_nr,atom_nr,", true, true, 5, false},
        {"unretained kernel atom", false, "ctx_nr,atom_nr", true, true, 5, false},
        {"no user-space atom", true, "ctx_nr,atom_nr", false, true, 5, false},
        {"unretained user-space atom", true, "ctx_nr,atom_nr", true, false, 5, false},
        {"numberless user-space context", true, "ctx_nr,atom_nr", true, true, std::nullopt, false},
        {"different context number", true, "ctx_nr,atom_nr", true, true, 6, false},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        // A new processor per row keeps the user-space atom of one row out of the next.
        kolbe_processor_t local(stream_word, counters);
        auto kernel_ctx = std::make_shared<kzeb_ctx_t>(kzeb_ctx_t{5});
        const kzeb_atom_t atom{c.kernel_ctx ? kernel_ctx : nullptr, 9};
        if (c.user_atom) {
            auto ctx = std::make_shared<cinstr_ctx_t>(cinstr_ctx_t{c.user_ctx_nr});
            // Written straight into the table under number 9, the number of the kernel atom, so no
            // events or flush are needed here. The context is left null for the row with an
            // unretained atom.
            local.cinstr_atoms_by_nr[9] = std::make_shared<cinstr_atom_t>(cinstr_atom_t{c.user_ctx ? ctx : nullptr, 9});
        }
        EXPECT_EQ(local.match_atom(atom, c.list), c.matches ? std::optional<std::uint32_t>(stream_word) : std::nullopt);
    }
}

TEST_F(KolbeProcessor, a_deleted_kernel_context_stays_with_the_atom_that_retains_it) {
    start_both();
    user_setup(5);
    kernel_setup();
    // Removes context 50 from both lookup tables before the job starts. The atom shares ownership
    // of it, so its number 5 can still be compared with the user-space one at time 3.
    kzeb<kzeb_del_ctx_t>(2, 50);
    kzeb<kzeb_ret_atom_lpu_t>(3, 900, 100, "ctx_nr,atom_nr");
    processor.flush(consumer);
    EXPECT_TRUE(processor.kzeb_ctxs_by_ptr.empty());
    EXPECT_TRUE(processor.kzeb_ctxs_by_nr.empty());
    EXPECT_EQ(consumer.reports, (std::vector<activity_t>{{fragment_key, 3, matched, 1, 0}}));
}

TEST_F(KolbeProcessor, model_bookkeeping_of_contexts_and_atoms) {
    start_both();
    cinstr<cinstr_new_ctx_t>(1, 40);
    cinstr<cinstr_ctx_add_nr_t>(2, 40, 3);
    cinstr<cinstr_ctx_add_nr_t>(3, 40, 4);
    cinstr<cinstr_new_atom_t>(4, 800, 9);
    // Unretaining an unknown atom is tolerated, whereas retaining one is a failure, as the table
    // of inconsistent streams shows.
    cinstr<cinstr_nret_atom_ctx_t>(5, 777, 40);  // unknown atom: ignored
    cinstr<cinstr_ret_atom_ctx_t>(6, 800, 40);
    cinstr<cinstr_del_ctx_t>(7, 40);
    processor.flush(consumer);
    ASSERT_EQ(processor.cinstr_atoms_by_nr.count(9), 1u);
    const auto atom = processor.cinstr_atoms_by_nr.at(9);
    // Both tables point to the same atom object, so a context retained through handle 800 is also
    // seen when the atom is looked up by number 9.
    EXPECT_EQ(atom, processor.cinstr_atoms_by_ptr.at(800));
    // The context was deleted at time 7, but the atom was never unretained and still holds it.
    ASSERT_TRUE(atom->ctx);
    EXPECT_EQ(atom->ctx->ctx_nr, 4u);  // the second number replaced the first
    EXPECT_TRUE(processor.cinstr_ctxs.empty());

    kzeb<kzeb_del_atom_t>(8, 12345);  // unknown atom: ignored
    processor.flush(consumer);
}

// Each case is a sequence of events ending in the failure of its last one.
TEST_F(KolbeProcessor, inconsistent_streams_fail_with_the_check_that_names_them) {
    using step_t = std::function<void(harness_t&)>;
    // Steps run one after another on the same harness, and the text must equal the failure
    // exactly.
    struct case_t {
        const char* expected;
        std::vector<step_t> steps;
    };
    // Takes a function that makes the event instead of the event itself: std::function needs a
    // copyable callable, and a unique_ptr cannot be copied. The event is created when the step
    // runs.
    auto c = [](auto make) { return step_t([make](harness_t& f) { f.processor.push_cinstr_event(make(), f.consumer); }); };
    auto k = [](auto make) { return step_t([make](harness_t& f) { f.processor.push_kzeb_event(make(), f.consumer); }); };
    // Where a duplicate is tested, the other identifier differs, so that the intended check is the
    // one that fires: atoms 1 and 2 share number 9 in one row, and handle 1 carries numbers 9 and
    // 8 in another. The row "Unknown atom deleted" flushes halfway and clears the table by number,
    // so the deletion finds the handle but not the number; a handle that is unknown altogether
    // would be ignored.
    const case_t cases[] = {
        {"Unknown cinstr context 4096 referenced", {c([] { return std::make_unique<cinstr_ctx_add_nr_t>(1, 4096, 1); })}},
        {"New context created with the same ptr as an existing one",
         {c([] { return std::make_unique<cinstr_new_ctx_t>(1, 4); }), c([] { return std::make_unique<cinstr_new_ctx_t>(2, 4); })}},
        {"Unknown context deleted", {c([] { return std::make_unique<cinstr_del_ctx_t>(1, 4); })}},
        {"New atom created with the same nr as an existing one",
         {k([] { return std::make_unique<kzeb_new_atom_t>(1, 1, 9); }), k([] { return std::make_unique<kzeb_new_atom_t>(2, 2, 9); })}},
        {"New atom created with the same ptr as an existing one",
         {c([] { return std::make_unique<cinstr_new_atom_t>(1, 1, 9); }), c([] { return std::make_unique<cinstr_new_atom_t>(2, 1, 8); })}},
        {"Can't delete kzeb atom when it's still being referenced",
         {k([] { return std::make_unique<kzeb_new_ctx_t>(1, 50, 5); }), k([] { return std::make_unique<kzeb_new_atom_t>(1, 1, 9); }),
          k([] { return std::make_unique<kzeb_ret_atom_ctx_t>(2, 1, 50); }), k([] { return std::make_unique<kzeb_del_atom_t>(3, 1); })}},
        {"Can't delete cinstr atom when it's still being referenced",
         {c([] { return std::make_unique<cinstr_new_ctx_t>(1, 40); }), c([] { return std::make_unique<cinstr_new_atom_t>(1, 1, 9); }),
          c([] { return std::make_unique<cinstr_ret_atom_ctx_t>(2, 1, 40); }), c([] { return std::make_unique<cinstr_del_atom_t>(3, 1); })}},
        {"Unretained cinstr context is different than the last retained",
         {c([] { return std::make_unique<cinstr_new_ctx_t>(1, 40); }), c([] { return std::make_unique<cinstr_new_ctx_t>(1, 41); }),
          c([] { return std::make_unique<cinstr_new_atom_t>(1, 1, 9); }), c([] { return std::make_unique<cinstr_ret_atom_ctx_t>(2, 1, 40); }),
          c([] { return std::make_unique<cinstr_nret_atom_ctx_t>(3, 1, 41); })}},
        {"Unretained kzeb context is different than the last retained",
         {k([] { return std::make_unique<kzeb_new_ctx_t>(1, 50, 5); }), k([] { return std::make_unique<kzeb_new_atom_t>(1, 1, 9); }),
          k([] { return std::make_unique<kzeb_nret_atom_ctx_t>(3, 1, 50); })}},
        {"Unknown cinstr atom 7 referenced",
         {c([] { return std::make_unique<cinstr_new_ctx_t>(1, 40); }), c([] { return std::make_unique<cinstr_ret_atom_ctx_t>(2, 7, 40); })}},
        {"Unknown kzeb context 51 referenced",
         {k([] { return std::make_unique<kzeb_new_atom_t>(1, 1, 9); }), k([] { return std::make_unique<kzeb_ret_atom_ctx_t>(2, 1, 51); })}},
        {"Unknown kzeb atom 3 referenced", {k([] { return std::make_unique<kzeb_ret_atom_lpu_t>(1, 3, 100, ""); })}},
        {"Unknown kzeb job slot 100 referenced",
         {k([] { return std::make_unique<kzeb_new_atom_t>(1, 3, 9); }), k([] { return std::make_unique<kzeb_ret_atom_lpu_t>(1, 3, 100, ""); })}},
        {"Unknown kzeb job slot 100 referenced", {k([] { return std::make_unique<kzeb_nret_atom_lpu_t>(1, 3, 100); })}},
        {"New job slot created with the same nr as an existing one",
         {k([] { return std::make_unique<kzeb_new_lpu_t>(1, 100, 0); }), k([] { return std::make_unique<kzeb_new_lpu_t>(1, 101, 0); })}},
        {"New context created with the same nr as an existing one",
         {k([] { return std::make_unique<kzeb_new_ctx_t>(1, 50, 5); }), k([] { return std::make_unique<kzeb_new_ctx_t>(1, 51, 5); })}},
        {"Unknown context deleted", {k([] { return std::make_unique<kzeb_del_ctx_t>(1, 50); })}},
        {"Unknown atom deleted",
         {k([] { return std::make_unique<kzeb_new_atom_t>(1, 1, 9); }),
          step_t([](harness_t& f) { f.processor.flush(f.consumer); f.processor.kzeb_atoms_by_nr.clear(); }),
          k([] { return std::make_unique<kzeb_del_atom_t>(2, 1); })}},
    };
    for (const case_t& entry : cases) {
        SCOPED_TRACE(entry.expected);
        harness_t fixture;
        // With both streams marked, the limit on waiting events plays no part in any case.
        fixture.processor.mark_kzeb_stream();
        fixture.processor.mark_cinstr_stream();
        const std::string failure = failure_of([&] {
            for (const step_t& step : entry.steps) {
                step(fixture);
            }
            // Each case feeds one stream, so its pushes merely queue events and the failure
            // appears during a flush. The call must therefore stay inside failure_of.
            fixture.processor.flush(fixture.consumer);
        });
        EXPECT_EQ(failure, entry.expected);
    }
}

TEST_F(KolbeProcessor, an_older_timestamp_is_applied_at_the_last_one_with_one_warning) {
    start_both();
    kernel_setup();
    // Sets the clock to 50. The end at 40 and the start at 30 are then processed in push order but
    // reported at 50, so the slot goes busy, idle and busy again at one time.
    kzeb<kzeb_ret_atom_lpu_t>(50, 900, 100, "");
    kzeb<kzeb_nret_atom_lpu_t>(40, 900, 100);
    kzeb<kzeb_ret_atom_lpu_t>(30, 900, 100, "");
    processor.flush(consumer);
    EXPECT_EQ(consumer.reports, (std::vector<activity_t>{{fragment_key, 50, std::nullopt, 1, 0},
                                                         {fragment_key, 50, std::nullopt, 0, 0},
                                                         {fragment_key, 50, std::nullopt, 1, 0}}));
    // The older events must not pull the clock back, or a later event at 45 would be accepted as
    // in order.
    EXPECT_EQ(processor.last_timestamp(), 50u);
    const auto warnings = log.texts(logging::log_level_t::warn);
    // Two events were too old, yet one warning is logged. The assertion stops the test before
    // warnings[0] is read from an empty list.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("Non-monotonic timestamp encountered"), std::string::npos);
}

}  // namespace
}  // namespace corlith::ds::vipra
