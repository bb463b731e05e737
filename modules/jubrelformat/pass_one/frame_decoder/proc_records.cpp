/*
 * Walks a proc frame as a run of tagged records and feeds them into the shared consumer state:
 * event attributes and their ids, tracepoint formats, kernel symbols and frame index ranges. The
 * records carry no common length, so each branch has to consume exactly its own fields, or the
 * next tag is read from the wrong place. Order matters between records too: a legacy keys record
 * needs the attribute of its first key to be known already. The texts met on the way are parsed by
 * the state's own methods at the end, which store the results in its tables.
 */
#include <array>
#include <map>
#include <system_error>

#include "core/codec/pack_int.h"

#include "core/assertion.h"
#include "core/codec/codec_exception.h"
#include "core/types/build_id.h"
#include "data-source/perf/codec/ring_buffer_parser.h"
#include "jubrelformat/pass_one/pass_one_frame_decoder.h"

namespace corlith::jubrelformat::pass_one {

namespace {

// Reads one attribute field while the declared size still covers it.
template <typename T>
void read_pea_field(frame_reader_t& reader, std::int32_t& remaining, T& field, const char* name) {
    constexpr auto width = static_cast<std::int32_t>(sizeof(T));
    // A budget used up exactly between two fields ends the attribute; this field and those after
    // it are left unassigned.
    if (remaining == 0) {
        return;
    }
    // A budget that ends inside a field is refused: 4 bytes left cannot cover an 8-byte field.
    if (static_cast<std::uint32_t>(remaining) < static_cast<std::uint32_t>(width)) {
        throw codec_exception_t(codec_error_code_t::invalid_perf_event_attr, name);
    }
    std::uint64_t value = 0;
    if constexpr (sizeof(T) == 2) {
        value = static_cast<std::uint64_t>(reader.read_u8(name)) | (std::uint64_t{reader.read_u8(name)} << 8);
    } else if constexpr (sizeof(T) == 4) {
        value = reader.read_u32(name);
    } else {
        // The low word is read in a statement of its own, which fixes its place ahead of the high
        // word.
        value = reader.read_u32(name);
        value |= std::uint64_t{reader.read_u32(name)} << 32;
    }
    field = static_cast<T>(value);
    remaining -= width;
}

// The attribute states its own size, so shorter layouts stop early and longer ones have their tail
// skipped. A size of 64 leaves a budget of 56 bytes after the type and size words, which the field
// reads then use up.
perf_event_attr read_pea(frame_reader_t& reader) {
    perf_event_attr a;
    a.type = reader.read_u32("proc.record.pea.type");
    a.size = reader.read_u32("proc.record.pea.size");
    // A size below the two words just read cannot describe an attribute; it
    // is refused before its negative budget could make the fields read on.
    if (a.size < 8) {
        throw codec_exception_t(codec_error_code_t::invalid_perf_event_attr, "proc.record.pea");
    }
    std::int32_t remaining = static_cast<std::int32_t>(a.size - 8U);
    // These calls must keep the order in which the fields are stored. Each takes its width off the
    // budget, and once that is 0 the rest do nothing.
    read_pea_field(reader, remaining, a.config, "proc.record.pea.config");
    read_pea_field(reader, remaining, a.sample_period, "proc.record.pea.sample_period");
    read_pea_field(reader, remaining, a.sample_type, "proc.record.pea.sample_type");
    read_pea_field(reader, remaining, a.read_format, "proc.record.pea.read_format");
    read_pea_field(reader, remaining, a.flag_bits, "proc.record.pea.flag_bits");
    read_pea_field(reader, remaining, a.wakeup_watermark, "proc.record.pea.wakeup_watermark");
    read_pea_field(reader, remaining, a.bp_type, "proc.record.pea.bp_type");
    read_pea_field(reader, remaining, a.config1, "proc.record.pea.config1");
    read_pea_field(reader, remaining, a.config2, "proc.record.pea.config2");
    read_pea_field(reader, remaining, a.branch_sample_type, "proc.record.pea.branch_sample_type");
    read_pea_field(reader, remaining, a.sample_regs_user, "proc.record.pea.sample_regs_user");
    read_pea_field(reader, remaining, a.sample_stack_user, "proc.record.pea.sample_stack_user");
    read_pea_field(reader, remaining, a.clockid, "proc.record.pea.clockid");
    read_pea_field(reader, remaining, a.sample_regs_intr, "proc.record.pea.sample_regs_intr");
    read_pea_field(reader, remaining, a.aux_watermark, "proc.record.pea.aux_watermark");
    read_pea_field(reader, remaining, a.sample_max_stack, "proc.record.pea.sample_max_stack");
    read_pea_field(reader, remaining, a.reserved2, "proc.record.pea.reserved2");
    read_pea_field(reader, remaining, a.aux_sample_size, "proc.record.pea.aux_sample_size");
    read_pea_field(reader, remaining, a.reserved3, "proc.record.pea.reserved3");
    if (remaining != 0) {
        // Bytes beyond the last known field belong to a longer layout. They are skipped so that
        // the reader stands at whatever follows the attribute, after a check that the payload
        // really holds them.
        const auto tail = static_cast<std::uint32_t>(remaining);
        if (tail > reader.remaining()) {
            throw codec_exception_t(codec_error_code_t::invalid_perf_event_attr, "proc.record.pea");
        }
        reader.skip(tail);
    }
    return a;
}

timestamp_tuple_t track_delta(state::timestamp_tracker_t& tracker, std::int64_t value) {
    // A negative value gives a default tuple and leaves the tracker alone; the cast below would
    // turn -1 into the largest 64-bit number.
    if (value < 0) {
        return {};
    }
    return tracker.track_clock_timestamp(clock_source_t::monotonic_delta, static_cast<std::uint64_t>(value));
}

build_id_t read_build_id(frame_reader_t& reader) {
    const auto bytes = reader.read_bytes("proc.record.kernel_module_build_id.build_id");
    // The length comes from the payload, so it is held against the build id's capacity before the
    // bytes are converted.
    if (bytes.size() > build_id_t::max_payload_size) {
        CORLITH_FAIL("data.size() <= max_payload_size");
    }
    return build_id_from_bytes(bytes);
}

}  // namespace

void perf_pass_one_frame_decoder_t::decode_proc_frame(const state::frame_address& address, frame_reader_t& reader) {
    (void)reader.read_i32("proc.device_no");
    // For records without a time of their own: the frame is indexed with zeros and a default
    // timestamp. The device number read above is not used for it.
    auto untimed_range = [&] {
        state_.frame_index.add_frame_range(address, state_.vm_uid, 0, 0, timestamp_tuple_t{});
    };
    while (!reader.at_end()) {
        const std::int32_t tag = reader.read_i32("proc.record");
        switch (tag) {
            case 1: {
                const perf_event_attr attributes = read_pea(reader);
                // The key stands right behind the attribute's declared bytes, so this relies on
                // read_pea having consumed exactly that many.
                const std::int32_t key = reader.read_i32("proc.record.pea.key");
                state_.attributes.add_attribute(key, attributes);
                break;
            }
            case 2: {
                const std::int32_t count = reader.read_i32("proc.record.keys.count");
                // Pairs are gathered first and added afterwards, in ascending order of id. The
                // first key of a repeated id wins: (7, 1) followed by (7, 2) adds id 7 with key 1.
                // A count of 0 or less adds nothing.
                std::map<std::uint64_t, std::int32_t> ids;
                for (std::int32_t i = 0; i < count; ++i) {
                    const auto id = static_cast<std::uint64_t>(reader.read_i64("proc.record.keys.id"));
                    const std::int32_t key = reader.read_i32("proc.record.keys.key");
                    ids.try_emplace(id, key);
                }
                for (const auto& [id, key] : ids) {
                    state_.attributes.add_id(id, key);
                }
                break;
            }
            case 3:
                state_.on_tracepoint_format({linux_tracepoint_fmt_event_t::type_t::format, reader.read_c_string()});
                break;
            case 11:
                state_.on_tracepoint_format(
                    {linux_tracepoint_fmt_event_t::type_t::header_page, reader.read_c_string()});
                break;
            case 12:
                state_.on_tracepoint_format(
                    {linux_tracepoint_fmt_event_t::type_t::header_event, reader.read_c_string()});
                break;
            // The map's fields are not kept; they are read so that the loop arrives at the next
            // tag.
            case 4:
                (void)reader.read_i32("proc.record.memmap.pid");
                (void)reader.read_i32("proc.record.memmap.tid");
                (void)reader.read_c_string();
                untimed_range();
                break;
            case 5:
                (void)reader.read_i32("proc.record.comm.pid");
                (void)reader.read_i32("proc.record.comm.tid");
                // The parent pid is stored only from version 9.6.0 on. Reading it from an earlier
                // capture would eat into the string that follows.
                if (state_.version_at_least(9, 6, 0)) {
                    (void)reader.read_i32("proc.record.comm.ppid");
                }
                (void)reader.read_c_string();
                (void)reader.read_c_string();
                untimed_range();
                break;
            case 6: {
                const std::int32_t count = reader.read_i32("proc.record.legacy_keys.count");
                // At least one key is needed, because keys.front() below picks the attribute.
                if (count <= 0) {
                    throw codec_exception_t(codec_error_code_t::invalid_perf_legacy_keys_count,
                                            "proc.record.legacy_keys");
                }
                std::vector<std::int32_t> keys;
                for (std::int32_t i = 0; i < count; ++i) {
                    keys.push_back(reader.read_i32("proc.record.legacy_keys.key"));
                }
                // The first key's attribute stands for the whole group: its read_format decides
                // how the values below are decoded.
                const perf_event_attr* attributes = state_.attributes.find_attributes(keys.front());
                if (attributes == nullptr) {
                    throw codec_exception_t(codec_error_code_t::missing_perf_legacy_keys_attr,
                                            "proc.record.legacy_keys");
                }
                // The read value is a run of 8-byte little-endian words.
                const std::size_t word_count = reader.remaining() / 8;
                std::vector<std::uint8_t> packed;
                packed.reserve(word_count * 2);
                // The words run to the end of the payload, so this record is expected to be the
                // last of its frame: with 24 bytes left, 3 words are read.
                for (std::size_t i = 0; i < word_count; ++i) {
                    std::uint64_t word = reader.read_u32("proc.record.legacy_keys.read_format");
                    word |= std::uint64_t{reader.read_u32("proc.record.legacy_keys.read_format")} << 32;
                    // Re-encoded so the ring-buffer read-format decoder can read it.
                    std::array<std::uint8_t, packed_int_max_size> buffer{};
                    const std::size_t used = pack_int(static_cast<std::int64_t>(word), buffer);
                    packed.insert(packed.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(used));
                }
                // The word reader works on packed integers, so it gets the re-encoded copy,
                // limited to the number of words that were packed.
                ds::perf::perf_record_words_t words(packed, 0, word_count);
                const auto values = ds::perf::read_read_format_values("proc.record.legacy_keys.read_format",
                                                                      attributes->read_format, 0, false, words);
                // Values and keys are paired by position, so fewer values than keys would index
                // past the end. Values beyond the last key are ignored.
                if (values.values.size() < keys.size()) {
                    throw codec_exception_t(codec_error_code_t::invalid_perf_legacy_keys_count,
                                            "proc.record.legacy_keys");
                }
                for (std::size_t i = 0; i < keys.size(); ++i) {
                    state_.attributes.add_id(values.values[i].id, keys[i]);
                }
                break;
            }
            case 7:
            case 8: {
                // Tags 7 and 8 share one layout and are indexed alike; which of them it was
                // changes only the field names reported in errors.
                const bool online = tag == 7;
                const std::int64_t timestamp =
                    reader.read_i64(online ? "proc.record.online.timestamp" : "proc.record.offline.timestamp");
                (void)reader.read_i32(online ? "proc.record.online.device_no" : "proc.record.offline.device_no");
                state_.frame_index.add_frame_range(address, state_.vm_uid, 0, 0, track_delta(state_.tracker, timestamp));
                break;
            }
            case 9:
                state_.parse_kernel_symbols(reader.read_c_string());
                break;
            case 10: {
                const std::int64_t timestamp = reader.read_i64("proc.record.counter.timestamp");
                // One timestamp serves a list of counters that ends at device number -1 or with
                // the payload. Each counter adds a range, so three counters add three ranges to
                // the same frame.
                while (!reader.at_end()) {
                    const std::int32_t device_no = reader.read_i32("proc.record.counter.device_no");
                    if (device_no == -1) {
                        break;
                    }
                    (void)reader.read_i32("proc.record.counter.key");
                    (void)reader.read_i64("proc.record.counter.value");
                    state_.frame_index.add_frame_range(address, state_.vm_uid, 0, 0,
                                                       track_delta(state_.tracker, timestamp));
                }
                break;
            }
            case 13: {
                const std::int32_t metric_key = reader.read_i32("proc.record.metric_event_key.metric_key");
                const std::uint64_t event_code = reader.read_u32_packed("proc.record.metric_event_key.event_code");
                const std::int32_t event_key = reader.read_i32("proc.record.metric_event_key.event_key");
                const std::int32_t type = reader.read_i32("proc.record.metric_event_key.type");
                // Types 0 to 2 are stored as event keys and 3 as a normalisation key; this check
                // keeps other numbers out of both tables.
                if (type < 0 || type > 3) {
                    CORLITH_FAIL("Unexpected proc_metric_event_key_record_t::type_t");
                }
                if (type == 3) {
                    state_.attributes.add_metric_norm_key(metric_key, event_code, event_key);
                } else {
                    state_.attributes.add_metric_event_key(metric_key, event_code, event_key, type);
                }
                break;
            }
            case 14:
                state_.kernel_symbols.add_module_build_id(std::string{}, read_build_id(reader));
                break;
            case 15: {
                // The name is read in a statement of its own, because as an argument beside
                // read_build_id it could be evaluated second and take the wrong bytes.
                std::string module = reader.read_string("proc.record.kernel_module_build_id.module_name");
                state_.kernel_symbols.add_module_build_id(module, read_build_id(reader));
                break;
            }
            default:
                // With no length to skip by, the end of an unknown record cannot be found, so
                // decoding has to stop.
                throw codec_exception_t(codec_error_code_t::invalid_tagged_union_tag, "proc.record");
        }
    }
}

namespace {
// The ftrace parsers report a number that is not decimal with the integer
// parser's own error; in a capture that is a malformed format text like any
// other, so it ends the conversion as one.
template <typename Parse>
auto parse_format_text(Parse&& parse, const std::string& text) {
    try {
        return parse(text);
    } catch (const codec_exception_t&) {
        // This handler stands first so that a codec error keeps its own code, even if its type
        // also derives from system_error.
        throw;
    } catch (const std::system_error& error) {
        throw codec_exception_t(codec_error_code_t::invalid_tracepoint_format, error.what());
    }
}
}  // namespace

// A header text replaces the one stored before it, while formats gather in a map by id. A text
// that fails to parse throws before anything is stored.
void vm_event_consumer_and_state_t::on_tracepoint_format(const linux_tracepoint_fmt_event_t& event) {
    switch (event.type) {
        case linux_tracepoint_fmt_event_t::type_t::header_event:
            tracepoint_header_event = parse_format_text(
                [](const std::string& t) { return ds::ftrace::parse_header_event_format(t); }, event.text);
            return;
        case linux_tracepoint_fmt_event_t::type_t::header_page:
            tracepoint_header_page = parse_format_text(
                [](const std::string& t) { return ds::ftrace::parse_header_page_format(t); }, event.text);
            return;
        case linux_tracepoint_fmt_event_t::type_t::format: {
            ds::ftrace::tracepoint_format_t format = parse_format_text(
                [](const std::string& t) { return ds::ftrace::parse_tracepoint_format(t); }, event.text);
            // The name and id are taken out before the format is moved into the map, since it must
            // not be read after that.
            std::string name{ds::ftrace::short_name(format)};
            const std::uint64_t id = format.id;
            // The first format of an id stays; a repeat of it is dropped whole
            // so that its name cannot point at another tracepoint's format.
            if (tracepoint_formats.try_emplace(id, std::move(format)).second) {
                // Names go in on the same terms: if two ids share a name, it keeps pointing at the
                // first.
                tracepoint_ids_by_name.try_emplace(std::move(name), id);
            }
            return;
        }
    }
    CORLITH_FAIL("Unexpected linux_tracepoint_fmt_event_t::type_t");
}

void vm_event_consumer_and_state_t::parse_kernel_symbols(std::string_view text) {
    // Each round takes one entry off the front of the text, until the parser returns none. An
    // empty result on the first round stores nothing.
    while (auto parsed = ds::lnx::parse_kallsyms(text)) {
        // The module range is noted first, because the next line moves the entry away.
        kernel_symbols.add_module_range(parsed->entry);
        kernel_symbols.entries().push_back(std::move(parsed->entry));
        text = parsed->rest;
    }
}

}  // namespace corlith::jubrelformat::pass_one
