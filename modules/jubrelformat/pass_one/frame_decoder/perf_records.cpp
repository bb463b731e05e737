/*
 * Handles a perf ring-buffer record in two steps. The scan takes the consumer state as const and
 * reduces the record's packed words to an entry: its place in the block, a CPU, and a rule saying
 * where its time comes from. The apply step resolves that rule against the last-timestamp map and
 * the clock tracker, then adds the record to the frame index. Since the apply step reads and feeds
 * shared state, its results depend on the order in which entries are applied.
 */
#include <linux/perf_event.h>

#include <optional>

#include "core/assertion.h"
#include "core/logging/log.h"
#include "data-source/perf/codec/sample_id_extractor.h"
#include "jubrelformat/pass_one/pass_one_frame_decoder.h"

namespace corlith::jubrelformat::pass_one {

namespace {

using ds::perf::decoded_sample_id_t;
using ds::perf::perf_record_words_t;
using rule_t = perf_record_entry_t::time_rule_t;

constexpr std::uint32_t kernel_symbols_record_type = 0x8001;

// The trailer's CPU counts only if the matched attribute sampled it. Otherwise, and also when no
// attribute was found, the device number stands in.
std::uint32_t record_cpu(const decoded_sample_id_t& trailer, std::uint32_t device_no) {
    return trailer.attribute != nullptr && (trailer.attribute->sample_type & PERF_SAMPLE_CPU) != 0 ? trailer.cpu
                                                                                                   : device_no;
}

/// The record is timed by its trailer: the sampled time, or the CPU's last.
void trailer_time(perf_record_entry_t& entry, const decoded_sample_id_t& trailer, std::uint32_t device_no) {
    entry.rule = rule_t::sampled;
    entry.cpu = record_cpu(trailer, device_no);
    entry.time = trailer.time;
    entry.attribute = trailer.attribute;
}

// For records whose body holds a time field of its own; the trailer then supplies at most the CPU
// and the attribute.
void own_time(perf_record_entry_t& entry, std::uint32_t cpu, const perf_event_attr* attribute, std::uint64_t time) {
    entry.rule = rule_t::own_field;
    entry.cpu = cpu;
    entry.time = time;
    entry.attribute = attribute;
}

}  // namespace

// Returns the offset just past the record, where the next one can be read. The entry is reset
// first, so a record type without a case of its own keeps the defaults but still gets its start
// and size.
std::size_t scan_perf_ring_buffer_record(std::uint64_t common, const vm_event_consumer_and_state_t& state,
                                         std::span<const std::uint8_t> block, std::size_t offset,
                                         std::uint32_t device_no, std::uint64_t block_length,
                                         perf_record_entry_t& entry) {
    entry = perf_record_entry_t{};
    const std::size_t start = offset;
    const std::uint64_t header_word = ds::perf::read_packed_int_or_throw_a("perf_data.record.value", block, offset);
    const ds::perf::perf_record_header_t header = ds::perf::decode_perf_record_header(header_word);
    const std::uint64_t word_count = header.word_count();
    // The word count includes the header, which has already been read, so a count of 5 leaves 4
    // body words. A count of 0 gives an empty body instead of wrapping round.
    perf_record_words_t words(block, offset, word_count > 0 ? word_count - 1 : 0);
    const ds::perf::attribute_lookup_t lookup = [&state](std::uint64_t id) { return state.find_attribute_for_id(id); };

    // A perf header takes 8 bytes, so a record of that size or less has no body to decode.
    if (header.size > 8) {
        switch (header.type) {
            case PERF_RECORD_MMAP:
            // The first four words are the pid and tid, the address, the length and the page
            // offset; they are read only to reach the filename behind them.
            case PERF_RECORD_MMAP2: {
                (void)words.read_word();
                (void)words.read_word();
                (void)words.read_word();
                (void)words.read_word();
                if (header.type == PERF_RECORD_MMAP2) {
                    // maj/min, ino and generation, or in the build-id form
                    // (misc bit 14) its size and up to 20 bytes: three words
                    // either way; then prot and flags.
                    (void)words.read_word();
                    (void)words.read_word();
                    (void)words.read_word();
                    (void)words.read_word();
                }
                const std::string filename = ds::perf::read_packed_string(words);
                // The reads follow the layout of the record, because the words are a forward
                // cursor: the trailer is taken after the filename has been consumed.
                const decoded_sample_id_t trailer = ds::perf::extract_sample_id(common, lookup, words);
                if (filename == "[kernel.kallsyms]_text") {
                    // The kernel's own mapping carries no time worth sorting by.
                    entry.rule = rule_t::untimed;
                    // The CPU is still kept, since the apply step indexes the record under it even
                    // without a time.
                    entry.cpu = record_cpu(trailer, device_no);
                } else {
                    trailer_time(entry, trailer, device_no);
                }
                break;
            }
            case PERF_RECORD_LOST: {
                (void)words.read_word();
                (void)words.read_word();
                // Words left after the id and the lost count are the trailer. Without them the
                // record tells neither CPU nor time, so it falls back to the device number and
                // that device's last timestamp.
                if (words.has_word()) {
                    trailer_time(entry, ds::perf::extract_sample_id(common, lookup, words), device_no);
                } else {
                    entry.rule = rule_t::device_last;
                    entry.cpu = device_no;
                }
                break;
            }
            case PERF_RECORD_COMM: {
                const std::uint64_t pid_tid = words.read_word();
                std::string comm = ds::perf::read_packed_string(words);
                const decoded_sample_id_t trailer = ds::perf::extract_sample_id(common, lookup, words);
                // The name is kept for the tracker only with a time that was really sampled on
                // perf's default clock; with use_clockid the time belongs to a clock the attribute
                // chose.
                if (trailer.attribute != nullptr && (trailer.attribute->sample_type & PERF_SAMPLE_TIME) != 0 &&
                    (trailer.attribute->flag_bits & perf_attr_flag::bit(perf_attr_flag::use_clockid)) == 0) {
                    const auto pid = static_cast<std::int32_t>(pid_tid);
                    const auto tid = static_cast<std::int32_t>(pid_tid >> 32);
                    // The low half of the word is the pid and the high half the tid. Pid 120 with
                    // tid 121 gives 121, pid 120 with tid 0 gives 120, and a negative half, such
                    // as pid -1, gives 0.
                    const std::int32_t thread = (pid < 0 || tid < 0) ? 0 : (tid == 0 ? pid : tid);
                    entry.comm.emplace(perf_record_entry_t::comm_t{static_cast<std::uint32_t>(thread), trailer.time,
                                                                   std::move(comm)});
                }
                trailer_time(entry, trailer, device_no);
                break;
            }
            case PERF_RECORD_EXIT:
            case PERF_RECORD_FORK: {
                (void)words.read_word();
                (void)words.read_word();
                const std::uint64_t time = words.read_word();
                const decoded_sample_id_t trailer = ds::perf::extract_sample_id(common, lookup, words);
                // The body's time is used even where the trailer has one too.
                own_time(entry, record_cpu(trailer, device_no), trailer.attribute, time);
                break;
            }
            case PERF_RECORD_THROTTLE:
            case PERF_RECORD_UNTHROTTLE: {
                const std::uint64_t time = words.read_word();
                const std::uint64_t id = words.read_word();
                (void)words.read_word();
                const perf_event_attr* attribute = nullptr;
                std::uint32_t cpu = device_no;
                if (words.has_word()) {
                    const decoded_sample_id_t trailer = ds::perf::extract_sample_id(common, lookup, words);
                    attribute = trailer.attribute;
                    cpu = record_cpu(trailer, device_no);
                } else {
                    // With no trailer to name the event, the id from the record's body finds the
                    // attribute, and the CPU stays the device number.
                    attribute = state.find_attribute_for_id(id);
                }
                own_time(entry, cpu, attribute, time);
                break;
            }
            case PERF_RECORD_READ: {
                // The trailer is decoded from a copy of the cursor, because it supplies the
                // read_format and id needed to parse the values that stand before it. The body can
                // then still be read from its first word.
                perf_record_words_t trailer_words = words;
                const decoded_sample_id_t trailer = ds::perf::extract_sample_id(common, lookup, trailer_words);
                if (trailer.attribute == nullptr) {
                    // The rule stays at its default here; the flag makes the apply step log the
                    // record.
                    entry.read_without_attribute = true;
                    break;
                }
                (void)words.read_word();
                (void)ds::perf::read_read_format_values("perf_record_read", trailer.attribute->read_format, trailer.id,
                                                        true, words);
                // The record is timed only if the words left can hold the trailer that sample_type
                // calls for. Otherwise it keeps the default rule, though its start and size are
                // still filled in below.
                if (words.words_left() >= ds::perf::sample_id_word_count(trailer.attribute->sample_type)) {
                    trailer_time(entry, trailer, device_no);
                }
                break;
            }
            case PERF_RECORD_SAMPLE: {
                // Only where the sample belongs matters here; its call chain
                // and registers are read, not kept.
                const ds::perf::sample_placement_t sample = ds::perf::place_perf_sample(common, lookup, words);
                entry.rule = rule_t::sampled;
                entry.cpu = (sample.attribute->sample_type & PERF_SAMPLE_CPU) != 0 ? sample.cpu : device_no;
                entry.time = sample.time;
                entry.attribute = sample.attribute;
                break;
            }
            case PERF_RECORD_AUX: {
                const std::uint64_t aux_offset = words.read_word();
                const std::uint64_t aux_size = words.read_word();
                const std::uint64_t flags = words.read_word();
                trailer_time(entry, ds::perf::extract_sample_id(common, lookup, words), device_no);
                // Kept beside the time rule, so that the apply step can index the aux data under
                // the same time and CPU as the record.
                entry.aux.emplace(perf_record_entry_t::aux_t{aux_offset, aux_size, flags});
                break;
            }
            case PERF_RECORD_ITRACE_START:
            case PERF_RECORD_LOST_SAMPLES:
            case PERF_RECORD_SWITCH_CPU_WIDE:
                (void)words.read_word();
                trailer_time(entry, ds::perf::extract_sample_id(common, lookup, words), device_no);
                break;
            case PERF_RECORD_SWITCH:
                trailer_time(entry, ds::perf::extract_sample_id(common, lookup, words), device_no);
                break;
            case kernel_symbols_record_type:
                // This record carries symbol data rather than a timed event, so it sets no rule;
                // the bytes are parsed as text in the apply step.
                entry.kernel_symbols.emplace(ds::perf::read_raw_bytes(words));
                break;
            default:
                break;
        }
    }
    // skip_perf_record: whatever the record has beyond the fields used.
    words.skip_remaining();
    // Taken after the skip, so the size covers the words that no case has read as well.
    const std::size_t end = words.offset();
    // A record has to move the offset forward, or a caller looping over the block would not get
    // on, and it has to end within the block's length.
    CORLITH_CHECK(end > start);
    const std::uint64_t record_offset_in_block = start;
    const std::uint64_t record_size_in_bytes = end - start;
    CORLITH_CHECK((record_offset_in_block + record_size_in_bytes) <= block_length);
    entry.start = start;
    entry.size = record_size_in_bytes;
    return end;
}

void apply_perf_ring_buffer_record(vm_event_consumer_and_state_t& state, ds::perf::last_timestamp_map_t& last,
                                   const state::frame_address& frame, std::uint64_t block_offset_in_frame,
                                   std::uint32_t device_no, const perf_record_entry_t& entry) {
    if (entry.read_without_attribute) {
        CORLITH_LOG(debug) << "Found PERF_RECORD_READ event without matching attribute. Ignoring";
    }
    // Thread names and kernel symbols are applied before the rule is looked at, because the none
    // rule returns early and would otherwise lose them.
    if (entry.comm) {
        state.tracker.observe_sync_thread_comm(entry.comm->thread, entry.comm->time, entry.comm->name);
    }
    if (entry.kernel_symbols) {
        const std::vector<std::uint8_t>& text = *entry.kernel_symbols;
        state.parse_kernel_symbols({reinterpret_cast<const char*>(text.data()), text.size()});
    }
    timestamp_tuple_t t;
    bool track = true;
    switch (entry.rule) {
        case rule_t::none:
            return;
        case rule_t::untimed:
            track = false;
            break;
        case rule_t::sampled:
            t = ds::perf::perf_record_timestamp(last, entry.cpu, entry.time, entry.attribute);
            break;
        case rule_t::own_field:
            t = ds::perf::perf_record_timestamp_for_id(last, entry.cpu, entry.attribute, entry.time);
            break;
        case rule_t::device_last: {
            const auto found = last.find(device_no);
            // A device with no timestamp so far gets a default tuple.
            t = found == last.end() ? timestamp_tuple_t{} : found->second;
            break;
        }
    }
    // A failed entry still goes through the timestamp lookup above, but stops here, before it
    // reaches the clock tracker or the index.
    if (entry.failed) {
        return;
    }
    // Untimed records and tuples without a clock source bypass the tracker; for the others its
    // result replaces the raw timestamp.
    if (track && t.clock_source != clock_source_t::none) {
        t = state.tracker.track_clock_timestamp(t.clock_source, t.timestamp);
    }
    // The entry's start counts from its block, so the block's place in the frame is added: a block
    // at 100 and a start of 24 give 124.
    state.frame_index.add_record_run(frame, state::record_address_t{block_offset_in_frame + entry.start, entry.size},
                                     state.vm_uid, t, entry.cpu);
    // Uses t as it stands after tracking, so the aux row and the record's own row agree on the
    // time.
    if (entry.aux) {
        state.frame_index.add_aux_record(state.vm_uid, entry.cpu, t, entry.aux->offset, entry.aux->size,
                                         entry.aux->flags);
    }
}

}  // namespace corlith::jubrelformat::pass_one
