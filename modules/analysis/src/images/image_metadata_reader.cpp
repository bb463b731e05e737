#include "analysis/images/image_metadata_reader.h"

#include <algorithm>
#include <exception>
#include <iterator>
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

void read_regions(metadata_cursor_t& cursor, function_record_t& record, std::span<const std::uint8_t> code,
                  std::vector<function_region_t>& regions, function_header_footer_t& detector) {
    std::uint64_t consumed = 0;
    while (consumed < record.size) {
        const stored_region_t stored = unpack_region(cursor);
        const std::uint64_t w = stored.size;
        function_region_t region;
        region.size = w;
        region.family = stored.family;
        if (record.region_count != 0) {
            const function_region_t& previous = regions.back();
            region.start = previous.start + previous.size;
            region.first_slot = previous.first_slot + region_slot_count(previous);
        }
        regions.push_back(std::move(region));
        ++record.region_count;
        const std::uint64_t start = regions.back().start;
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
            const opcode_properties_t properties = unpack_opcode(cursor, pos);
            const std::uint64_t available = w - pos;
            const std::uint64_t taken = std::min(available, properties.size);
            add_opcode_to_region(regions, detector, properties,
                                 code.subspan(static_cast<std::size_t>(start + pos), static_cast<std::size_t>(taken)));
            if (properties.size > available) {
                CORLITH_FAIL("cumulative_opcode_end_pos_in_region <= region.size");
            }
            pos += properties.size;
        }
    }
}

void finish_symbol(function_record_t& record, function_header_footer_t& detector) {
    record.header_footer = finish_header_footer(detector, record.size, record.stack_frame_size);
    detector = function_header_footer_t{};
}

