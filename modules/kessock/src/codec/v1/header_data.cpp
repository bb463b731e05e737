/*
 * Decodes the capture header that follows the magic into a header_data_t. One bounds-limited
 * reader walks the fields strictly in file order, so each section must consume exactly its stored
 * size or everything after it is misread. Names are stored as indexes and resolved through the
 * string table, which is why the table is read before cores, tasks, mappings and charts. The
 * result keeps spans into the input, so the file's bytes must outlive it. Bad field values raise a
 * codec exception, while broken sizes fail an assertion.
 */
#include "kessock/codec/v1/header_data.h"

#include <algorithm>
#include <numeric>
#include <string>
#include <unordered_map>

#include "core/assertion.h"
#include "core/codec/codec_exception.h"
#include "kessock/codec/v1/byte_reader.h"

namespace corlith::kessock::codec::v1 {
namespace {

// Being noreturn, it can end the default branch of the value switches below without a return after
// it.
[[noreturn]] void invalid_header(const char* message) {
    throw codec_exception_t(codec_error_code_t::invalid_kessock_header, message);
}

// Spans have no equality operator. The four-iterator form also compares the lengths, so a shorter
// prefix is not equal.
bool equal_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

/// Resolves string table indexes: index 0 of an empty table is "", any other
/// index must lie below the used length, and a string ends at its first NUL
/// or at the used length.
class string_table_t {
public:
    explicit string_table_t(std::span<const std::uint8_t> used) : used_(used) {}

