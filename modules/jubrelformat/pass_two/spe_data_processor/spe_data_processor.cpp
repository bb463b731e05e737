/*
 * Merges three sequences per device into one flow of events: task switches, AUX records and the
 * SPE records decoded from the raw aux bytes. Devices are added first, switches are queued as they
 * are reported, and each catch_up call processes every device up to a time bound. Decoding stops
 * at the first record beyond the bound and resumes there on the next call. Each device's
 * last_timestamp ties the steps together: it never goes back, and records and AUX entries are
 * moved in time where needed to respect it.
 */
#include "jubrelformat/pass_two/spe_data_processor/spe_data_processor.h"

#include <string>

#include "core/assertion.h"
#include "data-source/spe/spe_raw_decoder.h"

namespace corlith::jubrelformat::pass_two {

namespace {

constexpr std::uint32_t loss_colour = 0xFFFF0000u;
constexpr std::uint32_t restored_colour = 0xFF00FF00u;
constexpr std::uint32_t corruption_category = 14;
constexpr std::uint32_t high_severity = 2;
// On AArch64, bit 55 tells kernel from user addresses even when the top byte does not:
// 0x00FF800000001000 has it set and counts as a kernel address.
constexpr std::uint64_t kernel_address_bit = std::uint64_t{1} << 55;
constexpr const char* contextidr_text =
    "The CONTEXTIDR value does not match the current active thread. The capture contains incorrect timestamp "
    "information or missing data. SPE samples may not be accurate.";

annotation_bookmark_event_t<task_id_t> bookmark(std::uint32_t colour, std::string text) {
    return annotation_bookmark_event_t<task_id_t>{std::nullopt, colour, std::move(text)};
}

}  // namespace

spe_data_processor_t::spe_data_processor_t(aux_range_source_t& loader, spe_time_mapper_t map_time,
                                           spe_event_sink_t sink)
    : loader_(loader), map_time_(std::move(map_time)), sink_(std::move(sink)) {}

// Replaces the ranges and entries but leaves the read positions as they are, so it belongs before
// the first catch_up for the device. The entries must be in ascending order of aux_end, because
// the search in handle_record stops at the first one that reaches far enough.
void spe_data_processor_t::add_device(std::uint32_t device, std::vector<state::aux_range_t> ranges,
                                      std::vector<spe_aux_entry_t> aux_entries) {
    spe_device_state_t& state = devices_[device];
    state.aux_ranges = std::move(ranges);
    state.aux_entries = std::move(aux_entries);
}

void spe_data_processor_t::record_spe_task_switch(std::int64_t timestamp, std::uint32_t cpu, const task_id_t& task) {
    const auto it = devices_.find(cpu);
    if (it == devices_.end()) {
        return;
    }
    // Records up to last_timestamp have already been given to a task, so a switch from before it
    // would come too late. After a catch_up to 100, switches at 120 and then 110 are accepted, but
    // one at 90 fails.
    if (!((it->second.last_timestamp == delta_timestamp_t::before_start.count()) ||
          (timestamp >= it->second.last_timestamp))) {
        CORLITH_FAIL(
            "(it->second.last_timestamp == delta_timestamp_t::before_start) || (timestamp >= "
            "it->second.last_timestamp)");
    }
    spe_device_state_t& state = it->second;
    // Switches may arrive out of order among themselves; the sort is left to the next
    // process_device call.
    if (!state.tasks.empty() && timestamp < state.tasks.back().time) {
        state.tasks_in_order = false;
    }
    state.tasks.push_back(spe_task_entry_t{timestamp, task});
}

// Makes current the last queued switch at or before the given time, so a switch at exactly a
// record's time already applies to that record.
void spe_data_processor_t::apply_task_switches(spe_device_state_t& state, std::int64_t time) {
    while (state.next_task < state.tasks.size() && state.tasks[state.next_task].time <= time) {
        const task_id_t& incoming = state.tasks[state.next_task].task;
        // Both the outgoing and the incoming thread lose their previous record time, so a gap is
        // never measured across a switch. This holds for a switch to the same thread too: with
        // records at 10 and 15 and a switch at 20, the record at 22 has no time since the previous
        // one.
        state.last_time_by_tid.erase(static_cast<std::int32_t>(state.current_task.tid));
        state.last_time_by_tid.erase(static_cast<std::int32_t>(incoming.tid));
        state.current_task = incoming;
        ++state.next_task;
    }
    if (state.next_task == state.tasks.size()) {
        state.tasks.clear();
        state.next_task = 0;
        state.tasks_in_order = true;
    }
}

// Only emits the bookmark; the caller has to reset the resume time and, where the loss is over,
// the pending flag.
void spe_data_processor_t::run_deferred(std::int64_t time, std::uint32_t device) {
    emit(time, bookmark(restored_colour, "SPE Aux data restored.\n\nPreviously throttled buffer resumed receiving "
                                         "data from CPU #" +
                                             std::to_string(device)));
}

// Places the bookmarks for the next AUX entry and steps past it. The time must not lie before
// last_timestamp, which callers ensure by raising it. The result is true only if a new "missing"
// bookmark was placed.
bool spe_data_processor_t::handle_aux_entry(std::uint32_t device, spe_device_state_t& state, std::int64_t time) {
    apply_task_switches(state, time);
    const spe_aux_entry_t& entry = state.aux_entries[state.next_aux_entry];
    bool missing_placed = false;
    if ((entry.flags & spe_aux_flag_collision) != 0) {
        emit(time, bookmark(loss_colour, "SPE collision event.\n\nSampling rate may be too high for CPU #" +
                                             std::to_string(device)));
    }
    if ((entry.flags & spe_aux_flags_data_missing) != 0) {
        // A further loss is merged into the pending one if no record came in between, which relies
        // on spe_no_time comparing later than real times. After a loss at 100 and a record at 150,
        // a loss at 200 first places "restored" at 150 and then a new "missing"; without that
        // record it places nothing.
        const bool repeated = state.loss_pending && state.resume_time >= time;
        if (!repeated) {
            if (state.loss_pending) {
                run_deferred(state.resume_time, device);
                state.resume_time = spe_no_time;
            }
            state.loss_pending = true;
            emit(time, bookmark(loss_colour,
                                "SPE Aux data missing.\n\nSampling rate may be too high, data buffer too small, or "
                                "capture output too slow for CPU #" +
                                    std::to_string(device)));
            missing_placed = true;
            // Ordinary records set the resume time even when no loss is pending. A value from
            // before this loss must go, or "restored" would be placed ahead of the loss itself.
            if (time >= state.resume_time) {
                state.resume_time = spe_no_time;
            }
        }
    }
    ++state.next_aux_entry;
    state.last_timestamp = time;
    return missing_placed;
}

// Places one decoded record in time and emits it for the running task. A result of false means the
// record lies beyond the bound; no device state has changed by then, so the caller can decode the
// same bytes again later.
bool spe_data_processor_t::handle_record(std::uint32_t device, spe_device_state_t& state,
                                         ds::spe::spe_record_t&& record, std::uint64_t end, std::int64_t bound) {
    // The AUX record that announced this record's data bounds its time.
    std::size_t next = state.next_aux_entry;
    while (next < state.aux_entries.size() && state.aux_entries[next].aux_end < end) {
        ++next;
    }
    const spe_aux_entry_t* event_index_entry = next < state.aux_entries.size() ? &state.aux_entries[next] : nullptr;
    // Guarantees that the upper limit is not below the lower one, so capping the time by the entry
    // cannot move it back before last_timestamp.
    if (!((event_index_entry == nullptr) || (state.last_timestamp <= event_index_entry->time))) {
        CORLITH_FAIL("(event_index_entry == nullptr) || (device_state.last_timestamp <= event_index_entry->timestamp)");
    }
    const std::int64_t mapped = map_time_(record.timestamp);
    // With last_timestamp 100 and an announcing entry at 200, a mapped time of 250 becomes 200 and
    // one of 90 becomes 100. A negative mapped time is treated as -1 and so gives way to
    // last_timestamp.
    std::int64_t v = std::max(state.last_timestamp, mapped < 0 ? std::int64_t{-1} : mapped);
    if (event_index_entry != nullptr) {
        v = std::min(v, event_index_entry->time);
    }
    if (v > bound) {
        return false;
    }

    // AUX records that ended before this record's data.
    std::int64_t last_loss = -1;
    while (state.next_aux_entry < next) {
        // Handling an entry moves last_timestamp up to t, which is at most v, so the limits of the
        // clamp stay in order for the next round.
        const std::int64_t t = std::clamp(state.aux_entries[state.next_aux_entry].time, state.last_timestamp, v);
        if (handle_aux_entry(device, state, t)) {
            last_loss = t;
        }
    }
    apply_task_switches(state, v);
    state.last_timestamp = v;

    std::optional<std::int64_t> since_previous;
    // This runs before the record is checked, so a record dropped below still counts as the
    // previous one. With records at 10, 14 and 20 where the middle one is dropped, the last
    // reports 6.
    if (v >= 0) {
        const auto tid = static_cast<std::int32_t>(state.current_task.tid);
        const auto [it, inserted] = state.last_time_by_tid.try_emplace(tid, v);
        if (!inserted) {
            since_previous = v - it->second;
            it->second = v;
        }
    }

    // A record without a program counter produces no event, yet it has already advanced the time
    // and can still mark the end of a loss.
    if ((record.address_fields & ds::spe::spe_record_has_pc) != 0) {
        const auto current_tid = static_cast<std::uint32_t>(state.current_task.tid);
        bool keep = true;
        // A matching or absent context id arms the warning again, so it is given once per run of
        // mismatches. The flag is shared by all devices.
        if (!record.context_id || *record.context_id == current_tid) {
            // A mismatch is tolerated for kernel addresses while the current task has tid 0 and no
            // process id; the warning flag then stays as it was.
            warned_ = false;
        } else if (!(current_tid == 0 && !state.current_task.pid && (record.pc & kernel_address_bit) != 0)) {
            keep = false;
            if (!warned_) {
                warned_ = true;
                emit(state.last_timestamp,
                     warning_event_t<std::optional<task_id_t>>{std::nullopt, "Invalid SPE data", contextidr_text,
                                                               corruption_category, high_severity});
                emit(state.last_timestamp, bookmark(loss_colour, std::string("Invalid SPE data. ") + contextidr_text));
            }
        }
        if (keep) {
            spe_record_event_t<task_id_t, std::uint64_t> event;
            event.device = device;
            event.task = state.current_task;
            event.address = record.pc;
            event.latencies.reserve(record.counters.size());
            for (const auto& [index, value] : record.counters) {
                event.latencies.push_back(spe_latency_t{index, value});
            }
            event.events = record.events;
            event.data_source = record.data_source;
            event.op_class = record.op_class;
            event.op_subclass = record.op_subclass;
            event.record_fields = record.record_fields;
            event.time_since_previous = since_previous;
            if ((record.address_fields & ds::spe::spe_record_has_data_address) != 0) {
                event.second_address = record.data_address;
            }
            emit(v, std::move(event));
        }
    }

    // The first record after a loss sets when "restored" is due.
    if (last_loss < state.last_timestamp) {
        state.resume_time = std::min(state.resume_time, state.last_timestamp);
    }
    return true;
}

void spe_data_processor_t::process_device(std::uint32_t device, spe_device_state_t& state, std::int64_t bound) {
    const std::int64_t final_timestamp = bound;
    if (!((state.last_timestamp == delta_timestamp_t::before_start.count()) ||
          (final_timestamp >= state.last_timestamp))) {
        CORLITH_FAIL(
            "(device_state.last_timestamp == delta_timestamp_t::before_start) || (final_timestamp >= "
            "device_state.last_timestamp)");
    }
    if (!state.tasks_in_order) {
        // Switches already applied are removed so that the position can restart at 0. The stable
        // sort keeps switches of equal time in the order reported, and the last of them wins.
        state.tasks.erase(state.tasks.begin(), state.tasks.begin() + static_cast<std::ptrdiff_t>(state.next_task));
        state.next_task = 0;
        std::stable_sort(state.tasks.begin(), state.tasks.end(),
                         [](const spe_task_entry_t& a, const spe_task_entry_t& b) { return a.time < b.time; });
        state.tasks_in_order = true;
    }

    bool beyond_bound = false;
    while (!beyond_bound && state.next_range < state.aux_ranges.size()) {
        const state::aux_range_t& range = state.aux_ranges[state.next_range];
        // A range left half decoded by the previous call is still loaded and continues from its
        // resume point; only a new range resets that point.
        if (state.loaded_range != state.next_range) {
            state.spans.clear();
            state.resume_span = 0;
            state.resume_byte = 0;
            state.resume_position = range.aux_offset;
            state.loaded_range = state.next_range;
            if (loader_.load(device, range.aux_offset, range.aux_size, state.spans) == 0) {
                // Nothing of the range was stored.
                ++state.next_range;
                continue;
            }
        }

        // A record is always decoded from its first byte: the packet
        // splitter starts afresh at the resume point.
        ds::spe::spe_decoding_state_t decoding;
        std::size_t span = state.resume_span;
        std::size_t byte = state.resume_byte;
        std::uint64_t position = state.resume_position;
        while (span < state.spans.size()) {
            const std::span<const std::uint8_t> bytes = state.spans[span].subspan(byte);
            const std::size_t consumed = decoding.decoder.feed(bytes, decoding.builder);
            // The position counts bytes in the aux stream across spans, so when a record completes
            // it is the record's end and can be compared with aux_end. The decoder state outlives
            // a span, so a record may cross from one span to the next, but it is not carried into
            // another range.
            byte += consumed;
            position += consumed;
            if (byte == state.spans[span].size()) {
                ++span;
                byte = 0;
            }
            if (decoding.output.has_value()) {
                ds::spe::spe_record_t record = std::move(*decoding.output);
                decoding.output.reset();
                // Records without a timestamp are skipped entirely, since they cannot be placed
                // between switches and AUX entries.
                if ((record.address_fields & ds::spe::spe_record_has_timestamp) != 0 &&
                    !handle_record(device, state, std::move(record), position, bound)) {
                    beyond_bound = true;
                    // Leaving here skips the update of the resume point, which therefore still
                    // marks the start of the refused record.
                    break;
                }
            }
            // Only a position between packets with no partial record in the builder can be resumed
            // from, because the next call starts with an empty decoder.
            if (decoding.decoder.current_state() == 0 && !decoding.builder.has_content()) {
                state.resume_span = span;
                state.resume_byte = byte;
                state.resume_position = position;
            }
        }
        if (!beyond_bound) {
            ++state.next_range;
            state.spans.clear();
            state.loaded_range = std::numeric_limits<std::size_t>::max();
        }
    }

    // Entries up to the bound that no record has pulled in are handled here, so a loss or
    // collision is reported even when no data follows it.
    while (state.next_aux_entry < state.aux_entries.size() &&
           state.aux_entries[state.next_aux_entry].time <= bound) {
        (void)handle_aux_entry(device, state,
                               std::max(state.aux_entries[state.next_aux_entry].time, state.last_timestamp));
    }
    // From here on the bound is the lower limit: later switches before it are rejected, and
    // records that map to an earlier time are moved up to it.
    state.last_timestamp = bound;
}

// Brings every device up to the given time, which must not decrease between calls: after 200, a
// call with 150 fails the check in process_device. Due "restored" bookmarks are placed in a second
// pass, once all devices have been decoded to the same bound.
void spe_data_processor_t::catch_up(std::int64_t time) {
    for (auto& [device, state] : devices_) {
        process_device(device, state, time);
    }
    for (auto& [device, state] : devices_) {
        // A loss after which no record came has no "restored" bookmark:
        // its due time stays unset, also at the end.
        if (state.loss_pending && state.resume_time != spe_no_time && state.resume_time <= time) {
            run_deferred(state.resume_time, device);
            state.loss_pending = false;
            state.resume_time = spe_no_time;
        }
    }
    current_time_ = time;
}

}  // namespace corlith::jubrelformat::pass_two