/// The lowest and highest line of `record`'s own mapping and of its
/// regions' spans that name a file; left at 0 for a record mapped to no
/// file.
void set_line_extent(function_record_t& record, const std::vector<function_region_t>& regions) {
    if (!record.source_line_mapping || record.source_line_mapping->source_file_uid == 0) {
        return;
    }
    std::uint32_t low = record.source_line_mapping->line_no;
    std::uint32_t high = low;
    for (std::uint64_t r = 0; r < record.region_count; ++r) {
        for (const auto& span : regions[record.first_region + r].source_line_spans) {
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

}  // namespace

namespace {

/// The symbols of one part of "functions.bin", decoded on their own: uids
/// and first regions count from the part's start.
struct decoded_part_t {
    std::vector<function_record_t> symbols;
    std::vector<function_region_t> regions;
    std::uint64_t max_file_offset_end = 0;
    std::uint64_t min_address = all_ones;
    std::uint64_t max_address_end = all_ones;
    /// Whether some end address is all ones: the highest end of what comes
    /// before is then forgotten (see next_max_address_end).
    bool wrapped_end = false;
    bool ascending = true;
    /// Where the cursor stopped, as an offset into "functions.bin".
    std::uint64_t end = 0;
    bool cancelled = false;
};

/// Decodes whole symbols from `begin` on until the cursor reaches `stop` (or
/// the end of the data).
decoded_part_t decode_part(std::span<const std::uint8_t> functions, std::span<const std::uint8_t> opcodes,
                           std::uint64_t begin, std::uint64_t stop, const std::atomic<bool>& cancel) {
    decoded_part_t part;
    metadata_cursor_t cursor(functions.subspan(static_cast<std::size_t>(begin)));
    const auto position = [&] { return functions.size() - cursor.remaining().size(); };
    function_header_footer_t detector;
    std::vector<function_record_t>& symbols = part.symbols;
    std::vector<function_region_t>& regions = part.regions;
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
        if (!symbols.empty() && symbols.back().address >= stored.symbol.address) {
            part.ascending = false;
        }
        function_record_t record;
        record.uid = static_cast<symbol_uid_t>(symbols.size() + 1);
        record.file_offset = stored.symbol.file_offset;
        record.address = stored.symbol.address;
        record.size = stored.symbol.size;
        record.stack_frame_size = stored.symbol.stack_frame_size;
        record.name = std::move(stored.symbol.names.name);
        record.unmangled_name = std::move(stored.symbol.names.unmangled_name);
        record.aliases = std::move(stored.symbol.aliases);
        record.source_line_mapping = stored.symbol.source_line_mapping;
        record.opcodes_offset = stored.opcodes_offset;
        record.first_region = regions.size();
        symbols.push_back(std::move(record));
        function_record_t& current = symbols.back();

        part.max_file_offset_end = std::max(part.max_file_offset_end, current.file_offset + current.size);
        const std::uint64_t end = current.address + current.size;
        part.max_address_end = next_max_address_end(part.max_address_end, end);
        part.wrapped_end = part.wrapped_end || end == all_ones;
        part.min_address = std::min(part.min_address, current.address);

        read_regions(cursor, current, code, regions, detector);
        finish_symbol(current, detector);
        set_line_extent(current, regions);
    }
    part.end = position();
    return part;
}

/// The parts between `starts` decoded at once, or none when one of them
/// fails or does not end exactly where the next begins (a cancelled part
/// gives a single cancelled part).
std::optional<std::vector<decoded_part_t>> decode_parts(std::span<const std::uint8_t> functions,
                                                        std::span<const std::uint8_t> opcodes,
                                                        std::uint64_t first, std::span<const std::uint64_t> starts,
                                                        const std::atomic<bool>& cancel) {
    std::vector<std::uint64_t> bounds{first};
    for (const std::uint64_t start : starts) {
        if (start <= bounds.back() || start >= functions.size()) {
            return std::nullopt;
        }
        bounds.push_back(start);
    }
    const std::size_t count = bounds.size();
    std::vector<decoded_part_t> parts(count);
    std::vector<std::exception_ptr> errors(count);
    fan_out_on_threads(count, worker_count(count), [&](std::size_t i) {
        const std::uint64_t stop = i + 1 < count ? bounds[i + 1] : functions.size();
        try {
            parts[i] = decode_part(functions, opcodes, bounds[i], stop, cancel);
        } catch (...) {
            errors[i] = std::current_exception();
        }
    });
    for (std::size_t i = 0; i < count; ++i) {
        if (parts[i].cancelled) {
            std::vector<decoded_part_t> cancelled(1);
            cancelled[0].cancelled = true;
            return cancelled;
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t stop = i + 1 < count ? bounds[i + 1] : functions.size();
        if (errors[i] || parts[i].end != stop) {
            return std::nullopt;
        }
    }
    return parts;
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

    std::optional<std::vector<decoded_part_t>> parts;
    if (!part_starts.empty()) {
        parts = decode_parts(functions, opcodes, first, part_starts, cancel);
    }
    if (!parts) {
        // In order, as one part: its failure is the file's.
        parts.emplace();
        parts->push_back(decode_part(functions, opcodes, first, functions.size(), cancel));
    }
    if (parts->front().cancelled) {
        return nullptr;
    }

    std::vector<function_record_t> symbols;
    std::vector<function_region_t> regions;
    std::uint64_t max_file_offset_end = 0;
    std::uint64_t min_address = all_ones;
    std::uint64_t max_address_end = all_ones;
    bool ascending = true;
    if (parts->size() == 1) {
        decoded_part_t& only = parts->front();
        symbols = std::move(only.symbols);
        regions = std::move(only.regions);
        max_file_offset_end = only.max_file_offset_end;
        min_address = only.min_address;
        max_address_end = only.max_address_end;
        ascending = only.ascending;
    } else {
        // Where each part's records and regions go in the whole, and the
        // figures over the whole as the decoding in order takes them.
        const std::size_t count = parts->size();
        std::vector<std::size_t> symbol_base(count);
        std::vector<std::size_t> region_base(count);
        std::size_t symbol_count = 0;
        std::size_t region_count = 0;
        const function_record_t* previous = nullptr;
        for (std::size_t i = 0; i < count; ++i) {
            const decoded_part_t& part = (*parts)[i];
            symbol_base[i] = symbol_count;
            region_base[i] = region_count;
            symbol_count += part.symbols.size();
            region_count += part.regions.size();
            if (part.symbols.empty()) {
                continue;
            }
            if (!part.ascending || (previous != nullptr && previous->address >= part.symbols.front().address)) {
                ascending = false;
            }
            previous = &part.symbols.back();
            max_file_offset_end = std::max(max_file_offset_end, part.max_file_offset_end);
            min_address = std::min(min_address, part.min_address);
            // A part with a wrapped end leaves what it found after the last
            // of them; one without raises the highest end.
            max_address_end = part.wrapped_end ? part.max_address_end
                                               : next_max_address_end(max_address_end, part.max_address_end);
        }
        symbols.resize(symbol_count);
        regions.resize(region_count);
        fan_out_on_threads(count, worker_count(count), [&](std::size_t i) {
            decoded_part_t& part = (*parts)[i];
            const std::size_t first_symbol = symbol_base[i];
            for (std::size_t k = 0; k < part.symbols.size(); ++k) {
                function_record_t& record = symbols[first_symbol + k];
                record = std::move(part.symbols[k]);
                record.uid = static_cast<symbol_uid_t>(first_symbol + k + 1);
                record.first_region += region_base[i];
            }
            std::move(part.regions.begin(), part.regions.end(),
                      regions.begin() + static_cast<std::ptrdiff_t>(region_base[i]));
            // What is moved out goes at once, so that the parts and the whole
            // are not held side by side.
            part = decoded_part_t{};
        });
    }
    parts.reset();

    if (!ascending) {
        std::stable_sort(symbols.begin(), symbols.end(),
                         [](const function_record_t& a, const function_record_t& b) { return a.address < b.address; });
    }

    const std::uint64_t slot_count = assign_first_slots(symbols, regions);

    return std::make_unique<function_record_map_t>(uid, std::move(description), std::move(header), std::move(symbols),
                                                   std::move(regions), std::move(inlined_subroutines),
                                                   std::move(source_files), max_file_offset_end, slot_count,
                                                   min_address, max_address_end);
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