    // The view points into the table's bytes and copies nothing. With used bytes a, b, NUL, c, d,
    // index 1 gives "b", index 3 gives "cd" and index 5 throws.
    [[nodiscard]] std::string_view at(std::uint32_t index) const {
        if (index == 0 && used_.empty()) {
            return {};
        }
        if (index >= used_.size()) {
            invalid_header("Invalid string table index");
        }
        const auto rest = used_.subspan(index);
        // Without a NUL, find returns the end, and the string runs to the used length.
        const auto end = std::find(rest.begin(), rest.end(), std::uint8_t{0});
        return {reinterpret_cast<const char*>(rest.data()), static_cast<std::size_t>(end - rest.begin())};
    }

private:
    std::span<const std::uint8_t> used_;
};

// Stored codes start at 1, so 0 is refused like any other unlisted value.
series_composition_t composition_of(std::uint8_t value) {
    switch (value) {
        case 1: return series_composition_t::stacked;
        case 2: return series_composition_t::overlay;
        case 3: return series_composition_t::log10;
        default: invalid_header("Invalid series composition value");
    }
}

graph_rendering_type_t rendering_of(std::uint8_t value) {
    switch (value) {
        case 1: return graph_rendering_type_t::filled;
        case 2: return graph_rendering_type_t::line;
        case 3: return graph_rendering_type_t::bar;
        default: invalid_header("Invalid graph rendering type value");
    }
}

counter_class_t counter_class_of(std::uint8_t value) {
    switch (value) {
        case 1: return counter_class_t::delta;
        case 2: return counter_class_t::incident;
        case 3: return counter_class_t::absolute;
        default: invalid_header("Invalid counter class value");
    }
}

// The file's order differs from ours: 2 is average and 3 hertz.
counter_display_t counter_display_of(std::uint8_t value) {
    // Each code is mapped by name, because a plain cast would swap average and hertz.
    switch (value) {
        case 1: return counter_display_t::accumulate;
        case 2: return counter_display_t::average;
        case 3: return counter_display_t::hertz;
        case 4: return counter_display_t::maximum;
        case 5: return counter_display_t::minimum;
        default: invalid_header("Invalid counter display value");
    }
}

// Reads one fixed-size entry per core and replaces the file's group keys with dense indexes in
// order of first appearance: keys 7, 7, 3 become 0, 0, 1.
void read_cores(kessock_byte_reader_t& reader, header_data_t& header) {
    std::unordered_map<std::uint32_t, std::uint32_t> group_indexes;
    for (std::uint32_t i = 0; i < header.core_count; ++i) {
        core_entry_t core;
        core.core_key = reader.read_u64();
        core.midr = reader.read_u32();
        core.core_word = reader.read_target_word();
        const std::uint32_t group_key = reader.read_u32();
        const std::uint32_t event_count = reader.read_u32();
        // The size is taken before the insertion, so a new key gets the next free index; a known
        // key keeps its old one.
        const auto group = group_indexes.try_emplace(group_key, static_cast<std::uint32_t>(group_indexes.size()));
        core.group_index = group.first->second;
        // The file reserves events_per_core slots for every core. All are read to keep the
        // position right, but only the first event_count are kept.
        for (std::uint32_t slot = 0; slot < header.events_per_core; ++slot) {
            const std::uint32_t type = reader.read_u32();
            if (slot < event_count) {
                core.event_types.push_back(type);
            }
        }
        header.cores.push_back(std::move(core));
    }
}

// Reads all task slots but keeps the first valid ones. Afterwards task_count is still the number
// of slots and can exceed tasks.size().
void read_tasks(kessock_byte_reader_t& reader, const string_table_t& strings, header_data_t& header) {
    if (header.task_count == 0) {
        return;
    }
    // This word exists in the file only if there are task slots, hence the early return above.
    const std::uint32_t valid = reader.read_u32();
    for (std::uint32_t i = 0; i < header.task_count; ++i) {
        task_entry_t task;
        task.timestamp = reader.read_u64();
        task.task_id = reader.read_u32();
        const std::uint32_t name = reader.read_u32();
        // The name of an unused slot is not resolved, so a meaningless index there does not reject
        // the file.
        if (i < valid) {
            task.name = strings.at(name);
            header.tasks.push_back(task);
        }
    }
}

void read_mappings(kessock_byte_reader_t& reader, const string_table_t& strings, header_data_t& header) {
    if (header.mapping_count == 0) {
        return;
    }
    const std::uint32_t valid = reader.read_u32();
    for (std::uint32_t i = 0; i < header.mapping_count; ++i) {
        mmap_entry_t mapping;
        // The entry layout depends on the task count: without tasks the file stores no time or
        // task id. The base then serves as time, which converts to 0, and the mapping belongs to
        // task 0.
        if (header.task_count != 0) {
            mapping.timestamp = reader.read_u64();
            mapping.task_id = reader.read_u32();
        } else {
            mapping.timestamp = header.timestamp_base;
            mapping.task_id = 0;
        }
        mapping.start = reader.read_target_word();
        mapping.length = reader.read_target_word();
        mapping.offset = reader.read_target_word();
        const std::uint32_t name = reader.read_u32();
        if (i < valid) {
            mapping.image_name = strings.at(name);
            header.mappings.push_back(mapping);
        }
    }
}

// Reads the charts first, then the series, each of which names its chart by index. With no series
// the file holds not even a chart count.
void read_charts(kessock_byte_reader_t& reader, const string_table_t& strings, header_data_t& header) {
    if (header.series_count == 0) {
        return;
    }
    const std::uint32_t chart_count = reader.read_u32();
    for (std::uint32_t i = 0; i < chart_count; ++i) {
        chart_t chart;
        chart.name = strings.at(reader.read_u32());
        chart.composition = composition_of(reader.read_u8());
        chart.rendering = rendering_of(reader.read_u8());
        // Each low bit is one switch: 0x5 sets average_selection and percentage. Higher bits are
        // ignored.
        const std::uint8_t flags = reader.read_u8();
        chart.average_selection = (flags & 0x1) != 0;
        chart.average_cores = (flags & 0x2) != 0;
        chart.percentage = (flags & 0x4) != 0;
        chart.per_cpu = (flags & 0x8) != 0;
        header.charts.push_back(std::move(chart));
    }
    for (std::uint32_t i = 0; i < header.series_count; ++i) {
        const std::uint32_t chart_index = reader.read_u32();
        // By now charts holds exactly chart_count entries, so this check covers the indexing
        // below.
        if (chart_index >= chart_count) {
            invalid_header("Invalid series chart index");
        }
        series_t series;
        series.name = strings.at(reader.read_u32());
        series.units = strings.at(reader.read_u32());
        series.description = strings.at(reader.read_u32());
        series.colour = reader.read_u32();
        series.multiplier = reader.read_u64();
        series.counter_class = counter_class_of(reader.read_u8());
        series.counter_display = counter_display_of(reader.read_u8());
        series.series_flag = (reader.read_u8() & 0x1) != 0;
        header.charts[chart_index].series.push_back(series);
    }
}

}  // namespace

type_and_version_t make_type_and_version(const analysis::kessock_magic_t& magic) noexcept {
    type_and_version_t result;
    result.magic_offset = magic.offset;
    // The version is cast unchecked here; decode_header_data checks its range.
    result.version_no = static_cast<version_no_t>(magic.version);
    result.is_64bit = magic.is_64_bit;
    // The host is little-endian: big-endian files are swapped.
    result.byte_swap = magic.big_endian;
    return result;
}

std::optional<type_and_version_t> detect_type_and_version(std::span<const std::uint8_t> file) noexcept {
    const auto magic = analysis::detect_kessock_magic(file);
    if (!magic) {
        return std::nullopt;
    }
    return make_type_and_version(*magic);
}

// Multiplies before dividing to keep precision: 25 ticks at 125 / 3 give 1041, while dividing
// first would give 8 * 125 = 1000. Ticks before the base and a zero divisor give 0.
std::uint64_t header_data_t::ticks_to_ns(std::uint64_t ticks) const noexcept {
    if (ticks < timestamp_base || timestamp_divisor == 0) {
        return 0;
    }
    return (ticks - timestamp_base) * timestamp_multiplier / timestamp_divisor;
}

// Compares byte ranges by content and not by address, so headers decoded from separate buffers can
// be equal. The bytes after the header count too.
bool same_header_fields(const header_data_t& a, const header_data_t& b) {
    return a.name == b.name && a.core_count == b.core_count && a.task_count == b.task_count &&
           a.mapping_count == b.mapping_count && a.events_per_core == b.events_per_core &&
           a.string_table_capacity == b.string_table_capacity && a.series_count == b.series_count &&
           a.timestamp_base == b.timestamp_base && a.timestamp_multiplier == b.timestamp_multiplier &&
           a.timestamp_divisor == b.timestamp_divisor && a.unknown_84 == b.unknown_84 &&
           equal_bytes(a.string_table, b.string_table) && a.cores == b.cores && a.tasks == b.tasks &&
           a.mappings == b.mappings && a.charts == b.charts && a.data_store_params == b.data_store_params &&
           a.unknown_24 == b.unknown_24 && a.data_store_type == b.data_store_type && a.unknown_32 == b.unknown_32 &&
           equal_bytes(a.file_contents_after_header, b.file_contents_after_header);
}

// Expects bytes to start right after the type and version part, while the stored header length
// counts from the magic. The difference, header_size, is subtracted wherever the two meet.
header_data_t decode_header_data(const type_and_version_t& type_and_version, const std::uint8_t* bytes,
                                 std::size_t size) {
    CORLITH_CHECK((type_and_version.version_no >= version_no_t::v1) &&
                  (type_and_version.version_no <= version_no_t::v3));
    const std::span<const std::uint8_t> file{bytes, size};
    // A first reader over the whole input fetches only the length, which is needed to set the
    // limit of the real reader.
    kessock_byte_reader_t prefix(file, type_and_version.byte_swap, type_and_version.is_64bit);
    const std::uint32_t header_length = prefix.read_u32();
    // The length must cover the part already passed plus this 4-byte word, so the subtraction
    // below cannot wrap.
    CORLITH_CHECK(header_length >= (type_and_version.header_size + 4));
    const std::size_t header_bytes = header_length - type_and_version.header_size;
    // Must come before first(), whose behaviour is undefined for a count beyond the span.
    if (header_bytes > size) {
        CORLITH_FAIL("size <= buffer.size()");
    }
    // Limited to the header, so a wrong count inside it cannot read on into the data behind it.
    // The seek skips the length word.
    kessock_byte_reader_t reader(file.first(header_bytes), type_and_version.byte_swap, type_and_version.is_64bit);
    reader.seek(4);

    header_data_t header;
    header.data_store_type = reader.read_u32();
    if (header.data_store_type >= 6) {
        invalid_header("Invalid data_store_type_t value");
    }
    // Only the index is known at this point; the name is resolved once the string table has been
    // read.
    const std::uint32_t name_index = reader.read_u32();
    header.unknown_24 = reader.read_u64();
    header.unknown_32 = reader.read_u32();
    header.core_count = reader.read_u32();
    header.task_count = reader.read_u32();
    header.mapping_count = reader.read_u32();
    header.events_per_core = reader.read_u32();
    header.string_table_capacity = reader.read_u32();
    header.series_count = reader.read_u32();
    header.timestamp_base = reader.read_u64();
    header.timestamp_multiplier = reader.read_u64();
    header.timestamp_divisor = reader.read_u64();
    header.unknown_84 = reader.read_u64();
    // Reduces the ratio, for example 1000 / 24 to 125 / 3, which keeps later products small. The
    // gcd is 0 only when both values are 0, and dividing by it must then be skipped.
    if (const std::uint64_t divisor = std::gcd(header.timestamp_multiplier, header.timestamp_divisor); divisor != 0) {
        header.timestamp_multiplier /= divisor;
        header.timestamp_divisor /= divisor;
    }

    const std::uint32_t string_table_length = reader.read_u32();
    // The table takes up its full capacity in the file even if less is used, so all of it is
    // consumed and only the used part is kept.
    const auto table = reader.take_bytes(header.string_table_capacity);
    if (string_table_length > header.string_table_capacity) {
        invalid_header("Invalid string table length");
    }
    header.string_table = table.first(string_table_length);
    const string_table_t strings(header.string_table);
    header.name = strings.at(name_index);

    read_cores(reader, header);
    read_tasks(reader, strings, header);
    read_mappings(reader, strings, header);
    read_charts(reader, strings, header);

    // Padding to a multiple of 8 counted from the magic; seek stops at the
    // header's end.
    const std::uint64_t from_magic = type_and_version.header_size + reader.offset();
    // Rounds up: 93 becomes 100 / 8 * 8 = 96, and 96 stays 96. The reader counts from after
    // header_size, so that is added before rounding and taken off again for the seek.
    const std::uint64_t padded = (from_magic + 7) / 8 * 8;
    reader.seek(padded - type_and_version.header_size);

    data_store_params_t& params = header.data_store_params;
    params.buffer_length = reader.read_u64();
    params.write_offset = reader.read_u64();
    params.read_offset = reader.read_u64();
    params.buffer_full = reader.read_u64();
    params.store_word = reader.read_target_word();
    constexpr std::uint64_t top_bit = std::uint64_t{1} << 63;
    // The read offset may equal the write offset but not pass it. A clear top bit means that each
    // value also fits a signed 64-bit integer.
    if (params.read_offset > params.write_offset || (params.buffer_length & top_bit) != 0 ||
        (params.write_offset & top_bit) != 0 || (params.read_offset & top_bit) != 0) {
        invalid_header("Invalid data store params");
    }

    const std::size_t left = reader.remaining();
    // The header must now be used up, except that 4 spare bytes are accepted. Any other rest means
    // the sections did not match their stored sizes.
    if (left != 0 && left != 4) {
        const std::string message =
            "Offset should be same as header length in V1 when aligned to 8 byte boundary, but got " +
            std::to_string(left);
        CORLITH_FAIL(message.c_str());
    }
    // Starts at the stored header length and not at the reader's position, so 4 spare bytes are
    // not taken for content.
    header.file_contents_after_header = file.subspan(header_bytes);
    return header;
}

// Takes the whole file and skips to the first byte after the type and version part; the magic need
// not be at offset 0.
header_data_t decode_header_data(const type_and_version_t& type_and_version, std::span<const std::uint8_t> file) {
    const std::size_t start = type_and_version.magic_offset + type_and_version.header_size;
    // Checked first, because otherwise the size passed on would wrap.
    CORLITH_CHECK(start <= file.size());
    return decode_header_data(type_and_version, file.data() + start, file.size() - start);
}

}  // namespace corlith::kessock::codec::v1
