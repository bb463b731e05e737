/*
 * Turns decoded capture records into database rows. write() picks a handler by record type, and
 * each handler first converts its ticks with to_db_time(), which also widens the earliest_/latest_
 * range. Handlers for thread-bound records then map the task id to a utid and pass the results on
 * to the annotation, backtrace, counter, idle and scheduler writers. The counter monitors see the
 * same context switches and idle changes as the scheduler and idle tables, so the order of calls
 * within a handler matters. finish() comes last, because it ends the backtraces at latest_ and
 * closes the writers.
 */
#include "kessock/capture/v1/db_writer_event_consumer.h"

#include <exception>
#include <string>
#include <utility>
#include <variant>

#include "core/assertion.h"

namespace corlith::kessock::capture::v1 {

namespace {

namespace write = analysis::db::write;
using codec::v1::record_annotation_t;
using codec::v1::record_warning_t;

constexpr vm_uid_t vm0{};
constexpr std::uint32_t marker_colour = 0xffff0000u;
constexpr std::int64_t no_thread = -1;
constexpr auto corruption = static_cast<warning_category_t>(14);
constexpr auto kessock_dwt = static_cast<warning_category_t>(22);

// A time of 2^63 or more turns negative here; to_db_time() relies on that to recognise times that
// don't fit.
std::int64_t signed_time(std::uint64_t time) { return static_cast<std::int64_t>(time); }

}  // namespace

// The upper 32 bits of `packed` hold the type and the lower 32 a core number. Only invalid_core
// uses the core: with 7 in the low half, its description ends in "was 7.".
kessock_warning_text_t describe_warning(std::uint64_t packed) {
    const auto type = static_cast<std::uint32_t>(packed >> 32);
    const auto core = static_cast<std::uint32_t>(packed & 0xffffffffu);
    switch (static_cast<record_warning_t::type_t>(type)) {
        case record_warning_t::type_t::data_lost:
            return {"Data lost", "Some data may have been lost, see bookmarks for location.", corruption};
        case record_warning_t::type_t::timer_overflow:
            return {"Timer overflow",
                    "Timer overflowed, some elapsed time may not be shown, see bookmarks for location.", corruption};
        case record_warning_t::type_t::itm_warning:
            return {"ITM Warning",
                    "Non-standard PC sampling interval value was truncated to one of the permitted values.",
                    kessock_dwt};
        case record_warning_t::type_t::invalid_core:
            return {"Invalid core number received",
                    "A record for an unrecognized core was received. The invalid core number was " +
                        std::to_string(core) + ".",
                    corruption};
        case record_warning_t::type_t::decode_error:
            return {"Decode Error",
                    "A recoverable decoder error occurred. Some data may have been lost, see bookmarks for location. "
                    "The Error log may contain additional details about the decode error.",
                    corruption};
    }
    // The switch has no default, so a type value that matches no enumerator ends up here.
    CORLITH_FAIL("Invalid record_warning_t::type_t");
}

db_writer_event_consumer_t::db_writer_event_consumer_t(const codec::v1::header_data_t& header,
                                                       const std::map<counter_key_t, counter_record_t>& counters,
                                                       unique_thread_map_t& threads,
                                                       analysis::images::warning_tracker_t& warnings,
                                                       const std::shared_ptr<kessock_db_root_t>& root)
    : header_(header), counters_(counters), threads_(threads), warnings_(warnings), annotations_(root, vm0),
      backtraces_(root, vm0, false), counter_streams_(root, vm0, false), idle_(root, vm0), scheduler_(root, vm0) {}

// Converts ticks to database time and records the range seen. Each handler calls it exactly once,
// even if it then writes no row, so such a record still moves the end time that finish() uses. A
// value of -1 in earliest_ or latest_ means no time has been recorded yet.
std::uint64_t db_writer_event_consumer_t::to_db_time(std::uint64_t ticks) {
    // Ticks before the base are clamped to 0 and never reach database_time(). With a base of 100,
    // ticks of 40 return 0 and set earliest_ to 0, while a latest_ of 500 stays as it is.
    if (ticks < header_.timestamp_base) {
        earliest_ = 0;
        if (latest_ < 0) latest_ = 0;
        return 0;
    }
    const std::uint64_t time = database_time(header_, ticks);
    const std::int64_t as_signed = signed_time(time);
    // A time too large for the signed type is still returned, but must not enter the range, where
    // a negative number would pass for an early or unset time.
    if (as_signed >= 0) {
        if (earliest_ == -1 || earliest_ > as_signed) earliest_ = as_signed;
        if (latest_ == -1 || latest_ <= as_signed) latest_ = as_signed;
    }
    return time;
}

// Takes database time, not ticks, so to_db_time() has to run first. The call also tells the thread
// map that the task was seen at that time.
std::uint64_t db_writer_event_consumer_t::resolve_thread(std::uint64_t time, std::uint32_t task_id) {
    return threads_.mark_task_seen(time, task_id);
}

// Writes the scheduler row and reports the same switch to both counter monitors. Keep the three
// calls together, or the monitors and the scheduler table disagree about which thread a core runs.
void db_writer_event_consumer_t::write_scheduler_event(std::uint64_t time, std::uint32_t core, std::uint64_t utid,
                                                       std::uint32_t reason) {
    scheduler_.write_scheduler_event(
        signed_time(time), write::context_switch_record{core, unique_thread_id_t{utid},
                                                        static_cast<write::context_switch_reason_t>(reason)});
    counter_streams_.thread_delta_monitor().handle_context_switch(signed_time(time), core, utid);
    counter_streams_.attributable_monitor().handle_context_switch(signed_time(time), core, utid);
}

// `running` is the opposite of the record's idle flag: callers pass true when the core leaves
// idle.
void db_writer_event_consumer_t::write_core_state(std::uint64_t time, std::uint32_t core, bool running) {
    counter_streams_.thread_delta_monitor().handle_idle(signed_time(time), core, running);
    counter_streams_.attributable_monitor().handle_idle(signed_time(time), core, running);
    idle_.write_idle_event(signed_time(time), core, running);
}

// The record carries a single pc, so the call stack has exactly one frame.
void db_writer_event_consumer_t::write_sample_event(std::uint64_t time, std::uint32_t core, std::uint64_t utid,
                                                    std::uint32_t reason, std::uint64_t pc) {
    // The lookup needs the utid as well as the pc, which is why callers resolve the thread before
    // writing a sample.
    const auto [address, image] = threads_.place_address(utid, pc);
    write::backtrace_sample_t sample;
    sample.timestamp = signed_time(time);
    sample.cpu = core;
    sample.thread = unique_thread_id_t{utid};
    sample.reason = static_cast<write::context_switch_reason_t>(reason);
    sample.call_stack.push_back(write::call_stack_frame_t{address, image});
    backtraces_.write_sample_event(sample);
}

void db_writer_event_consumer_t::write_context_switch(const codec::v1::record_context_switch_t& record) {
    const std::uint64_t time = to_db_time(record.time);
    const std::uint64_t utid = resolve_thread(time, record.task_id);
    write_scheduler_event(time, record.core, utid, record.reason);
}

void db_writer_event_consumer_t::write_pc_sample(const codec::v1::record_pc_sample_t& record) {
    const std::uint64_t time = to_db_time(record.time);
    const std::uint64_t utid = resolve_thread(time, record.task_id);
    // The switch goes out before the sample, as in write_sample(). Here the sample is written
    // whatever the pc is, whereas write_sample() takes a pc of 0 to mean there is none.
    write_scheduler_event(time, record.core, utid, record.reason);
    write_sample_event(time, record.core, utid, record.reason, record.pc);
}

void db_writer_event_consumer_t::write_sample(const codec::v1::record_sample_t& record) {
    const std::uint64_t time = to_db_time(record.time);
    const std::uint64_t utid = resolve_thread(time, record.task_id);
    write_scheduler_event(time, record.core, utid, record.reason);
    // Without a pc only the backtrace row is left out; the switch above and the counter values
    // below are still written.
    if (record.pc != 0) {
        write_sample_event(time, record.core, utid, record.reason, record.pc);
    }
    // Keys in ascending order, so that repeated conversions write alike.
    const std::map<counter_key_t, std::uint64_t> values(record.values.begin(), record.values.end());
    for (const auto& [key, value] : values) {
        // A key that yields no stream is skipped and the remaining keys go on. The ascending walk
        // also fixes the order in which new keys of one sample enter created_.
        if (auto* stream = counter_stream_for_key(key)) {
            stream->on_counter_value(signed_time(time), write::device_no_t{record.core}, utid,
                                     static_cast<std::int64_t>(value));
        }
    }
}

// This record names no task, so the value is written with std::nullopt for the thread and no
// scheduler event is made.
void db_writer_event_consumer_t::write_pmu_event_value(const codec::v1::record_pmu_event_value_t& record) {
    const std::uint64_t time = to_db_time(record.time);
    if (auto* stream = counter_stream_for_key(record.counter_key)) {
        stream->on_counter_value(signed_time(time), write::device_no_t{record.core}, std::nullopt,
                                 static_cast<std::int64_t>(record.value));
    }
}

void db_writer_event_consumer_t::write_core_activity(const codec::v1::record_core_activity_t& record) {
    const std::uint64_t time = to_db_time(record.time);
    // The two branches mirror each other, so that the switch falls inside the running period: a
    // waking core is marked running before its thread is switched in, and a core going idle is
    // switched to utid 0 before it is marked idle.
    if (!record.idle) {
        const std::uint64_t utid = resolve_thread(time, record.task_id);
        write_core_state(time, record.core, true);
        write_scheduler_event(time, record.core, utid, record.reason);
    } else {
        // The task id of an idle record is ignored, so the thread map isn't told of any task here.
        write_scheduler_event(time, record.core, 0, 0);
        write_core_state(time, record.core, false);
    }
}

void db_writer_event_consumer_t::write_annotation(const codec::v1::record_annotation_t& record) {
    const std::uint64_t time = to_db_time(record.time);
    const auto utid = static_cast<std::int64_t>(resolve_thread(time, record.task_id));
    const std::int64_t at = signed_time(time);
    switch (static_cast<record_annotation_t::type_t>(record.type)) {
        case record_annotation_t::type_t::channel_text: {
            // The default colour replaces a colour of 0, and also any colour on empty text in
            // group 0. Empty text in group 3 with a non-zero colour keeps its own.
            const bool grey = (record.text.empty() && record.group == 0) || record.colour == 0;
            annotations_.write_text(at, utid, 1, static_cast<std::int32_t>(record.channel),
                                    grey ? default_annotation_colour : record.colour, record.text);
            return;
        }
        // Unlike channel text, a marker passes its colour on unchanged, even 0.
        case record_annotation_t::type_t::marker:
            annotations_.write_bookmark(at, utid, record.colour, record.text);
            return;
        case record_annotation_t::type_t::name_channel:
            annotations_.write_channel_name(at, utid, 1, static_cast<std::int32_t>(record.channel), record.group,
                                            record.text);
            return;
        case record_annotation_t::type_t::name_group:
            annotations_.write_group_name(at, utid, 1, record.group, record.text);
            return;
    }
    // Reached when the type matches no enumerator; by then the time range and the thread map have
    // already been updated for this record.
    CORLITH_FAIL("Invalid record_annotation_t::type_t");
}

// Reports a warning twice: as a bookmark at its time, tied to no thread, and as an entry in the
// warning tracker. The texts that say "see bookmarks for location" depend on the first.
void db_writer_event_consumer_t::emit_warning(std::uint64_t time, kessock_warning_text_t warning) {
    annotations_.write_bookmark(signed_time(time), no_thread, marker_colour,
                                warning.title + ": " + warning.description);
    // Must stay after the bookmark, which still reads both strings; they are moved from here.
    // `warning` is taken by value, so the moves don't touch the caller's object.
    analysis::images::add_warning(warnings_, std::move(warning.title), std::move(warning.description),
                                  warning_severity_t::low, warning.category);
}

void db_writer_event_consumer_t::write_warning(const codec::v1::record_warning_t& record) {
    const std::uint64_t time = to_db_time(record.time);
    emit_warning(time, describe_warning(record.packed));
}

void db_writer_event_consumer_t::write(const codec::v1::decoded_record_t& record) {
    std::visit(
        [this](const auto& decoded) {
            using record_t = std::decay_t<decltype(decoded)>;
            // Chosen at compile time for each alternative of the variant, so a handler is only
            // instantiated with its own record type.
            if constexpr (std::is_same_v<record_t, codec::v1::record_sample_t>) {
                write_sample(decoded);
            } else if constexpr (std::is_same_v<record_t, codec::v1::record_context_switch_t>) {
                write_context_switch(decoded);
            } else if constexpr (std::is_same_v<record_t, codec::v1::record_annotation_t>) {
                write_annotation(decoded);
            } else if constexpr (std::is_same_v<record_t, codec::v1::record_core_activity_t>) {
                write_core_activity(decoded);
            } else if constexpr (std::is_same_v<record_t, codec::v1::record_pc_sample_t>) {
                write_pc_sample(decoded);
            } else if constexpr (std::is_same_v<record_t, codec::v1::record_pmu_event_value_t>) {
                write_pmu_event_value(decoded);
            } else {
                // Takes whatever is left, which has to be record_warning_t. A new alternative
                // without a branch of its own would fail to compile here unless it converts to
                // that type.
                write_warning(decoded);
            }
        },
        record);
}

// Returns the stream for a key, creating it on first use, or null if there is none. Keys whose
// stream was made here are appended to created_ once each, in order of first use.
write::counter_event_stream_consumer_t* db_writer_event_consumer_t::counter_stream_for_key(counter_key_t key) {
    // Has to be asked before get_consumer(), which may create the stream and so make every key
    // look known.
    const bool known = counter_streams_.find_consumer(static_cast<mostek_key_t>(key)) != nullptr;
    // The callback supplies the counter's description from counters_, or null for a key that isn't
    // listed there.
    auto* consumer = counter_streams_.get_consumer(static_cast<mostek_key_t>(key), [this](mostek_key_t asked) {
        const auto found = counters_.find(static_cast<counter_key_t>(asked));
        return found == counters_.end() ? nullptr : &found->second;
    });
    if (!known && consumer != nullptr) {
        created_.push_back(key);
    }
    return consumer;
}

// Runs every step even if an earlier one throws, so that one failure doesn't leave the other
// writers open. If the second and fourth steps throw, the fifth and sixth still run and the
// second's exception is the one rethrown.
void db_writer_event_consumer_t::finish() {
    std::exception_ptr first;
    const auto attempt = [&first](auto&& step) {
        try {
            step();
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    };
    // If no record gave a usable time, latest_ is still negative and the backtraces end at 0.
    const std::int64_t end = latest_ < 0 ? 0 : latest_;
    // The backtraces need the end time before they are closed, so this step precedes their close()
    // below.
    attempt([&] { backtraces_.finish(end); });
    attempt([&] { counter_streams_.finish(); });
    attempt([&] { annotations_.close(); });
    attempt([&] { backtraces_.close(); });
    attempt([&] { idle_.close(); });
    attempt([&] { scheduler_.close(); });
    if (first) std::rethrow_exception(first);
}

}  // namespace corlith::kessock::capture::v1
