#include "analysis/images/image_metadata_reader.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <optional>
#include <thread>
#include <limits>
#include <sstream>
#include <string>

#include "analysis/db/read/warnings_metadata.h"
#include "analysis/images/image_metadata_codec.h"
#include "analysis/images/inline_source_stores.h"
#include "core/assertion.h"
#include "core/executors/thread_fan_out.h"
#include "core/mapped_file.h"

namespace corlith::analysis::images {
namespace {

constexpr std::uint64_t all_ones = std::numeric_limits<std::uint64_t>::max();

std::uint64_t region_slot_count(const function_region_t& region) {
    return instruction_slot_count(region.family, region.size);
}

[[noreturn]] void fail_region_bounds(std::uint64_t start, std::uint64_t w, std::uint64_t size,
                                     const std::string& name) {
    std::ostringstream text;
    text << "add_region_mapping failed due to bounds issue: " << start << "+" << w << "<" << size << " for " << name;
    throw assertion_failure_t(text.str(), CORLITH_SOURCE_LOCATION);
}

/// Where decoded symbols and regions go when the file is decoded whole:
/// appended to vectors of their own.
class growing_output_t {
public:
    function_record_t& add_symbol() { return symbols.emplace_back(); }
    function_region_t& add_region() { return regions.emplace_back(); }
    [[nodiscard]] std::size_t symbol_index() const noexcept { return symbols.size(); }
    [[nodiscard]] std::size_t region_index() const noexcept { return regions.size(); }
    [[nodiscard]] function_region_t& region(std::size_t index) { return regions[index]; }

    std::vector<function_record_t> symbols;
    std::vector<function_region_t> regions;
};

/// Where the symbols and regions of one part go when they are decoded
/// straight into their places in the whole, which a count of the part set
/// aside. Indexes are those of the whole.
class placed_output_t {
public:
    placed_output_t(std::span<function_record_t> symbols, std::size_t symbol_base, std::span<function_region_t> regions,
                    std::size_t region_base) noexcept
        : symbols_(symbols), regions_(regions), symbol_base_(symbol_base), region_base_(region_base) {}

    function_record_t& add_symbol() {
        // More than the count found: the part is not what was counted.
        CORLITH_CHECK(symbol_count_ < symbols_.size());
        return symbols_[symbol_count_++];
    }
    function_region_t& add_region() {
        CORLITH_CHECK(region_count_ < regions_.size());
        return regions_[region_count_++];
    }
    [[nodiscard]] std::size_t symbol_index() const noexcept { return symbol_base_ + symbol_count_; }
    [[nodiscard]] std::size_t region_index() const noexcept { return region_base_ + region_count_; }
    [[nodiscard]] function_region_t& region(std::size_t index) { return regions_[index - region_base_]; }
    [[nodiscard]] bool filled() const noexcept {
        return symbol_count_ == symbols_.size() && region_count_ == regions_.size();
    }

private:
    std::span<function_record_t> symbols_;
    std::span<function_region_t> regions_;
    std::size_t symbol_base_;
    std::size_t region_base_;
    std::size_t symbol_count_ = 0;
    std::size_t region_count_ = 0;
};

/// Decodes the opcode records of a symbol one after another. Neighbouring
/// instructions mostly share their lines, inlining and frame locations, so
/// that a record often differs from the one before only in its size: when
/// a full record has a one-byte size and its remaining bytes are those that
/// followed the size of the previous full record, it decodes to what they
/// did, and is taken from there without reading it field by field.
class opcode_decoder_t {
public:
    opcode_properties_t next(metadata_cursor_t& cursor, symbol_pos_t pos) {
        const std::span<const std::uint8_t> bytes = cursor.remaining();
        if (tail_size_ != 0 && bytes.size() >= 2 + tail_size_ && bytes[0] == 0 && is_short_size(bytes[1]) &&
            std::memcmp(bytes.data() + 2, tail_, tail_size_) == 0) {
            opcode_properties_t properties = last_;
            properties.pos = pos;
            properties.size = bytes[1];
            cursor = metadata_cursor_t(bytes.subspan(2 + tail_size_));
            return properties;
        }
        opcode_properties_t properties = unpack_opcode(cursor, pos);
        if (properties.has_properties && is_short_size(bytes[1])) {
            last_ = properties;
            tail_ = bytes.data() + 2;
            tail_size_ = bytes.size() - cursor.remaining().size() - 2;
        }
        return properties;
    }

private:
    /// A size packed in one byte, and not 0 (which the full decoding refuses).
    static bool is_short_size(std::uint8_t byte) noexcept { return byte != 0 && byte < 0x40U; }

