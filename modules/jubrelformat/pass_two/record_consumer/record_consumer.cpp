/*
 * Decodes the frames of a capture and turns some of their records into events for a sink: counter
 * values, thread maps and properties, and cores going online or offline. The first byte of a frame
 * selects the decoder, which then reads field after field. Proc and summary records carry no
 * overall length, so even unused fields must be read in exact order to reach the next record.
 * Embedded perf records go to the perf parser instead. Times pass through the time mapper on their
 * way to the sink. Block counters can also arrive one record at a time, with their context kept
 * between calls.
 */
#include "jubrelformat/pass_two/record_consumer/record_consumer.h"

#include <linux/perf_event.h>

#include <stdexcept>
#include <string_view>
#include <utility>

#include "core/assertion.h"
#include "core/codec/codec_exception.h"
#include "core/types/build_id.h"

namespace corlith::jubrelformat::pass_two {

namespace {

using pass_one::frame_reader_t;

// These are the values of a frame's first byte that decode_capture_frame accepts; it rejects
// others with an exception.
constexpr std::uint8_t summary_frame = 1;
constexpr std::uint8_t block_counter_frame = 5;
constexpr std::uint8_t external_frame = 10;
constexpr std::uint8_t proc_frame = 11;
constexpr std::uint8_t perf_data_frame = 12;
constexpr std::uint8_t spe_aux_frame = 14;
constexpr std::uint8_t perf_sync_thread_frame = 15;
constexpr std::uint8_t metadata_frame = 16;
// Holds a lone \n, a \r\n, a lone \r and a \n\r, so a transfer that rewrites line endings changes
// the text and decode_summary then refuses the capture.
constexpr std::string_view summary_canary = "1\n2\r\n3\r4\n\r5";

std::uint64_t read_u64_le(const char* context, frame_reader_t& reader) {
    // The low half needs a statement of its own, because C++ leaves open which operand of | is
    // evaluated first. Halves 1 and 2, in stream order, give 0x200000001.
    const std::uint64_t low = reader.read_u32(context);
    return low | (std::uint64_t{reader.read_u32(context)} << 32);
}

// One attribute field while the declared size still covers it.
template <typename T>
void skip_pea_field(frame_reader_t& reader, std::uint32_t& remaining, const char* name) {
    constexpr auto width = static_cast<std::uint32_t>(sizeof(T));
    // A shorter attribute simply ends early. With size 64, 56 bytes remain after type and size,
    // config1 uses up the last of them, and the fields from config2 on are not read.
    if (remaining == 0) {
        return;
    }
    // The declared size may end between two fields but not inside one. Size 70 leaves 6 bytes when
    // config2 needs 8, so the attribute is rejected.
    if (remaining < width) {
        throw codec_exception_t(codec_error_code_t::invalid_perf_event_attr, name);
    }
    for (std::uint32_t i = 0; i < width; ++i) {
        (void)reader.read_u8(name);
    }
    remaining -= width;
}

// Steps over a perf_event_attr whose length is given by its own size field, keeping none of it.
// The calls have to follow the order and widths of the struct's members, since the size may cut
// the list off after any of them.
void skip_pea(frame_reader_t& reader) {
    (void)reader.read_u32("proc.record.pea.type");
    const std::uint32_t size = reader.read_u32("proc.record.pea.size");
    // The size includes the type and size fields just read, 8 bytes together. A smaller value
    // would make the unsigned subtraction below wrap around to a huge count.
    if (size < 8) {
        throw codec_exception_t(codec_error_code_t::invalid_perf_event_attr, "proc.record.pea");
    }
    std::uint32_t remaining = size - 8;
    skip_pea_field<std::uint64_t>(reader, remaining, "proc.record.pea.config");
    skip_pea_field<std::uint64_t>(reader, remaining, "proc.record.pea.sample_period");
    skip_pea_field<std::uint64_t>(reader, remaining, "proc.record.pea.sample_type");
    skip_pea_field<std::uint64_t>(reader, remaining, "proc.record.pea.read_format");
    skip_pea_field<std::uint64_t>(reader, remaining, "proc.record.pea.flag_bits");
    skip_pea_field<std::uint32_t>(reader, remaining, "proc.record.pea.wakeup_watermark");
    skip_pea_field<std::uint32_t>(reader, remaining, "proc.record.pea.bp_type");
    skip_pea_field<std::uint64_t>(reader, remaining, "proc.record.pea.config1");
    skip_pea_field<std::uint64_t>(reader, remaining, "proc.record.pea.config2");
    skip_pea_field<std::uint64_t>(reader, remaining, "proc.record.pea.branch_sample_type");
    skip_pea_field<std::uint64_t>(reader, remaining, "proc.record.pea.sample_regs_user");
    skip_pea_field<std::uint32_t>(reader, remaining, "proc.record.pea.sample_stack_user");
    skip_pea_field<std::uint32_t>(reader, remaining, "proc.record.pea.clockid");
    skip_pea_field<std::uint64_t>(reader, remaining, "proc.record.pea.sample_regs_intr");
    skip_pea_field<std::uint32_t>(reader, remaining, "proc.record.pea.aux_watermark");
    skip_pea_field<std::uint16_t>(reader, remaining, "proc.record.pea.sample_max_stack");
    skip_pea_field<std::uint16_t>(reader, remaining, "proc.record.pea.reserved2");
    skip_pea_field<std::uint32_t>(reader, remaining, "proc.record.pea.aux_sample_size");
    skip_pea_field<std::uint32_t>(reader, remaining, "proc.record.pea.reserved3");
    // The known fields come to 120 bytes with type and size, so a declared size of 128 leaves 8
    // bytes of further fields to jump over. They must be present in the frame.
    if (remaining != 0) {
        if (remaining > reader.remaining()) {
            throw codec_exception_t(codec_error_code_t::invalid_perf_event_attr, "proc.record.pea");
        }
        reader.skip(remaining);
    }
}

// Tests the length alone, and reports a breach through the assertion macro rather than as a codec
// exception.
void check_build_id(const std::vector<std::uint8_t>& data) {
    if (data.size() > build_id_t::max_payload_size) {
        CORLITH_FAIL("data.size() <= max_payload_size");
    }
}

}  // namespace

// Decodes counter values in the layout that `read_format` selects. The first 64-bit word is the
// number of entries for a group and the counter value otherwise. The optional times follow it in
// both layouts, so they are read before the two cases part. `default_id` is used only for a single
// value.
ds::perf::read_format_values_t decode_read_format_value(const char* context, std::uint64_t read_format,
                                                        std::optional<std::uint64_t> default_id,
                                                        frame_reader_t& reader) {
    // The five flags of the format add up to 31. A higher bit could bring fields of unknown size,
    // after which the position in the stream would be lost.
    if (read_format >= 32) {
        throw codec_exception_t(codec_error_code_t::invalid_read_format, context);
    }
    ds::perf::read_format_values_t result;
    const std::uint64_t n = read_u64_le(context, reader);
    if ((read_format & PERF_FORMAT_TOTAL_TIME_ENABLED) != 0) {
        result.time_enabled = read_u64_le(context, reader);
    }
    if ((read_format & PERF_FORMAT_TOTAL_TIME_RUNNING) != 0) {
        result.time_running = read_u64_le(context, reader);
    }
    const bool lost = (read_format & PERF_FORMAT_LOST) != 0;
    if ((read_format & PERF_FORMAT_GROUP) != 0) {
        // A group needs ids to tell its entries apart. With GROUP and ID set and n = 2, four more
        // words follow as value, id, value, id; LOST adds a third word to each entry.
        if ((read_format & PERF_FORMAT_ID) == 0) {
            throw codec_exception_t(codec_error_code_t::invalid_read_format, context);
        }
        // The entries grow with what is read, never with the count.
        for (std::uint64_t i = 0; i < n; ++i) {
            ds::perf::read_format_value_t entry;
            entry.value = read_u64_le(context, reader);
            entry.id = read_u64_le(context, reader);
            if (lost) {
                entry.lost = read_u64_le(context, reader);
            }
            result.values.push_back(entry);
        }
        return result;
    }
    ds::perf::read_format_value_t entry;
    // Without GROUP the word read first was the counter value itself, not a count.
    entry.value = n;
    // An id in the stream takes precedence over the caller's default. Having neither is an error,
    // as the value could not be assigned to an event.
    if ((read_format & PERF_FORMAT_ID) != 0) {
        entry.id = read_u64_le(context, reader);
    } else if (default_id) {
        entry.id = *default_id;
    } else {
        throw codec_exception_t(codec_error_code_t::invalid_read_format, context);
    }
    if (lost) {
        entry.lost = read_u64_le(context, reader);
    }
    result.values.push_back(entry);
    return result;
}

record_consumer_t::record_consumer_t(perf_record_parser_t& perf, const pass_one::perf_attribute_table& attributes,
                                     capture::capture_version_code_t version, perf_time_mapper_t map_time,
                                     perf_event_sink_t sink)
    : perf_(perf), attributes_(attributes), version_(version), map_time_(std::move(map_time)), sink_(std::move(sink)) {}

// Compares with major.minor.0, so later patch levels of that minor count as well. Captures without
// an ordinary version get false for any question, so a negated result does not prove that a
// capture is older.
bool record_consumer_t::version_at_least(std::uint32_t major, std::uint32_t minor) const {
    const auto version_class = version_.version_class();
    if (version_class == capture::capture_version_class_t::unversioned ||
        version_class == capture::capture_version_class_t::large_number) {
        return false;
    }
    return version_.compare_version(major, minor, 0) >= 0;
}

void record_consumer_t::decode_perf_records(const state::frame_index_entry_t& entry,
                                            std::span<const std::uint8_t> records) {
    // The device number comes from the index entry here, whereas decode_perf_data reads it from
    // the frame itself.
    perf_.parse_block(entry.device_number, records);
}

// Takes block counter records one at a time. Offset 0 starts a new context; later records rely on
// the time, thread and core left by earlier calls, so they have to arrive in stream order. `core`
// is used only at offset 0, since a record with key 2 may have changed it afterwards.
void record_consumer_t::on_block_counter_record(std::uint32_t core, std::int64_t key, std::int64_t value,
                                                std::uint64_t offset) {
    if (offset == 0) {
        sub_frame_ = block_counter_context_t{};
        sub_frame_.core = core;
    }
    handle_block_counter_record(sub_frame_, static_cast<std::int32_t>(key), value);
}

// Keys 0, -1, 1 and 2 only change the context, and any other key is a counter that is sent out
// with that context. For example, key 0 with 5000, key 1 with 42 and key 77 with 9 give one event:
// value 9 for counter 77 of thread 42 at time 5000.
void record_consumer_t::handle_block_counter_record(block_counter_context_t& context, std::int32_t key,
                                                    std::int64_t value) {
    switch (key) {
        case 0:
        case -1:
            context.clock_source = key == 0 ? clock_source_t::monotonic_delta : clock_source_t::daemon;
            context.time = value;
            // A new time also drops the thread chosen before, so the counters that follow belong
            // to the core until key 1 picks a thread again.
            context.tid = 0;
            context.no_target = false;
            return;
        case 1:
            // With -1 the next counters get neither a thread nor a core. A value of 0 is
            // different: it clears the thread and leaves the counters on the core.
            if (value == -1) {
                context.tid = 0;
                context.no_target = true;
            } else {
                context.tid = static_cast<std::uint32_t>(value);
                context.no_target = false;
            }
            return;
        case 2:
            context.core = static_cast<std::uint32_t>(value);
            return;
        default:
            break;
    }
    counter_event_t<task_id_t> event;
    if (context.tid != 0) {
        // The stream names a thread without its process, so the pid stays empty.
        event.task = task_id_t{std::nullopt, thread_id_t{static_cast<std::int32_t>(context.tid)}};
    } else if (!context.no_target) {
        event.core = context.core;
    }
    event.key = counter_key_t{static_cast<std::uint32_t>(key), counter_key_kind_t::static_series};
    event.value = value;
    sink_(map_time_(timestamp_tuple_t{context.clock_source, static_cast<std::uint64_t>(context.time)}),
          std::move(event));
}

void record_consumer_t::decode_capture_frame(const state::frame_index_entry_t& /*entry*/,
                                             std::span<const std::uint8_t> frame) {
    const bool frame_iter = !frame.empty();
    // Has to come before frame.front(), which is undefined for an empty span. The reader then
    // starts at 1 to step over the type byte.
    CORLITH_CHECK(!!frame_iter);
    frame_reader_t reader(frame, 1);
    switch (frame.front()) {
        case summary_frame:
            decode_summary(reader);
            return;
        case block_counter_frame: {
            // A local context keeps a whole frame apart from `sub_frame_`, which belongs to the
            // record-by-record path.
            block_counter_context_t context;
            context.core = reader.read_u32_packed("block_counter.cpu");
            while (!reader.at_end()) {
                const auto key = static_cast<std::int32_t>(reader.read_i64("block_counter.record.key"));
                const std::int64_t value = reader.read_i64("block_counter.record.value");
                handle_block_counter_record(context, key, value);
            }
            return;
        }
        case external_frame:
            while (!reader.at_end()) {
                // Each -1 is followed by one more number and then possibly another pair. Any other
                // value in the first place ends the decoding, with the rest of the frame left
                // unread.
                if (reader.read_i64("external.fd") != -1) {
                    return;
                }
                if (reader.at_end()) {
                    return;
                }
                (void)reader.read_i64("external.fd");
            }
            return;
        case proc_frame:
            decode_proc(reader);
            return;
        case perf_data_frame:
            decode_perf_data(reader);
            return;
        case spe_aux_frame: {
            (void)reader.read_i64("spe_aux.device_no");
            (void)reader.read_i64("spe_aux.offset");
            const std::int64_t length = reader.read_i64("spe_aux.length");
            // The data bytes are not decoded here; the check only confirms that a non-negative
            // length fits into what is left of the frame.
            CORLITH_CHECK(length >= 0 && static_cast<std::uint64_t>(length) <= reader.remaining());
            return;
        }
        case perf_sync_thread_frame:
            (void)reader.read_i64("perf_sync_thread.device_no");
            // A frame that holds nothing but the device number is accepted as complete.
            if (reader.at_end()) {
                return;
            }
            (void)reader.read_i64("perf_sync_thread.pid");
            (void)reader.read_i64("perf_sync_thread.tid");
            (void)reader.read_i64("perf_sync_thread.freq");
            while (!reader.at_end()) {
                (void)reader.read_i64("perf_sync_thread.record.clock_monotonic_raw");
                (void)reader.read_i64("perf_sync_thread.record.vcount");
            }
            return;
        case metadata_frame:
            while (!reader.at_end()) {
                (void)reader.read_i64("metadata.record.key");
                (void)reader.read_c_string();
            }
            return;
        default:
            throw codec_exception_t(codec_error_code_t::invalid_capture_frame_id, "Invalid capture frame id received");
    }
}

// Reads the records to validate them and to find the next one; nothing from a summary reaches the
// sink.
void record_consumer_t::decode_summary(frame_reader_t& reader) {
    while (!reader.at_end()) {
        const std::int64_t type = reader.read_i64("summary.record");
        if (type == 1) {
            const std::string canary = reader.read_string("summary.record.smessage.canary");
            if (canary != summary_canary) {
                throw codec_exception_t(codec_error_code_t::invalid_summary_canary, canary);
            }
            (void)reader.read_i64("summary.record.smessage.wallclock_time");
            (void)reader.read_i64("summary.record.smessage.boot_time");
            (void)reader.read_i64("summary.record.smessage.monotonic_time");
            // Only captures from 9.1 on are taken to have this field. Reading it from an older one
            // would swallow the start of the attribute list.
            if (version_at_least(9, 1)) {
                (void)reader.read_i64("summary.record.smessage.clock_monotonic_start");
            }
            while (!reader.at_end()) {
                // An empty key closes the list and has no value after it, so the outer loop
                // continues with the next record. The end of the frame closes the list as well.
                if (reader.read_string("summary.record.smessage.attribute.key").empty()) {
                    break;
                }
                (void)reader.read_string("summary.record.smessage.attribute.value");
            }
        } else if (type == 3) {
            (void)reader.read_i64("summary.record.core.no");
            (void)reader.read_i64("summary.record.core.cpuid");
            (void)reader.read_string("summary.record.core.name");
        } else {
            throw codec_exception_t(codec_error_code_t::invalid_tagged_union_tag, "summary.record");
        }
    }
}

// Each case has to consume its record exactly, because the next type number is read right where it
// stops. Thread maps, thread properties, online and offline changes and counters become events;
// the other records are read only for checking or to get past them.
void record_consumer_t::decode_proc(frame_reader_t& reader) {
    (void)reader.read_i64("proc.device_no");
    while (!reader.at_end()) {
        const std::int64_t type = reader.read_i64("proc.record");
        switch (type) {
            case 1:
                skip_pea(reader);
                (void)reader.read_i64("proc.record.pea.key");
                break;
            case 2: {
                const std::int64_t count = reader.read_i64("proc.record.keys.count");
                // A count of zero or less reads no pairs.
                for (std::int64_t i = 0; i < count; ++i) {
                    (void)reader.read_i64("proc.record.keys.id");
                    (void)reader.read_i64("proc.record.keys.key");
                }
                break;
            }
            case 3:
            case 9:
            case 11:
            case 12:
                (void)reader.read_c_string();
                break;
            case 4: {
                const auto pid = static_cast<std::int32_t>(reader.read_i64("proc.record.memmap.pid"));
                const auto tid = static_cast<std::int32_t>(reader.read_i64("proc.record.memmap.tid"));
                std::string maps = reader.read_c_string();
                // The record has no time field, so -1 is passed to the sink without going through
                // the time mapper.
                sink_(-1, thread_linux_maps_event_t<task_id_t>{
                              task_id_t{static_cast<pid_numeric_t>(pid), thread_id_t{tid}}, std::move(maps)});
                break;
            }
            case 5: {
                const auto pid = static_cast<std::int32_t>(reader.read_i64("proc.record.comm.pid"));
                const auto tid = static_cast<std::int32_t>(reader.read_i64("proc.record.comm.tid"));
                std::optional<std::int32_t> ppid;
                // Without this field the executable string follows the tid directly, so reading it
                // by mistake would shift all that comes after.
                if (version_at_least(9, 6)) {
                    ppid = static_cast<std::int32_t>(reader.read_i64("proc.record.comm.ppid"));
                }
                std::string executable = reader.read_c_string();
                std::string name = reader.read_c_string();
                // In 8.1 and 8.2 a lone string in the executable's place is taken as the name:
                // "kworker" and "" become the name "kworker" and an empty executable. The test for
                // 8.1 also keeps out captures without an ordinary version, for which the negated
                // test alone would hold.
                if (version_at_least(8, 1) && !version_at_least(8, 3) && !executable.empty() && name.empty()) {
                    name = std::move(executable);
                    // A moved-from string has an unspecified value, so it is emptied explicitly
                    // before it goes into the event.
                    executable.clear();
                }
                thread_properties_event_t<task_id_t> event;
                // Only the parent's pid is known, so its main thread, whose tid equals the pid on
                // Linux, stands for it. A negative or absent ppid leaves the parent empty, while 0
                // is passed on.
                if (ppid && *ppid >= 0) {
                    event.parent = task_id_t{static_cast<pid_numeric_t>(*ppid), thread_id_t{*ppid}};
                }
                event.task = task_id_t{static_cast<pid_numeric_t>(pid), thread_id_t{tid}};
                event.name = std::move(name);
                event.executable = std::move(executable);
                sink_(-1, std::move(event));
                break;
            }
            case 6: {
                const std::int64_t count = reader.read_i64("proc.record.legacy_keys.count");
                if (count == 0) {
                    throw codec_exception_t(codec_error_code_t::invalid_perf_legacy_keys_count,
                                            "proc.record.legacy_keys");
                }
                std::vector<std::int32_t> keys;
                // A negative count passes the zero test but reads no keys, and the empty list then
                // ends in the missing-attribute error below.
                for (std::int64_t i = 0; i < count; ++i) {
                    keys.push_back(static_cast<std::int32_t>(reader.read_i64("proc.record.legacy_keys.key")));
                }
                // The attribute of the first key decides how the values of the whole record are
                // laid out, so it has to be found before they can be read.
                const pass_one::perf_event_attr* attribute =
                    keys.empty() ? nullptr : attributes_.find_attributes(keys.front());
                if (attribute == nullptr) {
                    throw codec_exception_t(codec_error_code_t::missing_perf_legacy_keys_attr,
                                            "proc.record.legacy_keys");
                }
                // No default id is given, so a format without PERF_FORMAT_ID is refused.
                const auto values = decode_read_format_value("proc.record.legacy_keys.read_format",
                                                             attribute->read_format, std::nullopt, reader);
                // There must be at least as many values as keys; surplus values are accepted. The
                // decoded numbers serve this check and go no further.
                if (keys.size() > values.values.size()) {
                    throw std::out_of_range("invalid vector subscript");
                }
                break;
            }
            case 7:
            case 8: {
                // Both types share one layout, a time followed by a device, and differ only in
                // this flag and the field names used for errors.
                const bool online = type == 7;
                const std::int64_t time =
                    reader.read_i64(online ? "proc.record.online.timestamp" : "proc.record.offline.timestamp");
                const auto device =
                    reader.read_u32_packed(online ? "proc.record.online.device_no" : "proc.record.offline.device_no");
                sink_(map_time_(timestamp_tuple_t{clock_source_t::monotonic_delta, static_cast<std::uint64_t>(time)}),
                      idle_event_t{device, online});
                break;
            }
            case 10: {
                const std::int64_t time = reader.read_i64("proc.record.counter.timestamp");
                // One time covers the whole list, so it is mapped once. After it, 0, 7, 30, 1, 7,
                // 45, -1 give the value 30 on core 0 and 45 on core 1, both for counter 7.
                const std::int64_t mapped =
                    map_time_(timestamp_tuple_t{clock_source_t::monotonic_delta, static_cast<std::uint64_t>(time)});
                while (!reader.at_end()) {
                    const auto device = static_cast<std::int32_t>(reader.read_i64("proc.record.counter.device_no"));
                    // The -1 ends the list but not the frame, so further records may follow.
                    // Running out of data ends the list too.
                    if (device == -1) {
                        break;
                    }
                    counter_event_t<task_id_t> event;
                    event.core = static_cast<std::uint32_t>(device);
                    event.key = counter_key_t{static_cast<std::uint32_t>(reader.read_i64("proc.record.counter.key")),
                                              counter_key_kind_t::static_series};
                    event.value = reader.read_i64("proc.record.counter.value");
                    sink_(mapped, std::move(event));
                }
                break;
            }
            case 13: {
                (void)reader.read_i64("proc.record.metric_event_key.metric_key");
                (void)reader.read_i64("proc.record.metric_event_key.event_code");
                (void)reader.read_i64("proc.record.metric_event_key.event_key");
                const std::int64_t metric_type = reader.read_i64("proc.record.metric_event_key.type");
                // Types 0 to 3 are accepted. The record is otherwise dropped, and a bad type goes
                // to the assertion macro instead of a codec exception.
                if (metric_type < 0 || metric_type >= 4) {
                    CORLITH_FAIL("Unexpected proc_metric_event_key_record_t::type_t");
                }
                break;
            }
            case 14:
                check_build_id(reader.read_bytes("proc.record.kernel_module_build_id.build_id"));
                break;
            case 15:
                (void)reader.read_string("proc.record.kernel_module_build_id.module_name");
                check_build_id(reader.read_bytes("proc.record.kernel_module_build_id.build_id"));
                break;
            default:
                // An unknown type has an unknown length, so there is no way to step over it to the
                // next record.
                throw codec_exception_t(codec_error_code_t::invalid_tagged_union_tag, "proc.record");
        }
    }
}

void record_consumer_t::decode_perf_data(frame_reader_t& reader) {
    while (!reader.at_end()) {
        const std::uint32_t device = reader.read_u32_packed("perf_data.record.device_no");
        const std::uint32_t length = reader.read_u32("perf_data.record.length");
        // Tested before any parsing, so that a length larger than the rest of the frame is
        // reported instead of used as a limit.
        if (length > reader.remaining()) {
            throw codec_exception_t(codec_error_code_t::input_too_short, "perf_data.record");
        }
        // The view starts at the first perf record, so offsets count from 0. It runs to the end of
        // the frame, and `length` tells the parser where this block stops.
        const auto block = reader.payload().subspan(reader.position());
        std::size_t offset = 0;
        while (offset < length) {
            // Each call returns the offset of the next perf record, and the loop depends on that
            // offset moving forward.
            offset = perf_.parse_perf_record(device, block, offset, length);
        }
        // Parsing used the view and left the reader in place, so the reader has to be moved over
        // the block before the next device number is read.
        reader.skip(length);
    }
}

}  // namespace corlith::jubrelformat::pass_two
