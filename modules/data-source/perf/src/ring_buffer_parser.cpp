/*
 * Decodes perf records that are stored as runs of packed 64-bit words. A word cursor counts the
 * words the record still has and moves an offset through the block; the readers for strings, read
 * values, raw bytes and registers all draw from it, so they must be called in the record's field
 * order. Sample decoding finds the id first, looks up the attribute by it and lets that
 * attribute's sample type decide which fields follow. One template serves both the full decode and
 * a cheaper pass that keeps only id, time, CPU and attribute. The timestamp functions at the end
 * share a per-CPU map of last times, from which records without a usable time borrow.
 */
#include "data-source/perf/codec/ring_buffer_parser.h"

#include <linux/perf_event.h>

#include <bit>

#include "core/assertion.h"
#include "core/codec/codec_exception.h"
#include "core/codec/packed_int.h"

namespace corlith::ds::perf {

namespace {
constexpr char value_context[] = "perf_data.record.value";
constexpr std::uint64_t known_read_format_bits = 0x1F;

[[noreturn]] void throw_short(const char* context) {
    throw codec_exception_t(codec_error_code_t::input_too_short, context);
}

// Whether `words` can still supply `count` groups of `per_entry` words; checked
// before anything is reserved for a count taken from the data.
void require_entries(const perf_record_words_t& words, std::uint64_t count, std::uint64_t per_entry,
                     const char* context) {
    // Divides instead of multiplying, so a huge count cannot overflow: with 7 words left and 3 per
    // entry, at most 2 entries pass. The divisor must not be zero.
    if (count > words.words_left() / per_entry) {
        throw_short(context);
    }
}
}  // namespace

// The offset moves only after a successful decode, so it still points at the failing integer when
// this throws. It must not lie beyond the end of the block, as subspan requires.
std::uint64_t read_packed_int_or_throw_a(const char* context, std::span<const std::uint8_t> block,
                                         std::size_t& offset) {
    const auto raw = packed_int_try_decode(block.subspan(offset));
    switch (raw.status) {
        case packed_int_status_t::ok:
            break;
        case packed_int_status_t::too_short:
            throw codec_exception_t(codec_error_code_t::input_too_short, context);
        case packed_int_status_t::invalid_encoding:
            throw codec_exception_t(codec_error_code_t::invalid_packed_int, context);
    }
    offset += raw.length;
    return raw.value;
}

// Two limits apply: the record's word count and the bytes of the block. Running out of words is
// reported with the caller's context, a failed decode with value_context. The count drops only
// once the word has been decoded.
std::uint64_t perf_record_words_t::read_word_or_throw(const char* context) {
    if (words_left_ == 0) {
        throw_short(context);
    }
    const std::uint64_t value = read_packed_int_or_throw_a(value_context, block_, offset_);
    --words_left_;
    return value;
}

void perf_record_words_t::skip_remaining() { skip_until_left(0); }

// Packed words vary in length, so they have to be decoded one by one to be passed over. If no more
// than `keep` words are left, nothing is read.
void perf_record_words_t::skip_until_left(std::uint64_t keep) {
    while (words_left_ > keep) {
        (void)read_word();
    }
}

// The low 32 bits are the type, the next 16 misc and the top 16 the size. From type 0x8000 on,
// misc serves as the upper half of the size: the word 0x0010000100008001 gives type 0x8001 and
// size 0x10010.
perf_record_header_t decode_perf_record_header(std::uint64_t word) noexcept {
    perf_record_header_t header;
    header.type = static_cast<std::uint32_t>(word);
    header.misc = static_cast<std::uint16_t>(word >> 32);
    header.size = static_cast<std::uint16_t>(word >> 48);
    if (header.type >= 0x8000) {
        header.size |= std::uint32_t{header.misc} << 16;
    }
    return header;
}

std::string read_packed_string(perf_record_words_t& words) {
    std::string text;
    // Sized by what the record can still hold, and never beyond the bytes the
    // block has (a word takes at least one byte).
    const std::uint64_t bound = std::min<std::uint64_t>(words.words_left(), words.bytes_left());
    text.reserve(static_cast<std::size_t>(bound * 8));
    while (words.has_word()) {
        const std::uint64_t word = words.read_word();
        for (unsigned i = 0; i < 8; ++i) {
            // Characters come lowest byte first: 0x6968 reads as "hi" and then ends at the zero
            // byte. Words after the terminator stay unread for the caller. A text without a
            // terminator ends with the record.
            const char c = static_cast<char>((word >> (8 * i)) & 0xFFU);
            if (c == '\0') {
                return text;
            }
            text.push_back(c);
        }
    }
    return text;
}

// Refuses the format before taking a word. A group needs ids, since its values could not be told
// apart otherwise; a single value may go without one if the caller allows its fallback id. Unknown
// bits are refused because they could add words this reader does not expect.
read_format_values_t read_read_format_values(const char* record_name, std::uint64_t read_format,
                                             std::uint64_t fallback_id, bool fallback_allowed,
                                             perf_record_words_t& words) {
    const bool group = (read_format & PERF_FORMAT_GROUP) != 0;
    const bool has_id = (read_format & PERF_FORMAT_ID) != 0;
    const bool has_lost = (read_format & PERF_FORMAT_LOST) != 0;
    if ((read_format & ~known_read_format_bits) != 0 || (group && !has_id) ||
        (!group && !has_id && !fallback_allowed)) {
        throw codec_exception_t(codec_error_code_t::invalid_read_format, record_name);
    }
    read_format_values_t result;
    // In a group this word is the number of entries, otherwise it is the value itself. The two
    // times follow it in both forms, so its meaning is settled only afterwards.
    const std::uint64_t first = words.read_word();
    if ((read_format & PERF_FORMAT_TOTAL_TIME_ENABLED) != 0) {
        result.time_enabled = words.read_word();
    }
    if ((read_format & PERF_FORMAT_TOTAL_TIME_RUNNING) != 0) {
        result.time_running = words.read_word();
    }
    if (group) {
        const std::uint64_t per_entry = has_lost ? 3 : 2;
        // With 5 words left, a count of 3 at two words per entry fails here, as only 2 entries
        // fit.
        require_entries(words, first, per_entry, "perf-record-parser");
        result.values.reserve(static_cast<std::size_t>(first));
        for (std::uint64_t i = 0; i < first; ++i) {
            read_format_value_t entry;
            entry.value = words.read_word();
            entry.id = words.read_word();
            if (has_lost) {
                entry.lost = words.read_word();
            }
            result.values.push_back(entry);
        }
        return result;
    }
    read_format_value_t entry;
    entry.value = first;
    // The id word precedes the lost word, so it has to be taken first.
    entry.id = has_id ? words.read_word() : fallback_id;
    if (has_lost) {
        entry.lost = words.read_word();
    }
    result.values.push_back(entry);
    return result;
}

namespace {

/// The words of a raw field, and with `Keep` its bytes; without, the same
/// words are read and checked and the bytes dropped.
template <bool Keep>
std::vector<std::uint8_t> raw_field(perf_record_words_t& words) {
    // The low half is the byte count, and the high half already holds up to four of the bytes.
    const std::uint64_t first = words.read_word();
    const std::uint32_t count = static_cast<std::uint32_t>(first);
    // Rounds the bytes beyond the first four up to whole words: 13 bytes leave 9, which take (9 +
    // 7) / 8 = 2 words, while 12 leave 8 and take one. Up to 4 bytes need no further word, and
    // testing for that keeps the subtraction from wrapping.
    const std::uint64_t later_words = count <= 4 ? 0 : (std::uint64_t{count} - 4 + 7) / 8;
    require_entries(words, later_words, 1, "perf-record-parser");
    std::vector<std::uint8_t> bytes;
    if constexpr (!Keep) {
        for (std::uint64_t i = 0; i < later_words; ++i) {
            (void)words.read_word();
        }
        return bytes;
    }
    bytes.reserve(count);
    // For 13 bytes this loop takes 4 from the high half, then the loop below takes 8 from the next
    // word and 1 from the last. The size test drops the padding behind the final byte.
    for (unsigned i = 0; i < 4 && bytes.size() < count; ++i) {
        bytes.push_back(static_cast<std::uint8_t>(first >> (32 + 8 * i)));
    }
    while (bytes.size() < count) {
        const std::uint64_t word = words.read_word();
        for (unsigned i = 0; i < 8 && bytes.size() < count; ++i) {
            bytes.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
        }
    }
    return bytes;
}

/// The register words of a sample, read and checked; with `Keep` the
/// registers too, as `read_sample_registers` gives them.
template <bool Keep>
perf_register_values_t sample_registers(std::uint64_t sample_bit, std::uint64_t sample_type,
                                        std::uint64_t register_mask, perf_record_words_t& words) {
    perf_register_values_t result;
    // A sample without this register set, or a record that ends before it, gives an empty result
    // and takes no word.
    if ((sample_type & sample_bit) == 0 || !words.has_word()) {
        return result;
    }
    const auto abi = static_cast<perf_sample_regs_abi_t>(words.read_word());
    if (!((abi == perf_sample_regs_abi_t::none) || (abi == perf_sample_regs_abi_t::abi_32) ||
          (abi == perf_sample_regs_abi_t::abi_64))) {
        CORLITH_FAIL(
            "(abi == perf_sample_regs_abi_t::none) || (abi == perf_sample_regs_abi_t::abi_32) || (abi == "
            "perf_sample_regs_abi_t::abi_64)");
    }
    if (abi == perf_sample_regs_abi_t::none) {
        // The kernel writes no register words for a task without user state.
        return result;
    }
    std::vector<std::pair<std::uint32_t, std::uint64_t>> values;
    // Counts down the registers still expected, one for each mask bit.
    int n_bits = std::popcount(register_mask);
    if constexpr (Keep) {
        values.reserve(static_cast<std::size_t>(n_bits));
    }
    // Values are stored in ascending bit order, and the bit position is the register number: mask
    // 0b1010 yields registers 1 and 3.
    for (std::uint32_t bit = 0; bit < 64 && words.has_word(); ++bit) {
        if ((register_mask & (std::uint64_t{1} << bit)) == 0) {
            continue;
        }
        const std::uint64_t word = words.read_word();
        if constexpr (Keep) {
            values.emplace_back(bit, word);
        }
        --n_bits;
    }
    // Anything but zero means that the record ran out of words before the mask was satisfied.
    CORLITH_CHECK(n_bits == 0);
    if constexpr (!Keep) {
        return result;
    }
    const std::uint64_t high = register_mask >> 30;
    // Matches masks with bits 30 and 32 set, bit 31 either way and nothing above. Mask 0x1FFFFFFFF
    // gives high = 0b111, and ignoring the middle bit leaves 0b101.
    const bool aarch64_shape = (high & ~std::uint64_t{0b010}) == 0b101;
    if ((abi == perf_sample_regs_abi_t::abi_64 || abi == perf_sample_regs_abi_t::abi_32) && aarch64_shape) {
        result.aarch64_numbering = true;
    } else if (abi == perf_sample_regs_abi_t::abi_32 && register_mask >= 0xC000 && register_mask <= 0xFFFF) {
        // In this range bits 14 and 15 are both set and no higher bit is, so a 32-bit sample that
        // lacks either of them does not get here.
        result.aarch64_numbering = false;
    } else {
        // Other register shapes give an empty result, though their words have been consumed and
        // the cursor stands behind them.
        return result;
    }
    result.abi = abi;
    result.values = std::move(values);
    return result;
}

}  // namespace

std::vector<std::uint8_t> read_raw_bytes(perf_record_words_t& words) { return raw_field<true>(words); }

perf_register_values_t read_sample_registers(std::uint64_t sample_bit, std::uint64_t sample_type,
                                             std::uint64_t register_mask, perf_record_words_t& words) {
    return sample_registers<true>(sample_bit, sample_type, register_mask, words);
}

namespace {
// Bits outside the mask may differ freely.
bool agree(std::uint64_t common, std::uint64_t sample, std::uint64_t bits) { return ((common ^ sample) & bits) == 0; }

/// The words of a raw field read as `read_raw_bytes` reads them, the bytes
/// dropped.
void skip_raw_bytes(perf_record_words_t& words) { (void)raw_field<false>(words); }

/// The register words read and checked as `read_sample_registers` reads
/// them, the values dropped.
void skip_sample_registers(std::uint64_t sample_bit, std::uint64_t sample_type, std::uint64_t register_mask,
                           perf_record_words_t& words) {
    (void)sample_registers<false>(sample_bit, sample_type, register_mask, words);
}

/// Reads a sample's words into `s` (which starts out empty): with `Keep`
/// its read values, call chain, raw bytes and registers too; without, the
/// same words are read and checked and those dropped (only a read value
/// still goes through its full reading). Either way the same words are
/// taken and the same errors raised.
template <bool Keep>
void decode_sample_words(decoded_sample_t& s, std::uint64_t common, const attribute_lookup_t& lookup,
                         perf_record_words_t& words) {
    // Reads the fields that stand before the id. The type is a parameter because, when the id
    // comes after them, they must be read by the common type before the attribute is known.
    auto read_front = [&](std::uint64_t type) {
        if ((type & PERF_SAMPLE_IP) != 0) {
            s.ip = words.read_word();
        }
        if ((type & PERF_SAMPLE_TID) != 0) {
            const std::uint64_t w = words.read_word();
            s.pid = static_cast<std::uint32_t>(w);
            s.tid = static_cast<std::uint32_t>(w >> 32);
        }
        if ((type & PERF_SAMPLE_TIME) != 0) {
            s.time = words.read_word();
        }
        if ((type & PERF_SAMPLE_ADDR) != 0) {
            s.addr = words.read_word();
        }
    };
    const bool common_identifier = (common & PERF_SAMPLE_IDENTIFIER) != 0;
    // The attribute is found through the id, so only the common type can say where the id is. With
    // IDENTIFIER it is the first word, with ID alone it follows the front fields, and with neither
    // the lookup gets the initial value of s.id.
    if (!common_identifier && (common & PERF_SAMPLE_ID) != 0) {
        read_front(common);
        s.id = words.read_word();
        s.attribute = lookup(s.id);
        if (s.attribute == nullptr) {
            throw codec_exception_t(codec_error_code_t::perf_record_without_attribute, "no matching attribute");
        }
    } else {
        if (common_identifier) {
            s.id = words.read_word();
        }
        s.attribute = lookup(s.id);
        if (s.attribute == nullptr) {
            throw codec_exception_t(codec_error_code_t::perf_record_without_attribute, "no matching attribute");
        }
        const std::uint64_t type = s.attribute->sample_type;
        read_front(type);
        // A sample with both IDENTIFIER and ID holds the id twice; the second one read is kept.
        if ((type & PERF_SAMPLE_ID) != 0) {
            s.id = words.read_word();
        }
    }
    const std::uint64_t type = s.attribute->sample_type;
    // One matching rule is enough. This comes after the lookup because it compares the type used
    // to find the id with the type of the attribute that was found.
    const bool compatible = (common_identifier && (type & PERF_SAMPLE_IDENTIFIER) != 0) ||
                            ((type & PERF_SAMPLE_ID) != 0 && agree(common, type, 0x4F)) ||
                            agree(common, type, 0x102CF) ||
                            ((type & PERF_SAMPLE_STREAM_ID) != 0 && agree(common, type, 0x24F));
    if (!compatible) {
        throw codec_exception_t(codec_error_code_t::invalid_perf_event_attr,
                                "combination doesn't match common_sample_type");
    }
    // The fields from here on follow the kernel's fixed sample order, so the blocks cannot be
    // swapped. Stream id, CPU, period and read values must be present if the type names them; the
    // later ones are skipped when the record has already ended.
    if ((type & PERF_SAMPLE_STREAM_ID) != 0) {
        s.stream_id = words.read_word();
    }
    if ((type & PERF_SAMPLE_CPU) != 0) {
        // The CPU number is the low half of its word.
        s.cpu = static_cast<std::uint32_t>(words.read_word());
    }
    if ((type & PERF_SAMPLE_PERIOD) != 0) {
        s.period = words.read_word();
    }
    if ((type & PERF_SAMPLE_READ) != 0) {
        // A read value without an id of its own takes the id of the sample.
        read_format_values_t read =
            read_read_format_values("perf_record_sample", s.attribute->read_format, s.id, true, words);
        if constexpr (Keep) {
            s.read = std::move(read);
        }
    }
    if ((type & PERF_SAMPLE_CALLCHAIN) != 0 && words.has_word()) {
        const std::uint64_t nr = words.read_word();
        require_entries(words, nr, 1, "perf-record-parser");
        if constexpr (Keep) {
            s.callchain.reserve(static_cast<std::size_t>(nr));
            for (std::uint64_t i = 0; i < nr; ++i) {
                s.callchain.push_back(words.read_word());
            }
        } else {
            // The entries are still decoded one by one, so a damaged word raises the same error as
            // in the full decode.
            for (std::uint64_t i = 0; i < nr; ++i) {
                (void)words.read_word();
            }
        }
    }
    if ((type & PERF_SAMPLE_RAW) != 0 && words.has_word()) {
        if constexpr (Keep) {
            s.raw = read_raw_bytes(words);
        } else {
            skip_raw_bytes(words);
        }
    }
    if ((type & PERF_SAMPLE_BRANCH_STACK) != 0 && words.has_word()) {
        const std::uint64_t bnr = words.read_word();
        // Ends quietly when the words run out between entries. With a count of 2 and 4 words left,
        // the first entry takes three and the second throws after one. The entries are dropped in
        // both modes.
        for (std::uint64_t i = 0; i < bnr && words.has_word(); ++i) {
            // An entry is three words; one cut short is malformed.
            (void)words.read_word();
            (void)words.read_word();
            (void)words.read_word();
        }
    }
    // The user registers are the last field decoded; words behind them remain with the cursor.
    if (words.has_word()) {
        if constexpr (Keep) {
            s.user_registers =
                read_sample_registers(PERF_SAMPLE_REGS_USER, type, s.attribute->sample_regs_user, words);
        } else {
            skip_sample_registers(PERF_SAMPLE_REGS_USER, type, s.attribute->sample_regs_user, words);
        }
    }
}
}  // namespace

decoded_sample_t decode_perf_sample(std::uint64_t common, const attribute_lookup_t& lookup,
                                    perf_record_words_t& words) {
    decoded_sample_t s;
    decode_sample_words<true>(s, common, lookup, words);
    return s;
}

// Goes through the same template as decode_perf_sample, so a sample refused by one is refused by
// the other, but no call chain, raw bytes or registers are stored.
sample_placement_t place_perf_sample(std::uint64_t common, const attribute_lookup_t& lookup,
                                     perf_record_words_t& words) {
    decoded_sample_t s;
    decode_sample_words<false>(s, common, lookup, words);
    return sample_placement_t{s.id, s.time, s.cpu, s.attribute};
}

namespace {
// A CPU without an earlier time gets a value-initialized tuple, and the lookup adds no entry to
// the map.
timestamp_tuple_t last_or_none(const last_timestamp_map_t& last, std::uint32_t cpu) {
    const auto found = last.find(cpu);
    return found == last.end() ? timestamp_tuple_t{} : found->second;
}

// Also records the time as the CPU's latest, so the order of calls decides what later records
// borrow. The clock source goes by use_clockid alone; the clockid value is not consulted.
timestamp_tuple_t own_time(last_timestamp_map_t& last, std::uint32_t cpu, const attribute_t& attribute,
                           std::uint64_t time) {
    const bool monotonic =
        (attribute.flag_bits & jubrelformat::pass_one::perf_attr_flag::bit(jubrelformat::pass_one::perf_attr_flag::use_clockid)) != 0;
    const timestamp_tuple_t tuple{monotonic ? clock_source_t::monotonic : clock_source_t::perf, time};
    last[cpu] = tuple;
    return tuple;
}
}  // namespace

// The record's own time counts only if the attribute samples TIME and the value is nonzero.
// Otherwise the CPU's last time is returned and the map is left unchanged.
timestamp_tuple_t perf_record_timestamp(last_timestamp_map_t& last, std::uint32_t cpu, std::uint64_t time,
                                        const attribute_t* attribute) {
    if (attribute != nullptr && (attribute->sample_type & PERF_SAMPLE_TIME) != 0 && time != 0) {
        return own_time(last, cpu, *attribute, time);
    }
    return last_or_none(last, cpu);
}

// Differs from perf_record_timestamp in two ways: the attribute's TIME bit is not consulted, and a
// zero time gives an empty tuple even if the CPU has an earlier one. A nonzero time without an
// attribute is not used itself, since its clock is unknown, and the CPU's last time stands in.
timestamp_tuple_t perf_record_timestamp_for_id(last_timestamp_map_t& last, std::uint32_t cpu,
                                               const attribute_t* attribute, std::uint64_t time) {
    if (attribute != nullptr && time != 0) {
        return own_time(last, cpu, *attribute, time);
    }
    if (time != 0) {
        return last_or_none(last, cpu);
    }
    return {};
}

}  // namespace corlith::ds::perf
