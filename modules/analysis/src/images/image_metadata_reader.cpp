#include "analysis/images/image_metadata_reader.h"

#include <algorithm>
#include <limits>
#include <sstream>
#include <string>

#include "analysis/db/read/warnings_metadata.h"
#include "analysis/images/image_metadata_codec.h"
#include "analysis/images/inline_source_stores.h"
#include "core/assertion.h"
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

}  // namespace

std::unique_ptr<function_record_map_t> decode_image_metadata(image_instance_uid_t uid, image_description_t description,
                                                             std::span<const std::uint8_t> functions,
                                                             std::span<const std::uint8_t> opcodes,
                                                             inlined_subroutines_t inlined_subroutines,
                                                             source_files_t source_files,
                                                             const std::atomic<bool>& cancel) {
    metadata_cursor_t cursor(functions);
    image_metadata_header_t header = open_image_metadata_stream(cursor);

    std::vector<function_record_t> symbols;
    std::vector<function_region_t> regions;
    std::uint64_t max_file_offset_end = 0;
    std::uint64_t min_address = all_ones;
    std::uint64_t max_address_end = all_ones;
    bool ascending = true;
    function_header_footer_t detector;

    while (true) {
        if (cancel.load(std::memory_order_acquire)) {
            return nullptr;
        }
        if (cursor.at_end()) {
            break;
        }
        stored_symbol_t stored = unpack_image_symbol(cursor);
        const std::uint64_t opcode_span_size = stored.symbol.size;
        const auto code = opcode_span_at(opcodes, stored.opcodes_offset, opcode_span_size);
        CORLITH_CHECK(opcode_span_size == code.size());
        if (!symbols.empty() && symbols.back().address >= stored.symbol.address) {
            ascending = false;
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

        max_file_offset_end = std::max(max_file_offset_end, current.file_offset + current.size);
        const std::uint64_t end = current.address + current.size;
        if (max_address_end == all_ones || max_address_end < end) {
            max_address_end = end;
        }
        min_address = std::min(min_address, current.address);

        read_regions(cursor, current, code, regions, detector);
        finish_symbol(current, detector);
    }

    for (auto& record : symbols) {
        if (!record.source_line_mapping || record.source_line_mapping->source_file_uid == 0) {
            continue;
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

    if (!ascending) {
        std::stable_sort(symbols.begin(), symbols.end(),
                         [](const function_record_t& a, const function_record_t& b) { return a.address < b.address; });
    }

    std::uint64_t slot_count = 0;
    for (auto& record : symbols) {
        record.first_slot = slot_count;
        if (record.region_count != 0) {
            const function_region_t& last = regions[record.first_region + record.region_count - 1];
            slot_count += last.first_slot + region_slot_count(last);
        }
    }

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
    return decode_image_metadata(uid, std::move(description), functions, opcodes_file_reader.contents(),
                                 std::move(inlined_subroutines), std::move(source_files), cancel);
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
