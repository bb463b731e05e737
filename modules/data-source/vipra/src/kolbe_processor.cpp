/*
 * Merges the events of two driver streams by timestamp and turns job starts and ends on the slots
 * into activity reports. Pushed events wait in one queue per stream until both queues have a front
 * to compare; processing an event then calls back into this object, which keeps the clock, the
 * atom tables and the jobs running on each slot. Flush has to be called at the end, because the
 * last events of one stream have no partner to release them.
 */
#include "data-source/vipra/kolbe_processor.h"

#include "core/assertion.h"
#include "core/logging/log.h"

namespace corlith::ds::vipra {

kolbe_processor_t::kolbe_processor_t(std::uint32_t stream_word, std::span<const kolbe_counter_t> counters)
    : stream_word_(stream_word) {
    for (const kolbe_counter_t& counter : counters) {
        for (std::size_t slot = 0; slot < kolbe_slot_counter_names.size(); ++slot) {
            // No break here, so a later counter of the same name replaces the key of an earlier
            // one. A slot whose name never occurs stays without a key and is ignored later.
            if (counter.name == kolbe_slot_counter_names[slot]) {
                slot_keys_[slot] = counter.key;
            }
        }
    }
}

// A driver stream that starts only after the processor gave up waiting for it
// cannot be merged any more; its activity is lost, which the warning makes visible.
void kolbe_processor_t::mark_cinstr_stream() {
    if (gave_up_) {
        CORLITH_LOG(warn) << "Got cinstr after giving up waiting for it";
        return;
    }
    cinstr_seen_ = true;
}

void kolbe_processor_t::mark_kzeb_stream() {
    if (gave_up_) {
        CORLITH_LOG(warn) << "Got kzeb after giving up waiting for it";
        return;
    }
    kzeb_seen_ = true;
}

void kolbe_processor_t::push_cinstr_event(event_ptr_t event, i_kolbe_event_consumer_t& consumer) {
    if (gave_up_) {
        return;
    }
    enqueue_event(cinstr_events_, kzeb_seen_, std::move(event), consumer);
}

void kolbe_processor_t::push_kzeb_event(event_ptr_t event, i_kolbe_event_consumer_t& consumer) {
    if (gave_up_) {
        return;
    }
    enqueue_event(kzeb_events_, cinstr_seen_, std::move(event), consumer);
}

void kolbe_processor_t::enqueue_event(queue_t& queue, bool other_seen, event_ptr_t event,
                                      i_kolbe_event_consumer_t& consumer) {
    // The limit is tested before the push: with a limit of 17 the 18th event is dropped together
    // with the 17 waiting ones. Once the other stream has been marked as seen, the queue may grow
    // freely.
    if (!other_seen && queue.size() >= max_waiting_events) {
        queue.clear();
        gave_up_ = true;
        return;
    }
    queue.push_back(std::move(event));
    // Stops as soon as one queue is empty, since that stream may still deliver an earlier event.
    // Just the fronts are compared, so each stream is taken in the order it was pushed.
    while (!cinstr_events_.empty() && !kzeb_events_.empty()) {
        // Ties go to the kernel driver.
        if (kzeb_events_.front()->timestamp() <= cinstr_events_.front()->timestamp()) {
            process_front(kzeb_events_, consumer);
        } else {
            process_front(cinstr_events_, consumer);
        }
    }
}

void kolbe_processor_t::process_front(queue_t& queue, i_kolbe_event_consumer_t& consumer) {
    // Taken out of the queue first: the event is destroyed also when it throws.
    event_ptr_t event = std::move(queue.front());
    queue.pop_front();
    event->process(*this, consumer);
}

void kolbe_processor_t::flush(i_kolbe_event_consumer_t& consumer) {
    if (!cinstr_events_.empty()) {
        // The merge loop runs until one queue is empty, so both can hold events here only if that
        // loop was left early by an exception.
        CORLITH_CHECK(kzeb_events_.empty());
        while (!cinstr_events_.empty()) {
            process_front(cinstr_events_, consumer);
        }
        return;
    }
    while (!kzeb_events_.empty()) {
        process_front(kzeb_events_, consumer);
    }
}

std::uint64_t kolbe_processor_t::check_time(std::uint64_t timestamp) {
    if (timestamp < last_timestamp_) {
        if (!time_warning_given_) {
            time_warning_given_ = true;
            CORLITH_LOG(warn) << "Non-monotonic timestamp encountered: job-manager event at " << timestamp
                              << " after " << last_timestamp_ << "; such events are placed at the last timestamp";
        }
        // Older events are moved forward instead of dropped: 50, 40, 30 yields 50, 50, 50 with a
        // single warning. Callers must use the returned value to keep the reported times from
        // going backwards.
        return last_timestamp_;
    }
    last_timestamp_ = timestamp;
    return timestamp;
}

std::optional<std::uint32_t> kolbe_processor_t::match_atom(const detail::kzeb_atom_t& atom,
                                                           std::string_view attrib_match_list) const {
    if (!atom.ctx) {
        return std::nullopt;
    }
    // The list is compared as a whole string, so another order of the names or a trailing comma
    // means no match.
    if (attrib_match_list != "ctx_nr,atom_nr") {
        return std::nullopt;
    }
    // The two drivers are linked by atom number and then by context number; handles play no part.
    const auto found = cinstr_atoms_by_nr.find(atom.atom_nr);
    if (found == cinstr_atoms_by_nr.end()) {
        return std::nullopt;
    }
    const std::shared_ptr<detail::cinstr_atom_t>& cinstr_atom = found->second;
    CORLITH_CHECK(cinstr_atom);
    if (!cinstr_atom->ctx || !cinstr_atom->ctx->ctx_nr) {
        return std::nullopt;
    }
    if (*cinstr_atom->ctx->ctx_nr != atom.ctx->ctx_nr) {
        return std::nullopt;
    }
    return stream_word_;
}

std::optional<task_id_t> kolbe_processor_t::task_of(std::optional<std::uint32_t> match) const {
    if (!match) {
        return std::nullopt;
    }
    return task_id_t{0, *match};
}

void kolbe_processor_t::job_slot_started(std::uint64_t slot, const detail::kzeb_atom_t& atom,
                                         std::string_view attrib_match_list, std::uint64_t timestamp,
                                         i_kolbe_event_consumer_t& consumer) {
    // The range test comes first because it protects the index into slot_keys_. The same condition
    // guards job_slot_ended, so an ignored start never leaves an unbalanced end.
    if (slot > 2 || !slot_keys_[slot]) {
        return;
    }
    const std::optional<std::uint32_t> match = match_atom(atom, attrib_match_list);
    auto& jobs = atoms_[slot];
    // A job queued behind another is not reported until it reaches the front. A start at time 0 is
    // not reported either, but is still queued below so that its end finds it.
    if (jobs.empty() && timestamp != 0) {
        consumer.on_activity(*slot_keys_[slot], timestamp, task_of(match), 1, 0);
    }
    // The match is fixed at the start, so later changes to the atom tables do not alter it.
    // Unmatched jobs are stored too, as nullopt, to keep the count right.
    jobs.push_back(match);
}

void kolbe_processor_t::job_slot_ended(std::uint64_t slot, std::uint64_t timestamp,
                                       i_kolbe_event_consumer_t& consumer) {
    if (slot > 2 || !slot_keys_[slot]) {
        return;
    }
    auto& atoms = atoms_[slot];
    // An end without a start fails here; pop_front on an empty container would be undefined.
    CORLITH_CHECK(!atoms.empty());
    // Jobs end in the order they started, so no atom is needed to find the one that ended.
    atoms.pop_front();
    if (atoms.empty()) {
        consumer.on_activity(*slot_keys_[slot], timestamp, std::nullopt, 0, 0);
    } else {
        consumer.on_activity(*slot_keys_[slot], timestamp, task_of(atoms.front()), 1, 0);
    }
}

}  // namespace corlith::ds::vipra
