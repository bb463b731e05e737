#pragma once

// The records of a kessock.raw data area: a 16-byte body header (type, core,
// timestamp) and a payload per type, decoded in time order with a little
// state per core (the task it runs, the last raw PMU values).

#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "kessock/capture/v1/counter_map.h"
#include "kessock/capture/v1/processor.h"
#include "kessock/codec/v1/byte_reader.h"
#include "kessock/codec/v1/header_data.h"
#include "kessock/recordbuffer/record_buffer.h"

namespace corlith::kessock::codec::v1 {

enum class kessock_record_type_t : std::uint32_t {
    counter_sample = 1,
    counter_sample_with_pc = 2,
    context_switch = 3,
    custom_counter_value = 4,
    annotation = 5,
    core_activity = 6,
    pc_sample = 7,
    pmu_event_value = 8,
    warning = 9,
};

enum class kessock_timestamp_t : std::uint64_t { use_last_timestamp = ~std::uint64_t{0} };

/// Context switch reasons as the database keeps them: the file's 0 is
/// scheduled (0), its 1 waiting for I/O (2).
enum class kessock_switch_reason_t : std::uint32_t { scheduled = 0, wait_io = 2 };

/// Times below are target ticks, the index entry's timestamp.
struct record_sample_t {
    std::unordered_map<capture::v1::counter_key_t, std::uint64_t> values;
    std::uint64_t time = 0;
    std::uint64_t pc = 0;
    std::uint32_t core = 0;
    std::uint32_t task_id = 0;
    std::uint32_t reason = 0;
};

struct record_context_switch_t {
    std::uint64_t time = 0;
    std::uint32_t core = 0;
    std::uint32_t task_id = 0;
    std::uint32_t reason = 0;
};

struct record_annotation_t {
    enum class type_t : std::uint8_t { channel_text = 0, marker = 1, name_channel = 2, name_group = 3 };
    /// A view into the file, without trailing NUL bytes.
    std::string_view text;
    std::uint64_t time = 0;
    std::uint32_t task_id = 0;
    std::uint32_t channel = 0;
    std::uint32_t group = 0;
    std::uint32_t colour = 0;
    /// The stored byte; values beyond the named ones are kept as they are.
    std::uint8_t type = 0;
};

struct record_core_activity_t {
    std::uint64_t time = 0;
    std::uint32_t core = 0;
    std::uint32_t task_id = 0;
    std::uint32_t reason = 0;
    bool idle = false;
};

struct record_pc_sample_t {
    std::uint64_t time = 0;
    std::uint64_t pc = 0;
    std::uint32_t core = 0;
    std::uint32_t task_id = 0;
    std::uint32_t reason = 0;
};

struct record_pmu_event_value_t {
    std::uint64_t time = 0;
    std::uint32_t core = 0;
    capture::v1::counter_key_t counter_key = 0;
    std::uint64_t value = 0;
};

struct record_warning_t {
    enum class type_t : std::uint32_t {
        data_lost = 0,
        timer_overflow = 1,
        itm_warning = 3,
        invalid_core = 4,
        decode_error = 5,
    };
    std::uint64_t time = 0;
    /// Warning type * 2^32 + core.
    std::uint64_t packed = 0;
};

using decoded_record_t = std::variant<record_sample_t, record_context_switch_t, record_annotation_t,
                                      record_core_activity_t, record_pc_sample_t, record_pmu_event_value_t,
                                      record_warning_t>;

struct core_state_t {
    std::uint32_t task_id = 0;
    std::uint32_t reason = 0;
};

/// The decoding state of one capture; records must be decoded in index order.
struct record_decoder_state_t {
    record_decoder_state_t(const header_data_t& header, capture::v1::counter_map_t counter_map,
                           std::uint64_t first_timestamp)
        : header(header), first_timestamp(first_timestamp), counter_map(std::move(counter_map)) {}

    const header_data_t& header;
    /// The timestamp of the first index entry (0 for an empty index).
    std::uint64_t first_timestamp = 0;
    capture::v1::counter_map_t counter_map;
    std::unordered_map<std::uint32_t, core_state_t> core_states;
    /// Core -> event slot -> last raw value.
    std::unordered_map<std::uint32_t, std::unordered_map<std::uint32_t, std::uint64_t>> previous_raw_values;
};

/// The state for decoding `index`, with the counter map of `header` over `cpus`.
[[nodiscard]] record_decoder_state_t make_record_decoder_state(const header_data_t& header,
                                                               const capture::v1::record_index_t& index,
                                                               const known_cpu_catalog_t& cpus);

/// `read_task_id`: the u32 task id when the header has tasks, else 0 unread.
[[nodiscard]] std::uint32_t read_task_id(const record_decoder_state_t& state, kessock_byte_reader_t& body);

// The decoders, each given the body reader positioned after the header.
[[nodiscard]] record_sample_t decode_counter_sample(record_decoder_state_t& state, std::uint64_t time,
                                                    std::uint32_t core, kessock_byte_reader_t& body, bool with_pc);
[[nodiscard]] record_context_switch_t decode_context_switch(record_decoder_state_t& state, std::uint64_t time,
                                                            std::uint32_t core, kessock_byte_reader_t& body);
[[nodiscard]] record_sample_t decode_custom_counter_value(record_decoder_state_t& state, std::uint64_t time,
                                                          std::uint32_t core, kessock_byte_reader_t& body);
[[nodiscard]] record_annotation_t decode_annotation(record_decoder_state_t& state, std::uint64_t time,
                                                    kessock_byte_reader_t& body);
[[nodiscard]] record_core_activity_t decode_core_activity(record_decoder_state_t& state, std::uint64_t time,
                                                          std::uint32_t core, kessock_byte_reader_t& body);
[[nodiscard]] record_pc_sample_t decode_pc_sample(record_decoder_state_t& state, std::uint64_t time,
                                                  std::uint32_t core, kessock_byte_reader_t& body);
[[nodiscard]] record_pmu_event_value_t decode_pmu_event_value(record_decoder_state_t& state, std::uint64_t time,
                                                              std::uint32_t core, kessock_byte_reader_t& body);

/// Reads the body header of `body` (the whole record body of `entry`), checks
/// its timestamp against the entry and dispatches on the record type.
[[nodiscard]] decoded_record_t decode_record_body(record_decoder_state_t& state,
                                                  const capture::v1::record_index_entry_t& entry,
                                                  kessock_byte_reader_t body);

/// Takes the body of `entry` from `buffer` and decodes it.
[[nodiscard]] decoded_record_t decode_record(record_decoder_state_t& state, recordbuffer::record_buffer_t& buffer,
                                             const capture::v1::record_index_entry_t& entry);

}  // namespace corlith::kessock::codec::v1
