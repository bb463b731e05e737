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

constexpr std::uint32_t kernel_symbols_record_type = 0x8001;

struct indexed_t {
    timestamp_tuple_t timestamp;
    std::uint32_t cpu = 0;
    /// Whether the time still has to go through the timestamp tracker.
    bool track = true;
};

std::uint32_t record_cpu(const decoded_sample_id_t& trailer, std::uint32_t device_no) {
    return trailer.attribute != nullptr && (trailer.attribute->sample_type & PERF_SAMPLE_CPU) != 0 ? trailer.cpu
                                                                                                   : device_no;
}

indexed_t trailer_time(const decoded_sample_id_t& trailer, perf_block_context_t& context) {
    const std::uint32_t cpu = record_cpu(trailer, context.device_no);
    return {ds::perf::perf_record_timestamp(context.last_timestamps, cpu, trailer.time, trailer.attribute), cpu};
}

}  // namespace

std::size_t parse_perf_ring_buffer_record(std::uint64_t common, vm_event_consumer_and_state_t& state,
                                          std::span<const std::uint8_t> block, std::size_t offset,
                                          perf_block_context_t& context) {
    const std::size_t start = offset;
    const std::uint64_t header_word = ds::perf::read_packed_int_or_throw_a("perf_data.record.value", block, offset);
    const ds::perf::perf_record_header_t header = ds::perf::decode_perf_record_header(header_word);
    const std::uint64_t word_count = header.word_count();
    perf_record_words_t words(block, offset, word_count > 0 ? word_count - 1 : 0);
    const ds::perf::attribute_lookup_t lookup = [&state](std::uint64_t id) { return state.find_attribute_for_id(id); };

    std::optional<indexed_t> indexed;
    std::optional<std::pair<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>>> aux;
    if (header.size > 8) {
        switch (header.type) {
            case PERF_RECORD_MMAP:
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
                const decoded_sample_id_t trailer = ds::perf::extract_sample_id(common, lookup, words);
                if (filename == "[kernel.kallsyms]_text") {
                    // The kernel's own mapping carries no time worth sorting by.
                    indexed = indexed_t{timestamp_tuple_t{}, record_cpu(trailer, context.device_no), false};
                } else {
                    indexed = trailer_time(trailer, context);
                }
                break;
            }
            case PERF_RECORD_LOST: {
                (void)words.read_word();
                (void)words.read_word();
                if (words.has_word()) {
                    indexed = trailer_time(ds::perf::extract_sample_id(common, lookup, words), context);
                } else {
                    const auto last = context.last_timestamps.find(context.device_no);
                    indexed = indexed_t{last == context.last_timestamps.end() ? timestamp_tuple_t{} : last->second,
                                        context.device_no};
                }
                break;
            }
            case PERF_RECORD_COMM: {
                const std::uint64_t pid_tid = words.read_word();
                const std::string comm = ds::perf::read_packed_string(words);
                const decoded_sample_id_t trailer = ds::perf::extract_sample_id(common, lookup, words);
                if (trailer.attribute != nullptr && (trailer.attribute->sample_type & PERF_SAMPLE_TIME) != 0 &&
                    (trailer.attribute->flag_bits & perf_attr_flag::bit(perf_attr_flag::use_clockid)) == 0) {
                    const auto pid = static_cast<std::int32_t>(pid_tid);
                    const auto tid = static_cast<std::int32_t>(pid_tid >> 32);
                    const std::int32_t thread = (pid < 0 || tid < 0) ? 0 : (tid == 0 ? pid : tid);
                    state.tracker.observe_sync_thread_comm(static_cast<std::uint32_t>(thread), trailer.time, comm);
                }
                indexed = trailer_time(trailer, context);
                break;
            }
            case PERF_RECORD_EXIT:
            case PERF_RECORD_FORK: {
                (void)words.read_word();
                (void)words.read_word();
                const std::uint64_t time = words.read_word();
                const decoded_sample_id_t trailer = ds::perf::extract_sample_id(common, lookup, words);
                const std::uint32_t cpu = record_cpu(trailer, context.device_no);
                indexed = indexed_t{
                    ds::perf::perf_record_timestamp_for_id(context.last_timestamps, cpu, trailer.attribute, time), cpu};
                break;
            }
            case PERF_RECORD_THROTTLE:
            case PERF_RECORD_UNTHROTTLE: {
                const std::uint64_t time = words.read_word();
                const std::uint64_t id = words.read_word();
                (void)words.read_word();
                const perf_event_attr* attribute = nullptr;
                std::uint32_t cpu = context.device_no;
                if (words.has_word()) {
                    const decoded_sample_id_t trailer = ds::perf::extract_sample_id(common, lookup, words);
                    attribute = trailer.attribute;
                    cpu = record_cpu(trailer, context.device_no);
                } else {
                    attribute = state.find_attribute_for_id(id);
                }
                indexed = indexed_t{
                    ds::perf::perf_record_timestamp_for_id(context.last_timestamps, cpu, attribute, time), cpu};
                break;
            }
            case PERF_RECORD_READ: {
                perf_record_words_t trailer_words = words;
                const decoded_sample_id_t trailer = ds::perf::extract_sample_id(common, lookup, trailer_words);
                if (trailer.attribute == nullptr) {
                    CORLITH_LOG(debug) << "Found PERF_RECORD_READ event without matching attribute. Ignoring";
                    break;
                }
                (void)words.read_word();
                (void)ds::perf::read_read_format_values("perf_record_read", trailer.attribute->read_format, trailer.id,
                                                        true, words);
                if (words.words_left() >= ds::perf::sample_id_word_count(trailer.attribute->sample_type)) {
                    indexed = trailer_time(trailer, context);
                }
                break;
            }
            case PERF_RECORD_SAMPLE: {
                const ds::perf::decoded_sample_t sample = ds::perf::decode_perf_sample(common, lookup, words);
                const std::uint32_t cpu =
                    (sample.attribute->sample_type & PERF_SAMPLE_CPU) != 0 ? sample.cpu : context.device_no;
                indexed = indexed_t{
                    ds::perf::perf_record_timestamp(context.last_timestamps, cpu, sample.time, sample.attribute), cpu};
                break;
            }
            case PERF_RECORD_AUX: {
                const std::uint64_t aux_offset = words.read_word();
                const std::uint64_t aux_size = words.read_word();
                const std::uint64_t flags = words.read_word();
                indexed = trailer_time(ds::perf::extract_sample_id(common, lookup, words), context);
                aux.emplace(flags, std::make_pair(aux_offset, aux_size));
                break;
            }
            case PERF_RECORD_ITRACE_START:
            case PERF_RECORD_LOST_SAMPLES:
            case PERF_RECORD_SWITCH_CPU_WIDE:
                (void)words.read_word();
                indexed = trailer_time(ds::perf::extract_sample_id(common, lookup, words), context);
                break;
            case PERF_RECORD_SWITCH:
                indexed = trailer_time(ds::perf::extract_sample_id(common, lookup, words), context);
                break;
            case kernel_symbols_record_type: {
                const std::vector<std::uint8_t> text = ds::perf::read_raw_bytes(words);
                state.parse_kernel_symbols({reinterpret_cast<const char*>(text.data()), text.size()});
                break;
            }
            default:
                break;
        }
    }
    // skip_perf_record: whatever the record has beyond the fields used.
    words.skip_remaining();
    const std::size_t end = words.offset();
    CORLITH_CHECK(end > start);
    const std::uint64_t record_offset_in_block = start;
    const std::uint64_t record_size_in_bytes = end - start;
    const std::uint64_t block_length = context.block_length;
    CORLITH_CHECK((record_offset_in_block + record_size_in_bytes) <= block_length);
    if (indexed) {
        timestamp_tuple_t t = indexed->timestamp;
        if (indexed->track && t.clock_source != clock_source_t::none) {
            t = state.tracker.track_clock_timestamp(t.clock_source, t.timestamp);
        }
        state.frame_index.add_record_run(
            context.frame, state::record_address_t{context.block_offset_in_frame + start, record_size_in_bytes},
            state.vm_uid, t, indexed->cpu);
        if (aux) {
            state.frame_index.add_aux_record(state.vm_uid, indexed->cpu, t, aux->second.first, aux->second.second,
                                             aux->first);
        }
    }
    return end;
}

}  // namespace corlith::jubrelformat::pass_one