    opcode_properties_t last_;
    const std::uint8_t* tail_ = nullptr;
    std::size_t tail_size_ = 0;
};

template <typename Output>
void read_regions(metadata_cursor_t& cursor, function_record_t& record, std::span<const std::uint8_t> code,
                  Output& output, function_header_footer_t& detector) {
    std::uint64_t consumed = 0;
    std::uint64_t start = 0;
    std::uint64_t first_slot = 0;
    opcode_decoder_t opcodes;
    while (consumed < record.size) {
        const stored_region_t stored = unpack_region(cursor);
        const std::uint64_t w = stored.size;
        function_region_t& region = output.add_region();
        region.size = w;
        region.family = stored.family;
        region.start = start;
        region.first_slot = first_slot;
        ++record.region_count;
        // start + w <= size, tested so that the sum cannot wrap.
        if (!(w <= record.size && start <= record.size - w)) {
            fail_region_bounds(start, w, record.size, record.name);
        }
        consumed += w;
        const std::uint64_t cumulative_region_end_pos_in_symbol = consumed;
        const std::uint64_t symbol_size = record.size;
        CORLITH_CHECK(cumulative_region_end_pos_in_symbol <= symbol_size);

        std::uint64_t pos = 0;
        while (pos < w) {
            const opcode_properties_t properties = opcodes.next(cursor, pos);
            const std::uint64_t available = w - pos;
            const std::uint64_t taken = std::min(available, properties.size);
            add_opcode_to_region(region, detector, properties,
                                 code.subspan(static_cast<std::size_t>(start + pos), static_cast<std::size_t>(taken)));
            if (properties.size > available) {
                CORLITH_FAIL("cumulative_opcode_end_pos_in_region <= region.size");
            }
            pos += properties.size;
        }
        // The spans grew one at a time; every image's regions are held until
        // the reports end, so they keep no room to grow.
        region.frame_location_spans.shrink_to_fit();
        region.source_line_spans.shrink_to_fit();
        region.inline_spans.shrink_to_fit();
        start += w;
        first_slot += region_slot_count(region);
    }
}

void finish_symbol(function_record_t& record, function_header_footer_t& detector) {
    record.header_footer = finish_header_footer(detector, record.size, record.stack_frame_size);
    detector = function_header_footer_t{};
}

/// The lowest and highest line of `record`'s own mapping and of its
/// regions' spans that name a file; left at 0 for a record mapped to no
/// file.
template <typename Output>
void set_line_extent(function_record_t& record, Output& output) {
    if (!record.source_line_mapping || record.source_line_mapping->source_file_uid == 0) {
        return;
    }
    std::uint32_t low = record.source_line_mapping->line_no;
    std::uint32_t high = low;
    for (std::uint64_t r = 0; r < record.region_count; ++r) {
        for (const auto& span : output.region(record.first_region + r).source_line_spans) {
            if (span.source.source_file_uid != 0) {
                low = std::min(low, span.source.line_no);
                high = std::max(high, span.source.line_no);
            }
        }
    }
    record.min_line_no = low;
    record.max_line_no = high;
}

/// The highest end address as the reader takes it in file order: all ones
/// means none yet, so that an end that wraps to all ones is replaced by the
/// next one.
std::uint64_t next_max_address_end(std::uint64_t current, std::uint64_t end) {
    return current == all_ones || current < end ? end : current;
}

std::size_t worker_count(std::size_t items) {
    return std::min<std::size_t>(items, std::max<unsigned>(1, std::thread::hardware_concurrency()));
}

/// What decoding a part found besides its records: the figures over it,
/// taken in file order.
struct part_summary_t {
    std::uint64_t max_file_offset_end = 0;
    std::uint64_t min_address = all_ones;
    std::uint64_t max_address_end = all_ones;
    /// Whether some end address is all ones: the highest end of what comes
    /// before is then forgotten (see next_max_address_end).
    bool wrapped_end = false;
    bool ascending = true;
    /// The first and last address in file order, when the part has symbols.
    std::optional<std::uint64_t> first_address;
    std::uint64_t last_address = 0;
    /// Where the cursor stopped, as an offset into "functions.bin".
    std::uint64_t end = 0;
    bool cancelled = false;
};

/// Decodes whole symbols from `begin` on until the cursor reaches `stop` (or
/// the end of the data) into `output`.
template <typename Output>
part_summary_t decode_part(std::span<const std::uint8_t> functions, std::span<const std::uint8_t> opcodes,
                           std::uint64_t begin, std::uint64_t stop, const std::atomic<bool>& cancel, Output& output) {
    part_summary_t part;
    metadata_cursor_t cursor(functions.subspan(static_cast<std::size_t>(begin)));
    const auto position = [&] { return functions.size() - cursor.remaining().size(); };
    function_header_footer_t detector;
    while (true) {
        if (cancel.load(std::memory_order_acquire)) {
            part.cancelled = true;
            return part;
        }
        if (cursor.at_end() || position() >= stop) {
            break;
        }
        stored_symbol_t stored = unpack_image_symbol(cursor);
        const std::uint64_t opcode_span_size = stored.symbol.size;
        const auto code = opcode_span_at(opcodes, stored.opcodes_offset, opcode_span_size);
        CORLITH_CHECK(opcode_span_size == code.size());
        if (part.first_address && part.last_address >= stored.symbol.address) {
            part.ascending = false;
        }
        if (!part.first_address) {
            part.first_address = stored.symbol.address;
        }
        part.last_address = stored.symbol.address;
        const std::size_t index = output.symbol_index();
        const std::size_t first_region = output.region_index();
        function_record_t& current = output.add_symbol();
        current.uid = static_cast<symbol_uid_t>(index + 1);
        current.file_offset = stored.symbol.file_offset;
        current.address = stored.symbol.address;
        current.size = stored.symbol.size;
        current.stack_frame_size = stored.symbol.stack_frame_size;
        current.name = std::move(stored.symbol.names.name);
        current.unmangled_name = std::move(stored.symbol.names.unmangled_name);
        current.aliases.reserve(stored.symbol.aliases.size());
        for (symbol_names_t& alias : stored.symbol.aliases) {
            current.aliases.push_back(std::move(alias.name));
        }
        current.source_line_mapping = stored.symbol.source_line_mapping;
        current.opcodes_offset = stored.opcodes_offset;
        current.first_region = first_region;

        part.max_file_offset_end = std::max(part.max_file_offset_end, current.file_offset + current.size);
        const std::uint64_t end = current.address + current.size;
        part.max_address_end = next_max_address_end(part.max_address_end, end);
        part.wrapped_end = part.wrapped_end || end == all_ones;
        part.min_address = std::min(part.min_address, current.address);

        read_regions(cursor, current, code, output, detector);
        finish_symbol(current, detector);
        set_line_extent(current, output);
    }
    part.end = position();
    return part;
}

/// The symbols and regions of one part, counted without decoding them.
struct part_count_t {
    std::size_t symbols = 0;
    std::size_t regions = 0;
    std::uint64_t end = 0;
    bool cancelled = false;
};

/// Walks the part as decode_part does, reading only what leads to the next
/// record. A part it gets wrong is found out when it is decoded.
part_count_t count_part(std::span<const std::uint8_t> functions, std::uint64_t begin, std::uint64_t stop,
                        const std::atomic<bool>& cancel) {
    part_count_t count;
    metadata_cursor_t cursor(functions.subspan(static_cast<std::size_t>(begin)));
    const auto position = [&] { return functions.size() - cursor.remaining().size(); };
    while (true) {
        if (cancel.load(std::memory_order_acquire)) {
            count.cancelled = true;
            return count;
        }
        if (cursor.at_end() || position() >= stop) {
            break;
        }
        const std::uint64_t size = skip_image_symbol(cursor);
        ++count.symbols;
        opcode_decoder_t opcodes;
        for (std::uint64_t filled = 0; filled < size;) {
            const stored_region_t region = unpack_region(cursor);
            ++count.regions;
            for (std::uint64_t pos = 0; pos < region.size;) {
                pos += opcodes.next(cursor, pos).size;
            }
            filled += region.size;
        }
    }
    count.end = position();
    return count;
}

/// The fewest records a range of the slot numbering takes: fewer are
/// numbered on the calling thread alone.
constexpr std::size_t min_records_per_range = 16384;

std::uint64_t symbol_slot_count(const function_record_t& record, const std::vector<function_region_t>& regions) {
    if (record.region_count == 0) {
        return 0;
    }
    const function_region_t& last = regions[record.first_region + record.region_count - 1];
    return last.first_slot + region_slot_count(last);
}

/// Numbers the slots of `symbols` in their order: each record's first slot
/// is the count of the slots before it. Returns the count of all slots.
std::uint64_t assign_first_slots(std::vector<function_record_t>& symbols,
                                 const std::vector<function_region_t>& regions) {
    const std::size_t ranges = std::max<std::size_t>(1, worker_count(symbols.size() / min_records_per_range));
    const std::size_t per_range = (symbols.size() + ranges - 1) / ranges;
    const auto range_begin = [&](std::size_t r) { return std::min(symbols.size(), r * per_range); };
    // The slots of each range, then each range numbered from the sum of
    // those before it.
    std::vector<std::uint64_t> range_slots(ranges, 0);
    fan_out_on_threads(ranges, ranges, [&](std::size_t r) {
        std::uint64_t sum = 0;
        for (std::size_t i = range_begin(r); i < range_begin(r + 1); ++i) {
            sum += symbol_slot_count(symbols[i], regions);
        }
        range_slots[r] = sum;
    });
    std::uint64_t total = 0;
    for (std::uint64_t& slots : range_slots) {
        const std::uint64_t first = total;
        total += slots;
        slots = first;
    }
    fan_out_on_threads(ranges, ranges, [&](std::size_t r) {
        std::uint64_t slot = range_slots[r];
        for (std::size_t i = range_begin(r); i < range_begin(r + 1); ++i) {
            symbols[i].first_slot = slot;
            slot += symbol_slot_count(symbols[i], regions);
        }
    });
    return total;
}

/// The records of a decoding and its figures over the whole, in file order.
struct decoded_t {
    std::vector<function_record_t> symbols;
    std::vector<function_region_t> regions;
    part_summary_t summary;
};

enum class parts_result_t { decoded, cancelled, refused };

/// The parts between `starts` decoded at once, each straight into its place
/// in `decoded`: every part is counted first, then decoded where the counts
/// before it end. Refused when a part fails, does not end exactly where the
/// next begins or does not hold what was counted; cancelled when any part
/// finds `cancel` set.
parts_result_t decode_parts(std::span<const std::uint8_t> functions, std::span<const std::uint8_t> opcodes,
                            std::uint64_t first, std::span<const std::uint64_t> starts, const std::atomic<bool>& cancel,
                            decoded_t& decoded) {
    std::vector<std::uint64_t> bounds{first};
    for (const std::uint64_t start : starts) {
        if (start <= bounds.back() || start >= functions.size()) {
            return parts_result_t::refused;
        }
        bounds.push_back(start);
    }
    const std::size_t count = bounds.size();
    const auto stop_of = [&](std::size_t i) { return i + 1 < count ? bounds[i + 1] : functions.size(); };
    std::vector<part_count_t> counts(count);
    std::vector<char> failed(count, 0);
    fan_out_on_threads(count, worker_count(count), [&](std::size_t i) {
        try {
            counts[i] = count_part(functions, bounds[i], stop_of(i), cancel);
        } catch (...) {
            failed[i] = 1;
        }
    });
    std::vector<std::size_t> symbol_base(count);
    std::vector<std::size_t> region_base(count);
    std::size_t symbol_count = 0;
    std::size_t region_count = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (counts[i].cancelled) {
            return parts_result_t::cancelled;
        }
        if (failed[i] != 0 || counts[i].end != stop_of(i)) {
            return parts_result_t::refused;
        }
        symbol_base[i] = symbol_count;
        region_base[i] = region_count;
        symbol_count += counts[i].symbols;
        region_count += counts[i].regions;
    }

