/*
 * Splits the input into the contents of opcodes.bin and functions.bin, decodes them into a map and
 * checks that the map's records, regions and lookups agree with each other. Input that the decoder
 * refuses is an ordinary outcome. A map that decodes but breaks one of the checked rules throws
 * std::logic_error, which passes the handlers here and reaches the caller.
 */
#include "fuzz/image_metadata_input.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>

#include "analysis/images/image_metadata_codec.h"
#include "analysis/images/image_metadata_reader.h"
#include "core/assertion.h"
#include "core/codec/codec_exception.h"

namespace corlith::fuzz {
namespace {

using namespace corlith::analysis::images;

void require(bool condition, const char* what) {
    if (!condition) {
        throw std::logic_error(what);
    }
}

/// What the users of a map rely on.
void check_map(const function_record_map_t& map, std::span<const std::uint8_t> opcodes) {
    const auto& symbols = map.symbols();
    const auto& regions = map.regions();
    // Running total of the slots of the symbols seen so far; each symbol's first slot must equal
    // it.
    std::uint64_t slots = 0;
    for (std::size_t i = 0; i < symbols.size(); ++i) {
        const function_record_t& record = symbols[i];
        // Equal addresses are allowed, so several symbols may share one.
        require(i == 0 || symbols[i - 1].address <= record.address, "symbols not sorted by address");
        require(record.uid != symbol_uid_t::unknown_symbol, "symbol without uid");
        require(map.find_symbol_by_uid(record.uid) == &record, "uid lookup misses its record");
        require(record.first_slot == slots, "slot numbering has a gap");
        // The size is tested first, so the subtraction cannot wrap. With 20 opcode bytes and a
        // size of 6, offsets 4 to 14 pass.
        require(record.opcodes_offset >= 4 && record.size <= opcodes.size() &&
                    record.opcodes_offset <= opcodes.size() - record.size,
                "code bytes outside opcodes.bin");
        std::uint64_t covered = 0;
        for (std::uint64_t r = 0; r < record.region_count; ++r) {
            require(record.first_region + r < regions.size(), "region index outside the regions");
            const function_region_t& region = regions[record.first_region + r];
            // Regions must lie end to end from 0: sizes 8 and 4 need starts 0 and 8 and a record
            // size of 12.
            require(region.start == covered, "regions do not follow each other");
            require(region.size != 0, "empty region");
            covered += region.size;
            for (const auto& span : region.source_line_spans) {
                // Written as a subtraction so that a huge position or size cannot overflow a sum.
                // In a region of 10 bytes, a span at 8 may have at most 2.
                require(span.size != 0 && span.pos <= region.size && span.size <= region.size - span.pos,
                        "span outside its region");
            }
            const function_region_t* found = map.find_region_by_offset(record, region.start);
            require(found == &region, "region lookup misses its region");
            if (r + 1 == record.region_count) {
                // A region's first slot counts from the start of its symbol, so the last region's
                // first slot plus its own slots is the symbol's total. A symbol without regions
                // adds none.
                slots += region.first_slot + instruction_slot_count(region.family, region.size);
            }
        }
        require(covered == record.size, "regions do not cover their symbol");
    }
    require(slots == map.slot_count(), "slot count differs from its symbols");
    // Lookups over every record must stay inside the map.
    for (const auto& record : symbols) {
        // Probes the start, the address just past the end and the one just before the start. The
        // last two may hit a neighbour or nothing, so the check concerns the record returned, not
        // the one probed.
        for (const std::uint64_t a : {record.address, record.address + record.size, record.address - 1}) {
            const auto found = map.find_function_record_by_address(a);
            require(found.record == nullptr || (found.record->address <= a && found.offset < found.record->size),
                    "address lookup outside the record found");
        }
    }
    (void)map.build_unique_name_index();
}

}  // namespace

input_outcome_t process_image_metadata_input(std::span<const std::uint8_t> data) {
    std::size_t opcodes_size = 0;
    if (data.size() >= 2) {
        // The low byte comes first: 0x10 0x01 asks for 272 opcode bytes. Too large a size is cut
        // to what is left, which leaves the functions part empty.
        opcodes_size = static_cast<std::size_t>(data[0]) | (static_cast<std::size_t>(data[1]) << 8U);
        data = data.subspan(2);
    } else {
        data = {};
    }
    opcodes_size = std::min(opcodes_size, data.size());
    const auto opcodes = data.first(opcodes_size);
    const auto functions = data.subspan(opcodes_size);
    try {
        // The length test comes first, so the comparison never reads past the opcodes. The
        // exception is thrown inside the try block and ends as a codec error.
        if (opcodes.size() < file_opcode_reader_writer_header.size() ||
            !std::equal(file_opcode_reader_writer_header.begin(), file_opcode_reader_writer_header.end(),
                        opcodes.begin())) {
            throw codec_exception_t(codec_error_code_t::invalid_db_metadata_file, "opcodes.bin");
        }
        const std::atomic<bool> cancel{false};
        const auto map = decode_image_metadata(static_cast<image_instance_uid_t>(3), image_description_t{}, functions,
                                               opcodes, {}, {}, cancel);
        // The cancel flag is never set, so a null map cannot be put down to cancellation.
        require(map != nullptr, "no map without cancellation");
        check_map(*map, opcodes);
        return input_outcome_t::accepted;
    } catch (const codec_exception_t&) {
        return input_outcome_t::codec_error;
    } catch (const assertion_failure_t&) {
        return input_outcome_t::assertion_failure;
    }
}

}  // namespace corlith::fuzz
