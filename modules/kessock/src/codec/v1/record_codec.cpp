/*
 * Turns the bytes of one record into one of the structs of decoded_record_t. decode_record()
 * fetches the body through the index entry, and decode_record_body() reads the common prefix,
 * checks it against the index and hands the rest to the decoder for that type.
 * record_decoder_state_t links the records of a capture: it holds the last raw counter values and
 * the task and reason of a core. Records must therefore be decoded in capture order with one
 * state, since differences and task attribution depend on what came before.
 */
#include "kessock/codec/v1/record_codec.h"

#include <stdexcept>

#include "core/assertion.h"

namespace corlith::kessock::codec::v1 {
namespace {

/// A sample names the task its core runs: a new task clears the reason.
core_state_t& note_sample_task(record_decoder_state_t& state, std::uint32_t core, std::uint32_t task_id) {
    // try_emplace leaves an existing entry alone, so after a switch to task 3 with reason 2 a
    // sample of task 3 still reports 2, while a sample of task 4 reports 0.
    const auto [it, inserted] = state.core_states.try_emplace(core, core_state_t{task_id, 0});
    if (!inserted && it->second.task_id != task_id) {
        it->second = core_state_t{task_id, 0};
    }
    return it->second;
}

core_state_t current_state(const record_decoder_state_t& state, std::uint32_t core) {
    const auto it = state.core_states.find(core);
    return it == state.core_states.end() ? core_state_t{} : it->second;
}

void insert_value(record_sample_t& sample, capture::v1::counter_key_t key, std::uint64_t value) {
    // A key may occur once per sample: emplace keeps the first value and the check then fails. The
    // variable's name is part of the failure text.
    const bool inserted = sample.values.emplace(key, value).second;
    CORLITH_CHECK(inserted);
}

}  // namespace

record_decoder_state_t make_record_decoder_state(const header_data_t& header, const capture::v1::record_index_t& index,
                                                 const known_cpu_catalog_t& cpus) {
    // decode_record_body() refuses entries earlier than this, so the first index entry must carry
    // the earliest timestamp.
    const std::uint64_t first = index.entries.empty() ? 0 : index.entries.front().timestamp;
    return record_decoder_state_t(header, capture::v1::make_counter_map(header, cpus), first);
}

std::uint32_t read_task_id(const record_decoder_state_t& state, kessock_byte_reader_t& body) {
    // Without tasks the field is missing from the body, so nothing may be read; a wrong decision
    // here shifts the fields after it. task_count is the stored count, which can be larger than
    // the list of valid tasks.
    return state.header.task_count != 0 ? body.read_u32() : 0;
}

record_sample_t decode_counter_sample(record_decoder_state_t& state, std::uint64_t time, std::uint32_t core,
                                      kessock_byte_reader_t& body, bool with_pc) {
    // The number of raw values comes from this core's event_types, so an unknown core leaves the
    // body unreadable and is refused before any state changes.
    if (core >= state.header.cores.size()) {
        throw std::out_of_range("invalid vector subscript");
    }
    const core_entry_t& entry = state.header.cores[core];
    record_sample_t sample;
    sample.time = time;
    sample.core = core;
    sample.task_id = read_task_id(state, body);
    const std::uint32_t custom_count = state.header.series_count != 0 ? body.read_u32() : 0;
    if (with_pc) {
        sample.pc = body.read_target_word();
    }
    sample.reason = note_sample_task(state, core, sample.task_id).reason;
    auto& previous = state.previous_raw_values[core];
    for (std::uint32_t slot = 0; slot < entry.event_types.size(); ++slot) {
        const std::uint64_t raw = body.read_u64();
        const capture::v1::counter_key_t key = state.counter_map.pmu_series_key(core, slot);
        auto& last = previous[slot];
        // Counters are cumulative. The baseline starts at 0, so raw values 40 and then 100 yield
        // 40 and 60. Unsigned subtraction wraps: 1 after 2 gives 2^64 - 1.
        const std::uint64_t value = raw - last;
        last = raw;
        insert_value(sample, key, value);
    }
    for (std::uint32_t i = 0; i < custom_count; ++i) {
        const std::uint32_t series = body.read_u32();
        const std::uint64_t value = body.read_u64();
        insert_value(sample, state.counter_map.custom_series_key(series), value);
    }
    return sample;
}

record_context_switch_t decode_context_switch(record_decoder_state_t& state, std::uint64_t time, std::uint32_t core,
                                              kessock_byte_reader_t& body) {
    record_context_switch_t result;
    result.time = time;
    result.core = core;
    // Unlike read_task_id(), this does not look at task_count: a switch carries its task even when
    // the header counts none.
    result.task_id = body.read_u32();
    switch (body.read_u8()) {
        case 0: result.reason = static_cast<std::uint32_t>(kessock_switch_reason_t::scheduled); break;
        case 1: result.reason = static_cast<std::uint32_t>(kessock_switch_reason_t::wait_io); break;
        default: CORLITH_FAIL("Invalid context switch reason code");
    }
    // Stored after the code has been accepted, so an invalid reason leaves the state as it was.
    // The stored value is the enumerator, not the code: code 1 is kept as 2.
    state.core_states[core] = core_state_t{result.task_id, result.reason};
    return result;
}

record_sample_t decode_custom_counter_value(record_decoder_state_t& state, std::uint64_t time, std::uint32_t core,
                                            kessock_byte_reader_t& body) {
    record_sample_t sample;
    sample.time = time;
    sample.core = core;
    sample.task_id = read_task_id(state, body);
    const std::uint32_t series = body.read_u32();
    const std::uint64_t value = body.read_u64();
    sample.reason = note_sample_task(state, core, sample.task_id).reason;
    insert_value(sample, state.counter_map.custom_series_key(series), value);
    return sample;
}

record_annotation_t decode_annotation(record_decoder_state_t& state, std::uint64_t time,
                                      kessock_byte_reader_t& body) {
    record_annotation_t result;
    result.time = time;
    result.task_id = read_task_id(state, body);
    const std::uint64_t length = body.read_target_word();
    result.channel = body.read_u32();
    result.group = body.read_u32();
    result.colour = body.read_u32();
    result.type = body.read_u8();
    const auto text = body.take_bytes(length);
    std::size_t used = text.size();
    // Padding NULs at the end are dropped, NULs inside the text stay. Testing `used` first keeps
    // the index valid when the text is empty or nothing but NULs.
    while (used != 0 && text[used - 1] == 0) {
        --used;
    }
    result.text = std::string_view(reinterpret_cast<const char*>(text.data()), used);
    return result;
}

record_core_activity_t decode_core_activity(record_decoder_state_t& state, std::uint64_t time, std::uint32_t core,
                                            kessock_byte_reader_t& body) {
    record_core_activity_t result;
    result.time = time;
    result.core = core;
    result.idle = body.read_u8() != 0;
    // An idle record reports the default task and reason but leaves core_states untouched, so the
    // next busy record names the last known task again.
    if (!result.idle) {
        const core_state_t now = current_state(state, core);
        result.task_id = now.task_id;
        result.reason = now.reason;
    }
    return result;
}

record_pc_sample_t decode_pc_sample(record_decoder_state_t& state, std::uint64_t time, std::uint32_t core,
                                    kessock_byte_reader_t& body) {
    record_pc_sample_t result;
    result.time = time;
    result.core = core;
    result.pc = body.read_target_word();
    // The record has no task field; the answer rests on earlier switches and samples of this core.
    const core_state_t now = current_state(state, core);
    result.task_id = now.task_id;
    result.reason = now.reason;
    return result;
}

record_pmu_event_value_t decode_pmu_event_value(record_decoder_state_t& state, std::uint64_t time, std::uint32_t core,
                                                kessock_byte_reader_t& body) {
    record_pmu_event_value_t result;
    result.time = time;
    result.core = core;
    const std::uint32_t event_type = body.read_u32();
    result.value = body.read_u64();
    result.counter_key = state.counter_map.pmu_event_type_key(core, event_type);
    return result;
}

decoded_record_t decode_record_body(record_decoder_state_t& state, const capture::v1::record_index_entry_t& entry,
                                    kessock_byte_reader_t body) {
    const auto type = static_cast<kessock_record_type_t>(body.read_u32());
    const std::uint32_t core = body.read_u32();
    const std::uint64_t timestamp = body.read_u64();
    const kessock_timestamp_t frame_timestamp{entry.timestamp};
    // The body may repeat the indexed timestamp or hold the use_last_timestamp marker. That is why
    // the time is taken from the index entry and not from the body.
    CORLITH_CHECK((codec::v1::kessock_timestamp_t(timestamp) == frame_timestamp) ||
                  (codec::v1::kessock_timestamp_t(timestamp) == codec::v1::kessock_timestamp_t::use_last_timestamp));
    const kessock_timestamp_t first_timestamp{state.first_timestamp};
    CORLITH_CHECK(frame_timestamp >= first_timestamp);
    // The record keeps its target ticks; the capture's one time base is
    // applied once when times are written.
    const std::uint64_t time = entry.timestamp;
    switch (type) {
        case kessock_record_type_t::counter_sample: return decode_counter_sample(state, time, core, body, false);
        case kessock_record_type_t::counter_sample_with_pc: return decode_counter_sample(state, time, core, body, true);
        case kessock_record_type_t::context_switch: return decode_context_switch(state, time, core, body);
        case kessock_record_type_t::custom_counter_value: return decode_custom_counter_value(state, time, core, body);
        case kessock_record_type_t::annotation: return decode_annotation(state, time, body);
        case kessock_record_type_t::core_activity: return decode_core_activity(state, time, core, body);
        case kessock_record_type_t::pc_sample: return decode_pc_sample(state, time, core, body);
        case kessock_record_type_t::pmu_event_value: return decode_pmu_event_value(state, time, core, body);
        case kessock_record_type_t::warning: {
            const std::uint32_t warning_type = body.read_u32();
            // The type takes the upper 32 bits and the core the lower: type 4 on core 6 gives
            // 0x400000006. Widening first is needed because a 32-bit value cannot be shifted by
            // 32.
            return record_warning_t{time, (std::uint64_t{warning_type} << 32) | core};
        }
    }
    CORLITH_FAIL("Unexpected kessock_record_type_t");
}

decoded_record_t decode_record(record_decoder_state_t& state, recordbuffer::record_buffer_t& buffer,
                               const capture::v1::record_index_entry_t& entry) {
    // read_record() continues from the buffer's position, so the seek has to come first.
    buffer.seek(entry.position);
    return decode_record_body(state, entry, buffer.read_record(entry.length));
}

}  // namespace corlith::kessock::codec::v1