    decoded.symbols.resize(symbol_count);
    decoded.regions.resize(region_count);
    std::vector<part_summary_t> summaries(count);
    fan_out_on_threads(count, worker_count(count), [&](std::size_t i) {
        try {
            placed_output_t output(std::span(decoded.symbols).subspan(symbol_base[i], counts[i].symbols),
                                   symbol_base[i],
                                   std::span(decoded.regions).subspan(region_base[i], counts[i].regions),
                                   region_base[i]);
            summaries[i] = decode_part(functions, opcodes, bounds[i], stop_of(i), cancel, output);
            if (!summaries[i].cancelled && !output.filled()) {
                failed[i] = 1;
            }
        } catch (...) {
            failed[i] = 1;
        }
    });
    for (std::size_t i = 0; i < count; ++i) {
        if (summaries[i].cancelled) {
            return parts_result_t::cancelled;
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (failed[i] != 0 || summaries[i].end != stop_of(i)) {
            return parts_result_t::refused;
        }
    }

    // The figures over the whole as the decoding in order takes them.
    part_summary_t& whole = decoded.summary;
    std::optional<std::uint64_t> previous_address;
    for (const part_summary_t& part : summaries) {
        if (!part.first_address) {
            continue;
        }
        if (!part.ascending || (previous_address && *previous_address >= *part.first_address)) {
            whole.ascending = false;
        }
        previous_address = part.last_address;
        whole.max_file_offset_end = std::max(whole.max_file_offset_end, part.max_file_offset_end);
        whole.min_address = std::min(whole.min_address, part.min_address);
        // A part with a wrapped end leaves what it found after the last of
        // them; one without raises the highest end.
        whole.max_address_end =
            part.wrapped_end ? part.max_address_end : next_max_address_end(whole.max_address_end, part.max_address_end);
    }
    return parts_result_t::decoded;
}

}  // namespace

std::unique_ptr<function_record_map_t> decode_image_metadata(image_instance_uid_t uid, image_description_t description,
                                                             std::span<const std::uint8_t> functions,
                                                             std::span<const std::uint8_t> opcodes,
                                                             inlined_subroutines_t inlined_subroutines,
                                                             source_files_t source_files,
                                                             const std::atomic<bool>& cancel,
                                                             std::span<const std::uint64_t> part_starts) {
    metadata_cursor_t cursor(functions);
    image_metadata_header_t header = open_image_metadata_stream(cursor);
    const std::uint64_t first = functions.size() - cursor.remaining().size();

    decoded_t decoded;
    parts_result_t result = parts_result_t::refused;
    if (!part_starts.empty()) {
        result = decode_parts(functions, opcodes, first, part_starts, cancel, decoded);
    }
    if (result == parts_result_t::refused) {
        // In order, as one part: its failure is the file's.
        decoded = decoded_t{};
        growing_output_t output;
        decoded.summary = decode_part(functions, opcodes, first, functions.size(), cancel, output);
        result = decoded.summary.cancelled ? parts_result_t::cancelled : parts_result_t::decoded;
        decoded.symbols = std::move(output.symbols);
        decoded.regions = std::move(output.regions);
    }
    if (result == parts_result_t::cancelled) {
        return nullptr;
    }

    std::vector<function_record_t>& symbols = decoded.symbols;
    if (!decoded.summary.ascending) {
        std::stable_sort(symbols.begin(), symbols.end(),
                         [](const function_record_t& a, const function_record_t& b) { return a.address < b.address; });
    }
    const std::uint64_t slot_count = assign_first_slots(symbols, decoded.regions);

    const part_summary_t& summary = decoded.summary;
    return std::make_unique<function_record_map_t>(uid, std::move(description), std::move(header), std::move(symbols),
                                                   std::move(decoded.regions), std::move(inlined_subroutines),
                                                   std::move(source_files), summary.max_file_offset_end, slot_count,
                                                   summary.min_address, summary.max_address_end);
}

std::unique_ptr<function_record_map_t> read_image_metadata(image_instance_uid_t uid, image_description_t description,
                                                           const std::atomic<bool>& cancel,
                                                           warning_tracker_t& warnings) {
    const std::filesystem::path directory = description.metadata_dir;
    merge_warnings(warnings, read_warnings_xml(directory));

    const mapped_file_t records_file_mmap = mapped_file_open(directory / "functions.bin", CORLITH_SOURCE_LOCATION);
    const mapped_file_t opcodes_file_reader = map_image_metadata_file(directory / "opcodes.bin");
    // An empty functions.bin is mapped as the empty state; it then fails as
    // too short when its version is read.
    if (!records_file_mmap.is_open() && !records_file_mmap.is_empty()) {
        CORLITH_FAIL("records_file_mmap.is_open()");
    }
    CORLITH_CHECK(opcodes_file_reader.is_open());
    records_file_mmap.prefetch();

    const auto functions = records_file_mmap.contents();
    {
        // The header is read before the side files, as a directory whose
        // header does not decode is refused without reading them.
        metadata_cursor_t probe(functions);
        (void)open_image_metadata_stream(probe);
    }
    inlined_subroutines_t inlined_subroutines = read_inlines_xml(directory / "inlines.xml");
    source_files_t source_files = read_sources_xml(directory / "sources.xml");
    const std::vector<std::uint64_t> part_starts = read_symbol_index(directory, functions.size());
    return decode_image_metadata(uid, std::move(description), functions, opcodes_file_reader.contents(),
                                 std::move(inlined_subroutines), std::move(source_files), cancel, part_starts);
}

const function_record_map_t* find_loaded_function_record_map(image_map_mutable_state_t& state,
                                                             image_instance_uid_t uid) {
    const std::lock_guard lock(state.mutex);
    const auto it = state.function_record_maps.find(static_cast<std::uint64_t>(uid));
    return it == state.function_record_maps.end() ? nullptr : it->second.get();
}

const function_record_map_t* find_function_record_map_for_image(
    const std::unordered_map<std::uint64_t, const function_record_map_t*>& side_map,
    const const_image_map_lookup_t& const_image_map, image_instance_uid_t uid) {
    const function_record_map_t* found = const_image_map.find_function_record_map(uid);
    if (found != nullptr || uid == image_instance_uid_t::unknown) {
        return found;
    }
    const auto it = side_map.find(static_cast<std::uint64_t>(uid));
    return it == side_map.end() ? nullptr : it->second;
}

}  // namespace corlith::analysis::images
